// Number text of VariantChangeType: texts from script reach every numeric
// conversion. Each input is read as UTF-16 (and as bytes widened to UTF-16)
// and converted to every numeric type, to BOOL, and back to text.
#include <plat/ole.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

const VARTYPE kTargets[] = {VT_I1, VT_I2, VT_I4, VT_I8, VT_INT, VT_UI1, VT_UI2, VT_UI4, VT_UI8,
                            VT_UINT, VT_R4, VT_R8, VT_BOOL, VT_ERROR};

void ConvertAll(BSTR text) {
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  src.bstrVal = text;
  for (VARTYPE t : kTargets) {
    VARIANT dst;
    VariantInit(&dst);
    HRESULT hr = VariantChangeType(&dst, &src, 0, t);
    Check(hr == S_OK || hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW);
    if (hr == S_OK) {
      Check(dst.vt == t);
      // A converted number prints and reads back without failing.
      VARIANT txt;
      VariantInit(&txt);
      Check(VariantChangeType(&txt, &dst, 0, VT_BSTR) == S_OK);
      Check(txt.vt == VT_BSTR && txt.bstrVal);
      if (t == VT_I4) {
        VARIANT back;
        VariantInit(&back);
        Check(VariantChangeType(&back, &txt, 0, VT_I4) == S_OK && back.lVal == dst.lVal);
      }
      if (t == VT_R8) Check(std::isfinite(dst.dblVal));  // texts never give NaN or infinity
      VariantClear(&txt);
    } else {
      Check(dst.vt == VT_EMPTY);
    }
    VariantClear(&dst);
  }
  // In place: dst == src.
  VARIANT same;
  VariantInit(&same);
  Check(VariantCopy(&same, &src) == S_OK);
  HRESULT hr = VariantChangeType(&same, &same, 0, VT_R8);
  Check(hr == S_OK ? same.vt == VT_R8 : same.vt == VT_BSTR);
  VariantClear(&same);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  // Bytes widened one to one (the common case of ASCII number texts).
  BSTR narrow = SysAllocStringLen(nullptr, static_cast<UINT>(size));
  for (size_t i = 0; i < size; ++i) narrow[i] = data[i];
  ConvertAll(narrow);
  SysFreeString(narrow);
  // Bytes read as UTF-16 (embedded NULs and surrogates included).
  BSTR wide = SysAllocStringByteLen(reinterpret_cast<const char*>(data), static_cast<UINT>(size & ~size_t{1}));
  ConvertAll(wide);
  SysFreeString(wide);
  return 0;
}
