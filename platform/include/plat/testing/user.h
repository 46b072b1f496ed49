// Test hooks of the window manager. For tests only.
#pragma once
#include <plat/user.h>

#include <functional>
#include <string>
#include <vector>

namespace plat::testing {

// One procedure call seen by the spy.
struct SpyEntry {
  enum Kind { kDirect = 0, kSent = 1, kPosted = 2 };
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  int kind;         // Kind
  DWORD sender;     // sending thread (the receiver's own id for direct and posted calls)
  int depth;        // procedure calls already active on the receiving thread
  LRESULT result;
};

// Records every procedure call of one window (or of all windows with null)
// while it lives, in the order the calls return. Only one spy at a time.
class Spy {
 public:
  explicit Spy(HWND hwnd = nullptr);
  ~Spy();
  Spy(const Spy&) = delete;
  Spy& operator=(const Spy&) = delete;
  std::vector<SpyEntry> Entries() const;
  // Message numbers in call order.
  std::vector<UINT> Messages() const;
  void Clear();
};

// Calls fn(depth) on thread tid whenever its Get/Wait would block; depth is
// the number of procedure calls active on that thread. Restored at scope end.
class IdleHook {
 public:
  IdleHook(DWORD tid, std::function<void(int depth)> fn);
  ~IdleHook();
  IdleHook(const IdleHook&) = delete;
  IdleHook& operator=(const IdleHook&) = delete;

 private:
  DWORD tid_;
};

// Retrieves and dispatches the calling thread's messages until none is ready
// (a WM_QUIT seen is posted again). Returns the number dispatched.
int PumpUntilIdle();

// Makes the window stand for a window of the process `pid` (its thread
// stays the creator's, which serves it): GetWindowThreadProcessId reports
// that process. The current process id restores it. False for no window.
bool SetWindowProcessId(HWND hwnd, DWORD pid);

// Live windows (the desktop window excluded) and live timers of the process.
size_t LiveWindowCount();
size_t LiveTimerCount();
// Apartment proxies alive (InstallApartmentHooks).
size_t LiveApartmentProxies();

// Notes the live windows and timers at construction; Leaks() describes those
// made since then that are still alive.
class DesktopScope {
 public:
  DesktopScope();
  std::string Leaks() const;

 private:
  size_t windows_;
  size_t timers_;
};

// Sets the key state, live and every thread's GetKeyState at once; a key
// going down also marks it pressed since the previous query.
void SetKeyDown(int vk, bool down);
// Synthetic mouse: moves the cursor (WM_MOUSEMOVE when it moved) and presses
// or releases VK_LBUTTON or VK_RBUTTON at it (the key state and the button
// message); the messages are posted, in client coordinates with the MK_
// flags of the buttons held, to the capture window, else to the visible
// window under the cursor. Any thread may call them.
void MouseMove(int x, int y);
void MouseButton(int vk, bool down);

// Beeps made through MessageBeep since the start, and the type of the last.
LONG MessageBeepCount();
UINT LastMessageBeep();

// One monitor of the display table.
struct MonitorSpec {
  RECT monitor;
  RECT work;
  bool primary;
};
// Replaces the display's monitors for the scope (the first primary one is
// the primary monitor; none marked: the first); at its end the answers come
// from the display again (the single default monitor where it shows no
// desktop). The synthetic cursor goes back to (0, 0) too.
class MonitorScope {
 public:
  explicit MonitorScope(std::vector<MonitorSpec> monitors);
  ~MonitorScope();
  MonitorScope(const MonitorScope&) = delete;
  MonitorScope& operator=(const MonitorScope&) = delete;
};

}  // namespace plat::testing
