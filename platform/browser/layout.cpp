// Layout through litehtml: the page's elements and text are handed to
// litehtml as HTML (each element tagged with its index), with the page's
// author sheets as the cascade's last origin; litehtml builds its boxes and
// renders them at the view's width. Geometry and hit testing read those
// boxes; scroll offsets are the engine's own.
#include "platform/browser/layout.h"

#include "platform/browser/paint.h"
#include "platform/browser/input.h"
#include "platform/browser/style_metrics.h"
#include "platform/browser/style_tree.h"
#include "platform/user/thread_calls.h"

#include <litehtml/box.h>
#include <litehtml/el_anchor.h>
#include <litehtml/el_body.h>
#include <litehtml/el_break.h>
#include <litehtml/el_div.h>
#include <litehtml/el_font.h>
#include <litehtml/el_image.h>
#include <litehtml/el_para.h>
#include <litehtml/el_table.h>
#include <litehtml/el_td.h>
#include <litehtml/el_tr.h>
#include <litehtml/litehtml.h>
#include <plat/painter.h>
#include <plat/thread.h>
#include <plat/user.h>

#ifndef WM_MOUSELEAVE
#define WM_MOUSELEAVE 0x02A3u
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace plat::browser {

namespace layout_parts {

// The thickness of a scroll bar in CSS pixels.
constexpr long long kScrollBarSize = 17;
// The size of a picture that cannot be had and is given no size: its
// mark's frame around a 16-pixel picture box.
constexpr int kBrokenImageSize = 20;
// View sizes litehtml is given (it counts in int; sums of sizes stay in range).
constexpr LONG kMaxViewSize = 1 << 20;

LONG ClampPixels(long long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<LONG>(v);
}

// Draws an element's descendants through `draw` at (x, y), moved by the
// element's scroll offset when it is a box that scrolls; its own clip stays.
template <class Draw>
void DrawScrolled(PaintCanvas& canvas, Node* node, int x, int y, Draw draw) {
  const POINT by = node && canvas.ScrollOffset ? canvas.ScrollOffset(node) : POINT{0, 0};
  if (by.x == 0 && by.y == 0) return draw(x, y);
  canvas.ShiftNextClip(by);
  draw(CoordinateSum(0LL + x - by.x), CoordinateSum(0LL + y - by.y));
  canvas.ShiftNextClip(POINT{0, 0});
}

// A tag the engine paints itself: a form control (litehtml lays it out
// as a plain tag; it is painted as the plain box of its kind after its own
// background and borders), or an element with behaviours whose painters
// run around litehtml's drawing of it by their z-order.
class EngineTag final : public litehtml::html_tag {
 public:
  EngineTag(const std::shared_ptr<litehtml::document>& doc, PaintCanvas& canvas, Node* node)
      : litehtml::html_tag(doc), canvas_(canvas), node_(node) {}
  void SetControl(PaintCanvas::Control kind, std::string text, bool checked) {
    control_ = true;
    kind_ = kind;
    text_ = std::move(text);
    checked_ = checked;
  }

  // A control's own size where CSS gives no width or height: a text field
  // `size` characters wide (20 without one), a text area `cols` by `rows`
  // (20 by 2), a list box its widest option and an arrow, a button its
  // label, a check box or radio button 13 pixels square; one line high.
  void parse_styles(bool is_reparse = false) override {
    litehtml::html_tag::parse_styles(is_reparse);
    if (!control_) return;
    litehtml::document_container* container = get_document()->container();
    const litehtml::uint_ptr font = get_font();
    const int line = std::max(1, m_font_metrics.height);
    const int average = std::max(1, (container->text_width("abcdefghijklmnopqrstuvwxyz", font) + 25) / 26);
    const auto count = [this](const char* name, int otherwise) {
      const char* text = get_attr(name);
      const long n = text ? std::strtol(text, nullptr, 10) : 0;
      return n > 0 ? static_cast<int>(std::min(n, 1000L)) : otherwise;
    };
    int width = 0, height = 0;
    const bool area = std::strcmp(get_tagName(), "textarea") == 0;
    switch (kind_) {
      case PaintCanvas::Control::kCheck:
      case PaintCanvas::Control::kRadio:
        width = height = 13;
        break;
      case PaintCanvas::Control::kButton:
        width = container->text_width(text_.c_str(), font) + 16;
        height = line + 6;
        break;
      case PaintCanvas::Control::kSelect:
        for (const std::string& option : options_) width = std::max(width, container->text_width(option.c_str(), font));
        width += 24;
        height = line + 4;
        break;
      case PaintCanvas::Control::kField:
        width = (area ? count("cols", 20) : count("size", 20)) * average + 6;
        height = (area ? count("rows", 2) : 1) * line + 4;
        break;
    }
    // A button element holds its own content, which litehtml measures.
    if (std::strcmp(get_tagName(), "button") == 0) return;
    if (m_css_width.is_predefined()) m_css_width.set_value(static_cast<float>(width), litehtml::css_units_px);
    if (m_css_height.is_predefined()) m_css_height.set_value(static_cast<float>(height), litehtml::css_units_px);
  }
  // The option texts of a list box, for its size.
  void SetOptions(std::vector<std::string> options) { options_ = std::move(options); }

  void draw(litehtml::uint_ptr hdc, int x, int y, const litehtml::position* clip) override {
    if (!canvas_.drawing()) return litehtml::html_tag::draw(hdc, x, y, clip);
    const litehtml::position box(CoordinateSum(0LL + x + m_pos.x - m_padding.left - m_borders.left),
                                 CoordinateSum(0LL + y + m_pos.y - m_padding.top - m_borders.top),
                                 CoordinateSum(0LL + m_pos.width + m_padding.left + m_padding.right +
                                               m_borders.left + m_borders.right),
                                 CoordinateSum(0LL + m_pos.height + m_padding.top + m_padding.bottom +
                                               m_borders.top + m_borders.bottom));
    const std::vector<ElementPainter> painters = Painters();
    bool own = true;
    for (const ElementPainter& p : painters)
      own = own && p.info.lZOrder != HTMLPAINT_ZORDER_REPLACE_ALL &&
            p.info.lZOrder != HTMLPAINT_ZORDER_REPLACE_BACKGROUND;
    if (own) {
      litehtml::html_tag::draw(hdc, x, y, clip);
      size_t caret = 0;
      const bool withCaret = kind_ == PaintCanvas::Control::kField && node_ && node_->doc &&
                             std::strcmp(get_tagName(), "input") == 0 && FieldCaret(*node_->doc, node_, &caret);
      if (control_ && get_visibility() == litehtml::visibility_visible)
        canvas_.DrawControl(kind_, box, text_, checked_, get_font(), withCaret ? static_cast<long>(caret) : -1);
    }
    // In place of the element's own drawing (replace-all, replace-background),
    // over its background in place of its content (replace-content), and
    // below its content; the rest after the walk.
    // A painter that changed the page ends the painters' part of this paint.
    for (const ElementPainter& p : painters)
      if (!canvas_.Stale()) canvas_.Overlay(p, box);
    for (LONG z : {HTMLPAINT_ZORDER_REPLACE_ALL, HTMLPAINT_ZORDER_REPLACE_BACKGROUND, HTMLPAINT_ZORDER_NONE,
                   HTMLPAINT_ZORDER_BELOW_FLOW, HTMLPAINT_ZORDER_BELOW_CONTENT, HTMLPAINT_ZORDER_REPLACE_CONTENT})
      for (const ElementPainter& p : painters)
        if (p.info.lZOrder == z && !canvas_.Stale()) canvas_.Run(p, box);
    // Above the flow and the content once the element's descendants are
    // drawn; the window's top after the whole walk.
    for (const ElementPainter& p : painters) {
      if (canvas_.Stale()) break;
      if (p.info.lZOrder == HTMLPAINT_ZORDER_WINDOW_TOP)
        canvas_.Defer(p, box);
      else if (p.info.lZOrder >= HTMLPAINT_ZORDER_ABOVE_FLOW)
        canvas_.Hold(this, p, box);
    }
  }

  // litehtml draws an element's descendants in passes (blocks, floats,
  // inline content, positioned ones). An element in the flow has its
  // descendants done with its inline pass; one that opens a stacking
  // context (positioned, floating, inline-block) with that context.
  void draw_children(litehtml::uint_ptr hdc, int x, int y, const litehtml::position* clip, litehtml::draw_flag flag,
                     int zindex) override {
    if (!canvas_.drawing()) return litehtml::html_tag::draw_children(hdc, x, y, clip, flag, zindex);
    // Only the element's own text gives way to a replacing painter; its
    // child elements keep theirs.
    bool hidden = false;
    for (const ElementPainter& p : Painters())
      hidden = hidden || p.info.lZOrder == HTMLPAINT_ZORDER_REPLACE_ALL ||
               p.info.lZOrder == HTMLPAINT_ZORDER_REPLACE_CONTENT;
    canvas_.PushText(hidden);
    DrawScrolled(canvas_, node_, x, y, [&](int sx, int sy) {
      litehtml::html_tag::draw_children(hdc, sx, sy, clip, flag, zindex);
    });
    canvas_.PopText();
    if (flag == litehtml::draw_inlines && stacking_ == 0) canvas_.RunHeld(this);
  }

  void draw_stacking_context(litehtml::uint_ptr hdc, int x, int y, const litehtml::position* clip,
                             bool withPositioned) override {
    if (!canvas_.drawing()) return litehtml::html_tag::draw_stacking_context(hdc, x, y, clip, withPositioned);
    ++stacking_;
    litehtml::html_tag::draw_stacking_context(hdc, x, y, clip, withPositioned);
    --stacking_;
    if (stacking_ == 0) canvas_.RunHeld(this);
  }

 private:
  std::vector<ElementPainter> Painters() const {
    if (!node_ || canvas_.Stale() || node_->behaviors.empty() ||
        get_visibility() != litehtml::visibility_visible)
      return {};
    return PaintersOf(node_);
  }

  PaintCanvas& canvas_;
  Node* node_;  // not counted: the layout is made again before its node goes
  bool control_ = false;
  PaintCanvas::Control kind_ = PaintCanvas::Control::kField;
  std::string text_;
  bool checked_ = false;
  std::vector<std::string> options_;
  int stacking_ = 0;  // inside its own stacking context's draw
};

// Tags litehtml lays out with classes of its own; behaviours' painters on
// these run after the walk with the above-content ones.
bool LitehtmlOwnTag(const char* tag) {
  static const char* const kTags[] = {"html", "body", "img",  "table", "td",    "th",   "tr",   "br",
                                      "a",    "font", "link", "title", "base",  "style", "script", "p"};
  for (const char* t : kTags)
    if (std::strcmp(tag, t) == 0) return true;
  return false;
}

// Elements whose border widths are CSS's: litehtml keeps `thin`, `medium`
// and `thick` as keywords and lays out and draws them as no border (they
// become 1, 3 and 5 pixels, as browsers draw them), and it keeps the width
// of a border whose style is none or hidden (CSS makes it 0).
template <class Base>
class NamedBorders : public Base {
 public:
  using Base::Base;
  void parse_styles(bool is_reparse = false) override {
    Base::parse_styles(is_reparse);
    const auto resolve = [](litehtml::css_border& border, int& used) {
      const bool drawn = border.style != litehtml::border_style_none && border.style != litehtml::border_style_hidden;
      if (!drawn) {
        border.width.set_value(0, litehtml::css_units_px);
        used = 0;
        return;
      }
      if (!border.width.is_predefined()) return;
      const int named = border.width.predef();
      used = named >= 0 && named < 3 ? kNamedBorderWidths[named] : 0;
      border.width.set_value(static_cast<float>(used), litehtml::css_units_px);
    };
    resolve(this->m_css_borders.left, this->m_borders.left);
    resolve(this->m_css_borders.right, this->m_borders.right);
    resolve(this->m_css_borders.top, this->m_borders.top);
    resolve(this->m_css_borders.bottom, this->m_borders.bottom);
  }
};

// litehtml's boxes of a tag and a box's top, which the margins below move.
struct BoxesOf : litehtml::html_tag {
  static litehtml::box::vector& Of(litehtml::html_tag& tag) { return tag.*(&BoxesOf::m_boxes); }
};
struct BoxTopOf : litehtml::box {
  static int& Of(litehtml::box& box) { return box.*(&BoxTopOf::m_box_top); }
};

// A block whose top margin collapses through parents as CSS 2.1 says.
// litehtml pulls a parent's first block up by that block's own margin and
// only then lays the block out, which may grow its margin by collapsing
// with its own first child; the block then sits lower by the growth. The
// block and its box move up by it, so that a margin collapsing through
// several parents lands once.
template <class Base>
class CollapsingTop : public Base {
 public:
  using Base::Base;
  int render(int x, int y, int max_width, bool second_pass) override {
    const int before = this->m_margins.top;
    const int width = Base::render(x, y, max_width, second_pass);
    const int grown = this->m_margins.top - before;
    const litehtml::style_display shown = this->get_display();
    if (grown <= 0 || !this->in_normal_flow() || this->get_float() != litehtml::float_none ||
        (shown != litehtml::display_block && shown != litehtml::display_list_item && shown != litehtml::display_table))
      return width;
    const auto up = std::dynamic_pointer_cast<litehtml::html_tag>(this->parent());
    if (!up || !up->collapse_top_margin()) return width;
    // Laid out as the parent's first box: the box waits for this block.
    litehtml::box::vector& boxes = BoxesOf::Of(*up);
    if (boxes.size() != 1 || boxes.back()->get_type() != litehtml::box_block) return width;
    BoxTopOf::Of(*boxes.back()) -= grown;
    this->m_pos.y -= grown;
    return width;
  }
};

// A box that scrolls with a vertical bar: its content is laid out in the
// width the bar leaves (the layout sets `gutter` once it finds the bar).
// The box is laid out as it stands, then again with its content that much
// narrower and the room on its right held as padding; the box keeps its
// own size.
class ScrollGutter {
 public:
  virtual ~ScrollGutter() = default;
  int gutter = 0;
};

template <class Base>
class Guttered : public Base, public ScrollGutter {
 public:
  using Base::Base;
  int render(int x, int y, int max_width, bool second_pass) override {
    const int width = Base::render(x, y, max_width, second_pass);
    const int inner = this->m_pos.width;
    if (gutter <= 0 || inner <= gutter) return width;
    const litehtml::css_length css = this->m_css_width, least = this->m_css_min_width, most = this->m_css_max_width;
    const litehtml::box_sizing sizing = this->m_box_sizing;
    this->m_css_width.set_value(static_cast<float>(inner - gutter), litehtml::css_units_px);
    this->m_css_min_width.set_value(0, litehtml::css_units_px);
    this->m_css_max_width.predef(0);  // none
    this->m_box_sizing = litehtml::box_sizing_content_box;
    held_ = gutter;
    Base::render(x, y, max_width, second_pass);
    held_ = 0;
    this->m_css_width = css;
    this->m_css_min_width = least;
    this->m_css_max_width = most;
    this->m_box_sizing = sizing;
    this->m_padding.right -= gutter;
    this->m_pos.width = inner;
    return width;
  }
  void calc_outlines(int parent_width) override {
    Base::calc_outlines(parent_width);
    this->m_padding.right += held_;
  }

 private:
  int held_ = 0;  // the room held while the content is laid out
};

// An element litehtml draws with its own class `Base`: its text belongs to
// it alone, so the text of an ancestor whose painter replaces its content
// stays hidden only up to here.
template <class Base>
class OwnText final : public NamedBorders<CollapsingTop<Guttered<Base>>> {
 public:
  OwnText(const std::shared_ptr<litehtml::document>& doc, PaintCanvas& canvas, Node* node)
      : NamedBorders<CollapsingTop<Guttered<Base>>>(doc), canvas_(canvas), node_(node) {}
  void draw_children(litehtml::uint_ptr hdc, int x, int y, const litehtml::position* clip, litehtml::draw_flag flag,
                     int zindex) override {
    if (!canvas_.drawing()) return Base::draw_children(hdc, x, y, clip, flag, zindex);
    canvas_.PushText(false);
    DrawScrolled(canvas_, node_, x, y, [&](int sx, int sy) { Base::draw_children(hdc, sx, sy, clip, flag, zindex); });
    canvas_.PopText();
  }

 private:
  PaintCanvas& canvas_;
  Node* node_;  // not counted, as the engine's own tags
};

// A table as litehtml lays it out, telling its cells the horizontal
// spacing between them (none when borders collapse).
class TableBox final : public NamedBorders<CollapsingTop<litehtml::el_table>> {
 public:
  explicit TableBox(const std::shared_ptr<litehtml::document>& doc) : NamedBorders(doc) {}
  int SpacingAcross() const {
    return m_border_collapse == litehtml::border_collapse_separate ? std::max(0, m_border_spacing_x) : 0;
  }
};

// A table cell with CSS's widths where litehtml's table layout differs:
// - a cell's `width` is its content width (box-sizing content-box), so its
//   column is that plus the cell's padding and borders; litehtml takes the
//   length as the whole cell;
// - a cell spanning n columns also spans the n-1 spacings between them, so
//   the columns share its width less those spacings; litehtml hands the
//   columns the whole width, and the table came out wider by the spacings;
// - a spanning cell's `width` is the least width of the columns it spans
//   (with its padding, borders and inner spacings); litehtml reads widths
//   from single-column cells only.
class CellBox : public litehtml::el_td {
 public:
  explicit CellBox(const std::shared_ptr<litehtml::document>& doc) : el_td(doc) {}

  // The height attribute is the cell's height as its width attribute is
  // its width (a positive length; zero is no height).
  void parse_attributes() override {
    el_td::parse_attributes();
    const char* height = get_attr("height");
    if (height && std::strtod(height, nullptr) > 0) m_style.add_property("height", height, nullptr, false, this);
  }

  // The width litehtml's table takes for the whole cell.
  litehtml::css_length get_css_width() const override {
    litehtml::css_length width = el_td::get_css_width();
    if (m_display != litehtml::display_table_cell || !Pixels(width) ||
        m_box_sizing != litehtml::box_sizing_content_box)
      return width;
    width.set_value(width.val() + Edges(), litehtml::css_units_px);
    return width;
  }

  // The table measures a cell's least and most width through render.
  int render(int x, int y, int max_width, bool second_pass) override {
    long long width = el_td::render(x, y, max_width, second_pass);
    const long long spanned = SpannedSpacing();
    if (spanned < 0) return static_cast<int>(width);
    const litehtml::css_length own = get_css_width();
    if (Pixels(own)) width = std::max(width, static_cast<long long>(own.val()));
    return static_cast<int>(std::clamp<long long>(width - spanned, 0, INT_MAX));
  }

 private:
  // A length in pixels (litehtml reads a bare number, as the width
  // attribute gives, as pixels; other units are pixels after its styles).
  static bool Pixels(const litehtml::css_length& length) {
    return !length.is_predefined() &&
           (length.units() == litehtml::css_units_px || length.units() == litehtml::css_units_none);
  }
  // Left and right padding and borders in pixels, as they are drawn (named
  // border widths are lengths by now).
  float Edges() const {
    float edges = 0;
    for (const litehtml::css_length* pad : {&m_css_padding.left, &m_css_padding.right})
      if (Pixels(*pad)) edges += std::max(0.0f, pad->val());
    for (const litehtml::css_border* border : {&m_css_borders.left, &m_css_borders.right})
      if (border->style != litehtml::border_style_none && border->style != litehtml::border_style_hidden &&
          Pixels(border->width))
        edges += std::max(0.0f, border->width.val());
    return edges;
  }
  // The spacings inside the columns this cell spans; -1 for a cell of one
  // column.
  long long SpannedSpacing() const {
    const char* span = get_attr("colspan");
    const long columns = span ? std::strtol(span, nullptr, 10) : 1;
    if (columns <= 1 || m_display != litehtml::display_table_cell) return -1;
    for (litehtml::element::ptr up = parent(); up; up = up->parent())
      if (const auto* table = dynamic_cast<const TableBox*>(up.get()))
        return static_cast<long long>(columns - 1) * table->SpacingAcross();
    return 0;
  }
};

// A line break. litehtml ends a line only before a block, so a break is
// laid out as an empty block; one that ends an empty line (the first
// thing in its block, or right after another break) is that line's
// height, as `x<br><br>y` is three lines and `x<br>` one.
class LineBreak final : public litehtml::el_break {
 public:
  explicit LineBreak(const std::shared_ptr<litehtml::document>& doc) : el_break(doc) {}
  void parse_styles(bool is_reparse = false) override {
    el_break::parse_styles(is_reparse);
    if (m_display == litehtml::display_inline) m_display = litehtml::display_block;
  }
  int render(int x, int y, int max_width, bool second_pass) override {
    const int width = el_break::render(x, y, max_width, second_pass);
    if (m_display == litehtml::display_block && EndsEmptyLine()) m_pos.height = std::max(m_pos.height, line_height());
    return width;
  }

 private:
  // Whether nothing is on the line before this break: walking back over
  // white space and undisplayed elements, and out of inline parents, the
  // start of a block, a block or another break comes first.
  bool EndsEmptyLine() const {
    litehtml::element::ptr at = std::const_pointer_cast<litehtml::element>(shared_from_this());
    for (int depth = 0; depth < 64; ++depth) {
      const litehtml::element::ptr up = at->parent();
      if (!up) return true;
      size_t i = 0;
      while (i < up->get_children_count() && up->get_child(static_cast<int>(i)) != at) ++i;
      while (i-- > 0) {
        const litehtml::element::ptr before = up->get_child(static_cast<int>(i));
        if (before->is_white_space() || before->get_display() == litehtml::display_none) continue;
        const litehtml::style_display shown = before->get_display();
        return before->is_break() || shown == litehtml::display_block || shown == litehtml::display_list_item ||
               shown == litehtml::display_table;
      }
      if (up->get_display() != litehtml::display_inline) return true;
      at = up;
    }
    return false;
  }
};

// A picture; one that cannot be had shows the broken-picture mark over
// its box (the container gives it a size of its own when it has none).
class Picture final : public NamedBorders<litehtml::el_image> {
 public:
  Picture(const std::shared_ptr<litehtml::document>& doc, PaintCanvas& canvas) : NamedBorders(doc), canvas_(canvas) {}
  void draw(litehtml::uint_ptr hdc, int x, int y, const litehtml::position* clip) override {
    NamedBorders::draw(hdc, x, y, clip);
    if (!canvas_.drawing() || get_visibility() != litehtml::visibility_visible) return;
    if (!canvas_.BrokenImage(get_attr("src"), "")) return;
    litehtml::position box = m_pos;
    box.x = CoordinateSum(0LL + box.x + x);
    box.y = CoordinateSum(0LL + box.y + y);
    canvas_.DrawBrokenImage(box);
  }

 private:
  PaintCanvas& canvas_;
};

// The plain tags of the page with the class litehtml gives each; null for
// those drawn without text of their own (litehtml makes them itself).
std::shared_ptr<litehtml::element> PlainTag(const char* tag, const std::shared_ptr<litehtml::document>& doc,
                                            PaintCanvas& canvas, Node* node) {
  if (std::strcmp(tag, "p") == 0) return std::make_shared<OwnText<litehtml::el_para>>(doc, canvas, node);
  if (std::strcmp(tag, "a") == 0) return std::make_shared<OwnText<litehtml::el_anchor>>(doc, canvas, node);
  if (std::strcmp(tag, "font") == 0) return std::make_shared<OwnText<litehtml::el_font>>(doc, canvas, node);
  if (std::strcmp(tag, "div") == 0) return std::make_shared<OwnText<litehtml::el_div>>(doc, canvas, node);
  if (std::strcmp(tag, "td") == 0 || std::strcmp(tag, "th") == 0)
    return std::make_shared<OwnText<CellBox>>(doc, canvas, node);
  if (std::strcmp(tag, "table") == 0) return std::make_shared<TableBox>(doc);
  if (std::strcmp(tag, "img") == 0) return std::make_shared<Picture>(doc, canvas);
  if (std::strcmp(tag, "body") == 0) return std::make_shared<NamedBorders<CollapsingTop<litehtml::el_body>>>(doc);
  if (std::strcmp(tag, "tr") == 0) return std::make_shared<NamedBorders<litehtml::el_tr>>(doc);
  if (std::strcmp(tag, "br") == 0) return std::make_shared<LineBreak>(doc);
  if (LitehtmlOwnTag(tag)) return nullptr;
  return std::make_shared<OwnText<litehtml::html_tag>>(doc, canvas, node);
}

// The engine's container at the view's size. Text is measured with the
// fixed metrics (the layout's geometry depends on nothing else); drawing
// goes to the canvas while a paint runs.
class LayoutContainer final : public EngineTagsContainer {
 public:
  explicit LayoutContainer(DocState& doc) : canvas(doc) {}
  PaintCanvas canvas;
  const std::vector<Node*>* order = nullptr;  // the elements by their layout id
  int width = 800, height = 600;
  litehtml::uint_ptr create_font(const litehtml::tchar_t* face, int size, int weight, litehtml::font_style italic,
                                 unsigned int decoration, litehtml::font_metrics* fm) override {
    FixedMetricsContainer::create_font(face, size, weight, italic, decoration, fm);
    const litehtml::uint_ptr font = canvas.AddFont(face, size, weight, italic, decoration);
    canvas.Metrics(font, fm);
    return font;
  }
  int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr font) override {
    return canvas.TextWidth(text, font);
  }
  void delete_font(litehtml::uint_ptr font) override { canvas.DeleteFont(font); }
  void draw_text(litehtml::uint_ptr, const litehtml::tchar_t* text, litehtml::uint_ptr font,
                 litehtml::web_color color, const litehtml::position& pos) override {
    canvas.DrawText(text, font, color, pos);
  }
  void draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) override {
    canvas.DrawListMarker(marker);
  }
  void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, bool) override {
    canvas.LoadImage(src, baseurl);
  }
  void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, litehtml::size& sz) override {
    sz = canvas.ImageSize(src, baseurl);
    if (sz.width == 0 && sz.height == 0 && canvas.BrokenImage(src, baseurl))
      sz.width = sz.height = kBrokenImageSize;
  }
  void draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) override {
    canvas.DrawBackground(bg);
  }
  void draw_borders(litehtml::uint_ptr, const litehtml::borders& borders, const litehtml::position& pos,
                    bool) override {
    canvas.DrawBorders(borders, pos);
  }
  void set_clip(const litehtml::position& pos, const litehtml::border_radiuses& radius, bool validX,
                bool validY) override {
    canvas.SetClip(pos, radius, validX, validY);
  }
  void del_clip() override { canvas.DelClip(); }
  std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t* tag, const litehtml::string_map& attrs,
                                                    const std::shared_ptr<litehtml::document>& doc) override {
    auto attr = [&attrs](const char* name) {
      const auto it = attrs.find(name);
      return it == attrs.end() ? std::string() : it->second;
    };
    std::string type = attr("type");
    for (char& c : type) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    using Control = PaintCanvas::Control;
    Node* node = nullptr;
    if (order) {
      const std::string id = attr(kLayoutIdAttribute);
      char* end = nullptr;
      const unsigned long i = std::strtoul(id.c_str(), &end, 10);
      if (!id.empty() && end && !*end && i < order->size()) node = (*order)[i];
    }
    auto tagged = [&](Control kind, std::string text, bool checked) {
      auto t = std::make_shared<EngineTag>(doc, canvas, node);
      t->SetControl(kind, std::move(text), checked);
      return t;
    };
    if (std::strcmp(tag, "input") == 0 && type != "hidden") {
      const bool checked = attrs.count("checked") != 0;
      if (type == "checkbox") return tagged(Control::kCheck, "", checked);
      if (type == "radio") return tagged(Control::kRadio, "", checked);
      if (type == "button" || type == "submit" || type == "reset") {
        std::string label = attrs.count("value") ? attr("value") : type == "submit" ? "Submit"
                                                                   : type == "reset" ? "Reset"
                                                                                     : "";
        return tagged(Control::kButton, label, false);
      }
      const std::string value = attr("value");
      return tagged(Control::kField, type == "password" ? std::string(value.size(), '*') : value, false);
    }
    // Their content is laid out and drawn by litehtml inside the box.
    if (std::strcmp(tag, "button") == 0) return tagged(Control::kButton, "", false);
    if (std::strcmp(tag, "textarea") == 0) return tagged(Control::kField, "", false);
    // A list box shows its chosen option; its options are not laid out.
    if (std::strcmp(tag, "select") == 0) {
      std::vector<std::string> texts;
      std::string chosen;
      if (node) {
        const LONG at = node->SelectedIndex();
        for (Node* option : node->Options()) {
          texts.push_back(Utf8(option->InnerText()));
          if (static_cast<LONG>(texts.size()) - 1 == at) chosen = texts.back();
        }
      }
      auto t = tagged(Control::kSelect, chosen, false);
      t->SetOptions(std::move(texts));
      return t;
    }
    if (node && !node->behaviors.empty() && !LitehtmlOwnTag(tag)) return std::make_shared<EngineTag>(doc, canvas, node);
    if (auto own = EngineTagsContainer::create_element(tag, attrs, doc)) return own;
    return PlainTag(tag, doc, canvas, node);
  }
  void get_client_rect(litehtml::position& client) const override {
    client = litehtml::position(0, 0, width, height);
  }
  void get_media_features(litehtml::media_features& media) const override {
    FixedMetricsContainer::get_media_features(media);
    media.width = width;
    media.height = height;
  }
};

