// The text markup renderer: layout passes, the alignment pass, drawing and
// DrawTextAsMarkup with its layout cache.
#include "ui/skin/markup_layout.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/vars.h"
#include "startup/skinrecord.h"
#include "ui/skin/markup.h"
#include "ui/skin/skin.h"

#include <plat/codepage.h>
#include <plat/heap.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace markup_layout {

using Text16 = std::u16string;

// Goes up by one for each RenderTextMarkup call that has a layout, including passes that end early
// for a smaller font; drawing from a cached layout leaves it unchanged.
std::atomic<LONG> g_passes{0};

// Font sizes are points; the renderer works in pixels at 96 per inch.
int PixelsOf(int points) { return static_cast<int>(std::lround(points * 96.0 / 72.0)); }

// Fits the size of a font into what the font code takes.
constexpr int kMaxFontSize = 2048;

// Only the text is folded, so name has to be given in lower case. Being a prefix test, it accepts
// "fontx" for "font".
bool StartsNoCase(const Text16& text, const char* name, size_t count) {
  if (text.size() < count) return false;
  for (size_t i = 0; i < count; ++i) {
    WCHAR c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c + 32);
    if (c != static_cast<WCHAR>(name[i])) return false;
  }
  return true;
}

bool EqualsNoCase(const Text16& text, const char* name) {
  return text.size() == std::strlen(name) && StartsNoCase(text, name, text.size());
}

