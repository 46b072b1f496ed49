// Style properties of element behaviours: how a property is named, where its
// value is looked up (the element's attribute first, then its current style),
// and the readers of the common value forms (numbers, percentages, colours,
// rectangles, points, keyword lists) with the families the painters read.
//
// Style values are page input: every parser reads its text within its length
// and a composed name that does not fit the 129-character name limit makes the
// property absent.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>

#include <optional>
#include <string>

struct IDispatch;

// ---- names ----

// The longest property name a behaviour composes.
inline constexpr size_t kBehaviorStyleNameLimit = 129;

// Reduces every pair of dashes outside double quotes to one dash.
void CollapseDoubleDashes(std::string* name);
// "{prefix}-{variant}-{word}", or "{prefix}-{variant}-layer{n}-{word}" for a
// layer of 0 or more, with doubled dashes collapsed; no value when the result
// is longer than kBehaviorStyleNameLimit.
std::optional<std::string> BuildStateClassName(const char* prefix, const char* variant, int layer, const char* word);
// The "-qor" name of a word for a variant (no layer).
std::optional<std::string> QorStyleName(const char* variant, const char* word);

// A script-side property name as a style name: "style." skipped; "-qor..."
// kept; "qorImageEffectType" becomes "-qor-image-effect-type". False (and
// nothing written) for any other name.
bool StylePropertyToCssName(const char* name, std::string* out);
// The word of a "-qor-{variant}-word" name: "style." skipped, then the name
// behind "-qor-{variant}-" (or "-qor-" without a variant) when that occurs,
// else the name behind its first five characters (never past its end).
const char* StripStylePropertyPrefix(const char* name, const char* variant);

// ---- value parsers ----

// Percent of a reference: a value of 0 or below counts as 100 plus the value.
int StylePercentOf(int value, int reference);
// "l,t,r,b": each value through atoi, a value with '%' a percentage of the
// reference width (l, r) or height (t, b). A value is stored only when a comma
// follows it, except the fourth. The fields are zeroed first. Returns the text
// after the comma behind the fourth value, or null.
const char* ParseStyleRect(const char* text, const RECT* reference, RECT* out);
// "x,y": x stored when a comma follows it, then y; the text after a further
// comma, or null. A text without a comma gives (0, 0) and null.
const char* ParseStylePoint(const char* text, POINT* out);
// Blanks and one pair of quotes trimmed, then atol.
LONG ParseIntText(const char* text);
// Commas and semicolons as blanks, then up to four integers; how many were read.
int ParseQuadValues(const char* text, int values[4]);
// 0x00RRGGBB of hue, saturation and lightness in 0..1.
DWORD HSLToRGB(double hue, double saturation, double lightness);
// The painter z-order of the first keyword present ("none" first), else the
// current code.
LONG ZOrderFromKeywords(const char* text, LONG current);
// The element-event mask of a keyword list (items separated by blanks,
// commas, colons or semicolons; any case): "any" gives -1; otherwise 0x001
// plus "focus" 0x002, "blur" 0x004, "move" 0x008, "over" 0x010, "out" 0x020,
// "down" 0x040, "up" 0x080, "scroll" 0x100, "position" 0x200.
LONG ParseEventsMask(const char* text);
// 255 - integer part of p x 2.55 (single-precision factor); 255 for no text.
int AlphaFromPercentText(const char* text);

// ---- readers (attribute first, then the current style, then the default) ----

// The value as text, blanks and one pair of surrounding quotes removed. An
// attribute that exists wins even when empty.
std::string GetStyleString(IDispatch* element, const char* name, const char* defaultValue);
// Whether the attribute or the style gives a value at all.
bool HasStyleValue(IDispatch* element, const char* name);
bool GetStyleBool(IDispatch* element, const char* name, bool defaultValue);
int GetStyleNumber(IDispatch* element, const char* name, int defaultValue);
// A text with '%' is a percentage of the reference; the default for an empty text.
int GetStylePercent(IDispatch* element, const char* name, int reference, int defaultValue);
// ARGB colour (alpha allowed); the default for an empty text.
DWORD GetStyleColor(IDispatch* element, const char* name, DWORD defaultValue);
// "%d %d %d %d" after commas and semicolons; true when one integer was read.
bool ParseQuadText(IDispatch* element, const char* name, int values[4]);