// Lengths written in the page are cut to this many pixels before litehtml
// reads them, so that its int sums of a page's lengths stay in range.
constexpr double kMaxLength = 1 << 24;

bool LengthIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '#' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
}

// The text with every number beyond kMaxLength written as kMaxLength;
// numbers inside names, colours, strings and url() stay as they are.
std::string ClampLengthText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char quote = 0;
  bool url = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (quote) {
      quote = c == quote ? 0 : quote;
      out += c;
      ++i;
      continue;
    }
    if (url) {
      url = c != ')';
      out += c;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out += c;
      ++i;
      continue;
    }
    if (c == '(' && out.size() >= 3 && (out[out.size() - 3] | 0x20) == 'u' && (out[out.size() - 2] | 0x20) == 'r' &&
        (out[out.size() - 1] | 0x20) == 'l') {
      url = true;
      out += c;
      ++i;
      continue;
    }
    const bool digit = c >= '0' && c <= '9';
    const bool dot = c == '.' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9';
    if ((!digit && !dot) || (!out.empty() && LengthIdentChar(out.back()) && out.back() != '-') ||
        (out.size() >= 2 && out.back() == '-' && LengthIdentChar(out[out.size() - 2]))) {
      out += c;
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
      size_t e = end + 1;
      if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
      if (e < text.size() && text[e] >= '0' && text[e] <= '9') {
        end = e;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      }
    }
    const std::string number = text.substr(i, end - i);
    if (std::strtod(number.c_str(), nullptr) > kMaxLength)
      out += std::to_string(static_cast<long long>(kMaxLength));
    else
      out += number;
    i = end;
  }
  return out;
}

