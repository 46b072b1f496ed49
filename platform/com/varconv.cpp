// VariantChangeType and the named Var* conversions, with the number-text
// rules of locale 1033: blanks around, a sign, "&H" hexadecimal, a decimal
// point and an exponent; float to integer rounds half to even; values out of
// the target's range give DISP_E_OVERFLOW.
#include "com_internal.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A scalar read from the source, before it is fitted into the target type.
struct Scalar {
  // Names the one field that holds the value. Signed and unsigned are kept apart so that both full
  // 64-bit ranges survive without going through double.
  enum Kind { Empty, Signed, Unsigned, Real } kind = Empty;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
};

bool IsBlank(OLECHAR c) { return c == u' ' || c == u'\t'; }

// Number text to a scalar. Characters outside ASCII are never part of a number.
HRESULT ParseNumber(const OLECHAR* text, size_t len, Scalar* out) {
  size_t b = 0, e = len;
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  // Blank or empty text is an error here, not zero; only a VT_EMPTY source reads as zero.
  if (b == e) return DISP_E_TYPEMISMATCH;
  std::string s;
  s.reserve(e - b);
  for (size_t i = b; i < e; ++i) {
    // An embedded null is refused too, since strtod below would stop at it and accept just the
    // first part.
    if (text[i] == 0 || text[i] > 0x7F) return DISP_E_TYPEMISMATCH;
    s.push_back(static_cast<char>(text[i]));
  }
  if (s.size() >= 2 && s[0] == '&' && (s[1] == 'H' || s[1] == 'h')) {
    if (s.size() == 2) return DISP_E_TYPEMISMATCH;
    uint64_t v = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      char c = s[i];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return DISP_E_TYPEMISMATCH;
      // A set top digit would be shifted out by the next step. Leading zeros cost nothing, so up
      // to 16 significant digits fit; "&H1F" gives 1 and then 1 * 16 + 15 = 31.
      if (v >> 60) return DISP_E_OVERFLOW;
      v = (v << 4) | static_cast<uint64_t>(digit);
    }
    out->kind = Scalar::Unsigned;
    out->u = v;
    return S_OK;
  }
  size_t p = 0;
  bool negative = false;
  // s[p] is valid because text that is empty after trimming was turned away above.
  if (s[p] == '+' || s[p] == '-') negative = s[p++] == '-';
  size_t intStart = p;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  size_t intDigits = p - intStart;
  size_t fracDigits = 0;
  bool integral = true;
  if (p < s.size() && s[p] == '.') {
    integral = false;
    ++p;
    size_t f = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    fracDigits = p - f;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "+" do not.
  if (intDigits + fracDigits == 0) return DISP_E_TYPEMISMATCH;
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    integral = false;
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    size_t x = p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (p == x) return DISP_E_TYPEMISMATCH;
  }
  // Anything left over makes the whole text invalid, as in "12abc" or "1,000"; no prefix is
  // converted.
  if (p != s.size()) return DISP_E_TYPEMISMATCH;
  if (integral) {
    // Exact for every integer that fits 64 bits.
    uint64_t v = 0;
    bool fits = true;
    for (size_t i = intStart; i < intStart + intDigits; ++i) {
      uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      // Tests whether v * 10 + digit would pass UINT64_MAX before computing it. With v at
      // 1844674407370955161 a final 5 still fits, and a 6 does not.
      if (v > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      v = v * 10 + digit;
    }
    if (fits) {
      if (!negative) {
        out->kind = Scalar::Unsigned;
        out->u = v;
        return S_OK;
      }
      if (v <= uint64_t{INT64_MAX} + 1) {
        out->kind = Scalar::Signed;
        // The magnitude 2^63 has no positive int64_t, so INT64_MIN is given directly instead of by
        // negation.
        out->i = v == uint64_t{INT64_MAX} + 1 ? INT64_MIN : -static_cast<int64_t>(v);
        return S_OK;
      }
    }
  }
  errno = 0;
  // Reached by fractions, exponents and integers too large for 64 bits. The syntax was checked
  // above, so strtod's own extras such as "inf" and "nan" never arrive here.
  double d = std::strtod(s.c_str(), nullptr);
  if (std::isinf(d)) return DISP_E_OVERFLOW;
  out->kind = Scalar::Real;
  out->d = d;
  return S_OK;
}

