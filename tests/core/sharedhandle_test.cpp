/*
 * Exercises a reference-counted handle by watching a test object that reports its own end.
 * Counters hands out Tracked objects that point back at its totals; OnRelease marks the object and
 * counts the call, and the Tracked destructor checks that the mark came first. Tests can therefore
 * judge a release from the totals, without touching an object that may be gone. Counters has to be
 * declared before the handles, because handles destroyed at scope end still write to it. The last
 * test repeats the checks with eight threads in rounds separated by a barrier.
 */
#include "core/sharedhandle.h"

#include <gtest/gtest.h>
#include <plat/ole.h>

#include <atomic>
#include <barrier>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/fake_dispatch.h"

namespace {

// Records the order of the on-release callback and the destructor.
struct Tracked {
  std::atomic<int>* callbacks;
  std::atomic<int>* destroyed;
  std::atomic<int>* outOfOrder;
  std::atomic<bool> callbackSeen{false};
  ~Tracked() {
    // An object destroyed without a callback also counts as out of order. Tests that set no
    // callback, or delete the raw pointer themselves, raise this total and so do not check it.
    if (!callbackSeen.load()) ++*outOfOrder;
    ++*destroyed;
  }
};

void OnRelease(void* object) {
  auto* t = static_cast<Tracked*>(object);
  // The exchange returns the old value in one atomic step, so of two racing calls at least one
  // sees true and is counted.
  if (t->callbackSeen.exchange(true)) ++*t->outOfOrder;  // called twice
  ++*t->callbacks;
}

struct Counters {
  std::atomic<int> callbacks{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> outOfOrder{0};
  Tracked* Make() {
    auto* t = new Tracked;
    t->callbacks = &callbacks;
    t->destroyed = &destroyed;
    t->outOfOrder = &outOfOrder;
    return t;
  }
};

SharedHandle<Tracked> Owning(Counters& c) {
  SharedHandle<Tracked> h(c.Make());
  h.onRelease = &OnRelease;
  return h;
}

}  // namespace

TEST(SharedHandle, OwnerAndTwoCopies) {
  Counters c;
  // On the heap, so that the delete below picks the moment of the last release.
  auto* owner = new SharedHandle<Tracked>(c.Make());
  owner->onRelease = &OnRelease;
  {
    SharedHandle<Tracked> a(*owner);
    SharedHandle<Tracked> b;
    b = a;
    EXPECT_EQ(owner->UseCount(), 3);
    EXPECT_EQ(a.get(), owner->get());
    // The source is the handle assigned from, here a, and not the first owner.
    EXPECT_EQ(b.source, &a);
  }
  EXPECT_EQ(owner->UseCount(), 1);
  EXPECT_EQ(c.destroyed.load(), 0);
  delete owner;
  EXPECT_EQ(c.callbacks.load(), 1);
  EXPECT_EQ(c.destroyed.load(), 1);
  EXPECT_EQ(c.outOfOrder.load(), 0);
}

// Handles attached to one control share its count; the last release destroys.
TEST(SharedHandle, AttachedHandlesShareOneControl) {
  Counters c;
  SharedHandle<Tracked> first(c.Make(), nullptr);
  // Stops the test here, since the steps below attach more handles to this control.
  ASSERT_NE(first.control, nullptr);
  EXPECT_EQ(first.UseCount(), 1);
  {
    SharedHandle<Tracked> second(first.get(), first.control);
    EXPECT_EQ(second.control, first.control);
    EXPECT_EQ(second.source, nullptr);
    EXPECT_EQ(first.UseCount(), 2);
    SharedHandle<Tracked> third;
    // Attaching an existing control adds one reference, as the constructor above does: 1, then 2,
    // then 3.
    third.AttachControl(first.get(), first.control, nullptr);
    EXPECT_EQ(third.get(), first.get());
    EXPECT_EQ(first.UseCount(), 3);
  }
  EXPECT_EQ(first.UseCount(), 1);
  EXPECT_EQ(c.destroyed.load(), 0);
  first.Release();
  EXPECT_EQ(c.destroyed.load(), 1);
}

TEST(SharedHandle, ReleasingAnOwnerThatIsNotLastEmptiesIt) {
  Counters c;
  SharedHandle<Tracked> owner = Owning(c);
  SharedHandle<Tracked> copy(owner);
  owner.Release();
  EXPECT_FALSE(owner.HasObject());
  EXPECT_EQ(copy.UseCount(), 1);
  owner.Release();  // a second release decrements nothing
  EXPECT_EQ(copy.UseCount(), 1);
  EXPECT_TRUE(copy.HasObject());
  copy.Release();
  EXPECT_EQ(c.destroyed.load(), 1);
  EXPECT_EQ(c.callbacks.load(), 1);
  // The owner's destructor runs at scope end and must not touch the object again.
}

TEST(SharedHandle, AssigningAnEmptyHandleToASharingOwner) {
  Counters c;
  {
    SharedHandle<Tracked> owner = Owning(c);
    SharedHandle<Tracked> copy(owner);
    SharedHandle<Tracked> empty;
    // Taking over an empty handle drops the owner's reference, from 2 to 1. The object lives on
    // through copy until the closing brace, which is why destroyed is read after the block.
    owner = empty;
    EXPECT_FALSE(owner.HasObject());
    EXPECT_EQ(copy.UseCount(), 1);
  }
  EXPECT_EQ(c.destroyed.load(), 1);
  EXPECT_EQ(c.outOfOrder.load(), 0);
}

TEST(SharedHandle, SelfAssignmentKeepsTheCount) {
  Counters c;
  SharedHandle<Tracked> owner = Owning(c);
  SharedHandle<Tracked> copy(owner);
  SharedHandle<Tracked>& alias = copy;
  // An assignment that released its own side first would empty the source too, as both are one
  // handle, and the count would end at 1.
  copy = alias;
  EXPECT_EQ(copy.UseCount(), 2);
  EXPECT_TRUE(copy.HasObject());
}

TEST(SharedHandle, NoDestroyFlagKeepsTheObject) {
  Counters c;
  Tracked* raw = c.Make();
  {
    SharedHandle<Tracked> h(raw);
    h.onRelease = &OnRelease;
    h.noDestroy = 1;
  }
  EXPECT_EQ(c.destroyed.load(), 0);
  EXPECT_EQ(c.callbacks.load(), 0);
  // With noDestroy set the object still belongs to the test. This delete raises destroyed itself,
  // so the checks have to come before it.
  delete raw;
}

TEST(SharedHandle, RegistryIdsResolveWhileAlive) {
  Counters c;
  SharedHandle<Tracked> a = Owning(c);
  SharedHandle<Tracked> b = Owning(c);
  DWORD ida = a.GetRegistryId();
  EXPECT_EQ(a.GetRegistryId(), ida);
  DWORD idb = b.GetRegistryId();
  // Ids are handed out in sequence. The exact step of 1 holds because nothing else registers an
  // object between the two calls.
  EXPECT_EQ(idb, ida + 1);

  SharedHandle<Tracked> found = SharedHandle<Tracked>::FromTemp(SharedHandleBase::FromRegistryId(ida));
  EXPECT_EQ(found.get(), a.get());
  EXPECT_EQ(a.UseCount(), 2);
  // The lookup added a reference. It is given back here so that a holds the last one when it is
  // released below.
  found.Release();

  BOOL valid = FALSE;
  // Id 0 gives an empty handle yet counts as valid, which sets "no object" apart from the stale id
  // tested below.
  SharedHandle<Tracked> zero = SharedHandle<Tracked>::FromTemp(SharedHandleBase::FromRegistryIdEx(0, &valid));
  EXPECT_FALSE(zero.HasObject());
  EXPECT_TRUE(valid);

  // Compared as a difference, because b is registered too and stays so.
  LONG entries = ObjectRegistryCount();
  a.Release();  // the last reference: the id leaves the registry
  EXPECT_EQ(ObjectRegistryCount(), entries - 1);
  SharedHandle<Tracked> stale = SharedHandle<Tracked>::FromTemp(SharedHandleBase::FromRegistryIdEx(ida, &valid));
  EXPECT_FALSE(stale.HasObject());
  EXPECT_FALSE(valid);
  // A new object never gets the old id again.
  SharedHandle<Tracked> d = Owning(c);
  EXPECT_GT(d.GetRegistryId(), idb);
}

TEST(SharedHandle, LastReleaseThroughAResolvedIdStillCallsBack) {
  Counters c;
  SharedHandle<Tracked> owner = Owning(c);
  DWORD id = owner.GetRegistryId();
  SharedHandle<Tracked> resolved = SharedHandle<Tracked>::FromTemp(SharedHandleBase::FromRegistryId(id));
  // The handle on which the callback was set is emptied here, so the callback has to survive apart
  // from it for the release below.
  owner.Release();
  EXPECT_EQ(c.destroyed.load(), 0);
  resolved.Release();  // this handle never carried the callback itself
  EXPECT_EQ(c.callbacks.load(), 1);
  EXPECT_EQ(c.destroyed.load(), 1);
  EXPECT_EQ(c.outOfOrder.load(), 0);
}

TEST(SharedHandle, SharedVariantClearsItsValue) {
  auto* obj = new FakeDispatch;
  {
    SharedHandle<void> h;
    SharedVariantNew(&h);
    auto* v = static_cast<VARIANT*>(h.get());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->vt, VT_EMPTY);
    v->vt = VT_DISPATCH;
    v->pdispVal = obj->Dispatch();
    // The variant needs a reference of its own, since clearing it releases one. Two handles share
    // the variant, yet it must be cleared once: a second clear would take the count below 1.
    obj->AddRef();
    SharedHandle<void> copy(h);
  }
  EXPECT_EQ(obj->refs.load(), 1);
  obj->Release();
}

