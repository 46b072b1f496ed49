// The container router's handling of child-control messages that adapt the
// standard controls to container windows: text changes that drop the marked-
// up text, the combo box's own edit (its place, its selection while the
// window is sized or hidden, select-all on focus changes), the dialog code,
// scrolling of tree views with their related scroll bar, and the keyboard of
// script trees.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// Handles a message: true with *result set when it was answered here, false
// when the router goes on with its standard step (which may run the
// previous procedure).
bool QORRouteControlMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, WNDPROC previous, LRESULT* result);

// Control id of the scroll bar that a tree view's parent shows for it.
inline constexpr LONG_PTR kRelatedScrollBarId = 3000;
