// Paint-message device contexts, control draw state, list and tree item
// helpers.
#include "ui/control_draw.h"

#include <plat/listview.h>
#include <plat/stdctl.h>

#include <cstring>

#include "ui/container_record.h"
#include "ui/desktop_appbar.h"
#include "ui/list_items.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"
#include "ui/tree_records.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

// Supplies painters with a device context and the state to draw, and answers questions about list
// items, tree items and owner windows by asking the controls themselves. A paint message runs as a
// pair: the first call gets the DC and the area to paint, the second gives back what the first one
// acquired, and both must receive the same message. Tree look-ups climb parent by parent over the
// item data, and the container look-up climbs owner by owner in the same way. Nothing is cached
// here, so each answer reflects the windows at the time of the call.
HDC BeginPaintForMessage(UINT message, HWND window, WPARAM wParam, LPARAM lParam, PAINTSTRUCT* paint, RECT* rect) {
  HDC dc = nullptr;
  switch (message) {
    case WM_PAINT:
      if (!paint) return nullptr;
      dc = BeginPaint(window, paint);
      // BeginPaint already reports the area to paint, so this case returns early and skips the
      // clip-box query that the other messages share.
      if (rect) *rect = paint->rcPaint;
      return dc;
    case WM_NCPAINT: {
      dc = GetWindowDC(window);
      if (!dc) return nullptr;
      // wParam 0 or 1: the whole frame; else the update region, in screen
      // coordinates, cuts the DC.
      if (wParam > 1 && GetObjectType(reinterpret_cast<HGDIOBJ>(wParam)) == OBJ_REGION) {
        RECT frame{};
        // The region in wParam belongs to the message, so a copy is shifted instead. With a window
        // at (200, 100), a screen point (210, 105) becomes (10, 5), which is what a window DC
        // expects.
        HRGN cut = CreateRectRgn(0, 0, 0, 0);
        if (cut && GetWindowRect(window, &frame) &&
            CombineRgn(cut, reinterpret_cast<HRGN>(wParam), nullptr, RGN_COPY) != RGN_ERROR) {
          OffsetRgn(cut, -frame.left, -frame.top);
          ExtSelectClipRgn(dc, cut, RGN_AND);
        }
        // ExtSelectClipRgn works from a copy of the region, so it can be deleted while the DC
        // stays clipped.
        if (cut) DeleteObject(cut);
      }
      break;
    }
    case WM_PRINT:
    case WM_PRINTCLIENT:
      // The control paints its client area itself, here.
      DefWindowProcA(window, message, wParam, lParam & ~(PRF_CLIENT | PRF_ERASEBKGND | PRF_CHILDREN));
      // Printing messages carry their DC in wParam just as WM_ERASEBKGND does. That DC is the
      // sender's, so the closing call never releases it.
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
  // Assigns rather than adds, so pushed replaces hot. A pushed control under the cursor that also
  // has the focus gives 0x20000002, not 0x20000003.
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
  // The message reads the wanted part of the item from `left` and then overwrites the whole
  // rectangle, so this must be set before each send.
  r.left = LVIR_BOUNDS;
  if (!SendMessageA(listView, LVM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r))) return;
  r.left -= 10;
  InvalidateRect(listView, &r, FALSE);
}

ListViewItem* ListViewHitTestAtCursor(HWND listView) {
  if (!IsOwnWindow(listView)) return nullptr;
  POINT cursor{};
  if (!GetCursorPos(&cursor) || !ScreenToClient(listView, &cursor)) return nullptr;
  LVHITTESTINFO hit{};
  hit.pt = cursor;
  const LRESULT index = SendMessageA(listView, LVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
  if (index < 0) return nullptr;
  RECT icon{};
  icon.left = LVIR_ICON;
  if (!SendMessageA(listView, LVM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&icon)))
    return nullptr;
  // The right and bottom edges are exclusive: with the icon at x = 4, cursor positions 4 to 19
  // count.
  if (cursor.x < icon.left || cursor.x >= icon.left + 16 || cursor.y < icon.top || cursor.y >= icon.top + 16)
    return nullptr;
  auto* record = reinterpret_cast<ListViewItem*>(ListViewGetItemParam(static_cast<int>(index), listView, 0));
  // The item parameter may be something other than a record, so its kind is checked before
  // `checkBox` is read.
  return IsListViewItemRecord(record) && record->checkBox ? record : nullptr;
}

