// Skin drawing: blits with and without per-pixel alpha, the nine-cell mesh
// painter, tiling, image records with their masks, the layer caches of a
// prepared size, the menu highlight and the clip helpers.
#include "ui/skin/skin.h"

#include "ui/gdip_shapes.h"
#include "ui/window_records.h"

#include <plat/crt.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace skin_draw {

// Draws skin pictures through GDI and keeps ready-made pieces of them for one size. A mesh picture
// is cut into border cells that are repeated, not stretched, to fill a target; the region builder
// follows the same layout so that a shape matches its picture. SkinPrepareLayers builds either one
// strip of full-size state frames or five small parts per frame for each layer, and the two layer
// draw functions blend from those caches. Preparation must come before drawing, and cache building
// and drawing meet under the skin's lock. Blends go through DrawBitmapAlpha, which falls back to a
// plain copy when a bitmap has no alpha to read.
constexpr LONG kIconIndex = 10000;
constexpr DWORD kAlignTiled = 0x80400000u;
// Above this size only the small parts of each frame are cached.
constexpr LONG kSegmentWidth = 1000, kSegmentHeight = 200;

// While ok is false the other fields stay zero, so callers test ok first. dib32 marks the bitmaps
// whose pixels can be blended with their own alpha.
struct BitmapInfo {
  bool ok = false;
  bool dib32 = false;
  LONG width = 0, height = 0;
};

BitmapInfo ReadBitmap(const SkinImage* image) {
  BitmapInfo info;
  if (!image || image->type != kSkinBitmap || !image->handle) return info;
  DIBSECTION ds{};
  // GetObject fills a whole DIBSECTION for a DIB section but just the leading BITMAP for a
  // device-dependent bitmap. The returned size therefore tells the two apart, while width and
  // height are valid in both cases.
  const int n = GetObjectA(image->handle, sizeof ds, &ds);
  if (n <= 0) return info;
  info.ok = true;
  info.width = ds.dsBm.bmWidth;
  info.height = ds.dsBm.bmHeight;
  info.dib32 = n == static_cast<int>(sizeof ds) && ds.dsBm.bmBitsPixel == 32 && ds.dsBm.bmBits != nullptr;
  return info;
}

// The source size of a request: negative stands for the smaller of the
// destination's and the bitmap's.
LONG SourceSize(LONG requested, LONG dest, LONG bitmap) { return requested < 0 ? std::min(dest, bitmap) : requested; }

// A memory DC holding the image's bitmap for the length of a blit.
class Selected {
 public:
  // A bitmap can be selected into one DC at a time, so SelectObject fails and ok() is false if it
  // is still held elsewhere. Callers test ok() before they blit.
  Selected(HDC reference, HANDLE bitmap) : dc_(CreateCompatibleDC(reference)) {
    old_ = SelectObject(dc_, bitmap);
    if (old_ == HGDI_ERROR) old_ = nullptr;
  }
  ~Selected() {
    // The old bitmap goes back before the DC is deleted, which releases the image's bitmap for the
    // next selection. Copying is disabled because two copies would delete the same DC.
    if (old_) SelectObject(dc_, old_);
    DeleteDC(dc_);
  }
  Selected(const Selected&) = delete;
  Selected& operator=(const Selected&) = delete;
  bool ok() const { return old_ != nullptr; }
  HDC dc() const { return dc_; }

 private:
  HDC dc_;
  HGDIOBJ old_ = nullptr;
};

// A new top-down 32-bit DIB section with transparent pixels.
HBITMAP NewSurface(LONG width, LONG height) {
  if (width <= 0 || height <= 0) return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // The negative height makes the rows top-down, so the first row in memory is the top one. The
  // caller owns the returned bitmap; a size of zero or less gives null, which callers treat as
  // nothing to cache.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
}

// A cache picture: pixels copied from the layer image, so its preparation
// state and effect come with them.
SkinImage* NewCacheImage(HBITMAP bitmap, const SkinImage* from) {
  auto* image = new SkinImage();
  ImageSlotSet(image, bitmap, kSkinBitmap);
  image->effect = from->effect;
  image->prepared = from->prepared;
  image->premultiplied = from->premultiplied;
  image->hasAlpha = from->hasAlpha;
  return image;
}

// Draws one piece of a mesh cell at its own size from the source cell.
void Piece(HDC dc, SkinImage* image, LONG sx, LONG sy, LONG x, LONG y, LONG w, LONG h) {
  // Mesh cells may be empty, and those draw nothing. The copy below does not blend, so between
  // 32-bit surfaces the alpha bytes travel with the colours and the cached piece can still be
  // blended later.
  if (w <= 0 || h <= 0) return;
  SkinBlit b;
  b.sx = sx;
  b.sy = sy;
  b.dc = dc;
  b.image = image;
  const RECT r{x, y, x + w, y + h};
  DrawBitmapStretched(&b, &r);
}

// Tiles a cell along one axis from start to limit in steps of its size; the
// last tile is cut at the limit. One tile of the whole span when step <= 0.
void TileRun(HDC dc, SkinImage* image, bool horizontal, LONG sx, LONG sy, LONG fixedPos, LONG fixedSize, LONG start,
             LONG limit, LONG step) {
  // With start 10, limit 45 and step 20 the tiles are 20 long at 10 and 15 long at 30. With step 0
  // the step becomes 35 and a single piece covers the span. If limit is not beyond start, nothing
  // is drawn.
  if (step <= 0) step = limit - start;
  for (LONG p = start; p < limit && step > 0; p += step) {
    const LONG len = std::min(step, limit - p);
    if (horizontal)
      Piece(dc, image, sx, sy, p, fixedPos, len, fixedSize);
    else
      Piece(dc, image, sx, sy, fixedPos, p, fixedSize, len);
  }
}

