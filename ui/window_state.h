// Window-state operations that ask the page script first: minimise, restore,
// maximise, close and the window menu, the user-input gate that clicks and
// keys pass through, and container mouse events with the HTML element under
// the cursor. A "before" event answered with cancel stops its step.
#pragma once
#include "core/sharedhandle.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

struct QORBASECONTAINER;

// Script answers of event handlers, and the delivery's answer when no
// handler answered.
constexpr LONG QORANSWER_CONTINUE = 0x2001;
constexpr LONG QORANSWER_CANCEL = 0x2002;
constexpr LONG QORANSWER_IGNORE = 0x2003;
constexpr LONG QORANSWER_NONE = 0x68;
// Delivery flags: wait for the handler's answer, or post without waiting.
constexpr DWORD QOREVENT_ANSWER = 0x200;
constexpr DWORD QOREVENT_NOWAIT = 0x1;
// Window and container flags read here.
constexpr DWORD QORWB_ALLOWSQOR = 0x100000;

// The HTML element under the cursor in a container window (one reference),
// or null; installed by the HTML host.
using QORElementFromCursorProc = IDispatch* (*)(HWND containerWindow);
QORElementFromCursorProc QORSetElementFromCursorProc(QORElementFromCursorProc proc);

// The window under the cursor (the deepest visible child), or null.
HWND WindowUnderCursor();

// Fires the mouse event with the element under the cursor as its argument,
// when the window is under the cursor and is the browser window: the
// handler's answer, else QORANSWER_NONE.
LONG FireContainerMouseEvent(HWND window, const WCHAR* event, const SharedHandle<QORBASECONTAINER>& container);
// 1 when user input is admitted: the window is not busy, not behind a modal
// child, and input is not disabled (or the page's "QOROnUserInputEnabled"
// answers continue); else 0.
int WindowFireUserInputEnabled(HWND window);
void WindowFireMinimize(HWND window, bool events);
void WindowFireRestoreMaximize(HWND window, bool events);
// Minimises a normal window, restores a minimised or maximised one.
void WindowToggleMinimize(HWND window);
// "QOROnCloseWindow", then the close request when the page lets it.
void WindowFireClose(HWND window);
void WindowFireShowMenu(HWND window);
// The closing of CMSG_CLOSEWINDOW: the closing events, the window's result,
// the remembered-window entry, then the destroy request. 1 when the close
// goes on, 0 when refused.
int WindowFireClosing(BOOL closing, HWND window);
