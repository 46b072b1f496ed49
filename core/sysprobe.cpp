// System probes: OS version, banner, version tag and the random seed.
#include "core/sysprobe.h"

#include <plat/clock.h>
#include <plat/codepage.h>
#include <plat/heap.h>
#include <plat/module.h>
#include <plat/process.h>
#include <plat/rand.h>
#include <plat/registry.h>
#include <plat/sysinfo.h>
#include <plat/thread.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Answers questions about the running system and does some start-up and clean-up chores around it.
// QueryOsVersion zero-fills its record before asking, so a failed query reads as version 0 on
// platform 0; the version tests, the banner and the instance seed build on that record. The
// seeding functions all end in GenerateRandomSeed. Optional system functions are loaded into a
// list behind a mutex, looked up by name and dropped together. The registry helpers stand apart,
// as does a process enumerator that picks one of two libraries.
void QueryOsVersion(OsVersionInfo* info) {
  std::memset(info, 0, sizeof *info);
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!GetVersionExA(&v)) return;
  info->major = v.dwMajorVersion;
  info->minor = v.dwMinorVersion;
  info->build = v.dwBuildNumber;
  info->platformId = v.dwPlatformId;
  std::snprintf(info->servicePack, sizeof info->servicePack, "%s", v.szCSDVersion);
}

BOOL IsWindowsVistaOrLater() {
  OsVersionInfo v;
  QueryOsVersion(&v);
  // Version 5.1 gives 0 and 6.0 gives 1. A failed query leaves platformId at 0 and so also gives
  // 0.
  return v.platformId == 2 && v.major > 5;
}

BOOL IsWindowsXPOrLater() {
  OsVersionInfo v;
  QueryOsVersion(&v);
  return v.platformId == 2 && v.major > 4;
}

size_t FormatVersionBanner(char* buffer, size_t size) {
  if (!buffer || !size) return 0;
  OsVersionInfo v;
  QueryOsVersion(&v);
  int n = std::snprintf(buffer, size,
                        "QORHS Version: %u.%u.%u - QOR Version: %u.%u - Windows version: %d.%d.%d.%d (%s) - Code "
                        "Page: %d",
                        kQORHSVersionMajor, kQORHSVersionMinor, kQORHSVersionBuild, kQORVersionMajor, kQORVersionMinor,
                        static_cast<int>(v.major), static_cast<int>(v.minor), static_cast<int>(v.build),
                        static_cast<int>(v.platformId), v.servicePack, static_cast<int>(GetACP()));
  if (n < 0) return 0;
  // snprintf returns the length the full text would need, so a cut banner has to report what is
  // really in the buffer: with size 16 the result is 15.
  return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

BOOL GetVersionTag(char* tag, size_t size, const char* configured, DWORD publisherId, DWORD applicationId,
                   DWORD applicationPlatformId) {
  if (!tag || !size) return 0;
  if (configured && *configured) {
    std::snprintf(tag, size, "%s", configured);
  }
  // Reads tag even when nothing is configured, so the caller must pass it initialised: an empty
  // string to have the tag built, or text to keep. Ids 0x12 and 0x34 with platform 1 give
  // .QOR{0012.0000.0034.0001}.
  if (!tag[0]) {
    std::snprintf(tag, size, ".QOR{%04X.%04X.%04X.%04X}", static_cast<unsigned>(publisherId), 0u,
                  static_cast<unsigned>(applicationId), static_cast<unsigned>(applicationPlatformId));
  }
  return 1;
}

int GenerateRandomSeed(const char* text) {
  uint32_t h = 0;
  char ticks[16];
  std::snprintf(ticks, sizeof ticks, "%u", static_cast<unsigned>(GetTickCount()));
  auto mix = [&h](const char* s) {
    // The cast through signed char gives bytes from 0x80 up the same negative value whether plain
    // char is signed or not. From h = 0 the digit 5, code 53, gives 53 * 31 + 1 = 1644.
    for (; *s; ++s) h = (h + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)))) * 31u + 1u;
  };
  mix(ticks);
  if (text) mix(text);
  uint32_t seed = static_cast<uint32_t>(GetCurrentProcessId()) + h * 31u + 1u;
  plat::srand(seed);
  uint32_t r = seed;
  uint32_t i = 0;
  // i grows by one each pass while r >> 16 cannot exceed 65535, so the loop ends whatever rand
  // returns. A seed below 65536 skips it and is returned unchanged.
  while ((r >> 16) > i) {
    r = static_cast<uint32_t>(plat::rand());
    ++i;
    r = r * static_cast<uint32_t>(plat::rand());
  }
  return static_cast<int>(r);
}

