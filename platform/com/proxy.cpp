// Apartment proxies: objects of one thread used from another.
//
// Every thread that hands out or receives interface pointers has an apartment
// record. A thread's proxies for objects of other threads are kept per
// apartment, one proxy manager per canonical IUnknown (so identity holds);
// each manager owns a stub, the home side: one reference on the object and
// the interface pointers asked for so far, touched only on the home thread
// and released there. A raw pointer of an apartment-bound object therefore
// exists only on its home thread: crossing from X to Y, a pointer is passed
// unchanged when agile, unwrapped when it is a proxy whose home is Y, and
// otherwise becomes Y's proxy for its home (never a proxy of a proxy).
//
// Pointers travel "packed" (see Pack): the sending thread takes what it may
// take only there (the canonical object with a reference, or the proxy
// manager), the receiving thread makes its own pointer from it.
//
// Ending an apartment releases the objects its stubs hold (on it), so
// proxies of it elsewhere become disconnected: their calls fail with
// RPC_E_DISCONNECTED before anything is touched and their last release
// releases nothing. The proxies it held itself hand their stubs back.
#include "com_internal.h"

#include <plat/com.h>
#include <plat/sync.h>
#include <plat/testing/com.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace plat::apartment {
namespace {

// Private interface ids: a proxy answers the first with its InterfaceProxy
// (and one manager reference); a packed pointer answers the second.
constexpr IID IID_PlatProxy = {0x7C3E55A0, 0x41B2, 0x4D6A, {0x8F, 0x10, 0x2B, 0x64, 0xE9, 0x3D, 0x51, 0xA7}};
constexpr IID IID_PlatPacked = {0x7C3E55A1, 0x41B2, 0x4D6A, {0x8F, 0x10, 0x2B, 0x64, 0xE9, 0x3D, 0x51, 0xA7}};

std::mutex g_transportMu;
Transport g_transport;

Transport CurrentTransport() {
  std::lock_guard lk(g_transportMu);
  return g_transport;
}

std::atomic<size_t> g_liveManagers{0};

DWORD Me() { return plat::CurrentThreadIdFast(); }

struct Stub;
using StubPtr = std::shared_ptr<Stub>;

struct Apartment {
  explicit Apartment(DWORD t) : tid(t) {}
  const DWORD tid;
  std::atomic<bool> ended{false};
  std::mutex mu;
  // This thread's proxy managers, by the canonical object they stand for.
  std::unordered_map<IUnknown*, ProxyManager*> imports;
  // Stubs of this thread's objects held by proxies on other threads.
  std::unordered_map<Stub*, StubPtr> exports;
  // Releases handed over by other threads, run here.
  std::vector<StubPtr> pendingStubs;
  std::vector<IUnknown*> pendingObjects;
  bool drainPosted = false;
};
using ApartmentPtr = std::shared_ptr<Apartment>;

// Thread id to its live apartment (for the global interface table, which
// keeps thread ids).
struct Registry {
  std::mutex mu;
  std::unordered_map<DWORD, std::weak_ptr<Apartment>> byThread;
};
Registry& Apartments() {
  static auto* r = new Registry;  // lives through static destruction
  return *r;
}

ApartmentPtr FindApartment(DWORD tid) {
  Registry& r = Apartments();
  std::lock_guard lk(r.mu);
  auto it = r.byThread.find(tid);
  if (it == r.byThread.end()) return nullptr;
  ApartmentPtr a = it->second.lock();
  return a && !a->ended ? a : nullptr;
}

void EndApartment(const ApartmentPtr& a);

// The calling thread's apartment. The slot ends it when the thread exits;
// after that the thread has none.
struct ThreadSlot {
  ApartmentPtr apartment;
  ~ThreadSlot();
};
thread_local ThreadSlot t_slot;
thread_local bool t_slotGone = false;

ThreadSlot::~ThreadSlot() {
  // Releases run while ending must not make the thread a new record.
  t_slotGone = true;
  ApartmentPtr a = std::move(apartment);
  if (a) EndApartment(a);
}

// The calling thread's apartment record, made when needed.
ApartmentPtr Current() {
  if (t_slotGone) return nullptr;
  ApartmentPtr& a = t_slot.apartment;
  if (!a || a->ended) {
    a = std::make_shared<Apartment>(Me());
    Registry& r = Apartments();
    std::lock_guard lk(r.mu);
    r.byThread[a->tid] = a;
  }
  return a;
}

// True on the live home thread of a: the same record, not ended.
bool IsHere(const ApartmentPtr& a) { return !t_slotGone && t_slot.apartment == a && !a->ended; }

// The home side of a proxy manager.
struct Stub {
  Stub(ApartmentPtr h, IUnknown* k) : home(std::move(h)), key(k) {}
  const ApartmentPtr home;
  IUnknown* const key;          // the canonical object (the importing table's key)
  std::weak_ptr<Apartment> user;  // set before registration or under home->mu
  IUnknown* object = nullptr;   // one reference; home thread only once registered
  std::vector<std::pair<IID, void*>> reals;  // interfaces asked for, one reference each; home thread only
  bool released = false;        // home thread only