void MoveRect(RECT* r, LONG dx, LONG dy) {
  r->left += dx;
  r->right += dx;
  r->top += dy;
  r->bottom += dy;
}

bool IsIconFile(const char* file) {
  // The text after the last dot decides, ignoring case; a null name or one without a dot is not an
  // icon file.
  const char* dot = file ? std::strrchr(file, '.') : nullptr;
  return dot && (_stricmp(dot + 1, "ico") == 0 || _stricmp(dot + 1, "icon") == 0);
}

// The frame width and height of a layer's mesh.
LONG FrameWidth(const SkinLayer& l) { return l.mesh.horizontal[3] - l.mesh.horizontal[0]; }
LONG FrameHeight(const SkinLayer& l) { return l.mesh.vertical[3] - l.mesh.vertical[0]; }

// Blends part of a cached picture at (x, y) when it meets the paint rectangle.
void BlendPart(HDC dc, SkinImage* image, LONG sx, LONG sy, LONG x, LONG y, LONG w, LONG h, const RECT* paint,
               DWORD flags, LONG alpha) {
  RECT piece{x, y, x + w, y + h}, cut;
  if (w <= 0 || h <= 0) return;
  if (paint) {
    // The cut is in destination coordinates, and the source start moves by the same distance. For
    // a part at x 10 that is 50 wide, with a paint rectangle starting at 30, the cut starts at 30
    // and the source at sx + 20. Both sides keep the same size, so nothing is scaled.
    cut = RECT{std::max(piece.left, paint->left), std::max(piece.top, paint->top),
               std::min(piece.right, paint->right), std::min(piece.bottom, paint->bottom)};
    if (cut.left >= cut.right || cut.top >= cut.bottom) return;
  } else {
    cut = piece;
  }
  SkinBlit b;
  b.sx = sx + (cut.left - x);
  b.sy = sy + (cut.top - y);
  b.sw = cut.right - cut.left;
  b.sh = cut.bottom - cut.top;
  b.flags = flags;
  b.alpha = alpha;
  b.dc = dc;
  b.image = image;
  DrawBitmapAlpha(&cut, b.sh, &b);
}

}  // namespace skin_draw

using namespace skin_draw;

LONG DrawBitmapStretched(const SkinBlit* blit, const RECT* dest) {
  if (!blit || !dest) return 0;
  const BitmapInfo bi = ReadBitmap(blit->image);
  if (!bi.ok) return 0;
  const LONG dw = dest->right - dest->left, dh = dest->bottom - dest->top;
  // For a negative request and a 32-pixel bitmap, a 50-pixel destination gives a source of 32 and
  // is stretched, while a 20-pixel one gives 20 and is copied one to one.
  const LONG sw = SourceSize(blit->sw, dw, bi.width), sh = SourceSize(blit->sh, dh, bi.height);
  Selected mem(blit->dc, blit->image->handle);
  if (!mem.ok()) return 0;
  if (dw == sw && dh == sh)
    BitBlt(blit->dc, dest->left, dest->top, dw, dh, mem.dc(), blit->sx, blit->sy, SRCCOPY);
  else
    StretchBlt(blit->dc, dest->left, dest->top, dw, dh, mem.dc(), blit->sx, blit->sy, sw, sh, SRCCOPY);
  // The answer 1 means the bitmap was found and selected; the results of the blit calls are not
  // looked at.
  return 1;
}

LONG DrawBitmapAlpha(const RECT* dest, LONG sourceHeight, const SkinBlit* blit) {
  if (!blit || !dest) return 0;
  const BitmapInfo bi = ReadBitmap(blit->image);
  if (!bi.ok) return 0;
  // Without 32-bit pixels in memory there is no alpha channel to read, so the picture is copied
  // opaque and the blit's alpha and flags have no effect.
  if (!bi.dib32) return DrawBitmapStretched(blit, dest);
  const LONG dw = dest->right - dest->left, dh = dest->bottom - dest->top;
  const LONG sw = SourceSize(blit->sw, dw, bi.width), sh = SourceSize(blit->sh, dh, bi.height);
  // AlphaBlend with AC_SRC_ALPHA expects colours already multiplied by their alpha, so the pixels
  // are prepared before the bitmap is selected and blended. A sourceHeight of zero or less stands
  // for the whole bitmap height.
  SkinPrepareImagePixels(static_cast<HBITMAP>(blit->image->handle), bi.width,
                         sourceHeight > 0 ? sourceHeight : bi.height, blit->image, nullptr, 0);
  // The blit's alpha counts only with the constant-alpha flag. It is clamped before the narrowing
  // cast, so 300 becomes 255 instead of wrapping to 44.
  BYTE alpha = (blit->flags & kBlitConstantAlpha) ? static_cast<BYTE>(std::clamp<LONG>(blit->alpha, 0, 255)) : 255;
  // Bit 2 of the effect type replaces the alpha chosen above; the two are not multiplied. A blit
  // alpha of 60 with an effect alpha of 128 blends at 128.
  if (blit->image->effect.type & 2) alpha = static_cast<BYTE>(std::clamp<LONG>(blit->image->effect.alphaOrFore, 0, 255));
  Selected mem(blit->dc, blit->image->handle);
  if (!mem.ok()) return 0;
  return AlphaBlend(blit->dc, dest->left, dest->top, dw, dh, mem.dc(), blit->sx, blit->sy, sw, sh,
                    BLENDFUNCTION{AC_SRC_OVER, 0, alpha, AC_SRC_ALPHA});
}

