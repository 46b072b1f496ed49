// Byte ring buffer with drop-oldest overflow and zero-filled underrun.
#include "core/ringbuffer.h"

#include "core/heap.h"

#include <plat/heap.h>
#include <plat/sync.h>

#include <cstring>

namespace {
// Passes bytes through a fixed circular storage, where fill, not the two positions, tells full
// from empty, since both have writePos equal to readPos. Public calls take the named lock and
// split a transfer at the end of the storage; WritePiece and ReadPiece then move one contiguous
// part each and rely on the caller for the lock and the length limit. Init has to come before any
// other use, and the reference count decides when Release deletes the buffer.
constexpr DWORD kZeroThrow = HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS;

BYTE* AllocStorage(LONG capacity) {
  // The 3 extra bytes mean that even a capacity of 0 gets a real block.
  return static_cast<BYTE*>(
      HeapAlloc(GetProcessHeap(), kZeroThrow, static_cast<SIZE_T>(capacity) + 3));
}

void ResetLocked(QORCBUFFER* b) {
  if (b->storage) std::memset(b->storage, 0, static_cast<std::size_t>(b->capacity) + 1);
  b->writePos = 0;
  b->readPos = 0;
  b->fill = 0;
  b->skipCount = 0;
}

// One contiguous piece that does not pass the end of the storage.
LONG WritePiece(QORCBUFFER* b, const BYTE* src, LONG length) {
  std::memcpy(b->storage + b->writePos, src, static_cast<std::size_t>(length));
  b->writePos += length;
  if (b->writePos >= b->capacity) b->writePos = 0;
  b->fill += length;
  if (b->fill > b->capacity) {
    const LONG excess = b->fill - b->capacity;
    // The oldest bytes are given up by moving the reader on. With capacity 8, readPos 2, fill 6
    // and writePos 0, writing 4 makes fill 10, so readPos goes to 4, fill to 8 and the result is
    // -2.
    b->readPos = (b->readPos + excess) % b->capacity;
    b->fill = b->capacity;
    return -excess;
  }
  return 0;
}

void ReadPiece(QORCBUFFER* b, BYTE* dst, LONG length) {
  if (dst) std::memcpy(dst, b->storage + b->readPos, static_cast<std::size_t>(length));
  b->readPos += length;
  if (b->readPos >= b->capacity) b->readPos = 0;
  b->fill -= length;
}
}  // namespace

bool IsQORCBuffer(const void* buffer) {
  return QORIsTypedRecord(buffer, sizeof(QORCBUFFER), QOR_TAG_CBUFFER);
}

void QORCBufferInit(QORCBUFFER* buffer, LONG capacity) {
  if (!buffer) return;
  if (capacity < 0) capacity = 0;
  QORRecordConstruct(buffer, QOR_TAG_CBUFFER, nullptr, true, sizeof(QORCBUFFER));
  buffer->capacity = capacity;
  buffer->storage = AllocStorage(capacity);
  buffer->lock = NamedLockNew("QORCBUFFER");
  // Needs the lock made just above, because the reset enters it.
  QORCBufferReset(buffer);
}

QORCBUFFER* QORCBufferNew(LONG capacity) {
  auto* buffer = static_cast<QORCBUFFER*>(HeapAllocZero(sizeof(QORCBUFFER)));
  QORCBufferInit(buffer, capacity);
  return buffer;
}

void QORCBufferReset(QORCBUFFER* buffer) {
  if (!buffer) return;
  CriticalSectionGuard guard(NamedLockGetSection(buffer->lock));
  ResetLocked(buffer);
}

void QORCBufferResize(QORCBUFFER* buffer, LONG capacity) {
  if (!buffer) return;
  if (capacity < 0) capacity = 0;
  CriticalSectionGuard guard(NamedLockGetSection(buffer->lock));
  BYTE* storage = AllocStorage(capacity);  // before the old one goes, in case it throws
  HeapFree(GetProcessHeap(), 0, buffer->storage);
  buffer->storage = storage;
  buffer->capacity = capacity;
  ResetLocked(buffer);
}

LONG QORCBufferWrite(QORCBUFFER* buffer, const void* bytes, LONG length) {
  if (!buffer || !bytes || length <= 0) return 0;
  CriticalSectionGuard guard(NamedLockGetSection(buffer->lock));
  if (buffer->capacity <= 0 || !buffer->storage) return -length;  // no room at all
  const BYTE* src = static_cast<const BYTE*>(bytes);
  LONG result = 0;
  // Up to the end of the storage, then on from the start; a write longer than
  // the capacity goes round more than once and keeps only its last bytes.
  while (length > 0) {
    LONG piece = buffer->capacity - buffer->writePos;
    if (piece > length) piece = length;
    // Each piece overwrites the result. With capacity 8, a full buffer and writePos 6, writing 5
    // bytes goes as 2 and 3 and returns -3. Once full, the buffer drops bytes for each further
    // piece, so a drop is never hidden by a later 0.
    result = WritePiece(buffer, src, piece);
    src += piece;
    length -= piece;
  }
  return result;
}

LONG QORCBufferRead(QORCBUFFER* buffer, void* destination, LONG length) {
  if (!buffer || length < 0) return 0;
  CriticalSectionGuard guard(NamedLockGetSection(buffer->lock));
  if (buffer->skipCount > 0) {
    --buffer->skipCount;
    return 0;
  }
  BYTE* dst = static_cast<BYTE*>(destination);
  // Reads are all or nothing: with 3 bytes stored, a request for 4 gets 4 zeros and the 3 bytes
  // stay for a later read.
  if (buffer->fill < length) {
    if (dst) std::memset(dst, 0, static_cast<std::size_t>(length));
    return 0;
  }
  if (length == 0) return 1;
  LONG first = buffer->capacity - buffer->readPos;
  if (first > length) first = length;
  ReadPiece(buffer, dst, first);
  // Two pieces are enough, because length is at most fill and so at most the capacity.
  if (length > first) ReadPiece(buffer, dst ? dst + first : nullptr, length - first);
  return 1;
}

void QORCBufferLock(QORCBUFFER* buffer) {
  if (buffer && buffer->lock) NamedLockEnter(buffer->lock);
}

void QORCBufferUnlock(QORCBUFFER* buffer) {
  if (buffer && buffer->lock) NamedLockLeave(buffer->lock);
}

void QORCBufferFree(QORCBUFFER* buffer) {
  if (!buffer) return;
  // Unstamped first, so IsQORCBuffer already fails while the storage and lock are being torn down.
  QORRecordUnstamp(buffer);
  HeapFree(GetProcessHeap(), 0, buffer->storage);
  buffer->storage = nullptr;
  NamedLockFree(buffer->lock);
  buffer->lock = nullptr;
}

void QORCBufferDelete(QORCBUFFER* buffer) {
  if (!buffer) return;
  QORCBufferFree(buffer);
  HeapFree(GetProcessHeap(), 0, buffer);
}

LONG QORCBufferRelease(QORCBUFFER* buffer) {
  if (!buffer) return 0;
  LONG count = buffer->header.refCount;
  while (count > 0) {
    // The exchange succeeds only if the count is still the one read; otherwise the loop retries
    // with the value seen. When two threads release at 2, one gets 1 and the other 0, and only the
    // latter deletes.
    const LONG seen = InterlockedCompareExchange(&buffer->header.refCount, count - 1, count);
    if (seen == count) {
      if (count == 1) QORCBufferDelete(buffer);
      return count - 1;
    }
    count = seen;
  }
  return count;
}
