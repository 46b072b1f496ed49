// The "onmouseup" that follows a double click's second "onmousedown" on an
// element after a short delay, fired from a one-shot window timer.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

// Holds a reference to the element and starts a one-shot timer of the delay
// on the window (a window of this thread); its timer procedure is
// DelayedMouseUpTimer. The timer id, or 0 when nothing was started.
// Elements kept for windows that are gone are released here.
UINT_PTR StartDelayedMouseUp(HWND window, IUnknown* element, UINT delay);
// Timer procedure: kills the timer, asks the element kept for it for its
// IDispatch (the target of its events) and fires "onmouseup" on it, then
// releases the element. A timer without a kept element is only killed.
void DelayedMouseUpTimer(HWND window, UINT message, UINT_PTR id, DWORD tick);
// Elements waiting for their "onmouseup".
size_t DelayedMouseUpCount();