LONG DrawSelectedBitmapAlpha(const RECT* dest, HDC dc, HDC memoryDc) {
  // The 1 by 1 placeholder pushes the DC's current bitmap out, which both yields its handle and
  // frees it, since DrawBitmapAlpha has to select it into a DC of its own. The bitmap is selected
  // back before the placeholder is deleted, because a bitmap still selected in a DC cannot be
  // deleted.
  HBITMAP placeholder = CreateCompatibleBitmap(memoryDc, 1, 1);
  HGDIOBJ bitmap = SelectObject(memoryDc, placeholder);
  if (!bitmap || bitmap == HGDI_ERROR) {
    DeleteObject(placeholder);
    return 0;
  }
  SkinImage image;
  image.handle = bitmap;
  image.ownsHandle = 0;  // the DC's bitmap goes back to it
  BITMAP bm{};
  GetObjectA(bitmap, sizeof bm, &bm);
  image.width = bm.bmWidth;
  image.height = bm.bmHeight;
  SkinBlit b;
  b.dc = dc;
  b.image = &image;
  const LONG done = DrawBitmapAlpha(dest, -1, &b);
  image.handle = nullptr;
  SelectObject(memoryDc, bitmap);
  DeleteObject(placeholder);
  return done;
}

LONG SkinTileImage(HDC dc, const RECT* dest, SkinImage* image) {
  const BitmapInfo bi = ReadBitmap(image);
  // Width and height must be above zero here, as they are the loop steps below and a step of zero
  // would never end.
  if (!bi.ok || !dest || bi.width <= 0 || bi.height <= 0) return 0;
  for (LONG y = dest->top; y < dest->bottom; y += bi.height)
    for (LONG x = dest->left; x < dest->right; x += bi.width) {
      // Tiles at the right and bottom edges are cut, and the source size is cut with them so they
      // are not squeezed. A 32-pixel picture across 70 pixels gives widths of 32, 32 and 6.
      const RECT tile{x, y, std::min(x + bi.width, dest->right), std::min(y + bi.height, dest->bottom)};
      SkinBlit b;
      b.dc = dc;
      b.image = image;
      b.sw = tile.right - tile.left;
      b.sh = tile.bottom - tile.top;
      DrawBitmapAlpha(&tile, bi.height, &b);
    }
  return 1;
}

// The bits of parts choose cells: 1 is the left column, 2 the top middle, 4 the bottom middle and
// 8 the right column. Corners are drawn once and edges are tiled between them; the centre cell is
// not drawn here, and callers fill it with SkinMapLayerRect. With columns of 4, 24 and 4 and a
// width of 100, the top row runs from 4 to 96 in tiles of 24, 24, 24 and 20.
LONG SkinTileMeshSegments(HDC dc, POINT origin, const RECT* dest, const LONG* vertical, const LONG* horizontal,
                          LONG segmentMode, DWORD parts, SkinImage* image) {
  if (!dest || !vertical || !horizontal) return 0;
  const LONG X = dest->left, Y = dest->top, W = dest->right - dest->left, H = dest->bottom - dest->top;
  const LONG x0 = horizontal[0], x1 = horizontal[1], x2 = horizontal[2], x3 = horizontal[3];
  const LONG y0 = vertical[0], y1 = vertical[1], y2 = vertical[2], y3 = vertical[3];
  const LONG sx = origin.x, sy = origin.y;
  const LONG left = x1 - x0, middle = x2 - x1, right = x3 - x2;
  const LONG top = y1 - y0, mid = y2 - y1, bottom = y3 - y2;
  // The vertical run of the side columns: between the top and bottom cells.
  const LONG runTop = Y + top, runBottom = Y + H - bottom;
  if ((parts & 1) && left > 0) {
    Piece(dc, image, sx + x0, sy + y0, X, Y, left, top);
    TileRun(dc, image, false, sx + x0, sy + y1, X, left, runTop, runBottom, mid);
    Piece(dc, image, sx + x0, sy + y2, X, Y + H - bottom, left, bottom);
  }
  // In segment mode dest is the surface of one part, not of the whole frame. Rows then run from
  // edge to edge, the bottom row sits at the top of the surface and the right column at its left
  // edge.
  const LONG rowStart = segmentMode ? X : X + left;
  const LONG rowEnd = segmentMode ? X + W : X + W - right;
  if ((parts & 2) && middle > 0) TileRun(dc, image, true, sx + x1, sy + y0, Y, top, rowStart, rowEnd, middle);
  if ((parts & 4) && middle > 0)
    TileRun(dc, image, true, sx + x1, sy + y2, segmentMode ? Y : Y + H - bottom, bottom, rowStart, rowEnd, middle);
  if ((parts & 8) && right > 0) {
    const LONG rx = segmentMode ? X : X + W - right;
    Piece(dc, image, sx + x2, sy + y0, rx, Y, right, top);
    TileRun(dc, image, false, sx + x2, sy + y1, rx, right, runTop, runBottom, mid);
    Piece(dc, image, sx + x2, sy + y2, rx, Y + H - bottom, right, bottom);
  }
  return 1;
}

