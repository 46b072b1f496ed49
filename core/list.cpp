// Locked lists.
#include "core/list.h"

#include "core/heap.h"
#include "core/lock.h"

#include <plat/clock.h>
#include <plat/heap.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {
// With these flags a failed allocation raises an exception instead of returning null, which is why
// results are used without a test.
constexpr DWORD kZeroThrow = HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS;
// No list reaches this position, so InRange rejects it and LLListInsert clamps it to the end. It
// marks a search that compared nothing, as in an empty list.
constexpr LONG kNoProbe = 0x7FFFFFFF;

HANDLE Heap() { return GetProcessHeap(); }

void* CopyOwned(const void* data, DWORD size) {
  // The three extra zero bytes terminate narrow or wide text even when size leaves the terminator
  // out. Null data with a size gives a block of zeros.
  void* block = HeapAlloc(Heap(), kZeroThrow, static_cast<SIZE_T>(size) + 3);
  if (data) std::memcpy(block, data, size);
  return block;
}

std::size_t WideLength(const WCHAR* text) {
  std::size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

inline BYTE Fold(BYTE c) { return (c >= 'A' && c <= 'Z') ? static_cast<BYTE>(c + 32) : c; }

// StrCompareN where b's readable bytes may be limited: bytes past bLimit read
// as zero (an owned copy is followed by zero padding, so the result is what an
// unbounded compare over the padding would give, without reading past the block).
int CompareBounded(DWORD n, const void* a, const void* b, std::size_t bLimit, bool caseSensitive) {
  const BYTE* pa = static_cast<const BYTE*>(a);
  const BYTE* pb = static_cast<const BYTE*>(b);
  const bool emptyA = !pa || !pa[0];
  const bool emptyB = !pb || bLimit == 0 || !pb[0];
  // A null pointer, a zero limit and a leading zero byte all count as empty. Against an empty side
  // the result is the other side's first byte, so callers may rely only on the sign.
  if (emptyA && emptyB) return 0;
  if (emptyA) return -static_cast<int>(pb[0]);
  if (emptyB) return pa[0];
  // The loop does not stop at a zero byte, so wide text is compared in full. Text callers include
  // the terminator in n: "ab" with n = 3 compares its zero against the "c" of "abc" and gives -1.
  for (DWORD i = 0; i < n; ++i) {
    BYTE x = pa[i];
    BYTE y = i < bLimit ? pb[i] : 0;
    if (!caseSensitive) {
      x = Fold(x);
      y = Fold(y);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Key text against an item's data: owned data is read only inside its block.
int CompareWithItem(DWORD n, const void* key, const LLITEM* item, DWORD options) {
  // size + 3 is exactly the block CopyOwned makes. Borrowed data has size 0 and no known length,
  // so there n alone limits the read.
  const std::size_t limit = item->size > 0 ? static_cast<std::size_t>(item->size) + 3 : SIZE_MAX;
  return CompareBounded(n, key, item->data, limit, (options & LLCMP_CASE) != 0);
}

// Pointer keys in full width, unsigned: the same order the keyed insertion uses.
int ComparePointer(const void* key, const void* data) {
  const auto k = reinterpret_cast<std::uintptr_t>(key);
  const auto d = reinterpret_cast<std::uintptr_t>(data);
  return k < d ? -1 : (k > d ? 1 : 0);
}

// n = 0 means a pointer key, which is never read as text.
int CompareKeyAt(const LLITEM* item, const void* key, DWORD n, DWORD options) {
  // Borrowed items are ordered by address too, even when the key has a length. A sorted list must
  // therefore not mix owned and borrowed data.
  return (item->size && n) ? CompareWithItem(n, key, item, options) : ComparePointer(key, item->data);
}

enum class IndexMode { Set, Insert, Remove };

void Reindex(LLList* list, LONG position, LLITEM* item, IndexMode mode) {
  // The count changes first, and everything below works with the new count.
  if (mode == IndexMode::Insert) ++list->count;
  if (mode == IndexMode::Remove) --list->count;
  // The capacity is kept above the count, so at least one null slot follows the used part. It
  // grows in whole steps and does not shrink here.
  DWORD capacity = list->capacity;
  while (capacity <= static_cast<DWORD>(list->count)) capacity += LLLIST_INDEX_STEP;
  // The index is also missing after LLListClear with keepEmpty, which sets the capacity to 0; the
  // next insertion then allocates it afresh. Zero-filled growth keeps the new slots null.
  if (capacity != list->capacity || !list->index) {
    const SIZE_T bytes = static_cast<SIZE_T>(capacity) * sizeof(LLITEM*) + 2;
    list->index = static_cast<LLITEM**>(list->index ? HeapReAlloc(Heap(), kZeroThrow, list->index, bytes)
                                                    : HeapAlloc(Heap(), kZeroThrow, bytes));
    list->capacity = capacity;
  }
  // Slots at and above count are always null, so only the used part moves.
  LLITEM** index = list->index;
  switch (mode) {
    case IndexMode::Set:
      index[position] = item;
      break;
    case IndexMode::Insert:
      // Inserting at 1 into three items makes the count 4, so 4 - 1 - 1 = 2 pointers move from
      // slots 1 and 2 to slots 2 and 3.
      if (position + 1 < list->count)
        std::memmove(index + position + 1, index + position,
                     static_cast<std::size_t>(list->count - 1 - position) * sizeof(LLITEM*));
      index[position] = item;
      break;
    case IndexMode::Remove:
      // Removing position 1 of four items leaves a count of 3, so 3 - 1 = 2 pointers move down and
      // slot 3 is cleared.
      std::memmove(index + position, index + position + 1,
                   static_cast<std::size_t>(list->count - position) * sizeof(LLITEM*));
      index[list->count] = nullptr;
      break;
  }
}

void ClearVariants(LLITEM* item) {
  LONG n = item->variantCount;
  // The stored count is capped at the array's length, so a larger value cannot lead past the last
  // variant.
  if (n > LLITEM_VARIANTS) n = LLITEM_VARIANTS;
  for (LONG i = 0; i < n; ++i) llcom::ClearVariant(&item->variants[i]);
  item->variantCount = 0;
}

void FreeRecord(LLITEM* item) {
  // Only the variants and the record itself go here. Data, parameter and value must have been
  // released by LLItemFreeData before.
  ClearVariants(item);
  HeapFree(Heap(), 0, item);  // the heap drops the record from the live registry
}

// Parameter or value released by its ownership bits.
void ReleaseOwned(void*& slot, DWORD type, DWORD heapBit, DWORD bstrBit) {
  // The heap bit wins when both bits are set. With neither bit the pointer is borrowed and merely
  // forgotten.
  if (slot) {
    if (type & heapBit)
      HeapFree(Heap(), 0, slot);
    else if (type & bstrBit)
      llcom::FreeBstr(slot);
  }
  slot = nullptr;
}

void* DuplicateOwned(void* p, DWORD& type, DWORD heapBit, DWORD bstrBit) {
  if (!p) return nullptr;
  if (type & heapBit) {
    const SIZE_T size = HeapSize(Heap(), 0, p);
    if (size == static_cast<SIZE_T>(-1) || static_cast<SSIZE_T>(size) <= 0) {
      // type is the caller's variable. Dropping the ownership bit along with the pointer keeps the
      // copied item from claiming a block it does not have.
      type &= ~heapBit;
      return nullptr;
    }
    void* copy = HeapAlloc(Heap(), kZeroThrow, size + 3);
    std::memcpy(copy, p, size);
    return copy;
  }
  if (type & bstrBit) return llcom::CopyBstr(p);
  // Without an ownership bit both lists share the same pointer, and neither frees it through the
  // type bits.
  return p;
}

// The answer holds only while the caller keeps the list locked.
bool InRange(const LLList* list, LONG position) { return position >= 0 && position < list->count; }
}  // namespace

#if !QORHS_LIST_HAS_OLE
namespace llcom {
// Length-prefixed UTF-16 text: a 4-byte byte count, the characters, a NUL.
void* AllocBstr(const WCHAR* text) {
  if (!text) return nullptr;
  const std::size_t chars = WideLength(text);
  // The text "ab" takes 4 + 4 + 2 = 10 bytes and its prefix holds 4. Callers get the address after
  // the prefix, which FreeBstr steps back over to reach the block's start.
  auto* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), kZeroThrow, 4 + 2 * chars + 2));
  const uint32_t bytes = static_cast<uint32_t>(2 * chars);
  std::memcpy(block, &bytes, 4);
  std::memcpy(block + 4, text, 2 * chars);
  return block + 4;
}
// The length comes from the first zero character and not from the prefix, so text after an
// embedded zero is not copied.
void* CopyBstr(const void* b) { return AllocBstr(static_cast<const WCHAR*>(b)); }
void FreeBstr(void* b) {
  if (b) HeapFree(GetProcessHeap(), 0, static_cast<BYTE*>(b) - 4);
}
}  // namespace llcom
#endif

