// The CreateFile family: dispositions, share modes, read-only files, I/O and
// the test hooks.
#include <plat/clock.h>
#include <plat/file.h>
#include <plat/handles.h>
#include <plat/path.h>
#include <plat/testing/clock.h>
#include <plat/testing/files.h>
#include <plat/testing/heap.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/fs/fs_fixture.h"

namespace {
using FileTest = DriveFixture;

// Failure comes back as INVALID_HANDLE_VALUE, not as null, with the reason in GetLastError, which
// must be read before the next call can replace it. Security attributes and template file are left
// null.
HANDLE Open(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
  return CreateFileA(path, access, share, nullptr, disposition, flags, nullptr);
}

// Nothing is created under /srv/root, so the expected results are about the text of the paths
// alone.
TEST(PathMap, MapsWindowsFormsUnderTheDriveRoot) {
  plat::testing::ScopedDriveRoot drive("/srv/root");
  struct Case {
    const char* in;
    DWORD error;
    // Null when the mapping is to fail; the row then checks the error and leaves the output string
    // unchecked.
    const char* host;
  } cases[] = {
      {"C:\\a\\b.txt", 0, "/srv/root/a/b.txt"},
      {"d:/a//b/./c/../e", 0, "/srv/root/a/b/e"},
      {"\\x\\y", 0, "/srv/root/x/y"},
      {"C:\\..\\..\\up", 0, "/srv/root/up"},
      {"\\\\?\\C:\\q", 0, "/srv/root/q"},
      {"\\\\server\\share\\f", ERROR_BAD_NETPATH, nullptr},
      {"\\\\.\\COM1", ERROR_FILE_NOT_FOUND, nullptr},
      {"", ERROR_PATH_NOT_FOUND, nullptr},
      {"C:\\a:b", ERROR_INVALID_NAME, nullptr},
      {"file:///C:/x", ERROR_INVALID_NAME, nullptr},
  };
  for (const Case& c : cases) {
    std::string host;
    EXPECT_EQ(plat::fs::ToHostPath(c.in, &host), c.error) << c.in;
    if (c.host) {
      EXPECT_EQ(host, c.host) << c.in;
    }
  }
  // The way back gives C:, so a path that came in as d: does not get its own letter again. The
  // root keeps its trailing backslash, a deeper path gets none.
  EXPECT_EQ(plat::fs::ToWindowsPath("/srv/root/a/b"), "C:\\a\\b");
  EXPECT_EQ(plat::fs::ToWindowsPath("/srv/root"), "C:\\");
}

TEST(PathMap, NamesTravelAs1252OutsideAndUtf8Inside) {
  plat::testing::ScopedDriveRoot drive("/r");
  std::string host;
  // The byte E9 is e-acute in 1252 and becomes the two bytes C3 A9 in UTF-8. A hex escape swallows
  // every hex digit after it, so a letter from a to f must not follow one directly in these
  // literals.
  ASSERT_EQ(plat::fs::ToHostPath("C:\\caf\xE9", &host), 0u);
  EXPECT_EQ(host, "/r/caf\xC3\xA9");
  EXPECT_EQ(plat::fs::ToWindowsPath("/r/caf\xC3\xA9"), "C:\\caf\xE9");
  // The three euro bytes become the single byte 80, and the four emoji bytes become one question
  // mark, not four.
  EXPECT_EQ(plat::fs::ToWindowsPath("/r/\xE2\x82\xAC\xF0\x9F\x98\x80"), "C:\\\x80?");  // euro is in 1252, the emoji is not
}

TEST_F(FileTest, DispositionsAndTheirErrors) {
  HANDLE h = Open("C:\\f.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &written, nullptr));
  EXPECT_EQ(written, 5u);
  CloseHandle(h);

  // The file made above still exists, and CREATE_NEW insists on a free name.
  EXPECT_EQ(Open("C:\\f.txt", GENERIC_WRITE, 0, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(Open("C:\\none.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing folder on the way is told apart from a missing file in an existing folder, as in the
  // case before.
  EXPECT_EQ(Open("C:\\nodir\\none.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open("C:\\", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // A marker value: the open below succeeds, yet it must still replace the last error to report
  // that the file was already there.
  SetLastError(99);
  h = Open("C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);  // truncated
  CloseHandle(h);

  h = Open("C:\\new.txt", GENERIC_READ, 0, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // OPEN_ALWAYS reports through the last error too: zero means the file was created,
  // ERROR_ALREADY_EXISTS would mean it was found.
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(h);
  struct stat st;
  ASSERT_EQ(::stat(Host("new.txt").c_str(), &st), 0);
  // 0111 covers the execute bits of owner, group and others.
  EXPECT_EQ(st.st_mode & 0111, 0u);  // never the x bit
}

TEST_F(FileTest, ReadWriteSeekAndSize) {
  WriteHost("d.bin", "0123456789");
  HANDLE h = Open("C:\\d.bin", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buf[16] = {};
  DWORD got = 0;
  // Ten bytes, three back from the end: position 7, so the read of 10 below gets only "789" and
  // still succeeds.
  EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
  ASSERT_TRUE(ReadFile(h, buf, 10, &got, nullptr));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buf, got), "789");
  ASSERT_TRUE(ReadFile(h, buf, 10, &got, nullptr));  // at the end: TRUE with 0 bytes
  EXPECT_EQ(got, 0u);
  // The position is 10 after the reads, so 20 back would be -10.
  EXPECT_EQ(SetFilePointer(h, -20, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  // SetEndOfFile cuts at the current position, so this seek is what decides the new size of 4.
  EXPECT_EQ(SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, nullptr), 4u);
  CloseHandle(h);
  EXPECT_EQ(ReadHost("d.bin"), "0123");

  // A closed handle is refused, never reused for another object.
  EXPECT_FALSE(ReadFile(h, buf, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// Sharing is checked both ways: the second open's access must be allowed by the first one's share
// mode, and the first one's access by the second's share mode. In the third row the second open
// wants to write while the first shares only reading, so it is refused.
TEST_F(FileTest, ShareModesBetweenHandlesOfThisProcess) {
  WriteHost("s.txt", "x");
  struct Case {
    DWORD access1, share1, access2, share2;
    bool second;
  } cases[] = {
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},  // the new open must share writing
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {0, 0, GENERIC_READ | GENERIC_WRITE, 0, true},  // query-only opens take no share
  };
  for (const Case& c : cases) {
    // The first open must succeed in each row, which holds only because the row before closed its
    // handles.
    HANDLE a = Open("C:\\s.txt", c.access1, c.share1, OPEN_EXISTING);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    HANDLE b = Open("C:\\s.txt", c.access2, c.share2, OPEN_EXISTING);
    EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.second) << c.access1 << "/" << c.share1 << " then " << c.access2 << "/" << c.share2;
    if (b == INVALID_HANDLE_VALUE)
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    else
      CloseHandle(b);
    CloseHandle(a);
  }
}

TEST_F(FileTest, DeleteMoveAndCopyRespectOpenHandles) {
  WriteHost("h.txt", "old");
  // Only reading is shared. Deleting and moving would need FILE_SHARE_DELETE, and copying onto the
  // file FILE_SHARE_WRITE.
  HANDLE h = Open("C:\\h.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA("C:\\h.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(MoveFileA("C:\\h.txt", "C:\\h2.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  WriteHost("src.txt", "new");
  EXPECT_FALSE(CopyFileA("C:\\src.txt", "C:\\h.txt", FALSE));  // the reader does not share writing
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);

  // A reader that shares writing keeps reading the old contents after a copy onto it.
  h = Open("C:\\h.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  // The handle was opened before the copy and has read nothing yet, so "old" below shows that the
  // copy did not write into the file the handle holds, while the name already leads to "new".
  ASSERT_TRUE(CopyFileA("C:\\src.txt", "C:\\h.txt", FALSE));
  char buf[8] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "old");
  CloseHandle(h);
  EXPECT_EQ(ReadHost("h.txt"), "new");

  // TRUE forbids overwriting. Copy and move name the same obstacle differently: ERROR_FILE_EXISTS
  // here, ERROR_ALREADY_EXISTS for the move below.
  EXPECT_FALSE(CopyFileA("C:\\src.txt", "C:\\h.txt", TRUE));
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_FALSE(MoveFileA("C:\\src.txt", "C:\\h.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  ASSERT_TRUE(MoveFileExA("C:\\src.txt", "C:\\h.txt", MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetFileAttributesA("C:\\src.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(DeleteFileA("C:\\h.txt"));
}

// Root passes the host's permission bits, so a refusal for root cannot rest on those bits alone.
TEST_F(FileTest, ReadOnlyFilesRefuseWritersEvenForRoot) {
  WriteHost("ro.txt", "keep");
  ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(GetFileAttributesA("C:\\ro.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(Open("C:\\ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Asking only for read access does not help, because CREATE_ALWAYS would empty the file.
  EXPECT_EQ(Open("C:\\ro.txt", GENERIC_READ, 0, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileA("C:\\ro.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  WriteHost("other.txt", "x");
  EXPECT_FALSE(CopyFileA("C:\\other.txt", "C:\\ro.txt", FALSE));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // A refused open or copy must fail before it truncates anything.
  EXPECT_EQ(ReadHost("ro.txt"), "keep");
  HANDLE h = Open("C:\\ro.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // The read-only mark must go first, since it blocks deletion as well as writing.
  ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA("C:\\ro.txt"));
}

TEST_F(FileTest, AttributesReadBackAsSetInXattrOrTable) {
  struct Case {
    DWORD set;
    DWORD read;
  };
  // Each row follows the one before it on the same file: a set replaces what
  // was there. NORMAL alone reads back as NORMAL, never as ARCHIVE.
  const Case cases[] = {
      {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
      {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY},
      {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE},
      {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
      {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE,
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {0, FILE_ATTRIBUTE_NORMAL},
      {FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
      {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
  };
  // The whole sequence runs twice, the second time with the attribute table forced. The guard
  // lives inside the loop body, so it is gone when its pass ends.
  for (bool table : {false, true}) {
    std::unique_ptr<plat::testing::ForceAttributeTable> force;
    if (table) force = std::make_unique<plat::testing::ForceAttributeTable>();
    WriteHost("a.txt", "");
    // A file whose attributes were never set carries ARCHIVE, as new files do.
    EXPECT_EQ(GetFileAttributesA("C:\\a.txt"), FILE_ATTRIBUTE_ARCHIVE) << table;
    // The order of the rows matters: the last one leaves NORMAL on the file, which the rename
    // check after the loop relies on.
    for (const Case& c : cases) {
      ASSERT_TRUE(SetFileAttributesA("C:\\a.txt", c.set)) << table << " " << c.set;
      EXPECT_EQ(GetFileAttributesA("C:\\a.txt"), c.read) << table << " set " << c.set;
      WIN32_FILE_ATTRIBUTE_DATA data{};
      ASSERT_TRUE(GetFileAttributesExA("C:\\a.txt", GetFileExInfoStandard, &data));
      EXPECT_EQ(data.dwFileAttributes, c.read) << table << " set " << c.set;
    }
    // The word stays with the file when it is renamed.
    ASSERT_TRUE(MoveFileA("C:\\a.txt", "C:\\b.txt"));
    // A word lost in the rename would show as ARCHIVE, the value of a file that was never set.
    EXPECT_EQ(GetFileAttributesA("C:\\b.txt"), FILE_ATTRIBUTE_NORMAL) << table;
    ASSERT_TRUE(DeleteFileA("C:\\b.txt"));
    // A new file in the place of a deleted one starts without a word.
    WriteHost("b.txt", "");
    // Here it is the other way round: NORMAL would mean the deleted file's word had leaked to the
    // new one.
    EXPECT_EQ(GetFileAttributesA("C:\\b.txt"), FILE_ATTRIBUTE_ARCHIVE) << table;
    // Both names must be free again for the next pass.
    ASSERT_TRUE(DeleteFileA("C:\\b.txt"));
  }
  WriteHost(".dot", "");
  EXPECT_TRUE(GetFileAttributesA("C:\\.dot") & FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(CreateDirectoryA("C:\\dir", nullptr));
  // Compared whole, not masked: a new folder carries no ARCHIVE bit, unlike a new file.
  EXPECT_EQ(GetFileAttributesA("C:\\dir"), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(FileTest, FoldersAndTheirErrors) {
  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  EXPECT_FALSE(CreateDirectoryA("C:\\d", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Missing parents are not created along the way.
  EXPECT_FALSE(CreateDirectoryA("C:\\no\\d", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  WriteHost("d/f", "");
  EXPECT_FALSE(RemoveDirectoryA("C:\\d"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  // Using the wrong call for the kind of object gives two different errors: ERROR_DIRECTORY for
  // removing a file as a folder, ERROR_ACCESS_DENIED for deleting a folder as a file.
  EXPECT_FALSE(RemoveDirectoryA("C:\\d\\f"));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
  EXPECT_FALSE(RemoveDirectoryA("C:\\gone"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(DeleteFileA("C:\\d"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(DeleteFileA("C:\\d\\f"));
  EXPECT_TRUE(RemoveDirectoryA("C:\\d"));
}

TEST_F(FileTest, DispositionDropsTheFileAtClose) {
  // Set: the file goes when the handle closes, even with every allocation failing.
  HANDLE h = Open("C:\\d.tmp", GENERIC_WRITE, 0, CREATE_NEW, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILE_DISPOSITION_INFO drop{TRUE};
  {
    // With a count of 0 the very first allocation fails already. The scope ends before the
    // attribute check, which may allocate again.
    plat::testing::FailAllocations fail(plat::testing::FailAllocations::kAfter, 0);
    EXPECT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &drop, sizeof drop));
    EXPECT_TRUE(CloseHandle(h));
  }
  EXPECT_EQ(GetFileAttributesA("C:\\d.tmp"), INVALID_FILE_ATTRIBUTES);
  // Cleared again: the file stays.
  h = Open("C:\\d.tmp", GENERIC_WRITE, 0, CREATE_NEW, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &drop, sizeof drop));
  FILE_DISPOSITION_INFO keep{FALSE};
  EXPECT_TRUE(SetFileInformationByHandle(h, FileDispositionInfo, &keep, sizeof keep));
  // A size of 0 cannot hold the structure, so the call is refused and the cleared mark from the
  // call before stands.
  EXPECT_FALSE(SetFileInformationByHandle(h, FileDispositionInfo, &keep, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  CloseHandle(h);
  EXPECT_NE(GetFileAttributesA("C:\\d.tmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(SetFileInformationByHandle(nullptr, FileDispositionInfo, &keep, sizeof keep));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Every allocation of a creating open failing in turn: the open fails with
// ERROR_NOT_ENOUGH_MEMORY and leaves no file behind, or succeeds whole.
TEST_F(FileTest, CreatingOpenUnderAllocationFailureLeavesNoFile) {
  int failed = 0;
  // n is how many allocations succeed before they start to fail. If the open needed three, n = 0,
  // 1 and 2 would fail and n = 3 would succeed, ending the loop with failed at 3.
  for (size_t n = 0; n < 400; ++n) {
    HANDLE h;
    DWORD err;
    {
      plat::testing::FailAllocations fail(plat::testing::FailAllocations::kAfter, n);
      h = Open("C:\\alloc.tmp", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN);
      // Read at once, before the guard's end or a later call can change the last error.
      err = GetLastError();
    }
    if (h != INVALID_HANDLE_VALUE) {
      // Success must be complete: the attribute asked for at creation has to be there, not just
      // the file.
      EXPECT_EQ(GetFileAttributesA("C:\\alloc.tmp") & FILE_ATTRIBUTE_HIDDEN, DWORD{FILE_ATTRIBUTE_HIDDEN});
      CloseHandle(h);
      ASSERT_TRUE(DeleteFileA("C:\\alloc.tmp"));
      break;
    }
    ++failed;
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << "failure point " << n;
    // This one must stop the test: a file left behind would make the next round's CREATE_NEW fail
    // for another reason.
    ASSERT_EQ(GetFileAttributesA("C:\\alloc.tmp"), INVALID_FILE_ATTRIBUTES) << "failure point " << n;
  }
  EXPECT_GT(failed, 0) << "the loop reached no allocation";
  EXPECT_LT(failed, 400) << "the open never succeeded";
}

TEST_F(FileTest, DeleteOnCloseAndTempNames) {
  HANDLE h = Open("C:\\t.tmp", GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_NE(GetFileAttributesA("C:\\t.tmp"), INVALID_FILE_ATTRIBUTES);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesA("C:\\t.tmp"), INVALID_FILE_ATTRIBUTES);

  char name[MAX_PATH];
  // The number 0 asks the function to pick a free one, create the file and return the number. Only
  // three letters of the prefix are used, so "QORHS" gives "QOR".
  UINT n = GetTempFileNameA("C:\\", "QORHS", 0, name);
  ASSERT_NE(n, 0u);
  char expect[MAX_PATH];
  std::snprintf(expect, sizeof expect, "C:\\QOR%X.TMP", n);
  EXPECT_STREQ(name, expect);
  EXPECT_EQ(GetFileAttributesA(name), FILE_ATTRIBUTE_ARCHIVE);  // created, empty
  // The first file still exists, so its number is taken.
  UINT second = GetTempFileNameA("C:\\", "QORHS", 0, name);
  EXPECT_NE(second, n);
  // A given number is used as it is, in hex without padding: 0x1F becomes "1F".
  EXPECT_EQ(GetTempFileNameA("C:\\", "ab", 0x1F, name), 0x1Fu);
  EXPECT_STREQ(name, "C:\\ab1F.TMP");
  EXPECT_EQ(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);  // a given number creates nothing
  EXPECT_EQ(GetTempFileNameA("C:\\missing", "ab", 0, name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

TEST_F(FileTest, InjectedFaultsFailTheirCountThenClear) {
  WriteHost("f.txt", "x");
  // The fault is good for two opens. The two below use it up, the third goes through and does not
  // add to the hits.
  plat::testing::InjectFault fault(plat::testing::FileOp::Open, "*f.txt", ERROR_DISK_FULL, 2);
  EXPECT_EQ(Open("C:\\f.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_EQ(Open("C:\\F.TXT", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);  // pattern ignores case
  HANDLE h = Open("C:\\f.txt", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(fault.Hits(), 2);
}

TEST_F(FileTest, ForeignHolderLetsGoAtItsVirtualTime) {
  plat::testing::VirtualClock clock(1000);
  WriteHost("held.txt", "x");
  plat::testing::ForeignHold hold("C:\\held.txt", GENERIC_READ | GENERIC_WRITE, 0, 3000);
  EXPECT_EQ(Open("C:\\held.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(DeleteFileA("C:\\held.txt"));
  // The clock goes from 1000 to 3000, exactly the hold's end, so the file is already free at that
  // moment and not just after it.
  clock.Advance(2000);
  HANDLE h = Open("C:\\held.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

// Canonicalizing works on text alone. A ".." does not climb above a drive root or a share, and the
// URL stays as it was because only backslashes separate parts.
TEST(PathText, CanonicalizeAndUrlEscapes) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\a\\..\\b\\.\\c", "C:\\b\\c"},
      {"C:\\..\\x", "C:\\x"},
      {"\\\\srv\\share\\..\\y", "\\\\srv\\share\\y"},
      {"a\\b\\..\\", "a\\"},
      {"http://h/a/../b", "http://h/a/../b"},
  };
  for (auto& c : cases) {
    char out[MAX_PATH];
    ASSERT_TRUE(PathCanonicalizeA(out, c.in)) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char esc[64];
  DWORD n = sizeof esc;
  ASSERT_EQ(UrlEscapeA("a b%c", esc, &n, URL_ESCAPE_SPACES_ONLY), 0);
  EXPECT_STREQ(esc, "a%20b%c");
  // Room for 3 is too little: "a%20b" has 5 characters, and the count comes back as 6.
  n = 3;
  EXPECT_NE(UrlEscapeA("a b", esc, &n, URL_ESCAPE_SPACES_ONLY), 0);
  EXPECT_EQ(n, 6u);  // needed, with the terminator
  // A writable array, since the unescaping happens in place. What follows the question mark is
  // left escaped.
  char u[] = "a%20b?c%20d";
  ASSERT_EQ(UrlUnescapeA(u, nullptr, nullptr, URL_UNESCAPE_INPLACE | URL_DONT_UNESCAPE_EXTRA_INFO), 0);
  EXPECT_STREQ(u, "a b?c%20d");
}

TEST_F(FileTest, FullPathAndCurrentFolder) {
  ASSERT_TRUE(CreateDirectoryA("C:\\work", nullptr));
  char saved[4096];
  // The current folder belongs to the whole process, so it is kept here and put back at the end
  // for the tests that follow.
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\work"));
  char buf[MAX_PATH];
  char* part = nullptr;
  // The folder "sub" does not exist: the name is joined to the current folder and reduced as text.
  // The last argument receives a pointer into buf, at the file name.
  DWORD n = GetFullPathNameA("sub\\..\\x.txt", MAX_PATH, buf, &part);
  EXPECT_EQ(n, std::strlen("C:\\work\\x.txt"));
  EXPECT_STREQ(buf, "C:\\work\\x.txt");
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part, "x.txt");
  // "C:\a" has 4 characters, and the size needed counts the terminator. On success the returned
  // length leaves it out, as above.
  EXPECT_EQ(GetFullPathNameA("C:\\a", 2, buf, nullptr), 5u);  // size needed
  EXPECT_GT(GetCurrentDirectoryA(MAX_PATH, buf), 0u);
  EXPECT_STREQ(buf, "C:\\work");
  ASSERT_EQ(::chdir(saved), 0);
}
}  // namespace

namespace {
TEST(ModulePath, ExecutableInWindowsFormAndShortBuffers) {
  char buf[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::strncmp(buf, "C:\\", 3), 0);
  EXPECT_NE(std::strstr(buf, "tests_platform_fs"), nullptr);

  plat::testing::ScopedDriveRoot drive("/opt");
  // With /opt as the drive root this reads "C:\App\QORHS.exe", which is 3 + 4 + 9 = 16 characters.
  plat::testing::ScopedModulePath exe("/opt/App/QORHS.exe");
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, MAX_PATH), 16u);
  EXPECT_STREQ(buf, "C:\\App\\QORHS.exe");
  SetLastError(0);
  // A short buffer gets a cut but terminated name: 7 characters and the terminator fill the 8. The
  // return value is then the buffer size, and the last error tells the cut from a full fit.
  EXPECT_EQ(GetModuleFileNameA(nullptr, buf, 8), 8u);
  EXPECT_STREQ(buf, "C:\\App\\");
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  WCHAR w[MAX_PATH];
  EXPECT_EQ(GetModuleFileNameW(nullptr, w, MAX_PATH), 16u);
  EXPECT_EQ(std::u16string(w), u"C:\\App\\QORHS.exe");
  // An arbitrary value that is no loaded module; only null stands for the executable.
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x40), buf, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}
}  // namespace
