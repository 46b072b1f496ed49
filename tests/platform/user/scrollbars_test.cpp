// Scroll bars of windows: range, page and position kept per bar, with the
// page held within the range and the position within the last page.
#include <gtest/gtest.h>
#include <plat/user.h>

#include <climits>

namespace scrollbars_test {

class ScrollBarsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = DefWindowProcA;
      wc.lpszClassName = "ScrollBarsTestWindow";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    window_ = CreateWindowExA(0, "ScrollBarsTestWindow", "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr,
                              nullptr);
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override { DestroyWindow(window_); }

  SCROLLINFO Read(int bar) {
    SCROLLINFO info{sizeof(SCROLLINFO), SIF_ALL, -1, -1, 99, -1, -1};
    EXPECT_TRUE(GetScrollInfo(window_, bar, &info));
    return info;
  }

  HWND window_ = nullptr;
};

TEST_F(ScrollBarsTest, ABarNobodySetHasNoInfoAndAnEmptyRange) {
  SCROLLINFO info{sizeof(SCROLLINFO), SIF_ALL, 0, 0, 0, 0, 0};
  SetLastError(0);
  EXPECT_FALSE(GetScrollInfo(window_, SB_VERT, &info));
  EXPECT_EQ(GetLastError(), ERROR_NO_SCROLLBARS);
  int low = -1;
  int high = -1;
  EXPECT_TRUE(GetScrollRange(window_, SB_HORZ, &low, &high));
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 0);
  EXPECT_EQ(GetScrollPos(window_, SB_VERT), 0);
  // Only the window's own two bars; and only live windows.
  EXPECT_EQ(SetScrollPos(window_, SB_CTL, 3, TRUE), 0);
  EXPECT_FALSE(GetScrollRange(window_, SB_BOTH, &low, &high));
  HWND gone = CreateWindowExA(0, "ScrollBarsTestWindow", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  DestroyWindow(gone);
  EXPECT_EQ(SetScrollInfo(gone, SB_VERT, &info, TRUE), 0);
  EXPECT_FALSE(GetScrollInfo(gone, SB_VERT, &info));
}

TEST_F(ScrollBarsTest, PageAndPositionStayWithinTheRange) {
  const struct {
    UINT mask;
    int min, max;
    UINT page;
    int pos;
    // what the bar holds afterwards
    int wantMin, wantMax;
    UINT wantPage;
    int wantPos;
  } kCases[] = {
      {SIF_ALL, 0, 99, 10, 50, 0, 99, 10, 50},
      {SIF_POS, 0, 0, 0, 95, 0, 99, 10, 90},        // no further than the last page
      {SIF_POS, 0, 0, 0, -5, 0, 99, 10, 0},
      {SIF_PAGE, 0, 0, 500, 0, 0, 99, 100, 0},      // a page no larger than the range
      {SIF_PAGE | SIF_POS, 0, 0, 0, 1000, 0, 99, 0, 99},  // no page: up to the maximum
      {SIF_RANGE, 10, 20, 0, 0, 10, 20, 0, 20},     // a narrower range pulls the position in
      {SIF_RANGE, 5, 2, 0, 0, 5, 5, 0, 5},          // a maximum below the minimum
      {SIF_RANGE | SIF_PAGE | SIF_POS, INT_MIN, INT_MAX, 10, INT_MAX, INT_MIN, INT_MAX, 10, INT_MAX - 9},
  };
  for (const auto& c : kCases) {
    const SCROLLINFO in{sizeof(SCROLLINFO), c.mask, c.min, c.max, c.page, c.pos, 0};
    EXPECT_EQ(SetScrollInfo(window_, SB_VERT, &in, TRUE), c.wantPos) << c.mask << " " << c.pos;
    const SCROLLINFO out = Read(SB_VERT);
    EXPECT_EQ(out.nMin, c.wantMin) << c.mask << " " << c.pos;
    EXPECT_EQ(out.nMax, c.wantMax) << c.mask << " " << c.pos;
    EXPECT_EQ(out.nPage, c.wantPage) << c.mask << " " << c.pos;
    EXPECT_EQ(out.nPos, c.wantPos) << c.mask << " " << c.pos;
    EXPECT_EQ(out.nTrackPos, c.wantPos) << c.mask << " " << c.pos;
  }
  // The other bar is its own.
  EXPECT_EQ(GetScrollPos(window_, SB_HORZ), 0);
}

TEST_F(ScrollBarsTest, PositionAndRangeCalls) {
  EXPECT_TRUE(SetScrollRange(window_, SB_HORZ, 0, 40, TRUE));
  EXPECT_EQ(SetScrollPos(window_, SB_HORZ, 30, TRUE), 0);
  EXPECT_EQ(SetScrollPos(window_, SB_HORZ, 70, TRUE), 30);
  EXPECT_EQ(GetScrollPos(window_, SB_HORZ), 40);
  EXPECT_TRUE(SetScrollRange(window_, SB_HORZ, 0, 20, FALSE));
  int low = -1;
  int high = -1;
  EXPECT_TRUE(GetScrollRange(window_, SB_HORZ, &low, &high));
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 20);
  EXPECT_EQ(GetScrollPos(window_, SB_HORZ), 20);
  // A span wider than an int holds is refused.
  EXPECT_FALSE(SetScrollRange(window_, SB_HORZ, -10, INT_MAX, TRUE));
  EXPECT_EQ(GetScrollPos(window_, SB_HORZ), 20);
  // Reading only some parts leaves the others alone.
  SCROLLINFO info{sizeof(SCROLLINFO), SIF_POS, -1, -1, 77, -1, -1};
  EXPECT_TRUE(GetScrollInfo(window_, SB_HORZ, &info));
  EXPECT_EQ(info.nPos, 20);
  EXPECT_EQ(info.nMin, -1);
  EXPECT_EQ(info.nPage, 77u);
}

}  // namespace scrollbars_test
