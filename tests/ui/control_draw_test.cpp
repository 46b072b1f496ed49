// Paint-message device contexts, a control's draw state, and the list and
// tree item helpers against the platform's controls.
#include "ui/control_draw.h"

#include <plat/heap.h>
#include <plat/listview.h>
#include <plat/shellapi.h>
#include <plat/stdctl.h>
#include <plat/testing/shell.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/testing/dib.h"
#include "tests/testing/eventually.h"
#include "ui/container_record.h"
#include "ui/desktop_appbar.h"
#include "ui/list_items.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"
#include "ui/tree_records.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

namespace control_draw_test {

// A plain popup window of a class of the test's own.
HWND Popup(int x, int y, int w, int h, DWORD style = 0) {
  // The class is registered on the first call and the result is kept, so a failed registration
  // makes each later call return null as well.
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ControlDrawTest";
    return RegisterClassExA(&wc) != 0;
  }();
  if (!registered) return nullptr;
  // The popup has no border or caption, so its client area covers the whole window, and a screen
  // point becomes a client point by subtracting x and y.
  return CreateWindowExA(0, "ControlDrawTest", "", WS_POPUP | WS_VISIBLE | style, x, y, w, h, nullptr, nullptr,
                         nullptr, nullptr);
}

TEST(ControlDraw, PaintMessagesBringTheirDcAndArea) {
  HWND w = Popup(100, 100, 80, 40);
  ASSERT_NE(w, nullptr);
  // WM_ERASEBKGND and WM_PRINTCLIENT: the given DC and its clip box.
  qorhs::testing::DibCanvas canvas(30, 20, 0);
  // The clip box is smaller than the 30 by 20 canvas, so the checks can tell the clip area from
  // the full surface.
  IntersectClipRect(canvas.dc, 2, 3, 12, 13);
  RECT r{};
  PAINTSTRUCT ps{};
  for (UINT message : {static_cast<UINT>(WM_ERASEBKGND), static_cast<UINT>(WM_PRINTCLIENT)}) {
    r = RECT{};
    EXPECT_EQ(BeginPaintForMessage(message, w, reinterpret_cast<WPARAM>(canvas.dc), 0, &ps, &r), canvas.dc);
    EXPECT_EQ(r.left, 2);
    EXPECT_EQ(r.bottom, 13);
  }
  // The end helper takes the address of the handle and may clear it, as it does for WM_NCPAINT
  // below, so a copy is passed.
  HDC held = canvas.dc;
  EXPECT_EQ(EndPaintForMessage(WM_ERASEBKGND, &held, w), 1);
  EXPECT_EQ(held, canvas.dc);  // not the helper's to give back
  EXPECT_EQ(EndPaintForMessage(WM_PAINT, &held, w), 0);

  // WM_PAINT: the paint rectangle of what was invalidated.
  UpdateWindow(w);
  // The window has just been brought up to date, so this rectangle is the only area waiting to be
  // painted.
  const RECT dirty{5, 6, 25, 16};
  InvalidateRect(w, &dirty, FALSE);
  HDC dc = BeginPaintForMessage(WM_PAINT, w, 0, 0, &ps, &r);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.top, 6);
  EXPECT_EQ(r.right, 25);
  EXPECT_EQ(r.bottom, 16);
  // A WM_PAINT context is given back with EndPaint and the same PAINTSTRUCT that the begin helper
  // filled.
  EndPaint(w, &ps);

  // WM_NCPAINT with an update region (screen coordinates): the window DC cut
  // to it; released and cleared at the end.
  HRGN update = CreateRectRgn(110, 105, 130, 120);
  // The area comes back relative to the window: its corner is at 100,100, so the region from
  // 110,105 to 130,120 becomes 10,5 to 30,20.
  HDC frame = BeginPaintForMessage(WM_NCPAINT, w, reinterpret_cast<WPARAM>(update), 0, &ps, &r);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(r.left, 10);
  EXPECT_EQ(r.top, 5);
  EXPECT_EQ(r.right, 30);
  EXPECT_EQ(r.bottom, 20);
  EXPECT_EQ(EndPaintForMessage(WM_NCPAINT, &frame, w), 1);
  EXPECT_EQ(frame, nullptr);
  // wParam 1: the whole window.
  frame = BeginPaintForMessage(WM_NCPAINT, w, 1, 0, &ps, &r);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(r.right - r.left, 80);
  EXPECT_EQ(r.bottom - r.top, 40);
  EndPaintForMessage(WM_NCPAINT, &frame, w);
  DeleteObject(update);

  // A message that has nothing to do with painting yields no context.
  EXPECT_EQ(BeginPaintForMessage(WM_SIZE, w, 0, 0, &ps, &r), nullptr);
  DestroyWindow(w);
}

