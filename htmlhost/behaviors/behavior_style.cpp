// Style properties of element behaviours: names, look-up order and readers.
#include "htmlhost/behaviors/behavior_style.h"
#include <algorithm>
#include <cstdint>

#include "core/arith.h"
#include "core/color.h"
#include "core/heap.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "core/vars.h"
#include "startup/protocol.h"
#include "ui/gdi_records.h"
#include "htmlhost/browser/loader_text.h"
#include "ui/color_text.h"

#include <plat/com.h>
#include <plat/crt.h>
#include <plat/heap.h>
#include <plat/ole.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace behavior_style {
namespace {

// Reads the settings of element behaviours from a page element through IDispatch and turns their
// text into numbers, colours, rectangles and whole style records. Most readers go through
// LookupText, which asks for the attribute first and falls back to the current style, and then
// hand the text to the parsers. The family readers build "-qor-" names with QorStyleName or use
// fixed names, and fill a record the caller owns. The functions keep no state between calls. The
// last two act on the element as well: one calls its focus method, the other sets its title.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::u16string Widen(const char* text) {
  std::u16string wide;
  // Going through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9 becomes
  // 0x00E9 and not 0xFFE9.
  for (const char* p = text; *p; ++p) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return wide;
}

// A string variant is converted directly; other types are first changed to a string in a local
// copy, so the caller's variant stays as it is. A value that cannot be converted gives empty text.
std::string Narrow(const VARIANT& value) {
  VARIANT copy;
  VariantInit(&copy);
  std::string text;
  if (value.vt == VT_BSTR) {
    if (value.bstrVal) {
      char* a = WideToAnsi(value.bstrVal, 0);
      if (a) text = a;
      // WideToAnsi hands over a process-heap buffer, which is freed here once its text has been
      // copied.
      HeapFree(GetProcessHeap(), 0, a);
    }
    return text;
  }
  if (SUCCEEDED(VariantChangeType(&copy, &value, 0, VT_BSTR)) && copy.vt == VT_BSTR && copy.bstrVal) {
    char* a = WideToAnsi(copy.bstrVal, 0);
    if (a) text = a;
    HeapFree(GetProcessHeap(), 0, a);
  }
  VariantClear(&copy);
  return text;
}

bool Member(IDispatch* object, const std::u16string& name, DISPID* id) {
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name.c_str())};
  *id = DISPID_UNKNOWN;
  return object && SUCCEEDED(object->GetIDsOfNames(IID_NULL, names, 1, 0, id));
}

// An empty string is not absent: an attribute set to "" still counts as existing, and that carries
// through to the readers.
bool Absent(const VARIANT& v) { return v.vt == VT_NULL || v.vt == VT_EMPTY; }

// The element's attribute (getAttribute with the flags); false when it does
// not exist.
bool ReadAttribute(IDispatch* element, const char* name, LONG flags, VARIANT* out) {
  VariantInit(out);
  DISPID id;
  if (!Member(element, u"getAttribute", &id)) return false;
  const std::u16string wide = Widen(name);
  VARIANT args[2];
  VariantInit(&args[0]);
  VariantInit(&args[1]);
  args[0].vt = VT_I4;  // arguments travel last first
  args[0].lVal = flags;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  DISPPARAMS params{args, nullptr, 2, 0};
  const HRESULT hr = element->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, out, nullptr, nullptr);
  // The argument string stays the caller's after Invoke, so it is freed whether or not the call
  // succeeded. The other argument is a plain number and owns nothing.
  VariantClear(&args[1]);
  if (FAILED(hr) || Absent(*out)) {
    VariantClear(out);
    return false;
  }
  return true;
}

// The property of the element's current style; false when it is absent.
bool ReadCurrentStyle(IDispatch* element, const char* name, std::string* text) {
  DISPID id;
  if (!Member(element, u"currentStyle", &id)) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT style;
  VariantInit(&style);
  if (FAILED(element->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &style, nullptr, nullptr))) return false;
  bool found = false;
  // Borrowed from the variant with no reference of its own, so it is valid only until the variant
  // is cleared at the end.
  IDispatch* styleObject = style.vt == VT_DISPATCH ? style.pdispVal : nullptr;
  DISPID pid;
  if (styleObject && Member(styleObject, Widen(name), &pid)) {
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(styleObject->Invoke(pid, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr)) &&
        !Absent(value)) {
      *text = Narrow(value);
      found = true;
    }
    VariantClear(&value);
  }
  VariantClear(&style);
  return found;
}

