// Window creation and destruction, the window tree, longs, text,
// properties, enumeration and FindWindowExA.
#include <pthread.h>

#include <plat/thread.h>

#include <algorithm>
#include <cstring>

#include "platform/user/surface_paint.h"
#include "platform/user/user_internal.h"

namespace plat::user::detail {
namespace {

// Creates, links, queries and destroys windows. CreateWindowExA fills a record, enters it in the
// handle table, links it under its parent or among the top-level windows and in its thread's list,
// then sends the creation messages, any of which may end the window. DestroyWindow sends
// WM_DESTROY and WM_NCDESTROY down the tree and releases each record. Links are guarded by the
// tree lock, text and properties by the window's mutex, while styles and the procedure are
// atomics. Since procedures and callbacks run unlocked, lists are copied under a lock first and
// each window is checked again before use.
std::atomic<int> g_cascade{0};

// Returns a copy, so the callers can send messages without the tree lock while procedures add or
// destroy children.
std::vector<uint32_t> ChildrenOf(const WindowPtr& w) {
  std::shared_lock lk(TreeLock());
  return w->children;
}

// Parents hear WM_DESTROY before their children. Each child is looked up again because a handler
// may have destroyed it already.
void SendDestroyTree(const WindowPtr& w) {
  CallProc(w, WM_DESTROY, 0, 0, plat::testing::SpyEntry::kDirect, 0);
  for (uint32_t k : ChildrenOf(w))
    if (WindowPtr c = Find(k)) SendDestroyTree(c);
}

// Works from the leaves up, so a window gets WM_NCDESTROY after its children are gone. Clearing
// alive first makes Find miss the window while FindRecord still reaches it; the release comes last
// because the procedure still needs the record.
void NcDestroyTree(const WindowPtr& w) {
  for (uint32_t k : ChildrenOf(w))
    if (WindowPtr c = Find(k)) NcDestroyTree(c);
  w->alive.store(false, std::memory_order_release);  // IsWindow is false from here on
  CallProc(w, WM_NCDESTROY, 0, 0, plat::testing::SpyEntry::kDirect, 0);
  ForgetDropTarget(W(w->handle));
  ReleaseWindow(w);
}

// Links a new window into the tree and its thread's list. False when the
// parent died meanwhile.
bool Link(const WindowPtr& w, const WindowPtr& parentRec) {
  {
    std::unique_lock lk(TreeLock());
    if (parentRec) {
      // Returning here leaves the tree and the queue's list untouched, so the caller has just the
      // record to release.
      if (!parentRec->alive.load(std::memory_order_acquire)) return false;
      w->parentRec = parentRec;
      parentRec->children.push_back(w->handle);
    } else {
      auto& top = TopLevel();
      // Keys grow from the top of the z-order down, so one past the largest puts the window at the
      // bottom: after keys 1, 2 and 5 it gets 6.
      w->zkey = top.empty() ? 1 : top.rbegin()->first + 1;
      top.emplace(w->zkey, w);
    }
  }
  std::lock_guard lk(w->queue->mu);
  w->queue->windows.emplace(w->seq, w);
  return true;
}

}  // namespace
}  // namespace plat::user::detail

using namespace plat::user::detail;

