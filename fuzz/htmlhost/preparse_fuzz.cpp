// What the "qor:" protocol serves, on any content: the first byte picks the
// file's name (and so its kind), the rest is its content, held as a virtual
// file. Package items (content beginning with "QORPACKAGE"), text through
// the pre-processor with the run-time marker, and the font fill-in: no
// crash, and a served block is as long as its size says. The page's place
// for the loader style sheet is found behind a '>' or not at all.
#include "fuzz/startup/fuzz_paths.h"
#include "htmlhost/browser/loader_text.h"
#include "htmlhost/browser/qor_protocol.h"
#include "package/vfstable.h"
#include "startup/preproc.h"

#include <plat/heap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) return 0;
  static const bool prepared = (SetPrepareLoaderTextProc(PrepareLoaderText), true);
  (void)prepared;
  static const char* kNames[] = {"page.html", "main.js", "app.qor", "style.css", "b.htc", "data.json",
                                 "item.pkg", "notes.txt", "defs.hdc", "noext"};
  const std::string url = std::string("qor:C:\\fuzzvfs\\") + kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  NeutraliseFileLines(content);
  // Where a page would get its container's loader style sheet: behind a '>'.
  const size_t at = LoaderStyleSheetInsertPoint(content.data(), content.size());
  Check(at == std::string::npos || (at >= 1 && at <= content.size() && content[at - 1] == '>'));
  QORVFSTable* table = QORVirtualFiles();
  Check(table->Put(url.c_str(), content.data(), static_cast<DWORD>(content.size())) != FALSE);
  BYTE* out = nullptr;
  DWORD length = 0;
  if (QORHSPreParseData(&out, &length, nullptr, url.c_str())) {
    Check(out != nullptr);
    // Every byte of the block is readable (the sanitizer sees a short one).
    volatile BYTE sum = 0;
    for (DWORD i = 0; i < length; ++i) sum = static_cast<BYTE>(sum + out[i]);
    HeapFree(GetProcessHeap(), 0, out);
  }
  table->Clear();
  return 0;
}
