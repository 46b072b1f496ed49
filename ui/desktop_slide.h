// Smooth moves and resizes of a window towards a target rectangle.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

constexpr DWORD kSlideLonger = 0x4;         // the automatic time times 1.5
constexpr DWORD kSlideExactTime = 0x8;      // the time is the duration given
constexpr DWORD kSlidePauseOnHover = 0x40;  // wait while the cursor is over the window
constexpr DWORD kSlidePump = 0x80;          // pump the thread's messages between steps
constexpr DWORD kSlideStepMs = 10;

// How long a slide from one rectangle to the other lasts: duration 0 means
// 1000; with kSlideExactTime the duration itself; else the change of width
// in ms, clamped to 175..400, times 1.5 with kSlideLonger, at most the
// duration.
DWORD SlideTimeMs(const RECT& from, const RECT& to, LONG duration, DWORD flags);
// The rectangle t ms into a slide of T ms (integer steps, truncating).
RECT SlideRectAt(const RECT& from, const RECT& to, DWORD t, DWORD T);
// Moves `moving` from one rectangle to the other over SlideTimeMs in steps
// at least kSlideStepMs apart (insertAfter for every placement), then sets
// the target exactly. With kSlidePauseOnHover it waits while the top-level
// window under the cursor is `moving`, then slides again from where it
// stands. `real` is the window the moving one stands for. 0.
LONG SlideWindowStep(HWND moving, HWND real, HWND insertAfter, LONG duration, DWORD flags, const RECT& from,
                     const RECT& to);

constexpr DWORD kSlideOffScreenFirst = 0x1;  // render at the target size off-screen before the snapshot
constexpr DWORD kSlideTopmost = 0x10;        // "TOPMOST" on the window and the proxy
constexpr DWORD kSlideDirect = 0x20;         // slide the window itself, without proxy
constexpr DWORD kSlideContentRect = 0x100;   // the target is a content rectangle
constexpr DWORD kSlideNoSnapshotHints = 0x80000000u;
// Distance of the overshoot of the edge slides.
constexpr LONG kSlideOvershoot = 10;

// Slides the window from its rectangle to the target (screen coordinates;
// insertAfter for every z-order placement, HWND_TOPMOST allowed). Without
// kSlideDirect a proxy window showing a snapshot of the window slides while
// the window is hidden; the window then shows at the target right behind
// the proxy, which goes. A target equal to the window's rectangle makes and
// destroys the proxy and moves nothing. Runs on the caller's thread until
// the slide ends. With kSlideContentRect the target is grown by the skin
// frame (content margins) of the container of a window with a base window
// and a container. While the size changes, the window's skin region is set
// for each step's size. 0.
LONG ShowSlideWindow(HWND window, HWND insertAfter, const RECT& target, LONG duration, DWORD flags);
// Procedure of the proxy: paints its "BACKGROUNDBITMAP", erases nothing,
// and deletes the bitmap when the proxy goes.
INT_PTR BlankDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Paints a window's "BACKGROUNDBITMAP" over the window (aligned right or
// bottom by the "SSW_OPTIMIZEFOR..." hints); the bitmap, or null.
HBITMAP SkinFillBackgroundBitmap(HWND window, HDC dc);
// The edge slides of notification windows, topmost, at the bottom-right
// corner of the primary monitor's work area. The "out" variants do nothing
// for a hidden window. Each answers 1.
LONG SlideOutDown(DWORD flags, HWND window);
LONG SlideOutRight(DWORD flags, HWND window);
LONG SlideInFromBottom(HWND window, DWORD flags);
LONG SlideInFromRight(HWND window, DWORD flags);
