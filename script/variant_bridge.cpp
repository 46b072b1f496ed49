// VARIANT setters, conversions and the byte-string / SAFEARRAY bridge.
#include "script/variant_bridge.h"

#include "core/heap.h"
#include "core/text.h"
#include "core/textenc.h"
#include "core/timetext.h"
#include "core/variant.h"

#include <plat/heap.h>

#include <cstdint>
#include <cstring>

namespace {

// Returns a pointer into the caller's own VARIANT or one it refers to, so nothing here is owned or
// may be released. A null input gives null, and so does a value that is still a reference after 16
// steps, which keeps a VARIANT that refers to itself from looping forever.
const VARIANT* Follow(const VARIANT* v) {
  // A chain of VARIANT references is followed a bounded number of times.
  for (int i = 0; v && v->vt == (VT_BYREF | VT_VARIANT) && i < 16; ++i) v = v->pvarVal;
  if (v && v->vt == (VT_BYREF | VT_VARIANT)) return nullptr;
  return v;
}

}  // namespace

// ---- setters ----

LONG VariantSetBool(VARIANT* out, BOOL flag) { return VariantSetBoolRaw(out, flag ? VARIANT_TRUE : VARIANT_FALSE); }

// As in the other setters, VariantInit only resets the type and releases nothing, so out must not
// hold a string, array or interface that still needs VariantClear.
LONG VariantSetBoolRaw(VARIANT* out, VARIANT_BOOL value) {
  if (!out) return 0;
  VariantInit(out);
  out->vt = VT_BOOL;
  out->boolVal = value;
  return 1;
}

LONG VariantSetInt(VARIANT* out, LONG value) {
  if (!out) return 0;
  VariantInit(out);
  out->vt = VT_I4;
  out->lVal = value;
  return 1;
}

LONG VariantSetUInt(VARIANT* out, ULONG value) {
  if (!out) return 0;
  VariantInit(out);
  out->vt = VT_UI4;
  out->ulVal = value;
  return 1;
}

LONG VariantSetDouble(double value, VARIANT* out) {
  if (!out) return 0;
  VariantInit(out);
  out->vt = VT_R8;
  out->dblVal = value;
  return 1;
}

// The high half is widened before the shift, as a 32-bit shift would lose it: high 1 and low 5
// give 4294967301.0. A double holds integers exactly up to 2^53; larger values are rounded.
LONG VariantSetUInt64(VARIANT* out, DWORD high, DWORD low) {
  return VariantSetDouble(static_cast<double>((static_cast<uint64_t>(high) << 32) | low), out);
}

LONG VariantSetBSTR(VARIANT* out, const WCHAR* text) {
  if (!out) return 0;
  VariantInit(out);
  out->vt = VT_BSTR;
  // A null text leaves a null BSTR under VT_BSTR, which counts as an empty string; the result is 1
  // even then.
  out->bstrVal = SysAllocString(text);
  return 1;
}

LONG VariantSetNull(VARIANT* out) {
  if (!out) return 0;
  VariantInit(out);
  out->vt = VT_NULL;
  return 1;
}

LONG VariantSetDispatch(VARIANT* out, IDispatch* dispatch) {
  if (!out) return 0;
  VariantInit(out);
  if (!dispatch) {
    out->vt = VT_NULL;
    return 1;
  }
  // The VARIANT gets a reference of its own, which VariantClear gives back; the caller still has
  // to release the one it passed in.
  dispatch->AddRef();
  out->vt = VT_DISPATCH;
  out->pdispVal = dispatch;
  return 1;
}

LONG VariantSetUnknown(VARIANT* out, IUnknown* unknown) {
  if (!out) return 0;
  VariantInit(out);
  if (!unknown) {
    out->vt = VT_NULL;
    return 1;
  }
  unknown->AddRef();
  out->vt = VT_UNKNOWN;
  out->punkVal = unknown;
  return 1;
}

