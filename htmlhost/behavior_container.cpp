// Child containers held by "QORContainer" elements.
#include "htmlhost/behavior_container.h"

#include "core/variant.h"
#include "core/wbflags.h"
#include "htmlhost/apc.h"
#include "htmlhost/behavior.h"
#include "htmlhost/behavior_hosted.h"
#include "htmlhost/behavior_style.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/container_object.h"
#include "htmlhost/dispatch_property.h"
#include "htmlhost/qorhs_window_group.h"
#include "script/dispatch.h"
#include "startup/loaderpage.h"
#include "ui/container_record.h"
#include "ui/window_helpers.h"

#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <map>
#include <mutex>

namespace behavior_container {
namespace {

// The child container of one behaviour: its host window and the record
// that its "QORContainer" object reaches it through (owned here).
struct Child {
  // Kept beside the record because the record can be null while the window still has to be ended.
  HWND window = nullptr;
  // Null when the container refused the attachment; look-ups then act as if the behaviour had no
  // script object.
  QORContainerBehavior* record = nullptr;
};

// The lock guards the map alone. It is not held while windows are placed or destroyed or while
// script runs, since those calls can come back into these functions.
struct Held {
  std::mutex lock;
  std::map<DWORD, Child> windows;  // by behaviour id
};

Held& TheHeld() {
  static Held* held = new Held();
  return *held;
}

// The record of the behaviour's child container, or null. Records are made
// and freed on the container's UI thread, which is the only one to use them.
QORContainerBehavior* RecordOf(const CQORElementBehavior* behavior) {
  auto& held = TheHeld();
  std::lock_guard<std::mutex> guard(held.lock);
  const auto it = held.windows.find(behavior->Id());
  return it == held.windows.end() ? nullptr : it->second.record;
}

}  // namespace
}  // namespace behavior_container

namespace bcont = behavior_container;

// Builds the child container for the element, keeps it under the behaviour's id and shows it if
// the element is shown. False means that nothing was stored: wrong type, unusable parent, no start
// page, or no child made.
bool StartContainerBehavior(CQORElementBehavior* behavior, IDispatch* element) {
  if (!behavior || !element || behavior->TypeId() != kBehaviorContainer) return false;
  const SharedHandle<QORBASECONTAINER>& parent = behavior->Container();
  if (!QORBaseContainerIsUsable(parent) || !FindIEServerWindow(parent->window)) return false;
  // "LoaderAsCode" is the start page's own text; without it "Loader" names
  // the page's file.
  std::string loader;
  // The child inherits this one permission from its parent, and just when the parent has it; the
  // parent's other flags are not passed on.
  const DWORD flags = parent->flags & WB_ALLOWSQOR;
  const std::string code = GetStyleString(element, "LoaderAsCode", "");
  if (!code.empty()) {
    char* address = BuildLoaderPage(code.c_str(), flags | WB_USEADDRESSASCODE, nullptr);
    // The address is copied because the buffer is freed right after. If none was built, loader
    // stays empty and the start is refused below.
    if (address) loader = address;
    HeapFree(GetProcessHeap(), 0, address);
  } else {
    loader = GetStyleFilePath(element, "Loader");
  }
  if (loader.empty()) return false;
  const std::string name = GetStyleString(element, "Name", "");
  SharedHandle<QORBASECONTAINER> child = CreateChildContainer(parent, name.c_str(), loader.c_str(), flags);
  if (!child.HasObject()) return false;
  // "Arguments" (any script value, exact name) become the child's arguments.
  VARIANT attribute = TextVariant(u"Arguments");
  VARIANT arguments;
  VariantInit(&arguments);
  // The 1 asks getAttribute for a case-sensitive match. An absent attribute comes back as null or
  // empty, and the child then gets no arguments.
  if (SUCCEEDED(CallDispatchMethod(element, u"getAttribute", {attribute, LongVariant(1)}, &arguments)) &&
      arguments.vt != VT_EMPTY && arguments.vt != VT_NULL)
    QORIBCSetArguments(child, &arguments);
  VariantClear(&arguments);
  VariantClear(&attribute);
  const HWND window = child->window;
  auto* record = new QORContainerBehavior();
  // The behaviour owns the record: it holds no reference back to it.
  record->behavior = static_cast<IElementBehavior*>(behavior);
  record->siteOM = behavior->SiteOM();
  record->window = window;
  record->child = child;
  record->skin = behavior->Skin();
  record->topMost = GetStyleBool(element, "TopMost", false);
  // A refused record is deleted, but the start goes on: the child window exists and must be stored
  // so that StopContainerBehavior can end it.
  if (!QORAttachContainerBehavior(record)) {
    delete record;
    record = nullptr;
  }
  {
    auto& held = bcont::TheHeld();
    std::lock_guard<std::mutex> guard(held.lock);
    held.windows[behavior->Id()] = bcont::Child{window, record};
  }
  AddBehaviorToAncestors(behavior, element);
  const bool shown = IsElementShownInTree(element);
  // Placed before it is shown, so the window does not appear first at a place that is not the
  // element's.
  if (shown) PlaceBehaviorWindow(window, element, true);
  ShowBehaviorWindow(shown, window);
  return true;
}

