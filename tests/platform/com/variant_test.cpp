/*
 * Tests the VARIANT calls: clearing, copying, converting between types, and the separate Var
 * functions for single conversions. Small helpers build source values, and AsText runs one through
 * VariantChangeType to get text. Text to number is driven by a table whose successful results are
 * converted on to VT_R8, so that one double can stand for any target type. Ownership is followed
 * through the reference count of a FakeDispatch. Destinations are initialised first, because a
 * call releases what they held before.
 */
#include <gtest/gtest.h>
#include <plat/ole.h>

#include <string>

#include "platform/com/fake_dispatch.h"

namespace {

// The result owns a new BSTR, which the caller has to clear.
VARIANT Text(const char16_t* s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}
VARIANT I4(LONG n) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}
VARIANT R8(double d) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = d;
  return v;
}
VARIANT Bool(bool b) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1 with all bits set, so a C++ true, which is 1, cannot be stored directly.
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// The parameter is a plain bitwise copy that shares any string or object with the caller's
// variant, so it must not be cleared here. A null BSTR is read as empty text.
std::u16string AsText(VARIANT v, USHORT flags = 0) {
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(VariantChangeType(&out, &v, flags, VT_BSTR), S_OK);
  std::u16string s = out.bstrVal ? std::u16string(out.bstrVal, SysStringLen(out.bstrVal)) : u"";
  VariantClear(&out);
  return s;
}

}  // namespace

TEST(Variant, ClearReleasesWhatItOwns) {
  auto* obj = new FakeDispatch;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = obj->Dispatch();
  // The clear gives back one reference, so the variant gets one of its own and the test keeps the
  // first.
  obj->AddRef();
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(obj->refs.load(), 1);

  // A reference owns nothing.
  IDispatch* slot = obj->Dispatch();
  v.vt = VT_BYREF | VT_DISPATCH;
  v.ppdispVal = &slot;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj->refs.load(), 1);

  v.vt = 15;  // no such type
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  obj->Release();
}

