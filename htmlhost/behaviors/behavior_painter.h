// The painter face of an element behaviour: how the behaviour paints
// (flags, z-order, the area it reaches beyond its element), the drawing pass
// with the common properties every painted behaviour reads first, the
// painters of the colour fill, rounded rectangle, scroll bar, audio meter
// and audio scope types, the resize rule and the hit test.
//
// All entry points run on the thread of the document that hosts the element
// and always answer S_OK.
#pragma once
#include <plat/painter.h>
#include <plat/types.h>

#include <atomic>
#include <memory>
#include <string>

#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_scope.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "startup/skinrecord.h"
#include "ui/desktop_motion.h"

struct IElementBehaviorSite;

namespace behavior_painter {
// A property of the element (VT_EMPTY when it has none); the caller clears it.
VARIANT ElementProperty(IDispatch* element, const char16_t* name);
// An integer property of the element (0 when it has none).
LONG ElementInt(IDispatch* element, const char16_t* name);
// Whether a text property of the element is empty or absent.
bool ElementTextEmpty(IDispatch* element, const char16_t* name);
}  // namespace behavior_painter

// Fill descriptor of the scroll bar's track and thumb.
struct ColorPair {
  bool solid = false;
  DWORD first = 0;
  bool gradient = false;
  DWORD second = 0;
};
// A text without a blank: solid, first colour; with one: first colour before
// it, second after it, both flags set. Colours with alpha.
void ParseColorPair(const char* text, ColorPair* pair);

// Badge corner radii of a mask: '0' 0, '1' the radius, '2' half, '3' a
// third, '4' a quarter; other characters skipped; at most four corners.
void ParseBadgeCornerMask(const char* mask, int radius, int corners[4]);

// Reads the image family of the variant ("image-file", offsets, size,
// index, area, alignment, position) into the image record; false, with
// nothing read, when the element names no image file.
bool ReadBehaviorImage(IDispatch* element, const char* variant, SkinImageRef* image);

// Gives every loaded image of the skin (its layers' and its five own) a new
// empty handle, so that the next SkinLoadImages loads them again.
void SkinDropCachedImages(QORBASESKIN* skin);

// Layout codes of the meter's orientations.
inline constexpr DWORD kMeterTopBottom = 0x81200000u;
inline constexpr DWORD kMeterBottomTop = 0x81700000u;
inline constexpr DWORD kMeterLeftRight = 0x80600000u;
inline constexpr DWORD kMeterRightLeft = 0x80B00000u;
// The filled part of a W x H meter at a level in percent for an orientation
// code; empty for another orientation.
RECT MeterFilledPart(DWORD orientation, LONG level, LONG width, LONG height);

class CQORBehaviorPainter final : public IHTMLPainter, public IHTMLPainterOverlay {
 public:
  // The painter of a behaviour of that type and style variant on the
  // element of the site; the paint site, when given, gets repaint requests.
  CQORBehaviorPainter(const BehaviorTypeInfo& type, const std::string& variant, IElementBehaviorSite* site,
                      IHTMLPaintSite* paintSite);
  // The painter of a behaviour: its type, z-order and variant, the site's
  // paint site, and its document-ready flag for hit tests. Null for a type
  // the factory does not know.
  static CQORBehaviorPainter* ForBehavior(CQORElementBehavior* behavior, IElementBehaviorSite* site);
  CQORBehaviorPainter(const CQORBehaviorPainter&) = delete;
  CQORBehaviorPainter& operator=(const CQORBehaviorPainter&) = delete;

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT Draw(RECT bounds, RECT update, LONG drawFlags, HDC dc, void* drawObject) override;
  // Skipped (and the skip count lowered) while autosize owns the resize;
  // otherwise the drawing cache is released.
  HRESULT OnResize(SIZE size) override;
  HRESULT GetPainterInfo(HTML_PAINTER_INFO* info) override;
  HRESULT HitTestPoint(POINT point, BOOL* hit, LONG* partId) override;
  // The element moved in the view (the page scrolled, the layout changed):
  // a "QORContainer" whose element and ancestors are shown places its
  // child window over the element. The device rectangle is not used.
  HRESULT OnMove(RECT device) override;

