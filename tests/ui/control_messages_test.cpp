// Child-control messages of the container router: the keyboard of script
// trees (selection over the visible items, expansion, paging, keeping the
// selection in view, follow-up keys in the tree's own queue), text changes,
// the combo box's own edit, the dialog code and tree scrolling.
#include "ui/control_messages.h"

#include <plat/dialog.h>
#include <plat/heap.h>
#include <plat/stdctl.h>
#include <plat/treeview.h>

#include <gtest/gtest.h>

#include <vector>

#include "ui/router.h"
#include "ui/text_out.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"
#include "ui/tree_keys.h"
#include "ui/tree_view_object.h"
#include "ui/window_records.h"

namespace control_messages_test {

// The class is registered once, on the first call, and a failed registration makes this and each
// later call return null. The popup is created visible, so that children with WS_VISIBLE really
// are visible, which the update-region and hidden-window tests depend on.
HWND PlainParent(int w, int h) {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "ControlMessagesParent";
    return RegisterClassExA(&wc) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExA(0, "ControlMessagesParent", "", WS_POPUP | WS_VISIBLE, 0, 0, w, h, nullptr, nullptr,
                         nullptr, nullptr);
}

// Puts the router in front of the window's own procedure and keeps that procedure in the window's
// parameter record. The record is fetched before the swap. A null window is passed through, so a
// caller can check the result of CreateWindowExA after this call. The tests pair it with
// RemoveWindowParam before the window is destroyed.
HWND Routed(HWND w) {
  if (!w) return nullptr;
  QORWINDOWPARAM* p = GetWindowParam(w);
  p->previousProc =
      reinterpret_cast<WNDPROC>(SetWindowLongPtrA(w, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
  return w;
}

// Throws messages away without dispatching them, so a key posted in one test can't be taken for a
// result of the next.
void DrainAll() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// A routed script tree of 70 pixels: the hidden root, items A..D of 20
// pixels under it (B with a child), and the spacer.
class TreeKeys : public ::testing::Test {
 protected:
  // The order matters: TreeViewReset comes before the root property is read, since the items go
  // under that root, and the router is installed last, so the inserts reach the control's own
  // procedure. The four rows need 80 pixels and the tree has 70, so A and D can't both be fully in
  // view. The child stays out of the visible rows while B is collapsed.
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterTreeViewControlClass());
    DrainAll();
    parent_ = PlainParent(200, 200);
    tree_ = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | WS_VISIBLE, 0, 0, 150, 70, parent_, nullptr, nullptr,
                            nullptr);
    ASSERT_NE(tree_, nullptr);
    ASSERT_TRUE(TreeViewReset(tree_));
    root_ = static_cast<HTREEITEM>(GetPropA(tree_, kTreeRootProp));
    for (int i = 0; i < 4; ++i) items_[i] = Add(root_);
    child_ = Add(items_[1]);
    Routed(tree_);
  }
  // The record pointers live in the items' lParam, so they are collected while the tree still
  // exists and freed after it is gone. The parent runs DefWindowProcA, which frees no records on
  // the tree's delete notices, so the fixture has to do it.
  void TearDown() override {
    std::vector<TreeViewItem*> records;
    for (HTREEITEM i : {root_, items_[0], items_[1], items_[2], items_[3], child_,
                        static_cast<HTREEITEM>(GetPropA(tree_, kTreeSpacerProp))})
      records.push_back(Record(i));
    RemoveWindowParam(tree_);
    DestroyWindow(parent_);
    for (TreeViewItem* r : records) FreeTreeViewItem(r);
    DrainAll();
  }
  // The record's address becomes the item's lParam, which is how Record finds it again. The height
  // of 20 is given both to the record and to the control, and the two should stay equal.
  HTREEITEM Add(HTREEITEM parent) {
    TreeViewItem* record = NewTreeViewItem(nullptr);
    record->height = 20;
    TVINSERTSTRUCTA ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.itemex.mask = TVIF_PARAM | TVIF_INTEGRAL;
    ins.itemex.lParam = reinterpret_cast<LPARAM>(record);
    ins.itemex.iIntegral = 20;
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree_, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  }
  // Gives null for a null item or a failed query, so an lParam that was not filled in isn't taken
  // for a record.
  TreeViewItem* Record(HTREEITEM item) {
    TVITEMA it{};
    it.mask = TVIF_PARAM | TVIF_HANDLE;
    it.hItem = item;
    if (!item || !SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it))) return nullptr;
    return reinterpret_cast<TreeViewItem*>(it.lParam);
  }
  HTREEITEM Selected() {
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree_, TVM_GETNEXTITEM, TVGN_CARET, 0));
  }
  void Select(HTREEITEM item) {
    SendMessageA(tree_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
  }
  // Sent, not posted: the key has been handled when the call returns, so what QueuedKeys finds
  // afterwards was posted by that handling.
  LRESULT Key(WPARAM vk) { return SendMessageA(tree_, WM_KEYDOWN, vk, 1); }
  // The key-downs waiting in the tree's queue (the key-ups are taken too).
  std::vector<WPARAM> QueuedKeys() {
    std::vector<WPARAM> keys;
    MSG m;
    // The filter names the tree, so a key posted to another window stays in the queue and is
    // missing from the result.
    while (PeekMessageA(&m, tree_, WM_KEYDOWN, WM_KEYUP, PM_REMOVE))
      if (m.message == WM_KEYDOWN) keys.push_back(m.wParam);
    return keys;
  }
  // The message takes the item handle from the start of the same RECT that it fills on return.
  // FALSE asks for the whole row, not just its text, in client coordinates that compare directly
  // with GetClientRect.
  RECT Row(HTREEITEM item) {
    RECT r{};
    *reinterpret_cast<HTREEITEM*>(&r) = item;
    SendMessageA(tree_, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&r));
    return r;
  }
  bool Expanded(HTREEITEM item) {
    TVITEMA it{};
    it.mask = TVIF_STATE | TVIF_HANDLE;
    it.hItem = item;
    it.stateMask = TVIS_EXPANDED;
    SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return (it.state & TVIS_EXPANDED) != 0;
  }

  HWND parent_ = nullptr;
  HWND tree_ = nullptr;
  HTREEITEM root_ = nullptr;
  HTREEITEM items_[4] = {};
  HTREEITEM child_ = nullptr;
};

