// The recording-name filter: whether a call recording's file name passes a
// filter text and an age selector. A recording is named by four
// blank-separated words before ".wav" ('[' and ']' count as blanks): the
// third is its date (year-month-day), the fourth its time (hour.minute.second).
#pragma once
#include <plat/types.h>

// The filter: empty accepts every name; one holding '*' or '?' is a wildcard
// list matched against the name; any other must occur in the name (case
// ignored). The age selector: 0 any name that passes the filter; the others
// also need a readable date and time: 14 any such name, 1 today, 2 to 7 the
// last 1, 6, 12, 24, 48 or 96 hours, 8 to 13 the last 7, 14, 30, 90, 180 or
// 360 days; 100 takes the filter as a date and accepts that day's recordings
// (the filter is then no text filter; an unreadable date accepts any name);
// other selectors accept nothing. Times are local.
BOOL MatchRecordFileName(const char* name, const char* filter, int ageSelector);
