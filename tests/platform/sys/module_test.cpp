/*
 * Checks how libraries are found, counted and searched for entries, in two groups. The
 * BuiltinModules tests use modules with Windows system names that the platform layer provides
 * itself, whose entries are real functions or stubs that fail with a set code. The PluginTest
 * cases load real shared objects from a temporary folder that stands for the program's folder
 * while a ScopedModulePath is alive. Both go through the same LoadLibrary, GetProcAddress and
 * FreeLibrary calls, and the last error tells the kinds of failure apart.
 */
#include <plat/condvar.h>
#include <plat/errors.h>
#include <plat/module.h>
#include <plat/path.h>
#include <plat/resource.h>
#include <plat/sysinfo.h>
#include <plat/testing/files.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Returns a value that a test can recognise when it calls an entry through its pointer.
int Replacement() { return 77; }

// Folder, letter case and ".dll" are left out when a built-in name is compared: all three
// spellings of kernel32 here give one handle, while psapi gives another.
TEST(BuiltinModules, NamesIgnoreCaseAndExtension) {
  HMODULE k = LoadLibraryA("kernel32.dll");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(LoadLibraryA("KERNEL32"), k);
  EXPECT_EQ(GetModuleHandleA("C:\\Windows\\System32\\Kernel32.DLL"), k);
  EXPECT_NE(LoadLibraryA("psapi.dll"), k);
  EXPECT_TRUE(FreeLibrary(k));
  EXPECT_EQ(GetModuleHandleA("kernel32.dll"), k);  // built-in modules stay
}

// Looks only at presence: each module must load and each listed name must give a non-null address,
// whether it is a working function or a stub. An empty list asks only that the module loads.
TEST(BuiltinModules, StartUpTableIsComplete) {
  struct Need {
    const char* module;
    std::vector<const char*> names;
  } table[] = {
      {"RICHED20.DLL", {}},
      {"PSAPI.DLL", {"GetProcessMemoryInfo", "EnumProcesses", "EnumProcessModules", "GetModuleFileNameExA",
                     "GetModuleInformation"}},
      {"KERNEL32.DLL", {"SetProcessWorkingSetSize", "GetVolumeNameForVolumeMountPointA", "CreateToolhelp32Snapshot",
                        "Process32First", "Process32Next", "Module32First", "Module32Next",
                        "SleepConditionVariableSRW"}},
      {"USER32.DLL", {"GetLastInputInfo", "SetLayeredWindowAttributes", "UpdateLayeredWindow",
                      "AllowSetForegroundWindow"}},
      {"SHELL32.DLL", {"SHFormatDrive"}},
      {"SETUPAPI.DLL", {"CM_Get_Parent", "CM_Get_Device_IDA"}},
      {"ADVAPI32.DLL", {"CreateProcessWithLogonW", "QueryServiceStatusEx", "QueryServiceStatus", "DeleteService",
                        "CreateServiceA", "ControlService", "OpenSCManagerA", "OpenServiceA", "StartServiceA",
                        "CloseServiceHandle", "OpenProcessToken", "GetTokenInformation", "LookupAccountSidA",
                        "AllocateAndInitializeSid", "CheckTokenMembership"}},
      {"ICMP.DLL", {"IcmpCreateFile", "IcmpCloseHandle", "IcmpSendEcho"}},
      {"DNSAPI.DLL", {"DnsQuery_A", "DnsRecordListFree"}},
      {"NETAPI32.DLL", {"NetStatisticsGet", "NetApiBufferFree"}},
      {"URLMON.DLL", {"CoInternetSetFeatureEnabled"}},
      {"DSOUND.DLL", {"DllGetClassObject"}},
      {"OLEAUT32.DLL", {"SetOaNoCache"}},
  };
  for (const Need& n : table) {
    HMODULE m = LoadLibraryA(n.module);
    ASSERT_NE(m, nullptr) << n.module;
    for (const char* name : n.names) EXPECT_NE(GetProcAddress(m, name), nullptr) << n.module << " " << name;
  }
}

