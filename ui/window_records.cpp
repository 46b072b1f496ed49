// Window records and window properties (see window_records.h).
#include "ui/window_records.h"

#include "core/marshal.h"
#include "core/wndtimer.h"
#include "services/shared_helpers.h"
#include "ui/subclass.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"

#include <plat/gdi.h>
#include <plat/path.h>
#include <plat/sync.h>
#include <plat/wait.h>
#include <plat/thread.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace {

constexpr char kParamProperty[] = "QORWINDOWPARAM";
constexpr char kAliveEventProperty[] = "HWND::ALIVEEVENT";

volatile LONG g_baseWindowSerial = 0;
std::atomic<LONG> g_liveBaseWindows{0};
std::atomic<QORContainerSkinProc> g_containerSkinProc{nullptr};
std::atomic<QORSkinImagesProc> g_skinImagesProc{nullptr};
// Guards the life of the records behind "QORWINDOWPARAM": look-ups from any
// thread read the property and copy out of the record under the shared lock;
// a record leaves its window under the exclusive lock and is freed after.
std::shared_mutex g_paramLock;

// The window lets go of a skin it drew with: the skin's hover timer on it
// stops and the skin draws for no window until another one takes it.
void ReleaseSkinWindow(QORBASESKIN* skin, HWND window) {
  if (skin == nullptr || skin->ownerWindow != window) return;
  if (skin->timer != 0) {
    KillWindowTimer(skin->timer, window);
    skin->timer = 0;
  }
  skin->ownerWindow = nullptr;
}

}  // namespace

QORBASEWINDOW::QORBASEWINDOW() {
  QORRecordConstruct(this, QOR_TAG_BASEWINDOW, &g_baseWindowSerial, false, sizeof(QORBASEWINDOW));
  serial = QORRecordInstance(this);
  g_liveBaseWindows.fetch_add(1);
}

QORBASEWINDOW::~QORBASEWINDOW() {
  for (LLListHolder& l : lists) {
    if (l.list != nullptr) {
      LLListDelete(l.list);
      l.list = nullptr;
    }
  }
  if (threadHandle != nullptr) CloseHandle(threadHandle);
  // The window's normal and bold fonts go with the record.
  for (HANDLE& font : fonts) {
    if (font != nullptr) DeleteObject(font);
    font = nullptr;
  }
  QORRecordUnstamp(this);
  g_liveBaseWindows.fetch_sub(1);
}

LONG QORBaseWindowInstances() { return g_liveBaseWindows.load(); }

void QORSetContainerSkinProc(QORContainerSkinProc proc) { g_containerSkinProc = proc; }

void QORSetSkinImagesProc(QORSkinImagesProc proc) { g_skinImagesProc = proc; }

bool IsOwnWindow(HWND window) {
  // The process id is read once: every message of a routed window asks.
  static const DWORD self = GetCurrentProcessId();
  if (window == nullptr) return false;
  DWORD pid = 0;
  // A window that is gone has no thread (0).
  if (GetWindowThreadProcessId(window, &pid) == 0) return false;
  return pid == self;
}

QORWINDOWPARAM* GetWindowParam(HWND window) {
  if (!IsOwnWindow(window)) return nullptr;
  std::lock_guard<std::shared_mutex> g(g_paramLock);
  auto* param = static_cast<QORWINDOWPARAM*>(GetPropA(window, kParamProperty));
  if (param != nullptr) return param;
  param = new QORWINDOWPARAM;
  SetPropA(window, kParamProperty, param);
  return param;
}

void RemoveWindowParam(HWND window) {
  if (!IsOwnWindow(window)) return;
  QORWINDOWPARAM* param = nullptr;
  {
    // Once the property is gone no look-up can reach the record.
    std::lock_guard<std::shared_mutex> g(g_paramLock);
    param = static_cast<QORWINDOWPARAM*>(GetPropA(window, kParamProperty));
    if (param != nullptr) RemovePropA(window, kParamProperty);
  }
  if (param != nullptr) {
    QORBASEWINDOW* base = param->baseWindow.HasObject() ? param->baseWindow.get() : nullptr;
    if (base != nullptr && base->window != window) base = nullptr;
    // A window that ends while its thread's input is joined to another
    // thread's separates the two.
    if (base != nullptr && base->inputPartner != nullptr) {
      const DWORD own = GetWindowThreadProcessId(window, nullptr);
      if (base->inputPartnerThread != 0 && base->inputPartnerThread != own)
        AttachThreadInput(own, base->inputPartnerThread, FALSE);
      base->inputPartner = nullptr;
      base->inputPartnerThread = 0;
    }
    if (param->skin.HasObject()) ReleaseSkinWindow(param->skin.get(), window);
    if (base != nullptr && base->skin.HasObject()) ReleaseSkinWindow(base->skin.get(), window);
    if (param->previousProc != nullptr)
      SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(param->previousProc));
    // The wait state the window put on the window it blocks (a modal
    // window's parent) ends with it, however the window ends.
    if (base != nullptr) {
      if (HWND blocked = std::atomic_ref<HWND>(base->blockedWindow).exchange(nullptr); blocked != nullptr)
        WindowBusyStateChange(blocked, QORBUSY_END | QORBUSY_WAIT);
    }
    delete param;
  }
  if (HANDLE alive = RemovePropA(window, kAliveEventProperty)) CloseHandle(alive);
}