int SeedRandomFromInstance(const char* classGuidText) {
  static std::mutex lock;
  static std::string buffer;
  char user[UNLEN + 1] = {};
  DWORD userSize = sizeof user;
  if (!GetUserNameA(user, &userSize)) user[0] = 0;
  OsVersionInfo v;
  QueryOsVersion(&v);
  char version[200];
  std::snprintf(version, sizeof version, "%d.%d.%d.%d.%s", static_cast<int>(v.major), static_cast<int>(v.minor),
                static_cast<int>(v.build), static_cast<int>(v.platformId), v.servicePack);
  // Held until the return, because GenerateRandomSeed reads the characters of the shared buffer.
  std::lock_guard<std::mutex> g(lock);
  buffer = user;
  buffer += std::to_string(GetCurrentProcessId());
  buffer += classGuidText ? classGuidText : "";
  buffer += version;
  return GenerateRandomSeed(buffer.c_str());
}

int SeedRandom() { return GenerateRandomSeed(""); }

// ---- optional system entry points ----

namespace {

struct DynamicModule {
  const char* module;
  // Entry names; a leading '?' marks an optional one.
  std::vector<const char*> entries;
};

// A module with an empty entry list, such as RICHED20.DLL, is only loaded and held, but its
// absence still makes LoadDynamicAPIs return 0.
const std::vector<DynamicModule>& DynamicTable() {
  static const std::vector<DynamicModule> table = {
      {"RICHED20.DLL", {}},
      {"PSAPI.DLL", {"GetProcessMemoryInfo"}},
      {"KERNEL32.DLL", {"SetProcessWorkingSetSize", "GetVolumeNameForVolumeMountPointA"}},
      {"USER32.DLL",
       {"GetLastInputInfo", "SetLayeredWindowAttributes", "UpdateLayeredWindow", "AllowSetForegroundWindow",
        "?SetProcessDPIAware"}},
      {"SHELL32.DLL", {"SHFormatDrive"}},
      {"SETUPAPI.DLL", {"CM_Get_Parent", "CM_Get_Device_IDA"}},
      {"ADVAPI32.DLL",
       {"CreateProcessWithLogonW", "QueryServiceStatusEx", "QueryServiceStatus", "DeleteService", "CreateServiceA",
        "ControlService", "OpenSCManagerA", "OpenServiceA", "StartServiceA", "CloseServiceHandle", "OpenProcessToken",
        "GetTokenInformation", "LookupAccountSidA", "AllocateAndInitializeSid", "CheckTokenMembership"}},
      {"ICMP.DLL", {"IcmpCreateFile", "IcmpCloseHandle", "IcmpSendEcho"}},
      {"DNSAPI.DLL", {"DnsQuery_A", "DnsRecordListFree"}},
      {"NETAPI32.DLL", {"NetStatisticsGet", "NetApiBufferFree"}},
      {"URLMON.DLL", {"CoInternetSetFeatureEnabled"}},
      {"DSOUND.DLL", {"DllGetClassObject"}},
      {"OLEAUT32.DLL", {"SetOaNoCache"}},
  };
  return table;
}

struct DynamicState {
  std::mutex lock;
  std::vector<HMODULE> modules;
  std::vector<std::pair<std::string, FARPROC>> entries;
};
DynamicState& Dynamic() {
  static DynamicState* d = new DynamicState;
  return *d;
}

}  // namespace

BOOL LoadDynamicAPIs() {
  DynamicState& d = Dynamic();
  std::lock_guard g(d.lock);
  for (const DynamicModule& m : DynamicTable()) {
    HMODULE h = LoadLibraryA(m.module);
    // Modules loaded before a failure stay recorded, so FreeDynamicAPIs can still let them go.
    if (!h) return 0;
    d.modules.push_back(h);
    for (const char* entry : m.entries) {
      bool optional = entry[0] == '?';
      const char* name = optional ? entry + 1 : entry;
      FARPROC fn = GetProcAddress(h, name);
      if (!fn && !optional) return 0;
      // The name is stored without its question mark, so lookups use SetProcessDPIAware. A missing
      // optional entry is stored as null, which GetDynamicAPI returns just as it does for an
      // unknown name.
      d.entries.emplace_back(name, fn);
    }
  }
  return 1;
}

BOOL FreeDynamicAPIs() {
  DynamicState& d = Dynamic();
  std::lock_guard g(d.lock);
  for (HMODULE h : d.modules) FreeLibrary(h);
  d.modules.clear();
  // The pointers lead into the modules just freed, so they go too; a caller must not use one from
  // GetDynamicAPI past this call.
  d.entries.clear();
  return 1;
}

FARPROC GetDynamicAPI(const char* name) {
  DynamicState& d = Dynamic();
  std::lock_guard g(d.lock);
  for (const auto& [n, fn] : d.entries)
    if (name && n == name) return fn;
  return nullptr;
}

