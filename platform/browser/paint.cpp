// litehtml's drawing callbacks on the platform's GDI.
#include "platform/browser/paint.h"

#include "platform/browser/layout.h"

#include <plat/webfetch.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat::browser {

// Corner radii in device pixels (x then y of top-left, top-right,
// bottom-right, bottom-left), cut down together where two corners would
// overlap along a side.
struct CornerRadii {
  // Zeros mean square corners, so a default-built value describes a plain rectangle.
  double r[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  bool Any() const {
    for (double v : r)
      if (v > 0) return true;
    return false;
  }
};

namespace {

// A COLORREF holds red in the lowest byte, then green, then blue. Alpha is dropped here, so Fill
// deals with translucency before it calls this, and text comes out opaque.
COLORREF ColorOf(const litehtml::web_color& c) {
  return static_cast<COLORREF>(c.red | (c.green << 8) | (c.blue << 16));
}

// The kind of a picture from its first bytes.
HBITMAP DecodePicture(const std::string& bytes, bool* alpha) {
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  // Capped so that the cast to DWORD cannot wrap a length above 4 GB to a small one.
  const auto size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 0x7FFFFFFF));
  BOOL hasAlpha = FALSE;
  HBITMAP bitmap = nullptr;
  *alpha = false;
  // In this chain the length is tested before the bytes are read, so a short or empty string falls
  // through to a null bitmap instead of being read past its end.
  if (size >= 8 && std::memcmp(data, "\x89PNG", 4) == 0) {
    bitmap = DecodePNGToBitmap(data, size, &hasAlpha);
  } else if (size >= 6 && std::memcmp(data, "GIF8", 4) == 0) {
    // The four bytes compared are common to GIF87a and GIF89a, so both versions come here.
    bitmap = DecodeGIFToBitmap(data, size, &hasAlpha);
  } else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8) {
    // The JPEG and BMP decoders report no alpha, so hasAlpha keeps its FALSE and Blit will copy
    // the picture without blending.
    bitmap = DecodeJPEGToBitmap(data, size);
  } else if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
    bitmap = LoadBMPFromBuffer(data, size);
  }
  *alpha = hasAlpha != FALSE;
  // Null when no signature matched or the decoder gave nothing. Otherwise the caller owns the
  // bitmap: DecodeImage puts it in an Image, and the canvas deletes it in its destructor.
  return bitmap;
}

// Scales the CSS radii to device pixels, then shrinks them by one common factor until the two
// corners on a side fit it. With a width of 100 and top radii of 80 and 80 the factor is 100 / 160
// = 0.625, which leaves 50 and 50.
CornerRadii ScaledRadii(const litehtml::border_radiuses& b, LONG zoom, double width, double height) {
  CornerRadii c;
  const int v[8] = {b.top_left_x,     b.top_left_y,     b.top_right_x,   b.top_right_y,
                    b.bottom_right_x, b.bottom_right_y, b.bottom_left_x, b.bottom_left_y};
  for (int i = 0; i < 8; ++i) c.r[i] = std::max(0, v[i]) * static_cast<double>(zoom) / 100.0;
  double f = 1;
  auto fit = [&f](double side, double a, double b2) {
    // The smallest factor over the four sides wins. A side of zero or negative length gives 0,
    // which turns the corners square; the test on a + b2 keeps the division away from zero.
    if (a + b2 > side && a + b2 > 0) f = std::min(f, std::max(0.0, side) / (a + b2));
  };
  // Index pairs that share a side: x radii 0 and 2 on top, 6 and 4 at the bottom; y radii 1 and 7
  // on the left, 3 and 5 on the right.
  fit(width, c.r[0], c.r[2]);
  fit(width, c.r[6], c.r[4]);
  fit(height, c.r[1], c.r[7]);
  fit(height, c.r[3], c.r[5]);
  // One factor for the eight values keeps the proportions of the corners to each other, rather
  // than squashing only the pair that was too long.
  for (double& x : c.r) x *= f;
  return c;
}

// The inner radii of a border: each less the widths of its sides.
CornerRadii InnerRadii(const CornerRadii& o, double l, double t, double r, double b) {
  CornerRadii c;
  // Matches the order of r: an x radius loses the left or right width, a y radius the top or
  // bottom one. An outer radius of 10 inside a border of 4 leaves 6; inside a border of 12 it
  // stops at 0, a square inner corner.
  const double w[8] = {l, t, r, t, r, b, l, b};
  for (int i = 0; i < 8; ++i) c.r[i] = std::max(0.0, o.r[i] - w[i]);
  return c;
}

// The pixels of row `y` (device) whose centres lie in the rounded
// rectangle: [*x0, *x1); false when the row misses it.
bool RoundedSpan(const RECT& box, const CornerRadii& c, int y, int* x0, int* x1) {
  // Rows are judged at their centre, so a row belongs to the half-open range top to bottom, and
  // boxes that touch do not both claim it.
  const double cy = y + 0.5;
  if (cy < box.top || cy >= box.bottom) return false;
  // How far a corner pushes the row's end inwards. d is the distance of the row from the ellipse's
  // centre towards the edge; at d <= 0 the row is past the curve. For radii of 10 the first row
  // has d = 9.5, q = 0.95 and an inset of about 6.88, so the span starts at pixel 7, whose centre
  // 7.5 is the first one inside.
  auto inset = [cy](double rx, double ry, double edgeY, bool top) {
    if (rx <= 0 || ry <= 0) return 0.0;
    const double d = top ? edgeY + ry - cy : cy - (edgeY - ry);
    if (d <= 0) return 0.0;
    const double q = d / ry;
    return rx * (1.0 - std::sqrt(std::max(0.0, 1.0 - q * q)));
  };
  // The top and the bottom corner of a side are both asked and the larger inset is taken; a corner
  // whose curve does not reach the row answers 0.
  const double left =
      box.left + std::max(inset(c.r[0], c.r[1], box.top, true), inset(c.r[6], c.r[7], box.bottom, false));
  const double right =
      box.right - std::max(inset(c.r[2], c.r[3], box.top, true), inset(c.r[4], c.r[5], box.bottom, false));
  *x0 = static_cast<int>(std::ceil(left - 0.5));
  *x1 = static_cast<int>(std::ceil(right - 0.5));
  // The ends are written even when the span is empty, but they stay untouched when the row lies
  // outside the box, so callers must look at the result first.
  return *x1 > *x0;
}

