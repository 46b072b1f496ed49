// Event subscriptions in both directions: SUBSCRIBE received and answered
// (with the first NOTIFY of an accepted subscription), SUBSCRIBE sent and
// refreshed before it expires, NOTIFY sent and received, the lookup of the
// subscription a message belongs to, the copying of subscription data
// between a subscription and a message, and the header line added to a
// composed answer.
#pragma once
#include "sip/sip_dialogs.h"
#include "sip/sip_transaction.h"

// The listed subscription that transaction h belongs to; empty when none.
SIPSubscriptionHandle SIPFindSubscription(const SIPHandle& h);
// Removes s from the list and kills its expiry and refresh timers; true
// when it was listed.
bool SIPSubscriptionUnlist(const SIPSubscriptionHandle& s);
// Event, Expires and Subscription-State of h from s; false when h is gone.
bool SIPSubscriptionFillMessage(const SIPSubscriptionHandle& s, const SIPHandle& h);
// Event, expiry, state, reason and retry-after of s from h's message.
bool SIPSubscriptionFromMessage(const SIPSubscriptionHandle& s, const SIPHandle& h);
// Stores the state; a non-empty retry-after or reason text replaces the kept one.
int SIPSubscriptionSetState(const SIPSubscriptionHandle& s, int state, const char* retryAfter, const char* reason);
// The CSeq, Call-ID and From tag of s become h's (the request that s answers to).
bool SIPSubscriptionBindRequest(const SIPSubscriptionHandle& s, const SIPHandle& h);
// Puts the line name + value (format applied) last in the header of h's
// composed message; nothing when that text has no blank line.
int SIPAddHeaderLine(const SIPHandle& h, const char* name, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Sends the answer just composed on x and keeps it on x itself, so a
// retransmitted request gets exactly this text again and the account's own
// last-sent copy stays untouched.
int SIPSendKeptAnswer(const SIPHandle& x);
// Composes the answer of the code (default reason) to x's request and sends
// and keeps it as SIPSendKeptAnswer does; 0 when it cannot be composed.
int SIPAnswerKept(int code, const SIPHandle& x);
// The same in dialog d; outside any dialog when d is empty.
int SIPAnswerKeptInDialog(int code, const SIPDialogHandle& d, const SIPHandle& x);

// Milliseconds after a granted expiry (s) that a subscription is refreshed:
// 5 s before it ends, or after half of a grant of 5 s or less (at least 1 s).
UINT SIPSubscriptionRefreshDelayMs(int32_t expires);

// SUBSCRIBE sent on h: in the dialog when one is given, else a first request
// whose CSeq, Call-ID and From tag s records. True when it was sent.
bool SIPSUBSCRIBESendRequest(const SIPHandle& h, const SIPDialogHandle& dialog, const SIPSubscriptionHandle& s);
unsigned SIPSubscriptionRefreshTimerProc(QORTIMER* timer);
int SIPSUBSCRIBEProccess2xxResponse(const SIPHandle& response, const SIPHandle& client);
int SIPSUBSCRIBEProccessRequest(const SIPHandle& x);

// A NOTIFY on s based on h, when h's second related transaction is live:
// without a body, or with the format applied (cut at 128 characters) and an
// empty line after it.
bool SIPSendSubscriptionNotify(const SIPHandle& h, const SIPSubscriptionHandle& s);
bool SIPSendSubscriptionNotify(const SIPHandle& h, const SIPSubscriptionHandle& s, const char* contentType,
                               const char* format, ...) __attribute__((format(printf, 4, 5)));
bool SIPNOTIFYSendRequest(const SIPHandle& n, const SIPSubscriptionHandle& s, const char* contentType,
                          const char* body);
int SIPNOTIFYProccessRequest(const char* body, const SIPHandle& x);
int SIPNOTIFYProccess200Response(const SIPHandle& response, const SIPHandle& client);

// Fills the dispatch entries (SUBSCRIBE, NOTIFY and their answers) and the
// subscription services of the event hooks.
void SIPInstallSubscriptionHandlers();
