// The element behaviour object: its life from construction through Init, the
// content-ready and document-ready notifications and Detach.
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_painter.h"

#include "core/helpers.h"
#include "core/log.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "core/vars.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/behaviors/behavior_container.h"
#include "htmlhost/behaviors/behavior_control_host.h"
#include "htmlhost/behaviors/behavior_events.h"
#include "htmlhost/behaviors/behavior_snap.h"
#include "htmlhost/container_control.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "htmlhost/calls/dispatch_property.h"
#include "htmlhost/browser/drag_drop.h"
#include "htmlhost/members/qorhs_skiff.h"
#include "htmlhost/behaviors/skiff_element.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "htmlhost/calls/sharing.h"
#include "script/dispatch.h"
#include "script/return_data.h"
#include "ui/container_record.h"
#include "startup/skiff.h"
#include "ui/skin/skin.h"
#include "ui/skin/skin_record_ops.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"

#include <plat/clock.h>
#include <plat/crt.h>
#include <plat/heap.h>
#include <plat/ids.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

namespace behavior_object {
namespace {

// Live behaviours by registry id. The lock also orders a look-up's AddRef
// against the last Release, so a found behaviour is never one being destroyed.
struct LiveBehaviors {
  std::mutex lock;
  // Ids start at 2: the value 1 of a container window's initialize property
  // is the container's own mark (it takes calls) and names no behaviour.
  plat::IdTable<CQORElementBehavior*> table{2, 0x7FFFFFFE};
  // Atomic because the destructor lowers it after Release has dropped the lock.
  std::atomic<LONG> count{0};
};

LiveBehaviors& Live() {
  // Left alive until the process ends, so that behaviours released during shutdown can still take
  // the lock and leave the table.
  static LiveBehaviors* live = new LiveBehaviors();
  return *live;
}

// Reads a property by name. The output is initialised first, so a caller may test its type and
// clear it even after a failure.
bool GetProperty(IDispatch* object, const char16_t* name, VARIANT* out) {
  VariantInit(out);
  if (!object) return false;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr));
}

// Strings are taken as they are and other types are not converted: a property that holds a number
// gives an empty text, like one that is missing.
std::string PropertyText(IDispatch* object, const char16_t* name) {
  VARIANT v;
  std::string text;
  if (GetProperty(object, name, &v) && v.vt == VT_BSTR && v.bstrVal) {
    char* a = WideToAnsi(v.bstrVal, 0);
    if (a) text = a;
    HeapFree(GetProcessHeap(), 0, a);
  }
  VariantClear(&v);
  return text;
}

// Narrows a wide text for the functions that take char strings; a failed conversion gives an empty
// text.
std::string VariantAnsi(const std::u16string& wide) {
  char* a = WideToAnsi(wide.c_str(), 0);
  std::string text = a ? a : "";
  HeapFree(GetProcessHeap(), 0, a);
  return text;
}

// Script member ids.
constexpr DISPID kMemberName = 600099;
// These ids go out through GetDispID and come back through InvokeEx. A hosted control or child
// container is asked first with the same number, so an id that it answers hides the built-in
// member.
constexpr DISPID kMemberRedraw = 600100;
constexpr DISPID kMemberForceState = 600101;
constexpr DISPID kMemberResetCache = 600107;
constexpr DISPID kMemberStateSet = 600110;
constexpr DISPID kMemberRegisterEvent = 600111;
constexpr DISPID kMemberFireEvent = 600112;
constexpr DISPID kMemberStartDragDrop = 600113;
constexpr DISPID kMemberLockInterface = 600114;
constexpr DISPID kMemberState = 600115;
constexpr DISPID kMemberEventsMask = 600200;
constexpr DISPID kMemberSkiffClass = 209;
// "QORPlay" and "QORStop" exist twice with different ids: the behaviour's type decides which pair
// a name leads to. On an animated image "QORPlay" is 600504, on an audio scope it is 600506.
constexpr DISPID kMemberMotionPlay = 600504;
constexpr DISPID kMemberMotionStop = 600505;
constexpr DISPID kMemberScopePlay = 600506;
constexpr DISPID kMemberScopeStop = 600507;

// The members; those with a type id are found only on behaviours of that type.
const struct {
  const char16_t* name;
  DISPID id;
  // 0 offers the member on behaviours of whatever type; another value limits it to that type.
  LONG type;
} kMembers[] = {
    {u"QORName", kMemberName, 0},
    {u"QORRedraw", kMemberRedraw, 0},
    {u"QORForceState", kMemberForceState, 0},
    {u"QORResetCache", kMemberResetCache, 0},
    {u"StateSet", kMemberStateSet, 0},
    {u"QORRegisterEvent", kMemberRegisterEvent, 0},
    {u"QORFireEvent", kMemberFireEvent, 0},
    {u"StartDragDrop", kMemberStartDragDrop, 0},
    {u"LockInterface", kMemberLockInterface, 0},
    {u"State", kMemberState, 0},
    {u"QOREventsMask", kMemberEventsMask, 0},
    {u"SkiffClass", kMemberSkiffClass, 0},
    {u"QORPlay", kMemberMotionPlay, kBehaviorAnimatedImage},
    {u"QORStop", kMemberMotionStop, kBehaviorAnimatedImage},
    {u"QORPlay", kMemberScopePlay, kBehaviorAudioScope},
    {u"QORStop", kMemberScopeStop, kBehaviorAudioScope},
};

// GetDispID, GetMemberName and GetNextDispID all filter through this, so a member that one of them
// hides is hidden by the others too.
bool Serves(LONG memberType, LONG typeId) { return memberType == 0 || memberType == typeId; }

// A text as a BSTR result.
void SetText(VARIANT* result, const char* text) {
  // Script that ignores the return value passes no result, so there is nothing to fill.
  if (!result) return;
  WCHAR* wide = AnsiToWide(text ? text : "", 0);
  result->vt = VT_BSTR;
  // SysAllocString makes its own copy, owned by the receiver of the result; the converted text is
  // still ours to free.
  result->bstrVal = SysAllocString(wide ? wide : u"");
  HeapFree(GetProcessHeap(), 0, wide);
}

// The positional argument i (script order), or null.
const VARIANT* Arg(const DISPPARAMS* params, UINT i) {
  if (!params || !params->rgvarg) return nullptr;
  // Automation puts named arguments at the front of the array and the positional ones behind them
  // in reverse order, so the named ones are taken off the count.
  const UINT positional = params->cArgs - params->cNamedArgs;
  if (i >= positional) return nullptr;
  // With three arguments, one of them named, there are two positional ones: i = 0 reads rgvarg[2],
  // i = 1 reads rgvarg[1], and i = 2 was refused above.
  const VARIANT* v = &params->rgvarg[params->cArgs - 1 - i];
  // Some script engines pass a variable by reference; one level is followed so that callers see
  // the value itself. The pointer is borrowed from the call and must not be cleared.
  return v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal ? v->pvarVal : v;
}

// Counts positional arguments, so the named value of a property put is not taken for a method
// argument.
UINT ArgCount(const DISPPARAMS* params) { return params ? params->cArgs - params->cNamedArgs : 0; }

// The value of a property put: the named DISPID_PROPERTYPUT argument, else
// the first positional one; null without either.
const VARIANT* PutValue(const DISPPARAMS* params) {
  if (params && params->rgvarg && params->cNamedArgs >= 1 && params->rgdispidNamedArgs &&
      params->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT) {
    // Named arguments come first in the array, so the value of a put is at index 0 whatever
    // follows it.
    const VARIANT* v = &params->rgvarg[0];
    return v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal ? v->pvarVal : v;
  }
  return Arg(params, 0);
}

// Text of an argument: a string is copied, another type is converted, so the number 5 gives "5". A
// null pointer, a null string or a failed conversion gives an empty text.
std::u16string ArgText(const VARIANT* v) {
  if (!v) return u"";
  if (v->vt == VT_BSTR) return v->bstrVal ? std::u16string(v->bstrVal) : std::u16string();
  VARIANT copy;
  VariantInit(&copy);
  std::u16string text;
  if (SUCCEEDED(VariantChangeType(&copy, v, 0, VT_BSTR)) && copy.bstrVal) text = copy.bstrVal;
  VariantClear(&copy);
  return text;
}

