// The recording-name test (see recordname.h).
#include "services/recordname.h"

#include "core/vars.h"

#include <plat/clock.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == separator) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

bool Number(const std::string& text, int low, int high, int* out) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  *out = std::atoi(text.c_str());
  return *out >= low && *out <= high;
}

// "2024-05-01" or "01-05-2024".
bool ReadDate(const std::string& text, SYSTEMTIME* st) {
  const std::vector<std::string> p = Split(text, '-');
  if (p.size() != 3) return false;
  int y = 0, m = 0, d = 0;
  const bool yearFirst = p[0].size() == 4;
  if (!Number(p[yearFirst ? 0 : 2], 1601, 9999, &y) || !Number(p[1], 1, 12, &m) ||
      !Number(p[yearFirst ? 2 : 0], 1, 31, &d))
    return false;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  return true;
}

bool ReadTime(const std::string& text, SYSTEMTIME* st) {
  const std::vector<std::string> p = Split(text, '.');
  if (p.size() < 2 || p.size() > 3) return false;
  int h = 0, m = 0, s = 0;
  if (!Number(p[0], 0, 23, &h) || !Number(p[1], 0, 59, &m) || (p.size() == 3 && !Number(p[2], 0, 59, &s)))
    return false;
  st->wHour = static_cast<WORD>(h);
  st->wMinute = static_cast<WORD>(m);
  st->wSecond = static_cast<WORD>(s);
  return true;
}

// The recording's date and time from its name.
bool RecordingTime(const char* name, SYSTEMTIME* st) {
  std::string text = name;
  const size_t dot = text.rfind('.');
  if (dot != std::string::npos) text.resize(dot);
  for (char& c : text)
    if (c == '[' || c == ']') c = ' ';
  std::vector<std::string> words;
  for (const std::string& w : Split(text, ' '))
    if (!w.empty()) words.push_back(w);
  *st = SYSTEMTIME{};
  return words.size() >= 4 && ReadDate(words[2], st) && ReadTime(words[3], st);
}

ULONGLONG Ticks(const SYSTEMTIME& st) {
  FILETIME ft{};
  SYSTEMTIME copy = st;
  copy.wMilliseconds = 0;
  if (!SystemTimeToFileTime(&copy, &ft)) return 0;
  return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

bool ContainsNoCase(const char* text, const char* part) {
  const size_t n = std::strlen(part);
  for (const char* p = text; *p; ++p) {
    size_t i = 0;
    while (i < n && p[i] && std::tolower(static_cast<unsigned char>(p[i])) ==
                                std::tolower(static_cast<unsigned char>(part[i])))
      ++i;
    if (i == n) return true;
  }
  return n == 0;
}

}  // namespace

BOOL MatchRecordFileName(const char* name, const char* filter, DWORD age, const SYSTEMTIME* now) {
  if (name == nullptr) return FALSE;
  const char* f = filter != nullptr ? filter : "";
  if (age != 100 && *f) {
    const bool wildcard = std::strpbrk(f, "*?") != nullptr;
    if (wildcard ? !MatchWildcardList(f, name, 0) : !ContainsNoCase(name, f)) return FALSE;
  }
  if (age == 0) return TRUE;
  SYSTEMTIME clock{};
  if (now == nullptr) {
    GetLocalTime(&clock);
    now = &clock;
  }
  SYSTEMTIME rec{};
  if (age == 100) {
    SYSTEMTIME day{};
    if (!ReadDate(f, &day)) return TRUE;
    return RecordingTime(name, &rec) && rec.wYear == day.wYear && rec.wMonth == day.wMonth && rec.wDay == day.wDay;
  }
  if (!RecordingTime(name, &rec)) return FALSE;
  if (age == 14) return TRUE;
  if (age == 1) return rec.wYear == now->wYear && rec.wMonth == now->wMonth && rec.wDay == now->wDay;
  static const ULONGLONG kHours[] = {1, 6, 12, 24, 48, 96};
  static const ULONGLONG kDays[] = {7, 14, 30, 90, 180, 360};
  ULONGLONG span = 0;
  constexpr ULONGLONG kHour = 36000000000ull;  // 100 ns units
  if (age >= 2 && age <= 7) span = kHours[age - 2] * kHour;
  else if (age >= 8 && age <= 13) span = kDays[age - 8] * 24 * kHour;
  else return FALSE;
  const ULONGLONG t = Ticks(rec), n = Ticks(*now);
  return t != 0 && n != 0 && t <= n && n - t <= span;
}
