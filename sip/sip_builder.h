// Composing SIP messages from a transaction's fields; every composed text is
// parsed back into the same transaction.
#pragma once
#include <string>

#include "sip/sip_dialog.h"
#include "sip/sip_transaction.h"

SIPHandle SIPPrepareRequestBuffer(const char* method, const char* contentType, const char* body, const SIPHandle& t);
SIPHandle SIPPrepareResponseBuffer(int code, const char* reason, const char* contentType, const char* body,
                                   const SIPHandle& t);
SIPHandle SIPPrepareDialogRequestBuffer(const char* method, const char* contentType, const char* body, SIPDialog* d,
                                        const SIPHandle& t);
// A 2xx to a request older than the dialog's last one is not built: the
// result is empty and the transaction holds a 500 with the request's CSeq
// instead (SIPBuiltOutOfOrderAnswer), which the caller sends.
SIPHandle SIPPrepareDialogResponseBuffer(int code, const char* reason, const char* contentType, const char* body,
                                         SIPDialog* d, const SIPHandle& t);
// True when the last in-dialog answer asked of t was refused as out of order.
bool SIPBuiltOutOfOrderAnswer(const SIPHandle& t);
// The whole message in the fixed header order; empty when it would pass the
// 8,192-character limit. body loses its tabs.
std::string SIPComposeMessage(const std::string& startLine, const std::string& viaLines, const std::string& routeLines,
                              const std::string& from, const std::string& to, const std::string& contact,
                              const char* callId, const std::string& authorizationLine, const char* contentType,
                              std::string& body, const SIPTransaction* t);
const char* SIPGetReasonPhrase(int code);
void SIPSetRequestTo(const SIPHandle& t, const SIPURIRecord* uri);
void SIPBuildDialogRouteSet(SIPDialog* d, const SIPHandle& t);
SIPHandle SIPGetSendingTransaction(const SIPHandle& t, bool ownOnly);
