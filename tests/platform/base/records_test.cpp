// Registry of live records: membership, size, tag prefix, and drop on free.
#include <plat/heap.h>
#include <plat/records.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// A sample record to register. The tag array holds 64 characters plus a terminator, and body gives
// the tests an address inside the record that is not its start.
struct Record {
  char tag[65];
  int32_t instance;
  int32_t refs;
  char body[40];
};

// Allocates a zeroed block, writes the tag into it and registers the block's start under the same
// tag. strncpy copies at most 64 characters, so the zeroed last byte of the array still ends a
// longer tag. The caller owns the block; freeing it with HeapFree also drops the registration.
Record* NewRecord(const char* tag) {
  auto* r = static_cast<Record*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Record) + 2));
  std::strncpy(r->tag, tag, 64);
  plat::RegisterRecord(r, sizeof(Record), tag);
  return r;
}

// A check passes when the address is exactly a registered one, the size asked is no larger than
// the registered size, and the tag asked is a prefix of the registered tag. Each false row breaks
// one of these rules or passes null.
TEST(Records, PointerChecksRejectWhatIsNotALiveRecordOfTheType) {
  Record* r = NewRecord("+LLITEM");
  // Carries the right tag in its own memory but is never registered, so a check that merely read
  // the tag at the address would wrongly accept it.
  Record unregistered{};
  std::strcpy(unregistered.tag, "+LLITEM");
  struct Case {
    const char* name;
    const void* addr;
    size_t size;
    const char* tag;
    bool live;
  } cases[] = {
      {"registered, exact tag", r, sizeof(Record), "+LLITEM", true},
      {"registered, shorter size asked", r, 8, "+LLITEM", true},
      {"registered, tag prefix", r, sizeof(Record), "+LLIT", true},
      {"null", nullptr, sizeof(Record), "+LLITEM", false},
      {"null tag", r, sizeof(Record), nullptr, false},
      {"unregistered address", &unregistered, sizeof(Record), "+LLITEM", false},
      {"interior address", r->body, 8, "+LLITEM", false},
      {"wrong tag", r, sizeof(Record), "+QORTIMER", false},
      {"tag differs in last letter", r, sizeof(Record), "+LLITEN", false},
      {"tag longer than registered", r, sizeof(Record), "+LLITEMX", false},
      {"larger than registered", r, sizeof(Record) + 1, "+LLITEM", false},
      {"garbage", reinterpret_cast<const void*>(uintptr_t{0xdeadbeef0}), 4, "+LLITEM", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plat::IsLiveRecord(c.addr, c.size, c.tag), c.live);
  }
  // The block is still allocated here, so the false result below comes from the unregistering
  // alone and not from the free.
  plat::UnregisterRecord(r);
  EXPECT_FALSE(plat::IsLiveRecord(r, sizeof(Record), "+LLITEM"));
  HeapFree(GetProcessHeap(), 0, r);
}

// The prefix rule works in one direction: the tag asked for may be shorter than the registered
// one, but not longer.
TEST(Records, RegisteredTagWithMoreLettersPassesAPrefixCheck) {
  Record* r = NewRecord("+LLITEMEXTRA");
  EXPECT_TRUE(plat::IsLiveRecord(r, sizeof(Record), "+LLITEM"));
  EXPECT_FALSE(plat::IsLiveRecord(r, sizeof(Record), "+LLITEMEXTRAS"));
  HeapFree(GetProcessHeap(), 0, r);
}

TEST(Records, TagsAreComparedOnTheirFirst64Characters) {
  std::string tag70 = "+" + std::string(69, 'T');
  // Shares the first 64 characters with tag70 and differs from the 65th on, so both must match the
  // same record.
  std::string other70 = tag70.substr(0, 64) + "XXXXXX";
  Record* r = NewRecord(tag70.c_str());
  EXPECT_TRUE(plat::IsLiveRecord(r, sizeof(Record), tag70.c_str()));
  EXPECT_TRUE(plat::IsLiveRecord(r, sizeof(Record), other70.c_str()));
  // This tag is 1 + 62 + 1 = 64 characters long, so its U sits at the last position that is still
  // compared and the check must fail.
  EXPECT_FALSE(plat::IsLiveRecord(r, sizeof(Record), ("+" + std::string(62, 'T') + "U").c_str()));
  HeapFree(GetProcessHeap(), 0, r);
}