// Attributes whose values litehtml reads as lengths.
bool LengthAttribute(const std::string& name) {
  return name == "style" || name == "width" || name == "height" || name == "cellspacing" ||
         name == "cellpadding" || name == "border";
}

bool LayoutVoidTag(const std::u16string& tag) {
  static const char16_t* const kTags[] = {u"area", u"base", u"br", u"col", u"embed", u"hr", u"img", u"input",
                                          u"link", u"meta", u"param", u"source", u"track", u"wbr", u"basefont",
                                          u"bgsound", u"frame", u"keygen"};
  for (const char16_t* t : kTags)
    if (tag == t) return true;
  return false;
}

// Elements whose content the HTML parser takes as raw text.
bool LayoutRawTextTag(const std::u16string& tag) {
  return tag == u"xmp" || tag == u"iframe" || tag == u"noembed" || tag == u"noframes" || tag == u"noscript";
}

bool AttributeNameChar(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'-' ||
         c == u'_' || c == u':' || c == u'.';
}

void AppendEscaped(std::string& out, const std::string& s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += attribute ? ">" : "&gt;"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      case '\0': break;
      default: out += c;
    }
  }
}

struct LineBox {
  long long l, t, r, b;
};

// One laid-out element.
struct Box {
  Node* node = nullptr;
  litehtml::element::ptr el;
  int parent = -1;          // the box of the nearest element ancestor
  int scrollParent = -1;    // the nearest ancestor box that scrolls
  int clipParent = -1;      // the nearest ancestor box that clips
  bool displayed = false;   // neither it nor an ancestor is display: none
  bool visible = false;     // displayed and visibility: visible
  bool inlineLevel = false; // a non-replaced inline: its line boxes are its box
  bool scrolls = false;     // overflow scroll or auto
  bool barV = false, barH = false;  // shows a vertical (horizontal) scroll bar
  bool clips = false;       // overflow other than visible
  long long l = 0, t = 0, r = 0, b = 0;      // border box, layout coordinates
  long long pl = 0, pt = 0, pr = 0, pb = 0;  // padding box
  long long extentR = 0, extentB = 0;        // right and bottom of its descendants' boxes
  std::vector<LineBox> lines;                // inline boxes (border boxes, layout coordinates)
  // Paint order: one step (z-index, layer, document order) for each
  // positioned ancestor and one for the box within the nearest of them;
  // layers are 0 block flow, 1 float, 2 inline level, 3 positioned. Later
  // keys paint above; a box paints above the boxes whose keys begin its own.
  std::vector<std::array<int, 3>> key;
};

}  // namespace layout_parts

using namespace layout_parts;

namespace layout_parts {

// Hit testing through the behaviours' painters when no other hook is set:
// boxes widened by the painters' rcExpand, and painters that test hits
// (HTMLPAINTER_HITTEST) asked for the element-local point.
class PainterHitHook final : public HitTestHook {
 public:
  RECT Expand(Node* element) override {
    RECT grow{0, 0, 0, 0};
    if (element->behaviors.empty()) return grow;
    for (const ElementPainter& p : PaintersOf(element)) {
      grow.left = std::max(grow.left, p.info.rcExpand.left);
      grow.top = std::max(grow.top, p.info.rcExpand.top);
      grow.right = std::max(grow.right, p.info.rcExpand.right);
      grow.bottom = std::max(grow.bottom, p.info.rcExpand.bottom);
    }
    return grow;
  }
  PainterHit HitTestPoint(Node* element, POINT local) override {
    if (element->behaviors.empty()) return PainterHit::kNotAsked;
    PainterHit answer = PainterHit::kNotAsked;
    for (const ElementPainter& p : PaintersOf(element)) {
      if (!(p.info.lFlags & HTMLPAINTER_HITTEST)) continue;
      BOOL hit = FALSE;
      LONG part = 0;
      IHTMLPainter* painter = p.painter;
      painter->AddRef();
      const HRESULT hr = painter->HitTestPoint(local, &hit, &part);
      painter->Release();
      if (SUCCEEDED(hr) && hit) return PainterHit::kHit;
      answer = PainterHit::kMiss;
    }
    return answer;
  }
};

}  // namespace layout_parts

class PageLayout {
 public:
  explicit PageLayout(DocState& doc) : doc_(doc), container_(doc) {
    context_.load_master_stylesheet(UserAgentStyleSheet());
    container_.order = &order_;
    container_.canvas.WatchLayout(&dirty_);
  }
  ~PageLayout() {
    for (auto& s : scroll_) s.first->Release();
    for (auto& p : previous_) p.first->Release();
    if (hover_) hover_->Release();
    if (pressed_) pressed_->Release();
    if (openList_) openList_->Release();
    if (capture_) capture_->Release();
  }
  PageLayout(const PageLayout&) = delete;
  PageLayout& operator=(const PageLayout&) = delete;

  void SetView(LONG width, LONG height, LONG zoom) {
    width = std::clamp<LONG>(width, 0, kMaxViewSize);
    height = std::clamp<LONG>(height, 0, kMaxViewSize);
    zoom = std::clamp<LONG>(zoom, 10, 1000);
    if (width == width_ && height == height_ && zoom == zoom_) return;
    width_ = width;
    height_ = height;
    zoom_ = zoom;
    dirty_ = true;
  }
  void MarkDirty() { dirty_ = true; }
  LONG zoom() const { return zoom_; }
  void AllowPageBar(bool allowed) {
    if (allowed == pageBarAllowed_) return;
    pageBarAllowed_ = allowed;
    dirty_ = true;
  }
  PaintCanvas& canvas() { return container_.canvas; }

