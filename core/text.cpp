// Text helpers: searches, in-place edits, heap copies and formatting.
#include "core/text.h"

#include "core/heap.h"
#include "core/record.h"

#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/strfmt.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Searches, edits, copies and formats zero-terminated text, with small functions built on a few
// shared ones. Searches by pointer return a place in the caller's own text, or null, and several
// can skip quoted stretches, where a backslash before a quote takes away its meaning. In-place
// edits that lengthen the text get no buffer size and rely on the caller for room. The buffer
// functions reallocate and write the new pointer back through their arguments, while the
// duplicating and allocating ones return new heap blocks.
bool InSet(char c, const char* set, BOOL caseSensitive) {
  for (const char* s = set; *s; ++s)
    if (CharEqual(*s, c, caseSensitive)) return true;
  return false;
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// Case-insensitive prefix test of needle at text.
bool StartsNoCase(const char* text, const char* needle) {
  // Text that ends early stops the loop, because its terminator differs from the needle character,
  // so nothing past it is read. An empty needle matches.
  for (; *needle; ++needle, ++text)
    if (AsciiUpper(*text) != AsciiUpper(*needle)) return false;
  return true;
}

char* Mutable(const char* p) { return const_cast<char*>(p); }

// Deletes one character at p in place.
void DeleteAt(char* p) { std::memmove(p, p + 1, std::strlen(p + 1) + 1); }

}  // namespace

// ---------------------------------------------------------------- searching

BOOL CharEqual(char a, char b, BOOL caseSensitive) {
  return caseSensitive ? a == b : AsciiUpper(a) == AsciiUpper(b);
}

char* StrFind(const char* needle, const char* text) {
  if (!needle || !text) return nullptr;
  return Mutable(std::strstr(text, needle));
}

char* StrFindNoCase(const char* text, const char* needle) {
  if (!text || !needle) return nullptr;
  for (const char* p = text;; ++p) {
    if (StartsNoCase(p, needle)) return Mutable(p);
    if (!*p) return nullptr;
  }
}

char* StrFindChar(char c, const char* text, BOOL caseSensitive) {
  if (!text) return nullptr;
  for (const char* p = text; *p; ++p)
    if (CharEqual(*p, c, caseSensitive)) return Mutable(p);
  return nullptr;
}

char* StrFindCharNoCase(char c, const char* text) { return StrFindChar(c, text, FALSE); }

char* StrFindNthChar(const char* text, char c, int n, BOOL caseSensitive) {
  if (!text || n < 1) return nullptr;
  // n drops only on a match: in a,b,c the second comma is found at index 3.
  for (const char* p = text; *p; ++p)
    if (CharEqual(*p, c, caseSensitive) && --n == 0) return Mutable(p);
  return nullptr;
}

int StrCountChar(const char* text, char c, BOOL caseSensitive) {
  if (!text) return 0;
  int count = 0;
  for (const char* p = text; *p; ++p)
    if (CharEqual(*p, c, caseSensitive)) ++count;
  return count;
}

char* StrFindCharOutsideQuotes(const char* set, const char* text, BOOL caseSensitive, BOOL quotes) {
  if (!set || !text) return nullptr;
  bool inQuotes = false;
  for (const char* p = text; *p; ++p) {
    // An unescaped quote flips the state and is not itself compared with set. Without a closing
    // quote the rest of the text counts as quoted.
    if (quotes && *p == '"' && (p == text || p[-1] != '\\')) {
      inQuotes = !inQuotes;
      continue;
    }
    if (!inQuotes && InSet(*p, set, caseSensitive)) return Mutable(p);
  }
  return nullptr;
}

char* StrFindOneCharOutsideQuotes(char c, const char* text, BOOL caseSensitive, BOOL quotes) {
  const char set[2] = {c, '\0'};
  if (!c) return nullptr;
  return StrFindCharOutsideQuotes(set, text, caseSensitive, quotes);
}