TEST(Records, FormattedTagMayBeATemporary) {
  Record* r = static_cast<Record*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Record)));
  {
    std::string tag = "+QORHSMARSHAL" + std::string("0000ABCD");
    plat::RegisterRecord(r, sizeof(Record), tag.c_str());
    // Overwrites the characters before the string is destroyed. Had the registry kept the caller's
    // pointer instead of a copy, the check below would meet x's or freed memory.
    tag.assign(tag.size(), 'x');
  }
  EXPECT_TRUE(plat::IsLiveRecord(r, sizeof(Record), "+QORHSMARSHAL0000ABCD"));
  HeapFree(GetProcessHeap(), 0, r);
}

TEST(Records, FreeingTheBlockDropsEveryRecordInsideIt) {
  // The count covers the whole process, so the tests compare it with a starting value rather than
  // with zero.
  size_t before = plat::LiveRecordCount();
  auto* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 1000));
  // Several records in one block, one of them an interior record (tag after other fields).
  plat::RegisterRecord(block, 100, "+QORTIMER");
  plat::RegisterRecord(block + 200, 100, "+CQORBehavior");
  // Bytes 900 to 999, so this record ends exactly at the end of the block.
  plat::RegisterRecord(block + 900, 100, "+QORSIP");
  EXPECT_EQ(plat::LiveRecordCount(), before + 3);
  EXPECT_TRUE(plat::IsLiveRecord(block + 200, 100, "+CQORBehavior"));
  // An explicitly unregistered record leaves the others in place.
  plat::UnregisterRecord(block + 900);
  EXPECT_TRUE(plat::IsLiveRecord(block, 100, "+QORTIMER"));
  // Two records are left at this point, one at the start and one at offset 200; a single free must
  // drop both.
  HeapFree(GetProcessHeap(), 0, block);
  EXPECT_FALSE(plat::IsLiveRecord(block, 100, "+QORTIMER"));
  EXPECT_FALSE(plat::IsLiveRecord(block + 200, 100, "+CQORBehavior"));
  EXPECT_EQ(plat::LiveRecordCount(), before);
}

TEST(Records, MovingABlockDropsItsRecordsShrinkingInPlaceKeepsThoseInside) {
  auto* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 512));
  plat::RegisterRecord(block, 64, "+QORTIMER");
  plat::RegisterRecord(block + 400, 64, "+QORTIMER");
  // Shrinking from 512 to 300 bytes keeps bytes 0 to 63 inside, while the record at 400 to 463
  // falls outside.
  ASSERT_EQ(HeapReAlloc(GetProcessHeap(), HEAP_REALLOC_IN_PLACE_ONLY, block, 300), block);
  // In-place shrink keeps the records still inside and drops the one now outside.
  EXPECT_TRUE(plat::IsLiveRecord(block, 64, "+QORTIMER"));
  EXPECT_FALSE(plat::IsLiveRecord(block + 400, 64, "+QORTIMER"));
  // Growing far forces a move on every allocator.
  char* moved = static_cast<char*>(HeapReAlloc(GetProcessHeap(), 0, block, 8 << 20));
  ASSERT_NE(moved, nullptr);
  // If the block grew where it was, its start record may rightly still be live, so the check
  // applies only after a real move.
  if (moved != block) {
    EXPECT_FALSE(plat::IsLiveRecord(block, 64, "+QORTIMER"));
  }
  EXPECT_FALSE(plat::IsLiveRecord(block + 400, 64, "+QORTIMER"));
  HeapFree(GetProcessHeap(), 0, moved);
  // Both addresses are checked because they are the same one if the block did not move.
  EXPECT_FALSE(plat::IsLiveRecord(block, 64, "+QORTIMER"));
  EXPECT_FALSE(plat::IsLiveRecord(moved, 64, "+QORTIMER"));
}

