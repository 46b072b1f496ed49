/*
 * Carries event subscriptions from both ends, the side that asks and the side that grants. An
 * incoming request is first checked for being a retransmission, then pushed as a transaction and
 * answered; most answers are composed in the transaction's lastMessage and kept in its
 * retransmission text. A subscription record links such transactions to a dialog: an outgoing
 * NOTIFY takes its state from the record, and an incoming one is matched to it and writes its
 * state back. One lock covers message texts and another the subscription list, and neither is held
 * here while a message is sent. The last function connects the handlers to the dispatch table and
 * service hooks.
 */
#include "sip/sip_subscribe.h"

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "sip/sip_builder.h"
#include "sip/sip_call.h"
#include "sip/sip_events.h"
#include "sip/sip_listener.h"
#include "sip/sip_match.h"
#include "sip/sip_parser.h"
#include "sip/sip_send.h"
#include "sip/sip_state.h"
#include "sip/sip_text.h"

// Expects the finished answer in lastMessage, so extra header lines must be added before this
// call. The copy in retransmission is what ResendIfRetransmission later prefers over lastSent. The
// lock covers just the copy and is released before the send.
int SIPSendKeptAnswer(const SIPHandle& x) {
  {
    SIPListLock g;
    x->retransmission = x->lastMessage;
  }
  return SendSIPMessage(x, kSIPResend, nullptr);
}

int SIPAnswerKept(int code, const SIPHandle& x) {
  if (!SIPPrepareResponseBuffer(code, nullptr, nullptr, nullptr, x)) return 0;
  return SIPSendKeptAnswer(x);
}

// Returns 0 when the requested answer could not be composed, even if a 500 for an out-of-order
// request went out in its place. A zero therefore does not mean that the peer got no answer.
int SIPAnswerKeptInDialog(int code, const SIPDialogHandle& d, const SIPHandle& x) {
  if (!d.get()) return SIPAnswerKept(code, x);
  if (!SIPPrepareDialogResponseBuffer(code, nullptr, nullptr, nullptr, d.get(), x)) {
    // An out-of-order request gets the 500 composed in place of the answer.
    if (SIPBuiltOutOfOrderAnswer(x)) SIPSendKeptAnswer(x);
    return 0;
  }
  return SIPSendKeptAnswer(x);
}

