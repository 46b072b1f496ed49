// UTF-8 encoding shared by the platform layer.
#include "platform/base/utf8.h"

namespace plat {

int EncodeUtf8(char32_t c, char* out) {
  // Replaced before the length is chosen, so U+FFFD takes the three-byte branch and becomes EF BF
  // BD.
  if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = 0xFFFD;
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  // c is at most 0x10FFFF here, so the lead byte is at most 0xF4.
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

void AppendUtf8(std::string* out, char32_t c) {
  char bytes[4];
  out->append(bytes, static_cast<size_t>(EncodeUtf8(c, bytes)));
}

// Needs *i < count on entry.
char32_t NextUtf16(const char16_t* text, size_t count, size_t* i) {
  const char32_t c = text[(*i)++];
  // The bound is tested before the second read, so a high surrogate ending the text comes back
  // alone. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
  if (c >= 0xD800 && c < 0xDC00 && *i < count && text[*i] >= 0xDC00 && text[*i] < 0xE000)
    return 0x10000 + ((c - 0xD800) << 10) + (text[(*i)++] - 0xDC00);
  return c;
}

std::string Utf16ToUtf8(const char16_t* text, size_t count) {
  std::string out;
  out.reserve(count);
  // No increment here: NextUtf16 moves i by one or two units.
  for (size_t i = 0; i < count;) AppendUtf8(&out, NextUtf16(text, count, &i));
  return out;
}

}  // namespace plat
