/*
 * Checks the making and freeing of BSTRs from 8-bit text and the form of generated GUID strings,
 * including what null arguments give.
 */
#include "core/bstr_helpers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

TEST(BstrHelpers, AnsiToBstrAndFree) {
  BSTR b = AnsiToBSTR("a\xe7\xe3o");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::u16string(b, SysStringLen(b)), u"a\u00e7\u00e3o");
  FreeBSTR(&b);
  EXPECT_EQ(b, nullptr);
  // The first call set b to null, so freeing through the same variable again is harmless.
  FreeBSTR(&b);
  FreeBSTR(nullptr);
  EXPECT_EQ(AnsiToBSTR(nullptr), nullptr);

  BSTR out = nullptr;
  BSTR r = AnsiToBSTROut("", &out);
  EXPECT_EQ(r, out);
  // Empty text gives a real BSTR of length 0, unlike null text, which gives null.
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(SysStringLen(out), 0u);
  FreeBSTR(&out);
}

TEST(BstrHelpers, GuidString) {
  char a[40] = {}, b[40] = {};
  ASSERT_TRUE(CreateGuidString(a));
  ASSERT_TRUE(CreateGuidString(b));
  EXPECT_EQ(std::strlen(a), 36u);
  EXPECT_STRNE(a, b);
  for (int i = 0; i < 36; ++i) {
    // The dashes part the digits into groups of 8, 4, 4, 4 and 12.
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(a[i], '-');
    else EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(a[i])) && !std::isupper(static_cast<unsigned char>(a[i])));
  }
  EXPECT_FALSE(CreateGuidString(nullptr));
}
