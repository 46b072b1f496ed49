// Top-level windows on the display backend: each visible top-level window
// has a surface that follows its rectangle, title and visibility, and input
// from the display comes back as the window manager's own messages. With the
// headless backend this only keeps the surface table.
#include <plat/display.h>
#include <plat/testing/user.h>
#include <plat/thread.h>

#include <plat/clock.h>
#include <plat/desktop.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "platform/user/surface_paint.h"
#include "platform/user/system_cursors.h"
#include "platform/user/thread_calls.h"
#include "platform/user/user_internal.h"

using namespace plat::user::detail;
using plat::display::InputEvent;
using plat::display::SurfaceId;

namespace {

struct Bridge {
  std::mutex mu;
  plat::display::Backend* backend = nullptr;  // the one the maps below belong to
  uint64_t generation = 0;
  std::map<uint32_t, SurfaceId> surfaces;     // window -> surface
  std::map<SurfaceId, uint32_t> windows;      // surface -> window
  std::map<SurfaceId, uint64_t> shapeSent;    // surface -> the window region's change count shown
  std::map<SurfaceId, plat::display::SurfaceHints> hintsSent;  // surface -> the hints told
  std::map<SurfaceId, std::pair<HICON, HICON>> iconsSent;      // surface -> the big and small icon told
};

Bridge& TheBridge() {
  static Bridge* b = new Bridge;
  return *b;
}

LPARAM PointParam(int x, int y) {
  return static_cast<LPARAM>((static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF));
}

// The window under a screen point within the surface's window, else that
// window; its hit code goes to *hit.
HWND TargetAt(HWND top, POINT p, LRESULT* hit = nullptr) {
  LRESULT code = HTCLIENT;
  HWND at = plat::user::detail::InputWindowFromPoint(p, &code);
  for (HWND w = at; w != nullptr; w = GetParent(w))
    if (w == top) {
      if (hit != nullptr) *hit = code;
      return at;
    }
  if (hit != nullptr) *hit = HTCLIENT;
  return top;
}

void FocusInto(HWND top);
bool IsOverlay(HWND top);
plat::display::Backend& BackendLocked(Bridge& b);

// Whether the desktop's focus is in one of the process's windows.
std::atomic<bool> g_appActive{false};

// The focus came to the process from another program, or left it: every
// top-level window hears WM_ACTIVATEAPP, without the display's thread
// waiting for any of them.
void TellApplicationActive(bool active) {
  if (g_appActive.exchange(active) == active) return;
  for (HWND w : plat::desktop::ProcessTopLevelWindows()) SendNotifyMessageA(w, WM_ACTIVATEAPP, active ? TRUE : FALSE, 0);
}

// The desktop's usual double-click time.
constexpr DWORD kDoubleClickMs = 500;

// The icons shown in the desktop's tray: id -> the owner's window, icon id,
// callback message and notification version; the last left press, for
// double clicks.
struct TrayEntry {
  uint32_t window = 0;
  UINT id = 0;
  UINT callback = 0;
  UINT version = 0;
};
struct Trays {
  std::mutex mu;
  std::map<uint32_t, TrayEntry> entries;
  uint32_t next = 1;
  uint32_t lastPressTray = 0;
  DWORD lastPressTime = 0;
};
Trays& TheTrays() {
  static Trays* t = new Trays;
  return *t;
}

// A second press of the same button on the same window of a class that
// asks for double clicks, soon after the first and near it, is a double
// click; the press after it starts counting again.
bool DoubleClick(HWND target, const InputEvent& e) {
  static std::mutex mu;
  static HWND lastWindow = nullptr;
  static int lastButton = 0;
  static DWORD lastTime = 0;
  static POINT lastPoint{0, 0};
  std::lock_guard lk(mu);
  const DWORD now = GetTickCount();
  const bool wanted = (GetClassLongPtrA(target, GCL_STYLE) & CS_DBLCLKS) != 0;
  const bool twice = wanted && target == lastWindow && e.button == lastButton && now - lastTime <= kDoubleClickMs &&
                     std::abs(e.x - lastPoint.x) <= 4 && std::abs(e.y - lastPoint.y) <= 4;
  lastWindow = twice ? nullptr : target;
  lastButton = e.button;
  lastTime = now;
  lastPoint = POINT{e.x, e.y};
  return twice;
}

// A press or release on a tray icon: the owner's callback message with the
// icon id and the mouse message, as the shell sends it; a second left press
// soon after the first is a double click, and a notification version 3 or
// later also hears the context menu after the right button's release.
void OnTrayInput(const InputEvent& e) {
  Trays& t = TheTrays();
  TrayEntry entry;
  UINT mouse = 0;
  {
    std::lock_guard lk(t.mu);
    auto it = t.entries.find(e.tray);
    if (it == t.entries.end()) return;
    entry = it->second;
    const bool down = e.kind == InputEvent::kTrayButtonDown;
    switch (e.kind == InputEvent::kTrayMouseMove ? 0 : e.button) {
      case 0:
        mouse = WM_MOUSEMOVE;
        break;
      case 1:
        mouse = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
        if (down) {
          const DWORD now = GetTickCount();
          if (t.lastPressTray == e.tray && now - t.lastPressTime <= kDoubleClickMs) {
            mouse = WM_LBUTTONDBLCLK;
            t.lastPressTray = 0;
          } else {
            t.lastPressTray = e.tray;
            t.lastPressTime = now;
          }
        }
        break;
      case 2:
        mouse = down ? 0x0207u : 0x0208u;  // WM_MBUTTONDOWN, WM_MBUTTONUP
        break;
      case 3:
        mouse = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
        break;
      default:
        return;
    }
  }
  HWND owner = W(entry.window);
  if (!IsWindow(owner) || entry.callback == 0) return;
  NoteCursorPoint(e.x, e.y);
  PostMessageA(owner, entry.callback, entry.id, static_cast<LPARAM>(mouse));
  if (mouse == WM_RBUTTONUP && entry.version >= 3)
    PostMessageA(owner, entry.callback, entry.id, static_cast<LPARAM>(WM_CONTEXTMENU));
}

void OnInput(const InputEvent& e) {
  if (e.kind == InputEvent::kTrayButtonDown || e.kind == InputEvent::kTrayButtonUp ||
      e.kind == InputEvent::kTrayMouseMove) {
    OnTrayInput(e);
    return;
  }
  if (e.kind == InputEvent::kWorkAreaChanged) {
    plat::user::detail::AppBarsWorkAreaChanged();
    return;
  }
  if (e.kind == InputEvent::kFullScreenChanged) {
    plat::user::detail::AppBarsFullScreen(e.fullScreen);
    return;
  }
  if (e.kind == InputEvent::kDisplayLost) {
    // The desktop session is gone with its display.
    TellApplicationActive(false);
    plat::desktop::EndSession(static_cast<LPARAM>(ENDSESSION_LOGOFF));
    return;
  }
  HWND h = nullptr;
  {
    Bridge& b = TheBridge();
    std::lock_guard lk(b.mu);
    auto it = b.windows.find(e.surface);
    if (it != b.windows.end()) h = W(it->second);
  }
  if (h == nullptr || !IsWindow(h)) return;
  const DWORD tid = GetWindowThreadProcessId(h, nullptr);
  switch (e.kind) {
    case InputEvent::kMoved: {
      // The desktop moved or sized the window: the owner thread applies it,
      // unless the surface has moved on since (a window manager passing
      // through places on its way, or the program's own later move).
      const SurfaceId s = e.surface;
      const plat::display::Rect r = e.rect;
      auto apply = [h, s, r] {
        {
          Bridge& b = TheBridge();
          std::lock_guard lk(b.mu);
          if (BackendLocked(b).GeometryOf(s) != r) return;
        }
        if (IsWindow(h))
          SetWindowPos(h, nullptr, r.left, r.top, r.Width(), r.Height(), SWP_NOZORDER | SWP_NOACTIVATE);
      };
      if (tid == GetCurrentThreadId()) {
        apply();
      } else {
        plat::user::PostToThread(tid, apply);
      }
      break;
    }
    case InputEvent::kCloseRequest:
      PostMessageA(h, WM_SYSCOMMAND, SC_CLOSE, 0);
      break;
    case InputEvent::kStateChanged: {
      // The desktop minimised, maximised or restored the window: the window
      // hears it as the system command; one it refuses puts the desktop's
      // state back.
      UINT command = 0;
      if (e.state == plat::display::SurfaceState::kMinimized) {
        if (!IsIconic(h)) command = SC_MINIMIZE;
      } else if (e.state == plat::display::SurfaceState::kMaximized) {
        if (!IsZoomed(h)) command = SC_MAXIMIZE;
      } else if (IsIconic(h) || IsZoomed(h)) {
        command = SC_RESTORE;
      }
      plat::user::PostToThread(tid, [h, command] {
        if (command != 0 && IsWindow(h)) SendMessageA(h, WM_SYSCOMMAND, command, 0);
        if (IsWindow(h)) DisplaySync(h);
      });
      break;
    }
    case InputEvent::kActivate:
      // The activation messages reach the window's thread before its focus.
      if (!IsOverlay(h)) DesktopForeground(h);
      plat::user::PostToThread(tid, [h] { FocusInto(h); });
      TellApplicationActive(true);
      break;
    case InputEvent::kDeactivate:
      // The focus went to another program.
      DesktopForeground(nullptr);
      TellApplicationActive(false);
      break;
    case InputEvent::kDragPosition:
    case InputEvent::kDragLeave:
    case InputEvent::kDrop:
      plat::user::detail::ForeignDrag(h, e);
      break;
    case InputEvent::kDisplayLost:
    case InputEvent::kWorkAreaChanged:
    case InputEvent::kFullScreenChanged:
    case InputEvent::kTrayButtonDown:
    case InputEvent::kTrayButtonUp:
    case InputEvent::kTrayMouseMove:
      break;
    case InputEvent::kMouseMove:
    case InputEvent::kButtonDown:
    case InputEvent::kButtonUp: {
      // The windows' hit tests read the pointer's place.
      NoteCursorPoint(e.x, e.y);
      plat::user::detail::NoteUserInput();
      POINT p{e.x, e.y};
      LRESULT hit = HTCLIENT;
      HWND target = TargetAt(h, p, &hit);
      ScreenToClient(target, &p);
      UINT msg = WM_MOUSEMOVE;
      if (e.kind != InputEvent::kMouseMove) {
        static constexpr UINT kDown[] = {WM_LBUTTONDOWN, 0x0207u, WM_RBUTTONDOWN};
        static constexpr UINT kUp[] = {WM_LBUTTONUP, 0x0208u, WM_RBUTTONUP};
        static constexpr int kVk[] = {VK_LBUTTON, 0x04, VK_RBUTTON};
        if (e.button < 1 || e.button > 3) break;
        const size_t i = static_cast<size_t>(e.button - 1);
        msg = e.kind == InputEvent::kButtonDown ? kDown[i] : kUp[i];
        plat::testing::SetKeyDown(kVk[i], e.kind == InputEvent::kButtonDown);
        if (e.kind == InputEvent::kButtonDown && DoubleClick(target, e)) {
          static constexpr UINT kDouble[] = {WM_LBUTTONDBLCLK, 0x0209u, 0x0206u};  // M, R double clicks
          msg = kDouble[i];
        }
        // The pressed window decides whether the press activates its
        // window and whether the press itself arrives.
        if ((msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN) && !MouseActivate(target, msg)) break;
      }
      AskForCursor(target, hit, msg);
      PostMessageA(target, msg, 0, PointParam(p.x, p.y));
      break;
    }
    case InputEvent::kWheel:
      plat::user::detail::NoteUserInput();
      PostMessageA(TargetAt(h, POINT{e.x, e.y}), WM_MOUSEWHEEL,
                   static_cast<WPARAM>(static_cast<uint16_t>(static_cast<int16_t>(e.wheel))) << 16,
                   PointParam(e.x, e.y));
      break;
    case InputEvent::kKeyDown:
    case InputEvent::kKeyUp: {
      const bool down = e.kind == InputEvent::kKeyDown;
      const uint8_t vk = e.vk;
      // Latin-1 characters are Windows-1252 ones outside 0x80..0x9F.
      uint32_t ch = (e.character >= 0x20 && e.character <= 0xFF && !(e.character >= 0x7F && e.character < 0xA0))
                        ? e.character
                        : 0;
      // Backspace, Tab, Enter and Escape type their control characters, as
      // the keyboard layer does (the edit field deletes on the character).
      if (ch == 0 && down) {
        switch (vk) {
          case VK_BACK: ch = 0x08; break;
          case VK_TAB: ch = 0x09; break;
          case VK_RETURN: ch = 0x0D; break;
          case VK_ESCAPE: ch = 0x1B; break;
          default: break;
        }
      }
      // A thread that waits without taking messages still sees the key held.
      if (vk != 0) plat::user::detail::LiveKey(vk, down);
      plat::user::PostToThread(tid, [h, vk, ch, down] {
        // The display sends keys to the window that has its keyboard, which
        // is this one even when no focus change was announced (a screen
        // without a window manager gives the keyboard to the window under
        // the pointer).
        if (down) FocusInto(h);
        // The keys held as this key comes are the live state: the messages
        // of earlier keys may still wait in the queue.
        const bool alt = KeyDownNow(VK_MENU) && vk != VK_MENU;
        HWND focus = GetFocus();
        if (vk != 0) {
          if (alt && focus != nullptr) {
            // Keys with Alt held are system keys.
            PostKeyInput(focus, down ? WM_SYSKEYDOWN : WM_SYSKEYUP, vk,
                         static_cast<LPARAM>(down ? 0x20000001u : 0xE0000001u));
          } else {
            keybd_event(vk, 0, down ? 0 : KEYEVENTF_KEYUP, 0);
          }
        }
        const bool ctrlControl = ch < 0x20 && KeyDownNow(VK_CONTROL);
        if (down && ch != 0 && !alt && !ctrlControl && focus != nullptr) PostMessageA(focus, WM_CHAR, ch, 1);
      });
      break;
    }
  }
}

// The backend in use; a change of backend (a test's scope) starts afresh.
plat::display::Backend& BackendLocked(Bridge& b) {
  const uint64_t generation = plat::display::CurrentGeneration();
  plat::display::Backend& now = plat::display::Current();
  if (b.backend != &now || b.generation != generation) {
    b.surfaces.clear();
    b.windows.clear();
    b.shapeSent.clear();
    b.hintsSent.clear();
    b.iconsSent.clear();
    b.backend = &now;
    b.generation = generation;
    now.SetInputSink(OnInput);
  }
  return now;
}

constexpr DWORD kToolWindow = 0x00000080u;  // WS_EX_TOOLWINDOW
constexpr DWORD kSysMenu = 0x00080000u;     // WS_SYSMENU

plat::display::SurfaceKind KindOf(DWORD style, DWORD exStyle) {
  if ((style & WS_CAPTION) == WS_CAPTION) return plat::display::SurfaceKind::kFramed;
  // Menus, tooltips and slide proxies: popups that stay on top or are tool
  // windows, placed exactly where asked. A window with a system menu is an
  // application's window even as a tool window (no task-bar button): it
  // takes the focus like any other.
  if ((style & WS_POPUP) && (exStyle & (WS_EX_TOPMOST | kToolWindow)) && (style & kSysMenu) == 0)
    return plat::display::SurfaceKind::kOverlay;
  return plat::display::SurfaceKind::kBare;
}

// On the window's own thread: gives the window the focus unless the focus
// already is in it (the display has given it the keyboard). Menus, tooltips
// and slide proxies never take the focus from their owner.
bool IsOverlay(HWND top) {
  const auto style = static_cast<DWORD>(GetWindowLongPtrA(top, GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(GetWindowLongPtrA(top, GWL_EXSTYLE));
  return KindOf(style, exStyle) == plat::display::SurfaceKind::kOverlay;
}

void FocusInto(HWND top) {
  if (!IsWindow(top) || IsOverlay(top)) return;
  for (HWND w = GetFocus(); w != nullptr; w = GetParent(w))
    if (w == top) return;
  SetFocus(top);
}

}  // namespace

namespace plat::user::detail {

void DisplaySync(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  if (!w || w->messageOnly || w->queue == nullptr) return;
  const DWORD style = w->style.load();
  if (style & WS_CHILD) return;
  RECT r;
  std::string title;
  bool destroying;
  std::vector<plat::display::Rect> shape;
  uint64_t shapeSerial;
  {
    std::lock_guard lk(w->mu);
    r = w->rect;
    title = w->text;
    destroying = w->destroying;
    shapeSerial = w->shapeSerial;
    // A region that holds nothing still limits the window: to one empty
    // rectangle, as an empty list would lift the limit.
    if (w->hasShape) {
      for (const RECT& x : w->shape)
        if (x.right > x.left && x.bottom > x.top) shape.push_back(plat::display::Rect{x.left, x.top, x.right, x.bottom});
      if (shape.empty()) shape.push_back(plat::display::Rect{0, 0, 0, 0});
    }
  }
  const bool show = (style & WS_VISIBLE) && !(style & WS_MINIMIZE) && !destroying;
  const bool minimized = (style & WS_MINIMIZE) != 0;
  const plat::display::SurfaceState state = minimized                ? plat::display::SurfaceState::kMinimized
                                            : (style & WS_MAXIMIZE) != 0 ? plat::display::SurfaceState::kMaximized
                                                                         : plat::display::SurfaceState::kNormal;
  const plat::display::Rect rect{r.left, r.top, r.right, r.bottom};
  const DWORD exStyle = w->exStyle.load();
  const bool overlay = KindOf(style, exStyle) == plat::display::SurfaceKind::kOverlay;
  // The icons the desktop shows: WM_SETICON's, else the class's; read as
  // pictures (outside the bridge's lock) only when they are new.
  std::pair<HICON, HICON> icons{nullptr, nullptr};
  {
    std::lock_guard lk(w->mu);
    icons = {w->icons[1], w->icons[0]};
  }
  if (icons.first == nullptr && w->cls) icons.first = w->cls->icon;
  if (icons.second == nullptr && w->cls) icons.second = w->cls->smallIcon;
  bool iconsNew = false;
  if (!overlay) {
    Bridge& b = TheBridge();
    std::lock_guard lk(b.mu);
    auto it = b.surfaces.find(w->handle);
    auto sent = it == b.surfaces.end() ? b.iconsSent.end() : b.iconsSent.find(it->second);
    iconsNew = sent == b.iconsSent.end() ? (icons.first != nullptr || icons.second != nullptr) : sent->second != icons;
  }
  std::vector<plat::display::IconPicture> pictures;
  if (iconsNew)
    for (HICON icon : {icons.first, icons.second}) {
      plat::display::CursorImage image;
      if (icon == nullptr || (icon == icons.second && icons.second == icons.first) ||
          !plat::user::cursors::ImageOf(icon, &image))
        continue;
      pictures.push_back(plat::display::IconPicture{image.width, image.height, std::move(image.pixels)});
    }
  uint32_t owner = 0;
  {
    std::shared_lock tree(TreeLock());
    owner = w->owner;
  }
  // The taskbar shows an unowned window that is no tool window, a window
  // marked as an application window, and the buttons the taskbar list adds.
  const int listed = plat::user::detail::TaskbarListed(hwnd);
  const bool button = listed > 0 || (listed == 0 && ((exStyle & WS_EX_APPWINDOW) != 0 ||
                                                     (owner == 0 && (exStyle & WS_EX_TOOLWINDOW) == 0)));
  // A docked app bar's strip (read before the bridge's lock: the shell's
  // lock is taken under neither).
  UINT dockEdge = 0;
  RECT dockStrip{};
  const bool docked = plat::user::detail::AppBarDock(hwnd, &dockEdge, &dockStrip);
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  plat::display::Backend& d = BackendLocked(b);
  auto ownerSurface = b.surfaces.find(owner);
  plat::display::SurfaceHints hints;
  hints.owner = ownerSurface != b.surfaces.end() ? ownerSurface->second : 0;
  hints.above = (exStyle & WS_EX_TOPMOST) != 0;
  hints.skipTaskbar = !button;
  if (docked) {
    hints.dockEdge = static_cast<int>(dockEdge);
    hints.strip = plat::display::Rect{dockStrip.left, dockStrip.top, dockStrip.right, dockStrip.bottom};
  }
  auto tell = [&](SurfaceId s) {
    auto sent = b.hintsSent.find(s);
    if (sent == b.hintsSent.end() || sent->second != hints) {
      d.SetHints(s, hints);
      b.hintsSent[s] = hints;
    }
    if (iconsNew) {
      auto told = b.iconsSent.find(s);
      if (told == b.iconsSent.end() || told->second != icons) {
        d.SetIcons(s, pictures);
        b.iconsSent[s] = icons;
      }
    }
  };
  auto it = b.surfaces.find(w->handle);
  if (it == b.surfaces.end()) {
    if (!show) return;  // a window never shown has no surface
    const SurfaceId s = d.CreateSurface(plat::display::SurfaceParams{rect, KindOf(style, w->exStyle.load()), title});
    if (s == 0) return;  // empty, or too large to show
    b.surfaces[w->handle] = s;
    b.windows[s] = w->handle;
    if (!shape.empty()) d.SetShape(s, shape);
    b.shapeSent[s] = shapeSerial;
    if (!overlay) tell(s);
    if (state != plat::display::SurfaceState::kNormal) d.SetState(s, state);
    d.SetVisible(s, true);
    return;
  }
  const SurfaceId s = it->second;
  if (!overlay) tell(s);
  if (b.shapeSent[s] != shapeSerial) {
    d.SetShape(s, shape);
    b.shapeSent[s] = shapeSerial;
  }
  // The desktop's state first: a window the desktop keeps minimised stays
  // where it was, one it keeps maximised is placed by it.
  if ((style & WS_VISIBLE) && !destroying && !overlay) d.SetState(s, state);
  if (!minimized && d.GeometryOf(s) != rect) d.SetGeometry(s, rect);
  d.SetTitle(s, title);
  if (d.IsVisible(s) != show) d.SetVisible(s, show);
}

void DisplayRestack(HWND hwnd) {
  WindowPtr w = Find(hwnd);
  if (!w || w->messageOnly || (w->style.load() & WS_CHILD)) return;
  // The top-level windows below this one, nearest first.
  std::vector<uint32_t> below;
  {
    std::shared_lock tree(TreeLock());
    bool after = false;
    for (const auto& [key, o] : TopLevel()) {
      if (after) {
        below.push_back(o->handle);
      } else if (o->handle == w->handle) {
        after = true;
      }
    }
  }
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  plat::display::Backend& d = BackendLocked(b);
  auto it = b.surfaces.find(w->handle);
  if (it == b.surfaces.end()) return;
  SurfaceId under = 0;
  for (uint32_t h : below) {
    auto found = b.surfaces.find(h);
    if (found != b.surfaces.end() && d.IsVisible(found->second)) {
      under = found->second;
      break;
    }
  }
  // Nothing to do when the display already stacks it there.
  const std::vector<SurfaceId> order = d.Stacking();
  const auto self = std::find(order.begin(), order.end(), it->second);
  if (self == order.end()) return;
  if (under == 0 ? self == order.begin() : (self != order.begin() && *(self - 1) == under)) return;
  d.PlaceAbove(it->second, under);
}

void DisplayShowCursor(HCURSOR cursor) {
  POINT at{0, 0};
  GetCursorPos(&at);
  HWND under = GetCapture();
  if (under == nullptr) under = WindowFromPoint(at);
  HWND top = under != nullptr ? GetAncestor(under, GA_ROOT) : nullptr;
  if (top == nullptr || GetWindowThreadProcessId(top, nullptr) != GetCurrentThreadId()) return;
  // A null cursor takes the pointer off the screen; a cursor of an image
  // of its own shows that image (the arrow when it cannot be read).
  const unsigned id = plat::user::cursors::IdOf(cursor);
  plat::display::CursorImage image;
  const bool own = cursor != nullptr && id == 0 && plat::user::cursors::ImageOf(cursor, &image);
  const plat::display::PointerShape shape = cursor == nullptr ? plat::display::PointerShape::kHidden
                                                              : plat::display::PointerShapeOfSystemCursor(id);
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  plat::display::Backend& d = BackendLocked(b);
  auto it = b.surfaces.find(H(top));
  if (it == b.surfaces.end()) return;
  if (!own || !d.SetCursorImage(it->second, image)) d.SetCursor(it->second, shape);
}

void DisplayTrayIcon(HWND owner, UINT id, UINT callback, UINT version, HICON icon, const std::string& tip) {
  Trays& t = TheTrays();
  uint32_t tray = 0;
  {
    std::lock_guard lk(t.mu);
    for (const auto& [key, entry] : t.entries)
      if (entry.window == H(owner) && entry.id == id) tray = key;
    if (tray == 0) tray = t.next++;
    t.entries[tray] = TrayEntry{H(owner), id, callback, version};
  }
  plat::display::TrayIconParams params;
  params.tip = tip;
  plat::display::CursorImage image;
  if (icon != nullptr && plat::user::cursors::ImageOf(icon, &image)) {
    params.width = image.width;
    params.height = image.height;
    params.pixels = std::move(image.pixels);
  }
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  BackendLocked(b).ShowTrayIcon(tray, params);
}

void DisplayWatchFullScreen(bool on) {
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  BackendLocked(b).WatchFullScreen(on);
}

void DisplayBalloon(const plat::display::Balloon& balloon) {
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  BackendLocked(b).ShowBalloon(balloon);
}

void DisplayTrayRemove(HWND owner, UINT id) {
  Trays& t = TheTrays();
  uint32_t tray = 0;
  {
    std::lock_guard lk(t.mu);
    for (auto it = t.entries.begin(); it != t.entries.end(); ++it)
      if (it->second.window == H(owner) && it->second.id == id) {
        tray = it->first;
        t.entries.erase(it);
        break;
      }
  }
  if (tray == 0) return;
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  BackendLocked(b).RemoveTrayIcon(tray);
}

void DisplayAttention(HWND top, bool on) {
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  plat::display::Backend& d = BackendLocked(b);
  auto it = b.surfaces.find(H(top));
  if (it != b.surfaces.end()) d.SetAttention(it->second, on);
}

void DisplayDragAnswer(HWND top, bool drop, uint32_t effect) {
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  plat::display::Backend& d = BackendLocked(b);
  auto it = b.surfaces.find(H(top));
  if (it == b.surfaces.end()) return;
  if (drop) {
    d.FinishDrop(it->second, effect);
  } else {
    d.AnswerDrag(it->second, effect);
  }
}

uint32_t DisplayOfferDrag(POINT at, const plat::display::OfferedDrag& data, uint32_t effects) {
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  return BackendLocked(b).OfferDrag(at.x, at.y, data, effects);
}

void DisplayWithdrawDrag() {
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  BackendLocked(b).WithdrawDrag();
}

uint32_t DisplayDropOffered() {
  // Waited for without the bridge's lock: the display's input thread takes
  // it while it serves the data.
  plat::display::Backend* d = nullptr;
  {
    Bridge& b = TheBridge();
    std::lock_guard lk(b.mu);
    d = &BackendLocked(b);
  }
  return d->DropOffered(10000);
}

void DisplayForget(HWND hwnd) {
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  plat::display::Backend& d = BackendLocked(b);
  auto it = b.surfaces.find(H(hwnd));
  if (it == b.surfaces.end()) return;
  d.DestroySurface(it->second);
  b.windows.erase(it->second);
  b.shapeSent.erase(it->second);
  b.hintsSent.erase(it->second);
  b.iconsSent.erase(it->second);
  b.surfaces.erase(it);
}

}  // namespace plat::user::detail

namespace plat::user::surface {

bool Present(HWND top, const uint32_t* pixels, int width, int height, int stride, const RECT& damage) {
  Bridge& b = TheBridge();
  std::lock_guard lk(b.mu);
  plat::display::Backend& d = BackendLocked(b);
  auto it = b.surfaces.find(H(top));
  if (it == b.surfaces.end()) return false;
  return d.Present(it->second, pixels, width, height, stride,
                   plat::display::Rect{damage.left, damage.top, damage.right, damage.bottom});
}

}  // namespace plat::user::surface
