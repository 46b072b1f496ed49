// Calls: the caller's side (INVITE, provisional and 2xx answers, ACK), the
// called side (received INVITE, re-INVITE and ACK), and the end, cancel and
// hold of a call.
#pragma once
#include "core/timer.h"
#include "sip/sip_dialogs.h"
#include "sip/sip_transaction.h"

bool SIPIsStateProceeding(const SIPHandle& h);
bool SIPIsStateCompleted(const SIPHandle& h);
bool SIPIsStateAccepted(const SIPHandle& h);
void SIPResendLastMessage(const SIPHandle& h);

// Outgoing calls.
int SIPINVITESendRequest(const SIPURIRecord* target, int retry, const SIPHandle& h);
int SIPINVITEProccess1xxResponse(int code, const SIPHandle& response, const SIPHandle& invite);
int SIPINVITEProccess200Response(const SIPHandle& response, const SIPHandle& invite);
int SIPACKSendRequest(const SIPDialogHandle& dialog, const SIPHandle& invite);
// A 301 or 302 to an INVITE: ACK, redirect event and, when followed, a new INVITE to the Contact.
int SIPINVITEProccessRedirect(int code, const SIPHandle& response, const SIPHandle& invite);
// Sends a challenged INVITE again (same record, credentials, CSeq one higher).
int SIPINVITEAuthenticate(const SIPHandle& h);

// Incoming calls.
int SIPINVITEProccessRequest(const SIPHandle& h);
int SIPACKProccessRequest(const SIPHandle& h);

// End, cancel and hold.
int SIPFinalizeINVITE(const SIPHandle& h, int code);
int SIPCANCELSendRequest(const SIPHandle& invite);
int SIPCANCELProccess200Response(const SIPHandle& response, const SIPHandle& cancel);
int SIPCANCELProccessRequest(const SIPHandle& h);
int SIPBYESendRequest(const SIPHandle& call);
int SIPBYEProccessRequest(const SIPHandle& h);
int SIPBYEProccess200Response(const SIPHandle& response, const SIPHandle& bye);
int SIPPutOnHold(const SIPHandle& call, bool hold, QORTIMER* timer);
// With again set a re-INVITE goes out even when the call already has that
// hold state (the answer to a challenged hold re-INVITE).
int SIPPutOnHold(const SIPHandle& call, bool hold, QORTIMER* timer, bool again);
unsigned SIPHoldTimerHold(QORTIMER* timer);
unsigned SIPHoldTimerResume(QORTIMER* timer);
int SIPSetCallFocus(bool focus, const SIPHandle& call);
bool SIPCopyReason(const SIPHandle& target, const SIPHandle& source);
bool SIPDialogCheckRemoteCSeq(const SIPDialogHandle& dialog, const SIPHandle& request);
// Resets a call's media: stops it and gives its channel back.
void SIPResetRTP(const SIPHandle& h);

// What the call members of the script object do; QORERROR_ result codes.
LONG SIPInviteTarget(const SIPHandle& h, const char* target);
LONG SIPAcceptInvite(const SIPHandle& h);
LONG SIPRedirectInvite(const SIPHandle& h, const char* target);
LONG SIPSendDTMFDigit(const SIPHandle& h, int digit, int pressed);
// Gives the call the focus (on) or takes it away; every other call of the
// account loses it.
int SIPPutOnFocus(const SIPHandle& h, bool on);

// Fills the dispatch table with the handlers of calls.
void SIPInstallCallHandlers();
