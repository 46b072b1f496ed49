/*
 * Checks how a SharedHandle hands its object to another handle through a marshal block that counts
 * as a holder of the object. Marshal(TRUE) makes a block that is used up by the attach, its
 * reference passing to the receiver; Marshal(FALSE) makes one that keeps its own reference until
 * it is freed. A block is accepted only while it is a live record and its tag names this process,
 * and a refused block is neither attached nor freed. The tests follow the references through
 * UseCount and through a counter of live objects that they all share.
 */
#include "core/marshal.h"

#include "core/list.h"
#include "core/sharedhandle.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/records.h>
#include <plat/thread.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace {

// The counter is shared by all tests here and some compare it with exact values, so a test must
// leave no object behind. It is a plain int: a test that uses a thread joins it before reading the
// counter.
struct Counted {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};

}  // namespace

TEST(Marshal, BlockLayoutAndTag) {
  SharedHandle<Counted> h(new Counted);
  QORHSMARSHAL* block = h.Marshal(TRUE);
  char expected[32];
  std::snprintf(expected, sizeof expected, "+QORHSMARSHAL%08X", static_cast<unsigned>(GetCurrentProcessId()));
  EXPECT_STREQ(block->tag, expected);
  EXPECT_NE(block->handleId, 0u);  // an id, never an address
  EXPECT_EQ(block->freeAfterAttach, 1u);
  EXPECT_TRUE(IsOwnMarshalBlock(block));
  EXPECT_EQ(h.UseCount(), 2);
  FreeMarshalBlock(block);
  EXPECT_EQ(h.UseCount(), 1);
}

TEST(Marshal, FreeAfterAttachMovesTheReference) {
  // The count is compared with this starting value, not with zero, so blocks alive from elsewhere
  // do not matter.
  size_t before = LiveMarshalBlockCount();
  SharedHandle<Counted> owner(new Counted);
  SharedHandle<Counted> other(owner);
  // The two handles and the block make 3. The attach passes the block's reference on instead of
  // adding one, so the count is still 3 afterwards.
  QORHSMARSHAL* block = owner.Marshal(TRUE);
  EXPECT_EQ(owner.UseCount(), 3);
  SharedHandle<Counted> received = SharedHandle<Counted>::FromMarshal(block);
  EXPECT_EQ(received.get(), owner.get());
  EXPECT_EQ(owner.UseCount(), 3);  // two other holders plus the receiver
  EXPECT_EQ(received.marshal, nullptr);
  EXPECT_EQ(LiveMarshalBlockCount(), before);
  EXPECT_FALSE(IsOwnMarshalBlock(block));  // gone from the live records
}

TEST(Marshal, KeptBlockHoldsTheObjectUntilFreed) {
  auto* owner = new SharedHandle<Counted>(new Counted);
  QORHSMARSHAL* block = owner->Marshal(FALSE);
  SharedHandle<Counted> received;
  received.AttachMarshal(block);
  EXPECT_EQ(received.marshal, block);
  // Of three references, the block's and the receiver's remain. Freeing the block leaves one, and
  // Release drops the last and destroys the object.
  delete owner;
  EXPECT_EQ(Counted::alive, 1);
  received.FreeAttachedMarshal();
  EXPECT_EQ(received.marshal, nullptr);
  EXPECT_EQ(Counted::alive, 1);  // the handle still holds it
  received.Release();
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Marshal, ForeignProcessAndFreedTagsAreRefused) {
  SharedHandle<Counted> owner(new Counted);
  QORHSMARSHAL* block = owner.Marshal(TRUE);
  char saved[kMarshalTagSize];
  // The true tag is kept so that it can be put back below; without it the block could no longer be
  // freed.
  std::memcpy(saved, block->tag, sizeof saved);

  // The same bytes with another process id.
  char foreign[kMarshalTagSize];
  std::snprintf(foreign, sizeof foreign, "+QORHSMARSHAL%08X", static_cast<unsigned>(GetCurrentProcessId() ^ 0x1234u));
  std::memcpy(block->tag, foreign, sizeof foreign);
  SharedHandle<Counted> keep(new Counted);
  Counted* kept = keep.get();
  keep.AttachMarshal(block);
  EXPECT_EQ(keep.get(), kept);  // refused: the handle keeps what it held
  SharedHandle<Counted> empty;
  empty.AttachMarshal(block);
  EXPECT_FALSE(empty.HasObject());
  // A block failing the check is never freed by FreeMarshal.
  SharedHandleBase::FreeMarshal(block);
  EXPECT_TRUE(plat::mem::IsHeapBlock(block));
  EXPECT_EQ(owner.UseCount(), 2);

  // The rest of the tag is restored, so the changed first character alone causes the refusal.
  block->tag[0] = '-';
  std::memcpy(block->tag + 1, saved + 1, sizeof saved - 1);
  empty.AttachMarshal(block);
  EXPECT_FALSE(empty.HasObject());

  // With its true tag the block is accepted again, and freeing it drops its reference, from 2 to
  // 1.
  std::memcpy(block->tag, saved, sizeof saved);
  SharedHandleBase::FreeMarshal(block);
  EXPECT_EQ(owner.UseCount(), 1);
  SharedHandleBase::FreeMarshal(block);  // freed already: not a live record, nothing happens
}

