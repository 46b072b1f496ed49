// VARIANT converters with fixed, forgiving rules, and the heap VARIANT holder.
//
// Every converter takes the VARIANT by value and never fails: a type it does
// not handle gives null, 0 or false. A VARIANT of type VT_BYREF|VT_VARIANT
// (0x400C) is followed to the VARIANT it refers to. Heap texts come from the
// process heap (free with HeapFree).
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include <cstddef>

struct LLITEM;

// From VT_BSTR or a by-reference BSTR: a new ANSI text with room for spare more
// characters (an empty text when the conversion gives nothing); VT_NULL gives an
// empty text; every other type null.
char* VariantToAnsi(VARIANT value, std::size_t spare);
// The same in UTF-8.
char* VariantToUtf8(VARIANT value, std::size_t spare);
// VariantToAnsi; a non-empty text has its variables expanded and is trimmed of
// blanks and tabs at both ends.
char* VariantToExpandedString(std::size_t spare, VARIANT value);
// VariantToAnsi; a non-empty text has its variables expanded and is resolved
// against the protocol table and the loader folder (QORResolvePath); with url
// it is then normalised in place (SmartNormalizePathInPlace). The heap text
// keeps room for spare more characters.
char* VariantToPath(VARIANT value, std::size_t spare, BOOL url);
// VT_I2 to VT_R8, VT_DECIMAL, VT_I1 to VT_UINT.
bool IsNumericVariantType(VARTYPE type);
// Any script number as a 32-bit integer: a text's first 16 characters through
// atoi; small integers sign- or zero-extended; 32-bit integers unchanged; VT_R4
// rounded as an unsigned 32-bit number (0 outside its range); VT_R8 truncated
// to 64 bits (0 when it has no 64-bit form) and cut to the low 32; by-reference
// forms of these numbers followed; every other type 0.
LONG VariantToInt(VARIANT value);
// Texts (and by-reference texts) through atof; small integers and 32-bit integers as signed values (a
// VT_UI4 above 0x7FFFFFFF comes out negative); VT_R8 and VT_R4 as they are;
// VT_BOOL as -1 or 0 (the OLE conversion); by-reference forms of these; else 0.
double VariantToDouble(VARIANT value);
// VT_EMPTY false; VT_BOOL (or a reference to one) when non-zero; texts: "TRUE"
// and "YES" true, "FALSE", "NO" and "" false, any other text true (case
// ignored); other numeric types when their integer value is non-zero; else false.
BOOL VariantToBool(VARIANT value);
// A colour as 0xAABBGGRR: texts "#rrggbb" (alpha 255), "#aarrggbb" or
// "transparent" (0); other types through their integer value; the lowest and
// third bytes of the ARGB value are exchanged.
DWORD VariantToColorBGR(VARIANT value);
// The core colour parser's result with the same byte exchange.
DWORD ParseColorBGR(const char* text);
// Initialises out as VT_BSTR of the text (an empty BSTR for a null or empty
// text); 0 only when out is null.
BOOL VariantFromString(const char* text, VARIANT* out);

// A value kept alive across threads. An IDispatch is parked in the global
// interface table (its cookie kept, the value left empty).
struct VariantHolder {
  VARIANT value;
  DWORD cookie;
};
VariantHolder* VariantDupHeap(VARIANT value);
// Revokes the cookie when there is one, else clears the value; frees the holder.
void VariantHolderFree(VariantHolder* holder);
// VariantHolderFree of a non-null holder: 1; null: 0.
LONG VariantHolderRelease(VariantHolder* holder);

// Destroy callback of list items whose parameter is a heap VARIANT holder.
void LLItemDestroyVariantHolder(LLITEM* item, void* userData);
