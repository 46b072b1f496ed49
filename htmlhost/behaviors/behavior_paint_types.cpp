// The type painters of the drawing pass: colour fill, rounded rectangle,
// scroll bar, audio meter and audio scope.
#include <plat/gdi.h>
#include <plat/gdiplus.h>
#include <plat/heap.h>
#include <plat/user.h>

#include <algorithm>

#include "core/arith.h"
#include "core/pathurl.h"
#include "core/textenc.h"
#include <cctype>
#include <cstdio>
#include <string>

#include "htmlhost/behaviors/behavior_autosize.h"
#include "htmlhost/behaviors/behavior_painter.h"
#include "htmlhost/behaviors/desktop_motion_style.h"
#include "ui/skin/skin.h"
#include "ui/skin/window_paint.h"
#include "ui/gdip_shapes.h"
#include "ui/window_records.h"
#include "ui/skin/markup_layout.h"

namespace behavior_paint_types {

// Style property name for this variant and word, built by QorStyleName. When none can be built the
// result is an empty string, so callers can take c_str() without a check.
std::string QorName(const std::string& variant, const char* word) {
  const auto name = QorStyleName(variant.c_str(), word);
  return name ? *name : std::string();
}

// alpha over the colour's low 24 bits.
DWORD WithAlpha(DWORD color, int alpha) {
  // The alpha is clamped before the shift, so an out-of-range style value cannot spill into other
  // bits: 300 becomes 255. The colour's own top byte is dropped: 0x00112233 with alpha 128 gives
  // 0x80112233.
  return (static_cast<DWORD>(std::clamp(alpha, 0, 255)) << 24) | (color & 0x00FFFFFFu);
}

// The second entry is the colour, the third and fifth are the gradient and dual switches as
// PaintRoundFill sets them, so this is one plain colour.
QORFill SolidFill(DWORD color) { return QORFill{1, color, 0, 0, 0}; }

// The clip of the DC (null when it has none); SelectClipRgn of it restores it.
HRGN SaveClip(HDC dc) {
  // GetClipRgn copies into an existing region, so one has to be created first. It returns 1 only
  // when the DC has a clip; for no clip and for an error the spare region is deleted. A non-null
  // result belongs to the caller, who hands it to RestoreClip.
  HRGN saved = CreateRectRgn(0, 0, 0, 0);
  if (GetClipRgn(dc, saved) != 1) {
    DeleteObject(saved);
    return nullptr;
  }
  return saved;
}

// Pairs with SaveClip and takes over its region. A null region removes the clip, which is the
// state SaveClip reported with null. Selecting copies the region, so it can be deleted right
// after.
void RestoreClip(HDC dc, HRGN saved) {
  SelectClipRgn(dc, saved);
  if (saved) DeleteObject(saved);
}

}  // namespace behavior_paint_types

using behavior_paint_types::QorName;
using behavior_paint_types::SolidFill;

// Part of a width x height box that a percentage level fills, growing from the side the
// orientation names first. With height 50 and level 30, bottom-to-top gives top 35 and bottom 50.
// A negative level gives an inverted rectangle and an unknown orientation an empty one;
// PaintAudioMeter draws nothing for either.
RECT MeterFilledPart(DWORD orientation, LONG level, LONG width, LONG height) {
  // The products are formed in 64 bits because height * level could overflow a LONG; the results
  // are then clamped back into LONG range.
  const long long w = width, h = height, l = level;
  auto rect = [](long long left, long long top, long long right, long long bottom) {
    auto c = [](long long v) { return static_cast<LONG>(std::clamp<long long>(v, -2147483647LL, 2147483647LL)); };
    return RECT{c(left), c(top), c(right), c(bottom)};
  };
  switch (orientation) {
    case kMeterTopBottom: return rect(0, 0, w, h * l / 100);
    case kMeterBottomTop: return rect(0, h - h * l / 100, w, h);
    case kMeterLeftRight: return rect(0, 0, w * l / 100, h);
    case kMeterRightLeft: return rect(w - w * l / 100, 0, w, h);
    default: return RECT{0, 0, 0, 0};
  }
}

// Fills an image reference from the element's styles for one variant. False means there was no
// target or no file style, and the reference is then untouched. The sizes, offsets and index use
// their present values as defaults, so a caller presets what should apply without a style, as
// ReadImageStep does with the box size.
bool ReadBehaviorImage(IDispatch* element, const char* variant, SkinImageRef* image) {
  if (!image) return false;
  const std::string v = variant ? variant : "";
  const std::string file = GetStyleFilePath(element, QorName(v, "image-file").c_str());
  if (file.empty()) return false;
  image->file.Assign(file.c_str());
  // The effect the element names for its picture ("gcb", "acb", "mcb",
  // "dlb") replaces the one it had; without one the picture keeps its own.
  ImageEffect effect;
  if (ReadImageEffect(element, v.c_str(), &effect)) {
    image->effect.type = static_cast<LONG>(effect.flags);
    image->effect.alphaOrFore = static_cast<LONG>(effect.first);
    image->effect.back = static_cast<LONG>(effect.second);
  }
  image->offsetLeft = GetStyleNumber(element, QorName(v, "image-offsetleft").c_str(), image->offsetLeft);
  image->offsetTop = GetStyleNumber(element, QorName(v, "image-offsettop").c_str(), image->offsetTop);
  image->width = GetStyleNumber(element, QorName(v, "image-width").c_str(), image->width);
  image->height = GetStyleNumber(element, QorName(v, "image-height").c_str(), image->height);
  image->index = GetStyleNumber(element, QorName(v, "image-index").c_str(), image->index);
  const std::string area = GetStyleString(element, QorName(v, "image-area").c_str(), "");
  if (!area.empty()) ParseStyleRect(area.c_str(), nullptr, &image->area);
  const std::string alignment = GetStyleString(element, QorName(v, "image-alignment").c_str(), "");
  // Unlike the fields above, the alignment does not keep its former value: without a keyword the
  // parser gets an empty string and the fixed default.
  image->alignment = ParseImagePositionKeyword(alignment.c_str(), static_cast<LONG>(0x80900000u));
  const std::string position = GetStyleString(element, QorName(v, "image-position").c_str(), "");
  if (!position.empty()) {
    ParseStylePoint(position.c_str(), &image->position);
    image->alignment = 0;  // a position wins over any keyword
  }
  return true;
}

