// Version banner, version tag and the random seed.
#include "core/sysprobe.h"

#include <gtest/gtest.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/registry.h>
#include <plat/testing/clock.h>
#include <plat/testing/system.h>

#include <cstring>
#include <regex>
#include <string>

namespace {

TEST(SysProbe, BannerNamesVersionsAndCodePage) {
  char banner[512];
  size_t n = FormatVersionBanner(banner, sizeof banner);
  EXPECT_EQ(n, std::strlen(banner));
  // The whole banner has to match, not just a part. The parentheses before the code page may be
  // empty.
  EXPECT_TRUE(std::regex_match(
      banner, std::regex(R"(QORHS Version: 3\.7\.132 - QOR Version: 2\.5 - Windows version: \d+\.\d+\.\d+\.2 \(.*\) - Code Page: \d+)")))
      << banner;
  char small[20];
  // The result is the number of characters written, not the number needed: 20 bytes hold 19
  // characters and the terminator.
  EXPECT_EQ(FormatVersionBanner(small, sizeof small), 19u);
  EXPECT_STREQ(small, "QORHS Version: 3.7.");
}

TEST(SysProbe, VersionTestsOnTheFixedVersion) {
  OsVersionInfo v;
  QueryOsVersion(&v);
  EXPECT_EQ(v.platformId, 2u);
  EXPECT_EQ(v.major, 10u);
  EXPECT_TRUE(IsWindowsVistaOrLater());
  EXPECT_TRUE(IsWindowsXPOrLater());
  char banner[512];
  FormatVersionBanner(banner, sizeof banner);
  // Only the tail is compared here; the test above covers the start of the banner.
  EXPECT_NE(std::strstr(banner, "Windows version: 10.0.19045.2 () - Code Page: 1252"), nullptr) << banner;
}

TEST(SysProbe, OldVersionsTakeTheirBranches) {
  // The Vista limit lies between 5.1 and 6.0. For the other test 5.0 passes like 5.1, and 4.0 is
  // the one that fails.
  struct Case {
    DWORD major, minor;
    BOOL vista, xp;
  } cases[] = {{6, 0, TRUE, TRUE}, {5, 1, FALSE, TRUE}, {5, 0, FALSE, TRUE}, {4, 0, FALSE, FALSE}};
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so each case sets its own version.
    plat::testing::ScopedVersion v(c.major, c.minor, 1000);
    EXPECT_EQ(IsWindowsVistaOrLater(), c.vista) << c.major << "." << c.minor;
    EXPECT_EQ(IsWindowsXPOrLater(), c.xp) << c.major << "." << c.minor;
  }
}

TEST(SysProbe, DynamicEntryPointsLoad) {
  ASSERT_TRUE(LoadDynamicAPIs());
  EXPECT_NE(GetDynamicAPI("GetProcessMemoryInfo"), nullptr);
  EXPECT_NE(GetDynamicAPI("CheckTokenMembership"), nullptr);
  EXPECT_EQ(GetDynamicAPI("NotInTheTable"), nullptr);
  EXPECT_TRUE(FreeDynamicAPIs());
  // A name that resolved before gives null once the table is freed, so lookups have to come
  // between loading and freeing.
  EXPECT_EQ(GetDynamicAPI("GetProcessMemoryInfo"), nullptr);
}

// The framework builds a new fixture, and with it a new store_, for each test, so each one sets up
// the keys it needs.
class RegistryProbe : public ::testing::Test {
 protected:
  plat::testing::ScopedRegistry store_;
  void SetIEVersion(const char* text) {
    HKEY k = nullptr;
    // Creating a key that exists just opens it, so repeated calls replace the version. A failed
    // ASSERT leaves this helper only; the calling test goes on.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(k, "Version", text), ERROR_SUCCESS);
    RegCloseKey(k);
  }
};

TEST_F(RegistryProbe, InternetExplorerVersionCheck) {
  EXPECT_TRUE(CheckIEVersion());  // the key is absent here: that passes
  // The limit falls between 5.0 and 5.50. "11.0" shows that the major part is compared as a
  // number, since as text it would sort before "5". Text without a number passes, like the absent
  // key.
  struct Case {
    const char* text;
    BOOL ok;
  } cases[] = {{"5.0.2920.0", FALSE}, {"5.50.4134.600", TRUE}, {"11.0.19041.1", TRUE}, {"4.72.3110.8", FALSE},
               {"6.0.2900.2180", TRUE}, {"garbage", TRUE}};
  for (const Case& c : cases) {
    SetIEVersion(c.text);
    EXPECT_EQ(CheckIEVersion(), c.ok) << c.text;
  }
}

