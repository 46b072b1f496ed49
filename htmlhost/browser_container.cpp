// Browser containers (see browser_container.h).
#include "htmlhost/browser_container.h"
#include "htmlhost/members/qoribc_object.h"
#include "htmlhost/members/tip_members.h"

#include <plat/sync.h>
#include <plat/wait.h>

#include "core/bstr_helpers.h"
#include "core/comptr.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/textenc.h"
#include "core/wbflags.h"
#include "htmlhost/calls/apc.h"
#include "htmlhost/behaviors/behavior_hosted.h"
#include "htmlhost/container_events.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/calls/dispatch_lists.h"
#include "htmlhost/container_control.h"
#include "htmlhost/behaviors/container_object.h"
#include "htmlhost/browser/drag_drop.h"
#include "htmlhost/members/container_external.h"
#include "htmlhost/container_window.h"
#include "htmlhost/renderer.h"
#include "htmlhost/members/plugins.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "htmlhost/calls/sharing.h"
#include "htmlhost/members/system_sharing.h"
#include "package/extract.h"
#include "script/dispatch.h"
#include "script/handle_object.h"
#include "startup/loaderpage.h"
#include "ui/menu_track.h"
#include "ui/registered_messages.h"
#include "ui/router.h"
#include "ui/router_standard.h"
#include "ui/window_framework.h"
#include "ui/skin/desktop_splash.h"
#include "ui/skin/skin.h"
#include "ui/subclass.h"
#include "ui/window_events.h"
#include "ui/window_procs.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"
#include "ui/window_skin.h"
#include "ui/window_state.h"

#include <plat/clock.h>
#include <plat/guids.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/stdctl.h>
#include <plat/strfmt.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex g_lock;
int g_createCount = 0;
DWORD g_lastFlags = 0;
HWND g_lastWindow = nullptr;
LONG g_lastResult = 0;
BOOL g_failCreate = FALSE;
// The windows of every container, in the order of their creation.
std::vector<HWND> g_containerWindows;
// Container UI threads that may still run: (thread, id), kept so that the
// host's stop waits for them before the process tears down what they use.
std::vector<std::pair<HANDLE, DWORD>> g_uiThreads;
constexpr DWORD kUiThreadStopWaitMs = 5000;
BOOL g_hostStarted = FALSE;
BOOL g_ownTable = FALSE;  // the global interface table was made by the host

// Script objects find the container of their owner window here.
class ContainerSource final : public ScriptContainerSource {
 public:
  bool ContainerOfWindow(HWND owner, ScriptContainerInfo* out) override {
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(owner);
    if (!QORBaseContainerIsUsable(c)) return false;
    out->id = c->id;
    out->window = c->window;
    out->state = c->state.load();
    out->hasBrowserSettings = true;
    out->downloadControl = c->downloadControl;
    return true;
  }
};
ContainerSource g_source;

// The address the engine loads for a page path: plain local paths go through
// the "qor:" protocol (which reads packages as well as disk files).
std::u16string PageAddress(const char* page) {
  WCHAR* wide = AnsiToWide(page != nullptr ? page : "", 0);
  std::u16string url = wide != nullptr ? wide : u"";
  if (wide != nullptr) HeapFree(GetProcessHeap(), 0, wide);
  const size_t colon = url.find(u':');
  const bool drive = colon == 1;
  if (colon == std::u16string::npos || drive) url = u"qor:" + url;
  return url;
}

// The address a new container starts at: a bare script file (or, with
// WB_USEADDRESSASCODE, the page's own text) gets a loader page built around
// it; a script that cannot be read leaves its path to the page load.
std::u16string StartPageAddress(const char* page, DWORD flags, void* container) {
  char* built = BuildLoaderPage(page, flags, container);
  if (built == nullptr) return PageAddress(page);
  std::u16string url = PageAddress(built);
  HeapFree(GetProcessHeap(), 0, built);
  return url;
}

// When the container still holds its renderer: the renderer lets go of the
// browser and the container's handle, and the container's reference goes.
// The renderer holds the container's handle: releasing it here breaks the
// cycle between the record and its site.
void ReleaseContainerRenderer(QORBASECONTAINER* c) {
  if (c->renderer == nullptr) return;
  CQORRenderer* renderer = std::exchange(c->renderer, nullptr);
  renderer->Detach();
  renderer->Release();
}

// Tears the browser, renderer and script object of a container down (its
// window is going away). Runs once.
void CloseContainer(QORBASECONTAINER* c) {
  if (c->state.fetch_or(QORIBC_CLOSING) & QORIBC_CLOSING) return;
  c->state.fetch_and(~QORIBC_READYFORCALLS);
  if (c->browser != nullptr) {
    c->browser->Close();
    delete c->browser;
    c->browser = nullptr;
  }
  delete c->events;
  c->events = nullptr;
  ReleaseContainerRenderer(c);
  if (c->external != nullptr) {
    c->external->Release();
    c->external = nullptr;
  }
  // The page's documents go with the window.
  ClearBehaviorDocumentEvents(c);
  // Calls still using the voice engine hold a copy of the container's
  // handle: they are let go with the window, so that neither outlives it.
  QORContainerDropVoiceEngineUsers(c);
  QORIBCForgetContainer(c->id, c->window);
  LogPrint("QORIBC: container closed (%08X)", c->id);
}

// A script handle of a window destroys it on its own thread (posted: the
// handle table's lock is held here).
void DestroyWindowHandle(QORHANDLE* record) {
  if (record != nullptr) DestroyWindowCrossThread(reinterpret_cast<HWND>(record->nativeValue), TRUE);
}

}  // namespace

