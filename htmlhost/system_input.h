// System members of the QORHS object for the keyboard, the mouse and the
// screen (synthetic key input, key and button states, the cursor, monitor
// and scroll-bar metrics), text measuring (markup text, and HTML text
// through the page's own measuring function), image resizing through GDI+,
// notification-area icons (script handles of kind 18) and app-bar docking
// of a container window.
#pragma once
#include "core/sharedhandle.h"
#include "ui/container_record.h"

#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

#include <vector>

// Installs the members and the destruction of kind-18 handles.
void QORInstallSystemInputMembers();

// The notification-area icon records, known by registry ids (the icon's
// uID, never an address). A new record bound to the container: its id.
DWORD TrayIconRecordCreate(const SharedHandle<QORBASECONTAINER>& container);
// Removes the icon from the notification area, destroys its icon and
// forgets the record; false for an unknown id.
bool TrayIconRecordDelete(DWORD id);
// The ids of the records shown, newest first.
std::vector<DWORD> TrayIconList();

// Docks the window as an app bar on the screen edge (ABE_LEFT to
// ABE_BOTTOM) with that thickness, moving it onto the rectangle the shell
// gives; or (attach false) gives the edge back. True when it succeeded.
bool AppBarAttach(HWND window, UINT edge, LONG size, bool attach);

// The screen-region selection: a topmost window over the whole virtual
// screen captures the mouse; pressing the left button starts a rectangle,
// releasing it ends the selection. Escape during a drag drops the
// rectangle; Escape without one cancels (false). Runs its own message loop
// until then. The selection in screen coordinates.
bool ShowBlankScreen(RECT* selection);
// Writes the bitmap as a 24-bit BMP file; a failed write leaves no file.
bool SaveBitmapToFile(HBITMAP bitmap, const char* path);
