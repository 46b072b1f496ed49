// Windows that show their text as marked-up text with links (the link line
// of a message box): the window keeps a text-out record
// ("WINDOW::QORTEXTOUT") with the boxes of its text's runs and a text-out
// manager; moving the mouse over a link hovers it (hand cursor, the link
// drawn in the hover colour) and releasing the left button on a link
// activates it (MessageBoxLinkActivate).
#pragma once
#include <plat/types.h>
#include <plat/user.h>

#include "ui/text_out.h"

// Colour of a hovered link's text.
constexpr DWORD kTextOutHoverColour = 0xFF0066CCu;

// Draws the window's text as markup into the client rectangle and, when the
// record has no items yet or its rectangle changed, fills the record with
// one item per laid-out run (links with their address; hovered links keep
// their mark). Installed by the skin engine.
using QORMarkupTextPaintProc = void (*)(HWND window, HDC dc, const RECT& client, QORTextOutRecord* record);
QORMarkupTextPaintProc QORSetMarkupTextPaintProc(QORMarkupTextPaintProc proc);

// Makes the window (of this thread) a marked-up text window: its record,
// its manager and a subclass that paints, hovers and activates. False when
// it is not a window of this process or already is one.
bool QORMakeMarkupTextWindow(HWND window);

// Hover tracking of the record's links at a point of its text, for a window
// with a text-out manager; yOffset is where the text's top lies in the
// window (the hovered rectangle is repainted there). False without a
// record or manager.
bool QORTextOutHoverAt(QORTextOutRecord* record, HWND window, POINT at, int yOffset);
// Follows the link item under the point of the record's text
// (MessageBoxLinkActivate); false when no item lies there.
bool QORTextOutActivateAt(QORTextOutRecord* record, HWND window, POINT at);

// The window's mouse messages for its links: WM_MOUSEMOVE starts the hover
// tracking; WM_LBUTTONUP activates the link under the cursor. False for
// other messages and windows without a record.
bool QORTextOutLinkMouse(HWND window, UINT msg, LPARAM lParam);
