// Docking a container window as a shell application bar on the left or
// right edge of its monitor: the shell reserves the strip, the window loses
// its taskbar button and cannot be moved while docked.
#pragma once
#include "core/record.h"

#include <plat/types.h>
#include <plat/user.h>

// Window property holding the record while the window is docked.
constexpr char kAppBarProperty[] = "QORAPPBAR";

// One per docked window; made and freed by the script method.
struct AppBarRecord {
  char tag[kQORTagArea];
  HWND window;
  LONG edge;            // ABE_LEFT or ABE_RIGHT are placed; others only registered
  DWORD hadToolWindow;  // WS_EX_TOOLWINDOW when the window had it before its first docking
  LONG thickness;       // bar width in pixels; -1: the window's current width
  RECT savedRect;       // the window rectangle before its first docking (empty until then)
};

// A zeroed record (null when out of memory); freed with AppBarRecordFree.
AppBarRecord* AppBarRecordCreate();
void AppBarRecordFree(AppBarRecord* record);
bool IsAppBarRecord(const void* p);
// The live record in the window's "QORAPPBAR" property, or null.
AppBarRecord* AppBarRecordOf(HWND window);

// Docking (attach set): registers the window with the shell (callback
// "CMSG_APPBAR"), sets "QORAPPBAR", makes a container window a fixed tool
// window without taskbar button and posts "CMSG_APPBARSETPOSITION" so that
// the placement runs on the window's thread. Undocking: removes the shell
// registration and the property, moves the window back to its rectangle
// before the first docking and gives back style, movability and taskbar
// button. 1.
LONG AppBarAttach(BOOL attach, AppBarRecord* record);
// Places a left or right bar: proposes the strip of the record's thickness
// over the nearest monitor's full height, corrects the shell's answer to the
// thickness, reserves it and moves the window there (a hidden window is
// shown without activation); the container's page then hears
// "QOROnAfterAppBarPosChange". 1 when placed, 0 for any other edge.
LONG AppBarPositionChanged(AppBarRecord* record);
// ABM_NEW (register set) or ABM_REMOVE for the window.
void AppBarRegister(HWND window, BOOL reg);
// Tells the shell that a docked window was activated (ABM_ACTIVATE) or moved
// in size, place or z-order (ABM_WINDOWPOSCHANGED); nothing for a window
// that is not docked.
void AppBarTellShell(HWND window, DWORD message);
// Registers and at once removes the window, clearing a stale registration. 1.
LONG AppBarRegisterAndRemove(HWND window);

// The window procedure's share of "CMSG_APPBAR" (the shell's notices: state
// change, position changed, full-screen application) and of
// "CMSG_APPBARSETPOSITION" (placement of the window's own bar).
void AppBarOnNotify(HWND window, WPARAM notice, LPARAM lParam);
void AppBarOnSetPosition(HWND window);
// A docked window that goes gives its edge back and frees its record, so
// that the work area does not stay reserved for a window that is gone.
void AppBarOnDestroy(HWND window);
