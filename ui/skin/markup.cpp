// The text markup language: tokenizing, attributes, word lists, symbols.
#include "ui/skin/markup.h"

#include "core/list.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace markup_tokens {

using WString = std::u16string;

// Folds A to Z only, so other letters compare by their exact code.
WCHAR Lower(WCHAR c) { return (c >= u'A' && c <= u'Z') ? static_cast<WCHAR>(c + 32) : c; }

bool IsBlank(WCHAR c) { return c == u' ' || c == u'\t'; }

// The first case-folded occurrence of what in text at or after from.
size_t FindNoCase(const WString& text, const WString& what, size_t from) {
  // An empty what counts as not found, so MarkupGetAttribute with an empty name reads nothing.
  if (what.empty() || what.size() > text.size()) return WString::npos;
  for (size_t i = from; i + what.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < what.size() && Lower(text[i + k]) == Lower(what[k])) ++k;
    if (k == what.size()) return i;
  }
  return WString::npos;
}

void Append(LLList* list, const WString& token, LONG kind) {
  if (LLListCount(list) >= kMarkupMaxTokens) return;
  // The kind travels in the item's value pointer as a plain number, which MarkupToken casts back;
  // it is not an address to follow or free.
  LLListInsertWide(list, token.c_str(), 0x7FFFFFFF, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(kind)),
                   kMarkupTokenType);
}

// An ASCII copy of the value's leading characters that can form a number.
std::string NumberText(const WString& s, size_t from) {
  std::string out;
  // The copy is bounded to 64 characters; strtod and strtol then stop at the first one that does
  // not belong to the number, so "12px" gives 12.
  for (size_t i = from; i < s.size() && out.size() < 64; ++i) {
    const WCHAR c = s[i];
    if (c > 0x7F || c == 0) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

}  // namespace markup_tokens

using namespace markup_tokens;

void MarkupAddTextRun(const WCHAR* text, size_t length, LLList* list, BOOL isTag) {
  if (!text || !list) return;
  WString s(text, length);
  if (isTag) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    // A tag arrives with its brackets: outer blanks go first, then one quote on either side, then
    // the brackets by cutting a character from each end, so " [b] " becomes "b". Backslashes
    // inside a tag stay in its text.
    s = s.substr(b, e - b);
    if (!s.empty() && (s.front() == u'"' || s.front() == u'\'')) s.erase(0, 1);
    if (!s.empty() && (s.back() == u'"' || s.back() == u'\'')) s.pop_back();
    s = s.size() >= 2 ? s.substr(1, s.size() - 2) : WString();
    if (s.size() > kMarkupMaxTag) s.resize(kMarkupMaxTag);
    Append(list, s, kMarkupTag);
    return;
  }
  WString plain;
  plain.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == u'\\') {
      // A backslash at the very end has no character to protect and ends the copy.
      if (++i >= s.size()) break;
    }
    plain.push_back(s[i]);
  }
  size_t i = 0;
  while (i < plain.size()) {
    // Each blank is a token of its own, so "a  b" gives "a", " ", " " and "b", and the layout can
    // take the width away from a single blank at the end of a line.
    if (plain[i] == u' ') {
      Append(list, u" ", kMarkupText);
      ++i;
      continue;
    }
    const size_t end = plain.find(u' ', i);
    const size_t stop = end == WString::npos ? plain.size() : end;
    Append(list, plain.substr(i, stop - i), kMarkupText);
    i = stop;
  }
}

LLList* MarkupTokenize(const WCHAR* text, WCHAR open, WCHAR close) {
  if (!text) return nullptr;
  LLList* list = LLListCreate(nullptr);
  WString s;
  for (const WCHAR* p = text; *p; ++p)
    if (*p != u'\r' && *p != u'\n' && *p != u'\t') s.push_back(*p);
  size_t runStart = 0, tagStart = 0;
  bool inTag = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const WCHAR c = s[i];
    if (c == u'\\') {
      ++i;  // the next character is taken literally
      continue;
    }
    if (c == open) {
      // An opening character inside an unfinished tag turns what came before into text: "[a[b]"
      // gives the text "[a" and the tag "b".
      if (i > runStart) MarkupAddTextRun(s.data() + runStart, i - runStart, list, FALSE);
      runStart = i;
      tagStart = i;
      inTag = true;
    } else if (c == close && inTag) {
      MarkupAddTextRun(s.data() + tagStart, i + 1 - tagStart, list, TRUE);
      runStart = i + 1;
      inTag = false;
    }
  }
  if (!inTag && runStart < s.size()) MarkupAddTextRun(s.data() + runStart, s.size() - runStart, list, FALSE);
  return list;
}

const WCHAR* MarkupToken(LLList* list, LONG i, LONG* kind) {
  LLITEM* item = LLListGetItemRecord(list, i);
  if (!item) return nullptr;
  if (kind) *kind = static_cast<LONG>(reinterpret_cast<intptr_t>(item->value));
  return static_cast<const WCHAR*>(item->data);
}

