// Handle objects and the handle table (see handle_object.h).
#include "script/handle_object.h"

#include "core/heap.h"
#include "core/list.h"
#include "package/vfs.h"
#include "script/qorhs.h"
#include "script/return_data.h"

#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// Script can look up member names here, but no result-state or other optional built-ins are
// requested.
constexpr DWORD kHandleObjectFlags = QORDISPEX_NAMES;
constexpr DWORD kKeyType = LLITEM_TEXT;
constexpr DWORD kKeyOptions = LLCMP_CASE;

// One entry per resource, keyed by kind and identity. An entry's value is the registry id of the
// record it keeps, and its userCounter counts the script objects sharing that record. The lock
// also guards the kind field of kept records, so code that depends on a record still being live
// tests kind while holding it. It is a critical section, so the owning thread may enter it again
// from a kind procedure.
struct HandleTable {
  CRITICAL_SECTION lock{};
  LLListHolder holder{};
  HandleTable() {
    plat::InitializeNamedCriticalSection(&lock, "QORHandleTable");
    LLListCreate(&holder);
  }
};

HandleTable& Table() {
  static HandleTable* t = new HandleTable;  // kept through static destruction
  return *t;
}

struct TableLock {
  TableLock() { EnterCriticalSection(&Table().lock); }
  ~TableLock() { LeaveCriticalSection(&Table().lock); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

std::mutex g_procsLock;
std::map<LONG, QORHandleKindProcs>& KindProcs() {
  static auto* procs = new std::map<LONG, QORHandleKindProcs>;
  return *procs;
}

// Answers a copy, so a kind procedure runs after g_procsLock is released and may itself call
// QORHandleSetKindProcs; std::mutex cannot be locked twice by one thread. An unknown kind gives a
// set of null procedures, which callers test one by one.
QORHandleKindProcs ProcsOf(LONG kind) {
  std::lock_guard<std::mutex> lock(g_procsLock);
  auto it = KindProcs().find(kind);
  return it != KindProcs().end() ? it->second : QORHandleKindProcs{};
}

struct Key {
  char text[20];
  DWORD size;  // with the terminator
};

// Kind 3 with identity 0x1A becomes "00000003.0000001A": 17 characters, size 18 with the
// terminator, which fits the 20-byte buffer. Every table lookup must build its key here, because
// the size and letter case take part in the comparison.
Key KeyOf(const QORHANDLE* record) {
  Key k{};
  std::snprintf(k.text, sizeof k.text, "%08X.%08X", static_cast<unsigned>(record->kind),
                static_cast<unsigned>(record->identity));
  k.size = static_cast<DWORD>(std::strlen(k.text) + 1);
  return k;
}

void DestroyTableItem(LLITEM* item, void* userData) { QORHandleTableItemDestroy(item, userData); }

// Kinds whose native value is a number script may see (a socket, a system
// handle, a window); the others hold addresses, which script never sees.
bool ShowsNativeValue(LONG kind) {
  return kind == kQORHandleKindSocket || kind == kQORHandleKindFile || kind == kQORHandleKindVirtualFile ||
         kind == kQORHandleKindWindowHandle || kind == kQORHandleKindTooltip;
}

// An installed id procedure wins. Otherwise a showable native value is used when it fits 32 bits,
// so 0x1F4 is shown as 500, while 0x100000000 falls back to the identity instead of being cut to
// 0.
DWORD ShownId(QORHANDLE* record) {
  const QORHandleKindProcs procs = ProcsOf(record->kind);
  if (procs.id != nullptr) return procs.id(record);
  if (ShowsNativeValue(record->kind) && record->nativeValue <= 0xFFFFFFFFu)
    return static_cast<DWORD>(record->nativeValue);
  return record->identity;
}

void DestroyResource(QORHANDLE* record) {
  const QORHandleKindProcs procs = ProcsOf(record->kind);
  // An installed procedure replaces the built-in cleanup completely, even for the file and
  // secure-block kinds handled below.
  if (procs.destroy != nullptr) {
    procs.destroy(record);
    return;
  }
  switch (record->kind) {
    case kQORHandleKindFile:
    case kQORHandleKindVirtualFile: {
      HANDLE file = reinterpret_cast<HANDLE>(record->nativeValue);
      VFSCloseHandle(&file);
      break;
    }
    case kQORHandleKindSecureBlock: {
      void* block = reinterpret_cast<void*>(record->nativeValue);
      // The record holds only the block's address, so the size to free comes from the heap; -1 is
      // the heap's failure answer, and nothing is freed then.
      const SIZE_T size = HeapBlockSize(block);
      if (block != nullptr && size != static_cast<SIZE_T>(-1)) SecureHeapFree(block, size, TRUE);
      break;
    }
    default:
      break;  // nothing of its own, or owned by a subsystem that installed no procedures
  }
}

// The output is emptied first, so id 0 or an id that no longer resolves leaves the caller with an
// empty handle, never the previous one.
void ResolveId(DWORD id, SharedHandle<QORHANDLE>* out) {
  out->Release();
  if (id == 0) return;
  out->AssignTemp(SharedHandleBase::FromRegistryId(id));
  if (!out->HasObject()) out->Release();
}

// Only objects made here store a registry id: the name alone proves nothing.
bool IsHandleObject(const CQORDispatchEx* object) {
  return object != nullptr && object->invokeCallback() == QORHandle::Invoke &&
         IsDispatchObjectNamed(const_cast<CQORDispatchEx*>(object), u"QORHandle");
}

// The instance-data pointer carries a registry id as a plain integer and must not be dereferenced.
// 0 means that the object has no resource, either because none was stored or because it was
// already given up.
DWORD StoredId(const CQORDispatchEx* object) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(object->instanceData()));
}

