// Where skin pictures go: state-set choice, layer placement, mesh cells,
// image-record placement, centre fills and scaled icons.
#include "ui/skin/skin.h"

#include "ui/window_helpers.h"

#include <algorithm>
#include <cstring>

namespace skin_place {

// Works out where a skin's layers and pictures go, and paints plain fills and icons. A state set
// is chosen first, from a name and the state bits; its flags then decide which layer takes the
// mouse, and its positions where a layer sits. CellEdges cuts a mesh into three columns and three
// rows, and hit testing and the centre fill both use it, so they agree on the cells. None of these
// functions takes the skin's lock.
constexpr DWORD kAlignStretched = 0x80500000u;
constexpr DWORD kAlignHidden = 0xFFFFFFFFu;

// The comparison is case-sensitive, so "Default" counts as a named set. The name must not be null;
// SkinGetStateRecord checks that first.
bool IsFixedSetName(const char* name) {
  return std::strcmp(name, "default") == 0 || std::strcmp(name, "focus") == 0 || std::strcmp(name, "disabled") == 0;
}

// Edges of the mesh's cells laid over the rectangle: columns and rows.
void CellEdges(const SkinMesh& m, const RECT& r, LONG xs[4], LONG ys[4]) {
  // The outer cells keep the mesh's own sizes and the middle one takes the rest. Horizontal edges
  // 0, 10, 90, 100 over a rectangle from 0 to 300 give 0, 10, 290, 300. Under 20 wide, xs[2] falls
  // left of xs[1], which callers must allow for.
  xs[0] = r.left;
  xs[1] = r.left + (m.horizontal[1] - m.horizontal[0]);
  xs[3] = r.right;
  xs[2] = r.right - (m.horizontal[3] - m.horizontal[2]);
  ys[0] = r.top;
  ys[1] = r.top + (m.vertical[1] - m.vertical[0]);
  ys[3] = r.bottom;
  ys[2] = r.bottom - (m.vertical[3] - m.vertical[2]);
}

}  // namespace skin_place

using namespace skin_place;

// A custom name beats the state bits, while the three fixed names are ignored in favour of them.
// Disabled is tested before focus, so a skin with both bits gets the disabled set.
SkinStateSet* SkinGetStateRecord(const char* name, QORBASESKIN* skin, DWORD state) {
  SkinStateSet* set;
  if (name && *name && !IsFixedSetName(name))
    set = &skin->namedSet;
  else if (state & kSkinDisabled)
    set = &skin->disabledSet;
  else if (state & kSkinFocus)
    set = &skin->focusSet;
  else
    set = &skin->defaultSet;
  // The default set is returned even if it is not present itself, so callers need no null check.
  return set->present ? set : &skin->defaultSet;
}

LONG SkinFindStateLayer(QORBASESKIN* skin, const char* name) {
  const SkinStateSet* set = SkinGetStateRecord(name, skin, skin->state);
  for (LONG i = 0; i < skin->layerCount && i < kSkinLayers; ++i) {
    const LONG f = set->flags[i];
    // Zero flags in the chosen set rule a layer out just as the hidden, no-click and overdraw bits
    // do. The lowest index that passes wins.
    if (f == 0 || !skin->layers[i].mouseOver || (f & kSetOverdraw) || (f & (kSetHidden | kSetNoMouseClick))) continue;
    return i;
  }
  return -1;
}

LONG SkinGetLayerOffset(LONG layer, QORBASESKIN* skin, POINT* out) {
  const SkinStateSet* set = SkinGetStateRecord(skin->currentStateSet, skin, skin->state);
  // One unset coordinate discards both, and the layer's static position is used instead. The index
  // is not checked here; SkinGetLayerPlacement does that before calling.
  const POINT p = set->positions[layer];
  *out = (p.x != kSkinUnset && p.y != kSkinUnset) ? p : skin->layers[layer].staticPosition;
  return 1;
}

LONG SkinGetLayerPlacement(LONG layer, QORBASESKIN* skin, LONG left, RECT* out, LONG top, LONG right, LONG bottom) {
  *out = RECT{left, top, right, bottom};
  // By now the output already holds the full rectangle, so it is filled even when 0 is returned.
  if (layer < 0 || layer >= kSkinLayers) return 0;
  const SkinLayer& l = skin->layers[layer];
  if (l.type == 1) {
    POINT offset;
    SkinGetLayerOffset(layer, skin, &offset);
    // Only type 1 is shrunk to the mesh's full span and aligned; types 2 and 3 keep the whole
    // rectangle.
    ComputeAlignedPosition(l.mesh.horizontal[3] - l.mesh.horizontal[0], l.mesh.vertical[3] - l.mesh.vertical[0], out,
                           static_cast<DWORD>(l.staticAlignment), &offset);
  }
  return l.type >= 1 && l.type <= 3 ? 1 : 0;
}

