// VARIANT converters and the heap VARIANT holder.
#include "core/variant.h"

#include "core/bstr_helpers.h"
#include "core/comptr.h"
#include "core/helpers.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/pathurl.h"
#include "core/text.h"
#include "core/color.h"
#include "core/textenc.h"
#include "core/vars.h"

#include <plat/heap.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Converts VARIANTs to heap text, numbers, truth values and colours, and keeps single VARIANTs in
// heap holders. Converters first follow variant references, then choose by type; they never clear
// the caller's value. Paths and expanded strings build on the ANSI conversion, whose result is a
// process heap block that the caller frees. A holder keeps either an interface cookie or a copied
// value, and its cookie field decides how it is released.
constexpr VARTYPE kRefVariant = VT_BYREF | VT_VARIANT;

// Follows 0x400C references (bounded, so a cycle cannot hang).
const VARIANT* Follow(const VARIANT* v) {
  for (int depth = 0; v && v->vt == kRefVariant && depth < 64; ++depth) v = v->pvarVal;
  // A chain of 64 references is resolved; a longer one, or a cycle, gives null, which callers
  // treat as no value.
  if (v && v->vt == kRefVariant) return nullptr;
  return v;
}

// One byte for the terminator plus the caller's spare room, all zero, so the result is already an
// empty string.
char* EmptyText(std::size_t spare) { return static_cast<char*>(HeapAllocZero(spare + 1)); }

// The BSTR of VT_BSTR or VT_BYREF|VT_BSTR; *is is false for other types.
BSTR TextOf(const VARIANT* v, bool* is) {
  *is = true;
  // A null BSTR still counts as text, so callers must test *is and not the pointer.
  if (v->vt == VT_BSTR) return v->bstrVal;
  if (v->vt == (VT_BYREF | VT_BSTR)) return v->pbstrVal ? *v->pbstrVal : nullptr;
  *is = false;
  return nullptr;
}

// atoi of a text of at most 16 characters: blanks, an optional sign, decimal digits.
LONG ParseLeadingInt(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  uint64_t n = 0;
  while (*s >= '0' && *s <= '9') n = n * 10 + static_cast<uint64_t>(*s++ - '0');  // at most 16 digits
  // Unsigned negation wraps without overflow, and the low 32 bits carry the sign: "-5" ends as
  // 0xFFFFFFFB, which is -5. A larger number such as 4294967297 wraps to 1.
  if (negative) n = 0 - n;
  return static_cast<LONG>(static_cast<uint32_t>(n));
}

LONG FromDouble(double d) {
  // Truncation toward zero to 64 bits; values with no 64-bit form give 0.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
  // The low 32 bits are kept, so 4294967295.0 gives -1 and -1.5 gives -1.
  return static_cast<LONG>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(d))));
}

// The system conversion rounds where FromDouble truncates: 2.7 gives 3 here and 2 there. A value
// outside the unsigned range gives 0.
LONG FromFloat(float f) {
  ULONG out = 0;
  return SUCCEEDED(VarUI4FromR4(f, &out)) ? static_cast<LONG>(out) : 0;
}

// Exchanges the lowest and third bytes and keeps alpha and green: 0xFF112233 becomes 0xFF332211.
// Applying it twice restores the input.
DWORD SwapRedBlue(DWORD argb) {
  return (argb & 0xFF00FF00u) | ((argb & 0xFFu) << 16) | ((argb >> 16) & 0xFFu);
}

// "#rrggbb", "#aarrggbb" (a leading '#' optional) or "transparent" to ARGB.
DWORD ParseColorWide(const OLECHAR* text) {
  if (!text) return 0;
  if (*text == u'#') ++text;
  static const char kTransparent[] = "transparent";
  size_t i = 0;
  while (kTransparent[i] && text[i] && (text[i] | 0x20) == kTransparent[i]) ++i;
  // Both texts must end together, so a longer word that merely starts with "transparent" does not
  // match.
  if (!kTransparent[i] && !text[i]) return 0;
  DWORD value = 0;
  int digits = 0;
  for (; text[digits]; ++digits) {
    OLECHAR c = text[digits];
    int d;
    if (c >= u'0' && c <= u'9') d = c - u'0';
    else if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
    else break;
    value = (value << 4) | static_cast<DWORD>(d);
  }
  // Up to six digits carry no alpha and become opaque: "112233" gives 0xFF112233, while "80112233"
  // keeps alpha 0x80. Text without any leading hex digit gives opaque black.
  if (digits <= 6) value |= 0xFF000000u;
  return value;
}

bool EqualsNoCase(const char* a, const char* b) { return StrCompareNoCase(a, b) == 0; }

}  // namespace

