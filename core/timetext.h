// Time texts and time arithmetic: times of day, weekdays, durations, file
// times and differences of system times.
#pragma once
#include <plat/types.h>

BOOL ParseTimeOfDay(SYSTEMTIME* time, const char* text);
// 0 Sunday .. 6 Saturday.
int DayOfWeek(int month, int year, int day);
// Buffer of at least 32 bytes. Returns whether the buffer is non-empty.
BOOL FormatDuration(int seconds, char* buffer);
// "%02d/%02d/%04d %02d:%02d:%02d" into at least 20 bytes.
char* FormatFileTime(BOOL local, const FILETIME* time, char* buffer);
double SystemTimeDiff(const SYSTEMTIME* a, const SYSTEMTIME* b);
FILETIME* FileTimeToLocalInPlace(FILETIME* time);
