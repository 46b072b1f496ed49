// HttpQueryInfoA's header store over arbitrary response header blocks (the
// store and query HttpQueryInfoA answers from): every query level,
// the custom query with names taken from the block, numbers and raw forms,
// with buffers of every size class; answers must fit what they claim.
#include <plat/errors.h>
#include <plat/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/inet/header_store.h"

namespace {

void Check(const plat::inet::HeaderStore& request, DWORD level, const char* custom, DWORD size) {
  std::vector<char> buffer(size + 1, '\x7f');
  if (custom) std::strncpy(buffer.data(), custom, size);
  DWORD length = size;
  DWORD index = 0;
  for (int i = 0; i < 4; ++i) {
    const DWORD before = index;
    length = size;
    if (custom && size) {
      std::strncpy(buffer.data(), custom, size);
      buffer[size - 1] = '\0';
    }
    if (plat::inet::QueryHeaderStore(request, level, size ? buffer.data() : nullptr, &length, &index)) {
      if (length > size) __builtin_trap();
      if (buffer[size] != '\x7f') __builtin_trap();  // written past the buffer
      if ((level & HTTP_QUERY_FLAG_NUMBER) && length != sizeof(DWORD)) __builtin_trap();
    } else if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && length <= size) {
      __builtin_trap();  // a short buffer must ask for more
    }
    if (index < before) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) size = 65536;
  const char* text = reinterpret_cast<const char*>(data);
  plat::inet::HeaderStore request;
  request.SetBlock(std::string_view(text, size));
  // Names for the custom query: the text before each colon of the block.
  std::vector<std::string> names = {"Content-Length", "", "x"};
  std::string line;
  for (size_t i = 0; i < size && names.size() < 16; ++i) {
    if (text[i] == '\n') line.clear();
    else if (text[i] == ':') names.push_back(line);
    else line += text[i];
  }
  // The last size holds any answer the block can give (the raw forms at
  // most double it); sized by the input, not fixed, so a short input does
  // not fill and free a 70 KB buffer for every query.
  const DWORD sizes[] = {0, 1, 3, 4, 16, 300, static_cast<DWORD>(2 * size + 64)};
  for (DWORD s : sizes) {
    for (DWORD level = 0; level <= 45; ++level) {
      Check(request, level, nullptr, s);
      Check(request, level | HTTP_QUERY_FLAG_NUMBER, nullptr, s);
    }
    for (const std::string& name : names) {
      Check(request, HTTP_QUERY_CUSTOM, name.c_str(), s);
      Check(request, HTTP_QUERY_CUSTOM | HTTP_QUERY_FLAG_NUMBER, name.c_str(), s);
    }
  }
  return 0;
}