TEST_F(TreeKeys, ArrowsWithoutSelectionAskForHomeOrEndInTheTreesOwnQueue) {
  // Another window holds the focus: the follow-up key is still the tree's.
  HWND other = PlainParent(10, 10);
  SetFocus(other);
  // Clears the caret, so the arrow keys have no item to start from.
  SendMessageA(tree_, TVM_SELECTITEM, TVGN_CARET, 0);
  ASSERT_EQ(Selected(), nullptr);
  EXPECT_EQ(Key(VK_DOWN), 0);
  // Comparing the whole vector also proves that a single key was posted. Reading it empties the
  // queue, so the check for Up below can't see this Home.
  EXPECT_EQ(QueuedKeys(), std::vector<WPARAM>{VK_HOME});
  EXPECT_EQ(Key(VK_UP), 0);
  EXPECT_EQ(QueuedKeys(), std::vector<WPARAM>{VK_END});
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, other, WM_KEYDOWN, WM_KEYUP, PM_NOREMOVE));
  DestroyWindow(other);
}

TEST_F(TreeKeys, SelectionMovesOverVisibleItemsButNeverOntoRootOrSpacer) {
  Key(VK_HOME);
  EXPECT_EQ(Selected(), items_[0]);
  Key(VK_UP);  // above A is the hidden root
  EXPECT_EQ(Selected(), items_[0]);
  Key(VK_DOWN);
  EXPECT_EQ(Selected(), items_[1]);
  // End stops at D although the spacer comes after it.
  Key(VK_END);
  EXPECT_EQ(Selected(), items_[3]);
  Key(VK_DOWN);  // below D is the spacer
  EXPECT_EQ(Selected(), items_[3]);
  // A move refused at either edge posts no follow-up key, unlike an arrow without a selection or a
  // page key that moves nothing.
  EXPECT_TRUE(QueuedKeys().empty());
  // Other keys and other messages move nothing and never reach the control.
  Key('X');
  EXPECT_EQ(Selected(), items_[3]);
  EXPECT_EQ(SendMessageA(tree_, WM_CHAR, 'x', 1), 0);
  EXPECT_EQ(SendMessageA(tree_, WM_KEYUP, VK_DOWN, 1), 0);
}

