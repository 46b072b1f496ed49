// The delivery that script objects use, and the call-queue members of the
// QORHS object's container group.
#include "core/comptr.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/container_control.h"
#include "htmlhost/members/dialog_members.h"
#include "htmlhost/members/log_mail_members.h"
#include "htmlhost/members/message_box_browser.h"
#include "htmlhost/members/message_box_members.h"
#include "htmlhost/members/tip_members.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "htmlhost/calls/sharing.h"
#include "script/dispatch.h"
#include "script/handle_object.h"
#include "script/qorhs.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"

#include <plat/errors.h>
#include <plat/heap.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace {

// ContainerGroup registers these ids and also switches on them. Its switch runs before the
// control, message box and finder members are asked, so a value that one of those groups also uses
// would be taken here first.
constexpr DISPID DISPID_QORHS_QUEUEAPC = 15904;
constexpr DISPID DISPID_QORHS_FREEZEAPC = 1031;
constexpr DISPID DISPID_QORHS_UNFREEZEAPC = 1032;
constexpr DISPID DISPID_QORHS_APCRESETTIMEOUT = 1042;
constexpr DISPID DISPID_QORHS_APCSETTIMEOUT = 15907;

// A given window wins, and the container id is looked up when the window is null and the id is not
// zero. An id that does not resolve leaves the window null, and the call still goes to
// QORDeliverAPC. Calls on this path carry no callback, no calling window, no delay and no timer
// name.
LONG DeliverForScriptObjects(HWND target, DWORD containerId, const WCHAR* name, VARIANT* argument, VARIANT* result,
                             DWORD flags) {
  if (target == nullptr && containerId != 0) {
    BOOL valid = TRUE;
    SharedHandle<QORBASECONTAINER> c =
        SharedHandle<QORBASECONTAINER>::FromTemp(SharedHandleBase::FromRegistryIdEx(containerId, &valid));
    if (valid && c.HasObject()) target = c->window;
  }
  return QORDeliverAPC(target, name, nullptr, SharedHandle<QORBASECONTAINER>(), argument, result, flags, nullptr, 0,
                       nullptr);
}

// ---- delay handles ----

// A delay handle is a handle-table entry of its own kind: its extra value is
// the calling container's window, its native value the delay timer's id.
// Dropping it leaves the timer running; QORAPCResetTimeout stops the timer.
std::atomic<DWORD> g_nextDelayIdentity{0};

// The counter is raised before use, so the first delay handle gets identity 1. The atomic
// increment keeps two threads from drawing the same number.
CQORDispatchEx* NewDelayHandle(HWND owner, UINT_PTR timer) {
  return QORCreateHandleObject(nullptr, static_cast<DWORD>(reinterpret_cast<UINT_PTR>(owner)), kQORHandleKindDelay,
                               timer, ++g_nextDelayIdentity, SharedHandle<DispatchMemberTable>());
}

// The delay handle of a script value, or false when it holds none.
bool DelayHandleOf(const VARIANT* value, SharedHandle<QORHANDLE>* handle) {
  if (value == nullptr) return false;
  // The handle is filled before its kind is tested, so after a false answer it may still refer to
  // a handle of another kind. Callers must go by the return value, not by whether the handle is
  // set.
  QORHandleFromVariant(handle, *value);
  return QORHandleIsKind(kQORHandleKindDelay, *handle) != FALSE;
}

// ---- argument helpers ----

std::u16string Text(const VARIANT& v) {
  // The conversion takes two steps, variant to ANSI and ANSI to wide, and each step leaves a
  // process-heap block that is freed here. If either step gives null, the result is an empty
  // string, which callers treat like missing text.
  char* a = VariantToAnsi(v, 0);
  WCHAR* w = a != nullptr ? AnsiToWide(a, 0) : nullptr;
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  std::u16string out = w != nullptr ? w : u"";
  if (w != nullptr) HeapFree(GetProcessHeap(), 0, w);
  return out;
}

// Only the letters A to Z of the text are lowered, so the prefix itself must be passed in lower
// case. For example, "ASYNC:run" matches "async:", while a text shorter than the prefix fails.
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