HWND QOROpenExtractedPage(const char* html, const char* name, DWORD windowFlags) {
  char* address = BuildLoaderPage(html, windowFlags | WB_USEADDRESSASCODE, nullptr);
  if (address == nullptr) return nullptr;
  HWND window = nullptr;
  QORIBCCreate(name, name, address, nullptr, "", windowFlags, 0, &window, SharedHandle<QORBASECONTAINER>(),
               SharedHandle<QORBASECONTAINER>());
  HeapFree(GetProcessHeap(), 0, address);
  return window;
}

namespace {

IUnknown* ContainerBrowserControl(QORBASECONTAINER* container) {
  return container != nullptr && container->browser != nullptr ? container->browser->Control() : nullptr;
}

// A container shows its window's skin: the window's skin when it first
// comes, and every skin applied to the window after (a page's window class).
void TakeWindowSkin(const SharedHandle<QORBASECONTAINER>& container, const SharedHandle<QORBASESKIN>& skin) {
  if (container.HasObject()) container->skin = skin;
}

void InstallContainerEntries() {
  QORSetContainerSkinProc(TakeWindowSkin);
  QORContainerHostEntries entries;
  entries.close = CloseContainer;
  entries.browserControl = ContainerBrowserControl;
  QORSetContainerHostEntries(entries);
}

}  // namespace

// ---- the containers' share of the browser host ----
namespace {
void InstallRouterHandlers();
}  // namespace

void BrowserContainersStart() {
  InstallContainerEntries();
  InstallRouterHandlers();
  std::lock_guard<std::mutex> g(g_lock);
  if (g_hostStarted) return;
  QORSetScriptContainerSource(&g_source);
  QORInstallCallDelivery();
  QORInstallSharingClasses();
  QORInstallPluginMembers();
  QORInstallSystemSharingMembers();
  QORHandleKindProcs windows;
  windows.destroy = DestroyWindowHandle;
  QORHandleSetKindProcs(kQORHandleKindWindowHandle, windows);
  QORSetExtractedPageOpener(QOROpenExtractedPage);
  // Calls into pages travel through the global interface table; the host
  // makes one when the process has none yet.
  if (QORGlobalInterfaceTable() == nullptr) {
    IGlobalInterfaceTable* git = nullptr;
    if (CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                         reinterpret_cast<void**>(&git)) == S_OK) {
      QORSetGlobalInterfaceTable(git);
      git->Release();
      g_ownTable = TRUE;
    }
  }
  g_hostStarted = TRUE;
}

namespace {
// Waits until a thread ends or ms have passed since start, serving what
// other threads send to this one (a closing container may send to its
// owner) and leaving posted messages where they are: the main loop has
// ended, and its WM_QUIT must not end the wait.
void WaitThreadServingSends(HANDLE thread, DWORD start, DWORD ms) {
  for (;;) {
    const DWORD spent = GetTickCount() - start;
    if (spent >= ms) return;
    if (MsgWaitForMultipleObjectsEx(1, &thread, ms - spent, QS_SENDMESSAGE, 0) != WAIT_OBJECT_0 + 1) return;
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  }
}
}  // namespace

void BrowserContainersStop() {
  std::vector<HWND> windows;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_hostStarted) return;
    windows = g_containerWindows;
  }
  // Containers still open when the main loop ended close with the host.
  // (Those of container threads are destroyed on their own threads.)
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (IsWindow(*it)) DestroyWindowCrossThread(QORContainerFrameWindow(*it), FALSE);
  }
  // A container thread may still be in its window's teardown (a page that
  // closed its window lets its waiter go on at once): the host waits for
  // them, up to five seconds in all, so that nothing they touch is freed
  // under them when the process ends.
  std::vector<std::pair<HANDLE, DWORD>> threads;
  {
    std::lock_guard<std::mutex> g(g_lock);
    threads.swap(g_uiThreads);
  }
  const DWORD start = GetTickCount();
  for (auto& [thread, id] : threads) {
    if (id != GetCurrentThreadId()) WaitThreadServingSends(thread, start, kUiThreadStopWaitMs);
    CloseHandle(thread);
  }
  std::lock_guard<std::mutex> g(g_lock);
  QORHandleSetKindProcs(kQORHandleKindWindowHandle, QORHandleKindProcs{});
  QORSetExtractedPageOpener(nullptr);
  QORSetScriptContainerSource(nullptr);
  if (g_ownTable) QORSetGlobalInterfaceTable(nullptr);
  g_ownTable = FALSE;
  g_hostStarted = FALSE;
}

