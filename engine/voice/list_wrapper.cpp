/*
 * Links heap-allocated items through their next_ and prev_ pointers. The push methods create items
 * and Erase is where they are unlinked and deleted, also for PopFront and the destructor.
 */
#include "engine/voice/list_wrapper.h"

#include <new>

#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {

ListWrapper::ListWrapper() : lock_(CriticalSection::Create()) {}

ListWrapper::~ListWrapper() {
  if (!Empty()) {
    Trace::Write(kTraceMemory, kTraceUtility, -1, "Potential memory leak in ListWrapper");
    while (!Empty()) PopFront();
  }
  delete lock_;
}

int ListWrapper::PushBackItem(ListItem* item) {
  // A null item means that the allocation in PushBack or PushBackUnsigned failed; the list stays
  // unchanged.
  if (!item) return -1;
  ScopedLock guard(lock_);
  if (!first_) {
    first_ = item;
  } else {
    last_->next_ = item;
    item->prev_ = last_;
  }
  last_ = item;
  ++size_;
  return 0;
}

int ListWrapper::PushBack(const void* ptr) { return PushBackItem(new (std::nothrow) ListItem(ptr)); }

int ListWrapper::PushBackUnsigned(unsigned int number) {
  return PushBackItem(new (std::nothrow) ListItem(number));
}

int ListWrapper::PushFront(const void* ptr) {
  ListItem* item = new (std::nothrow) ListItem(ptr);
  if (!item) return -1;
  ScopedLock guard(lock_);
  if (!last_) {
    last_ = item;
  } else {
    first_->prev_ = item;
    item->next_ = first_;
  }
  first_ = item;
  ++size_;
  return 0;
}

// On an empty list first_ is null, which Erase answers with -1.
int ListWrapper::PopFront() { return Erase(first_); }

int ListWrapper::Erase(ListItem* item) {
  if (!item) return -1;
  // Both neighbours are read before the item is deleted. For a sole item both are null, so first_
  // and last_ become null and Empty holds again.
  ListItem* prev = item->prev_;
  ListItem* next = item->next_;
  if (prev) {
    prev->next_ = next;
  } else {
    first_ = next;
    if (first_) first_->prev_ = nullptr;
  }
  if (next) {
    next->prev_ = prev;
  } else {
    last_ = prev;
    if (last_) last_->next_ = nullptr;
  }
  delete item;
  --size_;
  return 0;
}

}  // namespace vox
