// Dictionary texts from outside (".def" files, loader definitions, language
// tables): the parser, "@@" expansion and the typed readers over the result.
#include "core/heap.h"
#include "core/proplist.h"
#include "startup/defaccess.h"
#include "startup/dict.h"

#include <plat/heap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  LLListHolder* store = NewDefinitionStore();
  // Imports and language files are resolved but never opened: the run stays
  // hermetic and never blocks on a device path.
  DefParseText(text.data(), text.size(), "C:\\fuzz\\input.def", store, FALSE, kDefParseNoFiles);
  char buffer[64];
  DefGetString("name", "application", store, buffer, sizeof buffer);
  if (std::strlen(buffer) >= sizeof buffer) std::abort();
  DefGetNumber("id", "application", store, 0);
  DefGetBoolean("enable", "log", store, FALSE);
  char* copy = static_cast<char*>(HeapAllocZero(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  char* unexpanded = nullptr;
  DWORD capacity = static_cast<DWORD>(text.size() + 1);
  DefExpandVariables(store, &copy, &unexpanded, &capacity);
  HeapFree(GetProcessHeap(), 0, copy);
  if (unexpanded) HeapFree(GetProcessHeap(), 0, unexpanded);
  ReleaseDefinitionStore(store);
  return 0;
}
