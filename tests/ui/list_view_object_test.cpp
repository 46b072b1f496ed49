// The list script object on a real list window whose parent frees the
// row records on the delete notices: rows added with sub-items and
// options, reads by identifier, collections by state and check mark,
// deletion of one row and of all rows, views, colours and fonts, the sort
// through a script compare, columns and their sorted marks, call rules.
#include "ui/list_view_object.h"

#include <plat/header.h>
#include <plat/listview.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "script/dispatch.h"
#include "script/return_data.h"
#include "script/result_values.h"
#include "script/script_fakes.h"
#include "startup/skiff.h"
#include "ui/control_notify.h"
#include "ui/header_members.h"
#include "ui/list_items.h"
#include "ui/window_records.h"

#include <plat/gdi.h>
#include <plat/testing/gdi.h>

#include "tests/testing/dib.h"

namespace list_view_object_test {

// Stands in for the script side that the list calls back: it orders rows for a sort, accepts one
// object as the image list and records what it is asked to paint. The imageList pointer is
// borrowed; the fixture holds the reference in images_.
class Link final : public ListViewBehaviorLink {
 public:
  int Compare(HWND list, const std::string& function, DWORD first, DWORD second) override {
    EXPECT_EQ(function, "byId");
    // Lets a test act in the middle of a sort, while the control is still comparing rows.
    if (onCompare) onCompare(list);
    // Descending by identifier.
    return first > second ? -1 : first < second ? 1 : 0;
  }
  // Null is refused even while imageList is null, so "no image" never matches an unset list.
  bool IsImageList(IUnknown* object) override { return object != nullptr && object == imageList; }
  bool ImageListCell(IUnknown* object, LONG* width, LONG* height) override {
    // On refusal the width and height are left as the caller had them.
    if (object != imageList) return false;
    *width = cellWidth;
    *height = cellHeight;
    return true;
  }
  // The box as a solid square: green when checked, blue when not.
  void PaintCheckBox(HDC dc, const RECT& square, bool checked) override {
    // Colour values here are 0x00BBGGRR, so 0x0000FF00 is green and 0x00FF0000 is blue. Read back
    // from the bitmap as 0xRRGGBB, the blue box gives 0x0000FF.
    HBRUSH b = CreateSolidBrush(checked ? 0x0000FF00 : 0x00FF0000);
    FillRect(dc, &square, b);
    DeleteObject(b);
    boxes.push_back(square);
  }
  void DrawImageCell(HDC, IUnknown* images, LONG index, int x, int y) override {
    // Written as index@x,y, so frame 3 at x 18 and y 20 reads "3@18,20". A trailing "?" marks an
    // object that is not the current image list.
    cells.push_back(std::to_string(index) + "@" + std::to_string(x) + "," + std::to_string(y) +
                    (images == imageList ? "" : "?"));
  }
  std::function<void(HWND)> onCompare;
  IUnknown* imageList = nullptr;
  std::vector<RECT> boxes;
  std::vector<std::string> cells;
  LONG cellWidth = 0;
  LONG cellHeight = 0;
};

// Keeps posted events as text, each as name, blank, data and "; ". An event without data is
// written with "-", so a box click reads "oncheckboxitemclick -; ". Synchronous events are
// answered with false and leave the result untouched.
class ClickSink final : public ControlEventSink {
 public:
  bool FireSync(HWND, const WCHAR*, JSARRAY*, VARIANT*) override { return false; }
  void Post(HWND, const WCHAR* event, JSARRAY* data) override {
    std::string d = "-";
    if (data != nullptr) {
      VARIANT v;
      VariantInit(&v);
      QORArgListToVariant(&v, data);
      d = Render(v);
      VariantClear(&v);
    }
    // Each 16-bit unit is narrowed to one char, which is enough for the plain ASCII event names
    // compared here.
    log += std::string(event, event + std::char_traits<WCHAR>::length(event)) + " " + d + "; ";
  }
  void FireElement(HWND, const WCHAR*, JSARRAY*) override {}
  std::string log;
};

// A window procedure has no place for a test's own pointer, so the counter and the forwarded
// procedure are globals. The click test sets the counter to zero before each step.
int g_controlCalls = 0;
WNDPROC g_listProc = nullptr;
// Counts a message and then forwards it to g_listProc, which must be set before the first click. A
// counter still at zero means the click was handled without the control.
LRESULT CountingListProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  ++g_controlCalls;
  return CallWindowProcA(g_listProc, h, m, w, l);
}

// Answers the synchronous events from a table of results by event name.
class LabelSink final : public ControlEventSink {
 public:
  // The event is logged whether or not an answer is stored for it. Without one the result stays as
  // the caller passed it, and the return value is true in both cases. VariantCopy gives the caller
  // its own value, so a stored answer can serve several events.
  bool FireSync(HWND, const WCHAR* event, JSARRAY* data, VARIANT* result) override {
    const std::string name(event, event + std::char_traits<WCHAR>::length(event));
    VARIANT v;
    VariantInit(&v);
    QORArgListToVariant(&v, data);
    log += name + " " + Render(v) + "; ";
    VariantClear(&v);
    auto it = answers.find(name);
    if (it != answers.end()) VariantCopy(result, &it->second);
    return true;
  }
  void Post(HWND, const WCHAR*, JSARRAY*) override {}
  void FireElement(HWND, const WCHAR*, JSARRAY*) override {}
  // Takes over v without copying it; the value is cleared when it is replaced or when the sink is
  // destroyed. For a new name the map makes a zeroed entry, which is VT_EMPTY, so the first clear
  // has nothing to free.
  void Answer(const std::string& event, VARIANT v) {
    VariantClear(&answers[event]);
    answers[event] = v;
  }
  ~LabelSink() override {
    for (auto& a : answers) VariantClear(&a.second);
  }
  std::map<std::string, VARIANT> answers;
  std::string log;
};

// Receives the events raised by notices to the parent window. A test that points it at a local
// sink must set it back to null before that sink goes out of scope, because TearDown destroys the
// windows afterwards and notices still arrive then.
ControlEventSink* g_notifySink = nullptr;

// The list reports to its parent through WM_NOTIFY, so row deletion, label edits and row painting
// all pass through here. The handler's result goes back to the control unless it asks, through
// passOn, for the default handling.
LRESULT ListParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    BOOL passOn = FALSE;
    const LRESULT r = HandleControlNotify(g_notifySink, reinterpret_cast<const NMHDR*>(l), &passOn, h);
    return passOn ? DefWindowProcA(h, m, w, l) : r;
  }
  return DefWindowProcA(h, m, w, l);
}

