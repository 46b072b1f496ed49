// The container window message router: the registered messages through which
// other threads and subsystems make a container window, or a child control of
// one, act on the window's own thread. Each message reaches the handler its
// owner installed (window_events.h); the router itself destroys windows,
// redraws them, runs timers and raises the notification-area events.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// Handles one of the router's registered messages on the window's thread:
// true with *result set when msg is one, false for any other message (which
// the caller handles itself).
bool QORRouteRegisteredMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
// The procedure of subclassed windows: nothing (0) for a window that is gone,
// of another process or without its "QORWINDOWPARAM" record; the registered
// messages as above; everything else to the procedure the subclass replaced.
// At WM_DESTROY the window leaves its thread's window list and its record goes.
LRESULT ContainerWindowRouter(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Notification-area mouse messages (the low word of lParam) and the event
// each gives, with its button text; false for a message that gives none.
bool QORNotificationAreaEvent(UINT mouseMessage, const WCHAR** event, const char** button);
