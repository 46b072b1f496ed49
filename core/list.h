// LLList: the locked list used as the general container of the program.
//
// A singly linked chain of LLITEM records with an index array for direct
// access by position, a re-entrant lock taken by every operation, three freeze
// flags and an optional keyed mode in which items are kept sorted by their
// data and found by binary search.
#pragma once
#include "core/list_com.h"
#include "core/record.h"

#include <plat/sync.h>
#include <plat/types.h>

#include <cstddef>

// Type word bits of an item.
constexpr DWORD LLITEM_POINTER = 0x80000000u;      // data stored as passed, keys compare as numbers
constexpr DWORD LLITEM_TEXT = 0x10000000u;         // data is a terminated text, size counts the terminator
constexpr DWORD LLITEM_PARAM_HEAP = 0x00000002u;   // parameter is an owned process-heap block
constexpr DWORD LLITEM_PARAM_BSTR = 0x00000004u;   // parameter is an owned BSTR
constexpr DWORD LLITEM_VALUE_HEAP = 0x00000008u;   // value is an owned process-heap block
constexpr DWORD LLITEM_VALUE_BSTR = 0x00000010u;   // value is an owned BSTR

constexpr DWORD LLLIST_KEYED = 0x40000000u;  // list mode: items sorted by key
constexpr DWORD LLLIST_INDEX_STEP = 512;      // index slots after a reset and per growth

constexpr DWORD LLCMP_CASE = 1;         // compare options: case-sensitive (else ASCII case folded)
constexpr DWORD LLJOIN_RELEASE = 0x2;   // LLListJoin: release each item's data after copying it

constexpr int LLITEM_VARIANTS = 16;

struct LLITEM;
struct LLList;
using LLITEMDESTROYPROC = void (*)(LLITEM* item, void* userData);

struct LLITEM {
  char tag[kQORTagArea];  // "+LLITEM"
  LONG instance;          // 0
  LONG userCounter;       // owner's counter; kept on replace, copied
  LONG sequence;          // list sequence at insertion
  LLITEM* next;
  LLITEMDESTROYPROC destroy;  // when set, releases parameter and value instead of the type bits
  void* userData;             // second argument of destroy
  FILETIME timeStamp;         // owner's field; kept on replace, copied
  LONG position;              // position given at insertion or change; -1 in a keyed list
  void* data;                 // owned copy when size > 0, else the pointer or number as passed
  DWORD size;                 // bytes of owned data
  DWORD tick;                 // GetTickCount at insertion or change
  DWORD type;                 // type word
  void* param;
  void* value;
  ULONGLONG userValue;  // copied by LLListCopy only
  LONG lifetime;        // timed caches: ms valid, -1 for ever; kept on replace
  DWORD userWord1;      // kept on replace
  DWORD userWord2;
  LLVARIANT variants[LLITEM_VARIANTS];
  LONG variantCount;
};
static_assert(offsetof(LLITEM, instance) == offsetof(QORRecordHeader, instance));

struct LLList {
  LONG refCount;       // holders sharing the list (LLListHolderRelease)
  LLITEM** index;      // item at position i is index[i]
  DWORD capacity;      // slots in the index
  LLITEM* head;
  LLITEM* tail;
  LONG count;
  LONG totalBytes;     // sum of the sizes of owned item data
  LONG sequence;       // incremented by every insertion
  DWORD userA;
  DWORD noInsert;      // freeze flags
  DWORD noGet;
  DWORD noChange;
  DWORD userB;
  CRITICAL_SECTION* lock;  // from the process heap
  DWORD mode;              // LLLIST_KEYED
};

// What the rest of the program keeps: a record whose first field owns a list.
struct LLListHolder {
  LLList* list;
};

// Texts in lists compare over exactly n bytes (not stopping at a terminator),
// with ASCII letters folded unless caseSensitive. Null or empty texts: both 0;
// only a: minus b's first byte; only b: a's first byte. Otherwise -1, 0 or 1.
int StrCompareN(DWORD n, const void* a, const void* b, BOOL caseSensitive);

