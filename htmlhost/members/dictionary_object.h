// The dictionary script class "QORDictionary": page script reads and writes
// definition stores through it (a dictionary file of its own, the process
// settings, the loader definitions or the shared language store).
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

constexpr DISPID DISPID_QORDICTIONARY_LOAD = 1;
constexpr DISPID DISPID_QORDICTIONARY_GET = 2;
constexpr DISPID DISPID_QORDICTIONARY_GETNUMBER = 3;
constexpr DISPID DISPID_QORDICTIONARY_GETBOOLEAN = 4;
constexpr DISPID DISPID_QORDICTIONARY_SET = 20;
constexpr DISPID DISPID_QORDICTIONARY_ENUM = 30;
constexpr DISPID DISPID_QORDICTIONARY_DELETE = 40;

namespace QORDictionary {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
// new QORDictionary(source) makes an instance over the store the source names.
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORDictionary

// GetNumber's reading of a value text into out: a double for a text with
// ".", hexadecimal ("0x", "x") or octal (leading "0") as an unsigned 32-bit
// number times the sign, else a signed decimal integer.
void QORDictionaryReadNumber(const char* text, VARIANT* out);
// GetBoolean's reading: false for "", "0", "-", "NO", "NEGATIVE", "NONE",
// "DISABLED", "FALSE", "UNCHECK" and "UNCHECKED" (any case), else true.
bool QORDictionaryReadBoolean(const char* text);

// Gives the page's QORDictionary class these callbacks (QORHSSetClassCallbacks).
void QORDictionaryInstallClass();