  // Home thread: the object's iid interface (kept for later calls), or null.
  void* Real(REFIID iid) {
    if (released || !object) return nullptr;
    if (iid == IID_IUnknown) return object;
    for (auto& [i, p] : reals)
      if (i == iid) return p;
    void* p = nullptr;
    if (FAILED(object->QueryInterface(iid, &p)) || !p) return nullptr;
    reals.emplace_back(iid, p);
    return p;
  }
  // Home thread.
  void ReleaseAll() {
    if (released) return;
    released = true;
    std::vector<std::pair<IID, void*>> r;
    r.swap(reals);
    IUnknown* o = std::exchange(object, nullptr);
    for (auto& [i, p] : r) static_cast<IUnknown*>(p)->Release();
    if (o) o->Release();
  }
};

void PostDrain(const ApartmentPtr& home);

// Releases a reference on an object of home: at once on its thread,
// otherwise handed to it. An apartment that has ended already released what
// its stubs held; a stray reference of it is left alone (its objects must not
// be touched on other threads).
void ReleaseOnHome(const ApartmentPtr& home, IUnknown* object) {
  if (!object) return;
  if (home->tid == Me()) {
    object->Release();
    return;
  }
  bool post = false;
  {
    std::lock_guard lk(home->mu);
    if (home->ended) return;
    home->pendingObjects.push_back(object);
    post = !std::exchange(home->drainPosted, true);
  }
  if (post) PostDrain(home);
}

bool RegisterStub(const StubPtr& stub) {
  std::lock_guard lk(stub->home->mu);
  if (stub->home->ended) return false;
  stub->home->exports[stub.get()] = stub;
  return true;
}

void ReleaseStub(const StubPtr& stub) {
  const ApartmentPtr& home = stub->home;
  if (home->tid == Me()) {
    {
      std::lock_guard lk(home->mu);
      home->exports.erase(stub.get());
    }
    stub->ReleaseAll();
    return;
  }
  bool post = false;
  {
    std::lock_guard lk(home->mu);
    if (home->ended) return;
    home->exports.erase(stub.get());
    home->pendingStubs.push_back(stub);
    post = !std::exchange(home->drainPosted, true);
  }
  if (post) PostDrain(home);
}

// Home thread: runs the releases other threads handed over.
void Drain(const ApartmentPtr& a) {
  std::vector<StubPtr> stubs;
  std::vector<IUnknown*> objects;
  {
    std::lock_guard lk(a->mu);
    a->drainPosted = false;
    stubs.swap(a->pendingStubs);
    objects.swap(a->pendingObjects);
  }
  for (const StubPtr& s : stubs) s->ReleaseAll();
  for (IUnknown* o : objects) o->Release();
}

void PostDrain(const ApartmentPtr& home) {
  Transport t = CurrentTransport();
  std::weak_ptr<Apartment> w = home;
  bool queued = t.post && t.post(home->tid, [w] {
    ApartmentPtr a = w.lock();
    if (a && a->tid == Me()) Drain(a);
  });
  if (!queued) {
    // The owner takes no work now: what is pending goes when its apartment ends.
    std::lock_guard lk(home->mu);
    home->drainPosted = false;
  }
}

ProxyFactory FindFactory(REFIID iid);

}  // namespace