namespace sipsubscribe {

// Scoped hold of the subscription list lock. It cannot be copied, because a second destructor run
// would leave the critical section once too often.
struct Guard {
  Guard() { EnterCriticalSection(SIPSubscriptionListLock()); }
  ~Guard() { LeaveCriticalSection(SIPSubscriptionListLock()); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// The refresh timer's data is a registry id cast to a pointer, not allocated memory, so there is
// nothing to free when the timer goes away.
void NoDestroy(QORTIMER*) {}

// An answer with a "Retry-After: " line of seconds.
int AnswerRetryAfter(int code, int seconds, const SIPHandle& x) {
  // The order matters: the line can be inserted only into a composed text, and it must be there
  // before SIPSendKeptAnswer copies that text for later retransmissions.
  if (!SIPPrepareResponseBuffer(code, nullptr, nullptr, nullptr, x)) return 0;
  SIPAddHeaderLine(x, "Retry-After: ", "%d", seconds);
  return SIPSendKeptAnswer(x);
}

// An earlier transaction of the same request: its answer is sent again.
bool ResendIfRetransmission(const char* who, const SIPHandle& x) {
  SIPHandle earlier = SIPFindMatchingTransaction(false, true, x);
  // A match with x itself does not count, since x may be found by its own lookup.
  if (!earlier || !SIPIsOtherTransaction(earlier, x)) return false;
  LogPrint("%s: SIP: %08X - Retransmission of %08X, answer sent again", who, SIPWeakId(x), SIPWeakId(earlier));
  bool have;
  {
    SIPListLock g;
    // A transaction answered without SIPSendKeptAnswer has no kept text yet, so its last sent text
    // is adopted once and used from then on.
    if (earlier->retransmission.empty()) earlier->retransmission = earlier->lastSent;
    have = !earlier->retransmission.empty();
  }
  if (have) SendSIPMessage(earlier, kSIPResend, nullptr);
  // True also when there was no text to send again: the request is still a duplicate, and the
  // caller must stop instead of processing it a second time.
  return true;
}

// The INVITE (or other creating) transaction of the dialog of s.
SIPHandle DialogTransaction(const SIPSubscriptionHandle& s) {
  SIPDialogRecord* d = s.get() ? s->dialog.get() : nullptr;
  return d ? d->transaction : SIPHandle();
}

// Builds and sends the NOTIFY on s, based on base; body may be empty.
bool SendNotify(const SIPHandle& base, const SIPSubscriptionHandle& s, const char* contentType,
                const std::string& body) {
  // Each NOTIFY gets a transaction of its own, with the dialog's creating transaction passed along
  // as a relation. The handle is empty when the subscription has no dialog.
  SIPHandle n = SIPNewTransactionBasedOn(base, DialogTransaction(s), SIPHandle());
  return SIPNOTIFYSendRequest(n, s, contentType, body.c_str());
}

std::string Decimal(int32_t v) { return std::to_string(v); }

int32_t ExpiresValue(const char* text) { return SIPExpiresSeconds(text); }

}  // namespace sipsubscribe

using namespace sipsubscribe;

// ---- Lookup and copies ----

SIPSubscriptionHandle SIPFindSubscription(const SIPHandle& h) {
  if (!SIPIsTransactionLive(h)) return SIPSubscriptionHandle();
  // The lock stays held while the listed subscriptions are compared.
  Guard g;
  // A NOTIFY travels from the notifier to the subscriber, which changes the tag to compare when a
  // subscription is not yet matched by dialog.
  const bool notify = SIPEqualsNoCase(h->msg.method, "NOTIFY");
  SIPDialogHandle own;
  bool ownLooked = false;
  for (const SIPSubscriptionHandle& s : SIPListedSubscriptions()) {
    SIPSubscription* r = s.get();
    if (!r) continue;
    bool match;
    if (r->inDialog) {
      // The dialog of h is the same for the whole loop, so it is looked up once, and only if an
      // in-dialog subscription is met. The flag is needed because an empty result is also a valid
      // outcome.
      if (!ownLooked) {
        own = SIPFindDialog(h);
        ownLooked = true;
      }
      SIPDialogHandle theirs = SIPIsTransactionLive(r->transaction) ? SIPFindDialog(r->transaction) : SIPDialogHandle();
      // Both lookups must lead to the same dialog record. Without a dialog for h there is no
      // match, so two empty handles are not taken as equal.
      match = own.get() && theirs.get() == own.get();
    } else if (!notify) {
      // An answer repeats the CSeq, From tag and Call-ID of its request, so these three identify
      // the request that SIPSubscriptionBindRequest recorded last.
      match = h->msg.cseq == r->cseq && strcmp(h->msg.from.tag, r->fromTag) == 0 &&
              strcmp(h->msg.callId, r->callId) == 0;
    } else {
      // The notifier puts the subscriber's tag in To and numbers its requests itself, so the
      // recorded From tag is compared with the To tag and the CSeq is left out.
      match = strcmp(h->msg.to.tag, r->fromTag) == 0 && strcmp(h->msg.callId, r->callId) == 0;
    }
    if (!match) continue;
    SIPEventField theirs{};
    SIPCopy(theirs.package, r->eventPackage);
    SIPCopy(theirs.id, r->eventId);
    SIPEventField wanted = h->msg.event;
    // For a subscription whose transaction has method id 10, the package to look for is set to
    // "refer" whatever the message names, while the event id of the message still has to match.
    if (SIPIsTransactionLive(r->transaction) && SIPGetTransactionMethodId(r->transaction) == 10) {
      SIPCopy(wanted.package, "refer");
    }
    if (SIPEventMatches(&theirs, &wanted)) return s;
  }
  return SIPSubscriptionHandle();
}

// Runs before a NOTIFY is composed. The event fields of h stay as they are when the subscription
// has no package, and a negative expiry empties the Expires field.
bool SIPSubscriptionFillMessage(const SIPSubscriptionHandle& s, const SIPHandle& h) {
  SIPSubscription* r = s.get();
  if (!r || !SIPIsTransactionLive(h)) return false;
  Guard g;
  SIPMessageFields& m = h->msg;
  if (r->eventPackage[0]) {
    SIPCopy(m.event.package, r->eventPackage);
    SIPCopy(m.event.id, r->eventId);
  }
  if (r->expires >= 0)
    SIPCopy(m.expires, Decimal(r->expires));
  else
    m.expires[0] = 0;
  // Clears what an earlier use of the message left behind, so a reason or retry-after appears only
  // with state 4. For a state other than 2, 3 or 4 the state text stays empty.
  memset(&m.subscriptionState, 0, sizeof m.subscriptionState);
  SIPCopy(m.subscriptionState.expires, Decimal(r->expires));
  switch (r->state) {
    case 2: SIPCopy(m.subscriptionState.state, "active"); break;
    case 3: SIPCopy(m.subscriptionState.state, "pending"); break;
    case 4:
      SIPCopy(m.subscriptionState.state, "terminated");
      SIPCopy(m.subscriptionState.reason, r->reason);
      SIPCopy(m.subscriptionState.retryAfter, r->retryAfter);
      break;
    default: break;
  }
  return true;
}

bool SIPSubscriptionFromMessage(const SIPSubscriptionHandle& s, const SIPHandle& h) {
  SIPSubscription* r = s.get();
  if (!r || !SIPIsTransactionLive(h)) return false;
  Guard g;
  const SIPMessageFields& m = h->msg;
  if (m.event.package[0]) {
    SIPCopy(r->eventPackage, m.event.package);
    SIPCopy(r->eventId, m.event.id);
  }
  // The expiry inside Subscription-State is read second and wins: with Expires 600 and a
  // Subscription-State expiry of 300 the record holds 300. With neither present it becomes -1, the
  // value for unknown.
  r->expires = m.expires[0] ? ExpiresValue(m.expires) : -1;
  if (m.subscriptionState.expires[0]) r->expires = ExpiresValue(m.subscriptionState.expires);
  if (m.subscriptionState.reason[0]) SIPCopy(r->reason, m.subscriptionState.reason);
  if (m.subscriptionState.retryAfter[0]) SIPCopy(r->retryAfter, m.subscriptionState.retryAfter);
  // An absent or unfamiliar state text matches none of the three names and leaves the earlier
  // state in place.
  if (SIPEqualsNoCase(m.subscriptionState.state, "active"))
    r->state = 2;
  else if (SIPEqualsNoCase(m.subscriptionState.state, "pending"))
    r->state = 3;
  else if (SIPEqualsNoCase(m.subscriptionState.state, "terminated"))
    r->state = 4;
  return true;
}

int SIPSubscriptionSetState(const SIPSubscriptionHandle& s, int state, const char* retryAfter, const char* reason) {
  SIPSubscription* r = s.get();
  if (!r) return 1;
  Guard g;
  r->state = state;
  if (reason && *reason) SIPCopy(r->reason, reason);
  if (retryAfter && *retryAfter) SIPCopy(r->retryAfter, retryAfter);
  return 1;
}

// Overwrites the identity kept from the previous request, so SIPFindSubscription compares later
// answers with the newest one only.
bool SIPSubscriptionBindRequest(const SIPSubscriptionHandle& s, const SIPHandle& h) {
  SIPSubscription* r = s.get();
  if (!r || !SIPIsTransactionLive(h)) return false;
  Guard g;
  r->cseq = h->msg.cseq;
  SIPCopy(r->cseqMethod, h->msg.cseqMethod);
  SIPCopy(r->callId, h->msg.callId);
  SIPCopy(r->fromTag, h->msg.from.tag);
  return true;
}

int SIPAddHeaderLine(const SIPHandle& h, const char* name, const char* format, ...) {
  if (!h || !name || !format) return 1;
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures the text. It consumes its argument list, which is why it works on
  // a copy and leaves args for the second pass.
  const int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string value;
  if (n > 0) {
    std::vector<char> buffer(strlen(name) + static_cast<size_t>(n) + 21, 0);
    vsnprintf(buffer.data(), buffer.size(), format, args);
    value = buffer.data();
  }
  va_end(args);
  SIPListLock g;  // the record's texts are written under it (see the builders)
  std::string& text = h->lastMessage;
  // The end of the header: the first empty line (a body may hold others).
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return 1;
  // The insertion point is before the line break that ends the last header. "A: 1", blank line
  // becomes "A: 1", "Retry-After: 2", blank line, and a body after it is not touched.
  text.insert(end, std::string("\r\n") + name + value);
  return 1;
}

UINT SIPSubscriptionRefreshDelayMs(int32_t expires) {
  // Only grants above 5 reach the subtraction, so the unsigned result cannot wrap for them. Below
  // that, 5 gives 2500 ms, 4 gives 2000 ms, and 1 or 0 is raised to 1000 ms.
  if (expires > 5) return SIPExpiresPeriodMs(expires) - 5000u;
  // A grant this short is refreshed after half of it, never at once.
  return std::max<UINT>(static_cast<UINT>(std::max<int32_t>(expires, 0)) * 500u, 1000u);
}

// ---- SUBSCRIBE ----

bool SIPSUBSCRIBESendRequest(const SIPHandle& h, const SIPDialogHandle& dialog, const SIPSubscriptionHandle& s) {
  if (!SIPIsTransactionLive(h)) return false;
  SIPPushTransaction(h, SIPHandle(), SIPHandle(), 16);
  if (!SIPSetTransactionState(h, kSIPTrying)) return SIPErrorSendindRequest(h) != 0;
  // The number goes up before composing, so a refresh on the same transaction does not repeat the
  // previous CSeq.
  h->msg.cseq++;
  SIPDialogRecord* d = dialog.get();
  SIPHandle built = d ? SIPPrepareDialogRequestBuffer("SUBSCRIBE", nullptr, nullptr, d, h)
                      : SIPPrepareRequestBuffer("SUBSCRIBE", nullptr, nullptr, h);
  if (!built) return SIPErrorSendindRequest(h) != 0;
  // Every request of the subscription is recorded, refreshes in the dialog
  // too: their answers are found by the CSeq they carry.
  SIPSubscriptionBindRequest(s, h);
  // Sending comes after the binding, because an answer may be handled before this call returns and
  // has to find the new CSeq in the record.
  return SendSIPMessage(h, 0, nullptr) != 0;
}

unsigned SIPSubscriptionRefreshTimerProc(QORTIMER* timer) {
  // The timer carries a registry id instead of a pointer. If the subscription is gone when the
  // timer fires, the lookup gives an empty handle and nothing is sent.
  const DWORD id = timer ? static_cast<DWORD>(reinterpret_cast<uintptr_t>(timer->data)) : 0;
  if (!id) return 0;
  SIPSubscriptionHandle s = SIPSubscriptionHandle::FromTemp(SharedHandleBase::FromRegistryId(id));
  if (!s.get()) return 0;
  SIPHandle h;
  SIPDialogHandle d;
  {
    Guard g;
    // The timer fired once: its id is no longer a listed timer.
    s->refreshTimer = 0;
    // Handles are copied under the lock and used after it is released, so the transaction and
    // dialog stay referenced during the send.
    h = s->transaction;
    d = s->dialog;
  }
  LogPrint("SIPSubscriptionRefreshTimerProc: SIP: %08X - refreshing", SIPWeakId(h));
  SIPSUBSCRIBESendRequest(h, d, s);
  return 0;
}

int SIPSUBSCRIBEProccess2xxResponse(const SIPHandle&, const SIPHandle& c) {
  SIPSubscriptionHandle s = SIPFindSubscription(c);
  if (s.get()) {
    bool end;
    bool unknown;
    int32_t expires;
    {
      Guard g;
      // The expiry granted by the peer replaces the requested one. An answer without Expires
      // leaves the recorded value in force.
      if (c->msg.expires[0]) s->expires = ExpiresValue(c->msg.expires);
    }
    // Only the first successful answer creates a dialog; the answer to a refresh finds it already
    // set.
    if (!s->dialog.get()) {
      SIPDialogHandle d = SIPCreateDialog(c);
      Guard g;
      s->dialog = d;
    }
    SIPSubscriptionUpdate(s);
    {
      Guard g;
      // State and expiry are read together under one lock hold, so the choice below rests on a
      // consistent pair. Expiry 0 ends the subscription, and -1 leaves it without a refresh timer.
      end = s->state == 4 || s->expires == 0;
      unknown = s->expires == -1;
      expires = s->expires;
    }
    if (end) {
      SIPHandle owner = s->transaction;
      SIPSetTransactionStatus(4, false, c);
      QORInvokeSIPDestroyTransactionEvent(owner, "", false, 0x200);
    } else if (!unknown) {
      SIPSubscriptionHandle copy = s;
      const DWORD id = copy.GetRegistryId();
      const UINT delay = SIPSubscriptionRefreshDelayMs(expires);
      // The list check and the timer start share one lock hold, so the list cannot change between
      // them. Passing the old timer id lets a later answer replace the pending refresh, and each
      // one-shot timer leads to the next request.
      Guard g;
      // A subscription that left the list meanwhile is not refreshed.
      if (SIPSubscriptionIsListed(s))
        s->refreshTimer = QORSetTimer(nullptr, s->refreshTimer, delay, SIPSubscriptionRefreshTimerProc, NoDestroy,
                                      reinterpret_cast<void*>(static_cast<uintptr_t>(id)), QORTIMER_ONESHOT);
    }
  }
  SIPSetTransactionState(c, kSIPCompleted);
  return 1;
}

int SIPSUBSCRIBEProccessRequest(const SIPHandle& x) {
  if (!x) return 1;
  if (ResendIfRetransmission("SIPSUBSCRIBEProccessRequest", x)) return 1;
  // A To tag means that the peer already knows a dialog, so such a request must find one here and
  // creates neither dialog nor subscription.
  if (x->msg.to.tag[0]) {
    // A refresh in an existing dialog.
    SIPDialogHandle d = SIPFindDialog(x);
    if (!d.get()) {
      LogPrint("SIPSUBSCRIBEProccessRequest: SIP: %08X - [SUBSCRIPTION-REFRESH] - Dialog not found...",
               SIPWeakId(x));
      SIPAnswerKept(481, x);
      return 1;
    }
    // The transaction that created the dialog is still being processed, so the refresh is put off
    // and the peer is told to retry after 2 seconds.
    if (!SIPIsTransactionCompleted(d->transaction)) {
      LogPrint("SIPSUBSCRIBEProccessRequest: SIP: %08X - [SUBSCRIBE] - Server Internal Error...", SIPWeakId(x));
      AnswerRetryAfter(500, 2, x);
      return 1;
    }
    SIPPushTransaction(x, SIPHandle(), SIPHandle(), 15);
    if (!SIPSetTransactionState(x, kSIPTrying)) return 1;
    if (SIPPrepareDialogResponseBuffer(200, "OK", nullptr, nullptr, d.get(), x) || SIPBuiltOutOfOrderAnswer(x))
      SIPSendKeptAnswer(x);
    SIPSetTransactionState(x, kSIPCompleted);
    return 1;
  }
  // A new subscription.
  x->userHandled = 1;
  // The tag is made before the dialog and the answers, which are both built from this message and
  // have to carry the same tag.
  SIPMakeCallIdOrTag(x->msg.to.tag, sizeof x->msg.to.tag);
  const int32_t expires = ExpiresValue(x->msg.expires);
  if (x->msg.expires[0] && expires < 0) {
    // Expires holds delta-seconds only: a signed or other value is refused.
    LogPrint("SIPSUBSCRIBEProccessRequest: SIP: %08X - [SUBSCRIBE] - Bad Expires...", SIPWeakId(x));
    SIPPushTransaction(x, SIPHandle(), SIPHandle(), 15);
    if (SIPSetTransactionState(x, kSIPTrying) && SIPSetTransactionState(x, kSIPCompleted)) SIPAnswerKept(400, x);
    return 1;
  }
  SIPDialogHandle d = SIPCreateDialog(x);
  SIPSubscriptionHandle s =
      SIPSubscriptionCreate("SUBSCRIBE", 0, x->msg.event.package, x->msg.event.id, expires, x, d);
  SIPPushTransaction(x, SIPHandle(), SIPHandle(), 15);
  if (!SIPSetTransactionState(x, kSIPTrying)) return 1;
  // The application is asked once the subscription exists and before an accepting answer is sent.
  // A cancel is answered with 403; a too short expiry is checked only afterwards.
  const LONG action = SIPInvokeEvent(x, "QOROnSIPSubscribe", "", 1, SIPEventArgs(), 0x200);
  if (action == QORACTION_CANCEL) {
    if (SIPSetTransactionState(x, kSIPCompleted)) {
      x->LastError = 403;
      SIPAnswerKept(403, x);
    }
    return 1;
  }
  if (expires <= 1) {
    // Kept as the peers know it: a missing, zero or one-second Expires is
    // answered "Interval Too Brief" with a retry after one second.
    if (SIPSetTransactionState(x, kSIPCompleted)) AnswerRetryAfter(423, 1, x);
    return 1;
  }
  if (!SIPSetTransactionState(x, kSIPProceeding)) return 1;
  SIPAnswerKept(200, x);
  // The state must be active before SendNotify runs, since SIPSubscriptionFillMessage copies it
  // into the NOTIFY. The 200 is sent first, so the peer can learn the dialog from it.
  SIPSubscriptionSetState(s, 2, nullptr, nullptr);
  // The accepted subscription's first NOTIFY, in its new dialog, without a body.
  if (s.get()) SendNotify(x, s, nullptr, std::string());
  SIPSubscriptionUpdate(s);
  SIPSetTransactionState(x, kSIPCompleted);
  return 1;
}

// ---- NOTIFY ----

bool SIPSendSubscriptionNotify(const SIPHandle& h, const SIPSubscriptionHandle& s) {
  if (!h || !SIPIsTransactionLive(h->related2)) return false;
  return SendNotify(h, s, nullptr, std::string());
}

bool SIPSendSubscriptionNotify(const SIPHandle& h, const SIPSubscriptionHandle& s, const char* contentType,
                               const char* format, ...) {
  if (!h || !SIPIsTransactionLive(h->related2)) return false;
  char text[129] = {};
  if (format) {
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
  }
  // The blank line is added even without a format, so this overload always passes a non-empty
  // body, unlike the one above.
  return SendNotify(h, s, contentType, std::string(text) + "\r\n\r\n");
}

bool SIPNOTIFYSendRequest(const SIPHandle& n, const SIPSubscriptionHandle& s, const char* contentType,
                          const char* body) {
  if (!SIPIsTransactionLive(n)) return false;
  SIPPushTransaction(n, SIPHandle(), SIPHandle(), 12);
  if (!SIPSetTransactionState(n, kSIPTrying)) return SIPErrorSendindRequest(n) != 0;
  // The event, expiry and state are copied into the message before composing, so the request shows
  // the subscription as it is at this moment.
  SIPSubscriptionFillMessage(s, n);
  SIPDialogHandle d = s.get() ? s->dialog : SIPDialogHandle();
  SIPHandle built = d.get() ? SIPPrepareDialogRequestBuffer("NOTIFY", contentType, body, d.get(), n)
                            : SIPPrepareRequestBuffer("NOTIFY", contentType, body, n);
  if (!built) return SIPErrorSendindRequest(n) != 0;
  return SendSIPMessage(n, 0, nullptr) != 0;
}

int SIPNOTIFYProccessRequest(const char* body, const SIPHandle& x) {
  if (!x) return 1;
  if (ResendIfRetransmission("SIPNOTIFYProccessRequest", x)) return 1;
  SIPPushTransaction(x, SIPHandle(), SIPHandle(), 11);
  if (!SIPSetTransactionState(x, kSIPTrying)) return 1;
  SIPSubscriptionHandle s = SIPFindSubscription(x);
  if (!s.get()) {
    // No subscription fits, so the application decides: it receives the body as a text argument,
    // an absent one as empty text. A cancel gives 489, other results give 200.
    x->userHandled = 1;
    SIPEventArgs list;
    SIPEventArg text;
    text.kind = SIPEventArg::kText;
    text.text = body ? body : "";
    list.push_back(text);
    const LONG action = SIPInvokeEvent(x, "QOROnSIPNotify", "", 1, list, 0x200);
    SIPAnswerKept(action == QORACTION_CANCEL ? 489 : 200, x);
    SIPSetTransactionState(x, kSIPCompleted);
    return 1;
  }
  if (!SIPDialogCheckRemoteCSeq(s->dialog, x) && SIPBuiltOutOfOrderAnswer(x)) {
    // Older than the dialog's last request (RFC 3261 12.2.2): answered 500,
    // its state and body left unread.
    LogPrint("SIPNOTIFYProccessRequest: SIP: %08X - Out of order...", SIPWeakId(x));
    SIPSetTransactionState(x, kSIPCompleted);
    return 1;
  }
  // The record takes the new state before the transfer hook runs, so the hook already sees, for
  // example, a terminated subscription.
  SIPSubscriptionFromMessage(s, x);
  x->userHandled = 1;
  if (SIPEqualsNoCase(s->eventPackage, "refer")) {
    if (auto progress = SIPGetServiceHooks().referNotify)
      progress(s, x);
    else
      LogPrint("SIPNOTIFYProccessRequest: SIP: %08X - no handler for transfer progress", SIPWeakId(x));
  } else {
    // Only the "refer" package is handled for a known subscription; a NOTIFY for another package
    // is refused with 489 in the dialog.
    SIPAnswerKeptInDialog(489, s->dialog, x);
  }
  SIPSubscriptionUpdate(s);
  SIPSetTransactionState(x, kSIPCompleted);
  return 1;
}

int SIPNOTIFYProccess200Response(const SIPHandle&, const SIPHandle& client) {
  SIPSetTransactionState(client, kSIPCompleted);
  return 1;
}

// The lambdas adapt argument order and drop the status code that the table passes. They capture
// nothing and hold no state, so running this again stores equivalent entries.
void SIPInstallSubscriptionHandlers() {
  SIPDispatchTable& d = SIPGetDispatchTable();
  d.subscribe = [](const SIPHandle& request) { SIPSUBSCRIBEProccessRequest(request); };
  d.notify = [](const SIPHandle& request, const char* body) { SIPNOTIFYProccessRequest(body, request); };
  d.subscribe2xx = [](int, const SIPHandle& response, const SIPHandle& client) {
    SIPSUBSCRIBEProccess2xxResponse(response, client);
  };
  d.notify200 = [](int, const SIPHandle& response, const SIPHandle& client) {
    SIPNOTIFYProccess200Response(response, client);
  };
  SIPServiceHooks& k = SIPGetServiceHooks();
  k.findSubscription = SIPFindSubscription;
  k.subscriptionSetState = [](const SIPSubscriptionHandle& s, int state, const char* reason) {
    // The hook has no retry-after argument; the null passed here keeps the recorded value.
    SIPSubscriptionSetState(s, state, nullptr, reason);
  };
  // Progress of a transfer: a NOTIFY on the REFER's subscription, while the
  // REFER lives, with the status line and an empty line after it.
  k.sendSubscriptionNotify = [](const SIPSubscriptionHandle& s, const char* contentType, const std::string& body) {
    if (!s.get() || !SIPIsTransactionLive(s->transaction)) return;
    // The cut applies to the body alone, and the line ends come on top: "SIP/2.0 200 OK" has 14
    // characters and is sent as 18. An empty body stays empty.
    std::string text = body.substr(0, 128);
    if (!text.empty()) text += "\r\n\r\n";
    SendNotify(s->transaction, s, contentType, text);
  };
}