// Null means the value is not text; VT_NULL, a null BSTR and a failed conversion give an allocated
// empty string. VT_EMPTY counts as not text. `spare` asks for extra bytes behind the text.
char* VariantToAnsi(VARIANT value, std::size_t spare) {
  const VARIANT* v = Follow(&value);
  if (!v) return nullptr;
  if (v->vt == VT_NULL) return EmptyText(spare);
  bool isText;
  BSTR b = TextOf(v, &isText);
  if (!isText) return nullptr;
  char* text = b ? WideToAnsi(b, spare) : nullptr;
  return text ? text : EmptyText(spare);
}

char* VariantToUtf8(VARIANT value, std::size_t spare) {
  const VARIANT* v = Follow(&value);
  if (!v) return nullptr;
  if (v->vt == VT_NULL) return EmptyText(spare);
  bool isText;
  BSTR b = TextOf(v, &isText);
  if (!isText) return nullptr;
  char* text = b ? WideToUtf8(b, nullptr, spare) : nullptr;
  return text ? text : EmptyText(spare);
}

char* VariantToExpandedString(std::size_t spare, VARIANT value) {
  char* text = VariantToAnsi(value, spare);
  // Null and empty results skip the expansion and go back as they are.
  if (!text || !*text) return text;
  LONG length = static_cast<LONG>(std::strlen(text));
  text = ExpandVariables(nullptr, text, &length, nullptr, kExpandGrow);
  if (text) StrTrim(text);
  return text;
}

char* VariantToPath(VARIANT value, std::size_t spare, BOOL url) {
  char* text = VariantToAnsi(value, spare);
  if (!text || !*text) return text;
  LONG length = static_cast<LONG>(std::strlen(text));
  text = ExpandVariables(nullptr, text, &length, nullptr, kExpandGrow);
  if (!text) return nullptr;
  DWORD capacity = static_cast<DWORD>(HeapSize(GetProcessHeap(), 0, text));
  QORResolvePath(&text, &capacity);
  // Resolving receives the address of `text` and may change the pointer, so the size is measured
  // again before it bounds the next rewrite.
  capacity = static_cast<DWORD>(HeapSize(GetProcessHeap(), 0, text));
  if (url) SmartNormalizePathInPlace(text, capacity);
  // The caller's spare room survives the rewrites.
  std::size_t need = std::strlen(text) + 1 + spare;
  // A 10-character path with 20 spare bytes needs 31; a smaller block is enlarged.
  if (capacity < need) text = static_cast<char*>(HeapReAllocZero(text, need));
  return text;
}

// Currency, date and boolean types fall outside these ranges, and so does any type with VT_BYREF
// set.
bool IsNumericVariantType(VARTYPE t) {
  return (t >= VT_I2 && t <= VT_R8) || t == VT_DECIMAL || (t >= VT_I1 && t <= VT_UINT);
}

LONG VariantToInt(VARIANT value) {
  const VARIANT* v = Follow(&value);
  if (!v) return 0;
  const bool ref = (v->vt & VT_BYREF) != 0;
  // Checked once here, because the cases below dereference without a test of their own.
  if (ref && !v->byref) return 0;
  switch (v->vt & static_cast<VARTYPE>(~VT_BYREF)) {
    case VT_BSTR: {
      if (ref) return 0;
      const WCHAR* text = v->bstrVal;
      if (!text || !text[0]) return 0;
      // Sixteen characters plus the terminator. The cut keeps the digits within what
      // ParseLeadingInt can hold in 64 bits.
      WCHAR head[17] = {};
      for (int i = 0; i < 16 && text[i]; ++i) head[i] = text[i];
      char* ansi = WideToAnsi(head, 0);
      LONG n = ansi ? ParseLeadingInt(ansi) : 0;
      if (ansi) HeapFree(GetProcessHeap(), 0, ansi);
      return n;
    }
    case VT_I1: return ref ? *v->pcVal : v->cVal;
    case VT_I2: return ref ? *v->piVal : v->iVal;
    case VT_UI1: return ref ? *v->pbVal : v->bVal;
    case VT_UI2: return ref ? *v->puiVal : v->uiVal;
    case VT_I4:
    case VT_UI4:
    case VT_INT: return ref ? *v->plVal : v->lVal;
    case VT_R4: return FromFloat(ref ? *v->pfltVal : v->fltVal);
    case VT_R8: return FromDouble(ref ? *v->pdblVal : v->dblVal);
    default: return 0;
  }
}

