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
#include <string>
#include <vector>

#include "script/dispatch.h"
#include "script/return_data.h"
#include "script/result_values.h"
#include "script/script_fakes.h"
#include "ui/control_notify.h"
#include "ui/header_members.h"
#include "ui/list_items.h"

namespace list_view_object_test {

class Link final : public ListViewBehaviorLink {
 public:
  int Compare(HWND list, const std::string& function, DWORD first, DWORD second) override {
    EXPECT_EQ(function, "byId");
    if (onCompare) onCompare(list);
    // Descending by identifier.
    return first > second ? -1 : first < second ? 1 : 0;
  }
  bool IsImageList(IUnknown*) override { return false; }
  std::function<void(HWND)> onCompare;
};

LRESULT ListParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_NOTIFY) {
    BOOL passOn = FALSE;
    const LRESULT r = HandleControlNotify(nullptr, reinterpret_cast<const NMHDR*>(l), &passOn, h);
    return passOn ? DefWindowProcA(h, m, w, l) : r;
  }
  return DefWindowProcA(h, m, w, l);
}

class ListViewObjectTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    UnregisterClassA(WC_HEADERA, nullptr);  // other tests here register a stand-in
    ASSERT_TRUE(plat::RegisterListViewControlClass());
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = ListParentProc;
      wc.lpszClassName = "ListObjectTestParent";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    records_ = ListViewItemLiveCount();
    parent_ = CreateWindowExA(0, "ListObjectTestParent", "", WS_POPUP, 0, 0, 400, 400, nullptr, nullptr, nullptr,
                              nullptr);
    list_ = CreateWindowExA(0, WC_LISTVIEWA, "", WS_CHILD | LVS_SHOWSELALWAYS, 0, 0, 300, 300, parent_, nullptr,
                            nullptr, nullptr);
    ASSERT_NE(list_, nullptr);
    ListViewSetBehavior(list_, &link_);
    object_ = CreateListViewObject(parent_, list_);
    ASSERT_NE(object_, nullptr);
  }
  void TearDown() override {
    object_->Release();
    ListViewSetBehavior(list_, nullptr);
    DestroyWindow(parent_);
    EXPECT_EQ(ListViewItemLiveCount(), records_);
    UnregisterClassA(WC_LISTVIEWA, nullptr);
    UnregisterClassA(WC_HEADERA, nullptr);
    ComFixture::TearDown();
  }
  HRESULT Raw(DISPID id, std::vector<VARIANT> args, WORD flags, VARIANT* out) {
    Args a(std::move(args));
    VariantInit(out);
    return object_->InvokeEx(id, 0, flags, a.Method(), out, nullptr, nullptr);
  }
  // The answer rendered, "<hr>" when the call failed.
  std::string Call(DISPID id, std::vector<VARIANT> args) {
    VARIANT out;
    const HRESULT hr = Raw(id, std::move(args), DISPATCH_METHOD, &out);
    std::string s = hr == S_OK ? Render(out) : "<" + std::to_string(hr) + ">";
    VariantClear(&out);
    return s;
  }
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
  static VARIANT Id(DWORD id) { return VInt(static_cast<LONG>(id)); }
  static std::string S(DWORD id) { return std::to_string(id); }

  Link link_;
  size_t records_ = 0;
  HWND parent_ = nullptr;
  HWND list_ = nullptr;
  CQORDispatchEx* object_ = nullptr;
};

