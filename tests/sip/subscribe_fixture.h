// Subscriptions of the tests: a client subscription made on an account as a
// received REFER's would be (no script member starts one), started with the
// agent's own SUBSCRIBE; and small readers of message texts.
#pragma once
#include <string>

#include "sip/sip_dialogs.h"
#include "sip/sip_subscribe.h"
#include "sip/sip_text.h"

namespace sipsubscribetest {

struct ClientSubscription {
  SIPHandle h;
  SIPSubscriptionHandle s;
};

// A SUBSCRIBE transaction of the account for package with the asked expiry,
// its subscription listed, and the first request sent.
inline ClientSubscription StartClientSubscription(const SIPHandle& root, const char* package, int expires,
                                                  bool* sent = nullptr) {
  ClientSubscription c;
  c.h = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
  c.h->userHandled = 1;
  SIPCopy(c.h->msg.event.package, package);
  SIPCopy(c.h->msg.expires, std::to_string(expires));
  c.s = SIPSubscriptionCreate("SUBSCRIBE", 0, package, "", expires, c.h, SIPDialogHandle());
  const bool ok = SIPSUBSCRIBESendRequest(c.h, SIPDialogHandle(), c.s);
  if (sent) *sent = ok;
  return c;
}

// The value of header name in a message head ("" when absent).
inline std::string HeaderOf(const std::string& message, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  size_t at = message.find(key);
  if (at == std::string::npos) return std::string();
  at += key.size();
  return message.substr(at, message.find("\r\n", at) - at);
}

inline std::string TagOf(const std::string& value) {
  const size_t at = value.find(";tag=");
  return at == std::string::npos ? std::string() : value.substr(at + 5);
}

// The last header line of a message head.
inline std::string LastHeaderLine(const std::string& message) {
  const size_t end = message.find("\r\n\r\n");
  if (end == std::string::npos) return std::string();
  const size_t start = message.rfind("\r\n", end - 1);
  return start == std::string::npos ? std::string() : message.substr(start + 2, end - start - 2);
}

}  // namespace sipsubscribetest
