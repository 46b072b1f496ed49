// Test hooks of the window manager: the spy, idle hooks, pumping until idle
// and the leak counters.
#include <plat/thread.h>

#include <map>
#include <mutex>

#include "platform/user/user_internal.h"

namespace plat::user::detail {
namespace {

// Gives tests a view into the window manager. A Spy switches on recording and collects the entries
// passed to SpyRecord, an IdleHook registers a function that RunIdleHook calls on its thread, and
// PumpUntilIdle drains the calling thread's queue. DesktopScope compares live window and timer
// counts with those at its construction. g_hookMu guards the spy and the hook map; the two atomics
// let callers skip the lock when neither is in use.
std::mutex g_hookMu;
std::atomic<bool> g_spyOn{false};  // read on every procedure call without the lock
std::vector<plat::testing::SpyEntry>* g_spy = nullptr;
uint32_t g_spyHwnd = 0;
std::atomic<int> g_idleHooks{0};
std::map<DWORD, std::function<void(int)>>& IdleHooks() {
  // Allocated once and never freed, so the map stays usable during static destruction.
  static auto* m = new std::map<DWORD, std::function<void(int)>>();
  return *m;
}

}  // namespace

bool SpyActive() { return g_spyOn.load(std::memory_order_acquire); }

void SpyRecord(const plat::testing::SpyEntry& e) {
  std::lock_guard lk(g_hookMu);
  // g_spy is tested again under the lock because the Spy may have ended since SpyActive answered.
  // A zero g_spyHwnd records all windows.
  if (g_spy && (!g_spyHwnd || g_spyHwnd == H(e.hwnd))) g_spy->push_back(e);
}

void RunIdleHook() {
  if (g_idleHooks.load(std::memory_order_acquire) == 0) return;
  std::function<void(int)> fn;
  {
    std::lock_guard lk(g_hookMu);
    auto it = IdleHooks().find(GetCurrentThreadId());
    if (it == IdleHooks().end()) return;
    // Copied so that it runs unlocked; a hook may then create or destroy hooks without deadlock.
    fn = it->second;
  }
  fn(Depth());
}

}  // namespace plat::user::detail

using namespace plat::user::detail;

namespace plat::testing {

Spy::Spy(HWND hwnd) {
  std::lock_guard lk(g_hookMu);
  g_spy = new std::vector<SpyEntry>();
  g_spyHwnd = H(hwnd);
  g_spyOn.store(true, std::memory_order_release);
}
Spy::~Spy() {
  std::lock_guard lk(g_hookMu);
  g_spyOn.store(false, std::memory_order_release);
  delete g_spy;
  g_spy = nullptr;
}
std::vector<SpyEntry> Spy::Entries() const {
  std::lock_guard lk(g_hookMu);
  return *g_spy;
}
std::vector<UINT> Spy::Messages() const {
  std::vector<UINT> out;
  for (const SpyEntry& e : Entries()) out.push_back(e.message);
  return out;
}
void Spy::Clear() {
  std::lock_guard lk(g_hookMu);
  g_spy->clear();
}

IdleHook::IdleHook(DWORD tid, std::function<void(int)> fn) {
  std::lock_guard lk(g_hookMu);
  // Counts threads, not calls: replacing a thread's hook leaves the count alone.
  if (IdleHooks().count(tid) == 0) g_idleHooks.fetch_add(1);
  IdleHooks()[tid] = std::move(fn);
  tid_ = tid;
}
IdleHook::~IdleHook() {
  std::lock_guard lk(g_hookMu);
  if (IdleHooks().erase(tid_)) g_idleHooks.fetch_sub(1);
}

int PumpUntilIdle() {
  int n = 0;
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      // The quit is posted again so that an outer loop still sees it; it is not counted.
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    DispatchMessageA(&m);
    ++n;
  }
  return n;
}

size_t LiveWindowCount() { return LiveWindows().load(); }

bool SetWindowProcessId(HWND hwnd, DWORD pid) {
  WindowPtr w = Find(hwnd);
  if (!w) return false;
  // 0 stands for this process's own id.
  w->foreignPid = pid == GetCurrentProcessId() ? 0 : pid;
  return true;
}

size_t LiveTimerCount() { return LiveTimers().load(); }

DesktopScope::DesktopScope() : windows_(LiveWindowCount()), timers_(LiveTimerCount()) {}

std::string DesktopScope::Leaks() const {
  std::string out;
  size_t w = LiveWindowCount(), t = LiveTimerCount();
  // A start of 2 and 5 now gives "3 window(s) left alive; ". The comparison also keeps the
  // unsigned subtraction from wrapping when fewer remain.
  if (w > windows_) out += std::to_string(w - windows_) + " window(s) left alive; ";
  if (t > timers_) out += std::to_string(t - timers_) + " timer(s) left alive; ";
  return out;
}

}  // namespace plat::testing
