// Drawing into memory DCs: blits, stretches and alpha blends through pixman,
// solid fills, clip regions, the viewport origin and saved DC states.
#include "platform/gdi/gdi_internal.h"

#include <plat/errors.h>
#include <plat/testing/gdi.h>

#include <algorithm>
#include <cstring>

namespace plat::gdi::draw {

// Draws into a DC's bitmap by turning its handle into a Target, adding the viewport to the
// caller's coordinates, and writing only inside the region that Writable builds. Source pictures
// become Views and go through Composite, while fills, inversions and focus borders write pixel
// rows directly. Blits, stretches, blends and FillRect hand a printer DC to PrintFill or
// PrintPicture before they look for a bitmap, since such a DC has none selected. The clip,
// viewport and save calls only change the DC state that later drawing reads. The counters belong
// to the calling thread and rise on entry, so failed calls count too.
thread_local plat::testing::GdiCounts t_counts;

// A pixman view of a bitmap's rows; pictures of fewer than 32 bits are
// converted into an opaque copy that lives as long as the view.
struct View {
  // An owned reference. pixman does not copy the rows it is given, so the bitmap, or the copy
  // below, must outlive it.
  pixman_image_t* image = nullptr;
  // Stays empty for a 32-bit bitmap: its rows are used in place, so compositing onto the view
  // writes the bitmap itself.
  std::vector<uint32_t> copy;
  View() = default;
  // Two views sharing one image would release the same reference twice.
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() {
    if (image) pixman_image_unref(image);
  }
};

// opaque: the alpha byte is ignored (x8r8g8b8).
bool MakeView(const Bitmap& b, bool opaque, View* v) {
  if (b.width <= 0 || b.height <= 0 || !b.bits) return false;
  if (b.bpp == 32) {
    // A bottom-up picture is described from its last stored row upward, so
    // rows of the view count from the top of the picture.
    auto* first = reinterpret_cast<uint32_t*>(b.bottomUp ? b.bits + (b.height - 1) * b.stride : b.bits);
    // With height 4 and stride 40, a bottom-up view starts at bits + 120 and steps by -40, so its
    // second row is read at bits + 80.
    const int stride = b.bottomUp ? -static_cast<int>(b.stride) : static_cast<int>(b.stride);
    v->image = pixman_image_create_bits(opaque ? PIXMAN_x8r8g8b8 : PIXMAN_a8r8g8b8, b.width, b.height, first, stride);
  } else {
    v->copy.resize(static_cast<size_t>(b.width) * static_cast<size_t>(b.height));
    // Pixel32 counts rows from the top, so the copy is top-down whatever order the bitmap stores.
    for (int y = 0; y < b.height; ++y)
      for (int x = 0; x < b.width; ++x) v->copy[static_cast<size_t>(y) * b.width + x] = b.Pixel32(x, y) | 0xFF000000u;
    // The loop has set each alpha byte to 255, so this format gives an opaque picture and the
    // opaque flag makes no difference here.
    v->image = pixman_image_create_bits(PIXMAN_a8r8g8b8, b.width, b.height, v->copy.data(), b.width * 4);
  }
  return v->image != nullptr;
}

// The destination of a drawing call: the DC and its selected 32-bit bitmap.
struct Target {
  std::shared_ptr<MemoryDc> dc;
  std::shared_ptr<Bitmap> bitmap;
};

// False for a handle that is not a DC. A DC that draws nowhere (screen and
// window DCs) gives true with no bitmap.
bool TargetOf(HDC handle, Target* t) {
  t->dc = FindMemoryDc(handle);
  // t->dc is null on this path even when the result is true, which is why callers test t.dc before
  // reading its print member.
  if (!t->dc) return GetObjectType(handle) == OBJ_DC;
  t->bitmap = FindBitmap(HandleOf<HBITMAP>(t->dc->selected));
  if (t->bitmap && t->bitmap->bpp != 32) t->bitmap.reset();  // draws only into 32-bit pictures
  return true;
}

// The device region a call may write: the bitmap's rectangle and the clip.
void Writable(const Target& t, pixman_region32_t* out) {
  // Initialises the region for the caller, who must finalise it.
  pixman_region32_init_rect(out, 0, 0, static_cast<unsigned>(t.bitmap->width),
                            static_cast<unsigned>(t.bitmap->height));
  LimitToDc(*t.dc, out);
}

// Makes pixman do the clipping for later composites onto the view. pixman keeps its own copy of
// the region, so the local one can be finalised at once.
bool ClipTo(const Target& t, View* dst) {
  pixman_region32_t r;
  Writable(t, &r);
  const bool ok = pixman_image_set_clip_region32(dst->image, &r) != 0;
  pixman_region32_fini(&r);
  return ok;
}

// Gives the GDI result code for a region from its number of rectangles.
int Kind(const pixman_region32_t* r) {
  const int n = pixman_region32_n_rects(const_cast<pixman_region32_t*>(r));
  return n == 0 ? NULLREGION : n == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// The clip as a region (the whole bitmap, or a large area without one).
void ClipOrBounds(const MemoryDc& dc, pixman_region32_t* out) {
  // Each branch initialises the output region, so callers finalise it whichever one ran.
  if (dc.state.hasClip && dc.state.clip) {
    pixman_region32_init(out);
    pixman_region32_copy(out, &dc.state.clip->r);
  } else if (dc.print) {
    const SIZE sheet = PrintSheet(dc);
    pixman_region32_init_rect(out, 0, 0, static_cast<unsigned>(sheet.cx), static_cast<unsigned>(sheet.cy));
  } else {
    auto b = FindBitmap(HandleOf<HBITMAP>(dc.selected));
    pixman_region32_init_rect(out, 0, 0, static_cast<unsigned>(b ? b->width : 1),
                              static_cast<unsigned>(b ? b->height : 1));
  }
  // Applied after the branches so that even an explicit clip is reported and combined within the
  // visible part of the window.
  if (dc.visible) pixman_region32_intersect(out, out, &dc.visible->r);
}

// Stores the clip in a new Region instead of editing the current one. Saved states share the old
// Region through their shared_ptr, so changing it in place would also change what RestoreDC brings
// back.
void SetClip(MemoryDc* dc, pixman_region32_t* r) {
  auto region = std::make_shared<Region>();
  pixman_region32_copy(&region->r, r);
  dc->state.clip = region;
  dc->state.hasClip = true;
}

// Copies or scales the source rectangle onto the destination rectangle
// (device coordinates) with the operation; sizes are positive.
BOOL Composite(const Target& t, View* src, pixman_image_t* mask, pixman_op_t op, int x, int y, int w, int h, int sx,
               int sy, int sw, int sh, bool bilinear) {
  View dst;
  if (!MakeView(*t.bitmap, false, &dst) || !ClipTo(t, &dst)) return FALSE;
  // Equal sizes need no transform: the source offset goes straight to pixman and the filter does
  // not matter.
  if (w == sw && h == sh) {
    pixman_image_composite32(op, src->image, mask, dst.image, sx, sy, 0, 0, x, y, w, h);
    return TRUE;
  }
  pixman_transform_t m;
  pixman_transform_init_identity(&m);
  // pixman's transform leads from destination to source, so the scale is source size over
  // destination size in 16.16 fixed point. Stretching 50 pixels to 100 gives 3276800 / 100 =
  // 32768, a step of half a source pixel.
  m.matrix[0][0] = pixman_int_to_fixed(sw) / w;
  // The source offset sits in the matrix, so the composite call below passes zero for it; passing
  // it there as well would shift the picture twice.
  m.matrix[0][2] = pixman_int_to_fixed(sx);
  m.matrix[1][1] = pixman_int_to_fixed(sh) / h;
  m.matrix[1][2] = pixman_int_to_fixed(sy);
  // The transform stays on the source image, so a View passed here should serve one call only.
  if (!pixman_image_set_transform(src->image, &m)) return FALSE;
  pixman_image_set_filter(src->image, bilinear ? PIXMAN_FILTER_BILINEAR : PIXMAN_FILTER_NEAREST, nullptr, 0);
  // The destination rectangle maps exactly onto the source rectangle.
  pixman_image_composite32(op, src->image, mask, dst.image, 0, 0, 0, 0, x, y, w, h);
  return TRUE;
}

// The source rectangle cut to the bitmap, moving the destination with it.
bool CutToSource(const Bitmap& s, int* x, int* y, int* w, int* h, int* sx, int* sy) {
  // Source and destination move by the same amount, which holds only for unscaled copies. With x
  // 10, w 20 and sx -5, the result is x 15, w 15 and sx 0.
  if (*sx < 0) {
    *x -= *sx;
    *w += *sx;
    *sx = 0;
  }
  if (*sy < 0) {
    *y -= *sy;
    *h += *sy;
    *sy = 0;
  }
  *w = std::min(*w, s.width - *sx);
  *h = std::min(*h, s.height - *sy);
  // A source rectangle wholly outside the bitmap leaves a size of zero or less; BitBlt takes this
  // as success with nothing to draw.
  return *w > 0 && *h > 0;
}

std::shared_ptr<Bitmap> SourceOf(HDC source) {
  auto dc = FindMemoryDc(source);
  return dc ? FindBitmap(HandleOf<HBITMAP>(dc->selected)) : nullptr;
}

// Gives a zero origin for a handle without a memory DC record.
POINT SourceOrigin(HDC source) {
  auto dc = FindMemoryDc(source);
  return dc ? dc->state.viewport : POINT{0, 0};
}

// The bitmap selected into the source DC, with the source point moved by the
// DC's origin; null (ERROR_INVALID_HANDLE) when the DC holds no bitmap.
std::shared_ptr<Bitmap> SourceAt(HDC source, int* sx, int* sy) {
  auto s = SourceOf(source);
  if (!s) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The caller's point is changed only on success and then counts in bitmap pixels, so the origin
  // must not be added again.
  const POINT so = SourceOrigin(source);
  *sx += so.x;
  *sy += so.y;
  return s;
}

// Whether the source rectangle lies within the bitmap (ERROR_INVALID_PARAMETER
// when it does not).
bool SourceRectInside(const Bitmap& s, int sx, int sy, int sw, int sh) {
  // Scaled copies are refused rather than cut, because trimming only the source would change the
  // scale.
  if (sx < 0 || sy < 0 || sx + sw > s.width || sy + sh > s.height) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

BOOL Fill(const Target& t, const RECT& device, uint32_t pixel) {
  pixman_region32_t r, box;
  Writable(t, &r);
  // A reversed rectangle is clamped to size zero and fills nothing; without the clamp a negative
  // size would turn into a huge unsigned one.
  pixman_region32_init_rect(&box, device.left, device.top, static_cast<unsigned>(std::max(LONG{0}, device.right - device.left)),
                            static_cast<unsigned>(std::max(LONG{0}, device.bottom - device.top)));
  // After this intersection each box lies inside the bitmap, so the row loops need no bounds
  // checks.
  pixman_region32_intersect(&r, &r, &box);
  int n = 0;
  const pixman_box32_t* boxes = pixman_region32_rectangles(&r, &n);
  for (int i = 0; i < n; ++i)
    for (int yy = boxes[i].y1; yy < boxes[i].y2; ++yy) {
      auto* row = reinterpret_cast<uint32_t*>(t.bitmap->Row(yy));
      // Replaces whole pixels, alpha included, without blending.
      std::fill(row + boxes[i].x1, row + boxes[i].x2, pixel);
    }
  // The boxes array points into r, so r may be finalised only after the loop.
  pixman_region32_fini(&box);
  pixman_region32_fini(&r);
  return TRUE;
}

// Tiles of a pattern brush laid over the destination, source over, the
// pattern anchored at the device origin.
BOOL FillPattern(const Target& t, const Brush& brush, const RECT& device) {
  pixman_region32_t r, box;
  Writable(t, &r);
  pixman_region32_init_rect(&box, device.left, device.top, static_cast<unsigned>(std::max(LONG{0}, device.right - device.left)),
                            static_cast<unsigned>(std::max(LONG{0}, device.bottom - device.top)));
  pixman_region32_intersect(&r, &r, &box);
  int n = 0;
  const pixman_box32_t* boxes = pixman_region32_rectangles(&r, &n);
  for (int i = 0; i < n; ++i)
    for (int yy = boxes[i].y1; yy < boxes[i].y2; ++yy) {
      auto* row = reinterpret_cast<uint32_t*>(t.bitmap->Row(yy));
      // Device coordinates are never negative inside the writable region, so the remainder is a
      // valid tile row.
      const uint32_t* tileRow = &brush.tiles[static_cast<size_t>(yy % brush.patternHeight) *
                                             static_cast<size_t>(brush.patternWidth)];
      for (int xx = boxes[i].x1; xx < boxes[i].x2; ++xx) {
        const uint32_t s = tileRow[xx % brush.patternWidth];
        // The tiles are premultiplied, so the source is added as it is and only the destination is
        // scaled. For a source channel of 64 with alpha 128 over 200, inv is 127, the destination
        // gives (25400 + 127) / 255 = 100, and the sum is 164.
        const uint32_t inv = 255 - (s >> 24);
        const uint32_t d = row[xx];
        uint32_t out = 0;
        // The alpha byte takes the same path as the colours, so an opaque destination stays
        // opaque.
        for (int shift = 0; shift < 32; shift += 8) {
          uint32_t c = ((s >> shift) & 0xFF) + (((d >> shift) & 0xFF) * inv + 127) / 255;
          // A tile whose colour exceeds its alpha could push the sum past 255 and spill into the
          // next channel; the minimum prevents that.
          out |= std::min<uint32_t>(c, 255) << shift;
        }
        row[xx] = out;
      }
    }
  pixman_region32_fini(&box);
  pixman_region32_fini(&r);
  return TRUE;
}

}  // namespace plat::gdi::draw

// Returns a copy of the calling thread's counters; calls made on other threads are not included.
plat::testing::GdiCounts plat::testing::GdiCallCounts() { return plat::gdi::draw::t_counts; }
void plat::testing::ResetGdiCallCounts() { plat::gdi::draw::t_counts = {}; }

using namespace plat::gdi;
using namespace plat::gdi::draw;

BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
  Target t;
  if (!TargetOf(dc, &t)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Checked before the bitmap, so an unsupported operation fails even on a DC that draws nowhere.
  if (rop != PATCOPY && rop != PATINVERT && rop != DSTINVERT && rop != BLACKNESS && rop != WHITENESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!t.bitmap) return TRUE;
  // A negative width extends to the left of x: x 10 with width -4 becomes x 6 with width 4. Height
  // works the same way upward.
  if (width < 0) {
    x += width;
    width = -width;
  }
  if (height < 0) {
    y += height;
    height = -height;
  }
  const POINT v = t.dc->state.viewport;
  const RECT device{x + v.x, y + v.y, x + v.x + width, y + v.y + height};
  if (rop == BLACKNESS || rop == WHITENESS) return Fill(t, device, rop == BLACKNESS ? 0xFF000000u : 0xFFFFFFFFu);
  // The selected brush: a solid colour, a pattern, or nothing (the null brush
  // or one deleted since).
  const uint32_t id = t.dc->state.brush;
  // The DC keeps only the brush's id, where 0 stands for the default white brush. A brush deleted
  // while selected is simply not found here.
  std::shared_ptr<Object> o = id ? Find(HandleOf<HGDIOBJ>(id)) : Find(GetStockObject(WHITE_BRUSH));
  const Brush* pattern = nullptr;
  bool none = !o;
  COLORREF color = 0;
  if (o && o->type == kObjBrush) {
    const auto* b = static_cast<const Brush*>(o.get());
    if (b->pattern) pattern = b;
    color = b->color;
  } else if (o && o->type == OBJ_BRUSH) {
    const LOGBRUSH& lb = static_cast<const Stock*>(o.get())->brush;
    none = lb.lbStyle == BS_NULL;
    color = lb.lbColor;
  } else {
    none = true;
  }
  if (rop == PATCOPY) {
    if (none) return TRUE;
    if (pattern) return FillPattern(t, *pattern, device);
    // A COLORREF keeps red in its low byte while a pixel keeps blue there, so the two are swapped:
    // 0x00112233 becomes 0xFF332211.
    return Fill(t, device, 0xFF000000u | ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF));
  }
  // DSTINVERT carries on without a brush because it does not use one.
  if (rop == PATINVERT && none) return TRUE;
  pixman_region32_t r, box;
  Writable(t, &r);
  pixman_region32_init_rect(&box, device.left, device.top, static_cast<unsigned>(width), static_cast<unsigned>(height));
  pixman_region32_intersect(&r, &r, &box);
  int n = 0;
  const pixman_box32_t* boxes = pixman_region32_rectangles(&r, &n);
  const uint32_t solid = ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
  for (int i = 0; i < n; ++i)
    for (int yy = boxes[i].y1; yy < boxes[i].y2; ++yy) {
      auto* row = reinterpret_cast<uint32_t*>(t.bitmap->Row(yy));
      for (int xx = boxes[i].x1; xx < boxes[i].x2; ++xx) {
        uint32_t mask = 0xFFFFFFu;  // DSTINVERT
        if (rop == PATINVERT)
          mask = pattern ? pattern->tiles[static_cast<size_t>(yy % pattern->patternHeight) *
                                              static_cast<size_t>(pattern->patternWidth) +
                                          static_cast<size_t>(xx % pattern->patternWidth)] & 0xFFFFFFu
                         : solid;
        // Only the colour bits are inverted and alpha is forced to 255, so repeating the call
        // restores the colours. The alpha of a pattern's tiles plays no part.
        row[xx] = 0xFF000000u | ((row[xx] ^ mask) & 0xFFFFFFu);
      }
    }
  pixman_region32_fini(&box);
  pixman_region32_fini(&r);
  return TRUE;
}

BOOL BitBlt(HDC dc, int x, int y, int width, int height, HDC source, int sx, int sy, DWORD rop) {
  ++t_counts.bitBlt;
  Target t;
  if (!TargetOf(dc, &t)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (rop != SRCCOPY && rop != BLACKNESS && rop != WHITENESS) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // This must come before the bitmap test below, which would end the call early for a printer DC.
  if (t.dc && t.dc->print && width > 0 && height > 0) {
    x += t.dc->state.viewport.x;
    y += t.dc->state.viewport.y;
    if (rop != SRCCOPY) {
      PrintFill(*t.dc, RECT{x, y, x + width, y + height}, rop == BLACKNESS ? 0 : 0xFFFFFF, nullptr);
      return TRUE;
    }
    auto s = SourceAt(source, &sx, &sy);
    if (!s) return FALSE;
    // The viewport is already in x and y, so the cut moves device coordinates.
    if (!CutToSource(*s, &x, &y, &width, &height, &sx, &sy)) return TRUE;
    PrintPicture(*t.dc, *s, x, y, width, height, sx, sy, width, height, false, 255);
    return TRUE;
  }
  // Negative sizes draw nothing here, whereas PatBlt mirrors them.
  if (!t.bitmap || width <= 0 || height <= 0) return TRUE;
  x += t.dc->state.viewport.x;
  y += t.dc->state.viewport.y;
  if (rop != SRCCOPY) return Fill(t, RECT{x, y, x + width, y + height}, rop == BLACKNESS ? 0xFF000000u : 0xFFFFFFFFu);
  auto s = SourceAt(source, &sx, &sy);
  if (!s) return FALSE;
  if (!CutToSource(*s, &x, &y, &width, &height, &sx, &sy)) return TRUE;
  View src;
  // The source keeps its alpha byte, and the SRC operator below stores it in the destination
  // unchanged instead of blending with it.
  if (!MakeView(*s, false, &src)) return FALSE;
  return Composite(t, &src, nullptr, PIXMAN_OP_SRC, x, y, width, height, sx, sy, width, height, false);
}

BOOL StretchBlt(HDC dc, int x, int y, int width, int height, HDC source, int sx, int sy, int swidth, int sheight,
                DWORD rop) {
  ++t_counts.stretchBlt;
  Target t;
  if (!TargetOf(dc, &t)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Mirrored stretches are refused, while zero sizes pass this test and succeed below without
  // drawing.
  if (rop != SRCCOPY || width < 0 || height < 0 || swidth < 0 || sheight < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const bool print = t.dc && t.dc->print;
  // Returns before the source is looked up, so a bad source handle goes unreported when there is
  // nothing to draw.
  if ((!t.bitmap && !print) || width == 0 || height == 0 || swidth == 0 || sheight == 0) return TRUE;
  auto s = SourceAt(source, &sx, &sy);
  if (!s) return FALSE;
  if (!SourceRectInside(*s, sx, sy, swidth, sheight)) return FALSE;
  if (print) {
    PrintPicture(*t.dc, *s, x + t.dc->state.viewport.x, y + t.dc->state.viewport.y, width, height, sx, sy, swidth,
                 sheight, false, 255);
    return TRUE;
  }
  View src;
  if (!MakeView(*s, false, &src)) return FALSE;
  // Only HALFTONE smooths with bilinear filtering; the other modes pick the nearest source pixel.
  return Composite(t, &src, nullptr, PIXMAN_OP_SRC, x + t.dc->state.viewport.x, y + t.dc->state.viewport.y, width,
                   height, sx, sy, swidth, sheight, t.dc->state.stretchMode == HALFTONE);
}

int SetStretchBltMode(HDC dc, int mode) {
  auto m = FindMemoryDc(dc);
  // Zero can signal failure because the accepted modes start at BLACKONWHITE, which is 1.
  if (!m || mode < BLACKONWHITE || mode > HALFTONE) return 0;
  const int previous = m->state.stretchMode;
  m->state.stretchMode = mode;
  return previous;
}

int GetStretchBltMode(HDC dc) {
  auto m = FindMemoryDc(dc);
  return m ? m->state.stretchMode : 0;
}

BOOL AlphaBlend(HDC dc, int x, int y, int width, int height, HDC source, int sx, int sy, int swidth, int sheight,
                BLENDFUNCTION blend) {
  ++t_counts.alphaBlend;
  Target t;
  // A bad destination handle gives ERROR_INVALID_PARAMETER here, not ERROR_INVALID_HANDLE as in
  // the blits.
  if (!TargetOf(dc, &t) || blend.BlendOp != AC_SRC_OVER) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (width <= 0 || height <= 0 || swidth <= 0 || sheight <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The source is checked before the destination bitmap, so a bad source fails even when the DC
  // draws nowhere.
  auto s = SourceAt(source, &sx, &sy);
  if (!s) return FALSE;
  if (!SourceRectInside(*s, sx, sy, swidth, sheight)) return FALSE;
  if (t.dc && t.dc->print) {
    PrintPicture(*t.dc, *s, x + t.dc->state.viewport.x, y + t.dc->state.viewport.y, width, height, sx, sy, swidth,
                 sheight, (blend.AlphaFormat & AC_SRC_ALPHA) != 0, blend.SourceConstantAlpha);
    return TRUE;
  }
  if (!t.bitmap) return TRUE;
  View src;
  // Without AC_SRC_ALPHA the source's alpha byte is ignored and its pixels count as opaque; with
  // it, pixman expects premultiplied colours.
  if (!MakeView(*s, (blend.AlphaFormat & AC_SRC_ALPHA) == 0, &src)) return FALSE;
  pixman_image_t* mask = nullptr;
  if (blend.SourceConstantAlpha != 255) {
    // Multiplying by 257 spreads 8 bits over 16: 128 becomes 32896 and 255 would become 65535. The
    // mask's alpha then scales the whole source, colours as well as alpha. At 255 no mask is
    // needed.
    const pixman_color_t c{0, 0, 0, static_cast<uint16_t>(blend.SourceConstantAlpha * 257)};
    mask = pixman_image_create_solid_fill(&c);
  }
  const BOOL ok = Composite(t, &src, mask, PIXMAN_OP_OVER, x + t.dc->state.viewport.x, y + t.dc->state.viewport.y,
                            width, height, sx, sy, swidth, sheight, t.dc->state.stretchMode == HALFTONE);
  if (mask) pixman_image_unref(mask);
  return ok;
}

HBRUSH CreateSolidBrush(COLORREF color) {
  auto b = std::make_shared<Brush>();
  // Drops the high byte, so palette flags in a COLORREF are ignored and just the RGB value is
  // kept.
  b->color = color & 0x00FFFFFFu;
  return HandleOf<HBRUSH>(Insert(b));
}

HBRUSH CreateDIBPatternBrushPt(const void* packedDib, UINT usage) {
  constexpr LONG kMaxSide = 256;
  const auto* h = static_cast<const BITMAPINFOHEADER*>(packedDib);
  // The null test must come first, as the later ones read the header. Bounding the height on both
  // sides also makes the negation below fit.
  if (!h || usage != DIB_RGB_COLORS || h->biSize < sizeof(BITMAPINFOHEADER) || h->biBitCount != 32 ||
      h->biCompression != BI_RGB || h->biWidth <= 0 || h->biWidth > kMaxSide || h->biHeight == 0 ||
      h->biHeight > kMaxSide || h->biHeight < -kMaxSide) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto b = std::make_shared<Brush>();
  b->pattern = true;
  b->patternWidth = h->biWidth;
  b->patternHeight = h->biHeight < 0 ? -h->biHeight : h->biHeight;
  // The pixels follow the header directly, as an uncompressed 32-bit DIB is taken to have no
  // colour table.
  const BYTE* rows = static_cast<const BYTE*>(packedDib) + h->biSize;
  b->tiles.resize(static_cast<size_t>(b->patternWidth) * static_cast<size_t>(b->patternHeight));
  for (int y = 0; y < b->patternHeight; ++y) {
    // The tiles are stored top row first. For a bottom-up DIB of height 4, tile row 0 comes from
    // memory row 3.
    const int memoryRow = h->biHeight < 0 ? y : b->patternHeight - 1 - y;  // positive height: bottom-up
    // Rows of 32-bit pixels need no padding, so the row size is width times 4. The pixels are
    // copied, and the brush does not refer to the caller's memory afterwards.
    std::memcpy(&b->tiles[static_cast<size_t>(y) * static_cast<size_t>(b->patternWidth)],
                rows + static_cast<size_t>(memoryRow) * static_cast<size_t>(b->patternWidth) * 4,
                static_cast<size_t>(b->patternWidth) * 4);
  }
  return HandleOf<HBRUSH>(Insert(b));
}

HPEN CreatePen(int style, int width, COLORREF color) {
  if (style != static_cast<int>(PS_SOLID) && style != static_cast<int>(PS_DOT) && style != static_cast<int>(PS_NULL)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto p = std::make_shared<Pen>();
  p->pen.lopnStyle = static_cast<UINT>(style);
  // A negative width is stored as 0 instead of being refused.
  p->pen.lopnWidth = POINT{width < 0 ? 0 : width, 0};
  p->pen.lopnColor = color & 0x00FFFFFFu;
  return HandleOf<HPEN>(Insert(p));
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
  ++t_counts.fillRect;
  Target t;
  // Looked up before the DC is examined, so an unknown brush fails even where nothing would be
  // drawn.
  auto o = Find(brush);
  if (!rect || !TargetOf(dc, &t) || !o) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  COLORREF color;
  // The type test must precede the cast, as Find can return any kind of object.
  if (o->type == kObjBrush && static_cast<Brush*>(o.get())->pattern) {
    if (t.dc && t.dc->print) {
      const POINT v = t.dc->state.viewport;
      PrintFill(*t.dc, RECT{rect->left + v.x, rect->top + v.y, rect->right + v.x, rect->bottom + v.y}, 0,
                static_cast<Brush*>(o.get()));
      return 1;
    }
    if (!t.bitmap) return 1;
    const POINT v = t.dc->state.viewport;
    // FillPattern's TRUE serves as this function's result of 1.
    return FillPattern(t, *static_cast<Brush*>(o.get()),
                       RECT{rect->left + v.x, rect->top + v.y, rect->right + v.x, rect->bottom + v.y});
  }
  if (o->type == kObjBrush) {
    color = static_cast<Brush*>(o.get())->color;
  } else if (o->type == OBJ_BRUSH) {
    const LOGBRUSH& lb = static_cast<Stock*>(o.get())->brush;
    // A null brush counts as success and leaves the destination alone.
    if (lb.lbStyle == BS_NULL) return 1;
    color = lb.lbColor;
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (t.dc && t.dc->print) {
    const POINT v = t.dc->state.viewport;
    // The printer path takes the COLORREF as it is; only the bitmap path below needs it rearranged
    // into a pixel.
    PrintFill(*t.dc, RECT{rect->left + v.x, rect->top + v.y, rect->right + v.x, rect->bottom + v.y}, color, nullptr);
    return 1;
  }
  if (!t.bitmap) return 1;
  const POINT v = t.dc->state.viewport;
  const uint32_t pixel = 0xFF000000u | ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
  Fill(t, RECT{rect->left + v.x, rect->top + v.y, rect->right + v.x, rect->bottom + v.y}, pixel);
  return 1;
}

BOOL DrawFocusRect(HDC dc, const RECT* rect) {
  ++t_counts.drawFocusRect;
  Target t;
  if (!rect || !TargetOf(dc, &t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!t.bitmap || rect->right <= rect->left || rect->bottom <= rect->top) return TRUE;
  const POINT v = t.dc->state.viewport;
  // Computed in 64 bits so that adding the viewport to extreme coordinates cannot overflow.
  const int64_t left = int64_t{rect->left} + v.x, top = int64_t{rect->top} + v.y;
  // Right and bottom are exclusive in a RECT; here they become the last column and row of the
  // border.
  const int64_t right = int64_t{rect->right} + v.x - 1, bottom = int64_t{rect->bottom} + v.y - 1;
  pixman_region32_t writable;
  Writable(t, &writable);
  // Each border pixel is visited once (a corner inverted twice would vanish).
  auto invert = [&](int64_t x, int64_t y) {
    // Only pixels with an even coordinate sum are inverted, which gives the dotted line. The
    // pattern depends on device position, so drawing the same rectangle again removes it.
    if (((x + y) & 1) != 0 || x < 0 || y < 0 || x >= t.bitmap->width || y >= t.bitmap->height) return;
    const int xi = static_cast<int>(x), yi = static_cast<int>(y);
    if (!pixman_region32_contains_point(&writable, xi, yi, nullptr)) return;
    reinterpret_cast<uint32_t*>(t.bitmap->Row(yi))[xi] ^= 0x00FFFFFFu;
  };
  // Limits the loop to about the bitmap's width however large the rectangle is. The extra columns
  // -1 and width keep it from reaching a pixel that is not on the border; invert rejects both.
  const int64_t x0 = std::max<int64_t>(left, -1), x1 = std::min<int64_t>(right, t.bitmap->width);
  // The corner rows are left out because the horizontal loop has already drawn them.
  const int64_t y0 = std::max<int64_t>(top + 1, -1), y1 = std::min<int64_t>(bottom - 1, t.bitmap->height);
  for (int64_t x = x0; x <= x1; ++x) {
    invert(x, top);
    if (bottom != top) invert(x, bottom);
  }
  for (int64_t y = y0; y <= y1; ++y) {
    invert(left, y);
    if (right != left) invert(right, y);
  }
  pixman_region32_fini(&writable);
  return TRUE;
}

int SelectClipRgn(HDC dc, HRGN region) { return ExtSelectClipRgn(dc, region, RGN_COPY); }

int ExtSelectClipRgn(HDC dc, HRGN region, int mode) {
  auto m = FindMemoryDc(dc);
  if (!m) return GetObjectType(dc) == OBJ_DC ? SIMPLEREGION : RGN_ERROR;
  auto r = FindRegion(region);
  if (!r) {
    // A null region removes the clip, but only with RGN_COPY; a non-null handle that is not a
    // region is an error.
    if (region || mode != RGN_COPY) return RGN_ERROR;
    m->state.hasClip = false;
    m->state.clip.reset();
    return SIMPLEREGION;
  }
  // Region coordinates count from the window's origin on a surface DC.
  pixman_region32_t given;
  pixman_region32_init(&given);
  pixman_region32_copy(&given, &r->r);
  // Regions are moved by the window's origin alone. The viewport does not affect them, unlike the
  // rectangles given to ClipRect.
  pixman_region32_translate(&given, m->origin.x, m->origin.y);
  pixman_region32_t current;
  // With no clip set, combining starts from the full bounds, so RGN_DIFF cuts a hole in the whole
  // drawing area.
  ClipOrBounds(*m, &current);
  switch (mode) {
    case RGN_COPY:
      pixman_region32_copy(&current, &given);
      break;
    case RGN_AND:
      pixman_region32_intersect(&current, &current, &given);
      break;
    case RGN_OR:
      pixman_region32_union(&current, &current, &given);
      break;
    case RGN_DIFF:
      pixman_region32_subtract(&current, &current, &given);
      break;
    // Exclusive or is built as the union minus the intersection; both are computed before current
    // is overwritten.
    case RGN_XOR: {
      pixman_region32_t both, either;
      pixman_region32_init(&both);
      pixman_region32_init(&either);
      pixman_region32_intersect(&both, &current, &given);
      pixman_region32_union(&either, &current, &given);
      pixman_region32_subtract(&current, &either, &both);
      pixman_region32_fini(&both);
      pixman_region32_fini(&either);
      break;
    }
    default:
      // An unknown mode leaves the DC's clip as it was.
      pixman_region32_fini(&current);
      pixman_region32_fini(&given);
      return RGN_ERROR;
  }
  SetClip(m.get(), &current);
  const int kind = Kind(&current);
  pixman_region32_fini(&current);
  pixman_region32_fini(&given);
  return kind;
}

namespace plat::gdi::draw {
// Shared by IntersectClipRect and ExcludeClipRect. The rectangle is in logical coordinates, so the
// viewport is added before it is combined with the current clip or bounds.
int ClipRect(HDC dc, int left, int top, int right, int bottom, bool exclude) {
  auto m = FindMemoryDc(dc);
  if (!m) return GetObjectType(dc) == OBJ_DC ? SIMPLEREGION : RGN_ERROR;
  const POINT v = m->state.viewport;
  pixman_region32_t current, box;
  ClipOrBounds(*m, &current);
  // A reversed rectangle becomes an empty box: intersecting with it empties the clip, while
  // excluding it takes nothing away.
  pixman_region32_init_rect(&box, left + v.x, top + v.y, static_cast<unsigned>(std::max(0, right - left)),
                            static_cast<unsigned>(std::max(0, bottom - top)));
  if (exclude)
    pixman_region32_subtract(&current, &current, &box);
  else
    pixman_region32_intersect(&current, &current, &box);
  SetClip(m.get(), &current);
  const int kind = Kind(&current);
  pixman_region32_fini(&box);
  pixman_region32_fini(&current);
  return kind;
}
}  // namespace plat::gdi::draw

int IntersectClipRect(HDC dc, int left, int top, int right, int bottom) {
  return ClipRect(dc, left, top, right, bottom, false);
}
int ExcludeClipRect(HDC dc, int left, int top, int right, int bottom) {
  return ClipRect(dc, left, top, right, bottom, true);
}

int GetClipRgn(HDC dc, HRGN region) {
  auto m = FindMemoryDc(dc);
  auto r = FindRegion(region);
  if (!r) return -1;
  // Zero means that no clip is set, and the caller's region is left untouched.
  if (!m || !m->state.hasClip || !m->state.clip) return 0;
  pixman_region32_copy(&r->r, &m->state.clip->r);
  // Undoes the shift made by ExtSelectClipRgn, so a region selected with RGN_COPY reads back with
  // the coordinates it was given.
  pixman_region32_translate(&r->r, -m->origin.x, -m->origin.y);
  return 1;
}

int GetClipBox(HDC dc, RECT* rect) {
  auto m = FindMemoryDc(dc);
  if (!m || !rect) return RGN_ERROR;
  pixman_region32_t current;
  ClipOrBounds(*m, &current);
  // The extents point into current, so they must be read before it is finalised.
  const pixman_box32_t* e = pixman_region32_extents(&current);
  const POINT v = m->state.viewport;
  *rect = RECT{e->x1 - v.x, e->y1 - v.y, e->x2 - v.x, e->y2 - v.y};
  const int kind = Kind(&current);
  pixman_region32_fini(&current);
  return kind;
}

namespace {
// The viewport origin as the DC's user sees it: from the window's origin on
// a window surface DC.
POINT ViewportSeen(const MemoryDc& m) {
  return POINT{m.state.viewport.x - m.origin.x, m.state.viewport.y - m.origin.y};
}
}  // namespace

BOOL SetViewportOrgEx(HDC dc, int x, int y, POINT* previous) {
  auto m = FindMemoryDc(dc);
  if (!m) return GetObjectType(dc) == OBJ_DC;
  if (previous) *previous = ViewportSeen(*m);
  // The stored viewport includes the window's origin, so drawing adds just one offset. With origin
  // (100, 50), setting (10, 5) stores (110, 55), and ViewportSeen gives back (10, 5).
  m->state.viewport = POINT{x + m->origin.x, y + m->origin.y};
  return TRUE;
}

BOOL GetViewportOrgEx(HDC dc, POINT* origin) {
  auto m = FindMemoryDc(dc);
  if (!origin) return FALSE;
  *origin = m ? ViewportSeen(*m) : POINT{0, 0};
  // For a handle that is not a DC the result is false, though the point has been set to zero.
  return m != nullptr || GetObjectType(dc) == OBJ_DC;
}

BOOL OffsetViewportOrgEx(HDC dc, int dx, int dy, POINT* previous) {
  auto m = FindMemoryDc(dc);
  if (!m) return GetObjectType(dc) == OBJ_DC;
  if (previous) *previous = ViewportSeen(*m);
  // The stored viewport already contains the window's origin, so only the offset is added.
  m->state.viewport.x += dx;
  m->state.viewport.y += dy;
  return TRUE;
}

int SaveDC(HDC dc) {
  auto m = FindMemoryDc(dc);
  if (!m) return GetObjectType(dc) == OBJ_DC ? 1 : 0;
  // Copies the whole DcState, sharing its clip Region. The selected bitmap is not part of that
  // state, so RestoreDC does not bring it back.
  m->saved.push_back(m->state);
  // The level returned is the new depth, counted from 1, and can be passed to RestoreDC.
  return static_cast<int>(m->saved.size());
}

BOOL RestoreDC(HDC dc, int level) {
  auto m = FindMemoryDc(dc);
  if (!m) return GetObjectType(dc) == OBJ_DC;
  const int depth = static_cast<int>(m->saved.size());
  // A negative level counts back from the newest save: at depth 3, -1 gives 3 and -3 gives 1,
  // while -4 gives 0 and is refused.
  const int target = level < 0 ? depth + level + 1 : level;
  if (target < 1 || target > depth) return FALSE;
  // Must be copied before the resize, which discards this saved state and the newer ones.
  m->state = m->saved[static_cast<size_t>(target - 1)];
  m->saved.resize(static_cast<size_t>(target - 1));
  return TRUE;
}
