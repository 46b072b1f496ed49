// The common invoke body of script objects, the result state, the ready
// state and its handler, and the shared handler of the built-in members.
#include "core/comptr.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "script/dispatch.h"
#include "script/member_table.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"

#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/user.h>
#include <plat/webbrowser.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Carries script calls into an object and events from the object back to script. Incoming calls
// pass through CommonInvoke, which catches exceptions, to CommonInvokeBody, which answers expando,
// ready-state, result and ambient members itself and hands the rest to the object's own callback.
// Outgoing calls go through the delivery procedure in g_deliver, which finds a handler by its GIT
// cookie; only the ready-state handler can also be invoked directly. Listeners live in the member
// table: AddEventListener stores them, QORIBCInvokeRegisteredObject calls them and
// RemoveEventListener drops them by id.
constexpr char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/536.6 (KHTML, like Gecko) Chrome/20.0.1092.0 Safari/536.6";
// A handler's yes or no travels as one of these two codes, so callers that want a yes compare with
// kResultTrue exactly.
constexpr LONG kResultTrue = 0x2001;
constexpr LONG kResultFalse = 0x2002;
constexpr LONG kNotFound = 104;
constexpr LONG kFailure = 2;
constexpr UINT kMaxFireArguments = 1024;

bool IsPut(WORD flags) { return (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0; }
bool IsGet(WORD flags) { return (flags & DISPATCH_PROPERTYGET) != 0; }

UINT ArgCount(const DISPPARAMS* params) { return params ? params->cArgs : 0; }
VARIANT* FirstArg(DISPPARAMS* params) { return params && params->cArgs && params->rgvarg ? &params->rgvarg[0] : nullptr; }

void FreeExcepInfo(EXCEPINFO* ei) {
  if (!ei) return;
  SysFreeString(ei->bstrSource);
  SysFreeString(ei->bstrDescription);
  SysFreeString(ei->bstrHelpFile);
  // Zeroing lets the record be freed again without touching released strings.
  std::memset(ei, 0, sizeof *ei);
}

// The listener key "%s:%08x.%d" (event name, the listener's cookie, container id).
std::u16string ListenerKey(const WCHAR* event, DWORD cookie, DWORD container) {
  // Event open, cookie 0x1f and container 7 give open:0000001f.7. The tail takes at most 21
  // characters, so 32 bytes are enough.
  char tail[32];
  std::snprintf(tail, sizeof tail, ":%08x.%d", cookie, static_cast<int>(container));
  std::u16string key = event ? event : u"";
  for (const char* p = tail; *p; ++p) key += static_cast<WCHAR>(*p);
  return key;
}

}  // namespace

// ---- Invoke / InvokeEx ----

HRESULT CQORDispatchEx::Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                               EXCEPINFO* excepInfo, UINT*) {
  // Plain IDispatch passes no service provider of the caller, so the callback gets null for it.
  return CommonInvoke(id, lcid, flags, params, result, excepInfo, nullptr);
}

HRESULT CQORDispatchEx::InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO* excepInfo, IServiceProvider* caller) {
  return CommonInvoke(id, lcid, flags, params, result, excepInfo, caller);
}

HRESULT CQORDispatchEx::CommonInvoke(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* excepInfo, IServiceProvider* caller) {
  // Without a callback the object answers nothing, not even the members that CommonInvokeBody
  // handles itself.
  if (!invoke_) return DISP_E_MEMBERNOTFOUND;
  // A C++ exception must not cross the COM boundary, so whatever the body or the callback throws
  // becomes DISP_E_EXCEPTION.
  try {
    return CommonInvokeBody(id, lcid, flags, params, result, excepInfo, caller);
  } catch (...) {
    LogPrint("!CQORDispatchEx::CommonInvoke: Unexpected exception...");
    // Nothing half-built goes back to the caller.
    if (result) {
      VariantClear(result);
      VariantInit(result);
    }
    FreeExcepInfo(excepInfo);
    return DISP_E_EXCEPTION;
  }
}

