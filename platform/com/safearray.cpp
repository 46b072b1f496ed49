// SAFEARRAY: a descriptor with its bounds, a hidden element type in front of
// it and one process-heap block of elements. Destroying and clearing release
// what the elements own (BSTRs, interface references, VARIANTs).
#include "com_internal.h"

#include <plat/heap.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace {

// Callers hold only the address of sa. Functions that need the element type step back from it with
// BlockOf, so they accept only descriptors made by SafeArrayCreate.
struct ArrayBlock {
  VARTYPE vt;
  USHORT reserved[3];
  SAFEARRAY sa;  // rgsabound continues past the record
};

ArrayBlock* BlockOf(SAFEARRAY* a) {
  return reinterpret_cast<ArrayBlock*>(reinterpret_cast<BYTE*>(a) - offsetof(ArrayBlock, sa));
}

// Counts from offsets rather than sizeof, since the bounds run past the declared record: three
// dimensions take the header plus three SAFEARRAYBOUNDs.
size_t DescriptorBytes(UINT dims) {
  return offsetof(ArrayBlock, sa) + offsetof(SAFEARRAY, rgsabound) + sizeof(SAFEARRAYBOUND) * (dims ? dims : 1);
}

// Describes the elements for readers of the descriptor. The releasing and copying code here
// switches on the stored vt, not on these flags.
USHORT FeaturesFor(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  switch (vt) {
    case VT_BSTR: f |= FADF_BSTR; break;
    case VT_UNKNOWN: f |= FADF_UNKNOWN; break;
    case VT_DISPATCH: f |= FADF_DISPATCH; break;
    case VT_VARIANT: f |= FADF_VARIANT; break;
    default: break;
  }
  return f;
}

// Multiplies the bounds, 3 and 4 giving 12. The limit of 2^40 is tested before each
// multiplication, so the product cannot wrap. One empty dimension makes the total zero. On false,
// total is left unwritten.
bool TotalElements(const SAFEARRAY* a, size_t* total) {
  size_t n = 1;
  for (USHORT i = 0; i < a->cDims; ++i) {
    size_t c = a->rgsabound[i].cElements;
    if (c != 0 && n > (size_t{1} << 40) / c) return false;
    n *= c;
  }
  *total = n;
  return true;
}

// Works on the half-open range [from, to), so Destroy can pass everything and Redim just the tail
// it cuts off. Slots are nulled after release, and types that own nothing are left as they are.
void ReleaseElements(SAFEARRAY* a, VARTYPE vt, size_t from, size_t to) {
  if (!a->pvData) return;
  auto* base = static_cast<BYTE*>(a->pvData);
  for (size_t i = from; i < to; ++i) {
    void* e = base + i * a->cbElements;
    switch (vt) {
      case VT_BSTR: {
        BSTR* b = static_cast<BSTR*>(e);
        SysFreeString(*b);
        *b = nullptr;
        break;
      }
      case VT_UNKNOWN:
      case VT_DISPATCH: {
        IUnknown** p = static_cast<IUnknown**>(e);
        if (*p) (*p)->Release();
        *p = nullptr;
        break;
      }
      case VT_VARIANT: VariantClear(static_cast<VARIANT*>(e)); break;
      default: break;
    }
  }
}

// Offset of the element named by indices (indices[0] is dimension 1, the leftmost,
// which varies fastest); false when an index is out of range.
bool ElementOffset(const SAFEARRAY* a, const LONG* indices, size_t* offset) {
  // With counts 3 and 4 and lower bounds of 0, indices {1, 2} give 1 * 1 + 2 * 3 = 7, as the
  // stride grows by each dimension's count.
  size_t index = 0, stride = 1;
  for (UINT d = 1; d <= a->cDims; ++d) {
    // The descriptor stores its bounds in reverse: dimension 1 is the last entry, the last
    // dimension is entry 0.
    const SAFEARRAYBOUND& b = a->rgsabound[a->cDims - d];
    // Widened to 64 bits, because the difference of two LONGs may not fit in a LONG.
    int64_t rel = int64_t{indices[d - 1]} - b.lLbound;
    if (rel < 0 || rel >= int64_t{b.cElements}) return false;
    index += static_cast<size_t>(rel) * stride;
    stride *= b.cElements;
  }
  *offset = index * a->cbElements;
  return true;
}

}  // namespace