// Recognises handle objects for QORHandleFromVariant.
BOOL ResolveHandleObject(IDispatch* object, DWORD* registryId) {
  // The query hands over a reference, so it is released on both outcomes. A closed handle object
  // is still recognised, with a registry id of 0.
  CQORDispatchEx* d = QueryQORDispatchEx(object);
  if (d == nullptr) return FALSE;
  const bool handle = IsHandleObject(d);
  if (handle && registryId != nullptr) *registryId = StoredId(d);
  d->Release();
  return handle ? TRUE : FALSE;
}

void InstallResolver() {
  static std::once_flag once;
  std::call_once(once, [] { SetQORHandleObjectResolver(ResolveHandleObject); });
}

// The script object for a filled record: counted in the table, storing the
// id of the record the table keeps for the resource.
CQORDispatchEx* MakeObject(const char* name, SharedHandle<QORHANDLE>& handle,
                           const SharedHandle<DispatchMemberTable>& table) {
  // Done before the object is made, so the resolver is in place by the time a caller receives one.
  InstallResolver();
  CQORDispatchEx* object =
      CQORDispatchEx::New(u"QORHandle", nullptr, QORHandle::LookupName, QORHandle::Invoke, kHandleObjectFlags, table);
  if (object == nullptr) return nullptr;
  DWORD id = 0;
  // When the table already has this kind and identity, the id that comes back belongs to the older
  // record, and the one just filled is not used by this object. Two objects for kind 3, identity
  // 0x1A thus share one record with a count of 2. If the table cannot take the entry, the id is 0
  // and the object is returned without a resource.
  QORHandleTableAddRef(1, &id, handle);
  object->setInstanceData(reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
  if (name != nullptr && *name != 0) {
    // The name goes on the record the table keeps, which may differ from the handle passed in.
    SharedHandle<QORHANDLE> kept;
    ResolveId(id, &kept);
    if (kept.HasObject()) RegisterNamedQORHandle(name, kept, nullptr);
  }
  return object;
}

}  // namespace

// Passing three null procedures removes the kind's entry. The previous set is returned, so a
// caller can put it back later.
QORHandleKindProcs QORHandleSetKindProcs(LONG kind, const QORHandleKindProcs& procs) {
  std::lock_guard<std::mutex> lock(g_procsLock);
  auto& all = KindProcs();
  auto it = all.find(kind);
  const QORHandleKindProcs previous = it != all.end() ? it->second : QORHandleKindProcs{};
  if (procs.destroy == nullptr && procs.id == nullptr && procs.cancel == nullptr)
    all.erase(kind);
  else
    all[kind] = procs;
  return previous;
}

// Identity, not nativeValue, decides sharing: if an entry with this kind and identity exists, the
// extra, native value and thread given here are dropped in favour of the first record's.
CQORDispatchEx* QORCreateHandleObject(const char* name, DWORD extra, LONG kind, UINT_PTR nativeValue,
                                      DWORD identity, const SharedHandle<DispatchMemberTable>& table) {
  SharedHandle<QORHANDLE> handle;
  NewQORHandle(&handle);
  QORHANDLE* r = handle.get();
  r->extra = extra;
  r->kind = kind;
  r->nativeValue = nativeValue;
  r->identity = identity;
  r->module = nullptr;  // one executable: no module table
  r->thread = GetCurrentThreadId();
  return MakeObject(name, handle, table);
}