// Gives each test a fresh parent window, a 300 by 300 list inside it and the script object on that
// list. The members are called through InvokeEx as a script would, and TearDown checks that the
// row records are all gone.
class ListViewObjectTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    UnregisterClassA(WC_HEADERA, nullptr);  // other tests here register a stand-in
    ASSERT_TRUE(plat::RegisterListViewControlClass());
    // The parent class is registered once for the process and kept. The list and header classes
    // are registered for each test and removed again in TearDown.
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = ListParentProc;
      wc.lpszClassName = "ListObjectTestParent";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    // Taken before the first row exists; later counts are compared with this value rather than
    // with zero.
    records_ = ListViewItemLiveCount();
    parent_ = CreateWindowExA(0, "ListObjectTestParent", "", WS_POPUP, 0, 0, 400, 400, nullptr, nullptr, nullptr,
                              nullptr);
    // No view style is given, and the icon view is the one with the value zero, so the list starts
    // in icon view. The point and click tests rely on that.
    list_ = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | LVS_SHOWSELALWAYS, 0, 0, 300, 300, parent_, nullptr,
                            nullptr, nullptr);
    ASSERT_NE(list_, nullptr);
    // The link has to be in place before members are called: without it even Initialize answers
    // that the member is not found, as CallRules shows.
    ListViewSetBehavior(list_, &link_);
    object_ = CreateListViewObject(parent_, list_);
    ASSERT_NE(object_, nullptr);
  }
  // The order matters. The script objects go while the list window still exists. Destroying the
  // parent also destroys the list, whose delete notices free the remaining records, so the count
  // can be compared only after that. A window class can be unregistered only once its windows are
  // gone.
  void TearDown() override {
    if (images_ != nullptr) images_->Release();
    object_->Release();
    ListViewSetBehavior(list_, nullptr);
    DestroyWindow(parent_);
    EXPECT_EQ(ListViewItemLiveCount(), records_);
    UnregisterClassA(WC_LISTVIEWA, nullptr);
    UnregisterClassA(WC_HEADERA, nullptr);
    ComFixture::TearDown();
  }
  // out is initialised before the call, so the caller can clear it after a failure too. Clearing
  // it is the caller's duty.
  HRESULT Raw(DISPID id, std::vector<VARIANT> args, WORD flags, VARIANT* out) {
    Args a(std::move(args));
    VariantInit(out);
    return object_->InvokeEx(id, 0, flags, a.Method(), out, nullptr, nullptr);
  }
  // The answer rendered, "<hr>" when the call failed.
  std::string Call(DISPID id, std::vector<VARIANT> args) {
    VARIANT out;
    const HRESULT hr = Raw(id, std::move(args), DISPATCH_METHOD, &out);
    // Any result other than S_OK is shown as its signed number, so DISP_E_MEMBERNOTFOUND reads
    // "<-2147352573>" and cannot be taken for a rendered value.
    std::string s = hr == S_OK ? Render(out) : "<" + std::to_string(hr) + ">";
    VariantClear(&out);
    return s;
  }
  // Adds a row without an image and returns its identifier. AddItem takes exactly seven arguments;
  // the last two are the image list and the frame index, here plain zeros. The checks are EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  DWORD Add(LONG index, const WCHAR* text, const WCHAR* subItems = u"", const WCHAR* options = u"",
            const WCHAR* custom = u"") {
    VARIANT out;
    EXPECT_EQ(Raw(kListViewAddItem,
                  {VInt(index), VStr(text), VStr(subItems), VStr(options), VStr(custom), VInt(0), VInt(0)},
                  DISPATCH_METHOD, &out),
              S_OK);
    EXPECT_EQ(out.vt, VT_I4);
    return static_cast<DWORD>(out.lVal);
  }
  // Script integers are signed. Identifiers do not exceed 0x7FFFFFFF, so the cast keeps their
  // value.
  static VARIANT Id(DWORD id) { return VInt(static_cast<LONG>(id)); }
  // A script object standing for an image list of the given cell size.
  VARIANT Images(LONG width, LONG height) {
    // One object serves all calls in a test and only the cell size changes, so a row added earlier
    // shares the size set last. The fixture keeps its own reference until TearDown.
    if (images_ == nullptr) images_ = CreateListViewObject(parent_, list_);
    link_.imageList = static_cast<IDispatchEx*>(images_);
    link_.cellWidth = width;
    link_.cellHeight = height;
    VARIANT v;
    v.vt = VT_DISPATCH;
    // The same cast is used here and for link_.imageList, so that the pointer coming back from the
    // list compares equal.
    v.pdispVal = static_cast<IDispatchEx*>(images_);
    // The variant carries a reference of its own besides the one in images_.
    v.pdispVal->AddRef();
    return v;
  }
  // Adds a row with the text "r" and frame 3 of the given image list. The 3 turns up again in the
  // record's imageIndex and in the painted cell.
  DWORD AddWith(LONG index, const WCHAR* options, VARIANT images) {
    VARIANT out;
    EXPECT_EQ(Raw(kListViewAddItem, {VInt(index), VStr(u"r"), VStr(u""), VStr(options), VStr(u""), images, VInt(3)},
                  DISPATCH_METHOD, &out),
              S_OK);
    return static_cast<DWORD>(out.lVal);
  }
  std::pair<int, int> ImageListSize(WPARAM which) {
    auto images = reinterpret_cast<HIMAGELIST>(SendMessageA(list_, LVM_GETIMAGELIST, which, 0));
    // The sizes start at -1, so a missing image list cannot pass for a real size.
    int cx = -1;
    int cy = -1;
    ImageList_GetIconSize(images, &cx, &cy);
    return {cx, cy};
  }
  // Packs the point as mouse messages do, x in the low word and y in the high word: x 5 and y 25
  // give 1638405. The handler is called directly, with CountingListProc as the procedure it
  // forwards to.
  LRESULT Click(UINT msg, int x, int y) {
    return ListClickHandler(&sink_, msg, list_, CountingListProc, 0, static_cast<LPARAM>(x | (y << 16)));
  }
  ClickSink sink_;
  CQORDispatchEx* images_ = nullptr;
  static std::string S(DWORD id) { return std::to_string(id); }

  Link link_;
  size_t records_ = 0;
  HWND parent_ = nullptr;
  HWND list_ = nullptr;
  CQORDispatchEx* object_ = nullptr;
};

