// Shared handles: reference counting over one control per object, the
// object registry of 32-bit ids, and the release that destroys the object
// exactly once.
#include "core/sharedhandle.h"

#include "core/heap.h"
#include "core/list.h"

#include <plat/ole.h>

namespace {

// Lets several holders share one object through a counted control block, and lets a number stand
// in for a reference. Attach creates the control with a count of 1, CopyFrom and AttachControl add
// to it, and Release takes one off and destroys the object at zero. GetRegistryId puts the control
// into a keyed list, and FromRegistryIdEx turns an id back into a counted temporary handle that
// AssignTemp consumes. Decrement and list removal happen under one registry lock, so a lookup
// meets either a counted control or none.
constexpr DWORD kRegistryItemType = 0x90000000u;

CRITICAL_SECTION* HandleLock(const SharedHandleBase* h) { return const_cast<CRITICAL_SECTION*>(&h->lock); }

struct Registry {
  LLListHolder holder{};
  DWORD lastId = 0;  // ids are lastId + 1, never reused during a run
  Registry() {
    LLListCreate(&holder);
    plat::InitializeNamedCriticalSection(LLListGetLock(holder.list), "ObjectRegistry");
  }
};

Registry& TheRegistry() {
  // Made on first use and kept through static destruction: handles released by
  // other statics at exit still find it.
  static Registry* r = new Registry;
  return *r;
}

void RegistryLock() { LLListHolderLock(&TheRegistry().holder); }
void RegistryUnlock() { LLListHolderUnlock(&TheRegistry().holder); }

// Copies a handle's callback to the shared control, where it outlives that handle. A null callback
// is ignored, so a handle without one cannot wipe what another stored.
void RememberCallback(SharedHandleControl* ctl, SharedHandleCallback cb) {
  if (ctl && cb) __atomic_store_n(&ctl->onRelease, cb, __ATOMIC_RELAXED);
}

SharedHandleControl* NewControl(void* object, SharedHandleDestroyProc destroy) {
  auto* c = static_cast<SharedHandleControl*>(HeapAllocZero(sizeof(SharedHandleControl)));
  c->count = 1;
  c->object = object;
  c->registryId = 0;
  c->destroy = destroy;
  c->onRelease = nullptr;
  return c;
}

}  // namespace

LLListHolder* ObjectRegistry() { return &TheRegistry().holder; }

LONG ObjectRegistryCount() { return LLListHolderCount(&TheRegistry().holder); }

SharedHandleBase::SharedHandleBase()
    : onRelease(nullptr),
      reserved(0),
      lock{},
      source(nullptr),
      marshal(nullptr),
      control(nullptr),
      object(nullptr),
      temporary(0),
      noDestroy(0) {
  InitializeCriticalSection(&lock);
}

SharedHandleBase::SharedHandleBase(const SharedHandleBase& src) : SharedHandleBase() { CopyFrom(&src); }

SharedHandleBase& SharedHandleBase::operator=(const SharedHandleBase& src) {
  Assign(&src);
  return *this;
}

SharedHandleBase::~SharedHandleBase() {
  Release();
  DeleteCriticalSection(&lock);
}

void SharedHandleBase::ClearFields() {
  onRelease = nullptr;
  reserved = 0;
  source = nullptr;
  marshal = nullptr;
  control = nullptr;
  object = nullptr;
  noDestroy = 0;
}

// Expects an empty handle: the old control pointer is overwritten without being released, which is
// why SharedVariantNew calls Release first.
void SharedHandleBase::Attach(void* obj, SharedHandleDestroyProc destroy) {
  EnterCriticalSection(&lock);
  onRelease = nullptr;
  source = nullptr;
  object = obj;
  control = NewControl(obj, destroy);
  LeaveCriticalSection(&lock);
}

void SharedHandleBase::AttachControl(void* obj, SharedHandleControl* ctl, SharedHandleDestroyProc destroy) {
  EnterCriticalSection(&lock);
  onRelease = nullptr;
  source = nullptr;
  object = obj;
  if (ctl) {
    InterlockedIncrement(&ctl->count);
    control = ctl;
  } else {
    control = NewControl(obj, destroy);
  }
  LeaveCriticalSection(&lock);
}

void SharedHandleBase::Release() {
  EnterCriticalSection(&lock);
  if (control) {
    SharedHandleControl* ctl = control;
    RememberCallback(ctl, onRelease);
    // The lock spans the decrement and the removal. Were it dropped between them, FromRegistryIdEx
    // could find the control at count 0 and raise it again just before it is freed.
    RegistryLock();
    LONG left = InterlockedDecrement(&ctl->count);
    if (left == 0) {
      if (ctl->registryId) {
        LLListHolderRemoveKey(reinterpret_cast<const void*>(static_cast<uintptr_t>(ctl->registryId)),
                              &TheRegistry().holder);
      }
      // Left before the callback and destroy run, so an object that itself holds handles is not
      // torn down under the registry lock. This handle's own lock stays held.
      RegistryUnlock();
      SharedHandleDestroyProc destroy = ctl->destroy;
      // Both function pointers are read before ctl is freed. The handle's own callback wins over
      // the one remembered in the control.
      SharedHandleCallback callback = onRelease ? onRelease : __atomic_load_n(&ctl->onRelease, __ATOMIC_RELAXED);
      HeapFree(GetProcessHeap(), 0, ctl);
      if (!noDestroy && object) {
        if (callback) callback(object);
        if (destroy) destroy(object);
      }
    } else {
      RegistryUnlock();
    }
  }
  // Every release empties the handle, owning handles included: a reference is
  // dropped once and never again by a later release or the destructor.
  ClearFields();
  LeaveCriticalSection(&lock);
}

