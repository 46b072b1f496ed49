// litehtml's drawing callbacks on the platform's GDI.
#include "platform/browser/paint.h"

#include "platform/browser/layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace plat::browser {

namespace {

COLORREF ColorOf(const litehtml::web_color& c) {
  return static_cast<COLORREF>(c.red | (c.green << 8) | (c.blue << 16));
}

// The kind of a picture from its first bytes.
HBITMAP DecodePicture(const std::string& bytes, bool* alpha) {
  const auto* data = reinterpret_cast<const BYTE*>(bytes.data());
  const auto size = static_cast<DWORD>(std::min<size_t>(bytes.size(), 0x7FFFFFFF));
  BOOL hasAlpha = FALSE;
  HBITMAP bitmap = nullptr;
  *alpha = false;
  if (size >= 8 && std::memcmp(data, "\x89PNG", 4) == 0) {
    bitmap = DecodePNGToBitmap(data, size, &hasAlpha);
  } else if (size >= 6 && std::memcmp(data, "GIF8", 4) == 0) {
    bitmap = DecodeGIFToBitmap(data, size, &hasAlpha);
  } else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8) {
    bitmap = DecodeJPEGToBitmap(data, size);
  } else if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
    bitmap = LoadBMPFromBuffer(data, size);
  }
  *alpha = hasAlpha != FALSE;
  return bitmap;
}

}  // namespace

PaintCanvas::~PaintCanvas() {
  for (auto& f : fonts_) {
    if (f && f->gdi) DeleteObject(f->gdi);
    if (f && f->measure) DeleteObject(f->measure);
  }
  if (measureDc_) DeleteDC(measureDc_);
  for (auto& i : images_)
    if (i.second.bitmap) DeleteObject(i.second.bitmap);
  if (imageDc_) DeleteDC(imageDc_);
}

void PaintCanvas::Begin(HDC dc, POINT origin, LONG zoom, const RECT& update) {
  dc_ = dc;
  origin_ = origin;
  zoom_ = std::clamp<LONG>(zoom, 10, 1000);
  update_ = update;
  saved_.clear();
  textHidden_.clear();
  SetBkMode(dc_, TRANSPARENT);
}

void PaintCanvas::End() {
  while (!saved_.empty()) DelClip();
  for (Deferred& d : held_) d.painter->Release();
  held_.clear();
  for (Deferred& d : deferred_) d.painter->Release();
  deferred_.clear();
  textHidden_.clear();
  dc_ = nullptr;
}

void PaintCanvas::Run(const ElementPainter& p, const litehtml::position& box) {
  if (!dc_ || !p.painter || (p.info.lFlags & HTMLPAINTER_NODC)) return;
  const RECT bounds = Device(box.x, box.y, box.width, box.height);
  if (bounds.right <= bounds.left || bounds.bottom <= bounds.top) return;
  const int saved = SaveDC(dc_);
  if (!(p.info.lFlags & HTMLPAINTER_NOPHYSICALCLIP)) {
    const RECT& e = p.info.rcExpand;
    IntersectClipRect(dc_, bounds.left - e.left, bounds.top - e.top, bounds.right + e.right, bounds.bottom + e.bottom);
  }
  IHTMLPainter* painter = p.painter;
  painter->AddRef();
  (void)painter->Draw(bounds, update_, 0, dc_, nullptr);
  painter->Release();
  RestoreDC(dc_, saved);
  SetBkMode(dc_, TRANSPARENT);
}

void PaintCanvas::Defer(const ElementPainter& p, const litehtml::position& box) {
  if (!dc_ || !p.painter || (p.info.lFlags & HTMLPAINTER_NODC)) return;
  p.painter->AddRef();
  deferred_.push_back({p.painter, p.info, box});
}

void PaintCanvas::Hold(const void* owner, const ElementPainter& p, const litehtml::position& box) {
  if (!dc_ || !p.painter || (p.info.lFlags & HTMLPAINTER_NODC)) return;
  p.painter->AddRef();
  held_.push_back({p.painter, p.info, box, owner});
}

void PaintCanvas::RunHeld(const void* owner) {
  // Taken out first: a painter's Draw may lead to more being held.
  std::vector<Deferred> mine;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->owner == owner) {
      mine.push_back(*it);
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
  for (Deferred& d : mine) {
    if (!Stale()) Run(ElementPainter{d.painter, d.info}, d.box);
    d.painter->Release();
  }
}

