/*
 * Checks the helpers that move values between VARIANTs and native C++ types: integers, dispatch
 * pointers, byte arrays, wide text and file times. Conversions with many input types run from
 * tables of cases, while setters and array readers are checked step by step. Ownership is tested
 * along with the values, through reference counts, through buffers the caller frees from the
 * process heap, and through VARIANTs that take over the arrays put into them. Null, empty and
 * mismatched inputs are included, since the helpers answer those with a zero, a null or an empty
 * VARIANT.
 */
#include "script/variant_bridge.h"

#include "core/variant.h"

#include "script_fakes.h"

#include <plat/heap.h>

#include <cmath>
#include <cstring>
#include <string>

namespace variant_bridge_test {

// The whole VARIANT is zeroed before the type is set, so a case that sets no value has a zero or
// null payload and not leftover stack bytes.
VARIANT Make(VARTYPE vt) {
  VARIANT v;
  std::memset(&v, 0, sizeof v);
  v.vt = vt;
  return v;
}

class VariantBridgeTest : public ComFixture {};

// Text is read for 16 characters at most: fifteen zeros and "1234" give 1. Sixteen digits overflow
// a LONG and keep their low 32 bits, so 1234567890123456 becomes 1015724736. A float rounds halves
// to even (2.5 gives 2, 3.5 gives 4) and a negative one gives 0, while a double is cut towards
// zero (-2.7 gives -2). Types outside the conversion, VT_BOOL and VT_UINT among them, give 0.
TEST_F(VariantBridgeTest, VariantToIntTable) {
  // These locals are the targets of the byref cases, so they have to live as long as the table.
  CHAR i1 = -5;
  SHORT i2 = -300;
  BYTE u1 = 200;
  USHORT u2 = 60000;
  LONG i4 = 7;
  FLOAT r4 = 2.5f;
  double r8 = 3.9;
  VARIANT inner = VInt(11);
  struct Case {
    const char* what;
    VARIANT v;
    LONG expected;
  };
  // The setter fills in the union member that matches the type. It is a generic lambda, so each
  // case can pass its own.
  auto with = [](VARTYPE vt, auto setter) {
    VARIANT v = Make(vt);
    setter(v);
    return v;
  };
  Case cases[] = {
      {"text 42abc", VStr(u"42abc"), 42},
      {"text blanks and sign", VStr(u"  -17 "), -17},
      {"text empty", VStr(u""), 0},
      {"text only 16 characters read", VStr(u"0000000000000001234"), 1},
      {"text 16 digits", VStr(u"1234567890123456"), static_cast<LONG>(1234567890123456LL & 0xFFFFFFFF)},
      {"null BSTR", with(VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; }), 0},
      {"bool true", VBool(true), 0},
      {"I1", with(VT_I1, [](VARIANT& v) { v.cVal = -5; }), -5},
      {"I2", with(VT_I2, [](VARIANT& v) { v.iVal = -300; }), -300},
      {"UI1", with(VT_UI1, [](VARIANT& v) { v.bVal = 200; }), 200},
      {"UI2", with(VT_UI2, [](VARIANT& v) { v.uiVal = 60000; }), 60000},
      {"I4", VInt(-9), -9},
      {"UI4 high", with(VT_UI4, [](VARIANT& v) { v.ulVal = 0x80000000u; }), static_cast<LONG>(0x80000000u)},
      {"INT", with(VT_INT, [](VARIANT& v) { v.intVal = 123; }), 123},
      {"R4 -1.5", with(VT_R4, [](VARIANT& v) { v.fltVal = -1.5f; }), 0},
      {"R4 2.5 rounds to even", with(VT_R4, [](VARIANT& v) { v.fltVal = 2.5f; }), 2},
      {"R4 3.5", with(VT_R4, [](VARIANT& v) { v.fltVal = 3.5f; }), 4},
      {"R4 too big", with(VT_R4, [](VARIANT& v) { v.fltVal = 1e10f; }), 0},
      {"R8 -2.7", with(VT_R8, [](VARIANT& v) { v.dblVal = -2.7; }), -2},
      {"R8 2^32 + 5", with(VT_R8, [](VARIANT& v) { v.dblVal = 4294967301.0; }), 5},
      {"R8 NaN", with(VT_R8, [](VARIANT& v) { v.dblVal = std::nan(""); }), 0},
      {"R8 1e300", with(VT_R8, [](VARIANT& v) { v.dblVal = 1e300; }), 0},
      {"byref I1", with(VT_BYREF | VT_I1, [&](VARIANT& v) { v.pcVal = &i1; }), -5},
      {"byref I2", with(VT_BYREF | VT_I2, [&](VARIANT& v) { v.piVal = &i2; }), -300},
      {"byref UI1", with(VT_BYREF | VT_UI1, [&](VARIANT& v) { v.pbVal = &u1; }), 200},
      {"byref UI2", with(VT_BYREF | VT_UI2, [&](VARIANT& v) { v.puiVal = &u2; }), 60000},
      {"byref I4", with(VT_BYREF | VT_I4, [&](VARIANT& v) { v.plVal = &i4; }), 7},
      {"byref R4", with(VT_BYREF | VT_R4, [&](VARIANT& v) { v.pfltVal = &r4; }), 2},
      {"byref R8", with(VT_BYREF | VT_R8, [&](VARIANT& v) { v.pdblVal = &r8; }), 3},
      {"byref null pointer", with(VT_BYREF | VT_I4, [](VARIANT& v) { v.plVal = nullptr; }), 0},
      {"byref variant", with(VT_BYREF | VT_VARIANT, [&](VARIANT& v) { v.pvarVal = &inner; }), 11},
      {"empty", Make(VT_EMPTY), 0},
      {"null", Make(VT_NULL), 0},
      {"UINT", with(VT_UINT, [](VARIANT& v) { v.uintVal = 5; }), 0},
      {"decimal", Make(VT_DECIMAL), 0},
  };
  for (Case& c : cases) {
    EXPECT_EQ(VariantToInt(c.v), c.expected) << c.what;
    // Byref cases point at the locals above and own nothing. The others are cleared because the
    // text cases hold a BSTR.
    if (!(c.v.vt & VT_BYREF)) VariantClear(&c.v);
  }
}

