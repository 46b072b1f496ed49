// Version banner, version tag and the random seed.
#include "core/sysprobe.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <cstring>
#include <regex>
#include <string>

namespace {

TEST(SysProbe, BannerNamesVersionsAndCodePage) {
  char banner[512];
  size_t n = FormatVersionBanner(banner, sizeof banner);
  EXPECT_EQ(n, std::strlen(banner));
  EXPECT_TRUE(std::regex_match(
      banner, std::regex(R"(QORHS Version: 3\.7\.132 - QOR Version: 2\.5 - Windows version: \d+\.\d+\.\d+\.2 \(.*\) - Code Page: \d+)")))
      << banner;
  char small[20];
  EXPECT_EQ(FormatVersionBanner(small, sizeof small), 19u);
  EXPECT_STREQ(small, "QORHS Version: 3.7.");
}

TEST(SysProbe, VersionTests) {
  OsVersionInfo v;
  QueryOsVersion(&v);
  EXPECT_EQ(v.platformId, 2u);
  EXPECT_EQ(IsWindowsVistaOrLater(), v.major > 5 ? TRUE : FALSE);
  EXPECT_EQ(IsWindowsXPOrLater(), v.major > 4 ? TRUE : FALSE);
}

TEST(SysProbe, VersionTag) {
  char tag[64] = {};
  EXPECT_TRUE(GetVersionTag(tag, sizeof tag, nullptr, 0x12, 0xABCD, 7));
  EXPECT_STREQ(tag, ".QOR{0012.0000.ABCD.0007}");
  char configured[64] = {};
  EXPECT_TRUE(GetVersionTag(configured, sizeof configured, "MyTag", 1, 2, 3));
  EXPECT_STREQ(configured, "MyTag");
  // An already filled tag stays.
  EXPECT_TRUE(GetVersionTag(tag, sizeof tag, nullptr, 9, 9, 9));
  EXPECT_STREQ(tag, ".QOR{0012.0000.ABCD.0007}");
}

TEST(SysProbe, RandomSeedDependsOnTickAndText) {
  plat::testing::VirtualClock clock(1000);
  int a = GenerateRandomSeed("instance text");
  EXPECT_EQ(GenerateRandomSeed("instance text"), a);
  EXPECT_NE(GenerateRandomSeed("other text"), a);
  clock.Advance(1);
  EXPECT_NE(GenerateRandomSeed("instance text"), a);
  EXPECT_EQ(SeedRandom(), GenerateRandomSeed(""));
  EXPECT_EQ(SeedRandomFromInstance("{guid}"), SeedRandomFromInstance("{guid}"));
}

}  // namespace
