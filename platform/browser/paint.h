// Painting a laid-out page: litehtml's drawing callbacks land on the
// platform's GDI through PaintCanvas. Positions litehtml gives are CSS pixels;
// the canvas maps them to the device as origin + position * zoom / 100.
// Pictures (<img>, background and list images) are fetched through the
// document's URL loading and decoded once per page (PNG, JPEG, GIF, BMP).
#pragma once
#include <plat/gdi.h>
#include <plat/painter.h>

#include "platform/browser/dom.h"

#include <litehtml/litehtml.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace plat::browser {

// A sum of litehtml's int coordinates kept within +-2^30, so that the
// arithmetic that follows on it cannot overflow however large the page's
// boxes add up.
inline int CoordinateSum(long long v) { return static_cast<int>(std::clamp(v, -(1LL << 30), 1LL << 30)); }

// A painter of an element's behaviour and what it says of itself.
struct ElementPainter {
  IHTMLPainter* painter;  // not counted
  HTML_PAINTER_INFO info;
};
// The painters of the element's behaviours, in attach order (their
// information asked at the first paint and after InvalidatePainterInfo).
std::vector<ElementPainter> PaintersOf(Node* element);

struct CornerRadii;

class PaintCanvas {
 public:
  explicit PaintCanvas(DocState& doc) : doc_(doc) {}
  ~PaintCanvas();
  PaintCanvas(const PaintCanvas&) = delete;
  PaintCanvas& operator=(const PaintCanvas&) = delete;

  // Where the callbacks draw until End: the DC, the device point of CSS
  // (0, 0) and the zoom in percent.
  void Begin(HDC dc, POINT origin, LONG zoom, const RECT& update);
  void End();
  bool drawing() const { return dc_ != nullptr; }

  // A font litehtml asked for: its handle (an index, from 1) for the
  // drawing calls. The metrics are the layout's.
  litehtml::uint_ptr AddFont(const char* face, int size, int weight, litehtml::font_style italic,
                             unsigned int decoration);
  void DeleteFont(litehtml::uint_ptr font);
  // The font's metrics and a text's width through the GDI font at 100 %,
  // so that what the layout measures is what DrawText draws.
  void Metrics(litehtml::uint_ptr font, litehtml::font_metrics* fm);
  int TextWidth(const char* text, litehtml::uint_ptr font);

  void DrawText(const char* text, litehtml::uint_ptr font, const litehtml::web_color& color,
                const litehtml::position& pos);
  void DrawBackground(const litehtml::background_paint& bg);
  void DrawBorders(const litehtml::borders& borders, const litehtml::position& box);
  void DrawListMarker(const litehtml::list_marker& marker);
  // The clip of a box's overflow, its corners rounded by the radii.
  void SetClip(const litehtml::position& pos, const litehtml::border_radiuses& radius, bool validX, bool validY);
  void DelClip();
  // Scrolled boxes: the box's content is drawn moved by its scroll offset
  // (ScrollOffset; absent outside the page's own paint), while the next
  // SetClip, the box's own, is moved back by ShiftNextClip.
  std::function<POINT(Node*)> ScrollOffset;
  void ShiftNextClip(POINT by) { clipShift_ = by; }
  // Fetches and decodes the picture once; a picture that cannot be had is
  // remembered as empty. Web pictures (http, https) are downloaded on a
  // thread of their own while the page goes on without them; when one
  // arrives on the page's thread the page is laid out again and repainted.
  void LoadImage(const char* src, const char* baseurl);
  litehtml::size ImageSize(const char* src, const char* baseurl);
  // Whether the picture is settled: decoded, or known not to be had (a web
  // picture on its way is not); its size when decoded (0 x 0 otherwise).
  bool ImageSettled(const char* src, litehtml::size* size);

  // A form control's plain box at a CSS border box: a white field with a
  // one-pixel border and its text, a light grey button with its label
  // centred, a 13-pixel check box or radio circle with its mark, a list box
  // as a field with its chosen option and a grey arrow button at the right.
  enum class Control { kField, kButton, kCheck, kRadio, kSelect };
  // A field with a caret (a position in its text, -1 for none) shows it as
  // a line before that character.
  void DrawControl(Control kind, const litehtml::position& box, const std::string& text, bool checked,
                   litehtml::uint_ptr font, long caret = -1);

