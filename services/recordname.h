// The recording-name test of call-recording listings.
#pragma once
#include <plat/types.h>

// 1 when a recording's file name passes the search text and the age period.
//
// The name is used with its ".wav" ending cut at the last '.' before it (a
// name with no '.' before its ".wav" is used whole) and with '[' and ']' read
// as blanks. Text: empty passes; with '*' or '?' a comma-separated wildcard
// list matched against the name; otherwise a text the name contains, in any
// case. Period: 0 the text test alone; otherwise the name's third and fourth
// blank-separated words must read as the date MM-DD-YYYY and the time
// hh.mm.ss, compared with the local time in both directions: 1 today; 2 to 7
// within 1, 6, 12, 24, 48 or 96 hours; 8 to 13 within 7, 14, 30, 90, 180 or
// 360 days (dates only); 14 any readable date; 100 the day that the search
// text gives as "MM/DD/YYYY hh:mm:ss" (the text then is no text test; an
// unreadable text makes the period 0); other periods match nothing.
BOOL QORRecordFileMatches(const char* name, const char* text, DWORD period);
