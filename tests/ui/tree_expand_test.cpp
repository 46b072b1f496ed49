// The expand operation on a real tree window: script asked before and told
// after, a cancel from script, silence while feeding, toggles, items
// without records, and the spacer's height.
#include "ui/tree_expand.h"

#include <plat/treeview.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "script/result_values.h"
#include "script/return_data.h"
#include "script/script_fakes.h"
#include "ui/control_notify.h"
#include "ui/tree_items.h"

namespace tree_expand_test {

// Runs TreeExpandItem against a live tree window and checks three things after a call: its return
// value, the state held by the control, and the events that reached script. The sink turns every
// synchronous event into one piece of log text and can answer it from a map the test fills
// beforehand. The fixture builds a root and a spacer, stores their handles as window properties,
// and hangs test items below the root through Add. Item records belong to the fixture, which frees
// them itself and then compares the live count with the one taken at the start.
class ExpandSink final : public ControlEventSink {
 public:
  // An event without an entry in the map leaves the result as the caller prepared it, and the
  // tests rely on that meaning "go ahead". The arguments are wrapped in a variant only so that
  // Render can print them, and that variant must be cleared here.
  bool FireSync(HWND, const WCHAR* event, JSARRAY* data, VARIANT* result) override {
    VARIANT v;
    VariantInit(&v);
    QORArgListToVariant(&v, data);
    // Copies the name one UTF-16 unit at a time into narrow characters, which keeps it intact only
    // for plain ASCII event names.
    log += std::string(event, event + std::char_traits<WCHAR>::length(event)) + " " + Render(v) + "; ";
    VariantClear(&v);
    auto it = answers.find(event);
    if (it != answers.end()) {
      result->vt = VT_BOOL;
      result->boolVal = it->second ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return true;
  }
  void Post(HWND, const WCHAR*, JSARRAY*) override {}
  void FireElement(HWND, const WCHAR*, JSARRAY*) override {}
  std::string log;
  std::map<std::u16string, bool> answers;
};

class TreeExpandTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    ASSERT_TRUE(plat::RegisterTreeViewControlClass());
    // Taken before the first Add, so the records of the root and the spacer are part of the
    // balance checked in TearDown.
    trees_ = TreeViewItemLiveCount();
    tree_ = CreateWindowExA(0, WC_TREEVIEWA, "", WS_POPUP, 0, 0, 200, 300, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(tree_, nullptr);
    // With a base height of 1 pixel, an item's iIntegral multiplier is its height in pixels: 16
    // means 16 pixels.
    SendMessageA(tree_, TVM_SETITEMHEIGHT, 1, 0);
    root_ = Add(TVI_ROOT, "", 1);
    spacer_ = Add(TVI_ROOT, "", 20);
    // TreeExpandItem is given only the window and one item, so the root and the spacer are made
    // available as properties of the window.
    SetPropA(tree_, kTreeRootProp, root_);
    SetPropA(tree_, kTreeSpacerProp, spacer_);
    // Sent straight to the control and not through TreeExpandItem, so no event is logged before a
    // test begins.
    SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(root_));
  }
  void TearDown() override {
    // The tree has no behaviour parent here: its records are freed by hand.
    for (TreeViewItem* r : records_) FreeTreeViewItem(r);
    DestroyWindow(tree_);
    EXPECT_EQ(TreeViewItemLiveCount(), trees_);
    ComFixture::TearDown();
  }
  // The record travels in the item's lParam and is also kept in records_ for freeing. With record
  // set to false the lParam is null, which gives an item the control knows but which has no data
  // behind it.
  HTREEITEM Add(HTREEITEM parent, const char* custom, int height, bool record = true) {
    TreeViewItem* r = record ? NewTreeViewItem(nullptr) : nullptr;
    if (r != nullptr) {
      r->custom = custom;
      records_.push_back(r);
    }
    TVINSERTSTRUCTA ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.itemex.mask = TVIF_PARAM | TVIF_INTEGRAL;
    ins.itemex.lParam = reinterpret_cast<LPARAM>(r);
    ins.itemex.iIntegral = height;
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree_, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  }
  // Asks the control itself, so a wrong return value from TreeExpandItem cannot hide a wrong
  // state.
  bool Expanded(HTREEITEM item) {
    TVITEMEXA it{};
    it.mask = TVIF_STATE;
    it.hItem = item;
    it.stateMask = TVIS_EXPANDED;
    SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return (it.state & TVIS_EXPANDED) != 0;
  }
  int Height(HTREEITEM item) {
    TVITEMEXA it{};
    it.mask = TVIF_INTEGRAL;
    it.hItem = item;
    SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return it.iIntegral;
  }
  // The number by which events name an item; expected logs are built from it because handles
  // differ from run to run.
  static std::string Id(HTREEITEM h) { return std::to_string(plat::TreeItemId(h)); }

