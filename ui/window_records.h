// The records every container window carries in its window properties:
// "QORWINDOWPARAM" leads to the window's QORWINDOWPARAM (its base window,
// its skin and the procedure a subclass replaced), the base window being the
// QORBASEWINDOW shared by a top-level window and its children.
#pragma once
#include "core/list.h"
#include "core/record.h"
#include "core/sharedhandle.h"
#include "startup/skiff.h"
#include "startup/skinrecord.h"

#include <plat/types.h>
#include <plat/user.h>

#include <string>
#include <vector>

struct QORBASECONTAINER;

// Window-flag bits of QORBASEWINDOW.
constexpr DWORD QORWF_NOMOVESIZE = 0x08;        // the user cannot move or size the window
constexpr DWORD QORWF_MINIMIZE = 0x10;          // minimize allowed
constexpr DWORD QORWF_MAXIMIZE = 0x20;          // maximize allowed
constexpr DWORD QORWF_NOCLOSE = 0x40;           // the close command is swallowed
constexpr DWORD QORWF_KEEPSTYLE = 0x400;        // the style is left as created
constexpr DWORD QORWF_NOSCRIPTERRORS = 0x200;   // script errors stop the script silently

// State-flag bits of QORBASEWINDOW.
constexpr DWORD QORWS_CLOSEREFUSED = 0x20;
constexpr DWORD QORWS_CLOSINGALL = 0x40;
constexpr DWORD QORWS_CREATED = 0x80;           // a "QORHS Window" was created
constexpr DWORD QORWS_CLOSINGEVENT = 0x100;

// The state record of a top-level container window (tag "+QORBASEWINDOW").
struct QORBASEWINDOW {
  QORRecordHeader header;
  LONG serial = 0;                  // from a process-wide counter
  HWND window = nullptr;            // the top-level window that owns the record
  HWND zOrderAnchor = nullptr;      // window to insert this one after
  HWND inputPartner = nullptr;      // window whose thread input is attached
  DWORD inputPartnerThread = 0;     // its thread, kept for separating after it ends
  HWND busyOwner = nullptr;         // window that made this one busy
  std::string title;                // last title set by script
  std::string name;                 // name given at creation
  SharedHandle<QORBASECONTAINER> container;  // the browser container shown here
  SharedHandle<QORBASESKIN> skin;            // always holds a skin
  HANDLE threadHandle = nullptr;    // the UI thread of the container (closed with the record)
  LLListHolder lists[5] = {};       // router, z-order, visibility, movement followers, dependants
  std::string placementMode;        // "bottom", "bottom-center" or empty
  DWORD windowFlags = 0;            // QORWF_ bits
  HANDLE fonts[2] = {};             // normal and bold
  DWORD stateFlags = 0;             // QORWS_ bits
  LONG flashCount = 0;
  DWORD preRenderPending = 0;
  POINT pressPoint{-1, -1};
  POINT rightPressPoint{-1, -1};
  LONG busyCount = 0;
  LONG waitCount = 0;
  LONG disabledCount = 0;
  LONG closeButtonCount = 0;        // while above 0 the close button is disabled
  SharedHandle<SkinImage> smallIcon;  // the window's icons (WM_SETICON), destroyed with the record
  SharedHandle<SkinImage> largeIcon;
  DWORD sizing = 0;
  DWORD moving = 0;
  DWORD maximizedState = 0;
  HWND blockedWindow = nullptr;     // kept busy (wait state) while this window exists
  HWND toolTip = nullptr;           // the tooltip of the skin's layer tips (owned by the window)
  LONG lastTipLayer = -1;           // layer whose tip the tooltip was last asked for

  QORBASEWINDOW();
  ~QORBASEWINDOW();
  QORBASEWINDOW(const QORBASEWINDOW&) = delete;
  QORBASEWINDOW& operator=(const QORBASEWINDOW&) = delete;
};

// The record behind a window's "QORWINDOWPARAM" property.
struct QORWINDOWPARAM {
  SharedHandle<QORBASEWINDOW> baseWindow;  // empty for a plain child control
  SharedHandle<QORBASESKIN> skin;          // may be empty
  WNDPROC previousProc = nullptr;          // the procedure a subclass replaced
};

