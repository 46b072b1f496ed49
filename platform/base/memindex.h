// Block index of the process heap (internal to plat_base).
//
// Every live heap block is one bit in a two-level radix table over 64 KiB
// granules of the address space; a granule also remembers the block that
// spans into it from before. Bitmap pages of granules left empty go back to
// the system on a heap compaction. Queries never read memory outside live block
// headers, which are read only under the lock of the granule the block starts in.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat::mem::detail {

// Header in front of every heap block (48 bytes keeps the block 16-aligned).
struct BlockHeader {
  size_t size;          // bytes last asked for
  uint32_t flags;       // allocation flags and kHoldsRecords
  uint32_t magic;       // kLiveMagic while the block is live
  struct RecordList* records;  // further records registered inside the block, or null
  const void* record;          // the first record registered inside the block, or null
  // The record registered at the block's start lives here instead of in the
  // registry's table: its interned tag (null when none) and its size.
  const char* startTag;
  size_t startSize;
};
static_assert(sizeof(BlockHeader) == 48);
inline constexpr size_t kHeaderSize = sizeof(BlockHeader);
inline constexpr uint32_t kHoldsRecords = 0x80000000u;
inline constexpr uint32_t kLiveMagic = 0x51484550u;  // "QHEP"
// Top of the user address range; addresses at or above are never ours.
inline constexpr uintptr_t kUserLimit = uintptr_t{1} << 47;

// Addresses of records registered inside one block (malloc memory).
struct RecordList {
  uint32_t count;
  uint32_t capacity;
  const void* addrs[1];
};

// The records a block held when it left the index (the caller drops them).
struct BlockRecords {
  const void* first = nullptr;
  RecordList* more = nullptr;
  const char* startTag = nullptr;  // the record at the block's start (header-held)
  size_t startSize = 0;
};

inline BlockHeader* HeaderOf(const void* user) {
  return reinterpret_cast<BlockHeader*>(reinterpret_cast<uintptr_t>(user) - kHeaderSize);
}

// Enters a freshly allocated block whose header is filled. False when the address
// cannot be indexed (outside the user range, misaligned, or no memory for the index).
bool IndexInsert(void* user);
// Removes a live block and detaches its records; false when user is not a live
// block start. After success the caller owns the memory.
bool IndexRemove(const void* user, BlockRecords* records);
// Size of the live block starting at user.
bool IndexExact(const void* user, size_t* size);
// Finds the live block containing p (start <= p < start + size).
bool IndexFindContaining(const void* p, uintptr_t* start, size_t* size);
// Changes the recorded size of a live block (shrink in place).
bool IndexSetSize(const void* user, size_t size);
// Adds/removes a record address to/from the list of the block that contains it.
void IndexAttachRecord(const void* addr);
void IndexDetachRecord(const void* addr);
// The record at the start of a live block, held in the block's header (tags are
// interned, so the pointer stays valid). Each answers -1 when addr is no live
// block start (the registry's table is then asked instead).
// Sets (or replaces) it: 1, or -1.
int IndexSetStartRecord(const void* addr, size_t size, const char* tag);
// Clears it: 1 when there was one, 0 when not, or -1.
int IndexClearStartRecord(const void* addr);
// Reads it: 1 with *size and *tag, 0 when the block holds none, or -1.
int IndexStartRecord(const void* addr, size_t* size, const char** tag);
// Number of header-held records (walks the index: tests and diagnostics).
size_t IndexStartRecordCount();
// Number of live blocks.
size_t IndexLiveCount();
// Calls fn(start, size) for every live block (tests; slow).
void IndexForEach(void (*fn)(uintptr_t start, size_t size, void* ctx), void* ctx);

// Hands back the pages of block bitmaps that no live block uses any more (the
// index keeps its locks and counts); answers the number of pages released.
size_t IndexTrim();

// Registered regions.
bool RegionFind(const void* p, uintptr_t* base, size_t* size, uint32_t* state, uint32_t* protect);

}  // namespace plat::mem::detail

namespace plat::detail {
// Removes the registry entry at addr without touching the block index (records.cpp);
// used when the block holding the record goes away.
void DropRecordAt(const void* addr);
}  // namespace plat::detail
