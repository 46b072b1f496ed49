// The container's answers to its browser's events (see event_sink.h).
#include "htmlhost/browser/event_sink.h"

#include "core/log.h"
#include "core/msgloop.h"
#include "core/variant.h"
#include "core/wbflags.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/browser/bho_script.h"
#include "htmlhost/browser/browser_events.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/container_control.h"
#include "htmlhost/calls/dispatch_property.h"
#include "script/return_data.h"
#include "startup/skinrecord.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/gdi.h>
#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/user.h>
#include <plat/webbrowser.h>

#include <string>

namespace {

// Request headers that ask for a navigation without page events.
constexpr char16_t kNoEventPragma[] = u"QORHS-QORPragma: navigation-noevent";

constexpr DWORD kCallCoalescedCode = QORAPC_COALESCE | QORAPC_RESULTCODE;  // 0x201
constexpr DWORD kCallQueued = QORAPC_COALESCE;                             // 1
constexpr DWORD kCallAnswer = QORAPC_RESULTCODE;                           // 0x200

constexpr DWORD kNewWindowUserInited = 0x2;
constexpr DWORD kNewWindowUserRequested = 0x80;
constexpr DWORD kNewWindowForceWindow = 0x10000;
constexpr DWORD kNewWindowForceTab = 0x20000;
constexpr DWORD kNewWindowSuggestWindow = 0x40000;
constexpr DWORD kNewWindowSuggestTab = 0x80000;

constexpr LONG kCommandForward = 1;
constexpr LONG kCommandBack = 2;

// Argument i in the event's own order (DISPPARAMS holds them last first),
// by-reference variants followed; null when absent.
VARIANT* Arg(DISPPARAMS* params, UINT i) {
  if (params == nullptr || i >= params->cArgs || params->rgvarg == nullptr) return nullptr;
  VARIANT* v = &params->rgvarg[params->cArgs - 1 - i];
  while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal != nullptr) v = v->pvarVal;
  return v;
}

std::u16string SinkArgText(DISPPARAMS* params, UINT i) {
  const VARIANT* v = Arg(params, i);
  if (v == nullptr) return {};
  if (v->vt == VT_BSTR && v->bstrVal != nullptr) return std::u16string(v->bstrVal);
  if (v->vt == (VT_BYREF | VT_BSTR) && v->pbstrVal != nullptr && *v->pbstrVal != nullptr) {
    return std::u16string(*v->pbstrVal);
  }
  return {};
}

LONG ArgLong(DISPPARAMS* params, UINT i) {
  const VARIANT* v = Arg(params, i);
  if (v == nullptr) return 0;
  switch (v->vt) {
    case VT_I4:
    case VT_INT:
      return v->lVal;
    case VT_UI4:
    case VT_UINT:
      return static_cast<LONG>(v->ulVal);
    case VT_I2:
      return v->iVal;
    case VT_BOOL:
      return v->boolVal != VARIANT_FALSE ? 1 : 0;
    case VT_BYREF | VT_I4:
      return v->plVal != nullptr ? *v->plVal : 0;
    default:
      return 0;
  }
}

bool ArgBool(DISPPARAMS* params, UINT i) {
  const VARIANT* v = Arg(params, i);
  if (v != nullptr && v->vt == (VT_BYREF | VT_BOOL)) return v->pboolVal != nullptr && *v->pboolVal != VARIANT_FALSE;
  return ArgLong(params, i) != 0;
}

// Writes a by-reference Cancel (or any VARIANT_BOOL out-parameter).
void SetFlagArg(DISPPARAMS* params, UINT i, bool value) {
  if (params == nullptr || i >= params->cArgs || params->rgvarg == nullptr) return;
  VARIANT* v = &params->rgvarg[params->cArgs - 1 - i];
  if (v->vt == (VT_BYREF | VT_BOOL) && v->pboolVal != nullptr) *v->pboolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// POST data (bytes) as text, one character per byte.
std::u16string PostText(DISPPARAMS* params, UINT i) {
  const VARIANT* v = Arg(params, i);
  if (v == nullptr) return {};
  if (v->vt == VT_BSTR && v->bstrVal != nullptr) return std::u16string(v->bstrVal);
  if (v->vt != (VT_ARRAY | VT_UI1) || v->parray == nullptr) return {};
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v->parray, 1, &lo);
  SafeArrayGetUBound(v->parray, 1, &hi);
  std::u16string out;
  for (LONG k = lo; k <= hi; ++k) {
    unsigned char b = 0;
    if (FAILED(SafeArrayGetElement(v->parray, &k, &b))) break;
    out += static_cast<char16_t>(b);
  }
  return out;
}

