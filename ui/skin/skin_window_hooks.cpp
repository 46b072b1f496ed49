// The skin layer's side of the window services (see skin_window_hooks.h).
#include "ui/skin/skin_window_hooks.h"

#include "ui/menu_window.h"
#include "ui/skin/menu_item_paint.h"
#include "ui/skin/skin.h"
#include "ui/window_caption.h"
#include "ui/window_framework.h"

namespace {

// The frame layer: the first present mesh layer that marks sizable sides.
LONG FrameLayerOf(const QORBASESKIN* skin) {
  for (LONG i = 0; i < skin->layerCount && i < kSkinLayers; ++i) {
    const SkinLayer& l = skin->layers[i];
    if (l.present != 0 && l.type == 2 && (l.resizeSides & 15) != 0) return i;
  }
  return -1;
}

int FrameGridCell(QORBASESKIN* skin, HWND window, POINT point, DWORD* sides, LONG* grip) {
  const LONG layer = FrameLayerOf(skin);
  if (layer < 0) return -1;
  RECT r{0, 0, 0, 0};
  GetWindowRect(window, &r);
  const RECT area{0, 0, r.right - r.left, r.bottom - r.top};
  *sides = static_cast<DWORD>(skin->layers[layer].resizeSides & 15);
  *grip = skin->layers[layer].resizeBorder;
  return SkinMeshCellAtPoint(layer, skin, point.x - r.left, point.y - r.top, &area);
}

bool LayerPlacement(QORBASESKIN* skin, LONG layer, const RECT& client, RECT* out) {
  return SkinGetLayerPlacement(layer, skin, client.left, out, client.top, client.right, client.bottom) != 0;
}

LONG LayerUnderPoint(QORBASESKIN* skin, POINT p, const RECT& area) {
  if (SkinHitTestLayers(skin, p.x, p.y, area.right - area.left, area.bottom - area.top, skin->layerCount, 0) == 0)
    return -1;
  return skin->hotLayer;
}

void RepaintLayer(QORBASESKIN* skin, LONG) {
  if (skin->ownerWindow != nullptr) InvalidateRect(skin->ownerWindow, nullptr, FALSE);
}

MenuTextSize MeasureMenuItem(const MenuItem& item) { return MenuMeasureItemText(item, MenuFont{}); }

BOOL PaintMenuItem(HDC dc, MenuItem* item, const RECT& rect, UINT state) {
  return MenuPaintItem(dc, item, rect, state, MenuItemColors{}, MenuFont{}, nullptr);
}

}  // namespace

void QORInstallSkinWindowHooks() {
  MenuItemPainter menuPainter;
  menuPainter.measure = MeasureMenuItem;
  menuPainter.paint = PaintMenuItem;
  MenuSetItemPainter(menuPainter);
  QORSetFrameGridProc(FrameGridCell);
  QORSetSkinStateSetProc(SkinSetStateSet);
  QORCaptionSkinProcs procs;
  procs.placement = LayerPlacement;
  procs.hitTest = LayerUnderPoint;
  procs.repaint = RepaintLayer;
  QORSetCaptionSkinProcs(procs);
}
