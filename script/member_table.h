// The member table shared by script objects: the members list (registered
// members, expando names and expando values) and the listeners list.
#pragma once
#include "core/list.h"
#include "script/dispatch.h"

#include <atomic>
#include <mutex>

// Value words of members-list entries. The sign bit marks a deleted entry.
constexpr DWORD QORENTRY_EXPANDO = 0;
constexpr DWORD QORENTRY_VALUE = 8;
constexpr DWORD QORENTRY_DELETED = 0x80000000u;
// Type words.
constexpr DWORD QORENTRY_TYPE = 0x10000000u;
constexpr DWORD QORENTRY_TYPE_ORDERED = 0x10000001u;

struct DispatchMemberTable {
  explicit DispatchMemberTable(bool ordered);
  ~DispatchMemberTable();
  DispatchMemberTable(const DispatchMemberTable&) = delete;
  DispatchMemberTable& operator=(const DispatchMemberTable&) = delete;

  // The lists, made on first use when create is set (else null while absent).
  LLList* Members(bool create);
  LLList* Listeners(bool create);

  const bool ordered;  // registration appends and lookup is linear
  DWORD keyId;         // the table's id in value keys ("QORHS.%s.%08X.%s")

 private:
  std::mutex createMu_;
  std::atomic<LLList*> members_{nullptr};
  std::atomic<LLList*> listeners_{nullptr};
};

inline DWORD QOREntryValueWord(const LLITEM* item) {
  return static_cast<DWORD>(reinterpret_cast<uintptr_t>(item->value));
}
inline bool QOREntryDeleted(const LLITEM* item) { return (QOREntryValueWord(item) & QORENTRY_DELETED) != 0; }
inline DWORD QOREntryKind(const LLITEM* item) { return QOREntryValueWord(item) & ~QORENTRY_DELETED; }
inline DISPID QOREntryDispId(const LLITEM* item) {
  return static_cast<DISPID>(reinterpret_cast<intptr_t>(item->param));
}

// The members-list entry of an expando id of the table, or null.
LLITEM* QORFindExpandoEntry(DispatchMemberTable* table, DISPID id);