TEST(ControlDraw, StateFollowsCursorPushFocusAndEnabling) {
  HWND w = Popup(300, 300, 50, 20);
  ASSERT_NE(w, nullptr);
  // The cursor is moved off the window and the focus taken away, because both feed into the state
  // and could be left over from another test.
  SetCursorPos(0, 0);
  SetFocus(nullptr);
  EXPECT_EQ(GetControlDrawState(w), 0u);
  SetCursorPos(310, 305);
  EXPECT_EQ(GetControlDrawState(w), kControlHot);
  SetPropA(w, "PUSHED", reinterpret_cast<HANDLE>(1));
  // The cursor is still over the window, yet the result is the pushed bit alone: pushed takes the
  // place of hot and is not added to it.
  EXPECT_EQ(GetControlDrawState(w), kControlPushed);
  RemovePropA(w, "PUSHED");
  SetPropA(w, "CLICKED", reinterpret_cast<HANDLE>(1));
  SetFocus(w);
  // "CLICKED" counts as pushed just like "PUSHED", while the focus bit is added on top.
  EXPECT_EQ(GetControlDrawState(w), kControlPushed | kControlFocused);
  RemovePropA(w, "CLICKED");
  DestroyWindow(w);
  HWND disabled = Popup(300, 300, 50, 20, WS_DISABLED);
  ASSERT_NE(disabled, nullptr);
  // Only the disabled bit is compared, since the cursor still lies over this window and may set
  // others.
  EXPECT_EQ(GetControlDrawState(disabled) & kControlDisabled, kControlDisabled);
  DestroyWindow(disabled);
  // The handle of a destroyed window gives an empty state, even with the cursor on the spot where
  // it used to be.
  EXPECT_EQ(GetControlDrawState(w), 0u);
  SetCursorPos(0, 0);
}

TEST(ControlDraw, TreeRowsAndTheLastVisibleItem) {
  ASSERT_TRUE(plat::RegisterTreeViewControlClass());
  HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_POPUP, 0, 0, 100, 50, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  RECT row{};
  // An empty tree has no last visible item.
  EXPECT_EQ(TreeViewLastVisibleItem(tree, &row), nullptr);
  // A fixed row height makes the expected rectangles independent of the font.
  SendMessageA(tree, TVM_SETITEMHEIGHT, 20, 0);
  HTREEITEM items[4] = {};
  for (HTREEITEM& item : items) {
    TVINSERTSTRUCTA ins{};
    ins.hParent = TVI_ROOT;
    ins.hInsertAfter = TVI_LAST;
    item = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
    ASSERT_NE(item, nullptr);
  }
  // Rows of 20 in a 50-pixel client area: the second row is the last whole one.
  EXPECT_EQ(TreeViewLastVisibleItem(tree, &row), items[1]);
  // The second row covers 20 to 40 and the third would end at 60, below the client area's 50. The
  // rectangle spans the full client width, not just the label.
  EXPECT_EQ(row.top, 20);
  EXPECT_EQ(row.bottom, 40);
  EXPECT_EQ(row.left, 0);
  EXPECT_EQ(row.right, 100);

  UpdateWindow(tree);
  EXPECT_TRUE(TreeViewInvalidateItem(items[1], tree));
  RECT dirty{};
  ASSERT_TRUE(GetUpdateRect(tree, &dirty, FALSE));
  EXPECT_EQ(dirty.top, 20);
  EXPECT_EQ(dirty.bottom, 40);
  // A null item is refused, and the caller learns of it from the result.
  EXPECT_FALSE(TreeViewInvalidateItem(nullptr, tree));

  SetPropA(tree, kTreeRootProp, items[0]);
  EXPECT_EQ(TreeViewGetRootItem(tree), items[0]);
  RemovePropA(tree, kTreeRootProp);
  DestroyWindow(tree);
}

