// CQORDispatchEx: construction, reference counting, identity, the member-id
// registry, the container source, and in-process marshalling through the
// object's own class factory.
#include "script/dispatch.h"

#include "core/comptr.h"
#include "core/heap.h"
#include "core/record.h"
#include "script/member_table.h"
#include "script/variant_bridge.h"

#include <plat/guids.h>
#include <plat/heap.h>
#include <plat/ids.h>

#include <atomic>
#include <mutex>
#include <new>
#include <vector>

// ---- member-id registry ----

namespace {

struct MemberIdEntry {
  void* record;
  const void* owner;
};

// Made on first use and never deleted, so ids can still be looked up and removed while other
// statics are being destroyed.
plat::IdTable<MemberIdEntry>& MemberIds() {
  static auto* t = new plat::IdTable<MemberIdEntry>(kQORMemberIdFirst, kQORMemberIdLast);
  return *t;
}

}  // namespace

DWORD QORMemberIdAdd(void* record, const void* owner) { return MemberIds().Add(MemberIdEntry{record, owner}); }

// Turns an id back into its record, or null when the id is out of range, unknown, of another owner
// or of another record type. A null owner or a null tag skips that check. The registry keeps plain
// pointers, so whoever added a record must remove its id before the record goes away.
void* QORMemberIdFind(DWORD id, const void* owner, const char* tag, std::size_t recordSize) {
  if (!QORIsMemberIdRange(static_cast<DISPID>(id))) return nullptr;
  auto entry = MemberIds().Find(id);
  if (!entry || (owner && entry->owner != owner)) return nullptr;
  if (tag && !QORIsTypedRecord(entry->record, recordSize, tag)) return nullptr;
  return entry->record;
}

void QORMemberIdRemove(DWORD id) { MemberIds().Remove(id); }

std::size_t QORMemberIdCount() { return MemberIds().size(); }

// ---- container source ----

namespace {
std::atomic<ScriptContainerSource*> g_containerSource{nullptr};
}

// The source is not owned: it must outlive its use here. The previous one is returned so that a
// caller can put it back; null switches container lookups off.
ScriptContainerSource* QORSetScriptContainerSource(ScriptContainerSource* source) {
  return g_containerSource.exchange(source);
}

bool QORContainerOfWindow(HWND owner, ScriptContainerInfo* out) {
  ScriptContainerSource* source = g_containerSource.load();
  if (!source || !owner) return false;
  // Filled locally first, so out is left untouched when the source knows no container. A null out
  // just asks whether there is one.
  ScriptContainerInfo info;
  if (!source->ContainerOfWindow(owner, &info)) return false;
  if (out) *out = info;
  return true;
}

// Finds the container from the calling script: the service provider names its script object, that
// object's owner window is read, and the window is looked up in the container source. A caller
// whose script object is of another class gives false.
bool QORGetObjectContainer(IServiceProvider* caller, ScriptContainerInfo* out) {
  if (!caller) return false;
  void* service = nullptr;
  if (FAILED(caller->QueryService(SID_QORContainerScriptObject, IID_IDispatchEx, &service)) || !service)
    return false;
  auto* dispatch = static_cast<IDispatchEx*>(service);
  CQORDispatchEx* object = QueryQORDispatchEx(dispatch);
  dispatch->Release();
  if (!object) return false;
  // The window is copied out before the release, which may destroy the object.
  HWND owner = object->owner();
  object->Release();
  return QORContainerOfWindow(owner, out);
}

// ---- live objects ----

namespace {

// The live objects: an open-addressing set of their IDispatchEx addresses
// (no allocation per object; a removal moves later entries of its run back).
class PointerSet {
 public:
  void Insert(const void* p) {
    // At most half the slots are in use, so an empty one exists to end every probe loop. With 64
    // slots the 33rd entry makes 66 > 64 and the table doubles first; an empty table grows to 64
    // here too.
    if ((live_ + 1) * 2 > slots_.size()) Grow();
    std::size_t i = Home(p);
    while (slots_[i] && slots_[i] != p) i = (i + 1) & (slots_.size() - 1);
    // Inserting an address already present finds its own slot and leaves the count alone.
    if (!slots_[i]) ++live_;
    slots_[i] = p;
  }
  void Erase(const void* p) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Home(p);
    while (slots_[i] != p) {
      if (!slots_[i]) return;
      i = (i + 1) & mask;
    }
    for (std::size_t j = (i + 1) & mask; slots_[j]; j = (j + 1) & mask) {
      const std::size_t home = Home(slots_[j]);
      // The entry at j may fill the hole at i only if its home does not lie after the hole, or
      // later probes would miss it. With the hole at 5 and an entry at 7, home 4 gives 3 >= 2 and
      // it moves; home 6 gives 1 < 2 and it stays. Masking keeps the distances right across the
      // end of the table.
      if (((j - home) & mask) >= ((j - i) & mask)) {
        slots_[i] = slots_[j];
        i = j;
      }
    }
    slots_[i] = nullptr;
    --live_;
  }
  bool Contains(const void* p) const {
    if (slots_.empty() || !p) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Home(p); slots_[i]; i = (i + 1) & mask)
      if (slots_[i] == p) return true;
    return false;
  }
  std::size_t size() const { return live_; }

 private:
  std::size_t Home(const void* p) const {
    // Objects are aligned, so the low address bits hardly differ; the multiplication spreads the
    // others and the upper half of the product is used. The mask needs a power-of-two size, which
    // 64 and doubling keep.
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32) & (slots_.size() - 1);
  }
  void Grow() {
    std::vector<const void*> old(slots_.empty() ? 64 : slots_.size() * 2, nullptr);
    old.swap(slots_);
    // The entries are inserted afresh because their homes depend on the table size, and Insert
    // counts them again from zero.
    live_ = 0;
    for (const void* p : old)
      if (p) Insert(p);
  }
  std::vector<const void*> slots_;
  std::size_t live_ = 0;
};

