// The behaviour painter: painter information, the drawing pass, the common
// properties, the resize rule and the hit test.
#include "htmlhost/behaviors/behavior_painter.h"

#include <plat/behavior.h>
#include <plat/gdi.h>
#include <plat/user.h>
#include <plat/webbrowser.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/color.h"
#include "core/timer.h"
#include "htmlhost/behaviors/behavior_container.h"
#include "htmlhost/behaviors/behavior_hosted.h"
#include "htmlhost/browser/loader_text.h"
#include "ui/container_record.h"
#include "ui/skin/skin.h"
#include "ui/skin/markup_layout.h"

namespace behavior_painter {

// A property of the element (VT_EMPTY when it has none).
VARIANT ElementProperty(IDispatch* element, const char16_t* name) {
  VARIANT value;
  VariantInit(&value);
  if (!element) return value;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(element->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return value;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // A failed call may leave the result half written, so it is set back to VT_EMPTY and callers can
  // treat every failure as a missing property.
  if (FAILED(element->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr)))
    VariantInit(&value);
  return value;
}

// Calls the method without arguments and ignores a failure. The result is unused but still
// cleared, since it may own a string or an interface.
void ElementMethod(IDispatch* element, const char16_t* name) {
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (!element || FAILED(element->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT ignored;
  VariantInit(&ignored);
  element->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &ignored, nullptr, nullptr);
  VariantClear(&ignored);
}

// The conversion happens in place, so text "12" gives 12. A value that cannot be converted stays
// as it was, and the one clear below suits both outcomes.
LONG ElementInt(IDispatch* element, const char16_t* name) {
  VARIANT v = ElementProperty(element, name);
  LONG out = 0;
  if (SUCCEEDED(VariantChangeType(&v, &v, 0, VT_I4))) out = v.lVal;
  VariantClear(&v);
  return out;
}

// Only a non-empty string counts as text: a property holding a number or an object is reported as
// empty too.
bool ElementTextEmpty(IDispatch* element, const char16_t* name) {
  VARIANT v = ElementProperty(element, name);
  const bool empty = v.vt != VT_BSTR || !v.bstrVal || !v.bstrVal[0];
  VariantClear(&v);
  return empty;
}

}  // namespace behavior_painter

// Splits at the first blank; everything after it goes to the second colour. Null text changes
// nothing, and one-colour text leaves gradient and second as the pair held them.
void ParseColorPair(const char* text, ColorPair* pair) {
  if (!text || !pair) return;
  const char* blank = std::strchr(text, ' ');
  if (!blank) {
    pair->solid = true;
    pair->first = ParseColor(text, TRUE);
    return;
  }
  const std::string first(text, blank);
  pair->first = ParseColor(first.c_str(), TRUE);
  pair->second = ParseColor(blank + 1, TRUE);
  pair->solid = true;
  pair->gradient = true;
}

// Only a recognised digit uses up a corner, and divisions round down: radius 10 with "12x3" writes
// 10, 5, 3 and leaves the fourth corner at its former value.
void ParseBadgeCornerMask(const char* mask, int radius, int corners[4]) {
  int taken = 0;
  for (const char* p = mask; p && *p && taken < 4; ++p) {
    switch (*p) {
      case '0': corners[taken++] = 0; break;
      case '1': corners[taken++] = radius; break;
      case '2': corners[taken++] = radius / 2; break;
      case '3': corners[taken++] = radius / 3; break;
      case '4': corners[taken++] = radius / 4; break;
      default: break;
    }
  }
}

// The count starts at 1, so the creator owns the new painter. Site and paint site get references
// of their own, which the destructor gives back.
CQORBehaviorPainter::CQORBehaviorPainter(const BehaviorTypeInfo& type, const std::string& variant,
                                         IElementBehaviorSite* site, IHTMLPaintSite* paintSite)
    : type_(type), variant_(variant), site_(site), paintSite_(paintSite) {
  if (site_) site_->AddRef();
  if (paintSite_) paintSite_->AddRef();
  if (type_.typeId == kBehaviorAudioScope) scope_ = std::make_unique<ScopeState>();
  if (type_.typeId == kBehaviorAnimatedImage) {
    motion_ = MotionCreate();
    if (motion_) motion_->currentFrame = -1;  // no frame chosen yet
    // The frame timer calls take the holder rather than the record, so both must name the same
    // record.
    holder_.record = motion_;
  }
}

CQORBehaviorPainter* CQORBehaviorPainter::ForBehavior(CQORElementBehavior* behavior, IElementBehaviorSite* site) {
  if (!behavior) return nullptr;
  const BehaviorTypeInfo* known = FindBehaviorType(behavior->Name().c_str(), true);
  if (!known) return nullptr;
  // A copy is changed because the z-order belongs to this one behaviour, not to the type as
  // registered.
  BehaviorTypeInfo type = *known;
  type.zOrder = behavior->ZOrder();
  std::string variant;
  // Each code unit outside ASCII becomes one '?', so the variant keeps its length.
  for (char16_t c : behavior->Variant()) variant.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  IHTMLPaintSite* paintSite = nullptr;
  if (site) site->QueryInterface(IID_IHTMLPaintSite, reinterpret_cast<void**>(&paintSite));
  auto* painter = new CQORBehaviorPainter(type, variant, site, paintSite);
  // The constructor took its own reference, so the one from QueryInterface is returned here.
  if (paintSite) paintSite->Release();
  // This reference keeps the behaviour alive while holder_ and its repaint callback point at it;
  // the destructor releases it last.
  behavior->AddRef();
  painter->behavior_ = behavior;
  painter->holder_.behaviour = static_cast<IDispatchEx*>(behavior);
  // Each frame step repaints the element.
  painter->holder_.invalidate = [](IDispatch* owner) {
    // The cast goes back through IDispatchEx, the same base the pointer was stored through, so
    // that it arrives at the right object address.
    static_cast<CQORElementBehavior*>(static_cast<IDispatchEx*>(owner))->Invalidate();
  };
  painter->skin_ = behavior->Skin();
  // Blinking elements are listed with their container's window, whose
  // blink message reaches the painter.
  if (behavior->Container().HasObject()) painter->window_ = behavior->Container()->window;
  return painter;
}

LRESULT CQORBehaviorPainter::BlinkMessage(HWND, WPARAM phase, LPARAM lParam) {
  auto* painter = reinterpret_cast<CQORBehaviorPainter*>(lParam);
  if (!painter) return 0;
  // A phase that arrives after blinking was turned off shows the element.
  painter->blinkPhase_ = painter->blink_ && phase != 0;
  if (painter->paintSite_) painter->paintSite_->InvalidateRect(nullptr);
  // This has to stay the last use of the painter: the message may carry the final reference, and
  // then Release deletes it.
  painter->Release();
  return 0;
}

void CQORBehaviorPainter::StopBlink() {
  // The list's reference exists only while blinking is on, so a second call must end here or it
  // would release that reference twice.
  if (!blink_) return;
  blink_ = false;
  blinkPhase_ = false;
  if (window_) {
    QORBlinkRemove(this);
    Release();  // the list's reference; the caller holds another
  }
}

// Requests are counted, so two plays need two stops. Without a frame rate the request is counted
// but no timer starts.
bool CQORBehaviorPainter::PlayMotion() {
  MotionRecord* r = motion_;
  if (!IsMotionRecord(r)) return false;
  ++r->playCounter;
  if (r->framesPerSecond > 0) MotionRestartFrameTimer(&holder_);
  return true;
}

bool CQORBehaviorPainter::StopMotion() {
  MotionRecord* r = motion_;
  if (!IsMotionRecord(r)) return false;
  if (r->playCounter > 0) --r->playCounter;
  // Other play requests are still open, so the animation goes on. A stop at count 0 does not
  // return here and runs the full stop again.
  if (r->playCounter > 0) return true;
  r->playing = 0;
  // MotionStop kills the timer and moves to the stop frame when there is one.
  MotionStop(r);
  if (r->stopFrame >= 0 && behavior_) behavior_->Invalidate();
  return true;
}

CQORBehaviorPainter::~CQORBehaviorPainter() {
  // The count has already reached zero, so the entry is only removed and no reference is released.
  if (blink_ && window_) QORBlinkRemove(this);
  if (motion_) {
    // A running frame timer may still hold the record: its release waits.
    if (motion_->frameTimer.load() == 0) {
      MotionRelease(motion_);
    } else {
      MotionReleaseHolder(&holder_);
    }
  }
  if (site_) site_->Release();
  if (paintSite_) paintSite_->Release();
  if (behavior_) behavior_->Release();
}

// IUnknown is answered through the IHTMLPainter base each time: both interfaces derive from it,
// and COM identity needs one fixed pointer.
HRESULT CQORBehaviorPainter::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_IHTMLPainter) {
    *out = static_cast<IHTMLPainter*>(this);
  } else if (riid == IID_IHTMLPainterOverlay) {
    *out = static_cast<IHTMLPainterOverlay*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT CQORBehaviorPainter::OnMove(RECT) {
  if (!behavior_ || behavior_->TypeId() != kBehaviorContainer) return S_OK;
  IDispatch* element = FetchElement();
  if (!element) return S_OK;
  if (IsElementShownInTree(element)) PlaceBehaviorWindow(ContainerBehaviorWindow(behavior_), element, true);
  element->Release();
  return S_OK;
}

ULONG CQORBehaviorPainter::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CQORBehaviorPainter::Release() {
  // The count is kept in a local because no member may be read after the delete.
  const LONG n = --refs_;
  if (n == 0) delete this;
  return static_cast<ULONG>(n);
}

// The returned pointer carries a reference that the caller must release. It is null without a site
// or when the site gives no element.
IDispatch* CQORBehaviorPainter::FetchElement() const {
  if (!site_) return nullptr;
  IHTMLElement* html = nullptr;
  if (FAILED(site_->GetElement(&html)) || !html) return nullptr;
  IDispatch* element = nullptr;
  html->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&element));
  html->Release();
  return element;
}

