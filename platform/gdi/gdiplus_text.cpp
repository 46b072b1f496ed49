// GDI+ strings: font families and fonts, string formats, the world
// transform's matrix, strings as paths, their measurement and drawing.
#include "platform/gdi/gdi_internal.h"

#include <plat/gdiplus.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace Gdiplus {

namespace {

constexpr double kTextPi = 3.14159265358979323846;

// Narrows a UTF-16 name to bytes for the outline calls, which take a char face name. A character
// from 0x100 up becomes '?', the result stops at 64 characters, and a null name gives an empty
// string.
std::string AnsiName(const WCHAR* name) {
  std::string out;
  if (!name) return out;
  for (; *name && out.size() < 64; ++name) out.push_back(*name < 0x100 ? static_cast<char>(*name) : '?');
  return out;
}

// A length of zero or more is believed as given, so the string need not end in a null. A negative
// length counts up to the terminator, which must then be there. A null string has length 0.
INT TextLength(const WCHAR* s, INT length) {
  if (!s) return 0;
  if (length >= 0) return length;
  INT n = 0;
  while (s[n]) ++n;
  return n;
}

// One line of a string as MeasureString lays it out: the characters kept,
// whether "..." follows them, where they start and how wide they are.
struct LineLayout {
  // Result of the outline call for the untrimmed string. Callers read its ok flag and lineSpacing,
  // while the trimmed width is in the width field below.
  plat::gdi::TextOutline metrics;
  std::u16string shown;
  // Counts UTF-16 units of the source string, so added dots are not included.
  INT fitted = 0;
  double width = 0;
};

// Measures the string once without contours, then works from the per-character advances to decide
// what fits in boxWidth. MeasureString and DrawString both go through here, so the text measured
// is the text drawn.
LineLayout LayOut(const WCHAR* s, INT n, const char* face, INT style, double em, double boxWidth,
                  const StringFormat* format) {
  LineLayout line;
  const bool bold = (style & FontStyleBold) != 0, italic = (style & FontStyleItalic) != 0;
  line.metrics = plat::gdi::OutlineText(face, bold, italic, em, s, n, 0, 0, false);
  // Without a format, trailing blanks do not count and text that is too wide is cut between
  // characters, with no dots.
  const INT flags = format ? format->GetFormatFlags() : 0;
  const StringTrimming trimming = format ? format->GetTrimming() : StringTrimmingCharacter;
  const auto& adv = line.metrics.advances;
  // Blanks at the end take room only when the format says so.
  INT end = n;
  if (!(flags & StringFormatFlagsMeasureTrailingSpaces))
    while (end > 0 && s[end - 1] == u' ') --end;
  double width = 0;
  for (INT i = 0; i < end; ++i) width += adv[static_cast<size_t>(i)];
  // The trailing blanks stay in the shown text and in the fitted count. They are left out of the
  // width alone, and so cannot by themselves cause trimming.
  line.shown.assign(s, s + n);
  line.fitted = n;
  line.width = width;
  // A box width of 0 means no limit, which the overloads taking a point rely on; the negated test
  // sends NaN the same way. The small tolerance keeps rounding in the summed advances from
  // trimming a string that fits exactly.
  if (!(boxWidth > 0) || width <= boxWidth + 1e-3) return line;
  const bool ellipsis = trimming == StringTrimmingEllipsisCharacter || trimming == StringTrimmingEllipsisWord ||
                        trimming == StringTrimmingEllipsisPath;
  const double dots = ellipsis ? plat::gdi::OutlineText(face, bold, italic, em, u"...", 3, 0, 0, false).width : 0;
  // Room for the kept characters once the dots are paid for. It goes negative when the box is
  // narrower than the dots; then no character is kept and the dots alone are shown.
  const double room = boxWidth - dots;
  if (trimming == StringTrimmingEllipsisPath) {
    // Keep the start and the end, "..." between: characters are taken from
    // both ends in turn while they fit.
    INT head = 0, tail = n;
    double used = 0;
    // With eight characters "abcdefgh" of advance 10, a box of 60 and dots 15 wide, room is 45.
    // The loop takes a, h, b, g for 40 and stops as c would make 50, giving "ab...gh" at width 55.
    // The head and tail test comes first, so an empty remainder is not indexed.
    for (bool front = true;; front = !front) {
      const INT at = front ? head : tail - 1;
      if (head >= tail || used + adv[static_cast<size_t>(at)] > room) break;
      used += adv[static_cast<size_t>(at)];
      if (front)
        ++head;
      else
        --tail;
    }
    line.shown = std::u16string(s, s + head) + u"..." + std::u16string(s + tail, s + n);
    line.fitted = n;
    line.width = used + dots;
    return line;
  }
  // Keeps the longest start of the string that fits. With advances of 10 and a box of 35, three
  // characters stay at width 30; with dots 15 wide the room is 20, so two stay and the width is
  // 35.
  INT keep = 0;
  double used = 0;
  while (keep < n && used + adv[static_cast<size_t>(keep)] <= room) used += adv[static_cast<size_t>(keep++)];
  // A surrogate pair is not split.
  if (keep > 0 && s[keep - 1] >= 0xD800 && s[keep - 1] < 0xDC00) used -= adv[static_cast<size_t>(--keep)];
  line.shown.assign(s, s + keep);
  if (ellipsis) line.shown += u"...";
  line.fitted = keep;
  line.width = used + dots;
  return line;
}

}  // namespace

