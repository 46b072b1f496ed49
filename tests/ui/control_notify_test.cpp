// Control notices as behaviour events: header drags refused by script,
// column clicks, item records freed on their delete notices (with and
// without a behaviour), the tree's removal event, focus and context-menu
// events, and the size notice.
#include "ui/control_notify.h"

#include <plat/listview.h>
#include <plat/treeview.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "script/result_values.h"
#include "script/return_data.h"
#include "script/script_fakes.h"
#include "ui/list_items.h"
#include "ui/tree_items.h"

namespace control_notify_test {

// A drag is recorded here too, with "drag" as its kind, an empty event name and the entry and
// custom text as data. That empty name is why the rendered log shows two spaces after "drag".
struct Fired {
  std::string how;  // "sync", "post", "element"
  std::u16string event;
  std::string data;  // rendered argument list, "-" for none
};

class RecordingSink final : public ControlEventSink {
 public:
  // Logs first, then runs the handler, then looks up the answer. So an outer event stands in the
  // log before those its handler causes, and a handler can still change the answer. Without an
  // entry in either map the result is left untouched, while -1 makes it an explicit empty variant.
  bool FireSync(HWND, const WCHAR* event, JSARRAY* data, VARIANT* result) override {
    Log("sync", event, data);
    if (during) during(event);
    auto it = answers.find(event);
    if (it != answers.end()) {
      VariantInit(result);
      if (it->second >= 0) {
        result->vt = VT_BOOL;
        result->boolVal = it->second ? VARIANT_TRUE : VARIANT_FALSE;
      }
    }
    // Looked up after the boolean answers, so a text wins if an event has both. The string is
    // newly allocated and passes to the caller with the variant.
    auto text = texts.find(event);
    if (text != texts.end()) {
      VariantInit(result);
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocString(text->second.c_str());
    }
    return true;
  }
  void Post(HWND, const WCHAR* event, JSARRAY* data) override { Log("post", event, data); }
  void FireElement(HWND, const WCHAR* event, JSARRAY* data) override { Log("element", event, data); }
  LRESULT StartDrag(HWND, DWORD entry, const char* custom) override {
    fired.push_back({"drag", u"", std::to_string(entry) + " " + custom});
    return dragAnswer;
  }

  std::vector<Fired> fired;
  LRESULT dragAnswer = 0;
  // Event -> 1 true, 0 false, -1 no value.
  std::map<std::u16string, int> answers;
  // Event -> a text answer.
  std::map<std::u16string, std::u16string> texts;
  // Runs inside each synchronous event, as a page's handler would.
  std::function<void(const std::u16string&)> during;

 private:
  // Renders the arguments at once, so the log keeps text and no reference to the array. A null
  // array gives "-", which sets an event without arguments apart from one with a list.
  void Log(const char* how, const WCHAR* event, JSARRAY* data) {
    std::string rendered = "-";
    if (data != nullptr) {
      VARIANT v;
      VariantInit(&v);
      QORArgListToVariant(&v, data);
      rendered = Render(v);
      VariantClear(&v);
    }
    fired.push_back({how, event, rendered});
  }
};

// The window procedure has no pointer to the fixture, so it reaches the sink through these
// globals, which SetUp sets again for each test. With g_withSink false the handler gets a null
// sink, which stands for a control without a behaviour.
RecordingSink* g_sink = nullptr;
bool g_withSink = true;
int g_passedOn = 0;

// Takes the place of the real parent window. The handler decides through passOn whether its own
// result is returned or the notice goes on to DefWindowProcA, and g_passedOn counts the second
// case.
LRESULT NotifyParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    BOOL passOn = FALSE;
    const LRESULT r = HandleControlNotify(g_withSink ? g_sink : nullptr, reinterpret_cast<const NMHDR*>(l), &passOn, h);
    if (passOn) {
      ++g_passedOn;
      return DefWindowProcA(h, m, w, l);
    }
    return r;
  }
  return DefWindowProcA(h, m, w, l);
}

class ControlNotifyTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    UnregisterClassA(WC_HEADERA, nullptr);  // other tests here register a stand-in
    ASSERT_TRUE(plat::RegisterHeaderControlClass());
    ASSERT_TRUE(plat::RegisterTreeViewControlClass());
    ASSERT_TRUE(plat::RegisterListViewControlClass());
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = NotifyParentProc;
      wc.lpszClassName = "NotifyTestParent";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    g_sink = &sink_;
    g_withSink = true;
    g_passedOn = 0;
    // The starting counts are taken before a test makes any record, so each test is measured by
    // difference, whatever was alive before it.
    lists_ = ListViewItemLiveCount();
    trees_ = TreeViewItemLiveCount();
    parent_ = CreateWindowExA(0, "NotifyTestParent", "", WS_POPUP, 0, 0, 400, 400, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(parent_, nullptr);
  }
  // Destroying the parent destroys its child controls, whose delete notices still pass through
  // NotifyParentProc and need g_sink. So the counts are compared after that and before the sink is
  // cleared, and a record left behind by a test fails here. The classes go last, since a class
  // can't be unregistered while a window of it exists.
  void TearDown() override {
    DestroyWindow(parent_);
    EXPECT_EQ(ListViewItemLiveCount(), lists_);
    EXPECT_EQ(TreeViewItemLiveCount(), trees_);
    UnregisterClassA(WC_LISTVIEWA, nullptr);
    UnregisterClassA(WC_HEADERA, nullptr);
    g_sink = nullptr;
    ComFixture::TearDown();
  }
  HWND Child(const char* cls, DWORD style) {
    return CreateWindowExA(0, cls, "", WS_CHILD | style, 0, 0, 300, 100, parent_, nullptr, nullptr, nullptr);
  }
  // Two columns of 50 pixels put the dividers at x = 50 and x = 100. A press on the first drags
  // column 0, one on the second column 1. The tests choose their mouse positions from this.
  HWND Header() {
    HWND h = Child(WC_HEADERA, HDS_BUTTONS | HDS_FULLDRAG);
    HDITEMA it{};
    it.mask = HDI_WIDTH;
    it.cxy = 50;
    SendMessageA(h, HDM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
    SendMessageA(h, HDM_INSERTITEMA, 1, reinterpret_cast<LPARAM>(&it));
    return h;
  }
  static int Width(HWND h, int i) {
    HDITEMA it{};
    it.mask = HDI_WIDTH;
    SendMessageA(h, HDM_GETITEMA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&it));
    return it.cxy;
  }
  // Narrows the event name one character at a time, which works because the names used here are
  // plain ASCII.
  std::string Log() const {
    std::string s;
    for (const Fired& f : sink_.fired) {
      s += f.how + " " + std::string(f.event.begin(), f.event.end()) + " " + f.data + "; ";
    }
    return s;
  }

  RecordingSink sink_;
  HWND parent_ = nullptr;
  std::size_t lists_ = 0, trees_ = 0;
};

TEST_F(ControlNotifyTest, KindsByClassName) {
  EXPECT_EQ(ControlKindOf(Header()), ControlKind::Header);
  EXPECT_EQ(ControlKindOf(Child(WC_TREEVIEWA, 0)), ControlKind::Tree);
  EXPECT_EQ(ControlKindOf(Child(WC_LISTVIEWA, 0)), ControlKind::List);
  // The parent has a class of its own, so it shows the answer for a window that is none of the
  // three controls.
  EXPECT_EQ(ControlKindOf(parent_), ControlKind::None);
  EXPECT_EQ(ControlKindOf(nullptr), ControlKind::None);
}

TEST_F(ControlNotifyTest, ScriptRefusesADividerDrag) {
  HWND h = Header();
  // False refuses the drag. The press at x = 100 is on the right edge of column 1, hence the [1]
  // in the log.
  sink_.answers[u"onbegintrack"] = 0;
  SendMessageA(h, WM_LBUTTONDOWN, 0, MAKELONG(100, 5));
  SendMessageA(h, WM_MOUSEMOVE, 0, MAKELONG(130, 5));
  SendMessageA(h, WM_LBUTTONUP, 0, MAKELONG(130, 5));
  // The move of 30 pixels would have made the column 80 wide.
  EXPECT_EQ(Width(h, 1), 50);
  // A refused drag ends there: neither the move nor the button's release adds an event.
  EXPECT_EQ(Log(), "sync onbegintrack [1]; ");
  // The refusal is the handler's own answer, so the notice must not go on to DefWindowProcA, whose
  // zero would allow the drag.
  EXPECT_EQ(g_passedOn, 0);
}

