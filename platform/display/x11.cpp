// The x11 backend: the surface table of the headless backend, plus one X
// window per surface. Every Xlib call runs under one lock. X errors and a
// lost connection are logged once and leave the table working alone.
//
// Everything read from the server (event fields, property lengths, key
// codes, monitor sizes) is checked before use. The backend never grabs the
// keyboard; the only events it sends to other clients are the answers of the
// drag-and-drop protocol (XDND) to a program dragging over its windows
// (state requests to the window manager go to the root window). Of other
// clients' windows it reads only the window manager's check window, a drag
// source's type list, when asked to find one, the names, classes and
// process ids of top-level windows, and while app bars watch for them, the
// states of the top-level windows the window manager lists.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <plat/testing/display.h>

#include "platform/display/display_internal.h"

namespace plat::display::detail {
namespace {

// Displays whose protocol reported an error, and whether errors are being
// expected (the shared-memory probe) on this thread.
std::mutex g_failedMu;
std::map<Display*, int> g_failed;  // display -> first error code
thread_local bool t_probing = false;
thread_local int t_probeError = 0;

int OnXError(Display* dpy, XErrorEvent* e) {
  if (t_probing) {
    t_probeError = e->error_code;
    return 0;
  }
  std::lock_guard lk(g_failedMu);
  if (g_failed.emplace(dpy, e->error_code).second) {
    char text[128] = {};
    XGetErrorText(dpy, e->error_code, text, sizeof text - 1);
    std::fprintf(stderr, "display: X error %s (request %d); going on headless\n", text, e->request_code);
  }
  return 0;
}

int OnXIoError(Display*) { return 0; }

void OnXIoExit(Display* dpy, void*) {
  std::lock_guard lk(g_failedMu);
  if (g_failed.emplace(dpy, -1).second)
    std::fprintf(stderr, "display: connection to the X server lost; going on headless\n");
}

bool Failed(Display* dpy) {
  std::lock_guard lk(g_failedMu);
  return g_failed.count(dpy) != 0;
}

// Notices a connection the server has closed before Xlib runs into it: Xlib's
// own lost-connection path leaves its display lock unbalanced when the exit
// handler returns, so it is the last resort only.
bool ConnectionClosed(Display* dpy) {
  pollfd p{ConnectionNumber(dpy), POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  OnXIoExit(dpy, nullptr);
  return true;
}

void InstallHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(OnXError);
    XSetIOErrorHandler(OnXIoError);
  });
}

// How long the X server has to answer a new connection.
std::atomic<int> g_openLimitMs{10000};
// Connection attempts still running, an abandoned one included.
std::atomic<int> g_openers{0};

// XOpenDisplay on a thread of its own, waited for within the limit: a server
// that takes the connection but never answers leaves that thread waiting
// (it closes a display that arrives late) and the process headless.
Display* OpenWithin(const char* displayName, bool* timedOut) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    Display* dpy = nullptr;
  };
  auto pending = std::make_shared<Pending>();
  const std::string name = displayName ? displayName : "";
  const bool useDefault = displayName == nullptr;
  ++g_openers;
  std::thread opener([pending, name, useDefault] {
    Display* dpy = XOpenDisplay(useDefault ? nullptr : name.c_str());
    {
      std::lock_guard lk(pending->mu);
      if (pending->abandoned) {
        if (dpy != nullptr) XCloseDisplay(dpy);
      } else {
        pending->dpy = dpy;
        pending->done = true;
        pending->cv.notify_all();
      }
    }
    --g_openers;
  });
  std::unique_lock lk(pending->mu);
  *timedOut = !pending->cv.wait_for(lk, std::chrono::milliseconds(g_openLimitMs.load()), [&] { return pending->done; });
  if (*timedOut) {
    pending->abandoned = true;
    lk.unlock();
    opener.detach();
    return nullptr;
  }
  lk.unlock();
  opener.join();
  return pending->dpy;
}

// The cursor-font glyph of each pointer shape; -1 for the empty cursor, -2
// for images (made for each surface). The core font has no diagonal double
// arrows: the corner glyphs stand for them.
constexpr int kFontCursor[kPointerShapes] = {
    XC_left_ptr,              // arrow
    XC_xterm,                 // I-beam
    XC_watch,                 // wait
    XC_crosshair,             // cross
    XC_sb_up_arrow,           // up arrow
    XC_bottom_right_corner,   // size north-west/south-east
    XC_bottom_left_corner,    // size north-east/south-west
    XC_sb_h_double_arrow,     // size west/east
    XC_sb_v_double_arrow,     // size north/south
    XC_fleur,                 // size all
    XC_X_cursor,              // no
    XC_hand2,                 // hand
    XC_watch,                 // arrow with hourglass
    XC_question_arrow,        // help
    -1,                       // hidden
    -2,                       // an image of its own
};

// The drag-and-drop protocol's version spoken, and the most data a drop
// may bring.
constexpr long kXdndVersion = 5;
constexpr long kMaxDropBytes = 4 << 20;

// The local files of a URI list (RFC 2483): file URIs of this machine (no
// host, "localhost" or this host's name), percent-decoded; comments, other
// schemes and paths holding a zero byte are left out.
std::vector<std::string> LocalFilesOfUriList(const std::string& list) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::vector<std::string> files;
  size_t at = 0;
  while (at < list.size() && files.size() < 4096) {
    size_t end = list.find('\n', at);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.size() < 7 || line.compare(0, 7, "file://") != 0) continue;
    const size_t slash = line.find('/', 7);
    if (slash == std::string::npos) continue;
    const std::string from = line.substr(7, slash - 7);
    if (!from.empty() && from != "localhost" && from != host) continue;
    std::string path;
    bool ok = true;
    for (size_t i = slash; i < line.size() && ok; ++i) {
      char c = line[i];
      if (c == '%') {
        auto hex = [](char h) {
          return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
        };
        const int hi = i + 2 < line.size() ? hex(line[i + 1]) : -1, lo = i + 2 < line.size() ? hex(line[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
          ok = false;
          break;
        }
        c = static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      if (c == '\0') ok = false;
      path += c;
    }
    if (ok) files.push_back(path);
  }
  return files;
}

// The side of a tray icon's window; trays scale it to their own size.
constexpr int kTraySide = 24;

// Motif window-manager hints: the only portable way to ask for no decoration.
struct MotifHints {
  unsigned long flags, functions, decorations;
  long inputMode;
  unsigned long status;
};

}  // namespace

class X11 : public Backend {
  struct Tray {
    Window window = 0;
    TrayIconParams params;
  };

