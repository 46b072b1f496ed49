// Shared handles and the object registry.
//
// Objects held by several threads, windows and script objects are reached
// only through SharedHandle<T> records: one per holder, each with its own
// lock, all sharing one SharedHandleControl with an interlocked count. The
// last release calls the holder's on-release callback and then destroys the
// object. Every count decrement in the process is serialised by the registry
// lock, so an object is destroyed exactly once and a control found in the
// registry cannot vanish between lookup and increment.
//
// A handle can give its object a registry id (1, 2, ... never reused during a
// run) by which script, plug-ins and messages name it; a stale id resolves to
// an empty handle.
//
// Lock order: a handle's own lock, then the registry lock. Copying takes the
// source's lock, then the destination's, then the registry lock.
#pragma once
#include "core/marshal.h"

#include <plat/heap.h>
#include <plat/sync.h>
#include <plat/types.h>

#include <new>

struct LLListHolder;

// Destroys an object at its last release (T's destructor and its memory).
using SharedHandleDestroyProc = void (*)(void* object);
// Called with the object just before its destruction at the last release.
using SharedHandleCallback = void (*)(void* object);

struct SharedHandleControl {
  volatile LONG count;              // handles holding a reference
  void* object;                     // the object as given at creation
  DWORD registryId;                 // 0 until GetRegistryId assigns one
  SharedHandleDestroyProc destroy;  // the object's destruction (null: nothing to destroy)
  // The on-release callback of the handles that share this control, kept here as
  // well so the last release calls it even when made through a handle that never
  // carried it (one resolved from a registry id).
  SharedHandleCallback onRelease;
};

// How the last release destroys a T. Specialise for types whose memory does
// not come from operator new.
template <class T>
struct SharedHandleTraits {
  static void Destroy(void* object) { delete static_cast<T*>(object); }
};
// Untyped heap blocks are freed with HeapFree.
template <>
struct SharedHandleTraits<void> {
  static void Destroy(void* object) { HeapFree(GetProcessHeap(), 0, object); }
};

// The untyped handle record. SharedHandle<T> adds only typed access.
class SharedHandleBase {
 public:
  SharedHandleCallback onRelease;  // copied from handle to handle
  DWORD reserved;                  // always 0
  CRITICAL_SECTION lock;           // guards this handle's fields
  SharedHandleBase* source;        // handle this one was copied from; null for an owner
  QORHSMARSHAL* marshal;           // block this handle was last filled from and keeps
  SharedHandleControl* control;    // null when empty
  void* object;
  DWORD temporary;                 // heap-made by FromRegistryId; deleted by AssignTemp
  DWORD noDestroy;                 // last release frees the control but keeps the object

  // Construct: an empty handle.
  SharedHandleBase();
  // ConstructCopy.
  SharedHandleBase(const SharedHandleBase& source);
  // Assign.
  SharedHandleBase& operator=(const SharedHandleBase& source);
  // Destroy: release, then delete the lock.
  ~SharedHandleBase();

  // Makes this (empty) handle the owning handle of a new object.
  void Attach(void* object, SharedHandleDestroyProc destroy);
  // Callback and source cleared, object stored; shares the control (count + 1) or,
  // without one, makes a new control {1, object, 0}.
  void AttachControl(void* object, SharedHandleControl* control, SharedHandleDestroyProc destroy);
  // Under the source's lock: release this handle, then take the source's callback,
  // object and control (count + 1) when it has a control.
  void CopyFrom(const SharedHandleBase* source);
  // Nothing for the same handle; else CopyFrom.
  void Assign(const SharedHandleBase* source);
  // Assign, then delete the given handle when it carries the temporary flag.
  void AssignTemp(SharedHandleBase* temporary);
  // Drops this handle's reference and empties the handle (owning handles too, so a
  // later release or destructor never decrements twice).
  void Release();

  bool HasObject() const;
  // Current count of the shared control (0 when empty); for diagnostics and tests.
  LONG UseCount() const;

  // The object's registry id, assigned on first use; 0 for an empty handle.
  DWORD GetRegistryId();
  // A new heap-made temporary handle: holding the object of a live id, else empty
  // (with a fresh control and no object). Assign it with AssignTemp.
  static SharedHandleBase* FromRegistryId(DWORD id);
  // As FromRegistryId; *valid is false only when a non-zero id is not in the registry.
  static SharedHandleBase* FromRegistryIdEx(DWORD id, BOOL* valid);
  // Deletes a heap-made handle (release, lock deleted, memory freed).
  static void Delete(SharedHandleBase* handle);

  // ---- marshal family ----
  // A new block holding one more reference; flag: the receiver's attach frees it.
  QORHSMARSHAL* Marshal(BOOL freeAfterAttach);
  // Writes the tag, makes a heap handle copied from this one (one more reference),
  // stores its id; flag 0. The block must be a process-heap block of 32 bytes.
  void FillMarshal(QORHSMARSHAL* block);
  // Under this handle's lock: a null block releases a copy and forgets the kept block;
  // a foreign, freed or forged block only forgets the kept block; an own block's
  // reference is copied into this handle and the block is freed (flag set) or kept.
  void AttachMarshal(QORHSMARSHAL* block);
  // When the handle keeps a block, frees it and forgets it.
  void FreeAttachedMarshal();
  // Under the lock: release when this is a copy; forget the kept block.
  void DetachMarshal();
  // FreeMarshalBlock (marshal.h).
  static void FreeMarshal(QORHSMARSHAL* block) { FreeMarshalBlock(block); }

 private:
  void ClearFields();
};

template <class T>
class SharedHandle : public SharedHandleBase {
 public:
  // ConstructNull / Construct: an empty handle.
  SharedHandle() = default;
  // ConstructOwning: the owning handle of a new object (null gives an empty handle).
  explicit SharedHandle(T* object) {
    if (object) Attach(object, &SharedHandleTraits<T>::Destroy);
  }
  // ConstructAttached.
  SharedHandle(T* object, SharedHandleControl* control) {
    AttachControl(object, control, &SharedHandleTraits<T>::Destroy);
  }
  SharedHandle(const SharedHandle& source) : SharedHandleBase(source) {}
  // ConstructFromTemp: assigns and deletes a temporary handle.
  static SharedHandle FromTemp(SharedHandleBase* temporary) {
    SharedHandle h;
    h.AssignTemp(temporary);
    return h;
  }
  // ConstructFromMarshal.
  static SharedHandle FromMarshal(QORHSMARSHAL* block) {
    SharedHandle h;
    h.AttachMarshal(block);
    return h;
  }
  SharedHandle& operator=(const SharedHandle& source) {
    Assign(&source);
    return *this;
  }
  // Copy elision keeps FromTemp/FromMarshal cheap; a move is a copy plus release.
  SharedHandle(SharedHandle&& other) : SharedHandleBase(other) { other.Release(); }

  void AttachNew(T* object) { Attach(object, &SharedHandleTraits<T>::Destroy); }
  T* get() const { return static_cast<T*>(object); }
  T* operator->() const { return get(); }
};

// The process-wide registry (a keyed list: key = id, parameter = the control).
LLListHolder* ObjectRegistry();
// Number of live registry entries (tests and diagnostics).
LONG ObjectRegistryCount();

// A SharedHandle<void> owning a new empty heap VARIANT whose on-release callback
// clears it (a BSTR or interface inside is released), then the block is freed.
void SharedVariantNew(SharedHandle<void>* out);
