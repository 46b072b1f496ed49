// Sharing across containers (see sharing.h).
#include "htmlhost/calls/sharing.h"

#include "core/comptr.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/browser_container.h"
#include "script/member_table.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "startup/globals.h"
#include "ui/variant_handle.h"

#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr DWORD kScopeFlags = QORDISPEX_NAMES;
constexpr DWORD kGlobalFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
constexpr LCID kForwardLcid = 0x409;
// The system default locale, used only for finding names in the page; forwarded calls are invoked
// with kForwardLcid.
constexpr LCID kLookupLcid = 0x800;

// The first three ids must stay consecutive from Lock to Release, because LockMembers accepts them
// as a range.
constexpr DISPID DISPID_GLOBAL_LOCK = 1;
constexpr DISPID DISPID_GLOBAL_TRYLOCK = 2;
constexpr DISPID DISPID_GLOBAL_RELEASE = 3;
constexpr DISPID DISPID_GLOBAL_QORHSPATH = 4;
constexpr DISPID DISPID_GLOBAL_LOADERPATH = 5;

UINT RegisteredMessage(const char* name, std::atomic<UINT>* slot) {
  UINT m = slot->load();
  // Two threads may both find 0 and register, but the system gives the same number for the same
  // string, so both store the same value. A failed registration leaves 0 and is tried again next
  // time.
  if (m == 0) {
    m = RegisterWindowMessageA(name);
    slot->store(m);
  }
  return m;
}

UINT LookupMessage() {
  static std::atomic<UINT> m{0};
  return RegisteredMessage("CMSG_QORGETDOCUMENTDISPID", &m);
}

bool IsMethod(WORD flags) { return (flags & DISPATCH_METHOD) != 0; }
bool IsPut(WORD flags) { return (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0; }

// ---- object scopes ----

// Instance data of a scope: the shared leading fields, then the DISPIDs the
// wrapped object made on demand for this scope.
struct ScopeData : QORObjectScopeData {
  // Guards the forwarded list, which both LookupName and Invoke change.
  std::mutex lock;
  std::vector<DISPID> forwarded;
};

ScopeData* ScopeOf(CQORDispatchEx* scope) {
  // Invoke stores the pointer as the base type, so it is read back as that type before the step
  // down to ScopeData. Null means that no instance data is set.
  auto* base = static_cast<QORObjectScopeData*>(scope->instanceData());
  return base != nullptr ? static_cast<ScopeData*>(base) : nullptr;
}

// ---- forwarded calls ----

struct ForwardedCall {
  // For a page function this is the page's own DISPID with the forwarding base already taken off;
  // for a member call it is the object's DISPID unchanged.
  DISPID documentId = 0;
  WORD flags = 0;
  // Heap copies owned by this record, since the caller's arguments are gone by the time the
  // message is handled.
  std::vector<VariantHolder*> args;  // DISPPARAMS order
  HWND caller = nullptr;
  HWND target = nullptr;
  SharedHandle<DispatchMemberTable> table;
  HRESULT hr = DISP_E_EXCEPTION;
  // A posted member call: the object whose member callback runs (one
  // reference) instead of a page function; its put value is named.
  CQORDispatchEx* member = nullptr;
  // Frees whatever the record still owns, so a call that ran, was dropped or could not be posted
  // needs no cleanup of its own.
  ~ForwardedCall() {
    for (VariantHolder* h : args) VariantHolderFree(h);
    if (member != nullptr) member->Release();
  }
};

// Kept per thread, so a member call running on one window thread is not seen by code on another.
thread_local bool t_postedMemberCall = false;

// Guards both the id counter and the map of waiting calls. A call is taken out of the map before
// it runs, so script code does not run under this lock.
std::mutex g_forwardLock;
DWORD g_nextForward = 0;
std::map<DWORD, std::unique_ptr<ForwardedCall>>& Forwarded() {
  // Allocated once and not deleted, which keeps the map usable while static objects are destroyed
  // at process exit.
  static auto* m = new std::map<DWORD, std::unique_ptr<ForwardedCall>>;
  return *m;
}

// The DISPID of a function of the container's page, asked on the page's
// thread (through the window when the caller runs on another thread).
struct LookupRequest {
  // Points at the caller's text. The request lives on the caller's stack, which holds because the
  // caller waits for the answer.
  const WCHAR* name = nullptr;
  DISPID id = DISPID_UNKNOWN;
  HRESULT hr = DISP_E_UNKNOWNNAME;
};

// Must run on the thread that owns the window. It answers through the request: E_HANDLE when the
// page has no script object, otherwise what the name lookup returned.
void LookupOnOwnerThread(HWND window, LookupRequest* request) {
  IDispatchEx* script = GetDocumentScriptDispatch(IBCGetWebBrowser(GetWindowContainer(window)));
  if (script == nullptr) {
    request->hr = E_HANDLE;
    return;
  }
  LPOLESTR names[1] = {const_cast<LPOLESTR>(request->name)};
  request->hr = script->GetIDsOfNames(IID_NULL, names, 1, kLookupLcid, &request->id);
  script->Release();
}

HRESULT DocumentDispId(HWND window, const WCHAR* name, DISPID* id) {
  LookupRequest request;
  request.name = name;
  // On the window's own thread the page is asked directly; from any other thread the question has
  // to travel as a message.
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    LookupOnOwnerThread(window, &request);
  } else {
    // Sent rather than posted, so this thread blocks until the owner has filled in the request. If
    // the window does not handle the message, the initial DISP_E_UNKNOWNNAME stands.
    SendMessageA(window, LookupMessage(), 0, reinterpret_cast<LPARAM>(&request));
  }
  *id = request.id;
  return request.hr;
}

