// The path policy of extraction: what stays inside the extraction folder.
#include "package/extract_paths.h"

#include <plat/file.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Every row holding a whole ".." component is refused, even "\sub\..", which leads back only to
// the folder itself. Dots inside a longer name, as in "..x" or "...", are ordinary text. A colon
// anywhere refuses the path, which covers drives, URL schemes and streams alike.
TEST(ExtractPaths, RelativeItemPathsStayBelowTheirFolder) {
  struct Case {
    const char* path;
    bool contained;
  } cases[] = {
      {"a.txt", true},           {"\\sub\\a.txt", true},      {"/sub/a.txt", true},
      {"sub\\..x\\a", true},     {"...", true},               {"", true},
      {"..", false},             {"\\a\\..\\..\\b", false},   {"a/../../b", false},
      {"C:\\evil", false},       {"c:evil", false},           {"\\\\host\\share", false},
      {"//host/share", false},   {"file:///C:/x", false},     {"qor:C:\\x", false},
      {"a.txt:stream", false},   {"\\sub\\..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsContainedRelativePath(c.path), c.contained) << c.path;
}

TEST(ExtractPaths, NamesFoldersAndAttributes) {
  for (const char* name : {"a.txt", "run me.exe", ".profile", "..x"}) EXPECT_TRUE(IsPlainExtractName(name)) << name;
  for (const char* name : {"", ".", "..", "a\\b", "a/b", "c:x", "*.txt", "a?"})
    EXPECT_FALSE(IsPlainExtractName(name)) << name;
  // A null name is refused, whereas a null mount folder below is accepted, like the empty one.
  EXPECT_FALSE(IsPlainExtractName(nullptr));

  for (const char* folder : {"", "\\", "/", "\\apps", "/apps/one"}) EXPECT_TRUE(IsValidMountFolder(folder)) << folder;
  EXPECT_TRUE(IsValidMountFolder(nullptr));
  // A mount folder must begin with exactly one slash: "apps" has none and "//x" has two.
  for (const char* folder : {"apps", "\\\\host", "//x", "\\..", "\\a\\..\\..", "\\C:"})
    EXPECT_FALSE(IsValidMountFolder(folder)) << folder;

  EXPECT_TRUE(IsValidAbsoluteExtractFolder("C:\\Program Files\\app"));
  for (const char* folder : {"", "\\apps", "C:\\a\\..\\..\\x", "\\\\host\\share", "C:\\a:b"})
    EXPECT_FALSE(IsValidAbsoluteExtractFolder(folder)) << folder;

  EXPECT_EQ(ExtractFileAttributes(""), 0u);
  // Words other than the attribute marks, such as "unpack", add no bits.
  EXPECT_EQ(ExtractFileAttributes("unpack +r"), static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(ExtractFileAttributes("+h +s"), static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
}

TEST(ExtractPaths, AppendingNeverPassesMaxPath) {
  char destination[MAX_PATH + 1] = "C:\\out";
  EXPECT_TRUE(AppendExtractPath(destination, "\\a.txt"));
  EXPECT_STREQ(destination, "C:\\out\\a.txt");
  // "C:\out\a.txt" is 12 characters, so this name fills the path to exactly MAX_PATH. The append
  // adds no separator, and the buffer's extra element holds the terminator.
  std::string longName(MAX_PATH - 12, 'x');
  EXPECT_TRUE(AppendExtractPath(destination, longName.substr(0, MAX_PATH - 12).c_str()));
  EXPECT_EQ(std::string(destination).size(), static_cast<size_t>(MAX_PATH));
  EXPECT_FALSE(AppendExtractPath(destination, "y"));  // one more would pass MAX_PATH
  // A refused append leaves the earlier path whole, not partly extended.
  EXPECT_EQ(std::string(destination).size(), static_cast<size_t>(MAX_PATH));
}

}  // namespace
