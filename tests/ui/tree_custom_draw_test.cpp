// The custom draw of script trees on a real tree window: the answers to each
// stage, the lines handed to the behaviour's painter with their selection,
// expansion and children, and when the content overflows the tree.
#include "ui/tree_custom_draw.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/control_notify.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"
#include "ui/tree_list_words.h"
#include "ui/tree_view_object.h"

namespace tree_custom_draw_test {

// The behaviour side: records the lines it is asked to paint.
class PaintLog final : public TreeViewBehaviorLink {
 public:
  ControlEventSink* Sink() override { return nullptr; }
  const TreeStyle* Style() override { return nullptr; }
  int Compare(HWND, const std::string&, const std::string&, const std::string&) override { return 0; }
  bool IsImageList(IUnknown*) override { return false; }
  bool PaintLine(HDC, const RECT&, TreePaintItem& item) override {
    lines.push_back(item);
    texts.push_back(item.text != nullptr ? item.text : "");
    return true;
  }
  std::vector<TreePaintItem> lines;
  std::vector<std::string> texts;
};

// The tree's owner hands its notices to the notice handler, as the tree
// behaviour's holder does.
class QuietSink final : public ControlEventSink {
 public:
  bool FireSync(HWND, const WCHAR*, JSARRAY*, VARIANT*) override { return true; }
  void Post(HWND, const WCHAR*, JSARRAY*) override {}
  void FireElement(HWND, const WCHAR*, JSARRAY*) override {}
};
QuietSink g_quietSink;

LRESULT NoticeOwnerProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_NOTIFY && lp != 0) {
    BOOL passOn = FALSE;
    const LRESULT answer = HandleControlNotify(&g_quietSink, reinterpret_cast<const NMHDR*>(lp), &passOn, w);
    if (!passOn) return answer;
  }
  return DefWindowProcA(w, m, wp, lp);
}

class TreeCustomDrawTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterTreeViewControlClass());
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = NoticeOwnerProc;
    wc.lpszClassName = "TreeCustomDrawOwner";
    RegisterClassExA(&wc);
    owner_ = CreateWindowExA(0, "TreeCustomDrawOwner", "", WS_POPUP, 0, 0, 300, 400, nullptr, nullptr, nullptr, nullptr);
    tree_ = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD, 0, 0, 200, 300, owner_, nullptr, nullptr, nullptr);
    ASSERT_NE(tree_, nullptr);
    SendMessageA(tree_, TVM_SETITEMHEIGHT, 1, 0);
    root_ = Add(TVI_ROOT, "", 1, [](TreeViewItem* r) { r->isRoot = 1; });
    spacer_ = Add(TVI_ROOT, "", 20, [](TreeViewItem* r) { r->isSpacer = 1; });
    SetPropA(tree_, kTreeRootProp, root_);
    SetPropA(tree_, kTreeSpacerProp, spacer_);
    SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root_));
    parent_ = Add(root_, "p", 20, [](TreeViewItem* r) { r->isParent = 1; });
    child_ = Add(parent_, "c", 20, [](TreeViewItem* r) { r->isChild = 1; });
    leaf_ = Add(root_, "leaf", 20, [](TreeViewItem* r) { r->children = kTreeChildrenAlways; });
    SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(parent_));
    TreeViewSetBehavior(tree_, &log_);
  }
  void TearDown() override {
    TreeViewSetBehavior(tree_, nullptr);
    DestroyWindow(tree_);
    DestroyWindow(owner_);
    for (TreeViewItem* r : records_) FreeTreeViewItem(r);
  }
  HTREEITEM Add(HTREEITEM parent, const char* text, int height, void (*setup)(TreeViewItem*)) {
    TreeViewItem* r = NewTreeViewItem(nullptr);
    setup(r);
    records_.push_back(r);
    TVINSERTSTRUCTA ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.itemex.mask = TVIF_PARAM | TVIF_INTEGRAL | TVIF_TEXT;
    ins.itemex.lParam = reinterpret_cast<LPARAM>(r);
    ins.itemex.iIntegral = height;
    ins.itemex.pszText = const_cast<char*>(text);
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree_, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  }
  LRESULT Stage(DWORD stage, HTREEITEM item = nullptr) {
    NMTVCUSTOMDRAW draw{};
    draw.nmcd.hdr.hwndFrom = tree_;
    draw.nmcd.hdr.code = NM_CUSTOMDRAW;
    draw.nmcd.dwDrawStage = stage;
    draw.nmcd.dwItemSpec = plat::TreeItemId(item);
    draw.nmcd.rc = RECT{0, 0, 200, 20};
    return TreeCustomDraw(tree_, &draw);
  }
  TreePaintItem Line(HTREEITEM item) {
    TreePaintItem out;
    char text[64];
    EXPECT_TRUE(TreeDescribeLine(tree_, item, RECT{0, 0, 200, 20}, &out, text, sizeof text));
    return out;
  }
  void Select(HTREEITEM item) { SendMessageA(tree_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)); }

  PaintLog log_;
  HWND owner_ = nullptr;
  HWND tree_ = nullptr;
  HTREEITEM root_ = nullptr, spacer_ = nullptr, parent_ = nullptr, child_ = nullptr, leaf_ = nullptr;
  std::vector<TreeViewItem*> records_;
};