// Whether the word stands as an item of the list (items separated by
// blanks, commas, colons or semicolons; case-sensitive).
bool HasListWord(const std::u16string& list, const std::u16string& word) {
  // For "a, bubble" the items are "a" (0 to 1), an empty one between the comma and the blank, and
  // "bubble" (3 to 9), which matches. Whole items are compared, so "bubbles" does not count as
  // "bubble".
  size_t start = 0;
  // The start may equal the size, which allows one look at an empty last item. After the last item
  // it becomes size + 1, and the loop ends.
  while (start <= list.size()) {
    size_t end = list.find_first_of(u" ,:;\t", start);
    if (end == std::u16string::npos) end = list.size();
    if (list.compare(start, end - start, word) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The value stays the caller's, who must clear it if it owns memory. An object without the
// property is left as it is, and no error is reported.
void PutProperty(IDispatch* object, const char16_t* name, VARIANT value) {
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return;
  // A property put must carry its value as a named argument with this id.
  DISPID put = DISPID_PROPERTYPUT;
  DISPPARAMS params{&value, &put, 1, 1};
  object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
}

// Adds an element as an object scope of the container (the element itself
// when no scope can be made).
void AddScopeArg(JSARRAY* args, IDispatch* element, const SharedHandle<QORBASECONTAINER>& container) {
  CQORDispatchEx* scope = QORHSObjectScope::Create(element, container);
  if (scope) {
    QORArgListAddDispatch(args, static_cast<IDispatch*>(static_cast<IDispatchEx*>(scope)), QORARG_END);
    // Create handed over a reference of our own; once the scope is in the list, it is given up
    // here.
    scope->Release();
  } else {
    QORArgListAddDispatch(args, element, QORARG_END);
  }
}

void SetLong(VARIANT* result, LONG value) {
  if (!result) return;
  result->vt = VT_I4;
  result->lVal = value;
}

}  // namespace
}  // namespace behavior_object

namespace bobject = behavior_object;

CQORElementBehavior::CQORElementBehavior() {
  auto& live = bobject::Live();
  std::lock_guard<std::mutex> guard(live.lock);
  // The id stands for the behaviour wherever a raw pointer could outlive it: in the window's
  // initialize property and in the form span's attribute.
  id_ = live.table.Add(this);
  ++live.count;
}

// Covers a behaviour that ends without Detach. After a Detach the members are null and
// StopContainerBehavior finds no entry, so nothing is let go twice.
CQORElementBehavior::~CQORElementBehavior() {
  // First, so that the release function of the type's state still finds the painter and the sites
  // in place.
  SetTypeState(nullptr, nullptr);
  StopContainerBehavior(this);
  if (sink_) {
    DisconnectEventSink(sink_);
    std::exchange(sink_, nullptr)->Release();
  }
  BehaviorControlHostDetach(this);
  if (motion_.record && IsMotionRecord(motion_.record)) MotionReleaseHolder(&motion_);
  if (painter_) painter_->Release();
  if (paintSite_) paintSite_->Release();
  if (siteOM_) siteOM_->Release();
  if (site_) site_->Release();
  --bobject::Live().count;
}

// The painter interface is answered by a separate object, the others by this one. Each cast names
// the base whose method table the caller will use.
HRESULT CQORElementBehavior::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // IUnknown goes through the same base each time: COM compares IUnknown pointers to tell whether
  // two interfaces belong to one object.
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IElementBehavior)) {
    *out = static_cast<IElementBehavior*>(this);
  } else if (IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IDispatchEx)) {
    *out = static_cast<IDispatchEx*>(this);
  } else if (IsEqualIID(riid, IID_IElementBehaviorSubmit)) {
    *out = static_cast<IElementBehaviorSubmit*>(this);
  } else if (IsEqualIID(riid, IID_IHTMLPainter)) {
    // The document's painter query: the painter of the behaviour's type,
    // made once while the behaviour has its site.
    if (!painter_ && site_) painter_ = CQORBehaviorPainter::ForBehavior(this, site_);
    // Before Init and after Detach there is no site to make a painter with, and a type may have
    // none; the document is then told that there is no painter.
    if (!painter_) return E_NOINTERFACE;
    // Returns here and not below, because the reference belongs to the painter; the AddRef at the
    // end would count one on this object that no caller gives back.
    return painter_->QueryInterface(riid, out);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

// Needs no lock, since whoever calls it already holds a reference and so keeps the count above
// zero.
ULONG CQORElementBehavior::AddRef() { return static_cast<ULONG>(++refs_); }

// Lowering the count and leaving the table are one step under the lock, so FromId cannot revive a
// behaviour whose last reference has gone. Unlocking before the delete matters: the destructor
// releases other objects, which may release further behaviours and need the lock.
ULONG CQORElementBehavior::Release() {
  auto& live = bobject::Live();
  std::unique_lock<std::mutex> guard(live.lock);
  const LONG left = --refs_;
  if (left > 0) return static_cast<ULONG>(left);
  live.table.Remove(id_);
  guard.unlock();
  delete this;
  return 0;
}

// The caller owns the returned reference and must release it. Null means id 0, an unknown id, or a
// behaviour that has ended.
CQORElementBehavior* CQORElementBehavior::FromId(DWORD id) {
  if (id == 0) return nullptr;
  auto& live = bobject::Live();
  std::lock_guard<std::mutex> guard(live.lock);
  const auto found = live.table.Find(id);
  if (!found || !*found) return nullptr;
  CQORElementBehavior* behavior = *found;
  // Under the lock a listed behaviour still holds a reference.
  ++behavior->refs_;
  return behavior;
}

LONG CQORElementBehavior::Instances() { return bobject::Live().count.load(); }

// Sets the defaults of the type and the container. It must come before Init, which refuses to
// start without a usable container; zOrder_ and eventMask_ are start values that the page can
// change later.
void CQORElementBehavior::Configure(const BehaviorTypeInfo& type, const std::string& name, const std::u16string& variant,
                             const SharedHandle<QORBASECONTAINER>& container) {
  typeId_ = type.typeId;
  zOrder_ = type.zOrder;
  painterFlags_ = type.painterFlags;
  eventMask_ = type.eventMask;
  localOrigin_ = type.localOrigin;
  name_ = name;
  variant_ = variant;
  container_ = container;
}

// Takes the site and asks it for the further interfaces that the behaviour uses. S_FALSE means
// that nothing was changed. It may run again: the pointers of the earlier site are released first.
HRESULT CQORElementBehavior::Init(IElementBehaviorSite* site) {
  if (!site || !QORBaseContainerIsUsable(container_)) return S_FALSE;
  if (site_) site_->Release();
  if (siteOM_) siteOM_->Release();
  if (paintSite_) paintSite_->Release();
  siteOM_ = nullptr;
  paintSite_ = nullptr;
  site_ = site;
  site_->AddRef();
  // The browser window comes from the element's document, through the site.
  browserWindow_ = nullptr;
  IOleWindow* window = nullptr;
  if (SUCCEEDED(site_->QueryInterface(IID_IOleWindow, reinterpret_cast<void**>(&window))) && window) {
    if (FAILED(window->GetWindow(&browserWindow_))) browserWindow_ = nullptr;
    window->Release();
  }
  const HRESULT om = site_->QueryInterface(IID_IElementBehaviorSiteOM, reinterpret_cast<void**>(&siteOM_));
  // Set to null after a failure, because the later code takes a non-null siteOM_ as proof that
  // events can be registered and fired.
  if (FAILED(om)) siteOM_ = nullptr;
  const HRESULT paint = site_->QueryInterface(IID_IHTMLPaintSite, reinterpret_cast<void**>(&paintSite_));
  if (FAILED(paint)) paintSite_ = nullptr;
  // The paint site decides the answer. A site without event support is accepted, and the steps
  // that need it are skipped; a site that cannot paint makes Init report the failure.
  return paint;
}

// The caller gets a reference to release. Null once the behaviour is detached, which is how
// ListPaintSite turns late calls into nothing.
IHTMLPaintSite* CQORElementBehavior::PaintSite() const {
  if (!site_ || !paintSite_) return nullptr;
  paintSite_->AddRef();
  return paintSite_;
}

// The behaviour's own window: that of a hosted control if there is one, else that of the child
// container, else null.
HWND CQORElementBehavior::Window() const {
  if (const HWND control = BehaviorControlHostWindow(this)) return control;
  return ContainerBehaviorWindow(this);
}

// What a behaviour shows can be drawn in two places, on the page through the paint site and in a
// window of its own, so both are marked for repainting.
void CQORElementBehavior::Invalidate() {
  if (site_ && paintSite_) paintSite_->InvalidateRect(nullptr);
  const HWND own = Window();
  if (own && IsWindow(own)) InvalidateRect(own, nullptr, FALSE);
}

// Event 0 means that the element's content is parsed, 1 that the whole document is ready. Others
// are accepted without effect.
HRESULT CQORElementBehavior::Notify(LONG event, VARIANT*) {
  if (event == 0) ContentReady();
  if (event == 1) DocumentReadyStart();
  return S_OK;
}

// Undoes what the notifications built, in an order that matters: first the places from which
// others reach the behaviour, then its parts, and the sites last because the earlier steps may
// still use them. Each member is emptied as it is let go, so a second call finds nothing to do.
HRESULT CQORElementBehavior::Detach() {
  documentReady_ = false;
  // Out of the container's list: the list's reference goes with the entry.
  // (The caller of Detach holds a reference of its own.)
  if (std::shared_ptr<CQORBehavior> entry = std::exchange(listEntry_, nullptr))
    QORContainerRemoveBehavior(container_, entry.get());
  if (std::shared_ptr<CQORBehavior> entry = std::exchange(backgroundEntry_, nullptr))
    QORContainerRemoveBackgroundBehavior(backgroundBase_, entry.get());
  // The base was remembered when the background entry was added, so the entry was taken from the
  // list it was put in. The handle is dropped once that is done.
  backgroundBase_ = SharedHandle<QORBASECONTAINER>();
  // Done while the site is still held, so the element can still be reached.
  if (typeId_ == kBehaviorSnap) SnapUnlink(this);
  // The sink holds the element and this behaviour: disconnecting breaks the cycle.
  if (sink_) {
    DisconnectEventSink(sink_);
    std::exchange(sink_, nullptr)->Release();
  }
  // The motion record goes only when it is a valid one.
  if (motion_.record && IsMotionRecord(motion_.record)) MotionReleaseHolder(&motion_);
  // An empty holder also drops the pointer back to this behaviour and the callback, so no repaint
  // is asked for through it.
  motion_ = MotionHolder();
  skin_ = SharedHandle<QORBASESKIN>();
  BehaviorControlHostDetach(this);
  // Must come before siteOM_ is released: the child's record was given that pointer when the
  // container was started.
  StopContainerBehavior(this);
  // The type's own state (a meter's timer) ends before the painter goes.
  SetTypeState(nullptr, nullptr);
  // The painter holds the behaviour: the pair parts here.
  if (painter_) {
    // The document may hold a reference to the painter too, so releasing ours need not end it; the
    // blinking is stopped explicitly.
    painter_->StopBlink();
    std::exchange(painter_, nullptr)->Release();
  }
  if (paintSite_) std::exchange(paintSite_, nullptr)->Release();
  if (siteOM_) std::exchange(siteOM_, nullptr)->Release();
  if (site_) std::exchange(site_, nullptr)->Release();
  browserWindow_ = nullptr;
  return S_OK;
}

// Gives the element with a reference for the caller to release. Null before Init and after Detach,
// which callers also use to learn whether a handler has detached the behaviour.
IDispatch* CQORElementBehavior::Element() const {
  if (!site_) return nullptr;
  IHTMLElement* element = nullptr;
  if (FAILED(site_->GetElement(&element)) || !element) return nullptr;
  return element;
}

// Reads what identifies the element, registers the click event and then starts the parts that the
// type needs. Each path that got an element has to release it, the early return included.
void CQORElementBehavior::ContentReady() {
  IDispatch* element = Element();
  if (!element) return;
  // These texts are copies from this moment; elementId_ later decides in DocumentReadyStart
  // whether this is the "QORInitialize" element.
  tag_ = bobject::PropertyText(element, u"tagName");
  elementId_ = bobject::PropertyText(element, u"id");
  VARIANT document;
  if (bobject::GetProperty(element, u"document", &document) && document.vt == VT_DISPATCH)
    documentUrl_ = bobject::PropertyText(document.pdispVal, u"URL");
  VariantClear(&document);

  // The 1 lets the event bubble. The name goes into events_ because FireEventMember sends only
  // events that are listed there.
  if (typeId_ != kBehaviorBase && siteOM_) {
    LONG cookie = 0;
    siteOM_->RegisterEvent(u"onclick", 1, &cookie);
    events_.push_back(u"onclick");
  }
  if (siteOM_) BehaviorControlHostAttach(this, siteOM_, element);

  if (typeId_ == kBehaviorBase && _stricmp(elementId_.c_str(), "QORInitialize") == 0 && container_.HasObject()) {
    const HWND window = container_->window;
    // The window property counts as held only when it names another live
    // "QORInitialize" base behaviour of this window; the container's own
    // call-routing mark in the same property names none.
    bool held = false;
    // The look-up returns a reference, released below. A property left by a behaviour that has
    // ended finds no holder, so this one can take the window over.
    if (CQORElementBehavior* holder = GetBehaviorInitializeSink(window)) {
      // The behaviour's own id does not count as held, so a repeated content-ready call passes.
      // The id is compared without case, as in the test that led here.
      held = holder != this && holder->TypeId() == kBehaviorBase && holder->Container().HasObject() &&
             holder->Container()->window == window && _stricmp(holder->ElementId().c_str(), "QORInitialize") == 0;
      holder->Release();
    }
    if (held) {
      LogPrint("*** QORInitialize - Twice Initialization: %08X Tag: \"%s\", Id( \"%s\" ), Type: %d, IBC: \"%s\", "
               "ZOrder: %d, hwnd: %08X",
               static_cast<unsigned>(id_), tag_.c_str(), elementId_.c_str(), static_cast<int>(typeId_),
               container_->containerId.c_str(), static_cast<int>(zOrder_), 0u);
      // The second element gets no type start and no z-order; the first keeps the window.
      element->Release();
      return;
    }
    // The id is stored rather than the pointer, so that GetBehaviorInitializeSink gets null, and
    // not freed memory, once the behaviour has ended.
    SetPropA(window, kBehaviorInitializeProperty, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id_)));
  }

  // The type starts first, since it makes the skin, painter or motion record that the rest of the
  // set-up can rely on.
  StartType(element);
  ReadZOrder(element);
  // A first layout with what is known now; DocumentReadyStart repeats it when the whole page has
  // its final places.
  if (typeId_ == kBehaviorSnap) LayoutSnap(this, element);
  if (typeId_ == kBehaviorContainer) StartContainerBehavior(this, element);
  element->Release();
}

