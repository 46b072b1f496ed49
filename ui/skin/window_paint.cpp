// Layer visibility and paint modes of skinned windows.
#include "ui/skin/window_paint.h"

#include "startup/skinrecord.h"

#include <algorithm>
#include <cstring>

namespace window_paint {

// State-record flags of a layer.
constexpr LONG kLookAlways = 0x1;
constexpr LONG kLookNotDrawn = 0x2;
constexpr LONG kLookShown = 0x4;
constexpr LONG kLookNoPress = 0x8;
constexpr LONG kLookHiddenAtRest = 0x20;

// Display conditions of a layer.
constexpr LONG kShowMaximized = 0x2;
constexpr LONG kShowNotMaximized = 0x4;
constexpr LONG kShowActive = 0x8;
constexpr LONG kShowInactive = 0x10;
constexpr LONG kShowStateSet = 0x20;
constexpr LONG kShowStateRest = 0x40;

constexpr DWORD kFlagMinimize = 0x10;
constexpr DWORD kFlagMaximize = 0x20;
constexpr DWORD kFlagTaskbar = 0x80000;

bool Named(const SkinLayer& layer, const char* name) { return std::strcmp(layer.name.c_str(), name) == 0; }

}  // namespace window_paint

using namespace window_paint;

SkinLayerLook SkinLayerLookFor(const QORBASESKIN* skin, LONG layer, LONG recordFlags, LONG windowState,
                               const SkinPaintWindow& window) {
  SkinLayerLook look;
  if (skin == nullptr || layer < 0 || layer >= kSkinLayers) return look;
  const SkinLayer& l = skin->layers[layer];
  if (!l.present) return look;
  LONG state = std::clamp<LONG>(windowState, 0, std::max<LONG>(l.stateFrames - 1, 0));
  bool visible = skin->layerCount == 1 || (recordFlags & kLookAlways) != 0;
  if (recordFlags & kLookShown) {
    visible = true;
    state = 0;
  }
  if (recordFlags & kLookNoPress) {
    if (state == 2) state = 1;
  } else if (layer == skin->hotLayer) {
    state = 2;
  }
  if (((l.property & 0x2) != 0 || (recordFlags & kLookHiddenAtRest) != 0) && state == 0) visible = false;
  if (l.forcedLayerState != 0xFFFFFFFFu) state = static_cast<LONG>(l.forcedLayerState);
  if (state < 0) visible = false;
  const LONG d = l.display;
  if ((d & kShowMaximized) && !window.maximized) visible = false;
  if ((d & kShowNotMaximized) && window.maximized) visible = false;
  if ((d & kShowActive) && !window.active) visible = false;
  if ((d & kShowInactive) && window.active) visible = false;
  if (d & kShowStateSet) {
    if (windowState == 0) visible = false;
  } else if ((d & kShowStateRest) && windowState != 0) {
    visible = false;
  }
  if (Named(l, "maximize") && !(window.windowFlags & kFlagMaximize)) visible = false;
  if (Named(l, "minimize") && !((window.windowFlags & kFlagMinimize) && (window.windowFlags & kFlagTaskbar)))
    visible = false;
  look.visible = visible;
  look.drawn = visible && (recordFlags & kLookNotDrawn) == 0;
  look.state = state;
  return look;
}

SkinPaintMode SkinPaintModeFor(DWORD stateWord, bool defaultRecord) {
  SkinPaintMode mode;
  mode.stateIndex = static_cast<LONG>(stateWord & 0xFFFFu);
  if (!defaultRecord) return mode;
  if (stateWord & kSkinDisabled) {
    mode.stateIndex = 0;
    mode.blend = 60;
    mode.titleHidden = true;
  } else if (stateWord & kSkinFocus) {
    mode.stateIndex = 1;
  }
  return mode;
}

LONG SkinFrameBlend(bool active) { return active ? 0 : 75; }