// True for a live window of this process.
bool IsOwnWindow(HWND window);
// The window's record, made (empty) when it has none; null for a window that
// is not a live window of this process.
QORWINDOWPARAM* GetWindowParam(HWND window);
// Puts a replaced procedure back, frees the record, closes the window's
// "HWND::ALIVEEVENT" and removes both properties. The base window's own
// window also ends the wait state it put on the window it blocks.
void RemoveWindowParam(HWND window);
// A counted copy of the window's base window: the record of the first window
// from it up to its top-level window that has a base window of its own (a
// child-modal message box inside its owner), else the top-level window's;
// empty when there is none or the window is not ours. Safe from any thread
// while the window's record is being removed.
SharedHandle<QORBASEWINDOW> GetWindowBaseWindow(HWND window);
// Whether the window's top-level window has a base window, and its z-order
// anchor: read under the record's handle lock, without a counted copy; safe
// from any thread like GetWindowBaseWindow.
bool GetWindowBaseAnchor(HWND window, HWND* anchor);
// A counted copy of the skin in the window's own record (no climbing).
SharedHandle<QORBASESKIN> GetWindowBaseSkin(HWND window);
// Stores the base window in the QORWINDOWPARAM of the window that holds the
// window's base window (see GetWindowBaseWindow) and answers a counted copy of it (empty when the top-level window
// is not a live window of this process).
SharedHandle<QORBASEWINDOW> SetTopLevelWindowRecord(HWND window, const SharedHandle<QORBASEWINDOW>& record);
// The window's base window, made when its top-level window has none: name
// and window flags as given, the skin class looked up (an empty skin when
// none is found), "HWND::ALIVEEVENT" set, the record stored in the top-level
// window's QORWINDOWPARAM and the skin applied. With `own` the window gets a
// base window of its own even as a child: kept in its own QORWINDOWPARAM, it
// is what the window and its children find from then on. An empty handle
// for a window that is not ours.
SharedHandle<QORBASEWINDOW> CreateBaseWindow(HWND window, const char* skinClass, const char* name, DWORD flags,
                                             bool own = false);
// For a window with a base window: the executable's first icon, large and
// small, kept in the base window and sent with WM_SETICON (ICON_BIG,
// ICON_SMALL). The module path is used as it is (paths are case-sensitive
// here). 1, or 0 without a base window.
BOOL SetWindowIconsFromExecutable(HWND window);
// The small image of a file's first icon group as a drawable icon at its own
// size; null when the file has no icon image.
HICON LoadExecutableSmallIcon(const char* path);
// The program's own small icon (LoadExecutableSmallIcon of the running
// executable), loaded on the first call and kept for the life of the
// process; menus draw it for icon index 10000. Null when the executable
// carries no icon.
SkinImage* ProgramSmallIcon();
// The window flags of a container window from its creation options.
DWORD WindowFlagsFromOptions(DWORD options);
// The window the skin draws for: its caption commands, layer repaints,
// hover timer and state-set layouts go to it. A skin class that several
// windows show draws for the one that took it last (the hover timer of the
// one before stops).
void TakeSkinWindow(QORBASESKIN* skin, HWND window);
// Stores the skin in the window's record (the skin now draws for the window;
// one it held before lets the window go), its base window and the base
// window's container (through the container-skin hook), loads the skin's
// pictures (through the skin-images hook), and clears the
// class redraw styles and the "PAINTING::NO" and "PAINTING::DEFAULT" marks.
void SetWindowPaintingMode(HWND window, const SharedHandle<QORBASESKIN>& skin);

// How a container takes a skin: installed by the HTML host, which owns the
// container record. Null: nothing is stored in the container.
using QORContainerSkinProc = void (*)(const SharedHandle<QORBASECONTAINER>& container,
                                      const SharedHandle<QORBASESKIN>& skin);
void QORSetContainerSkinProc(QORContainerSkinProc proc);
// How a skin's pictures are loaded when a window takes it: installed by the
// skin layer. Null: none are loaded here.
using QORSkinImagesProc = LONG (*)(QORBASESKIN* skin);
void QORSetSkinImagesProc(QORSkinImagesProc proc);

// Live base-window records (tests).
LONG QORBaseWindowInstances();

// The process-wide window list: one entry per "QORHS Window", keyed by its
// base window and holding a marshalled handle of it, which keeps the record
// alive while the entry lasts and is freed with the entry. A base window is
// listed at most once. Safe from any thread (the list has its own lock).
void QORWindowListInsert(const SharedHandle<QORBASEWINDOW>& base);
// Takes out the entry whose base window belongs to the window (found through
// the listed record, so it works after the window's own record is gone);
// false when there was none.
bool QORWindowListRemove(HWND window);
// Counted copies of the listed base windows, in list order.
std::vector<SharedHandle<QORBASEWINDOW>> QORWindowListEntries();