namespace behavior_object {
namespace {

// The window class that the page's "QORInitialize" element names in
// "qorWindowClass": a container window without a skin of a class takes the
// class as its skin, and adjusts to it; a window with one takes the class's
// state sets into its skin and repaints.
void ApplyWindowClass(const SharedHandle<QORBASECONTAINER>& container, IDispatch* element) {
  if (!QORBaseContainerIsUsable(container)) return;
  const std::string name = GetStyleFilePath(element, "qorWindowClass");
  if (name.empty()) return;
  const HWND window = container->window;
  SkinClassHandle found;
  FindSkinClass(name.c_str(), &found, container.get());
  if (!found.HasObject()) return;
  // Loaded before the branch, because both paths use the images: one makes this skin the window's
  // own, the other copies from it.
  SkinLoadImages(found.get());
  // The record and the skin belong to the container's top-level window.
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject() || base->window == nullptr) return;
  const HWND top = base->window;
  SharedHandle<QORBASESKIN> own = base->skin;
  // Having a skin object is not enough: one without a class name counts as no class, and the
  // window takes the new skin whole.
  if (!own.HasObject() || own->className == nullptr) {
    SetWindowPaintingMode(top, found);
    CreateToolTipWindow(top, nullptr, found);
  } else {
    // The copy goes from the named class into the window's skin, which stays in use; whoever holds
    // that skin sees the new state sets.
    SkinCopyStateSets(found.get(), own.get());
    InvalidateRect(top, nullptr, TRUE);
  }
}

// Hooks by type id, set by code above this layer so that this file need not know it. They can be
// set and read from different threads, hence the lock.
struct TypeStarts {
  std::mutex lock;
  std::map<LONG, BehaviorTypeStart> starts;
  std::map<LONG, BehaviorTypeRestyle> restyles;
  // Null until it is set; "QORPlay" and "QORStop" on an audio scope then answer 2.
  BehaviorScopeControl scopeControl = nullptr;
};

TypeStarts& Starts() {
  // Not destroyed at exit, for the same reason as the table of live behaviours.
  static TypeStarts* starts = new TypeStarts();
  return *starts;
}

// How the container's behaviour list reaches a behaviour's paint site: the
// element through the site, and a full repaint through the painter.
class ListPaintSite final : public QORBehaviorPaintSite {
 public:
  explicit ListPaintSite(CQORElementBehavior* behavior) : behavior_(behavior) {}
  void InvalidateRect(const RECT* rect) override {
    // After Detach the paint site is null, so a call through an entry that someone still holds
    // does nothing.
    if (IHTMLPaintSite* site = behavior_->PaintSite()) {
      RECT copy{};
      // The browser's interface takes a pointer to a changeable rectangle, so it gets a copy. A
      // null rectangle is passed on as null and means the whole element.
      if (rect) copy = *rect;
      site->InvalidateRect(rect ? &copy : nullptr);
      site->Release();
    }
  }
  void InvalidatePainterInfo() override {
    if (IHTMLPaintSite* site = behavior_->PaintSite()) {
      site->InvalidatePainterInfo();
      site->Release();
    }
  }
  // Goes further than a repaint: the styles are marked changed too, so they are read again before
  // the next drawing.
  void InvalidateElement() override { behavior_->ResetPaintCache(); }

