// VARIANT holders made usable on the calling thread.
#include "ui/variant_handle.h"

#include "core/comptr.h"

#include <gtest/gtest.h>
#include <plat/guids.h>
#include <plat/testing/com.h>

#include <thread>

#include "platform/com/fake_dispatch.h"

namespace variant_handle_test {

// Each test runs inside its own COM apartment with a real global interface table installed, which
// the code under test needs to park interface pointers.
class VariantHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                               reinterpret_cast<void**>(&git)),
              S_OK);
    QORSetGlobalInterfaceTable(git);
    git->Release();
  }
  void TearDown() override {
    // The table is withdrawn before COM shuts down on this thread, the reverse of the order in
    // SetUp.
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
  }
};

TEST_F(VariantHandle, ParkedDispatchAndCopiedValues) {
  auto* obj = new FakeDispatch;
  VARIANT d;
  VariantInit(&d);
  d.vt = VT_DISPATCH;
  d.pdispVal = obj;
  VariantHolder* holder = VariantDupHeap(d);
  // A nonzero cookie shows that the object was parked in the table.
  ASSERT_NE(holder->cookie, 0u);
  VARIANT out;
  VariantCopyFromHandle(&out, holder);
  EXPECT_EQ(out.vt, VT_DISPATCH);
  EXPECT_EQ(out.pdispVal, static_cast<IDispatch*>(obj));  // the owner's own thread gets the object
  VariantClear(&out);
  VariantHolderFree(holder);
  // Back to the test's own reference: clearing the copy and freeing the holder gave up theirs.
  EXPECT_EQ(obj->refs.load(), 1);
  obj->Release();

  VARIANT n;
  VariantInit(&n);
  n.vt = VT_I4;
  n.lVal = 42;
  holder = VariantDupHeap(n);
  VariantCopyFromHandle(&out, holder);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 42);
  VariantHolderFree(holder);
  // The variant still holds 42 here, so VT_EMPTY proves that a null holder overwrites it.
  VariantCopyFromHandle(&out, nullptr);
  EXPECT_EQ(out.vt, VT_EMPTY);
  VariantCopyFromHandle(nullptr, nullptr);
}

}  // namespace variant_handle_test