TEST_F(ControlNotifyTest, DragEventsAndAStopFromOnTrack) {
  HWND h = Header();
  // A handler without a value lets the drag go on.
  sink_.answers[u"onbegintrack"] = -1;
  SendMessageA(h, WM_LBUTTONDOWN, 0, MAKELONG(50, 5));
  SendMessageA(h, WM_MOUSEMOVE, 0, MAKELONG(60, 5));
  // Set between the two moves, so the first is accepted and widens the column to 60, and the
  // second is refused at 80.
  sink_.answers[u"ontrack"] = 0;
  SendMessageA(h, WM_MOUSEMOVE, 0, MAKELONG(80, 5));
  SendMessageA(h, WM_LBUTTONUP, 0, MAKELONG(80, 5));
  // The refused move ends the drag at the last accepted width, so onendtrack reports 60, not 80.
  // The release of the button afterwards adds nothing.
  EXPECT_EQ(Log(), "sync onbegintrack [0]; sync ontrack [0,60]; sync ontrack [0,80]; post onendtrack [0,60]; ");
  EXPECT_EQ(Width(h, 0), 60);
}

TEST_F(ControlNotifyTest, ColumnClicksArePosted) {
  HWND h = Header();
  // x = 70 lies inside column 1, away from both dividers, so this is a click and not the start of
  // a drag.
  SendMessageA(h, WM_LBUTTONDOWN, 0, MAKELONG(70, 5));
  SendMessageA(h, WM_LBUTTONUP, 0, MAKELONG(70, 5));
  SendMessageA(h, WM_LBUTTONDBLCLK, 0, MAKELONG(10, 5));
  EXPECT_EQ(Log(), "post oncolumnclick [1]; post oncolumndblclick [0]; ");
  // These events are posted and have no answer to wait for, so both notices also go on to
  // DefWindowProcA.
  EXPECT_EQ(g_passedOn, 2);
}

TEST_F(ControlNotifyTest, WithoutABehaviourNoticesPassOn) {
  g_withSink = false;
  HWND h = Header();
  SendMessageA(h, WM_LBUTTONDOWN, 0, MAKELONG(50, 5));
  SendMessageA(h, WM_MOUSEMOVE, 0, MAKELONG(70, 5));
  SendMessageA(h, WM_LBUTTONUP, 0, MAKELONG(70, 5));
  EXPECT_EQ(Width(h, 0), 70);
  EXPECT_TRUE(sink_.fired.empty());
  // The start, the one move and the end of the drag. DefWindowProcA answers each with zero, which
  // lets the column grow from 50 to 70.
  EXPECT_EQ(g_passedOn, 3);
}

TEST_F(ControlNotifyTest, ListRecordsAreFreedByTheirDeleteNotices) {
  // Freeing must not depend on a behaviour, so the same steps run with and without one. Each pass
  // ends at the starting count, which gives the second a clean start.
  for (const bool withSink : {true, false}) {
    g_withSink = withSink;
    HWND list = Child(WC_LISTVIEWA, 0);
    for (int i = 0; i < 4; ++i) {
      ListViewItem* record = NewListRecord();
      ASSERT_NE(record, nullptr);
      LVITEMA it{};
      it.mask = LVIF_PARAM;
      it.iItem = i;
      // A list row carries the record's id, not its address as a tree item does.
      it.lParam = static_cast<LPARAM>(record->id);
      ASSERT_EQ(SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it)), i);
    }
    EXPECT_EQ(ListViewItemLiveCount(), lists_ + 4);
    // Takes one row from the middle, so exactly one record has to go: four become three. Deleting
    // all rows then frees the rest.
    ASSERT_TRUE(SendMessageA(list, LVM_DELETEITEM, 2, 0));
    EXPECT_EQ(ListViewItemLiveCount(), lists_ + 3);
    ASSERT_TRUE(SendMessageA(list, LVM_DELETEALLITEMS, 0, 0));
    EXPECT_EQ(ListViewItemLiveCount(), lists_);
    // And the rows a destroyed list still held.
    ListViewItem* record = NewListRecord();
    LVITEMA it{};
    it.mask = LVIF_PARAM;
    it.lParam = static_cast<LPARAM>(record->id);
    SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
    // The row just added is still in the list, so this checks the notices sent while the control
    // is being destroyed.
    DestroyWindow(list);
    EXPECT_EQ(ListViewItemLiveCount(), lists_);
  }
  EXPECT_TRUE(sink_.fired.empty());
}

