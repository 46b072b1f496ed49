// Special folders: shell first, registry as fallback.
#include "services/folders.h"

#include <gtest/gtest.h>
#include <plat/file.h>
#include <plat/registry.h>
#include <plat/testing/system.h>

#include <cstring>
#include <string>

using plat::testing::ScopedEnvironmentVariable;
using plat::testing::ScopedRegistry;

namespace {

class SpecialFolders : public ::testing::Test {
 protected:
  ScopedRegistry store_;
  // The ASSERTs leave only this helper when they fail; the calling test runs on. The size passed
  // leaves out the terminator, so an empty text is stored as zero bytes.
  void SetShellFolder(HKEY root, const char* value, const char* text) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(root, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                             static_cast<DWORD>(std::strlen(text))),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  std::string Get(DWORD id, DWORD* result = nullptr) {
    char out[MAX_PATH + 1];
    // Filling the buffer first proves that the call writes its own terminator, also when it
    // answers 0: an untouched buffer could not come back as an empty string.
    std::memset(out, 'x', sizeof out);
    DWORD r = GetSpecialFolderPath(id, out);
    if (result) *result = r;
    return out;
  }
};

TEST_F(SpecialFolders, TemporaryFolderWithoutTrailingBackslash) {
  char temp[MAX_PATH];
  DWORD n = GetTempPathA(sizeof temp, temp);
  ASSERT_GT(n, 1u);
  // GetTempPathA returns the length without the terminator, and its path ends in a backslash, so
  // index n - 1 is that backslash.
  temp[n - 1] = 0;
  DWORD r = 0;
  EXPECT_EQ(Get(13, &r), temp);
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(Get(14), temp);
}

TEST_F(SpecialFolders, UnknownIdAnswersZeroWithEmptyOutput) {
  for (DWORD id : {0u, 24u, 99u, 257u}) {
    // Starting from 7 shows that the 0 comes from the call.
    DWORD r = 7;
    EXPECT_EQ(Get(id, &r), "") << id;
    EXPECT_EQ(r, 0u) << id;
  }
}

TEST_F(SpecialFolders, ShellFoldersFollowTheEnvironment) {
  ScopedEnvironmentVariable appdata("APPDATA", "C:\\qorhs-test\\Roaming");
  ScopedEnvironmentVariable local("LOCALAPPDATA", "C:\\qorhs-test\\Local");
  DWORD r = 0;
  EXPECT_EQ(Get(3, &r), "C:\\qorhs-test\\Roaming");
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(Get(5), "C:\\qorhs-test\\Local");
  EXPECT_EQ(Get(1), "C:\\opt");
  // The program folder is appended without its drive: C:\opt becomes \opt below VirtualStore in
  // the local folder.
  EXPECT_EQ(Get(15), "C:\\qorhs-test\\Local\\VirtualStore\\opt");
}

TEST_F(SpecialFolders, RegistryFallback) {
  DWORD r = 7;
  EXPECT_EQ(Get(6, &r), "");  // registry only, and the value is absent
  EXPECT_EQ(r, 0u);
  // The same id is asked before and after the value is written, so the registry must be read on
  // every call and a miss must not be remembered.
  SetShellFolder(HKEY_CURRENT_USER, "Local Settings", "C:\\Settings\\Local");
  EXPECT_EQ(Get(6, &r), "C:\\Settings\\Local");
  EXPECT_EQ(r, 1u);
  EXPECT_EQ(Get(9, &r), "");  // no start menu here, nor a registry value
  EXPECT_EQ(r, 0u);
  SetShellFolder(HKEY_CURRENT_USER, "Start Menu", "C:\\Menu");
  EXPECT_EQ(Get(9), "C:\\Menu");
  // The common folders are looked up under the machine root, the user's own under
  // HKEY_CURRENT_USER.
  SetShellFolder(HKEY_LOCAL_MACHINE, "Common Desktop", "");
  EXPECT_EQ(Get(8, &r), "");  // an empty value counts as none
  EXPECT_EQ(r, 0u);
}

// These two ids return the length of the path where the others return 1, so a caller may test for
// nonzero but not for 1. The drive root keeps its backslash and counts 3.
TEST_F(SpecialFolders, WindowsAndSystemFoldersAnswerTheirLength) {
  DWORD r = 0;
  EXPECT_EQ(Get(255, &r), "C:\\");
  EXPECT_EQ(r, 3u);
  std::string system = Get(256, &r);
  EXPECT_EQ(r, system.size());
  EXPECT_EQ(system, "C:\\usr\\lib");
}

}  // namespace
