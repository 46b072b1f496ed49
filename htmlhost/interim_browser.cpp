// The "qor:" protocol of the document engine (see interim_browser.h).
#include "htmlhost/interim_browser.h"

#include "core/log.h"
#include "core/textenc.h"
#include "package/vfsfile.h"
#include "startup/loaderpage.h"
#include "startup/preproc.h"

#include <plat/browser.h>
#include <plat/heap.h>

#include <cstring>
#include <string>

namespace {

// Copies the converted text into a std::string so that the heap block from WideToAnsi can be freed
// here; a null conversion gives an empty string.
std::string AnsiOf(const std::u16string& text) {
  char* a = WideToAnsi(text.c_str(), 0);
  std::string out = a != nullptr ? a : "";
  if (a != nullptr) HeapFree(GetProcessHeap(), 0, a);
  return out;
}

// Only the text is folded, and only A to Z, so the suffix must be given in lower case: "INDEX.HTM"
// matches ".htm", but a suffix of ".HTM" would match nothing.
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
  // Memory pages are looked up by the whole address, with scheme and query still on it, and win
  // over a file of the same name.
  if (char* page = FindLoaderMemoryPage(address.c_str(), &length)) {
    bytes.assign(page, length);
    HeapFree(GetProcessHeap(), 0, page);
    mime = "text/html";
    return true;
  }
  // For example, "qor:ui/main.htm?tab=2#top" becomes "ui/main.htm", the path that is read, typed
  // and tested for its extension.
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
    // The expansion may change both the pointer and the length, so both are taken back before the
    // copy and the free below.
    data = reinterpret_cast<BYTE*>(text);
    size = textLength;
  }
  bytes.assign(reinterpret_cast<const char*>(data), size);
  HeapFree(GetProcessHeap(), 0, data);
  return true;
}

}  // namespace

void InstallQorSchemeFetcher(bool install) {
  // An empty fetcher replaces FetchQor when install is false.
  plat::browser::SetSchemeFetcher(u"qor", install ? plat::browser::SchemeFetcher(FetchQor)
                                                 : plat::browser::SchemeFetcher());
}