// One per (using apartment, canonical object). Its reference count is shared
// by every interface proxy it made; it never comes back from zero.
class ProxyManager {
 public:
  ProxyManager(ApartmentPtr user, StubPtr stub, IUnknown* key, bool detached = false)
      : user_(std::move(user)), stub_(std::move(stub)), key_(key), detached_(detached) {
    ++g_liveManagers;
    proxies_.push_back(FindFactory(IID_IUnknown)(this, IID_IUnknown));  // the identity
  }
  ProxyManager(const ProxyManager&) = delete;
  ProxyManager& operator=(const ProxyManager&) = delete;

  const StubPtr& stub() const { return stub_; }
  IUnknown* key() const { return key_; }

  ULONG AddRef() { return static_cast<ULONG>(++refs_); }
  // For table lookups: fails on a manager already on its way out.
  bool TryAddRef() {
    long n = refs_.load();
    while (n > 0)
      if (refs_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  ULONG Release() {
    long n = --refs_;
    if (n > 0) return static_cast<ULONG>(n);
    if (user_) {
      std::lock_guard lk(user_->mu);
      auto it = user_->imports.find(key_);
      if (it != user_->imports.end() && it->second == this) user_->imports.erase(it);
    }
    Detach();
    delete this;
    return 0;
  }

  // Hands the stub back to its home (once).
  void Detach() {
    if (!detached_.exchange(true)) ReleaseStub(stub_);
  }
  bool Disconnected() const { return detached_ || stub_->home->ended; }

  HRESULT Call(const std::function<void()>& fn) {
    if (Disconnected()) return RPC_E_DISCONNECTED;
    Transport t = CurrentTransport();
    if (!t.call) return RPC_E_DISCONNECTED;
    return t.call(stub_->home->tid, fn);
  }

  // The proxy of iid with a new reference. known: the object is known to
  // support iid, so its home need not be asked now.
  HRESULT Get(REFIID iid, bool known, void** out) {
    *out = nullptr;
    if (InterfaceProxy* p = Find(iid)) {
      AddRef();
      *out = p->Interface();
      return S_OK;
    }
    ProxyFactory factory = FindFactory(iid);
    if (!factory) return E_NOINTERFACE;
    if (!known) {
      HRESULT qi = RPC_E_DISCONNECTED;
      HRESULT hr = Call([&] {
        if (IsHere(stub_->home)) qi = stub_->Real(iid) ? S_OK : E_NOINTERFACE;
      });
      if (FAILED(hr)) return hr;
      if (FAILED(qi)) return qi;
    }
    InterfaceProxy* made = factory(this, iid);
    InterfaceProxy* use = nullptr;
    {
      std::lock_guard lk(mu_);
      for (InterfaceProxy* p : proxies_)
        if (p->iid() == iid) use = p;
      if (!use) proxies_.push_back(use = made);
    }
    if (use != made) delete made;
    AddRef();
    *out = use->Interface();
    return S_OK;
  }

 private:
  ~ProxyManager() {
    for (InterfaceProxy* p : proxies_) delete p;
    --g_liveManagers;
  }
  InterfaceProxy* Find(REFIID iid) {
    std::lock_guard lk(mu_);
    for (InterfaceProxy* p : proxies_)
      if (p->iid() == iid) return p;
    return nullptr;
  }

  std::atomic<long> refs_{1};
  const ApartmentPtr user_;  // null for a manager born disconnected (kept in no table)
  const StubPtr stub_;
  IUnknown* const key_;
  std::atomic<bool> detached_;
  std::mutex mu_;
  std::vector<InterfaceProxy*> proxies_;
};

namespace {

// Looks up the apartment's live manager for a canonical object (with a reference).
ProxyManager* FindLive(const ApartmentPtr& a, IUnknown* key) {
  std::lock_guard lk(a->mu);
  auto it = a->imports.find(key);
  // A disconnected manager left in the table stands for an object that is
  // gone: its address may be a new object's now.
  if (it != a->imports.end() && !it->second->Disconnected() && it->second->TryAddRef()) return it->second;
  return nullptr;
}

// Makes the apartment's manager over a registered stub, unless a live one
// appeared meanwhile (the stub then goes back home).
ProxyManager* Adopt(const ApartmentPtr& a, const StubPtr& stub) {
  ProxyManager* existing = nullptr;
  ProxyManager* fresh = nullptr;
  {
    std::lock_guard lk(a->mu);
    auto it = a->imports.find(stub->key);
    if (it != a->imports.end() && !it->second->Disconnected() && it->second->TryAddRef()) {
      existing = it->second;
    } else {
      fresh = new ProxyManager(a, stub, stub->key);
      a->imports[stub->key] = fresh;
    }
  }
  if (existing) ReleaseStub(stub);
  return existing ? existing : fresh;
}

// A manager for an object whose home has ended: every call fails.
ProxyManager* Disconnected(const ApartmentPtr& home, IUnknown* key) {
  auto stub = std::make_shared<Stub>(home, key);
  return new ProxyManager(nullptr, stub, key, true);
}

// The receiving apartment's manager for key of home, taking a reference on
// the object on its home thread when the apartment has none yet.
// alive: checked on the home thread before the object is touched.
ProxyManager* Import(const ApartmentPtr& here, const ApartmentPtr& home, IUnknown* key,
                     const std::function<bool()>& alive, REFIID ask, HRESULT* asked) {
  if (asked) *asked = S_OK;
  if (ProxyManager* m = FindLive(here, key)) return m;
  auto stub = std::make_shared<Stub>(home, key);
  stub->user = here;
  if (!RegisterStub(stub)) return Disconnected(home, key);
  bool got = false;
  HRESULT qi = S_OK;
  Transport t = CurrentTransport();
  HRESULT hr = t.call ? t.call(home->tid,
                               [&] {
                                 if (!IsHere(home) || !alive()) return;
                                 key->AddRef();
                                 stub->object = key;
                                 got = true;
                                 if (asked) qi = stub->Real(ask) ? S_OK : E_NOINTERFACE;
                               })
                      : RPC_E_DISCONNECTED;
  if (FAILED(hr) || !got) {
    ReleaseStub(stub);
    return Disconnected(home, key);
  }
  if (asked) *asked = qi;
  return Adopt(here, stub);
}

// A packed interface pointer: either an object of the sending thread (a stub
// registered with its apartment, holding the canonical IUnknown, so that the
// reference goes even if the token is dropped after that apartment ended) or
// a proxy manager (one reference).
class Packed final : public IDispatch {
 public:
  explicit Packed(StubPtr stub) : stub_(std::move(stub)) {}
  explicit Packed(ProxyManager* manager) : manager_(manager) {}

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_PlatPacked || riid == IID_IUnknown || riid == IID_IDispatch) {
      AddRef();
      *out = this;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs_); }
  ULONG Release() override {
    long n = --refs_;
    if (n == 0) {
      if (manager_) manager_->Release();
      if (stub_) ReleaseStub(stub_);
      delete this;
    }
    return static_cast<ULONG>(n);
  }
  // Never called: packed pointers are unpacked before anyone sees them.
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count) *count = 0;
    return E_UNEXPECTED;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_UNEXPECTED; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_UNEXPECTED; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_UNEXPECTED;
  }

  // On the receiving thread: the iid interface there. Runs once per token.
  HRESULT Unpack(REFIID iid, void** out) {
    ApartmentPtr here = Current();
    if (!here) return E_UNEXPECTED;
    if (manager_) {
      const StubPtr& stub = manager_->stub();
      if (stub->home == here) {
        // Coming home: the object itself.
        if (stub->released || !stub->object) return RPC_E_DISCONNECTED;
        return stub->object->QueryInterface(iid, out);
      }
      if (manager_->Disconnected()) return Give(Disconnected(stub->home, stub->key), iid, out);
      ProxyManager* source = manager_;
      return Give(Import(here, stub->home, stub->key, [source] { return !source->stub()->released; }, iid, nullptr),
                  iid, out);
    }
    if (!stub_) return E_UNEXPECTED;
    if (stub_->home == here) {
      if (stub_->released || !stub_->object) return RPC_E_DISCONNECTED;
      return stub_->object->QueryInterface(iid, out);
    }
    if (stub_->home->ended) return Give(Disconnected(stub_->home, stub_->key), iid, out);
    if (ProxyManager* m = FindLive(here, stub_->key)) return Give(m, iid, out);  // the token's stub goes home
    StubPtr stub = std::move(stub_);
    {
      std::lock_guard lk(stub->home->mu);
      stub->user = here;
    }
    return Give(Adopt(here, stub), iid, out);
  }

 private:
  ~Packed() = default;
  static HRESULT Give(ProxyManager* m, REFIID iid, void** out) {
    HRESULT hr = m->Get(iid, true, out);
    m->Release();
    return hr;
  }

  std::atomic<long> refs_{1};
  StubPtr stub_;
  ProxyManager* manager_ = nullptr;
};

