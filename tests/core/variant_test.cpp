/*
 * Checks how VARIANT values are turned into numbers, text, paths, booleans and colours, and how
 * they are kept on the heap. The conversion tests build values with small helpers, and the text
 * results are heap blocks that the caller frees. Tests that expand variables fill the global
 * variable list and must empty it again, because it is shared by the whole process. The holder
 * tests need COM and a global interface table, which their fixture sets up first: an object is
 * parked in that table under a cookie, while other values are copied into the holder.
 */
#include "core/variant.h"

#include "core/comptr.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/pathurl.h"
#include "core/text.h"
#include "core/vars.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/com.h>

#include <cmath>
#include <cstring>
#include <string>

#include "platform/com/fake_dispatch.h"

namespace {

// VariantInit sets only the type, so the payload is cleared by hand. Each type then starts as 0 or
// a null pointer, which several tests use as their input.
VARIANT Of(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.llVal = 0;
  v.vt = vt;
  return v;
}
// The variant owns the new BSTR, so the caller has to clear it.
VARIANT Text(const char16_t* s) {
  VARIANT v = Of(VT_BSTR);
  v.bstrVal = SysAllocString(s);
  return v;
}
// Frees the converted text and keeps a null result apart from an empty one: null becomes "(null)".
// HeapFree accepts a null block.
std::string Take(char* text) {
  std::string s = text ? text : "(null)";
  HeapFree(GetProcessHeap(), 0, text);
  return s;
}

}  // namespace

TEST(VariantConvert, ToDoubleTable) {
  VARIANT text = Text(u"12.5");
  // Only points at text and owns nothing, so text is the one that gets cleared, and it must
  // outlive this reference.
  VARIANT ref = Of(VT_BYREF | VT_VARIANT);
  ref.pvarVal = &text;
  EXPECT_DOUBLE_EQ(VariantToDouble(ref), 12.5);
  BSTR three = SysAllocString(u"3");
  VARIANT bstrRef = Of(VT_BYREF | VT_BSTR);
  bstrRef.pbstrVal = &three;
  EXPECT_DOUBLE_EQ(VariantToDouble(bstrRef), 3);

  VARIANT v = Of(VT_I1);
  v.cVal = -3;
  EXPECT_DOUBLE_EQ(VariantToDouble(v), -3);
  v = Of(VT_UI2);
  v.uiVal = 65535;
  EXPECT_DOUBLE_EQ(VariantToDouble(v), 65535);
  v = Of(VT_UI4);
  v.ulVal = 0xFFFFFFFFu;
  // The 32 bits are read as signed, so 0xFFFFFFFF gives -1. The 16-bit 65535 above keeps its
  // unsigned value.
  EXPECT_DOUBLE_EQ(VariantToDouble(v), -1);
  v = Of(VT_R4);
  v.fltVal = 2.5f;
  EXPECT_DOUBLE_EQ(VariantToDouble(v), 2.5);  // single precision is converted
  v = Of(VT_BOOL);
  v.boolVal = VARIANT_TRUE;
  EXPECT_DOUBLE_EQ(VariantToDouble(v), -1);  // the OLE value of true
  v.boolVal = VARIANT_FALSE;
  EXPECT_DOUBLE_EQ(VariantToDouble(v), 0);
  LONG seven = 7;
  v = Of(VT_BYREF | VT_I4);
  v.plVal = &seven;
  EXPECT_DOUBLE_EQ(VariantToDouble(v), 7);
  double d = -0.25;
  v = Of(VT_BYREF | VT_R8);
  v.pdblVal = &d;
  EXPECT_DOUBLE_EQ(VariantToDouble(v), -0.25);
  EXPECT_DOUBLE_EQ(VariantToDouble(Of(VT_EMPTY)), 0);
  EXPECT_DOUBLE_EQ(VariantToDouble(Of(VT_NULL)), 0);
  EXPECT_DOUBLE_EQ(VariantToDouble(Of(VT_DISPATCH)), 0);
  EXPECT_DOUBLE_EQ(VariantToDouble(Of(VT_DATE)), 0);
  VARIANT empty = Text(u"");
  EXPECT_DOUBLE_EQ(VariantToDouble(empty), 0);
  VariantClear(&empty);
  VariantClear(&text);
  SysFreeString(three);
}