TEST(ControlDraw, ListBoxEntryIsInvalidatedWithoutErasing) {
  ASSERT_TRUE(plat::RegisterStandardControlClasses());
  HWND list = CreateWindowExA(0, WC_LISTBOXA, "", WS_POPUP, 0, 0, 80, 100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  for (const char* s : {"a", "b", "c"}) SendMessageA(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  RECT entry{};
  // The expected position is asked from the control itself, so the test does not depend on the
  // font's height.
  ASSERT_NE(SendMessageA(list, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&entry)), LB_ERR);
  UpdateWindow(list);
  ListBoxInvalidateItem(1, list);
  RECT dirty{};
  ASSERT_TRUE(GetUpdateRect(list, &dirty, FALSE));
  EXPECT_EQ(dirty.top, entry.top);
  EXPECT_EQ(dirty.bottom, entry.bottom);
  // The pending area is emptied first, so the last check sees only what the call for the missing
  // entry does.
  UpdateWindow(list);
  ListBoxInvalidateItem(7, list);  // no such entry
  EXPECT_FALSE(GetUpdateRect(list, &dirty, FALSE));
  DestroyWindow(list);
}

// Report view without a header, so that rows are stacked in one column with no header above them.
// Returns null if the control class cannot be registered.
HWND NewListView() {
  if (!plat::RegisterListViewControlClass()) return nullptr;
  return CreateWindowExA(0, WC_LISTVIEWA, "", WS_POPUP | WS_VISIBLE | LVS_REPORT | LVS_NOCOLUMNHEADER, 200, 200,
                         120, 100, nullptr, nullptr, nullptr, nullptr);
}

// Stores the given value as the row's item data, which is where the hit test looks for a record.
// Returns the index the control gave the row, or -1 on failure, so callers compare it with the
// index they asked for.
int AddListRow(HWND list, int at, LPARAM data) {
  LVITEMA item{};
  item.mask = LVIF_PARAM;
  item.iItem = at;
  item.lParam = data;
  return static_cast<int>(SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
}

// The list's previous window procedure. CountingEraseProc passes each message on to it, so it must
// be set before the list receives any message through the counting procedure.
WNDPROC g_listProc = nullptr;
int g_erases = 0;
LRESULT CountingEraseProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_ERASEBKGND) ++g_erases;
  return CallWindowProcA(g_listProc, w, msg, wp, lp);
}

TEST(ControlDraw, ListViewItemIsInvalidatedWithoutErasing) {
  HWND list = NewListView();
  ASSERT_NE(list, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(AddListRow(list, i, 0), i);
  RECT bounds{};
  // LVM_GETITEMRECT reads from the left field which part of the row is wanted, then overwrites the
  // whole rectangle with the answer.
  bounds.left = LVIR_BOUNDS;
  ASSERT_TRUE(SendMessageA(list, LVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&bounds)));
  UpdateWindow(list);
  // Index -1 is a usual answer for "no item" and must leave the window untouched.
  ListViewInvalidateItem(-1, list);
  RECT dirty{};
  EXPECT_FALSE(GetUpdateRect(list, &dirty, FALSE));
  ListViewInvalidateItem(1, list);
  ASSERT_TRUE(GetUpdateRect(list, &dirty, FALSE));
  EXPECT_EQ(dirty.top, bounds.top);
  EXPECT_EQ(dirty.bottom, bounds.bottom);
  EXPECT_EQ(dirty.right, bounds.right);
  // The paint that follows sends no WM_ERASEBKGND.
  g_listProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(list, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(CountingEraseProc)));
  // Reset after the procedure is in place, so that only the paint below is counted.
  g_erases = 0;
  UpdateWindow(list);
  EXPECT_EQ(g_erases, 0);
  InvalidateRect(list, nullptr, TRUE);  // the count sees an erasing paint
  UpdateWindow(list);
  EXPECT_EQ(g_erases, 1);
  ListViewInvalidateItem(9, list);  // no such row
  EXPECT_FALSE(GetUpdateRect(list, &dirty, FALSE));
  DestroyWindow(list);
}

