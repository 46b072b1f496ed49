// Element event sinks: connecting a sink to its element's connection point,
// and what a behaviour's element sink does with each element event.
#include "htmlhost/behaviors/behavior_events.h"

#include "core/diag.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_autosize.h"
#include "htmlhost/behaviors/behavior_control_host.h"
#include "htmlhost/behaviors/behavior_hosted.h"
#include "htmlhost/behaviors/behavior_snap.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "htmlhost/behaviors/delayed_mouse_up.h"
#include "htmlhost/browser/loader_text.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/calls/dispatch_property.h"
#include "htmlhost/members/dialog_members.h"
#include "ui/container_record.h"
#include "ui/keyboard_input.h"
#include "ui/skin/skin.h"

#include <plat/clock.h>
#include <plat/crt.h>
#include <plat/heap.h>
#include <plat/user.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <utility>

// ---- connecting ----

CBaseEventSink::~CBaseEventSink() { DisconnectEventSink(this); }

// Besides IUnknown and IDispatch the sink answers the event interface it was connected for, since
// a connection point commonly asks its sink for exactly that id. The events still arrive through
// the one IDispatch.
HRESULT CBaseEventSink::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The GUID_NULL test keeps a sink without a stored interface id from matching a request for the
  // null id. A refused request leaves the out pointer null, set just above.
  if (riid != IID_IUnknown && riid != IID_IDispatch && !(iid_ != GUID_NULL && riid == iid_)) return E_NOINTERFACE;
  *out = static_cast<IDispatch*>(this);
  AddRef();
  return S_OK;
}

ULONG CBaseEventSink::AddRef() { return static_cast<ULONG>(++refs_); }

// The count is copied to a local because the object may be gone after the delete. Deleting runs
// the destructor, which disconnects the sink and gives back its source and owner.
ULONG CBaseEventSink::Release() {
  const LONG left = --refs_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CBaseEventSink::GetTypeInfoCount(UINT* count) {
  if (count) *count = 0;
  return S_OK;
}
HRESULT CBaseEventSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}
// Names are never looked up on a sink: the source calls Invoke with the event's dispatch id
// directly.
HRESULT CBaseEventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

namespace behavior_events {
namespace {

// The connection point of the source's default source interface, with that
// interface's id; null when the source lacks any of the steps.
IConnectionPoint* DefaultSourcePoint(IDispatch* source, IID* iid) {
  // The way to the point is QueryInterface for the container, then the class info for the default
  // source interface id, then a lookup of that id in the container. The id may be filled in even
  // when the lookup fails, so a caller should use it only with a non-null point. The returned
  // point carries a reference the caller releases.
  IConnectionPointContainer* container = nullptr;
  if (FAILED(source->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container))) ||
      !container)
    return nullptr;
  IProvideClassInfo2* info = nullptr;
  IConnectionPoint* point = nullptr;
  if (SUCCEEDED(source->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info))) && info) {
    if (SUCCEEDED(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, iid)) &&
        FAILED(container->FindConnectionPoint(*iid, &point)))
      point = nullptr;
    info->Release();
  }
  container->Release();
  return point;
}

}  // namespace
}  // namespace behavior_events

namespace bevents = behavior_events;

// Binds a sink to one source for its connected life. The source and the optional owner are
// referenced before anything can fail, so a false answer from the later steps leaves the sink
// holding both; DisconnectEventSink or the sink's destructor gives them back. Only the argument
// check on the first line fails without taking a reference.
bool ConnectEventSink(IUnknown* owner, CBaseEventSink* sink, IDispatch* source) {
  // A sink that already has a source is refused, so a second connect cannot overwrite the stored
  // pointers and cookie and lose their references. Disconnect first to use it again.
  if (!sink || !source || sink->source_) return false;
  source->AddRef();
  sink->source_ = source;
  if (owner) owner->AddRef();
  sink->owner_ = owner;
  IID iid = GUID_NULL;
  IConnectionPoint* point = bevents::DefaultSourcePoint(source, &iid);
  if (!point) return false;
  // The id must be stored before Advise: the point may query the sink for this interface during
  // that call, and QueryInterface answers it only from here on.
  sink->iid_ = iid;
  DWORD cookie = 0;
  // Zero stands for not advised, so a failed Advise is recorded as 0 and DisconnectEventSink then
  // skips Unadvise.
  if (FAILED(point->Advise(static_cast<IDispatch*>(sink), &cookie))) cookie = 0;
  point->Release();
  sink->cookie_ = cookie;
  return cookie != 0;
}

