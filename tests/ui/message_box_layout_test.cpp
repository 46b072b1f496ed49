// Message-box words: button sets, results, the body description, the check
// box and details fields, and the box's size on a 1920 x 1080 screen.
#include "ui/message_box_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace message_box_layout_test {

// One row of the expected button table. Labels and results share an index, which is the button's
// offset from id 5013, so reading a row left to right goes through the buttons from right to left
// on screen. The row width is 85 for each button.
struct SetCase {
  DWORD type;
  std::vector<std::string> labels;  // 5013 first (rightmost)
  std::vector<int> results;
  std::string icon;
  int rowWidth;
};

TEST(MessageBoxButtonSets, LabelsResultsIconsAndRowWidths) {
  // Types 0 and 7 both show a single OK but report different results, 1 and 8, so the label alone
  // does not tell the answer. For 0x21 the low four bits are 1, which picks the Cancelar and OK
  // set.
  const SetCase cases[] = {
      {0, {"OK"}, {1}, "alert", 85},
      {1, {"Cancelar", "OK"}, {2, 1}, "alert", 170},
      {2, {"Ignorar", "Repetir", "Abortar"}, {5, 4, 3}, "error", 255},
      {3, {"Cancelar", "N\xE3o", "Sim"}, {2, 7, 6}, "question", 255},
      {4, {"N\xE3o", "Sim"}, {7, 6}, "question", 170},
      {5, {"Cancelar", "Repetir"}, {2, 4}, "alert", 170},
      {6, {"Continuar", "Tentar", "Cancelar"}, {11, 10, 2}, "alert", 255},
      {7, {"OK"}, {8}, "alert", 85},
      {8, {"OK"}, {8}, "alert", 85},
      {9, {"Cancelar"}, {2}, "error", 85},
      {15, {"OK"}, {8}, "alert", 85},
      // Only the low four bits choose the set.
      {0x21, {"Cancelar", "OK"}, {2, 1}, "alert", 170},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.type);
    const MessageBoxButtonSet& set = MessageBoxButtons(c.type);
    // Fatal, because the loop below indexes the expected vectors up to set.count.
    ASSERT_EQ(set.count, static_cast<int>(c.labels.size()));
    EXPECT_EQ(set.icon, c.icon);
    EXPECT_EQ(set.minimumRowWidth, c.rowWidth);
    for (int i = 0; i < set.count; ++i) {
      // An empty given label selects the set's default, so this checks the built-in words.
      EXPECT_EQ(MessageBoxButtonLabel(c.type, i, ""), c.labels[static_cast<size_t>(i)]);
      EXPECT_EQ(MessageBoxButtonResult(c.type, kMessageBoxFirstButtonId + i), c.results[static_cast<size_t>(i)]);
    }
    // The index one past the last button gives no label even when the caller supplies one, and its
    // id gives result 0.
    EXPECT_EQ(MessageBoxButtonLabel(c.type, set.count, "extra"), "");
    EXPECT_EQ(MessageBoxButtonResult(c.type, kMessageBoxFirstButtonId + set.count), 0);
    EXPECT_EQ(MessageBoxButtonResult(c.type, kMessageBoxDetailsButtonId), 0);
  }
}

// A null or empty label falls back to the default for that position, while a label beyond the
// set's last button is ignored. Index 0 is the rightmost button, so \"Um\" replaces \"Cancelar\"
// and not \"OK\".
TEST(MessageBoxButtonSets, GivenLabelsReplaceDefaultsOnlyForButtonsOfTheSet) {
  const char* given[] = {"Um", "Dois", "Tres"};
  // Three labels on a two-button set: the first two are used, the third is dropped.
  EXPECT_EQ(MessageBoxButtonLabel(0x21, 0, given[0]), "Um");
  EXPECT_EQ(MessageBoxButtonLabel(0x21, 1, given[1]), "Dois");
  EXPECT_EQ(MessageBoxButtonLabel(0x21, 2, given[2]), "");
  EXPECT_EQ(MessageBoxButtonLabel(4, 1, nullptr), "Sim");
  EXPECT_EQ(MessageBoxButtonLabel(4, 0, ""), "N\xE3o");
}

TEST(MessageBoxButtonSets, DefaultButtonAndCloseResult) {
  // The hexadecimal digit above the low byte chooses the default button, counted from the right: 0
  // gives 5013, 1 gives 5014, 2 gives 5015. A position the set does not have gives 0, meaning no
  // default button.
  EXPECT_EQ(MessageBoxDefaultButton(0x004), 5013);
  EXPECT_EQ(MessageBoxDefaultButton(0x104), 5014);
  EXPECT_EQ(MessageBoxDefaultButton(0x204), 0);  // a two-button set has no third button
  EXPECT_EQ(MessageBoxDefaultButton(0x203), 5015);
  EXPECT_EQ(MessageBoxDefaultButton(0x300), 0);
  EXPECT_EQ(MessageBoxCloseResult(0), 8);  // Escape, the close button, another window's close
  // A result that a button has already set passes through unchanged; only 0 is turned into 8.
  EXPECT_EQ(MessageBoxCloseResult(6), 6);
}

