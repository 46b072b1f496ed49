// The standard controls paint into their window's surface: an edit field's
// typed text and a button's face and label reach the composed screen.
#include <gtest/gtest.h>
#include <plat/display.h>
#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <memory>
#include <vector>

namespace control_surface_test {

using plat::display::Rect;

// Pixels of the screen area darker than mid-grey in every channel.
int DarkPixels(const std::vector<uint32_t>& pixels) {
  int n = 0;
  for (uint32_t p : pixels) n += ((p & 0xFF) < 0x60 && ((p >> 8) & 0xFF) < 0x60 && ((p >> 16) & 0xFF) < 0x60) ? 1 : 0;
  return n;
}

int PixelsOf(const std::vector<uint32_t>& pixels, uint32_t colour) {
  int n = 0;
  for (uint32_t p : pixels) n += p == colour ? 1 : 0;
  return n;
}

TEST(ControlSurface, TypedTextAndButtonLabelReachTheScreen) {
  ASSERT_TRUE(plat::RegisterStandardControlClasses());
  auto display = plat::display::MakeHeadless();
  plat::testing::DisplayScope scope(*display);
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.hbrBackground = CreateSolidBrush(RGB(200, 220, 240));
  wc.lpszClassName = "ControlSurfaceParent";
  RegisterClassExA(&wc);
  HWND top = CreateWindowExA(0, "ControlSurfaceParent", "campos", WS_POPUP | WS_VISIBLE, 200, 100, 300, 120, nullptr,
                             nullptr, nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  HWND edit = CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE, 10, 10, 200, 24, top, nullptr, nullptr, nullptr);
  HWND button = CreateWindowExA(0, "BUTTON", "Fechar", WS_CHILD | WS_VISIBLE, 10, 60, 100, 30, top, nullptr, nullptr,
                                nullptr);
  ASSERT_NE(edit, nullptr);
  ASSERT_NE(button, nullptr);
  plat::testing::PumpUntilIdle();

  const Rect editArea{210, 110, 410, 134}, buttonArea{210, 160, 310, 190};
  EXPECT_EQ(DarkPixels(display->Compose(editArea)), 0);
  // The field is white, the parent keeps its own colour around it.
  EXPECT_EQ(display->Compose(Rect{300, 120, 301, 121}).at(0), 0xFFFFFFFFu);
  EXPECT_EQ(display->Compose(Rect{205, 105, 206, 106}).at(0), 0xFFC8DCF0u);
  const auto face = display->Compose(buttonArea);
  EXPECT_GT(DarkPixels(face), 20) << "the button's label";
  EXPECT_GT(PixelsOf(face, 0xFFF0F0F0u), 100) << "the button's face";

  for (char c : std::string("WWW")) PostMessageA(edit, WM_CHAR, static_cast<unsigned char>(c), 0);
  plat::testing::PumpUntilIdle();
  const int typed = DarkPixels(display->Compose(editArea));
  EXPECT_GT(typed, 30);
  // More text, more ink; the parent around the field is untouched.
  PostMessageA(edit, WM_CHAR, 'W', 0);
  plat::testing::PumpUntilIdle();
  EXPECT_GT(DarkPixels(display->Compose(editArea)), typed);
  EXPECT_EQ(display->Compose(Rect{205, 105, 206, 106}).at(0), 0xFFC8DCF0u);
  DestroyWindow(top);
}

}  // namespace control_surface_test
