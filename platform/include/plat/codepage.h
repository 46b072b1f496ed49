// Code pages and conversions between byte text and UTF-16.
// The ANSI and OEM code pages are both Windows-1252 here (our own table);
// UTF-8 is 65001. No best-fit mappings exist: a character outside 1252 always
// becomes the default character.
#pragma once
#include <plat/types.h>

#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_WINANSI 1252u
#define CP_OEM850 850u
#define CP_UTF16LE 1200u
#define CP_UTF8 65001u

#define MB_PRECOMPOSED 0x1u
#define MB_COMPOSITE 0x2u
#define MB_USEGLYPHCHARS 0x4u
#define MB_ERR_INVALID_CHARS 0x8u

#define WC_COMPOSITECHECK 0x200u
#define WC_DISCARDNS 0x10u
#define WC_SEPCHARS 0x20u
#define WC_DEFAULTCHAR 0x40u
#define WC_ERR_INVALID_CHARS 0x80u
#define WC_NO_BEST_FIT_CHARS 0x400u

#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004u
#endif

#define MAX_LEADBYTES 12
#define MAX_DEFAULTCHAR 2

struct CPINFO {
  UINT MaxCharSize;
  BYTE DefaultChar[MAX_DEFAULTCHAR];
  BYTE LeadByte[MAX_LEADBYTES];
};

// Always 1252 (start-up refuses a UTF-8 ANSI code page).
UINT GetACP();
// Always 850; its conversions use the 1252 table here.
UINT GetOEMCP();
// True for 0 (ACP), 1 (OEMCP), 1252, 850, 1200 and 65001.
BOOL IsValidCodePage(UINT codePage);
// Known pages as IsValidCodePage; fails with 87 otherwise.
BOOL GetCPInfo(UINT codePage, CPINFO* info);

// As on Windows for CP_ACP, CP_OEMCP, 1252, 850 and 65001: srcLen -1 counts the
// terminator; dstLen 0 returns the size needed; a short buffer receives the
// whole characters that fit and the call fails with 122. The five undefined
// 1252 bytes map to U+0081, U+008D, U+008F, U+0090, U+009D. Invalid UTF-8
// becomes U+FFFD per maximal ill-formed subsequence, or fails with 1113 under
// MB_ERR_INVALID_CHARS.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR src, int srcLen, LPWSTR dst, int dstLen);

// As on Windows for the same code pages. Lone surrogates become U+FFFD in
// UTF-8 (or fail with 1113 under WC_ERR_INVALID_CHARS); defaultChar or
// usedDefault with UTF-8 fails with 87. For 1252 an unmappable character (a
// surrogate pair counts as one) becomes defaultChar or '?' and sets
// *usedDefault; there is no best-fit mapping.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR src, int srcLen, LPSTR dst, int dstLen,
                        LPCSTR defaultChar, BOOL* usedDefault);

#define IS_TEXT_UNICODE_ASCII16 0x0001
#define IS_TEXT_UNICODE_REVERSE_ASCII16 0x0010
#define IS_TEXT_UNICODE_STATISTICS 0x0002
#define IS_TEXT_UNICODE_REVERSE_STATISTICS 0x0020
#define IS_TEXT_UNICODE_CONTROLS 0x0004
#define IS_TEXT_UNICODE_REVERSE_CONTROLS 0x0040
#define IS_TEXT_UNICODE_SIGNATURE 0x0008
#define IS_TEXT_UNICODE_REVERSE_SIGNATURE 0x0080
#define IS_TEXT_UNICODE_ILLEGAL_CHARS 0x0100
#define IS_TEXT_UNICODE_ODD_LENGTH 0x0200
#define IS_TEXT_UNICODE_NULL_BYTES 0x1000
#define IS_TEXT_UNICODE_UNICODE_MASK 0x000F
#define IS_TEXT_UNICODE_REVERSE_MASK 0x00F0
#define IS_TEXT_UNICODE_NOT_UNICODE_MASK 0x0F00
#define IS_TEXT_UNICODE_NOT_ASCII_MASK 0xF000

// A small subset of the Windows heuristic: true for a UTF-16LE byte-order mark
// (IS_TEXT_UNICODE_SIGNATURE), or for an even size of at least 2 where at
// least half of the odd-position bytes are 0 and at most a tenth of the
// even-position bytes are 0 (IS_TEXT_UNICODE_STATISTICS). FE FF reports
// IS_TEXT_UNICODE_REVERSE_SIGNATURE and answers false; an odd size reports
// IS_TEXT_UNICODE_ODD_LENGTH. *result (when given) selects the tests on input
// (0 means all) and receives the tests that matched.
BOOL IsTextUnicode(const void* buffer, int size, int* result);

namespace plat {
// The UTF-16 code unit of a 1252 byte (undefined bytes map to C1 controls).
WCHAR Cp1252ToWide(BYTE b);
// The 1252 byte of a UTF-16 code unit; false when it has none.
bool WideToCp1252(WCHAR c, BYTE* out);
}  // namespace plat