WCHAR* WStrFindCharOutsideQuotes(BOOL caseSensitive, const WCHAR* set, const WCHAR* text, BOOL doubleQuotes,
                                 BOOL singleQuotes) {
  if (!set || !text) return nullptr;
  auto fold = [&](WCHAR c) -> WCHAR {
    return (!caseSensitive && c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - 32) : c;
  };
  // Holds the quote that opened the stretch, so the other kind inside it is plain content: with
  // both kinds on, in "it's;";x the apostrophe opens nothing and the second semicolon is found.
  WCHAR open = 0;
  for (const WCHAR* p = text; *p; ++p) {
    bool escaped = p != text && p[-1] == u'\\';
    if (!escaped && ((*p == u'"' && doubleQuotes) || (*p == u'\'' && singleQuotes))) {
      if (!open) {
        open = *p;
        continue;
      }
      if (open == *p) {
        open = 0;
        continue;
      }
    }
    if (open) continue;
    for (const WCHAR* s = set; *s; ++s)
      if (fold(*s) == fold(*p)) return const_cast<WCHAR*>(p);
  }
  return nullptr;
}

WCHAR* WStrFindOneCharOutsideQuotes(BOOL caseSensitive, WCHAR c, const WCHAR* text, BOOL doubleQuotes,
                                    BOOL singleQuotes) {
  const WCHAR set[2] = {c, 0};
  if (!c) return nullptr;
  return WStrFindCharOutsideQuotes(caseSensitive, set, text, doubleQuotes, singleQuotes);
}

