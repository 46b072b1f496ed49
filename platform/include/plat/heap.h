// The process heap, Local and CoTaskMem blocks, and memory queries.
//
// One heap per process; every block is malloc memory behind a 32-byte header
// and is entered in a block index, so liveness and VirtualQuery are answered
// from the index and never by touching the memory asked about. Safe to call
// before main and during static destruction.
#pragma once
#include <plat/types.h>

#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010u

#define LMEM_FIXED 0x0000u
#define LMEM_MOVEABLE 0x0002u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
#define LHND (LMEM_MOVEABLE | LMEM_ZEROINIT)

#define MEM_COMMIT 0x00001000u
#define MEM_RESERVE 0x00002000u
#define MEM_FREE 0x00010000u
#define MEM_PRIVATE 0x00020000u
#define MEM_MAPPED 0x00040000u
#define MEM_IMAGE 0x01000000u

#define PAGE_NOACCESS 0x01u
#define PAGE_READONLY 0x02u
#define PAGE_READWRITE 0x04u
#define PAGE_WRITECOPY 0x08u
#define PAGE_EXECUTE 0x10u
#define PAGE_EXECUTE_READ 0x20u
#define PAGE_EXECUTE_READWRITE 0x40u
#define PAGE_EXECUTE_WRITECOPY 0x80u

// Layout is ours (64-bit fields where Windows has pointer-sized ones);
// callers pass sizeof(MEMORY_BASIC_INFORMATION).
struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
using PMEMORY_BASIC_INFORMATION = MEMORY_BASIC_INFORMATION*;

enum HEAP_INFORMATION_CLASS { HeapCompatibilityInformation = 0, HeapEnableTerminationOnCorruption = 1 };

// The one process heap; HeapCreate is not offered. Any other heap value fails with 6.
HANDLE GetProcessHeap();
// HEAP_GENERATE_EXCEPTIONS throws std::bad_alloc on exhaustion (Windows raises an SEH
// exception); HEAP_NO_SERIALIZE is ignored. Size 0 gives a unique block.
LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// The block may move; HEAP_ZERO_MEMORY zeroes the grown part; HEAP_REALLOC_IN_PLACE_ONLY
// succeeds only when the new size is not larger. Records registered inside a block that
// moves are dropped. A non-block fails with 87.
LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes);
// Null succeeds. A pointer that is not a live block (double free, malloc memory, interior
// pointer) returns FALSE with 87 and touches nothing. Drops records registered inside.
BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID block);
// Exactly the size last asked for; (SIZE_T)-1 with 87 for a non-block.
SIZE_T HeapSize(HANDLE heap, DWORD flags, LPCVOID block);
// Answers liveness of one block; a null block validates the whole heap (always TRUE).
BOOL HeapValidate(HANDLE heap, DWORD flags, LPCVOID block);
// Returns the largest free block as Windows does in spirit: here 0 after malloc_trim(0).
SIZE_T HeapCompact(HANDLE heap, DWORD flags);
// Accepted and ignored.
BOOL HeapSetInformation(HANDLE heap, HEAP_INFORMATION_CLASS cls, PVOID info, SIZE_T len);

// Fixed heap blocks; LMEM_MOVEABLE is treated as fixed (the result is the block itself).
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
// Returns null on success, the argument with 87 when it is not a live block.
HLOCAL LocalFree(HLOCAL mem);
// Global blocks are fixed heap blocks too: the handle is the block, locking
// answers it (null for a handle that is not a live block), GMEM_MOVEABLE and
// GMEM_DDESHARE are accepted and change nothing.
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_DDESHARE 0x2000u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
LPVOID GlobalLock(HGLOBAL mem);
BOOL GlobalUnlock(HGLOBAL mem);
// The size asked for at allocation; 0 for a handle that is not a live block.
SIZE_T GlobalSize(HGLOBAL mem);
// Null on success, the argument with 87 when it is not a live block.
HGLOBAL GlobalFree(HGLOBAL mem);
// Heap blocks; size 0 gives a unique block; null on exhaustion (no exception).
LPVOID CoTaskMemAlloc(SIZE_T bytes);
// A null block allocates; size 0 frees the block and returns null.
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes);
void CoTaskMemFree(LPVOID block);

// Answers from the block index and the registered regions, never from the memory:
// inside a live heap block: base = block start, size = requested size, MEM_COMMIT,
// PAGE_READWRITE, MEM_PRIVATE; inside a registered region: that region; elsewhere
// MEM_FREE with protection 0. An address above the user range, or a short buffer,
// returns 0 with 87.
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length);

namespace plat::mem {
// Registers a region outside the heap (mapped views, read-only resource data, globals,
// a record on a creator's stack) for VirtualQuery. Registering the same base again
// replaces it. Regions must not overlap each other.
void RegisterRegion(const void* base, size_t size, DWORD state, DWORD protect);
// Removes the region registered at base; unknown bases are ignored.
void UnregisterRegion(const void* base);

// True when block is the start of a live heap block.
bool IsHeapBlock(const void* block);
}  // namespace plat::mem