int StrCompareN(DWORD n, const void* a, const void* b, BOOL caseSensitive) {
  return CompareBounded(n, a, b, SIZE_MAX, caseSensitive != 0);
}

bool IsLLItem(const void* item) { return QORIsTypedRecord(item, sizeof(LLITEM), QOR_TAG_LLITEM); }

LLITEM* LLItemNew() {
  auto* item = static_cast<LLITEM*>(HeapAllocZero(sizeof(LLITEM)));
  QORRecordStamp(item, QOR_TAG_LLITEM, nullptr, sizeof(LLITEM));
  return item;
}

// Releases what an item holds but leaves the record and its links in place. Afterwards data is
// null and size is 0, so a repeated call neither frees the data nor lowers the byte total twice.
void LLItemFreeData(LLITEM* item, LLList* list, BOOL variants) {
  if (!item) return;
  if (item->destroy) {
    // With a callback, parameter and value are the callback's business: they are cleared
    // afterwards without looking at the ownership bits. The data block is still freed below.
    item->destroy(item, item->userData);
    item->param = nullptr;
    item->value = nullptr;
  } else {
    ReleaseOwned(item->param, item->type, LLITEM_PARAM_HEAP, LLITEM_PARAM_BSTR);
    ReleaseOwned(item->value, item->type, LLITEM_VALUE_HEAP, LLITEM_VALUE_BSTR);
  }
  if (variants) ClearVariants(item);
  // A size above 0 marks data copied by the list; size 0 marks a borrowed pointer that must not be
  // freed.
  if (item->size > 0 && item->data) HeapFree(Heap(), 0, item->data);
  if (list) list->totalBytes -= static_cast<LONG>(item->size);
  item->data = nullptr;
  item->size = 0;
}

