// Sending: the destination of a message, the choice of socket, the address
// macros, the send itself and its trace.
#pragma once
#include "sip/sip_socket.h"
#include "sip/sip_transaction.h"

// With kSIPResend the last-sent copy is sent again.
constexpr int kSIPResend = 1;
// 1 sent (or counted as sent); 0 failed or no destination; 2 no socket; 104
// no TCP connection. The detailed result is left as the last error.
int SendSIPMessage(const SIPHandle& t, int flags, SIPSocketHandle* used);
bool SIPComputeDestination(const SIPHandle& t, DWORD* address, int* port, std::string* host = nullptr);
int SIPErrorSendindRequest(const SIPHandle& t);
// The host-to-address cache of an account (its root record): dropped when
// the account ends, so that an account made later never takes its addresses;
// the count says how many hosts it holds.
void SIPForgetAccountDestinations(const SIPHandle& root);
size_t SIPCachedDestinationCount(const SIPHandle& root);
// Replaces the address macros in text.
void SIPReplaceSendMacros(std::string& text, const SIPHandle& t);