HRESULT CQORDispatchEx::CommonInvokeBody(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                         EXCEPINFO* excepInfo, IServiceProvider* caller) {
  // Members are tried in a fixed order: expandos, ready-state handler, ready state, result fields,
  // ambient values, and last the callback. QORDISPEX_RAW skips the built-in handling, so such an
  // object's callback sees the ids unfiltered.
  if (!(flags_ & QORDISPEX_RAW)) {
    DispatchMemberTable* table = this->table();
    LLList* list = table ? table->Members(false) : nullptr;
    if (QORIsMemberIdRange(id) && list) {
      std::u16string member;
      bool expando = false;
      {
        // The name is copied under the lock and used after it, since InvokeExpando may itself
        // change the member list and delete the entry.
        LLListGuard lock(list);
        if (LLITEM* item = QORFindExpandoEntry(table, id)) {
          expando = true;
          member = item->data ? static_cast<const WCHAR*>(item->data) : u"";
        }
      }
      if (expando) return InvokeExpando(&member, flags, params, result);
    }

    if (id == DISPID_QOR_ONREADYSTATECHANGE && (IsPut(flags) || IsGet(flags))) {
      if (IsPut(flags)) {
        if (ArgCount(params) != 1 || !params->rgvarg) return DISP_E_BADPARAMCOUNT;
        // The old cookie is revoked before the new value is looked at, so assigning something that
        // is not an object simply removes the handler.
        if (readyHandler_) RevokeGITCookie(readyHandler_);
        readyHandler_ = 0;
        if (IDispatch* handler = VariantGetDispatch(params->rgvarg[0])) {
          // The interface table holds its own reference under the cookie and lets other threads
          // fetch the handler, so the local reference can go.
          readyHandler_ = GITRegisterInterface(handler);
          handler->Release();
        }
        return S_OK;
      }
      if (result) {
        VariantInit(result);
        // Without a handler the result stays empty, while a cookie that yields no object gives
        // null.
        if (readyHandler_) {
          IDispatch* handler = GITGetDispatch(readyHandler_);
          if (handler) {
            result->vt = VT_DISPATCH;
            result->pdispVal = handler;
          } else {
            result->vt = VT_NULL;
          }
        }
      }
      return S_OK;
    }
    if (id == DISPID_QOR_READYSTATE) {
      // A put runs the handler through SetReadyState and ignores its answer. A put with a wrong
      // argument count falls through to the callback.
      if (IsPut(flags) && ArgCount(params) == 1 && params->rgvarg) {
        SetReadyState(static_cast<DWORD>(VariantToInt(params->rgvarg[0])), this, 0);
        return S_OK;
      }
      if (IsGet(flags) && !IsPut(flags)) {
        VariantSetUInt(result, readyState_);
        return S_OK;
      }
    }
    // The result members sit 0x10 apart, starting at DISPID_QOR_SUCCESS; an id between two of them
    // goes on to the callback.
    if ((flags_ & QORDISPEX_RESULTS) && id >= DISPID_QOR_SUCCESS && id <= DISPID_QOR_ERRORDESCRIPTION &&
        (id - DISPID_QOR_SUCCESS) % 0x10 == 0) {
      VARIANT* arg = FirstArg(params);
      if (IsPut(flags)) {
        if (arg) {
          switch (id) {
            case DISPID_QOR_SUCCESS: success_ = VariantToBool(*arg) ? 1 : 0; break;
            // Error has no field of its own: it is the inverse of success_, so writing true here
            // stores 0.
            case DISPID_QOR_ERROR: success_ = VariantToBool(*arg) ? 0 : 1; break;
            case DISPID_QOR_ERRORCODE: errorCode_ = static_cast<DWORD>(VariantToInt(*arg)); break;
            case DISPID_QOR_SYSTEMERRORCODE: systemError_ = static_cast<DWORD>(VariantToInt(*arg)); break;
            default: {
              char* text = VariantToAnsi(*arg, 0);
              SetErrorDescription(text ? text : "");
              if (text) HeapFree(GetProcessHeap(), 0, text);
            }
          }
        }
      } else if (IsGet(flags)) {
        switch (id) {
          case DISPID_QOR_SUCCESS: VariantSetBool(result, success_); break;
          case DISPID_QOR_ERROR: VariantSetBool(result, !success_); break;
          case DISPID_QOR_ERRORCODE: VariantSetUInt(result, errorCode_); break;
          case DISPID_QOR_SYSTEMERRORCODE: VariantSetUInt(result, systemError_); break;
          default: VariantFromString(errorDescription_ ? errorDescription_ : "", result);
        }
      }
      return S_OK;
    }
    if (!(flags_ & QORDISPEX_NOAMBIENT) &&
        (id == DISPID_QOR_AMBIENT_USERAGENT || id == DISPID_QOR_AMBIENT_DLCONTROL ||
         id == DISPID_QOR_AMBIENT_OFFLINEIFNOTCONNECTED || id == DISPID_QOR_AMBIENT_SILENT)) {
      ScriptContainerInfo container;
      // Ambient values are answered only when the owner window lies in a container; otherwise the
      // id reaches the callback like any other.
      if (QORContainerOfWindow(owner_, &container)) {
        switch (id) {
          case DISPID_QOR_AMBIENT_USERAGENT: VariantFromString(kUserAgent, result); break;
          case DISPID_QOR_AMBIENT_DLCONTROL:
            // Without browser settings the call still succeeds, with an empty value.
            if (container.hasBrowserSettings) VariantSetInt(result, container.downloadControl);
            else if (result) VariantInit(result);
            break;
          case DISPID_QOR_AMBIENT_OFFLINEIFNOTCONNECTED: VariantSetBool(result, FALSE); break;
          default: VariantSetBool(result, TRUE);
        }
        return S_OK;
      }
    }
  }
  return invoke_(this, id, lcid, flags, params, result, excepInfo, caller);
}

