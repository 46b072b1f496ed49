// Feeds the recording server's request reading with arbitrary heads: the
// method, the path with its target below the application folder, and the
// header map.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "services/httptext.h"
#include "services/recupload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) size = 8192;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  GetHTTPRequestMethod(text.c_str());
  char method[261] = {};
  char path[2049] = {};
  if (sscanf(text.c_str(), "%260s %2048s", method, path) == 2) {
    std::string target;
    if (RecServerTargetPath("/srv/app", path, &target)) {
      // The target stays below the folder: no component climbs.
      if (target.find("RECORD-SERVER") == std::string::npos) __builtin_trap();
      size_t start = 0;
      while (start <= target.size()) {
        size_t end = target.find_first_of("\\/", start);
        if (end == std::string::npos) end = target.size();
        if (target.compare(start, end - start, "..") == 0) __builtin_trap();
        start = end + 1;
      }
    }
  }
  std::string target;
  RecServerTargetPath("/srv/app/", text, &target);
  ParseRequestHeaders(text.c_str());
  return 0;
}