// A dispatch pointer is found by value, by reference and through a referenced VARIANT. An IUnknown
// is accepted only by reference; by value it gives null. Array type bits also give null, even
// combined with VT_DISPATCH.
TEST_F(VariantBridgeTest, VariantGetDispatchTable) {
  RecordingFunction f;
  IDispatch* d = &f;
  IUnknown* u = &f;
  IUnknown* nothing = nullptr;
  VARIANT byValue = VDisp(&f);
  struct Case {
    const char* what;
    VARIANT v;
    bool gives;
  };
  auto with = [](VARTYPE vt, auto setter) {
    VARIANT v = Make(vt);
    setter(v);
    return v;
  };
  Case cases[] = {
      {"dispatch", byValue, true},
      {"null dispatch", with(VT_DISPATCH, [](VARIANT& v) { v.pdispVal = nullptr; }), false},
      {"unknown by value", with(VT_UNKNOWN, [&](VARIANT& v) { v.punkVal = u; }), false},
      {"byref dispatch", with(VT_BYREF | VT_DISPATCH, [&](VARIANT& v) { v.ppdispVal = &d; }), true},
      {"byref unknown", with(VT_BYREF | VT_UNKNOWN, [&](VARIANT& v) { v.ppunkVal = &u; }), true},
      {"byref null unknown", with(VT_BYREF | VT_UNKNOWN, [&](VARIANT& v) { v.ppunkVal = &nothing; }), false},
      {"byref variant", with(VT_BYREF | VT_VARIANT, [&](VARIANT& v) { v.pvarVal = &byValue; }), true},
      {"text", VStr(u"x"), false},
      {"array of dispatch type bits", with(VT_ARRAY | VT_DISPATCH, [](VARIANT& v) { v.parray = nullptr; }), false},
  };
  for (Case& c : cases) {
    // The count is taken afresh for each case, so the check shows that a returned pointer carries
    // exactly one new reference and a refusal adds none.
    const long before = f.refs.load();
    IDispatch* got = VariantGetDispatch(c.v);
    EXPECT_EQ(got, c.gives ? d : nullptr) << c.what;
    EXPECT_EQ(f.refs.load(), before + (c.gives ? 1 : 0)) << c.what;
    if (got) got->Release();
  }
  // Index 7 is the text case, the one entry with a BSTR of its own, so the number must follow if
  // the table is reordered. Entry 0 is a plain copy of byValue and shares its reference, so only
  // byValue is cleared.
  VariantClear(&cases[7].v);
  VariantClear(&byValue);
}

