// Text encodings: conversions between ANSI (Windows-1252), UTF-16 and UTF-8,
// file texts normalised by their byte-order mark, Latin-1 accent folding, the
// plain-text test of deciphered fields and C-style escaping.
//
// Every conversion returns a new zero-filled process-heap text (free it with
// HeapFree) or null for a null input. Invalid UTF-8 becomes U+FFFD (and '?' in
// ANSI); characters outside 1252 become '?'.
#pragma once
#include <plat/types.h>

WCHAR* AnsiToWide(const char* text, size_t spare);
char* WideToAnsi(const WCHAR* wide, size_t spare);
char* WideToAnsiLen(const WCHAR* wide, LONG* length, size_t spare);
// Into a caller buffer of size bytes (cleared first), cut to size - 1
// characters; an empty or null input gives "".
char* WideToAnsiBuffer(size_t size, const WCHAR* wide, char* buffer);
// Lengths out are without the terminator (may be null).
WCHAR* Utf8ToWide(const char* text, LONG* length);
char* WideToUtf8(const WCHAR* wide, LONG* length, size_t spare);
char* Utf8ToAnsi(const char* text, LONG* length);
char* AnsiToUtf8(const char* text, LONG* length, size_t spare);
// Allocated with CoTaskMemAlloc (4 bytes per character and 2); the receiver
// frees it with CoTaskMemFree.
WCHAR* AnsiToWideCoTask(const char* text);

// Codes of DetectBOM and of the file-text conversions; the high bit says
// that a mark was found.
constexpr DWORD kBomNone = 0;
constexpr DWORD kBomUtf8 = 2;
constexpr DWORD kBomUtf16LE = 4;
constexpr DWORD kBomUtf16BE = 8;
constexpr DWORD kBomFound = 0x80000000u;

// 2 for EF BB BF, 8 for FE FF, 4 for FF FE, 0 otherwise (reads at most the
// first three bytes of a NUL-terminated text).
DWORD DetectBOM(const BYTE* text);

// Turns a file's bytes (a process-heap block of *size bytes) into UTF-8. A
// UTF-8 mark is removed in place (0x80000002); UTF-16 little-endian
// (0x80000004) and big-endian (0x80000008) texts are converted; without a
// mark, UTF-16 by IsTextUnicode is converted (4), else the bytes are taken as
// ANSI and converted (0). A converted text replaces the block (the old one is
// freed) and *size is updated.
DWORD TextToUtf8(BYTE** buffer, DWORD* size);
// The same into ANSI; unmarked non-UTF-16 bytes stay unchanged (0).
DWORD TextToAnsi(BYTE** buffer, DWORD* size);
// Well-formed UTF-8 (no overlong forms, no surrogates) without NUL bytes.
BOOL IsUtf8Text(const BYTE* bytes, DWORD size);
// A file's text made UTF-8 by its byte-order mark or its content: unmarked
// well-formed UTF-8 (as written on Linux) stays as it is (0); anything else
// goes through TextToUtf8, so unmarked ANSI text is converted.
DWORD FileTextToUtf8(BYTE** buffer, DWORD* size);
// The same into UTF-16 little-endian without a mark (two zero bytes after the
// text): UTF-8 mark 0x80000002, FF FE 0x80000004, FE FF 0x80000008, unmarked
// UTF-16 by IsTextUnicode 4 (unchanged), else ANSI 0. *size is in bytes on
// entry; afterwards it counts UTF-16 characters for a text converted from
// UTF-8 (0x80000002) and bytes for every other result.
DWORD ConvertTextBufferToUnicode(BYTE** buffer, DWORD* size);
// Flag 1 TextToAnsi; else flag 2 TextToUtf8; else flag 4 without flag 8
// ConvertTextBufferToUnicode; otherwise nothing and 0.
DWORD ConvertTextEncoding(DWORD* size, BYTE** buffer, DWORD flags);

// Replaces each accented Latin-1 letter by its plain letter, in place.
char* FoldAccents(char* text);
// True when every byte is 7-bit or one of the accented letters of Portuguese
// and the signs A9 and AE.
BOOL IsPlainTextBuffer(DWORD length, const BYTE* bytes);
// Backslash, CR, LF, tab, double and single quote: with the count flag the
// number of occurrences; else each is escaped in place (room for one extra
// character per occurrence) and the result is 0.
int StrEscapeC(char* text, BOOL count);