// Registers the records of one block in different orders, so that the entry added first gets no
// special treatment when the block shrinks, is freed, or loses and regains a record.
TEST(Records, TheFirstRecordOfABlockIsDroppedAndReplacedLikeTheOthers) {
  size_t before = plat::LiveRecordCount();
  auto* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 512));
  // The first record lies beyond what a shrink keeps; the later ones lie inside.
  plat::RegisterRecord(block + 400, 64, "+QORTIMER");
  plat::RegisterRecord(block, 64, "+QORHANDLE");
  plat::RegisterRecord(block + 100, 64, "+QORSIP");
  ASSERT_EQ(HeapReAlloc(GetProcessHeap(), HEAP_REALLOC_IN_PLACE_ONLY, block, 300), block);
  EXPECT_FALSE(plat::IsLiveRecord(block + 400, 64, "+QORTIMER"));
  EXPECT_TRUE(plat::IsLiveRecord(block, 64, "+QORHANDLE"));
  EXPECT_TRUE(plat::IsLiveRecord(block + 100, 64, "+QORSIP"));
  // Unregistered and registered again in another order: a free still drops every one.
  plat::UnregisterRecord(block);
  // After the shrink and the unregistering only the record at 100 is left. Adding 200 and then the
  // start again makes three, and the repeated registration adds nothing, hence before + 3.
  plat::RegisterRecord(block + 200, 64, "+QORMOTION");
  plat::RegisterRecord(block, 64, "+QORHANDLE");
  plat::RegisterRecord(block, 64, "+QORHANDLE");  // twice: one entry
  EXPECT_EQ(plat::LiveRecordCount(), before + 3);
  HeapFree(GetProcessHeap(), 0, block);
  EXPECT_FALSE(plat::IsLiveRecord(block, 64, "+QORHANDLE"));
  EXPECT_FALSE(plat::IsLiveRecord(block + 100, 64, "+QORSIP"));
  EXPECT_FALSE(plat::IsLiveRecord(block + 200, 64, "+QORMOTION"));
  EXPECT_EQ(plat::LiveRecordCount(), before);
}

