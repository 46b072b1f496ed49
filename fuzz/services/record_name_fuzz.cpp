// The recording-name filter reads file names found on disk and filter texts
// from script: no crash, selectors outside the known ones accept nothing, and
// an empty text with period 0 accepts everything.
#include "services/recordname.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  // First byte: the selector; then the name and the filter split at the first NUL.
  const int selectors[] = {0, 1, 2, 5, 7, 8, 13, 14, 100, 101};
  const int selector = selectors[data[0] % 10];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = rest.find('\0');
  const std::string name = rest.substr(0, cut);
  const std::string filter = cut == std::string::npos ? "" : rest.substr(cut + 1, rest.find('\0', cut + 1) - cut - 1);
  const BOOL passes = QORRecordFileMatches(name.c_str(), filter.c_str(), static_cast<DWORD>(selector));
  if (selector == 101 && passes) std::abort();
  // No text and no period: every name passes.
  if (selector == 0 && filter.empty() && !passes) std::abort();
  return 0;
}