// The address with blanks trimmed; where the page is, without its query or
// fragment, for the log (they may carry tokens).
std::u16string Trimmed(std::u16string s) {
  const size_t a = s.find_first_not_of(u" \t");
  if (a == std::u16string::npos) return {};
  const size_t b = s.find_last_not_of(u" \t");
  return s.substr(a, b - a + 1);
}
std::string LoggedAddress(const std::u16string& url) {
  std::string out;
  for (char16_t ch : url.substr(0, url.find_first_of(u"?#"))) out += ch < 0x80 ? static_cast<char>(ch) : '?';
  return out;
}

// A page function with an argument list; the call's code.
LONG Call(HWND target, const char16_t* name, JSARRAY* args, DWORD flags, VARIANT* result = nullptr) {
  if (target == nullptr) return QORAPC_NOSOURCE;
  return QORInvokeEvent(target, name, args, result, flags, nullptr, 0, nullptr, SharedHandle<QORBASECONTAINER>());
}

// (URL, top level).
LONG CallUrlTop(HWND target, const char16_t* name, const std::u16string& url, bool topLevel, DWORD flags) {
  JSARRAY args;
  QORArgListAddBSTR(&args, url.c_str(), QORARG_END);
  QORArgListAddBool(&args, topLevel, QORARG_END);
  return Call(target, name, &args, flags);
}

LONG CallBool(HWND target, const char16_t* name, bool value, DWORD flags) {
  JSARRAY args;
  QORArgListAddBool(&args, value, QORARG_END);
  return Call(target, name, &args, flags);
}

LONG CallUInt(HWND target, const char16_t* name, ULONG value, DWORD flags) {
  JSARRAY args;
  QORArgListAddUInt(&args, value, QORARG_END);
  return Call(target, name, &args, flags);
}

// The container whose page opened this one: the one that placed its page's
// new window here, else the base container of a top-level window. The
// parent container: the base container of a window inside another's page.
bool InsidePage(const QORBASECONTAINER* c) {
  return c->window != nullptr && (GetWindowLongPtrA(c->window, GWL_STYLE) & WS_CHILD) != 0;
}
SharedHandle<QORBASECONTAINER> OpenerOf(const QORBASECONTAINER* c) {
  if (c->openerId != 0) {
    BOOL valid = FALSE;
    return SharedHandle<QORBASECONTAINER>::FromTemp(SharedHandleBase::FromRegistryIdEx(c->openerId, &valid));
  }
  return InsidePage(c) ? SharedHandle<QORBASECONTAINER>() : c->baseContainer;
}
SharedHandle<QORBASECONTAINER> ParentOf(const QORBASECONTAINER* c) {
  return InsidePage(c) ? c->baseContainer : SharedHandle<QORBASECONTAINER>();
}
// A page function of a related container (queued there), when it is usable.
void CallRelated(const SharedHandle<QORBASECONTAINER>& other, const char16_t* name, const std::u16string& url,
                 bool topLevel) {
  if (QORBaseContainerIsUsable(other)) CallUrlTop(other->window, name, url, topLevel, kCallQueued);
}

// The script window of the event's document: the container's own browser's
// for the top level, else the frame's (its Document member).
IDispatch* EventDocumentWindow(QORBASECONTAINER* c, DISPPARAMS* params, bool topLevel) {
  IDispatch* document = nullptr;
  if (topLevel) {
    if (IWebBrowser2* browser = QORContainerWebBrowser(c->window != nullptr ? GetBaseContainer(c->window)
                                                                               : SharedHandle<QORBASECONTAINER>())) {
      if (FAILED(browser->get_Document(&document))) document = nullptr;
      browser->Release();
    }
  } else if (const VARIANT* frame = Arg(params, 0); frame != nullptr && frame->vt == VT_DISPATCH &&
                                                     frame->pdispVal != nullptr) {
    VARIANT v;
    GetDispatchProperty(frame->pdispVal, u"Document", &v);
    document = TakeVariantDispatch(&v);
  }
  if (document == nullptr) return nullptr;
  VARIANT w;
  GetDispatchProperty(document, u"parentWindow", &w);
  document->Release();
  return TakeVariantDispatch(&w);
}

