// The trackbar control: values set by messages notify nobody; keys, channel
// clicks and thumb drags move the position and tell the parent; ticks; the
// painted thumb and selection.
#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/trackbar.h>

#include <utility>
#include <vector>

#include "tests/testing/dib.h"

namespace trackbar_control_test {

// Drives a trackbar by messages and checks its values, its painting and the scroll messages it
// sends its parent. BarParentProc appends each WM_HSCROLL and WM_VSCROLL, with its wParam, to the
// vector that g_scrolls points to, which is the running fixture's scrolls_. Make creates bars
// under the fixture's parent, and tests clear the vector between steps to count what one action
// sent. The default bar is 216 pixels wide with a channel of 200, so in the default range of 0 to
// 100 one step is two pixels.
std::vector<std::pair<UINT, WPARAM>>* g_scrolls = nullptr;

// Keeps the whole wParam: its low word is the TB_ code, and for thumb codes its high word is the
// position. Without a vector to write to, scroll messages go to the default procedure.
LRESULT BarParentProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if ((msg == WM_HSCROLL || msg == WM_VSCROLL) && g_scrolls != nullptr) {
    g_scrolls->push_back({msg, wParam});
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class TrackBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterTrackBarClass());
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = BarParentProc;
    wc.lpszClassName = "TrackBarTestParent";
    RegisterClassExA(&wc);
    g_scrolls = &scrolls_;
    parent_ = CreateWindowExA(0, "TrackBarTestParent", "p", WS_POPUP, 0, 0, 400, 100, nullptr, nullptr, nullptr,
                              nullptr);
  }
  void TearDown() override {
    // Bars are children of this window and go with it, so the tests do not destroy what Make
    // returns. The log is detached only afterwards.
    DestroyWindow(parent_);
    g_scrolls = nullptr;
  }
  HWND Make(DWORD style, int w = 216, int h = 40) {
    return CreateWindowExA(0, TRACKBAR_CLASSA, nullptr, WS_CHILD | WS_VISIBLE | style, 0, 0, w, h, parent_,
                           reinterpret_cast<HMENU>(5012), nullptr, nullptr);
  }
  LRESULT Pos(HWND bar) { return SendMessageA(bar, TBM_GETPOS, 0, 0); }

  std::vector<std::pair<UINT, WPARAM>> scrolls_;
  HWND parent_ = nullptr;
};

TEST_F(TrackBarTest, SettingValuesClampsAndNotifiesNobody) {
  HWND bar = Make(TBS_AUTOTICKS);
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(SendMessageA(bar, TBM_GETRANGEMAX, 0, 0), 100);
  EXPECT_EQ(SendMessageA(bar, TBM_GETPAGESIZE, 0, 0), 20);
  // The values a message box's slider body sets.
  SendMessageA(bar, TBM_SETRANGE, TRUE, MAKELONG(0, 100));
  SendMessageA(bar, TBM_SETPOS, TRUE, 10);
  // Setting the page size answers the old one, here still the default of 20.
  EXPECT_EQ(SendMessageA(bar, TBM_SETPAGESIZE, 0, 4), 20);
  SendMessageA(bar, TBM_SETSEL, FALSE, MAKELONG(0, 50));
  SendMessageA(bar, TBM_SETSELSTART, FALSE, 0);
  // Moves the end from the 50 set above to 40, so reading 40 below proves that this message took
  // effect by itself.
  SendMessageA(bar, TBM_SETSELEND, TRUE, 40);
  EXPECT_EQ(Pos(bar), 10);
  EXPECT_EQ(SendMessageA(bar, TBM_GETPAGESIZE, 0, 0), 4);
  EXPECT_EQ(SendMessageA(bar, TBM_GETSELSTART, 0, 0), 0);
  EXPECT_EQ(SendMessageA(bar, TBM_GETSELEND, 0, 0), 40);
  SendMessageA(bar, TBM_SETPOS, TRUE, 500);
  EXPECT_EQ(Pos(bar), 100);
  // Shrinking the range pulls the position along: it stood at the old maximum of 100 and becomes
  // 60.
  SendMessageA(bar, TBM_SETRANGEMAX, TRUE, 60);
  EXPECT_EQ(Pos(bar), 60);
  SendMessageA(bar, TBM_SETPOS, TRUE, -5);
  EXPECT_EQ(Pos(bar), 0);
  SendMessageA(bar, TBM_CLEARSEL, TRUE, 0);
  EXPECT_EQ(SendMessageA(bar, TBM_GETSELSTART, 0, 0), -1);
  EXPECT_TRUE(scrolls_.empty());
}

