// The tree-view control window: insertion and relations, item fields,
// deletion notices (also at destruction), selection and expansion with the
// parent's vetoes, clicks, geometry and the callback sort.
#include <gtest/gtest.h>
#include <plat/tooltip.h>
#include <plat/treeview.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <plat/gdi.h>

#include "tests/testing/dib.h"

namespace treeview_control_test {

// Drives a tree-view control by messages and checks its state together with the notices it sends
// its parent. TreeParentProc writes what arrives into the TreeParentLog that g_tree points to and
// returns the answers a test has stored there, so a test can refuse, allow or shape what the
// control does next. The fixture's helpers insert items, follow relations and read fields, turning
// item handles into numeric ids and back; id 0 means no item, or the root when inserting. Tests
// clear the log between steps where they compare the notices of one action.
struct TreeNotice {
  UINT code;
  UINT action;
  DWORD oldItem;
  DWORD newItem;
  LPARAM param;  // the old item's for deletion, else the new item's
};

// Holds both the record of what the tree sent and the script of what it is told in return. With
// the default values nothing is refused, except that a label edit's new text is not accepted.
struct TreeParentLog {
  std::vector<TreeNotice> notices;
  // A general notice with this code is answered 1: that refuses a selection change or an
  // expansion, and for NM_CLICK it means the parent has dealt with the click.
  UINT vetoCode = 0;
  HWND deleteAgain = nullptr;  // a deletion notice that deletes again
  // Starts as neither TRUE nor FALSE, so a nested deletion that did not run cannot be taken for
  // one that was refused.
  BOOL deleteAgainResult = -1;
  std::vector<std::string> labels;  // "begin item text" / "end item text|null"
  // Nonzero stops the edit before it begins.
  LRESULT beginAnswer = 0;
  // Nonzero lets the tree take the new text; zero keeps the old one.
  LRESULT endAnswer = 0;
  std::vector<std::string> draws;  // "stage item level"
  LRESULT prepaintAnswer = CDRF_DODEFAULT;
  LRESULT itemAnswer = CDRF_DODEFAULT;
  DWORD redItem = 0;  // painted with a red text background
  std::vector<DWORD> tipAsks;  // items of TVN_GETINFOTIP
  bool fillTip = false;
  LRESULT singleExpandAnswer = TVNRET_DEFAULT;
};
// Links the plain window procedure to the running test's log. TearDown clears it after the windows
// are destroyed, because destruction still sends deletion notices.
TreeParentLog* g_tree = nullptr;

// Custom drawing, label edits and tip requests go to lists of their own and return early, so that
// notices holds just the rest and a test can compare its codes exactly. The value returned is the
// parent's answer to the tree.
LRESULT TreeParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY && g_tree != nullptr) {
    const auto* hdr = reinterpret_cast<const NMHDR*>(l);
    if (hdr->code == NM_CUSTOMDRAW) {
      auto* cd = reinterpret_cast<NMTVCUSTOMDRAW*>(l);
      const DWORD stage = cd->nmcd.dwDrawStage;
      const bool item = (stage & CDDS_ITEM) != 0;
      // Stages of the whole control have no item, so 0 and -1 are written in place of the item and
      // level fields: "1 0 -1" is the prepaint of the control. An item's prepaint has the
      // CDDS_ITEM bit set as well: 0x10001, written as 65537.
      g_tree->draws.push_back(std::to_string(stage) + " " + std::to_string(item ? cd->nmcd.dwItemSpec : 0) + " " +
                              std::to_string(item ? cd->iLevel : -1));
      if (stage == CDDS_PREPAINT) return g_tree->prepaintAnswer;
      if (stage == CDDS_ITEMPREPAINT) {
        // The colour is a COLORREF with red in the low byte, so the 32-bit pixels read later show
        // it as 0xFF0000.
        if (cd->nmcd.dwItemSpec == g_tree->redItem) cd->clrTextBk = 0x000000FF;
        return g_tree->itemAnswer;
      }
      return 0;
    }
    if (hdr->code == TVN_BEGINLABELEDITA || hdr->code == TVN_ENDLABELEDITA) {
      const auto* info = reinterpret_cast<const NMTVDISPINFOA*>(l);
      const bool begin = hdr->code == TVN_BEGINLABELEDITA;
      g_tree->labels.push_back(std::string(begin ? "begin " : "end ") + std::to_string(info->item.lParam) + " " +
                               (info->item.pszText != nullptr ? info->item.pszText : "null"));
      return begin ? g_tree->beginAnswer : g_tree->endAnswer;
    }
    if (hdr->code == TVN_GETINFOTIPA) {
      auto* tip = reinterpret_cast<NMTVGETINFOTIPA*>(l);
      g_tree->tipAsks.push_back(plat::TreeItemId(tip->hItem));
      // A parent that fills the whole buffer, terminating zero included.
      const std::string text = g_tree->fillTip ? std::string(static_cast<size_t>(tip->cchTextMax), 'x')
                                               : "tip " + std::to_string(tip->lParam);
      // Copies the terminating zero when there is room: "tip 20" takes 7 bytes. A text that fills
      // the buffer is cut at cchTextMax, which leaves its zero out.
      std::memcpy(tip->pszText, text.data(), std::min(text.size() + 1, static_cast<size_t>(tip->cchTextMax)));
      return 0;
    }
    TreeNotice n{hdr->code, 0, 0, 0, 0};
    // These two notices do not come with an NMTREEVIEW structure, so reading its fields would go
    // beyond what was sent. Their entries keep zeros.
    if (hdr->code != NM_CLICK && hdr->code != TVN_KEYDOWN) {
      const auto* nm = reinterpret_cast<const NMTREEVIEWA*>(l);
      n.action = nm->action;
      n.oldItem = plat::TreeItemId(nm->itemOld.hItem);
      n.newItem = plat::TreeItemId(nm->itemNew.hItem);
      n.param = hdr->code == TVN_DELETEITEMA ? nm->itemOld.lParam : nm->itemNew.lParam;
    }
    g_tree->notices.push_back(n);
    // The entry is already logged, so the outer deletion's notice stands before anything the
    // nested call might cause. The handle is cleared afterwards, which limits the attempt to one
    // deletion notice.
    if (hdr->code == TVN_DELETEITEMA && g_tree->deleteAgain != nullptr) {
      g_tree->deleteAgainResult =
          static_cast<BOOL>(SendMessageA(g_tree->deleteAgain, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT)));
      g_tree->deleteAgain = nullptr;
    }
    // This answer is a set of flags for what to leave undone, so it has a field of its own instead
    // of going through vetoCode.
    if (hdr->code == TVN_SINGLEEXPAND) return g_tree->singleExpandAnswer;
    return hdr->code == g_tree->vetoCode ? 1 : 0;
  }
  return DefWindowProcA(h, m, w, l);
}

class TreeViewControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterTreeViewControlClass());
    // The static runs the registration once per process and keeps its result for the later tests;
    // registering the same name again would fail.
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = TreeParentProc;
      wc.lpszClassName = "TreeTestParent";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    g_tree = &log_;
    parent_ = CreateWindowExA(0, "TreeTestParent", "", WS_POPUP, 0, 0, 400, 400, nullptr, nullptr, nullptr, nullptr);
    tree_ = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | TVS_HASBUTTONS | TVS_LINESATROOT, 0, 0, 200, 100, parent_,
                            reinterpret_cast<HMENU>(static_cast<uintptr_t>(9)), nullptr, nullptr);
    ASSERT_NE(tree_, nullptr);
  }
  void TearDown() override {
    if (IsWindow(parent_)) DestroyWindow(parent_);
    g_tree = nullptr;
  }
  // Inserts an item and returns its id, or 0 when the tree refuses. The item is as many lines high
  // as integral says, so 2 makes it 32 pixels.
  DWORD Add(DWORD parent, HTREEITEM after, const char* text, LPARAM param, int integral = 1) {
    TVINSERTSTRUCTA ins{};
    ins.hParent = parent == 0 ? TVI_ROOT : plat::TreeItemHandle(parent);
    ins.hInsertAfter = after;
    ins.itemex.mask = TVIF_TEXT | TVIF_PARAM | TVIF_INTEGRAL;
    ins.itemex.pszText = const_cast<char*>(text);
    ins.itemex.lParam = param;
    ins.itemex.iIntegral = integral;
    return plat::TreeItemId(
        reinterpret_cast<HTREEITEM>(SendMessageA(tree_, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins))));
  }
  // Relations that start from no item, such as the root, the caret or the first visible line, are
  // asked with id 0. A result of 0 means that there is no such item.
  DWORD Next(UINT code, DWORD item) {
    return plat::TreeItemId(reinterpret_cast<HTREEITEM>(
        SendMessageA(tree_, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(plat::TreeItemHandle(item)))));
  }
  std::string Text(DWORD item, int room = 64) {
    std::vector<char> buf(static_cast<size_t>(room) + 1, 'Z');
    TVITEMEXA it{};
    it.mask = TVIF_TEXT;
    it.hItem = plat::TreeItemHandle(item);
    it.pszText = buf.data();
    it.cchTextMax = room;
    if (!SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it))) return "<none>";
    EXPECT_EQ(buf[static_cast<size_t>(room)], 'Z');
    return buf.data();
  }
  UINT State(DWORD item) {
    TVITEMEXA it{};
    it.mask = TVIF_STATE;
    it.hItem = plat::TreeItemHandle(item);
    it.stateMask = 0xFFFF;
    SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return it.state;
  }
  bool Select(DWORD item) {
    return SendMessageA(tree_, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(plat::TreeItemHandle(item))) != 0;
  }
  std::vector<UINT> Codes() const {
    std::vector<UINT> out;
    for (const TreeNotice& n : log_.notices) out.push_back(n.code);
    return out;
  }

  TreeParentLog log_;
  HWND parent_ = nullptr;
  HWND tree_ = nullptr;
};

// Inserts in a different order from the one expected, so the relations prove the placing and not
// merely the order of the calls.
TEST_F(TreeViewControlTest, InsertionPlacesAndRelations) {
  const DWORD b = Add(0, TVI_LAST, "b", 2);
  const DWORD a = Add(0, TVI_FIRST, "a", 1);
  // By character code 'C' would come before 'a'. Its place after b shows that the sorted insertion
  // ignores case.
  const DWORD c = Add(0, TVI_SORT, "C", 3);
  const DWORD a1 = Add(a, TVI_LAST, "a1", 11);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(Add(0x7777, TVI_LAST, "orphan", 0), 0u);  // no such parent
  EXPECT_EQ(SendMessageA(tree_, TVM_GETCOUNT, 0, 0), 4);
  EXPECT_EQ(Next(TVGN_ROOT, 0), a);
  EXPECT_EQ(Next(TVGN_NEXT, a), b);
  EXPECT_EQ(Next(TVGN_NEXT, b), c);
  EXPECT_EQ(Next(TVGN_PREVIOUS, b), a);
  EXPECT_EQ(Next(TVGN_CHILD, a), a1);
  EXPECT_EQ(Next(TVGN_CHILD, 0), a);
  EXPECT_EQ(Next(TVGN_PARENT, a1), a);
  EXPECT_EQ(Next(TVGN_NEXTVISIBLE, a), b);  // a is collapsed
  EXPECT_EQ(Next(TVGN_NEXT, 0x7777), 0u);
  EXPECT_EQ(Text(c), "C");
  EXPECT_EQ(Text(0x7777), "<none>");
}

TEST_F(TreeViewControlTest, FieldsReadAndWritten) {
  const DWORD a = Add(0, TVI_LAST, "abcdefgh", 5, 2);
  // A room of 4 holds three characters and the terminating zero.
  EXPECT_EQ(Text(a, 4), "abc");
  TVITEMEXA set{};
  set.mask = TVIF_TEXT | TVIF_PARAM | TVIF_STATE | TVIF_CHILDREN;
  set.hItem = plat::TreeItemHandle(a);
  set.pszText = const_cast<char*>("new");
  set.lParam = 42;
  set.state = TVIS_BOLD | TVIS_SELECTED | TVIS_EXPANDED;
  set.stateMask = TVIS_BOLD | TVIS_SELECTED | TVIS_EXPANDED;
  // The item has no children, yet the value set here is what the later read returns.
  set.cChildren = 1;
  ASSERT_TRUE(SendMessageA(tree_, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&set)));
  // Selection and expansion are not states a caller sets directly.
  EXPECT_EQ(State(a), TVIS_BOLD);
  TVITEMEXA get{};
  get.mask = TVIF_PARAM | TVIF_CHILDREN | TVIF_INTEGRAL;
  get.hItem = plat::TreeItemHandle(a);
  ASSERT_TRUE(SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&get)));
  EXPECT_EQ(get.lParam, 42);
  EXPECT_EQ(get.cChildren, 1);
  // The write above did not have TVIF_INTEGRAL in its mask, so the height given at insertion is
  // unchanged.
  EXPECT_EQ(get.iIntegral, 2);
  EXPECT_EQ(Text(a), "new");
}

TEST_F(TreeViewControlTest, EveryDeletedItemIsReportedOnceChildrenFirst) {
  const DWORD a = Add(0, TVI_LAST, "a", 1);
  const DWORD a1 = Add(a, TVI_LAST, "a1", 11);
  const DWORD a2 = Add(a, TVI_LAST, "a2", 12);
  const DWORD b = Add(0, TVI_LAST, "b", 2);
  // Puts the caret on an item inside the branch that is about to go. The log is cleared
  // afterwards, so the selection's own notices are not counted.
  ASSERT_TRUE(Select(a1));
  log_.notices.clear();
  EXPECT_TRUE(SendMessageA(tree_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(plat::TreeItemHandle(a))));
  // Exactly three: losing the caret along with a1 sends no selection notice.
  ASSERT_EQ(log_.notices.size(), 3u);
  EXPECT_EQ(log_.notices[0].oldItem, a1);
  EXPECT_EQ(log_.notices[0].param, 11);
  EXPECT_EQ(log_.notices[1].oldItem, a2);
  EXPECT_EQ(log_.notices[2].oldItem, a);
  EXPECT_EQ(log_.notices[2].param, 1);
  // The caret went with its item.
  EXPECT_EQ(Next(TVGN_CARET, 0), 0u);
  // An id stays dead once its item is deleted, so a second deletion finds nothing.
  EXPECT_FALSE(SendMessageA(tree_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(plat::TreeItemHandle(a))));

  // Destroying the window reports what is left.
  log_.notices.clear();
  const DWORD b1 = Add(b, TVI_LAST, "b1", 21);
  DestroyWindow(tree_);
  ASSERT_EQ(log_.notices.size(), 2u);
  EXPECT_EQ(log_.notices[0].oldItem, b1);
  EXPECT_EQ(log_.notices[1].oldItem, b);
}