// An advised source holds a reference on the sink while the sink holds one on the source, a cycle
// that reference counting alone does not end. This call breaks it. Calling it again, or on a sink
// that was never connected, does nothing.
void DisconnectEventSink(CBaseEventSink* sink) {
  if (!sink || !sink->source_) return;
  // The fields are emptied before any outside call. Unadvise can drop the last reference to the
  // sink, whose destructor comes back here; it then finds no source and returns. From this point
  // on only the locals are used, as the sink itself may already be deleted.
  IDispatch* source = std::exchange(sink->source_, nullptr);
  IUnknown* owner = std::exchange(sink->owner_, nullptr);
  const DWORD cookie = std::exchange(sink->cookie_, 0);
  if (cookie != 0) {
    IID iid = GUID_NULL;
    // The sink keeps no pointer to the connection point, so the point is looked up again from the
    // source. If it can no longer be found, the references below are still released.
    if (IConnectionPoint* point = bevents::DefaultSourcePoint(source, &iid)) {
      point->Unadvise(cookie);
      point->Release();
    }
  }
  source->Release();
  if (owner) owner->Release();
}

// Stops an event in three ways: cancelBubble true keeps it from parent elements, returnValue false
// suppresses the default action, and the handler's own result becomes false. Either argument may
// be null, and a property the event object lacks is skipped.
void CancelEventObject(IDispatch* event, VARIANT* result) {
  if (event) {
    VARIANT yes;
    yes.vt = VT_BOOL;
    yes.boolVal = VARIANT_TRUE;
    VARIANT no;
    no.vt = VT_BOOL;
    no.boolVal = VARIANT_FALSE;
    LPOLESTR names[1] = {const_cast<LPOLESTR>(u"cancelBubble")};
    DISPID id = DISPID_UNKNOWN;
    // A property put passes its value as an argument named DISPID_PROPERTYPUT, hence one argument
    // and one named argument in both calls below.
    DISPID put = DISPID_PROPERTYPUT;
    if (SUCCEEDED(event->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) {
      DISPPARAMS p{&yes, &put, 1, 1};
      event->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
    }
    names[0] = const_cast<LPOLESTR>(u"returnValue");
    if (SUCCEEDED(event->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) {
      DISPPARAMS p{&no, &put, 1, 1};
      event->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
    }
  }
  if (result) {
    // Whatever the result held is freed first, so the caller must pass an initialised variant.
    VariantClear(result);
    result->vt = VT_BOOL;
    result->boolVal = VARIANT_FALSE;
  }
}

// ---- the element sink ----

namespace behavior_events {
namespace {

// Reads a property as ANSI text. A missing property, one that is not a string, or a failed
// conversion gives the empty string, so callers cannot tell these from a property that is really
// empty.
std::string TextProperty(IDispatch* object, const char16_t* name) {
  VARIANT v;
  std::string text;
  if (GetDispatchProperty(object, name, &v) && v.vt == VT_BSTR && v.bstrVal) {
    char* a = WideToAnsi(v.bstrVal, 0);
    if (a) text = a;
    // WideToAnsi hands back a process heap block that the caller frees, here after the text has
    // been copied.
    HeapFree(GetProcessHeap(), 0, a);
  }
  VariantClear(&v);
  return text;
}

// The "HTML Inspector" line about the event's source element, posted to the
// debug output window while one is open: the element's tag, id and class,
// the behaviour's type, Skiff class text and document.
void PostInspectorLine(const CQORElementBehavior* behavior, IDispatch* event) {
  // The window is checked before any property is read, because this runs on mouse moves and each
  // read is a dispatch call into the page.
  const HWND window = QORDebugWindow();
  if (!window) return;
  std::string tag, id, className;
  VARIANT v;
  if (GetDispatchProperty(event, u"srcElement", &v)) {
    if (IDispatch* source = TakeVariantDispatch(&v)) {
      tag = TextProperty(source, u"tagName");
      id = TextProperty(source, u"id");
      className = TextProperty(source, u"className");
      source->Release();
    }
  }
  VariantClear(&v);
  const std::string& skiff = behavior->SkiffClassText();
  const std::string& url = behavior->DocumentUrl();
  PostTextMessage(0, nullptr, window, 0,
                  "HTML Inspector: Tag: \"%s\", Type: %d, Id: \"%s\", Class: \"%s\", Locale: \"%s\", Source: \"%s\"",
                  tag.c_str(), static_cast<int>(behavior->TypeId()), id.c_str(), className.c_str(),
                  skiff.empty() ? "HDC não definido." : skiff.c_str(), url.empty() ? "Source não encontrado." : url.c_str());
}

// The current event: the argument the element passed, else its document
// window's event object (one reference); null when there is none.
IDispatch* CurrentEvent(IDispatch* element, const DISPPARAMS* params) {
  // Dispatch arguments are stored in reverse order, so the element's first argument is the last
  // array entry. With cArgs 1 that is rgvarg[0], with cArgs 2 it is rgvarg[1].
  if (params && params->cArgs >= 1 && params->rgvarg) {
    const VARIANT& a = params->rgvarg[params->cArgs - 1];
    if (a.vt == VT_DISPATCH && a.pdispVal) {
      // The argument belongs to the caller, so a reference is added; the result then has the same
      // ownership as the one taken from the window below.
      a.pdispVal->AddRef();
      return a.pdispVal;
    }
  }
  VARIANT document;
  IDispatch* event = nullptr;
  if (GetDispatchProperty(element, u"document", &document) && document.vt == VT_DISPATCH && document.pdispVal) {
    VARIANT window;
    if (GetDispatchProperty(document.pdispVal, u"parentWindow", &window) && window.vt == VT_DISPATCH &&
        window.pdispVal) {
      VARIANT ev;
      if (GetDispatchProperty(window.pdispVal, u"event", &ev)) event = TakeVariantDispatch(&ev);
      VariantClear(&ev);
    }
    VariantClear(&window);
  }
  VariantClear(&document);
  return event;
}

// The low 16 bits of the state word hold the mouse state: 0 for none, 1 for hover, 2 for pressed.
// The upper bits are flags and are kept, so 0x00010001 with state 2 becomes 0x00010002. The skin's
// own state word gets the same change, because the layer hover code reads its state record from
// there.
void SetMouseState(CQORElementBehavior* behavior, DWORD state) {
  auto& s = behavior->EventState();
  s.stateWord = (s.stateWord & ~0xFFFFu) | state;
  if (QORBASESKIN* skin = behavior->Skin().get()) skin->state = (skin->state & ~0xFFFFu) | state;
}

// Sets or clears one flag in both the behaviour's word and the skin's, leaving the other bits
// alone. The two must change together, or the skin would be read by a state the behaviour no
// longer has.
void SetStateBit(CQORElementBehavior* behavior, DWORD bit, bool on) {
  auto& s = behavior->EventState();
  s.stateWord = on ? (s.stateWord | bit) : (s.stateWord & ~bit);
  if (QORBASESKIN* skin = behavior->Skin().get()) skin->state = on ? (skin->state | bit) : (skin->state & ~bit);
}

// The disabled state is kept twice: the boolean is what the event handling tests, the state bit is
// what the skin sees. Changing it through this function keeps them equal.
void SetDisabled(CQORElementBehavior* behavior, bool disabled) {
  behavior->EventState().disabled = disabled;
  SetStateBit(behavior, kBehaviorStateDisabled, disabled);
}

// Whether the browser of the behaviour's container is being activated.
bool Activating(CQORElementBehavior* behavior) {
  const auto& c = behavior->Container();
  return c.HasObject() && c->window && IsIEServerActivating(c->window);
}

bool MarkActivated(CQORElementBehavior* behavior) {
  const auto& c = behavior->Container();
  return c.HasObject() && c->window && MarkIEServerActivating(c->window);
}

// ---- the events ----

void DoubleClick(CQORElementBehavior* behavior, IDispatch* element) {
  // A double click is handed on as a second press and release. The fired onmousedown can reach
  // MouseDown through the sink and arm the pressed flag again, which the delayed onmouseup then
  // uses up in MouseUp.
  QORFireElementEvent(element, u"onmousedown", nullptr, nullptr, nullptr);
  // Its "onmouseup" follows 10 ms later.
  StartDelayedMouseUp(behavior->BrowserWindow(), element, 10);
}

// The checks run in a fixed order: browser activation, scroll bar, click protection, disabled
// state. A release that passes them all updates the look and, when a press was armed, fires the
// behaviour's onclick.
void MouseUp(CQORElementBehavior* behavior, IDispatch* element, IDispatch* event, VARIANT* result) {
  auto& s = behavior->EventState();
  if (Activating(behavior)) {
    MarkActivated(behavior);
    CancelEventObject(event, result);
    return;
  }
  // This comes before the protection and disabled checks so that a drag ends and the capture is
  // released even if the bar was disabled in the meantime. A dragY of -1 means no drag.
  if (behavior->TypeId() == kBehaviorScrollBar) {
    CallDispatchMethod(element, u"releaseCapture", {}, nullptr);
    s.dragX = -1;
    s.dragY = -1;
    return;
  }
  // The latch is set by an earlier accepted release under the value -1. It holds until a release
  // that completes no click gets through, or until the ProtectAgainstAccidentalClick property
  // changes.
  if (s.protectLatch) {
    LogPrint("*** Protected Against Accidental Click: [ONCE] %08X - Id: \"%s\"", static_cast<unsigned>(behavior->Id()),
             behavior->ElementId().c_str());
    CancelEventObject(event, result);
    return;
  }
  if (s.disabled) {
    CancelEventObject(event, result);
    return;
  }
  // The value -1 allows one click and then latches; a positive value is a minimum gap in
  // milliseconds; other values protect nothing. With 500 and an accepted release at tick 1000, a
  // release at 1300 is cancelled and one at 1500 is accepted. A cancelled release does not move
  // lastClickTick, so it does not lengthen the wait.
  const LONG protect = GetStyleNumber(element, "ProtectAgainstAccidentalClick", 0);
  if (protect == -1) {
    s.protectLatch = true;
  } else if (protect > 0 && s.lastClickTick != 0 && GetElapsedTicks(s.lastClickTick) < static_cast<DWORD>(protect)) {
    LogPrint("*** Protected Against Accidental Click: [TIMEOUT] %08X - Id: \"%s\", Timeout: %d",
             static_cast<unsigned>(behavior->Id()), behavior->ElementId().c_str(), static_cast<int>(protect));
    CancelEventObject(event, result);
    return;
  }
  s.lastClickTick = GetTickCount();
  if (s.lastClickTick == 0) s.lastClickTick = 1;  // 0 stands for no click yet

  // Once the button is up, the look depends on where the pointer is. Inside the element an
  // onmouseover is fired, which can bring the hover look back through the sink; outside, the hover
  // is cleared here.
  if (behavior->EventMask() & 0x080) {
    const LONG x = GetDispatchLong(event, u"clientX", -1);
    const LONG y = GetDispatchLong(event, u"clientY", -1);
    bool inside = false;
    VARIANT box;
    VariantInit(&box);
    if (SUCCEEDED(CallDispatchMethod(element, u"getBoundingClientRect", {}, &box)) && box.vt == VT_DISPATCH &&
        box.pdispVal) {
      const LONG left = GetDispatchLong(box.pdispVal, u"left", 0);
      const LONG top = GetDispatchLong(box.pdispVal, u"top", 0);
      const LONG right = GetDispatchLong(box.pdispVal, u"right", 0);
      const LONG bottom = GetDispatchLong(box.pdispVal, u"bottom", 0);
      // The right and bottom edges are outside: a box from 10 to 50 contains 10 and 49 but not 50.
      // Without a rectangle the pointer counts as outside.
      inside = x >= left && x < right && y >= top && y < bottom;
    }
    VariantClear(&box);
    if (inside) {
      QORFireElementEvent(element, u"onmouseover", nullptr, nullptr, nullptr);
    } else {
      s.hover = false;
      SetMouseState(behavior, 0);
      behavior->Invalidate();
    }
  }
  // The flag is taken and cleared before onclick is fired, so one press gives at most one click. A
  // release whose press was not seen here, or one made with another button, falls through to the
  // end.
  const bool pressed = s.pressed;
  s.pressed = false;
  if (pressed && GetDispatchLong(event, u"button", 0) == 1) {
    ReadUnselectable(element);
    IElementBehaviorSiteOM* site = behavior->SiteOM();
    if (site) {
      const std::string layer = HotSkinLayerName(behavior);
      // A hot skin layer's name travels with the click as QOREventData, so the page can tell which
      // part of the skin was hit. Without one the event is fired with no extra data.
      if (layer.empty()) {
        QORFireBehaviorEvent(static_cast<IElementBehavior*>(behavior), site, u"onclick", QORBEHAVIOREVENT_ASYNC,
                             nullptr, nullptr, nullptr);
      } else {
        VARIANT data;
        VariantInit(&data);
        VariantFromString(layer.c_str(), &data);
        QORFireBehaviorEvent(static_cast<IElementBehavior*>(behavior), site, u"onclick", QORBEHAVIOREVENT_ASYNC,
                             u"QOREventData", &data, nullptr);
        VariantClear(&data);
      }
    }
    return;
  }
  // This release completed no click, so a latch set above in this same call is taken back and the
  // single permitted click stays available.
  s.protectLatch = false;
}

void ScrollBy(IDispatch* element, LONG delta) {
  if (delta == 0) return;
  // The sum is made in 64 bits and clamped to the LONG range, since scrollTop plus a large delta
  // could overflow 32 bits.
  const long long now = static_cast<long long>(GetDispatchLong(element, u"scrollTop", 0)) + delta;
  VARIANT v = LongVariant(static_cast<LONG>(now < INT_MIN ? INT_MIN : now > INT_MAX ? INT_MAX : now));
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"scrollTop")};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(element->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return;
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS p{&v, &put, 1, 1};
  element->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
}

// A press on a painted scroll bar: above the thumb a tenth of the client
// height up, below it a tenth down, on it the start of a drag (the mouse
// captured for the element).
void ScrollBarPress(CQORElementBehavior* behavior, IDispatch* element, IDispatch* event) {
  const LONG clientHeight = GetDispatchLong(element, u"clientHeight", 0);
  const LONG scrollHeight = GetDispatchLong(element, u"scrollHeight", 0);
  const LONG x = GetDispatchLong(event, u"clientX", -1);
  const LONG y = GetDispatchLong(event, u"clientY", -1);
  // Content that fits its client area has nothing to scroll. A coordinate of -1 is the fallback
  // for one that could not be read.
  if (clientHeight <= 0 || clientHeight >= scrollHeight || x < 0 || y < 0) return;
  const double ratio = static_cast<double>(clientHeight) / scrollHeight;
  const LONG scrollTop = GetDispatchLong(element, u"scrollTop", 0);
  // Traced with client height 200, scroll height 1000, scrollTop 100 and offset top 50: the ratio
  // is 0.2, the thumb starts at 50 + 100 + 20 = 170 and is 40 long. A press at 169 scrolls up by
  // 20, one from 170 to 209 starts a drag, and one at 210 scrolls down by 20.
  const double start = GetElementOffsetSums(element).top + scrollTop + scrollTop * ratio;
  double length = clientHeight * ratio;
  // Very long content would shrink the thumb to almost nothing, so it keeps at least 10 pixels to
  // grab.
  if (length < 10) length = 10;
  const LONG step = clientHeight / 10;
  if (y < start) {
    ScrollBy(element, -step);
  } else if (y < start + length) {
    auto& s = behavior->EventState();
    s.dragX = x;
    s.dragY = y;
    CallDispatchMethod(element, u"setCapture", {}, nullptr);
  } else {
    ScrollBy(element, step);
  }
}

// A drag of the scroll bar's thumb follows the mouse: on the painted bar
// (the right 8 pixels) scaled to the content, elsewhere one to one.
void ScrollBarDrag(CQORElementBehavior* behavior, IDispatch* element, IDispatch* event) {
  auto& s = behavior->EventState();
  if (s.dragY < 0) return;
  const LONG y = GetDispatchLong(event, u"clientY", -1);
  // An unreadable position leaves dragY as it was, so the next good move covers the whole
  // distance.
  if (y < 0 || y == s.dragY) return;
  long long delta = static_cast<long long>(y) - s.dragY;
  const ElementOffsetSums box = GetElementOffsetSums(element);
  // The test uses the x of the press, not of the current move, so a drag keeps its scaling when
  // the mouse drifts sideways off the bar.
  if (s.dragX > box.left + box.width - 8) {
    const LONG clientHeight = GetDispatchLong(element, u"clientHeight", 0);
    // With client height 200 and scroll height 1000, a move of 3 pixels scrolls the content by 15.
    // The multiplication comes first to keep the precision that integer division would lose.
    if (clientHeight > 0) delta = delta * GetDispatchLong(element, u"scrollHeight", 0) / clientHeight;
  }
  ScrollBy(element, static_cast<LONG>(delta < INT_MIN ? INT_MIN : delta > INT_MAX ? INT_MAX : delta));
  // Each move is measured from the previous one, so the position must advance after every scroll.
  s.dragY = y;
}

// Arms the click that MouseUp completes. Unlike there, the disabled check comes before the scroll
// bar, so a disabled bar starts no drag.
void MouseDown(CQORElementBehavior* behavior, IDispatch* element, IDispatch* event, VARIANT* result) {
  auto& s = behavior->EventState();
  if (Activating(behavior)) {
    MarkActivated(behavior);
    CancelEventObject(event, result);
    return;
  }
  if (s.disabled) {
    CancelEventObject(event, result);
    return;
  }
  if (behavior->TypeId() == kBehaviorScrollBar) {
    ScrollBarPress(behavior, element, event);
    return;
  }
  if (behavior->EventMask() & 0x040) {
    s.pressed = true;
    SetMouseState(behavior, 2);
    behavior->Invalidate();
  }
}

bool SameName(const std::string& a, const char* b) { return _stricmp(a.c_str(), b) == 0; }

// Shows or hides the behaviour's own window by its element's new state
// (placed first when shown), then every window of the container by its own
// element's.
void ApplyShown(CQORElementBehavior* behavior, IDispatch* element, bool shown) {
  // The window handle is tested with IsWindow because the window may have been destroyed while the
  // behaviour still holds its handle.
  const HWND own = behavior->Window();
  if (own && IsWindow(own)) {
    if (shown) PlaceBehaviorWindow(own, element, true);
    ShowBehaviorWindow(shown, own);
  }
  PlaceContainerBehaviorWindows(behavior->Container(), true);
}

// The target's computed visibility or display, written into the snapped
// owner's style.
void MirrorVisibility(CQORElementBehavior* snap, IDispatch* target, bool visibility) {
  if (!snap->Snap().linked) return;
  CQORElementBehavior* owner = CQORElementBehavior::FromId(snap->Snap().partner);
  if (!owner) return;
  IDispatch* element = owner->Element();
  // The element was fetched with a reference of its own, so the owner can be released before the
  // element is used.
  owner->Release();
  if (!element) return;
  const std::string text = visibility ? GetCurrentVisibility(target) : GetCurrentDisplay(target);
  VARIANT styleValue;
  IDispatch* style = nullptr;
  if (GetDispatchProperty(element, u"style", &styleValue)) style = TakeVariantDispatch(&styleValue);
  VariantClear(&styleValue);
  if (style) {
    // Visibility and display values are plain ASCII keywords, so widening them character by
    // character is enough.
    const std::u16string wide(text.begin(), text.end());
    LPOLESTR names[1] = {const_cast<LPOLESTR>(visibility ? u"visibility" : u"display")};
    DISPID id = DISPID_UNKNOWN;
    if (SUCCEEDED(style->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) {
      VARIANT v = TextVariant(wide.c_str());
      DISPID put = DISPID_PROPERTYPUT;
      DISPPARAMS p{&v, &put, 1, 1};
      style->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &p, nullptr, nullptr, nullptr);
      VariantClear(&v);
    }
    style->Release();
  }
  element->Release();
}

// A new label: with a skin it becomes the skin's label text (the text the
// skin draws over the element) and the element is sized to it in the skin's
// label font; without one, in the default font. The element repaints.
void ApplyLabel(CQORElementBehavior* behavior, IDispatch* element, const std::string& label,
                const std::string& variant) {
  std::string face = GetDefaultFontName();
  LONG size = GetDefaultFontSize();
  LONG weight = 400;
  if (QORBASESKIN* skin = behavior->Skin().get()) {
    // The text and the font are read and written under the skin's lock. The font name is copied
    // into a local string, so nothing points into the skin once the lock is left, and the sizing
    // below runs outside it.
    EnterCriticalSection(&skin->lock);
    skin->label.text.Assign(label.c_str());
    skin->ownerText.Assign(label.c_str());
    // The label's own font, else the one the skin draws its text in.
    const SkinFont* font = skin->label.area.hasFont != 0 ? &skin->label.area.font : &skin->titleFont;
    if (*font->face.c_str() != '\0') face = font->face.c_str();
    if (font->height > 0) size = font->height;
    if (font->weight > 0) weight = font->weight;
    LeaveCriticalSection(&skin->lock);
  }
  ReadAutoSize(behavior, element, label, face.c_str(), size, weight, variant.c_str());
  behavior->Invalidate();
}

// The property name is put through several separate chains, not one: visibility, class and style
// words first, then properties tied to the behaviour's type, then general ones, then the types
// that restyle on any change. One change may act in more than one of them.
void PropertyChange(CQORElementBehavior* behavior, IDispatch* element, IDispatch* event) {
  auto& s = behavior->EventState();
  const std::string name = TextProperty(event, u"propertyName");
  // Size changes end here, before the later steps, so they neither read a tree's styles again nor
  // mark any styles dirty.
  if (SameName(name, "style.width") || SameName(name, "style.height")) return;
  const LONG type = behavior->TypeId();
  if (SameName(name, "style.visibility") || SameName(name, "style.display")) {
    // Visibility must equal "visible" to count as shown, while display only has to differ from
    // "none".
    const bool shown = SameName(name, "style.visibility")
                           ? _stricmp(GetCurrentVisibility(element).c_str(), "visible") == 0
                           : _stricmp(GetCurrentDisplay(element).c_str(), "none") != 0;
    if (type == kBehaviorSnap) {
      MirrorVisibility(behavior, element, SameName(name, "style.visibility"));
    } else {
      // An element whose own style shows it can still sit inside a hidden parent, so the window
      // appears only when the whole chain above is shown too.
      ApplyShown(behavior, element, shown && IsElementShownInTree(element));
    }
  } else if (SameName(name, "className") || SameName(name, "style.className")) {
    behavior->Restart(element);
  } else {
    std::string css;
    if (!StylePropertyToCssName(name.c_str(), &css)) css = name;
    std::string variant;
    {
      char* a = WideToAnsi(behavior->Variant().c_str(), 0);
      if (a) variant = a;
      HeapFree(GetProcessHeap(), 0, a);
    }
    // The words below are compared without the variant's prefix, so a plain property and its
    // variant form lead to the same branch.
    const std::string word = StripStylePropertyPrefix(css.c_str(), variant.c_str());
    if (word == "skiff-class") {
      behavior->Restart(element);
    } else if (word == "z-order") {
      behavior->ReadZOrder(element);
    } else if (word == "image-file") {
      behavior->MarkStylesDirty();
    } else if (word == "label") {
      const std::string label =
          GetStyleString(element, name.rfind("style.", 0) == 0 ? name.c_str() + 6 : name.c_str(), "");
      ApplyLabel(behavior, element, label, variant);
    }
  }

  if ((type == kBehaviorRadioButton || type == kBehaviorCheckBox) && SameName(name, "checked")) {
    ReadInputCheckedState(element, behavior);
    // The skin's look follows at the next pass.
    behavior->MarkStylesDirty();
  } else if (type == kBehaviorAnimatedImage && SameName(name, "OnStopGoToFrame")) {
    if (MotionRecord* motion = behavior->Motion()) {
      // Without a value the stop frame is -1, meaning none. A stopped animation jumps to the new
      // frame at once; a playing one only has the frame recorded.
      motion->stopFrame = GetStyleNumber(element, "OnStopGoToFrame", -1);
      if (!motion->playing && motion->stopFrame >= 0) {
        motion->currentFrame = motion->stopFrame;
        behavior->Invalidate();
      }
    }
  } else if (type == kBehaviorImage && SameName(name, "imageOffsetTop")) {
    behavior->MarkStylesDirty();
  } else if (type == kBehaviorTreeView) {
    BehaviorControlHostApplyStyles(behavior, element);
  }

  if (SameName(name, "DrawEnabled") || SameName(name, "style.DrawEnabled")) {
    // The current value is the fallback, so a property that cannot be read changes nothing. Blink
    // below falls back to false instead.
    s.drawEnabled = GetStyleBool(element, "DrawEnabled", s.drawEnabled);
    behavior->Invalidate();
  } else if (SameName(name, "qorWindowClass") || SameName(name, "style.qorWindowClass")) {
    ApplyBehaviorWindowClass(behavior->Container(), element);
    behavior->MarkStylesDirty();
  } else if (SameName(name, "QORForceState") || SameName(name, "style.QORForceState")) {
    behavior->SetForcedState(GetStyleNumber(element, "QORForceState", behavior->ForcedState()));
    behavior->Invalidate();
  } else if (SameName(name, "QORDisabled") || SameName(name, "style.QORDisabled")) {
    SetDisabled(behavior, GetStyleBool(element, "QORDisabled", s.disabled));
    behavior->Invalidate();
  } else if (SameName(name, "blink") || SameName(name, "style.blink")) {
    s.blink = GetStyleBool(element, "blink", false);
    behavior->Invalidate();
  } else if (SameName(name, "EmptyText") || SameName(name, "style.EmptyText") || SameName(name, "EmptyTextEnabled") ||
             SameName(name, "style.m_szEmptyText") || SameName(name, "qorLabel") || SameName(name, "style.qorLabel")) {
    behavior->MarkStylesDirty();
  } else if (SameName(name, "ProtectAgainstAccidentalClick") ||
             SameName(name, "style.ProtectAgainstAccidentalClick")) {
    // Any change of the protection property releases the latch, which lets a page allow one more
    // click by setting it again.
    s.protectLatch = false;
  }

  if (type == kBehaviorSnap && (SameName(name, "SnapParent") || SameName(name, "Snap"))) LayoutSnap(behavior, element);
  if (type == kBehaviorParseInnerText) behavior->ReExpandInnerText(element);

  // These types mark their styles dirty after any property change that gets this far, whatever its
  // name.
  switch (type) {
    case kBehaviorBkColor:
    case kBehaviorText:
    case kBehaviorRadioButton:
    case kBehaviorCheckBox:
    case kBehaviorRoundRect:
    case kBehaviorAudioMeter:
    case kBehaviorAudioScope:
      behavior->MarkStylesDirty();
      break;
    default:
      break;
  }
}

}  // namespace
}  // namespace behavior_events

HRESULT CBehaviorEventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                   UINT*) {
  // A disconnected sink has no owner, so a late event is ignored. S_OK is returned on every path:
  // the source never sees a failure from here.
  IUnknown* owner = Owner();
  if (!owner) return S_OK;
  IElementBehavior* face = nullptr;
  // This reference keeps the behaviour alive to the end of the call, even if a handler fired from
  // here disconnects the sink and drops the owner. The event state reference below depends on it.
  if (FAILED(owner->QueryInterface(IID_IElementBehavior, reinterpret_cast<void**>(&face))) || !face) return S_OK;
  // The factory's behaviours are the only owners of this sink.
  auto* behavior = static_cast<CQORElementBehavior*>(face);
  IDispatch* element = behavior->Element();
  IDispatch* event = element ? bevents::CurrentEvent(element, params) : nullptr;
  // Both objects are needed by the cases below, so a missing one ends the call, releasing what was
  // already taken.
  if (!element || !event) {
    if (element) element->Release();
    face->Release();
    return S_OK;
  }
  auto& s = behavior->EventState();
  // Each bit turns on the normal handling of one kind of event, for example 0x010 for mouse over
  // and 0x040 for mouse down. Cancelling for a disabled behaviour or an activating browser is
  // tested apart from the mask, so it works with the bit clear.
  const LONG mask = behavior->EventMask();
  switch (id) {
    case kElementEventSubmit:
      if (behavior->TakeSubmit()) behavior->ReportSubmit(element);
      break;
    case kElementEventScroll:
    case kElementEventResize:
    case kElementEventMove:
      // A snap behaviour lays out its partner again; the others move their own window and then
      // those of the container. The event is kept from bubbling, but its default action is left
      // alone.
      if (mask & 0x200) {
        if (behavior->TypeId() == kBehaviorSnap) {
          SnapRelayout(behavior, element);
        } else {
          PlaceBehaviorWindow(behavior->Window(), element, false);
          PlaceContainerBehaviorWindows(behavior->Container(), false);
        }
        PutDispatchProperty(event, u"cancelBubble", BoolVariant(true));
      }
      break;
    case kElementEventBlur:
      if (mask & 0x004) {
        bevents::SetStateBit(behavior, kBehaviorStateFocused, false);
        behavior->Invalidate();
      }
      break;
    case kElementEventFocus:
      if (s.disabled) {
        CancelEventObject(event, result);
      } else if (mask & 0x002) {
        bevents::SetStateBit(behavior, kBehaviorStateFocused, true);
        const HWND own = behavior->Window();
        if (own && IsWindow(own)) SetFocusSelectAll(own);
        behavior->Invalidate();
      }
      break;
    case kElementEventMouseOver:
      if (bevents::Activating(behavior)) {
        CancelEventObject(event, result);
      } else if (mask & 0x010) {
        // Coming back over the bar with the left button up means the release happened elsewhere,
        // so the drag is dropped. The high bit of GetKeyState is set while the key is down.
        if (behavior->TypeId() == kBehaviorScrollBar && !(GetKeyState(VK_LBUTTON) & 0x8000)) {
          s.dragX = -1;
          s.dragY = -1;
        }
        s.hover = true;
        bevents::SetMouseState(behavior, 1);
        behavior->Invalidate();
      }
      break;
    case kElementEventMouseOut:
      if (bevents::Activating(behavior)) {
        CancelEventObject(event, result);
      } else if (behavior->TypeId() == kBehaviorScrollBar && (GetKeyState(VK_LBUTTON) & 0x8000)) {
        // a drag of the bar goes on outside it
      } else if (mask & 0x020) {
        s.hover = false;
        bevents::SetMouseState(behavior, 0);
        behavior->Invalidate();
      }
      break;
    case kElementEventPropertyChange:
      if (mask & 0x001) {
        bevents::PropertyChange(behavior, element, event);
        PutDispatchProperty(event, u"cancelBubble", BoolVariant(true));
      }
      break;
    case kElementEventMouseUp:
      bevents::MouseUp(behavior, element, event, result);
      break;
    case kElementEventMouseMove:
      if (bevents::Activating(behavior)) {
        CancelEventObject(event, result);
        break;
      }
      bevents::PostInspectorLine(behavior, event);
      // The scroll bar is tested before the mask, so its drag works without the mouse move bit.
      // The fallback of -1 for the offsets lies outside the element's own area.
      if (behavior->TypeId() == kBehaviorScrollBar)
        bevents::ScrollBarDrag(behavior, element, event);
      else if (mask & 0x008)
        UpdateLayerHover(behavior, element, GetDispatchLong(event, u"offsetX", -1),
                         GetDispatchLong(event, u"offsetY", -1));
      break;
    case kElementEventMouseDown:
      bevents::MouseDown(behavior, element, event, result);
      break;
    case kElementEventDblClick:
      // The event is cancelled in every case, but the second press and release are made only for
      // an enabled behaviour in a browser that is not being activated.
      if (!bevents::Activating(behavior) && !s.disabled) bevents::DoubleClick(behavior, element);
      CancelEventObject(event, result);
      break;
    case kElementEventClick:
      if (bevents::Activating(behavior) || s.disabled) CancelEventObject(event, result);
      break;
    case kElementEventKeyDown:
    case kElementEventKeyPress:
    case kElementEventKeyUp:
      if (s.disabled) CancelEventObject(event, result);
      break;
    default:
      break;
  }
  event->Release();
  element->Release();
  face->Release();
  return S_OK;
}

