// Shared state of the window manager.
//
// Locks, in the order they may be taken (never the other way round):
//   1. the window-tree lock (TreeLock): parent/child/owner links and the list
//      of top-level windows; held for structure changes and enumeration;
//   2. one queue lock (Queue::mu): that thread's sent-in list, posted FIFO,
//      quit flag, change bits, its window list, paint state and timers; a
//      queue lock is never held while another queue lock is taken;
//   3. leaf locks: a window's own mutex (text, longs, properties, rect), the
//      class table, the atom table, the queue registry.
// Handle lookup takes no lock (the slot table), and no lock of this module is
// held while a window procedure, timer procedure or call runs.
#pragma once
#include <plat/display.h>
#include <plat/testing/user.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/kernel_internal.h"

namespace plat::user::surface {
struct Hooks;
}

namespace plat::user::detail {

// The primary monitor's rectangle and work area (geometry.cpp); the app-bar
// recorder shrinks the work area and gives it back (the display's own again).
RECT PrimaryMonitorRect();
RECT PrimaryWorkArea();
void SetPrimaryWorkArea(const RECT& work);
void ClearPrimaryWorkArea();

struct Queue;
using QueuePtr = std::shared_ptr<Queue>;

// --- Classes and atoms (classes.cpp, atoms.cpp) ------------------------------

struct ClassRec {
  ATOM atom = 0;
  std::string name;
  WNDPROC proc = nullptr;
  int clsExtra = 0;
  int wndExtra = 0;
  HCURSOR cursor = nullptr;
  HICON icon = nullptr;       // the windows' icon unless WM_SETICON gives one
  HICON smallIcon = nullptr;
  // Under the class table lock.
  UINT style = 0;
  HBRUSH brush = nullptr;
  int windows = 0;
};
using ClassPtr = std::shared_ptr<ClassRec>;

// The class of that name or atom, counting one more window of it; null when
// there is none.
ClassPtr AcquireClass(const char* nameOrAtom);
void ReleaseClass(const ClassPtr& cls);
HBRUSH ClassBrush(const ClassRec& cls);

bool IsIntAtom(const void* p);
std::string Lower(const char* s);
ATOM AddAtom(const char* name);
ATOM FindAtom(const char* name);
// The name an atom was added with (registered messages); false when unknown.
bool AtomName(ATOM atom, std::string* name);

// --- Windows (handles.cpp, windows.cpp) --------------------------------------

struct Window {
  // Fixed at creation.
  uint32_t handle = 0;
  DWORD tid = 0;
  ClassPtr cls;
  QueuePtr queue;  // the owner thread's queue (null for the desktop window)
  bool messageOnly = false;
  uint64_t seq = 0;  // creation order
  uint64_t zkey = 0;  // top-level windows: the key in TopLevel() (tree lock)

  std::atomic<WNDPROC> proc{nullptr};
  std::atomic<DWORD> style{0};
  std::atomic<DWORD> exStyle{0};
  std::atomic<bool> alive{true};  // false from WM_NCDESTROY on
  std::atomic<bool> released{false};
  // The window's thread last told it that it is active (WM_ACTIVATE).
  std::atomic<bool> toldActive{false};
  std::atomic<DWORD> foreignPid{0};  // test hook: the window stands for one of another process

  // Under mu.
  std::mutex mu;
  std::string text;
  HICON icons[2] = {nullptr, nullptr};  // WM_SETICON: small, big
  LONG_PTR id = 0;
  LONG_PTR userData = 0;
  HINSTANCE instance = nullptr;
  std::vector<uint8_t> extra;
  std::vector<std::pair<ATOM, HANDLE>> props;
  RECT rect{};
  RECT normal{};        // the rectangle to restore while minimised or maximised
  bool destroying = false;
  // The window's horizontal and vertical scroll bars (SB_HORZ, SB_VERT):
  // range, page and position, kept once a caller has set them.
  struct ScrollBar {
    bool set = false;
    int min = 0;
    int max = 0;
    UINT page = 0;
    int pos = 0;
    int trackPos = 0;
  } scroll[2];
  // The window region (SetWindowRgn): rectangles in window coordinates that
  // limit where the window shows and takes the mouse; hasShape false: none.
  // The client area's distances from the window's edges (left, top, right,
  // bottom), as WM_NCCALCSIZE answered; until then the style's frame.
  bool calcDone = false;
  RECT insets{};
  bool hasShape = false;
  std::vector<RECT> shape;
  uint64_t shapeSerial = 0;  // counts the changes, for the display

  // Under the tree lock.
  uint32_t parent = 0;  // WS_CHILD parent
  uint32_t owner = 0;   // owner of a top-level window
  std::shared_ptr<Window> parentRec;
  std::vector<uint32_t> children;  // in creation order