TEST(MessageBoxButtonSets, BusyStateIsBalancedForEveryTypeWord) {
  // Creation and destruction read the same answer, including 0x3000.
  EXPECT_TRUE(MessageBoxHoldsOwnerBusy(0x1000, true));
  EXPECT_FALSE(MessageBoxHoldsOwnerBusy(0x2000, true));
  // 0x3000 contains the 0x1000 bit, so testing that bit alone would answer true here. The two bits
  // have to be compared together.
  EXPECT_FALSE(MessageBoxHoldsOwnerBusy(0x3000, true));
  EXPECT_FALSE(MessageBoxHoldsOwnerBusy(0, false));
}

// A description and the fields expected from it. The content is compared as raw text, since the
// parser leaves quotes and item separators in place for whoever builds the control.
struct BodyCase {
  const char* desc;
  MessageBoxBodyKind kind;
  int width;
  int height;
  DWORD style;
  std::string content;
};

TEST(MessageBoxBodyDescription, KindsFieldsAndShortDescriptions) {
  using K = MessageBoxBodyKind;
  // The kind ignores case and matches when it is a prefix of a known name, so \"E\" is an edit but
  // \"EDITOR\" is nothing. An empty kind is a prefix of them all and still has to give the web
  // browser. The content is everything after the fourth comma; without that field the kind is
  // dropped, though sizes already read are kept.
  const BodyCase cases[] = {
      {"EDIT,-1,20,0,\"texto\"", K::kEdit, -1, 20, 0, "\"texto\""},
      {"edit,10,20,32,a,b,c", K::kEdit, 10, 20, 32, "a,b,c"},  // content keeps its commas
      {"Image,0,-1,0,alert", K::kImage, 0, -1, 0, "alert"},
      {"COMBOBOX,-2,22,0,\"a\",\"b,true\",\"c\"", K::kComboBox, -2, 22, 0, "\"a\",\"b,true\",\"c\""},
      {"TRACKBAR,200,30,0,", K::kTrackBar, 200, 30, 0, ""},
      {",300,200,0,qor://page.htm", K::kWebBrowser, 300, 200, 0, "qor://page.htm"},  // empty kind
      {"W,1,2,3,x", K::kWebBrowser, 1, 2, 3, "x"},                                  // a prefix selects
      {"E,1,2,3,x", K::kEdit, 1, 2, 3, "x"},
      {"C,1,2,3,x", K::kComboBox, 1, 2, 3, "x"},
      {"EDITOR,1,2,3,x", K::kNone, 1, 2, 3, "x"},  // longer than any kind
      {"LIST,1,2,3,x", K::kNone, 1, 2, 3, "x"},
      {"EDIT,40,50", K::kNone, 40, 50, 0, ""},  // three fields: sizes only
      {"EDIT,40", K::kNone, 40, 0, 0, ""},
      {"EDIT", K::kNone, 0, 0, 0, ""},
      {"", K::kNone, 0, 0, 0, ""},
      {"EDIT, 7x,-3y,abc,z", K::kEdit, 7, -3, 0, "z"},  // atoi reading
      {"EDIT,99999999999,-99999999999,0,z", K::kEdit, 2147483647, -2147483647 - 1, 0, "z"},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.desc);
    const MessageBoxBody body = ParseMessageBoxBody(c.desc);
    EXPECT_EQ(body.kind, c.kind);
    EXPECT_EQ(body.width, c.width);
    EXPECT_EQ(body.height, c.height);
    EXPECT_EQ(body.style, c.style);
    EXPECT_EQ(body.content, c.content);
  }
  // A null description reads like an empty one.
  EXPECT_EQ(ParseMessageBoxBody(nullptr).kind, MessageBoxBodyKind::kNone);
  EXPECT_STREQ(MessageBoxBodyClass(MessageBoxBodyKind::kTrackBar), "msctls_trackbar32");
  EXPECT_STREQ(MessageBoxBodyClass(MessageBoxBodyKind::kImage), "STATIC");
  // No kind means no window class, so a caller must check for null before creating a window.
  EXPECT_EQ(MessageBoxBodyClass(MessageBoxBodyKind::kNone), nullptr);
}

