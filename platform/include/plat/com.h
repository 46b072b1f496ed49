// COM stand-in services of our own: the in-process class registry and the
// apartment proxies through which objects of one thread are used from
// another, every call running on the object's home thread.
#pragma once
#include <plat/ole.h>

#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace plat::com {

enum class Threading { Apartment, Free, Both };

// Creates an instance of a registered class (the class's own aggregation rules apply).
using ClassFactoryFn = HRESULT (*)(IUnknown* outer, REFIID riid, void** out);

// Registers (or replaces) a class for CoCreateInstance and CoGetClassObject. allowOuter
// says whether the factory accepts an outer unknown.
void RegisterClass(REFCLSID clsid, const char* name, ClassFactoryFn factory, Threading threading,
                   bool allowOuter = false);
// Removes a registered class; false when it was not registered.
bool UnregisterClass(REFCLSID clsid);

// True when the calling thread has initialised COM (either model).
bool IsThreadInitialized();
// True when the calling thread's apartment is multi-threaded.
bool IsThreadMultithreaded();

}  // namespace plat::com

namespace plat::apartment {

// How work reaches another thread's apartment. The window layer installs its
// message-pump transport at start; without one, objects of other threads are
// handed out unwrapped.
struct Transport {
  // Runs fn on thread owner while the caller waits serving its own incoming
  // calls and messages (same thread: at once). RPC_E_DISCONNECTED when the
  // owner has ended; an exception thrown by fn is rethrown in the caller.
  HRESULT (*call)(DWORD owner, const std::function<void()>& fn) = nullptr;
  // Queues fn to the owner without waiting; false when the owner takes no more work.
  bool (*post)(DWORD owner, std::function<void()> fn) = nullptr;
};
// Installs the transport (an empty one switches proxies off); returns the previous one.
Transport SetTransport(const Transport& transport);

// True when the object answers IID_IPlatAgile (never proxied).
bool IsAgile(IUnknown* object);

class ProxyManager;
class InterfaceProxy;
class CallFrame;

// Makes the interface proxy of iid for a manager (see QORHS_INTERFACE_PROXY).
using ProxyFactory = InterfaceProxy* (*)(ProxyManager* manager, REFIID iid);
// Registers (or replaces) the proxy class of an interface. QueryInterface on a
// proxy succeeds only for registered interfaces; IUnknown, IDispatch,
// IDispatchEx and IServiceProvider are registered by this library.
void RegisterInterfaceProxy(REFIID iid, ProxyFactory factory);

template <class P>
InterfaceProxy* MakeInterfaceProxy(ProxyManager* manager, REFIID iid) {
  return new P(manager, iid);
}

namespace detail {

// Interface pointers cross threads "packed": a packed pointer is a private
// token (or an agile object itself) that the receiving thread unpacks into
// the original object (at home), its own proxy, or the agile object.
// Pack runs on the sending thread and does not consume p.
IUnknown* Pack(IUnknown* p, REFIID iid);
// Runs on the receiving thread and consumes packed; *out is the iid interface or null.
HRESULT Unpack(IUnknown* packed, REFIID iid, void** out);
// Packs or unpacks every interface pointer held by the variant, in arrays
// (nested ones too) and by-reference values included.
void PackVariant(VARIANT* v);
void UnpackVariant(VARIANT* v);

// The interface id of an interface type used as a proxied method's parameter
// (I* in, I** out). A library that proxies methods taking its own interfaces
// adds a specialisation.
template <class I>
struct InterfaceIid;
template <>
struct InterfaceIid<IUnknown> {
  static const IID& Get() { return IID_IUnknown; }
};
template <>
struct InterfaceIid<IDispatch> {
  static const IID& Get() { return IID_IDispatch; }
};
template <>
struct InterfaceIid<IDispatchEx> {
  static const IID& Get() { return IID_IDispatchEx; }
};
template <>
struct InterfaceIid<IServiceProvider> {
  static const IID& Get() { return IID_IServiceProvider; }
};

}  // namespace detail

// One proxied call: the by-reference cells written back to the caller and
// what the parameter marshallers share.
class CallFrame {
 public:
  CallFrame();
  ~CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // Sending thread: dst becomes a packed deep copy of src. By-reference
  // values that can hold interface pointers point at cells of the frame,
  // which are copied back into the caller's storage after the call.
  void Send(VARIANT* dst, const VARIANT* src);
  void HomeEnter();           // home thread, before the call: unpack the cells
  void HomeLeave();           // home thread, after the call: pack the cells
  void Finish(bool ran);      // sending thread: write the cells back (ran) or drop them