TEST(Marshal, ForgedBlocksAreRefused) {
  SharedHandle<Counted> owner(new Counted);
  QORHSMARSHAL* real = owner.Marshal(FALSE);
  // A copy of a real block's bytes in memory the registry does not know.
  auto* forged = static_cast<QORHSMARSHAL*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(QORHSMARSHAL)));
  // The copy carries a valid tag and process id, so only its unknown address can give it away.
  std::memcpy(forged, real, sizeof *forged);
  EXPECT_FALSE(IsOwnMarshalBlock(forged));
  SharedHandle<Counted> h;
  h.AttachMarshal(forged);
  EXPECT_FALSE(h.HasObject());
  SharedHandleBase::FreeMarshal(forged);
  EXPECT_TRUE(plat::mem::IsHeapBlock(forged));
  // FreeMarshal refused the copy, so the test has to free the memory itself.
  HeapFree(GetProcessHeap(), 0, forged);

  QORHSMARSHAL onStack;
  std::memcpy(&onStack, real, sizeof onStack);
  h.AttachMarshal(&onStack);
  EXPECT_FALSE(h.HasObject());
  EXPECT_FALSE(IsOwnMarshalBlock(nullptr));
  SharedHandleBase::FreeMarshal(real);
  EXPECT_EQ(owner.UseCount(), 1);
}

TEST(Marshal, NullBlockReleasesCopiesOnly) {
  SharedHandle<Counted> owner(new Counted);
  SharedHandle<Counted> copy(owner);
  // The count falls from 2 to 1 here. The handle made from the raw pointer keeps its object on the
  // same call.
  copy.AttachMarshal(nullptr);
  EXPECT_FALSE(copy.HasObject());
  owner.AttachMarshal(nullptr);
  EXPECT_TRUE(owner.HasObject());
  EXPECT_EQ(owner.UseCount(), 1);
}

TEST(Marshal, DetachReleasesACopyAndForgetsTheBlock) {
  SharedHandle<Counted> owner(new Counted);
  QORHSMARSHAL* block = owner.Marshal(FALSE);
  SharedHandle<Counted> received;
  received.AttachMarshal(block);
  // Owner, block and receiver make 3; the detach gives up only the receiver's reference.
  received.DetachMarshal();
  EXPECT_FALSE(received.HasObject());
  EXPECT_EQ(received.marshal, nullptr);
  EXPECT_EQ(owner.UseCount(), 2);  // the block still holds its reference
  FreeMarshalBlock(block);
  EXPECT_EQ(owner.UseCount(), 1);
}

TEST(Marshal, CrossesThreads) {
  auto* owner = new SharedHandle<Counted>(new Counted);
  QORHSMARSHAL* block = owner->Marshal(TRUE);
  delete owner;  // the block alone keeps the object
  EXPECT_EQ(Counted::alive, 1);
  // The block's reference moves to the handle inside the thread, which is then the sole holder.
  // That handle dies with the lambda, before join returns, so the object is gone by the check
  // below.
  std::thread([block] {
    SharedHandle<Counted> mine = SharedHandle<Counted>::FromMarshal(block);
    EXPECT_TRUE(mine.HasObject());
    EXPECT_EQ(mine.UseCount(), 1);
  }).join();
  EXPECT_EQ(Counted::alive, 0);
}

TEST(Marshal, ListItemsFreeTheirBlocks) {
  SharedHandle<Counted> owner(new Counted);
  LLListHolder list{};
  LLListCreate(&list);
  LLITEM* item = LLListInsert(list.list, nullptr, 0, 0, owner.Marshal(FALSE), nullptr, LLITEM_POINTER);
  ASSERT_NE(item, nullptr);
  // Deleting the list calls this on the item, which frees the block and its reference. It has to
  // be set before LLListDelete.
  item->destroy = &LLItemDestroyMarshalParam;
  EXPECT_EQ(owner.UseCount(), 2);
  LLListDelete(list.list);
  EXPECT_EQ(owner.UseCount(), 1);
}
