// Process-heap helpers and the replacement global allocation operators.
#include "core/heap.h"

#include <plat/heap.h>

#include <cstring>
#include <new>
#include <string.h>

namespace {
constexpr DWORD kZeroThrow = HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS;

void* AllocPlus2(std::size_t size) {
  if (size > static_cast<std::size_t>(-1) - 2) throw std::bad_alloc();
  return HeapAlloc(GetProcessHeap(), kZeroThrow, size + 2);
}

}  // namespace

SIZE_T SecureZeroBlock(void* block, SIZE_T count) {
  if (!block) return 0;
  // A heap block is never wiped past its end; any other buffer (an array on
  // the stack, a field inside a record, a string's own storage) is wiped for
  // the length given, which the caller vouches for. The "whole block" length
  // means nothing for such a buffer.
  const SIZE_T have = HeapSize(GetProcessHeap(), 0, block);
  if (have != static_cast<SIZE_T>(-1)) {
    if (count > have) count = have;
  } else if (count == static_cast<SIZE_T>(-1)) {
    return 0;
  }
  // explicit_bzero is never dropped as a dead store, even just before the
  // buffer goes away.
  if (count) explicit_bzero(block, count);
  return count;
}

// The global operators: every block is zero-filled with two spare zero bytes,
// so a block filled with n bytes of narrow or wide text stays terminated, and
// any block can be freed with HeapFree or sized with HeapSize.
void* operator new(std::size_t size) { return AllocPlus2(size); }
void* operator new[](std::size_t size) { return AllocPlus2(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return AllocPlus2(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return AllocPlus2(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete[](void* p) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, std::size_t) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete[](void* p, std::size_t) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}

void* HeapAllocZero(SIZE_T size) { return AllocPlus2(size); }

void* HeapReAllocZero(void* block, SIZE_T newSize) {
  if (!block) return AllocPlus2(newSize);
  if (newSize > static_cast<SIZE_T>(-1) - 2) throw std::bad_alloc();
  return HeapReAlloc(GetProcessHeap(), kZeroThrow, block, newSize + 2);
}

BOOL SecureHeapFree(void* block, SIZE_T length, BOOL wipe) {
  if (!block) return 0;
  if (wipe) SecureZeroBlock(block, length);
  return HeapFree(GetProcessHeap(), 0, block);
}

WCHAR* HeapAllocWide(SIZE_T count) {
  if (count > (static_cast<SIZE_T>(-1) - 2) / 2) throw std::bad_alloc();
  return static_cast<WCHAR*>(HeapAlloc(GetProcessHeap(), kZeroThrow, 2 * count + 2));
}

void* MemDup(const void* source, SIZE_T n) {
  if (!source) return nullptr;
  if (n > static_cast<SIZE_T>(-1) - 3) throw std::bad_alloc();
  void* block = HeapAlloc(GetProcessHeap(), kZeroThrow, n + 3);
  std::memcpy(block, source, n + 1);
  return block;
}

SIZE_T HeapBlockSize(const void* block) { return HeapSize(GetProcessHeap(), 0, block); }

BYTE* HeapBuffer::Alloc(LONG len) {
  if (len <= 0) {
    length = 0;
    data = nullptr;
    return nullptr;
  }
  data = static_cast<BYTE*>(
      HeapAlloc(GetProcessHeap(), kZeroThrow, static_cast<SIZE_T>(len) + 3));
  length = len;
  return data;
}

WCHAR* HeapBuffer::AllocWide(LONG len) {
  if (len <= 0) {
    length = 0;
    data = nullptr;
    return nullptr;
  }
  data = static_cast<BYTE*>(
      HeapAlloc(GetProcessHeap(), kZeroThrow, 2 * static_cast<SIZE_T>(len) + 3));
  length = len;
  return wide();
}

void HeapBuffer::Free() {
  if (data) HeapFree(GetProcessHeap(), 0, data);
  data = nullptr;
}

BYTE** HeapBuffer::Reset() {
  Free();
  return &data;
}

void HeapBuffer::Attach(void* block) {
  if (block == data) return;  // taking over the own block must not free it
  Free();
  data = static_cast<BYTE*>(block);
}

// The whole block is wiped, not just length bytes: for a wide buffer length
// counts characters, and a block attached later may be shorter than length.
void HeapBuffer::SecureFree() {
  if (data) {
    SecureZeroBlock(data, static_cast<SIZE_T>(-1));
    HeapFree(GetProcessHeap(), 0, data);
  }
  data = nullptr;
}

void HeapBuffer::SecureAttach(void* block) {
  if (block == data) return;
  SecureFree();
  data = static_cast<BYTE*>(block);
}
