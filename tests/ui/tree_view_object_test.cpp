// The tree script object on a real tree window whose parent turns the
// control's notices into events: the structure items, insertion places,
// removal, expansion events and their veto, feeding, selection refused for
// the structure items, both sorts, states and texts, hit tests, the call
// rules and every item record freed once.
#include "ui/tree_view_object.h"

#include <plat/treeview.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "script/dispatch.h"
#include "script/result_values.h"
#include "script/return_data.h"
#include "script/script_fakes.h"
#include "ui/control_notify.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"

namespace tree_view_object_test {

// Plays both roles the tree needs: the behaviour the script object asks for compares and image
// lists, and the sink that HandleControlNotify sends events to. Because both end in one object, a
// test steers the tree through answers, onCompare and imageList, and reads what happened from log.
class Link final : public TreeViewBehaviorLink, public ControlEventSink {
 public:
  ControlEventSink* Sink() override { return this; }
  const TreeStyle* Style() override { return nullptr; }
  int Compare(HWND tree, const std::string& function, const std::string& first,
              const std::string& second) override {
    ++compares;
    // The hook runs before the values are compared, so a test can change the tree in the middle of
    // a running sort.
    if (onCompare) onCompare(tree);
    // The function name given to the Sort member has to arrive here unchanged.
    EXPECT_EQ(function, "byNumber");
    // An item removed during the sort reaches the compare without its record.
    return std::atoi(first.c_str()) - std::atoi(second.c_str());
  }
  // Only the object a test has put into imageList counts. The null check keeps a null object from
  // matching while imageList itself is still null.
  bool IsImageList(IUnknown* object) override { return object != nullptr && object == imageList; }

  // Logs the name, then fills the result only if the test has set an answer for this event;
  // otherwise it stays as the caller prepared it, which counts as no opinion. What an answer means
  // depends on the event: true vetoes onitembeforeexpand, while false cancels onbeforelabeledit.
  bool FireSync(HWND, const WCHAR* event, JSARRAY*, VARIANT* result) override {
    const std::u16string name(event);
    log += std::string(name.begin(), name.end()) + ";";
    auto it = answers.find(name);
    if (it != answers.end()) {
      result->vt = VT_BOOL;
      result->boolVal = it->second ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return true;
  }
  // Posted and element events are dropped, so the log holds synchronous events only and the
  // expected strings need not allow for others.
  void Post(HWND, const WCHAR*, JSARRAY*) override {}
  void FireElement(HWND, const WCHAR*, JSARRAY*) override {}

  std::string log;
  std::map<std::u16string, bool> answers;
  int compares = 0;
  std::function<void(HWND)> onCompare;
  IUnknown* imageList = nullptr;
};

// The window procedure has no pointer to the fixture, so the link travels through this global. It
// has to be set for as long as the windows exist, because creation and destruction can send
// notices too.
Link* g_link = nullptr;

LRESULT ParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    BOOL passOn = FALSE;
    // This forward does more than raise events: the delete notices that pass through here are what
    // frees the item records. HandleControlNotify decides through passOn whether its own result or
    // that of the default procedure is returned.
    const LRESULT r = HandleControlNotify(g_link, reinterpret_cast<const NMHDR*>(l), &passOn, h);
    return passOn ? DefWindowProcA(h, m, w, l) : r;
  }
  return DefWindowProcA(h, m, w, l);
}

// A result object of a call: Success, ErrorCode and its named values.
class Result {
 public:
  // Takes over v as it is; the caller must not clear it, since the destructor does. Copying is
  // deleted because two copies would both clear the same value.
  Result(HRESULT hr, VARIANT v) : hr_(hr), v_(v) {}
  ~Result() { VariantClear(&v_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  HRESULT hr() const { return hr_; }
  // No reference is added, so the pointer is good only while this Result lives. A call that
  // returned something other than an object gives null.
  IDispatch* object() const { return v_.vt == VT_DISPATCH ? v_.pdispVal : nullptr; }
  bool Success() const { return NamedBool(object(), u"Success"); }
  // Converts through VariantChangeType, so a number stored as text or in another integer type
  // reads the same. A value that is missing or does not convert gives -1, which fails a check for
  // 0 or a count; use Has to tell a missing value from a real -1.
  LONG Int(const WCHAR* name) const {
    VARIANT v = NamedValue(object(), name);
    VARIANT n;
    VariantInit(&n);
    LONG out = -1;
    if (v.vt != VT_EMPTY && VariantChangeType(&n, &v, 0, VT_I4) == S_OK) out = n.lVal;
    VariantClear(&v);
    return out;
  }
  // A missing Item turns into 0xFFFFFFFF here, not 0, so helpers such as Add and Related look at
  // Success first.
  DWORD Item() const { return static_cast<DWORD>(Int(u"Item")); }
  bool Has(const WCHAR* name) const {
    VARIANT v = NamedValue(object(), name);
    const bool has = v.vt != VT_EMPTY;
    VariantClear(&v);
    return has;
  }
  std::string Text(const WCHAR* name) const {
    const std::u16string s = NamedText(object(), name);
    return std::string(s.begin(), s.end());
  }
  const VARIANT& value() const { return v_; }

 private:
  HRESULT hr_;
  VARIANT v_;
};

// Runs the whole path with a real window. A script call goes through InvokeEx to the object, which
// works on the tree; the tree's notices go to ParentProc and from there through
// HandleControlNotify to the link, whose answers travel back the same way. Item ids are passed as
// numbers and come back in the result's Item value.
class TreeViewObjectTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    ASSERT_TRUE(plat::RegisterTreeViewControlClass());
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = ParentProc;
      wc.lpszClassName = "TreeObjectTestParent";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    // Set before the windows are created, so a notice sent during creation already finds the link.
    g_link = &link_;
    // The count before the tree exists; TearDown and the removal checks measure against it.
    records_ = TreeViewItemLiveCount();
    parent_ = CreateWindowExA(0, "TreeObjectTestParent", "", WS_POPUP, 0, 0, 400, 400, nullptr, nullptr, nullptr,
                              nullptr);
    // TVS_NONEVENHEIGHT allows odd item heights. Without it the control rounds them down to even
    // ones, which does not fit the one-pixel hidden root.
    tree_ = CreateWindowExA(0, WC_TREEVIEWA, "", WS_CHILD | TVS_NONEVENHEIGHT, 0, 0, 300, 300, parent_, nullptr,
                            nullptr, nullptr);
    ASSERT_NE(tree_, nullptr);
    // The behaviour has to be attached before the object is used: without one a call answers
    // DISP_E_MEMBERNOTFOUND, as the end of CallRules checks.
    TreeViewSetBehavior(tree_, &link_);
    object_ = CreateTreeViewObject(parent_, tree_);
    ASSERT_NE(object_, nullptr);
  }
  void TearDown() override {
    // The order matters. The object goes first, then the behaviour, then the windows. Destroying
    // the parent destroys the tree with it, and its delete notices still need g_link, so that is
    // reset only after the record count has been checked.
    object_->Release();
    TreeViewSetBehavior(tree_, nullptr);
    DestroyWindow(parent_);
    // Every record went with its item's delete notice, also at destruction.
    EXPECT_EQ(TreeViewItemLiveCount(), records_);
    g_link = nullptr;
    ComFixture::TearDown();
  }

