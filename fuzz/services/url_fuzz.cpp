// Feeds URL parsing, URL completion and path normalisation with arbitrary text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <plat/heap.h>
#include <vector>

#include "core/pathurl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) size = 4096;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first NUL, as callers hand C strings

  {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    URLComponents parts;
    QORParseURL(buf.data(), &parts);
    parts.Free();
  }
  {
    // The completion writes at most 260 characters more than the text.
    std::vector<char> buf(text.size() + 261 + 1, '\0');
    std::memcpy(buf.data(), text.data(), text.size());
    QORAdjustURLStringKeys(buf.data(), 4, (size & 1) != 0, (size & 2) != 0);
  }
  {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    NormalizePathToFSFormat(buf.data());
  }
  {
    std::vector<char> buf(text.size() + 64, '\0');
    std::memcpy(buf.data(), text.data(), text.size());
    NormalizePathToURLFormat(buf.data(), buf.size());
  }
  IsLocalPathA(text.c_str());
  IsWebURLA(text.c_str());
  IsURLOrPath(text.c_str());
  if (char* escaped = EscapeURLAlloc(text.c_str())) {
    HeapFree(GetProcessHeap(), 0, escaped);
  }
  return 0;
}
