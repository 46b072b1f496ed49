// CQORDispatchEx: the one COM class behind every native object that page
// script sees. It carries no behaviour of its own: a name, an owner window, a
// name-lookup callback, an invoke callback, construction flags, the result
// state, the ready state and a member table. The callbacks decide what names
// mean and what calls do; the common invoke body answers the built-in members
// first.
//
// Script never sees an address: expando members, result values and listeners
// get ids from one registry in a DISPID range that no class member, built-in
// member or forwarded member uses, and an id arriving from script is proven by
// registry membership plus the record's tag before it is used.
#pragma once
#include "core/sharedhandle.h"
#include "script/marshal_iface.h"

#include <plat/ole.h>
#include <plat/types.h>

#include <atomic>
#include <cstddef>

class CQORDispatchEx;
struct DispatchMemberTable;
struct JSARRAY;

// Deferred members: makes the members of an object from its pending data (and
// frees the data), or frees the data of an object that never needed them.
using QORPendingMembersProc = void (*)(CQORDispatchEx* object, void* pending);

// Name lookup: resolves a member name to a DISPID (S_OK) or answers DISP_E_UNKNOWNNAME.
using QORLookupNameProc = HRESULT (*)(CQORDispatchEx* object, const WCHAR* name, DWORD grfdex, DISPID* id);
// Member calls and the two lifecycle notifications (every argument after the object zero).
using QORInvokeProc = HRESULT (*)(CQORDispatchEx* object, DISPID id, LCID lcid, WORD flags, DISPPARAMS* params,
                                  VARIANT* result, EXCEPINFO* excepInfo, IServiceProvider* caller);

// Construction flags.
constexpr DWORD QORDISPEX_NAMES = 0x1;          // answers member names
constexpr DWORD QORDISPEX_ORDERED = 0x10;       // ordered member table
constexpr DWORD QORDISPEX_RESULTS = 0x10000;    // Success, Error, ErrorCode, SystemErrorCode, ErrorDescription
constexpr DWORD QORDISPEX_NODEFINE = 0x20000;   // no Define and Based
constexpr DWORD QORDISPEX_RAW = 0x40000;        // no built-ins, no expandos: everything goes to the callbacks
constexpr DWORD QORDISPEX_NOAMBIENT = 0x80000;  // the browser's ambient properties are not answered

// In-callback state while a lifecycle notification runs.
constexpr DWORD QORDISPEX_CONSTRUCTING = 0x1;
constexpr DWORD QORDISPEX_DESTROYING = 0x2;

// Member kinds of registered members.
constexpr DWORD QORMEMBER_METHOD = 1;
constexpr DWORD QORMEMBER_PROPERTY = 2;

// Call kinds a member accepts (recorded per member; GetMemberProperties answers from them).
constexpr DWORD QORCALL_METHOD = 0x1;
constexpr DWORD QORCALL_GET = 0x2;
constexpr DWORD QORCALL_PUT = 0x4;
constexpr DWORD QORCALL_CONSTRUCT = 0x8;

// Built-in DISPIDs.
constexpr DISPID DISPID_QOR_DEFINE = 0x800001;
constexpr DISPID DISPID_QOR_BASED = 0x800002;
constexpr DISPID DISPID_QOR_REGISTERINTERFACE = 0x800100;
constexpr DISPID DISPID_QOR_REGISTEREVENT = 0x800201;
constexpr DISPID DISPID_QOR_ADDEVENTLISTENER = 0x800202;
constexpr DISPID DISPID_QOR_REMOVEEVENTLISTENER = 0x800203;
constexpr DISPID DISPID_QOR_FIREEVENT = 0x800204;
constexpr DISPID DISPID_QOR_ONREADYSTATECHANGE = 0x801000;
constexpr DISPID DISPID_QOR_READYSTATE = 0x801010;
constexpr DISPID DISPID_QOR_SUCCESS = 0x801100;
constexpr DISPID DISPID_QOR_ERROR = 0x801110;
constexpr DISPID DISPID_QOR_ERRORCODE = 0x801120;
constexpr DISPID DISPID_QOR_SYSTEMERRORCODE = 0x801130;
constexpr DISPID DISPID_QOR_ERRORDESCRIPTION = 0x801140;
constexpr DISPID DISPID_QOR_AMBIENT_USERAGENT = -5513;
constexpr DISPID DISPID_QOR_AMBIENT_DLCONTROL = -5512;
constexpr DISPID DISPID_QOR_AMBIENT_OFFLINEIFNOTCONNECTED = -5502;
constexpr DISPID DISPID_QOR_AMBIENT_SILENT = -5501;
// Members forwarded to a container's page: this base plus the page's DISPID.
constexpr DISPID DISPID_QOR_FORWARDED_BASE = 0x88fffff;
// The registry range of expando, result-value and listener ids: above every
// built-in DISPID and below the forwarded ones.
constexpr DWORD kQORMemberIdFirst = 0x00900000u;
constexpr DWORD kQORMemberIdLast = 0x088FFFFEu;

