// Parses arbitrary bytes as a name-addr header value and a URI, formats them
// back with every flag, and parses the result again; reads them as the
// Replaces text of a Refer-To header part, and makes one from a dialog.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sip/sip_refer.h"
#include "sip/sip_text.h"
#include "sip/sip_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  SIPNameAddr n;
  SIPParseNameAddrHeader(&n, text);
  SIPURIRecord u;
  SIPParseNameAddr(&u, text);
  for (DWORD flags = 0; flags < 0x40; ++flags) {
    std::string out = SIPFormatURI(&u, flags);
    SIPURIRecord back;
    SIPParseNameAddr(&back, out);
    SIPURIEquals(&u, &back);
  }
  SIPCleanURIHost(&u);
  std::string hp;
  SIPURIHostPort(&u, &hp);
  SIPEscapeUser(text.c_str());
  SIPEnsureSipScheme(text);
  SIPURIHostPart(text);
  std::string value = text, addr;
  SIPSplitNameAddr(&addr, &value);
  SIPRouteEntry list[2] = {};
  list[0].used = 1;
  list[0].uri = u;
  std::string m;
  SIPAppendRouteHeaders(&n.uri, list, 2, m, "Route", false);
  SIPReplacesField r{};
  if (SIPParseReplaces(&r, u.headers) || SIPParseReplaces(&r, text)) {
    SIPDialog d{};
    SIPCopy(d.callId, r.callId);
    SIPCopy(d.remoteTag, r.toTag);
    SIPCopy(d.localTag, r.fromTag);
    const std::string part = SIPReplacesHeaderPart(&d, sizeof u.headers);
    SIPReplacesField back{};
    if (!SIPParseReplaces(&back, part)) __builtin_trap();
  }
  return 0;
}