// Walks the interface pointers of a value of type vt at slot. Packing with a
// frame also moves by-reference values into the frame's cells.
void Convert(VARTYPE vt, void* slot, bool pack, CallFrame* frame, void (CallFrame::*cell)(VARIANT*));

bool CanHoldInterfaces(VARTYPE vt) {
  VARTYPE base = vt & VT_TYPEMASK;
  return base == VT_VARIANT || base == VT_UNKNOWN || base == VT_DISPATCH;
}

void ConvertVariant(VARIANT* v, bool pack, CallFrame* frame, void (CallFrame::*cell)(VARIANT*)) {
  if (v->vt & VT_BYREF) {
    if (frame && CanHoldInterfaces(v->vt & ~VT_BYREF) && v->byref) (frame->*cell)(v);
    return;
  }
  Convert(v->vt, &v->punkVal, pack, frame, cell);
}

void Convert(VARTYPE vt, void* slot, bool pack, CallFrame* frame, void (CallFrame::*cell)(VARIANT*)) {
  if (vt & VT_ARRAY) {
    SAFEARRAY* a = *static_cast<SAFEARRAY**>(slot);
    VARTYPE e = vt & VT_TYPEMASK;
    if (!a || !a->pvData || !CanHoldInterfaces(e)) return;
    if (a->cbElements != (e == VT_VARIANT ? sizeof(VARIANT) : sizeof(IUnknown*))) return;
    size_t n = 1;
    for (USHORT d = 0; d < a->cDims; ++d) n *= a->rgsabound[d].cElements;
    auto* p = static_cast<BYTE*>(a->pvData);
    for (size_t i = 0; i < n; ++i) Convert(e, p + i * a->cbElements, pack, frame, cell);
    return;
  }
  if (vt == VT_VARIANT) {
    ConvertVariant(static_cast<VARIANT*>(slot), pack, frame, cell);
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    auto* u = static_cast<IUnknown**>(slot);
    if (!*u) return;
    const IID& iid = vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
    if (pack) {
      IUnknown* packed = detail::Pack(*u, iid);
      (*u)->Release();
      *u = packed;
    } else {
      void* r = nullptr;
      detail::Unpack(*u, iid, &r);
      *u = static_cast<IUnknown*>(r);
    }
  }
}

