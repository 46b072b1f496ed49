// The menu window: its record found through "VMENUWINDOW", the class-wide
// drop shadow, and hiding that hands a sub-menu's state back to its parent
// and forgets the current popup menu; its owner-drawn list box, the layout
// with scroll buttons and what the buttons scroll.
#include "ui/menu_window.h"

#include "core/wndtimer.h"
#include "ui/menu_records.h"
#include "ui/window_procs.h"

#include <gtest/gtest.h>
#include <plat/stdctl.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <vector>

namespace menu_window_test {

// The desktop is a member, so it outlives TearDown, while the menus a test declares as locals are
// destroyed before it. That order lets the leak check run after the menus have cleaned up but
// while the desktop still exists.
class MenuWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both registrations run for each test, because each test gets a new fixture object and with
    // it a new desktop. They have to come before the first NewMenuWindow or MenuCreateChildren.
    QORRegisterWindowClasses(nullptr, nullptr, nullptr);
    plat::RegisterStandardControlClasses();
  }
  void TearDown() override {
    // The current popup is kept outside the fixture, so it is cleared here, or a window handle
    // from this test would still be set when the next one starts.
    MenuSetCurrentPopup(nullptr);
    Pump();  // a hidden menu window's destroy request
    EXPECT_EQ(desktop_.Leaks(), "");
  }
  static void Pump() {
    // The null window filter takes messages for every window of this thread. PeekMessageA returns
    // at once on an empty queue, so the loop ends instead of waiting.
    MSG m{};
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  }
  plat::testing::DesktopScope desktop_;
};

struct OwnedMenu {
  MenuRecord* record;
  explicit OwnedMenu(const char* name) : record(MenuRecordCreate(name, "", nullptr, -1, -1)) {}
  ~OwnedMenu() {
    // The window goes first, while its record still exists. Hiding a menu sets menuWindow to null,
    // so after a hide only the record is freed here and the queued destroy request removes the
    // window.
    if (record->menuWindow != nullptr) DestroyWindow(record->menuWindow);
    MenuRecordFree(record->id);
  }
};

