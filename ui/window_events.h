// How the window procedures of `ui/` reach page script and the owners of the
// registered messages without including them: the HTML host installs the
// event delivery, and each owner of a routed message installs its handler.
#pragma once
#include "ui/registered_messages.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

struct JSARRAY;

// Delivery options of an event (the call delivery's flags).
constexpr DWORD QOREVENT_QUEUED = 0x1;    // posted, nobody waits
constexpr DWORD QOREVENT_ASYNC = 0x101;   // posted, coalescing with its own kind
constexpr DWORD QOREVENT_RESULT = 0x0;    // synchronous, with the handler's result

// Calls the named script function in the browser container of the window
// (the target), with the arguments (null: none); result (may be null)
// receives the handler's value. Answers the delivery's code.
using QORWindowEventProc = LONG (*)(HWND target, const WCHAR* name, JSARRAY* args, VARIANT* result, DWORD flags);
// Installs (null removes) the delivery; answers the previous one.
QORWindowEventProc QORSetWindowEventProc(QORWindowEventProc proc);
// Raises an event through the installed delivery; 104 (not found) without one
// or without a target window.
LONG QORRaiseWindowEvent(HWND target, const WCHAR* name, JSARRAY* args, VARIANT* result, DWORD flags);

// The owner of a registered message: called on the thread of the window that
// received it, with the message's parameters; its answer is the message's.
using QORMessageHandler = LRESULT (*)(HWND window, WPARAM wParam, LPARAM lParam);
// Installs (null removes) the handler of a message, process-wide; answers the
// previous one.
QORMessageHandler QORSetMessageHandler(QORMsg message, QORMessageHandler handler);
QORMessageHandler QORGetMessageHandler(QORMsg message);

// Ends the process through the normal shutdown: the main window is destroyed
// on its own thread, which ends the main message loop; the process then
// leaves with the exit code stored by then. Safe from any thread.
void QORRequestShutdown();

// The session's end: on a thread of its own, the process state becomes 1,
// every container window is asked to close without asking its page, the
// state becomes 3 once they are gone (or after a bounded wait) and the main
// window is closed, which ends the main loop and the process in order.
// Only the first call starts it.
void QORStartShutdown();

// The focus switch: set while the application is active (the common window
// procedure follows WM_ACTIVATEAPP); pages may take the focus only then.
void QORSetFocusSwitch(bool active);
bool QORFocusSwitch();
