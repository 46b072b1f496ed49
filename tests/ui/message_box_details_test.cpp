// The details pane of message boxes: its template, its layout and the loop
// that ends on a click elsewhere, on the pane going away or on WM_QUIT.
#include "ui/message_box_details.h"

#include <gtest/gtest.h>
#include <plat/stdctl.h>
#include <plat/testing/user.h>

#include <vector>

namespace message_box_details_test {

// Reads the in-memory template back through the platform's parser, so a wrong field order, string
// or alignment shows up as a wrong value. The template carries its own font, and its coordinates
// are dialog units, unlike the pixel layout that MessageBoxDetailsPlace computes.
TEST(MessageBoxDetailsTemplate, ReadsAsTheCaptionlessToolPopup) {
  plat::DialogTemplate t;
  ASSERT_TRUE(plat::ReadDialogTemplate(MessageBoxDetailsTemplate(), 4096, &t));
  EXPECT_EQ(t.style, 0x80000040u);
  EXPECT_EQ(t.exStyle, 0x80u);
  EXPECT_EQ(t.cx, 61);
  EXPECT_EQ(t.cy, 38);
  EXPECT_EQ(t.face, "Tahoma");
  EXPECT_EQ(t.points, 8);
  EXPECT_EQ(t.title, "");
  // Fatal, because the checks below index both items.
  ASSERT_EQ(t.items.size(), 2u);
  EXPECT_EQ(t.items[0].className, "BUTTON");
  EXPECT_EQ(t.items[0].id, 5100u);
  EXPECT_EQ(t.items[0].style, 0x50010000u);
  EXPECT_EQ((std::vector<short>{t.items[0].x, t.items[0].y, t.items[0].cx, t.items[0].cy}),
            (std::vector<short>{27, 19, 27, 14}));
  EXPECT_EQ(t.items[1].className, "STATIC");
  EXPECT_EQ(t.items[1].id, 5000u);
  EXPECT_EQ(t.items[1].style, 0x50020000u);
  EXPECT_EQ((std::vector<short>{t.items[1].x, t.items[1].y, t.items[1].cx, t.items[1].cy}),
            (std::vector<short>{5, 6, 8, 8}));
}

// The pane's inner width is the text width, raised to 68 or to the skin's minimum and cut to 80 %
// of the screen; the left and right margins are then added. Text 10 wide with a minimum of 150
// gives 150 + 8 = 158, and text 5000 wide gives 1536 + 8 = 1544.
TEST(MessageBoxDetailsPlace, WidthAndHeightBounds) {
  struct Case {
    int textWidth, textHeight, skinMinimum;
    int width, height;  // of the pane, 4-pixel margins included
  };
  const RECT margins{4, 4, 4, 4};
  for (const Case& c : std::vector<Case>{
           {10, 13, 0, 68 + 8, 33 + 8},             // at least 68 wide
           {200, 13, 0, 208, 41},                   // measured
           {10, 13, 150, 158, 41},                  // the skin's minimum
           {5000, 13, 0, 1536 + 8, 41},             // 80 % of 1920
           {300, 2000, 0, 308, 720 + 8},            // two thirds of 1080
       }) {
    const MessageBoxDetailsLayout l = MessageBoxDetailsPlace(c.textWidth, c.textHeight, 1920, 1080, c.skinMinimum, margins);
    EXPECT_EQ(l.width, c.width) << c.textWidth;
    EXPECT_EQ(l.height, c.height) << c.textHeight;
    EXPECT_EQ(l.text.left, 4);
    EXPECT_EQ(l.text.top, 4);
    EXPECT_EQ(l.text.right - l.text.left, c.width - 8);
    // The height limit applies to the pane, not to this rectangle: text 2000 high gives a pane of
    // 728 while the text rectangle keeps its 2000.
    EXPECT_EQ(l.text.bottom - l.text.top, c.textHeight);
    // The button: 60 by 20, right-aligned with the text, 4 pixels below it.
    EXPECT_EQ(l.button.right, l.text.right);
    EXPECT_EQ(l.button.right - l.button.left, 60);
    EXPECT_EQ(l.button.top, l.text.bottom + 4);
    EXPECT_EQ(l.button.bottom - l.button.top, 20);
  }
}

// A window procedure has no access to the fixture object, so the list is reached through this
// pointer. It is set only while a DetailsLoop test runs, hence the null check in PressProc.
std::vector<std::pair<HWND, UINT>>* g_presses = nullptr;
// Serves both the box and its details button, which share one class. Only these two presses are
// recorded, with the window that got them, so a test can tell a delivered press from a swallowed
// one.
LRESULT PressProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if ((msg == WM_LBUTTONDOWN || msg == WM_NCRBUTTONDOWN) && g_presses != nullptr) g_presses->push_back({hwnd, msg});
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// "Fechar" hides the pane, as the pane's own procedure ends it.
INT_PTR HidingProc(HWND pane, UINT msg, WPARAM wParam, LPARAM) {
  if (msg == WM_COMMAND && LOWORD(wParam) == kMessageBoxDetailsCloseId) {
    ShowWindow(pane, SW_HIDE);
    return TRUE;
  }
  return msg == WM_INITDIALOG ? TRUE : FALSE;
}

// Sets up a visible box, its details button and the pane owned by the box. Tests post messages
// first and then call RunMessageBoxDetailsLoop, which takes them from the queue and returns why it
// ended. Anything it posts again is seen only when the test pumps the queue afterwards.
class DetailsLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::RegisterStandardControlClasses());
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PressProc;
    wc.lpszClassName = "DetailsLoopWindow";
    RegisterClassExA(&wc);
    // Set before the windows exist, so that no press can reach PressProc unrecorded.
    g_presses = &presses_;
    box_ = CreateWindowExA(0, "DetailsLoopWindow", "", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr, nullptr,
                           nullptr, nullptr);
    detailsButton_ = CreateWindowExA(0, "DetailsLoopWindow", "", WS_CHILD | WS_VISIBLE, 4, 150, 60, 20, box_,
                                     reinterpret_cast<HMENU>(5011), nullptr, nullptr);
    pane_ = CreateDialogIndirectParamA(nullptr, MessageBoxDetailsTemplate(), box_, HidingProc, 0);
    ASSERT_NE(pane_, nullptr);
    // The template's style lacks WS_VISIBLE, so the pane must be shown here; a hidden pane would
    // end the loop with kHidden. SW_SHOWNA shows it without activating it.
    ShowWindow(pane_, SW_SHOWNA);
  }
  void TearDown() override {
    // The pane is destroyed before its owner, because destroying the box would take the owned pane
    // with it.
    if (IsWindow(pane_)) DestroyWindow(pane_);
    DestroyWindow(box_);
    g_presses = nullptr;
    MSG m;
    // Messages belong to the thread, not to the fixture. Draining them keeps a leftover press or
    // WM_QUIT from ending the next test's loop.
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  std::vector<std::pair<HWND, UINT>> presses_;
  HWND box_ = nullptr;
  HWND detailsButton_ = nullptr;
  HWND pane_ = nullptr;
};