void PaintCanvas::RunDeferred() {
  // Held painters whose element's descendants were never walked (outside
  // the update rectangle, or a layout litehtml draws its own way).
  std::vector<Deferred> list;
  list.swap(held_);
  for (Deferred& d : deferred_) list.push_back(d);
  deferred_.clear();
  // Above the flow and the content first, in paint order, then the window's top.
  std::stable_sort(list.begin(), list.end(), [](const Deferred& a, const Deferred& b) {
    return (a.info.lZOrder == HTMLPAINT_ZORDER_WINDOW_TOP) < (b.info.lZOrder == HTMLPAINT_ZORDER_WINDOW_TOP);
  });
  for (Deferred& d : list) {
    if (!Stale()) Run(ElementPainter{d.painter, d.info}, d.box);
    d.painter->Release();
  }
}

RECT PaintCanvas::Device(int x, int y, int width, int height) const {
  auto scale = [this](long long v) {
    const long long s = v * zoom_;
    // Rounded towards minus infinity so that adjoining boxes meet.
    const long long q = s >= 0 ? s / 100 : -((-s + 99) / 100);
    return static_cast<LONG>(std::clamp<long long>(q, -(1LL << 30), 1LL << 30));
  };
  const long long r = static_cast<long long>(x) + width;
  const long long b = static_cast<long long>(y) + height;
  return {origin_.x + scale(x), origin_.y + scale(y), origin_.x + scale(r), origin_.y + scale(b)};
}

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
  f->size = std::clamp(size, 1, 4096);
  f->weight = weight;
  f->italic = italic == litehtml::fontStyleItalic;
  f->decoration = decoration;
  for (size_t i = 0; i < fonts_.size(); ++i) {
    if (!fonts_[i]) {
      fonts_[i] = std::move(f);
      return static_cast<litehtml::uint_ptr>(i + 1);
    }
  }
  fonts_.push_back(std::move(f));
  return static_cast<litehtml::uint_ptr>(fonts_.size());
}

void PaintCanvas::DeleteFont(litehtml::uint_ptr font) {
  if (font == 0 || font > fonts_.size() || !fonts_[font - 1]) return;
  if (fonts_[font - 1]->gdi) DeleteObject(fonts_[font - 1]->gdi);
  if (fonts_[font - 1]->measure) DeleteObject(fonts_[font - 1]->measure);
  fonts_[font - 1].reset();
}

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
    fm->x_height = f.size / 2;
  }
  SelectObject(measureDc_, old);
}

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

HFONT PaintCanvas::FontAtZoom(litehtml::uint_ptr font) {
  if (font == 0 || font > fonts_.size() || !fonts_[font - 1]) return nullptr;
  Font& f = *fonts_[font - 1];
  if (f.gdi && f.gdiZoom == zoom_) return f.gdi;
  if (f.gdi) DeleteObject(f.gdi);
  const int em = std::max(1, static_cast<int>(static_cast<long long>(f.size) * zoom_ / 100));
  f.gdi = CreateFontA(-em, 0, 0, 0, f.weight, f.italic, (f.decoration & litehtml::font_decoration_underline) != 0,
                      (f.decoration & litehtml::font_decoration_linethrough) != 0, 0, 0, 0, 0, 0, f.face.c_str());
  f.gdiZoom = zoom_;
  return f.gdi;
}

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
  if (!dc_ || !text || !*text || (!textHidden_.empty() && textHidden_.back())) return;
  HFONT gdi = FontAtZoom(font);
  if (!gdi) return;
  const std::u16string wide = FromUtf8(text, std::strlen(text));
  const RECT at = Device(pos.x, pos.y, pos.width, pos.height);
  HGDIOBJ old = SelectObject(dc_, gdi);
  SetTextColor(dc_, ColorOf(color));
  SetBkMode(dc_, TRANSPARENT);
  TextOutW(dc_, at.left, at.top, reinterpret_cast<const WCHAR*>(wide.c_str()), static_cast<int>(wide.size()));
  SelectObject(dc_, old);
}

void PaintCanvas::Blit(const Image& image, int x, int y, int width, int height) {
  if (!image.bitmap || width <= 0 || height <= 0) return;
  if (!imageDc_) imageDc_ = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(imageDc_, image.bitmap);
  const RECT r = Device(x, y, width, height);
  const int w = r.right - r.left, h = r.bottom - r.top;
  if (w > 0 && h > 0) {
    if (image.alpha) {
      const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
      AlphaBlend(dc_, r.left, r.top, w, h, imageDc_, 0, 0, image.width, image.height, blend);
    } else if (w == image.width && h == image.height) {
      BitBlt(dc_, r.left, r.top, w, h, imageDc_, 0, 0, SRCCOPY);
    } else {
      StretchBlt(dc_, r.left, r.top, w, h, imageDc_, 0, 0, image.width, image.height, SRCCOPY);
    }
  }
  SelectObject(imageDc_, old);
}

