// Small core helpers.
#include "core/helpers.h"

#include "core/list.h"
#include "core/text.h"
#include "core/timetext.h"
#include "core/textenc.h"
#include "core/vars.h"

#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/module.h>
#include <plat/path.h>
#include <plat/sync.h>

#include <atomic>
#include <cmath>
#include <cstring>

namespace {
// SetTimedCacheList stores this pointer and the timer procedure loads it, so it is atomic. It
// stays null until a cache is registered, and a sweep of null does nothing.
std::atomic<LLList*> g_timedCache{nullptr};
}

DWORD TickDifference(DWORD later, DWORD earlier) {
  return later >= earlier ? later - earlier : (0xFFFFFFFFu - earlier) + later;
}

DWORD GetElapsedTicks(DWORD start) { return TickDifference(GetTickCount(), start); }

DWORD GetOwnModulePath(char* buffer) {
  if (!buffer) return 0;
  // The size passed is 261, so a path of 260 characters still fits with its terminator. A longer
  // one is cut and reported as 261, which the check below rejects.
  DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH + 1);
  // A path cut to the buffer is no path: the caller gets none.
  if (n == 0 || n > MAX_PATH) {
    buffer[0] = '\0';
    return 0;
  }
  for (DWORD i = 0; i < n; ++i)
    if (buffer[i] >= 'A' && buffer[i] <= 'Z') buffer[i] = static_cast<char>(buffer[i] - 'A' + 'a');
  return n;
}

HMODULE GetOwnModuleHandle() { return GetModuleHandleA(nullptr); }

LONG AtomicIncrement(volatile LONG* count) { return InterlockedIncrement(count); }
LONG AtomicDecrement(volatile LONG* count) { return InterlockedDecrement(count); }

char* StrFindLast(const char* text, const char* pattern, BOOL caseSensitive) {
  if (!text || !pattern || !*pattern) return nullptr;
  size_t n = std::strlen(pattern);
  char* last = nullptr;
  const char* from = text;
  for (;;) {
    // The two searches take their arguments in opposite order. Resuming a full pattern length
    // after each hit makes "aa" in "aaa" match once, at the start.
    char* hit = caseSensitive ? StrFind(pattern, from) : StrFindNoCase(from, pattern);
    if (!hit) return last;
    last = hit;
    from = hit + n;
  }
}

int StrCompareNoCase(const char* a, const char* b) {
  bool ea = !a || !*a, eb = !b || !*b;
  if (ea && eb) return 0;
  // The byte is returned unfolded, so an empty text against "A" gives -65. Null and empty texts
  // count as equal throughout.
  if (ea) return -static_cast<unsigned char>(b[0]);
  if (eb) return static_cast<unsigned char>(a[0]);
  for (;; ++a, ++b) {
    int ca = static_cast<unsigned char>(AsciiLower(*a)), cb = static_cast<unsigned char>(AsciiLower(*b));
    // A text that ends early yields 0 against a nonzero byte, so the loop stops there and neither
    // text is read past its terminator.
    if (ca != cb || !ca) return ca - cb;
  }
}

char* Utf8ToAnsiInPlace(const char* text, char* dest) {
  if (!text || !dest) return dest;
  LONG len = 0;
  char* ansi = Utf8ToAnsi(text, &len);
  if (!ansi) return dest;
  std::memmove(dest, ansi, static_cast<size_t>(len) + 1);
  HeapFree(GetProcessHeap(), 0, ansi);
  return dest;
}

char* TakeTextCopy(const char* text, char** cursor, char* dest) {
  if (!cursor) return dest;
  if (!*cursor) *cursor = StrDupEx(text, 0);
  if (!dest) return *cursor;
  // When no copy could be had, dest still receives an empty text.
  const char* copy = *cursor ? *cursor : "";
  std::memmove(dest, copy, std::strlen(copy) + 1);
  HeapFree(GetProcessHeap(), 0, *cursor);
  *cursor = nullptr;
  return dest;
}

char* NewlinesToBreakTags(char* text) {
  // The pair must go first. Replacing "\n" first would turn "a\r\nb" into "a\r[br]b" and leave the
  // carriage return behind.
  StrReplaceAll(text, "\r\n", "[br]", TRUE);
  StrReplaceAll(text, "\n", "[br]", TRUE);
  return text;
}

void StdStrReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  // An empty pattern is found at every position, so the loop below would never end.
  if (pattern.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != std::string::npos) {
    text.replace(pos, pattern.size(), replacement);
    // Stepping over the inserted text keeps a replacement that contains the pattern, such as "a"
    // to "aa", from being replaced again.
    pos += replacement.size();
  }
}

void StdStrEraseChars(std::string& text, const char* set) {
  if (!set || !*set) return;
  std::string kept;
  kept.reserve(text.size());
  // strchr also finds the set's own terminator, so zero bytes inside the text are tested first and
  // kept.
  for (char c : text)
    if (!c || !std::strchr(set, c)) kept += c;
  text.swap(kept);
}