// The first call asks for the byte count. As the length is given, no terminator is counted and the
// string takes exactly n bytes; characters the ANSI code page lacks become the system's default
// character.
std::string Narrow(const Text16& w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_ACP, 0, w.c_str(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Text16 Widen(const char* s) {
  if (!s || !*s) return {};
  // With length -1 the count includes the terminator, so "abc" gives 4 and the last unit is cut
  // off below; 0 (failure) and 1 (the terminator alone) both give an empty text.
  const int n = MultiByteToWideChar(CP_ACP, 0, s, -1, nullptr, 0);
  if (n <= 1) return {};
  Text16 out(static_cast<size_t>(n), u'\0');
  MultiByteToWideChar(CP_ACP, 0, s, -1, reinterpret_cast<LPWSTR>(out.data()), n);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

// A colour value: "#rrggbb" (opaque), "#aarrggbb" or "transparent".
bool ParseColorValue(const Text16& v, DWORD* out) {
  if (EqualsNoCase(v, "transparent")) {
    *out = 0;
    return true;
  }
  if (v.empty() || v[0] != u'#') return false;
  const Text16 hex = v.substr(1);
  // Eight digits carry their own alpha: "#80FF0000" gives 0x80FF0000, while "#FF8000" becomes
  // 0xFFFF8000. The output is written only when every digit is valid, so callers keep their
  // default after a bad value.
  if (hex.size() != 6 && hex.size() != 8) return false;
  DWORD value = 0;
  for (WCHAR c : hex) {
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else return false;
    value = value << 4 | static_cast<DWORD>(d);
  }
  *out = hex.size() == 6 ? (value | 0xFF000000u) : value;
  return true;
}

// Reads a text attribute without its quotes and outer blanks, cut at 511 characters. The found
// flag tells an absent attribute from one with an empty value, as both return an empty text.
Text16 StringAttribute(const Text16& tag, const char16_t* name, bool* found = nullptr) {
  WCHAR value[512];
  const bool ok = MarkupGetAttribute(name, tag.c_str(), "=%s", value, 512) != 0;
  if (found) *found = ok;
  if (!ok) return {};
  Text16 s(value);
  while (!s.empty() && (s.front() == u' ' || s.front() == u'"' || s.front() == u'\'')) s.erase(0, 1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'"' || s.back() == u'\'')) s.pop_back();
  return s;
}

// Leaves *out alone when the attribute is absent or holds no number, so callers put their default
// there first.
bool IntAttribute(const Text16& tag, const char16_t* name, int* out) {
  return MarkupGetAttribute(name, tag.c_str(), "=%d", out, 0) != 0;
}

// Keeps the caller's value when nothing is read. The number can be infinite or not a number, which
// the callers filter with isfinite.
bool FloatAttribute(const Text16& tag, const char16_t* name, double* out) {
  return MarkupGetAttribute(name, tag.c_str(), "=%g", out, 0) != 0;
}

bool ColorAttribute(const Text16& tag, const char16_t* name, DWORD* out) {
  bool found = false;
  const Text16 v = StringAttribute(tag, name, &found);
  return found && ParseColorValue(v, out);
}

// Scales the alpha only: 0x80 at 50 percent gives 128 * 50 / 100 = 64, which is 0x40, and the
// colour bits stay. Any mode but 2 leaves the colour as it is.
DWORD ApplyBlend(DWORD argb, const MarkupBlend* blend) {
  if (!blend || blend->mode != 2) return argb;
  const LONG percent = std::clamp<LONG>(blend->percent, 0, 100);
  const DWORD alpha = (argb >> 24) * static_cast<DWORD>(percent) / 100;
  return (argb & 0xFFFFFFu) | alpha << 24;
}

// A COLORREF holds red in its lowest byte, so 0xFFFF8000 becomes 0x000080FF. The alpha is lost
// here, so callers have to deal with it separately.
COLORREF ToColorRef(DWORD argb) {
  return RGB((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF);
}

// The state of one layout pass.
struct Pass {
  MarkupLayout* layout = nullptr;
  HDC dc = nullptr;
  float left = 0, top = 0, width = 0;
  // The pen is where the next element goes. penY is the top of the open line; differing baselines
  // are evened out only in the alignment pass.
  float penX = 0, penY = 0;
  // Height of the tallest element so far. A plain break or a paragraph moves the pen down by it
  // without resetting it, so the following line is at least as high.
  float lineHeight = 0, savedLineHeight = 0;
  // Both are added to left when a broken line starts; bulletIndent is the width of the bullet with
  // its margin, so wrapped text lines up behind the bullet.
  float indent = 0, bulletIndent = 0;
  bool bullets = false;
  // -1 means no limit. sinceMax adds up the run widths since the "ma" tag and is compared with
  // maxWidth.
  float maxWidth = -1, sinceMax = 0;
  // maxReached gives later runs no width or height; overflowLine flags new elements as not to be
  // drawn until the next line opens.
  bool maxReached = false, ellipsisAdded = false, overflowLine = false;
  bool nobr = false;
  // Token index of the open link tag, or -1 outside a link; NewElement copies it into each
  // element.
  LONG link = -1;
  // Alignment and link bits that NewElement copies into the flags of each element.
  DWORD lineState = kMarkupLineLeft;
  size_t line = SIZE_MAX;  // token of the open line's element
  // Depth counts, not switches: in "[b][b]x[/b]y[/b]" the y is still bold because the count is 1.
  int bold = 0, italic = 0, underline = 0, strike = 0;
  // One level is kept: "/font" goes back to the values before the latest "font" tag.
  Text16 face, savedFace;
  int size = 12, savedSize = 12;
  bool fontSeen = false;
  // Index into the layout's fonts, fontKeys and metrics, which grow together.
  int font = -1;
  float ascent = 0, cellHeight = 0;
  DWORD color = 0xFF000000u, savedColor = 0xFF000000u;
  int shadow = 0, glow = 0, outline = 0;
  DWORD shadowColor = 0, glowColor = 0, outlineColor = 0, glowFillColor = 0, outlineFillColor = 0;
  bool glowFill = false, outlineFill = false;
  float shadowX = 0, shadowY = 0, glowSize = 0, outlineSize = 0;
  bool quality = true;
  bool autoHScroll = false;
  // The "font" tag that asked for fitting; an overflowing run stores the next smaller size in that
  // token.
  size_t fitToken = SIZE_MAX;
  bool fitting = false;
  size_t cutEllipsis = SIZE_MAX;  // the "..." after a cut run
};

// Finds or creates the font of a key. fontKeys, fonts and metrics share one index and are only
// appended to here, so an index stays good across passes and later passes reuse the fonts.
int FontIndex(MarkupLayout* layout, HDC dc, const MarkupFontKey& key) {
  for (size_t i = 0; i < layout->fontKeys.size(); ++i) {
    const MarkupFontKey& k = layout->fontKeys[i];
    if (k.face == key.face && k.size == key.size && k.style == key.style) return static_cast<int>(i);
  }
  // A negative height asks for the em size rather than the cell height: 12 points give -16 pixels.
  // The style bits are 1 bold, 2 italic, 4 underline and 8 strike-out.
  HFONT f = CreateFontA(-PixelsOf(key.size), 0, 0, 0, (key.style & 1) ? FW_BOLD : FW_NORMAL, (key.style & 2) ? 1 : 0,
                        (key.style & 4) ? 1 : 0, (key.style & 8) ? 1 : 0, 0, 0, 0, 0, 0, key.face.c_str());
  layout->fontKeys.push_back(key);
  layout->fonts.push_back(f);
  TEXTMETRICA tm{};
  HGDIOBJ old = SelectObject(dc, f);
  // If the metrics cannot be read, the pixel size stands in for ascent and height, so that lines
  // still get a height.
  if (!GetTextMetricsA(dc, &tm)) tm.tmAscent = tm.tmHeight = PixelsOf(key.size);
  SelectObject(dc, old);
  layout->metrics.push_back(tm);
  return static_cast<int>(layout->fonts.size() - 1);
}

// Makes the element of a token from the current pen, font and line state, replacing an earlier
// one. The element lives on the heap, so the returned pointer stays good when Insert moves the
// tokens.
MarkupElement* NewElement(MarkupLayout* layout, size_t token, LONG kind, Pass& p) {
  auto e = std::make_unique<MarkupElement>();
  e->kind = kind;
  e->font = p.font;
  e->quality = p.quality;
  e->x = p.penX;
  e->y = p.penY;
  e->baseline = p.ascent;
  e->flags = p.lineState | (p.overflowLine ? kMarkupOverflowed : 0);
  e->link = p.link;
  layout->tokens[token].element = std::move(e);
  return layout->tokens[token].element.get();
}

// Turns the pass's face, size and style counts into a font, selects it for measuring and leaves a
// font element, which makes DrawMarkupElement select the same font at this point of the token
// order.
void SelectFont(MarkupLayout* layout, size_t token, Pass& p) {
  MarkupFontKey key;
  key.face = Narrow(p.face);
  if (key.face.empty()) key.face = "Segoe UI";  // the interface font
  key.size = std::clamp(p.size, 1, kMaxFontSize);
  key.style = (p.bold > 0 ? 1 : 0) | (p.italic > 0 ? 2 : 0) | (p.underline > 0 ? 4 : 0) | (p.strike > 0 ? 8 : 0);
  p.font = FontIndex(layout, p.dc, key);
  SelectObject(p.dc, layout->fonts[static_cast<size_t>(p.font)]);
  const TEXTMETRICA& tm = layout->metrics[static_cast<size_t>(p.font)];
  p.ascent = static_cast<float>(tm.tmAscent);
  p.cellHeight = static_cast<float>(tm.tmHeight);
  MarkupElement* e = NewElement(layout, token, kMarkupFont, p);
  e->baseline = p.ascent;
  // The line's baseline is the largest ascent selected on it: an ascent of 20 after one of 12
  // raises it to 20, and going back to the smaller font leaves it there.
  if (p.line != SIZE_MAX) {
    MarkupElement* l = layout->tokens[p.line].element.get();
    if (l && p.ascent > l->baseline) l->baseline = p.ascent;
  }
}

float Measure(HDC dc, const Text16& text) {
  SIZE s{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &s);
  return static_cast<float>(s.cx);
}

// Puts a token into the list at a position; false when the list is full.
bool Insert(MarkupLayout* layout, size_t at, const char16_t* text, LONG kind) {
  // The bound is twice the tokenizer's limit, 131072 tokens, so inserted breaks and dots cannot
  // grow the list without end. Callers insert only at or after the current token, which keeps the
  // indices of earlier tokens stored in the pass (line, link, fitToken) right.
  if (layout->tokens.size() >= static_cast<size_t>(kMarkupMaxTokens) * 2) return false;
  MarkupTokenItem item;
  item.text = text;
  item.kind = kind;
  // Lets the next pass remove this token before it starts.
  item.inserted = TRUE;
  layout->tokens.insert(layout->tokens.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
  return true;
}

// Measures each character once and keeps the characters that fit in width.
size_t FittingLength(HDC dc, const Text16& text, float width) {
  // With three characters of 5 pixels each and a width of 12, the third brings the sum to 15 and
  // the answer is 2.
  float used = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    used += Measure(dc, text.substr(i, 1));
    if (used > width) return i;
  }
  return text.size();
}

// Opens a line at the pen: the element of a line control.
void OpenLine(MarkupLayout* layout, size_t token, Pass& p) {
  // Cleared before the element is made, or the new line itself would carry the overflow flag of
  // the line before.
  p.overflowLine = false;
  MarkupElement* e = NewElement(layout, token, kMarkupLine, p);
  // The width is measured from the box's left edge, so an indent counts as part of the line.
  e->width = p.penX - p.left;
  e->height = p.lineHeight;
  e->baseline = p.ascent;
  p.line = token;
}

void LineBreak(MarkupLayout* layout, size_t token, Pass& p) {
  if (p.maxReached)
    p.lineHeight = 0;
  else
    p.penY += p.lineHeight;
  // A broken line starts behind the bullet, while Paragraph leaves bulletIndent out because a new
  // bullet goes into that space.
  p.penX = p.left + p.indent + p.bulletIndent;
  OpenLine(layout, token, p);
}

void Paragraph(MarkupLayout* layout, size_t token, Pass& p) {
  p.penY += p.lineHeight;
  p.penX = p.left + p.indent;
  // A width limit ends with its paragraph.
  p.maxWidth = -1;
  p.maxReached = false;
  p.ellipsisAdded = false;
  p.sinceMax = 0;
  OpenLine(layout, token, p);
  // The bullet is an ordinary symbol tag placed after the paragraph. The token loop meets it next,
  // and its branch in Tag sets bulletIndent for the wrapped lines.
  if (p.bullets) Insert(layout, token + 1, u"symbol char=circle margin=4", kMarkupTag);
}

// A tag token; answers whether the font is selected again afterwards and
// whether that selection makes the tag's element.
enum class After { kNothing, kFont, kFontNoElement };

After Tag(MarkupLayout* layout, size_t i, Pass& p) {
  // A copy, because Insert can move the tokens while the tag is still being read.
  const Text16 t = layout->tokens[i].text;
  // The tests below run in order and the first match wins. A prefix test also accepts longer
  // words: "p" takes every tag that starts with p and was not matched before, so a new tag of that
  // kind has to be tested earlier.
  auto is = [&](const char* name, size_t n) { return StartsNoCase(t, name, n); };
  auto exact = [&](const char* name) { return EqualsNoCase(t, name); };
  if (is("start", 5)) {
    OpenLine(layout, i, p);
    return After::kNothing;
  }
  if (is("end", 3)) {
    MarkupElement* e = NewElement(layout, i, kMarkupLine, p);
    e->height = 0;
    // No line is open after the end, so later elements cannot change the size of the last line.
    p.line = SIZE_MAX;
    return After::kNothing;
  }
  if (is("def", 3)) {
    bool found = false;
    const Text16 quality = StringAttribute(t, u"quality", &found);
    if (found) p.quality = !EqualsNoCase(quality, "none");
    const Text16 valign = StringAttribute(t, u"valign", &found);
    if (found) {
      DWORD bit = 0;
      if (EqualsNoCase(valign, "top")) bit = kMarkupVTop;
      else if (EqualsNoCase(valign, "center")) bit = kMarkupVCenter;
      else if (EqualsNoCase(valign, "bottom")) bit = kMarkupBottom;
      // An unknown value keeps the vertical alignment already in the flags.
      if (bit) layout->flags = (layout->flags & ~(kMarkupVTop | kMarkupVCenter | kMarkupBottom)) | bit;
    }
    const Text16 ellipsis = StringAttribute(t, u"ellipsis", &found);
    if (found) {
      // Any value clears both bits first, so one such as "none" turns the ellipsis off.
      layout->flags &= ~(kMarkupEllipsisEnd | kMarkupEllipsisPath);
      if (EqualsNoCase(ellipsis, "end")) layout->flags |= kMarkupEllipsisEnd;
      else if (EqualsNoCase(ellipsis, "center")) layout->flags |= kMarkupEllipsisPath;
    }
    // Kind 0 draws nothing. The element only carries the transform, which DrawMarkupElement
    // applies to the elements after it.
    MarkupElement* e = NewElement(layout, i, 0, p);
    e->transform = TRUE;
    double number = 0;
    auto bounded = [](double d, double limit) { return static_cast<float>(std::isfinite(d) ? std::clamp(d, -limit, limit) : 0.0); };
    if (FloatAttribute(t, u"orgleft", &number)) e->orgX = bounded(number, 1e6);
    if (FloatAttribute(t, u"orgtop", &number)) e->orgY = bounded(number, 1e6);
    if (FloatAttribute(t, u"rotate", &number)) e->rotate = bounded(number, 1e6);
    e->mirror = EqualsNoCase(StringAttribute(t, u"mirror"), "yes");
    int v = 0;
    // left and top move the pen relative to the box, not to its present place.
    if (IntAttribute(t, u"left", &v)) p.penX = p.left + static_cast<float>(v);
    if (IntAttribute(t, u"top", &v)) p.penY = p.top + static_cast<float>(v);
    if (EqualsNoCase(StringAttribute(t, u"autohscroll"), "yes")) {
      // Without wrapping a line can grow wider than the box; the alignment pass then sets it flush
      // right so that its end shows.
      layout->flags &= ~kMarkupWrap;
      p.autoHScroll = true;
    }
    return After::kNothing;
  }
  if (is("align", 5)) {
    const Text16 list = StringAttribute(t, u"align");
    DWORD bits = 0;
    if (MarkupHasWord(list.c_str(), u"left")) bits |= kMarkupLineLeft;
    if (MarkupHasWord(list.c_str(), u"center")) bits |= kMarkupLineCenter;
    if (MarkupHasWord(list.c_str(), u"right")) bits |= kMarkupLineRight;
    if (MarkupHasWord(list.c_str(), u"vcenter")) bits |= kMarkupLineVCenter;
    constexpr DWORD kAlign = kMarkupLineLeft | kMarkupLineCenter | kMarkupLineRight | kMarkupLineVCenter;
    // The new bits serve later elements, and the open line gets them too, since the alignment pass
    // reads only the flags of the line control.
    p.lineState = (p.lineState & ~kAlign) | bits;
    if (p.line != SIZE_MAX) {
      MarkupElement* l = layout->tokens[p.line].element.get();
      if (l) l->flags = (l->flags & ~kAlign) | bits;
    }
    return After::kNothing;
  }
  if (is("link", 4)) {
    p.lineState |= kMarkupInLink;
    // Elements up to "/link" carry this token's index; DrawMarkupLayout compares it with the
    // hovered links.
    p.link = static_cast<LONG>(i);
    MarkupElement* e = NewElement(layout, i, kMarkupLink, p);
    e->flags |= kMarkupLinkStart;
    e->href = Narrow(StringAttribute(t, u"href"));
    return After::kNothing;
  }
  if (is("/link", 5)) {
    // Made before p.link is cleared, so the closing element still names its link.
    MarkupElement* e = NewElement(layout, i, kMarkupLink, p);
    e->flags = (e->flags & ~kMarkupInLink) | kMarkupLinkEnd;
    p.lineState &= ~kMarkupInLink;
    p.link = -1;
    return After::kNothing;
  }
  if (is("lid", 3)) {
    // 25 pixels unless the tag gives a number. The pen does not move here: the indent takes effect
    // at the next break or paragraph.
    int v = 25;
    IntAttribute(t, u"lid", &v);
    p.indent = static_cast<float>(std::clamp(v, -100000, 100000));
    return After::kNothing;
  }
  if (is("/lid", 4)) {
    p.indent = 0;
    return After::kNothing;
  }
  if (is("bl", 2)) {
    p.bullets = true;
    return After::kNothing;
  }
  if (is("/bl", 3)) {
    p.bullets = false;
    p.bulletIndent = 0;
    return After::kNothing;
  }
  if (is("symbol", 6)) {
    bool found = false;
    const Text16 name = StringAttribute(t, u"char", &found);
    // A missing or empty name gives '4', the character that MarkupSymbolChar has for "play".
    const WCHAR c = found && !name.empty() ? MarkupSymbolChar(name.c_str()) : u'4';
    Text16 face = StringAttribute(t, u"font", &found);
    if (!found || face.empty()) face = u"Webdings";
    // Three quarters of the text size by default: 12 gives 12 - 3 = 9.
    int size = p.size - p.size / 4, margin = 0;
    IntAttribute(t, u"size", &size);
    IntAttribute(t, u"margin", &margin);
    margin = std::clamp(margin, -10000, 10000);
    MarkupFontKey key{Narrow(face), std::clamp(size, 1, kMaxFontSize), 0};
    const int font = FontIndex(layout, p.dc, key);
    SelectObject(p.dc, layout->fonts[static_cast<size_t>(font)]);
    const TEXTMETRICA tm = layout->metrics[static_cast<size_t>(font)];
    const float w = Measure(p.dc, Text16(1, c));
    // The text font goes back into the DC because later runs may be measured or cut with it.
    SelectObject(p.dc, layout->fonts[static_cast<size_t>(p.font)]);
    MarkupElement* e = NewElement(layout, i, kMarkupSymbol, p);
    e->font = font;
    e->symbol = c;
    e->width = w;
    e->height = static_cast<float>(tm.tmHeight);
    e->baseline = static_cast<float>(tm.tmAscent);
    // The margin moves the pen but is not part of the element's own width.
    p.penX += w + static_cast<float>(margin);
    p.lineHeight = std::max(p.lineHeight, e->height);
    if (p.bullets) p.bulletIndent = w + static_cast<float>(margin);
    if (p.line != SIZE_MAX) {
      MarkupElement* l = layout->tokens[p.line].element.get();
      l->width = p.penX - p.left;
      l->height = p.lineHeight;
    }
    return After::kNothing;
  }
  if (is("p", 1)) {
    Paragraph(layout, i, p);
    // The token's element is its line control, which the font selection must not replace.
    return After::kFontNoElement;
  }
  if (is("ma", 2)) {
    int v = 0;
    // Without a number the old limit stays, but the count still starts again at 0.
    if (IntAttribute(t, u"maxwidth", &v)) p.maxWidth = static_cast<float>(std::max(v, 0));
    p.sinceMax = 0;
    p.maxReached = false;
    p.ellipsisAdded = false;
    return After::kFont;
  }
  if (is("/m", 2)) {
    p.maxWidth = -1;
    p.maxReached = false;
    return After::kFont;
  }
  if (is("br", 2)) {
    LineBreak(layout, i, p);
    return After::kNothing;
  }
  if (is("height", 6)) {
    int v = 0;
    if (IntAttribute(t, u"height", &v)) {
      // Kept for "/height". The element of the open line takes on the new height with its next
      // run, symbol or image.
      p.savedLineHeight = p.lineHeight;
      p.lineHeight = static_cast<float>(std::clamp(v, 0, 100000));
    }
    return After::kNothing;
  }
  if (is("/height", 7)) {
    p.lineHeight = p.savedLineHeight;
    OpenLine(layout, i, p);
    return After::kNothing;
  }
  if (is("nobr", 4)) {
    p.nobr = true;
    return After::kNothing;
  }
  if (is("/nobr", 5)) {
    p.nobr = false;
    return After::kNothing;
  }
  if (is("image", 5)) {
    const std::string url = Narrow(StringAttribute(t, u"url"));
    SharedHandle<SkinImage> image;
    // An address that does not load, or loads as something other than a bitmap, leaves no element
    // and does not move the pen, so the text closes up as if the tag were not there.
    if (!url.empty() && SKINLoadImage(url.c_str(), &image, 0, nullptr, nullptr) && image.get() &&
        image->handle && image->type == kSkinBitmap) {
      MarkupElement* e = NewElement(layout, i, kMarkupImage, p);
      e->image = image;
      e->width = static_cast<float>(image->width);
      e->height = static_cast<float>(image->height);
      p.penX += e->width;
      p.lineHeight = std::max(p.lineHeight, e->height);
      if (p.line != SIZE_MAX) {
        MarkupElement* l = layout->tokens[p.line].element.get();
        l->width = p.penX - p.left;
        l->height = p.lineHeight;
      }
    }
    return After::kNothing;
  }
  if (is("font", 4)) {
    p.savedFace = p.face;
    p.savedSize = p.size;
    p.fontSeen = true;
    bool found = false;
    const Text16 face = StringAttribute(t, u"face", &found);
    if (found) p.face = face;
    int size = p.size;
    IntAttribute(t, u"size", &size);
    if (EqualsNoCase(StringAttribute(t, u"fit"), "yes")) {
      MarkupTokenItem& token = layout->tokens[i];
      // fitSize was left by the pass before, which ran out of room. With size 20 and fitminsize 10
      // the passes try 20, 19, 18 and so on; at 10 fitting is switched off, and a run that still
      // overflows is wrapped or cut like any other.
      if (token.fitSize > 0) size = token.fitSize;
      int minSize = 0, maxSize = 0;
      const bool hasMin = IntAttribute(t, u"fitminsize", &minSize);
      const bool hasMax = IntAttribute(t, u"fitmaxsize", &maxSize);
      p.fitting = true;
      p.fitToken = i;
      // The maximum caps the first try: size 30 with fitmaxsize 24 begins at 24.
      if (hasMax) size = std::min(size, std::max(maxSize, 1));
      // Every pass makes the font one size smaller: the bound ends the repetition.
      const int floor = hasMin ? std::max(minSize, 1) : 1;
      if (size <= floor) {
        size = floor;
        p.fitting = false;
      }
    }
    p.size = std::clamp(size, 1, kMaxFontSize);
    return After::kFont;
  }
  if (is("/font", 5)) {
    // With no "font" tag before it, "/font" leaves face and size alone.
    if (p.fontSeen) {
      p.face = p.savedFace;
      p.size = p.savedSize;
    }
    p.fitting = false;
    return After::kFont;
  }
  // One row for each style: its tag, its closing tag and the pass member that counts it. These are
  // matched whole, since "i" as a prefix would also take any other word that starts with i.
  struct Counter {
    const char* on;
    const char* off;
    int Pass::*count;
  };
  static const Counter kCounters[] = {{"b", "/b", &Pass::bold},
                                      {"i", "/i", &Pass::italic},
                                      {"s", "/s", &Pass::strike},
                                      {"u", "/u", &Pass::underline}};
  for (const Counter& c : kCounters) {
    if (exact(c.on)) {
      ++(p.*c.count);
      return After::kFont;
    }
    if (exact(c.off)) {
      --(p.*c.count);
      return After::kFont;
    }
  }
  if (is("color", 5)) {
    // One level, like the font: "/color" returns to the colour before the latest "color" tag. A
    // value that cannot be read leaves the colour unchanged.
    p.savedColor = p.color;
    ColorAttribute(t, u"color", &p.color);
    NewElement(layout, i, kMarkupColor, p)->color = p.color;
    return After::kNothing;
  }
  if (is("/color", 6)) {
    p.color = p.savedColor;
    NewElement(layout, i, kMarkupColor, p)->color = p.color;
    return After::kNothing;
  }
  if (is("shadow", 6)) {
    ++p.shadow;
    // The default is black at alpha 0x60, a tenth of the font size away at 315 degrees: size 12
    // gives an offset of 1.2 to the right and 1.2 down.
    p.shadowColor = 0x60000000u;
    ColorAttribute(t, u"color", &p.shadowColor);
    double distance = p.size / 10.0, angle = 315;
    FloatAttribute(t, u"distance", &distance);
    FloatAttribute(t, u"angle", &angle);
    distance = std::clamp(distance, -1000.0, 1000.0);
    double x = 0, y = 0;
    MarkupShadowOffset(std::isfinite(angle) ? angle : 315, std::isfinite(distance) ? distance : 0, &x, &y);
    p.shadowX = static_cast<float>(x);
    p.shadowY = static_cast<float>(y);
    return After::kNothing;
  }
  if (is("/shadow", 7)) {
    p.shadow = std::max(p.shadow - 1, 0);
    return After::kNothing;
  }
  if (is("glow", 4)) {
    ++p.glow;
    // A quarter of the text's alpha by default: 0xFF gives 63, which is 0x3F.
    p.glowColor = (p.color & 0xFFFFFFu) | ((p.color >> 24) / 4) << 24;
    ColorAttribute(t, u"color", &p.glowColor);
    bool found = false;
    const Text16 fill = StringAttribute(t, u"Fill", &found);
    p.glowFill = found && ParseColorValue(fill, &p.glowFillColor);
    // Size 12 gives 4.8, which DrawEffect strokes with pens of 1 to 4 pixels.
    double size = 0.4 * p.size;
    FloatAttribute(t, u"size", &size);
    p.glowSize = static_cast<float>(std::isfinite(size) ? std::clamp(size, 0.0, 100.0) : 0.0);
    return After::kNothing;
  }
  if (is("/glow", 5)) {
    p.glow = std::max(p.glow - 1, 0);
    return After::kNothing;
  }
  if (is("outline", 7)) {
    ++p.outline;
    p.outlineColor = p.color;
    ColorAttribute(t, u"color", &p.outlineColor);
    bool found = false;
    const Text16 fill = StringAttribute(t, u"Fill", &found);
    p.outlineFill = found && ParseColorValue(fill, &p.outlineFillColor);
    // Integer arithmetic: size 12 gives 12 / 10 - 1 = 0, raised to 1, and size 40 gives 3.
    double size = std::max(p.size / 10 - 1, 1);
    FloatAttribute(t, u"size", &size);
    p.outlineSize = static_cast<float>(std::isfinite(size) ? std::clamp(size, 0.0, 100.0) : 1.0);
    return After::kNothing;
  }
  if (is("/outline", 8)) {
    p.outline = std::max(p.outline - 1, 0);
    return After::kNothing;
  }
  // An unknown tag shows no text and changes no style; it only leaves an element for the font
  // already in use.
  return After::kFont;
}

// The width of a run as the layout measures it: GDI+ MeasureString in the
// run's font (at the em of the GDI font the DC made) with the generic
// typographic format, trailing blanks counted
// and no wrapping (0x1800); the GDI advance when the font cannot be made.
float MeasureRun(const Pass& p, const Text16& text) {
  MarkupLayout* layout = p.layout;
  if (layout == nullptr || p.font < 0 || static_cast<size_t>(p.font) >= layout->fontKeys.size() || text.empty())
    return Measure(p.dc, text);
  const size_t index = static_cast<size_t>(p.font);
  // The GDI+ fonts are made on first use and share the index of fontKeys, so the list is stretched
  // to reach this font.
  if (layout->measureFonts.size() <= index) {
    layout->measureFonts.resize(index + 1);
    layout->measureFamilies.resize(index + 1);
  }
  if (!layout->measureFonts[index]) {
    const MarkupFontKey& key = layout->fontKeys[index];
    Text16 face;
    for (char c : key.face) face.push_back(static_cast<unsigned char>(c));
    auto family = std::make_shared<Gdiplus::FontFamily>(face.c_str());
    const INT style =
        ((key.style & 1) ? Gdiplus::FontStyleBold : 0) | ((key.style & 2) ? Gdiplus::FontStyleItalic : 0);
    // The em of the GDI font as the DC realised it, so that widths and the
    // GDI line metrics of the layout agree.
    const TEXTMETRICA& tm = layout->metrics[index];
    // Cell height less internal leading is the em: a cell of 20 with a leading of 4 gives 16.
    const LONG em = tm.tmHeight - tm.tmInternalLeading;
    layout->measureFonts[index] = std::make_shared<Gdiplus::Font>(
        family.get(), static_cast<Gdiplus::REAL>(em > 0 ? em : PixelsOf(key.size)), style, Gdiplus::UnitPixel);
    layout->measureFamilies[index] = std::move(family);
  }
  static const Gdiplus::StringFormat* const kRunFormat = [] {
    // Cloned because the object from GenericTypographic is shared and must not be changed. The
    // copy is made once and kept for all runs.
    Gdiplus::StringFormat* format = Gdiplus::StringFormat::GenericTypographic()->Clone();
    // Blanks are runs of their own, so if trailing blanks were not counted, a " " would measure no
    // width and words would touch.
    format->SetFormatFlags(0x1800);
    return format;
  }();
  Gdiplus::Graphics g(p.dc);
  Gdiplus::RectF box{};
  if (g.MeasureString(text.c_str(), static_cast<INT>(text.size()), layout->measureFonts[index].get(),
                      Gdiplus::PointF{0, 0}, kRunFormat, &box) != Gdiplus::Ok)
    return Measure(p.dc, text);
  return box.Width;
}

// A text token; false when the pass must start again with a smaller font.
// *again is set when a line break was put before the run (the loop lays the
// break out and then this run once more).
bool Run(MarkupLayout* layout, size_t i, Pass& p, bool* again) {
  // A copy, since Insert below may move the token.
  const Text16 text = layout->tokens[i].text;
  // Three dots in the caller's own text count as well when they form a whole token.
  const bool isEllipsis = text == u"...";
  float w = MeasureRun(p, text), h = p.cellHeight;
  size_t drawLength = text.size();
  // Past the width limit a run takes no room, so it cannot cause a break either.
  if (p.maxReached) w = h = 0;
  const float lineWidth = p.penX - p.left;
  // On a line that may not break, room for the dots is kept back, so a run is cut while they still
  // fit.
  const float ellipsis = p.nobr && !isEllipsis ? MeasureRun(p, u"...") : 0;
  bool cutEllipsisOverflows = false;
  if (w > 0 && lineWidth + w + ellipsis > p.width) {
    if (p.fitting) {
      // The size goes into the tag's token, which outlives the pass. The pass is then given up and
      // RenderTextMarkup returns -1.
      layout->tokens[p.fitToken].fitSize = p.size - 1;
      return false;
    }
    if (layout->flags & kMarkupWrap) {
      if (p.nobr) {
        if (isEllipsis) {
          // The dots themselves do not fit: the line is flagged below, before their element is
          // made, so neither they nor the rest of the line are drawn.
          cutEllipsisOverflows = true;
        } else if (!p.overflowLine) {
          // In a box of 100 with 40 used, a run of 80 and dots of 9, the cut is 29 + 3 = 32. The
          // run keeps 48, and 40 + 48 + 9 = 97 fits; the extra third of the dots' width is spare
          // room.
          float cut = (lineWidth + w + ellipsis - p.width) + ellipsis / 3;
          if (p.shadow > 0) cut += std::fabs(p.shadowX);
          else if (p.glow > 0) cut += p.glowSize / 2;
          else if (p.outline > 0) cut += p.outlineSize / 2;
          w = std::max(w - cut, 0.0f);
          drawLength = FittingLength(p.dc, text, w);
          // The token keeps its whole text and only drawLength is shorter, so a later pass can
          // measure it afresh.
          Insert(layout, i + 1, u"...", kMarkupText);
          p.cutEllipsis = i + 1;
        }
      } else if (text == u" ") {
        // A blank at the edge gives up its width instead of starting a new line; a word after it
        // that does not fit makes the break.
        w = 0;
      } else if (lineWidth > p.indent + p.bulletIndent) {
        // A word that is wider than the whole line stays on its own line.
        if (Insert(layout, i, u"br", kMarkupTag)) {
          *again = true;
          // The inserted break puts the pen at the start of a line, where the test above fails, so
          // the same word cannot ask for a second break.
          return true;
        }
      }
    }
  }
  bool reachedAfter = false;
  if (p.maxWidth >= 0 && !p.maxReached) {
    // With a limit of 50 and runs of 30 and 30, the second brings the sum to 60 and gets dots
    // after it, while the run itself stays whole. The dots then find the sum still too large and
    // set reachedAfter.
    p.sinceMax += w;
    if (p.sinceMax > p.maxWidth) {
      if (!isEllipsis) {
        // A run already cut on a "nobr" line has its dots at i + 1; without this test a second set
        // would follow.
        if (!p.ellipsisAdded && p.cutEllipsis != i + 1) Insert(layout, i + 1, u"...", kMarkupText);
        p.ellipsisAdded = true;
      } else {
        reachedAfter = true;
      }
    }
  }
  if (cutEllipsisOverflows) p.overflowLine = true;
  MarkupElement* e = NewElement(layout, i, kMarkupRun, p);
  e->drawLength = drawLength;
  // A run has one effect: a shadow goes before a glow, and a glow before an outline.
  if (p.shadow > 0) {
    e->effect = 1;
    e->effectColor = p.shadowColor;
    e->shadowX = p.shadowX;
    e->shadowY = p.shadowY;
    // The effect's reach is added to the run's size, so the next run starts clear of it.
    w += std::fabs(p.shadowX);
    h += std::fabs(p.shadowY);
  } else if (p.glow > 0 || p.outline > 0) {
    const bool glow = p.glow > 0;
    e->effect = glow ? 2 : 3;
    e->effectColor = glow ? p.glowColor : p.outlineColor;
    e->fill = glow ? p.glowFill : p.outlineFill;
    e->fillColor = glow ? p.glowFillColor : p.outlineFillColor;
    e->stroke = glow ? p.glowSize : p.outlineSize;
    w += e->stroke / 2;
    h += e->stroke / 2;
  }
  // Needed again, because an effect has just added its reach to the zero sizes.
  if (p.maxReached) w = h = 0;
  e->width = w;
  e->height = h;
  p.penX += w;
  p.lineHeight = std::max(p.lineHeight, h);
  if (p.line != SIZE_MAX) {
    MarkupElement* l = layout->tokens[p.line].element.get();
    l->width = p.penX - p.left;
    l->height = p.lineHeight;
  }
  if (reachedAfter) {
    // Set after the element is made, so the dots are still drawn and only what follows them is
    // left out.
    p.maxReached = true;
    p.overflowLine = true;
  }
  // After the "..." of a cut run the rest of the line is not drawn.
  if (i == p.cutEllipsis) {
    p.overflowLine = true;
    p.cutEllipsis = SIZE_MAX;
  }
  return true;
}

}  // namespace markup_layout

using namespace markup_layout;

// A font still selected into a DC would not be deleted, which is why rendering and drawing both
// restore their DC before they return.
MarkupLayout::~MarkupLayout() {
  for (HFONT f : fonts)
    if (f) DeleteObject(f);
}

// Copies the box and the tokens into a new layout, which the caller frees with MarkupLayoutDelete.
// The token list is deleted here and must not be used afterwards. Nothing is measured until
// RenderTextMarkup runs.
MarkupLayout* MarkupLayoutInit(const RECT& box, LLList* tokens, DWORD flags) {
  auto* layout = new MarkupLayout;
  layout->left = box.left;
  layout->top = box.top;
  layout->width = box.right - box.left;
  layout->height = box.bottom - box.top;
  layout->flags = flags;
  LONG kind = 0;
  for (LONG i = 0; const WCHAR* t = MarkupToken(tokens, i, &kind); ++i) {
    MarkupTokenItem item;
    item.text = t;
    item.kind = kind;
    layout->tokens.push_back(std::move(item));
  }
  if (tokens) LLListDelete(tokens);
  return layout;
}

void MarkupLayoutDelete(MarkupLayout* layout) { delete layout; }

LONG MarkupLayoutPasses() { return g_passes.load(); }

// One layout pass: each token is placed at the pen, then the lines are aligned and, unless the
// flags ask for measuring only, drawn. -1 means that a run did not fit and its "font" tag now
// holds a smaller size: call again with the same arguments. A null layout gives 1, which ends a
// caller's loop.
LONG RenderTextMarkup(LONG left, LONG top, LONG width, LONG height, MarkupLayout* layout, const char* face,
                      LONG size, LONG weight, DWORD flags, const MarkupBlend* blend) {
  if (!layout) return 1;
  ++g_passes;
  // Tokens put in by an earlier pass go: this pass puts in its own.
  std::erase_if(layout->tokens, [](const MarkupTokenItem& t) { return t.inserted; });
  for (MarkupTokenItem& t : layout->tokens) t.element.reset();
  // The "def" tag changes the layout's flags, so each pass starts again from the caller's.
  layout->flags = flags;
  layout->yOffset = 0;
  HDC own = nullptr;
  HDC dc = blend ? blend->dc : nullptr;
  // Measuring works without a target: a memory DC compatible with the screen serves then.
  if (!dc) dc = own = CreateCompatibleDC(nullptr);
  // The matching RestoreDC takes the layout's fonts out of the DC, also after a pass that was
  // given up early.
  const int saved = SaveDC(dc);

  Pass p;
  p.layout = layout;
  p.dc = dc;
  p.left = static_cast<float>(left);
  p.top = static_cast<float>(top);
  p.width = static_cast<float>(width);
  p.penX = p.left;
  p.penY = p.top;
  p.bold = weight > 700 ? 1 : 0;
  p.face = Widen(face);
  p.size = std::clamp<int>(size > 0 ? size : 12, 1, kMaxFontSize);
  p.savedFace = p.face;
  p.savedSize = p.size;
  {
    MarkupFontKey key{Narrow(p.face).empty() ? "Segoe UI" : Narrow(p.face), p.size, p.bold ? 1 : 0};
    // The starting font belongs to no token and so gets no element; runs are measured with it
    // until a tag selects another.
    p.font = FontIndex(layout, dc, key);
    SelectObject(dc, layout->fonts[static_cast<size_t>(p.font)]);
    const TEXTMETRICA& tm = layout->metrics[static_cast<size_t>(p.font)];
    p.ascent = static_cast<float>(tm.tmAscent);
    p.cellHeight = static_cast<float>(tm.tmHeight);
  }

  bool again = false;
  // The size is read again each time round, since runs and paragraphs insert tokens during the
  // loop.
  for (size_t i = 0; i < layout->tokens.size(); ++i) {
    if (layout->tokens[i].kind == kMarkupText) {
      bool rerun = false;
      if (!Run(layout, i, p, &rerun)) {
        again = true;
        break;
      }
      if (rerun) --i;  // the break just put in, then this run
      continue;
    }
    const After after = Tag(layout, i, p);
    if (after == After::kNothing) continue;
    if (after == After::kFont) {
      SelectFont(layout, i, p);
    } else {
      // The tag keeps its own element; only the font changes.
      std::unique_ptr<MarkupElement> keep = std::move(layout->tokens[i].element);
      SelectFont(layout, i, p);
      layout->tokens[i].element = std::move(keep);
    }
  }

  if (!again) {
    // Alignment pass: each line runs from its line control to the next.
    float widest = 0, total = 0;
    // In top-aligned layouts the baselines of a line are brought level: on a line with baseline
    // 20, a run with an ascent of 12 moves down by 8.
    const bool shiftBaselines = !(layout->flags & (kMarkupVCenter | kMarkupBottom));
    for (size_t i = 0; i < layout->tokens.size(); ++i) {
      MarkupElement* line = layout->tokens[i].element.get();
      // The "end" control has the line kind but is not a line to align; it still stops the inner
      // loop of the line before it.
      if (!line || line->kind != kMarkupLine || StartsNoCase(layout->tokens[i].text, "end", 3)) continue;
      widest = std::max(widest, line->width);
      total += line->height;
      float dx = 0;
      DWORD align = line->flags;
      // A line of 150 in a box of 100 gets a shift of -50, so its last 100 pixels show.
      if (p.autoHScroll && line->width > p.width) align = (align & ~kMarkupLineCenter) | kMarkupLineRight;
      // Centring never moves a line left: 60 in 100 gives 20, and 120 in 100 gives 0. Right
      // alignment may give a negative shift.
      if (align & kMarkupLineCenter)
        dx = std::floor(std::max(0.0f, (p.width - line->width) / 2));
      else if (align & kMarkupLineRight)
        dx = std::floor(p.width - line->width);
      for (size_t k = i + 1; k < layout->tokens.size(); ++k) {
        MarkupElement* e = layout->tokens[k].element.get();
        if (!e) continue;
        if (e->kind == kMarkupLine) break;
        e->x += dx;
        if (shiftBaselines) e->y += line->baseline - e->baseline;
      }
    }
    // The offset is kept apart from the elements' y and added while drawing. A text of 30 centred
    // in a box of 20 gets -5.
    if (layout->flags & kMarkupVCenter)
      layout->yOffset = std::floor((static_cast<float>(height) - total) / 2);
    else if (layout->flags & kMarkupBottom)
      layout->yOffset = std::floor(static_cast<float>(height) - total);
    // Rounded up, so that a box made from these whole numbers is not a fraction too small.
    layout->measuredWidth = std::ceil(widest);
    layout->measuredHeight = std::ceil(total);
  }

  RestoreDC(dc, saved);
  if (own) DeleteDC(own);
  if (again) return -1;
  if (!(flags & kMarkupMeasure) && blend && blend->dc) DrawMarkupLayout(layout, blend);
  return 1;
}

namespace markup_layout {

// Text of a colour with alpha: the glyphs go into a transparent surface of
// their own (premultiplied coverage), which is blended at the alpha.
void DrawTranslucentText(HDC dc, HFONT font, int x, int y, DWORD argb, const WCHAR* s, size_t n) {
  HDC scratch = CreateCompatibleDC(dc);
  HGDIOBJ oldFont = SelectObject(scratch, font);
  SIZE size{};
  GetTextExtentPoint32W(scratch, s, static_cast<int>(n), &size);
  // An empty extent has nothing to blend, and the bound keeps the surface within 16384 pixels each
  // way.
  if (size.cx > 0 && size.cy > 0 && size.cx <= 16384 && size.cy <= 16384) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = size.cx;
    // A negative height puts the top row first in memory.
    info.bmiHeader.biHeight = -size.cy;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP surface = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (surface && bits) {
      // All zero is fully transparent, so only the glyphs show after the blend.
      std::memset(bits, 0, static_cast<size_t>(size.cx) * static_cast<size_t>(size.cy) * 4);
      HGDIOBJ oldBitmap = SelectObject(scratch, surface);
      SetBkMode(scratch, TRANSPARENT);
      SetTextColor(scratch, ToColorRef(argb));
      TextOutW(scratch, 0, 0, s, static_cast<int>(n));
      // The text's alpha scales the whole surface, and AC_SRC_ALPHA takes each pixel's own alpha
      // into account as well.
      const BLENDFUNCTION f{AC_SRC_OVER, 0, static_cast<BYTE>(argb >> 24), AC_SRC_ALPHA};
      AlphaBlend(dc, x, y, size.cx, size.cy, scratch, 0, 0, size.cx, size.cy, f);
      // The surface has to leave the DC before it can be deleted.
      SelectObject(scratch, oldBitmap);
    }
    if (surface) DeleteObject(surface);
  }
  SelectObject(scratch, oldFont);
  DeleteDC(scratch);
}

// The glyph outlines of a run in the element's font, its cell's top-left
// at (x, y).
bool RunPath(const MarkupLayout* layout, const MarkupElement* e, const WCHAR* s, size_t n, float x, float y,
             Gdiplus::GraphicsPath* path) {
  // An element without a font has no outline; callers then draw nothing.
  if (e->font < 0 || static_cast<size_t>(e->font) >= layout->fontKeys.size()) return false;
  const MarkupFontKey& key = layout->fontKeys[static_cast<size_t>(e->font)];
  Text16 face;
  for (char c : key.face) face.push_back(static_cast<unsigned char>(c));
  const Gdiplus::FontFamily family(face.c_str());
  const INT style = ((key.style & 1) ? Gdiplus::FontStyleBold : 0) | ((key.style & 2) ? Gdiplus::FontStyleItalic : 0);
  return path->AddString(s, static_cast<INT>(n), &family, style, static_cast<Gdiplus::REAL>(PixelsOf(key.size)),
                         Gdiplus::PointF{x, y}, Gdiplus::StringFormat::GenericTypographic()) == Gdiplus::Ok;
}

// GDI+ drawing of the element: its quality and the layout's transform.
void PrepareGraphics(Gdiplus::Graphics* g, const MarkupLayout* layout, const MarkupElement* e) {
  g->SetSmoothingMode(e->quality ? Gdiplus::SmoothingModeAntiAlias : Gdiplus::SmoothingModeHighSpeed);
  g->SetTransform(&layout->world);
}

// Glow: the outline stroked with pens 1, 2, ... pixels wide up to the glow
// size, so the colour thickens toward the glyphs; outline: one stroke of
// the size. The fill, when set, covers the glyphs.
void DrawEffect(HDC dc, const MarkupLayout* layout, const MarkupElement* e, const WCHAR* s, size_t n, int x, int y,
                const MarkupBlend* blend) {
  Gdiplus::GraphicsPath path;
  // A glow is shifted by its size: 8 gives 8 / 2 - 2 = 2 pixels up. Outlines are not shifted.
  const float up = e->effect == 2 ? e->stroke / 2 - 2 : 0;
  if (!RunPath(layout, e, s, n, static_cast<float>(x), static_cast<float>(y) - up, &path)) return;
  Gdiplus::Graphics g(dc);
  PrepareGraphics(&g, layout, e);
  const DWORD edge = ApplyBlend(e->effectColor, blend);
  if ((edge >> 24) != 0) {
    if (e->effect == 2) {
      // A glow size below 1 gives no stroke at all.
      for (int width = 1; width <= static_cast<int>(e->stroke); ++width) {
        const Gdiplus::Pen pen(Gdiplus::Color(edge), static_cast<Gdiplus::REAL>(width));
        g.DrawPath(&pen, &path);
      }
    } else {
      const Gdiplus::Pen pen(Gdiplus::Color(edge), e->stroke);
      g.DrawPath(&pen, &path);
    }
  }
  const DWORD fill = ApplyBlend(e->fillColor, blend);
  // Without a fill the effect draws only the strokes: the text colour is not used here.
  if (e->fill && (fill >> 24) != 0) {
    const Gdiplus::SolidBrush brush{Gdiplus::Color(fill)};
    g.FillPath(&brush, &path);
  }
}

// An image under a "def" transform. The GDI+ image drawing of the platform
// takes no transform, so the picture is mapped here: every pixel of the
// transformed bounds takes the nearest source pixel (premultiplied; opaque
// when the picture has no alpha), and the result is blended in place.
void DrawTransformedImage(HDC dc, const MarkupLayout* layout, const MarkupElement* e, int x, int y) {
  const int w = static_cast<int>(e->width), h = static_cast<int>(e->height);
  // Pictures over 4096 pixels on a side are not drawn under a transform, which bounds the copy
  // made below.
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return;
  Gdiplus::REAL m[6] = {1, 0, 0, 1, 0, 0};
  if (layout->world.GetElements(m) != Gdiplus::Ok) return;
  const double det = static_cast<double>(m[0]) * m[3] - static_cast<double>(m[1]) * m[2];
  // A determinant of zero means the picture is squashed to a line or a point, and the mapping has
  // no inverse.
  if (std::fabs(det) < 1e-9) return;
  // Bounds of the four corners of the picture's rectangle.
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  // Bit 0 of corner picks left or right, bit 1 top or bottom. After a rotation any corner can be
  // the outermost one.
  for (int corner = 0; corner < 4; ++corner) {
    const double px = x + ((corner & 1) ? w : 0), py = y + ((corner & 2) ? h : 0);
    const double tx = m[0] * px + m[2] * py + m[4], ty = m[1] * px + m[3] * py + m[5];
    minX = std::min(minX, tx), maxX = std::max(maxX, tx);
    minY = std::min(minY, ty), maxY = std::max(maxY, ty);
  }
  // Written with a negation so that a size that is not a number is refused too. Sizes and
  // positions have to be bounded before they are turned into int below.
  if (!(maxX - minX < 16384 && maxY - minY < 16384) || maxX < -16384 || maxY < -16384 || minX > 32768 ||
      minY > 32768)
    return;
  // Rounding outward keeps partly covered edge pixels inside the picture.
  const int left = static_cast<int>(std::floor(minX)), top = static_cast<int>(std::floor(minY));
  const int width = static_cast<int>(std::ceil(maxX)) - left, height = static_cast<int>(std::ceil(maxY)) - top;
  if (width <= 0 || height <= 0) return;

  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  // A 32-bit top-down copy gives the pixels as a plain array with w per row, whatever format the
  // picture's own bitmap has.
  HBITMAP copy = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (copy == nullptr || bits == nullptr) {
    if (copy != nullptr) DeleteObject(copy);
    return;
  }
  HDC target = CreateCompatibleDC(dc);
  HDC source = CreateCompatibleDC(dc);
  HGDIOBJ oldTarget = SelectObject(target, copy);
  HGDIOBJ oldSource = SelectObject(source, e->image->handle);
  BitBlt(target, 0, 0, w, h, source, 0, 0, SRCCOPY);
  // A bitmap can be selected into one DC at a time, so the picture's own is taken out as soon as
  // it is copied.
  SelectObject(source, oldSource);
  SelectObject(target, oldTarget);
  DeleteDC(source);
  DeleteDC(target);

  Gdiplus::Bitmap picture(width, height, Gdiplus::PixelFormat32bppPARGB);
  if (picture.GetLastStatus() == Gdiplus::Ok) {
    const auto* from = static_cast<const uint32_t*>(bits);
    uint32_t* to = picture.Pixels();
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        // The pixel centre back in the picture's own coordinates.
        const double tx = left + col + 0.5 - m[4], ty = top + row + 0.5 - m[5];
        // The inverse of the matrix, with the shift already taken off. For a quarter turn, with m
        // starting 0, 1, -1, 0, det is 1 and the point (tx, ty) comes from (ty, -tx).
        const double px = (m[3] * tx - m[2] * ty) / det - x, py = (m[0] * ty - m[1] * tx) / det - y;
        // The bounds of a turned picture also cover corners that lie outside it; those pixels are
        // skipped.
        if (px < 0 || py < 0 || px >= w || py >= h) continue;
        const uint32_t pixel = from[static_cast<size_t>(py) * static_cast<size_t>(w) + static_cast<size_t>(px)];
        to[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(col)] =
            e->image->hasAlpha ? pixel : (pixel | 0xFF000000u);
      }
    }
    Gdiplus::Graphics g(dc);
    // Drawn at the bounds without a transform, as the loop has already applied it.
    g.DrawImage(&picture, left, top, width, height);
  }
  // The loop reads bits, which belong to this bitmap, so it can go only now.
  DeleteObject(copy);
}

}  // namespace markup_layout

