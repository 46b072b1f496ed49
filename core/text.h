// Text helpers: searches with case and quote options, in-place edits, heap
// copies and formatting. Network addresses (core/netaddr.h), colours
// (core/color.h), times (core/timetext.h) and small arithmetic
// (core/arith.h) have headers of their own.
//
// Conventions: a null text is treated as empty and yields null, 0 or false;
// "case-insensitive" folds ASCII letters only; in-place operations assume the
// buffer has room for any growth; heap texts come from the process heap
// (zero-filled, with spare room) and are freed with HeapFree.
#pragma once
#include <plat/types.h>

#include <cstdarg>
#include <string>

// ---- Searching (results point into the searched text, or are null) ----

char* StrFind(const char* needle, const char* text);
char* StrFindNoCase(const char* text, const char* needle);
char* StrFindChar(char c, const char* text, BOOL caseSensitive);
char* StrFindCharNoCase(char c, const char* text);
// The n-th occurrence, 1-based; null for n < 1.
char* StrFindNthChar(const char* text, char c, int n, BOOL caseSensitive);
int StrCountChar(const char* text, char c, BOOL caseSensitive);
// First character of the text in the set, outside double quotes with the
// quote flag; a double quote after a backslash neither opens nor closes.
char* StrFindCharOutsideQuotes(const char* set, const char* text, BOOL caseSensitive, BOOL quotes);
char* StrFindOneCharOutsideQuotes(char c, const char* text, BOOL caseSensitive, BOOL quotes);
// Wide forms; either kind of quote can be enabled (inside one kind the other
// is an ordinary character).
WCHAR* WStrFindCharOutsideQuotes(BOOL caseSensitive, const WCHAR* set, const WCHAR* text, BOOL doubleQuotes,
                                 BOOL singleQuotes);
WCHAR* WStrFindOneCharOutsideQuotes(BOOL caseSensitive, WCHAR c, const WCHAR* text, BOOL doubleQuotes,
                                    BOOL singleQuotes);
// Index of the first character of the set outside single and double quotes
// (backslash escapes), or -1.
ptrdiff_t StdStrFindOutsideQuotes(const char* set, const std::string& text);
char* StrFindTextOutsideQuotesNoCase(const char* text, const char* needle, BOOL quotes);
char* StrFindTextCase(const char* text, const char* needle);
// End of the first occurrence of the name when it stands as a list item (at
// the start or after a blank, ',' or ';'; followed by the end, a blank, ',',
// ':', ';' or '='); only the first occurrence is examined.
char* StrFindListItem(const char* list, const char* name, BOOL caseSensitive);
char* StrEnd(const char* text);
BOOL CharEqual(char a, char b, BOOL caseSensitive);

// ---- In-place edits ----

char* StrDeleteFirstChar(char* text);
char* StrPrepend(const char* prefix, char* text);
char* StrPrependUnchecked(const char* prefix, char* text);
// Moves the text at position right by length and copies insert there.
char* StrInsertAt(char* position, const char* insert, size_t length);
char* StrAppendInt(char* text, int number);
// Replaces every occurrence, searching on after each inserted replacement;
// returns the number of replacements (0 for an empty find or when find equals
// the replacement).
int StrReplaceAll(char* text, const char* find, const char* replacement, BOOL caseSensitive);
// A replacement of 0 deletes the character; nothing for c == 0 or c == replacement.
char* StrReplaceChar(char replacement, char* text, char c);
char* StrCollapseDoubledChar(char c, char* text);
char* StrStripCharOutsideQuotes(char* text, char c, BOOL collapse);
char* StrCollapseBlanks(char* text);
char* StrKeepAlnum(char* text);
char* StrTrimChar(char* text, char c);
char* StrTrim(char* text);
char* StrTrimQuotes(char* text);
char* StrNormalizeBlanks(char* text);
// Copies up to the first line feed, dropping carriage returns, cut to
// destSize - 1 characters; an empty text leaves the destination unchanged.
char* StrCopyFirstLine(char* dest, size_t destSize, const char* text);
// Copies text into a fixed field of destSize bytes (at least 1), cut to
// destSize - 1 characters and always terminated.
void StrCopyCut(char* dest, size_t destSize, const std::string& text);
// Replaces oldLength characters at position of a growable heap text with
// newLength characters of newText (reallocated to the new length plus 3 when
// it grows); updates *length and returns the end of the inserted text. Null
// when the span lies outside the text.
char* StrBufferReplaceSpan(char** text, LONG* length, LONG position, LONG oldLength, const char* newText,
                           LONG newLength);
// Appends one character to a heap wide text of *capacity characters, growing
// it by 1024 characters when full.
WCHAR* WStrBufferAppendChar(LONG* capacity, WCHAR** text, LONG* length, WCHAR c);

// ---- Copies and formatting into new heap texts ----

char* StrDupEx(const char* text, size_t spare);
void* MemDupBytes(const void* bytes, size_t n);
// strncpy of at most n characters into a buffer of n + 1 bytes, terminated at
// n; a null text zero-fills it.
char* StrCopyN(size_t n, char* buffer, const char* text);
char* StrFormatAlloc(size_t spare, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* StrFormatAllocV(va_list args, size_t spare, const char* format);
WCHAR* WStrFormatAlloc(size_t spare, const WCHAR* format, ...);
WCHAR* WStrFormatAllocV(va_list args, size_t spare, const WCHAR* format);
// Formats into a temporary of 4096 characters (cut) and appends it.
WCHAR* WStrAppendFormat(WCHAR* text, const WCHAR* format, ...);

// ---- Formatting ----

// Grouped by "." with "," as decimal separator, no decimals; cut to size.
char* FormatNumberGrouped(double number, char* buffer, size_t size);
// Buffer of 64 characters.
char* FormatByteSize(char* buffer, LONGLONG size);

// ---- Small predicates ----

BOOL IsEmptyString(const char* text);
BOOL IsValidHandle(HANDLE handle);
BOOL IsValidSocket(uintptr_t socket);
BOOL IsValidPointerNonNull(const void* pointer);

// ASCII case folding shared by the text helpers.
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