// Attribute as text, else the current style; false when neither has the name.
bool LookupText(IDispatch* element, const char* name, std::string* text) {
  if (!element || !name || !*name) return false;
  VARIANT attribute;
  // An attribute that exists wins even when it is empty; the current style is then not consulted.
  if (ReadAttribute(element, name, 2, &attribute)) {
    *text = Narrow(attribute);
    VariantClear(&attribute);
    return true;
  }
  return ReadCurrentStyle(element, name, text);
}

std::string TrimValue(std::string text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  // One matching pair of quotes comes off after the blanks, and blanks inside the quotes stay. The
  // length test keeps a lone quote character from being taken as both ends of a pair.
  if (e - b >= 2 && (text[b] == '"' || text[b] == '\'') && text[e - 1] == text[b]) {
    ++b;
    --e;
  }
  return text.substr(b, e - b);
}

// The decimal prefix of a text (blanks skipped, optional sign), saturated to
// the int range; 0 when there is none.
int DecimalPrefix(const char* text, const char** end = nullptr) {
  const char* p = text;
  while (IsBlank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') {
    // Growth stops once the value has passed INT_MAX, which keeps it well within 64 bits, while
    // the remaining digits are still skipped so that the end pointer is right. "99999999999" stops
    // at 9999999999 and returns INT_MAX.
    if (value <= INT_MAX) value = value * 10 + (*p - '0');
    ++p;
  }
  // Without digits the end is the start of the text, even if blanks or a sign were passed, so a
  // caller can tell "no number" from a real 0. For "-12px" the result is -12 and the end points at
  // "px".
  if (end) *end = p == digits ? text : p;
  if (p == digits) return 0;
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Integer part of a product, saturated to the int range (NaN gives 0).
int TruncateSaturated(double value) {
  // NaN is the one value unequal to itself. It and the two limits are handled before the cast,
  // because converting a double outside the int range is undefined.
  if (!(value == value)) return 0;
  if (value >= 2147483647.0) return INT_MAX;
  if (value <= -2147483648.0) return INT_MIN;
  return static_cast<int>(value);
}

bool HasWord(const std::string& text, const char* word, bool caseSensitive) {
  return !text.empty() && StrFindListItem(text.c_str(), word, caseSensitive ? TRUE : FALSE) != nullptr;
}

bool EqualNoCase(const std::string& text, const char* word) { return _stricmp(text.c_str(), word) == 0; }

// The single-precision value of 2.55, used for percent-to-byte scaling.
constexpr double kByteScale = 2.549999952316284;

}  // namespace
}  // namespace behavior_style

namespace bstyle = behavior_style;

// ---- names ----

void CollapseDoubleDashes(std::string* name) {
  // Runs of dashes shrink to one except inside double quotes: a--"b--c"---d becomes a-"b--c"-d.
  std::string out;
  out.reserve(name->size());
  bool quoted = false;
  for (char c : *name) {
    if (c == '"') quoted = !quoted;
    if (c == '-' && !quoted && !out.empty() && out.back() == '-') continue;
    out.push_back(c);
  }
  *name = std::move(out);
}

// Joins the parts with dashes; the doubled dash an empty or null part leaves is collapsed
// afterwards. "-qor", "tab", 2 and "color" give "-qor-tab-layer2-color", and a negative layer
// leaves that part out.
std::optional<std::string> BuildStateClassName(const char* prefix, const char* variant, int layer, const char* word) {
  std::string name = prefix ? prefix : "";
  name += '-';
  name += variant ? variant : "";
  name += '-';
  if (layer >= 0) {
    name += "layer" + std::to_string(layer);
    name += '-';
  }
  name += word ? word : "";
  CollapseDoubleDashes(&name);
  // The limit applies to the collapsed name. A name that is too long gives no value, and callers
  // must test for that before using it.
  if (name.size() > kBehaviorStyleNameLimit) return std::nullopt;
  return name;
}

std::optional<std::string> QorStyleName(const char* variant, const char* word) {
  return BuildStateClassName("-qor", variant, -1, word);
}