TEST_F(VariantBridgeTest, SettersRefuseNullAndSetTypes) {
  RecordingFunction f;
  EXPECT_EQ(VariantSetBool(nullptr, TRUE), 0);
  EXPECT_EQ(VariantSetInt(nullptr, 1), 0);
  EXPECT_EQ(VariantSetDispatch(nullptr, &f), 0);
  // The refused VariantSetDispatch took no reference, so the count is still the initial 1.
  EXPECT_EQ(f.refs.load(), 1);
  VARIANT v;
  // VariantSetBool turns any non-zero value into VARIANT_TRUE, which is -1, while
  // VariantSetBoolRaw below stores the 5 as it is.
  EXPECT_EQ(VariantSetBool(&v, 5), 1);
  EXPECT_EQ(v.vt, VT_BOOL);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);
  EXPECT_EQ(VariantSetBoolRaw(&v, 5), 1);
  EXPECT_EQ(v.boolVal, 5);
  // The high half comes first: 1 * 4294967296 + 2 = 4294967298. The result is stored as a double.
  EXPECT_EQ(VariantSetUInt64(&v, 1, 2), 1);
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 4294967298.0);
  // A null pointer is not an error here: the setter reports 1 and the VARIANT becomes VT_NULL, not
  // a VT_DISPATCH holding null.
  EXPECT_EQ(VariantSetDispatch(&v, nullptr), 1);
  EXPECT_EQ(v.vt, VT_NULL);
  EXPECT_EQ(VariantSetUnknown(&v, nullptr), 1);
  EXPECT_EQ(v.vt, VT_NULL);
  VARIANT target = VInt(3);
  // The reference borrows target, so v must not be used after target is gone.
  EXPECT_EQ(VariantSetVariantRef(&v, &target), 1);
  EXPECT_EQ(v.vt, VT_BYREF | VT_VARIANT);
  EXPECT_EQ(v.pvarVal, &target);
  EXPECT_EQ(target.lVal, 3);
  // Being numeric here does not mean that VariantToInt converts the type: it gives 0 for both
  // VT_DECIMAL and VT_UINT.
  EXPECT_TRUE(IsNumericVariantType(VT_DECIMAL));
  EXPECT_TRUE(IsNumericVariantType(VT_UINT));
  EXPECT_FALSE(IsNumericVariantType(VT_BOOL));
  EXPECT_FALSE(IsNumericVariantType(VT_BSTR));
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 2);
  VARIANT arr;
  // The VARIANT takes over the array itself, not a copy, so the VariantClear at the end destroys
  // it and bytes needs no destroy call of its own.
  VariantSetByteSafeArray(&arr, bytes);
  void* pointer = VariantGetArrayPointer(&arr);
  EXPECT_EQ(pointer, bytes);
  VARIANT ref = Make(VT_BYREF | VT_VARIANT);
  ref.pvarVal = &arr;
  EXPECT_EQ(VariantGetArrayPointer(&ref), bytes);
  VARIANT arrRef = Make(VT_BYREF | VT_ARRAY | VT_UI1);
  arrRef.pparray = &bytes;
  // For a byref array the result is the address of the caller's SAFEARRAY pointer, one level
  // further out than in the two checks above. Callers have to look at the type word to know which
  // they hold.
  EXPECT_EQ(VariantGetArrayPointer(&arrRef), &bytes);
  EXPECT_EQ(VariantGetArrayPointer(&target), nullptr);
  VariantClear(&arr);
}