TEST_F(ControlNotifyTest, DraggedRowsAndItemsStartTheBehavioursDrag) {
  HWND list = Child(WC_LISTVIEWA, 0);
  for (int i = 0; i < 2; ++i) {
    ListViewItem* record = NewListRecord();
    // The text must come back with the drag, which shows that the record was found from the
    // dragged row.
    SetListItemCustom(record, i == 0 ? "first" : "second");
    LVITEMA it{};
    it.mask = LVIF_PARAM;
    it.iItem = i;
    it.lParam = static_cast<LPARAM>(record->id);
    ASSERT_EQ(SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it)), i);
  }
  // A row without a record drags with an empty custom text.
  LVITEMA bare{};
  // The mask stays zero, so the row is inserted without an lParam.
  bare.iItem = 2;
  SendMessageA(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&bare));
  // Presses at x = 5 and the given height, then moves to 60, 90 with the button held, far enough
  // to count as a drag. The low word of the position is x and the high word y.
  auto drag = [](HWND control, UINT down, WPARAM button, int y) {
    SendMessageA(control, down, button, static_cast<LPARAM>(5 | (y << 16)));
    SendMessageA(control, WM_MOUSEMOVE, button, static_cast<LPARAM>(60 | (90 << 16)));
  };
  sink_.dragAnswer = 7;
  // y = 25 falls on row 1 and y = 45 on row 2, the one without a record, as the log below shows.
  drag(list, WM_LBUTTONDOWN, MK_LBUTTON, 25);
  drag(list, WM_RBUTTONDOWN, MK_RBUTTON, 45);
  HWND tree = Child(WC_TREEVIEWA, 0);
  TreeViewItem* record = NewTreeViewItem(nullptr);
  record->custom = "leaf";
  TVINSERTSTRUCTA ins{};
  ins.hParent = TVI_ROOT;
  ins.hInsertAfter = TVI_LAST;
  ins.itemex.mask = TVIF_PARAM;
  ins.itemex.lParam = reinterpret_cast<LPARAM>(record);
  const auto item = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  drag(tree, WM_RBUTTONDOWN, MK_RBUTTON, 5);
  // The entry is the row index for a list and the item's id for a tree. The drag of row 2 has
  // nothing after its number because it has no custom text.
  EXPECT_EQ(Log(), "drag  1 second; drag  2 ; drag  " + std::to_string(plat::TreeItemId(item)) + " leaf; ");
  EXPECT_EQ(g_passedOn, 0);
  // The drag's answer is the notice's.
  NMTREEVIEWA nm{};
  // Built by hand and sent straight to the parent, because a drag made with the mouse doesn't show
  // the test what the notice returned.
  nm.hdr = NMHDR{tree, 0, TVN_BEGINRDRAGA};
  nm.itemNew.hItem = item;
  nm.itemNew.lParam = reinterpret_cast<LPARAM>(record);
  EXPECT_EQ(SendMessageA(parent_, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&nm)), 7);
  // Without a behaviour nothing is dragged and the notice passes on.
  g_withSink = false;
  EXPECT_EQ(SendMessageA(parent_, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&nm)), 0);
  EXPECT_EQ(g_passedOn, 1);
  // Three drags by mouse and the first hand-built notice. The one sent without a behaviour adds
  // none.
  EXPECT_EQ(sink_.fired.size(), 4u);
}

TEST_F(ControlNotifyTest, TreeInfoTipsAreTheItemTextCut) {
  HWND tree = Child(WC_TREEVIEWA, 0);
  // Longer than each buffer below, so the tip has to be cut in both cases with a behaviour.
  const std::string text = std::string(1500, 'a') + "b";
  TVINSERTSTRUCTA ins{};
  ins.hParent = TVI_ROOT;
  ins.hInsertAfter = TVI_LAST;
  ins.itemex.mask = TVIF_TEXT;
  ins.itemex.pszText = const_cast<char*>(text.c_str());
  const auto item = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  // The counter isn't reset between the cases, so the expected numbers run on: 1, 2, 3. A tip is
  // one character shorter than its room, which leaves space for the terminating null: 1024 gives
  // 1023 and 6 gives 5.
  const struct {
    bool withSink;
    int room;
    std::string tip;
    int passedOn;
  } kCases[] = {
      {true, 1024, std::string(1023, 'a'), 1},  // the first 1023 characters
      {true, 6, "aaaaa", 2},                    // cut to the buffer
      {false, 1024, "untouched", 3},            // no behaviour: passed on as it is
  };
  for (const auto& c : kCases) {
    g_withSink = c.withSink;
    // Made 16 bytes larger than the room that the notice declares, so a write past that room lands
    // in memory the test can check.
    std::string buffer(static_cast<size_t>(c.room) + 16, 'Z');
    std::memcpy(buffer.data(), "untouched", 10);
    // Read after the marker text is copied in, since with a room of 6 the marker itself covers
    // this byte, which is then its 'h'. With 1024 it is the filler 'Z'.
    const char past = buffer[static_cast<size_t>(c.room)];
    NMTVGETINFOTIPA tip{};
    tip.hdr = NMHDR{tree, 0, TVN_GETINFOTIPA};
    tip.pszText = buffer.data();
    tip.cchTextMax = c.room;
    tip.hItem = item;
    SendMessageA(parent_, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&tip));
    EXPECT_EQ(std::string(buffer.c_str()), c.tip) << c.room;
    EXPECT_EQ(buffer[static_cast<size_t>(c.room)], past) << c.room;
    EXPECT_EQ(g_passedOn, c.passedOn);
  }
  EXPECT_TRUE(sink_.fired.empty());
}