TEST(MessageBoxFields, CheckBoxLabelAndStartState) {
  // The label ends at the first comma outside quotes, and its own quotes are removed. The state
  // must be the whole word \"true\" once case and surrounding blanks are ignored, so \" TRUE \"
  // checks the box and \"truest\" does not.
  const struct {
    const char* field;
    std::string label;
    bool checked;
  } cases[] = {
      {"Lembrar", "Lembrar", false},
      {"Lembrar,true", "Lembrar", true},
      {"\"Lembrar\", TRUE ", "Lembrar", true},
      {"Lembrar,truest", "Lembrar", false},
      {"Lembrar,false", "Lembrar", false},
      {"\"Sim, lembrar\",true", "Sim, lembrar", true},  // a comma in quotes is part of the label
      {"\"Sim, true\"", "Sim, true", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const MessageBoxCheckBox box = ParseMessageBoxCheckBox(c.field);
    EXPECT_EQ(box.label, c.label);
    EXPECT_EQ(box.checked, c.checked);
  }
}

TEST(MessageBoxFields, DetailsNeedACommaOutsideQuotes) {
  // The first comma separates label from text. The one inside the quotes stays in the text, and
  // the quotes themselves are dropped.
  MessageBoxDetails d = ParseMessageBoxDetails("Detalhes,\"linha 1, linha 2\"");
  EXPECT_TRUE(d.present);
  EXPECT_EQ(d.label, "Detalhes");
  EXPECT_EQ(d.text, "linha 1, linha 2");
  EXPECT_FALSE(ParseMessageBoxDetails("\"Detalhes, sem texto\"").present);
  EXPECT_FALSE(ParseMessageBoxDetails("").present);
  // Presence depends on the comma alone, so two empty fields still count as details.
  d = ParseMessageBoxDetails(",");
  EXPECT_TRUE(d.present);
  EXPECT_EQ(d.label, "");
  EXPECT_EQ(d.text, "");
}

// Builds the input for a box with measured text and 80-pixel buttons from the set of the given
// type. Icon, body, bottom rows and skin values keep the defaults of MessageBoxSizeInput, and the
// expected sizes below rely on those adding nothing.
MessageBoxSizeInput Screen(int textWidth, int textHeight, DWORD type) {
  MessageBoxSizeInput in;
  in.screenWidth = 1920;
  in.screenHeight = 1080;
  in.textWidth = textWidth;
  in.textHeight = textHeight;
  const MessageBoxButtonSet& set = MessageBoxButtons(type);
  in.minimumRowWidth = set.minimumRowWidth;
  in.buttonCount = set.count;
  for (int i = 0; i < set.count; ++i) in.buttonWidths[i] = 80;
  return in;
}

TEST(MessageBoxSizes, WideTextIsCutToEightyPercentOfTheScreen) {
  // 80 % of 1920 is 1536, and without an icon the text may use all of it.
  MessageBoxSizeInput in = Screen(5000, 16, 0);
  MessageBoxSize size = MessageBoxComputeSize(in);
  EXPECT_EQ(size.width, 1536);
  EXPECT_EQ(size.textWidth, 1536);
  // With an icon the text shrinks to the room beside it.
  in.iconWidth = 32;
  in.iconHeight = 32;
  size = MessageBoxComputeSize(in);
  EXPECT_EQ(size.width, 1536);
  // The box stays at its limit, so the icon and a gap of 4 come out of the text, leaving 1500.
  EXPECT_EQ(size.textWidth, 1536 - 32 - 4);
}

TEST(MessageBoxSizes, OneWordTextGivesAtLeastOneHundredPixels) {
  const MessageBoxSize size = MessageBoxComputeSize(Screen(20, 16, 0));
  // The set's row minimum is only 85 and the text only 20 wide, so the floor of 100 decides the
  // box width. The text width itself is not raised.
  EXPECT_EQ(size.width, 100);
  EXPECT_EQ(size.textWidth, 20);
  EXPECT_EQ(size.height, 16 + 30);
}

TEST(MessageBoxSizes, ButtonRowAndMinimumsWiden) {
  MessageBoxSizeInput in = Screen(20, 16, 3);
  // The row comes to 288, which is more than the set's minimum of 255, so the real buttons decide.
  in.buttonWidths[0] = 120;  // 120 + 80 + 80 + 2 * 4
  EXPECT_EQ(MessageBoxComputeSize(in).width, 288);
  in = Screen(20, 16, 3);
  // Three buttons of 80 and two gaps make 248, which is below 255.
  EXPECT_EQ(MessageBoxComputeSize(in).width, 255);  // the set's row minimum
  // The global width wins over both the measured 20 and the smaller text minimum of 300.
  in.globalWidth = 400;
  in.minimumTextWidth = 300;
  EXPECT_EQ(MessageBoxComputeSize(in).textWidth, 400);
  in.globalHeight = 90;
  EXPECT_EQ(MessageBoxComputeSize(in).textHeight, 90);
}

TEST(MessageBoxSizes, TallTextIsCutToTwoThirdsOfTheScreen) {
  EXPECT_EQ(MessageBoxComputeSize(Screen(200, 5000, 0)).textHeight, 720);
}

TEST(MessageBoxSizes, BodyWidthsAndHeights) {
  MessageBoxSizeInput in = Screen(150, 16, 1);
  in.bodyWidth = -1;  // the text width
  in.bodyHeight = 20;
  MessageBoxSize size = MessageBoxComputeSize(in);
  EXPECT_EQ(size.bodyWidth, 150);
  // The body takes the text's 150, not the box's 170, which comes from the row minimum of the
  // two-button set.
  EXPECT_EQ(size.width, 170);
  EXPECT_EQ(size.height, 16 + 4 + 20 + 30);
  // The body is applied after the first screen limit and could push the box past it, so the limit
  // has to be applied again and the body cut with it.
  in.bodyWidth = 3000;  // widened, then capped again
  size = MessageBoxComputeSize(in);
  EXPECT_EQ(size.width, 1536);
  EXPECT_EQ(size.bodyWidth, 1536);
  in.bodyWidth = 3000;  // a body of height 0 does not count
  in.bodyHeight = 0;
  EXPECT_EQ(MessageBoxComputeSize(in).width, 170);
}

TEST(MessageBoxSizes, BottomRowsAndTallIcon) {
  MessageBoxSizeInput in = Screen(150, 16, 0);
  // With a skin the 30-pixel button row is not added. The three bottom rows each bring a gap of 4,
  // so the height is 16 + 60 + 12 = 88.
  in.skinned = true;
  in.checkBoxHeight = 20;
  in.linkHeight = 16;
  in.detailsHeight = 24;
  EXPECT_EQ(MessageBoxComputeSize(in).height, 16 + 20 + 16 + 24 + 3 * 4);
  in.iconWidth = 48;
  in.iconHeight = 64;  // taller than the text and its gap: grows by the difference plus 4
  // The text and its gap take 20 and the icon 64, so the height grows by 44 and another 4, to 140
  // in total. That equals the icon, a gap of 4, the rows' 60 and their gaps of 12.
  EXPECT_EQ(MessageBoxComputeSize(in).height, 16 + 4 + 20 + 16 + 24 + 3 * 4 + (64 - 20) + 4);
}

TEST(MessageBoxButtons, WidthsAndRightAlignedRow) {
  // A short label gets the minimum width of 80.
  EXPECT_EQ(MessageBoxButtonWidth(20, 0), 80);
  EXPECT_EQ(MessageBoxButtonWidth(70, 10), 106);
  const RECT area = MessageBoxPlainButtonArea(300, 100);
  EXPECT_EQ(area.top, 66);
  EXPECT_EQ(area.right, 296);
  const int widths[3] = {80, 90, 100};
  RECT r[3];
  // Buttons are laid from the right edge leftwards with gaps of 4: the first spans 216 to 296, so
  // the second ends at 212 and, being 90 wide, starts at 122.
  MessageBoxPlaceButtons(area, widths, 3, r);
  EXPECT_EQ(r[0].right, 296);
  EXPECT_EQ(r[0].left, 216);
  EXPECT_EQ(r[1].right, 212);
  EXPECT_EQ(r[1].left, 122);
  EXPECT_EQ(r[2].right, 118);
  EXPECT_EQ(r[2].left, 18);
  for (const RECT& b : r) EXPECT_EQ(b.bottom - b.top, 30);
  EXPECT_EQ(r[0].top, 68);
  // Type 4: "Sim" (5014) stands left of "Não" (5013).
  EXPECT_LT(r[1].right, r[0].left);
}

// A carriage return followed by a line feed counts as one break, while either one alone also makes
// a break. Two line feeds therefore give two tags, and markup already in the text passes through
// untouched.
TEST(MessageBoxMarkupText, LineBreaksBecomeBreakTags) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"a\nb", "a[br]b"}, {"a\r\nb", "a[br]b"}, {"a\rb", "a[br]b"}, {"a\n\nb", "a[br][br]b"},
               {"[b]x[/b]\n", "[b]x[/b][br]"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(MessageBoxMarkupText(c.in), c.out) << c.in;
  // Null text gives an empty string, so the result can be used without a check.
  EXPECT_EQ(MessageBoxMarkupText(nullptr), "");
}

}  // namespace message_box_layout_test
