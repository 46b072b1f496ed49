// The menu window.
#include "ui/menu_window.h"

#include "core/input.h"
#include "core/wndtimer.h"
#include "ui/memory_dc.h"
#include "ui/menu_tracking.h"
#include "ui/registered_messages.h"
#include "ui/subclass.h"
#include "ui/text_out.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/stdctl.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Builds, places, paints and takes down the popup window of a menu record. NewMenuWindow ties a
// window to the record, MenuCreateChildren adds a list box between two scroll buttons,
// MenuFillList gives the list one entry per item, and MenuPlaceWindow measures and positions the
// whole; the later steps need the window, and filling needs the list. Each entry carries only an
// item index, which measuring and drawing turn back into the item before calling the installed
// painter. MenuWindowMessage routes the window's messages here, and a hide ends in MenuOnHide,
// which resets the record and drops the window.
constexpr DWORD kMenuListStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN | LBS_NOTIFY | LBS_SORT |
                                 LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT | LBS_WANTKEYBOARDINPUT;
constexpr DWORD kMenuButtonStyle = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | BS_PUSHBUTTON;

// The painter's callbacks can be swapped while menus exist, so code that calls one loads it once
// into a local: the null test and the call then use the same pointer.
std::atomic<MenuTextSize (*)(const MenuItem&)> g_menuMeasure{nullptr};
std::atomic<BOOL (*)(HDC, MenuItem*, const RECT&, UINT, const MenuPaintContext&)> g_menuPaint{nullptr};
std::atomic<void (*)(void*)> g_menuLayoutRelease{nullptr};
std::atomic<bool (*)(HDC, HWND, const RECT&, bool)> g_menuPaintArrow{nullptr};

HWND MenuChild(HWND window, int id) { return window != nullptr ? GetDlgItem(window, id) : nullptr; }

HWND MakeMenuChild(HWND window, const char* cls, DWORD style, int id) {
  // The child starts at zero size because MenuApplyPlacement gives it its real place later. For a
  // child window the menu argument carries the control id, which MenuChild looks up.
  return CreateWindowExA(0, cls, "", style, 0, 0, 0, 0, window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                         nullptr, nullptr);
}

// The item of a list-box entry: its item data is the item's index.
MenuItem* MenuEntryItem(HWND listBox, LONG entry, MenuRecord** recordOut) {
  if (listBox == nullptr || entry < 0) return nullptr;
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr) return nullptr;
  if (recordOut != nullptr) *recordOut = record;
  const LRESULT data = SendMessageA(listBox, LB_GETITEMDATA, static_cast<WPARAM>(entry), 0);
  // A failed LB_GETITEMDATA answers LB_ERR, which is -1, so the sign test covers it. The upper
  // bound matters because the list can still hold indexes from before the record's items changed.
  if (data < 0 || static_cast<size_t>(data) >= record->items.size()) return nullptr;
  return record->items[static_cast<size_t>(data)].get();
}

// The rectangle holds x, y, width and height, not edges: {2, 10, 100, 200} puts the child at (2,
// 10), 100 wide and 200 high.
void MoveMenuChild(HWND child, const RECT& xywh) {
  if (child != nullptr) MoveWindow(child, xywh.left, xywh.top, xywh.right, xywh.bottom, TRUE);
}

constexpr DWORD kMenuExToolWindow = 0x00000080u;  // WS_EX_TOOLWINDOW