// ---- lifecycle and locking ----

namespace {
void ResetWithIndex(LLList* list, DWORD slots) {
  // The list needs an initialised lock and must already be empty, because the old chain and index
  // pointers are overwritten without being freed. The lock pointer and refCount are left alone.
  CriticalSectionGuard guard(list->lock);
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
  list->totalBytes = 0;
  list->sequence = 0;
  list->userA = 0;
  list->userB = 0;
  list->noInsert = 0;
  list->noGet = 0;
  list->noChange = 0;
  list->mode = 0;
  list->index = static_cast<LLITEM**>(HeapAlloc(Heap(), kZeroThrow, slots * sizeof(LLITEM*) + 2));
  list->capacity = slots;
}

LLList* CreateWithIndex(LLListHolder* holder, DWORD slots) {
  auto* list = static_cast<LLList*>(HeapAllocZero(sizeof(LLList)));
  try {
    list->lock = static_cast<CRITICAL_SECTION*>(HeapAllocZero(sizeof(CRITICAL_SECTION)));
    InitializeCriticalSection(list->lock);
    ResetWithIndex(list, slots);
  } catch (...) {
    // The lock block is taken before its initialisation, which may fail.
    if (list->lock) HeapFree(GetProcessHeap(), 0, list->lock);
    HeapFree(GetProcessHeap(), 0, list);
    throw;
  }
  // The holder is set last, so a failed creation does not leave it pointing at a freed list.
  if (holder) holder->list = list;
  return list;
}
}  // namespace

void LLListInit(LLList* list) {
  if (!list) return;
  // This serves a record the caller has allocated. LLListDestroy later frees the lock and the
  // contents but not that record.
  list->lock = static_cast<CRITICAL_SECTION*>(HeapAllocZero(sizeof(CRITICAL_SECTION)));
  InitializeCriticalSection(list->lock);
  LLListReset(list);
}

LLList* LLListCreate(LLListHolder* holder) { return CreateWithIndex(holder, LLLIST_INDEX_STEP); }

LLList* LLListCreateSmall(LLListHolder* holder, DWORD indexSlots) {
  // At least one slot is kept. With one slot the first insertion already enlarges the index, since
  // the capacity must stay above the count.
  return CreateWithIndex(holder, indexSlots ? indexSlots : 1);
}

void LLListReset(LLList* list) {
  if (!list) return;
  ResetWithIndex(list, LLLIST_INDEX_STEP);
}

void LLListClear(LLList* list, BOOL keepEmpty) {
  if (!list) return;
  CriticalSectionGuard guard(list->lock);
  // Detach the chain first, so a destroy callback that looks at the list sees
  // it empty rather than half freed.
  LLITEM* item = list->head;
  LLITEM** index = list->index;
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
  list->index = nullptr;
  list->capacity = 0;
  while (item) {
    LLITEM* next = item->next;
    // Callbacks run with the lock held. The next pointer was read beforehand because the record is
    // freed right after.
    LLItemFreeData(item, list, TRUE);
    FreeRecord(item);
    item = next;
  }
  list->totalBytes = 0;
  HeapFree(Heap(), 0, index);
  // With keepEmpty the mode and the freeze flags survive and no index is allocated, which suits
  // LLListDestroy. Otherwise the list returns to its freshly created state, so the keyed mode is
  // lost as well.
  if (!keepEmpty) LLListReset(list);
}

void LLListDestroy(LLList* list) {
  if (!list) return;
  // The guard inside LLListClear has left the lock by the time it is deleted below. No other
  // thread may still be using or waiting for the list.
  LLListClear(list, TRUE);
  if (list->lock) {
    DeleteCriticalSection(list->lock);
    HeapFree(Heap(), 0, list->lock);
    list->lock = nullptr;
  }
}