// Scrolls the event's document (the container's own page, or the frame's)
// so that the named anchor is in view.
void ScrollEventDocumentToAnchor(QORBASECONTAINER* c, DISPPARAMS* params, bool topLevel, const std::u16string& name) {
  if (topLevel) {
    if (c->window == nullptr) return;
    if (IWebBrowser2* browser = QORContainerWebBrowser(GetBaseContainer(c->window))) {
      ScrollAnchorIntoView(browser, name.c_str());
      browser->Release();
    }
  } else if (const VARIANT* frame = Arg(params, 0);
             frame != nullptr && frame->vt == VT_DISPATCH && frame->pdispVal != nullptr) {
    VARIANT document;
    GetDispatchProperty(frame->pdispVal, u"Document", &document);
    if (IDispatch* d = TakeVariantDispatch(&document)) {
      ScrollDocumentAnchorIntoView(d, name.c_str());
      d->Release();
    }
  }
}

// An unnamed script window takes the container's name.
void NameWindowAfterContainer(QORBASECONTAINER* c, DISPPARAMS* params, bool topLevel) {
  if (c->window == nullptr) return;
  SharedHandle<QORBASEWINDOW> record = GetWindowBaseWindow(c->window);
  if (!record.HasObject() || record->name.empty()) return;
  IDispatch* window = EventDocumentWindow(c, params, topLevel);
  if (window == nullptr) return;
  VARIANT current;
  GetDispatchProperty(window, u"name", &current);
  const bool unnamed = current.vt == VT_EMPTY || current.vt == VT_NULL ||
                       (current.vt == VT_BSTR && (current.bstrVal == nullptr || SysStringLen(current.bstrVal) == 0));
  VariantClear(&current);
  if (unnamed) {
    const std::u16string name(record->name.begin(), record->name.end());
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(name.c_str());
    SetDispatchPropertyByName(window, u"name", &v);
    VariantClear(&v);
  }
  window->Release();
}

void BeforeNavigate(QORBASECONTAINER* c, DISPPARAMS* params, bool topLevel) {
  // (pDisp, URL, Flags, TargetFrameName, PostData, Headers, Cancel)
  const std::u16string headers = SinkArgText(params, 5);
  if (headers.find(kNoEventPragma) != std::u16string::npos) return;
  const std::u16string url = Trimmed(SinkArgText(params, 1));
  {
    JSARRAY args;
    QORArgListAddBSTR(&args, url.c_str(), QORARG_END);
    QORArgListAddBSTR(&args, SinkArgText(params, 3).c_str(), QORARG_END);
    QORArgListAddBSTR(&args, headers.c_str(), QORARG_END);
    QORArgListAddBSTR(&args, PostText(params, 4).c_str(), QORARG_END);
    QORArgListAddBool(&args, FALSE, QORARG_END);
    QORArgListAddBool(&args, topLevel, QORARG_END);
    Call(c->window, u"QOROnBeforeNavigation", &args, kCallCoalescedCode);
  }
  if (topLevel && url.find(u'#') == std::u16string::npos) {
    // A new page: every page bit starts clear.
    DWORD old = c->state.load();
    if (c->events != nullptr) c->events->NoteShownPage(old, QORContainerDocuments(c));
    while (!c->state.compare_exchange_weak(old, QORIBC_NAVIGATIONSTARTED | (old & QORIBC_KEPTBITS))) {
    }
    if (c->window != nullptr) RemovePropA(c->window, "QORCNAVIGATIONERROR");
    QORContainerForgetDocuments(c);
  }
  c->zoom = GetDeviceCaps(nullptr, LOGPIXELSX) * 100 / 96;
  if (c->window != nullptr) PostMessageA(c->window, QORMessageId(QORMsg::IBCZoom), 0, 0);
}

