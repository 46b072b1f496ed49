// Handle records, their kinds, resolution from script arguments and the
// named-handle registry.
#include "core/handle.h"

#include "core/list.h"
#include "core/text.h"

#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/thread.h>

#include <cstring>
#include <mutex>

namespace {

// Guards the name and data text of every record.
std::mutex& TextLock() {
  static auto* m = new std::mutex;  // kept through static destruction
  return *m;
}

constexpr DWORD kNamedItemType = 0x10000000u;

// Passed to QORRecordStamp by the constructor; QORHANDLE::Stamp passes null instead, so its
// records do not involve this counter.
volatile LONG g_handleInstances = 0;
// Read and swapped atomically. While it is null, QORHandleFromVariant gives back an empty handle.
QORHandleObjectResolver volatile g_resolver = nullptr;

// Maps names to registry ids. The list holds ids and not references, so a registered name does not
// keep its record alive; an entry whose id no longer resolves is stale.
struct NamedRegistry {
  CRITICAL_SECTION lock{};
  LLListHolder holder{};
  NamedRegistry() {
    plat::InitializeNamedCriticalSection(&lock, "NamedQORHandles");
    LLListCreate(&holder);
  }
};

NamedRegistry& Named() {
  static NamedRegistry* r = new NamedRegistry;  // kept through static destruction
  return *r;
}

// QORHandleRecordClear frees a marshal block only for these kinds, even when ownsValue is 1. A new
// kind made through QORHandleWrapObject has to be added here for its block to be freed.
bool OwnsMarshalKind(LONG kind) {
  return kind == kQORHandleKindSkin || kind == kQORHandleKindPlaySound || kind == kQORHandleKindRecordWave ||
         kind == kQORHandleKindRTTTL || kind == kQORHandleKindWindow;
}

void CloseSystemHandle(HANDLE* h) {
  // Null and INVALID_HANDLE_VALUE both mean "no handle". The slot ends up null, so clearing again
  // closes nothing.
  if (*h && *h != INVALID_HANDLE_VALUE) CloseHandle(*h);
  *h = nullptr;
}

// Resolves a registry id to a handle holding a record, else empties out.
void ResolveId(DWORD id, SharedHandle<QORHANDLE>* out) {
  out->AssignTemp(SharedHandleBase::FromRegistryId(id));
  // Leaves out fully empty when the record is gone, so callers need only test HasObject.
  if (!out->HasObject()) out->Release();
}

}  // namespace

QORHANDLE::QORHANDLE()
    : instance(0),
      extra(0),
      name(),
      kind(0),
      nativeValue(0),
      ownsValue(0),
      identity(0),
      module(nullptr),
      thread(0),
      text(),
      systemHandles{nullptr, nullptr},
      block(nullptr),
      lock(nullptr) {
  std::memset(tag, 0, sizeof tag);
  QORRecordStamp(this, QOR_TAG_HANDLE, &g_handleInstances, sizeof(QORHANDLE));
}

QORHANDLE::~QORHANDLE() {
  // Clearing leaves the two texts alone, so they are freed separately here.
  QORHandleRecordClear(this);
  text.Free();
  name.Free();
  QORRecordUnstamp(this);
}

void QORHANDLE::Stamp(QORHANDLE* record, UINT_PTR value) {
  if (!record) return;
  // Writes into memory the caller supplies. ownsValue is not set, but kind 10 is not in
  // OwnsMarshalKind, so clearing does not free the value as a marshal block.
  QORRecordStamp(record, QOR_TAG_HANDLE, nullptr, sizeof(QORHANDLE));
  record->kind = kQORHandleKindPlugInCallback;
  record->nativeValue = value;
}

void QORHandleReadTexts(const QORHANDLE* record, std::string* name, std::string* text) {
  // Both outputs are emptied before the null test, so a missing record never leaves old text
  // behind.
  if (name) name->clear();
  if (text) text->clear();
  if (!record) return;
  std::lock_guard<std::mutex> g(TextLock());
  if (name && record->name.text()) *name = record->name.text();
  if (text && record->text.text()) *text = record->text.text();
}

