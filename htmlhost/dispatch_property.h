// Reading a property of a script object through IDispatch, and taking the
// object a VARIANT holds.
#pragma once
#include <plat/ole.h>

// A property of a script object (GetIDsOfNames, then a property get). The
// value is initialised first, so it can be cleared whatever the answer.
bool GetDispatchProperty(IDispatch* object, const char16_t* name, VARIANT* value);

// The object held by a VARIANT (one reference), or null; the VARIANT is cleared.
IDispatch* TakeVariantDispatch(VARIANT* value);
