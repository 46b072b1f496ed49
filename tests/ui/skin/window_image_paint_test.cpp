// A static showing a window image, painted by the router with or without a
// skin: a still picture at its own size, and an animated one ("motion")
// whose frame moves on the virtual clock.
#include "ui/window_skin.h"

#include "startup/dict.h"
#include "startup/skiff.h"
#include "tests/testing/test_dir.h"
#include "tests/ui/skin/skin_pictures.h"
#include "ui/desktop_motion.h"
#include "ui/skin/skin.h"
#include "ui/skin/skin_window_hooks.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/testing/clock.h>
#include <plat/user.h>

#include <cstdint>
#include <string>

namespace window_image_paint_test {

constexpr uint32_t kStill = 0xFF336699u;
constexpr uint32_t kFirst = 0xFF10A020u;   // frame 0 of the strip
constexpr uint32_t kSecond = 0xFFA02010u;  // frame 1 of the strip

void PumpImages() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

class WindowImagePaint : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDefinitionState();
    ResetSkinClasses();
    previous_ = SetSkinLoadClassProc(SkinLoadClass);
    SkinImageCacheClear();
    plat::RegisterStandardControlClasses();
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "WindowImagePaintParent";
    RegisterClassExA(&wc);
    QORInstallSkinWindowHooks();
    parent_ = CreateWindowExA(0, "WindowImagePaintParent", "", WS_POPUP | WS_VISIBLE, 10, 10, 200, 100, nullptr,
                              nullptr, nullptr, nullptr);
    image_ = CreateWindowExA(0, WC_STATICA, "", WS_CHILD | WS_VISIBLE, 20, 20, 60, 40, parent_, nullptr, nullptr,
                             nullptr);
    ASSERT_NE(image_, nullptr);
  }
  void TearDown() override {
    ReleaseWindowImage(image_);
    RemoveWindowParam(image_);
    DestroyWindow(image_);
    DestroyWindow(parent_);
    PumpImages();
    SkinImageCacheClear();
    SetSkinLoadClassProc(previous_);
    ResetSkinClasses();
    ResetDefinitionState();
  }
  // The pixels of a colour in the static's picture.
  int Count(uint32_t color) {
    skin_pictures::WhiteCanvas p(60, 40);
    SendMessageA(image_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(p.dc()), PRF_CLIENT);
    int n = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 60; ++x) n += p.At(x, y) == (color & 0xFFFFFFu) ? 1 : 0;
    return n;
  }
  HWND parent_ = nullptr;
  HWND image_ = nullptr;
  SkinLoadClassProc previous_ = nullptr;
  plat::testing::VirtualClock clock_{1000};
};

TEST_F(WindowImagePaint, AStillImageShowsAtItsOwnSizeWithoutASkin) {
  const std::string pic = qorhs::testing::TestFile("still.png");
  skin_pictures::WriteFile(pic, skin_pictures::MakePng(21, 13, [](int, int) { return kStill; }));
  int width = 0, height = 0;
  ASSERT_EQ(LoadWindowImage(image_, pic.c_str(), &width, &height), TRUE);
  EXPECT_EQ(width, 21);
  EXPECT_EQ(height, 13);
  // The static passes through the router now, which paints its picture.
  ASSERT_NE(GetWindowParam(image_), nullptr);
  EXPECT_NE(GetWindowParam(image_)->previousProc, nullptr);
  EXPECT_EQ(Count(kStill), 21 * 13);
  // A released image leaves nothing to show.
  ReleaseWindowImage(image_);
  EXPECT_EQ(Count(kStill), 0);
}

TEST_F(WindowImagePaint, AnAnimatedImageBecomesTheStaticsMotion) {
  const std::string pic = qorhs::testing::TestFile("strip.png");
  // Two 21 x 13 frames one below the other.
  skin_pictures::WriteFile(pic, skin_pictures::MakePng(21, 26, [](int, int y) { return y < 13 ? kFirst : kSecond; }));
  int width = 0, height = 0;
  ASSERT_EQ(LoadWindowImage(image_, (pic + ", motion vorient, 21, 13, 10").c_str(), &width, &height), TRUE);
  EXPECT_EQ(width, 21);
  EXPECT_EQ(height, 13);
  auto* motion = static_cast<MotionRecord*>(GetPropA(image_, kMotionProperty));
  ASSERT_TRUE(IsMotionRecord(motion));
  EXPECT_EQ(motion->frameCount, 2);
  EXPECT_EQ(GetPropA(image_, "QORIMAGE::MARSHAL"), nullptr);
  EXPECT_EQ(Count(kFirst), 21 * 13);
  EXPECT_EQ(Count(kSecond), 0);
  // Ten frames a second: the next frame shows 100 ms later.
  clock_.Advance(100);
  PumpImages();
  EXPECT_EQ(motion->currentFrame, 1);
  EXPECT_EQ(Count(kSecond), 21 * 13);
  EXPECT_EQ(Count(kFirst), 0);
  // The motion goes with the window (its clean-up stops it).
  MotionStop(motion);
  EXPECT_EQ(GetPropA(image_, kMotionProperty), nullptr);
}

}  // namespace window_image_paint_test