namespace plat::com::detail {
// Zero means the type cannot be an array element. SafeArrayCreate relies on that to refuse it, and
// Dereference uses the same sizes to read by-reference values.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1: return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL: return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR: return 4;
    case VT_R8:
    case VT_I8:
    case VT_UI8:
    case VT_CY:
    case VT_DATE: return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH: return sizeof(void*);
    case VT_VARIANT: return sizeof(VARIANT);
    case VT_DECIMAL: return sizeof(DECIMAL);
    default: return 0;
  }
}
}  // namespace plat::com::detail

using plat::com::detail::ElementSize;

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT dims, SAFEARRAYBOUND* bounds) {
  ULONG size = ElementSize(vt);
  // The limit of 64 dimensions matches the fixed bounds array in SafeArrayCopy; raise both
  // together.
  if (!size || dims == 0 || dims > 64 || !bounds) return nullptr;
  auto* block = static_cast<ArrayBlock*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, DescriptorBytes(dims)));
  if (!block) return nullptr;
  block->vt = vt;
  SAFEARRAY* a = &block->sa;
  a->cDims = static_cast<USHORT>(dims);
  a->fFeatures = FeaturesFor(vt);
  a->cbElements = size;
  // Reverses the caller's order: with three dimensions, bounds[0] lands in rgsabound[2].
  for (UINT d = 1; d <= dims; ++d) a->rgsabound[dims - d] = bounds[d - 1];
  size_t total;
  // Dividing the limit by the element size keeps total * size below from overflowing.
  if (!TotalElements(a, &total) || total > (size_t{1} << 40) / size) {
    HeapFree(GetProcessHeap(), 0, block);
    return nullptr;
  }
  // Zeroed memory is a valid initial state for each element type: null strings and interfaces,
  // VT_EMPTY variants. An array that was never or only partly filled can therefore be released.
  a->pvData = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, total * size);
  if (!a->pvData) {
    HeapFree(GetProcessHeap(), 0, block);
    return nullptr;
  }
  return a;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lbound, ULONG count) {
  SAFEARRAYBOUND b{count, lbound};
  return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* a) {
  if (!a) return E_INVALIDARG;
  // A lock means someone may still hold the data pointer from SafeArrayAccessData.
  if (a->cLocks) return DISP_E_ARRAYISLOCKED;
  size_t total = 0;
  TotalElements(a, &total);
  // The elements go first, while the data block and the hidden type are still there to find them;
  // the descriptor goes last.
  ReleaseElements(a, BlockOf(a)->vt, 0, total);
  HeapFree(GetProcessHeap(), 0, a->pvData);
  HeapFree(GetProcessHeap(), 0, BlockOf(a));
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* a) {
  if (!a) return E_INVALIDARG;
  __atomic_add_fetch(&a->cLocks, 1u, __ATOMIC_SEQ_CST);
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* a) {
  if (!a) return E_INVALIDARG;
  ULONG cur = __atomic_load_n(&a->cLocks, __ATOMIC_SEQ_CST);
  // A failed exchange reloads cur, so the loop retries against the current count and ends when it
  // sees zero. The count never drops below zero; an unlock without a lock gives E_UNEXPECTED.
  while (cur) {
    if (__atomic_compare_exchange_n(&a->cLocks, &cur, cur - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
      return S_OK;
  }
  return E_UNEXPECTED;
}

// Locks before reading the pointer. Until the matching SafeArrayUnaccessData, Redim and Destroy
// refuse the array, so the pointer stays valid.
HRESULT SafeArrayAccessData(SAFEARRAY* a, void** data) {
  if (!a || !data) return E_INVALIDARG;
  SafeArrayLock(a);
  *data = a->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* a) { return SafeArrayUnlock(a); }

UINT SafeArrayGetDim(SAFEARRAY* a) { return a ? a->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* a) { return a ? a->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* a, UINT dim, LONG* lbound) {
  if (!a || !lbound) return E_INVALIDARG;
  if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
  *lbound = a->rgsabound[a->cDims - dim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* a, UINT dim, LONG* ubound) {
  if (!a || !ubound) return E_INVALIDARG;
  if (dim < 1 || dim > a->cDims) return DISP_E_BADINDEX;
  // The upper bound is inclusive: lower bound 1 with 5 elements gives 5. An empty dimension gives
  // one less than its lower bound, here 0.
  const SAFEARRAYBOUND& b = a->rgsabound[a->cDims - dim];
  *ubound = static_cast<LONG>(int64_t{b.lLbound} + int64_t{b.cElements} - 1);
  return S_OK;
}

// Hands out a pointer into the array without a lock, a copy or a reference; Redim and Destroy make
// it stale.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* a, LONG* indices, void** element) {
  if (!a || !indices || !element) return E_INVALIDARG;
  size_t off;
  if (!ElementOffset(a, indices, &off)) return DISP_E_BADINDEX;
  *element = static_cast<BYTE*>(a->pvData) + off;
  return S_OK;
}

// The caller owns what it receives: a new string, an added reference or a copied VARIANT. Previous
// contents of out are overwritten, not released.
HRESULT SafeArrayGetElement(SAFEARRAY* a, LONG* indices, void* out) {
  if (!a || !indices || !out) return E_INVALIDARG;
  size_t off;
  if (!ElementOffset(a, indices, &off)) return DISP_E_BADINDEX;
  void* e = static_cast<BYTE*>(a->pvData) + off;
  switch (BlockOf(a)->vt) {
    case VT_BSTR: {
      BSTR src = *static_cast<BSTR*>(e);
      // Copies by byte length, which keeps embedded nulls and odd lengths. A null string stays
      // null and is not an error.
      BSTR copy = src ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src)) : nullptr;
      if (src && !copy) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(out) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* p = *static_cast<IUnknown**>(e);
      if (p) p->AddRef();
      *static_cast<IUnknown**>(out) = p;
      return S_OK;
    }
    case VT_VARIANT:
      // out may be raw memory, and VariantCopy clears its destination first, so it must be made
      // empty before the copy.
      VariantInit(static_cast<VARIANT*>(out));
      return VariantCopy(static_cast<VARIANT*>(out), static_cast<VARIANT*>(e));
    default: std::memcpy(out, e, a->cbElements); return S_OK;
  }
}