  // No pass runs while a hit test walks the boxes (painters asked by it
  // read the boxes as they are).
  void Ensure() {
    if (!dirty_ || running_ || hitting_ > 0 || drawing_ > 0 || printing_ > 0) return;
    running_ = true;
    dirty_ = false;
    Run();
    running_ = false;
    NoteMovedBoxes();
  }

  const Box* BoxOf(Node* n) {
    Ensure();
    const auto it = index_.find(n);
    return it == index_.end() ? nullptr : &boxes_[static_cast<size_t>(it->second)];
  }
  int IndexOf(Node* n) const {
    const auto it = index_.find(n);
    return it == index_.end() ? -1 : it->second;
  }
  const litehtml::document::ptr& document() {
    Ensure();
    return document_;
  }

  bool Read(Node* n, ElementGeometry* g) {
    *g = ElementGeometry();
    const Box* box = BoxOf(n);
    if (!box || !box->displayed) return false;
    const Box* op = OffsetParentOf(*box);
    g->offsetParent = op ? op->node : nullptr;
    // Against the offset parent's padding edge; against the document for
    // the body's children (inside the body's border: the body's offsets
    // are 0), so an absolute box at `top: 20px` has an offsetTop of 20.
    // Summing offsets and client edges up the chain gives the document
    // position either way; without an offset parent, against the document.
    long long originX = op ? op->pl : 0;
    long long originY = op ? op->pt : 0;
    if (op && IsBody(*op)) {
      originX = op->pl - op->l;
      originY = op->pt - op->t;
    }
    const bool body = IsBody(*box);
    g->offsetLeft = body ? 0 : ClampPixels(box->l - originX);
    g->offsetTop = body ? 0 : ClampPixels(box->t - originY);
    g->offsetWidth = ClampPixels(box->r - box->l);
    g->offsetHeight = ClampPixels(box->b - box->t);
    g->clientLeft = box->inlineLevel ? 0 : ClampPixels(box->pl - box->l);
    g->clientTop = box->inlineLevel ? 0 : ClampPixels(box->pt - box->t);
    long long cw, ch, sw, sh;
    Extents(*box, &cw, &ch, &sw, &sh);
    g->clientWidth = ClampPixels(cw);
    g->clientHeight = ClampPixels(ch);
    g->scrollWidth = ClampPixels(sw);
    g->scrollHeight = ClampPixels(sh);
    POINT s = ScrollOf(*box);
    g->scrollLeft = s.x;
    g->scrollTop = s.y;
    long long dx = 0, dy = 0;
    ScrollAbove(*box, &dx, &dy);
    g->client = {ClampPixels(box->l - dx), ClampPixels(box->t - dy), ClampPixels(box->r - dx),
                 ClampPixels(box->b - dy)};
    return true;
  }

  LONG SetScroll(Node* n, bool horizontal, LONG value) {
    const Box* box = BoxOf(n);
    if (!box || !box->displayed || !(box->scrolls || IsRoot(*box))) return 0;
    long long cw, ch, sw, sh;
    Extents(*box, &cw, &ch, &sw, &sh);
    const long long most = std::max<long long>(0, horizontal ? sw - cw : sh - ch);
    const LONG kept = ClampPixels(std::clamp<long long>(value, 0, most));
    auto it = scroll_.find(n);
    if (it == scroll_.end()) {
      if (kept == 0) return 0;
      n->AddRef();
      it = scroll_.emplace(n, POINT{0, 0}).first;
    }
    LONG& at = horizontal ? it->second.x : it->second.y;
    if (at != kept && doc_.site && !doc_.closed) doc_.site->OnRepaint();
    at = kept;
    return kept;
  }

