// Placing a message box (or another window) over the window it belongs to.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// Centres the window over the other window (size kept), kept inside the
// work area and at non-negative coordinates; a child-modal box (property
// "MESSAGEBOX::CHILDMODAL") is centred in its parent's client coordinates.
// With a null other window it is centred on its work area. A hidden window
// is shown unless option 0x08 is set. Answers 1.
int CenterWindowOverWindow(HWND window, HWND other, DWORD options);

// The window's content laid out again after a move or a size change: a
// child-modal box that the window names in "MESSAGEBOX::CHILDMODAL" is
// centred over it again (options 5), and the splash the window shows
// ("QORSPLASH") is laid out over its new client area.
void LayoutContainerContent(HWND window);
// How a window's splash is laid out again (installed by the skin layer,
// which shows splashes); null uninstalls; answers the previous procedure.
using QORSplashLayoutProc = void (*)(HWND window);
QORSplashLayoutProc QORSetSplashLayoutProc(QORSplashLayoutProc proc);
