// Handle objects: the "QORHandle" script objects that stand for native
// resources (sockets, files, windows, sound jobs, downloads ...), and the
// process-wide handle table that counts the script handles of each resource
// so that the resource is destroyed, by its kind, exactly once: when the last
// of its script handles goes away or when script closes it.
//
// A resource is keyed by its kind and identity ("%08X.%08X"); every handle
// object of one resource shares the one record the table keeps, and stores
// only that record's registry id.
//
// Lock order: the handle table lock, then the named-handle registry lock,
// then the object registry lock.
#pragma once
#include "core/handle.h"
#include "core/sharedhandle.h"
#include "script/dispatch.h"

#include <plat/ole.h>
#include <plat/types.h>

struct DispatchMemberTable;

// Kind codes of handle resources (the kinds whose value is a marshal block
// are in core/handle.h).
constexpr LONG kQORHandleKindSocket = 1;
constexpr LONG kQORHandleKindDelay = 4;  // the delay timer of a queued call
constexpr LONG kQORHandleKindHandleAndValue = 5;
constexpr LONG kQORHandleKindFile = 8;
constexpr LONG kQORHandleKindVirtualFile = 11;
constexpr LONG kQORHandleKindWindowHandle = 13;
constexpr LONG kQORHandleKindMixer = 17;
constexpr LONG kQORHandleKindTrayIcon = 18;
constexpr LONG kQORHandleKindProfiler = 19;
constexpr LONG kQORHandleKindFileRecord = 20;
constexpr LONG kQORHandleKindTooltip = 21;
constexpr LONG kQORHandleKindSecureBlock = 23;
constexpr LONG kQORHandleKindDownload = 27;

// Members of a handle object.
constexpr DISPID DISPID_QORHANDLE_ID = 1;
constexpr DISPID DISPID_QORHANDLE_CANCEL = 3;
constexpr DISPID DISPID_QORHANDLE_CLOSE = 4;

// What the subsystem that owns a kind of resource does for its handles. Each
// procedure runs under the handle table lock with the record still filled.
struct QORHandleKindProcs {
  void (*destroy)(QORHANDLE* record) = nullptr;  // frees the resource
  DWORD (*id)(QORHANDLE* record) = nullptr;      // the value Id shows (null: the default)
  void (*cancel)(QORHANDLE* record) = nullptr;   // Cancel of a download
};
// Installs the procedures of a kind, process-wide (all null removes them);
// answers the previous ones. Installed procedures take the place of the
// built-in destruction: files and virtual files (8, 11) are closed and secure
// blocks (23) wiped and freed; any other kind without procedures only loses
// its table entry.
QORHandleKindProcs QORHandleSetKindProcs(LONG kind, const QORHandleKindProcs& procs);

// A new handle object (one reference) for the resource of that kind and
// identity whose native value is given; named in the named-handle registry
// when a name is given. The object uses the member table given, or a new one
// when the handle is empty. Null when it cannot be made.
CQORDispatchEx* QORCreateHandleObject(const char* name, DWORD extra, LONG kind, UINT_PTR nativeValue,
                                      DWORD identity, const SharedHandle<DispatchMemberTable>& table);
// A handle object for a shared object (kinds 7, 9, 22, 25, 26): the record
// owns a marshal block of the object's handle; its identity is the object's
// registry id.
CQORDispatchEx* QORCreateSharedHandleObject(DWORD extra, LONG kind, SharedHandleBase& object,
                                            const SharedHandle<DispatchMemberTable>& table);

// Makes a handle object of the kind for the resource whose registry id is
// given (native value and identity both that id, never an address) and
// appends it to the list; the owner window's id is the handle's extra
// value. 0, or 2 when the object cannot be made.
struct JSARRAY;
LONG QORArgListAddObjectHandle(JSARRAY* list, HWND owner, LONG kind, DWORD registryId);

// Adds delta to the count of the handle's resource, entering the resource in
// the table first when it has no entry; answers the new count and, when asked,
// the registry id of the record the table keeps for the resource. 0 for an
// empty handle.
LONG QORHandleTableAddRef(LONG delta, DWORD* registryId, SharedHandle<QORHANDLE> handle);
// Unless forced, lowers the count and stops while it stays above 0. Then drops
// the name, destroys the resource by its kind, removes the table entry and
// clears the record: 1. A handle whose resource has no entry (already
// destroyed), or an empty handle: 0.
LONG QORHandleDestroy(BOOL force, SharedHandle<QORHANDLE> handle);
// Ends one handle object's count: as QORHandleDestroy for the handle the
// object holds, after which the object holds none, so its count goes down
// once whichever way it ends (a member that destroys it, Close, its release).
// 0 for an object that holds no handle any more.
LONG QORHandleObjectDestroy(BOOL force, CQORDispatchEx* object);
// Resources in the table (tests and diagnostics).
LONG QORHandleTableCount();

// The handle behind a handle object's stored registry id (empty when gone or
// when the object is no handle object).
void QORHandleOfObject(CQORDispatchEx* object, SharedHandle<QORHANDLE>* out);

// The callbacks of handle objects.
namespace QORHandle {
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller);
}  // namespace QORHandle
