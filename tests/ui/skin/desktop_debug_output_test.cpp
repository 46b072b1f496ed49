#include "ui/skin/desktop_debug_output.h"

#include "tests/testing/dib.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/display.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <cstring>
#include <memory>
#include <vector>

namespace desktop_debug_output_test {

using qorhs::testing::DibCanvas;

constexpr int kW = 600, kH = 260;

bool Dark(uint32_t p) { return (p & 0xFF) < 0x80; }

// Rows [top, bottom) that hold a dark pixel, and the leftmost dark column.
struct Ink {
  int top = -1, bottom = -1, left = -1;
};
Ink InkOf(const DibCanvas& c) {
  Ink ink;
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x)
      if (Dark(c.At(x, y))) {
        if (ink.top < 0) ink.top = y;
        ink.bottom = y + 1;
        if (ink.left < 0 || x < ink.left) ink.left = x;
      }
  return ink;
}

struct Fonts {
  HFONT normal = CreateFontA(kDebugOutputFontHeight, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Courier new");
  HFONT bold = CreateFontA(kDebugOutputFontHeight, 0, 0, 0, 700, 0, 0, 0, 0, 0, 0, 0, 0, "Courier new");
  ~Fonts() {
    DeleteObject(normal);
    DeleteObject(bold);
  }
};

TEST(DebugOutput, LinesLandAtTwiceTheirPositionAndCountFromTheEdges) {
  struct Case {
    int x, y;
    int rowTop;  // device row of the 20-pixel band
    int left;    // device column where the text starts
  } cases[] = {
      {0, 0, 0, 5},          {0, 10, 20, 5},           {0, 20, 40, 5},           {0, 30, 60, 5},
      {7, 0, 0, 19},         {0, -60, kH - 120, 5},    {0, -50, kH - 100, 5},    {0, -40, kH - 80, 5},
      {0, -30, kH - 60, 5},  {-100, 0, 0, kW - 195},
  };
  Fonts fonts;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    DibCanvas canvas(kW, kH, 0xFF808080u);  // grey: the white band shows too
    RECT r = DebugOutputDrawLine(canvas.dc, SIZE{kW, kH}, c.x, c.y, "MMMM", fonts.normal, fonts.bold);
    EXPECT_EQ(r.bottom - r.top, 20);
    // The white band: 20 rows from rowTop, from the text's start on.
    EXPECT_EQ(canvas.At(c.left, c.rowTop) & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(canvas.At(c.left, c.rowTop + 19) & 0xFFFFFF, 0xFFFFFFu);
    const uint32_t above = c.rowTop > 0 ? canvas.At(c.left, c.rowTop - 1) : 0xFF808080u;
    const uint32_t below = c.rowTop + 20 < kH ? canvas.At(c.left, c.rowTop + 20) : 0xFF808080u;
    EXPECT_EQ(above, 0xFF808080u);
    EXPECT_EQ(below, 0xFF808080u);
    EXPECT_EQ(canvas.At(c.left - 1, c.rowTop + 10), 0xFF808080u);
    // The text itself, black inside the band.
    bool inked = false;
    for (int y = c.rowTop; y < c.rowTop + 20; ++y)
      for (int x = c.left; x < c.left + 60 && x < kW; ++x) inked = inked || Dark(canvas.At(x, y));
    EXPECT_TRUE(inked);
  }
}

TEST(DebugOutput, AnExclamationMarkSelectsBoldAndIsNotDrawn) {
  Fonts fonts;
  DibCanvas marked(kW, 40, 0xFFFFFFFFu), bold(kW, 40, 0xFFFFFFFFu), plain(kW, 40, 0xFFFFFFFFu);
  DebugOutputDrawLine(marked.dc, SIZE{kW, 40}, 0, 0, "!Hello", fonts.normal, fonts.bold);
  DebugOutputDrawLine(bold.dc, SIZE{kW, 40}, 0, 0, "Hello", fonts.bold, fonts.bold);
  DebugOutputDrawLine(plain.dc, SIZE{kW, 40}, 0, 0, "Hello", fonts.normal, fonts.normal);
  EXPECT_EQ(std::memcmp(marked.bits, bold.bits, sizeof(uint32_t) * kW * 40), 0);
  EXPECT_NE(std::memcmp(marked.bits, plain.bits, sizeof(uint32_t) * kW * 40), 0);
  EXPECT_EQ(InkOf(marked).left, InkOf(plain).left);  // no mark in front
}

TEST(DebugOutput, KeysChangeTheFontAndEraseClears) {
  HWND dialog = CreateDebugOutputDialog(nullptr);
  ASSERT_NE(dialog, nullptr);
  RECT r{};
  GetWindowRect(dialog, &r);
  EXPECT_EQ(r.left, 50);
  EXPECT_EQ(r.top, GetSystemMetrics(SM_CYMAXIMIZED) - 300);
  EXPECT_EQ(r.right - r.left, GetSystemMetrics(SM_CXMAXIMIZED) - 100);
  EXPECT_EQ(r.bottom - r.top, 260);
  EXPECT_TRUE(IsWindowVisible(dialog));
  EXPECT_EQ(DebugOutputFontHeight(dialog), -12);
  for (int i = 0; i < 3; ++i) SendMessageA(dialog, WM_CHAR, '+', 0);
  EXPECT_EQ(DebugOutputFontHeight(dialog), -15);
  SendMessageA(dialog, WM_CHAR, '-', 0);
  EXPECT_EQ(DebugOutputFontHeight(dialog), -14);
  // A line message frees its text (the heap checks of the sanitizer build see a leak otherwise).
  char* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 8));
  std::strcpy(text, "line");
  SendMessageA(dialog, WM_USER, (2u << 16) | 3u, reinterpret_cast<LPARAM>(text));
  // Erasing paints the whole client area white.
  RECT client{};
  GetClientRect(dialog, &client);
  DibCanvas canvas(client.right, client.bottom, 0xFF000000u);
  DebugOutputDrawLine(canvas.dc, SIZE{client.right, client.bottom}, 0, 0, "x", nullptr, nullptr);
  SendMessageA(dialog, WM_ERASEBKGND, reinterpret_cast<WPARAM>(canvas.dc), 0);
  EXPECT_EQ(InkOf(canvas).top, -1);
  EXPECT_EQ(canvas.At(client.right - 1, client.bottom - 1), 0xFFFFFFFFu);
  DestroyWindow(dialog);
}

