// The QORThread script class: a page run in a hidden container on a UI
// thread of its own, which the creating page starts, waits for, reads the
// exit argument of, ends, suspends and resumes; functions the thread's page
// registers with RegisterInterface become methods of the object.
#include "htmlhost/members/qorhs_thread.h"

#include "core/msgloop.h"
#include "core/variant.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/calls/sharing.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"
#include "ui/stacked_windows.h"
#include "ui/window_helpers.h"

#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <string>

namespace {

// Gives script a handle on a page that lives in another container. Construct creates the container
// and fills a ThreadRecord, which the later calls work from, but the page is not opened until
// Start. Invoke sends interface ids to the container, tries built-in members next and leaves the
// rest to CallMember. The container window carries a property that points back at the object, and
// Destroy undoes that link before it frees the record.
constexpr DISPID DISPID_QORTHREAD_START = 1;
constexpr DISPID DISPID_QORTHREAD_ID = 2;
constexpr DISPID DISPID_QORTHREAD_EXITARGUMENT = 3;
constexpr DISPID DISPID_QORTHREAD_WAIT = 4;
constexpr DISPID DISPID_QORTHREAD_EXIT = 5;
constexpr DISPID DISPID_QORTHREAD_TERMINATE = 6;
constexpr DISPID DISPID_QORTHREAD_SUSPEND = 7;
constexpr DISPID DISPID_QORTHREAD_RESUME = 8;

// The thread's container: hidden, with the native interface, on its own thread.
constexpr DWORD kThreadContainerFlags = 0x40100040;
constexpr DWORD kThreadObjectFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
constexpr const char* kThreadObjectProperty = kQORThreadObjectProperty;

// Owned by the script object as its instance data, from Construct to Destroy. The window and
// container handles are kept apart from windowHandle, which may name a window that has already
// closed. When no container could be made, window stays empty and Invoke refuses member calls.
struct ThreadRecord {
  std::string page;
  VARIANT argument;
  LONG number = 0;
  CQORDispatchEx* containerObject = nullptr;  // one reference
  SharedHandle<QORBASEWINDOW> window;
  SharedHandle<QORBASECONTAINER> container;
  HWND windowHandle = nullptr;
  ThreadRecord() { VariantInit(&argument); }
  ~ThreadRecord() { VariantClear(&argument); }
  // Two records sharing one argument would both clear it, so copying is ruled out.
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;
};

ThreadRecord* RecordOf(CQORDispatchEx* object) { return static_cast<ThreadRecord*>(object->instanceData()); }

// Blank text becomes empty, which Start takes as no page to open.
std::string TrimThreadPage(const std::string& s) {
  const std::size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

void Destroy(CQORDispatchEx* object) {
  ThreadRecord* r = RecordOf(object);
  if (r == nullptr) return;
  // Cleared before anything is released, so a call that arrives meanwhile finds no record instead
  // of one half torn down.
  object->setInstanceData(nullptr);
  // The window no longer leads to this object.
  if (r->windowHandle != nullptr && IsOwnWindow(r->windowHandle) &&
      GetOwnWindowProp(r->windowHandle, kThreadObjectProperty) == static_cast<IDispatchEx*>(object)) {
    // Removed only while it still names this object; a property set for another object is left
    // alone.
    RemovePropA(r->windowHandle, kThreadObjectProperty);
  }
  if (r->containerObject != nullptr) r->containerObject->Release();
  delete r;
}

// A return object whose Success is the code being non-zero.
void ReturnResult(CQORDispatchEx* object, DWORD code, VARIANT* result, const VARIANT* exitArguments = nullptr) {
  CQORDispatchEx* made = QORCreateReturnObject(object->owner(), code, 1, static_cast<DWORD>(-1), QORRESULT_NONZERO);
  if (made == nullptr) return;
  // Wait is the caller that passes exit arguments; the other members leave the field out.
  if (exitArguments != nullptr) QORReturnAddVariant(made, u"ExitArguments", exitArguments);
  if (result != nullptr) {
    VariantClear(result);
    result->vt = VT_DISPATCH;
    result->pdispVal = static_cast<IDispatchEx*>(made);
  } else {
    // Without a result to take the reference, it would leak.
    made->Release();
  }
}

// Suspend and Resume: ErrorCode the previous count, Success unless it failed.
void ReturnCount(CQORDispatchEx* object, DWORD count, VARIANT* result) {
  const DWORD failed = static_cast<DWORD>(-1);
  // A previous count of 0 is a success, so the test is "differs from -1" and not "non-zero".
  // GetLastError is read only on failure, since after a success it may hold an older error.
  CQORDispatchEx* made = QORCreateReturnObject(object->owner(), count, failed,
                                               count == failed ? GetLastError() : failed, QORRESULT_DIFFERS);
  if (made == nullptr) return;
  if (result != nullptr) {
    VariantClear(result);
    result->vt = VT_DISPATCH;
    result->pdispVal = static_cast<IDispatchEx*>(made);
  } else {
    made->Release();
  }
}

// Accepts (page, number) or (page, argument, number). The last value is the number in both forms.
HRESULT Construct(CQORDispatchEx* cls, DISPPARAMS* params, VARIANT* result) {
  const UINT count = QORHSArgCount(params);
  if (count != 2 && count != 3) return DISP_E_BADPARAMCOUNT;
  CQORDispatchEx* made = CQORDispatchEx::New(cls->name(), cls->owner(), QORThreadObject::LookupName,
                                             QORThreadObject::Invoke, kThreadObjectFlags);
  if (made == nullptr) {
    if (result != nullptr) result->vt = VT_NULL;
    return S_OK;
  }
  auto* r = new ThreadRecord;
  made->setInstanceData(r);
  VARIANT first;
  VariantInit(&first);
  // A borrowed copy: the caller still owns the string or object inside, so neither first nor last
  // is cleared here.
  if (const VARIANT* v = QORHSArg(params, 0)) first = *v;
  if (char* path = VariantToPath(first, 2048, FALSE)) {
    r->page = TrimThreadPage(path);
    HeapFree(GetProcessHeap(), 0, path);
  }
  if (count == 3) {
    // This value outlives the call, so it gets a real copy, which the record's destructor clears.
    if (const VARIANT* v = QORHSArg(params, 1)) VariantCopy(&r->argument, const_cast<VARIANT*>(v));
  }
  VARIANT last;
  VariantInit(&last);
  if (const VARIANT* v = QORHSArg(params, count - 1)) last = *v;
  r->number = VariantToInt(last);

  HWND window = nullptr;
  SharedHandle<QORBASECONTAINER> caller = GetBaseContainer(FindBaseContainerWindow(cls->owner()));
  QORIBCCreate("", "", "", nullptr, "", kThreadContainerFlags, 0, &window, SharedHandle<QORBASECONTAINER>(), caller);
  r->window = GetWindowBaseWindow(window);
  // Creation is judged by whether the new window has a record. If it has none, the object is still
  // returned, but without the members registered below.
  if (r->window.HasObject()) {
    r->windowHandle = window;
    r->container = r->window->container;
    // Handed over now, ahead of the navigation that Start begins.
    QORIBCSetArguments(r->container, &r->argument);
    // The property stores the bare pointer and adds no reference, so it must be gone before the
    // object is; Destroy sees to that.
    SetPropA(window, kThreadObjectProperty, static_cast<IDispatchEx*>(made));
    r->containerObject = NewQORIBCObject(r->container);
    static const struct {
      const char16_t* name;
      DISPID id;
      DWORD kind;
    } kMembers[] = {
        {u"Start", DISPID_QORTHREAD_START, QORMEMBER_PROPERTY},
        {u"Id", DISPID_QORTHREAD_ID, QORMEMBER_PROPERTY},
        {u"ExitArgument", DISPID_QORTHREAD_EXITARGUMENT, QORMEMBER_PROPERTY},
        {u"Wait", DISPID_QORTHREAD_WAIT, QORMEMBER_METHOD},
        {u"Exit", DISPID_QORTHREAD_EXIT, QORMEMBER_METHOD},
        {u"Terminate", DISPID_QORTHREAD_TERMINATE, QORMEMBER_METHOD},
        {u"Suspend", DISPID_QORTHREAD_SUSPEND, QORMEMBER_METHOD},
        {u"Resume", DISPID_QORTHREAD_RESUME, QORMEMBER_METHOD},
    };
    for (const auto& m : kMembers) CQORDispatchEx::RegisterMember(m.name, made, m.id, m.kind);
  }
  CQORDispatchEx::SetSuccess(made);
  if (result != nullptr) {
    result->vt = VT_DISPATCH;
    result->pdispVal = static_cast<IDispatchEx*>(made);
  } else {
    made->Release();
  }
  return S_OK;
}

// Invoke has already made sure that r is not null and that r->window holds a record. Each case
// checks the kind of call first and the argument count second, before it touches the container.
HRESULT CallMember(CQORDispatchEx* object, ThreadRecord* r, DISPID id, WORD flags, DISPPARAMS* params,
                   VARIANT* result) {
  const UINT count = QORHSArgCount(params);
  const bool method = (flags & DISPATCH_METHOD) != 0;
  const bool get = (flags & DISPATCH_PROPERTYGET) != 0;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  switch (id) {
    case DISPID_QORTHREAD_START:
      if (!method) return DISP_E_MEMBERNOTFOUND;
      if (count != 0) return DISP_E_BADPARAMCOUNT;
      if (!r->page.empty()) QORIBCNavigate(r->container, r->page.c_str());
      // Success says that the window exists, not that the page has loaded. With an empty page
      // nothing is opened and it can still be true.
      ReturnResult(object, IsWindow(r->windowHandle) ? 1 : 0, result);
      return S_OK;
    case DISPID_QORTHREAD_ID:
      if (!get || put) return DISP_E_MEMBERNOTFOUND;
      if (count != 0) return DISP_E_BADPARAMCOUNT;
      if (result != nullptr) {
        VariantClear(result);
        result->vt = VT_UI4;
        result->ulVal = GetCurrentThreadId();
      }
      return S_OK;
    case DISPID_QORTHREAD_EXITARGUMENT:
      if (put) {
        // The value is the one argument a put carries.
        if (params == nullptr || params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
        QORIBCSetCloseArguments(r->container, &params->rgvarg[0]);
        return S_OK;
      }
      if (!get) return DISP_E_MEMBERNOTFOUND;
      if (count != 0) return DISP_E_BADPARAMCOUNT;
      if (result != nullptr) {
        VariantClear(result);
        QORIBCGetCloseArguments(r->container, result);
      }
      return S_OK;
    case DISPID_QORTHREAD_WAIT: {
      if (!method) return DISP_E_MEMBERNOTFOUND;
      if (count > 1) return DISP_E_BADPARAMCOUNT;
      const VARIANT* limit = QORHSArg(params, 0);
      // Without an argument the wait has no limit. An argument of -1 becomes 0xFFFFFFFF, which is
      // INFINITE as well.
      const DWORD timeout = limit != nullptr ? static_cast<DWORD>(VariantToInt(*limit)) : INFINITE;
      const bool ended = QORWaitWindowAlive(r->windowHandle, timeout, QORWAIT_ALLINPUT | QORWAIT_COM);
      VARIANT exitArguments;
      // Read after the wait, so values set while it lasted are included. They are returned on a
      // timeout too, as they stand then.
      QORIBCGetCloseArguments(r->container, &exitArguments);
      ReturnResult(object, ended ? 1 : 0, result, &exitArguments);
      VariantClear(&exitArguments);
      return S_OK;
    }
    case DISPID_QORTHREAD_EXIT:
    case DISPID_QORTHREAD_TERMINATE: {
      if (!method) return DISP_E_MEMBERNOTFOUND;
      // Exit may be called with no argument, while Terminate needs exactly one.
      if (id == DISPID_QORTHREAD_EXIT ? count > 1 : count != 1) return DISP_E_BADPARAMCOUNT;
      // Stored before the window is asked to close, so that they are in place by the time a Wait
      // sees it end.
      QORIBCSetCloseArguments(r->container, QORHSArg(params, 0));
      DWORD code = 0;
      if (id == DISPID_QORTHREAD_TERMINATE) {
        // No thread is killed here: the request fails and the window is
        // asked to close instead.
        code = TerminateThread(r->window->threadHandle, static_cast<DWORD>(-1)) ? 1 : 0;
        PostCloseWindow(FALSE, r->windowHandle, 0);
      } else {
        // Reports whether the request was made, not that the window is gone; Wait is the member
        // that tells when it has ended.
        code = PostCloseWindow(FALSE, r->windowHandle, 0) != 0 ? 1 : 0;
      }
      ReturnResult(object, code, result);
      return S_OK;
    }
    case DISPID_QORTHREAD_SUSPEND:
    case DISPID_QORTHREAD_RESUME: {
      if (!method) return DISP_E_MEMBERNOTFOUND;
      if (count != 0) return DISP_E_BADPARAMCOUNT;
      HANDLE thread = r->window->threadHandle;
      // Suspends add up, and the thread runs again only when the count is back at 0. After two
      // Suspend calls the first Resume returns 2 and the second returns 1.
      const DWORD previous = id == DISPID_QORTHREAD_SUSPEND ? SuspendThread(thread) : ResumeThread(thread);
      ReturnCount(object, previous, result);
      return S_OK;
    }
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace

namespace QORThreadObject {

// The object's own names win over those of the page. Other names are looked up on the container's
// object, and when there is none the first failure is returned.
HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  const HRESULT own = CQORDispatchEx::LookupMember(object, name, id);
  if (own == S_OK) return own;
  ThreadRecord* r = RecordOf(object);
  if (r == nullptr || r->containerObject == nullptr) return own;
  return CQORDispatchEx::LookupMember(r->containerObject, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider* caller) {
  if (object->inCallback() & QORDISPEX_DESTROYING) {
    Destroy(object);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) return Construct(object, params, result);
  ThreadRecord* r = RecordOf(object);
  if (r == nullptr || !r->window.HasObject()) return DISP_E_MEMBERNOTFOUND;
  // Taken out before the built-in members and CallMember, because these calls belong to the
  // container. CallMember knows only ids 1 to 8.
  if (id == DISPID_QOR_REGISTERINTERFACE || id >= DISPID_QOR_FORWARDED_BASE) {
    return QORInvokeCrossThread(caller, object, params, id, flags, result, r->container);
  }
  const HRESULT builtin = QORInvokeBuiltinMember(caller, params, object, id, flags, result);
  // Any code but S_OK passes the id on to CallMember, whose answer replaces it.
  if (builtin == S_OK) return S_OK;
  return CallMember(object, r, id, flags, params, result);
}

}  // namespace QORThreadObject

// The same two callbacks serve the class and its objects; Invoke tells construction apart by
// DISPATCH_CONSTRUCT.
void QORThreadInstallClass() {
  QORHSSetClassCallbacks(u"QORThread", QORThreadObject::LookupName, QORThreadObject::Invoke);
}
