// Display backends: where top-level window surfaces are shown.
//
// `headless` keeps every surface in memory and composes the virtual screen
// from them when asked; `x11` does the same and also shows each visible
// surface as an X window, turning X input into input events. The process's
// backend (Current) is x11 when DISPLAY is set, unless QORHS_DISPLAY is
// "headless"; the test entry sets QORHS_DISPLAY=headless, so only tests that
// make an x11 backend themselves (on an X server of their own) open an X
// connection. An x11 backend whose connection fails or reports an error logs
// one line and goes on as headless.
//
// Pixels are 32-bit premultiplied BGRA, rows top-down, as in window surfaces.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace plat::display {

struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool operator==(const Rect&) const = default;
};

// A surface id; 0 is no surface.
using SurfaceId = uint32_t;

// How a surface is shown.
enum class SurfaceKind {
  kFramed,    // a captioned window: the desktop's window manager decorates it
  kBare,      // no caption: undecorated
  kOverlay,   // menus, tooltips, slide proxies: placed exactly, never managed
};

struct SurfaceParams {
  Rect rect;                   // screen coordinates of the whole window
  SurfaceKind kind = SurfaceKind::kFramed;
  std::string title;           // Windows-1252
};

// What the desktop's window manager is told of a surface beyond its
// geometry and title (ICCCM and EWMH hints on X).
struct SurfaceHints {
  SurfaceId owner = 0;       // the surface it belongs to (WM_TRANSIENT_FOR), 0 for none
  bool above = false;        // kept above ordinary windows (_NET_WM_STATE_ABOVE)
  bool skipTaskbar = false;  // no taskbar button (_NET_WM_STATE_SKIP_TASKBAR)
  // A docked app bar: the screen edge it keeps (0 left, 1 top, 2 right,
  // 3 bottom; -1 none) and the strip it reserves there, in screen
  // coordinates, which other windows keep out of (_NET_WM_WINDOW_TYPE_DOCK
  // and _NET_WM_STRUT_PARTIAL).
  int dockEdge = -1;
  Rect strip;
  bool operator==(const SurfaceHints&) const = default;
};

// A top-level window of another program on the desktop: its id there and
// the process it names (0 when it names none); id 0 for none.
// How the desktop shows a surface the program shows: in its place,
// minimised (iconified on X: off the screen, still the desktop's) or
// maximised over the work area.
enum class SurfaceState { kNormal, kMinimized, kMaximized };

struct OtherWindow {
  uint64_t id = 0;
  uint32_t pid = 0;
};

// A window's icon as the desktop shows it: premultiplied BGRA, top row
// first, sides of 1 to 256 pixels.
struct IconPicture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  bool operator==(const IconPicture&) const = default;
};
constexpr int kMaxIconSide = 256;

struct Monitor {
  Rect monitor;
  Rect work;
  bool primary = false;
};

// The kinds of data a drag of another program offers (InputEvent::offers).
constexpr uint32_t kDragFiles = 1;
constexpr uint32_t kDragText = 4;
// The data of a drag of ours offered to other programs: local file paths,
// or (with no files) a text; UTF-8.
struct OfferedDrag {
  std::vector<std::string> files;
  std::string text;
};