 private:
  CQORElementBehavior* behavior_;  // the list entry holds its reference
};

void InvalidateMotionOwner(IDispatch* behavior) {
  // Retraces the cast made when the motion holder was filled, through IDispatchEx. The class has
  // several bases, so skipping that step could give a wrong address.
  static_cast<CQORElementBehavior*>(static_cast<IDispatchEx*>(behavior))->Invalidate();
}

}  // namespace
}  // namespace behavior_object

// One hook per type: a new one replaces the old, and null takes it out. Behaviours that have
// already started are not started again.
void SetBehaviorTypeStart(LONG typeId, BehaviorTypeStart start) {
  auto& s = bobject::Starts();
  std::lock_guard<std::mutex> guard(s.lock);
  if (start)
    s.starts[typeId] = start;
  else
    s.starts.erase(typeId);
}

// Works like the start hook, but is called from MarkStylesDirty, thus at each change of style and
// not just at the start.
void SetBehaviorTypeRestyle(LONG typeId, BehaviorTypeRestyle restyle) {
  auto& s = bobject::Starts();
  std::lock_guard<std::mutex> guard(s.lock);
  if (restyle)
    s.restyles[typeId] = restyle;
  else
    s.restyles.erase(typeId);
}

void ApplyBehaviorWindowClass(const SharedHandle<QORBASECONTAINER>& container, IDispatch* element) {
  bobject::ApplyWindowClass(container, element);
}

void SetBehaviorScopeControl(BehaviorScopeControl control) {
  auto& s = bobject::Starts();
  std::lock_guard<std::mutex> guard(s.lock);
  s.scopeControl = control;
}

// Makes what the type needs, then calls the start hook of the type. Restart runs it again, so the
// parts that must exist once are guarded by tests of their members.
void CQORElementBehavior::StartType(IDispatch* element) {
  switch (typeId_) {
    case kBehaviorFrame:
    case kBehaviorButton:
    case kBehaviorRadioButton:
    case kBehaviorCheckBox:
    case kBehaviorImage:
    case kBehaviorProgress:
    case kBehaviorTreeView: {
      // The class named by "-qor-{variant}-class", in the state set the skin
      // had or "-qor-{variant}-stateset".
      SkiffElement source(element, container_.HasObject() ? static_cast<void*>(container_.get()) : nullptr);
      // Carries values both ways: the present skin and the variant go in, the chosen skin and the
      // class text come out.
      QORSkiffBehavior skiff;
      skiff.kind = bobject::VariantAnsi(variant_);
      skiff.skin = skin_;
      skinClassFound_ = ApplySkiffClassStyle(&source, &skiff) != 0;
      skiffClassText_ = skiff.className;
      skin_ = skiff.skin;
      // Without a class the behaviour gets a new empty skin. It does not go on with an earlier
      // skin, and the script members that need a skin object find one.
      if (!skinClassFound_) {
        skin_ = SharedHandle<QORBASESKIN>();
        skin_.AttachNew(new QORBASESKIN());
      }
      // The document may have asked for the painter before this point; it would otherwise keep
      // drawing with the skin it was given then.
      if (painter_) {
        painter_->SetSkin(skin_);
        painter_->SetStylesDirty(1, true);
      }
      break;
    }
    case kBehaviorAnimatedImage:
      // The painter plays the strip: its record is the one script and the
      // frame timer drive.
      if (!painter_ && site_) painter_ = CQORBehaviorPainter::ForBehavior(this, site_);
      if (painter_ && painter_->Motion()) {
        // A restart puts the motion back to its first state and reads "AutoPlay" again, so an
        // animation that script had started or stopped follows the page's setting once more.
        painter_->Motion()->currentFrame = -1;
        painter_->Motion()->playing = GetStyleBool(element, "AutoPlay", false) ? 1 : 0;
        break;
      }
      // Used when there is no painter to play the strip. The record is made once and reused by a
      // restart; the holder is filled first so that the record has an owner to repaint.
      if (!motion_.record) {
        motion_.behaviour = static_cast<IDispatchEx*>(this);
        motion_.invalidate = &bobject::InvalidateMotionOwner;
        motion_.record = MotionCreate();
      }
      if (motion_.record) {
        motion_.record->currentFrame = -1;
        motion_.record->playing = GetStyleBool(element, "AutoPlay", false) ? 1 : 0;
      }
      break;
    case kBehaviorParseInnerText:
      ExpandInnerText(element);
      break;
    case kBehaviorWindowBackground:
      // The background painter registers with the base container of its
      // container's window, at the head of its list.
      if (!backgroundEntry_ && QORBaseContainerIsUsable(container_)) {
        // Falls back to the behaviour's own container when the window has no base container. The
        // choice is kept in a member, because Detach has to remove the entry from this same list.
        backgroundBase_ = GetBaseContainer(container_->window);
        if (!backgroundBase_.HasObject()) backgroundBase_ = container_;
        backgroundEntry_ = std::make_shared<CQORBehavior>(static_cast<IElementBehavior*>(this), siteOM_,
                                                          std::make_shared<bobject::ListPaintSite>(this), Window());
        QORContainerAddBackgroundBehavior(backgroundBase_, backgroundEntry_);
      }
      break;
    default:
      break;
  }
  // The hook is copied under the lock and called after it. The mutex is not recursive, so a hook
  // that starts another behaviour or sets a hook would otherwise block itself.
  BehaviorTypeStart start = nullptr;
  {
    auto& s = bobject::Starts();
    std::lock_guard<std::mutex> guard(s.lock);
    const auto it = s.starts.find(typeId_);
    if (it != s.starts.end()) start = it->second;
  }
  if (start) start(this, element);
}

// Expands the variables (!%name%) and string-table tokens of the element's
// inner text once, while the styles are marked changed. The text is written
// back only when the expansion changed it: writing replaces the element's
// children, which an element without anything to expand keeps.
void CQORElementBehavior::ExpandInnerText(IDispatch* element) {
  // Writing the inner text can bring this behaviour's own notifications back in; the busy flag
  // ends such a nested run. The other flag saves the work when nothing has changed since the last
  // run.
  if (innerTextBusy_ || !stylesChanged_) return;
  innerTextBusy_ = true;
  const std::string text = bobject::PropertyText(element, u"innerText");
  std::string expanded = ExpandVariablesText(text);
  LONG length = static_cast<LONG>(expanded.size());
  // The token step takes the buffer by address and so can replace it, which is why it is a heap
  // block and not the string's own memory. The extra zeroed byte ends the text: "abc" takes four
  // bytes.
  char* heap = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, expanded.size() + 1));
  if (heap) {
    std::memcpy(heap, expanded.data(), expanded.size());
    ExpandStringTableTokens(&heap, &length, FALSE);
    // Read back through the pointer and the length, both of which the call may have changed; a
    // negative length is taken as empty.
    expanded.assign(heap, static_cast<size_t>(length > 0 ? length : 0));
    HeapFree(GetProcessHeap(), 0, heap);
  }
  if (expanded != text) {
    WCHAR* wide = AnsiToWide(expanded.c_str(), 0);
    if (wide) {
      VARIANT value;
      value.vt = VT_BSTR;
      // The string is ours: PutProperty only lends it to the element, and the VariantClear after
      // it frees it.
      value.bstrVal = SysAllocString(wide);
      bobject::PutProperty(element, u"innerText", value);
      VariantClear(&value);
      HeapFree(GetProcessHeap(), 0, wide);
    }
  }
  // Stays false until MarkStylesDirty or a "QORForceState" call sets it again.
  stylesChanged_ = false;
  innerTextBusy_ = false;
}

bool CQORElementBehavior::EventSinkConnected() const { return sink_ && sink_->Connected(); }

// Used to start a type again on a living element. The styles are marked after the start, so the
// next pass reads them with the skin and the painter that the start has just set.
void CQORElementBehavior::Restart(IDispatch* element) {
  StartType(element);
  MarkStylesDirty();
}

