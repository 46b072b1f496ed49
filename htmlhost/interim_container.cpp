// The interim browser container (see interim_container.h).
#include "htmlhost/interim_container.h"

#include <plat/sync.h>

#include "core/comptr.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/msgloop.h"
#include "core/textenc.h"
#include "core/wbflags.h"
#include "htmlhost/apc.h"
#include "htmlhost/container_events.h"
#include "htmlhost/interim_renderer.h"
#include "htmlhost/interim_external.h"
#include "htmlhost/interim_site.h"
#include "htmlhost/plugins.h"
#include "htmlhost/sharing.h"
#include "htmlhost/system_sharing.h"
#include "script/dispatch.h"

#include <plat/guids.h>
#include <plat/heap.h>
#include <plat/user.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace {

std::mutex g_lock;
int g_createCount = 0;
DWORD g_lastFlags = 0;
HWND g_lastWindow = nullptr;
BOOL g_failCreate = FALSE;
// The windows of every container, in the order of their creation.
std::vector<HWND> g_containerWindows;
BOOL g_hostStarted = FALSE;
BOOL g_ownTable = FALSE;  // the global interface table was made by the host

// Script objects find the container of their owner window here.
class ContainerSource final : public ScriptContainerSource {
 public:
  bool ContainerOfWindow(HWND owner, ScriptContainerInfo* out) override {
    SharedHandle<QORBASECONTAINER> c = GetBaseContainer(owner);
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

// Tears the browser, site and script object of a container down (its window
// is going away). Runs once.
void CloseContainer(QORBASECONTAINER* c) {
  if (c->state.fetch_or(QORIBC_CLOSING) & QORIBC_CLOSING) return;
  c->state.fetch_and(~QORIBC_READYFORCALLS);
  if (c->browser != nullptr) {
    c->browser->Close();
    delete c->browser;
    c->browser = nullptr;
  }
  delete c->site;
  c->site = nullptr;
  if (c->external != nullptr) {
    c->external->Release();
    c->external = nullptr;
  }
  LogPrint("QORIBC: container closed (%08X)", c->id);
}

void InstallContainerEntries() {
  QORContainerHostEntries entries;
  entries.close = CloseContainer;
  QORSetContainerHostEntries(entries);
}

}  // namespace

InterimBrowser* IBCGetWebBrowser(const SharedHandle<QORBASECONTAINER>& container) {
  return QORBaseContainerIsUsable(container) ? container->browser : nullptr;
}

IDispatchEx* GetDocumentFromBrowser(InterimBrowser* browser) {
  return browser != nullptr ? browser->Document() : nullptr;
}

IDispatchEx* GetDocumentScriptDispatch(InterimBrowser* browser) {
  return browser != nullptr ? browser->ScriptWindow() : nullptr;
}

// ---- the containers' share of the browser host ----
void InterimContainersStart() {
  InstallContainerEntries();
  std::lock_guard<std::mutex> g(g_lock);
  if (g_hostStarted) return;
  QORSetScriptContainerSource(&g_source);
  QORInstallCallDelivery();
  QORInstallSharingClasses();
  QORInstallPluginMembers();
  QORInstallSystemSharingMembers();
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

void InterimContainersStop() {
  std::vector<HWND> windows;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_hostStarted) return;
    windows = g_containerWindows;
  }
  // Containers still open when the main loop ended close with the host.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (IsWindow(*it)) DestroyWindow(*it);
  }
  std::lock_guard<std::mutex> g(g_lock);
  QORSetScriptContainerSource(nullptr);
  if (g_ownTable) QORSetGlobalInterfaceTable(nullptr);
  g_ownTable = FALSE;
  g_hostStarted = FALSE;
}

