// The browser's service objects of a container (see browser_managers.h).
#include "htmlhost/browser_managers.h"

#include "htmlhost/calls/apc.h"
#include "htmlhost/container_browser.h"
#include "htmlhost/members/qorhs_window_group.h"
#include "script/return_data.h"
#include "ui/container_record.h"

#include <plat/heap.h>
#include <plat/ole.h>
#include <plat/urlmon.h>
#include <plat/webbrowser.h>

#include <atomic>
#include <cstring>

namespace {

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
    *allow = QORFocusSwitch() ? TRUE : FALSE;
    return S_OK;
  }
};

constexpr char16_t kAuthenticateFunction[] = u"QOROnHTTPAuthenticate";

// The window whose document receives the container's events: the
// application page that a web child container is in, else its own.
HWND EventWindowOf(const QORBASECONTAINER* c) { return c->eventWindow != nullptr ? c->eventWindow : c->window; }
constexpr LONG kActionContinue = 0x2001;

// Credentials are secrets: their copies are overwritten before they are freed.
void WipeText(std::u16string& text) {
  volatile char16_t* p = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) p[i] = 0;
  text.clear();
}

void WipeBstr(BSTR text) {
  if (text == nullptr) return;
  volatile char16_t* p = text;
  for (UINT i = 0, n = SysStringLen(text); i < n; ++i) p[i] = 0;
}

// Overwrites the texts of a VARIANT (an array's included), then clears it.
void WipeVariant(VARIANT* v) {
  if (v->vt == VT_BSTR) WipeBstr(v->bstrVal);
  if (v->vt == (VT_ARRAY | VT_VARIANT) && v->parray != nullptr) {
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(v->parray, &data)) && data != nullptr) {
      LONG lo = 0, hi = -1;
      SafeArrayGetLBound(v->parray, 1, &lo);
      SafeArrayGetUBound(v->parray, 1, &hi);
      auto* items = static_cast<VARIANT*>(data);
      for (LONG i = 0; i <= hi - lo; ++i)
        if (items[i].vt == VT_BSTR) WipeBstr(items[i].bstrVal);
      SafeArrayUnaccessData(v->parray);
    }
  }
  VariantClear(v);
}

// The answer's credential text: the element after the code of an answered
// array, or a text answered alone.
std::u16string AnswerText(const VARIANT& answer) {
  if (answer.vt == VT_BSTR && answer.bstrVal != nullptr) return std::u16string(answer.bstrVal, SysStringLen(answer.bstrVal));
  if (answer.vt != (VT_ARRAY | VT_VARIANT) || answer.parray == nullptr) return {};
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(answer.parray, 1, &lo);
  SafeArrayGetUBound(answer.parray, 1, &hi);
  if (hi < lo + 1) return {};
  std::u16string out;
  void* data = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(answer.parray, &data)) && data != nullptr) {
    const VARIANT& item = static_cast<VARIANT*>(data)[1];
    if (item.vt == VT_BSTR && item.bstrVal != nullptr) out.assign(item.bstrVal, SysStringLen(item.bstrVal));
    SafeArrayUnaccessData(answer.parray);
  }
  return out;
}

LPWSTR TaskText(const std::u16string& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
  out[text.size()] = 0;
  return out;
}

// Credentials for a server come from page script: QOROnHTTPAuthenticate
// of the container's event window (the container's QORIBC object, the
// container's address) answers QORACTION_CONTINUE with "user\password";
// nothing else sets anything. The event window's page is there while the
// container's own page is being replaced.
class Authenticator final : public ManagerObject<IAuthenticate> {
 public:
  using ManagerObject::ManagerObject;
  HRESULT Authenticate(HWND* window, LPWSTR* userName, LPWSTR* password) override {
    if (!QORBaseContainerIsUsable(container_)) return S_OK;
    JSARRAY args;
    ReturnContainerObject(container_, &args);
    std::u16string address = container_->browser != nullptr ? container_->browser->LocationUrl() : std::u16string();
    if (address.empty()) address.assign(container_->page.begin(), container_->page.end());
    QORArgListAddBSTR(&args, address.c_str(), QORARG_END);
    VARIANT answer;
    VariantInit(&answer);
    const LONG code = QORInvokeEvent(EventWindowOf(container_.get()), kAuthenticateFunction, &args, &answer, QORAPC_RESULTCODE,
                                     nullptr, 0, nullptr, SharedHandle<QORBASECONTAINER>());
    if (code == kActionContinue) {
      std::u16string text = AnswerText(answer);
      std::u16string user, secret;
      const bool hasSecret = text.find(u'\\') != std::u16string::npos;
      if (QORSplitCredentials(text, &user, &secret)) {
        if (userName != nullptr) {
          if (*userName != nullptr) CoTaskMemFree(*userName);
          *userName = TaskText(user);
        }
        if (hasSecret && password != nullptr) {
          if (*password != nullptr) CoTaskMemFree(*password);
          *password = TaskText(secret);
        }
        if (window != nullptr) *window = nullptr;
      }
      WipeText(text);
      WipeText(user);
      WipeText(secret);
    }
    WipeVariant(&answer);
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
  // Credentials only for pages that answer for them.
  if (service == IID_IAuthenticate && QORBaseContainerIsUsable(container) &&
      QORFireOnHTTPAuthenticate(EventWindowOf(container.get()))) {
    return Hand(new Authenticator(container, IID_IAuthenticate), riid, out);
  }
  return E_NOINTERFACE;
}

bool QORFireOnHTTPAuthenticate(HWND target) {
  return QORDeliverAPCNoArgs(target, kAuthenticateFunction, SharedHandle<QORBASECONTAINER>(), QORAPC_RESOLVEONLY) !=
         QORAPC_NOTFOUND;
}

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