TEST_F(ListViewObjectTest, RowsAreAddedAndReadByIdentifier) {
  const DWORD a = Add(0, u"a", u" x , \"b,c\" , y", u"checkbox checked", u"custom-a");
  // Real identifiers start above the status numbers, so a script can tell the answer of AddItem
  // from an error such as 2.
  ASSERT_GE(a, kListItemIdFirst);
  EXPECT_LE(a, 0x7FFFFFFFu);
  // An item reads as status, column, text, state bits, a value that is -1 for the rows here, and
  // the identifier. Sub-items have the same shape with their own column number.
  EXPECT_EQ(Call(kListViewGetItem, {Id(a)}), "[0,0,\"a\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewGetSubItem, {Id(a), VInt(1)}), "[0,1,\"x\",0,-1," + S(a) + "]");
  // The quotes protect the comma, so this is one column, and the blanks around the separators are
  // gone.
  EXPECT_EQ(Call(kListViewGetSubItem, {Id(a), VInt(2)}), "[0,2,\"b,c\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewGetSubItem, {Id(a), VInt(3)}), "[0,3,\"y\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewGetItemCustomParam, {Id(a)}), "\"custom-a\"");
  const ListViewItem* record = ListViewItemFromId(a);
  ASSERT_NE(record, nullptr);
  // The options are separated by a blank here; the model test separates the same words with a
  // comma.
  EXPECT_EQ(record->checkBox, 1u);
  EXPECT_EQ(record->checked, 1u);

  EXPECT_EQ(Call(kListViewUpdateItem, {Id(a), VStr(u"A"), VStr(u"1,2"), VInt(0)}), "0");
  // The list "1,2" rewrote columns 1 and 2, so the former "b,c" is now "2".
  EXPECT_EQ(Call(kListViewGetSubItem, {Id(a), VInt(2)}), "[0,2,\"2\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewGetItem, {Id(a)}), "[0,0,\"A\",0,-1," + S(a) + "]");
  // Texts read back at most 511 characters.
  const std::u16string longText(700, u'z');
  EXPECT_EQ(Call(kListViewUpdateItem, {Id(a), VStr(longText.c_str()), VStr(u""), VInt(0)}), "0");
  EXPECT_EQ(Call(kListViewGetItem, {Id(a)}), "[0,0,\"" + std::string(511, 'z') + "\",0,-1," + S(a) + "]");

  // Identifiers that name no row.
  for (LONG bad : {0, 1, -5, 0x7FFFFFFF}) {
    // Reads answer [104], changes answer 2 and the custom text reads as empty. In each case the
    // call itself succeeds with S_OK, and the script sees the failure in the value.
    EXPECT_EQ(Call(kListViewGetItem, {VInt(bad)}), "[104]") << bad;
    EXPECT_EQ(Call(kListViewUpdateItem, {VInt(bad), VStr(u"t"), VStr(u""), VInt(0)}), "2") << bad;
    EXPECT_EQ(Call(kListViewGetItemCustomParam, {VInt(bad)}), "\"\"") << bad;
    EXPECT_EQ(Call(kListViewSetItemColor, {VInt(bad), VStr(u"#ff0000"), VStr(u"")}), "2") << bad;
  }
}

TEST_F(ListViewObjectTest, CollectionsByStateAndCheckMark) {
  const DWORD a = Add(0, u"a", u"", u"checkbox");
  const DWORD b = Add(1, u"b", u"", u"checkbox checked");
  const DWORD c = Add(2, u"c");
  EXPECT_EQ(Call(kListViewGetItems, {VInt(-1), VInt(0)}), "[0," + S(a) + "," + S(b) + "," + S(c) + "]");
  // State and mask both hold 8, the script's number for selected. The control's own bit for it is
  // 2, which is what the item read by NavigateItems shows further down.
  EXPECT_EQ(Call(kListViewSetItemState, {Id(b), VInt(8), VInt(8)}), "0");
  EXPECT_EQ(Call(kListViewSetItemState, {Id(c), VInt(8), VInt(8)}), "0");
  EXPECT_EQ(Call(kListViewGetItems, {VInt(-1), VInt(256)}), "[0," + S(b) + "," + S(c) + "]");
  // The first argument is a row number and the search starts after it. Row 1 is selected too but
  // is left out, so only row 2 comes back.
  EXPECT_EQ(Call(kListViewGetItems, {VInt(1), VInt(256)}), "[0," + S(c) + "]");
  EXPECT_EQ(Call(kListViewGetCheckedItems, {VInt(-1)}), "[0," + S(b) + "]");
  // Row c has no box at all and still counts as unchecked.
  EXPECT_EQ(Call(kListViewGetUncheckedItems, {VInt(-1)}), "[0," + S(a) + "," + S(c) + "]");
  // The control's own next-item flags: the next selected row after a.
  EXPECT_EQ(Call(kListViewNavigateItems, {Id(a), VInt(LVNI_SELECTED)}), "[0,0,\"b\",2,-1," + S(b) + "]");
  // NavigateItems takes an identifier where GetItems takes a row number; -1 starts before the
  // first row in both.
  EXPECT_EQ(Call(kListViewNavigateItems, {VInt(-1), VInt(0)}), "[0,0,\"a\",0,-1," + S(a) + "]");
  // Row c is the last selected row, so nothing follows it and the answer is the status alone.
  EXPECT_EQ(Call(kListViewNavigateItems, {Id(c), VInt(LVNI_SELECTED)}), "[104]");
  // Clearing through the mask.
  EXPECT_EQ(Call(kListViewSetItemState, {Id(b), VInt(0), VInt(8)}), "0");
  // The mask names the bits to change and the state gives their new values. State 0 with mask 8
  // took the selection from b and left c selected.
  EXPECT_EQ(Call(kListViewGetItems, {VInt(-1), VInt(256)}), "[0," + S(c) + "]");
}

TEST_F(ListViewObjectTest, DeletingRowsFreesTheirRecords) {
  const DWORD a = Add(0, u"a");
  const DWORD b = Add(1, u"b");
  Add(2, u"c");
  EXPECT_EQ(ListViewItemLiveCount(), records_ + 3);
  EXPECT_EQ(Call(kListViewDeleteItem, {Id(b)}), "0");
  EXPECT_EQ(ListViewItemLiveCount(), records_ + 2);
  // The identifier stops resolving as soon as the row goes, so a script that kept it cannot reach
  // freed memory through it.
  EXPECT_EQ(ListViewItemFromId(b), nullptr);
  // An identifier already gone does nothing.
  EXPECT_EQ(Call(kListViewDeleteItem, {Id(b)}), "0");
  // Two rows are left, so the repeated deletion did not hit another row.
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0), 2);
  // -1 deletes all rows, and the records are freed through the same notices as for a single row.
  EXPECT_EQ(Call(kListViewDeleteItem, {VInt(-1)}), "0");
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0), 0);
  EXPECT_EQ(ListViewItemLiveCount(), records_);
  EXPECT_EQ(Call(kListViewGetItem, {Id(a)}), "[104]");
}