// Turns a script-style name into its dashed form: "style.qorTabColor" becomes "-qor-tab-color". A
// name already starting with "-qor" is copied as it is. For other names the result is false and
// the output is left untouched.
bool StylePropertyToCssName(const char* name, std::string* out) {
  if (!name || !out) return false;
  if (std::strncmp(name, "style.", 6) == 0) name += 6;
  if (std::strncmp(name, "-qor", 4) == 0) {
    *out = name;
    return true;
  }
  if (std::strncmp(name, "qor", 3) != 0) return false;
  std::string css = "-";
  for (const char* p = name; *p; ++p) {
    if (*p >= 'A' && *p <= 'Z') {
      css += '-';
      css += static_cast<char>(*p - 'A' + 'a');
    } else {
      css += *p;
    }
  }
  *out = std::move(css);
  return true;
}

// The result points into the caller's name and lives no longer than it. For variant "tab",
// "-qor-tab-color" gives "color".
const char* StripStylePropertyPrefix(const char* name, const char* variant) {
  if (!name) return nullptr;
  if (std::strncmp(name, "style.", 6) == 0) name += 6;
  std::string lead = variant && *variant ? std::string("-qor-") + variant + "-" : std::string("-qor-");
  const char* at = std::strstr(name, lead.c_str());
  if (at) return at + lead.size();
  const size_t length = std::strlen(name);
  // Without the expected lead, the five characters of "-qor-" are skipped, or the whole name if it
  // is shorter, so the pointer never passes the terminator.
  return name + (length < 5 ? length : 5);
}

// ---- value parsers ----

int StylePercentOf(int value, int reference) {
  // Zero and negative percentages count back from the full size: 0 becomes 100 and -10 becomes 90
  // before the percentage is taken.
  if (value <= 0) value = value < INT_MIN + 100 ? INT_MIN : value + 100;
  return PercentValue(value, reference);
}

// Reads four comma-separated values and returns the text after a fourth comma. Null also comes
// back when the fourth value ends the text, with the rectangle completely filled, so null alone
// does not mean failure.
const char* ParseStyleRect(const char* text, const RECT* reference, RECT* out) {
  if (!out) return nullptr;
  *out = RECT{0, 0, 0, 0};
  if (!text) return nullptr;
  LONG* fields[4] = {&out->left, &out->top, &out->right, &out->bottom};
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    const char* comma = std::strchr(p, ',');
    const size_t length = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
    // Values before the missing comma are already stored; this one and those after it stay 0, so
    // "1,2,3" leaves 1, 2, 0, 0.
    if (!comma && i < 3) return nullptr;
    const std::string value(p, length);
    int v = bstyle::DecimalPrefix(value.c_str());
    if (value.find('%') != std::string::npos) {
      int base = 0;
      // Left and right are measured against the reference's width, top and bottom against its
      // height. Without a reference the base is 0.
      if (reference) base = (i == 0 || i == 2) ? reference->right - reference->left : reference->bottom - reference->top;
      v = StylePercentOf(v, base);
    }
    *fields[i] = v;
    if (!comma) return nullptr;
    p = comma + 1;
  }
  return p;
}

const char* ParseStylePoint(const char* text, POINT* out) {
  if (!out) return nullptr;
  *out = POINT{0, 0};
  if (!text) return nullptr;
  const char* comma = std::strchr(text, ',');
  if (!comma) return nullptr;
  out->x = bstyle::DecimalPrefix(std::string(text, comma).c_str());
  const char* y = comma + 1;
  const char* next = std::strchr(y, ',');
  // The temporary string lives until the end of the full expression, so its characters are still
  // valid while DecimalPrefix reads them.
  out->y = bstyle::DecimalPrefix(next ? std::string(y, next).c_str() : y);
  return next ? next + 1 : nullptr;
}

LONG ParseIntText(const char* text) {
  if (!text) return 0;
  return bstyle::DecimalPrefix(bstyle::TrimValue(text).c_str());
}

// Returns how many numbers were stored and leaves the later slots alone, so callers preset the
// array with their defaults. "4;8" stores two values.
int ParseQuadValues(const char* text, int values[4]) {
  if (!text) return 0;
  std::string copy(text);
  for (char& c : copy)
    if (c == ',' || c == ';') c = ' ';
  const char* p = copy.c_str();
  int count = 0;
  while (count < 4) {
    const char* end = p;
    const int v = bstyle::DecimalPrefix(p, &end);
    // No digits at this place means the end of the list or some other text; either way reading
    // stops, so "4 8 x 9" gives 2.
    if (end == p) break;
    values[count++] = v;
    p = end;
  }
  return count;
}

