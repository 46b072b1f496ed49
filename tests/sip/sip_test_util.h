// Shared helpers of the SIP tests.
#pragma once
#include <string>

#include "sip/sip_parser.h"
#include "sip/sip_text.h"
#include "sip/sip_transaction.h"

// The three empty handles mean there is no transaction to base the account on. The user name also
// serves as the authentication user.
inline SIPHandle MakeAccount(const char* user = "alice", const char* domain = "example.com",
                             const char* display = "Alice", int transport = 1) {
  SIPHandle a = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  SIPCopy(a->settings.User, user);
  SIPCopy(a->settings.Domain, domain);
  SIPCopy(a->settings.DisplayName, display);
  SIPCopy(a->settings.AuthenticationUser, user);
  a->settings.SetPassword("secret");
  a->transport.kind = transport;
  return a;
}

// The parser gets a copy, so the caller's text stays as it was.
inline SIPHandle Parse(const std::string& text, const char* body = "") {
  std::string copy = text;
  return SIPCreateParsed(copy, body, SIPHandle(), SIPHandle());
}

// A line feed that already follows a carriage return gains a second one, so pass bare line feeds.
inline std::string Crlf(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}
