/*
 * Builds script result objects and argument lists from native code, then reads them back through
 * dispatch calls and VARIANT types. A result object comes from QORCreateReturnObject, takes named
 * values through the QORReturnAdd calls and is read by a name lookup followed by a property get.
 * Argument lists are filled by position, turned into arrays, and can become values of a result
 * object themselves. RecordingFunction's reference count is the probe for ownership: the tests
 * compare it before and after a release, a replacement or a clear. Whatever Read returns belongs
 * to the test, so strings, arrays and objects need a VariantClear before the variable is reused.
 */
#include "script/return_data.h"

#include "script/variant_bridge.h"
#include "script_fakes.h"

#include <plat/heap.h>

#include <string>
#include <vector>

namespace return_data_test {

class ReturnDataTest : public ComFixture {
 protected:
  // Resolves the name case sensitively, then gets the value by its id. The VARIANT goes out as a
  // plain copy, so its string, array or reference passes to the caller, who must clear it.
  static VARIANT Read(CQORDispatchEx* r, const WCHAR* name, HRESULT expected = S_OK) {
    VARIANT v;
    VariantInit(&v);
    DISPID id = 0;
    Bstr b(name);
    EXPECT_EQ(r->GetDispID(b, fdexNameCaseSensitive, &id), S_OK);
    // The get passes no DISPPARAMS at all; a result object has to accept that for a plain property
    // read.
    EXPECT_EQ(r->InvokeEx(id, 0, DISPATCH_PROPERTYGET, nullptr, &v, nullptr, nullptr), expected);
    return v;
  }
  static std::vector<VARIANT> Items(const VARIANT& array) {
    std::vector<VARIANT> out;
    // Any other type gives an empty vector, so the size checks in the tests also catch a value
    // that is not an array of VARIANTs.
    if (array.vt != (VT_ARRAY | VT_VARIANT)) return out;
    VARIANT* data = nullptr;
    SafeArrayAccessData(array.parray, reinterpret_cast<void**>(&data));
    // Counts elements from the start of the data, so the array's lower bound does not matter. Only
    // the first dimension is read.
    for (ULONG i = 0; i < array.parray->rgsabound[0].cElements; ++i) out.push_back(data[i]);
    SafeArrayUnaccessData(array.parray);
    return out;  // shallow views: valid while the array lives
  }
};

TEST_F(ReturnDataTest, EveryBuilder) {
  RecordingFunction f;
  CQORDispatchEx* r = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  // Any non-zero value has to come back as VARIANT_TRUE, not as the 7 passed in.
  QORReturnAddBool(r, u"b", 7);
  QORReturnAddInt(r, u"i", -4);
  QORReturnAddUInt(r, u"u", 0xFFFFFFFFu);
  QORReturnAddDouble(r, u"d", 1.25);
  QORReturnAddString(r, u"s", "caf\xe9");
  QORReturnAddString(r, u"s0", nullptr);
  QORReturnAddBSTR(r, u"w", u"wide");
  QORReturnAddNull(r, u"n");
  QORReturnAddDispatch(r, u"o", &f);
  QORReturnAddDispatch(r, u"o0", nullptr);
  VARIANT source = VInt(99);
  QORReturnAddVariant(r, u"v", &source);
  QORReturnAddFileTime(r, u"t0", 0, 0);
  // The high half is 1 and the low half is 5, so the value is 1 * 4294967296 + 5 = 4294967301.
  // That is too big for 32 bits, hence the VT_R8 checked below.
  QORReturnAddCacheLocalFileSize(r, 1, 5);
  SAFEARRAY* bytes = SafeArrayCreateVector(VT_UI1, 0, 3);
  QORReturnAddBinary(r, u"bin", bytes);
  QORReturnAddBinary(r, u"bin0", nullptr);
  QORReturnAddHex(0xBEEF, r, u"hex", u"0x");
  // The prefix has 30 characters and the number 8 digits, 38 together. The text is cut at 32,
  // which leaves room for just two of the digits.
  QORReturnAddHex(0xFFFFFFFF, r, u"hexcut", u"012345678901234567890123456789");
  // The literal's own terminator follows the last written zero, so the list ends in two zeros and
  // yields two items.
  QORReturnAddStringList(r, u"list", "one\0two\0");
  // An empty first text still counts as an item: the result is an array with one empty string, not
  // an empty array.
  QORReturnAddStringList(r, u"list0", "\0");

  VARIANT v = Read(r, u"b");
  EXPECT_EQ(v.vt, VT_BOOL);
  EXPECT_EQ(v.boolVal, VARIANT_TRUE);
  v = Read(r, u"i");
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, -4);
  v = Read(r, u"u");
  EXPECT_EQ(v.vt, VT_UI4);
  EXPECT_EQ(v.ulVal, 0xFFFFFFFFu);
  v = Read(r, u"d");
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 1.25);
  v = Read(r, u"s");
  EXPECT_EQ(std::u16string(v.bstrVal), u"caf\u00e9");  // Windows-1252 text
  VariantClear(&v);
  v = Read(r, u"s0");
  EXPECT_EQ(std::u16string(v.bstrVal), u"");
  VariantClear(&v);
  v = Read(r, u"w");
  EXPECT_EQ(std::u16string(v.bstrVal), u"wide");
  VariantClear(&v);
  v = Read(r, u"n");
  EXPECT_EQ(v.vt, VT_NULL);
  v = Read(r, u"o");
  ASSERT_EQ(v.vt, VT_DISPATCH);
  EXPECT_EQ(v.pdispVal, static_cast<IDispatch*>(&f));
  // Gives back the reference that Read obtained; otherwise the count taken at the end would
  // include it.
  VariantClear(&v);
  v = Read(r, u"o0");
  EXPECT_EQ(v.vt, VT_NULL);
  v = Read(r, u"v");
  EXPECT_EQ(v.lVal, 99);
  v = Read(r, u"t0");
  EXPECT_EQ(std::u16string(v.bstrVal), u"00/00/0000 00:00:00");
  VariantClear(&v);
  v = Read(r, u"CacheLocalFileSize");
  EXPECT_EQ(v.vt, VT_R8);
  EXPECT_EQ(v.dblVal, 4294967301.0);
  v = Read(r, u"bin");
  EXPECT_EQ(v.vt, VT_ARRAY | VT_UI1);
  VariantClear(&v);
  v = Read(r, u"bin0");
  EXPECT_EQ(v.vt, VT_NULL);
  v = Read(r, u"hex");
  EXPECT_EQ(std::u16string(v.bstrVal), u"0xbeef");
  VariantClear(&v);
  v = Read(r, u"hexcut");
  EXPECT_EQ(std::u16string(v.bstrVal), u"012345678901234567890123456789ff");  // 32 characters
  VariantClear(&v);
  v = Read(r, u"list");
  std::vector<VARIANT> items = Items(v);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::u16string(items[0].bstrVal), u"one");
  EXPECT_EQ(std::u16string(items[1].bstrVal), u"two");
  VariantClear(&v);
  v = Read(r, u"list0");
  items = Items(v);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::u16string(items[0].bstrVal), u"");
  VariantClear(&v);

  // Adding to a null object is allowed and answers 0.
  EXPECT_EQ(QORReturnAddInt(nullptr, u"x", 1), 0);
  // By now the copies read above are cleared, so the difference after Release is exactly the
  // reference the result object held.
  const long held = f.refs.load();
  r->Release();
  EXPECT_EQ(f.refs.load(), held - 1);
}