  // Behaviour painters. Run draws one now at the element's CSS border box:
  // Draw(bounds, update, 0, dc, null), clipped to the bounds widened by
  // rcExpand unless HTMLPAINTER_NOPHYSICALCLIP; NODC painters and empty
  // boxes are never drawn. Hold keeps one (above-flow, above-content) of
  // the element `owner` until RunHeld(owner), once its descendants are
  // drawn. Defer keeps one for after the walk; RunDeferred draws what is
  // still held, then those kept, the window-top ones last. Nothing kept
  // is drawn once a painter changed the page.
  void Run(const ElementPainter& p, const litehtml::position& box);
  void Hold(const void* owner, const ElementPainter& p, const litehtml::position& box);
  void RunHeld(const void* owner);
  void Defer(const ElementPainter& p, const litehtml::position& box);
  void RunDeferred();
  // An overlay painter (HTMLPAINTER_OVERLAY) hears OnMove with its
  // element's device rectangle when that differs from the one it heard
  // last; others nothing. Painters not met in a paint are forgotten at End.
  void Overlay(const ElementPainter& p, const litehtml::position& box);
  // While the page is drawn for a printer, overlay painters hear nothing
  // (their places on the screen stay as they were).
  void SetPrinting(bool printing) { printing_ = printing; }
  // The layout's dirty flag: once a painter changed the page, the walk
  // goes on over litehtml's boxes without reading the page's elements.
  void WatchLayout(const bool* dirty) { layoutDirty_ = dirty; }
  bool Stale() const { return layoutDirty_ && *layoutDirty_; }
  // Text of elements whose painter replaces their content is not drawn:
  // a painted element's text state while its children draw.
  void PushText(bool hidden) { textHidden_.push_back(hidden); }
  void PopText() {
    if (!textHidden_.empty()) textHidden_.pop_back();
  }

  // A scroll bar in a CSS rectangle (vertical or horizontal): a light
  // track with a grey thumb whose length and place show the client part
  // and the offset of the content.
  void DrawScrollBar(const litehtml::position& track, bool vertical, long long content, long long client,
                     long long offset);

  // Whether the picture of the source is known not to be had (neither
  // decoded nor on its way).
  bool BrokenImage(const char* src, const char* baseurl);
  // The mark of a picture that cannot be had, over its CSS rectangle: a
  // grey frame with a small picture box (a red cross on white) inside at
  // its top left, cut to the rectangle.
  void DrawBrokenImage(const litehtml::position& box);

  // The options of an open list box in a CSS rectangle: a white list in a
  // frame, a row each of `row` pixels, the chosen one highlighted.
  void DrawOptionList(const litehtml::position& box, const std::vector<std::string>& texts, int chosen,
                      litehtml::uint_ptr font, int row);

  // Device rectangle of a CSS rectangle (edges within +-2^29).
  RECT Device(long long x, long long y, long long width, long long height) const;

 private:
  struct Font {
    std::string face;
    int size = 16;
    int weight = 400;
    bool italic = false;
    unsigned int decoration = 0;
    HFONT gdi = nullptr;  // made at the zoom of gdiZoom
    LONG gdiZoom = 0;
    HFONT measure = nullptr;  // at 100 %
  };
  struct Image {
    HBITMAP bitmap = nullptr;
    int width = 0, height = 0;
    bool alpha = false;
    bool waiting = false;  // a web picture not yet arrived
  };
  Image* FindImage(const char* src, const char* baseurl);
  static void DecodeImage(const std::string& bytes, Image* image);
  void FetchWebImage(const std::u16string& url);
  void WebImageArrived(const std::u16string& url, const std::string& bytes);
  // Shared with the download threads; cleared when the canvas goes.
  struct WebImages {
    PaintCanvas* canvas = nullptr;  // read on the page's thread only
  };
  std::shared_ptr<WebImages> web_;
  HFONT FontAtZoom(litehtml::uint_ptr font);
  void Fill(const RECT& r, const litehtml::web_color& color);
  // Borders with rounded corners or styles other than solid, a pixel row
  // at a time (device rectangle, device radii).
  void DrawStyledBorders(const litehtml::borders& b, const RECT& outer, const CornerRadii& radii);
  POINT clipShift_{0, 0};
  void Blit(const Image& image, long long x, long long y, int width, int height);

  struct Deferred {
    IHTMLPainter* painter;  // counted
    HTML_PAINTER_INFO info;
    litehtml::position box;
    const void* owner = nullptr;  // held until that element's descendants are drawn
  };
  std::vector<Deferred> held_;
  DocState& doc_;
  HDC dc_ = nullptr;
  RECT update_{0, 0, 0, 0};
  std::vector<Deferred> deferred_;
  // Where each overlay painter heard its element last, and those met in
  // this paint (the keys are never used as pointers).
  std::map<const void*, RECT> overlayAt_;
  std::vector<const void*> overlaySeen_;
  std::vector<bool> textHidden_;
  const bool* layoutDirty_ = nullptr;
  bool printing_ = false;
  HDC imageDc_ = nullptr;
  HDC measureDc_ = nullptr;
  HFONT FontAt(litehtml::uint_ptr font, LONG zoom);
  POINT origin_{0, 0};
  LONG zoom_ = 100;
  std::vector<int> saved_;  // SaveDC levels of set_clip
  std::vector<std::unique_ptr<Font>> fonts_;
  std::map<std::u16string, Image> images_;  // by absolute URL
};

// Paints the page (laid out first when it needs it) into the DC: the
// viewport's CSS (0, 0) at `origin` in the DC's logical units, scrolled by
// the document's scroll offsets and scaled by the view's zoom, clipped to
// `update` (logical units). litehtml's own draw walk does the work.
void PaintPage(DocState& doc, HDC dc, POINT origin, const RECT& update);
// Exposed for tests and benchmarks: litehtml's own draw of the laid-out
// page into the DC at (0, 0), through the page's container (the same
// callbacks), without scrolling or clipping.
void DrawLayoutAlone(DocState& doc, HDC dc);

}  // namespace plat::browser