TEST_F(ControlNotifyTest, TreeItemsAnnounceTheirRemovalThenFreeTheirRecords) {
  HWND tree = Child(WC_TREEVIEWA, 0);
  auto add = [&](HTREEITEM parent, const char* custom) {
    TreeViewItem* record = NewTreeViewItem(nullptr);
    record->custom = custom;
    TVINSERTSTRUCTA ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.itemex.mask = TVIF_PARAM;
    ins.itemex.lParam = reinterpret_cast<LPARAM>(record);
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  };
  HTREEITEM a = add(TVI_ROOT, "alpha");
  // A child under the deleted item shows that a whole branch is announced and freed.
  HTREEITEM a1 = add(a, "child");
  add(TVI_ROOT, "beta");
  EXPECT_EQ(TreeViewItemLiveCount(), trees_ + 3);
  SendMessageA(tree, TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(a));
  // Deleting "alpha" took its child too, so of three records one is left.
  EXPECT_EQ(TreeViewItemLiveCount(), trees_ + 1);
  // The child is announced before its parent. Both events still carry the custom text, so each
  // record has to be alive while its event runs and may be freed after it.
  const std::string first = "sync onitemremove [" + std::to_string(plat::TreeItemId(a1)) + ",\"child\"]; sync onitemremove [" +
                            std::to_string(plat::TreeItemId(a)) + ",\"alpha\"]; ";
  EXPECT_EQ(Log(), first);
  DestroyWindow(tree);
  EXPECT_EQ(TreeViewItemLiveCount(), trees_);
  // The two events from the branch and a third for "beta", raised as the tree was destroyed.
  EXPECT_EQ(sink_.fired.size(), 3u);
}

TEST_F(ControlNotifyTest, FocusContextMenuAndSizeNotices) {
  HWND tree = Child(WC_TREEVIEWA, 0);
  TreeViewItem* record = NewTreeViewItem(nullptr);
  record->custom = "c1";
  TVINSERTSTRUCTA ins{};
  ins.hParent = TVI_ROOT;
  ins.hInsertAfter = TVI_LAST;
  ins.itemex.mask = TVIF_PARAM;
  ins.itemex.lParam = reinterpret_cast<LPARAM>(record);
  const DWORD item = plat::TreeItemId(
      reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins))));

  // Sends a bare notice in the control's name, so the handler can be tested without real focus or
  // mouse input.
  auto send = [&](HWND from, UINT code) {
    NMHDR nm{from, 0, code};
    SendMessageA(parent_, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&nm));
  };
  send(tree, NM_SETFOCUS);
  send(tree, NM_KILLFOCUS);
  // The right-click notice carries no position, so the item is found from the cursor, which has to
  // be placed before each notice.
  SetCursorPos(40, 5);  // over the item (the windows sit at the screen's origin)
  send(tree, NM_RCLICK);
  SetCursorPos(40, 90);  // below it
  send(tree, NM_RCLICK);
  // Over the item the event has its id and custom text; below it the list is a single 0. The focus
  // events have no argument list at all, hence the "-".
  EXPECT_EQ(Log(), "element onfocus -; element onblur -; post oncontextmenu [" + std::to_string(item) +
                       ",\"c1\"]; post oncontextmenu [0]; ");

  // This notice is a header followed directly by a rectangle, so the fields must keep this order.
  struct {
    NMHDR hdr;
    RECT rect;
  } size{{tree, 0, kControlSizeNotice}, {10, 20, 110, 70}};
  SendMessageA(parent_, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&size));
  // The properties hold plain numbers in place of handles: 110 - 10 = 100 for the width and 70 -
  // 20 = 50 for the height.
  EXPECT_EQ(reinterpret_cast<intptr_t>(GetPropA(tree, "WIDTH")), 100);
  EXPECT_EQ(reinterpret_cast<intptr_t>(GetPropA(tree, "HEIGHT")), 50);
  // The cursor is shared by the whole process and beyond, so it is moved back to the origin for
  // later tests.
  SetCursorPos(0, 0);
}