 public:
  X11(Display* dpy, bool sharedMemory) : dpy_(dpy) {
    screen_ = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen_);
    gc_ = DefaultGC(dpy_, screen_);
    wmProtocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    wmDelete_ = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    netWmName_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    workArea_ = XInternAtom(dpy_, "_NET_WORKAREA", False);
    motif_ = XInternAtom(dpy_, "_MOTIF_WM_HINTS", False);
    trayOpcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
    traySelection_ = XInternAtom(dpy_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen_)).c_str(), False);
    manager_ = XInternAtom(dpy_, "MANAGER", False);
    xembedInfo_ = XInternAtom(dpy_, "_XEMBED_INFO", False);
    netWmState_ = XInternAtom(dpy_, "_NET_WM_STATE", False);
    netWmIcon_ = XInternAtom(dpy_, "_NET_WM_ICON", False);
    clientList_ = XInternAtom(dpy_, "_NET_CLIENT_LIST", False);
    netWmPid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
    stateAbove_ = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
    stateSkipTaskbar_ = XInternAtom(dpy_, "_NET_WM_STATE_SKIP_TASKBAR", False);
    wmCheck_ = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    wmState_ = XInternAtom(dpy_, "WM_STATE", False);
    maxVert_ = XInternAtom(dpy_, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    maxHorz_ = XInternAtom(dpy_, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    windowType_ = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
    typeDock_ = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    typeNormal_ = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_NORMAL", False);
    strut_ = XInternAtom(dpy_, "_NET_WM_STRUT", False);
    strutPartial_ = XInternAtom(dpy_, "_NET_WM_STRUT_PARTIAL", False);
    stateFullScreen_ = XInternAtom(dpy_, "_NET_WM_STATE_FULLSCREEN", False);
    stateHidden_ = XInternAtom(dpy_, "_NET_WM_STATE_HIDDEN", False);
    // A tray that starts announces itself on the root window; a resized
    // screen and a new work area show there too.
    XSelectInput(dpy_, root_, StructureNotifyMask | PropertyChangeMask);
    int ev = 0, err = 0;
    shape_ = XShapeQueryExtension(dpy_, &ev, &err) != 0;
    randr_ = XRRQueryExtension(dpy_, &randrEvent_, &err) != 0;
    if (randr_) XRRSelectInput(dpy_, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    render_ = XRenderQueryExtension(dpy_, &ev, &err) != 0;
    shm_ = sharedMemory && XShmQueryExtension(dpy_) != 0;
    XDisplayKeycodes(dpy_, &minKeycode_, &maxKeycode_);
    MakeCursors();
    InternDragAtoms();
  }

  ~X11() override {
    std::lock_guard lk(xmu_);
    if (Alive()) {
      for (auto& [id, w] : windows_) XDestroyWindow(dpy_, w);
      for (auto& [id, icon] : iconPixmaps_) {
        XFreePixmap(dpy_, icon.first);
        XFreePixmap(dpy_, icon.second);
      }
      for (auto& [id, t] : trays_) XDestroyWindow(dpy_, t.window);
      if (dragSource_ != 0) XDestroyWindow(dpy_, dragSource_);
      for (Cursor c : cursors_)
        if (c != None) XFreeCursor(dpy_, c);
      for (auto& [id, c] : imageCursors_) XFreeCursor(dpy_, c);
      DropShm();
      XCloseDisplay(dpy_);
    }
    // A failed display stays open: Xlib cannot close it safely.
  }

  std::string Name() const override { return Alive() ? "x11" : "headless"; }

  SurfaceId CreateSurface(const SurfaceParams& params) override {
    const SurfaceId id = table_.CreateSurface(params);
    if (id == 0) return 0;
    std::lock_guard lk(xmu_);
    if (!Alive()) return id;
    XSetWindowAttributes a{};
    a.override_redirect = params.kind == SurfaceKind::kOverlay ? True : False;
    a.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   KeyPressMask | KeyReleaseMask | FocusChangeMask | PropertyChangeMask;
    a.background_pixel = WhitePixel(dpy_, screen_);
    const Rect& r = params.rect;
    Window w = XCreateWindow(dpy_, root_, r.left, r.top, static_cast<unsigned>(r.Width()),
                             static_cast<unsigned>(r.Height()), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWEventMask | CWBackPixel, &a);
    XSetWMProtocols(dpy_, w, &wmDelete_, 1);
    XSizeHints hints{};
    // Static gravity: the place asked for is the window's own, whatever
    // frame a window manager puts around it, so a place read back and set
    // again stays where it was.
    hints.flags = USPosition | USSize | PWinGravity;
    hints.win_gravity = StaticGravity;
    hints.x = r.left;
    hints.y = r.top;
    hints.width = r.Width();
    hints.height = r.Height();
    XSetWMNormalHints(dpy_, w, &hints);
    char name[] = "qorhs";
    XClassHint cls{name, name};
    XSetClassHint(dpy_, w, &cls);
    if (params.kind == SurfaceKind::kBare) {
      MotifHints m{2, 0, 0, 0, 0};  // flags: decorations given; decorations: none
      XChangeProperty(dpy_, w, motif_, motif_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&m), 5);
    }
    if (params.kind != SurfaceKind::kOverlay) {
      // Other programs may drag files and text onto the window (XDND 5).
      const long version = kXdndVersion;
      XChangeProperty(dpy_, w, xdndAware_, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&version), 1);
    }
    windows_[id] = w;
    byWindow_[w] = id;
    StoreTitle(w, params.title);
    // Without a cursor of its own a window shows its parent's, the root's.
    XDefineCursor(dpy_, w, cursors_[static_cast<int>(PointerShape::kArrow)]);
    XFlush(dpy_);
    return id;
  }

  bool DestroySurface(SurfaceId id) override {
    if (!table_.DestroySurface(id)) return false;
    std::lock_guard lk(xmu_);
    auto it = windows_.find(id);
    if (it == windows_.end()) return true;
    if (Alive()) {
      XDestroyWindow(dpy_, it->second);
      XFlush(dpy_);
    }
    byWindow_.erase(it->second);
    configureSerial_.erase(it->second);
    desktop_.erase(it->second);
    windows_.erase(it);
    DropImageCursorLocked(id);
    DropIconPixmapsLocked(id);
    return true;
  }

  bool SetGeometry(SurfaceId id, const Rect& rect) override {
    if (!table_.SetGeometry(id, rect)) return false;
    std::lock_guard lk(xmu_);
    if (Window w = WindowOf(id)) {
      // A window manager that keeps the window maximised places it: the
      // program hears where (kMoved).
      if (auto d = desktop_.find(w);
          d != desktop_.end() && d->second.mapped && d->second.known == SurfaceState::kMaximized &&
          WindowManagerLocked())
        return true;
      // Configure events the server made before this request are stale.
      configureSerial_[w] = NextRequest(dpy_);
      XMoveResizeWindow(dpy_, w, rect.left, rect.top, static_cast<unsigned>(rect.Width()),
                        static_cast<unsigned>(rect.Height()));
      XFlush(dpy_);
    }
    return true;
  }

  bool SetVisible(SurfaceId id, bool visible) override {
    if (!table_.SetVisible(id, visible)) return false;
    std::lock_guard lk(xmu_);
    if (Window w = WindowOf(id)) {
      DesktopState& d = desktop_[w];
      if (visible) {
        if (!d.mapped) WriteStatePropertyLocked(w);
        d.mapped = true;
        XMapWindow(dpy_, w);
        RestackFromLocked(id);
      } else {
        // Off the desktop, minimised or not (ICCCM withdrawal).
        d.mapped = false;
        d.pending = false;
        d.known = SurfaceState::kNormal;
        XWithdrawWindow(dpy_, w, screen_);
      }
      XFlush(dpy_);
    }
    return true;
  }

  bool SetState(SurfaceId id, SurfaceState state) override {
    if (!table_.Exists(id)) return false;
    std::lock_guard lk(xmu_);
    Window w = WindowOf(id);
    if (w == 0) return false;
    if (state == SurfaceState::kMinimized) table_.SetVisible(id, false);
    DesktopState& d = desktop_[w];
    if (d.known == state) return true;
    const SurfaceState before = d.known;
    d.known = state;
    // The window manager's state changes made before these requests are
    // stale, as are the steps it takes on the way to the state asked.
    d.serial = NextRequest(dpy_);
    d.pending = d.mapped;
    d.asked = std::chrono::steady_clock::now();
    if (!d.mapped) {
      // Read by the window manager when the window is mapped.
      WriteStatePropertyLocked(w);
      XFlush(dpy_);
      return true;
    }
    const bool managed = WindowManagerLocked();
    if (state == SurfaceState::kMinimized) {
      // WM_CHANGE_STATE to the root: the window manager iconifies it; with
      // none, the window only leaves the screen.
      if (managed) {
        XIconifyWindow(dpy_, w, screen_);
      } else {
        XUnmapWindow(dpy_, w);
      }
    } else {
      // Mapping an iconic window gives it back its normal state.
      if (before == SurfaceState::kMinimized) XMapWindow(dpy_, w);
      const bool maximized = state == SurfaceState::kMaximized;
      if (managed) {
        if (before == SurfaceState::kMaximized || maximized) AskStateLocked(w, maxVert_, maxHorz_, maximized);
      } else {
        WriteStatePropertyLocked(w);
      }
    }
    XFlush(dpy_);
    return true;
  }

  bool SetTitle(SurfaceId id, std::string_view title) override {
    if (!table_.SetTitle(id, title)) return false;
    std::lock_guard lk(xmu_);
    if (Window w = WindowOf(id)) {
      StoreTitle(w, title);
      XFlush(dpy_);
    }
    return true;
  }

  bool PlaceAbove(SurfaceId id, SurfaceId below) override {
    if (!table_.PlaceAbove(id, below)) return false;
    std::lock_guard lk(xmu_);
    if (!Alive()) return true;
    if (below == 0) {
      if (Window w = WindowOf(id)) XLowerWindow(dpy_, w);
    } else {
      RestackFromLocked(id);
    }
    XFlush(dpy_);
    return true;
  }

  bool SetShape(SurfaceId id, const std::vector<Rect>& rects) override {
    if (!table_.SetShape(id, rects)) return false;
    std::lock_guard lk(xmu_);
    Window w = WindowOf(id);
    if (w == 0 || !shape_) return true;
    if (rects.empty()) {
      XShapeCombineMask(dpy_, w, ShapeBounding, 0, 0, None, ShapeSet);
    } else {
      std::vector<XRectangle> xr;
      for (const Rect& r : rects) {
        if (r.Empty()) continue;
        const int l = std::clamp(r.left, 0, kMaxSide), t = std::clamp(r.top, 0, kMaxSide);
        const int rr = std::clamp(r.right, 0, kMaxSide), b = std::clamp(r.bottom, 0, kMaxSide);
        if (rr > l && b > t)
          xr.push_back(XRectangle{static_cast<short>(l), static_cast<short>(t), static_cast<unsigned short>(rr - l),
                                  static_cast<unsigned short>(b - t)});
      }
      XShapeCombineRectangles(dpy_, w, ShapeBounding, 0, 0, xr.data(), static_cast<int>(xr.size()), ShapeSet,
                              Unsorted);
    }
    XFlush(dpy_);
    return true;
  }

  bool Present(SurfaceId id, const uint32_t* pixels, int width, int height, int stride,
               const Rect& damage) override {
    if (!table_.Present(id, pixels, width, height, stride, damage)) return false;
    const Rect cut{std::max(0, damage.left), std::max(0, damage.top), std::min(width, damage.right),
                   std::min(height, damage.bottom)};
    if (cut.Empty()) return true;
    std::lock_guard lk(xmu_);
    Window w = WindowOf(id);
    if (w != 0) PutLocked(w, reinterpret_cast<const unsigned char*>(pixels), stride, cut, cut.left, cut.top);
    return true;
  }

  bool SetCursor(SurfaceId id, PointerShape shape) override {
    // Under the X lock, so that the table and the server agree whatever the
    // order of callers.
    std::lock_guard lk(xmu_);
    const PointerShape before = table_.CursorOf(id);
    if (!table_.SetCursor(id, shape)) return false;
    if (before == shape) return true;
    if (Window w = WindowOf(id)) {
      XDefineCursor(dpy_, w, cursors_[static_cast<int>(shape)]);
      XFlush(dpy_);
    }
    DropImageCursorLocked(id);
    return true;
  }

  bool SetCursorImage(SurfaceId id, const CursorImage& image) override {
    std::lock_guard lk(xmu_);
    if (table_.CursorOf(id) == PointerShape::kImage && table_.CursorImageOf(id) == image) return true;
    if (!table_.SetCursorImage(id, image)) return false;
    Window w = WindowOf(id);
    if (w == 0) return true;
    const Cursor made = MakeImageCursorLocked(image);
    // Without Render the arrow stands for the image.
    XDefineCursor(dpy_, w, made != None ? made : cursors_[static_cast<int>(PointerShape::kArrow)]);
    XFlush(dpy_);
    DropImageCursorLocked(id);
    if (made != None) imageCursors_[id] = made;
    return true;
  }
  PointerShape CursorOf(SurfaceId id) const override { return table_.CursorOf(id); }

  bool SetAttention(SurfaceId id, bool on) override {
    if (!table_.Exists(id)) return false;
    std::lock_guard lk(xmu_);
    Window w = WindowOf(id);
    if (w == 0) return false;
    XWMHints* hints = XGetWMHints(dpy_, w);
    XWMHints fresh{};
    XWMHints* h = hints != nullptr ? hints : &fresh;
    if (on) {
      h->flags |= XUrgencyHint;
    } else {
      h->flags &= ~XUrgencyHint;
    }
    XSetWMHints(dpy_, w, h);
    if (hints != nullptr) XFree(hints);
    XFlush(dpy_);
    return true;
  }

  bool SetHints(SurfaceId id, const SurfaceHints& hints) override {
    if (!table_.Exists(id)) return false;
    std::lock_guard lk(xmu_);
    Window w = WindowOf(id);
    if (w == 0) return false;
    const Window owner = hints.owner != 0 ? WindowOf(hints.owner) : 0;
    if (owner != 0) {
      XSetTransientForHint(dpy_, w, owner);
    } else {
      XDeleteProperty(dpy_, w, XA_WM_TRANSIENT_FOR);
    }
    DesktopState& d = desktop_[w];
    if (hints.dockEdge != d.hints.dockEdge || hints.strip != d.hints.strip) DockLocked(w, hints);
    d.hints = hints;
    if (d.mapped && WindowManagerLocked()) {
      // A managed window's state is the window manager's: it is asked.
      AskStateLocked(w, stateAbove_, None, hints.above);
      AskStateLocked(w, stateSkipTaskbar_, None, hints.skipTaskbar);
    } else {
      WriteStatePropertyLocked(w);
    }
    XFlush(dpy_);
    return true;
  }

  bool SetIcons(SurfaceId id, const std::vector<IconPicture>& icons) override {
    if (!table_.Exists(id)) return false;
    std::lock_guard lk(xmu_);
    Window w = WindowOf(id);
    if (w == 0) return false;
    // _NET_WM_ICON: width, height, then the rows of non-premultiplied ARGB,
    // for each size; 32-bit items travel as longs through Xlib.
    std::vector<long> data;
    const IconPicture* hinted = nullptr;
    for (const IconPicture& icon : icons) {
      if (icon.width < 1 || icon.height < 1 || icon.width > kMaxIconSide || icon.height > kMaxIconSide ||
          icon.pixels.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height))
        continue;
      if (hinted == nullptr) hinted = &icon;
      data.push_back(icon.width);
      data.push_back(icon.height);
      for (uint32_t v : icon.pixels) data.push_back(static_cast<long>(Straight(v)));
    }
    if (data.empty()) {
      XDeleteProperty(dpy_, w, netWmIcon_);
    } else {
      XChangeProperty(dpy_, w, netWmIcon_, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    }
    // WM_HINTS: the first picture as a pixmap, and its mask, for desktops
    // that read no _NET_WM_ICON.
    XWMHints* old = XGetWMHints(dpy_, w);
    XWMHints fresh{};
    XWMHints* h = old != nullptr ? old : &fresh;
    h->flags &= ~(IconPixmapHint | IconMaskHint);
    h->icon_pixmap = None;
    h->icon_mask = None;
    std::pair<Pixmap, Pixmap> made{None, None};
    if (hinted != nullptr && MakeIconPixmapsLocked(*hinted, &made)) {
      h->flags |= IconPixmapHint | IconMaskHint;
      h->icon_pixmap = made.first;
      h->icon_mask = made.second;
    }
    XSetWMHints(dpy_, w, h);
    if (old != nullptr) XFree(old);
    DropIconPixmapsLocked(id);
    if (made.first != None) iconPixmaps_[id] = made;
    XFlush(dpy_);
    return true;
  }

  OtherWindow FindOtherWindow(const char* className, const char* title) override {
    std::lock_guard lk(xmu_);
    if (!Alive()) return {};
    const std::string wantClass = className != nullptr ? Folded(className) : std::string();
    const std::string wantTitle = title != nullptr ? Folded(Utf8From1252(title)) : std::string();
    // Windows of other clients may go at any moment: errors on them are
    // expected, never the connection's.
    t_probing = true;
    t_probeError = 0;
    OtherWindow found;
    for (Window w : TopLevelWindowsLocked()) {
      if (byWindow_.count(w) != 0 || trayByWindow_.count(w) != 0) continue;
      if (className != nullptr) {
        XClassHint hint{};
        if (XGetClassHint(dpy_, w, &hint) == 0) continue;
        const bool same = (hint.res_name != nullptr && Folded(hint.res_name) == wantClass) ||
                          (hint.res_class != nullptr && Folded(hint.res_class) == wantClass);
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
        if (!same) continue;
      }
      if (title != nullptr && Folded(TitleOfLocked(w)) != wantTitle) continue;
      std::vector<long> pid = CardinalsLocked(w, netWmPid_, 1);
      const uint32_t named = pid.size() == 1 && pid[0] > 0 && pid[0] <= 0x7FFFFFFF ? static_cast<uint32_t>(pid[0]) : 0;
      if (named == static_cast<uint32_t>(getpid())) continue;  // another connection of this process
      found.id = w;
      found.pid = named;
      break;
    }
    XSync(dpy_, False);
    t_probing = false;
    return found;
  }

  bool OtherWindowExists(uint64_t id) override {
    std::lock_guard lk(xmu_);
    if (!Alive() || id == 0 || id > 0xFFFFFFFFu) return false;
    t_probing = true;
    t_probeError = 0;
    XWindowAttributes a{};
    const bool ok = XGetWindowAttributes(dpy_, static_cast<Window>(id), &a) != 0;
    XSync(dpy_, False);
    t_probing = false;
    return ok && t_probeError == 0;
  }

  void WatchFullScreen(bool on) override {
    std::lock_guard lk(xmu_);
    if (!Alive() || on == watchingFullScreen_) return;
    watchingFullScreen_ = on;
    // Other clients' windows may go at any moment: errors on them are
    // expected, never the connection's.
    t_probing = true;
    if (on) {
      // What shows full screen now is where changes count from.
      WatchClientsLocked();
      anyFullScreen_ = AnyFullScreenLocked();
    } else {
      for (const auto& [w, full] : watched_) XSelectInput(dpy_, w, NoEventMask);
      watched_.clear();
      anyFullScreen_ = false;
    }
    XSync(dpy_, False);
    t_probing = false;
  }

  bool ShowBalloon(const Balloon& balloon) override {
    if (!Alive()) return false;
    return SendNotification(balloon);
  }

  bool ShowTrayIcon(uint32_t id, const TrayIconParams& params) override {
    std::lock_guard lk(xmu_);
    if (!Alive() || id == 0) return false;
    auto it = trays_.find(id);
    if (it == trays_.end()) {
      XSetWindowAttributes a{};
      a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | StructureNotifyMask;
      a.background_pixel = WhitePixel(dpy_, screen_);
      const Window w = XCreateWindow(dpy_, root_, 0, 0, kTraySide, kTraySide, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWEventMask | CWBackPixel, &a);
      // XEmbed version 0, mapped once embedded.
      const long info[2] = {0, 1};
      XChangeProperty(dpy_, w, xembedInfo_, xembedInfo_, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(info), 2);
      char name[] = "qorhs";
      XClassHint cls{name, name};
      XSetClassHint(dpy_, w, &cls);
      it = trays_.emplace(id, Tray{w, {}}).first;
      trayByWindow_[w] = id;
      DockLocked(w);
    }
    Tray& t = it->second;
    t.params = params;
    StoreTitle(t.window, params.tip);
    XClearArea(dpy_, t.window, 0, 0, 0, 0, False);
    DrawTrayLocked(t);
    XFlush(dpy_);
    return true;
  }

  bool RemoveTrayIcon(uint32_t id) override {
    std::lock_guard lk(xmu_);
    auto it = trays_.find(id);
    if (it == trays_.end()) return false;
    if (Alive()) {
      XDestroyWindow(dpy_, it->second.window);
      XFlush(dpy_);
    }
    trayByWindow_.erase(it->second.window);
    trays_.erase(it);
    return true;
  }

  bool AnswerDrag(SurfaceId id, uint32_t effect) override {
    std::lock_guard lk(xmu_);
    if (!Alive() || drag_.source == 0 || drag_.surface != id || drag_.dropping || !drag_.asked) return false;
    drag_.asked = false;
    drag_.effect = effect & drag_.effects;
    SendDragLocked(xdndStatus_, drag_.effect != 0 ? 3 : 2, drag_.effect != 0 ? ActionOf(drag_.effect) : None);
    return true;
  }

  bool FinishDrop(SurfaceId id, uint32_t effect) override {
    std::lock_guard lk(xmu_);
    if (!Alive() || drag_.source == 0 || drag_.surface != id || !drag_.dropping) return false;
    effect &= drag_.effects;
    SendDragLocked(xdndFinished_, effect != 0 ? 1 : 0, effect != 0 ? ActionOf(effect) : None);
    drag_ = Incoming{};
    return true;
  }

  uint32_t OfferDrag(int x, int y, const OfferedDrag& data, uint32_t effects) override {
    std::lock_guard lk(xmu_);
    if (!Alive() || (data.files.empty() && data.text.empty()) || effects == 0) return 0;
    // Other clients' windows may go at any moment: errors on them are
    // expected, never the connection's.
    t_probing = true;
    long version = 0;
    const Window target = AwareWindowAtLocked(x, y, &version);
    if (target != offer_.target) {
      if (offer_.target != 0) SendOfferLocked(xdndLeave_, 0, 0, 0, 0);
      offer_ = Outgoing{};
      if (target != 0) {
        offer_.target = target;
        offer_.version = std::min(version, kXdndVersion);
        offer_.data = data;
        offer_.effects = effects;
        if (dragSource_ == 0)
          dragSource_ = XCreateWindow(dpy_, root_, -10, -10, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
        XSetSelectionOwner(dpy_, xdndSelection_, dragSource_, CurrentTime);
        const Atom types[3] = {data.files.empty() ? utf8_ : uriList_, data.files.empty() ? textUtf8_ : None,
                               data.files.empty() ? textPlain_ : None};
        SendOfferLocked(xdndEnter_, offer_.version << 24, static_cast<long>(types[0]), static_cast<long>(types[1]),
                        static_cast<long>(types[2]));
      }
    }
    // One position at a time: the next goes once the window has answered.
    if (offer_.target != 0 && !offer_.waiting && (x != offer_.x || y != offer_.y)) {
      offer_.x = x;
      offer_.y = y;
      offer_.waiting = true;
      SendOfferLocked(xdndPosition_, 0, (static_cast<long>(x & 0xFFFF) << 16) | (y & 0xFFFF), CurrentTime,
                      static_cast<long>(ActionOf(effects)));
    }
    XSync(dpy_, False);
    t_probing = false;
    return offer_.accepted;
  }

  void WithdrawDrag() override {
    std::lock_guard lk(xmu_);
    if (!Alive() || offer_.target == 0) return;
    t_probing = true;
    SendOfferLocked(xdndLeave_, 0, 0, 0, 0);
    XSync(dpy_, False);
    t_probing = false;
    offer_ = Outgoing{};
  }

  uint32_t DropOffered(int timeoutMs) override {
    std::unique_lock lk(xmu_);
    if (!Alive() || offer_.target == 0) return 0;
    t_probing = true;
    if (offer_.accepted == 0) {
      SendOfferLocked(xdndLeave_, 0, 0, 0, 0);
      XSync(dpy_, False);
      t_probing = false;
      offer_ = Outgoing{};
      return 0;
    }
    offer_.dropping = true;
    SendOfferLocked(xdndDrop_, 0, CurrentTime, 0, 0);
    XSync(dpy_, False);
    t_probing = false;
    // The input thread serves the data and hears the window finish.
    dropped_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return offer_.finished || !Alive(); });
    const uint32_t done = offer_.finished ? offer_.done : 0;
    offer_ = Outgoing{};
    return done;
  }

  void SetInputSink(InputSink sink) override { table_.SetInputSink(std::move(sink)); }

  int Pump() override {
    std::vector<InputEvent> out;
    {
      std::lock_guard lk(xmu_);
      if (!Alive()) {
        // Told once: the program's session ends with its display.
        if (lostTold_) return 0;
        lostTold_ = true;
        InputEvent lost;
        lost.kind = InputEvent::kDisplayLost;
        out.push_back(lost);
      }
      while (Alive() && XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        TranslateLocked(e, &out);
      }
    }
    for (const InputEvent& e : out) table_.Deliver(e);
    return static_cast<int>(out.size());
  }

  int WaitHandle() const override {
    std::lock_guard lk(xmu_);
    return Alive() ? ConnectionNumber(dpy_) : -1;
  }

  std::vector<Monitor> Monitors() override {
    std::vector<Monitor> list;
    {
      std::lock_guard lk(xmu_);
      if (Alive()) list = MonitorsLocked();
    }
    return list.empty() ? table_.Monitors() : list;
  }
  uint64_t MonitorsSerial() const override { return monitorsSerial_.load(std::memory_order_acquire); }

  std::vector<SurfaceId> Stacking() const override { return table_.Stacking(); }
  Rect GeometryOf(SurfaceId id) const override { return table_.GeometryOf(id); }
  bool IsVisible(SurfaceId id) const override { return table_.IsVisible(id); }
  std::vector<uint32_t> Compose(const Rect& area) const override { return table_.Compose(area); }

  // For the tests and the benchmark: the X window of a surface (0 for none).
  unsigned long XWindowOf(SurfaceId id) const {
    std::lock_guard lk(xmu_);
    auto it = windows_.find(id);
    return it == windows_.end() ? 0 : it->second;
  }
  bool UsesSharedMemory() const {
    std::lock_guard lk(xmu_);
    return shm_;
  }
  void Sync() {
    std::lock_guard lk(xmu_);
    if (Alive()) XSync(dpy_, False);
  }

 private:
  bool Alive() const { return !Failed(dpy_) && !ConnectionClosed(dpy_); }

  Window WindowOf(SurfaceId id) const {
    if (!Alive()) return 0;
    auto it = windows_.find(id);
    return it == windows_.end() ? 0 : it->second;
  }

  // One cursor per shape for the life of the connection; the hidden one is
  // a cursor of one transparent pixel.
  void MakeCursors() {
    for (int i = 0; i < kPointerShapes; ++i) {
      if (kFontCursor[i] >= 0) {
        cursors_[i] = XCreateFontCursor(dpy_, static_cast<unsigned>(kFontCursor[i]));
        continue;
      }
      if (kFontCursor[i] != -1) continue;
      static const char kEmpty[1] = {0};
      Pixmap blank = XCreateBitmapFromData(dpy_, root_, kEmpty, 1, 1);
      if (blank == None) continue;
      XColor black{};
      cursors_[i] = XCreatePixmapCursor(dpy_, blank, blank, &black, &black, 0, 0);
      XFreePixmap(dpy_, blank);
    }
  }

  // An ARGB cursor of the image (the table has checked its bounds); None
  // without the Render extension.
  Cursor MakeImageCursorLocked(const CursorImage& image) {
    if (!render_ || !Alive()) return None;
    XRenderPictFormat* format = XRenderFindStandardFormat(dpy_, PictStandardARGB32);
    if (format == nullptr) return None;
    const auto width = static_cast<unsigned>(image.width), height = static_cast<unsigned>(image.height);
    Pixmap pixmap = XCreatePixmap(dpy_, root_, width, height, 32);
    GC gc = XCreateGC(dpy_, pixmap, 0, nullptr);
    std::vector<uint32_t> rows(image.pixels);
    XImage* x = XCreateImage(dpy_, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(rows.data()), width, height, 32,
                             static_cast<int>(width * 4));
    Cursor cursor = None;
    if (x != nullptr) {
      XPutImage(dpy_, pixmap, gc, x, 0, 0, 0, 0, width, height);
      x->data = nullptr;
      XDestroyImage(x);
      Picture picture = XRenderCreatePicture(dpy_, pixmap, format, 0, nullptr);
      cursor = XRenderCreateCursor(dpy_, picture, static_cast<unsigned>(image.hotX), static_cast<unsigned>(image.hotY));
      XRenderFreePicture(dpy_, picture);
    }
    XFreeGC(dpy_, gc);
    XFreePixmap(dpy_, pixmap);
    return cursor;
  }

  // Text with its ASCII letters in lower case.
  static std::string Folded(std::string text) {
    for (char& c : text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
  }

  // Up to `most` 32-bit items of a CARDINAL or WINDOW property.
  std::vector<long> CardinalsLocked(Window w, Atom property, long most) {
    std::vector<long> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, property, 0, most, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && format == 32 && (type == XA_CARDINAL || type == XA_WINDOW)) {
      const long* v = reinterpret_cast<const long*>(data);
      out.assign(v, v + std::min<unsigned long>(count, static_cast<unsigned long>(most)));
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  // The title a window shows, as UTF-8: _NET_WM_NAME, else WM_NAME (Latin-1
  // unless it says UTF-8); at most 1 KiB of it.
  std::string TitleOfLocked(Window w) {
    for (Atom property : {netWmName_, static_cast<Atom>(XA_WM_NAME)}) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      std::string text;
      bool have = false;
      if (XGetWindowProperty(dpy_, w, property, 0, 256, False, AnyPropertyType, &type, &format, &count, &after,
                             &data) == Success &&
          data != nullptr && format == 8) {
        have = true;
        if (type == utf8_) {
          text.assign(reinterpret_cast<const char*>(data), count);
        } else {
          for (unsigned long i = 0; i < count; ++i) {
            const unsigned char c = data[i];
            if (c < 0x80) {
              text += static_cast<char>(c);
            } else {
              text += static_cast<char>(0xC0 | (c >> 6));
              text += static_cast<char>(0x80 | (c & 0x3F));
            }
          }
        }
      }
      if (data != nullptr) XFree(data);
      if (have) return text;
    }
    return {};
  }

  // The top-level windows of the screen: the window manager's client list
  // when it keeps one, else the root's children; at most 4096.
  std::vector<Window> TopLevelWindowsLocked() {
    std::vector<Window> list;
    for (long v : CardinalsLocked(root_, clientList_, 4096)) list.push_back(static_cast<Window>(v));
    if (!list.empty()) return list;
    Window rootBack = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(dpy_, root_, &rootBack, &parent, &children, &count) != 0 && children != nullptr) {
      // Topmost first.
      for (unsigned i = 0; i < count && i < 4096; ++i) list.push_back(children[count - 1 - i]);
    }
    if (children != nullptr) XFree(children);
    return list;
  }

  // A premultiplied BGRA pixel as straight ARGB.
  static uint32_t Straight(uint32_t v) {
    const uint32_t a = v >> 24;
    if (a == 0) return 0;
    uint32_t out = a << 24;
    for (int c = 0; c < 24; c += 8) out |= std::min<uint32_t>(255, (((v >> c) & 0xFF) * 255 + a / 2) / a) << c;
    return out;
  }

  // The picture as a pixmap of the screen's depth and a mask of the pixels
  // at least half opaque.
  bool MakeIconPixmapsLocked(const IconPicture& icon, std::pair<Pixmap, Pixmap>* out) {
    const auto width = static_cast<unsigned>(icon.width), height = static_cast<unsigned>(icon.height);
    std::vector<uint32_t> rows(icon.pixels.size());
    const size_t stride = (width + 7) / 8;
    std::vector<char> mask(stride * height, 0);
    for (unsigned y = 0; y < height; ++y)
      for (unsigned x = 0; x < width; ++x) {
        const uint32_t v = Straight(icon.pixels[static_cast<size_t>(y) * width + x]);
        rows[static_cast<size_t>(y) * width + x] = v & 0xFFFFFFu;
        if ((v >> 24) >= 128) mask[y * stride + x / 8] = static_cast<char>(mask[y * stride + x / 8] | (1 << (x % 8)));
      }
    const int depth = DefaultDepth(dpy_, screen_);
    Pixmap picture = XCreatePixmap(dpy_, root_, width, height, static_cast<unsigned>(depth));
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, screen_), static_cast<unsigned>(depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(rows.data()), width, height, 32, static_cast<int>(width * 4));
    if (image == nullptr) {
      XFreePixmap(dpy_, picture);
      return false;
    }
    XPutImage(dpy_, picture, gc_, image, 0, 0, 0, 0, width, height);
    image->data = nullptr;
    XDestroyImage(image);
    Pixmap bits = XCreateBitmapFromData(dpy_, root_, mask.data(), width, height);
    if (bits == None) {
      XFreePixmap(dpy_, picture);
      return false;
    }
    *out = {picture, bits};
    return true;
  }

  void DropIconPixmapsLocked(SurfaceId id) {
    auto it = iconPixmaps_.find(id);
    if (it == iconPixmaps_.end()) return;
    if (Alive()) {
      XFreePixmap(dpy_, it->second.first);
      XFreePixmap(dpy_, it->second.second);
    }
    iconPixmaps_.erase(it);
  }

  void DropImageCursorLocked(SurfaceId id) {
    auto it = imageCursors_.find(id);
    if (it == imageCursors_.end()) return;
    if (Alive()) XFreeCursor(dpy_, it->second);
    imageCursors_.erase(it);
  }

  void StoreTitle(Window w, std::string_view title) {
    const std::string utf8 = Utf8From1252(title);
    const auto* data = reinterpret_cast<const unsigned char*>(utf8.data());
    XChangeProperty(dpy_, w, netWmName_, utf8_, 8, PropModeReplace, data, static_cast<int>(utf8.size()));
    XChangeProperty(dpy_, w, XA_WM_NAME, utf8_, 8, PropModeReplace, data, static_cast<int>(utf8.size()));
  }

  // Raises the surface and then every surface the table keeps above it, so
  // the X stacking follows the table without naming siblings (which a
  // reparenting window manager would refuse).
  void RestackFromLocked(SurfaceId id) {
    const std::vector<SurfaceId> order = table_.Stacking();
    auto it = std::find(order.begin(), order.end(), id);
    for (; it != order.end(); ++it) {
      if (!table_.IsVisible(*it)) continue;
      if (Window w = WindowOf(*it)) XRaiseWindow(dpy_, w);
    }
  }

  void DropShm() {
    if (shmInfo_.shmaddr == nullptr) return;
    XShmDetach(dpy_, &shmInfo_);
    XSync(dpy_, False);
    shmdt(shmInfo_.shmaddr);
    shmInfo_ = XShmSegmentInfo{};
    shmBytes_ = 0;
  }

  // A segment of at least `bytes`, attached to the server; false when shared
  // memory does not work here (then XPutImage is used from now on).
  bool EnsureShmLocked(size_t bytes) {
    if (shmBytes_ >= bytes) return true;
    DropShm();
    const int seg = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (seg < 0) return false;
    void* addr = shmat(seg, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(seg, IPC_RMID, nullptr);
      return false;
    }
    XShmSegmentInfo info{};
    info.shmid = seg;
    info.shmaddr = static_cast<char*>(addr);
    info.readOnly = True;
    t_probing = true;
    t_probeError = 0;
    XShmAttach(dpy_, &info);
    XSync(dpy_, False);
    t_probing = false;
    // Marked for removal now: it goes away when both sides detach.
    shmctl(seg, IPC_RMID, nullptr);
    if (t_probeError != 0) {
      shmdt(addr);
      return false;
    }
    shmInfo_ = info;
    shmBytes_ = bytes;
    return true;
  }

  // Shows the rectangle r of an image at (dx, dy) of the window.
  void PutLocked(Window w, const unsigned char* pixels, int stride, const Rect& r, int dx, int dy) {
    if (!Alive()) return;
    Visual* visual = DefaultVisual(dpy_, screen_);
    const int depth = DefaultDepth(dpy_, screen_);
    const auto width = static_cast<unsigned>(r.Width()), height = static_cast<unsigned>(r.Height());
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    if (shm_ && !EnsureShmLocked(bytes)) {
      shm_ = false;
      std::fprintf(stderr, "display: MIT-SHM not usable; presenting with XPutImage\n");
    }
    if (shm_) {
      XImage* image = XShmCreateImage(dpy_, visual, static_cast<unsigned>(depth), ZPixmap, shmInfo_.shmaddr, &shmInfo_,
                                      width, height);
      if (image != nullptr) {
        CopyRows(pixels, stride, r, reinterpret_cast<unsigned char*>(shmInfo_.shmaddr), image->bytes_per_line);
        XShmPutImage(dpy_, w, gc_, image, 0, 0, dx, dy, width, height, False);
        image->data = nullptr;
        XDestroyImage(image);
        // The segment is reused: wait until the server has read it.
        XSync(dpy_, False);
        return;
      }
    }
    std::vector<unsigned char> rows(bytes);
    CopyRows(pixels, stride, r, rows.data(), static_cast<int>(width * 4));
    XImage* image = XCreateImage(dpy_, visual, static_cast<unsigned>(depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(rows.data()), width, height, 32, static_cast<int>(width * 4));
    if (image == nullptr) return;
    XPutImage(dpy_, w, gc_, image, 0, 0, dx, dy, width, height);
    image->data = nullptr;
    XDestroyImage(image);
    XSync(dpy_, False);
  }

  static void CopyRows(const unsigned char* pixels, int stride, const Rect& r, unsigned char* dst, int dstStride) {
    for (int y = r.top; y < r.bottom; ++y)
      std::memcpy(dst + static_cast<ptrdiff_t>(y - r.top) * dstStride,
                  pixels + static_cast<ptrdiff_t>(y) * stride + static_cast<ptrdiff_t>(r.left) * 4,
                  static_cast<size_t>(r.Width()) * 4);
  }

  // Draws the stored pixels of an exposed area again.
  void RepaintLocked(SurfaceId id, Window w, const Rect& r) {
    std::vector<uint32_t> px;
    if (!table_.CopyPixels(id, r, &px)) return;
    PutLocked(w, reinterpret_cast<const unsigned char*>(px.data()), r.Width() * 4, Rect{0, 0, r.Width(), r.Height()},
              r.left, r.top);
  }

  // Asks the tray, when there is one, to embed the icon window.
  void DockLocked(Window w) {
    const Window owner = XGetSelectionOwner(dpy_, traySelection_);
    if (owner == None) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = owner;
    ev.xclient.message_type = trayOpcode_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
    ev.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(dpy_, owner, False, NoEventMask, &ev);
  }

  // The icon's picture, centred over white (the window has no alpha).
  void DrawTrayLocked(const Tray& t) {
    const TrayIconParams& p = t.params;
    if (p.width <= 0 || p.height <= 0 || p.width > kTraySide * 8 || p.height > kTraySide * 8 ||
        p.pixels.size() != static_cast<size_t>(p.width) * static_cast<size_t>(p.height))
      return;
    const int w = std::min(p.width, kTraySide), h = std::min(p.height, kTraySide);
    std::vector<uint32_t> px(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint32_t v = p.pixels[static_cast<size_t>(y) * static_cast<size_t>(p.width) + static_cast<size_t>(x)];
        const uint32_t rest = 255 - (v >> 24);
        uint32_t out = 0;
        for (int c = 0; c < 24; c += 8) out |= std::min<uint32_t>(255, ((v >> c) & 0xFF) + rest) << c;
        px[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = out;
      }
    PutLocked(t.window, reinterpret_cast<const unsigned char*>(px.data()), w * 4, Rect{0, 0, w, h},
              (kTraySide - w) / 2, (kTraySide - h) / 2);
  }

  void TranslateTrayLocked(const XEvent& e, uint32_t id, std::vector<InputEvent>* out) {
    auto it = trays_.find(id);
    if (it == trays_.end()) return;
    switch (e.type) {
      case Expose:
        if (e.xexpose.count == 0) DrawTrayLocked(it->second);
        break;
      case ButtonPress:
      case ButtonRelease: {
        const unsigned b = e.xbutton.button;
        if (b < Button1 || b > Button3) break;
        InputEvent in;
        in.kind = e.type == ButtonPress ? InputEvent::kTrayButtonDown : InputEvent::kTrayButtonUp;
        in.tray = id;
        in.button = static_cast<int>(b);
        in.x = e.xbutton.x_root;
        in.y = e.xbutton.y_root;
        out->push_back(in);
        break;
      }
      case MotionNotify: {
        InputEvent in;
        in.kind = InputEvent::kTrayMouseMove;
        in.tray = id;
        in.x = e.xmotion.x_root;
        in.y = e.xmotion.y_root;
        out->push_back(in);
        break;
      }
      default:
        break;
    }
  }

  void TranslateLocked(const XEvent& e, std::vector<InputEvent>* out) {
    if (e.xany.window == root_) {
      // The screen or the work area changed: the monitors are read anew.
      if ((e.type == PropertyNotify && e.xproperty.atom == workArea_) || e.type == ConfigureNotify ||
          (randr_ && (e.type == randrEvent_ + RRScreenChangeNotify || e.type == randrEvent_ + RRNotify))) {
        if (randr_ && e.type == randrEvent_ + RRScreenChangeNotify) {
          XEvent copy = e;
          XRRUpdateConfiguration(&copy);
        }
        monitorsSerial_.fetch_add(1, std::memory_order_acq_rel);
        if (e.type == PropertyNotify) {
          InputEvent in;
          in.kind = InputEvent::kWorkAreaChanged;
          out->push_back(in);
        }
      }
      // A window came or went: the new ones are watched.
      if (e.type == PropertyNotify && e.xproperty.atom == clientList_ && watchingFullScreen_) {
        t_probing = true;
        WatchClientsLocked();
        XSync(dpy_, False);
        t_probing = false;
        ReportFullScreenLocked(out);
      }
      // A tray that has just started: the icons ask it to embed them.
      if (e.type == ClientMessage && e.xclient.message_type == manager_ && e.xclient.format == 32 &&
          static_cast<Atom>(e.xclient.data.l[1]) == traySelection_)
        for (auto& [id, t] : trays_) DockLocked(t.window);
      return;
    }
    if (dragSource_ != 0 && e.xany.window == dragSource_) {
      OfferEventLocked(e);
      return;
    }
    if (auto tray = trayByWindow_.find(e.xany.window); tray != trayByWindow_.end()) {
      TranslateTrayLocked(e, tray->second, out);
      return;
    }
    if (auto other = watched_.find(e.xany.window); other != watched_.end()) {
      if (e.type == PropertyNotify && e.xproperty.atom == netWmState_) {
        t_probing = true;
        other->second = FullScreenLocked(other->first);
        XSync(dpy_, False);
        t_probing = false;
        ReportFullScreenLocked(out);
      }
      return;
    }
    auto found = byWindow_.find(e.xany.window);
    if (found == byWindow_.end()) return;
    const SurfaceId id = found->second;
    const Window w = found->first;
    InputEvent in;
    in.surface = id;
    switch (e.type) {
      case MotionNotify:
        in.kind = InputEvent::kMouseMove;
        in.x = e.xmotion.x_root;
        in.y = e.xmotion.y_root;
        out->push_back(in);
        break;
      case ButtonPress:
      case ButtonRelease: {
        const unsigned b = e.xbutton.button;
        in.x = e.xbutton.x_root;
        in.y = e.xbutton.y_root;
        if (b == Button4 || b == Button5) {
          if (e.type != ButtonPress) break;
          in.kind = InputEvent::kWheel;
          in.wheel = b == Button4 ? 120 : -120;
        } else if (b >= Button1 && b <= Button3) {
          in.kind = e.type == ButtonPress ? InputEvent::kButtonDown : InputEvent::kButtonUp;
          in.button = static_cast<int>(b);
        } else {
          break;  // side buttons and horizontal wheels have no message here
        }
        out->push_back(in);
        break;
      }
      case KeyPress:
      case KeyRelease: {
        const int code = static_cast<int>(e.xkey.keycode);
        if (code < minKeycode_ || code > maxKeycode_) break;
        XKeyEvent key = e.xkey;
        in.kind = e.type == KeyPress ? InputEvent::kKeyDown : InputEvent::kKeyUp;
        in.vk = VirtualKeyOfKeysym(XLookupKeysym(&key, 0));
        if (e.type == KeyPress) {
          char text[8] = {};
          KeySym sym = 0;
          const int n = XLookupString(&key, text, static_cast<int>(sizeof text), &sym, nullptr);
          // Latin-1 text; control characters stay with the key itself.
          if (n == 1 && static_cast<unsigned char>(text[0]) >= 0x20 && static_cast<unsigned char>(text[0]) != 0x7F)
            in.character = static_cast<unsigned char>(text[0]);
        }
        if (in.vk != 0 || in.character != 0) out->push_back(in);
        break;
      }
      case FocusIn:
      case FocusOut:
        if (e.xfocus.detail == NotifyPointer || e.xfocus.detail == NotifyPointerRoot ||
            e.xfocus.detail == NotifyDetailNone || e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab)
          break;
        // Focus that moved to another window of this program is no
        // deactivation: the server already knows where it went.
        if (e.type == FocusOut && FocusStaysHomeLocked()) break;
        in.kind = e.type == FocusIn ? InputEvent::kActivate : InputEvent::kDeactivate;
        out->push_back(in);
        break;
      case PropertyNotify:
        if (e.xproperty.atom == wmState_ || e.xproperty.atom == netWmState_)
          ReportStateLocked(id, w, e.xany.serial, out);
        break;
      case ConfigureNotify: {
        // A window manager that maximises or restores the window may place
        // it before it names the state: the state goes first.
        ReportStateLocked(id, w, e.xany.serial, out);
        const XConfigureEvent& c = e.xconfigure;
        if (c.width <= 0 || c.height <= 0 || c.width > kMaxSide || c.height > kMaxSide) break;
        // The echo of a geometry we asked for before the latest one: reporting
        // it would move the window back.
        auto asked = configureSerial_.find(w);
        if (asked != configureSerial_.end() && e.xany.serial < asked->second) break;
        int x = c.x, y = c.y;
        if (!c.send_event) {
          // A real event is relative to the parent (a frame under a
          // reparenting window manager): ask where that is on the root.
          Window child = 0;
          if (!XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child)) break;
        }
        const Rect now{x, y, x + c.width, y + c.height};
        if (now == table_.GeometryOf(id)) break;
        table_.SetGeometry(id, now);
        in.kind = InputEvent::kMoved;
        in.rect = now;
        out->push_back(in);
        break;
      }
      case ClientMessage:
        if (e.xclient.message_type == wmProtocols_ && e.xclient.format == 32 &&
            static_cast<Atom>(e.xclient.data.l[0]) == wmDelete_) {
          in.kind = InputEvent::kCloseRequest;
          out->push_back(in);
        } else {
          TranslateDragLocked(e.xclient, id, w, out);
        }
        break;
      case SelectionNotify:
        TranslateDropDataLocked(e.xselection, id, w, out);
        break;
      case Expose: {
        const Rect g = table_.GeometryOf(id);
        const Rect r{std::max(0, e.xexpose.x), std::max(0, e.xexpose.y),
                     std::min(g.Width(), e.xexpose.x + e.xexpose.width),
                     std::min(g.Height(), e.xexpose.y + e.xexpose.height)};
        if (!r.Empty()) RepaintLocked(id, w, r);
        break;
      }
      default:
        break;
    }
  }

  // The atoms of the drag-and-drop protocol and its data types.
  void InternDragAtoms() {
    xdndAware_ = XInternAtom(dpy_, "XdndAware", False);
    xdndEnter_ = XInternAtom(dpy_, "XdndEnter", False);
    xdndPosition_ = XInternAtom(dpy_, "XdndPosition", False);
    xdndStatus_ = XInternAtom(dpy_, "XdndStatus", False);
    xdndLeave_ = XInternAtom(dpy_, "XdndLeave", False);
    xdndDrop_ = XInternAtom(dpy_, "XdndDrop", False);
    xdndFinished_ = XInternAtom(dpy_, "XdndFinished", False);
    xdndSelection_ = XInternAtom(dpy_, "XdndSelection", False);
    xdndTypeList_ = XInternAtom(dpy_, "XdndTypeList", False);
    xdndCopy_ = XInternAtom(dpy_, "XdndActionCopy", False);
    xdndMove_ = XInternAtom(dpy_, "XdndActionMove", False);
    xdndLink_ = XInternAtom(dpy_, "XdndActionLink", False);
    xdndData_ = XInternAtom(dpy_, "QORHS_XDND_DATA", False);
    uriList_ = XInternAtom(dpy_, "text/uri-list", False);
    textUtf8_ = XInternAtom(dpy_, "text/plain;charset=utf-8", False);
    textPlain_ = XInternAtom(dpy_, "text/plain", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
  }

  // The effect of an XDND action: copy, move or link; the others (ask,
  // private) are taken as copy.
  uint32_t EffectOf(Atom action) const {
    if (action == xdndMove_) return 2;
    if (action == xdndLink_) return 4;
    return 1;
  }
  Atom ActionOf(uint32_t effect) const {
    if (effect & 1) return xdndCopy_;
    if (effect & 2) return xdndMove_;
    return xdndLink_;
  }

  // An XDND message of ours to the drag's source: our window, the flags and
  // the action (XdndStatus: accepted and "send every position"; XdndFinished:
  // accepted). The source may be gone: errors on it are expected.
  void SendDragLocked(Atom type, long flags, Atom action) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = drag_.source;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(drag_.window);
    ev.xclient.data.l[1] = flags;
    ev.xclient.data.l[type == xdndStatus_ ? 4 : 2] = static_cast<long>(action);
    t_probing = true;
    XSendEvent(dpy_, drag_.source, False, NoEventMask, &ev);
    XSync(dpy_, False);
    t_probing = false;
  }

  // The XDND messages of another program's drag over one of our windows:
  // XdndEnter names the source and its data types, every XdndPosition is
  // answered once the window has chosen (AnswerDrag), XdndDrop asks the
  // source for the data, which arrives as SelectionNotify.
  void TranslateDragLocked(const XClientMessageEvent& m, SurfaceId id, Window w, std::vector<InputEvent>* out) {
    if (m.format != 32) return;
    const auto source = static_cast<Window>(m.data.l[0]);
    if (source == 0 || byWindow_.count(source) != 0) return;
    InputEvent in;
    in.surface = id;
    if (m.message_type == xdndEnter_) {
      if (drag_.source != 0 && drag_.offers != 0 && !drag_.dropping) {
        in.kind = InputEvent::kDragLeave;
        in.surface = drag_.surface;
        out->push_back(in);
      }
      drag_ = Incoming{};
      const long version = (m.data.l[1] >> 24) & 0xFF;
      if (version < 3) return;
      drag_.source = source;
      drag_.window = w;
      drag_.surface = id;
      std::vector<Atom> types;
      if ((m.data.l[1] & 1) != 0) {
        t_probing = true;
        for (long a : AtomsLocked(source, xdndTypeList_, 64)) types.push_back(static_cast<Atom>(a));
        XSync(dpy_, False);
        t_probing = false;
      } else {
        for (int i = 2; i < 5; ++i)
          if (m.data.l[i] != 0) types.push_back(static_cast<Atom>(m.data.l[i]));
      }
      // Files as a URI list first, then text, UTF-8 before Latin-1.
      for (Atom want : {uriList_, textUtf8_, utf8_, textPlain_, static_cast<Atom>(XA_STRING)})
        if (std::find(types.begin(), types.end(), want) != types.end()) {
          drag_.type = want;
          drag_.offers = want == uriList_ ? kDragFiles : kDragText;
          break;
        }
      return;
    }
    if (source != drag_.source) return;
    if (m.message_type == xdndPosition_) {
      if (drag_.dropping) return;
      drag_.window = w;
      drag_.surface = id;
      drag_.x = static_cast<int16_t>((m.data.l[2] >> 16) & 0xFFFF);
      drag_.y = static_cast<int16_t>(m.data.l[2] & 0xFFFF);
      drag_.effects = EffectOf(static_cast<Atom>(m.data.l[4]));
      if (drag_.offers == 0) {
        SendDragLocked(xdndStatus_, 0, None);
        return;
      }
      drag_.asked = true;
      in.kind = InputEvent::kDragPosition;
      in.x = drag_.x;
      in.y = drag_.y;
      in.offers = drag_.offers;
      in.effects = drag_.effects;
      out->push_back(in);
    } else if (m.message_type == xdndLeave_) {
      if (drag_.offers != 0 && !drag_.dropping) {
        in.kind = InputEvent::kDragLeave;
        out->push_back(in);
      }
      drag_ = Incoming{};
    } else if (m.message_type == xdndDrop_) {
      if (drag_.dropping) return;
      if (drag_.offers == 0 || drag_.effect == 0) {
        SendDragLocked(xdndFinished_, 0, None);
        if (drag_.offers != 0) {
          in.kind = InputEvent::kDragLeave;
          out->push_back(in);
        }
        drag_ = Incoming{};
        return;
      }
      drag_.dropping = true;
      drag_.window = w;
      drag_.surface = id;
      XDeleteProperty(dpy_, w, xdndData_);
      XConvertSelection(dpy_, xdndSelection_, drag_.type, xdndData_, w, static_cast<Time>(m.data.l[2]));
      XFlush(dpy_);
    }
  }

  // The dropped data: a URI list's local files, or the text; a source that
  // gives none (or more than 4 MiB, or in pieces) has its drop refused.
  void TranslateDropDataLocked(const XSelectionEvent& s, SurfaceId id, Window w, std::vector<InputEvent>* out) {
    if (!drag_.dropping || drag_.window != w || s.requestor != w || s.selection != xdndSelection_) return;
    std::string bytes;
    bool ok = false;
    if (s.property == xdndData_) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, w, xdndData_, 0, kMaxDropBytes / 4, True, AnyPropertyType, &type, &format, &count,
                             &after, &data) == Success &&
          data != nullptr && format == 8 && type != incr_ && after == 0) {
        bytes.assign(reinterpret_cast<const char*>(data), count);
        ok = true;
      }
      if (data != nullptr) XFree(data);
    }
    InputEvent in;
    in.surface = id;
    in.x = drag_.x;
    in.y = drag_.y;
    in.offers = drag_.offers;
    in.effects = drag_.effect;
    if (ok && drag_.offers == kDragFiles) {
      in.files = LocalFilesOfUriList(bytes);
      ok = !in.files.empty();
    } else if (ok) {
      const auto end = bytes.find('\0');
      if (end != std::string::npos) bytes.resize(end);
      in.text = drag_.type == XA_STRING || drag_.type == textPlain_ ? Utf8FromLatin1(bytes) : bytes;
    }
    if (!ok) {
      SendDragLocked(xdndFinished_, 0, None);
      drag_ = Incoming{};
      in.kind = InputEvent::kDragLeave;
      out->push_back(in);
      return;
    }
    in.kind = InputEvent::kDrop;
    out->push_back(in);
  }

  // The drag of ours: a message of the protocol to the window it is over.
  void SendOfferLocked(Atom type, long l1, long l2, long l3, long l4) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = offer_.target;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(dragSource_);
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    ev.xclient.data.l[4] = l4;
    XSendEvent(dpy_, offer_.target, False, NoEventMask, &ev);
  }

  // The top-level window under the root point that takes drops (XdndAware
  // on it or on a window above it on the way down from the root), with the
  // version it speaks; 0 over our own windows, over none that takes drops,
  // or one older than version 3. Errors are the caller's to expect.
  Window AwareWindowAtLocked(int x, int y, long* version) {
    Window at = root_;
    for (int depth = 0; depth < 8; ++depth) {
      int cx = 0, cy = 0;
      Window child = None;
      if (!XTranslateCoordinates(dpy_, root_, at, x, y, &cx, &cy, &child) || child == None) return 0;
      at = child;
      if (byWindow_.count(at) != 0 || trayByWindow_.count(at) != 0 || at == dragSource_) return 0;
      const std::vector<long> aware = AtomsLocked(at, xdndAware_, 1);
      if (!aware.empty()) {
        *version = aware[0];
        return aware[0] >= 3 ? at : 0;
      }
    }
    return 0;
  }

  // What comes to the window of our drags: the target's answers and its
  // requests for the data.
  void OfferEventLocked(const XEvent& e) {
    if (e.type == ClientMessage && e.xclient.format == 32 && offer_.target != 0 &&
        static_cast<Window>(e.xclient.data.l[0]) == offer_.target) {
      if (e.xclient.message_type == xdndStatus_ && !offer_.dropping) {
        offer_.waiting = false;
        uint32_t effect = (e.xclient.data.l[1] & 1) != 0 ? EffectOf(static_cast<Atom>(e.xclient.data.l[4])) : 0;
        if (effect != 0 && (effect & offer_.effects) == 0) effect = 0;
        offer_.accepted = effect;
      } else if (e.xclient.message_type == xdndFinished_ && offer_.dropping) {
        offer_.finished = true;
        // Before version 5 the answer says nothing: the last status stands.
        offer_.done = offer_.version < 5 ? offer_.accepted
                      : (e.xclient.data.l[1] & 1) != 0
                          ? EffectOf(static_cast<Atom>(e.xclient.data.l[2])) & offer_.effects
                          : 0;
        dropped_.notify_all();
      }
      return;
    }
    if (e.type != SelectionRequest) return;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    const bool files = !offer_.data.files.empty();
    const bool known = offer_.target != 0 && r.selection == xdndSelection_ && r.property != None &&
                       (files ? r.target == uriList_
                              : (r.target == utf8_ || r.target == textUtf8_ || r.target == textPlain_));
    t_probing = true;
    if (known) {
      std::string bytes;
      if (files) {
        for (const std::string& f : offer_.data.files) bytes += "file://" + UriPath(f) + "\r\n";
      } else {
        bytes = offer_.data.text;
      }
      XChangeProperty(dpy_, r.requestor, r.property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      reply.xselection.property = r.property;
    }
    XSendEvent(dpy_, r.requestor, False, NoEventMask, &reply);
    XSync(dpy_, False);
    t_probing = false;
  }

  // A path as a URI's path: bytes other than unreserved ones and "/" are
  // percent-encoded.
  static std::string UriPath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
          c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
    return out;
  }

  // Up to `most` items of an ATOM property.
  std::vector<long> AtomsLocked(Window w, Atom property, long most) {
    std::vector<long> out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, property, 0, most, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && format == 32 && type == XA_ATOM) {
      const long* v = reinterpret_cast<const long*>(data);
      out.assign(v, v + std::min<unsigned long>(count, static_cast<unsigned long>(most)));
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  static std::string Utf8FromLatin1(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }

  // Whether an EWMH window manager runs: the root names its check window,
  // which names itself.
  bool WindowManagerLocked() {
    auto checkOf = [&](Window of) -> Window {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      Window found = 0;
      if (XGetWindowProperty(dpy_, of, wmCheck_, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) ==
              Success &&
          type == XA_WINDOW && format == 32 && count == 1 && data != nullptr)
        found = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
      if (data != nullptr) XFree(data);
      return found;
    };
    const Window check = checkOf(root_);
    if (check == 0) return false;
    // The check window may be gone with an old window manager.
    t_probing = true;
    t_probeError = 0;
    const Window again = checkOf(check);
    XSync(dpy_, False);
    t_probing = false;
    return t_probeError == 0 && again == check;
  }

  // Whether another client's window is shown full screen: its
  // _NET_WM_STATE holds the full-screen state and it is not minimised.
  bool FullScreenLocked(Window w) {
    const std::vector<long> states = AtomsLocked(w, netWmState_, 64);
    auto has = [&](Atom a) { return std::find(states.begin(), states.end(), static_cast<long>(a)) != states.end(); };
    return has(stateFullScreen_) && !has(stateHidden_);
  }

  bool AnyFullScreenLocked() const {
    return std::any_of(watched_.begin(), watched_.end(), [](const auto& w) { return w.second; });
  }

  // Follows the window manager's client list: every window of another
  // client in it has its state changes heard (and read once now); those
  // gone from it are no longer watched. Run while probing.
  void WatchClientsLocked() {
    std::map<Window, bool> now;
    for (long v : CardinalsLocked(root_, clientList_, 4096)) {
      const auto w = static_cast<Window>(v);
      if (w == 0 || byWindow_.count(w) != 0 || trayByWindow_.count(w) != 0) continue;
      if (auto old = watched_.find(w); old != watched_.end()) {
        now.emplace(w, old->second);
        continue;
      }
      // Heard before read, so no change falls between the two.
      XSelectInput(dpy_, w, PropertyChangeMask);
      now.emplace(w, FullScreenLocked(w));
    }
    for (const auto& [w, full] : watched_)
      if (now.count(w) == 0) XSelectInput(dpy_, w, NoEventMask);
    watched_ = std::move(now);
  }

  // A window of another client came to be shown full screen where none
  // was, or the last one left: told once as kFullScreenChanged.
  void ReportFullScreenLocked(std::vector<InputEvent>* out) {
    const bool any = AnyFullScreenLocked();
    if (any == anyFullScreen_) return;
    anyFullScreen_ = any;
    InputEvent in;
    in.kind = InputEvent::kFullScreenChanged;
    in.fullScreen = any;
    out->push_back(in);
  }

  // A docked app bar is a dock window whose strut reserves its strip at
  // its edge of the screen; any other window is a normal one with none.
  void DockLocked(Window w, const SurfaceHints& hints) {
    const Rect& s = hints.strip;
    const int width = DisplayWidth(dpy_, screen_), height = DisplayHeight(dpy_, screen_);
    // left, right, top, bottom; then each one's start and end along its edge.
    long strut[12] = {};
    switch (hints.dockEdge) {
      case 0: strut[0] = s.right; strut[4] = s.top; strut[5] = s.bottom - 1; break;
      case 2: strut[1] = width - s.left; strut[6] = s.top; strut[7] = s.bottom - 1; break;
      case 1: strut[2] = s.bottom; strut[8] = s.left; strut[9] = s.right - 1; break;
      case 3: strut[3] = height - s.top; strut[10] = s.left; strut[11] = s.right - 1; break;
      default: break;
    }
    const bool docked = hints.dockEdge >= 0 && hints.dockEdge <= 3 && !s.Empty();
    for (long& v : strut) v = std::clamp<long>(v, 0, 65535);
    const Atom type = docked ? typeDock_ : typeNormal_;
    XChangeProperty(dpy_, w, windowType_, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&type),
                    1);
    if (docked) {
      XChangeProperty(dpy_, w, strutPartial_, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(strut), 12);
      XChangeProperty(dpy_, w, strut_, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(strut),
                      4);
    } else {
      XDeleteProperty(dpy_, w, strutPartial_);
      XDeleteProperty(dpy_, w, strut_);
    }
  }

  // Asks the window manager to add or remove one or two states of the
  // window (_NET_WM_STATE to the root).
  void AskStateLocked(Window w, Atom first, Atom second, bool on) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = netWmState_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD : _NET_WM_STATE_REMOVE
    e.xclient.data.l[1] = static_cast<long>(first);
    e.xclient.data.l[2] = static_cast<long>(second);
    e.xclient.data.l[3] = 1;  // a normal application
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }

  // The states of an unmanaged window, which a window manager reads when
  // it maps the window.
  void WriteStatePropertyLocked(Window w) {
    const DesktopState& d = desktop_[w];
    std::vector<Atom> list;
    if (d.hints.above) list.push_back(stateAbove_);
    if (d.hints.skipTaskbar) list.push_back(stateSkipTaskbar_);
    if (d.known == SurfaceState::kMaximized) {
      list.push_back(maxVert_);
      list.push_back(maxHorz_);
    }
    XChangeProperty(dpy_, w, netWmState_, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
  }

  // The state the window manager shows a mapped window in: iconic by its
  // WM_STATE, maximised when _NET_WM_STATE holds both maximised states;
  // false while the window manager has given it no WM_STATE.
  bool DesktopStateLocked(Window w, SurfaceState* state) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool known = false;
    if (XGetWindowProperty(dpy_, w, wmState_, 0, 2, False, wmState_, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && type == wmState_ && format == 32 && count >= 1) {
      known = true;
      *state = reinterpret_cast<const long*>(data)[0] == IconicState ? SurfaceState::kMinimized : SurfaceState::kNormal;
    }
    if (data != nullptr) XFree(data);
    if (!known || *state == SurfaceState::kMinimized) return known;
    data = nullptr;
    bool vert = false, horz = false;
    if (XGetWindowProperty(dpy_, w, netWmState_, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && type == XA_ATOM && format == 32) {
      const auto* atoms = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        vert = vert || atoms[i] == maxVert_;
        horz = horz || atoms[i] == maxHorz_;
      }
    }
    if (data != nullptr) XFree(data);
    if (vert && horz) *state = SurfaceState::kMaximized;
    return true;
  }

  // A state the window manager gave a mapped window itself, since this
  // program's latest request: told once as kStateChanged.
  void ReportStateLocked(SurfaceId id, Window w, unsigned long serial, std::vector<InputEvent>* out) {
    auto it = desktop_.find(w);
    if (it == desktop_.end() || !it->second.mapped || serial < it->second.serial) return;
    SurfaceState now = SurfaceState::kNormal;
    if (!DesktopStateLocked(w, &now)) return;
    // A window manager that has not shown the state asked within a few
    // seconds has refused it: its own state counts again.
    if (it->second.pending && std::chrono::steady_clock::now() - it->second.asked < std::chrono::seconds(3)) {
      it->second.pending = now != it->second.known;
      return;
    }
    it->second.pending = false;
    if (now == it->second.known) return;
    it->second.known = now;
    if (now == SurfaceState::kMinimized) table_.SetVisible(id, false);
    InputEvent in;
    in.kind = InputEvent::kStateChanged;
    in.surface = id;
    in.state = now;
    out->push_back(in);
  }

  bool FocusStaysHomeLocked() {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    return focus != None && focus != PointerRoot && byWindow_.count(focus) != 0;
  }

  std::vector<Monitor> MonitorsLocked() {
    std::vector<Monitor> list;
    if (randr_) {
      XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root_);
      if (res != nullptr) {
        const RROutput primary = XRRGetOutputPrimary(dpy_, root_);
        for (int i = 0; i < res->ncrtc && i < 64; ++i) {
          XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy_, res, res->crtcs[i]);
          if (crtc == nullptr) continue;
          if (crtc->mode != None && crtc->noutput > 0 && crtc->width > 0 && crtc->height > 0 &&
              crtc->width <= 32768 && crtc->height <= 32768) {
            Monitor m;
            m.monitor = Rect{crtc->x, crtc->y, crtc->x + static_cast<int>(crtc->width),
                             crtc->y + static_cast<int>(crtc->height)};
            m.work = m.monitor;
            for (int o = 0; o < crtc->noutput; ++o)
              if (crtc->outputs[o] == primary) m.primary = true;
            list.push_back(m);
          }
          XRRFreeCrtcInfo(crtc);
        }
        XRRFreeScreenResources(res);
      }
    }
    if (list.empty()) {
      const int w = DisplayWidth(dpy_, screen_), h = DisplayHeight(dpy_, screen_);
      if (w > 0 && h > 0) list.push_back(Monitor{Rect{0, 0, w, h}, Rect{0, 0, w, h}, true});
    }
    if (!list.empty() && std::none_of(list.begin(), list.end(), [](const Monitor& m) { return m.primary; }))
      list.front().primary = true;
    // The desktop's work area, when a window manager publishes one: the first
    // desktop's rectangle, cut to each monitor.
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, root_, workArea_, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      if (type == XA_CARDINAL && format == 32 && count >= 4) {
        const long* v = reinterpret_cast<const long*>(data);
        if (v[2] > 0 && v[3] > 0 && v[0] >= -32768 && v[1] >= -32768 && v[2] <= 65536 && v[3] <= 65536) {
          const Rect area{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[0] + v[2]),
                          static_cast<int>(v[1] + v[3])};
          for (Monitor& m : list) {
            const Rect cut{std::max(m.monitor.left, area.left), std::max(m.monitor.top, area.top),
                           std::min(m.monitor.right, area.right), std::min(m.monitor.bottom, area.bottom)};
            if (!cut.Empty()) m.work = cut;
          }
        }
      }
      XFree(data);
    }
    return list;
  }

  Atom xdndAware_ = 0, xdndEnter_ = 0, xdndPosition_ = 0, xdndStatus_ = 0, xdndLeave_ = 0, xdndDrop_ = 0;
  Atom xdndFinished_ = 0, xdndSelection_ = 0, xdndTypeList_ = 0, xdndCopy_ = 0, xdndMove_ = 0, xdndLink_ = 0;
  Atom xdndData_ = 0, uriList_ = 0, textUtf8_ = 0, textPlain_ = 0, incr_ = 0;
  // The drag of another program over one of our windows: its source, the
  // window it is over, the data type taken (0 offers: none we take), the
  // effect the source asks and the one the window answered.
  struct Incoming {
    Window source = 0;
    Window window = 0;
    SurfaceId surface = 0;
    Atom type = None;
    uint32_t offers = 0;
    uint32_t effects = 0;
    uint32_t effect = 0;
    int x = 0;
    int y = 0;
    bool asked = false;     // a position waits for the window's answer
    bool dropping = false;  // dropped: the data or the window's answer is awaited
  };
  Incoming drag_;
  // A drag of ours over another program's window: the window told of it and
  // the version it speaks, the data, the effects allowed, the effect its
  // last answer took, the last position sent (and whether it waits for its
  // answer), and at the drop the window's closing answer.
  struct Outgoing {
    Window target = 0;
    long version = 0;
    OfferedDrag data;
    uint32_t effects = 0;
    uint32_t accepted = 0;
    int x = -1;
    int y = -1;
    bool waiting = false;
    bool dropping = false;
    bool finished = false;
    uint32_t done = 0;
  };
  Outgoing offer_;
  Window dragSource_ = 0;  // the window that owns the data of drags of ours
  std::condition_variable dropped_;

  Headless table_;
  mutable std::mutex xmu_;
  Display* dpy_;
  int screen_ = 0;
  Window root_ = 0;
  GC gc_ = nullptr;
  Atom wmProtocols_ = 0, wmDelete_ = 0, netWmName_ = 0, utf8_ = 0, workArea_ = 0, motif_ = 0;
  Atom trayOpcode_ = 0, traySelection_ = 0, manager_ = 0, xembedInfo_ = 0;
  Atom netWmState_ = 0, stateAbove_ = 0, stateSkipTaskbar_ = 0, wmCheck_ = 0, netWmIcon_ = 0;
  Atom clientList_ = 0, netWmPid_ = 0, wmState_ = 0, maxVert_ = 0, maxHorz_ = 0;
  Atom windowType_ = 0, typeDock_ = 0, typeNormal_ = 0, strut_ = 0, strutPartial_ = 0;
  Atom stateFullScreen_ = 0, stateHidden_ = 0;
  // While other clients' full-screen windows are watched: each top-level
  // window of another client the window manager lists, and whether it is
  // shown full screen; whether any is.
  bool watchingFullScreen_ = false;
  std::map<Window, bool> watched_;
  bool anyFullScreen_ = false;
  // What the desktop knows of each window: whether it is mapped, the state
  // it shows the window in (asked or its own) with the serial of the latest
  // request for it, and the hints told.
  struct DesktopState {
    bool mapped = false;
    SurfaceState known = SurfaceState::kNormal;
    unsigned long serial = 0;
    bool pending = false;  // the window manager has not yet shown the state asked
    std::chrono::steady_clock::time_point asked;
    SurfaceHints hints;
  };
  std::map<Window, DesktopState> desktop_;
  std::map<uint32_t, Tray> trays_;
  std::map<Window, uint32_t> trayByWindow_;
  bool shape_ = false, randr_ = false, shm_ = false, render_ = false;
  int randrEvent_ = 0;  // the first RandR event code
  std::atomic<uint64_t> monitorsSerial_{1};
  bool lostTold_ = false;
  int minKeycode_ = 8, maxKeycode_ = 255;
  XShmSegmentInfo shmInfo_{};
  size_t shmBytes_ = 0;
  Cursor cursors_[kPointerShapes] = {};
  std::map<SurfaceId, Cursor> imageCursors_;  // the image cursor each surface shows
  std::map<SurfaceId, std::pair<Pixmap, Pixmap>> iconPixmaps_;  // the WM_HINTS icon and mask of each surface
  std::map<SurfaceId, Window> windows_;
  std::map<Window, SurfaceId> byWindow_;
  std::map<Window, unsigned long> configureSerial_;  // serial of the last geometry request
};

}  // namespace plat::display::detail