// The rounded rectangle (logical) as a region in device coordinates of the
// DC, within the DC's clip (the region only ever narrows it); rows of one
// span are joined.
HRGN RoundedRegion(HDC dc, const RECT& box, const CornerRadii& c) {
  // Regions are given in device coordinates while the box and the clip box are logical ones, so
  // the viewport origin is added when a band is made. With an origin of 5, a span from 10 to 20
  // becomes 15 to 25. Only the origin is allowed for, not a scaling of the DC.
  POINT org{0, 0};
  GetViewportOrgEx(dc, &org);
  HRGN all = CreateRectRgn(0, 0, 0, 0);
  RECT clip{};
  // The empty region goes back on an error; combined with RGN_AND it lets nothing through. In
  // every case the caller has to delete the region.
  if (GetClipBox(dc, &clip) == RGN_ERROR) return all;
  // Limiting the rows to the clip bounds the loop by what is visible, even when the box itself
  // reaches far beyond the screen.
  const int top = std::max<int>(box.top, clip.top), bottom = std::min<int>(box.bottom, clip.bottom);
  int spanTop = top, s0 = 0, s1 = 0;
  bool open = false;
  // Turns the open band, rows spanTop up to but not including end, into one rectangle of the
  // region. It does nothing when no band is open, so the last call after the loop needs no test.
  auto flush = [&](int end) {
    if (!open) return;
    HRGN band = CreateRectRgn(s0 + org.x, spanTop + org.y, s1 + org.x, end + org.y);
    CombineRgn(all, all, band, RGN_OR);
    DeleteObject(band);
    open = false;
  };
  for (int y = top; y < bottom; ++y) {
    int x0 = 0, x1 = 0;
    bool in = RoundedSpan(box, c, y, &x0, &x1);
    x0 = std::max<int>(x0, clip.left);
    x1 = std::min<int>(x1, clip.right);
    in = in && x1 > x0;
    // A band ends when the row is empty or its span differs from the band's. The straight middle
    // of a box thus costs one rectangle, and only the curved rows add more.
    if (open && (!in || x0 != s0 || x1 != s1)) flush(y);
    if (in && !open) {
      spanTop = y;
      s0 = x0;
      s1 = x1;
      open = true;
    }
  }
  flush(bottom);
  return all;
}

// The dark tone of a bevel is two thirds of each colour channel, so 192 becomes 128. Alpha is
// kept, and the light tone is the colour itself.
litehtml::web_color Shaded(const litehtml::web_color& c, bool dark) {
  if (!dark) return c;
  return litehtml::web_color(static_cast<litehtml::byte>(c.red * 2 / 3), static_cast<litehtml::byte>(c.green * 2 / 3),
                             static_cast<litehtml::byte>(c.blue * 2 / 3), c.alpha);
}

// Web pictures larger than this are not taken.
constexpr size_t kMaxWebPicture = 32u << 20;

// The request of an http or https picture: redirects only to those, bounded
// in time and size (the internet layer checks certificates and sends the
// cookie jar's cookies).
plat::inet::WebRequest WebPictureRequest(const std::u16string& url, const std::u16string& page,
                                         const std::u16string& userAgent) {
  plat::inet::WebRequest request = WebPartRequest(url, page, userAgent);
  request.maxBytes = kMaxWebPicture;
  request.maxRedirects = 5;
  request.timeoutSeconds = 120;
  return request;
}

// Only the first eight characters are lowered, and only ASCII letters, which is enough to compare
// the scheme without regard to case. Other schemes go through the document's own Fetch in
// FindImage.
bool IsWebUrl(const std::u16string& url) {
  std::u16string head = url.substr(0, 8);
  for (char16_t& c : head) c = c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  return head.compare(0, 7, u"http://") == 0 || head == u"https://";
}

}  // namespace

// Transfers still under way hold the shared web_ state, not the canvas. Clearing its pointer first
// makes a late answer do nothing instead of calling into a destroyed object.
PaintCanvas::~PaintCanvas() {
  if (web_) web_->canvas = nullptr;
  for (auto& f : fonts_) {
    if (f && f->gdi) DeleteObject(f->gdi);
    if (f && f->measure) DeleteObject(f->measure);
  }
  if (measureDc_) DeleteDC(measureDc_);
  // Blit puts the old bitmap back after use, so none of these is still selected into imageDc_ when
  // it is deleted.
  for (auto& i : images_)
    if (i.second.bitmap) DeleteObject(i.second.bitmap);
  if (imageDc_) DeleteDC(imageDc_);
}

// Sets up one paint: the drawing methods do nothing until a DC is set here, and End has to follow.
// The DC stays the caller's. Zoom is in percent, limited to 10 to 1000.
void PaintCanvas::Begin(HDC dc, POINT origin, LONG zoom, const RECT& update) {
  dc_ = dc;
  origin_ = origin;
  zoom_ = std::clamp<LONG>(zoom, 10, 1000);
  update_ = update;
  // Levels saved on an earlier DC mean nothing on this one, so they are dropped without being
  // restored.
  saved_.clear();
  textHidden_.clear();
  SetBkMode(dc_, TRANSPARENT);
}

// Closes the paint. Clips left open are undone while dc_ is still set, because DelClip does
// nothing without it, and painters that were held or deferred but not run give back the reference
// taken for them.
void PaintCanvas::End() {
  while (!saved_.empty()) DelClip();
  for (Deferred& d : held_) d.painter->Release();
  held_.clear();
  for (Deferred& d : deferred_) d.painter->Release();
  deferred_.clear();
  textHidden_.clear();
  // Overlays not met in this paint are forgotten, so one that comes back is told its place again
  // even if it did not move. A print pass skips this: Overlay records nothing while printing, and
  // the whole table would be emptied.
  for (auto it = overlayAt_.begin(); !printing_ && it != overlayAt_.end();) {
    if (std::find(overlaySeen_.begin(), overlaySeen_.end(), it->first) == overlaySeen_.end())
      it = overlayAt_.erase(it);
    else
      ++it;
  }
  overlaySeen_.clear();
  dc_ = nullptr;
}

// Draws one painter in its element's box. SaveDC and RestoreDC around the call undo whatever the
// painter selects or clips. A painter that asks for no DC, or a box that is empty at this zoom, is
// passed over.
void PaintCanvas::Run(const ElementPainter& p, const litehtml::position& box) {
  if (!dc_ || !p.painter || (p.info.lFlags & HTMLPAINTER_NODC)) return;
  const RECT bounds = Device(box.x, box.y, box.width, box.height);
  if (bounds.right <= bounds.left || bounds.bottom <= bounds.top) return;
  const int saved = SaveDC(dc_);
  if (!(p.info.lFlags & HTMLPAINTER_NOPHYSICALCLIP)) {
    // The clip is the box widened by the margins the painter asked for, taken as device pixels
    // without zooming them.
    const RECT& e = p.info.rcExpand;
    IntersectClipRect(dc_, bounds.left - e.left, bounds.top - e.top, bounds.right + e.right, bounds.bottom + e.bottom);
  }
  IHTMLPainter* painter = p.painter;
  // A reference of its own keeps the painter alive through Draw, even if that call leads to its
  // owner letting go of it.
  painter->AddRef();
  (void)painter->Draw(bounds, update_, 0, dc_, nullptr);
  painter->Release();
  RestoreDC(dc_, saved);
  SetBkMode(dc_, TRANSPARENT);
}

// Tells an overlay painter where its element is, but only when the device rectangle differs from
// the last one told, so repeated paints of an unmoved element stay silent.
void PaintCanvas::Overlay(const ElementPainter& p, const litehtml::position& box) {
  if (printing_ || !p.painter || !(p.info.lFlags & HTMLPAINTER_OVERLAY)) return;
  const RECT bounds = Device(box.x, box.y, box.width, box.height);
  const void* key = p.painter;
  // Noted before the comparison below, since an overlay that did not move must also count as seen
  // when End clears out the rest. The key is only compared as an address.
  overlaySeen_.push_back(key);
  const auto it = overlayAt_.find(key);
  if (it != overlayAt_.end() && it->second.left == bounds.left && it->second.top == bounds.top &&
      it->second.right == bounds.right && it->second.bottom == bounds.bottom)
    return;
  // Stored before the interface is asked for, so a painter without an overlay interface is not
  // asked again until its box changes.
  overlayAt_[key] = bounds;
  IHTMLPainterOverlay* overlay = nullptr;
  if (FAILED(p.painter->QueryInterface(IID_IHTMLPainterOverlay, reinterpret_cast<void**>(&overlay))) || !overlay)
    return;
  (void)overlay->OnMove(bounds);
  overlay->Release();
}

