// Standard messages of routed windows (see router_standard.h).
#include "ui/router_standard.h"

#include "script/return_data.h"
#include "ui/color_text.h"
#include "ui/container_record.h"
#include "ui/control_notify.h"
#include "ui/input_checks.h"
#include "ui/keyboard_input.h"
#include "ui/message_box_place.h"
#include "ui/registered_messages.h"
#include "ui/router.h"
#include "ui/window_events.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"
#include "ui/window_state.h"

#include <plat/boxes.h>
#include <plat/clipboard.h>
#include <plat/gdi.h>
#include <plat/header.h>
#include <plat/listview.h>
#include <plat/stdctl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// The move loop of the window layer, from the cursor.
void MoveFromCursor(HWND topLevel) {
  ReleaseCapture();
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  SendMessageA(topLevel, WM_SYSCOMMAND, SC_MOVE | HTCAPTION,
               MAKELONG(static_cast<WORD>(cursor.x), static_cast<WORD>(cursor.y)));
}

std::atomic<QORStartWindowDragProc> g_startDrag{MoveFromCursor};
std::atomic<QORTrackEditMenuProc> g_trackEditMenu{nullptr};

constexpr LONG kPasswordMagic = 23310;
constexpr UINT kUndo = 0x304, kCut = 0x300, kCopy = 0x301, kPaste = 0x302, kClear = 0x303;
constexpr UINT kEditCanUndo = 0x00C6;  // EM_CANUNDO

bool Marked(HWND w, const char* name) { return GetPropA(w, name) != nullptr; }

bool IsTreeView(HWND w) { return IsWindowOfClass(w, "SysTreeView32") || IsWindowOfClass(w, "TREEVIEW"); }

bool PrimaryButtonDown() {
  const int vk = GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
  return (GetAsyncKeyState(vk) & 0x8000) != 0;
}

void RaiseContainerInts(HWND target, const WCHAR* name, std::initializer_list<LONG> values) {
  JSARRAY args;
  for (LONG v : values) QORArgListAddInt(&args, v, QORARG_END);
  QORRaiseWindowEvent(target, name, &args, nullptr, QOREVENT_NOWAIT);
  QORArgListClear(&args);
}

void RaiseContainerBool(HWND target, const WCHAR* name, bool value) {
  JSARRAY args;
  QORArgListAddBool(&args, value ? TRUE : FALSE, QORARG_END);
  QORRaiseWindowEvent(target, name, &args, nullptr, QOREVENT_NOWAIT);
  QORArgListClear(&args);
}

HWND ContainerTarget(HWND hwnd) {
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(hwnd);
  return QORBaseContainerIsUsable(c) ? c->window : nullptr;
}

// The mouse-button messages and the script event each gives.
const WCHAR* MouseEventName(UINT msg) {
  switch (msg) {
    case WM_LBUTTONDOWN:
    case WM_NCLBUTTONDOWN:
      return u"QOROnMouseLeftButtonDown";
    case WM_LBUTTONUP:
    case WM_NCLBUTTONUP:
      return u"QOROnMouseLeftButtonUp";
    case WM_LBUTTONDBLCLK:
    case WM_NCLBUTTONDBLCLK:
      return u"QOROnContainerDblClick";
    case WM_RBUTTONDOWN:
    case WM_NCRBUTTONDOWN:
      return u"QOROnMouseRightButtonDown";
    case WM_RBUTTONUP:
    case 0x00A5:  // WM_NCRBUTTONUP
      return u"QOROnMouseRightButtonUp";
    default:
      return nullptr;
  }
}

bool CursorStillOver(HWND hwnd);

LRESULT CallDefault(WNDPROC previous, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return previous != nullptr ? CallWindowProcA(previous, hwnd, msg, wParam, lParam)
                             : DefWindowProcA(hwnd, msg, wParam, lParam);
}