// The array is stored without a copy, so VariantClear on out destroys it and the caller must not
// destroy it as well.
LONG VariantSetByteSafeArray(VARIANT* out, SAFEARRAY* array) {
  if (!out) return 0;
  VariantInit(out);
  out->vt = VT_ARRAY | VT_UI1;
  out->parray = array;
  return 1;
}

LONG VariantSetVariantSafeArray(VARIANT* out, SAFEARRAY* array) {
  if (!out) return 0;
  VariantInit(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return 1;
}

// Only the address is kept: target must outlive out, and clearing out leaves target untouched.
LONG VariantSetVariantRef(VARIANT* out, VARIANT* target) {
  if (!out) return 0;
  VariantInit(out);
  out->vt = VT_BYREF | VT_VARIANT;
  out->pvarVal = target;
  return 1;
}

// A null source leaves out as VT_EMPTY. The two must be different VARIANTs, because out is emptied
// before source is read.
LONG VariantCopyInit(VARIANT* out, const VARIANT* source) {
  if (!out) return 0;
  VariantInit(out);
  if (source) VariantCopy(out, source);
  return 1;
}

void VariantInitCopy(VARIANT* out, const VARIANT* source) {
  if (!out) return;
  VariantInit(out);
  if (source) VariantCopy(out, source);
}

LONG VariantClearValue(VARIANT* value) {
  if (value) VariantClear(value);
  return 1;
}

// Meant for storage that holds no value yet; a VARIANT in use goes through VariantClearValue,
// which frees what it holds.
LONG VariantInitValue(VARIANT* value) {
  if (value) VariantInit(value);
  return 1;
}

// ---- type tests ----

bool IsVariantArrayOfVariants(const VARIANT* v) { return v && v->vt == (VT_ARRAY | VT_VARIANT); }
bool IsVariantEmpty(const VARIANT* v) { return v && v->vt == VT_EMPTY; }
bool IsVariantDispatch(const VARIANT* v) { return v && v->vt == VT_DISPATCH; }
bool IsVariantBool(const VARIANT* v) { return v && v->vt == VT_BOOL; }
bool IsVariantBSTR(const VARIANT* v) { return v && v->vt == VT_BSTR; }

// ---- conversions ----

IDispatch* VariantGetDispatch(VARIANT value) {
  const VARIANT* v = Follow(&value);
  if (!v) return nullptr;
  IDispatch* out = nullptr;
  if (v->vt == VT_DISPATCH) {
    out = v->pdispVal;
    if (out) out->AddRef();
  } else if (v->vt == (VT_BYREF | VT_DISPATCH)) {
    out = v->ppdispVal ? *v->ppdispVal : nullptr;
    if (out) out->AddRef();
  } else if (v->vt == (VT_BYREF | VT_UNKNOWN)) {
    IUnknown* unknown = v->ppunkVal ? *v->ppunkVal : nullptr;
    void* p = nullptr;
    // QueryInterface already adds the caller's reference on success, so unlike the branches above
    // there is no AddRef.
    if (unknown && SUCCEEDED(unknown->QueryInterface(IID_IDispatch, &p))) out = static_cast<IDispatch*>(p);
  }
  return out;
}

// The result is borrowed, and its type depends on the VT_BYREF bit of the followed value:
// SAFEARRAY** when set, SAFEARRAY* otherwise. The element type is not checked.
void* VariantGetArrayPointer(const VARIANT* value) {
  const VARIANT* v = Follow(value);
  if (!v || !(v->vt & VT_ARRAY)) return nullptr;
  return (v->vt & VT_BYREF) ? static_cast<void*>(v->pparray) : static_cast<void*>(v->parray);
}

// ---- bytes and arrays ----

SAFEARRAY* SafeArrayFromBytes(const char* text) {
  const std::size_t n = text ? std::strlen(text) : 0;
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n));
  // An empty or null text gives a vector of zero elements rather than null, and there is nothing
  // to fill in.
  if (!array || n == 0) return array;
  VARIANT* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) return array;
  for (std::size_t i = 0; i < n; ++i) {
    data[i].vt = VT_UI1;
    // The cast keeps bytes above 127 positive: a char of -23 is stored as 233.
    data[i].bVal = static_cast<BYTE>(text[i]);
  }
  SafeArrayUnaccessData(array);
  return array;
}

