// The process's internet session: the namespace handlers of URL schemes.
#include <plat/urlmon.h>

#include <plat/heap.h>
#include <plat/module.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <mutex>
#include <string>

namespace {

// Folds ASCII letters only, so "HTTP" and "http" share one handler entry. A null scheme becomes an
// empty string, which RegisterNameSpace never stores.
std::u16string LowerScheme(const WCHAR* scheme) {
  std::u16string s;
  for (const WCHAR* c = scheme; c != nullptr && *c != 0; ++c) s += (*c >= u'A' && *c <= u'Z') ? *c + 32 : *c;
  return s;
}

// Keeps one reference to the factory of each registered scheme. lock_ guards the map, and
// factories are released after it is let go, since their Release is foreign code that may call
// back into the session.
class Session final : public IInternetSession {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IInternetSession) {
      *object = static_cast<IInternetSession*>(this);
      // No AddRef is needed: the counts below are constants, and nothing a caller releases can end
      // the session.
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The session lives as long as the process.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT RegisterNameSpace(IClassFactory* factory, REFCLSID, LPCWSTR scheme, ULONG, const LPCWSTR*,
                            DWORD) override {
    if (factory == nullptr || scheme == nullptr || scheme[0] == 0) return E_INVALIDARG;
    // Taken before the old handler is released, so registering the same factory again for its
    // scheme cannot destroy it.
    factory->AddRef();
    IClassFactory* old = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      // A new scheme gets a null slot here, so old stays null and there is nothing to release.
      IClassFactory*& slot = handlers_[LowerScheme(scheme)];
      old = slot;
      slot = factory;
    }
    if (old != nullptr) old->Release();
    return S_OK;
  }

  HRESULT UnregisterNameSpace(IClassFactory* factory, LPCWSTR scheme) override {
    if (scheme == nullptr) return E_INVALIDARG;
    IClassFactory* old = nullptr;
    {
      std::lock_guard<std::mutex> g(lock_);
      auto it = handlers_.find(LowerScheme(scheme));
      // A given factory must be the one registered, so a caller cannot remove a handler that has
      // since been replaced. A null factory removes whichever is there.
      if (it == handlers_.end() || (factory != nullptr && it->second != factory)) return E_INVALIDARG;
      old = it->second;
      handlers_.erase(it);
    }
    old->Release();
    return S_OK;
  }

  IClassFactory* Find(const WCHAR* scheme) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = handlers_.find(LowerScheme(scheme));
    if (it == handlers_.end()) return nullptr;
    // The caller's reference is added under the lock; otherwise an UnregisterNameSpace on another
    // thread could release the factory before the caller gets it.
    it->second->AddRef();
    return it->second;
  }

 private:
  std::mutex lock_;
  std::map<std::u16string, IClassFactory*> handlers_;
};

Session& TheSession() {
  // Allocated once and never deleted, so the session stays usable while other statics are
  // destroyed.
  static Session* session = new Session;
  return *session;
}

std::mutex g_featureLock;
std::map<DWORD, bool>& Features() {
  static auto* features = new std::map<DWORD, bool>;
  return *features;
}

// The session's exports replace the dynamic table's stand-ins.
[[maybe_unused]] const bool g_exportsRegistered = [] {
  // Runs during static initialization, before code that looks the export up by name at run time.
  plat::RegisterModuleExport("URLMON.DLL", "CoInternetSetFeatureEnabled",
                             reinterpret_cast<FARPROC>(&CoInternetSetFeatureEnabled));
  return true;
}();

}  // namespace

HRESULT CoInternetGetSession(DWORD mode, IInternetSession** session, DWORD reserved) {
  if (session == nullptr) return E_POINTER;
  *session = nullptr;
  if (mode != 0 || reserved != 0) return E_INVALIDARG;
  *session = &TheSession();
  return S_OK;
}

HRESULT CoInternetSetFeatureEnabled(DWORD feature, DWORD flags, BOOL enable) {
  // Only the process-wide scope is kept; other flags, or further flags combined with it, are
  // refused.
  if (flags != SET_FEATURE_ON_PROCESS) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(g_featureLock);
  Features()[feature] = enable != FALSE;
  return S_OK;
}

namespace {

// Extension (lower case) to media type, read once from the database.
const std::map<std::string, std::string>& MediaTypes() {
  // The static's initializer runs once even with several threads calling. If the file cannot be
  // opened the table stays empty and FindMimeFromData returns E_FAIL for each extension.
  static const std::map<std::string, std::string>* table = [] {
    auto* t = new std::map<std::string, std::string>;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      const size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      std::istringstream fields(line);
      std::string type, ext;
      // A line such as "image/jpeg jpeg JPG" yields jpeg and jpg for that type. Blank lines and
      // lines whose first word has no slash are skipped.
      if (!(fields >> type) || type.find('/') == std::string::npos) continue;
      while (fields >> ext) {
        for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        t->emplace(ext, type);  // the first type named for an extension wins
      }
    }
    return t;
  }();
  return *table;
}

}  // namespace

HRESULT FindMimeFromData(void* bindContext, LPCWSTR url, void*, DWORD, LPCWSTR, DWORD, LPWSTR* mimeOut, DWORD) {
  if (mimeOut != nullptr) *mimeOut = nullptr;
  if (url == nullptr || mimeOut == nullptr || bindContext != nullptr) return E_INVALIDARG;
  std::string path;
  // Stops at the query or fragment, so "/pics/Photo.JPG?x=1" is cut to "/pics/Photo.JPG" and
  // looked up as "jpg". Characters outside ASCII become an underscore, which keeps one byte for
  // each of them.
  for (const WCHAR* p = url; *p != 0 && *p != u'?' && *p != u'#'; ++p) path.push_back(*p < 0x80 ? static_cast<char>(*p) : '_');
  const size_t dot = path.find_last_of('.');
  // A slash after the last dot means the dot belongs to a directory, as in "/v1.2/readme", and
  // there is no extension.
  if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return E_FAIL;
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& table = MediaTypes();
  const auto it = table.find(ext);
  if (ext.empty() || it == table.end()) return E_FAIL;
  // Allocated with the task allocator because the caller owns the text and frees it with
  // CoTaskMemFree.
  auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((it->second.size() + 1) * sizeof(WCHAR)));
  if (out == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < it->second.size(); ++i) out[i] = static_cast<unsigned char>(it->second[i]);
  out[it->second.size()] = 0;
  *mimeOut = out;
  return S_OK;
}

namespace plat::urlmon {
IClassFactory* FindNameSpace(const WCHAR* scheme) { return TheSession().Find(scheme); }

bool FeatureEnabled(DWORD feature) {
  std::lock_guard<std::mutex> g(g_featureLock);
  auto it = Features().find(feature);
  // A feature that was never set counts as disabled; find is used so that asking does not add an
  // entry.
  return it != Features().end() && it->second;
}
}  // namespace plat::urlmon