ptrdiff_t StdStrFindOutsideQuotes(const char* set, const std::string& text) {
  if (!set) return -1;
  char open = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool escaped = i > 0 && text[i - 1] == '\\';
    if (!escaped && (c == '"' || c == '\'')) {
      if (!open) {
        open = c;
        continue;
      }
      if (open == c) {
        open = 0;
        continue;
      }
    }
    // strchr also matches the terminator of set, so the test of c keeps a zero byte inside the
    // string from counting as a hit. With a comma as set, 'a,b',c gives 5.
    if (!open && c && std::strchr(set, c)) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

char* StrFindTextOutsideQuotesNoCase(const char* text, const char* needle, BOOL quotes) {
  if (!text || !needle) return nullptr;
  bool inQuotes = false;
  for (const char* p = text;; ++p) {
    if (quotes && *p == '"' && (p == text || p[-1] != '\\')) {
      inQuotes = !inQuotes;
    } else if (!inQuotes && StartsNoCase(p, needle)) {
      return Mutable(p);
    }
    if (!*p) return nullptr;
  }
}

char* StrFindTextCase(const char* text, const char* needle) { return StrFind(needle, text); }

char* StrFindListItem(const char* list, const char* name, BOOL caseSensitive) {
  if (!list || !name || !*name) return nullptr;
  const char* hit = caseSensitive ? StrFind(name, list) : StrFindNoCase(list, name);
  if (!hit) return nullptr;
  if (hit != list && !std::strchr(" ,;", hit[-1])) return nullptr;
  const char* end = hit + std::strlen(name);
  if (*end && !std::strchr(" ,:;=", *end)) return nullptr;
  // The result points just past the name, at what follows it: looking for b in a=1;b=2 returns the
  // place of =2.
  return Mutable(end);
}

char* StrEnd(const char* text) { return text ? Mutable(text + std::strlen(text)) : nullptr; }

// ---------------------------------------------------------------- in-place edits

char* StrDeleteFirstChar(char* text) {
  if (text && *text) DeleteAt(text);
  return text;
}

char* StrInsertAt(char* position, const char* insert, size_t length) {
  // The tail, terminator included, moves up before insert is written over its old place. The
  // buffer needs length spare bytes, and insert must not lie in the moved text.
  std::memmove(position + length, position, std::strlen(position) + 1);
  std::memcpy(position, insert, length);
  return position;
}

char* StrPrependUnchecked(const char* prefix, char* text) { return StrInsertAt(text, prefix, std::strlen(prefix)); }

char* StrPrepend(const char* prefix, char* text) {
  if (!prefix || !text || !*prefix) return text;
  return StrPrependUnchecked(prefix, text);
}

char* StrAppendInt(char* text, int number) {
  if (!text) return nullptr;
  // Can add up to 11 characters, as for -2147483648, and the buffer must have room for them.
  std::sprintf(text + std::strlen(text), "%d", number);
  return text;
}

int StrReplaceAll(char* text, const char* find, const char* replacement, BOOL caseSensitive) {
  if (!text || !find || !*find) return 0;
  if (!replacement) replacement = "";
  if (std::strcmp(find, replacement) == 0) return 0;
  size_t findLen = std::strlen(find), replLen = std::strlen(replacement);
  int count = 0;
  char* p = text;
  for (;;) {
    char* hit = caseSensitive ? StrFind(find, p) : StrFindNoCase(p, find);
    if (!hit) break;
    // The tail moves first, by the difference in length, so a longer replacement needs spare room
    // in text: replacing a with aa turns aba into aabaa, two bytes longer, and returns 2.
    std::memmove(hit + replLen, hit + findLen, std::strlen(hit + findLen) + 1);
    std::memcpy(hit, replacement, replLen);
    p = hit + replLen;  // search on after the inserted replacement
    ++count;
  }
  return count;
}

char* StrReplaceChar(char replacement, char* text, char c) {
  if (!text || !c || c == replacement) return text;
  char* w = text;
  for (char* r = text; *r; ++r) {
    if (*r == c) {
      // A zero replacement deletes c instead, since writing it would end the text there.
      if (replacement) *w++ = replacement;
    } else {
      *w++ = *r;
    }
  }
  *w = '\0';
  return text;
}

char* StrCollapseDoubledChar(char c, char* text) {
  if (!text || !c) return text;
  char* w = text;
  // Compares with the last character kept, so a whole run shrinks to one: with a slash as c,
  // a//b///c becomes a/b/c.
  for (char* r = text; *r; ++r)
    if (!(*r == c && w != text && w[-1] == c)) *w++ = *r;
  *w = '\0';
  return text;
}

char* StrStripCharOutsideQuotes(char* text, char c, BOOL collapse) {
  if (!text || !c) return text;
  bool inQuotes = false;
  char* w = text;
  for (char* r = text; *r; ++r) {
    // r[-1] can be read although the text is rewritten in place: w never passes r, so that byte
    // still holds its first value.
    if (*r == '"' && (r == text || r[-1] != '\\')) inQuotes = !inQuotes;
    // When collapsing, a character goes only if the same one follows, which keeps the last of a
    // run and leaves single ones alone.
    if (!inQuotes && *r == c && (!collapse || r[1] == c)) continue;
    *w++ = *r;
  }
  *w = '\0';
  return text;
}

char* StrCollapseBlanks(char* text) { return StrStripCharOutsideQuotes(text, ' ', TRUE); }

char* StrKeepAlnum(char* text) {
  if (!text) return text;
  char* w = text;
  for (char* r = text; *r; ++r) {
    char c = *r;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) *w++ = c;
  }
  *w = '\0';
  return text;
}

char* StrTrimChar(char* text, char c) {
  if (!text || !c) return text;
  // The end is cut first, so text made only of c is already empty when the front is scanned; c is
  // not zero, so that scan stops at the terminator.
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == c) text[--n] = '\0';
  size_t start = 0;
  while (text[start] == c) ++start;
  if (start) std::memmove(text, text + start, n - start + 1);
  return text;
}

char* StrTrim(char* text) {
  if (!text) return text;
  size_t n = std::strlen(text);
  while (n > 0 && IsBlankOrTab(text[n - 1])) text[--n] = '\0';
  size_t start = 0;
  while (IsBlankOrTab(text[start])) ++start;
  if (start) std::memmove(text, text + start, n - start + 1);
  return text;
}

char* StrTrimQuotes(char* text) {
  if (!StrTrim(text)) return text;
  size_t n = std::strlen(text);
  auto isQuote = [](char c) { return c == '"' || c == '\''; };
  if (n >= 2 && isQuote(text[0]) && isQuote(text[n - 1])) {
    text[n - 1] = '\0';
    // Moves n - 1 bytes, the inner text with its new terminator: 4 bytes for a quoted abc. The
    // length test above leaves a lone quote in place.
    std::memmove(text, text + 1, n - 1);
  }
  return text;
}