// The first notice, for a1, makes the parent ask for the deletion of the whole tree while a is
// still being deleted. That request has to fail without effect: b is left, and the notices are
// just those for a1 and a.
TEST_F(TreeViewControlTest, DeletingFromADeletionNoticeIsRefused) {
  const DWORD a = Add(0, TVI_LAST, "a", 1);
  Add(a, TVI_LAST, "a1", 11);
  Add(0, TVI_LAST, "b", 2);
  log_.deleteAgain = tree_;
  EXPECT_TRUE(SendMessageA(tree_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(plat::TreeItemHandle(a))));
  EXPECT_EQ(log_.deleteAgainResult, FALSE);
  EXPECT_EQ(SendMessageA(tree_, TVM_GETCOUNT, 0, 0), 1);
  EXPECT_EQ(log_.notices.size(), 2u);
}

TEST_F(TreeViewControlTest, SelectionAsksTheParentFirst) {
  const DWORD a = Add(0, TVI_LAST, "a", 1);
  const DWORD b = Add(0, TVI_LAST, "b", 2);
  ASSERT_TRUE(Select(a));
  EXPECT_EQ(Codes(), (std::vector<UINT>{TVN_SELCHANGINGA, TVN_SELCHANGEDA}));
  // A selection made by message, not by mouse or keyboard, is reported with the action
  // TVC_UNKNOWN.
  EXPECT_EQ(log_.notices[1].action, TVC_UNKNOWN);
  EXPECT_EQ(log_.notices[1].oldItem, 0u);
  EXPECT_EQ(log_.notices[1].newItem, a);
  EXPECT_EQ(State(a) & TVIS_SELECTED, TVIS_SELECTED);

  log_.notices.clear();
  log_.vetoCode = TVN_SELCHANGINGA;
  // A refusal ends the matter at the first notice: no TVN_SELCHANGED follows, the caret stays on a
  // and b does not get the selected state.
  EXPECT_FALSE(Select(b));
  EXPECT_EQ(Codes(), (std::vector<UINT>{TVN_SELCHANGINGA}));
  EXPECT_EQ(Next(TVGN_CARET, 0), a);
  EXPECT_EQ(State(b) & TVIS_SELECTED, 0u);

  log_.vetoCode = 0;
  log_.notices.clear();
  EXPECT_TRUE(Select(b));
  EXPECT_EQ(log_.notices[1].oldItem, a);
  EXPECT_EQ(State(a) & TVIS_SELECTED, 0u);
  EXPECT_FALSE(Select(0x7777));
}

TEST_F(TreeViewControlTest, ExpansionByRequestAndByTheUser) {
  const DWORD a = Add(0, TVI_LAST, "a", 1);
  const DWORD a1 = Add(a, TVI_LAST, "a1", 11);
  // A request changes the state silently.
  EXPECT_TRUE(SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(plat::TreeItemHandle(a))));
  EXPECT_TRUE(log_.notices.empty());
  EXPECT_EQ(Next(TVGN_NEXTVISIBLE, a), a1);
  EXPECT_TRUE(SendMessageA(tree_, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(plat::TreeItemHandle(a))));

  // The button of a top item sits in the first indent step (lines at root).
  const LPARAM button = MAKELONG(5, 8);
  log_.vetoCode = TVN_ITEMEXPANDINGA;
  // The button asks first. Refused, the item stays closed and TVN_ITEMEXPANDED is not sent; the
  // same click without the veto sends both.
  SendMessageA(tree_, WM_LBUTTONDOWN, 0, button);
  EXPECT_EQ(Codes(), (std::vector<UINT>{TVN_ITEMEXPANDINGA}));
  EXPECT_EQ(State(a) & TVIS_EXPANDED, 0u);

  log_.vetoCode = 0;
  log_.notices.clear();
  SendMessageA(tree_, WM_LBUTTONDOWN, 0, button);
  EXPECT_EQ(Codes(), (std::vector<UINT>{TVN_ITEMEXPANDINGA, TVN_ITEMEXPANDEDA}));
  EXPECT_EQ(log_.notices[1].action, TVE_EXPAND);
  EXPECT_EQ(log_.notices[1].newItem, a);
  EXPECT_EQ(State(a) & TVIS_EXPANDED, TVIS_EXPANDED);
  // The button click selected nothing.
  EXPECT_EQ(Next(TVGN_CARET, 0), 0u);

  // A collapse with reset deletes the children with their notices.
  log_.notices.clear();
  EXPECT_TRUE(SendMessageA(tree_, TVM_EXPAND, TVE_COLLAPSE | TVE_COLLAPSERESET,
                           reinterpret_cast<LPARAM>(plat::TreeItemHandle(a))));
  EXPECT_EQ(Codes(), (std::vector<UINT>{TVN_DELETEITEMA}));
  EXPECT_EQ(SendMessageA(tree_, TVM_GETCOUNT, 0, 0), 1);
}

TEST_F(TreeViewControlTest, LabelClicksNotifyThenSelect) {
  const DWORD a = Add(0, TVI_LAST, "a", 1);
  const DWORD b = Add(0, TVI_LAST, "b", 2, 2);  // lines 0-15 and 16-47
  // y = 30 is in the second line of b, which is two lines high, so this also checks that the whole
  // height of an item takes clicks.
  SendMessageA(tree_, WM_LBUTTONDOWN, 0, MAKELONG(40, 30));
  EXPECT_EQ(Codes(), (std::vector<UINT>{NM_CLICK, TVN_SELCHANGINGA, TVN_SELCHANGEDA}));
  EXPECT_EQ(log_.notices[2].action, TVC_BYMOUSE);
  EXPECT_EQ(log_.notices[2].newItem, b);
  // A click the parent takes selects nothing.
  log_.notices.clear();
  log_.vetoCode = NM_CLICK;
  SendMessageA(tree_, WM_LBUTTONDOWN, 0, MAKELONG(40, 3));
  EXPECT_EQ(Codes(), (std::vector<UINT>{NM_CLICK}));
  EXPECT_EQ(Next(TVGN_CARET, 0), b);
  // Below the last line: nothing.
  log_.notices.clear();
  SendMessageA(tree_, WM_LBUTTONDOWN, 0, MAKELONG(40, 60));
  EXPECT_TRUE(log_.notices.empty());
  (void)a;
}