TEST(ControlDraw, ListViewHitTestAnswersACheckBoxRecordInTheIconCorner) {
  HWND list = NewListView();
  ASSERT_NE(list, nullptr);
  ListViewItem* boxed = NewListRecord();
  ListViewItem* plain = NewListRecord();
  ASSERT_NE(boxed, nullptr);
  ASSERT_NE(plain, nullptr);
  boxed->checkBox = 1;
  // The block has the size of a record and is filled with zeros, but it was not made by
  // NewListRecord. The hit test has to reject it by looking the pointer up, not by reading its
  // contents.
  void* foreign = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ListViewItem));
  ASSERT_EQ(AddListRow(list, 0, reinterpret_cast<LPARAM>(boxed)), 0);
  ASSERT_EQ(AddListRow(list, 1, reinterpret_cast<LPARAM>(plain)), 1);
  ASSERT_EQ(AddListRow(list, 2, reinterpret_cast<LPARAM>(foreign)), 2);
  plain->checkBox = 0;
  RECT icon[3] = {};
  for (int i = 0; i < 3; ++i) {
    // As with LVIR_BOUNDS, the field selects the part on input, here the icon, and must be set
    // again for each row.
    icon[i].left = LVIR_ICON;
    ASSERT_TRUE(SendMessageA(list, LVM_GETITEMRECT, i, reinterpret_cast<LPARAM>(&icon[i])));
  }
  RECT frame{};
  GetWindowRect(list, &frame);
  POINT origin{0, 0};
  // Item rectangles are in client coordinates and the cursor is in screen coordinates; this origin
  // is the offset between them.
  ClientToScreen(list, &origin);
  struct Case {
    int row;
    int dx, dy;
    ListViewItem* expected;
  };
  // The active square is 16 by 16 pixels from the icon's top-left corner, so offsets 0 to 15 hit
  // and 16 misses.
  const Case cases[] = {
      {0, 0, 0, boxed},      // the square's top-left corner
      {0, 15, 15, boxed},    // its last pixel
      {0, 16, 2, nullptr},   // one pixel right of the square
      {0, 2, 16, nullptr},   // below it (the next row or empty space)
      {1, 3, 3, nullptr},    // a record without a check box
      {2, 3, 3, nullptr},    // item data that is no record
  };
  for (const Case& c : cases) {
    SetCursorPos(origin.x + icon[c.row].left + c.dx, origin.y + icon[c.row].top + c.dy);
    EXPECT_EQ(ListViewHitTestAtCursor(list), c.expected) << c.row << " " << c.dx << "," << c.dy;
  }
  SetCursorPos(frame.right + 50, frame.bottom + 50);  // outside every row
  EXPECT_EQ(ListViewHitTestAtCursor(list), nullptr);
  // A record freed while its row stays is refused by the registry check.
  SetCursorPos(origin.x + icon[0].left + 1, origin.y + icon[0].top + 1);
  // The row's item data still holds the old pointer after this, so the look-up must refuse it
  // before the memory is read.
  FreeListRecord(boxed);
  EXPECT_EQ(ListViewHitTestAtCursor(list), nullptr);
  SetCursorPos(0, 0);
  // The list goes before the remaining records, so no row points to freed memory while the window
  // lives.
  DestroyWindow(list);
  FreeListRecord(plain);
  HeapFree(GetProcessHeap(), 0, foreign);
}

