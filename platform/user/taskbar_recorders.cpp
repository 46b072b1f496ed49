// Caption flashing and the taskbar's button list, recorded (see
// plat/user.h and plat/shellapi.h); a flash also asks the desktop for the
// user's attention to the window.
#include <plat/com.h>
#include <plat/errors.h>
#include <plat/shellapi.h>
#include <plat/testing/shell.h>
#include <plat/user.h>

#include "platform/user/user_internal.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

namespace {

// Records caption flashes and the taskbar buttons that programs add or delete, all under
// g_taskbarLock. FlashWindow toggles a window's highlight and passes the new state to the display
// as an attention request, which EndFlash withdraws. TaskbarList, created through the registered
// COM factory, edits the button lists and then has the display sync the window; TaskbarListed
// reports the outcome. The testing functions return copies or reset the records.
std::mutex g_taskbarLock;
std::vector<plat::testing::FlashCall> g_flashes;
// Windows whose caption is highlighted now.
std::set<HWND> g_highlighted;
// In the order added, without duplicates. Destroyed windows can remain here; TaskbarTabs filters
// them out of its answer.
std::vector<HWND> g_tabs;
// Windows whose button the list deleted.
std::set<HWND> g_deletedTabs;

class TaskbarList final : public ITaskbarList {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITaskbarList)) {
      *out = static_cast<ITaskbarList*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone once the object deletes itself.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT HrInit() override {
    ready_ = true;
    return S_OK;
  }
  HRESULT AddTab(HWND hwnd) override {
    HRESULT hr = Check(hwnd);
    if (hr != S_OK) return hr;
    {
      std::lock_guard<std::mutex> g(g_taskbarLock);
      if (std::find(g_tabs.begin(), g_tabs.end(), hwnd) == g_tabs.end()) g_tabs.push_back(hwnd);
      // Adding undoes an earlier deletion, so a window is never in both lists.
      g_deletedTabs.erase(hwnd);
    }
    plat::user::detail::DisplaySync(hwnd);
    return S_OK;
  }
  HRESULT DeleteTab(HWND hwnd) override {
    HRESULT hr = Check(hwnd);
    if (hr != S_OK) return hr;
    {
      std::lock_guard<std::mutex> g(g_taskbarLock);
      g_tabs.erase(std::remove(g_tabs.begin(), g_tabs.end(), hwnd), g_tabs.end());
      // Noted even when the window was never added, so TaskbarListed can tell an explicit deletion
      // (-1) from a window nobody mentioned (0).
      g_deletedTabs.insert(hwnd);
    }
    plat::user::detail::DisplaySync(hwnd);
    return S_OK;
  }
  // Activation is only validated; nothing is recorded or shown.
  HRESULT ActivateTab(HWND hwnd) override { return Check(hwnd); }
  HRESULT SetActiveAlt(HWND hwnd) override { return Check(hwnd); }

 private:
  HRESULT Check(HWND hwnd) const {
    // Tested before the window, so any call ahead of HrInit gives E_UNEXPECTED even for a bad
    // handle.
    if (!ready_) return E_UNEXPECTED;
    return IsWindow(hwnd) ? S_OK : E_INVALIDARG;
  }
  std::atomic<ULONG> refs_{1};
  std::atomic<bool> ready_{false};
};

HRESULT CreateTaskbarList(IUnknown* outer, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* list = new TaskbarList;
  HRESULT hr = list->QueryInterface(riid, out);
  // Drops the creation reference. After a successful query the count goes from 2 to 1 and the
  // caller owns the object; after a failed one it goes from 1 to 0 and the object is deleted.
  list->Release();
  return hr;
}

}  // namespace

BOOL FlashWindow(HWND hwnd, BOOL invert) {
  if (hwnd == nullptr || !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(g_taskbarLock);
  // Returns the state before the call. Two calls with invert set on a plain window return FALSE
  // then TRUE and leave it plain again; invert FALSE always ends the highlight.
  const bool was = g_highlighted.count(hwnd) != 0;
  const bool now = invert ? !was : false;
  if (now) {
    g_highlighted.insert(hwnd);
  } else {
    g_highlighted.erase(hwnd);
  }
  g_flashes.push_back(plat::testing::FlashCall{hwnd, invert});
  // On the desktop the flash is the top-level window's attention request.
  HWND top = GetAncestor(hwnd, GA_ROOT);
  // The highlight is kept under the handle passed in, while the request goes to its root window,
  // or to the handle itself when no root is found.
  plat::user::detail::DisplayAttention(top != nullptr ? top : hwnd, now);
  return was ? TRUE : FALSE;
}

int plat::user::detail::TaskbarListed(HWND hwnd) {
  std::lock_guard<std::mutex> g(g_taskbarLock);
  if (std::find(g_tabs.begin(), g_tabs.end(), hwnd) != g_tabs.end()) return 1;
  return g_deletedTabs.count(hwnd) != 0 ? -1 : 0;
}

void plat::user::detail::EndFlash(HWND top) {
  std::lock_guard<std::mutex> g(g_taskbarLock);
  // The display is told only if this window was highlighted, so repeated calls do nothing.
  if (g_highlighted.erase(top) != 0) plat::user::detail::DisplayAttention(top, false);
}

namespace plat::user {

void RegisterShellClasses() {
  static std::once_flag once;
  std::call_once(once, [] {
    plat::com::RegisterClass(CLSID_TaskbarList, "TaskbarList", &CreateTaskbarList, plat::com::Threading::Both);
  });
}

}  // namespace plat::user

namespace plat::testing {

std::vector<FlashCall> FlashCalls() {
  std::lock_guard<std::mutex> g(g_taskbarLock);
  return g_flashes;
}

std::vector<HWND> TaskbarTabs() {
  std::lock_guard<std::mutex> g(g_taskbarLock);
  std::vector<HWND> live;
  for (HWND w : g_tabs)
    if (IsWindow(w)) live.push_back(w);
  return live;
}

void ResetTaskbarRecorders() {
  std::lock_guard<std::mutex> g(g_taskbarLock);
  g_flashes.clear();
  g_highlighted.clear();
  g_tabs.clear();
  g_deletedTabs.clear();
}

}  // namespace plat::testing
