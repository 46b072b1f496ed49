// Caption-button input: the tip of the layer under the cursor, the tooltip
// hidden when the cursor moves from one tip layer to another, and the tip
// text answered from the skin.
#include "ui/skin/window_buttons.h"

#include "startup/skinrecord.h"
#include "ui/skin/skin.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/tooltip.h>

#include <cstdint>

#include "tests/ui/skin/tip_buttons.h"

namespace window_buttons_test {

// Drives caption-button tips through a real window and tooltip control. A hit test passes to the
// skin's mouse input, which records the layer under the cursor in lastTipLayer and hides the
// tooltip when that layer changes. When the tooltip later asks for its text through WM_NOTIFY, the
// skin answers from the recorded layer. A test must therefore point at a button before it hovers,
// and time advances on a virtual clock instead of by waiting.
LRESULT TipWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NOTIFY) {
    SkinAnswerTipText(hwnd, lParam);
    return 0;
  }
  if (msg == WM_NCHITTEST) {
    SkinButtonsMouseInput(hwnd, msg, wParam);
    return 1;  // HTCLIENT
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

using tip_buttons::TipButton;

class SkinButtonsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterToolTipClass());
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = TipWindowProc;
    wc.lpszClassName = "SkinButtonsTestClass";
    RegisterClassExA(&wc);
    window_ = CreateWindowExA(0, "SkinButtonsTestClass", "w", WS_POPUP | WS_VISIBLE, 100, 100, 200, 100, nullptr,
                              nullptr, nullptr, nullptr);
    base_ = CreateBaseWindow(window_, "", "Test", 0);
    ASSERT_TRUE(base_.HasObject());
    QORBASESKIN* skin = base_->skin.get();
    skin->layerCount = 3;
    // The buttons cover x = 0 to 19, 30 to 49 and 60 to 79 in the top 20 rows; the third has no
    // tip.
    TipButton(skin, 0, 0, 200, 100, "Fechar");
    TipButton(skin, 1, 30, 200, 100, "Minimizar");
    TipButton(skin, 2, 60, 200, 100, nullptr);
    // The tooltip is created once the layers are filled in, and the tests reach it through
    // base_->toolTip.
    ASSERT_TRUE(CreateToolTipWindow(window_, "", base_->skin));
    ASSERT_NE(base_->toolTip, nullptr);
  }
  void TearDown() override {
    // The fixture drops its own reference first, then the window's record, and destroys the window
    // last, while its handle is still valid for the removal.
    base_ = SharedHandle<QORBASEWINDOW>();
    RemoveWindowParam(window_);
    DestroyWindow(window_);
  }
  // Puts the cursor at a client point and lets the window hit-test it.
  void Point(int x, int y) {
    // The window sits at (100, 100) without a border, so client (5, 5) is screen (105, 105). The
    // cursor really has to move, because the window procedure does not pass lParam on to the skin.
    SetCursorPos(100 + x, 100 + y);
    SendMessageA(window_, WM_NCHITTEST, 0, MAKELONG(100 + x, 100 + y));
  }
  void Hover(int x, int y) {
    // Unlike the hit test, WM_MOUSEMOVE carries client coordinates.
    SendMessageA(window_, WM_MOUSEMOVE, 0, MAKELONG(x, y));
    // 600 ms outlasts the tooltip's delay before showing; pumping then lets the due timer run.
    clock_.Advance(600);
    plat::testing::PumpUntilIdle();
  }
  bool TipShown() { return IsWindowVisible(base_->toolTip) != FALSE; }

  plat::testing::VirtualClock clock_;
  HWND window_ = nullptr;
  SharedHandle<QORBASEWINDOW> base_;
};

TEST_F(SkinButtonsTest, TipLayerFollowsTheCursor) {
  Point(5, 5);
  EXPECT_EQ(base_->lastTipLayer, 0);
  Point(35, 5);
  EXPECT_EQ(base_->lastTipLayer, 1);
  Point(65, 5);  // a layer without a tip
  // -1 stands for no tip, whether the cursor is over a layer without one or over no layer.
  EXPECT_EQ(base_->lastTipLayer, -1);
  Point(150, 60);
  EXPECT_EQ(base_->lastTipLayer, -1);
}

TEST_F(SkinButtonsTest, MovingBetweenCaptionButtonsHidesTheTip) {
  Point(5, 5);
  Hover(5, 5);
  ASSERT_TRUE(TipShown());
  char text[80] = {};
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  ASSERT_TRUE(SendMessageA(base_->toolTip, TTM_GETCURRENTTOOLA, 0, reinterpret_cast<LPARAM>(&ti)));
  // The buffer is set only after the current tool has been fetched, because that call fills the
  // same structure.
  ti.lpszText = text;
  SendMessageA(base_->toolTip, TTM_GETTEXTA, sizeof text, reinterpret_cast<LPARAM>(&ti));
  EXPECT_STREQ(text, "Fechar");
  Point(6, 6);  // the same button keeps it
  EXPECT_TRUE(TipShown());
  // The recorded layer goes from 0 to 1, and that change hides the tip without any further hover.
  Point(35, 5);  // the next button: hidden at the change
  EXPECT_FALSE(TipShown());
  EXPECT_EQ(base_->lastTipLayer, 1);
}

TEST_F(SkinButtonsTest, NoTipTextOutsideTipLayers) {
  Point(150, 60);
  Hover(150, 60);
  EXPECT_FALSE(TipShown());
  NMTTDISPINFOA info{};
  info.hdr.code = TTN_GETDISPINFOA;
  // The right request at the wrong place is refused: no tip layer is recorded at (150, 60).
  EXPECT_FALSE(SkinAnswerTipText(window_, reinterpret_cast<LPARAM>(&info)));
  info.hdr.code = TTN_SHOW;
  Point(5, 5);
  // Here the place is right, layer 0, but TTN_SHOW does not ask for text.
  EXPECT_FALSE(SkinAnswerTipText(window_, reinterpret_cast<LPARAM>(&info)));
}

}  // namespace window_buttons_test