TEST(Records, ARecordAtABlockStartIsReplacedCountedAndDroppedWithTheBlock) {
  size_t before = plat::LiveRecordCount();
  auto* block = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 256));
  plat::RegisterRecord(block, 128, "+QORTIMER");
  // Bytes 16 to 79 lie within the 128 bytes of the start record; overlapping records are separate
  // entries, each found by its own address.
  plat::RegisterRecord(block + 16, 64, "+QORSIP");
  EXPECT_EQ(plat::LiveRecordCount(), before + 2);
  // Re-registering replaces size and tag, and counts once.
  plat::RegisterRecord(block, 32, "+QORHANDLE");
  EXPECT_EQ(plat::LiveRecordCount(), before + 2);
  EXPECT_FALSE(plat::IsLiveRecord(block, 32, "+QORTIMER"));
  // The tag matches but 64 exceeds the new size of 32, so the old size of 128 must be gone.
  EXPECT_FALSE(plat::IsLiveRecord(block, 64, "+QORHANDLE"));
  EXPECT_TRUE(plat::IsLiveRecord(block, 32, "+QORHANDLE"));
  // A shrink in place keeps the record at the start.
  ASSERT_EQ(HeapReAlloc(GetProcessHeap(), HEAP_REALLOC_IN_PLACE_ONLY, block, 200), block);
  EXPECT_TRUE(plat::IsLiveRecord(block, 32, "+QORHANDLE"));
  EXPECT_TRUE(plat::IsLiveRecord(block + 16, 64, "+QORSIP"));
  // A shrink to nothing drops both.
  ASSERT_EQ(HeapReAlloc(GetProcessHeap(), HEAP_REALLOC_IN_PLACE_ONLY, block, 0), block);
  // Size 1 with the tag "+" is the widest question to ask, since the tags used here all begin with
  // a plus. A false answer means that no record is left at the address, whatever its size or tag.
  EXPECT_FALSE(plat::IsLiveRecord(block, 1, "+"));
  EXPECT_FALSE(plat::IsLiveRecord(block + 16, 1, "+"));
  // Counted before the HeapFree, so it is the shrink to zero that dropped the records. The block
  // itself is still allocated and has to be freed.
  EXPECT_EQ(plat::LiveRecordCount(), before);
  HeapFree(GetProcessHeap(), 0, block);
  // A moved block leaves its start record behind (dropped); a freed one too.
  auto* other = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 64));
  plat::RegisterRecord(other, 64, "+QORMOTION");
  char* moved = static_cast<char*>(HeapReAlloc(GetProcessHeap(), 0, other, 8 << 20));
  ASSERT_NE(moved, nullptr);
  if (moved != other) {
    EXPECT_FALSE(plat::IsLiveRecord(other, 1, "+"));
    // A move does not carry records along; the owner has to register the new address itself, as
    // the next line does.
    EXPECT_FALSE(plat::IsLiveRecord(moved, 1, "+"));
    plat::RegisterRecord(moved, 64, "+QORMOTION");
  }
  // Holds on both paths: growth in place kept the record, and a move was followed by a new
  // registration.
  EXPECT_TRUE(plat::IsLiveRecord(moved, 64, "+QORMOTION"));
  HeapFree(GetProcessHeap(), 0, moved);
  EXPECT_FALSE(plat::IsLiveRecord(moved, 1, "+"));
  EXPECT_EQ(plat::LiveRecordCount(), before);
}

TEST(Records, MixedRegisterAndUnregisterKeepEveryOtherRecordFindable) {
  // Records outside the heap at nearby addresses, added and removed in a random
  // order: each removal must leave every other entry findable.
  static Record pool[4096];
  // A fixed seed makes the sequence of steps the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::set<int> live;
  size_t before = plat::LiveRecordCount();
  for (int step = 0; step < 40000; ++step) {
    int i = static_cast<int>(rng() % 4096);
    // The set is the model the registry is compared with: an index in it gets unregistered, any
    // other gets registered, and both sides change together.
    if (live.count(i)) {
      plat::UnregisterRecord(&pool[i]);
      live.erase(i);
    } else {
      plat::RegisterRecord(&pool[i], sizeof(Record), "+QORTVITEM");
      live.insert(i);
    }
    // A full scan costs 4096 lookups, so it runs on 41 of the 40000 steps: 0, 997, 1994 and so on
    // up to 39880.
    if (step % 997 == 0) {
      for (int j = 0; j < 4096; ++j)
        ASSERT_EQ(plat::IsLiveRecord(&pool[j], sizeof(Record), "+QORTVITEM"), live.count(j) == 1) << step << " " << j;
    }
  }
  EXPECT_EQ(plat::LiveRecordCount(), before + live.size());
  // The pool is static storage that no HeapFree will ever release, so the remaining entries have
  // to be removed by hand.
  for (int i : live) plat::UnregisterRecord(&pool[i]);
  for (int j = 0; j < 4096; ++j) ASSERT_FALSE(plat::IsLiveRecord(&pool[j], 1, "+"));
  EXPECT_EQ(plat::LiveRecordCount(), before);
}

