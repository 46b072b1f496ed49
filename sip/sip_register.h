// Registration of an account: the REGISTER on the account's root record, the
// optional address probe, the removal of the registration, the 200 handling
// with the granted expiry, the keep-alive thread that re-registers and keeps
// the NAT path open, and the answers to challenges and failures.
#pragma once
#include <string>

#include "sip/sip_socket.h"
#include "sip/sip_transaction.h"

int SIPREGISTERSendRequest(int keep, const SIPHandle& h);
// The address probe (Options bit 4): one REGISTER on the account's own UDP
// socket before it is registered for notifications; the Via of the answer
// gives the contact address and port.
void SIPREGISTERSendAndWait(const SIPHandle& h, const SIPSocketHandle& sock);
int SIPREGISTERSendUnregister(const SIPHandle& h);
int SIPREGISTERProccess200Response(const char* text, const SIPHandle& answer, const SIPHandle& t);
// Seconds the answer grants the account, or -1. Header names and parameter
// names compare without regard to case; the compact "m:" form counts.
int SIPGetRegistrationExpiry(const SIPHandle& t, const char* text);
bool SIPGetViaReceivedAddress(const SIPHandle& t, std::string* address, int* port);
int SIPDropProxyConnection(const SIPHandle& h);

// Milliseconds after its last REGISTER that the keep-alive thread sends the
// next one: the lifetime less a tenth of it (at least 1 s).
DWORD SIPReRegisterAfterMs(int32_t lifetime);
// The keep-alive thread of a registered account.
DWORD SIPKeepAlive(LPVOID param);

int SIPPrepareAuthenticateResponse(int code, const SIPHandle& h);
int SIPProccessFailureResponse(int code, const SIPHandle& response, const SIPHandle& request);
int SIPINVITEProccessFailureResponse(int code, const SIPHandle& response, const SIPHandle& invite);
int SIPBYEFailed(const SIPHandle& response, const SIPHandle& bye);
int SIPMarkRequestRefused(const SIPHandle& response, const SIPHandle& request);

// Fills the dispatch entries of this module (REGISTER 200, challenges, failures).
void SIPInstallRegistrationHandlers();