// The record's part of hiding: open sub-menu and attached menu hidden, state
// reset, a sub-menu's choice handed to its parent.
void MenuOnHide(HWND window) {
  MenuRecord* record = MenuRecordFromWindow(window);
  if (record == nullptr) return;
  // This test must come before MenuStateOnHide, which zeroes parentMenu and would make a sub-menu
  // look like a top-level menu.
  if (record->owningMenuWindow == nullptr && record->parentMenu == 0) HidePopupMenu(nullptr);
  if (HWND list = GetDlgItem(window, kMenuListId); list != nullptr && record->hoverTimer != 0)
    KillWindowTimerRef(&record->hoverTimer, list);
  record->hoverTimer = 0;
  bool haveCommand = false;
  LONG command = 0;
  LONG index = -1;
  if (HWND list = GetDlgItem(window, kMenuListId)) {
    // RemovePropA reads and clears in one step, so a choice left on the list is consumed by a
    // single hide.
    if (HANDLE chosen = RemovePropA(list, kMenuChosenCommandProp)) {
      haveCommand = true;
      command = static_cast<LONG>(reinterpret_cast<INT_PTR>(chosen));
    }
    // The property holds the index plus one, because a missing property reads as 0. A stored 1
    // therefore means index 0, and no property gives -1, no entry chosen.
    index = static_cast<LONG>(reinterpret_cast<INT_PTR>(RemovePropA(list, kMenuChosenIndexProp))) - 1;
    SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
  }
  // Kept aside because the next call zeroes record->parentMenu, and the parent's list still has to
  // be updated afterwards.
  const DWORD parentId = record->parentMenu;
  MenuStateOnHide(record, haveCommand, command, nullptr, index);
  // The parent of a sub-menu stops its hover timer and lights its own
  // current item again.
  if (MenuRecord* parent = MenuRecordFromId(parentId)) {
    if (HWND parentList = MenuListBox(parent)) {
      if (parent->hoverTimer != 0) KillWindowTimerRef(&parent->hoverTimer, parentList);
      // The parent's currentIndex survives MenuStateOnHide, so the row that opened this sub-menu
      // is selected again; a value of -1 clears the selection.
      SendMessageA(parentList, LB_SETCURSEL, static_cast<WPARAM>(parent->currentIndex), 0);
    }
    parent->hoverTimer = 0;
  }
  // Every hide ends the window: the next tracking makes a fresh one.
  if (record->menuWindow == window) {
    // Destruction is posted rather than done here because this runs inside the window's own
    // WM_WINDOWPOSCHANGED. Clearing menuWindow right away makes MenuShowWindow, MenuApplyPlacement
    // and MenuListBox treat the record as having no window.
    PostMessageA(window, QORMessageId(QORMsg::DestroyWnd), 0, 0);
    record->menuWindow = nullptr;
  }
}

MenuTextSize MenuMeasureWithPainter(const MenuItem& item, void*) {
  auto measure = g_menuMeasure.load();
  return measure != nullptr ? measure(item) : MenuTextSize{};
}

}  // namespace

