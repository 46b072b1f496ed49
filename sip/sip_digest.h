// HTTP digest authentication (MD5 and MD5-sess, qop auth and auth-int) for
// requests answered with 401 or 407.
#pragma once
#include <string>

#include "sip/sip_transaction.h"

void SIPParseChallenge(const char* headerName, const char* message, const SIPHandle& t);
void SIPComputeDigestResponse(const char* requestURI, const char* method, const char* body, const SIPHandle& t);
std::string SIPDigestHA1(const char* user, const char* nonce, const char* algorithm, const char* realm,
                         const char* password, const char* cnonce);
std::string SIPDigestResponse(const char* ha1, const char* nonce, const char* nc, const char* cnonce, const char* qop,
                              const char* method, const char* digestURI, const char* entityHash);
bool SIPPrepareAuthenticateResponseHeader(std::string* out, const SIPHandle& t);
