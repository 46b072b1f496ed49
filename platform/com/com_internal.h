// Internals shared by the files of the COM stand-in.
#pragma once
#include <plat/ole.h>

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

// The global interface table singleton (git.cpp).
IGlobalInterfaceTable* GlobalTable();

}  // namespace plat::com::detail
