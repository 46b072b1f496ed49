// A datagram from the network to the dispatch: read by the listener from a
// loopback socket, split, parsed and dispatched to an account whose handlers
// are empty (they log and drop) except OPTIONS, which is answered at once,
// SUBSCRIBE and NOTIFY with their answers, which make and end subscriptions,
// and REFER with the 202 of a REFER of ours. A confirmed call from bob
// (Call-ID "transfer-call", our tag a1, bob's b1) and a REFER of ours in its
// dialog stand throughout, so REFERs and refer NOTIFYs of that dialog reach
// the transfer handlers. Answers and NOTIFYs never leave loopback.
#include <plat/env.h>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "services/sockhelp.h"
#include "sip/sip_listener.h"
#include "sip/sip_options.h"
#include "sip/sip_refer.h"
#include "sip/sip_state.h"
#include "sip/sip_text.h"
#include "sip/sip_subscribe.h"

namespace {
SIPHandle g_account;
SIPSocketHandle g_socket;
SOCKET g_sender = INVALID_SOCKET;
sockaddr_in g_addr{};
SIPHandle g_call;
SIPHandle g_refer;
SIPDialogHandle g_dialog;
SIPSubscriptionHandle g_referSubscription;

void StandingCall() {
  g_call = SIPNewTransactionBasedOn(g_account, SIPHandle(), SIPHandle());
  SIPSetTransactionMethod(g_call, SIPHandle(), SIPHandle(), 3);
  SIPCopy(g_call->msg.callId, "transfer-call");
  SIPCopy(g_call->msg.cseqMethod, "INVITE");
  g_call->msg.cseq = 1;
  SIPCopy(g_call->msg.from.tag, "b1");
  SIPCopy(g_call->msg.to.tag, "a1");
  SIPCopy(g_call->msg.contact.uri.scheme, "sip");
  SIPCopy(g_call->msg.contact.uri.host, "127.0.0.1");
  SIPCopy(g_call->msg.contact.uri.port, "5099");
  g_call->state = kSIPTerminated;
  g_dialog = SIPCreateDialog(g_call);
  g_refer = SIPNewTransactionBasedOn(g_account, g_call, SIPHandle());
  SIPSetTransactionMethod(g_refer, SIPHandle(), SIPHandle(), 18);
  SIPCopy(g_refer->msg.callId, "transfer-call");
  SIPCopy(g_refer->msg.from.tag, "a1");
  SIPCopy(g_refer->msg.to.tag, "b1");
  g_refer->msg.cseq = 7;
  g_referSubscription = SIPSubscriptionCreate("REFER", 2, "refer", "7", 60, g_refer, g_dialog);
}

// Puts the standing call back as it was before an input.
void RestoreStandingCall() {
  if (!SIPIsDialogListed(g_dialog)) SIPPushDialog(g_dialog);
  __atomic_store_n(&g_refer->Status, 0u, __ATOMIC_SEQ_CST);
  // The REFER waits for its answer (branch z9hG4bK-refer7).
  SIPPushTransaction(g_refer, SIPHandle(), SIPHandle(), 18);
  {
    SIPListLock g;
    g_refer->state = kSIPTrying;
  }
  g_refer->msg.via[0].used = 1;
  SIPCopy(g_refer->msg.via[0].branch, "z9hG4bK-refer7");
  SIPCopy(g_refer->msg.method, "REFER");
  SIPCopy(g_refer->msg.cseqMethod, "REFER");
  g_referSubscription->state = 2;
  if (!SIPSubscriptionIsListed(g_referSubscription)) SIPSubscriptionPush(g_referSubscription);
}

void Init() {
  if (g_account) return;
  SetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", "1");
  WSADATA d;
  ws::WSAStartup(0x0202, &d);
  SIPInstallTransportHooks();
  SIPInstallOptionsHandlers();
  SIPInstallSubscriptionHandlers();
  SIPInstallReferHandlers();
  g_account = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  g_account->transport.kind = 1;
  g_account->settings.Outbound = 1;
  g_socket = SIPCreateSocket(g_account);
  g_addr.sin_family = AF_INET;
  g_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(g_socket->socket, reinterpret_cast<sockaddr*>(&g_addr), sizeof g_addr);
  int len = sizeof g_addr;
  getsockname(g_socket->socket, reinterpret_cast<sockaddr*>(&g_addr), &len);
  g_account->transport.proxyAddress = g_addr.sin_addr.s_addr;
  g_account->transport.proxyPort = ntohs(g_addr.sin_port);
  SIPSetListenerLocalAddress(g_addr.sin_addr.s_addr, ntohs(g_addr.sin_port), g_account);
  g_sender = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  StandingCall();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Init();
  if (size == 0 || size > 4096) return 0;
  RestoreStandingCall();
  if (sendto(g_sender, reinterpret_cast<const char*>(data), static_cast<int>(size), 0,
             reinterpret_cast<sockaddr*>(&g_addr), sizeof g_addr) != static_cast<int>(size))
    return 0;
  std::vector<char> header(kSIPReceiveBuffer), body(kSIPReceiveBuffer);
  sockaddr_in source{};
  int bodyLength = 0;
  int r = SIPReceiveMessage(&source, header.data(), kSIPReceiveOffer, body.data(), kSIPReceiveOffer,
                            SOCKIO_RETRY_TIMEOUT, g_account, g_socket, &bodyLength);
  if (r == 0 && header[0])
    SIPListenerProcessMessage(std::string_view(body.data(), static_cast<size_t>(bodyLength)), header.data(),
                              "127.0.0.1", 5060, g_account);
  // Drain answers the dispatch may have sent to itself.
  u_long pending = 0;
  char sink[8192];
  while (ioctlsocket(g_socket->socket, FIONREAD, &pending) == 0 && pending > 0)
    recvfrom(g_socket->socket, sink, sizeof sink, 0, nullptr, nullptr);
  for (const SIPHandle& t : SIPPushedTransactions()) SIPPopTransaction(t);
  // Subscriptions and dialogs that an input made end with it.
  for (const SIPSubscriptionHandle& s : SIPListedSubscriptions())
    if (s.get() != g_referSubscription.get()) SIPSubscriptionUnlist(s);
  for (const SIPDialogHandle& d : SIPListedDialogs())
    if (d.get() != g_dialog.get()) SIPRemoveDialog(d);
  return 0;
}