// Swaps a web address in the reference for the downloaded file. A local file is left alone. A
// finished download of the same address is put in its place; until then the name is cleared, so
// later steps find no file to load. The address is remembered in webImage_, so repeated calls do
// not queue it again.
void CQORBehaviorPainter::ResolveWebImage(SkinImageRef* image) {
  const char* named = image ? image->file.c_str() : nullptr;
  if (!named || !*named) return;
  char* file = nullptr;
  // The reference may carry more than the file name, such as a crop, so the bare path is parsed
  // out before it is tested. The parser's buffer comes from the process heap and is freed here.
  ParseMotionImageRef(&file, named, nullptr, nullptr, nullptr);
  const std::string path = file ? file : "";
  if (file) HeapFree(GetProcessHeap(), 0, file);
  if (!IsWebURLA(path.c_str())) return;
  if (behavior_ && webImage_ == path && !behavior_->ImagePath().empty()) {
    image->file.Assign(behavior_->ImagePath().c_str());
    return;
  }
  // A new address: the old download's path is emptied before the new one is queued. Otherwise the
  // next call would find webImage_ equal to the address and show the previous picture under it.
  if (behavior_ && webImage_ != path) {
    webImage_ = path;
    behavior_->SetImagePath(std::string());
    QueueBehaviorWebImage(behavior_, path.c_str());
  }
  image->file.Clear();
}

// Reads the element's main picture for an image without a class. It ends in one of three ways: a
// shell icon is attached, the picture is left for the skin to load, or the file is handed to the
// element through its src property.
void CQORBehaviorPainter::ReadImageStep(IDispatch* element) {
  QORBASESKIN* skin = skin_.get();
  SkinImageRef& main = skin->mainImage;
  // Defaults for ReadBehaviorImage: with no size styles the picture covers the box.
  main.position = POINT{0, 0};
  main.width = box_.right;
  main.height = box_.bottom;
  if (ReadBehaviorImage(element, variant_.c_str(), &main)) ResolveWebImage(&main);
  // "<file>#system.icon": the file's shell icon, small for a box of at
  // most 16 x 16 pixels.
  const std::string imageRef = main.file.c_str() ? main.file.c_str() : "";
  if (imageRef.find("#system.icon") != std::string::npos) {
    if (!main.image.HasObject()) {
      // Everything before the last '#' is the file whose icon is wanted, so a '#' within its own
      // name survives: "a#b.exe#system.icon" gives "a#b.exe".
      const std::string owner = imageRef.substr(0, imageRef.rfind('#'));
      const BOOL small = main.width <= 16 && main.height <= 16 ? TRUE : FALSE;
      if (HICON icon = GetFileIcon(small, owner.c_str())) {
        auto* image = new SkinImage();
        ImageSlotSet(image, icon, kSkinIcon);
        main.image.AttachNew(image);
      }
    }
    return;
  }
  // Pictures the skin does not draw itself are shown by the element.
  char* file = nullptr;
  ParseMotionImageRef(&file, main.file.c_str(), nullptr, nullptr, nullptr);
  const std::string path = file ? file : "";
  if (file) HeapFree(GetProcessHeap(), 0, file);
  const size_t dot = path.rfind('.');
  std::string extension = dot == std::string::npos ? "" : path.substr(dot + 1);
  // Lower case, so that "PIC.PNG" counts as a png. The cast to unsigned char is needed because
  // tolower is undefined for negative values.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool web = path.rfind("http://", 0) == 0 || path.rfind("https://", 0) == 0;
  // An empty path also covers a web picture still being fetched, since ResolveWebImage cleared its
  // name.
  if (path.empty() || web || extension == "ico" || extension == "png" || extension == "bmp") return;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"src")};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(element->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return;
  VARIANT value;
  value.vt = VT_BSTR;
  std::u16string wide(path.begin(), path.end());
  value.bstrVal = SysAllocString(wide.c_str());
  // A property put through IDispatch must name its single argument DISPID_PROPERTYPUT, or the call
  // is refused.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS params{&value, &named, 1, 1};
  const HRESULT hr = element->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
  // Frees the BSTR allocated above; Invoke does not take ownership of its arguments.
  VariantClear(&value);
  if (FAILED(hr)) return;
  // Drawn below the content, the painter does not cover the picture the element now shows itself.
  // The site must ask for the painter info again to learn of the new order.
  zOrderOverride_ = HTMLPAINT_ZORDER_BELOW_CONTENT;
  if (paintSite_) paintSite_->InvalidatePainterInfo();
}

