/*
 * Checks conversion between bytes and UTF-16 for code pages 1252 and UTF-8, and the guess whether
 * a buffer holds UTF-16 text. For 1252, iconv acts as an independent reference for the byte
 * values. ToWide and ToBytes wrap the usual pair of calls, one to learn the size and one to fill,
 * and carry the valid, replaced and lone-surrogate cases. Tests of buffer limits, bad arguments
 * and strict flags call the API directly, because there the return value and last error matter.
 * Where a last error is compared, it is set to 0 first so that an old code cannot pass for a new
 * one.
 */
#include <plat/codepage.h>
#include <plat/errors.h>

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The UTF-16 value iconv gives for one CP1252 byte, or -1 when iconv has none.
int IconvCp1252(unsigned char b) {
  // iconv_open takes the target first and the source second. Naming the byte order keeps a byte
  // order mark out of the output.
  iconv_t cd = iconv_open("UTF-16LE", "CP1252");
  // -2 keeps a missing converter apart from an undefined byte. Without CP1252 in iconv the
  // round-trip test then fails, even for the bytes where it expects -1.
  if (cd == reinterpret_cast<iconv_t>(-1)) return -2;
  char in[1] = {static_cast<char>(b)};
  char out[8] = {};
  char* ip = in;
  char* op = out;
  size_t il = 1, ol = sizeof out;
  size_t r = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  // One 1252 byte must give exactly one UTF-16 unit, so 2 of the 8 output bytes are used and ol
  // ends at 6.
  if (r == static_cast<size_t>(-1) || ol != sizeof out - 2) return -1;
  // The low byte comes first: 0x80 gives AC 20, which joins to 0x20AC. The unsigned casts stop
  // sign extension from spoiling the result.
  return static_cast<unsigned char>(out[0]) | (static_cast<unsigned char>(out[1]) << 8);
}

// The length is passed explicitly, so embedded zeros are converted and no terminator is added to
// the count. A failed size query returns 0 and shows up here as an empty string.
std::u16string ToWide(UINT cp, const std::string& s, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string w(static_cast<size_t>(n), u'\0');
  if (n > 0) {
    // The filling call must report the same count as the size query, otherwise callers could not
    // rely on the first call to size the buffer.
    EXPECT_EQ(n, MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), w.data(), n));
  }
  return w;
}

// Both default-character arguments stay null because the UTF-8 page refuses them, as BadArguments
// checks.
std::string ToBytes(UINT cp, const std::u16string& w, DWORD flags = 0) {
  int n = WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  if (n > 0) {
    EXPECT_EQ(n, WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr));
  }
  return s;
}