// Puts a painter off until RunDeferred. The reference taken here is released there, or in End if
// the paint finishes without it.
void PaintCanvas::Defer(const ElementPainter& p, const litehtml::position& box) {
  if (!dc_ || !p.painter || (p.info.lFlags & HTMLPAINTER_NODC)) return;
  p.painter->AddRef();
  deferred_.push_back({p.painter, p.info, box});
}

// Like Defer, but tied to an owner, whose RunHeld call draws it. What no such call collects is
// picked up by RunDeferred or released by End.
void PaintCanvas::Hold(const void* owner, const ElementPainter& p, const litehtml::position& box) {
  if (!dc_ || !p.painter || (p.info.lFlags & HTMLPAINTER_NODC)) return;
  p.painter->AddRef();
  held_.push_back({p.painter, p.info, box, owner});
}

void PaintCanvas::RunHeld(const void* owner) {
  // Taken out first: a painter's Draw may lead to more being held.
  std::vector<Deferred> mine;
  // The entries move together with their references: one put in mine leaves held_, so neither End
  // nor RunDeferred can release it a second time. Their order is kept.
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->owner == owner) {
      mine.push_back(*it);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  for (Deferred& d : mine) {
    // Stale() is asked again before each painter, as the one before may have changed things. Once
    // it is true the rest are not drawn, but their references are still released.
    if (!Stale()) Run(ElementPainter{d.painter, d.info}, d.box);
    d.painter->Release();
  }
}

void PaintCanvas::RunDeferred() {
  // Held painters whose element's descendants were never walked (outside
  // the update rectangle, or a layout litehtml draws its own way).
  std::vector<Deferred> list;
  // The held painters come first and the deferred ones after them. Emptying both members before
  // the first Draw lets painters add entries during the loop without disturbing the list.
  list.swap(held_);
  for (Deferred& d : deferred_) list.push_back(d);
  deferred_.clear();
  // Above the flow and the content first, in paint order, then the window's top.
  std::stable_sort(list.begin(), list.end(), [](const Deferred& a, const Deferred& b) {
    // The key has only two values, window top or not, so the sort moves the window-top painters to
    // the end, and its stability keeps the order within both groups.
    return (a.info.lZOrder == HTMLPAINT_ZORDER_WINDOW_TOP) < (b.info.lZOrder == HTMLPAINT_ZORDER_WINDOW_TOP);
  });
  for (Deferred& d : list) {
    if (!Stale()) Run(ElementPainter{d.painter, d.info}, d.box);
    d.painter->Release();
  }
}

// Turns CSS pixels into device pixels by zoom and origin. Edges are scaled, not widths: at 150
// percent, a box at 3 of width 3 covers 4 to 9 and the next one, at 6, starts at 9, with no gap or
// overlap.
RECT PaintCanvas::Device(long long x, long long y, long long width, long long height) const {
  // Within +-2^29 with the origin added, so that a device rectangle's width
  // and height, and an edge moved by either, stay in int range.
  auto scale = [this](long long v, LONG origin) {
    // Integer division cuts towards zero, so negative values take the other branch below: -5 at
    // 150 percent is -750, and -((750 + 99) / 100) gives -8, not -7.
    const long long s = v * zoom_;
    // Rounded towards minus infinity so that adjoining boxes meet.
    const long long q = s >= 0 ? s / 100 : -((-s + 99) / 100);
    return static_cast<LONG>(std::clamp<long long>(origin + q, -(1LL << 29), 1LL << 29));
  };
  const long long r = x + width;
  const long long b = y + height;
  return {scale(x, origin_.x), scale(y, origin_.y), scale(r, origin_.x), scale(b, origin_.y)};
}

// Records a font and returns its slot number plus one, which leaves 0 to mean no font. The GDI
// fonts are made later, on first measuring or drawing. A list such as 'Courier New', monospace is
// cut to Courier New.
litehtml::uint_ptr PaintCanvas::AddFont(const char* face, int size, int weight, litehtml::font_style italic,
                                        unsigned int decoration) {
  auto f = std::make_unique<Font>();
  // The first family of the list, without quotes.
  std::string name = face ? face : "";
  name = name.substr(0, name.find(','));
  name.erase(std::remove(name.begin(), name.end(), '"'), name.end());
  name.erase(std::remove(name.begin(), name.end(), '\''), name.end());
  const size_t a = name.find_first_not_of(' ');
  name = a == std::string::npos ? std::string() : name.substr(a, name.find_last_not_of(' ') - a + 1);
  f->face = name;
  // At least 1, since the font is created with the negated size and a height of 0 would make GDI
  // choose its own default.
  f->size = std::clamp(size, 1, 4096);
  f->weight = weight;
  f->italic = italic == litehtml::fontStyleItalic;
  f->decoration = decoration;
  // A slot freed by DeleteFont is used again before the list grows.
  for (size_t i = 0; i < fonts_.size(); ++i) {
    if (!fonts_[i]) {
      fonts_[i] = std::move(f);
      return static_cast<litehtml::uint_ptr>(i + 1);
    }
  }
  fonts_.push_back(std::move(f));
  return static_cast<litehtml::uint_ptr>(fonts_.size());
}

// The slot is emptied but stays in the list, because removing it would shift the handles of the
// fonts behind it. Unknown handles and repeated deletes are ignored.
void PaintCanvas::DeleteFont(litehtml::uint_ptr font) {
  if (font == 0 || font > fonts_.size() || !fonts_[font - 1]) return;
  if (fonts_[font - 1]->gdi) DeleteObject(fonts_[font - 1]->gdi);
  if (fonts_[font - 1]->measure) DeleteObject(fonts_[font - 1]->measure);
  fonts_[font - 1].reset();
}

// Measures at the unzoomed size, so layout does not depend on the zoom, and on a memory DC of its
// own, so it works outside Begin and End too. On failure fm is left as the caller set it.
void PaintCanvas::Metrics(litehtml::uint_ptr font, litehtml::font_metrics* fm) {
  if (!fm || font == 0 || font > fonts_.size() || !fonts_[font - 1]) return;
  Font& f = *fonts_[font - 1];
  if (!f.measure)
    f.measure = CreateFontA(-f.size, 0, 0, 0, f.weight, f.italic, 0, 0, 0, 0, 0, 0, 0, f.face.c_str());
  if (!measureDc_) measureDc_ = CreateCompatibleDC(nullptr);
  if (!f.measure || !measureDc_) return;
  HGDIOBJ old = SelectObject(measureDc_, f.measure);
  TEXTMETRICA tm{};
  if (GetTextMetricsA(measureDc_, &tm)) {
    fm->ascent = tm.tmAscent;
    fm->descent = tm.tmDescent;
    fm->height = tm.tmHeight;
    // Half the font size stands for the x-height, 8 for a 16 pixel font; it is not read from the
    // font.
    fm->x_height = f.size / 2;
  }
  // The font must not stay selected, because DeleteFont may delete it at any time.
  SelectObject(measureDc_, old);
}