void NavigateComplete(QORBASECONTAINER* c, DISPPARAMS* params, bool topLevel) {
  // (pDisp, URL)
  c->state.fetch_or(QORIBC_NAVIGATIONCOMPLETE);
  const std::u16string url = Trimmed(SinkArgText(params, 1));
  if (topLevel && c->events != nullptr) {
    c->events->ForgetShownPage();
    c->events->OnNavigateStarted();
  }
  if ((c->flags & WB_ALLOWSQOR) != 0) NameWindowAfterContainer(c, params, topLevel);
  if (c->window != nullptr) SetBrowserPaintingMode(c->window);
  JSARRAY args;
  QORArgListAddBSTR(&args, url.c_str(), QORARG_END);
  QORArgListAddBool(&args, FALSE, QORARG_END);
  QORArgListAddBool(&args, topLevel, QORARG_END);
  Call(c->window, u"QOROnNavigationComplete", &args, kCallCoalescedCode);
}

void DocumentComplete(QORBASECONTAINER* c, DISPPARAMS* params, bool topLevel) {
  // (pDisp, URL)
  const std::u16string url = Trimmed(SinkArgText(params, 1));
  c->state.fetch_or(QORIBC_ANYDOCUMENTCOMPLETE | QORIBC_READYFORCALLS);
  QORContainerNoteDocument(c, url);
  if ((c->flags & WB_ALLOWSQOR) != 0) {
    c->state.fetch_or(QORIBC_QORDOCUMENTCOMPLETE);
    // The ready events run once per top-level navigation, whatever frames
    // complete after.
    if ((c->state.fetch_or(QORIBC_READYEVENTSSENT) & QORIBC_READYEVENTSSENT) != 0) return;
    if (c->events != nullptr) c->events->ReadyEventsSent();
    CallRelated(OpenerOf(c), u"QOROnOpenedContainerReady", url, topLevel);
    CallRelated(ParentOf(c), u"QOROnChildContainerReady", url, topLevel);
    CallUrlTop(c->window, u"QOROnContainerReady", url, topLevel, 0);
    // The first page that is ready tells the main window that the last run
    // ended without closing its log, once.
    if (QORHSLogger* log = LogGlobal(); log != nullptr && InterlockedExchange(&log->previousRunNotClosed, 0) != 0) {
      if (HWND main = QORGetMainWindow()) PostMessageA(main, QORMessageId(QORMsg::LastSessionNotClosed), 0, 0);
    }
    return;
  }
  CallRelated(OpenerOf(c), u"QOROnOpenedDocumentComplete", url, topLevel);
  CallRelated(ParentOf(c), u"QOROnChildDocumentComplete", url, topLevel);
  CallUrlTop(c->window, u"QOROnDocumentComplete", url, topLevel, 0);
  // A page opened at "page.html#name" shows that anchor.
  if (const size_t hash = url.find(u'#'); hash != std::u16string::npos && hash + 1 < url.size()) {
    ScrollEventDocumentToAnchor(c, params, topLevel, url.substr(hash + 1));
  }
  // Web content gets the browser-helper script of the system extension.
  InjectBHOScript(GetBaseContainer(c->window));
}

// A top-level navigation became a file to save before it reached a
// document: the page on show stays, with the state it had.
void FileDownload(QORBASECONTAINER* c) {
  DWORD state = 0;
  std::vector<std::u16string> documents;
  if (c->events == nullptr || !c->events->TakeShownPage(&state, &documents)) return;
  DWORD now = c->state.load();
  if ((now & (QORIBC_NAVIGATIONSTARTED | QORIBC_NAVIGATIONCOMPLETE)) != QORIBC_NAVIGATIONSTARTED) return;
  while (!c->state.compare_exchange_weak(now, (state & ~QORIBC_KEPTBITS) | (now & QORIBC_KEPTBITS))) {
  }
  for (const std::u16string& d : documents) QORContainerNoteDocument(c, d);
}