// Result-state modes.
constexpr DWORD QORRESULT_EQUAL = 0x1;     // success when code equals expected; ErrorCode = code
constexpr DWORD QORRESULT_DIFFERS = 0x2;   // success when code differs from expected; ErrorCode = code
constexpr DWORD QORRESULT_NONZERO = 0x4;   // success when both are non-zero; ErrorCode 0 or 2

// Service under which a container's site answers its QORHS object (IDispatchEx).
inline constexpr GUID SID_QORContainerScriptObject = {
    0xC85AFC96, 0xD4B4, 0x4C0C, {0xB7, 0xA5, 0x59, 0xC8, 0x6B, 0x73, 0xA0, 0xD6}};

// ---- the member-id registry ----

// Adds a record under a new id; owner is what the id belongs to (a member
// table). 0 when the range is exhausted.
DWORD QORMemberIdAdd(void* record, const void* owner);
// The record of a live id that belongs to owner (any owner when null) and is a
// live typed record of recordSize bytes with the tag; else null.
void* QORMemberIdFind(DWORD id, const void* owner, const char* tag, std::size_t recordSize);
void QORMemberIdRemove(DWORD id);
// Number of live ids (tests and diagnostics).
std::size_t QORMemberIdCount();
inline bool QORIsMemberIdRange(DISPID id) {
  return static_cast<DWORD>(id) >= kQORMemberIdFirst && static_cast<DWORD>(id) <= kQORMemberIdLast;
}

// ---- the container seen from script objects ----

// What a script object needs to know about the container that owns a window.
struct ScriptContainerInfo {
  DWORD id = 0;                  // the container's registry id
  HWND window = nullptr;         // its window
  DWORD state = 0;               // its state word
  bool hasBrowserSettings = false;
  LONG downloadControl = 0;      // the browser's download-control value
};

// Filled by the container: finds the container that owns a window.
class ScriptContainerSource {
 public:
  virtual bool ContainerOfWindow(HWND owner, ScriptContainerInfo* out) = 0;

 protected:
  ~ScriptContainerSource() = default;
};
// Installs the container source (null removes it); answers the previous one.
ScriptContainerSource* QORSetScriptContainerSource(ScriptContainerSource* source);
// The container of a window through the installed source; false without one.
bool QORContainerOfWindow(HWND owner, ScriptContainerInfo* out);
// The calling container: the caller's container script object (the service
// above) and the container of that object's owner window. False when the
// caller, the service or the container is missing.
bool QORGetObjectContainer(IServiceProvider* caller, ScriptContainerInfo* out);

// ---- the object ----

class CQORDispatchEx final : public IDispatchEx, public IMarshal {
 public:
  // Makes an object in a zero-filled process-heap block (reference count 1).
  // An empty table handle gives the object a new table; a handle holding a
  // table shares it. Runs the construct notification when an invoke callback
  // is given.
  static CQORDispatchEx* New(const WCHAR* name, HWND owner, QORLookupNameProc lookup, QORInvokeProc invoke,
                             DWORD flags, const SharedHandle<DispatchMemberTable>& table);
  static CQORDispatchEx* New(const WCHAR* name, HWND owner, QORLookupNameProc lookup, QORInvokeProc invoke,
                             DWORD flags);

  // IUnknown (shared by both faces).
  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;