TEST_F(TreeKeys, TheSelectionIsScrolledIntoView) {
  RECT client{};
  GetClientRect(tree_, &client);
  // Its bottom edge at 81 is 11 pixels below the client area, so selecting D has to scroll the
  // tree.
  Key(VK_END);  // D lies at 61..81 in a 70-pixel tree
  ASSERT_EQ(Selected(), items_[3]);
  RECT row = Row(items_[3]);
  EXPECT_GE(row.top, client.top);
  EXPECT_LE(row.bottom, client.bottom);
  // A has been scrolled up by now, so this checks the opposite direction.
  Key(VK_HOME);
  row = Row(items_[0]);
  EXPECT_GE(row.top, client.top);
  EXPECT_LE(row.bottom, client.bottom);
}

TEST_F(TreeKeys, RightAndPlusExpandLeftAndMinusCollapse) {
  // B is the one item among A to D with a child, so it can expand.
  Select(items_[1]);
  ASSERT_FALSE(Expanded(items_[1]));
  EXPECT_EQ(Key(VK_RIGHT), 0);
  EXPECT_TRUE(Expanded(items_[1]));
  EXPECT_EQ(Key(VK_LEFT), 0);
  EXPECT_FALSE(Expanded(items_[1]));
  Key(0x6B);  // VK_ADD
  EXPECT_TRUE(Expanded(items_[1]));
  Key(0x6D);  // VK_SUBTRACT
  EXPECT_FALSE(Expanded(items_[1]));
}