TEST_F(DetailsLoop, APressElsewhereEndsItAndStillReachesItsWindow) {
  // The order of the two posts matters: the press inside must be handled while the loop still
  // runs, and the one on the box then ends it.
  PostMessageA(GetDlgItem(pane_, kMessageBoxDetailsCloseId), WM_LBUTTONDOWN, MK_LBUTTON, 0);  // inside: dispatched
  PostMessageA(box_, WM_NCRBUTTONDOWN, 0, 0);
  EXPECT_EQ(RunMessageBoxDetailsLoop(pane_, detailsButton_), MessageBoxDetailsEnd::kClickOutside);
  EXPECT_TRUE(presses_.empty());  // held back by the loop...
  plat::testing::PumpUntilIdle();
  ASSERT_EQ(presses_.size(), 1u);  // ...and posted again
  EXPECT_EQ(presses_[0].first, box_);
  EXPECT_EQ(presses_[0].second, static_cast<UINT>(WM_NCRBUTTONDOWN));
  // A button captures the mouse on a left press, so the capture shows that the first message was
  // dispatched to it.
  EXPECT_EQ(GetCapture(), GetDlgItem(pane_, kMessageBoxDetailsCloseId));  // the press inside was handled
  ReleaseCapture();
}

// The details button has the same recording procedure as the box, so an empty list after pumping
// means the press was dropped, not posted again. A press that came through could open the pane
// anew.
TEST_F(DetailsLoop, APressOnTheDetailsButtonOnlyEndsIt) {
  PostMessageA(detailsButton_, WM_LBUTTONDOWN, MK_LBUTTON, 0);
  EXPECT_EQ(RunMessageBoxDetailsLoop(pane_, detailsButton_), MessageBoxDetailsEnd::kClickOutside);
  plat::testing::PumpUntilIdle();
  EXPECT_TRUE(presses_.empty());
}

TEST_F(DetailsLoop, EndsWhenThePaneHidesOrOnQuit) {
  ASSERT_TRUE(IsWindowVisible(pane_));
  // The click makes the button send WM_COMMAND to the pane, where HidingProc hides it; the loop
  // then notices that the pane is no longer visible.
  PostMessageA(GetDlgItem(pane_, kMessageBoxDetailsCloseId), BM_CLICK, 0, 0);
  EXPECT_EQ(RunMessageBoxDetailsLoop(pane_, detailsButton_), MessageBoxDetailsEnd::kHidden);

  // The pane must be visible again, or the second run would end with kHidden before the quit could
  // be told apart.
  ShowWindow(pane_, SW_SHOWNA);
  PostQuitMessage(3);
  EXPECT_EQ(RunMessageBoxDetailsLoop(pane_, detailsButton_), MessageBoxDetailsEnd::kQuit);
  MSG m{};
  // The loop takes WM_QUIT off the queue but has to leave one for the outer message loop, with the
  // same exit code. Removing it here also keeps it from later tests.
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 3u);
}

}  // namespace message_box_details_test
