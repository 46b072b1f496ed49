// Script object call paths: name lookup plus a method call in a keyed table
// of 300 members, and expando property put and get.
#include "core/comptr.h"
#include "script/dispatch.h"

#include <benchmark/benchmark.h>
#include <plat/guids.h>

#include <string>
#include <vector>

namespace {

// Times calls on a script object with nothing but a small test class behind it. Lookup passes
// names to the object's own member table, and Members serves both as the callback that fills this
// table during construction and as the handler of later calls. Both benchmarks build the object
// inside the lifetime of a Com and release it before that Com ends.
HRESULT Lookup(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Members(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                EXCEPINFO*, IServiceProvider*) {
  // Set before the checks, so a refused call leaves an empty variant instead of stack contents.
  if (result) VariantInit(result);
  // A nonzero inCallback marks a notice from the object itself rather than a call from outside.
  // IDs start at 1, so "Member217" is registered as 218.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (int i = 0; i < 300; ++i) {
      std::u16string name = u"Member";
      for (char c : std::to_string(i)) name += static_cast<char16_t>(c);
      CQORDispatchEx::RegisterMember(name.c_str(), object, i + 1, QORMEMBER_METHOD);
    }
    return S_OK;
  }
  // Other notices need no work but must not fall through to the argument checks.
  if (object->inCallback()) return S_OK;
  if (!(flags & DISPATCH_METHOD)) return DISP_E_TYPEMISMATCH;
  if (!params || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
  if (result) {
    result->vt = VT_I4;
    // The ID takes part in the answer, so it shows which member ran: Member217 called with 1 gives
    // 219. The argument is read as VT_I4 without a check, so callers must pass that type.
    result->lVal = id + params->rgvarg[0].lVal;
  }
  return S_OK;
}

struct Com {
  Com() {
    CoInitialize(nullptr);
    IGlobalInterfaceTable* git = nullptr;
    CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                     reinterpret_cast<void**>(&git));
    QORSetGlobalInterfaceTable(git);
    if (git) git->Release();
  }
  ~Com() {
    QORSetGlobalInterfaceTable(nullptr);
    CoUninitialize();
  }
};

void BM_GetDispIDAndInvokeMethod(benchmark::State& state) {
  Com com;
  CQORDispatchEx* o = CQORDispatchEx::New(u"QORBench", nullptr, Lookup, Members, 0x10001);
  BSTR name = SysAllocString(u"Member217");
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_I4;
  arg.lVal = 1;
  DISPPARAMS params{&arg, nullptr, 1, 0};
  for (auto _ : state) {
    DISPID id = 0;
    o->GetDispID(name, fdexNameCaseSensitive, &id);
    VARIANT result;
    VariantInit(&result);
    o->InvokeEx(id, 0x409, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
  state.SetItemsProcessed(state.iterations());
  SysFreeString(name);
  o->Release();
}
BENCHMARK(BM_GetDispIDAndInvokeMethod);

void BM_ExpandoPutGet(benchmark::State& state) {
  Com com;
  CQORDispatchEx* o = CQORDispatchEx::New(u"QORBench", nullptr, Lookup, Members, 0x10001);
  BSTR name = SysAllocString(u"counter");
  DISPID putId = DISPID_PROPERTYPUT;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  // A property put passes its value as one named argument, DISPID_PROPERTYPUT; hence both counts
  // are 1.
  DISPPARAMS put{&value, &putId, 1, 1};
  for (auto _ : state) {
    DISPID id = 0;
    // The ensure flag creates "counter" in the first iteration; later ones find it, so the figure
    // is mostly that of an existing property.
    o->GetDispID(name, fdexNameCaseSensitive | fdexNameEnsure, &id);
    ++value.lVal;
    o->InvokeEx(id, 0x409, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr);
    o->GetDispID(name, fdexNameCaseSensitive, &id);
    VARIANT result;
    VariantInit(&result);
    o->InvokeEx(id, 0x409, DISPATCH_PROPERTYGET, nullptr, &result, nullptr, nullptr);
    benchmark::DoNotOptimize(result.lVal);
  }
  state.SetItemsProcessed(state.iterations());
  SysFreeString(name);
  o->Release();
}
BENCHMARK(BM_ExpandoPutGet);

}  // namespace