// Width in unzoomed pixels, from the same measuring font as Metrics, so that both agree. Empty
// text, an unknown font or a failed measurement gives 0.
int PaintCanvas::TextWidth(const char* text, litehtml::uint_ptr font) {
  if (!text || !*text || font == 0 || font > fonts_.size() || !fonts_[font - 1]) return 0;
  Font& f = *fonts_[font - 1];
  if (!f.measure)
    f.measure = CreateFontA(-f.size, 0, 0, 0, f.weight, f.italic, 0, 0, 0, 0, 0, 0, 0, f.face.c_str());
  if (!measureDc_) measureDc_ = CreateCompatibleDC(nullptr);
  if (!f.measure || !measureDc_) return 0;
  const std::u16string wide = FromUtf8(text, std::strlen(text));
  HGDIOBJ old = SelectObject(measureDc_, f.measure);
  SIZE size{};
  GetTextExtentPoint32W(measureDc_, reinterpret_cast<const WCHAR*>(wide.c_str()), static_cast<int>(wide.size()),
                        &size);
  SelectObject(measureDc_, old);
  return static_cast<int>(size.cx);
}

// The drawing font of a handle at the current zoom. One is kept per handle and rebuilt when the
// zoom has changed, so the returned font belongs to the canvas and callers must not delete it.
HFONT PaintCanvas::FontAtZoom(litehtml::uint_ptr font) {
  if (font == 0 || font > fonts_.size() || !fonts_[font - 1]) return nullptr;
  Font& f = *fonts_[font - 1];
  if (f.gdi && f.gdiZoom == zoom_) return f.gdi;
  if (f.gdi) DeleteObject(f.gdi);
  // Rounded down but at least 1: size 9 at 150 percent gives 13. The negative height below asks
  // for the em size rather than the cell height.
  const int em = std::max(1, static_cast<int>(static_cast<long long>(f.size) * zoom_ / 100));
  f.gdi = CreateFontA(-em, 0, 0, 0, f.weight, f.italic, (f.decoration & litehtml::font_decoration_underline) != 0,
                      (f.decoration & litehtml::font_decoration_linethrough) != 0, 0, 0, 0, 0, 0, f.face.c_str());
  // Remembered with the font, so that the test at the top can tell whether it still fits.
  f.gdiZoom = zoom_;
  return f.gdi;
}

// Fills a device rectangle, so callers pass their boxes through Device first. Empty or reversed
// rectangles and fully transparent colours draw nothing.
void PaintCanvas::Fill(const RECT& r, const litehtml::web_color& color) {
  if (color.alpha == 0 || r.right <= r.left || r.bottom <= r.top) return;
  if (color.alpha == 255) {
    HBRUSH brush = CreateSolidBrush(ColorOf(color));
    FillRect(dc_, &r, brush);
    DeleteObject(brush);
    return;
  }
  // A translucent colour: a one-pixel premultiplied pattern laid over.
  struct {
    // The header and the pixel directly behind it form a packed DIB, the layout
    // CreateDIBPatternBrushPt reads, so nothing may come between them.
    BITMAPINFOHEADER header;
    BYTE pixel[4];
  } dib{};
  dib.header.biSize = sizeof(BITMAPINFOHEADER);
  dib.header.biWidth = 1;
  dib.header.biHeight = 1;
  dib.header.biPlanes = 1;
  dib.header.biBitCount = 32;
  dib.header.biCompression = BI_RGB;
  const unsigned a = color.alpha;
  // The pixel's bytes are in the order blue, green, red, alpha, with the colours multiplied by
  // alpha: 200 at alpha 128 becomes 100.
  dib.pixel[0] = static_cast<BYTE>(color.blue * a / 255);
  dib.pixel[1] = static_cast<BYTE>(color.green * a / 255);
  dib.pixel[2] = static_cast<BYTE>(color.red * a / 255);
  dib.pixel[3] = static_cast<BYTE>(a);
  HBRUSH brush = CreateDIBPatternBrushPt(&dib, DIB_RGB_COLORS);
  if (!brush) return;
  FillRect(dc_, &r, brush);
  DeleteObject(brush);
}

void PaintCanvas::DrawText(const char* text, litehtml::uint_ptr font, const litehtml::web_color& color,
                           const litehtml::position& pos) {
  // The top of textHidden_ decides: while it is true, text is skipped and other drawing goes on.
  if (!dc_ || !text || !*text || (!textHidden_.empty() && textHidden_.back())) return;
  HFONT gdi = FontAtZoom(font);
  if (!gdi) return;
  const std::u16string wide = FromUtf8(text, std::strlen(text));
  // Only the left and top are used. The text runs on from there at its own width and is neither
  // stretched nor cut to the box.
  const RECT at = Device(pos.x, pos.y, pos.width, pos.height);
  HGDIOBJ old = SelectObject(dc_, gdi);
  SetTextColor(dc_, ColorOf(color));
  SetBkMode(dc_, TRANSPARENT);
  TextOutW(dc_, at.left, at.top, reinterpret_cast<const WCHAR*>(wide.c_str()), static_cast<int>(wide.size()));
  SelectObject(dc_, old);
}

// Draws a picture into a box given in CSS pixels. The coordinates are wide because tile positions
// in DrawBackground may pass the int range; Device brings them back into it.
void PaintCanvas::Blit(const Image& image, long long x, long long y, int width, int height) {
  if (!image.bitmap || width <= 0 || height <= 0) return;
  if (!imageDc_) imageDc_ = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(imageDc_, image.bitmap);
  const RECT r = Device(x, y, width, height);
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w > 0 && h > 0) {
    // Pictures with alpha must be blended, and AlphaBlend scales as well. Opaque ones are copied
    // directly when the device size equals the picture's, and stretched otherwise.
    if (image.alpha) {
      const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      AlphaBlend(dc_, r.left, r.top, w, h, imageDc_, 0, 0, image.width, image.height, blend);
    } else if (w == image.width && h == image.height) {
      BitBlt(dc_, r.left, r.top, w, h, imageDc_, 0, 0, SRCCOPY);
    } else {
      StretchBlt(dc_, r.left, r.top, w, h, imageDc_, 0, 0, image.width, image.height, SRCCOPY);
    }
  }
  // Takes the bitmap out of the shared DC again, as a bitmap can be selected into only one DC at a
  // time and may be deleted later.
  SelectObject(imageDc_, old);
}