LONG SkinDrawMeshImage(HDC dc, const RECT* source, const RECT* dest, const char* scan, const LONG* vertical,
                       const LONG* horizontal, LONG segmentMode, SkinImage* image) {
  if (!dest) return 0;
  if (!source && !ReadBitmap(image).ok) return 0;
  const std::string words = scan ? scan : "";
  POINT vp{0, 0};
  GetViewportOrgEx(dc, &vp);
  // Clip regions are in device coordinates while dest is logical, so the viewport origin is added.
  // SelectClipRgn works on a copy, which is why the region can be deleted at once.
  HRGN clip = CreateRectRgn(dest->left + vp.x, dest->top + vp.y, dest->right + vp.x, dest->bottom + vp.y);
  SelectClipRgn(dc, clip);
  DeleteObject(clip);
  const POINT origin = source ? POINT{source->left, source->top} : POINT{0, 0};
  size_t i = 0;
  while (i < words.size()) {
    while (i < words.size() && (words[i] == ',' || words[i] == ' ' || words[i] == '\t')) ++i;
    // The order of the words in scan is the painting order, so a later part covers an earlier one
    // where they overlap. Unknown words give no parts and are skipped, and a null or empty scan
    // draws no cells. After trailing separators i equals the length, the word is empty and the
    // loop ends.
    const size_t end = words.find_first_of(", \t", i);
    const std::string word = words.substr(i, end == std::string::npos ? std::string::npos : end - i);
    i = end == std::string::npos ? words.size() : end;
    DWORD parts = 0;
    if (word == "left")
      parts = 1;
    else if (word == "center")
      parts = 6;
    else if (word == "right")
      parts = 8;
    if (parts) SkinTileMeshSegments(dc, origin, dest, vertical, horizontal, segmentMode, parts, image);
  }
  SelectClipRgn(dc, nullptr);
  return 1;
}

// Swaps the part of target inside rect for the shape that source has at (sx, sy); target outside
// rect is unchanged and source is only read.
LONG RegionReplaceRect(HRGN target, HRGN source, const RECT* rect, LONG sx, LONG sy) {
  if (!target || !source || !rect || GetObjectType(target) != OBJ_REGION || GetObjectType(source) != OBJ_REGION)
    return 0;
  HRGN area = CreateRectRgn(rect->left, rect->top, rect->right, rect->bottom);
  // The source's part of the rectangle's size at the source origin, moved
  // onto the rectangle.
  HRGN piece = CreateRectRgn(sx, sy, sx + (rect->right - rect->left), sy + (rect->bottom - rect->top));
  CombineRgn(piece, piece, source, RGN_AND);
  // For a rectangle from 40 to 60 and sx 4, the piece covers 4 to 24 and moves right by 36.
  OffsetRgn(piece, rect->left - sx, rect->top - sy);
  // The area is removed first and the piece added second; adding alone would leave old parts of
  // target showing through the holes of the piece.
  CombineRgn(target, target, area, RGN_DIFF);
  CombineRgn(target, target, piece, RGN_OR);
  DeleteObject(piece);
  DeleteObject(area);
  return 1;
}

// Follows the cell layout of SkinTileMeshSegments with the target's origin at 0, 0. The centre is
// left as target has it, so the callers here pass a full rectangle to keep the middle solid.
LONG SkinBuildMeshRegion(HRGN source, HRGN target, const SkinMesh* mesh, LONG width, LONG height) {
  if (!source || !target || !mesh) return 0;
  const LONG* h = mesh->horizontal;
  const LONG* v = mesh->vertical;
  const LONG left = h[1] - h[0], middle = h[2] - h[1], right = h[3] - h[2];
  const LONG top = v[1] - v[0], mid = v[2] - v[1], bottom = v[3] - v[2];
  auto put = [&](LONG sx, LONG sy, LONG x, LONG y, LONG w, LONG hh) {
    if (w <= 0 || hh <= 0) return;
    const RECT r{x, y, x + w, y + hh};
    RegionReplaceRect(target, source, &r, sx, sy);
  };
  auto run = [&](bool horizontal, LONG sx, LONG sy, LONG fixed, LONG fixedSize, LONG start, LONG limit, LONG step) {
    if (step <= 0) step = limit - start;
    for (LONG p = start; p < limit && step > 0; p += step) {
      const LONG len = std::min(step, limit - p);
      if (horizontal)
        put(sx, sy, p, fixed, len, fixedSize);
      else
        put(sx, sy, fixed, p, fixedSize, len);
    }
  };
  if (left > 0) {
    put(h[0], v[0], 0, 0, left, top);
    run(false, h[0], v[1], 0, left, top, height - bottom, mid);
    put(h[0], v[2], 0, height - bottom, left, bottom);
  }
  if (middle > 0) {
    run(true, h[1], v[0], 0, top, left, width - right, middle);
    run(true, h[1], v[2], height - bottom, bottom, left, width - right, middle);
  }
  if (right > 0) {
    put(h[2], v[0], width - right, 0, right, top);
    run(false, h[2], v[1], width - right, right, top, height - bottom, mid);
    put(h[2], v[2], width - right, height - bottom, right, bottom);
  }
  return 1;
}