namespace plat::testing {

using plat::display::detail::X11;

unsigned long X11WindowOf(display::Backend& backend, display::SurfaceId id) {
  auto* x = dynamic_cast<X11*>(&backend);
  return x == nullptr ? 0 : x->XWindowOf(id);
}

int X11FontCursorOf(display::PointerShape shape) {
  const int i = static_cast<int>(shape);
  return i >= 0 && i < display::kPointerShapes ? display::detail::kFontCursor[i] : -1;
}

bool X11UsesSharedMemory(display::Backend& backend) {
  auto* x = dynamic_cast<X11*>(&backend);
  return x != nullptr && x->UsesSharedMemory();
}

void SetX11OpenLimit(int milliseconds) { display::detail::g_openLimitMs.store(milliseconds); }

int X11OpenersRunning() { return display::detail::g_openers.load(); }

void X11Sync(display::Backend& backend) {
  if (auto* x = dynamic_cast<X11*>(&backend)) x->Sync();
}

}  // namespace plat::testing

namespace plat::display {

std::unique_ptr<Backend> MakeX11(const char* displayName, std::string* error, bool sharedMemory) {
  detail::InstallHandlers();
  bool timedOut = false;
  Display* dpy = detail::OpenWithin(displayName, &timedOut);
  if (dpy == nullptr) {
    if (error)
      *error = std::string(timedOut ? "no answer from X display \"" : "cannot open X display \"") +
               (displayName ? displayName : "") + "\"";
    return nullptr;
  }
  XSetIOErrorExitHandler(dpy, detail::OnXIoExit, nullptr);
  // Surfaces are copied byte for byte: the screen must take 32-bit BGRX pixels.
  Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
  if (DefaultDepth(dpy, DefaultScreen(dpy)) != 24 || v->red_mask != 0xFF0000 || v->green_mask != 0xFF00 ||
      v->blue_mask != 0xFF || ImageByteOrder(dpy) != LSBFirst) {
    XCloseDisplay(dpy);
    if (error) *error = "X screen is not 24-bit true colour";
    return nullptr;
  }
  return std::make_unique<detail::X11>(dpy, sharedMemory);
}

}  // namespace plat::display
