/*
 * Tests the helpers that keep COM pointers in the global interface table under a cookie, compare
 * object identity, and manage a pointer held in a slot. The fixture hands the table to the helpers
 * before each of its tests and takes it away afterwards. The other tests need no table and work on
 * fake objects directly. Reference counts read from those fakes show who owns what after a call.
 */
#include "core/comptr.h"

#include <gtest/gtest.h>
#include <plat/testing/com.h>

#include "platform/com/fake_dispatch.h"

namespace comptr_test {

class ComPtrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IGlobalInterfaceTable* git = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IGlobalInterfaceTable, reinterpret_cast<void**>(&git)),
              S_OK);
    QORSetGlobalInterfaceTable(git);
    git->Release();
  }
  void TearDown() override {
    // The helpers' table is unset while COM is still initialised.
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
  }
};

TEST_F(ComPtrTest, RegisterGetRevoke) {
  // Counting the table's entries shows that a null pointer is turned away without adding one.
  size_t entries = plat::testing::GitEntryCount();
  EXPECT_EQ(GITRegisterInterface(nullptr), 0u);
  EXPECT_EQ(plat::testing::GitEntryCount(), entries);  // the table was not called
  EXPECT_EQ(GITGetDispatch(0), nullptr);

  auto* obj = new FakeDispatch;
  DWORD cookie = GITRegisterInterface(obj->Dispatch());
  ASSERT_NE(cookie, 0u);
  // One reference is the test's own, the other is held for the registration.
  EXPECT_EQ(obj->refs.load(), 2);

  IDispatchEx* ex = GITGetDispatchEx(cookie);
  ASSERT_NE(ex, nullptr);
  // The pointers are of different interface types, so identity is compared and not the addresses.
  EXPECT_TRUE(ComIsSameObject(ex, obj->Unknown()));
  ex->Release();
  IUnknown* unk = GITGetUnknown(cookie);
  EXPECT_EQ(unk, obj->Unknown());
  unk->Release();
  EXPECT_EQ(GITGetWebBrowser(cookie), nullptr);  // not supported by the object
  EXPECT_EQ(GITGetHTMLInterface(cookie), nullptr);
  // The two successful gets were released by the test, and the two failed ones left no reference
  // behind.
  EXPECT_EQ(obj->refs.load(), 2);

  EXPECT_TRUE(RevokeGITCookie(cookie));
  EXPECT_FALSE(RevokeGITCookie(cookie));
  EXPECT_EQ(GITGetDispatch(cookie), nullptr);
  // Revoking gave the registration's reference back; the second revoke of the same cookie failed
  // and took nothing more.
  EXPECT_EQ(obj->refs.load(), 1);
  obj->Release();
}

TEST_F(ComPtrTest, NoTableMeansNeutralResults) {
  auto* obj = new FakeDispatch;
  DWORD cookie = GITRegisterInterface(obj->Dispatch());
  // Only the helpers lose the table. The entry stays in it, which is why the cookie can still be
  // revoked once the table is set again.
  QORSetGlobalInterfaceTable(nullptr);
  EXPECT_EQ(GITRegisterInterface(obj->Dispatch()), 0u);
  EXPECT_EQ(GITGetDispatch(cookie), nullptr);
  EXPECT_FALSE(RevokeGITCookie(cookie));
  IGlobalInterfaceTable* git = nullptr;
  CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                   reinterpret_cast<void**>(&git));
  QORSetGlobalInterfaceTable(git);
  git->Release();
  EXPECT_TRUE(RevokeGITCookie(cookie));
  obj->Release();
}

TEST(ComPtr, IdentityComparison) {
  auto* a = new FakeDispatch;
  auto* b = new FakeDispatch;
  IDispatch* disp = a->Dispatch();
  IDispatchEx* ex = a;
  // One object can have different addresses for its different interfaces, so the comparison has to
  // go by COM identity.
  EXPECT_TRUE(ComIsSameObject(disp, ex));
  EXPECT_TRUE(ComIsSameObject(static_cast<IServiceProvider*>(a), disp));
  EXPECT_FALSE(ComIsSameObject(disp, b->Dispatch()));
  EXPECT_FALSE(ComIsSameObject(nullptr, disp));
  EXPECT_FALSE(ComIsSameObject(disp, nullptr));
  // Any reference taken for the comparisons has been given back.
  EXPECT_EQ(a->refs.load(), 1);
  a->Release();
  b->Release();
}

TEST(ComPtr, Slots) {
  auto* a = new FakeDispatch;
  auto* b = new FakeDispatch;
  IDispatch* slot = nullptr;
  EXPECT_EQ(ComPtrAttach(&slot, a->Dispatch()), &slot);
  EXPECT_EQ(slot, a->Dispatch());
  EXPECT_EQ(a->refs.load(), 1);  // attached without a reference of its own: the slot owns a's first

  // An extra reference, so that a wrong release while assigning the slot its own pointer would
  // show in the count and not destroy the object.
  a->AddRef();
  IDispatch* same = ComPtrAssign(&slot, static_cast<IDispatch*>(static_cast<IDispatchEx*>(a)));
  EXPECT_EQ(same, a->Dispatch());
  EXPECT_EQ(a->refs.load(), 2);  // the slot and its reference are unchanged
  a->Release();

  a->AddRef();  // keep a alive after the slot lets it go
  EXPECT_EQ(ComPtrAssign(&slot, b->Dispatch()), b->Dispatch());
  // Replacing the pointer let go of the slot's reference to a, and the one added above remains.
  EXPECT_EQ(a->refs.load(), 1);
  EXPECT_EQ(slot, b->Dispatch());

  b->AddRef();
  EXPECT_EQ(ComPtrRelease(&slot), 1u);
  EXPECT_EQ(slot, nullptr);
  // An already empty slot is accepted and gives 0.
  EXPECT_EQ(ComPtrRelease(&slot), 0u);

  slot = b->Dispatch();
  // The slot is emptied first and its address returned as void**, ready for a call that writes a
  // new pointer there.
  void** out = ComPtrReleaseForOutput(&slot);
  EXPECT_EQ(out, reinterpret_cast<void**>(&slot));
  EXPECT_EQ(slot, nullptr);
  a->Release();
}

}  // namespace comptr_test
