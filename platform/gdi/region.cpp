// Regions over pixman: rectangles, RGNDATA blocks, combination and tests.
#include "platform/gdi/gdi_internal.h"

#include <plat/errors.h>

#include <cstring>

using namespace plat::gdi;

namespace {

// Rectangles of a region data block are outside input (".mask" files):
// counts are bounded before anything is read.
constexpr DWORD kMaxRegionRects = 1000000;
constexpr LONG kMaxCoordinate = 1 << 29;

int Complexity(const pixman_region32_t* r) {
  int n = pixman_region32_n_rects(const_cast<pixman_region32_t*>(r));
  return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

HRGN NewRegion(std::shared_ptr<Region> r) { return HandleOf<HRGN>(Insert(std::move(r))); }

}  // namespace

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  auto r = std::make_shared<Region>();
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  if (left < right && top < bottom) {
    pixman_region32_fini(&r->r);
    pixman_region32_init_rect(&r->r, left, top, static_cast<unsigned>(right - left),
                              static_cast<unsigned>(bottom - top));
  }
  return NewRegion(r);
}

HRGN ExtCreateRegion(const XFORM* transform, DWORD size, const RGNDATA* data) {
  if (transform || !data || size < sizeof(RGNDATAHEADER) || data->rdh.dwSize != sizeof(RGNDATAHEADER) ||
      data->rdh.iType != RDH_RECTANGLES || data->rdh.nCount > kMaxRegionRects ||
      static_cast<uint64_t>(data->rdh.nCount) * sizeof(RECT) > size - sizeof(RGNDATAHEADER)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<pixman_box32_t> boxes;
  boxes.reserve(data->rdh.nCount);
  const char* p = data->Buffer;
  for (DWORD i = 0; i < data->rdh.nCount; ++i) {
    RECT rc;
    std::memcpy(&rc, p + static_cast<size_t>(i) * sizeof(RECT), sizeof rc);
    // Coordinates are kept within +-2^29 so no width or height overflows.
    auto clamp = [](LONG v) { return v < -kMaxCoordinate ? -kMaxCoordinate : v > kMaxCoordinate ? kMaxCoordinate : v; };
    rc = RECT{clamp(rc.left), clamp(rc.top), clamp(rc.right), clamp(rc.bottom)};
    if (rc.left < rc.right && rc.top < rc.bottom) boxes.push_back({rc.left, rc.top, rc.right, rc.bottom});
  }
  auto r = std::make_shared<Region>();
  // pixman sorts and merges rectangles given in any order.
  pixman_region32_fini(&r->r);
  if (!pixman_region32_init_rects(&r->r, boxes.data(), static_cast<int>(boxes.size()))) {
    pixman_region32_init(&r->r);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return NewRegion(r);
}

DWORD GetRegionData(HRGN region, DWORD size, RGNDATA* data) {
  auto r = FindRegion(region);
  if (!r) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  int n = 0;
  const pixman_box32_t* boxes = pixman_region32_rectangles(&r->r, &n);
  DWORD need = static_cast<DWORD>(sizeof(RGNDATAHEADER) + static_cast<size_t>(n) * sizeof(RECT));
  if (!data || size < need) return need;
  data->rdh.dwSize = sizeof(RGNDATAHEADER);
  data->rdh.iType = RDH_RECTANGLES;
  data->rdh.nCount = static_cast<DWORD>(n);
  data->rdh.nRgnSize = static_cast<DWORD>(static_cast<size_t>(n) * sizeof(RECT));
  const pixman_box32_t* e = pixman_region32_extents(&r->r);
  data->rdh.rcBound = RECT{e->x1, e->y1, e->x2, e->y2};
  for (int i = 0; i < n; ++i) {
    RECT rc{boxes[i].x1, boxes[i].y1, boxes[i].x2, boxes[i].y2};
    std::memcpy(data->Buffer + static_cast<size_t>(i) * sizeof(RECT), &rc, sizeof rc);
  }
  return need;
}

int CombineRgn(HRGN destination, HRGN source1, HRGN source2, int mode) {
  auto d = FindRegion(destination);
  auto a = FindRegion(source1);
  auto b = mode == RGN_COPY ? a : FindRegion(source2);
  if (!d || !a || !b) {
    SetLastError(ERROR_INVALID_HANDLE);
    return RGN_ERROR;
  }
  pixman_region32_t out;
  pixman_region32_init(&out);
  switch (mode) {
    case RGN_AND:
      pixman_region32_intersect(&out, &a->r, &b->r);
      break;
    case RGN_OR:
      pixman_region32_union(&out, &a->r, &b->r);
      break;
    case RGN_DIFF:
      pixman_region32_subtract(&out, &a->r, &b->r);
      break;
    case RGN_COPY:
      pixman_region32_copy(&out, &a->r);
      break;
    case RGN_XOR: {
      pixman_region32_t both, inter;
      pixman_region32_init(&both);
      pixman_region32_init(&inter);
      pixman_region32_union(&both, &a->r, &b->r);
      pixman_region32_intersect(&inter, &a->r, &b->r);
      pixman_region32_subtract(&out, &both, &inter);
      pixman_region32_fini(&both);
      pixman_region32_fini(&inter);
      break;
    }
    default:
      pixman_region32_fini(&out);
      SetLastError(ERROR_INVALID_PARAMETER);
      return RGN_ERROR;
  }
  pixman_region32_copy(&d->r, &out);
  pixman_region32_fini(&out);
  return Complexity(&d->r);
}

int GetRgnBox(HRGN region, RECT* box) {
  auto r = FindRegion(region);
  if (!r || !box) return RGN_ERROR;
  const pixman_box32_t* e = pixman_region32_extents(&r->r);
  *box = RECT{e->x1, e->y1, e->x2, e->y2};
  if (Complexity(&r->r) == NULLREGION) *box = RECT{0, 0, 0, 0};
  return Complexity(&r->r);
}

BOOL PtInRegion(HRGN region, int x, int y) {
  auto r = FindRegion(region);
  return r && pixman_region32_contains_point(&r->r, x, y, nullptr) ? TRUE : FALSE;
}

BOOL EqualRgn(HRGN a, HRGN b) {
  auto ra = FindRegion(a);
  auto rb = FindRegion(b);
  return ra && rb && pixman_region32_equal(&ra->r, &rb->r) ? TRUE : FALSE;
}

int OffsetRgn(HRGN region, int x, int y) {
  auto r = FindRegion(region);
  if (!r) return RGN_ERROR;
  pixman_region32_translate(&r->r, x, y);
  return Complexity(&r->r);
}

namespace {

// Whether any of the row's 32-bit pixels has alpha 0 (the top byte of each
// little-endian pixel). Eight pixels at a time in vector registers: the block
// has a fixed size so the compiler keeps it in vector instructions. (No
// instruction set chosen at load time: that choice runs before a sanitizer's
// start and crashes it.) The scan is bound by reading the picture from memory.
using PixelBlock = uint32_t __attribute__((vector_size(32)));

bool RowHasClearPixel(const BYTE* row, int width) {
  constexpr int kBlock = static_cast<int>(sizeof(PixelBlock) / sizeof(uint32_t));
  PixelBlock any{};
  int x = 0;
  for (; x + kBlock <= width; x += kBlock) {
    PixelBlock pixels;
    std::memcpy(&pixels, row + 4 * static_cast<size_t>(x), sizeof pixels);
    any |= (pixels & 0xFF000000u) == 0;
  }
  for (int lane = 0; lane < kBlock; ++lane)
    if (any[lane]) return true;
  for (; x < width; ++x)
    if (row[4 * static_cast<size_t>(x) + 3] == 0) return true;
  return false;
}

}  // namespace

HRGN CreateRegionFromBitmap(HBITMAP bitmap) {
  auto b = FindBitmap(bitmap);
  if (!b || !b->dib || b->bpp != 32) return nullptr;
  // Runs of pixels with alpha not 0, row by row: the boxes come out in band
  // order, so pixman takes them in one call.
  std::vector<pixman_box32_t> boxes;
  for (int y = 0; y < b->height; ++y) {
    const BYTE* row = b->Row(y);
    // Most rows of a window picture are opaque from edge to edge: one test
    // over the row (which the compiler vectorises) finds them.
    if (!RowHasClearPixel(row, b->width)) {
      boxes.push_back({0, y, b->width, y + 1});
      continue;
    }
    int x = 0;
    while (x < b->width) {
      while (x < b->width && row[4 * static_cast<size_t>(x) + 3] == 0) ++x;
      int begin = x;
      while (x < b->width && row[4 * static_cast<size_t>(x) + 3] != 0) ++x;
      if (x > begin) boxes.push_back({begin, y, x, y + 1});
    }
  }
  auto r = std::make_shared<Region>();
  pixman_region32_fini(&r->r);
  if (!pixman_region32_init_rects(&r->r, boxes.data(), static_cast<int>(boxes.size()))) {
    pixman_region32_init(&r->r);
    return nullptr;
  }
  return NewRegion(r);
}