LONG SkinDrawImageRef(const RECT* dest, LONG availWidth, LONG availHeight, QORBASESKIN* skin, SkinImageRef* ref,
                       DWORD state, DWORD blitFlags, LONG alpha, HDC dc, LONG layer) {
  if (!dest || !ref || !skin) return 0;
  // A layer's reference is placed inside dest, while a negative layer means the area of the given
  // size at the origin.
  const RECT avail = layer >= 0 ? *dest : RECT{0, 0, availWidth, availHeight};
  RECT place;
  if (!SkinPlaceImageRef(avail.bottom - avail.top, avail.right - avail.left, ref, &place)) return 0;
  MoveRect(&place, avail.left, avail.top);
  // State 2 moves the picture one pixel right and down, unless the skin has a frame or the
  // reference is neither part of a layer nor marked stateRelative.
  if (state == 2 && !skin->framePresent && (layer >= 0 || ref->stateRelative)) MoveRect(&place, 1, 1);

  int saved = 0;
  // The clip is built on the first draw and kept in clipRegion at origin 0, 0; later draws reuse
  // it until that handle is emptied.
  if (ref->maskRegion.HasObject() && ref->maskRegion->handle && !ref->clipRegion.HasObject()) {
    const LONG w = availWidth - ref->maskPosition.left - ref->maskPosition.right;
    const LONG h = availHeight - ref->maskPosition.top - ref->maskPosition.bottom;
    HRGN clip = CreateRectRgn(0, 0, std::max<LONG>(w, 0), std::max<LONG>(h, 0));
    SkinBuildMeshRegion(static_cast<HRGN>(ref->maskRegion->handle), clip, &ref->maskMesh, w, h);
    HRGN box = CreateRectRgn(0, 0, std::max<LONG>(w, 0), std::max<LONG>(h, 0));
    // Border cells can stick out when the area is smaller than the mesh: a width of 10 with a
    // right column of 20 puts that column at -10. The box cuts such parts off.
    CombineRgn(clip, clip, box, RGN_AND);
    DeleteObject(box);
    ref->clipRegion = NewGDIObjectHandle(clip);
  }
  if (ref->clipRegion.HasObject() && ref->clipRegion->handle) {
    saved = SaveDC(dc);
    POINT vp{0, 0};
    GetViewportOrgEx(dc, &vp);
    HRGN clip = static_cast<HRGN>(ref->clipRegion->handle);
    const LONG dx = ref->maskPosition.left + vp.x, dy = ref->maskPosition.top + vp.y;
    // The kept region is moved to its device position for the call and moved back afterwards, or
    // it would drift a little further with each draw. ExtSelectClipRgn takes a copy, so moving it
    // back does not change the clip.
    OffsetRgn(clip, dx, dy);
    ExtSelectClipRgn(dc, clip, RGN_AND);
    OffsetRgn(clip, -dx, -dy);
  }

  SkinImage* image = ref->image.get();
  if (IsIconFile(ref->file.text)) {
    DrawIconScaled(dc, image->handle, place.left, place.top, ref->width, ref->height);
  } else if (static_cast<DWORD>(ref->alignment) == kAlignTiled) {
    SkinTileImage(dc, &place, image);
  } else if (ref->index != kIconIndex &&
             static_cast<long long>(ref->width) * ref->index <= 0x7FFFFFFF) {  // frames past any picture: none
    SkinBlit b;
    // Index 3 of a 16-pixel wide frame starts at 48. The condition above did this product in 64
    // bits, so a large index cannot run past LONG here.
    b.sx = ref->width * ref->index;
    b.sy = 0;
    b.sw = ref->width;
    b.sh = ref->height;
    b.flags = blitFlags;
    b.alpha = alpha;
    b.dc = dc;
    b.image = image;
    DrawBitmapAlpha(&place, ref->height, &b);
  } else if (ref->index == kIconIndex) {
    // The program's own small icon, at its natural size; nothing when the
    // executable carries none.
    if (SkinImage* icon = ProgramSmallIcon(); icon != nullptr && icon->handle != nullptr)
      DrawIconScaled(dc, icon->handle, place.left, place.top, icon->width, icon->height);
  }
  if (saved) RestoreDC(dc, saved);
  return 1;
}

namespace skin_region {

// The frame layer of the window region: the first present mesh layer with a
// picture or vector layer.
LONG RegionFrameLayer(const QORBASESKIN* skin) {
  for (LONG i = 0; i < skin->layerCount && i < kSkinLayers; ++i) {
    const SkinLayer& l = skin->layers[i];
    if (l.present == 0) continue;
    // A type 3 layer takes its shape from its corner values and needs no picture, whereas a type 2
    // layer without a loaded picture is passed over.
    if (l.type == 3) return i;
    if (l.type == 2 && l.image.image.HasObject() && l.image.image->handle != nullptr) return i;
  }
  return -1;
}

// The returned region is new and belongs to the caller; null means that no shape could be made.
HRGN BuildWindowRegion(QORBASESKIN* skin, LONG layer, LONG width, LONG height) {
  SkinLayer& l = skin->layers[layer];
  if (l.type == 3) {
    // The rounded shape as its region (no DC is drawn on).
    HDC dc = CreateCompatibleDC(nullptr);
    const RECT& k = l.roundCorners;
    HRGN shape = DrawRoundedFrameGdip(dc, 0, 0, width, height, k.left, k.top, k.right, k.bottom, l.roundLineWidth,
                                      QORFill{}, QORFill{}, kFrameRegion);
    DeleteDC(dc);
    return shape;
  }
  // The mesh: the middle area whole, the border cells by their opaque
  // pixels, from the picture's frame of the layer's current state.
  HRGN source = CreateRegionFromBitmap(static_cast<HBITMAP>(l.image.image->handle));
  if (source == nullptr) return nullptr;
  const LONG frames = std::max<LONG>(l.stateFrames, 1);
  // The low word of layerState is the frame, limited to the last one. The offset below brings that
  // frame to 0, where the mesh expects it: state 2 with frames 32 wide moves the region by -64.
  const LONG state = std::min<LONG>(static_cast<LONG>(l.layerState & 0xFFFF), frames - 1);
  OffsetRgn(source, -FrameWidth(l) * state, 0);
  HRGN target = CreateRectRgn(0, 0, width, height);
  SkinBuildMeshRegion(source, target, &l.mesh, width, height);
  DeleteObject(source);
  return target;
}

}  // namespace skin_region