TEST(CodePage, AnsiPageIs1252) {
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_TRUE(IsValidCodePage(65001));
  EXPECT_FALSE(IsValidCodePage(932));
  CPINFO info;
  ASSERT_TRUE(GetCPInfo(CP_UTF8, &info));
  EXPECT_EQ(info.MaxCharSize, 4u);
  SetLastError(0);
  EXPECT_FALSE(GetCPInfo(437, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePage, All256BytesRoundTripAndAgreeWithIconv) {
  const unsigned char undefined[] = {0x81, 0x8D, 0x8F, 0x90, 0x9D};
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    WCHAR w = 0;
    ASSERT_EQ(1, MultiByteToWideChar(CP_ACP, 0, &in, 1, &w, 1)) << b;
    // These five bytes have no character in 1252. The conversion is still expected to pass them
    // through, 0x81 becoming U+0081, while iconv rejects them.
    bool isUndefined = std::memchr(undefined, b, sizeof undefined) != nullptr;
    if (isUndefined) {
      EXPECT_EQ(w, static_cast<WCHAR>(b)) << "undefined byte maps to the C1 control " << b;
      EXPECT_EQ(IconvCp1252(static_cast<unsigned char>(b)), -1) << b;
    } else {
      EXPECT_EQ(static_cast<int>(w), IconvCp1252(static_cast<unsigned char>(b))) << "byte " << b;
    }
    char back = 0;
    // Starts as TRUE so that the FALSE expected below proves the call wrote it.
    BOOL usedDefault = TRUE;
    ASSERT_EQ(1, WideCharToMultiByte(1252, 0, &w, 1, &back, 1, nullptr, &usedDefault)) << b;
    EXPECT_EQ(static_cast<unsigned char>(back), b);
    EXPECT_FALSE(usedDefault);
  }
}

TEST(CodePage, HighRangeSamples) {
  // The first four bytes lie in 0x80 to 0x9F, where 1252 differs from Latin-1. 0xE9 lies above
  // that range, and its code point equals the byte.
  EXPECT_EQ(ToWide(CP_ACP, "\x80\x8A\x99\x9F\xE9"), std::u16string(u"\u20AC\u0160\u2122\u0178\u00E9"));
  EXPECT_EQ(ToBytes(CP_ACP, u"\u20AC\u0153"), "\x80\x9C");
}

TEST(CodePage, UnmappableUsesDefaultChar) {
  const std::u16string w = u"a\u4E2Db\U0001F600c";
  char out[16] = {};
  BOOL used = FALSE;
  // The source has six units, since U+1F600 takes two, but the result has five bytes.
  int n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), out, sizeof out, nullptr, &used);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "a?b?c");  // a surrogate pair is one character
  EXPECT_TRUE(used);
  n = WideCharToMultiByte(CP_ACP, 0, w.data(), static_cast<int>(w.size()), out, sizeof out, "#", &used);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "a#b#c");
}

TEST(CodePage, TerminatorCountedWithMinusOne) {
  // A length of -1 reads up to the terminator and counts it: three letters plus one gives 4.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);
  WCHAR w[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, w, 4), 4);
  EXPECT_EQ(w[3], 0);
  // U+00E9 takes two UTF-8 bytes and the terminator one.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"\u00E9", -1, nullptr, 0, nullptr, nullptr), 3);
}

TEST(CodePage, ShortBufferGetsWholeCharactersAndFails) {
  // The 'x' filling reveals which units a failed call has touched.
  WCHAR w[3] = {u'x', u'x', u'x'};
  SetLastError(0);
  // "a" + U+1F600 (a pair) does not fit into 2 units: only "a" is written.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xF0\x9F\x98\x80", 5, w, 2), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(w[0], u'a');
  // The high half of the pair would have fitted here, but a pair must not be split.
  EXPECT_EQ(w[1], u'x');
  char b[4] = {'x', 'x', 'x', 'x'};
  SetLastError(0);
  // The text needs 1 + 3 = 4 bytes and only 3 are offered, so the euro sign is left out whole.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a\u20AC", 2, b, 3, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(b[0], 'a');
  EXPECT_EQ(b[1], 'x');
}

// A source length of 0 is an error, not an empty conversion, and differs from -1. UTF-8 also
// refuses MB_PRECOMPOSED, with a flags error instead of a parameter error.
TEST(CodePage, BadArguments) {
  WCHAR w[4];
  struct Case {
    UINT cp;
    DWORD flags;
    const char* src;
    int srcLen;
    DWORD err;
  } cases[] = {
      {932, 0, "a", 1, ERROR_INVALID_PARAMETER},
      {CP_UTF8, 0, nullptr, 1, ERROR_INVALID_PARAMETER},
      {CP_UTF8, 0, "a", 0, ERROR_INVALID_PARAMETER},
      {CP_UTF8, MB_PRECOMPOSED, "a", 1, ERROR_INVALID_FLAGS},
  };
  for (auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(c.cp, c.flags, c.src, c.srcLen, w, 4), 0);
    EXPECT_EQ(GetLastError(), c.err);
  }
  BOOL used;
  char out[4];
  SetLastError(0);
  // For UTF-8, a default character or a used-default pointer is refused on its own, even if the
  // text would convert without trouble.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 4, "?", nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, out, 4, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  // Here the flag is the fault: WC_ERR_INVALID_CHARS is accepted for UTF-8 but not for 1252.
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, u"a", 1, out, 4, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
}