void RunForwardedCall(HWND window, DWORD callId) {
  std::unique_ptr<ForwardedCall> call;
  {
    std::lock_guard<std::mutex> g(g_forwardLock);
    auto it = Forwarded().find(callId);
    // An unknown id was discarded or has already run. A call meant for another window is left in
    // the map.
    if (it == Forwarded().end() || it->second->target != window) return;
    // Moving the record out under the lock lets each id run once at most, and the lock is free
    // again when the call itself may queue more.
    call = std::move(it->second);
    Forwarded().erase(it);
  }
  IDispatchEx* script = nullptr;
  // Only a page function needs the page; a member call runs on the object it carries, even if the
  // container has no script object.
  if (call->member == nullptr) {
    script = GetDocumentScriptDispatch(IBCGetWebBrowser(GetWindowContainer(window)));
    // The call is dropped here and its record frees the copied arguments.
    if (script == nullptr) return;
  }
  // The stored copies are already in DISPPARAMS order, so they are unpacked index by index without
  // reversing.
  std::vector<VARIANT> args(call->args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    VariantCopyFromHandle(&args[i], call->args[i]);
  }
  DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  VARIANT result;
  VariantInit(&result);
  if (call->member != nullptr) {
    // Named arguments come first in rgvarg, and QORPostMemberCall keeps the put value in front. A
    // put with one index arrives as {value, index}, and marking one named argument makes args[0]
    // the value.
    DISPID put = DISPID_PROPERTYPUT;
    if ((call->flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0 && !args.empty()) {
      params.rgdispidNamedArgs = &put;
      params.cNamedArgs = 1;
    }
    // The former state is put back afterwards, so a posted call that runs inside another does not
    // clear the flag of the outer one.
    const bool outer = t_postedMemberCall;
    t_postedMemberCall = true;
    call->hr = call->member->invokeCallback()(call->member, call->documentId, kForwardLcid, call->flags, &params,
                                              &result, nullptr, nullptr);
    t_postedMemberCall = outer;
  } else {
    call->hr = script->InvokeEx(call->documentId, kForwardLcid, call->flags, &params, &result, nullptr, nullptr);
    script->Release();
  }
  // The caller went on long ago, so the return value has nowhere to go and is released.
  VariantClear(&result);
  for (VARIANT& v : args) VariantClear(&v);
}

// ---- QORHSGlobal and QORGlobal ----

HRESULT StandardLookup(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

// Takes over the caller's reference to the new object: it passes to the result, or is released
// when there is no result to hold it. A null object is answered as VT_NULL.
void AnswerObject(VARIANT* result, CQORDispatchEx* made) {
  if (result == nullptr) {
    if (made != nullptr) made->Release();
    return;
  }
  VariantInit(result);
  if (made == nullptr) {
    result->vt = VT_NULL;
    return;
  }
  result->vt = VT_DISPATCH;
  result->pdispVal = static_cast<IDispatchEx*>(made);
}

void RegisterLockMembers(CQORDispatchEx* object) {
  CQORDispatchEx::RegisterMember(u"Lock", object, DISPID_GLOBAL_LOCK, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"TryLock", object, DISPID_GLOBAL_TRYLOCK, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"Release", object, DISPID_GLOBAL_RELEASE, QORMEMBER_METHOD);
}

// Lock, TryLock and Release give no exclusion: the shared table has its own lock.
HRESULT LockMembers(DISPID id, WORD flags) {
  // Only a call is accepted; reading one of these names as a property without the method flag
  // gives DISP_E_MEMBERNOTFOUND.
  if (id >= DISPID_GLOBAL_LOCK && id <= DISPID_GLOBAL_RELEASE && IsMethod(flags)) return S_OK;
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT AnswerPath(const char* text, WORD flags, VARIANT* result) {
  // Tested first, so an assignment is told apart from a plain call: the put gives
  // DISP_E_TYPEMISMATCH, the call DISP_E_MEMBERNOTFOUND.
  if (IsPut(flags)) return DISP_E_TYPEMISMATCH;
  if ((flags & DISPATCH_PROPERTYGET) == 0) return DISP_E_MEMBERNOTFOUND;
  if (result != nullptr) VariantFromString(text, result);
  return S_OK;
}

std::mutex g_processTableLock;
SharedHandle<DispatchMemberTable>* g_processTable = nullptr;  // lives until the process ends

// Creates the table on first use and then hands out handles to that same one, which is how
// separately constructed QORHSGlobal objects come to share their members.
SharedHandle<DispatchMemberTable> ProcessTable() {
  std::lock_guard<std::mutex> g(g_processTableLock);
  if (g_processTable == nullptr) {
    g_processTable = new SharedHandle<DispatchMemberTable>(new DispatchMemberTable(false));
  }
  return *g_processTable;
}

HRESULT ProcessGlobalInvoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS*, VARIANT* result,
                            EXCEPINFO*, IServiceProvider*) {
  if (result != nullptr) VariantInit(result);
  // While the object is inside one of its own callbacks, such as construction, there is no
  // instance data to set up, so the notice is simply accepted.
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) {
    // Constructing makes a new object each time; what the objects have in common is the table
    // passed last.
    CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), StandardLookup, ProcessGlobalInvoke,
                                               kGlobalFlags, ProcessTable());
    if (made != nullptr) {
      RegisterLockMembers(made);
      CQORDispatchEx::RegisterMember(u"QORHSPath", made, DISPID_GLOBAL_QORHSPATH, QORMEMBER_PROPERTY);
      CQORDispatchEx::RegisterMember(u"LoaderPath", made, DISPID_GLOBAL_LOADERPATH, QORMEMBER_PROPERTY);
      CQORDispatchEx::SetResultState(made, 0, 0, 0, QORRESULT_EQUAL);
    }
    AnswerObject(result, made);
    return S_OK;
  }
  if (id == DISPID_GLOBAL_QORHSPATH) return AnswerPath(QORHSProcess()->executableFolder, flags, result);
  if (id == DISPID_GLOBAL_LOADERPATH) return AnswerPath(QORHSProcess()->loaderPath, flags, result);
  return LockMembers(id, flags);
}