// Input arriving from the display, in screen coordinates.
struct InputEvent {
  enum Kind {
    kMouseMove,
    kButtonDown,   // button: 1 left, 2 middle, 3 right
    kButtonUp,
    kWheel,        // wheel: +120 away from the user, -120 towards
    kKeyDown,      // vk: virtual-key code (0 for keys without one)
    kKeyUp,
    kActivate,     // the display gave the surface the focus
    kDeactivate,
    kMoved,        // the desktop moved or resized the surface: rect
    kCloseRequest, // the desktop asked the surface to close
    kDisplayLost,  // the connection to the display is gone (surface 0)
    kDragPosition,  // another program drags over the surface: x, y, offers, effects; answered with AnswerDrag
    kDragLeave,     // that drag left the surface or was given up
    kDrop,          // that drag dropped: x, y, offers (the one kind given), files or text; answered with FinishDrop
    kTrayButtonDown,  // a press on a tray icon: tray, button, x, y (surface 0)
    kTrayButtonUp,
    kTrayMouseMove,   // the pointer moved over a tray icon: tray, x, y (surface 0)
    kStateChanged,    // the desktop minimised, maximised or restored the surface: state
    kWorkAreaChanged, // the desktop's work area changed (surface 0)
    // A window of another program came to be shown full screen where none
    // was, or the last one left: fullScreen (surface 0).
    kFullScreenChanged,
  };
  Kind kind = kMouseMove;
  SurfaceId surface = 0;
  int x = 0;
  int y = 0;
  int button = 0;
  int wheel = 0;
  uint8_t vk = 0;
  // Drags of other programs: the kinds of data offered (kDragFiles,
  // kDragText), the effects the source allows (1 copy, 2 move, 4 link), and
  // at the drop the data: local file paths or a text, as UTF-8.
  uint32_t offers = 0;
  uint32_t effects = 0;
  std::vector<std::string> files;
  std::string text;
  uint32_t character = 0;  // kKeyDown: the Unicode character typed, 0 for none
  Rect rect;
  uint32_t tray = 0;  // kTrayButtonDown, kTrayButtonUp, kTrayMouseMove: the icon's id
  SurfaceState state = SurfaceState::kNormal;  // kStateChanged
  bool fullScreen = false;  // kFullScreenChanged: whether one is shown full screen now
};

// An icon in the desktop's notification area (the system tray).
struct TrayIconParams {
  int width = 0;  // the picture: premultiplied BGRA, top row first
  int height = 0;
  std::vector<uint32_t> pixels;
  std::string tip;
};
// A tray icon's balloon, shown as a desktop notification.
struct Balloon {
  std::string app;    // who sends it (the icon's tip), Windows-1252
  std::string title;  // Windows-1252
  std::string text;   // Windows-1252
  int timeoutMs = -1;  // -1: the notification server's own
  int kind = 0;        // 0 none, 1 information, 2 warning, 3 error
};
using InputSink = std::function<void(const InputEvent&)>;

// The pointer shapes a surface can show: one for each system cursor of the
// window manager, none at all, and an image of its own (CursorImage).
enum class PointerShape : uint8_t {
  kArrow,
  kIBeam,
  kWait,
  kCross,
  kUpArrow,
  kSizeNWSE,
  kSizeNESW,
  kSizeWE,
  kSizeNS,
  kSizeAll,
  kNo,
  kHand,
  kAppStarting,
  kHelp,
  kHidden,
  kImage,
};
constexpr int kPointerShapes = static_cast<int>(PointerShape::kImage) + 1;
// A pointer of an image of its own: premultiplied BGRA, rows top-down, sides
// of 1 to 256 pixels, the hot spot inside.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<uint32_t> pixels;
  bool operator==(const CursorImage&) const = default;
};
constexpr int kMaxCursorSide = 256;
// The shape of a system cursor id (IDC_ARROW 32512 ... IDC_HELP 32651);
// the arrow for any other id.
PointerShape PointerShapeOfSystemCursor(unsigned id);

class Backend {
 public:
  virtual ~Backend() = default;
  // "headless" or "x11" (an x11 backend that lost its display says "headless").
  virtual std::string Name() const = 0;

