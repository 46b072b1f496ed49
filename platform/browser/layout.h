// Layout of a page: litehtml's `render` over the document's elements and
// text at the control's width, run lazily (before a geometry read, a hit
// test or painting) after the DOM, a style or the view changed. The
// geometry members of elements and hit testing read litehtml's boxes; the
// engine keeps the scroll offsets of overflow scroll/auto boxes, which
// litehtml has none of.
#pragma once
#include "platform/browser/dom.h"

#include <memory>

namespace litehtml {
class element;
}  // namespace litehtml

namespace plat::browser {

class PageLayout;

// The control's client area in device pixels and its optical zoom in
// percent; layout runs at width * 100 / zoom CSS pixels. Values are kept
// within the pixel range the layout takes.
void SetLayoutView(DocState& doc, LONG width, LONG height, LONG zoomPercent);
// Whether the page shows a vertical scroll bar at the view's right edge
// when it is taller than the view (it is then laid out beside the bar).
void AllowPageScrollBar(DocState& doc, bool allowed);
// The DOM or a style changed: the next read lays the page out again.
void MarkLayoutDirty(DocState& doc);
// Runs a pending pass now (before painting). A pass asked for while one
// runs is not nested: it is marked for the next read.
void EnsureLayout(DocState& doc);

// How a document of width x height CSS pixels goes onto sheets whose
// printable area is areaWidth x areaHeight device pixels: scaled down (never
// up, to 10 % at least) to the area's width, and cut into pages of
// pageHeight CSS pixels; at least one page, at most kMaxPrintPages.
inline constexpr int kMaxPrintPages = 1000;
struct PrintCut {
  LONG zoom = 100;
  long long pageHeight = 1;
  int pages = 1;
};
PrintCut CutPrintPages(long long width, long long height, LONG areaWidth, LONG areaHeight);
// Draws the document onto a printer DC whose document has started: laid
// out for the occasion at the width of `area` (device pixels of the sheet,
// taken as CSS pixels at 100 %), unscrolled, one StartPage/EndPage per page,
// each page's part of the document in `area`; then laid out again for the
// view, with no resize or move events for either pass. The number of pages,
// -1 when the DC refused a page or the document closed meanwhile.
int PrintPages(DocState& doc, HDC dc, const RECT& area);

// The geometry members of an element, in CSS pixels.
struct ElementGeometry {
  LONG offsetLeft = 0, offsetTop = 0, offsetWidth = 0, offsetHeight = 0;
  Node* offsetParent = nullptr;  // not counted
  LONG clientLeft = 0, clientTop = 0, clientWidth = 0, clientHeight = 0;
  LONG scrollLeft = 0, scrollTop = 0, scrollWidth = 0, scrollHeight = 0;
  RECT client{};  // the border box in the viewport (getBoundingClientRect)
};
// False (all zeros) when the element has no box: outside the document or
// not displayed.
bool ReadGeometry(DocState& doc, Node* element, ElementGeometry* out);
// Whether the element has a box that is displayed and visible.
bool IsShown(DocState& doc, Node* element);
// Writes scrollLeft (horizontal) or scrollTop; the value is clamped to the
// box's content and kept only for overflow scroll/auto boxes and the
// document element (the viewport). Answers the value kept.
LONG SetScrollOffset(DocState& doc, Node* element, bool horizontal, LONG value);

// SetScrollOffset, then onscroll (window.onscroll for the document
// element) when the offset moved; scrolling done by a scroll handler fires
// no further scroll events. Answers the value kept.
LONG ScrollElement(DocState& doc, Node* element, bool horizontal, LONG value);

// What a behaviour painter says about a point in its element.
enum class PainterHit { kNotAsked, kHit, kMiss };
// Behaviour painters take part in hit testing through this hook: the
// widening of an element's box (rcExpand) and, for painters that test
// hits, the answer for an element-local point.
class HitTestHook {
 public:
  virtual ~HitTestHook() = default;
  // The painter's rcExpand of the element (all zero when it has none).
  virtual RECT Expand(Node* element) = 0;
  // kNotAsked when no painter of the element tests hits.
  virtual PainterHit HitTestPoint(Node* element, POINT local) = 0;
};
// Installs the hook of the page (not owned); with null, the behaviours'
// painters answer (their rcExpand, and HitTestPoint for those with
// HTMLPAINTER_HITTEST).
void SetHitTestHook(DocState& doc, HitTestHook* hook);

// The element under a viewport point in CSS pixels, topmost first; null
// outside every box. Not counted.
Node* ElementFromPoint(DocState& doc, LONG x, LONG y);
// The same for a point of the control's client area in device pixels.
Node* ElementFromDevicePoint(DocState& doc, LONG x, LONG y);

// Mouse input of the control's "Internet Explorer_Server" window
// (WM_MOUSEMOVE, WM_LBUTTONDOWN/UP, WM_LBUTTONDBLCLK, WM_RBUTTONDOWN/UP,
// WM_MOUSELEAVE, WM_MOUSEWHEEL) at a client point in device pixels, with
// the message's wParam (MK_ key flags; the wheel's delta in its high word)
// and the point on the screen: mouseover and mouseout when
// the element under it changes (litehtml's :hover follows), then
// mousemove, mousedown, mouseup, click (down and up on one element; a
// check box or radio button changes before it and back when a handler
// cancels it, submit buttons and links act after it unless cancelled),
// dblclick or contextmenu; the wheel scrolls the
// innermost box under the point that can move that way (else the
// document) by three lines a notch.
void MouseInput(DocState& doc, UINT message, POINT client, POINT screen, WPARAM keys);
// An IMG element's picture: false while it is on its way (complete is
// false); its natural size once decoded (0 x 0 when it cannot be had).
bool ImageOf(DocState& doc, Node* image, LONG* width, LONG* height);
// element.click(): the click event at the element (no mouse position),
// with the changes and default actions of a click of the mouse.
void ClickElement(DocState& doc, Node* element);
// The system cursor id at a client point in device pixels (Document::CursorAt).
unsigned CursorAt(DocState& doc, POINT client);
// The title at a client point in device pixels (Document::TitleAt).
std::u16string TitleAt(DocState& doc, POINT client, const void** owner);
// The address of the link at a client point in device pixels, resolved
// against the page (Document::LinkAt); empty off links.
std::u16string LinkAt(DocState& doc, POINT client);
// The element under the mouse; null for none. Not counted.
Node* HoverElement(DocState& doc);
// A key at a list box showing its options: Up, Down, Home and End move the
// highlight, Return chooses the highlighted option (onchange when it
// differs) and closes the list, Escape closes it unchanged. False when the
// list is not open or the key is none of these.
bool OpenListKey(DocState& doc, Node* list, LONG vk);
// setCapture: mouse events go to the element (while it is in the page),
// wherever the point is; null (releaseCapture) ends it. The element that
// loses the capture gets onlosecapture.
void SetMouseCapture(DocState& doc, Node* element);
Node* MouseCapture(DocState& doc);

// Exposed for tests: numbers of CSS text beyond 2^24 written as 2^24 (the
// layout's bound on lengths from the page).
std::string ClampLengths(const std::string& text);
// Exposed for tests and benchmarks: the litehtml element laid out for a
// DOM element (null without one) and the page's litehtml document root.
std::shared_ptr<litehtml::element> LayoutElementOf(DocState& doc, Node* element);
std::shared_ptr<litehtml::element> LayoutRoot(DocState& doc);
// The name of the attribute that ties litehtml elements to DOM elements.
inline constexpr char kLayoutIdAttribute[] = "qorhs-box";

}  // namespace plat::browser