HRESULT FamilyGlobalInvoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS*, VARIANT* result,
                           EXCEPINFO*, IServiceProvider*);

// A QORGlobal object over the member table of the top container.
CQORDispatchEx* NewFamilyGlobal(const WCHAR* name, HWND owner, const SharedHandle<QORBASECONTAINER>& top) {
  // The top container's table must exist, which both callers test first. Objects made under the
  // same top container receive the same table and so see the same members.
  CQORDispatchEx* made =
      CQORDispatchEx::New(name, owner, StandardLookup, FamilyGlobalInvoke, kGlobalFlags, top->topMemberTable);
  if (made != nullptr) {
    RegisterLockMembers(made);
    CQORDispatchEx::SetResultState(made, 0, 0, 0, QORRESULT_EQUAL);
  }
  return made;
}

HRESULT FamilyGlobalInvoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS*, VARIANT* result,
                           EXCEPINFO*, IServiceProvider*) {
  if (result != nullptr) VariantInit(result);
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) {
    // Looked up anew for each construction, starting from the window that owns the object.
    SharedHandle<QORBASECONTAINER> top = GetBaseContainer(FindTopContainerWindow(object->owner()));
    if (!QORBaseContainerIsUsable(top) || !top->topMemberTable.HasObject()) {
      // A missing or closed top container is reported to the script as null, not as an error.
      if (result != nullptr) result->vt = VT_NULL;
      return S_OK;
    }
    AnswerObject(result, NewFamilyGlobal(object->name(), object->owner(), top));
    return S_OK;
  }
  return LockMembers(id, flags);
}

}  // namespace