void PaintCanvas::DrawBackground(const litehtml::background_paint& bg) {
  if (!dc_) return;
  const litehtml::position& c = bg.clip_box;
  // The colour under the picture.
  Fill(Device(c.x, c.y, c.width, c.height), bg.color);
  if (bg.image.empty()) return;
  const Image* image = FindImage(bg.image.c_str(), bg.baseurl.c_str());
  if (!image || !image->bitmap) return;
  const int w = bg.image_size.width > 0 ? bg.image_size.width : image->width;
  const int h = bg.image_size.height > 0 ? bg.image_size.height : image->height;
  if (w <= 0 || h <= 0) return;
  const int saved = SaveDC(dc_);
  const RECT clip = Device(c.x, c.y, c.width, c.height);
  IntersectClipRect(dc_, clip.left, clip.top, clip.right, clip.bottom);
  using litehtml::background_repeat_repeat;
  const bool repeatX = bg.repeat == background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_x;
  const bool repeatY = bg.repeat == background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_y;
  // Tiles cover the clip box from the image's place outwards, bounded so
  // that a tiny image over a huge box stays a bounded loop.
  auto first = [](int at, int size, int from) {
    if (at <= from) return at + (from - at) / size * size;
    return at - ((at - from + size - 1) / size) * size;
  };
  const int x0 = repeatX ? first(bg.position_x, w, c.x) : bg.position_x;
  const int y0 = repeatY ? first(bg.position_y, h, c.y) : bg.position_y;
  const int x1 = repeatX ? c.x + c.width : x0 + 1;
  const int y1 = repeatY ? c.y + c.height : y0 + 1;
  long tiles = 0;
  for (int y = y0; y < y1 && tiles < 100000; y += h)
    for (int x = x0; x < x1 && tiles < 100000; x += w, ++tiles) Blit(*image, x, y, w, h);
  RestoreDC(dc_, saved);
}

void PaintCanvas::DrawBorders(const litehtml::borders& b, const litehtml::position& box) {
  if (!dc_) return;
  auto shows = [](const litehtml::border& s) {
    return s.width > 0 && s.style != litehtml::border_style_none && s.style != litehtml::border_style_hidden;
  };
  const RECT outer = Device(box.x, box.y, box.width, box.height);
  const RECT inner = Device(box.x + b.left.width, box.y + b.top.width, box.width - b.left.width - b.right.width,
                            box.height - b.top.width - b.bottom.width);
  if (shows(b.top)) Fill({outer.left, outer.top, outer.right, inner.top}, b.top.color);
  if (shows(b.bottom)) Fill({outer.left, inner.bottom, outer.right, outer.bottom}, b.bottom.color);
  if (shows(b.left)) Fill({outer.left, inner.top, inner.left, inner.bottom}, b.left.color);
  if (shows(b.right)) Fill({inner.right, inner.top, outer.right, inner.bottom}, b.right.color);
}

void PaintCanvas::DrawListMarker(const litehtml::list_marker& marker) {
  if (!dc_) return;
  const litehtml::position& p = marker.pos;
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
      const std::u16string text = FromUtf8(std::to_string(marker.index).c_str(),
                                           std::to_string(marker.index).size()) + u".";
      HGDIOBJ old = SelectObject(dc_, gdi);
      SIZE size{};
      GetTextExtentPoint32W(dc_, reinterpret_cast<const WCHAR*>(text.c_str()), static_cast<int>(text.size()), &size);
      SetTextColor(dc_, ColorOf(marker.color));
      TextOutW(dc_, r.right - size.cx, r.bottom - size.cy, reinterpret_cast<const WCHAR*>(text.c_str()),
               static_cast<int>(text.size()));
      SelectObject(dc_, old);
      return;
    }
  }
}

void PaintCanvas::SetClip(const litehtml::position& pos, bool validX, bool validY) {
  if (!dc_) return;
  saved_.push_back(SaveDC(dc_));
  const RECT r = Device(pos.x, pos.y, pos.width, pos.height);
  constexpr LONG kFar = 1 << 30;
  IntersectClipRect(dc_, validX ? r.left : -kFar, validY ? r.top : -kFar, validX ? r.right : kFar,
                    validY ? r.bottom : kFar);
}

void PaintCanvas::DelClip() {
  if (!dc_ || saved_.empty()) return;
  RestoreDC(dc_, saved_.back());
  saved_.pop_back();
}

