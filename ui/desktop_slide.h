// Smooth moves and resizes of a window towards a target rectangle.
#pragma once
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