HRESULT CQORDispatchEx::InvokeExpando(void* memberName, WORD flags, DISPPARAMS* params, VARIANT* result) {
  const auto* member = static_cast<const std::u16string*>(memberName);
  WCHAR* key = QORMakeExpandoKey(this, member->c_str());
  // Frees the key on each of the returns below.
  struct KeyFree {
    WCHAR* k;
    ~KeyFree() { HeapFree(GetProcessHeap(), 0, k); }
  } keyFree{key};
  // Tested first, so a call that combines the method and property-get flags fails here as well.
  if (flags & DISPATCH_METHOD) return DISP_E_MEMBERNOTFOUND;
  if (IsPut(flags)) {
    VARIANT* arg = FirstArg(params);
    if (!arg) return DISP_E_BADPARAMCOUNT;
    if (IsDispatchObjectNamed(this, u"QORHSGlobal") && arg->vt == VT_DISPATCH) {
      ScriptContainerInfo container;
      // Storing an object in the global object is refused when the container has neither of the
      // two state bits; one of them is enough, and a window without a container is not restricted.
      if (QORContainerOfWindow(owner_, &container) && !(container.state & 0x4000800)) {
        char* ansi = WideToAnsi(key, 0);
        LogPrint("QORGLOBAL - Bad Callee: {{\\\"%s\"/}}", ansi ? ansi : "");
        if (ansi) HeapFree(GetProcessHeap(), 0, ansi);
        // A name made only for this put goes again: a refused put adds no member.
        VARIANT held;
        // A stored value shows that the member existed before this put, so it stays. held is
        // filled only on success and is cleared only then.
        if (CQORDispatchEx::GetMemberValue(table(), key, &held)) {
          VariantClear(&held);
        } else {
          BSTR name = SysAllocStringLen(member->c_str(), static_cast<UINT>(member->size()));
          DeleteMemberByName(name, fdexNameCaseSensitive);
          SysFreeString(name);
        }
        return DISP_E_BADCALLEE;
      }
    }
    SetNamedVariant(key, table(), arg);
    return S_OK;
  }
  if (IsGet(flags)) {
    VARIANT value;
    if (!CQORDispatchEx::GetMemberValue(table(), key, &value)) return DISP_E_MEMBERNOTFOUND;
    // Ownership moves to the caller by plain assignment, so the value is cleared here only when
    // nobody takes it. The old content of result is overwritten, not released.
    if (result) *result = value;
    else VariantClear(&value);
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// ---- result state ----

void CQORDispatchEx::SetErrorDescription(const char* text) {
  // The old text is freed before the new one is copied, so text must not point into
  // errorDescription_.
  if (errorDescription_) HeapFree(GetProcessHeap(), 0, errorDescription_);
  const std::size_t n = text ? std::strlen(text) : 0;
  // Null and empty text both give an allocated empty string; the stored length leaves out the
  // terminator.
  errorDescription_ = static_cast<char*>(HeapAllocZero(n + 1));
  if (n) std::memcpy(errorDescription_, text, n);
  errorDescriptionLength_ = static_cast<LONG>(n);
}

// Derives success from code according to mode, testing EQUAL before DIFFERS. These two keep the
// code itself: code 5 with expected 5 under EQUAL is a success with error code 5. Otherwise
// success needs both numbers nonzero, and the error code becomes 0 or kFailure.
LONG CQORDispatchEx::SetResultState(CQORDispatchEx* object, DWORD code, DWORD expected, DWORD systemError,
                                    DWORD mode) {
  if (!object) return 1;
  if (mode & QORRESULT_EQUAL) {
    object->success_ = code == expected;
    object->errorCode_ = code;
  } else if (mode & QORRESULT_DIFFERS) {
    object->success_ = code != expected;
    object->errorCode_ = code;
  } else {
    object->success_ = code != 0 && expected != 0;
    object->errorCode_ = object->success_ ? 0 : kFailure;
  }
  object->systemError_ = systemError;
  // Here -1 means that there is no system error to describe.
  if (systemError == static_cast<DWORD>(-1)) {
    object->SetErrorDescription("");
  } else {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the function takes the address of the pointer in place of a buffer, and
    // the block it allocates must go back through LocalFree.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, systemError,
                             0x0400, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (n && text) object->SetErrorDescription(text);
    if (text) LocalFree(text);
  }
  return 1;
}

void CQORDispatchEx::SetSuccess(CQORDispatchEx* object) {
  if (object) SetResultState(object, 1, 1, 0, QORRESULT_NONZERO);
}

// Stores the state and then asks the handler. True means that the state was unchanged or the
// handler answered true; the new state stays in force even when the answer is false.
bool CQORDispatchEx::SetReadyState(DWORD state, CQORDispatchEx* object, DWORD extra) {
  if (!object) return false;
  // The atomic exchange lets just one of several threads that set the same new state run the
  // handler.
  if (object->readyState_.exchange(state) == state) return true;
  if (!object->readyHandler_) return false;
  // Fetching the handler also shows that the cookie still yields an object before a delivery is
  // asked to use it.
  IDispatch* handler = GITGetDispatch(object->readyHandler_);
  if (!handler) return false;
  JSARRAY args;
  QORArgListAddUInt(&args, extra, QORARG_END);
  QORArgListAddDispatch(&args, object, QORARG_END);
  if (const QORDeliverCallProc deliver = QORGetCallDelivery()) {
    // On the owner window's thread; the handler keeps its cookie.
    handler->Release();
    VARIANT argument;
    VariantInit(&argument);
    QORArgListToSafeArray(&args, &argument);
    char name[16];
    // A delivery is given the handler as its cookie in decimal, so cookie 256 becomes the text
    // 256. Ten digits and the terminator fit in the buffer.
    std::snprintf(name, sizeof name, "%u", object->readyHandler_);
    std::u16string wideName(name, name + std::strlen(name));
    return deliver(object->owner(), 0, wideName.c_str(), &argument, nullptr, 0x700) == kResultTrue;
  }
  // With no delivery procedure the handler runs on the calling thread, and the argument list
  // travels as a single array argument.
  VARIANT array;
  VariantInit(&array);
  QORArgListToSafeArray(&args, &array);
  DISPPARAMS dp{&array, nullptr, 1, 0};
  VARIANT answer;
  VariantInit(&answer);
  EXCEPINFO ei{};
  HRESULT hr = handler->Invoke(DISPID_VALUE, IID_NULL, 0x409, DISPATCH_METHOD, &dp, &answer, &ei, nullptr);
  handler->Release();
  FreeExcepInfo(&ei);
  LONG code = kFailure;
  if (SUCCEEDED(hr)) {
    // A boolean is mapped to the two result codes. Other answers are taken as the code itself, so
    // a handler returning the number 1 does not count as true.
    if (answer.vt == VT_BOOL) code = answer.boolVal ? kResultTrue : kResultFalse;
    else code = VariantToInt(answer);
  }
  VariantClear(&answer);
  VariantClear(&array);
  return code == kResultTrue;
}

// ---- built-in members ----

LONG CQORDispatchEx::RemoveEventListener(CQORDispatchEx* object, DWORD listenerId) {
  DispatchMemberTable* table = object ? object->table() : nullptr;
  LLList* list = table ? table->Listeners(false) : nullptr;
  // Id 0 names no listener, since AddEventListener answers 0 for failure.
  if (!list || !listenerId) return kNotFound;
  LLListGuard lock(list);
  LONG position = 0;
  for (LLITEM* item = list->head; item; item = item->next, ++position) {
    if (item->userWord1 != listenerId) continue;
    // The id is taken back while its entry still exists. The walk ends right after the removal,
    // because item must not be used any more.
    QORMemberIdRemove(listenerId);
    LLListRemoveAt(list, position);
    return 0;
  }
  return kNotFound;
}

namespace {

// Atomic, so it can be set while other threads read it; each caller loads it once and works with
// that copy.
std::atomic<QORDeliverCallProc> g_deliver{nullptr};

// Folds only ASCII letters and only in s, so the prefix must be given in lower case.
bool StartsWithNoCase(const std::u16string& s, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= s.size()) return false;
    char16_t c = s[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != static_cast<char16_t>(prefix[i])) return false;
  }
  return true;
}

// Names the target of a delivery: cookie 256 alone gives 256, and with member open it gives
// 256:open.
std::u16string CookieName(DWORD cookie, const std::u16string& member) {
  char head[16];
  std::snprintf(head, sizeof head, "%u", cookie);
  std::u16string out;
  for (const char* p = head; *p; ++p) out += static_cast<char16_t>(*p);
  if (!member.empty()) out += u":" + member;
  return out;
}

// Holds copies of what a delivery needs, so an entry may leave the list once the lock is free.
struct Match {
  DWORD cookie;
  HWND window;
};

}  // namespace