DWORD HSLToRGB(double hue, double saturation, double lightness) {
  auto channel = [](double c) {
    c *= 255.0;
    // The negated test also sends NaN to 0. The scaled value is rounded, not cut: a grey of
    // lightness 0.5 is 127.5, hence 128 and 0x808080.
    if (!(c > 0)) return 0u;
    if (c >= 255) return 255u;
    return static_cast<unsigned>(std::lround(c));
  };
  if (saturation == 0) {
    const unsigned g = channel(lightness);
    return (g << 16) | (g << 8) | g;
  }
  // The usual HSL conversion: q and p are the upper and lower bounds of the three channels, and
  // the hue is a fraction of a full turn, so red and blue are read a third of a turn to either
  // side of green.
  const double q = lightness <= 0.5 ? lightness * (1 + saturation) : lightness + saturation - lightness * saturation;
  const double p = 2 * lightness - q;
  const unsigned r = channel(HueToRGBComponent(p, q, hue + 1.0 / 3));
  const unsigned g = channel(HueToRGBComponent(p, q, hue));
  const unsigned b = channel(HueToRGBComponent(p, q, hue - 1.0 / 3));
  return (r << 16) | (g << 8) | b;
}

LONG ZOrderFromKeywords(const char* text, LONG current) {
  static const char* const kWords[] = {"none",       "replace-all", "replace-content", "replace-background",
                                       "below-content", "below-flow", "above-flow", "above-content",
                                       "window-top"};
  if (!text || !*text) return current;
  // The table's order decides, not the order in the text: with "window-top none" the result is 0
  // for "none".
  for (LONG code = 0; code < 9; ++code)
    if (StrFindListItem(text, kWords[code], TRUE) != nullptr) return code;
  return current;
}

LONG ParseEventsMask(const char* text) {
  static const struct {
    const char* word;
    LONG bit;
  } kWords[] = {{"focus", 0x002}, {"blur", 0x004}, {"move", 0x008},   {"over", 0x010},    {"out", 0x020},
                {"down", 0x040},  {"up", 0x080},   {"scroll", 0x100}, {"position", 0x200}};
  // The lowest bit is set whatever the text says, so "focus, blur" gives 0x001 | 0x002 | 0x004 = 7
  // and an empty or null text gives 1.
  LONG mask = 0x001;
  const std::string list = text ? text : "";
  size_t start = 0;
  // Neighbouring separators produce empty items, which match no word. The last item ends at the
  // text's size, and the step past it ends the loop.
  while (start <= list.size()) {
    size_t end = list.find_first_of(" \t,:;", start);
    if (end == std::string::npos) end = list.size();
    const std::string item = list.substr(start, end - start);
    // This word sets every bit at once, wherever it stands in the list, and drops what was
    // collected so far.
    if (bstyle::EqualNoCase(item, "any")) return -1;
    for (const auto& w : kWords)
      if (bstyle::EqualNoCase(item, w.word)) mask |= w.bit;
    start = end + 1;
  }
  return mask;
}

// The percentage is transparency, so a larger number gives a smaller alpha. "50" scales to 127.49,
// is cut to 127 and gives 128; "100" scales to just under 255, is cut to 254 and gives 1. Empty
// text is fully opaque.
int AlphaFromPercentText(const char* text) {
  if (!text || !*text) return 255;
  // Huge percentages saturate the scaled value; the difference is held to int.
  const int64_t alpha = 255 - int64_t{bstyle::TruncateSaturated(bstyle::kByteScale * std::atof(text))};
  return static_cast<int>(std::clamp<int64_t>(alpha, INT32_MIN, INT32_MAX));
}

// ---- readers ----

std::string GetStyleString(IDispatch* element, const char* name, const char* defaultValue) {
  std::string text;
  // The default stands in only for a name that neither source has. A value that is present but
  // empty comes back as empty text, which callers test for themselves.
  if (!bstyle::LookupText(element, name, &text)) return defaultValue ? defaultValue : "";
  return bstyle::TrimValue(std::move(text));
}

bool HasStyleValue(IDispatch* element, const char* name) {
  std::string text;
  return bstyle::LookupText(element, name, &text);
}