// A header released on an item (not a divider, not outside) tells its list
// view's parent side as a column click, sent by the list view.
void HeaderColumnClick(HWND header) {
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  ScreenToClient(header, &cursor);
  HDHITTESTINFO hit{};
  hit.pt = cursor;
  SendMessageA(header, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit));
  constexpr UINT kOff = HHT_NOWHERE | HHT_ONDIVIDER | 0x0008u /* HHT_ONDIVOPEN */ | 0x0F00u;
  if (hit.iItem < 0 || (hit.flags & kOff) != 0) return;
  HWND list = GetNonDesktopParent(header);
  if (list == nullptr || !(IsWindowOfClass(list, "SysListView32") || IsWindowOfClass(list, "LISTVIEW"))) return;
  NMLISTVIEW notice{};
  notice.hdr.hwndFrom = list;
  notice.hdr.idFrom = static_cast<UINT_PTR>(GetDlgCtrlID(list));
  notice.hdr.code = static_cast<UINT>(LVN_COLUMNCLICK);
  notice.iItem = -1;
  notice.iSubItem = hit.iItem;
  SendMessageA(list, WM_NOTIFY, notice.hdr.idFrom, reinterpret_cast<LPARAM>(&notice));
}

// A button that keeps a check mark: a check box by its style or by the
// container's mark (push buttons keep their look).
bool IsCheckButton(HWND button) {
  const DWORD type = static_cast<DWORD>(GetWindowLongPtrA(button, GWL_STYLE)) & BS_TYPEMASK;
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || GetPropA(button, "BUTTON::CHECKBOX") != nullptr;
}

// The left button released (the event not vetoed). Over the same window: a
// "NOACTIVATE" window's button is shown released and its command posted to
// its parent, any other check button toggles its check mark; a header reports a
// column click. (Links of marked-up text windows follow in their own
// procedure.)
bool LeftButtonUp(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, WNDPROC previous, LRESULT* result) {
  if (CursorStillOver(hwnd)) {
    if (IsWindowOfClass(hwnd, "BUTTON")) {
      if (NoActivateButtonState(3, hwnd) == 0 && IsCheckButton(hwnd)) {
        SetCheckedMark(hwnd, GetPropA(hwnd, "checked") == nullptr);
        InvalidateWindow(hwnd);
      }
      return false;
    }
    if (IsWindowOfClass(hwnd, "SysHeader32")) {
      *result = CallDefault(previous, hwnd, msg, wParam, lParam);
      HeaderColumnClick(hwnd);
      return true;
    }
  }
  return false;
}

// Mouse buttons: the gate, then the event with its veto. True when answered.
bool MouseButton(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, WNDPROC previous, LRESULT* result) {
  const WCHAR* name = MouseEventName(msg);
  if (name == nullptr) return false;
  if (IsIEServerActivating(FindBaseContainerWindow(hwnd))) return false;
  if (WindowFireUserInputEnabled(hwnd) == 0) {
    MessageBeep(MB_ICONASTERISK);
    *result = 0;
    return true;
  }
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(FindBaseContainerWindow(hwnd));
  const bool doubleClick = msg == WM_LBUTTONDBLCLK || msg == WM_NCLBUTTONDBLCLK;
  const bool press = msg == WM_LBUTTONDOWN || msg == WM_NCLBUTTONDOWN || msg == WM_RBUTTONDOWN ||
                     msg == WM_NCRBUTTONDOWN || doubleClick;
  if (press && QORBaseContainerIsUsable(c)) QORHideTrackingTipsFor(128);
  const bool fire = QORBaseContainerIsUsable(c) && (doubleClick || (c->flags & QORWB_ALLOWSQOR) != 0);
  if (fire && FireContainerMouseEvent(hwnd, name, c) == QORANSWER_CANCEL) {
    *result = 0;
    return true;
  }
  if (fire && (msg == WM_LBUTTONDOWN || msg == WM_NCLBUTTONDOWN)) {
    if (IsWindowOfClass(hwnd, "Internet Explorer_Server")) {
      // The press point of a possible drag.
      GetCursorPos(&c->pressPoint);
    } else if (GetFocus() != hwnd) {
      SetFocusSelectAll(hwnd);
    }
  }
  if (msg == WM_LBUTTONUP || msg == WM_NCLBUTTONUP) return LeftButtonUp(hwnd, msg, wParam, lParam, previous, result);
  return false;
}