namespace {

// Whether the record holds a base window made for the window itself.
bool HoldsOwnBaseWindow(QORWINDOWPARAM* param, HWND window) {
  if (param == nullptr) return false;
  SharedHandleBase& handle = param->baseWindow;
  EnterCriticalSection(&handle.lock);
  const bool own = handle.control != nullptr && handle.object != nullptr &&
                   static_cast<QORBASEWINDOW*>(handle.object)->window == window;
  LeaveCriticalSection(&handle.lock);
  return own;
}

// The window whose record holds the base window of `window`: the first
// window from it up to its top-level window that has a base window of its
// own (a child-modal message box inside its owner), else the top-level
// window. Called under the record lock.
HWND BaseRecordWindowLocked(HWND window) {
  HWND w = window;
  while (w != nullptr && (GetWindowLongPtrA(w, GWL_STYLE) & WS_CHILD) != 0) {
    if (HoldsOwnBaseWindow(static_cast<QORWINDOWPARAM*>(GetOwnWindowProp(w, kParamProperty)), w)) return w;
    HWND parent = GetNonDesktopParent(w);
    if (parent == nullptr) break;
    w = parent;
  }
  return w;
}

}  // namespace

SharedHandle<QORBASEWINDOW> GetWindowBaseWindow(HWND window) {
  SharedHandle<QORBASEWINDOW> copy;
  std::shared_lock<std::shared_mutex> g(g_paramLock);
  const HWND holder = BaseRecordWindowLocked(window);
  if (auto* param = static_cast<QORWINDOWPARAM*>(GetOwnWindowProp(holder, kParamProperty)))
    copy = param->baseWindow;
  return copy;
}

bool GetWindowBaseAnchor(HWND window, HWND* anchor) {
  std::shared_lock<std::shared_mutex> g(g_paramLock);
  const HWND holder = BaseRecordWindowLocked(window);
  auto* param = static_cast<QORWINDOWPARAM*>(GetOwnWindowProp(holder, kParamProperty));
  if (param == nullptr) return false;
  // The handle's lock holds off its release, so the object lives while read.
  SharedHandleBase& handle = param->baseWindow;
  EnterCriticalSection(&handle.lock);
  const bool has = handle.control != nullptr && handle.object != nullptr;
  if (has && anchor != nullptr) *anchor = static_cast<QORBASEWINDOW*>(handle.object)->zOrderAnchor;
  LeaveCriticalSection(&handle.lock);
  return has;
}

SharedHandle<QORBASESKIN> GetWindowBaseSkin(HWND window) {
  SharedHandle<QORBASESKIN> copy;
  std::shared_lock<std::shared_mutex> g(g_paramLock);
  if (auto* param = static_cast<QORWINDOWPARAM*>(GetOwnWindowProp(window, kParamProperty))) copy = param->skin;
  return copy;
}

namespace {

// An extracted icon names its resource image; drawing needs it decoded. The
// decoded icon replaces it (destroyed here); one without an image is kept.
HICON DecodedIcon(HICON extracted) {
  if (extracted == nullptr) return nullptr;
  std::string bytes;
  if (!plat::user::IconImage(extracted, nullptr, nullptr, &bytes) || bytes.empty()) return extracted;
  HICON decoded = CreateIconFromResourceEx(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()),
                                           TRUE, 0x00030000, 0, 0, 0);
  if (decoded == nullptr) return extracted;
  DestroyIcon(extracted);
  return decoded;
}

}  // namespace