bool GetStyleBool(IDispatch* element, const char* name, bool defaultValue) {
  if (!element || !name || !*name) return defaultValue;
  VARIANT attribute;
  // An attribute is converted from its own variant type by VariantToBool, whereas a current-style
  // value is text and is true only for "true" or "yes" in either case. Other non-empty style text
  // is false, not the default.
  if (bstyle::ReadAttribute(element, name, 1, &attribute)) {
    const bool value = VariantToBool(attribute) != FALSE;
    VariantClear(&attribute);
    return value;
  }
  std::string text;
  if (!bstyle::ReadCurrentStyle(element, name, &text)) return defaultValue;
  text = bstyle::TrimValue(std::move(text));
  if (text.empty()) return defaultValue;
  return bstyle::EqualNoCase(text, "true") || bstyle::EqualNoCase(text, "yes");
}

int GetStyleNumber(IDispatch* element, const char* name, int defaultValue) {
  if (!element || !name || !*name) return defaultValue;
  VARIANT attribute;
  if (bstyle::ReadAttribute(element, name, 1, &attribute)) {
    const int value = VariantToInt(attribute);
    VariantClear(&attribute);
    return value;
  }
  std::string text;
  if (!bstyle::ReadCurrentStyle(element, name, &text) || text.empty()) return defaultValue;
  // Units are ignored, so "12px" gives 12. Text without a leading number, such as "auto", gives 0
  // and not the default.
  return bstyle::DecimalPrefix(text.c_str());
}

int GetStylePercent(IDispatch* element, const char* name, int reference, int defaultValue) {
  const std::string text = GetStyleString(element, name, "");
  if (text.empty()) return defaultValue;
  const int value = bstyle::DecimalPrefix(text.c_str());
  // With a reference of 200, "25" stays 25 while "25%" is taken as a share of the 200.
  return text.find('%') != std::string::npos ? PercentValue(value, reference) : value;
}

DWORD GetStyleColor(IDispatch* element, const char* name, DWORD defaultValue) {
  const std::string text = GetStyleString(element, name, "");
  return text.empty() ? defaultValue : ParseColor(text.c_str(), TRUE);
}

bool ParseQuadText(IDispatch* element, const char* name, int values[4]) {
  const std::string text = GetStyleString(element, name, "");
  // On false the caller's array is unchanged, because ParseQuadValues writes only the numbers it
  // counts.
  return !text.empty() && ParseQuadValues(text.c_str(), values) > 0;
}

std::string GetStyleFilePath(IDispatch* element, const char* name) {
  std::string text;
  if (!bstyle::LookupText(element, name, &text) || text.empty()) return "";
  std::string unwrapped(text);
  // The wrapper is stripped inside the string's own buffer, so the string's length is set again
  // from the terminator on the next line. Variables are expanded after that, before the path is
  // resolved.
  StripCssUrl(unwrapped.data());
  unwrapped.resize(std::strlen(unwrapped.c_str()));
  return ResolveLoaderPathText(ExpandVariablesText(unwrapped), nullptr);
}

// ---- families ----

void ReadRoundStyle(IDispatch* element, const char* variant, RoundFillStyle* style) {
  if (!style) return;
  auto read = [&](const char* word) {
    const auto name = QorStyleName(variant, word);
    return name ? GetStyleString(element, name->c_str(), "") : std::string();
  };
  // The corner, colour and gradient fields keep the caller's presets when their value is missing,
  // so the record must be initialised. The corners text, dual, vertical and both alphas are set on
  // each call.
  style->corners = read("corners");
  if (!style->corners.empty()) {
    // Zeroed first because the text may hold fewer than four numbers: "8" gives 8, 0, 0, 0.
    for (int& c : style->corner) c = 0;
    ParseQuadValues(style->corners.c_str(), style->corner);
  }
  const std::string color = read("color");
  // The top byte is forced to full here, since the opacity travels separately in the alpha fields.
  if (!color.empty()) style->color = ParseColor(color.c_str(), TRUE) | 0xFF000000u;
  const std::string color2 = read("color2");
  if (!color2.empty()) {
    style->color2 = ParseColor(color2.c_str(), TRUE) | 0xFF000000u;
    style->gradient = true;
  }
  style->dual = bstyle::HasWord(read("mode"), "dual", true);
  style->vertical = bstyle::HasWord(read("direction"), "vertical", true);
  const std::string alpha = read("alpha");
  style->alpha = AlphaFromPercentText(alpha.c_str());
  const std::string alpha2 = read("alpha2");
  // Without a second alpha the first one is used for both ends.
  style->alpha2 = alpha2.empty() ? style->alpha : AlphaFromPercentText(alpha2.c_str());
}