// Builds the skin's layers from the element's own styles. Result 0 means a picture is named but
// has no file to use at present, as while a web picture is fetched; in that case the layers, label
// and prepared size stay as they were.
LONG CQORBehaviorPainter::ReadLayers(IDispatch* element) {
  QORBASESKIN* skin = skin_.get();
  if (!skin) return 1;
  SkinLayer& first = skin->layers[0];
  if (!ReadBehaviorImage(element, variant_.c_str(), &first.image)) return 1;
  ResolveWebImage(&first.image);
  char* file = nullptr;
  RECT crop{0, 0, 0, 0};
  ParseMotionImageRef(&file, first.image.file.c_str(), &crop, nullptr, nullptr);
  if (!file || !*file) {
    if (file) HeapFree(GetProcessHeap(), 0, file);
    return 0;
  }
  const std::string path = file;
  HeapFree(GetProcessHeap(), 0, file);
  skin->preparedWidth = box_.right;
  skin->preparedHeight = box_.bottom;
  // The skin's own label is switched off and emptied.
  skin->label.present = 0;
  skin->label.text.Clear();
  skin->label.hasColor = 0;
  skin->label.color = 0;
  skin->label.hasArea = 0;
  skin->label.padding = RECT{0, 0, 0, 0};
  first.present = 1;
  if (first.type == 0) first.type = 1;
  // Clamped to the size of the layers array, because the loop below indexes it with this count.
  skin->layerCount = std::clamp<LONG>(GetStyleNumber(element, QorName(variant_, "layers").c_str(), 1), 1, kSkinLayers);
  if (skin->layerCount > 1) {
    // The strip's layer images lie one element height apart; each keeps the
    // first one's x, width and height (the crop is x, y, width, height).
    auto layerRef = [&](LONG top) {
      // Writes a reference in the form "file", x, y, width, height, with the y of the wanted
      // layer. For a box 20 high and a crop starting at 0, layer 1 starts at 20 and layer 2 at 40.
      char text[391];
      std::snprintf(text, sizeof text, "\"%s\", %ld, %ld, %ld, %ld", path.c_str(), static_cast<long>(crop.left),
                    static_cast<long>(top), static_cast<long>(crop.right), static_cast<long>(crop.bottom));
      return std::string(text);
    };
    first.image.file.Assign(layerRef(crop.top).c_str());
    for (LONG k = 1; k < skin->layerCount; ++k) {
      SkinLayer& layer = skin->layers[k];
      layer.present = first.present;
      layer.type = first.type;
      layer.image.effect = first.image.effect;
      layer.image.alignment = first.image.alignment;
      layer.image.position = first.image.position;
      layer.image.area = first.image.area;
      layer.image.file.Assign(layerRef(crop.top + box_.bottom * k).c_str());
    }
  }
  return 1;
}

// Releases the loaded pictures but keeps the file names, so that they can be loaded again after a
// style change. It walks the whole layers array rather than layerCount, so pictures left from a
// larger count go too.
void SkinDropCachedImages(QORBASESKIN* skin) {
  if (!skin) return;
  for (SkinLayer& layer : skin->layers) {
    if (layer.image.image.HasObject()) layer.image.image.Release();
  }
  for (SkinImageRef* ref : {&skin->imageListImage, &skin->brandImage, &skin->mainImage, &skin->overlayImage,
                            &skin->splashImage}) {
    if (ref->image.HasObject()) ref->image.Release();
  }
}

// Reads the tip, label and picture indexes. "qorLabel" wins over the variant's own label style.
// The tip and label are read even without a skin; the indexes need one.
void CQORBehaviorPainter::ReadLabel(IDispatch* element) {
  QORBASESKIN* skin = skin_.get();
  ReadTip(element, variant_.c_str(), skin && skin->currentStateSet ? skin->currentStateSet : nullptr);
  label_ = GetStyleString(element, "qorLabel", "");
  if (label_.empty()) label_ = GetStyleString(element, QorName(variant_, "label").c_str(), "");
  if (!skin) return;
  skin->mainImage.index = GetStyleNumber(element, QorName(variant_, "image-index").c_str(), skin->mainImage.index);
  // Style names count layers from 1 and the array from 0, so the style for layer 1 sets layers[0].
  // An index without a style keeps its value.
  for (LONG n = 1; n <= skin->layerCount && n <= kSkinLayers; ++n) {
    const auto name = BuildStateClassName("-qor", variant_.c_str(), static_cast<int>(n), "image-index");
    if (!name) continue;
    SkinImageRef& image = skin->layers[n - 1].image;
    image.index = GetStyleNumber(element, name->c_str(), image.index);
  }
}

