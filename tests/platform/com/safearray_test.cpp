/*
 * Exercises the SAFEARRAY calls: creating vectors and a two-dimensional array, moving elements in
 * and out, locking, copying, resizing and destroying. The tests share no state; arrays are built
 * inside the test that uses them. Ownership is checked from outside, through the reference count
 * of a FakeDispatch and through strings read back after the caller has freed its own copy.
 */
#include <gtest/gtest.h>
#include <plat/ole.h>

#include "platform/com/fake_dispatch.h"

TEST(SafeArray, VariantVectorRoundTrip) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(SafeArrayGetDim(a), 1u);
  VARTYPE vt = 0;
  ASSERT_EQ(SafeArrayGetVartype(a, &vt), S_OK);
  EXPECT_EQ(vt, VT_VARIANT);
  EXPECT_TRUE(a->fFeatures & FADF_VARIANT);

  VARIANT in;
  VariantInit(&in);
  in.vt = VT_BSTR;
  in.bstrVal = SysAllocString(u"text");
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(a, &i, &in), S_OK);
  VariantClear(&in);  // the array holds its own copy

  // VT_UI1 owns no memory, so in can be overwritten freely from here on and needs no clearing at
  // the end.
  in.vt = VT_UI1;
  in.bVal = 200;
  i = 2;
  ASSERT_EQ(SafeArrayPutElement(a, &i, &in), S_OK);

  VARIANT out;
  i = 1;
  ASSERT_EQ(SafeArrayGetElement(a, &i, &out), S_OK);
  ASSERT_EQ(out.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(out.bstrVal), u"text");
  VariantClear(&out);
  i = 2;
  ASSERT_EQ(SafeArrayGetElement(a, &i, &out), S_OK);
  EXPECT_EQ(out.vt, VT_UI1);
  EXPECT_EQ(out.bVal, 200);
  // Slot 0 was never written; a new VT_VARIANT array starts with VT_EMPTY elements.
  i = 0;
  ASSERT_EQ(SafeArrayGetElement(a, &i, &out), S_OK);
  EXPECT_EQ(out.vt, VT_EMPTY);

  // Valid indexes run from 0 to 2, so 3 and -1 lie just outside on either side.
  i = 3;
  EXPECT_EQ(SafeArrayGetElement(a, &i, &out), DISP_E_BADINDEX);
  i = -1;
  EXPECT_EQ(SafeArrayPutElement(a, &i, &in), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);
}

TEST(SafeArray, BoundsAndDimensions) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 5, 4);
  LONG lo = 0, hi = 0;
  ASSERT_EQ(SafeArrayGetLBound(a, 1, &lo), S_OK);
  ASSERT_EQ(SafeArrayGetUBound(a, 1, &hi), S_OK);
  // Four elements from lower bound 5 end at 5 + 4 - 1 = 8.
  EXPECT_EQ(lo, 5);
  EXPECT_EQ(hi, 8);
  // Dimensions are numbered from 1, so 0 is refused, and so is 2 on a vector.
  EXPECT_EQ(SafeArrayGetLBound(a, 0, &lo), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetUBound(a, 2, &hi), DISP_E_BADINDEX);

  BYTE* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(a, reinterpret_cast<void**>(&data)), S_OK);
  for (int k = 0; k < 4; ++k) data[k] = static_cast<BYTE>(k + 1);
  // Accessing the data holds a lock, and a locked array refuses to be destroyed but stays usable.
  EXPECT_EQ(SafeArrayDestroy(a), DISP_E_ARRAYISLOCKED);
  ASSERT_EQ(SafeArrayUnaccessData(a), S_OK);
  EXPECT_EQ(SafeArrayUnlock(a), E_UNEXPECTED);

  // Index 7 is offset 7 - 5 = 2, where the loop stored 2 + 1 = 3.
  LONG idx = 7;
  BYTE b = 0;
  ASSERT_EQ(SafeArrayGetElement(a, &idx, &b), S_OK);
  EXPECT_EQ(b, 3);
  EXPECT_EQ(SafeArrayDestroy(a), S_OK);

  // Each bound is a count followed by a lower bound: the first dimension runs 0 to 1, the second 1
  // to 3.
  SAFEARRAYBOUND two[2] = {{2, 0}, {3, 1}};
  SAFEARRAY* m = SafeArrayCreate(VT_I4, 2, two);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(SafeArrayGetUBound(m, 1, &hi), S_OK);
  EXPECT_EQ(hi, 1);
  ASSERT_EQ(SafeArrayGetLBound(m, 2, &lo), S_OK);
  EXPECT_EQ(lo, 1);
  LONG at[2] = {1, 3};
  LONG v = 42;
  ASSERT_EQ(SafeArrayPutElement(m, at, &v), S_OK);
  LONG got = 0;
  ASSERT_EQ(SafeArrayGetElement(m, at, &got), S_OK);
  EXPECT_EQ(got, 42);
  at[1] = 4;
  EXPECT_EQ(SafeArrayGetElement(m, at, &got), DISP_E_BADINDEX);
  SafeArrayDestroy(m);
}

