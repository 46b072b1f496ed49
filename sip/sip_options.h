// OPTIONS in both directions: a request to the account's own address whose
// 200 is reported to script, and the immediate 200 to a peer's OPTIONS.
#pragma once
#include "sip/sip_transaction.h"

// Composes and sends an OPTIONS request on o; true when it was sent.
bool SIPOPTIONSSendRequest(const SIPHandle& o);
// Answers a received OPTIONS with 200 (or repeats the earlier 200 of a
// retransmission). Returns 1.
int SIPOPTIONSProccessRequest(const SIPHandle& x);
// Completes a sent OPTIONS on its 200 and reports "QOROnSIPOptions". Returns 1.
int SIPOPTIONSProccess200Response(const SIPHandle& response, const SIPHandle& client);
// Fills the dispatch entries of this module (OPTIONS and its 200).
void SIPInstallOptionsHandlers();
