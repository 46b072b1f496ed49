// A cursor image of the tests' own, for the headless and the X cursor tests.
#pragma once
#include <plat/gdi.h>
#include <plat/user.h>

#include <cstdint>

namespace cursor_testing {

// A cursor of its own: 16 x 16, the top half opaque red, the bottom half
// clear, the hot spot at (3, 5).
inline HCURSOR MakeOwnCursor() {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 16;
  info.bmiHeader.biHeight = -16;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP color = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (color == nullptr || bits == nullptr) return nullptr;
  auto* px = static_cast<uint32_t*>(bits);
  for (int i = 0; i < 16 * 16; ++i) px[i] = i < 16 * 8 ? 0xFFFF0000u : 0u;
  ICONINFO icon{};
  icon.fIcon = FALSE;
  icon.xHotspot = 3;
  icon.yHotspot = 5;
  icon.hbmColor = color;
  icon.hbmMask = nullptr;
  HCURSOR made = CreateIconIndirect(&icon);
  DeleteObject(color);
  return made;
}

}  // namespace cursor_testing