// Draws one token's element and updates the drawing state kept in the layout: world, drawFont and
// color. Later elements depend on that state, so tokens have to be drawn in order from the first,
// after the reset in DrawMarkupLayout.
void DrawMarkupElement(HDC dc, MarkupLayout* layout, size_t token, const MarkupBlend* blend) {
  if (!layout || token >= layout->tokens.size()) return;
  const MarkupTokenItem& item = layout->tokens[token];
  const MarkupElement* e = item.element.get();
  if (!e || (e->flags & kMarkupOverflowed)) return;
  const int x = static_cast<int>(std::lround(e->x));
  const int y = static_cast<int>(std::lround(e->y + layout->yOffset));
  // Draws glyphs in one of three ways: as filled paths under a transform, with TextOutW when
  // opaque, and through a blended surface when translucent. The opaque way uses the font selected
  // in the DC, the other two the element's own font.
  auto text = [&](int tx, int ty, DWORD argb, const WCHAR* s, size_t n) {
    const DWORD c = ApplyBlend(argb, blend);
    if ((c >> 24) == 0) return;  // transparent
    if (!layout->world.IsIdentity()) {
      // GDI text cannot be transformed: the glyphs go as GDI+ paths.
      Gdiplus::GraphicsPath path;
      if (!RunPath(layout, e, s, n, static_cast<float>(tx), static_cast<float>(ty), &path)) return;
      Gdiplus::Graphics g(dc);
      PrepareGraphics(&g, layout, e);
      const Gdiplus::SolidBrush brush{Gdiplus::Color(c)};
      g.FillPath(&brush, &path);
      return;
    }
    if ((c >> 24) == 0xFF || e->font < 0) {
      SetTextColor(dc, ToColorRef(c));
      TextOutW(dc, tx, ty, s, static_cast<int>(n));
      return;
    }
    DrawTranslucentText(dc, layout->fonts[static_cast<size_t>(e->font)], tx, ty, c, s, n);
  };
  if (e->transform) {
    // Each "def" replaces the transform of the one before instead of adding to it.
    layout->world.Reset();
    layout->world.Translate(e->orgX, e->orgY);
    if (e->mirror) {
      // This matrix turns y into 40 - y, so 10 goes to 30, and leaves x alone.
      const Gdiplus::Matrix mirror(1, 0, 0, -1, 0, 40);
      layout->world.Multiply(&mirror);
    }
    // GDI+ puts each new step before the earlier ones, so a point is rotated first, then mirrored,
    // then moved by orgX and orgY.
    layout->world.Rotate(e->rotate);
  }
  switch (e->kind) {
    case kMarkupFont:
      if (e->font >= 0) {
        // Remembered so that a symbol can put the text font back after its own.
        layout->drawFont = e->font;
        SelectObject(dc, layout->fonts[static_cast<size_t>(e->font)]);
      }
      break;
    case kMarkupColor:
      layout->color = e->color;
      break;
    case kMarkupSymbol:
      if (e->font >= 0) {
        SelectObject(dc, layout->fonts[static_cast<size_t>(e->font)]);
        text(x, y, layout->color, &e->symbol, 1);
        if (layout->drawFont >= 0) SelectObject(dc, layout->fonts[static_cast<size_t>(layout->drawFont)]);
      }
      break;
    case kMarkupImage:
      if (e->image.get() && e->image->handle && !layout->world.IsIdentity()) {
        DrawTransformedImage(dc, layout, e, x, y);
      } else if (e->image.get() && e->image->handle) {
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(source, e->image->handle);
        const int w = static_cast<int>(e->width), h = static_cast<int>(e->height);
        // Per-pixel alpha needs AlphaBlend; a picture without it is copied as it is.
        if (e->image->hasAlpha) {
          const BLENDFUNCTION f{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
          AlphaBlend(dc, x, y, w, h, source, 0, 0, w, h, f);
        } else {
          BitBlt(dc, x, y, w, h, source, 0, 0, SRCCOPY);
        }
        SelectObject(source, old);
        DeleteDC(source);
      }
      break;
    case kMarkupRun: {
      const WCHAR* s = item.text.c_str();
      // Shorter than the token's text when the run was cut to make room for dots.
      const size_t n = std::min(e->drawLength, item.text.size());
      if (e->effect == 1) {
        // The shadow goes first so that the text lies over it.
        text(x + static_cast<int>(std::lround(e->shadowX)), y + static_cast<int>(std::lround(e->shadowY)),
             e->effectColor, s, n);
        text(x, y, layout->color, s, n);
      } else if (e->effect == 2 || e->effect == 3) {
        DrawEffect(dc, layout, e, s, n, x, y, blend);
      } else {
        text(x, y, layout->color, s, n);
      }
      break;
    }
    default:
      break;
  }
  if (e->underline) {
    const DWORD c = ApplyBlend(layout->color, blend);
    HBRUSH brush = CreateSolidBrush(ToColorRef(c));
    const int base = static_cast<int>(std::lround(e->y + layout->yOffset + e->baseline)) + 1;
    const RECT r{x, base, static_cast<int>(std::lround(e->x + e->width)), base + 1};
    FillRect(dc, &r, brush);
    DeleteObject(brush);
  }
}

// Draws the tokens in order, with the runs of hovered links in hoverColor. The state left by an
// earlier drawing is reset first, so a kept layout can be drawn again, with other links hovered,
// without a new pass.
void DrawMarkupLayout(MarkupLayout* layout, const MarkupBlend* blend, const std::vector<LONG>* hoveredLinks,
                      DWORD hoverColor) {
  if (!layout || !blend || !blend->dc) return;
  HDC dc = blend->dc;
  // The matching RestoreDC brings back the caller's clip region, background mode, text colour and
  // font.
  const int saved = SaveDC(dc);
  IntersectClipRect(dc, layout->left, layout->top, layout->left + layout->width, layout->top + layout->height);
  SetBkMode(dc, TRANSPARENT);
  layout->color = 0xFF000000u;
  layout->drawFont = -1;
  layout->world.Reset();
  for (size_t i = 0; i < layout->tokens.size(); ++i) {
    const MarkupElement* e = layout->tokens[i].element.get();
    const bool hover = hoveredLinks != nullptr && e != nullptr && e->kind == kMarkupRun && e->link >= 0 &&
                       std::find(hoveredLinks->begin(), hoveredLinks->end(), e->link) != hoveredLinks->end();
    // The colour is put back after a hovered run, or the runs after the link would take the hover
    // colour too. Only runs are recoloured, so a "color" tag inside the link still changes the
    // colour for what follows.
    const DWORD color = layout->color;
    if (hover) layout->color = hoverColor;
    DrawMarkupElement(dc, layout, i, blend);
    if (hover) layout->color = color;
  }
  RestoreDC(dc, saved);
}

// Wraps the text in tags made from the arguments, lays it out and draws it or, with
// kMarkupMeasure, writes its size to *rect as a rectangle from 0, 0. The text must be
// zero-terminated, as the length is not used. Returns 1 when there is a layout, and 0 for a null
// rectangle, an empty text or no memory.
LONG DrawTextAsMarkup(MarkupLayout** cache, const MarkupBlend* blend, const char* text, LONG /*length*/, RECT* rect,
                      const char* face, LONG size, LONG weight, DWORD color, DWORD flags) {
  if (!rect) return 0;
  const LONG width = rect->right - rect->left, height = rect->bottom - rect->top;
  if (cache && *cache) {
    MarkupLayout* kept = *cache;
    // Only the rectangle is compared. A caller that changes the text, font, colour or flags has to
    // delete the kept layout and clear the pointer first. After measuring, it has to pass its
    // original box again, because *rect then holds the measured size.
    if (kept->left == rect->left && kept->top == rect->top && kept->width == width && kept->height == height) {
      if (flags & kMarkupMeasure)
        *rect = RECT{0, 0, static_cast<LONG>(kept->measuredWidth), static_cast<LONG>(kept->measuredHeight)};
      else
        DrawMarkupLayout(kept, blend);
      return 1;
    }
    MarkupLayoutDelete(kept);
    *cache = nullptr;
  }
  if (!text || !*text) {
    if (flags & kMarkupMeasure) *rect = RECT{0, 0, 0, 0};
    return 0;
  }
  const char* horizontal = (flags & kMarkupCenter) ? "center" : (flags & kMarkupRight) ? "right" : "left";
  const char* vertical = (flags & kMarkupVCenter) ? "center" : (flags & kMarkupBottom) ? "bottom" : "top";
  const bool angle = (flags & kMarkupAngleBrackets) != 0;
  const WCHAR open = angle ? u'<' : u'[', close = angle ? u'>' : u']';
  auto tag = [&](const Text16& body) { return Text16(1, open) + body + Text16(1, close); };
  auto ascii = [](const char* s) { return Text16(s, s + std::strlen(s)); };

  // The face goes into a quoted attribute: quotes, brackets and backslashes
  // would change the header's tags.
  Text16 faceText;
  for (WCHAR c : Widen(face))
    if (c != u'"' && c != u'[' && c != u']' && c != u'<' && c != u'>' && c != u'\\') faceText.push_back(c);
  char colorText[8];
  // The mask leaves six digits at most, so the number and its terminator take 7 of the 8 bytes.
  std::snprintf(colorText, sizeof colorText, "%06X", static_cast<unsigned>(color & 0xFFFFFFu));
  // The order matters: "start" opens the first line, so that the "font" tag after it can raise
  // that line's baseline and "align" can set its flags.
  Text16 full = tag(u"def valign=" + ascii(vertical)) + tag(u"start") + tag(u"font face=\"" + faceText +
                 u"\" size=" + ascii(std::to_string(size).c_str())) + tag(u"align=" + ascii(horizontal)) +
                 tag(u"color=#" + ascii(colorText));
  if (flags & kMarkupBold) full += tag(u"b");
  if (flags & kMarkupItalic) full += tag(u"i");
  if (flags & kMarkupUnderline) full += tag(u"u");
  if (flags & kMarkupStrike) full += tag(u"s");

  // The caller's text with its variables expanded.
  const size_t n = std::strlen(text);
  // The copy below takes the characters without their terminator, so the extra byte has to come
  // zeroed from the allocation.
  auto* block = static_cast<char*>(HeapAllocZero(n + 1));
  if (!block) return 0;
  std::memcpy(block, text, n);
  LONG expanded = static_cast<LONG>(n);
  // The returned pointer replaces block and is the one freed below. Expansion comes before
  // tokenizing, so tags inside a variable's value work as markup.
  block = ExpandVariables(nullptr, block, &expanded, nullptr, kExpandGrow);
  full += Widen(block);
  HeapFree(GetProcessHeap(), 0, block);

  if (flags & kMarkupBold) full += tag(u"/b");
  if (flags & kMarkupItalic) full += tag(u"/i");
  if (flags & kMarkupUnderline) full += tag(u"/u");
  if (flags & kMarkupStrike) full += tag(u"/s");
  full += tag(u"/font") + tag(u"end");

  // MarkupLayoutInit takes over the token list, which leaves only the layout to be freed here.
  MarkupLayout* layout = MarkupLayoutInit(*rect, MarkupTokenize(full.c_str(), open, close), flags);
  // Every repeated pass has a smaller font, and the size stops at 1.
  for (int pass = 0; pass <= kMaxFontSize + 1; ++pass)
    if (RenderTextMarkup(layout->left, layout->top, width, height, layout, face, size, weight, flags, blend) != -1)
      break;
  if (flags & kMarkupMeasure)
    *rect = RECT{0, 0, static_cast<LONG>(layout->measuredWidth), static_cast<LONG>(layout->measuredHeight)};
  // With a cache pointer the layout passes to the caller, who has to delete it in the end; without
  // one it is deleted at once.
  if (cache)
    *cache = layout;
  else
    MarkupLayoutDelete(layout);
  return 1;
}