// ---- Matrix ----

Status Matrix::GetElements(REAL* m) const {
  // The caller's array must hold six values. They are narrowed from the doubles kept inside.
  if (!m) return InvalidParameter;
  for (int i = 0; i < 6; ++i) m[i] = static_cast<REAL>(m_[i]);
  return Ok;
}

// Points are row vectors, so a * b applies a first and b second; prepending puts the other matrix
// first. With a scale by 2 in place, a prepended translation by 10 ends as an offset of 20, an
// appended one as 10.
Status Matrix::Multiply(const Matrix* other, MatrixOrder order) {
  if (!other) return InvalidParameter;
  const double* a = order == MatrixOrderPrepend ? other->m_ : m_;
  const double* b = order == MatrixOrderPrepend ? m_ : other->m_;
  // Worked out in full before the copy, since a or b points at m_ itself and writing in place
  // would spoil later terms. This also lets a matrix be multiplied by itself.
  const double r[6] = {a[0] * b[0] + a[1] * b[2],        a[0] * b[1] + a[1] * b[3],
                       a[2] * b[0] + a[3] * b[2],        a[2] * b[1] + a[3] * b[3],
                       a[4] * b[0] + a[5] * b[2] + b[4], a[4] * b[1] + a[5] * b[3] + b[5]};
  std::copy(r, r + 6, m_);
  return Ok;
}

Status Matrix::Translate(REAL dx, REAL dy, MatrixOrder order) {
  if (!std::isfinite(dx) || !std::isfinite(dy)) return InvalidParameter;
  const Matrix t(1, 0, 0, 1, dx, dy);
  return Multiply(&t, order);
}

// The angle is in degrees. A turn by 90 takes (1, 0) to (0, 1), which is clockwise when y grows
// downward.
Status Matrix::Rotate(REAL angle, MatrixOrder order) {
  if (!std::isfinite(angle)) return InvalidParameter;
  const double r = angle * kTextPi / 180.0;
  // Just the four linear entries are overwritten; the offsets stay as the default matrix has them.
  Matrix t;
  t.m_[0] = std::cos(r);
  t.m_[1] = std::sin(r);
  t.m_[2] = -std::sin(r);
  t.m_[3] = std::cos(r);
  return Multiply(&t, order);
}

Status Matrix::Reset() {
  *this = Matrix();
  return Ok;
}

// Compares exactly, without a tolerance. After Rotate(360) the sine is a tiny non-zero number, so
// the answer is false.
BOOL Matrix::IsIdentity() const {
  return m_[0] == 1 && m_[1] == 0 && m_[2] == 0 && m_[3] == 1 && m_[4] == 0 && m_[5] == 0;
}

PointF Matrix::Apply(PointF p) const {
  return PointF{static_cast<REAL>(p.X * m_[0] + p.Y * m_[2] + m_[4]),
                static_cast<REAL>(p.X * m_[1] + p.Y * m_[3] + m_[5])};
}

Status Graphics::SetTransform(const Matrix* m) {
  if (!m) return InvalidParameter;
  // Stores a copy, so later changes to the caller's matrix do not reach the graphics until it is
  // set again.
  transform_ = *m;
  return Ok;
}

Status Graphics::GetTransform(Matrix* m) const {
  if (!m) return InvalidParameter;
  *m = transform_;
  return Ok;
}