TEST_F(TreeCustomDrawTest, EveryItemIsPaintedByTheBehaviourNeverByTheControl) {
  EXPECT_EQ(Stage(CDDS_PREPAINT), static_cast<LRESULT>(CDRF_NOTIFYITEMDRAW));
  EXPECT_EQ(Stage(CDDS_ITEMPREPAINT, leaf_), static_cast<LRESULT>(CDRF_SKIPDEFAULT));
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.texts[0], "leaf");
  EXPECT_EQ(log_.lines[0].line.right, 200);
  for (DWORD other : {CDDS_ITEMPOSTPAINT, CDDS_POSTPAINT})
    EXPECT_EQ(Stage(other, leaf_), static_cast<LRESULT>(CDRF_SKIPDEFAULT)) << other;
  // While painting is suspended nothing is painted at all.
  SetPropA(tree_, "PAINT:DISABLED", reinterpret_cast<HANDLE>(1));
  EXPECT_EQ(Stage(CDDS_PREPAINT), static_cast<LRESULT>(CDRF_SKIPDEFAULT));
  RemovePropA(tree_, "PAINT:DISABLED");
  // A tree without a behaviour, or an item without a record, paints nothing.
  TreeViewSetBehavior(tree_, nullptr);
  EXPECT_EQ(Stage(CDDS_ITEMPREPAINT, leaf_), static_cast<LRESULT>(CDRF_SKIPDEFAULT));
  TreeViewSetBehavior(tree_, &log_);
  EXPECT_EQ(Stage(CDDS_ITEMPREPAINT, plat::TreeItemHandle(999999)), static_cast<LRESULT>(CDRF_SKIPDEFAULT));
  EXPECT_EQ(log_.lines.size(), 1u);
  // A real paint of the control goes through the same answers: one line
  // each for the root, the parent, its child, the leaf and the spacer.
  log_.lines.clear();
  HDC dc = GetDC(tree_);
  SendMessageA(tree_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), PRF_CLIENT);
  ReleaseDC(tree_, dc);
  EXPECT_EQ(log_.lines.size(), 5u);
}

TEST_F(TreeCustomDrawTest, LinesCarryTheirSelectionExpansionAndChildren) {
  // Children: a parent with a child has them; a leaf marked "children:yes"
  // too; a child has none.
  EXPECT_TRUE(Line(parent_).hasChildren);
  EXPECT_TRUE(Line(parent_).state.expanded);
  EXPECT_TRUE(Line(leaf_).hasChildren);
  EXPECT_FALSE(Line(child_).hasChildren);
  records_[2]->children = kTreeChildrenNever;
  EXPECT_FALSE(Line(parent_).hasChildren);
  // A selected child marks its parent's first child selected.
  Select(child_);
  EXPECT_TRUE(Line(child_).state.selected);
  EXPECT_TRUE(Line(parent_).state.firstChildSelected);
  EXPECT_FALSE(Line(child_).state.parentSelected);
  // A selected parent marks its child's parent selected.
  Select(parent_);
  EXPECT_TRUE(Line(child_).state.parentSelected);
  EXPECT_FALSE(Line(parent_).state.firstChildSelected);
  // The group-selected flag counts as selected.
  records_[4]->groupSelected = 1;
  EXPECT_TRUE(Line(leaf_).state.selected);
  EXPECT_EQ(Line(child_).level, 1);
}

TEST_F(TreeCustomDrawTest, TheBarShowsOnlyWhileTheContentOverflows) {
  // 1 + 20 + 20 + 20 + 20 pixels of lines in 300.
  EXPECT_FALSE(TreeVerticalBarShown(tree_));
  EXPECT_FALSE(Line(leaf_).verticalScrollBar);
  SetWindowPos(tree_, nullptr, 0, 0, 200, 60, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_TRUE(TreeVerticalBarShown(tree_));
  EXPECT_TRUE(Line(leaf_).verticalScrollBar);
  SetWindowPos(tree_, nullptr, 0, 0, 200, 81, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_FALSE(TreeVerticalBarShown(tree_));
}

}  // namespace tree_custom_draw_test
