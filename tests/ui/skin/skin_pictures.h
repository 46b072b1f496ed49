// Pictures for the skin tests: PNG files written with zlib, 32-bit DIB
// sections and pixel reads in the order of the displayed picture.
#pragma once
#include <plat/gdi.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace skin_pictures {

inline void Put32Be(std::string* s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s->push_back(static_cast<char>(v >> (8 * i)));
}

inline void Chunk(std::string* png, const char* type, const std::string& data) {
  Put32Be(png, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png->append(body);
  Put32Be(png, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// An 8-bit RGBA PNG whose pixel (x, y) is rgba(x, y) as 0xAARRGGBB.
inline std::string MakePng(int width, int height, const std::function<uint32_t(int, int)>& rgba) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    for (int x = 0; x < width; ++x) {
      uint32_t v = rgba(x, y);
      raw.push_back(static_cast<char>(v >> 16));
      raw.push_back(static_cast<char>(v >> 8));
      raw.push_back(static_cast<char>(v));
      raw.push_back(static_cast<char>(v >> 24));
    }
  }
  uLongf size = compressBound(raw.size());
  std::string z(size, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  z.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  Put32Be(&ihdr, static_cast<uint32_t>(width));
  Put32Be(&ihdr, static_cast<uint32_t>(height));
  ihdr += std::string("\x08\x06\0\0\0", 5);
  Chunk(&png, "IHDR", ihdr);
  Chunk(&png, "IDAT", z);
  Chunk(&png, "IEND", "");
  return png;
}

// An icon file with one square 32-bit image of the side (alpha 255, every
// pixel the colour) and an empty AND mask.
inline std::string MakeIco(int side, uint32_t color) {
  std::string image(40, '\0');
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = side;
  h.biHeight = 2 * side;
  h.biPlanes = 1;
  h.biBitCount = 32;
  std::memcpy(image.data(), &h, 40);
  for (int i = 0; i < side * side; ++i) image.append(reinterpret_cast<const char*>(&color), 4);
  image.append(static_cast<size_t>(((side + 31) / 32) * 4 * side), '\0');
  std::string file;
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(0, 2);
  put(1, 2);
  put(1, 2);
  put(static_cast<uint32_t>(side & 0xFF), 1);
  put(static_cast<uint32_t>(side & 0xFF), 1);
  put(0, 2);
  put(1, 2);
  put(32, 2);
  put(static_cast<uint32_t>(image.size()), 4);
  put(22, 4);
  return file + image;
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A 32-bit DIB section (top-down for a negative height) with its bits.
inline HBITMAP MakeDib(int width, int height, void** bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

// The 32-bit pixel at (x, y) of the displayed picture, any bitmap.
inline uint32_t PixelAt(HANDLE bitmap, int x, int y) {
  BITMAP bm{};
  if (!GetObjectA(bitmap, sizeof bm, &bm)) return 0xDEADBEEFu;
  std::vector<uint32_t> px(static_cast<size_t>(bm.bmWidth) * bm.bmHeight);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = bm.bmWidth;
  info.bmiHeader.biHeight = -bm.bmHeight;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  GetDIBits(nullptr, static_cast<HBITMAP>(bitmap), 0, static_cast<UINT>(bm.bmHeight), px.data(), &info,
            DIB_RGB_COLORS);
  return px[static_cast<size_t>(y) * bm.bmWidth + x];
}

// Stores a pixel at (x, y) of the displayed picture of a 32-bit DIB section.
inline void SetPixelAt(HBITMAP bitmap, int x, int y, uint32_t v) {
  DIBSECTION ds{};
  GetObjectA(bitmap, sizeof ds, &ds);
  size_t row = ds.dsBmih.biHeight < 0 ? static_cast<size_t>(y) : static_cast<size_t>(ds.dsBm.bmHeight - 1 - y);
  std::memcpy(static_cast<BYTE*>(ds.dsBm.bmBits) + row * ds.dsBm.bmWidthBytes + 4 * x, &v, 4);
}


// A white 32-bit DIB of the size selected into a memory DC, read back by
// pixel.
class WhiteCanvas {
 public:
  WhiteCanvas(int width, int height) : width_(width), height_(height) {
    void* bits = nullptr;
    bitmap_ = MakeDib(width, height, &bits);
    dc_ = CreateCompatibleDC(nullptr);
    old_ = SelectObject(dc_, bitmap_);
    const RECT all{0, 0, width, height};
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    FillRect(dc_, &all, white);
    DeleteObject(white);
  }
  ~WhiteCanvas() {
    SelectObject(dc_, old_);
    DeleteDC(dc_);
    DeleteObject(bitmap_);
  }
  WhiteCanvas(const WhiteCanvas&) = delete;
  WhiteCanvas& operator=(const WhiteCanvas&) = delete;
  HDC dc() const { return dc_; }
  // The pixel at (x, y) as 0xRRGGBB.
  uint32_t At(int x, int y) const { return PixelAt(bitmap_, x, y) & 0xFFFFFFu; }
  // Whether any pixel of the area is darker than mid grey in every channel.
  bool HasDark(const RECT& r) const {
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) {
        const uint32_t p = At(x, y);
        if ((p & 0xFF) < 0x80 && ((p >> 8) & 0xFF) < 0x80 && ((p >> 16) & 0xFF) < 0x80) return true;
      }
    return false;
  }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_, height_;
  HBITMAP bitmap_ = nullptr;
  HDC dc_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

}  // namespace skin_pictures
