// Handle objects and the handle table without a page: what Id shows per kind,
// the built-in destruction of secure blocks and wrapped shared objects, and
// exactly one destruction when many threads release and close one resource.
#include "script/handle_object.h"

#include "core/heap.h"
#include "script/dispatch.h"
#include "script_fakes.h"

#include <plat/heap.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// SetUp replaces the destroy callback of this kind alone, so the secure-block and shared-object
// tests, which use other kinds, keep their own destruction.
constexpr LONG kRaceKind = kQORHandleKindTrayIcon;
// Atomic because the race test may reach the callback from any of its threads.
std::atomic<int> g_destroys{0};
void CountDestroy(QORHANDLE*) { ++g_destroys; }

class HandleObjectTest : public ComFixture {
 protected:
  void SetUp() override {
    ComFixture::SetUp();
    g_destroys = 0;
    QORHandleKindProcs procs;
    procs.destroy = CountDestroy;
    // Returns the procs that were in place, which TearDown restores so that later tests do not
    // count destructions here.
    previous_ = QORHandleSetKindProcs(kRaceKind, procs);
  }
  void TearDown() override {
    QORHandleSetKindProcs(kRaceKind, previous_);
    ComFixture::TearDown();
  }
  // Differs from Method only in the invoke flag, so a test can show that a member answers a read
  // but not a call, or the reverse.
  static HRESULT Get(CQORDispatchEx* o, DISPID id, VARIANT* out) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return o->InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr);
  }
  static HRESULT Method(CQORDispatchEx* o, DISPID id, VARIANT* out) {
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    return o->InvokeEx(id, 0, DISPATCH_METHOD, &none, out, nullptr, nullptr);
  }
  QORHandleKindProcs previous_;
  // Left empty, so the handle objects are created without a shared member table.
  SharedHandle<DispatchMemberTable> noTable_;
};

