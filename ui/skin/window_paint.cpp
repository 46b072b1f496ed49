// Layer visibility and paint modes of skinned windows.
#include "ui/skin/window_paint.h"

#include "startup/skinrecord.h"
#include "ui/gdip_shapes.h"
#include "ui/image_stream.h"
#include "ui/skin/markup_layout.h"
#include "ui/skin/skin.h"
#include "ui/window_framework.h"
#include "ui/window_records.h"

#include <plat/header.h>
#include <plat/stdctl.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace window_paint {

// State-record flags of a layer.
constexpr LONG kLookAlways = 0x1;
// Clears drawn but leaves visible set, so SkinPaintLayers can still put the title over a layer
// whose picture is not painted.
constexpr LONG kLookNotDrawn = 0x2;
// Overrides the missing "always" flag and resets the state to 0, but the later tests for hiding at
// rest, display conditions and button names can still hide the layer.
constexpr LONG kLookShown = 0x4;
constexpr LONG kLookNoPress = 0x8;
// Has the same effect as bit 0x2 of the layer's own property: the layer is hidden while its state
// is 0.
constexpr LONG kLookHiddenAtRest = 0x20;

// Display conditions of a layer.
constexpr LONG kShowMaximized = 0x2;
// Each condition bit can only hide a layer. When several are set, all of their tests must pass,
// except that kShowStateSet makes kShowStateRest ignored.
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

// The order of the steps matters: the state is clamped, changed by the record flags and the hot
// layer, used for hiding at rest, and only then replaced by a forced state. After the record flags
// have been read, visibility can only be taken away.
SkinLayerLook SkinLayerLookFor(const QORBASESKIN* skin, LONG layer, LONG recordFlags, LONG windowState,
                               const SkinPaintWindow& window) {
  SkinLayerLook look;
  // A missing skin, an index out of range or an absent layer gives the default look: hidden, not
  // drawn, state 0.
  if (skin == nullptr || layer < 0 || layer >= kSkinLayers) return look;
  const SkinLayer& l = skin->layers[layer];
  if (!l.present) return look;
  // The index is limited to the layer's frames: with 3 frames a window state of 5 becomes 2, and
  // with 0 frames the inner max keeps the upper bound at 0, so the state is 0.
  LONG state = std::clamp<LONG>(windowState, 0, std::max<LONG>(l.stateFrames - 1, 0));
  // The only layer of a skin needs no record flag to be visible.
  bool visible = skin->layerCount == 1 || (recordFlags & kLookAlways) != 0;
  if (recordFlags & kLookShown) {
    visible = true;
    state = 0;
  }
  // Such a layer also skips the hot-layer branch below, so neither the window state nor the cursor
  // can bring it to state 2.
  if (recordFlags & kLookNoPress) {
    if (state == 2) state = 1;
  } else if (layer == skin->hotLayer) {
    // This is not clamped to the layer's frames here. DrawLayer does that, so a hot layer with 2
    // frames gets state 2 and is drawn with frame 1.
    state = 2;
  }
  // Runs after the hot-layer step, so a layer hidden at rest appears once it is hot, and before
  // the forced state, so forcing state 0 does not hide it and forcing another state does not bring
  // it back.
  if (((l.property & 0x2) != 0 || (recordFlags & kLookHiddenAtRest) != 0) && state == 0) visible = false;
  // All ones means nothing is forced. Any other value with the top bit set turns negative in the
  // cast, and the next line then hides the layer.
  if (l.forcedLayerState != 0xFFFFFFFFu) state = static_cast<LONG>(l.forcedLayerState);
  if (state < 0) visible = false;
  const LONG d = l.display;
  if ((d & kShowMaximized) && !window.maximized) visible = false;
  if ((d & kShowNotMaximized) && window.maximized) visible = false;
  if ((d & kShowActive) && !window.active) visible = false;
  if ((d & kShowInactive) && window.active) visible = false;
  // Tests the window state as passed in, not the adjusted one, so a hot layer with this bit stays
  // hidden while the window state is 0.
  if (d & kShowStateSet) {
    if (windowState == 0) visible = false;
  } else if ((d & kShowStateRest) && windowState != 0) {
    visible = false;
  }
  if (Named(l, "maximize") && !(window.windowFlags & kFlagMaximize)) visible = false;
  // Both bits are needed: window flags of 0x10 alone hide the layer, 0x80010 keeps it.
  if (Named(l, "minimize") && !((window.windowFlags & kFlagMinimize) && (window.windowFlags & kFlagTaskbar)))
    visible = false;
  look.visible = visible;
  look.drawn = visible && (recordFlags & kLookNotDrawn) == 0;
  look.state = state;
  return look;
}

