// The platform's UTF-8 encoder: byte boundaries, surrogates, values out of
// range, and every scalar value against iconv.
#include "platform/base/utf8.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <vector>

namespace {

std::string Hex(const std::string& s) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(Utf8, EncodesEachCodePointAtTheLengthBoundaries) {
  struct Case {
    char32_t c;
    const char* bytes;
  };
  const Case kCases[] = {
      {0x0000, "00"},
      {0x0041, "41"},
      {0x007F, "7F"},
      {0x0080, "C2 80"},
      {0x00E9, "C3 A9"},
      {0x07FF, "DF BF"},
      {0x0800, "E0 A0 80"},
      {0xD7FF, "ED 9F BF"},
      {0xD800, "EF BF BD"},  // surrogates are not characters
      {0xDBFF, "EF BF BD"},
      {0xDC00, "EF BF BD"},
      {0xDFFF, "EF BF BD"},
      {0xE000, "EE 80 80"},
      {0xFFFD, "EF BF BD"},
      {0xFFFF, "EF BF BF"},
      {0x10000, "F0 90 80 80"},
      {0x1F600, "F0 9F 98 80"},
      {0x10FFFF, "F4 8F BF BF"},
      {0x110000, "EF BF BD"},  // beyond Unicode
      {0xFFFFFFFF, "EF BF BD"},
  };
  for (const Case& k : kCases) {
    std::string out = "x";
    plat::AppendUtf8(&out, k.c);
    EXPECT_EQ(Hex(out.substr(1)), k.bytes) << std::hex << static_cast<unsigned long>(k.c);
    EXPECT_EQ(out[0], 'x');
    char raw[4];
    EXPECT_EQ(static_cast<size_t>(plat::EncodeUtf8(k.c, raw)), out.size() - 1);
  }
}

TEST(Utf8, ConvertsUtf16JoiningPairsAndReplacingLoneSurrogates) {
  struct Case {
    std::u16string in;
    const char* bytes;
  };
  const char16_t hi = 0xD83D, lo = 0xDE00;  // U+1F600 as a pair
  const Case kCases[] = {
      {u"", ""},
      {u"Ab", "41 62"},
      {std::u16string(1, u'\0') + u"a", "00 61"},  // the count, not a terminator, ends the text
      {u"\u00E9\u20AC", "C3 A9 E2 82 AC"},
      {{hi, lo}, "F0 9F 98 80"},
      {{0xDBFF, 0xDFFF}, "F4 8F BF BF"},
      {{0xD800, 0xDC00}, "F0 90 80 80"},
      {{hi}, "EF BF BD"},                              // high at the end
      {{lo}, "EF BF BD"},                              // low alone
      {{lo, hi}, "EF BF BD EF BF BD"},                 // the wrong order is two lone ones
      {{hi, u'a'}, "EF BF BD 61"},                     // high before a letter
      {{hi, hi, lo}, "EF BF BD F0 9F 98 80"},          // a lone high, then a pair
      {{u'a', lo, lo, u'b'}, "61 EF BF BD EF BF BD 62"},
  };
  for (const Case& k : kCases) {
    EXPECT_EQ(Hex(plat::Utf16ToUtf8(k.in.data(), k.in.size())), k.bytes) << Hex(std::string(
        reinterpret_cast<const char*>(k.in.data()), k.in.size() * sizeof(char16_t)));
  }
  // A pair cut by the count is a lone high surrogate.
  const char16_t pair[] = {hi, lo};
  EXPECT_EQ(Hex(plat::Utf16ToUtf8(pair, 1)), "EF BF BD");
}

TEST(Utf8, NextUtf16StepsOverPairsAndKeepsLoneSurrogates) {
  const char16_t text[] = {u'a', 0xD83D, 0xDE00, 0xDC00, 0xD800};
  size_t i = 0;
  EXPECT_EQ(plat::NextUtf16(text, 5, &i), U'a');
  EXPECT_EQ(i, 1u);
  EXPECT_EQ(plat::NextUtf16(text, 5, &i), char32_t{0x1F600});
  EXPECT_EQ(i, 3u);
  EXPECT_EQ(plat::NextUtf16(text, 5, &i), char32_t{0xDC00});
  EXPECT_EQ(i, 4u);
  EXPECT_EQ(plat::NextUtf16(text, 5, &i), char32_t{0xD800});
  EXPECT_EQ(i, 5u);
}

// Every scalar value, encoded one by one, matches iconv's UTF-8 of the whole range.
TEST(Utf8, EveryScalarValueMatchesIconv) {
  std::vector<char32_t> points;
  std::string ours;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    points.push_back(c);
    plat::AppendUtf8(&ours, c);
  }
  iconv_t cd = iconv_open("UTF-8", "UTF-32LE");
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string theirs(points.size() * 4, '\0');
  char* in = reinterpret_cast<char*>(points.data());
  size_t inLeft = points.size() * sizeof(char32_t);
  char* out = theirs.data();
  size_t outLeft = theirs.size();
  const size_t r = iconv(cd, &in, &inLeft, &out, &outLeft);
  iconv_close(cd);
  ASSERT_NE(r, static_cast<size_t>(-1));
  ASSERT_EQ(inLeft, 0u);
  theirs.resize(theirs.size() - outLeft);
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_TRUE(ours == theirs);
}

}  // namespace