  // Surfaces start hidden, on top of the others. 0 for an empty rectangle or
  // a side over 8192 pixels.
  virtual SurfaceId CreateSurface(const SurfaceParams& params) = 0;
  virtual bool DestroySurface(SurfaceId id) = 0;
  virtual bool SetGeometry(SurfaceId id, const Rect& rect) = 0;
  virtual bool SetVisible(SurfaceId id, bool visible) = 0;
  virtual bool SetTitle(SurfaceId id, std::string_view title) = 0;
  // Puts the surface directly above `below` (0: at the bottom of all).
  virtual bool PlaceAbove(SurfaceId id, SurfaceId below) = 0;
  // Limits the surface to the union of the rectangles (in its own
  // coordinates); an empty list removes the limit.
  virtual bool SetShape(SurfaceId id, const std::vector<Rect>& rects) = 0;
  // Copies the damaged part (surface coordinates) of a surface image of
  // width x height pixels, stride bytes per row, and shows it.
  virtual bool Present(SurfaceId id, const uint32_t* pixels, int width, int height, int stride,
                       const Rect& damage) = 0;

  // The pointer shape shown while the pointer is over the surface; a new
  // surface shows the arrow. SetCursor refuses kImage, which SetCursorImage
  // sets (false for an image out of bounds).
  virtual bool SetCursor(SurfaceId id, PointerShape shape) = 0;
  virtual bool SetCursorImage(SurfaceId id, const CursorImage& image) = 0;
  virtual PointerShape CursorOf(SurfaceId id) const = 0;
  // Asks the desktop to draw the user's attention to the surface (its
  // urgency hint on X) or stops asking; false where no desktop is shown.
  virtual bool SetAttention(SurfaceId id, bool on) {
    (void)id;
    (void)on;
    return false;
  }
  // Tells the desktop the surface's hints; false where no desktop is shown.
  virtual bool SetHints(SurfaceId id, const SurfaceHints& hints) {
    (void)id;
    (void)hints;
    return false;
  }
  // Asks the desktop to show the surface minimised, maximised or normally
  // (a window manager's own state on X: iconified, _NET_WM_STATE maximised);
  // a changed state the desktop makes itself arrives as kStateChanged.
  // Minimised, the surface leaves the screen (IsVisible false) but stays on
  // the desktop; SetVisible false takes it off the desktop too. While a
  // window manager keeps a surface maximised, it decides the surface's
  // geometry. False where no desktop is shown.
  virtual bool SetState(SurfaceId id, SurfaceState state) {
    (void)id;
    (void)state;
    return false;
  }
  // Tells the desktop the surface's icon in each size it has, the one to
  // show first (_NET_WM_ICON and the WM_HINTS icon on X); an empty list
  // takes them away. Pictures out of bounds are left out. False where no
  // desktop is shown.
  virtual bool SetIcons(SurfaceId id, const std::vector<IconPicture>& icons) {
    (void)id;
    (void)icons;
    return false;
  }
  // The first top-level window of another program whose class (either name
  // of WM_CLASS on X) and title (Windows-1252; _NET_WM_NAME, else WM_NAME)
  // equal those given, ASCII letters compared without case; null matches
  // any. None where no desktop is shown.
  virtual OtherWindow FindOtherWindow(const char* className, const char* title) {
    (void)className;
    (void)title;
    return {};
  }
  // Whether that window of another program still exists.
  virtual bool OtherWindowExists(uint64_t id) {
    (void)id;
    return false;
  }
  // While on, the top-level windows of other programs are watched for being
  // shown full screen (the window manager's client list and their
  // _NET_WM_STATE on X); a change arrives as kFullScreenChanged. Counted
  // from what shows when the watch starts. Nothing where no desktop is
  // shown.
  virtual void WatchFullScreen(bool on) { (void)on; }
  // Shows (or changes) the tray icon of the id in the desktop's tray; clicks
  // on it arrive as kTrayButtonDown/Up. False where no desktop is shown. An
  // icon shown before a tray exists docks when one appears.
  virtual bool ShowTrayIcon(uint32_t id, const TrayIconParams& params) {
    (void)id;
    (void)params;
    return false;
  }
  virtual bool RemoveTrayIcon(uint32_t id) {
    (void)id;
    return false;
  }
  // Shows a tray icon's balloon (a desktop notification over the session
  // bus on X); false where no desktop is shown or nothing takes it.
  virtual bool ShowBalloon(const Balloon& balloon) {
    (void)balloon;
    return false;
  }