// Mouse movement on the browser window: the move event and the drag start.
bool MouseMove(HWND hwnd, LRESULT* result) {
  if (!IsWindowOfClass(hwnd, "Internet Explorer_Server")) return false;
  HWND host = FindBaseContainerWindow(hwnd);
  if (IsIEServerActivating(host)) return false;
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(host);
  if (!QORBaseContainerIsUsable(c)) return false;
  // The page that asked for them hears the moves, and may veto them.
  if (c->mouseMoveEvents.load() != 0 &&
      FireContainerMouseEvent(hwnd, u"QOROnContainerMouseMove", c) == QORANSWER_CANCEL) {
    *result = 0;
    return true;
  }
  if ((c->flags & QORWB_ALLOWSQOR) == 0) return false;
  if (!PrimaryButtonDown()) {
    c->pressPoint = POINT{-1, -1};
    return false;
  }
  if (c->pressPoint.x == -1 && c->pressPoint.y == -1) return false;
  int x = c->pressPoint.x, y = c->pressPoint.y;
  if (PressPointStillValid(&x, &y)) return false;
  c->pressPoint = POINT{-1, -1};
  if (FireContainerMouseEvent(hwnd, u"QOROnMouseStartMoving", c) == QORANSWER_CONTINUE) {
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(hwnd);
    const bool fixed = base.HasObject() && (base->windowFlags & QORWF_NOMOVESIZE) != 0;
    if (!fixed) StartWindowDrag(hwnd);
  }
  *result = 0;
  return true;
}