TEST(Records, RecordsOutsideTheHeapStayUntilUnregistered) {
  static Record g{};
  Record on_stack{};
  plat::RegisterRecord(&g, sizeof g, "+QORBASECONTAINER");
  plat::RegisterRecord(&on_stack, sizeof on_stack, "+BEGINTHREADEXPARAM");
  EXPECT_TRUE(plat::IsLiveRecord(&g, sizeof g, "+QORBASECONTAINER"));
  EXPECT_TRUE(plat::IsLiveRecord(&on_stack, sizeof on_stack, "+BEGINTHREADEXPARAM"));
  // Re-registering replaces size and tag.
  plat::RegisterRecord(&g, 8, "+QORHANDLE");
  // Fails on both counts now: the tag was replaced, and the size asked is larger than the 8 bytes
  // registered.
  EXPECT_FALSE(plat::IsLiveRecord(&g, sizeof g, "+QORBASECONTAINER"));
  EXPECT_TRUE(plat::IsLiveRecord(&g, 8, "+QORHANDLE"));
  plat::UnregisterRecord(&g);
  // Has to happen before the function returns; otherwise the registry would keep an entry for a
  // stack address whose object is gone.
  plat::UnregisterRecord(&on_stack);
  plat::UnregisterRecord(&on_stack);  // twice: ignored
  EXPECT_FALSE(plat::IsLiveRecord(&g, 8, "+QORHANDLE"));
  EXPECT_FALSE(plat::IsLiveRecord(&on_stack, sizeof on_stack, "+BEGINTHREADEXPARAM"));
}

TEST(Records, ManyRecordsGrowAndShrinkTheShards) {
  size_t before = plat::LiveRecordCount();
  std::vector<Record*> recs;
  // Odd indexes get +LLITEM and even ones +QORTVITEM; the check loop below relies on the same
  // parity.
  for (int i = 0; i < 20000; ++i) recs.push_back(NewRecord(i % 2 ? "+LLITEM" : "+QORTVITEM"));
  EXPECT_EQ(plat::LiveRecordCount(), before + recs.size());
  for (size_t i = 0; i < recs.size(); ++i)
    ASSERT_TRUE(plat::IsLiveRecord(recs[i], sizeof(Record), i % 2 ? "+LLITEM" : "+QORTVITEM"));
  // Removes the even half only, so the next loop expects exactly the odd indexes to be live.
  for (size_t i = 0; i < recs.size(); i += 2) plat::UnregisterRecord(recs[i]);
  for (size_t i = 0; i < recs.size(); ++i) ASSERT_EQ(plat::IsLiveRecord(recs[i], 1, "+"), i % 2 == 1);
  // Frees blocks with and without a registration; the even ones were unregistered above, and
  // freeing them must not lower the count a second time.
  for (Record* r : recs) HeapFree(GetProcessHeap(), 0, r);
  EXPECT_EQ(plat::LiveRecordCount(), before);
}

TEST(Records, ConcurrentRegisterCheckAndFree) {
  std::atomic<bool> stop{false};
  std::atomic<long> false_live{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        Record* r = NewRecord("+QORCBUFFER");
        // The thread still owns this block, so a false answer can only mean that its entry was
        // lost or hidden by the work of other threads.
        if (!plat::IsLiveRecord(r, sizeof(Record), "+QORCBUFFER")) false_live++;
        HeapFree(GetProcessHeap(), 0, r);
      }
    });
  }
  // A checker probing addresses that other threads allocate and free must never fault.
  threads.emplace_back([&] {
    while (!stop.load()) {
      // Has the same size as the blocks from NewRecord, so a worker may get this address as soon
      // as it is freed. The answer for it can therefore be either true or false and is thrown
      // away.
      void* probe = HeapAlloc(GetProcessHeap(), 0, sizeof(Record) + 2);
      HeapFree(GetProcessHeap(), 0, probe);
      (void)plat::IsLiveRecord(probe, sizeof(Record), "+QORCBUFFER");
      MEMORY_BASIC_INFORMATION mbi;
      VirtualQuery(probe, &mbi, sizeof mbi);
    }
  });
  // The four workers come first in the vector and end by themselves. The checker loops until stop
  // is set, so it must be joined after that, or the join would never return.
  for (int t = 0; t < 4; ++t) threads[t].join();
  stop = true;
  threads.back().join();
  EXPECT_EQ(false_live.load(), 0);
}

}  // namespace
