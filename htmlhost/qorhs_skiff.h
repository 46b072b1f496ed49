// The QORSkiff script class: loads class definitions and adjusts the class
// bound to the object (state colours, layer images, mask rectangles and
// layer visibility).
#pragma once
#include "core/sharedhandle.h"
#include "script/dispatch.h"
#include "startup/skinrecord.h"

#include <plat/ole.h>
#include <plat/types.h>

// Gives page script the QORSkiff class.
void QORSkiffInstallClass();
// A QORSkiff object of the owner window bound to the class (one reference);
// null when it cannot be made.
CQORDispatchEx* CreateQORSkiffObject(HWND owner, const SharedHandle<QORBASESKIN>& skin);
// The class a QORSkiff object is bound to (empty for an unbound object or
// any other object).
SharedHandle<QORBASESKIN> QORSkiffClass(IDispatch* object);

namespace QORSkiffObject {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* error, IServiceProvider* caller);
}  // namespace QORSkiffObject
