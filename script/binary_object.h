// The binary-data script class "QORBinary": instances carry no data; they
// answer the one property Id (empty), the result values and expandos every
// script object has.
#pragma once
#include "script/dispatch.h"

#include <plat/ole.h>

constexpr DISPID DISPID_QORBINARY_ID = 2;

namespace QORBinary {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
// new QORBinary() makes an instance; any argument fails with DISP_E_BADPARAMCOUNT.
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORBinary

// Gives the page's QORBinary class these callbacks (QORHSSetClassCallbacks).
void QORBinaryInstallClass();