// Adds a row as the last child of the parent, with the pointer as its item data. Null is allowed
// and makes a row without a record.
HTREEITEM AddTreeRow(HWND tree, HTREEITEM parent, void* data) {
  TVINSERTSTRUCTA ins{};
  ins.hParent = parent;
  ins.hInsertAfter = TVI_LAST;
  ins.itemex.mask = TVIF_PARAM;
  ins.itemex.lParam = reinterpret_cast<LPARAM>(data);
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
}

TEST(ControlDraw, TreeRecordsAreFoundByClimbingOverTheOtherKind) {
  ASSERT_TRUE(plat::RegisterTreeViewControlClass());
  HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_POPUP, 0, 0, 100, 200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  // Two kinds of record can hang on tree rows. TreeViewFindItemRecord looks for a TreeViewItem and
  // TreeViewFindItemRecord2 for a TreeViewDataItem; each climbs past rows of the other kind until
  // it finds its own.
  TreeViewDataItem* top = NewTreeViewDataItem();
  TreeViewItem* middle = NewTreeViewItem(nullptr);
  TreeViewItem* leaf = NewTreeViewItem(nullptr);
  TreeViewItem* underForeign = NewTreeViewItem(nullptr);
  void* foreign = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 256);
  ASSERT_TRUE(top && middle && leaf && underForeign && foreign);
  // The tree is top > middle > leaf, with an empty row and a foreign row beside middle, and
  // underForeign below the foreign row.
  HTREEITEM topRow = AddTreeRow(tree, TVI_ROOT, top);
  HTREEITEM middleRow = AddTreeRow(tree, topRow, middle);
  HTREEITEM leafRow = AddTreeRow(tree, middleRow, leaf);
  HTREEITEM emptyRow = AddTreeRow(tree, topRow, nullptr);
  HTREEITEM foreignRow = AddTreeRow(tree, topRow, foreign);
  HTREEITEM underForeignRow = AddTreeRow(tree, foreignRow, underForeign);
  ASSERT_TRUE(topRow && middleRow && leafRow && emptyRow && foreignRow && underForeignRow);

  EXPECT_EQ(TreeViewFindItemRecord(leafRow, tree), leaf);
  EXPECT_EQ(TreeViewFindItemRecord2(leafRow, tree), top);  // over two script records
  EXPECT_EQ(TreeViewFindItemRecord2(topRow, tree), top);
  EXPECT_EQ(TreeViewFindItemRecord(topRow, tree), nullptr);  // the top reached
  EXPECT_EQ(TreeViewFindItemRecord(emptyRow, tree), nullptr);
  // A row without data ends the search at once, although its parent carries a record of the wanted
  // kind.
  EXPECT_EQ(TreeViewFindItemRecord2(emptyRow, tree), nullptr);
  EXPECT_EQ(TreeViewFindItemRecord(foreignRow, tree), nullptr);
  // The row's own record is found before any climbing, so the foreign data above it does not
  // matter.
  EXPECT_EQ(TreeViewFindItemRecord(underForeignRow, tree), underForeign);
  EXPECT_EQ(TreeViewFindItemRecord2(underForeignRow, tree), nullptr);  // stops at data of neither kind
  EXPECT_EQ(TreeViewFindItemRecord(nullptr, tree), nullptr);
  // A handle that belongs to no row is answered with null as well.
  EXPECT_EQ(TreeViewFindItemRecord(reinterpret_cast<HTREEITEM>(0x7FFF0001), tree), nullptr);
  // A record freed under a live row is neither kind any more.
  FreeTreeViewItem(middle);
  // The climb from leaf reaches middle, whose data is no longer a known record, and stops there
  // without getting to top.
  EXPECT_EQ(TreeViewFindItemRecord2(leafRow, tree), nullptr);

  // The rows go first and the records after them. The middle record was freed above and is not
  // freed again.
  DestroyWindow(tree);
  FreeTreeViewItem(leaf);
  FreeTreeViewItem(underForeign);
  FreeTreeViewDataItem(top);
  EXPECT_FALSE(IsTreeViewDataItemRecord(top));
  FreeTreeViewDataItem(top);  // a second free is ignored
  HeapFree(GetProcessHeap(), 0, foreign);
}