// ---- object scopes ----

namespace QORHSObjectScope {

// Returns a scope with one reference for the caller, or null when the object is null, lacks
// IDispatchEx or the scope cannot be made. A container that is not usable is accepted and leaves
// the scope without a window.
CQORDispatchEx* Create(IDispatch* object, SharedHandle<QORBASECONTAINER> container) {
  if (object == nullptr) return nullptr;
  IDispatchEx* ex = nullptr;
  if (FAILED(object->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) || ex == nullptr) return nullptr;
  HWND window = QORBaseContainerIsUsable(container) ? container->window : nullptr;
  CQORDispatchEx* scope = CQORDispatchEx::New(u"QORHSObjectScope", window, LookupName, Invoke, kScopeFlags);
  ScopeData* data = scope != nullptr ? ScopeOf(scope) : nullptr;
  // The instance data is set by the QORDISPEX_CONSTRUCTING branch of Invoke; without it the scope
  // could not reach its object and is given up.
  if (data == nullptr) {
    if (scope != nullptr) scope->Release();
    ex->Release();
    return nullptr;
  }
  data->window = window;
  // The scope keeps a global-interface cookie in place of a raw pointer, so the wrapped object can
  // be fetched from whichever thread uses the scope.
  data->wrapped = GITRegisterInterface(ex);
  // Based answers the wrapped object through a cookie of its own.
  scope->setBaseCookie(GITRegisterInterface(ex));
  // The registrations hold the object from here on, so the reference gained by the query is no
  // longer needed.
  ex->Release();
  return scope;
}

// Resolves a name in three steps: the scope's own members, then names the wrapped object already
// has, and last, if the caller allows it, a name the wrapped object creates.
HRESULT LookupName(CQORDispatchEx* scope, const WCHAR* name, DWORD grfdex, DISPID* id) {
  if (id == nullptr) return E_POINTER;
  *id = DISPID_UNKNOWN;
  ScopeData* data = ScopeOf(scope);
  IDispatchEx* wrapped = data != nullptr && data->wrapped != 0 ? GITGetDispatchEx(data->wrapped) : nullptr;
  // With the wrapped object out of reach nothing resolves, not even the scope's own members.
  if (wrapped == nullptr) return DISP_E_UNKNOWNNAME;
  HRESULT hr = CQORDispatchEx::LookupMember(scope, name, id);
  if (hr == S_OK) {
    wrapped->Release();
    return S_OK;
  }
  BSTR text = SysAllocString(name);
  // The first try leaves out fdexNameEnsure. Passing it at once would make an existing name look
  // the same as a newly created one, and the list below is to record only the latter.
  hr = wrapped->GetDispID(text, grfdex & ~static_cast<DWORD>(fdexNameEnsure), id);
  if (FAILED(hr) && (grfdex & fdexNameEnsure) != 0) {
    hr = wrapped->GetDispID(text, grfdex, id);
    if (SUCCEEDED(hr)) {
      std::lock_guard<std::mutex> g(data->lock);
      // Each id is kept once, even if the same name is ensured again.
      if (std::find(data->forwarded.begin(), data->forwarded.end(), *id) == data->forwarded.end()) {
        data->forwarded.push_back(*id);
      }
    }
  }
  SysFreeString(text);
  wrapped->Release();
  return hr;
}

HRESULT Invoke(CQORDispatchEx* scope, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excepInfo, IServiceProvider* caller) {
  // Creation and destruction arrive through this same callback and must be dealt with first,
  // because the instance data used further down is set and removed here.
  if (scope->inCallback() == QORDISPEX_CONSTRUCTING) {
    scope->setInstanceData(static_cast<QORObjectScopeData*>(new ScopeData));
    QORRegisterEventMembers(scope);
    return S_OK;
  }
  if (scope->inCallback() == QORDISPEX_DESTROYING) {
    if (ScopeData* data = ScopeOf(scope)) {
      // Ends the registration made in Create for the data's own cookie; the base cookie is a
      // separate registration.
      if (data->wrapped != 0) RevokeGITCookie(data->wrapped);
      delete data;
    }
    scope->setInstanceData(nullptr);
    return S_OK;
  }
  if (flags & DISPATCH_CONSTRUCT) {
    if (result != nullptr) VariantInit(result);
    // One or two arguments are accepted, but only the first is read. As arguments are stored last
    // first, it sits at index 1 of two and at index 0 when alone.
    const UINT count = QORHSArgCount(params);
    if (count < 1 || count > 2) return DISP_E_BADPARAMCOUNT;
    const VARIANT& first = params->rgvarg[params->cArgs - 1];
    IDispatch* object = first.vt == VT_DISPATCH ? first.pdispVal : nullptr;
    // An argument that is not an object reaches Create as null, and the script gets null back.
    CQORDispatchEx* made = Create(object, GetBaseContainer(scope->owner()));
    if (made != nullptr) CQORDispatchEx::SetResultState(made, 0, 0, 0, QORRESULT_EQUAL);
    AnswerObject(result, made);
    return S_OK;
  }
  ScriptContainerInfo container;
  if (!QORGetObjectContainer(caller, &container)) return DISP_E_EXCEPTION;
  // Built-in members win over those of the wrapped object; only DISP_E_MEMBERNOTFOUND lets the
  // call go on to it.
  HRESULT hr = QORInvokeBuiltinMember(caller, params, scope, id, flags, result);
  if (hr != DISP_E_MEMBERNOTFOUND) return hr;
  ScopeData* data = ScopeOf(scope);
  IDispatchEx* wrapped = data != nullptr && data->wrapped != 0 ? GITGetDispatchEx(data->wrapped) : nullptr;
  if (wrapped == nullptr) return DISP_E_EXCEPTION;
  {
    std::lock_guard<std::mutex> g(data->lock);
    // Once a created id has been used it no longer counts as pending. Erasing an id that is not in
    // the list changes nothing.
    data->forwarded.erase(std::remove(data->forwarded.begin(), data->forwarded.end(), id), data->forwarded.end());
  }
  // The id needs no translation, since LookupName returned the wrapped object's own DISPID. The
  // caller's service provider is not passed along.
  hr = wrapped->InvokeEx(id, kForwardLcid, flags, params, result, excepInfo, nullptr);
  wrapped->Release();
  return hr;
}

}  // namespace QORHSObjectScope