// With a "#header" class defined, a mode change gives the column header that
// class: marked transparent and painted with it.
TEST_F(ListViewObjectTest, SetModePaintsTheHeaderWithTheHeaderClass) {
  HWND header = reinterpret_cast<HWND>(SendMessageA(list_, LVM_GETHEADER, 0, 0));
  ASSERT_NE(header, nullptr);
  // The first change runs before the class exists and serves as the comparison for the second one.
  EXPECT_EQ(Call(kListViewSetMode, {VInt(1)}), "0");
  EXPECT_EQ(GetPropA(header, "TRANSPARENT"), nullptr) << "no class, no change";
  EXPECT_FALSE(GetWindowBaseSkin(header).HasObject());
  const std::string text = "@define #header as public\n\tlabel\n\t\ttext: h\n";
  ASSERT_EQ(ParseSkiffClasses(nullptr, text.c_str(), static_cast<DWORD>(text.size()), nullptr), 1);
  // found keeps its own reference to the class, so the pointer can still be compared after the
  // mode change.
  SharedHandle<QORBASESKIN> found;
  FindSkinClass("#header", &found, nullptr);
  ASSERT_TRUE(found.HasObject());
  EXPECT_EQ(Call(kListViewSetMode, {VInt(1)}), "0");
  EXPECT_NE(GetPropA(header, "TRANSPARENT"), nullptr);
  EXPECT_EQ(GetWindowBaseSkin(header).get(), found.get());
  // The class also remembers the header window as its owner.
  EXPECT_EQ(found->ownerWindow, header);
  // The class table is shared by the whole process, so without the reset later tests would find
  // "#header" as well.
  ResetSkinClasses();
}

TEST_F(ListViewObjectTest, ModesColoursAndFonts) {
  // Modes 1 to 4 have a view each; any other number, such as 7, 0 or -1, falls back to the icon
  // view.
  const struct {
    LONG mode;
    LRESULT view;
  } modes[] = {{1, LV_VIEW_DETAILS}, {2, LV_VIEW_ICON}, {3, LV_VIEW_SMALLICON}, {4, LV_VIEW_LIST},
               {7, LV_VIEW_ICON},    {0, LV_VIEW_ICON}, {-1, LV_VIEW_ICON}};
  for (const auto& m : modes) {
    // Each round starts from the list view, so a details or icon answer must come from the call
    // and not from the round before.
    SendMessageA(list_, LVM_SETVIEW, LV_VIEW_LIST, 0);
    EXPECT_EQ(Call(kListViewSetMode, {VInt(m.mode)}), "0");
    EXPECT_EQ(SendMessageA(list_, LVM_GETVIEW, 0, 0), m.view) << m.mode;
  }
  const DWORD a = Add(0, u"a");
  // The text background comes first and the text colour second.
  EXPECT_EQ(Call(kListViewSetItemColor, {Id(a), VStr(u"#000000"), VStr(u"#102030")}), "0");
  const ListViewItem* record = ListViewItemFromId(a);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->textBackground, 0u);  // black reads as not set
  // "#102030" is red 10, green 20 and blue 30 in hex. The control keeps red in the lowest byte,
  // which gives 0x302010.
  EXPECT_EQ(record->textColor, 0x302010u);
  const std::u16string face(200, u'f');
  EXPECT_EQ(Call(kListViewSetItemFont,
                 {Id(a), VStr(face.c_str()), VInt(14), VInt(700), VBool(true), VBool(false), VBool(true)}),
            "0");
  // The face of 200 characters is cut to 131, and the terminating zero follows them.
  EXPECT_EQ(std::strlen(record->fontFace), 131u);
  EXPECT_EQ(record->fontSize, 14);
  EXPECT_EQ(record->fontWeight, 700);
  EXPECT_EQ(record->italic, 1u);
  EXPECT_EQ(record->underline, 0u);
  EXPECT_EQ(record->strikeOut, 1u);
}

// The link's compare puts the higher identifier first. Identifiers grow as rows are added, so the
// sorted order is the reverse of the order of adding.
TEST_F(ListViewObjectTest, SortThroughTheScriptCompareKeepsEveryRow) {
  const DWORD a = Add(0, u"a");
  const DWORD b = Add(1, u"b");
  const DWORD c = Add(2, u"c");
  // Rows cannot go while the sort runs: the deletion is refused.
  link_.onCompare = [&](HWND list) { SendMessageA(list, LVM_DELETEITEM, 0, 0); };
  EXPECT_EQ(Call(kListViewSortItems, {VStr(u"byId")}), "0");
  // All three rows are present, which shows that none of the deletions sent during the sort took
  // effect.
  EXPECT_EQ(Call(kListViewGetItems, {VInt(-1), VInt(0)}), "[0," + S(c) + "," + S(b) + "," + S(a) + "]");
}

TEST_F(ListViewObjectTest, ColumnsAndSortedMarks) {
  EXPECT_EQ(Call(kListViewAddColumn, {VInt(0), VStr(u"Name"), VInt(120)}), "0");
  EXPECT_EQ(Call(kListViewAddColumn, {VInt(1), VStr(u"Size"), VInt(60)}), "0");
  HWND header = reinterpret_cast<HWND>(SendMessageA(list_, LVM_GETHEADER, 0, 0));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0), 2);
  EXPECT_EQ(Call(kListViewMarkColumn, {VInt(1), VInt(2)}), "0");
  // The marked column is stored as its number plus one, so that 0 can mean none: column 1 is kept
  // as 2, and -1 gives 0. The second value, the mode, is stored as passed.
  EXPECT_EQ(HeaderSortMark(header, "HEADER::SORTED"), 2);
  EXPECT_EQ(HeaderSortMark(header, "HEADER::SORTEDMODE"), 2);
  EXPECT_EQ(Call(kListViewMarkColumn, {VInt(-1), VInt(0)}), "0");
  EXPECT_EQ(HeaderSortMark(header, "HEADER::SORTED"), 0);
  EXPECT_EQ(Call(kListViewRemoveColumn, {VInt(1)}), "0");
  EXPECT_EQ(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0), 1);
  // Only column 0 is left, so column 5 does not exist and the answer is 2.
  EXPECT_EQ(Call(kListViewRemoveColumn, {VInt(5)}), "2");
}

