// Starting an extracted program: the path is run as given, never split or
// passed through a shell.
#include "startup/spawn.h"

#include <plat/errors.h>
#include <plat/file.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/fs/fs_fixture.h"

namespace {
using SpawnTest = DriveFixture;

TEST_F(SpawnTest, RunsTheRightProgramWithBlanksInItsPath) {
  std::string marker = Host("marker.txt");
  std::string decoy = Host("decoy.txt");
  // A program at "C:\my" would run if the path were split at its blank.
  WriteHost("my", "#!/bin/sh\necho decoy > '" + decoy + "'\n");
  ::chmod(Host("my").c_str(), 0755);
  std::filesystem::create_directories(Host("my dir/tools"));
  // Written without the execute bit, as extraction writes files.
  WriteHost("my dir/tools/run me.exe", "#!/bin/sh\nsleep 0.2\necho \"ran $0 $#\" > '" + marker + "'\n");
  DWORD exitCode = 77;
  ASSERT_TRUE(QORSpawnProcess("C:\\my dir\\tools\\run me.exe", TRUE, &exitCode));
  // With wait the program has finished when the call returns.
  EXPECT_EQ(ReadHost("marker.txt"), "ran " + Host("my dir/tools/run me.exe") + " 0\n");
  EXPECT_EQ(exitCode, 0u);
  EXPECT_FALSE(std::filesystem::exists(decoy));
}

TEST_F(SpawnTest, MissingProgramsFail) {
  EXPECT_FALSE(QORSpawnProcess("C:\\none.exe", TRUE, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(QORSpawnProcess("", FALSE, nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\folder.exe", nullptr));
  EXPECT_FALSE(QORSpawnProcess("C:\\folder.exe", FALSE, nullptr));
}
}  // namespace
