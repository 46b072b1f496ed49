// The include group of the QORHS object: inserting a script file into the
// page, reading what a handle object stands for, and telling what kind of
// object a script value is.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

constexpr DISPID DISPID_QORHS_INCLUDE = 1003;
constexpr DISPID DISPID_QORHS_GETIDINFO = 4002;
constexpr DISPID DISPID_QORHS_GETOBJECTTYPE = 60202;

// The group callback (install it with QORHSSetGroupCallback(QORHS_GROUP_INCLUDE, ...)).
//   QORInclude(address, language, options, element): inserts a SCRIPT element
//     for the script file before the element (defer from the low 16 bits of
//     the options); 0 when inserted, else 2.
//   QORGetIdInfo(handle): [0, kind, name, data text], or [2] for anything
//     that is not a live handle object.
//   QORGetObjectType(value): "DHTML" for a page element, "QOR" for the
//     container's own script objects, else "UNKNOWN".
HRESULT QORHSInvokeIncludeGroup(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                                VARIANT* result, EXCEPINFO* excepInfo, IServiceProvider* caller);