TEST_F(ListViewObjectTest, ItemExpandosHoldCopiesUntilTheRowGoes) {
  const DWORD a = Add(0, u"a");
  // A name that was not set answers 2, the same as a row that does not exist.
  EXPECT_EQ(Call(kListViewGetItemExpando, {Id(a), VStr(u"k")}), "2");
  EXPECT_EQ(Call(kListViewSetItemExpando, {Id(a), VStr(u"k"), VStr(u"v1")}), "0");
  // Writing the same name again replaces the value, even with one of another type.
  EXPECT_EQ(Call(kListViewSetItemExpando, {Id(a), VStr(u"k"), VInt(5)}), "0");
  EXPECT_EQ(Call(kListViewGetItemExpando, {Id(a), VStr(u"k")}), "5");
  EXPECT_EQ(Call(kListViewGetItemExpando, {Id(a), VStr(u"other")}), "2");
  EXPECT_EQ(Call(kListViewSetItemExpando, {VInt(1), VStr(u"k"), VInt(5)}), "2");
  EXPECT_EQ(Call(kListViewGetItemExpando, {VInt(1), VStr(u"k")}), "2");
  CQORDispatchEx* held = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  // AddRef followed by Release leaves the count unchanged and returns it, which is how the test
  // reads the reference count here and below.
  held->AddRef();
  const ULONG before = held->Release();
  EXPECT_EQ(Call(kListViewSetItemExpando, {Id(a), VStr(u"o"), VDisp(static_cast<IDispatchEx*>(held))}), "0");
  held->AddRef();
  // One more reference than before: the row's value holds the object itself and does not depend on
  // the caller's arguments.
  EXPECT_EQ(held->Release(), before + 1);
  // Deleting the rows frees their records together with the stored values, so the count drops back
  // to where it was.
  EXPECT_EQ(Call(kListViewDeleteItem, {VInt(-1)}), "0");
  held->AddRef();
  EXPECT_EQ(held->Release(), before);
  // Gives up the test's own reference from the creation.
  held->Release();
}

