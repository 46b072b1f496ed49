// Dialog filter lists, dialog flags, the path list a file choice hands to
// script and tip headings.
#include "script/dialog_texts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace dialog_texts_test {

// The NUL-ended pieces of a dialog list up to its closing NUL; "!" appended
// when the list is not closed by a second NUL.
std::vector<std::string> Pieces(const std::string& list) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < list.size() && list[at] != 0) {
    const size_t end = list.find('\0', at);
    if (end == std::string::npos) return {"!"};
    pieces.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  if (at != list.size() - 1) pieces.push_back("!");
  return pieces;
}

TEST(DialogFilterList, EntriesBecomeDescriptionAndPatternPairs) {
  const struct {
    const char* script;
    std::vector<std::string> pieces;
  } cases[] = {
      {"Text:*.txt,*.log;All:*", {"Text", "*.txt;*.log", "All", "*"}},
      {"Pictures:*.png", {"Pictures", "*.png"}},
      {"A:*.a;B:*.b,*.c,*.d;C:*", {"A", "*.a", "B", "*.b;*.c;*.d", "C", "*"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Pieces(QORDialogFilterList(c.script)), c.pieces) << c.script;
  // Whatever script writes, the list ends in two NULs.
  for (const char* odd : {"", ";", ":", ",,", "a:b:c", "x;;y"}) {
    const std::string list = QORDialogFilterList(odd);
    ASSERT_GE(list.size(), 2u) << odd;
    EXPECT_EQ(list.substr(list.size() - 2), std::string(2, '\0')) << odd;
  }
}

TEST(DialogFlags, OptionsAddTheirBits) {
  EXPECT_EQ(QOROpenDialogFlags(0), 0x881808u);
  EXPECT_EQ(QOROpenDialogFlags(1), 0x881A08u);
  EXPECT_EQ(QOROpenDialogFlags(2), 0x981808u);
  EXPECT_EQ(QOROpenDialogFlags(4), 0x88180Cu);
  EXPECT_EQ(QOROpenDialogFlags(8), 0x881808u);
  EXPECT_EQ(kQORSaveDialogFlags, 0x88180Au);
  EXPECT_EQ(QORFolderDialogFlags(0), 0x51u);
  EXPECT_EQ(QORFolderDialogFlags(1), 0x4051u);
  EXPECT_EQ(QORFolderDialogFlags(2), 0xD1u);
  EXPECT_EQ(QORFolderDialogFlags(4), 0x59u);
  EXPECT_EQ(QORFolderDialogFlags(7), 0x40D9u);
}

TEST(FileChoiceText, OneFileOrAFolderAndItsNames) {
  const struct {
    std::string buffer;
    WORD extension;
    const char* text;
  } cases[] = {
      {std::string("/p/a.txt\0\0", 10), 5, "\"/p/a.txt\""},
      {std::string("/p\0a\0b\0\0", 8), 0, "\"/p/a\",\"/p/b\""},
      {std::string("/p/\0b\0a\0\0", 9), 0, "\"/p/b\",\"/p/a\""},
      {std::string("C:\\docs\0x.txt\0y.txt\0\0", 21), 0, "\"C:\\docs\\x.txt\",\"C:\\docs\\y.txt\""},
      // One file without an extension is still one file.
      {std::string("/p/README\0\0", 11), 0, "\"/p/README\""},
      {std::string("\0\0", 2), 0, ""},
      // A list cut off by the buffer's end ends there.
      {std::string("/p\0a\0bc", 7), 0, "\"/p/a\",\"/p/bc\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QORFileChoiceText(c.buffer.data(), c.buffer.size(), c.extension), c.text);
  }
  EXPECT_EQ(QORFileChoiceText(nullptr, 10, 0), "");
}

TEST(FileChoiceText, ALongSelectionArrivesWhole) {
  // Over 3000 characters of names in a deep folder: the quoted list is far
  // longer than one path or the dialog's own buffer.
  const std::string folder = "/p/" + std::string(100, 'f');
  std::string buffer = folder;
  buffer += '\0';
  std::string expected;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "holiday-photo-" + std::to_string(1000 + i) + ".jpeg";
    buffer += name;
    buffer += '\0';
    if (!expected.empty()) expected += ',';
    expected += "\"" + folder + "/" + name + "\"";
  }
  buffer += '\0';
  ASSERT_GT(buffer.size(), 3000u);
  const std::string text = QORFileChoiceText(buffer.data(), buffer.size(), 0);
  EXPECT_EQ(text, expected);
  EXPECT_GT(text.size(), 9217u);
}

TEST(TipHeading, IconWordAndTitle) {
  const struct {
    const char* text;
    int icon;
    const char* title;
  } cases[] = {
      {"warning, Disk full", 2, "Disk full"},
      {"Info,Saved", 1, "Saved"},
      {"  ERROR ,  Failed  ", 3, "Failed"},
      {"Just a title", 0, "Just a title"},
      {"Hello, world", 0, "Hello, world"},
      {"\"warning, quoted\"", 0, "\"warning, quoted\""},
      {"error,", 3, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    int icon = -1;
    std::string title = "unset";
    QORTipHeading(c.text, &icon, &title);
    EXPECT_EQ(icon, c.icon) << c.text;
    EXPECT_EQ(title, c.title) << c.text;
  }
}

}  // namespace dialog_texts_test
}  // namespace