// Collects the monitor, item sizes, skin borders, record settings and parent geometry into one
// input, lets MenuComputePlacement work out the result, then applies it. The record must not be
// null, since it is dereferenced without a test.
MenuPlacement MenuPlaceWindow(MenuRecord* record, POINT anchor) {
  MenuPlacementInput in;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  // The monitor under the cursor, else the whole virtual screen.
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  // The cursor chooses the monitor, not the anchor. DEFAULTTONULL makes a point outside every
  // monitor answer null, which selects the virtual-screen fallback.
  HMONITOR found = MonitorFromPoint(cursor, MONITOR_DEFAULTTONULL);
  if (found != nullptr && GetMonitorInfoA(found, &monitor)) {
    in.workArea = monitor.rcMonitor;
  } else {
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    // The virtual screen can start at negative coordinates, so the right and bottom edges are
    // origin plus size: x = -1920 with a width of 3840 gives a right edge of 1920.
    in.workArea = RECT{x, y, x + GetSystemMetrics(SM_CXVIRTUALSCREEN), y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }
  in.anchor = anchor;
  MenuMeasureItems(record, MenuMeasureWithPainter, nullptr, &in);
  // The skin's borders (the caption height is not known to the skin record).
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(record->menuWindow);
  const RECT margins = SkinContentMargins(skin.HasObject() ? skin.get() : nullptr);
  in.frame.left = margins.left;
  in.frame.top = margins.top;
  in.frame.right = margins.right;
  in.frame.bottom = margins.bottom;
  in.widthSetting = record->widthSetting;
  in.heightSetting = record->heightSetting;
  in.placementFlags = record->placementFlags;
  in.stateFlags = record->stateFlags;
  if (MenuRecord* parent = MenuRecordFromId(record->parentMenu)) {
    in.subMenu = true;
    HWND parentList = MenuListBox(parent);
    RECT item{};
    if (parentList != nullptr &&
        SendMessageA(parentList, LB_GETITEMRECT, static_cast<WPARAM>(record->indexInParent),
                     reinterpret_cast<LPARAM>(&item)) != LB_ERR) {
      // LB_GETITEMRECT answers in list coordinates. Mapping the RECT as two points to the null
      // window turns both corners into screen coordinates, the space the monitor rectangle uses.
      MapWindowPoints(parentList, nullptr, reinterpret_cast<POINT*>(&item), 2);
      in.parentItem = item;
    }
    in.parentIsMenuBar = parent->menuWindow != nullptr && GetPropA(parent->menuWindow, "VMAINMENU") != nullptr;
  }
  const MenuPlacement placement = MenuComputePlacement(in);
  MenuApplyPlacement(record, placement);
  return placement;
}

HWND NewMenuWindow(MenuRecord* record) {
  if (record == nullptr) return nullptr;
  // The creation parameter is the record's id, not its address; the WM_CREATE case stores it as a
  // window property. record->menuWindow is set only after this call returns, so messages sent
  // during creation do not find the window there yet.
  HWND window = CreateWindowExA(kMenuExToolWindow, "QORHS Menu Window", "", WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                                0, 0, 0, 0, nullptr, nullptr, nullptr,
                                reinterpret_cast<void*>(static_cast<UINT_PTR>(record->id)));
  if (window == nullptr) return nullptr;
  record->menuWindow = window;
  SetWindowTextA(window, "");
  MenuResetItemCaches(record);
  if (record->shadow) {
    // The drop shadow is a class style, so it is added to the bits already set on the window class
    // rather than to this window's own style.
    const ULONG_PTR style = GetClassLongPtrA(window, GCL_STYLE);
    SetClassLongPtrA(window, GCL_STYLE, static_cast<LONG_PTR>(style | CS_DROPSHADOW));
  }
  return window;
}

// Hiding has effects beyond visibility: the resulting WM_WINDOWPOSCHANGED runs MenuOnHide, which
// resets the record and clears menuWindow. A record without a window also answers 1, so the result
// does not tell whether anything was shown.
BOOL MenuShowWindow(MenuRecord* record, bool show) {
  if (record == nullptr || record->menuWindow == nullptr) return 1;
  if (show) {
    SetWindowPosSafe(record->menuWindow, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE, nullptr, 0, 0, 0, 0);
    SetWindowPosSafe(record->menuWindow, SWP_NOMOVE | SWP_NOSIZE, HWND_TOPMOST, 0, 0, 0, 0);
  } else {
    SetWindowPosSafe(record->menuWindow, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE, nullptr, 0, 0, 0, 0);
  }
  return 1;
}

// Returns the callbacks that were installed before, so a caller can put them back by passing them
// in again. The layout release function also goes to the item cache, which has to free layouts
// with the function that matches the painter.
MenuItemPainter MenuSetItemPainter(const MenuItemPainter& painter) {
  MenuItemPainter previous;
  previous.measure = g_menuMeasure.exchange(painter.measure);
  previous.paint = g_menuPaint.exchange(painter.paint);
  previous.freeLayout = g_menuLayoutRelease.exchange(painter.freeLayout);
  previous.paintArrow = g_menuPaintArrow.exchange(painter.paintArrow);
  MenuSetLayoutCacheFree(painter.freeLayout);
  return previous;
}

// A scroll button: transparent, marked for the router's arrow painting.
void MakeMenuScrollButton(HWND window, int id) {
  HWND button = MakeMenuChild(window, WC_BUTTONA, kMenuButtonStyle, id);
  if (button == nullptr) return;
  // The value 1 is only a marker; MenuPaintScrollButton tells up from down by which of the two
  // properties the button has.
  SetPropA(button, id == kMenuUpButtonId ? kMenuUpButtonProp : kMenuDownButtonProp, reinterpret_cast<HANDLE>(1));
  SetPropA(button, "TRANSPARENT", reinterpret_cast<HANDLE>(1));
  SubclassChildWindows(button, 0);
}

// Each child is created only if its id is not found, so a repeated call keeps existing children
// and adds just those that are absent.
void MenuCreateChildren(MenuRecord* record) {
  if (record == nullptr || record->menuWindow == nullptr) return;
  HWND window = record->menuWindow;
  if (MenuChild(window, kMenuUpButtonId) == nullptr) MakeMenuScrollButton(window, kMenuUpButtonId);
  if (MenuChild(window, kMenuListId) == nullptr) {
    if (HWND list = MakeMenuChild(window, WC_LISTBOXA, kMenuListStyle, kMenuListId)) {
      SetPropA(list, "VMENUCONTENT", reinterpret_cast<HANDLE>(1));
      // Item texts are marked-up text whose links hover and activate.
      CreateTextOutManager(list);
      MenuSubclassList(list);
    }
  }
  if (MenuChild(window, kMenuDownButtonId) == nullptr) MakeMenuScrollButton(window, kMenuDownButtonId);
}

// Answers true when the message was painted here. A message other than the three paint ones, an
// unmarked button or a parent without a record gives false and leaves *result untouched.
bool MenuPaintScrollButton(HWND button, UINT msg, WPARAM wParam, LRESULT* result) {
  if (msg != WM_PAINT && msg != WM_PRINT && msg != WM_PRINTCLIENT) return false;
  const bool up = GetPropA(button, kMenuUpButtonProp) != nullptr;
  if (!up && GetPropA(button, kMenuDownButtonProp) == nullptr) return false;
  HWND window = GetParent(button);
  if (MenuRecordFromWindow(window) == nullptr) return false;
  PAINTSTRUCT ps{};
  // WM_PAINT gets its device context from BeginPaint, while the print messages bring one in
  // wParam. The EndPaint below runs even when no buffer could be made, otherwise the area would
  // stay invalid and WM_PAINT would keep coming.
  HDC dc = msg == WM_PAINT ? BeginPaint(button, &ps) : reinterpret_cast<HDC>(wParam);
  RECT client{};
  GetClientRect(button, &client);
  QORMemoryDC buffer{};
  HDC memory = dc != nullptr && client.right > 0 && client.bottom > 0
                   ? CreateMemoryDC(dc, &client, &buffer, client.right, client.bottom, nullptr)
                   : nullptr;
  if (memory != nullptr) {
    // Behind the arrow: the menu window's own painting at the button's place.
    POINT at{0, 0};
    MapWindowPoints(button, window, &at, 1);
    POINT saved{0, 0};
    // Shifts the origin so the part of the window behind the button lands at the buffer's corner:
    // for a button at (0, 180), window row 180 is drawn on buffer row 0. The origin is restored
    // afterwards because the arrow is drawn in button coordinates.
    OffsetViewportOrgEx(memory, -at.x, -at.y, &saved);
    SendMessageA(window, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(memory), PRF_CLIENT);
    SetViewportOrgEx(memory, saved.x, saved.y, nullptr);
    if (auto arrow = g_menuPaintArrow.load()) arrow(memory, window, client, up);
    BlitImageSlot(&buffer, dc, FALSE);
  }
  if (msg == WM_PAINT) EndPaint(button, &ps);
  *result = 1;
  return true;
}

HWND MenuListBox(const MenuRecord* record) {
  return record != nullptr ? MenuChild(record->menuWindow, kMenuListId) : nullptr;
}

BOOL MenuFillList(MenuRecord* record) {
  HWND list = MenuListBox(record);
  if (list == nullptr) return 0;
  SendMessageA(list, LB_RESETCONTENT, 0, 0);
  // The list has no LBS_HASSTRINGS style, so LB_ADDSTRING stores this number as item data instead
  // of copying text. MenuEntryItem and MenuMeasureItem depend on it being the item's index.
  for (size_t i = 0; i < record->items.size(); ++i) SendMessageA(list, LB_ADDSTRING, 0, static_cast<LPARAM>(i));
  return 1;
}

// Expects the new item to be in record->items at the given index already. It remembers the old
// rows by item address, tidies and refills the list, then moves the selection, scroll position and
// sub-menu link to where those items now stand.
void MenuShowInsertedItem(MenuRecord* record, LONG index) {
  if (record == nullptr || record->menuWindow == nullptr || !IsWindow(record->menuWindow)) return;
  if (!GetWindowBaseSkin(record->menuWindow).HasObject()) return;
  HWND list = MenuListBox(record);
  if (list == nullptr) return;
  // The rows as shown before the insert, by item.
  std::vector<const MenuItem*> shown;
  // With X inserted at index 1 of A, B, C this collects A, B, C, so old row 1 is B and the lookup
  // below answers 2. The pointers are only compared, never dereferenced, because tidying may
  // remove an item.
  for (size_t i = 0; i < record->items.size(); ++i)
    if (static_cast<LONG>(i) != index) shown.push_back(record->items[i].get());
  // Separators are tidied as a tracking tidies them.
  MenuTidySeparators(record);
  // Where an item shown at a row now stands; a row whose item went, where
  // the next remaining item stands (-1 when none).
  const auto now = [&](LONG row) -> LONG {
    if (row < 0 || static_cast<size_t>(row) >= shown.size()) return -1;
    for (size_t k = static_cast<size_t>(row); k < shown.size(); ++k)
      for (size_t i = 0; i < record->items.size(); ++i)
        if (record->items[i].get() == shown[k]) return static_cast<LONG>(i);
    return -1;
  };
  // The top row and the selection have to be read before MenuFillList, which empties the list and
  // loses both.
  const auto top = static_cast<LONG>(SendMessageA(list, LB_GETTOPINDEX, 0, 0));
  const auto selected = static_cast<LONG>(SendMessageA(list, LB_GETCURSEL, 0, 0));
  if (record->currentIndex >= 0) record->currentIndex = now(record->currentIndex);
  if (MenuRecord* sub = MenuRecordFromId(record->openSubMenu); sub != nullptr && sub->indexInParent >= 0)
    sub->indexInParent = now(sub->indexInParent);
  MenuFillList(record);
  if (selected >= 0) SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(now(selected)), 0);
  // A scrolled list keeps showing the rows it showed.
  if (top > 0) {
    const LONG keep = now(top);
    if (keep >= 0) SendMessageA(list, LB_SETTOPINDEX, static_cast<WPARAM>(keep), 0);
  }
  MenuPlaceWindow(record, record->anchor);
  InvalidateRect(list, nullptr, TRUE);
}

