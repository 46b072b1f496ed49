// Call transfer with REFER (RFC 3515): the transferor's REFER with its
// implicit "refer" subscription and the sipfrag NOTIFYs that report the
// transfer's progress; the transferee's answer to a REFER with an INVITE to
// the target; the Replaces parameter of an attended transfer (RFC 3891).
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <string>

#include "sip/sip_dialogs.h"
#include "sip/sip_transaction.h"

// Parses a Replaces header text ("Replaces:" or "Replaces=" and its value);
// the value may be escaped as in a URI header part and ends at the next '&'.
// Every field is cut to its capacity; false without a Call-ID.
bool SIPParseReplaces(SIPReplacesField* out, const std::string& text);

// The Refer-To header part that makes the target replace dialog d:
// "Replaces=" and the escaped "callid;to-tag=remote;from-tag=local" ('%'
// escaped too), cut to
// capacity - 1 characters, never inside an escape.
std::string SIPReplacesHeaderPart(const SIPDialog* d, size_t capacity);

// Transfer of call h: to the address target (blind), or, with target null,
// to the call consult (attended). Returns a QORERROR_ code; on success refer
// holds the REFER transaction.
LONG SIPTransfer(const SIPHandle& h, const char* target, const SIPHandle& consult, SIPHandle* refer);

// Composes and sends the REFER r in dialog (out of dialog when empty); with
// resend set the To and Refer-To of the first send are used again.
bool SIPREFERSendRequest(const SIPURIRecord* record, int resend, const SIPHandle& r, const SIPDialogHandle& dialog,
                         const SIPSubscriptionHandle& s, const SIPHandle& consult);
// A received REFER: the transferee's side.
int SIPREFERProccessRequest(const SIPHandle& x);
// A 200 or 202 to a REFER of ours.
int SIPProccessOther2xxResponse(const SIPHandle& response, const SIPHandle& client);
// A NOTIFY x on the "refer" subscription s of a REFER of ours.
void SIPREFERProccessNotify(const SIPSubscriptionHandle& s, const SIPHandle& x);

// Fills the REFER entries of the dispatch and the transfer-progress hook.
void SIPInstallReferHandlers();
