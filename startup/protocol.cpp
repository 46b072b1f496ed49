// Protocol table and path mapping.
#include "startup/protocol.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/proplist.h"
#include "core/log.h"
#include "core/vars.h"

#include <plat/env.h>
#include <plat/heap.h>
#include <plat/path.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <plat/crt.h>

namespace {
// Keeps a process-wide table that maps protocol names to base folders and rewrites paths that
// start with "name:" into paths under that base. Registration fills the table, and MapText does
// the rewriting on strings for MapProtocolPath and ResolveLoaderPath, which store the result in
// the caller's heap buffer. ResolveLoaderPath falls back to rules for rooted and relative paths
// when no protocol applies. Settings entries are resolved through the same table before they are
// registered, so a base that names another protocol needs that one registered earlier.
struct Protocol {
  std::string base;
  bool keepPrefix;
};
struct Table {
  std::mutex lock;
  std::map<std::string, Protocol> entries;
};
Table& Protocols() {
  static Table* t = new Table;  // used by paths resolved during static teardown too
  return *t;
}

// Copies the entry out under the lock, so callers can go on using it while another thread replaces
// or clears the table.
bool Lookup(const std::string& name, Protocol* out) {
  Table& t = Protocols();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.entries.find(name);
  if (it == t.entries.end()) return false;
  *out = it->second;
  return true;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }
bool HasScheme(const std::string& s) { return _strnicmp(s.c_str(), "qor:", 4) == 0; }
// Ignores case although table lookups are exact: "Loader" is refused too, even though it would be
// a separate entry.
bool IsSystemName(const char* name) {
  return _stricmp(name, "qorhs") == 0 || _stricmp(name, "loader") == 0 || _stricmp(name, "system") == 0;
}

// %NAME% of the process environment; unknown names stay as written.
std::string ExpandEnvironment(const std::string& s) {
  DWORD need = ExpandEnvironmentStringsA(s.c_str(), nullptr, 0);
  if (need == 0) return s;
  std::string out(need, '\0');
  DWORD got = ExpandEnvironmentStringsA(s.c_str(), out.data(), need);
  // The environment can grow between the two calls; the text then stays unexpanded instead of
  // being cut.
  if (got == 0 || got > need) return s;
  // The returned count includes the terminating null, which must not become part of the string.
  out.resize(got - 1);
  return out;
}

// File-system form of a local path: '/' to '\', "." and ".." resolved.
std::string Normalize(const std::string& s) {
  // The scheme is set aside so the drive or share test sees the bare path: "qor:C:/a/../b" becomes
  // "qor:C:\b".
  std::string prefix, rest = s;
  if (HasScheme(rest)) {
    prefix = rest.substr(0, 4);
    rest.erase(0, 4);
  }
  bool local = (rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':') ||
               (rest.size() >= 2 && IsSep(rest[0]) && IsSep(rest[1]));
  // Text that starts with neither a drive nor two separators, such as a web address or a relative
  // path, keeps its slashes and dots.
  if (!local) return s;
  for (char& c : rest)
    if (c == '/') c = '\\';
  char buf[MAX_PATH + 1];
  // A path of MAX_PATH characters or more does not fit the buffer; its separators are converted
  // but "." and ".." remain.
  if (rest.size() < MAX_PATH && PathCanonicalizeA(buf, rest.c_str())) rest = buf;
  return prefix + rest;
}

// May move the block, so callers must use *path and *capacity afresh afterwards. The size test
// counts the terminating null, and growth adds MAX_PATH spare bytes.
void Store(char** path, DWORD* capacity, const std::string& s) {
  if (s.size() + 1 > *capacity || !*path) {
    DWORD grown = static_cast<DWORD>(s.size() + 1 + MAX_PATH);
    *path = static_cast<char*>(HeapReAllocZero(*path, grown));
    *capacity = grown;
  }
  std::memcpy(*path, s.c_str(), s.size() + 1);
}

// Position and length of a protocol name at the start of rest ("name:", two
// characters at least, so a drive letter is no protocol); false when absent.
bool ProtocolName(const std::string& rest, std::string* name) {
  size_t colon = rest.find(':');
  if (colon == std::string::npos || colon < 2) return false;
  // A separator or '%' before the colon means the colon belongs to a later part of the path or to
  // an unexpanded variable.
  for (size_t i = 0; i < colon; ++i)
    if (IsSep(rest[i]) || rest[i] == '%') return false;
  *name = rest.substr(0, colon);
  return true;
}

// Leaves s untouched when it returns false, which ResolveLoaderPath relies on to continue with its
// other rules.
bool MapText(std::string& s) {
  if (s.empty()) return false;
  size_t start = HasScheme(s) ? 4 : 0;
  std::string rest = s.substr(start);
  std::string name;
  if (!ProtocolName(rest, &name)) return false;
  Protocol p;
  if (!Lookup(name, &p)) return false;
  std::string after = rest.substr(name.size() + 1);
  std::string base = p.base;
  char first = after.empty() ? 0 : after[0];
  char second = after.size() > 1 ? after[1] : 0;
  // The separator after the colon sets the direction for the base: with base "C:\app",
  // "loader:/img/a.png" becomes "C:/app/img/a.png".
  if (first == '\\') {
    for (char& c : base)
      if (c == '/') c = '\\';
    // Two separators after the colon mark text with doubled separators, so those in the base are
    // doubled to match.
    if (IsSep(second)) {
      std::string d;
      for (char c : base) d += c == '\\' ? std::string("\\\\") : std::string(1, c);
      base = d;
    }
  } else if (first == '/') {
    for (char& c : base)
      if (c == '\\') c = '/';
    if (IsSep(second)) {
      std::string d;
      for (char c : base) d += c == '/' ? std::string("//") : std::string(1, c);
      base = d;
    }
  }
  // Only the prefix is replaced; "name:" further on is ordinary text.
  std::string mapped;
  // This form is joined as it stands and not normalised, which would undo the chosen slash
  // direction.
  if (first == '\\' || first == '/') {
    mapped = s.substr(0, start) + base + after;
  } else {
    mapped = s.substr(0, start) + base;
    // An empty base gets no separator, so the remainder stays relative instead of becoming rooted.
    if (!after.empty() && !base.empty() && !IsSep(base.back())) mapped += '\\';
    mapped += after;
    mapped = Normalize(mapped);
  }
  // Also removes a "qor:" that came from the base folder, not just one from the input.
  if (!p.keepPrefix && HasScheme(mapped)) mapped.erase(0, 4);
  s = mapped;
  return true;
}
}  // namespace