  HRESULT Raw(DISPID id, std::vector<VARIANT> args, WORD flags, VARIANT* out) {
    Args a(std::move(args));
    // Initialised before the call, so callers can read or clear out even when the call fails
    // without writing to it.
    VariantInit(out);
    return object_->InvokeEx(id, 0, flags, flags & DISPATCH_PROPERTYPUT ? a.Put() : a.Method(), out, nullptr,
                             nullptr);
  }
  std::unique_ptr<Result> Call(DISPID id, std::vector<VARIANT> args) {
    VARIANT out;
    const HRESULT hr = Raw(id, std::move(args), DISPATCH_METHOD, &out);
    // The result takes over out, so tests can chain calls on a temporary without clearing anything
    // themselves.
    return std::make_unique<Result>(hr, out);
  }
  // Gives the new item's id, or 0 when the call answered without success. Mind the order: custom
  // comes before options here, while the member itself expects options, height and then custom.
  DWORD Add(DWORD parent, const WCHAR* position, const WCHAR* text, const WCHAR* custom = u"",
            const WCHAR* options = u"", LONG height = 20) {
    auto r = Call(kTreeViewAddItem, {VInt(static_cast<LONG>(parent)), VStr(position), VStr(text), VStr(options),
                                     VInt(height), VStr(custom), VInt(0), VInt(0)});
    EXPECT_EQ(r->hr(), S_OK);
    return r->Success() ? r->Item() : 0;
  }
  DWORD Related(DWORD item, const WCHAR* relation) {
    auto r = Call(kTreeViewGet, {VStr(relation), VInt(static_cast<LONG>(item))});
    // An item without such a relative answers Success false and becomes 0 here, which is what ends
    // the loop in Children.
    return r->Success() ? r->Item() : 0;
  }
  // Texts of the children in order.
  std::string Children(DWORD item) {
    std::string out;
    for (DWORD c = Related(item, u"itemchild"); c != 0; c = Related(c, u"itemnextsibling")) {
      auto r = Call(kTreeViewGet, {VStr(u"itemtext"), VInt(static_cast<LONG>(c))});
      // Each text is followed by a space, the last one too, so expected strings end with one, as
      // in "b a c d ".
      out += r->Text(u"Text") + " ";
    }
    return out;
  }
  bool Expanded(DWORD item) {
    auto r = Call(kTreeViewGet, {VStr(u"itemstate"), VInt(static_cast<LONG>(item))});
    // The added spaces make this a whole-word search. Without them "expandedonce", which stays set
    // after a collapse, would count as expanded.
    return (" " + r->Text(u"State") + " ").find(" expanded ") != std::string::npos;
  }
  DWORD Root() { return Call(kTreeViewGet, {VStr(u"root")})->Item(); }

  Link link_;
  size_t records_ = 0;
  HWND parent_ = nullptr;
  HWND tree_ = nullptr;
  CQORDispatchEx* object_ = nullptr;
};

TEST_F(TreeViewObjectTest, FreshTreeAndInsertionPlaces) {
  auto count = Call(kTreeViewGet, {VStr(u"count")});
  EXPECT_TRUE(count->Success());
  // A fresh tree is not empty: the two are the hidden root and the spacer.
  EXPECT_EQ(count->Int(u"Count"), 2);
  const DWORD root = Root();
  ASSERT_NE(root, 0u);
  EXPECT_EQ(root, reinterpret_cast<uintptr_t>(GetPropA(tree_, kTreeRootProp)));

  const DWORD a = Add(0, u"last", u"a");
  Add(0, u"first", u"b");
  // "root" wins over the parent given; "sort" finds its place by text.
  Add(a, u"root", u"d");
  Add(root, u"sort", u"c");
  // Traced: a is appended, b goes before it, d is appended below the root although a was given as
  // parent, and c is placed before d, the first sibling with a greater text. The list was not in
  // order before (b, a, d), and the sorted insertion leaves the others where they are.
  EXPECT_EQ(Children(root), "b a c d ");
  EXPECT_EQ(Related(a, u"itemparent"), root);
  // The spacer stays the last top-level item, below the root.
  EXPECT_EQ(Related(root, u"itemnextsibling"), reinterpret_cast<uintptr_t>(GetPropA(tree_, kTreeSpacerProp)));
  EXPECT_TRUE(Expanded(root));
  // The parent may be given as text; an unknown item inserts nothing.
  const DWORD a1 = Add(0, u"last", u"a1");
  EXPECT_NE(Add(a1, u"last", u"x"), 0u);
  // The id as decimal text, so the parent reaches the member as a string and has to be read as a
  // number there.
  const std::u16string digits = [&] {
    std::string s = std::to_string(a);
    return std::u16string(s.begin(), s.end());
  }();
  auto byText = Call(kTreeViewAddItem, {VStr(digits.c_str()), VStr(u"last"), VStr(u"a-child"), VStr(u""), VInt(20),
                                        VStr(u""), VInt(0), VInt(0)});
  EXPECT_TRUE(byText->Success());
  EXPECT_EQ(Related(byText->Item(), u"itemparent"), a);
  auto missing = Call(kTreeViewAddItem, {VInt(0x7FFFFFF0), VStr(u"last"), VStr(u"z"), VStr(u""), VInt(20), VStr(u""),
                                         VInt(0), VInt(0)});
  // A parent that names no item is an answer, not a failed call: the object comes back with
  // Success false and ErrorCode 0.
  EXPECT_FALSE(missing->Success());
  EXPECT_EQ(missing->Int(u"ErrorCode"), 0);

  // Reset brings back the two structure items only.
  EXPECT_TRUE(Call(kTreeViewReset, {})->Success());
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"count")})->Int(u"Count"), 2);
}

