// Process-heap allocation helpers and HeapBuffer.
//
// Every block made here comes from the process heap, is zero-filled and can
// be freed anywhere with HeapFree. The global operator new/delete of every
// program linked with this library are replaced by the same rule (heap.cpp).
#pragma once
#include <plat/types.h>

// Zero-filled block of size + 2 bytes; throws std::bad_alloc when the heap is
// exhausted (never returns null).
void* HeapAllocZero(SIZE_T size);

// Grows or shrinks a block to newSize + 2 bytes; the grown part is zero. A null
// block allocates a new one.
void* HeapReAllocZero(void* block, SIZE_T newSize);

// Overwrites the first length bytes with zero when wipe is set, then frees the
// block. A null block returns 0 without a call; else the HeapFree result.
BOOL SecureHeapFree(void* block, SIZE_T length, BOOL wipe);

// Exactly 2n + 2 zero-filled bytes: room for n wide characters and a terminator.
WCHAR* HeapAllocWide(SIZE_T count);

// New block of exactly n + 3 bytes holding the source's n bytes and the byte
// after them (its terminator). A null source gives null.
void* MemDup(const void* source, SIZE_T n);

// Overwrites the first length bytes of a buffer with zero in a way the
// compiler cannot drop. A process-heap block is never wiped past its end
// (length (SIZE_T)-1 wipes the whole block); any other buffer is wiped for
// exactly length bytes. Returns the bytes wiped.
SIZE_T SecureZeroBlock(void* block, SIZE_T length);

// HeapSize of a process-heap block ((SIZE_T)-1 for anything else).
SIZE_T HeapBlockSize(const void* block);

// Owns one narrow or wide text / byte buffer allocated from the process heap.
// A narrow buffer of length n owns n + 3 zero bytes, a wide one 2n + 3, so the
// text always ends in a terminator and one spare byte. A plain two-word
// record: it has no destructor, its holder frees it (Free or SecureFree).
class HeapBuffer {
 public:
  LONG length = 0;
  BYTE* data = nullptr;

  // Meant for an empty buffer: a previous block is not freed.
  BYTE* Alloc(LONG len);
  WCHAR* AllocWide(LONG len);
  // Frees the block and clears the pointer; the length stays.
  void Free();
  // Free, then the address of the (null) data pointer for out-parameters.
  BYTE** Reset();
  // Frees the current block and takes ownership of a process-heap block.
  void Attach(void* block);
  // Zeroes the first length bytes before freeing (passwords, keys, plain text
  // of enciphered data).
  void SecureFree();
  void SecureAttach(void* block);

  char* text() const { return reinterpret_cast<char*>(data); }
  WCHAR* wide() const { return reinterpret_cast<WCHAR*>(data); }
};