LONG SkinMeshCellAtPoint(LONG layer, QORBASESKIN* skin, LONG x, LONG y, const RECT* rect) {
  if (layer < 0 || layer >= kSkinLayers || !rect) return -1;
  LONG xs[4], ys[4];
  CellEdges(skin->layers[layer].mesh, *rect, xs, ys);
  if (x < xs[0] || x > xs[3] || y < ys[0] || y > ys[3]) return -1;
  const int column = x < xs[1] ? 0 : x < xs[2] ? 1 : 2;
  const int row = y < ys[1] ? 0 : y < ys[2] ? 1 : 2;
  // Cells count from 1 to 9, row by row. With edges 0, 10, 290, 300 both ways, the point (295, 5)
  // is in column 2, row 0, which gives cell 3.
  return row * 3 + column + 1;
}

LONG SkinPlaceImageRef(LONG height, LONG width, const SkinImageRef* ref, RECT* out) {
  if (!ref || !ref->image.HasObject() || !ref->image->handle ||
      static_cast<DWORD>(ref->alignment) == kAlignHidden || ref->index < 0 || ref->width <= 0 || ref->height <= 0)
    return 0;
  // The area holds insets from the target's edges: a width of 200 with left 5 and right 10 leaves
  // 5 to 190.
  RECT r{ref->area.left, ref->area.top, width - ref->area.right, height - ref->area.bottom};
  if (static_cast<DWORD>(ref->alignment) != kAlignStretched)
    ComputeAlignedPosition(ref->width, ref->height, &r, static_cast<DWORD>(ref->alignment), &ref->position);
  // Both edges move together after alignment, so the offset shifts the picture without resizing
  // it.
  r.left += ref->offsetLeft;
  r.right += ref->offsetLeft;
  r.top += ref->offsetTop;
  r.bottom += ref->offsetTop;
  *out = r;
  return 1;
}

DWORD SkinGetLayerStateBack(LONG layer, QORBASESKIN* skin, LONG stateIndex) {
  // The inner max keeps the upper bound at 0 when the skin has no layers, since clamp needs its
  // low bound not to exceed the high one.
  layer = std::clamp<LONG>(layer, 0, std::max<LONG>(0, std::min<LONG>(skin->layerCount, kSkinLayers) - 1));
  const LONG frames = skin->layers[layer].stateFrames;
  stateIndex = std::clamp<LONG>(stateIndex, 0, std::min<LONG>(kSkinStates, std::max<LONG>(frames, 1)) - 1);
  return skin->Colors(layer, stateIndex).back;
}

namespace skin_place {

// An ARGB colour blended over the rectangle.
void FillArgb(HDC dc, const RECT& r, DWORD argb) {
  const DWORD a = argb >> 24;
  if (a == 0 || r.right <= r.left || r.bottom <= r.top) return;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 1;
  info.bmiHeader.biHeight = -1;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP pixel = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!pixel) return;
  // AlphaBlend expects colours already multiplied by alpha: 0x80FF0000 has alpha 128, so red
  // becomes 255 * 128 / 255 = 128 and the pixel 0x80800000.
  auto channel = [&](int shift) { return ((argb >> shift) & 0xFF) * a / 255; };
  *static_cast<DWORD*>(bits) = (a << 24) | (channel(16) << 16) | (channel(8) << 8) | channel(0);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, pixel);
  AlphaBlend(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, mem, 0, 0, 1, 1,
             BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(pixel);
}

}  // namespace skin_place

LONG SkinMapLayerRect(SkinMesh* mesh, LONG stateIndex, QORBASESKIN* skin, HDC dc, const RECT* rect, LONG layer) {
  if (!mesh || !rect) return 1;
  LONG xs[4], ys[4];
  CellEdges(*mesh, *rect, xs, ys);
  if (xs[2] <= xs[1] || ys[2] <= ys[1]) return 1;
  const LONG s = std::clamp<LONG>(stateIndex, 0, kSkinStates - 1);
  DWORD color = mesh->states[s].color;
  // Only a colour of exactly 0 falls back to the layer's back colour. The raw state index can be
  // passed on because the callee clamps it to the layer's own frames.
  if (color == 0) color = SkinGetLayerStateBack(layer, skin, stateIndex);
  FillArgb(dc, RECT{xs[1], ys[1], xs[2], ys[2]}, color);
  return 1;
}

int DrawIconScaled(HDC dc, HANDLE icon, int x, int y, int width, int height) {
  HBITMAP color = nullptr;
  bool owned = false;
  if (IsGdiIcon(static_cast<HICON>(icon))) {
    ICONINFO ii{};
    if (!GetIconInfo(static_cast<HICON>(icon), &ii)) return 0;
    // GetIconInfo hands over two new bitmaps. The mask goes at once and the colour bitmap at the
    // end, while a plain bitmap passed in stays the caller's.
    DeleteObject(ii.hbmMask);
    color = ii.hbmColor;
    owned = true;
  } else {
    color = static_cast<HBITMAP>(icon);
  }
  BITMAP bm{};
  int done = 0;
  // An icon without a colour bitmap fails here, and the function returns 0.
  if (GetObjectA(color, sizeof bm, &bm)) {
    HDC mem = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(mem, color);
    if (old && old != HGDI_ERROR) {
      done = AlphaBlend(dc, x, y, width < 0 ? bm.bmWidth : width, height < 0 ? bm.bmHeight : height, mem, 0, 0,
                        bm.bmWidth, bm.bmHeight, BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
      SelectObject(mem, old);
    }
    DeleteDC(mem);
  }
  if (owned) DeleteObject(color);
  return done;
}
