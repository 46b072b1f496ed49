// The recording-name filter (see record_name.h).
#include "script/record_name.h"

#include "core/vars.h"

#include <plat/clock.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Decides whether a recording passes by running cheap checks first: the text filter on the whole
// name, then the selectors that need no date, and only then the date and time parsed from the
// name. The parsed values land in a SYSTEMTIME, which is compared by calendar day or turned into
// seconds for the rolling time spans. A name whose date or time can't be read fails every selector
// that gets that far.
constexpr int kSelectorAny = 0;
constexpr int kSelectorToday = 1;
constexpr int kSelectorReadable = 14;
constexpr int kSelectorDay = 100;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kRecentHours[] = {1, 6, 12, 24, 48, 96};   // selectors 2 to 7
constexpr int64_t kRecentDays[] = {7, 14, 30, 90, 180, 360};  // selectors 8 to 13

// Runs of separators give no empty words, so "[a]  b 2024-03-05 14.30.00" splits into four words:
// a, b, the date and the time.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '[' || c == ']' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Three numbers separated by one of the separators; false unless all are there.
bool ThreeNumbers(const std::string& text, const char* separators, int out[3]) {
  int part = 0;
  std::size_t i = 0;
  while (part < 3) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      value = value * 10 + (text[i] - '0');
      // The cap stops a long run of digits before the value can overflow.
      if (value > 99999) return false;
      ++i;
    }
    out[part++] = static_cast<int>(value);
    if (part < 3) {
      if (i >= text.size() || std::strchr(separators, text[i]) == nullptr) return false;
      ++i;
    }
  }
  return i == text.size();
}

// The caller passes a zeroed SYSTEMTIME, since the final conversion also checks the time fields.
// On failure the date fields may already be written.
bool ReadDate(const std::string& text, const char* separators, SYSTEMTIME* st) {
  int d[3];
  if (!ThreeNumbers(text, separators, d)) return false;
  // Year first; a day-first date has its year last.
  int year = d[0], month = d[1], day = d[2];
  // "05.03.2024" gives 5, 3, 2024: the first number fits a day and the last doesn't, so the year
  // is 2024 and the day 5.
  if (d[0] <= 31 && d[2] > 31) {
    year = d[2];
    day = d[0];
  }
  if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > 31) return false;
  st->wYear = static_cast<WORD>(year);
  st->wMonth = static_cast<WORD>(month);
  st->wDay = static_cast<WORD>(day);
  FILETIME check;
  // The conversion rejects days the month doesn't have, such as 31 April, which the range check
  // lets through.
  return SystemTimeToFileTime(st, &check) != FALSE;
}

bool ReadTime(const std::string& text, SYSTEMTIME* st) {
  int t[3];
  if (!ThreeNumbers(text, ".", t)) return false;
  if (t[0] > 23 || t[1] > 59 || t[2] > 59) return false;
  st->wHour = static_cast<WORD>(t[0]);
  st->wMinute = static_cast<WORD>(t[1]);
  st->wSecond = static_cast<WORD>(t[2]);
  return true;
}

int64_t Seconds(const SYSTEMTIME& st) {
  FILETIME ft;
  if (!SystemTimeToFileTime(&st, &ft)) return 0;
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // FILETIME counts 100-nanosecond ticks, ten million to the second.
  return static_cast<int64_t>(ticks / 10000000u);
}

bool SameDay(const SYSTEMTIME& a, const SYSTEMTIME& b) {
  return a.wYear == b.wYear && a.wMonth == b.wMonth && a.wDay == b.wDay;
}

bool PassesText(const std::string& name, const std::string& filter) {
  if (filter.empty()) return true;
  // With a wildcard the pattern is matched as a list against the name, extension included; without
  // one a plain substring is enough.
  if (filter.find_first_of("*?") != std::string::npos) {
    return MatchWildcardList(filter.c_str(), name.c_str(), 0) != FALSE;
  }
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(name).find(lower(filter)) != std::string::npos;
}

}  // namespace

BOOL MatchRecordFileName(const char* name, const char* filter, int ageSelector) {
  const std::string file = name != nullptr ? name : "";
  const std::string text = filter != nullptr ? filter : "";
  SYSTEMTIME day{};
  const bool dayFilter = ageSelector == kSelectorDay;
  const bool dayReadable = dayFilter && ReadDate(text, "-/.", &day);
  if (!dayFilter && !PassesText(file, text)) return FALSE;
  if (ageSelector == kSelectorAny || (dayFilter && !dayReadable)) return TRUE;
  const bool known = ageSelector == kSelectorToday || ageSelector == kSelectorReadable || dayFilter ||
                     (ageSelector >= 2 && ageSelector <= 13);
  if (!known) return FALSE;

  // The words before the extension.
  std::string stem = file;
  // Only the last dot is cut, because the time holds dots too. A name without an extension
  // therefore loses its seconds, "14.30.00" becoming "14.30", and is then rejected.
  const std::size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
  const std::vector<std::string> words = Words(stem);
  SYSTEMTIME recorded{};
  if (words.size() < 4 || !ReadDate(words[2], "-", &recorded) || !ReadTime(words[3], &recorded)) return FALSE;
  if (ageSelector == kSelectorReadable) return TRUE;
  if (dayFilter) return SameDay(recorded, day) ? TRUE : FALSE;

  SYSTEMTIME now{};
  GetLocalTime(&now);
  if (ageSelector == kSelectorToday) return SameDay(recorded, now) ? TRUE : FALSE;
  // The selector indexes the tables: 4 takes entry 2, 12 hours or 43200 seconds; 9 takes entry 1
  // of the days, 14 days. The limit itself is included.
  const int64_t span = ageSelector <= 7 ? kRecentHours[ageSelector - 2] * kHour : kRecentDays[ageSelector - 8] * kDay;
  return Seconds(recorded) >= Seconds(now) - span ? TRUE : FALSE;
}