namespace {

// What a creation hands to the thread that makes the window.
struct QORIBCCreateParams {
  HWND window = nullptr;  // the window made or reused
  HWND owner = nullptr;
  std::string name, title, url, key;
  int x = 0, y = 0, width = 0, height = 0;
  DWORD flags = 0;
  DWORD value = 0;
  HANDLE done = nullptr;
  bool reused = false;  // the window came from the remembered windows
  SharedHandle<QORBASECONTAINER> parent;
  SharedHandle<QORBASECONTAINER> ownerContainer;
  SharedHandle<QORBASECONTAINER> top;  // given top container (empty: the one above the parent)
  SharedHandle<QORBASESKIN> skin;
  std::string loaderCss, hostNamespaces;
  bool holdStart = false;  // the first navigation waits for the attaching side
  LONG result = 0;  // 1 once the window procedure made the window ready
  const VARIANT* arguments = nullptr;  // the window's arguments (the creator waits meanwhile)
};

std::atomic<LONG> g_uiThreadsEnded{0};

// A new GUID in its 38-character braced form.
std::string NewContainerIdText() {
  char* text = NewGuidString();
  if (text == nullptr) return {};
  std::string id = text;
  HeapFree(GetProcessHeap(), 0, text);
  return id;
}

// Attaches a new container to its window (from the window's WM_CREATE):
// the record, its script target, window.external, the site and the browser;
// the page loads on a later message turn. False when no browser can be made.
bool AttachContainer(HWND window, const QORIBCCreateParams& p, bool top) {
  InstallContainerEntries();
  auto* record = new QORBASECONTAINER;
  SharedHandle<QORBASECONTAINER> handle(record);
  // Containers are numbered in the order they are made, the first 1.
  static std::atomic<DWORD> lastContainerId{0};
  record->id = ++lastContainerId;
  record->window = window;
  record->eventWindow = window;
  record->flags = p.flags;
  record->downloadControl = (p.flags & WB_ALLOWSQOR) != 0 ? kDownloadControlQor : kDownloadControlOther;
  // A container made without a page (a thread's, until it starts) shows none.
  if (!p.url.empty()) record->page = StartPageAddress(p.url.c_str(), p.flags, record);
  const SharedHandle<QORBASECONTAINER>& parentContainer = p.parent;
  if (parentContainer.HasObject()) {
    record->topMemberTable = parentContainer->topMemberTable;
    record->baseContainer = parentContainer;
    record->topContainer = GetBaseContainer(FindTopContainerWindow(parentContainer->window));
  } else {
    record->topMemberTable = SharedHandle<DispatchMemberTable>(new DispatchMemberTable(false));
  }
  if (p.top.HasObject()) record->topContainer = p.top;
  // The root-window mark holds only under a top container that has it too.
  if (record->topContainer.HasObject() && record->topContainer.get() != record &&
      (record->topContainer->flags & WB_ROOTWINDOW) == 0)
    record->flags &= ~static_cast<DWORD>(WB_ROOTWINDOW);
  // The id text that access tokens name: the given name, else a new GUID,
  // so that a token never matches an unnamed container by its empty text.
  record->containerId = !p.name.empty() ? p.name : NewContainerIdText();
  record->skin = p.skin;
  record->loaderCss = p.loaderCss;
  record->hostNamespaces = p.hostNamespaces;
  LinkHostContainerWindow(record);
  QORSetWindowContainer(window, handle, top);
  // The window's frame keeps the container in its base window: the window
  // itself, or the "QORHS Window" whose browser host control it is.
  if (SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
      base.HasObject() && (base->window == QORContainerFrameWindow(window) || !base->container.HasObject())) {
    base->container = handle;
    // A container made without a skin of its own shows its window's.
    if (!record->skin.HasObject()) record->skin = base->skin;
  }
  // Events of native modules (the SIP user agent) reach the page through call delivery.
  QORContainerSetScriptTarget(handle, QORNewContainerEventTarget(window));
  // The window takes listener and element-behaviour calls.
  SetPropA(window, kQORBehaviorInitProperty, reinterpret_cast<HANDLE>(1));
  record->documentEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  record->external = QORHSCreateScriptObject(window);
  record->renderer = new CQORRenderer(handle, p.flags);
  record->renderer->SetExternal(record->external);
  record->events = new ContainerBrowserEvents(handle, p.flags);
  record->browser = ContainerBrowser::Create(record->renderer, record->events).release();
  if (record->browser == nullptr) {
    LogPrint("QORIBCCreate: no browser for the container %08X", record->id);
    return false;
  }
  // The browser's own windows paint nothing of their own.
  SetBrowserPaintingMode(window);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_containerWindows.push_back(window);
  }
  if ((p.flags & WB_MAINWINDOW) != 0) QORIBCSetMainContainerWindow(window);
  // The splash covers the window until the first page is ready.
  if ((p.flags & WB_USESPLASH) != 0) ShowSplashWindow(window);
  record->attached = 1;
  // The arguments are there before the first page can ask for them.
  if (p.arguments != nullptr) QORIBCSetArguments(handle, p.arguments);
  // The start page loads on the window's next message turn; a navigation
  // asked of the browser before then (window.open of a page placing its
  // new window here) came later and wins.
  if (!p.holdStart) PostMessageA(window, kContainerNavigateMessage, kContainerStartNavigation, 0);
  return true;
}