TEST(CodePage, Utf8ValidForms) {
  EXPECT_EQ(ToWide(CP_UTF8, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"),
            std::u16string(u"A\u00E9\u20AC\U0001F600\U0010FFFF"));
  EXPECT_EQ(ToBytes(CP_UTF8, u"A\u00E9\u20AC\U0001F600"), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  // The explicit length 3 is needed on both sides, since a plain literal would end at the embedded
  // zero.
  EXPECT_EQ(ToWide(CP_UTF8, std::string("a\0b", 3)), std::u16string(u"a\0b", 3));
}

// A cut-off but so far valid start counts once, so E2 82 gives one U+FFFD. In E0 80 AF the 80 may
// not follow E0, so the three bytes are replaced one by one.
TEST(CodePage, Utf8InvalidBecomesReplacementPerMaximalSubpart) {
  struct Case {
    std::string in;
    std::u16string out;
  } cases[] = {
      {"\x80", u"\uFFFD"},                          // lone continuation
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                // overlong lead bytes are never valid
      {"\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},      // overlong 3-byte form
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},      // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", u"\uFFFD"},                      // truncated: one replacement
      {"\xE2\x82" "A", u"\uFFFDA"},                 // truncated then ASCII
      {"\xF0\x9F\x98", u"\uFFFD"},
      {"\xFF\xFE", u"\uFFFD\uFFFD"},
      {"a\xC3", u"a\uFFFD"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ToWide(CP_UTF8, c.in), c.out) << c.in.size();
    // Eight units are more than any row needs, so the strict call below cannot fail for lack of
    // space.
    WCHAR w[8];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.in.data(), static_cast<int>(c.in.size()), w, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
}

TEST(CodePage, LoneSurrogatesToUtf8) {
  // The literal is split before "b" because b is a hex digit and would be read as part of the \xBD
  // escape.
  EXPECT_EQ(ToBytes(CP_UTF8, std::u16string(u"a") + char16_t(0xD800) + u"b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToBytes(CP_UTF8, std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  std::u16string lone(1, char16_t(0xD83D));
  char out[8];
  SetLastError(0);
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone.data(), 1, out, 8, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
}

TEST(CodePage, IsTextUnicode) {
  struct Case {
    // The flags field names bits that must be reported, and others may be set too. The verdict is
    // separate: a reversed mark or an odd length is reported while the answer stays false.
    std::string bytes;
    bool unicode;
    int flags;
  } cases[] = {
      {std::string("\xFF\xFE", 2), true, IS_TEXT_UNICODE_SIGNATURE},
      {std::string("H\0e\0l\0l\0o\0", 10), true, IS_TEXT_UNICODE_STATISTICS},
      {"Hello, world", false, 0},
      {"Ol\xE1 mundo, a\xE7\xE3o", false, 0},
      {std::string("\xFE\xFF\0H", 4), false, IS_TEXT_UNICODE_REVERSE_SIGNATURE},
      {std::string("H\0e\0l", 5), false, IS_TEXT_UNICODE_ODD_LENGTH},
      {"a", false, 0},
  };
  for (auto& c : cases) {
    int result = 0;
    EXPECT_EQ(IsTextUnicode(c.bytes.data(), static_cast<int>(c.bytes.size()), &result) != 0, c.unicode)
        << c.bytes;
    EXPECT_EQ(result & c.flags, c.flags) << c.bytes;
    // Without a result pointer the verdict must be the same as with a result that goes in as 0.
    EXPECT_EQ(IsTextUnicode(c.bytes.data(), static_cast<int>(c.bytes.size()), nullptr) != 0, c.unicode);
  }
  EXPECT_FALSE(IsTextUnicode(nullptr, 4, nullptr));
  // Selecting only the signature test ignores the statistics.
  int only = IS_TEXT_UNICODE_SIGNATURE;
  // These bytes look like UTF-16 by their zero high bytes but carry no FF FE mark, so the
  // signature test alone says no.
  EXPECT_FALSE(IsTextUnicode("H\0i\0", 4, &only));
}

}  // namespace
