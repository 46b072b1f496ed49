// File-system group: paths, single files, attributes, drives and shortcuts,
// and folders with their listings, on a temporary drive.
#include "fs_group_fixture.h"
#include "tests/package/vfs_fakes.h"

#include <plat/file.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>

#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

using Strings = std::vector<std::string>;

class FsFiles : public FsGroupFixture {};

TEST_F(FsFiles, NameValidation) {
  struct Case {
    const char* text;
    int path;  // QORValidateFSPathName
    int name;  // QORValidateFSFileName
  } cases[] = {
      {"C:\\data\\a.txt", 0, 2},      {"\\\\server\\share\\a.txt", 0, 2}, {"C:\\data\\a?.txt", 2, 2},
      {"\\\\server\\share:x", 2, 2}, {"a.txt", 2, 0},                   {"a/b.txt", 2, 2},
      {"ab:c", 2, 2},                 {"C:\\x<y", 2, 2},                  {"C:x", 0, 2},
  };
  // Both validators see the same text, with 0 for accepted and 2 for refused. "a.txt" is a name
  // but no path, "C:x" passes as a path without a backslash after the drive, and a colon beyond
  // the drive, as in "ab:c" or after a server share, fails both.
  for (const Case& c : cases) {
    EXPECT_EQ(Call(u"QORValidateFSPathName", {c.text}), (Strings{std::to_string(c.path)})) << c.text;
    EXPECT_EQ(Call(u"QORValidateFSFileName", {c.text}), (Strings{std::to_string(c.name)})) << c.text;
  }
}

