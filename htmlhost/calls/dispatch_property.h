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

// IDispatchEx::InvokeEx with the English (United States) locale, 1033.
HRESULT InvokeExEnglish(IDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, IServiceProvider* caller);
// A property put by name: GetIDsOfNames, then Invoke with DISPATCH_PROPERTYPUT
// and the one named argument DISPID_PROPERTYPUT, both with locale 1033. 1 when
// both succeed, else 0 (also for a null object or name); the value stays the
// caller's.
LONG SetDispatchPropertyByName(IDispatch* object, const WCHAR* name, VARIANT* value);
// The same read: the out VARIANT is initialised first. 1 when read, else 0.
LONG GetDispatchPropertyByName(IDispatch* object, const WCHAR* name, VARIANT* value);

// What a script value holds: 1 an HTML element, 2 a script object of this
// process, 0 anything else (also when the object throws while asked).
int ClassifyScriptObject(const VARIANT& value);

// A script value as wide text into the buffer: a string is copied (at most
// 512 characters, so the buffer holds at least 513), an integer is written as
// lower-case hexadecimal (two's complement for a negative one); any other
// value leaves the buffer as it was. Answers the buffer.
WCHAR* VariantToWideTextBuffer(WCHAR* buffer, const VARIANT& value);

// A VARIANT holding a new BSTR copy of the text (the caller clears it).
VARIANT TextVariant(const char16_t* text);
// A VARIANT holding the number as VT_I4.
VARIANT LongVariant(LONG value);
// A VARIANT holding the flag as VT_BOOL.
VARIANT BoolVariant(bool value);

// The object held by a VARIANT (one reference), or null; the VARIANT is cleared.
IDispatch* TakeVariantDispatch(VARIANT* value);