// Answers the previous procedure so that it can be put back. With null set, FireEvent and the
// listener calls fail, while the ready-state handler is invoked directly.
QORDeliverCallProc QORSetCallDelivery(QORDeliverCallProc deliver) { return g_deliver.exchange(deliver); }
QORDeliverCallProc QORGetCallDelivery() { return g_deliver.load(); }

// Calls the handler that script has stored as an expando under the event's name. The argument is
// taken over: the failure paths clear it, and otherwise it is handed to the delivery.
LONG CQORDispatchEx::FireEvent(const WCHAR* event, CQORDispatchEx* object, VARIANT* argument, VARIANT* result,
                               DWORD flags) {
  const QORDeliverCallProc deliver = g_deliver.load();
  DispatchMemberTable* table = object ? object->table() : nullptr;
  LLList* list = table ? table->Members(false) : nullptr;
  DISPID id = DISPID_UNKNOWN;
  bool expando = false;
  // A name can also resolve to a fixed member; only an id in the member range that has an expando
  // entry counts as a handler.
  if (list && event && CQORDispatchEx::LookupMember(object, event, &id) == S_OK && QORIsMemberIdRange(id)) {
    LLListGuard lock(list);
    expando = QORFindExpandoEntry(table, id) != nullptr;
  }
  if (!expando || !deliver) {
    if (argument) VariantClear(argument);
    return kFailure;
  }
  WCHAR* key = QORMakeExpandoKey(object, event);
  VARIANT value;
  DWORD cookie = static_cast<DWORD>(-1);
  const bool found = CQORDispatchEx::GetMemberValue(table, key, &value, &cookie);
  HeapFree(GetProcessHeap(), 0, key);
  // Only an object stored with a usable cookie can be called; 0 and -1 both mean that there is
  // none.
  if (!found || value.vt != VT_DISPATCH || cookie == static_cast<DWORD>(-1) || cookie == 0) {
    if (found) VariantClear(&value);
    if (argument) VariantClear(argument);
    return kFailure;
  }
  // The delivery works from the cookie, so the fetched reference is not needed.
  VariantClear(&value);
  // The handler's cookie stays with the stored value (0x400); no container argument (0x100).
  return deliver(object->owner(), 0, CookieName(cookie, u"").c_str(), argument, result, flags | 0x500);
}

