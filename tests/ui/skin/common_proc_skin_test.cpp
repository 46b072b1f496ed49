// A window of the shared procedure with the skin layer's hooks installed:
// hit tests reach the skin's caption buttons and the window's tooltip gets
// the tip text of the layer under the cursor.
#include "ui/skin/skin_window_hooks.h"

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

#include "tests/testing/dib.h"

namespace common_proc_skin_test {

// A 20 x 20 static layer at (left, 0) with an opaque hit frame.
void TipButton(QORBASESKIN* skin, int i, LONG left, const char* tip) {
  SkinLayer& l = skin->layers[i];
  l.present = 1;
  l.type = 1;
  l.stateFrames = 1;
  l.staticAlignment = static_cast<LONG>(0x80700000u);  // lefttop
  const LONG h[4] = {0, 0, 20, 20};
  for (int k = 0; k < 4; ++k) l.mesh.horizontal[k] = l.mesh.vertical[k] = h[k];
  uint32_t* bits = nullptr;
  HBITMAP b = qorhs::testing::Dib32(40, 20, &bits);
  for (int p = 0; p < 40 * 20; ++p) bits[p] = 0xFF808080u;
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), b, kSkinBitmap);
  l.image.image = image;
  l.tip.Assign(tip);
  skin->defaultSet.paddings[i] = RECT{left, 0, 200 - left - 20, 100 - 20};
}

TEST(CommonProcSkin, HitTestsAndTipsReachTheSkinLayer) {
  plat::testing::VirtualClock clock;
  ASSERT_TRUE(plat::RegisterToolTipClass());
  QORInstallSkinWindowHooks();
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = CommonWindowProc;
  wc.lpszClassName = "CommonProcSkinTest";
  RegisterClassExA(&wc);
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
  SendMessageA(window, WM_NCHITTEST, 0, MAKELONG(135, 105));
  EXPECT_EQ(base->lastTipLayer, 1);
  SendMessageA(window, WM_MOUSEMOVE, 0, MAKELONG(35, 5));
  clock.Advance(600);
  plat::testing::PumpUntilIdle();
  ASSERT_TRUE(IsWindowVisible(base->toolTip));
  char text[80] = {};
  TOOLINFOA ti{};
  ti.cbSize = sizeof ti;
  ASSERT_TRUE(SendMessageA(base->toolTip, TTM_GETCURRENTTOOLA, 0, reinterpret_cast<LPARAM>(&ti)));
  ti.lpszText = text;
  SendMessageA(base->toolTip, TTM_GETTEXTA, sizeof text, reinterpret_cast<LPARAM>(&ti));
  EXPECT_STREQ(text, "Minimizar");

  QORSetWindowSkinProcs(QORWindowSkinProcs());
  base = SharedHandle<QORBASEWINDOW>();
  RemoveWindowParam(window);
  DestroyWindow(window);
  UnregisterClassA("CommonProcSkinTest", nullptr);
}

}  // namespace common_proc_skin_test