void MenuApplyPlacement(MenuRecord* record, const MenuPlacement& placement) {
  if (record == nullptr || record->menuWindow == nullptr) return;
  HWND window = record->menuWindow;
  SetWindowPos(window, nullptr, placement.x, placement.y, placement.width, placement.height,
               SWP_NOZORDER | SWP_NOACTIVATE);
  // Position and content are stored together because MenuPointOnMenu adds them to find the menu's
  // area on screen.
  record->position = POINT{placement.x, placement.y};
  record->content = placement.content;
  record->alignment = placement.alignment;
  record->stateFlags = placement.stateFlags;
  record->arrowsShown = placement.arrowsShown ? 1 : 0;
  record->listWidth = placement.listWidth;
  record->arrowLimit = 30;
  MoveMenuChild(MenuChild(window, kMenuListId), placement.list);
  // Without arrows the buttons are not moved, so in a fresh window they keep the zero size they
  // were created with.
  if (placement.arrowsShown) {
    MoveMenuChild(MenuChild(window, kMenuUpButtonId), placement.upButton);
    MoveMenuChild(MenuChild(window, kMenuDownButtonId), placement.downButton);
  }
}

// The row's height goes through MenuItemHeight, which also takes the item's flags into account.
// With no painter installed the text size stays at its default.
LRESULT MenuMeasureItem(HWND listBox, MEASUREITEMSTRUCT* request) {
  if (request == nullptr || request->CtlType != ODT_LISTBOX) return 1;
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr || request->itemData >= record->items.size()) return 1;
  const MenuItem& item = *record->items[request->itemData];
  MenuTextSize text;
  if (auto measure = g_menuMeasure.load()) text = measure(item);
  request->itemWidth = static_cast<UINT>(text.cx);
  request->itemHeight = static_cast<UINT>(MenuItemHeight(item.flags, text.cy));
  return 1;
}