void LLListDelete(LLList* list) {
  if (!list) return;
  LLListDestroy(list);
  HeapFree(Heap(), 0, list);
}

void LLListLock(LLList* list) {
  // A critical section can be entered again by the thread that owns it, so a caller may hold this
  // lock across several list calls. Each lock needs its own unlock.
  if (list && list->lock) EnterCriticalSection(list->lock);
}
void LLListUnlock(LLList* list) {
  if (list && list->lock) LeaveCriticalSection(list->lock);
}
// FALSE means either that another thread holds the lock or that there is no list or lock at all.
BOOL LLListTryLock(LLList* list) { return (list && list->lock) ? TryEnterCriticalSection(list->lock) : FALSE; }
CRITICAL_SECTION* LLListGetLock(LLList* list) { return list ? list->lock : nullptr; }

LONG LLListCount(LLList* list) {
  if (!list) return 0;
  CriticalSectionGuard guard(list->lock);
  // Another thread may change the count as soon as this returns, so loops over positions should
  // hold the list's lock around the whole run.
  return list->count;
}

LONG LLListSequence(LLList* list) {
  if (!list) return 0;
  CriticalSectionGuard guard(list->lock);
  return list->sequence;
}

// ---- insertion ----

LLITEM* LLListInsert(LLList* list, const void* data, DWORD size, LONG position, void* param, void* value,
                     DWORD type, LLITEM* item) {
  if (!list) return nullptr;
  CriticalSectionGuard guard(list->lock);
  // On this refusal nothing has been taken over: the item, parameter and value passed in still
  // belong to the caller.
  if (list->noInsert) return nullptr;
  // With three items, position 2 inserts before the last one, while 3 or more appends. Zero and
  // negative positions insert at the front.
  if (position <= 0)
    position = 0;
  else if (position > list->count - 1)
    position = list->count;
  // The copy comes first: when the item cannot be made either, nothing is left behind.
  void* copy = size > 0 ? CopyOwned(data, size) : const_cast<void*>(data);
  if (!item) {
    try {
      item = LLItemNew();
    } catch (...) {
      if (size > 0) HeapFree(Heap(), 0, copy);
      throw;
    }
  }
  item->position = position;
  item->data = copy;
  list->totalBytes += static_cast<LONG>(size);
  item->size = size;
  item->tick = GetTickCount();
  item->param = param;
  item->value = value;
  item->type = type;
  // The sequence number records the order of insertion, which LLListSort can later restore.
  item->sequence = ++list->sequence;
  // An empty list lands here, since its clamped position is 0. The append branch below can
  // therefore count on a tail being present.
  if (position == 0) {
    item->next = list->head;
    list->head = item;
    if (!list->tail) list->tail = item;
  } else if (position == list->count) {
    item->next = nullptr;
    list->tail->next = item;
    list->tail = item;
  } else {
    // The index supplies the predecessor directly, so the chain need not be walked.
    LLITEM* prev = list->index[position - 1];
    item->next = prev->next;
    prev->next = item;
  }
  // Reindex raises the count, so it has to come after the position tests above, which use the old
  // one.
  Reindex(list, position, item, IndexMode::Insert);
  // Keyed items carry no stored position. In other lists the number is the place at insertion and
  // is not updated when later changes shift the item.
  if (list->mode & LLLIST_KEYED) item->position = -1;
  return item;
}

LLITEM* LLListInsertEx(LLList* list, LONG position, const void* data, DWORD size, void* param, void* value,
                       DWORD type, LLITEM* item) {
  return LLListInsert(list, data, size, position, param, value, type, item);
}

LLITEM* LLListInsertString(LLList* list, const char* text, LONG position, void* param, void* value, DWORD type) {
  DWORD size = 0;
  // With the pointer bit the size stays 0 and the text is borrowed, so it must outlive the item.
  // Otherwise the list copies the text with its terminator.
  if (!(type & LLITEM_POINTER)) {
    if (!text || !text[0]) return nullptr;
    size = static_cast<DWORD>(std::strlen(text) + 1);
  }
  return LLListInsert(list, text, size, position, param, value, type | LLITEM_TEXT);
}

LLITEM* LLListInsertWide(LLList* list, const WCHAR* text, LONG position, void* param, void* value, DWORD type,
                         LLITEM* item) {
  DWORD size = 0;
  if (!(type & LLITEM_POINTER)) {
    if (!text) return nullptr;  // an empty text is inserted; a null one has nothing to copy
    // Sizes are in bytes: "ab" takes 2 * 2 + 2 = 6.
    size = static_cast<DWORD>(2 * WideLength(text) + 2);
  }
  return LLListInsert(list, text, size, position, param, value, type | LLITEM_TEXT, item);
}

