// The browser a container drives (see interim_browser.h): the platform's
// headless document engine, with the container's site as its document site.
#include "htmlhost/interim_browser.h"

#include "core/log.h"
#include "core/textenc.h"
#include "htmlhost/interim_site.h"
#include "package/vfsfile.h"
#include "startup/loaderpage.h"
#include "startup/preproc.h"

#include <plat/browser.h>
#include <plat/heap.h>

#include <cstring>
#include <string>

namespace {

class DocumentBrowser final : public InterimBrowser, public plat::browser::DocumentSite {
 public:
  explicit DocumentBrowser(InterimSite* site) : site_(site), document_(this) {}

  bool Navigate(const std::u16string& url) override {
    if (closed_) return false;
    url_ = url;
    const plat::browser::LoadResult loaded = document_.Navigate(url);
    if (loaded != plat::browser::LoadResult::kOk) return false;
    if (!closed_) site_->OnDocumentComplete();
    return true;
  }
  IDispatchEx* Document() override {
    IDispatchEx* d = nullptr;
    return !closed_ && SUCCEEDED(document_.GetDocument(&d)) ? d : nullptr;
  }
  IDispatchEx* ScriptWindow() override {
    IDispatchEx* w = nullptr;
    return !closed_ && SUCCEEDED(document_.GetWindow(&w)) ? w : nullptr;
  }
  std::u16string LocationUrl() const override { return closed_ ? std::u16string() : document_.Url(); }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    document_.Unload();
  }

  // ---- the document's site ----
  int ShowMessage(const std::u16string& text, UINT type) override {
    return closed_ ? 1 : site_->ShowMessage(text, type);
  }
  IDispatch* GetExternal() override { return closed_ ? nullptr : site_->GetExternal(url_); }
  bool OnScriptError(const plat::browser::ScriptError& error) override {
    if (closed_) return true;
    return site_->OnScriptError(error.line, 0, error.message, error.number, error.url);
  }
  // window.close(): the container decides.
  void OnWindowClose() override {
    if (!closed_) site_->OnWindowClosing();
  }

 private:
  InterimSite* site_;
  bool closed_ = false;
  std::u16string url_;
  plat::browser::Document document_;
};

std::string AnsiOf(const std::u16string& text) {
  char* a = WideToAnsi(text.c_str(), 0);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

bool EndsWithNoCase(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[text.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Content the loader pre-processor handles.
bool IsTextContent(const std::string& path) {
  for (const char* ext : {".js", ".qor", ".htm", ".html", ".htc", ".css", ".json"}) {
    if (EndsWithNoCase(path, ext)) return true;
  }
  return false;
}

// "qor:" addresses: in-memory loader pages, then the application's files.
bool FetchQor(const std::u16string& url, std::string& bytes, std::string& mime) {
  std::string address = AnsiOf(url);
  DWORD length = 0;
  if (char* page = FindLoaderMemoryPage(address.c_str(), &length)) {
    bytes.assign(page, length);
    HeapFree(GetProcessHeap(), 0, page);
    mime = "text/html";
    return true;
  }
  std::string path = address.substr(4);  // after "qor:"
  const size_t query = path.find_first_of("?#");
  if (query != std::string::npos) path.resize(query);
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!ReadFileToHeap(path.c_str(), &data, &size)) return false;
  char kind[64] = "";
  GetContentMimeType(kind, path.c_str());
  mime = kind;
  if (IsTextContent(path)) {
    char* text = reinterpret_cast<char*>(data);
    DWORD textLength = size;
    // Served page text goes through the loader directives; on failure the
    // file is served as it is.
    ExpandLoaderDirectives(path.c_str(), &text, &textLength, kPreprocGivenText | kPreprocExitRewrite);
    data = reinterpret_cast<BYTE*>(text);
    size = textLength;
  }
  bytes.assign(reinterpret_cast<const char*>(data), size);
  HeapFree(GetProcessHeap(), 0, data);
  return true;
}

}  // namespace

std::unique_ptr<InterimBrowser> InterimBrowser::Create(InterimSite* site) {
  if (site == nullptr) return nullptr;
  return std::make_unique<DocumentBrowser>(site);
}

void InstallQorSchemeFetcher(bool install) {
  plat::browser::SetSchemeFetcher(u"qor", install ? plat::browser::SchemeFetcher(FetchQor)
                                                 : plat::browser::SchemeFetcher());
}
