// Kernel handle table: id shape, stale and forged handles, duplication.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/wait.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/kernel_internal.h"
#include "platform/base/slot_table.h"
#include "tests/testing/eventually.h"

namespace {

// The payload is a number chosen by each test, so a lookup that returned some other entry would
// show up as a wrong v.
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
      // The top two bits carry the range given to the constructor: with range 2, ids run from
      // 0x80000000 up to 0xBFFFFFFF.
      ASSERT_EQ(id >> 30, range) << std::hex << id;
      // Nothing is removed in this loop, so an id seen twice would mean two live entries share it.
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
  // Remove hands back the stored value on success and null when the id is not live, which the
  // second pass below relies on.
  for (uint32_t id : ids) ASSERT_NE(t.Remove(id), nullptr);
  // Churn until every freed slot has been reused at least once.
  std::vector<uint32_t> fresh;
  for (int i = 0; i < 300; ++i) fresh.push_back(t.Insert(std::make_shared<Item>(Item{1000 + i})));
  // An old id must miss in both calls even though its slot holds a new entry. If Remove accepted
  // it, a stale id would delete someone else's value.
  for (uint32_t id : ids) {
    EXPECT_EQ(t.Find(id), nullptr);
    EXPECT_EQ(t.Remove(id), nullptr);
  }
  for (size_t i = 0; i < fresh.size(); ++i) EXPECT_EQ(t.Find(fresh[i])->v, 1000 + static_cast<int>(i));
}

TEST(SlotTable, ForgedValuesFindNothing) {
  plat::SlotTable<Item> t(1);
  uint32_t id = t.Insert(std::make_shared<Item>(Item{7}));
  // Each value differs from the one live id. Adding 1 or 2 breaks the multiple of four, flipping
  // the top bit turns range 1 into range 3, the mask strips the upper bits including the range,
  // and adding 4 gives a well-formed id that was not issued.
  for (uint32_t forged : {0u, id + 1, id + 2, id ^ 0x80000000u, id & 0x000FFFFFu, 0xFFFFFFFCu, id + 4}) {
    EXPECT_EQ(t.Find(forged), nullptr) << std::hex << forged;
  }
  EXPECT_EQ(t.Find(id)->v, 7);
}

TEST(SlotTable, WindowIdsKeepTheSpecialValuesFree) {
  plat::SlotTable<Item, plat::WindowIds> t;
  std::vector<uint32_t> ids;
  // Later rounds insert after everything was removed, so the limits on the id's form are checked
  // for repeated use of the table and not just for its first fill.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 500; ++i) {
      uint32_t id = t.Insert(std::make_shared<Item>(Item{i}));
      ASSERT_NE(id, 0u);
      ASSERT_NE(id, 1u);
      // The low word must stay within 0x10 to 0xFFFE and the top bit must be clear, whatever the
      // rest of the id holds.
      ASSERT_NE(id & 0xFFFFu, 0xFFFFu);
      ASSERT_GE(id & 0xFFFFu, 0x10u);
      ASSERT_EQ(id >> 31, 0u) << std::hex << id;
      ASSERT_EQ(t.Find(id)->v, i);
      ids.push_back(id);
    }
    for (uint32_t id : ids) ASSERT_NE(t.Remove(id), nullptr);
    for (uint32_t id : ids) ASSERT_EQ(t.Find(id), nullptr);
    ids.clear();
  }
  EXPECT_EQ(t.Count(), 0u);
  // By now the table is empty. Among these, 0x0001000F has a low word one below the smallest
  // permitted, and 0x80010010 has a permitted low word but the top bit set.
  for (uint32_t forged : {0u, 1u, 0xFFFFu, 0x0001000Fu, 0x80010010u, 0xFFFFFFFFu}) EXPECT_EQ(t.Find(forged), nullptr);
}

// How a racing reader looks an id up: a reference, in place, or in place by
// a thread that found no free reader record and pins the slot instead.
enum class ReadBy { kReference, kInPlace, kInPlaceWithoutRecord };

class SlotTableRace : public ::testing::TestWithParam<ReadBy> {};

// Readers look ids up while writers remove and reinsert them: a reader sees
// either the live value of that id or nothing, never another entry's value,
// and a value read in place stays in the table until the read ends.
TEST_P(SlotTableRace, LookupsRacingRemovalSeeLiveValuesOrNothing) {
  plat::SlotTable<Item> t(0);
  constexpr int kIds = 64;
  // Entry i of this array always names a value whose v is i, through every reinsertion. A reader
  // can therefore judge a result by its index alone. It may load an id just before that id is
  // removed, in which case finding nothing is correct.
  std::vector<std::atomic<uint32_t>> ids(kIds);
  for (int i = 0; i < kIds; ++i) ids[i] = t.Insert(std::make_shared<Item>(Item{i}));
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<long> hits{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      if (GetParam() == ReadBy::kInPlaceWithoutRecord) plat::slot_readers::t_no_record = true;
      while (!stop.load()) {
        for (int i = 0; i < kIds; ++i) {
          if (GetParam() == ReadBy::kReference) {
            if (auto v = t.Find(ids[i].load())) {
              if (v->v != i) wrong.fetch_add(1);
              // Relaxed order is enough because hits is only a tally and publishes no other data.
              hits.fetch_add(1, std::memory_order_relaxed);
            }
          } else {
            t.Read(ids[i].load(), [&](const Item& v, const std::shared_ptr<Item>& ref) {
              // The table's reference still holds the value being read.
              if (v.v != i || ref.get() != &v || ref.use_count() < 1) wrong.fetch_add(1);
              hits.fetch_add(1, std::memory_order_relaxed);
            });
          }
        }
      }
    });
  // The round count alone could finish before the readers got going, so the loop also waits for
  // 20000 successful lookups to make sure both sides really overlapped.
  for (int round = 0; round < 2000 || hits.load() < 20000; ++round) {
    int i = round % kIds;
    uint32_t old = ids[i].load();
    // Only this thread removes entries, so the id it just loaded is still live and Remove must
    // succeed despite the readers.
    auto v = t.Remove(old);
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->v, i);
    ids[i] = t.Insert(std::make_shared<Item>(Item{i}));
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(hits.load(), 0);
  // Each removal was paired with one insertion, so the table ends at its starting size of 64.
  EXPECT_EQ(t.Count(), static_cast<size_t>(kIds));
}