  ExpandSink sink_;
  HWND tree_ = nullptr;
  HTREEITEM root_ = nullptr, spacer_ = nullptr;
  std::vector<TreeViewItem*> records_;
  std::size_t trees_ = 0;
};

// The two toggles show that the direction comes from the current state: the first collapses, the
// second expands again. The log prints the third argument of the before-expand event only as type
// 11, a VT_BOOL, so its value is left to the next test.
TEST_F(TreeExpandTest, AskedBeforeToldAfterFirstTimeOnlyOnce) {
  HTREEITEM a = Add(root_, "A", 16);
  Add(a, "a1", 16);
  EXPECT_NE(TreeExpandItem(&sink_, tree_, a, TVE_EXPAND), 0);
  EXPECT_TRUE(Expanded(a));
  EXPECT_NE(TreeExpandItem(&sink_, tree_, a, TVE_TOGGLE), 0);
  EXPECT_FALSE(Expanded(a));
  EXPECT_NE(TreeExpandItem(&sink_, tree_, a, TVE_TOGGLE), 0);
  const std::string item = Id(a);
  EXPECT_EQ(sink_.log, "onitembeforeexpand [" + item + ",\"A\",<vt 11>]; onitemafterexpand [" + item +
                           ",\"A\"]; onitembeforecollapse [" + item + ",\"A\"]; onitemaftercollapse [" + item +
                           ",\"A\"]; onitembeforeexpand [" + item + ",\"A\",<vt 11>]; onitemafterexpand [" + item +
                           ",\"A\"]; ");
}

TEST_F(TreeExpandTest, FirstTimeFlagReadsTrueOnlyBeforeTheFirstExpansion) {
  HTREEITEM a = Add(root_, "A", 16);
  std::vector<bool> firsts;
  class FirstSink final : public ControlEventSink {
   public:
    explicit FirstSink(std::vector<bool>* out) : out_(out) {}
    bool FireSync(HWND, const WCHAR* event, JSARRAY* data, VARIANT*) override {
      if (std::u16string(event) == u"onitembeforeexpand") {
        // Index 2 is the third argument, counted from zero. A missing argument or one of another
        // type is recorded as false, so it fails the expected first true.
        VARIANT* third = QORArgListAt(data, 2);
        out_->push_back(third != nullptr && third->vt == VT_BOOL && third->boolVal != VARIANT_FALSE);
      }
      return true;
    }
    void Post(HWND, const WCHAR*, JSARRAY*) override {}
    void FireElement(HWND, const WCHAR*, JSARRAY*) override {}

   private:
    std::vector<bool>* out_;
  } sink(&firsts);
  TreeExpandItem(&sink, tree_, a, TVE_EXPAND);
  // A plain collapse, without reset, must not make the next expansion count as a first one.
  TreeExpandItem(&sink, tree_, a, TVE_COLLAPSE);
  TreeExpandItem(&sink, tree_, a, TVE_EXPAND);
  EXPECT_EQ(firsts, (std::vector<bool>{true, false}));
}

