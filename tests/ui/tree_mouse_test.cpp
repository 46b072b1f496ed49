// The tree mouse handler on a real tree window: parts by indentation level,
// clicks that select (a child's click leaving its parent item selected),
// button toggles without a click event, double clicks, context menus and
// the hidden structure items that have no parts.
#include "ui/tree_mouse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/result_values.h"
#include "script/return_data.h"
#include "script/script_fakes.h"
#include "ui/control_notify.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"

namespace tree_mouse_test {

// Writes each event as delivery kind, name and rendered arguments into one string. A single
// comparison then checks which events came, in which order, and whether they were sent
// synchronously or posted.
class LogSink final : public ControlEventSink {
 public:
  // The answer VARIANT is left untouched, so no before-event is vetoed and the collapses in the
  // tests below go through.
  bool FireSync(HWND, const WCHAR* event, JSARRAY* data, VARIANT*) override {
    Add("sync", event, data);
    return true;
  }
  void Post(HWND, const WCHAR* event, JSARRAY* data) override { Add("post", event, data); }
  void FireElement(HWND, const WCHAR* event, JSARRAY* data) override { Add("element", event, data); }
  std::string log;

 private:
  void Add(const char* how, const WCHAR* event, JSARRAY* data) {
    // "-" marks an event without an argument array, such as a context menu on empty space.
    std::string d = "-";
    if (data != nullptr) {
      VARIANT v;
      VariantInit(&v);
      QORArgListToVariant(&v, data);
      d = Render(v);
      VariantClear(&v);
    }
    // Building the string from the WCHAR range narrows each unit to one char, which is enough for
    // the ASCII event names compared here.
    log += std::string(how) + " " + std::string(event, event + std::char_traits<WCHAR>::length(event)) + " " + d + "; ";
  }
};

// A window procedure gets no pointer to the test, so its call count lives in a global; a test that
// reads it resets it first.
int g_previousCalls = 0;
LRESULT PreviousProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  ++g_previousCalls;
  return DefWindowProcA(h, m, w, l);
}

// The begin-drag notices the tree's owner gets: "left|right item param".
std::vector<std::string> g_drags;

// The control sends its notices to the parent window, so this procedure sees the begin-drag ones.
// The record's custom value is read through lParam, which proves that the notice carries the
// item's own record and not just its handle.
LRESULT DragOwnerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    const auto* nm = reinterpret_cast<const NMTREEVIEWA*>(l);
    if (nm->hdr.code == TVN_BEGINDRAGA || nm->hdr.code == TVN_BEGINRDRAGA)
      g_drags.push_back(std::string(nm->hdr.code == TVN_BEGINDRAGA ? "left " : "right ") +
                        std::to_string(plat::TreeItemId(nm->itemNew.hItem)) + " " +
                        std::string(nm->itemNew.lParam != 0 ? reinterpret_cast<TreeViewItem*>(nm->itemNew.lParam)->custom
                                                            : "-") +
                        " " + std::to_string(nm->ptDrag.x) + "," + std::to_string(nm->ptDrag.y));
    // Every notice ends here with 0, the delete notices included, so nothing in this window frees
    // item records; TearDown does that.
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

