// Number, byte-size, GUID and UTF-16 formatting helpers.
#pragma once
#include <plat/types.h>

#include <cstdarg>
#include <string>

using LCID = DWORD;

struct NUMBERFMTA {
  UINT NumDigits;      // digits after the decimal separator
  UINT LeadingZero;    // 1: "0.5", 0: ".5"
  UINT Grouping;       // group sizes as decimal digits, the last repeats: 3, 32; 0 none
  LPSTR lpDecimalSep;
  LPSTR lpThousandSep;
  UINT NegativeOrder;  // 0 "(1.1)", 1 "-1.1", 2 "- 1.1", 3 "1.1-", 4 "1.1 -"
};

// Formats a decimal number text ("-?digits(.digits)?") with the given format,
// rounding half up to NumDigits. Only locale 1033 data is known: a null format
// uses 2 digits, leading zero, groups of 3, "." and ",", order 1; flags must be
// 0. Returns the characters written including the terminator; a size of 0
// returns the size needed; a short buffer fails with 122; bad input with 87.
int GetNumberFormatA(LCID locale, DWORD flags, LPCSTR value, const NUMBERFMTA* format, LPSTR out, int outSize);

// "%d bytes" below 1024, else three significant digits with KB, MB, GB, TB, PB
// or EB (1024 based, the decimals cut, not rounded). The text is cut to
// bufSize - 1 characters. Returns buf (null for a null buffer or size 0).
LPSTR StrFormatByteSize64A(LONGLONG size, LPSTR buf, UINT bufSize);

using RPC_STATUS = LONG;
using RPC_CSTR = unsigned char*;
using UUID = GUID;
#define RPC_S_OK 0
#define RPC_S_OUT_OF_MEMORY 14
#define RPC_S_INVALID_ARG 87

// Lower-case "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" without braces, in a new
// string freed with RpcStringFreeA.
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text);
// As on Windows: frees a string of UuidToStringA and clears the pointer.
RPC_STATUS RpcStringFreeA(RPC_CSTR* text);

namespace plat {
// Writes a GUID as 36 characters and a terminator into out (37 bytes);
// upper case when asked.
void GuidToText(const GUID& guid, char* out, bool upperCase);

// printf into UTF-16 with the Windows wide rule: %s and %ls take a wide
// string, %S and %hs a narrow (1252) one; %c takes a wide character, %C and
// %hc a narrow one. Integer lengths follow Windows: none and l are 32-bit,
// ll and I64 64-bit, I, z and t pointer-sized. %n is not supported (output
// stops there).
std::u16string VFormatW(const WCHAR* format, va_list args);
std::u16string FormatW(const WCHAR* format, ...);
}  // namespace plat