TEST_F(TreeViewObjectTest, RemovingTheLastChildCollapsesItsParentSilently) {
  const DWORD p = Add(0, u"last", u"p");
  const DWORD c1 = Add(p, u"last", u"c1");
  const DWORD c2 = Add(p, u"last", u"c2");
  // A grandchild, so removing c2 takes two items with it. Together with c1 this makes the three
  // onitemremove events expected below.
  Add(c2, u"last", u"c2a");
  EXPECT_TRUE(Call(kTreeViewExpandItem, {VInt(static_cast<LONG>(p))})->Success());
  EXPECT_EQ(link_.log, "onitembeforeexpand;onitemafterexpand;");
  EXPECT_TRUE(Expanded(p));
  // Drops the two expansion events, so the next check of the log sees the removals alone.
  link_.log.clear();
  EXPECT_TRUE(Call(kTreeViewRemoveItem, {VInt(static_cast<LONG>(c1))})->Success());
  EXPECT_TRUE(Expanded(p));
  EXPECT_TRUE(Call(kTreeViewRemoveItem, {VInt(static_cast<LONG>(c2))})->Success());
  // With its last child gone the parent loses the expanded state. That happens without the usual
  // pair of collapse events, which the following check of the log confirms.
  EXPECT_FALSE(Expanded(p));
  // Only the removal notices: no collapse events.
  EXPECT_EQ(link_.log, "onitemremove;onitemremove;onitemremove;");
  EXPECT_EQ(TreeViewItemLiveCount(), records_ + 3);  // root, spacer, p
  // The structure items are not removed; an item that is gone fails.
  EXPECT_FALSE(Call(kTreeViewRemoveItem, {VInt(0)})->Success());
  EXPECT_FALSE(Call(kTreeViewRemoveItem, {VInt(static_cast<LONG>(c1))})->Success());

  const DWORD q = Add(0, u"last", u"q");
  for (const WCHAR* t : {u"1", u"2", u"3"}) Add(q, u"last", t);
  EXPECT_TRUE(Call(kTreeViewRemoveItemChildren, {VInt(static_cast<LONG>(q))})->Success());
  EXPECT_EQ(Related(q, u"itemchild"), 0u);
  // The children are already gone, and a call that finds nothing to remove answers false.
  EXPECT_FALSE(Call(kTreeViewRemoveItemChildren, {VInt(static_cast<LONG>(q))})->Success());
}

TEST_F(TreeViewObjectTest, FeedingSilencesExpansionAndAVetoKeepsTheItemClosed) {
  const DWORD p = Add(0, u"last", u"p");
  Add(p, u"last", u"c");
  VARIANT out;
  ASSERT_EQ(Raw(kTreeViewFeeding, {VBool(true)}, DISPATCH_PROPERTYPUT, &out), S_OK);
  ASSERT_EQ(Raw(kTreeViewFeeding, {}, DISPATCH_PROPERTYGET, &out), S_OK);
  EXPECT_EQ(out.vt, VT_BOOL);
  // Compared with VARIANT_FALSE instead of VARIANT_TRUE, so any nonzero value counts as true.
  EXPECT_NE(out.boolVal, VARIANT_FALSE);
  // The item is closed, so the toggle opens it. While feeding is on, neither this expansion nor
  // the collapse after it may reach the log, though both really happen.
  EXPECT_TRUE(Call(kTreeViewToggleItem, {VInt(static_cast<LONG>(p))})->Success());
  EXPECT_TRUE(Expanded(p));
  EXPECT_TRUE(Call(kTreeViewCollapseItem, {VInt(static_cast<LONG>(p))})->Success());
  EXPECT_EQ(link_.log, "");

  ASSERT_EQ(Raw(kTreeViewFeeding, {VBool(false)}, DISPATCH_PROPERTYPUT, &out), S_OK);
  ASSERT_EQ(Raw(kTreeViewFeeding, {}, DISPATCH_PROPERTYGET, &out), S_OK);
  EXPECT_EQ(out.boolVal, VARIANT_FALSE);
  // True from the before-event is the veto. The item stays closed, the call answers false, and
  // onitemafterexpand is missing from the log because nothing was expanded.
  link_.answers[u"onitembeforeexpand"] = true;
  EXPECT_FALSE(Call(kTreeViewExpandItem, {VInt(static_cast<LONG>(p))})->Success());
  EXPECT_FALSE(Expanded(p));
  EXPECT_EQ(link_.log, "onitembeforeexpand;");
}

TEST_F(TreeViewObjectTest, StructureItemsCannotBeSelected) {
  const DWORD a = Add(0, u"last", u"a");
  const DWORD spacer = static_cast<DWORD>(reinterpret_cast<uintptr_t>(GetPropA(tree_, kTreeSpacerProp)));
  EXPECT_TRUE(Call(kTreeViewSelectItem, {VInt(static_cast<LONG>(a))})->Success());
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemselected")})->Item(), a);
  // The word "root" is accepted in place of an id and leads to the hidden root, which is refused
  // just as the spacer's id is on the next line.
  EXPECT_FALSE(Call(kTreeViewSelectItem, {VStr(u"root")})->Success());
  EXPECT_FALSE(Call(kTreeViewSelectItem, {VInt(static_cast<LONG>(spacer))})->Success());
  // Both refusals leave the earlier selection alone.
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemselected")})->Item(), a);
  // 0 clears the selection.
  EXPECT_TRUE(Call(kTreeViewSelectItem, {VInt(0)})->Success());
  EXPECT_FALSE(Call(kTreeViewGet, {VStr(u"itemselected")})->Success());
}

TEST_F(TreeViewObjectTest, AutoSortBothWaysAndScriptCompare) {
  const DWORD root = Root();
  for (const WCHAR* t : {u"beta", u"Alpha", u"gamma"}) Add(0, u"last", t);
  // The second argument is the direction here, false for descending; in TreeScriptModel::AutoSort
  // the direction is the third. The SORTDESCENDING window property stands for the same choice and
  // is absent after an ascending sort.
  EXPECT_TRUE(Call(kTreeViewAutoSort, {VInt(0), VBool(false), VBool(false)})->Success());
  EXPECT_EQ(Children(root), "gamma beta Alpha ");
  EXPECT_NE(GetPropA(tree_, "SORTDESCENDING"), nullptr);
  EXPECT_TRUE(Call(kTreeViewAutoSort, {VInt(0), VBool(true), VBool(false)})->Success());
  EXPECT_EQ(Children(root), "Alpha beta gamma ");
  EXPECT_EQ(GetPropA(tree_, "SORTDESCENDING"), nullptr);

  // The compare sees the custom values; one compare removes an item.
  const DWORD p = Add(0, u"last", u"p");
  const WCHAR* customs[] = {u"30", u"10", u"40", u"20"};
  std::vector<DWORD> kids;
  // The custom value is used as the text as well, so Children shows directly how the customs were
  // ordered.
  for (const WCHAR* c : customs) kids.push_back(Add(p, u"last", c, c));
  EXPECT_TRUE(Call(kTreeViewSort, {VInt(static_cast<LONG>(p)), VStr(u"byNumber"), VBool(false)})->Success());
  EXPECT_EQ(Children(p), "10 20 30 40 ");
  // Counted with all four children alive, so the last check can demand exactly one record less.
  const size_t before = TreeViewItemLiveCount();
  // The children already stand as 10, 20, 30, 40 when this hook takes away "40" in the first
  // compare of the second sort. The sort must finish with the three that are left.
  link_.onCompare = [&](HWND tree) {
    link_.onCompare = nullptr;
    // Goes straight to the control and past the RemoveItem member, so the delete notice alone has
    // to free the record.
    SendMessageA(tree, TVM_DELETEITEM, 0, static_cast<LPARAM>(kids[2]));  // "40"
  };
  EXPECT_TRUE(Call(kTreeViewSort, {VInt(static_cast<LONG>(p)), VStr(u"byNumber"), VBool(false)})->Success());
  EXPECT_EQ(Children(p), "10 20 30 ");
  EXPECT_EQ(TreeViewItemLiveCount(), before - 1);
}

