// The recording-name test (see recordname.h).
#include "services/recordname.h"

#include "core/text.h"
#include "core/timetext.h"
#include "core/vars.h"

#include <plat/clock.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The second character is read only when the first is a digit, so a string that ends early is not
// read past its terminator.
bool TwoDigits(const char* p, int* out) {
  if (!std::isdigit(static_cast<unsigned char>(p[0])) || !std::isdigit(static_cast<unsigned char>(p[1])))
    return false;
  *out = (p[0] - '0') * 10 + (p[1] - '0');
  return true;
}

// "MM/DD/YYYY" in exactly 10 characters; the date must exist.
bool ReadRecordDate(const std::string& text, SYSTEMTIME* st) {
  std::string copy = text.substr(0, 10);
  StrTrimQuotes(copy.data());
  copy.resize(std::strlen(copy.c_str()));
  if (copy.size() != 10) return false;
  int month = 0, day = 0, hi = 0, lo = 0;
  // "03/15/2024" is read as 03, 15, 20 and 24 at offsets 0, 3, 6 and 8, and the year becomes 20 *
  // 100 + 24.
  if (!TwoDigits(copy.c_str(), &month) || !TwoDigits(copy.c_str() + 3, &day) || !TwoDigits(copy.c_str() + 6, &hi) ||
      !TwoDigits(copy.c_str() + 8, &lo) || month > 12 || day >= 32)
    return false;
  st->wMonth = static_cast<WORD>(month);
  st->wDay = static_cast<WORD>(day);
  st->wYear = static_cast<WORD>(hi * 100 + lo);
  st->wDayOfWeek = static_cast<WORD>(DayOfWeek(month, st->wYear, day));
  // A date that names no day (month 0, 31 February) would measure as "now".
  SYSTEMTIME probe = *st;
  probe.wHour = probe.wMinute = probe.wSecond = probe.wMilliseconds = 0;
  FILETIME ft;
  return SystemTimeToFileTime(&probe, &ft) != 0;
}

// A date written MM/DD/YYYY in the first 10 characters and a time after it.
bool ParseDateTime(const char* text, SYSTEMTIME* st) {
  std::string copy = text ? text : "";
  StrTrimQuotes(copy.data());
  copy.resize(std::strlen(copy.c_str()));
  // Work is done on a copy, so a failed parse leaves the caller's time unchanged.
  SYSTEMTIME out = *st;
  if (!ReadRecordDate(copy, &out)) return false;
  if (!ParseTimeOfDay(&out, copy.size() > 10 ? copy.c_str() + 10 : "")) return false;
  *st = out;
  return true;
}

SYSTEMTIME Midnight(SYSTEMTIME st) {
  st.wHour = st.wMinute = st.wSecond = st.wMilliseconds = 0;
  return st;
}

}  // namespace

BOOL QORRecordFileMatches(const char* name, const char* text, DWORD period) {
  std::string n = name ? name : "";
  std::string t = text ? text : "";
  // The ending: cut at the last '.' that stands before the first ".wav".
  if (const char* wav = StrFindNoCase(n.c_str(), ".wav")) {
    const size_t at = static_cast<size_t>(wav - n.c_str());
    // "10.30.00.wav" ends as "10.30": the cut takes the seconds along with the ending. Without an
    // earlier dot the name keeps its ending.
    const size_t dot = at ? n.rfind('.', at - 1) : std::string::npos;
    if (dot != std::string::npos) n.resize(dot);
  }
  for (char& c : n)
    if (c == '[' || c == ']') c = ' ';

  SYSTEMTIME now{};
  GetLocalTime(&now);
  // Here text is the reference date that replaces the current time, not a name filter. If it
  // cannot be read, period 0 lets each name pass.
  if (period == 100) {
    if (!ParseDateTime(t.c_str(), &now)) period = 0;
    t.clear();
  }
  bool passes = true;
  if (!t.empty()) {
    if (t.find_first_of("*?") != std::string::npos)
      passes = MatchWildcardList(t.c_str(), n.c_str(), 0) != 0;
    else
      passes = StrFindNoCase(n.c_str(), t.c_str()) != nullptr;
  }
  if (!passes || period == 0) return passes ? 1 : 0;

  // Four blank-separated words, each read up to 260 characters.
  char w[4][261] = {};
  // Words that are missing stay empty, and the date parse below then refuses the name. Periods
  // other than 0 therefore need a readable date in word three and a time in word four.
  if (std::sscanf(n.c_str(), " %260s  %260s  %260s %260s", w[0], w[1], w[2], w[3]) < 1) return 0;
  // Turns "03-15-2024" and "10.30" into "03/15/2024" and "10:30", the form ParseDateTime reads.
  for (char* p = w[2]; *p; ++p)
    if (*p == '-') *p = '/';
  for (char* p = w[3]; *p; ++p)
    if (*p == '.') *p = ':';
  SYSTEMTIME recorded{};
  if (!ParseDateTime((std::string(w[2]) + " " + w[3]).c_str(), &recorded)) return 0;

  const double elapsed = std::floor(SystemTimeDiff(&recorded, &now) / 1000.0);
  const SYSTEMTIME a = Midnight(recorded), b = Midnight(now);
  // Measured between midnights, so it counts calendar days. A recording from 23:50 seen at 00:10
  // is 1200 seconds old but one day back: period 1 rejects it, period 2 accepts it.
  const double dayDiff = std::floor(SystemTimeDiff(&a, &b) / 1000.0);
  // Limits in seconds: 1, 6, 12, 24, 48 and 96 hours for periods 2 to 7, then 7, 14, 30, 90, 180
  // and 360 days for periods 8 to 13.
  static const double kHours[] = {3600, 21600, 43200, 86400, 172800, 345600};
  static const double kDays[] = {604800, 1209600, 2592000, 7776000, 15552000, 31104000};
  switch (period) {
    case 1:
    case 100:
      return dayDiff == 0 ? 1 : 0;
    case 14:
      return 1;
    default:
      if (period >= 2 && period <= 7) return elapsed <= kHours[period - 2] ? 1 : 0;
      if (period >= 8 && period <= 13) return dayDiff <= kDays[period - 8] ? 1 : 0;
      return 0;
  }
}
