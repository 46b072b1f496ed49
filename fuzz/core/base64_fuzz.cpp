// Feeds base64 decoding with arbitrary text and checks that what decodes
// re-encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) size = 8192;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();

  Base64DecodeState state{};
  std::vector<uint8_t> out(text.size() + 4);
  const DWORD n = Base64DecodeText(&state, text.c_str(), out.data());
  if (n > text.size()) std::abort();

  // Re-encode and decode again: the bytes must survive.
  std::vector<char> encoded(Base64EncodedLength(n, 0) + 8, '\0');
  Base64State enc;
  Base64StateInit(&enc);
  DWORD len = Base64EncodeBuffer(encoded.data(), out.data(), &enc, n, 0);
  len = Base64EncodeFinish(encoded.data(), &enc);
  encoded.resize(len);
  encoded.push_back('\0');
  Base64DecodeState again{};
  std::vector<uint8_t> back(n + 4);
  const DWORD m = Base64DecodeText(&again, encoded.data(), back.data());
  if (m != n || std::memcmp(back.data(), out.data(), n) != 0) std::abort();

  // In-place decoding into a buffer exactly as large as the text.
  std::vector<char> inplace(text.begin(), text.end());
  inplace.push_back('\0');
  Base64DecodeInPlace(inplace.data(), static_cast<DWORD>(inplace.size()));
  return 0;
}