LLITEM* LLListHolderInsertAt(LLListHolder* holder, void* pointer, LONG position, void* param, void* value,
                             DWORD type) {
  if (!holder) return nullptr;
  return LLListInsert(holder->list, pointer, 0, position, param, value, type | LLITEM_POINTER);
}

LLITEM* LLListHolderAddFirst(LLListHolder* holder, void* pointer, void* param, void* value) {
  if (!holder) return nullptr;
  return LLListInsert(holder->list, pointer, 0, 0, param, value, LLITEM_POINTER);
}

// ---- access and search ----

void* LLListGetItem(LLList* list, LONG position, BOOL itemFlag) {
  if (!list) return nullptr;
  CriticalSectionGuard guard(list->lock);
  if (list->noGet || !InRange(list, position)) return nullptr;
  LLITEM* item = list->index[position];
  // A set itemFlag gives the record itself, otherwise its data. Both remain the list's property.
  return itemFlag ? static_cast<void*>(item) : item->data;
}

void* LLListGetParam(LLList* list, LONG position) {
  if (!list) return nullptr;
  CriticalSectionGuard guard(list->lock);
  if (!InRange(list, position)) return nullptr;
  LLITEM* item = list->index[position];
  return IsLLItem(item) ? item->param : nullptr;
}

void* LLListGetValue(LLList* list, LONG position) {
  if (!list) return nullptr;
  CriticalSectionGuard guard(list->lock);
  if (!InRange(list, position)) return nullptr;
  LLITEM* item = list->index[position];
  return IsLLItem(item) ? item->value : nullptr;
}

void* LLListHolderGetParam(LLListHolder* holder, LONG position) {
  return holder ? LLListGetParam(holder->list, position) : nullptr;
}

void* LLListHolderGetValue(LLListHolder* holder, LONG position) {
  return holder ? LLListGetValue(holder->list, position) : nullptr;
}

LONG LLListSetParam(LLList* list, LONG position, void* param) {
  if (!list) return 0;
  CriticalSectionGuard guard(list->lock);
  if (!InRange(list, position)) return 0;
  LLITEM* item = list->index[position];
  if (!IsLLItem(item)) return 0;
  if (item->param == param) item->param = nullptr;  // handing back the owned block keeps it alive
  ReleaseOwned(item->param, item->type, LLITEM_PARAM_HEAP, LLITEM_PARAM_BSTR);
  // The value is released along with the parameter, so storing a parameter also drops the item's
  // value.
  ReleaseOwned(item->value, item->type, LLITEM_VALUE_HEAP, LLITEM_VALUE_BSTR);
  // The type bits do not change, so the new parameter must be owned in the same way as the old
  // one: with the heap bit set, the list will later free it.
  item->param = param;
  item->value = nullptr;
  return 1;
}

LONG LLListFind(LLList* list, const void* key, DWORD n, DWORD options) {
  if (!list) return -1;
  CriticalSectionGuard guard(list->lock);
  LONG position = 0;
  // This walk from the head works in any order, unlike LLListFindKey, which needs a sorted list.
  for (LLITEM* item = list->head; item; item = item->next, ++position) {
    if (n == 0) {
      if (item->data == key) return position;
      continue;
    }
    // A pointer item holds an address or a number, never text to read.
    if ((item->type & (LLITEM_POINTER | LLITEM_TEXT)) == LLITEM_POINTER) continue;
    if (CompareWithItem(n, key, item, options) == 0) return position;
  }
  return -1;
}

LONG LLListFindText(LLList* list, const char* text) {
  if (!text || !text[0]) return -1;
  // Counting the terminator makes the whole text match and not just a prefix.
  return LLListFind(list, text, static_cast<DWORD>(std::strlen(text) + 1), LLCMP_CASE);
}

LONG LLListFindWide(LLList* list, const WCHAR* text, DWORD options) {
  if (!text || !text[0]) return -1;
  return LLListFind(list, text, static_cast<DWORD>(2 * WideLength(text) + 2), options);
}

LONG LLListFindKey(LLList* list, const void* key, DWORD n, DWORD options, LONG* probe) {
  if (probe) *probe = kNoProbe;
  if (!list) return -1;
  CriticalSectionGuard guard(list->lock);
  LONG lo = 0;
  // hi starts one past the last position, so mid can reach the count; the test below ends the
  // search there before the index slot is read.
  LONG hi = list->count;
  for (;;) {
    const LONG mid = (lo + hi) / 2;
    if (mid > list->count - 1) break;
    // The last position compared is where a missing key belongs, on one side or the other. Looking
    // for "e" in b, d, f compares 1, then 2, and leaves 2.
    if (probe) *probe = mid;
    // The list must be sorted by this same comparison with the same options. Case-sensitive order
    // puts "B" before "a", while folded order puts it after.
    const int c = CompareKeyAt(list->index[mid], key, n, options);
    if (c == 0) return mid;
    if (c < 0)
      hi = mid - 1;
    else
      lo = mid + 1;
    if (hi < lo) break;
  }
  return -1;
}