TEST_F(MenuWindowTest, WindowNamesItsRecordByRegistryId) {
  OwnedMenu menu("m");
  HWND window = NewMenuWindow(menu.record);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(menu.record->menuWindow, window);
  EXPECT_EQ(MenuRecordFromWindow(window), menu.record);
  // The property carries the record's id, not its address, so finding the record goes through the
  // id.
  EXPECT_EQ(reinterpret_cast<UINT_PTR>(GetPropA(window, "VMENUWINDOW")), menu.record->id);
  EXPECT_FALSE(IsWindowVisible(window));
  MenuShowWindow(menu.record, true);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_NE(GetWindowLongPtrA(window, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  MenuShowWindow(menu.record, false);
  EXPECT_FALSE(IsWindowVisible(window));
  // A hidden window is done with: the record forgets it and it goes.
  EXPECT_EQ(menu.record->menuWindow, nullptr);
  // Hiding only queues the destruction, so the window is checked after the queue has been drained.
  Pump();
  EXPECT_FALSE(IsWindow(window));
}

// A bare record is used instead of OwnedMenu because the test frees it itself. OwnedMenu's
// destructor would read menuWindow from the freed record and free its id a second time.
TEST_F(MenuWindowTest, AFreedMenuTakesItsWindowWithIt) {
  MenuRecord* record = MenuRecordCreate("freed", "", nullptr, -1, -1);
  HWND window = NewMenuWindow(record);
  ASSERT_NE(window, nullptr);
  MenuRecordFree(record->id);
  EXPECT_FALSE(IsWindow(window));
}

// The first window is created before any record asks for a shadow. It still reports the style
// after the second is made, because GCL_STYLE reads the class both windows share.
TEST_F(MenuWindowTest, ShadowIsSetOnTheClass) {
  OwnedMenu plain("plain");
  HWND first = NewMenuWindow(plain.record);
  ASSERT_NE(first, nullptr);
  OwnedMenu shadowed("shadowed");
  shadowed.record->shadow = 1;
  HWND second = NewMenuWindow(shadowed.record);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(GetClassLongPtrA(second, GCL_STYLE) & CS_DROPSHADOW, 0u);
  EXPECT_NE(GetClassLongPtrA(first, GCL_STYLE) & CS_DROPSHADOW, 0u);  // class-wide
}

TEST_F(MenuWindowTest, HidingASubMenuResetsItsParent) {
  OwnedMenu parent("parent");
  OwnedMenu sub("sub");
  MenuAppendCommand("a", parent.record, 1);
  MenuAppendCommand("b", parent.record, 2);
  HWND parentWindow = NewMenuWindow(parent.record);
  HWND subWindow = NewMenuWindow(sub.record);
  ASSERT_NE(subWindow, nullptr);
  // The parent's list with its hover timer running and no entry lit.
  MenuCreateChildren(parent.record);
  // The list needs both entries before the hide, since index 1 can only be selected when a second
  // entry exists. The test never selects it, so the selection found at the end was made by the
  // hide.
  MenuFillList(parent.record);
  HWND parentList = MenuListBox(parent.record);
  ASSERT_NE(parentList, nullptr);
  parent.record->currentIndex = 1;
  parent.record->hoverTimer = SetWindowTimer(parentList, 77, 50, nullptr, nullptr);
  // A zero here would make the later check that the timer is 0 pass without anything having been
  // stopped.
  ASSERT_NE(parent.record->hoverTimer, 0u);
  MenuShowWindow(parent.record, true);
  MenuShowWindow(sub.record, true);
  parent.record->openSubMenu = sub.record->id;
  parent.record->activating = 1;
  // Starting from -1 shows that the 9 read after the hide came from the sub-menu.
  parent.record->chosenCommand = -1;
  sub.record->parentMenu = parent.record->id;
  sub.record->owningMenuWindow = parentWindow;
  sub.record->chosenCommand = 9;
  sub.record->currentIndex = 0;
  MenuSetCurrentPopup(parentWindow);
  MenuShowWindow(sub.record, false);
  EXPECT_EQ(parent.record->openSubMenu, 0u);
  EXPECT_EQ(parent.record->activating, 0u);
  EXPECT_EQ(parent.record->chosenCommand, 9);
  EXPECT_EQ(sub.record->parentMenu, 0u);
  EXPECT_EQ(sub.record->currentIndex, -1);
  // The parent stops hovering and lights its current item again.
  EXPECT_EQ(parent.record->hoverTimer, 0u);
  EXPECT_EQ(SendMessageA(parentList, LB_GETCURSEL, 0, 0), 1);
  EXPECT_TRUE(IsWindowVisible(parentWindow));  // a sub-menu leaves the current popup menu alone
  EXPECT_EQ(MenuCurrentPopup(), parentWindow);
}

// The two records point at each other by id, but only the top window is the current popup. Hiding
// with a null argument has to start from that popup and take the open sub-menu along.
TEST_F(MenuWindowTest, HidingTheTopMenuHidesItsOpenSubMenuAndEndsTheCurrentPopup) {
  OwnedMenu top("top");
  OwnedMenu sub("sub");
  HWND topWindow = NewMenuWindow(top.record);
  HWND subWindow = NewMenuWindow(sub.record);
  MenuShowWindow(top.record, true);
  MenuShowWindow(sub.record, true);
  top.record->openSubMenu = sub.record->id;
  sub.record->parentMenu = top.record->id;
  MenuSetCurrentPopup(topWindow);
  EXPECT_EQ(HidePopupMenu(nullptr), 1);
  EXPECT_FALSE(IsWindowVisible(topWindow));
  EXPECT_FALSE(IsWindowVisible(subWindow));
  EXPECT_EQ(MenuCurrentPopup(), nullptr);
  EXPECT_EQ(top.record->openSubMenu, 0u);
}

TEST_F(MenuWindowTest, ActivatingAnotherApplicationHidesTheCurrentMenu) {
  OwnedMenu menu("m");
  HWND window = NewMenuWindow(menu.record);
  MenuShowWindow(menu.record, true);
  MenuSetCurrentPopup(window);
  // A wParam of 0 means the application is being deactivated. The message is sent, not posted, so
  // the hide has finished when the call returns.
  SendMessageA(window, WM_ACTIVATEAPP, 0, 0);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(MenuCurrentPopup(), nullptr);
}

// Points at a test's local vector only during the paint being observed. While it is null,
// RecordPaint still reports success but records nothing.
std::vector<const MenuItem*>* g_painted = nullptr;

// The size follows from the text alone, so results don't depend on a font: "zeta" measures 40 by
// 30.
MenuTextSize MeasureTallText(const MenuItem& item) { return MenuTextSize{10 * static_cast<LONG>(item.text.size()), 30}; }
BOOL RecordPaint(HDC, MenuItem* item, const RECT&, UINT, const MenuPaintContext&) {
  if (g_painted != nullptr) g_painted->push_back(item);
  return 1;
}

// Declare it before the menus. Locals are destroyed in reverse order, so the painter that made the
// items' layouts is still installed when those items are freed.
struct PainterScope {
  MenuItemPainter previous;
  explicit PainterScope(const MenuItemPainter& p) : previous(MenuSetItemPainter(p)) {}
  ~PainterScope() { MenuSetItemPainter(previous); }
};

// A menu of items with its window, children and list filled.
struct FilledMenu : OwnedMenu {
  HWND list = nullptr;
  // The order matters: children need the menu window, and filling needs both the list box and the
  // items. Command ids start at 1, so entry 0 has command 1.
  explicit FilledMenu(int items) : OwnedMenu("filled") {
    for (int i = 0; i < items; ++i) MenuAppendCommand(i % 2 == 0 ? "even" : "odd", record, i + 1);
    NewMenuWindow(record);
    MenuCreateChildren(record);
    list = MenuListBox(record);
    MenuFillList(record);
  }
  // The height is given by the caller, not measured, so a test decides whether the menu fits the
  // fixed 1080-pixel work area: 3 rows of 20 do, 80 rows do not.
  MenuPlacement Place(LONG totalHeight) {
    MenuPlacementInput in;
    in.workArea = RECT{0, 0, 1920, 1080};
    in.anchor = POINT{100, 100};
    in.widestText = 80;
    in.totalHeight = totalHeight;
    const MenuPlacement p = MenuComputePlacement(in);
    MenuApplyPlacement(record, p);
    return p;
  }
};

TEST_F(MenuWindowTest, ChildrenAreMadeOnceInTheirOrder) {
  FilledMenu menu(0);
  HWND up = GetDlgItem(menu.record->menuWindow, kMenuUpButtonId);
  HWND down = GetDlgItem(menu.record->menuWindow, kMenuDownButtonId);
  ASSERT_NE(up, nullptr);
  ASSERT_NE(menu.list, nullptr);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(GetWindow(up, GW_HWNDNEXT), menu.list);
  EXPECT_NE(GetWindowLongPtrA(menu.list, GWL_STYLE) & LBS_OWNERDRAWVARIABLE, 0);
  EXPECT_EQ(reinterpret_cast<UINT_PTR>(GetPropA(menu.list, "VMENUCONTENT")), 1u);
  // The constructor has already made the children, so this second call must leave the same handles
  // in place.
  MenuCreateChildren(menu.record);
  EXPECT_EQ(MenuListBox(menu.record), menu.list);
  EXPECT_EQ(GetDlgItem(menu.record->menuWindow, kMenuUpButtonId), up);
}

TEST_F(MenuWindowTest, ListEntriesNameItemsByIndexInItemOrderWithTheirHeights) {
  PainterScope painter(MenuItemPainter{MeasureTallText, RecordPaint});
  OwnedMenu menu("m");
  MenuAppendCommand("zeta", menu.record, 1);
  MenuInsertItem(kMenuSeparator, nullptr, menu.record, 0, "", nullptr, kMenuAtEnd, -1, nullptr);
  MenuAppendCommand("alpha", menu.record, 2);
  NewMenuWindow(menu.record);
  MenuCreateChildren(menu.record);
  HWND list = MenuListBox(menu.record);
  ASSERT_EQ(MenuFillList(menu.record), 1);
  ASSERT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 3);
  // The item data equals the insertion index, so "zeta" stays ahead of "alpha" and the list is not
  // sorted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(i), 0), i);
  // The separator is 10 high, the 30-pixel texts 38.
  EXPECT_EQ(SendMessageA(list, LB_GETITEMHEIGHT, 0, 0), 38);
  EXPECT_EQ(SendMessageA(list, LB_GETITEMHEIGHT, 1, 0), 10);
  EXPECT_EQ(SendMessageA(list, LB_GETITEMHEIGHT, 2, 0), 38);
  // Refilling starts over.
  MenuFillList(menu.record);
  EXPECT_EQ(SendMessageA(list, LB_GETCOUNT, 0, 0), 3);

  MoveWindow(list, 0, 0, 100, 60, FALSE);
  std::vector<const MenuItem*> painted;
  g_painted = &painted;
  HDC dc = CreateCompatibleDC(nullptr);
  // Printing makes the list box request each visible row through its parent, which reaches
  // RecordPaint. The context needs no bitmap of its own because that painter draws nothing.
  SendMessageA(list, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  g_painted = nullptr;
  ASSERT_EQ(painted.size(), 3u);  // 38 + 10 reach into the third row
  EXPECT_EQ(painted[0], menu.record->items[0].get());
  EXPECT_EQ(painted[2], menu.record->items[2].get());

  // The rows cover 0 to 38, 38 to 48 and 48 to 86, so y = 40 hits the separator. In the next check
  // x = 500 lies outside the 100-pixel width and gives -1.
  EXPECT_EQ(MenuItemFromPoint(list, 5, 40), 1);
  EXPECT_EQ(MenuItemFromPoint(list, 500, 40), -1);
  // A stale entry (its item gone) is not drawn.
  HWND window = menu.record->menuWindow;
  MenuClearItems(menu.record);
  DRAWITEMSTRUCT d{ODT_LISTBOX, kMenuListId, 2, ODA_DRAWENTIRE, 0, list, dc, RECT{0, 0, 10, 10}, 2};
  EXPECT_EQ(SendMessageA(window, WM_DRAWITEM, kMenuListId, reinterpret_cast<LPARAM>(&d)), 0);
  // A list box uses item id -1 when it is empty but still has to show focus. That request counts
  // as handled, unlike the one for a missing item.
  d.itemID = static_cast<UINT>(-1);
  EXPECT_EQ(SendMessageA(window, WM_DRAWITEM, kMenuListId, reinterpret_cast<LPARAM>(&d)), 1);
  DeleteDC(dc);
}

// A painter that fills its rectangle red (blue when lit) and keeps a
// counted placeholder for the rendered text in the item's layout cache.
int g_layoutsMade = 0, g_layoutsFreed = 0;
std::vector<std::pair<HDC, RECT>>* g_paintCalls = nullptr;

// A layout is made only when the cache is empty, so the counters show when the menu code dropped
// the old one through FreeCountedLayout.
BOOL CachingPaint(HDC dc, MenuItem* item, const RECT& rect, UINT state, const MenuPaintContext&) {
  if (g_paintCalls != nullptr) g_paintCalls->push_back({dc, rect});
  if (item->layoutCache == nullptr) {
    item->layoutCache = new int(1);
    ++g_layoutsMade;
  }
  HBRUSH brush = CreateSolidBrush((state & ODS_SELECTED) ? RGB(0, 0, 255) : RGB(255, 0, 0));
  FillRect(dc, &rect, brush);
  DeleteObject(brush);
  return 1;
}
void FreeCountedLayout(void* layout) {
  delete static_cast<int*>(layout);
  ++g_layoutsFreed;
}

TEST_F(MenuWindowTest, ItemsPaintThroughOneBufferAndKeepTheirLayoutWhileTheStateStays) {
  PainterScope painter(MenuItemPainter{nullptr, CachingPaint, FreeCountedLayout});
  g_layoutsMade = g_layoutsFreed = 0;
  FilledMenu menu(3);
  menu.Place(60);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 200;
  // A negative height stores the top row first, so the pixel at x, y is simply element y * 200 +
  // x.
  info.bmiHeader.biHeight = -100;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP target = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(target, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, target);
  auto draw = [&](UINT entry, UINT state) {
    RECT r{};
    SendMessageA(menu.list, LB_GETITEMRECT, entry, reinterpret_cast<LPARAM>(&r));
    DRAWITEMSTRUCT d{ODT_LISTBOX, kMenuListId, entry, ODA_DRAWENTIRE, state, menu.list, dc, r, entry};
    return SendMessageA(menu.record->menuWindow, WM_DRAWITEM, kMenuListId, reinterpret_cast<LPARAM>(&d));
  };
  // The bitmap stores red in the high byte of the three, the reverse of RGB(). Red therefore reads
  // as 0xFF0000 and blue as 0x0000FF.
  auto pixel = [&](int x, int y) { return static_cast<const DWORD*>(bits)[y * 200 + x] & 0xFFFFFFu; };

  std::vector<std::pair<HDC, RECT>> calls;
  g_paintCalls = &calls;
  EXPECT_EQ(draw(1, 0), 1);
  g_paintCalls = nullptr;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].first, dc);  // a memory context of the item's own size
  EXPECT_EQ(calls[0].second.left, 0);
  EXPECT_EQ(calls[0].second.top, 0);
  RECT second{};
  SendMessageA(menu.list, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&second));
  EXPECT_EQ(pixel(second.left + 3, second.top + 3), 0xFF0000u);  // copied to the item's place
  EXPECT_EQ(pixel(second.left + 3, second.top - 3), 0u);           // and nowhere else

  draw(1, 0);
  EXPECT_EQ(g_layoutsMade, 1);  // the same state keeps the layout
  draw(1, ODS_SELECTED);
  EXPECT_EQ(g_layoutsFreed, 1);  // a new state renders again
  EXPECT_EQ(g_layoutsMade, 2);
  EXPECT_EQ(pixel(second.left + 3, second.top + 3), 0x0000FFu);

  // While a sub-menu is open only the current item, which opened it, is lit.
  menu.record->openSubMenu = 0x7FFFFFFF;
  menu.record->currentIndex = 0;
  draw(1, ODS_SELECTED);
  EXPECT_EQ(pixel(second.left + 3, second.top + 3), 0xFF0000u);
  draw(0, 0);
  RECT first{};
  SendMessageA(menu.list, LB_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&first));
  EXPECT_EQ(pixel(first.left + 3, first.top + 3), 0x0000FFu);
  menu.record->openSubMenu = 0;

  MenuClearItems(menu.record);  // the items take their layouts with them
  EXPECT_EQ(g_layoutsFreed, g_layoutsMade);
  // A bitmap can't be deleted properly while selected into a context, so the old one goes back
  // first.
  SelectObject(dc, old);
  DeleteObject(target);
  DeleteDC(dc);
}