std::mutex g_liveMu;
PointerSet& LiveObjects() {
  static auto* s = new PointerSet;
  return *s;
}

// Only compares the address and does not read through it, so p may be a stale or arbitrary value.
bool IsLiveObject(const void* p) {
  std::lock_guard lk(g_liveMu);
  return LiveObjects().Contains(p);
}

std::atomic<LONG> g_serverLocks{0};

std::size_t WideLength(const WCHAR* s) {
  std::size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

}  // namespace

std::size_t QORDispatchExLiveCount() {
  std::lock_guard lk(g_liveMu);
  return LiveObjects().size();
}

// An id made once per process. It serves both as the class id for unmarshalling and as the
// interface id by which QueryInterface recognises objects of this class.
const CLSID& QORDispatchExClassId() {
  static const CLSID id = [] {
    CLSID c{};
    CoCreateGuid(&c);
    return c;
  }();
  return id;
}

// ---- construction and destruction ----

CQORDispatchEx* CQORDispatchEx::New(const WCHAR* name, HWND owner, QORLookupNameProc lookup, QORInvokeProc invoke,
                                    DWORD flags, const SharedHandle<DispatchMemberTable>& table) {
  // The constructor runs in a zeroed heap block, so Release must end the object with an explicit
  // destructor call and HeapFree, not with delete.
  void* block = HeapAllocZero(sizeof(CQORDispatchEx));
  return new (block) CQORDispatchEx(name, owner, lookup, invoke, flags, table);
}

CQORDispatchEx* CQORDispatchEx::New(const WCHAR* name, HWND owner, QORLookupNameProc lookup, QORInvokeProc invoke,
                                    DWORD flags) {
  return New(name, owner, lookup, invoke, flags, SharedHandle<DispatchMemberTable>());
}

