// Numbering and ownership of the engine's channels (at most 32), and the
// ScopedChannel that keeps a channel alive for the length of one API call.
#pragma once
#include <cstdint>

#include "engine/voice/map_wrapper.h"

namespace vox {

class Channel;
class CriticalSection;
class RWLock;

// Generic owner of numbered items.
class ChannelManagerBase {
 public:
  static constexpr int32_t kMaxNumberOfItems = 32;

 protected:
  ChannelManagerBase();
  virtual ~ChannelManagerBase();

  virtual void* NewItem(int32_t id) = 0;
  virtual void DeleteItem(void* item) = 0;

  // Reserves the lowest free id and makes its item. A failed item gives the
  // id back, so failures never use up the numbers.
  bool CreateItem(int32_t& itemId);
  void* RemoveItem(int32_t itemId);
  void DestroyAllItems();
  int32_t NumOfItems() const;
  void GetItemIds(int32_t* ids, int32_t& count) const;
  // Shared access: the item (or null) with the access lock held shared when found.
  void* GetItem(int32_t itemId) const;
  // Copies every item, in the order of their ids, into items (room for
  // kMaxNumberOfItems) and returns their count; holds the access lock shared
  // when any.
  int32_t GetItems(void** items) const;
  void ReleaseItem();

 private:
  friend class ScopedChannel;
  int32_t GetFreeItemId();
  void AddFreeItemId(int32_t itemId);

  CriticalSection* itemsCritSect_;
  MapWrapper items_;
  bool freeItemIds_[kMaxNumberOfItems];
  RWLock* itemsRWLock_;
};

class ChannelManager : public ChannelManagerBase {
 public:
  explicit ChannelManager(uint32_t instanceId);
  ~ChannelManager() override;

  bool CreateChannel(int32_t& channelId);
  // 0, or -1 when there is no such channel.
  int32_t DestroyChannel(int32_t channelId);
  int32_t MaxNumOfChannels() const { return kMaxNumberOfItems; }
  int32_t NumOfChannels() const { return NumOfItems(); }
  void GetChannelIds(int32_t* channelIds, int32_t& numOfChannels) const;

 protected:
  void* NewItem(int32_t itemId) override;
  void DeleteItem(void* item) override;

 private:
  const uint32_t instanceId_;
};

class ScopedChannel {
 public:
  // All channels, iterated with GetFirstChannel/GetNextChannel.
  explicit ScopedChannel(ChannelManager& chManager);
  ScopedChannel(ChannelManager& chManager, int32_t channelId);
  ~ScopedChannel();
  Channel* ChannelPtr() { return channelPtr_; }
  Channel* GetFirstChannel(void*& iterator) const;
  Channel* GetNextChannel(void*& iterator) const;

 private:
  ScopedChannel(const ScopedChannel&) = delete;
  ScopedChannel& operator=(const ScopedChannel&) = delete;

  ChannelManager& chManager_;
  Channel* channelPtr_ = nullptr;
  // The channels of a whole-manager scope, in a fixed array: the audio
  // threads make one such scope several times per 10 ms block.
  void* channels_[ChannelManagerBase::kMaxNumberOfItems];
  int32_t channelCount_ = 0;
};

}  // namespace vox