HRESULT CQORBehaviorPainter::GetPainterInfo(HTML_PAINTER_INFO* info) {
  if (!info) return S_OK;
  info->lFlags = behavior_ ? behavior_->PainterFlags() : type_.painterFlags;
  // An override of 0 or more wins, then the behaviour's current z-order, then the type's.
  info->lZOrder = zOrderOverride_ >= 0 ? zOrderOverride_ : behavior_ ? behavior_->ZOrder() : type_.zOrder;
  // No draw object is requested, as Draw works from the device context alone.
  info->iidDrawObject = IID{};
  info->rcExpand = RECT{0, 0, 0, 0};
  if (type_.typeId == kBehaviorScrollBar) {
    // An unset width counts as the system width plus 1. With a system width of 17 that is 18, and
    // the right side grows by 18 - 17 + 3 = 4; a set width of 20 gives 6.
    const LONG width = scroll_.width > 0 ? scroll_.width : GetSystemMetrics(SM_CXVSCROLL) + 1;
    info->rcExpand.right = width - GetSystemMetrics(SM_CXVSCROLL) + 3;
    return S_OK;
  }
  IDispatch* element = FetchElement();
  if (!element) return S_OK;
  const std::string area = GetStyleString(element, "QORBehaviorExpandArea", "");
  if (!area.empty()) ParseStyleRect(area.c_str(), nullptr, &info->rcExpand);
  element->Release();
  return S_OK;
}

