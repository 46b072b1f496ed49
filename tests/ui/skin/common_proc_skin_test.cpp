// A window of the shared procedure with the skin layer's hooks installed:
// hit tests reach the skin's caption buttons and the window's tooltip gets
// the tip text of the layer under the cursor.
#include "ui/skin/skin_window_hooks.h"

#include "core/list.h"
#include "startup/skinrecord.h"
#include "ui/skin/skin.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/tooltip.h>

#include <cstdint>

#include "tests/ui/skin/tip_buttons.h"

namespace common_proc_skin_test {

// A 20 x 20 button at (left, 0) of the 200 x 100 window.
void TipButton(QORBASESKIN* skin, int i, LONG left, const char* tip) {
  // The 200 and 100 repeat the window size passed to CreateWindowExA in the test below, so the two
  // must change together.
  tip_buttons::TipButton(skin, i, left, 200, 100, tip);
}

TEST(CommonProcSkin, HitTestsAndTipsReachTheSkinLayer) {
  // Declared before the window and tooltip exist, so that the wait for the tip runs on virtual
  // time and clock.Advance below can end it without a real delay.
  plat::testing::VirtualClock clock;
  ASSERT_TRUE(plat::RegisterToolTipClass());
  QORInstallSkinWindowHooks();
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = CommonWindowProc;
  wc.lpszClassName = "CommonProcSkinTest";
  RegisterClassExA(&wc);
  // A WS_POPUP window without a border has its client origin at its top left corner, so screen
  // (135, 105) is client (35, 5). That lies in button 1, which spans x 30 to 50, and misses button
  // 0, which ends at 20.
  HWND window = CreateWindowExA(0, "CommonProcSkinTest", "w", WS_POPUP | WS_VISIBLE, 100, 100, 200, 100, nullptr,
                                nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(window, "", "Test", 0);
  ASSERT_TRUE(base.HasObject());
  QORBASESKIN* skin = base->skin.get();
  skin->layerCount = 2;
  TipButton(skin, 0, 0, "Fechar");
  TipButton(skin, 1, 30, "Minimizar");
  ASSERT_TRUE(CreateToolTipWindow(window, "", base->skin));
  ASSERT_NE(base->toolTip, nullptr);

  SetCursorPos(135, 105);
  // WM_NCHITTEST carries screen coordinates while WM_MOUSEMOVE carries client ones, so the two
  // messages name the same point with different numbers.
  SendMessageA(window, WM_NCHITTEST, 0, MAKELONG(135, 105));
  EXPECT_EQ(base->lastTipLayer, 1);
  SendMessageA(window, WM_MOUSEMOVE, 0, MAKELONG(35, 5));
  clock.Advance(600);
  // Advancing the clock shows nothing by itself; the due timer has to be dispatched by the message
  // loop.
  plat::testing::PumpUntilIdle();
  ASSERT_TRUE(IsWindowVisible(base->toolTip));
  char text[80] = {};
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  // This fills in which tool is current while lpszText is still null; TTM_GETTEXTA then uses that
  // identity to look up the text and writes it to the buffer.
  ASSERT_TRUE(SendMessageA(base->toolTip, TTM_GETCURRENTTOOLA, 0, reinterpret_cast<LPARAM>(&ti)));
  ti.lpszText = text;
  SendMessageA(base->toolTip, TTM_GETTEXTA, sizeof text, reinterpret_cast<LPARAM>(&ti));
  EXPECT_STREQ(text, "Minimizar");

  // The hooks outlive the window, so an empty set is put back for later tests.
  QORSetWindowSkinProcs(QORWindowSkinProcs());
  // Gives up the test's own reference before the window's record is removed; skin is a raw pointer
  // and must not be used from here on.
  base = SharedHandle<QORBASEWINDOW>();
  RemoveWindowParam(window);
  DestroyWindow(window);
  UnregisterClassA("CommonProcSkinTest", nullptr);
}

// A window the first step listed leaves the created-window list when the
// shared procedure sees it go; the others stay.
TEST(CommonProcSkin, DestroyedWindowsLeaveTheCreatedList) {
  QORInstallSkinWindowHooks();
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = CommonWindowProc;
  wc.lpszClassName = "CommonProcCreatedList";
  RegisterClassExA(&wc);
  auto make = [] {
    return CreateWindowExA(0, "CommonProcCreatedList", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  };
  HWND going = make();
  HWND staying = make();
  ASSERT_NE(going, nullptr);
  ASSERT_NE(staying, nullptr);
  PreprocessWindowMessage(0, going, WM_CREATE);
  PreprocessWindowMessage(0, staying, WM_CREATE);
  auto listed = [](HWND w) {
    LLList* list = QORCreatedWindowList();
    for (LONG i = 0; i < LLListCount(list); ++i)
      if (LLListGetValue(list, i) == w) return true;
    return false;
  };
  // Without this check, the one after DestroyWindow would also pass for a window that was never
  // listed.
  ASSERT_TRUE(listed(going));
  DestroyWindow(going);
  // The destroyed handle serves only as a value to compare with the list entries.
  EXPECT_FALSE(listed(going));
  EXPECT_TRUE(listed(staying));
  DestroyWindow(staying);
  EXPECT_FALSE(listed(staying));
  QORSetWindowSkinProcs(QORWindowSkinProcs());
  // A class can be unregistered only after its last window is gone, so both windows are destroyed
  // first.
  UnregisterClassA("CommonProcCreatedList", nullptr);
}

}  // namespace common_proc_skin_test
