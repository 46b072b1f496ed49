// Reading a property of a script object through IDispatch, and taking the
// object a VARIANT holds.
#pragma once
#include <plat/ole.h>

#include <vector>

// A property of a script object (GetIDsOfNames, then a property get). The
// value is initialised first, so it can be cleared whatever the answer.
bool GetDispatchProperty(IDispatch* object, const char16_t* name, VARIANT* value);

// A property read as a number (VT_I4); the fallback when it cannot be read,
// is empty or null, or does not convert.
LONG GetDispatchLong(IDispatch* object, const char16_t* name, LONG fallback = 0);

// Sets a property of a script object by name (GetIDsOfNames, then a property
// put); the value stays the caller's. False when the object lacks it or refuses.
bool PutDispatchProperty(IDispatch* object, const char16_t* name, VARIANT value);

// Calls a method of a script object by name (GetIDsOfNames, then a method
// call) with the arguments in script order; the arguments stay the caller's.
// The result, when asked for, is initialised first.
HRESULT CallDispatchMethod(IDispatch* object, const char16_t* name, std::vector<VARIANT> args, VARIANT* result);

// A VARIANT holding a new BSTR copy of the text (the caller clears it).
VARIANT TextVariant(const char16_t* text);
// A VARIANT holding the number as VT_I4.
VARIANT LongVariant(LONG value);
// A VARIANT holding the flag as VT_BOOL.
VARIANT BoolVariant(bool value);

// The object held by a VARIANT (one reference), or null; the VARIANT is cleared.
IDispatch* TakeVariantDispatch(VARIANT* value);
