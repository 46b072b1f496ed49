// BSTR: a 32-bit byte count, the UTF-16 text and two zero bytes, in one
// process-heap block (so the platform's pointer checks know it).
#include <plat/heap.h>
#include <plat/ole.h>

#include <cstring>

namespace {

// A BSTR handed out points just past this count, so it reads as ordinary text; the length and free
// functions step back over the prefix to reach the count or the block.
constexpr size_t kPrefix = sizeof(DWORD);

BSTR AllocBytes(const void* src, UINT bytes) {
  // Two characters need 4 + 4 + 2 = 10 bytes. The zeroed allocation supplies the terminator, and
  // also the contents when src is null.
  size_t total = kPrefix + size_t{bytes} + 2;
  auto* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, total));
  if (!block) return nullptr;
  DWORD n = bytes;
  std::memcpy(block, &n, kPrefix);
  if (src && bytes) std::memcpy(block + kPrefix, src, bytes);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

BYTE* BlockOf(BSTR text) { return reinterpret_cast<BYTE*>(text) - kPrefix; }

size_t WideLength(const OLECHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (!text) return nullptr;
  size_t n = WideLength(text);
  // The bound keeps the doubled length within UINT.
  if (n > 0x7FFFFFF0u / 2) return nullptr;
  return AllocBytes(text, static_cast<UINT>(n * 2));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > 0x7FFFFFF0u / 2) return nullptr;
  // The length rules here, so embedded zeros are copied too.
  return AllocBytes(text, length * 2);
}

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) {
  if (length > 0x7FFFFFF0u) return nullptr;
  return AllocBytes(bytes, length);
}

INT SysReAllocStringLen(BSTR* out, const OLECHAR* text, UINT length) {
  if (!out) return FALSE;
  BSTR fresh = SysAllocStringLen(text, length);
  // The copy is made before the old string is freed, so text may point into *out, and a failure
  // leaves *out unchanged.
  if (!fresh) return FALSE;
  SysFreeString(*out);
  *out = fresh;
  return TRUE;
}

INT SysReAllocString(BSTR* out, const OLECHAR* text) {
  if (!out) return FALSE;
  if (!text) {
    SysFreeString(*out);
    *out = nullptr;
    return TRUE;
  }
  return SysReAllocStringLen(out, text, static_cast<UINT>(WideLength(text)));
}

void SysFreeString(BSTR text) {
  if (!text) return;
  BYTE* block = BlockOf(text);
  // A pointer the heap does not recognise as a block is ignored.
  if (!plat::mem::IsHeapBlock(block)) return;
  HeapFree(GetProcessHeap(), 0, block);
}

UINT SysStringByteLen(BSTR text) {
  if (!text) return 0;
  DWORD n;
  std::memcpy(&n, BlockOf(text), kPrefix);
  return n;
}

// An odd byte count rounds down: 3 bytes give length 1.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / 2; }

void SetOaNoCache() {}