// Strings and interfaces are passed as the pointer itself, other types as the address of the
// value. Null is accepted only for the pointer types, where it empties the slot.
HRESULT SafeArrayPutElement(SAFEARRAY* a, LONG* indices, void* value) {
  if (!a || !indices) return E_INVALIDARG;
  size_t off;
  if (!ElementOffset(a, indices, &off)) return DISP_E_BADINDEX;
  void* e = static_cast<BYTE*>(a->pvData) + off;
  switch (BlockOf(a)->vt) {
    case VT_BSTR: {
      BSTR src = static_cast<BSTR>(value);
      // Copied before the old string is freed: a failed allocation leaves the element unchanged,
      // and storing an element's own string back works.
      BSTR copy = src ? SysAllocStringByteLen(reinterpret_cast<LPCSTR>(src), SysStringByteLen(src)) : nullptr;
      if (src && !copy) return E_OUTOFMEMORY;
      SysFreeString(*static_cast<BSTR*>(e));
      *static_cast<BSTR*>(e) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* p = static_cast<IUnknown*>(value);
      // The new reference comes before the old one is released, so putting the same object back
      // cannot destroy it in between.
      if (p) p->AddRef();
      IUnknown* old = *static_cast<IUnknown**>(e);
      *static_cast<IUnknown**>(e) = p;
      if (old) old->Release();
      return S_OK;
    }
    case VT_VARIANT:
      if (!value) return E_INVALIDARG;
      return VariantCopy(static_cast<VARIANT*>(e), static_cast<VARIANT*>(value));
    default:
      if (!value) return E_INVALIDARG;
      std::memcpy(e, value, a->cbElements);
      return S_OK;
  }
}

