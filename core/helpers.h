// Small core helpers: tick arithmetic, a few text routines, list one-liners
// and the sweep of timed cache entries.
#pragma once
#include <plat/types.h>

#include <string>

struct LLList;
struct LLListHolder;

// Milliseconds from start to now (GetTickCount), aware of the 32-bit wrap.
DWORD GetElapsedTicks(DWORD start);
DWORD TickDifference(DWORD later, DWORD earlier);
// The executable's full path in lower case into buffer (260 characters and
// the terminator: MAX_PATH + 1 bytes); returns its length (0 on failure, an
// empty text).
DWORD GetOwnModulePath(char* buffer);
// The executable's module handle.
HMODULE GetOwnModuleHandle();
LONG AtomicIncrement(volatile LONG* count);
LONG AtomicDecrement(volatile LONG* count);

// Last non-overlapping occurrence of a non-empty pattern, or null.
char* StrFindLast(const char* text, const char* pattern, BOOL caseSensitive);
// 0 when both are null or empty; minus b's first byte when only a is; a's
// first byte when only b is; else the ASCII case-folded comparison.
int StrCompareNoCase(const char* a, const char* b);
// Converts UTF-8 to ANSI and copies the result with its terminator over dest
// (which may be the source: the ANSI text is never longer).
char* Utf8ToAnsiInPlace(const char* text, char* dest);
// Fills an empty cursor with a heap copy of the
// text; without dest returns the cursor's copy; with dest copies it there,
// frees the copy (the cursor is not used again) and returns dest.
char* TakeTextCopy(const char* text, char** cursor, char* dest);
// "\r\n" and then "\n" become "[br]" in place (room for the longer text).
char* NewlinesToBreakTags(char* text);
void StdStrReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);
void StdStrEraseChars(std::string& text, const char* set);
int SignWithDeadZone(float value);
// Ten characters "MM?DD?YYYY" (after trimming blanks and one pair of quotes)
// into year, month, day and day of week; 1 on success, 0 otherwise.
BOOL ParseDateMMDDYYYY(SYSTEMTIME* date, const char* text);
// A heap copy of a variable's value from the global variable list (leading
// '!' skipped on both sides, case-sensitive), or null.
char* GetMacroVariableCopy(const char* name);

// Under the list's lock: the parameter of the item whose text key equals the
// key (ASCII case folded), or null.
void* LLListFindParamByKey(const char* key, LLList* list);
LONG LLListHolderFind(LLListHolder* holder, const void* data);
void* LLListHolderGetItem(LLListHolder* holder, LONG index, BOOL itemFlag);

// The timed cache swept by TimedCacheSweep; its owner registers it.
void SetTimedCacheList(LLList* cache);
// Removes every item whose lifetime (not -1) has passed since its tick.
void TimedCacheSweepList(LLList* cache);
// Window-timer procedure (every 30000 ms); its arguments are not used.
void TimedCacheSweep(HWND window, UINT message, UINT_PTR id, DWORD time);