TEST(SafeArray, ElementsOwnTheirReferences) {
  auto* obj = new FakeDispatch;
  SAFEARRAY* a = SafeArrayCreateVector(VT_DISPATCH, 0, 2);
  LONG i = 0;
  // Interface pointers are passed as they are, not by address. The array adds its own reference to
  // the test's, giving 2.
  ASSERT_EQ(SafeArrayPutElement(a, &i, obj->Dispatch()), S_OK);
  EXPECT_EQ(obj->refs.load(), 2);

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(a, &copy), S_OK);
  EXPECT_EQ(obj->refs.load(), 3);

  IDispatch* got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(copy, &i, &got), S_OK);
  EXPECT_EQ(got, obj->Dispatch());
  got->Release();

  SAFEARRAYBOUND shrink{0, 0};
  ASSERT_EQ(SafeArrayRedim(copy, &shrink), S_OK);  // the dropped element is released
  EXPECT_EQ(obj->refs.load(), 2);
  LONG hi = 0;
  SafeArrayGetUBound(copy, 1, &hi);
  // No elements from lower bound 0 puts the upper bound at 0 - 1.
  EXPECT_EQ(hi, -1);
  SafeArrayDestroy(copy);
  SafeArrayDestroy(a);
  EXPECT_EQ(obj->refs.load(), 1);
  obj->Release();
}

TEST(SafeArray, RedimGrowKeepsElements) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_BSTR, 0, 1);
  LONG i = 0;
  BSTR s = SysAllocString(u"kept");
  SafeArrayPutElement(a, &i, s);
  SysFreeString(s);
  SAFEARRAYBOUND grow{3, 0};
  ASSERT_EQ(SafeArrayRedim(a, &grow), S_OK);
  BSTR got = nullptr;
  ASSERT_EQ(SafeArrayGetElement(a, &i, &got), S_OK);
  EXPECT_EQ(std::u16string(got), u"kept");
  SysFreeString(got);
  // Index 2 exists only since the resize; added BSTR slots read as null.
  i = 2;
  ASSERT_EQ(SafeArrayGetElement(a, &i, &got), S_OK);
  EXPECT_EQ(got, nullptr);
  SafeArrayDestroy(a);
}

TEST(SafeArray, VariantHoldingArrayCopiesDeeply) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, 2);
  VARIANT c;
  VariantInit(&c);
  ASSERT_EQ(VariantCopy(&c, &v), S_OK);
  EXPECT_NE(c.parray, v.parray);
  // The failed clear leaves v holding its array, so it can be unlocked and cleared again. The lock
  // does not concern c, which has an array of its own.
  SafeArrayLock(v.parray);
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  SafeArrayUnlock(v.parray);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(VariantClear(&c), S_OK);
}

TEST(SafeArray, UnsupportedElementTypeGivesNull) {
  EXPECT_EQ(SafeArrayCreateVector(VT_EMPTY, 0, 1), nullptr);
  EXPECT_EQ(SafeArrayCreateVector(static_cast<VARTYPE>(99), 0, 1), nullptr);
}