TEST_F(RegistryProbe, SetStringStoresWithoutTerminator) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\QORHS", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(k, "Name", "texto"), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // A null data pointer asks for type and size alone. The 5 bytes are the letters of "texto", so a
  // reader has to add the terminator itself.
  ASSERT_EQ(RegQueryValueExA(k, "Name", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 5u);
  RegCloseKey(k);
}

TEST_F(RegistryProbe, RecursiveDelete) {
  HKEY k = nullptr;
  // A has two subkeys, so the delete must go down a level and cope with a list that shrinks as it
  // works. Keep lies beside App and shows that the delete stays inside its own branch.
  for (const char* path : {"Software\\App\\A\\A1", "Software\\App\\A\\A2", "Software\\App\\B",
                           "Software\\Keep"}) {
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetString(k, "v", "x");
    RegCloseKey(k);
  }
  EXPECT_EQ(RegDeleteKeyRecursive(HKEY_CURRENT_USER, "Software\\Missing"), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKeyRecursive(HKEY_CURRENT_USER, "Software\\App"), static_cast<LONG>(ERROR_SUCCESS));
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\App", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Keep", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST(SysProbe, ProcessEnumeratorLoadsPsapiOrToolhelp) {
  // Version 10 takes the psapi way and version 4 the toolhelp way, so both are loaded on one
  // machine.
  for (DWORD major : {10u, 4u}) {
    plat::testing::ScopedVersion v(major, 0, 1000);
    // Zeroed raw memory stands in for a constructor, so flags and pointers start out as false and
    // null.
    auto* e = static_cast<ProcessEnumerator*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ProcessEnumerator)));
    ASSERT_TRUE(ProcessEnumInit(e));
    EXPECT_EQ(e->state, 0);
    if (major >= 5) {
      EXPECT_TRUE(e->psapiLoaded);
      ASSERT_NE(e->enumProcesses, nullptr);
      // needed comes back in bytes, not in process ids.
      DWORD pids[4096], needed = 0;
      EXPECT_TRUE(e->enumProcesses(pids, sizeof pids, &needed));
      EXPECT_GT(needed, 0u);
    } else {
      EXPECT_TRUE(e->toolhelpLoaded);
      ASSERT_NE(e->createSnapshot, nullptr);
      HANDLE snap = e->createSnapshot(TH32CS_SNAPPROCESS, 0);
      PROCESSENTRY32 pe{};
      // Process32First fails unless the size is filled in beforehand.
      pe.dwSize = sizeof pe;
      EXPECT_TRUE(e->process32First(snap, &pe));
      CloseHandle(snap);
    }
    ProcessEnumFreeModules(e);
    ProcessEnumClear(e);
    EXPECT_FALSE(e->psapiLoaded || e->toolhelpLoaded);
    // Both this block and e are left to ProcessEnumFree; the test frees neither itself.
    e->list = HeapAlloc(GetProcessHeap(), 0, 64);
    ProcessEnumFree(e);
  }
}

TEST(SysProbe, VersionTag) {
  // Has to start out empty, because a filled buffer is kept as it is: the last call passes 9, 9, 9
  // and changes nothing.
  char tag[64] = {};
  EXPECT_TRUE(GetVersionTag(tag, sizeof tag, nullptr, 0x12, 0xABCD, 7));
  // The numbers appear as four hex digits each, so 0x12 becomes 0012. A configured text, as in the
  // next call, replaces the whole pattern.
  EXPECT_STREQ(tag, ".QOR{0012.0000.ABCD.0007}");
  char configured[64] = {};
  EXPECT_TRUE(GetVersionTag(configured, sizeof configured, "MyTag", 1, 2, 3));
  EXPECT_STREQ(configured, "MyTag");
  // An already filled tag stays.
  EXPECT_TRUE(GetVersionTag(tag, sizeof tag, nullptr, 9, 9, 9));
  EXPECT_STREQ(tag, ".QOR{0012.0000.ABCD.0007}");
}

TEST(SysProbe, RandomSeedDependsOnTickAndText) {
  // Holds the tick still, so equal texts give equal seeds until Advance moves it by one.
  plat::testing::VirtualClock clock(1000);
  int a = GenerateRandomSeed("instance text");
  EXPECT_EQ(GenerateRandomSeed("instance text"), a);
  EXPECT_NE(GenerateRandomSeed("other text"), a);
  clock.Advance(1);
  EXPECT_NE(GenerateRandomSeed("instance text"), a);
  EXPECT_EQ(SeedRandom(), GenerateRandomSeed(""));
  EXPECT_EQ(SeedRandomFromInstance("{guid}"), SeedRandomFromInstance("{guid}"));
}

}  // namespace