// Builds a real tree by hand with a fixed pixel layout and calls the mouse handler directly. The
// coordinates in the tests depend on this layout, so a changed height or an extra item in SetUp
// shifts the expected hits.
class TreeMouseTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    ASSERT_TRUE(plat::RegisterTreeViewControlClass());
    trees_ = TreeViewItemLiveCount();
    // The function-local static registers the window class once per process; registering the same
    // name again for the next test would fail.
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = DragOwnerProc;
      wc.lpszClassName = "TreeMouseDragOwner";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    g_drags.clear();
    owner_ = CreateWindowExA(0, "TreeMouseDragOwner", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // The owner window has to exist first, because it is passed as the tree's parent and receives
    // the notices.
    tree_ = CreateWindowExA(0, WC_TREEVIEWA, "", WS_POPUP, 0, 0, 200, 300, owner_, nullptr, nullptr, nullptr);
    ASSERT_NE(tree_, nullptr);
    // With a line unit of one pixel, the integral heights given to Add are pixels: 1 for the
    // hidden root, 20 for the other items.
    SendMessageA(tree_, TVM_SETITEMHEIGHT, 1, 0);
    root_ = Add(TVI_ROOT, "", 1, [](TreeViewItem* r) { r->isRoot = 1; });
    spacer_ = Add(TVI_ROOT, "", 20, [](TreeViewItem* r) { r->isSpacer = 1; });
    // No model or script object creates this tree, so the fixture itself publishes the two
    // structure items as window properties.
    SetPropA(tree_, kTreeRootProp, root_);
    SetPropA(tree_, kTreeSpacerProp, spacer_);
    SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root_));
    // Lines: root 0-1, P 1-21, C 21-41 (P expanded), spacer after.
    parent_ = Add(root_, "p", 20, [](TreeViewItem* r) { r->isParent = 1; });
    child_ = Add(parent_, "c", 20, [](TreeViewItem* r) { r->isChild = 1; });
    SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(parent_));
  }
  void TearDown() override {
    // The owner ignores delete notices, so the records are freed by hand. Destroying the tree
    // afterwards does not touch them, since DragOwnerProc reads lParam in begin-drag notices only.
    for (TreeViewItem* r : records_) FreeTreeViewItem(r);
    DestroyWindow(tree_);
    DestroyWindow(owner_);
    EXPECT_EQ(TreeViewItemLiveCount(), trees_);
    ComFixture::TearDown();
  }
  HTREEITEM Add(HTREEITEM parent, const char* custom, int height, void (*setup)(TreeViewItem*)) {
    // The record is complete before the insertion, because the item refers to it through lParam
    // from its first moment on. records_ keeps the ownership, not the control.
    TreeViewItem* r = NewTreeViewItem(nullptr);
    r->custom = custom;
    setup(r);
    records_.push_back(r);
    TVINSERTSTRUCTA ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.itemex.mask = TVIF_PARAM | TVIF_INTEGRAL;
    ins.itemex.lParam = reinterpret_cast<LPARAM>(r);
    ins.itemex.iIntegral = height;
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree_, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  }
  HTREEITEM Caret() {
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree_, TVM_GETNEXTITEM, TVGN_CARET, 0));
  }
  bool Expanded(HTREEITEM item) {
    TVITEMEXA it{};
    it.mask = TVIF_STATE;
    it.hItem = item;
    it.stateMask = TVIS_EXPANDED;
    SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return (it.state & TVIS_EXPANDED) != 0;
  }
  LRESULT Mouse(UINT msg, int x, int y) {
    // Calls the handler without going through the message queue, so its effects and its result can
    // be checked right after. The point is packed as client coordinates, x in the low word and y
    // in the high word.
    return TreeMouseHandler(&sink_, msg, tree_, PreviousProc, 0, MAKELONG(x, y));
  }
  static std::string Id(HTREEITEM h) { return std::to_string(plat::TreeItemId(h)); }

  LRESULT Mouse(UINT msg, WPARAM keys, int x, int y) {
    return TreeMouseHandler(&sink_, msg, tree_, PreviousProc, keys, MAKELONG(x, y));
  }

  LogSink sink_;
  HWND owner_ = nullptr;
  HWND tree_ = nullptr;
  HTREEITEM root_ = nullptr, spacer_ = nullptr, parent_ = nullptr, child_ = nullptr;
  std::vector<TreeViewItem*> records_;
  std::size_t trees_ = 0;
};