// A function argument as a delivery name: a function object by a new cookie,
// anything else as text, without a leading "async:" or "sync:".
std::u16string FunctionName(const VARIANT* v) {
  if (v == nullptr) return u"";
  std::u16string name;
  if (v->vt == VT_DISPATCH && v->pdispVal != nullptr) {
    // The cookie is written in decimal digits and becomes the whole name, so cookie 258 gives
    // "258".
    const DWORD cookie = GITRegisterInterface(v->pdispVal);
    for (char c : std::to_string(cookie)) name += static_cast<char16_t>(c);
  } else {
    name = Text(*v);
  }
  // One prefix at most is removed: "async:sync:f" becomes "sync:f". A text that holds nothing but
  // the prefix becomes empty, which QueueAPC rejects when it is the function to call.
  if (StartsWithNoCase(name, "async:")) name.erase(0, 6);
  else if (StartsWithNoCase(name, "sync:")) name.erase(0, 5);
  return name;
}

// The container that owns an object: a container object names it, a native
// object by its owner window, the page of the calling container by identity.
SharedHandle<QORBASECONTAINER> ContainerOfObject(const VARIANT* v, HWND caller) {
  SharedHandle<QORBASECONTAINER> none;
  if (v == nullptr || v->vt != VT_DISPATCH || v->pdispVal == nullptr) return none;
  // The query hands over a reference, so the owner or instance data is read first and Release
  // follows on the one path out of this block.
  if (CQORDispatchEx* native = QueryQORDispatchEx(v->pdispVal)) {
    SharedHandle<QORBASECONTAINER> c;
    // For a QORIBC object the instance data points at a DWORD with the container's registry id.
    // Without instance data the object falls back to its owner window, like other native objects.
    if (IsDispatchObjectNamed(native, u"QORIBC") && native->instanceData() != nullptr) {
      BOOL valid = TRUE;
      c = SharedHandle<QORBASECONTAINER>::FromTemp(
          SharedHandleBase::FromRegistryIdEx(*static_cast<DWORD*>(native->instanceData()), &valid));
    } else {
      c = GetBaseContainer(native->owner());
    }
    native->Release();
    return QORBaseContainerIsUsable(c) ? c : none;
  }
  // A foreign object is compared with the script object and the window of the caller's own page,
  // nothing else. A page object from another container therefore gives no container.
  SharedHandle<QORBASECONTAINER> own = GetBaseContainer(caller);
  ContainerBrowser* browser = IBCGetWebBrowser(own);
  if (browser == nullptr) return none;
  IDispatchEx* script = browser->ScriptObject();
  IDispatchEx* window = browser->ScriptWindow();
  const bool same = ComIsSameObject(v->pdispVal, script) || ComIsSameObject(v->pdispVal, window);
  // Both pointers came with a reference and either may be null. They are released after the
  // comparison, which still needs them.
  if (script != nullptr) script->Release();
  if (window != nullptr) window->Release();
  return same ? own : none;
}

// An option word counts at the start or after a blank, comma or semicolon, and
// at the end or before a blank, comma, colon, semicolon or equals sign.
bool HasWord(const std::u16string& text, const std::u16string& word) {
  // The search resumes one character after a failed hit, so an embedded match does not hide a
  // later real one. In "nofreeze,freeze" the hit at 2 fails because an "o" stands before it, and
  // the hit at 9 counts. Case matters.
  for (std::size_t at = text.find(word); at != std::u16string::npos; at = text.find(word, at + 1)) {
    const bool startOk = at == 0 || text[at - 1] == u' ' || text[at - 1] == u',' || text[at - 1] == u';';
    const std::size_t end = at + word.size();
    const bool endOk = end == text.size() || text[end] == u' ' || text[end] == u',' || text[end] == u':' ||
                       text[end] == u';' || text[end] == u'=';
    if (startOk && endOk) return true;
  }
  return false;
}

// Script receives an array: [code], or [code, handle] when a delay handle exists. With a null
// result nothing is built.
void ReturnCodeArray(VARIANT* result, LONG code, IDispatch* handle) {
  if (result == nullptr) return;
  JSARRAY list;
  QORArgListAddInt(&list, code, QORARG_END);
  if (handle != nullptr) QORArgListAddDispatch(&list, handle, QORARG_END);
  QORArgListToVariant(result, &list);
}