// ---- families, fonts, formats ----

FontFamily::FontFamily(const WCHAR* name) : name_(AnsiName(name)) {
  // Outlines an empty string just to learn whether the face can be found. The result waits in
  // status_, which Font and AddString check before they use the family.
  if (!plat::gdi::OutlineText(name_.c_str(), false, false, 16, nullptr, 0, 0, 0, false).ok) status_ = FontFamilyNotFound;
}

// Metrics in design units of a 2048-unit em.
uint16_t FontFamily::GetEmHeight(INT) const { return 2048; }

// Outlining at an em of 2048 yields the ascent directly in the units GetEmHeight reports: an
// ascent of 0.9 em is 1843.2 and comes back as 1843. The clamp comes before the cast, which would
// otherwise wrap a value outside 16 bits.
uint16_t FontFamily::GetCellAscent(INT style) const {
  const auto m = plat::gdi::OutlineText(name_.c_str(), (style & FontStyleBold) != 0, (style & FontStyleItalic) != 0,
                                        2048, nullptr, 0, 0, 0, false);
  return static_cast<uint16_t>(std::clamp(std::lround(m.ascent), 0L, 65535L));
}

uint16_t FontFamily::GetCellDescent(INT style) const {
  const auto m = plat::gdi::OutlineText(name_.c_str(), (style & FontStyleBold) != 0, (style & FontStyleItalic) != 0,
                                        2048, nullptr, 0, 0, 0, false);
  return static_cast<uint16_t>(std::clamp(std::lround(m.descent), 0L, 65535L));
}

// Copies the family's name, so the family may go away after this. Bad arguments are recorded in
// status_ and refused later by MeasureString and DrawString; the negated comparison also catches
// NaN.
Font::Font(const FontFamily* family, REAL emSize, INT style, Unit unit)
    : family_(family ? family->Name() : ""), size_(emSize), style_(style), unit_(unit) {
  if (!family || family->GetLastStatus() != Ok || !(emSize > 0) || !std::isfinite(emSize)) status_ = InvalidParameter;
}

// Points become pixels at 96 to the inch, so 12 points give 12 * 96 / 72 = 16. A size in another
// unit passes through unchanged.
REAL Font::PixelSize() const { return unit_ == UnitPoint ? size_ * 96.0f / 72.0f : size_; }

// Built on the first call and shared by later ones. The caller gets a pointer to a static object
// and must not delete it.
const StringFormat* StringFormat::GenericTypographic() {
  static const StringFormat format = [] {
    StringFormat f(StringFormatFlagsNoClip | StringFormatFlagsLineLimit | 0x4);  // 0x4: NoFitBlackBox
    f.SetTrimming(StringTrimmingNone);
    return f;
  }();
  return &format;
}

const StringFormat* StringFormat::GenericDefault() {
  static const StringFormat format;
  return &format;
}

// ---- strings ----

Status GraphicsPath::AddString(const WCHAR* string, INT length, const FontFamily* family, INT style, REAL emSize,
                               const PointF& origin, const StringFormat* format) {
  if (!string || !family || !(emSize > 0) || !std::isfinite(emSize) || !std::isfinite(origin.X) ||
      !std::isfinite(origin.Y))
    return InvalidParameter;
  if (family->GetLastStatus() != Ok) return FontFamilyNotFound;
  const INT n = TextLength(string, length);
  const bool bold = (style & FontStyleBold) != 0, italic = (style & FontStyleItalic) != 0;
  // The first pass asks for no contours. It supplies the width, which has to be known before the
  // aligned start can be worked out.
  plat::gdi::TextOutline line = plat::gdi::OutlineText(family->Name(), bold, italic, emSize, string, n, 0, 0, false);
  if (!line.ok) return FontFamilyNotFound;
  double x = origin.X;
  const StringAlignment a = format ? format->GetAlignment() : StringAlignmentNear;
  // The origin is the point to align on, not the left edge of a box: with origin 100 and width 80,
  // centred text starts at 60 and far-aligned text at 20.
  if (a == StringAlignmentCenter) x -= line.width / 2;
  else if (a == StringAlignmentFar) x -= line.width;
  // The second pass places the contours at the final position; the last argument asks for them.
  line = plat::gdi::OutlineText(family->Name(), bold, italic, emSize, string, n, x, origin.Y, true);
  open_ = false;
  for (const auto& figure : line.figures) {
    if (figure.size() < 2) continue;
    // figures_ and closed_ run in parallel, one entry per figure, so both must grow together.
    // Contours of fewer than two points were skipped before either is touched.
    figures_.emplace_back();
    closed_.push_back(true);  // glyph contours are closed
    for (const auto& [px, py] : figure) figures_.back().push_back(PointF{static_cast<REAL>(px), static_cast<REAL>(py)});
  }
  return Ok;
}