// Makes (or reuses) the window of a creation, places and shows it, and, on
// a container thread of its own, serves it until its window list empties.
DWORD thQORIBCCreate(void* param) {
  auto* handle = static_cast<SharedHandle<QORIBCCreateParams>*>(param);
  QORIBCCreateParams& p = *handle->get();
  const bool ownThread = (p.flags & WB_SEPARATEDTHREAD) != 0;
  DWORD classCookie = 0;
  bool locked = false;
  try {
    if (ownThread) {
      OleInitialize(nullptr);
      classCookie = RegisterQORDispatchExClassFactory();
    }
    const DWORD exStyle = (p.flags & WB_SYSTEMAPPWINDOW) ? WS_EX_APPWINDOW : 0;
    if (p.flags & WB_EXCLUSIVE) {
      QORLockRememberedWindows();
      locked = true;
      if (HWND found = QORFindRememberedWindow(p.key, p.url)) {
        p.window = found;
        p.reused = true;
      }
    }
    if (p.window == nullptr) {
      p.window = CreateWindowExA(exStyle, "QORHS Window", p.title.c_str(), WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                                 0, 0, 200, 200, p.owner, nullptr, GetOwnModuleHandle(), &p);
    }
    SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(p.window);
    if (base.HasObject()) {
      base->zOrderAnchor = p.owner;
      if (!p.reused) {
        // A new window carries the program's own icons (its skinned caption draws the small one).
        SetWindowIconsFromExecutable(p.window);
        if (p.flags & WB_STARTMAXIMIZED) {
          SetPropA(p.window, "SHOWWINDOW::MAXIMIZED", reinterpret_cast<HANDLE>(1));
        } else if (p.flags & WB_STARTMINIMIZED) {
          SetPropA(p.window, "SHOWWINDOW::MINIMIZED", reinterpret_cast<HANDLE>(1));
        } else {
          if (p.flags & WB_EXCLUSIVE) QORRememberWindow(p.key, p.url, p.window);
          // The skin frame is empty: container windows draw no frame here.
          const QORIBCPlacement place = QORIBCPlaceWindow(p.flags, true, p.x, p.y, p.width, p.height, RECT{});
          if (p.flags & WB_CENTERONDESKTOP) {
            SetWindowPosSafe(p.window, SWP_NOZORDER, nullptr, place.x, place.y, place.width, place.height);
          } else {
            SetWindowPosSafe(p.window, SWP_NOMOVE | SWP_NOZORDER, nullptr, 0, 0, place.width, place.height);
            if (place.move)
              SetWindowPosSafe(p.window, SWP_NOSIZE | SWP_NOZORDER, nullptr, place.x, place.y, 0, 0);
          }
        }
      }
      if (locked) QORUnlockRememberedWindows();
      locked = false;
      if ((p.flags & WB_VISIBLE) && !(p.flags & WB_ALWAYSHIDDEN)) ShowContainerWindow(p.window, SW_SHOW);
      if (ownThread && !p.reused) {
        // The thread's window list is in place before the creator goes on,
        // so the creator sees the window as a UI-thread window.
        LLListHolder windows{};
        LLListCreate(&windows);
        LLListHolderInsertAt(&windows, p.window, -1, nullptr, nullptr, 0);
        SetPropA(p.window, kQORUIThreadProperty, &windows);
        if (p.done != nullptr) SetEvent(p.done);
        HWND window = p.window;
        handle->Release();  // the creator's copy keeps what it reads
        delete handle;
        handle = nullptr;
        RunWindowMessageLoop(window, &windows);
        // The loop re-posts its WM_QUIT for an enclosing loop; none runs here.
        MSG m;
        while (PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        LLListDelete(windows.list);
      } else if (p.done != nullptr) {
        SetEvent(p.done);
      }
    } else if (p.window != nullptr) {
      DestroyWindowCrossThread(p.window, FALSE);
      p.window = nullptr;
    }
    if (locked) QORUnlockRememberedWindows();
    locked = false;
    if (handle != nullptr && p.window == nullptr && p.done != nullptr) SetEvent(p.done);
  } catch (...) {
    LogPrint("!thQORIBCCreate: Unexpected exception...");
    if (locked) QORUnlockRememberedWindows();
    if (handle != nullptr && p.done != nullptr) SetEvent(p.done);
  }
  delete handle;
  if (ownThread) {
    if (classCookie != 0) CoRevokeClassObject(classCookie);
    OleUninitialize();
    g_uiThreadsEnded.fetch_add(1);
  }
  return 0;
}

DWORD CreateThreadEntry(void* param) { return thQORIBCCreate(param); }

// Keeps a running container thread for the host's stop; threads that have
// ended are let go on the way.
void RememberUiThread(HANDLE thread, DWORD id) {
  std::lock_guard<std::mutex> g(g_lock);
  std::erase_if(g_uiThreads, [](const std::pair<HANDLE, DWORD>& t) {
    if (WaitForSingleObject(t.first, 0) != WAIT_OBJECT_0) return false;
    CloseHandle(t.first);
    return true;
  });
  g_uiThreads.emplace_back(thread, id);
}

}  // namespace

LONG QORIBCCreate(const char* name, const char* title, const char* url, const RECT* rect, const char* key,
                  DWORD flags, DWORD value, HWND* outWindow, const SharedHandle<QORBASECONTAINER>& parent,
                  const SharedHandle<QORBASECONTAINER>& owner, const VARIANT* arguments) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    ++g_createCount;
    g_lastFlags = flags;
    g_lastWindow = nullptr;
    g_lastResult = 0;
    if (g_failCreate) {
      if (outWindow != nullptr) *outWindow = nullptr;
      return 0;
    }
  }
  flags = QORIBCCreateFlags(flags);
  const RECT shown = rect != nullptr ? *rect : RECT{0, 0, 0, 0};
  LogPrint("QORIBCCreate: container \"%s\" title \"%s\" page \"%s\" flags %08X rect (%d, %d, %d, %d)",
           name != nullptr ? name : "", title != nullptr ? title : "", url != nullptr ? url : "", flags,
           static_cast<int>(shown.left), static_cast<int>(shown.top), static_cast<int>(shown.right),
           static_cast<int>(shown.bottom));
  SharedHandle<QORIBCCreateParams> params(new QORIBCCreateParams);
  QORIBCCreateParams& p = *params.get();
  p.name = name != nullptr ? name : "";
  p.title = title != nullptr ? title : "";
  p.url = url != nullptr ? url : "";
  p.key = key != nullptr ? key : "";
  p.flags = flags;
  p.value = value;
  p.parent = parent;
  p.ownerContainer = owner;
  p.arguments = arguments;
  if (QORBaseContainerIsUsable(parent)) {
    if (SharedHandle<QORBASEWINDOW> b = GetWindowBaseWindow(parent->window); b.HasObject()) p.owner = b->window;
  }
  if (flags & WB_MAINWINDOW) p.owner = nullptr;
  if (rect != nullptr) {
    p.x = rect->left;
    p.y = rect->top;
    p.width = rect->right;
    p.height = rect->bottom;
  } else {
    p.flags |= WB_CENTERONDESKTOP;
  }
  HANDLE thread = nullptr;
  if (flags & WB_SEPARATEDTHREAD) {
    p.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (p.done == nullptr) {
      if (outWindow != nullptr) *outWindow = nullptr;
      return 2;
    }
    DWORD threadId = 0;
    thread = CreateThread(nullptr, 0, CreateThreadEntry, new SharedHandle<QORIBCCreateParams>(params), 0, &threadId);
    if (thread != nullptr) {
      HANDLE kept = nullptr;
      if (DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &kept, 0, FALSE, DUPLICATE_SAME_ACCESS))
        RememberUiThread(kept, threadId);
      HANDLE done = p.done;
      WaitForHandleExt(&done, INFINITE, nullptr, QORWAIT_ALLINPUT);
    }
    CloseHandle(p.done);
    p.done = nullptr;
  } else {
    thQORIBCCreate(new SharedHandle<QORIBCCreateParams>(params));
  }
  HWND window = p.window != nullptr && IsWindow(p.window) ? p.window : nullptr;
  if (SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window); base.HasObject()) {
    if (thread != nullptr && base->threadHandle == nullptr) {
      base->threadHandle = thread;
      thread = nullptr;
    }
    if (QORBaseContainerIsUsable(parent) && (parent->flags & WB_TRACKCHILDREN) != 0) {
      if (parent->ownedWindows.list == nullptr) LLListCreate(&parent->ownedWindows);
      LLListHolderInsertAt(&parent->ownedWindows, window, -1, nullptr, nullptr, 0);
    }
    base->stateFlags &= ~QORWS_CREATED;
  }
  if (thread != nullptr) CloseHandle(thread);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_lastWindow = window;
    g_lastResult = p.result;
  }
  if (outWindow != nullptr) *outWindow = window;
  return p.reused ? 105 : 0;
}