TEST_F(ListViewObjectTest, RowsAreAddedAndReadByIdentifier) {
  const DWORD a = Add(0, u"a", u" x , \"b,c\" , y", u"checkbox checked", u"custom-a");
  ASSERT_GE(a, kListItemIdFirst);
  EXPECT_LE(a, 0x7FFFFFFFu);
  EXPECT_EQ(Call(kListViewGetItem, {Id(a)}), "[0,0,\"a\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewGetSubItem, {Id(a), VInt(1)}), "[0,1,\"x\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewGetSubItem, {Id(a), VInt(2)}), "[0,2,\"b,c\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewGetSubItem, {Id(a), VInt(3)}), "[0,3,\"y\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewGetItemCustomParam, {Id(a)}), "\"custom-a\"");
  const ListViewItem* record = ListViewItemFromId(a);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->checkBox, 1u);
  EXPECT_EQ(record->checked, 1u);

  EXPECT_EQ(Call(kListViewUpdateItem, {Id(a), VStr(u"A"), VStr(u"1,2"), VInt(0)}), "0");
  EXPECT_EQ(Call(kListViewGetSubItem, {Id(a), VInt(2)}), "[0,2,\"2\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewGetItem, {Id(a)}), "[0,0,\"A\",0,-1," + S(a) + "]");
  // Texts read back at most 511 characters.
  const std::u16string longText(700, u'z');
  EXPECT_EQ(Call(kListViewUpdateItem, {Id(a), VStr(longText.c_str()), VStr(u""), VInt(0)}), "0");
  EXPECT_EQ(Call(kListViewGetItem, {Id(a)}), "[0,0,\"" + std::string(511, 'z') + "\",0,-1," + S(a) + "]");

  // Identifiers that name no row.
  for (LONG bad : {0, 1, -5, 0x7FFFFFFF}) {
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
  EXPECT_EQ(Call(kListViewSetItemState, {Id(b), VInt(8), VInt(8)}), "0");
  EXPECT_EQ(Call(kListViewSetItemState, {Id(c), VInt(8), VInt(8)}), "0");
  EXPECT_EQ(Call(kListViewGetItems, {VInt(-1), VInt(256)}), "[0," + S(b) + "," + S(c) + "]");
  EXPECT_EQ(Call(kListViewGetItems, {VInt(1), VInt(256)}), "[0," + S(c) + "]");
  EXPECT_EQ(Call(kListViewGetCheckedItems, {VInt(-1)}), "[0," + S(b) + "]");
  EXPECT_EQ(Call(kListViewGetUncheckedItems, {VInt(-1)}), "[0," + S(a) + "," + S(c) + "]");
  // The control's own next-item flags: the next selected row after a.
  EXPECT_EQ(Call(kListViewNavigateItems, {Id(a), VInt(LVNI_SELECTED)}), "[0,0,\"b\",2,-1," + S(b) + "]");
  EXPECT_EQ(Call(kListViewNavigateItems, {VInt(-1), VInt(0)}), "[0,0,\"a\",0,-1," + S(a) + "]");
  EXPECT_EQ(Call(kListViewNavigateItems, {Id(c), VInt(LVNI_SELECTED)}), "[104]");
  // Clearing through the mask.
  EXPECT_EQ(Call(kListViewSetItemState, {Id(b), VInt(0), VInt(8)}), "0");
  EXPECT_EQ(Call(kListViewGetItems, {VInt(-1), VInt(256)}), "[0," + S(c) + "]");
}

TEST_F(ListViewObjectTest, DeletingRowsFreesTheirRecords) {
  const DWORD a = Add(0, u"a");
  const DWORD b = Add(1, u"b");
  Add(2, u"c");
  EXPECT_EQ(ListViewItemLiveCount(), records_ + 3);
  EXPECT_EQ(Call(kListViewDeleteItem, {Id(b)}), "0");
  EXPECT_EQ(ListViewItemLiveCount(), records_ + 2);
  EXPECT_EQ(ListViewItemFromId(b), nullptr);
  // An identifier already gone does nothing.
  EXPECT_EQ(Call(kListViewDeleteItem, {Id(b)}), "0");
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0), 2);
  EXPECT_EQ(Call(kListViewDeleteItem, {VInt(-1)}), "0");
  EXPECT_EQ(SendMessageA(list_, LVM_GETITEMCOUNT, 0, 0), 0);
  EXPECT_EQ(ListViewItemLiveCount(), records_);
  EXPECT_EQ(Call(kListViewGetItem, {Id(a)}), "[104]");
}

TEST_F(ListViewObjectTest, ModesColoursAndFonts) {
  const struct {
    LONG mode;
    LRESULT view;
  } modes[] = {{1, LV_VIEW_DETAILS}, {2, LV_VIEW_ICON}, {3, LV_VIEW_SMALLICON}, {4, LV_VIEW_LIST},
               {7, LV_VIEW_ICON},    {0, LV_VIEW_ICON}, {-1, LV_VIEW_ICON}};
  for (const auto& m : modes) {
    SendMessageA(list_, LVM_SETVIEW, LV_VIEW_LIST, 0);
    EXPECT_EQ(Call(kListViewSetMode, {VInt(m.mode)}), "0");
    EXPECT_EQ(SendMessageA(list_, LVM_GETVIEW, 0, 0), m.view) << m.mode;
  }
  const DWORD a = Add(0, u"a");
  EXPECT_EQ(Call(kListViewSetItemColor, {Id(a), VStr(u"#000000"), VStr(u"#102030")}), "0");
  const ListViewItem* record = ListViewItemFromId(a);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->textBackground, 0u);  // black reads as not set
  EXPECT_EQ(record->textColor, 0x302010u);
  const std::u16string face(200, u'f');
  EXPECT_EQ(Call(kListViewSetItemFont,
                 {Id(a), VStr(face.c_str()), VInt(14), VInt(700), VBool(true), VBool(false), VBool(true)}),
            "0");
  EXPECT_EQ(std::strlen(record->fontFace), 131u);
  EXPECT_EQ(record->fontSize, 14);
  EXPECT_EQ(record->fontWeight, 700);
  EXPECT_EQ(record->italic, 1u);
  EXPECT_EQ(record->underline, 0u);
  EXPECT_EQ(record->strikeOut, 1u);
}

TEST_F(ListViewObjectTest, SortThroughTheScriptCompareKeepsEveryRow) {
  const DWORD a = Add(0, u"a");
  const DWORD b = Add(1, u"b");
  const DWORD c = Add(2, u"c");
  // Rows cannot go while the sort runs: the deletion is refused.
  link_.onCompare = [&](HWND list) { SendMessageA(list, LVM_DELETEITEM, 0, 0); };
  EXPECT_EQ(Call(kListViewSortItems, {VStr(u"byId")}), "0");
  EXPECT_EQ(Call(kListViewGetItems, {VInt(-1), VInt(0)}), "[0," + S(c) + "," + S(b) + "," + S(a) + "]");
}

TEST_F(ListViewObjectTest, ColumnsAndSortedMarks) {
  EXPECT_EQ(Call(kListViewAddColumn, {VInt(0), VStr(u"Name"), VInt(120)}), "0");
  EXPECT_EQ(Call(kListViewAddColumn, {VInt(1), VStr(u"Size"), VInt(60)}), "0");
  HWND header = reinterpret_cast<HWND>(SendMessageA(list_, LVM_GETHEADER, 0, 0));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0), 2);
  EXPECT_EQ(Call(kListViewMarkColumn, {VInt(1), VInt(2)}), "0");
  EXPECT_EQ(HeaderSortMark(header, "HEADER::SORTED"), 2);
  EXPECT_EQ(HeaderSortMark(header, "HEADER::SORTEDMODE"), 2);
  EXPECT_EQ(Call(kListViewMarkColumn, {VInt(-1), VInt(0)}), "0");
  EXPECT_EQ(HeaderSortMark(header, "HEADER::SORTED"), 0);
  EXPECT_EQ(Call(kListViewRemoveColumn, {VInt(1)}), "0");
  EXPECT_EQ(SendMessageA(header, HDM_GETITEMCOUNT, 0, 0), 1);
  EXPECT_EQ(Call(kListViewRemoveColumn, {VInt(5)}), "2");
}