// Brings the skin up to date with the element's styles. It works once per change: stylesChanged_
// is cleared at the end, and later paints return at once. Cached pictures are dropped first and
// loaded last, when all file names, crops and indexes are known.
void CQORBehaviorPainter::ReadSkinnedStyle(IDispatch* element) {
  QORBASESKIN* skin = skin_.get();
  if (!stylesChanged_ || !skin) return;
  SkinDropCachedImages(skin);
  ReadLabel(element);
  const bool classFound = behavior_ != nullptr && behavior_->SkinClassFound();
  switch (type_.typeId) {
    case kBehaviorCheckBox: {
      VARIANT checked = behavior_painter::ElementProperty(element, u"checked");
      // A property that is missing or cannot be read as a boolean counts as unchecked.
      const bool on = SUCCEEDED(VariantChangeType(&checked, &checked, 0, VT_BOOL)) && checked.boolVal != 0;
      VariantClear(&checked);
      ownStateSet_ = on ? "selected" : "default";
      break;
    }
    case kBehaviorRadioButton: {
      // The behaviour keeps the input's checked state; a checked radio button
      // shows its skin's "selected" state set, as a checked control does.
      const bool on = ReadInputCheckedState(element, behavior_);
      ownStateSet_ = on ? "selected" : "default";
      break;
    }
    case kBehaviorProgress:
      // Zero-based index of the layer PaintProgress shortens, so the default 1 is the second
      // layer, lying over layer 0.
      percentLayer_ = GetStyleNumber(element, QorName(variant_, "percent-layer").c_str(), 1);
      break;
    case kBehaviorImage:
      // The element's own picture only without a class: a class is shared
      // by its elements and keeps its own layers.
      if (!classFound) {
        ReadLayers(element);
        ReadImageStep(element);
      }
      if (!label_.empty()) skin->ownerText.Assign(label_.c_str());
      break;
    case kBehaviorFrame:
      // A class of the element's own gives the layers; without one the
      // element's layer styles do.
      if (!classFound) ReadLayers(element);
      if (!label_.empty()) skin->ownerText.Assign(label_.c_str());
      break;
    case kBehaviorButton: {
      // The label is measured in the class's font when the element has a
      // class, else in the default font; the element takes its size.
      std::string face = GetDefaultFontName();
      LONG size = GetDefaultFontSize(), weight = 400;
      if (classFound) {
        // The first layer's font (its client area's), else the label's or
        // the title's.
        const SkinArea& client = skin->layers[0].client;
        // The first area that has a font of its own wins. Face, height and weight are then taken
        // one by one, so a font without a face still gives its height while the default face
        // stays.
        const SkinFont* font = client.hasFont != 0              ? &client.font
                               : skin->label.area.hasFont != 0 ? &skin->label.area.font
                                                               : &skin->titleFont;
        if (*font->face.c_str() != '\0') face = font->face.c_str();
        if (font->height > 0) size = font->height;
        if (font->weight > 0) weight = font->weight;
      } else {
        ReadLayers(element);
      }
      // Assigned even when empty, unlike in the other cases, so removing a button's label also
      // removes its old text. ReadAutoSize comes after the font choice because it measures the
      // label with it.
      skin->ownerText.Assign(label_.c_str());
      if (behavior_) ReadAutoSize(behavior_, element, label_, face.c_str(), size, weight, variant_.c_str());
      break;
    }
    default:
      if (!label_.empty()) skin->ownerText.Assign(label_.c_str());
      break;
  }
  SkinLoadImages(skin);
  stylesChanged_ = 0;
}

// Draws the skin with one layer cut to the progress percentage. The cut is made by widening that
// layer's right padding for the length of one paint.
void CQORBehaviorPainter::PaintProgress(IDispatch* element, HDC dc) {
  QORBASESKIN* skin = skin_.get();
  if (!skin) return;
  ReadSkinnedStyle(element);
  const LONG n = percentLayer_;
  // An index equal to layerCount passes: no state record is fetched then, and the skin is painted
  // without a shortened layer. That is the case for a single-layer skin with the default percent
  // layer 1.
  if (n > skin->layerCount || n < 0) return;
  const LONG width = box_.right;
  const int percent = GetStyleNumber(element, "QORProgressPercentValue", 0);
  // State, padding and painting stay under one lock, since the skin can be shared with other
  // elements; another painter must not see the changed padding.
  EnterCriticalSection(&skin->lock);
  skin->state = mouseState_;
  SkinStateSet* set = n < skin->layerCount ? SkinGetStateRecord(skin->currentStateSet, skin, skin->state) : nullptr;
  LONG kept = 0;
  if (set) {
    // The percent layer loses the part of the width beyond the percentage.
    kept = set->paddings[n].right;
    // With width 200 and a filled part of 50, the padding grows by 150, leaving the left 50 pixels
    // less the layer's usual padding.
    set->paddings[n].right = kept + (width - PercentValue(percent, width));
  }
  CaptionButtonsPaint(skin, dc, nullptr, 0, 0, width, box_.bottom);
  // Put back before the lock is released, or the next paint would add its cut to this one.
  if (set) set->paddings[n].right = kept;
  LeaveCriticalSection(&skin->lock);
}

// Paints the skin in this element's state. Mouse state and state set are written right before
// painting, within the lock, because another element sharing the skin may have left its own there.
// A null ownStateSet_ leaves the skin's current set.
void CQORBehaviorPainter::PaintOwnState(HDC dc, LONG width, LONG height) {
  QORBASESKIN* skin = skin_.get();
  if (!skin) return;
  EnterCriticalSection(&skin->lock);
  skin->state = mouseState_;
  if (ownStateSet_ != nullptr) SkinSetStateSetFor(skin, ownStateSet_, nullptr);
  CaptionButtonsPaint(skin, dc, nullptr, 0, 0, width, height);
  LeaveCriticalSection(&skin->lock);
}

