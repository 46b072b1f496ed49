// Ordered map from int32 ids to pointers. The map owns its items, never what
// they point to; owners guard it with their own lock.
#pragma once
#include <cstdint>
#include <map>

namespace vox {

class MapItem {
  friend class MapWrapper;

 public:
  MapItem(int32_t id, void* ptr) : id_(id), item_(ptr) {}
  virtual ~MapItem() = default;
  int32_t GetId() const { return id_; }
  void* GetItem() const { return item_; }

 private:
  int32_t id_;
  void* item_;
};

class MapWrapper {
 public:
  MapWrapper() = default;
  // Traces a possible leak when entries remain, and erases them.
  virtual ~MapWrapper();

  // Stores a new item under the id, replacing an entry with the same id.
  int Insert(int32_t id, void* ptr);
  int Erase(MapItem* item);
  int Erase(int32_t id);
  MapItem* First() const;
  // Null for null, for an item whose id is not in the map and after the last.
  MapItem* Next(MapItem* item) const;
  MapItem* Find(int32_t id) const;

 private:
  MapWrapper(const MapWrapper&) = delete;
  MapWrapper& operator=(const MapWrapper&) = delete;
  std::map<int32_t, MapItem*> map_;
};

}  // namespace vox