HWND GetDesktopWindow() { return W(DesktopHandle()); }

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  MyQueue();
  DesktopHandle();
  auto w = std::make_shared<Window>();
  // This counts one more window of the class, so the early returns down to the failed InsertWindow
  // have to give it back with ReleaseClass.
  ClassPtr cls = AcquireClass(className);
  if (!cls) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return nullptr;
  }
  WindowPtr parentRec;
  uint32_t owner = 0;
  if (parent == HWND_MESSAGE) {
    w->messageOnly = true;
    style &= ~WS_VISIBLE;
  } else if (parent) {
    WindowPtr p = Find(parent);
    if (!p) {
      ReleaseClass(cls);
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    // The same argument is the parent of a WS_CHILD window and the owner of any other; a child
    // without one is refused below.
    if (style & WS_CHILD)
      parentRec = p;
    else
      owner = p->handle;
  } else if (style & WS_CHILD) {
    ReleaseClass(cls);
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  w->tid = GetCurrentThreadId();
  w->queue = MyQueuePtr();
  w->cls = cls;
  w->proc = cls->proc;
  // WS_VISIBLE stays in the local style and is set on the record after WM_SHOWWINDOW, so the
  // window does not count as visible while it is being created.
  w->style = style & ~WS_VISIBLE;
  w->exStyle = exStyle;
  w->text = windowName ? windowName : "";
  w->instance = instance;
  w->extra.assign(static_cast<size_t>(cls->wndExtra), 0);
  w->parent = parentRec ? parentRec->handle : 0;
  w->owner = owner;
  w->seq = NextWindowSeq();
  // For a child window the menu argument carries its control id.
  if (style & WS_CHILD) w->id = reinterpret_cast<LONG_PTR>(menu);
  if (!parentRec && x == CW_USEDEFAULT) {
    // The first default window lands at (26, 26), the second at (52, 52), the tenth at (260, 260),
    // and the eleventh starts over at (26, 26).
    int step = (g_cascade.fetch_add(1) % 10) * 26;
    x = 26 + step;
    y = 26 + step;
  }
  if (!parentRec && width == CW_USEDEFAULT) {
    // Gives 1440 by 780; a height passed along with a default width is replaced too.
    width = 1920 * 3 / 4;
    height = 1040 * 3 / 4;
  }
  // Children have no cascade or default size: a default x or width becomes 0 and takes y or height
  // with it.
  if (x == CW_USEDEFAULT) x = y = 0;
  if (width == CW_USEDEFAULT) width = height = 0;
  w->rect = RECT{x, y, x + width, y + height};
  // From here on other threads can find the record by its handle, so the fields fixed at creation
  // must be filled in before.
  if (!InsertWindow(w)) {
    ReleaseClass(cls);
    SetLastError(8);  // ERROR_NOT_ENOUGH_MEMORY
    return nullptr;
  }
  LiveWindows().fetch_add(1, std::memory_order_relaxed);
  if (!Link(w, parentRec)) {
    ReleaseWindow(w);
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  HWND h = W(w->handle);
  CREATESTRUCTA cs{param, instance, menu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                   className, exStyle};
  constexpr int kD = plat::testing::SpyEntry::kDirect;
  if (!(style & (WS_CHILD | WS_POPUP)) || (style & WS_THICKFRAME)) {
    MINMAXINFO mmi{};
    mmi.ptMaxSize = POINT{1920, 1040};
    mmi.ptMaxTrackSize = POINT{1932, 1092};
    CallProc(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi), kD, 0);
  }
  // Cleared so that a code read after a refusal is one set during the call; if it is still 0, a
  // general error is reported instead.
  SetLastError(0);
  if (!CallProc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs), kD, 0)) {
    DWORD err = GetLastError();
    // The procedure may have destroyed the window itself. Otherwise it is torn down without
    // WM_DESTROY, unlike after a failed WM_CREATE, which goes through DestroyWindow.
    if (w->alive.load()) NcDestroyTree(w);
    SetLastError(err ? err : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  RECT rc;
  {
    // The procedure may have moved the window, so the rectangle is read again, and copied because
    // the mutex must be free when CalcClientArea sends its message.
    std::lock_guard lk(w->mu);
    rc = w->rect;
  }
  CalcClientArea(w, rc, nullptr);
  SetLastError(0);
  if (CallProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs), kD, 0) == -1) {
    DWORD err = GetLastError();
    if (IsWindow(h)) DestroyWindow(h);
    SetLastError(err ? err : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  // A procedure can destroy its window during WM_CREATE and still return success.
  if (!IsWindow(h)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  CallProc(w, WM_SIZE, 0, MAKELONG(width, height), kD, 0);
  CallProc(w, WM_MOVE, 0, MAKELONG(x, y), kD, 0);
  if (style & WS_VISIBLE) {
    CallProc(w, WM_SHOWWINDOW, TRUE, 0, kD, 0);
    w->style.fetch_or(WS_VISIBLE);
    DisplaySync(h);
    // A visible child of a hidden parent is not yet visible on screen, so it is not invalidated
    // here.
    if (IsWindowVisible(h)) InvalidateRect(h, nullptr, TRUE);
  }
  // The size, move and show messages give the procedure further chances to destroy the window.
  if (!IsWindow(h)) return nullptr;
  if ((style & WS_CHILD) == 0) TopLevelWindowCreated();
  return h;
}

BOOL DestroyWindow(HWND hwnd) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  if (w->tid != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    std::lock_guard lk(w->mu);
    // A handler that calls DestroyWindow on its own window again ends here, which keeps the
    // messages from being sent twice.
    if (w->destroying) return TRUE;
    w->destroying = true;
  }
  w->style.fetch_and(~static_cast<DWORD>(WS_VISIBLE));
  DisplayForget(hwnd);
  if (const plat::user::surface::Hooks* hooks = SurfaceHooks()) hooks->forget(hwnd);
  std::vector<WindowPtr> owned;
  {
    std::shared_lock lk(TreeLock());
    // Owned windows of other threads are left out, since the recursive call would refuse them. The
    // list is kept for after the lock, because destroying takes the tree lock and runs procedures.
    for (const auto& [seq, o] : TopLevel())
      if (o->owner == w->handle && o->tid == w->tid) owned.push_back(o);
  }
  // Destroying one owned window may already have ended another in the list.
  for (const WindowPtr& o : owned)
    if (o->alive.load()) DestroyWindow(W(o->handle));
  SendDestroyTree(w);
  NcDestroyTree(w);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) {
  // H() keeps the low 32 bits, so without the range test 0x100000005 would be taken for the local
  // handle 5.
  if (reinterpret_cast<uintptr_t>(hwnd) <= 0xFFFFFFFFu && IsLive(H(hwnd))) return TRUE;
  return BusIsForeign(hwnd) && BusIsWindow(hwnd) ? TRUE : FALSE;  // a window of another process: ask it
}

// The window and each of its parents must be alive and have WS_VISIBLE; owners play no part. A
// null or dead handle gives FALSE.
BOOL IsWindowVisible(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  std::shared_lock lk(TreeLock());
  while (w) {
    if (!(w->style.load() & WS_VISIBLE)) return FALSE;
    if (!w->parentRec) return TRUE;
    w = w->parentRec;
    if (!w->alive.load()) return FALSE;
  }
  return FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  return w && !(w->style.load() & WS_DISABLED);
}

BOOL IsChild(HWND parent, HWND hwnd) {
  std::shared_lock lk(TreeLock());
  return IsDescendantTreeLocked(H(parent), H(hwnd));
}

HWND GetParent(HWND hwnd) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return nullptr;
  DWORD style = w->style.load();
  std::shared_lock lk(TreeLock());
  if (style & WS_CHILD) return W(w->parent);
  if (style & WS_POPUP) return W(w->owner);
  // A window that is neither child nor popup gives null even when it has an owner.
  return nullptr;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return nullptr;
  std::shared_lock lk(TreeLock());
  // A top-level window's parent is the desktop, a message-only window has none.
  if (flags == GA_PARENT) return w->parent ? W(w->parent) : (w->messageOnly ? nullptr : W(DesktopHandle()));
  while (w->parentRec) w = w->parentRec;
  // Climbs to the root, steps to its owner, climbs again, and stops at the last window whose owner
  // is absent or dead. Other flags end at the root reached above.
  if (flags == GA_ROOTOWNER) {
    while (w->owner) {
      WindowPtr o = Find(w->owner);
      if (!o) break;
      w = o;
      while (w->parentRec) w = w->parentRec;
    }
  }
  return W(w->handle);
}

