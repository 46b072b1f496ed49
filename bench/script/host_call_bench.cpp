// Host method calls from page script (o.m(i): one property read answering the
// cached method thunk, one InvokeEx with the argument converted) against a
// built-in duktape C function called the same way (Math.max(i, 0)).
#include <benchmark/benchmark.h>
#include <plat/ole.h>
#include <plat/script.h>

#include <string>

namespace {

// A native object with one method "m" that adds its argument to a sum.
class Summer final : public IDispatchEx {
 public:
  // The output is nulled before the check, so an unsupported interface leaves no stale pointer. No
  // AddRef is needed, as the counts below are constants.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IDispatchEx) return E_NOINTERFACE;
    *out = static_cast<IDispatchEx*>(this);
    return S_OK;
  }
  // The object is a local variable in Run, so counting is left out and Release frees nothing.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID l, WORD f, DISPPARAMS* p, VARIANT* r, EXCEPINFO* e, UINT*) override {
    return InvokeEx(id, l, f, p, r, e, nullptr);
  }
  HRESULT GetDispID(BSTR name, DWORD, DISPID* id) override {
    // The length is tested first. A null BSTR has length 0 and is refused before its first
    // character is read.
    if (SysStringLen(name) != 1 || name[0] != u'm') return DISP_E_UNKNOWNNAME;
    *id = 1;
    return S_OK;
  }
  HRESULT InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                   IServiceProvider*) override {
    if (id != 1 || !(flags & DISPATCH_METHOD) || p->cArgs != 1) return DISP_E_MEMBERNOTFOUND;
    // An argument of another type adds 0, yet the call still succeeds.
    sum += p->rgvarg[0].vt == VT_I4 ? p->rgvarg[0].lVal : 0;
    if (result) {
      result->vt = VT_I4;
      // The sum has 64 bits and the answer keeps the low 32. One loop of VT_I4 arguments 0 to
      // 99999 adds 4999950000, which comes back as 704982704; later loops go on from there.
      result->lVal = static_cast<LONG>(sum);
    }
    return S_OK;
  }
  HRESULT DeleteMemberByName(BSTR, DWORD) override { return S_FALSE; }
  HRESULT DeleteMemberByDispID(DISPID) override { return S_FALSE; }
  // Reports `m` as callable and other IDs as having no properties, limited to what the mask asks
  // for.
  HRESULT GetMemberProperties(DISPID id, DWORD mask, DWORD* props) override {
    *props = (id == 1 ? fdexPropCanCall : 0) & mask;
    return S_OK;
  }
  HRESULT GetMemberName(DISPID, BSTR*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT GetNextDispID(DWORD, DISPID, DISPID*) override { return S_FALSE; }
  HRESULT GetNameSpaceParent(IUnknown**) override { return E_NOTIMPL; }
  long long sum = 0;
};

// Both loops repeat this number as a literal, so the calls per second are right only while they
// agree.
constexpr int kCalls = 100000;

// Both benchmarks get the same realm with `o` in it, even though the Math.max loop never uses it,
// so that they differ only in the loop body.
void Run(benchmark::State& state, const char16_t* loop) {
  plat::script::ScriptRealm realm;
  Summer summer;
  VARIANT v;
  v.vt = VT_DISPATCH;
  v.pdispVal = &summer;
  realm.SetGlobal(u"o", &v);
  for (auto _ : state) {
    VARIANT r;
    if (realm.Eval(loop, &r, nullptr) != S_OK) state.SkipWithError("script failed");
    VariantClear(&r);
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
}

void BM_HostMethodCall(benchmark::State& state) {
  Run(state, u"for (var i = 0; i < 100000; ++i) o.m(i);");
}
BENCHMARK(BM_HostMethodCall)->Unit(benchmark::kMillisecond);

void BM_BuiltinCFunctionCall(benchmark::State& state) {
  // The loop shell and the read of `i` are the same as above, so the gap between the two figures
  // comes from the call itself.
  Run(state, u"for (var i = 0; i < 100000; ++i) Math.max(i, 0);");
}
BENCHMARK(BM_BuiltinCFunctionCall)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it can stand only once in a program; it runs the benchmarks registered in
// whatever files are linked with it.
BENCHMARK_MAIN();
