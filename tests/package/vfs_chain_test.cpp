// The whole chain over one virtual file table: the core helpers, file opening,
// the lookups and the retrying wrappers.
#include "core/file.h"
#include "tests/package/vfs_fakes.h"
#include "package/vfsfile.h"
#include "core/heap.h"
#include "core/fileext.h"
#include "core/pathurl.h"
#include "package/vfs.h"

#include <plat/file.h>
#include <plat/handles.h>
#include <plat/heap.h>

#include <cstring>

#include "platform/fs/fs_fixture.h"

namespace {
// Runs the existence check, heap reading, file opening and folder copying over one drive that has
// a virtual file table beside its disk files. SetUp prepares the drive first and then stores a
// four-byte file in the table. The tests reach that entry and a disk file through the same calls,
// and tell them apart by the kind of handle they get.
class ChainTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    table_.Put("C:\\QORCVFS\\PID.1\\img\\logo.png", std::string("\x89PNG", 4));
  }
  FakeVirtualFileTable table_;
};

TEST_F(ChainTest, VirtualFilesReadLikeDiskFiles) {
  // The scheme, the forward slashes and the ./ step must all be normalised away before this
  // matches the exact key stored in SetUp.
  const char* path = "qor:C:/QORCVFS/PID.1/img/./logo.png";
  EXPECT_TRUE(QORFileExists(path));
  BYTE* data = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(ReadFileToHeap(path, &data, &size));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(data, "\x89PNG", 4), 0);
  // ReadFileToHeap hands over a block of the process heap, which the caller has to free.
  HeapFree(GetProcessHeap(), 0, data);
  EXPECT_TRUE(CheckFileAccess(path, 1));
  EXPECT_EQ(GetFileSizeByPath(path), 4u);

  HANDLE h = CreateFileExt("file:///C:/QORCVFS/PID.1/img/logo.png", GENERIC_READ, 0, OPEN_EXISTING, 0, TRUE);
  EXPECT_TRUE(IsVFSHandle(h));
  VFSCloseHandle(&h);
  EXPECT_EQ(plat::OpenHandleCount(), 0u);
}

TEST_F(ChainTest, DiskFilesBesideTheTable) {
  ASSERT_TRUE(CreateParentDirectory("C:\\data\\in\\a.txt"));
  WriteHost("data/in/a.txt", "disk");
  HANDLE h = CreateFileExt("qor:C:\\data\\in\\a.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, TRUE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(IsVFSHandle(h));
  EXPECT_EQ(VFSGetFileSize(h), 4u);
  VFSCloseHandle(&h);
  // The copy keeps the subfolder, so C:\data\in\a.txt arrives as C:\copy\in\a.txt.
  EXPECT_TRUE(CopyFolderTree("C:\\data", "C:\\copy", "*.txt", 0, 1));
  EXPECT_EQ(ReadHost("copy/in/a.txt"), "disk");
  EXPECT_FALSE(QORFileExists("C:\\data\\in"));
  EXPECT_TRUE(QORFileExists("qor:C:\\copy\\in\\a.txt"));
}
}  // namespace
