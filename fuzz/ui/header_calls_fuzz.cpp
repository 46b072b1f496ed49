// The header behaviour's members with argument lists of any shape (member
// numbers around the range, counts 0 to 5, numbers, texts, doubles, empty
// and null values), mixed with the user's mouse input on the header. Every
// call answers without fault, a column read answers [2] or three values
// with at most 128 characters of text, and the header holds exactly the
// columns that QORAddColumn accepted.
#include "ui/header_members.h"

#include <plat/header.h>
#include <plat/ole.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The entry function runs many times in one process, so the window class is registered once and
  // the result kept.
  static const bool registered = plat::RegisterHeaderControlClass() != FALSE;
  if (!registered) std::abort();
  HWND header = CreateWindowExA(0, WC_HEADERA, "", WS_POPUP | HDS_BUTTONS | HDS_FULLDRAG, 0, 0, 300, 20, nullptr,
                                nullptr, nullptr, nullptr);
  if (header == nullptr) std::abort();
  size_t at = 0;
  // Reads past the end give 0, so a call cut short by the end of the input is completed with zeros
  // and the main loop still ends.
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  auto next32 = [&]() -> uint32_t {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | next();
    return v;
  };
  LRESULT added = 0;
  while (at < size) {
    const uint8_t op = next();
    if (op % 4 == 0) {
      static const UINT mouse[] = {WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONUP, WM_LBUTTONDBLCLK, WM_RBUTTONUP,
                                   WM_CANCELMODE};
      // A signed byte times 3 covers -384 to 381, which reaches past both ends of the header, 300
      // wide.
      const int x = static_cast<int8_t>(next()) * 3;
      const int y = static_cast<int8_t>(next());
      SendMessageA(header, mouse[next() % 6], 0, MAKELONG(x, y));
      continue;
    }
    // The range runs from one number below the first member to eight above it, so unknown members
    // are called too.
    const DISPID id = kHeaderMemberFirst - 1 + next() % 10;
    const WORD flags = (op & 0x10) ? DISPATCH_PROPERTYGET : DISPATCH_METHOD;
    const UINT count = next() % 6;
    std::vector<VARIANT> args(count);
    for (VARIANT& v : args) {
      VariantInit(&v);
      switch (next() % 5) {
        // Most numbers are 0 to 7, close to real column positions; when the low three bits of the
        // first draw are zero, a full 32-bit value is used instead.
        case 0: v.vt = VT_I4; v.lVal = static_cast<LONG>(next32() % 8 == 0 ? next32() : next() % 8); break;
        case 1: {
          std::u16string text;
          // Up to 510 characters, well past the limit checked on column reads; setting bit 0x20
          // keeps zero characters out.
          for (uint16_t n = static_cast<uint16_t>(next()) * 2; n > 0; --n) text.push_back(static_cast<char16_t>(next() | 0x20));
          v.vt = VT_BSTR;
          v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
          break;
        }
        case 2: v.vt = VT_R8; v.dblVal = static_cast<double>(static_cast<int32_t>(next32())) / 7.0; break;
        case 3: v.vt = VT_NULL; break;
        default: break;  // empty
      }
    }
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, count, 0};
    VARIANT r;
    VariantInit(&r);
    const HRESULT hr = HeaderMembersInvoke(header, id, flags, &params, &r);
    // Only a call answering the number 0 counts as an added column; the total must equal the
    // control's own count at the end, whatever mouse input came between.
    if (hr == S_OK && id == 602002 && r.vt == VT_I4 && r.lVal == 0) ++added;
    if (hr == S_OK && id == 602003) {
      if (r.vt != (VT_ARRAY | VT_VARIANT) || r.parray == nullptr) std::abort();
      // With these starting values a failed bounds query gives a count of 0, which the check below
      // refuses.
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(r.parray, 1, &lo);
      SafeArrayGetUBound(r.parray, 1, &hi);
      const LONG n = hi - lo + 1;
      if (n != 1 && n != 3) std::abort();
      if (n == 3) {
        VARIANT text;
        VariantInit(&text);
        // The element is a copy with its own string, so it is cleared separately from the array in
        // r.
        SafeArrayGetElement(r.parray, &lo, &text);
        if (text.vt != VT_BSTR || SysStringLen(text.bstrVal) > static_cast<UINT>(kHeaderColumnTextMax)) std::abort();
        VariantClear(&text);
      }
    }
    VariantClear(&r);
    for (VARIANT& v : args) VariantClear(&v);
  }
  if (SendMessageA(header, HDM_GETITEMCOUNT, 0, 0) != added) std::abort();
  DestroyWindow(header);
  return 0;
}
