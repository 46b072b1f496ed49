// QORContainer and the interface-ready step of a child container's behaviour.
#include "htmlhost/behaviors/container_object.h"

#include "core/textenc.h"
#include "core/variant.h"
#include "core/wbflags.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/behaviors/behavior_hosted.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "htmlhost/browser/browser_small_ops.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/browser/navigation.h"
#include "htmlhost/members/qoribc_object.h"
#include "htmlhost/members/qorhs_skiff.h"
#include "htmlhost/behaviors/skiff_element.h"
#include "script/dispatch.h"
#include "script/qorhs.h"
#include "script/variant_bridge.h"
#include "startup/loaderpage.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/heap.h>
#include <plat/user.h>
#include <plat/webbrowser.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qorcontainer {

// Gives page script a "QORContainer" object on a behaviour's element and runs the step that makes
// the hosted child window ready. A table guarded by g_lock maps each behaviour window to its
// record. The script object keeps just the window and goes through that table on each member call,
// and so does the attach message. That message waits until the document is ready, then the ready
// step creates and publishes the object, applies the skin, fires the ready event, places the
// window and loads the child's page. Records must be attached before either route can find them.
struct Member {
  const char16_t* name;
  DISPID id;
  DWORD kind;
};

// Registered one by one while the object is being constructed. Each id also needs a case in
// QORContainerInvoke, which alone decides whether a member can be read, written or called.
const Member kMembers[] = {
    {u"Loader", DISPID_QORCONTAINER_LOADER, QORMEMBER_PROPERTY},
    {u"LoaderAsCode", DISPID_QORCONTAINER_LOADERASCODE, QORMEMBER_PROPERTY},
    {u"QORId", DISPID_QORCONTAINER_QORID, QORMEMBER_PROPERTY},
    {u"TopMost", DISPID_QORCONTAINER_TOPMOST, QORMEMBER_PROPERTY},
    {u"ResetNavigationState", DISPID_QORCONTAINER_RESETNAVIGATIONSTATE, QORMEMBER_METHOD},
    {u"LoaderCSS", DISPID_QORCONTAINER_LOADERCSS, QORMEMBER_PROPERTY},
    {u"RegisterEvent", DISPID_QORCONTAINER_REGISTEREVENT, QORMEMBER_METHOD},
    {u"Quit", DISPID_QORCONTAINER_QUIT, QORMEMBER_METHOD},
};

// Behaviour windows and their records: a window is matched to a record only
// through this table, never by an address read from the window.
std::mutex g_lock;
// The caller must hold g_lock for as long as it uses the returned reference or an iterator from
// it. The map is allocated once and never destroyed, so a late call during process exit still
// finds it.
std::map<HWND, QORContainerBehavior*>& Behaviors() {
  static auto* behaviors = new std::map<HWND, QORContainerBehavior*>;
  return *behaviors;
}

// The presence of this window property is the whole top-most state; the value 1 stored with it
// merely makes the handle non-null.
constexpr char kTopMostProperty[] = "TOPMOST";
constexpr DWORD kLoaderIsCode = WB_USEADDRESSASCODE;

