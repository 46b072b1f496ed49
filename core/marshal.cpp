// Marshal blocks: tagged heap records that carry one reference to a shared
// object across threads, naming their heap-made handle by a 32-bit id.
#include "core/marshal.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/record.h"
#include "core/sharedhandle.h"

#include <plat/heap.h>
#include <plat/ids.h>
#include <plat/records.h>
#include <plat/thread.h>

#include <cstdio>
#include <cstring>

namespace {

// Heap-made handles of live blocks, by id. Ids are not reused before the range wraps.
plat::IdTable<SharedHandleBase*>& MarshalTable() {
  static auto* t = new plat::IdTable<SharedHandleBase*>(0x00100000u, 0x7FFFFFFEu);
  return *t;
}

}  // namespace

char* FormatMarshalTag(char* buffer) {
  std::snprintf(buffer, kMarshalTagSize, QOR_TAG_MARSHAL_FORMAT, static_cast<unsigned>(GetCurrentProcessId()));
  return buffer;
}

bool IsOwnMarshalBlock(const QORHSMARSHAL* block) {
  if (!block) return false;
  char expected[kMarshalTagSize] = {};
  FormatMarshalTag(expected);
  // Membership first: the bytes are read only from a registered live block.
  if (!plat::IsLiveRecord(block, sizeof(QORHSMARSHAL), expected)) return false;
  return std::memcmp(block->tag, expected, std::strlen(expected) + 1) == 0;
}

void FreeMarshalBlock(QORHSMARSHAL* block) {
  if (!IsOwnMarshalBlock(block)) return;
  // Taking the handle out of the table is what entitles this call to free the
  // block; a concurrent second free finds nothing and touches nothing.
  std::optional<SharedHandleBase*> handle = MarshalTable().Remove(block->handleId);
  if (!handle) return;
  block->tag[0] = '-';
  plat::UnregisterRecord(block);
  SharedHandleBase::Delete(*handle);
  HeapFree(GetProcessHeap(), 0, block);
}

std::size_t LiveMarshalBlockCount() { return MarshalTable().size(); }

void LLItemDestroyMarshalParam(LLITEM* item, void*) {
  if (!IsLLItem(item)) return;
  FreeMarshalBlock(static_cast<QORHSMARSHAL*>(item->param));
  item->param = nullptr;
}

QORHSMARSHAL* SharedHandleBase::Marshal(BOOL freeAfterAttach) {
  auto* block = static_cast<QORHSMARSHAL*>(HeapAllocZero(sizeof(QORHSMARSHAL)));
  FillMarshal(block);
  block->freeAfterAttach = freeAfterAttach ? 1 : 0;
  return block;
}

void SharedHandleBase::FillMarshal(QORHSMARSHAL* block) {
  if (!block) return;
  std::memset(block, 0, sizeof *block);
  FormatMarshalTag(block->tag);
  auto* heapHandle = new SharedHandleBase;
  heapHandle->CopyFrom(this);  // one more reference (an empty handle marshals as empty)
  block->handleId = MarshalTable().Add(heapHandle);
  block->freeAfterAttach = 0;
  if (!block->handleId) {
    SharedHandleBase::Delete(heapHandle);
    block->tag[0] = '-';
    return;
  }
  plat::RegisterRecord(block, sizeof(QORHSMARSHAL), block->tag);
}

void SharedHandleBase::AttachMarshal(QORHSMARSHAL* block) {
  EnterCriticalSection(&lock);
  if (!block) {
    if (source) Release();
    marshal = nullptr;
    LeaveCriticalSection(&lock);
    return;
  }
  std::optional<SharedHandleBase*> heapHandle;
  if (IsOwnMarshalBlock(block)) heapHandle = MarshalTable().Find(block->handleId);
  if (!heapHandle) {
    marshal = nullptr;  // foreign, freed or forged: the handle keeps what it held
    LeaveCriticalSection(&lock);
    return;
  }
  CopyFrom(*heapHandle);
  if (block->freeAfterAttach) {
    FreeMarshalBlock(block);
    marshal = nullptr;
  } else {
    marshal = block;
  }
  LeaveCriticalSection(&lock);
}

void SharedHandleBase::FreeAttachedMarshal() {
  EnterCriticalSection(&lock);
  QORHSMARSHAL* block = marshal;
  marshal = nullptr;
  LeaveCriticalSection(&lock);
  if (block) FreeMarshalBlock(block);
}

void SharedHandleBase::DetachMarshal() {
  EnterCriticalSection(&lock);
  if (source) Release();
  marshal = nullptr;
  LeaveCriticalSection(&lock);
}