TEST_F(VariantBridgeTest, BytesRoundTrip) {
  // Every byte becomes its own VT_UI1 element in an array of VARIANTs, which is why the items are
  // read as VARIANT below.
  SAFEARRAY* array = SafeArrayFromBytes("AB");
  ASSERT_NE(array, nullptr);
  VARIANT v;
  VariantSetVariantSafeArray(&v, array);
  VARIANT* items = nullptr;
  ASSERT_EQ(SafeArrayAccessData(array, reinterpret_cast<void**>(&items)), S_OK);
  EXPECT_EQ(items[0].vt, VT_UI1);
  EXPECT_EQ(items[0].bVal, 65);
  EXPECT_EQ(items[1].bVal, 66);
  // Access locks the array, and a locked array cannot be destroyed, so this has to come before the
  // VariantClear.
  SafeArrayUnaccessData(array);
  LONG count = -1;
  BYTE* bytes = BytesFromSafeArray(&count, v);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(count, 2);
  // Four bytes are compared though count is 2, so two zero bytes must follow the data without
  // being counted.
  EXPECT_EQ(std::memcmp(bytes, "AB\0\0", 4), 0);
  // The buffer comes from the process heap and belongs to the caller, also when count is 0 as in
  // the empty case below.
  HeapFree(GetProcessHeap(), 0, bytes);
  VariantClear(&v);

  // Every byte value but 0 survives; a byte 0 ends the text.
  std::string all;
  // The loop starts at 1 because VariantSetByteArray takes a C string, which gives 255 bytes in
  // all.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  VARIANT full;
  VariantSetByteArray(all.c_str(), &full);
  bytes = BytesFromSafeArray(&count, full);
  ASSERT_EQ(count, 255);
  EXPECT_EQ(std::memcmp(bytes, all.data(), 255), 0);
  HeapFree(GetProcessHeap(), 0, bytes);
  VariantClear(&full);
  VARIANT empty;
  VariantSetByteArray("", &empty);
  bytes = BytesFromSafeArray(&count, empty);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(count, 0);
  HeapFree(GetProcessHeap(), 0, bytes);
  VariantClear(&empty);
  EXPECT_EQ(VariantSetByteArray("x", nullptr), nullptr);
}

// BytesFromSafeArray wants a one-dimensional array whose elements really are VARIANTs, and
// BytesFromByteVector wants VT_UI1 elements. Anything else, a null array included, gives null.
TEST_F(VariantBridgeTest, ByteReadersCheckTypeAndShape) {
  LONG count = 0;
  // Wrong VARIANT types.
  VARIANT text = VStr(u"AB");
  EXPECT_EQ(BytesFromSafeArray(&count, text), nullptr);
  VariantClear(&text);
  VARIANT nullArray = Make(VT_ARRAY | VT_VARIANT);
  EXPECT_EQ(BytesFromSafeArray(&count, nullArray), nullptr);
  // An array of another element type under the VARIANT-array type word.
  VARIANT lying = Make(VT_ARRAY | VT_VARIANT);
  lying.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
  EXPECT_EQ(BytesFromSafeArray(&count, lying), nullptr);
  SafeArrayDestroy(lying.parray);
  // Two dimensions.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  VARIANT twoD = Make(VT_ARRAY | VT_VARIANT);
  twoD.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
  EXPECT_EQ(BytesFromSafeArray(&count, twoD), nullptr);
  VariantClear(&twoD);
  // A non-zero lower bound still reads every element.
  VARIANT shifted = Make(VT_ARRAY | VT_VARIANT);
  // The indexes run from 5 to 7, so a reader that assumed a start at 0 would miss them. The count
  // must come from both bounds.
  shifted.parray = SafeArrayCreateVector(VT_VARIANT, 5, 3);
  BYTE* bytes = BytesFromSafeArray(&count, shifted);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(count, 3);
  HeapFree(GetProcessHeap(), 0, bytes);
  VariantClear(&shifted);

  SAFEARRAY* vector = SafeArrayCreateVector(VT_UI1, 0, 3);
  BYTE* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(vector, reinterpret_cast<void**>(&data)), S_OK);
  // The zero in the middle shows that the length comes from the array bounds and not from a
  // terminator. The four-byte compare below also covers the zero placed after the data.
  data[0] = 1;
  data[1] = 0;
  data[2] = 255;
  SafeArrayUnaccessData(vector);
  bytes = BytesFromByteVector(vector, &count);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(std::memcmp(bytes, "\x01\x00\xff\x00", 4), 0);
  HeapFree(GetProcessHeap(), 0, bytes);
  SafeArrayDestroy(vector);
  SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 0, 3);
  EXPECT_EQ(BytesFromByteVector(ints, &count), nullptr);
  SafeArrayDestroy(ints);
  EXPECT_EQ(BytesFromByteVector(nullptr, &count), nullptr);
}

