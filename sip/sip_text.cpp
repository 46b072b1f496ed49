/*
 * Copies, compares and edits SIP header text. The parameter functions share one scanner rule: a
 * double quote opens a quoted part in which separators do not count and a backslash hides the next
 * character. A caller usually takes known parameters out one by one and then tidies the rest.
 */
#include "sip/sip_text.h"

#include <climits>

void SIPCopyBounded(char* dst, size_t capacity, const char* src, size_t len) {
  if (!dst || capacity == 0) return;
  if (!src) len = 0;
  // One byte is reserved for the terminator: with capacity 4, "abcdef" becomes "abc". The memmove
  // allows source and destination to overlap.
  if (len > capacity - 1) len = capacity - 1;
  if (len) memmove(dst, src, len);
  dst[len] = 0;
}

static inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool SIPEqualsNoCase(const char* a, const char* b) {
  if (!a) a = "";
  if (!b) b = "";
  while (*a && *b) {
    if (Lower(*a) != Lower(*b)) return false;
    ++a;
    ++b;
  }
  // At least one text has ended here, so they are equal only if both have; "ab" and "abc" differ.
  return *a == *b;
}

bool SIPStartsNoCase(const char* text, const char* prefix) {
  if (!text || !prefix) return false;
  while (*prefix) {
    if (Lower(*text) != Lower(*prefix)) return false;
    ++text;
    ++prefix;
  }
  return true;
}

void SIPTrim(std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && SIPIsBlank(s[b])) ++b;
  while (e > b && SIPIsBlank(s[e - 1])) --e;
  s = s.substr(b, e - b);
}

void SIPTrimQuotes(std::string& s) {
  SIPTrim(s);
  if (s.size() >= 2) {
    char f = s.front(), l = s.back();
    if ((f == '"' || f == '\'') && (l == '"' || l == '\'')) s = s.substr(1, s.size() - 2);
  }
}

size_t SIPFindOutsideQuotes(const std::string& s, const char* set, size_t from) {
  bool quoted = false;
  for (size_t i = from; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      if (c == '\\' && i + 1 < s.size()) {
        ++i;
        continue;
      }
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
      continue;
    }
    // The test of c is needed because strchr also finds the terminating zero of the set.
    if (c && strchr(set, c)) return i;
  }
  return std::string::npos;
}

void SIPStripBlanksOutsideQuotes(std::string& s) {
  std::string out;
  out.reserve(s.size());
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      out += c;
      if (c == '\\' && i + 1 < s.size()) {
        out += s[++i];
        continue;
      }
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') quoted = true;
    if (SIPIsBlank(c)) continue;
    out += c;
  }
  s.swap(out);
}

bool SIPTakeParam(std::string& text, const char* name, std::string* value, char terminator) {
  const size_t n = strlen(name);
  if (n == 0) return false;
  bool quoted = false;
  for (size_t i = 0; i + n <= text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
        continue;
      }
      if (c == '"') quoted = false;
      continue;
    }
    if (c == '"') {
      quoted = true;
      continue;
    }
    if (SIPLower(c) != SIPLower(name[0]) || !SIPStartsNoCase(text.c_str() + i, name)) continue;
    // Left boundary: start of text, or only blanks back to a terminator.
    size_t k = i;
    while (k > 0 && SIPIsBlank(text[k - 1])) --k;
    // Rejects a name that is only the tail of a longer one, such as "tag" in "xtag=1".
    if (k != 0 && text[k - 1] != terminator) continue;
    size_t p = i + n;
    if (p < text.size() && !(SIPIsBlank(text[p]) || text[p] == '=' || text[p] == terminator)) continue;
    while (p < text.size() && (SIPIsBlank(text[p]) || text[p] == '=')) ++p;
    char term[2] = {terminator, 0};
    size_t end = SIPFindOutsideQuotes(text, term, p);
    std::string v = text.substr(p, (end == std::string::npos ? text.size() : end) - p);
    SIPTrim(v);
    if (value) *value = v;
    size_t eraseEnd = (end == std::string::npos) ? text.size() : end + 1;
    // Taking "tag" from "a=1;tag=xyz;b=2" erases positions 4 to 11 and leaves "a=1;b=2". If it is
    // the last parameter, the separator before it remains for SIPTidyParams to drop.
    text.erase(k, eraseEnd - k);
    return true;
  }
  return false;
}

void SIPTidyParams(std::string& s) {
  SIPStripBlanksOutsideQuotes(s);
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = SIPFindOutsideQuotes(s, ";", start);
    if (end == std::string::npos) end = s.size();
    // Empty pieces are skipped, so ";a=1;;b=2;" becomes "a=1;b=2".
    if (end > start) {
      if (!out.empty()) out += ';';
      out.append(s, start, end - start);
    }
    start = end + 1;
  }
  s.swap(out);
}

int SIPToInt(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && (SIPIsBlank(s[i]) || s[i] == '\r' || s[i] == '\n')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    v = v * 10 + (s[i++] - '0');
    // Holding the value at INT_MAX + 1 keeps long digit runs from overflowing and still lets a
    // minus sign reach INT_MIN exactly. A positive value is lowered to INT_MAX below.
    if (v > (long long)INT_MAX + 1) v = (long long)INT_MAX + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<int>(v);
}