// A result object only answers property gets for its own values. Calls, construction, gets without
// a place for the result and foreign ids each have to fail with the right code.
TEST_F(ReturnDataTest, ResultObjectsRefuseMethodsAndNew) {
  // The two fives are compared under QORRESULT_EQUAL: they match, so the object reports success
  // although its error code is not zero.
  CQORDispatchEx* r = QORCreateReturnObject(nullptr, 5, 5, 0, QORRESULT_EQUAL);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->errorCode(), 5u);
  QORReturnAddInt(r, u"Size", 4);
  DISPID id = 0;
  Bstr size(u"Size");
  ASSERT_EQ(r->GetDispID(size, 0, &id), S_OK);
  EXPECT_TRUE(QORIsMemberIdRange(id));
  VARIANT v;
  Args none;
  EXPECT_EQ(r->InvokeEx(id, 0, DISPATCH_METHOD, none.Method(), &v, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  // The get flag alone would succeed for this id; combined with the method flag the request is
  // still refused.
  EXPECT_EQ(r->InvokeEx(id, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, none.Method(), &v, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(r->InvokeEx(id, 0, DISPATCH_PROPERTYGET, none.Method(), nullptr, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  // Construction fails with DISP_E_EXCEPTION, unlike the other refusals here, which answer
  // DISP_E_MEMBERNOTFOUND.
  EXPECT_EQ(r->InvokeEx(DISPID_VALUE, 0, DISPATCH_CONSTRUCT, none.Method(), &v, nullptr, nullptr),
            DISP_E_EXCEPTION);
  // Ids that are not this object's values: enumeration positions, other objects' values.
  EXPECT_EQ(r->InvokeEx(0, 0, DISPATCH_PROPERTYGET, none.Method(), &v, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(r->InvokeEx(3, 0, DISPATCH_PROPERTYGET, none.Method(), &v, nullptr, nullptr), DISP_E_MEMBERNOTFOUND);
  CQORDispatchEx* other = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  // The id is live at this point but belongs to r, so an object must check that an id is its own
  // before it answers.
  EXPECT_EQ(other->InvokeEx(id, 0, DISPATCH_PROPERTYGET, none.Method(), &v, nullptr, nullptr),
            DISP_E_MEMBERNOTFOUND);
  other->Release();
  r->Release();
  // After the object is gone its value ids are no longer live.
  EXPECT_EQ(QORMemberIdFind(static_cast<DWORD>(id), nullptr, nullptr, 0), nullptr);
}

TEST_F(ReturnDataTest, ReplacingAValueFreesTheOldOne) {
  RecordingFunction f;
  CQORDispatchEx* r = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  // Taken before the first add, so ids + 1 at the end shows that two adds under one name leave a
  // single live id.
  const std::size_t ids = QORMemberIdCount();
  QORReturnAddDispatch(r, u"x", &f);
  // Includes the reference held by the value x. Overwriting x with an integer must drop it at
  // once, not when the object is released.
  const long held = f.refs.load();
  QORReturnAddInt(r, u"x", 1);
  EXPECT_EQ(f.refs.load(), held - 1);
  EXPECT_EQ(QORMemberIdCount(), ids + 1);
  VARIANT v = Read(r, u"x");
  EXPECT_EQ(v.lVal, 1);
  r->Release();
}

TEST_F(ReturnDataTest, ArgumentListPositionsAndArrays) {
  JSARRAY list;
  QORArgListAddInt(&list, 1, QORARG_END);
  QORArgListAddInt(&list, 2, QORARG_END);
  // The list goes from 1,2 to 0,1,2 here, and the next insert makes it 0,1,9,2. The null is then
  // appended as the fifth entry.
  QORArgListAddInt(&list, 0, 0);  // in front
  QORArgListAddInt(&list, 9, 2);  // before the item at index 2
  QORArgListAddNull(&list);
  ASSERT_EQ(QORArgListCount(&list), 5);
  std::vector<LONG> values;
  // Stops before the fifth entry, which is VT_NULL and carries no number.
  for (LONG i = 0; i < 4; ++i) values.push_back(QORArgListAt(&list, i)->lVal);
  EXPECT_EQ(values, (std::vector<LONG>{0, 1, 9, 2}));
  EXPECT_EQ(QORArgListAt(&list, 4)->vt, VT_NULL);
  EXPECT_EQ(QORArgListFirst(&list)->lVal, 0);

  VARIANT array;
  VariantInit(&array);
  // The list is used again after this array is cleared, so the conversion must leave the list's
  // own entries intact.
  QORArgListToSafeArray(&list, &array);
  EXPECT_EQ(Items(array).size(), 5u);
  VariantClear(&array);

  JSARRAY empty;
  // An empty list becomes VT_EMPTY instead of an array of length zero; readers of array results
  // have to expect that.
  QORArgListToSafeArray(&empty, &array);
  EXPECT_EQ(array.vt, VT_EMPTY);
  EXPECT_EQ(QORArgListToSafeArray(&empty, nullptr), nullptr);
  EXPECT_EQ(QORArgListFirst(&empty), nullptr);

  // A list added to a list becomes one nested array entry; its items are not spliced in.
  QORArgListAddArgList(&empty, &list);
  VARIANT* nested = QORArgListFirst(&empty);
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->vt, VT_ARRAY | VT_VARIANT);
  // Setting replaces the whole content: five entries become one.
  QORArgListSetUInt(&list, 42);
  ASSERT_EQ(QORArgListCount(&list), 1);
  EXPECT_EQ(QORArgListFirst(&list)->vt, VT_UI4);

  RecordingFunction f;
  QORArgListAddDispatch(&list, &f, QORARG_END);
  QORArgListAddDispatch(&list, nullptr, QORARG_END);
  EXPECT_EQ(QORArgListAt(&list, 2)->vt, VT_NULL);
  // One reference is the function's own and one is held by the list; clearing the list returns the
  // second.
  EXPECT_EQ(f.refs.load(), 2);
  QORArgListClear(&list);
  EXPECT_EQ(f.refs.load(), 1);
  EXPECT_EQ(QORArgListCount(&list), 0);

  CQORDispatchEx* r = QORCreateReturnObject(nullptr, 0, 0, 0, QORRESULT_EQUAL);
  QORReturnAddArgList(r, u"none", &list);
  VARIANT v = Read(r, u"none");
  EXPECT_EQ(v.vt, VT_EMPTY);
  QORArgListAddString(&list, "a");
  // A list with one entry stays an array of one and is not unwrapped to the bare value.
  QORReturnAddArgListVariant(r, u"one", &list);
  v = Read(r, u"one");
  EXPECT_EQ(Items(v).size(), 1u);
  VariantClear(&v);
  r->Release();

  LLList* texts = LLListCreate(nullptr);
  LLListInsertString(texts, "x", 0, nullptr, nullptr, 0);
  LLListInsertString(texts, "y", 1, nullptr, nullptr, 0);
  JSARRAY strings;
  QORArgListAddStrings(&strings, texts);
  ASSERT_EQ(QORArgListCount(&strings), 2);
  EXPECT_EQ(std::u16string(QORArgListAt(&strings, 1)->bstrVal), u"y");
  LLListDelete(texts);
}

// Each letter names the type of one argument. The builder answers null when letters and values
// disagree in type or number, so callers must check the result.
TEST_F(ReturnDataTest, BuildArgumentsChecksLettersAgainstValues) {
  // A leading < takes no value and reverses the order, which is how DISPPARAMS stores arguments:
  // the 2 for u lands at index 0 and the 1 for i at index 1.
  VariantArgs* args = QORBuildVariantArgs("<iu", {1, 2});
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(args->count, 2);
  EXPECT_EQ(args->args[0].vt, VT_UI4);
  EXPECT_EQ(args->args[0].ulVal, 2u);
  EXPECT_EQ(args->args[1].vt, VT_I4);
  EXPECT_EQ(args->args[1].lVal, 1);
  VariantArgs::Delete(args);

  RecordingFunction f;
  VARIANT value = VInt(5);
  // Eleven letters use only nine values, because n and x produce VT_NULL and VT_EMPTY without
  // taking one.
  args = QORBuildVariantArgs("bdgnorsuvwx", {1, 2, 2.5, static_cast<IDispatch*>(&f), &value, "t", 3u, &value,
                                             u"w"});
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(args->count, 11);
  const VARTYPE types[] = {VT_BOOL, VT_I4, VT_R8, VT_NULL, VT_DISPATCH, VT_BYREF | VT_VARIANT, VT_BSTR,
                           VT_UI4,  VT_I4, VT_BSTR, VT_EMPTY};
  for (int i = 0; i < 11; ++i) EXPECT_EQ(args->args[i].vt, types[i]) << i;
  // The letter r stores the address of the caller's VARIANT, so that VARIANT must outlive the
  // arguments. The letter v, given the same pointer, yields the contents as VT_I4.
  EXPECT_EQ(args->args[5].pvarVal, &value);
  EXPECT_EQ(f.refs.load(), 2);
  VariantArgs::Delete(args);
  EXPECT_EQ(f.refs.load(), 1);

  JSARRAY* list = QORBuildArgList("so", {"", nullptr});
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(QORArgListCount(list), 2);
  EXPECT_EQ(QORArgListAt(list, 0)->vt, VT_BSTR);
  EXPECT_EQ(std::u16string(QORArgListAt(list, 0)->bstrVal), u"");
  EXPECT_EQ(QORArgListAt(list, 1)->vt, VT_NULL);
  JSARRAY::Delete(list);

  // Values that do not fit their letters build nothing.
  EXPECT_EQ(QORBuildVariantArgs("i", {"text"}), nullptr);
  EXPECT_EQ(QORBuildVariantArgs("s", {5}), nullptr);
  EXPECT_EQ(QORBuildVariantArgs("o", {&value}), nullptr);
  // The numbers must agree both ways: one value too few fails, and so does one too many on the
  // next line.
  EXPECT_EQ(QORBuildVariantArgs("ii", {1}), nullptr);
  EXPECT_EQ(QORBuildVariantArgs("i", {1, 2}), nullptr);
  // The explicit count of 2 disagrees with the single letter and value, which is refused as well.
  EXPECT_EQ(QORBuildArguments(2, "i", {1}), nullptr);
}

TEST_F(ReturnDataTest, VariantArgsFromDispParamsSkipsNamedArguments) {
  VARIANT values[3] = {VInt(10), VInt(20), VInt(30)};
  DISPID named = DISPID_THIS;
  // DISPPARAMS keeps named arguments at the front of the array, so the one named argument owns the
  // 10. The positional values 20 and 30 remain, in their stored order.
  DISPPARAMS params{values, &named, 3, 1};
  VariantArgs* args = VariantArgsFromDispParams(&params);
  ASSERT_EQ(args->count, 2);
  EXPECT_EQ(args->args[0].lVal, 20);
  EXPECT_EQ(args->args[1].lVal, 30);
  VariantArgs::Delete(args);
  // Null parameters still give an object, with a count of zero, that has to be deleted like any
  // other.
  args = VariantArgsFromDispParams(nullptr);
  EXPECT_EQ(args->count, 0);
  VariantArgs::Delete(args);
}

TEST_F(ReturnDataTest, VariantReferenceEntrySeesLaterChanges) {
  VARIANT target;
  VariantInit(&target);
  target.vt = VT_I4;
  target.lVal = 1;
  JSARRAY list;
  QORArgListAddInt(&list, 7, QORARG_END);
  // The entry holds only the target's address, so the target must stay alive as long as the entry
  // is used.
  QORArgListAddVariantRef(&list, &target);
  ASSERT_EQ(QORArgListCount(&list), 2);
  VARIANT* entry = QORArgListAt(&list, 1);
  ASSERT_EQ(entry->vt, VT_BYREF | VT_VARIANT);
  EXPECT_EQ(entry->pvarVal, &target);
  target.lVal = 5;
  EXPECT_EQ(entry->pvarVal->lVal, 5);
  // Clearing the list leaves the referenced value alone.
  QORArgListClear(&list);
  EXPECT_EQ(target.vt, VT_I4);
  EXPECT_EQ(target.lVal, 5);
}

}  // namespace return_data_test