HWND GetWindow(HWND hwnd, UINT cmd) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return nullptr;
  std::shared_lock lk(TreeLock());
  if (cmd == GW_OWNER) return W(w->owner);
  if (cmd == GW_CHILD) return w->children.empty() ? nullptr : W(w->children.front());
  std::vector<uint32_t> sib;
  if (w->parentRec) {
    sib = w->parentRec->children;
  } else {
    for (const auto& [seq, o] : TopLevel())
      if (!o->messageOnly && o->alive.load()) sib.push_back(o->handle);
  }
  // A message-only window is not in the list, so next and previous give null for it, while first
  // and last still answer from the ordinary top-level windows.
  auto it = std::find(sib.begin(), sib.end(), w->handle);
  switch (cmd) {
    case GW_HWNDFIRST: return sib.empty() ? nullptr : W(sib.front());
    case GW_HWNDLAST: return sib.empty() ? nullptr : W(sib.back());
    case GW_HWNDNEXT: return (it == sib.end() || it + 1 == sib.end()) ? nullptr : W(*(it + 1));
    case GW_HWNDPREV: return (it == sib.end() || it == sib.begin()) ? nullptr : W(*(it - 1));
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

namespace {

// The process id, read once (a fork child reads its own again): routers ask
// for the process of every window message they receive.
std::atomic<DWORD> g_selfPid{0};
// Zero means not read yet. Threads that race here store the same id, so relaxed order is enough.
DWORD SelfProcessId() {
  DWORD pid = g_selfPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    // The static makes the registration happen once; the handler puts 0 back in a forked child,
    // whose next call then reads its own id.
    static const bool forkHandler = [] {
      pthread_atfork(nullptr, nullptr, [] { g_selfPid.store(0, std::memory_order_relaxed); });
      return true;
    }();
    (void)forkHandler;
    pid = GetCurrentProcessId();
    g_selfPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  DWORD foreignTid = 0, foreignPid = 0;
  if (BusWindowIds(hwnd, &foreignTid, &foreignPid)) {
    if (processId) *processId = foreignPid;
    return foreignTid;
  }
  // A window answers through its WM_NCDESTROY (its clean-up still reads its
  // properties), until its record is released.
  WindowPtr w = reinterpret_cast<uintptr_t>(hwnd) > 0xFFFFFFFFu ? nullptr : FindRecord(H(hwnd));
  if (w && w->released.load()) w = nullptr;
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A nonzero value replaces the process id reported, but the thread id stays the window's own.
  const DWORD foreign = w->foreignPid.load();
  if (processId) *processId = foreign != 0 ? foreign : SelfProcessId();
  return w->tid;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return 0;
  switch (index) {
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style.load());
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle.load());
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc.load());
    // Answered before the window's mutex is taken, because the tree lock comes first in the lock
    // order.
    case GWLP_HWNDPARENT: {
      std::shared_lock lk(TreeLock());
      return static_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
    }
  }
  std::lock_guard lk(w->mu);
  switch (index) {
    case GWLP_ID: return w->id;
    case GWLP_USERDATA: return w->userData;
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
  }
  // With 16 extra bytes and an 8-byte LONG_PTR, index 8 is the last that fits; 9 would end at 17.
  // The sign is tested first because a negative index would wrap in the cast. The index may be
  // unaligned, hence memcpy.
  if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
    LONG_PTR v;
    memcpy(&v, w->extra.data() + index, sizeof v);
    return v;
  }
  SetLastError(1413);  // ERROR_INVALID_INDEX
  return 0;
}

