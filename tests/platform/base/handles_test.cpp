// Kernel handle table: id shape, stale and forged handles, duplication.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/wait.h>

#include <set>

namespace {

struct Item {
  int v;
};

TEST(SlotTable, IdsAreNonZeroMultiplesOfFourInTheirRange) {
  for (unsigned range = 0; range < 4; ++range) {
    plat::SlotTable<Item> t(range);
    std::set<uint32_t> seen;
    for (int i = 0; i < 1000; ++i) {
      uint32_t id = t.Insert(std::make_shared<Item>(Item{i}));
      ASSERT_NE(id, 0u);
      ASSERT_NE(id, 0xFFFFFFFFu);
      ASSERT_EQ(id % 4, 0u);
      ASSERT_EQ(id >> 30, range) << std::hex << id;
      ASSERT_TRUE(seen.insert(id).second);
      ASSERT_EQ(t.Find(id)->v, i);
    }
    EXPECT_EQ(t.Count(), 1000u);
  }
}

TEST(SlotTable, StaleIdIsRefusedAfterSlotReuse) {
  plat::SlotTable<Item> t(0);
  std::vector<uint32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(t.Insert(std::make_shared<Item>(Item{i})));
  for (uint32_t id : ids) ASSERT_NE(t.Remove(id), nullptr);
  // Churn until every freed slot has been reused at least once.
  std::vector<uint32_t> fresh;
  for (int i = 0; i < 300; ++i) fresh.push_back(t.Insert(std::make_shared<Item>(Item{1000 + i})));
  for (uint32_t id : ids) {
    EXPECT_EQ(t.Find(id), nullptr);
    EXPECT_EQ(t.Remove(id), nullptr);
  }
  for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(t.Find(fresh[i])->v, 1000 + static_cast<int>(i));
}

TEST(SlotTable, ForgedValuesFindNothing) {
  plat::SlotTable<Item> t(1);
  uint32_t id = t.Insert(std::make_shared<Item>(Item{7}));
  for (uint32_t forged : {0u, id + 1, id + 2, id ^ 0x80000000u, id & 0x000FFFFFu, 0xFFFFFFFCu, id + 4}) {
    EXPECT_EQ(t.Find(forged), nullptr) << std::hex << forged;
  }
  EXPECT_EQ(t.Find(id)->v, 7);
}

TEST(KernelHandles, StaleAndForgedHandlesFailWithInvalidHandle) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  ASSERT_TRUE(CloseHandle(ev));
  const HANDLE bad[] = {ev, nullptr, plat::HandleFromValue(0x1234), plat::HandleFromValue(0x7FFFFFFC),
                        reinterpret_cast<HANDLE>(uintptr_t{0x100000000})};
  for (HANDLE h : bad) {
    SetLastError(0);
    EXPECT_FALSE(SetEvent(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
}

TEST(KernelHandles, NewHandleDoesNotReviveAClosedOne) {
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(a));
  std::vector<HANDLE> later;
  for (int i = 0; i < 200; ++i) later.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  for (HANDLE h : later) EXPECT_NE(h, a);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(a));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  for (HANDLE h : later) CloseHandle(h);
}

TEST(KernelHandles, TypeMismatchIsInvalidHandle) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_FALSE(SetEvent(m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(plat::LookupHandle(e, plat::KernelType::Mutex), nullptr);
  EXPECT_NE(plat::LookupHandle(e, plat::KernelType::Event), nullptr);
  CloseHandle(m);
  CloseHandle(e);
}

TEST(KernelHandles, PseudoHandlesCloseAsNoOp) {
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(plat::kCurrentProcessPseudo)));
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(plat::kCurrentThreadPseudo)));
}

TEST(KernelHandles, DuplicateSharesTheObjectAndCloseSourceCloses) {
  size_t before = plat::OpenHandleCount();
  HANDLE self = reinterpret_cast<HANDLE>(plat::kCurrentProcessPseudo);
  HANDLE e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE d = nullptr;
  ASSERT_TRUE(DuplicateHandle(self, e, self, &d, 0, FALSE, DUPLICATE_SAME_ACCESS));
  ASSERT_NE(d, e);
  ASSERT_TRUE(CloseHandle(e));
  ASSERT_TRUE(SetEvent(d));  // the object outlives the first handle
  EXPECT_EQ(WaitForSingleObject(d, 0), WAIT_OBJECT_0);

  HANDLE d2 = nullptr;
  ASSERT_TRUE(DuplicateHandle(self, d, self, &d2, 0, FALSE, DUPLICATE_CLOSE_SOURCE));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(d2, 0), WAIT_OBJECT_0);
  CloseHandle(d2);
  EXPECT_EQ(plat::OpenHandleCount(), before);

  SetLastError(0);
  HANDLE d3 = nullptr;
  EXPECT_FALSE(DuplicateHandle(self, d2, self, &d3, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