TEST_F(TreeViewObjectTest, StatesTextsAndRecords) {
  const DWORD p = Add(0, u"last", u"p", u"custom-p");
  Add(p, u"last", u"c");
  // Opening and selecting the item sets expanded, expandedonce and selected, so there is something
  // to clear when the new words are set.
  Call(kTreeViewExpandItem, {VInt(static_cast<LONG>(p))});
  Call(kTreeViewSelectItem, {VInt(static_cast<LONG>(p))});
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"itemstate"), VInt(static_cast<LONG>(p)), VStr(u"cut drophilited")})->Success());
  // The new words replace expanded and selected. Only expandedonce survives, because setting words
  // does not touch it.
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemstate"), VInt(static_cast<LONG>(p))})->Text(u"State"),
            "cut drophilited expandedonce");
  // Bold clears the other five, expanded-once stays.
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"itemstate"), VInt(static_cast<LONG>(p)), VStr(u"bold")})->Success());
  // Bold itself has no word in the answer, so a bold item reads as if just expandedonce were set.
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemstate"), VInt(static_cast<LONG>(p))})->Text(u"State"), "expandedonce");
  // Clearing the selected state also ended the selection: the tree no longer names a selected
  // item.
  EXPECT_FALSE(Call(kTreeViewGet, {VStr(u"itemselected")})->Success());

  const std::u16string longText(3000, u'x');
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"itemtext"), VInt(static_cast<LONG>(p)), VStr(longText.c_str())})->Success());
  // The same limit as in the model: 3000 characters are accepted and 2047 come back.
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemtext"), VInt(static_cast<LONG>(p))})->Text(u"Text").size(), 2047u);

  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemcustom"), VInt(static_cast<LONG>(p))})->Text(u"Custom"), "custom-p");
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"itemdescription"), VInt(static_cast<LONG>(p)), VStr(u"d")})->Success());
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemdescription"), VInt(static_cast<LONG>(p))})->Text(u"Description"), "d");
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"children"), VInt(static_cast<LONG>(p)), VStr(u"no")})->Success());
  auto count = Call(kTreeViewGet, {VStr(u"itemcount"), VInt(0), VBool(true)});
  // Counts p and its child. Root and spacer are left out, although "count" without an item
  // includes them.
  EXPECT_EQ(count->Int(u"Count"), 2);

  // A number that names no item does nothing.
  EXPECT_FALSE(Call(kTreeViewGet, {VStr(u"itemcustom"), VInt(0x7FFFFFF0)})->Success());
  EXPECT_FALSE(Call(kTreeViewSet, {VStr(u"itemcustom"), VInt(0x7FFFFFF0), VStr(u"x")})->Success());
  // The number does not fit 32 bits. It must be refused and not be cut down to some other id.
  EXPECT_FALSE(Call(kTreeViewSet, {VStr(u"itemtext"), VStr(u"99999999999"), VStr(u"x")})->Success());
  EXPECT_FALSE(Call(kTreeViewGet, {VStr(u"itemparent"), VInt(0x7FFFFFF0)})->Success());
}

TEST_F(TreeViewObjectTest, RectsCheckMarksAndSearchByCustom) {
  const DWORD a = Add(0, u"last", u"a", u"a-top");
  const DWORD a1 = Add(a, u"last", u"a1", u"x1");
  const DWORD a1a = Add(a1, u"last", u"a1a", u"y2");
  Add(0, u"last", u"b", u"x9");
  // Both levels have to be open, since the control gives a rectangle only for an item that is not
  // inside a closed parent.
  Call(kTreeViewExpandItem, {VInt(static_cast<LONG>(a))});
  Call(kTreeViewExpandItem, {VInt(static_cast<LONG>(a1))});

  RECT line{};
  HTREEITEM h = plat::TreeItemHandle(a1);
  // TVM_GETITEMRECT expects the item's handle in the first bytes of the RECT it will fill. Copying
  // the bytes works for 64-bit handles too, which are wider than the left field.
  std::memcpy(&line, &h, sizeof h);
  ASSERT_TRUE(SendMessageA(tree_, TVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&line)));
  auto rects = Call(kTreeViewGet, {VStr(u"itemrects"), VInt(static_cast<LONG>(a1))});
  ASSERT_TRUE(rects->Success());
  auto text = [](long l, long t, long r, long b) {
    return std::to_string(l) + ", " + std::to_string(t) + ", " + std::to_string(r) + ", " + std::to_string(b);
  };
  // a1 sits one level in; the rectangles are laid out one level deeper.
  EXPECT_EQ(rects->Text(u"Client"), text(line.left + 20, line.top, line.right - line.left - 20, line.bottom - line.top));
  EXPECT_EQ(rects->Text(u"Button"), text(line.left + 40, line.top, line.left + 60, line.bottom));
  EXPECT_EQ(rects->Text(u"Image"), text(line.left + 60, line.top, line.left + 80, line.bottom));
  EXPECT_EQ(rects->Text(u"Text"), text(line.left + 82, line.top, line.right, line.bottom));
  // The hidden root has no parts and thus no rectangles.
  EXPECT_FALSE(Call(kTreeViewGet, {VStr(u"itemrects"), VStr(u"root")})->Success());

  // Before its first check state an item answers "undefined", which a script can tell from a mark
  // that was taken away.
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemcheckstate"), VInt(static_cast<LONG>(a))})->Text(u"State"), "undefined");
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"itemcheckstate"), VInt(static_cast<LONG>(a)), VBool(true)})->Success());
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemcheckstate"), VInt(static_cast<LONG>(a))})->Text(u"State"), "checked");
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"itemcheckstate"), VInt(static_cast<LONG>(a)), VBool(false)})->Success());
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemcheckstate"), VInt(static_cast<LONG>(a))})->Text(u"State"), "unchecked");

  const struct {
    const WCHAR* patterns;
    bool recursive;
    // 0 means that nothing may be found. Starting at a, "y*" needs the recursive search, because
    // a1a lies two levels down. "q*,x*" finds a1 through its second pattern. "x9" and "*9" find
    // nothing, since b is a sibling of a and not below it.
    DWORD want;
  } searches[] = {
      {u"y*", false, 0}, {u"y*", true, a1a}, {u"q*,x*", true, a1}, {u"x9", false, 0}, {u"*9", true, 0},
  };
  for (const auto& c : searches) {
    auto r = Call(kTreeViewGet, {VStr(u"itembycustom"), VInt(static_cast<LONG>(a)), VStr(c.patterns),
                                 VBool(c.recursive), VInt(0)});
    EXPECT_EQ(r->Success(), c.want != 0);
    if (c.want != 0) {
      EXPECT_EQ(r->Item(), c.want);
    }
  }
  // From the hidden root the same "x9" is found without recursion, because b is a direct child
  // there.
  auto fromRoot = Call(kTreeViewGet, {VStr(u"itembycustom"), VInt(0), VStr(u"x9"), VBool(false), VInt(0)});
  EXPECT_TRUE(fromRoot->Success());
  EXPECT_NE(fromRoot->Item(), 0u);
  EXPECT_TRUE(Call(kTreeViewGet, {VStr(u"itemfirstvisible")})->Success());
}