// Wheel on a tree view: whole notches of the accumulated delta become line
// scrolls; the remainder keeps its sign.
LRESULT TreeWheel(HWND hwnd, WPARAM wParam) {
  const auto delta = static_cast<short>((wParam >> 16) & 0xFFFF);
  LONG sum = static_cast<LONG>(reinterpret_cast<intptr_t>(GetPropA(hwnd, "MOUSEWHEEL::DELTA"))) + delta;
  while (std::abs(sum) >= 120) {
    PostMessageA(hwnd, WM_VSCROLL, sum > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
    sum += sum > 0 ? -120 : 120;
  }
  SetPropA(hwnd, "MOUSEWHEEL::DELTA", reinterpret_cast<HANDLE>(static_cast<intptr_t>(sum)));
  return 0;
}

// Whether text is on the clipboard for "Colar".
bool EditClipboardHasText() { return IsClipboardFormatAvailable(CF_TEXT) != FALSE; }

// The edit context menu of an edit control: the operations it can do now,
// shown through the installed menu tracker.
void EditContextMenu(HWND edit) {
  DWORD start = 0, end = 0;
  SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
  const bool canUndo = SendMessageA(edit, kEditCanUndo, 0, 0) != 0;
  const bool selection = start != end;
  const QORTrackEditMenuProc track = g_trackEditMenu.load();
  if (track != nullptr) track(edit, EditContextMenuItems(canUndo, selection, EditClipboardHasText()));
}

constexpr LRESULT kHitTransparent = -1;  // HTTRANSPARENT

// Whether the window under the cursor is this window.
bool CursorStillOver(HWND hwnd) {
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  return WindowFromPoint(cursor) == hwnd;
}

// The window that draws this window's simulated scroll bar, when alive.
bool HasLiveScrollSimulator(HWND hwnd) {
  auto* simulator = static_cast<HWND>(GetPropA(hwnd, "SCROLLBAR:SIMULATE"));
  return simulator != nullptr && IsWindow(simulator);
}

// The background of a splash window: its cover and image (ids 2002 and
// 2003) draw nothing; any other window but the browser host is filled with
// the first background value of the container's skin (the window's own
// without a container), opaque white without a skin of layers. False:
// the default.
bool SplashBackground(HWND hwnd, HDC dc) {
  const int id = GetDlgCtrlID(hwnd);
  if (id == 2002 || id == 2003) return true;
  if (id == kBrowserHostControlId || dc == nullptr) return false;
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(hwnd);
  SharedHandle<QORBASESKIN> skin = QORBaseContainerIsUsable(c) && c->skin.HasObject() ? c->skin : GetWindowBaseSkin(hwnd);
  const DWORD back = skin.HasObject() && skin->layerCount > 0 ? skin->Colors(0, 0).back : 0xFFFFFFFFu;
  RECT box{0, 0, 0, 0};
  if (GetClipBox(dc, &box) == NULLREGION || box.right <= box.left) GetClientRect(hwnd, &box);
  if (HBRUSH fill = CreateSolidBrush(ColorToColorRef(back))) {
    FillRect(dc, &box, fill);
    DeleteObject(fill);
  }
  return true;
}

// Background erase: true with *result when answered here (1: erased).
bool EraseBackground(HWND hwnd, WPARAM wParam, LRESULT* result) {
  auto dc = reinterpret_cast<HDC>(wParam);
  *result = 1;
  if (Marked(hwnd, "PAINT:DISABLED")) return true;
  if (Marked(hwnd, "QORSPLASH") && SplashBackground(hwnd, dc)) return true;
  if (HasLiveScrollSimulator(hwnd)) return true;
  if (QORPaintFrozenSnapshot(hwnd, dc)) return true;
  if (Marked(hwnd, "PAINTING::DEFAULT")) return false;
  if (Marked(hwnd, "QORCNAVIGATIONERROR")) {
    // A navigation error covers the whole window.
    RECT area{0, 0, 0, 0};
    GetClientRect(hwnd, &area);
    if (HBRUSH fill = CreateSolidBrush(0x00FF0000)) {
      FillRect(dc, &area, fill);
      DeleteObject(fill);
    }
    return true;
  }
  if (Marked(hwnd, "PAINTING::NO") || Marked(hwnd, "NOPAINTBACKGROUND")) return true;
  // A transparent tree shows its behaviour's background or the skin behind it.
  if (IsTreeView(hwnd) && Marked(hwnd, "TRANSPARENT")) {
    QOREraseTransparentTree(hwnd, dc);
    return true;
  }
  // Transparent windows and container windows show their skin, or the
  // skin behind them, over the area to erase.
  if (Marked(hwnd, "TRANSPARENT") || QORBaseContainerIsUsable(GetBaseContainer(hwnd))) {
    RECT box{0, 0, 0, 0};
    if (dc == nullptr || GetClipBox(dc, &box) == NULLREGION || box.right <= box.left) GetClientRect(hwnd, &box);
    return QORPaintWindowBackground(hwnd, dc, box);
  }
  return false;
}

// The client area of a menu's edit: one pixel in on the left and top. A
// tree whose scroll bar is simulated has its companion follow the new size
// (the system's bars take no room from the client area here, so the tree
// needs no widening).
bool CalcClientSize(HWND hwnd, WPARAM wParam, LPARAM lParam, WNDPROC previous, LRESULT* result) {
  if (IsTreeView(hwnd) && Marked(hwnd, "SCROLLBAR:NO")) {
    PostMessageA(hwnd, QORMessageId(QORMsg::AdjustRelatedScroll), 0, 0);
    return false;
  }
  if (!IsWindowOfClass(hwnd, "EDIT") || !Marked(hwnd, "MENUEDITBOX")) return false;
  *result = previous != nullptr ? CallWindowProcA(previous, hwnd, WM_NCCALCSIZE, wParam, lParam)
                                : DefWindowProcA(hwnd, WM_NCCALCSIZE, wParam, lParam);
  if (auto* area = reinterpret_cast<RECT*>(lParam)) {
    area->left += 1;
    area->top += 1;
  }
  return true;
}

}  // namespace

