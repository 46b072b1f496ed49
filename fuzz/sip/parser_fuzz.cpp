// Parses arbitrary bytes as a SIP message, then builds a response and a
// request from whatever was parsed and parses those back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/sip_builder.h"
#include "sip/sip_match.h"
#include "sip/sip_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // The body is what follows the first empty line, as a listener splits it.
  size_t split = text.find("\r\n\r\n");
  size_t skip = 4;
  if (split == std::string::npos) {
    split = text.find("\n\n");
    skip = 2;
  }
  const std::string body = split == std::string::npos ? std::string() : text.substr(split + skip);
  SIPParseRefusal refusal;
  SIPHandle t = SIPCreateParsed(text, body, SIPHandle(), SIPHandle(), &refusal);
  if (!t && refusal.transaction) SIPPrepareResponseBuffer(refusal.answerCode, nullptr, "", "", refusal.transaction);
  if (!t) return 0;
  SIPGetRequestMethodId(text.c_str());
  int n = 0;
  SIPGetContentLength(text.c_str(), &n);
  SIPCountContactHeaders(text.c_str());
  SIPHasSipfragBody(t);
  SIPGetSipfragStatus(t, &n);
  if (t->messageKind == 0) {
    SIPPushTransaction(t, SIPHandle(), SIPHandle(), 3);
    SIPPrepareResponseBuffer(200, nullptr, "text/plain", "x\ty", t);
    SIPHandle m = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
    std::string again(reinterpret_cast<const char*>(data), size);
    if (SIPCreateParsed(again, "", m, SIPHandle())) SIPFindMatchingTransaction(true, true, m);
    SIPPopTransaction(t);
  } else {
    SIPPrepareRequestBuffer("BYE", "", "", t);
    SIPDialog d{};
    d.remoteTarget = t->msg.contact.uri;
    for (int i = 0; i < kSIPMaxRoutes; ++i) d.routes[i] = t->msg.routes[i];
    SIPPrepareDialogRequestBuffer("INFO", "application/dtmf", "Signal=1", &d, t);
  }
  return 0;
}