// A single-expand tree: each move of the selection asks the parent, then
// closes the old item's own branch and opens the new item as the answer
// allows. Items: a > a1 > a1x, b > b1 (lines of 16 pixels).
TEST_F(TreeViewControlTest, SingleExpandClosesTheOldBranchAndOpensTheNewItem) {
  struct Case {
    LRESULT answer;
    bool oldBranchOpen;
    bool newOpen;
  };
  // The four answers cover each combination of the two flags: TVNRET_SKIPOLD leaves the old branch
  // open, TVNRET_SKIPNEW leaves the new item closed.
  for (const Case& c : {Case{TVNRET_DEFAULT, false, true}, Case{TVNRET_SKIPOLD, true, true},
                        Case{TVNRET_SKIPNEW, false, false}, Case{TVNRET_SKIPOLD | TVNRET_SKIPNEW, true, false}}) {
    SCOPED_TRACE(c.answer);
    SendMessageA(tree_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
    // The style is off while the tree is built, so that selecting a1 below does not open or close
    // anything and each round starts from the same state.
    SetWindowLongPtrA(tree_, GWL_STYLE, GetWindowLongPtrA(tree_, GWL_STYLE) & ~static_cast<LONG_PTR>(TVS_SINGLEEXPAND));
    const DWORD a = Add(0, TVI_LAST, "a", 1);
    const DWORD a1 = Add(a, TVI_LAST, "a1", 11);
    Add(a1, TVI_LAST, "a1x", 111);
    const DWORD b = Add(0, TVI_LAST, "b", 2);
    const DWORD b1 = Add(b, TVI_LAST, "b1", 21);
    // Leaves b closed, so the lines are a, a1, a1x and b. The fourth covers y = 48 to 63, where
    // the click at 56 lands.
    for (DWORD open : {a, a1})
      SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(plat::TreeItemHandle(open)));
    ASSERT_TRUE(Select(a1));
    SetWindowLongPtrA(tree_, GWL_STYLE, GetWindowLongPtrA(tree_, GWL_STYLE) | TVS_SINGLEEXPAND);
    log_.notices.clear();
    log_.singleExpandAnswer = c.answer;

    // A click on b's label (the fourth line).
    SendMessageA(tree_, WM_LBUTTONDOWN, 0, MAKELONG(100, 56));
    ASSERT_EQ(Next(TVGN_CARET, 0), b);
    ASSERT_GE(log_.notices.size(), 4u);
    // NM_CLICK, TVN_SELCHANGING and TVN_SELCHANGED come first, which puts the question at index 3.
    const TreeNotice& asked = log_.notices[3];
    EXPECT_EQ(asked.code, TVN_SINGLEEXPAND);
    EXPECT_EQ(asked.oldItem, a1);
    EXPECT_EQ(asked.newItem, b);
    EXPECT_EQ(asked.action, TVC_BYMOUSE);
    EXPECT_EQ((State(a) & TVIS_EXPANDED) != 0, c.oldBranchOpen);
    EXPECT_EQ((State(a1) & TVIS_EXPANDED) != 0, c.oldBranchOpen);
    EXPECT_EQ((State(b) & TVIS_EXPANDED) != 0, c.newOpen);
    // Each expansion done is announced and reported as the user's.
    const size_t changes = (c.oldBranchOpen ? 0u : 2u) + (c.newOpen ? 1u : 0u);
    EXPECT_EQ(log_.notices.size(), 4u + 2u * changes);

    // Down the keyboard into b's own child (or past closed b): the new
    // item's ancestors stay as they are.
    log_.singleExpandAnswer = TVNRET_DEFAULT;
    SendMessageA(tree_, WM_KEYDOWN, VK_DOWN, 0);
    // With b open the next line is its child. With b closed there is no line below it, and the
    // caret stays.
    const DWORD below = c.newOpen ? b1 : b;
    EXPECT_EQ(Next(TVGN_CARET, 0), below);
    EXPECT_EQ((State(b) & TVIS_EXPANDED) != 0, c.newOpen);
    // A selection by request moves the same way: back to a opens it and
    // closes b (b1's parent, not a's).
    log_.notices.clear();
    ASSERT_TRUE(Select(a));
    // A request has no click notice in front, so the question is at index 2 and not 3.
    EXPECT_EQ(Codes()[2], TVN_SINGLEEXPAND);
    EXPECT_EQ(log_.notices[2].action, TVC_UNKNOWN);
    EXPECT_EQ(State(a) & TVIS_EXPANDED, TVIS_EXPANDED);
    EXPECT_EQ(State(b) & TVIS_EXPANDED, 0u);
  }
}

TEST_F(TreeViewControlTest, KeysAreReportedThenMoveTheSelection) {
  const DWORD a = Add(0, TVI_LAST, "a", 1);
  const DWORD a1 = Add(a, TVI_LAST, "a1", 11);
  const DWORD b = Add(0, TVI_LAST, "b", 2);
  SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(plat::TreeItemHandle(a)));
  SendMessageA(tree_, WM_KEYDOWN, VK_DOWN, 0);  // nothing selected: the first line
  EXPECT_EQ(Next(TVGN_CARET, 0), a);
  SendMessageA(tree_, WM_KEYDOWN, VK_DOWN, 0);
  EXPECT_EQ(Next(TVGN_CARET, 0), a1);
  SendMessageA(tree_, WM_KEYDOWN, VK_END, 0);
  EXPECT_EQ(Next(TVGN_CARET, 0), b);
  SendMessageA(tree_, WM_KEYDOWN, VK_DOWN, 0);  // past the end: stays
  EXPECT_EQ(Next(TVGN_CARET, 0), b);
  SendMessageA(tree_, WM_KEYDOWN, VK_HOME, 0);
  EXPECT_EQ(Next(TVGN_CARET, 0), a);
  SendMessageA(tree_, WM_KEYDOWN, 'Q', 0);
  EXPECT_EQ(Next(TVGN_CARET, 0), a);
  // The expansion by message was silent, so the log starts with the first key: TVN_KEYDOWN, then
  // the two selection notices. The letter at the end is reported but moves nothing, which makes
  // TVN_KEYDOWN the last entry.
  ASSERT_GE(log_.notices.size(), 3u);
  EXPECT_EQ(log_.notices[0].code, TVN_KEYDOWN);
  EXPECT_EQ(log_.notices[2].code, TVN_SELCHANGEDA);
  EXPECT_EQ(log_.notices[2].action, TVC_BYKEYBOARD);
  EXPECT_EQ(log_.notices.back().code, TVN_KEYDOWN);
}

