// The "qor:" protocol's URL parsing and combining on any text: the first
// byte picks the result buffer's size, the rest splits at the first NUL
// character into a base and a relative URL. An answer of S_OK fits its
// buffer with its terminator, S_FALSE asks for more than the buffer holds.
#include "htmlhost/browser/qor_protocol.h"

#include <plat/urlmon.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

size_t LengthOf(const WCHAR* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static IInternetProtocolInfo* info = [] {
    IClassFactory* factory = QORNewProtocolFactory();
    IInternetProtocolInfo* p = nullptr;
    factory->CreateInstance(nullptr, IID_IInternetProtocolInfo, reinterpret_cast<void**>(&p));
    factory->Release();
    return p;
  }();
  const DWORD capacity = data[0];
  std::u16string text;
  for (size_t i = 1; i + 1 < size; i += 2) text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const size_t split = text.find(u'\0');
  const std::u16string base = text.substr(0, split);
  const std::u16string relative = split == std::u16string::npos ? std::u16string() : text.substr(split + 1);
  std::vector<WCHAR> result(capacity + 1, 0x7777);
  DWORD length = 0;
  HRESULT hr = info->ParseUrl(base.c_str(), PARSE_SECURITY_URL, 0, result.data(), capacity, &length, 0);
  if (hr == S_OK) Check(LengthOf(result.data(), capacity) < capacity && length < capacity);
  if (hr == S_FALSE) Check(length > capacity);
  length = 0;
  hr = info->CombineUrl(base.c_str(), relative.c_str(), 0, result.data(), capacity, &length, 0);
  if (hr == S_OK) Check(LengthOf(result.data(), capacity) + 1 == length && length <= capacity);
  if (hr == S_FALSE) Check(length > capacity);
  return 0;
}