  // A painter that changes the page while it is asked makes the test start
  // again over the new boxes (a few times at most).
  Node* HitTest(LONG x, LONG y, HitTestHook* hook) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      Ensure();
      bool changed = false;
      ++hitting_;
      Node* hit = HitOnce(x, y, hook, &changed);
      --hitting_;
      if (!changed) return hit;
    }
    return nullptr;
  }

  HitTestHook* hook = nullptr;  // null: the painters' own answers
  PainterHitHook painterHook;

  // litehtml's own draw of the document at (0, 0), unscrolled and
  // unclipped, through the same container at the view's zoom.
  void DrawAlone(HDC dc) {
    Ensure();
    if (!document_ || !document_->root()) return;
    ++drawing_;
    container_.canvas.Begin(dc, POINT{0, 0}, zoom_, RECT{INT32_MIN / 2, INT32_MIN / 2, INT32_MAX / 2, INT32_MAX / 2});
    try {
      document_->draw(reinterpret_cast<litehtml::uint_ptr>(dc), 0, 0, nullptr);
    } catch (...) {
      doc_.LogOnce(u"painting of this page");
    }
    container_.canvas.End();
    --drawing_;
  }

  // litehtml's draw walk into the DC: CSS (0, 0) of the viewport at
  // `origin`, the document scrolled by the viewport's offsets, clipped to
  // `update`.
  void Draw(HDC dc, POINT origin, const RECT& update) { DrawAt(dc, origin, update, zoom_, false); }

  // The document's extent in CSS pixels for printing: its content, at
  // least the view's width.
  void PrintExtent(long long* width, long long* height) {
    Ensure();
    *width = width_ * 100LL / zoom_;
    *height = 0;
    if (document_) {
      *width = std::max<long long>(*width, document_->width());
      *height = document_->height();
    }
    if (root_ >= 0) {
      const Box& root = boxes_[static_cast<size_t>(root_)];
      *width = std::max(*width, root.extentR);
      *height = std::max(*height, root.extentB);
    }
  }

  // Lays the page out at the size of a printer's sheet (CSS pixels at
  // 100 %), runs `print`, then lays it out again for the view. Elements
  // hear nothing of the sheet's layout: no resize or move events, and the
  // view's boxes are back before any script runs again. A page that a
  // painter changed meanwhile is laid out once more at the next read.
  template <class F>
  void ForPrint(LONG width, LONG height, F&& print) {
    Ensure();
    if (running_ || hitting_ > 0 || drawing_ > 0) {
      print();  // within a paint or a hit test: as laid out
      return;
    }
    const LONG viewWidth = width_, viewHeight = height_, viewZoom = zoom_;
    const bool wasDirty = dirty_;
    width_ = std::clamp<LONG>(width, 1, kMaxViewSize);
    height_ = std::clamp<LONG>(height, 1, kMaxViewSize);
    zoom_ = 100;
    running_ = true;
    Run();
    running_ = false;
    dirty_ = false;
    ++printing_;
    print();
    --printing_;
    width_ = viewWidth;
    height_ = viewHeight;
    zoom_ = viewZoom;
    const bool changed = dirty_ || wasDirty;
    running_ = true;
    Run();
    running_ = false;
    dirty_ = changed;
  }

  // Draw at a zoom of its own; for a printer the document is unscrolled
  // (every page starts from its top) and overlay painters hear nothing.
  void DrawAt(HDC dc, POINT origin, const RECT& update, LONG zoom, bool printing) {
    if (printing_ == 0) Ensure();
    if (!document_ || !document_->root()) return;
    POINT scroll{0, 0};
    if (root_ >= 0 && !printing) scroll = ScrollOf(boxes_[static_cast<size_t>(root_)]);
    const int saved = SaveDC(dc);
    IntersectClipRect(dc, update.left, update.top, update.right, update.bottom);
    // The update rectangle in CSS pixels of the view (litehtml compares it
    // with the boxes as drawn, the scroll offset applied), for litehtml to
    // skip what lies outside it.
    const long long z = zoom;
    const litehtml::position clip(
        ClampPixels((static_cast<long long>(update.left) - origin.x) * 100 / z - 1),
        ClampPixels((static_cast<long long>(update.top) - origin.y) * 100 / z - 1),
        ClampPixels((static_cast<long long>(update.right) - update.left) * 100 / z + 2),
        ClampPixels((static_cast<long long>(update.bottom) - update.top) * 100 / z + 2));
    // No pass runs while the walk is on litehtml's boxes (a painter that
    // reads geometry reads the boxes as they are).
    ++drawing_;
    container_.canvas.SetPrinting(printing);
    container_.canvas.Begin(dc, origin, zoom, update);
    container_.canvas.ScrollOffset = [this](Node* n) {
      const auto it = index_.find(n);
      if (it == index_.end()) return POINT{0, 0};
      const Box& box = boxes_[static_cast<size_t>(it->second)];
      return box.scrolls && !IsRoot(box) ? ScrollOf(box) : POINT{0, 0};
    };
    try {
      document_->draw(reinterpret_cast<litehtml::uint_ptr>(dc), -scroll.x, -scroll.y, &clip);
      DrawScrollBars();
      DrawOpenList();
      // Painters of elements litehtml draws with its own classes run with
      // the above-content ones, in paint order.
      for (auto it = paintOrder_.rbegin(); it != paintOrder_.rend() && !dirty_; ++it) {
        const Box& box = boxes_[static_cast<size_t>(*it)];
        if (!box.visible || box.node->behaviors.empty() || dynamic_cast<EngineTag*>(box.el.get())) continue;
        const litehtml::position at(ClampPixels(box.l - scroll.x), ClampPixels(box.t - scroll.y),
                                    ClampPixels(box.r - box.l), ClampPixels(box.b - box.t));
        for (const ElementPainter& p : PaintersOf(box.node)) {
          container_.canvas.Overlay(p, at);
          container_.canvas.Defer(p, at);
        }
      }
      container_.canvas.RunDeferred();
    } catch (...) {
      doc_.LogOnce(u"painting of this page");
    }
    container_.canvas.End();
    container_.canvas.SetPrinting(false);
    container_.canvas.ScrollOffset = nullptr;
    --drawing_;
    RestoreDC(dc, saved);
  }

 private:
  // The scroll bars of the boxes that show them, at the right (bottom)
  // inside edge of their padding boxes, in paint order; none where an
  // ancestor's clip cuts the box.
  void DrawScrollBars() {
    if (pageBar_ && root_ >= 0) {
      const Box& root = boxes_[static_cast<size_t>(root_)];
      long long cw, ch, sw, sh;
      Extents(root, &cw, &ch, &sw, &sh);
      container_.canvas.DrawScrollBar(litehtml::position(ClampPixels(cw), 0, static_cast<int>(kScrollBarSize),
                                                         ClampPixels(ch)),
                                      true, sh, ch, ScrollOf(root).y);
    }
    for (auto it = paintOrder_.rbegin(); it != paintOrder_.rend() && !dirty_; ++it) {
      const Box& box = boxes_[static_cast<size_t>(*it)];
      if (!box.visible || !(box.barV || box.barH) || IsRoot(box)) continue;
      long long dx = 0, dy = 0;
      ScrollAbove(box, &dx, &dy);
      if (Clipped(box, box.pl - dx, box.pt - dy) || Clipped(box, box.pr - 1 - dx, box.pb - 1 - dy)) continue;
      long long cw, ch, sw, sh;
      Extents(box, &cw, &ch, &sw, &sh);
      const POINT at = ScrollOf(box);
      if (box.barV)
        container_.canvas.DrawScrollBar(
            litehtml::position(ClampPixels(box.pr - kScrollBarSize - dx), ClampPixels(box.pt - dy),
                               static_cast<int>(kScrollBarSize), ClampPixels(ch)),
            true, sh, ch, at.y);
      if (box.barH)
        container_.canvas.DrawScrollBar(
            litehtml::position(ClampPixels(box.pl - dx), ClampPixels(box.pb - kScrollBarSize - dy), ClampPixels(cw),
                               static_cast<int>(kScrollBarSize)),
            false, sw, cw, at.x);
    }
  }

  // The options of the open list box, below it, above everything else.
  void DrawOpenList() {
    long long left, top, width, row;
    int count;
    if (dirty_ || !OpenListRows(&left, &top, &width, &row, &count)) return;
    std::vector<std::string> texts;
    for (Node* option : openList_->Options()) texts.push_back(Utf8(option->InnerText()));
    const Box* box = BoxOf(openList_);
    container_.canvas.DrawOptionList(
        litehtml::position(ClampPixels(left), ClampPixels(top), ClampPixels(width), ClampPixels(row * count + 2)),
        texts, openHighlight_, box->el->get_font(), ClampPixels(row));
  }

  Node* HitOnce(LONG x, LONG y, HitTestHook* hook, bool* changed) {
    for (int i : paintOrder_) {
      const Box& box = boxes_[static_cast<size_t>(i)];
      if (!box.visible) continue;
      long long dx = 0, dy = 0;
      ScrollAbove(box, &dx, &dy);
      RECT grow{0, 0, 0, 0};
      if (hook) {
        grow = hook->Expand(box.node);
        if ((*changed = dirty_)) return nullptr;
      }
      bool inside = false;
      if (box.inlineLevel) {
        for (const LineBox& p : box.lines)
          inside = inside || Within(x, y, p.l - dx - grow.left, p.t - dy - grow.top, p.r - dx + grow.right,
                                    p.b - dy + grow.bottom);
      } else {
        inside = Within(x, y, box.l - dx - grow.left, box.t - dy - grow.top, box.r - dx + grow.right,
                        box.b - dy + grow.bottom);
      }
      if (!inside || Clipped(box, x, y)) continue;
      if (hook) {
        const POINT local{ClampPixels(x - (box.l - dx)), ClampPixels(y - (box.t - dy))};
        const PainterHit answer = hook->HitTestPoint(box.node, local);
        if ((*changed = dirty_)) return nullptr;
        if (answer == PainterHit::kMiss) continue;
      }
      return box.node;
    }
    return nullptr;
  }

 public:

  // The wheel's box: the innermost scrolling box at or above the element
  // whose offset can move by `delta`, else the document element; with the
  // height of one of its lines.
  Node* WheelTarget(Node* n, LONG delta, LONG* line) {
    Ensure();
    *line = 16;
    int i = n ? IndexOf(n) : -1;
    if (i >= 0 && !boxes_[static_cast<size_t>(i)].scrolls) i = boxes_[static_cast<size_t>(i)].scrollParent;
    for (; i >= 0; i = boxes_[static_cast<size_t>(i)].scrollParent) {
      const Box& box = boxes_[static_cast<size_t>(i)];
      long long cw, ch, sw, sh;
      Extents(box, &cw, &ch, &sw, &sh);
      const POINT s = ScrollOf(box);
      if ((delta > 0 && s.y < sh - ch) || (delta < 0 && s.y > 0)) {
        *line = std::max(1, box.el->line_height());
        return box.node;
      }
    }
    if (root_ < 0) return nullptr;
    *line = std::max(1, boxes_[static_cast<size_t>(root_)].el->line_height());
    return boxes_[static_cast<size_t>(root_)].node;
  }

  Node* hover() const { return hover_; }
  // The element under the mouse: litehtml's :hover is set on it and its
  // ancestors at the next pass (made dirty only when a sheet uses it).
  void SetHover(Node* n) {
    if (n == hover_) return;
    if (n) n->AddRef();
    if (hover_) hover_->Release();
    hover_ = n;
    if (!SheetsUseHover(doc_)) return;
    dirty_ = true;
    if (doc_.site && !doc_.closed) doc_.site->OnRepaint();
  }
  Node* capture() const { return capture_; }
  // The element that held the capture (counted, for its onlosecapture).
  Node* SetCapture(Node* n) {
    if (n) n->AddRef();
    Node* old = capture_;
    capture_ = n;
    return old;
  }
  Node* pressed() const { return pressed_; }
  void SetPressed(Node* n) {
    if (n) n->AddRef();
    if (pressed_) pressed_->Release();
    pressed_ = n;
  }

  // The list box whose options are shown as a list below it (null: none).
  Node* openList() const { return openList_; }
  void SetOpenList(Node* n) {
    if (n == openList_) return;
    if (n) n->AddRef();
    if (openList_) openList_->Release();
    openList_ = n;
    openHighlight_ = n ? n->SelectedIndex() : -1;
    if (doc_.site && !doc_.closed) doc_.site->OnRepaint();
  }
  // The open list's highlighted row (the chosen option when it opened).
  LONG openHighlight() const { return openHighlight_; }
  void SetOpenHighlight(LONG row) {
    if (row == openHighlight_) return;
    openHighlight_ = row;
    if (doc_.site && !doc_.closed) doc_.site->OnRepaint();
  }
  // The open list's rows in view coordinates: its left, top, width, the
  // height of a row and their number; false when no list is shown.
  bool OpenListRows(long long* left, long long* top, long long* width, long long* row, int* count) {
    if (!openList_ || !openList_->Connected()) return false;
    const Box* box = BoxOf(openList_);
    if (!box || !box->visible) return false;
    long long dx = 0, dy = 0;
    ScrollAbove(*box, &dx, &dy);
    *left = box->l - dx;
    *top = box->b - dy;
    *width = box->r - box->l;
    *row = std::max<long long>(1, box->b - box->t - 4);
    *count = static_cast<int>(std::min<size_t>(openList_->Options().size(), 1000));
    return *count > 0;
  }

 private:
  // litehtml's boxes hold their right and bottom edges too.
  static bool Within(long long x, long long y, long long l, long long t, long long r, long long b) {
    return x >= l && x <= r && y >= t && y <= b;
  }
  static bool IsBody(const Box& b) { return b.node->tag == u"body"; }
  bool IsRoot(const Box& b) const { return b.parent < 0 && b.node->tag == u"html"; }

  // The nearest positioned ancestor, else the body; none for the body, the
  // root and fixed boxes.
  const Box* OffsetParentOf(const Box& box) const {
    if (IsBody(box) || box.parent < 0) return nullptr;
    if (box.el->get_element_position() == litehtml::element_position_fixed) return nullptr;
    const Box* body = nullptr;
    for (int p = box.parent; p >= 0; p = boxes_[static_cast<size_t>(p)].parent) {
      const Box& a = boxes_[static_cast<size_t>(p)];
      if (a.el->is_positioned()) return &a;
      if (IsBody(a)) body = &a;
    }
    return body;
  }

  // Client size (padding box; the view for the root) and scroll size
  // (the larger of the client size and the content's extent).
  void Extents(const Box& box, long long* cw, long long* ch, long long* sw, long long* sh) const {
    if (IsRoot(box)) {
      *cw = width_ * 100LL / zoom_ - (pageBar_ ? kScrollBarSize : 0);
      *ch = height_ * 100LL / zoom_;
      *sw = std::max<long long>(*cw, document_ ? document_->width() : 0);
      *sh = std::max<long long>(*ch, document_ ? document_->height() : 0);
      *sw = std::max(*sw, box.extentR);
      *sh = std::max(*sh, box.extentB);
      return;
    }
    if (box.inlineLevel) {
      *cw = *ch = 0;
    } else {
      *cw = std::max<long long>(0, box.pr - box.pl - (box.barV ? kScrollBarSize : 0));
      *ch = std::max<long long>(0, box.pb - box.pt - (box.barH ? kScrollBarSize : 0));
    }
    *sw = std::max(*cw, box.extentR + box.el->padding_right() - box.pl);
    *sh = std::max(*ch, box.extentB + box.el->padding_bottom() - box.pt);
    // Content that fits beside a bar in the other direction lies under
    // that bar, out of reach, as in a box narrowed by it.
    if (box.barV && !box.barH) *sw = std::max(*cw, *sw - kScrollBarSize);
    if (box.barH && !box.barV) *sh = std::max(*ch, *sh - kScrollBarSize);
  }

  POINT ScrollOf(const Box& box) const {
    const auto it = scroll_.find(box.node);
    if (it == scroll_.end() || !(box.scrolls || IsRoot(box))) return POINT{0, 0};
    long long cw, ch, sw, sh;
    Extents(box, &cw, &ch, &sw, &sh);
    return POINT{ClampPixels(std::clamp<long long>(it->second.x, 0, std::max<long long>(0, sw - cw))),
                 ClampPixels(std::clamp<long long>(it->second.y, 0, std::max<long long>(0, sh - ch)))};
  }

  // The sum of the scroll offsets of the boxes that scroll this one (the
  // viewport's included; fixed boxes stay where the view is).
  void ScrollAbove(const Box& box, long long* dx, long long* dy) const {
    *dx = *dy = 0;
    for (int p = box.scrollParent; p >= 0; p = boxes_[static_cast<size_t>(p)].scrollParent) {
      const POINT s = ScrollOf(boxes_[static_cast<size_t>(p)]);
      *dx += s.x;
      *dy += s.y;
    }
    if (root_ >= 0 && !fixedInside_[static_cast<size_t>(&box - boxes_.data())]) {
      const POINT s = ScrollOf(boxes_[static_cast<size_t>(root_)]);
      *dx += s.x;
      *dy += s.y;
    }
  }

  // Whether an overflow clip above the box removes the point.
  bool Clipped(const Box& box, long long x, long long y) const {
    for (int p = box.clipParent; p >= 0; p = boxes_[static_cast<size_t>(p)].clipParent) {
      const Box& c = boxes_[static_cast<size_t>(p)];
      long long dx = 0, dy = 0;
      ScrollAbove(c, &dx, &dy);
      if (!Within(x, y, c.pl - dx, c.pt - dy, c.pr - dx, c.pb - dy)) return true;
    }
    return false;
  }

  void Serialize(Node* n, int depth, std::string& out, std::vector<Node*>& order) {
    // Below the deepest kept level, only the text of elements is laid out.
    const bool keep = depth < kMaxStyleDepth;
    std::u16string tag = n->tag;
    // A picture that cannot be had shows its alt text in its place.
    std::u16string alt;
    if (keep && tag == u"img" && !(alt = n->Attr(u"alt")).empty()) {
      LONG w = 0, h = 0;
      if (!ImageOf(doc_, n, &w, &h) || w > 0 || h > 0) alt.clear();
    }
    if (!alt.empty()) tag = u"span";
    if (keep) {
      if (tag == u"plaintext") tag = u"xmp";
      out += '<';
      out += StyleTagName(tag);
      for (const DispObj::Slot& s : n->bag) {
        if (!s.live || s.name.empty()) continue;
        if (s.value.vt == VT_DISPATCH || s.value.vt == VT_UNKNOWN || s.value.vt == VT_EMPTY) continue;
        if (!std::all_of(s.name.begin(), s.name.end(), AttributeNameChar)) continue;
        const std::string name = Utf8(Lower(s.name));
        if (name == kLayoutIdAttribute) continue;
        out += ' ';
        out += name;
        out += "=\"";
        const std::string value = Utf8(ToText(&s.value));
        const std::string text = name == "style" ? NamedBorderWidthsAsLengths(ClampLengthText(value))
                                 : LengthAttribute(name) ? ClampLengthText(value)
                                                         : SpanAttributeText(name, value);
        AppendEscaped(out, text, true);
        out += '"';
      }
      out += ' ';
      out += kLayoutIdAttribute;
      out += "=\"";
      out += std::to_string(order.size());
      out += "\">";
      order.push_back(n);
      if (!alt.empty()) {
        AppendEscaped(out, Utf8(alt), false);
        out += "</span>";
        return;
      }
      if (LayoutVoidTag(tag)) return;
    }
    // Script and style text is not content; raw-text elements keep their
    // text as it is, without anything that would end them early.
    // A list box draws its chosen option itself.
    const bool script = tag == u"script" || tag == u"style" || (keep && tag == u"select");
    const bool raw = keep && LayoutRawTextTag(tag);
    if (!script) {
      bool first = true;
      for (Node* k : n->kids) {
        if (k->type == Node::kText) {
          std::string text = Utf8(k->text);
          // The parser drops one newline after these start tags.
          if (first && keep && !text.empty() && text[0] == '\n' &&
              (tag == u"pre" || tag == u"textarea" || tag == u"listing"))
            out += '\n';
          if (raw) {
            for (size_t at = text.find("</"); at != std::string::npos; at = text.find("</", at)) text[at] = ' ';
            out += text;
          } else {
            AppendEscaped(out, text, false);
          }
        } else if (k->type == Node::kElement && !raw) {
          Serialize(k, depth + 1, out, order);
        }
        first = false;
      }
    }
    if (keep) {
      out += "</";
      out += StyleTagName(tag);
      out += '>';
    }
  }

  void Map(const litehtml::element::ptr& el, int parentBox, int scrollParent, int clipParent, bool displayed,
           bool fixedIn, const std::vector<std::array<int, 3>>& context, int layer, int depth) {
    int here = parentBox;
    const char* id = el->get_attr(kLayoutIdAttribute);
    const bool none = el->get_display() == litehtml::display_none;
    displayed = displayed && !none;
    const litehtml::element_position position = el->get_element_position();
    const bool positioned = position > litehtml::element_position_static;
    fixedIn = fixedIn || position == litehtml::element_position_fixed;
    if (positioned) {
      layer = 3;
    } else if (el->get_float() != litehtml::float_none) {
      layer = std::max(layer, 1);
    } else if (el->get_display() != litehtml::display_block && el->get_display() != litehtml::display_list_item &&
               el->get_display() != litehtml::display_table && el->get_display() != litehtml::display_table_cell &&
               el->get_display() != litehtml::display_table_row &&
               el->get_display() != litehtml::display_table_row_group &&
               el->get_display() != litehtml::display_table_header_group &&
               el->get_display() != litehtml::display_table_footer_group &&
               el->get_display() != litehtml::display_table_caption) {
      layer = std::max(layer, 2);
    }
    if (id) {
      char* end = nullptr;
      const unsigned long i = std::strtoul(id, &end, 10);
      if (end && !*end && i < order_.size() && !index_.count(order_[i])) {
        Box box;
        box.node = order_[i];
        box.el = el;
        box.parent = parentBox;
        box.scrollParent = scrollParent;
        box.clipParent = clipParent;
        box.displayed = displayed;
        box.visible = displayed && el->get_visibility() == litehtml::visibility_visible;
        box.key = context;
        box.key.push_back({positioned ? el->get_zindex() : 0, layer, static_cast<int>(boxes_.size())});
        const litehtml::position c = el->get_placement();
        const litehtml::margins pad = el->get_paddings(), border = el->get_borders();
        box.inlineLevel = el->get_display() == litehtml::display_inline && !el->is_replaced();
        if (box.inlineLevel && displayed) {
          litehtml::position::vector lines;
          el->get_inline_boxes(lines);
          const litehtml::element::ptr up = el->parent();
          const litehtml::position origin = up ? up->get_placement() : litehtml::position();
          bool any = false;
          for (const litehtml::position& p : lines) {
            const long long x = static_cast<long long>(p.x) + origin.x, y = static_cast<long long>(p.y) + origin.y;
            const LineBox line{x, y, x + p.width, y + p.height};
            box.lines.push_back(line);
            box.l = any ? std::min(box.l, line.l) : line.l;
            box.t = any ? std::min(box.t, line.t) : line.t;
            box.r = any ? std::max(box.r, line.r) : line.r;
            box.b = any ? std::max(box.b, line.b) : line.b;
            any = true;
          }
          box.pl = box.l, box.pt = box.t, box.pr = box.r, box.pb = box.b;
        } else if (displayed) {
          box.pl = static_cast<long long>(c.x) - pad.left;
          box.pt = static_cast<long long>(c.y) - pad.top;
          box.pr = static_cast<long long>(c.x) + c.width + pad.right;
          box.pb = static_cast<long long>(c.y) + c.height + pad.bottom;
          box.l = box.pl - border.left;
          box.t = box.pt - border.top;
          box.r = box.pr + border.right;
          box.b = box.pb + border.bottom;
        }
        box.extentR = box.pl;
        box.extentB = box.pt;
        const litehtml::overflow ov = el->get_overflow();
        box.scrolls = !box.inlineLevel && (ov == litehtml::overflow_scroll || ov == litehtml::overflow_auto);
        box.clips = !box.inlineLevel && ov != litehtml::overflow_visible;
        here = static_cast<int>(boxes_.size());
        index_[box.node] = here;
        if (parentBox < 0 && box.node->tag == u"html") root_ = here;
        boxes_.push_back(std::move(box));
        fixedInside_.push_back(fixedIn);
        if (boxes_.back().scrolls) scrollParent = here;
        if (boxes_.back().clips) clipParent = here;
      }
    }
    if (depth > kMaxStyleDepth + 8) return;
    // A positioned box (and the root) starts a context of its own: its
    // children's layers count within it.
    const size_t count = el->get_children_count();
    if (count == 0) return;
    const bool starts = (positioned || parentBox < 0) && here >= 0 && here != parentBox;
    // The box's key is copied: the boxes move as more are added.
    const std::vector<std::array<int, 3>> own = starts ? boxes_[static_cast<size_t>(here)].key
                                                       : std::vector<std::array<int, 3>>();
    for (size_t i = 0; i < count; ++i)
      Map(el->get_child(static_cast<int>(i)), here, scrollParent, clipParent, displayed, fixedIn,
          starts ? own : context, starts ? 0 : layer, depth + 1);
  }

  // Elements whose border box moved or resized since the last pass get
  // onmove and onresize, in document order, on a later message turn: what
  // their handlers change is laid out at the next pass, never inside this one.
  void NoteMovedBoxes() {
    std::unordered_map<Node*, RECT> now;
    now.reserve(boxes_.size());
    std::vector<std::pair<Node*, const char16_t*>> events;
    std::vector<Resized> resized;
    for (const Box& box : boxes_) {
      if (!box.displayed) continue;
      const RECT r{ClampPixels(box.l), ClampPixels(box.t), ClampPixels(box.r), ClampPixels(box.b)};
      if (!now.emplace(box.node, r).second) continue;
      box.node->AddRef();
      const auto was = previous_.find(box.node);
      if (was == previous_.end() || doc_.closed) continue;
      const RECT& p = was->second;
      if ((p.left != r.left || p.top != r.top) && Handles(box.node, u"move")) events.emplace_back(box.node, u"move");
      auto size = [](const RECT& e) { return std::pair(0LL + e.right - e.left, 0LL + e.bottom - e.top); };
      if (size(p) != size(r)) {
        if (Handles(box.node, u"resize")) events.emplace_back(box.node, u"resize");
        ResizedPainters(box.node, r, resized);
      }
    }
    for (auto& p : previous_) p.first->Release();
    previous_.swap(now);
    // Painters hear their element's new size (device pixels) as soon as the
    // pass is done, before anything paints it; what they change is laid out
    // at the next pass.
    for (const Resized& p : resized) {
      if (!doc_.closed) (void)p.painter->OnResize(p.size);
      p.painter->Release();
    }
    if (events.empty()) return;
    for (auto& e : events) e.first->AddRef();
    std::weak_ptr<PageLayout> self = doc_.layout;
    auto fire = [self, events]() {
      const std::shared_ptr<PageLayout> layout = self.lock();
      for (const auto& e : events) {
        if (layout && !layout->doc_.closed && e.first->Connected()) {
          DocState::Depth depth(&layout->doc_);
          auto* ev = new EventObj();
          layout->doc_.Fire(e.first, e.second, ev);
          ev->Release();
        }
        e.first->Release();
      }
    };
    if (!plat::user::PostToThread(GetCurrentThreadId(), fire))
      for (auto& e : events) e.first->Release();
  }

  // A painter of a resized element (counted) and the element's new size.
  struct Resized {
    IHTMLPainter* painter;
    SIZE size;
  };
  // The painters of the element's behaviours, with its border box in device
  // pixels.
  void ResizedPainters(Node* n, const RECT& r, std::vector<Resized>& out) const {
    for (const Node::Behavior& b : n->behaviors) {
      IHTMLPainter* painter = nullptr;
      if (FAILED(b.behavior->QueryInterface(IID_IHTMLPainter, reinterpret_cast<void**>(&painter))) || !painter)
        continue;
      const SIZE size{ClampPixels((static_cast<long long>(r.right) - r.left) * zoom_ / 100),
                      ClampPixels((static_cast<long long>(r.bottom) - r.top) * zoom_ / 100)};
      out.push_back(Resized{painter, size});
    }
  }

  // Whether the element has a handler or a sink of the event (nothing is
  // compiled here).
  static bool Handles(Node* n, const char16_t* type) {
    if (n->attached.count(type) || ElementEventsAdvised(n)) return true;
    const VARIANT* v = n->SlotValue(std::u16string(u"on") + type, false);
    return v && ((v->vt == VT_DISPATCH && v->pdispVal) || v->vt == VT_BSTR);
  }

  void Run() {
    boxes_.clear();
    index_.clear();
    paintOrder_.clear();
    fixedInside_.clear();
    order_.clear();
    root_ = -1;
    document_.reset();
    if (!doc_.root || doc_.closed) return;
    std::string html;
    for (Node* k : doc_.root->kids)
      if (k->type == Node::kElement) Serialize(k, 0, html, order_);
    container_.width = static_cast<int>(width_ * 100LL / zoom_);
    container_.height = static_cast<int>(height_ * 100LL / zoom_);
    try {
      litehtml::css* author = const_cast<litehtml::css*>(AuthorSheets(doc_));
      document_ = litehtml::document::createFromString(html.c_str(), &container_, &context_, author);
      document_->media_changed();
      document_->render(container_.width);
      // A page taller than the view shows its scroll bar at the view's
      // right edge and is laid out beside it.
      pageBar_ = pageBarAllowed_ && printing_ == 0 && document_->height() > container_.height &&
                 container_.width > kScrollBarSize;
      if (pageBar_) {
        container_.width -= static_cast<int>(kScrollBarSize);
        document_->render(container_.width);
      }
    } catch (...) {
      document_.reset();
      doc_.LogOnce(u"layout of this page");
      return;
    }
    if (!document_ || !document_->root()) return;
    Map(document_->root(), -1, -1, -1, true, false, {}, 0, 0);
    // :hover on the element under the mouse and its ancestors, :focus on
    // the focused element; what they restyle is laid out again.
    const int hovered = hover_ ? IndexOf(hover_) : -1;
    Node* focus = FocusedElement(doc_);
    const int focused = focus ? IndexOf(focus) : -1;
    if (hovered >= 0 || focused >= 0) {
      try {
        litehtml::position::vector redraw;
        bool restyled = false;
        if (hovered >= 0) restyled = boxes_[static_cast<size_t>(hovered)].el->on_mouse_over();
        if (focused >= 0) restyled = boxes_[static_cast<size_t>(focused)].el->set_pseudo_class("focus", true) || restyled;
        if (restyled && document_->root()->find_styles_changes(redraw, 0, 0)) {
          document_->render(container_.width);
          boxes_.clear();
          index_.clear();
          fixedInside_.clear();
          root_ = -1;
          Map(document_->root(), -1, -1, -1, true, false, {}, 0, 0);
        }
      } catch (...) {
        doc_.LogOnce(u"layout of this page");
      }
    }
    FindBars();
    // Boxes with a vertical bar lay their content out beside it: once they
    // are known the page is laid out again.
    bool narrowed = false;
    for (const Box& box : boxes_) {
      auto* gutter = box.barV ? dynamic_cast<ScrollGutter*>(box.el.get()) : nullptr;
      if (!gutter || gutter->gutter == kScrollBarSize) continue;
      gutter->gutter = static_cast<int>(kScrollBarSize);
      narrowed = true;
    }
    if (narrowed) {
      try {
        document_->render(container_.width);
      } catch (...) {
        document_.reset();
        boxes_.clear();
        index_.clear();
        fixedInside_.clear();
        root_ = -1;
        doc_.LogOnce(u"layout of this page");
        return;
      }
      boxes_.clear();
      index_.clear();
      fixedInside_.clear();
      root_ = -1;
      Map(document_->root(), -1, -1, -1, true, false, {}, 0, 0);
      FindBars();
    }
    paintOrder_.resize(boxes_.size());
    for (size_t i = 0; i < boxes_.size(); ++i) paintOrder_[i] = static_cast<int>(i);
    std::sort(paintOrder_.begin(), paintOrder_.end(), [this](int a, int b) {
      const Box& x = boxes_[static_cast<size_t>(a)];
      const Box& y = boxes_[static_cast<size_t>(b)];
      return y.key < x.key;
    });
  }

  // Each box's descendants' extents, and the scroll bars of the boxes that
  // scroll: always for overflow scroll, for auto where the content goes
  // past the box's height (width, less a vertical bar its content was laid
  // out beside); they take their room from the box's client area.
  void FindBars() {
    for (size_t i = boxes_.size(); i-- > 0;) {
      Box& box = boxes_[i];
      if (box.parent < 0 || !box.displayed) continue;
      Box& up = boxes_[static_cast<size_t>(box.parent)];
      up.extentR = std::max({up.extentR, box.r, box.extentR});
      up.extentB = std::max({up.extentB, box.b, box.extentB});
    }
    for (Box& box : boxes_) {
      if (!box.scrolls || !box.displayed) continue;
      const bool always = box.el->get_overflow() == litehtml::overflow_scroll;
      const long long contentH = box.extentB + box.el->padding_bottom() - box.pt;
      const long long contentW = box.extentR + box.el->padding_right() - box.pl;
      box.barV = always || contentH > box.pb - box.pt;
      const auto* gutter = dynamic_cast<const ScrollGutter*>(box.el.get());
      const bool beside = box.barV && gutter && gutter->gutter > 0;
      box.barH = always || contentW > box.pr - box.pl - (beside ? kScrollBarSize : 0);
    }
  }

  DocState& doc_;
  LayoutContainer container_;
  litehtml::context context_;
  litehtml::document::ptr document_;
  std::vector<Box> boxes_;
  std::vector<bool> fixedInside_;
  std::unordered_map<Node*, int> index_;
  std::vector<Node*> order_;
  std::vector<int> paintOrder_;  // topmost first
  std::unordered_map<Node*, POINT> scroll_;  // counted references
  std::unordered_map<Node*, RECT> previous_;  // border boxes of the last pass; counted references
  int root_ = -1;
  Node* hover_ = nullptr;    // counted
  Node* pressed_ = nullptr;  // counted: the element a left button went down on
  Node* openList_ = nullptr;  // counted: the list box showing its options
  LONG openHighlight_ = -1;   // its highlighted row
  Node* capture_ = nullptr;  // counted: setCapture's element
  LONG width_ = 800, height_ = 600, zoom_ = 100;
  int printing_ = 0;  // within ForPrint: the sheet's layout stands
  bool dirty_ = true;
  bool running_ = false;
  bool pageBarAllowed_ = false;  // the host lets the page show its scroll bar
  bool pageBar_ = false;         // the page shows it (laid out beside it)
  int hitting_ = 0;
  int drawing_ = 0;
};