TEST_F(TreeViewObjectTest, ModeWordsSwitchStyles) {
  // These bits are in the window's style before and after each case, so the comparison of the
  // whole style also shows that the mode words leave unrelated bits alone.
  const DWORD fixed = WS_CHILD | TVS_NONEVENHEIGHT;
  const struct {
    const WCHAR* words;
    DWORD before;
    DWORD after;
  } cases[] = {
      {u"buttons lines", 0, TVS_HASBUTTONS | TVS_HASLINES},
      {u"checkboxes,fullrowselect", 0, 0x0100 | 0x1000},
      {u"-buttons", TVS_HASBUTTONS | TVS_HASLINES, TVS_HASLINES},
      // The plain word wins over its "-" form.
      {u"lines -lines", 0, TVS_HASLINES},
      {u"buttonsatroot singleexpand hottracking", 0, TVS_LINESATROOT | 0x0400 | 0x0200},
      {u"alwaysshowselection nohscroll noscroll notooltips", 0, TVS_SHOWSELALWAYS | 0x8000 | 0x2000 | 0x0080},
      // Words inside other words do not count.
      {u"xbuttons, lines2", 0, 0},
      {u"-checkboxes -hottracking", 0x0100 | 0x0200 | TVS_HASBUTTONS, TVS_HASBUTTONS},
  };
  for (const auto& c : cases) {
    // Writes the starting style directly, which makes each case independent of the one before.
    // With buttons and lines set, "-buttons" must leave just lines.
    SetWindowLongPtrA(tree_, GWL_STYLE, static_cast<LONG_PTR>(fixed | c.before));
    EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"mode"), VStr(c.words)})->Success());
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrA(tree_, GWL_STYLE)), fixed | c.after)
        << std::string(c.words, c.words + std::char_traits<WCHAR>::length(c.words));
  }
}

// Reference count of an object, read without changing it.
ULONG RefCount(CQORDispatchEx* object) {
  object->AddRef();
  // Release returns the count after giving back the reference taken above, which is the count the
  // object had on entry.
  return object->Release();
}

TEST_F(TreeViewObjectTest, ItemExpandosHoldCopiesUntilTheItemGoes) {
  const DWORD a = Add(0, u"last", u"a");
  auto get = [&](DWORD item, const WCHAR* name) {
    VARIANT out;
    // Uses Raw because this member returns the stored value itself, not a result object with
    // Success and named values. Render shows an absent value as [], a string in quotes and a
    // number plain.
    EXPECT_EQ(Raw(kTreeViewGet, {VStr(u"itemexpando"), VInt(static_cast<LONG>(item)), VStr(name)}, DISPATCH_METHOD,
                  &out),
              S_OK);
    const std::string s = Render(out);
    VariantClear(&out);
    return s;
  };
  EXPECT_EQ(get(a, u"k"), "[]");
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"itemexpando"), VInt(static_cast<LONG>(a)), VStr(u"k"), VStr(u"v1")})->Success());
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"itemexpando"), VInt(static_cast<LONG>(a)), VStr(u"n"), VInt(7)})->Success());
  EXPECT_EQ(get(a, u"k"), "\"v1\"");
  EXPECT_EQ(get(a, u"n"), "7");
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"itemexpando"), VInt(static_cast<LONG>(a)), VStr(u"k"), VStr(u"v2")})->Success());
  // Setting the same name again replaces the value; the entry "n" beside it is independent.
  EXPECT_EQ(get(a, u"k"), "\"v2\"");
  EXPECT_EQ(get(a, u"other"), "[]");
  EXPECT_EQ(get(0x7FFFFFF0, u"k"), "[]");
  // An item that does not exist fails the call itself.
  EXPECT_EQ(Call(kTreeViewSet, {VStr(u"itemexpando"), VInt(0x7FFFFFF0), VStr(u"k"), VInt(1)})->hr(),
            DISP_E_BADPARAMCOUNT);
  // A stored object is held until the item goes.
  CQORDispatchEx* held = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  const ULONG before = RefCount(held);
  EXPECT_TRUE(Call(kTreeViewSet, {VStr(u"itemexpando"), VInt(static_cast<LONG>(a)), VStr(u"o"),
                                  VDisp(static_cast<IDispatchEx*>(held))})->Success());
  // After the call one extra reference is left, the one the stored copy holds. Removing the item
  // must give it back, so the count returns to its old value.
  EXPECT_EQ(RefCount(held), before + 1);
  EXPECT_TRUE(Call(kTreeViewRemoveItem, {VInt(static_cast<LONG>(a))})->Success());
  EXPECT_EQ(RefCount(held), before);
  // Gives up the test's own reference, the one that came with the creation.
  held->Release();
}

TEST_F(TreeViewObjectTest, HitTestNamesTheItemUnderThePoint) {
  const DWORD a = Add(0, u"last", u"a");
  RECT line{};
  HTREEITEM h = plat::TreeItemHandle(a);
  std::memcpy(&line, &h, sizeof h);
  ASSERT_TRUE(SendMessageA(tree_, TVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&line)));
  auto hit = Call(kTreeViewHitTest, {VInt(line.left + 60), VInt(line.top + 2)});
  // Success reads the other way round here: the item's id is also the ErrorCode, and a result with
  // such a code answers false. To tell a hit, look for Item and not at Success.
  EXPECT_FALSE(hit->Success());
  EXPECT_EQ(hit->Item(), a);
  EXPECT_EQ(static_cast<DWORD>(hit->Int(u"ErrorCode")), a);
  // The tree's lines end at 41 (root 1, item 20, spacer 20), so y 280 is empty space. Then Success
  // is true and the Item value is missing altogether.
  auto none = Call(kTreeViewHitTest, {VInt(10), VInt(280)});
  EXPECT_TRUE(none->Success());
  EXPECT_FALSE(none->Has(u"Item"));
}