// A window of its own thread that destroys itself on "CMSG_DESTROYWND".
LRESULT SelfDestroyingProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  // DestroyWindow works only on the thread that made the window, so another thread has to send
  // this message and let the owner do it.
  if (msg == QORDestroyWindowMessage()) {
    DestroyWindow(w);
    return 0;
  }
  return DefWindowProcA(w, msg, wp, lp);
}

TEST(ControlDraw, DestroyingAWindowTakesItsToolTipAndAppBar) {
  // The recorded app bars are shared by the whole process, so they are cleared before the counts
  // below.
  plat::testing::ResetShellRecorders();
  HWND w = Popup(10, 10, 100, 300);
  HWND tip = Popup(0, 0, 10, 10);
  ASSERT_TRUE(w && tip);
  QORBASEWINDOW base;
  base.window = w;
  base.toolTip = tip;
  AppBarRegister(w, TRUE);
  // The property tells the helper that this window has an app bar to remove; registering with the
  // shell does not set it here.
  SetPropA(w, kAppBarProperty, reinterpret_cast<HANDLE>(1));
  ASSERT_EQ(plat::testing::AppBars().size(), 1u);
  WindowDestroyToolTipAndAppBar(&base);
  EXPECT_FALSE(IsWindow(tip));
  // The field is cleared along with the window, so the second call below has no tooltip left to
  // destroy.
  EXPECT_EQ(base.toolTip, nullptr);
  EXPECT_TRUE(plat::testing::AppBars().empty());
  RemovePropA(w, kAppBarProperty);

  // Without "QORAPPBAR" the shell's list is left alone.
  AppBarRegister(w, TRUE);
  WindowDestroyToolTipAndAppBar(&base);
  EXPECT_EQ(plat::testing::AppBars().size(), 1u);
  // The helper left this registration in place, so the test takes it back itself.
  AppBarRegister(w, FALSE);

  // A tooltip of another thread is destroyed there.
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SelfDestroyingProc;
    wc.lpszClassName = "ControlDrawSelfDestroying";
    return RegisterClassExA(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  // Written by the other thread and read by this one, hence atomic.
  std::atomic<HWND> far{nullptr};
  std::thread owner([&] {
    HWND made = CreateWindowExA(0, "ControlDrawSelfDestroying", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                nullptr, nullptr);
    far = made;
    // The loop tests IsWindow before each wait, so once the destroy message has been handled the
    // thread ends and does not block in GetMessageA.
    MSG m;
    while (IsWindow(made) && GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  });
  // The handle must have arrived before it is used as the tooltip; until then it is null.
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return far.load() != nullptr; }));
  base.toolTip = far.load();
  WindowDestroyToolTipAndAppBar(&base);
  // The join returns only after the window's thread has left its loop, so the check that follows
  // cannot run too early.
  owner.join();
  EXPECT_FALSE(IsWindow(far.load()));
  EXPECT_EQ(base.toolTip, nullptr);
  WindowDestroyToolTipAndAppBar(nullptr);
  DestroyWindow(w);
}