void PaintCanvas::DrawBackground(const litehtml::background_paint& bg) {
  if (!dc_) return;
  const RECT border = Device(bg.border_box.x, bg.border_box.y, bg.border_box.width, bg.border_box.height);
  const CornerRadii radii = ScaledRadii(bg.border_radius, zoom_, border.right - border.left, border.bottom - border.top);
  if (radii.Any()) {
    // Rounded corners: the same drawing inside the rounded border box.
    const int saved = SaveDC(dc_);
    HRGN rounded = RoundedRegion(dc_, border, radii);
    ExtSelectClipRgn(dc_, rounded, RGN_AND);
    DeleteObject(rounded);
    // The copy has no radii, so the call below takes the plain path and the recursion ends after
    // one level. The rounded shape comes from the clip set just before.
    litehtml::background_paint square = bg;
    square.border_radius = litehtml::border_radiuses();
    DrawBackground(square);
    RestoreDC(dc_, saved);
    return;
  }
  const litehtml::position& c = bg.clip_box;
  // The colour under the picture.
  Fill(Device(c.x, c.y, c.width, c.height), bg.color);
  if (bg.image.empty()) return;
  const Image* image = FindImage(bg.image.c_str(), bg.baseurl.c_str());
  // A picture still on its way, or one that failed, leaves just the colour. When it arrives,
  // WebImageArrived asks for a repaint.
  if (!image || !image->bitmap) return;
  // A size of 0 in the style falls back to the picture's own size.
  const int w = bg.image_size.width > 0 ? bg.image_size.width : image->width;
  const int h = bg.image_size.height > 0 ? bg.image_size.height : image->height;
  // The tile code needs positive sizes: first divides by them, and the loops advance by them.
  if (w <= 0 || h <= 0) return;
  const int saved = SaveDC(dc_);
  const RECT clip = Device(c.x, c.y, c.width, c.height);
  IntersectClipRect(dc_, clip.left, clip.top, clip.right, clip.bottom);
  using litehtml::background_repeat_repeat;
  const bool repeatX = bg.repeat == background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_x;
  const bool repeatY = bg.repeat == background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_y;
  // Tiles cover the clip box from the image's place outwards, bounded so
  // that a tiny image over a huge box stays a bounded loop.
  auto first = [](long long at, long long size, long long from) {
    if (at <= from) return at + (from - at) / size * size;
    return at - ((at - from + size - 1) / size) * size;
  };
  const long long x0 = repeatX ? first(bg.position_x, w, c.x) : bg.position_x;
  const long long y0 = repeatY ? first(bg.position_y, h, c.y) : bg.position_y;
  // Without repetition the end lies one past the start, so the loop runs exactly once in that
  // direction.
  const long long x1 = repeatX ? 0LL + c.x + c.width : x0 + 1LL;
  const long long y1 = repeatY ? 0LL + c.y + c.height : y0 + 1LL;
  // Counts the tiles of both loops together, and both stop at 100000.
  long tiles = 0;
  for (long long y = y0; y < y1 && tiles < 100000; y += h)
    for (long long x = x0; x < x1 && tiles < 100000; x += w, ++tiles) Blit(*image, x, y, w, h);
  RestoreDC(dc_, saved);
}

void PaintCanvas::DrawBorders(const litehtml::borders& b, const litehtml::position& box) {
  if (!dc_) return;
  auto shows = [](const litehtml::border& s) {
    return s.width > 0 && s.style != litehtml::border_style_none && s.style != litehtml::border_style_hidden;
  };
  const RECT outer = Device(box.x, box.y, box.width, box.height);
  const CornerRadii radii = ScaledRadii(b.radius, zoom_, outer.right - outer.left, outer.bottom - outer.top);
  // Sides that do not show or are solid can be drawn as four rectangles. A single other style or a
  // rounded corner sends the whole border to DrawStyledBorders, which works pixel by pixel.
  auto plain = [&shows](const litehtml::border& s) { return !shows(s) || s.style == litehtml::border_style_solid; };
  if (radii.Any() || !plain(b.top) || !plain(b.bottom) || !plain(b.left) || !plain(b.right)) {
    DrawStyledBorders(b, outer, radii);
    return;
  }
  const long long x = box.x, y = box.y, width = box.width, height = box.height;
  const RECT inner = Device(x + b.left.width, y + b.top.width, width - b.left.width - b.right.width,
                            height - b.top.width - b.bottom.width);
  // The top and bottom take the full width, and the left and right only the height between them.
  // The corners are thus filled once, which matters for translucent colours.
  if (shows(b.top)) Fill({outer.left, outer.top, outer.right, inner.top}, b.top.color);
  if (shows(b.bottom)) Fill({outer.left, inner.bottom, outer.right, outer.bottom}, b.bottom.color);
  if (shows(b.left)) Fill({outer.left, inner.top, inner.left, inner.bottom}, b.left.color);
  if (shows(b.right)) Fill({inner.right, inner.top, outer.right, inner.bottom}, b.right.color);
}

void PaintCanvas::DrawStyledBorders(const litehtml::borders& b, const RECT& outer, const CornerRadii& radii) {
  // Sides in the order top, right, bottom, left, with device widths.
  const litehtml::border* side[4] = {&b.top, &b.right, &b.bottom, &b.left};
  double w[4];
  for (int i = 0; i < 4; ++i) {
    const bool shows = side[i]->width > 0 && side[i]->style != litehtml::border_style_none &&
                       side[i]->style != litehtml::border_style_hidden;
    // No wider than the device range (a wider border covers the box anyway).
    w[i] = shows ? std::min(side[i]->width * static_cast<double>(zoom_) / 100.0, double(1 << 30)) : 0.0;
  }
  // Each width is rounded to whole pixels. Edges are at most 2^29 from zero and widths at most
  // 2^30, so these sums stay within a LONG.
  const RECT inner{outer.left + static_cast<LONG>(std::lround(w[3])), outer.top + static_cast<LONG>(std::lround(w[0])),
                   outer.right - static_cast<LONG>(std::lround(w[1])),
                   outer.bottom - static_cast<LONG>(std::lround(w[2]))};
  const CornerRadii innerRadii = InnerRadii(radii, w[3], w[0], w[1], w[2]);
  // Only the rows the clip lets through are walked.
  RECT clip{};
  GetClipBox(dc_, &clip);
  const int y0 = std::max<int>(outer.top, clip.top), y1 = std::min<int>(outer.bottom, clip.bottom);
  const int cx0 = std::max<int>(outer.left, clip.left), cx1 = std::min<int>(outer.right, clip.right);
  // A pixel belongs to the side it lies deepest in relative to the side's
  // width (the diagonal split of the corners); its place along the side
  // and its depth give the dots, dashes, double lines and bevels.
  auto colourAt = [&](int x, int y, litehtml::web_color* out) {
    const double px = x + 0.5, py = y + 0.5;
    // Distances of the pixel's centre from the four outer edges, in the order of side and w.
    const double d[4] = {py - outer.top, outer.right - px, outer.bottom - py, px - outer.left};
    int k = -1;
    double best = 0;
    for (int i = 0; i < 4; ++i) {
      // Sides without width take no part in the split, which also avoids dividing by zero.
      if (w[i] <= 0) continue;
      // With a top border of 4 and a left one of 2, the pixel centred 1.5 down and 0.5 across
      // gives 0.375 for the top and 0.25 for the left, so it goes to the left. On a tie the
      // earlier side in the order keeps it.
      const double n = d[i] / w[i];
      if (k < 0 || n < best) {
        best = n;
        k = i;
      }
    }
    if (k < 0) return false;
    const litehtml::border& s = *side[k];
    const double width = w[k], depth = d[k];
    const double along = (k == 0 || k == 2) ? px - outer.left : py - outer.top;
    // At least one pixel, so a thin border at small zoom still has a sensible pattern and fmod
    // gets no zero divisor.
    const double unit = std::max(1.0, width);
    const bool topLeft = k == 0 || k == 3;
    switch (s.style) {
      case litehtml::border_style_dotted:
        // Square dots as long as the border is wide, with gaps of the same length: at width 3,
        // pixels 0 to 2 are drawn and 3 to 5 left out.
        if (std::fmod(along, 2 * unit) >= unit) return false;
        break;
      case litehtml::border_style_dashed:
        // Dashes of three widths followed by gaps of two.
        if (std::fmod(along, 5 * unit) >= 3 * unit) return false;
        break;
      case litehtml::border_style_double: {
        // A width of 6 has bands of 2 with the depths from 2 up to 4 left open. Below 3 pixels
        // there is no room for a gap, and the line is drawn solid.
        const double band = std::max(1.0, std::round(width / 3));
        if (width >= 3 && depth >= band && depth < width - band) return false;
        break;
      }
      // The bevels assume light from the top left. Inset darkens the top and left sides, and
      // outset the other two.
      case litehtml::border_style_inset: *out = Shaded(s.color, topLeft); return true;
      case litehtml::border_style_outset: *out = Shaded(s.color, !topLeft); return true;
      // Groove changes tone halfway through the width: on the top and left the outer half is dark,
      // on the bottom and right the inner half. Ridge is the exact reverse.
      case litehtml::border_style_groove: *out = Shaded(s.color, (depth < width / 2) == topLeft); return true;
      case litehtml::border_style_ridge: *out = Shaded(s.color, (depth < width / 2) != topLeft); return true;
      default: break;
    }
    *out = s.color;
    return true;
  };
  auto same = [](const litehtml::web_color& a, const litehtml::web_color& c) {
    return a.red == c.red && a.green == c.green && a.blue == c.blue && a.alpha == c.alpha;
  };
  for (int y = y0; y < y1; ++y) {
    int o0 = 0, o1 = 0;
    if (!RoundedSpan(outer, radii, y, &o0, &o1)) continue;
    int i0 = 0, i1 = 0;
    // A row has a hole only where it crosses the inner box. Without one, as in the rows of the top
    // border or when the borders cover the box, the first part takes the whole row and the second
    // is empty.
    const bool hole = inner.right > inner.left && inner.bottom > inner.top && RoundedSpan(inner, innerRadii, y, &i0, &i1);
    // The ring's pixels of the row, joined into runs of one colour.
    const int parts[2][2] = {{o0, hole ? std::min(i0, o1) : o1}, {hole ? std::max(i1, o0) : o1, o1}};
    for (const auto& part : parts) {
      const int a = std::max(part[0], cx0), e = std::min(part[1], cx1);
      int runStart = a;
      bool runOn = false;
      litehtml::web_color run;
      // Goes one step past the end on purpose: there on is false, which closes the last run. The
      // short circuit keeps colourAt from being asked about that pixel.
      for (int x = a; x <= e; ++x) {
        litehtml::web_color c;
        const bool on = x < e && colourAt(x, y, &c);
        // The old run must be filled before the new one overwrites its start and colour. A pixel
        // in a gap of the pattern ends a run as well.
        if (runOn && (!on || !same(c, run))) Fill({runStart, y, x, y + 1}, run);
        if (on && (!runOn || !same(c, run))) {
          runStart = x;
          run = c;
        }
        runOn = on;
      }
    }
  }
}