// Only text is folded to lower case, so word must already be lower case.
bool EqualsNoCase(const OLECHAR* text, size_t len, const char* word) {
  size_t n = std::strlen(word);
  if (len != n) return false;
  for (size_t i = 0; i < n; ++i) {
    OLECHAR c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<OLECHAR>(c + 32);
    if (c != static_cast<OLECHAR>(word[i])) return false;
  }
  return true;
}

// Reads a by-value source into a scalar; texts are parsed.
HRESULT ToScalar(const VARIANT& v, Scalar* out) {
  switch (v.vt) {
    case VT_EMPTY: out->kind = Scalar::Signed; out->i = 0; return S_OK;
    case VT_I1: out->kind = Scalar::Signed; out->i = v.cVal; return S_OK;
    case VT_I2: out->kind = Scalar::Signed; out->i = v.iVal; return S_OK;
    case VT_I4:
    case VT_INT: out->kind = Scalar::Signed; out->i = v.lVal; return S_OK;
    case VT_I8: out->kind = Scalar::Signed; out->i = v.llVal; return S_OK;
    case VT_ERROR: out->kind = Scalar::Signed; out->i = v.scode; return S_OK;
    // True reads as -1 whatever nonzero value is stored. It converts to -1 in signed types and
    // overflows in unsigned ones.
    case VT_BOOL: out->kind = Scalar::Signed; out->i = v.boolVal ? -1 : 0; return S_OK;
    case VT_UI1: out->kind = Scalar::Unsigned; out->u = v.bVal; return S_OK;
    case VT_UI2: out->kind = Scalar::Unsigned; out->u = v.uiVal; return S_OK;
    case VT_UI4:
    case VT_UINT: out->kind = Scalar::Unsigned; out->u = v.ulVal; return S_OK;
    case VT_UI8: out->kind = Scalar::Unsigned; out->u = v.ullVal; return S_OK;
    case VT_R4: out->kind = Scalar::Real; out->d = v.fltVal; return S_OK;
    case VT_R8: out->kind = Scalar::Real; out->d = v.dblVal; return S_OK;
    case VT_BSTR:
      // A null string has length 0 and fails as blank text, just like an empty one.
      return ParseNumber(v.bstrVal ? v.bstrVal : u"", SysStringLen(v.bstrVal), out);
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Fits a scalar into [lo, hi] (integers), rounding reals half to even.
HRESULT FitSigned(const Scalar& s, int64_t lo, int64_t hi, int64_t* out) {
  switch (s.kind) {
    case Scalar::Signed:
      if (s.i < lo || s.i > hi) return DISP_E_OVERFLOW;
      *out = s.i;
      return S_OK;
    case Scalar::Unsigned:
      // The lower limit needs no test for an unsigned value as long as lo is not above zero, and
      // hi must not be negative for the cast. The callers' ranges meet both conditions.
      if (s.u > static_cast<uint64_t>(hi)) return DISP_E_OVERFLOW;
      *out = static_cast<int64_t>(s.u);
      return S_OK;
    case Scalar::Real: {
      // NaN compares false with everything and would slip through the range tests below.
      if (std::isnan(s.d)) return DISP_E_OVERFLOW;
      double r = std::nearbyint(s.d);  // default rounding: half to even
      // Checked before the cast, which is undefined for values outside the target. The upper limit
      // is 2^63 itself because INT64_MAX has no exact double. For VT_I4, 2.5 becomes 2 and 3.5
      // becomes 4.
      if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return DISP_E_OVERFLOW;
      *out = static_cast<int64_t>(r);
      if (*out < lo || *out > hi) return DISP_E_OVERFLOW;
      return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

HRESULT FitUnsigned(const Scalar& s, uint64_t hi, uint64_t* out) {
  switch (s.kind) {
    case Scalar::Signed:
      if (s.i < 0 || static_cast<uint64_t>(s.i) > hi) return DISP_E_OVERFLOW;
      *out = static_cast<uint64_t>(s.i);
      return S_OK;
    case Scalar::Unsigned:
      if (s.u > hi) return DISP_E_OVERFLOW;
      *out = s.u;
      return S_OK;
    case Scalar::Real: {
      if (std::isnan(s.d)) return DISP_E_OVERFLOW;
      double r = std::nearbyint(s.d);
      // Tested after rounding, so -0.4 becomes negative zero, passes and gives 0, while -0.6
      // becomes -1 and overflows.
      if (r < 0 || r >= 18446744073709551616.0) return DISP_E_OVERFLOW;
      *out = static_cast<uint64_t>(r);
      if (*out > hi) return DISP_E_OVERFLOW;
      return S_OK;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Integers beyond 2^53 may be rounded here, which is why the integer targets use the Fit functions
// instead.
double AsDouble(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Signed: return static_cast<double>(s.i);
    case Scalar::Unsigned: return static_cast<double>(s.u);
    case Scalar::Real: return s.d;
    default: return 0;
  }
}

bool IsZero(const Scalar& s) {
  switch (s.kind) {
    case Scalar::Signed: return s.i == 0;
    case Scalar::Unsigned: return s.u == 0;
    case Scalar::Real: return s.d == 0;
    default: return true;
  }
}

BSTR AsciiBstr(const char* text) {
  size_t n = std::strlen(text);
  // With a null source SysAllocStringLen reserves n characters and adds the terminator; the loop
  // fills in the rest.
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (!b) return nullptr;
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<OLECHAR>(static_cast<unsigned char>(text[i]));
  return b;
}

// Shortest text of up to `digits` significant digits, exponent form as "1E+21".
void FormatReal(double d, int digits, char* buf, size_t size) {
  if (std::isnan(d)) {
    std::snprintf(buf, size, "NaN");
    return;
  }
  if (std::isinf(d)) {
    std::snprintf(buf, size, d < 0 ? "-1.#INF" : "1.#INF");
    return;
  }
  // %G drops trailing zeros, so at 15 digits the sum 0.1 + 0.2 prints as "0.3". ToText uses 7
  // digits for floats, which hides the noise of widening them to double.
  std::snprintf(buf, size, "%.*G", digits, d);
}

HRESULT ToText(const VARIANT& v, USHORT flags, BSTR* out) {
  char buf[64];
  switch (v.vt) {
    // An empty source gives an empty string, although ToScalar reads it as the number 0.
    case VT_EMPTY: buf[0] = 0; break;
    case VT_BOOL:
      if (flags & VARIANT_ALPHABOOL) std::snprintf(buf, sizeof buf, "%s", v.boolVal ? "True" : "False");
      else std::snprintf(buf, sizeof buf, "%s", v.boolVal ? "-1" : "0");
      break;
    case VT_R4: FormatReal(v.fltVal, 7, buf, sizeof buf); break;
    case VT_R8: FormatReal(v.dblVal, 15, buf, sizeof buf); break;
    default: {
      // Reals and strings do not get here: the cases above take the reals, and Change copies a
      // string to a string directly. The scalar is thus signed or unsigned.
      Scalar s;
      HRESULT hr = ToScalar(v, &s);
      if (FAILED(hr)) return hr;
      if (s.kind == Scalar::Signed) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(s.i));
      else std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(s.u));
      break;
    }
  }
  *out = AsciiBstr(buf);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Converts a by-value, non-array, non-interface source into target (result owned by out).
HRESULT ConvertScalar(const VARIANT& src, USHORT flags, VARTYPE target, VARIANT* out) {
  VariantInit(out);
  if (target == VT_BSTR) {
    BSTR b = nullptr;
    HRESULT hr = ToText(src, flags, &b);
    if (FAILED(hr)) return hr;
    out->vt = VT_BSTR;
    out->bstrVal = b;
    return S_OK;
  }
  // The words are tried before numbers, ignoring case and blanks around them. Other text falls
  // through to the number parser, so "2" becomes true, "0" false, and "yes" a type mismatch.
  if (target == VT_BOOL && src.vt == VT_BSTR) {
    const OLECHAR* t = src.bstrVal ? src.bstrVal : u"";
    size_t len = SysStringLen(src.bstrVal);
    size_t b = 0, e = len;
    while (b < e && IsBlank(t[b])) ++b;
    while (e > b && IsBlank(t[e - 1])) --e;
    if (EqualsNoCase(t + b, e - b, "true") || EqualsNoCase(t + b, e - b, "#true#")) {
      out->vt = VT_BOOL;
      out->boolVal = VARIANT_TRUE;
      return S_OK;
    }
    if (EqualsNoCase(t + b, e - b, "false") || EqualsNoCase(t + b, e - b, "#false#")) {
      out->vt = VT_BOOL;
      out->boolVal = VARIANT_FALSE;
      return S_OK;
    }
  }
  Scalar s;
  HRESULT hr = ToScalar(src, &s);
  if (FAILED(hr)) return hr;
  int64_t i = 0;
  uint64_t u = 0;
  switch (target) {
    // Any nonzero value is true, including fractions such as 0.3, because nothing is rounded
    // first.
    case VT_BOOL: out->boolVal = IsZero(s) ? VARIANT_FALSE : VARIANT_TRUE; break;
    // In these cases the value is stored before hr is looked at. That is harmless because out->vt
    // is set only at the end, and a failure empties out again.
    case VT_I1: hr = FitSigned(s, INT8_MIN, INT8_MAX, &i); out->cVal = static_cast<CHAR>(i); break;
    case VT_I2: hr = FitSigned(s, INT16_MIN, INT16_MAX, &i); out->iVal = static_cast<SHORT>(i); break;
    case VT_I4:
    case VT_INT: hr = FitSigned(s, INT32_MIN, INT32_MAX, &i); out->lVal = static_cast<LONG>(i); break;
    case VT_ERROR: hr = FitSigned(s, INT32_MIN, INT32_MAX, &i); out->scode = static_cast<LONG>(i); break;
    case VT_I8: hr = FitSigned(s, INT64_MIN, INT64_MAX, &i); out->llVal = i; break;
    case VT_UI1: hr = FitUnsigned(s, UINT8_MAX, &u); out->bVal = static_cast<BYTE>(u); break;
    case VT_UI2: hr = FitUnsigned(s, UINT16_MAX, &u); out->uiVal = static_cast<USHORT>(u); break;
    case VT_UI4:
    case VT_UINT: hr = FitUnsigned(s, UINT32_MAX, &u); out->ulVal = static_cast<ULONG>(u); break;
    case VT_UI8: hr = FitUnsigned(s, UINT64_MAX, &u); out->ullVal = u; break;
    case VT_R4: {
      double d = AsDouble(s);
      // Only finite values can overflow; an infinity or NaN in the source is passed on as it is.
      if (std::isfinite(d) && std::fabs(d) > FLT_MAX) hr = DISP_E_OVERFLOW;
      out->fltVal = static_cast<FLOAT>(d);
      break;
    }
    case VT_R8: out->dblVal = AsDouble(s); break;
    default: return DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) {
    // Erases the half-written value, so that a failed conversion leaves an empty VARIANT that owns
    // nothing.
    VariantInit(out);
    return hr;
  }
  out->vt = target;
  return S_OK;
}

// A by-value view of a by-reference source (borrowed, never cleared).
HRESULT Dereference(const VARIANT* src, VARIANT* view) {
  int depth = 0;
  while (src->vt == (VT_BYREF | VT_VARIANT)) {
    // The depth limit ends a chain of references that leads back to itself, which would otherwise
    // loop forever.
    if (!src->pvarVal || ++depth > 16) return E_INVALIDARG;
    src = src->pvarVal;
  }
  // A bitwise copy without an added reference or a new string: the view is valid only while the
  // source is, and clearing it would release what the source still owns.
  std::memcpy(view, src, sizeof *view);
  if (!(src->vt & VT_BYREF)) return S_OK;
  if (!src->byref) return E_INVALIDARG;
  VARTYPE base = src->vt & ~VT_BYREF;
  if (base & VT_ARRAY) {
    view->parray = *src->pparray;
  } else if (base == VT_DECIMAL) {
    std::memcpy(&view->decVal, src->byref, sizeof(DECIMAL));
  } else {
    ULONG size = plat::com::detail::ElementSize(base);
    if (!size || base == VT_VARIANT) return DISP_E_BADVARTYPE;
    // Smaller types fill only part of the value, so the rest is zeroed before the copy.
    view->llVal = 0;
    std::memcpy(&view->llVal, src->byref, size);
  }
  // Set last because a DECIMAL overlaps the VARIANT's type field, and the copy above overwrites
  // it.
  view->vt = base;
  return S_OK;
}

// Builds an independent result and leaves src alone. The order of the tests matters: same type,
// arrays, empty and null, interfaces, default property, then plain values. If Dereference fails,
// result is not even initialized, so callers read it only on success.
HRESULT Change(VARIANT* result, const VARIANT* src, USHORT flags, VARTYPE target, int depth) {
  VARIANT view;
  HRESULT hr = Dereference(src, &view);
  if (FAILED(hr)) return hr;
  VariantInit(result);
  // A plain copy for the same type also serves arrays and decimals, which the conversions below do
  // not handle.
  if (view.vt == target) return VariantCopy(result, &view);
  if ((target & (VT_BYREF | VT_ARRAY)) || (view.vt & VT_ARRAY)) return DISP_E_TYPEMISMATCH;
  if (target == VT_EMPTY) return S_OK;
  if (view.vt == VT_NULL) return target == VT_NULL ? S_OK : DISP_E_TYPEMISMATCH;
  if (target == VT_NULL) return DISP_E_TYPEMISMATCH;
  // Comes before the default-property step, so turning one interface pointer into another queries
  // the object and never invokes it.
  if (target == VT_DISPATCH || target == VT_UNKNOWN) {
    if (view.vt != VT_DISPATCH && view.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    if (!view.punkVal) {
      result->vt = target;
      result->punkVal = nullptr;
      return S_OK;
    }
    void* p = nullptr;
    hr = view.punkVal->QueryInterface(target == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    result->vt = target;
    // Keeps the reference that QueryInterface added; whoever clears result releases it.
    result->punkVal = static_cast<IUnknown*>(p);
    return S_OK;
  }
  if (view.vt == VT_DISPATCH) {
    // The object's default property stands in for its value. That property may be an object again,
    // so the depth is limited: levels 0 to 4 are followed, and a sixth object in a row is a type
    // mismatch.
    if (!view.pdispVal || (flags & VARIANT_NOVALUEPROP) || depth > 4) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    hr = view.pdispVal->Invoke(DISPID_VALUE, IID_NULL, 1033, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    hr = Change(result, &value, flags, target, depth + 1);
    // The result holds its own copy or reference by now, so the property value can go, whether or
    // not the conversion succeeded.
    VariantClear(&value);
    return hr;
  }
  return ConvertScalar(view, flags, target, result);
}

template <class V>
HRESULT Named(const VARIANT& src, VARTYPE target, V* out, V VARIANT::*member) {
  if (!out) return E_INVALIDARG;
  VARIANT r;
  HRESULT hr = Change(&r, &src, 0, target, 0);
  // r is not cleared, so this is only for targets that own nothing, as the numeric types of the
  // functions below.
  if (SUCCEEDED(hr)) *out = r.*member;
  return hr;
}

VARIANT Make(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  // Zeroes the whole value, since the callers set just the field their type uses.
  v.llVal = 0;
  v.vt = vt;
  return v;
}

// A borrowed BSTR view of a plain wide text (the length prefix is not needed by the parser).
HRESULT FromText(LPCOLESTR in, VARTYPE target, VARIANT* result, USHORT flags) {
  if (!in) return E_INVALIDARG;
  // A real BSTR is allocated because ToScalar and the boolean words take the length from
  // SysStringLen, which reads the prefix a plain text lacks.
  BSTR b = SysAllocString(in);
  if (!b) return E_OUTOFMEMORY;
  VARIANT v = Make(VT_BSTR);
  v.bstrVal = b;
  HRESULT hr = Change(result, &v, flags, target, 0);
  // Freed on success and failure alike; the result never points into it, as even a string target
  // gets a copy.
  SysFreeString(b);
  return hr;
}

}  // namespace

HRESULT VariantChangeTypeEx(VARIANT* dst, const VARIANT* src, LCID, USHORT flags, VARTYPE vt) {
  if (!dst || !src) return E_INVALIDARG;
  VARIANT result;
  // Converted into a local first, so dst may be the same VARIANT as src, and a failed conversion
  // leaves dst untouched.
  HRESULT hr = Change(&result, src, flags, vt, 0);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dst);
  if (FAILED(hr)) {
    // dst could not be cleared, for instance because it holds a locked array, so the finished
    // result has to be released here.
    VariantClear(&result);
    return hr;
  }
  // Moves the result bitwise: dst now owns it, and the local must not be cleared.
  std::memcpy(dst, &result, sizeof result);
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dst, const VARIANT* src, USHORT flags, VARTYPE vt) {
  return VariantChangeTypeEx(dst, src, 1033, flags, vt);
}

HRESULT VarI4FromI1(CHAR in, LONG* out) {
  VARIANT v = Make(VT_I1);
  v.cVal = in;
  return Named(v, VT_I4, out, &VARIANT::lVal);
}
HRESULT VarI4FromI2(SHORT in, LONG* out) {
  VARIANT v = Make(VT_I2);
  v.iVal = in;
  return Named(v, VT_I4, out, &VARIANT::lVal);
}
HRESULT VarI4FromR4(FLOAT in, LONG* out) {
  VARIANT v = Make(VT_R4);
  v.fltVal = in;
  return Named(v, VT_I4, out, &VARIANT::lVal);
}
// Rounds half to even, so 2.5 gives 2 and -3.5 gives -4; NaN and values outside the LONG range
// overflow.
HRESULT VarI4FromR8(double in, LONG* out) {
  VARIANT v = Make(VT_R8);
  v.dblVal = in;
  return Named(v, VT_I4, out, &VARIANT::lVal);
}
// Values above 2147483647 overflow instead of wrapping to negative numbers.
HRESULT VarI4FromUI4(ULONG in, LONG* out) {
  VARIANT v = Make(VT_UI4);
  v.ulVal = in;
  return Named(v, VT_I4, out, &VARIANT::lVal);
}
HRESULT VarUI4FromUI1(BYTE in, ULONG* out) {
  VARIANT v = Make(VT_UI1);
  v.bVal = in;
  return Named(v, VT_UI4, out, &VARIANT::ulVal);
}
HRESULT VarUI4FromUI2(USHORT in, ULONG* out) {
  VARIANT v = Make(VT_UI2);
  v.uiVal = in;
  return Named(v, VT_UI4, out, &VARIANT::ulVal);
}
// A negative input overflows: -1 does not become 4294967295.
HRESULT VarUI4FromI4(LONG in, ULONG* out) {
  VARIANT v = Make(VT_I4);
  v.lVal = in;
  return Named(v, VT_UI4, out, &VARIANT::ulVal);
}
HRESULT VarUI4FromR4(FLOAT in, ULONG* out) {
  VARIANT v = Make(VT_R4);
  v.fltVal = in;
  return Named(v, VT_UI4, out, &VARIANT::ulVal);
}
HRESULT VarUI4FromR8(double in, ULONG* out) {
  VARIANT v = Make(VT_R8);
  v.dblVal = in;
  return Named(v, VT_UI4, out, &VARIANT::ulVal);
}
HRESULT VarR8FromR4(FLOAT in, double* out) {
  VARIANT v = Make(VT_R4);
  v.fltVal = in;
  return Named(v, VT_R8, out, &VARIANT::dblVal);
}

namespace {
// Converts number or boolean text to one VARIANT type and hands out its value.
template <class T, class Member>
HRESULT FromTextAs(LPCOLESTR in, ULONG flags, VARTYPE vt, T* out, Member member) {
  if (!out) return E_INVALIDARG;
  VARIANT r;
  HRESULT hr = FromText(in, vt, &r, static_cast<USHORT>(flags));
  // out is written only on success, so a caller's default survives a failed conversion. The
  // VARIANT is not cleared, which limits this to types that own nothing.
  if (SUCCEEDED(hr)) *out = member(r);
  return hr;
}
}  // namespace

HRESULT VarI4FromStr(LPCOLESTR in, LCID, ULONG flags, LONG* out) {
  return FromTextAs(in, flags, VT_I4, out, [](const VARIANT& r) { return r.lVal; });
}
// Text with a fraction is rounded like any real, so "2.5" gives 2, while "-1" overflows.
HRESULT VarUI4FromStr(LPCOLESTR in, LCID, ULONG flags, ULONG* out) {
  return FromTextAs(in, flags, VT_UI4, out, [](const VARIANT& r) { return r.ulVal; });
}
HRESULT VarR8FromStr(LPCOLESTR in, LCID, ULONG flags, double* out) {
  return FromTextAs(in, flags, VT_R8, out, [](const VARIANT& r) { return r.dblVal; });
}
// Accepts what ConvertScalar does for a string: " TRUE " and "2" give VARIANT_TRUE, "#false#" and
// "0" VARIANT_FALSE.
HRESULT VarBoolFromStr(LPCOLESTR in, LCID, ULONG flags, VARIANT_BOOL* out) {
  return FromTextAs(in, flags, VT_BOOL, out, [](const VARIANT& r) { return r.boolVal; });
}

namespace {
HRESULT ToBstr(const VARIANT& v, ULONG flags, BSTR* out) {
  if (!out) return E_INVALIDARG;
  VARIANT r;
  HRESULT hr = Change(&r, &v, static_cast<USHORT>(flags), VT_BSTR, 0);
  // The string passes to the caller, who frees it with SysFreeString; r is therefore not cleared.
  if (SUCCEEDED(hr)) *out = r.bstrVal;
  return hr;
}
}  // namespace

HRESULT VarBstrFromI4(LONG in, LCID, ULONG flags, BSTR* out) {
  VARIANT v = Make(VT_I4);
  v.lVal = in;
  return ToBstr(v, flags, out);
}
HRESULT VarBstrFromR8(double in, LCID, ULONG flags, BSTR* out) {
  VARIANT v = Make(VT_R8);
  v.dblVal = in;
  return ToBstr(v, flags, out);
}
// The flags matter here: with VARIANT_ALPHABOOL the text is "True" or "False", without it "-1" or
// "0".
HRESULT VarBstrFromBool(VARIANT_BOOL in, LCID, ULONG flags, BSTR* out) {
  VARIANT v = Make(VT_BOOL);
  v.boolVal = in;
  return ToBstr(v, flags, out);
}
