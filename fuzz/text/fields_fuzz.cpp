// Field extraction, call arguments, wildcard lists and the small text parsers
// over outside text (SIP parameters, command lines, settings values).
#include "core/text.h"
#include "core/timetext.h"
#include "core/netaddr.h"
#include "core/color.h"
#include "core/vars.h"

#include <plat/types.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The input is "name \x01 pattern \x01 text"; missing parts are empty.
void Split(const uint8_t* data, size_t size, std::string* parts, int count) {
  int i = 0;
  for (size_t k = 0; k < size; ++k) {
    char c = static_cast<char>(data[k]);
    // Once the last part is reached, further \x01 bytes are kept as text: with three parts,
    // "a\x01b\x01c\x01d" gives "a", "b" and "c\x01d".
    if (c == '\x01' && i < count - 1) {
      ++i;
      continue;
    }
    // Zero bytes are dropped so that each part is as long as its C string; the comparison of the
    // buffer with the whole text below depends on that.
    if (c != '\0') parts[i] += c;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 14) return 0;
  std::string parts[3];
  Split(data, size, parts, 3);
  const std::string& name = parts[0];
  const std::string& pattern = parts[1];
  const std::string& text = parts[2];

  static const char* const kSkip[] = {"^ \t=", "0123456789", nullptr};
  static const char* const kEnd[] = {"^;", "abcdefghijklmnopqrstuvwxyz", nullptr};
  static const DWORD kFlags[] = {0, 22, 0x1F, 8, 2 | 0x10};
  // The null entries are not end marks here: the range loops pass them on as sets, so 3 x 3 x 5 =
  // 45 extractions run for one input.
  for (const char* skip : kSkip) {
    for (const char* end : kEnd) {
      for (DWORD flags : kFlags) {
        // Each combination gets a fresh writable copy, because a call with kFieldRemove may edit
        // the buffer in place and would spoil the text for the next one.
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        char value[16];
        DWORD found = 0;
        char* pos = StrExtractField(buf.data(), name.c_str(), value, sizeof value, skip, end, flags, &found);
        // The length is taken after the call, so a removed field shortens the range, and a
        // position on the terminator is still accepted.
        Check(pos >= buf.data() && pos <= buf.data() + std::strlen(buf.data()));
        Check(std::strlen(value) < sizeof value);
        if (!(flags & kFieldRemove)) Check(std::string(buf.data()) == text);
      }
    }
  }
  {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    // Starting empty keeps the length check below defined even if the call writes nothing.
    char out[32] = "";
    ExtractCallArguments(buf.data(), name.c_str(), out, sizeof out);
    Check(std::strlen(out) < sizeof out);
  }
  const std::string patternCopy = pattern;
  for (DWORD flags = 0; flags < 4; ++flags) {
    LONG matched = -1;
    if (pattern.size() < 256 && text.size() < 1024) WildcardMatch(pattern.c_str(), text.c_str(), flags, &matched);
    MatchWildcardList(pattern.c_str(), name.c_str(), flags);
  }
  // The matchers get the pattern's own storage through c_str(), so a write into it would show up
  // here.
  Check(pattern == patternCopy);
  ParseIPv4Address(text.c_str());
  IsIPv4Text(text.c_str());
  ParseColor(text.c_str(), TRUE);
  SYSTEMTIME st;
  ParseTimeOfDay(&st, text.c_str());
  StrFindListItem(text.c_str(), name.c_str(), FALSE);
  StrFindCharOutsideQuotes(",;", text.c_str(), FALSE, TRUE);
  return 0;
}