// Does not check for system names; callers passing names from settings or script must do so first.
// A null base is stored as an empty one.
BOOL RegisterProtocol(const char* base, const char* name, BOOL keepPrefix) {
  if (!name || !*name) return FALSE;
  Table& t = Protocols();
  std::lock_guard<std::mutex> g(t.lock);
  t.entries[name] = Protocol{base ? base : "", keepPrefix != 0};
  return TRUE;
}

BOOL RegisterUserProtocol(const char* base, const char* name, BOOL keepPrefix) {
  if (!name || !*name || IsSystemName(name)) return FALSE;
  return RegisterProtocol(base, name, keepPrefix);
}

void ClearProtocols() {
  Table& t = Protocols();
  std::lock_guard<std::mutex> g(t.lock);
  t.entries.clear();
}

BOOL GetProtocolBase(const char* name, char* out, BOOL* keepPrefix) {
  Protocol p;
  if (!name || !Lookup(name, &p)) return FALSE;
  if (out) {
    // Longer bases are cut to MAX_PATH - 1 characters, leaving room for the null; the result is
    // still TRUE.
    size_t n = p.base.size() < MAX_PATH - 1 ? p.base.size() : MAX_PATH - 1;
    std::memcpy(out, p.base.data(), n);
    out[n] = 0;
  }
  if (keepPrefix) *keepPrefix = p.keepPrefix;
  return TRUE;
}

BOOL MapProtocolPath(char** path, DWORD* capacity, BOOL expand) {
  if (!path || !capacity || !*path || !**path) return FALSE;
  std::string s = *path;
  if (expand) s = ExpandEnvironment(s);
  bool mapped = MapText(s);
  // With expand set, the buffer is rewritten even when no protocol matched, so FALSE does not mean
  // the text is unchanged.
  if (expand || mapped) Store(path, capacity, s);
  return mapped ? TRUE : FALSE;
}