void ReadTextStyle(IDispatch* element, TextStyle* style) {
  if (!style) return;
  style->prefix = GetStyleString(element, "textPrefix", "");
  style->suffix = GetStyleString(element, "textSufix", "");
  style->fontName = GetStyleString(element, "fontFamily", GetDefaultFontName());
  style->fontSize = GetStyleNumber(element, "fontSize", GetDefaultFontSize());
  style->fontWeight = GetStyleNumber(element, "fontWeight", 400);
  style->color = GetStyleColor(element, "color", 0xFFFFFFFFu);
  style->paddingLeft = ParseIntText(GetStyleString(element, "paddingLeft", "0px").c_str());
  style->paddingTop = ParseIntText(GetStyleString(element, "paddingTop", "0px").c_str());

  DWORD format = 0;
  // The weight is looked at twice, as a number and as a word, because the keyword "bold" may not
  // come through as a number above 699.
  if (style->fontWeight > 699 || bstyle::EqualNoCase(GetStyleString(element, "fontWeight", ""), "bold")) format |= kTextBold;
  format |= kTextWordWrap;
  // CSS writes "nowrap"; the hyphenated form older pages use is kept.
  const std::string whiteSpace = GetStyleString(element, "whiteSpace", "");
  if (bstyle::EqualNoCase(whiteSpace, "nowrap") || bstyle::EqualNoCase(whiteSpace, "no-wrap")) format &= ~kTextWordWrap;
  if (bstyle::EqualNoCase(GetStyleString(element, "fontStyle", ""), "italic")) format |= kTextItalic;
  const std::string decoration = GetStyleString(element, "textDecoration", "");
  // The whole value is compared, so a text naming two decorations at once matches neither branch.
  if (bstyle::EqualNoCase(decoration, "underline"))
    format |= kTextUnderline;
  else if (bstyle::EqualNoCase(decoration, "line-through"))
    format |= kTextStrikeOut;
  const std::string overflow = GetStyleString(element, "textOverflow", "");
  if (bstyle::EqualNoCase(overflow, "ellipsis"))
    format |= kTextEllipsis;
  else if (bstyle::EqualNoCase(overflow, "ellipsiscenter"))
    format |= kTextEllipsisCenter;
  const std::string valign = GetStyleString(element, "verticalAlign", "");
  // A value outside these words sets no vertical flag, unlike the horizontal alignment below,
  // which falls back to left.
  if (bstyle::EqualNoCase(valign, "baseline") || bstyle::EqualNoCase(valign, "top"))
    format |= kTextVAlignTop;
  else if (bstyle::EqualNoCase(valign, "middle"))
    format |= kTextVAlignMiddle;
  else if (bstyle::EqualNoCase(valign, "bottom"))
    format |= kTextVAlignBottom;
  const std::string align = GetStyleString(element, "textAlign", "");
  if (bstyle::EqualNoCase(align, "right"))
    format |= kTextAlignRight;
  else if (bstyle::EqualNoCase(align, "center"))
    format |= kTextAlignCenter;
  else
    format |= kTextAlignLeft;
  style->format = format;
}

bool ReadImageEffect(IDispatch* element, const char* variant, ImageEffect* effect) {
  if (!effect) return false;
  auto read = [&](const std::string& word) {
    const auto name = QorStyleName(variant, word.c_str());
    return name ? GetStyleString(element, name->c_str(), "") : std::string();
  };
  const std::string type = read("image-effect-type");
  // False means that no effect was named, and the record is untouched. An unknown type still
  // returns true, with no flag added.
  if (type.empty()) return false;
  static const struct {
    const char* word;
    DWORD flag;
  } kTypes[] = {{"acb", 2}, {"gcb", 1}, {"mcb", 4}, {"dlb", 8}};
  for (const auto& t : kTypes) {
    if (bstyle::HasWord(type, t.word, true)) {
      // The flag is added to what the record already holds, so the caller must start with cleared
      // flags. The first match in table order wins and the search stops.
      effect->flags |= t.flag;
      break;
    }
  }
  if (effect->flags & 2) {
    effect->first = 255;
    const std::string alpha = read("image-effect-acb-alpha");
    // This percentage is opacity and is not inverted as in AlphaFromPercentText: "50" gives 127. A
    // missing value leaves the 255 set above.
    if (!alpha.empty()) effect->first = static_cast<DWORD>(bstyle::TruncateSaturated(std::atof(alpha.c_str()) * bstyle::kByteScale));
  } else if (effect->flags & (4 | 8)) {
    const std::string kind = (effect->flags & 8) ? "dlb" : "mcb";
    const std::string fore = read("image-effect-" + kind + "-color-fore");
    if (!fore.empty()) effect->first = ParseColor(fore.c_str(), TRUE);
    const std::string back = read("image-effect-" + kind + "-color-back");
    if (!back.empty()) effect->second = ParseColor(back.c_str(), TRUE);
  }
  return true;
}

