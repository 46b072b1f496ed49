// Mouse button state, synthetic key strokes and thread input separation.
#pragma once
#include <plat/types.h>

// Bit 15 of the live state of the primary (left) or secondary (right) button,
// following the system's button swap.
BOOL IsPrimaryMouseButtonDown();
BOOL IsSecondaryMouseButtonDown();
// A key stroke with the key's scan code; the navigation keys (0x21 to 0x28,
// 0x2D, 0x2E) go as extended keys. down 0 sends the key's release.
void SendKeyEvent(BOOL down, BYTE virtualKey);
// Separates the input of the first window's thread (the current thread for
// null) from the second window's thread when the two differ; returns 1.
LONG DetachThreadInput(HWND window, HWND other);