// ---- forwarded interfaces ----

UINT QORInvokeExMessage() {
  static std::atomic<UINT> m{0};
  return RegisteredMessage("CMSG_QORINVOKEEX", &m);
}

bool RemoveForwardedMemberName(CQORDispatchEx* object, const WCHAR* name) {
  if (object == nullptr || name == nullptr || name[0] == 0) return false;
  DISPID existing = DISPID_UNKNOWN;
  // Ids below the base belong to the object's ordinary members, which this function must not
  // delete.
  if (CQORDispatchEx::LookupMember(object, name, &existing) != S_OK || existing < DISPID_QOR_FORWARDED_BASE)
    return false;
  BSTR text = SysAllocString(name);
  object->DeleteMemberByName(text, 0);
  SysFreeString(text);
  return true;
}

// Answers 0 when the name was registered or removed and 2 when it was not. Removing needs no
// container, so a name can be taken away after the page has closed.
LONG QORRegisterForwardedMember(const WCHAR* name, BOOL registerName, CQORDispatchEx* target,
                                SharedHandle<QORBASECONTAINER> container) {
  if (name == nullptr || name[0] == 0 || target == nullptr) return 2;
  if (!registerName) return RemoveForwardedMemberName(target, name) ? 0 : 2;
  if (!QORBaseContainerIsUsable(container)) return 2;
  DISPID documentId = DISPID_UNKNOWN;
  // Negative ids are reserved by Automation, and the upper limit keeps the sum below from
  // overflowing: the largest id accepted gives exactly 0x7FFFFFFF.
  if (FAILED(DocumentDispId(container->window, name, &documentId)) || documentId < 0 ||
      documentId > 0x7FFFFFFF - DISPID_QOR_FORWARDED_BASE) {
    return 2;
  }
  // Shifting by the base keeps page ids apart from the object's own: page id 5 is registered as
  // base + 5, and QORInvokeCrossThread subtracts the base again.
  CQORDispatchEx::RegisterMember(name, target, DISPID_QOR_FORWARDED_BASE + documentId, QORMEMBER_METHOD);
  return 0;
}