LONG CQORDispatchEx::FireEventArgs(DWORD flags, CQORDispatchEx* object, const WCHAR* event, JSARRAY* args,
                                   VARIANT* result) {
  VARIANT array;
  VariantInit(&array);
  QORArgListToSafeArray(args, &array);
  // The array is not cleared afterwards because FireEvent has taken it over.
  return CQORDispatchEx::FireEvent(event, object, &array, result, flags | 0x40);
}

// Calls the listeners registered for an event and gathers their answers in one array. The code is
// kNotFound when the object has no listeners at all, kFailure when none matched or none was
// delivered to, and otherwise that of the last delivery.
LONG QORIBCInvokeRegisteredObject(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  const QORDeliverCallProc deliver = g_deliver.load();
  const UINT count = ArgCount(params);
  if (!object || !count || !params->rgvarg) return kFailure;
  // Script arguments arrive last first, so the event name, which script gives first, sits at count
  // - 1.
  char* text = VariantToAnsi(params->rgvarg[count - 1], 0);
  WCHAR* wide = text ? AnsiToWide(text, 0) : nullptr;
  if (text) HeapFree(GetProcessHeap(), 0, text);
  std::u16string event = wide ? wide : u"";
  if (wide) HeapFree(GetProcessHeap(), 0, wide);
  DWORD async = 0;
  // The prefix picks the delivery mode and is no part of the name: ASYNC:open fires open with bit
  // 0x1, while sync:open and plain open fire it without.
  if (StartsWithNoCase(event, "async:")) {
    event.erase(0, 6);
    async = 0x1;
  } else if (StartsWithNoCase(event, "sync:")) {
    event.erase(0, 5);
  }
  if (!deliver || !GetPropA(object->owner(), kQORBehaviorInitProperty)) return kFailure;
  DispatchMemberTable* table = object->table();
  LLList* list = table ? table->Listeners(false) : nullptr;
  if (!list || LLListCount(list) == 0) return kNotFound;
  // Matches are collected under the list lock; deliveries run after it.
  std::vector<Match> matches;
  {
    LLListGuard lock(list);
    for (LLITEM* item = list->head; item; item = item->next) {
      const WCHAR* key = static_cast<const WCHAR*>(item->data);
      if (!key) continue;
      std::u16string k = key;
      // Keys have the form made by ListenerKey, so the text before the first colon is the event
      // name: open:0000001f.7 matches open. The comparison is case-sensitive.
      const std::size_t colon = k.find(u':');
      if (colon == std::u16string::npos || k.compare(0, colon, event) != 0 || colon != event.size()) continue;
      const auto* holder = static_cast<const VariantHolder*>(item->param);
      matches.push_back({holder ? holder->cookie : 0, static_cast<HWND>(item->value)});
    }
  }
  if (matches.empty()) return kFailure;
  SAFEARRAYBOUND bound{static_cast<ULONG>(matches.size()), 0};
  // One slot per match. A listener that is skipped leaves its slot empty, so positions follow the
  // order of the matches.
  SAFEARRAY* answers = SafeArrayCreate(VT_VARIANT, 1, &bound);
  // The remaining script arguments, in script order, as one array argument.
  JSARRAY rest;
  // With count 3 this visits index 1 and then 0, which is script order without the event name;
  // with count 1 it visits nothing.
  for (UINT i = count - 1; i-- > 0;) QORArgListAddVariant(&rest, &params->rgvarg[i]);
  VARIANT restArray;
  VariantInit(&restArray);
  QORArgListToSafeArray(&rest, &restArray);
  LONG code = kFailure;
  for (std::size_t n = 0; n < matches.size(); ++n) {
    VARIANT answer;
    VariantInit(&answer);
    IDispatch* listener = matches[n].cookie ? GITGetDispatch(matches[n].cookie) : nullptr;
    if (!listener) continue;
    VARIANT argument;
    VariantInit(&argument);
    // Each listener gets its own copy, so one call cannot use up or change the array for the next.
    VariantCopy(&argument, &restArray);
    const DWORD flags = 0x40 | async;
    // HTML elements are never called as listeners.
    IUnknown* element = nullptr;
    if (SUCCEEDED(listener->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(&element))) && element) {
      element->Release();
      listener->Release();
      listener = nullptr;
    }
    // handled means that no ordinary call is to follow; a dropped HTML element starts out that
    // way.
    bool handled = listener == nullptr;
    if (CQORDispatchEx* native = listener ? QueryQORDispatchEx(listener) : nullptr) {
      // A container object calls the event's own name in its container's page;
      // an object scope hands the call to the object it wraps; other native
      // objects take no calls.
      handled = true;
      if (IsDispatchObjectNamed(native, u"QORIBC") && native->instanceData()) {
        // The instance data begins with the container's id, which addresses the call in place of a
        // window.
        const DWORD container = *static_cast<const DWORD*>(native->instanceData());
        code = deliver(nullptr, container, event.c_str(), &argument, &answer, flags);
      } else if (IsDispatchObjectNamed(native, u"QORHSObjectScope") && native->instanceData()) {
        const auto* scope = static_cast<const QORObjectScopeData*>(native->instanceData());
        IDispatch* wrapped = scope->wrapped ? GITGetDispatch(scope->wrapped) : nullptr;
        // The wrapped object takes the place of the scope and goes on to the ordinary call below,
        // its reference being released there. A scope that wraps itself is not called.
        if (wrapped && !ComIsSameObject(wrapped, listener)) {
          listener->Release();
          listener = wrapped;
          handled = false;
        } else if (wrapped) {
          wrapped->Release();
        }
      }
      native->Release();
    }
    if (!handled) {
      IDispatchEx* ex = nullptr;
      DISPID member = DISPID_UNKNOWN;
      bool hasMethod = false;
      if (SUCCEEDED(listener->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) && ex) {
        BSTR b = SysAllocString(event.c_str());
        // A listener with a member of exactly the event's name has that member called; otherwise
        // the object itself is called.
        hasMethod = ex->GetDispID(b, fdexNameCaseSensitive, &member) == S_OK;
        SysFreeString(b);
        ex->Release();
      }
      // A new cookie, revoked when the call ends.
      const DWORD cookie = GITRegisterInterface(listener);
      if (cookie) {
        const std::u16string name = CookieName(cookie, hasMethod ? event : u"");
        // The call goes to the window stored at registration, not to the firing object's owner.
        code = deliver(matches[n].window, 0, name.c_str(), &argument, &answer, flags);
      }
    }
    VariantClear(&argument);
    if (listener) listener->Release();
    LONG index = static_cast<LONG>(n);
    // The array stores its own copy, so the answer is still cleared here.
    if (answers) SafeArrayPutElement(answers, &index, &answer);
    VariantClear(&answer);
  }
  VariantClear(&restArray);
  // The result takes over the array; without a result it has no owner and is destroyed.
  if (result && answers) {
    VariantClear(result);
    result->vt = VT_ARRAY | VT_VARIANT;
    result->parray = answers;
  } else if (answers) {
    SafeArrayDestroy(answers);
  }
  return code;
}