void PaintCanvas::DrawListMarker(const litehtml::list_marker& marker) {
  if (!dc_) return;
  const litehtml::position& p = marker.pos;
  // A picture marker replaces the usual one altogether: while it is loading or has failed, nothing
  // is drawn in its place.
  if (!marker.image.empty()) {
    if (const Image* image = FindImage(marker.image.c_str(), marker.baseurl ? marker.baseurl : ""))
      Blit(*image, p.x, p.y, image->width, image->height);
    return;
  }
  const RECT r = Device(p.x, p.y, p.width, p.height);
  switch (marker.marker_type) {
    case litehtml::list_style_type_none: return;
    case litehtml::list_style_type_circle: {
      litehtml::borders ring;
      ring.left.width = ring.top.width = ring.right.width = ring.bottom.width = 1;
      ring.left.style = ring.top.style = ring.right.style = ring.bottom.style = litehtml::border_style_solid;
      ring.left.color = ring.top.color = ring.right.color = ring.bottom.color = marker.color;
      DrawBorders(ring, p);
      return;
    }
    case litehtml::list_style_type_disc:
    case litehtml::list_style_type_square: Fill(r, marker.color); return;
    default: {
      // Numbered kinds: the index and a dot, ending at the marker's right.
      HFONT gdi = FontAtZoom(marker.font);
      if (!gdi) return;
      // An index of 7 gives the text 7 with a dot behind it.
      const std::u16string text = FromUtf8(std::to_string(marker.index).c_str(),
                                           std::to_string(marker.index).size()) + u".";
      HGDIOBJ old = SelectObject(dc_, gdi);
      SIZE size{};
      GetTextExtentPoint32W(dc_, reinterpret_cast<const WCHAR*>(text.c_str()), static_cast<int>(text.size()), &size);
      SetTextColor(dc_, ColorOf(marker.color));
      // Measured with the zoomed font, so width and box are both in device pixels: a right edge of
      // 40 and a text 12 wide start at 28.
      TextOutW(dc_, r.right - size.cx, r.bottom - size.cy, reinterpret_cast<const WCHAR*>(text.c_str()),
               static_cast<int>(text.size()));
      SelectObject(dc_, old);
      return;
    }
  }
}

// Narrows the clip for litehtml. The state is saved first, and a later DelClip restores it, so
// calls must come in pairs; without a DC both do nothing and stay matched.
void PaintCanvas::SetClip(const litehtml::position& at, const litehtml::border_radiuses& radius, bool validX,
                          bool validY) {
  if (!dc_) return;
  saved_.push_back(SaveDC(dc_));
  // A scrolled box's own clip stays where the box is; its content moves.
  const RECT r = Device(static_cast<long long>(at.x) + clipShift_.x, static_cast<long long>(at.y) + clipShift_.y,
                        at.width, at.height);
  // The shift serves one call only and is cleared so that the next box's clip is not moved too.
  clipShift_ = POINT{0, 0};
  constexpr LONG kFar = 1 << 30;
  // A direction that is not to be clipped gets limits of 2^30, beyond the 2^29 that Device can
  // return, so it cuts nothing off.
  IntersectClipRect(dc_, validX ? r.left : -kFar, validY ? r.top : -kFar, validX ? r.right : kFar,
                    validY ? r.bottom : kFar);
  const CornerRadii radii = ScaledRadii(radius, zoom_, r.right - r.left, r.bottom - r.top);
  // Rounding needs both directions; with one left open there are no corners to round.
  if (validX && validY && radii.Any()) {
    HRGN rounded = RoundedRegion(dc_, r, radii);
    ExtSelectClipRgn(dc_, rounded, RGN_AND);
    DeleteObject(rounded);
  }
}

// RestoreDC puts back the whole DC state of the matching SetClip, not only the clip. A call too
// many is ignored.
void PaintCanvas::DelClip() {
  if (!dc_ || saved_.empty()) return;
  RestoreDC(dc_, saved_.back());
  saved_.pop_back();
}

// Looks pictures up by their resolved address and loads them on first use. Failures are stored
// too, as entries without a bitmap, so a missing picture is not fetched again at each paint. The
// canvas owns the result; null comes back only for an empty src.
PaintCanvas::Image* PaintCanvas::FindImage(const char* src, const char* baseurl) {
  if (!src || !*src) return nullptr;
  const std::u16string rel = FromUtf8(src, std::strlen(src));
  // A base given by the caller, such as a style sheet's address, goes before the document's own.
  const std::u16string base = baseurl && *baseurl ? FromUtf8(baseurl, std::strlen(baseurl)) : doc_.BaseUrl();
  const std::u16string url = ResolveUrl(base.empty() ? doc_.BaseUrl() : base, rel);
  const auto it = images_.find(url);
  if (it != images_.end()) return &it->second;
  if (IsWebUrl(url)) {
    // Empty until it arrives.
    Image* slot = &images_.emplace(url, Image()).first->second;
    // On a closed document nothing is fetched, so the entry must not look as if it were still
    // waiting.
    slot->waiting = !doc_.closed;
    if (!doc_.closed) FetchWebImage(url);
    return slot;
  }
  Image image;
  std::string bytes, mime;
  if (!doc_.closed && doc_.Fetch(url, bytes, mime, nullptr)) DecodeImage(bytes, &image);
  return &images_.emplace(url, image).first->second;
}