void QORHandleSetText(QORHANDLE* record, const char* text) {
  if (!record) return;
  // Duplicated before the lock is taken, which keeps the allocation out of the locked part.
  char* copy = text && *text ? StrDupEx(text, 0) : nullptr;
  std::lock_guard<std::mutex> g(TextLock());
  // Attach frees the old text, so it must run under the lock: QORHandleReadTexts could otherwise
  // be copying from that block.
  record->text.Attach(copy);
}

void QORHandleRecordClear(QORHANDLE* record) {
  if (!record) return;
  CloseSystemHandle(&record->systemHandles[0]);
  CloseSystemHandle(&record->systemHandles[1]);
  if (record->block) {
    HeapFree(GetProcessHeap(), 0, record->block);
    record->block = nullptr;
  }
  // Has to run before kind, ownsValue and nativeValue are zeroed, as all three decide whether the
  // block is freed.
  if (record->ownsValue && OwnsMarshalKind(record->kind) && record->nativeValue)
    FreeMarshalBlock(reinterpret_cast<QORHSMARSHAL*>(record->nativeValue));
  record->ownsValue = 0;
  if (record->lock) {
    NamedLockFree(record->lock);
    record->lock = nullptr;
  }
  record->kind = 0;
  record->nativeValue = 0;
  record->identity = 0;
}

void NewQORHandle(SharedHandle<QORHANDLE>* out) {
  if (!out) return;
  // Released before the allocation, so if that throws, *out is already empty.
  out->Release();
  out->AttachNew(new QORHANDLE);
}

// out must not be null here, since the new record is used right after NewQORHandle returns.
void QORHandleWrapObject(SharedHandle<QORHANDLE>* out, DWORD extra, LONG kind, SharedHandleBase& object) {
  NewQORHandle(out);
  QORHANDLE* r = out->get();
  r->extra = extra;
  r->ownsValue = 1;
  r->kind = kind;
  r->nativeValue = reinterpret_cast<UINT_PTR>(object.Marshal(FALSE));
  // Lets the wrapped object be identified without opening the marshal block.
  r->identity = object.GetRegistryId();
  r->module = nullptr;  // the executable's module handle once the module table exists
  r->thread = GetCurrentThreadId();
}

BOOL QORHandleIsKind(LONG kind, const SharedHandle<QORHANDLE>& handle) {
  // The local copy holds a reference, so the record cannot go away between the test and the
  // reading of its kind.
  SharedHandle<QORHANDLE> copy(handle);
  return copy.HasObject() && copy.get()->kind == kind;
}

QORHandleObjectResolver SetQORHandleObjectResolver(QORHandleObjectResolver resolver) {
  // Pairs with the acquire load in QORHandleFromVariant, so a thread that sees the new resolver
  // also sees what was written before it was installed.
  return __atomic_exchange_n(&g_resolver, resolver, __ATOMIC_ACQ_REL);
}

void QORHandleFromVariant(SharedHandle<QORHANDLE>* out, VARIANT argument) {
  if (!out) return;
  out->Release();
  const VARIANT* v = &argument;
  // Follows variants that refer to other variants. The limit of 64 steps ends a chain that loops
  // back on itself; what is left then matches neither object type below and the result stays
  // empty.
  for (int depth = 0; v && v->vt == (VT_BYREF | VT_VARIANT) && depth < 64; ++depth) v = v->pvarVal;
  if (!v) return;
  IDispatch* object = nullptr;
  if (v->vt == VT_DISPATCH) object = v->pdispVal;
  else if (v->vt == (VT_BYREF | VT_DISPATCH) && v->ppdispVal) object = *v->ppdispVal;
  QORHandleObjectResolver resolver = __atomic_load_n(&g_resolver, __ATOMIC_ACQUIRE);
  if (!object || !resolver) return;
  // Holds the object for the length of the resolver call, even if the script drops its own
  // reference meanwhile.
  object->AddRef();
  DWORD id = 0;
  if (resolver(object, &id) && id) ResolveId(id, out);
  object->Release();
}

