// Small skin drawing and state steps (see skin_record_ops.h).
#include "ui/skin/skin_record_ops.h"

#include "ui/gdip_shapes.h"
#include "ui/skin/skin.h"

#include <plat/heap.h>
#include <plat/user.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

// Performs small steps on a skin: filling a layer's padded area, resetting hover, invalidating a
// layer, clipping to the content and copying state sets between skins. Filling and invalidating
// rely on the shared state-set choice and layer placement, so they follow the same rules as the
// rest of the skin. The copy helpers work field by field and pass heap texts through CopyHeapText.
// SkinCopyStateSets uses them twice, from the source into a private snapshot and from there into
// the target, each under that skin's own lock.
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

void SkinFillGradient(HDC dc, int left, int top, int right, int bottom, QORFill fill, int angle) {
  FillGradientGdip(dc, left, top, right, bottom, fill, angle);
}

void SkinResetHoverStates(QORBASESKIN* skin) {
  if (skin == nullptr) return;
  // The whole array is cleared, not just the first layerCount entries, so no stale hover mark is
  // left in an unused slot.
  for (SkinLayer& l : skin->layers) l.mouseOver = 0;
  // GetAsyncKeyState reports physical buttons, so with swapped buttons the primary one is the
  // right.
  const int primary = GetSystemMetrics(SM_SWAPBUTTON) != 0 ? VK_RBUTTON : VK_LBUTTON;
  // The high bit means the button is down now. While it is held, secondLayer survives the reset;
  // hotLayer is cleared either way.
  if ((GetAsyncKeyState(primary) & 0x8000) == 0) skin->secondLayer = -1;
  skin->hotLayer = -1;
}

LONG SkinInvalidateLayer(QORBASESKIN* skin, LONG layer, const RECT* rect) {
  if (skin == nullptr || rect == nullptr || skin->ownerWindow == nullptr || !IsWindow(skin->ownerWindow)) return 0;
  // This is stricter than SkinGetLayerPlacement, which checks only against the array size and
  // would accept a slot beyond layerCount.
  if (layer < 0 || layer >= std::min<LONG>(skin->layerCount, kSkinLayers)) return 0;
  RECT place{0, 0, 0, 0};
  // A layer whose type is not 1 to 3 has no placement, so nothing is invalidated.
  if (SkinGetLayerPlacement(layer, skin, rect->left, &place, rect->top, rect->right, rect->bottom) == 0) return 0;
  // The rectangle is only marked for a later paint, and FALSE asks for no background erase.
  return InvalidateRect(skin->ownerWindow, &place, FALSE) != FALSE ? 1 : 0;
}

int SkinClipToClient(HDC dc, const RECT* rect, const QORBASESKIN* skin) {
  if (dc == nullptr || rect == nullptr) return RGN_ERROR;
  const RECT m = SkinContentMargins(skin);
  // This narrows the clip region the context already has and does not restore it, so a caller that
  // needs the old one must save it. The result is the region type, where NULLREGION means nothing
  // is left to draw.
  return IntersectClipRect(dc, rect->left + m.left, rect->top + m.top, rect->right - m.right,
                           rect->bottom - m.bottom);
}