LONG LLListFindString(LLList* list, const char* text, DWORD options, DWORD type) {
  // A pointer key is looked up by address, so even an empty text is a valid key here.
  if (type & LLITEM_POINTER) return LLListFindKey(list, text, 0, options, nullptr);
  if (!text || !text[0]) return -1;
  return LLListFindKey(list, text, static_cast<DWORD>(std::strlen(text) + 1), options, nullptr);
}

LONG LLListFindWideKey(LLList* list, const WCHAR* text, DWORD options) {
  if (!text || !text[0]) return -1;
  return LLListFindKey(list, text, static_cast<DWORD>(2 * WideLength(text) + 2), options, nullptr);
}

LONG LLListHolderFindPointerKey(LLListHolder* holder, const void* key) {
  if (!holder) return -1;
  return LLListFindKey(holder->list, key, 0, 0, nullptr);
}

// ---- change and removal ----

LLITEM* LLListChange(LLList* list, const void* data, DWORD size, LONG position, void* param, void* value,
                     DWORD type, LLITEM* item) {
  if (!list) return nullptr;
  CriticalSectionGuard guard(list->lock);
  if (list->noChange || !InRange(list, position)) return nullptr;
  LLITEM* old = list->index[position];
  // Copy the new data before the old is released: it may point into it.
  void* copy = size > 0 ? CopyOwned(data, size) : const_cast<void*>(data);
  // A parameter or value handed back unchanged stays alive.
  if (old->param && old->param == param) old->param = nullptr;
  // The match means the same block is being stored again; clearing the old slot keeps the release
  // below from freeing it.
  if (old->value && old->value == value) old->value = nullptr;
  LLITEM* target = old;
  if (!item || item == old) {
    // Reusing the record keeps its links, sequence, lifetime and callback, since LLItemFreeData
    // touches only the contents.
    LLItemFreeData(old, list, TRUE);
  } else {
    // A replacement record inherits the old one's links, sequence, callback and lifetime data, so
    // it also keeps its place when LLListSort restores insertion order.
    item->userCounter = old->userCounter;
    item->sequence = old->sequence;
    item->next = old->next;
    item->destroy = old->destroy;
    item->userData = old->userData;
    item->timeStamp = old->timeStamp;
    item->lifetime = old->lifetime;
    item->userWord1 = old->userWord1;
    item->userWord2 = old->userWord2;
    if (position > 0)
      list->index[position - 1]->next = item;
    else
      list->head = item;
    if (list->tail == old) list->tail = item;
    LLItemFreeData(old, list, TRUE);
    FreeRecord(old);
    Reindex(list, position, item, IndexMode::Set);
    target = item;
  }
  target->position = (list->mode & LLLIST_KEYED) ? -1 : position;
  target->data = copy;
  target->size = size;
  // LLItemFreeData has already taken the old size off the total, so only the new size is added.
  list->totalBytes += static_cast<LONG>(size);
  target->tick = GetTickCount();
  target->param = param;
  target->value = value;
  // The type is replaced as a whole, so its ownership bits must describe the new parameter and
  // value.
  target->type = type;
  return target;
}

LLITEM* LLListChangeString(LLList* list, const char* text, LONG position, LLITEM* item) {
  if (!text || !text[0]) return nullptr;
  // The null parameter and value make LLListChange release whatever the item held before.
  return LLListChange(list, text, static_cast<DWORD>(std::strlen(text) + 1), position, nullptr, nullptr, 0, item);
}

LLITEM* LLListChangeWide(LLList* list, const WCHAR* text, LONG position, LLITEM* item) {
  if (!text || !text[0]) return nullptr;
  return LLListChange(list, text, static_cast<DWORD>(2 * WideLength(text) + 2), position, nullptr, nullptr, 0,
                      item);
}

LLITEM* LLListChangeData(LLList* list, const void* data, DWORD size) {
  // Only the first item is changed; an empty list gives null.
  return LLListChange(list, data, size, 0, nullptr, nullptr, 0);
}