TEST_F(TreeViewControlTest, HitTestAndItemRects) {
  const DWORD a = Add(0, TVI_LAST, "a", 1);
  const DWORD a1 = Add(a, TVI_LAST, "a1", 11, 3);
  SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(plat::TreeItemHandle(a)));
  // The lines are a at 0 to 15 and a1, three lines high, at 16 to 63. So y = 63 still hits a1 and
  // 64 is empty ground, while -1 and 100 lie just outside the client area. a1 has no children, so
  // what would be its button is plain indent.
  struct Case {
    int x, y;
    UINT flags;
    DWORD item;
  } cases[] = {
      {5, 5, TVHT_ONITEMBUTTON, a},   {25, 5, TVHT_ONITEMLABEL, a},   {5, 20, TVHT_ONITEMINDENT, a1},
      {25, 20, TVHT_ONITEMINDENT, a1}, {45, 63, TVHT_ONITEMLABEL, a1}, {45, 64, TVHT_NOWHERE, 0},
      {45, -1, TVHT_ABOVE, 0},          {45, 100, TVHT_BELOW, 0},
  };
  for (const Case& c : cases) {
    TVHITTESTINFO info{{c.x, c.y}, 0, nullptr};
    const DWORD hit = plat::TreeItemId(
        reinterpret_cast<HTREEITEM>(SendMessageA(tree_, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info))));
    EXPECT_EQ(info.flags, c.flags) << c.x << "," << c.y;
    EXPECT_EQ(hit, c.item) << c.x << "," << c.y;
  }
  RECT r{};
  HTREEITEM h = plat::TreeItemHandle(a1);
  // TVM_GETITEMRECT takes the item's handle from the memory of the rectangle it then fills in. It
  // is copied with memcpy because the two types differ, and has to be put there again before the
  // next call, as the answer overwrites it.
  std::memcpy(&r, &h, sizeof h);
  ASSERT_TRUE(SendMessageA(tree_, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&r)));
  EXPECT_EQ(r.top, 16);
  EXPECT_EQ(r.bottom, 64);
  EXPECT_EQ(r.left, 2 * plat::kTreeIndent);
  // A collapsed child has no line.
  SendMessageA(tree_, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(plat::TreeItemHandle(a)));
  std::memcpy(&r, &h, sizeof h);
  EXPECT_FALSE(SendMessageA(tree_, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&r)));
}

// Checks that a height is held to 32767 lines. Two such items end at 2 * 32767 * 16 = 1048544,
// which fits an int easily, while 0x7FFFFFFF * 16 would overflow it.
TEST_F(TreeViewControlTest, HugeIntegralHeightsStayInRange) {
  const DWORD a = Add(0, TVI_LAST, "a", 1, 0x7FFFFFFF);
  const DWORD b = Add(0, TVI_LAST, "b", 2, 0x7FFFFFFF);
  RECT r{};
  HTREEITEM h = plat::TreeItemHandle(b);
  std::memcpy(&r, &h, sizeof h);
  ASSERT_TRUE(SendMessageA(tree_, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&r)));
  EXPECT_EQ(r.top, 32767 * 16);
  EXPECT_EQ(r.bottom, 2 * 32767 * 16);
  // The point is within b's rectangle, but the client area ends at 100, so the hit test must not
  // report the item.
  TVHITTESTINFO info{{5, 32767 * 16 + 5}, 0, nullptr};
  EXPECT_EQ(plat::TreeItemId(reinterpret_cast<HTREEITEM>(
                SendMessageA(tree_, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&info)))),
            0u);  // below the client area
  (void)a;
}

// Puts larger values first by answering -1 when a is the larger: 4 against 3 gives -1. data
// carries the address of the test's counter, which shows that the tree passes it on and really
// calls back.
int CompareDescending(LPARAM a, LPARAM b, LPARAM data) {
  ++*reinterpret_cast<int*>(data);
  return a > b ? -1 : (a < b ? 1 : 0);
}

TEST_F(TreeViewControlTest, CallbackSortOrdersChildren) {
  const DWORD p = Add(0, TVI_LAST, "p", 0);
  for (LPARAM v : {3, 1, 4, 2}) Add(p, TVI_LAST, "x", v);
  int calls = 0;
  TVSORTCB sort{plat::TreeItemHandle(p), CompareDescending, reinterpret_cast<LPARAM>(&calls)};
  ASSERT_TRUE(SendMessageA(tree_, TVM_SORTCHILDRENCB, 0, reinterpret_cast<LPARAM>(&sort)));
  EXPECT_GT(calls, 0);
  std::vector<LPARAM> order;
  // Starts at the first child and follows the siblings until id 0, so the links between the items
  // are checked along with their order.
  for (DWORD c = Next(TVGN_CHILD, p); c != 0; c = Next(TVGN_NEXT, c)) {
    TVITEMEXA it{};
    it.mask = TVIF_PARAM;
    it.hItem = plat::TreeItemHandle(c);
    SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    order.push_back(it.lParam);
  }
  EXPECT_EQ(order, (std::vector<LPARAM>{4, 3, 2, 1}));
  // Without a compare function the request is refused.
  TVSORTCB none{plat::TreeItemHandle(p), nullptr, 0};
  EXPECT_FALSE(SendMessageA(tree_, TVM_SORTCHILDRENCB, 0, reinterpret_cast<LPARAM>(&none)));
}

TEST_F(TreeViewControlTest, ScrollingShowsItemsAndCountsFullLines) {
  // Ten 16-pixel lines in a 100-pixel client: six fit wholly.
  std::vector<DWORD> items;
  for (int i = 0; i < 10; ++i) items.push_back(Add(0, TVI_LAST, "i", i));
  const DWORD hidden = Add(items[9], TVI_LAST, "child", 99);
  EXPECT_EQ(SendMessageA(tree_, TVM_GETVISIBLECOUNT, 0, 0), 6);
  auto ensure = [&](DWORD item) {
    return SendMessageA(tree_, TVM_ENSUREVISIBLE, 0, reinterpret_cast<LPARAM>(plat::TreeItemHandle(item)));
  };
  const struct {
    const char* how;
    DWORD item;
    DWORD firstVisible;
  } kSteps[] = {
      {"ensure", items[3], items[0]},  // already in view
      {"ensure", items[8], items[3]},  // the least scroll down
      {"ensure", items[1], items[1]},  // up: to the top
      {"top", items[5], items[5]},     //
      {"down", 0, items[6]},           //
      {"up", 0, items[5]},             //
      {"ensure", hidden, items[5]},    // its parent opens; the child is the 6th line from items[5]
  };
  for (const auto& step : kSteps) {
    const std::string how = step.how;
    if (how == "ensure") EXPECT_TRUE(ensure(step.item));
    else if (how == "top")
      EXPECT_TRUE(SendMessageA(tree_, TVM_SELECTITEM, TVGN_FIRSTVISIBLE,
                               reinterpret_cast<LPARAM>(plat::TreeItemHandle(step.item))));
    else SendMessageA(tree_, WM_VSCROLL, how == "down" ? SB_LINEDOWN : SB_LINEUP, 0);
    EXPECT_EQ(Next(TVGN_FIRSTVISIBLE, 0), step.firstVisible) << how << " " << step.item;
  }
  EXPECT_EQ(Next(TVGN_PARENT, hidden), items[9]);
  TVITEMEXA it{};
  it.mask = TVIF_STATE;
  it.hItem = plat::TreeItemHandle(items[9]);
  it.stateMask = TVIS_EXPANDED;
  // Making the hidden child visible must have opened its parent for good, not only moved the
  // lines.
  ASSERT_TRUE(SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it)));
  EXPECT_EQ(it.state, TVIS_EXPANDED);
  EXPECT_FALSE(ensure(0x1234));
  // Scrolling asks nobody.
  for (const auto& n : log_.notices) EXPECT_NE(n.code, TVN_ITEMEXPANDINGA);
}