void SharedHandleBase::CopyFrom(const SharedHandleBase* src) {
  if (!src || src == this) return;
  CRITICAL_SECTION* srcLock = HandleLock(src);
  EnterCriticalSection(srcLock);
  // The source is locked, so its reference keeps a shared control alive: if both handles share one
  // control with count 2, this takes it to 1 and the increment below restores 2. A source without
  // a control just leaves this handle empty.
  Release();
  if (src->control) {
    EnterCriticalSection(&lock);
    InterlockedIncrement(&src->control->count);
    RememberCallback(src->control, src->onRelease);
    onRelease = src->onRelease;
    object = src->object;
    control = src->control;
    source = const_cast<SharedHandleBase*>(src);
    LeaveCriticalSection(&lock);
  }
  LeaveCriticalSection(srcLock);
}

void SharedHandleBase::Assign(const SharedHandleBase* src) {
  if (src == this) return;
  CopyFrom(src);
}

void SharedHandleBase::AssignTemp(SharedHandleBase* tmp) {
  Assign(tmp);
  // For an id whose object has one owner, the lookup makes the count 2, the assignment 3, and this
  // delete brings it back to 2: owner and destination.
  if (tmp && tmp != this && tmp->temporary) Delete(tmp);
}

bool SharedHandleBase::HasObject() const {
  CRITICAL_SECTION* l = HandleLock(this);
  EnterCriticalSection(l);
  bool has = control && object;
  LeaveCriticalSection(l);
  return has;
}

LONG SharedHandleBase::UseCount() const {
  CRITICAL_SECTION* l = HandleLock(this);
  EnterCriticalSection(l);
  LONG n = control ? __atomic_load_n(&control->count, __ATOMIC_SEQ_CST) : 0;
  LeaveCriticalSection(l);
  return n;
}

DWORD SharedHandleBase::GetRegistryId() {
  // The holder owns this handle, so its control cannot change underneath.
  SharedHandleControl* ctl = control;
  if (!ctl) return 0;
  RememberCallback(ctl, onRelease);
  Registry& r = TheRegistry();
  RegistryLock();
  // Tested under the registry lock, so two handles sharing the control cannot assign two ids.
  if (ctl->registryId == 0) {
    DWORD id = r.lastId + 1;
    ctl->registryId = id;
    r.lastId = id;
    // The entry adds nothing to count, so registration alone does not keep the object alive; the
    // last Release removes the entry by the same key.
    LLListSetKey(r.holder.list, reinterpret_cast<const void*>(static_cast<uintptr_t>(id)), 0, ctl, nullptr, 0,
                 kRegistryItemType);
  }
  DWORD id = ctl->registryId;
  RegistryUnlock();
  return id;
}

SharedHandleBase* SharedHandleBase::FromRegistryIdEx(DWORD id, BOOL* valid) {
  Registry& r = TheRegistry();
  RegistryLock();
  SharedHandleControl* ctl = nullptr;
  if (id) {
    LONG at = LLListFindKey(r.holder.list, reinterpret_cast<const void*>(static_cast<uintptr_t>(id)), 0, 0, nullptr);
    if (at >= 0) ctl = static_cast<SharedHandleControl*>(LLListHolderGetParam(&r.holder, at));
  }
  // The new handle is private to this thread: its fields are set without its lock,
  // so no handle lock is taken under the registry lock.
  auto* h = new SharedHandleBase;
  if (ctl) {
    InterlockedIncrement(&ctl->count);  // under the registry lock: ctl cannot be freed meanwhile
    h->control = ctl;
    h->object = ctl->object;
  } else {
    h->control = NewControl(nullptr, nullptr);  // a control with no object
  }
  h->temporary = 1;
  RegistryUnlock();
  if (valid) *valid = (id == 0 || ctl) ? TRUE : FALSE;
  return h;
}

SharedHandleBase* SharedHandleBase::FromRegistryId(DWORD id) { return FromRegistryIdEx(id, nullptr); }

void SharedHandleBase::Delete(SharedHandleBase* handle) { delete handle; }

namespace {
void ClearVariantBlock(void* object) { VariantClear(static_cast<VARIANT*>(object)); }
}  // namespace

void SharedVariantNew(SharedHandle<void>* out) {
  if (!out) return;
  auto* v = static_cast<VARIANT*>(HeapAllocZero(sizeof(VARIANT)));
  VariantInit(v);
  out->Release();
  out->Attach(v, &SharedHandleTraits<void>::Destroy);
  // Stays on out until a copy, GetRegistryId or Release passes it to the control. At the last
  // release it clears the VARIANT first and Destroy then frees the block; the other order would
  // clear freed memory.
  out->onRelease = &ClearVariantBlock;
}