BOOL QORIBCCreate(const char* name, const char* title, const char* page, int x, int y, int width, int height,
                  HWND parent, DWORD flags) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    ++g_createCount;
    g_lastFlags = flags;
    g_lastWindow = nullptr;
    if (g_failCreate) return FALSE;
  }
  LogPrint("QORIBCCreate: container \"%s\" title \"%s\" page \"%s\" flags %08X rect (%d, %d, %d, %d)",
           name != nullptr ? name : "", title != nullptr ? title : "", page != nullptr ? page : "", flags, x, y,
           width, height);
  HWND window = CreateWindowExA(0, "QORHS Window", title != nullptr ? title : "", WS_POPUP, x, y, width, height,
                                parent, nullptr, GetOwnModuleHandle(), nullptr);
  if (window == nullptr) {
    LogPrint("QORIBCCreate: the container window could not be created");
    return FALSE;
  }
  InstallContainerEntries();
  auto* record = new QORBASECONTAINER;
  SharedHandle<QORBASECONTAINER> handle(record);
  auto* owner = &handle;
  record->id = owner->GetRegistryId();
  record->window = window;
  record->eventWindow = window;
  record->flags = flags;
  record->downloadControl = (flags & WB_ALLOWSQOR) != 0 ? kDownloadControlQor : kDownloadControlOther;
  record->page = PageAddress(page);
  SharedHandle<QORBASECONTAINER> parentContainer = GetBaseContainer(parent);
  if (parentContainer.HasObject()) {
    record->topMemberTable = parentContainer->topMemberTable;
    record->baseContainer = parentContainer;
    record->topContainer = GetBaseContainer(FindTopContainerWindow(parent));
  } else {
    record->topMemberTable = SharedHandle<DispatchMemberTable>(new DispatchMemberTable(false));
  }
  QORSetWindowContainer(window, handle, !parentContainer.HasObject());
  // Events of native modules (the SIP user agent) reach the page through call delivery.
  QORContainerSetScriptTarget(*owner, QORNewContainerEventTarget(window));
  // The window takes listener and element-behaviour calls.
  SetPropA(window, kQORBehaviorInitProperty, reinterpret_cast<HANDLE>(1));
  record->external = NewInterimExternal(window);
  record->site = new InterimSite(*owner, flags);
  record->browser = InterimBrowser::Create(record->site).release();
  if (record->browser == nullptr) {
    LogPrint("QORIBCCreate: no browser for the container");
    DestroyWindow(window);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_containerWindows.push_back(window);
    g_lastWindow = window;
  }
  if ((flags & WB_MAINWINDOW) != 0) QORIBCSetMainContainerWindow(window);
  // The page loads on later message turns, after the caller has seen the
  // container made.
  PostMessageA(window, kInterimContainerNavigateMessage, 0, 0);
  return TRUE;
}

BOOL QORIBCMainContainerExists() {
  HWND w = QORIBCMainContainerWindow();
  return w != nullptr && IsWindow(w) ? TRUE : FALSE;
}


int InterimContainerCreateCount() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_createCount;
}

DWORD InterimContainerLastFlags() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_lastFlags;
}

HWND InterimContainerLastWindow() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_lastWindow;
}

void InterimContainerFailCreate(BOOL fail) {
  std::lock_guard<std::mutex> g(g_lock);
  g_failCreate = fail;
}

// ---- the container window ----
LRESULT QORHSWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case kInterimContainerNavigateMessage: {
      SharedHandle<QORBASECONTAINER> c = GetBaseContainer(hwnd);
      if (!QORBaseContainerIsUsable(c) || c->browser == nullptr) return 0;
      c->site->OnNavigateStarted();
      if (!c->browser->Navigate(c->page)) c->site->OnNavigateError(c->page);
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY: {
      QORDiscardWindowCalls(hwnd);
      QORDiscardBehaviorEvents(hwnd);
      QORDiscardForwardedCalls(hwnd);
      RemovePropA(hwnd, kQORBehaviorInitProperty);
      {
        SharedHandle<QORBASECONTAINER> c = GetBaseContainer(hwnd);
        if (c.HasObject()) CloseContainer(c.get());
      }
      // The window's own reference goes while its properties can still be
      // read; the record lives on while other handles hold it.
      QORRemoveWindowContainer(hwnd);
      QORForgetWindow(hwnd);
      {
        std::lock_guard<std::mutex> g(g_lock);
        g_containerWindows.erase(std::remove(g_containerWindows.begin(), g_containerWindows.end(), hwnd),
                                 g_containerWindows.end());
      }
      // The main container takes the process's main window (and so the main
      // message loop) with it.
      if (QORIBCMainContainerWindow() == hwnd) {
        QORIBCSetMainContainerWindow(nullptr);
        HWND main = QORGetMainWindow();
        if (main != nullptr && main != hwnd && IsWindow(main)) DestroyWindow(main);
      }
      return 0;
    }
    default:
      if (msg == QORInvokeInterfaceMessage()) {
        QORReceiveAPCCall(hwnd, lParam);
        return 0;
      }
      if (msg == QORFireBehaviorEventMessage()) {
        QORReceiveBehaviorEvent(hwnd, lParam);
        return 0;
      }
      if (LRESULT answer = 0; QORSharingWindowMessage(hwnd, msg, wParam, lParam, &answer)) return answer;
      break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}