INSTANTIATE_TEST_SUITE_P(ReadBy, SlotTableRace,
                         ::testing::Values(ReadBy::kReference, ReadBy::kInPlace, ReadBy::kInPlaceWithoutRecord));

// A lookup nested in another keeps the thread reading until the outer one
// ends: a removal of the outer value waits for it.
TEST(SlotTable, RemovalWaitsForTheOuterOfNestedReads) {
  plat::SlotTable<Item> t(0);
  uint32_t outer = t.Insert(std::make_shared<Item>(Item{1}));
  uint32_t inner = t.Insert(std::make_shared<Item>(Item{2}));
  std::atomic<bool> entered{false};
  std::atomic<bool> removed{false};
  // Starts as true so that the test fails if the outer callback never runs to overwrite it.
  bool removedWhileReading = true;
  bool innerFound = false;
  std::thread reader([&] {
    t.Read(outer, [&](const Item&, const std::shared_ptr<Item>&) {
      // The inner read begins and ends while the outer one is open. If its end marked the thread
      // as no longer reading, the removal below could finish too early.
      innerFound = t.Read(inner, [](const Item&, const std::shared_ptr<Item>&) {});
      entered = true;
      // Gives the remover time to get through Remove if it does not wait. The flag is then sampled
      // while the outer value is still being read.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      removedWhileReading = removed.load();
    });
  });
  // The remover starts only once the reader is inside the outer callback; otherwise the removal
  // could win and the outer read would find nothing.
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return entered.load(); }));
  std::thread remover([&] {
    EXPECT_NE(t.Remove(outer), nullptr);
    removed = true;
  });
  // Joining both threads first makes the plain bools they wrote readable here without a lock.
  reader.join();
  remover.join();
  EXPECT_TRUE(innerFound);
  EXPECT_FALSE(removedWhileReading);
  EXPECT_FALSE(t.Read(outer, [](const Item&, const std::shared_ptr<Item>&) {}));
}

TEST(KernelHandles, StaleAndForgedHandlesFailWithInvalidHandle) {
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(ev, nullptr);
  ASSERT_TRUE(CloseHandle(ev));
  // A closed handle, null, two values shaped like ids that name no open handle, and one wider than
  // 32 bits. The low 32 bits of the last are zero, so it must fail whether or not the upper half
  // is looked at.
  const HANDLE bad[] = {ev, nullptr, plat::HandleFromValue(0x1234), plat::HandleFromValue(0x7FFFFFFC),
                        reinterpret_cast<HANDLE>(uintptr_t{0x100000000})};
  for (HANDLE h : bad) {
    // Cleared before each call, so the code read afterwards comes from that call and not from the
    // one before.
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
  // These stay open together, giving the closed handle's slot many chances to be reused before the
  // old value is tried again.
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
  // Both handles are live here, so the refusal can only come from the type of the object behind
  // them.
  EXPECT_FALSE(SetEvent(m));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The same check made directly on the lookup: the event's handle is found as an Event but yields
  // null when a Mutex is asked for.
  EXPECT_EQ(plat::LookupHandle(e, plat::KernelType::Mutex), nullptr);
  EXPECT_NE(plat::LookupHandle(e, plat::KernelType::Event), nullptr);
  CloseHandle(m);
  CloseHandle(e);
}

TEST(KernelHandles, PseudoHandlesCloseAsNoOp) {
  // Pseudo handles are fixed values that stand for the caller's own process or thread, so closing
  // one succeeds with nothing to release.
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(plat::kCurrentProcessPseudo)));
  EXPECT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(plat::kCurrentThreadPseudo)));
}

TEST(KernelHandles, DuplicateSharesTheObjectAndCloseSourceCloses) {
  // Taken before any handle is made, so the later comparison shows that e, d and d2 have all left
  // the table.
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
  // With this flag the call closes d itself while creating d2, so the explicit close that follows
  // must fail.
  ASSERT_TRUE(DuplicateHandle(self, d, self, &d2, 0, FALSE, DUPLICATE_CLOSE_SOURCE));
  SetLastError(0);
  EXPECT_FALSE(CloseHandle(d));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The event is manual reset and was set through d, so finding it still signalled through d2
  // shows that both handles led to the same object.
  EXPECT_EQ(WaitForSingleObject(d2, 0), WAIT_OBJECT_0);
  CloseHandle(d2);
  EXPECT_EQ(plat::OpenHandleCount(), before);

  SetLastError(0);
  HANDLE d3 = nullptr;
  // d2 was closed above, so it serves as a stale source handle, which duplication must refuse.
  EXPECT_FALSE(DuplicateHandle(self, d2, self, &d3, 0, FALSE, DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
