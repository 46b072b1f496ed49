// UTF-8 decoding, UTF-16 encoding and byte-order-mark handling of file texts.
#include "core/heap.h"
#include "core/textenc.h"

#include <plat/codepage.h>
#include <plat/heap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Utf8RoundTrip(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return;
  const char* src = reinterpret_cast<const char*>(data);
  const int n = static_cast<int>(size);
  int need = MultiByteToWideChar(CP_UTF8, 0, src, n, nullptr, 0);
  Check(need > 0 && need <= n);
  std::vector<WCHAR> wide(static_cast<size_t>(need));
  Check(MultiByteToWideChar(CP_UTF8, 0, src, n, wide.data(), need) == need);
  // A buffer one short must fail without writing past its end.
  if (need > 1) {
    std::vector<WCHAR> small(static_cast<size_t>(need - 1));
    Check(MultiByteToWideChar(CP_UTF8, 0, src, n, small.data(), need - 1) == 0);
  }
  int back = WideCharToMultiByte(CP_UTF8, 0, wide.data(), need, nullptr, 0, nullptr, nullptr);
  Check(back > 0);
  std::vector<char> bytes(static_cast<size_t>(back));
  Check(WideCharToMultiByte(CP_UTF8, 0, wide.data(), need, bytes.data(), back, nullptr, nullptr) == back);
  // Well-formed input comes back unchanged; anything else comes back well-formed.
  const bool valid = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, src, n, nullptr, 0) > 0;
  if (valid) Check(static_cast<size_t>(back) == size && std::memcmp(bytes.data(), src, size) == 0);
  Check(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), back, nullptr, 0) > 0);
  // Every byte of the ANSI page maps and comes back.
  int ansi = MultiByteToWideChar(CP_ACP, 0, src, n, nullptr, 0);
  Check(ansi == n);
}

void FileText(const uint8_t* data, size_t size, int mode) {
  if (size == 0 || size > 1 << 16) return;
  auto* block = static_cast<BYTE*>(HeapAllocZero(size + 1));
  std::memcpy(block, data, size);
  DWORD len = static_cast<DWORD>(size);
  DWORD code = mode == 0 ? TextToUtf8(&block, &len) : mode == 1 ? TextToAnsi(&block, &len)
                                                   : ConvertTextBufferToUnicode(&block, &len);
  Check(block != nullptr);
  SIZE_T cap = HeapSize(GetProcessHeap(), 0, block);
  Check(cap != static_cast<SIZE_T>(-1) && len < cap);
  // A UTF-16 text from UTF-8 reports characters: they and the terminator fit.
  if (mode == 2 && code == 0x80000002u) Check((static_cast<SIZE_T>(len) + 1) * 2 <= cap);
  if (mode == 0 && code != 0x80000002u && len > 0)
    Check(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, reinterpret_cast<char*>(block), static_cast<int>(len),
                              nullptr, 0) > 0);
  HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Utf8RoundTrip(data, size);
  for (int mode = 0; mode < 3; ++mode) FileText(data, size, mode);
  int flags = 0;
  IsTextUnicode(data, static_cast<int>(size > 1 << 20 ? 1 << 20 : size), &flags);
  return 0;
}