// ---- Interface proxy factories ----

QORHS_INTERFACE_PROXY(UnknownProxy, IUnknown, QORHS_IUNKNOWN_PROXY_METHODS);
QORHS_INTERFACE_PROXY(DispatchProxy, IDispatch, QORHS_IDISPATCH_PROXY_METHODS);
QORHS_INTERFACE_PROXY(DispatchExProxy, IDispatchEx, QORHS_IDISPATCHEX_PROXY_METHODS);
QORHS_INTERFACE_PROXY(ServiceProviderProxy, IServiceProvider, QORHS_ISERVICEPROVIDER_PROXY_METHODS);

struct IidLess {
  bool operator()(const IID& a, const IID& b) const { return std::memcmp(&a, &b, sizeof(IID)) < 0; }
};
struct Factories {
  std::mutex mu;
  std::map<IID, ProxyFactory, IidLess> byIid;
  Factories() {
    byIid[IID_IUnknown] = &MakeInterfaceProxy<UnknownProxy>;
    byIid[IID_IDispatch] = &MakeInterfaceProxy<DispatchProxy>;
    byIid[IID_IDispatchEx] = &MakeInterfaceProxy<DispatchExProxy>;
    byIid[IID_IServiceProvider] = &MakeInterfaceProxy<ServiceProviderProxy>;
  }
};
Factories& FactoryTable() {
  static auto* f = new Factories;  // lives through static destruction
  return *f;
}