TEST(BuiltinModules, EntriesAreThePlatformFunctionsOrFailingStubs) {
  HMODULE k = GetModuleHandleA("kernel32");
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "GetNativeSystemInfo")),
            reinterpret_cast<void*>(&GetNativeSystemInfo));
  EXPECT_EQ(GetProcAddress(k, "getnativesysteminfo"), nullptr);  // entry names keep their case
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // MAKEINTRESOURCEA puts a small number where the name pointer goes, which asks for an entry by
  // ordinal. Ordinal 1 exists in this module and 999 does not.
  EXPECT_NE(GetProcAddress(k, MAKEINTRESOURCEA(1)), nullptr);
  EXPECT_EQ(GetProcAddress(k, MAKEINTRESOURCEA(999)), nullptr);

  using Logon = BOOL (*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR, void*, void*);
  auto logon = reinterpret_cast<Logon>(GetProcAddress(LoadLibraryA("advapi32"), "CreateProcessWithLogonW"));
  ASSERT_NE(logon, nullptr);
  // Cleared first, so the code checked after the call must have been set by the stub itself.
  SetLastError(0);
  EXPECT_FALSE(logon(nullptr, nullptr, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);

  using Scm = void* (*)(const char*, const char*, DWORD);
  auto scm = reinterpret_cast<Scm>(GetProcAddress(LoadLibraryA("advapi32"), "OpenSCManagerA"));
  SetLastError(0);
  // The stub fails in the manner of its own return type: a null pointer here, FALSE for the logon
  // call above.
  EXPECT_EQ(scm(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);

  using Format = DWORD (*)(HWND, UINT, UINT, UINT);
  auto format = reinterpret_cast<Format>(GetProcAddress(LoadLibraryA("shell32"), "SHFormatDrive"));
  // This stub reports failure in its result and not through the last error; as a DWORD, -3 is
  // 0xFFFFFFFD.
  EXPECT_EQ(format(nullptr, 0, 0, 0), static_cast<DWORD>(-3));

  // Registering under an existing name replaces the entry, and the module is found without regard
  // to case or ".dll". Nothing here puts the former entry back, so later lookups in this process
  // should expect the replacement.
  plat::RegisterModuleExport("DNSAPI.DLL", "DnsQuery_A", reinterpret_cast<FARPROC>(&Replacement));
  auto dns = reinterpret_cast<int (*)()>(GetProcAddress(LoadLibraryA("dnsapi"), "DnsQuery_A"));
  EXPECT_EQ(dns(), 77);
}

TEST(BuiltinModules, AbsentLibrariesAreMissing) {
  for (const char* name : {"Avrt.dll", "traffic.dll", "VoiceEngineTestingDynamic.dll"}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << name;
  }
}

// Lays out a program folder "app" with a good plugin, one in a subfolder and a broken one, and
// beside it a "cwd" folder whose plugin must not be found by bare name.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qorhs_mod_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(root_ / "app" / "sub");
    fs::create_directories(root_ / "cwd");
    fs::copy_file(QORHS_TEST_PLUGIN, root_ / "app" / "plug.so", fs::copy_options::overwrite_existing);
    fs::copy_file(QORHS_TEST_PLUGIN, root_ / "app" / "sub" / "deep.so", fs::copy_options::overwrite_existing);
    fs::copy_file(QORHS_TEST_PLUGIN, root_ / "cwd" / "cwdonly.so", fs::copy_options::overwrite_existing);
    std::ofstream(root_ / "app" / "bad.so") << "not a shared object";
    std::ofstream(root_ / "app" / "app") << "stand-in executable";
    // While this object lives, "app/app" counts as the running executable, so bare library names
    // are looked up in "app". The file is never run; only its path matters.
    exe_ = std::make_unique<plat::testing::ScopedModulePath>((root_ / "app" / "app").string());
    char cwd[MAX_PATH];
    // Kept because one test changes the working folder, which belongs to the whole process.
    GetCurrentDirectoryA(sizeof cwd, cwd);
    savedCwd_ = cwd;
  }
  void TearDown() override {
    // The working folder is restored first, since a test may have left it inside root_, which is
    // deleted last.
    SetCurrentDirectoryA(savedCwd_.c_str());
    exe_.reset();
    fs::remove_all(root_);
  }
  fs::path root_;
  std::unique_ptr<plat::testing::ScopedModulePath> exe_;
  std::string savedCwd_;
};

