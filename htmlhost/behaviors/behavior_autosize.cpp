// Autosize: the label measured as markup, bounded, written as the element's
// inline size.
#include "htmlhost/behaviors/behavior_autosize.h"

#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "htmlhost/calls/dispatch_property.h"
#include "ui/skin/markup_layout.h"

#include <climits>

namespace behavior_autosize {
namespace {

// A bound of the variant, when the element gives one.
bool Bound(IDispatch* element, const char* variant, const char* word, long long* value) {
  const auto name = BuildStateClassName("-qor", variant, -1, word);
  // The presence test keeps an absent bound apart from one written as 0: an absent maximum limits
  // nothing, while a maximum of 0 brings the size down to 0.
  if (!name || !HasStyleValue(element, name->c_str())) return false;
  *value = GetStyleNumber(element, name->c_str(), 0);
  return true;
}

// Sizes are summed as long long so that large paddings or bounds cannot wrap; only the final value
// is cut to the LONG range, 3000000000 becoming 2147483647.
LONG Clamp(long long v) { return static_cast<LONG>(v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v); }

}  // namespace
}  // namespace behavior_autosize

namespace bauto = behavior_autosize;

bool ReadAutoSize(CQORElementBehavior* behavior, IDispatch* element, const std::string& label, const char* fontName,
                  LONG fontSize, LONG fontWeight, const char* variant) {
  if (!behavior || !element) return false;
  const auto name = BuildStateClassName("-qor", variant, -1, "autosize");
  if (!name || !GetStyleBool(element, name->c_str(), false)) return false;
  long long padX = 0, padY = 0;
  if (const QORBASESKIN* skin = behavior->Skin().get()) {
    padX = static_cast<long long>(skin->label.padding.left) + skin->label.padding.right;
    padY = static_cast<long long>(skin->label.padding.top) + skin->label.padding.bottom;
  }
  long long width = 0, height = 0;
  // An empty label, or one whose measuring fails, counts as 0 by 0, so the element still gets its
  // paddings and the 2 extra pixels of width.
  if (!label.empty()) {
    // The rectangle goes in as the room for the layout and is read back as the extent of the text.
    RECT r{0, 0, 0x7FFF, 0x7FFF};
    MarkupBlend blend;
    if (DrawTextAsMarkup(nullptr, &blend, label.c_str(), -1, &r, fontName ? fontName : "", fontSize, fontWeight,
                         0xFF000000u, kMarkupMeasure)) {
      width = r.right - r.left;
      height = r.bottom - r.top;
    }
  }
  width += padX + 2;
  height += padY;
  long long bound = 0;
  // The maximum is applied after the minimum and wins when they conflict: a width of 50 with
  // minimum 200 and maximum 100 goes to 200, then ends at 100.
  if (bauto::Bound(element, variant, "autosize-width-min", &bound) && width < bound) width = bound;
  if (bauto::Bound(element, variant, "autosize-width-max", &bound) && width > bound) width = bound;
  if (bauto::Bound(element, variant, "autosize-height-min", &bound) && height < bound) height = bound;
  if (bauto::Bound(element, variant, "autosize-height-max", &bound) && height > bound) height = bound;

  VARIANT styleValue;
  IDispatch* style = nullptr;
  if (GetDispatchProperty(element, u"style", &styleValue)) style = TakeVariantDispatch(&styleValue);
  VariantClear(&styleValue);
  if (!style) return false;
  const LONG w = bauto::Clamp(width), h = bauto::Clamp(height);
  bool changed = false;
  // An unchanged size must not add a skip: with no resize to use it up, TakeResizeSkip would
  // answer true for a later resize that autosize did not cause.
  if (GetDispatchLong(style, u"pixelWidth") != w || GetDispatchLong(style, u"pixelHeight") != h) {
    // The resize this causes is the autosize's own: the painter lets it pass.
    behavior->AddResizeSkip();
    PutDispatchProperty(style, u"pixelWidth", LongVariant(w));
    PutDispatchProperty(style, u"pixelHeight", LongVariant(h));
    changed = true;
  }
  style->Release();
  return changed;
}