TEST_F(MenuWindowTest, TallMenuShowsItsButtonsAndTheyScrollTheList) {
  FilledMenu menu(80);  // 80 rows of 20: 1600 pixels on a 1080-pixel monitor
  ASSERT_EQ(SendMessageA(menu.list, LB_GETCOUNT, 0, 0), 80);
  const MenuPlacement p = menu.Place(80 * 20);
  ASSERT_TRUE(p.arrowsShown);
  EXPECT_EQ(menu.record->arrowsShown, 1u);
  RECT up{}, list{}, down{};
  GetWindowRect(GetDlgItem(menu.record->menuWindow, kMenuUpButtonId), &up);
  GetWindowRect(menu.list, &list);
  GetWindowRect(GetDlgItem(menu.record->menuWindow, kMenuDownButtonId), &down);
  EXPECT_EQ(up.bottom - up.top, 16);
  EXPECT_EQ(down.bottom - down.top, 16);
  // The two 16-pixel buttons take 32 pixels from the content height, and the list gets the rest.
  EXPECT_EQ(list.bottom - list.top, (p.content.bottom - p.content.top) - 32);
  EXPECT_EQ(list.top, up.bottom);
  EXPECT_EQ(down.top, list.bottom);

  // Sends the menu window the same notification a clicked button would, then returns the index of
  // the first visible row.
  auto press = [&](int id) {
    SendMessageA(menu.record->menuWindow, WM_COMMAND, MAKELONG(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(menu.record->menuWindow, id)));
    return SendMessageA(menu.list, LB_GETTOPINDEX, 0, 0);
  };
  EXPECT_EQ(press(kMenuDownButtonId), 1);
  plat::testing::SetKeyDown(VK_LBUTTON, true);  // held: ten per repeat
  EXPECT_EQ(press(kMenuDownButtonId), 11);
  // The button is still held, so this goes from 11 back to 1. The next press would pass the start
  // of the list and stops at 0.
  EXPECT_EQ(press(kMenuUpButtonId), 1);
  EXPECT_EQ(press(kMenuUpButtonId), 0);
  plat::testing::SetKeyDown(VK_LBUTTON, false);
  EXPECT_EQ(press(kMenuUpButtonId), 0);
}