LONG_PTR SetWindowLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return 0;
  LONG_PTR old = 0;
  switch (index) {
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style.exchange(static_cast<DWORD>(value)));
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle.exchange(static_cast<DWORD>(value)));
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc.exchange(reinterpret_cast<WNDPROC>(value)));
    case GWLP_HWNDPARENT: {
      {
        // The inner block ends the exclusive lock before DisplaySync is called. A window with a
        // parent keeps its links as they are.
        std::unique_lock lk(TreeLock());
        old = static_cast<LONG_PTR>(w->owner);
        if (!w->parent) w->owner = static_cast<uint32_t>(value);
      }
      // The desktop learns the new owner.
      plat::user::detail::DisplaySync(hwnd);
      return old;
    }
  }
  std::lock_guard lk(w->mu);
  switch (index) {
    case GWLP_ID:
      old = w->id;
      w->id = value;
      return old;
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      return old;
  }
  if (index >= 0 && static_cast<size_t>(index) + sizeof(LONG_PTR) <= w->extra.size()) {
    memcpy(&old, w->extra.data() + index, sizeof old);
    memcpy(w->extra.data() + index, &value, sizeof value);
    return old;
  }
  SetLastError(1413);
  return 0;
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  if (!FindFail(hwnd)) return FALSE;
  // The text goes as a message, so the window's procedure can handle or refuse it; null is sent as
  // an empty string.
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
  // Done before the lookup, so a bad handle still leaves the caller a terminated string.
  buffer[0] = 0;
  if (!FindFail(hwnd)) return 0;
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(buffer)));
}

