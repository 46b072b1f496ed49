// The browser's service objects of a container (see browser_managers.h).
#include "htmlhost/browser_managers.h"

#include "ui/container_record.h"

#include <plat/webbrowser.h>

#include <atomic>

namespace {

std::atomic<bool> g_focusSwitch{false};

// The common part: one interface, a count and the container that asked.
template <class I>
class ManagerObject : public I {
 public:
  ManagerObject(const SharedHandle<QORBASECONTAINER>& container, const IID& iid) : container_(container), iid_(iid) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid != IID_IUnknown && riid != iid_) return E_NOINTERFACE;
    *out = static_cast<I*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~ManagerObject() = default;
  SharedHandle<QORBASECONTAINER> container_;

 private:
  const IID iid_;
  std::atomic<ULONG> refs_{1};
};

class NewWindowManager final : public ManagerObject<INewWindowManager> {
 public:
  using ManagerObject::ManagerObject;
  // Blocked unless the container's popup blocker is off.
  HRESULT EvaluateNewWindow(LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, BOOL, DWORD, DWORD) override {
    return container_.HasObject() && container_->popupBlocker == 0 ? S_OK : E_FAIL;
  }
};

class DownloadManager final : public ManagerObject<IDownloadManager> {
 public:
  using ManagerObject::ManagerObject;
  // The browser never downloads on its own.
  HRESULT Download(IMoniker*, IUnknown*, DWORD, LONG, void*, LPCOLESTR, LPCOLESTR, UINT) override { return E_FAIL; }
};

class ProtectFocus final : public ManagerObject<IProtectFocus> {
 public:
  using ManagerObject::ManagerObject;
  HRESULT AllowFocusChange(BOOL* allow) override {
    if (allow == nullptr) return E_POINTER;
    *allow = g_focusSwitch.load() ? TRUE : FALSE;
    return S_OK;
  }
};

template <class T>
HRESULT Hand(T* object, REFIID riid, void** out) {
  const HRESULT hr = object->QueryInterface(riid, out);
  object->Release();
  return hr;
}

}  // namespace

HRESULT QORCreateBrowserManager(REFGUID service, REFIID riid, const SharedHandle<QORBASECONTAINER>& container,
                                void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (service == IID_INewWindowManager) return Hand(new NewWindowManager(container, IID_INewWindowManager), riid, out);
  if (service == IID_IDownloadManager) return Hand(new DownloadManager(container, IID_IDownloadManager), riid, out);
  if (service == IID_IProtectFocus) return Hand(new ProtectFocus(container, IID_IProtectFocus), riid, out);
  return E_NOINTERFACE;
}

void QORSetFocusSwitch(bool active) { g_focusSwitch = active; }
bool QORFocusSwitch() { return g_focusSwitch.load(); }

bool QORSplitCredentials(const std::u16string& text, std::u16string* user, std::u16string* password) {
  if (text.empty() || user == nullptr || password == nullptr) return false;
  const std::size_t slash = text.rfind(u'\\');
  if (slash == std::u16string::npos) {
    *user = text;
    return true;
  }
  *user = text.substr(0, slash);
  *password = text.substr(slash + 1);
  return true;
}
