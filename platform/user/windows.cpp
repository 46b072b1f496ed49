// Window table, classes, atoms, window creation and destruction, longs,
// text, properties, enumeration, painting state and DefWindowProcA.
#include <plat/thread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>

#include "platform/user/user_internal.h"

namespace plat::user::detail {

std::mutex& Lock() {
  static std::mutex mu;
  return mu;
}

void Log(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fprintf(stderr, "user: %s\n", line);
}

namespace {

std::string Lower(const char* s) {
  std::string out(s ? s : "");
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsIntAtom(const void* p) { return reinterpret_cast<uintptr_t>(p) < 0x10000; }

// Process atom table shared by classes, registered messages and property
// names; a function-local static so that static initialisers may use it.
struct Atoms {
  std::mutex mu;
  std::map<std::string, ATOM> byName;
  ATOM next = 0xC000;
};
Atoms& AtomTable() {
  static Atoms* t = new Atoms();  // never destroyed: used from static destructors too
  return *t;
}

ATOM AddAtom(const char* name) {
  Atoms& t = AtomTable();
  std::lock_guard lk(t.mu);
  std::string key = Lower(name);
  auto it = t.byName.find(key);
  if (it != t.byName.end()) return it->second;
  if (t.next == 0) return 0;
  ATOM a = t.next++;
  t.byName.emplace(key, a);
  return a;
}

ATOM FindAtom(const char* name) {
  if (IsIntAtom(name)) return static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
  Atoms& t = AtomTable();
  std::lock_guard lk(t.mu);
  auto it = t.byName.find(Lower(name));
  return it == t.byName.end() ? 0 : it->second;
}

// The window table: handle = generation << 16 | (slot + 0x10).
struct Slot {
  uint16_t gen = 0;
  WindowPtr w;
};
struct Table {
  std::vector<Slot> slots;
  std::deque<uint32_t> freeSlots;
  uint64_t seq = 0;
  std::map<std::string, std::shared_ptr<ClassRec>> classes;  // by lower-case name
};
Table& T() {
  static Table* t = new Table();
  return *t;
}

constexpr uint32_t kMaxSlots = 0xFFE0;

uint32_t InsertLocked(const WindowPtr& w) {
  Table& t = T();
  uint32_t slot;
  if (!t.freeSlots.empty() && (t.freeSlots.size() > 64 || t.slots.size() >= kMaxSlots)) {
    slot = t.freeSlots.front();
    t.freeSlots.pop_front();
  } else if (t.slots.size() < kMaxSlots) {
    slot = static_cast<uint32_t>(t.slots.size());
    t.slots.push_back(Slot{});
  } else {
    return 0;
  }
  Slot& s = t.slots[slot];
  s.gen = static_cast<uint16_t>(s.gen % 0x7FFF + 1);
  s.w = w;
  w->handle = (uint32_t{s.gen} << 16) | (slot + 0x10);
  w->seq = ++t.seq;
  return w->handle;
}

void RemoveLocked(uint32_t handle) {
  Table& t = T();
  uint32_t slot = (handle & 0xFFFF) - 0x10;
  if (slot >= t.slots.size() || t.slots[slot].gen != (handle >> 16)) return;
  t.slots[slot].w.reset();
  t.freeSlots.push_back(slot);
}

uint32_t DesktopHandle() {
  static uint32_t h = [] {
    std::lock_guard lk(Lock());
    auto cls = std::make_shared<ClassRec>();
    cls->name = "#32769";
    auto w = std::make_shared<Window>();
    w->cls = cls;
    w->style = WS_VISIBLE;
    w->rect = RECT{0, 0, 1920, 1080};
    return InsertLocked(w);
  }();
  return h;
}

}  // namespace

WindowPtr FindLocked(uint32_t handle) {
  Table& t = T();
  if ((handle & 0xFFFF) < 0x10 || (handle >> 16) == 0 || (handle >> 31)) return nullptr;
  uint32_t slot = (handle & 0xFFFF) - 0x10;
  if (slot >= t.slots.size()) return nullptr;
  const Slot& s = t.slots[slot];
  if (s.gen != (handle >> 16) || !s.w || !s.w->alive) return nullptr;
  return s.w;
}

WindowPtr Find(HWND h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v > 0xFFFFFFFFu) return nullptr;
  std::lock_guard lk(Lock());
  return FindLocked(static_cast<uint32_t>(v));
}

std::vector<WindowPtr> AllWindowsLocked() {
  std::vector<WindowPtr> out;
  for (const Slot& s : T().slots)
    if (s.w && s.w->alive && s.w->tid != 0) out.push_back(s.w);
  std::sort(out.begin(), out.end(), [](const WindowPtr& a, const WindowPtr& b) { return a->seq < b->seq; });
  return out;
}

bool IsDescendantLocked(uint32_t ancestor, uint32_t h) {
  WindowPtr w = FindLocked(h);
  while (w && w->parent) {
    if (w->parent == ancestor) return true;
    w = FindLocked(w->parent);
  }
  return false;
}

namespace {

std::shared_ptr<ClassRec> FindClassLocked(const char* name) {
  Table& t = T();
  if (IsIntAtom(name)) {
    ATOM a = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    for (auto& [k, c] : t.classes)
      if (c->atom == a) return c;
    return nullptr;
  }
  auto it = t.classes.find(Lower(name));
  return it == t.classes.end() ? nullptr : it->second;
}

WindowPtr FindFail(HWND h) {
  WindowPtr w = Find(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

int g_cascade = 0;

// Unlinks and frees a dead window's slot and queue state (lock held).
void ReleaseLocked(Window* w) {
  if (w->parent) {
    if (WindowPtr p = FindLocked(w->parent)) {
      auto& c = p->children;
      c.erase(std::remove(c.begin(), c.end(), w->handle), c.end());
    } else {
      // The parent may already be dead (children go after it in NCDESTROY order).
      uint32_t slot = (w->parent & 0xFFFF) - 0x10;
      auto& slots = T().slots;
      if (slot < slots.size() && slots[slot].w) {
        auto& c = slots[slot].w->children;
        c.erase(std::remove(c.begin(), c.end(), w->handle), c.end());
      }
    }
  }
  w->props.clear();
  DropWindowQueueStateLocked(w);
  if (w->cls) --w->cls->windows;
  RemoveLocked(w->handle);
}

void SendDestroyTree(const WindowPtr& w) {
  CallProc(w, WM_DESTROY, 0, 0, plat::testing::SpyEntry::kDirect, 0);
  std::vector<uint32_t> kids;
  {
    std::lock_guard lk(Lock());
    kids = w->children;
  }
  for (uint32_t k : kids)
    if (WindowPtr c = Find(W(k))) SendDestroyTree(c);
}

void NcDestroyTree(const WindowPtr& w) {
  std::vector<uint32_t> kids;
  {
    std::lock_guard lk(Lock());
    kids = w->children;
  }
  for (uint32_t k : kids)
    if (WindowPtr c = Find(W(k))) NcDestroyTree(c);
  {
    std::lock_guard lk(Lock());
    w->alive = false;  // IsWindow is false from here on
  }
  CallProc(w, WM_NCDESTROY, 0, 0, plat::testing::SpyEntry::kDirect, 0);
  std::lock_guard lk(Lock());
  ReleaseLocked(w.get());
}

}  // namespace

int DestroyThreadWindowsLocked(DWORD tid) {
  int n = 0;
  for (const WindowPtr& w : AllWindowsLocked()) {
    if (w->tid != tid) continue;
    w->alive = false;
    ++n;
  }
  // Release after marking, so parents found dead are handled by ReleaseLocked.
  for (const Slot& s : std::vector<Slot>(T().slots)) {
    if (s.w && !s.w->alive && s.w->tid == tid && s.w->handle) {
      ReleaseLocked(s.w.get());
    }
  }
  return n;
}

}  // namespace plat::user::detail

using namespace plat::user::detail;

ATOM RegisterClassExA(const WNDCLASSEXA* wc) {
  if (!wc || wc->cbSize != sizeof(WNDCLASSEXA) || !wc->lpszClassName || IsIntAtom(wc->lpszClassName) ||
      wc->cbClsExtra < 0 || wc->cbWndExtra < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  MyQueue();
  std::lock_guard lk(Lock());
  Table& t = T();
  std::string key = Lower(wc->lpszClassName);
  if (t.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<ClassRec>();
  c->atom = AddAtom(wc->lpszClassName);
  c->name = wc->lpszClassName;
  c->style = wc->style;
  c->proc = wc->lpfnWndProc;
  c->clsExtra = wc->cbClsExtra;
  c->wndExtra = wc->cbWndExtra;
  c->brush = wc->hbrBackground;
  c->cursor = wc->hCursor;
  t.classes.emplace(key, c);
  return c->atom;
}

BOOL UnregisterClassA(LPCSTR className, HINSTANCE) {
  std::lock_guard lk(Lock());
  auto c = FindClassLocked(className);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (c->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  T().classes.erase(Lower(c->name.c_str()));
  return TRUE;
}

int GetClassNameA(HWND hwnd, LPSTR buffer, int size) {
  WindowPtr w = FindFail(hwnd);
  if (!w || !buffer || size <= 0) return 0;
  int n = static_cast<int>(std::min<size_t>(w->cls->name.size(), static_cast<size_t>(size - 1)));
  memcpy(buffer, w->cls->name.data(), n);
  buffer[n] = 0;
  return n;
}

ULONG_PTR GetClassLongPtrA(HWND hwnd, int index) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return 0;
  std::lock_guard lk(Lock());
  if (index == GCL_STYLE) return w->cls->style;
  if (index == GCLP_HBRBACKGROUND) return reinterpret_cast<ULONG_PTR>(w->cls->brush);
  SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

ULONG_PTR SetClassLongPtrA(HWND hwnd, int index, LONG_PTR value) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return 0;
  std::lock_guard lk(Lock());
  ULONG_PTR old;
  if (index == GCL_STYLE) {
    old = w->cls->style;
    w->cls->style = static_cast<UINT>(value);
  } else if (index == GCLP_HBRBACKGROUND) {
    old = reinterpret_cast<ULONG_PTR>(w->cls->brush);
    w->cls->brush = reinterpret_cast<HBRUSH>(value);
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return old;
}

UINT RegisterWindowMessageA(LPCSTR name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return AddAtom(name);
}

HWND GetDesktopWindow() { return W(DesktopHandle()); }

HWND CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  Queue* q = MyQueue();
  DesktopHandle();
  auto w = std::make_shared<Window>();
  {
    std::lock_guard lk(Lock());
    auto cls = className ? FindClassLocked(className) : nullptr;
    if (!cls) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return nullptr;
    }
    if (parent == HWND_MESSAGE) {
      w->messageOnly = true;
      style &= ~WS_VISIBLE;
    } else if (parent) {
      WindowPtr p = FindLocked(H(parent));
      if (!p) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
      }
      if (style & WS_CHILD)
        w->parent = p->handle;
      else
        w->owner = p->handle;
    } else if (style & WS_CHILD) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    w->tid = q->tid;
    w->cls = cls;
    w->proc = cls->proc;
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    w->text = windowName ? windowName : "";
    w->instance = instance;
    w->extra.assign(static_cast<size_t>(cls->wndExtra), 0);
    if (style & WS_CHILD) w->id = reinterpret_cast<LONG_PTR>(menu);
    if (!w->parent && x == CW_USEDEFAULT) {
      int step = (g_cascade++ % 10) * 26;
      x = 26 + step;
      y = 26 + step;
    }
    if (!w->parent && width == CW_USEDEFAULT) {
      width = 1920 * 3 / 4;
      height = 1040 * 3 / 4;
    }
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) width = height = 0;
    w->rect = RECT{x, y, x + width, y + height};
    if (!InsertLocked(w)) {
      SetLastError(8);
      return nullptr;
    }
    ++cls->windows;
    if (w->parent) FindLocked(w->parent)->children.push_back(w->handle);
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
  SetLastError(0);
  if (!CallProc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs), kD, 0)) {
    DWORD err = GetLastError();
    NcDestroyTree(w);
    SetLastError(err ? err : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  RECT rc = w->rect;
  CallProc(w, WM_NCCALCSIZE, FALSE, reinterpret_cast<LPARAM>(&rc), kD, 0);
  SetLastError(0);
  if (CallProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs), kD, 0) == -1) {
    DWORD err = GetLastError();
    if (IsWindow(h)) DestroyWindow(h);
    SetLastError(err ? err : ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!IsWindow(h)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  CallProc(w, WM_SIZE, 0, MAKELONG(width, height), kD, 0);
  CallProc(w, WM_MOVE, 0, MAKELONG(x, y), kD, 0);
  if (style & WS_VISIBLE) {
    CallProc(w, WM_SHOWWINDOW, TRUE, 0, kD, 0);
    std::lock_guard lk(Lock());
    w->style |= WS_VISIBLE;
  }
  return IsWindow(h) ? h : nullptr;
}

BOOL DestroyWindow(HWND hwnd) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  if (w->tid != GetCurrentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::vector<WindowPtr> owned;
  {
    std::lock_guard lk(Lock());
    if (w->destroying) return TRUE;
    w->destroying = true;
    for (const WindowPtr& o : AllWindowsLocked())
      if (o->owner == w->handle && o->tid == w->tid) owned.push_back(o);
    w->style &= ~WS_VISIBLE;
  }
  for (const WindowPtr& o : owned)
    if (IsWindow(W(o->handle))) DestroyWindow(W(o->handle));
  SendDestroyTree(w);
  NcDestroyTree(w);
  return TRUE;
}

BOOL IsWindow(HWND hwnd) { return Find(hwnd) ? TRUE : FALSE; }

BOOL IsWindowVisible(HWND hwnd) {
  std::lock_guard lk(Lock());
  WindowPtr w = FindLocked(H(hwnd));
  while (w) {
    if (!(w->style & WS_VISIBLE)) return FALSE;
    if (!w->parent) return TRUE;
    w = FindLocked(w->parent);
  }
  return FALSE;
}

BOOL IsWindowEnabled(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  return w && !(w->style & WS_DISABLED);
}

BOOL IsChild(HWND parent, HWND hwnd) {
  std::lock_guard lk(Lock());
  return IsDescendantLocked(H(parent), H(hwnd));
}

HWND GetParent(HWND hwnd) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return nullptr;
  if (w->style & WS_CHILD) return W(w->parent);
  if (w->style & WS_POPUP) return W(w->owner);
  return nullptr;
}

HWND GetAncestor(HWND hwnd, UINT flags) {
  std::lock_guard lk(Lock());
  WindowPtr w = FindLocked(H(hwnd));
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (flags == GA_PARENT) return w->parent ? W(w->parent) : (w->messageOnly ? nullptr : W(DesktopHandle()));
  while (w->parent) w = FindLocked(w->parent);
  if (flags == GA_ROOTOWNER) {
    while (w->owner) {
      WindowPtr o = FindLocked(w->owner);
      if (!o) break;
      w = o;
      while (w->parent) w = FindLocked(w->parent);
    }
  }
  return W(w->handle);
}

HWND GetWindow(HWND hwnd, UINT cmd) {
  std::lock_guard lk(Lock());
  WindowPtr w = FindLocked(H(hwnd));
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (cmd == GW_OWNER) return W(w->owner);
  if (cmd == GW_CHILD) return w->children.empty() ? nullptr : W(w->children.front());
  std::vector<uint32_t> sib;
  if (w->parent) {
    sib = FindLocked(w->parent)->children;
  } else {
    for (const WindowPtr& o : AllWindowsLocked())
      if (!o->parent && !o->messageOnly) sib.push_back(o->handle);
  }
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

DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return 0;
  if (processId) *processId = GetCurrentProcessId();
  return w->tid;
}

LONG_PTR GetWindowLongPtrA(HWND hwnd, int index) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return 0;
  std::lock_guard lk(Lock());
  switch (index) {
    case GWL_STYLE: return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_WNDPROC: return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_ID: return w->id;
    case GWLP_USERDATA: return w->userData;
    case GWLP_HWNDPARENT: return static_cast<LONG_PTR>(w->parent ? w->parent : w->owner);
    case GWLP_HINSTANCE: return reinterpret_cast<LONG_PTR>(w->instance);
  }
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
  std::lock_guard lk(Lock());
  LONG_PTR old = 0;
  switch (index) {
    case GWL_STYLE:
      old = static_cast<LONG_PTR>(w->style);
      w->style = static_cast<DWORD>(value);
      return old;
    case GWL_EXSTYLE:
      old = static_cast<LONG_PTR>(w->exStyle);
      w->exStyle = static_cast<DWORD>(value);
      return old;
    case GWLP_WNDPROC:
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = value;
      return old;
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      return old;
    case GWLP_HWNDPARENT:
      old = static_cast<LONG_PTR>(w->owner);
      if (!w->parent) w->owner = static_cast<uint32_t>(value);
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

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

BOOL SetWindowTextA(HWND hwnd, LPCSTR text) {
  if (!FindFail(hwnd)) return FALSE;
  return SendMessageA(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
}

int GetWindowTextA(HWND hwnd, LPSTR buffer, int size) {
  if (!buffer || size <= 0) return 0;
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
  ATOM a = IsIntAtom(name) ? FindAtom(name) : AddAtom(name);
  std::lock_guard lk(Lock());
  for (auto& p : w->props)
    if (p.first == a) {
      p.second = value;
      return TRUE;
    }
  w->props.emplace_back(a, value);
  return TRUE;
}

HANDLE GetPropA(HWND hwnd, LPCSTR name) {
  WindowPtr w = Find(hwnd);
  if (!w || !name) return nullptr;
  ATOM a = FindAtom(name);
  if (!a) return nullptr;
  std::lock_guard lk(Lock());
  for (auto& p : w->props)
    if (p.first == a) return p.second;
  return nullptr;
}

HANDLE RemovePropA(HWND hwnd, LPCSTR name) {
  WindowPtr w = Find(hwnd);
  if (!w || !name) return nullptr;
  ATOM a = FindAtom(name);
  if (!a) return nullptr;
  std::lock_guard lk(Lock());
  for (auto it = w->props.begin(); it != w->props.end(); ++it)
    if (it->first == a) {
      HANDLE v = it->second;
      w->props.erase(it);
      return v;
    }
  return nullptr;
}

namespace {
BOOL EnumList(const std::vector<uint32_t>& list, WNDENUMPROC fn, LPARAM lParam) {
  for (uint32_t h : list)
    if (IsWindow(W(h)) && !fn(W(h), lParam)) return FALSE;
  return TRUE;
}
void CollectDescendants(uint32_t parent, std::vector<uint32_t>& out) {
  WindowPtr p = FindLocked(parent);
  if (!p) return;
  for (uint32_t c : p->children) {
    out.push_back(c);
    CollectDescendants(c, out);
  }
}
}  // namespace

BOOL EnumWindows(WNDENUMPROC fn, LPARAM lParam) {
  std::vector<uint32_t> list;
  {
    std::lock_guard lk(Lock());
    for (const WindowPtr& w : AllWindowsLocked())
      if (!w->parent && !w->messageOnly) list.push_back(w->handle);
  }
  EnumList(list, fn, lParam);
  return TRUE;
}

BOOL EnumThreadWindows(DWORD tid, WNDENUMPROC fn, LPARAM lParam) {
  std::vector<uint32_t> list;
  {
    std::lock_guard lk(Lock());
    for (const WindowPtr& w : AllWindowsLocked())
      if (!w->parent && !w->messageOnly && w->tid == tid) list.push_back(w->handle);
  }
  EnumList(list, fn, lParam);
  return list.empty() ? FALSE : TRUE;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC fn, LPARAM lParam) {
  std::vector<uint32_t> list;
  {
    std::lock_guard lk(Lock());
    CollectDescendants(H(parent), list);
  }
  EnumList(list, fn, lParam);
  return TRUE;
}

HWND FindWindowExA(HWND parent, HWND after, LPCSTR className, LPCSTR windowName) {
  std::lock_guard lk(Lock());
  ATOM atom = 0;
  if (className && IsIntAtom(className)) atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(className));
  std::string cls = className && !atom ? Lower(className) : std::string();
  std::vector<WindowPtr> cands;
  if (parent && parent != HWND_MESSAGE) {
    WindowPtr p = FindLocked(H(parent));
    if (!p) return nullptr;
    for (uint32_t c : p->children)
      if (WindowPtr w = FindLocked(c)) cands.push_back(w);
  } else {
    for (const WindowPtr& w : AllWindowsLocked())
      if (!w->parent && w->messageOnly == (parent == HWND_MESSAGE)) cands.push_back(w);
  }
  bool started = after == nullptr;
  for (const WindowPtr& w : cands) {
    if (!started) {
      if (w->handle == H(after)) started = true;
      continue;
    }
    if (className && (atom ? w->cls->atom != atom : Lower(w->cls->name.c_str()) != cls)) continue;
    if (windowName && Lower(windowName) != Lower(w->text.c_str())) continue;
    return W(w->handle);
  }
  return nullptr;
}

HWND FindWindowA(LPCSTR className, LPCSTR windowName) { return FindWindowExA(nullptr, nullptr, className, windowName); }

// --- Painting state -----------------------------------------------------------

BOOL InvalidateRect(HWND hwnd, const RECT* rect, BOOL erase) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  std::lock_guard lk(Lock());
  RECT full{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  RECT r = rect ? *rect : full;
  if (!w->needsPaint) {
    w->update = r;
  } else {
    w->update.left = std::min(w->update.left, r.left);
    w->update.top = std::min(w->update.top, r.top);
    w->update.right = std::max(w->update.right, r.right);
    w->update.bottom = std::max(w->update.bottom, r.bottom);
  }
  w->needsPaint = true;
  w->erase = w->erase || erase;
  if (QueuePtr q = FindQueueLocked(w->tid)) WakeLocked(q.get(), QS_PAINT);
  return TRUE;
}

BOOL ValidateRect(HWND hwnd, const RECT*) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  std::lock_guard lk(Lock());
  w->needsPaint = false;
  w->erase = false;
  w->update = RECT{};
  return TRUE;
}

BOOL GetUpdateRect(HWND hwnd, RECT* rect, BOOL) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  std::lock_guard lk(Lock());
  if (rect) *rect = w->needsPaint ? w->update : RECT{};
  return w->needsPaint ? TRUE : FALSE;
}