// A null variant and a failed conversion both come back as "", so callers test for empty text
// alone. The converted buffer belongs to the process heap and is freed here after copying.
std::string Ansi(const VARIANT* v) {
  if (v == nullptr) return "";
  char* a = VariantToAnsi(*v, 0);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

// Loads the text as the child's loader (a location, or with asCode the
// loader's code).
HRESULT LoadLoader(QORContainerBehavior* b, const VARIANT* value, bool asCode) {
  const std::string text = Ansi(value);
  if (text.empty()) return E_INVALIDARG;
  SharedHandle<QORBASECONTAINER> child = b->child;
  if (!QORBaseContainerIsUsable(child)) return E_INVALIDARG;
  // The code bit is set or cleared for this load alone; child->flags is not written.
  const DWORD flags = asCode ? (child->flags | kLoaderIsCode) : (child->flags & ~kLoaderIsCode);
  // This check comes before the old page is touched, so a refused load leaves the present page as
  // it was.
  if (QORIBCCheckRenavigation(child) == 0) return E_ACCESSDENIED;
  // The old page's documents and behaviour sinks are forgotten.
  ClearBehaviorDocumentEvents(child.get());
  // The old page may no longer take drops meant for the new one.
  if (IWebBrowser2* browser = IBCGetWebBrowser2(child)) {
    browser->put_RegisterAsDropTarget(VARIANT_FALSE);
    browser->Release();
  }
  char* address = BuildLoaderPage(text.c_str(), flags, child.get());
  std::string url = address != nullptr ? address : "";
  if (address != nullptr) HeapFree(GetProcessHeap(), 0, address);
  // Each byte is widened on its own, and ContainerInterfaceReady narrows it back the same way
  // before navigating. An empty address clears the stored page and ends in S_OK without
  // navigation.
  child->page.assign(url.begin(), url.end());
  if (url.empty()) return S_OK;
  return QORIBCNavigateAsync(url.c_str(), nullptr, nullptr, nullptr, flags, child, SharedHandle<QORBASECONTAINER>());
}

void SetTopMost(QORContainerBehavior* b, bool top) {
  if (top) {
    SetPropA(b->window, kTopMostProperty, reinterpret_cast<HANDLE>(1));
  } else {
    RemovePropA(b->window, kTopMostProperty);
  }
  // HWND_TOP raises the window among its siblings without making it a system-wide topmost window,
  // and false sends it to the bottom rather than back to its former place. The size and move flags
  // make the four zeros irrelevant.
  SetWindowPosSafe(b->window, SWP_NOSIZE | SWP_NOMOVE, top ? HWND_TOP : HWND_BOTTOM, 0, 0, 0, 0);
}

// Puts the object as the element's own "QORContainer" property.
void SetElementObject(IHTMLElement* element, CQORDispatchEx* object) {
  IDispatchEx* ex = nullptr;
  if (FAILED(element->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) || ex == nullptr) return;
  BSTR name = SysAllocString(u"QORContainer");
  DISPID id = DISPID_UNKNOWN;
  // fdexNameEnsure creates the property when the element lacks it, so the first call and later
  // ones take the same path.
  if (ex->GetDispID(name, fdexNameCaseSensitive | fdexNameEnsure, &id) == S_OK) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_DISPATCH;
    // The pointer is borrowed for the call, with no AddRef. The variant must therefore not be
    // cleared afterwards, as that would release a reference this function never took.
    value.pdispVal = static_cast<IDispatchEx*>(object);
    // Automation requires the new value of a property put to be passed as an argument named
    // DISPID_PROPERTYPUT.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params{&value, &put, 1, 1};
    ex->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
  }
  SysFreeString(name);
  ex->Release();
}

HRESULT Lookup(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

}  // namespace qorcontainer

// The first record for a window wins: a second attach returns false and leaves the table
// unchanged. A null record or a window that no longer exists is refused too.
bool QORAttachContainerBehavior(QORContainerBehavior* behavior) {
  if (behavior == nullptr || behavior->window == nullptr || !IsWindow(behavior->window)) return false;
  std::lock_guard<std::mutex> g(qorcontainer::g_lock);
  return qorcontainer::Behaviors().emplace(behavior->window, behavior).second;
}

// The entry leaves the table before the object is released, so script still holding the object
// gets "member not found" from then on. Release runs outside the lock because std::mutex is not
// recursive and the release could lead back into a lookup. The record itself is not freed, and an
// unknown window is ignored.
void QORDetachContainerBehavior(HWND window) {
  QORContainerBehavior* behavior = nullptr;
  {
    std::lock_guard<std::mutex> g(qorcontainer::g_lock);
    auto it = qorcontainer::Behaviors().find(window);
    if (it == qorcontainer::Behaviors().end()) return;
    behavior = it->second;
    qorcontainer::Behaviors().erase(it);
  }
  if (behavior->object != nullptr) {
    behavior->object->Release();
    behavior->object = nullptr;
  }
}

// The lock covers the lookup alone, so the returned pointer is borrowed and does not keep the
// record alive.
QORContainerBehavior* QORContainerBehaviorOfWindow(HWND window) {
  std::lock_guard<std::mutex> g(qorcontainer::g_lock);
  auto it = qorcontainer::Behaviors().find(window);
  return it != qorcontainer::Behaviors().end() ? it->second : nullptr;
}