namespace {

PageLayout& LayoutOf(DocState& doc) {
  if (!doc.layout) doc.layout = std::make_shared<PageLayout>(doc);
  return *doc.layout;
}

}  // namespace

bool ImageOf(DocState& doc, Node* image, LONG* width, LONG* height) {
  *width = *height = 0;
  if (doc.closed || !image) return true;
  const std::string src = Utf8(image->Attr(u"src"));
  litehtml::size size;
  const bool settled = src.empty() || LayoutOf(doc).canvas().ImageSettled(src.c_str(), &size);
  *width = size.width;
  *height = size.height;
  return settled;
}

void AllowPageScrollBar(DocState& doc, bool allowed) { LayoutOf(doc).AllowPageBar(allowed); }

void SetLayoutView(DocState& doc, LONG width, LONG height, LONG zoomPercent) {
  LayoutOf(doc).SetView(width, height, zoomPercent);
  if (doc.site && !doc.closed) doc.site->OnRepaint();
}

void MarkLayoutDirty(DocState& doc) {
  if (doc.layout) doc.layout->MarkDirty();
  if (doc.site && !doc.closed) doc.site->OnRepaint();
}

void EnsureLayout(DocState& doc) {
  if (!doc.closed) LayoutOf(doc).Ensure();
}

bool ReadGeometry(DocState& doc, Node* element, ElementGeometry* out) {
  *out = ElementGeometry();
  if (!element || element->type != Node::kElement || doc.closed || !element->Connected()) return false;
  return LayoutOf(doc).Read(element, out);
}