bool IsLLItem(const void* item);
LLITEM* LLItemNew();
// Releases an item's owned parts: the destroy callback, or the parameter and
// value by their ownership bits; the VARIANTs with variants set; then the
// owned data (subtracted from the list's total bytes).
void LLItemFreeData(LLITEM* item, LLList* list, BOOL variants);

// Lifecycle and locking.
void LLListInit(LLList* list);
LLList* LLListCreate(LLListHolder* holder);
// A new list whose first index has room for indexSlots items (at least 1), for
// lists that mostly stay short; growth past it goes in the usual 512-slot steps,
// and a later reset gives the usual 512 slots.
LLList* LLListCreateSmall(LLListHolder* holder, DWORD indexSlots);
void LLListReset(LLList* list);
// Frees every item and the index; without keepEmpty the list is reset
// (capacity 512, unkeyed, flags cleared), with it the list stays empty without
// an index until the next insertion.
void LLListClear(LLList* list, BOOL keepEmpty);
void LLListDestroy(LLList* list);
void LLListDelete(LLList* list);
void LLListLock(LLList* list);
void LLListUnlock(LLList* list);

// Holds a list's lock for a scope.
class LLListGuard {
 public:
  explicit LLListGuard(LLList* list) : list_(list) { LLListLock(list_); }
  ~LLListGuard() { LLListUnlock(list_); }
  LLListGuard(const LLListGuard&) = delete;
  LLListGuard& operator=(const LLListGuard&) = delete;

 private:
  LLList* list_;
};
BOOL LLListTryLock(LLList* list);
CRITICAL_SECTION* LLListGetLock(LLList* list);
LONG LLListCount(LLList* list);
LONG LLListSequence(LLList* list);

// Insertion. Positions <= 0 insert at the head, positions past the last item
// append. Null when the list refuses insertions.
LLITEM* LLListInsert(LLList* list, const void* data, DWORD size, LONG position, void* param, void* value,
                     DWORD type, LLITEM* item = nullptr);
// LLListInsert with the position first.
LLITEM* LLListInsertEx(LLList* list, LONG position, const void* data, DWORD size, void* param, void* value,
                       DWORD type, LLITEM* item = nullptr);
// A copy of the text (size length + 1); a null or empty text inserts nothing.
// With LLITEM_POINTER in type the text is borrowed (size 0). LLITEM_TEXT is added.
LLITEM* LLListInsertString(LLList* list, const char* text, LONG position, void* param, void* value, DWORD type);
// A copy of 2 x characters + 2 bytes (an empty text is inserted, a null one
// is not), or borrowed with LLITEM_POINTER. LLITEM_TEXT is added.
LLITEM* LLListInsertWide(LLList* list, const WCHAR* text, LONG position, void* param, void* value, DWORD type,
                         LLITEM* item = nullptr);
LLITEM* LLListHolderInsertAt(LLListHolder* holder, void* pointer, LONG position, void* param, void* value,
                             DWORD type);
LLITEM* LLListHolderAddFirst(LLListHolder* holder, void* pointer, void* param, void* value);