LRESULT MenuDrawItem(HWND menuWindow, HWND listBox, const DRAWITEMSTRUCT* request) {
  if (request == nullptr || request->hDC == nullptr) return 0;
  // An item id of -1 is how an owner-drawn list box asks for drawing when it has no entries, so
  // there is no item to look up.
  if (request->itemID == static_cast<UINT>(-1)) return 1;
  MenuRecord* record = nullptr;
  MenuItem* item = MenuEntryItem(listBox, static_cast<LONG>(request->itemID), &record);
  if (item == nullptr || record->menuWindow != menuWindow) return 0;
  UINT state = request->itemState;
  if (record->openSubMenu != 0) {
    // The item that opened the open sub-menu stays lit, and only that one.
    state &= ~static_cast<UINT>(ODS_SELECTED | ODS_CHECKED);
    // A row number can be compared with currentIndex because list rows and record items keep the
    // same order.
    if (static_cast<LONG>(request->itemID) == record->currentIndex) state |= ODS_SELECTED;
  }
  // The cached layout belongs to the state it was drawn in, so a change such as gaining the
  // selection frees it before the painter runs again.
  if (item->lastDrawState != state) {
    MenuFreeLayoutCache(item);
    item->lastDrawState = state;
  }
  RECT rect = request->rcItem;
  // Drawn no wider than the item's measured width or the list box.
  RECT client{};
  GetClientRect(listBox, &client);
  const LONG width = item->textWidth > 0 ? std::min<LONG>(static_cast<LONG>(item->textWidth), client.right) : client.right;
  // The measured width acts as a minimum here. With left 0, a row right edge of 200, a client
  // width of 180 and text of 120, the result is max(120, 180) = 180; a row right edge of 100 would
  // be widened to 120.
  rect.right = std::max<LONG>(rect.left + width, std::min<LONG>(rect.right, rect.left + client.right));
  auto paint = g_menuPaint.load();
  if (paint == nullptr) return 1;
  const LONG w = rect.right - rect.left, h = rect.bottom - rect.top;
  QORMemoryDC buffer{};
  HDC memory = w > 0 && h > 0 ? CreateMemoryDC(request->hDC, &rect, &buffer, w, h, nullptr) : nullptr;
  MenuPaintContext context;
  context.menuWindow = menuWindow;
  context.listBox = listBox;
  context.arrowLimit = static_cast<LONG>(record->arrowLimit);
  // Without a buffer the painter draws straight to the list at the row's own rectangle; with one
  // it draws the same size from (0, 0), and the buffer is then copied over.
  if (memory == nullptr) return paint(request->hDC, item, rect, state, context);
  const BOOL painted = paint(memory, item, RECT{0, 0, w, h}, state, context);
  BlitImageSlot(&buffer, request->hDC, FALSE);
  return painted;
}

