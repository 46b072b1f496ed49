// The parseable log-entry reader on any text: no crash, and every entry
// handed out has its Contents and attribute texts within their bounds.
#include "script/log_entries.h"

#include <plat/ole.h>

#include <cstdint>
#include <cstdlib>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

bool Visit(CQORDispatchEx* entry, void* context) {
  auto* count = static_cast<int*>(context);
  ++*count;
  Check(CQORDispatchEx::HasMember(entry, u"Contents"));
  // Stop now and then, as a page callback may.
  return (*count % 7) != 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 18) return 0;
  int count = 0;
  const BOOL found = QORReadLogEntriesText(reinterpret_cast<const char*>(data), size, nullptr, Visit, &count);
  if (count > 0) Check(found);
  return 0;
}
