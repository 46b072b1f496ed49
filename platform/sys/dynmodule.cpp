// Built-in modules and plug-ins: LoadLibrary, GetProcAddress, module names.
#include <plat/codepage.h>
#include <plat/condvar.h>
#include <plat/crt.h>
#include <plat/dsound.h>
#include <plat/errors.h>
#include <plat/module.h>
#include <plat/netadmin.h>
#include <plat/path.h>
#include <plat/process.h>
#include <plat/sysinfo.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/slot_table.h"
#include "platform/sys/dynmodule.h"
#include "platform/sys/sys_internal.h"

namespace {

// A built-in entry the platform does not provide fails with 120.
intptr_t NotAvailable() {
  SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  return 0;
}
// SHFormatDrive: SHFMT_NOFORMAT, "the drive cannot be formatted".
intptr_t NoFormat() { return -3; }
// SetOaNoCache: nothing to switch off here.
intptr_t NoCache() { return 0; }

// Drops the signature so that functions of different types fit in one table. Whoever gets the
// pointer must cast it back to the real type before calling.
template <class F>
FARPROC Fn(F* f) {
  return reinterpret_cast<FARPROC>(f);
}

// The position in Builtin::exports counts as well: an entry's ordinal is its index plus one.
struct Export {
  std::string name;
  FARPROC fn;
};
struct Builtin {
  explicit Builtin(std::string n) : name(std::move(n)) {}
  std::string name;  // upper case, without ".DLL"
  std::vector<Export> exports;
};

// One loaded shared object. LoadLibraryA raises count on each further load of the same file, and
// FreeDynamicModule closes dl when count falls to zero.
struct Plugin {
  // The path after realpath where that worked; it is also the key in byHost, so the two must stay
  // equal.
  std::string host;
  std::string fileFold;  // file name, folded, for GetModuleHandle
  void* dl = nullptr;
  int count = 0;
};

constexpr uintptr_t kBuiltinBase = 0x80000008u;  // counter 0 of the module range: never issued there

// builtins only ever grows, so the index inside a built-in handle stays valid for the life of the
// process. byHost maps a plug-in's path to its id in plugins, and both are changed together under
// lock.
struct Table {
  std::mutex lock;
  std::vector<Builtin> builtins;
  // Ids from this table serve as module handles; the rest of the code knows them by their top two
  // bits being 01.
  plat::SlotTable<Plugin> plugins{1};
  std::map<std::string, uint32_t> byHost;
};

// Without fn the name still resolves, but to NotAvailable, so a caller's lookup succeeds and the
// call itself fails. The order of calls sets the ordinals.
void Add(Builtin& b, const char* name, FARPROC fn = reinterpret_cast<FARPROC>(&NotAvailable)) {
  b.exports.push_back(Export{name, fn});
}

// The order of the modules sets their handles: RICHED20 is index 0 and gets 0x80000008, PSAPI is
// index 1 and gets 0x8000000C. Each module is copied into out, so its exports must be added before
// the push_back.
void Fill(std::vector<Builtin>& out) {
  // Has no exports: loading it succeeds, while GetProcAddress on it finds nothing unless
  // RegisterModuleExport adds an entry.
  Builtin riched{"RICHED20"};
  out.push_back(riched);

  Builtin psapi{"PSAPI"};
  Add(psapi, "GetProcessMemoryInfo", Fn(&GetProcessMemoryInfo));
  Add(psapi, "EnumProcesses", Fn(&EnumProcesses));
  Add(psapi, "EnumProcessModules", Fn(&EnumProcessModules));
  Add(psapi, "GetModuleFileNameExA", Fn(&GetModuleFileNameExA));
  Add(psapi, "GetModuleInformation", Fn(&GetModuleInformation));
  out.push_back(psapi);

  Builtin k32{"KERNEL32"};
  Add(k32, "SetProcessWorkingSetSize", Fn(&SetProcessWorkingSetSize));
  Add(k32, "GetVolumeNameForVolumeMountPointA", Fn(&GetVolumeNameForVolumeMountPointA));
  Add(k32, "GetNativeSystemInfo", Fn(&GetNativeSystemInfo));
  Add(k32, "InitializeSRWLock", Fn(&InitializeSRWLock));
  Add(k32, "AcquireSRWLockExclusive", Fn(&AcquireSRWLockExclusive));
  Add(k32, "ReleaseSRWLockExclusive", Fn(&ReleaseSRWLockExclusive));
  Add(k32, "AcquireSRWLockShared", Fn(&AcquireSRWLockShared));
  Add(k32, "ReleaseSRWLockShared", Fn(&ReleaseSRWLockShared));
  Add(k32, "TryAcquireSRWLockExclusive", Fn(&TryAcquireSRWLockExclusive));
  Add(k32, "TryAcquireSRWLockShared", Fn(&TryAcquireSRWLockShared));
  Add(k32, "InitializeConditionVariable", Fn(&InitializeConditionVariable));
  Add(k32, "SleepConditionVariableCS", Fn(&SleepConditionVariableCS));
  Add(k32, "SleepConditionVariableSRW", Fn(&SleepConditionVariableSRW));
  Add(k32, "WakeConditionVariable", Fn(&WakeConditionVariable));
  Add(k32, "WakeAllConditionVariable", Fn(&WakeAllConditionVariable));
  Add(k32, "CreateToolhelp32Snapshot", Fn(&CreateToolhelp32Snapshot));
  Add(k32, "Process32First", Fn(&Process32First));
  Add(k32, "Process32Next", Fn(&Process32Next));
  Add(k32, "Module32First", Fn(&Module32First));
  Add(k32, "Module32Next", Fn(&Module32Next));
  out.push_back(k32);

  Builtin user{"USER32"};
  for (const char* n : {"GetLastInputInfo", "SetLayeredWindowAttributes", "UpdateLayeredWindow",
                        "AllowSetForegroundWindow", "SetProcessDPIAware"})
    Add(user, n);
  out.push_back(user);

  Builtin shell{"SHELL32"};
  Add(shell, "SHFormatDrive", reinterpret_cast<FARPROC>(&NoFormat));
  Add(shell, "ShellExecuteExA", Fn(&ShellExecuteExA));
  out.push_back(shell);

  Builtin setup{"SETUPAPI"};
  Add(setup, "CM_Get_Parent");
  Add(setup, "CM_Get_Device_IDA");
  out.push_back(setup);

  Builtin adv{"ADVAPI32"};
  Add(adv, "CreateProcessWithLogonW", Fn(&CreateProcessWithLogonW));
  for (const char* n : {"QueryServiceStatusEx", "QueryServiceStatus", "DeleteService", "CreateServiceA",
                        "ControlService", "OpenSCManagerA", "OpenServiceA", "StartServiceA", "CloseServiceHandle"})
    Add(adv, n);
  Add(adv, "OpenProcessToken", Fn(&OpenProcessToken));
  Add(adv, "GetTokenInformation", Fn(&GetTokenInformation));
  Add(adv, "LookupAccountSidA", Fn(&LookupAccountSidA));
  Add(adv, "AllocateAndInitializeSid", Fn(&AllocateAndInitializeSid));
  Add(adv, "CheckTokenMembership", Fn(&CheckTokenMembership));
  Add(adv, "FreeSid", Fn(&FreeSid));
  out.push_back(adv);

  Builtin icmp{"ICMP"};
  for (const char* n : {"IcmpCreateFile", "IcmpCloseHandle", "IcmpSendEcho"}) Add(icmp, n);
  out.push_back(icmp);

  Builtin dns{"DNSAPI"};
  Add(dns, "DnsQuery_A");
  Add(dns, "DnsRecordListFree");
  out.push_back(dns);

  Builtin net{"NETAPI32"};
  Add(net, "NetStatisticsGet", Fn(&NetStatisticsGet));
  Add(net, "NetApiBufferFree", Fn(&NetApiBufferFree));
  out.push_back(net);

  Builtin urlmon{"URLMON"};
  Add(urlmon, "CoInternetSetFeatureEnabled");
  out.push_back(urlmon);

  // In ordinal order: 1 and 6 are the creation entries callers take by number.
  Builtin dsound{"DSOUND"};
  Add(dsound, "DirectSoundCreate", Fn(&DirectSoundCreate));
  Add(dsound, "DirectSoundEnumerateA");
  Add(dsound, "DirectSoundEnumerateW");
  Add(dsound, "DllCanUnloadNow");
  Add(dsound, "DllGetClassObject", Fn(&DirectSoundDllGetClassObject));
  Add(dsound, "DirectSoundCaptureCreate", Fn(&DirectSoundCaptureCreate));
  out.push_back(dsound);

  Builtin oleaut{"OLEAUT32"};
  Add(oleaut, "SetOaNoCache", reinterpret_cast<FARPROC>(&NoCache));
  out.push_back(oleaut);
}

// Built on first use and never destroyed, so it can still be used during static teardown. If Fill
// throws, the static stays uninitialised and the next call tries again.
Table& T() {
  static Table* t = [] {
    auto* table = new Table;
    Fill(table->builtins);
    return table;
  }();
  return *t;
}

// Changes ASCII letters only, whatever the locale. Built-in names are stored in this form, so
// lookups must pass through here.
std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// The colon counts as a separator too, so "C:psapi.dll" gives "psapi.dll". A name ending in a
// separator gives an empty string.
std::string FilePart(const std::string& name) {
  size_t cut = name.find_last_of("\\/:");
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The length test comes first, as the subtraction would otherwise point before the start of s.
bool EndsWithNoCase(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && _stricmp(s.c_str() + s.size() - n, tail) == 0;
}

// Index of a built-in module named by name's file part, or -1.
int BuiltinIndex(Table& t, const std::string& name) {
  // The folder is ignored: "C:\x\Psapi.dll" becomes "PSAPI.DLL", then "PSAPI", and matches the
  // built-in module. Callers hold the table lock, since builtins can grow.
  std::string file = Upper(FilePart(name));
  if (EndsWithNoCase(file, ".DLL")) file.resize(file.size() - 4);
  for (size_t i = 0; i < t.builtins.size(); ++i)
    if (t.builtins[i].name == file) return static_cast<int>(i);
  return -1;
}

// Handles lie four apart, so index 2 gives 0x80000008 + 8 = 0x80000010. BuiltinOf is the inverse
// and must change along with this.
HMODULE BuiltinHandle(int index) {
  return reinterpret_cast<HMODULE>(kBuiltinBase + 4u * static_cast<uintptr_t>(index));
}

// Gives -1 for anything that is not exactly a built-in handle: 0x80000010 gives (8 / 4) = 2, while
// 0x8000000A leaves a remainder and is refused.
int BuiltinOf(Table& t, HMODULE h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v < kBuiltinBase || (v - kBuiltinBase) % 4) return -1;
  size_t i = (v - kBuiltinBase) / 4;
  return i < t.builtins.size() ? static_cast<int>(i) : -1;
}

// True for "C:x", "\x" and "/x". Other names are taken relative to the program's folder by
// LoadLibraryA.
bool IsDriveOrRooted(const std::string& name) {
  return (name.size() >= 2 && name[1] == ':') || (!name.empty() && (name[0] == '\\' || name[0] == '/'));
}

bool Exists(const std::string& host) {
  struct stat st {};
  return ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ResolvePluginFile(const std::string& host, std::string* out) {
  if (!host.empty() && host.back() == '/') return false;
  // A plug-in is found only where it was asked for, never in the current folder.
  if (Exists(host)) {
    *out = host;
    return true;
  }
  // The exact file has been tried first; only then does "/a/foo.dll" fall back to "/a/foo.so", the
  // host's form of the same library.
  if (EndsWithNoCase(host, ".dll")) {
    std::string so = host.substr(0, host.size() - 4) + ".so";
    if (Exists(so)) {
      *out = so;
      return true;
    }
  }
  return false;
}

// Lets the path code turn a plug-in handle into its file. False means the handle is not a live
// plug-in. The shared pointer keeps the entry alive while its path is copied, even if another
// thread frees the module.
bool PluginFile(HMODULE module, std::string* host) {
  uintptr_t v = reinterpret_cast<uintptr_t>(module);
  if ((v >> 30) != 1) return false;
  auto p = T().plugins.Find(static_cast<uint32_t>(v));
  if (!p) return false;
  *host = p->host;
  return true;
}

// LoadLibraryA calls this before it inserts a plug-in, so the resolver is in place before the
// first plug-in handle is given out.
void InstallFileResolver() {
  static std::once_flag once;
  std::call_once(once, [] { plat::fs::SetModuleFileResolver(&PluginFile); });
}

}  // namespace

namespace plat::sys {

bool IsDynamicModule(HMODULE h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  // The range alone decides, so a plug-in handle already freed still gives true; FreeDynamicModule
  // then reports it as invalid.
  if ((v >> 30) == 1) return true;
  // FreeLibrary asks this and must not throw: while the table of built-in
  // modules cannot be built, no handle of one has been given out.
  try {
    return BuiltinOf(T(), h) >= 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Does not raise the count of a plug-in, so the result needs no FreeLibrary. Built-in modules are
// found whether or not they were loaded before. The name must not be null.
HMODULE FindModuleByName(const char* name) {
  Table& t = T();
  std::lock_guard g(t.lock);
  int b = BuiltinIndex(t, name);
  if (b >= 0) return BuiltinHandle(b);
  std::string file = Fold(FilePart(name));
  // Plug-ins match by file name without the folder; with equal names in two folders, the first in
  // path order wins.
  for (const auto& [host, id] : t.byHost) {
    auto p = t.plugins.Find(id);
    if (!p) continue;
    // A plug-in asked for as "foo.dll" may have been loaded from "foo.so", so both names have to
    // find it.
    if (p->fileFold == file || (file.size() > 4 && EndsWithNoCase(file, ".dll") &&
                                p->fileFold == file.substr(0, file.size() - 4) + ".so"))
      return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(id));
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

BOOL FreeDynamicModule(HMODULE h) {
  Table& t = T();
  if (BuiltinOf(t, h) >= 0) return TRUE;
  uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
  std::lock_guard g(t.lock);
  auto p = t.plugins.Find(id);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Only the last release goes on to unload; earlier ones just lower the count.
  if (--p->count > 0) return TRUE;
  // The local shared pointer still owns the Plugin after Remove, so its host and dl remain
  // readable below. The byHost entry goes too, or a later load would find an id that no longer
  // exists.
  t.plugins.Remove(id);
  t.byHost.erase(p->host);
  ::dlclose(p->dl);
  return TRUE;
}

}  // namespace plat::sys

// Tries the built-in modules first, then a file on disk. A file already loaded returns its old
// handle with a higher count, so each successful load of a plug-in needs its own FreeLibrary.
HMODULE LoadLibraryA(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Table& t = T();
  {
    // Held just for the lookup; the path and file checks below run without the lock, which is
    // taken again before byHost is read.
    std::lock_guard g(t.lock);
    int b = BuiltinIndex(t, name);
    if (b >= 0) return BuiltinHandle(b);
  }
  std::string text = name;
  std::string host;
  if (IsDriveOrRooted(text)) {
    if (DWORD e = plat::fs::ToHostPath(text.c_str(), &host)) {
      // A missing folder is reported like a missing module, so callers see one error for "not
      // there".
      SetLastError(e == ERROR_PATH_NOT_FOUND ? ERROR_MOD_NOT_FOUND : e);
      return nullptr;
    }
  } else {
    // A relative name starts at the program's folder, not at the current one.
    std::string rel = text;
    for (char& c : rel)
      if (c == '\\') c = '/';
    host = plat::sys::ExecutableFolder() + rel;
  }
  std::string file;
  if (!ResolvePluginFile(host, &file)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  char real[4096];
  // Links and different spellings of one file must lead to one key, or the same library would get
  // two handles with separate counts. If realpath fails, the path is used as it is.
  if (::realpath(file.c_str(), real)) file = real;
  InstallFileResolver();
  // Held from the search to the insertion, so two threads loading the same file cannot both add an
  // entry.
  std::lock_guard g(t.lock);
  auto it = t.byHost.find(file);
  if (it != t.byHost.end()) {
    if (auto p = t.plugins.Find(it->second)) {
      ++p->count;
      return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(it->second));
    }
  }
  void* dl = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!dl) {
    // The file is known to exist by now, so a failure is reported as a bad image. With RTLD_NOW
    // this includes symbols that cannot be resolved.
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  auto p = std::make_shared<Plugin>();
  p->host = file;
  p->fileFold = plat::sys::Fold(FilePart(file));
  p->dl = dl;
  p->count = 1;
  uint32_t id = t.plugins.Insert(p);
  if (!id) {
    ::dlclose(dl);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  t.byHost[file] = id;
  return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(id));
}

HMODULE LoadLibraryW(LPCWSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string text;
  // Characters without a cp1252 form become '?'. An empty name goes through and is refused by
  // LoadLibraryA.
  for (const WCHAR* p = name; *p; ++p) {
    BYTE b;
    text += plat::WideToCp1252(*p, &b) ? static_cast<char>(b) : '?';
  }
  return LoadLibraryA(text.c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A value below 0x10000 is an ordinal and not an address, so this must be settled before name is
  // read as text.
  bool ordinal = reinterpret_cast<uintptr_t>(name) < 0x10000;
  Table& t = T();
  int b = BuiltinOf(t, module);
  if (b >= 0) {
    std::lock_guard g(t.lock);
    const Builtin& m = t.builtins[static_cast<size_t>(b)];
    if (ordinal) {
      size_t n = reinterpret_cast<uintptr_t>(name);
      // Ordinals start at 1: for DSOUND, 6 picks exports[5], DirectSoundCaptureCreate.
      if (n >= 1 && n <= m.exports.size()) return m.exports[n - 1].fn;
    } else {
      for (const Export& e : m.exports)
        if (e.name == name) return e.fn;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Shared objects are searched by name through dlsym, so ordinals work for built-in modules only.
  if (ordinal) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  uintptr_t v = reinterpret_cast<uintptr_t>(module);
  void* dl = nullptr;
  std::shared_ptr<Plugin> keep;
  // Null and the program's own handle both search the symbols visible from the main program; that
  // linker handle is opened once and kept.
  if (v == 0 || module == GetModuleHandleA(nullptr)) {
    static void* self = ::dlopen(nullptr, RTLD_NOW);
    dl = self;
  } else if ((v >> 30) == 1) {
    // keep holds the Plugin entry until the function returns, so dl is read from a live object.
    keep = t.plugins.Find(static_cast<uint32_t>(v));
    if (keep) dl = keep->dl;
  }
  if (!dl) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* sym = ::dlsym(dl, name);
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

namespace plat {
// Adds an entry or replaces one of the same name. A replaced entry keeps its place and a new one
// goes to the end, so existing ordinals do not shift.
void RegisterModuleExport(const char* module, const char* name, FARPROC fn) {
  Table& t = T();
  std::lock_guard g(t.lock);
  int b = BuiltinIndex(t, module);
  if (b < 0) {
    // The first export for an unknown module creates it, at the end so that earlier handles keep
    // their meaning. The name must take the form BuiltinIndex looks for: "my.dll" is stored as
    // "MY".
    t.builtins.push_back(Builtin{Upper(FilePart(module))});
    b = static_cast<int>(t.builtins.size() - 1);
    std::string& n = t.builtins.back().name;
    if (EndsWithNoCase(n, ".DLL")) n.resize(n.size() - 4);
  }
  for (Export& e : t.builtins[static_cast<size_t>(b)].exports) {
    if (e.name == name) {
      e.fn = fn;
      return;
    }
  }
  t.builtins[static_cast<size_t>(b)].exports.push_back(Export{name, fn});
}
}  // namespace plat
