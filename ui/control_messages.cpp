// Child-control messages of the container router (see control_messages.h).
#include "ui/control_messages.h"

#include <plat/dialog.h>
#include <plat/stdctl.h>

#include "ui/image_stream.h"
#include "ui/menu_records.h"
#include "ui/text_out.h"
#include "ui/tree_keys.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_state.h"

namespace {

constexpr UINT kComboSetEditSel = 0x0142;  // CB_SETEDITSEL
constexpr char kEmbeddedEditProp[] = "EMBEDEDIT";

LRESULT CallPrevious(WNDPROC previous, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return previous != nullptr ? CallWindowProcA(previous, hwnd, msg, wParam, lParam)
                             : DefWindowProcA(hwnd, msg, wParam, lParam);
}

bool IsTreeControl(HWND w) { return IsWindowOfClass(w, "SysTreeView32") || IsWindowOfClass(w, "TREEVIEW"); }

bool InCombo(HWND w) {
  HWND parent = GetNonDesktopParent(w);
  return parent != nullptr && IsWindowOfClass(parent, "COMBOBOX");
}

// The combo box's own edit ignores selections while its window is being
// sized or its top-level window is hidden.
bool EmbeddedEditHoldsSelection(HWND edit) {
  HWND parent = GetNonDesktopParent(edit);
  if (parent == nullptr || GetOwnWindowProp(parent, kEmbeddedEditProp) == nullptr) return false;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(edit);
  if (!base.HasObject()) return false;
  return base->sizing != 0 || !IsWindowVisible(GetTopLevelWindow(edit));
}

// Focus changes of edits: an edit of a combo box selects all of its text on
// focus and nothing on leaving it; another edit selects all (a menu's edit
// box also repaints its parent).
LRESULT EditFocus(HWND edit, UINT msg, WPARAM wParam, LPARAM lParam, WNDPROC previous) {
  if (InCombo(edit)) {
    const LRESULT answer = CallPrevious(previous, edit, msg, wParam, lParam);
    PostMessageA(GetNonDesktopParent(edit), kComboSetEditSel, 0,
                 msg == WM_SETFOCUS ? static_cast<LPARAM>(0xFFFF0000u) : static_cast<LPARAM>(-1));
    return answer;
  }
  PostMessageA(edit, EM_SETSEL, 0, -1);
  if (GetOwnWindowProp(edit, "MENUEDITBOX") != nullptr) InvalidateWindow(GetNonDesktopParent(edit));
  return CallPrevious(previous, edit, msg, wParam, lParam);
}

}  // namespace

bool QORRouteControlMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, WNDPROC previous, LRESULT* result) {
  switch (msg) {
    case WM_NULL:
      InvalidateWindow(hwnd);
      return false;
    case WM_SETTEXT:
      RemoveTextOutRecord(hwnd);
      *result = CallPrevious(previous, hwnd, msg, wParam, lParam);
      InvalidateWindow(hwnd);
      return true;
    case EM_SETSEL:
      if (!EmbeddedEditHoldsSelection(hwnd)) return false;
      *result = 0;
      return true;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      if (!IsWindowOfClass(hwnd, "EDIT")) return false;
      if (msg == WM_SETFOCUS && WindowFireUserInputEnabled(hwnd) == 0) {
        *result = 0;
        return true;
      }
      InvalidateWindow(hwnd);
      *result = EditFocus(hwnd, msg, wParam, lParam, previous);
      return true;
    case WM_GETDLGCODE:
      *result = static_cast<LRESULT>(GetControlDialogCode(hwnd));
      if (IsDialogClassWindow(hwnd)) SetWindowLongPtrA(hwnd, DWLP_MSGRESULT, *result);
      return true;
    case WM_WINDOWPOSCHANGING:
      // The combo box's edit sits right of its 18-pixel image column.
      if (auto* pos = reinterpret_cast<WINDOWPOS*>(lParam); pos != nullptr && InCombo(hwnd)) {
        pos->x = 18;
        pos->cx -= 18;
        pos->cy += 1;
      }
      return false;
    case WM_HSCROLL:
    case WM_VSCROLL:
      HidePopupMenu(hwnd);
      *result = CallPrevious(previous, hwnd, msg, wParam, lParam);
      if (IsTreeControl(hwnd)) {
        if (HWND parent = GetNonDesktopParent(hwnd))
          if (HWND bar = GetDlgItem(parent, static_cast<int>(kRelatedScrollBarId))) InvalidateRect(bar, nullptr, FALSE);
      }
      return true;
    default:
      if (IsTreeKeyMessage(msg) && IsTreeControl(hwnd)) {
        *result = TreeKeyHandler(nullptr, hwnd, previous, msg, wParam, lParam);
        return true;
      }
      return false;
  }
}