namespace {

// Answers the id that RemoveEventListener expects, or 0 when the listener is no object or its
// entry cannot be stored.
LONG AddEventListener(CQORDispatchEx* object, const ScriptContainerInfo& container, const VARIANT& event,
                      const VARIANT& listener) {
  IDispatch* dispatch = VariantGetDispatch(listener);
  if (!dispatch) return 0;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_DISPATCH;
  value.pdispVal = dispatch;
  VariantHolder* holder = VariantDupHeap(value);
  dispatch->Release();
  char* name = VariantToAnsi(event, 0);
  WCHAR* wide = name ? AnsiToWide(name, 0) : nullptr;
  if (name) HeapFree(GetProcessHeap(), 0, name);
  // The cookie and container id in the key let several listeners share one event name.
  std::u16string key = ListenerKey(wide, holder->cookie, container.id);
  if (wide) HeapFree(GetProcessHeap(), 0, wide);
  LLList* list = object->table()->Listeners(true);
  // Held until userWord1 is set, so no other thread taking the lock finds an entry without its id.
  LLListGuard lock(list);
  LLITEM* item = LLListInsertWide(list, key.c_str(), LLListCount(list), holder, container.window, QORENTRY_TYPE);
  if (!item) {
    // No entry owns the holder yet, so it is freed here.
    VariantHolderFree(holder);
    return 0;
  }
  // From here on the entry owns the holder and frees it when it is removed.
  item->destroy = LLItemDestroyVariantHolder;
  const DWORD id = QORMemberIdAdd(item, object->table());
  item->userWord1 = id;
  return static_cast<LONG>(id);
}

}  // namespace