// Each case goes straight through InvokeEx, since the rules concern the result code: the number of
// arguments must match exactly, members are methods and not properties, and unknown numbers are
// refused.
TEST_F(ListViewObjectTest, CallRules) {
  struct Case {
    DISPID id;
    size_t args;
    WORD flags;
    HRESULT want;
  } cases[] = {
      {kListViewInitialize, 1, DISPATCH_METHOD, S_OK},
      {kListViewInitialize, 0, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {kListViewAddItem, 6, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {kListViewSetItemFont, 6, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {kListViewGetItems, 1, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {kListViewGetItem, 1, DISPATCH_PROPERTYGET, DISP_E_MEMBERNOTFOUND},
      {601004, 1, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
      {601033, 1, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
      {kListViewInitialize, 1, DISPATCH_METHOD | DISPATCH_CONSTRUCT, DISP_E_UNKNOWNINTERFACE},
  };
  for (const Case& c : cases) {
    std::vector<VARIANT> args;
    // The arguments are plain zeros, because only the member, the argument count and the flags
    // decide the result here.
    for (size_t i = 0; i < c.args; ++i) args.push_back(VInt(0));
    VARIANT out;
    EXPECT_EQ(Raw(c.id, args, c.flags, &out), c.want) << c.id << " with " << c.args;
    VariantClear(&out);
  }
  // Null values read as empty ones.
  std::vector<VARIANT> nulls(7);
  for (VARIANT& v : nulls) {
    VariantInit(&v);
    v.vt = VT_NULL;
  }
  VARIANT out;
  ASSERT_EQ(Raw(kListViewAddItem, nulls, DISPATCH_METHOD, &out), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  // 2 would be the status of a failed call, so any other number here is an identifier.
  EXPECT_NE(out.lVal, 2);
  DISPID id = 0;
  Bstr name(u"GetItems");
  EXPECT_EQ(object_->GetDispID(name, 0, &id), S_OK);
  EXPECT_EQ(id, kListViewGetItems);
  // With the link removed, the member that succeeded in the first case is no longer found.
  ListViewSetBehavior(list_, nullptr);
  EXPECT_EQ(Call(kListViewInitialize, {VInt(0)}), "<" + std::to_string(DISP_E_MEMBERNOTFOUND) + ">");
  ListViewSetBehavior(list_, &link_);
}

TEST_F(ListViewObjectTest, ImageColumnIsReservedForBoxesAndImages) {
  Add(0, u"plain");
  // A plain row needs no column, so no small image list has been made yet.
  EXPECT_EQ(SendMessageA(list_, LVM_GETIMAGELIST, LVSIL_SMALL, 0), 0);
  Add(1, u"box", u"", u"checkbox");
  // A box alone takes 18 pixels plus the usual 2, which makes 20 by 16.
  EXPECT_EQ(ImageListSize(LVSIL_SMALL), std::make_pair(20, 16));
  // The message reads the wanted part from the left field of the rectangle it will fill, so the
  // part code goes in there first.
  RECT icon{LVIR_ICON, 0, 0, 0};
  ASSERT_TRUE(SendMessageA(list_, LVM_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&icon)));
  EXPECT_EQ(icon.right - icon.left, 20);
  // Frame width + 2, + 18 with a box; a narrower need keeps the wider list.
  const DWORD wide = AddWith(2, u"checkbox", Images(32, 24));
  // 32 + 2 + 18 = 52. The height stays 16 although the frame is 24 high.
  EXPECT_EQ(ImageListSize(LVSIL_SMALL), std::make_pair(52, 16));
  AddWith(3, u"", Images(16, 16));
  // A 16-pixel frame without a box needs only 18, so the list of 52 stays.
  EXPECT_EQ(ImageListSize(LVSIL_SMALL), std::make_pair(52, 16));
  const ListViewItem* record = ListViewItemFromId(wide);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->imageList, link_.imageList);
  EXPECT_EQ(record->imageIndex, 3);
}

TEST_F(ListViewObjectTest, SetItemImageSizesAFreshListByItsFrame) {
  const DWORD a = Add(0, u"a");
  // The row is looked up by identifier first; 1 names no row, so the answer is 2 and no image list
  // is made.
  EXPECT_EQ(Call(kListViewSetItemImage, {VInt(1), Images(24, 20), VInt(2)}), "2");
  EXPECT_EQ(Call(kListViewSetItemImage, {Id(a), Images(24, 20), VInt(2)}), "0");
  // Wider than 16 pixels: the normal list, frame width + 2 by frame height.
  EXPECT_EQ(ImageListSize(LVSIL_NORMAL), std::make_pair(26, 20));
  EXPECT_EQ(SendMessageA(list_, LVM_GETIMAGELIST, LVSIL_SMALL, 0), 0);
  const ListViewItem* record = ListViewItemFromId(a);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->imageList, link_.imageList);
  EXPECT_EQ(record->imageIndex, 2);
  // Anything but an image list keeps the list and still sets the index.
  EXPECT_EQ(Call(kListViewSetItemImage, {Id(a), VInt(5), VInt(7)}), "0");
  EXPECT_EQ(record->imageList, link_.imageList);
  // The earlier image list stays in place while the index moves from 2 to 7.
  EXPECT_EQ(record->imageIndex, 7);
  // A narrow frame on a list without one goes to the small list.
  const DWORD b = Add(1, u"b", u"", u"checkbox");  // sizes the small list (20); dropped below
  // Setting null returns the list that was in use, and whoever replaces it has to destroy it.
  // After this the control has no small list.
  ImageList_Destroy(reinterpret_cast<HIMAGELIST>(SendMessageA(list_, LVM_SETIMAGELIST, LVSIL_SMALL, 0)));
  EXPECT_EQ(Call(kListViewSetItemImage, {Id(b), Images(12, 12), VInt(0)}), "0");
  // 12 + 2 + 18 = 32, since row b has a box, and the height follows the 12-pixel frame.
  EXPECT_EQ(ImageListSize(LVSIL_SMALL), std::make_pair(32, 12));
}

TEST_F(ListViewObjectTest, ClicksOnBoxesAndRows) {
  // The window's real procedure has to be known before the first click, because CountingListProc
  // forwards to it.
  g_listProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrA(list_, GWLP_WNDPROC));
  // Icon view with a 20-pixel box column: rows at y 0, 20 and 40.
  const DWORD a = Add(0, u"a", u"", u"checkbox");
  const DWORD b = Add(1, u"b");
  const DWORD c = Add(2, u"c", u"", u"checkbox checked");
  // No row is deleted in this test, so these pointers stay valid and show the current check marks
  // after each step.
  const ListViewItem* ra = ListViewItemFromId(a);
  const ListViewItem* rc = ListViewItemFromId(c);
  ASSERT_TRUE(ra != nullptr && rc != nullptr);
  // Each step starts from the state the one before it left. Box a goes from 0 to 1 and back to 0
  // in the first two steps. A double click on a box posts its event but does not flip the mark, so
  // c stays at 1.
  const struct {
    UINT msg;
    int x, y;
    const char* log;  // the events posted
    bool control;     // the control saw the message
    DWORD checkedA, checkedC;
    const char* selected;  // GetItems(-1, 256) afterwards
  } kSteps[] = {
      {WM_LBUTTONDOWN, 5, 5, "oncheckboxitemclick -; ", false, 1, 1, "[0]"},
      {WM_LBUTTONDOWN, 15, 15, "oncheckboxitemclick -; ", false, 0, 1, "[0]"},
      // Row b has no box: its icon part is an ordinary click.
      {WM_LBUTTONDOWN, 5, 25, "onitemclick [0,B]; ", true, 0, 1, "[0,B]"},
      // Outside the 16 x 16 square of a's box.
      {WM_LBUTTONDOWN, 17, 5, "onitemclick [0,A]; ", true, 0, 1, "[0,A]"},
      {WM_LBUTTONDBLCLK, 5, 45, "oncheckboxitemdblclick -; ", false, 0, 1, "[0,A]"},
      // A double click reports the selection before the control moves it.
      {WM_LBUTTONDBLCLK, 100, 45, "onitemdblclick [0,A]; ", true, 0, 1, "[0,C]"},
      {WM_LBUTTONDOWN, 100, 250, "onitemclick [0]; ", true, 0, 1, "[0]"},
      {WM_MOUSEMOVE, 5, 5, "", true, 0, 1, "[0]"},
  };
  // The identifiers are known only at run time, so the table uses A, B and C for them. The event
  // names are all lower case and the numbers put in contain no letters, so nothing else is
  // replaced and the loop ends.
  auto named = [&](std::string text) {
    for (auto [from, id] : {std::pair<const char*, DWORD>{"A", a}, {"B", b}, {"C", c}}) {
      for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, 1, S(id));
    }
    return text;
  };
  for (const auto& step : kSteps) {
    sink_.log.clear();
    g_controlCalls = 0;
    Click(step.msg, step.x, step.y);
    EXPECT_EQ(sink_.log, named(step.log)) << step.x << "," << step.y;
    // A click inside a box is kept from the control, which is why the selection does not move with
    // it.
    EXPECT_EQ(g_controlCalls > 0, step.control) << step.x << "," << step.y;
    EXPECT_EQ(ra->checked, step.checkedA) << step.x << "," << step.y;
    EXPECT_EQ(rc->checked, step.checkedC) << step.x << "," << step.y;
    EXPECT_EQ(Call(kListViewGetItems, {VInt(-1), VInt(256)}), named(step.selected)) << step.x << "," << step.y;
  }
  // Without a sink the box still flips.
  ListClickHandler(nullptr, WM_LBUTTONDOWN, list_, CountingListProc, 0, static_cast<LPARAM>(5 | (45 << 16)));
  // c was still checked after the last step, so this click turned it from 1 to 0.
  EXPECT_EQ(rc->checked, 0u);
}

TEST_F(ListViewObjectTest, PointsColoursVisibilityAndRedraw) {
  const DWORD a = Add(0, u"a", u"", u"checkbox");
  const DWORD b = Add(1, u"b");
  // The answer is status, identifier and the part that was hit, 2 for the icon and 4 for the
  // label. Rows are 20 pixels high, so y 25 lies in row b.
  EXPECT_EQ(Call(kListViewGetItemFromPoint, {VInt(5), VInt(25), VInt(0)}), "[0," + S(b) + ",2]");
  EXPECT_EQ(Call(kListViewGetItemFromPoint, {VInt(100), VInt(5), VInt(0)}), "[0," + S(a) + ",4]");
  // The two rows end at y 40, so nothing is found at 280.
  EXPECT_EQ(Call(kListViewGetItemFromPoint, {VInt(100), VInt(280), VInt(0)}), "[104]");
  // Flags ask for a state: only a selected row answers to 256.
  EXPECT_EQ(Call(kListViewGetItemFromPoint, {VInt(100), VInt(25), VInt(256)}), "[104]");
  EXPECT_EQ(Call(kListViewSetItemState, {Id(b), VInt(8), VInt(8)}), "0");
  EXPECT_EQ(Call(kListViewGetItemFromPoint, {VInt(100), VInt(25), VInt(256)}), "[0," + S(b) + ",4]");
  // -1 takes the cursor.
  POINT origin{0, 0};
  // The cursor is placed in screen coordinates, so the list's origin is added to reach the client
  // point 50, 5, which is on the label of row a.
  ClientToScreen(list_, &origin);
  SetCursorPos(origin.x + 50, origin.y + 5);
  EXPECT_EQ(Call(kListViewGetItemFromPoint, {VInt(-1), VInt(-1), VInt(0)}), "[0," + S(a) + ",4]");

  // Empty colour texts leave their colour alone.
  EXPECT_EQ(Call(kListViewSetColor, {VStr(u""), VStr(u""), VStr(u"#102030")}), "0");
  EXPECT_EQ(SendMessageA(list_, LVM_GETTEXTCOLOR, 0, 0), 0x302010);
  EXPECT_EQ(SendMessageA(list_, LVM_GETBKCOLOR, 0, 0), 0xFFFFFF);
  EXPECT_EQ(SendMessageA(list_, LVM_GETTEXTBKCOLOR, 0, 0), 0xFFFFFF);
  // The texts are the list background, the text background and the text colour, in that order. The
  // bytes are reversed as before, so "#010203" becomes 0x030201.
  EXPECT_EQ(Call(kListViewSetColor, {VStr(u"#010203"), VStr(u"#040506"), VStr(u"")}), "0");
  EXPECT_EQ(SendMessageA(list_, LVM_GETBKCOLOR, 0, 0), 0x030201);
  EXPECT_EQ(SendMessageA(list_, LVM_GETTEXTBKCOLOR, 0, 0), 0x060504);
  EXPECT_EQ(SendMessageA(list_, LVM_GETTEXTCOLOR, 0, 0), 0x302010);

  DWORD last = 0;
  // Together with a and b this makes 40 rows, more than the window can show.
  for (int i = 2; i < 40; ++i) last = Add(i, u"r");
  EXPECT_EQ(Call(kListViewEnsureItemIsVisible, {Id(last)}), "0");
  // 15 rows fit, and the last row moves just to the bottom edge, so the top one is row 25.
  EXPECT_EQ(SendMessageA(list_, LVM_GETTOPINDEX, 0, 0), 40 - 15);  // 300 pixels of 20-pixel rows
  EXPECT_EQ(Call(kListViewEnsureItemIsVisible, {VInt(1)}), "2");
  EXPECT_EQ(Call(kListViewEnsureItemIsVisible, {Id(a)}), "0");
  EXPECT_EQ(SendMessageA(list_, LVM_GETTOPINDEX, 0, 0), 0);

  // Adding and scrolling left areas waiting to be painted. They are cleared so that the next
  // rectangle comes from RedrawItem alone.
  ValidateRect(list_, nullptr);
  EXPECT_EQ(Call(kListViewRedrawItem, {Id(b)}), "0");
  RECT dirty{};
  ASSERT_TRUE(GetUpdateRect(list_, &dirty, FALSE));
  // Row b is the second row, from y 20 to 40; the rest of the list stays valid.
  EXPECT_EQ(dirty.top, 20);
  EXPECT_EQ(dirty.bottom, 40);
  ValidateRect(list_, nullptr);
  // An unknown identifier answers 0 here, unlike most changes, and marks nothing for painting.
  EXPECT_EQ(Call(kListViewRedrawItem, {VInt(1)}), "0");
  EXPECT_FALSE(GetUpdateRect(list_, &dirty, FALSE));
}

TEST_F(ListViewObjectTest, LabelEditVetoPrefillAndKeep) {
  LabelSink sink;
  // The label events start as notices to the parent window, so the sink must be set before the
  // first edit begins.
  g_notifySink = &sink;
  const DWORD a = Add(0, u"old", u"", u"", u"cust");
  // Asks again each time, because every edit opens a new window; null means that no edit is open.
  auto edit = [&] { return reinterpret_cast<HWND>(SendMessageA(list_, LVM_GETEDITCONTROL, 0, 0)); };
  // false from "onbeforelabeledit" cancels.
  sink.Answer("onbeforelabeledit", VBool(false));
  EXPECT_EQ(Call(kListViewBeginItemLabelEdit, {Id(a)}), "0");
  // The call answered 0 although the handler refused, so only the missing edit window shows the
  // refusal.
  EXPECT_EQ(edit(), nullptr);
  EXPECT_EQ(sink.log, "onbeforelabeledit [0,\"cust\"]; ");
  // A text pre-fills the edit; the after-handler's true keeps the new text.
  sink.log.clear();
  sink.Answer("onbeforelabeledit", VStr(u"prefilled"));
  sink.Answer("onafterlabeledit", VBool(true));
  EXPECT_EQ(Call(kListViewBeginItemLabelEdit, {Id(a)}), "0");
  HWND e = edit();
  ASSERT_NE(e, nullptr);
  char text[32] = {};
  GetWindowTextA(e, text, sizeof text);
  EXPECT_STREQ(text, "prefilled");
  // Enter ends the edit and brings the second event, which carries the custom text and the text
  // typed.
  SendMessageA(e, WM_KEYDOWN, VK_RETURN, 0);
  EXPECT_EQ(sink.log, "onbeforelabeledit [0,\"cust\"]; onafterlabeledit [0,\"cust\",\"prefilled\"]; ");
  EXPECT_EQ(Call(kListViewGetItem, {Id(a)}), "[0,0,\"prefilled\",0,-1," + S(a) + "]");
  // false from "onafterlabeledit" keeps the old text; a cancel passes null.
  sink.log.clear();
  // An empty answer is neither false nor a text, so the edit opens without being refused or
  // pre-filled.
  VARIANT empty;
  VariantInit(&empty);
  sink.Answer("onbeforelabeledit", empty);
  sink.Answer("onafterlabeledit", VBool(false));
  EXPECT_EQ(Call(kListViewBeginItemLabelEdit, {Id(a)}), "0");
  ASSERT_NE(edit(), nullptr);
  SetWindowTextA(edit(), "typed");
  SendMessageA(edit(), WM_KEYDOWN, VK_RETURN, 0);
  // The label still holds the text from the edit before, not "typed".
  EXPECT_EQ(Call(kListViewGetItem, {Id(a)}), "[0,0,\"prefilled\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewBeginItemLabelEdit, {Id(a)}), "0");
  // Cancelling closes the edit but still raises the second event, with null in place of the text.
  EXPECT_EQ(Call(kListViewCancelItemLabelEdit, {VInt(0)}), "0");
  EXPECT_EQ(edit(), nullptr);
  EXPECT_EQ(sink.log,
            "onbeforelabeledit [0,\"cust\"]; onafterlabeledit [0,\"cust\",\"typed\"]; "
            "onbeforelabeledit [0,\"cust\"]; onafterlabeledit [0,\"cust\",<vt 1>]; ");  // null
  // An unknown item starts nothing and still answers 0.
  sink.log.clear();
  EXPECT_EQ(Call(kListViewBeginItemLabelEdit, {VInt(1)}), "0");
  EXPECT_EQ(sink.log, "");
  // The sink is a local, and TearDown destroys the list only after it is gone, so the pointer must
  // be cleared here.
  g_notifySink = nullptr;
}

TEST_F(ListViewObjectTest, RowsPaintFontsColoursBoxesAndImages) {
  plat::testing::UseTestFont testFont;
  ClickSink events;
  g_notifySink = &events;
  // Icon view; the box and a 32-pixel image make the icon column 52 wide.
  const DWORD a = Add(0, u"a", u"", u"checkbox checked");
  // The column is 32 + 2 + 18 = 52 wide. The frame is drawn at x 52 - 32 - 2 = 18. Its y is the
  // row's top 20, plus (20 - 16) / 2 = 2 for centring, minus 2, which is 20 again.
  const DWORD b = AddWith(1, u"checkbox", Images(32, 16));
  const DWORD c = Add(2, u"c");
  EXPECT_EQ(Call(kListViewSetItemColor, {Id(c), VStr(u"#ff0000"), VStr(u"")}), "0");
  EXPECT_EQ(Call(kListViewSetItemFont, {Id(b), VStr(u"QORHS Test"), VInt(12), VInt(700), VBool(false), VBool(false),
                                        VBool(false)}),
            "0");
  // This row has a size but no face, and without a face the control's font is kept.
  EXPECT_EQ(Call(kListViewSetItemFont, {Id(a), VStr(u""), VInt(30), VInt(400), VBool(false), VBool(false),
                                        VBool(false)}),
            "0");
  uint32_t* px = nullptr;
  HBITMAP dib = qorhs::testing::Dib32(300, 300, &px);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ oldBitmap = SelectObject(dc, dib);
  // A font is selected before painting, so the test can tell afterwards whether the rows put it
  // back.
  HFONT controlFont = CreateFontA(-10, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "QORHS Test");
  HGDIOBJ oldFont = SelectObject(dc, controlFont);
  // The font in force while each row is painted by default.
  SendMessageA(list_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc), 0);
  // The bitmap's rows are stored from the top, 300 pixels each. The mask drops the highest byte
  // and leaves 0xRRGGBB, the reverse of the byte order used for brushes.
  auto pixel = [&](int x, int y) { return px[y * 300 + x] & 0xFFFFFF; };
  // Boxes at the icon column's top-left corner, green for the checked row.
  ASSERT_EQ(link_.boxes.size(), 2u);
  EXPECT_EQ(link_.boxes[0].left, 0);
  EXPECT_EQ(link_.boxes[0].top, 0);
  EXPECT_EQ(link_.boxes[1].top, 20);
  EXPECT_EQ(pixel(8, 8), 0x00FF00u);
  // Row b's box is not checked, so it is blue; its square starts at y 20.
  EXPECT_EQ(pixel(8, 28), 0x0000FFu);
  // The box column's rest is filled with the list's background.
  EXPECT_EQ(pixel(30, 50), 0xFFFFFFu);
  // The image: against the icon part's right edge (52), centred, 2 up and left.
  EXPECT_EQ(link_.cells, (std::vector<std::string>{"3@18,20"}));
  // Row c's own text background.
  EXPECT_EQ(pixel(200, 50), 0xFF0000u);
  // Every row's font went with the row: the control's font is back.
  EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), controlFont);
  // The record's font is only held while its row paints.
  EXPECT_EQ(ListViewItemFromId(b)->font, nullptr);
  EXPECT_EQ(ListViewItemFromId(a)->font, nullptr);
  // GDI does not delete a font or bitmap that is still selected into a device context, so the old
  // objects go back in before the deletions.
  SelectObject(dc, oldFont);
  DeleteObject(controlFont);
  SelectObject(dc, oldBitmap);
  DeleteDC(dc);
  DeleteObject(dib);
  g_notifySink = nullptr;
}