TEST(Variant, CopyIsDeepAndCopyIndFollowsTheReference) {
  auto* obj = new FakeDispatch;
  VARIANT src = Text(u"abc");
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(std::u16string(dst.bstrVal), u"abc");

  VARIANT d;
  VariantInit(&d);
  d.vt = VT_DISPATCH;
  d.pdispVal = obj->Dispatch();
  ASSERT_EQ(VariantCopy(&dst, &d), S_OK);  // the old BSTR in dst is freed
  // Copying an object shares it and adds a reference, 1 to 2. The variant d only borrows the
  // test's reference and is therefore never cleared.
  EXPECT_EQ(obj->refs.load(), 2);
  VariantClear(&dst);

  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &src;
  // A plain copy keeps the reference, so dst points at src and owns nothing. VariantCopyInd
  // follows it instead and gives dst its own string.
  ASSERT_EQ(VariantCopy(&dst, &ref), S_OK);
  EXPECT_EQ(dst.vt, VT_BYREF | VT_VARIANT);
  EXPECT_EQ(dst.pvarVal, &src);
  ASSERT_EQ(VariantCopyInd(&dst, &ref), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  VariantClear(&dst);

  LONG n = 9;
  // Retargeting ref without clearing it is fine, since a by-reference variant owns nothing.
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &n;
  ASSERT_EQ(VariantCopyInd(&dst, &ref), S_OK);
  EXPECT_EQ(dst.vt, VT_I4);
  EXPECT_EQ(dst.lVal, 9);
  VariantClear(&src);
  obj->Release();
}

// One row of the table: the text, the type asked for, the expected code and the number expected
// back. Failing rows do not use value.
struct NumberCase {
  const char16_t* text;
  VARTYPE target;
  HRESULT hr;
  double value;
};

TEST(VariantChangeType, TextToNumberTable) {
  // Malformed text gives a type mismatch, while a well-formed number out of range gives an
  // overflow: 4294967295 still fits VT_UI4 and 4294967296 does not. Blanks are accepted around a
  // number but not inside it. Exponents work for integer targets too, so 1.5e3 becomes 1500.
  const NumberCase cases[] = {
      {u"12.5", VT_R8, S_OK, 12.5},
      {u"  -42  ", VT_I4, S_OK, -42},
      {u"\t+7", VT_I2, S_OK, 7},
      {u"&HFF", VT_I4, S_OK, 255},
      {u"&hff", VT_UI1, S_OK, 255},
      {u"1.5e3", VT_I4, S_OK, 1500},
      {u".5", VT_R8, S_OK, 0.5},
      {u"5.", VT_R8, S_OK, 5},
      {u"2.5", VT_I4, S_OK, 2},   // half to even
      {u"3.5", VT_I4, S_OK, 4},
      {u"-2.5", VT_I4, S_OK, -2},
      {u"0.5", VT_UI1, S_OK, 0},
      {u"4294967295", VT_UI4, S_OK, 4294967295.0},
      {u"4294967296", VT_UI4, DISP_E_OVERFLOW, 0},
      {u"2147483648", VT_I4, DISP_E_OVERFLOW, 0},
      {u"-2147483648", VT_I4, S_OK, -2147483648.0},
      {u"256", VT_UI1, DISP_E_OVERFLOW, 0},
      {u"-1", VT_UI4, DISP_E_OVERFLOW, 0},
      {u"1e999", VT_R8, DISP_E_OVERFLOW, 0},
      {u"1e39", VT_R4, DISP_E_OVERFLOW, 0},
      {u"", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"   ", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {u"12abc", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"1 2", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"&H", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"&HFG", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"1e", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {u".", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {u"--1", VT_I4, DISP_E_TYPEMISMATCH, 0},
      {u"nan", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {u"inf", VT_R8, DISP_E_TYPEMISMATCH, 0},
      {u"\u0661", VT_I4, DISP_E_TYPEMISMATCH, 0},  // non-ASCII digit
  };
  for (const NumberCase& c : cases) {
    // Narrowing is good enough for a label in failure messages; U+0661 shows up there as its low
    // byte, the letter a.
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    VARIANT src = Text(c.text);
    VARIANT dst;
    VariantInit(&dst);
    HRESULT hr = VariantChangeType(&dst, &src, 0, c.target);
    EXPECT_EQ(hr, c.hr);
    if (hr == S_OK) {
      EXPECT_EQ(dst.vt, c.target);
      VARIANT r8;
      VariantInit(&r8);
      // Converting on to VT_R8 reads whichever member the target type filled, so one comparison
      // serves the integer and floating types alike.
      ASSERT_EQ(VariantChangeType(&r8, &dst, 0, VT_R8), S_OK);
      EXPECT_DOUBLE_EQ(r8.dblVal, c.value);
    } else {
      EXPECT_EQ(dst.vt, VT_EMPTY);
    }
    // Only src owns memory here; dst holds a number or nothing.
    VariantClear(&src);
  }
}

TEST(VariantChangeType, NumbersAndBooleansToText) {
  EXPECT_EQ(AsText(R8(0.1)), u"0.1");
  EXPECT_EQ(AsText(R8(1e21)), u"1E+21");
  EXPECT_EQ(AsText(R8(-2.5)), u"-2.5");
  // Text carries at most 15 significant digits, which also hides the binary rounding error of 0.1.
  EXPECT_EQ(AsText(R8(1.0 / 3)), u"0.333333333333333");
  EXPECT_EQ(AsText(I4(-17)), u"-17");
  VARIANT u;
  VariantInit(&u);
  u.vt = VT_UI4;
  // All bits set must print as the unsigned 4294967295, not as -1.
  u.ulVal = 0xFFFFFFFFu;
  EXPECT_EQ(AsText(u), u"4294967295");
  // A boolean becomes its numeric value, -1 for true, unless VARIANT_ALPHABOOL asks for the words.
  EXPECT_EQ(AsText(Bool(true)), u"-1");
  EXPECT_EQ(AsText(Bool(false)), u"0");
  EXPECT_EQ(AsText(Bool(true), VARIANT_ALPHABOOL), u"True");
  EXPECT_EQ(AsText(Bool(false), VARIANT_ALPHABOOL), u"False");
  VARIANT empty;
  VariantInit(&empty);
  EXPECT_EQ(AsText(empty), u"");
}

TEST(VariantChangeType, BooleansEmptyNullAndRanges) {
  VARIANT dst;
  VariantInit(&dst);
  // The words are matched in any case and with blanks around them; numeric text is accepted as
  // well, as the next source shows.
  VARIANT t = Text(u" true ");
  ASSERT_EQ(VariantChangeType(&dst, &t, 0, VT_BOOL), S_OK);
  EXPECT_EQ(dst.boolVal, VARIANT_TRUE);
  VariantClear(&t);
  t = Text(u"0");
  ASSERT_EQ(VariantChangeType(&dst, &t, 0, VT_BOOL), S_OK);
  EXPECT_EQ(dst.boolVal, VARIANT_FALSE);
  VariantClear(&t);
  t = Text(u"maybe");
  EXPECT_EQ(VariantChangeType(&dst, &t, 0, VT_BOOL), DISP_E_TYPEMISMATCH);
  VariantClear(&t);

  VARIANT b = Bool(true);
  ASSERT_EQ(VariantChangeType(&dst, &b, 0, VT_I4), S_OK);
  EXPECT_EQ(dst.lVal, -1);

  VARIANT empty;
  VariantInit(&empty);
  ASSERT_EQ(VariantChangeType(&dst, &empty, 0, VT_I4), S_OK);
  EXPECT_EQ(dst.vt, VT_I4);
  EXPECT_EQ(dst.lVal, 0);

  VARIANT null;
  VariantInit(&null);
  // VT_EMPTY above counts as 0, but VT_NULL has no numeric value and is refused.
  null.vt = VT_NULL;
  EXPECT_EQ(VariantChangeType(&dst, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);

  VARIANT u;
  VariantInit(&u);
  u.vt = VT_UI4;
  u.ulVal = 0xFFFFFFFFu;
  // 4294967295 is above 2147483647, the largest VT_I4.
  EXPECT_EQ(VariantChangeType(&dst, &u, 0, VT_I4), DISP_E_OVERFLOW);

  VARIANT r = R8(-0.5);
  ASSERT_EQ(VariantChangeType(&dst, &r, 0, VT_UI4), S_OK);  // rounds to 0 before the range check
  EXPECT_EQ(dst.ulVal, 0u);
}

TEST(VariantChangeType, ByReferenceSourcesAndInPlace) {
  VARIANT inner = Text(u"12.5");
  VARIANT ref;
  VariantInit(&ref);
  // The conversion looks through the reference to the text in inner, which stays the owner and is
  // not changed.
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &inner;
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantChangeType(&dst, &ref, 0, VT_R8), S_OK);
  EXPECT_DOUBLE_EQ(dst.dblVal, 12.5);

  BSTR s = SysAllocString(u"7");
  VARIANT bref;
  VariantInit(&bref);
  bref.vt = VT_BYREF | VT_BSTR;
  bref.pbstrVal = &s;
  ASSERT_EQ(VariantChangeType(&dst, &bref, 0, VT_I2), S_OK);
  EXPECT_EQ(dst.iVal, 7);
  SysFreeString(s);

  // dst == src: the text is freed and replaced by the number.
  ASSERT_EQ(VariantChangeType(&inner, &inner, 0, VT_I4), S_OK);
  EXPECT_EQ(inner.vt, VT_I4);
  // 12.5 lies halfway between two integers and goes to the even one.
  EXPECT_EQ(inner.lVal, 12);
}

TEST(VariantChangeType, DispatchSourceReadsItsValue) {
  auto* obj = new FakeDispatch;
  VARIANT val = I4(31);
  obj->SetValue(val);
  VARIANT d;
  VariantInit(&d);
  d.vt = VT_DISPATCH;
  d.pdispVal = obj->Dispatch();
  VARIANT dst;
  VariantInit(&dst);
  // The object itself has no text form, so its value, 31, is fetched and that is converted.
  ASSERT_EQ(VariantChangeType(&dst, &d, 0, VT_BSTR), S_OK);
  EXPECT_EQ(std::u16string(dst.bstrVal), u"31");
  VariantClear(&dst);
  // VARIANT_NOVALUEPROP forbids fetching the value, which leaves nothing that could become a
  // number.
  EXPECT_EQ(VariantChangeType(&dst, &d, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  // Asking for VT_UNKNOWN keeps the object instead of reading its value. The result carries a
  // reference that the clear gives back, so the count ends at 1.
  ASSERT_EQ(VariantChangeType(&dst, &d, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(dst.punkVal, obj->Unknown());
  VariantClear(&dst);
  EXPECT_EQ(obj->refs.load(), 1);
  obj->Release();
}

TEST(VarFunctions, NamedEntriesShareTheConverter) {
  LONG l = 0;
  ULONG u = 0;
  EXPECT_EQ(VarI4FromI1(-3, &l), S_OK);
  EXPECT_EQ(l, -3);
  EXPECT_EQ(VarUI4FromUI1(250, &u), S_OK);
  EXPECT_EQ(u, 250u);
  EXPECT_EQ(VarI4FromI2(-300, &l), S_OK);
  EXPECT_EQ(l, -300);
  EXPECT_EQ(VarUI4FromUI2(65535, &u), S_OK);
  EXPECT_EQ(u, 65535u);
  EXPECT_EQ(VarUI4FromR4(2.5f, &u), S_OK);
  EXPECT_EQ(u, 2u);
  // Rounding to -2 still leaves a negative number, which no unsigned type can hold.
  EXPECT_EQ(VarUI4FromR4(-1.5f, &u), DISP_E_OVERFLOW);
  EXPECT_EQ(VarI4FromStr(u"&H10", 1033, 0, &l), S_OK);
  EXPECT_EQ(l, 16);
  double d = 0;
  EXPECT_EQ(VarR8FromStr(u"x", 1033, 0, &d), DISP_E_TYPEMISMATCH);
  BSTR b = nullptr;
  EXPECT_EQ(VarBstrFromBool(VARIANT_TRUE, 1033, VARIANT_ALPHABOOL, &b), S_OK);
  EXPECT_EQ(std::u16string(b), u"True");
  SysFreeString(b);
}