BOOL SetWindowIconsFromExecutable(HWND window) {
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  if (!base.HasObject()) return 0;
  char path[261] = "";
  GetModuleFileNameA(nullptr, path, sizeof path);
  HICON large = nullptr, small = nullptr;
  if (ExtractIconExA(path, 0, &large, &small, 1) == 0) return 1;
  large = DecodedIcon(large);
  small = DecodedIcon(small);
  base->largeIcon.AttachNew(new SkinImage);
  ImageSlotSet(base->largeIcon.get(), large, kSkinIcon);
  base->smallIcon.AttachNew(new SkinImage);
  ImageSlotSet(base->smallIcon.get(), small, kSkinIcon);
  SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(large));
  SendMessageA(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small));
  return 1;
}

HICON LoadExecutableSmallIcon(const char* path) {
  if (path == nullptr) return nullptr;
  HICON record = nullptr;
  if (ExtractIconExA(path, 0, nullptr, &record, 1) == 0 || record == nullptr) return nullptr;
  // The extracted icon names the resource image; drawing needs it decoded.
  std::string bytes;
  const bool read = plat::user::IconImage(record, nullptr, nullptr, &bytes);
  DestroyIcon(record);
  if (!read || bytes.empty()) return nullptr;
  return CreateIconFromResourceEx(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), TRUE,
                                  0x00030000, 0, 0, 0);
}

SkinImage* ProgramSmallIcon() {
  // Never freed: the icon may be drawn until the process ends, and icon
  // handles must not be destroyed after the platform's own statics.
  static SkinImage* const icon = []() -> SkinImage* {
    char path[1024] = "";
    if (GetModuleFileNameA(nullptr, path, sizeof path) == 0) return nullptr;
    HICON small = LoadExecutableSmallIcon(path);
    if (small == nullptr) return nullptr;
    auto* image = new SkinImage;
    ImageSlotSet(image, small, kSkinIcon);
    return image;
  }();
  return icon;
}

DWORD WindowFlagsFromOptions(DWORD options) { return ContainerFlagsToWindowOptions(options); }