bool IsShown(DocState& doc, Node* element) {
  if (!element || element->type != Node::kElement || doc.closed || !element->Connected()) return false;
  const Box* box = LayoutOf(doc).BoxOf(element);
  return box && box->displayed && box->visible;
}

LONG SetScrollOffset(DocState& doc, Node* element, bool horizontal, LONG value) {
  if (!element || element->type != Node::kElement || doc.closed || !element->Connected()) return 0;
  return LayoutOf(doc).SetScroll(element, horizontal, value);
}

LONG ScrollElement(DocState& doc, Node* element, bool horizontal, LONG value) {
  ElementGeometry before;
  if (!ReadGeometry(doc, element, &before)) return 0;
  const LONG was = horizontal ? before.scrollLeft : before.scrollTop;
  const LONG now = SetScrollOffset(doc, element, horizontal, value);
  static thread_local bool firing = false;
  if (now != was && !firing && !doc.closed) {
    firing = true;
    DocState::Depth depth(&doc);
    element->AddRef();
    if (element->parent && element->parent->type == Node::kDocument) {
      doc.FireWindow(u"scroll");
      // Sinks of the body hear the page's scroll, as they hear a box's.
      for (Node* k : element->kids) {
        if (doc.closed || k->type != Node::kElement || k->tag != u"body") continue;
        auto* ev = new EventObj();
        ElementEventsFire(k, u"scroll", ev);
        ev->Release();
        break;
      }
    } else {
      auto* ev = new EventObj();
      doc.Fire(element, u"scroll", ev);
      ev->Release();
    }
    element->Release();
    firing = false;
  }
  return now;
}

void SetHitTestHook(DocState& doc, HitTestHook* hook) { LayoutOf(doc).hook = hook; }

void DrawLayoutAlone(DocState& doc, HDC dc) {
  if (!doc.closed && dc) LayoutOf(doc).DrawAlone(dc);
}

PrintCut CutPrintPages(long long width, long long height, LONG areaWidth, LONG areaHeight) {
  PrintCut cut;
  areaWidth = std::max<LONG>(areaWidth, 1);
  areaHeight = std::max<LONG>(areaHeight, 1);
  if (width > areaWidth) cut.zoom = static_cast<LONG>(std::max<long long>(10, areaWidth * 100LL / width));
  cut.pageHeight = std::max<long long>(1, areaHeight * 100LL / cut.zoom);
  const long long pages = (std::max<long long>(height, 0) + cut.pageHeight - 1) / cut.pageHeight;
  cut.pages = static_cast<int>(std::clamp<long long>(pages, 1, kMaxPrintPages));
  return cut;
}

int PrintPages(DocState& doc, HDC dc, const RECT& area) {
  if (doc.closed || !dc || area.right <= area.left || area.bottom <= area.top) return -1;
  PageLayout& layout = LayoutOf(doc);
  int printed = -1;
  // Laid out at the width of the area, as a page of that width.
  layout.ForPrint(area.right - area.left, area.bottom - area.top, [&] {
    long long width = 0, height = 0;
    layout.PrintExtent(&width, &height);
    const PrintCut cut = CutPrintPages(width, height, area.right - area.left, area.bottom - area.top);
    for (int page = 0; page < cut.pages; ++page) {
      if (StartPage(dc) <= 0) return;
      // The page's first CSS row at the top of the area.
      const long long shift = page * cut.pageHeight * cut.zoom / 100;
      const POINT origin{area.left,
                         static_cast<LONG>(std::clamp<long long>(area.top - shift, -(1LL << 29), 1LL << 29))};
      layout.DrawAt(dc, origin, area, cut.zoom, true);
      if (doc.closed || EndPage(dc) <= 0) return;
    }
    printed = cut.pages;
  });
  return printed;
}

void PaintPage(DocState& doc, HDC dc, POINT origin, const RECT& update) {
  if (doc.closed || !dc || update.right <= update.left || update.bottom <= update.top) return;
  LayoutOf(doc).Draw(dc, origin, update);
}

Node* ElementFromPoint(DocState& doc, LONG x, LONG y) {
  if (doc.closed) return nullptr;
  PageLayout& layout = LayoutOf(doc);
  return layout.HitTest(x, y, layout.hook ? layout.hook : &layout.painterHook);
}

Node* ElementFromDevicePoint(DocState& doc, LONG x, LONG y) {
  if (doc.closed) return nullptr;
  PageLayout& layout = LayoutOf(doc);
  const LONG zoom = layout.zoom();
  return layout.HitTest(ClampPixels(static_cast<long long>(x) * 100 / zoom),
                        ClampPixels(static_cast<long long>(y) * 100 / zoom),
                        layout.hook ? layout.hook : &layout.painterHook);
}

std::string ClampLengths(const std::string& text) { return ClampLengthText(text); }

void SetMouseCapture(DocState& doc, Node* element) {
  if (doc.closed) return;
  PageLayout& layout = LayoutOf(doc);
  if (element == layout.capture()) return;
  Node* old = layout.SetCapture(element);
  if (!old) return;
  if (old->Connected()) {
    DocState::Depth depth(&doc);
    auto* ev = new EventObj();
    doc.Fire(old, u"losecapture", ev);
    ev->Release();
  }
  old->Release();
}

Node* MouseCapture(DocState& doc) { return doc.layout ? doc.layout->capture() : nullptr; }

Node* HoverElement(DocState& doc) { return doc.layout ? doc.layout->hover() : nullptr; }

bool OpenListKey(DocState& doc, Node* list, LONG vk) {
  if (doc.closed || !doc.layout || !list || doc.layout->openList() != list) return false;
  PageLayout& layout = *doc.layout;
  const LONG count = static_cast<LONG>(list->Options().size());
  const LONG at = layout.openHighlight();
  switch (vk) {
    case VK_UP:
    case VK_DOWN:
    case VK_HOME:
    case VK_END: {
      const LONG to = vk == VK_UP ? at - 1 : vk == VK_DOWN ? at + 1 : vk == VK_HOME ? 0 : count - 1;
      if (count > 0) layout.SetOpenHighlight(std::clamp<LONG>(to, 0, count - 1));
      return true;
    }
    case VK_RETURN:
      list->AddRef();
      layout.SetOpenList(nullptr);
      ChooseOption(doc, list, at);
      list->Release();
      return true;
    case VK_ESCAPE:
      layout.SetOpenList(nullptr);
      return true;
  }
  return false;
}

