// Apartment proxies of the global interface table over the message layer.
//
// A proxy stands for an object of another thread (its owner). Every method
// runs on the owner through CallOnThread: the call is queued with the
// owner's sent messages and the caller pumps fully until it ran. Interface
// pointers in VARIANT arguments and results are wrapped for the receiving
// thread (or unwrapped when they come home). One proxy per (using thread,
// object) keeps identity. The last Release posts the real Release to the
// owner and does not wait.
#include <plat/com.h>
#include <plat/guids.h>
#include <plat/ole.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace {

class Proxy;

std::mutex g_mu;
std::map<std::pair<DWORD, IUnknown*>, Proxy*>& Table() {  // (using thread, canonical object)
  static auto* m = new std::map<std::pair<DWORD, IUnknown*>, Proxy*>();
  return *m;
}

void ReleaseOn(DWORD owner, IUnknown* object) {
  if (!object) return;
  if (owner == GetCurrentThreadId() || !plat::user::PostToThread(owner, [object] { object->Release(); })) {
    object->Release();  // the owner has no queue left: nobody else can release it
  }
}

IUnknown* ProxyFor(DWORD user, DWORD owner, IUnknown* canonical);
void WrapVariant(VARIANT* v, DWORD from, DWORD to);

class Proxy final : public IDispatchEx {
 public:
  Proxy(DWORD user, DWORD owner, IUnknown* canonical) : user_(user), owner_(owner), object_(canonical) {}