TEST_F(TreeMouseTest, PartsByIndentationLevel) {
  // Each level is 20 pixels wide. For the parent the button takes the first 20, the image the next
  // 20, and the text follows after a small gap, so x 41 hits nothing. The child is shifted by one
  // level: 25 is its button, 45 its image. By height, 10 lies in the parent's line, 30 in the
  // child's and 45 in the spacer.
  struct Case {
    int x, y;
    HTREEITEM* item;
    TreeHitPart part;
  } cases[] = {
      {5, 10, &parent_, TreeHitPart::Button},  {25, 10, &parent_, TreeHitPart::Image},
      {41, 10, nullptr, TreeHitPart::None},    // the gap after the image
      {50, 10, &parent_, TreeHitPart::Text},   {5, 30, nullptr, TreeHitPart::None},  // the child's indent
      {25, 30, &child_, TreeHitPart::Button},  {45, 30, &child_, TreeHitPart::Image},
      {70, 30, &child_, TreeHitPart::Text},    {70, 0, nullptr, TreeHitPart::None},  // the hidden root
      {70, 45, nullptr, TreeHitPart::None},    // the spacer
      {70, 290, nullptr, TreeHitPart::None},
  };
  for (const Case& c : cases) {
    const TreeHit hit = TreeHitTest(tree_, POINT{c.x, c.y});
    EXPECT_EQ(hit.part, c.part) << c.x << "," << c.y;
    EXPECT_EQ(hit.item, c.item != nullptr ? *c.item : nullptr) << c.x << "," << c.y;
  }
}

TEST_F(TreeMouseTest, AnItemDraggedByItsImageOrTextBeginsADrag) {
  // Within the drag distance nothing; past it once per press.
  EXPECT_EQ(Mouse(WM_LBUTTONDOWN, MK_LBUTTON, 50, 10), 0);
  Mouse(WM_MOUSEMOVE, MK_LBUTTON, 51, 11);
  EXPECT_TRUE(g_drags.empty());
  EXPECT_EQ(Mouse(WM_MOUSEMOVE, MK_LBUTTON, 80, 40), 0);
  Mouse(WM_MOUSEMOVE, MK_LBUTTON, 90, 50);
  // The notice names the point of the press, 50,10, not the one the mouse had reached when the
  // drag began. The second far move added nothing.
  EXPECT_EQ(g_drags, (std::vector<std::string>{"left " + Id(parent_) + " p 50,10"}));
  // Presses that drag nothing: on the button, on the hidden root, released
  // before the move, or a move without the button.
  const struct {
    int x, y;
    bool release;
    // Applies to the first move only; the second one reports the left button as held. With 0 here
    // the first move already has to end the press, otherwise the second would begin a drag.
    WPARAM moveKeys;
  } kNone[] = {{5, 10, false, MK_LBUTTON}, {70, 0, false, MK_LBUTTON}, {70, 30, true, MK_LBUTTON}, {70, 30, false, 0}};
  for (const auto& c : kNone) {
    Mouse(WM_LBUTTONDOWN, MK_LBUTTON, c.x, c.y);
    if (c.release) Mouse(WM_LBUTTONUP, 0, c.x, c.y);
    Mouse(WM_MOUSEMOVE, c.moveKeys, 150, 150);
    Mouse(WM_MOUSEMOVE, MK_LBUTTON, 160, 160);
  }
  EXPECT_EQ(g_drags.size(), 1u);
  // The right button by the child's image; the press fires nothing.
  sink_.log.clear();
  // The log was emptied just before, because the released press at 70,30 had posted a click event.
  Mouse(WM_RBUTTONDOWN, MK_RBUTTON, 45, 30);
  Mouse(WM_MOUSEMOVE, MK_RBUTTON, 45, 60);
  EXPECT_EQ(g_drags.back(), "right " + Id(child_) + " c 45,30");
  EXPECT_EQ(sink_.log, "");
  // TVS_DISABLEDRAGDROP begins none.
  SetWindowLongPtrA(tree_, GWL_STYLE, GetWindowLongPtrA(tree_, GWL_STYLE) | TVS_DISABLEDRAGDROP);
  Mouse(WM_LBUTTONDOWN, MK_LBUTTON, 50, 10);
  Mouse(WM_MOUSEMOVE, MK_LBUTTON, 90, 50);
  EXPECT_EQ(g_drags.size(), 2u);
}

