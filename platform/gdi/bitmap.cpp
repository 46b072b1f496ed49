// Device bitmaps, DIB sections, row conversion and image copies.
#include "platform/gdi/gdi_internal.h"

#include <plat/errors.h>

#include <cstdlib>
#include <cstring>

namespace plat::gdi {

// Creates bitmaps and copies pixels between them and caller memory. NewBitmap is the one place
// here that checks a format and allocates rows; the public calls validate their headers, go
// through it and register the result with Insert to get a handle. Copies between equal formats
// move whole rows, while others read through Pixel32 and write 24 or 32 bits. Row and Pixel32 are
// addressed from the top of the image, so callers deal with bottom-up order only where outside
// memory is laid out.
std::shared_ptr<Bitmap> NewBitmap(int width, int height, int bpp, bool dib, bool bottomUp) {
  if (width <= 0 || height <= 0) return nullptr;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return nullptr;
  // Rows are padded to four bytes: 5 pixels at 24 bits are 120 bits, rounded up to 4 words or 16
  // bytes.
  uint64_t stride = ((static_cast<uint64_t>(width) * static_cast<uint64_t>(bpp) + 31) / 32) * 4;
  // Even the largest int width and height at 32 bits stay below 2^64, so the product cannot wrap
  // before the limit check.
  uint64_t bytes = stride * static_cast<uint64_t>(height);
  if (bytes > kMaxBitmapBytes) return nullptr;
  auto b = std::make_shared<Bitmap>();
  // Zeroed memory gives a new bitmap defined content, which callers that fill only part of it
  // depend on.
  b->bits = static_cast<BYTE*>(std::calloc(1, static_cast<size_t>(bytes)));
  if (!b->bits) return nullptr;
  b->width = width;
  b->height = height;
  b->bpp = bpp;
  b->dib = dib;
  b->bottomUp = bottomUp;
  b->stride = static_cast<size_t>(stride);
  return b;
}

// Always top-down. *bits receives the bitmap's own memory, not a copy, and is left unset on
// failure.
HBITMAP NewDibSection32(int width, int height, BYTE** bits) {
  auto b = NewBitmap(width, height, 32, true, false);
  if (!b) return nullptr;
  if (bits) *bits = b->bits;
  return HandleOf<HBITMAP>(Insert(b));
}

}  // namespace plat::gdi

using namespace plat::gdi;

namespace {

// Size checks of a BI_RGB source header; the colour count it carries.
bool SourceFormat(const BITMAPINFOHEADER* h, int* width, int* height, bool* bottomUp, size_t* colors) {
  if (!h || h->biSize < sizeof(BITMAPINFOHEADER) || h->biCompression != BI_RGB) return false;
  int bpp = h->biBitCount;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return false;
  // A negative height marks rows stored top-down. INT32_MIN is refused because it cannot be
  // negated.
  if (h->biWidth <= 0 || h->biHeight == 0 || h->biHeight == INT32_MIN) return false;
  *width = h->biWidth;
  *height = h->biHeight < 0 ? -h->biHeight : h->biHeight;
  *bottomUp = h->biHeight > 0;
  *colors = 0;
  if (bpp <= 8) {
    // A count of 0 or one beyond the format's limit means the full table: at 8 bits, 16 stays 16,
    // while 0 and 300 both give 256.
    size_t full = size_t{1} << bpp;
    *colors = h->biClrUsed && h->biClrUsed < full ? h->biClrUsed : full;
  }
  return true;
}

}  // namespace

HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD) {
  // Cleared first so that each failure path leaves the caller with null.
  if (bits) *bits = nullptr;
  int w, h;
  bool up;
  size_t colors;
  // SourceFormat comes last: it needs a non-null info, and it fills w, h, up and colors for the
  // code below.
  if (!info || usage != DIB_RGB_COLORS || section || !SourceFormat(&info->bmiHeader, &w, &h, &up, &colors)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto b = NewBitmap(w, h, info->bmiHeader.biBitCount, true, up);
  if (!b) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The caller must supply this many colour entries directly after the header.
  if (colors) b->colors.assign(info->bmiColors, info->bmiColors + colors);
  if (bits) *bits = b->bits;
  return HandleOf<HBITMAP>(Insert(b));
}

// The result is 32-bit whatever the device context is, since that argument is not looked at.
HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
  auto b = NewBitmap(width, height, 32, false, false);
  if (!b) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return HandleOf<HBITMAP>(Insert(b));
}