// Intersection of the update rectangle and the box. If they do not meet, right lies at or before
// left, or bottom at or above top; callers must test for that before drawing.
RECT CQORBehaviorPainter::UpdateInBox() const {
  return RECT{std::max(update_.left, box_.left), std::max(update_.top, box_.top), std::min(update_.right, box_.right),
              std::min(update_.bottom, box_.bottom)};
}

void CQORBehaviorPainter::PaintWindowBackground(HDC dc) {
  // The skin of the window that holds the browser, laid as it lies behind
  // the browser window, over the local update rectangle within the element.
  HWND child = BackgroundWindow();
  if (!child) return;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(child);
  if (!base.HasObject() || !base->window || !base->skin.HasObject()) return;
  HWND top = base->window;
  RECT outer{}, inner{};
  if (!GetWindowRect(top, &outer) || !GetWindowRect(child, &inner)) return;
  // Only behind the element: the update rectangle may be the whole view's.
  const RECT part = UpdateInBox();
  if (part.right <= part.left || part.bottom <= part.top) return;
  const int saved = SaveDC(dc);
  // Clipped before the origin moves: the rectangle is turned into device units at the time of the
  // call, so it stays on the element while the skin below is shifted.
  IntersectClipRect(dc, part.left, part.top, part.right, part.bottom);
  // The skin lies where it lies behind the browser window, wherever the
  // element stands on the page: the origin is the browser window's, moved
  // to the top-level window's corner.
  POINT old{0, 0};
  // Both rectangles are in screen coordinates, so their difference is the browser window's place
  // in the top-level window. With corners at 110,130 and 100,100 the origin becomes -10,-30.
  SetViewportOrgEx(dc, -(inner.left - outer.left), -(inner.top - outer.top), &old);
  SkinPaintForWindow(base->skin.get(), top, dc, 0, 0, outer.right - outer.left, outer.bottom - outer.top);
  SetViewportOrgEx(dc, old.x, old.y, nullptr);
  RestoreDC(dc, saved);
}

// Picks the painter for the behaviour's type; an unknown type draws nothing. The skinned types
// read their styles and then share PaintOwnState. The bounds are needed by the audio meter alone,
// the other painters work from box_.
void CQORBehaviorPainter::PaintType(IDispatch* element, HDC dc, const RECT& bounds) {
  switch (type_.typeId) {
    case kBehaviorWindowBackground:
      PaintWindowBackground(dc);
      break;
    case kBehaviorFrame:
    case kBehaviorButton:
    case kBehaviorRadioButton:
    case kBehaviorCheckBox:
    case kBehaviorImage:
      if (skin_.HasObject()) {
        ReadSkinnedStyle(element);
        PaintOwnState(dc, box_.right, box_.bottom);
      }
      break;
    case kBehaviorProgress:
      PaintProgress(element, dc);
      break;
    case kBehaviorText:
      PaintText(element, dc);
      break;
    case kBehaviorBkColor:
      PaintRoundFill(element, dc);
      break;
    case kBehaviorRoundRect:
      PaintRoundRect(element, dc);
      break;
    case kBehaviorScrollBar:
      PaintScrollBar(element, dc);
      break;
    case kBehaviorAudioMeter:
      PaintAudioMeter(element, dc, bounds);
      break;
    case kBehaviorAnimatedImage:
      PaintAnimatedImage(element, dc);
      break;
    case kBehaviorAudioScope:
      if (scope_) PaintAudioScope(scope_.get(), dc, box_);
      break;
    default:
      break;
  }
}

void CQORBehaviorPainter::PaintText(IDispatch* element, HDC dc) {
  if (stylesChanged_) {
    ReadTextStyle(element, &text_);
    stylesChanged_ = 0;
  }
  VARIANT inner = behavior_painter::ElementProperty(element, u"innerText");
  std::string text;
  if (inner.vt == VT_BSTR && inner.bstrVal && inner.bstrVal[0]) {
    if (char* ansi = WideToAnsi(inner.bstrVal, 0)) {
      text = ansi;
      HeapFree(GetProcessHeap(), 0, ansi);
    }
  }
  VariantClear(&inner);
  // Without inner text nothing is drawn, not even the prefix and suffix.
  if (text.empty()) return;
  const std::string shown = text_.prefix + text + text_.suffix;
  // Right and bottom are edges, not extents: the client size bounds the text, while the padding
  // moves its left and top inward.
  RECT rect{text_.paddingLeft, text_.paddingTop, behavior_painter::ElementInt(element, u"clientWidth"),
            behavior_painter::ElementInt(element, u"clientHeight")};
  MarkupBlend blend;
  blend.dc = dc;
  DrawTextAsMarkup(nullptr, &blend, shown.c_str(), static_cast<LONG>(shown.size()), &rect, text_.fontName.c_str(),
                   text_.fontSize, text_.fontWeight, text_.color, text_.format);
}