LONG MenuItemFromPoint(HWND listBox, int x, int y) {
  if (listBox == nullptr) return -1;
  const auto hit = static_cast<DWORD>(SendMessageA(listBox, LB_ITEMFROMPOINT, 0, MAKELONG(x, y)));
  if (HIWORD(hit) != 0 || LOWORD(hit) == 0xFFFF) return -1;
  const LONG entry = LOWORD(hit);
  RECT r{};
  if (SendMessageA(listBox, LB_GETITEMRECT, static_cast<WPARAM>(entry), reinterpret_cast<LPARAM>(&r)) == LB_ERR) return -1;
  // LB_ITEMFROMPOINT answers the nearest entry, so a point in the blank space under the last row
  // still names that row. The rectangle test turns such points into -1.
  if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return -1;
  // Without both scroll buttons the row at a non-zero top reveals the one above it.
  HWND window = GetParent(listBox);
  if (MenuChild(window, kMenuUpButtonId) == nullptr || MenuChild(window, kMenuDownButtonId) == nullptr) {
    const LRESULT top = SendMessageA(listBox, LB_GETTOPINDEX, 0, 0);
    // If row 4 is at the top and is hit, the top becomes 3. The answer stays 4, the entry that was
    // under the point before the scroll.
    if (top > 0 && top == entry) SendMessageA(listBox, LB_SETTOPINDEX, static_cast<WPARAM>(top - 1), 0);
  }
  return entry;
}

