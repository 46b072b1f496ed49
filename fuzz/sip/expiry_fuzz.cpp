// The expiry scan over arbitrary texts of a 200 answer to REGISTER.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/sip_register.h"
#include "sip/sip_text.h"
#include "sip/sip_transaction.h"

// One account with contact, listener and received addresses is built on the first call and shared
// by later inputs; each input's text, up to its first NUL, is scanned against it and the result is
// dropped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SIPHandle account = [] {
    SIPHandle a = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
    SIPCopy(a->settings.User, "alice");
    SIPCopy(a->settings.contactAddress, "192.0.2.1");
    a->settings.contactPort = 5060;
    SIPCopy(a->transport.listenerAddress, "127.0.0.1");
    a->transport.listenerPort = 5062;
    SIPCopy(a->msg.via[0].received, "198.51.100.2");
    return a;
  }();
  std::string text(reinterpret_cast<const char*>(data), size);
  SIPGetRegistrationExpiry(account, text.c_str());
  return 0;
}
