// Keyboard input of container windows and their controls: keys reported to
// page script (which may swallow them), the user-input lock, Enter on the
// default button, Tab and Shift+Tab between controls, and Escape, which
// minimises or closes a skinned window of its own.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// 0 swallows the message (the caller answers 0), 1 lets it go on to the
// window's previous procedure.
LRESULT WindowKeyboardInput(HWND window, WNDPROC previous, UINT msg, WPARAM wParam, LPARAM lParam);
// 1 lets Escape go on, 0 when it minimised or closed the window.
int KeyboardEscapeAction(HWND window);

// Fires a DOM key event ("onkeydown", "onkeyup") on the element behaviour
// attached to the window, installed by the HTML host: false when the
// handler returned false. Without one, or without a behaviour, true.
using QORElementKeyEventProc = bool (*)(HWND window, const char* event, UINT key);
QORElementKeyEventProc QORSetElementKeyEventProc(QORElementKeyEventProc proc);

// Gives the window the focus unless it has it, and selects all the text of
// an edit.
void SetFocusSelectAll(HWND window);