TEST_F(ControlNotifyTest, TreeSelectionRefusesStructureItemsAndFollowsGroups) {
  HWND tree = Child(WC_TREEVIEWA, 0);
  // The setup function marks the record before the insert, so the item has its kind from the
  // moment the tree knows it. The record is returned as well, since the test reads its group mark
  // later.
  auto add = [&](HTREEITEM parent, const char* custom, void (*setup)(TreeViewItem*)) {
    TreeViewItem* record = NewTreeViewItem(nullptr);
    record->custom = custom;
    setup(record);
    TVINSERTSTRUCTA ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.itemex.mask = TVIF_PARAM;
    ins.itemex.lParam = reinterpret_cast<LPARAM>(record);
    auto item = reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
    return std::make_pair(item, record);
  };
  auto select = [&](HTREEITEM item) {
    return SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)) != 0;
  };
  auto caret = [&] { return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, TVGN_CARET, 0)); };
  auto root = add(TVI_ROOT, "", [](TreeViewItem* r) { r->isRoot = 1; });
  auto spacer = add(TVI_ROOT, "", [](TreeViewItem* r) { r->isSpacer = 1; });
  auto h1 = add(root.first, "h1", [](TreeViewItem* r) { r->isHeader = 1; });
  auto c1 = add(h1.first, "c1", [](TreeViewItem* r) { r->isChild = 1; });
  auto h2 = add(root.first, "h2", [](TreeViewItem* r) { r->isHeader = 1; });
  auto c2 = add(h2.first, "c2", [](TreeViewItem* r) { r->isChild = 1; });
  auto plain = add(root.first, "x", [](TreeViewItem*) {});

  // The root and the spacer are refused before script is asked, so the log stays empty.
  EXPECT_FALSE(select(root.first));
  EXPECT_FALSE(select(spacer.first));
  EXPECT_EQ(caret(), nullptr);
  EXPECT_EQ(Log(), "");

  ASSERT_TRUE(select(c1.first));
  const std::string c1id = std::to_string(plat::TreeItemId(c1.first));
  // With no item selected before, the old item is a lone 0 without a custom text. The last
  // "undefined" is the cause, not a text of that item.
  EXPECT_EQ(Log(), "sync onitemselectionchanging [" + c1id + ",\"c1\",0,\"undefined\"]; post onitemselectionchanged [" +
                       c1id + ",\"c1\",0,\"undefined\"]; ");
  // The selection is on the child, but the mark is set on the header above it.
  EXPECT_EQ(h1.second->groupSelected, 1u);
  // Outside every group: the old header stays marked.
  ASSERT_TRUE(select(plain.first));
  EXPECT_EQ(h1.second->groupSelected, 1u);
  ASSERT_TRUE(select(c1.first));
  // Into another group: the old header is cleared.
  ASSERT_TRUE(select(c2.first));
  EXPECT_EQ(h1.second->groupSelected, 0u);
  EXPECT_EQ(h2.second->groupSelected, 1u);

  // By key: the hidden root above the first item and the spacer at the end
  // are refused too.
  ASSERT_TRUE(select(h1.first));
  sink_.fired.clear();
  // Starts from h1, the first item under the hidden root, so the item above it is one that can't
  // be selected.
  SendMessageA(tree, WM_KEYDOWN, VK_UP, 0);
  EXPECT_EQ(caret(), h1.first);
  SendMessageA(tree, WM_KEYDOWN, VK_END, 0);
  EXPECT_EQ(caret(), h1.first);
  SendMessageA(tree, WM_KEYDOWN, VK_DOWN, 0);  // h1 is collapsed: on to h2
  EXPECT_EQ(caret(), h2.first);
  // One key event for each of the three keys, and the two selection events of the one move that
  // succeeded, from h1 to h2. The refused moves by Up and End add no selection events.
  ASSERT_EQ(sink_.fired.size(), 5u);
  EXPECT_EQ(sink_.fired[0].how + sink_.fired[0].data, "element[38]");
  EXPECT_EQ(sink_.fired[1].how + sink_.fired[1].data, "element[35]");
  EXPECT_EQ(sink_.fired[2].how + sink_.fired[2].data, "element[40]");
  // The word with its two quotes and the closing bracket makes 13 characters, so the cause is
  // compared without spelling out the ids.
  EXPECT_EQ(sink_.fired[3].data.substr(sink_.fired[3].data.size() - 13), "\"bykeyboard\"]");
  ASSERT_TRUE(select(c2.first));

  // Script refuses with true.
  sink_.fired.clear();
  // Here true refuses, the reverse of the header's onbegintrack and ontrack, where false does.
  sink_.answers[u"onitemselectionchanging"] = 1;
  EXPECT_FALSE(select(plain.first));
  EXPECT_EQ(caret(), c2.first);
  // A refused change ends after the question: onitemselectionchanged is not posted.
  ASSERT_EQ(sink_.fired.size(), 1u);
  // With an old item the list has five entries, as its id and custom text come before the cause.
  EXPECT_EQ(sink_.fired[0].data, "[" + std::to_string(plat::TreeItemId(plain.first)) + ",\"x\"," +
                                     std::to_string(plat::TreeItemId(c2.first)) + ",\"c2\",\"undefined\"]");
}

