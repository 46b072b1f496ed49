// The file helpers that see virtual files beside disk files.
#include "package/vfsfile.h"

#include "core/crypto.h"
#include "core/pathurl.h"
#include "package/vfs.h"
#include "tests/package/vfs_fakes.h"

#include <plat/file.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/testing/files.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/fs/fs_fixture.h"

namespace {
using FileHelpers = DriveFixture;

// Tests the helpers that accept disk paths, virtual files and web addresses alike: existence
// checks, reading into heap memory, downloads, MD5 of open handles and path lookups. Disk files
// are written to the fixture drive, while an in-memory table and a counting web access are
// installed only for the scope that needs them, so what is installed decides what a helper can
// find. Md5Hex supplies the expected digests from bytes in memory; its buffer holds 32 digits and
// the terminator.
std::string Md5Hex(const std::string& s) {
  char hex[33];
  MD5Hex(static_cast<DWORD>(s.size()), s.data(), hex);
  return hex;
}

TEST_F(FileHelpers, FileExistsTellsFilesFromFoldersAndKnowsTheScheme) {
  WriteHost("a.txt", "x");
  ASSERT_TRUE(CreateDirectoryA("C:\\dir", nullptr));
  EXPECT_TRUE(QORFileExists("C:\\a.txt"));
  EXPECT_TRUE(QORFileExists("qor:C:\\a.txt"));
  // For a disk file neither the case of the scheme nor that of the drive letter matters.
  EXPECT_TRUE(QORFileExists("QOR:c:/a.txt"));
  EXPECT_FALSE(QORFileExists("C:\\dir"));
  EXPECT_FALSE(QORFileExists("C:\\missing.txt"));
  EXPECT_FALSE(QORFileExists(""));
  EXPECT_FALSE(QORFileExists(nullptr));
}

// Web addresses are probed, never downloaded, and only when a web access exists.
TEST_F(FileHelpers, FileExistsProbesWebAddressesWithoutDownloading) {
  EXPECT_FALSE(QORFileExists("http://127.0.0.1/good.txt"));  // no web access: not found
  FakeWebAccess web;
  EXPECT_TRUE(QORFileExists("http://127.0.0.1/good.txt"));
  EXPECT_TRUE(QORFileExists("qor:www.good.example/x"));
  EXPECT_FALSE(QORFileExists("https://127.0.0.1/bad.txt"));
  EXPECT_FALSE(QORFileExists("relative\\name.txt"));  // neither local nor web
  // The three web addresses asked after the web access was installed give three probes; the
  // relative name is turned down without one.
  EXPECT_EQ(web.probes, 3);
  EXPECT_EQ(web.downloads, 0);
}

TEST_F(FileHelpers, FileExistsAsksTheVirtualFileTable) {
  FakeVirtualFileTable table;
  table.Put("C:\\vfs\\a.png", "png");
  EXPECT_TRUE(QORFileExists("qor:C:\\vfs\\a.png"));
  EXPECT_TRUE(QORFileExists("qor:C:/vfs/./a.png"));  // looked up under its normalised key
  EXPECT_FALSE(QORFileExists("qor:C:\\vfs\\b.png"));
}

TEST_F(FileHelpers, ReadFileToHeapReadsWholeFilesWithSpareZeros) {
  WriteHost("empty.txt", "");
  BYTE* data = nullptr;
  // Starts at 77 so that the 0 below proves the call wrote the size.
  DWORD size = 77;
  ASSERT_TRUE(ReadFileToHeap("C:\\empty.txt", &data, &size));
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 0u);
  // An empty file still gives a block, so success without content differs from the null pointer of
  // a failure, and the block must be freed. At least 516 zero bytes follow the contents here.
  EXPECT_GE(HeapSize(GetProcessHeap(), 0, data), 516u);
  for (int i = 0; i < 516; ++i) ASSERT_EQ(data[i], 0) << i;
  HeapFree(GetProcessHeap(), 0, data);