// A file named by the property: the url( ) wrapper and quotes removed,
// !%name% variables expanded, then resolved as the loader resolves paths.
// Empty when the element gives no value.
std::string GetStyleFilePath(IDispatch* element, const char* name);

// ---- families ----

// The rounded colour fill of a colour-fill behaviour.
struct RoundFillStyle {
  std::string corners;
  int corner[4] = {0, 0, 0, 0};
  DWORD color = 0;
  DWORD color2 = 0;
  bool gradient = false;
  bool dual = false;
  bool vertical = false;
  int alpha = 255;
  int alpha2 = 255;
};
void ReadRoundStyle(IDispatch* element, const char* variant, RoundFillStyle* style);

// Format flags of a text behaviour.
inline constexpr DWORD kTextWordWrap = 0x2;
inline constexpr DWORD kTextEllipsis = 0x10;
inline constexpr DWORD kTextEllipsisCenter = 0x20;
inline constexpr DWORD kTextBold = 0x100;
inline constexpr DWORD kTextItalic = 0x200;
inline constexpr DWORD kTextUnderline = 0x400;
inline constexpr DWORD kTextStrikeOut = 0x800;
inline constexpr DWORD kTextAlignLeft = 0x10000;
inline constexpr DWORD kTextAlignCenter = 0x20000;
inline constexpr DWORD kTextAlignRight = 0x40000;
inline constexpr DWORD kTextVAlignTop = 0x80000;
inline constexpr DWORD kTextVAlignMiddle = 0x100000;
inline constexpr DWORD kTextVAlignBottom = 0x200000;

struct TextStyle {
  std::string prefix;
  std::string suffix;
  std::string fontName;
  int fontSize = 0;
  int fontWeight = 400;
  DWORD color = 0xFFFFFFFF;
  LONG paddingLeft = 0;
  LONG paddingTop = 0;
  DWORD format = 0;
};
void ReadTextStyle(IDispatch* element, TextStyle* style);

// Image effect of a skinned element's pictures.
struct ImageEffect {
  DWORD flags = 0;  // 1 gcb, 2 acb, 4 mcb, 8 dlb
  DWORD first = 0;
  DWORD second = 0;
};
// False (record unchanged) when the element names no effect type.
bool ReadImageEffect(IDispatch* element, const char* variant, ImageEffect* effect);

// The rounded rectangle of a rounded-rectangle behaviour. Corners run
// top-left, top-right, bottom-right, bottom-left.
inline constexpr int kRoundRectSlots = 64;
struct RoundRectLine {
  RECT points{0, 0, 0, 0};  // x1, y1, x2, y2
  DWORD color = 0;
  int width = 0;
};
struct RoundRectStyle {
  DWORD lineColor = 0;
  DWORD bkColor = 0;
  DWORD labelFontColor = 0;
  DWORD headerBkColor = 0;
  DWORD footerBkColor = 0;
  int lineWidth = 1;
  int borderWidth = 0;
  int borderHeight = 0;
  int border[4] = {0, 0, 0, 0};
  int headerHeight = 0;
  int footerHeight = 0;
  int labelFontSize = 0;
  int labelFontWeight = 400;
  std::string label;
  std::string labelFontName;
  unsigned long long clippingFlags = 0;  // bit n-1: clipping rectangle n is set
  RECT clipping[kRoundRectSlots] = {};
  unsigned long long lineFlags = 0;  // bit n-1: line n is set
  RoundRectLine lines[kRoundRectSlots];
};
// Reads the plain "RoundRect..." names; width and height are the element's
// size, the reference of percentages and of edge-relative values.
void ReadRoundRectStyle(IDispatch* element, int width, int height, RoundRectStyle* style);

// ---- visibility ----

// The computed "visibility" and "display" (at most 128 characters).
std::string GetCurrentVisibility(IDispatch* element);
std::string GetCurrentDisplay(IDispatch* element);
// False when visibility is "hidden" or display is "none" (any case).
bool IsElementShown(IDispatch* element);
// IsElementShown of the element and every ancestor.
bool IsElementShownInTree(IDispatch* element);
// Unless "unselectable" is "ON" (any case) the element takes the focus;
// whether that succeeded.
bool ReadUnselectable(IDispatch* element);

// The element's title from "-qor-{variant}-{state}-tip", else
// "-qor-{variant}-tip"; without a state name (null) nothing is read, an
// empty one names the default set. The title is
// emptied when no value was found; whether one was.
bool ReadTip(IDispatch* element, const char* variant, const char* stateName);