LLITEM* LLListSetKey(LLList* list, const void* key, DWORD n, void* param, void* value, DWORD options, DWORD type,
                     LLITEM* item) {
  if (!list) return nullptr;
  CriticalSectionGuard guard(list->lock);
  // The mark tells LLListHolderRemoveKey that it may use the binary search.
  list->mode |= LLLIST_KEYED;
  LONG probe = kNoProbe;
  const LONG found = LLListFindKey(list, key, n, options, &probe);
  if (found >= 0) return LLListChange(list, key, n, found, param, value, type, item);
  LONG position = probe;
  // The search stopped next to the right place. For "e" in b, d, f the probe is "f", so the key
  // goes in at 2; for "g" the probe is also "f", but the key is larger and goes in at 3.
  if (InRange(list, position) && CompareKeyAt(list->index[position], key, n, options) > 0) ++position;
  const DWORD size = (type & LLITEM_POINTER) ? 0 : n;
  return LLListInsert(list, key, size, position, param, value, type, item);
}

LLITEM* LLListSetStringKey(LLList* list, const char* key, DWORD type, void* param, void* value, DWORD options) {
  DWORD n = 0;
  if (!(type & LLITEM_POINTER)) {
    if (!key || !key[0]) return nullptr;
    n = static_cast<DWORD>(std::strlen(key) + 1);
  }
  return LLListSetKey(list, key, n, param, value, options, type | LLITEM_TEXT);
}

LLITEM* LLListSetWideKey(LLList* list, const WCHAR* key, void* param, void* value, DWORD options, LLITEM* item) {
  if (!key || !key[0]) return nullptr;
  return LLListSetKey(list, key, static_cast<DWORD>(2 * WideLength(key) + 2), param, value, options, LLITEM_TEXT,
                      item);
}

// Unlinks the item from chain and index and then releases all it owns. Later items move down by
// one, so a loop that removes must look at the same position again.
LONG LLListRemoveAt(LLList* list, LONG position) {
  if (!list) return 0;
  CriticalSectionGuard guard(list->lock);
  if (!InRange(list, position)) return 0;
  LLITEM* item = list->index[position];
  LLITEM* prev = position > 0 ? list->index[position - 1] : nullptr;
  if (prev)
    prev->next = item->next;
  else
    list->head = item->next;
  if (list->tail == item) list->tail = prev;
  // The list is consistent again before any destroy callback runs.
  Reindex(list, position, nullptr, IndexMode::Remove);
  LLItemFreeData(item, list, TRUE);
  FreeRecord(item);
  return 1;
}

LONG LLListRemoveString(LLList* list, const char* text) {
  if (!list || !text || !text[0]) return 0;
  // Holding the lock over both steps keeps the found position valid until the removal.
  CriticalSectionGuard guard(list->lock);
  // Options 0 means folded case, so this binary search needs a list sorted in that order.
  const LONG position = LLListFindKey(list, text, static_cast<DWORD>(std::strlen(text) + 1), 0, nullptr);
  return position >= 0 ? LLListRemoveAt(list, position) : 0;
}

LONG LLListHolderRemoveAt(LLListHolder* holder, LONG position) {
  if (!holder || !holder->list) return 0;
  CriticalSectionGuard guard(holder->list->lock);
  return LLListRemoveAt(holder->list, position);
}

LONG LLListHolderRemoveKey(const void* key, LLListHolder* holder) {
  if (!holder || !holder->list) return 0;
  LLList* list = holder->list;
  // The lock also covers the mode test below, which picks the binary search for keyed lists and
  // the plain walk for the others. Both compare the pointer itself, as the length is 0.
  CriticalSectionGuard guard(list->lock);
  const LONG position =
      (list->mode & LLLIST_KEYED) ? LLListFindKey(list, key, 0, 0, nullptr) : LLListFind(list, key, 0, 0);
  return position >= 0 ? LLListRemoveAt(list, position) : 0;
}

// ---- whole-list operations ----

LONG LLListJoin(LLList* list, char** text, LONG* length, const char* separator, DWORD flags) {
  // Both results are cleared before any check, so a refused call leaves null and 0 behind.
  if (text) *text = nullptr;
  if (length) *length = 0;
  if (!list || !text) return 0;
  CriticalSectionGuard guard(list->lock);
  if (list->noGet) return 0;  // frozen for gets: the items are not handed out
  const std::size_t sepLength = separator ? std::strlen(separator) : 0;
  // The owned sizes are summed from the items rather than taken from the
  // running total, so the block always fits what is copied into it.
  std::size_t owned = 0;
  for (LONG i = 0; i < list->count; ++i) owned += list->index[i]->size;
  // For "ab" and "cd" with "," this is 3 + 3 + 2 * 1 + 3 = 11 bytes, while "ab,cd" fills only 5.
  // The zero-filled rest terminates the text.
  const std::size_t total = owned + static_cast<std::size_t>(list->count) * sepLength + 3;
  char* out = static_cast<char*>(HeapAlloc(Heap(), kZeroThrow, total));
  std::size_t at = 0;
  std::size_t taken = 0;
  for (LONG i = 0; i < list->count; ++i) {
    LLITEM* item = list->index[i];
    std::size_t bytes = item->size;
    if ((item->type & LLITEM_TEXT) && bytes > 0) --bytes;  // without the terminator
    if (item->size == 0) bytes = 0;  // borrowed data has no known length
    if (bytes && item->data) {
      std::memcpy(out + at, item->data, bytes);
      at += bytes;
      taken += bytes;
    }
    // The separator follows every item but the last, including items that added no bytes, so
    // borrowed data leaves an empty field.
    if (sepLength && i + 1 < list->count) {
      std::memcpy(out + at, separator, sepLength);
      at += sepLength;
    }
    // The items are emptied but stay in the list, so the count does not change.
    if (flags & LLJOIN_RELEASE) LLItemFreeData(item, list, TRUE);
  }
  *text = out;
  // The separators are not counted: "ab,cd" reports 4 although the text is 5 characters long.
  if (length) *length = static_cast<LONG>(taken);
  return 1;
}