// Hands over the window instead of the record, so an object that script keeps after the behaviour
// is detached holds no stale pointer.
CQORDispatchEx* NewQORContainerObject(HWND behaviorWindow) {
  return CQORDispatchEx::New(u"QORContainer", behaviorWindow, qorcontainer::Lookup, QORContainerInvoke,
                             QORDISPEX_NAMES);
}

HRESULT QORContainerInvoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO*, IServiceProvider*) {
  using namespace qorcontainer;
  // The same entry point serves construction, where it registers the names, and real calls. Other
  // callback states are accepted without doing anything.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    for (const Member& m : kMembers) CQORDispatchEx::RegisterMember(m.name, object, m.id, m.kind);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  QORContainerBehavior* b = QORContainerBehaviorOfWindow(object->owner());
  if (b == nullptr) return DISP_E_MEMBERNOTFOUND;
  if (result != nullptr) VariantInit(result);
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  // Get and method may both be set, since script engines can ask for either at once; a put
  // excludes both.
  const bool get = !put && (flags & DISPATCH_PROPERTYGET) != 0;
  const bool method = !put && (flags & DISPATCH_METHOD) != 0;
  const VARIANT* first = QORHSArg(params, 0);
  // Arguments are stored in reverse order. For a plain assignment cArgs is 1, so index 0 holds the
  // new value. Without arguments the null becomes E_INVALIDARG for a loader and false for TopMost.
  if (put) first = params != nullptr && params->cArgs > 0 ? &params->rgvarg[params->cArgs - 1] : nullptr;
  switch (id) {
    case DISPID_QORCONTAINER_LOADER:
    case DISPID_QORCONTAINER_LOADERASCODE:
      if (put) return LoadLoader(b, first, id == DISPID_QORCONTAINER_LOADERASCODE);
      if (!get) break;
      if (result != nullptr) {
        // Both loader properties read back the address that BuildLoaderPage produced, not the text
        // script assigned.
        VariantSetBSTR(result, QORBaseContainerIsUsable(b->child) ? b->child->page.c_str() : u"");
      }
      return S_OK;
    case DISPID_QORCONTAINER_QORID:
      // Writing this property gives E_INVALIDARG, whereas writing LoaderCSS falls through to
      // DISP_E_MEMBERNOTFOUND.
      if (put) return E_INVALIDARG;
      if (!get) break;
      ReturnContainerObjectVariant(b->child, result);
      return S_OK;
    case DISPID_QORCONTAINER_TOPMOST:
      if (put) {
        SetTopMost(b, first != nullptr && VariantToBool(*first));
        return S_OK;
      }
      if (!get) break;
      if (result != nullptr) VariantSetBool(result, GetPropA(b->window, kTopMostProperty) != nullptr);
      return S_OK;
    case DISPID_QORCONTAINER_RESETNAVIGATIONSTATE:
      if (!method) break;
      if (b->child.HasObject()) b->child->state.fetch_and(~0x80u);
      return S_OK;
    case DISPID_QORCONTAINER_LOADERCSS:
      if (!get) break;
      if (result != nullptr) {
        const std::string css = QORBaseContainerIsUsable(b->child) ? b->child->loaderCss : "";
        WCHAR* wide = AnsiToWide(css.c_str(), 0);
        VariantSetBSTR(result, wide != nullptr ? wide : u"");
        if (wide != nullptr) HeapFree(GetProcessHeap(), 0, wide);
      }
      return S_OK;
    case DISPID_QORCONTAINER_REGISTEREVENT: {
      if (!method) break;
      bool done = false;
      const std::string name = Ansi(first);
      // Failure is reported through the boolean result while the call still returns S_OK. A
      // missing site, an empty name or any answer other than S_OK gives false.
      if (b->siteOM != nullptr && !name.empty()) {
        WCHAR* wide = AnsiToWide(name.c_str(), 0);
        LONG cookie = 0;
        done = wide != nullptr && b->siteOM->RegisterEvent(wide, 0, &cookie) == S_OK;
        if (wide != nullptr) HeapFree(GetProcessHeap(), 0, wide);
      }
      if (result != nullptr) VariantSetBool(result, done ? TRUE : FALSE);
      return S_OK;
    }
    case DISPID_QORCONTAINER_QUIT:
      if (!method) break;
      if (result != nullptr) {
        QORContainerQuit(b->child, result);
      } else {
        VARIANT ignored;
        QORContainerQuit(b->child, &ignored);
        VariantClear(&ignored);
      }
      return S_OK;
    default:
      break;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// May run more than once: the object is reused and the event fires once, but skinning, placement
// and navigation are repeated. The object is published before the event so that the handler can
// already use it. Returns 1 on each path, even when there is no site or element.
LONG ContainerInterfaceReady(QORContainerBehavior* behavior) {
  if (behavior == nullptr || behavior->site == nullptr) return 1;
  IHTMLElement* element = nullptr;
  if (behavior->site->GetElement(&element) != S_OK || element == nullptr) return 1;
  // The element keeps the object it was given once.
  if (behavior->object == nullptr) behavior->object = NewQORContainerObject(behavior->window);
  // The element reaches the object as its "QORContainer".
  if (behavior->object != nullptr) qorcontainer::SetElementObject(element, behavior->object);
  // The element's class ("-qor-class") skins the child window.
  {
    SkiffElement source(element, behavior->owner.HasObject() ? behavior->owner.get() : nullptr);
    QORSkiffBehavior skiff;
    // Starting from the current skin and copying back only on success keeps the old skin when the
    // class gives none.
    skiff.skin = behavior->skin;
    if (ApplySkiffClassStyle(&source, &skiff) != 0 && skiff.skin.HasObject()) {
      behavior->skin = skiff.skin;
      SetWindowPaintingMode(behavior->window, behavior->skin);
    }
  }
  if (behavior->topMost) SetPropA(behavior->window, qorcontainer::kTopMostProperty, reinterpret_cast<HANDLE>(1));
  // The element hears it once, however often the notice comes.
  if (!behavior->interfaceReady) {
    // Set before firing, so a nested call made while the handler runs does not fire the event
    // again.
    behavior->interfaceReady = true;
    VariantHolder* answer = nullptr;
    QORFireBehaviorEvent(behavior->behavior, behavior->siteOM, u"QOROnInterfaceReady", QORBEHAVIOREVENT_SYNC, nullptr,
                         nullptr, &answer);
    if (answer != nullptr) VariantHolderFree(answer);
  }
  // The handler may have moved or hidden the element.
  if (IsWindow(behavior->window)) {
    const bool shown = IsElementShownInTree(element);
    // Placing comes before showing, so the window does not appear at its old position. A hidden
    // element's window is not moved.
    if (shown) PlaceBehaviorWindow(behavior->window, element, true);
    ShowBehaviorWindow(shown, behavior->window);
  }
  // Read after the event, so a Loader assigned by the handler is the page loaded here. WB_ASYNC is
  // removed from the flags for this navigation.
  SharedHandle<QORBASECONTAINER> child = behavior->child;
  if (QORBaseContainerIsUsable(child) && !child->page.empty()) {
    const std::string page(child->page.begin(), child->page.end());
    QORIBCNavigate(child->flags & ~WB_ASYNC, nullptr, page.c_str(), nullptr, nullptr, child,
                   SharedHandle<QORBASECONTAINER>());
  }
  element->Release();
  return 1;
}

// Posting lets the work run later from the owner's message loop. True means only that the message
// was queued.
bool QORPostContainerAttached(HWND owner, HWND behaviorWindow) {
  return PostMessageA(owner, QORMessageId(QORMsg::AttachedContainer), reinterpret_cast<WPARAM>(behaviorWindow), 0) !=
         FALSE;
}

void QORContainerDocumentReady(QORContainerBehavior* behavior) {
  behavior->documentReady = true;
  // The exchange clears the waiting owner as it is read, so one deferred message is posted again
  // once.
  if (HWND owner = std::exchange(behavior->attachWaiting, nullptr); owner != nullptr)
    QORPostContainerAttached(owner, behavior->window);
}

// Looks the window up afresh, because the behaviour may have been detached while the message was
// queued; that case returns 1. A return of 0 means deferred, and if several owners ask before the
// document is ready, the last one is remembered.
LRESULT QORContainerAttachedMessage(HWND owner, WPARAM wParam, LPARAM) {
  QORContainerBehavior* behavior = QORContainerBehaviorOfWindow(reinterpret_cast<HWND>(wParam));
  if (behavior == nullptr) return 1;
  if (!behavior->documentReady) {
    // The document's ready notice posts it again.
    behavior->attachWaiting = owner;
    return 0;
  }
  return ContainerInterfaceReady(behavior);
}
