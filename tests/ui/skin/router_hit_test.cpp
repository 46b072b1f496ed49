// The router's hit test of a skinned control: where no picture of its skin
// shows, the control lets the click through to the window beneath it.
#include "ui/router.h"

#include "startup/skinrecord.h"
#include "ui/skin/skin.h"
#include "ui/skin/skin_window_hooks.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <cstdint>
#include <vector>

#include "tests/testing/dib.h"

namespace router_hit_test {

std::vector<HWND> g_presses;

LRESULT PressesProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_LBUTTONDOWN) g_presses.push_back(hwnd);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

// A skin of one static 40 x 40 picture whose hit frame is opaque in its
// left half only.
SharedHandle<QORBASESKIN> LeftHalfSkin() {
  SharedHandle<QORBASESKIN> skin(new QORBASESKIN);
  skin->layerCount = 1;
  SkinLayer& l = skin->layers[0];
  l.present = 1;
  l.type = 1;
  l.stateFrames = 1;
  l.staticAlignment = static_cast<LONG>(0x80700000u);  // left, top
  const LONG edges[4] = {0, 0, 40, 40};
  for (int i = 0; i < 4; ++i) {
    l.mesh.horizontal[i] = edges[i];
    l.mesh.vertical[i] = edges[i];
  }
  uint32_t* pixels = nullptr;
  HBITMAP picture = qorhs::testing::Dib32(80, 40, &pixels, false);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 80; ++x) pixels[y * 80 + x] = x < 60 ? 0xFF808080u : 0;
  SharedHandle<SkinImage> image(new SkinImage());
  ImageSlotSet(image.get(), picture, kSkinBitmap);
  l.image.image = image;
  return skin;
}

class RouterHit : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PressesProc;
    wc.lpszClassName = "RouterHitTestWindow";
    RegisterClassExA(&wc);
    QORInstallSkinWindowHooks();
    g_presses.clear();
    top_ = CreateWindowExA(0, "RouterHitTestWindow", "", WS_POPUP | WS_VISIBLE, 300, 300, 100, 60, nullptr, nullptr,
                           nullptr, nullptr);
    ASSERT_NE(top_, nullptr);
    SetForegroundWindow(top_);
    control_ = CreateWindowExA(0, "RouterHitTestWindow", "", WS_CHILD | WS_VISIBLE, 10, 10, 40, 40, top_, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(control_, nullptr);
    QORWINDOWPARAM* param = GetWindowParam(control_);
    param->skin = LeftHalfSkin();
    param->previousProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrA(control_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ContainerWindowRouter)));
  }
  void TearDown() override {
    RemoveWindowParam(control_);
    DestroyWindow(top_);
    UnregisterClassA("RouterHitTestWindow", nullptr);
    plat::testing::MouseMove(0, 0);
    Pump();
  }
  static void Pump() {
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  }
  // Who took a click at the screen point.
  std::vector<HWND> ClickAt(int x, int y) {
    g_presses.clear();
    plat::testing::MouseMove(x, y);
    plat::testing::MouseButton(VK_LBUTTON, true);
    plat::testing::MouseButton(VK_LBUTTON, false);
    Pump();
    return g_presses;
  }
  LRESULT HitAt(int x, int y) {
    plat::testing::MouseMove(x, y);
    return SendMessageA(control_, WM_NCHITTEST, 0, static_cast<LPARAM>(MAKELONG(x, y)));
  }
  HWND top_ = nullptr;
  HWND control_ = nullptr;
};

TEST_F(RouterHit, AClickWhereTheSkinShowsNothingGoesToTheWindowBeneath) {
  // The picture covers the control's left half (x 310 to 329 on the screen).
  EXPECT_NE(HitAt(315, 320), -1);
  EXPECT_EQ(HitAt(340, 320), -1);  // HTTRANSPARENT
  EXPECT_EQ(ClickAt(315, 320), std::vector<HWND>{control_});
  EXPECT_EQ(ClickAt(340, 320), std::vector<HWND>{top_});
  // Without a picture to test the control takes every click.
  GetWindowParam(control_)->skin->layers[0].image.image.Release();
  EXPECT_EQ(ClickAt(340, 320), std::vector<HWND>{control_});
}

}  // namespace router_hit_test
