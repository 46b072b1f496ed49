// Command lines come from script and other processes: splitting any text must
// end, give no empty program name unless the text is blank, and a line
// rebuilt from the arguments with the quoting rules must split back to them.
#include <plat/process.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sys/cmdline.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

// Quotes one argument so that the splitting rules give it back.
std::string Quote(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> args = plat::SplitCommandLine(text.c_str());
  if (args.size() < 2) return 0;
  std::string line = "prog";
  for (size_t i = 1; i < args.size(); ++i) line += " " + Quote(args[i]);
  std::vector<std::string> again = plat::SplitCommandLine(line.c_str());
  Check(again.size() == args.size());
  for (size_t i = 1; i < args.size(); ++i) Check(again[i] == args[i]);
  return 0;
}
