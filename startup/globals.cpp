// Process-wide start-up values and the exit routine that wipes the package
// password.
#include "startup/globals.h"

#include "core/crypto_key.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/profiler.h"
#include "startup/dict.h"
#include "startup/protocol.h"

#include <plat/errors.h>

#include <atomic>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

QORHSProcessState g_process {};
QORPackageSettings g_package {};

void WipePackagePasswordAtExit() {
  WipePackageSettings(&g_package);
  SetBuiltInKeySetting(nullptr);
}

struct PackagePasswordGuard {
  PackagePasswordGuard() {
    g_process.loaderEnabled = TRUE;
    std::atexit(WipePackagePasswordAtExit);
  }
} g_guard;

}  // namespace

QORHSProcessState* QORHSProcess() { return &g_process; }

void QORHSResetProcess() {
  std::memset(&g_process, 0, sizeof g_process);
  g_process.loaderEnabled = TRUE;
  WipePackageSettings(&g_package);
  SetBuiltInKeySetting(nullptr);
}

QORPackageSettings* QORHSPackageSettings() { return &g_package; }

void FreeMainModuleGlobals() {
  QORSetProcessState(0x80000000u);
  QORHSProcessState* p = &g_process;
  // The loader definitions are the settings store itself, or a store of their
  // own when parsing into the settings store was not possible.
  LLListHolder* settings = ProcessDefinitionStore();
  LLListHolder* loader = p->loaderDefinitions;
  p->loaderDefinitions = nullptr;
  SetProcessDefinitionStore(nullptr);
  if (loader != nullptr && loader != settings) ReleaseDefinitionStore(loader);
  if (settings != nullptr) ReleaseDefinitionStore(settings);
  ClearProtocols();
  QORProfilerGlobalFree();
  // Other threads may still write lines: the logger is closed, not freed.
  LogClose(LogGlobal());
}

void QORHSRegisterModuleTeardown() {
  static std::atomic<bool> queued{false};
  if (!queued.exchange(true)) std::atexit(FreeMainModuleGlobals);
}

BOOL QORFormatPath(char* dst, size_t size, const char* format, ...) {
  if (dst == nullptr || size == 0) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(dst, size, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    dst[0] = '\0';
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  return TRUE;
}

void QORCopyText(char* dst, size_t size, const char* src) {
  if (dst == nullptr || size == 0) return;
  if (src == nullptr) src = "";
  size_t n = std::strlen(src);
  if (n >= size) n = size - 1;
  std::memmove(dst, src, n);
  dst[n] = '\0';
}
