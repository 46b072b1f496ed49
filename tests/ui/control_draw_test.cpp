// Paint-message device contexts, a control's draw state, and the list and
// tree item helpers against the platform's controls.
#include "ui/control_draw.h"

#include <plat/stdctl.h>

#include <gtest/gtest.h>

#include "tests/testing/dib.h"
#include "ui/tree_expand.h"

namespace control_draw_test {

// A plain popup window of a class of the test's own.
HWND Popup(int x, int y, int w, int h, DWORD style = 0) {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ControlDrawTest";
    return RegisterClassExA(&wc) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExA(0, "ControlDrawTest", "", WS_POPUP | WS_VISIBLE | style, x, y, w, h, nullptr, nullptr,
                         nullptr, nullptr);
}

TEST(ControlDraw, PaintMessagesBringTheirDcAndArea) {
  HWND w = Popup(100, 100, 80, 40);
  ASSERT_NE(w, nullptr);
  // WM_ERASEBKGND and WM_PRINTCLIENT: the given DC and its clip box.
  qorhs::testing::DibCanvas canvas(30, 20, 0);
  IntersectClipRect(canvas.dc, 2, 3, 12, 13);
  RECT r{};
  PAINTSTRUCT ps{};
  for (UINT message : {static_cast<UINT>(WM_ERASEBKGND), static_cast<UINT>(WM_PRINTCLIENT)}) {
    r = RECT{};
    EXPECT_EQ(BeginPaintForMessage(message, w, reinterpret_cast<WPARAM>(canvas.dc), 0, &ps, &r), canvas.dc);
    EXPECT_EQ(r.left, 2);
    EXPECT_EQ(r.bottom, 13);
  }
  HDC held = canvas.dc;
  EXPECT_EQ(EndPaintForMessage(WM_ERASEBKGND, &held, w), 1);
  EXPECT_EQ(held, canvas.dc);  // not the helper's to give back
  EXPECT_EQ(EndPaintForMessage(WM_PAINT, &held, w), 0);

  // WM_PAINT: the paint rectangle of what was invalidated.
  UpdateWindow(w);
  const RECT dirty{5, 6, 25, 16};
  InvalidateRect(w, &dirty, FALSE);
  HDC dc = BeginPaintForMessage(WM_PAINT, w, 0, 0, &ps, &r);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(r.left, 5);
  EXPECT_EQ(r.top, 6);
  EXPECT_EQ(r.right, 25);
  EXPECT_EQ(r.bottom, 16);
  EndPaint(w, &ps);

  // WM_NCPAINT with an update region (screen coordinates): the window DC cut
  // to it; released and cleared at the end.
  HRGN update = CreateRectRgn(110, 105, 130, 120);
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

  EXPECT_EQ(BeginPaintForMessage(WM_SIZE, w, 0, 0, &ps, &r), nullptr);
  DestroyWindow(w);
}

TEST(ControlDraw, StateFollowsCursorPushFocusAndEnabling) {
  HWND w = Popup(300, 300, 50, 20);
  ASSERT_NE(w, nullptr);
  SetCursorPos(0, 0);
  SetFocus(nullptr);
  EXPECT_EQ(GetControlDrawState(w), 0u);
  SetCursorPos(310, 305);
  EXPECT_EQ(GetControlDrawState(w), kControlHot);
  SetPropA(w, "PUSHED", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(GetControlDrawState(w), kControlPushed);
  RemovePropA(w, "PUSHED");
  SetPropA(w, "CLICKED", reinterpret_cast<HANDLE>(1));
  SetFocus(w);
  EXPECT_EQ(GetControlDrawState(w), kControlPushed | kControlFocused);
  RemovePropA(w, "CLICKED");
  DestroyWindow(w);
  HWND disabled = Popup(300, 300, 50, 20, WS_DISABLED);
  ASSERT_NE(disabled, nullptr);
  EXPECT_EQ(GetControlDrawState(disabled) & kControlDisabled, kControlDisabled);
  DestroyWindow(disabled);
  EXPECT_EQ(GetControlDrawState(w), 0u);
  SetCursorPos(0, 0);
}

TEST(ControlDraw, TreeRowsAndTheLastVisibleItem) {
  ASSERT_TRUE(plat::RegisterTreeViewControlClass());
  HWND tree = CreateWindowExA(0, WC_TREEVIEWA, "", WS_POPUP, 0, 0, 100, 50, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(tree, nullptr);
  RECT row{};
  EXPECT_EQ(TreeViewLastVisibleItem(tree, &row), nullptr);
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
  ASSERT_NE(SendMessageA(list, LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&entry)), LB_ERR);
  UpdateWindow(list);
  ListBoxInvalidateItem(1, list);
  RECT dirty{};
  ASSERT_TRUE(GetUpdateRect(list, &dirty, FALSE));
  EXPECT_EQ(dirty.top, entry.top);
  EXPECT_EQ(dirty.bottom, entry.bottom);
  UpdateWindow(list);
  ListBoxInvalidateItem(7, list);  // no such entry
  EXPECT_FALSE(GetUpdateRect(list, &dirty, FALSE));
  DestroyWindow(list);
}

}  // namespace control_draw_test