TEST_F(TreeViewObjectTest, CallRules) {
  // Each row asks for one member with a number of zero arguments and expects a fixed HRESULT.
  // AddItem takes eight arguments, so seven fail. Initialize answers as a method only and Feeding
  // as a property only, and a construct call is refused whatever the member.
  struct Case {
    DISPID id;
    size_t args;
    WORD flags;
    HRESULT want;
  } cases[] = {
      {kTreeViewInitialize, 1, DISPATCH_METHOD, S_OK},
      {kTreeViewInitialize, 0, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {kTreeViewAddItem, 7, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {kTreeViewReset, 1, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {kTreeViewExpandItem, 3, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {kTreeViewHitTest, 1, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {kTreeViewInitialize, 1, DISPATCH_PROPERTYGET, DISP_E_MEMBERNOTFOUND},
      {kTreeViewFeeding, 0, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
      {kTreeViewInitialize, 1, DISPATCH_METHOD | DISPATCH_CONSTRUCT, DISP_E_UNKNOWNINTERFACE},
  };
  for (const Case& c : cases) {
    std::vector<VARIANT> args;
    for (size_t i = 0; i < c.args; ++i) args.push_back(VInt(0));
    VARIANT out;
    EXPECT_EQ(Raw(c.id, args, c.flags, &out), c.want) << c.id << " with " << c.args;
    VariantClear(&out);
  }
  // Set and Get: a known name with the wrong count fails the call, an
  // unknown name answers Success false.
  EXPECT_EQ(Call(kTreeViewSet, {VStr(u"itemtext"), VInt(0)})->hr(), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"count"), VInt(0)})->hr(), DISP_E_BADPARAMCOUNT);
  auto unknown = Call(kTreeViewSet, {VStr(u"nosuchname"), VInt(0)});
  EXPECT_EQ(unknown->hr(), S_OK);
  EXPECT_FALSE(unknown->Success());
  // Null values read as empty ones: every member answers, none fails.
  const DISPID members[] = {kTreeViewAddItem, kTreeViewRemoveItem, kTreeViewSet, kTreeViewGet, kTreeViewRedraw,
                            kTreeViewExpandItem, kTreeViewSelectItem, kTreeViewAutoSort, kTreeViewSort,
                            kTreeViewHitTest, kTreeViewRemoveItemChildren};
  for (DISPID m : members) {
    // One to eight arguments reach from too few for most of these members up to the full list of
    // AddItem, so both wrong counts and complete calls with nulls are tried.
    for (size_t n = 1; n <= 8; ++n) {
      std::vector<VARIANT> args(n);
      for (VARIANT& v : args) {
        VariantInit(&v);
        v.vt = VT_NULL;
      }
      VARIANT out;
      const HRESULT hr = Raw(m, args, DISPATCH_METHOD, &out);
      EXPECT_TRUE(hr == S_OK || hr == DISP_E_BADPARAMCOUNT) << m << " with " << n;
      VariantClear(&out);
    }
  }
  // After all the null calls the two structure items are still there and no item is left over.
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"count")})->Int(u"Count"), 2);
  // Members are found by name.
  DISPID id = 0;
  Bstr name(u"AddItem");
  EXPECT_EQ(object_->GetDispID(name, 0, &id), S_OK);
  EXPECT_EQ(id, kTreeViewAddItem);
  // Without its behaviour the object answers nothing.
  TreeViewSetBehavior(tree_, nullptr);
  EXPECT_EQ(Call(kTreeViewInitialize, {VInt(0)})->hr(), DISP_E_MEMBERNOTFOUND);
  // Attached again, so TearDown starts from the state SetUp made.
  TreeViewSetBehavior(tree_, &link_);
}

// Posted line-down scrolls waiting for the tree, taken off the queue.
int TakeLineDowns(HWND tree) {
  int n = 0;
  MSG msg;
  // The filter takes vertical scroll messages for this window only. Those with other scroll codes
  // are removed as well but not counted. The queue is empty of them afterwards, so a call whose
  // result is ignored gives the next count a clean start.
  while (PeekMessageA(&msg, tree, WM_VSCROLL, WM_VSCROLL, PM_REMOVE))
    if (LOWORD(msg.wParam) == SB_LINEDOWN) ++n;
  return n;
}

TEST_F(TreeViewObjectTest, ScrollPositionMembers) {
  std::vector<DWORD> items;
  for (int i = 0; i < 20; ++i) items.push_back(Add(0, u"last", u"i"));
  // Lines: the hidden root, the twenty items, the spacer.
  auto range = Call(kTreeViewGetScrollRange, {});
  EXPECT_TRUE(range->Success());
  EXPECT_EQ(range->Int(u"Min"), 0);
  // Twenty items, root and spacer make 22 lines, numbered 0 to 21.
  EXPECT_EQ(range->Int(u"Max"), 21);
  EXPECT_EQ(Call(kTreeViewGetScrollPosition, {})->Int(u"Position"), 0);
  auto first = [&] { return Call(kTreeViewGet, {VStr(u"itemfirstvisible")})->Item(); };
  const struct {
    LONG to;
    LONG position;  // afterwards
    DWORD firstVisible;
    bool success;   // the previous position was not 0
  } kSteps[] = {
      {5, 5, items[4], false},
      {9, 9, items[8], true},
      {1000, 21, plat::TreeItemId(reinterpret_cast<HTREEITEM>(GetPropA(tree_, "ITEM::DUMMY"))), true},  // in range
      {-3, 0, Root(), true},
  };
  LONG previous = 0;
  for (const auto& step : kSteps) {
    auto set = Call(kTreeViewSetScrollPosition, {VInt(step.to)});
    EXPECT_EQ(set->Success(), step.success) << step.to;
    // OldPosition is given only when it was not 0. A script that finds it missing has to take the
    // old position as 0.
    EXPECT_EQ(set->Has(u"OldPosition"), step.success) << step.to;
    if (step.success) {
      EXPECT_EQ(set->Int(u"OldPosition"), previous) << step.to;
    }
    // The call must not leave this property behind on the window.
    EXPECT_EQ(GetPropA(tree_, "PAINT:DISABLED"), nullptr);
    EXPECT_EQ(Call(kTreeViewGetScrollPosition, {})->Int(u"Position"), step.position) << step.to;
    EXPECT_EQ(first(), step.firstVisible) << step.to;
    // Keeps the position really reached and not the one asked for: after the step to 1000 the next
    // call reports 21 as the old position.
    previous = step.position;
  }
  // The range follows the lines: a removal narrows it.
  EXPECT_TRUE(Call(kTreeViewRemoveItem, {VInt(static_cast<LONG>(items[0]))})->Success());
  EXPECT_EQ(Call(kTreeViewGetScrollRange, {})->Int(u"Max"), 20);
  EXPECT_EQ(Call(kTreeViewGetScrollRange, {VInt(1)})->hr(), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(kTreeViewGetScrollPosition, {VInt(1)})->hr(), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(kTreeViewSetScrollPosition, {})->hr(), DISP_E_BADPARAMCOUNT);
  const struct {
    const WCHAR* name;
    DISPID id;
  } kNames[] = {{u"GetScrollRange", kTreeViewGetScrollRange},
                {u"GetScrollPosition", kTreeViewGetScrollPosition},
                {u"SetScrollPosition", kTreeViewSetScrollPosition}};
  for (const auto& n : kNames) {
    DISPID id = 0;
    Bstr name(n.name);
    EXPECT_EQ(object_->GetDispID(name, 0, &id), S_OK);
    EXPECT_EQ(id, n.id);
  }
}