BOOL ResolveLoaderPath(char** path, DWORD* capacity, const char* baseFolder) {
  if (!path || !capacity || !*path || !**path) return FALSE;
  std::string s = ExpandEnvironment(*path);
  bool scheme = HasScheme(s);
  if (MapText(s)) {
    Store(path, capacity, s);
    return TRUE;
  }
  std::string rest = scheme ? s.substr(4) : s;
  std::string name;
  bool web = (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') || _strnicmp(rest.c_str(), "http:", 5) == 0 ||
             _strnicmp(rest.c_str(), "https:", 6) == 0 || _strnicmp(rest.c_str(), "www.", 4) == 0 ||
             _strnicmp(rest.c_str(), "file:", 5) == 0;
  bool drive = rest.size() >= 2 && std::isalpha(static_cast<unsigned char>(rest[0])) && rest[1] == ':';
  bool unc = rest.size() >= 2 && IsSep(rest[0]) && IsSep(rest[1]);
  // A path with an unregistered protocol name does not count as relative; otherwise it would be
  // appended to the base folder.
  bool relative = !rest.empty() && !web && !drive && !unc && !ProtocolName(rest, &name);
  if (relative) {
    Protocol loader;
    // A rooted path takes the loader base, and its leading separator sets the direction
    // throughout: "/img/a.png" with base "C:\app" gives "C:/app/img/a.png".
    if (IsSep(rest[0]) && Lookup("loader", &loader)) {
      char sep = rest[0];
      std::string r = loader.base + rest;
      for (char& c : r)
        if (IsSep(c)) c = sep;
      if (scheme && loader.keepPrefix) r = s.substr(0, 4) + r;
      Store(path, capacity, r);
      return TRUE;
    }
    // Here the scheme is kept regardless of any protocol's keepPrefix: "qor:img/a.png" under
    // "C:\app" gives "qor:C:\app\img\a.png".
    if (!IsSep(rest[0]) && baseFolder && *baseFolder) {
      std::string b = baseFolder;
      if (!IsSep(b.back())) b += '\\';
      std::string r = Normalize((scheme ? s.substr(0, 4) : std::string()) + b + rest);
      Store(path, capacity, r);
      return TRUE;
    }
  }
  // Reached also by a rooted path while "loader" is not registered; the expanded text is stored
  // although the result is FALSE.
  Store(path, capacity, s);
  return FALSE;
}

std::string ResolveLoaderPathText(const std::string& path, const char* baseFolder) {
  if (path.empty()) return "";
  DWORD capacity = static_cast<DWORD>(path.size() + MAX_PATH + 4);
  char* buffer = static_cast<char*>(HeapAllocZero(capacity));
  if (!buffer) return "";
  // Copies no terminator; the zeroed allocation supplies it.
  std::memcpy(buffer, path.data(), path.size());
  ResolveLoaderPath(&buffer, &capacity, baseFolder);
  std::string resolved = buffer ? buffer : "";
  HeapFree(GetProcessHeap(), 0, buffer);
  return resolved;
}

BOOL ApplyProtocolSetting(const char* name, const char* value) {
  if (!name || !*name) return TRUE;
  // Macros first: "%qorhspath%\\images" names a folder beside the executable.
  std::string v = ExpandVariablesText(value ? value : "");
  // The size test keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  DWORD capacity = static_cast<DWORD>(v.size() + 1 + MAX_PATH);
  char* buffer = static_cast<char*>(HeapAllocZero(capacity));
  std::memcpy(buffer, v.c_str(), v.size() + 1);
  ResolveLoaderPath(&buffer, &capacity, nullptr);
  // Needed after resolving, because protocol paths with a separator after the colon and rooted
  // paths come back without normalisation.
  std::string resolved = Normalize(buffer);
  HeapFree(GetProcessHeap(), 0, buffer);
  if (IsSystemName(name)) {
    LogPrint(">Definition of Protocol \"%s\" to \"%s\" ignored because \"%s\" is a system protocol and cannot be "
             "redefined.",
             name, resolved.c_str(), name);
    return TRUE;
  }
  RegisterProtocol(resolved.c_str(), name, TRUE);
  return TRUE;
}

BOOL ReadProtocolSettings(LLListHolder* store) {
  if (!store) return TRUE;
  // A protocol name may hold dots ("system.extension"), which the store keeps
  // as deeper keys: every entry below the section counts, except the section
  // items that only group further entries.
  LLList* children = PropListGetSection(store, nullptr, "protocols", nullptr, TRUE);
  if (!children) return TRUE;
  const LONG count = LLListCount(children);
  for (LONG i = 0; i < count; ++i) {
    const char* key = static_cast<const char*>(LLListGetItem(children, i, FALSE));
    const char* value = static_cast<const char*>(LLListGetParam(children, i));
    if (!key || std::strncmp(key, "protocols.", 10) != 0) continue;
    const size_t length = std::strlen(key);
    bool groups = false;
    // An entry is a group if another key continues it with a dot: "protocols.a" is skipped when
    // "protocols.a.b" exists, but "protocols.ab" does not affect it.
    for (LONG j = 0; j < count && !groups; ++j) {
      const char* other = static_cast<const char*>(LLListGetItem(children, j, FALSE));
      groups = other && std::strncmp(other, key, length) == 0 && other[length] == '.';
    }
    // Skips the 10 characters of "protocols." so that only the name, inner dots included, is
    // registered.
    if (!groups) ApplyProtocolSetting(key + 10, value);
  }
  LLListDelete(children);
  return TRUE;
}