  // Autosize raises this before it resizes the element.
  void SkipResizes(LONG count) { resizeSkip_ += count; }
  // Marks the styles for re-reading (value not 0: the painted and
  // common-styles flags cleared, the cache released when asked, the element
  // invalidated on the paint site).
  void SetStylesDirty(LONG value, bool release);
  void ReleaseDrawCache();
  // The window of the container: blinking elements are listed with it.
  void SetWindow(HWND window) { window_ = window; }
  // The hidden phase of blinking (set by the container's blink message).
  void SetBlinkPhase(bool hidden) { blinkPhase_ = hidden; }
  // The container's blink message: the phase stored and the element
  // repainted; the reference the message carries is released.
  static LRESULT BlinkMessage(HWND window, WPARAM phase, LPARAM painter);
  // The behaviour goes: out of the blink list (its reference released).
  void StopBlink();
  void SetDocumentReady(bool ready) { documentReady_ = ready; }
  void SetHover(bool hover) { hover_ = hover; }
  void SetPressed(bool pressed) { pressed_ = pressed; }
  // -1 recomputes once from hover and pressed, -2 none, else a forced state.
  void SetForcedState(LONG state) { forcedState_ = state; }
  // The browser window a window background is painted behind (the
  // behaviour's own browser window when the painter was made for one).
  void SetBrowserWindow(HWND window) { browserWindow_ = window; }
  // The level meter's report in percent (-1 before the first).
  void SetMeterLevel(LONG level) { meter_.level = level; }

  // ---- what the pass read (tests and the host's members) ----
  bool Painted() const { return painted_; }
  bool StylesChanged() const { return stylesChanged_ != 0; }
  bool CommonStylesRead() const { return commonRead_; }
  bool DrawEnabled() const { return drawEnabled_; }
  bool Disabled() const { return disabled_; }
  bool Blink() const { return blink_; }
  DWORD MouseState() const { return mouseState_; }
  LONG CacheReleases() const { return cacheReleases_; }
  const std::string& EmptyText() const { return emptyText_; }
  bool EmptyTextEnabled() const { return emptyTextEnabled_; }
  struct Badge {
    std::string text, fontName, alignment;
    int textSize = 0, radius = 0, corners[4] = {0, 0, 0, 0}, lineSize = 0;
    DWORD foreColor = 0, backColor = 0, lineColor = 0;
  };
  const Badge& BadgeFields() const { return badge_; }
  LONG ScrollBarWidth() const { return scroll_.width; }
  ScopeState* Scope() { return scope_.get(); }
  // The frame animation of an animated image (null for other types): the
  // behaviour sets its playing flag and play counter.
  MotionRecord* Motion() { return motion_; }
  // "QORPlay" of an animated image: one more play request, and the frame
  // timer restarted when the strip has a frame rate. False without a record.
  bool PlayMotion();
  // "QORStop": one play request less (never below 0); at 0 the playing flag
  // goes, the frame timer stops and a stop frame (0 or more) is shown. False
  // without a record.
  bool StopMotion();
  // The element's skin: the skinned types paint through it.
  void SetSkin(const SharedHandle<QORBASESKIN>& skin) { skin_ = skin; }
  // The label text read for the skin (qorLabel, else -qor-{variant}-label).
  const std::string& Label() const { return label_; }

