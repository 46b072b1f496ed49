// COM pointer slots and the global-interface-table helpers.
#include "core/comptr.h"

#include <plat/sync.h>

namespace {

// Owns one reference to the table while set. Each table primitive reads it once per call through
// Table(), so its null check and its use see the same pointer.
IGlobalInterfaceTable* volatile g_table = nullptr;

IGlobalInterfaceTable* Table() { return __atomic_load_n(&g_table, __ATOMIC_ACQUIRE); }

// Fetches the IUnknown and queries the wanted interface (C++ exceptions from a
// faulty object count as failure).
void* GetQueried(DWORD cookie, REFIID iid) {
  // Registration is done under IID_IUnknown, so the wanted interface needs this second query after
  // the fetch.
  IUnknown* unk = GITGetUnknown(cookie);
  if (!unk) return nullptr;
  void* out = nullptr;
  try {
    if (FAILED(unk->QueryInterface(iid, &out))) out = nullptr;
  } catch (...) {
    out = nullptr;
  }
  // A successful query took its own reference for the caller, so the fetched one is dropped on
  // success and failure alike.
  unk->Release();
  return out;
}

}  // namespace

IGlobalInterfaceTable* QORGlobalInterfaceTable() { return Table(); }

void QORSetGlobalInterfaceTable(IGlobalInterfaceTable* table) {
  // The new reference is taken before the swap, so setting the table that is already held cannot
  // bring its count to zero in between.
  if (table) table->AddRef();
  IGlobalInterfaceTable* old = __atomic_exchange_n(&g_table, table, __ATOMIC_ACQ_REL);
  if (old) old->Release();
}

DWORD GITRegisterUnknown(IUnknown* unknown) {
  IGlobalInterfaceTable* t = Table();
  if (!t || !unknown) return 0;
  DWORD cookie = 0;
  try {
    if (FAILED(t->RegisterInterfaceInGlobal(unknown, IID_IUnknown, &cookie))) cookie = 0;
  } catch (...) {
    cookie = 0;
  }
  return cookie;
}

IUnknown* GITGetUnknown(DWORD cookie) {
  IGlobalInterfaceTable* t = Table();
  if (!t || !cookie) return nullptr;
  void* out = nullptr;
  try {
    if (FAILED(t->GetInterfaceFromGlobal(cookie, IID_IUnknown, &out))) out = nullptr;
  } catch (...) {
    out = nullptr;
  }
  return static_cast<IUnknown*>(out);
}

BOOL RevokeGITCookie(DWORD cookie) {
  IGlobalInterfaceTable* t = Table();
  if (!t || !cookie) return FALSE;
  try {
    return SUCCEEDED(t->RevokeInterfaceFromGlobal(cookie)) ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

DWORD GITRegisterInterface(IUnknown* anyInterface) {
  if (!anyInterface) return 0;
  void* unk = nullptr;
  // The query swaps whichever interface came in for the object's IUnknown. The table takes its own
  // reference when registering, so this temporary one is released below.
  if (FAILED(anyInterface->QueryInterface(IID_IUnknown, &unk)) || !unk) return 0;
  DWORD cookie = GITRegisterUnknown(static_cast<IUnknown*>(unk));
  static_cast<IUnknown*>(unk)->Release();
  return cookie;
}

IDispatch* GITGetDispatch(DWORD cookie) { return static_cast<IDispatch*>(GetQueried(cookie, IID_IDispatch)); }
IDispatchEx* GITGetDispatchEx(DWORD cookie) { return static_cast<IDispatchEx*>(GetQueried(cookie, IID_IDispatchEx)); }
IDispatch* GITGetWebBrowser(DWORD cookie) {
  return static_cast<IDispatch*>(GetQueried(cookie, kIIDWebBrowserAutomation));
}
IUnknown* GITGetHTMLInterface(DWORD cookie) {
  return static_cast<IUnknown*>(GetQueried(cookie, kIIDHTMLDocumentInterface));
}

BOOL ComIsSameObject(IUnknown* a, IUnknown* b) {
  if (!a || !b) return FALSE;
  void* ua = nullptr;
  void* ub = nullptr;
  if (FAILED(a->QueryInterface(IID_IUnknown, &ua))) ua = nullptr;
  if (FAILED(b->QueryInterface(IID_IUnknown, &ub))) ub = nullptr;
  // Only the addresses are compared, so both references can go first. COM promises one IUnknown
  // address per object, while its other interfaces may have different ones.
  if (ua) static_cast<IUnknown*>(ua)->Release();
  if (ub) static_cast<IUnknown*>(ub)->Release();
  return (ua && ua == ub) ? TRUE : FALSE;
}

IUnknown** ComPtrAttach(IUnknown** slot, IUnknown* pointer) {
  *slot = pointer;
  return slot;
}

IUnknown* ComPtrAssign(IUnknown** slot, IUnknown* pointer) {
  // For the same object the slot does not take over the reference behind pointer; it stays with
  // the caller. A null pointer is not the same object, so it goes on and empties the slot.
  if (*slot && ComIsSameObject(*slot, pointer)) return *slot;
  IUnknown* old = *slot;
  *slot = pointer;
  if (old) old->Release();
  return pointer;
}

ULONG ComPtrRelease(IUnknown** slot) {
  // The slot is cleared before Release, so code that runs while the object is destroyed finds it
  // already empty.
  IUnknown* p = *slot;
  if (!p) return 0;
  *slot = nullptr;
  return p->Release();
}

void** ComPtrReleaseForOutput(IUnknown** slot) {
  ComPtrRelease(slot);
  return reinterpret_cast<void**>(slot);
}