// A timer tick while the cursor rests on a scroll button presses that
// button again; over the list nothing moves.
TEST_F(MenuWindowTest, TimerTicksOverAScrollButtonScrollTheList) {
  FilledMenu menu(80);
  ASSERT_TRUE(menu.Place(80 * 20).arrowsShown);
  MenuShowWindow(menu.record, true);
  HWND window = menu.record->menuWindow;
  auto tickAt = [&](HWND child) {
    RECT r{};
    GetWindowRect(child, &r);
    // The window rectangle and the cursor position are both in screen coordinates, so the centre
    // needs no conversion.
    SetCursorPos((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    SendMessageA(window, WM_TIMER, 1, 0);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    return SendMessageA(menu.list, LB_GETTOPINDEX, 0, 0);
  };
  // The mouse button is not held, so each tick moves a single row: 1, then 2, unchanged over the
  // list, then back to 1.
  EXPECT_EQ(tickAt(GetDlgItem(window, kMenuDownButtonId)), 1);
  EXPECT_EQ(tickAt(GetDlgItem(window, kMenuDownButtonId)), 2);
  EXPECT_EQ(tickAt(menu.list), 2);
  EXPECT_EQ(tickAt(GetDlgItem(window, kMenuUpButtonId)), 1);
  MenuShowWindow(menu.record, false);
}

TEST_F(MenuWindowTest, ShortMenuHasNoButtonsInItsLayout) {
  FilledMenu menu(3);
  const MenuPlacement p = menu.Place(3 * 20);
  ASSERT_FALSE(p.arrowsShown);
  RECT list{};
  GetClientRect(menu.list, &list);
  // Without buttons nothing is subtracted, so the list fills the whole content height.
  EXPECT_EQ(list.bottom, p.content.bottom - p.content.top);
  EXPECT_EQ(menu.record->listWidth, p.content.right - p.content.left);
  EXPECT_EQ(menu.record->arrowLimit, 30u);
}

}  // namespace menu_window_test
