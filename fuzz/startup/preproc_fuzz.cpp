// Page and script texts through the loader pre-processor: import lines, the
// "@exit"/"@noclose" rewrite, the initialisation tag and the charset rewrite.
// The first byte picks the flags, the second the kind of file.
#include "core/heap.h"
#include "fuzz/startup/fuzz_paths.h"
#include "startup/preproc.h"

#include <plat/heap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* kPaths[] = {"C:\\fuzz\\page.html", "C:\\fuzz\\main.js", "C:\\fuzz\\app.qor",
                                 "C:\\fuzz\\style.css", "C:\\fuzz\\b.htc", "C:\\fuzz\\notes.txt"};
  const DWORD flags = ((data[0] & 0x0F) | ((data[0] & 0x30) << 2) | ((data[0] & 0x40) ? 0x200 : 0) |
                       ((data[0] & 0x80) ? 0x100 : 0)) | kPreprocGivenText;
  const char* path = kPaths[data[1] % (sizeof kPaths / sizeof kPaths[0])];
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  NeutraliseFileLines(text);
  char* buffer = static_cast<char*>(HeapAllocZero(text.size() + 1));
  std::memcpy(buffer, text.data(), text.size());
  DWORD length = static_cast<DWORD>(text.size());
  if (ExpandLoaderDirectives(path, &buffer, &length, flags) && std::strlen(buffer) != length) std::abort();
  HeapFree(GetProcessHeap(), 0, buffer);
  char* line = ExtractLine(text.c_str() + text.size() / 2, text.c_str(), TRUE);
  if (line) HeapFree(GetProcessHeap(), 0, line);
  return 0;
}