namespace {

EventObj* MouseEvent(DocState& doc, POINT client, POINT screen, WPARAM keys, LONG button, Node* target) {
  auto* ev = new EventObj();
  const LONG zoom = LayoutOf(doc).zoom();
  const LONG x = ClampPixels(static_cast<long long>(client.x) * 100 / zoom);
  const LONG y = ClampPixels(static_cast<long long>(client.y) * 100 / zoom);
  VARIANT v;
  auto set = [&](const char16_t* name, LONG value) {
    SetLong(&v, value);
    ev->SetField(name, &v);
  };
  auto flag = [&](const char16_t* name, bool value) {
    SetBool(&v, value);
    ev->SetField(name, &v);
  };
  set(u"clientX", x);
  set(u"clientY", y);
  set(u"x", x);
  set(u"y", y);
  set(u"screenX", screen.x);
  set(u"screenY", screen.y);
  set(u"button", button);
  flag(u"ctrlKey", (keys & MK_CONTROL) != 0);
  flag(u"shiftKey", (keys & MK_SHIFT) != 0);
  flag(u"altKey", GetKeyState(VK_MENU) < 0);
  ElementGeometry g;
  if (target && ReadGeometry(doc, target, &g)) {
    set(u"offsetX", ClampPixels(static_cast<long long>(x) - g.client.left - g.clientLeft));
    set(u"offsetY", ClampPixels(static_cast<long long>(y) - g.client.top - g.clientTop));
  } else {
    set(u"offsetX", x);
    set(u"offsetY", y);
  }
  return ev;
}

void SetElementField(EventObj* ev, const char16_t* name, Node* n) {
  VARIANT v;
  SetDispatch(&v, n);
  ev->SetField(name, &v);
  VariantClear(&v);
}

bool FireMouse(DocState& doc, Node* target, const char16_t* type, POINT client, POINT screen, WPARAM keys,
               LONG button, Node* from = nullptr, Node* to = nullptr) {
  if (!target || doc.closed) return true;
  EventObj* ev = MouseEvent(doc, client, screen, keys, button, target);
  if (from || to) {
    SetElementField(ev, u"fromElement", from);
    SetElementField(ev, u"toElement", to);
  }
  const bool ok = doc.Fire(target, type, ev);
  ev->Release();
  return ok;
}

// Writes a property through the element's own dispatch, as script would
// (its change events follow).
void PutElementProperty(Node* n, const char16_t* name, bool value) {
  BSTR bname = SysAllocString(name);
  DISPID id = 0;
  if (SUCCEEDED(n->GetDispID(bname, fdexNameCaseSensitive, &id))) {
    VARIANT arg;
    SetBool(&arg, value);
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS dp{&arg, &put, 1, 1};
    (void)n->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
  }
  SysFreeString(bname);
}

// The kind of menu a right click on the element asks for: a link at or
// above it, a picture, a form control, else the page's own.
DWORD ContextMenuKind(const Node* target) {
  for (const Node* n = target; n && n->type == Node::kElement; n = n->parent) {
    if (n->tag == u"a" && !n->Attr(u"href").empty()) return 5;
  }
  const std::u16string& tag = target->tag;
  if (tag == u"img") return 1;
  if (tag == u"input" || tag == u"textarea" || tag == u"select" || tag == u"button") return 2;
  return 0;
}

// A check box or radio button a click at the target changes: the nearest
// input at or above it, when it is one of those and not disabled (the
// result is not counted).
Node* CheckableAt(Node* target) {
  for (Node* n = target; n && n->type == Node::kElement; n = n->parent) {
    if (n->tag != u"input") continue;
    const std::u16string type = Lower(n->Attr(u"type"));
    if ((type != u"checkbox" && type != u"radio") || n->FindSlot(u"disabled", false) >= 0) return nullptr;
    return n;
  }
  return nullptr;
}

// A click changes a check box or radio button before its click event, so
// that handlers see the new state; a handler that cancels the click puts
// the old state back (for a radio button, the one checked before it).
class CheckedByClick {
 public:
  explicit CheckedByClick(Node* target) : box_(CheckableAt(target)) {
    if (!box_) return;
    box_->AddRef();
    was_ = box_->FindSlot(u"checked", false) >= 0;
    if (Lower(box_->Attr(u"type")) == u"radio") {
      if (!was_ && !box_->Attr(u"name").empty()) {
        Node* scope = box_->FormOf();
        if (!scope && box_->doc) scope = box_->doc->root;
        std::vector<Node*> all;
        if (scope) scope->Collect(u"input", all);
        for (Node* o : all)
          if (o != box_ && Lower(o->Attr(u"type")) == u"radio" && o->Attr(u"name") == box_->Attr(u"name") &&
              o->FindSlot(u"checked", false) >= 0) {
            previous_ = o;
            previous_->AddRef();
            break;
          }
      }
      PutElementProperty(box_, u"checked", true);
    } else {
      PutElementProperty(box_, u"checked", !was_);
    }
  }
  ~CheckedByClick() {
    if (previous_) previous_->Release();
    if (box_) box_->Release();
  }
  CheckedByClick(const CheckedByClick&) = delete;
  CheckedByClick& operator=(const CheckedByClick&) = delete;
  void Cancelled() {
    if (!box_) return;
    PutElementProperty(box_, u"checked", was_);
    if (previous_ && previous_->Connected()) PutElementProperty(previous_, u"checked", true);
  }

 private:
  Node* box_ = nullptr;       // counted
  Node* previous_ = nullptr;  // counted
  bool was_ = false;
};

// The default action of a click that no handler cancelled: the nearest
// submit button or link at or above the target (check boxes and radio
// buttons changed before the click event).
void ClickDefault(DocState& doc, Node* target) {
  for (Node* n = target; n && n->type == Node::kElement && !doc.closed; n = n->parent) {
    if (n->tag == u"input") {
      if (n->FindSlot(u"disabled", false) >= 0) return;
      if (IsSubmitButton(n)) SubmitFromButton(doc, n);
      return;
    }
    if (n->tag == u"button") {
      SubmitFromButton(doc, n);
      return;
    }
    if (n->tag == u"select") {
      if (n->FindSlot(u"disabled", false) >= 0) return;
      PageLayout& layout = LayoutOf(doc);
      layout.SetOpenList(layout.openList() == n ? nullptr : n);
      return;
    }
    if (n->tag == u"a" && n->FindSlot(u"href", false) >= 0) {
      const std::u16string href = n->Attr(u"href");
      if (Lower(href.substr(0, 11)) == u"javascript:") {
        doc.RunScript(href.substr(11), doc.url, 1);
      } else if (doc.site) {
        const std::u16string url = ResolveUrl(doc.BaseUrl(), href);
        if (!doc.site->OnNamedNavigate(url, n->Attr(u"target"))) doc.site->OnNavigate(url);
      }
      return;
    }
  }
}

}  // namespace

void ClickElement(DocState& doc, Node* element) {
  if (doc.closed || !element || !element->Connected()) return;
  element->AddRef();
  {
    CheckedByClick checked(element);
    EventObj* ev = new EventObj();
    const bool go = doc.Fire(element, u"click", ev);
    ev->Release();
    if (go)
      ClickDefault(doc, element);
    else if (!doc.closed)
      checked.Cancelled();
  }
  element->Release();
}

unsigned CursorAt(DocState& doc, POINT client) {
  if (doc.closed || !doc.root) return 0;
  Node* at = ElementFromDevicePoint(doc, client.x, client.y);
  if (at == nullptr) return 0;
  std::u16string value;
  if (CascadedValue(doc, at, u"cursor", &value)) {
    std::string name;
    for (char16_t c : value)
      if (c != u' ' && c != u'\t' && c < 0x80) name += static_cast<char>(c >= u'A' && c <= u'Z' ? c + 32 : c);
    static constexpr struct {
      const char* name;
      unsigned id;
    } kNames[] = {
        {"default", 32512},     {"pointer", 32649},     {"hand", 32649},        {"text", 32513},
        {"wait", 32514},        {"progress", 32650},    {"crosshair", 32515},   {"help", 32651},
        {"move", 32646},        {"all-scroll", 32646},  {"not-allowed", 32648}, {"no-drop", 32648},
        {"n-resize", 32645},    {"s-resize", 32645},    {"ns-resize", 32645},   {"row-resize", 32645},
        {"e-resize", 32644},    {"w-resize", 32644},    {"ew-resize", 32644},   {"col-resize", 32644},
        {"nw-resize", 32642},   {"se-resize", 32642},   {"nwse-resize", 32642}, {"ne-resize", 32643},
        {"sw-resize", 32643},   {"nesw-resize", 32643},
    };
    for (const auto& n : kNames)
      if (name == n.name) return n.id;
  }
  // "auto": links take the hand, text fields the I-beam.
  for (Node* e = at; e != nullptr; e = e->parent) {
    if (e->type != Node::kElement) continue;
    if (e->tag == u"a" && !e->Attr(u"href").empty()) return 32649;
    if (e->tag == u"textarea") return 32513;
    if (e->tag == u"input") {
      std::u16string type = e->Attr(u"type");
      for (char16_t& c : type)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
      for (const char16_t* t : {u"", u"text", u"password", u"search", u"email", u"url", u"tel", u"number"})
        if (type == t) return 32513;
      return 0;
    }
  }
  return 0;
}

std::u16string TitleAt(DocState& doc, POINT client, const void** owner) {
  if (owner != nullptr) *owner = nullptr;
  if (doc.closed || !doc.root) return {};
  for (Node* e = ElementFromDevicePoint(doc, client.x, client.y); e != nullptr; e = e->parent) {
    if (e->type != Node::kElement) continue;
    std::u16string title = e->Attr(u"title");
    if (title.empty()) continue;
    if (owner != nullptr) *owner = e;
    return title;
  }
  return {};
}

std::u16string LinkAt(DocState& doc, POINT client) {
  if (doc.closed || !doc.root) return {};
  for (Node* e = ElementFromDevicePoint(doc, client.x, client.y); e != nullptr; e = e->parent) {
    if (e->type != Node::kElement || e->tag != u"a" || e->FindSlot(u"href", false) < 0) continue;
    const std::u16string href = e->Attr(u"href");
    if (Lower(href.substr(0, 11)) == u"javascript:") return href;
    return ResolveUrl(doc.BaseUrl(), href);
  }
  return {};
}

void MouseInput(DocState& doc, UINT message, POINT client, POINT screen, WPARAM keys) {
  if (doc.closed || !doc.root) return;
  DocState::Depth depth(&doc);
  PageLayout& layout = LayoutOf(doc);
  // A button going down while a list box shows its options chooses the
  // option under it, or closes the list elsewhere.
  if (Node* list = layout.openList(); list && (message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN)) {
    long long left, top, width, row;
    int count;
    const long long z = layout.zoom();
    const long long x = client.x * 100LL / z, y = client.y * 100LL / z;
    list->AddRef();
    const bool shown = layout.OpenListRows(&left, &top, &width, &row, &count);
    layout.SetOpenList(nullptr);
    const bool inside = shown && x >= left && x < left + width && y >= top && y < top + 1 + row * count;
    if (inside && message == WM_LBUTTONDOWN)
      ChooseOption(doc, list, static_cast<LONG>(std::clamp<long long>((y - top - 1) / row, 0, count - 1)));
    list->Release();
    if (inside) return;
  }
  Node* target = message == WM_MOUSELEAVE ? nullptr : ElementFromDevicePoint(doc, client.x, client.y);
  if (Node* captured = layout.capture(); captured && message != WM_MOUSELEAVE) {
    if (captured->Connected())
      target = captured;
    else
      SetMouseCapture(doc, nullptr);
  }
  if (target) target->AddRef();
  const LONG held = ((keys & MK_LBUTTON) ? 1 : 0) | ((keys & MK_RBUTTON) ? 2 : 0);
  // Over and out when the element under the mouse changes.
  Node* old = layout.hover();
  if (old != target) {
    if (old) old->AddRef();
    layout.SetHover(target);
    if (old && old->Connected()) FireMouse(doc, old, u"mouseout", client, screen, keys, held, old, target);
    if (target) FireMouse(doc, target, u"mouseover", client, screen, keys, held, old, target);
    if (old) old->Release();
  }
  switch (message) {
    case WM_MOUSEMOVE: FireMouse(doc, target, u"mousemove", client, screen, keys, held); break;
    case WM_LBUTTONDOWN:
      layout.SetPressed(target);
      // Unless a handler cancelled it, the focus moves to what was pressed.
      if (FireMouse(doc, target, u"mousedown", client, screen, keys, 1) && !doc.closed) FocusFromMouse(doc, target);
      break;
    case WM_RBUTTONDOWN: FireMouse(doc, target, u"mousedown", client, screen, keys, 2); break;
    case WM_LBUTTONUP: {
      FireMouse(doc, target, u"mouseup", client, screen, keys, 1);
      const bool same = target && layout.pressed() == target;
      layout.SetPressed(nullptr);
      if (same && !doc.closed && target->Connected()) {
        CheckedByClick checked(target);
        if (FireMouse(doc, target, u"click", client, screen, keys, 0))
          ClickDefault(doc, target);
        else if (!doc.closed)
          checked.Cancelled();
      }
      break;
    }
    case WM_RBUTTONUP:
      FireMouse(doc, target, u"mouseup", client, screen, keys, 2);
      if (!doc.closed && target && target->Connected() &&
          FireMouse(doc, target, u"contextmenu", client, screen, keys, 2) && !doc.closed && doc.site)
        doc.site->OnContextMenu(ContextMenuKind(target), screen, target);
      break;
    case WM_LBUTTONDBLCLK: FireMouse(doc, target, u"dblclick", client, screen, keys, 0); break;
    case WM_MOUSEWHEEL: {
      // A notch (120) away from the user scrolls up three lines.
      const LONG notches = static_cast<SHORT>((keys >> 16) & 0xFFFF);
      LONG line = 16;
      Node* box = layout.WheelTarget(target, -notches, &line);
      if (box) {
        box->AddRef();
        ElementGeometry g;
        if (ReadGeometry(doc, box, &g))
          (void)ScrollElement(doc, box, false,
                              ClampPixels(static_cast<long long>(g.scrollTop) -
                                          static_cast<long long>(notches) * 3 * line / 120));
        box->Release();
      }
      break;
    }
    default: break;
  }
  if (target) target->Release();
}

std::shared_ptr<litehtml::element> LayoutElementOf(DocState& doc, Node* element) {
  if (doc.closed) return nullptr;
  const Box* box = LayoutOf(doc).BoxOf(element);
  return box ? box->el : nullptr;
}

std::shared_ptr<litehtml::element> LayoutRoot(DocState& doc) {
  if (doc.closed) return nullptr;
  const litehtml::document::ptr& d = LayoutOf(doc).document();
  return d ? d->root() : nullptr;
}

}  // namespace plat::browser