TEST_F(HandleObjectTest, IdShowsNumbersButNeverAddresses) {
  // The value is shown when it fits in 32 bits, so 812 stays 812. 0x1234567890 needs 37 bits, and
  // its identity 5 appears instead.
  struct Case {
    LONG kind;
    UINT_PTR value;
    DWORD identity;
    ULONG shown;
  } cases[] = {
      {kQORHandleKindSocket, 812, 812, 812},
      {kQORHandleKindWindowHandle, 0x40, 0x40, 0x40},
      {kQORHandleKindSocket, UINT_PTR{0x1234567890}, 5, 5},  // too wide: the identity
      {kQORHandleKindProfiler, 0x7F0000001000, 31, 31},      // a record address: the identity
  };
  for (const Case& c : cases) {
    CQORDispatchEx* o = QORCreateHandleObject(nullptr, 0, c.kind, c.value, c.identity, noTable_);
    ASSERT_NE(o, nullptr);
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(Get(o, DISPID_QORHANDLE_ID, &v), S_OK);
    EXPECT_EQ(v.vt, VT_UI4);
    EXPECT_EQ(v.ulVal, c.shown) << c.kind;
    // Id is read only; Close and Cancel are calls.
    EXPECT_EQ(Method(o, DISPID_QORHANDLE_ID, &v), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(Get(o, DISPID_QORHANDLE_CLOSE, &v), DISP_E_MEMBERNOTFOUND);
    o->Release();
  }
}

TEST_F(HandleObjectTest, ArgumentsResolveToTheirHandle) {
  CQORDispatchEx* o = QORCreateHandleObject("Resolve me", 3, kQORHandleKindTooltip, 2000, 9, noTable_);
  ASSERT_NE(o, nullptr);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  // The variant borrows the pointer without a reference, so it must not be cleared; o is released
  // directly at the end.
  v.pdispVal = static_cast<IDispatchEx*>(o);
  SharedHandle<QORHANDLE> h;
  QORHandleFromVariant(&h, v);
  ASSERT_TRUE(h.HasObject());
  EXPECT_EQ(h.get()->kind, kQORHandleKindTooltip);
  EXPECT_EQ(h.get()->extra, 3u);
  EXPECT_STREQ(h.get()->name.text(), "Resolve me");
  // Emptied so that the next lookup cannot appear to succeed through the handle found before.
  h.Release();
  // Another class of object is no handle.
  CQORDispatchEx* plain = CQORDispatchEx::New(u"QORBinary", nullptr, QORHandle::LookupName, QORHandle::Invoke, 1);
  // This object uses QORHandle's own lookup and invoke callbacks, which shows that those alone do
  // not make an object a handle.
  v.pdispVal = static_cast<IDispatchEx*>(plain);
  QORHandleFromVariant(&h, v);
  EXPECT_FALSE(h.HasObject());
  plain->Release();
  o->Release();
}

TEST_F(HandleObjectTest, SecureBlocksAreWipedAndFreed) {
  void* block = HeapAllocZero(64);
  std::memcpy(block, "secret", 7);
  CQORDispatchEx* o = QORCreateHandleObject(nullptr, 0, kQORHandleKindSecureBlock, reinterpret_cast<UINT_PTR>(block),
                                            41, noTable_);
  ASSERT_NE(o, nullptr);
  // A size of -1 stands for a block the heap no longer has. Checking before the release shows that
  // the block was live until then.
  EXPECT_NE(HeapBlockSize(block), static_cast<SIZE_T>(-1));
  o->Release();
  // Releasing the last reference frees the block; no Close call is needed.
  EXPECT_EQ(HeapBlockSize(block), static_cast<SIZE_T>(-1));
}

struct Wrapped {
  int value = 7;
};

TEST_F(HandleObjectTest, SharedObjectsLiveAsLongAsTheirHandles) {
  SharedHandle<Wrapped> object(new Wrapped);
  CQORDispatchEx* a = QORCreateSharedHandleObject(0, kQORHandleKindWindow, object, noTable_);
  CQORDispatchEx* b = QORCreateSharedHandleObject(0, kQORHandleKindWindow, object, noTable_);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // One record for both objects keeps one more reference.
  EXPECT_EQ(object.UseCount(), 2);
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(Get(b, DISPID_QORHANDLE_ID, &v), S_OK);
  // For a shared object Id gives its registry number, again not an address.
  EXPECT_EQ(v.ulVal, object.GetRegistryId());
  a->Release();
  // The record lasts as long as one of its handle objects, so the count stays at 2 here and falls
  // to 1 once b is gone too.
  EXPECT_EQ(object.UseCount(), 2);
  b->Release();
  EXPECT_EQ(object.UseCount(), 1);
}

TEST_F(HandleObjectTest, ManyThreadsDestroyOneResourceOnce) {
  constexpr int kHandles = 64;
  // Handles from elsewhere may be in the table already, so the test only requires the count to
  // return to this value.
  const LONG before = QORHandleTableCount();
  for (int round = 0; round < 20; ++round) {
    g_destroys = 0;
    std::vector<CQORDispatchEx*> handles;
    // The 64 handles of a round have the same kind, value and identity, so they name one resource.
    // The identity 500 + round makes it a different one in the next round.
    for (int i = 0; i < kHandles; ++i)
      handles.push_back(QORCreateHandleObject(nullptr, 0, kRaceKind, 0x77, 500 + round, noTable_));
    std::vector<std::thread> threads;
    // Holds the threads back until all four exist, so that their releases overlap.
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        // Thread t takes indices t, t + 4 and so on, 16 apiece, so no handle object is touched by
        // two threads and they compete for the resource alone.
        for (int i = t; i < kHandles; i += 4) {
          // Index 17 falls to thread 1, since 17 = 1 + 4 * 4. It is closed while other handles are
          // being released and then released itself, and the resource must still be destroyed just
          // once.
          if (i == 17) {
            VARIANT r;
            VariantInit(&r);
            Method(handles[i], DISPID_QORHANDLE_CLOSE, &r);
            VariantClear(&r);
          }
          handles[i]->Release();
        }
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(g_destroys.load(), 1) << "round " << round;
  }
  // The table is back at its starting size, so none of the 20 rounds left an entry behind.
  EXPECT_EQ(QORHandleTableCount(), before);
}

}  // namespace
