// Paint-message device contexts, control draw state, list and tree item
// helpers.
#include "ui/control_draw.h"

#include <plat/listview.h>
#include <plat/stdctl.h>

#include <cstring>

#include "ui/tree_expand.h"

HDC BeginPaintForMessage(UINT message, HWND window, WPARAM wParam, LPARAM lParam, PAINTSTRUCT* paint, RECT* rect) {
  HDC dc = nullptr;
  switch (message) {
    case WM_PAINT:
      if (!paint) return nullptr;
      dc = BeginPaint(window, paint);
      if (rect) *rect = paint->rcPaint;
      return dc;
    case WM_NCPAINT: {
      dc = GetWindowDC(window);
      if (!dc) return nullptr;
      // wParam 0 or 1: the whole frame; else the update region, in screen
      // coordinates, cuts the DC.
      if (wParam > 1 && GetObjectType(reinterpret_cast<HGDIOBJ>(wParam)) == OBJ_REGION) {
        RECT frame{};
        HRGN cut = CreateRectRgn(0, 0, 0, 0);
        if (cut && GetWindowRect(window, &frame) &&
            CombineRgn(cut, reinterpret_cast<HRGN>(wParam), nullptr, RGN_COPY) != RGN_ERROR) {
          OffsetRgn(cut, -frame.left, -frame.top);
          ExtSelectClipRgn(dc, cut, RGN_AND);
        }
        if (cut) DeleteObject(cut);
      }
      break;
    }
    case WM_PRINT:
    case WM_PRINTCLIENT:
      DefWindowProcA(window, message, wParam, lParam);
      [[fallthrough]];
    case WM_ERASEBKGND:
      dc = reinterpret_cast<HDC>(wParam);
      break;
    default:
      return nullptr;
  }
  if (rect) {
    *rect = RECT{0, 0, 0, 0};
    if (dc) GetClipBox(dc, rect);
  }
  return dc;
}

int EndPaintForMessage(UINT message, HDC* holder, HWND window) {
  if (message == WM_NCPAINT) {
    if (holder && *holder) ReleaseDC(window, *holder);
    if (holder) *holder = nullptr;
    return 1;
  }
  return message == WM_ERASEBKGND ? 1 : 0;
}

DWORD GetControlDrawState(HWND window) {
  if (!window || !IsWindow(window)) return 0;
  DWORD state = 0;
  POINT cursor{};
  if (GetCursorPos(&cursor) && WindowFromPoint(cursor) == window) state = kControlHot;
  if (GetPropA(window, "CLICKED") || GetPropA(window, "PUSHED")) state = kControlPushed;
  if (GetFocus() == window) state |= kControlFocused;
  if (!IsWindowEnabled(window)) state |= kControlDisabled;
  return state;
}

void ListBoxInvalidateItem(int index, HWND listBox) {
  RECT r{};
  if (SendMessageA(listBox, LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r)) != LB_ERR)
    InvalidateRect(listBox, &r, FALSE);
}

void ListViewInvalidateItem(int index, HWND listView) {
  if (index == -1) return;
  RECT r{};
  r.left = LVIR_BOUNDS;
  if (!SendMessageA(listView, LVM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r))) return;
  r.left -= 10;
  InvalidateRect(listView, &r, FALSE);
}

namespace control_draw {

// The whole row of a tree item (TVM_GETITEMRECT takes the item in the
// rectangle's place).
bool TreeItemRow(HWND tree, HTREEITEM item, RECT* row) {
  if (!item) return false;
  static_assert(sizeof(RECT) >= sizeof(HTREEITEM), "the item fits the rectangle");
  std::memcpy(row, &item, sizeof item);
  return SendMessageA(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(row)) != 0;
}

}  // namespace control_draw

bool TreeViewInvalidateItem(HTREEITEM item, HWND treeView) {
  RECT r{};
  if (!control_draw::TreeItemRow(treeView, item, &r)) return false;
  InvalidateRect(treeView, &r, FALSE);
  return true;
}

HTREEITEM TreeViewGetRootItem(HWND treeView) { return static_cast<HTREEITEM>(GetPropA(treeView, kTreeRootProp)); }

HTREEITEM TreeViewLastVisibleItem(HWND treeView, RECT* row) {
  auto next = [&](HTREEITEM from, UINT code) {
    return reinterpret_cast<HTREEITEM>(
        SendMessageA(treeView, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(from)));
  };
  HTREEITEM item = next(nullptr, TVGN_FIRSTVISIBLE);
  if (!item) return nullptr;
  RECT client{};
  GetClientRect(treeView, &client);
  RECT at{};
  control_draw::TreeItemRow(treeView, item, &at);
  for (HTREEITEM candidate = next(item, TVGN_NEXTVISIBLE); candidate; candidate = next(candidate, TVGN_NEXTVISIBLE)) {
    RECT r{};
    if (!control_draw::TreeItemRow(treeView, candidate, &r) || r.top < client.top || r.bottom > client.bottom) break;
    item = candidate;
    at = r;
  }
  if (row) *row = at;
  return item;
}