TEST_F(TrackBarTest, KeysStepAndTellTheParent) {
  HWND bar = Make(0);
  SendMessageA(bar, TBM_SETPOS, TRUE, 50);
  SendMessageA(bar, TBM_SETPAGESIZE, 0, 4);
  // The steps run on from one another, starting at 50 with a page of 4: 50 and a page down give
  // 54, a page up 50 again. At 100 and at 0 a further arrow key leaves the position alone but
  // still sends its one message.
  const struct {
    WPARAM key;
    int code;
    LRESULT pos;
  } steps[] = {
      {VK_RIGHT, TB_LINEDOWN, 51}, {VK_LEFT, TB_LINEUP, 50}, {VK_UP, TB_LINEUP, 49}, {VK_DOWN, TB_LINEDOWN, 50},
      {VK_NEXT, TB_PAGEDOWN, 54},  {VK_PRIOR, TB_PAGEUP, 50}, {VK_END, TB_BOTTOM, 100}, {VK_RIGHT, TB_LINEDOWN, 100},
      {VK_HOME, TB_TOP, 0},        {VK_LEFT, TB_LINEUP, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.key);
    scrolls_.clear();
    SendMessageA(bar, WM_KEYDOWN, step.key, 0);
    EXPECT_EQ(Pos(bar), step.pos);
    ASSERT_EQ(scrolls_.size(), 1u);
    EXPECT_EQ(scrolls_[0].first, WM_HSCROLL);
    EXPECT_EQ(LOWORD(scrolls_[0].second), step.code);
  }
  scrolls_.clear();
  SendMessageA(bar, WM_KEYUP, VK_LEFT, 0);
  ASSERT_EQ(scrolls_.size(), 1u);
  EXPECT_EQ(LOWORD(scrolls_[0].second), TB_ENDTRACK);
  scrolls_.clear();
  SendMessageA(bar, WM_KEYDOWN, 'A', 0);
  EXPECT_TRUE(scrolls_.empty());
  // Asking for the arrow keys makes a dialog pass them to the bar instead of moving the focus with
  // them.
  EXPECT_EQ(SendMessageA(bar, WM_GETDLGCODE, 0, 0), DLGC_WANTARROWS);
}

