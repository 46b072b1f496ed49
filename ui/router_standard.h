// The container router's handling of standard window messages of container
// windows and their subclassed controls: mouse buttons as script events with
// a veto behind the user-input gate, the drag start on the browser window,
// wheel scrolling of tree views, keyboard input, the z-order rule, position
// and visibility events, the password and check-state rules of controls.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

#include <vector>

// Handles a standard message: true with *result set when it was answered
// here, false when the caller runs the previous procedure (whose result is
// the message's).
bool QORRouteStandardMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, WNDPROC previous, LRESULT* result);

// The window property that holds a frozen container's snapshot bitmap.
inline constexpr char kQORFrozenPaintingProperty[] = "PAINTING::FROZEN";
// The background erase of a frozen window: its snapshot bitmap drawn
// stretched over the whole client area on the DC. False (nothing drawn) when
// the window carries no snapshot, or painting is disabled or a splash's.
bool QORPaintFrozenSnapshot(HWND hwnd, HDC dc);

// Starts moving the top-level window as if its caption were dragged: the
// capture is let go and the system move loop runs from the cursor until the
// button is released (StartWindowDrag). Tests install another procedure; null
// restores StartWindowDrag. Answers the previous one.
using QORStartWindowDragProc = void (*)(HWND topLevel);
QORStartWindowDragProc QORSetStartWindowDragProc(QORStartWindowDragProc proc);
// Runs the installed drag start for the window's top-level window.
void StartWindowDrag(HWND window);

// The edit context menu: the items offered for an edit (ids of WM_UNDO,
// WM_COPY, WM_CUT, WM_PASTE, WM_CLEAR; 0 a separator), shown through the
// installed menu tracker.
std::vector<UINT> EditContextMenuItems(bool canUndo, bool selection, bool clipboardText);
using QORTrackEditMenuProc = void (*)(HWND edit, const std::vector<UINT>& items);
QORTrackEditMenuProc QORSetTrackEditMenuProc(QORTrackEditMenuProc proc);
