// Shared state of the window manager: the window table, classes, atoms and
// the per-thread queues. One module lock (Lock()) guards all of it; it is
// never held while a window procedure, timer procedure or call runs.
#pragma once
#include <plat/testing/user.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat::user::detail {

struct ClassRec {
  ATOM atom = 0;
  std::string name;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int clsExtra = 0;
  int wndExtra = 0;
  HBRUSH brush = nullptr;
  HCURSOR cursor = nullptr;
  int windows = 0;
};

struct Window {
  uint32_t handle = 0;
  DWORD tid = 0;
  std::shared_ptr<ClassRec> cls;
  WNDPROC proc = nullptr;
  uint32_t parent = 0;  // WS_CHILD parent
  uint32_t owner = 0;   // owner of a top-level window
  bool messageOnly = false;
  DWORD style = 0;
  DWORD exStyle = 0;
  std::string text;
  LONG_PTR id = 0;
  LONG_PTR userData = 0;
  HINSTANCE instance = nullptr;
  std::vector<uint8_t> extra;
  std::vector<std::pair<ATOM, HANDLE>> props;
  bool alive = true;
  bool destroying = false;
  bool needsPaint = false;
  bool erase = false;
  RECT update{};
  RECT rect{};
  uint64_t seq = 0;
  std::vector<uint32_t> children;  // in creation order
};
using WindowPtr = std::shared_ptr<Window>;

struct Queue;

// A message sent from another thread, a notify message, or an apartment call.
struct SentRec {
  enum State { kQueued, kRunning, kDone, kAbandoned };
  uint32_t hwnd = 0;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::function<void()> call;       // apartment call or posted task when set
  std::shared_ptr<Queue> sender;    // null: nobody waits (notify, posted task)
  DWORD senderTid = 0;
  State state = kQueued;
  LRESULT result = 0;
  bool failed = false;              // the receiver ended before serving it
  std::exception_ptr error;
  uint64_t queuedNs = 0;
};
using SentPtr = std::shared_ptr<SentRec>;

struct TimerRec {
  uint32_t hwnd = 0;
  UINT_PTR id = 0;
  UINT elapse = 0;
  uint64_t dueNs = 0;
  TIMERPROC proc = nullptr;
};

struct Queue {
  DWORD tid = 0;
  bool alive = true;
  plat::wait::ThreadInput input;
  std::deque<SentPtr> sentIn;
  std::deque<MSG> posted;
  bool quit = false;
  int quitCode = 0;
  DWORD changes = 0;  // QS_ kinds new since the last Get/Peek
  std::vector<TimerRec> timers;
  bool quotaLogged = false;
  uint64_t lastPumpNs = 0;
  uint64_t lastPeekNs = 0;
};
using QueuePtr = std::shared_ptr<Queue>;

// The module lock.
std::mutex& Lock();

// Window table (lock held for the Locked forms).
WindowPtr FindLocked(uint32_t handle);
WindowPtr Find(HWND h);
inline uint32_t H(HWND h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
inline HWND W(uint32_t v) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(v)); }
std::vector<WindowPtr> AllWindowsLocked();  // live windows in creation order
bool IsDescendantLocked(uint32_t ancestor, uint32_t h);

// Queues.
Queue* MyQueue();                          // creates the caller's queue
QueuePtr FindQueueLocked(DWORD tid);
void WakeLocked(Queue* q, DWORD change);   // records the change and wakes the thread

// Calls a window procedure (no lock held); records the spy entry.
LRESULT CallProc(const WindowPtr& w, UINT msg, WPARAM wParam, LPARAM lParam, int kind, DWORD sender);
// Drops the window's timers and queued posts (lock held).
void DropWindowQueueStateLocked(Window* w);
// Destroys the windows of an ending thread without messages (lock held);
// returns their number.
int DestroyThreadWindowsLocked(DWORD tid);

// Depth of procedure calls on this thread (for the idle hook and the spy).
int& Depth();

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Test hooks.
void SpyRecord(const plat::testing::SpyEntry& e);
bool SpyActive();
void RunIdleHook();

}  // namespace plat::user::detail