  const IID* lastIid = nullptr;  // the last REFIID argument (for a following void**)
  HRESULT error = S_OK;          // set when an argument could not be copied
  bool ran = false;              // the call reached the object

 private:
  struct Cell;
  void Redirect(VARIANT* v);
  std::vector<Cell*> cells_;
};

namespace detail {

struct OutVariantArg {
  VARIANT* v;
};

// Parameter marshallers. Each is built on the calling thread, gives the value
// for the object on the home thread (Home), tidies there after the call
// (HomeDone) and ends on the calling thread (Finish).
template <class P>
struct Pass {
  Pass(P v, CallFrame&) : value(v) {}
  P Home() { return value; }
  void HomeDone() {}
  void Finish(bool) {}
  P value;
};

struct PassIid {
  PassIid(REFIID v, CallFrame& f) : value(v) { f.lastIid = &v; }
  REFIID Home() { return value; }
  void HomeDone() {}
  void Finish(bool) {}
  REFIID value;
};

template <class I>
struct InIface {
  InIface(I* p, CallFrame&) : packed(p ? Pack(p, InterfaceIid<I>::Get()) : nullptr) {}
  InIface(InIface&& o) noexcept : packed(std::exchange(o.packed, nullptr)), local(std::exchange(o.local, nullptr)) {}
  ~InIface() { Finish(false); }
  I* Home() {
    void* r = nullptr;
    if (packed) Unpack(std::exchange(packed, nullptr), InterfaceIid<I>::Get(), &r);
    local = static_cast<I*>(r);
    return local;
  }
  void HomeDone() {
    if (local) std::exchange(local, nullptr)->Release();
  }
  void Finish(bool) {
    if (packed) std::exchange(packed, nullptr)->Release();
  }
  IUnknown* packed;
  I* local = nullptr;
};

// An interface out-parameter of a known or of the preceding REFIID's interface.
struct OutAny {
  OutAny(void** o, CallFrame& f) : OutAny(o, f.lastIid ? *f.lastIid : IID_IUnknown) {}
  OutAny(void** o, const IID& i) : out(o), iid(i) {
    if (out) *out = nullptr;
  }
  OutAny(OutAny&& o) noexcept
      : out(o.out), iid(o.iid), local(std::exchange(o.local, nullptr)), packed(std::exchange(o.packed, nullptr)) {}
  ~OutAny() { Finish(false); }
  void** Home() { return out ? &local : nullptr; }
  void HomeDone() {
    if (!local) return;
    IUnknown* u = static_cast<IUnknown*>(std::exchange(local, nullptr));
    packed = Pack(u, iid);
    u->Release();
  }
  void Finish(bool ran) {
    if (!packed) return;
    if (ran && out) Unpack(std::exchange(packed, nullptr), iid, out);
    else std::exchange(packed, nullptr)->Release();
  }
  void** out;
  IID iid;
  void* local = nullptr;
  IUnknown* packed = nullptr;
};

template <class I>
struct OutIface : OutAny {
  OutIface(I** o, CallFrame&) : OutAny(reinterpret_cast<void**>(o), InterfaceIid<I>::Get()) {}
  I** Home() { return reinterpret_cast<I**>(OutAny::Home()); }
};

// VARIANT* given to the object (the caller's variant is left as it was).
struct InVariant {
  InVariant(VARIANT* v, CallFrame& f) : given(v != nullptr) {
    VariantInit(&shadow);
    if (v) f.Send(&shadow, v);
  }
  InVariant(InVariant&& o) noexcept : given(o.given), shadow(o.shadow) { VariantInit(&o.shadow); }
  ~InVariant() { VariantClear(&shadow); }
  VARIANT* Home() {
    UnpackVariant(&shadow);
    return given ? &shadow : nullptr;
  }
  void HomeDone() { VariantClear(&shadow); }
  void Finish(bool) { VariantClear(&shadow); }
  bool given;
  VARIANT shadow;
};

// VARIANT* filled by the object (a result).
struct OutVariant {
  OutVariant(OutVariantArg a, CallFrame&) : out(a.v) { VariantInit(&shadow); }
  OutVariant(OutVariant&& o) noexcept : out(o.out), shadow(o.shadow) { VariantInit(&o.shadow); }
  ~OutVariant() { VariantClear(&shadow); }
  VARIANT* Home() { return out ? &shadow : nullptr; }
  void HomeDone() { PackVariant(&shadow); }
  void Finish(bool ran) {
    if (ran && out && shadow.vt != VT_EMPTY) {
      UnpackVariant(&shadow);
      *out = shadow;
      VariantInit(&shadow);
    }
    VariantClear(&shadow);
  }
  VARIANT* out;
  VARIANT shadow;
};

// Arguments of Invoke and InvokeEx: copied and packed; by-reference ones are
// written back through the frame's cells.
struct InDispParams {
  InDispParams(DISPPARAMS* p, CallFrame& f) : given(p != nullptr) {
    if (!p) return;
    copy = *p;
    args.resize(p->cArgs);
    for (UINT i = 0; i < p->cArgs; ++i) f.Send(&args[i], &p->rgvarg[i]);
  }
  InDispParams(InDispParams&& o) noexcept : given(o.given), copy(o.copy), args(std::move(o.args)) { o.args.clear(); }
  ~InDispParams() { Finish(false); }
  DISPPARAMS* Home() {
    if (!given) return nullptr;
    for (VARIANT& v : args) UnpackVariant(&v);
    copy.rgvarg = args.empty() ? nullptr : args.data();
    return &copy;
  }
  void HomeDone() { Finish(false); }
  void Finish(bool) {
    for (VARIANT& v : args) VariantClear(&v);
  }
  bool given;
  DISPPARAMS copy{};
  std::vector<VARIANT> args;
};

template <class T>
inline constexpr bool kIsInterface = std::is_class_v<T> && std::is_base_of_v<IUnknown, T>;

template <class P, class A>
auto SelectMarshal() {
  if constexpr (std::is_same_v<std::decay_t<A>, OutVariantArg>) return std::type_identity<OutVariant>{};
  else if constexpr (std::is_same_v<P, DISPPARAMS*>) return std::type_identity<InDispParams>{};
  else if constexpr (std::is_same_v<P, VARIANT*>) return std::type_identity<InVariant>{};
  else if constexpr (std::is_same_v<P, void**>) return std::type_identity<OutAny>{};
  else if constexpr (std::is_same_v<P, REFIID>) return std::type_identity<PassIid>{};
  else if constexpr (std::is_pointer_v<P> && std::is_pointer_v<std::remove_pointer_t<P>>) {
    using I = std::remove_pointer_t<std::remove_pointer_t<P>>;
    if constexpr (kIsInterface<I>) return std::type_identity<OutIface<I>>{};
    else return std::type_identity<Pass<P>>{};
  } else if constexpr (std::is_pointer_v<P> && kIsInterface<std::remove_pointer_t<P>>) {
    return std::type_identity<InIface<std::remove_pointer_t<P>>>{};
  } else {
    return std::type_identity<Pass<P>>{};
  }
}
template <class P, class A>
using MarshalFor = typename decltype(SelectMarshal<P, A>())::type;

}  // namespace detail

// Marks a VARIANT* argument the object fills (a result) in a proxy method list.
inline detail::OutVariantArg Out(VARIANT* v) { return {v}; }

// Base of the interface proxies. Its reference count is the manager's, shared
// by every interface proxy of the object on the thread; QueryInterface(IUnknown)
// answers the manager's identity.
class InterfaceProxy {
 public:
  InterfaceProxy(ProxyManager* manager, REFIID iid) : manager_(manager), iid_(iid) {}
  virtual ~InterfaceProxy() = default;
  InterfaceProxy(const InterfaceProxy&) = delete;
  InterfaceProxy& operator=(const InterfaceProxy&) = delete;
  // The interface pointer handed out (the proxy as iid's interface).
  virtual void* Interface() = 0;
  ProxyManager* manager() const { return manager_; }
  const IID& iid() const { return iid_; }