BOOL QORIBCCreate(const char* name, const char* title, const char* page, int x, int y, int width, int height,
                  HWND parent, DWORD flags) {
  const RECT rect{x, y, width, height};
  SharedHandle<QORBASECONTAINER> parentContainer = GetWindowContainer(parent);
  HWND window = nullptr;
  const LONG result = QORIBCCreate(name, title, page, &rect, "", flags, 0, &window, parentContainer, parentContainer);
  return (result == 0 || result == 105) && window != nullptr ? TRUE : FALSE;
}

SharedHandle<QORBASECONTAINER> GetObjectContainer(const VARIANT& object) {
  CQORDispatchEx* d = QORVariantToDispatchEx(object);
  if (d == nullptr) return SharedHandle<QORBASECONTAINER>();
  HWND owner = d->owner();
  d->Release();
  return GetBaseContainer(FindBaseContainerWindow(owner));
}

bool QORIBCNavigate(const SharedHandle<QORBASECONTAINER>& container, const char* page) {
  if (!QORBaseContainerIsUsable(container) || page == nullptr || *page == 0) return false;
  container->page = PageAddress(page);
  return PostMessageA(container->window, kContainerNavigateMessage, 0, 0) != FALSE;
}

std::vector<HWND> QORContainerWindowList() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_containerWindows;
}

LONG QORIBCThreadsEnded() { return g_uiThreadsEnded.load(); }

BOOL QORIBCMainContainerExists() {
  HWND w = QORIBCMainContainerWindow();
  return w != nullptr && IsWindow(w) ? TRUE : FALSE;
}


int QORIBCCreateCount() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_createCount;
}

DWORD QORIBCLastFlags() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_lastFlags;
}

HWND QORIBCLastWindow() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_lastWindow;
}

LONG QORIBCLastCreateResult() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_lastResult;
}

void QORIBCFailCreate(BOOL fail) {
  std::lock_guard<std::mutex> g(g_lock);
  g_failCreate = fail;
}

// ---- the container window ----
namespace {
std::mutex g_messageHandlerLock;
std::map<UINT, QORContainerMessageHandler>& MessageHandlers() {
  static std::map<UINT, QORContainerMessageHandler> handlers;
  return handlers;
}

// Runs the handler installed for a registered message.
void RunMessageHandler(HWND window, UINT msg, LPARAM lParam) {
  QORContainerMessageHandler handler = nullptr;
  {
    std::lock_guard<std::mutex> g(g_messageHandlerLock);
    auto it = MessageHandlers().find(msg);
    if (it != MessageHandlers().end()) handler = it->second;
  }
  if (handler) handler(window, lParam);
}

// The router's handler for the message with table index I.
template <int I>
LRESULT RouteToContainerHandler(HWND window, WPARAM, LPARAM lParam) {
  RunMessageHandler(window, QORMessageId(static_cast<QORMsg>(I)), lParam);
  return 0;
}
template <int... I>
constexpr std::array<QORMessageHandler, sizeof...(I)> ContainerHandlerTable(std::integer_sequence<int, I...>) {
  return {&RouteToContainerHandler<I>...};
}
constexpr auto kContainerHandlers = ContainerHandlerTable(std::make_integer_sequence<int, kQORMessageCount>());

// The container window's own owners of routed messages, and how events reach pages.
LONG DeliverWindowEvent(HWND target, const WCHAR* name, JSARRAY* args, VARIANT* result, DWORD flags) {
  // The list's items become the function's arguments.
  return QORInvokeEvent(target, name, args, result, flags | QORAPC_EXPAND, nullptr, 0, nullptr,
                        SharedHandle<QORBASECONTAINER>());
}
void InstallRouterHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    QORWindowHostProcs host;
    host.lookName = QORIBCLookName;
    host.hideTrackingTips = QORHideTrackingTips;
    QORSetWindowHostProcs(host);
    QORSetMessageHandler(QORMsg::InvokeInterface, [](HWND w, WPARAM, LPARAM l) -> LRESULT {
      QORReceiveAPCCall(w, l);
      return 0;
    });
    // Calls still queued for a routed window that goes are withdrawn.
    QORSetCancelWindowCallsProc(QORCancelPostedCall);
    QORSetMessageHandler(QORMsg::FireBehaviorEvent, [](HWND w, WPARAM, LPARAM l) -> LRESULT {
      QORReceiveBehaviorEvent(w, l);
      return 0;
    });
    QORSetMessageHandler(QORMsg::InvokeEx, [](HWND w, WPARAM wp, LPARAM l) -> LRESULT {
      LRESULT answer = 0;
      QORSharingWindowMessage(w, QORMessageId(QORMsg::InvokeEx), wp, l, &answer);
      return answer;
    });
    QORSetMessageHandler(QORMsg::AttachedContainer, QORContainerAttachedMessage);
    // A control behind a simulated scroll bar sizes itself and its companion.
    QORSetMessageHandler(QORMsg::AdjustRelatedScroll, [](HWND w, WPARAM show, LPARAM) -> LRESULT {
      AdjustRelatedScroll(w, show);
      return 0;
    });
    QORSetMessageHandler(QORMsg::AttachContainer, [](HWND, WPARAM wp, LPARAM) -> LRESULT {
      auto* attach = reinterpret_cast<QORAttachContainerRequest*>(wp);
      if (attach == nullptr) return 0;
      attach->container = CreateChildContainer(attach->request);
      if (attach->done != nullptr) SetEvent(attach->done);
      return 0;
    });
    // The window events that name the element under the cursor find it as
    // drag and drop does.
    QORSetElementFromCursorProc(DragDropElementFromPoint);
    QORSetWindowEventProc(DeliverWindowEvent);
    QORInstallAPCWindowHooks();
    MenuSetElementEventProc(FireElementEventWithArgs);
  });
}
}  // namespace