TEST_F(TreeViewControlTest, DropTargetFollowsTheItemAndItsDeletion) {
  const DWORD a = Add(0, TVI_LAST, "a", 1);
  const DWORD b = Add(0, TVI_LAST, "b", 2);
  auto drop = [&](DWORD item) {
    return SendMessageA(tree_, TVM_SELECTITEM, TVGN_DROPHILITE, reinterpret_cast<LPARAM>(plat::TreeItemHandle(item)));
  };
  auto state = [&](DWORD item) {
    TVITEMEXA it{};
    it.mask = TVIF_STATE;
    it.hItem = plat::TreeItemHandle(item);
    it.stateMask = 0xFF;
    SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return it.state & TVIS_DROPHILITED;
  };
  EXPECT_TRUE(drop(a));
  EXPECT_EQ(Next(TVGN_DROPHILITE, 0), a);
  EXPECT_EQ(state(a), TVIS_DROPHILITED);
  EXPECT_TRUE(drop(b));
  EXPECT_EQ(state(a), 0u);
  EXPECT_EQ(state(b), TVIS_DROPHILITED);
  // An unknown item is refused and the old target keeps its highlight. Asking with no item, as
  // further down, is different: it succeeds and clears the target.
  EXPECT_FALSE(drop(0x4321));
  EXPECT_EQ(Next(TVGN_DROPHILITE, 0), b);
  // Deleting the target has to clear it too, otherwise the tree would go on naming an item that no
  // longer exists.
  EXPECT_TRUE(SendMessageA(tree_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(plat::TreeItemHandle(b))));
  EXPECT_EQ(Next(TVGN_DROPHILITE, 0), 0u);
  EXPECT_TRUE(drop(a));
  EXPECT_TRUE(drop(0));
  EXPECT_EQ(Next(TVGN_DROPHILITE, 0), 0u);
  EXPECT_EQ(state(a), 0u);
  // The selection is another thing.
  EXPECT_EQ(Next(TVGN_CARET, 0), 0u);
}

TEST_F(TreeViewControlTest, IndentTimesAndColoursAnswerTheOldValue) {
  const DWORD a = Add(0, TVI_LAST, "a", 1);
  EXPECT_EQ(SendMessageA(tree_, TVM_GETINDENT, 0, 0), plat::kTreeIndent);
  EXPECT_TRUE(SendMessageA(tree_, TVM_SETINDENT, 30, 0));
  EXPECT_EQ(SendMessageA(tree_, TVM_GETINDENT, 0, 0), 30);
  // The label of a top-level item (lines at root) starts one indent in.
  RECT r{};
  HTREEITEM h = plat::TreeItemHandle(a);
  std::memcpy(&r, &h, sizeof h);
  ASSERT_TRUE(SendMessageA(tree_, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(&r)));
  EXPECT_EQ(r.left, 30);
  // Each row is a pair of messages. The scroll time is passed in wParam and the colours in lParam;
  // setting answers the value held before, which here is the initial one.
  const struct {
    UINT set, get;
    bool inLParam;
    LRESULT initial;
  } kValues[] = {{TVM_SETSCROLLTIME, TVM_GETSCROLLTIME, false, 200},
                 {TVM_SETLINECOLOR, TVM_GETLINECOLOR, true, TREE_CLR_DEFAULT},
                 {TVM_SETINSERTMARKCOLOR, TVM_GETINSERTMARKCOLOR, true, TREE_CLR_DEFAULT}};
  for (const auto& v : kValues) {
    EXPECT_EQ(SendMessageA(tree_, v.get, 0, 0), v.initial);
    const WPARAM w = v.inLParam ? 0 : 0x123;
    const LPARAM l = v.inLParam ? 0x123 : 0;
    EXPECT_EQ(SendMessageA(tree_, v.set, w, l), v.initial);
    EXPECT_EQ(SendMessageA(tree_, v.get, 0, 0), 0x123);
  }
  EXPECT_TRUE(SendMessageA(tree_, TVM_SETINSERTMARK, TRUE, reinterpret_cast<LPARAM>(h)));
  EXPECT_FALSE(SendMessageA(tree_, TVM_SETINSERTMARK, TRUE, reinterpret_cast<LPARAM>(plat::TreeItemHandle(0x999))));
}

TEST_F(TreeViewControlTest, LabelEditingThroughAnEditChild) {
  const DWORD a = Add(0, TVI_LAST, "alpha", 7);
  auto edit = [&] {
    return reinterpret_cast<HWND>(
        SendMessageA(tree_, TVM_EDITLABELA, 0, reinterpret_cast<LPARAM>(plat::TreeItemHandle(a))));
  };
  // Each row is a way to end the edit, the parent's answer, the notice expected and the text left
  // in the item. The new text stays only when the edit is committed and the answer is nonzero; a
  // cancelled edit reports a null text, and then even an answer of 1 leaves "alpha".
  const struct {
    const char* how;
    LRESULT endAnswer;
    const char* endLog;
    const char* text;
  } kEnds[] = {
      {"return", 1, "end 7 new", "new"},       {"return", 0, "end 7 new", "alpha"},
      {"escape", 1, "end 7 null", "alpha"},    {"now", 1, "end 7 new", "new"},
      {"now-cancel", 1, "end 7 null", "alpha"}, {"focus", 1, "end 7 new", "new"},
      {"cancelmode", 1, "end 7 null", "alpha"},
  };
  for (const auto& end : kEnds) {
    // The rows that commit change the label, so each round puts the old text back first.
    TVITEMEXA reset{};
    reset.mask = TVIF_TEXT;
    reset.hItem = plat::TreeItemHandle(a);
    reset.pszText = const_cast<char*>("alpha");
    SendMessageA(tree_, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&reset));
    log_.labels.clear();
    log_.endAnswer = end.endAnswer;
    HWND e = edit();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(SendMessageA(tree_, TVM_GETEDITCONTROL, 0, 0), reinterpret_cast<LRESULT>(e));
    EXPECT_EQ(GetFocus(), e);
    SetWindowTextA(e, "new");
    const std::string how = end.how;
    // In TVM_ENDEDITLABELNOW the wParam is the cancel flag, so "now" passes FALSE and commits.
    if (how == "return" || how == "escape") SendMessageA(e, WM_KEYDOWN, how == "return" ? VK_RETURN : VK_ESCAPE, 0);
    else if (how == "now" || how == "now-cancel") EXPECT_TRUE(SendMessageA(tree_, TVM_ENDEDITLABELNOW, how != "now", 0));
    else if (how == "focus") SetFocus(parent_);
    else SendMessageA(tree_, WM_CANCELMODE, 0, 0);
    EXPECT_EQ(log_.labels, (std::vector<std::string>{"begin 7 alpha", end.endLog})) << how;
    EXPECT_EQ(Text(a), end.text) << how;
    EXPECT_FALSE(IsWindow(e)) << how;
    EXPECT_EQ(SendMessageA(tree_, TVM_GETEDITCONTROL, 0, 0), 0) << how;
  }
  EXPECT_FALSE(SendMessageA(tree_, TVM_ENDEDITLABELNOW, 0, 0));
  log_.labels.clear();
  log_.beginAnswer = 1;
  // A refused begin gives no edit window, and no end notice follows it.
  EXPECT_EQ(edit(), nullptr);
  EXPECT_EQ(log_.labels, (std::vector<std::string>{"begin 7 alpha"}));
  EXPECT_EQ(SendMessageA(tree_, TVM_EDITLABELA, 0, reinterpret_cast<LPARAM>(plat::TreeItemHandle(0x999))), 0);
}