// Moves the hover to the layer under the point and repaints only the layers whose hover changed.
// The answer is true on every path, including those with nothing to do.
bool UpdateLayerHover(CQORElementBehavior* behavior, IDispatch* element, LONG x, LONG y) {
  if (!behavior || !element || !behavior->Skin().HasObject()) return true;
  QORBASESKIN* skin = behavior->Skin().get();
  const SkinStateSet* set = SkinGetStateRecord(skin->currentStateSet, skin, skin->state);
  if (!set) return true;
  // The layer count is capped at the size of the fixed arrays that the loops index.
  const LONG layers = std::min<LONG>(skin->layerCount, kSkinLayers);
  bool hovering = false;
  for (LONG i = 0; i < layers && !hovering; ++i) hovering = (set->flags[i] & kSetHit) != 0;
  // Without a layer that takes hits in the current state, the element's size is not read and no
  // hit test is made, which keeps plain mouse moves cheap.
  if (!hovering) return true;
  const LONG width = GetDispatchLong(element, u"offsetWidth", 0);
  const LONG height = GetDispatchLong(element, u"offsetHeight", 0);
  SkinHitTestLayers(skin, x, y, width, height, kSkinLayers, 1);
  IHTMLPaintSite* paint = behavior->PaintSite();
  for (LONG i = 0; i < layers; ++i) {
    SkinLayer& layer = skin->layers[i];
    if (!layer.mouseOverChanged) continue;
    // The hit test leaves this mark on changed layers; it is cleared here so the next move does
    // not repaint the same layer again.
    layer.mouseOverChanged = 0;
    // In the layer's padded rectangle, as the hit test and the painting place it.
    const RECT& pad = set->paddings[i];
    RECT place;
    SkinGetLayerPlacement(i, skin, pad.left, &place, pad.top, width - pad.right, height - pad.bottom);
    if (paint) paint->InvalidateRect(&place);
  }
  if (paint) paint->Release();
  return true;
}

std::string HotSkinLayerName(const CQORElementBehavior* behavior) {
  if (!behavior || !behavior->Skin().HasObject()) return std::string();
  const QORBASESKIN* skin = behavior->Skin().get();
  // Layer 0 and negative values count as no hot layer, so the name is empty and MouseUp fires
  // onclick without data. The upper bound keeps a stale index from reading past the layers in use.
  if (skin->hotLayer <= 0 || skin->hotLayer >= std::min<LONG>(skin->layerCount, kSkinLayers)) return std::string();
  return skin->layers[skin->hotLayer].name.c_str();
}