char* StrNormalizeBlanks(char* text) {
  if (!StrTrim(text)) return text;
  StrStripCharOutsideQuotes(text, ' ', TRUE);
  // Spaces and tabs are collapsed in separate passes, so a space next to a tab stays as two
  // characters.
  StrStripCharOutsideQuotes(text, '\t', TRUE);
  return text;
}

void StrCopyCut(char* dest, size_t destSize, const std::string& text) {
  // destSize must be at least 1: it is unsigned, so 0 - 1 would wrap to a huge limit.
  const size_t n = text.size() < destSize - 1 ? text.size() : destSize - 1;
  std::memcpy(dest, text.data(), n);
  dest[n] = 0;
}

char* StrCopyFirstLine(char* dest, size_t destSize, const char* text) {
  // Null or empty text leaves dest as it was, so a caller that reads dest afterwards must have set
  // it before.
  if (!dest || !text || !*text || destSize == 0) return dest;
  size_t w = 0;
  for (const char* p = text; *p && *p != '\n' && w + 1 < destSize; ++p)
    if (*p != '\r') dest[w++] = *p;
  dest[w] = '\0';
  return dest;
}

char* StrBufferReplaceSpan(char** text, LONG* length, LONG position, LONG oldLength, const char* newText,
                           LONG newLength) {
  if (!text || !*text || !length || position < 0 || oldLength < 0 || newLength < 0 || *length < 0 ||
      position > *length || oldLength > *length - position || (newLength > 0 && !newText))
    return nullptr;
  LONG oldTotal = *length;
  LONG newTotal = oldTotal - oldLength + newLength;
  char* buf = *text;
  if (newTotal > oldTotal) {
    // Only growth reallocates. The block may move, so newText must not point into it, and the
    // caller's older pointers into it no longer hold.
    buf = static_cast<char*>(HeapReAllocZero(buf, static_cast<SIZE_T>(newTotal) + 1));  // new length + 3
    *text = buf;
  }
  // With abcdef, position 2, oldLength 3 and newText X, newTotal is 4: the tail f moves from index
  // 5 to 3, X goes to index 2, and the returned pointer is at f.
  std::memmove(buf + position + newLength, buf + position + oldLength,
               static_cast<size_t>(oldTotal - position - oldLength));
  if (newLength) std::memcpy(buf + position, newText, static_cast<size_t>(newLength));
  buf[newTotal] = '\0';
  *length = newTotal;
  return buf + position + newLength;
}

WCHAR* WStrBufferAppendChar(LONG* capacity, WCHAR** text, LONG* length, WCHAR c) {
  if (!capacity || !text || !length || *length < 0) return nullptr;
  // Room is needed for the character and the terminator: at capacity 10, length 8 still fits,
  // while length 9 grows the block.
  if (!*text || *length + 1 >= *capacity) {
    LONG grown = *capacity + 1024;
    if (grown < *length + 2) grown = *length + 2;
    auto* block = static_cast<WCHAR*>(HeapReAllocZero(*text, static_cast<SIZE_T>(grown) * sizeof(WCHAR)));
    *text = block;
    *capacity = grown;
  }
  (*text)[(*length)++] = c;
  (*text)[*length] = 0;
  return *text;
}

// ---------------------------------------------------------------- copies

char* StrDupEx(const char* text, size_t spare) {
  if (!text) text = "";
  size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(HeapAllocZero(n + spare + 1));
  // The terminator is not copied; it comes from the zeroed block, as do the spare bytes meant for
  // later edits in place.
  std::memcpy(copy, text, n);
  return copy;
}

void* MemDupBytes(const void* bytes, size_t n) {
  if (!bytes) return nullptr;
  void* copy = HeapAllocZero(n + 1);  // n + 3 bytes
  std::memcpy(copy, bytes, n);
  return copy;
}

// buffer must hold n + 1 bytes. All of them are written either way, as strncpy fills up with zeros
// after a shorter text.
char* StrCopyN(size_t n, char* buffer, const char* text) {
  if (!buffer) return buffer;
  if (!text) {
    std::memset(buffer, 0, n + 1);
    return buffer;
  }
  std::strncpy(buffer, text, n);
  buffer[n] = '\0';
  return buffer;
}