HRESULT SafeArrayRedim(SAFEARRAY* a, SAFEARRAYBOUND* bound) {
  if (!a || !bound) return E_INVALIDARG;
  if (a->cLocks) return DISP_E_ARRAYISLOCKED;
  size_t oldTotal = 0;
  TotalElements(a, &oldTotal);
  SAFEARRAYBOUND saved = a->rgsabound[0];
  a->rgsabound[0] = *bound;  // rgsabound[0] is the last dimension
  size_t newTotal;
  // Both failure paths put the old bound back, leaving the array as it was.
  if (!TotalElements(a, &newTotal) || newTotal > (size_t{1} << 40) / a->cbElements) {
    a->rgsabound[0] = saved;
    return E_OUTOFMEMORY;
  }
  void* data = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, newTotal * a->cbElements);
  if (!data) {
    a->rgsabound[0] = saved;
    return E_OUTOFMEMORY;
  }
  // Elements keep their place in memory: the last dimension varies slowest.
  size_t keep = newTotal < oldTotal ? newTotal : oldTotal;
  // Shrinking 3 by 4 to 3 by 2 keeps elements 0 to 5 and releases 6 to 11. This waits until the
  // allocation has succeeded, since it cannot be undone.
  if (newTotal < oldTotal) ReleaseElements(a, BlockOf(a)->vt, newTotal, oldTotal);
  // Ownership moves with the bytes, so the old block is freed afterwards without releasing the
  // kept elements.
  if (keep) std::memcpy(data, a->pvData, keep * a->cbElements);
  HeapFree(GetProcessHeap(), 0, a->pvData);
  a->pvData = data;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* a, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!a) return E_INVALIDARG;
  VARTYPE vt = BlockOf(a)->vt;
  SAFEARRAYBOUND bounds[64];
  // Turns the stored order back into the caller's order, because SafeArrayCreate reverses it
  // again.
  for (UINT d = 1; d <= a->cDims; ++d) bounds[d - 1] = a->rgsabound[a->cDims - d];
  SAFEARRAY* c = SafeArrayCreate(vt, a->cDims, bounds);
  if (!c) return E_OUTOFMEMORY;
  size_t total = 0;
  TotalElements(a, &total);
  auto* src = static_cast<BYTE*>(a->pvData);
  auto* dst = static_cast<BYTE*>(c->pvData);
  for (size_t i = 0; i < total; ++i) {
    void* s = src + i * a->cbElements;
    void* d = dst + i * a->cbElements;
    HRESULT hr = S_OK;
    switch (vt) {
      case VT_BSTR: {
        BSTR b = *static_cast<BSTR*>(s);
        if (b) {
          *static_cast<BSTR*>(d) = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(b), SysStringByteLen(b));
          if (!*static_cast<BSTR*>(d)) hr = E_OUTOFMEMORY;
        }
        break;
      }
      case VT_UNKNOWN:
      case VT_DISPATCH: {
        IUnknown* p = *static_cast<IUnknown**>(s);
        if (p) p->AddRef();
        *static_cast<IUnknown**>(d) = p;
        break;
      }
      case VT_VARIANT: hr = VariantCopy(static_cast<VARIANT*>(d), static_cast<VARIANT*>(s)); break;
      default: std::memcpy(d, s, a->cbElements); break;
    }
    if (FAILED(hr)) {
      // Slots not yet reached are still zero, so destroying the partial copy releases just what
      // was copied so far.
      SafeArrayDestroy(c);
      return hr;
    }
  }
  *out = c;
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* a, VARTYPE* vt) {
  if (!a || !vt) return E_INVALIDARG;
  *vt = BlockOf(a)->vt;
  return S_OK;
}