TEST_F(TreeViewObjectTest, ScrollingVisibilityAndDropTarget) {
  std::vector<DWORD> items;
  for (int i = 0; i < 20; ++i) items.push_back(Add(0, u"last", u"i"));
  auto id = [](DWORD item) { return VInt(static_cast<LONG>(item)); };
  // The last item ends at pixel 401 (1 for the root and twenty lines of 20), below the 300-pixel
  // client area, so the tree has to scroll to show it.
  EXPECT_TRUE(Call(kTreeViewEnsureItemIsVisible, {id(items[19])})->Success());
  EXPECT_EQ(GetPropA(tree_, "PAINT:DISABLED"), nullptr);
  RECT line{};
  HTREEITEM h = plat::TreeItemHandle(items[19]);
  std::memcpy(&line, &h, sizeof h);
  // FALSE asks for the whole line, not just the text part. The line must now lie fully inside the
  // client area, top and bottom.
  ASSERT_TRUE(SendMessageA(tree_, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(&line)));
  EXPECT_GE(line.top, 0);
  EXPECT_LE(line.bottom, 300);
  EXPECT_FALSE(Call(kTreeViewEnsureItemIsVisible, {VInt(0x7654)})->Success());

  EXPECT_TRUE(Call(kTreeViewSetItemFirstVisible, {id(items[5])})->Success());
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemfirstvisible")})->Item(), items[5]);
  EXPECT_EQ(GetPropA(tree_, "PAINT:DISABLED"), nullptr);
  // Fifteen 20-pixel lines fill the 300 pixels from there.
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemvisiblecount")})->Int(u"Count"), 15);

  EXPECT_TRUE(Call(kTreeViewSelectItemAsDropTarget, {id(items[3])})->Success());
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemdrophilight")})->Item(), items[3]);
  // The drop target is an item state of its own: the item reads "drophilited" without being
  // selected.
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemstate"), id(items[3])})->Text(u"State"), "drophilited");
  // 0 takes the drop mark away, just as it clears the selection in SelectItem; an id that names no
  // item is refused.
  EXPECT_TRUE(Call(kTreeViewSelectItemAsDropTarget, {VInt(0)})->Success());
  EXPECT_FALSE(Call(kTreeViewGet, {VStr(u"itemdrophilight")})->Success());
  EXPECT_FALSE(Call(kTreeViewSelectItemAsDropTarget, {VInt(0x7654)})->Success());
}

TEST_F(TreeViewObjectTest, OpeningAGroupOfChildItemsScrollsToItsLastChild) {
  // The parent's line ends at 21; child k ends at 41 + 20 k, so children
  // 13 to 19 lie below the 300-pixel client area.
  const DWORD group = Add(0, u"last", u"p", u"", u"parent:yes");
  for (int i = 0; i < 20; ++i) Add(group, u"last", u"c", u"", u"child:yes");
  // Throws away scroll messages that filling the tree may have posted, so the counts below belong
  // to the calls under test.
  TakeLineDowns(tree_);
  // The group is still closed, so there is no visible last child to scroll to: the call answers
  // false and posts nothing.
  EXPECT_FALSE(Call(kTreeViewScrollToLastChild, {VInt(static_cast<LONG>(group))})->Success());
  EXPECT_EQ(TakeLineDowns(tree_), 0);
  EXPECT_TRUE(Call(kTreeViewExpandItem, {VInt(static_cast<LONG>(group))})->Success());
  // Child 12 ends at 281 and still fits, child 13 ends at 301 and does not. That leaves children
  // 13 to 19, one line-down for each.
  EXPECT_EQ(TakeLineDowns(tree_), 7);
  EXPECT_TRUE(Call(kTreeViewScrollToLastChild, {VInt(static_cast<LONG>(group))})->Success());
  // The earlier messages were taken off the queue before the tree could act on them, so it has not
  // moved and the same seven are posted again.
  EXPECT_EQ(TakeLineDowns(tree_), 7);
  // Feeding: no scrolling after an expansion.
  EXPECT_TRUE(Call(kTreeViewCollapseItem, {VInt(static_cast<LONG>(group))})->Success());
  VARIANT out;
  Args put({VBool(true)});
  ASSERT_EQ(object_->InvokeEx(kTreeViewFeeding, 0, DISPATCH_PROPERTYPUT, put.Put(), &out, nullptr, nullptr), S_OK);
  EXPECT_TRUE(Call(kTreeViewExpandItem, {VInt(static_cast<LONG>(group))})->Success());
  EXPECT_EQ(TakeLineDowns(tree_), 0);
  // An item whose first child is no child item does not scroll either.
  Args off({VBool(false)});
  ASSERT_EQ(object_->InvokeEx(kTreeViewFeeding, 0, DISPATCH_PROPERTYPUT, off.Put(), &out, nullptr, nullptr), S_OK);
  // Placed first, so its children run past the bottom edge just as the group's did. Only the
  // missing child mark keeps the tree from scrolling.
  const DWORD plain = Add(0, u"first", u"q");
  for (int i = 0; i < 20; ++i) Add(plain, u"last", u"d");
  EXPECT_TRUE(Call(kTreeViewExpandItem, {VInt(static_cast<LONG>(plain))})->Success());
  EXPECT_EQ(TakeLineDowns(tree_), 0);
}