double VariantToDouble(VARIANT value) {
  const VARIANT* v = Follow(&value);
  if (!v) return 0;
  VARTYPE t = v->vt;
  bool ref = (t & VT_BYREF) != 0;
  if (ref && !v->byref) return 0;
  switch (t & static_cast<VARTYPE>(~VT_BYREF)) {
    case VT_BSTR: {
      // VariantToAnsi also reads a BSTR by reference, so this case serves both forms.
      char* text = VariantToAnsi(*v, 0);
      double d = text ? std::atof(text) : 0;
      HeapFree(GetProcessHeap(), 0, text);
      return d;
    }
    case VT_I1: {
      LONG out = 0;
      VarI4FromI1(ref ? *v->pcVal : v->cVal, &out);
      return out;
    }
    case VT_UI1: {
      ULONG out = 0;
      VarUI4FromUI1(ref ? *v->pbVal : v->bVal, &out);
      return out;
    }
    case VT_I2: {
      LONG out = 0;
      VarI4FromI2(ref ? *v->piVal : v->iVal, &out);
      return out;
    }
    case VT_UI2: {
      ULONG out = 0;
      VarUI4FromUI2(ref ? *v->puiVal : v->uiVal, &out);
      return out;
    }
    case VT_I4:
    case VT_UI4:
    case VT_INT: return ref ? *v->plVal : v->lVal;
    case VT_R8: return ref ? *v->pdblVal : v->dblVal;
    case VT_R4: return ref ? *v->pfltVal : v->fltVal;
    // Any non-zero boolean becomes -1, the numeric value of VARIANT_TRUE.
    case VT_BOOL: return (ref ? *v->pboolVal : v->boolVal) ? -1.0 : 0.0;
    default: return 0;
  }
}

BOOL VariantToBool(VARIANT value) {
  const VARIANT* v = Follow(&value);
  if (!v) return FALSE;
  switch (v->vt) {
    case VT_EMPTY: return FALSE;
    case VT_BOOL: return v->boolVal != 0;
    case VT_BYREF | VT_BOOL: return v->pboolVal && *v->pboolVal != 0;
    case VT_BSTR: {
      char* text = VariantToAnsi(*v, 0);
      BOOL result = TRUE;
      // Only empty text, "FALSE" and "NO" in any letter case are false; the text "0" is therefore
      // true, unlike the number 0.
      if (!text || !*text || EqualsNoCase(text, "FALSE") || EqualsNoCase(text, "NO")) result = FALSE;
      HeapFree(GetProcessHeap(), 0, text);
      return result;
    }
    default: return IsNumericVariantType(v->vt) && VariantToInt(*v) != 0;
  }
}

DWORD VariantToColorBGR(VARIANT value) {
  const VARIANT* v = Follow(&value);
  if (!v) return 0;
  // Numbers are taken as ARGB, just like parsed text, so 0x00FF0000 comes out as 0x000000FF.
  DWORD argb = v->vt == VT_BSTR ? ParseColorWide(v->bstrVal) : static_cast<DWORD>(VariantToInt(*v));
  return SwapRedBlue(argb);
}

DWORD ParseColorBGR(const char* text) { return SwapRedBlue(ParseColor(text, FALSE)); }

BOOL VariantFromString(const char* text, VARIANT* out) {
  if (!out) return FALSE;
  // Overwrites `out` without releasing it, so the caller must clear an old value beforehand.
  VariantInit(out);
  out->vt = VT_BSTR;
  out->bstrVal = (text && *text) ? AnsiToBSTR(text) : nullptr;
  // Null, empty or unconvertible text becomes an empty BSTR, so the result has type VT_BSTR in
  // each case.
  if (!out->bstrVal) out->bstrVal = SysAllocString(u"");
  return TRUE;
}

VariantHolder* VariantDupHeap(VARIANT value) {
  auto* holder = static_cast<VariantHolder*>(HeapAllocZero(sizeof(VariantHolder)));
  VariantInit(&holder->value);
  // A dispatch pointer is stored only as a cookie and `value` stays VT_EMPTY. Other types are
  // copied with their own string or reference; a by-reference value copies just the pointer, so
  // its target must outlive the holder.
  if (value.vt == VT_DISPATCH) holder->cookie = GITRegisterInterface(value.pdispVal);
  else VariantCopy(&holder->value, &value);
  return holder;
}

void VariantHolderFree(VariantHolder* holder) {
  if (!holder) return;
  // The holder was allocated zeroed, so a zero cookie means the content is in `value`.
  if (holder->cookie) RevokeGITCookie(holder->cookie);
  else VariantClear(&holder->value);
  HeapFree(GetProcessHeap(), 0, holder);
}

// Not a reference count: the first call frees the holder, and the result only tells whether there
// was one.
LONG VariantHolderRelease(VariantHolder* holder) {
  if (!holder) return 0;
  VariantHolderFree(holder);
  return 1;
}

void LLItemDestroyVariantHolder(LLITEM* item, void*) {
  if (!IsLLItem(item)) return;
  VariantHolderFree(static_cast<VariantHolder*>(item->param));
  // Cleared so that a repeated call on the item finds null and frees nothing twice.
  item->param = nullptr;
}