void ReadRoundRectStyle(IDispatch* element, int width, int height, RoundRectStyle* style) {
  if (!style) return;
  // The line colour, line width and border sizes are read before the values that use them as
  // defaults: the label colour, the four borders and the single lines.
  style->lineColor = GetStyleColor(element, "RoundRectLineColor", 0);
  style->bkColor = GetStyleColor(element, "RoundRectBkColor", 0);
  style->labelFontColor = GetStyleColor(element, "RoundRectLabelFontColor", style->lineColor);
  style->headerBkColor = GetStyleColor(element, "RoundRectHeaderBkColor", 0);
  style->footerBkColor = GetStyleColor(element, "RoundRectFooterBkColor", 0);
  style->lineWidth = GetStylePercent(element, "RoundRectLineWidth", width, 1);
  style->borderWidth = GetStylePercent(element, "RoundRectBorderWidth", width, 0);
  style->borderHeight = GetStylePercent(element, "RoundRectBorderHeight", height, 0);
  style->border[0] = GetStylePercent(element, "RoundRectBorder1", width, style->borderWidth);
  style->border[1] = GetStylePercent(element, "RoundRectBorder2", height, style->borderHeight);
  style->border[2] = GetStylePercent(element, "RoundRectBorder3", width, style->borderWidth);
  style->border[3] = GetStylePercent(element, "RoundRectBorder4", height, style->borderHeight);
  const std::string borders = GetStyleString(element, "RoundRectBorders", "");
  if (!borders.empty()) {
    // The combined value replaces the four single borders completely: "4,2" gives 4, 2, 0, 0,
    // whatever was read for them above.
    for (int& b : style->border) b = 0;
    ParseQuadValues(borders.c_str(), style->border);
  }
  style->footerHeight = GetStylePercent(element, "RoundRectFooterHeight", height, 0);
  style->headerHeight = GetStylePercent(element, "RoundRectHeaderHeight", height, 0);
  style->labelFontSize = GetStyleNumber(element, "RoundRectLabelFontSize", GetDefaultFontSize());
  style->labelFontWeight = GetStyleNumber(element, "RoundRectLabelFontWeight", 400);
  style->label = GetStyleString(element, "RoundRectLabel", "");
  style->labelFontName = GetStyleString(element, "RoundRectLabelFontName", GetDefaultFontName());

  // A negative coordinate counts from the far edge: -20 in a width of 300 becomes 280.
  auto fromEnd = [](LONG value, int size) { return value < 0 ? size + value : value; };
  const RECT box{0, 0, width, height};
  // Slots without text keep their old contents in the arrays, so only those whose bit is set in
  // these flags hold values from this call.
  style->clippingFlags = 0;
  style->lineFlags = 0;
  char name[48];
  for (int n = 1; n <= kRoundRectSlots; ++n) {
    const unsigned long long bit = 1ull << (n - 1);
    std::snprintf(name, sizeof name, "RoundRectClipping%d", n);
    std::string text = GetStyleString(element, name, "");
    if (text.size() > 511) text.resize(511);  // the longest value a slot holds
    if (!text.empty()) {
      style->clippingFlags |= bit;
      RECT& r = style->clipping[n - 1];
      ParseStyleRect(text.c_str(), &box, &r);
      r.left = fromEnd(r.left, width);
      r.top = fromEnd(r.top, height);
      // For the far edges 0 also counts from the end, so a clipping of "0,0,0,0" covers the whole
      // box. Line coordinates below use fromEnd, where 0 stays 0.
      if (r.right <= 0) r.right = width + r.right;
      if (r.bottom <= 0) r.bottom = height + r.bottom;
    }
    std::snprintf(name, sizeof name, "RoundRectLine%d", n);
    text = GetStyleString(element, name, "");
    if (text.size() > 511) text.resize(511);
    if (!text.empty()) {
      style->lineFlags |= bit;
      RoundRectLine& line = style->lines[n - 1];
      ParseStyleRect(text.c_str(), &box, &line.points);
      line.points.left = fromEnd(line.points.left, width);
      line.points.top = fromEnd(line.points.top, height);
      line.points.right = fromEnd(line.points.right, width);
      line.points.bottom = fromEnd(line.points.bottom, height);
      std::snprintf(name, sizeof name, "RoundRectLine%dColor", n);
      line.color = GetStyleColor(element, name, style->lineColor);
      std::snprintf(name, sizeof name, "RoundRectLine%dWidth", n);
      line.width = GetStylePercent(element, name, width, style->lineWidth);
    }
  }
}

