// 32-bit DIB sections and memory-DC canvases for drawing tests and
// benchmarks.
#pragma once
#include <plat/gdi.h>

#include <cstdint>

namespace qorhs::testing {

// A 32-bit DIB section, top-down unless bottomUp; its pixels in *bits.
inline HBITMAP Dib32(int w, int h, uint32_t** bits, bool bottomUp = false) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = bottomUp ? h : -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* p = nullptr;
  HBITMAP b = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
  *bits = static_cast<uint32_t*>(p);
  return b;
}

// A 32-bit top-down DIB section with every pixel set to pixel.
inline HBITMAP FilledDib(int w, int h, uint32_t pixel) {
  uint32_t* bits = nullptr;
  HBITMAP b = Dib32(w, h, &bits);
  for (int i = 0; i < w * h; ++i) bits[i] = pixel;
  return b;
}

// A drawing surface: a memory DC with a 32-bit top-down DIB section whose
// pixels all start as pixel.
struct DibCanvas {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  uint32_t* bits = nullptr;
  int w, h;
  DibCanvas(int width, int height, uint32_t pixel) : w(width), h(height) {
    bitmap = Dib32(w, h, &bits);
    for (int i = 0; i < w * h; ++i) bits[i] = pixel;
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bitmap);
  }
  ~DibCanvas() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  DibCanvas(const DibCanvas&) = delete;
  DibCanvas& operator=(const DibCanvas&) = delete;
  uint32_t At(int x, int y) const { return bits[y * w + x]; }
};

}  // namespace qorhs::testing