// One resize uses up at most one skip, the behaviour's before the painter's. After SkipResizes(2),
// two resizes pass and the third releases the cache.
HRESULT CQORBehaviorPainter::OnResize(SIZE) {
  // A behaviour's autosize counts its own resizes on the behaviour.
  if (behavior_ != nullptr && behavior_->TakeResizeSkip()) return S_OK;
  if (resizeSkip_ > 0) {
    --resizeSkip_;
    return S_OK;
  }
  ReleaseDrawCache();
  return S_OK;
}

void CQORBehaviorPainter::ReleaseDrawCache() {
  ++cacheReleases_;
  if (type_.typeId == kBehaviorRoundRect) {
    // Its sizes follow the box: read them again at the next pass.
    stylesChanged_ = 1;
    if (paintSite_) paintSite_->InvalidateRect(nullptr);
  }
}

// Value 0 only clears the change flag: nothing is read again and no repaint is requested.
void CQORBehaviorPainter::SetStylesDirty(LONG value, bool release) {
  if (value) {
    painted_ = false;
    if (release) ReleaseDrawCache();
    commonRead_ = false;
  }
  // Stored after ReleaseDrawCache, which sets the flag to 1 for a rounded rectangle, so that the
  // caller's value is the one that remains.
  stylesChanged_ = value;
  if (value && paintSite_) paintSite_->InvalidateRect(nullptr);
}

bool CQORBehaviorPainter::HitTest(IDispatch* element, POINT point) const {
  if (GetStyleBool(element, "HITDisabled", false)) return false;
  QORBASESKIN* skin = skin_.get();
  if (!skin) return true;  // without a skin every point hits
  // The layers are tested against the box of the latest drawing pass, which is 0 by 0 until Draw
  // has run.
  return SkinHitTestLayers(skin, point.x, point.y, box_.right, box_.bottom, skin->layerCount, 0) != 0;
}

