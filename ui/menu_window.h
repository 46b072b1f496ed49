// The "QORHS Menu Window" of a menu record: its creation and the messages
// its window procedure answers before the common window procedure.
#pragma once
#include "ui/menu_records.h"

#include <plat/types.h>
#include <plat/user.h>

// Creates the menu window of the record (its registry id as the creation
// parameter, kept in "VMENUWINDOW"), resets the item caches and, for a menu
// with a shadow, gives the class CS_DROPSHADOW (for every later menu window
// too). Null when the window cannot be made.
HWND NewMenuWindow(MenuRecord* record);

// Shows the window topmost, or hides it. Returns 1.
BOOL MenuShowWindow(MenuRecord* record, bool show);

// The menu window's own answers; *handled false means the message goes on to
// the common window procedure.
LRESULT MenuWindowMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, bool* handled);