// The arguments are target object, function, callback, delay, options and value, in that order,
// and the last four may be missing. A target without a usable container or an empty function name
// answers [2] with S_OK, so script sees a code and not an exception.
HRESULT QueueAPC(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  SharedHandle<QORBASECONTAINER> target = ContainerOfObject(QORHSArg(params, 0), object->owner());
  if (!target.HasObject()) {
    ReturnCodeArray(result, 2, nullptr);
    return S_OK;
  }
  std::u16string name = FunctionName(QORHSArg(params, 1));
  if (name.empty()) {
    ReturnCodeArray(result, 2, nullptr);
    return S_OK;
  }
  const std::u16string callback = FunctionName(QORHSArg(params, 2));
  DWORD delay = 0;
  std::string timerName;
  if (const VARIANT* d = QORHSArg(params, 3)) {
    if (d->vt == VT_BSTR) {
      const std::u16string text = Text(*d);
      // A string delay has the form "name:milliseconds" and is split at its last colon: "a:b:250"
      // gives timer name "a:b" and delay 250. Without a colon the delay stays 0 and the timer
      // unnamed.
      const std::size_t colon = text.rfind(u':');
      if (colon != std::u16string::npos) {
        for (std::size_t i = 0; i < colon; ++i) timerName += static_cast<char>(text[i]);
        std::string digits;
        // Digits are taken up to the first other character, so "poll:250ms" gives 250. With no
        // digits strtoul sees an empty string and returns 0.
        for (std::size_t i = colon + 1; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
          digits += static_cast<char>(text[i]);
        }
        delay = static_cast<DWORD>(std::strtoul(digits.c_str(), nullptr, 10));
      }
    } else {
      delay = static_cast<DWORD>(VariantToInt(*d));
    }
  }
  DWORD options = 0;
  if (const VARIANT* o = QORHSArg(params, 4)) {
    const std::u16string text = Text(*o);
    // The words combine freely, so "interval,exclusive" sets both flags. Unknown words are
    // ignored.
    if (HasWord(text, u"immediate")) options |= QORAPC_IMMEDIATE;
    if (HasWord(text, u"interval")) options |= QORAPC_REPEAT;
    if (HasWord(text, u"freeze")) options |= QORAPC_CREATEPENDING;
    if (HasWord(text, u"exclusive")) options |= QORAPC_EXCLUSIVE;
  }
  DWORD base = QORAPC_COALESCE | QORAPC_NOIBC;
  VARIANT argument;
  VariantInit(&argument);
  VARIANT* arg = nullptr;
  if (const VARIANT* a = QORHSArg(params, 5)) {
    // An object whose member -2700 yields a value is replaced by that value, and the call is
    // marked for expansion. Otherwise whatever the lookup left behind is cleared and the argument
    // itself is copied.
    if (a->vt == VT_DISPATCH && QORGetScriptObjectPropertyByDispID(a->pdispVal, -2700, &argument) &&
        argument.vt != VT_EMPTY) {
      base |= QORAPC_EXPAND;
    } else {
      VariantClear(&argument);
      // The local variant gets its own copy, so the VariantClear after delivery does not release
      // what the script's argument holds.
      VariantCopy(&argument, const_cast<VARIANT*>(a));
    }
    arg = &argument;
  }
  VARIANT answer;
  VariantInit(&answer);
  const LONG code = QORDeliverAPC(target->window, name.c_str(), callback.c_str(), SharedHandle<QORBASECONTAINER>(),
                                  arg, &answer, base | options, object->owner(), delay, timerName.c_str());
  VariantClear(&argument);
  CQORDispatchEx* handle = nullptr;
  // A non-empty answer carries the timer id. It is read as a double because that holds whole
  // numbers exactly up to 2^53, beyond the range of a LONG.
  if (answer.vt != VT_EMPTY) handle = NewDelayHandle(object->owner(), static_cast<UINT_PTR>(VariantToDouble(answer)));
  VariantClear(&answer);
  ReturnCodeArray(result, code, handle);
  // The reference from creation is given up after the answer array has been built from the handle.
  if (handle != nullptr) handle->Release();
  return S_OK;
}