HWND CQORBehaviorPainter::BackgroundWindow() const {
  if (browserWindow_) return browserWindow_;
  return behavior_ ? behavior_->BrowserWindow() : nullptr;
}

// Disabled is checked first, so it also overrules the scroll bar, which otherwise hits everywhere.
// While the document is not ready, hit keeps the value the caller put there.
HRESULT CQORBehaviorPainter::HitTestPoint(POINT point, BOOL* hit, LONG* partId) {
  if (partId) *partId = 0;
  if (!hit) return S_OK;
  if (disabled_) {
    *hit = FALSE;
  } else if (type_.typeId == kBehaviorScrollBar) {
    *hit = TRUE;
  } else if (behavior_ ? behavior_->DocumentReady() : documentReady_) {
    IDispatch* element = FetchElement();
    *hit = HitTest(element, point) ? TRUE : FALSE;
    if (element) element->Release();
  }
  return S_OK;
}

void CQORBehaviorPainter::ApplyForcedState() {
  // This bit lies above the low 16 bits that hold the state, so a forced state replaces the state
  // without touching it.
  constexpr DWORD kDisabledBit = 0x10000000u;
  // A behaviour's element events keep the hover, pressed and disabled flags,
  // the state word and the forced state on the behaviour: the pass draws
  // what they say.
  CQORElementBehavior::ElementEventState* shared = behavior_ ? &behavior_->EventState() : nullptr;
  if (shared) {
    hover_ = shared->hover;
    pressed_ = shared->pressed;
    disabled_ = shared->disabled;
    mouseState_ = shared->stateWord;
    forcedState_ = behavior_->ForcedState();
  }
  if (disabled_) {
    mouseState_ |= kDisabledBit;
  } else {
    mouseState_ &= ~kDisabledBit;
  }
  // Pressed wins over hover. With forced state -1, hover set, pressed clear and word 0x10000002,
  // the word becomes 0x10000001 and the forced state falls back to -2. A state of 0 or more stays
  // in force for later passes.
  if (forcedState_ != -2) {
    DWORD state;
    if (forcedState_ == -1) {
      state = pressed_ ? 2u : hover_ ? 1u : 0u;
      forcedState_ = -2;
    } else {
      state = static_cast<DWORD>(forcedState_);
    }
    mouseState_ = (mouseState_ & 0xFFFF0000u) | (state & 0xFFFFu);
  }
  // Written back so that a -1 is used up on the behaviour as well; otherwise the next call would
  // copy it in and recompute again.
  if (shared) {
    shared->stateWord = mouseState_;
    behavior_->SetForcedState(forcedState_);
  }
}

// Without a window the switch is stored but the painter is not listed, so no blink message arrives
// and the element stays visible.
void CQORBehaviorPainter::SetBlink(bool blink) {
  if (blink == blink_) return;
  if (blink_ && window_) {
    QORBlinkRemove(this);
    Release();  // the list's reference
  }
  blink_ = blink;
  if (blink_ && window_) {
    // The list's reference is taken before the painter is listed. The callback adds a further one,
    // which matches the release in BlinkMessage.
    AddRef();
    QORBlinkAdd(window_, this, [](void* painter) { static_cast<CQORBehaviorPainter*>(painter)->AddRef(); });
  } else if (!blink_) {
    // Blinking may end during the hidden phase, so the phase is cleared and a repaint requested,
    // or the element would stay invisible.
    blinkPhase_ = false;
    if (paintSite_) paintSite_->InvalidateRect(nullptr);
  }
}