HRESULT QORInvokeBuiltinMember(IServiceProvider* caller, DISPPARAMS* params, CQORDispatchEx* object, DISPID id,
                               WORD flags, VARIANT* result) {
  if (result) VariantInit(result);
  ScriptContainerInfo container;
  // The caller must belong to a container, even for members that make no use of it.
  if (!object || !QORGetObjectContainer(caller, &container)) return DISP_E_EXCEPTION;
  const UINT count = ArgCount(params);
  switch (id) {
    case DISPID_QOR_DEFINE: return S_OK;
    case DISPID_QOR_BASED: {
      // The base can only be read; a put is refused even when combined with a get.
      if (!IsGet(flags) || IsPut(flags)) return DISP_E_TYPEMISMATCH;
      IDispatch* base = object->baseCookie() ? GITGetDispatch(object->baseCookie()) : nullptr;
      VariantSetDispatch(result, base);
      if (base) base->Release();
      return S_OK;
    }
    case DISPID_QOR_REGISTEREVENT: VariantSetInt(result, 0); return S_OK;
    case DISPID_QOR_ADDEVENTLISTENER:
      if (!(flags & DISPATCH_METHOD)) return DISP_E_TYPEMISMATCH;
      if (count != 2 || !params->rgvarg) return DISP_E_BADPARAMCOUNT;
      // Arguments are stored last first: index 1 is the event name and index 0 the listener.
      VariantSetInt(result, AddEventListener(object, container, params->rgvarg[1], params->rgvarg[0]));
      return S_OK;
    case DISPID_QOR_REMOVEEVENTLISTENER:
      if (!(flags & DISPATCH_METHOD)) return DISP_E_TYPEMISMATCH;
      if (count != 1 || !params->rgvarg) return DISP_E_BADPARAMCOUNT;
      VariantSetInt(result,
                    CQORDispatchEx::RemoveEventListener(object, static_cast<DWORD>(VariantToInt(params->rgvarg[0]))));
      return S_OK;
    case DISPID_QOR_FIREEVENT:
      if (!(flags & DISPATCH_METHOD)) return DISP_E_TYPEMISMATCH;
      if (count < 1 || count > kMaxFireArguments || !params->rgvarg) return DISP_E_BADPARAMCOUNT;
      // The code is dropped: script sees only the array of answers, or an empty result when no
      // listener matched.
      QORIBCInvokeRegisteredObject(object, params, result);
      return S_OK;
    default: return DISP_E_MEMBERNOTFOUND;
  }
}
