/*
 * Checks a map from signed 32-bit ids to caller-owned pointers: iteration by First and Next in
 * ascending id order, replacement on a repeated id, removal by id or by item, and a single warning
 * when entries remain at destruction. Erase gives -1 for an id or item that the map does not hold.
 */
#include "engine/voice/map_wrapper.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/voice/trace_capture.h"

namespace vox {
namespace {

std::vector<int32_t> Ids(const MapWrapper& map) {
  std::vector<int32_t> out;
  for (MapItem* item = map.First(); item; item = map.Next(item)) out.push_back(item->GetId());
  return out;
}

TEST(MapWrapper, EmptyMapEdges) {
  MapWrapper map;
  EXPECT_EQ(map.First(), nullptr);
  EXPECT_EQ(map.Find(1), nullptr);
  EXPECT_EQ(map.Next(nullptr), nullptr);
  EXPECT_EQ(map.Erase(5), -1);
  EXPECT_EQ(map.Erase(static_cast<MapItem*>(nullptr)), -1);
}

TEST(MapWrapper, AscendingOrderNextAndReplace) {
  MapWrapper map;
  int a = 1, b = 2, c = 3, d = 4;
  // Inserted as 30, -5, 10, so that insertion order differs from id order. The negative id must
  // come first, which an unsigned comparison would get wrong.
  EXPECT_EQ(map.Insert(30, &c), 0);
  EXPECT_EQ(map.Insert(-5, &a), 0);
  EXPECT_EQ(map.Insert(10, &b), 0);
  EXPECT_EQ(Ids(map), (std::vector<int32_t>{-5, 10, 30}));
  // Next of the highest id is null.
  EXPECT_EQ(map.Next(map.Find(30)), nullptr);
  // Same id: the entry is replaced, not duplicated.
  EXPECT_EQ(map.Insert(10, &d), 0);
  EXPECT_EQ(Ids(map), (std::vector<int32_t>{-5, 10, 30}));
  EXPECT_EQ(map.Find(10)->GetItem(), &d);
  EXPECT_EQ(map.Erase(10), 0);
  EXPECT_EQ(map.Erase(10), -1);
  EXPECT_EQ(Ids(map), (std::vector<int32_t>{-5, 30}));
  EXPECT_EQ(map.Erase(map.First()), 0);
  EXPECT_EQ(map.Erase(30), 0);
  EXPECT_EQ(map.First(), nullptr);
}

TEST(MapWrapper, NextOfAnItemNoLongerInTheMapIsNull) {
  MapWrapper map;
  int x = 0;
  map.Insert(1, &x);
  map.Insert(2, &x);
  MapItem foreign(1, &x);  // same id, but not the map's item
  // Identity counts here, not just the id: the map has an entry 1, yet this separate item with id
  // 1 is refused.
  EXPECT_EQ(map.Erase(&foreign), -1);
  MapItem absent(7, &x);
  EXPECT_EQ(map.Next(&absent), nullptr);
  map.Erase(1);
  map.Erase(2);
}

TEST(MapWrapper, DestroyedWithEntriesWarns) {
  testing::ScopedTraceCapture capture;
  int x = 5;
  {
    MapWrapper map;
    map.Insert(1, &x);
    map.Insert(2, &x);
  }
  EXPECT_EQ(capture.Count("Potential memory leak in MapWrapper"), 1);
  EXPECT_EQ(x, 5);
}

}  // namespace
}  // namespace vox