CQORDispatchEx* QORCreateSharedHandleObject(DWORD extra, LONG kind, SharedHandleBase& object,
                                            const SharedHandle<DispatchMemberTable>& table) {
  if (!object.HasObject()) return nullptr;
  SharedHandle<QORHANDLE> handle;
  QORHandleWrapObject(&handle, extra, kind, object);
  return MakeObject(nullptr, handle, table);
}

LONG QORArgListAddObjectHandle(JSARRAY* list, HWND owner, LONG kind, DWORD registryId) {
  if (list == nullptr || registryId == 0) return 2;
  // The registry id serves as both native value and identity, so adding the same id twice under
  // one kind gives two script objects on one table entry.
  CQORDispatchEx* object = QORCreateHandleObject(nullptr, plat::HwndToU32(owner), kind, registryId, registryId,
                                                 SharedHandle<DispatchMemberTable>());
  if (object == nullptr) return 2;
  QORArgListAddDispatch(list, static_cast<IDispatchEx*>(object), QORARG_END);
  // Drops the reference that creation returned.
  object->Release();
  return 0;
}

// Finds or creates the entry for the handle's resource, adds delta to its count and answers the
// new count. A new entry starts at 0, so delta 1 gives 1 and the next object gives 2. A zero delta
// on an absent resource still creates the entry. On failure both the answer and the id are 0.
LONG QORHandleTableAddRef(LONG delta, DWORD* registryId, SharedHandle<QORHANDLE> handle) {
  if (registryId != nullptr) *registryId = 0;
  if (!handle.HasObject()) return 0;
  const Key key = KeyOf(handle.get());
  TableLock lock;
  LLList* list = Table().holder.list;
  LLITEM* item = nullptr;
  const LONG at = LLListFindKey(list, key.text, key.size, kKeyOptions, nullptr);
  if (at >= 0) {
    item = LLListGetItemRecord(list, at);
    if (item == nullptr) return 0;
  } else {
    const DWORD id = handle.GetRegistryId();
    // The entry holds the marshal block as its data; if the list refuses the entry, the block has
    // no holder and is freed here.
    QORHSMARSHAL* block = handle.Marshal(FALSE);
    item = LLListSetKey(list, key.text, key.size, block, reinterpret_cast<void*>(static_cast<uintptr_t>(id)),
                        kKeyOptions, kKeyType);
    if (item == nullptr) {
      FreeMarshalBlock(block);
      return 0;
    }
    item->destroy = DestroyTableItem;
    item->userData = nullptr;
    item->userCounter = 0;
  }
  item->userCounter += delta;
  if (registryId != nullptr) *registryId = static_cast<DWORD>(reinterpret_cast<uintptr_t>(item->value));
  return item->userCounter;
}

// Answers 1 only when this call destroyed the resource. Without force it gives up one count: 2
// becomes 1 and the resource stays, 1 becomes 0 and it goes. With force the count is ignored, and
// other objects are left with a cleared record. The handle is taken by value so that the record
// outlives the removal of its table entry and can still be cleared at the end.
LONG QORHandleDestroy(BOOL force, SharedHandle<QORHANDLE> handle) {
  if (!handle.HasObject()) return 0;
  QORHANDLE* r = handle.get();
  TableLock lock;
  // Must be tested under the lock and before the key is built, since a cleared record no longer
  // has the kind its entry was filed under.
  if (r->kind == 0) return 0;  // cleared: destroyed before
  const Key key = KeyOf(r);
  LLList* list = Table().holder.list;
  const LONG at = LLListFindKey(list, key.text, key.size, kKeyOptions, nullptr);
  if (at < 0) return 0;
  LLITEM* item = LLListGetItemRecord(list, at);
  if (item == nullptr) return 0;
  if (!force) {
    item->userCounter -= 1;
    if (item->userCounter > 0) return 0;
  }
  // Name and key are read while the record is still filled; clearing it comes last.
  std::string name;
  QORHandleReadTexts(r, &name, nullptr);
  UnregisterNamedQORHandle(name.c_str(), handle);
  DestroyResource(r);
  // The entry may have moved while the resource was destroyed.
  const LONG now = LLListFindKey(list, key.text, key.size, kKeyOptions, nullptr);
  if (now >= 0) LLListRemoveAt(list, now);
  QORHandleRecordClear(r);
  return 1;
}

