// The process's global interface table. An entry keeps one reference on the
// object and remembers the registering (owner) thread; an apartment proxy is
// registered as the object it stands for, owned by the object's thread (so
// the entry never depends on the thread that registered it). A get on the
// owner thread, or of an agile entry, answers the object itself; a get on another
// thread answers that thread's apartment proxy (proxy.cpp) once a transport
// is installed, and the object itself before. The entry's reference is
// released on the owner thread.
#include "com_internal.h"

#include <plat/com.h>
#include <plat/ids.h>
#include <plat/sync.h>
#include <plat/testing/com.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Entry {
  // One reference, released on the owner thread: when the owner's apartment
  // ends (even while another thread still looks at the entry) or by the
  // entry's last holder. Other threads touch a bound object only through
  // calls that run on the owner and find it gone once it is null.
  std::atomic<IUnknown*> object{nullptr};
  IUnknown* canonical = nullptr;  // its IUnknown (kept alive by that reference)
  DWORD owner = 0;
  bool agile = false;
  ~Entry() {
    IUnknown* o = object.exchange(nullptr);
    if (o && agile) o->Release();
    else if (o) plat::com::detail::ReleaseOnOwner(owner, o);
  }
};

using EntryRef = std::shared_ptr<Entry>;

plat::IdTable<EntryRef>& Entries() {
  static auto* t = new plat::IdTable<EntryRef>(0x00010000u, 0x7FFFFFFFu);  // lives through static destruction
  return *t;
}

class GlobalInterfaceTable final : public IGlobalInterfaceTable {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable || riid == IID_IPlatAgile) {
      *out = static_cast<IGlobalInterfaceTable*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The table lives as long as the process.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT RegisterInterfaceInGlobal(IUnknown* unk, REFIID riid, DWORD* cookie) override {
    if (!cookie) return E_INVALIDARG;
    *cookie = 0;
    if (!unk) return E_INVALIDARG;
    if (!plat::com::detail::ThreadInitialized()) return CO_E_NOTINITIALIZED;
    // A proxy is registered as the object it stands for, owned by the
    // object's thread: the entry then lives as long as the object's
    // apartment, not as long as the registering thread.
    {
      DWORD home = 0;
      IUnknown* object = nullptr;
      IUnknown* canonical = nullptr;
      HRESULT hr = plat::com::detail::HomeReference(unk, riid, &home, &object, &canonical);
      if (FAILED(hr)) return hr;
      if (hr == S_OK) {
        auto e = std::make_shared<Entry>();
        e->object = object;
        e->canonical = canonical;
        e->owner = home;
        DWORD id = Entries().Add(e);
        if (!id) return E_OUTOFMEMORY;  // the entry's release happens as e goes
        *cookie = id;
        return S_OK;
      }
    }
    void* p = nullptr;
    HRESULT hr = unk->QueryInterface(riid, &p);
    if (FAILED(hr) || !p) return FAILED(hr) ? hr : E_NOINTERFACE;
    auto e = std::make_shared<Entry>();
    auto* object = static_cast<IUnknown*>(p);
    e->object = object;
    void* canonical = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IUnknown, &canonical)) && canonical) {
      e->canonical = static_cast<IUnknown*>(canonical);
      e->canonical->Release();  // the entry's reference keeps the object alive
    } else {
      e->canonical = object;
    }
    e->owner = plat::CurrentThreadIdFast();
    e->agile = plat::com::detail::ThreadMultithreaded() || plat::apartment::IsAgile(object);
    DWORD id = Entries().Add(e);
    if (!id) return E_OUTOFMEMORY;  // the entry's release happens as e goes
    *cookie = id;
    return S_OK;
  }

  HRESULT RevokeInterfaceFromGlobal(DWORD cookie) override {
    std::optional<EntryRef> e = Entries().Remove(cookie);
    return e ? S_OK : E_INVALIDARG;  // the reference goes with the last holder of the entry
  }

  HRESULT GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** out) override {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!plat::com::detail::ThreadInitialized()) return CO_E_NOTINITIALIZED;
    std::optional<EntryRef> found = Entries().Find(cookie);
    if (!found) return E_INVALIDARG;
    EntryRef e = *found;
    if (e->agile || e->owner == plat::CurrentThreadIdFast() || !plat::com::detail::ProxiesEnabled()) {
      IUnknown* o = e->object.load();
      return o ? o->QueryInterface(riid, out) : E_INVALIDARG;
    }
    return plat::com::detail::ForeignInterface(
        e->owner, e->canonical, [e] { return e->object.load() != nullptr; }, riid, out);
  }
};

GlobalInterfaceTable g_table;

}  // namespace

namespace plat::com::detail {

IGlobalInterfaceTable* GlobalTable() { return &g_table; }

void EndApartmentEntries(DWORD threadId) {
  std::vector<uint32_t> ids;
  Entries().ForEach([&](uint32_t id, const EntryRef& e) {
    if (e->owner == threadId) ids.push_back(id);
  });
  for (uint32_t id : ids) {
    std::optional<EntryRef> e = Entries().Remove(id);
    if (!e || (*e)->agile) continue;
    if (IUnknown* o = (*e)->object.exchange(nullptr)) o->Release();
  }
}

}  // namespace plat::com::detail

namespace plat::testing {
std::size_t GitEntryCount() { return Entries().size(); }
}  // namespace plat::testing
