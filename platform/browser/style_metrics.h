// The litehtml container the style tree runs on: fixed font metrics, those
// of the GDI's fixed-metric test font (half the size a character, ascent
// four fifths of the size, rounded), a 96 dpi, 800 x 600 colour screen and
// nothing drawn. The cascade reads only font sizes and media features from
// it; no text is measured or painted through it. Comparisons that run
// litehtml alone use this class as it is, and see what the layout measures
// while the test font is in force.
#pragma once
#include <litehtml/litehtml.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace plat::browser {

class FixedMetricsContainer : public litehtml::document_container {
 public:
  litehtml::uint_ptr create_font(const litehtml::tchar_t*, int size, int, litehtml::font_style, unsigned int,
                                 litehtml::font_metrics* fm) override {
    if (size < 1) size = 16;
    if (fm) {
      fm->ascent = (size * 4 + 2) / 5;
      fm->descent = size - fm->ascent;
      fm->height = size;
      fm->x_height = size / 2;
      fm->draw_spaces = true;
    }
    return static_cast<litehtml::uint_ptr>(size);  // the handle is the size
  }
  void delete_font(litehtml::uint_ptr) override {}
  int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr font) override {
    const long advance = (static_cast<long>(font ? font : 16) + 1) / 2;
    long chars = 0;
    for (const char* p = text; *p; ++p) chars += (static_cast<unsigned char>(*p) & 0xC0) != 0x80;
    return static_cast<int>(chars * advance);
  }
  void draw_text(litehtml::uint_ptr, const litehtml::tchar_t*, litehtml::uint_ptr, litehtml::web_color,
                 const litehtml::position&) override {}
  // Within the layout's bound on page lengths (2^24 px), so that points
  // from large physical units ("cm", "in") do not overflow.
  int pt_to_px(int pt) const override {
    return static_cast<int>(std::clamp(pt * 96LL / 72, -(1LL << 24), 1LL << 24));
  }
  int get_default_font_size() const override { return 16; }
  const litehtml::tchar_t* get_default_font_name() const override { return "Times New Roman"; }
  void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker&) override {}
  void load_image(const litehtml::tchar_t*, const litehtml::tchar_t*, bool) override {}
  void get_image_size(const litehtml::tchar_t*, const litehtml::tchar_t*, litehtml::size& sz) override {
    sz.width = 0;
    sz.height = 0;
  }
  void draw_background(litehtml::uint_ptr, const litehtml::background_paint&) override {}
  void draw_borders(litehtml::uint_ptr, const litehtml::borders&, const litehtml::position&, bool) override {}
  void set_caption(const litehtml::tchar_t*) override {}
  void set_base_url(const litehtml::tchar_t*) override {}
  void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
  void on_anchor_click(const litehtml::tchar_t*, const litehtml::element::ptr&) override {}
  void set_cursor(const litehtml::tchar_t*) override {}
  void transform_text(litehtml::tstring&, litehtml::text_transform) override {}
  // No sheet is fetched: an @import brings in nothing.
  void import_css(litehtml::tstring&, const litehtml::tstring&, litehtml::tstring&) override {}
  void set_clip(const litehtml::position&, const litehtml::border_radiuses&, bool, bool) override {}
  void del_clip() override {}
  void get_client_rect(litehtml::position& client) const override { client = litehtml::position(0, 0, 800, 600); }
  // litehtml's own element for every tag.
  std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t*, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>&) override {
    return nullptr;
  }
  void get_media_features(litehtml::media_features& media) const override {
    media.type = litehtml::media_type_screen;
    media.width = media.device_width = 800;
    media.height = media.device_height = 600;
    media.color = 8;
    media.monochrome = 0;
    media.color_index = 256;
    media.resolution = 96;
  }
  void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
    language = "en";
    culture.clear();
  }
};

// The fixed metrics with the engine's own handling of imports and of script
// and style elements, for the cascade and the layout.
class EngineTagsContainer : public FixedMetricsContainer {
 public:
  // @import rules are resolved before litehtml sees a sheet (bounded in
  // depth, without loops); any left are dropped.
  void import_css(litehtml::tstring& text, const litehtml::tstring&, litehtml::tstring&) override { text.clear(); }
  // Script and style elements are plain tags here, so the cascade (the
  // user-agent sheet's display: none among it) reaches them; their text is
  // read by the engine, not by litehtml.
  std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t* tag, const litehtml::string_map&,
                                                    const std::shared_ptr<litehtml::document>& doc) override {
    if (std::strcmp(tag, "script") == 0 || std::strcmp(tag, "style") == 0)
      return std::make_shared<litehtml::html_tag>(doc);
    return nullptr;
  }
};

}  // namespace plat::browser