TEST_F(TreeViewControlTest, PaintingAsksTheParentPerLine) {
  // 16-pixel lines: a at 0, its child c at 16 (a open), b at 32.
  const DWORD a = Add(0, TVI_LAST, "", 1);
  const DWORD c = Add(a, TVI_LAST, "", 2);
  const DWORD b = Add(0, TVI_LAST, "", 3);
  SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(plat::TreeItemHandle(a)));
  log_.redItem = c;
  uint32_t* px = nullptr;
  HBITMAP dib = qorhs::testing::Dib32(200, 100, &px);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, dib);
  // Samples the pixel at x = 150 in a row; the bitmap is 200 pixels wide, with the top row first.
  // y = 24 is in the middle of c's line.
  auto at = [&](int y) { return px[y * 200 + 150] & 0xFFFFFF; };
  const std::string A = std::to_string(a), B = std::to_string(b), C = std::to_string(c);
  // The parent is asked about items only if its answer to the first stage has CDRF_NOTIFYITEMDRAW,
  // so without it the red background for c is not requested. In the third row the items skip their
  // default painting, which leaves c's line white although the parent set the colour, while the
  // postpaint notices still come.
  const struct {
    LRESULT prepaint, item;
    std::vector<std::string> draws;
    uint32_t lineC;
  } kCases[] = {
      {CDRF_DODEFAULT, CDRF_DODEFAULT, {"1 0 -1"}, 0xFFFFFF},
      {CDRF_NOTIFYITEMDRAW, CDRF_DODEFAULT, {"1 0 -1", "65537 " + A + " 0", "65537 " + C + " 1", "65537 " + B + " 0"},
       0xFF0000},
      {CDRF_NOTIFYITEMDRAW | CDRF_NOTIFYPOSTPAINT, CDRF_SKIPDEFAULT | CDRF_NOTIFYPOSTPAINT,
       {"1 0 -1", "65537 " + A + " 0", "65538 " + A + " 0", "65537 " + C + " 1", "65538 " + C + " 1",
        "65537 " + B + " 0", "65538 " + B + " 0", "2 0 -1"},
       0xFFFFFF},
      {CDRF_SKIPDEFAULT, CDRF_DODEFAULT, {"1 0 -1"}, 0xFFFFFF},
  };
  for (const auto& k : kCases) {
    log_.draws.clear();
    log_.prepaintAnswer = k.prepaint;
    log_.itemAnswer = k.item;
    SendMessageA(tree_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
    EXPECT_EQ(log_.draws, k.draws) << k.prepaint << "/" << k.item;
    EXPECT_EQ(at(24), k.lineC) << k.prepaint << "/" << k.item;
  }
  // Lines scrolled away are not asked for.
  SendMessageA(tree_, WM_VSCROLL, SB_LINEDOWN, 0);
  log_.draws.clear();
  log_.prepaintAnswer = CDRF_NOTIFYITEMDRAW;
  log_.itemAnswer = CDRF_DODEFAULT;
  SendMessageA(tree_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  EXPECT_EQ(log_.draws, (std::vector<std::string>{"1 0 -1", "65537 " + C + " 1", "65537 " + B + " 0"}));
  // With a scrolled away, c has moved up to y = 0 to 15, so its red is now found at 8.
  EXPECT_EQ(at(8), 0xFF0000u);
  // The old bitmap goes back into the DC first, because a bitmap should not be deleted while it is
  // selected.
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(dib);
}

TEST_F(TreeViewControlTest, TheVerticalBarHoldsTheFirstVisibleLine) {
  // Ten 16-pixel lines in a 100-pixel client: six fit wholly; any line can
  // be the top one.
  std::vector<DWORD> items;
  for (int i = 0; i < 10; ++i) items.push_back(Add(0, TVI_LAST, "i", i));
  const DWORD child = Add(items[9], TVI_LAST, "child", 99);
  // The fields start with values that cannot be right, so the checks below prove that the call
  // filled them in.
  SCROLLINFO info{sizeof(SCROLLINFO), SIF_ALL, -1, -1, 99, -1, -1};
  SendMessageA(tree_, WM_VSCROLL, SB_ENDSCROLL, 0);
  ASSERT_TRUE(GetScrollInfo(tree_, SB_VERT, &info));
  EXPECT_EQ(info.nMin, 0);
  // Ten lines count from 0 to 9; the child of the closed last item has no line and is left out.
  EXPECT_EQ(info.nMax, 9);
  EXPECT_EQ(info.nPos, 0);
  const struct {
    WPARAM code;
    int top;
  } kSteps[] = {
      {SB_PAGEDOWN, 6}, {SB_PAGEDOWN, 9}, {SB_LINEDOWN, 9}, {SB_PAGEUP, 8},  // a page: the full lines in view
      {SB_TOP, 0},      {SB_BOTTOM, 9},   {SB_LINEUP, 8},   {SB_THUMBPOSITION | (2u << 16), 2},
  };
  for (const auto& step : kSteps) {
    SendMessageA(tree_, WM_VSCROLL, step.code, 0);
    EXPECT_EQ(GetScrollPos(tree_, SB_VERT), step.top) << step.code;
    EXPECT_EQ(Next(TVGN_FIRSTVISIBLE, 0), items[static_cast<size_t>(step.top)]) << step.code;
  }
  // Moving the bar moves the lines; an expansion widens the range.
  EXPECT_EQ(SetScrollPos(tree_, SB_VERT, 7, TRUE), 2);
  EXPECT_EQ(Next(TVGN_FIRSTVISIBLE, 0), items[7]);
  // With items[7] on top, the three lines left end at y = 48, so 52 hits nothing, while 36 below
  // is in the third line, items[9].
  TVHITTESTINFO hit{{5, 3 * 16 + 4}, 0, nullptr};
  EXPECT_EQ(plat::TreeItemId(reinterpret_cast<HTREEITEM>(SendMessageA(tree_, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)))), 0u);
  hit = {{30, 2 * 16 + 4}, 0, nullptr};
  EXPECT_EQ(plat::TreeItemId(reinterpret_cast<HTREEITEM>(SendMessageA(tree_, TVM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)))), items[9]);
  ASSERT_TRUE(SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(plat::TreeItemHandle(items[9]))));
  SendMessageA(tree_, WM_VSCROLL, SB_BOTTOM, 0);
  EXPECT_EQ(Next(TVGN_FIRSTVISIBLE, 0), child);
  // Fewer lines pull the position back to the last line.
  SendMessageA(tree_, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(plat::TreeItemHandle(items[9])));
  SendMessageA(tree_, WM_VSCROLL, SB_ENDSCROLL, 0);
  EXPECT_EQ(GetScrollPos(tree_, SB_VERT), 8);
  EXPECT_EQ(Next(TVGN_FIRSTVISIBLE, 0), items[8]);
}