// Takes the id out of the object before destroying, so each object gives up its count at most
// once. After a Close, the destroy notification finds id 0 and does nothing.
LONG QORHandleObjectDestroy(BOOL force, CQORDispatchEx* object) {
  if (!IsHandleObject(object)) return 0;
  SharedHandle<QORHANDLE> handle;
  {
    TableLock lock;  // two ends of one object cannot both take its count
    const DWORD id = StoredId(object);
    if (id == 0) return 0;
    object->setInstanceData(nullptr);
    ResolveId(id, &handle);
  }
  return QORHandleDestroy(force, handle);
}

LONG QORHandleTableCount() {
  TableLock lock;
  return LLListCount(Table().holder.list);
}

void QORHandleOfObject(CQORDispatchEx* object, SharedHandle<QORHANDLE>* out) {
  if (out == nullptr) return;
  out->Release();
  if (!IsHandleObject(object)) return;
  ResolveId(StoredId(object), out);
}

namespace QORHandle {

// Resolves against the members that the construct notification registered below.
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  if (result != nullptr) VariantInit(result);
  // Lifecycle notifications arrive with id and flags zero, so they are told apart by the
  // in-callback state and handled before any member dispatch. During construction no registry id
  // is stored yet.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    CQORDispatchEx::RegisterMember(u"Id", object, DISPID_QORHANDLE_ID, QORMEMBER_PROPERTY);
    CQORDispatchEx::RegisterMember(u"Cancel", object, DISPID_QORHANDLE_CANCEL, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"Close", object, DISPID_QORHANDLE_CLOSE, QORMEMBER_METHOD);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) {
    // The resource lives on while other handle objects hold it.
    QORHandleObjectDestroy(FALSE, object);
    return S_OK;
  }
  // This local reference keeps the record alive for the whole call, even if Close removes its
  // table entry meanwhile.
  SharedHandle<QORHANDLE> handle;
  QORHandleOfObject(object, &handle);
  if (flags & DISPATCH_CONSTRUCT) return DISP_E_EXCEPTION;
  switch (id) {
    case DISPID_QORHANDLE_ID: {
      // A get combined with a method call is accepted, but any put flag is refused, even together
      // with a get.
      if ((flags & DISPATCH_PROPERTYGET) == 0 || (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0)
        return DISP_E_MEMBERNOTFOUND;
      // After a Close, through this object or another sharing the record, the result stays empty
      // and the call still succeeds.
      if (result != nullptr && handle.HasObject()) {
        TableLock lock;  // a Close on another thread clears the record under this lock
        if (handle.get()->kind != 0) {
          result->vt = VT_UI4;
          result->ulVal = ShownId(handle.get());
        }
      }
      return S_OK;
    }
    case DISPID_QORHANDLE_CANCEL:
    case DISPID_QORHANDLE_CLOSE: {
      if (id == DISPID_QORHANDLE_CANCEL && !QORHandleIsKind(kQORHandleKindDownload, handle))
        return DISP_E_MEMBERNOTFOUND;
      const HRESULT hr = QORHSCheckCall(flags, params, 0, 0);
      if (hr != S_OK) return hr;
      if (id == DISPID_QORHANDLE_CANCEL) {
        TableLock lock;
        const QORHandleKindProcs procs = ProcsOf(kQORHandleKindDownload);
        // The kind is checked again under the lock because another thread may have cleared the
        // record since the test above. With no cancel procedure installed, the call still
        // succeeds.
        if (procs.cancel != nullptr && handle.get()->kind == kQORHandleKindDownload) procs.cancel(handle.get());
      } else {
        // Forced, so Close ends the resource for every object sharing it, unlike destruction of
        // one object, which gives up only its own count.
        QORHandleObjectDestroy(TRUE, object);
      }
      // The answer is a list holding the integer 0, whether or not this call destroyed or
      // cancelled anything; a second Close answers the same.
      if (result != nullptr) {
        JSARRAY list;
        QORArgListAddInt(&list, 0, QORARG_END);
        QORArgListToVariant(result, &list);
      }
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace QORHandle
