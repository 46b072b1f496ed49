// The keyboard of script trees: after the container's keyboard step the tree
// moves its selection itself over the visible items between the hidden root
// and the spacer, expands and collapses through the expand operation, and
// keeps the selection in view.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

class ControlEventSink;

// Handles a keyboard message (WM_KEYDOWN, WM_KEYUP, WM_CHAR, WM_SYSKEYDOWN,
// WM_SYSCHAR, WM_PASTE) of a tree; the answer is the message's. Only key-downs
// that the keyboard step lets through move anything; nothing reaches the
// control except the paging keys. sink may be null (no expand events).
// Key presses that a key leads to (End after Up with no selection, ...)
// are posted to the tree's own queue.
LRESULT TreeKeyHandler(ControlEventSink* sink, HWND tree, WNDPROC previous, UINT msg, WPARAM wParam,
                       LPARAM lParam);
// True for the messages TreeKeyHandler takes.
bool IsTreeKeyMessage(UINT msg);