TEST_F(TreeViewObjectTest, TreeSettingsAndItemMarks) {
  const DWORD a = Add(0, u"last", u"a");
  auto set = [&](const WCHAR* name, VARIANT value) { return Call(kTreeViewSet, {VStr(name), value}); };
  auto get = [&](const WCHAR* name) { return Call(kTreeViewGet, {VStr(name)}); };
  EXPECT_TRUE(set(u"indent", VInt(25))->Success());
  EXPECT_EQ(get(u"indent")->Int(u"Indent"), 25);
  auto time = set(u"scrolltime", VInt(300));
  EXPECT_TRUE(time->Success());
  // The answer to a set carries the value that was replaced; a tree whose scroll time was never
  // set reports 200.
  EXPECT_EQ(time->Int(u"LastTime"), 200);
  EXPECT_EQ(get(u"scrolltime")->Int(u"Time"), 300);
  // Colours travel as 0xRRGGBB, texts or numbers; the control keeps them
  // in its own order.
  for (const WCHAR* name : {u"linecolor", u"insertmarkcolor"}) {
    auto first = set(name, VStr(u"#102030"));
    EXPECT_TRUE(first->Success());
    // Never set: the control's default mark, above the colour bits.
    VARIANT last = NamedValue(first->object(), u"LastColor");
    VARIANT n;
    VariantInit(&n);
    // Read as an unsigned number, because a mark above the colour bits may not fit the signed
    // range that Result::Int converts to.
    ASSERT_EQ(VariantChangeType(&n, &last, 0, VT_UI4), S_OK);
    EXPECT_EQ(n.ulVal, TREE_CLR_DEFAULT);
    VariantClear(&last);
    auto second = set(name, VInt(0x405060));
    // The colour set as text comes back as the same number, so both forms are stored alike.
    EXPECT_EQ(second->Int(u"LastColor"), 0x102030);
  }
  // The control keeps red in the lowest byte, so 0x405060 is stored as 0x605040. Reading the value
  // through the script object turns it round again, as the next line shows.
  EXPECT_EQ(SendMessageA(tree_, TVM_GETLINECOLOR, 0, 0), 0x605040);
  EXPECT_EQ(get(u"insertmarkcolor")->Int(u"Color"), 0x405060);

  auto item = [&](const WCHAR* name, DWORD which, VARIANT value) {
    return Call(kTreeViewSet, {VStr(name), VInt(static_cast<LONG>(which)), value});
  };
  EXPECT_TRUE(item(u"iteminsertmark", a, VBool(true))->Success());
  EXPECT_FALSE(item(u"iteminsertmark", 0x7654, VBool(true))->Success());
  EXPECT_TRUE(item(u"itemselectedimageindex", a, VInt(4))->Success());
  TVITEMEXA it{};
  it.mask = TVIF_SELECTEDIMAGE;
  it.hItem = plat::TreeItemHandle(a);
  // Asks the control itself, so the check does not rely on the script object reading back what it
  // wrote.
  ASSERT_TRUE(SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it)));
  EXPECT_EQ(it.iSelectedImage, 4);
  EXPECT_FALSE(item(u"itemselectedimageindex", 0x7654, VInt(4))->Success());

  // "itemasimage": an unknown item fails the call; anything but an image
  // list answers false; an image list marks the record and is held by it.
  EXPECT_EQ(item(u"itemasimage", 0x7654, VInt(1))->hr(), DISP_E_BADPARAMCOUNT);
  EXPECT_FALSE(item(u"itemasimage", a, VInt(1))->Success());
  link_.imageList = static_cast<IDispatchEx*>(object_);
  // The tree object itself serves as the image list. The VARIANT built below needs a reference of
  // its own, so that giving it up does not use the one TearDown releases.
  object_->AddRef();
  VARIANT images;
  images.vt = VT_DISPATCH;
  images.pdispVal = static_cast<IDispatchEx*>(object_);
  EXPECT_TRUE(item(u"itemasimage", a, images)->Success());
  TVITEMEXA p{};
  p.mask = TVIF_PARAM;
  p.hItem = plat::TreeItemHandle(a);
  ASSERT_TRUE(SendMessageA(tree_, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&p)));
  // The item's lParam is its record, which lets the test look at the mark and the held pointer
  // directly.
  const auto* record = reinterpret_cast<const TreeViewItem*>(p.lParam);
  EXPECT_EQ(record->itemAsImage, 1u);
  EXPECT_EQ(record->imageList, link_.imageList);
  // The record lets go of it when the item goes.
  EXPECT_TRUE(Call(kTreeViewRemoveItem, {VInt(static_cast<LONG>(a))})->Success());
  link_.imageList = nullptr;
}

TEST_F(TreeViewObjectTest, LabelEditsAskTheEventsFirst) {
  const DWORD a = Add(0, u"last", u"old", u"cust");
  const VARIANT item = VInt(static_cast<LONG>(a));
  // The before-event's false cancels: Success true, no edit window.
  link_.answers[u"onbeforelabeledit"] = false;
  auto refused = Call(kTreeViewBeginItemLabelEdit, {item});
  EXPECT_TRUE(refused->Success());
  EXPECT_EQ(refused->Int(u"ErrorCode"), 0);
  // The cancelled call has ErrorCode 0 and therefore Success true, so Success alone does not tell
  // whether an edit began; the control has to confirm that no edit window exists.
  EXPECT_EQ(SendMessageA(tree_, TVM_GETEDITCONTROL, 0, 0), 0);
  // Allowed: ErrorCode names the edit window.
  link_.answers[u"onbeforelabeledit"] = true;
  link_.answers[u"onafterlabeledit"] = true;
  auto started = Call(kTreeViewBeginItemLabelEdit, {item});
  EXPECT_FALSE(started->Success());
  // The window handle travels as a 32-bit number, which is enough because window handles carry no
  // more significant bits. Widening the signed value to LRESULT restores the handle, and the
  // comparison with the control's own answer confirms it.
  const auto edit = static_cast<LRESULT>(started->Int(u"ErrorCode"));
  ASSERT_NE(edit, 0);
  EXPECT_EQ(SendMessageA(tree_, TVM_GETEDITCONTROL, 0, 0), edit);
  SetWindowTextA(reinterpret_cast<HWND>(edit), "new");
  // Drops the events of both starts, so only the one from ending the edit is left to check.
  link_.log.clear();
  EXPECT_TRUE(Call(kTreeViewEndItemLabelEdit, {item, VBool(false)})->Success());
  EXPECT_EQ(link_.log, "onafterlabeledit;");
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemtext"), item})->Text(u"Text"), "new");
  // A cancel keeps the text; the after-event's false keeps it too.
  Call(kTreeViewBeginItemLabelEdit, {item});
  SetWindowTextA(reinterpret_cast<HWND>(SendMessageA(tree_, TVM_GETEDITCONTROL, 0, 0)), "other");
  // True as the second argument cancels the edit and false accepts it. Either way ending an open
  // edit answers true, so the text has to be read to know what was kept.
  EXPECT_TRUE(Call(kTreeViewEndItemLabelEdit, {item, VBool(true)})->Success());
  link_.answers[u"onafterlabeledit"] = false;
  Call(kTreeViewBeginItemLabelEdit, {item});
  SetWindowTextA(reinterpret_cast<HWND>(SendMessageA(tree_, TVM_GETEDITCONTROL, 0, 0)), "other");
  // The edit is accepted here, but the event's false refuses the new text. The call still answers
  // true, because the edit has ended.
  EXPECT_TRUE(Call(kTreeViewEndItemLabelEdit, {item, VBool(false)})->Success());
  EXPECT_EQ(Call(kTreeViewGet, {VStr(u"itemtext"), item})->Text(u"Text"), "new");
  // Nothing to end.
  EXPECT_FALSE(Call(kTreeViewEndItemLabelEdit, {item, VBool(false)})->Success());
  // An unknown item starts no edit and leaves ErrorCode at 0, so Success is true, just as after a
  // cancelled start.
  EXPECT_TRUE(Call(kTreeViewBeginItemLabelEdit, {VInt(0x7654)})->Success());
}

}  // namespace tree_view_object_test