// Access and search.
// The item (itemFlag) or its data; null when frozen for gets or out of range.
void* LLListGetItem(LLList* list, LONG position, BOOL itemFlag);
inline LLITEM* LLListGetItemRecord(LLList* list, LONG position) {
  return static_cast<LLITEM*>(LLListGetItem(list, position, TRUE));
}
void* LLListGetParam(LLList* list, LONG position);
void* LLListGetValue(LLList* list, LONG position);
void* LLListHolderGetParam(LLListHolder* holder, LONG position);
void* LLListHolderGetValue(LLListHolder* holder, LONG position);
// Releases parameter and value by the ownership bits (a parameter handed back
// unchanged is kept), stores the parameter and a null value; 1, or 0 without item.
LONG LLListSetParam(LLList* list, LONG position, void* param);
// First position whose data equals the key: pointer equality with n = 0, else
// StrCompareN over n bytes (pointer items, which hold addresses or numbers,
// are not read as text). -1 when none.
LONG LLListFind(LLList* list, const void* key, DWORD n, DWORD options);
LONG LLListFindText(LLList* list, const char* text);
LONG LLListFindWide(LLList* list, const WCHAR* text, DWORD options);
// Binary search of a keyed list: items with owned data compare as texts over
// n bytes, others (and every item for a pointer key, n = 0) as unsigned
// pointer-width numbers. probe receives the last
// position looked at (0x7FFFFFFF when none).
LONG LLListFindKey(LLList* list, const void* key, DWORD n, DWORD options, LONG* probe);
LONG LLListFindString(LLList* list, const char* text, DWORD options, DWORD type);
LONG LLListFindWideKey(LLList* list, const WCHAR* text, DWORD options);
LONG LLListHolderFindPointerKey(LLListHolder* holder, const void* key);

// Change and removal.
// Replaces an item's data, parameter, value and type word; with a new record
// that record takes the old one's place (sequence, chain, callback, user
// fields). The new data may point into the old. Null when frozen for changes
// or out of range.
LLITEM* LLListChange(LLList* list, const void* data, DWORD size, LONG position, void* param, void* value,
                     DWORD type, LLITEM* item = nullptr);
LLITEM* LLListChangeString(LLList* list, const char* text, LONG position, LLITEM* item = nullptr);
LLITEM* LLListChangeWide(LLList* list, const WCHAR* text, LONG position, LLITEM* item = nullptr);
LLITEM* LLListChangeData(LLList* list, const void* data, DWORD size);
// Keyed insert-or-replace; marks the list keyed.
LLITEM* LLListSetKey(LLList* list, const void* key, DWORD n, void* param, void* value, DWORD options, DWORD type,
                     LLITEM* item = nullptr);
LLITEM* LLListSetStringKey(LLList* list, const char* key, DWORD type, void* param, void* value, DWORD options);
LLITEM* LLListSetWideKey(LLList* list, const WCHAR* key, void* param, void* value, DWORD options,
                         LLITEM* item = nullptr);
LONG LLListRemoveAt(LLList* list, LONG position);
// Binary search (keyed lists), case-insensitive, then removal; 1 when removed.
LONG LLListRemoveString(LLList* list, const char* text);
LONG LLListHolderRemoveAt(LLListHolder* holder, LONG position);
LONG LLListHolderRemoveKey(const void* key, LLListHolder* holder);

// Whole-list operations.
// New heap text of all item data in order (texts without their terminator,
// borrowed data adds nothing), the separator between items; length receives
// the bytes taken from the items. Returns 1; 0 and a null text on a list
// frozen for gets.
LONG LLListJoin(LLList* list, char** text, LONG* length, const char* separator, DWORD flags);
// Restores insertion order (by sequence number); does nothing on a list frozen for gets.
void LLListSort(LLList* list);
// Replaces the destination's items with deep copies (owned heap blocks and
// BSTRs duplicated) and copies the flags and user words. FALSE for a null
// list; copying a list onto itself leaves it as it is.
BOOL LLListCopy(LLList* source, LLList* destination);
void LLListHolderClear(LLListHolder* holder);
void LLListHolderDestroy(LLListHolder* holder);
void LLListHolderDelete(LLListHolder* holder);
// Decrements the list's reference count and deletes holder and list at 0 or
// below (the holder must come from the process heap); 0 for a null holder, else 1.
LONG LLListHolderRelease(LLListHolder* holder);
void LLListHolderLock(LLListHolder* holder);
void LLListHolderUnlock(LLListHolder* holder);
LONG LLListHolderCount(LLListHolder* holder);