  DWORD owner() const { return owner_; }
  IUnknown* object() const { return object_; }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown) {
      AddRef();
      *out = static_cast<IUnknown*>(static_cast<IDispatch*>(this));
      return S_OK;
    }
    if (!(riid == IID_IDispatch) && !(riid == IID_IDispatchEx)) return E_NOINTERFACE;
    HRESULT answer = E_NOINTERFACE;
    HRESULT hr = Run([&] {
      void* p = nullptr;
      answer = object_->QueryInterface(riid, &p);
      if (SUCCEEDED(answer) && p) static_cast<IUnknown*>(p)->Release();
    });
    if (FAILED(hr)) return hr;
    if (FAILED(answer)) return answer;
    AddRef();
    *out = riid == IID_IDispatch ? static_cast<void*>(static_cast<IDispatch*>(this)) : static_cast<void*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) {
      {
        std::lock_guard lk(g_mu);
        auto it = Table().find({user_, object_});
        if (it != Table().end() && it->second == this) Table().erase(it);
      }
      ReleaseOn(owner_, object_);
      delete this;
    }
    return n;
  }

  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
    if (info) *info = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    HRESULT r = E_NOINTERFACE;
    HRESULT hr = Run([&] {
      IDispatch* d = Disp();
      if (!d) return;
      r = d->GetIDsOfNames(riid, names, count, lcid, ids);
      d->Release();
    });
    return FAILED(hr) ? hr : r;
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    return CallWithArgs(params, result, [&](DISPPARAMS* p, VARIANT* r) {
      IDispatch* d = Disp();
      if (!d) return E_NOINTERFACE;
      HRESULT hr = d->Invoke(id, riid, lcid, flags, p, r, excepInfo, argErr);
      d->Release();
      return hr;
    });
  }
  HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override {
    return Ex([&](IDispatchEx* x) { return x->GetDispID(name, flags, id); });
  }
  // The caller's service provider stays on the caller's thread: the owner sees none.
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                   IServiceProvider*) override {
    return CallWithArgs(params, result, [&](DISPPARAMS* p, VARIANT* r) {
      IDispatchEx* x = DispEx();
      if (!x) return E_NOINTERFACE;
      HRESULT hr = x->InvokeEx(id, lcid, flags, p, r, excepInfo, nullptr);
      x->Release();
      return hr;
    });
  }
  HRESULT DeleteMemberByName(BSTR name, DWORD flags) override {
    return Ex([&](IDispatchEx* x) { return x->DeleteMemberByName(name, flags); });
  }
  HRESULT DeleteMemberByDispID(DISPID id) override {
    return Ex([&](IDispatchEx* x) { return x->DeleteMemberByDispID(id); });
  }
  HRESULT GetMemberProperties(DISPID id, DWORD mask, DWORD* props) override {
    return Ex([&](IDispatchEx* x) { return x->GetMemberProperties(id, mask, props); });
  }
  HRESULT GetMemberName(DISPID id, BSTR* name) override {
    return Ex([&](IDispatchEx* x) { return x->GetMemberName(id, name); });
  }
  HRESULT GetNextDispID(DWORD flags, DISPID id, DISPID* next) override {
    return Ex([&](IDispatchEx* x) { return x->GetNextDispID(flags, id, next); });
  }
  HRESULT GetNameSpaceParent(IUnknown** parent) override {
    if (!parent) return E_POINTER;
    *parent = nullptr;
    DWORD me = GetCurrentThreadId();
    HRESULT r = Ex([&](IDispatchEx* x) {
      IUnknown* p = nullptr;
      HRESULT hr = x->GetNameSpaceParent(&p);
      if (SUCCEEDED(hr) && p) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_UNKNOWN;
        v.punkVal = p;
        WrapVariant(&v, owner_, me);
        *parent = v.punkVal;
      }
      return hr;
    });
    return r;
  }

 private:
  template <class F>
  HRESULT Run(F&& fn) {
    HRESULT hr = plat::user::CallOnThread(owner_, fn);
    return hr == plat::user::kDisconnected ? RPC_E_DISCONNECTED : hr;
  }
  // On the owner thread.
  IDispatch* Disp() {
    void* p = nullptr;
    return SUCCEEDED(object_->QueryInterface(IID_IDispatch, &p)) ? static_cast<IDispatch*>(p) : nullptr;
  }
  IDispatchEx* DispEx() {
    void* p = nullptr;
    return SUCCEEDED(object_->QueryInterface(IID_IDispatchEx, &p)) ? static_cast<IDispatchEx*>(p) : nullptr;
  }
  template <class F>
  HRESULT Ex(F&& fn) {
    HRESULT r = E_NOINTERFACE;
    HRESULT hr = Run([&] {
      IDispatchEx* x = DispEx();
      if (!x) return;
      r = fn(x);
      x->Release();
    });
    return FAILED(hr) ? hr : r;
  }
  // Copies the arguments with interface pointers wrapped for the owner, runs
  // the call there, and wraps the result for the caller.
  template <class F>
  HRESULT CallWithArgs(DISPPARAMS* params, VARIANT* result, F&& fn) {
    DWORD me = GetCurrentThreadId();
    std::vector<VARIANT> args;
    DISPPARAMS copy{};
    if (params) {
      copy = *params;
      args.resize(params->cArgs);
      for (UINT i = 0; i < params->cArgs; ++i) {
        VariantInit(&args[i]);
        VariantCopy(&args[i], &params->rgvarg[i]);
        WrapVariant(&args[i], me, owner_);
      }
      copy.rgvarg = args.empty() ? nullptr : args.data();
    }
    HRESULT r = S_OK;
    HRESULT hr = Run([&] {
      r = fn(params ? &copy : nullptr, result);
      if (result) WrapVariant(result, owner_, me);
    });
    for (VARIANT& v : args) VariantClear(&v);
    return FAILED(hr) ? hr : r;
  }

  std::atomic<ULONG> refs_{1};
  DWORD user_;
  DWORD owner_;
  IUnknown* object_;  // canonical, one reference held for the proxy
};