// Everything that was derived from styles is read again: by the painter at its next pass, and by
// the restyle hook at once.
void CQORElementBehavior::MarkStylesDirty() {
  stylesChanged_ = true;
  // The painter reads its styles again at its next pass.
  if (painter_) painter_->SetStylesDirty(1, true);
  Invalidate();
  // A type whose settings live above this layer reads them again too.
  BehaviorTypeRestyle restyle = nullptr;
  {
    auto& s = bobject::Starts();
    std::lock_guard<std::mutex> guard(s.lock);
    const auto it = s.restyles.find(typeId_);
    if (it != s.restyles.end()) restyle = it->second;
  }
  // A restyle hook may itself mark the styles changed. That nested call still repaints, but
  // returns here instead of calling the hook without end.
  if (!restyle || restyling_) return;
  IDispatch* element = Element();
  if (!element) return;
  restyling_ = true;
  restyle(this, element);
  restyling_ = false;
  element->Release();
}

// The behaviour owns the state and frees it with the given function. The new pair is in place
// before the old one is released, so a release function that looks at the behaviour does not find
// the state it is freeing. Two nulls just end the state.
void CQORElementBehavior::SetTypeState(void* state, void (*release)(void*)) {
  void* old = std::exchange(typeState_, state);
  void (*oldRelease)(void*) = std::exchange(typeStateRelease_, release);
  if (old && oldRelease) oldRelease(old);
}

// The level may arrive before the document has asked for a painter, so one is made on demand.
// Without a site there is none, and the level is dropped.
void CQORElementBehavior::SetMeterLevel(LONG level) {
  if (!painter_ && site_) painter_ = CQORBehaviorPainter::ForBehavior(this, site_);
  if (painter_) painter_->SetMeterLevel(level);
  Invalidate();
}

// Null for other types, and for a scope that has no site to make its painter with. The state
// belongs to the painter, so the pointer must not be kept beyond Detach.
ScopeState* CQORElementBehavior::PainterScope() {
  if (typeId_ != kBehaviorAudioScope) return nullptr;
  if (!painter_ && site_) painter_ = CQORBehaviorPainter::ForBehavior(this, site_);
  return painter_ ? painter_->Scope() : nullptr;
}

// Follows the choice made in StartType: the painter's record when it has one, otherwise the
// behaviour's own, which can be null.
MotionRecord* CQORElementBehavior::Motion() const {
  if (painter_ && painter_->Motion()) return painter_->Motion();
  return motion_.record;
}

void CQORElementBehavior::ResetPaintCache() { MarkStylesDirty(); }

// Tells the element, joins the container's list, connects the events and finishes what needed the
// whole page. The order counts: script runs in the first step and may detach the behaviour, so
// nothing is built before that has been checked.
void CQORElementBehavior::DocumentReadyStart() {
  documentReady_ = true;
  IDispatch* element = Element();
  if (!element) return;
  // The child container's element learns of it once its object is set (the
  // dummy on that element already tells it at document ready, before the
  // object exists).
  if (typeId_ != kBehaviorBase && typeId_ != kBehaviorContainer && siteOM_) {
    // A synchronous event can bring back an answer. It is not used here, but it has to be freed.
    VariantHolder* answer = nullptr;
    QORFireBehaviorEvent(static_cast<IElementBehavior*>(this), siteOM_, u"QOROnInterfaceReady", QORBEHAVIOREVENT_SYNC,
                         nullptr, nullptr, &answer);
    if (answer) VariantHolderFree(answer);
    // The handler may have detached the behaviour.
    if (!site_) {
      // Going on would build a list entry and a sink for a behaviour that has already been
      // detached, and no second Detach need come to remove them.
      element->Release();
      return;
    }
  }
  // Container walks (a forced interface update) see the behaviour from now
  // until Detach.
  if (!listEntry_ && container_.HasObject()) {
    // The entry is made once and holds a reference to the behaviour until Detach removes it from
    // the list.
    listEntry_ = std::make_shared<CQORBehavior>(static_cast<IElementBehavior*>(this), siteOM_,
                                                std::make_shared<bobject::ListPaintSite>(this), Window());
    QORContainerAddBehavior(container_, listEntry_);
  }
  // The element sink: its events become this behaviour's state.
  if (eventMask_ != 0 && !sink_) {
    // Read before the sink is connected, so that the first event already meets the right disabled
    // and drawing state.
    eventState_.disabled = GetStyleBool(element, "QORDisabled", false);
    if (eventState_.disabled) eventState_.stateWord |= kBehaviorStateDisabled;
    eventState_.drawEnabled = GetStyleBool(element, "DrawEnabled", true);
    eventState_.blink = GetStyleBool(element, "blink", false);
    sink_ = new CBehaviorEventSink();
    // From here on the sink and the behaviour hold each other; Detach breaks the pair by
    // disconnecting.
    ConnectEventSink(static_cast<IElementBehavior*>(this), sink_, element);
  }
  // The whole page is laid out now: a snapped element takes its place again.
  if (typeId_ == kBehaviorSnap) LayoutSnap(this, element);
  // The tag is tested because the span that StartFormHook adds carries a form behaviour too.
  // Without the test that span would be hooked like a form and get a span of its own.
  if (typeId_ == kBehaviorForm && _stricmp(bobject::PropertyText(element, u"tagName").c_str(), "FORM") == 0)
    StartFormHook(element);
  if (typeId_ == kBehaviorContainer) ContainerBehaviorDocumentReady(this, element);
  if (typeId_ == kBehaviorBase && _stricmp(elementId_.c_str(), "QORInitialize") == 0)
    bobject::ApplyWindowClass(container_, element);
  element->Release();
}

// The form hook: the container's script learns of the form, and a small
// span with a "QORForm" behaviour of its own joins the form, so that the
// form's submission reaches that behaviour's GetSubmitInfo. The span's
// attribute names this behaviour, whose gate lets one report through per
// submission.
void CQORElementBehavior::StartFormHook(IDispatch* form) {
  // The form's script event comes first, the span after it. Each step that fails ends the hook
  // quietly, and the form stays usable without it.
  if (!QORBaseContainerIsUsable(container_)) return;
  const HWND window = container_->window;
  JSARRAY args;
  ReturnContainerObject(container_, &args);
  bobject::AddScopeArg(&args, form, container_);
  // Forms of a page being loaded reach document ready before the container
  // takes calls: their event is queued, to run once it does, instead of
  // being refused.
  const bool takesCalls = (container_->state.load() & QORIBC_READYFORCALLS) != 0;
  // Without the queueing flag the event is for a container that takes calls already; the state was
  // read just before for that reason.
  QORInvokeEvent(window, u"QOROnWBFormElement", &args, nullptr, QORAPC_EXPAND | (takesCalls ? 0 : QORAPC_COALESCE),
                 nullptr, 0, nullptr, SharedHandle<QORBASECONTAINER>());
  QORArgListClear(&args);
  // The event's handler may have detached the behaviour.
  IDispatch* still = Element();
  if (!still) return;
  // Only the existence of the element was of interest; the work goes on with the form that was
  // passed in.
  still->Release();

  VARIANT document;
  if (!bobject::GetProperty(form, u"document", &document) || document.vt != VT_DISPATCH || !document.pdispVal) {
    VariantClear(&document);
    return;
  }
  VARIANT made;
  VariantInit(&made);
  VARIANT tag = TextVariant(u"SPAN");
  CallDispatchMethod(document.pdispVal, u"createElement", {tag}, &made);
  VariantClear(&tag);
  VariantClear(&document);
  // Something other than an object means that the document made no element; the value is cleared
  // all the same, since it may hold memory.
  if (made.vt != VT_DISPATCH || !made.pdispVal) {
    VariantClear(&made);
    return;
  }
  // Borrowed from the result of createElement, which is cleared at the very end; until then the
  // pointer is good.
  IDispatch* span = made.pdispVal;
  VARIANT style;
  if (bobject::GetProperty(span, u"style", &style) && style.vt == VT_DISPATCH && style.pdispVal) {
    bobject::PutProperty(style.pdispVal, u"pixelWidth", LongVariant(10));
    bobject::PutProperty(style.pdispVal, u"pixelHeight", LongVariant(10));
  }
  VariantClear(&style);
  VARIANT ignored;
  VARIANT child;
  child.vt = VT_DISPATCH;
  child.pdispVal = span;  // borrowed: not cleared
  CallDispatchMethod(form, u"appendChild", {child}, &ignored);
  VariantClear(&ignored);
  VARIANT name = TextVariant(kFormBehaviorAttribute);
  VARIANT id;
  id.vt = VT_UI4;
  // The id travels as an unsigned number. FormSubmitShouldReport reads it back and finds this
  // behaviour through FromId.
  id.ulVal = id_;
  // Must be set before the behaviour is added: a span without this attribute cannot name its form,
  // and its submissions would be reported without the gate.
  CallDispatchMethod(span, u"setAttribute", {name, id, LongVariant(1)}, &ignored);
  VariantClear(&ignored);
  VariantClear(&name);
  VARIANT url = TextVariant(u"#default#QORForm");
  CallDispatchMethod(span, u"addBehavior", {url}, &ignored);
  VariantClear(&ignored);
  VariantClear(&url);
  VariantClear(&made);
}

