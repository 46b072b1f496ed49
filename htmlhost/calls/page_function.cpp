// Calling a page function by name (see page_function.h).
#include "htmlhost/calls/page_function.h"

#include <plat/com.h>

#include <vector>

#include "htmlhost/calls/apc.h"
#include "htmlhost/container_browser.h"
#include "script/return_data.h"
#include "ui/container_record.h"

LONG QORCallPageFunction(const QORPageCall& call, const WCHAR* name) {
  if (!QORBaseContainerIsUsable(call.container)) return 1;
  // Taken before the name is tested, and without handing over call.result, which a queued call
  // therefore leaves untouched.
  if (call.options & QORPAGECALL_ASYNC)
    return QORInvokeEvent(call.container->window, name, call.args, nullptr, QORAPC_EXPAND, nullptr, 0, nullptr, {});
  if (name == nullptr) return E_FAIL;
  ContainerBrowser* browser = IBCGetWebBrowser(call.container);
  IDispatchEx* document = browser != nullptr ? GetDocumentFromBrowser(browser) : nullptr;
  if (document == nullptr) return E_FAIL;
  // The document is fetched only to learn that the page has one; the call itself goes through the
  // script object.
  document->Release();
  IDispatchEx* script = GetDocumentScriptDispatch(browser);
  if (script == nullptr) return E_FAIL;
  IDispatchEx* callee = nullptr;
  HRESULT hr = script->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&callee));
  script->Release();
  if (FAILED(hr) || callee == nullptr) return FAILED(hr) ? hr : E_FAIL;
  // The list becomes a SAFEARRAY of VARIANTs, whose elements are the call's
  // arguments (in reverse order, as DISPPARAMS holds them).
  VARIANT array;
  VariantInit(&array);
  std::vector<VARIANT> reversed;
  if (call.args != nullptr && QORArgListToSafeArray(call.args, &array) != nullptr &&
      array.vt == (VT_ARRAY | VT_VARIANT) && array.parray != nullptr) {
    // These starting bounds describe an empty range, so the loop below does nothing if the bounds
    // cannot be read.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(array.parray, 1, &lo);
    SafeArrayGetUBound(array.parray, 1, &hi);
    // Walking down from the upper bound yields the order DISPPARAMS needs: a list (1, 2) becomes
    // 2, 1.
    for (LONG i = hi; i >= lo; --i) {
      reversed.emplace_back();
      // The slot must be a valid VARIANT before the element is copied into it; that copy is owned
      // here and cleared after the call.
      VariantInit(&reversed.back());
      SafeArrayGetElement(array.parray, &i, &reversed.back());
    }
  }
  BSTR text = SysAllocString(name);
  DISPID id = DISPID_UNKNOWN;
  // Without fdexNameEnsure a missing name is not created but fails, and that HRESULT is the
  // answer.
  hr = callee->GetDispID(text, fdexNameCaseSensitive, &id);
  SysFreeString(text);
  if (SUCCEEDED(hr)) {
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // Reached only once the name is found; after an earlier failure the caller's result is as it
    // was.
    if (call.result != nullptr) VariantInit(call.result);
    hr = callee->InvokeEx(id, 0x800, DISPATCH_METHOD, &params, call.result, nullptr, nullptr);
  }
  // Runs whether or not the lookup succeeded, because the copies exist from before it.
  for (VARIANT& v : reversed) VariantClear(&v);
  VariantClear(&array);
  callee->Release();
  return hr;
}
