// Typed readers of definition stores.
#include "startup/defaccess.h"

#include "core/log.h"
#include "startup/dict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the readers that turn the text values of a definition store into strings, numbers,
// booleans, sizes, rectangles, points, colours and rates. A reader gets a key, mostly with a
// section that is put before it with a dot, and a default that takes effect when the key is
// absent. Each test starts with a fresh store, fills it with text and compares the typed results;
// the log size limit is state of the whole process and is put back by its test.
class DefAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = NewDefinitionStore(); }
  void TearDown() override { ReleaseDefinitionStore(store_); }
  void Set(const char* key, const char* value) { DefSetValue(store_, key, value, nullptr, kDefValueType); }
  LLListHolder* store_ = nullptr;
};

// The prefix picks the base: "010" is octal 8, "09" stops at once because 9 is no octal digit, and
// "x1F" is hexadecimal even without the zero. Reading ends at the first character that does not
// fit, and 0xFFFFFFFF wraps to -1 in the 32-bit result.
TEST(DefParseNumberTest, Forms) {
  struct Case {
    const char* text;
    LONG value;
  } cases[] = {
      {"42", 42},     {"+42", 42},          {"-42", -42},       {"0x10000", 65536}, {"x1F", 31},
      {"010", 8},     {"09", 0},            {"-1", -1},         {"3.9", 3},         {"-3.9", -3},
      {"0xFFFFFFFF", -1}, {"  7", 7},       {"12abc", 12},      {"", 0},            {"abc", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DefParseNumber(c.text), c.value) << c.text;
}

TEST_F(DefAccessTest, AbsentKeysGiveTheDefault) {
  char out[16] = "x";
  EXPECT_FALSE(DefGetString("name", "application", store_, out, sizeof out, "fallback"));
  EXPECT_STREQ(out, "fallback");
  // A null store behaves like one without the key, and leaving out the default gives an empty
  // string.
  EXPECT_FALSE(DefGetString("name", "application", nullptr, out, sizeof out));
  EXPECT_STREQ(out, "");
  EXPECT_EQ(DefGetNumber("id", "application", store_, 77), 77);
  EXPECT_TRUE(DefGetBoolean("enable", "log", store_, TRUE));
}

TEST_F(DefAccessTest, ValuesAreReadByType) {
  Set("application.name", "A rather long application name");
  Set("log.enable", "Yes");
  Set("log.other", "1");
  Set("log.third", "true");
  Set("memory.max per container usage", "0x10000");
  Set("top", "level");
  char out[8];
  EXPECT_TRUE(DefGetString("name", "application", store_, out, sizeof out));
  EXPECT_STREQ(out, "A rathe");  // cut to the buffer
  EXPECT_TRUE(DefGetString("top", nullptr, store_, out, sizeof out));
  EXPECT_STREQ(out, "level");
  EXPECT_TRUE(DefGetBoolean("enable", "log", store_, FALSE));
  // A value that is present but not a word for true reads as FALSE; the default TRUE is not used.
  EXPECT_FALSE(DefGetBoolean("other", "log", store_, TRUE));
  EXPECT_TRUE(DefGetBoolean("third", "log", store_, FALSE));
  EXPECT_EQ(DefGetNumber("max per container usage", "memory", store_, 0), 65536);
}

TEST_F(DefAccessTest, LogMaxSize) {
  DWORD before = LogGetSizeLimit();
  EXPECT_FALSE(DefReadLogMaxSize(store_));
  EXPECT_EQ(LogGetSizeLimit(), before);
  Set("log.max size", "1048576");
  EXPECT_TRUE(DefReadLogMaxSize(store_));
  EXPECT_EQ(LogGetSizeLimit(), 1048576u);
  // Always decimal: a leading zero is no octal mark, and "0x" ends the number.
  struct Case {
    const char* text;
    // The reader reports TRUE even for " 0x400", whose limit is 0: its result tells that the key
    // exists, not that the number is useful.
    DWORD limit;
  } cases[] = {{"010", 10u}, {" 0x400", 0u}, {"2048 bytes", 2048u}};
  for (const Case& c : cases) {
    Set("log.max size", c.text);
    EXPECT_TRUE(DefReadLogMaxSize(store_));
    EXPECT_EQ(LogGetSizeLimit(), c.limit) << c.text;
  }
  LogSetSizeLimit(before);
}

}  // namespace

namespace {

// At 2.55 steps per percent, 40 and 100 would be exactly 102 and 255. The expected 101 and 254
// show that the product falls just short and is cut, not rounded.
TEST_F(DefAccessTest, AlphaPercentTruncatesTheSinglePrecisionProduct) {
  struct Case {
    const char* percent;
    LONG alpha;
  } cases[] = {{"100", 254}, {"0", 0}, {"40", 101}, {"50", 127}, {"1", 2}};
  for (const Case& c : cases) {
    Set("#class.fx.acb.alpha", c.percent);
    LONG alpha = -1;
    EXPECT_TRUE(DefGetAlphaPercent("fx.acb.alpha", "#class", store_, &alpha, 9));
    EXPECT_EQ(alpha, c.alpha) << c.percent;
  }
  LONG alpha = -1;
  EXPECT_FALSE(DefGetAlphaPercent("none", "#class", store_, &alpha, 9));
  EXPECT_EQ(alpha, 9);
}

TEST_F(DefAccessTest, RectanglesPointsColoursAndFrameRate) {
  Set("#class.r", "1, -2,3,4");
  Set("#class.p", "7,8");
  Set("#class.short", "5");
  Set("#class.splash.frames/s", "12.5");
  RECT r{9, 9, 9, 9};
  EXPECT_TRUE(DefGetRect("r", "#class", store_, &r, nullptr));
  EXPECT_EQ(r.left, 1);
  EXPECT_EQ(r.top, -2);
  EXPECT_EQ(r.bottom, 4);
  RECT keep{1, 1, 1, 1};
  EXPECT_FALSE(DefGetRect("none", "#class", store_, &r, &keep));
  // The stored rectangle had 3 here, so 1 proves that the default rectangle was copied over it.
  EXPECT_EQ(r.right, 1);
  POINT p{};
  EXPECT_TRUE(DefGetPoint("p", "#class", store_, &p, nullptr));
  EXPECT_EQ(p.x, 7);
  EXPECT_EQ(p.y, 8);
  EXPECT_TRUE(DefGetPoint("short", "#class", store_, &p, nullptr));
  EXPECT_EQ(p.x, 5);
  // The previous point left 8 in y; a missing second number has to be written as 0, not skipped.
  EXPECT_EQ(p.y, 0);
  DWORD color = 0;
  EXPECT_FALSE(DefGetColor("none", "#class", store_, &color, 0x12345678u, TRUE));
  EXPECT_EQ(color, 0x12345678u);
  double rate = 0;
  EXPECT_TRUE(DefGetSplashFrameRate(store_, &rate, 1));
  EXPECT_DOUBLE_EQ(rate, 12.5);
}

}  // namespace