void QORSetContainerMessageHandler(UINT message, QORContainerMessageHandler handler) {
  {
    std::lock_guard<std::mutex> g(g_messageHandlerLock);
    if (handler)
      MessageHandlers()[message] = handler;
    else
      MessageHandlers().erase(message);
  }
  // A message of the router's table reaches the handler through the router.
  const QORMsg routed = QORMessageOf(message);
  if (routed != QORMsg::Count) {
    QORSetMessageHandler(routed, handler ? kContainerHandlers[static_cast<size_t>(routed)] : nullptr);
  }
}

namespace {
HWND CreateBrowserHost(HWND window, const QORIBCCreateParams& p);

// The window's layout rectangle in its client coordinates: inside the skin's
// frame margins, measured from the window's edges, when the window has a
// skin of its own (one with layers or a frame); inside the system frame and
// caption (the client area) otherwise.
RECT BrowserHostArea(HWND window) {
  RECT area{0, 0, 0, 0};
  GetClientRect(window, &area);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  const QORBASESKIN* skin = base.HasObject() && base->skin.HasObject() ? base->skin.get() : nullptr;
  if (skin == nullptr || (skin->layerCount <= 0 && skin->framePresent == 0)) return area;
  RECT outer{0, 0, 0, 0};
  GetWindowRect(window, &outer);
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  const RECT m = SkinContentMargins(skin);
  // Window coordinates, moved to the client area's origin.
  const LONG dx = outer.left - origin.x, dy = outer.top - origin.y;
  const LONG width = outer.right - outer.left, height = outer.bottom - outer.top;
  area = RECT{m.left + dx, m.top + dy, std::max(m.left, width - m.right) + dx, std::max(m.top, height - m.bottom) + dy};
  return area;
}

// Places the browser host control (child 2000) on the window's layout rectangle.
void PlaceBrowserHost(HWND window) {
  HWND host = GetDlgItem(window, kBrowserHostControlId);
  if (host == nullptr) return;
  const RECT area = BrowserHostArea(window);
  SetWindowPos(host, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
               SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER | SWP_NOSENDCHANGING);
}
}  // namespace

LRESULT QORHSWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  InstallRouterHandlers();
  // The first step of every message: the created-window list and the item
  // height of owner-drawn combo boxes.
  if (PreprocessWindowMessage(lParam, hwnd, msg) != 0) return 1;
  if (msg == QORMessageId(QORMsg::AdjustWindowChildren)) {
    PlaceBrowserHost(hwnd);
    return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
  }
  switch (msg) {
    case WM_CREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      auto* p = cs != nullptr ? static_cast<QORIBCCreateParams*>(cs->lpCreateParams) : nullptr;
      if (p == nullptr) return 0;
      SharedHandle<QORBASEWINDOW> base =
          CreateBaseWindow(hwnd, "", p->name.c_str(), WindowFlagsFromOptions(p->flags));
      if (base.HasObject()) base->stateFlags |= QORWS_CREATED;
      // The browser lives in the window's host control (made shown); without
      // a container the window is not created.
      if (CreateBrowserHost(hwnd, *p) == nullptr) return -1;
      p->result = 1;
      if (base.HasObject()) {
        // The window takes its skin's styles, font, title and layer tooltip,
        // and joins the process's window list until it is destroyed.
        CreateToolTipWindow(hwnd, p->title.c_str(), base->skin);
        // Without a skin that draws a frame the system frame shows what the
        // window flags allow.
        if (!WindowHasFrameSkin(hwnd)) WindowFlagsToStyle(base->windowFlags, hwnd);
        QORWindowListInsert(base);
      }
      return 0;
    }
    case WM_NCDESTROY:
      QORWindowListRemove(hwnd);
      break;

    case kContainerNavigateMessage: {
      SharedHandle<QORBASECONTAINER> c = GetBaseContainer(hwnd);
      if (!QORBaseContainerIsUsable(c) || c->browser == nullptr || c->page.empty()) return 0;
      if (wParam == kContainerStartNavigation && c->events->NavigationBegun()) return 0;
      c->events->OnNavigateStarted();
      if (!c->browser->Navigate(c->page)) c->events->OnNavigateError(c->page);
      return 0;
    }
    case WM_WINDOWPOSCHANGING: {
      // A container that serves a thread object (WB_ALWAYSHIDDEN) never
      // moves, sizes, shows or activates; the shared procedure then adds
      // its own rules.
      auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
      SharedHandle<QORBASECONTAINER> c = GetWindowContainer(hwnd);
      if (pos != nullptr && c.HasObject() && (c->flags & WB_ALWAYSHIDDEN) != 0) {
        pos->flags &= ~SWP_SHOWWINDOW;
        pos->flags |= SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE;
      }
      break;
    }
    case WM_SIZE:
      // The host control, and with it the browser, follows the client area.
      PlaceBrowserHost(hwnd);
      break;
    case WM_ERASEBKGND:
      // A frozen container shows its snapshot while its browser is hidden.
      if (QORPaintFrozenSnapshot(hwnd, reinterpret_cast<HDC>(wParam))) return 1;
      break;
    case WM_CLOSE:
      // Alt+F4 and closes from outside become the close request of the
      // shared procedure, so the page is asked and may refuse.
      break;
    case WM_DESTROY: {
      // The window leaves the created-window list, and tips tracking over it hide.
      QORForgetCreatedWindow(hwnd);
      QORHideTrackingTips(-1);
      QORDiscardWindowCalls(hwnd);
      QORDiscardBehaviorEvents(hwnd);
      QORDiscardForwardedCalls(hwnd);
      RemovePropA(hwnd, kQORBehaviorInitProperty);
      // A splash still showing goes before the window's children do.
      QORContainerEndSplash(hwnd);
      QORLeaveUIThreadList(hwnd);
      if (HANDLE alive = GetPropA(hwnd, "HWND::ALIVEEVENT")) SetEvent(alive);
      {
        SharedHandle<QORBASECONTAINER> c = GetBaseContainer(hwnd);
        if (c.HasObject()) CloseContainer(c.get());
      }
      // The window's own reference goes while its properties can still be
      // read; the record lives on while other handles hold it.
      QORRemoveWindowContainer(hwnd);
      QORForgetWindow(hwnd);
      // The window record goes while the window's properties can be read.
      RemoveWindowParam(hwnd);
      {
        std::lock_guard<std::mutex> g(g_lock);
        g_containerWindows.erase(std::remove(g_containerWindows.begin(), g_containerWindows.end(), hwnd),
                                 g_containerWindows.end());
      }
      // The main container takes the process's main window (and so the main
      // message loop) with it; once shutdown has begun, the shutdown closes
      // the main window itself after every container.
      if (QORIBCMainContainerWindow() == hwnd) {
        QORIBCSetMainContainerWindow(nullptr);
        HWND main = QORGetMainWindow();
        if (main != nullptr && main != hwnd && IsWindow(main) && QORGetProcessState() == 0)
          DestroyWindowCrossThread(main, FALSE);
      }
      return 0;
    }
    default:
      // The registered messages of other threads and subsystems reach their
      // owners through the router, on this thread.
      if (LRESULT answer = 0; QORRouteRegisteredMessage(hwnd, msg, wParam, lParam, &answer)) return answer;
      if (LRESULT answer = 0; QORSharingWindowMessage(hwnd, msg, wParam, lParam, &answer)) return answer;
      break;
  }
  // Everything else: the shared procedure of the container's windows.
  return CommonWindowProcEntry(hwnd, msg, wParam, lParam);
}