  // IDispatch / IDispatchEx.
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;
  HRESULT GetDispID(BSTR name, DWORD grfdex, DISPID* id) override;
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                   IServiceProvider* caller) override;
  HRESULT DeleteMemberByName(BSTR name, DWORD grfdex) override;
  HRESULT DeleteMemberByDispID(DISPID id) override;
  // Answers from the member table: the call kinds each member accepts,
  // corrected by the table of members whose script form differs.
  HRESULT GetMemberProperties(DISPID id, DWORD fetchMask, DWORD* properties) override;
  HRESULT GetMemberName(DISPID id, BSTR* name) override;
  HRESULT GetNextDispID(DWORD grfdex, DISPID id, DISPID* next) override;
  HRESULT GetNameSpaceParent(IUnknown** parent) override;

  // IMarshal: in-process only; the marshal data is the object's own address.
  HRESULT GetUnmarshalClass(REFIID riid, void* object, DWORD destContext, void* reserved, DWORD flags,
                            CLSID* clsid) override;
  HRESULT GetMarshalSizeMax(REFIID riid, void* object, DWORD destContext, void* reserved, DWORD flags,
                            DWORD* size) override;
  HRESULT MarshalInterface(IStream* stream, REFIID riid, void* object, DWORD destContext, void* reserved,
                           DWORD flags) override;
  HRESULT UnmarshalInterface(IStream* stream, REFIID riid, void** object) override;
  HRESULT ReleaseMarshalData(IStream* stream) override;
  HRESULT DisconnectObject(DWORD reserved) override;

  // ---- members (registration and lookup) ----
  // Adds a member (keyed: insert or replace, a null or empty name ignored;
  // ordered: appended). callKinds 0 derives them from the kind. Returns 1.
  static LONG RegisterMember(const WCHAR* name, CQORDispatchEx* object, DISPID id, DWORD kind,
                             DWORD callKinds = 0);
  static LONG RegisterProperty(const WCHAR* name, CQORDispatchEx* object, DISPID id) {
    return RegisterMember(name, object, id, QORMEMBER_PROPERTY);
  }
  // The standard lookup-callback body.
  static HRESULT LookupMember(CQORDispatchEx* object, const WCHAR* name, DISPID* id);
  static bool HasMember(CQORDispatchEx* object, const WCHAR* name);

  // ---- expando values and events ----
  // The value stored under the key (an interface rebuilt from its cookie); the
  // cookie out (when given) is -1, or the stored interface's cookie. False when
  // the table has no such value.
  static bool GetMemberValue(DispatchMemberTable* table, const WCHAR* key, VARIANT* out, DWORD* cookie = nullptr);
  // Removes the listener with the id: 0, or 104 when no listener has it.
  static LONG RemoveEventListener(CQORDispatchEx* object, DWORD listenerId);
  // Fires the handler that script stored as the expando member of that name:
  // it runs on the object's owner window thread with the argument. 2 when
  // there is no such member, or its value is no object; else the delivery's code.
  static LONG FireEvent(const WCHAR* event, CQORDispatchEx* object, VARIANT* argument, VARIANT* result, DWORD flags);
  // FireEvent with the list as an array argument whose items become
  // separate arguments.
  static LONG FireEventArgs(DWORD flags, CQORDispatchEx* object, const WCHAR* event, JSARRAY* args, VARIANT* result);

  // ---- deferred members ----
  // Gives a new object, before anyone else sees it, members that are made on
  // first use: the first look at its member table (any name, member or value
  // operation, from any thread) runs make once with the pending data; an
  // object destroyed before that runs drop instead. Every member that make
  // adds must have an id from the member-id registry (result values do).
  void DeferMembers(QORPendingMembersProc make, QORPendingMembersProc drop, void* pending);
  bool HasPendingMembers() const { return pendingMembers_.load(std::memory_order_acquire) != nullptr; }

  // ---- result state ----
  static LONG SetResultState(CQORDispatchEx* object, DWORD code, DWORD expected, DWORD systemError, DWORD mode);
  static void SetSuccess(CQORDispatchEx* object);
  // Stores a new ready state and calls the handler (with [extra, object]) when
  // the state changed and a handler is set; true when the handler answered true
  // or the state was already the given one.
  static bool SetReadyState(DWORD state, CQORDispatchEx* object, DWORD extra);

  // ---- fields read by callbacks ----
  const WCHAR* name() const { return name_; }
  HWND owner() const { return owner_; }
  DWORD flags() const { return flags_; }
  DWORD inCallback() const { return inCallback_; }
  QORInvokeProc invokeCallback() const { return invoke_; }
  void* instanceData() const { return instanceData_; }
  void setInstanceData(void* data) { instanceData_ = data; }
  // The member table, its deferred members made first.
  DispatchMemberTable* table() const {
    if (pendingMembers_.load(std::memory_order_acquire)) MakePendingMembers();
    return table_.get();
  }
  const SharedHandle<DispatchMemberTable>& tableHandle() const {
    if (pendingMembers_.load(std::memory_order_acquire)) MakePendingMembers();
    return table_;
  }
  bool success() const { return success_ != 0; }
  DWORD errorCode() const { return errorCode_; }
  DWORD systemErrorCode() const { return systemError_; }
  const char* errorDescription() const { return errorDescription_; }
  DWORD readyState() const { return readyState_; }
  DWORD readyStateHandlerCookie() const { return readyHandler_; }
  // The object this one stands for (a global-interface-table cookie, 0 for
  // none), answered by the Based member. The object owns the cookie.
  void setBaseCookie(DWORD cookie);
  DWORD baseCookie() const { return baseCookie_; }

  // The common body of Invoke and InvokeEx.
  HRESULT CommonInvoke(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO* excepInfo, IServiceProvider* caller);

 private:
  CQORDispatchEx(const WCHAR* name, HWND owner, QORLookupNameProc lookup, QORInvokeProc invoke, DWORD flags,
                 const SharedHandle<DispatchMemberTable>& table);
  ~CQORDispatchEx();
  HRESULT CommonInvokeBody(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                           EXCEPINFO* excepInfo, IServiceProvider* caller);
  HRESULT InvokeExpando(void* entry, WORD flags, DISPPARAMS* params, VARIANT* result);
  void SetErrorDescription(const char* text);
  void MakePendingMembers() const;

  volatile LONG refCount_ = 0;
  HWND owner_ = nullptr;
  WCHAR* name_ = nullptr;  // shortName_, or a heap copy of a longer name
  WCHAR shortName_[16] = {};
  void* instanceData_ = nullptr;
  DWORD flags_ = 0;
  LONG success_ = 0;
  DWORD errorCode_ = 0;
  DWORD systemError_ = 0;
  char* errorDescription_ = nullptr;
  LONG errorDescriptionLength_ = 0;
  DWORD inCallback_ = 0;
  QORLookupNameProc lookup_ = nullptr;
  QORInvokeProc invoke_ = nullptr;
  DWORD readyHandler_ = 0;
  std::atomic<DWORD> readyState_{0};
  DWORD baseCookie_ = 0;
  SharedHandle<DispatchMemberTable> table_;
  mutable std::atomic<void*> pendingMembers_{nullptr};
  QORPendingMembersProc makeMembers_ = nullptr;
  QORPendingMembersProc dropMembers_ = nullptr;
};