void FindNamedQORHandle(const char* name, SharedHandle<QORHANDLE>* out) {
  if (!out) return;
  out->Release();
  if (!name || !*name) return;
  NamedRegistry& r = Named();
  EnterCriticalSection(&r.lock);
  // The key length includes the terminator: "main" is 5 bytes. Finding, registering and
  // unregistering must all count it this way to meet the same entry.
  LONG at = LLListFindKey(r.holder.list, name, static_cast<DWORD>(std::strlen(name) + 1), 0, nullptr);
  if (at >= 0) {
    DWORD id = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(LLListHolderGetParam(&r.holder, at)));
    // Resolved with the named lock still held, which follows the lock order: named registry first,
    // object registry second.
    ResolveId(id, out);
  }
  LeaveCriticalSection(&r.lock);
}

void RegisterNamedQORHandle(const char* name, SharedHandle<QORHANDLE> handle, SharedHandle<QORHANDLE>* out) {
  if (handle.HasObject() && name) {
    char* copy = StrDupEx(name, 0);
    // This scope ends before the registry lock is taken, so no other lock is requested while the
    // text lock is held. The name is written even if another live handle owns it in the registry.
    std::lock_guard<std::mutex> g(TextLock());
    handle.get()->name.Attach(copy);
  }
  if (handle.HasObject() && name && *name) {
    NamedRegistry& r = Named();
    // Held across the search and the registration, so two registrations of one
    // name cannot both see it free.
    EnterCriticalSection(&r.lock);
    // Destroyed at the end of the block, after the lock is left, so dropping what may be the last
    // reference does not run under it.
    SharedHandle<QORHANDLE> live;
    // Enters the same critical section again, which its owning thread may do; a std::mutex here
    // would deadlock.
    FindNamedQORHandle(name, &live);
    // The first live holder keeps the name; an absent or stale entry gets the new id.
    if (!live.HasObject()) {
      DWORD id = handle.GetRegistryId();
      LLListSetKey(r.holder.list, name, static_cast<DWORD>(std::strlen(name) + 1),
                   reinterpret_cast<void*>(static_cast<UINT_PTR>(id)), nullptr, 0, kNamedItemType);
    }
    LeaveCriticalSection(&r.lock);
  }
  // Filled whether or not the name was taken, so it does not tell the caller if the registration
  // succeeded.
  if (out) out->Assign(&handle);
}

void UnregisterNamedQORHandle(const char* name, SharedHandle<QORHANDLE> handle) {
  if (!name || !*name || !handle.HasObject()) return;
  const DWORD id = handle.GetRegistryId();
  NamedRegistry& r = Named();
  EnterCriticalSection(&r.lock);
  LONG at = LLListFindKey(r.holder.list, name, static_cast<DWORD>(std::strlen(name) + 1), 0, nullptr);
  // Compares ids, not just names: if the name is stored with id 7 and a handle with id 9 asks to
  // remove it, the entry stays.
  if (at >= 0 && static_cast<DWORD>(reinterpret_cast<UINT_PTR>(LLListHolderGetParam(&r.holder, at))) == id)
    LLListRemoveAt(r.holder.list, at);
  LeaveCriticalSection(&r.lock);
}

LONG QORHandleTableItemDestroy(LLITEM* item, void*) {
  if (!IsLLItem(item)) return 0;
  auto* block = static_cast<QORHSMARSHAL*>(item->param);
  SharedHandle<QORHANDLE> local;
  local.AttachMarshal(block);
  local.FreeAttachedMarshal();  // a block the attach already freed (or refused) is not touched
  // The block is gone by now, so the item must not keep pointing at it.
  item->param = nullptr;
  // Comes last because it may drop the final reference and destroy the record.
  local.Release();
  return 1;
}