void NavigateError(QORBASECONTAINER* c, DISPPARAMS* params, bool topLevel) {
  // (pDisp, URL, Frame, StatusCode, Cancel)
  SetFlagArg(params, 4, false);
  const std::u16string url = Trimmed(SinkArgText(params, 1));
  const ULONG status = static_cast<ULONG>(ArgLong(params, 3));
  if ((c->flags & WB_ALLOWSQOR) == 0) {
    JSARRAY args;
    QORArgListAddBSTR(&args, url.c_str(), QORARG_END);
    QORArgListAddBSTR(&args, SinkArgText(params, 2).c_str(), QORARG_END);
    QORArgListAddUInt(&args, status, QORARG_END);
    QORArgListAddBool(&args, topLevel, QORARG_END);
    // The container's own page is being replaced and takes no calls: its
    // event window's page (the application page a web child container is
    // in) hears of the failure; a frame's failure goes to the page it is in.
    HWND target = topLevel && c->eventWindow != nullptr ? c->eventWindow : c->window;
    if (Call(target, u"QOROnNavigationError", &args, kCallAnswer) == kQORActionCancel) SetFlagArg(params, 4, true);
    return;
  }
  // Application content never shows an error page.
  LogPrint("NAVIGATEERROR: Navigation Error - URL: \"%s\", StatusCode: %lu", LoggedAddress(url).c_str(),
           static_cast<unsigned long>(status));
  if (c->window != nullptr) SetPropA(c->window, "QORCNAVIGATIONERROR", reinterpret_cast<HANDLE>(1));
  SetFlagArg(params, 4, true);
}

void NewWindow(QORBASECONTAINER* c, DISPID id, DISPPARAMS* params) {
  // NewWindow2 (ppDisp, Cancel); NewWindow3 (ppDisp, Cancel, dwFlags, context, URL)
  SetFlagArg(params, 1, true);
  NewWindowKind kind{true, false, false};
  if (id == DISPID_NEWWINDOW3) kind = NewWindow3Kind(static_cast<DWORD>(ArgLong(params, 2)));
  JSARRAY args;
  QORArgListAddNull(&args);
  QORArgListAddNull(&args);
  QORArgListAddBool(&args, kind.tab, QORARG_END);
  QORArgListAddBool(&args, kind.userInitiated, QORARG_END);
  QORArgListAddBool(&args, kind.userRequested, QORARG_END);
  VARIANT answer;
  VariantInit(&answer);
  Call(c->window, u"QOROnWBNewWindow", &args, 0, &answer);
  SharedHandle<QORBASECONTAINER> target;
  if (answer.vt == VT_DISPATCH && answer.pdispVal != nullptr) target = GetObjectContainer(answer);
  VariantClear(&answer);
  if (!QORBaseContainerIsUsable(target)) return;
  // The new window shows web content in a container that acts as a browser;
  // this container opened it.
  target->flags = (target->flags & ~WB_ALLOWSQOR) | WB_ALLOWSRENAVIGATION;
  if (target.get() != c && c->window != nullptr) target->openerId = GetBaseContainer(c->window).GetRegistryId();
  // The container window is its browser control; a child container's mark
  // stays on its own window, not on the page window around it.
  if (target->window != nullptr) SetPropA(target->window, "WEBB_INTERNALOPENER", reinterpret_cast<HANDLE>(1));
  target->state.fetch_or(QORIBC_REGISTEREDASBROWSER);
  IWebBrowser2* browser = QORContainerWebBrowser(target);
  if (browser == nullptr) return;
  IDispatch* application = nullptr;
  if (SUCCEEDED(browser->get_Application(&application)) && application != nullptr) {
    VARIANT* out = params != nullptr && params->cArgs >= 1 ? &params->rgvarg[params->cArgs - 1] : nullptr;
    if (out != nullptr && out->vt == (VT_BYREF | VT_DISPATCH) && out->ppdispVal != nullptr) {
      if (*out->ppdispVal != nullptr) (*out->ppdispVal)->Release();
      *out->ppdispVal = application;
      application = nullptr;
      SetFlagArg(params, 1, false);
    }
    if (application != nullptr) application->Release();
  }
  browser->Release();
}

void WindowClosing(QORBASECONTAINER* c, DISPPARAMS* params) {
  // (IsChildWindow, Cancel)
  const bool child = ArgBool(params, 0);
  SetFlagArg(params, 1, true);
  // The element that holds a child container owns its window: the page's
  // request is only noted.
  if (c->childContainer != 0) {
    c->closeAsked = 1;
    return;
  }
  if (c->window == nullptr || !GetWindowBaseWindow(c->window).HasObject()) return;
  if (CallBool(c->window, u"QOROnWBClose", child, kCallAnswer) == kQORActionCancel) return;
  if (c->events != nullptr) c->events->OnWindowClosing();
}

void StoreValue(QORBASECONTAINER* c, BrowserWindowValue slot, LONG value) {
  c->browserWindowValues[static_cast<int>(slot)] = value;
}

