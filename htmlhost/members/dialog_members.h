// The system group's dialog and debugging members: the open, save and folder
// dialogs, each on a thread of its own whose choice reaches a script
// callback later through call delivery; the colour picker; the debug output
// window's lines; the test-method number, which the connection monitors
// read as their probes' test flags.
#pragma once
#include <plat/types.h>

// Adds the members to the QORHS object's system group (process-wide; adding
// them again keeps one copy).
void QORInstallDialogMembers();

// Dialog threads started and not yet ended.
LONG QORDialogThreadsRunning();

// The debug output window: lines of QOROutputDebugString are posted to it
// (none: nothing is posted). The creator makes it when QORShowDebugWindow
// asks and there is none; it answers the window or null.
using QORDebugWindowCreator = HWND (*)();
void QORSetDebugWindowCreator(QORDebugWindowCreator creator);
HWND QORDebugWindow();
// Keeps the debug output window that its owner made (null: none).
void QORSetDebugWindow(HWND window);