TEST(ControlDraw, OwnerContainerComesFromTheNearestLinkedOwner) {
  HWND a = Popup(0, 0, 50, 50);
  HWND main = Popup(0, 0, 50, 50);
  ASSERT_TRUE(a && main);
  // For a popup the parent argument names its owner, so c is owned by b and b by a.
  HWND b = CreateWindowExA(0, "ControlDrawTest", "", WS_POPUP, 0, 0, 10, 10, a, nullptr, nullptr, nullptr);
  HWND c = CreateWindowExA(0, "ControlDrawTest", "", WS_POPUP, 0, 0, 10, 10, b, nullptr, nullptr, nullptr);
  HWND lone = Popup(0, 0, 10, 10);
  ASSERT_TRUE(b && c && lone);
  SharedHandle<QORBASECONTAINER> ca(new QORBASECONTAINER);
  SharedHandle<QORBASECONTAINER> cm(new QORBASECONTAINER);
  SharedHandle<QORBASEWINDOW> baseA(new QORBASEWINDOW);
  baseA->container = ca;
  GetWindowParam(a)->baseWindow = baseA;
  // A base window without a container does not end the search, which goes on to the next owner.
  GetWindowParam(b)->baseWindow = SharedHandle<QORBASEWINDOW>(new QORBASEWINDOW);  // links no container

  EXPECT_EQ(FindOwnerContainer(a).get(), ca.get());
  EXPECT_EQ(FindOwnerContainer(c).get(), ca.get());  // c has no base, b none linked
  QORIBCSetMainContainerWindow(nullptr);
  // With no linked owner and no main container window the answer is an empty handle.
  EXPECT_FALSE(FindOwnerContainer(lone).HasObject());
  QORSetWindowContainer(main, cm, true);
  QORIBCSetMainContainerWindow(main);
  EXPECT_EQ(FindOwnerContainer(lone).get(), cm.get());
  EXPECT_EQ(FindOwnerContainer(c).get(), ca.get());  // an owner's container comes first
  // A null window has no owners to climb and gets the main container too.
  EXPECT_EQ(FindOwnerContainer(nullptr).get(), cm.get());

  // The global setting is cleared before its window is destroyed, so it does not outlast the
  // window.
  QORIBCSetMainContainerWindow(nullptr);
  QORRemoveWindowContainer(main);
  // Destroying an owner also destroys the windows it owns, so the order runs from c up to a. Each
  // window's record is removed while its handle is still valid.
  for (HWND w : {c, b, a, main, lone}) {
    RemoveWindowParam(w);
    DestroyWindow(w);
  }
}

TEST(ControlDraw, BlankScreenTakesEachPaintDcAndDrawsNothing) {
  HWND w = Popup(400, 400, 40, 30);
  ASSERT_NE(w, nullptr);
  UpdateWindow(w);
  InvalidateRect(w, nullptr, TRUE);
  // The answer 1 means that the message was handled as painting; the messages at the end of the
  // test get 0.
  EXPECT_EQ(BlankScreenDialogProc(w, WM_PAINT, 0, 0), 1);
  RECT dirty{};
  EXPECT_FALSE(GetUpdateRect(w, &dirty, FALSE));  // validated by EndPaint
  // The canvas starts in a known colour, so anything drawn at the sampled pixel would show.
  qorhs::testing::DibCanvas canvas(8, 8, 0xFF123456);
  for (UINT message : {static_cast<UINT>(WM_ERASEBKGND), static_cast<UINT>(WM_PRINTCLIENT),
                       static_cast<UINT>(WM_PRINT)}) {
    EXPECT_EQ(BlankScreenDialogProc(w, message, reinterpret_cast<WPARAM>(canvas.dc), 0), 1) << message;
    EXPECT_EQ(canvas.At(3, 3), 0xFF123456u) << message;
  }
  // As wParam, 1 stands for the whole window and is not a region handle.
  EXPECT_EQ(BlankScreenDialogProc(w, WM_NCPAINT, 1, 0), 1);
  EXPECT_EQ(BlankScreenDialogProc(w, WM_SIZE, 0, 0), 0);
  EXPECT_EQ(BlankScreenDialogProc(w, WM_INITDIALOG, 0, 0), 0);
  DestroyWindow(w);
}

}  // namespace control_draw_test
