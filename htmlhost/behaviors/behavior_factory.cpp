// The behaviour types, the factory that creates them by name and the snap
// behaviour attached from native code.
#include "htmlhost/behaviors/behavior.h"

#include "core/textenc.h"
#include "htmlhost/members/container_external.h"
#include "htmlhost/behaviors/behavior_painter.h"
#include "htmlhost/calls/dispatch_property.h"
#include "htmlhost/browser/downloads.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_events.h"
#include "ui/window_state.h"

#include <plat/crt.h>
#include <plat/heap.h>
#include <plat/ole.h>

#include <map>
#include <mutex>

namespace behavior_factory {
namespace {

// Maps behaviour names to type rows and builds a behaviour from the matching row when the document
// asks the factory for one. The container's flags decide which rows a request may match.
// RegisterSnapBehavior reaches the same factory from native code through the element's
// addBehavior, then writes the new id on the element so that a later call finds the same
// behaviour. Web pictures pass through one process-wide map under a lock: QueueBehaviorWebImage
// enters the request, the image thread adds the file name, and the RedrawBehavior message hands
// the file to the behaviour.
constexpr LONG kAll = -1;

// Painted-type rows first in the order the factory compares them with the
// "qor" option; the three rows every container serves last.
const std::vector<BehaviorTypeInfo>& Table() {
  // Built on the first call and constant afterwards, so the row pointers FindBehaviorType returns
  // stay valid. QORFrame and QORRollover share kBehaviorFrame, so a type id does not identify one
  // row; the name does.
  static const std::vector<BehaviorTypeInfo> table = {
      {"QORBase", kBehaviorBase, 0, 0x2001, 0, false, true},
      {"QORContainer", kBehaviorContainer, 0, 0x1000, 0x201, false, true},
      {"QORSnap", kBehaviorSnap, 0, 0x1000, 0x201, false, true},
      {"QORHeader", kBehaviorHeader, 0, 0x1000, 0x201, false, true},
      {"QORListView", kBehaviorListView, 0, 0x1000, 0x203, false, true},
      {"QORTreeView", kBehaviorTreeView, 0, 0x1000, 0x203, false, true},
      {"QORParseInnerText", kBehaviorParseInnerText, 0, 0x1000, kAll, false, true},
      {"QORWindowBackground", kBehaviorWindowBackground, 3, 0x2001, 0, true, true},
      {"QORBkColor", kBehaviorBkColor, 3, 0x2022, 0x001, true, true},
      {"QORFrame", kBehaviorFrame, 3, 0x22022, kAll, true, true},
      {"QORButton", kBehaviorButton, 1, 0x22022, kAll, true, true},
      {"QORImage", kBehaviorImage, 1, 0x2022, kAll, true, true},
      {"QORAnimatedImage", kBehaviorAnimatedImage, 1, 0x2022, kAll, true, true},
      {"QORRollover", kBehaviorFrame, 1, 0x2022, kAll, true, true},
      {"QORRadioButton", kBehaviorRadioButton, 1, 0x2022, kAll, true, true},
      {"QORCheckBox", kBehaviorCheckBox, 1, 0x2022, kAll, true, true},
      {"QORProgress", kBehaviorProgress, 1, 0x2022, kAll, true, true},
      {"QORRoundRect", kBehaviorRoundRect, 3, 0x2022, kAll, true, true},
      {"QORText", kBehaviorText, 2, 0x2022, 0x0F9, true, true},
      {"QORScrollBar", kBehaviorScrollBar, 6, 0x2022, 0x2F9, true, true},
      {"QORAudioMeter", kBehaviorAudioMeter, 1, 0x2002, 0x001, true, true},
      {"QORAudioScope", kBehaviorAudioScope, 7, 0x2002, 0x001, true, true},
      {"QORDummy", kBehaviorDummy, 0, 0x1000, 0x201, false, false},
      {"QORForm", kBehaviorForm, 0, 0x1000, 0x400, false, false},
      {"QOROverlayWindow", kBehaviorOverlayWindow, 8, 0x22002, 0, false, false},
  };
  return table;
}

// WideToAnsi hands back a block of the process heap, which is copied and freed here; a null result
// becomes an empty string.
std::string Ansi(const std::u16string& wide) {
  char* a = WideToAnsi(wide.c_str(), 0);
  std::string text = a ? a : "";
  HeapFree(GetProcessHeap(), 0, a);
  return text;
}

// The snap behaviour named by the element's attribute, with a reference;
// null when the attribute names no live snap behaviour.
CQORElementBehavior* SnapFromAttribute(IDispatch* element) {
  // The attribute holds the registry id that RegisterSnapBehavior wrote, not a pointer, so a stale
  // value leads to a failed lookup instead of a dead object.
  VARIANT value;
  VARIANT name = TextVariant(kSnapBehaviorAttribute);
  const HRESULT hr = CallDispatchMethod(element, u"getAttribute", {name, LongVariant(1)}, &value);
  VariantClear(&name);
  if (FAILED(hr) || value.vt == VT_NULL || value.vt == VT_EMPTY) {
    VariantClear(&value);
    return nullptr;
  }
  VARIANT number;
  VariantInit(&number);
  DWORD id = 0;
  // Script or markup may have left the attribute as text, so it is converted to a number; if that
  // fails, id stays 0.
  if (SUCCEEDED(VariantChangeType(&number, &value, 0, VT_UI4))) id = number.ulVal;
  VariantClear(&value);
  CQORElementBehavior* behavior = CQORElementBehavior::FromId(id);
  // FromId returns a counted reference, so a behaviour of another type has to be released before
  // null is returned.
  if (behavior && behavior->TypeId() != kBehaviorSnap) {
    behavior->Release();
    return nullptr;
  }
  return behavior;
}

}  // namespace
}  // namespace behavior_factory

