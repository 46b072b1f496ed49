// Checks on user input shared by the container's window procedures: the
// disabled-input mark, the drag threshold of a stored press, and a heap copy
// of a window's text.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// True when the window (of this process) or the nearest window up its
// parents that carries a browser container has "QORDISABLEUSERINPUT".
bool IsUserInputDisabled(HWND window);
// With the primary button down and a press stored in (*x, *y): true while the
// cursor stays less than 3 pixels from it in both directions. Otherwise both
// become -1 and the answer is false.
bool PressPointStillValid(int* x, int* y);
// A heap copy (HeapFree it) of the window's text in a buffer of its length
// plus 512 characters; null for a window that is gone.
char* GetWindowTextAlloc(HWND window);
// HeapFree of a block that is not null.
void HeapFreeIfSet(void* block);