BOOL UpdateWindow(HWND hwnd) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return FALSE;
  bool paint;
  {
    std::lock_guard lk(Lock());
    paint = w->needsPaint;
  }
  if (paint) SendMessageA(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  WindowPtr w = FindFail(hwnd);
  if (!w) return nullptr;
  bool erase;
  RECT r;
  {
    std::lock_guard lk(Lock());
    erase = w->erase;
    r = w->update;
    w->needsPaint = false;
    w->erase = false;
    w->update = RECT{};
  }
  if (erase) SendMessageA(hwnd, WM_ERASEBKGND, 0, 0);
  if (ps) {
    memset(ps, 0, sizeof *ps);
    ps->rcPaint = r;
    ps->fErase = erase ? FALSE : TRUE;
  }
  return nullptr;
}

BOOL EndPaint(HWND, const PAINTSTRUCT*) { return TRUE; }

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageA(hwnd, WM_CLOSE, 0, 0);
      return 0;
    case WM_SETTEXT: {
      WindowPtr w = Find(hwnd);
      if (!w) return FALSE;
      std::lock_guard lk(Lock());
      w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      return TRUE;
    }
    case WM_GETTEXT: {
      WindowPtr w = Find(hwnd);
      char* buf = reinterpret_cast<char*>(lParam);
      if (!w || !buf || wParam == 0) return 0;
      std::lock_guard lk(Lock());
      size_t n = std::min<size_t>(w->text.size(), wParam - 1);
      memcpy(buf, w->text.data(), n);
      buf[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      WindowPtr w = Find(hwnd);
      if (!w) return 0;
      std::lock_guard lk(Lock());
      return static_cast<LRESULT>(w->text.size());
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      WindowPtr w = Find(hwnd);
      return (w && w->cls->brush) ? 1 : 0;
    }
    case WM_NCACTIVATE:
    case WM_QUERYENDSESSION:
      return TRUE;
  }
  return 0;
}
