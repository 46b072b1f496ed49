// Parses arbitrary bytes as an SDP body, chooses a codec from it against a
// fixed local list with and without a preferred payload, and writes the
// answer and offers from the result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sip/sip_sdp.h"
#include "sip/sip_text.h"

namespace {
SIPCodecInst Codec(int pt, const char* name, int freq) {
  SIPCodecInst c{};
  c.pltype = pt;
  SIPCopy(c.plname, name);
  c.plfreq = freq;
  c.pacsize = 160;
  c.channels = 1;
  return c;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SIPHandle account = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  SIPHandle call = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
  call->call.codecs = {Codec(0, "PCMU", 8000), Codec(8, "PCMA", 8000), Codec(102, "iLBC", 8000),
                       Codec(111, "opus", 48000), Codec(18, "G729", 8000), Codec(101, "telephone-event", 8000)};
  account->settings.DTMFType = size ? data[0] % 4 : 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  SIPSDPRecord* r = &call->call.sdp[kSIPSDPRequest];
  if (SIPParseSDP(r, body.c_str())) {
    if (strnlen(r->text, sizeof r->text) >= sizeof r->text) __builtin_trap();
    SIPParseSDPCodecs(r, -1, false, call);
    SIPParseSDPCodecs(r, 8, true, call);
  }
  std::string out;
  SIPPrepareSDP(false, call, &out);
  SIPPrepareSDPOffer(true, true, false, call, &out);
  SIPPrepareSDPFullOffer(call, &out);
  return 0;
}
