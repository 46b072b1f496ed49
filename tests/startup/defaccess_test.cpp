// Typed readers of definition stores.
#include "startup/defaccess.h"

#include "core/log.h"
#include "startup/dict.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class DefAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = NewDefinitionStore(); }
  void TearDown() override { ReleaseDefinitionStore(store_); }
  void Set(const char* key, const char* value) { DefSetValue(store_, key, value, nullptr, kDefValueType); }
  LLListHolder* store_ = nullptr;
};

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
  LogSetSizeLimit(before);
}

}  // namespace