// Called on the behaviour of the span when the form is submitted. It adds nothing to the submitted
// data; it is used as the sign that a submission is taking place.
HRESULT CQORElementBehavior::GetSubmitInfo(IHTMLSubmitData*) {
  if (typeId_ != kBehaviorForm || !QORBaseContainerIsUsable(container_)) return S_OK;
  IDispatch* span = Element();
  if (!span) return S_OK;
  if (FormSubmitShouldReport(span)) {
    VARIANT parent;
    bobject::GetProperty(span, u"parentElement", &parent);
    // The span was appended to the form, so its parent is the form. If the parent is not an
    // object, the report goes out with a null instead.
    ReportSubmit(parent.vt == VT_DISPATCH ? parent.pdispVal : nullptr);
    VariantClear(&parent);
  }
  span->Release();
  return S_OK;
}

// Sends the container's object and the form to script. Without a form a null takes its place, so
// the handler gets the same number of arguments either way.
void CQORElementBehavior::ReportSubmit(IDispatch* form) {
  if (!QORBaseContainerIsUsable(container_)) return;
  JSARRAY args;
  ReturnContainerObject(container_, &args);
  if (form)
    bobject::AddScopeArg(&args, form, container_);
  else
    QORArgListAddNull(&args);
  // A submission while the page still loads is queued as the form's own event is.
  const bool takesCalls = (container_->state.load() & QORIBC_READYFORCALLS) != 0;
  QORInvokeEvent(container_->window, u"QOROnWBFormSubmit", &args, nullptr,
                 QORAPC_EXPAND | QORAPC_RESULTCODE | (takesCalls ? 0 : QORAPC_COALESCE), nullptr, 0, nullptr,
                 SharedHandle<QORBASECONTAINER>());
  QORArgListClear(&args);
}

// True when the z-order has a new value. The painter's information is asked for again whenever the
// text of the style changed, even if it gives the same number.
bool CQORElementBehavior::ReadZOrder(IDispatch* element) {
  // The paint site asks the painter again for its information.
  const auto reread = [this] {
    if (paintSite_ != nullptr) paintSite_->InvalidatePainterInfo();
  };
  // Scroll bars stand at 1 whatever the page says; the first call may report a change from the
  // type's default, later ones do not.
  if (typeId_ == kBehaviorScrollBar) {
    const bool changed = zOrder_ != 1;
    zOrder_ = 1;
    reread();
    return changed;
  }
  const auto name = QorStyleName(bobject::VariantAnsi(variant_).c_str(), "z-order");
  if (!name) return false;
  // The last text serves as the default, so a style that is missing now looks unchanged and the
  // z-order stays as it was.
  const std::string text = GetStyleString(element, name->c_str(), zOrderText_.c_str());
  if (text.empty() || text == zOrderText_) return false;
  zOrderText_ = text;
  const LONG previous = zOrder_;
  zOrder_ = ZOrderFromKeywords(text.c_str(), zOrder_);
  reread();
  return zOrder_ != previous;
}

// False means either unchecked or unknown. The behaviour's own flag is set only when the property
// could be read as a truth value; otherwise it keeps its last state.
bool ReadInputCheckedState(IDispatch* element, CQORElementBehavior* behavior) {
  VARIANT v;
  if (!bobject::GetProperty(element, u"checked", &v)) return false;
  VARIANT flag;
  VariantInit(&flag);
  const bool known = SUCCEEDED(VariantChangeType(&flag, &v, 0, VT_BOOL));
  VariantClear(&v);
  if (!known) return false;
  // Automation writes true as -1, so the test is against false and not against 1.
  const bool checked = flag.boolVal != VARIANT_FALSE;
  if (behavior) behavior->SetChecked(checked);
  return checked;
}

// Gives the base behaviour that the window's property names, with a reference to release. No
// property reads as id 0 and finds nothing.
CQORElementBehavior* GetBehaviorInitializeSink(HWND window) {
  if (!window || !IsWindow(window)) return nullptr;
  const auto id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(GetPropA(window, kBehaviorInitializeProperty)));
  // The container's mark that it takes calls is no sink.
  if (id == kBehaviorInitializeMark) return nullptr;
  return CQORElementBehavior::FromId(id);
}

// ---- script members ----

namespace behavior_object {

// The script object a list, tree or container behaviour carries inside (the
// control's list or tree object, the child container's object), with a
// reference; null for every other behaviour.
CQORDispatchEx* InnerScriptObject(const CQORElementBehavior* behavior) {
  // The hosted control goes before the child container, the same order as in GetDispID and
  // InvokeEx.
  if (CQORDispatchEx* object = BehaviorControlHostObject(behavior)) return object;
  return ContainerBehaviorObject(behavior);
}

}  // namespace behavior_object

// Type information, the name-space parent and deleting members belong to
// the inner script object; a behaviour without one has none of them.
HRESULT CQORElementBehavior::GetTypeInfoCount(UINT* count) {
  if (CQORDispatchEx* inner = bobject::InnerScriptObject(this)) {
    const HRESULT hr = inner->GetTypeInfoCount(count);
    inner->Release();
    return hr;
  }
  if (count) *count = 0;
  return E_NOTIMPL;
}

HRESULT CQORElementBehavior::GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) {
  if (CQORDispatchEx* inner = bobject::InnerScriptObject(this)) {
    const HRESULT hr = inner->GetTypeInfo(index, lcid, info);
    inner->Release();
    return hr;
  }
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT CQORElementBehavior::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  // The look-up rules are those of GetDispID, so a name leads to the same id through either
  // interface.
  return GetDispID(names[0], 0, ids);
}

HRESULT CQORElementBehavior::Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                    EXCEPINFO* excepInfo, UINT*) {
  return InvokeEx(id, lcid, flags, params, result, excepInfo, nullptr);
}

// Asks the hosted control, then the child container, then the table of built-in members. An inner
// object can therefore replace a built-in member of the same name, and case counts.
HRESULT CQORElementBehavior::GetDispID(BSTR name, DWORD, DISPID* id) {
  if (!id) return E_POINTER;
  *id = DISPID_UNKNOWN;
  if (!name) return DISP_E_UNKNOWNNAME;
  // Members of the hosted control's script object come first.
  if (BehaviorControlHostGetDispID(this, name, id) == S_OK) return S_OK;
  if (CQORDispatchEx* inner = ContainerBehaviorObject(this)) {
    const HRESULT hr = inner->GetDispID(name, fdexNameCaseSensitive, id);
    inner->Release();
    if (hr == S_OK) return S_OK;
    *id = DISPID_UNKNOWN;
  }
  const std::u16string wanted(name);
  for (const auto& m : bobject::kMembers) {
    // The type is part of the match: the first "QORPlay" in the table is passed over on an audio
    // scope, and the search goes on to the second.
    if (wanted == m.name && bobject::Serves(m.type, typeId_)) {
      *id = m.id;
      return S_OK;
    }
  }
  return DISP_E_UNKNOWNNAME;
}