  // Under queue->mu.
  bool needsPaint = false;
  bool erase = false;
  RECT update{};
};
using WindowPtr = std::shared_ptr<Window>;

inline uint32_t H(HWND h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }
inline HWND W(uint32_t v) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(v)); }

// Lock-free lookups: the live window (IsWindow true) or null.
WindowPtr Find(uint32_t handle);
WindowPtr Find(HWND h);
// As Find, and sets ERROR_INVALID_WINDOW_HANDLE when there is none.
WindowPtr FindFail(HWND h);
// The record even after WM_NCDESTROY started, until it is released.
WindowPtr FindRecord(uint32_t handle);
// As Find, without taking a reference: lookups of one window from many
// threads write no shared cache line.
bool IsLive(uint32_t handle);
// Calls f on the record in place (as FindRecord finds it) and returns true,
// or returns false. f may take the window's own lock and nothing above it.
bool ReadRecord(uint32_t handle, void (*f)(Window& w, void* context), void* context);

uint32_t DesktopHandle();
uint32_t InsertWindow(const WindowPtr& w);  // 0 when the table is full
void RemoveWindow(uint32_t handle);
uint64_t NextWindowSeq();
std::atomic<size_t>& LiveWindows();

std::shared_mutex& TreeLock();
// Top-level windows (message-only ones included) from the top of the
// z-order down, keyed by their zkey (tree lock). A new window goes below the
// others.
std::map<uint64_t, WindowPtr>& TopLevel();
// Moves a window among its siblings (tree lock held exclusively): HWND_TOP,
// HWND_TOPMOST and HWND_NOTOPMOST to the top (below the top-most siblings
// for a window that is not top-most), HWND_BOTTOM to the bottom, a
// sibling's handle just below that sibling; anything else leaves it.
void ReorderSiblingsTreeLocked(const WindowPtr& w, HWND insertAfter);
bool IsDescendantTreeLocked(uint32_t ancestor, uint32_t h);

// Unlinks a dead window from the tree, its queue and the handle table (once).
void ReleaseWindow(const WindowPtr& w);
// Drops the drop target registered for a window being destroyed (a handle
// made later must not reach it).
void ForgetDropTarget(HWND hwnd);
// A drag of another program over the top-level window, its drop or its
// leaving: the registered drop target under the pointer hears it on the
// window's thread, and its answer goes back to the display (dragdrop.cpp).
void ForeignDrag(HWND top, const plat::display::InputEvent& e);
// That answer: the effect taken at a position, or done at the drop
// (display_bridge.cpp).
void DisplayDragAnswer(HWND top, bool drop, uint32_t effect);
// A drag of ours over other programs' windows: offered at the screen point
// (answers the effect the window there takes), withdrawn, or dropped (the
// effect done, 0 for none) (display_bridge.cpp).
uint32_t DisplayOfferDrag(POINT at, const plat::display::OfferedDrag& data, uint32_t effects);
void DisplayWithdrawDrag();
uint32_t DisplayDropOffered();

// --- Queues and timers (queue.cpp, timers.cpp) -------------------------------

// A message sent from another thread, a notify message, or an apartment call.
// Its state is guarded by the receiving queue's lock.
struct SentRec {
  enum State { kQueued, kRunning, kDone, kAbandoned };
  uint32_t hwnd = 0;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  std::function<void()> call;  // apartment call or posted task when set
  QueuePtr sender;             // null: nobody waits (notify, posted task)
  DWORD senderTid = 0;
  State state = kQueued;
  LRESULT result = 0;
  bool failed = false;  // the receiver ended before serving it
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

// A thread's timers, ordered by due time (under the queue lock).
class Timers {
 public:
  ~Timers();
  // Adds or replaces the timer (hwnd, id).
  void Set(const TimerRec& t);
  bool Kill(uint32_t hwnd, UINT_PTR id);
  bool Has(uint32_t hwnd, UINT_PTR id) const;
  void DropWindow(uint32_t hwnd);
  void Clear();
  size_t Size() const { return byKey_.size(); }
  // Earliest due time, or kNever.
  uint64_t NextDue() const;
  // Earliest due time after now, or kNever.
  uint64_t NextDueAfter(uint64_t now) const;
  // True when a timer fell due in (since, now].
  bool DueBetween(uint64_t since, uint64_t now) const;
  // The earliest timer due at now whose window passes the filter.
  const TimerRec* FirstDue(uint64_t now, const std::function<bool(uint32_t hwnd)>& filter) const;
  void Reschedule(uint32_t hwnd, UINT_PTR id, uint64_t due);

