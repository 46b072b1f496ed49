// Skin hit testing (which layers' pictures lie under a point, pixel by
// pixel) and switching a skin to a named state set.
#include "ui/skin/skin.h"

#include <plat/heap.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>

namespace skin_hit {

// The alpha byte at column x, row y counted from the top of the displayed
// picture; false for a picture that is not a 32-bit DIB section or a pixel
// outside its stored rows.
bool AlphaAt(HANDLE bitmap, LONG x, LONG y, BYTE* alpha) {
  DIBSECTION ds{};
  if (GetObjectA(bitmap, sizeof ds, &ds) != static_cast<int>(sizeof ds) || ds.dsBm.bmBitsPixel != 32 ||
      !ds.dsBm.bmBits)
    return false;
  const LONG w = ds.dsBm.bmWidth, h = ds.dsBm.bmHeight;
  if (x < 0 || y < 0 || x >= w || y >= h) return false;
  const LONG row = ds.dsBmih.biHeight > 0 ? h - 1 - y : y;
  const BYTE* p = static_cast<const BYTE*>(ds.dsBm.bmBits) + static_cast<size_t>(row) * ds.dsBm.bmWidthBytes +
                  4 * static_cast<size_t>(x);
  *alpha = p[3];
  return true;
}

bool IsDib32(HANDLE bitmap) {
  DIBSECTION ds{};
  return GetObjectA(bitmap, sizeof ds, &ds) == static_cast<int>(sizeof ds) && ds.dsBm.bmBitsPixel == 32 &&
         ds.dsBm.bmBits != nullptr;
}

// Wraps a coordinate of a tiled middle cell back into the cell's source.
LONG Wrap(LONG local, LONG start0, LONG start1, LONG size) {
  const LONG along = local + start0 - start1;
  if (along <= size) return local;
  return start1 + (size > 0 ? along % size : 0);
}

// 1 hit, 0 not hit, -1 skipped (no result).
int TestLayer(QORBASESKIN* skin, LONG i, LONG x, LONG y, LONG width, LONG height) {
  SkinLayer& l = skin->layers[i];
  if (l.type == 3) return 1;
  const LONG* hx = l.mesh.horizontal;
  const LONG* vy = l.mesh.vertical;
  const LONG fw = hx[3] - hx[0], fh = vy[3] - vy[0];
  SkinImage* picture = l.image.image.get();
  if (!picture || picture->type != kSkinBitmap || !picture->handle) return -1;
  BITMAP bm{};
  if (!GetObjectA(picture->handle, sizeof bm, &bm)) return -1;
  const SkinStateSet* set = SkinGetStateRecord(skin->currentStateSet, skin, l.layerState);
  if (set->flags[i] & kSetNoHit) return -1;
  const RECT& pad = set->paddings[i];
  const RECT R{pad.left, pad.top, width - pad.right, height - pad.bottom};
  if (x < R.left || x > R.right || y < R.top || y > R.bottom) return 0;
  LONG lx = x - R.left, ly = y - R.top;
  if (l.type == 1) {
    RECT place;
    SkinGetLayerPlacement(i, skin, R.left, &place, R.top, R.right, R.bottom);
    lx = x - place.left;
    ly = y - place.top;
  } else if (l.type == 2) {
    // The right column and bottom row are anchored at R's far edges.
    const LONG rightShift = hx[3] - (R.right - R.left), bottomShift = vy[3] - (R.bottom - R.top);
    switch (SkinMeshCellAtPoint(i, skin, x, y, &R)) {
      case 1:
        break;
      case 2:
        lx = Wrap(lx, hx[0], hx[1], hx[2] - hx[1]);
        break;
      case 3:
        lx += rightShift;
        break;
      case 4:
        ly = Wrap(ly, vy[0], vy[1], vy[2] - vy[1]);
        break;
      case 5:
        lx = hx[1] + 1;
        ly = vy[1] + 1;
        break;
      case 6:
        ly = Wrap(ly, vy[0], vy[1], vy[2] - vy[1]);
        lx += rightShift;
        break;
      case 7:
        ly += bottomShift;
        break;
      case 8:
        lx = Wrap(lx, hx[0], hx[1], hx[2] - hx[1]);
        ly += bottomShift;
        break;
      case 9:
        lx += rightShift;
        ly += bottomShift;
        break;
      default:
        return 0;
    }
  } else {
    return 0;
  }
  if (!IsDib32(picture->handle) || lx < 0 || lx >= fw || ly < 0 || ly >= fh) return 0;
  // The hit frame follows the state frames. A picture without one (its
  // width holds only the state frames) is tested by its first frame, the
  // picture as drawn, so a plain button image takes clicks where it shows.
  BYTE alpha = 0;
  long long column = static_cast<long long>(lx) + static_cast<long long>(l.stateFrames) * fw;
  if ((static_cast<long long>(l.stateFrames) + 1) * fw > static_cast<long long>(bm.bmWidth)) column = lx;
  if (column > 0x7FFFFFFF || !AlphaAt(picture->handle, static_cast<LONG>(column), ly, &alpha)) return 0;
  return alpha != 0 ? 1 : 0;
}

}  // namespace skin_hit

using namespace skin_hit;

LONG SkinHitTestLayers(QORBASESKIN* skin, LONG x, LONG y, LONG width, LONG height, LONG count, LONG update,
                       LONG* tested) {
  if (tested != nullptr) *tested = 0;
  if (!skin) return 0;
  LONG any = skin->layerCount <= 0 ? 1 : 0;
  const LONG n = std::min<LONG>({skin->layerCount, count, kSkinLayers});
  for (LONG i = 0; i < n; ++i) {
    const int r = TestLayer(skin, i, x, y, width, height);
    if (r < 0) continue;
    if (tested != nullptr) ++*tested;
    if (r) any = 1;
    if (update) {
      SkinLayer& l = skin->layers[i];
      l.mouseOverChanged = l.mouseOver != r ? 1 : 0;
      l.mouseOver = r;
    }
  }
  skin->hotLayer = SkinFindStateLayer(skin, skin->currentStateSet);
  return any;
}

namespace skin_hit {

char* HeapCopy(const char* text) {
  const size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, n + 1));
  if (copy) std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace skin_hit

LONG SkinSetStateSet(QORBASESKIN* skin, const char* name) {
  return skin != nullptr ? SkinSetStateSetFor(skin, name, skin->ownerWindow) : 0;
}

LONG SkinSetStateSetFor(QORBASESKIN* skin, const char* name, HWND window) {
  if (!skin || !name || !skin->currentStateSet || std::strcmp(name, skin->currentStateSet) == 0) return 0;
  const bool fixed =
      std::strcmp(name, "default") == 0 || std::strcmp(name, "focus") == 0 || std::strcmp(name, "disabled") == 0;
  char* copy = HeapCopy(fixed ? "" : name);
  if (!copy) return 0;
  HeapFree(GetProcessHeap(), 0, skin->currentStateSet);
  skin->currentStateSet = copy;
  // A named set's picture is there when the set first draws.
  if (!fixed) {
    SkinReadStateSets(skin, name, &skin->namedSet);
    SkinLoadImageEntry(&skin->namedSet.image, skin);
  }
  skin->frame.regions[1].Release();
  skin->frame.regionDirty = 1;
  if (window && IsWindow(window) && (GetWindowLongPtrA(window, GWL_STYLE) & WS_CHILD) == 0)
    PostMessageA(window, WM_SIZE, 0, 0);
  return 1;
}
