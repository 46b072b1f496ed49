// Linked into every fuzz target: the global logger is released before the
// first input, so log lines are dropped instead of held in memory (held lines
// would look like leaks to libFuzzer and cost a leak scan after every input).
#include "core/log.h"

namespace {
const bool kLogDropped = [] {
  LogGlobalFree();
  return true;
}();
}  // namespace