ProxyFactory FindFactory(REFIID iid) {
  Factories& f = FactoryTable();
  std::lock_guard lk(f.mu);
  auto it = f.byIid.find(iid);
  return it == f.byIid.end() ? nullptr : it->second;
}

void EndApartment(const ApartmentPtr& a) {
  std::vector<std::pair<StubPtr, std::weak_ptr<Apartment>>> stubs;
  std::vector<IUnknown*> objects;
  std::vector<ProxyManager*> held;
  {
    std::lock_guard lk(a->mu);
    if (a->ended.exchange(true)) return;
    for (auto& [raw, s] : a->exports) stubs.emplace_back(s, s->user);
    a->exports.clear();
    for (StubPtr& s : a->pendingStubs) stubs.emplace_back(std::move(s), std::weak_ptr<Apartment>());
    a->pendingStubs.clear();
    objects.swap(a->pendingObjects);
    for (auto& [key, m] : a->imports)
      if (m->TryAddRef()) held.push_back(m);
    a->imports.clear();
  }
  {
    Registry& r = Apartments();
    std::lock_guard lk(r.mu);
    auto it = r.byThread.find(a->tid);
    if (it != r.byThread.end() && it->second.lock() == a) r.byThread.erase(it);
  }
  // Proxies elsewhere of this thread's objects: release what they hold here
  // and take them out of their tables, so that a new object at the same
  // address is not mistaken for them.
  for (auto& [s, weakUser] : stubs) {
    s->ReleaseAll();
    if (ApartmentPtr user = weakUser.lock()) {
      std::lock_guard lk(user->mu);
      auto it = user->imports.find(s->key);
      if (it != user->imports.end() && it->second->stub() == s) user->imports.erase(it);
    }
  }
  for (IUnknown* o : objects) o->Release();
  // This thread's proxies hand their stubs back.
  for (ProxyManager* m : held) {
    m->Detach();
    m->Release();
  }
}

}  // namespace

// ---- Packing ----

namespace detail {

IUnknown* Pack(IUnknown* p, REFIID iid) {
  if (!p) return nullptr;
  void* q = nullptr;
  if (SUCCEEDED(p->QueryInterface(IID_PlatProxy, &q)) && q) {
    // The manager reference taken by that query moves into the packed pointer.
    return new Packed(static_cast<InterfaceProxy*>(q)->manager());
  }
  if (IsAgile(p)) {
    p->AddRef();
    return p;
  }
  (void)iid;
  ApartmentPtr here = Current();
  if (!here) return nullptr;
  void* canonical = nullptr;
  if (FAILED(p->QueryInterface(IID_IUnknown, &canonical)) || !canonical) return nullptr;
  auto stub = std::make_shared<Stub>(here, static_cast<IUnknown*>(canonical));
  stub->object = stub->key;  // the reference of that query
  if (!RegisterStub(stub)) {
    stub->ReleaseAll();
    return nullptr;
  }
  return new Packed(std::move(stub));
}

HRESULT Unpack(IUnknown* packed, REFIID iid, void** out) {
  *out = nullptr;
  if (!packed) return S_OK;
  void* q = nullptr;
  if (FAILED(packed->QueryInterface(IID_PlatPacked, &q)) || !q) {
    *out = packed;  // an agile object crosses as it is
    return S_OK;
  }
  auto* p = static_cast<Packed*>(static_cast<IDispatch*>(q));
  HRESULT hr = p->Unpack(iid, out);
  p->Release();
  packed->Release();
  return hr;
}

void PackVariant(VARIANT* v) { ConvertVariant(v, true, nullptr, nullptr); }
void UnpackVariant(VARIANT* v) { ConvertVariant(v, false, nullptr, nullptr); }

}  // namespace detail