  WriteHost("t.txt", std::string("abc\0def", 7));
  // The zero inside the contents shows that the size counts bytes and does not stop at the first
  // terminator.
  ASSERT_TRUE(ReadFileToHeap("qor:C:\\t.txt", &data, &size));
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(std::memcmp(data, "abc\0def", 7), 0);
  EXPECT_EQ(data[7], 0);
  HeapFree(GetProcessHeap(), 0, data);

  size = 5;
  // The pointer still holds the block freed above, so a failure has to reset it to null, and the
  // size to 0, or the caller could use or free it again.
  EXPECT_FALSE(ReadFileToHeap("C:\\missing", &data, &size));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_FALSE(ReadFileToHeap("C:\\t.txt", nullptr, &size));
  EXPECT_EQ(plat::OpenHandleCount(), 0u);
}

TEST_F(FileHelpers, ReadFileToHeapFailsWhenAReadFails) {
  WriteHost("s.txt", "data");
  // The read fails and not the open, so the helper already holds a file handle that it has to
  // close on its way out.
  plat::testing::InjectFault fault(plat::testing::FileOp::Read, "*/s.txt", ERROR_INVALID_HANDLE, 1);
  // The outputs start with values no failure should leave, so null and 0 afterwards prove they
  // were reset.
  BYTE* data = reinterpret_cast<BYTE*>(1);
  DWORD size = 9;
  EXPECT_FALSE(ReadFileToHeap("C:\\s.txt", &data, &size));
  EXPECT_EQ(fault.Hits(), 1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  // The error of the failed read must outlast the closing of the file, or the caller would see the
  // wrong reason.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat::OpenHandleCount(), 0u);  // the file was closed
}

TEST_F(FileHelpers, ReadFileToHeapReadsVirtualFiles) {
  FakeVirtualFileTable table;
  table.Put("C:\\vfs\\v.txt", std::string("virt\0ual", 8));
  BYTE* data = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(ReadFileToHeap("qor:C:/vfs/v.txt", &data, &size));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), std::string("virt\0ual", 8));
  EXPECT_EQ(data[size], 0);
  HeapFree(GetProcessHeap(), 0, data);
  EXPECT_EQ(plat::OpenHandleCount(), 0u);
}

TEST_F(FileHelpers, DownloadToCacheFileNeedsAWebAccess) {
  char path[MAX_PATH + 1] = {};
  EXPECT_FALSE(DownloadToCacheFile("http://127.0.0.1/x", path));
  // Without a web access the call reports ERROR_PROC_NOT_FOUND, and no download is tried.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  FakeWebAccess web;
  EXPECT_FALSE(DownloadToCacheFile("http://127.0.0.1/x", path));
  EXPECT_EQ(web.downloads, 1);
  // An empty address is refused before the web access is asked, so the count stays at 1.
  EXPECT_FALSE(DownloadToCacheFile("", path));
  EXPECT_EQ(web.downloads, 1);
}

TEST_F(FileHelpers, MD5OfFileEqualsHexOfSameBytes) {
  std::string path = "C:\\md5_file.bin";
  std::string data(100000, 0);
  // Since 31 is odd, the pattern runs through all 256 byte values, zero and those above 127
  // included.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + 7);
  HANDLE f = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD w = 0;
  ASSERT_TRUE(WriteFile(f, data.data(), static_cast<DWORD>(data.size()), &w, nullptr));
  // The write left the position at the end of the file, and MD5OfFile hashes from the current
  // position, so it is moved back first.
  SetFilePointer(f, 0, nullptr, FILE_BEGIN);
  char fromFile[33];
  ASSERT_TRUE(MD5OfFile(f, fromFile));
  EXPECT_EQ(std::string(fromFile), Md5Hex(data));
  // From the current position on.
  SetFilePointer(f, 1000, nullptr, FILE_BEGIN);
  ASSERT_TRUE(MD5OfFile(f, fromFile));
  EXPECT_EQ(std::string(fromFile), Md5Hex(data.substr(1000)));
  CloseHandle(f);
}