TEST_F(FsFiles, SamePathsAndCanonicalForms) {
  // The folder and file must exist for the first row, which is about two spellings that lead to
  // one real file.
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  WriteHost("data/a.txt", "a");
  struct Case {
    const char* a;
    const char* b;
    int same;
  } cases[] = {
      {"C:\\data\\..\\data\\a.txt", "c:\\data\\a.txt", 0},  // one existing file
      {"C:\\data\\a.txt", "C:\\data\\A.TXT", 2},            // case makes another name
      {"C:\\new\\..\\b.txt", "C:/b.txt", 0},                // missing: the same text
      {"", "C:\\data\\a.txt", 2},
      {"", "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Call(u"QORIsSameFSFullPath", {c.a, c.b}), (Strings{std::to_string(c.same)})) << c.a << " " << c.b;
  // Slashes turn into backslashes, "." is dropped and ".." cancels "y", which leaves C:\x\z.
  EXPECT_EQ(Call(u"QORPathCanonicalize", {"C:/x/./y/../z"}), (Strings{"0", "C:\\x\\z"}));
  EXPECT_EQ(Call(u"QORPathCanonicalize", {"qor:"}), (Strings{"2"}));
  EXPECT_EQ(Call(u"QORPathCanonicalize", {""}), (Strings{"2"}));
}

TEST_F(FsFiles, CopyMoveAndDelete) {
  // Sleeps move this clock instead of taking real time, so waiting between attempts would show up
  // as a change in NowNs().
  plat::testing::VirtualClock clock(1000);
  clock.set_sleep_advances(true);
  WriteHost("a.txt", "alpha");
  // Copying a file onto itself counts as success. The next copy reads "alpha" from it, so the
  // content was not lost on the way.
  EXPECT_EQ(Call(u"QORCopyFSFile", {"C:\\a.txt", "C:\\a.txt"}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QORCopyFSFile", {"C:\\a.txt", "C:\\b.txt"}), (Strings{"0"}));
  EXPECT_EQ(ReadHost("b.txt"), "alpha");
  // A missing source fails at once, without the waits between attempts.
  const uint64_t before = clock.NowNs();
  // The first item is the status, the second the Win32 error, here 2 for file not found.
  EXPECT_EQ(Call(u"QORCopyFSFile", {"C:\\none.txt", "C:\\c.txt"}), (Strings{"2", "2"}));
  EXPECT_EQ(clock.NowNs(), before);
  EXPECT_EQ(Call(u"QORMoveFSFile", {"C:\\b.txt", "C:\\c.txt"}), (Strings{"0"}));
  EXPECT_EQ(ReadHost("c.txt"), "alpha");
  // A read-only file is deleted too.
  ASSERT_TRUE(SetFileAttributesA("C:\\c.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Call(u"QORDeleteFSFile", {"C:\\c.txt"}), (Strings{"0"}));
  EXPECT_EQ(GetFileAttributesA("C:\\c.txt"), INVALID_FILE_ATTRIBUTES);
  // A second delete is an error, unlike creating a folder that already exists.
  EXPECT_EQ(Call(u"QORDeleteFSFile", {"C:\\c.txt"}), (Strings{"2", "2"}));
  EXPECT_EQ(Call(u"QORIsFSFile", {"C:\\a.txt"}), (Strings{"0"}));
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  // A folder exists but is no file, which gets its own answer and not the 2 of a failed call.
  EXPECT_EQ(Call(u"QORIsFSFile", {"C:\\d"}), (Strings{"104"}));
  // Paths beyond 260 characters are refused before anything is done.
  EXPECT_EQ(Call(u"QORCopyFSFile", {"C:\\a.txt", "C:\\" + std::string(270, 'l')}), (Strings{"2"}));
  // "C:\" plus 270 letters makes 273 characters. The reply has no error item, because no file call
  // was made that could supply one.
  EXPECT_EQ(Call(u"QORIsFSFile", {"C:\\" + std::string(270, 'l')}), (Strings{"2"}));
}

TEST_F(FsFiles, Attributes) {
  WriteHost("f.txt", "f");
  // The group uses its own numbering: 12 appears on the file as read-only plus hidden, which in
  // Win32 values would be 1 + 2 = 3.
  EXPECT_EQ(Call(u"QORSetFSAttributes", {"C:\\f.txt", 12}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QORGetFSAttributes", {"C:\\f.txt"}), (Strings{"0", "12"}));
  EXPECT_EQ(GetFileAttributesA("C:\\f.txt") & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  // 1 clears the other attributes.
  EXPECT_EQ(Call(u"QORSetFSAttributes", {"C:\\f.txt", 1}), (Strings{"0"}));
  EXPECT_EQ(GetFileAttributesA("C:\\f.txt") & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u);
  EXPECT_EQ(Call(u"QORSetFSAttributes", {"C:\\f.txt", 2 | 16 | 128 | 256}), (Strings{"0"}));
  // 2 + 16 + 128 + 256 = 402 went in and 146 = 2 + 16 + 128 comes back, so the 256 is accepted on
  // setting but not reported.
  EXPECT_EQ(Call(u"QORGetFSAttributes", {"C:\\f.txt"}), (Strings{"0", "146"}));
  ASSERT_TRUE(CreateDirectoryA("C:\\plain", nullptr));
  // Clears whatever the new folder carries, so that the folder bit is the one thing left that
  // could show.
  SetFileAttributesA("C:\\plain", 0);
  EXPECT_EQ(Call(u"QORGetFSAttributes", {"C:\\plain"}), (Strings{"0", "0"}));  // the folder bit is not shown
  FakeVirtualFileTable table;
  // The file exists just in this table. The "qor:" prefix in the next call sends the query there
  // and not to the drive.
  table.Put("C:\\vfs\\v.txt", "v");
  EXPECT_EQ(Call(u"QORGetFSAttributes", {"qor:C:\\vfs\\v.txt"}), (Strings{"0", "21"}));
  EXPECT_EQ(Call(u"QORGetFSAttributes", {"C:\\none"}), (Strings{"2", "2"}));
}

// Read and execute checks leave a read-only file as it is; a write check
// clears the attribute, as every write open does, and then succeeds.
TEST_F(FsFiles, AccessChecksOnAReadOnlyFile) {
  WriteHost("r.txt", "r");
  ASSERT_TRUE(SetFileAttributesA("C:\\r.txt", FILE_ATTRIBUTE_READONLY));
  // The order of the calls matters: the check with 2 clears the read-only attribute, so the checks
  // that must leave it alone come first, followed by the proof that it is still set.
  EXPECT_EQ(Call(u"QORCheckFSFileAccess", {"C:\\r.txt", 1}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QORCheckFSFileAccess", {"C:\\r.txt", 3}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QORCheckFSFileAccess", {"C:\\r.txt", 4}), (Strings{"2"}));
  EXPECT_EQ(Call(u"QORCheckFSFileAccess", {"", 1}), (Strings{"2"}));
  EXPECT_EQ(GetFileAttributesA("C:\\r.txt") & FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Call(u"QORCheckFSFileAccess", {"C:\\r.txt", 2}), (Strings{"0"}));
  EXPECT_EQ(GetFileAttributesA("C:\\r.txt") & FILE_ATTRIBUTE_READONLY, 0u);
  // The write check opens the file without truncating it, so its content survives.
  EXPECT_EQ(ReadHost("r.txt"), "r");
  EXPECT_EQ(Call(u"QORCheckFSFileAccess", {"C:\\none.txt", 1}), (Strings{"2"}));
}

TEST_F(FsFiles, TemporaryNamesAndDrives) {
  FsReply file = Call(u"QORGetFSTemporaryFileName");
  ASSERT_EQ(file.items.size(), 2u);
  EXPECT_EQ(file.items[0], "0");
  // The name is not merely proposed: the file already exists when the call returns, and the folder
  // below does too. Whoever asks for one has to remove it.
  EXPECT_EQ(Call(u"QORIsFSFile", {file.items[1]}), (Strings{"0"}));
  FsReply folder = Call(u"QORGetFSTemporaryFolderName");
  ASSERT_EQ(folder.items.size(), 2u);
  EXPECT_EQ(Call(u"QORIsFSDirectory", {folder.items[1]}), (Strings{"0"}));
  // The lower-case "device" is accepted, and the volume maps to C:. A volume without a drive gives
  // a bare 2.
  EXPECT_EQ(Call(u"QORVolDevToVolDrv", {"\\device\\HarddiskVolume1"}), (Strings{"0", "C:"}));
  EXPECT_EQ(Call(u"QORVolDevToVolDrv", {"\\Device\\HarddiskVolume9"}), (Strings{"2"}));
}

TEST_F(FsFiles, ShortcutsRoundTrip) {
  WriteHost("target.exe", "x");
  EXPECT_EQ(Call(u"QORCreateShortcut", {"C:\\s.lnk", "C:/target.exe", "A description", "-a -b", "C:\\icons.ico", 3}),
            (Strings{"0"}));
  // After the status come description, target and arguments, and later the icon path and its
  // index. The target was given as C:/target.exe and comes back with a backslash.
  EXPECT_EQ(Call(u"QORGetShortcutInfo", {"C:\\s.lnk"}),
            (Strings{"0", "A description", "C:\\target.exe", "-a -b", "", "C:\\icons.ico", "3", "1", "0"}));
  // Without an icon path no icon location is stored; the arguments still are.
  EXPECT_EQ(Call(u"QORCreateShortcut", {"C:\\n.lnk", "C:\\target.exe", "", "args", "", 5}), (Strings{"0"}));
  // The index 5 was given without an icon path and is dropped along with it, so it reads back as
  // 0.
  EXPECT_EQ(Call(u"QORGetShortcutInfo", {"C:\\n.lnk"}),
            (Strings{"0", "", "C:\\target.exe", "args", "", "", "0", "1", "0"}));
  // Texts beyond their fields are refused and nothing is written.
  EXPECT_EQ(Call(u"QORCreateShortcut", {"C:\\long.lnk", "C:\\t", std::string(512, 'd'), "", "", 0}), (Strings{"2"}));
  EXPECT_EQ(Call(u"QORCreateShortcut", {"C:\\long.lnk", "C:\\t", "", std::string(512, 'a'), "", 0}), (Strings{"2"}));
  // The icon path is 3 + 261 = 264 characters long, beyond the 260 of a path.
  EXPECT_EQ(Call(u"QORCreateShortcut", {"C:\\long.lnk", "C:\\t", "", "", "C:\\" + std::string(261, 'i'), 0}),
            (Strings{"2"}));
  // One check covers the three refused calls above, since they share the same target name.
  EXPECT_EQ(GetFileAttributesA("C:\\long.lnk"), INVALID_FILE_ATTRIBUTES);
  WriteHost("bad.lnk", "not a shortcut at all, just text........................................");
  // The file is there and can be read but is no shortcut, so the error is 13, invalid data, in
  // contrast to the 2 for a missing file on the next line.
  EXPECT_EQ(Call(u"QORGetShortcutInfo", {"C:\\bad.lnk"}), (Strings{"2", "13"}));
  EXPECT_EQ(Call(u"QORGetShortcutInfo", {"C:\\none.lnk"}), (Strings{"2", "2"}));
}

// ---- folders ----

class FsFolders : public FsGroupFixture {
 protected:
  // Sizes are distinct so that a sum tells which files went into it: top alone holds 10 + 20 = 30
  // bytes, the whole tree 30 + 30 + 40 = 100. Below top there are three folders and four files
  // that count; .hidden is there to prove that dot names are left out. Changing a size or a name
  // here changes the expected values of most folder tests.
  void MakeTree() {
    for (const char* d : {"top", "top/mid", "top/mid/low", "top/empty"}) ASSERT_TRUE(CreateDirectoryA(("C:\\" + std::string(d)).c_str(), nullptr));
    WriteHost("top/a.txt", std::string(10, 'a'));
    WriteHost("top/b.log", std::string(20, 'b'));
    WriteHost("top/mid/c.txt", std::string(30, 'c'));
    WriteHost("top/mid/low/d.txt", std::string(40, 'd'));
    WriteHost("top/.hidden", "h");
  }
};

TEST_F(FsFolders, CreateAndTestFolders) {
  EXPECT_EQ(Call(u"QORCreateDirectory", {"C:\\n"}), (Strings{"0"}));
  // Creating a folder that is already there succeeds, so callers need not test first.
  EXPECT_EQ(Call(u"QORCreateDirectory", {"C:\\n"}), (Strings{"0"}));
  // Missing parents are not created by this call; 3 is the Win32 error for a path not found.
  EXPECT_EQ(Call(u"QORCreateDirectory", {"C:\\missing\\n"}), (Strings{"2", "3"}));
  EXPECT_EQ(Call(u"QORCreateDirectory", {""}).items.at(0), "2");
  // The last part is taken as a file name: p and p\q are created, and file.txt is not, as the
  // checks below show.
  EXPECT_EQ(Call(u"QORCreateParentDirectory", {"C:\\p\\q\\file.txt"}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QORIsFSDirectory", {"C:\\p\\q"}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QORIsFSDirectory", {"C:\\p\\q\\file.txt"}), (Strings{"104"}));
  WriteHost("f.txt", "");
  EXPECT_EQ(Call(u"QORIsFSDirectory", {"C:\\f.txt"}), (Strings{"104"}));
}

TEST_F(FsFolders, DeleteGuardsTopFoldersAndRemovesTrees) {
  plat::testing::VirtualClock clock(1000);
  clock.set_sleep_advances(true);
  MakeTree();
  // C:\top lies directly under the drive, and with an empty list the call would remove the whole
  // tree. It is refused with 5, access denied, before a file is touched.
  EXPECT_EQ(Call(u"QORDeleteDirectory", {"C:\\top", "", ""}), (Strings{"2", "5"}));
  EXPECT_EQ(ReadHost("top/a.txt"), std::string(10, 'a'));
  // A partial list deletes what it selects and keeps the rest.
  EXPECT_EQ(Call(u"QORDeleteDirectory", {"C:\\top\\mid", "*.txt", ""}), (Strings{"2", "145"}));
  // The matching c.txt is gone, but the folder itself cannot be removed while low remains, hence
  // the 145 for a folder that is not empty.
  EXPECT_EQ(GetFileAttributesA("C:\\top\\mid\\c.txt"), INVALID_FILE_ATTRIBUTES);
  // d.txt matches *.txt as well and still stays, so the pattern was not carried into the
  // sub-folder.
  EXPECT_EQ(ReadHost("top/mid/low/d.txt"), std::string(40, 'd'));
  // Two levels down with an empty list: the whole tree goes.
  EXPECT_EQ(Call(u"QORDeleteDirectory", {"C:\\top\\mid", "", ""}), (Strings{"0"}));
  EXPECT_EQ(GetFileAttributesA("C:\\top\\mid"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ReadHost("top/a.txt"), std::string(10, 'a'));
}

TEST_F(FsFolders, CopyAndMoveFolders) {
  MakeTree();
  EXPECT_EQ(Call(u"QORCopyDirectory", {"C:\\top", "C:\\copy", "*.txt"}), (Strings{"0"}));
  // Unlike the delete, the copy applies its pattern at every depth: d.txt arrives from two levels
  // down, and b.log is left behind.
  EXPECT_EQ(ReadHost("copy/mid/low/d.txt"), std::string(40, 'd'));
  EXPECT_EQ(GetFileAttributesA("C:\\copy\\b.log"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(Call(u"QORMoveDirectory", {"C:\\copy", "C:\\moved"}), (Strings{"0"}));
  EXPECT_EQ(ReadHost("moved/a.txt"), std::string(10, 'a'));
  EXPECT_EQ(Call(u"QORMoveDirectory", {"", "C:\\x"}).items.at(0), "2");
  EXPECT_EQ(Call(u"QORMoveDirectory", {"C:\\none", "C:\\x"}), (Strings{"2", "2"}));
}

TEST_F(FsFolders, InfoCountsSizesAndTimes) {
  MakeTree();
  FsReply folder = Call(u"QORGetFSInfo", {"C:\\top", 0});
  ASSERT_EQ(folder.items.size(), 11u);
  // With 0 just the folder's own level counts: 30 bytes from a.txt and b.log, the folders mid and
  // empty, and two files. The order is status, folder or not, size, folders, files.
  EXPECT_EQ(Strings(folder.items.begin(), folder.items.begin() + 5), (Strings{"0", "true", "30", "2", "2"}));
  FsReply deep = Call(u"QORGetFSInfo", {"C:\\top", 1});
  // With 1 the sub-folders count too: 10 + 20 + 30 + 40 = 100 bytes, 3 folders and 4 files. The
  // one byte of .hidden is missing from the size, as it is from the count.
  EXPECT_EQ(Strings(deep.items.begin(), deep.items.begin() + 5), (Strings{"0", "true", "100", "3", "4"}));
  EXPECT_EQ(deep.items[9], "C:\\top");
  EXPECT_EQ(deep.items[10], "C:\\top");
  FsReply file = Call(u"QORGetFSInfo", {"C:\\top\\mid\\c.txt", 2});
  EXPECT_EQ(Strings(file.items.begin(), file.items.begin() + 5), (Strings{"0", "false", "30", "0", "0"}));
  // Times in UTC: the write time the platform reports, formatted.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExA("C:\\top\\mid\\c.txt", GetFileExInfoStandard, &data));
  SYSTEMTIME st{};
  FileTimeToSystemTime(&data.ftLastWriteTime, &st);
  char expect[64];
  std::snprintf(expect, sizeof expect, "%02d/%02d/%04d %02d:%02d:%02d", st.wMonth, st.wDay, st.wYear, st.wHour,
                st.wMinute, st.wSecond);
  // Item 8 is the last write time. The expected text is built from the same FILETIME without a
  // conversion to local time, so the result does not depend on the machine's time zone.
  EXPECT_EQ(file.items[8], expect);
  EXPECT_EQ(Call(u"QORGetFSInfo", {"C:\\none", 0}), (Strings{"2", "2"}));
  // Sizes beyond 32 bits come out whole (a sparse file of 5 GiB).
  ASSERT_EQ(::truncate((WriteHost("top/huge.bin", ""), Host("top/huge.bin")).c_str(), 5LL << 30), 0);
  // The comma expression above first creates the file and then yields its host path for truncate.
  // 5 << 30 is 5368709120, more than 32 bits can hold.
  EXPECT_EQ(Call(u"QORGetFSInfo", {"C:\\top\\huge.bin", 0}).items.at(2), "5368709120");
  // The folder's sum must be 64 bits wide as well: the huge file plus the 30 bytes of a.txt and
  // b.log.
  EXPECT_EQ(Call(u"QORGetFSInfo", {"C:\\top", 0}).items.at(2), std::to_string((5LL << 30) + 30));
}

TEST_F(FsFolders, ListingsAreDepthFirstAndSkipDotNames) {
  MakeTree();
  // A folder's line comes directly before its contents, and entries within a folder are in name
  // order with files and folders mixed. That is why c.txt follows mid, and low comes after c.txt.
  EXPECT_EQ(Call(u"QOREnumFSChildren", {"C:\\top", 1}),
            (Strings{"0", "file://C:\\top\\a.txt", "file://C:\\top\\b.log", "folder://C:\\top\\empty",
                     "folder://C:\\top\\mid", "file://C:\\top\\mid\\c.txt", "folder://C:\\top\\mid\\low",
                     "file://C:\\top\\mid\\low\\d.txt"}));
  // With 0 the sub-folder low is named but not entered, so d.txt is missing.
  EXPECT_EQ(Call(u"QOREnumFSChildren", {"C:\\top\\mid", 0}),
            (Strings{"0", "file://C:\\top\\mid\\c.txt", "folder://C:\\top\\mid\\low"}));
  // An empty folder is a success with no entries, which keeps it apart from the 2 for a missing
  // one.
  EXPECT_EQ(Call(u"QOREnumFSChildren", {"C:\\top\\empty", 1}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QOREnumFSChildren", {"C:\\none", 1}), (Strings{"2"}));
}

TEST_F(FsFolders, LinksToFoldersAreNotFollowed) {
  MakeTree();
  // The link leads back to top from inside it, so a walk that followed it would go round in
  // circles.
  ASSERT_EQ(::symlink(Host("top").c_str(), Host("top/mid/loop").c_str()), 0);
  FsReply list = Call(u"QOREnumFSChildren", {"C:\\top", 1});
  // The status, the seven entries of the plain tree and the link itself make 9.
  EXPECT_EQ(list.items.size(), 9u);  // the link is listed, not entered
  FsReply info = Call(u"QORGetFSInfo", {"C:\\top", 1});
  // The link adds one to the three real folders, while nothing behind it is counted.
  EXPECT_EQ(info.items.at(3), "4");
  // No name in the tree has the bracket form, so the list is empty; the call also has to come to
  // an end in spite of the loop.
  EXPECT_EQ(Call(u"QOREnumSIPRecordFiles", {"C:\\top", "", 0, 1}), (Strings{"0"}));
  EXPECT_EQ(Call(u"QORCopyDirectory", {"C:\\top", "C:\\copy", ""}), (Strings{"0"}));
  EXPECT_EQ(ReadHost("copy/mid/low/d.txt"), std::string(40, 'd'));
  // The copy leaves the link out altogether instead of creating a link or a second tree.
  EXPECT_EQ(GetFileAttributesA("C:\\copy\\mid\\loop"), INVALID_FILE_ATTRIBUTES);
  // A copy into the source's own sub-folder ends at the length of a path.
  EXPECT_EQ(Call(u"QORCopyDirectory", {"C:\\top", "C:\\top\\empty", ""}).items.at(0), "2");
  // Deleting removes the link itself, never what it leads to.
  EXPECT_EQ(Call(u"QORDeleteDirectory", {"C:\\top\\mid", "", ""}), (Strings{"0"}));
  // The link led to top, so a delete that followed it would have taken this file.
  EXPECT_EQ(ReadHost("top/a.txt"), std::string(10, 'a'));
}

TEST_F(FsFolders, WalksStopAtTheLengthOfAPath) {
  // Folders nested beyond 260 characters of path are not entered.
  std::string rel = "deep";
  ASSERT_TRUE(CreateDirectoryA("C:\\deep", nullptr));
  const std::string name(40, 'n');
  // C:\deep has 7 characters and each level adds 41, so six levels give 253 and the seventh 294,
  // past the limit. The folders are made with mkdir on the host path because the drive path soon
  // becomes too long for the calls under test.
  for (int i = 0; i < 8; ++i) {
    rel += "/" + name;
    ASSERT_EQ(::mkdir(Host(rel).c_str(), 0755), 0);
    // Named like a recording, so that both listings below can find the same files and be compared.
    WriteHost(rel + "/[1] [2] 2024-01-01 10.00.00.wav", "w");
  }
  FsReply list = Call(u"QOREnumFSChildren", {"C:\\deep", 1});
  ASSERT_FALSE(list.items.empty());
  size_t longest = 0;
  for (size_t i = 1; i < list.items.size(); ++i) longest = std::max(longest, list.items[i].size());
  // A complete listing would be 17 items: the status, 8 folders and 8 files. Fewer means the walk
  // stopped early.
  EXPECT_LT(list.items.size(), 17u);
  // A folder within MAX_PATH may still be entered, and its child is then listed with a backslash
  // and 40 more characters. The recordings' names are shorter than that, so this bound covers them
  // too.
  EXPECT_LE(longest, std::string("folder://").size() + MAX_PATH + 1 + name.size());
  FsReply recordings = Call(u"QOREnumSIPRecordFiles", {"C:\\deep", "", 0, 1});
  size_t files = 0;
  for (const std::string& item : list.items) files += item.rfind("file://", 0) == 0;
  EXPECT_GT(files, 2u);
  // One item more than the files, for the status. Equal counts show that both walks stop at the
  // same depth.
  EXPECT_EQ(recordings.items.size(), files + 1);  // the same folders are entered
  FsReply info = Call(u"QORGetFSInfo", {"C:\\deep", 1});
  // Reaching the limit is not an error for the totals; they are still reported.
  EXPECT_EQ(info.items.at(0), "0");
}

TEST_F(FsFolders, RecordingListingsTakeBracketNamesOnly) {
  ASSERT_TRUE(CreateDirectoryA("C:\\rec", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\rec\\sub", nullptr));
  // The three bracketed files have sizes of 44, 50 and 60 bytes, so the number at the end of a
  // result line confirms which file was measured.
  WriteHost("rec/[100] [200] 05-01-2024 10.20.30.wav", std::string(44, 'w'));
  WriteHost("rec/plain 05-01-2024 10.20.30.wav", "x");
  WriteHost("rec/sub/[300] [400] 05-02-2024 11.00.00.wav", std::string(50, 'w'));
  WriteHost("rec/sub/[500] [600] 2024-05-02 11.00.00.wav", std::string(60, 'w'));
  // The last argument 0 keeps the search out of sub, and the plain name is skipped although its
  // date is the same. A result line is the quoted file URL, a comma and the size.
  EXPECT_EQ(Call(u"QOREnumSIPRecordFiles", {"C:\\rec", "", 0, 0}),
            (Strings{"0", "\"file://C:\\rec\\[100] [200] 05-01-2024 10.20.30.wav\", 44"}));
  // The text selects by what the file name contains, and the last argument 1 lets the search enter
  // sub.
  EXPECT_EQ(Call(u"QOREnumSIPRecordFiles", {"C:\\rec", "300", 0, 1}),
            (Strings{"0", "\"file://C:\\rec\\sub\\[300] [400] 05-02-2024 11.00.00.wav\", 50"}));
  // Period 100 reads the text as a date; a name dated otherwise never matches it.
  EXPECT_EQ(Call(u"QOREnumSIPRecordFiles", {"C:\\rec", "05/02/2024 00:00:00", 100, 1}),
            (Strings{"0", "\"file://C:\\rec\\sub\\[300] [400] 05-02-2024 11.00.00.wav\", 50"}));
  // The status and two of the three bracketed recordings.
  EXPECT_EQ(Call(u"QOREnumSIPRecordFiles", {"C:\\rec", "", 14, 1}).items.size(), 3u);
  EXPECT_EQ(Call(u"QOREnumSIPRecordFiles", {"C:\\none", "", 0, 1}), (Strings{"2"}));
}

TEST_F(FsFolders, FileByAgeFindsFirstOldestAndNewest) {
  ASSERT_TRUE(CreateDirectoryA("C:\\age", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\age\\sub", nullptr));
  // Creation order: sub\old.txt, z.txt, a.txt.
  WriteHost("age/sub/old.txt", "1");
  ::usleep(20000);
  // The pauses around this write are real ones, because the file times come from the host and must
  // differ for an age order to exist.
  WriteHost("age/z.txt", "2");
  ::usleep(20000);
  WriteHost("age/a.txt", "3");
  // A trailing backslash on the folder is accepted. With 0 age plays no part: a.txt comes first by
  // name.
  EXPECT_EQ(Call(u"QORGetFileByAge", {"C:\\age\\", "", 0}).items.at(1), "C:\\age\\a.txt");  // listing order
  // 3 finds the oldest file with sub-folders included, here the one written first.
  EXPECT_EQ(Call(u"QORGetFileByAge", {"C:\\age", "", 3}).items.at(1), "C:\\age\\sub\\old.txt");
  // 2 also looks for the oldest but stays in the folder itself, so z.txt wins over the older file
  // in sub.
  EXPECT_EQ(Call(u"QORGetFileByAge", {"C:\\age", "", 2}).items.at(1), "C:\\age\\z.txt");
  EXPECT_EQ(Call(u"QORGetFileByAge", {"C:\\age", "", 5}).items.at(1), "C:\\age\\a.txt");
  // No match and a missing folder give the same bare 2, so a caller cannot tell them apart from
  // the reply.
  EXPECT_EQ(Call(u"QORGetFileByAge", {"C:\\age", "*.log", 3}), (Strings{"2"}));
  EXPECT_EQ(Call(u"QORGetFileByAge", {"C:\\none", "", 3}), (Strings{"2"}));
}

}  // namespace
