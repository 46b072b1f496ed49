// Internals shared by the files of the COM stand-in.
#pragma once
#include <plat/ole.h>

#include <functional>

namespace plat::com::detail {

// Bytes of one element of a SAFEARRAY or of the value of a by-reference VARIANT; 0 for
// types that cannot be stored.
ULONG ElementSize(VARTYPE vt);

// Registration state of the calling thread (runtime.cpp).
bool ThreadInitialized();
bool ThreadMultithreaded();

// Releases and drops every global-interface-table entry registered by the thread
// (git.cpp); called when the thread's apartment ends.
void EndApartmentEntries(DWORD threadId);

// The calling thread's apartment of proxies (proxy.cpp): made when COM is
// initialised, ended by the last uninitialise or by thread exit.
void BeginApartment();
void EndThreadApartment();
// True once a transport makes proxies (proxy.cpp).
bool ProxiesEnabled();
// The calling thread's proxy (as riid) for an object of owner's thread, given
// its canonical IUnknown; alive() is asked on the owner thread before the
// object is touched there.
HRESULT ForeignInterface(DWORD owner, IUnknown* canonical, const std::function<bool()>& alive, REFIID riid,
                         void** out);
// For an apartment proxy p: a new reference on the riid interface of the
// object it stands for, taken on the object's home thread, with the object's
// canonical IUnknown and home thread. S_FALSE when p is not a proxy;
// RPC_E_DISCONNECTED when its home has ended.
HRESULT HomeReference(IUnknown* p, REFIID riid, DWORD* home, IUnknown** object, IUnknown** canonical);
// Releases a reference on owner's thread (at once when called there).
void ReleaseOnOwner(DWORD owner, IUnknown* object);

// The global interface table singleton (git.cpp).
IGlobalInterfaceTable* GlobalTable();

}  // namespace plat::com::detail