namespace {

// A null source clears the target, so the copy never keeps the target's old text.
void CopyHeapText(SkinHeapText* to, const SkinHeapText& from) {
  if (from.text != nullptr)
    to->Assign(from.text);
  else
    to->Clear();
}

void CopyFont(SkinFont* to, const SkinFont& from) {
  CopyHeapText(&to->face, from.face);
  to->height = from.height;
  to->weight = from.weight;
  to->alignment = from.alignment;
}

void CopyMesh(SkinMesh* to, const SkinMesh& from) {
  std::copy(std::begin(from.vertical), std::end(from.vertical), std::begin(to->vertical));
  std::copy(std::begin(from.horizontal), std::end(from.horizontal), std::begin(to->horizontal));
  CopyHeapText(&to->scan, from.scan);
  for (int i = 0; i < kSkinStates; ++i) {
    to->states[i].color = from.states[i].color;
    std::copy(std::begin(from.states[i].words), std::end(from.states[i].words), std::begin(to->states[i].words));
    CopyHeapText(&to->states[i].text, from.states[i].text);
  }
}

// Fields are listed by hand, here as in the other copy helpers. One added to the structure must be
// added here too, or copied skins will silently miss it.
void CopyImage(SkinImageRef* to, const SkinImageRef& from) {
  CopyHeapText(&to->file, from.file);
  to->image = from.image;
  to->effect = from.effect;
  to->offsetLeft = from.offsetLeft;
  to->offsetTop = from.offsetTop;
  to->height = from.height;
  to->width = from.width;
  to->index = from.index;
  to->alignment = from.alignment;
  to->position = from.position;
  to->area = from.area;
  CopyHeapText(&to->maskFile, from.maskFile);
  to->maskRegion = from.maskRegion;
  to->clipRegion = from.clipRegion;
  CopyMesh(&to->maskMesh, from.maskMesh);
  to->maskPosition = from.maskPosition;
  to->stateRelative = from.stateRelative;
}

void CopyText(SkinText* to, const SkinText& from) {
  to->present = from.present;
  CopyHeapText(&to->text, from.text);
  to->hasColor = from.hasColor;
  to->color = from.color;
  to->hasArea = from.hasArea;
  // The area is copied member by member because its font and image hold heap texts that need their
  // own helpers.
  to->area.area = from.area.area;
  to->area.hasFont = from.area.hasFont;
  CopyFont(&to->area.font, from.area.font);
  to->area.hasImage = from.area.hasImage;
  CopyImage(&to->area.image, from.area.image);
  to->padding = from.padding;
}

void CopySet(SkinStateSet* to, const SkinStateSet& from) {
  to->present = from.present;
  to->listedCount = from.listedCount;
  std::copy(std::begin(from.listed), std::end(from.listed), std::begin(to->listed));
  std::copy(std::begin(from.flags), std::end(from.flags), std::begin(to->flags));
  std::copy(std::begin(from.paddings), std::end(from.paddings), std::begin(to->paddings));
  std::copy(std::begin(from.positions), std::end(from.positions), std::begin(to->positions));
  CopyImage(&to->image, from.image);
  CopyText(&to->label, from.label);
  to->textLayer = from.textLayer;
  to->tipLayer = from.tipLayer;
}

// What one skin gives another: its sets, the named set's name and its label.
struct StateSetsCopy {
  SkinStateSet sets[4];
  std::string name;
  bool hasName = false;
  SkinText label;
};

// Both loops of SkinCopyStateSets use this numbering, so a set lands in its own kind. Index 3 is
// the named set, which the name copy depends on.
SkinStateSet* SetsOf(QORBASESKIN* skin, int i) {
  switch (i) {
    case 0:
      return &skin->defaultSet;
    case 1:
      return &skin->focusSet;
    case 2:
      return &skin->disabledSet;
    default:
      return &skin->namedSet;
  }
}

}  // namespace

LONG SkinCopyStateSets(QORBASESKIN* from, QORBASESKIN* to) {
  if (from == nullptr || to == nullptr || from == to) return 0;
  auto copy = std::make_unique<StateSetsCopy>();
  // The function never holds both locks at once, so two threads copying in opposite directions
  // cannot block each other here.
  EnterCriticalSection(&from->lock);
  for (int i = 0; i < 4; ++i) CopySet(&copy->sets[i], *SetsOf(from, i));
  copy->hasName = from->currentStateSet != nullptr;
  if (copy->hasName) copy->name = from->currentStateSet;
  CopyText(&copy->label, from->label);
  LeaveCriticalSection(&from->lock);

  EnterCriticalSection(&to->lock);
  for (int i = 0; i < 4; ++i) {
    // A set the source lacks is skipped, and the target keeps its own. With only the focus set
    // present, just index 1 is replaced.
    if (copy->sets[i].present == 0) continue;
    CopySet(SetsOf(to, i), copy->sets[i]);
    // The named set comes with the name it is chosen by.
    if (i == 3 && copy->hasName) {
      // The extra byte is for the terminator. The buffer must come from the process heap, since
      // the next replacement frees it there. The old name is released only once the new one is
      // filled, so a failed allocation leaves a valid pointer.
      auto* name = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, copy->name.size() + 1));
      if (name != nullptr) {
        std::memcpy(name, copy->name.c_str(), copy->name.size() + 1);
        if (to->currentStateSet != nullptr) HeapFree(GetProcessHeap(), 0, to->currentStateSet);
        to->currentStateSet = name;
      }
    }
  }
  if (copy->label.present != 0) CopyText(&to->label, copy->label);
  // The window's region follows the new sets, as at a state-set switch.
  to->frame.regions[1].Release();
  // The flag is set even if the source had no present set to give.
  to->frame.regionDirty = 1;
  LeaveCriticalSection(&to->lock);
  return 1;
}
