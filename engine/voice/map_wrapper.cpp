/*
 * Keeps a heap-allocated MapItem per id in a std::map, so First and Next walk the ids in ascending
 * order. Insert creates the items; replacing, erasing or destroying the map deletes them.
 */
#include "engine/voice/map_wrapper.h"

#include <new>

#include "engine/voice/trace.h"

namespace vox {

MapWrapper::~MapWrapper() {
  if (!map_.empty()) {
    Trace::Write(kTraceMemory, kTraceUtility, -1, "Potential memory leak in MapWrapper");
    for (auto& entry : map_) delete entry.second;
    map_.clear();
  }
}

int MapWrapper::Insert(int32_t id, void* ptr) {
  MapItem* item = new (std::nothrow) MapItem(id, ptr);
  if (!item) return -1;
  try {
    auto [it, inserted] = map_.emplace(id, item);
    if (!inserted) {
      // Replacing deletes the old item, so a MapItem pointer obtained earlier for this id becomes
      // invalid.
      delete it->second;
      it->second = item;
    }
  } catch (...) {  // node allocation failed
    delete item;
    return -1;
  }
  return 0;
}

MapItem* MapWrapper::Find(int32_t id) const {
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

MapItem* MapWrapper::First() const { return map_.empty() ? nullptr : map_.begin()->second; }

MapItem* MapWrapper::Next(MapItem* item) const {
  if (!item) return nullptr;
  // The position is found again through the item's id, so the item must still exist: when erasing
  // during a walk, fetch the next item first.
  auto it = map_.find(item->id_);
  if (it == map_.end()) return nullptr;
  ++it;
  return it == map_.end() ? nullptr : it->second;
}

int MapWrapper::Erase(MapItem* item) {
  if (!item) return -1;
  auto it = map_.find(item->id_);
  // The pointer is compared too, so an item of another map with the same id does not erase this
  // map's entry.
  if (it == map_.end() || it->second != item) return -1;
  delete it->second;
  map_.erase(it);
  return 0;
}

int MapWrapper::Erase(int32_t id) {
  auto it = map_.find(id);
  if (it == map_.end()) return -1;
  delete it->second;
  map_.erase(it);
  return 0;
}

}  // namespace vox