HRGN SkinWindowRegion(QORBASESKIN* skin, LONG width, LONG height) {
  if (!skin || width <= 0 || height <= 0) return nullptr;
  const RECT area{0, 0, width, height};
  SkinPrepareLayers(&area, skin, nullptr);  // a new size empties the kept region
  EnterCriticalSection(&skin->lock);
  SkinFrame& f = skin->frame;
  // The region is built once per prepared size. If building fails the slot stays empty and the
  // next call tries again.
  if (!f.regions[1].HasObject() || f.regions[1]->handle == nullptr) {
    const LONG layer = skin_region::RegionFrameLayer(skin);
    HRGN made = layer >= 0 ? skin_region::BuildWindowRegion(skin, layer, width, height) : nullptr;
    if (made != nullptr) {
      f.regions[1] = NewGDIObjectHandle(made);
      f.regionDirty = 0;
    }
  }
  // The handle remains the property of the skin's frame, so the caller must not delete it. A use
  // that takes ownership, such as SetWindowRgn, needs a copy.
  HRGN region = f.regions[1].HasObject() ? static_cast<HRGN>(f.regions[1]->handle) : nullptr;
  LeaveCriticalSection(&skin->lock);
  return region;
}

// ---- layer caches ----

LONG SkinBuildLayerStrip(QORBASESKIN* skin, LONG index, LONG width, LONG height) {
  // Takes no lock itself; SkinPrepareLayers calls it with the skin's lock held.
  SkinLayer& l = skin->layers[index];
  SkinImage* picture = l.image.image.get();
  if (!ReadBitmap(picture).ok || l.stateFrames <= 0) return 0;
  const LONG frames = l.stateFrames, fw = FrameWidth(l), fh = FrameHeight(l);
  const bool isStatic = l.type == 1;
  // Static layers keep their own frame size, while mesh layers get one full-size slot per state.
  // Three states at 200 by 40 make a strip of 600 by 40, with state 2 starting at 400.
  const LONG slotW = isStatic ? fw : width, slotH = isStatic ? fh : height;
  HBITMAP strip = NewSurface(slotW * frames, slotH);
  if (!strip) return 0;
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, strip);
  for (LONG i = 0; i < frames; ++i) {
    if (isStatic) {
      Piece(dc, picture, fw * i, 0, fw * i, 0, fw, fh);
    } else {
      const RECT source{fw * i, 0, fw * (i + 1), fh};
      const RECT slot{slotW * i, 0, slotW * (i + 1), slotH};
      SkinDrawMeshImage(dc, &source, &slot, l.mesh.scan.text, l.mesh.vertical, l.mesh.horizontal, 0, picture);
      // The border cells are drawn before this call fills the centre, so the slot holds a finished
      // state and drawing it later takes one blend.
      SkinMapLayerRect(&l.mesh, i, skin, dc, &slot, index);
    }
  }
  // The strip has to leave this DC before it is cached, as drawing selects it into another one.
  SelectObject(dc, old);
  DeleteDC(dc);
  if (!l.stripCache) l.stripCache = new SharedHandle<SkinImage>();
  *l.stripCache = SharedHandle<SkinImage>(NewCacheImage(strip, picture));
  return 1;
}

LONG SkinBuildLayerSegments(QORBASESKIN* skin, LONG index, LONG width, LONG height) {
  // Critical sections can be entered again by the thread that owns them, so the call from
  // SkinPrepareLayers, which already holds this lock, does not block.
  EnterCriticalSection(&skin->lock);
  SkinLayer& l = skin->layers[index];
  SkinImage* picture = l.image.image.get();
  if (!ReadBitmap(picture).ok || l.stateFrames <= 0) {
    LeaveCriticalSection(&skin->lock);
    return 0;
  }
  const LONG fw = FrameWidth(l), fh = FrameHeight(l);
  const LONG* h = l.mesh.horizontal;
  const LONG* v = l.mesh.vertical;
  // One vector of five parts per state frame, frame after frame.
  delete l.segmentCache;
  // The slot is frame * 5 + part, with part 0 left, 1 right, 2 top, 3 bottom and 4 the whole
  // static picture. The bottom of frame 2 is at 13. Slots not filled below stay empty and are
  // skipped when drawing.
  l.segmentCache = new SkinSegmentCache(static_cast<size_t>(l.stateFrames) * 5);
  for (LONG i = 0; i < l.stateFrames; ++i) {
    auto make = [&](int part, LONG w, LONG hh, DWORD flags, LONG segmentMode) {
      HBITMAP bitmap = NewSurface(w, hh);
      if (!bitmap) return;
      HDC dc = CreateCompatibleDC(nullptr);
      HGDIOBJ old = SelectObject(dc, bitmap);
      if (l.type == 1) {
        Piece(dc, picture, fw * i, 0, 0, 0, fw, fh);
      } else {
        const RECT dest{0, 0, w, hh};
        SkinTileMeshSegments(dc, POINT{fw * i, 0}, &dest, v, h, segmentMode, flags, picture);
      }
      SelectObject(dc, old);
      DeleteDC(dc);
      (*l.segmentCache)[static_cast<size_t>(i) * 5 + static_cast<size_t>(part)] =
          SharedHandle<SkinImage>(NewCacheImage(bitmap, picture));
    };
    if (l.type == 1) {
      make(4, fw, fh, 0, 0);
    } else {
      // For a width of 1200 and side columns of 4 this is 1192. If the columns leave no room the
      // result is zero or less, NewSurface returns null and the part stays empty.
      const LONG middleW = width - (h[1] - h[0]) - (h[3] - h[2]);
      make(0, h[1] - h[0], height, 1, 0);
      // The right column and both rows need segment mode 1 because each surface holds just its own
      // part; mode 0 would place the right column and bottom row relative to the far edges and
      // leave out the side widths from the rows.
      make(1, h[3] - h[2], height, 8, 1);
      make(2, middleW, v[1] - v[0], 2, 1);
      make(3, middleW, v[3] - v[2], 4, 1);
    }
  }
  LeaveCriticalSection(&skin->lock);
  return 1;
}