// The second argument asks for spare units after the text, so the copy can be extended in place.
// For "abc" with 2 the block must have at least 2 * (3 + 2) + 6 = 16 bytes.
TEST_F(VariantBridgeTest, DuplicateWideStringLeavesRoom) {
  EXPECT_EQ(DuplicateWideString(nullptr, 3), nullptr);
  WCHAR* copy = DuplicateWideString(u"abc", 2);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::u16string(copy), u"abc");
  EXPECT_GE(HeapSize(GetProcessHeap(), 0, copy), static_cast<SIZE_T>(2 * (3 + 2) + 6));
  HeapFree(GetProcessHeap(), 0, copy);
}

TEST_F(VariantBridgeTest, FileTimeSetter) {
  VARIANT v;
  EXPECT_EQ(VariantSetFileTime(nullptr, FALSE, 1, 1), 0);
  // A file time of zero is written as all zeros, not as a date in 1601 where the count begins.
  ASSERT_EQ(VariantSetFileTime(&v, FALSE, 0, 0), 1);
  EXPECT_EQ(std::u16string(v.bstrVal), u"00/00/0000 00:00:00");
  VariantClear(&v);
  // 2001-09-09 01:46:40 UTC (epoch 1000000000).
  const uint64_t ft = (1000000000ULL + 11644473600ULL) * 10000000ULL;
  // A FILETIME counts 100 ns steps from 1601, so the epoch seconds are moved by 11644473600 and
  // multiplied by 10000000. The low half is passed before the high half, the reverse of
  // VariantSetUInt64.
  ASSERT_EQ(VariantSetFileTime(&v, FALSE, static_cast<DWORD>(ft), static_cast<DWORD>(ft >> 32)), 1);
  EXPECT_EQ(std::u16string(v.bstrVal), u"09/09/2001 01:46:40");
  VariantClear(&v);
}

// The old content of the destination is overwritten and not freed, so it must own nothing. The
// VT_I4 used here has nothing to lose.
TEST_F(VariantBridgeTest, InitCopyOverwritesWithoutClearing) {
  VARIANT source;
  VariantFromString("abc", &source);
  VARIANT out = Make(VT_I4);
  out.lVal = 3;
  VariantInitCopy(&out, &source);
  ASSERT_EQ(out.vt, VT_BSTR);
  // The text is copied, so the two VARIANTs hold separate strings and each is cleared on its own.
  EXPECT_NE(out.bstrVal, source.bstrVal);
  EXPECT_EQ(std::u16string(out.bstrVal), u"abc");
  VariantClear(&out);
  // No source: the destination is left initialised and empty.
  out = Make(VT_I4);
  VariantInitCopy(&out, nullptr);
  EXPECT_EQ(out.vt, VT_EMPTY);
  // A null destination is tolerated, and source still owns its text afterwards.
  VariantInitCopy(nullptr, &source);
  VariantClear(&source);
}

}  // namespace variant_bridge_test
