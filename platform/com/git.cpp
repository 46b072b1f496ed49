// The process's global interface table. An entry keeps one reference on the
// object and remembers the registering (owner) thread. A get on the owner
// thread, or of an agile entry, answers the object itself; a get on another
// thread goes through the apartment proxy hook, which the message layer
// replaces with real proxies (the default passes the object through).
// Releases that belong to the owner go through the release hook.
#include "com_internal.h"

#include <plat/com.h>
#include <plat/ids.h>
#include <plat/sync.h>
#include <plat/testing/com.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

std::mutex g_hookMutex;
plat::apartment::Hooks g_hooks;

plat::apartment::Hooks CurrentHooks() {
  std::lock_guard lk(g_hookMutex);
  return g_hooks;
}

void ReleaseOnOwner(DWORD owner, IUnknown* object) {
  if (!object) return;
  plat::apartment::Hooks h = CurrentHooks();
  if (owner != plat::CurrentThreadIdFast() && h.release) h.release(owner, object);
  else object->Release();
}

struct Entry {
  IUnknown* object = nullptr;  // one reference, released on the owner thread
  DWORD owner = 0;
  bool agile = false;
  ~Entry() { ReleaseOnOwner(owner, object); }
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
    void* p = nullptr;
    HRESULT hr = unk->QueryInterface(riid, &p);
    if (FAILED(hr) || !p) return FAILED(hr) ? hr : E_NOINTERFACE;
    auto e = std::make_shared<Entry>();
    e->object = static_cast<IUnknown*>(p);
    e->owner = plat::CurrentThreadIdFast();
    e->agile = plat::com::detail::ThreadMultithreaded() || plat::apartment::IsAgile(e->object);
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
    const Entry& e = **found;
    if (e.agile || e.owner == plat::CurrentThreadIdFast()) return e.object->QueryInterface(riid, out);
    plat::apartment::Hooks h = CurrentHooks();
    if (h.proxy) return h.proxy(e.owner, e.object, riid, out);
    return e.object->QueryInterface(riid, out);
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
  for (uint32_t id : ids) Entries().Remove(id);
}

}  // namespace plat::com::detail

namespace plat::apartment {

Hooks SetHooks(const Hooks& hooks) {
  std::lock_guard lk(g_hookMutex);
  Hooks prev = g_hooks;
  g_hooks = hooks;
  return prev;
}

bool IsAgile(IUnknown* object) {
  if (!object) return false;
  void* p = nullptr;
  if (FAILED(object->QueryInterface(IID_IPlatAgile, &p)) || !p) return false;
  static_cast<IUnknown*>(p)->Release();  // the marker answers by the usual rules
  return true;
}

}  // namespace plat::apartment

namespace plat::testing {
std::size_t GitEntryCount() { return Entries().size(); }
}  // namespace plat::testing
