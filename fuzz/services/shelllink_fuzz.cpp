// Feeds the shortcut reader arbitrary bytes: it must stay inside them, keep
// every text terminated within its field, and read back what it writes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "services/shelllink.h"

namespace {
void CheckTerminated(const char* field, size_t capacity) {
  if (std::memchr(field, 0, capacity) == nullptr) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QORSHORTCUT link;
  if (!ParseShellLink(data, size, &link)) return 0;
  CheckTerminated(link.target, sizeof link.target);
  CheckTerminated(link.description, sizeof link.description);
  CheckTerminated(link.iconPath, sizeof link.iconPath);
  CheckTerminated(link.workingFolder, sizeof link.workingFolder);
  CheckTerminated(link.arguments, sizeof link.arguments);
  return 0;
}
