/*
 * Keeps an account registered with its SIP server and handles refused requests of other kinds. A
 * REGISTER goes out through SIPREGISTERSendRequest; its 200 stores the granted lifetime in the
 * root's transport block and, the first time, starts the SIPKeepAlive thread, which registers
 * again before the lifetime ends and sends small keep-alive packets. Two bits in statusBits, 1 for
 * connected and 2 for registered, decide which events fire and whether an unregister is possible.
 * A nonzero Status on the account turns the next 200 into the end of the registration. Challenges
 * and failures arrive through the dispatch table and are routed by transaction type.
 */
#include "sip/sip_register.h"

#include <plat/clock.h>
#include <plat/handles.h>
#include <plat/ole.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/winsock.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "services/sockhelp.h"
#include "sip/sip_builder.h"
#include "sip/sip_call.h"
#include "sip/sip_destroy.h"
#include "sip/sip_dialogs.h"
#include "sip/sip_events.h"
#include "sip/sip_listener.h"
#include "sip/sip_match.h"
#include "sip/sip_parser.h"
#include "sip/sip_refer.h"
#include "sip/sip_send.h"
#include "sip/sip_socket.h"
#include "sip/sip_state.h"
#include "sip/sip_subscribe.h"
#include "sip/sip_text.h"

namespace {

// Read atomically because the keep-alive thread polls Status while other threads may set it.
uint32_t StatusOf(const SIPHandle& h) { return __atomic_load_n(&h->Status, __ATOMIC_SEQ_CST); }

// Both values count as "no handle", since platform calls differ in which of them they return on
// failure.
bool HandleValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

int Num(const SIPSocketHandle& s) { return s ? static_cast<int>(ws::SocketNumber(s->socket)) : -1; }

// Composes the REGISTER on h and sends it; the result of the send.
int ComposeAndSend(const SIPHandle& h) {
  // The number rises before the text is composed, so each REGISTER sent this way carries a higher
  // CSeq than the one before.
  h->msg.cseq++;
  if (!SIPPrepareRequestBuffer("REGISTER", nullptr, nullptr, h)) return 0;
  return SendSIPMessage(h, 0, nullptr);
}

std::string Lower(std::string s) {
  for (char& c : s) c = SIPLower(c);
  return s;
}

// Header lines of the message head, unfolded, without the start line.
std::vector<std::string> HeaderLines(const char* text) {
  std::vector<std::string> lines;
  if (!text) return lines;
  const char* p = text;
  bool first = true;
  while (*p) {
    const char* e = p;
    while (*e && *e != '\r' && *e != '\n') ++e;
    std::string line(p, static_cast<size_t>(e - p));
    // CRLF, a lone CR and a lone LF each end one line.
    if (*e == '\r') ++e;
    if (*e == '\n') ++e;
    p = e;
    if (line.empty()) break;  // end of the head
    if (first) {
      first = false;
      continue;
    }
    // A folded line is joined to the header before it, so "Contact: <a>" followed by "
    // ;expires=60" is read as one entry with its parameter.
    if (SIPIsBlank(line[0]) && !lines.empty()) {
      lines.back() += " " + line;
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

// The value of a header line whose name (case-insensitive) is one of names.
bool HeaderValue(const std::string& line, std::initializer_list<const char*> names, std::string* value) {
  // The first colon ends the name; later ones, as in "Contact: <sip:a@b:5060>", stay in the value.
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  std::string name = line.substr(0, colon);
  SIPTrim(name);
  for (const char* n : names) {
    if (SIPEqualsNoCase(name.c_str(), n)) {
      *value = line.substr(colon + 1);
      return true;
    }
  }
  return false;
}

// The number after "expires=" in an entry (case-insensitive), or -1.
int ExpiresParam(const std::string& entry) {
  std::string low = Lower(entry);
  size_t p = low.find("expires=");
  // Skips a match that is the tail of a longer name. In "<sip:a@b>;x-expires=5;expires=60" the
  // first hit follows a '-', so the search goes on and the result is 60.
  while (p != std::string::npos && p > 0 && (isalnum(static_cast<unsigned char>(low[p - 1])) || low[p - 1] == '-'))
    p = low.find("expires=", p + 1);
  if (p == std::string::npos) return -1;
  size_t d = p + 8;
  while (d < low.size() && SIPIsBlank(low[d])) ++d;
  // A value that does not start with a digit, a quoted one included, counts as absent.
  if (d >= low.size() || !isdigit(static_cast<unsigned char>(low[d]))) return -1;
  return SIPToInt(low.substr(d));
}

// Raises an event without arguments on t; code is passed on to SIPInvokeEvent unchanged.
void Fire(const SIPHandle& t, const char* name, uint32_t code) {
  SIPInvokeEvent(t, name, "", code, SIPEventArgs(), 0x200);
}

}  // namespace

int SIPREGISTERSendRequest(int keep, const SIPHandle& h) {
  if (!SIPIsTransactionLive(h)) {
    LogPrint("SIPREGISTERSendRequest: [TRANSACTION IS INACTIVE] SIP: %08X", SIPWeakId(h));
    return 0;
  }
  // A first registration gives the transaction the REGISTER type. Repeats pass a nonzero keep and
  // leave the type alone.
  if (keep == 0) SIPSetTransactionType(h, 2);
  // Tested before the push and the state change below, so a REGISTER still waiting for its answer
  // is not disturbed by a second one.
  if (SIPIsTransactionPending(h)) {
    LogPrint("SIPREGISTERSendRequest: [TRANSACTION IS STILL REGISTERING] SIP: %08X", SIPWeakId(h));
    return 0;
  }
  SIPPushTransaction(h, SIPHandle(), SIPHandle(), 2);
  if (!SIPSetTransactionState(h, kSIPTrying)) return SIPErrorSendindRequest(h);
  return ComposeAndSend(h);
}

// Sends a trial REGISTER and waits for the answer, to learn from its Via under which address and
// port the server sees this account. The result goes into the contact fields of the settings. Runs
// only when option bit 4 is set, and blocks its caller while it waits.
void SIPREGISTERSendAndWait(const SIPHandle& h, const SIPSocketHandle& sock) {
  SIPAccountSettings* s = SIPGetRootSettings(h.get());
  SIPTransportBlock* tb = SIPGetRootTransport(h.get());
  if (!s || !tb || !(s->Options & 4)) return;
  if (!sock || tb->kind != 1) {
    // The probe reads its answer straight from the account's datagram socket;
    // a stream account connects only when its socket is registered.
    LogPrint("SIPREGISTERSendAndWait: SIP: %08X - [SKIPPED] %s", SIPWeakId(h), SIPGetTransportName(tb->kind));
    return;
  }
  // The trial has its own transaction, so the state and sequence number of h stay as they are.
  SIPHandle probe = SIPNewTransactionBasedOn(h, SIPHandle(), SIPHandle());
  if (!probe) return;
  SIPPushTransaction(probe, SIPHandle(), SIPHandle(), 2);
  if (!SIPSetTransactionState(probe, kSIPTrying)) {
    SIPSetTransactionState(probe, kSIPTerminated);
    return;
  }
  // One above the number of h, without changing h itself.
  probe->msg.cseq = h->msg.cseq + 1;
  if (SIPPrepareRequestBuffer("REGISTER", nullptr, nullptr, probe)) {
    std::string text = probe->lastMessage;
    // The text goes straight to the socket and not through SendSIPMessage, so the send macros must
    // be filled in here.
    SIPReplaceSendMacros(text, probe);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = tb->proxyAddress;
    to.sin_port = htons(static_cast<uint16_t>(tb->proxyPort));
    int sent;
    {
      // The lock is held for the send alone; the wait for the answer below runs without it.
      std::lock_guard<std::mutex> g(sock->lock);
      sent = ws::sendto(sock->socket, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to);
    }
    if (sent == static_cast<int>(text.size())) {
      SetSocketTimeOut(sock->socket, 5000);
      DWORD start = GetTickCount();
      std::vector<char> head(1024), body(8192);
      // The unsigned difference stays right when the tick counter wraps around to zero.
      while (GetTickCount() - start < 5000) {
        sockaddr_in from{};
        // Both buffers are emptied before each read, so an empty head afterwards means that
        // nothing arrived and the loop tries again.
        head[0] = 0;
        body[0] = 0;
        int r = SIPReceiveMessage(&from, head.data(), static_cast<int>(head.size()), body.data(),
                                  static_cast<int>(body.size()), 2, probe, sock);
        if (r == kSIPReadGone) break;
        if (!head[0]) continue;
        std::string answerText = head.data();
        SIPHandle answer = SIPCreateParsed(answerText, body.data(), SIPHandle(), SIPHandle());
        std::string address;
        int port = 0;
        if (answer && SIPGetViaReceivedAddress(answer, &address, &port)) {
          // Any answer will do, a 401 as well, because the Via is what counts and the status is
          // not looked at. A part that was not found leaves the old setting in place.
          if (!address.empty()) SIPCopy(s->contactAddress, address);
          if (port > 0) s->contactPort = port;
          LogPrint("SIPREGISTERSendAndWait: SIP: %08X - Contact %s:%d", SIPWeakId(h), s->contactAddress,
                   s->contactPort);
        }
        break;
      }
      // Back to the time-outs every account socket has (SIPCreateSocket).
      SetSocketTimeOut(sock->socket, 30000);
    }
  }
  // Ends the trial on success, time-out and send failure alike.
  SIPSetTransactionState(probe, kSIPTerminated);
}

// Reads the first Via entry. Address and port are chosen separately: "received" wins over the
// sent-by host, and "rport" over the sent-by port. A sent-by of "host:5060" with rport 40000 gives
// "host" and 40000. Either pointer may be null, and a value that is not found is left unwritten,
// so callers should preset both.
bool SIPGetViaReceivedAddress(const SIPHandle& t, std::string* address, int* port) {
  if (!t) return false;
  const SIPViaEntry& via = t->msg.via[0];
  bool found = false;
  std::string sentBy = via.sentBy;
  size_t colon = sentBy.find(':');
  std::string host = colon == std::string::npos ? sentBy : sentBy.substr(0, colon);
  if (via.received[0]) {
    if (address) *address = via.received;
    found = true;
  } else if (!host.empty()) {
    if (address) *address = host;
    found = true;
  }
  if (via.rport > 0) {
    if (port) *port = via.rport;
    found = true;
  } else if (colon != std::string::npos) {
    int p = SIPToInt(sentBy.substr(colon + 1));
    if (p > 0) {
      if (port) *port = p;
      found = true;
    }
  }
  return found;
}

// Finds the lifetime the server granted, in seconds, or -1 when the answer names none. The expires
// parameter of our own Contact comes first, the Expires header second. An answer may list the
// Contacts of other devices of the same user, so with several entries ours has to be picked out.
int SIPGetRegistrationExpiry(const SIPHandle& t, const char* text) {
  if (!t || !text) return -1;
  // The answer is read in its normalised form: full header names, one
  // Contact value per line, so counting "Contact:" counts the entries.
  std::string head = text;
  if (!SIPNormalizeMessage(head)) head = text;
  const int contacts = SIPCountContactHeaders(head.c_str());
  std::vector<std::string> entries;
  int expiresHeader = -1;
  for (const std::string& line : HeaderLines(head.c_str())) {
    std::string value;
    if (HeaderValue(line, {"Contact", "m"}, &value)) {
      SIPTrim(value);
      if (!value.empty()) entries.push_back(value);
    } else if (expiresHeader < 0 && HeaderValue(line, {"Expires"}, &value)) {
      SIPTrim(value);
      if (!value.empty() && isdigit(static_cast<unsigned char>(value[0]))) expiresHeader = SIPToInt(value);
    }
  }
  int found = -1;
  // A single Contact is taken as ours without comparing addresses.
  if (contacts == 1 && entries.size() == 1) {
    found = ExpiresParam(entries[0]);
  } else if (contacts > 1) {
    SIPAccountSettings* s = SIPGetRootSettings(t.get());
    SIPTransportBlock* tb = SIPGetRootTransport(t.get());
    SIPHandle root = SIPGetRootTransaction(t);
    std::vector<std::string> keys;
    char key[400];
    snprintf(key, sizeof key, "x-kzih=%x", root ? root->instanceId : t->instanceId);
    // Keys are tried from the most specific down: the instance tag of the root transaction, then
    // the user at the learned contact address, at the local listener address, and at the address
    // the server reported.
    keys.push_back(key);
    std::string user = s ? SIPEscapeUser(s->User) : std::string();
    if (s && s->contactAddress[0]) {
      snprintf(key, sizeof key, "%s@%s:%d", user.c_str(), s->contactAddress, s->contactPort);
      keys.push_back(key);
    }
    if (tb && tb->listenerAddress[0]) {
      snprintf(key, sizeof key, "%s@%s:%d", user.c_str(), tb->listenerAddress, tb->listenerPort);
      keys.push_back(key);
    }
    if (t->msg.via[0].received[0] && tb) {
      snprintf(key, sizeof key, "%s@%s:%d", user.c_str(), t->msg.via[0].received, tb->listenerPort);
      keys.push_back(key);
    }
    for (const std::string& k : keys) {
      std::string lk = Lower(k);
      for (const std::string& e : entries) {
        std::string le = Lower(e);
        size_t at = le.find(lk);
        // The key must end where the address ends (":5060" is not ":50600").
        if (at != std::string::npos && !isdigit(static_cast<unsigned char>(le[at + lk.size()]))) {
          found = ExpiresParam(e);
          break;
        }
      }
      // A matching entry without an expires parameter gives -1 as well, and the next key is tried.
      if (found != -1) break;
    }
  }
  if (found == -1) found = expiresHeader;
  return found;
}

// Handles the 200 to a REGISTER, be it a first registration, a renewal or a removal. A state
// change that is refused ends the handling early, before any event fires.
int SIPREGISTERProccess200Response(const char* text, const SIPHandle&, const SIPHandle& t) {
  if (!t) return 1;
  if (!SIPSetTransactionState(t, kSIPCompleted)) return 1;
  SIPHandle root = SIPGetRootTransaction(t);
  SIPTransportBlock* tb = SIPGetRootTransport(t.get());
  SIPAccountSettings* s = SIPGetRootSettings(t.get());
  if (!tb || !s) return 1;
  if (StatusOf(t) != 0) {
    // The removal of the registration is confirmed: the account ends.
    if (tb->statusBits.fetch_and(~2u) & 2u) Fire(t, "QOROnSIPUnRegister", 1);
    // fetch_and returns the bits as they were before clearing, so each event fires once even if
    // two threads get here. Starting from 3, the unregister event leaves 1 and the disconnect
    // event leaves 0.
    if (tb->statusBits.fetch_and(~1u) & 1u) Fire(t, "!QOROnSIPRemoteDisconnect", 0);
    SIPSignalToClose(t);
    return 1;
  }
  int expiry = SIPGetRegistrationExpiry(t, text);
  // A lifetime of 0 is a real answer and is stored; the keep-alive thread then sends no renewals.
  // Only -1 falls back to the configured value.
  if (expiry != -1) {
    LogPrint("SIPREGISTERProccess200Response: SIP: %08X - Expires defined to: %d", SIPWeakId(t), expiry);
    tb->registrationLifetime = expiry;
  } else {
    LogPrint("SIPREGISTERProccess200Response: SIP: %08X - Expires not found - Defined as %d", SIPWeakId(t),
             s->RegisterExpiration);
    tb->registrationLifetime = s->RegisterExpiration;
  }
  // With the registered bit already set this is a renewal, and no second keep-alive thread may be
  // started.
  if (tb->statusBits & 2u) {
    Fire(t, "QOROnSIPReRegister", 1);
  } else {
    tb->Registered = 1;
    HANDLE wake = tb->wakeEvent;
    // Wakes the listener, which waits on this event for the server connection.
    if (HandleValid(wake)) SetEvent(wake);
    if (!(tb->statusBits.fetch_or(1u) & 1u)) Fire(t, "QOROnSIPRemoteConnect", 0);
    // The bit is set before the event fires, so a handler that unregisters at once passes the test
    // in SIPREGISTERSendUnregister.
    tb->statusBits |= 2u;
    Fire(t, "QOROnSIPRegister", 1);
    // The thread gets its own handle on the heap and deletes it. If the thread cannot be created,
    // it is deleted below instead.
    auto* param = new SIPHandle(root ? root : t);
    // Created suspended so that keepAliveThread is filled before the thread runs. A thread that
    // ended very quickly would otherwise find no handle to close, and the handle stored afterwards
    // would stay open.
    HANDLE thread = CreateThread(nullptr, 0, SIPKeepAlive, param, CREATE_SUSPENDED, nullptr);
    if (thread) {
      tb->keepAliveThread = thread;
      ResumeThread(thread);
    } else {
      delete param;
      LogPrint("SIPREGISTERProccess200Response: SIP: %08X - [KEEP ALIVE THREAD NOT STARTED]", SIPWeakId(t));
    }
  }
  SIPUpdateConnection(t);
  return 1;
}

int SIPREGISTERSendUnregister(const SIPHandle& h) {
  SIPTransportBlock* tb = h ? SIPGetRootTransport(h.get()) : nullptr;
  // Both bits must be set: an account that is not fully registered has nothing to remove, and 0 is
  // returned without sending.
  if (!SIPIsTransactionLive(h) || !tb || (tb->statusBits & 3u) != 3u) return 0;
  SIPPushTransaction(h, SIPHandle(), SIPHandle(), 2);
  if (!SIPSetTransactionState(h, kSIPTrying)) return SIPErrorSendindRequest(h);
  // A new branch makes this a separate transaction from the last REGISTER.
  SIPMakeBranch(h);
  // The status is set before the send, so the 200 is read as confirming the removal. It also ends
  // the loop of the keep-alive thread.
  SIPSetTransactionStatus(4, false, h);
  return ComposeAndSend(h);
}

// Ends the connection according to how far it has come: while the listener is still running the
// account is just signalled to close, and once registered an unregister is sent. In other states
// nothing happens and the result is 0.
int SIPDropProxyConnection(const SIPHandle& h) {
  if (!h) return 0;
  SIPTransportBlock* tb = SIPGetRootTransport(h.get());
  if (!tb) return 0;
  int result = 0;
  if (HandleValid(tb->listenerThread)) {
    LogPrint("SIPDropProxyConnection: [ENTER] [CONNECTING] SIP: %08X, HOST: %s:%d", SIPWeakId(h),
             tb->proxyAddressText, tb->proxyPort);
    SIPSetTransactionStatus(4, false, h);
    result = SIPSignalToClose(h);
    // The listener waits for its server: let it see the account is ending.
    HANDLE wake = tb->wakeEvent;
    if (HandleValid(wake)) SetEvent(wake);
  } else if ((tb->statusBits & 3u) == 3u) {
    LogPrint("SIPDropProxyConnection: [ENTER] [CONNECTED] SIP: %08X, HOST: %s:%d", SIPWeakId(h),
             tb->proxyAddressText, tb->proxyPort);
    result = SIPREGISTERSendUnregister(h);
  }
  LogPrint("SIPDropProxyConnection: [LEAVE] SIP: %08X, Result: %d", SIPWeakId(h), result);
  return result;
}

// Gives the time after which a registration is renewed: the lifetime less a tenth, and less at
// least one second. 3600 gives 3240000 ms, 25 gives 23000 and 15 gives 14000. Without a lifetime
// the result is the largest tick value, which the strict comparison in SIPKeepAlive can never
// exceed.
DWORD SIPReRegisterAfterMs(int32_t lifetime) {
  if (lifetime <= 0) return 0xFFFFFFFFu;
  int32_t margin = lifetime / 10;
  if (margin < 2) margin = 1;
  // A lifetime past the 32-bit tick range waits as long as the tick allows
  // (in 32 bits it would wrap to a short wait and re-register at once).
  uint64_t ms = static_cast<uint64_t>(lifetime - margin) * 1000u;
  // A lifetime of 5000000 leaves 4500000 seconds, or 4500000000 ms, which is over the limit and is
  // capped.
  return ms < 0xFFFFFFFEu ? static_cast<DWORD>(ms) : 0xFFFFFFFEu;
}

// Thread body, one per registered account. It runs until the account gets a nonzero status or is
// no longer live, and looks every 250 ms whether a renewal or a keep-alive packet is due.
DWORD SIPKeepAlive(LPVOID param) {
  // The handle is copied before the heap one is deleted, and this copy is used for the rest of the
  // thread.
  SIPHandle root = *static_cast<SIPHandle*>(param);
  delete static_cast<SIPHandle*>(param);
  OleInitialize(nullptr);
  SIPTransportBlock* tb = &root->transport;
  SIPAccountSettings* s = &root->settings;
  LogPrint("SIPKeepAlive: SIP: %08X, %s:%d - [ENTER]", SIPWeakId(root), tb->proxyAddressText, tb->proxyPort);
  // Counting starts now, because the thread is started by a successful registration.
  DWORD lastRegister = GetTickCount();
  DWORD lastKeepAlive = lastRegister;
  while (StatusOf(root) == 0 && SIPIsTransactionLive(root)) {
    // Read afresh on each pass, since the 200 to a renewal may grant another lifetime.
    int32_t lifetime = tb->registrationLifetime;
    if (lifetime > 0) {
      if (GetTickCount() - lastRegister > SIPReRegisterAfterMs(lifetime)) {
        LogPrint("SIPKeepAlive: SIP: %08X, %s:%d - [RE-REGISTER]", SIPWeakId(root), tb->proxyAddressText,
                 tb->proxyPort);
        // The time is noted before sending and whatever the result, so a failed renewal is not
        // repeated every 250 ms.
        lastRegister = GetTickCount();
        SIPREGISTERSendRequest(1, root);
      }
    }
    // An interval of 0 switches keep-alives off.
    int32_t interval = __atomic_load_n(&s->NATKeepAlive, __ATOMIC_RELAXED);
    // The socket is looked up on each pass instead of being kept, so a connection that was
    // replaced is picked up.
    SIPSocketHandle sock = interval > 0 ? SIPFindConnectionSocket(tb->proxyAddress, tb->proxyPort, root) : nullptr;
    if (sock && GetTickCount() - lastKeepAlive > static_cast<DWORD>(interval) * 1000u) {
      lastKeepAlive = GetTickCount();
      bool tcp = tb->kind == 2;
      const char* payload = tcp ? "\r\n\r\n" : "\r\n";
      int length = tcp ? 4 : 2;
      if (tcp && sock->LastKeepAliveTick != 0 && sock->LastReceiveTick - sock->LastKeepAliveTick > 10000u) {
        LogPrint("SIPKeepAlive: SIP: %08X, Socket: %d - %s:%d - [FLOW REFRESH RE-REGISTER]", SIPWeakId(root), Num(sock),
                 tb->proxyAddressText, tb->proxyPort);
      }
      int sent;
      int error = 0;
      {
        // Holding the socket lock keeps these bytes from landing in the middle of a message
        // another thread is writing to the same stream.
        std::lock_guard<std::mutex> g(sock->lock);
        if (tcp) {
          sent = ws::send(sock->socket, payload, length, 0);
        } else {
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = tb->proxyAddress;
          to.sin_port = htons(static_cast<uint16_t>(tb->proxyPort));
          sent = ws::sendto(sock->socket, payload, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
        // The error code is fetched right after the send, before another socket call on this
        // thread can overwrite it. Only a complete send updates the tick.
        if (sent != length) error = ws::WSAGetLastError();
        else sock->LastKeepAliveTick = GetTickCount();
      }
      // The address is in network byte order, so its bytes in memory are already in the order in
      // which they are printed.
      const uint8_t* ab = reinterpret_cast<const uint8_t*>(&tb->proxyAddress);
      if (sent != length)
        LogPrint("SIPKeepAlive: Error %d Sending SIP: %08X, Socket: %d - NAT Keep Alive (%d Bytes) to %d.%d.%d.%d:%d",
                 error, SIPWeakId(root), Num(sock), length, ab[0], ab[1], ab[2], ab[3], tb->proxyPort);
      else
        LogPrint("SIPKeepAlive: Sending SIP: %08X, Socket: %d - NAT Keep Alive (%d Bytes) to %d.%d.%d.%d:%d",
                 SIPWeakId(root), Num(sock), length, ab[0], ab[1], ab[2], ab[3], tb->proxyPort);
    }
    Sleep(250);
  }
  // Taking the handle out by exchange ensures that just one party closes it.
  HANDLE self = tb->keepAliveThread.exchange(nullptr);
  if (HandleValid(self)) CloseHandle(self);
  LogPrint("SIPKeepAlive: SIP: %08X, %s:%d - [LEAVE]", SIPWeakId(root), tb->proxyAddressText, tb->proxyPort);
  OleUninitialize();
  return 0;
}

// Sends a challenged request again with credentials: Authorization for 401, Proxy-Authorization
// for 407. Returns 0 when it was not sent.
int SIPPrepareAuthenticateResponse(int code, const SIPHandle& h) {
  const char* header = code == 401 ? "Authorization" : code == 407 ? "Proxy-Authorization" : nullptr;
  if (!header || !h) {
    LogPrint("SIPPrepareAuthenticateResponse: SIP: %08X - [%d] - Invalid response code...", SIPWeakId(h), code);
    return 0;
  }
  SIPCopy(h->msg.credentials.headerName, header);
  // The challenged attempt has to be completed first, because SIPREGISTERSendRequest turns down a
  // transaction that is still pending.
  if (!SIPSetTransactionState(h, kSIPCompleted)) return 0;
  h->authAttempts++;
  // The repeat is a new transaction and needs a new branch; the companion gets the same one so
  // that the two stay in step.
  SIPMakeBranch(h);
  if (h->companion) SIPCopy(h->companion->msg.via[0].branch, h->msg.via[0].branch);
  switch (h->typeCode) {
    case 2:
      // A nonzero status means the challenged REGISTER was a removal, so the removal is repeated.
      // Sending an ordinary REGISTER here would register the account again.
      if (StatusOf(h) == 0) return SIPREGISTERSendRequest(1, h);
      return SIPREGISTERSendUnregister(h);
    case 4: return SIPINVITEAuthenticate(h);
    case 16: {
      // A SUBSCRIBE goes again while its subscription is listed.
      SIPSubscriptionHandle s = SIPFindSubscription(h);
      if (!s.get()) return 0;
      return SIPSUBSCRIBESendRequest(h, s->dialog, s) ? 1 : 0;
    }
    case 12: {
      // A NOTIFY goes again with its own content type and body.
      SIPSubscriptionHandle s = SIPFindSubscription(h);
      if (!s.get()) return 0;
      std::string contentType, body;
      {
        // The texts are copied under the lock, so the pointers passed to the sender do not refer
        // to fields of h that may change during the call.
        SIPListLock g;
        contentType = h->msg.contentType;
        body = h->body;
      }
      return SIPNOTIFYSendRequest(h, s, contentType.empty() ? nullptr : contentType.c_str(), body.c_str()) ? 1 : 0;
    }
    case 18: {
      // A REFER goes again to the same target while its subscription is listed.
      SIPSubscriptionHandle s = SIPFindSubscription(h);
      if (!s.get()) return 0;
      // No target is passed, because with resend set to 1 the To and Refer-To of the first send
      // are still in h.
      return SIPREFERSendRequest(nullptr, 1, h, s->dialog, s, SIPHandle()) ? 1 : 0;
    }
    default:
      // Other requests end as failures.
      LogPrint("SIPPrepareAuthenticateResponse: SIP: %08X - [%d] - Type %d is not sent again", SIPWeakId(h), code,
               h->typeCode);
      return 0;
  }
}

int SIPMarkRequestRefused(const SIPHandle&, const SIPHandle& request) {
  if (request) SIPSetTransactionStatus(1, false, request);
  return 1;
}

// A refused BYE still ends the call: both the BYE and the call it refers to get an end status, and
// the destroy event fires for the call.
int SIPBYEFailed(const SIPHandle&, const SIPHandle& bye) {
  if (!bye) return 1;
  SIPSetTransactionStatus(1, false, bye);
  SIPHandle call = bye->related1;
  if (call && SIPIsTransactionLive(call)) {
    SIPAccountSettings* s = SIPGetRootSettings(call.get());
    DWORD options = s ? s->TestOptions : 0;
    uint32_t status = 4;
    // The lowest option bit that is set decides; with 0x30000 the status is 1. Without any of
    // these bits it stays 4.
    if (options & 0x10000) status = 1;
    else if (options & 0x20000) status = 2;
    else if (options & 0x40000) status = 16;
    else if (options & 0x80000) status = 8;
    SIPSetTransactionStatus(status, false, call);
    QORInvokeSIPDestroyTransactionEvent(call, nullptr, false, 0x200);
  }
  return 1;
}

int SIPINVITEProccessFailureResponse(int code, const SIPHandle&, const SIPHandle& invite) {
  SIPSetTransactionStatus(1, false, invite);
  if (SIPSetTransactionState(invite, kSIPCompleted)) {
    // SIP requires an ACK for a final failure to an INVITE as well. The entry may be empty, hence
    // the test.
    if (auto ack = SIPGetDispatchTable().ackSend) ack(invite);
  }
  // When a change to a running call is refused, the call itself goes on, so no error event is
  // raised for it.
  bool reInvite = invite->typeCode == 4 && invite->related1 && SIPIsTransactionLive(invite->related1);
  if (!reInvite && StatusOf(invite) != 2) SIPFireErrorEvent(invite, code, 0);
  return 0;
}

// Entry point for final failure answers. INVITE has its own path because of the ACK, and other
// methods are marked as failed here. Unless an error handler stops it, the destroy event follows.
int SIPProccessFailureResponse(int code, const SIPHandle& response, const SIPHandle& request) {
  if (!request) return 1;
  bool invite = SIPEqualsNoCase(SIPMethodTextForType(request->typeCode), "INVITE");
  if (!SIPIsTransactionPending(request)) {
    if (invite) {
      // The answer is a repeat, which means the server did not get the ACK, so it is sent again.
      // No event fires a second time.
      if (auto ack = SIPGetDispatchTable().ackSend) ack(request);
    }
    return 1;
  }
  const char* m = SIPMethodTextForType(request->typeCode);
  if (invite) {
    SIPINVITEProccessFailureResponse(code, response, request);
  } else {
    if (SIPEqualsNoCase(m, "BYE")) SIPBYEFailed(response, request);
    else if (SIPEqualsNoCase(m, "SUBSCRIBE") || SIPEqualsNoCase(m, "REFER")) SIPMarkRequestRefused(response, request);
    SIPSetTransactionStatus(1, false, request);
    if (SIPSetTransactionState(request, kSIPCompleted)) {
      // A handler that returns anything but QORACTION_CONTINUE keeps the destroy event from
      // firing.
      if (SIPFireErrorEvent(request, code, 0) != QORACTION_CONTINUE) return 0;
    }
  }
  QORInvokeSIPDestroyTransactionEvent(request, nullptr, false, 0x200);
  return 1;
}

// Connects these handlers to the dispatch table. The argument order differs between the entries
// and the functions, so the lambdas rearrange it; only prepareAuthenticate passes a result back.
void SIPInstallRegistrationHandlers() {
  SIPDispatchTable& d = SIPGetDispatchTable();
  d.register200 = [](const SIPHandle& response, const SIPHandle& client, const char* header) {
    SIPREGISTERProccess200Response(header, response, client);
  };
  d.prepareAuthenticate = [](int status, const SIPHandle& client) { return SIPPrepareAuthenticateResponse(status, client); };
  d.failure = [](int status, const SIPHandle& response, const SIPHandle& client) {
    SIPProccessFailureResponse(status, response, client);
  };
}