LONG SkinPrepareLayers(const RECT* dest, QORBASESKIN* skin, HDC) {
  if (!dest || !skin) return 0;
  const LONG width = dest->right - dest->left, height = dest->bottom - dest->top;
  EnterCriticalSection(&skin->lock);
  // The caches fit exactly one size. A call with the same size returns quickly, and any other size
  // drops them and builds again.
  if (!(skin->prepared && skin->preparedWidth == width && skin->preparedHeight == height)) {
    SkinReset(skin);
    if (skin->layerCount > 0) {
      // Going over either limit is enough, so 1200 by 40 uses segments and 900 by 150 a strip. At
      // 1200 by 800 a strip would take 3,840,000 bytes for each state, while segments store only
      // the borders.
      const bool segments = width > kSegmentWidth || height > kSegmentHeight;
      for (LONG i = 0; i < skin->layerCount && i < kSkinLayers; ++i) {
        if (segments)
          SkinBuildLayerSegments(skin, i, width, height);
        else
          SkinBuildLayerStrip(skin, i, width, height);
      }
    }
    skin->preparedWidth = width;
    skin->preparedHeight = height;
    // The size counts as prepared even if a layer could not be cached; the draw functions return 0
    // for a layer without a cache.
    skin->prepared = 1;
  }
  const LONG prepared = skin->prepared;
  LeaveCriticalSection(&skin->lock);
  return prepared;
}

LONG SkinDrawLayerStrip(LONG index, QORBASESKIN* skin, const RECT* paint, const RECT* placement, DWORD blitFlags,
                        LONG alpha, HDC dc) {
  if (!skin || !placement || index < 0 || index >= kSkinLayers) return 0;
  // Under the skin lock, so a reset or a new size on another thread cannot
  // take the strip away while it is drawn.
  EnterCriticalSection(&skin->lock);
  SkinLayer& l = skin->layers[index];
  if (!l.stripCache || !l.stripCache->HasObject()) {
    LeaveCriticalSection(&skin->lock);
    return 0;
  }
  RECT place;
  // The right and bottom of placement are used as width and height: {10, 5, 200, 40} stands for
  // the area from (10, 5) to (210, 45).
  SkinGetLayerPlacement(index, skin, placement->left, &place, placement->top, placement->left + placement->right,
                        placement->top + placement->bottom);
  const LONG frames = std::max<LONG>(l.stateFrames, 1);
  const LONG state = std::min<LONG>(static_cast<LONG>(l.layerState & 0xFFFF), frames - 1);
  const LONG w = place.right - place.left, h = place.bottom - place.top;
  // The slot width must match the one used when the strip was built, so for mesh layers the placed
  // width has to equal the prepared width.
  const LONG slot = l.type == 1 ? FrameWidth(l) : w;
  BlendPart(dc, l.stripCache->get(), slot * state, 0, place.left, place.top, w, h, paint, blitFlags, alpha);
  LeaveCriticalSection(&skin->lock);
  return 1;
}

LONG SkinDrawLayerSegments(QORBASESKIN* skin, const RECT* paint, LONG index, LONG stateIndex, const RECT* placement,
                           DWORD blitFlags, LONG alpha, HDC dc) {
  if (!skin || !placement || index < 0 || index >= kSkinLayers) return 0;
  EnterCriticalSection(&skin->lock);
  SkinLayer& l = skin->layers[index];
  if (!l.segmentCache) {
    LeaveCriticalSection(&skin->lock);
    return 0;
  }
  const LONG frames = l.stateFrames;
  // The state comes from the argument, not from layerState as in SkinDrawLayerStrip, and is
  // limited to the existing frames.
  const LONG s = std::clamp<LONG>(stateIndex, 0, std::max<LONG>(frames - 1, 0));
  RECT place;
  SkinGetLayerPlacement(index, skin, placement->left, &place, placement->top, placement->left + placement->right,
                        placement->top + placement->bottom);
  SkinSegmentCache& cache = *l.segmentCache;
  auto part = [&](size_t i) -> SkinImage* {
    const size_t at = static_cast<size_t>(s) * 5 + i;
    return at < cache.size() && cache[at].HasObject() ? cache[at].get() : nullptr;
  };
  auto blend = [&](size_t i, LONG x, LONG y) {
    SkinImage* img = part(i);
    if (img) BlendPart(dc, img, 0, 0, x, y, img->width, img->height, paint, blitFlags, alpha);
  };
  const LONG* h = l.mesh.horizontal;
  // Static layers fill only part 4 and mesh layers only parts 0 to 3, so all five can be tried
  // without asking for the type.
  blend(4, place.left, place.top);
  blend(0, place.left, place.top);
  // The right and bottom parts are placed back from the far edges by their own size: an area
  // ending at 210 with a 4-pixel column puts it at 206.
  if (SkinImage* right = part(1)) blend(1, place.right - right->width, place.top);
  blend(2, place.left + (h[1] - h[0]), place.top);
  if (SkinImage* bottom = part(3)) blend(3, place.left + (h[1] - h[0]), place.bottom - bottom->height);
  // The centre is not among the cached parts, so it is filled at draw time.
  if (l.type == 2) SkinMapLayerRect(&l.mesh, s, skin, dc, &place, index);
  LeaveCriticalSection(&skin->lock);
  return 1;
}