// The per-process class id of CQORDispatchEx (made on first use with CoCreateGuid).
const CLSID& QORDispatchExClassId();
// The CQORDispatchEx behind an interface (one reference for the caller), or
// null when it is not an object of this process.
CQORDispatchEx* QueryQORDispatchEx(IUnknown* unknown);
// The native object of a script value (one reference), or null.
CQORDispatchEx* QORVariantToDispatchEx(VARIANT value);
// True when the object has a name equal (case-sensitive) to the text.
bool IsDispatchObjectNamed(CQORDispatchEx* object, const WCHAR* name);
// Registers the class factory under the per-process class id; the cookie (0 on failure).
DWORD RegisterQORDispatchExClassFactory();
// The process-wide server-lock count of the class factory.
LONG QORDispatchExServerLocks();
// Live CQORDispatchEx objects (tests and diagnostics).
std::size_t QORDispatchExLiveCount();

// ---- built-in members and event members ----

// Registers RegisterEvent, AddEventListener, RemoveEventListener and FireEvent.
LONG QORRegisterEventMembers(CQORDispatchEx* object);
// Registers RegisterInterface.
LONG QORRegisterInterfaceMember(CQORDispatchEx* object);
// The shared handler of Define, Based, RegisterEvent, AddEventListener,
// RemoveEventListener and FireEvent. DISP_E_EXCEPTION without a calling container.
HRESULT QORInvokeBuiltinMember(IServiceProvider* caller, DISPPARAMS* params, CQORDispatchEx* object, DISPID id,
                               WORD flags, VARIANT* result);
// Fires the listeners of a FireEvent call (the event name first, then its
// arguments, in DISPPARAMS order); the result receives one element per
// listener called. The result code of the last delivery, 2 when none ran,
// 104 without listeners.
LONG QORIBCInvokeRegisteredObject(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result);

// ---- call delivery into pages ----

// Delivers a call of a page function on the thread of a container window (the
// window, or when it is null the window of the container with that registry
// id); consumes the argument and answers the delivery's result code.
using QORDeliverCallProc = LONG (*)(HWND target, DWORD containerId, const WCHAR* name, VARIANT* argument,
                                    VARIANT* result, DWORD flags);
// Installs the delivery (null removes it); answers the previous one.
QORDeliverCallProc QORSetCallDelivery(QORDeliverCallProc deliver);
QORDeliverCallProc QORGetCallDelivery();
// The leading fields of an object scope's instance data ("QORHSObjectScope"):
// the window of the container that made it and the global-interface-table
// cookie of the object it wraps.
struct QORObjectScopeData {
  HWND window = nullptr;
  DWORD wrapped = 0;
};
// Window property of container windows that take element-behaviour and
// listener calls.
inline constexpr char kQORBehaviorInitProperty[] = "CQORBASEBEHAVIOR::QORInitialize";

// ---- expando values ----

// Replaces the value stored under the key.
void SetNamedVariant(const WCHAR* key, DispatchMemberTable* table, const VARIANT* value);
// Heap UTF-16 "QORHS.%s.%08X.%s" (object name, the table's key id, member
// name); free with HeapFree.
WCHAR* QORMakeExpandoKey(CQORDispatchEx* object, const WCHAR* member);

// The number of members in the table (all entries, deleted ones included).
LONG QORMemberTableCount(DispatchMemberTable* table);