VARIANT* VariantSetByteArray(const char* text, VARIANT* out) {
  if (!out) return out;
  VariantSetVariantSafeArray(out, SafeArrayFromBytes(text));
  return out;
}

namespace {

// The element count of a one-dimensional array of the element type, or -1.
LONG VectorCount(SAFEARRAY* array, VARTYPE element, ULONG elementSize) {
  // Callers index the raw data as elements of this type, so dimension, element size and type must
  // all match before the data is touched.
  if (!array || SafeArrayGetDim(array) != 1 || SafeArrayGetElemsize(array) != elementSize) return -1;
  VARTYPE vt = VT_EMPTY;
  if (FAILED(SafeArrayGetVartype(array, &vt)) || vt != element) return -1;
  LONG lo = 0, hi = -1;
  if (FAILED(SafeArrayGetLBound(array, 1, &lo)) || FAILED(SafeArrayGetUBound(array, 1, &hi))) return -1;
  // Taken in 64 bits because hi - lo can overflow a LONG. Bounds 0 to 4 give 5, and 0 to -1 give
  // 0, a valid empty vector.
  const int64_t count = static_cast<int64_t>(hi) - lo + 1;
  if (count < 0 || count > 0x7FFFFFF0 || count != static_cast<int64_t>(array->rgsabound[0].cElements)) return -1;
  return static_cast<LONG>(count);
}

}  // namespace

BYTE* BytesFromSafeArray(LONG* count, VARIANT value) {
  // Cleared first, so each failing return leaves a count of 0 beside the null pointer.
  if (count) *count = 0;
  const VARIANT* v = Follow(&value);
  if (!v) return nullptr;
  SAFEARRAY* array = nullptr;
  if (v->vt == (VT_ARRAY | VT_VARIANT)) array = v->parray;
  else if (v->vt == (VT_BYREF | VT_ARRAY | VT_VARIANT) && v->pparray) array = *v->pparray;
  // A value of another type leaves array null, which VectorCount answers with -1.
  const LONG n = VectorCount(array, VT_VARIANT, sizeof(VARIANT));
  if (n < 0) return nullptr;
  VARIANT* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) return nullptr;
  // An empty vector still gives a non-null block, with count 0, so null means failure and not "no
  // bytes". The extra zeros end the data for readers of narrow or wide text.
  auto* bytes = static_cast<BYTE*>(HeapAllocZero(static_cast<SIZE_T>(n) + 3));
  // Only the low byte survives: an element that converts to 300 is stored as 44, and one of -1 as
  // 255.
  for (LONG i = 0; i < n; ++i) bytes[i] = static_cast<BYTE>(VariantToInt(data[i]) & 0xFF);
  SafeArrayUnaccessData(array);
  if (count) *count = n;
  return bytes;
}

// The counterpart of BytesFromSafeArray for arrays whose elements are the bytes themselves, so one
// block copy replaces the conversion of each element.
BYTE* BytesFromByteVector(SAFEARRAY* array, LONG* count) {
  if (count) *count = 0;
  const LONG n = VectorCount(array, VT_UI1, 1);
  if (n < 0) return nullptr;
  BYTE* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) return nullptr;
  auto* bytes = static_cast<BYTE*>(HeapAllocZero(static_cast<SIZE_T>(n) + 3));
  if (n) std::memcpy(bytes, data, static_cast<std::size_t>(n));
  SafeArrayUnaccessData(array);
  if (count) *count = n;
  return bytes;
}

// The low half comes first here, matching the field order of FILETIME, while VariantSetUInt64
// takes the high half first.
LONG VariantSetFileTime(VARIANT* out, BOOL local, DWORD low, DWORD high) {
  if (!out) return 0;
  FILETIME ft{low, high};
  char text[64];
  FormatFileTime(local, &ft, text);
  VariantFromString(text, out);
  return 1;
}