BOOL CheckIEVersion() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Internet Explorer", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 1;
  char text[64] = {};
  // One byte is held back for the terminator written below, since a registry string need not end
  // with one.
  DWORD size = sizeof text - 1;
  DWORD type = 0;
  LSTATUS r = RegQueryValueExA(key, "Version", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) return 1;
  text[size < sizeof text ? size : sizeof text - 1] = 0;
  int major = 0, minor = 0, build = 0, revision = 0;
  if (std::sscanf(text, "%d.%d.%d.%d", &major, &minor, &build, &revision) < 2) return 1;
  // 4.72 and 5.0 give 0, while 5.50 and 6.0 give 1.
  if (major < 5 || (major == 5 && minor != 50)) return 0;
  return 1;
}

// ---- registry and processes ----

LONG RegDeleteKeyRecursive(HKEY root, const char* subKey) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(root, subKey, 0, KEY_ALL_ACCESS, &key);
  if (r != ERROR_SUCCESS) return r;
  for (;;) {
    char child[256];
    DWORD size = sizeof child;
    // Index 0 each time: the previous first sub-key is gone and the others have moved down, so a
    // rising index would skip some.
    r = RegEnumKeyExA(key, 0, child, &size, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      RegCloseKey(key);
      return r;
    }
    std::string path = std::string(subKey ? subKey : "") + "\\" + child;
    r = RegDeleteKeyRecursive(root, path.c_str());
    // Stopping here also keeps the loop finite, since a child that cannot be deleted would come up
    // at index 0 again. What was deleted before stays deleted.
    if (r != ERROR_SUCCESS) {
      RegCloseKey(key);
      return r;
    }
  }
  RegCloseKey(key);
  return RegDeleteKeyA(root, subKey);
}

LONG RegSetString(HKEY key, const char* valueName, const char* text) {
  if (!text) text = "";
  return RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(std::strlen(text)));
}

namespace {
template <class T>
bool Entry(HMODULE m, const char* name, T* out) {
  *out = reinterpret_cast<T>(GetProcAddress(m, name));
  return *out != nullptr;
}
}  // namespace

BOOL ProcessEnumLoadPSAPI(ProcessEnumerator* e) {
  if (!e) return 0;
  e->psapi = LoadLibraryA("PSAPI.DLL");
  if (!e->psapi) return 0;
  if (!Entry(e->psapi, "GetModuleFileNameExA", &e->getModuleFileNameEx) ||
      !Entry(e->psapi, "EnumProcessModules", &e->enumProcessModules) ||
      !Entry(e->psapi, "EnumProcesses", &e->enumProcesses) ||
      !Entry(e->psapi, "GetModuleInformation", &e->getModuleInformation)) {
    FreeLibrary(e->psapi);
    e->psapi = nullptr;
    return 0;
  }
  // Set only once all four entries are found, so this flag, not a single pointer, shows that the
  // set can be used.
  e->psapiLoaded = 1;
  return 1;
}

BOOL ProcessEnumLoadToolhelp(ProcessEnumerator* e) {
  if (!e) return 0;
  e->kernel32 = LoadLibraryA("KERNEL32.DLL");
  if (!e->kernel32) return 0;
  if (!Entry(e->kernel32, "CreateToolhelp32Snapshot", &e->createSnapshot) ||
      !Entry(e->kernel32, "Process32First", &e->process32First) ||
      !Entry(e->kernel32, "Process32Next", &e->process32Next) ||
      !Entry(e->kernel32, "Module32First", &e->module32First) ||
      !Entry(e->kernel32, "Module32Next", &e->module32Next)) {
    FreeLibrary(e->kernel32);
    e->kernel32 = nullptr;
    return 0;
  }
  e->toolhelpLoaded = 1;
  return 1;
}

BOOL ProcessEnumInit(ProcessEnumerator* e) {
  if (!e) return 0;
  OSVERSIONINFOA v{};
  v.dwOSVersionInfoSize = sizeof v;
  // Version 6.1 takes PSAPI; NT 4.0, a non-NT platform or a failed version query takes Toolhelp.
  bool nt5 = GetVersionExA(&v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT && v.dwMajorVersion >= 5;
  BOOL ok = nt5 ? ProcessEnumLoadPSAPI(e) : ProcessEnumLoadToolhelp(e);
  e->state = ok ? 0 : 1;
  return ok;
}

// Flags and handles are left as they are, so ProcessEnumClear must follow: a second call before it
// would free the same modules again. Clearing first would make this do nothing.
void ProcessEnumFreeModules(ProcessEnumerator* e) {
  if (!e) return;
  if (e->psapiLoaded && e->psapi) FreeLibrary(e->psapi);
  if (e->toolhelpLoaded && e->kernel32) FreeLibrary(e->kernel32);
}

void ProcessEnumClear(ProcessEnumerator* e) {
  if (!e) return;
  e->psapiLoaded = 0;
  e->toolhelpLoaded = 0;
  e->state = 0;
}

// Unloads no modules, so ProcessEnumFreeModules has to run while the record still exists.
void ProcessEnumFree(ProcessEnumerator* e) {
  if (!e) return;
  if (e->list) HeapFree(GetProcessHeap(), 0, e->list);
  HeapFree(GetProcessHeap(), 0, e);
}
