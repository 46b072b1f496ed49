// Handle records and the named-handle registry.
//
// A QORHANDLE record stands behind every script "QORHandle" object: what kind
// of native object it wraps, its native value (for shared objects a marshal
// block of the object's handle), and the module and thread that made it. The
// record is shared through SharedHandle<QORHANDLE> and known by its registry
// id. Handles may be registered under a name (case-insensitive) and found
// again; a name whose handle is gone is stale and can be taken again.
//
// Lock order: the named-handle registry lock before the object registry lock.
#pragma once
#include "core/heap.h"
#include "core/lock.h"
#include "core/record.h"
#include "core/sharedhandle.h"

#include <plat/ole.h>
#include <plat/types.h>

#include <string>

struct LLITEM;

// Kind codes whose native value is a marshal block the record frees.
constexpr LONG kQORHandleKindSkin = 7;
constexpr LONG kQORHandleKindPlaySound = 9;
constexpr LONG kQORHandleKindPlugInCallback = 10;
constexpr LONG kQORHandleKindRecordWave = 22;
constexpr LONG kQORHandleKindRTTTL = 25;
constexpr LONG kQORHandleKindWindow = 26;

struct QORHANDLE {
  char tag[kQORTagArea];  // "+QORHANDLE"
  LONG instance;
  DWORD extra;            // a value given by the creator
  HeapBuffer name;        // name registered under (data only; length stays 0)
  LONG kind;
  UINT_PTR nativeValue;   // system handle, record address or marshal block (in-process only)
  DWORD ownsValue;        // 1: nativeValue is a marshal block the record frees
  DWORD identity;         // unique per resource within its kind; for shared objects their registry id
  HMODULE module;
  DWORD thread;           // id of the creating thread
  HeapBuffer text;
  HANDLE systemHandles[2];  // closed when the record is cleared, unless 0 or -1
  void* block;              // heap block owned by the record
  NamedLock* lock;          // deleted and freed when the record is cleared

  QORHANDLE();
  ~QORHANDLE();
  QORHANDLE(const QORHANDLE&) = delete;
  QORHANDLE& operator=(const QORHANDLE&) = delete;

  // Makes a plug-in callback record: tag "+QORHANDLE", kind 10 and the value.
  static void Stamp(QORHANDLE* record, UINT_PTR value);
};

// A record's name and data text change on one thread while another reads
// them: both happen under one process-wide lock, held only for the copy (no
// other lock is taken while it is held).
// Copies of the name and the data text (either pointer may be null).
void QORHandleReadTexts(const QORHANDLE* record, std::string* name, std::string* text);
// Replaces the data text with a copy of text (null or empty: no text).
void QORHandleSetText(QORHANDLE* record, const char* text);

// Closes the two system handles, frees the block, frees the native value as a
// marshal block when owned (kinds 7, 9, 22, 25, 26), deletes the lock; kind,
// native value and identity become 0. Clearing twice frees nothing twice.
void QORHandleRecordClear(QORHANDLE* record);

// A new record owned by *out (its previous reference is released).
void NewQORHandle(SharedHandle<QORHANDLE>* out);

// The first step of making a handle object: a new record of the given kind that
// owns a marshal block of the object's handle (flag clear), identity = the
// object's registry id, module, creating thread. The script object and the
// handle table entry are made by the script side.
void QORHandleWrapObject(SharedHandle<QORHANDLE>* out, DWORD extra, LONG kind, SharedHandleBase& object);

// True when the handle holds a record of that kind.
BOOL QORHandleIsKind(LONG kind, const SharedHandle<QORHANDLE>& handle);

// How a native script object of class "QORHandle" is recognised and its stored
// registry id read; installed by the script object model.
using QORHandleObjectResolver = BOOL (*)(IDispatch* object, DWORD* registryId);
QORHandleObjectResolver SetQORHandleObjectResolver(QORHandleObjectResolver resolver);

// The handle behind a script argument, or an empty handle (numbers, texts,
// objects of other classes, gone objects).
void QORHandleFromVariant(SharedHandle<QORHANDLE>* out, VARIANT argument);

// The live handle registered under the name (case-insensitive), else empty.
void FindNamedQORHandle(const char* name, SharedHandle<QORHANDLE>* out);
// Writes the name into the record; registers the handle under it unless a live
// handle already has it (a stale entry is replaced); *out receives a copy of the
// given handle.
void RegisterNamedQORHandle(const char* name, SharedHandle<QORHANDLE> handle, SharedHandle<QORHANDLE>* out);

// Removes the name from the registry when it is registered for this handle's
// record (a name another handle holds is left alone).
void UnregisterNamedQORHandle(const char* name, SharedHandle<QORHANDLE> handle);

// Destroy callback of the handle table's items (parameter = a marshal block of
// the record's handle): attaches it to a local handle, frees the block, releases
// the local handle. 0 when the item is not a list item, else 1.
LONG QORHandleTableItemDestroy(LLITEM* item, void* userData);