// Fills in the bitmap with its size and alpha. If the size cannot be read the bitmap is deleted,
// so an Image with a bitmap also has its dimensions.
void PaintCanvas::DecodeImage(const std::string& bytes, Image* image) {
  image->bitmap = DecodePicture(bytes, &image->alpha);
  BITMAP info{};
  if (image->bitmap && GetObjectA(image->bitmap, sizeof info, &info) == sizeof info) {
    image->width = info.bmWidth;
    // The height of a bitmap may be negative for top-down rows, so its absolute value is taken.
    image->height = std::abs(info.bmHeight);
  } else if (image->bitmap) {
    DeleteObject(image->bitmap);
    image->bitmap = nullptr;
  }
}

void PaintCanvas::FetchWebImage(const std::u16string& url) {
  // Made at the first web picture and shared by the later ones. The callback holds this state by
  // shared pointer, so it may outlive the canvas, and it checks the canvas pointer before using
  // it.
  if (!web_) {
    web_ = std::make_shared<WebImages>();
    web_->canvas = this;
  }
  // The page's fetch: its unload ends the transfer.
  doc_.StartWebFetch(WebPictureRequest(url, doc_.url, doc_.site ? doc_.site->UserAgent() : std::u16string()),
                     [state = web_, url](const WebPart& part) {
                       if (state->canvas) state->canvas->WebImageArrived(url, part.ok ? part.bytes : std::string());
                     });
}

// Takes the answer for one address; empty bytes mean that the transfer failed.
void PaintCanvas::WebImageArrived(const std::u16string& url, const std::string& bytes) {
  const auto it = images_.find(url);
  // An entry that already has a bitmap is left alone, since replacing it would lose the handle
  // that must be deleted.
  if (it == images_.end() || it->second.bitmap) return;
  // Cleared for failures too: with no bitmap and no waiting, BrokenImage then reports the picture
  // as broken.
  it->second.waiting = false;
  if (doc_.closed) return;
  Image image;
  if (!bytes.empty()) DecodeImage(bytes, &image);
  if (image.bitmap) it->second = image;
  // Its size (or the broken-picture mark's) may move the page; then it
  // shows.
  MarkLayoutDirty(doc_);
  if (doc_.site) doc_.site->OnRepaint();
}

// Only the side effect counts: the entry is made and the loading begun, so later calls for size or
// drawing find it.
void PaintCanvas::LoadImage(const char* src, const char* baseurl) { (void)FindImage(src, baseurl); }

// True once there is nothing left to wait for, whether the picture came or failed. The size is 0
// by 0 without a bitmap, and size must not be null.
bool PaintCanvas::ImageSettled(const char* src, litehtml::size* size) {
  const Image* image = FindImage(src, "");
  size->width = image ? image->width : 0;
  size->height = image ? image->height : 0;
  return !image || !image->waiting;
}

// Gives 0 by 0 while the picture is on its way. WebImageArrived marks the layout dirty, so the
// question is asked again when the real size is known.
litehtml::size PaintCanvas::ImageSize(const char* src, const char* baseurl) {
  litehtml::size size;
  const Image* image = FindImage(src, baseurl);
  size.width = image ? image->width : 0;
  size.height = image ? image->height : 0;
  return size;
}

// Broken means loaded without result, not merely late. An empty src does not count as broken. The
// first call for an address may itself start the loading.
bool PaintCanvas::BrokenImage(const char* src, const char* baseurl) {
  const Image* image = src && *src ? FindImage(src, baseurl) : nullptr;
  return image && !image->bitmap && !image->waiting;
}

void PaintCanvas::DrawBrokenImage(const litehtml::position& box) {
  if (!dc_ || box.width <= 0 || box.height <= 0) return;
  const litehtml::web_color frame(0x80, 0x80, 0x80), white(0xFF, 0xFF, 0xFF), cross(0xE0, 0x00, 0x00),
      edge(0xC0, 0xC0, 0xC0);
  const long long x = box.x, y = box.y, w = box.width, h = box.height;
  const int saved = SaveDC(dc_);
  const RECT all = Device(x, y, w, h);
  // In a box too small for the picture mark, the mark is cut off at the frame.
  IntersectClipRect(dc_, all.left, all.top, all.right, all.bottom);
  Fill(Device(x, y, w, 1), frame);
  Fill(Device(x, y + h - 1, w, 1), frame);
  Fill(Device(x, y, 1, h), frame);
  Fill(Device(x + w - 1, y, 1, h), frame);
  // The picture box: 16 pixels square two pixels in from the frame.
  const long long ix = x + 2, iy = y + 2;
  // A grey square with a white one of 14 inside leaves an edge one pixel wide.
  Fill(Device(ix, iy, 16, 16), edge);
  Fill(Device(ix + 1, iy + 1, 14, 14), white);
  // Two diagonals of eight pixels make the cross: one runs from 4 to 11, the other from 11 back to
  // 4, centred in the square of 16.
  for (int i = 0; i < 8; ++i) {
    Fill(Device(ix + 4 + i, iy + 4 + i, 1, 1), cross);
    Fill(Device(ix + 11 - i, iy + 4 + i, 1, 1), cross);
  }
  RestoreDC(dc_, saved);
}

void PaintCanvas::DrawScrollBar(const litehtml::position& track, bool vertical, long long content,
                                long long client, long long offset) {
  if (!dc_ || track.width <= 0 || track.height <= 0) return;
  const litehtml::web_color trackColor(0xF0, 0xF0, 0xF0), thumbColor(0xA0, 0xA0, 0xA0);
  Fill(Device(track.x, track.y, track.width, track.height), trackColor);
  const long long length = vertical ? track.height : track.width;
  // With nothing to scroll, or a track too short for the smallest thumb, only the track is shown.
  // Past this point content - client is positive and length - thumb cannot be negative.
  if (content <= client || content <= 0 || length < 8) return;
  // The thumb has the share of the track that the client has of the content: a track of 200 with
  // 100 of 400 visible gives 50, and an offset of 150 out of 300 then puts it at 75.
  const long long thumb = std::max<long long>(8, length * client / content);
  const long long at = std::clamp<long long>((length - thumb) * offset / std::max<long long>(1, content - client), 0,
                                             length - thumb);
  if (vertical)
    Fill(Device(track.x + 2LL, track.y + at, track.width - 4LL, thumb), thumbColor);
  else
    Fill(Device(track.x + at, track.y + 2LL, thumb, track.height - 4LL), thumbColor);
}