// The answer is a cancel flag: true stops the operation, gives 0 and leaves the item as it was.
// The collapse half depends on the expansion before it having succeeded, since the item must still
// be open after the refused collapse.
TEST_F(TreeExpandTest, TrueFromTheBeforeEventCancels) {
  HTREEITEM a = Add(root_, "A", 16);
  sink_.answers[u"onitembeforeexpand"] = true;
  EXPECT_EQ(TreeExpandItem(&sink_, tree_, a, TVE_EXPAND), 0);
  EXPECT_FALSE(Expanded(a));
  EXPECT_EQ(sink_.log.find("onitemafterexpand"), std::string::npos);
  // False lets it happen.
  sink_.answers[u"onitembeforeexpand"] = false;
  EXPECT_NE(TreeExpandItem(&sink_, tree_, a, TVE_EXPAND), 0);
  EXPECT_TRUE(Expanded(a));
  sink_.answers[u"onitembeforecollapse"] = true;
  EXPECT_EQ(TreeExpandItem(&sink_, tree_, a, TVE_COLLAPSE), 0);
  EXPECT_TRUE(Expanded(a));
}

TEST_F(TreeExpandTest, FeedingAndMissingBehaviourAreSilent) {
  HTREEITEM a = Add(root_, "A", 16);
  SetPropA(tree_, kTreeFeedingProp, reinterpret_cast<HANDLE>(1));
  EXPECT_NE(TreeExpandItem(&sink_, tree_, a, TVE_EXPAND), 0);
  EXPECT_TRUE(Expanded(a));
  // Removed before the next call, so that the silence there can come only from the null sink.
  RemovePropA(tree_, kTreeFeedingProp);
  EXPECT_NE(TreeExpandItem(nullptr, tree_, a, TVE_COLLAPSE), 0);
  EXPECT_FALSE(Expanded(a));
  EXPECT_EQ(sink_.log, "");
  // A collapse with reset fires nothing either.
  TreeExpandItem(&sink_, tree_, a, TVE_EXPAND);
  // The expansion just made fired its own events, which must not be mistaken for those of the
  // reset.
  sink_.log.clear();
  EXPECT_NE(TreeExpandItem(&sink_, tree_, a, TVE_COLLAPSE | TVE_COLLAPSERESET), 0);
  EXPECT_EQ(sink_.log, "");
}

// The first item has a child, so there is something to expand and the refusal comes from the
// missing record. The other two cases are a handle that was never handed out and a null one.
TEST_F(TreeExpandTest, ItemsWithoutRecordsOrHandlesAnswerZero) {
  HTREEITEM bare = Add(root_, "", 16, false);
  Add(bare, "child", 16);
  EXPECT_EQ(TreeExpandItem(&sink_, tree_, bare, TVE_EXPAND), 0);
  EXPECT_FALSE(Expanded(bare));
  EXPECT_EQ(TreeExpandItem(&sink_, tree_, plat::TreeItemHandle(0x7777), TVE_EXPAND), 0);
  EXPECT_EQ(TreeExpandItem(&sink_, tree_, nullptr, TVE_EXPAND), 0);
  EXPECT_EQ(sink_.log, "");
}

TEST_F(TreeExpandTest, SpacerIsTwiceTheTallestVisibleItem) {
  HTREEITEM a = Add(root_, "A", 16);
  Add(a, "tall", 40);  // hidden while a is collapsed
  Add(root_, "B", 24);
  TreeExpandItem(&sink_, tree_, a, TVE_COLLAPSE);
  // The visible heights are 1, 16 and 24, so the spacer gets 2 x 24 = 48. This holds although the
  // item was already collapsed when the collapse was asked for.
  EXPECT_EQ(Height(spacer_), 48);
  TreeExpandItem(&sink_, tree_, a, TVE_EXPAND);
  // The 40 pixel child now counts, giving 2 x 40 = 80. The spacer's own 48 pixels are left out, or
  // the answer would be 96.
  EXPECT_EQ(Height(spacer_), 80);
}

}  // namespace tree_expand_test