// The proxy that thread `user` uses for `canonical` living on `owner`, with a
// new reference. Takes over one reference on canonical (released when the
// proxy already existed).
IUnknown* ProxyFor(DWORD user, DWORD owner, IUnknown* canonical) {
  {
    std::lock_guard lk(g_mu);
    auto it = Table().find({user, canonical});
    if (it != Table().end()) {
      it->second->AddRef();
      Proxy* p = it->second;
      // Drop the extra reference on the owner thread.
      ReleaseOn(owner, canonical);
      return static_cast<IUnknown*>(static_cast<IDispatch*>(p));
    }
    Proxy* p = new Proxy(user, owner, canonical);
    Table()[{user, canonical}] = p;
    return static_cast<IUnknown*>(static_cast<IDispatch*>(p));
  }
}

Proxy* AsProxy(IUnknown* u) {
  if (!u) return nullptr;
  std::lock_guard lk(g_mu);
  for (auto& [key, p] : Table())
    if (static_cast<IUnknown*>(static_cast<IDispatch*>(p)) == u || static_cast<IDispatch*>(p) == u ||
        static_cast<IDispatchEx*>(p) == u)
      return p;
  return nullptr;
}

// Converts an interface pointer held by thread `from` into one usable by
// `to` (runs on `from`). The variant keeps owning one reference.
void WrapVariant(VARIANT* v, DWORD from, DWORD to) {
  if (v->vt != VT_DISPATCH && v->vt != VT_UNKNOWN) return;  // by-reference and array contents pass unchanged
  IUnknown* u = v->vt == VT_DISPATCH ? static_cast<IUnknown*>(v->pdispVal) : v->punkVal;
  if (!u || from == to || plat::apartment::IsAgile(u)) return;
  IUnknown* out = nullptr;
  if (Proxy* p = AsProxy(u)) {
    if (p->owner() == to) {
      // Coming home: the real object.
      void* q = nullptr;
      p->object()->QueryInterface(v->vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &q);
      out = static_cast<IUnknown*>(q);
    } else {
      // A proxy of a third thread: the receiving thread's own proxy for that object.
      p->object()->AddRef();  // reference counting is thread-safe; the release goes home
      out = ProxyFor(to, p->owner(), p->object());
    }
  } else {
    void* canon = nullptr;
    if (FAILED(u->QueryInterface(IID_IUnknown, &canon)) || !canon) return;
    out = ProxyFor(to, from, static_cast<IUnknown*>(canon));
  }
  u->Release();
  // Proxies and IDispatch pointers start with their IUnknown part.
  if (v->vt == VT_DISPATCH)
    v->pdispVal = reinterpret_cast<IDispatch*>(out);
  else
    v->punkVal = out;
}

HRESULT ProxyHook(DWORD owner, IUnknown* object, REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  DWORD me = GetCurrentThreadId();
  IUnknown* canonical = nullptr;
  HRESULT qi = E_NOINTERFACE;
  HRESULT hr = plat::user::CallOnThread(owner, [&] {
    void* p = nullptr;
    qi = object->QueryInterface(IID_IUnknown, &p);
    canonical = static_cast<IUnknown*>(p);
  });
  if (hr == plat::user::kDisconnected) return RPC_E_DISCONNECTED;
  if (FAILED(hr)) return hr;
  if (FAILED(qi) || !canonical) return FAILED(qi) ? qi : E_NOINTERFACE;
  IUnknown* proxy = ProxyFor(me, owner, canonical);
  HRESULT r = proxy->QueryInterface(riid, out);
  proxy->Release();
  return r;
}

void ReleaseHook(DWORD owner, IUnknown* object) { ReleaseOn(owner, object); }

}  // namespace

namespace plat::user {

void InstallApartmentHooks() {
  plat::apartment::Hooks h;
  h.proxy = ProxyHook;
  h.release = ReleaseHook;
  plat::apartment::SetHooks(h);
}

}  // namespace plat::user

namespace plat::testing {

size_t LiveApartmentProxies() {
  std::lock_guard lk(g_mu);
  return Table().size();
}

}  // namespace plat::testing