TEST_F(TreeViewControlTest, InfoTipsAskTheParentForTheItemUnderTheCursor) {
  // The fixture's tree has no TVS_INFOTIP, so it is replaced by one that does. TearDown still
  // removes the new tree, as it is a child of parent_.
  DestroyWindow(tree_);
  tree_ = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | TVS_INFOTIP, 0, 0, 200, 100, parent_, nullptr, nullptr,
                          nullptr);
  const DWORD first = Add(0, TVI_LAST, "a", 10);
  const DWORD second = Add(0, TVI_LAST, "b", 20);
  const auto tips = reinterpret_cast<HWND>(SendMessageA(tree_, TVM_GETTOOLTIPS, 0, 0));
  ASSERT_NE(tips, nullptr);
  POINT origin{0, 0};
  ClientToScreen(tree_, &origin);
  // The text the tip control gets when it asks the tree at a client point.
  auto tipAt = [&](int y) {
    // The request for the text carries no coordinates, so the tree is given its point through the
    // real cursor position.
    SetCursorPos(origin.x + 30, origin.y + y);
    NMTTDISPINFOA info{};
    // The notice looks as if it came from the tree's own tip control, with the tree's window as
    // the tool. The tree then asks its parent with TVN_GETINFOTIP and hands the text back in this
    // structure.
    info.hdr = NMHDR{tips, reinterpret_cast<UINT_PTR>(tree_), TTN_GETDISPINFOA};
    info.lpszText = info.szText;
    SendMessageA(tree_, WM_NOTIFY, info.hdr.idFrom, reinterpret_cast<LPARAM>(&info));
    return std::string(info.lpszText != nullptr ? info.lpszText : "(null)");
  };
  EXPECT_EQ(tipAt(20), "tip 20");
  EXPECT_EQ(tipAt(4), "tip 10");
  EXPECT_EQ(tipAt(60), "");  // no item there: not asked
  EXPECT_EQ(log_.tipAsks, (std::vector<DWORD>{second, first}));
  // A parent that leaves no terminating zero gets its text cut.
  log_.fillTip = true;
  // The last byte is needed for the terminating zero, so a buffer of 1024 leaves 1023 characters
  // of the parent's text.
  EXPECT_EQ(tipAt(4), std::string(1023, 'x'));
  // Without TVS_INFOTIP, or with TVS_NOTOOLTIPS set later, nobody is
  // asked; a tree made with TVS_NOTOOLTIPS has no tip.
  SetWindowLongPtrA(tree_, GWL_STYLE, WS_CHILD);
  EXPECT_EQ(tipAt(4), "");
  SetWindowLongPtrA(tree_, GWL_STYLE, WS_CHILD | TVS_INFOTIP | TVS_NOTOOLTIPS);
  EXPECT_EQ(tipAt(4), "");
  // The three requests are those at 20, at 4 and at 4 again with the filled buffer; the point
  // without an item and the two style changes added none.
  EXPECT_EQ(log_.tipAsks.size(), 3u);
  HWND plain = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | TVS_NOTOOLTIPS, 0, 0, 200, 100, parent_, nullptr,
                               nullptr, nullptr);
  EXPECT_EQ(SendMessageA(plain, TVM_GETTOOLTIPS, 0, 0), 0);
  // The tip goes with its tree.
  DestroyWindow(tree_);
  EXPECT_FALSE(IsWindow(tips));
}

TEST_F(TreeViewControlTest, PressAndMoveBeginsADragOnce) {
  const DWORD top = Add(0, TVI_LAST, "top", 10);
  const DWORD child = Add(top, TVI_LAST, "child", 20);
  ASSERT_TRUE(SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(plat::TreeItemHandle(top))));
  auto at = [](int x, int y) { return static_cast<LPARAM>(x | (y << 16)); };
  // Collects the drag notices from the whole log, which this test does not clear, so the expected
  // lists and counts grow from step to step.
  auto drags = [&] {
    std::vector<std::string> out;
    for (const auto& n : log_.notices)
      if (n.code == TVN_BEGINDRAGA || n.code == TVN_BEGINRDRAGA)
        out.push_back(std::string(n.code == TVN_BEGINDRAGA ? "left " : "right ") + std::to_string(n.newItem) + " " +
                      std::to_string(n.param));
    return out;
  };
  const std::string childLine = std::to_string(child) + " 20";
  // The child's label starts two indents in (lines at root).
  SendMessageA(tree_, WM_LBUTTONDOWN, MK_LBUTTON, at(45, 20));
  // A move of one pixel each way is still a click with an unsteady hand. The drag starts at the
  // next move, 35 pixels across and 40 down, and the one after it does not start another.
  SendMessageA(tree_, WM_MOUSEMOVE, MK_LBUTTON, at(46, 21));
  EXPECT_TRUE(drags().empty());
  SendMessageA(tree_, WM_MOUSEMOVE, MK_LBUTTON, at(80, 60));
  SendMessageA(tree_, WM_MOUSEMOVE, MK_LBUTTON, at(90, 70));
  EXPECT_EQ(drags(), (std::vector<std::string>{"left " + childLine}));
  // Released first, or pressed on the expand button: no drag.
  SendMessageA(tree_, WM_LBUTTONDOWN, MK_LBUTTON, at(45, 20));
  SendMessageA(tree_, WM_LBUTTONUP, 0, at(45, 20));
  SendMessageA(tree_, WM_MOUSEMOVE, MK_LBUTTON, at(90, 90));
  SendMessageA(tree_, WM_LBUTTONDOWN, MK_LBUTTON, at(5, 4));
  SendMessageA(tree_, WM_MOUSEMOVE, MK_LBUTTON, at(90, 90));
  EXPECT_EQ(drags().size(), 1u);
  // (the button press collapsed the top item)
  ASSERT_TRUE(SendMessageA(tree_, TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(plat::TreeItemHandle(top))));
  SendMessageA(tree_, WM_RBUTTONDOWN, MK_RBUTTON, at(45, 20));
  // The x stays the same here: moving far enough in one direction is enough to begin the drag.
  SendMessageA(tree_, WM_MOUSEMOVE, MK_RBUTTON, at(45, 60));
  EXPECT_EQ(drags(), (std::vector<std::string>{"left " + childLine, "right " + childLine}));
  // TVS_DISABLEDRAGDROP begins none.
  SetWindowLongPtrA(tree_, GWL_STYLE, WS_CHILD | TVS_HASBUTTONS | TVS_LINESATROOT | TVS_DISABLEDRAGDROP);
  SendMessageA(tree_, WM_RBUTTONDOWN, MK_RBUTTON, at(45, 20));
  SendMessageA(tree_, WM_MOUSEMOVE, MK_RBUTTON, at(45, 60));
  EXPECT_EQ(drags().size(), 2u);
}

}  // namespace treeview_control_test