// header sets the size of the new bitmap, while info describes the pixels in bits; the two sizes
// may differ.
HBITMAP CreateDIBitmap(HDC, const BITMAPINFOHEADER* header, DWORD init, const void* bits, const BITMAPINFO* info,
                       UINT usage) {
  if (!header || header->biWidth <= 0 || header->biHeight == 0 || header->biHeight == INT32_MIN) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int w = header->biWidth;
  int h = header->biHeight < 0 ? -header->biHeight : header->biHeight;
  auto b = NewBitmap(w, h, 32, false, false);
  if (!b) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Without this flag bits and info are ignored and the bitmap stays zeroed.
  if (init & CBM_INIT) {
    int sw, sh;
    bool up;
    size_t colors;
    if (!bits || !info || usage != DIB_RGB_COLORS || !SourceFormat(&info->bmiHeader, &sw, &sh, &up, &colors)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // Read the source through a view record over the caller's rows.
    Bitmap view;
    view.width = sw;
    view.height = sh;
    view.bpp = info->bmiHeader.biBitCount;
    view.bottomUp = up;
    // Must follow the same four-byte padding as NewBitmap, because the caller's rows are laid out
    // that way.
    view.stride = ((static_cast<size_t>(sw) * static_cast<size_t>(view.bpp) + 31) / 32) * 4;
    view.bits = static_cast<BYTE*>(const_cast<void*>(bits));
    if (colors) view.colors.assign(info->bmiColors, info->bmiColors + colors);
    // Only the overlap is copied. A 10 by 10 source in a 20 by 5 bitmap fills 10 columns of 5
    // rows, and the rest stays zero.
    int cw = sw < w ? sw : w;
    int ch = sh < h ? sh : h;
    for (int y = 0; y < ch; ++y) {
      uint32_t* out = reinterpret_cast<uint32_t*>(b->Row(y));
      // The source's top byte is not relied on as alpha; each copied pixel is made opaque.
      for (int x = 0; x < cw; ++x) out[x] = view.Pixel32(x, y) | 0xFF000000u;
    }
    view.bits = nullptr;  // not ours
  }
  return HandleOf<HBITMAP>(Insert(b));
}

// Has three uses: with no bits and a zero bit count it fills in the header and returns 1; with no
// bits but a format it fills the colours and returns the height; otherwise it copies rows and
// returns their number.
int GetDIBits(HDC, HBITMAP bitmap, UINT start, UINT lines, void* bits, BITMAPINFO* info, UINT usage) {
  auto b = FindBitmap(bitmap);
  if (!b || !info || usage != DIB_RGB_COLORS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  BITMAPINFOHEADER& h = info->bmiHeader;
  // Must precede the format check, which would reject a bit count of 0.
  if (!bits && h.biBitCount == 0) {
    h.biSize = sizeof(BITMAPINFOHEADER);
    h.biWidth = b->width;
    // The sign reports row order: negative only for a top-down DIB, positive for a device bitmap.
    h.biHeight = b->bottomUp || !b->dib ? b->height : -b->height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<WORD>(b->bpp);
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(b->stride * static_cast<size_t>(b->height));
    h.biClrUsed = 0;
    // info needs room for the bitmap's whole colour table, not just the header.
    for (size_t i = 0; i < b->colors.size(); ++i) info->bmiColors[i] = b->colors[i];
    return 1;
  }
  int bpp = h.biBitCount;
  bool same = bpp == b->bpp;
  // 24 and 32 bits can be produced from any bitmap, but palette formats only unchanged: an 8-bit
  // bitmap cannot be read as 4-bit. Widths must agree, as nothing is scaled.
  if (!(bpp == 24 || bpp == 32 || (same && bpp <= 8)) || h.biWidth != b->width) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (bpp <= 8) {
    size_t full = size_t{1} << bpp;
    // The table is always written in full, with zero entries past the bitmap's own colours, so the
    // caller needs room for 256 at 8 bits.
    for (size_t i = 0; i < full; ++i) info->bmiColors[i] = i < b->colors.size() ? b->colors[i] : RGBQUAD{};
  }
  if (!bits) return static_cast<int>(b->height);
  // Only the sign of biHeight matters here; the row count comes from the bitmap.
  bool topDown = h.biHeight < 0;
  size_t stride = ((static_cast<size_t>(b->width) * static_cast<size_t>(bpp) + 31) / 32) * 4;
  UINT total = static_cast<UINT>(b->height);
  if (start >= total) return 0;
  if (lines > total - start) lines = total - start;
  BYTE* out = static_cast<BYTE*>(bits);
  for (UINT i = 0; i < lines; ++i) {
    // Row start + i counted from the bottom (bottom-up output) or the top.
    int top = topDown ? static_cast<int>(start + i) : static_cast<int>(total - 1 - (start + i));
    // Output begins at the caller's first byte whatever start is. For 10 rows read bottom-up from
    // start 0, the first row written is top row 9.
    BYTE* dest = out + static_cast<size_t>(i) * stride;
    if (same) {
      std::memcpy(dest, b->Row(top), stride < b->stride ? stride : b->stride);
      continue;
    }
    for (int x = 0; x < b->width; ++x) {
      uint32_t v = b->Pixel32(x, top);
      if (bpp == 32) {
        std::memcpy(dest + 4 * static_cast<size_t>(x), &v, 4);
      } else {
        // The low byte goes first, giving the blue, green, red order of 24-bit rows.
        dest[3 * x] = static_cast<BYTE>(v);
        dest[3 * x + 1] = static_cast<BYTE>(v >> 8);
        dest[3 * x + 2] = static_cast<BYTE>(v >> 16);
      }
    }
  }
  return static_cast<int>(lines);
}

namespace {

HBITMAP CopyBitmap(const std::shared_ptr<Bitmap>& src, int cx, int cy, UINT flags) {
  // Zero or a negative size means the source's own size, for each direction separately.
  int w = cx > 0 ? cx : src->width;
  int h = cy > 0 ? cy : src->height;
  bool dib = (flags & LR_CREATEDIBSECTION) != 0;
  bool sameSize = w == src->width && h == src->height;
  // Palette formats stay as they are when only copied; anything scaled or made
  // a device bitmap becomes 32-bit.
  int bpp = dib && sameSize ? src->bpp : 32;
  // Bottom-up order carries over only from one DIB to another; other copies are top-down.
  auto b = NewBitmap(w, h, bpp, dib, dib && src->dib && src->bottomUp);
  if (!b) return nullptr;
  b->colors = src->colors;
  // Equal width and depth give equal strides, so whole rows can be moved. Row finds each row by
  // its place in the image, so the two may differ in storage order.
  if (bpp == src->bpp && sameSize) {
    for (int y = 0; y < h; ++y) std::memcpy(b->Row(y), src->Row(y), src->stride);
  } else {
    for (int y = 0; y < h; ++y) {
      uint32_t* out = reinterpret_cast<uint32_t*>(b->Row(y));
      // Picks one source row without blending: from 4 rows to 2, y = 1 reads row 2. The 64-bit
      // product cannot overflow, and y < h keeps the result below the source height.
      int sy = static_cast<int>(static_cast<int64_t>(y) * src->height / h);
      for (int x = 0; x < w; ++x) out[x] = src->Pixel32(static_cast<int>(static_cast<int64_t>(x) * src->width / w), sy);
    }
  }
  return HandleOf<HBITMAP>(Insert(b));
}

}  // namespace

// An icon or cursor is copied deeply: the new one gets its own colour and mask bitmaps instead of
// sharing the source's handles.
HANDLE CopyImage(HANDLE image, UINT type, int cx, int cy, UINT flags) {
  if (type == IMAGE_BITMAP) {
    auto src = FindBitmap(image);
    if (!src) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    return CopyBitmap(src, cx, cy, flags);
  }
  if (type == IMAGE_ICON || type == IMAGE_CURSOR) {
    auto src = FindIcon(image);
    if (!src) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    auto icon = std::make_shared<Icon>();
    icon->isIcon = src->isIcon;
    icon->hotX = src->hotX;
    icon->hotY = src->hotY;
    auto c = FindBitmap(src->color);
    auto m = FindBitmap(src->mask);
    // The DIB flag keeps the bit depth at unchanged size, so a 1-bit mask stays 1-bit; scaling
    // makes it 32-bit.
    if (c) icon->color = CopyBitmap(c, cx, cy, LR_CREATEDIBSECTION);
    if (m) icon->mask = CopyBitmap(m, cx, cy, LR_CREATEDIBSECTION);
    // The colour bitmap is required, but an icon without a mask is accepted.
    if (!icon->color) return nullptr;
    return HandleOf<HANDLE>(Insert(icon));
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}