// ---- containers attached to host windows of other classes ----
namespace {

// The host window's procedure before the container subclassed it.
constexpr char kHostPreviousProc[] = "QORIBC::HOSTPROC";

// The browser of the container on a host window takes the window's client area.
void FitBrowserToHost(HWND host) {
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(host);
  if (!QORBaseContainerIsUsable(c) || c->browser == nullptr) return;
  RECT area{0, 0, 0, 0};
  GetClientRect(host, &area);
  c->browser->SetRects(area);
}

// A "STATIC" host control that paints by itself ("PAINTING::DEFAULT"), on
// the given area of its parent, with the given control id.
HWND CreateHostStatic(HWND parent, const RECT& area, INT_PTR id) {
  plat::RegisterStandardControlClasses();
  HWND host = CreateWindowExA(0, "STATIC", "", WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, area.left, area.top,
                              area.right - area.left, area.bottom - area.top, parent, reinterpret_cast<HMENU>(id),
                              GetOwnModuleHandle(), nullptr);
  if (host != nullptr) SetPropA(host, "PAINTING::DEFAULT", reinterpret_cast<HANDLE>(1));
  return host;
}

// The container's share of a host window's messages; everything else, and
// whatever the container has done, goes on to the window's own procedure.
LRESULT HostWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto previous = reinterpret_cast<WNDPROC>(GetPropA(hwnd, kHostPreviousProc));
  auto own = [&] { return previous != nullptr ? CallWindowProcA(previous, hwnd, msg, wParam, lParam) : 0; };
  // The browser host control of a "QORHS Window" never closes alone: close
  // and destroy requests sent to it go to the window it fills.
  if (msg == WM_CLOSE || msg == QORMessageId(QORMsg::CloseWindow) || msg == QORMessageId(QORMsg::DestroyWnd)) {
    if (HWND frame = QORContainerFrameWindow(hwnd); frame != hwnd) return SendMessageA(frame, msg, wParam, lParam);
  }
  switch (msg) {
    case kContainerNavigateMessage:
      return QORHSWindowProc(hwnd, msg, wParam, lParam);
    case WM_SIZE:
      FitBrowserToHost(hwnd);
      return own();
    case WM_ERASEBKGND:
      if (QORPaintFrozenSnapshot(hwnd, reinterpret_cast<HDC>(wParam))) return 1;
      return own();
    case WM_DESTROY:
      // The container ends with the window.
      QORHSWindowProc(hwnd, msg, wParam, lParam);
      return own();
    case WM_NCDESTROY:
      // The window's own procedure comes back for its last message.
      RemovePropA(hwnd, kHostPreviousProc);
      if (previous != nullptr) SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
      return own();
    default:
      // Calls into the container's page arrive as registered messages.
      if (LRESULT answer = 0; QORRouteRegisteredMessage(hwnd, msg, wParam, lParam, &answer)) return answer;
      if (LRESULT answer = 0; QORSharingWindowMessage(hwnd, msg, wParam, lParam, &answer)) return answer;
      return own();
  }
}

// Puts the container's procedure in front of the host window's own.
void SubclassHostWindow(HWND host) {
  const LONG_PTR previous = SetWindowLongPtrA(host, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(HostWindowProc));
  SetPropA(host, kHostPreviousProc, reinterpret_cast<HANDLE>(previous));
}