QORStartWindowDragProc QORSetStartWindowDragProc(QORStartWindowDragProc proc) {
  return g_startDrag.exchange(proc != nullptr ? proc : MoveFromCursor);
}

void StartWindowDrag(HWND window) {
  if (const QORStartWindowDragProc drag = g_startDrag.load()) drag(GetTopLevelWindow(window));
}
QORTrackEditMenuProc QORSetTrackEditMenuProc(QORTrackEditMenuProc proc) { return g_trackEditMenu.exchange(proc); }

std::vector<UINT> EditContextMenuItems(bool canUndo, bool selection, bool clipboardText) {
  std::vector<UINT> items;
  if (canUndo) items.insert(items.end(), {kUndo, 0});
  if (selection) items.insert(items.end(), {kCopy, kCut, 0});
  if (clipboardText) items.push_back(kPaste);
  if (selection) items.push_back(kClear);
  items.push_back(0);
  return items;
}

bool QORPaintFrozenSnapshot(HWND hwnd, HDC dc) {
  if (dc == nullptr || GetPropA(hwnd, "PAINT:DISABLED") != nullptr || GetPropA(hwnd, "QORSPLASH") != nullptr)
    return false;
  auto* snapshot = static_cast<HBITMAP>(GetOwnWindowProp(hwnd, kQORFrozenPaintingProperty));
  if (snapshot == nullptr) return false;
  BITMAP info{};
  RECT area{0, 0, 0, 0};
  if (GetObjectA(snapshot, sizeof info, &info) == 0 || !GetClientRect(hwnd, &area)) return false;
  HDC memory = CreateCompatibleDC(dc);
  if (memory == nullptr) return false;
  HGDIOBJ previous = SelectObject(memory, snapshot);
  StretchBlt(dc, 0, 0, area.right - area.left, area.bottom - area.top, memory, 0, 0, info.bmWidth, info.bmHeight,
             SRCCOPY);
  SelectObject(memory, previous);
  DeleteDC(memory);
  return true;
}

