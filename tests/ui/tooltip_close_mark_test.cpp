// The close mark of a script tip, drawn by pixels onto a memory DC: an "x"
// at the right end of the bubble in the tip's text colour, nothing left of it.
#include "ui/window_skin.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/tooltip.h>
#include <plat/user.h>

#include <algorithm>
#include <cstdint>

namespace tooltip_close_mark_test {

TEST(ToolTipCloseMark, XStandsAtTheRightOfTheBubbleInTheTextColour) {
  ASSERT_TRUE(plat::RegisterToolTipClass());
  HWND tip = CreateWindowExA(0, TOOLTIPS_CLASSA, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP, 0, 0, 0, 0,
                             nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(tip, nullptr);
  char text[] = "Uma dica bastante longa";
  TOOLINFOA tool{};
  tool.cbSize = sizeof tool;
  tool.uFlags = TTF_TRACK | TTF_ABSOLUTE;
  tool.uId = 1;
  tool.lpszText = text;
  ASSERT_TRUE(SendMessageA(tip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool)));
  const RECT margin{4, 2, 4, 2};
  SendMessageA(tip, TTM_SETMARGIN, 0, reinterpret_cast<LPARAM>(&margin));
  SendMessageA(tip, TTM_SETTIPTEXTCOLOR, RGB(200, 0, 0), 0);
  SendMessageA(tip, TTM_TRACKPOSITION, 0, MAKELONG(20, 20));
  SendMessageA(tip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
  RECT window{};
  GetWindowRect(tip, &window);
  const int width = window.right - window.left, height = window.bottom - window.top;
  const LRESULT bubble = SendMessageA(tip, TTM_GETBUBBLESIZE, 0, reinterpret_cast<LPARAM>(&tool));
  const int bubbleWidth = LOWORD(bubble);
  ASSERT_GT(bubbleWidth, 40);
  ASSERT_GT(height, 0);

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP surface = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(surface, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, surface);
  auto* px = static_cast<uint32_t*>(bits);
  for (int i = 0; i < width * height; ++i) px[i] = 0xFFFFFFu;

  ToolTipDrawCloseMark(tip, dc, &tool);
  // Red pixels (the text colour) only in the right part of the bubble.
  int left = width, right = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const uint32_t p = px[y * width + x] & 0xFFFFFFu;
      if (p != 0xFFFFFFu) {
        EXPECT_GT((p >> 16) & 0xFF, (p >> 8) & 0xFF) << x << "," << y;  // red over white
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
  EXPECT_GE(right, 0) << "no mark drawn";
  EXPECT_GT(left, bubbleWidth / 2);
  EXPECT_LE(right, bubbleWidth - margin.left);

  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(surface);
  DestroyWindow(tip);
}

}  // namespace tooltip_close_mark_test
