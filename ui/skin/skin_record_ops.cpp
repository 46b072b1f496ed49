// Small skin drawing and state steps (see skin_record_ops.h).
#include "ui/skin/skin_record_ops.h"

#include "ui/gdip_shapes.h"
#include "ui/skin/skin.h"

#include <plat/user.h>

#include <algorithm>

LONG SkinFillStateRect(const RECT* rect, QORBASESKIN* skin, HDC dc, LONG layer, LONG stateIndex) {
  if (rect == nullptr || skin == nullptr || dc == nullptr) return 0;
  const LONG layers = std::min<LONG>(skin->layerCount, kSkinLayers);
  if (layers <= 0) return 0;
  layer = std::clamp<LONG>(layer, 0, layers - 1);
  const SkinStateSet* set = SkinGetStateRecord(skin->currentStateSet, skin, skin->state);
  const RECT& pad = set->paddings[layer];
  const RECT r{rect->left + pad.left, rect->top + pad.top, rect->right - pad.right, rect->bottom - pad.bottom};
  if (r.right <= r.left || r.bottom <= r.top) return 0;
  const DWORD color = SkinGetLayerStateBack(layer, skin, stateIndex);
  if ((color >> 24) == 0) return 0;
  FillRectGdip(r, dc, QORFill{1, color, 0, 0, 0});
  return 1;
}

void SkinResetHoverStates(QORBASESKIN* skin) {
  if (skin == nullptr) return;
  for (SkinLayer& l : skin->layers) l.mouseOver = 0;
  const int primary = GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
  if ((GetAsyncKeyState(primary) & 0x8000) == 0) skin->secondLayer = -1;
  skin->hotLayer = -1;
}

LONG SkinInvalidateLayer(QORBASESKIN* skin, LONG layer, const RECT* rect) {
  if (skin == nullptr || rect == nullptr || skin->ownerWindow == nullptr || !IsWindow(skin->ownerWindow)) return 0;
  if (layer < 0 || layer >= std::min<LONG>(skin->layerCount, kSkinLayers)) return 0;
  RECT place{0, 0, 0, 0};
  if (SkinGetLayerPlacement(layer, skin, rect->left, &place, rect->top, rect->right, rect->bottom) == 0) return 0;
  return InvalidateRect(skin->ownerWindow, &place, FALSE) != FALSE ? 1 : 0;
}

int SkinClipToClient(HDC dc, const RECT* rect, const QORBASESKIN* skin) {
  if (dc == nullptr || rect == nullptr) return RGN_ERROR;
  const RECT m = SkinContentMargins(skin);
  return IntersectClipRect(dc, rect->left + m.left, rect->top + m.top, rect->right - m.right,
                           rect->bottom - m.bottom);
}