// The entry is taken out under the lock and the work is done on copies. A second call finds no
// entry and returns, which lets both the detaching and the destruction of a behaviour call this.
void StopContainerBehavior(CQORElementBehavior* behavior) {
  if (!behavior) return;
  HWND window = nullptr;
  QORContainerBehavior* record = nullptr;
  {
    auto& held = bcont::TheHeld();
    std::lock_guard<std::mutex> guard(held.lock);
    const auto it = held.windows.find(behavior->Id());
    if (it == held.windows.end()) return;
    window = it->second.window;
    record = it->second.record;
    held.windows.erase(it);
  }
  if (record) {
    // The window must let go of the record before it is deleted, or it would be left with a
    // pointer to freed memory.
    QORDetachContainerBehavior(window);
    delete record;
  }
  // The window may have been destroyed by other means already; then there is nothing more to end.
  if (!IsWindow(window)) return;
  // Another thread's window is ended there: this behaviour lets go of it now
  // and never touches it again.
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
    DestroyWindow(window);
  else
    DestroyWindowCrossThread(window, TRUE);
}

// The handle is a snapshot: the window can be gone by the time it is used, so test it with
// IsWindow where that matters.
HWND ContainerBehaviorWindow(const CQORElementBehavior* behavior) {
  if (!behavior) return nullptr;
  auto& held = bcont::TheHeld();
  std::lock_guard<std::mutex> guard(held.lock);
  const auto it = held.windows.find(behavior->Id());
  return it == held.windows.end() ? nullptr : it->second.window;
}

// Makes the child's script object, hangs it on the element as "QORContainer" and then tells the
// element. It runs once per record, and does nothing for a behaviour whose record was refused.
void ContainerBehaviorDocumentReady(CQORElementBehavior* behavior, IDispatch* element) {
  if (!behavior || !element) return;
  QORContainerBehavior* record = bcont::RecordOf(behavior);
  if (!record || record->documentReady) return;
  // Set before the object is made and the event fired, so a handler that leads back here does not
  // start a second round.
  record->documentReady = true;
  record->object = NewQORContainerObject(record->window);
  if (record->topMost) SetPropA(record->window, "TOPMOST", reinterpret_cast<HANDLE>(1));
  if (record->object) {
    IDispatchEx* ex = nullptr;
    if (SUCCEEDED(element->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&ex))) && ex) {
      BSTR name = SysAllocString(u"QORContainer");
      DISPID id = DISPID_UNKNOWN;
      // fdexNameEnsure creates the member if the element does not have it yet; the name is matched
      // with its case.
      if (ex->GetDispID(name, fdexNameCaseSensitive | fdexNameEnsure, &id) == S_OK) {
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_DISPATCH;
        // The object is lent for the call: the value is not cleared afterwards, so the record's
        // own reference is untouched.
        value.pdispVal = static_cast<IDispatchEx*>(record->object);
        // Automation requires the new value of a property put to be a named argument with this id.
        DISPID put = DISPID_PROPERTYPUT;
        DISPPARAMS params{&value, &put, 1, 1};
        ex->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr, nullptr);
      }
      SysFreeString(name);
      ex->Release();
    }
  }
  VariantHolder* answer = nullptr;
  // Fired last, so the handler can already use "QORContainer". The record is not touched after
  // this call, because a handler that detaches the behaviour has it deleted by
  // StopContainerBehavior.
  QORFireBehaviorEvent(record->behavior, record->siteOM, u"QOROnInterfaceReady", QORBEHAVIOREVENT_SYNC, nullptr,
                       nullptr, &answer);
  if (answer) VariantHolderFree(answer);
}

// Null until document ready has made the object. Otherwise the caller gets a reference of its own
// and must release it.
CQORDispatchEx* ContainerBehaviorObject(const CQORElementBehavior* behavior) {
  if (!behavior || behavior->TypeId() != kBehaviorContainer) return nullptr;
  QORContainerBehavior* record = bcont::RecordOf(behavior);
  if (!record || !record->object) return nullptr;
  record->object->AddRef();
  return record->object;
}

// Ids are handed out instead of pointers, so a behaviour that ends after the copy is made is
// simply not found when its id is looked up.
std::vector<DWORD> ContainerBehaviorIds() {
  std::vector<DWORD> ids;
  auto& held = bcont::TheHeld();
  std::lock_guard<std::mutex> guard(held.lock);
  for (const auto& entry : held.windows) ids.push_back(entry.first);
  return ids;
}