// A selection made for the mouse or the keyboard names its cause in both
// events; one that a handler makes meanwhile, and the select message
// afterwards, name none.
TEST_F(ControlNotifyTest, SelectionsForTheMouseOrTheKeyboardNameTheirCause) {
  HWND tree = Child(WC_TREEVIEWA, 0);
  auto add = [&](const char* custom) {
    TreeViewItem* record = NewTreeViewItem(nullptr);
    record->custom = custom;
    TVINSERTSTRUCTA ins{};
    ins.hParent = TVI_ROOT;
    ins.hInsertAfter = TVI_LAST;
    ins.itemex.mask = TVIF_PARAM;
    ins.itemex.lParam = reinterpret_cast<LPARAM>(record);
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  };
  const HTREEITEM items[] = {add("a"), add("b"), add("c")};
  // The cause word that ends an event's data.
  auto cause = [](const Fired& f) {
    // Finds the last comma followed by a quote, skips those two characters and drops the closing
    // quote and bracket: from [7,"a",0,"bymouse"] it takes bymouse. Data without such an ending is
    // returned whole, so a failed check shows it.
    const size_t open = f.data.rfind(",\"");
    return open == std::string::npos ? f.data : f.data.substr(open + 2, f.data.size() - open - 4);
  };
  const struct {
    UINT cause;
    const char* word;
  } kCases[] = {{TVC_BYMOUSE, "bymouse"}, {TVC_BYKEYBOARD, "bykeyboard"}, {TVC_UNKNOWN, "undefined"}};
  int turn = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.word);
    sink_.fired.clear();
    // The index goes 1, 0, 1, so each round picks an item that isn't selected yet. Selecting the
    // current item again would be no change to report.
    ASSERT_TRUE(TreeSelectItemBy(tree, items[++turn % 2], c.cause));
    ASSERT_EQ(sink_.fired.size(), 2u);
    EXPECT_EQ(sink_.fired[0].event, u"onitemselectionchanging");
    EXPECT_EQ(cause(sink_.fired[0]), c.word);
    EXPECT_EQ(sink_.fired[1].event, u"onitemselectionchanged");
    EXPECT_EQ(cause(sink_.fired[1]), c.word);
  }

  // While a click selects the first item, a handler selects the third:
  // by the select message (no cause), then for the keyboard.
  const struct {
    UINT cause;
    const char* word;
  } kNested[] = {{TVC_UNKNOWN, "undefined"}, {TVC_BYKEYBOARD, "bykeyboard"}};
  for (const auto& n : kNested) {
    SCOPED_TRACE(n.word);
    // Both rounds start from the second item, so the click on the first and the handler's choice
    // of the third are real changes.
    ASSERT_TRUE(TreeSelectItemBy(tree, items[1], TVC_UNKNOWN));
    sink_.fired.clear();
    bool nested = false;
    sink_.during = [&](const std::u16string& event) {
      // The handler's own selection raises this event again. Without the flag it would call itself
      // without end.
      if (nested || event != u"onitemselectionchanging") return;
      nested = true;
      if (n.cause == TVC_UNKNOWN)
        SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(items[2]));
      else
        TreeSelectItemBy(tree, items[2], n.cause);
    };
    TreeSelectItemBy(tree, items[0], TVC_BYMOUSE);
    // Cleared before the next round, because the function holds references to variables of this
    // one.
    sink_.during = nullptr;
    // The inner selection runs completely inside the outer one: the click's question, the
    // handler's question and its change, then the click's change. The last has to say "bymouse"
    // again, so the inner cause may not replace the outer one for good.
    ASSERT_EQ(sink_.fired.size(), 4u);
    EXPECT_EQ(cause(sink_.fired[0]), "bymouse");
    EXPECT_EQ(cause(sink_.fired[1]), n.word);
    EXPECT_EQ(cause(sink_.fired[2]), n.word);
    EXPECT_EQ(cause(sink_.fired[3]), "bymouse");
  }

  // The click left the first item selected; the message moves on twice.
  sink_.fired.clear();
  SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(items[1]));
  SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(items[0]));
  // Two events for each of the two messages. A cause left over from the calls above would show up
  // here.
  ASSERT_EQ(sink_.fired.size(), 4u);
  for (const Fired& f : sink_.fired) EXPECT_EQ(cause(f), "undefined");
}