std::string GetCurrentVisibility(IDispatch* element) {
  std::string text;
  // Reads the current style alone, so an attribute of the same name has no influence.
  if (!bstyle::ReadCurrentStyle(element, "visibility", &text)) return "";
  if (text.size() > 128) text.resize(128);
  return text;
}

std::string GetCurrentDisplay(IDispatch* element) {
  std::string text;
  if (!bstyle::ReadCurrentStyle(element, "display", &text)) return "";
  if (text.size() > 128) text.resize(128);
  return text;
}

bool IsElementShown(IDispatch* element) {
  // A style that cannot be read gives empty text, which matches neither word, so such an element
  // counts as shown.
  return !bstyle::EqualNoCase(GetCurrentVisibility(element), "hidden") &&
         !bstyle::EqualNoCase(GetCurrentDisplay(element), "none");
}

// Climbs through parentElement until an ancestor is not shown or no parent is left. It holds one
// reference at a time, starting with its own on the element, so the caller's stays intact.
bool IsElementShownInTree(IDispatch* element) {
  if (!element) return false;
  element->AddRef();
  IDispatch* current = element;
  bool shown = true;
  while (current) {
    if (!IsElementShown(current)) {
      shown = false;
      current->Release();
      break;
    }
    DISPID id;
    IDispatch* parent = nullptr;
    if (bstyle::Member(current, u"parentElement", &id)) {
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(current->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &v, nullptr, nullptr)) &&
          v.vt == VT_DISPATCH && v.pdispVal) {
        parent = v.pdispVal;
        // The variant gives up its reference when it is cleared below, so the parent needs one of
        // its own first.
        parent->AddRef();
      }
      VariantClear(&v);
    }
    current->Release();
    current = parent;
  }
  return shown;
}

bool ReadUnselectable(IDispatch* element) {
  // Despite its name this calls the element's focus method and returns whether that succeeded. An
  // element marked "ON" is not focused and gives false.
  if (bstyle::EqualNoCase(GetStyleString(element, "unselectable", "OFF"), "ON")) return false;
  DISPID id;
  if (!bstyle::Member(element, u"focus", &id)) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(element->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr));
}

bool ReadTip(IDispatch* element, const char* variant, const char* stateName) {
  std::string tip;
  // The skin keeps its default set as an empty name.
  if (stateName && !*stateName) stateName = "default";
  if (stateName) {
    // The state's own tip is tried first and then the variant's: with "tab" and "hover" that is
    // "-qor-tab-hover-tip" and then "-qor-tab-tip". A null state name skips both and leaves the
    // tip empty.
    const std::string joined = std::string(variant ? variant : "") + "-" + stateName;
    if (const auto name = QorStyleName(joined.c_str(), "tip")) tip = GetStyleString(element, name->c_str(), "");
    if (tip.empty()) {
      if (const auto name = QorStyleName(variant, "tip")) tip = GetStyleString(element, name->c_str(), "");
    }
  }
  DISPID id;
  // The title is written even when no tip was found, which removes the one left by an earlier
  // state.
  if (bstyle::Member(element, u"title", &id)) {
    WCHAR* wide = AnsiToWide(tip.c_str(), 0);
    VARIANT value;
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(wide ? wide : u"");
    HeapFree(GetProcessHeap(), 0, wide);
    // Automation requires the new value of a property put to be passed as an argument named
    // DISPID_PROPERTYPUT.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &named, 1, 1};
    element->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
    VariantClear(&value);
  }
  return !tip.empty();
}