// Takes a failed attachment back: the window returns to its own procedure
// without a container.
void UndoHostAttachment(HWND host) {
  SharedHandle<QORBASECONTAINER> made = GetBaseContainer(host);
  if (made.HasObject()) CloseContainer(made.get());
  made.Release();
  RemovePropA(host, kQORBehaviorInitProperty);
  QORRemoveWindowContainer(host);
  auto previous = reinterpret_cast<LONG_PTR>(RemovePropA(host, kHostPreviousProc));
  SetWindowLongPtrA(host, GWLP_WNDPROC, previous);
}

// Makes the browser host control of a "QORHS Window" (a STATIC child with
// id 2000 that paints by itself), attaches the container to it and shows
// it. Null, and no control, when no container results.
HWND CreateBrowserHost(HWND window, const QORIBCCreateParams& p) {
  HWND host = CreateHostStatic(window, BrowserHostArea(window), kBrowserHostControlId);
  if (host == nullptr) return nullptr;
  // Subclassed first: the attachment posts the first navigation to the host.
  SubclassHostWindow(host);
  if (!AttachContainer(host, p, !p.parent.HasObject())) {
    UndoHostAttachment(host);
    if (SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window); base.HasObject())
      base->container = SharedHandle<QORBASECONTAINER>();
    DestroyWindow(host);
    return nullptr;
  }
  SetWindowPos(host, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  // The control was sized before the container came: the browser takes its size now.
  FitBrowserToHost(host);
  return host;
}

}  // namespace

SharedHandle<QORBASECONTAINER> AttachContainerWindow(HWND host, const SharedHandle<QORBASECONTAINER>& caller,
                                                     const SharedHandle<QORBASECONTAINER>& parent, DWORD topBit,
                                                     const char* name, const char* page, const VARIANT* arguments,
                                                     const char* title, const char* key, DWORD options,
                                                     DWORD relation, const QORContainerAttachExtras* extras) {
  SharedHandle<QORBASECONTAINER> none;
  if (host == nullptr || !IsWindow(host) || GetWindowContainer(host).HasObject()) return none;
  InstallRouterHandlers();
  QORIBCCreateParams p;
  p.window = host;
  p.name = name != nullptr ? name : "";
  p.title = title != nullptr ? title : "";
  p.url = page != nullptr ? page : "";
  p.key = key != nullptr ? key : "";
  // The container's own flags: the options without the ones that place or
  // own a window of the container class.
  p.flags = (options | topBit) & ~(WB_SEPARATEDTHREAD | WB_MAINWINDOW | WB_EXCLUSIVE);
  p.value = relation;
  p.parent = parent;
  p.ownerContainer = caller;
  if (extras != nullptr) {
    p.top = extras->top;
    p.skin = extras->skin;
    p.loaderCss = extras->loaderCss;
    p.hostNamespaces = extras->hostNamespaces;
    p.holdStart = extras->holdStart;
  }
  // Subclassed first: the attachment posts the first navigation to the window.
  SubclassHostWindow(host);
  // The host window is a top container when asked, or when nothing is above it.
  if (!AttachContainer(host, p, topBit != 0 || !parent.HasObject())) {
    UndoHostAttachment(host);
    return none;
  }
  SharedHandle<QORBASECONTAINER> made = GetBaseContainer(host);
  if (arguments != nullptr) QORIBCSetArguments(made, arguments);
  RECT area{0, 0, 0, 0};
  GetClientRect(host, &area);
  if (QORBaseContainerIsUsable(made) && made->browser != nullptr) {
    made->browser->SetRects(area);
    made->browser->Show();
  }
  return made;
}

SharedHandle<QORBASECONTAINER> CreateChildContainer(const QORChildContainerRequest& request) {
  SharedHandle<QORBASECONTAINER> none;
  const SharedHandle<QORBASECONTAINER>& owner = request.owner;
  if (!QORBaseContainerIsUsable(owner)) return none;
  if (GetWindowThreadProcessId(owner->window, nullptr) != GetCurrentThreadId()) return none;
  // The thread has a message queue before its first window is made.
  MSG m;
  PeekMessageA(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  HWND server = FindIEServerWindow(owner->window);
  if (server == nullptr) return none;
  RECT area{0, 0, 0, 0};
  GetClientRect(server, &area);
  HWND host = CreateHostStatic(server, area, 0);
  if (host == nullptr) return none;
  QORContainerAttachExtras extras;
  extras.top = request.top;
  extras.skin = request.skin;
  extras.loaderCss = request.loaderCss;
  extras.hostNamespaces = request.hostNamespaces;
  extras.holdStart = request.holdStart;
  const SharedHandle<QORBASECONTAINER>& base = request.base.HasObject() ? request.base : owner;
  // A child container lives on its page's thread, never on one of its own.
  const DWORD flags = request.flags & ~WB_SEPARATEDTHREAD;
  SharedHandle<QORBASECONTAINER> made =
      AttachContainerWindow(host, owner, base, flags & WB_TOPWINDOW, request.name.c_str(), request.page.c_str(),
                            nullptr, "", "", flags, request.relation, &extras);
  if (!made.HasObject()) {
    DestroyWindow(host);
    return none;
  }
  made->childContainer = 1;
  // The host control paints with the skin and takes the router's messages
  // like every control of a container.
  SubclassChildWindows(host, 0);
  // The page's thread serves the new window as one of its own.
  SetUIThreadObject(host, owner->window);
  return made;
}

SharedHandle<QORBASECONTAINER> CreateChildContainer(const SharedHandle<QORBASECONTAINER>& parent, const char* name,
                                                    const char* page, DWORD flags) {
  QORChildContainerRequest request;
  request.owner = parent;
  request.name = name != nullptr ? name : "";
  request.page = page != nullptr ? page : "";
  request.flags = flags;
  return CreateChildContainer(request);
}