char* StrFormatAllocV(va_list args, size_t spare, const char* format) {
  if (!format) return nullptr;
  va_list ap;
  // Measuring uses up a va_list, so each pass works on its own copy and the caller's args stays
  // usable.
  va_copy(ap, args);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  if (n < 0) return nullptr;
  auto* text = static_cast<char*>(HeapAllocZero(static_cast<size_t>(n) + spare + 1));
  va_copy(ap, args);
  std::vsnprintf(text, static_cast<size_t>(n) + 1, format, ap);
  va_end(ap);
  return text;
}

char* StrFormatAlloc(size_t spare, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = StrFormatAllocV(ap, spare, format);
  va_end(ap);
  return text;
}

WCHAR* WStrFormatAllocV(va_list args, size_t spare, const WCHAR* format) {
  if (!format) return nullptr;
  // args itself is handed on, so unlike with StrFormatAllocV the caller must not read from it
  // afterwards.
  std::u16string s = plat::VFormatW(format, args);
  WCHAR* text = HeapAllocWide(s.size() + spare);
  std::memcpy(text, s.data(), s.size() * sizeof(WCHAR));
  return text;
}

WCHAR* WStrFormatAlloc(size_t spare, const WCHAR* format, ...) {
  va_list ap;
  va_start(ap, format);
  WCHAR* text = WStrFormatAllocV(ap, spare, format);
  va_end(ap);
  return text;
}

WCHAR* WStrAppendFormat(WCHAR* text, const WCHAR* format, ...) {
  if (!text || !format) return text;
  va_list ap;
  va_start(ap, format);
  // Formatting is complete before the buffer is touched, so text may be one of its own arguments.
  // The cut below limits the addition to 4095 characters, and text needs room for them and a
  // terminator.
  std::u16string s = plat::VFormatW(format, ap);
  va_end(ap);
  if (s.size() > 4095) s.resize(4095);
  WCHAR* end = text;
  while (*end) ++end;
  std::memcpy(end, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
  return text;
}

// ---------------------------------------------------------------- formatting

char* FormatNumberGrouped(double number, char* buffer, size_t size) {
  if (!buffer || size == 0) return buffer;
  buffer[0] = '\0';
  char value[400];
  // The largest double has 309 digits before the point, which value can hold; infinity and NaN
  // leave buffer empty.
  if (!std::isfinite(number) || std::snprintf(value, sizeof value, "%.3f", number) >= static_cast<int>(sizeof value))
    return buffer;
  // No decimals, groups of three and fixed separators, so the user's regional settings play no
  // part: 1234567.891 becomes 1,234,568.
  NUMBERFMTA f{0, 1, 3, const_cast<char*>(","), const_cast<char*>("."), 1};
  int need = GetNumberFormatA(1033, 0, value, &f, nullptr, 0);
  if (need <= 0) return buffer;
  std::vector<char> out(static_cast<size_t>(need));
  GetNumberFormatA(1033, 0, value, &f, out.data(), need);
  StrCopyN(std::min(size - 1, static_cast<size_t>(need - 1)), buffer, out.data());
  return buffer;
}

// buffer must hold 64 characters, the size passed on here.
char* FormatByteSize(char* buffer, LONGLONG size) { return StrFormatByteSize64A(size, buffer, 64); }

// ---------------------------------------------------------------- predicates

BOOL IsEmptyString(const char* text) { return !text || !*text; }

// Windows uses both values for failure: CreateFile returns INVALID_HANDLE_VALUE, CreateEvent
// returns null.
BOOL IsValidHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// The cast turns -1 into the all-ones INVALID_SOCKET; 0 is refused too, so a zero-filled field
// counts as no socket.
BOOL IsValidSocket(uintptr_t socket) { return socket != 0 && socket != static_cast<uintptr_t>(-1); }

BOOL IsValidPointerNonNull(const void* pointer) {
  if (!pointer) return FALSE;
  return QORIsValidPointer(pointer, 1);
}