TEST_F(TreeMouseTest, ChildClickLeavesTheParentSelected) {
  EXPECT_EQ(Mouse(WM_LBUTTONUP, 70, 30), 0);
  // The event names the child that was hit, while the selection goes to its parent item.
  EXPECT_EQ(sink_.log, "post onitemclick [" + Id(child_) + ",\"c\"]; ");
  EXPECT_EQ(Caret(), parent_);
  // A click on the parent item itself selects it.
  sink_.log.clear();
  Mouse(WM_LBUTTONUP, 50, 10);
  EXPECT_EQ(sink_.log, "post onitemclick [" + Id(parent_) + ",\"p\"]; ");
  EXPECT_EQ(Caret(), parent_);
}

TEST_F(TreeMouseTest, ButtonClickTogglesWithoutAClickEvent) {
  // SetUp left the parent expanded, so this toggle collapses it. Both events are synchronous,
  // which lets the first one be answered before the item closes.
  EXPECT_NE(Mouse(WM_LBUTTONUP, 5, 10), 0);
  EXPECT_FALSE(Expanded(parent_));
  EXPECT_EQ(sink_.log, "sync onitembeforecollapse [" + Id(parent_) + ",\"p\"]; sync onitemaftercollapse [" +
                           Id(parent_) + ",\"p\"]; ");
  EXPECT_EQ(Caret(), parent_);
}

TEST_F(TreeMouseTest, ClickOnNothingClearsTheSelection) {
  // Selects an item first, so that the cleared caret below is a real change. At y 200 the point is
  // far below the spacer, the last line.
  Mouse(WM_LBUTTONUP, 50, 10);
  ASSERT_EQ(Caret(), parent_);
  sink_.log.clear();
  EXPECT_EQ(Mouse(WM_LBUTTONUP, 70, 200), 0);
  EXPECT_EQ(Caret(), nullptr);
  EXPECT_EQ(sink_.log, "");
}

TEST_F(TreeMouseTest, DoubleClicksAndContextMenus) {
  // On the text a double click posts its event and toggles the item. The second one, on the
  // button, must do neither, so the parent stays closed and the log shows a single onitemdblclick.
  EXPECT_NE(Mouse(WM_LBUTTONDBLCLK, 50, 10), 0);
  EXPECT_FALSE(Expanded(parent_));
  EXPECT_EQ(Mouse(WM_LBUTTONDBLCLK, 5, 10), 0);  // the button: nothing
  EXPECT_FALSE(Expanded(parent_));
  Mouse(WM_RBUTTONUP, 50, 10);
  Mouse(WM_RBUTTONUP, 50, 200);
  const std::string p = Id(parent_);
  EXPECT_EQ(sink_.log, "post onitemdblclick [" + p + ",\"p\"]; sync onitembeforecollapse [" + p +
                           ",\"p\"]; sync onitemaftercollapse [" + p + ",\"p\"]; post oncontextmenu [" + p +
                           ",\"p\"]; post oncontextmenu -; ");
  EXPECT_EQ(Caret(), nullptr);
}

TEST_F(TreeMouseTest, NonClientButtonsGoToThePreviousProcedure) {
  g_previousCalls = 0;
  Mouse(WM_NCLBUTTONDOWN, 0, 0);
  Mouse(WM_MOUSEMOVE, 50, 10);
  // Only the non-client message is passed on. The plain move over the item is handled without the
  // previous procedure, since no press is waiting to become a drag.
  EXPECT_EQ(g_previousCalls, 1);
  EXPECT_EQ(sink_.log, "");
}

}  // namespace tree_mouse_test
