// Text and size rules of the input and notification-area members.
#include "script/qorhs_sys_input_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qorhs_sys_input_text_test {

// The comma that splits title from text is the one outside quotes, so the comma in "Body, with
// comma" survives. The quotes themselves are dropped, and without a comma everything is title.
TEST(SysInputText, BalloonSplit) {
  struct Case {
    const char* in;
    const char* title;
    const char* text;
  } cases[] = {
      {"Title,Text", "Title", "Text"},
      {"\"Quoted\",\"Body, with comma\"", "Quoted", "Body, with comma"},
      {"only title", "only title", ""},
      {",text only", "", "text only"},
      {"", "", ""},
      {"\"\",\"\"", "", ""},
  };
  for (const auto& c : cases) {
    // Both outputs start non-empty, so a case that expects "" passes only if the function really
    // overwrites them.
    std::string title = "x", text = "y";
    QORSplitBalloonText(c.in, &title, &text);
    EXPECT_EQ(title, c.title) << c.in;
    EXPECT_EQ(text, c.text) << c.in;
  }
}

TEST(SysInputText, FieldCopiesAreCutAndEnded) {
  char field[8];
  // Filling the field with 'z' leaves no stray NUL, so the string comparison proves that the copy
  // wrote its own terminator.
  std::memset(field, 'z', sizeof field);
  // Eight bytes hold seven characters and the NUL, so the smaller of 7 and 100 applies.
  EXPECT_EQ(QORCopyFieldText(field, sizeof field, "abcdefghij", 100), 7u);  // the field decides
  EXPECT_STREQ(field, "abcdefg");
  EXPECT_EQ(QORCopyFieldText(field, sizeof field, "abcdefghij", 3), 3u);  // the limit decides
  EXPECT_STREQ(field, "abc");
  EXPECT_EQ(QORCopyFieldText(field, sizeof field, "", 3), 0u);
  EXPECT_STREQ(field, "");
  EXPECT_EQ(QORCopyFieldText(nullptr, 8, "abc", 3), 0u);
}

// With keep set, the height is width * source height / source width, truncated: 50 * 100 / 200
// gives 25. Each final side must lie between 1 and 16384, so a computed 200000 or 0 is refused.
TEST(SysInputText, ResizeSizes) {
  struct Case {
    LONG sw, sh, w, h;
    bool keep;
    bool ok;
    LONG ow, oh;
  } cases[] = {
      {200, 100, 50, 0, true, true, 50, 25},
      {200, 100, 50, 7, false, true, 50, 7},
      {3, 2, 2, 0, true, true, 2, 1},  // 1.33 truncated
      {0, 100, 50, 0, true, false, 0, 0},  // no source width: no division
      {200, 0, 50, 0, true, false, 0, 0},
      {200, 100, 0, 10, false, false, 0, 0},
      {200, 100, -5, 10, false, false, 0, 0},
      {200, 100, 10, -5, false, false, 0, 0},
      {200, 100, 16385, 10, false, false, 0, 0},
      {200, 100, 16384, 16384, false, true, 16384, 16384},
      {1, 100000, 2, 0, true, false, 0, 0},  // the computed height is too large
      {200, 100, 1, 0, true, false, 0, 0},   // the computed height is 0
      {1, 1, 0x7FFFFFFF, 0, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    LONG w = 0, h = 0;
    EXPECT_EQ(QORResizeTargetSize(c.sw, c.sh, c.w, c.h, c.keep, &w, &h), c.ok) << c.sw << "x" << c.sh << " " << c.w;
    // The outputs are compared only for accepted sizes; a refusal promises nothing about them
    // here.
    if (c.ok) {
      EXPECT_EQ(w, c.ow);
      EXPECT_EQ(h, c.oh);
    }
  }
}

TEST(SysInputText, ExtentAnswers) {
  LONG w = 0, h = 0;
  EXPECT_TRUE(QORParseExtentText("120,36", &w, &h));
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 36);
  // Leading blanks, a unit after the number and a fraction are tolerated: 9.5 is read as 9.
  EXPECT_TRUE(QORParseExtentText(" 7px, 9.5", &w, &h));
  EXPECT_EQ(w, 7);
  EXPECT_EQ(h, 9);
  // Numbers beyond the 32-bit range stop at its ends instead of wrapping round.
  EXPECT_TRUE(QORParseExtentText("99999999999,-99999999999", &w, &h));
  EXPECT_EQ(w, 2147483647);
  EXPECT_EQ(h, -2147483647 - 1);
  // The comma is required; a blank alone does not separate the two numbers.
  EXPECT_FALSE(QORParseExtentText("120 36", &w, &h));
}

}  // namespace qorhs_sys_input_text_test