Status Graphics::MeasureString(const WCHAR* string, INT length, const Font* font, const RectF& layoutRect,
                               const StringFormat* format, RectF* boundingBox, INT* codepointsFitted,
                               INT* linesFilled) const {
  if (!string || !font || !boundingBox || font->GetLastStatus() != Ok) return InvalidParameter;
  const INT n = TextLength(string, length);
  const LineLayout line =
      LayOut(string, n, font->FamilyName(), font->GetStyle(), font->PixelSize(), layoutRect.Width, format);
  if (!line.metrics.ok) return FontFamilyNotFound;
  *boundingBox = RectF{layoutRect.X, layoutRect.Y, static_cast<REAL>(line.width),
                       static_cast<REAL>(n > 0 ? line.metrics.lineSpacing : 0)};
  // The two counts are optional outputs and may be null, unlike the bounding box.
  if (codepointsFitted) *codepointsFitted = line.fitted;
  if (linesFilled) *linesFilled = n > 0 ? 1 : 0;
  return Ok;
}

Status Graphics::MeasureString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                               const StringFormat* format, RectF* boundingBox) const {
  // The zero width tells LayOut not to trim.
  return MeasureString(string, length, font, RectF{origin.X, origin.Y, 0, 0}, format, boundingBox);
}

Status Graphics::DrawString(const WCHAR* string, INT length, const Font* font, const RectF& layoutRect,
                            const StringFormat* format, const Brush* brush) {
  if (!string || !font || !brush || font->GetLastStatus() != Ok) return InvalidParameter;
  const INT n = TextLength(string, length);
  const LineLayout line =
      LayOut(string, n, font->FamilyName(), font->GetStyle(), font->PixelSize(), layoutRect.Width, format);
  if (!line.metrics.ok) return FontFamilyNotFound;
  double x = layoutRect.X, y = layoutRect.Y;
  const double height = line.metrics.lineSpacing;
  if (format && layoutRect.Width > 0) {
    if (format->GetAlignment() == StringAlignmentCenter) x += (layoutRect.Width - line.width) / 2;
    else if (format->GetAlignment() == StringAlignmentFar) x += layoutRect.Width - line.width;
  }
  if (format && layoutRect.Height > 0) {
    if (format->GetLineAlignment() == StringAlignmentCenter) y += (layoutRect.Height - height) / 2;
    else if (format->GetLineAlignment() == StringAlignmentFar) y += layoutRect.Height - height;
  }
  std::u16string name;
  // The font keeps its name as bytes, while FontFamily takes wide characters. Going through
  // unsigned char stops bytes from 0x80 up being sign-extended, so AnsiName turns them back into
  // the same bytes.
  for (const char* c = font->FamilyName(); *c; ++c) name.push_back(static_cast<unsigned char>(*c));
  FontFamily family(name.c_str());
  GraphicsPath path;
  // Passes the trimmed text with its explicit size, and no format, since alignment is already in x
  // and y and would otherwise be applied a second time.
  const Status s = path.AddString(line.shown.c_str(), static_cast<INT>(line.shown.size()), &family, font->GetStyle(),
                                  font->PixelSize(), PointF{static_cast<REAL>(x), static_cast<REAL>(y)}, nullptr);
  if (s != Ok) return s;
  // Text is smoothed by its rendering hint, not by the mode set for shapes. The caller's mode is
  // put back before the fill's status is returned, so a failed fill does not change it.
  const SmoothingMode saved = smoothing_;
  smoothing_ = hint_ == TextRenderingHintSingleBitPerPixelGridFit ? SmoothingModeNone : SmoothingModeAntiAlias;
  const Status filled = FillPath(brush, &path);
  smoothing_ = saved;
  return filled;
}

Status Graphics::DrawString(const WCHAR* string, INT length, const Font* font, const PointF& origin,
                            const Brush* brush) {
  return DrawString(string, length, font, RectF{origin.X, origin.Y, 0, 0}, nullptr, brush);
}

}  // namespace Gdiplus