 protected:
  HRESULT ProxyQueryInterface(REFIID riid, void** out);
  ULONG ProxyAddRef();
  ULONG ProxyRelease();
  bool Disconnected() const;

  // Runs method on the object's home thread with every argument marshalled.
  template <class Iface, class C, class... P, class... A>
  HRESULT Forward(HRESULT (C::*method)(P...), A&&... args) {
    static_assert(sizeof...(P) == sizeof...(A));
    if (Disconnected()) return RPC_E_DISCONNECTED;
    CallFrame frame;
    std::tuple<detail::MarshalFor<P, A>...> parts{detail::MarshalFor<P, A>(std::forward<A>(args), frame)...};
    auto finish = [&](bool ran) {
      std::apply([&](auto&... m) { (m.Finish(ran), ...); }, parts);
      frame.Finish(ran);
    };
    if (FAILED(frame.error)) {
      finish(false);
      return frame.error;
    }
    HRESULT hr = S_OK;
    try {
      hr = RunOnHome([&](void* real) -> HRESULT {
        frame.ran = true;
        frame.HomeEnter();
        auto leave = [&] {
          std::apply([](auto&... m) { (m.HomeDone(), ...); }, parts);
          frame.HomeLeave();
        };
        HRESULT r = S_OK;
        try {
          r = std::apply(
              [&](auto&... m) { return (static_cast<C*>(static_cast<Iface*>(real))->*method)(m.Home()...); }, parts);
        } catch (...) {
          leave();
          throw;
        }
        leave();
        return r;
      });
    } catch (...) {
      finish(frame.ran);
      throw;
    }
    finish(frame.ran);
    return hr;
  }