// Fills the box in one of three ways, tested in this order: gradient, rounded corners, plain
// rectangle. A gradient therefore ignores the corner styles.
void CQORBehaviorPainter::PaintRoundFill(IDispatch* element, HDC dc) {
  if (stylesChanged_) {
    ReadRoundStyle(element, variant_.c_str(), &fill_);
    stylesChanged_ = 0;
  }
  const LONG w = box_.right, h = box_.bottom;
  const DWORD first = behavior_paint_types::WithAlpha(fill_.color, fill_.alpha);
  const DWORD second = behavior_paint_types::WithAlpha(fill_.color2, fill_.alpha2);
  const QORFill fill{1, first, fill_.gradient ? 1u : 0u, second, fill_.dual ? 1u : 0u};
  if (fill_.gradient) {
    // "vertical" runs the gradient from top to bottom (90 degrees); the
    // default runs it from left to right.
    FillGradientGdip(dc, 0, 0, w, h, fill, fill_.vertical ? 90 : 0);
  } else if (fill_.corner[0] || fill_.corner[1] || fill_.corner[2] || fill_.corner[3]) {
    DrawRoundedFrameGdip(dc, 0, 0, w, h, fill_.corner[0], fill_.corner[1], fill_.corner[2], fill_.corner[3], 0,
                         fill, fill, 0);
  } else {
    FillRectangleGdip(dc, 0, h, 0, w, fill);
  }
}

// Draws a group box: frame, header and footer bands, extra lines and a label set into the top
// border. The label is measured first, its place is cut from the clip, the frame is drawn around
// it, and the text comes last.
void CQORBehaviorPainter::PaintRoundRect(IDispatch* element, HDC dc) {
  if (stylesChanged_) {
    ReadRoundRectStyle(element, box_.right, box_.bottom, &roundRect_);
    stylesChanged_ = 0;
  }
  const RoundRectStyle& r = roundRect_;
  HRGN saved = behavior_paint_types::SaveClip(dc);
  MarkupBlend blend;
  blend.dc = dc;
  LONG h = 0;
  RECT label = box_;
  if (!r.label.empty()) {
    DrawTextAsMarkup(nullptr, &blend, r.label.c_str(), static_cast<LONG>(r.label.size()), &label,
                     r.labelFontName.c_str(), r.labelFontSize, r.labelFontWeight, r.labelFontColor,
                     kMarkupMeasure | kMarkupEllipsisEnd | kMarkupVCenter);
    // Half the text height. For a label 16 high the frame starts 8 lower, so its top line runs
    // through the middle of the text. Left moves by 8 and right by 16, leaving a gap 8 wider than
    // the text.
    h = (label.bottom - label.top) / 2;
    label.left += h;
    label.right += 2 * h;
    ExcludeClipRect(dc, label.left, label.top, label.right, label.bottom);
    // box_ is a member and is moved only for this paint; the end of the method moves it back. A
    // return in between would leave the box lower for the next paint.
    box_.top += h;
  }
  for (int n = 0; n < kRoundRectSlots; ++n) {
    // One bit per slot; the 64-bit constant keeps the shift valid for slots past 31.
    if (!(r.clippingFlags & (1ULL << n))) continue;
    const RECT& c = r.clipping[n];
    if (c.right <= 0 || c.bottom <= 0) continue;  // extents
    // The slot holds x, y, width and height, and follows the frame down by h. With h 8, {10, 20,
    // 30, 40} cuts out 10,28 to 40,68.
    ExcludeClipRect(dc, c.left, c.top + h, c.left + c.right, c.top + h + c.bottom);
  }
  const LONG w = box_.right - box_.left, height = box_.bottom - box_.top;
  const QORFill line = SolidFill(r.lineColor);
  DrawRoundedFrameGdip(dc, box_.left, box_.top, w, height, r.border[0], r.border[1], r.border[2], r.border[3],
                       r.lineWidth, line, SolidFill(r.bkColor), 0);
  if (r.headerHeight > 0)
    DrawRoundedFrameGdip(dc, box_.left, box_.top, w, r.headerHeight + 2 * r.lineWidth, r.border[0], r.border[1], 0,
                         0, r.lineWidth, line, SolidFill(r.headerBkColor), 0);
  if (r.footerHeight > 0) {
    // Measured up from the box's bottom: a footer of 20 with lines of 2 takes a band of 24, and
    // its upper corners are square.
    const LONG band = r.footerHeight + 2 * r.lineWidth;
    DrawRoundedFrameGdip(dc, box_.left, box_.bottom - band, w, band, 0, 0, r.border[2], r.border[3], r.lineWidth,
                         line, SolidFill(r.footerBkColor), 0);
  }
  if (r.lineFlags) {
    Gdiplus::Graphics graphics(dc);
    for (int n = 0; n < kRoundRectSlots; ++n) {
      if (!(r.lineFlags & (1ULL << n))) continue;
      const RoundRectLine& l = r.lines[n];
      if (l.color == 0 || l.width <= 0) continue;  // a null pen draws nothing
      // A solid pen: the colour's alpha byte is no transparency here.
      const Gdiplus::Color opaque(0xFF000000u | (l.color & 0x00FFFFFFu));
      const Gdiplus::Pen pen(opaque, static_cast<Gdiplus::REAL>(l.width));
      Gdiplus::GraphicsPath path;
      // The line positions were read for a box without a label shift, so h moves them down along
      // with the frame.
      path.AddLine(static_cast<Gdiplus::REAL>(l.points.left), static_cast<Gdiplus::REAL>(l.points.top + h),
                   static_cast<Gdiplus::REAL>(l.points.right), static_cast<Gdiplus::REAL>(l.points.bottom + h));
      graphics.DrawPath(&pen, &path);
    }
  }
  // Must come before the text: the label's rectangle is still cut out of the clip and the text
  // would not show.
  behavior_paint_types::RestoreClip(dc, saved);
  if (!r.label.empty()) {
    DrawTextAsMarkup(nullptr, &blend, r.label.c_str(), static_cast<LONG>(r.label.size()), &label,
                     r.labelFontName.c_str(), r.labelFontSize, r.labelFontWeight, r.labelFontColor,
                     kMarkupCenter | kMarkupVCenter | kMarkupEllipsisEnd);
    box_.top -= h;
  }
}

