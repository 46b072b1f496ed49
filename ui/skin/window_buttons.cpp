// Caption-button input of skinned windows and their layer tips.
#include "ui/skin/window_buttons.h"

#include "core/wndtimer.h"
#include "startup/skinrecord.h"
#include "ui/skin/skin.h"
#include "ui/window_caption.h"
#include "ui/window_records.h"

#include <plat/tooltip.h>

#include <algorithm>

namespace window_buttons {

// A child window's own skin, else the skin of its base window; *owner
// receives the window the skin draws for (the child, or the base window's).
SharedHandle<QORBASESKIN> InputSkin(HWND window, HWND* owner) {
  *owner = window;
  if (GetWindowLongPtrA(window, GWL_STYLE) & WS_CHILD) {
    SharedHandle<QORBASESKIN> own = GetWindowBaseSkin(window);
    if (own.HasObject()) return own;
  }
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject()) return SharedHandle<QORBASESKIN>();
  if (base->window != nullptr) *owner = base->window;
  return base->skin;
}

bool HasTip(const SkinLayer& layer) { return layer.tip.text != nullptr && *layer.tip.text != '\0'; }

}  // namespace window_buttons

using namespace window_buttons;

LONG SkinTipLayerUnderCursor(const QORBASESKIN* skin) {
  if (skin == nullptr) return -1;
  for (LONG i = std::min<LONG>(skin->layerCount, kSkinLayers) - 1; i >= 0; --i) {
    const SkinLayer& l = skin->layers[i];
    if (l.present && l.mouseOver == 1 && HasTip(l)) return i;
  }
  return -1;
}

bool SkinLetsClickThrough(HWND window) {
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(window);
  if (!skin.HasObject() || skin->layerCount <= 0) return false;
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  ScreenToClient(window, &cursor);
  RECT rc{};
  GetWindowRect(window, &rc);
  // Only pictures let clicks through: a skin none of whose layers could be
  // tested takes them.
  // The test changes nothing the skin shows: its hot layer is kept.
  LONG tested = 0;
  const LONG hot = skin->hotLayer;
  const LONG hit =
      SkinHitTestLayers(skin.get(), cursor.x, cursor.y, rc.right - rc.left, rc.bottom - rc.top, kSkinLayers, 0, &tested);
  skin->hotLayer = hot;
  return tested > 0 && hit == 0;
}

int SkinButtonsMouseInput(HWND window, UINT message, WPARAM wParam) {
  HWND owner = nullptr;
  SharedHandle<QORBASESKIN> skin = InputSkin(window, &owner);
  if (!skin.HasObject()) return 0;
  QORBASESKIN* s = skin.get();
  // A class several windows show acts for the one its input comes from.
  if (message != WM_TIMER) TakeSkinWindow(s, owner);
  switch (message) {
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      WindowCaptionCommand(s->hotLayer, QORCAPTION_RESET, s);
      break;
    case WM_NCHITTEST: {
      POINT cursor{0, 0};
      GetCursorPos(&cursor);
      ScreenToClient(window, &cursor);
      RECT rc{};
      GetWindowRect(window, &rc);
      SkinHitTestLayers(s, cursor.x, cursor.y, rc.right - rc.left, rc.bottom - rc.top, kSkinLayers, 1);
      for (LONG i = 0; i < std::min<LONG>(s->layerCount, kSkinLayers); ++i) WindowCaptionCommand(i, QORCAPTION_RESET, s);
      SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
      if (base.HasObject()) {
        const LONG tip = SkinTipLayerUnderCursor(s);
        if ((tip < 0 || tip != base->lastTipLayer) && base->toolTip != nullptr)
          SendMessageA(base->toolTip, TTM_POP, 0, 0);
        base->lastTipLayer = tip;
      }
      break;
    }
    case WM_NCLBUTTONDOWN:
    case WM_LBUTTONDOWN:
      WindowCaptionCommand(s->hotLayer, QORCAPTION_PRESS, s);
      break;
    case WM_NCLBUTTONUP:
    case WM_LBUTTONUP:
      WindowCaptionCommand(s->hotLayer, QORCAPTION_RELEASE, s);
      break;
    case WM_TIMER:
      if (wParam == kQORCaptionHoverTimer)
        WindowCaptionCommand(static_cast<LONG>(reinterpret_cast<intptr_t>(GetWindowTimerData(window, wParam))),
                             QORCAPTION_HOVERTICK, s);
      break;
    default:
      break;
  }
  return 0;
}

bool SkinAnswerTipText(HWND window, LPARAM dispInfo) {
  auto* info = reinterpret_cast<NMTTDISPINFOA*>(dispInfo);
  if (info == nullptr || info->hdr.code != TTN_GETDISPINFOA) return false;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject() || !base->skin.HasObject()) return false;
  const LONG layer = base->lastTipLayer;
  if (layer < 0 || layer >= kSkinLayers || !HasTip(base->skin->layers[layer])) return false;
  // The tooltip copies the text before the notification returns.
  info->lpszText = base->skin->layers[layer].tip.text;
  return true;
}
