// Window services every container window shares: the cursor a window shows,
// the busy, wait and disabled states it passes on to its dependants, the
// close button's count, the title, the frame hit test, the checked mark of a
// control, combo-box filling from a list text and the destroy clean-up.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

#include <string>
#include <vector>

struct QORBASESKIN;

// True when the window's class name is the name (in any case).
bool IsWindowOfClass(HWND window, const char* name);

// Cursor kinds.
constexpr int QORCURSOR_NONE = 0;
constexpr int QORCURSOR_HAND = 1;
constexpr int QORCURSOR_WAIT = 3;
constexpr int QORCURSOR_ARROW = 4;

int GetWindowCursorKind(HWND window);
// Sets the cursor of the first skin up the window's parents that holds one,
// else the one the window's cursor properties ask for: 1 when set.
int UpdateWindowCursor(HWND window);
// A cursor nests over the skin's current one; 0 takes one level away and
// clears the current cursor when the last level goes (0 also removes the
// window's cursor properties).
void SetWindowCursorShape(HCURSOR cursor, HWND window);
int SetHandCursor(HWND window);
// The nesting count of the cursor of the window's skin (tests).
LONG WindowCursorNesting(HWND window);

// Busy state flags.
constexpr DWORD QORBUSY_BEGIN = 0x1;
constexpr DWORD QORBUSY_END = 0x2;
constexpr DWORD QORBUSY_WAIT = 0x4;
constexpr DWORD QORBUSY_DISABLED = 0x8;
// Begins or ends the busy (wait cursor) or disabled state of a window and its
// dependants. Safe from any thread: the counters are atomic and never fall
// below 0.
void WindowBusyStateChange(HWND window, DWORD flags);
// Raises (up) or lowers the close-button count; the window may not be closed
// while it is above 0, and the skin's close button shows disabled.
void WindowCloseButtonCount(HWND window, bool up);
// 0 when the window shows the wait cursor or has a disabled count, else 1.
int WindowInputCheck(HWND window);

// Stores the title of a top-level container window and sets the window text;
// an empty text does nothing (0).
int SetContainerWindowTitle(const char* text, HWND window);

// Frame hit test from the frame grid cell under a point (1..9 row by row, -1
// none), the sizable edges (1 left, 2 top, 4 right, 8 bottom) and which edges
// the point is near: the hit-test code, or 0.
int FrameHitTestCode(int cell, DWORD sides, bool nearLeft, bool nearTop, bool nearRight, bool nearBottom);
// The grid cell of the skin's frame layer under a window point, given by the
// skin layer (installed by it); -1 without one.
using QORFrameGridProc = int (*)(QORBASESKIN* skin, HWND window, POINT point, DWORD* sides, LONG* grip);
QORFrameGridProc QORSetFrameGridProc(QORFrameGridProc proc);
// The frame hit test at a screen point (-1: the cursor's coordinate).
int WindowFrameHitTest(LONG x, HWND window, LONG y);

// The skin's window region for a window of the size (kept by the skin; null:
// none), given by the skin layer (installed by it); answers the previous one.
using QORWindowRegionProc = HRGN (*)(QORBASESKIN* skin, LONG width, LONG height);
QORWindowRegionProc QORSetWindowRegionProc(QORWindowRegionProc proc);
// Sets the skin's window region, cut to the window's rectangle, as the
// window's region, unless the window carries "BUTTON::CHECKBOX" or the
// region's box is empty; true when set.
bool ApplySkinWindowRegion(HWND window, QORBASESKIN* skin);
// The same for a window about to take the size (a slide's step).
bool ApplySkinWindowRegionForSize(HWND window, QORBASESKIN* skin, LONG width, LONG height);

// The control's background brush from the skin: the brush kept in the
// control's "BACKGROUNDBRUSH" is deleted first; state -1 ends there (null).
// Otherwise the DC takes the text and background colours of the skin's
// first layer in the state (0 normal, 1 hover, 2 pressed; with the
// disabled flag 0x10000000 the normal colours and the disabled text
// colour), and a brush of that background colour is kept in
// "BACKGROUNDBRUSH" and answered; a transparent background answers the
// hollow stock brush with a transparent DC background instead.
HBRUSH ControlBackgroundBrush(HWND control, HDC dc, LONG state, QORBASESKIN* skin);

// Named state sets of a window's skin, set through the skin layer.
using QORSkinStateSetProc = LONG (*)(QORBASESKIN* skin, const char* name);
QORSkinStateSetProc QORSetSkinStateSetProc(QORSkinStateSetProc proc);
// "checked" set to 1 and the skin's "selected" look, or removed and "default".
void SetCheckedMark(HWND control, bool on);

// A combo-box list text: items separated by commas outside quotes, quotes
// around an item removed; an item written as "text,true" is the selected one.
struct QORComboList {
  std::vector<std::string> items;
  int selected = -1;  // index of the marked item, -1 none
};
QORComboList ParseComboListText(const char* text);
// Fills the combo box: every item added, the first selected, then the marked
// one; answers the widest item's text width in the default GUI font plus the
// left and right margins of the combo box's own skin.
int FillComboBoxFromText(const char* text, HWND combo);

// True when the window's skin draws a frame (a skin with layers or a
// frame); false without a skin or with an empty one.
bool WindowHasFrameSkin(HWND window);

// The styles of a window without a skin from its window flags: nothing
// without a base window or with QORWF_KEEPSTYLE. Otherwise a caption, the
// minimize box with QORWF_MINIMIZE, the maximize box with QORWF_MAXIMIZE and
// the system menu unless QORWF_NOCLOSE; the frame is applied and the window
// grows by its frame so that its former rectangle becomes its client area.
void WindowFlagsToStyle(DWORD flags, HWND window);

// Whether a control paints itself: true for classes the container does not
// skin, and for the skinnable classes when the control has no skin.
bool ClassifyControlWindow(HWND window);

// The frame adjustment at a size change: for a window with a skin the skin's
// layout is reset, then "CMSG_ADJUSTWINDOWCHILDREN" and "CMSG_REFRESHMENU"
// are sent to it.
void AdjustWindowFrame(HWND window);

// The background, text and text-background colours of a skinned list view
// from its skin's first layer; false without a skin.
bool SetListViewSkinColors(HWND listView);

// The frame resources of a window: the base window's fonts and the window's
// region.
void ReleaseFrameResources(HWND window);

// Everything a window collected, released at WM_NCDESTROY, in this order:
// the background brush; the splash mark or motion; the message boxes of the
// window's container; the container handles; the container's document
// events; the behaviour mark; the background and frozen pictures; the
// window image; the frame resources, the window's record and the calls
// pending for it; the quit and the thread-list marks. Each step takes its
// property, so a second run does nothing.
void WindowDestroyCleanup(HWND window);
// Frees one cross-thread script call (the lParam of a queued
// "CMSG_QORINVOKEINTERFACE") that the clean-up took from the window's queue;
// installed by the call delivery. Without one the calls stay queued.
using QORCancelWindowCallsProc = void (*)(HWND window, LPARAM call);
QORCancelWindowCallsProc QORSetCancelWindowCallsProc(QORCancelWindowCallsProc proc);