// The frame margins of the container window's skin (none without a skin).
RECT SkinFrameMargins(HWND frame, HWND window) {
  for (HWND w : {frame, window}) {
    if (w == nullptr) continue;
    SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(w);
    if (!skin.HasObject()) {
      SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w);
      if (base.HasObject()) skin = base->skin;
    }
    if (skin.HasObject()) return SkinContentMargins(skin.get());
  }
  return RECT{0, 0, 0, 0};
}

// The container window moved or sized to what the page asked, the stored
// size grown by the skin's frame margins.
void PlaceWindow(QORBASECONTAINER* c, DISPID id, LONG value) {
  if (c->window == nullptr) return;
  RECT r{0, 0, 0, 0};
  HWND frame = QORContainerFrameWindow(c->window);
  const RECT margins = SkinFrameMargins(frame, c->window);
  GetWindowRect(frame, &r);
  int x = r.left, y = r.top, w = r.right - r.left, h = r.bottom - r.top;
  UINT flags = SWP_NOZORDER;
  switch (id) {
    case DISPID_WINDOWSETLEFT:
      c->requestedRect[0] = value;
      x = value;
      flags |= SWP_NOSIZE;
      break;
    case DISPID_WINDOWSETTOP:
      c->requestedRect[1] = value;
      y = value;
      flags |= SWP_NOSIZE;
      break;
    case DISPID_WINDOWSETWIDTH:
      c->requestedRect[2] = value + margins.left + margins.right;
      w = c->requestedRect[2];
      flags |= SWP_NOMOVE;
      break;
    default:
      c->requestedRect[3] = value + margins.top + margins.bottom;
      h = c->requestedRect[3];
      flags |= SWP_NOMOVE;
      break;
  }
  // A container inside another container's page keeps its place: its
  // holder lays it out.
  if (c->childContainer != 0) return;
  SetWindowPosSafe(frame, flags, nullptr, x, y, w, h);
}