int GetWindowTextLengthA(HWND hwnd) {
  if (!FindFail(hwnd)) return 0;
  return static_cast<int>(SendMessageA(hwnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL SetPropA(HWND hwnd, LPCSTR name, HANDLE value) {
  WindowPtr w = FindFail(hwnd);
  if (!w || !name) return FALSE;
  // A string name is registered on first use, while an integer atom is just looked up. Setting a
  // name again replaces its value.
  ATOM a = IsIntAtom(name) ? FindAtom(name) : AddAtom(name);
  std::lock_guard lk(w->mu);
  for (auto& p : w->props)
    if (p.first == a) {
      p.second = value;
      return TRUE;
    }
  w->props.emplace_back(a, value);
  return TRUE;
}

namespace plat::user::detail {
namespace {
// A window's record for its properties: they stay readable and removable
// through its WM_NCDESTROY, until the record is released.
WindowPtr FindWithProps(HWND hwnd) {
  if (reinterpret_cast<uintptr_t>(hwnd) > 0xFFFFFFFFu) return nullptr;
  WindowPtr w = FindRecord(H(hwnd));
  if (w && w->released.load()) return nullptr;
  return w;
}
}  // namespace
}  // namespace plat::user::detail

HANDLE GetPropA(HWND hwnd, LPCSTR name) {
  if (!name || reinterpret_cast<uintptr_t>(hwnd) > 0xFFFFFFFFu) return nullptr;
  // ReadRecord takes a plain function pointer, so the lambda captures nothing and gets the atom
  // and the result slot through this struct. A name that was never registered returns before any
  // window is read.
  struct Query {
    ATOM atom;
    HANDLE found;
  } q{FindAtom(name), nullptr};
  if (!q.atom) return nullptr;
  // Read in place: no reference to the record is taken.
  ReadRecord(
      H(hwnd),
      [](Window& w, void* context) {
        auto* query = static_cast<Query*>(context);
        if (w.released.load()) return;
        std::lock_guard lk(w.mu);
        for (auto& p : w.props)
          if (p.first == query->atom) {
            query->found = p.second;
            return;
          }
      },
      &q);
  return q.found;
}

HANDLE RemovePropA(HWND hwnd, LPCSTR name) {
  WindowPtr w = FindWithProps(hwnd);
  if (!w || !name) return nullptr;
  ATOM a = FindAtom(name);
  if (!a) return nullptr;
  std::lock_guard lk(w->mu);
  for (auto it = w->props.begin(); it != w->props.end(); ++it)
    if (it->first == a) {
      // The stored handle goes back to the caller; nothing here closes or frees it.
      HANDLE v = it->second;
      w->props.erase(it);
      return v;
    }
  return nullptr;
}

namespace {

// Needs no lock held, since the callback may create or destroy windows; those that died since the
// list was made are skipped. FALSE means the callback stopped the walk.
BOOL EnumList(const std::vector<uint32_t>& list, WNDENUMPROC fn, LPARAM lParam) {
  for (uint32_t h : list)
    if (IsWindow(W(h)) && !fn(W(h), lParam)) return FALSE;
  return TRUE;
}

// Depth-first (tree lock held).
void CollectDescendants(const WindowPtr& p, std::vector<uint32_t>& out) {
  // A window comes before its own descendants: with children 2 and 3, and 4 under 2, the order is
  // 2, 4, 3.
  for (uint32_t c : p->children) {
    out.push_back(c);
    if (WindowPtr cw = Find(c)) CollectDescendants(cw, out);
  }
}

// Visible top-level windows in order (tree lock held).
std::vector<WindowPtr> TopLevelList(bool messageOnly) {
  std::vector<WindowPtr> out;
  // WS_VISIBLE is not tested, so hidden windows are in the list too.
  for (const auto& [seq, w] : TopLevel())
    if (w->messageOnly == messageOnly && w->alive.load()) out.push_back(w);
  return out;
}

}  // namespace

BOOL EnumWindows(WNDENUMPROC fn, LPARAM lParam) {
  std::vector<uint32_t> list;
  {
    std::shared_lock lk(TreeLock());
    for (const WindowPtr& w : TopLevelList(false)) list.push_back(w->handle);
  }
  EnumList(list, fn, lParam);
  return TRUE;
}

BOOL EnumThreadWindows(DWORD tid, WNDENUMPROC fn, LPARAM lParam) {
  std::vector<uint32_t> list;
  if (QueuePtr q = FindQueue(tid)) {
    std::vector<WindowPtr> mine;
    {
      // The queue lock comes after the tree lock in the lock order, so the windows are copied and
      // this lock is dropped before their links are read.
      std::lock_guard lk(q->mu);
      for (const auto& [seq, w] : q->windows) mine.push_back(w);
    }
    std::shared_lock lk(TreeLock());
    for (const WindowPtr& w : mine)
      if (!w->parentRec && !w->messageOnly && w->alive.load()) list.push_back(w->handle);
  }
  EnumList(list, fn, lParam);
  // Tells whether the thread had a window to list, not whether the callback stopped early.
  return list.empty() ? FALSE : TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC fn, LPARAM lParam) {
  std::vector<uint32_t> list;
  // A dead or null parent leaves the list empty, and the call still returns TRUE.
  if (WindowPtr p = Find(parent)) {
    std::shared_lock lk(TreeLock());
    CollectDescendants(p, list);
  }
  EnumList(list, fn, lParam);
  return TRUE;
}

HWND FindWindowExA(HWND parent, HWND after, LPCSTR className, LPCSTR windowName) {
  ATOM atom = 0;
  if (className && IsIntAtom(className)) atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(className));
  std::string cls = className && !atom ? Lower(className) : std::string();
  std::string title = windowName ? Lower(windowName) : std::string();
  WindowPtr p;
  if (parent && parent != HWND_MESSAGE) {
    p = Find(parent);
    if (!p) return nullptr;
  }
  std::shared_lock lk(TreeLock());
  std::vector<WindowPtr> cands;
  if (p) {
    for (uint32_t c : p->children)
      if (WindowPtr w = Find(c)) cands.push_back(w);
  } else {
    cands = TopLevelList(parent == HWND_MESSAGE);
  }
  bool started = after == nullptr;
  for (const WindowPtr& w : cands) {
    // The search resumes just behind the given window; if that window is not among the candidates,
    // nothing matches.
    if (!started) {
      if (w->handle == H(after)) started = true;
      continue;
    }
    // An atom is compared as a number, a name in lower case on both sides; a null class or title
    // matches every window.
    if (className && (atom ? w->cls->atom != atom : Lower(w->cls->name.c_str()) != cls)) continue;
    if (windowName) {
      // Taking a window's mutex under the tree lock follows the lock order.
      std::lock_guard wl(w->mu);
      if (Lower(w->text.c_str()) != title) continue;
    }
    return W(w->handle);
  }
  // The tree lock is dropped first so that asking other processes does not hold up window changes
  // here.
  lk.unlock();
  // Then the top-level windows of the other processes of this user.
  if (!parent && !after) return BusFindWindow(className, windowName);
  return nullptr;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) { return FindWindowExA(nullptr, nullptr, className, windowName); }
