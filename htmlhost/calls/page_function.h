// Calling a function of a container's page by name, from native code.
#pragma once
#include <plat/ole.h>
#include <plat/types.h>

#include "core/sharedhandle.h"

struct JSARRAY;
struct QORBASECONTAINER;

// Asks for the call to be queued on the container's window thread.
constexpr DWORD QORPAGECALL_ASYNC = 0x1;

// One call: the container whose page is called, its arguments (an argument
// list, null for none), where the result goes (null: dropped) and options.
struct QORPageCall {
  SharedHandle<QORBASECONTAINER> container;
  JSARRAY* args = nullptr;
  VARIANT* result = nullptr;
  DWORD options = 0;
};

// Calls the page's global function of that name (case-sensitive) with the
// list's items as its arguments. 1 without a call when the container is not
// usable. Queued (QORPAGECALL_ASYNC): delivered on the container's window
// thread as an event call, whose code is answered. Synchronous: the
// function's return value goes to the result and the answer is S_OK, or
// E_FAIL (no browser, document or script object) or the failing call's
// HRESULT (DISP_E_UNKNOWNNAME for a name the page does not have).
LONG QORCallPageFunction(const QORPageCall& call, const WCHAR* name);
