// Typed records and pointer checks over the platform's memory index and
// live-record registry.
#include "core/record.h"

#include <plat/heap.h>
#include <plat/records.h>
#include <plat/sync.h>

#include <cstdint>
#include <cstring>

namespace {
constexpr DWORD kWritableBits = 0xCC;  // RW, write-copy, execute-RW, execute-write-copy
constexpr DWORD kReadableBits = 0xEE;  // the writable ones plus read-only and execute-read

std::size_t TagLength(const char* tag) {
  std::size_t n = 0;
  while (n < kQORTagMax && tag[n]) ++n;
  return n;
}

// The region the platform reports for an address, or false when it knows none.
bool QueryRegion(const void* address, MEMORY_BASIC_INFORMATION& mbi) {
  std::memset(&mbi, 0, sizeof(mbi));
  return VirtualQuery(address, &mbi, sizeof(mbi)) != 0;
}

// Whole range [address, address + size) inside the one region of mbi.
bool RangeInside(const void* address, std::size_t size, const MEMORY_BASIC_INFORMATION& mbi) {
  const auto base = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress);
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  const std::uintptr_t regionSize = mbi.RegionSize;
  if (addr < base) return false;
  if (size > regionSize) return false;
  return regionSize - size >= addr - base;
}
}  // namespace

bool QORIsValidPointer(const void* address, std::size_t size) {
  if (!address) return false;
  MEMORY_BASIC_INFORMATION mbi;
  if (!QueryRegion(address, mbi)) return false;
  if (mbi.State != MEM_COMMIT) return false;
  if ((mbi.Protect & kWritableBits) == 0) return false;
  return RangeInside(address, size, mbi);
}

bool QORCheckTag(const char* tag, const void* record) {
  if (!tag || !record) return false;
  const std::size_t n = TagLength(tag);
  // Read the record only when the platform knows the n bytes to be readable.
  MEMORY_BASIC_INFORMATION mbi;
  if (!QueryRegion(record, mbi)) return false;
  if (mbi.State != MEM_COMMIT) return false;
  if ((mbi.Protect & kReadableBits) == 0) return false;
  if (!RangeInside(record, n, mbi)) return false;
  return std::memcmp(record, tag, n) == 0;
}

bool QORIsTypedRecord(const void* record, std::size_t recordSize, const char* tag) {
  if (!record || !tag) return false;
  return plat::IsLiveRecord(record, recordSize, tag);
}

void QORRecordStamp(void* record, const char* tag, volatile LONG* counter, std::size_t recordSize) {
  if (!record) return;
  auto* header = static_cast<QORRecordHeader*>(record);
  std::memset(header->tag, 0, kQORTagArea);
  if (tag) std::memcpy(header->tag, tag, TagLength(tag));
  if (counter) header->instance = InterlockedIncrement(counter);
  if (recordSize < sizeof(QORRecordHeader)) recordSize = sizeof(QORRecordHeader);
  plat::RegisterRecord(record, recordSize, header->tag);
}

void QORRecordConstruct(void* record, const char* tag, volatile LONG* counter, bool counted,
                        std::size_t recordSize) {
  if (!record) return;
  auto* header = static_cast<QORRecordHeader*>(record);
  std::memset(header->tag, 0, kQORTagArea);
  header->instance = 0;
  header->refCount = 0;
  QORRecordStamp(record, tag, counter, recordSize);
  if (counted) InterlockedIncrement(&header->refCount);
}

void QORRecordUnstamp(void* record) {
  if (!record) return;
  plat::UnregisterRecord(record);
  std::memset(static_cast<QORRecordHeader*>(record)->tag, 0, kQORTagArea);
}

LONG QORRecordInstance(const void* record) {
  return record ? static_cast<const QORRecordHeader*>(record)->instance : 0;
}
