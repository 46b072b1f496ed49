// Drives and file identity.
#include <plat/file.h>
#include <plat/volume.h>

#include "platform/fs/fs_fixture.h"

#include <unistd.h>

#include <cstring>

namespace {

using VolumeTest = DriveFixture;

TEST_F(VolumeTest, OneDriveWithADeviceName) {
  // Bit 0 stands for A:, so 0x4 is bit 2, drive C: alone.
  EXPECT_EQ(GetLogicalDrives(), 0x4u);
  char name[64];
  std::memset(name, 'x', sizeof name);
  const DWORD n = QueryDosDeviceA("c:", name, sizeof name);
  // The device name has 23 characters and the answer is 25: it counts the name's NUL and a second
  // one that ends the list. The 'x' fill shows that name[24] was really written.
  EXPECT_EQ(n, std::strlen("\\Device\\HarddiskVolume1") + 2);
  EXPECT_STREQ(name, "\\Device\\HarddiskVolume1");
  EXPECT_EQ(name[n - 1], 0);
  EXPECT_EQ(QueryDosDeviceA("D:", name, sizeof name), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(QueryDosDeviceA("C:", name, 8), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST_F(VolumeTest, IdentityFollowsTheFileNotTheName) {
  WriteHost("a.txt", "a");
  WriteHost("b.txt", "b");
  ASSERT_EQ(::link(Host("a.txt").c_str(), Host("hard.txt").c_str()), 0);
  ULONGLONG d1 = 0, i1 = 0, d2 = 0, i2 = 0;
  ASSERT_TRUE(GetFileIdentityA("C:\\a.txt", &d1, &i1));
  // No folder x exists, so "x/.." has to be folded away in the path text before the host sees it.
  // Forward slashes and a lower-case drive letter are accepted too.
  ASSERT_TRUE(GetFileIdentityA("c:/x/../hard.txt", &d2, &i2));
  EXPECT_EQ(d1, d2);
  EXPECT_EQ(i1, i2);
  ASSERT_TRUE(GetFileIdentityA("C:\\b.txt", &d2, &i2));
  EXPECT_NE(i1, i2);
  // Unlike the listing patterns, this lookup respects the case of the file name.
  EXPECT_FALSE(GetFileIdentityA("C:\\A.TXT", &d2, &i2));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A missing folder on the way gives a different error from a missing file in an existing folder.
  EXPECT_FALSE(GetFileIdentityA("C:\\none\\a.txt", &d2, &i2));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