// The same callback serves two phases. While the object is being constructed it registers member
// names and ignores the id, and afterwards it dispatches by id.
HRESULT ContainerGroup(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                       EXCEPINFO*, IServiceProvider*) {
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    CQORDispatchEx::RegisterMember(u"QORQueueAPC", object, DISPID_QORHS_QUEUEAPC, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORFreezeAPC", object, DISPID_QORHS_FREEZEAPC, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORUnfreezeAPC", object, DISPID_QORHS_UNFREEZEAPC, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORAPCResetTimeout", object, DISPID_QORHS_APCRESETTIMEOUT, QORMEMBER_METHOD);
    CQORDispatchEx::RegisterMember(u"QORAPCSetTimeout", object, DISPID_QORHS_APCSETTIMEOUT, QORMEMBER_METHOD);
    QORHSRegisterContainerFinders(object);
    QORContainerControlMembers(object, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    QORMessageBoxMembers(object, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    return S_OK;
  }
  HRESULT hr = S_OK;
  switch (id) {
    case DISPID_QORHS_QUEUEAPC:
      // Up to 1024 arguments are accepted, but QueueAPC reads the first six.
      hr = QORHSCheckCall(flags, params, 2, 1024);
      return hr != S_OK ? hr : QueueAPC(object, params, result);
    case DISPID_QORHS_FREEZEAPC:
    case DISPID_QORHS_UNFREEZEAPC: {
      // Here the function name comes first and the object second, the reverse of QORQueueAPC.
      hr = QORHSCheckCall(flags, params, 2, 2);
      if (hr != S_OK) return hr;
      SharedHandle<QORBASECONTAINER> c = ContainerOfObject(QORHSArg(params, 1), object->owner());
      if (!c.HasObject()) {
        QORHSReturnInt(result, 2);
        return S_OK;
      }
      const VARIANT* n = QORHSArg(params, 0);
      std::u16string name = n != nullptr ? Text(*n) : u"";
      // Blanks and tabs are trimmed at both ends: for "  f " the first kept index is 2 and the
      // last is 2, so the length is 1. A name of blanks alone becomes empty, and substr is not
      // reached with npos.
      const std::size_t first = name.find_first_not_of(u" \t");
      name = first == std::u16string::npos ? u"" : name.substr(first, name.find_last_not_of(u" \t") - first + 1);
      // Name and container id together form the key. Freeze and unfreeze must build it
      // identically, or the unfreeze would not find the held entry.
      const std::u16string key = QORPendingKey(name.c_str(), c->id);
      if (id == DISPID_QORHS_FREEZEAPC) {
        QORPendingEnsure(key);
        QORHSReturnInt(result, 0);
        return S_OK;
      }
      // Unfreezing takes the entry out and delivers the call it held, if there was one, answering
      // with the delivery code. With nothing held the answer is 0.
      SharedHandle<QORAPCCall> held;
      QORPendingTake(key, &held, true);
      QORHSReturnInt(result, held.HasObject() ? QORDeliverAPCQueued(held, nullptr, false) : 0);
      return S_OK;
    }
    case DISPID_QORHS_APCRESETTIMEOUT:
    case DISPID_QORHS_APCSETTIMEOUT: {
      hr = QORHSCheckCall(flags, params, id == DISPID_QORHS_APCRESETTIMEOUT ? 1 : 2, 2);
      if (hr != S_OK) return hr;
      SharedHandle<QORHANDLE> h;
      // Code 2 stands until a step succeeds, so a value that is no delay handle answers 2.
      // Resetting a handle whose timer id is 0 answers 2 as well.
      LONG code = 2;
      const bool delay = DelayHandleOf(QORHSArg(params, 0), &h);
      if (delay && id == DISPID_QORHS_APCRESETTIMEOUT) {
        if (h->nativeValue != 0) {
          QORAPCStopTimer(h->nativeValue);
          code = 0;
        }
        // The handle is spent either way.
        QORHandleDestroy(TRUE, h);
      } else if (delay) {
        const VARIANT* d = QORHSArg(params, 1);
        // Restarting keeps the handle, unlike a reset, so script can change the delay again or
        // stop the timer later.
        QORAPCRestartTimer(h->nativeValue, d != nullptr ? static_cast<DWORD>(VariantToInt(*d)) : 0);
        code = 0;
      }
      QORHSReturnInt(result, code);
      return S_OK;
    }
    default: {
      // The control members answer DISP_E_MEMBERNOTFOUND for ids they do
      // not own; the finders own the rest.
      const HRESULT control = QORContainerControlMembers(object, id, 0, flags, params, result, nullptr, nullptr);
      // DISP_E_MEMBERNOTFOUND is the one code that passes the call on. Success or any other
      // failure ends the search, so a member that runs and fails is not tried a second time
      // elsewhere.
      if (control != DISP_E_MEMBERNOTFOUND) return control;
      const HRESULT boxes = QORMessageBoxMembers(object, id, 0, flags, params, result, nullptr, nullptr);
      if (boxes != DISP_E_MEMBERNOTFOUND) return boxes;
      return QORHSInvokeContainerFinders(object, id, flags, params, result);
    }
  }
}

}  // namespace

// Members are registered from within the group callback while a QORHS object is constructed, so
// this has to run before such an object is made.
void QORInstallCallDelivery() {
  QORSetCallDelivery(DeliverForScriptObjects);
  QORHSSetGroupCallback(QORHS_GROUP_CONTAINER, ContainerGroup);
  QORInstallLogMailMembers();
  QORInstallDialogMembers();
  QORInstallTipMembers();
  QORInstallMessageBoxMembers();
  QORInstallMessageBoxBrowser();
}