PaintCanvas::Image* PaintCanvas::FindImage(const char* src, const char* baseurl) {
  if (!src || !*src) return nullptr;
  const std::u16string rel = FromUtf8(src, std::strlen(src));
  const std::u16string base = baseurl && *baseurl ? FromUtf8(baseurl, std::strlen(baseurl)) : doc_.url;
  const std::u16string url = ResolveUrl(base.empty() ? doc_.url : base, rel);
  const auto it = images_.find(url);
  if (it != images_.end()) return &it->second;
  Image image;
  std::string bytes, mime;
  // Only pictures of the page's own loading; web pictures are not fetched here.
  if (!doc_.closed && doc_.Fetch(url, bytes, mime, nullptr)) {
    image.bitmap = DecodePicture(bytes, &image.alpha);
    BITMAP info{};
    if (image.bitmap && GetObjectA(image.bitmap, sizeof info, &info) == sizeof info) {
      image.width = info.bmWidth;
      image.height = std::abs(info.bmHeight);
    } else if (image.bitmap) {
      DeleteObject(image.bitmap);
      image.bitmap = nullptr;
    }
  }
  return &images_.emplace(url, image).first->second;
}

void PaintCanvas::LoadImage(const char* src, const char* baseurl) { (void)FindImage(src, baseurl); }

litehtml::size PaintCanvas::ImageSize(const char* src, const char* baseurl) {
  litehtml::size size;
  const Image* image = FindImage(src, baseurl);
  size.width = image ? image->width : 0;
  size.height = image ? image->height : 0;
  return size;
}

void PaintCanvas::DrawControl(Control kind, const litehtml::position& box, const std::string& text, bool checked,
                              litehtml::uint_ptr font) {
  if (!dc_) return;
  litehtml::web_color black(0, 0, 0), white(255, 255, 255), grey(0xE1, 0xE1, 0xE1), frame(0x7A, 0x7A, 0x7A);
  litehtml::borders line;
  line.left.width = line.top.width = line.right.width = line.bottom.width = 1;
  line.left.style = line.top.style = line.right.style = line.bottom.style = litehtml::border_style_solid;
  line.left.color = line.top.color = line.right.color = line.bottom.color = frame;
  if (kind == Control::kCheck || kind == Control::kRadio) {
    const litehtml::position mark(box.x + (box.width - 13) / 2, box.y + (box.height - 13) / 2, 13, 13);
    if (kind == Control::kCheck) {
      Fill(Device(mark.x, mark.y, 13, 13), white);
      DrawBorders(line, mark);
      if (checked) Fill(Device(mark.x + 3, mark.y + 3, 7, 7), black);
      return;
    }
    // A circle of 13 pixels drawn as rows: the ring, then the dot.
    for (int row = 0; row < 13; ++row) {
      const double dy = row + 0.5 - 6.5;
      const int half = static_cast<int>(std::lround(std::sqrt(std::max(0.0, 42.25 - dy * dy))));
      Fill(Device(mark.x + 6 - half + 1, mark.y + row, 2 * half - 1 > 0 ? 2 * half - 1 : 1, 1), frame);
      const int in = static_cast<int>(std::lround(std::sqrt(std::max(0.0, 30.25 - dy * dy))));
      if (in > 0 && row > 0 && row < 12) Fill(Device(mark.x + 6 - in + 1, mark.y + row, 2 * in - 1, 1), white);
      const int dot = static_cast<int>(std::lround(std::sqrt(std::max(0.0, 9.0 - dy * dy))));
      if (checked && dot > 0) Fill(Device(mark.x + 6 - dot + 1, mark.y + row, 2 * dot - 1, 1), black);
    }
    return;
  }
  Fill(Device(box.x, box.y, box.width, box.height), kind == Control::kButton ? grey : white);
  DrawBorders(line, box);
  HFONT gdi = FontAtZoom(font);
  if (text.empty() || !gdi) return;
  const std::u16string wide = FromUtf8(text.data(), text.size());
  RECT r = Device(box.x + 2, box.y + 1, box.width - 4, box.height - 2);
  const int saved = SaveDC(dc_);
  IntersectClipRect(dc_, r.left, r.top, r.right, r.bottom);
  HGDIOBJ old = SelectObject(dc_, gdi);
  SetTextColor(dc_, 0);
  DrawTextW(dc_, reinterpret_cast<const WCHAR*>(wide.c_str()), static_cast<int>(wide.size()), &r,
            DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | (kind == Control::kButton ? DT_CENTER : DT_LEFT));
  SelectObject(dc_, old);
  RestoreDC(dc_, saved);
}

}  // namespace plat::browser
