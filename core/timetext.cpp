// Time texts and time arithmetic.
#include "core/timetext.h"

#include "core/text.h"

#include <plat/clock.h>
#include <plat/file.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Parses times of day, computes weekdays, formats durations and file times, and compares or
// localises time stamps. The functions share no state and need no call order. Text goes into the
// caller's buffer, and failure shows in the return value or, for file times, as an all-zero text.
// Parsing clears the four time fields first and leaves the date fields alone, so a null text means
// midnight.
BOOL ParseTimeOfDay(SYSTEMTIME* time, const char* text) {
  if (!time) return FALSE;
  time->wHour = time->wMinute = time->wSecond = time->wMilliseconds = 0;
  if (!text) return TRUE;
  std::string copy(text);
  StrTrimQuotes(copy.data());
  copy.resize(std::strlen(copy.c_str()));
  int colons = 0;
  for (char& c : copy)
    if (c == ':') {
      // strtol skips blanks but stops at a colon, so blanks let one pointer walk through all the
      // fields.
      c = ' ';
      ++colons;
    }
  long v[4] = {0, 0, 0, 0};
  int want = colons > 2 ? 4 : 3;
  const char* p = copy.c_str();
  for (int i = 0; i < want; ++i) {
    char* end;
    long n = std::strtol(p, &end, 10);
    // A field without digits ends the scan and the rest stay 0: "10:20" becomes 10:20:00.000.
    if (end == p) break;
    v[i] = n;
    p = end;
  }
  if (v[0] < 0 || v[0] >= 24 || v[1] < 0 || v[1] > 60 || v[2] < 0 || v[2] > 60 || v[3] < 0 || v[3] > 999)
    return FALSE;
  time->wHour = static_cast<WORD>(v[0]);
  time->wMinute = static_cast<WORD>(v[1]);
  time->wSecond = static_cast<WORD>(v[2]);
  time->wMilliseconds = static_cast<WORD>(v[3]);
  return TRUE;
}

int DayOfWeek(int month, int year, int day) {
  if (month < 3) {
    month += 12;
    year -= 1;
  }
  int y = year;
  // January and February count as months 13 and 14 of the year before. 1 January 2000 uses month
  // 13 of 1999: 24 + 28 + 4 + 99 + 1 - 38 + 777 = 895, and 895 % 7 = 6, Saturday. 777 is a
  // multiple of 7, so it only keeps the sum positive.
  int r = ((y % 100) / 4 + (26 * month - 54) / 10 + y / 400 + y % 100 + day - 2 * (y / 100) + 777) % 7;
  return r < 0 ? r + 7 : r;
}

BOOL FormatDuration(int seconds, char* buffer) {
  if (!buffer) return FALSE;
  if (seconds > 0) {
    int h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    char* w = buffer;
    size_t room = 32;
    auto add = [&](int value, const char* word) {
      // Zero parts are left out: 3605 seconds gives "01 hr 05 seg".
      if (!value) return;
      int n = std::snprintf(w, room, "%s%02d %s", w == buffer ? "" : " ", value, word);
      if (n > 0 && static_cast<size_t>(n) < room) {
        w += n;
        room -= static_cast<size_t>(n);
      }
    };
    add(h, "hr");
    add(m, "min");
    add(s, "seg");
  }
  return buffer[0] != '\0';
}

char* FormatFileTime(BOOL local, const FILETIME* time, char* buffer) {
  if (!buffer) return buffer;
  // Written first, so each early return below leaves a complete text.
  std::strcpy(buffer, "00/00/0000 00:00:00");
  if (!time) return buffer;
  // 1 January 1800 00:00 as a FILETIME.
  const DWORD kLow1800 = 0xD6534000u, kHigh1800 = 0x00DF1A8Cu;
  if (time->dwLowDateTime == 0 || time->dwHighDateTime == 0 || time->dwLowDateTime == kLow1800 ||
      time->dwHighDateTime == kHigh1800)
    return buffer;
  FILETIME ft = *time;
  if (local && !FileTimeToLocalFileTime(time, &ft)) return buffer;
  SYSTEMTIME st;
  if (!FileTimeToSystemTime(&ft, &st)) return buffer;
  char tmp[64];
  std::snprintf(tmp, sizeof tmp, "%02u/%02u/%04u %02u:%02u:%02u", st.wMonth, st.wDay, st.wYear, st.wHour, st.wMinute,
                st.wSecond);
  StrCopyN(19, buffer, tmp);
  return buffer;
}

double SystemTimeDiff(const SYSTEMTIME* a, const SYSTEMTIME* b) {
  FILETIME fa, fb;
  if (!a || !b || !SystemTimeToFileTime(a, &fa) || !SystemTimeToFileTime(b, &fb)) return 0;
  ULONGLONG va = (static_cast<ULONGLONG>(fa.dwHighDateTime) << 32) | fa.dwLowDateTime;
  ULONGLONG vb = (static_cast<ULONGLONG>(fb.dwHighDateTime) << 32) | fb.dwLowDateTime;
  // FILETIME counts 100 ns units, so 15,000,000 units become 1500.0 ms. The smaller value is
  // subtracted because the operands are unsigned.
  return static_cast<double>(va > vb ? va - vb : vb - va) / 10000.0;
}

FILETIME* FileTimeToLocalInPlace(FILETIME* time) {
  if (!time) return nullptr;
  // A separate result keeps *time unchanged when the conversion fails.
  FILETIME local;
  if (!FileTimeToLocalFileTime(time, &local)) return nullptr;
  *time = local;
  return time;
}
