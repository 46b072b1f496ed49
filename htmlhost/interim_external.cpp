// The container's script object (see interim_external.h).
#include "htmlhost/interim_external.h"

#include "core/log.h"
#include "core/variant.h"
#include "htmlhost/interim_container.h"
#include "script/dispatch.h"
#include "startup/fatal.h"
#include "startup/globals.h"

#include <plat/ole.h>

namespace {

HRESULT Lookup(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

// The positional arguments of a call (named ones such as DISPID_THIS excluded).
UINT PositionalCount(const DISPPARAMS* params) {
  if (params == nullptr || params->cArgs < params->cNamedArgs) return 0;
  return params->cArgs - params->cNamedArgs;
}

// Argument i in script order.
VARIANT Argument(const DISPPARAMS* params, UINT i) { return params->rgvarg[params->cArgs - 1 - i]; }

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO*, IServiceProvider*) {
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    CQORDispatchEx::RegisterMember(u"QORHSSetExitCode", object, DISPID_QORHS_SETEXITCODE, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORHSExit", object, DISPID_QORHS_EXIT, QORMEMBER_METHOD);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) return S_OK;
  if (id != DISPID_QORHS_SETEXITCODE && id != DISPID_QORHS_EXIT) return DISP_E_MEMBERNOTFOUND;
  if ((flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  // Members of a container that is gone or closing are not answered.
  if (!QORBaseContainerIsUsable(GetBaseContainer(object->owner()))) return DISP_E_MEMBERNOTFOUND;
  const UINT count = PositionalCount(params);
  if (id == DISPID_QORHS_SETEXITCODE) {
    if (count != 1) return DISP_E_BADPARAMCOUNT;
    QORHSProcess()->exitCode = VariantToInt(Argument(params, 0));
    if (result != nullptr) {
      VariantInit(result);
      result->vt = VT_I4;
      result->lVal = 0;
    }
    return S_OK;
  }
  // QORHSExit: one or two arguments; the second is read and not used.
  if (count < 1 || count > 2) return DISP_E_BADPARAMCOUNT;
  QORHSProcess()->exitCode = VariantToInt(Argument(params, 0));
  if (count == 2) (void)VariantToInt(Argument(params, 1));
  LogPrint("QORHSExit: exit code %d", static_cast<int>(QORHSProcess()->exitCode));
  QORFatalExit();
}

}  // namespace

CQORDispatchEx* NewInterimExternal(HWND containerWindow) {
  return CQORDispatchEx::New(u"QORHS", containerWindow, Lookup, Invoke, QORDISPEX_NAMES);
}