TEST_F(FileHelpers, MD5OfVirtualFile) {
  FakeVirtualFileTable table;
  std::string data(70000, 0);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
  table.Put("C:\\vfs\\big.bin", data);
  HANDLE h = CreateFileExt("qor:C:\\vfs\\big.bin", GENERIC_READ, 0, OPEN_EXISTING, 0, FALSE);
  ASSERT_TRUE(IsVFSHandle(h));
  char hex[33];
  // The same call takes a virtual handle, and 70000 bytes must give the digest of the bytes stored
  // in the table.
  ASSERT_TRUE(MD5OfFile(h, hex));
  EXPECT_EQ(std::string(hex), Md5Hex(data));
  VFSCloseHandle(&h);
}

// Gives each lookup test a drive with a virtual table beside it, so that one helper can be asked
// about both.
class VirtualLookups : public DriveFixture {
 protected:
  FakeVirtualFileTable table_;
};

TEST_F(VirtualLookups, TableLookupsNormaliseTheirPath) {
  table_.Put("C:\\app\\img\\a.png", "png");
  for (const char* p : {"C:\\app\\img\\a.png", "qor:C:/app/img/./a.png", "file:///C:/app/img/a.png",
                        "qor:C:\\app\\x\\..\\img\\a.png"})
    EXPECT_NE(QORHSVFSFindEntry(p), nullptr) << p;
  EXPECT_EQ(QORHSVFSFindEntry("C:\\app\\img\\A.png"), nullptr);  // exact names
  EXPECT_FALSE(QORHSVFSEntryExists(""));
  // The directory bit, 0x10, is not part of 0x85, which agrees with IsFSDirectory answering false.
  EXPECT_EQ(GetFileAttributesExt("qor:C:/app/img/a.png"), 0x85u);
  EXPECT_FALSE(IsFSDirectory("qor:C:/app/img/a.png"));
  EXPECT_EQ(GetFileAttributesA("C:\\app\\img\\a.png"), INVALID_FILE_ATTRIBUTES);  // never on the disk

  char out[16];
  // A cut path returns the buffer size, 16, for 15 characters and the terminator, while a path
  // that fits returns its length, 11 for C:\disk.txt. The virtual path keeps its scheme and the
  // disk path loses it.
  EXPECT_EQ(GetShortPathNameExt("qor:C:\\app\\img\\a.png", out, sizeof out), sizeof out);
  EXPECT_STREQ(out, "qor:C:\\app\\img\\");  // cut to the buffer (15 characters)
  WriteHost("disk.txt", "");
  char longOut[MAX_PATH];
  EXPECT_EQ(GetShortPathNameExt("qor:C:\\disk.txt", longOut, MAX_PATH), 11u);
  EXPECT_STREQ(longOut, "C:\\disk.txt");

  ASSERT_TRUE(CreateDirectoryA("C:\\d", nullptr));
  EXPECT_TRUE(IsFSDirectory("qor:C:\\d"));
  EXPECT_EQ(GetFileAttributesExt("relative"), INVALID_FILE_ATTRIBUTES);
  // The .. step, the slash and the case of the drive letter do not make paths differ.
  EXPECT_TRUE(IsSameFSFullPath("C:\\d\\..\\disk.txt", "c:/disk.txt"));
  // Letter case makes another name; a missing name is compared as text.
  EXPECT_FALSE(IsSameFSFullPath("C:\\disk.txt", "C:\\DISK.TXT"));
  EXPECT_TRUE(IsSameFSFullPath("C:\\none\\..\\x.txt", "C:/x.txt"));
  EXPECT_FALSE(IsSameFSFullPath("C:\\d", "C:\\e"));
  // Empty and null both stand for no path and count as the same.
  EXPECT_TRUE(IsSameFSFullPath("", nullptr));
  EXPECT_FALSE(IsSameFSFullPath("C:\\d", ""));
}
}  // namespace
