// Temporary names, tree removal, listings and file age.
#include "services/folders.h"
#include "package/vfs.h"

#include "core/file_fakes.h"
#include "core/list.h"

#include <plat/file.h>
#include <plat/testing/clock.h>
#include <plat/testing/files.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/fs_fixture.h"

namespace {
// Exercises the folder helpers on a drive C: that the base fixture backs with a host directory, so
// a test can build a tree through one side and check it through the other. Host, WriteHost and
// ReadHost take paths relative to that drive's root, while the helpers under test get drive paths.
// Sleeps advance the virtual clock, and the captured log lets tests count the messages a refusal
// or failure leaves.
class FolderTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    clock_.set_sleep_advances(true);
  }
  plat::testing::VirtualClock clock_{1000};
  LogCapture log_;
};

TEST_F(FolderTest, TemporaryFilesAndFolders) {
  ASSERT_TRUE(CreateDirectoryA("C:\\tmp", nullptr));
  const char* saved = std::getenv("TMPDIR");
  // TMPDIR belongs to the whole process. Its value is copied now, since setenv may invalidate the
  // pointer from getenv, and it is put back at the end for later tests.
  std::string keep = saved ? saved : "";
  ::setenv("TMPDIR", Host("tmp").c_str(), 1);
  char name[MAX_PATH + 1];
  ASSERT_TRUE(GetTempFileName(name));
  // The 10 characters compared are exactly C:\tmp\QOR: the folder from TMPDIR as a drive path,
  // then the fixed prefix.
  EXPECT_EQ(std::strncmp(name, "C:\\tmp\\QOR", 10), 0) << name;
  EXPECT_NE(std::strstr(name, ".TMP"), nullptr);
  EXPECT_EQ(GetFileAttributesA(name), FILE_ATTRIBUTE_ARCHIVE);
  char folder[MAX_PATH + 1];
  ASSERT_TRUE(GetTemporaryFolderName(folder));
  EXPECT_EQ(std::strstr(folder, ".TMP"), nullptr);
  EXPECT_EQ(GetFileAttributesA(folder), FILE_ATTRIBUTE_DIRECTORY);
  ::setenv("TMPDIR", Host("missing").c_str(), 1);
  EXPECT_FALSE(GetTempFileName(name));
  // TMPDIR now names a folder that does not exist; 267 is ERROR_DIRECTORY.
  EXPECT_EQ(log_.Count("GetTempFileName: [FAILED] - Temporary path: \"C:\\missing\\\", ErrorCode: 267"), 1u);
  if (saved)
    ::setenv("TMPDIR", keep.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

TEST_F(FolderTest, TreeRemovalRefusesRootsAndTopFolders) {
  ASSERT_TRUE(CreateDirectoryA("C:\\Data", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\Data\\Old", nullptr));
  WriteHost("Data/keep.txt", "k");
  // The root and its direct subfolders are refused however they are spelled: with a trailing or
  // forward slash, or with dots. C:\Data\Old\..\.. resolves to C:\, so looking at the depth of the
  // text alone would let it through.
  for (const char* p : {"C:\\", "C:\\Data", "C:\\Data\\", "C:\\Data\\Old\\..\\..", "C:/Data/"}) {
    // Cleared on each pass, so the code read below must come from this call and not from the one
    // before.
    SetLastError(0);
    EXPECT_FALSE(RemoveDirectoryTreeWorker(p, "")) << p;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << p;
  }
  // The closing quote limits the match to the bare root. The dotted path ends at the same root but
  // does not add a second hit.
  EXPECT_EQ(log_.Count("RemoveDirectoryTreeWorker: Access Denied to remove \"C:\\\""), 1u);
  EXPECT_EQ(ReadHost("Data/keep.txt"), "k");
}

TEST_F(FolderTest, TreeRemovalEmptiesAndRemovesAFolder) {
  ASSERT_TRUE(CreateFolderPath("C:\\Data\\Old\\a\\b"));
  WriteHost("Data/Old/x.txt", "1");
  WriteHost("Data/Old/a/y.log", "2");
  WriteHost("Data/Old/a/b/z.txt", "3");
  // DeleteFile refuses a read-only file, so the removal has to get past the attribute to empty the
  // folder.
  ASSERT_TRUE(SetFileAttributesA("C:\\Data\\Old\\x.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(RemoveDirectoryTree("C:\\Data\\Old", ""));
  EXPECT_EQ(GetFileAttributesA("C:\\Data\\Old"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("C:\\Data"), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FolderTest, TreeRemovalWithAFilterKeepsWhatItExcludes) {
  ASSERT_TRUE(CreateFolderPath("C:\\Data\\Old\\sub"));
  WriteHost("Data/Old/a.tmp", "");
  WriteHost("Data/Old/sub/b.tmp", "");
  WriteHost("Data/Old/sub/c.keep", "");
  // The filter excludes names ending in .keep and admits all others. The worker reports success
  // although c.keep, and with it sub, stays behind.
  EXPECT_TRUE(RemoveDirectoryTreeWorker("C:\\Data\\Old", "-*.keep,*"));
  EXPECT_EQ(GetFileAttributesA("C:\\Data\\Old\\a.tmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("C:\\Data\\Old\\sub\\b.tmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesA("C:\\Data\\Old\\sub\\c.keep"), INVALID_FILE_ATTRIBUTES);
  // Unlike the worker, this call also removes the top folder itself, which fails while sub is
  // still in it.
  EXPECT_FALSE(RemoveDirectoryTree("C:\\Data\\Old", "-*.keep,*"));  // the top folder is not empty
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
}

TEST_F(FolderTest, TreeRemovalNeverFollowsLinks) {
  ASSERT_TRUE(CreateFolderPath("C:\\Data\\Old"));
  ASSERT_TRUE(CreateFolderPath("C:\\Precious"));
  WriteHost("Precious/p.txt", "p");
  // One link to a folder and one to a file: following either would reach p.txt. The links
  // themselves must still go, or Old could not be removed.
  ASSERT_EQ(::symlink(Host("Precious").c_str(), Host("Data/Old/link").c_str()), 0);
  ASSERT_EQ(::symlink(Host("Precious/p.txt").c_str(), Host("Data/Old/flink").c_str()), 0);
  EXPECT_TRUE(RemoveDirectoryTree("C:\\Data\\Old", ""));
  EXPECT_EQ(GetFileAttributesA("C:\\Data\\Old"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(ReadHost("Precious/p.txt"), "p");
}

TEST_F(FolderTest, EnumFolderEntriesListsFoldersAndFiles) {
  ASSERT_TRUE(CreateFolderPath("C:\\L\\sub"));
  WriteHost("L/a.txt", "");
  WriteHost("L/.dot", "");
  WriteHost("L/sub/b.txt", "");
  LLList* list = LLListCreate(nullptr);
  ASSERT_TRUE(EnumFolderEntries("C:\\L", list, TRUE));
  std::vector<std::string> items;
  for (LONG i = 0; i < LLListCount(list); ++i) items.push_back(static_cast<const char*>(LLListGetItem(list, i, FALSE)));
  // A folder comes before its own contents, and .dot is on disk but not in the listing.
  EXPECT_EQ(items, (std::vector<std::string>{"file://C:\\L\\a.txt", "folder://C:\\L\\sub", "file://C:\\L\\sub\\b.txt"}));
  EXPECT_FALSE(EnumFolderEntries("C:\\nope", list, FALSE));
  LLListDelete(list);
}

TEST_F(FolderTest, FileByAgeChoosesByCreationTime) {
  ASSERT_TRUE(CreateFolderPath("C:\\Age\\deep"));
  // The pauses between the files are real time, because the creation times come from the host's
  // file system and not from the virtual clock. They give the order first, second, third, fourth.
  WriteHost("Age/first.txt", "");
  ::usleep(20000);
  WriteHost("Age/second.txt", "");
  ::usleep(20000);
  WriteHost("Age/deep/third.txt", "");
  ::usleep(20000);
  WriteHost("Age/fourth.log", "");
  FILETIME t{};
  char out[MAX_PATH + 1] = {};
  // In these calls 2 picks the earliest file and 4 the latest; adding 1 lets the search enter
  // subfolders.
  ASSERT_TRUE(GetFileByAge("C:\\Age", "", &t, out, 2));
  EXPECT_STREQ(out, "C:\\Age\\first.txt");
  ASSERT_TRUE(GetFileByAge("C:\\Age", "", &t, out, 4));
  EXPECT_STREQ(out, "C:\\Age\\fourth.log");
  ASSERT_TRUE(GetFileByAge("C:\\Age", "*.txt", &t, out, 4 | 1));  // the filter keeps the search on top
  EXPECT_STREQ(out, "C:\\Age\\second.txt");
  // A subfolder is entered only if its own name passes the filter. With *deep admitted, third.txt
  // is found and is newer than second.txt.
  ASSERT_TRUE(GetFileByAge("C:\\Age", "*.txt,*deep", &t, out, 4 | 1));
  EXPECT_STREQ(out, "C:\\Age\\deep\\third.txt");
  EXPECT_FALSE(GetFileByAge("C:\\none", "", &t, out, 2));
}
}  // namespace
