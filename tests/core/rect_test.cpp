// Rectangle helpers.
#include "core/rect.h"

#include <gtest/gtest.h>

namespace {

bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

TEST(Rectangles, CenterRect) {
  struct {
    RECT rect, frame, want;
  } cases[] = {
      {{0, 0, 100, 50}, {0, 0, 400, 300}, {150, 125, 250, 175}},
      {{7, 9, 107, 59}, {100, 200, 500, 500}, {250, 325, 350, 375}},  // the old place does not matter
      {{0, 0, 101, 51}, {0, 0, 400, 300}, {149, 124, 250, 175}},      // odd differences: integer halves
      {{0, 0, 500, 400}, {0, 0, 400, 300}, {-50, -50, 450, 350}},     // larger than the frame
  };
  for (auto& c : cases) {
    RECT r = c.rect;
    CenterRect(&r, &c.frame);
    EXPECT_TRUE(Same(r, c.want)) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
}

TEST(Rectangles, CenterRectVertically) {
  RECT frame{100, 100, 500, 400};
  RECT r{0, 0, 80, 40};
  CenterRectVertically(&frame, &r);
  EXPECT_TRUE(Same(r, RECT{420, 230, 500, 270}));
  RECT tall{0, 0, 10, 301};
  CenterRectVertically(&frame, &tall);
  EXPECT_TRUE(Same(tall, RECT{490, 100, 500, 401}));
}

TEST(Rectangles, EmptyAndZero) {
  struct {
    QORBOUNDS bounds;
    BOOL empty;
  } cases[] = {
      {{0, 0, 10, 10}, FALSE}, {{500, 600, 10, 10}, FALSE}, {{0, 0, 0, 10}, TRUE},
      {{0, 0, 10, 0}, TRUE},   {{5, 5, -3, 10}, TRUE},
  };
  for (auto& c : cases) EXPECT_EQ(IsBoundsEmpty(&c.bounds), c.empty) << c.bounds.x << "," << c.bounds.width;
  EXPECT_TRUE(IsBoundsEmpty(nullptr));
  RECT zero{0, 0, 0, 0};
  EXPECT_TRUE(IsRectZero(&zero));
  for (RECT r : {RECT{1, 0, 0, 0}, RECT{0, 1, 0, 0}, RECT{0, 0, 1, 0}, RECT{0, 0, 0, -1}}) EXPECT_FALSE(IsRectZero(&r));
}

}  // namespace
