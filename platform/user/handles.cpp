// Window handles: the HWND slot table, the desktop window, the window-tree
// lock and the list of top-level windows, and releasing a dead window.
#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "platform/base/slot_table.h"
#include "platform/user/user_internal.h"

namespace plat::user::detail {

// Builds the line in one buffer and writes it with a single call, so prefix, text and newline go
// out together. Text beyond 511 characters is cut.
void Log(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fprintf(stderr, "user: %s\n", line);
}

namespace {

using Table = plat::SlotTable<Window, plat::WindowIds>;

// The desktop window takes the first slot, so its handle is always the same.
Table& Windows() {
  // Made once on first use and never freed, so it can still be used while the process exits.
  static Table* t = [] {
    auto* table = new Table();
    auto cls = std::make_shared<ClassRec>();
    cls->name = "#32769";
    auto w = std::make_shared<Window>();
    w->cls = cls;
    w->style = WS_VISIBLE;
    w->rect = RECT{0, 0, 1920, 1080};
    w->handle = table->Insert(w);
    return table;
  }();
  return *t;
}

}  // namespace

uint32_t DesktopHandle() {
  static const uint32_t h = [] {
    // Makes sure the desktop window has taken the first slot before its handle is given out.
    Windows();
    return plat::WindowIds{}.Encode(0, 1);
  }();
  return h;
}

uint32_t InsertWindow(const WindowPtr& w) {
  uint32_t h = Windows().Insert(w);
  // A zero handle means the insert failed, and the record is then left as it was.
  if (h) w->handle = h;
  return h;
}

void RemoveWindow(uint32_t handle) { Windows().Remove(handle); }

// Also returns windows already marked dead, unlike Find.
WindowPtr FindRecord(uint32_t handle) { return Windows().Find(handle); }

bool IsLive(uint32_t handle) {
  bool live = false;
  Windows().Read(handle, [&](const Window& w, const WindowPtr&) { live = w.alive.load(std::memory_order_acquire); });
  return live;
}

// f gets dead records too, because alive is not tested here.
bool ReadRecord(uint32_t handle, void (*f)(Window& w, void* context), void* context) {
  return Windows().Read(handle, [&](const Window&, const WindowPtr& w) { f(*w, context); });
}

WindowPtr Find(uint32_t handle) {
  WindowPtr w = Windows().Find(handle);
  // Pairs with the release store in ReleaseWindow, which marks a window dead before taking it
  // apart.
  if (w && !w->alive.load(std::memory_order_acquire)) return nullptr;
  return w;
}

WindowPtr Find(HWND h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  // Handles fit in 32 bits. A wider value is refused, as cutting it down could match some other
  // window.
  if (v > 0xFFFFFFFFu) return nullptr;
  return Find(static_cast<uint32_t>(v));
}

WindowPtr FindFail(HWND h) {
  WindowPtr w = Find(h);
  if (!w) SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return w;
}

// Starts at 1, so 0 is never given out. Relaxed order is enough because only uniqueness matters.
uint64_t NextWindowSeq() {
  static std::atomic<uint64_t> seq{0};
  return seq.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::atomic<size_t>& LiveWindows() {
  static std::atomic<size_t> n{0};
  return n;
}

std::shared_mutex& TreeLock() {
  static auto* mu = new std::shared_mutex();
  return *mu;
}

// Ordered from the top of the stacking down, lowest key first. Guarded by TreeLock.
std::map<uint64_t, WindowPtr>& TopLevel() {
  static auto* m = new std::map<uint64_t, WindowPtr>();
  return *m;
}

// The caller holds TreeLock exclusively. 0, -1 and -2 mean the top, 1 the bottom, and another
// value the sibling to go behind: C placed after A turns A, B, C into A, C, B. An unknown sibling
// changes nothing.
void ReorderSiblingsTreeLocked(const WindowPtr& w, HWND insertAfter) {
  const auto at = reinterpret_cast<intptr_t>(insertAfter);
  const bool top = at == 0 || at == -1 || at == -2;
  const bool bottom = at == 1;
  std::vector<uint32_t> order;
  std::vector<WindowPtr> tops;
  if (w->parentRec) {
    order = w->parentRec->children;
  } else {
    for (const auto& [key, o] : TopLevel()) {
      order.push_back(o->handle);
      tops.push_back(o);
    }
  }
  const auto self = std::find(order.begin(), order.end(), w->handle);
  if (self == order.end()) return;
  if (!top && !bottom && std::find(order.begin(), order.end(), H(insertAfter)) == order.end()) return;
  // Once the window is erased from the list, it could not be found as its own reference point.
  if (!top && !bottom && H(insertAfter) == w->handle) return;
  order.erase(self);
  if (top) {
    // A window that is not top-most goes to the top of the others, below
    // the top-most siblings.
    auto at = order.begin();
    if ((w->exStyle.load() & WS_EX_TOPMOST) == 0)
      while (at != order.end()) {
        const WindowPtr sibling = Find(*at);
        if (!sibling || (sibling->exStyle.load() & WS_EX_TOPMOST) == 0) break;
        ++at;
      }
    order.insert(at, w->handle);
  } else if (bottom) {
    order.push_back(w->handle);
  } else {
    order.insert(std::find(order.begin(), order.end(), H(insertAfter)) + 1, w->handle);
  }
  if (w->parentRec) {
    w->parentRec->children = order;
    return;
  }
  // New keys in the new order.
  auto& map = TopLevel();
  // tops still holds the records while the map is empty. Each zkey is rewritten with its map key,
  // because ReleaseWindow erases by it.
  map.clear();
  uint64_t key = 1;
  for (uint32_t h : order)
    for (const WindowPtr& o : tops)
      if (o->handle == h) {
        o->zkey = key++;
        map.emplace(o->zkey, o);
      }
}

// The caller holds TreeLock. Climbs through parents at any depth; a window is not its own
// descendant.
bool IsDescendantTreeLocked(uint32_t ancestor, uint32_t h) {
  WindowPtr w = Find(h);
  while (w && w->parentRec) {
    if (w->parent == ancestor) return true;
    w = w->parentRec;
  }
  return false;
}

// Marks the window dead first, so Find stops returning it, then takes it out of the tree, its
// queue and the handle table.
void ReleaseWindow(const WindowPtr& w) {
  w->alive.store(false, std::memory_order_release);
  // A child of another thread's window may be released by the parent's
  // destruction and by its own thread's exit at the same time.
  if (w->released.exchange(true)) return;
  {
    std::unique_lock lk(TreeLock());
    if (w->parentRec) {
      auto& c = w->parentRec->children;
      c.erase(std::remove(c.begin(), c.end(), w->handle), c.end());
      w->parentRec.reset();
    } else {
      TopLevel().erase(w->zkey);
    }
  }
  {
    std::lock_guard lk(w->mu);
    w->props.clear();
  }
  if (Queue* q = w->queue.get()) {
    std::lock_guard lk(q->mu);
    auto& p = q->posted;
    auto gone = [&](const PostedMsg& m) { return H(m.hwnd) == w->handle; };
    // Key changes that no thread will take now reach every thread.
    for (const PostedMsg& m : p)
      if (gone(m)) KeyChangeUnqueued(static_cast<int>(m.wParam), m.keyStamp);
    p.erase(std::remove_if(p.begin(), p.end(), gone), p.end());
    q->timers.DropWindow(w->handle);
    q->windows.erase(w->seq);
    // Clearing the flag together with the count keeps paintCount equal to the windows still
    // waiting.
    if (w->needsPaint) {
      w->needsPaint = false;
      --q->paintCount;
    }
  }
  ReleaseClass(w->cls);
  // Comes after the steps above that match entries by this handle.
  RemoveWindow(w->handle);
  LiveWindows().fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace plat::user::detail