 private:
  using Key = std::pair<uint32_t, UINT_PTR>;
  std::map<Key, TimerRec> byKey_;
  std::set<std::tuple<uint64_t, uint32_t, UINT_PTR>> byDue_;
};
std::atomic<size_t>& LiveTimers();
// A new thread timer id, unique in the process while it lives.
UINT_PTR NewThreadTimerId();
void FreeThreadTimerId(UINT_PTR id);

// A posted message; keyboard input carries the stamp of its key change
// (0 for any other message).
struct PostedMsg : MSG {
  uint64_t keyStamp = 0;
};

struct Queue {
  DWORD tid = 0;
  plat::wait::ThreadInput input;
  std::mutex mu;
  // Under mu.
  bool alive = true;
  bool signalled = false;  // input set and not cleared since
  std::deque<SentPtr> sentIn;
  std::deque<PostedMsg> posted;
  bool quit = false;
  int quitCode = 0;
  DWORD changes = 0;  // QS_ kinds new since the last Get/Peek
  bool quotaLogged = false;
  uint64_t lastPumpNs = 0;
  uint64_t lastPeekNs = 0;
  std::map<uint64_t, WindowPtr> windows;  // the thread's windows in creation order
  int paintCount = 0;                     // of those, the ones needing paint
  Timers timers;
};

// Told after each top-level window's creation (the session's end waits for
// the first).
void TopLevelWindowCreated();

Queue* MyQueue();  // creates the caller's queue
QueuePtr MyQueuePtr();
QueuePtr FindQueue(DWORD tid);
// Records the change and wakes the thread (q->mu held).
void WakeLocked(Queue* q, DWORD change);
// Clears the thread's wake source before it looks at its queue.
void ClearInput(Queue* q);

// Calls a window procedure (no lock held); records the spy entry.
LRESULT CallProc(const WindowPtr& w, UINT msg, WPARAM wParam, LPARAM lParam, int kind, DWORD sender);

// WM_MOVE and WM_SIZE for what a WM_WINDOWPOSCHANGED record says changed
// (DefWindowProc; geometry.cpp).
void SendMoveAndSize(HWND hwnd, const WINDOWPOS* wp);
// The frame widths (left, top, right, bottom) of the style (geometry.cpp).
RECT StyleFrame(DWORD style, DWORD exStyle);
// Asks the window for its client area at the window rectangle (parent
// coordinates) with WM_NCCALCSIZE and keeps the answer: wParam FALSE at
// creation (no pos), TRUE with the old rectangles and the move's record.
void CalcClientArea(const WindowPtr& w, const RECT& windowRect, WINDOWPOS* pos);
// The move/size loop of SC_MOVE and SC_SIZE (DefWindowProc; movesize.cpp):
// returns when the drag ends.
LRESULT RunMoveSizeLoop(HWND hwnd, WPARAM command, LPARAM lParam);
// The display surface of a top-level window follows its state (display_bridge.cpp).
void DisplaySync(HWND hwnd);
// After a z-order change of a top-level window: its surface goes just above
// the surface of the nearest shown top-level window below it (to the bottom
// when there is none), so the display stacks as the window manager does.
void DisplayRestack(HWND hwnd);
// Whether the window's region, if it has one, holds the point (window
// coordinates: from the window rectangle's top left).
bool ShapeHolds(HWND hwnd, POINT windowPoint);
// The window that takes mouse input at the screen point (focus.cpp): the
// deepest window that shows it, asked for its hit code (a window of another
// thread through a send bounded at 200 ms); one that answers HTTRANSPARENT
// lets the point through to the windows beneath it. Null for none; the
// window's hit code goes to *hitCode when given.
HWND InputWindowFromPoint(POINT point, LRESULT* hitCode = nullptr);
void DisplayForget(HWND hwnd);
// Shows the cursor on the display surface of the top-level window under
// the pointer (the capture window's while there is one) when that window
// belongs to the calling thread (display_bridge.cpp).
void DisplayShowCursor(HCURSOR cursor);
// Asks the desktop for the user's attention to the top-level window's
// surface, or stops asking (display_bridge.cpp).
void DisplayAttention(HWND top, bool on);
// Shows or changes the tray icon of (owner, id) in the desktop's tray, whose
// clicks come back as the callback message; removes it (display_bridge.cpp).
void DisplayTrayIcon(HWND owner, UINT id, UINT callback, UINT version, HICON icon, const std::string& tip);
void DisplayTrayRemove(HWND owner, UINT id);
// The desktop's keyboard: the key's live state (GetAsyncKeyState) changes
// as the key comes, before its message is taken; any input from the user,
// pointer moves and the wheel too, is the last input (keys.cpp).
void LiveKey(int vk, bool down);
void NoteUserInput();
// Whether the window is a docked app bar: its edge and the strip it keeps
// (shell_recorders.cpp).
bool AppBarDock(HWND hwnd, UINT* edge, RECT* strip);
// The desktop's work area changed: every docked app bar hears
// ABN_POSCHANGED through its callback message (shell_recorders.cpp).
void AppBarsWorkAreaChanged();
// Whether a window of another program is shown full screen changed: every
// registered app bar hears ABN_FULLSCREENAPP (lParam 1 when one opened, 0
// when the last closed) through its callback message (shell_recorders.cpp).
void AppBarsFullScreen(bool open);
// Watches other programs' windows for full screen while app bars are
// registered (display_bridge.cpp).
void DisplayWatchFullScreen(bool on);
// Shows a tray icon's balloon on the desktop (display_bridge.cpp).
void DisplayBalloon(const plat::display::Balloon& balloon);
// Whether the taskbar list added a button for the window (1), deleted it
// (-1) or did neither (0) (taskbar_recorders.cpp).
int TaskbarListed(HWND hwnd);
// An activated top-level window's flash ends, and with it its attention
// request on the desktop (taskbar_recorders.cpp).
void EndFlash(HWND top);
// The desktop gave the window the focus (null: another program has it); it
// is the foreground window from now on (focus.cpp).
void DesktopForeground(HWND top);
// Asks the window under the pointer for its cursor (WM_SETCURSOR with the
// hit code and the mouse message), on the window's own thread: at once on
// it, else queued to it. Nothing while the mouse is captured (cursor.cpp).
void AskForCursor(HWND target, LRESULT hit, UINT mouseMessage);
// Notes where the pointer is, as input from the display or a test hook
// found it; unlike SetCursorPos it asks no window for its cursor
// (geometry.cpp).
void NoteCursorPoint(int x, int y);
// Asks a pressed window whether the press activates its top-level window
// (WM_MOUSEACTIVATE) and activates it when so; false when the press is eaten.
bool MouseActivate(HWND target, UINT message);
// The graphics library's surface functions, or null (paint.cpp).
const plat::user::surface::Hooks* SurfaceHooks();
// Invalidates the window and its visible descendants (paint.cpp).
void InvalidateTree(HWND hwnd);

// Keyboard input that travels as a message (keys.cpp). KeyChange sets the
// live key state and returns the change's stamp (0 for a code outside
// 1..254); the thread that takes the message from its queue applies it with
// KeyChangeTaken, and a change whose message reached no queue, or was
// dropped unread, goes to every thread with KeyChangeUnqueued.
uint64_t KeyChange(int vk, bool down);
void KeyChangeTaken(int vk, uint64_t stamp);
void KeyChangeUnqueued(int vk, uint64_t stamp);
// The live state of the key, leaving its pressed-since bit alone.
bool KeyDownNow(int vk);
// Changes the key's live state and posts the keyboard message (WM_KEYDOWN,
// WM_KEYUP, WM_SYSKEYDOWN or WM_SYSKEYUP) carrying the change to a window of
// this process (queue.cpp). FALSE, with the change seen by every thread at
// once, when the window cannot take it.
BOOL PostKeyInput(HWND hwnd, UINT msg, BYTE vk, LPARAM lParam);

// Depth of procedure calls on this thread (for the idle hook and the spy).
int& Depth();

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The desktop bus (bus.cpp): windows of other processes as proxy handles.
bool BusIsForeign(HWND h);
// The first top-level window of another process matching class and title
// (null: any), as a proxy handle; null when none answers.
HWND BusFindWindow(const char* className, const char* title);
// Posts (or notifies) a registered message to a proxy window by name.
BOOL BusPost(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, bool notify);
// Posts a registered message to every top-level window of the other processes.
void BusBroadcast(UINT msg, WPARAM wParam, LPARAM lParam);
bool BusIsWindow(HWND h);
bool BusWindowIds(HWND h, DWORD* tid, DWORD* pid);

// Test hooks (testing.cpp).
void SpyRecord(const plat::testing::SpyEntry& e);
bool SpyActive();
void RunIdleHook();

// A watcher thread of the desktop (volumes, devices): started once, told to
// stop through its flag, which its body looks at, and joined.
struct WatcherThread {
  std::mutex lock;
  std::atomic<bool> stop{false};
  std::thread thread;
  // Runs body on the thread; false (and nothing done) while one runs.
  bool Start(std::function<void()> body) {
    std::lock_guard<std::mutex> g(lock);
    if (thread.joinable()) return false;
    stop.store(false);
    thread = std::thread(std::move(body));
    return true;
  }
  void Stop() {
    std::thread ending;
    {
      std::lock_guard<std::mutex> g(lock);
      stop.store(true);
      ending = std::move(thread);
    }
    if (ending.joinable()) ending.join();
  }
};

// The windows registered for device-interface notifications of a class
// (for it or for all classes), each once.
std::vector<HWND> DeviceInterfaceRecipients(const GUID& iface);

}  // namespace plat::user::detail
