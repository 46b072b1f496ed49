// VARIANT setters, type tests and conversions used by member callbacks, and
// the byte-string / SAFEARRAY bridge that script sees as arrays.
#pragma once
#include "core/variant.h"  // VariantToInt, IsNumericVariantType

#include <plat/ole.h>
#include <plat/types.h>

#include <cstddef>

// Setters: 0 for a null out VARIANT (nothing done), else VariantInit, the value, 1.
LONG VariantSetBool(VARIANT* out, BOOL flag);                 // VT_BOOL -1 / 0
LONG VariantSetBoolRaw(VARIANT* out, VARIANT_BOOL value);     // VT_BOOL as passed
LONG VariantSetInt(VARIANT* out, LONG value);                 // VT_I4
LONG VariantSetUInt(VARIANT* out, ULONG value);               // VT_UI4
LONG VariantSetDouble(double value, VARIANT* out);            // VT_R8
LONG VariantSetUInt64(VARIANT* out, DWORD high, DWORD low);   // VT_R8 of high:low
LONG VariantSetBSTR(VARIANT* out, const WCHAR* text);         // BSTR copy
LONG VariantSetNull(VARIANT* out);                            // VT_NULL
LONG VariantSetDispatch(VARIANT* out, IDispatch* dispatch);   // added reference; null gives VT_NULL
LONG VariantSetUnknown(VARIANT* out, IUnknown* unknown);      // added reference; null gives VT_NULL
LONG VariantSetByteSafeArray(VARIANT* out, SAFEARRAY* array);     // VT_ARRAY|VT_UI1 owning the array
LONG VariantSetVariantSafeArray(VARIANT* out, SAFEARRAY* array);  // VT_ARRAY|VT_VARIANT owning the array
LONG VariantSetVariantRef(VARIANT* out, VARIANT* target);     // VT_BYREF|VT_VARIANT
LONG VariantCopyInit(VARIANT* out, const VARIANT* source);    // VariantInit, then VariantCopy

void VariantInitCopy(VARIANT* out, const VARIANT* source);
LONG VariantClearValue(VARIANT* value);
LONG VariantInitValue(VARIANT* value);

// Type tests on the 16-bit type word.
bool IsVariantArrayOfVariants(const VARIANT* value);
bool IsVariantEmpty(const VARIANT* value);
bool IsVariantDispatch(const VARIANT* value);
bool IsVariantBool(const VARIANT* value);
bool IsVariantBSTR(const VARIANT* value);

// The dispatch interface of a value (one reference for the caller) or null:
// VT_DISPATCH, a reference to a dispatch or unknown interface (asked for
// IDispatch), a VARIANT reference followed.
IDispatch* VariantGetDispatch(VARIANT value);
// The array of an array value (for a reference to an array, the pointer to
// it); a VARIANT reference is followed; else null.
void* VariantGetArrayPointer(const VARIANT* value);

// A vector of VT_VARIANT with one VT_UI1 per byte of the text up to its NUL.
SAFEARRAY* SafeArrayFromBytes(const char* text);
VARIANT* VariantSetByteArray(const char* text, VARIANT* out);
// Bytes of a one-dimensional VT_VARIANT vector (the low byte of each
// element's integer value) in a zero-filled heap block of count + 3 bytes;
// null unless the value really is such a vector.
BYTE* BytesFromSafeArray(LONG* count, VARIANT value);
// Bytes of a one-dimensional VT_UI1 vector (count + 3 zero-filled bytes), or null.
BYTE* BytesFromByteVector(SAFEARRAY* array, LONG* count);
// Heap copy of a UTF-16 text with room for spare more characters; null for null.
WCHAR* DuplicateWideString(const WCHAR* text, std::size_t spare);
// BSTR "%02d/%02d/%04d %02d:%02d:%02d" (month first) of a FILETIME, in local time with the flag.
LONG VariantSetFileTime(VARIANT* out, BOOL local, DWORD low, DWORD high);