TEST(VariantConvert, ToAnsiAndUtf8) {
  VARIANT text = Text(u"12.5");
  VARIANT ref = Of(VT_BYREF | VT_VARIANT);
  ref.pvarVal = &text;
  EXPECT_EQ(Take(VariantToAnsi(ref, 0)), "12.5");
  EXPECT_EQ(Take(VariantToAnsi(Of(VT_NULL), 0)), "");
  // A type without a text form gives a null pointer, while VT_NULL gives an allocated empty text.
  // Callers can tell the two apart.
  EXPECT_EQ(Take(VariantToAnsi(Of(VT_I4), 0)), "(null)");
  EXPECT_EQ(Take(VariantToAnsi(Of(VT_BSTR), 0)), "");  // a null BSTR gives an empty text

  char* spare = VariantToAnsi(text, 10);
  // Four characters, ten spare bytes and the terminator: at least 15 bytes.
  EXPECT_GE(HeapSize(GetProcessHeap(), 0, spare), 4u + 10u + 1u);
  HeapFree(GetProcessHeap(), 0, spare);

  VARIANT accented = Text(u"a\u00e7\u00e3o");
  // The ANSI text uses one byte for each accented letter and the UTF-8 text below uses two.
  EXPECT_EQ(Take(VariantToAnsi(accented, 0)), "a\xe7\xe3o");
  EXPECT_EQ(Take(VariantToUtf8(accented, 0)), "a\xc3\xa7\xc3\xa3o");
  EXPECT_EQ(Take(VariantToUtf8(Of(VT_R8), 0)), "(null)");
  VariantClear(&accented);
  VariantClear(&text);
}

TEST(VariantConvert, ExpandedStringTrimsAndExpands) {
  // The token in the text is %app%; the leading '!' of the list name is not part of it.
  ASSERT_NE(LLListInsertString(GlobalVariableList(), "!%app%", 0x7FFFFFFF, StrDupEx("Demo", 0), nullptr,
                               LLITEM_PARAM_HEAP),
            nullptr);
  VARIANT text = Text(u" \tname=%app%  ");
  EXPECT_EQ(Take(VariantToExpandedString(0, text)), "name=Demo");
  VariantClear(&text);
  LLListClear(GlobalVariableList(), TRUE);
  EXPECT_EQ(Take(VariantToExpandedString(0, Of(VT_I4))), "(null)");
}

// A resolver standing in for start-up's: relative paths go below C:\app.
BOOL ResolveBelowApp(char** path, DWORD* capacity) {
  // FALSE leaves the path and its block untouched, for paths that are already complete.
  if (IsLocalPathA(*path) || IsWebURLA(*path)) return FALSE;
  std::string full = std::string("C:\\app\\") + *path;
  // The old block is freed only after full has copied its text. The new block has no spare room:
  // "img\a.png" becomes 16 characters with a capacity of 17, so the spare bytes checked in the
  // test below must be added by VariantToPath.
  HeapFree(GetProcessHeap(), 0, *path);
  *path = StrDupEx(full.c_str(), 0);
  *capacity = static_cast<DWORD>(full.size() + 1);
  return TRUE;
}

