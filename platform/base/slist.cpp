// Interlocked singly linked lists: the top pointer and depth under a spin word.
#include <plat/sync.h>

#include "platform/base/spin.h"

namespace {
class HeadLock {
 public:
  explicit HeadLock(PSLIST_HEADER h) : h_(h) {
    plat::detail::Backoff b;
    for (;;) {
      // The exchange returns the old word, so 0 means this thread took the lock; waiters then spin
      // on plain loads, which avoids a write on each try.
      if (!__atomic_exchange_n(&h_->Lock, 1u, __ATOMIC_ACQUIRE)) return;
      while (__atomic_load_n(&h_->Lock, __ATOMIC_RELAXED)) b.Pause();
    }
  }
  ~HeadLock() { __atomic_store_n(&h_->Lock, 0u, __ATOMIC_RELEASE); }

 private:
  PSLIST_HEADER h_;
};
}  // namespace

void InitializeSListHead(PSLIST_HEADER head) {
  head->Top = nullptr;
  head->Lock = 0;
  head->Depth = 0;
  head->Reserved = 0;
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry) {
  HeadLock lk(head);
  PSLIST_ENTRY old = head->Top;
  entry->Next = old;
  head->Top = entry;
  ++head->Depth;
  return old;
}

// Reading top->Next under the lock keeps another pop from taking that entry in between; an empty
// list gives null and leaves Depth alone.
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head) {
  HeadLock lk(head);
  PSLIST_ENTRY top = head->Top;
  if (top) {
    head->Top = top->Next;
    --head->Depth;
  }
  return top;
}

// Detaches the whole chain at once; the entries stay linked through Next, last pushed first.
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head) {
  HeadLock lk(head);
  PSLIST_ENTRY top = head->Top;
  head->Top = nullptr;
  head->Depth = 0;
  return top;
}

USHORT QueryDepthSList(PSLIST_HEADER head) {
  HeadLock lk(head);
  return head->Depth;
}