// Eight threads churn one object per round: the owner and two copies are
// released on three threads while four others copy from the owner, look the
// object up by registry id and release again. The callback must run before
// the destructor, each exactly once.
TEST(SharedHandle, EightThreadChurn) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 1500;
  Counters c;
  SharedHandle<Tracked>* owner = nullptr;
  SharedHandle<Tracked>* copy1 = nullptr;
  SharedHandle<Tracked>* copy2 = nullptr;
  std::atomic<DWORD> id{0};
  std::atomic<int> resolvedAfterDeath{0};
  std::barrier sync(kThreads);

  auto worker = [&](int index) {
    // Each thread gets its own fixed seed, so the choices to yield repeat from run to run although
    // the interleaving does not.
    std::mt19937 rng(static_cast<unsigned>(index) * 7919u + 1);
    for (int round = 0; round < kRounds; ++round) {
      if (index == 0) {
        owner = new SharedHandle<Tracked>(c.Make());
        owner->onRelease = &OnRelease;
        copy1 = new SharedHandle<Tracked>(*owner);
        copy2 = new SharedHandle<Tracked>(*copy1);
        id = owner->GetRegistryId();
      }
      // No thread may read owner, the copies or id before thread 0 has set them. The barrier also
      // makes those plain pointer writes visible to the others.
      sync.arrive_and_wait();
      if (rng() % 2) std::this_thread::yield();
      switch (index) {
        case 1: owner->Release(); break;
        case 2: delete copy1; break;
        case 3: copy2->Release(); break;
        default: {
          SharedHandle<Tracked> mine(*owner);  // may find the owner already emptied
          SharedHandle<Tracked> viaId = SharedHandle<Tracked>::FromTemp(SharedHandleBase::FromRegistryId(id));
          // While viaId holds a reference the release must not have started, so an object whose
          // callback has already run should never be found.
          if (viaId.HasObject() && viaId.get()->callbackSeen.load()) ++resolvedAfterDeath;
          SharedHandle<Tracked> again;
          again = viaId;
          break;
        }
      }
      // Thread 0 deletes the handles below, so every thread has to be done with them first.
      sync.arrive_and_wait();
      if (index == 0) {
        EXPECT_FALSE(owner->HasObject());
        delete owner;
        delete copy2;
        // One object is made per round, so a lost or extra reference shows in the round where it
        // happened.
        EXPECT_EQ(c.destroyed.load(), round + 1);
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.destroyed.load(), kRounds);
  EXPECT_EQ(c.callbacks.load(), kRounds);
  EXPECT_EQ(c.outOfOrder.load(), 0);
  EXPECT_EQ(resolvedAfterDeath.load(), 0);
}