int SignWithDeadZone(float value) {
  double scaled = static_cast<double>(value) * 1000.0;
  // Magnitudes below 0.001 count as zero: 0.0005 scales to 0.5 and gives 0, while -0.002 scales to
  // -2 and gives -1. NaN also gives 0.
  if (std::isnan(scaled) || std::fabs(scaled) < 1.0) return 0;
  return scaled < 0 ? -1 : 1;
}

BOOL ParseDateMMDDYYYY(SYSTEMTIME* date, const char* text) {
  if (!date) return FALSE;
  // The date fields are cleared before any check, so a rejected text leaves them zero. The time
  // fields are not touched.
  date->wYear = date->wMonth = date->wDay = date->wDayOfWeek = 0;
  if (!text) return FALSE;
  char copy[11];
  StrCopyN(10, copy, text);
  StrTrimQuotes(copy);
  if (std::strlen(copy) != 10) return FALSE;
  // Returns -1 at the first character that is not a digit. The separators at offsets 2 and 5 are
  // not examined, so "12-31-2024" reads like "12/31/2024".
  auto number = [&](int from, int count) {
    int v = 0;
    for (int i = from; i < from + count; ++i) {
      if (copy[i] < '0' || copy[i] > '9') return -1;
      v = v * 10 + (copy[i] - '0');
    }
    return v;
  };
  int month = number(0, 2), day = number(3, 2), year = number(6, 4);
  if (month < 0 || month > 12 || day < 0 || day >= 32 || year < 0) return FALSE;
  date->wMonth = static_cast<WORD>(month);
  date->wDay = static_cast<WORD>(day);
  date->wYear = static_cast<WORD>(year);
  date->wDayOfWeek = static_cast<WORD>(DayOfWeek(month, year, day));
  return TRUE;
}

char* GetMacroVariableCopy(const char* name) {
  if (!name) return nullptr;
  if (*name == '!') ++name;
  if (!*name) return nullptr;
  LLList* list = GlobalVariableList();
  char* copy = nullptr;
  LLListLock(list);
  LONG count = LLListCount(list);
  for (LONG i = 0; i < count && !copy; ++i) {
    LLITEM* item = LLListGetItemRecord(list, i);
    // The parameter is copied as narrow text below, so items whose parameter is a BSTR are passed
    // over.
    if (!item || !(item->type & LLITEM_TEXT) || (item->type & LLITEM_PARAM_BSTR) || !item->data) continue;
    const char* key = static_cast<const char*>(item->data);
    if (*key == '!') ++key;
    if (std::strcmp(key, name) == 0) copy = StrDupEx(static_cast<const char*>(item->param), 0);
  }
  LLListUnlock(list);
  return copy;
}

void* LLListFindParamByKey(const char* key, LLList* list) {
  if (!key || !list) return nullptr;
  void* param = nullptr;
  LLListLock(list);
  LONG count = LLListCount(list);
  for (LONG i = 0; i < count; ++i) {
    LLITEM* item = LLListGetItemRecord(list, i);
    if (!item || !(item->type & LLITEM_TEXT) || !item->data) continue;
    if (StrCompareNoCase(static_cast<const char*>(item->data), key) == 0) {
      // The list keeps ownership of the parameter. The pointer is good only while the item stays
      // in the list with this parameter.
      param = item->param;
      break;
    }
  }
  LLListUnlock(list);
  return param;
}

LONG LLListHolderFind(LLListHolder* holder, const void* data) {
  if (!holder) return -1;
  // A length of 0 makes LLListFind compare the stored pointer itself, not the bytes it points to.
  return LLListFind(holder->list, data, 0, 0);
}

void* LLListHolderGetItem(LLListHolder* holder, LONG index, BOOL itemFlag) {
  if (!holder) return nullptr;
  return LLListGetItem(holder->list, index, itemFlag);
}

void SetTimedCacheList(LLList* cache) { g_timedCache.store(cache); }

void TimedCacheSweepList(LLList* cache) {
  if (!cache) return;
  LLListLock(cache);
  // The count is read again on each turn because removals shrink the list. The lock taken above is
  // held by this thread, so the nested list calls can enter it again.
  for (LONG i = 0; i < LLListCount(cache);) {
    LLITEM* item = LLListGetItemRecord(cache, i);
    if (!item || !IsLLItem(item) || item->lifetime == -1) {
      ++i;
      continue;
    }
    // An item with tick 1000 and lifetime 5000 goes once the elapsed time reaches 5000. Other
    // negative lifetimes are kept just as -1 is.
    if (item->lifetime >= 0 && GetElapsedTicks(item->tick) >= static_cast<DWORD>(item->lifetime)) {
      LLListRemoveAt(cache, i);  // look at the same position again
      continue;
    }
    ++i;
  }
  LLListUnlock(cache);
}

void TimedCacheSweep(HWND, UINT, UINT_PTR, DWORD) { TimedCacheSweepList(g_timedCache.load()); }