// The browser-window events of a container registered as a browser. A
// container inside another container's page keeps the values but calls no
// page function and is neither moved nor sized.
void BrowserWindowEvent(QORBASECONTAINER* c, DISPID id, DISPPARAMS* params) {
  const bool child = c->childContainer != 0;
  HWND w = child ? nullptr : c->window;
  switch (id) {
    case kSinkStatusTextChange:
      c->statusText = SinkArgText(params, 0);
      break;
    case DISPID_TITLECHANGE: {
      JSARRAY args;
      QORArgListAddBSTR(&args, SinkArgText(params, 0).c_str(), QORARG_END);
      Call(w, u"QOROnWBTitleChange", &args, kCallQueued);
      break;
    }
    case DISPID_COMMANDSTATECHANGE: {
      const LONG command = ArgLong(params, 0);
      const bool enabled = ArgBool(params, 1);
      if (command == kCommandBack) CallBool(w, u"QOROnWBNavigationBack", enabled, kCallQueued);
      if (command == kCommandForward) CallBool(w, u"QOROnWBNavigationForward", enabled, kCallQueued);
      break;
    }
    case DISPID_DOWNLOADBEGIN:
      Call(w, u"QOROnWBTaskBegin", nullptr, kCallQueued);
      break;
    case DISPID_DOWNLOADCOMPLETE:
      Call(w, u"QOROnWBTaskComplete", nullptr, kCallQueued);
      break;
    case DISPID_PROGRESSCHANGE: {
      const LONG progress = ArgLong(params, 0);
      if (progress == -1) {
        Call(w, u"QOROnWBTaskComplete", nullptr, kCallQueued);
        break;
      }
      JSARRAY args;
      QORArgListAddInt(&args, ArgLong(params, 1), QORARG_END);
      QORArgListAddInt(&args, progress, QORARG_END);
      Call(w, u"QOROnWBTaskProgress", &args, kCallQueued);
      break;
    }
    case kSinkSetSecureLockIcon: {
      const LONG icon = ArgLong(params, 0);
      StoreValue(c, BrowserWindowValue::SecureIcon, icon);
      CallUInt(w, u"QOROnWBSecure", static_cast<ULONG>(icon), kCallQueued);
      break;
    }
    case DISPID_WINDOWSETLEFT:
    case DISPID_WINDOWSETTOP:
    case DISPID_WINDOWSETWIDTH:
    case DISPID_WINDOWSETHEIGHT:
      PlaceWindow(c, id, ArgLong(params, 0));
      break;
    case kSinkClientToHostWindow: {
      // (CX, CY) by reference, left as they are: the window takes that size
      // with the skin's frame margins where it is.
      if (c->window == nullptr) break;
      HWND frame = QORContainerFrameWindow(c->window);
      const RECT margins = SkinFrameMargins(frame, c->window);
      const LONG width = ArgLong(params, 0) + margins.left + margins.right;
      const LONG height = ArgLong(params, 1) + margins.top + margins.bottom;
      c->requestedRect[2] = width;
      c->requestedRect[3] = height;
      if (!child) SetWindowPosSafe(frame, SWP_NOMOVE | SWP_NOZORDER, nullptr, 0, 0, width, height);
      break;
    }
    case kSinkFileDownload:
      SetFlagArg(params, 1, false);
      break;
    default: {
      static const struct {
        DISPID id;
        BrowserWindowValue slot;
        const char16_t* name;
      } kFlags[] = {
          {kSinkPrivacyImpacted, BrowserWindowValue::Privacy, u"QOROnWBPrivacy"},
          {kSinkWindowSetResizable, BrowserWindowValue::Resizable, u"QOROnWBResizable"},
          {kSinkOnToolBar, BrowserWindowValue::ToolBar, u"QOROnWBToolBar"},
          {kSinkOnMenuBar, BrowserWindowValue::MenuBar, u"QOROnWBMenuBar"},
          {kSinkOnStatusBar, BrowserWindowValue::StatusBar, u"QOROnWBStatusBar"},
          {kSinkOnAddressBar, BrowserWindowValue::AddressBar, u"QOROnWBAddressBar"},
          {kSinkOnTheaterMode, BrowserWindowValue::TheaterMode, u"QOROnWBTheaterMode"},
          {kSinkOnFullScreen, BrowserWindowValue::FullScreen, u"QOROnWBFullScreenMode"},
          {DISPID_ONVISIBLE, BrowserWindowValue::Visible, u"QOROnWBVisible"},
      };
      for (const auto& f : kFlags) {
        if (f.id != id) continue;
        const bool on = ArgBool(params, 0);
        StoreValue(c, f.slot, on ? 1 : 0);
        CallBool(w, f.name, on, kCallQueued);
      }
      break;
    }
  }
}

}  // namespace

NewWindowKind NewWindow3Kind(DWORD flags) {
  // A later test wins.
  bool tab = false;
  if (flags & kNewWindowSuggestWindow) tab = false;
  if (flags & kNewWindowSuggestTab) tab = true;
  if (flags & kNewWindowForceWindow) tab = false;
  if (flags & kNewWindowForceTab) tab = true;
  return {tab, (flags & (kNewWindowUserInited | kNewWindowUserRequested)) != 0,
          (flags & kNewWindowUserRequested) != 0};
}

HRESULT IBCHandleBrowserEvent(const SharedHandle<QORBASECONTAINER>& container, DISPID id, DISPPARAMS* params,
                              bool topLevel) {
  if (!QORBaseContainerIsUsable(container)) return S_OK;
  QORBASECONTAINER* c = container.get();
  switch (id) {
    case DISPID_BEFORENAVIGATE2:
      BeforeNavigate(c, params, topLevel);
      break;
    case DISPID_NAVIGATECOMPLETE2:
      NavigateComplete(c, params, topLevel);
      break;
    case DISPID_DOCUMENTCOMPLETE:
      DocumentComplete(c, params, topLevel);
      break;
    case DISPID_NAVIGATEERROR:
      NavigateError(c, params, topLevel);
      break;
    case kSinkNewWindow2:
    case DISPID_NEWWINDOW3:
      NewWindow(c, id, params);
      break;
    case DISPID_WINDOWCLOSING:
      WindowClosing(c, params);
      break;
    case kSinkFileDownload:
      SetFlagArg(params, 1, true);
      FileDownload(c);
      break;
    default:
      break;
  }
  if ((c->state.load() & QORIBC_REGISTEREDASBROWSER) != 0 && QORBaseContainerIsUsable(container)) {
    BrowserWindowEvent(c, id, params);
  }
  return S_OK;
}