// Splits the skin's state word: the low 16 bits are the state index, and the flags above them
// matter only when the default record is in use.
SkinPaintMode SkinPaintModeFor(DWORD stateWord, bool defaultRecord) {
  SkinPaintMode mode;
  mode.stateIndex = static_cast<LONG>(stateWord & 0xFFFFu);
  // A record made for the state carries its own look, so the index is kept and nothing is faded or
  // hidden.
  if (!defaultRecord) return mode;
  // Tested before focus, so a word with both flags gets the disabled look.
  if (stateWord & kSkinDisabled) {
    mode.stateIndex = 0;
    mode.blend = 60;
    mode.titleHidden = true;
  } else if (stateWord & kSkinFocus) {
    // Replaces whatever index the low word held, 0 and 2 alike.
    mode.stateIndex = 1;
  }
  return mode;
}

LONG SkinFrameBlend(bool active) { return active ? 0 : 75; }

// ---- painting ----

namespace window_paint {

constexpr LONG kCaptionIconSize = 16;

// The text placement of a position keyword's code, by the keyword's meaning:
// "leftcenter" left and centred vertically, "center" centred both ways,
// "topright" top right, and so on. Codes that place by offset, and no code,
// give the top left.
DWORD TextAlignmentOf(LONG code) {
  // The codes have their top bit set and are negative as LONG, so they are compared as unsigned
  // values.
  switch (static_cast<DWORD>(code)) {
    case 0x80700000u:  // lefttop
      return kMarkupVTop;
    case 0x80800000u:  // leftbottom
    case 0x81500000u:  // bottomleft
      return kMarkupBottom;
    case 0x80900000u:  // leftcenter
    case 0x81A00000u:  // centerleft
      return kMarkupVCenter;
    case 0x80C00000u:  // righttop
    case 0x81100000u:  // topright
      return kMarkupRight | kMarkupVTop;
    case 0x80D00000u:  // rightbottom
    case 0x81600000u:  // bottomright
      return kMarkupRight | kMarkupBottom;
    case 0x80E00000u:  // rightcenter
    case 0x81B00000u:  // centerright
      return kMarkupRight | kMarkupVCenter;
    case 0x81300000u:  // topcenter
    case 0x81C00000u:  // centertop
      return kMarkupCenter | kMarkupVTop;
    case 0x81800000u:  // bottomcenter
    case 0x81D00000u:  // centerbottom
      return kMarkupCenter | kMarkupBottom;
    case 0x81E00000u:  // center
      return kMarkupCenter | kMarkupVCenter;
    default:
      return 0;
  }
}

// The result is not checked: insets of 6 on both sides of a 0 to 10 span give 6 to 4. Callers that
// may meet this test it with IsEmptyArea.
RECT Inset(const RECT& area, const RECT& by) {
  return RECT{area.left + by.left, area.top + by.top, area.right - by.right, area.bottom - by.bottom};
}

// Also true when the edges have crossed, as after an Inset larger than the area.
bool IsEmptyArea(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

// One layer in its state: a vector layer fills its rectangle with the
// state's colours, an image layer blends its prepared picture.
bool DrawLayer(QORBASESKIN* skin, LONG index, LONG state, const RECT& r, LONG blend, HDC dc) {
  SkinLayer& l = skin->layers[index];
  const LONG frames = std::max<LONG>(l.stateFrames, 1);
  const LONG s = std::clamp<LONG>(state, 0, frames - 1);
  if (l.type == 3) {
    // The frames were limited above, but the colour table has its own size, so the index is
    // limited a second time.
    const SkinStateColors& c = skin->Colors(index, std::min<LONG>(s, kSkinStates - 1));
    const DWORD back = blend != 0 ? ColorApplyAlpha(c.back, 2, blend) : c.back;
    const DWORD line = blend != 0 ? ColorApplyAlpha(c.line, 2, blend) : c.line;
    // The four members are the corner sizes, not the edges of a rectangle.
    const RECT& k = l.roundCorners;
    DrawRoundedFrameGdip(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, k.left, k.top, k.right, k.bottom,
                         l.roundLineWidth, QORFill{1, line, 0, 0, 0}, QORFill{1, back, 0, 0, 0}, 0);
    return true;
  }
  if (l.type != 1 && l.type != 2) return false;
  const DWORD saved = l.layerState;
  // The state goes into the low half of the layer's state word for the two drawing calls, while
  // the high half is kept. The old word must be put back afterwards.
  l.layerState = (saved & 0xFFFF0000u) | static_cast<DWORD>(s);
  // Holds left, top, width and height in the RECT's fields: an area of {10, 5, 110, 45} becomes
  // {10, 5, 100, 40}.
  const RECT placement{r.left, r.top, r.right - r.left, r.bottom - r.top};
  const DWORD flags = blend != 0 ? kBlitConstantAlpha : 0;
  // Turns the percentage into a byte alpha: 60 gives 153 and 75 gives 191. A blend of 0 means no
  // fading, so it maps to 255 and not to transparent.
  const LONG alpha = blend != 0 ? blend * 255 / 100 : 255;
  LONG drawn = SkinDrawLayerStrip(index, skin, &r, &placement, flags, alpha, dc);
  // Tried only when the strip call drew nothing, so the layer is not painted twice.
  if (drawn == 0) drawn = SkinDrawLayerSegments(skin, &r, index, s, &placement, flags, alpha, dc);
  l.layerState = saved;
  return drawn != 0;
}

DWORD Blended(DWORD color, LONG blend) { return blend != 0 ? ColorApplyAlpha(color, 2, blend) : color; }

QORFill Solid(DWORD color) { return QORFill{1, color, 0, 0, 0}; }

// One edge of a frame: from the near edge, or from the far one when negative.
LONG FrameEdge(LONG value, LONG nearEdge, LONG farEdge) { return value < 0 ? farEdge + value : nearEdge + value; }

// Draws an image record of the skin over the area, blended by the percentage.
bool DrawAreaImage(QORBASESKIN* skin, SkinImageRef* ref, const RECT& area, LONG state, LONG blend, HDC dc) {
  // A skin without this picture is normal: nothing is drawn, and SkinPaintLayers ignores the
  // result.
  if (!ref->image.HasObject() || ref->image->handle == nullptr) return false;
  const DWORD flags = blend != 0 ? kBlitConstantAlpha : 0;
  const LONG alpha = blend != 0 ? blend * 255 / 100 : 255;
  return SkinDrawImageRef(&area, area.right - area.left, area.bottom - area.top, skin, ref, static_cast<DWORD>(state),
                          flags, alpha, dc, -1) != 0;
}

// The state record's label on its text layer, inside the layer's margins
// less the label's padding.
void DrawStateLabel(QORBASESKIN* skin, SkinStateSet* set, LONG layer, LONG state, const RECT& r, LONG blend, HDC dc) {
  const SkinText& label = set->label;
  if (label.present == 0 || label.text.length == 0 || *label.text.c_str() == '\0') return;
  RECT place = Inset(r, label.padding);
  if (IsEmptyArea(place)) return;
  // The label's own colour wins, else the fore colour of the layer in the given state is used,
  // with the state limited to the colour table.
  DWORD color = label.hasColor != 0 ? label.color
                                    : skin->Colors(layer, std::clamp<LONG>(state, 0, kSkinStates - 1)).fore;
  // A colour with a zero alpha byte is taken as opaque: 0x00FF0000 becomes 0xFFFF0000.
  if ((color >> 24) == 0) color |= 0xFF000000u;
  const SkinFont& font = label.area.font;
  // Without a font of its own the label takes the default face and size, weight 400 and centring
  // both ways. With one, each empty or zero field still falls back separately.
  const bool ownFont = label.area.hasFont != 0;
  const char* face = ownFont && *font.face.c_str() != '\0' ? font.face.c_str() : GetDefaultUIFontName();
  const LONG size = ownFont && font.height > 0 ? font.height : GetDefaultUIFontSize();
  const LONG weight = ownFont && font.weight > 0 ? font.weight : 400;
  const DWORD alignment = ownFont ? TextAlignmentOf(font.alignment) : kMarkupCenter | kMarkupVCenter;
  MarkupBlend mb;
  mb.dc = dc;
  if (blend != 0) {
    mb.mode = 2;
    mb.percent = blend;
  }
  DrawTextAsMarkup(nullptr, &mb, label.text.c_str(), -1, &place, face, size, weight, color,
                   alignment | kMarkupEllipsisEnd);
}

}  // namespace window_paint

LONG SkinFillBackgroundRect(QORBASESKIN* skin, const RECT* rect, HDC dc, const RECT* clip, LONG blend) {
  if (skin == nullptr || rect == nullptr || dc == nullptr) return 0;
  const RECT m = SkinContentMargins(skin);
  const DWORD color = Blended(skin->frame.colorFore, blend);
  // The OR is zero only when all four margins are. Without margins there is no ring, and a colour
  // with zero alpha would not show.
  if ((m.left | m.top | m.right | m.bottom) == 0 || (color >> 24) == 0) return 0;
  const RECT& o = *rect;
  // For a rectangle of 100 x 50 with margins of 4 and a top of 20, the top strip is rows 0 to 20,
  // the bottom 46 to 50, and the sides run from 20 to 46. The corners are thus filled once, which
  // matters for a translucent colour.
  const RECT inner = Inset(o, m);
  // The ring as four strips: top, bottom, and the sides between them.
  const RECT strips[4] = {
      RECT{o.left, o.top, o.right, std::min(o.bottom, o.top + m.top)},
      RECT{o.left, std::max(o.top, o.bottom - m.bottom), o.right, o.bottom},
      RECT{o.left, inner.top, std::min(o.right, o.left + m.left), inner.bottom},
      RECT{std::max(o.left, o.right - m.right), inner.top, o.right, inner.bottom},
  };
  LONG filled = 0;
  for (const RECT& strip : strips) {
    RECT part = strip;
    // The clip is applied to each strip separately. A strip wholly outside it ends up empty and is
    // skipped below.
    if (clip != nullptr) {
      part = RECT{std::max(part.left, clip->left), std::max(part.top, clip->top), std::min(part.right, clip->right),
                  std::min(part.bottom, clip->bottom)};
    }
    if (IsEmptyArea(part)) continue;
    FillRectGdip(part, dc, Solid(color));
    filled = 1;
  }
  return filled;
}

LONG SkinDrawCaptionFrames(const RECT* rect, QORBASESKIN* skin, HDC dc, LONG layer, LONG blend) {
  if (rect == nullptr || skin == nullptr || dc == nullptr || layer < 0 || layer >= kSkinLayers) return 0;
  // The base for shapes relative to the client area; the others count their edges from the full
  // rectangle.
  const RECT client = Inset(*rect, SkinContentMargins(skin));
  LONG drawn = 0;
  for (const SkinShape& shape : skin->layers[layer].shapes) {
    if (shape.present == 0) continue;
    const RECT& base = shape.relativeToClient != 0 ? client : *rect;
    const RECT r{FrameEdge(shape.area.left, base.left, base.right), FrameEdge(shape.area.top, base.top, base.bottom),
                 FrameEdge(shape.area.right, base.left, base.right),
                 FrameEdge(shape.area.bottom, base.top, base.bottom)};
    if (IsEmptyArea(r)) continue;
    const DWORD line = Blended(shape.lineColor, blend), fill = Blended(shape.fillColor, blend);
    // Checked after blending; a shape with neither a visible line nor a visible fill is not
    // counted as drawn.
    if ((line >> 24) == 0 && (fill >> 24) == 0) continue;
    const RECT& k = shape.border;
    DrawRoundedFrameGdip(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, k.left, k.top, k.right, k.bottom,
                         (line >> 24) != 0 ? std::max<LONG>(shape.lineWidth, 0) : 0, Solid(line), Solid(fill), 0);
    ++drawn;
  }
  return drawn;
}

BOOL SkinDrawTitle(const SkinFont* font, const RECT* rect, QORBASESKIN* skin, const char* text, DWORD color,
                   LONG layer, LONG state, const MarkupBlend* blend) {
  // The blend is required even for an unfaded title, because it carries the DC to draw on.
  if (rect == nullptr || skin == nullptr || text == nullptr || *text == '\0' || blend == nullptr) return FALSE;
  if (layer < 0 || layer >= kSkinLayers) return FALSE;
  RECT r = *rect;
  // Both pairs of edges move, so the title keeps its room and only shifts.
  if (state == 2) r = RECT{r.left + 1, r.top + 1, r.right + 1, r.bottom + 1};
  // A per-state prefix of the layer goes in front of the title.
  std::string shown = text;
  const SkinStateColors& c = skin->Colors(layer, std::clamp<LONG>(state, 0, kSkinStates - 1));
  // The mark itself is 7 characters long and is dropped: a format of "prefix:* " turns "Mail" into
  // "* Mail". Any other format leaves the title unchanged.
  if (c.format.c_str() != nullptr && std::strncmp(c.format.c_str(), "prefix:", 7) == 0)
    shown = std::string(c.format.c_str() + 7) + shown;
  const char* face = font != nullptr && font->face.c_str() != nullptr && *font->face.c_str() != '\0'
                         ? font->face.c_str()
                         : GetDefaultUIFontName();
  const LONG size = font != nullptr && font->height > 0 ? font->height : GetDefaultUIFontSize();
  const LONG weight = font != nullptr && font->weight > 0 ? font->weight : 400;
  // The alignment comes from the skin, not from the font passed in.
  const DWORD flags = TextAlignmentOf(skin->titleAlignment) | kMarkupEllipsisEnd;
  return DrawTextAsMarkup(nullptr, blend, shown.c_str(), -1, &r, face, size, weight, color, flags) != 0 ? TRUE
                                                                                                        : FALSE;
}

LONG SkinPaintLayers(QORBASESKIN* skin, HDC dc, LONG x, LONG y, LONG width, LONG height,
                     const SkinPaintWindow& window, const char* title) {
  if (skin == nullptr || dc == nullptr || width <= 0 || height <= 0) return 0;
  // SkinPaintForWindow already holds this lock when it gets here. A critical section may be
  // entered again by the same thread, provided every return path leaves it once.
  EnterCriticalSection(&skin->lock);
  const RECT area{0, 0, width, height};
  // Done before the origin is moved, so the early return has only the lock to undo.
  if (SkinPrepareLayers(&area, skin, dc) == 0) {
    LeaveCriticalSection(&skin->lock);
    return 0;
  }
  POINT origin{0, 0};
  const bool moved = x != 0 && y != 0;
  if (moved) OffsetViewportOrgEx(dc, x, y, &origin);
  SkinStateSet* set = SkinGetStateRecord(skin->currentStateSet, skin, skin->state);
  // A missing record counts as the default one, so focus and disabled looks also work for a skin
  // without records. The loop then uses flags of 0 and no paddings.
  const bool defaultRecord = set == nullptr || set == &skin->defaultSet;
  const SkinPaintMode mode = SkinPaintModeFor(skin->state, defaultRecord);
  // The frame's line and back colours under everything.
  if (skin->framePresent != 0) {
    const DWORD line = Blended(skin->frame.colorLine, mode.blend), back = Blended(skin->frame.colorBack, mode.blend);
    if ((line >> 24) != 0 || (back >> 24) != 0)
      DrawRoundedFrameGdip(dc, 0, 0, width, height, 0, 0, 0, 0, (line >> 24) != 0 ? 1 : 0, Solid(line), Solid(back),
                           0);
  }
  LONG result = 0;
  bool firstDrawn = false;
  for (LONG i = 0; i < skin->layerCount && i < kSkinLayers; ++i) {
    SkinLayer& l = skin->layers[i];
    if (!l.present) continue;
    const LONG recordFlags = set != nullptr ? set->flags[i] : 0;
    const SkinLayerLook look = SkinLayerLookFor(skin, i, recordFlags, mode.stateIndex, window);
    // Stored before the test for drawing, so hidden layers also get their current state. A
    // negative state is stored as 0 to keep it out of the high half.
    l.layerState = (l.layerState & 0xFFFF0000u) | static_cast<DWORD>(std::max<LONG>(look.state, 0));
    if (!look.drawn) continue;
    const RECT r = set != nullptr ? Inset(area, set->paddings[i]) : area;
    if (IsEmptyArea(r)) continue;
    if (!DrawLayer(skin, i, look.state, r, mode.blend, dc)) continue;
    result = 1;
    if (!firstDrawn) {
      firstDrawn = true;
      // The ring comes after the first layer that was really drawn, so it covers that layer's
      // edges but lies under its caption frames and under the later layers.
      SkinFillBackgroundRect(skin, &area, dc, nullptr, mode.blend);
    }
    SkinDrawCaptionFrames(&r, skin, dc, i, mode.blend);
    if (set != nullptr && set->textLayer == i) DrawStateLabel(skin, set, i, look.state, r, mode.blend, dc);
  }
  // The frame part: the state record's image, else the skin's main image,
  // faded while the top-level window is not the active one.
  if (result != 0) {
    // The blend of a disabled window wins over the inactive fade: a disabled window in the
    // background uses 60, not 75.
    const LONG frameBlend = mode.blend != 0 ? mode.blend : SkinFrameBlend(window.active);
    SkinImageRef* part = set != nullptr && set->image.image.HasObject() ? &set->image : &skin->mainImage;
    DrawAreaImage(skin, part, area, mode.stateIndex, frameBlend, dc);
  }
  // The title over its layer, unless that layer is hidden.
  const LONG titleLayer = set != nullptr && set->textLayer >= 0 && set->textLayer < kSkinLayers ? set->textLayer : 0;
  const LONG titleRecordFlags = set != nullptr ? set->flags[titleLayer] : 0;
  const SkinLayerLook titleLook = SkinLayerLookFor(skin, titleLayer, titleRecordFlags, mode.stateIndex, window);
  const bool hasTitle = title != nullptr && *title != '\0';
  // Does not depend on result: a skin with no layers, or one whose title layer is visible but not
  // drawn, still shows its icon and title.
  if ((hasTitle || window.icon != nullptr) && (titleLook.visible || skin->layerCount == 0) && !mode.titleHidden) {
    DWORD color = skin->layers[titleLayer].present
                      ? skin->Colors(titleLayer, std::clamp<LONG>(titleLook.state, 0, kSkinStates - 1)).fore
                      : 0xFF000000u;
    // The colour for the active or inactive window replaces the layer's fore colour, unless it is
    // all ones, which means none was chosen.
    const DWORD chosen = window.active ? skin->titleActiveFore : skin->titleInactiveFore;
    if (chosen != 0xFFFFFFFFu) color = chosen;
    if ((color >> 24) == 0) color |= 0xFF000000u;
    const RECT margins = set != nullptr ? Inset(area, set->paddings[titleLayer]) : area;
    RECT r = margins;
    const RECT& p = skin->titlePosition;
    // An empty title position means the whole padded area. Otherwise the two are intersected: a
    // position from 30 to 300 in an area from 4 to 196 gives 30 to 196.
    if (!IsEmptyArea(p)) {
      r = RECT{std::max(p.left, margins.left), std::max(p.top, margins.top), std::min(p.right, margins.right),
               std::min(p.bottom, margins.bottom)};
    }
    MarkupBlend blend;
    blend.dc = dc;
    if (mode.blend != 0) {
      blend.mode = 2;
      blend.percent = mode.blend;
    }
    if (window.icon != nullptr && !IsEmptyArea(r)) {
      // In a title area 30 pixels high the icon starts 7 pixels down.
      const LONG top = r.top + (r.bottom - r.top - kCaptionIconSize) / 2;
      DrawIconScaled(dc, window.icon, r.left, top, kCaptionIconSize, kCaptionIconSize);
      // Uses up 20 pixels of the width. If nothing is left, the test below drops the title.
      r.left += kCaptionIconSize + 4;
    }
    if (hasTitle && !IsEmptyArea(r))
      SkinDrawTitle(&skin->titleFont, &r, skin, title, color, titleLayer, titleLook.state, &blend);
  }
  // Takes only the blend of the mode, so the overlay keeps its full strength on an inactive
  // window.
  if (result != 0) DrawAreaImage(skin, &skin->overlayImage, area, mode.stateIndex, mode.blend, dc);
  if (moved) SetViewportOrgEx(dc, origin.x, origin.y, nullptr);
  LeaveCriticalSection(&skin->lock);
  return result;
}

namespace window_paint {

// A skinned child button's state written into its skin, which several
// buttons may share: pressed 2, under the cursor 1, else 0, with the disabled
// or focus flag; a checked one ("checked" mark) takes the state set
// "selected", others "default".
void TakeButtonState(HWND button, QORBASESKIN* skin) {
  // For anything but a child button the state and state set already in the skin stay untouched.
  if ((GetWindowLongPtrA(button, GWL_STYLE) & WS_CHILD) == 0 || !IsWindowOfClass(button, "BUTTON")) return;
  DWORD state = 0;
  POINT cursor{0, 0};
  GetCursorPos(&cursor);
  // Pressed is asked first, so a button held down shows 2 wherever the cursor is.
  if ((SendMessageA(button, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0) {
    state = 2;
  } else if (WindowFromPoint(cursor) == button) {
    state = 1;
  }
  if (!IsWindowEnabled(button)) {
    state |= kSkinDisabled;
  } else if (GetFocus() == button) {
    state |= kSkinFocus;
  }
  // Overwrites the whole word, since another button sharing the skin may have left its state
  // there.
  skin->state = state;
  // Only the presence of the property counts, not its value.
  SkinSetStateSetFor(skin, GetPropA(button, "checked") != nullptr ? "selected" : "default", nullptr);
}

}  // namespace window_paint

namespace window_paint {

// The skin's layers for the owner window's standing and title, in the state
// the skin holds.
LONG PaintLayersFor(QORBASESKIN* skin, HWND owner, HDC dc, LONG x, LONG y, LONG width, LONG height) {
  // The defaults stay in force when the owner is null or no longer a window: not maximised,
  // active, no flags and no icon.
  SkinPaintWindow window;
  std::string title = owner == skin->ownerWindow && skin->ownerText.c_str() != nullptr ? skin->ownerText.c_str() : "";
  if (owner != nullptr && IsWindow(owner)) {
    HWND top = GetAncestor(owner, GA_ROOT);
    if (top == nullptr) top = owner;
    window.maximized = IsZoomed(top) != FALSE;
    // GetActiveWindow answers only for the calling thread's windows, so a call from another thread
    // would see the window as inactive.
    window.active = GetActiveWindow() == top;
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(owner);
    if (base.HasObject()) window.windowFlags = base->windowFlags;
    if (title.empty()) {
      // A longer window text is cut to 511 characters and the closing null.
      char text[512] = {};
      GetWindowTextA(owner, text, sizeof text);
      title = text;
    }
    // A child window gets no caption icon, and neither does a top-level one that answers with
    // null.
    if (top == owner) window.icon = reinterpret_cast<HICON>(SendMessageA(owner, WM_GETICON, ICON_SMALL, 0));
  }
  return SkinPaintLayers(skin, dc, x, y, width, height, window, title.c_str());
}

}  // namespace window_paint

LONG SkinPaintForWindow(QORBASESKIN* skin, HWND owner, HDC dc, LONG x, LONG y, LONG width, LONG height) {
  if (skin == nullptr) return 0;
  // A skinned button shows its own state, also when it is the window the
  // skin draws for: the state is written and drawn under the skin's lock,
  // so another user of the class cannot come between.
  EnterCriticalSection(&skin->lock);
  if (owner != nullptr && IsWindow(owner)) TakeButtonState(owner, skin);
  const LONG drawn = PaintLayersFor(skin, owner, dc, x, y, width, height);
  LeaveCriticalSection(&skin->lock);
  return drawn;
}

LONG CaptionButtonsPaint(QORBASESKIN* skin, HDC dc, const RECT* clip, LONG x, LONG y, LONG width, LONG height) {
  (void)clip;  // the DC's own clipping applies
  if (skin == nullptr) return 0;
  // The caller set the state it draws; the owner window gives only its
  // standing and title.
  return PaintLayersFor(skin, skin->ownerWindow, dc, x, y, width, height);
}

LONG SkinDrawStateLocked(const RECT* rect, QORBASESKIN* skin, HDC dc) {
  // Stricter than SkinPaintLayers, which would still paint the frame colours of a skin without
  // layers.
  if (rect == nullptr || skin == nullptr || dc == nullptr || skin->layerCount <= 0) return 0;
  const LONG width = rect->right - rect->left, height = rect->bottom - rect->top;
  if (width <= 0 || height <= 0) return 0;
  // Saving and restoring the DC undoes the origin shift below. The painting itself is then called
  // with 0, 0 and moves nothing more.
  const int saved = SaveDC(dc);
  OffsetViewportOrgEx(dc, rect->left, rect->top, nullptr);
  const LONG drawn = SkinPaintLayers(skin, dc, 0, 0, width, height, SkinPaintWindow{}, "");
  RestoreDC(dc, saved);
  return drawn;
}

bool HeaderItemPaintSkin(HWND header, const RECT* item, HDC dc, int index) {
  if (header == nullptr || item == nullptr || dc == nullptr) return false;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(header);
  SharedHandle<QORBASESKIN> held = GetWindowBaseSkin(header);
  // A skin of the header's own without layers counts as none, and the base window's skin is tried.
  // The handle in held is kept until the painting is over.
  if (!held.HasObject() || held->layerCount <= 0) {
    if (!base.HasObject() || !base->skin.HasObject()) return false;
    held = base->skin;
  }
  QORBASESKIN* skin = held.get();
  // State: 1 under the cursor, 2 while the primary button is held there.
  DWORD state = 0;
  HDHITTESTINFO hit{};
  GetCursorPos(&hit.pt);
  // HDM_HITTEST expects client coordinates, while GetCursorPos gives screen ones.
  ScreenToClient(header, &hit.pt);
  // The message answers -1 when no item is hit, so the test for index >= 0 keeps an index of -1
  // from matching a miss.
  if (SendMessageA(header, HDM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)) == index && index >= 0 &&
      (hit.flags & HHT_ONHEADER) != 0) {
    // GetAsyncKeyState reports the physical buttons, so with swapped buttons the primary one is
    // the right.
    const int button = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
    state = (GetAsyncKeyState(button) & 0x8000) != 0 ? 2 : 1;
  }
  // The bit lies above the 16 that SkinPaintModeFor reads as the state index, so the index stays
  // 0.
  if (index == -1) state |= 0x40000000u;
  if (!IsWindowEnabled(header)) state |= kSkinDisabled;
  skin->state = state;
  SkinSetStateSet(skin, "default");
  char text[260] = {};
  // With a negative index the text stays empty, and so does the title.
  if (index >= 0) {
    HDITEMA hd{};
    hd.mask = HDI_TEXT;
    hd.pszText = text;
    hd.cchTextMax = sizeof text;
    SendMessageA(header, HDM_GETITEMA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&hd));
  }
  skin->ownerText.Assign(text);
  const int saved = SaveDC(dc);
  OffsetViewportOrgEx(dc, item->left, item->top, nullptr);
  // Active and maximised keep their defaults, so items use the active title colour and the frame
  // picture is not faded for an inactive window.
  SkinPaintWindow window;
  if (base.HasObject()) window.windowFlags = base->windowFlags;
  SkinPaintLayers(skin, dc, 0, 0, item->right - item->left, item->bottom - item->top, window, text);
  RestoreDC(dc, saved);
  // Tells that a skin was found, not that a layer was drawn: the result of the painting is not
  // passed on.
  return true;
}

LONG HeaderPaintSkinItems(HWND header, QORBASESKIN* skin, HDC dc, LONG width, LONG height) {
  if (header == nullptr || skin == nullptr || dc == nullptr) return 0;
  if (skin->framePresent != 0 && (skin->frame.colorBack >> 24) != 0)
    DrawRoundedFrameGdip(dc, 0, 0, width, height, 0, 0, 0, 0, 0, window_paint::Solid(skin->frame.colorBack),
                         window_paint::Solid(skin->frame.colorBack), 0);
  LONG painted = 0;
  // A failed call gives -1, and the loop then does not run.
  const LRESULT count = SendMessageA(header, HDM_GETITEMCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    RECT r{};
    // An item whose rectangle cannot be read is left out, and the rest are still painted.
    if (!SendMessageA(header, HDM_GETITEMRECT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&r))) continue;
    if (r.right <= r.left || r.bottom <= r.top) continue;
    if (HeaderItemPaintSkin(header, &r, dc, static_cast<int>(i))) painted = 1;
  }
  return painted;
}
