// The element behaviour object: its life from construction through Init, the
// content-ready and document-ready notifications and Detach.
#include "htmlhost/behavior.h"

#include "core/log.h"
#include "core/textenc.h"
#include "htmlhost/behavior_style.h"
#include "ui/container_record.h"

#include <plat/crt.h>
#include <plat/heap.h>
#include <plat/ids.h>
#include <plat/ole.h>
#include <plat/user.h>

#include <cstdint>
#include <mutex>

namespace behavior_object {
namespace {

// Live behaviours by registry id. The lock also orders a look-up's AddRef
// against the last Release, so a found behaviour is never one being destroyed.
struct LiveBehaviors {
  std::mutex lock;
  // The range starts at 1, which leaves 0 free to mean "no behaviour", as FromId treats it.
  plat::IdTable<CQORElementBehavior*> table{1, 0x7FFFFFFE};
  // Atomic because the destructor lowers it without the lock: Release has unlocked by the time it
  // deletes the object.
  std::atomic<LONG> count{0};
};

LiveBehaviors& Live() {
  // Made on first use and not destroyed at exit, so a behaviour that is released late, while other
  // statics are going, still finds the lock and the table.
  static LiveBehaviors* live = new LiveBehaviors();
  return *live;
}

// Reads a property by name through late binding. The result is initialised before anything can
// fail, so callers may clear it whether or not this returns true.
bool GetProperty(IDispatch* object, const char16_t* name, VARIANT* out) {
  VariantInit(out);
  if (!object) return false;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  DISPID id = DISPID_UNKNOWN;
  if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, 0, &id))) return false;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  return SUCCEEDED(object->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, out, nullptr, nullptr));
}

// Gives the text of a string property. A missing property, a null string or a value of another
// type, such as a number, gives an empty text, since nothing is converted here.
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

// The converted text is copied into the string before the heap buffer is freed; a failed
// conversion gives an empty text.
std::string VariantAnsi(const std::u16string& wide) {
  char* a = WideToAnsi(wide.c_str(), 0);
  std::string text = a ? a : "";
  HeapFree(GetProcessHeap(), 0, a);
  return text;
}

}  // namespace
}  // namespace behavior_object

namespace bobject = behavior_object;

CQORElementBehavior::CQORElementBehavior() {
  auto& live = bobject::Live();
  std::lock_guard<std::mutex> guard(live.lock);
  id_ = live.table.Add(this);
  ++live.count;
}

// Release has already taken the id out of the table, so no look-up can reach the object here. The
// site pointers are still set when Detach has not run.
CQORElementBehavior::~CQORElementBehavior() {
  if (siteOM_) siteOM_->Release();
  if (site_) site_->Release();
  --bobject::Live().count;
}

HRESULT CQORElementBehavior::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IElementBehavior)) {
    *out = static_cast<IElementBehavior*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// No lock is needed: the caller already holds a reference, so the count cannot be falling to zero
// at the same time.
ULONG CQORElementBehavior::AddRef() { return static_cast<ULONG>(++refs_); }

// The count is lowered and the id removed under one lock, so FromId sees the behaviour either
// listed with a reference left or not at all. The lock is dropped before the delete because the
// destructor calls out to the site's objects.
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

// Turns an id back into a behaviour, with a reference that the caller must release. An id whose
// behaviour has ended gives null.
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

// Must run before Init, which refuses to take a site while the container set here is not usable.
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

// Can run again with another site: the old pointers are released first. The answer is that of the
// site query, so a site without that interface makes Init fail although site_ stays held until
// Detach or the destructor.
HRESULT CQORElementBehavior::Init(IElementBehaviorSite* site) {
  if (!site || !QORBaseContainerIsUsable(container_)) return S_FALSE;
  if (site_) site_->Release();
  if (siteOM_) siteOM_->Release();
  siteOM_ = nullptr;
  site_ = site;
  site_->AddRef();
  return site_->QueryInterface(IID_IElementBehaviorSiteOM, reinterpret_cast<void**>(&siteOM_));
}

// Event 0 is content ready and 1 is document ready; other events are accepted and do nothing.
HRESULT CQORElementBehavior::Notify(LONG event, VARIANT*) {
  if (event == 0) ContentReady();
  if (event == 1) documentReady_ = true;
  return S_OK;
}

HRESULT CQORElementBehavior::Detach() {
  documentReady_ = false;
  // The member is emptied before the release, so a call that comes back in during it finds null
  // and not a pointer on its way out.
  if (siteOM_) std::exchange(siteOM_, nullptr)->Release();
  if (site_) std::exchange(site_, nullptr)->Release();
  return S_OK;
}

// The returned element carries a reference for the caller to release. After Detach there is no
// site, and the answer is null.
IDispatch* CQORElementBehavior::Element() const {
  if (!site_) return nullptr;
  IHTMLElement* element = nullptr;
  if (FAILED(site_->GetElement(&element)) || !element) return nullptr;
  return element;
}

void CQORElementBehavior::ContentReady() {
  IDispatch* element = Element();
  if (!element) return;
  tag_ = bobject::PropertyText(element, u"tagName");
  elementId_ = bobject::PropertyText(element, u"id");
  VARIANT document;
  if (bobject::GetProperty(element, u"document", &document) && document.vt == VT_DISPATCH)
    documentUrl_ = bobject::PropertyText(document.pdispVal, u"URL");
  VariantClear(&document);

  // The 1 lets the event bubble. The cookie is dropped; the name in events_ is what remains of the
  // registration.
  if (typeId_ != kBehaviorBase && siteOM_) {
    LONG cookie = 0;
    siteOM_->RegisterEvent(u"onclick", 1, &cookie);
    events_.push_back(u"onclick");
  }

  // A window takes one "QORInitialize" base behaviour. The first marks the window; a later one is
  // logged and leaves before its z-order is read.
  if (typeId_ == kBehaviorBase && _stricmp(elementId_.c_str(), "QORInitialize") == 0 && container_.HasObject()) {
    const HWND window = container_->window;
    if (GetPropA(window, kBehaviorInitializeProperty) != nullptr) {
      LogPrint("*** QORInitialize - Twice Initialization: %08X Tag: \"%s\", Id( \"%s\" ), Type: %d, IBC: \"%s\", "
               "ZOrder: %d, hwnd: %08X",
               static_cast<unsigned>(id_), tag_.c_str(), elementId_.c_str(), static_cast<int>(typeId_),
               container_->containerId.c_str(), static_cast<int>(zOrder_), 0u);
      element->Release();
      return;
    }
    // The property holds the id and not the pointer, so a value that outlives its behaviour leads
    // FromId to null instead of to freed memory.
    SetPropA(window, kBehaviorInitializeProperty, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(id_)));
  }

  // The painter z-order the page asks for.
  if (typeId_ != kBehaviorScrollBar) {
    const auto name = QorStyleName(bobject::VariantAnsi(variant_).c_str(), "z-order");
    if (name) {
      const std::string text = GetStyleString(element, name->c_str(), "");
      if (!text.empty()) zOrder_ = ZOrderFromKeywords(text.c_str(), zOrder_);
    }
  } else {
    // A scroll bar has a fixed place; the style of the page is not asked.
    zOrder_ = 1;
  }
  element->Release();
}

// Finds the behaviour that marked the window, with a reference for the caller to release. A window
// without the property yields id 0, which FromId answers with null.
CQORElementBehavior* GetBehaviorInitializeSink(HWND window) {
  if (!window || !IsWindow(window)) return nullptr;
  const auto id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(GetPropA(window, kBehaviorInitializeProperty)));
  return CQORElementBehavior::FromId(id);
}
