// The header behaviour's script members against a real header window:
// argument rules, columns added and read back, the setters and the sorted
// marks.
#include "ui/header_members.h"

#include <plat/header.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/script_fakes.h"
#include "script/result_values.h"

namespace header_members_test {

// Drives a real header window through HeaderMembersInvoke by numeric member id and compares the
// rendered answers as text. The fixture makes a new window for each test, and Call wraps one
// invocation: it packs the arguments, invokes, renders the result and clears it. Tests add columns
// with 602002, read them with 602003 and change them with 602005 to 602007, while 602004 leaves
// its marks as window properties that HeaderSortMark reads back.
class HeaderMembersTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    // Other tests of this program register a stand-in class of that name.
    UnregisterClassA(WC_HEADERA, nullptr);
    ASSERT_TRUE(plat::RegisterHeaderControlClass());
    header_ = CreateWindowExA(0, WC_HEADERA, "", WS_POPUP, 0, 0, 300, 20, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(header_, nullptr);
  }
  void TearDown() override {
    // The window goes first: a class cannot be unregistered while a window of it still exists.
    DestroyWindow(header_);
    UnregisterClassA(WC_HEADERA, nullptr);
    ComFixture::TearDown();
  }
  // The answer rendered ("0", "[\"a\",50,7]", ...) and the call's code.
  std::string Call(DISPID id, std::vector<VARIANT> args, HRESULT* hrOut = nullptr, WORD flags = DISPATCH_METHOD) {
    Args a(std::move(args));
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = HeaderMembersInvoke(header_, id, flags, a.Method(), &r);
    if (hrOut != nullptr) *hrOut = hr;
    // Any code but S_OK renders as "<failed>", so a test that compares the text checks the call's
    // code as well.
    std::string s = hr == S_OK ? Render(r) : "<failed>";
    VariantClear(&r);
    return s;
  }
  HWND header_ = nullptr;
};

