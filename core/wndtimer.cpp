// Window timers and their data registry.
#include "core/wndtimer.h"

#include <plat/sync.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

// Starts and stops system timers and keeps a record with the caller's data for each one in a
// process-wide map. The key is built from the window and the timer id, so killing or querying
// needs the same pair that was used at the start. g_lock guards each access to the map.
struct WindowTimerRecord {
  void* data;
  UINT elapse;
  TIMERPROC proc;
};

// Keys compare byte for byte (std::string order), as the keyed list does.
CRITICAL_SECTION g_lock{};
std::map<std::string, WindowTimerRecord>& Registry() {
  // Never destroyed, so it is still usable during process shutdown.
  static auto* m = new std::map<std::string, WindowTimerRecord>();
  return *m;
}

std::string Key(HWND hwnd, UINT_PTR id) {
  char key[64];
  snprintf(key, sizeof key, "QORHS.W32TIMER.%08X.%08X", plat::HwndToU32(hwnd), static_cast<unsigned>(id));
  return key;
}

}  // namespace

UINT_PTR SetWindowTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc, void* data) {
  UINT_PTR r = SetTimer(hwnd, id, elapse, proc);
  if (!r) return 0;
  EnterCriticalSection(&g_lock);
  // Keyed by the returned id, since SetTimer chooses its own when there is no window.
  Registry()[Key(hwnd, r)] = WindowTimerRecord{data, elapse, proc};
  LeaveCriticalSection(&g_lock);
  return r;
}

BOOL KillWindowTimer(UINT_PTR id, HWND hwnd) {
  if (!id) return FALSE;
  EnterCriticalSection(&g_lock);
  Registry().erase(Key(hwnd, id));
  LeaveCriticalSection(&g_lock);
  return KillTimer(hwnd, id);
}

BOOL KillWindowTimerRef(UINT_PTR* id, HWND hwnd) {
  if (!id || !*id) return FALSE;
  BOOL r = KillWindowTimer(*id, hwnd);
  *id = 0;
  return r;
}

void* GetWindowTimerData(HWND hwnd, UINT_PTR id) {
  EnterCriticalSection(&g_lock);
  auto it = Registry().find(Key(hwnd, id));
  void* data = it == Registry().end() ? nullptr : it->second.data;
  LeaveCriticalSection(&g_lock);
  return data;
}

size_t WindowTimerCount() {
  EnterCriticalSection(&g_lock);
  size_t n = Registry().size();
  LeaveCriticalSection(&g_lock);
  return n;
}