// Draws a track at the box's right edge and a thumb sized and placed from the element's scroll
// values. It only draws; the position is read anew from the element at each paint.
void CQORBehaviorPainter::PaintScrollBar(IDispatch* element, HDC dc) {
  if (stylesChanged_) {
    scroll_.width = GetStyleNumber(element, QorName(variant_, "width").c_str(), GetSystemMetrics(SM_CXVSCROLL) + 1);
    scroll_.corners = GetStyleNumber(element, QorName(variant_, "round-corners").c_str(), scroll_.corners);
    const std::string back = GetStyleString(element, QorName(variant_, "color-scroll-back").c_str(), "");
    if (!back.empty()) ParseColorPair(back.c_str(), &scroll_.track);
    const std::string thumb = GetStyleString(element, QorName(variant_, "color-scroll-thumb").c_str(), "");
    if (!thumb.empty()) ParseColorPair(thumb.c_str(), &scroll_.thumb);
    if (paintSite_) paintSite_->InvalidatePainterInfo();  // the width changes rcExpand
    stylesChanged_ = 0;
  }
  const LONG clientHeight = behavior_painter::ElementInt(element, u"clientHeight");
  const LONG scrollHeight = behavior_painter::ElementInt(element, u"scrollHeight");
  const LONG scrollTop = behavior_painter::ElementInt(element, u"scrollTop");
  // Nothing to scroll, so no bar. This also keeps scrollHeight above zero for the divisions below.
  if (scrollHeight <= clientHeight || scrollHeight <= 0) return;
  const LONG x = box_.right - scroll_.width;
  const int c = scroll_.corners;
  DrawRoundedFrameGdip(dc, x, 0, scroll_.width, box_.bottom, c, c, c, c, 0, SolidFill(0),
                       SolidFill(scroll_.track.first), 0);
  const float ch = static_cast<float>(clientHeight);
  // The thumb takes the visible share of the track: client height 200 and scroll height 1000 give
  // 40, and scrollTop 800 puts it at 160, ending at 200. With scroll height 10000 the length would
  // be 4 and is raised to 10.
  const LONG length = std::max<LONG>(static_cast<LONG>(ch * ch / static_cast<float>(scrollHeight)), 10);
  LONG top = static_cast<LONG>(ch * static_cast<float>(scrollTop) / static_cast<float>(scrollHeight));
  // A thumb held at its least length would run past the track's end at the
  // bottom of a long document: it stops at the end.
  top = std::max<LONG>(0, std::min(top, box_.bottom - length));
  DrawRoundedFrameGdip(dc, x, top, scroll_.width, length, c, c, c, c, 0, SolidFill(0),
                       SolidFill(scroll_.thumb.first), 0);
}

// Draws the whole picture or bar and lets the clip show the part the level reaches, so a picture
// is cut off rather than squeezed as the level falls.
void CQORBehaviorPainter::PaintAudioMeter(IDispatch* element, HDC dc, const RECT& bounds) {
  if (stylesChanged_) {
    // Image mode: the picture shows as far as the level reaches; else a bar.
    meter_.imagePath = GetStyleFilePath(element, "ImagePath");
    if (meter_.imagePath.empty()) {
      meter_.barColor = GetStyleColor(element, "BarColor", 0xFFFFFFFFu);
      meter_.corners = GetStyleNumber(element, "BarRoundCorners", 0);
    } else if (!meterImage_.HasObject() && meter_.imagePath.find("://") == std::string::npos) {
      SKINLoadImage(meter_.imagePath.c_str(), &meterImage_, 0, nullptr, nullptr);
    }
    std::string orientation = GetStyleString(element, "Orientation", "");
    for (char& ch : orientation) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    meter_.orientation = orientation == "topbottom"   ? kMeterTopBottom
                         : orientation == "bottomtop" ? kMeterBottomTop
                         : orientation == "leftright" ? kMeterLeftRight
                         : orientation == "rightleft" ? kMeterRightLeft
                                                      : 0u;
    stylesChanged_ = 0;
  }
  const LONG w = box_.right, h = box_.bottom;
  const RECT part = MeterFilledPart(meter_.orientation, meter_.level, w, h);
  if (part.right <= part.left || part.bottom <= part.top) return;
  HRGN saved = behavior_paint_types::SaveClip(dc);
  // Clip regions are in device units, while the filled part is relative to the box, so the corner
  // of bounds is added.
  HRGN clip = CreateRectRgn(bounds.left + part.left, bounds.top + part.top, bounds.left + part.right,
                            bounds.top + part.bottom);
  // The filled part within whatever clip the caller set.
  ExtSelectClipRgn(dc, clip, saved ? RGN_AND : RGN_COPY);
  DeleteObject(clip);
  const QORFill bar = SolidFill(meter_.barColor);
  if (!meter_.imagePath.empty() && meterImage_.HasObject()) {
    SkinBlit blit;
    blit.dc = dc;
    blit.image = meterImage_.get();
    DrawBitmapAlpha(&box_, 0, &blit);
  } else if (meter_.corners > 0) {
    // The rounded bar takes the bar colour, as the plain one does.
    const int r = meter_.corners;
    DrawRoundedFrameGdip(dc, 0, 0, w + 1, h + 1, r, r, r, r, 0, bar, bar, 0);
  } else {
    FillRectGdip(box_, dc, bar);
  }
  behavior_paint_types::RestoreClip(dc, saved);
}

