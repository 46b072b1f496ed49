// Child containers held by "QORContainer" elements.
#include "htmlhost/behaviors/behavior_container.h"

#include "core/variant.h"
#include "core/wbflags.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/behaviors/behavior.h"
#include "htmlhost/behaviors/behavior_hosted.h"
#include "htmlhost/behaviors/behavior_style.h"
#include "htmlhost/browser_container.h"
#include "htmlhost/behaviors/container_object.h"
#include "htmlhost/calls/dispatch_property.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "script/dispatch.h"
#include "script/return_data.h"
#include "startup/loaderpage.h"
#include "package/vfsfile.h"
#include "ui/container_record.h"
#include "ui/gdi_records.h"
#include "ui/window_helpers.h"

#include <plat/heap.h>
#include <plat/painter.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <map>
#include <mutex>

namespace behavior_container {
namespace {

// The child container of one behaviour: its host window and the record
// that its "QORContainer" object reaches it through (owned here).
struct Child {
  HWND window = nullptr;
  QORContainerBehavior* record = nullptr;
};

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

// The element's own attribute of that exact name as any script value (a
// string as written in the markup, an object as script set it); VT_EMPTY
// when absent. The caller clears it.
VARIANT ElementAttributeValue(IDispatch* element, const char16_t* name) {
  VARIANT attribute = TextVariant(name);
  VARIANT value;
  VariantInit(&value);
  if (FAILED(CallDispatchMethod(element, u"getAttribute", {attribute, LongVariant(1)}, &value))) VariantInit(&value);
  VariantClear(&attribute);
  if (value.vt == VT_NULL) value.vt = VT_EMPTY;
  return value;
}

// The container that the element's attribute names by a script object (a
// container's object, a page's window or document); empty when the
// attribute is absent or names none.
SharedHandle<QORBASECONTAINER> NamedContainer(IDispatch* element, const char16_t* name, HWND caller) {
  VARIANT value = ElementAttributeValue(element, name);
  SharedHandle<QORBASECONTAINER> found = QORScriptObjectContainer(&value, caller);
  VariantClear(&value);
  if (!QORBaseContainerIsUsable(found)) return SharedHandle<QORBASECONTAINER>();
  return found;
}

// "LoaderCSS": the text of the file it names when that file exists, else
// the value itself as style sheet text.
std::string LoaderStyleSheet(IDispatch* element) {
  const std::string text = GetStyleString(element, "LoaderCSS", "");
  if (text.empty()) return text;
  const std::string path = GetStyleFilePath(element, "LoaderCSS");
  const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesExt(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return text;
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!ReadFileToHeap(path.c_str(), &data, &size) || data == nullptr) return text;
  std::string css(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  HeapFree(GetProcessHeap(), 0, data);
  return css;
}

}  // namespace
}  // namespace behavior_container

namespace bcont = behavior_container;

namespace behavior_container {
namespace {

// The child-container routine: the child is made on this (the page's)
// thread and held before its first navigation; the owning container's
// window is told of the attachment, and its router completes the interface
// (the element's "QOROnInterfaceReady", then the child's start) once the
// behaviour's document is ready.
bool AttachChild(CQORElementBehavior* behavior, IDispatch* element, const SharedHandle<QORBASECONTAINER>& own,
                 SharedHandle<QORBASECONTAINER>* made) {
  QORChildContainerRequest request;
  request.owner = own;
  // "Parent" and "RelatedTo" name the child's base and top containers by
  // their script objects; without "Parent" the child lives under the
  // behaviour's own container.
  request.base = NamedContainer(element, u"Parent", own->window);
  request.top = NamedContainer(element, u"RelatedTo", own->window);
  request.skin = behavior->Skin();
  // "Method" holds the child's option keywords, "Attributes" its relation
  // keywords.
  const std::string method = GetStyleString(element, "Method", "");
  request.flags = method.empty() ? 0 : ParseContainerOptionFlags(method.c_str());
  const std::string relation = GetStyleString(element, "Attributes", "");
  request.relation = relation.empty() ? 0 : ParseContainerRelationFlags(relation.c_str());
  // "LoaderAsCode" is the start page's own text; without it "Loader" names
  // the page's file.
  const std::string code = GetStyleString(element, "LoaderAsCode", "");
  if (!code.empty()) {
    // The new container builds its start page from the text.
    request.flags |= WB_USEADDRESSASCODE;
    request.page = code;
  } else {
    request.page = GetStyleFilePath(element, "Loader");
  }
  if (request.page.empty()) return false;
  request.name = GetStyleString(element, "Name", "");
  request.loaderCss = LoaderStyleSheet(element);
  request.hostNamespaces = GetStyleString(element, "LoaderNS", "");
  request.holdStart = true;
  SharedHandle<QORBASECONTAINER> child = CreateChildContainer(request);
  if (!child.HasObject()) return false;
  *made = child;
  // "Arguments" (any script value, exact name) become the child's arguments.
  VARIANT arguments = ElementAttributeValue(element, u"Arguments");
  if (arguments.vt != VT_EMPTY) QORIBCSetArguments(child, &arguments);
  VariantClear(&arguments);
  const HWND window = child->window;
  auto* record = new QORContainerBehavior();
  // The behaviour owns the record: it holds no reference back to it.
  record->behavior = static_cast<IElementBehavior*>(behavior);
  record->siteOM = behavior->SiteOM();
  if (record->siteOM != nullptr &&
      FAILED(record->siteOM->QueryInterface(IID_IElementBehaviorSite, reinterpret_cast<void**>(&record->site))))
    record->site = nullptr;
  record->window = window;
  record->child = child;
  record->skin = behavior->Skin();
  record->owner = own;
  record->topMost = GetStyleBool(element, "TopMost", false);
  if (!QORAttachContainerBehavior(record)) {
    if (record->site != nullptr) record->site->Release();
    delete record;
    record = nullptr;
  }
  {
    auto& held = TheHeld();
    std::lock_guard<std::mutex> guard(held.lock);
    held.windows[behavior->Id()] = Child{window, record};
  }
  AddBehaviorToAncestors(behavior, element);
  const bool shown = IsElementShownInTree(element);
  if (shown) PlaceBehaviorWindow(window, element, true);
  ShowBehaviorWindow(shown, window);
  // Without a record nothing waits for the interface: the child starts now.
  if (record == nullptr || !QORPostContainerAttached(own->window, window)) {
    const std::string page(child->page.begin(), child->page.end());
    QORIBCNavigate(child, page.c_str());
  }
  return true;
}

}  // namespace
}  // namespace behavior_container

bool StartContainerBehavior(CQORElementBehavior* behavior, IDispatch* element) {
  if (!behavior || !element || behavior->TypeId() != kBehaviorContainer) return false;
  const SharedHandle<QORBASECONTAINER> own = behavior->Container();
  if (!QORBaseContainerIsUsable(own) || !FindIEServerWindow(own->window)) return false;
  // "Scrollable": the document tells the painter whenever the element moves
  // in its view, scrolling included, and the child window follows.
  if (GetStyleBool(element, "Scrollable", false)) {
    behavior->AddPainterFlags(HTMLPAINTER_OVERLAY);
    if (IHTMLPaintSite* paint = behavior->PaintSite()) {
      paint->InvalidatePainterInfo();
      paint->Release();
    }
  }
  SharedHandle<QORBASECONTAINER> child;
  try {
    return bcont::AttachChild(behavior, element, own, &child);
  } catch (...) {
    // The page learns of the failure by its handler, queued to its own
    // container: the child's script object (when one was made) and the
    // name of the behaviour's container.
    JSARRAY args;
    ReturnContainerObject(child, &args);
    QORArgListAddString(&args, own->containerId.c_str());
    QORInvokeEvent(own->window, u"QOROnUnexpectedError", &args, nullptr, QORAPC_EXPAND | QORAPC_COALESCE, nullptr, 0,
                   nullptr, SharedHandle<QORBASECONTAINER>());
    QORArgListClear(&args);
    // A child the behaviour never took is closed again.
    if (child.HasObject() && ContainerBehaviorWindow(behavior) == nullptr && IsWindow(child->window))
      DestroyWindow(child->window);
    return false;
  }
}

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
    QORDetachContainerBehavior(window);
    if (record->site) record->site->Release();
    delete record;
  }
  if (!IsWindow(window)) return;
  // Another thread's window is ended there: this behaviour lets go of it now
  // and never touches it again.
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId())
    DestroyWindow(window);
  else
    DestroyWindowCrossThread(window, TRUE);
}

HWND ContainerBehaviorWindow(const CQORElementBehavior* behavior) {
  if (!behavior) return nullptr;
  auto& held = bcont::TheHeld();
  std::lock_guard<std::mutex> guard(held.lock);
  const auto it = held.windows.find(behavior->Id());
  return it == held.windows.end() ? nullptr : it->second.window;
}

void ContainerBehaviorDocumentReady(CQORElementBehavior* behavior, IDispatch* element) {
  if (!behavior || !element) return;
  QORContainerBehavior* record = bcont::RecordOf(behavior);
  if (record != nullptr) QORContainerDocumentReady(record);
}

CQORDispatchEx* ContainerBehaviorObject(const CQORElementBehavior* behavior) {
  if (!behavior || behavior->TypeId() != kBehaviorContainer) return nullptr;
  QORContainerBehavior* record = bcont::RecordOf(behavior);
  if (!record || !record->object) return nullptr;
  record->object->AddRef();
  return record->object;
}

std::vector<DWORD> ContainerBehaviorIds() {
  std::vector<DWORD> ids;
  auto& held = bcont::TheHeld();
  std::lock_guard<std::mutex> guard(held.lock);
  for (const auto& entry : held.windows) ids.push_back(entry.first);
  return ids;
}