SharedHandle<QORBASEWINDOW> CreateBaseWindow(HWND window, const char* skinClass, const char* name, DWORD flags,
                                             bool own) {
  if (!IsOwnWindow(window)) return SharedHandle<QORBASEWINDOW>();
  SharedHandle<QORBASEWINDOW> base;
  if (!own) {
    base = GetWindowBaseWindow(window);
  } else {
    // Only a record made for this window itself is taken again; the one
    // its ancestors share stays theirs.
    std::shared_lock<std::shared_mutex> g(g_paramLock);
    auto* param = static_cast<QORWINDOWPARAM*>(GetOwnWindowProp(window, kParamProperty));
    if (HoldsOwnBaseWindow(param, window)) base = param->baseWindow;
  }
  SharedHandle<QORBASESKIN> skin;
  if (!base.HasObject()) {
    auto* record = new QORBASEWINDOW;
    record->window = window;
    record->name = name != nullptr ? name : "";
    record->windowFlags = flags;
    base.AttachNew(record);
    if (skinClass != nullptr && *skinClass != '\0') FindSkinClass(skinClass, &skin, nullptr);
    if (!skin.HasObject()) skin.AttachNew(new QORBASESKIN());
    record->skin = skin;
  } else {
    skin = base->skin;
  }
  if (GetPropA(window, kAliveEventProperty) == nullptr)
    SetPropA(window, kAliveEventProperty, CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (own) {
    QORWINDOWPARAM* param = GetWindowParam(window);
    if (param == nullptr) return SharedHandle<QORBASEWINDOW>();
    param->baseWindow = base;
  } else {
    SetTopLevelWindowRecord(window, base);
  }
  if (skin.HasObject()) SetWindowPaintingMode(window, skin);
  return base;
}

SharedHandle<QORBASEWINDOW> SetTopLevelWindowRecord(HWND window, const SharedHandle<QORBASEWINDOW>& record) {
  HWND holder = nullptr;
  {
    std::shared_lock<std::shared_mutex> g(g_paramLock);
    holder = BaseRecordWindowLocked(window);
  }
  QORWINDOWPARAM* param = GetWindowParam(holder);
  if (param == nullptr) return SharedHandle<QORBASEWINDOW>();
  param->baseWindow = record;
  return param->baseWindow;
}

void TakeSkinWindow(QORBASESKIN* skin, HWND window) {
  if (skin == nullptr || skin->ownerWindow == window) return;
  // The hover timer of the window the skin drew for stops there.
  if (skin->ownerWindow != nullptr) ReleaseSkinWindow(skin, skin->ownerWindow);
  skin->ownerWindow = window;
}

void SetWindowPaintingMode(HWND window, const SharedHandle<QORBASESKIN>& skin) {
  SubclassChildWindows(window, 0);
  QORWINDOWPARAM* param = GetWindowParam(window);
  if (param == nullptr) return;
  // The skin draws for this window from now on: its caption commands, layer
  // repaints and state-set layouts go here. A skin the window held before
  // lets it go.
  if (param->skin.HasObject() && param->skin.get() != skin.get()) ReleaseSkinWindow(param->skin.get(), window);
  param->skin = skin;
  if (skin.HasObject()) TakeSkinWindow(skin.get(), window);
  if (param->baseWindow.HasObject()) {
    if (param->baseWindow->window == window && param->baseWindow->skin.HasObject() &&
        param->baseWindow->skin.get() != skin.get())
      ReleaseSkinWindow(param->baseWindow->skin.get(), window);
    param->baseWindow->skin = skin;
    if (param->baseWindow->container.HasObject()) {
      if (QORContainerSkinProc proc = g_containerSkinProc.load()) proc(param->baseWindow->container, skin);
    }
  }
  // The class's pictures are there at the window's first paint, whether or
  // not another window showed the class before.
  if (skin.HasObject()) {
    if (QORSkinImagesProc load = g_skinImagesProc.load()) load(skin.get());
  }
  SetClassLongPtrA(window, GCL_STYLE,
                   static_cast<LONG_PTR>(GetClassLongPtrA(window, GCL_STYLE) & ~static_cast<ULONG_PTR>(CS_HREDRAW | CS_VREDRAW)));
  RemovePropA(window, "PAINTING::NO");
  RemovePropA(window, "PAINTING::DEFAULT");
  // A skinned list view takes its colours from the skin.
  if (skin.HasObject() && skin->layerCount > 0 &&
      (IsWindowOfClass(window, "SysListView32") || IsWindowOfClass(window, "LISTVIEW")))
    SetListViewSkinColors(window);
}

// ---- the process-wide window list ----
namespace {

LLList* ProcessWindowList() {
  // Made once and kept for the life of the process.
  static LLListHolder holder{};
  static LLList* list = LLListCreate(&holder);
  return list;
}

// The listed record of an entry (its key).
QORBASEWINDOW* ListedBaseWindow(const LLITEM* item) { return static_cast<QORBASEWINDOW*>(item->data); }

}  // namespace

void QORWindowListInsert(const SharedHandle<QORBASEWINDOW>& base) {
  if (!base.HasObject()) return;
  LLList* list = ProcessWindowList();
  LLListGuard guard(list);
  for (LLITEM* item = list->head; item != nullptr; item = item->next)
    if (ListedBaseWindow(item) == base.get()) return;
  SharedHandle<QORBASEWINDOW> copy(base);
  QORHSMARSHAL* block = copy.Marshal(FALSE);
  if (block == nullptr) return;
  LLITEM* item = LLListInsert(list, base.get(), 0, -1, block, nullptr, LLITEM_POINTER);
  if (item == nullptr) {
    FreeMarshalBlock(block);
    return;
  }
  item->destroy = LLItemDestroyMarshalParam;
}

bool QORWindowListRemove(HWND window) {
  if (window == nullptr) return false;
  LLList* list = ProcessWindowList();
  LLListGuard guard(list);
  LONG position = 0;
  for (LLITEM* item = list->head; item != nullptr; item = item->next, ++position) {
    // The entry's marshalled handle keeps the record alive, so its window
    // field can be read here.
    if (ListedBaseWindow(item)->window != window) continue;
    LLListRemoveAt(list, position);
    return true;
  }
  return false;
}

std::vector<SharedHandle<QORBASEWINDOW>> QORWindowListEntries() {
  std::vector<SharedHandle<QORBASEWINDOW>> out;
  LLList* list = ProcessWindowList();
  LLListGuard guard(list);
  for (LLITEM* item = list->head; item != nullptr; item = item->next) {
    // A copy of the entry's handle; the block stays with the entry.
    SharedHandle<QORBASEWINDOW> copy = SharedHandle<QORBASEWINDOW>::FromMarshal(static_cast<QORHSMARSHAL*>(item->param));
    if (copy.HasObject()) out.push_back(copy);
  }
  return out;
}