// Reads the film strip's styles into the motion record after a style change. False means no
// picture path; stylesChanged_ then stays set, so the next paint tries again. True does not
// promise a usable picture, which PaintAnimatedImage checks itself.
bool CQORBehaviorPainter::ReadMotion(IDispatch* element) {
  MotionRecord* r = motion_;
  if (!stylesChanged_ || !IsMotionRecord(r)) return true;
  const std::string path = GetStyleFilePath(element, "QORMotionImagePath");
  if (path.empty()) return false;
  if (!motionImage_.HasObject()) SKINLoadImage(path.c_str(), &motionImage_, 0, nullptr, nullptr);
  if (motionImage_.HasObject() && motionImage_->width > 0 && motionImage_->height > 0) {
    SIZE frame{0, 0};
    MotionGetFrameSize(element, &frame);
    r->frameWidth = frame.cx;
    r->frameHeight = frame.cy;
    std::string orientation = GetStyleString(element, "QORMotionOrientation", "V");
    const bool horizontal = !orientation.empty() && std::tolower(static_cast<unsigned char>(orientation[0])) == 'h';
    r->vertical = horizontal ? 0 : 1;
    // Without a usable frame size the strip has no frames and shows nothing.
    if (horizontal) {
      // Whole frames only: a strip 480 wide with frames of 50 has 9, and the last 30 pixels are
      // unused.
      r->frameCount = r->frameWidth > 0 ? motionImage_->width / r->frameWidth : 0;
    } else {
      r->frameCount = r->frameHeight > 0 ? motionImage_->height / r->frameHeight : 0;
    }
    r->inversePlay = GetStyleBool(element, "QORMotionInversePlay", false) ? 1 : 0;
    const LONG last = r->frameCount - 1;
    LONG current = r->currentFrame;
    // -1 stands for no frame chosen yet: play begins at the first frame, or at the last when it
    // runs backwards. A forward frame past the end of the strip returns to 0.
    if (current == -1) current = r->inversePlay ? last : 0;
    if (r->inversePlay) {
      if (current < 0) current = last;
    } else if (current > last) {
      current = 0;
    }
    // A frame named in the styles wins over the running one and is not checked here;
    // PaintAnimatedImage clamps it when drawing.
    r->currentFrame = GetStyleNumber(element, "QORMotionFrame", current);
    r->framesPerSecond = DefinitionGetDouble("QORMotionFramesPerSecond", 0, element);
    r->stopFrame = GetStyleNumber(element, "OnStopGoToFrame", -1);
    r->stopOnLastFrame = GetStyleBool(element, "AutoStopAtLastFrame", false) ? 1 : 0;
    r->x = GetStyleNumber(element, "OffsetX", 0);
    r->y = GetStyleNumber(element, "OffsetY", 0);
  }
  if (r->playing) {
    // The record is marked stopped before the timer is restarted with the new rate. Without a
    // positive rate no restart follows.
    r->playing = 0;
    ++r->playCounter;
    if (r->framesPerSecond > 0) MotionRestartFrameTimer(&holder_);
  }
  stylesChanged_ = 0;
  return true;
}

// Copies the current frame from the strip, unscaled, for the part of the box being updated.
void CQORBehaviorPainter::PaintAnimatedImage(IDispatch* element, HDC dc) {
  if (!ReadMotion(element)) return;
  MotionRecord* r = motion_;
  if (!IsMotionRecord(r) || !motionImage_.HasObject() || r->frameCount <= 0) return;
  const LONG frame = std::clamp<LONG>(r->currentFrame, 0, r->frameCount - 1);
  // Frames follow each other along one axis and the offset style applies to the other. In a
  // vertical strip with frames 48 high, frame 3 starts at y 144 and x is the offset.
  const LONG cellX = r->vertical ? r->x : frame * r->frameWidth;
  const LONG cellY = r->vertical ? frame * r->frameHeight : r->y;
  const RECT part = UpdateInBox();
  if (part.right <= part.left || part.bottom <= part.top) return;
  SkinBlit blit;
  // The source starts as far into the frame as the updated part starts into the box, so a partial
  // update draws the matching piece and not the frame's corner.
  blit.sx = cellX + (part.left - box_.left);
  blit.sy = cellY + (part.top - box_.top);
  blit.sw = part.right - part.left;
  blit.sh = part.bottom - part.top;
  blit.dc = dc;
  blit.image = motionImage_.get();
  DrawBitmapAlpha(&part, 0, &blit);
}