// The platform's tree does not page, so the selection stays and the key that
// follows is Home or End, which the tree then handles from its queue.
TEST_F(TreeKeys, PagingThatMovesNothingAsksForHomeOrEnd) {
  // C is neither first nor last, so the Home that follows has a visible effect.
  Select(items_[2]);
  Key(VK_PRIOR);
  EXPECT_EQ(Selected(), items_[2]);
  MSG m;
  // PM_NOREMOVE leaves the key in the queue, so the loop below can dispatch it to the tree and
  // really move the selection to A.
  ASSERT_TRUE(PeekMessageA(&m, tree_, WM_KEYDOWN, WM_KEYDOWN, PM_NOREMOVE));
  EXPECT_EQ(m.wParam, static_cast<WPARAM>(VK_HOME));
  while (PeekMessageA(&m, tree_, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  EXPECT_EQ(Selected(), items_[0]);
  Key(VK_NEXT);
  EXPECT_EQ(QueuedKeys(), std::vector<WPARAM>{VK_END});
}

TEST(ControlMessages, SetTextDropsTheMarkedUpText) {
  plat::RegisterStandardControlClasses();
  HWND parent = PlainParent(100, 100);
  HWND label = Routed(CreateWindowExA(0, "STATIC", "old", WS_CHILD | WS_VISIBLE, 0, 0, 50, 20, parent, nullptr,
                                      nullptr, nullptr));
  ASSERT_NE(label, nullptr);
  // Handed to the label through the property. The test doesn't free it, and checks after
  // WM_SETTEXT that the property is gone.
  auto* record = static_cast<QORTextOutRecord*>(HeapAlloc(GetProcessHeap(), 0, sizeof(QORTextOutRecord)));
  TextOutRecordInit(record, nullptr);
  SetPropA(label, "WINDOW::QORTEXTOUT", record);
  // Empties the update region first, so the dirty area found at the end comes from the text
  // change.
  UpdateWindow(label);
  EXPECT_EQ(SendMessageA(label, WM_SETTEXT, 0, reinterpret_cast<LPARAM>("new")), TRUE);
  EXPECT_EQ(GetPropA(label, "WINDOW::QORTEXTOUT"), nullptr);
  char text[16] = {};
  GetWindowTextA(label, text, sizeof text);
  EXPECT_STREQ(text, "new");
  RECT dirty{};
  EXPECT_TRUE(GetUpdateRect(label, &dirty, FALSE));
  RemoveWindowParam(label);
  DestroyWindow(parent);
}

// The two BUTTON cases are created alike and differ just in the property set below, which adds
// 0x40: 0x2004 becomes 0x2044. The bit 0x4 is in all four codes.
TEST(ControlMessages, DialogCodesByClass) {
  plat::RegisterStandardControlClasses();
  HWND parent = PlainParent(100, 100);
  struct Case {
    const char* cls;
    bool radio;
    LRESULT code;
  } cases[] = {{"BUTTON", false, 0x2004}, {"BUTTON", true, 0x2044}, {"STATIC", false, 0x104}, {"EDIT", false, 0x4}};
  for (const Case& c : cases) {
    HWND w = Routed(
        CreateWindowExA(0, c.cls, "", WS_CHILD, 0, 0, 10, 10, parent, nullptr, nullptr, nullptr));
    ASSERT_NE(w, nullptr);
    if (c.radio) SetPropA(w, "BUTTON::RADIOBUTTON", reinterpret_cast<HANDLE>(1));
    EXPECT_EQ(SendMessageA(w, WM_GETDLGCODE, 0, 0), c.code) << c.cls << c.radio;
    RemoveWindowParam(w);
  }
  DestroyWindow(parent);
}

// What the combo box around an edit was posted.
std::vector<std::pair<UINT, LPARAM>> g_comboPosts;
// Passes messages on to DefWindowProcA instead of the combo box's saved procedure, so the real
// control doesn't act on what is recorded here.
LRESULT FakeComboProc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == 0x0142) g_comboPosts.emplace_back(msg, lp);  // CB_SETEDITSEL
  return DefWindowProcA(w, msg, wp, lp);
}