// Plays the control's part and sends the paint stages one by one, so the font can be looked at
// between the start and the end of a row.
TEST_F(ListViewObjectTest, RowFontIsSelectedOnlyForItsRow) {
  const DWORD a = Add(0, u"a");
  const DWORD b = Add(1, u"b");
  EXPECT_EQ(Call(kListViewSetItemFont, {Id(b), VStr(u"QORHS Test"), VInt(12), VInt(700), VBool(true), VBool(false),
                                        VBool(false)}),
            "0");
  HDC dc = CreateCompatibleDC(nullptr);
  HFONT controlFont = CreateFontA(-10, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "QORHS Test");
  HGDIOBJ oldFont = SelectObject(dc, controlFont);
  auto stage = [&](DWORD which, DWORD id, int row) {
    NMLVCUSTOMDRAW cd{};
    cd.nmcd.dwDrawStage = which;
    cd.nmcd.hdc = dc;
    cd.nmcd.dwItemSpec = static_cast<DWORD_PTR>(row);
    // The record is found through the row's stored identifier, not through its row number.
    cd.nmcd.lItemlParam = static_cast<LPARAM>(id);
    return ListCustomDraw(list_, &cd);
  };
  // The answer for the whole list asks for a notice for each row; without it the row stages would
  // not be sent.
  EXPECT_EQ(stage(CDDS_PREPAINT, 0, 0), static_cast<LRESULT>(CDRF_NOTIFYITEMDRAW));
  // An empty face keeps the control's font.
  EXPECT_EQ(stage(CDDS_ITEMPREPAINT, a, 0), static_cast<LRESULT>(CDRF_NOTIFYPOSTPAINT));
  EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), controlFont);
  EXPECT_EQ(stage(CDDS_ITEMPOSTPAINT, a, 0), static_cast<LRESULT>(CDRF_SKIPDEFAULT));
  EXPECT_EQ(stage(CDDS_ITEMPREPAINT, b, 1), static_cast<LRESULT>(CDRF_NOTIFYPOSTPAINT));
  // Read before the row's closing stage, because the font belongs to the record only while the row
  // is painted.
  HGDIOBJ rowFont = GetCurrentObject(dc, OBJ_FONT);
  EXPECT_NE(rowFont, controlFont);
  LOGFONTA lf{};
  ASSERT_NE(GetObjectA(rowFont, sizeof lf, &lf), 0);
  // The size 12 is passed as -12, which asks for the height of the characters rather than of the
  // whole line cell.
  EXPECT_EQ(lf.lfHeight, -12);
  EXPECT_EQ(lf.lfWeight, 700);
  EXPECT_NE(lf.lfItalic, 0);
  EXPECT_EQ(stage(CDDS_ITEMPOSTPAINT, b, 1), static_cast<LRESULT>(CDRF_SKIPDEFAULT));
  // The closing stage puts the control's font back, so the next row does not inherit this one.
  EXPECT_EQ(GetCurrentObject(dc, OBJ_FONT), controlFont);
  // Rows without a record are the control's; other stages skip.
  EXPECT_EQ(stage(CDDS_ITEMPREPAINT, 1, 0), static_cast<LRESULT>(CDRF_DODEFAULT));
  EXPECT_EQ(stage(CDDS_POSTPAINT, 0, 0), static_cast<LRESULT>(CDRF_SKIPDEFAULT));
  // The control's font has to be out of the device context before it can be deleted.
  SelectObject(dc, oldFont);
  DeleteObject(controlFont);
  DeleteDC(dc);
}

}  // namespace list_view_object_test