HRESULT QORInvokeCrossThread(IServiceProvider* caller, CQORDispatchEx* object, DISPPARAMS* params, DISPID id,
                             WORD flags, VARIANT* result, SharedHandle<QORBASECONTAINER> target) {
  if (result != nullptr) VariantInit(result);
  if (id == DISPID_QOR_REGISTERINTERFACE) {
    if (!IsMethod(flags)) return DISP_E_TYPEMISMATCH;
    if (QORHSArgCount(params) != 2) return DISP_E_BADPARAMCOUNT;
    ScriptContainerInfo calling;
    if (!QORGetObjectContainer(caller, &calling)) return DISP_E_EXCEPTION;
    // The name is the first script argument and the flag the second, hence the last and the last
    // but one in storage.
    const VARIANT& nameArg = params->rgvarg[params->cArgs - 1];
    const VARIANT& flagArg = params->rgvarg[params->cArgs - 2];
    char* ansi = VariantToAnsi(nameArg, 0);
    WCHAR* name = ansi != nullptr ? AnsiToWide(ansi, 0) : nullptr;
    if (ansi != nullptr) HeapFree(GetProcessHeap(), 0, ansi);
    // A name that could not be converted arrives as null and yields 2, so no separate test is
    // needed.
    const LONG code = QORRegisterForwardedMember(name, VariantToBool(flagArg), object, target);
    if (name != nullptr) HeapFree(GetProcessHeap(), 0, name);
    // Success or refusal is told by the number in the result; the HRESULT only says that the
    // arguments were acceptable.
    QORHSReturnInt(result, code);
    return S_OK;
  }
  if (id < DISPID_QOR_FORWARDED_BASE) return DISP_E_MEMBERNOTFOUND;
  if (!QORBaseContainerIsUsable(target)) {
    // The window has gone: the call is dropped, the caller still sees it taken.
    QORHSReturnInt(result, 1);
    return S_OK;
  }
  auto call = std::make_unique<ForwardedCall>();
  call->documentId = id - DISPID_QOR_FORWARDED_BASE;
  call->flags = flags;
  ScriptContainerInfo calling;
  if (QORGetObjectContainer(caller, &calling)) call->caller = calling.window;
  call->target = target->window;
  call->table = object->tableHandle();
  // Only unnamed arguments travel. They follow the named ones, so with three arguments of which
  // one is named, rgvarg[1] and rgvarg[2] are copied.
  const UINT count = params != nullptr ? params->cArgs - params->cNamedArgs : 0;
  for (UINT i = 0; i < count; ++i) call->args.push_back(VariantDupHeap(params->rgvarg[params->cNamedArgs + i]));
  DWORD callId = 0;
  {
    std::lock_guard<std::mutex> g(g_forwardLock);
    // Passes over 0 and any id still waiting, which matters once the counter has wrapped around.
    do {
      callId = ++g_nextForward;
    } while (callId == 0 || Forwarded().count(callId) != 0);
    // Stored before the message is posted, because the window's thread may handle it before
    // PostMessageA returns. The local pointer is empty afterwards.
    Forwarded()[callId] = std::move(call);
  }
  if (!PostMessageA(target->window, QORInvokeExMessage(), 0, static_cast<LPARAM>(callId))) {
    std::lock_guard<std::mutex> g(g_forwardLock);
    Forwarded().erase(callId);
  }
  // Says that the call was taken, not what the function returned; the same 1 is answered when
  // posting failed.
  QORHSReturnInt(result, 1);
  return S_OK;
}

