#include "sip/sip_options.h"

#include "core/log.h"
#include "sip/sip_builder.h"
#include "sip/sip_events.h"
#include "sip/sip_listener.h"
#include "sip/sip_match.h"
#include "sip/sip_parser.h"
#include "sip/sip_send.h"
#include "sip/sip_state.h"

bool SIPOPTIONSSendRequest(const SIPHandle& o) {
  if (!SIPIsTransactionLive(o)) return false;
  SIPPushTransaction(o, SIPHandle(), SIPHandle(), 14);
  if (!SIPSetTransactionState(o, kSIPTrying)) return SIPErrorSendindRequest(o) != 0;
  o->msg.cseq++;
  SIPSetRequestTo(o, nullptr);
  // A request that was not built or not sent ends here: its caller hears of
  // the failure now, and no time-out reports it again later.
  if (!SIPPrepareRequestBuffer("OPTIONS", nullptr, nullptr, o)) return SIPErrorSendindRequest(o) != 0;
  if (SendSIPMessage(o, 0, nullptr) == 0) return SIPErrorSendindRequest(o) != 0;
  return true;
}

int SIPOPTIONSProccessRequest(const SIPHandle& x) {
  if (!x) return 1;
  SIPHandle earlier = SIPFindMatchingTransaction(false, true, x);
  if (earlier && SIPIsOtherTransaction(earlier, x)) {
    LogPrint("SIPOPTIONSProccessRequest: SIP: %08X - Retransmission of %08X, answer sent again", SIPWeakId(x),
             SIPWeakId(earlier));
    SendSIPMessage(earlier, kSIPResend, nullptr);
    return 1;
  }
  SIPPushTransaction(x, SIPHandle(), SIPHandle(), 13);
  if (!SIPSetTransactionState(x, kSIPTrying)) return 1;
  SIPMakeCallIdOrTag(x->msg.to.tag, sizeof x->msg.to.tag);
  if (SIPPrepareResponseBuffer(200, nullptr, nullptr, nullptr, x)) {
    // The answer is kept on the OPTIONS transaction itself: a retransmitted
    // request gets exactly this 200 again, and the account's own last-sent
    // copy (a REGISTER that may still be retransmitted) stays untouched.
    {
      SIPListLock g;
      x->retransmission = x->lastMessage;
    }
    SendSIPMessage(x, kSIPResend, nullptr);
  }
  SIPSetTransactionState(x, kSIPCompleted);
  return 1;
}

int SIPOPTIONSProccess200Response(const SIPHandle&, const SIPHandle& client) {
  if (SIPSetTransactionState(client, kSIPCompleted))
    SIPInvokeEvent(client, "QOROnSIPOptions", "", 1, SIPEventArgs(), 0x201);
  return 1;
}

void SIPInstallOptionsHandlers() {
  SIPDispatchTable& d = SIPGetDispatchTable();
  d.options = [](const SIPHandle& request) { SIPOPTIONSProccessRequest(request); };
  d.options200 = [](int, const SIPHandle& response, const SIPHandle& client) {
    SIPOPTIONSProccess200Response(response, client);
  };
}
