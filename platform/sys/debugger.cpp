// Debugger presence and the breakpoint call (see plat/process.h).
#include <plat/process.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

BOOL IsDebuggerPresent() {
  // A tracer attached to the process shows as a non-zero TracerPid.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return FALSE;
  char line[256];
  BOOL traced = FALSE;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      traced = std::strtol(line + 10, nullptr, 10) != 0 ? TRUE : FALSE;
      break;
    }
  }
  std::fclose(f);
  return traced;
}

void DebugBreak() { std::raise(SIGTRAP); }