// Queues a call of the object's member callback for the target's thread. True means only that the
// message was posted; the callback's outcome is not reported back.
bool QORPostMemberCall(CQORDispatchEx* object, DISPID id, WORD flags, const DISPPARAMS* params, HWND target) {
  if (object == nullptr || object->invokeCallback() == nullptr || target == nullptr || !IsWindow(target)) {
    return false;
  }
  auto call = std::make_unique<ForwardedCall>();
  call->documentId = id;
  call->flags = flags;
  call->target = target;
  // Keeps the object alive until the call has run. The record releases it on every way out,
  // including a failed post.
  object->AddRef();
  call->member = object;
  // The put value travels with the arguments; other named arguments do not.
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  const UINT count = params != nullptr ? params->cArgs : 0;
  const UINT named = params != nullptr ? params->cNamedArgs : 0;
  for (UINT i = 0; i < count; ++i) {
    // For a put stored as {value, index} with one named argument, both are kept and the value
    // stays in front. Without a put flag, the leading named entry would be skipped.
    if (i < named && !(put && params->rgdispidNamedArgs != nullptr && params->rgdispidNamedArgs[i] == DISPID_PROPERTYPUT)) {
      continue;
    }
    call->args.push_back(VariantDupHeap(params->rgvarg[i]));
  }
  DWORD callId = 0;
  {
    std::lock_guard<std::mutex> g(g_forwardLock);
    do {
      callId = ++g_nextForward;
    } while (callId == 0 || Forwarded().count(callId) != 0);
    Forwarded()[callId] = std::move(call);
  }
  if (!PostMessageA(target, QORInvokeExMessage(), 0, static_cast<LPARAM>(callId))) {
    // Declared before the lock guard so that it is destroyed after it: releasing the object may
    // run other code, which must not find the lock held.
    std::unique_ptr<ForwardedCall> dropped;
    std::lock_guard<std::mutex> g(g_forwardLock);
    auto it = Forwarded().find(callId);
    // The entry may already be gone, for instance through QORDiscardForwardedCalls on another
    // thread.
    if (it != Forwarded().end()) {
      dropped = std::move(it->second);
      Forwarded().erase(it);
    }
    return false;
  }
  return true;
}

bool QORRunningPostedMemberCall() { return t_postedMemberCall; }

CQORDispatchEx* QORNewFamilyGlobalObject(HWND owner) {
  SharedHandle<QORBASECONTAINER> top = GetBaseContainer(FindTopContainerWindow(owner));
  // The same test as in FamilyGlobalInvoke, but native callers get a null pointer where a script
  // gets null.
  if (!QORBaseContainerIsUsable(top) || !top->topMemberTable.HasObject()) return nullptr;
  return NewFamilyGlobal(u"QORGlobal", owner, top);
}

// Claims the two messages of this module for a container window. False tells the caller that the
// message is another's, with the answer, if asked for, already set to 0.
bool QORSharingWindowMessage(HWND window, UINT msg, WPARAM, LPARAM lParam, LRESULT* answer) {
  if (answer != nullptr) *answer = 0;
  if (msg == QORInvokeExMessage()) {
    // Here lParam is an id to look up, so a message that arrives after its call was discarded
    // finds nothing and does no harm.
    RunForwardedCall(window, static_cast<DWORD>(lParam));
    return true;
  }
  if (msg == LookupMessage()) {
    // Here lParam is a pointer into the stack of the sending thread, valid because that thread
    // waits in SendMessageA.
    LookupOnOwnerThread(window, reinterpret_cast<LookupRequest*>(lParam));
    return true;
  }
  return false;
}

void QORDiscardForwardedCalls(HWND window) {
  // Collects the records so that they are destroyed after the inner block has released the lock.
  std::vector<std::unique_ptr<ForwardedCall>> dropped;
  {
    std::lock_guard<std::mutex> g(g_forwardLock);
    for (auto it = Forwarded().begin(); it != Forwarded().end();) {
      if (it->second->target == window) {
        dropped.push_back(std::move(it->second));
        // Erasing returns the next entry, so the iterator advances here or in the other branch,
        // not in both.
        it = Forwarded().erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Counts calls still waiting for all windows; one that is running has already left the map.
LONG QORForwardedCallCount() {
  std::lock_guard<std::mutex> g(g_forwardLock);
  return static_cast<LONG>(Forwarded().size());
}

// Ties each class name to its lookup and invoke callbacks, the same pairs the factories above pass
// to New.
void QORInstallSharingClasses() {
  QORHSSetClassCallbacks(u"QORHSObjectScope", QORHSObjectScope::LookupName, QORHSObjectScope::Invoke);
  QORHSSetClassCallbacks(u"QORHSGlobal", StandardLookup, ProcessGlobalInvoke);
  QORHSSetClassCallbacks(u"QORGlobal", StandardLookup, FamilyGlobalInvoke);
}