TEST_F(HeaderMembersTest, CallRules) {
  struct Case {
    DISPID id;
    size_t args;
    WORD flags;
    HRESULT want;
  } cases[] = {
      {602000, 1, DISPATCH_METHOD, S_OK},
      {602001, 1, DISPATCH_METHOD, S_OK},
      {602000, 0, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {602002, 3, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {602003, 2, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {602004, 1, DISPATCH_METHOD, DISP_E_BADPARAMCOUNT},
      {602003, 1, DISPATCH_PROPERTYGET, DISP_E_MEMBERNOTFOUND},
      {601999, 1, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
      {602008, 1, DISPATCH_METHOD, DISP_E_MEMBERNOTFOUND},
  };
  for (const Case& c : cases) {
    std::vector<VARIANT> args;
    // Each argument is the integer 0, so the rows differ just in id, count and flags.
    for (size_t i = 0; i < c.args; ++i) args.push_back(VInt(0));
    // No row expects E_FAIL, so a code that was never stored would show up as a mismatch.
    HRESULT hr = E_FAIL;
    Call(c.id, args, &hr, c.flags);
    EXPECT_EQ(hr, c.want) << c.id << " with " << c.args;
  }
  // A header that went away: the member is no longer found.
  HWND gone = header_;
  // header_ keeps its old value, so the next Call passes the handle of a destroyed window.
  DestroyWindow(gone);
  HRESULT hr = S_OK;
  Call(602000, {VInt(0)}, &hr);
  EXPECT_EQ(hr, DISP_E_MEMBERNOTFOUND);
  // TearDown destroys header_, so the test leaves it a live window again.
  header_ = CreateWindowExA(0, WC_HEADERA, "", WS_POPUP, 0, 0, 300, 20, nullptr, nullptr, nullptr, nullptr);
}

TEST_F(HeaderMembersTest, ColumnsAddedReadAndChanged) {
  EXPECT_EQ(Call(602002, {VInt(0), VStr(u"Name"), VInt(120), VInt(7)}), "0");
  // Inserting at 0 moves "Name" to index 1. The -3 shows that a negative last value comes back
  // with its sign.
  EXPECT_EQ(Call(602002, {VInt(0), VStr(u"First"), VInt(40), VInt(-3)}), "0");
  EXPECT_EQ(Call(602003, {VInt(0)}), "[\"First\",40,-3]");
  EXPECT_EQ(Call(602003, {VInt(1)}), "[\"Name\",120,7]");
  // Missing columns.
  EXPECT_EQ(Call(602003, {VInt(2)}), "[2]");
  // Index -1 answers [2] like index 2 does, so the lone element is the number of columns and not
  // the index asked for.
  EXPECT_EQ(Call(602003, {VInt(-1)}), "[2]");

  EXPECT_EQ(Call(602005, {VInt(1), VInt(99)}), "0");
  EXPECT_EQ(Call(602006, {VInt(1), VStr(u"Renamed")}), "0");
  EXPECT_EQ(Call(602007, {VInt(1), VInt(55)}), "0");
  EXPECT_EQ(Call(602003, {VInt(1)}), "[\"Renamed\",99,55]");
  // Setters of a missing column answer 0 and change nothing.
  EXPECT_EQ(Call(602005, {VInt(5), VInt(1)}), "0");
  EXPECT_EQ(SendMessageA(header_, HDM_GETITEMCOUNT, 0, 0), 2);

  // The columns are owner-drawn text columns.
  HDITEMA item{};
  // The mask asks for the format field alone.
  item.mask = HDI_FORMAT;
  ASSERT_TRUE(SendMessageA(header_, HDM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)));
  EXPECT_EQ(item.fmt, HDF_OWNERDRAW | HDF_STRING);
}

TEST_F(HeaderMembersTest, ColumnTextReadsBackAtMost128Characters) {
  std::u16string longText(300, u'x');
  EXPECT_EQ(Call(602002, {VInt(0), VStr(longText.c_str()), VInt(10), VInt(0)}), "0");
  // Call would give rendered text; the length check needs the BSTR itself, so the member is
  // invoked directly.
  Args a({VInt(0)});
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(HeaderMembersInvoke(header_, 602003, DISPATCH_METHOD, a.Method(), &r), S_OK);
  std::vector<VARIANT> items = ArrayItems(r);
  ASSERT_EQ(items.size(), 3u);
  ASSERT_EQ(items[0].vt, VT_BSTR);
  EXPECT_EQ(SysStringLen(items[0].bstrVal), static_cast<UINT>(kHeaderColumnTextMax));
  for (VARIANT& v : items) VariantClear(&v);
  VariantClear(&r);
}

TEST_F(HeaderMembersTest, SortMarksSetAndRemoved) {
  // The column is kept one higher than its index: 2 is stored as 3 and 0 as 1, so column 0 differs
  // from a missing property, which reads as null.
  EXPECT_EQ(Call(602004, {VInt(2), VInt(1)}), "0");
  EXPECT_EQ(HeaderSortMark(header_, "HEADER::SORTED"), 3);
  EXPECT_EQ(HeaderSortMark(header_, "HEADER::SORTEDMODE"), 1);
  EXPECT_EQ(Call(602004, {VInt(0), VInt(-1)}), "0");
  EXPECT_EQ(HeaderSortMark(header_, "HEADER::SORTED"), 1);
  EXPECT_EQ(HeaderSortMark(header_, "HEADER::SORTEDMODE"), -1);
  // Mode 0 removes both properties, though column 4 is not the one marked.
  EXPECT_EQ(Call(602004, {VInt(4), VInt(0)}), "0");
  EXPECT_EQ(GetPropA(header_, "HEADER::SORTED"), nullptr);
  EXPECT_EQ(GetPropA(header_, "HEADER::SORTEDMODE"), nullptr);
}

}  // namespace header_members_test