TEST_F(TrackBarTest, ChannelClicksPageAndThumbDragsTrack) {
  HWND bar = Make(0);  // 216 wide: channel from 8 to 208, two pixels per step
  SendMessageA(bar, TBM_SETPOS, TRUE, 50);
  RECT thumb{};
  SendMessageA(bar, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
  EXPECT_EQ((thumb.left + thumb.right) / 2, 8 + 100);
  RECT channel{};
  SendMessageA(bar, TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(&channel));
  EXPECT_EQ(channel.left, 8);
  EXPECT_EQ(channel.right, 208);

  // x = 180 is right of the thumb, whose centre is at 108, so the press pages down by the default
  // 20, from 50 to 70. The later press at 20 is left of it and pages back to 50.
  SendMessageA(bar, WM_LBUTTONDOWN, 1, MAKELONG(180, 10));
  SendMessageA(bar, WM_LBUTTONUP, 0, MAKELONG(180, 10));
  EXPECT_EQ(Pos(bar), 70);
  ASSERT_EQ(scrolls_.size(), 2u);
  EXPECT_EQ(LOWORD(scrolls_[0].second), TB_PAGEDOWN);
  EXPECT_EQ(LOWORD(scrolls_[1].second), TB_ENDTRACK);
  SendMessageA(bar, WM_LBUTTONDOWN, 1, MAKELONG(20, 10));
  EXPECT_EQ(Pos(bar), 50);

  scrolls_.clear();
  SendMessageA(bar, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
  const int y = (thumb.top + thumb.bottom) / 2;
  SendMessageA(bar, WM_LBUTTONDOWN, 1, MAKELONG(thumb.left + 2, y));
  // The position follows from the pointer's place in the channel: (68 - 8) / 2 = 30. A pointer
  // left of the channel, as in the next move, is held at 0.
  SendMessageA(bar, WM_MOUSEMOVE, 1, MAKELONG(8 + 2 * 30, y));
  EXPECT_EQ(Pos(bar), 30);
  SendMessageA(bar, WM_MOUSEMOVE, 1, MAKELONG(-50, y));
  EXPECT_EQ(Pos(bar), 0);
  SendMessageA(bar, WM_MOUSEMOVE, 1, MAKELONG(8 + 2 * 85 + 1, y));
  SendMessageA(bar, WM_LBUTTONUP, 0, MAKELONG(8 + 2 * 85 + 1, y));
  EXPECT_EQ(Pos(bar), 86);  // 171 / 2 rounds up
  // Three moves give three TB_THUMBTRACK messages (30, 0 and 86); the release adds
  // TB_THUMBPOSITION with the final position and then TB_ENDTRACK. The press on the thumb sends
  // nothing.
  ASSERT_EQ(scrolls_.size(), 5u);
  EXPECT_EQ(LOWORD(scrolls_[0].second), TB_THUMBTRACK);
  EXPECT_EQ(HIWORD(scrolls_[0].second), 30);
  EXPECT_EQ(LOWORD(scrolls_[3].second), TB_THUMBPOSITION);
  EXPECT_EQ(HIWORD(scrolls_[3].second), 86);
  EXPECT_EQ(LOWORD(scrolls_[4].second), TB_ENDTRACK);
  // A move without a drag changes nothing.
  SendMessageA(bar, WM_MOUSEMOVE, 0, MAKELONG(20, y));
  EXPECT_EQ(Pos(bar), 86);
}

TEST_F(TrackBarTest, VerticalBarsTellWithVScroll) {
  HWND bar = Make(TBS_VERT, 40, 216);
  SendMessageA(bar, WM_KEYDOWN, VK_DOWN, 0);
  ASSERT_EQ(scrolls_.size(), 1u);
  EXPECT_EQ(scrolls_[0].first, WM_VSCROLL);
  RECT channel{};
  SendMessageA(bar, TBM_GETCHANNELRECT, 0, reinterpret_cast<LPARAM>(&channel));
  EXPECT_EQ(channel.top, 8);
  EXPECT_EQ(channel.bottom, 208);
}

TEST_F(TrackBarTest, Ticks) {
  HWND bar = Make(TBS_AUTOTICKS);
  SendMessageA(bar, TBM_SETRANGE, TRUE, MAKELONG(0, 10));
  EXPECT_EQ(SendMessageA(bar, TBM_GETNUMTICS, 0, 0), 11);
  // With a tick every 5 steps the range 0 to 10 has ticks at 0, 5 and 10. TBM_GETTIC does not
  // count the ends, so its index 0 is the tick at 5, and once a tick at 2 is added it is that one.
  SendMessageA(bar, TBM_SETTICFREQ, 5, 0);
  EXPECT_EQ(SendMessageA(bar, TBM_GETNUMTICS, 0, 0), 3);
  EXPECT_EQ(SendMessageA(bar, TBM_GETTIC, 0, 0), 5);
  EXPECT_TRUE(SendMessageA(bar, TBM_SETTIC, 0, 2));
  EXPECT_FALSE(SendMessageA(bar, TBM_SETTIC, 0, 10));  // the ends are no set ticks
  EXPECT_EQ(SendMessageA(bar, TBM_GETTIC, 0, 0), 2);
  EXPECT_EQ(SendMessageA(bar, TBM_GETTIC, 9, 0), -1);
  HWND plain = Make(TBS_NOTICKS);
  SendMessageA(plain, TBM_SETTIC, 0, 2);
  EXPECT_EQ(SendMessageA(plain, TBM_GETNUMTICS, 0, 0), 0);
}

TEST_F(TrackBarTest, PaintsThumbAtItsPositionAndTheSelection) {
  HWND bar = Make(TBS_ENABLESELRANGE);
  SendMessageA(bar, TBM_SETPOS, TRUE, 10);
  SendMessageA(bar, TBM_SETSEL, TRUE, MAKELONG(0, 40));
  // The fill is none of the colours checked below, so each sample proves that the bar painted
  // there.
  qorhs::testing::DibCanvas canvas(216, 40, 0xFF123456u);
  SendMessageA(bar, 0x0318u /* WM_PRINTCLIENT */, reinterpret_cast<WPARAM>(canvas.dc), 0);
  RECT thumb{};
  SendMessageA(bar, TBM_GETTHUMBRECT, 0, reinterpret_cast<LPARAM>(&thumb));
  const int cx = (thumb.left + thumb.right) / 2;
  EXPECT_EQ(cx, 8 + 20);
  EXPECT_EQ(canvas.At(cx, thumb.top + 3) & 0xFFFFFF, 0xE0E0E0u);       // thumb face
  EXPECT_EQ(canvas.At(thumb.left, thumb.top + 3) & 0xFFFFFF, 0x707070u);  // its edge
  // The selection from 0 to 40 covers x = 8 to 88. The sample at 68 stands for value 30, inside
  // it, and the one at 128 for value 60, beyond it.
  EXPECT_EQ(canvas.At(8 + 2 * 30, 10) & 0xFFFFFF, 0x0078D7u);           // selection (BGR pixels)
  EXPECT_EQ(canvas.At(8 + 2 * 60, 10) & 0xFFFFFF, 0xFFFFFFu);           // channel past it
  EXPECT_EQ(canvas.At(2, 2) & 0xFFFFFF, 0xF0F0F0u);                     // face
}

}  // namespace trackbar_control_test
