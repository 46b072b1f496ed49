// Command lines from outside (the process's own, and those another instance
// passes over its pipe): the name(value) option splitter and the readers of
// option values. The first input byte picks the option name, so names that
// are prefixes or tails of each other meet the same text.
#include "startup/cmdline.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"opt", "restart", "ipcid", "url", "op", "t", "a(b", "x y"};
  if (size == 0) return 0;
  const char* name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  if (line.size() >= kCommandLineSize) line.resize(kCommandLineSize - 1);
  char commandLine[kCommandLineSize] = {};
  std::memcpy(commandLine, line.data(), line.size());
  const size_t before = std::strlen(commandLine);
  char value[kOptionValueSize];
  BOOL found = GetCommandLineOption(value, name, commandLine, sizeof value);
  // The command line only shrinks, and the value stays inside its buffer.
  if (std::strlen(commandLine) > before) std::abort();
  if (std::memchr(value, 0, sizeof value) == nullptr) std::abort();
  if (found) {
    BOOL naked = FALSE, loader = TRUE;
    ParseOptOption(value, &naked, &loader);
    IsRestartOption(value);
    IpcIdNamesWatchedInstance(value);
  }
  // A short value buffer cuts the value.
  char small[4];
  GetCommandLineOption(small, name, commandLine, sizeof small);
  if (std::memchr(small, 0, sizeof small) == nullptr) std::abort();
  return 0;
}
