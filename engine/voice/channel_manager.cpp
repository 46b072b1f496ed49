/*
 * Hands out channel numbers, stores the channels by number and lets callers hold them during use.
 * itemsCritSect_ guards the map and the table of free numbers. A found channel is returned with
 * itemsRWLock_ held shared, and ScopedChannel releases it at the end of its scope. Removal takes
 * that lock exclusively, so it waits for the open scopes before a channel is deleted. A thread
 * must therefore not destroy a channel while it holds a scope itself.
 */
#include "engine/voice/channel_manager.h"

#include "engine/voice/channel.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/rw_lock.h"

namespace vox {

ChannelManagerBase::ChannelManagerBase()
    : itemsCritSect_(CriticalSection::Create()), itemsRWLock_(RWLock::Create()) {
  for (bool& free : freeItemIds_) free = true;
}

ChannelManagerBase::~ChannelManagerBase() {
  delete itemsRWLock_;
  delete itemsCritSect_;
}

// The caller must hold itemsCritSect_. With 0, 1 and 2 taken and 1 given back, the next call
// returns 1; with all 32 taken it returns -1.
int32_t ChannelManagerBase::GetFreeItemId() {
  for (int32_t i = 0; i < kMaxNumberOfItems; ++i) {
    if (freeItemIds_[i]) {
      freeItemIds_[i] = false;
      return i;
    }
  }
  return -1;
}

void ChannelManagerBase::AddFreeItemId(int32_t itemId) {
  if (itemId >= 0 && itemId < kMaxNumberOfItems) freeItemIds_[itemId] = true;
}

bool ChannelManagerBase::CreateItem(int32_t& itemId) {
  {
    ScopedLock guard(itemsCritSect_);
    itemId = GetFreeItemId();
    if (itemId < 0) return false;
  }
  // Built without the lock, so other threads can use the manager meanwhile. The number is already
  // reserved, and the item cannot be found until it is inserted.
  void* item = NewItem(itemId);
  ScopedLock guard(itemsCritSect_);
  if (!item) {
    AddFreeItemId(itemId);
    itemId = -1;
    return false;
  }
  items_.Insert(itemId, item);
  return true;
}

void* ChannelManagerBase::RemoveItem(int32_t itemId) {
  ScopedLock guard(itemsCritSect_);
  // Waits for every shared holder to leave. Once the entry is erased no new scope can find the
  // item, so the caller may delete it after both locks are released.
  itemsRWLock_->AcquireLockExclusive();
  MapItem* entry = items_.Find(itemId);
  if (!entry) {
    itemsRWLock_->ReleaseLockExclusive();
    return nullptr;
  }
  void* item = entry->GetItem();
  items_.Erase(entry);
  AddFreeItemId(itemId);
  itemsRWLock_->ReleaseLockExclusive();
  return item;
}

void ChannelManagerBase::DestroyAllItems() {
  for (;;) {
    int32_t itemId;
    {
      ScopedLock guard(itemsCritSect_);
      MapItem* entry = items_.First();
      if (!entry) return;
      itemId = entry->GetId();
    }
    // The list lock was dropped after reading the id. If another thread removed the item first,
    // this gets null and the loop looks again.
    if (void* item = RemoveItem(itemId)) DeleteItem(item);
  }
}

int32_t ChannelManagerBase::NumOfItems() const {
  ScopedLock guard(itemsCritSect_);
  int32_t n = 0;
  for (MapItem* it = items_.First(); it; it = items_.Next(it)) ++n;
  return n;
}

// On entry count is the room in ids; on return it is the number written.
void ChannelManagerBase::GetItemIds(int32_t* ids, int32_t& count) const {
  ScopedLock guard(itemsCritSect_);
  int32_t n = 0;
  for (MapItem* it = items_.First(); it && n < count; it = items_.Next(it)) ids[n++] = it->GetId();
  count = n;
}

void* ChannelManagerBase::GetItem(int32_t itemId) const {
  ScopedLock guard(itemsCritSect_);
  MapItem* entry = items_.Find(itemId);
  if (!entry) return nullptr;
  // Taken while itemsCritSect_ is still held, so RemoveItem cannot slip in between finding the
  // item and locking it.
  itemsRWLock_->AcquireLockShared();
  return entry->GetItem();
}

int32_t ChannelManagerBase::GetItems(void** items) const {
  ScopedLock guard(itemsCritSect_);
  if (!items_.First()) return 0;
  itemsRWLock_->AcquireLockShared();
  int32_t count = 0;
  for (MapItem* it = items_.First(); it && count < kMaxNumberOfItems; it = items_.Next(it))
    items[count++] = it->GetItem();
  return count;
}

void ChannelManagerBase::ReleaseItem() { itemsRWLock_->ReleaseLockShared(); }

ChannelManager::ChannelManager(uint32_t instanceId) : instanceId_(instanceId) {}

// Must happen here: once the base destructor runs, the DeleteItem override is gone.
ChannelManager::~ChannelManager() { DestroyAllItems(); }

bool ChannelManager::CreateChannel(int32_t& channelId) { return CreateItem(channelId); }

int32_t ChannelManager::DestroyChannel(int32_t channelId) {
  void* item = RemoveItem(channelId);
  if (!item) return -1;
  DeleteItem(item);
  return 0;
}

void ChannelManager::GetChannelIds(int32_t* channelIds, int32_t& numOfChannels) const {
  GetItemIds(channelIds, numOfChannels);
}

void* ChannelManager::NewItem(int32_t itemId) {
  Channel* channel = nullptr;
  if (Channel::CreateChannel(channel, itemId, instanceId_) != 0) return nullptr;
  return channel;
}

void ChannelManager::DeleteItem(void* item) { delete static_cast<Channel*>(item); }

ScopedChannel::ScopedChannel(ChannelManager& chManager) : chManager_(chManager) {
  channelCount_ = chManager_.GetItems(channels_);
}

ScopedChannel::ScopedChannel(ChannelManager& chManager, int32_t channelId) : chManager_(chManager) {
  channelPtr_ = static_cast<Channel*>(chManager_.GetItem(channelId));
}

ScopedChannel::~ScopedChannel() {
  // One release matches the single shared lock of either constructor. If nothing was found, no
  // lock was taken.
  if (channelPtr_ || channelCount_ > 0) chManager_.ReleaseItem();
}

// The iterator is the position after the channel it names.
Channel* ScopedChannel::GetFirstChannel(void*& iterator) const {
  iterator = nullptr;
  return GetNextChannel(iterator);
}

// The iterator holds an index. With 2 channels, 0 yields the first and becomes 1, 1 yields the
// second and becomes 2, and 2 yields null and stays.
Channel* ScopedChannel::GetNextChannel(void*& iterator) const {
  const auto at = reinterpret_cast<uintptr_t>(iterator);
  if (at >= static_cast<uintptr_t>(channelCount_)) {
    iterator = reinterpret_cast<void*>(static_cast<uintptr_t>(channelCount_));
    return nullptr;
  }
  iterator = reinterpret_cast<void*>(at + 1);
  return static_cast<Channel*>(channels_[at]);
}

}  // namespace vox