TEST(VariantConvert, ToPathExpandsResolvesAndNormalises) {
  ASSERT_NE(LLListInsertString(GlobalVariableList(), "!%sub%", 0x7FFFFFFF, StrDupEx("img", 0), nullptr,
                               LLITEM_PARAM_HEAP),
            nullptr);
  // The resolver is shared by the whole process, so the previous one is kept and put back at the
  // end.
  QORPathResolver previous = QORSetPathResolver(ResolveBelowApp);
  // With url set, the "qor:" prefix is dropped and the slashes turn into backslashes; without it
  // the same text stays as it is. A web address gets forward slashes instead, and variables are
  // expanded in both kinds.
  struct {
    const char16_t* text;
    BOOL url;
    const char* path;
  } cases[] = {
      {u"%sub%\\a.png", FALSE, "C:\\app\\img\\a.png"},
      {u"qor:C:/dir/a.txt", TRUE, "C:\\dir\\a.txt"},
      {u"qor:C:/dir/a.txt", FALSE, "qor:C:/dir/a.txt"},
      {u"http:\\\\h\\%sub%", TRUE, "http://h/img"},
  };
  for (auto& c : cases) {
    VARIANT text = Text(c.text);
    char* path = VariantToPath(text, 16, c.url);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, c.path);
    EXPECT_GE(HeapSize(GetProcessHeap(), 0, path), std::strlen(path) + 1 + 16) << c.path;
    HeapFree(GetProcessHeap(), 0, path);
    VariantClear(&text);
  }
  // Empty and non-text values come back as VariantToAnsi gives them.
  EXPECT_EQ(Take(VariantToPath(Of(VT_NULL), 0, TRUE)), "");
  EXPECT_EQ(Take(VariantToPath(Of(VT_I4), 0, TRUE)), "(null)");
  // Without a resolver the path is only expanded.
  QORSetPathResolver(nullptr);
  VARIANT text = Text(u"%sub%\\b.png");
  EXPECT_EQ(Take(VariantToPath(text, 0, FALSE)), "img\\b.png");
  VariantClear(&text);
  QORSetPathResolver(previous);
  LLListClear(GlobalVariableList(), TRUE);
}

TEST(VariantConvert, ToBoolTable) {
  // Words are compared without regard to case. Of these texts only "no", "false" and the empty one
  // are false, so "0" counts as true although the integer 0 does not.
  struct {
    const char16_t* text;
    BOOL expected;
  } texts[] = {{u"yes", TRUE}, {u"No", FALSE}, {u"", FALSE}, {u"maybe", TRUE},
               {u"TRUE", TRUE}, {u"false", FALSE}, {u"0", TRUE}};
  for (auto& t : texts) {
    VARIANT v = Text(t.text);
    EXPECT_EQ(VariantToBool(v), t.expected) << std::string(t.text, t.text + std::char_traits<char16_t>::length(t.text));
    VariantClear(&v);
  }
  VARIANT v = Of(VT_I4);
  EXPECT_FALSE(VariantToBool(v));
  v.lVal = 5;
  EXPECT_TRUE(VariantToBool(v));
  v = Of(VT_R8);
  v.dblVal = 0.4;  // the integer value is 0
  EXPECT_FALSE(VariantToBool(v));
  v.dblVal = 2.7;
  EXPECT_TRUE(VariantToBool(v));
  EXPECT_FALSE(VariantToBool(Of(VT_DISPATCH)));
  EXPECT_FALSE(VariantToBool(Of(VT_EMPTY)));
  VARIANT_BOOL b = VARIANT_TRUE;
  v = Of(VT_BYREF | VT_BOOL);
  v.pboolVal = &b;
  EXPECT_TRUE(VariantToBool(v));
}

TEST(VariantConvert, Colours) {
  VARIANT c = Text(u"#102030");
  // The text is in red, green, blue order and the result has blue highest: 10 20 30 becomes
  // 0x302010. Without an alpha part, FF is added.
  EXPECT_EQ(VariantToColorBGR(c), 0xFF302010u);
  VariantClear(&c);
  c = Text(u"#80102030");
  EXPECT_EQ(VariantToColorBGR(c), 0x80302010u);
  VariantClear(&c);
  c = Text(u"Transparent");
  EXPECT_EQ(VariantToColorBGR(c), 0u);
  VariantClear(&c);
  VARIANT n = Of(VT_I4);
  n.lVal = 0x11223344;
  // Integers go through the same swap: alpha 11 stays in place, while 22 33 44 becomes 44 33 22.
  EXPECT_EQ(VariantToColorBGR(n), 0x11443322u);
  EXPECT_EQ(ParseColorBGR("#102030"), 0xFF302010u);
}

