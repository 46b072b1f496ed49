// The splash overlay: an animated image covering a container window while
// its page loads, run by a thread of its own so that it keeps animating
// while the window's UI thread is busy.
// The statics belong to the splash thread: the window removes its splash
// at WM_DESTROY and waits for the cover to go before its children are
// destroyed (the container window does).
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

// Child ids of the cover static and of the image static inside it.
constexpr int kSplashCoverId = 2002;
constexpr int kSplashImageId = 2003;

// What a splash shows: a strip of frames, one above the other (or side by
// side when not vertical), at a position in the window (negative: centred).
struct SplashDescription {
  LONG x = -1, y = -1;
  LONG frameWidth = 0, frameHeight = 0;
  double framesPerSecond = 0;
  DWORD stopOnLastFrame = 0;
  DWORD vertical = 1;
  HBITMAP image = nullptr;  // not owned: the splash draws from a copy
};

// The splash of the window's browser container, described by the
// container's skin. 1 when the splash thread was started; 0 without a
// container, without a readable image or when the window shows one already.
// The window is marked "QORSPLASH" and its "Shell Embedding" child hidden
// whenever it has a container.
LONG ShowSplashWindow(HWND window);
// The same with the description given (no container needed).
LONG ShowSplashWindowWith(HWND window, const SplashDescription& splash);
// Ends the window's splash: the cover goes (its thread's loop ends with it),
// the mark is removed and the "Shell Embedding" child shows again.
void RemoveSplash(HWND window);
// Lays the window's splash out again over its client area: the cover fills
// it, the frame stands at its position (centred on an axis whose position
// is negative) when the window is at least as large as a frame. Nothing
// without a splash.
void LayOutWindowSplash(HWND window);
// Splash threads still running (tests).
LONG SplashThreadsRunning();
