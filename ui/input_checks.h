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
// Buttons whose top-level window carries "NOACTIVATE" never get the
// activation click, so their pressed look is kept here: kind 0, only while
// the primary button is down, pressed when the button is the window under
// the cursor, else released; kind 1 pressed; kind 3 released, and its
// WM_COMMAND (the control id, code 0) posted to its parent. 0 for a button
// of any other window, else 1.
int NoActivateButtonState(int kind, HWND button);
// Posts a trimmed heap copy of the script with CMSG_EXECUTEASYNCHSCRIPT
// (lParam 1; the receiver frees it). Nothing for an empty or blank script;
// the copy is freed when the post fails. True when posted.
bool PostAsyncScript(HWND window, const char* script);
// HeapFree of a block that is not null.
void HeapFreeIfSet(void* block);