LRESULT MenuWindowMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, bool* handled) {
  *handled = true;
  switch (msg) {
    // LBS_SORT on an owner-drawn list without strings makes it ask its parent how entries compare
    // as they are added.
    case WM_COMPAREITEM:
      return -1;  // entries stay in item order
    case WM_MEASUREITEM:
      return MenuMeasureItem(MenuChild(window, kMenuListId), reinterpret_cast<MEASUREITEMSTRUCT*>(lParam));
    case WM_DRAWITEM: {
      const auto* draw = reinterpret_cast<const DRAWITEMSTRUCT*>(lParam);
      if (draw == nullptr || draw->CtlType != ODT_LISTBOX) break;
      return MenuDrawItem(window, MenuChild(window, kMenuListId), draw);
    }
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      if (id != kMenuUpButtonId && id != kMenuDownButtonId) break;
      MenuRecord* record = MenuRecordFromWindow(window);
      HWND list = MenuChild(window, kMenuListId);
      if (record == nullptr || list == nullptr) return 0;
      // The open sub-menu is hidden before the list scrolls, because it was placed against a row
      // that is about to move.
      if (MenuRecord* sub = MenuRecordFromId(record->openSubMenu)) MenuShowWindow(sub, false);
      const bool held = IsPrimaryMouseButtonDown() != FALSE;
      const auto top = static_cast<LONG>(SendMessageA(list, LB_GETTOPINDEX, 0, 0));
      // An empty list gives a last index of -1.
      const auto last = static_cast<LONG>(SendMessageA(list, LB_GETCOUNT, 0, 0)) - 1;
      const LONG next = MenuScrollTopIndex(top, last, id == kMenuDownButtonId, held);
      if (next != top) SendMessageA(list, LB_SETTOPINDEX, static_cast<WPARAM>(next), 0);
      return 0;
    }
    case WM_CREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      if (create != nullptr) SetPropA(window, "VMENUWINDOW", static_cast<HANDLE>(create->lpCreateParams));
      return 0;
    }
    case WM_CLOSE:
      DestroyWindowCrossThread(window, FALSE);
      return 0;
    case WM_ACTIVATEAPP:
      HidePopupMenu(nullptr);
      break;
    case WM_WINDOWPOSCHANGING:
      // Added to every pending change so that showing or moving the menu does not take activation
      // from the window in use. The message stays unhandled, so normal processing goes on with the
      // changed flags.
      if (auto* pos = reinterpret_cast<WINDOWPOS*>(lParam)) pos->flags |= SWP_NOACTIVATE;
      break;
    case WM_TIMER: {
      // A tick over a scroll button presses it again: the list moves on
      // while the cursor rests there.
      HWND under = ChildWindowUnderCursor(window);
      const int id = under != nullptr ? GetDlgCtrlID(under) : 0;
      if (id == kMenuUpButtonId || id == kMenuDownButtonId)
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(under));
      break;
    }
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      if (pos != nullptr && (pos->flags & SWP_HIDEWINDOW)) {
        MenuOnHide(window);
        return 0;
      }
      break;
    }
    default:
      break;
  }
  *handled = false;
  return 0;
}
