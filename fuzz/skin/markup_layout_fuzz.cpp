// Marked-up texts from pages laid out: the first two bytes choose the flags
// and the box width, the rest is the text. The layout is measured, then
// drawn into a small 32-bit DIB (glows, outlines and transforms included);
// the face is the fixed-metric test font (faces named in tags come from
// fontconfig).
#include "ui/skin/markup_layout.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const DWORD kFlags[] = {kMarkupWrap,           kMarkupWrap | kMarkupCenter, kMarkupRight | kMarkupVCenter,
                                 kMarkupWrap | kMarkupBold, kMarkupBottom | kMarkupEllipsisEnd,
                                 kMarkupWrap | kMarkupAngleBrackets};
  const DWORD flags = kFlags[data[0] % (sizeof kFlags / sizeof kFlags[0])] | kMarkupMeasure;
  const LONG width = data[1];
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  text = text.substr(0, text.find('\0'));
  // Images are files; the layout of the rest is what is exercised here.
  for (size_t at = 0; (at = text.find("mage", at)) != std::string::npos;) text[at] = 'M';
  MarkupBlend blend;
  RECT rect{0, 0, width, 100};
  MarkupLayout* cache = nullptr;
  const LONG result = DrawTextAsMarkup(&cache, &blend, text.c_str(), -1, &rect, "QORHS Test", 12, 400, 0, flags);
  if (result != (text.empty() ? 0 : 1)) std::abort();
  if (rect.left != 0 || rect.top != 0 || rect.right < 0 || rect.bottom < 0) std::abort();
  if (cache) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 48;
    info.bmiHeader.biHeight = -24;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP canvas = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, canvas);
    blend.dc = dc;
    DrawMarkupLayout(cache, &blend);
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(canvas);
  }
  MarkupLayoutDelete(cache);
  return 0;
}
