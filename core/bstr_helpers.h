// BSTR helpers over the core text conversions.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

// SysFreeString of the BSTR held in the variable, which is then cleared. A null
// address is accepted.
void FreeBSTR(BSTR* text);
// SysAllocString of the text's wide (UTF-16) form; null for a null text.
BSTR AnsiToBSTR(const char* text);
// AnsiToBSTR, also stored into *out (when given; a previous BSTR there is not freed).
BSTR AnsiToBSTROut(const char* text, BSTR* out);
// A new GUID as text without braces, lower case (CoCreateGuid, UuidToString),
// into a buffer of at least 37 bytes; 1 on success, 0 otherwise.
BOOL CreateGuidString(char* buffer);
// A new GUID in its braced upper-case form ("{XXXXXXXX-XXXX-...}", 38
// characters) in a 39-byte process-heap block the caller frees with HeapFree;
// null when no GUID could be made.
char* NewGuidString();