TEST(VariantConvert, FromString) {
  VARIANT v;
  // v is not initialised here, so the function must fill it without clearing an old value first.
  ASSERT_TRUE(VariantFromString("ab\xe7", &v));
  ASSERT_EQ(v.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(v.bstrVal), u"ab\u00e7");
  VariantClear(&v);
  ASSERT_TRUE(VariantFromString(nullptr, &v));
  // A null text gives an allocated BSTR of length 0, not a null one.
  ASSERT_NE(v.bstrVal, nullptr);
  EXPECT_EQ(SysStringLen(v.bstrVal), 0u);
  VariantClear(&v);
  EXPECT_FALSE(VariantFromString("x", nullptr));
}

class VariantHolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)),
              S_OK);
    QORSetGlobalInterfaceTable(git);
    // Gives up the local reference at once. The tests go on using the table through the holder
    // functions, so it must stay usable without this pointer.
    git->Release();
  }
  void TearDown() override {
    // The table is dropped while COM is still running, so this must come before CoUninitialize.
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
  }
};

TEST_F(VariantHolderTest, DispatchIsParkedInTheTable) {
  auto* obj = new FakeDispatch;
  // Compared with later counts as a difference, so entries that were already in the table do not
  // matter.
  size_t entries = plat::testing::GitEntryCount();
  VARIANT d = Of(VT_DISPATCH);
  d.pdispVal = obj->Dispatch();
  VariantHolder* holder = VariantDupHeap(d);
  EXPECT_EQ(holder->value.vt, VT_EMPTY);
  EXPECT_NE(holder->cookie, 0u);
  EXPECT_EQ(plat::testing::GitEntryCount(), entries + 1);
  IDispatch* back = GITGetDispatch(holder->cookie);
  EXPECT_EQ(back, obj->Dispatch());
  // GITGetDispatch hands out a reference of its own. Without this release the final check for a
  // count of 1 would fail.
  back->Release();
  // Saved now because the holder is gone after the free, and the old cookie must be shown to lead
  // nowhere.
  DWORD cookie = holder->cookie;
  VariantHolderFree(holder);
  EXPECT_EQ(plat::testing::GitEntryCount(), entries);
  EXPECT_EQ(GITGetDispatch(cookie), nullptr);
  EXPECT_EQ(obj->refs.load(), 1);
  obj->Release();
}

TEST_F(VariantHolderTest, OtherValuesAreCopied) {
  VARIANT t = Text(u"kept");
  VariantHolder* holder = VariantDupHeap(t);
  // The original is cleared before the copy is read, which proves that the holder has its own
  // string.
  VariantClear(&t);
  ASSERT_EQ(holder->value.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(holder->value.bstrVal), u"kept");
  EXPECT_EQ(holder->cookie, 0u);
  EXPECT_EQ(VariantHolderRelease(holder), 1);
  EXPECT_EQ(VariantHolderRelease(nullptr), 0);
}

TEST_F(VariantHolderTest, ListItemDestroyCallbackFreesTheHolder) {
  auto* obj = new FakeDispatch;
  VARIANT d = Of(VT_DISPATCH);
  d.pdispVal = obj->Dispatch();
  LLListHolder holder{};
  LLListCreate(&holder);
  LLITEM* item = LLListInsert(holder.list, nullptr, 0, 0, VariantDupHeap(d), nullptr, LLITEM_POINTER);
  ASSERT_NE(item, nullptr);
  // Tells the list how to free the parameter. Removing the item then frees the holder and takes
  // the object out of the table.
  item->destroy = &LLItemDestroyVariantHolder;
  // One reference belongs to the test and one to the table entry. Removing the item has to bring
  // the count back to 1.
  EXPECT_EQ(obj->refs.load(), 2);
  LLListHolderRemoveAt(&holder, 0);
  EXPECT_EQ(obj->refs.load(), 1);
  LLListDelete(holder.list);
  obj->Release();
}
