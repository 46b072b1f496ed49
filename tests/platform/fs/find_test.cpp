// Folder listings.
#include <plat/find.h>
#include <plat/handles.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fs/fs_fixture.h"

namespace {
using FindTest = DriveFixture;

// Fetches the names that match a pattern, in the order the API hands them out. When error is given
// it receives the last error of whichever call ended the listing: the failed open, which leaves
// the result empty, or the FindNextFileA that ran out of names.
std::vector<std::string> List(const char* pattern, DWORD* error = nullptr) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern, &fd);
  if (h == INVALID_HANDLE_VALUE) {
    if (error) *error = GetLastError();
    return names;
  }
  // FindFirstFileA has already filled fd with the first match, so the name is stored before the
  // next one is asked for; testing first would lose it.
  do names.push_back(fd.cFileName);
  while (FindNextFileA(h, &fd));
  // Read before FindClose, which may itself change the last error.
  if (error) *error = GetLastError();
  EXPECT_TRUE(FindClose(h));
  return names;
}

TEST_F(FindTest, SortedListingsWithDotEntriesAndCaseFreePatterns) {
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  WriteHost("d/b.TXT", "12345");
  WriteHost("d/a.txt", "");
  WriteHost("d/C.txt", "");
  WriteHost("d/noext", "");
  DWORD error = 0;
  EXPECT_EQ(List("C:\\d\\*", &error), (std::vector<std::string>{".", "..", "a.txt", "b.TXT", "C.txt", "noext"}));
  EXPECT_EQ(error, ERROR_NO_MORE_FILES);
  EXPECT_EQ(List("C:\\d\\*.txt"), (std::vector<std::string>{"a.txt", "b.TXT", "C.txt"}));
  // The stem is one character of any kind and the extension ignores case, so a.txt, b.TXT and
  // C.txt match while noext does not.
  EXPECT_EQ(List("C:\\d\\?.T?t").size(), 3u);
  EXPECT_EQ(List("C:\\d\\noext.*"), (std::vector<std::string>{"noext"}));
  EXPECT_EQ(List("C:\\*").front(), "d");  // the drive root lists no dot entries

  WIN32_FIND_DATAA fd;
  // The pattern's lower-case extension has to find the host's b.TXT, whose five bytes "12345" give
  // the size checked below.
  HANDLE h = FindFirstFileA("C:\\d\\b.txt", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fd.nFileSizeLow, 5u);
  EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(fd.cAlternateFileName[0], 0);
  FindClose(h);
}

TEST_F(FindTest, NoMatchMissingFolderAndLinks) {
  ASSERT_TRUE(CreateDirectoryA("C:\\e", nullptr));
  DWORD error = 0;
  EXPECT_TRUE(List("C:\\e\\*.txt", &error).empty());
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(List("C:\\nope\\*", &error).empty());
  EXPECT_EQ(error, ERROR_PATH_NOT_FOUND);

  ASSERT_TRUE(CreateDirectoryA("C:\\target", nullptr));
  ASSERT_EQ(::symlink(Host("target").c_str(), Host("e/link").c_str()), 0);
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA("C:\\e\\link", &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The entry describes the link itself: a directory because its target is one, plus the reparse
  // mark.
  EXPECT_EQ(fd.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  FindClose(h);
  // Removing the link leaves its target.
  EXPECT_TRUE(RemoveDirectoryA("C:\\e\\link"));
  EXPECT_EQ(GetFileAttributesA("C:\\target"), FILE_ATTRIBUTE_DIRECTORY);

  EXPECT_FALSE(FindNextFileA(INVALID_HANDLE_VALUE, &fd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}
}  // namespace