// Runs once and then returns early until SetStylesDirty clears commonRead_.
void CQORBehaviorPainter::ReadCommonStyles(IDispatch* element) {
  if (commonRead_) return;
  drawEnabled_ = GetStyleBool(element, "DrawEnabled", drawEnabled_);
  // Brings in the behaviour's disabled flag first, because it is the default for the style read on
  // the next line.
  ApplyForcedState();
  const bool disabled = GetStyleBool(element, "QORDisabled", disabled_);
  // Focus is taken away only on the change from enabled to disabled, not at each reading.
  if (disabled && !disabled_) behavior_painter::ElementMethod(element, u"blur");
  disabled_ = disabled;
  // Must come before the next ApplyForcedState, which copies the behaviour's flag over disabled_
  // and would undo the value just read.
  if (behavior_) behavior_->EventState().disabled = disabled_;
  ApplyForcedState();
  SetBlink(GetStyleBool(element, "blink", false));
  ApplyForcedState();
  emptyText_ = GetStyleString(element, "EmptyText", "");
  emptyTextEnabled_ = GetStyleBool(element, "EmptyTextEnabled", false);

  badge_.text = GetStyleString(element, "BadgeText", "");
  badge_.textSize = GetStyleNumber(element, "BadgeTextSize", GetDefaultFontSize());
  badge_.fontName = GetStyleString(element, "BadgeTextFont", GetDefaultFontName());
  // The default radius follows the text size: size 10 gives 10 + 5 + 1 = 16.
  badge_.radius = GetStyleNumber(element, "BadgeRoundedCorners", badge_.textSize + badge_.textSize / 2 + 1);
  // The mask and the colours are read within 128 characters.
  const std::string mask = GetStyleString(element, "BadgeRoundedCornersMask", "1111").substr(0, 128);
  ParseBadgeCornerMask(mask.c_str(), badge_.radius, badge_.corners);
  badge_.lineColor = GetStyleColor(element, "BadgeLineColor", 0xFFFFFFFFu);
  badge_.lineSize = GetStyleNumber(element, "BadgeLineSize", 0);
  badge_.foreColor = GetStyleColor(element, "BadgeForeColor", 0xFFE0E0E0u);
  badge_.backColor = GetStyleColor(element, "BadgeBackColor", 0xFFFF0000u);
  badge_.alignment = GetStyleString(element, "BadgeAlignment", "");
  commonRead_ = true;
}

// The element fetched here holds a reference, so each return after this point has to release it.
HRESULT CQORBehaviorPainter::Draw(RECT bounds, RECT update, LONG, HDC dc, void*) {
  IDispatch* element = FetchElement();
  if (!element) return S_OK;
  box_ = RECT{0, 0, bounds.right - bounds.left, bounds.bottom - bounds.top};
  if (box_.right <= 0 || box_.bottom <= 0) {
    element->Release();
    return S_OK;
  }
  // Shifted but not clipped: bounds (100, 50, 300, 90) and update (150, 40, 250, 70) give a box of
  // 200 by 40 and an update of (50, -10, 150, 20).
  update_ = RECT{update.left - bounds.left, update.top - bounds.top, update.right - bounds.left,
                 update.bottom - bounds.top};
  ReadCommonStyles(element);
  // ReadCommonStyles usually returns at once, so hover, pressed and forced state are taken over
  // here for each pass.
  ApplyForcedState();
  // The element's events keep its draw-enabled and blink switches as script
  // changes them.
  if (behavior_) {
    // These replace the values from the style reading, so a switch changed by script takes effect
    // without the styles being read again.
    drawEnabled_ = behavior_->EventState().drawEnabled;
    SetBlink(behavior_->EventState().blink);
  }
  // Set even when drawing is switched off below: the pass counts as done once the common styles
  // are known.
  painted_ = true;
  if (!drawEnabled_) {
    element->Release();
    return S_OK;
  }
  POINT oldOrigin{0, 0};
  // Types with a local origin draw with (0, 0) at the element's corner. The old origin is restored
  // below, so no return may be added in between.
  if (type_.localOrigin) {
    GetViewportOrgEx(dc, &oldOrigin);
    SetViewportOrgEx(dc, 0, 0, nullptr);
    SetViewportOrgEx(dc, bounds.left, bounds.top, nullptr);
  }
  // The hidden phase leaves out only the type's own painting; the empty text below is still drawn.
  if (!blinkPhase_) PaintType(element, dc, bounds);
  if (emptyTextEnabled_ && !emptyText_.empty() && behavior_painter::ElementTextEmpty(element, u"innerText")) {
    // The text is centred in the client area, which leaves out borders and scroll bars, and not in
    // the full box.
    RECT rect{0, 0, behavior_painter::ElementInt(element, u"clientWidth"), behavior_painter::ElementInt(element, u"clientHeight")};
    MarkupBlend blend;
    blend.dc = dc;
    DrawTextAsMarkup(nullptr, &blend, emptyText_.c_str(), static_cast<LONG>(emptyText_.size()), &rect,
                     GetDefaultFontName(), GetDefaultFontSize(), 400, 0, kMarkupCenter | kMarkupVCenter);
  }
  if (type_.localOrigin) SetViewportOrgEx(dc, oldOrigin.x, oldOrigin.y, nullptr);
  element->Release();
  return S_OK;
}
