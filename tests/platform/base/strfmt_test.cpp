/*
 * Checks the text formatters: locale numbers, byte sizes, GUIDs and wide printf-style strings.
 * Most tests run inputs through one call and compare the text exactly, so rounding, truncation and
 * separators are all pinned. The failure cases look at the return value and, for numbers, at the
 * last error, which is cleared beforehand so that an older error cannot pass for the expected one.
 */
#include <plat/errors.h>
#include <plat/strfmt.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Turns a failed call into the text "<fail>", so a failure appears as an ordinary mismatch in the
// table test. A null format is passed on and selects the locale's defaults.
std::string Number(const char* value, const NUMBERFMTA* f) {
  char out[64];
  int n = GetNumberFormatA(1033, 0, value, f, out, sizeof out);
  return n > 0 ? std::string(out) : std::string("<fail>");
}

TEST(NumberFormat, GroupsAndRounds) {
  NUMBERFMTA grouped{0, 1, 3, const_cast<char*>(","), const_cast<char*>("."), 1};
  NUMBERFMTA two{2, 1, 3, const_cast<char*>("."), const_cast<char*>(","), 1};
  // Grouping 32 means a last group of three digits and groups of two before it, so 12345678
  // becomes 1,23,45,678.
  NUMBERFMTA indian{0, 1, 32, const_cast<char*>("."), const_cast<char*>(","), 1};
  // No leading zero, no grouping, and negative order 0, which puts negative numbers in
  // parentheses.
  NUMBERFMTA noLead{2, 0, 0, const_cast<char*>("."), const_cast<char*>(","), 0};
  struct Case {
    const char* in;
    const NUMBERFMTA* f;
    const char* out;
  } cases[] = {
      {"1234567", &grouped, "1.234.567"},
      {"123", &grouped, "123"},
      {"1234.5", &grouped, "1.235"},
      {"999.5", &grouped, "1.000"},
      {"-1234", &grouped, "-1.234"},
      {"0", &grouped, "0"},
      {"-0.4", &grouped, "0"},
      {"1234.567", &two, "1,234.57"},
      {"0.5", &two, "0.50"},
      {"9.999", &two, "10.00"},
      {"12345678", &indian, "1,23,45,678"},
      {"0.25", &noLead, ".25"},
      {"-2.5", &noLead, "(2.50)"},
      {"1234", nullptr, "1,234.00"},
  };
  for (auto& c : cases) EXPECT_EQ(Number(c.in, c.f), c.out) << c.in;
}

TEST(NumberFormat, Errors) {
  char out[4];
  for (const char* bad : {"", "-", "1e5", "12a", " 1"}) {
    SetLastError(0);
    EXPECT_EQ(GetNumberFormatA(1033, 0, bad, nullptr, out, sizeof out), 0) << bad;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(GetNumberFormatA(1033, 0, "1234", nullptr, nullptr, 0), 9);  // "1,234.00" + terminator
  SetLastError(0);
  EXPECT_EQ(GetNumberFormatA(1033, 0, "1234", nullptr, out, sizeof out), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(ByteSize, Units) {
  struct Case {
    long long size;
    const char* out;
  } cases[] = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {2047, "1.99 KB"},
      {10 * 1024 + 512, "10.5 KB"},
      {123 * 1024, "123 KB"},
      {5LL * 1024 * 1024 * 1024, "5.00 GB"},
      {0x7FFFFFFFFFFFFFFFLL, "7.99 EB"},
  };
  char buf[64];
  // Sizes are cut to three significant digits, not rounded: 2047 / 1024 is 1.999 and gives 1.99
  // KB.
  for (auto& c : cases) EXPECT_STREQ(StrFormatByteSize64A(c.size, buf, sizeof buf), c.out) << c.size;
  char small[4];
  // Four bytes hold three characters and the terminator, so "1.50 KB" is cut short instead of
  // failing.
  EXPECT_STREQ(StrFormatByteSize64A(1536, small, sizeof small), "1.5");
  EXPECT_EQ(StrFormatByteSize64A(1, nullptr, 4), nullptr);
}

TEST(GuidText, LowerWithoutBraces) {
  GUID g{0x3050F434, 0x98B5, 0x11CF, {0xBB, 0x82, 0x00, 0xAA, 0x00, 0xBD, 0xCE, 0x0B}};
  RPC_CSTR s = nullptr;
  ASSERT_EQ(UuidToStringA(&g, &s), RPC_S_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(s), "3050f434-98b5-11cf-bb82-00aa00bdce0b");
  // The string was allocated by UuidToStringA; the free also resets the caller's pointer to null.
  RpcStringFreeA(&s);
  EXPECT_EQ(s, nullptr);
  char up[37];
  plat::GuidToText(g, up, true);
  EXPECT_STREQ(up, "3050F434-98B5-11CF-BB82-00AA00BDCE0B");
}

TEST(FormatW, WideRule) {
  const char16_t* wide = u"w\u00E9";
  // In a wide format %s and %c take wide arguments, while %S and %C take narrow ones; the narrow
  // byte E9 comes out as U+00E9.
  EXPECT_EQ(plat::FormatW(u"%s|%S|%c|%C", wide, "n\xE9", u'\u20AC', 'x'), u"w\u00E9|n\u00E9|\u20AC|x");
  EXPECT_EQ(plat::FormatW(u"%ls|%hs|%ws", wide, "n", wide), u"w\u00E9|n|w\u00E9");
  EXPECT_EQ(plat::FormatW(u"[%5s][%-4s][%.1s]", u"ab", u"c", u"xyz"), u"[   ab][c   ][x]");
  EXPECT_EQ(plat::FormatW(u"%d %ld %u %I64d %lld %zu", -5, static_cast<int32_t>(-7), 4000000000u,
                          static_cast<long long>(1) << 40, -1LL, static_cast<size_t>(9)),
            u"-5 -7 4000000000 1099511627776 -1 9");
  EXPECT_EQ(plat::FormatW(u"%08X %x %5.2f %%", 0xBEEFu, 255u, 3.14159), u"0000BEEF ff  3.14 %");
  // Each star takes its width from the arguments: 7 is right-aligned in 4 columns, then 1
  // left-aligned in 3.
  EXPECT_EQ(plat::FormatW(u"%*d|%-*d|", 4, 7, 3, 1), u"   7|1  |");
  EXPECT_EQ(plat::FormatW(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
  // Output ends at %n: the b after it is dropped, and the null pointer is not written through.
  EXPECT_EQ(plat::FormatW(u"a%nb", nullptr), u"a");
}

}  // namespace