// A single-expand tree asks the page with the new and the old item; a text
// with "skipnew" keeps the new item closed, any other text keeps the old
// one open, anything else leaves both moves to the tree.
TEST_F(ControlNotifyTest, SingleExpandAsksThePageWhichItemsMove) {
  HWND tree = Child(WC_TREEVIEWA, TVS_SINGLEEXPAND);
  // Each top item gets a child, because an item without children can't be expanded.
  auto add = [&](HTREEITEM parent, const char* custom) {
    TreeViewItem* record = NewTreeViewItem(nullptr);
    record->custom = custom;
    TVINSERTSTRUCTA ins{};
    ins.hParent = parent;
    ins.hInsertAfter = TVI_LAST;
    ins.itemex.mask = TVIF_PARAM;
    ins.itemex.lParam = reinterpret_cast<LPARAM>(record);
    return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&ins)));
  };
  auto select = [&](HTREEITEM item) { SendMessageA(tree, TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item)); };
  auto open = [&](HTREEITEM item) {
    TVITEMEXA it{};
    it.mask = TVIF_STATE;
    it.hItem = item;
    it.stateMask = TVIS_EXPANDED;
    SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it));
    return (it.state & TVIS_EXPANDED) != 0;
  };
  const HTREEITEM p = add(TVI_ROOT, "p");
  add(p, "p1");
  const HTREEITEM q = add(TVI_ROOT, "q");
  add(q, "q1");
  const std::string pid = std::to_string(plat::TreeItemId(p));
  const std::string qid = std::to_string(plat::TreeItemId(q));

  // The old item is p and the new one q. The flags say which of them is open after the selection
  // moves from p to q.
  struct Case {
    const char16_t* text;  // null: a boolean answer
    bool oldOpen;
    bool newOpen;
  };
  // With a boolean the tree follows its own rule: p closes and q opens. The "skipnew" texts stop
  // just the opening of q, so p still closes and both end up closed. The word may stand anywhere
  // in the text. With "keep" p stays open and q opens as well.
  for (const Case& c : {Case{nullptr, false, true}, Case{u"skipnew", false, false},
                        Case{u"please skipnew now", false, false}, Case{u"keep", true, true}, Case{u"", true, true}}) {
    SCOPED_TRACE(c.text != nullptr ? std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)) : "bool");
    sink_.texts.clear();
    sink_.answers.clear();
    // Both items are deselected and closed with no answers set, so that selecting p opens it by
    // the tree's own rule. Each case then starts with p open and q closed.
    select(nullptr);
    for (HTREEITEM item : {p, q}) SendMessageA(tree, TVM_EXPAND, TVE_COLLAPSE, reinterpret_cast<LPARAM>(item));
    select(p);
    ASSERT_TRUE(open(p));
    // Drops the events of the preparation, so the three counted below belong to the move from p to
    // q.
    sink_.fired.clear();
    if (c.text != nullptr) sink_.texts[u"onitemsingleexpanding"] = c.text;
    else sink_.answers[u"onitemsingleexpanding"] = 1;
    select(q);
    EXPECT_EQ(open(p), c.oldOpen);
    EXPECT_EQ(open(q), c.newOpen);
    // The question about expanding comes third, after onitemselectionchanging and
    // onitemselectionchanged, so the selection has already moved when the page is asked.
    ASSERT_EQ(sink_.fired.size(), 3u);
    EXPECT_EQ(sink_.fired[2].how + " " + std::string(sink_.fired[2].event.begin(), sink_.fired[2].event.end()) + " " +
                  sink_.fired[2].data,
              "sync onitemsingleexpanding [" + qid + ",\"q\"," + pid + ",\"p\"]");
  }
  // The first selection has no old item.
  sink_.texts.clear();
  sink_.answers.clear();
  select(nullptr);
  sink_.fired.clear();
  select(p);
  ASSERT_EQ(sink_.fired.size(), 3u);
  // Without an old item its id is 0 and its custom text is left out, so the list has three entries
  // instead of four.
  EXPECT_EQ(sink_.fired[2].data, "[" + pid + ",\"p\",0]");
  DestroyWindow(tree);
}

}  // namespace control_notify_test