TEST_F(ListViewObjectTest, ItemExpandosHoldCopiesUntilTheRowGoes) {
  const DWORD a = Add(0, u"a");
  EXPECT_EQ(Call(kListViewGetItemExpando, {Id(a), VStr(u"k")}), "2");
  EXPECT_EQ(Call(kListViewSetItemExpando, {Id(a), VStr(u"k"), VStr(u"v1")}), "0");
  EXPECT_EQ(Call(kListViewSetItemExpando, {Id(a), VStr(u"k"), VInt(5)}), "0");
  EXPECT_EQ(Call(kListViewGetItemExpando, {Id(a), VStr(u"k")}), "5");
  EXPECT_EQ(Call(kListViewGetItemExpando, {Id(a), VStr(u"other")}), "2");
  EXPECT_EQ(Call(kListViewSetItemExpando, {VInt(1), VStr(u"k"), VInt(5)}), "2");
  EXPECT_EQ(Call(kListViewGetItemExpando, {VInt(1), VStr(u"k")}), "2");
  CQORDispatchEx* held = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  held->AddRef();
  const ULONG before = held->Release();
  EXPECT_EQ(Call(kListViewSetItemExpando, {Id(a), VStr(u"o"), VDisp(static_cast<IDispatchEx*>(held))}), "0");
  held->AddRef();
  EXPECT_EQ(held->Release(), before + 1);
  EXPECT_EQ(Call(kListViewDeleteItem, {VInt(-1)}), "0");
  held->AddRef();
  EXPECT_EQ(held->Release(), before);
  held->Release();
}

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
  EXPECT_NE(out.lVal, 2);
  DISPID id = 0;
  Bstr name(u"GetItems");
  EXPECT_EQ(object_->GetDispID(name, 0, &id), S_OK);
  EXPECT_EQ(id, kListViewGetItems);
  ListViewSetBehavior(list_, nullptr);
  EXPECT_EQ(Call(kListViewInitialize, {VInt(0)}), "<" + std::to_string(DISP_E_MEMBERNOTFOUND) + ">");
  ListViewSetBehavior(list_, &link_);
}

}  // namespace list_view_object_test