LONG MarkupGetAttribute(const WCHAR* name, const WCHAR* tag, const char* format, void* output, size_t capacity) {
  if (!name || !tag || !format || !output || format[0] == '\0' || format[1] != '%') return 0;
  const char conversion = format[2];
  if ((conversion != 's' && conversion != 'g' && conversion != 'd') || format[3] != '\0') return 0;
  const WString t(tag), n(name);
  const WCHAR sign = static_cast<WCHAR>(static_cast<unsigned char>(format[0]));
  // In "align align=left" the first "align" has no sign after it, so the search goes on to the
  // second; in "align=left" the tag's own word at position 0 serves as the attribute.
  for (size_t at = FindNoCase(t, n, 0); at != WString::npos; at = FindNoCase(t, n, at + 1)) {
    if (at > 0) {
      const WCHAR before = t[at - 1];
      if (before != u' ' && before != u'\t' && before != u'\r' && before != u'\n' && before != u',' &&
          before != u';')
        continue;
    }
    size_t v = at + n.size();
    while (v < t.size() && t[v] == u' ') ++v;
    if (v >= t.size() || t[v] != sign) continue;
    ++v;
    if (conversion == 's') {
      auto* out = static_cast<WCHAR*>(output);
      if (capacity == 0) return 0;
      size_t end;
      if (v < t.size() && t[v] == u'"') {
        // A quoted value may hold blanks and keeps its quotes here, which StringAttribute takes
        // off; without a closing quote it runs to the end of the tag.
        const size_t close = t.find(u'"', v + 1);
        end = close == WString::npos ? t.size() : close + 1;
      } else {
        while (v < t.size() && (t[v] == u' ' || t[v] == u'\t')) ++v;
        end = v;
        while (end < t.size() && t[end] != u' ' && t[end] != u'\t') ++end;
        // An empty value ends the search as not found, even when the name occurs again later in
        // the tag.
        if (end == v) return 0;
      }
      const size_t len = std::min(end - v, capacity - 1);  // cut to the caller's buffer
      t.copy(out, len, v);
      out[len] = 0;
      return 1;
    }
    const std::string number = NumberText(t, v);
    char* stop = nullptr;
    if (conversion == 'g') {
      // strtod also accepts "inf" and "nan", so callers have to check for a finite value before
      // they use the number.
      const double d = std::strtod(number.c_str(), &stop);
      if (stop == number.c_str()) return 0;
      *static_cast<double*>(output) = d;
    } else {
      const long l = std::strtol(number.c_str(), &stop, 10);
      if (stop == number.c_str()) return 0;
      *static_cast<int*>(output) = static_cast<int>(std::clamp<long>(l, INT32_MIN, INT32_MAX));
    }
    return 1;
  }
  return 0;
}

LONG MarkupHasWord(const WCHAR* list, const WCHAR* word) {
  if (!list || !word || !*word) return 0;
  const WString l(list), w(word);
  const size_t at = FindNoCase(l, w, 0);
  // In "vcenter,center" the word "center" is first met inside "vcenter", after a "v", so the
  // answer is 0; "center,vcenter" holds both words.
  if (at == WString::npos) return 0;
  auto separator = [](WCHAR c) { return c == u' ' || c == u',' || c == u';'; };
  if (at > 0 && !separator(l[at - 1])) return 0;
  const size_t end = at + w.size();
  return end == l.size() || separator(l[end]) ? 1 : 0;
}

WCHAR MarkupSymbolChar(const WCHAR* name) {
  static const struct {
    const char16_t* name;
    WCHAR c;
  } kSymbols[] = {{u"rightarrow", u'3'}, {u"leftarrow", u'4'},   {u"play", u'4'},   {u"toparrow", u'5'},
                  {u"bottomarrow", u'6'}, {u"doublerightarrow", u'7'}, {u"doubleleftarrow", u'8'},
                  {u"cicle", u'q'},      {u"rewind", u'9'},      {u"forward", u':'}, {u"pause", u';'},
                  {u"stop", u'<'},       {u"square", u'<'},      {u"circle", u'='}, {u"check", u'a'}};
  if (!name || !*name) return 0;
  // Names are compared with their case: "check" gives 'a', but "Check" falls through to its first
  // character, 'C'.
  const WString n(name);
  for (const auto& s : kSymbols)
    if (n == s.name) return s.c;
  return name[0];
}

void MarkupShadowOffset(double angleDegrees, double distance, double* x, double* y) {
  const double r = angleDegrees * 3.14159265358979323846 / 180.0;
  // The cosine of 90 degrees is not exactly zero in floating point, so values under 0.001 count as
  // 0: 90 degrees at distance 2 gives x 0 and y -2, straight up.
  auto sign = [](double v) { return std::fabs(v) < 0.001 ? 0.0 : (v < 0 ? -1.0 : 1.0); };
  if (x) *x = distance * sign(std::cos(r));
  if (y) *y = distance * -sign(std::sin(r));
}