 private:
  ~CQORBehaviorPainter();
  IDispatch* FetchElement() const;
  void ReadCommonStyles(IDispatch* element);
  void ApplyForcedState();
  // Starts or stops blinking (the window's blink list holds a reference).
  void SetBlink(bool blink);
  bool HitTest(IDispatch* element, POINT point) const;
  void PaintType(IDispatch* element, HDC dc, const RECT& bounds);
  void PaintRoundFill(IDispatch* element, HDC dc);
  void PaintRoundRect(IDispatch* element, HDC dc);
  void PaintScrollBar(IDispatch* element, HDC dc);
  void PaintAudioMeter(IDispatch* element, HDC dc, const RECT& bounds);
  bool ReadMotion(IDispatch* element);
  void ReadLabel(IDispatch* element);
  // The skinned readers: on a style change the cached images go, the label
  // and the type's own step are read and the images load again.
  void ReadSkinnedStyle(IDispatch* element);
  void PaintProgress(IDispatch* element, HDC dc);
  // Under the skin's lock: the element's own state word and, for a check box
  // or radio button, its own state set go into the skin, which elements and
  // windows of one class share, and the skin draws over the box. Whatever
  // another user of the class left there does not show.
  void PaintOwnState(HDC dc, LONG width, LONG height);
  void PaintText(IDispatch* element, HDC dc);
  void PaintWindowBackground(HDC dc);
  // The update rectangle cut to the element's box (empty when outside).
  RECT UpdateInBox() const;
  HWND BackgroundWindow() const;
  void ReadImageStep(IDispatch* element);
  // Cuts the skin's layers from one vertical strip named by the image
  // family: 0 only when the first layer's image cannot be parsed.
  LONG ReadLayers(IDispatch* element);
  // A web address of the image family becomes the behaviour's downloaded
  // picture once it arrived; until then it is fetched (once per address)
  // and the image stays empty.
  void ResolveWebImage(SkinImageRef* image);
  void PaintAnimatedImage(IDispatch* element, HDC dc);

  std::atomic<LONG> refs_{1};
  BehaviorTypeInfo type_;
  std::string variant_;
  IElementBehaviorSite* site_ = nullptr;
  IHTMLPaintSite* paintSite_ = nullptr;
  CQORElementBehavior* behavior_ = nullptr;  // one reference, when made for a behaviour
  HWND window_ = nullptr;
  HWND browserWindow_ = nullptr;

  RECT box_{};     // (0, 0, bounds width, bounds height)
  RECT update_{};  // the update rectangle in element coordinates
  LONG stylesChanged_ = 1;
  std::string webImage_;  // the web picture asked for, empty for none
  bool painted_ = false;
  bool commonRead_ = false;
  bool drawEnabled_ = true;
  bool disabled_ = false;
  bool blink_ = false;
  bool blinkPhase_ = false;
  bool documentReady_ = false;
  bool hover_ = false, pressed_ = false;
  LONG forcedState_ = -2;
  DWORD mouseState_ = 0;
  LONG resizeSkip_ = 0;
  LONG cacheReleases_ = 0;
  std::string emptyText_;
  bool emptyTextEnabled_ = false;
  Badge badge_;

  RoundFillStyle fill_;
  TextStyle text_;
  RoundRectStyle roundRect_;
  struct ScrollBar {
    LONG width = 0;
    int corners = 0;
    ColorPair track, thumb;
  } scroll_;
  struct Meter {
    std::string imagePath;  // "ImagePath": image mode when not empty
    DWORD barColor = 0xFFFFFFFFu;
    int corners = 0;
    DWORD orientation = 0;
    LONG level = -1;
  } meter_;
  std::unique_ptr<ScopeState> scope_;
  // The strip is held here (the image cache shares it); the record keeps no
  // bitmap of its own.
  SharedHandle<QORBASESKIN> skin_;
  std::string label_;
  LONG percentLayer_ = 1;
  const char* ownStateSet_ = nullptr;  // a check box's or radio's set, else none
  LONG zOrderOverride_ = -1;  // 4 once the element shows its picture itself
  MotionRecord* motion_ = nullptr;
  MotionHolder holder_;
  SharedHandle<SkinImage> motionImage_;
  SharedHandle<SkinImage> meterImage_;  // the level meter's picture in image mode
};