void LLListSort(LLList* list) {
  if (!list) return;
  CriticalSectionGuard guard(list->lock);
  if (list->noGet || list->count < 1) return;
  LLITEM** first = list->index;
  LLITEM** last = list->index + list->count;
  // Only the index is sorted; the chain is then rebuilt from it. A keyed list loses its key order
  // this way, and LLListFindKey depends on that order.
  std::sort(first, last, [](const LLITEM* a, const LLITEM* b) { return a->sequence < b->sequence; });
  for (LONG i = 0; i + 1 < list->count; ++i) list->index[i]->next = list->index[i + 1];
  list->head = list->index[0];
  list->tail = list->index[list->count - 1];
  list->tail->next = nullptr;
}

BOOL LLListCopy(LLList* source, LLList* destination) {
  if (!destination || !source) return FALSE;
  if (source == destination) return TRUE;  // already a copy of itself; clearing would lose it
  CriticalSectionGuard guard(source->lock);
  LLListClear(destination, FALSE);
  CriticalSectionGuard destinationGuard(destination->lock);
  // The mode is set before the insertions so that a keyed copy also stores -1 as position.
  destination->mode = source->mode;
  for (LONG i = 0; i < source->count; ++i) {
    const LLITEM* item = source->index[i];
    // A local copy is needed because DuplicateOwned may clear ownership bits, and the source item
    // must keep its own.
    DWORD type = item->type;
    void* param = DuplicateOwned(item->param, type, LLITEM_PARAM_HEAP, LLITEM_PARAM_BSTR);
    void* value = DuplicateOwned(item->value, type, LLITEM_VALUE_HEAP, LLITEM_VALUE_BSTR);
    // Appending at i repeats the source's order without comparing keys. Borrowed data stays
    // borrowed, since its size is 0.
    LLITEM* copy = LLListInsert(destination, item->data, item->size, i, param, value, type);
    copy->userCounter = item->userCounter;
    // The insertion assigned a new sequence number and tick, which are overwritten here with the
    // source's.
    copy->sequence = item->sequence;
    copy->tick = item->tick;
    copy->destroy = item->destroy;
    copy->userData = item->userData;
    copy->timeStamp = item->timeStamp;
    copy->userValue = item->userValue;
  }
  destination->userA = source->userA;
  // The freeze flags come after the loop because a set noInsert would have made every insertion
  // above return null.
  destination->noInsert = source->noInsert;
  destination->noGet = source->noGet;
  destination->noChange = source->noChange;
  destination->userB = source->userB;
  return TRUE;
}

void LLListHolderClear(LLListHolder* holder) {
  if (holder) LLListClear(holder->list, FALSE);
}

void LLListHolderDestroy(LLListHolder* holder) {
  if (!holder || !holder->list) return;
  LLListDestroy(holder->list);
  HeapFree(Heap(), 0, holder->list);
  // The cleared pointer turns a second call into a no-op and makes the other holder functions
  // treat the holder as empty.
  holder->list = nullptr;
}

void LLListHolderDelete(LLListHolder* holder) {
  if (!holder) return;
  LLListHolderDestroy(holder);
  HeapFree(Heap(), 0, holder);
}

LONG LLListHolderRelease(LLListHolder* holder) {
  if (!holder) return 0;
  // A newly created list has refCount 0, so its first release brings it to -1 and deletes it. A
  // count of 2 survives one release and goes on the second. The holder is freed as well and must
  // be a process-heap block.
  if (!holder->list || InterlockedDecrement(&holder->list->refCount) <= 0) LLListHolderDelete(holder);
  return 1;
}

void LLListHolderLock(LLListHolder* holder) {
  if (holder) LLListLock(holder->list);
}
void LLListHolderUnlock(LLListHolder* holder) {
  if (holder) LLListUnlock(holder->list);
}
LONG LLListHolderCount(LLListHolder* holder) { return holder ? LLListCount(holder->list) : 0; }