CQORDispatchEx::CQORDispatchEx(const WCHAR* name, HWND owner, QORLookupNameProc lookup, QORInvokeProc invoke,
                               DWORD flags, const SharedHandle<DispatchMemberTable>& table) {
  // Class names are short: most fit the object itself.
  const std::size_t nameLength = WideLength(name);
  // The strict comparison leaves room for the NUL. The loop does not write it, so shortName_ has
  // to be zero beforehand.
  if (name && nameLength < sizeof shortName_ / sizeof shortName_[0]) {
    for (std::size_t i = 0; i < nameLength; ++i) shortName_[i] = name[i];
    name_ = shortName_;
  } else {
    name_ = DuplicateWideString(name, 0);
  }
  owner_ = owner;
  lookup_ = lookup;
  invoke_ = invoke;
  flags_ = flags;
  // A table passed in is shared with its other holders; without one the object gets its own,
  // ordered if the flags ask for it.
  if (table.HasObject()) table_ = table;
  else table_.AttachNew(new DispatchMemberTable((flags & QORDISPEX_ORDERED) != 0));
  {
    std::lock_guard lk(g_liveMu);
    // The address of the IDispatchEx part is recorded, not that of the object, because
    // MarshalInterface writes that same pointer and the two may differ.
    LiveObjects().Insert(static_cast<IDispatchEx*>(this));
  }
  if (invoke_) {
    inCallback_ |= QORDISPEX_CONSTRUCTING;
    // The arguments are all zero or null; a callback tells this call from a real invocation by the
    // inCallback_ bit alone. It runs when name, flags and table are already set.
    invoke_(this, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    inCallback_ &= ~QORDISPEX_CONSTRUCTING;
  }
  InterlockedIncrement(&refCount_);
}

CQORDispatchEx::~CQORDispatchEx() {
  // Members nobody asked for are never made.
  if (void* pending = pendingMembers_.exchange(nullptr)) {
    if (dropMembers_) dropMembers_(this, pending);
  }
  if (invoke_) {
    inCallback_ |= QORDISPEX_DESTROYING;
    // Called while the name, cookies and member table still exist, so the callback can use them;
    // they are released only afterwards.
    invoke_(this, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    inCallback_ &= ~QORDISPEX_DESTROYING;
  }
  {
    std::lock_guard lk(g_liveMu);
    LiveObjects().Erase(static_cast<IDispatchEx*>(this));
  }
  // A short name lives inside the object and must not be given to HeapFree.
  if (name_ && name_ != shortName_) HeapFree(GetProcessHeap(), 0, name_);
  name_ = nullptr;
  if (readyHandler_) RevokeGITCookie(readyHandler_);
  readyHandler_ = 0;
  if (baseCookie_) RevokeGITCookie(baseCookie_);
  baseCookie_ = 0;
  table_.Release();
  if (errorDescription_) HeapFree(GetProcessHeap(), 0, errorDescription_);
  errorDescription_ = nullptr;
}

// ---- deferred members ----

namespace {

// Members are made under one of a few locks (chosen by address); the thread
// making them sees the table as made while it fills it.
std::mutex g_pendingMu[16];
thread_local const CQORDispatchEx* t_makingMembers = nullptr;

std::mutex& PendingLock(const void* object) {
  // The low six bits are dropped because nearby addresses share them. Objects at 0x1000 and 0x1040
  // get locks 0 and 1; 0x1400 gets lock 0 again, so unrelated objects may wait for each other.
  const auto a = reinterpret_cast<uintptr_t>(object);
  return g_pendingMu[(a >> 6) & 15];
}

}  // namespace

void CQORDispatchEx::DeferMembers(QORPendingMembersProc make, QORPendingMembersProc drop, void* pending) {
  makeMembers_ = make;
  dropMembers_ = drop;
  // Stored last, with release order: a thread that sees the data also sees both callbacks. Null
  // data means there is nothing to make.
  pendingMembers_.store(pending, std::memory_order_release);
}

void CQORDispatchEx::MakePendingMembers() const {
  // The make callback may come back here while it fills the table. Returning before the lock
  // matters, as this thread already holds the mutex and it is not recursive.
  if (t_makingMembers == this) return;
  std::lock_guard lk(PendingLock(this));
  void* pending = pendingMembers_.load(std::memory_order_acquire);
  if (!pending) return;
  // The data is the callback's from here, also when it throws.
  struct Making {
    const CQORDispatchEx* self;
    const CQORDispatchEx* outer;
    ~Making() {
      t_makingMembers = outer;
      // Cleared only when the making has ended, so other threads wait at the lock and do not take
      // a half-filled table as complete.
      self->pendingMembers_.store(nullptr, std::memory_order_release);
    }
  } making{this, t_makingMembers};
  t_makingMembers = this;
  if (makeMembers_) makeMembers_(const_cast<CQORDispatchEx*>(this), pending);
}

void CQORDispatchEx::setBaseCookie(DWORD cookie) {
  DWORD old = baseCookie_;
  baseCookie_ = cookie;
  // The object owns its cookie and revokes the one it replaces. Setting the same cookie again must
  // not revoke it.
  if (old && old != cookie) RevokeGITCookie(old);
}

// ---- IUnknown ----

HRESULT CQORDispatchEx::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  // All these ids give the same pointer, which keeps COM identity intact and lets
  // QueryQORDispatchEx cast the result back.
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDispatchEx || riid == IID_IPlatAgile ||
      riid == QORDispatchExClassId()) {
    *out = static_cast<IDispatchEx*>(this);
  } else if (riid == IID_IMarshal) {
    *out = static_cast<IMarshal*>(this);
  } else {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

ULONG CQORDispatchEx::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refCount_)); }

ULONG CQORDispatchEx::Release() {
  LONG n = InterlockedDecrement(&refCount_);
  if (n == 0) {
    this->~CQORDispatchEx();
    // From here the object is gone, so the returned count comes from the local n.
    HeapFree(GetProcessHeap(), 0, this);
  }
  return static_cast<ULONG>(n);
}

HRESULT CQORDispatchEx::GetTypeInfoCount(UINT* count) {
  if (count) *count = 0;
  return E_NOTIMPL;
}

HRESULT CQORDispatchEx::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT CQORDispatchEx::GetNameSpaceParent(IUnknown** parent) {
  if (parent) *parent = nullptr;
  return E_NOTIMPL;
}

// ---- identity ----

CQORDispatchEx* QueryQORDispatchEx(IUnknown* unknown) {
  if (!unknown) return nullptr;
  void* p = nullptr;
  if (FAILED(unknown->QueryInterface(QORDispatchExClassId(), &p)) || !p) return nullptr;
  return static_cast<CQORDispatchEx*>(static_cast<IDispatchEx*>(p));
}

