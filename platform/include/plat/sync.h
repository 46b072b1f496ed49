// Critical sections, interlocked operations and interlocked singly linked lists.
#pragma once
#include <plat/types.h>

// Our own 24-byte record. An all-zero record is a valid unlocked section, so
// zero-filled heap records and statics work without initialisation.
struct CRITICAL_SECTION {
  uint32_t LockWord;        // futex: 0 free, 1 held, 2 held with waiters
  uint32_t OwningThread;    // thread id of the owner, 0 when free
  int32_t RecursionCount;   // entries by the owner
  uint32_t SpinCount;       // spins before sleeping (capped)
  uint32_t DeletedMark;     // set by DeleteCriticalSection
  uint32_t NameId;          // lock-order witness name (0 = unnamed)
};
static_assert(sizeof(CRITICAL_SECTION) == 24);
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
using PCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(LPCRITICAL_SECTION cs);
// The spin count is honoured up to a cap of 4000; the high bit (pre-allocate event) is ignored.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
DWORD SetCriticalSectionSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
// Re-entrant. Entering a deleted section is a bug: abort with a diagnostic in debug and
// sanitizer builds, a diagnostic otherwise.
void EnterCriticalSection(LPCRITICAL_SECTION cs);
// TRUE when free or already owned by the caller.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
// Leaving a section the caller does not own is a bug (undefined on Windows): abort with a
// diagnostic in debug and sanitizer builds; otherwise a diagnostic and the call is ignored.
void LeaveCriticalSection(LPCRITICAL_SECTION cs);
// Marks the section deleted; InitializeCriticalSection makes it usable again.
void DeleteCriticalSection(LPCRITICAL_SECTION cs);

namespace plat {
// Thread id of the caller (gettid), cached per thread; never 0.
DWORD CurrentThreadIdFast();
// True when the caller owns cs (for assertions).
bool IsCriticalSectionOwned(const CRITICAL_SECTION* cs);
// Initialises cs and gives it a name for the debug lock-order witness.
void InitializeNamedCriticalSection(LPCRITICAL_SECTION cs, const char* name);
}  // namespace plat

// Interlocked operations: sequentially consistent, on plain fields. Results as on Windows
// (Increment/Decrement return the new value; Exchange, ExchangeAdd and CompareExchange
// the old one).
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONG InterlockedOr(volatile LONG* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(volatile LONG* p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
// Unsigned fields are common in records; same operations on DWORD.
inline DWORD InterlockedIncrement(volatile DWORD* p) { return __atomic_add_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline DWORD InterlockedDecrement(volatile DWORD* p) { return __atomic_sub_fetch(p, 1u, __ATOMIC_SEQ_CST); }
inline DWORD InterlockedExchange(volatile DWORD* p, DWORD v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline DWORD InterlockedExchangeAdd(volatile DWORD* p, DWORD v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline DWORD InterlockedCompareExchange(volatile DWORD* p, DWORD exchange, DWORD comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

inline LONGLONG InterlockedIncrement64(volatile LONGLONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedDecrement64(volatile LONGLONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchange64(volatile LONGLONG* p, LONGLONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedExchangeAdd64(volatile LONGLONG* p, LONGLONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONGLONG InterlockedCompareExchange64(volatile LONGLONG* p, LONGLONG exchange, LONGLONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}
// Full barrier.
inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Interlocked singly linked list. The header holds the top pointer and a spin-locked
// depth word (no 16-byte compare-exchange); entries need no special alignment here.
struct SLIST_ENTRY {
  SLIST_ENTRY* Next;
};
using PSLIST_ENTRY = SLIST_ENTRY*;
struct SLIST_HEADER {
  SLIST_ENTRY* Top;
  uint32_t Lock;
  uint16_t Depth;
  uint16_t Reserved;
};
using PSLIST_HEADER = SLIST_HEADER*;

void InitializeSListHead(PSLIST_HEADER head);
// Returns the previous first entry.
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER head, PSLIST_ENTRY entry);
// Null when empty.
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER head);
// Takes the whole list (still linked) and leaves it empty.
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER head);
// Depth modulo 2^16 as on Windows.
USHORT QueryDepthSList(PSLIST_HEADER head);