void PaintCanvas::DrawOptionList(const litehtml::position& box, const std::vector<std::string>& texts, int chosen,
                                 litehtml::uint_ptr font, int row) {
  if (!dc_ || box.width <= 2 || row <= 0) return;
  const litehtml::web_color white(255, 255, 255), frame(0x7A, 0x7A, 0x7A), highlight(0x31, 0x6A, 0xC5);
  Fill(Device(box.x, box.y, box.width, box.height), white);
  litehtml::borders line;
  line.left.width = line.top.width = line.right.width = line.bottom.width = 1;
  line.left.style = line.top.style = line.right.style = line.bottom.style = litehtml::border_style_solid;
  line.left.color = line.top.color = line.right.color = line.bottom.color = frame;
  DrawBorders(line, box);
  // Without a font the rows and the highlight are still drawn; only the texts are left out.
  HFONT gdi = FontAtZoom(font);
  const int saved = SaveDC(dc_);
  HGDIOBJ old = gdi ? SelectObject(dc_, gdi) : nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    // Rows begin below the one-pixel frame: with a row height of 18, the third entry starts 37
    // pixels under the box's top.
    const long long top = box.y + 1LL + static_cast<long long>(i) * row;
    // A negative choice matches no entry, so nothing is highlighted.
    const bool on = static_cast<int>(i) == chosen;
    if (on) Fill(Device(box.x + 1LL, top, box.width - 2LL, row), highlight);
    if (!gdi || texts[i].empty()) continue;
    const std::u16string wide = FromUtf8(texts[i].data(), texts[i].size());
    RECT r = Device(box.x + 3LL, top, box.width - 6LL, row);
    SetTextColor(dc_, on ? RGB(255, 255, 255) : 0);
    SetBkMode(dc_, TRANSPARENT);
    DrawTextW(dc_, reinterpret_cast<const WCHAR*>(wide.c_str()), static_cast<int>(wide.size()), &r,
              DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_LEFT);
  }
  if (old) SelectObject(dc_, old);
  RestoreDC(dc_, saved);
}

// Draws a form control at its box. Check boxes and radio buttons are marks of fixed size and
// return early, without text; the other kinds get a filled frame and their text. A negative caret
// means that none is shown.
void PaintCanvas::DrawControl(Control kind, const litehtml::position& box, const std::string& text, bool checked,
                              litehtml::uint_ptr font, long caret) {
  if (!dc_) return;
  litehtml::web_color black(0, 0, 0), white(255, 255, 255), grey(0xE1, 0xE1, 0xE1), frame(0x7A, 0x7A, 0x7A);
  litehtml::borders line;
  line.left.width = line.top.width = line.right.width = line.bottom.width = 1;
  line.left.style = line.top.style = line.right.style = line.bottom.style = litehtml::border_style_solid;
  line.left.color = line.top.color = line.right.color = line.bottom.color = frame;
  if (kind == Control::kCheck || kind == Control::kRadio) {
    // The mark is centred in the box: in one 20 pixels wide it starts at (20 - 13) / 2 = 3.
    const litehtml::position mark(CoordinateSum(box.x + (box.width - 13LL) / 2),
                                  CoordinateSum(box.y + (box.height - 13LL) / 2), 13, 13);
    if (kind == Control::kCheck) {
      Fill(Device(mark.x, mark.y, 13, 13), white);
      DrawBorders(line, mark);
      if (checked) Fill(Device(mark.x + 3, mark.y + 3, 7, 7), black);
      return;
    }
    // A circle of 13 pixels drawn as rows: the ring, then the dot.
    for (int row = 0; row < 13; ++row) {
      // Distance of the row's centre from the circle's centre, running from -6 to 6.
      const double dy = row + 0.5 - 6.5;
      // Half the chord of a circle of radius 6.5, whose square is 42.25. The first row has
      // sqrt(6.25) = 2.5, rounded to 3, and so covers pixels 4 to 8; the middle row covers all 13.
      const int half = static_cast<int>(std::lround(std::sqrt(std::max(0.0, 42.25 - dy * dy))));
      Fill(Device(mark.x + 6 - half + 1, mark.y + row, 2 * half - 1 > 0 ? 2 * half - 1 : 1, 1), frame);
      const int in = static_cast<int>(std::lround(std::sqrt(std::max(0.0, 30.25 - dy * dy))));
      // White of radius 5.5 over the frame colour leaves the ring. The first and last rows are
      // skipped so that the ring stays closed there.
      if (in > 0 && row > 0 && row < 12) Fill(Device(mark.x + 6 - in + 1, mark.y + row, 2 * in - 1, 1), white);
      // A radius of 3 gives a dot five pixels wide over the five middle rows.
      const int dot = static_cast<int>(std::lround(std::sqrt(std::max(0.0, 9.0 - dy * dy))));
      if (checked && dot > 0) Fill(Device(mark.x + 6 - dot + 1, mark.y + row, 2 * dot - 1, 1), black);
    }
    return;
  }
  Fill(Device(box.x, box.y, box.width, box.height), kind == Control::kButton ? grey : white);
  DrawBorders(line, box);
  // A list box's arrow button: 17 pixels at the right inside the frame,
  // with a black triangle pointing down.
  long long textWidth = box.width - 4LL;
  // Seventeen pixels for the button and one of frame on both sides make 19; a narrower box goes
  // without the button.
  if (kind == Control::kSelect && box.width > 19 && box.height > 2) {
    const litehtml::position arrow(CoordinateSum(box.x + box.width - 18LL), box.y + 1, 17, box.height - 2);
    Fill(Device(arrow.x, arrow.y, arrow.width, arrow.height), grey);
    const long long midX = arrow.x + 8LL, top = arrow.y + (arrow.height - 4LL) / 2;
    // The rows are 7, 5, 3 and 1 pixels wide, all centred on midX.
    for (int row = 0; row < 4; ++row)
      Fill(Device(midX - 3 + row, top + row, 7 - 2 * row, 1), black);
    textWidth -= 17;
  }
  HFONT gdi = FontAtZoom(font);
  // An empty field with a caret still goes on, so that the caret shows.
  if ((text.empty() && caret < 0) || !gdi) return;
  const std::u16string wide = FromUtf8(text.data(), text.size());
  RECT r = Device(box.x + 2LL, box.y + 1LL, textWidth, box.height - 2LL);
  const int saved = SaveDC(dc_);
  // Text wider than the field is cut at its inner edge and does not run over the frame or the
  // arrow button.
  IntersectClipRect(dc_, r.left, r.top, r.right, r.bottom);
  HGDIOBJ old = SelectObject(dc_, gdi);
  SetTextColor(dc_, 0);
  DrawTextW(dc_, reinterpret_cast<const WCHAR*>(wide.c_str()), static_cast<int>(wide.size()), &r,
            DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | (kind == Control::kButton ? DT_CENTER : DT_LEFT));
  if (caret >= 0) {
    SIZE before{0, 0};
    // The caret counts UTF-16 units and is held to the text's length, so a position past the end
    // lands behind the last character.
    const int upTo = static_cast<int>(std::min<size_t>(static_cast<size_t>(caret), wide.size()));
    if (upTo > 0) GetTextExtentPoint32W(dc_, reinterpret_cast<const WCHAR*>(wide.c_str()), upTo, &before);
    TEXTMETRICA tm{};
    GetTextMetricsA(dc_, &tm);
    // As tall as the font but not taller than the field, and centred to match the vertical
    // centring of the text.
    const LONG height = std::min<LONG>(tm.tmHeight > 0 ? tm.tmHeight : r.bottom - r.top, r.bottom - r.top);
    const LONG top = r.top + (r.bottom - r.top - height) / 2;
    // The caret is one device pixel wide at any zoom, placed behind the measured width of the text
    // before it.
    RECT line{r.left + before.cx, top, r.left + before.cx + 1, top + height};
    HBRUSH brush = CreateSolidBrush(0);
    FillRect(dc_, &line, brush);
    DeleteObject(brush);
  }
  SelectObject(dc_, old);
  RestoreDC(dc_, saved);
}

}  // namespace plat::browser