namespace control_draw {

// Climbs from the item to the first item data of the wanted kind (see
// TreeViewFindItemRecord).
void* FindTreeRecord(HTREEITEM item, HWND tree, bool (*wanted)(const void*), bool (*other)(const void*)) {
  if (!IsOwnWindow(tree)) return nullptr;
  // The depth limit ends the climb even if the parent links never run out.
  for (int depth = 0; item && depth < 4096; ++depth) {
    void* data = TreeViewGetItemData(item, tree);
    // Null data ends the search at once with null; the parents are not tried.
    if (data == nullptr || wanted(data)) return data;
    if (!other(data)) return nullptr;
    item = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_PARENT, reinterpret_cast<LPARAM>(item)));
  }
  return nullptr;
}

// The whole row of a tree item (TVM_GETITEMRECT takes the item in the
// rectangle's place).
bool TreeItemRow(HWND tree, HTREEITEM item, RECT* row) {
  if (!item) return false;
  static_assert(sizeof(RECT) >= sizeof(HTREEITEM), "the item fits the rectangle");
  // The item handle travels in the first bytes of the rectangle, which the control replaces with
  // the row.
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

TreeViewItem* TreeViewFindItemRecord(HTREEITEM item, HWND treeView) {
  return static_cast<TreeViewItem*>(
      control_draw::FindTreeRecord(item, treeView, IsTreeViewItemRecord, IsTreeViewDataItemRecord));
}

TreeViewDataItem* TreeViewFindItemRecord2(HTREEITEM item, HWND treeView) {
  return static_cast<TreeViewDataItem*>(
      control_draw::FindTreeRecord(item, treeView, IsTreeViewDataItemRecord, IsTreeViewItemRecord));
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
    // Stops at the first row not wholly inside. With a client height of 100 and rows of 18
    // starting at 0, the fifth row (72 to 90) is the answer, as the sixth ends at 108. The first
    // visible item is kept even if it is cut off itself.
    if (!control_draw::TreeItemRow(treeView, candidate, &r) || r.top < client.top || r.bottom > client.bottom) break;
    item = candidate;
    at = r;
  }
  if (row) *row = at;
  return item;
}

void WindowDestroyToolTipAndAppBar(QORBASEWINDOW* base) {
  if (!base) return;
  if (HWND tip = base->toolTip) {
    // Cleared before the destruction, so that code running during it, or a second call, no longer
    // finds the window.
    base->toolTip = nullptr;
    DestroyWindowCrossThread(tip, FALSE);
  }
  if (base->window && GetOwnWindowProp(base->window, kAppBarProperty)) AppBarRegister(base->window, FALSE);
}

SharedHandle<QORBASECONTAINER> FindOwnerContainer(HWND window) {
  for (int depth = 0; window && IsOwnWindow(window) && depth < 256; ++depth) {
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
    if (base.HasObject() && base->container.HasObject()) return base->container;
    window = GetNonDesktopOwner(window);
  }
  // Also reached when the starting window is null or belongs to another process.
  return GetBaseContainer(QORIBCMainContainerWindow());
}

INT_PTR BlankScreenDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT:
    case WM_ERASEBKGND:
    case WM_NCPAINT:
    case WM_PRINT:
    case WM_PRINTCLIENT: {
      PAINTSTRUCT paint{};
      RECT area{};
      HDC dc = BeginPaintForMessage(message, dialog, wParam, lParam, &paint, &area);
      // EndPaintForMessage leaves a WM_PAINT context alone, so EndPaint has to close it here.
      if (message == WM_PAINT) {
        if (dc) EndPaint(dialog, &paint);
      } else {
        EndPaintForMessage(message, &dc, dialog);
      }
      // A nonzero answer marks the message as handled, which keeps the dialog's default painting
      // from running.
      return 1;
    }
    default:
      return 0;
  }
}