// A line posted to the window shows on the screen: drawn through the
// window's own DC into its surface, from its client origin, and kept when the
// window paints again.
TEST(DebugOutput, APostedLineShowsOnTheScreen) {
  std::unique_ptr<plat::display::Backend> display = plat::display::MakeHeadless();
  plat::testing::DisplayScope scope(*display);
  HWND dialog = CreateDebugOutputDialog(nullptr);
  ASSERT_NE(dialog, nullptr);
  plat::testing::PumpUntilIdle();
  POINT origin{0, 0};
  ClientToScreen(dialog, &origin);
  // The band of a line at (0, 2): rows 4 to 23 (twice its position), text from column 5.
  auto band = [&]() {
    return display->Compose(plat::display::Rect{origin.x, origin.y, origin.x + 80, origin.y + 30});
  };
  auto inkedRows = [&](const std::vector<uint32_t>& pixels) {
    Ink ink;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 80; ++x)
        if (Dark(pixels[static_cast<size_t>(y) * 80 + static_cast<size_t>(x)])) {
          if (ink.top < 0) ink.top = y;
          ink.bottom = y + 1;
          if (ink.left < 0 || x < ink.left) ink.left = x;
        }
    return ink;
  };
  EXPECT_EQ(inkedRows(band()).top, -1);
  char* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 8));
  std::strcpy(text, "MMMM");
  SendMessageA(dialog, WM_USER, 2u, reinterpret_cast<LPARAM>(text));
  Ink ink = inkedRows(band());
  EXPECT_GE(ink.top, 4);
  EXPECT_LE(ink.bottom, 24);
  EXPECT_GE(ink.left, 5);
  EXPECT_LT(ink.left, 20);
  plat::testing::PumpUntilIdle();
  const Ink after = inkedRows(band());
  EXPECT_EQ(after.top, ink.top);
  EXPECT_EQ(after.left, ink.left);
  DestroyWindow(dialog);
}

}  // namespace desktop_debug_output_test