bool QORRouteStandardMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, WNDPROC previous, LRESULT* result) {
  switch (msg) {
    case WM_ERASEBKGND:
      return EraseBackground(hwnd, wParam, result);
    case WM_NULL:
      InvalidateWindow(hwnd);
      return false;
    case WM_SETCURSOR:
      // The cursor the window's skin or cursor marks ask for.
      if (UpdateWindowCursor(reinterpret_cast<HWND>(wParam)) == 0) return false;
      *result = 1;
      return true;
    case WM_NCPAINT:
      if (!Marked(hwnd, "PAINT:DISABLED")) return false;
      *result = 1;
      return true;
    case WM_NCCALCSIZE:
      return CalcClientSize(hwnd, wParam, lParam, previous, result);
    case WM_NCHITTEST:
      // A simulated scroll bar, and a control's skin where no layer of it
      // shows, let the click through to the windows beneath. (Top-level
      // windows test their skins in their own procedures.)
      if (!Marked(hwnd, "SCROLLBAR:SIMULATE") &&
          ((GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_CHILD) == 0 || !QORSkinLetsClickThrough(hwnd)))
        return false;
      *result = kHitTransparent;
      return true;
    case WM_MOUSEACTIVATE:
      if (IsIEServerActivating(FindBaseContainerWindow(hwnd)) || !IsWindowOfClass(hwnd, "BUTTON") ||
          NoActivateButtonState(1, hwnd) == 0)
        return false;
      *result = MA_NOACTIVATEANDEAT;
      return true;
    case WM_TIMER:
      // A held button of a "NOACTIVATE" window looks pressed while the cursor is on it.
      if (IsWindowOfClass(hwnd, "BUTTON")) NoActivateButtonState(0, hwnd);
      return false;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_SYSKEYDOWN:
    case WM_SYSCHAR:
    case WM_PASTE:
      if (WindowKeyboardInput(hwnd, previous, msg, wParam, lParam) == 0) {
        *result = 0;
        return true;
      }
      return false;
    case WM_SETFOCUS:
      if (WindowFireUserInputEnabled(hwnd) == 0) {
        *result = 0;
        return true;
      }
      InvalidateWindow(hwnd);
      return false;
    case WM_MOUSEMOVE:
      return MouseMove(hwnd, result);
    case WM_MOUSEWHEEL:
      if (IsIEServerActivating(FindBaseContainerWindow(hwnd))) {
        *result = 0;
        return true;
      }
      if (!IsTreeView(hwnd)) return false;
      *result = TreeWheel(hwnd, wParam);
      return true;
    case WM_GETTEXT:
      // A password edit gives its text only to the program itself.
      if (IsWindowOfClass(hwnd, "EDIT") && (GetWindowLongPtrA(hwnd, GWL_STYLE) & ES_PASSWORD) != 0 &&
          reinterpret_cast<intptr_t>(GetPropA(hwnd, "PASSWORDMAGICNUMBER")) != kPasswordMagic) {
        *result = 0;
        return true;
      }
      return false;
    case WM_CONTEXTMENU:
      if (!IsWindowOfClass(hwnd, "EDIT") && !IsWindowOfClass(hwnd, "RICHEDIT20A")) return false;
      EditContextMenu(hwnd);
      *result = 0;
      return true;
    case BM_SETCHECK:
      SetCheckedMark(hwnd, wParam != 0);
      InvalidateWindow(hwnd);
      return false;
    case BM_GETCHECK:
      *result = GetPropA(hwnd, "checked") != nullptr ? 1 : 0;
      return true;
    case WM_WINDOWPOSCHANGING: {
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      if (pos == nullptr) return false;
      if (HWND target = ContainerTarget(hwnd)) {
        if ((pos->flags & SWP_SHOWWINDOW) != 0) RaiseContainerBool(target, u"QOROnBeforeContainerVisible", true);
        if ((pos->flags & SWP_HIDEWINDOW) != 0) RaiseContainerBool(target, u"QOROnBeforeContainerVisible", false);
      }
      // Every z-order change goes to the top for a "TOPMOST" window, else to the bottom.
      pos->hwndInsertAfter = GetPropA(hwnd, "TOPMOST") != nullptr ? HWND_TOP : HWND_BOTTOM;
      return false;
    }
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      HWND target = ContainerTarget(hwnd);
      if (pos != nullptr && target != nullptr) {
        if ((pos->flags & (SWP_SHOWWINDOW | SWP_HIDEWINDOW)) != 0) QORHideTrackingTipsFor(8);
        if ((pos->flags & SWP_SHOWWINDOW) != 0) RaiseContainerBool(target, u"QOROnAfterContainerVisible", true);
        if ((pos->flags & SWP_HIDEWINDOW) != 0) RaiseContainerBool(target, u"QOROnAfterContainerVisible", false);
      }
      return false;
    }
    case WM_MOVE:
    case WM_SIZE:
      QORHideTrackingTipsFor(4);
      LayoutContainerContent(hwnd);
      if (HWND target = ContainerTarget(hwnd)) {
        // Positions are signed (a window left of the screen reports x < 0);
        // sizes are unsigned.
        const bool move = msg == WM_MOVE;
        const LONG x = move ? static_cast<short>(lParam & 0xFFFF) : static_cast<LONG>(lParam & 0xFFFF);
        const LONG y = move ? static_cast<short>((lParam >> 16) & 0xFFFF) : static_cast<LONG>((lParam >> 16) & 0xFFFF);
        RaiseContainerInts(target, msg == WM_MOVE ? u"QOROnContainerMoved" : u"QOROnContainerSized",
                  {x, y, static_cast<LONG>(wParam)});
      }
      return false;
    default: {
      return MouseButton(hwnd, msg, wParam, lParam, previous, result);
    }
  }
}
