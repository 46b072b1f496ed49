// Window timers: system timers of a window or a thread with the caller's
// data kept in a process-wide registry keyed by window and timer id.
#pragma once
#include <plat/user.h>

// SetTimer, then stores (or updates) the record under the id SetTimer
// returned. Returns that id (0 when SetTimer failed; nothing is stored).
UINT_PTR SetWindowTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc, void* data);
// Drops the record, then KillTimer; 0 for an id of 0.
BOOL KillWindowTimer(UINT_PTR id, HWND hwnd);
// 0 when *id is 0; else KillWindowTimer and *id = 0.
BOOL KillWindowTimerRef(UINT_PTR* id, HWND hwnd);
// The data stored for the timer, or null.
void* GetWindowTimerData(HWND hwnd, UINT_PTR id);
// Records in the registry (leak checks).
size_t WindowTimerCount();