TEST_F(PluginTest, LoadsBesideTheExecutableAndCounts) {
  HMODULE h = LoadLibraryA("plug.dll");  // a missing ".dll" is tried as ".so"
  ASSERT_NE(h, nullptr) << GetLastError();
  auto answer = reinterpret_cast<int (*)(int)>(GetProcAddress(h, "QorhsPluginAnswer"));
  ASSERT_NE(answer, nullptr);
  // Calling into the plugin shows that the address leads to runnable code and not merely to
  // something non-null.
  EXPECT_EQ(answer(20), 41);
  EXPECT_EQ(GetProcAddress(h, "NoSuchEntry"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // A loaded shared object has no entries by ordinal, unlike the built-in kernel32.
  EXPECT_EQ(GetProcAddress(h, MAKEINTRESOURCEA(1)), nullptr);
  // The second load gives the same handle and raises its count to 2; GetModuleHandleA adds
  // nothing. Two frees therefore succeed, the third finds no such module, and the name is no
  // longer known.
  EXPECT_EQ(LoadLibraryA("plug.so"), h);
  EXPECT_EQ(GetModuleHandleA("plug.dll"), h);
  char file[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(h, file, sizeof file), 0u);
  EXPECT_EQ(std::string(file), plat::fs::ToWindowsPath(fs::canonical(root_ / "app" / "plug.so").string()));
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_TRUE(FreeLibrary(h));
  EXPECT_FALSE(FreeLibrary(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetModuleHandleA("plug.dll"), nullptr);
}

TEST_F(PluginTest, RelativeAndDrivePaths) {
  // A relative path with a folder starts from the executable's folder, not from the working
  // folder.
  HMODULE deep = LoadLibraryA("sub\\deep.dll");
  ASSERT_NE(deep, nullptr);
  std::string full = plat::fs::ToWindowsPath((root_ / "app" / "sub" / "deep.so").string());
  // The full path leads to the module already loaded, so the count is 2 and both frees below are
  // needed.
  EXPECT_EQ(LoadLibraryA(full.c_str()), deep);
  FreeLibrary(deep);
  FreeLibrary(deep);
}

TEST_F(PluginTest, NeverSearchesTheCurrentFolder) {
  std::string cwd = plat::fs::ToWindowsPath((root_ / "cwd").string());
  // Makes the plugin's folder the current one, so any search there would find the file and fail
  // the checks below.
  ASSERT_TRUE(SetCurrentDirectoryA(cwd.c_str()));
  for (const char* name : {"cwdonly.dll", "cwdonly.so", ".\\cwdonly.so"}) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA(name), nullptr) << name;
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND) << name;
  }
  // The same file loads by its full path, which shows that the refusals above came from the search
  // rule and not from the file.
  std::string explicitPath = cwd + "\\cwdonly.so";
  HMODULE h = LoadLibraryA(explicitPath.c_str());
  EXPECT_NE(h, nullptr);
  FreeLibrary(h);
}

TEST_F(PluginTest, NotASharedObject) {
  SetLastError(0);
  // A file that exists but cannot be loaded gives a different code from one that is not there, so
  // a caller can tell damage from absence.
  EXPECT_EQ(LoadLibraryA("bad.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(LoadLibraryA("missing.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(LoadLibraryW(u"missing.dll"), nullptr);
}

}  // namespace