// ---- Call frames ----

struct CallFrame::Cell {
  VARTYPE vt;   // type of the caller's storage
  void* orig;   // the caller's storage
  VARIANT value;
};

CallFrame::CallFrame() = default;

CallFrame::~CallFrame() {
  for (Cell* c : cells_) {
    VariantClear(&c->value);
    delete c;
  }
}

void CallFrame::Send(VARIANT* dst, const VARIANT* src) {
  VariantInit(dst);
  HRESULT hr = VariantCopy(dst, src);
  if (FAILED(hr)) {
    error = hr;
    return;
  }
  ConvertVariant(dst, true, this, &CallFrame::Redirect);
}

// v is by-reference: its value is copied into a new cell, packed, and v
// points at the cell instead.
void CallFrame::Redirect(VARIANT* v) {
  auto* c = new Cell{static_cast<VARTYPE>(v->vt & ~VT_BYREF), v->byref, {}};
  cells_.push_back(c);
  VariantInit(&c->value);
  VARIANT view;
  if (c->vt == VT_VARIANT) {
    view = *static_cast<VARIANT*>(c->orig);
  } else {
    VariantInit(&view);
    view.vt = c->vt;
    std::memcpy(&view.punkVal, c->orig, sizeof(void*));
  }
  HRESULT hr = VariantCopy(&c->value, &view);
  if (FAILED(hr)) error = hr;
  ConvertVariant(&c->value, true, this, &CallFrame::Redirect);
  v->byref = c->vt == VT_VARIANT ? static_cast<void*>(&c->value) : static_cast<void*>(&c->value.punkVal);
}

void CallFrame::HomeEnter() {
  for (Cell* c : cells_) detail::UnpackVariant(&c->value);
}

void CallFrame::HomeLeave() {
  for (Cell* c : cells_) detail::PackVariant(&c->value);
}

void CallFrame::Finish(bool ranOnHome) {
  for (Cell* c : cells_) {
    if (!ranOnHome || (c->value.vt & VT_BYREF)) {
      // Not run, or still pointing at a nested cell (written back itself).
      if (!(c->value.vt & VT_BYREF)) VariantClear(&c->value);
      VariantInit(&c->value);
      continue;
    }
    detail::UnpackVariant(&c->value);
    if (c->vt == VT_VARIANT) {
      auto* dst = static_cast<VARIANT*>(c->orig);
      VariantClear(dst);
      *dst = c->value;
    } else if (c->value.vt == c->vt) {
      VARIANT old;
      VariantInit(&old);
      old.vt = c->vt;
      std::memcpy(&old.punkVal, c->orig, sizeof(void*));
      VariantClear(&old);
      std::memcpy(c->orig, &c->value.punkVal, sizeof(void*));
    } else {
      VariantClear(&c->value);
    }
    VariantInit(&c->value);
  }
}

// ---- Interface proxies ----

HRESULT InterfaceProxy::ProxyQueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (riid == IID_PlatProxy) {
    manager_->AddRef();
    *out = this;
    return S_OK;
  }
  if (riid == IID_IPlatAgile || riid == IID_PlatPacked) return E_NOINTERFACE;
  return manager_->Get(riid, false, out);
}

ULONG InterfaceProxy::ProxyAddRef() { return manager_->AddRef(); }
ULONG InterfaceProxy::ProxyRelease() { return manager_->Release(); }
bool InterfaceProxy::Disconnected() const { return manager_->Disconnected(); }

HRESULT InterfaceProxy::RunOnHome(const std::function<HRESULT(void* real)>& body) {
  ProxyManager* m = manager_;
  m->AddRef();  // a callback served while waiting may drop the caller's last reference
  HRESULT r = RPC_E_DISCONNECTED;
  HRESULT hr = S_OK;
  try {
    hr = m->Call([&] {
      const StubPtr& stub = m->stub();
      if (!IsHere(stub->home)) return;
      void* real = stub->Real(iid_);
      r = real ? body(real) : E_NOINTERFACE;
    });
  } catch (...) {
    m->Release();
    throw;
  }
  m->Release();
  return FAILED(hr) ? hr : r;
}

