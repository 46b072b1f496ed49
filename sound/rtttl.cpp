// Ring-tone text parser.
#include "sound/rtttl.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Octave 7; octave o sounds at the value shifted right by 7 - o bits.
struct RTTTLTableEntry {
  const char* name;
  DWORD hz;
};
constexpr RTTTLTableEntry kRTTTLTable[] = {{"p", 0},     {"c", 2093},  {"c#", 2217}, {"d", 2349},  {"d#", 2489},
                                           {"e", 2637},  {"f", 2794},  {"f#", 2960}, {"g", 3136},  {"g#", 3322},
                                           {"a", 3520},  {"a#", 3729}, {"b", 3951}};

bool IsNoteTokenChar(char c) {
  return c == '\t' || c == ' ' || (c >= '1' && c <= '8') || c == 'p' || (c >= 'a' && c <= 'g') || c == '#' ||
         c == '.';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Finds the header field `name` (any case, a whole word after the start, ':'
// or ',', blanks ignored), takes its value (after blanks, tabs and '=', up to
// ',' or ':') and cuts field, value and the separators after it from text.
// false when the value is longer than a field may be; an absent field gives
// an empty value.
bool CutField(std::string& text, char name, std::string* value) {
  value->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != name) continue;
    size_t b = i;
    while (b > 0 && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    if (b > 0 && text[b - 1] != ':' && text[b - 1] != ',') continue;
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || (next >= '0' && next <= '9')) continue;
    size_t p = i + 1;
    while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == '=')) ++p;
    size_t end = p;
    while (end < text.size() && text[end] != ',' && text[end] != ':') ++end;
    if (end - p > kRTTTLMaxField) return false;
    *value = text.substr(p, end - p);
    size_t cut = end;
    while (cut < text.size() && (text[cut] == ',' || text[cut] == ':')) ++cut;
    text.erase(i, cut - i);
    return true;
  }
  return true;
}

// The leading run of characters that `in` accepts, cut from s.
std::string CutRun(std::string& s, bool (*in)(char)) {
  size_t n = 0;
  while (n < s.size() && in(s[n])) ++n;
  std::string run = s.substr(0, n);
  s.erase(0, n);
  return run;
}

bool IsDurationChar(char c) { return c >= '1' && c <= '8'; }
bool IsNoteChar(char c) { return c == 'p' || (c >= 'a' && c <= 'g') || c == '#'; }
bool IsOctaveChar(char c) { return c >= '4' && c <= '7'; }

// A positive decimal value of at most 9 digits (so the arithmetic stays in range).
bool PositiveValue(const std::string& v, long* out) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  size_t digits = 0;
  long value = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && digits < 9) value = value * 10 + (v[i++] - '0'), ++digits;
  *out = value;
  return value > 0;
}

}  // namespace

bool RTTTLParse(const char* input, std::vector<RTTTLNote>* notes) {
  notes->clear();
  if (!input) return false;
  std::string text(input);
  const size_t colon = text.find(':');
  const size_t nameLength = colon == std::string::npos ? text.size() : colon;
  if (nameLength > kRTTTLMaxName) return false;
  text.erase(0, colon == std::string::npos ? text.size() : colon + 1);
  std::string d, o, b;
  if (!CutField(text, 'd', &d) || !CutField(text, 'o', &o) || !CutField(text, 'b', &b)) return false;
  long duration = 0, tempo = 0;
  if (!PositiveValue(d, &duration) || !PositiveValue(b, &tempo)) return false;
  // The octave may be anything: shifts outside the table give what the
  // unsigned shift rule gives.
  const long octave = std::atol(o.substr(0, 9).c_str());
  std::string rest;
  for (char c : text)
    if (c != ' ') rest += c;
  std::vector<RTTTLNote> out;
  while (!rest.empty()) {
    size_t n = 0;
    while (n < rest.size() && IsNoteTokenChar(rest[n])) ++n;
    std::string token = rest.substr(0, n);
    size_t cut = n;
    while (cut < rest.size() && !IsNoteTokenChar(rest[cut])) ++cut;
    rest.erase(0, cut);
    if (token.size() > kRTTTLMaxField) return false;
    // Trimmed of tabs (blanks are gone already).
    while (!token.empty() && token.front() == '\t') token.erase(0, 1);
    while (!token.empty() && token.back() == '\t') token.pop_back();
    const std::string dur = CutRun(token, IsDurationChar);
    const std::string note = CutRun(token, IsNoteChar);
    if (note.empty()) return false;
    const std::string oct = CutRun(token, IsOctaveChar);
    const bool dotted = !token.empty() && token[0] == '.';
    const DWORD* hz = nullptr;
    for (const RTTTLTableEntry& e : kRTTTLTable)
      if (note == e.name) hz = &e.hz;
    if (!hz) return false;
    const long noteDuration = dur.empty() ? duration : std::atol(dur.c_str());
    const long noteOctave = oct.empty() ? octave : std::atol(oct.c_str());
    const long base = 4000 / noteDuration;
    long length = static_cast<long>(static_cast<double>(base) * 60.0) / tempo;
    if (dotted) length += length / 2;
    const DWORD shift = (7u - static_cast<DWORD>(noteOctave)) & 31u;
    out.push_back({*hz >> shift, static_cast<DWORD>(length)});
  }
  *notes = std::move(out);
  return true;
}
