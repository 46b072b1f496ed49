// Matching received messages to transactions, copying parsed fields between
// transactions, and the end status of a transaction.
#pragma once
#include "sip/sip_transaction.h"

SIPHandle SIPFindMatchingTransaction(bool relaxed, bool cancelMatchesInvite, const SIPHandle& message);
SIPHandle SIPCopyParsedMessage(const SIPHandle& destination, const SIPHandle& source);
bool SIPSetTransactionStatus(uint32_t status, bool force, const SIPHandle& t);
bool SIPViaEquals(const SIPViaEntry* received, const SIPViaEntry* stored);
bool SIPTagsMatch(const char* a, const char* b);
bool SIPTextEquals(const char* a, const char* b);
