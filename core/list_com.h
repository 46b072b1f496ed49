// The COM types and calls a list item needs: its VARIANT slots and owned BSTRs.
//
// When the COM stand-in is present (plat/ole.h) the real VARIANT, VariantClear
// and SysAllocString/SysFreeString are used. Until then an item's VARIANT
// slots are opaque storage of the same size and a BSTR is a length-prefixed
// UTF-16 text in a process-heap block (the same layout as a real one).
#pragma once
#include <plat/types.h>

#if __has_include(<plat/ole.h>)
#include <plat/ole.h>
#define QORHS_LIST_HAS_OLE 1

using LLVARIANT = VARIANT;

namespace llcom {
inline void FreeBstr(void* b) { SysFreeString(static_cast<BSTR>(b)); }
inline void* CopyBstr(const void* b) { return SysAllocString(static_cast<const OLECHAR*>(b)); }
inline void* AllocBstr(const WCHAR* text) { return SysAllocString(text); }
inline void ClearVariant(LLVARIANT* v) { VariantClear(v); }
}  // namespace llcom

#else
#define QORHS_LIST_HAS_OLE 0

struct LLVARIANT {
  alignas(8) unsigned char raw[24];
};

namespace llcom {
void FreeBstr(void* b);
void* CopyBstr(const void* b);  // copies up to the first NUL, as SysAllocString does
void* AllocBstr(const WCHAR* text);
inline void ClearVariant(LLVARIANT* v) {
  for (auto& c : v->raw) c = 0;
}
}  // namespace llcom
#endif
