// The debug output window: status lines drawn where their sender says, in a
// fixed-pitch font, without scroll-back.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

constexpr LONG kDebugOutputFontHeight = -12;
constexpr UINT kDebugOutputTextFormat = DT_NOPREFIX | DT_EXPANDTABS | DT_SINGLELINE | DT_VCENTER;

// Creates the window over the owner at (50, maximised height - 300), as wide
// as the maximised screen less 100 and 260 high, titled "Base", and shows it.
HWND CreateDebugOutputDialog(HWND owner);
INT_PTR DebugOutputDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// The window's font height (logical units as for CreateFontA); 0 for another window.
LONG DebugOutputFontHeight(HWND dialog);
// Draws one line into dc as the window does: the viewport moved by (x, y),
// the text at (x + 5, y) (negative coordinates counted from the right and
// bottom of the client size), 20 high, white behind it; a leading "!" picks
// the bold font and is not drawn. Answers the text rectangle in the moved
// coordinates.
RECT DebugOutputDrawLine(HDC dc, SIZE client, int x, int y, const char* text, HFONT normal, HFONT bold);