LONG SkinSelectClientClip(QORBASESKIN* skin, SharedHandle<GDIObject>* out, HDC dc) {
  if (!skin) return 0;
  SkinFrame& f = skin->frame;
  if (f.clipRegion.HasObject() && f.clipRegion->handle && f.clipWidth > 0 && f.clipHeight > 0) {
    // clipWidth and clipHeight are sizes, so x 8 with width 100 reaches from 8 to 108. Nothing is
    // selected unless the frame already has a clip region.
    HRGN region = CreateRectRgn(f.clipX, f.clipY, f.clipX + f.clipWidth, f.clipY + f.clipHeight);
    DeleteObject(f.clipRegion->handle);
    f.clipRegion->handle = region;
    ExtSelectClipRgn(dc, region, RGN_XOR);
  }
  if (out) *out = f.clipRegion;
  return 1;
}

LONG SkinClearIconCursor(QORBASESKIN* skin, HDC dc) {
  // Removes the DC's clip under the same region test that SkinSelectClientClip uses, so the two
  // are called as a pair around drawing.
  if (skin && skin->frame.clipRegion.HasObject() && skin->frame.clipRegion->handle) SelectClipRgn(dc, nullptr);
  return 1;
}

LONG SkinDrawMenuItemLayer(QORBASESKIN* skin, HDC dc, const RECT* item, DWORD stateFlags) {
  if (!skin || !item || skin->layerCount < 2) return 0;
  SkinLayer& l = skin->layers[1];
  SkinSelectClientClip(skin, nullptr, dc);
  // The layer's state is replaced for this one item and put back before returning, so the menu
  // drawing leaves no trace in the layer.
  const DWORD savedState = l.layerState;
  const LONG frames = l.stateFrames;
  // The low word asks for a frame and the high word carries flags. With three frames a request for
  // 5 becomes 2.
  LONG frame = std::min<LONG>(static_cast<LONG>(stateFlags & 0xFFFF), std::max<LONG>(frames - 1, 0));
  l.layerState = (stateFlags & 0xFFFF0000u) | static_cast<DWORD>(frame);
  const SkinStateSet* set = SkinGetStateRecord(skin->currentStateSet, skin, static_cast<DWORD>(frame));
  DWORD flags = 0;
  LONG alpha = 255;
  // The default set has no records per state, so the flags choose the frame: focus gives 1 and
  // disabled gives 0. Disabled is tested last and wins when both are set; a static picture is then
  // also faded to 60 of 255.
  if (set == &skin->defaultSet) {
    if (stateFlags & kSkinFocus) frame = 1;
    if (stateFlags & kSkinDisabled) {
      frame = 0;
      if (l.type == 1) {
        flags = kBlitConstantAlpha;
        alpha = 60;
      }
    }
  }
  // The item's position is dropped and only its size kept, so dc must have its origin at the
  // item's top left corner.
  RECT r{0, 0, item->right - item->left, item->bottom - item->top};
  const RECT pad = set->paddings[1];
  r.left += pad.left;
  r.top += pad.top;
  r.right -= pad.right;
  r.bottom -= pad.bottom;
  SkinImage* picture = l.image.image.get();
  const LONG fw = FrameWidth(l), fh = FrameHeight(l);
  if (l.type == 1) {
    RECT place;
    SkinGetLayerPlacement(1, skin, r.left, &place, r.top, r.right, r.bottom);
    SkinBlit b;
    b.sx = fw * frame;
    b.sw = fw;
    b.sh = fh;
    b.flags = flags;
    b.alpha = alpha;
    b.dc = dc;
    b.image = picture;
    DrawBitmapAlpha(&place, fh, &b);
  } else if (l.type == 2) {
    const BitmapInfo bi = ReadBitmap(picture);
    // A focus frame may not exist in the picture. Frame 1 at width 32 needs 64 pixels, so a
    // 32-pixel picture falls back to frame 0 for the border, while the centre below still uses the
    // requested frame.
    const LONG f = bi.width < fw * (frame + 1) ? 0 : frame;
    const RECT source{fw * f, 0, fw * (f + 1), fh};
    SkinDrawMeshImage(dc, &source, &r, l.mesh.scan.text, l.mesh.vertical, l.mesh.horizontal, 0, picture);
    SkinMapLayerRect(&l.mesh, frame, skin, dc, &r, 1);
  } else if (l.type == 3) {
    // The vector frame's area in the state's back colour (an empty mesh's
    // centre is the whole rectangle).
    SkinMesh flat;
    SkinMapLayerRect(&flat, frame, skin, dc, &r, 1);
  }
  l.layerState = savedState;
  SkinClearIconCursor(skin, dc);
  return 1;
}

namespace skin_draw {

// Carries the parent and the DC through the single LPARAM that EnumChildWindows passes on.
struct ChildClip {
  HWND parent;
  HDC dc;
};

BOOL ExcludeOne(HWND child, LPARAM param) {
  auto* c = reinterpret_cast<ChildClip*>(param);
  // EnumChildWindows also visits deeper descendants. Those lie clipped inside a direct child, so
  // only visible direct children are cut out. TRUE keeps the enumeration going in either case.
  if (!IsWindowVisible(child) || GetParent(child) != c->parent) return TRUE;
  RECT r{}, parent{};
  GetWindowRect(child, &r);
  GetWindowRect(c->parent, &parent);
  // Positions are relative to the window's outer corner, not its client area, which suits a DC for
  // the whole window. A child at (120, 150) in a parent at (100, 100) is cut out from (20, 50).
  ExcludeClipRect(c->dc, r.left - parent.left, r.top - parent.top, r.right - parent.left, r.bottom - parent.top);
  return TRUE;
}

}  // namespace skin_draw

LONG ExcludeChildWindows(HWND window, HDC dc) {
  ChildClip c{window, dc};
  // The enumeration finishes before the call returns, so passing the address of a local is enough.
  EnumChildWindows(window, &ExcludeOne, reinterpret_cast<LPARAM>(&c));
  return 1;
}