CQORDispatchEx* QORVariantToDispatchEx(VARIANT value) {
  IDispatch* dispatch = VariantGetDispatch(value);
  if (!dispatch) return nullptr;
  CQORDispatchEx* object = QueryQORDispatchEx(dispatch);
  dispatch->Release();
  return object;
}

bool IsDispatchObjectNamed(CQORDispatchEx* object, const WCHAR* name) {
  if (!object || !object->name() || !name) return false;
  const WCHAR* a = object->name();
  while (*a && *a == *name) ++a, ++name;
  // The loop stops at the first difference or at the end of the object's name, so the two are
  // equal only if both end here. The comparison is case-sensitive, and "QOR" does not match
  // "QORBinary".
  return *a == *name;
}

// ---- IMarshal ----

namespace {
bool InProcessContext(DWORD context) { return context == MSHCTX_LOCAL || context == MSHCTX_INPROC; }
}  // namespace

// Names the class whose factory COM uses to make a helper object; that helper's UnmarshalInterface
// then hands out the original object.
HRESULT CQORDispatchEx::GetUnmarshalClass(REFIID, void*, DWORD destContext, void*, DWORD, CLSID* clsid) {
  if (!InProcessContext(destContext)) return E_FAIL;
  if (!clsid) return E_POINTER;
  *clsid = QORDispatchExClassId();
  return S_OK;
}

HRESULT CQORDispatchEx::GetMarshalSizeMax(REFIID, void*, DWORD destContext, void*, DWORD, DWORD* size) {
  if (!InProcessContext(destContext)) return E_FAIL;
  if (!size) return E_POINTER;
  *size = sizeof(void*);
  return S_OK;
}

HRESULT CQORDispatchEx::MarshalInterface(IStream* stream, REFIID, void*, DWORD destContext, void*, DWORD) {
  if (!InProcessContext(destContext)) return E_FAIL;
  if (!stream) return E_POINTER;
  IDispatchEx* self = this;
  // The data is just the pointer, without a reference, so someone must keep the object alive until
  // it is unmarshalled. For the same reason ReleaseMarshalData has nothing to undo.
  stream->Write(&self, sizeof self, nullptr);
  return S_OK;
}

HRESULT CQORDispatchEx::UnmarshalInterface(IStream* stream, REFIID riid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!stream) return E_POINTER;
  void* raw = nullptr;
  ULONG read = 0;
  if (FAILED(stream->Read(&raw, sizeof raw, &read)) || read != sizeof raw) return E_FAIL;
  // The data names an object of this process only while it lives.
  if (!raw || !IsLiveObject(raw)) return E_FAIL;
  // The helper object itself is not used: the interface comes from the object the stream names,
  // with a reference for the caller.
  return static_cast<CQORDispatchEx*>(static_cast<IDispatchEx*>(raw))->QueryInterface(riid, object);
}

HRESULT CQORDispatchEx::ReleaseMarshalData(IStream*) { return S_OK; }
HRESULT CQORDispatchEx::DisconnectObject(DWORD) { return S_OK; }

// ---- class factory ----

namespace {

class CQORDispatchExClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  ULONG Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && riid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    // Without callbacks, name or window the object is an empty one, which is all that
    // unmarshalling needs.
    CQORDispatchEx* object = CQORDispatchEx::New(nullptr, nullptr, nullptr, nullptr, 0);
    HRESULT hr = object->QueryInterface(riid, out);
    g_serverLocks.fetch_add(1);
    // Gives up the reference from New. If the interface was refused, this destroys the object and
    // out stays null.
    object->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) g_serverLocks.fetch_add(1);
    else g_serverLocks.fetch_sub(1);
    return S_OK;
  }

 private:
  volatile LONG refs_ = 1;
};

}  // namespace

DWORD RegisterQORDispatchExClassFactory() {
  auto* factory = new CQORDispatchExClassFactory;
  DWORD cookie = 0;
  CoRegisterClassObject(QORDispatchExClassId(), factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  // COM holds its own reference once the class is registered; this drops the creator's, the 1 that
  // refs_ starts with.
  factory->Release();
  return cookie;
}

LONG QORDispatchExServerLocks() { return g_serverLocks.load(); }

// Copies text into zeroed process-heap memory with room for spare more characters; the caller
// frees it with HeapFree. Two characters and no spare take 2 * 2 + 6 = 10 bytes, and the zeros
// after the copy end the string.
WCHAR* DuplicateWideString(const WCHAR* text, std::size_t spare) {
  if (!text) return nullptr;
  const std::size_t n = WideLength(text);
  auto* copy = static_cast<WCHAR*>(HeapAllocZero(2 * (n + spare) + 6));
  for (std::size_t i = 0; i < n; ++i) copy[i] = text[i];
  return copy;
}
