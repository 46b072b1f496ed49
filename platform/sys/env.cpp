// The environment table.
#include <plat/codepage.h>
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/testing/system.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "platform/sys/sys_internal.h"

// Keeps the process's environment as a table of cp1252 text whose names ignore ASCII case. The
// first use fills it from the host's environment and then puts derived Windows variables such as
// TEMP and APPDATA over it. Reads, expansion and changes all work on this table under one lock,
// and the host's own environ is never written. Changes made through SetEnvironmentVariableA are
// also recorded by name, so that the environment for a spawned process can be built from the
// untouched host entries plus those changes.
extern char** environ;

namespace plat::sys {

// Folds ASCII letters only, so bytes above 0x7F compare exactly. Plug-in file names use the same
// rule.
std::string Fold(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

namespace {

std::string Utf8To1252(const char* s) {
  // The length -1 makes the count include the closing zero, which is why the loop below stops at
  // it. If the conversion gives nothing, the bytes are kept unchanged.
  int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  if (n <= 0) return s;
  std::u16string w(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  std::string out;
  for (char16_t c : w) {
    if (!c) break;
    BYTE b;
    out += plat::WideToCp1252(c, &b) ? static_cast<char>(b) : '?';
  }
  return out;
}

std::string Cp1252ToUtf8(const std::string& s) {
  std::u16string w;
  for (char c : s) w += plat::Cp1252ToWide(static_cast<BYTE>(c));
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::u16string ToWide(const std::string& s) {
  std::u16string w;
  for (char c : s) w += plat::Cp1252ToWide(static_cast<BYTE>(c));
  return w;
}

std::string FromWide(const char16_t* w) {
  std::string out;
  for (; *w; ++w) {
    BYTE b;
    out += plat::WideToCp1252(*w, &b) ? static_cast<char>(b) : '?';
  }
  return out;
}

// name keeps the spelling it was set with, for listings; the map key is the folded form.
struct Entry {
  std::string name;
  std::string value;
};

struct Table {
  std::mutex lock;
  bool seeded = false;
  std::map<std::string, Entry> entries;  // by folded name
  // Names changed through SetEnvironmentVariableA (value, or deleted), for
  // the environment of spawned processes.
  std::map<std::string, std::pair<std::string, bool>> changes;
};

Table& T() {
  static Table* t = new Table;  // used during static teardown as well
  return *t;
}

std::string HostVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Drops trailing backslashes but stops at three characters, so that a root such as "C:\" keeps its
// own.
std::string WindowsFolder(const std::string& host) {
  std::string w = plat::fs::ToWindowsPath(host);
  while (w.size() > 3 && w.back() == '\\') w.pop_back();
  return w;
}

// The caller holds the lock. Nothing is noted in changes, so the derived Windows variables do not
// reach spawned processes.
void PutLocked(Table& t, const std::string& name, const std::string& value) {
  t.entries[Fold(name)] = Entry{name, value};
}

// Runs its work once; every path that reads or changes entries calls it first, with the lock held.
void SeedLocked(Table& t) {
  if (t.seeded) return;
  t.seeded = true;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    // Skips entries without '=' and those with an empty name.
    if (!eq || eq == *e) continue;
    std::string name(*e, static_cast<size_t>(eq - *e));
    std::string key = Fold(name);
    if (t.entries.count(key)) continue;  // the first of names that differ only in case wins
    t.entries[key] = Entry{name, Utf8To1252(eq + 1)};
  }
  char temp[MAX_PATH + 1];
  DWORD n = GetTempPathA(sizeof temp, temp);
  // A result as large as the buffer or larger means the path did not fit; TEMP and TMP then keep
  // whatever the host had.
  if (n > 0 && n < sizeof temp) {
    std::string tp(temp, n);
    if (tp.size() > 3 && tp.back() == '\\') tp.pop_back();
    PutLocked(t, "TEMP", tp);
    PutLocked(t, "TMP", tp);
  }
  std::string home = HostVar("HOME");
  // Only absolute paths are accepted. With no usable HOME the root is taken, and the test for "/"
  // below makes the result "/.config" and not "//.config".
  if (home.empty() || home[0] != '/') home = "/";
  std::string config = HostVar("XDG_CONFIG_HOME");
  if (config.empty() || config[0] != '/') config = (home == "/" ? "" : home) + "/.config";
  std::string data = HostVar("XDG_DATA_HOME");
  if (data.empty() || data[0] != '/') data = (home == "/" ? "" : home) + "/.local/share";
  // From here on the derived values replace host variables of the same name, USERNAME included.
  PutLocked(t, "USERPROFILE", WindowsFolder(home));
  PutLocked(t, "APPDATA", WindowsFolder(config));
  PutLocked(t, "LOCALAPPDATA", WindowsFolder(data));
  std::string root = plat::fs::ToWindowsPath("/");
  PutLocked(t, "windir", root);
  PutLocked(t, "SystemRoot", root);
  IdentityInfo id = Identity();
  PutLocked(t, "COMPUTERNAME", id.computer);
  PutLocked(t, "USERNAME", id.user);
}

// Takes the lock itself, so it must not be called with the lock held: std::mutex is not recursive.
// value is untouched when the name is unknown.
bool Lookup(const std::string& name, std::string* value) {
  Table& t = T();
  std::lock_guard g(t.lock);
  SeedLocked(t);
  auto it = t.entries.find(Fold(name));
  if (it == t.entries.end()) return false;
  *value = it->second.value;
  return true;
}

// One expansion rule for both text forms.
std::string Expand(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '%') {
      size_t end = s.find('%', i + 1);
      std::string value;
      // An unknown name leaves its '%' in place and the scan moves on by one character, so the
      // closing '%' may open the next name: "%a%TEMP%" gives "%a" followed by the value of TEMP.
      // "%%" has no name and stays. Inserted values are not expanded again.
      if (end != std::string::npos && end > i + 1 && Lookup(s.substr(i + 1, end - i - 1), &value)) {
        out += value;
        i = end + 1;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

void SetLocked(Table& t, const std::string& name, const char* value) {
  // Seeding must come first; done later, it would bring back a deleted variable or overwrite a new
  // TEMP.
  SeedLocked(t);
  std::string key = Fold(name);
  // Null deletes, and false in changes tells ChildEnvironment to leave the name out. An empty
  // string is stored as a variable with an empty value.
  if (!value) {
    t.entries.erase(key);
    t.changes[key] = {name, false};
    return;
  }
  t.entries[key] = Entry{name, value};
  t.changes[key] = {name, true};
}

}  // namespace

// Unchanged host entries are passed on byte for byte, without a round trip through cp1252. Changed
// names are dropped in the first loop and added from the table, as UTF-8, in the second.
std::vector<std::string> ChildEnvironment() {
  Table& t = T();
  std::lock_guard g(t.lock);
  SeedLocked(t);
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (!eq) continue;
    // Compares folded names, so setting "Path" removes both "PATH" and "Path" of the host.
    if (t.changes.count(Fold(std::string(*e, static_cast<size_t>(eq - *e))))) continue;
    out.emplace_back(*e);
  }
  for (const auto& [key, change] : t.changes) {
    if (!change.second) continue;
    auto it = t.entries.find(key);
    // ScopedEnvironmentVariable can erase an entry without touching changes, so a recorded name
    // may be absent here.
    if (it == t.entries.end()) continue;
    out.push_back(change.first + "=" + Cp1252ToUtf8(it->second.value));
  }
  return out;
}

}  // namespace plat::sys

using plat::sys::T;

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string value;
  if (!plat::sys::Lookup(name, &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // Too small a buffer gives the size with the closing zero, success the length without it: for
  // "abc" that is 4 or 3. A null buffer just asks for the size.
  if (!buffer || value.size() + 1 > size) return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return static_cast<DWORD>(value.size());
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string value;
  if (!plat::sys::Lookup(plat::sys::FromWide(name), &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // Sizes here count UTF-16 units, not bytes; only the memcpy multiplies by the unit size.
  std::u16string w = plat::sys::ToWide(value);
  if (!buffer || w.size() + 1 > size) return static_cast<DWORD>(w.size() + 1);
  std::memcpy(buffer, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(w.size());
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  // A name holding '=' would be split at the wrong place once written as "name=value".
  if (!name || !*name || std::strchr(name, '=')) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto& t = T();
  std::lock_guard g(t.lock);
  plat::sys::SetLocked(t, name, value);
  return TRUE;
}

// Builds "name=value" strings, each closed by a zero, in order of folded name. The caller owns the
// block and returns it through FreeEnvironmentStringsW, which frees from the same heap.
LPWSTR GetEnvironmentStringsW() {
  std::u16string block;
  {
    auto& t = T();
    std::lock_guard g(t.lock);
    plat::sys::SeedLocked(t);
    for (const auto& [key, e] : t.entries) {
      block += plat::sys::ToWide(e.name + "=" + e.value);
      block += u'\0';
    }
  }
  block += u'\0';
  // An empty table would leave a single zero, but the block has to end with two.
  if (block.size() == 1) block += u'\0';
  auto* out = static_cast<LPWSTR>(HeapAlloc(GetProcessHeap(), 0, block.size() * sizeof(WCHAR)));
  if (!out) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  std::memcpy(out, block.data(), block.size() * sizeof(WCHAR));
  return out;
}

BOOL FreeEnvironmentStringsW(LPWSTR block) { return HeapFree(GetProcessHeap(), 0, block); }

DWORD ExpandEnvironmentStringsA(LPCSTR src, LPSTR dst, DWORD size) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string out = plat::sys::Expand(src);
  // Copies only when everything fits, otherwise dst is left alone. The result counts the closing
  // zero in both cases, unlike GetEnvironmentVariableA on success.
  if (dst && out.size() + 1 <= size) std::memcpy(dst, out.c_str(), out.size() + 1);
  return static_cast<DWORD>(out.size() + 1);
}

DWORD ExpandEnvironmentStringsW(LPCWSTR src, LPWSTR dst, DWORD size) {
  if (!src) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string out = plat::sys::ToWide(plat::sys::Expand(plat::sys::FromWide(src)));
  if (dst && out.size() + 1 <= size) std::memcpy(dst, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(out.size() + 1);
}

namespace plat::testing {

// Overrides a variable for the life of the object; a null value removes it. The old value is saved
// after seeding, as before that the table could not tell whether the name existed. changes is not
// updated.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char* name, const char* value) : name_(name) {
  auto& t = plat::sys::T();
  std::lock_guard g(t.lock);
  plat::sys::SeedLocked(t);
  auto it = t.entries.find(plat::sys::Fold(name_));
  had_ = it != t.entries.end();
  if (had_) saved_ = it->second.value;
  if (value)
    t.entries[plat::sys::Fold(name_)] = plat::sys::Entry{name_, value};
  else
    t.entries.erase(plat::sys::Fold(name_));
}

// Puts back the saved state or erases the name if there was none. Nested overrides of one name
// must end in reverse order to restore the first value.
ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  auto& t = plat::sys::T();
  std::lock_guard g(t.lock);
  if (had_)
    t.entries[plat::sys::Fold(name_)] = plat::sys::Entry{name_, saved_};
  else
    t.entries.erase(plat::sys::Fold(name_));
}

}  // namespace plat::testing