// ---- Public entry points ----

Transport SetTransport(const Transport& transport) {
  std::lock_guard lk(g_transportMu);
  Transport prev = g_transport;
  g_transport = transport;
  return prev;
}

void RegisterInterfaceProxy(REFIID iid, ProxyFactory factory) {
  Factories& f = FactoryTable();
  std::lock_guard lk(f.mu);
  if (factory) f.byIid[iid] = factory;
  else f.byIid.erase(iid);
}

bool IsAgile(IUnknown* object) {
  if (!object) return false;
  void* p = nullptr;
  if (FAILED(object->QueryInterface(IID_IPlatAgile, &p)) || !p) return false;
  static_cast<IUnknown*>(p)->Release();  // the marker answers by the usual rules
  return true;
}

}  // namespace plat::apartment

namespace plat::com::detail {

void BeginApartment() { (void)plat::apartment::Current(); }

void EndThreadApartment() {
  using namespace plat::apartment;
  if (t_slotGone) return;
  ApartmentPtr a = std::move(t_slot.apartment);
  if (a) EndApartment(a);
}

bool ProxiesEnabled() { return plat::apartment::CurrentTransport().call != nullptr; }

HRESULT ForeignInterface(DWORD owner, IUnknown* canonical, const std::function<bool()>& alive, REFIID riid,
                         void** out) {
  using namespace plat::apartment;
  *out = nullptr;
  ApartmentPtr home = FindApartment(owner);
  if (!home) return RPC_E_DISCONNECTED;
  ApartmentPtr here = Current();
  if (!here) return E_UNEXPECTED;
  bool known = false;
  ProxyManager* m = FindLive(here, canonical);
  if (!m) {
    // One trip home takes the reference and asks for riid.
    HRESULT asked = S_OK;
    m = Import(here, home, canonical, alive, riid, &asked);
    if (FAILED(asked) || m->Disconnected()) {
      m->Release();
      return FAILED(asked) ? asked : RPC_E_DISCONNECTED;
    }
    known = true;
  }
  HRESULT hr = m->Get(riid, known, out);
  m->Release();
  return hr;
}

HRESULT HomeReference(IUnknown* p, REFIID riid, DWORD* home, IUnknown** object, IUnknown** canonical) {
  using namespace plat::apartment;
  void* q = nullptr;
  if (!p || FAILED(p->QueryInterface(IID_PlatProxy, &q)) || !q) return S_FALSE;
  // The manager reference taken by that query is dropped on every way out.
  std::unique_ptr<ProxyManager, void (*)(ProxyManager*)> m(static_cast<InterfaceProxy*>(q)->manager(),
                                                           [](ProxyManager* pm) { pm->Release(); });
  const StubPtr stub = m->stub();
  IUnknown* got = nullptr;
  HRESULT qi = RPC_E_DISCONNECTED;
  HRESULT hr = m->Call([&] {
    if (!IsHere(stub->home) || stub->released || !stub->object) return;
    void* r = nullptr;
    qi = stub->object->QueryInterface(riid, &r);
    if (SUCCEEDED(qi) && !r) qi = E_NOINTERFACE;
    if (SUCCEEDED(qi)) got = static_cast<IUnknown*>(r);
  });
  if (FAILED(hr) || FAILED(qi)) {
    ReleaseOnHome(stub->home, got);  // the call ran but failed after the query
    return FAILED(hr) ? hr : qi;
  }
  *home = stub->home->tid;
  *object = got;
  *canonical = stub->key;
  return S_OK;
}

void ReleaseOnOwner(DWORD owner, IUnknown* object) {
  using namespace plat::apartment;
  if (!object) return;
  if (owner == Me() || !CurrentTransport().post) {
    object->Release();
    return;
  }
  if (ApartmentPtr home = FindApartment(owner)) ReleaseOnHome(home, object);
  // Otherwise the owner has ended and already released what it held.
}

}  // namespace plat::com::detail

namespace plat::testing {
std::size_t LiveProxyCount() { return plat::apartment::g_liveManagers.load(); }
}  // namespace plat::testing
