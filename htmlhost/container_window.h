// Window helpers of the container windows: the zoom that follows the
// screen's dots per inch, the scale between a monitor's physical and
// logical pixels, and moving a window as if its caption were dragged.
#pragma once
#include "core/sharedhandle.h"

#include <plat/types.h>
#include <plat/user.h>

struct QORBASECONTAINER;

// Sets the container's zoom to the screen's (LOGPIXELSX x 100 / 96,
// rounded) and posts CMSG_QORIBCZOOM to its window, whose thread gives it
// to the browser.
void ResetZoomToSystemDpi(const SharedHandle<QORBASECONTAINER>& container);

// The physical width of the window's monitor (the nearest one) divided by
// its width in logical pixels; 1 when the monitor cannot be read.
double GetDpiScale(HWND window);
// Multiply, or divide, every coordinate by GetDpiScale of the window,
// rounded to the nearest integer.
void ScaleRectForDpi(RECT* rect, HWND window);
void UnscaleRectForDpi(RECT* rect, HWND window);

