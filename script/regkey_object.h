// The page's registry class "QORRegKey": `new QORRegKey(root, subkey [,
// flags])` opens or creates a key of the registry (plat/registry.h) and the
// object's methods query it, list its sub-keys and values, read, write and
// delete values, delete keys and open or create child keys (each again a
// QORRegKey). Registry errors never throw: every method answers a result
// object whose result properties carry the code (0 success); a key that
// cannot be opened gives an object with the error in its result state and
// no methods.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

constexpr DISPID DISPID_QORREGKEY_CREATEKEY = 1;
constexpr DISPID DISPID_QORREGKEY_OPENKEY = 2;
constexpr DISPID DISPID_QORREGKEY_GETINFO = 3;
constexpr DISPID DISPID_QORREGKEY_FLUSH = 4;
constexpr DISPID DISPID_QORREGKEY_ENUMSUBKEYS = 5;
constexpr DISPID DISPID_QORREGKEY_DELETE = 6;
constexpr DISPID DISPID_QORREGKEY_GETVALUE = 7;
constexpr DISPID DISPID_QORREGKEY_SETVALUE = 8;
constexpr DISPID DISPID_QORREGKEY_ENUMVALUES = 9;
constexpr DISPID DISPID_QORREGKEY_DELETEVALUE = 10;

// Constructor flags.
constexpr DWORD QORREGKEY_CREATE = 0x1;
constexpr DWORD QORREGKEY_SAM_READ = 0x10000000;
constexpr DWORD QORREGKEY_SAM_WRITE = 0x20000000;
constexpr DWORD QORREGKEY_SAM_ALL = 0x80000000;

namespace QORRegKey {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORRegKey

// Gives the page's QORRegKey class these callbacks.
void QORRegKeyInstallClass();
