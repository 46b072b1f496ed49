// The mount table as the volume watcher reads it: mount points with the
// table's escapes undone, the file-system type after the separator whatever
// the number of optional fields, malformed lines skipped; network file
// systems told apart.
#include <gtest/gtest.h>
#include <plat/desktop.h>

#include <string>
#include <vector>

namespace {

struct MountCase {
  const char* line;
  const char* point;  // null: the line gives no mount
  const char* type;
};

class MountInfoLine : public ::testing::TestWithParam<MountCase> {};

TEST_P(MountInfoLine, GivesItsMountPointAndType) {
  const MountCase& c = GetParam();
  const std::vector<plat::desktop::Mount> mounts = plat::desktop::ParseMountInfo(c.line);
  if (c.point == nullptr) {
    EXPECT_TRUE(mounts.empty()) << c.line;
    return;
  }
  ASSERT_EQ(mounts.size(), 1u) << c.line;
  EXPECT_EQ(mounts[0].point, c.point);
  EXPECT_EQ(mounts[0].fsType, c.type);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MountInfoLine,
    ::testing::Values(
        MountCase{"30 22 8:17 / /run/media/usb rw,nosuid shared:5 - vfat /dev/sdb1 rw", "/run/media/usb", "vfat"},
        // No optional field, and two of them.
        MountCase{"30 22 8:17 / /srv/a rw - ext4 /dev/sdc1 rw", "/srv/a", "ext4"},
        MountCase{"30 22 8:17 / /srv/b rw shared:5 master:2 - xfs /dev/sdd rw", "/srv/b", "xfs"},
        // Blank, tab, line feed and backslash written as octal escapes.
        MountCase{"30 22 8:17 / /run/media/My\\040Disk\\011x\\012y\\134z rw - vfat /dev/sdb1 rw",
                  "/run/media/My Disk\tx\ny\\z", "vfat"},
        // An escape cut short stays as written.
        MountCase{"30 22 8:17 / /run/media/cut\\04 rw - vfat /dev/sdb1 rw", "/run/media/cut\\04", "vfat"},
        // No separator, nothing after it, a relative point, too few fields.
        MountCase{"30 22 8:17 / /run/media/x rw shared:5 vfat /dev/sdb1 rw", nullptr, nullptr},
        MountCase{"30 22 8:17 / /run/media/x rw shared:5 -", nullptr, nullptr},
        MountCase{"30 22 8:17 / media/x rw - vfat /dev/sdb1 rw", nullptr, nullptr},
        MountCase{"30 22 8:17 /", nullptr, nullptr}, MountCase{"", nullptr, nullptr}));

TEST(MountInfo, ATableGivesOneMountPerGoodLine) {
  const std::vector<plat::desktop::Mount> mounts = plat::desktop::ParseMountInfo(
      "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
      "garbage\n"
      "31 22 0:50 / /run/media/share rw - nfs4 srv:/x rw\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].point, "/");
  EXPECT_EQ(mounts[1].point, "/run/media/share");
  EXPECT_EQ(mounts[1].fsType, "nfs4");
}

TEST(MountInfo, NetworkFileSystemsAreToldApart) {
  for (const char* type : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"})
    EXPECT_TRUE(plat::desktop::IsNetworkFileSystem(type)) << type;
  for (const char* type : {"vfat", "ext4", "exfat", "ntfs3", "fuseblk", ""})
    EXPECT_FALSE(plat::desktop::IsNetworkFileSystem(type)) << type;
}

}  // namespace
