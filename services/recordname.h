// The recording-name test of call-recording listings.
#pragma once
#include <plat/types.h>

// True when a recording's file name passes the filter and the age selector.
// The name is read as four blank-separated words after cutting it at its last
// '.' (the ".wav" ending) and reading '[' and ']' as blanks: the third word is
// the date (year-month-day or day-month-year), the fourth the time
// (hour.minute.second). Filter: empty accepts every name; with '*' or '?' a
// wildcard list matched against the name; otherwise a text the name must
// contain, in any case. Age: 0 any; 14 any readable date; 1 today; 2 to 7 the
// last 1, 6, 12, 24, 48 or 96 hours; 8 to 13 the last 7, 14, 30, 90, 180 or
// 360 days; 100 the day the filter names (the filter then is no text test; an
// unreadable filter date accepts every name); other values nothing.
// now is the local time to measure against (null: the clock's).
BOOL MatchRecordFileName(const char* name, const char* filter, DWORD age, const SYSTEMTIME* now = nullptr);
