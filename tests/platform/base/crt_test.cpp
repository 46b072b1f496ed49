#include <plat/crt.h>

#include <gtest/gtest.h>

namespace {

TEST(Crt, AsciiFoldingCompares) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"QOR:", "qor:", 0}, {"abc", "ABD", -1}, {"abd", "ABC", 1}, {"ab", "abc", -1},
      {"", "", 0},         {"_", "A", -1},  // '_' (0x5F) sorts after 'A' but before 'a'
      {"\xC9", "\xE9", -1},                  // the '_' forms leave 1252 letters alone
  };
  for (const Case& c : cases) {
    int r = _stricmp(c.a, c.b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(Crt, PrefixCompareStopsAtCount) {
  EXPECT_EQ(_strnicmp("HTTP://x", "http:", 5), 0);
  EXPECT_NE(_strnicmp("HTTP://x", "https:", 6), 0);
  EXPECT_EQ(_strnicmp("ab", "ab", 10), 0);
  EXPECT_EQ(_strnicmp("abc", "xyz", 0), 0);
  EXPECT_LT(_strnicmp("ab", "abc", 3), 0);
}

TEST(Crt, LstrcmpiFolds1252Letters) {
  EXPECT_EQ(lstrcmpiA("A\xC7\xC3O", "a\xE7\xE3o"), 0);  // "AÇÃO" in 1252
  EXPECT_EQ(lstrcmpiA("\x8A", "\x9A"), 0);  // S with caron
  EXPECT_EQ(lstrcmpiA("\x9F", "\xFF"), 0);  // Y with diaeresis
  EXPECT_NE(lstrcmpiA("\xD7", "\xF7"), 0);  // multiplication and division signs are not letters
  EXPECT_LT(lstrcmpiA(nullptr, "a"), 0);
  EXPECT_EQ(lstrcmpiA(nullptr, nullptr), 0);
  EXPECT_EQ(lstrlenA(nullptr), 0);
  EXPECT_GT(lstrcmpA("a", "A"), 0);
}

}  // namespace
