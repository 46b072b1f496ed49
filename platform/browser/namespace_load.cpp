// Loading through the namespace handlers of the internet session: a URL of
// a scheme whose handler is registered is read through that handler's
// protocol object, and relative URLs against such a base are combined by it.
#include "platform/browser/dom.h"

#include <plat/urlmon.h>

#include <string>

namespace plat::browser {

namespace {

// Takes the text before the first colon and lowers ASCII letters only, so "ABC:x" gives "abc". The
// result is empty without a colon or when it sits at index 0 or 1, which keeps a drive path such
// as "C:\x" from being looked up as a scheme.
std::u16string SchemeOf(const std::u16string& url) {
  const size_t colon = url.find(u':');
  if (colon == std::u16string::npos || colon < 2) return {};
  std::u16string s = url.substr(0, colon);
  for (char16_t& c : s) c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
  return s;
}

// Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair yields two; null yields an
// empty string.
std::string Narrow(const WCHAR* text) {
  std::string out;
  for (const WCHAR* c = text; c != nullptr && *c != 0; ++c) out += *c < 0x80 ? static_cast<char>(*c) : '?';
  return out;
}

// The engine's side of one request: it keeps what the protocol reports and
// answers the binding window of the document's host.
class EngineSink final : public IInternetProtocolSink, public IServiceProvider, public IWindowForBindingUI {
 public:
  explicit EngineSink(HWND window) : window_(window) {}
  EngineSink(const EngineSink&) = delete;
  EngineSink& operator=(const EngineSink&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // IUnknown is answered through the same base as IInternetProtocolSink, because three bases
    // inherit it and COM identity needs one fixed pointer.
    if (riid == IID_IUnknown || riid == IID_IInternetProtocolSink) {
      *object = static_cast<IInternetProtocolSink*>(this);
    } else if (riid == IID_IServiceProvider) {
      *object = static_cast<IServiceProvider*>(this);
    } else if (riid == IID_IWindowForBindingUI) {
      *object = static_cast<IWindowForBindingUI*>(this);
    } else {
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  // Lives on the loading frame, which outlasts the protocol's use of it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT QueryService(REFGUID service, REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // The window interface's id doubles as the service id; riid then picks the interface from this
    // same object.
    if (service != IID_IWindowForBindingUI) return E_NOINTERFACE;
    return QueryInterface(riid, object);
  }
  HRESULT GetWindow(REFGUID, HWND* window) override {
    if (window == nullptr) return E_POINTER;
    *window = window_;
    return window_ != nullptr ? S_OK : E_FAIL;
  }

  HRESULT Switch(PROTOCOLDATA* data) override {
    if (data == nullptr) return E_POINTER;
    switched_ = true;
    // Copies the struct but not what its pointer refers to. Continue is left to
    // LoadThroughNameSpace, after Start has returned.
    data_ = *data;
    return S_OK;
  }
  HRESULT ReportProgress(ULONG status, LPCWSTR text) override {
    if (status == BINDSTATUS_MIMETYPEAVAILABLE) mime_ = Narrow(text);
    return S_OK;
  }
  HRESULT ReportData(DWORD, ULONG, ULONG) override {
    // Only notes that there is something to read; the loader pulls the bytes later through Read.
    data_ready_ = true;
    return S_OK;
  }
  HRESULT ReportResult(HRESULT result, DWORD, LPCWSTR) override {
    result_ = result;
    has_result_ = true;
    return S_OK;
  }

  HWND window_;
  bool switched_ = false;
  // Uninitialised until Switch is called, so read it only when switched_ is true.
  PROTOCOLDATA data_;
  std::string mime_;
  bool data_ready_ = false;
  HRESULT result_ = S_OK;
  // Tells a reported S_OK from no report at all, since result_ starts as S_OK.
  bool has_result_ = false;
};

}  // namespace

bool HasNameSpace(const std::u16string& url) {
  const std::u16string scheme = SchemeOf(url);
  if (scheme.empty()) return false;
  IClassFactory* factory = plat::urlmon::FindNameSpace(scheme.c_str());
  if (factory == nullptr) return false;
  // The lookup hands over a reference, which must be given back even though only its existence
  // matters here.
  factory->Release();
  return true;
}

// Runs Start, an optional Continue, the Read loop, then Terminate, all before returning. mime is
// written only on kLoaded, while bytes may hold a partial document on kFailed.
NameSpaceLoad LoadThroughNameSpace(const std::u16string& url, HWND window, std::string& bytes, std::string& mime) {
  const std::u16string scheme = SchemeOf(url);
  if (scheme.empty()) return NameSpaceLoad::kNoHandler;
  IClassFactory* factory = plat::urlmon::FindNameSpace(scheme.c_str());
  if (factory == nullptr) return NameSpaceLoad::kNoHandler;
  IInternetProtocol* protocol = nullptr;
  const HRESULT made =
      factory->CreateInstance(nullptr, IID_IInternetProtocol, reinterpret_cast<void**>(&protocol));
  factory->Release();
  if (FAILED(made) || protocol == nullptr) return NameSpaceLoad::kFailed;
  EngineSink sink(window);
  bytes.clear();
  HRESULT hr = protocol->Start(url.c_str(), &sink, nullptr, 0, 0);
  // A switched request continues on this (the control's) thread once Start
  // has returned.
  if (SUCCEEDED(hr) && sink.switched_) {
    // A copy, so that another Switch during Continue cannot overwrite the data being processed.
    PROTOCOLDATA data = sink.data_;
    protocol->Continue(&data);
  }
  if (SUCCEEDED(hr) && sink.data_ready_) {
    char chunk[65536];
    for (;;) {
      ULONG got = 0;
      const HRESULT r = protocol->Read(chunk, sizeof chunk, &got);
      // Anything but S_OK ends the loop, end of data and errors alike. With full chunks, 150,000
      // bytes arrive as 65,536, 65,536 and 18,928.
      if (r != S_OK) break;
      bytes.append(chunk, got);
    }
  }
  protocol->Terminate(0);
  protocol->Release();
  // Success needs both a Start that worked and a reported result that is no failure. S_FALSE
  // passes FAILED, hence the separate test below.
  if (FAILED(hr) || !sink.has_result_ || FAILED(sink.result_)) return NameSpaceLoad::kFailed;
  if (sink.result_ == S_FALSE) bytes.clear();  // an empty document
  mime = sink.mime_;
  return NameSpaceLoad::kLoaded;
}

// On false, *out is left untouched.
bool CombineThroughNameSpace(const std::u16string& base, const std::u16string& relative, std::u16string* out) {
  const std::u16string scheme = SchemeOf(base);
  if (scheme.empty() || relative.empty()) return false;
  IClassFactory* factory = plat::urlmon::FindNameSpace(scheme.c_str());
  if (factory == nullptr) return false;
  IInternetProtocolInfo* info = nullptr;
  const HRESULT made = factory->CreateInstance(nullptr, IID_IInternetProtocolInfo, reinterpret_cast<void**>(&info));
  factory->Release();
  if (FAILED(made) || info == nullptr) return false;
  std::u16string buffer(4096, u'\0');
  DWORD length = 0;
  HRESULT hr = info->CombineUrl(base.c_str(), relative.c_str(), 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                                &length, 0);
  // The handler asks for more room through length: 5000 leads to a second try with 5001 units.
  // There is no third try.
  if (hr == S_FALSE && length > buffer.size()) {
    buffer.assign(length + 1, u'\0');
    hr = info->CombineUrl(base.c_str(), relative.c_str(), 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &length, 0);
  }
  info->Release();
  if (hr != S_OK) return false;
  // Cuts at the first null, so the result doesn't depend on whether length counts the terminator,
  // and no padding ends up in the URL.
  buffer.resize(std::char_traits<char16_t>::length(buffer.c_str()));
  // A combined path without a scheme of its own stays in the base's
  // namespace.
  if (SchemeOf(buffer).empty()) buffer = scheme + u":" + buffer;
  *out = buffer;
  return true;
}

}  // namespace plat::browser
