// VARIANT lifetime: init, clear, copy, copy with the reference followed.
#include "com_internal.h"

#include <cstring>

namespace {

// Each operation switches on the vt tag to decide what a VARIANT owns: a string, an interface
// reference, an array, or nothing when VT_BYREF is set. The two copy functions build the new value
// in a local first and call VariantClear on the destination only after that has worked, so a
// failed copy leaves the destination as it was. VariantCopyInd wraps the referenced value in a
// temporary and passes it to VariantCopy.
bool ValidBaseType(VARTYPE t) { return t <= VT_DECIMAL || (t >= VT_I1 && t <= VT_UINT); }

}  // namespace

void VariantInit(VARIANT* v) {
  if (!v) return;
  v->vt = VT_EMPTY;
  v->wReserved1 = v->wReserved2 = v->wReserved3 = 0;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  VARTYPE vt = v->vt;
  // A by-reference variant owns nothing, so its tag is checked and the pointer is dropped without
  // freeing its target.
  if (vt & VT_BYREF) {
    if (!ValidBaseType(vt & VT_TYPEMASK) || (vt & ~(VT_BYREF | VT_ARRAY | VT_TYPEMASK)))
      return DISP_E_BADVARTYPE;
  } else if (vt & VT_ARRAY) {
    if (vt & ~(VT_ARRAY | VT_TYPEMASK)) return DISP_E_BADVARTYPE;
    if (v->parray) {
      HRESULT hr = SafeArrayDestroy(v->parray);
      if (FAILED(hr)) return hr;
    }
  } else {
    if (!ValidBaseType(vt)) return DISP_E_BADVARTYPE;
    switch (vt) {
      case VT_BSTR: SysFreeString(v->bstrVal); break;
      case VT_DISPATCH:
      case VT_UNKNOWN:
        if (v->punkVal) v->punkVal->Release();
        break;
      default: break;
    }
  }
  v->vt = VT_EMPTY;
  v->llVal = 0;
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (dst == src) return S_OK;
  VARIANT tmp;
  std::memcpy(&tmp, src, sizeof tmp);
  VARTYPE vt = src->vt;
  if (!(vt & VT_BYREF)) {
    if (vt & VT_ARRAY) {
      if (src->parray) {
        SAFEARRAY* copy = nullptr;
        HRESULT hr = SafeArrayCopy(src->parray, &copy);
        if (FAILED(hr)) return hr;
        tmp.parray = copy;
      }
    } else if (!ValidBaseType(vt)) {
      return DISP_E_BADVARTYPE;
    } else if (vt == VT_BSTR) {
      if (src->bstrVal) {
        // The byte length is used so that embedded nulls and odd lengths survive the copy.
        tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src->bstrVal), SysStringByteLen(src->bstrVal));
        if (!tmp.bstrVal) return E_OUTOFMEMORY;
      }
    } else if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
      if (src->punkVal) src->punkVal->AddRef();
    }
  }
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) {
    // Gives back the string, array or reference just acquired, since dst will not take it over.
    VariantClear(&tmp);
    return hr;
  }
  std::memcpy(dst, &tmp, sizeof tmp);
  return S_OK;
}

HRESULT VariantCopyInd(VARIANT* dst, const VARIANT* src) {
  if (!dst || !src) return E_INVALIDARG;
  if (!(src->vt & VT_BYREF)) return VariantCopy(dst, src);
  if (!src->byref) return E_INVALIDARG;
  VARTYPE base = src->vt & ~VT_BYREF;
  VARIANT val;
  VariantInit(&val);
  if (base == VT_VARIANT) {
    // A deep copy of the inner variant (one level).
    const VARIANT* inner = src->pvarVal;
    if (inner->vt & VT_BYREF) return E_INVALIDARG;
    HRESULT hr = VariantCopy(&val, inner);
    if (FAILED(hr)) return hr;
  } else {
    // Borrows the caller's pointers, so it must not be cleared. A VT_BYREF | VT_I4 pointing at 7
    // becomes a plain VT_I4 holding 7.
    VARIANT shallow;
    VariantInit(&shallow);
    if (base & VT_ARRAY) {
      shallow.parray = *src->pparray;
    } else if (base == VT_DECIMAL) {
      std::memcpy(&shallow.decVal, src->byref, sizeof(DECIMAL));  // laid over vt, set below
    } else {
      ULONG size = plat::com::detail::ElementSize(base);
      if (!size || base == VT_VARIANT) return DISP_E_BADVARTYPE;
      std::memcpy(&shallow.llVal, src->byref, size);
    }
    // Must follow the DECIMAL copy, which overwrites vt.
    shallow.vt = base;
    HRESULT hr = VariantCopy(&val, &shallow);  // deep copy of what it points to
    if (FAILED(hr)) return hr;
  }
  HRESULT hr = VariantClear(dst);
  if (FAILED(hr)) {
    VariantClear(&val);
    return hr;
  }
  std::memcpy(dst, &val, sizeof val);
  return S_OK;
}