TEST(ControlMessages, TheComboBoxsOwnEdit) {
  plat::RegisterStandardControlClasses();
  HWND top = PlainParent(200, 100);
  // The real combo box, subclassed to record what it is posted.
  HWND combo = CreateWindowExA(0, "COMBOBOX", "", WS_CHILD | WS_VISIBLE, 0, 0, 150, 24, top, nullptr, nullptr,
                               nullptr);
  ASSERT_NE(combo, nullptr);
  // Kept so that the combo box has its own procedure back before it is destroyed.
  auto comboProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(combo, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FakeComboProc)));
  HWND edit = Routed(CreateWindowExA(0, "EDIT", "abc", WS_CHILD | WS_VISIBLE, 0, 0, 150, 20, combo, nullptr,
                                     nullptr, nullptr));
  ASSERT_NE(edit, nullptr);
  // Its place: right of the 18-pixel image column, one pixel taller.
  SetWindowPos(edit, nullptr, 0, 0, 150, 20, SWP_NOZORDER | SWP_NOACTIVATE);
  // GetWindowRect answers in screen coordinates, and mapping both corners gives the place inside
  // the combo box. From the requested 0, 0, 150, 20 the left edge becomes 18, the width 150 - 18 =
  // 132 and the height 20 + 1 = 21.
  RECT r{};
  GetWindowRect(edit, &r);
  MapWindowPoints(nullptr, combo, reinterpret_cast<POINT*>(&r), 2);
  EXPECT_EQ(r.left, 18);
  EXPECT_EQ(r.right - r.left, 132);
  EXPECT_EQ(r.bottom - r.top, 21);

  // Focus in selects all, focus out nothing, both through the combo box.
  g_comboPosts.clear();
  SendMessageA(edit, WM_SETFOCUS, 0, 0);
  SendMessageA(edit, WM_KILLFOCUS, 0, 0);
  MSG m;
  while (PeekMessageA(&m, combo, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  ASSERT_EQ(g_comboPosts.size(), 2u);
  // The low word is the start and the high word the end: start 0 and end 0xFFFF select the whole
  // text. In the next check both words are -1, which removes the selection.
  EXPECT_EQ(g_comboPosts[0].second, static_cast<LPARAM>(0xFFFF0000u));
  EXPECT_EQ(g_comboPosts[1].second, -1);

  // With the combo's mark and a base window, a hidden window keeps the
  // edit's selection.
  SetPropA(combo, "EMBEDEDIT", edit);
  // The base window hangs on the top window's record, not on the combo box or the edit, so its
  // sizing flag can be changed here through the shared handle.
  SharedHandle<QORBASEWINDOW> base(new QORBASEWINDOW);
  GetWindowParam(top)->baseWindow = base;
  SendMessageA(edit, EM_SETSEL, 0, 3);
  DWORD from = 0, to = 0;
  SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  EXPECT_EQ(to, 3u);  // visible, not sizing: taken
  // Hides the top window alone. The edit keeps its own visible style, so its ancestors must count
  // for the refusal below.
  ShowWindow(top, SW_HIDE);
  EXPECT_EQ(SendMessageA(edit, EM_SETSEL, 1, 2), 0);
  SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  EXPECT_EQ(from, 0u);
  EXPECT_EQ(to, 3u);
  ShowWindow(top, SW_SHOWNA);
  // The window is shown again, so the sizing flag alone has to hold back the change.
  base->sizing = 1;
  SendMessageA(edit, EM_SETSEL, 1, 2);
  SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  EXPECT_EQ(to, 3u);
  // With both obstacles gone the same 1 to 2 request works, which shows that the refusals came
  // from them.
  base->sizing = 0;
  SendMessageA(edit, EM_SETSEL, 1, 2);
  SendMessageA(edit, EM_GETSEL, reinterpret_cast<WPARAM>(&from), reinterpret_cast<LPARAM>(&to));
  EXPECT_EQ(from, 1u);
  EXPECT_EQ(to, 2u);

  RemovePropA(combo, "EMBEDEDIT");
  RemoveWindowParam(edit);
  RemoveWindowParam(top);
  SetWindowLongPtrA(combo, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(comboProc));
  DestroyWindow(top);
  DrainAll();
}

TEST(ControlMessages, TreeScrollingRepaintsItsRelatedScrollBar) {
  ASSERT_TRUE(plat::RegisterTreeViewControlClass());
  plat::RegisterStandardControlClasses();
  HWND parent = PlainParent(200, 200);
  HWND tree = Routed(CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, parent, nullptr,
                                     nullptr, nullptr));
  // The bar is found by its child id under the same parent. A plain STATIC is enough, as just its
  // update region is looked at.
  HWND bar = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_VISIBLE, 100, 0, 10, 100, parent,
                             reinterpret_cast<HMENU>(kRelatedScrollBarId), nullptr, nullptr);
  ASSERT_TRUE(tree && bar);
  UpdateWindow(parent);
  // UpdateWindow paints just the window it is given, so the bar needs its own call before it
  // counts as clean.
  UpdateWindow(bar);
  RECT dirty{};
  ASSERT_FALSE(GetUpdateRect(bar, &dirty, FALSE));
  // The tree holds no items, so the bar is made dirty by the message itself, not by rows that
  // moved.
  SendMessageA(tree, WM_VSCROLL, SB_LINEDOWN, 0);
  EXPECT_TRUE(GetUpdateRect(bar, &dirty, FALSE));
  RemoveWindowParam(tree);
  DestroyWindow(parent);
}

}  // namespace control_messages_test
