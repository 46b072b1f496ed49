// GetModuleFileName: the executable's path, or a module's through the module table.
#include <plat/codepage.h>
#include <plat/path.h>
#include <plat/testing/files.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "platform/fs/fs_internal.h"

namespace {
// Finds the host path of a module through an installed resolver, or of the executable through a
// scoped override or the process's own link, then converts it to a Windows path. The narrow and
// wide functions share this lookup and the same rules for short buffers. The resolver is atomic,
// while the override string is guarded by a mutex.
std::atomic<plat::fs::ModuleFileResolver> g_resolver{nullptr};
std::mutex& OverrideLock() {
  static std::mutex m;
  return m;
}
std::string& Override() {
  static std::string s;
  return s;
}

bool ModuleHostPath(HMODULE module, std::string* host) {
  if (module) {
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces the
    // resolver in between.
    plat::fs::ModuleFileResolver r = g_resolver.load();
    if (!r || !r(module, host)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return false;
    }
    return true;
  }
  {
    std::lock_guard<std::mutex> g(OverrideLock());
    if (!Override().empty()) {
      *host = Override();
      return true;
    }
  }
  char buf[4096];
  // readlink adds no terminator, so the path is taken by its returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    SetLastError(plat::WinErrorFromErrno(errno));
    return false;
  }
  host->assign(buf, static_cast<size_t>(n));
  return true;
}
}  // namespace

namespace plat::fs {
void SetModuleFileResolver(ModuleFileResolver resolver) { g_resolver.store(resolver); }
}  // namespace plat::fs

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string host;
  if (!buffer || !ModuleHostPath(module, &host)) return 0;
  std::string win = plat::fs::ToWindowsPath(host);
  // Must come before the copy below, where size - 1 would wrap around for 0.
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // With a 10-character path, size 10 copies nine characters and a terminator and returns 10; size
  // 11 fits and also returns 10, but leaves the last error alone.
  if (win.size() + 1 > size) {
    std::memcpy(buffer, win.data(), size - 1);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, win.c_str(), win.size() + 1);
  return static_cast<DWORD>(win.size());
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string host;
  if (!buffer || !ModuleHostPath(module, &host)) return 0;
  std::string win = plat::fs::ToWindowsPath(host);
  std::u16string w;
  for (unsigned char c : win) w += plat::Cp1252ToWide(c);
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (w.size() + 1 > size) {
    // size counts characters, memcpy bytes.
    std::memcpy(buffer, w.data(), (size - 1) * sizeof(WCHAR));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(w.size());
}

namespace plat::testing {
// An empty path switches the override off, as the lookup skips an empty string.
ScopedModulePath::ScopedModulePath(const std::string& hostPath) {
  std::lock_guard<std::mutex> g(OverrideLock());
  saved_ = Override();
  Override() = hostPath;
}
// Puts back the value found at construction, so nested scopes must end in reverse order.
ScopedModulePath::~ScopedModulePath() {
  std::lock_guard<std::mutex> g(OverrideLock());
  Override() = saved_;
}
}  // namespace plat::testing
