// Copies of positional arguments and their array form.
#include "script/return_data.h"

#include <gtest/gtest.h>
#include <plat/ole.h>

namespace {

// Checks that CopyVariantArgs makes an independent deep copy of an argument block, and that
// SafeArrayFromVariantArgs turns the same kind of block into an array in script order. Both tests
// start from a block built by hand in reverse, with "third" at index 0 and "first" at index 2. The
// block, its copy and the array are released separately, because none of them shares texts with
// another.
VariantArgs* ThreeArgs() {
  // DISPPARAMS order: the last script argument first.
  auto* args = new VariantArgs;
  args->args = static_cast<VARIANT*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 3 * sizeof(VARIANT)));
  args->count = 3;
  args->args[0].vt = VT_BSTR;
  args->args[0].bstrVal = SysAllocString(u"third");
  args->args[1].vt = VT_I4;
  args->args[1].lVal = 2;
  args->args[2].vt = VT_BSTR;
  args->args[2].bstrVal = SysAllocString(u"first");
  return args;
}

TEST(VariantArgsCopy, CopiesEveryItemDeeply) {
  VariantArgs* args = ThreeArgs();
  VariantArgs* copy = CopyVariantArgs(args);
  ASSERT_NE(copy, nullptr);
  ASSERT_EQ(copy->count, 3);
  ASSERT_NE(copy->args, args->args);
  EXPECT_EQ(copy->args[1].vt, VT_I4);
  EXPECT_EQ(copy->args[1].lVal, 2);
  ASSERT_EQ(copy->args[0].vt, VT_BSTR);
  EXPECT_NE(copy->args[0].bstrVal, args->args[0].bstrVal);  // a text of its own
  // The original can go first: the copy's texts stay readable.
  VariantArgs::Delete(args);
  EXPECT_EQ(std::u16string(copy->args[0].bstrVal), u"third");
  EXPECT_EQ(std::u16string(copy->args[2].bstrVal), u"first");
  VariantArgs::Delete(copy);

  // An empty block still gives a copy object, with count 0 and no array; only a null input gives
  // null.
  VariantArgs empty;
  VariantArgs* none = CopyVariantArgs(&empty);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->count, 0);
  EXPECT_EQ(none->args, nullptr);
  VariantArgs::Delete(none);
  EXPECT_EQ(CopyVariantArgs(nullptr), nullptr);
}

TEST(VariantArgsCopy, ArrayFormIsInScriptOrder) {
  VariantArgs* args = ThreeArgs();
  VARIANT out;
  out.vt = VT_I4;  // initialised by the call
  EXPECT_EQ(SafeArrayFromVariantArgs(args->count, args->args, &out), 0);
  ASSERT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
  LONG lo = -1, hi = -1;
  SafeArrayGetLBound(out.parray, 1, &lo);
  SafeArrayGetUBound(out.parray, 1, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 2);
  const char16_t* texts[] = {u"first", nullptr, u"third"};
  for (LONG i = 0; i <= 2; ++i) {
    SCOPED_TRACE(i);
    VARIANT e;
    VariantInit(&e);
    ASSERT_EQ(SafeArrayGetElement(out.parray, &i, &e), S_OK);
    if (texts[i] != nullptr) {
      ASSERT_EQ(e.vt, VT_BSTR);
      EXPECT_EQ(std::u16string(e.bstrVal), texts[i]);
      // Script position i sits at 2 - i in the block: for i = 0 that is args[2], "first".
      EXPECT_NE(e.bstrVal, args->args[2 - i].bstrVal);
    } else {
      ASSERT_EQ(e.vt, VT_I4);
      EXPECT_EQ(e.lVal, 2);
    }
    // SafeArrayGetElement hands out a copy of the element, so each pass has to release its own.
    VariantClear(&e);
  }
  VariantClear(&out);
  VariantArgs::Delete(args);  // the items stayed the caller's

  EXPECT_EQ(SafeArrayFromVariantArgs(0, nullptr, &out), 0);
  ASSERT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
  SafeArrayGetUBound(out.parray, 1, &hi);
  // An array is made even without arguments; an upper bound of -1 over a lower bound of 0 means no
  // elements.
  EXPECT_EQ(hi, -1);
  VariantClear(&out);
}

}  // namespace
