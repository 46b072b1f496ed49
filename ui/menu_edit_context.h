// The context menu of edit fields: "Desfazer", "Copiar", "Recortar",
// "Colar" and "Limpar" as the router offers them, tracked at the cursor;
// a chosen item is sent to the edit as its own message (WM_UNDO, WM_COPY,
// WM_CUT, WM_PASTE, WM_CLEAR) with wParam 0.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

#include <vector>

// Tracks the menu of the items (message numbers, 0 a separator) for the
// edit and frees it afterwards; the edit's container receives its events.
void MenuTrackEditContextMenu(HWND edit, const std::vector<UINT>& items);