namespace bfactory = behavior_factory;

// Everything before the first '#' is the name, and the rest with its '#' signs removed is the
// variant: "QORButton#a#b" gives "QORButton" and "ab". Without a '#' the variant is empty, and a
// null name gives two empty strings.
void SplitBehaviorName(const WCHAR* full, std::string* name, std::u16string* variant) {
  std::u16string text = full ? full : u"";
  std::u16string base = text;
  variant->clear();
  const size_t hash = text.find(u'#');
  if (hash != std::u16string::npos) {
    base = text.substr(0, hash);
    for (size_t i = hash + 1; i < text.size(); ++i)
      if (text[i] != u'#') variant->push_back(text[i]);
  }
  *name = bfactory::Ansi(base);
}

// The first row whose name matches without regard to case wins. With qorOption false, rows that
// need the option are skipped before the comparison, so "QORButton" finds nothing while "QORDummy"
// still does.
const BehaviorTypeInfo* FindBehaviorType(const char* name, bool qorOption) {
  if (!name) return nullptr;
  for (const BehaviorTypeInfo& row : bfactory::Table()) {
    if (row.needsQor && !qorOption) continue;
    if (_stricmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

const std::vector<BehaviorTypeInfo>& BehaviorTypes() { return bfactory::Table(); }

namespace behavior_factory {
namespace {

// Web pictures of behaviours on their way: the face each request was queued
// with, the behaviour's registry id and, once the container's image thread
// has it, the cache file. The image thread writes the file; the container's
// window takes it on its own thread.
struct WebImages {
  std::mutex lock;
  struct Entry {
    DWORD behavior = 0;
    std::string file;
  };
  // The key serves only for comparison and holds no reference; the behaviour itself is reached
  // through the id in the entry, so one that has died in the meantime is never dereferenced.
  std::map<const IUnknown*, Entry> pending;
};

WebImages& TheWebImages() {
  // Allocated once and never deleted, so the image thread can still use the map and its lock while
  // the process shuts down.
  static auto* images = new WebImages();
  return *images;
}

void WebImageArrived(IUnknown* face, const char* file) {
  WebImages& w = TheWebImages();
  std::lock_guard<std::mutex> guard(w.lock);
  // An arrival for a face that is no longer pending is dropped, and a null file leaves the entry
  // as it was, still waiting.
  const auto it = w.pending.find(face);
  if (it != w.pending.end() && file) it->second.file = file;
}

// The behaviour of a face whose picture arrived gets it as its image path
// and reads its styles again; false for any other face.
bool TakeWebImage(IUnknown* face) {
  WebImages::Entry entry;
  {
    WebImages& w = TheWebImages();
    std::lock_guard<std::mutex> guard(w.lock);
    const auto it = w.pending.find(face);
    // An empty file means the picture has not arrived, so the entry stays and the caller treats
    // the message as a plain redraw.
    if (it == w.pending.end() || it->second.file.empty()) return false;
    entry = it->second;
    // The entry is copied and erased under the lock, but the behaviour is called after it is
    // released: the mutex is not recursive, and a call from there back into QueueBehaviorWebImage
    // would deadlock.
    w.pending.erase(it);
  }
  CQORElementBehavior* behavior = CQORElementBehavior::FromId(entry.behavior);
  if (!behavior) return false;
  behavior->SetImagePath(entry.file);
  behavior->MarkStylesDirty();
  behavior->Release();
  return true;
}

}  // namespace
}  // namespace behavior_factory

bool QueueBehaviorWebImage(CQORElementBehavior* behavior, const char* url) {
  if (!behavior || !url || !*url) return false;
  // The map is keyed by this exact pointer. An IUnknown reached through another base class could
  // have a different address and would miss the entry.
  IUnknown* face = static_cast<IDispatchEx*>(behavior);
  {
    bfactory::WebImages& w = bfactory::TheWebImages();
    std::lock_guard<std::mutex> guard(w.lock);
    // The entry must exist before the request is queued, because the image thread may finish
    // before QueueBehaviorImage returns and WebImageArrived would then find nothing. A second
    // request for the same behaviour replaces the first entry.
    w.pending[face] = bfactory::WebImages::Entry{behavior->Id(), std::string()};
  }
  if (QueueBehaviorImage(behavior->Container(), url, face)) return true;
  bfactory::WebImages& w = bfactory::TheWebImages();
  std::lock_guard<std::mutex> guard(w.lock);
  // Nothing will arrive for a request that was not queued, so its entry is taken back.
  w.pending.erase(face);
  return false;
}

namespace {
// The container window's messages for its behaviours: the blink phase
// reaches the painter, and a behaviour whose image arrived takes it and
// repaints.
void InstallBehaviorMessages() {
  // Each factory constructor comes through here, but the handlers are process-wide and are
  // installed once.
  static std::once_flag once;
  std::call_once(once, [] {
    SetBehaviorImageArrived(&bfactory::WebImageArrived);
    QORSetMessageHandler(QORMsg::Blink, &CQORBehaviorPainter::BlinkMessage);
    QORSetMessageHandler(QORMsg::RedrawBehavior, [](HWND, WPARAM, LPARAM lParam) -> LRESULT {
      // The message carries a reference to the behaviour in lParam; the handler owns it and
      // releases it on both paths.
      auto* behavior = reinterpret_cast<IUnknown*>(lParam);
      if (!behavior) return 0;
      if (bfactory::TakeWebImage(behavior)) {
        behavior->Release();
        return 0;
      }
      IDispatch* script = nullptr;
      if (SUCCEEDED(behavior->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&script))) && script) {
        VARIANT ignored;
        VariantInit(&ignored);
        CallDispatchMethod(script, u"QORRedraw", {}, &ignored);
        VariantClear(&ignored);
        script->Release();
      }
      behavior->Release();
      return 0;
    });
  });
}
}  // namespace

// The message handlers are in place before this factory can create a behaviour that queues a
// picture.
CQORRendererFactory::CQORRendererFactory(const SharedHandle<QORBASECONTAINER>& container) : container_(container) {
  InstallBehaviorMessages();
}

HRESULT CQORRendererFactory::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IElementBehaviorFactory)) {
    *out = static_cast<IElementBehaviorFactory*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CQORRendererFactory::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CQORRendererFactory::Release() {
  const LONG left = --refs_;
  if (left <= 0) delete this;
  return left > 0 ? static_cast<ULONG>(left) : 0;
}

HRESULT CQORRendererFactory::FindBehavior(const WCHAR* name, const WCHAR*, IElementBehaviorSite*,
                                          IElementBehavior** behavior) {
  if (!behavior) return E_POINTER;
  *behavior = nullptr;
  std::string base;
  std::u16string variant;
  SplitBehaviorName(name, &base, &variant);
  // The option is read on each request, so a change of the container's flags affects later lookups
  // but not behaviours already created.
  const bool qor = container_.HasObject() && (container_->flags & QORWB_ALLOWSQOR) != 0;
  const BehaviorTypeInfo* type = FindBehaviorType(base.c_str(), qor);
  if (!type) return E_NOINTERFACE;
  // The new object starts with one reference, and Configure gives it its type, name, variant and
  // container before the document sees it.
  auto* created = new CQORElementBehavior();
  created->Configure(*type, base, variant, container_);
  if (type->typeId == kBehaviorBase) QORHSRegisterGlobals(container_);
  // RegisterSnapBehavior reads this after addBehavior, which returns only a cookie and not the
  // behaviour.
  last_ = created;
  *behavior = created;  // the creation reference goes to the caller
  return S_OK;
}

// Returns the element's snap behaviour with a reference the caller must release, whether it was
// found or newly made. Null means a missing argument, a failed addBehavior or a factory that
// created nothing, as happens when the owner's container lacks QORWB_ALLOWSQOR, because the
// QORSnap row needs it.
CQORElementBehavior* RegisterSnapBehavior(CQORElementBehavior* owner, IDispatch* element) {
  if (!owner || !element) return nullptr;
  if (CQORElementBehavior* existing = bfactory::SnapFromAttribute(element)) return existing;

  auto* factory = new CQORRendererFactory(owner->Container());
  VARIANT url = TextVariant(u"#default#QORSnap");
  VARIANT factoryArg;
  factoryArg.vt = VT_UNKNOWN;
  // The variant borrows the creation reference and is not cleared afterwards; the Release at the
  // end gives that reference back.
  factoryArg.punkVal = factory;
  VARIANT cookie;
  const HRESULT hr = CallDispatchMethod(element, u"addBehavior", {url, factoryArg}, &cookie);
  VariantClear(&url);
  CQORElementBehavior* snap = nullptr;
  if (SUCCEEDED(hr)) {
    // The owner keeps the cookie that identifies the attached behaviour on the element; -1 stands
    // for a result that is not a VT_I4.
    owner->SetSnapCookie(cookie.vt == VT_I4 ? cookie.lVal : -1);
    snap = factory->LastBehavior();
  }
  VariantClear(&cookie);
  if (snap) {
    // This reference is the caller's, matching the counted one SnapFromAttribute returns for an
    // existing behaviour.
    snap->AddRef();
    VARIANT name = TextVariant(kSnapBehaviorAttribute);
    VARIANT id;
    id.vt = VT_UI4;
    id.ulVal = snap->Id();
    VARIANT ignored;
    // Storing the id is what makes the next call for this element return this behaviour instead of
    // attaching a second one.
    CallDispatchMethod(element, u"setAttribute", {name, id, LongVariant(1)}, &ignored);
    VariantClear(&ignored);
    VariantClear(&name);
  }
  factory->Release();
  return snap;
}
