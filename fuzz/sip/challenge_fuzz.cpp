// Parses arbitrary bytes as a digest challenge header value and computes a
// response and the authorization line from it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sip/sip_digest.h"
#include "sip/sip_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SIPHandle account = [] {
    SIPHandle a = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
    SIPCopy(a->settings.AuthenticationUser, "user");
    a->settings.SetPassword("password");
    return a;
  }();
  std::string value(reinterpret_cast<const char*>(data), size);
  std::string message = "SIP/2.0 401 Unauthorized\r\nWWW-Authenticate: " + value + "\r\n\r\n";
  SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
  SIPParseChallenge("WWW-Authenticate", message.c_str(), t);
  SIPCopy(t->msg.credentials.headerName, "Authorization");
  SIPComputeDigestResponse(value.c_str(), "INVITE", value.c_str(), t);
  std::string line;
  SIPPrepareAuthenticateResponseHeader(&line, t);
  return 0;
}
