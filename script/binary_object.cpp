// The binary-data script class (see binary_object.h).
#include "script/binary_object.h"

#include "script/qorhs.h"
#include "script/qorhs_globals.h"

namespace {

constexpr DWORD kInstanceFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;

}  // namespace

namespace QORBinary {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  if (result != nullptr) VariantInit(result);
  if (object->inCallback() != 0) return S_OK;  // nothing is kept per object
  if (flags & DISPATCH_CONSTRUCT) {
    // Each instance has a table of its own, so expandos stay with their object.
    CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), LookupName, Invoke, kInstanceFlags);
    if (made == nullptr) {
      if (result != nullptr) result->vt = VT_NULL;
      return S_OK;
    }
    if (QORHSArgCount(params) != 0) {
      made->Release();
      return DISP_E_BADPARAMCOUNT;
    }
    CQORDispatchEx::RegisterMember(u"Id", made, DISPID_QORBINARY_ID, QORMEMBER_PROPERTY);
    CQORDispatchEx::SetSuccess(made);
    if (result != nullptr) {
      result->vt = VT_DISPATCH;
      result->pdispVal = static_cast<IDispatchEx*>(made);
    } else {
      made->Release();
    }
    return S_OK;
  }
  if (id == DISPID_QORBINARY_ID && (flags & DISPATCH_PROPERTYGET) != 0 &&
      (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) == 0) {
    return S_OK;  // no data yet: empty
  }
  return DISP_E_MEMBERNOTFOUND;
}

}  // namespace QORBinary

void QORBinaryInstallClass() { QORHSSetClassCallbacks(u"QORBinary", QORBinary::LookupName, QORBinary::Invoke); }