// The objects are asked in the same order as in GetDispID, so that an id reaches the object that
// gave it out.
HRESULT CQORElementBehavior::InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                      EXCEPINFO* excepInfo,
                                      IServiceProvider* caller) {
  const HRESULT hosted = BehaviorControlHostInvoke(this, id, lcid, flags, params, result, excepInfo, caller);
  // Any answer of the hosted control other than "no such member" is final, its errors included.
  if (hosted != DISP_E_MEMBERNOTFOUND) return hosted;
  if (CQORDispatchEx* inner = ContainerBehaviorObject(this)) {
    const HRESULT hr = inner->InvokeEx(id, lcid, flags, params, result, excepInfo, caller);
    inner->Release();
    // For the child container only success is final; after a failure the id is tried as a built-in
    // member.
    if (hr == S_OK) return S_OK;
  }
  // Members that have nothing to tell leave the result alone, and script then sees an empty value
  // instead of leftover data.
  if (result) VariantInit(result);
  const UINT count = bobject::ArgCount(params);
  switch (id) {
    case bobject::kMemberName: {
      if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_TYPEMISMATCH;
      if (result) {
        const std::u16string wide(name_.begin(), name_.end());
        result->vt = VT_BSTR;
        result->bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      }
      return S_OK;
    }
    case bobject::kMemberForceState:
      // The read is tested first, so a request that carries both the read and the call flag is
      // answered with the current state.
      if (flags & DISPATCH_PROPERTYGET) {
        bobject::SetLong(result, forcedState_);
        return S_OK;
      }
      if (flags & DISPATCH_METHOD) {
        if (count != 1) return DISP_E_BADPARAMCOUNT;
        VARIANT number;
        VariantInit(&number);
        if (FAILED(VariantChangeType(&number, bobject::Arg(params, 0), 0, VT_I4))) return DISP_E_TYPEMISMATCH;
        forcedState_ = number.lVal;
        // Changing the state counts as a change of style, which also lets the inner text be
        // expanded again.
        stylesChanged_ = true;
        Invalidate();
        bobject::SetLong(result, 0);
        return S_OK;
      }
      if (flags & DISPATCH_PROPERTYPUT) return S_OK;  // accepted and ignored
      return DISP_E_MEMBERNOTFOUND;
    case bobject::kMemberRegisterEvent:
      if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
      if (count != 1 && count != 2) return DISP_E_BADPARAMCOUNT;
      return RegisterEventMember(bobject::Arg(params, 0), count == 2 ? bobject::Arg(params, 1) : nullptr, result);
    case bobject::kMemberFireEvent:
      if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
      if (count != 1 && count != 2) return DISP_E_BADPARAMCOUNT;
      return FireEventMember(bobject::Arg(params, 0), count == 2 ? bobject::Arg(params, 1) : nullptr, result);
    case bobject::kMemberStartDragDrop: {
      if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
      if (count != 2) return DISP_E_BADPARAMCOUNT;
      VARIANT number;
      VariantInit(&number);
      if (FAILED(VariantChangeType(&number, bobject::Arg(params, 0), 0, VT_I4))) return DISP_E_TYPEMISMATCH;
      IDispatch* element = Element();
      if (!element) {
        // The lack of an element is told in the result, 2 against 0 for success. A failed HRESULT
        // would raise an error in the script.
        bobject::SetLong(result, 2);
        return S_OK;
      }
      const std::string text = bobject::VariantAnsi(bobject::ArgText(bobject::Arg(params, 1)));
      HWND window = container_.HasObject() ? container_->window : nullptr;
      BehaviorStartDragDrop(window, element, number.lVal, text.c_str());
      element->Release();
      bobject::SetLong(result, 0);
      return S_OK;
    }
    case bobject::kMemberRedraw:
      if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
      if (count != 0) return DISP_E_BADPARAMCOUNT;
      Invalidate();
      bobject::SetLong(result, 0);
      return S_OK;
    case bobject::kMemberResetCache:
      if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
      if (count != 0) return DISP_E_BADPARAMCOUNT;
      // The cache is dropped before the repaint is asked for, so the next drawing has to build it
      // anew.
      if (painter_) painter_->ReleaseDrawCache();
      if (site_ && paintSite_) paintSite_->InvalidatePainterInfo();
      Invalidate();
      bobject::SetLong(result, 0);
      return S_OK;
    case bobject::kMemberStateSet:
      if (flags & DISPATCH_PROPERTYGET) {
        QORBASESKIN* skin = skin_.get();
        if (!skin) return S_OK;
        EnterCriticalSection(&skin->lock);
        // Copied while the lock is held, because a switch of the state set may replace the text
        // that the pointer names.
        const std::string current = skin->currentStateSet ? skin->currentStateSet : "";
        LeaveCriticalSection(&skin->lock);
        bobject::SetText(result, current.c_str());
        return S_OK;
      }
      if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
        const VARIANT* value = bobject::PutValue(params);
        if (!value) return DISP_E_BADPARAMCOUNT;
        QORBASESKIN* skin = skin_.get();
        if (!skin) return S_OK;
        const std::string name = bobject::VariantAnsi(bobject::ArgText(value));
        EnterCriticalSection(&skin->lock);
        // The switch and the reading of the resulting name share one lock, so the name belongs to
        // this switch and not to one made on another thread in between.
        const LONG switched = SkinSetStateSet(skin, name.c_str());
        const std::string current = skin->currentStateSet ? skin->currentStateSet : "";
        LeaveCriticalSection(&skin->lock);
        // A name that switches nothing costs no new tip and no repaint. The tip is read after the
        // lock is left, since that calls into the page.
        if (switched) {
          if (IDispatch* element = Element()) {
            ReadTip(element, bobject::VariantAnsi(variant_).c_str(), current.c_str());
            element->Release();
          }
          // The state set's layers are read and loaded at the next pass.
          if (painter_) painter_->SetStylesDirty(1, true);
          Invalidate();
        }
        return S_OK;
      }
      return DISP_E_MEMBERNOTFOUND;
    case bobject::kMemberLockInterface: {
      if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
      if (count != 1) return DISP_E_BADPARAMCOUNT;
      VARIANT flag;
      VariantInit(&flag);
      if (FAILED(VariantChangeType(&flag, bobject::Arg(params, 0), 0, VT_BOOL))) return DISP_E_TYPEMISMATCH;
      // Acts on the behaviour's own window, that of a hosted control or a child container, and not
      // on the page's window.
      SetWindowPaintDisabled(Window(), flag.boolVal != VARIANT_FALSE);
      bobject::SetLong(result, 0);
      return S_OK;
    }
    case bobject::kMemberState: {
      if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
      if (!skin_.HasObject()) return S_OK;
      // Only the low 16 bits tell the mouse state, so flags above them do not disturb it:
      // 0x00010001 gives 1 and thus "over". Values other than 1 and 2 read as "default".
      const DWORD mouse = eventState_.stateWord & 0xFFFFu;
      bobject::SetText(result, mouse == 1 ? "over" : mouse == 2 ? "down" : "default");
      return S_OK;
    }
    case bobject::kMemberSkiffClass: {
      if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_TYPEMISMATCH;
      if (!skin_.HasObject()) return S_OK;
      CQORDispatchEx* skiff = CreateQORSkiffObject(container_.HasObject() ? container_->window : nullptr, skin_);
      // The new object comes with a reference, which passes to the caller with the result. When no
      // result is wanted, it is released here.
      if (skiff && result) {
        result->vt = VT_DISPATCH;
        result->pdispVal = static_cast<IDispatch*>(static_cast<IDispatchEx*>(skiff));
      } else if (skiff) {
        skiff->Release();
      }
      return S_OK;
    }
    case bobject::kMemberMotionPlay:
    case bobject::kMemberMotionStop: {
      // The type is tested again because a caller may use an id that it did not get from this
      // object's GetDispID.
      if (typeId_ != kBehaviorAnimatedImage || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
      if (count != 0) return DISP_E_BADPARAMCOUNT;
      bool done = false;
      if (painter_) done = id == bobject::kMemberMotionPlay ? painter_->PlayMotion() : painter_->StopMotion();
      // 0 means done. 2 covers a refusal as well as a missing painter, for instance before the
      // document has asked for one.
      bobject::SetLong(result, done ? 0 : 2);
      return S_OK;
    }
    case bobject::kMemberScopePlay:
    case bobject::kMemberScopeStop: {
      if (typeId_ != kBehaviorAudioScope || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
      if (count != 0) return DISP_E_BADPARAMCOUNT;
      BehaviorScopeControl control = nullptr;
      {
        auto& s = bobject::Starts();
        std::lock_guard<std::mutex> guard(s.lock);
        // Copied out so that the control runs without the lock and may itself set hooks or start
        // behaviours.
        control = s.scopeControl;
      }
      const bool done = control && control(this, id == bobject::kMemberScopePlay);
      bobject::SetLong(result, done ? 0 : 2);
      return S_OK;
    }
    case bobject::kMemberEventsMask:
      if (flags & DISPATCH_PROPERTYGET) {
        if (result) {
          result->vt = VT_UI4;
          result->ulVal = static_cast<ULONG>(eventMask_);
        }
        return S_OK;
      }
      if (flags & DISPATCH_PROPERTYPUT) {
        const VARIANT* value = bobject::PutValue(params);
        if (!value) return DISP_E_BADPARAMCOUNT;
        const std::u16string text = bobject::ArgText(value);
        // DocumentReadyStart connects the event sink only for a mask that is not zero, so a value
        // put before then decides whether there is a sink.
        eventMask_ = ParseEventsMask(bobject::VariantAnsi(text).c_str());
        return S_OK;
      }
      return DISP_E_MEMBERNOTFOUND;
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

// Lets script name an event that it wants to fire. "bubble" as a word of the options makes it
// bubble. The result is 0 on success and stays empty otherwise, while the call itself succeeds in
// both cases.
HRESULT CQORElementBehavior::RegisterEventMember(const VARIANT* name, const VARIANT* options, VARIANT* result) {
  const LONG bubble = options && bobject::HasListWord(bobject::ArgText(options), u"bubble") ? 1 : 0;
  if (!name || name->vt == VT_NULL || name->vt == VT_EMPTY || !siteOM_) return S_OK;
  const std::u16string event = bobject::ArgText(name);
  LONG cookie = 0;
  if (FAILED(siteOM_->RegisterEvent(event.c_str(), bubble, &cookie))) return S_OK;
  // Listed only after the site has accepted it, because FireEventMember takes this list as the
  // record of what may be fired.
  events_.push_back(event);
  bobject::SetLong(result, 0);
  return S_OK;
}

// Fires an event that was registered before. A name that is not in the list is dropped silently,
// and the result is 0 then too.
HRESULT CQORElementBehavior::FireEventMember(const VARIANT* name, const VARIANT* data, VARIANT* result) {
  std::u16string event = bobject::ArgText(name);
  DWORD mode = QORBEHAVIOREVENT_ASYNC;
  // The prefix picks the way and is cut off before the look-up: "sync:onpick" loses five
  // characters and fires "onpick" synchronously, "async:onpick" loses six. Without a prefix the
  // event is asynchronous.
  if (event.rfind(u"sync:", 0) == 0) {
    event.erase(0, 5);
    mode = QORBEHAVIOREVENT_SYNC;
  } else if (event.rfind(u"async:", 0) == 0) {
    event.erase(0, 6);
  }
  bool registered = false;
  for (const std::u16string& e : events_) registered = registered || e == event;
  if (registered && siteOM_) {
    // The event gets a copy of the data, so the script's argument is not touched; the copy is
    // freed after the call.
    VARIANT copy;
    VariantInit(&copy);
    if (data) VariantCopy(&copy, data);
    QORFireBehaviorEvent(static_cast<IElementBehavior*>(this), siteOM_, event.c_str(), mode,
                         data ? u"QOREventData" : nullptr, data ? &copy : nullptr, nullptr);
    VariantClear(&copy);
  }
  bobject::SetLong(result, 0);
  return S_OK;
}

// The built-in members cannot be deleted; the request is for the inner object alone.
HRESULT CQORElementBehavior::DeleteMemberByName(BSTR name, DWORD flags) {
  CQORDispatchEx* inner = bobject::InnerScriptObject(this);
  if (!inner) return E_NOTIMPL;
  const HRESULT hr = inner->DeleteMemberByName(name, flags);
  inner->Release();
  return hr;
}
HRESULT CQORElementBehavior::DeleteMemberByDispID(DISPID id) {
  CQORDispatchEx* inner = bobject::InnerScriptObject(this);
  if (!inner) return E_NOTIMPL;
  const HRESULT hr = inner->DeleteMemberByDispID(id);
  inner->Release();
  return hr;
}
// The script form of each member: "QORForceState" answers both reads and
// calls (dual); the event members are methods; the others properties.
HRESULT CQORElementBehavior::GetMemberProperties(DISPID id, DWORD mask, DWORD* props) {
  if (!props) return E_POINTER;
  *props = 0;
  // The hosted control's object, then a container's object, answer for
  // their own members.
  if (BehaviorControlHostGetMemberProperties(this, id, mask, props) == S_OK) return S_OK;
  if (CQORDispatchEx* inner = ContainerBehaviorObject(this)) {
    const HRESULT hr = inner->GetMemberProperties(id, mask, props);
    inner->Release();
    if (hr == S_OK) return S_OK;
    *props = 0;
  }
  // The whole form is looked up first and then cut down to the bits in the mask, so a caller that
  // asks only whether a member can be called gets just that bit.
  DWORD form = 0;
  switch (id) {
    case bobject::kMemberName: form = fdexPropCanGet | fdexPropCannotPut | fdexPropCannotCall; break;
    // Putting is announced as possible because InvokeEx accepts a put, though it has no effect.
    case bobject::kMemberForceState: form = fdexPropCanGet | fdexPropCanPut | fdexPropCanCall; break;
    case bobject::kMemberRegisterEvent:
    case bobject::kMemberFireEvent: form = fdexPropCanCall | fdexPropCannotGet | fdexPropCannotPut; break;
    case bobject::kMemberStartDragDrop: form = fdexPropCanCall | fdexPropCannotGet | fdexPropCannotPut; break;
    case bobject::kMemberEventsMask: form = fdexPropCanGet | fdexPropCanPut | fdexPropCannotCall; break;
    case bobject::kMemberRedraw:
    case bobject::kMemberResetCache:
    case bobject::kMemberLockInterface:
    case bobject::kMemberMotionPlay:
    case bobject::kMemberMotionStop:
    case bobject::kMemberScopePlay:
    case bobject::kMemberScopeStop: form = fdexPropCanCall | fdexPropCannotGet | fdexPropCannotPut; break;
    case bobject::kMemberStateSet: form = fdexPropCanGet | fdexPropCanPut | fdexPropCannotCall; break;
    case bobject::kMemberState:
    case bobject::kMemberSkiffClass: form = fdexPropCanGet | fdexPropCannotPut | fdexPropCannotCall; break;
    default: return DISP_E_MEMBERNOTFOUND;
  }
  *props = form & mask;
  return S_OK;
}
HRESULT CQORElementBehavior::GetMemberName(DISPID id, BSTR* name) {
  if (!name) return E_POINTER;
  *name = nullptr;
  // Looks at the built-in members only; ids of a hosted control or a child container are not found
  // here.
  for (const auto& m : bobject::kMembers) {
    if (m.id != id || !bobject::Serves(m.type, typeId_)) continue;
    *name = SysAllocString(m.name);
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}
// Walks the built-in members in table order (DISPID_STARTENUM starts).
HRESULT CQORElementBehavior::GetNextDispID(DWORD, DISPID id, DISPID* next) {
  if (!next) return E_POINTER;
  *next = DISPID_UNKNOWN;
  // True means that the next suitable entry is the answer: at once for the start value, otherwise
  // after the entry with the given id has been passed.
  bool take = id == DISPID_STARTENUM;
  for (const auto& m : bobject::kMembers) {
    // Entries of other types are passed over before the flag changes, so it survives them: on an
    // audio scope the member after "SkiffClass" is the "QORPlay" with id 600506.
    if (!bobject::Serves(m.type, typeId_)) continue;
    if (take) {
      *next = m.id;
      return S_OK;
    }
    take = m.id == id;
  }
  // Reached after the last member and also for an id that is not in the walk.
  return S_FALSE;
}
HRESULT CQORElementBehavior::GetNameSpaceParent(IUnknown** parent) {
  if (CQORDispatchEx* inner = bobject::InnerScriptObject(this)) {
    const HRESULT hr = inner->GetNameSpaceParent(parent);
    inner->Release();
    return hr;
  }
  if (parent) *parent = nullptr;
  return E_NOTIMPL;
}

// Lets one report through per 2000 ms, so that several calls for one submission give a single
// event. After a report, a call 1500 ms later is refused and one 2000 ms later passes. A refused
// call does not move the time.
bool CQORElementBehavior::TakeSubmit() {
  if (submitReported_ && GetElapsedTicks(lastSubmitTick_) < 2000) return false;
  submitReported_ = true;
  lastSubmitTick_ = GetTickCount();
  return true;
}

// Reads the id of the form's behaviour from the span and asks that behaviour's gate. Where the id
// cannot be read or its behaviour has ended, the answer is true, so a submission is reported
// rather than lost.
bool FormSubmitShouldReport(IDispatch* span) {
  DISPID id;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(u"getAttribute")};
  if (!span || FAILED(span->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return true;
  VARIANT args[2];
  args[0].vt = VT_I4;  // arguments travel last first
  // The second argument of getAttribute, asking for a match with case; the name stands behind it
  // in the array.
  args[0].lVal = 1;
  args[1].vt = VT_BSTR;
  args[1].bstrVal = SysAllocString(kFormBehaviorAttribute);
  DISPPARAMS params{args, nullptr, 2, 0};
  VARIANT value;
  VariantInit(&value);
  const HRESULT hr = span->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &value, nullptr, nullptr);
  // Only the name owns memory; the number beside it needs no clearing.
  VariantClear(&args[1]);
  VARIANT number;
  VariantInit(&number);
  // Stays 0 when the attribute is missing or is no number, and FromId has no behaviour for 0.
  DWORD formId = 0;
  if (SUCCEEDED(hr) && SUCCEEDED(VariantChangeType(&number, &value, 0, VT_UI4))) formId = number.ulVal;
  VariantClear(&value);
  CQORElementBehavior* form = CQORElementBehavior::FromId(formId);
  if (!form) return true;
  // The gate is asked only on a form behaviour, since asking also records the time of the report;
  // an id that now names another type is reported without it.
  const bool report = form->TypeId() != kBehaviorForm || form->TakeSubmit();
  form->Release();
  return report;
}