 private:
  // body runs on the home thread with the object's iid_ interface.
  HRESULT RunOnHome(const std::function<HRESULT(void* real)>& body);

  ProxyManager* manager_;
  IID iid_;
};

}  // namespace plat::apartment

// Declares an interface proxy class from a method list. A list is a macro
// taking two macro names: M(Name, (parameters), (arguments)) forwards a method
// to the home thread, L(Name, (parameters), { body }) answers it on the spot.
#define QORHS_PROXY_PASS_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
#define QORHS_PROXY_FORWARD(Name, Params, Args) \
  HRESULT Name Params override { return Forward<ProxiedInterface>(&ProxiedInterface::Name QORHS_PROXY_PASS_ARGS Args); }
#define QORHS_PROXY_LOCAL(Name, Params, ...) HRESULT Name Params override __VA_ARGS__
#define QORHS_INTERFACE_PROXY(Class, Iface, Methods)                                                      \
  class Class final : public Iface, public ::plat::apartment::InterfaceProxy {                            \
   public:                                                                                                \
    using ProxiedInterface = Iface;                                                                       \
    using ::plat::apartment::InterfaceProxy::InterfaceProxy;                                              \
    HRESULT QueryInterface(REFIID riid, void** out) override { return ProxyQueryInterface(riid, out); }   \
    ULONG AddRef() override { return ProxyAddRef(); }                                                     \
    ULONG Release() override { return ProxyRelease(); }                                                   \
    void* Interface() override { return static_cast<Iface*>(this); }                                      \
    Methods(QORHS_PROXY_FORWARD, QORHS_PROXY_LOCAL)                                                       \
  }

// The method lists of this library's interfaces (derived lists extend them).
#define QORHS_IUNKNOWN_PROXY_METHODS(M, L)
#define QORHS_IDISPATCH_PROXY_METHODS(M, L)                                                                 \
  M(GetTypeInfoCount, (UINT * count), (count))                                                              \
  L(GetTypeInfo, (UINT, LCID, ITypeInfo * *info), {                                                         \
    if (info) *info = nullptr;                                                                              \
    return E_NOTIMPL;                                                                                       \
  })                                                                                                        \
  M(GetIDsOfNames, (REFIID riid, LPOLESTR * names, UINT count, LCID lcid, DISPID * ids),                    \
    (riid, names, count, lcid, ids))                                                                        \
  M(Invoke,                                                                                                 \
    (DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS * params, VARIANT * result, EXCEPINFO * ei,   \
     UINT * argErr),                                                                                        \
    (id, riid, lcid, flags, params, ::plat::apartment::Out(result), ei, argErr))
#define QORHS_IDISPATCHEX_PROXY_METHODS(M, L)                                                              \
  QORHS_IDISPATCH_PROXY_METHODS(M, L)                                                                      \
  M(GetDispID, (BSTR name, DWORD flags, DISPID * id), (name, flags, id))                                   \
  M(InvokeEx,                                                                                              \
    (DISPID id, LCID lcid, WORD flags, DISPPARAMS * params, VARIANT * result, EXCEPINFO * ei,              \
     IServiceProvider * caller),                                                                           \
    (id, lcid, flags, params, ::plat::apartment::Out(result), ei, caller))                                 \
  M(DeleteMemberByName, (BSTR name, DWORD flags), (name, flags))                                           \
  M(DeleteMemberByDispID, (DISPID id), (id))                                                               \
  M(GetMemberProperties, (DISPID id, DWORD mask, DWORD * props), (id, mask, props))                        \
  M(GetMemberName, (DISPID id, BSTR * name), (id, name))                                                   \
  M(GetNextDispID, (DWORD flags, DISPID id, DISPID * next), (flags, id, next))                             \
  M(GetNameSpaceParent, (IUnknown * *parent), (parent))
#define QORHS_ISERVICEPROVIDER_PROXY_METHODS(M, L) \
  M(QueryService, (REFGUID service, REFIID riid, void** out), (service, riid, out))