  // The answer to the last kDragPosition on the surface: the effect the
  // window takes (0 refuses the data there); and to a kDrop: the effect
  // done, 0 for a refused drop. False where no desktop is shown or no drag
  // of another program is over the surface.
  virtual bool AnswerDrag(SurfaceId id, uint32_t effect) {
    (void)id;
    (void)effect;
    return false;
  }
  virtual bool FinishDrop(SurfaceId id, uint32_t effect) {
    (void)id;
    (void)effect;
    return false;
  }

  // A drag of ours at the screen point, over no surface of ours: the window
  // of another program there that takes drops is told of it (the one it
  // left hears it leave); answers the effect that window last said it takes
  // (0: none, none there, or no answer yet). False-y where no desktop is
  // shown.
  virtual uint32_t OfferDrag(int x, int y, const OfferedDrag& data, uint32_t effects) {
    (void)x;
    (void)y;
    (void)data;
    (void)effects;
    return 0;
  }
  // The drag of ours left other programs' windows, or ended without a drop.
  virtual void WithdrawDrag() {}
  // Drops the drag of ours on the window last told, and waits up to
  // timeoutMs for it to take the data; the effect it did (0: refused, or no
  // answer in time).
  virtual uint32_t DropOffered(int timeoutMs) {
    (void)timeoutMs;
    return 0;
  }

  // Where input goes; set before pumping.
  virtual void SetInputSink(InputSink sink) = 0;
  // Handles what the display has sent so far; returns the events delivered.
  virtual int Pump() = 0;
  // A descriptor that becomes readable when Pump has work, or -1.
  virtual int WaitHandle() const = 0;

  // The monitors (primary first marked) and their work areas.
  virtual std::vector<Monitor> Monitors() = 0;
  // Changes whenever the monitors or the work area may have changed since
  // (a screen resized, the desktop's work area set anew); the same number
  // means Monitors would answer as before.
  virtual uint64_t MonitorsSerial() const { return 0; }

  // Surfaces bottom to top.
  virtual std::vector<SurfaceId> Stacking() const = 0;
  virtual Rect GeometryOf(SurfaceId id) const = 0;
  virtual bool IsVisible(SurfaceId id) const = 0;
  // The virtual screen: the desktop colour, then every visible surface bottom
  // to top, clipped by its shape. `area` in screen coordinates.
  virtual std::vector<uint32_t> Compose(const Rect& area) const = 0;
};

// The desktop colour of the composed screen (opaque BGRA).
constexpr uint32_t kDesktopColour = 0xFF3A6EA5u;

std::unique_ptr<Backend> MakeHeadless();
// Connects to the named X display (null: $DISPLAY). Null with a reason when
// no connection can be made.
// sharedMemory false presents with XPutImage even where MIT-SHM works.
std::unique_ptr<Backend> MakeX11(const char* displayName, std::string* error, bool sharedMemory = true);

// Runs the backend's Pump on a thread of its own whenever the backend has a
// wait handle, until destroyed. The input sink then runs on that thread.
class InputPump {
 public:
  explicit InputPump(Backend& backend);
  ~InputPump();
  InputPump(const InputPump&) = delete;
  InputPump& operator=(const InputPump&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "x11" or "headless" for these environment values (null when unset).
const char* ChooseBackend(const char* display, const char* qorhsDisplay);
// The process's backend, made on first use from the environment (an x11
// backend gets an InputPump).
Backend& Current();
// Changes whenever Current may have become another backend (a new one can
// sit at the address of one that is gone).
uint64_t CurrentGeneration();

// Writes the composed screen area as a PNG file. False when it cannot.
bool WritePng(const std::string& path, const std::vector<uint32_t>& pixels, int width, int height);

// The virtual-key code of an X keysym, 0 for keys without one.
uint8_t VirtualKeyOfKeysym(unsigned long keysym);
// Windows-1252 text as UTF-8.
std::string Utf8From1252(std::string_view text);

}  // namespace plat::display
