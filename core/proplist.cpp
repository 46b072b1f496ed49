// Property lists over keyed LLLists.
#include "core/proplist.h"

#include "core/heap.h"
#include "core/lock.h"
#include "core/vars.h"

#include <plat/heap.h>

#include <cstring>

namespace {
// Stores, finds and lists text properties in a sorted, keyed list where "section.key" is one flat
// name. The functions hold the list's lock from the search until they are done with the position
// found, because an index is only good while the list stays unchanged. Lookups that take a section
// join it with the key in a temporary heap text and free that after the search, while set and
// remove expect the full name ready made. Stored values are heap copies that belong to the list.
constexpr DWORD kPropType = LLITEM_TEXT | LLITEM_PARAM_HEAP;  // 0x10000002

// Counts the terminator, so "abc" gives 4. The key must not be null; callers replace or reject
// null first.
DWORD KeyBytes(const char* key) { return static_cast<DWORD>(std::strlen(key) + 1); }

// Case-sensitive exact search in a keyed list.
LONG FindExact(LLList* list, const char* key) {
  if (!key) key = "";
  return LLListFindKey(list, key, KeyBytes(key), LLCMP_CASE, nullptr);
}

}  // namespace

char* MakeQualifiedKey(const char* key, const char* section) {
  if (!key) key = "";
  const std::size_t keyLength = std::strlen(key);
  const std::size_t sectionLength = section ? std::strlen(section) : 0;
  // The zeroed block supplies the terminator, which neither copy below brings along. Key "b" in
  // section "a" needs 4 bytes for "a.b" and gets 7.
  char* out = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS,
                                           keyLength + sectionLength + 5));
  if (sectionLength) {
    std::memcpy(out, section, sectionLength);
    out[sectionLength] = '.';
    std::memcpy(out + sectionLength + 1, key, keyLength);
  } else {
    std::memcpy(out, key, keyLength);
  }
  return out;
}

LONG PropListSetValue(LLListHolder* holder, const char* key, const char* value) {
  if (!holder || !holder->list || !key || !key[0]) return 0;
  if (!value) value = "";
  LLList* list = holder->list;
  CriticalSectionGuard guard(list->lock);
  void* copy = MemDup(value, std::strlen(value));
  if (!LLListSetKey(list, key, KeyBytes(key), copy, nullptr, LLCMP_CASE, kPropType)) {
    HeapFree(GetProcessHeap(), 0, copy);  // a frozen list keeps its old value
    return 0;
  }
  return 1;
}

LONG PropListRemoveKey(LLListHolder* holder, const char* key) {
  if (!holder || !holder->list || !key) return 0;
  LLList* list = holder->list;
  CriticalSectionGuard guard(list->lock);
  const LONG position = FindExact(list, key);
  return position >= 0 ? LLListRemoveAt(list, position) : 0;
}

bool PropListHasKey(LLListHolder* holder, const char* section, const char* key) {
  if (!holder || !holder->list) return false;
  LLList* list = holder->list;
  CriticalSectionGuard guard(list->lock);
  char* qualified = MakeQualifiedKey(key, section);
  const bool found = FindExact(list, qualified) >= 0;
  HeapFree(GetProcessHeap(), 0, qualified);
  return found;
}

void* PropListGetValue(LLListHolder* holder, const char* section, const char* key, void* defaultValue,
                       LONG* found) {
  // Cleared up front so that both early returns with the default report 0.
  if (found) *found = 0;
  if (!holder || !holder->list) return defaultValue;
  LLList* list = holder->list;
  CriticalSectionGuard guard(list->lock);
  char* qualified = MakeQualifiedKey(key, section);
  const LONG position = FindExact(list, qualified);
  HeapFree(GetProcessHeap(), 0, qualified);
  if (position < 0) return defaultValue;
  if (found) *found = 1;
  return list->index[position]->param;
}

LLList* PropListGetSection(LLListHolder* holder, const char* section, const char* key, const char* nameFilter,
                           BOOL deep) {
  if (!holder || !holder->list) return nullptr;
  LLList* list = holder->list;
  CriticalSectionGuard guard(list->lock);
  char* prefix = MakeQualifiedKey(key, section);
  const LONG start = FindExact(list, prefix);
  if (start < 0) {
    HeapFree(GetProcessHeap(), 0, prefix);
    return nullptr;
  }
  LLList* result = static_cast<LLList*>(HeapAllocZero(sizeof(LLList)));
  LLListInit(result);
  const std::size_t prefixLength = std::strlen(prefix);
  // The byte order puts everything that starts with the prefix right behind its own item, so the
  // scan stops at the first name that does not. For "win", the names "win-x" and "wind" share the
  // prefix without being children and are passed over, not taken as the end.
  for (LONG i = start + 1; i < list->count; ++i) {
    const LLITEM* item = list->index[i];
    const char* name = static_cast<const char*>(item->data);
    if (!item->size || !name || std::strncmp(name, prefix, prefixLength) != 0) break;
    const char* rest = name + prefixLength;
    if (*rest != '.') continue;
    // With prefix "win", "win.a" is a direct child, while "win.a.b" has a second dot and is kept
    // only when deep.
    if (!deep && std::strchr(rest + 1, '.')) continue;
    // The filter is matched against the full key, such as "win.a", not just the part after the
    // prefix.
    if (nameFilter && !MatchWildcardList(nameFilter, name, 0)) continue;
    // Without LLITEM_PARAM_HEAP the parameter still belongs to the source list, so it must not be
    // used after the source property is replaced or removed.
    LLITEM* copy = LLListInsert(result, name, KeyBytes(name), result->count, item->param, item->value, LLITEM_TEXT);
    copy->sequence = item->sequence;
  }
  HeapFree(GetProcessHeap(), 0, prefix);
  return result;
}

void* LLListGetParamByKey(const char* key, LLList* list, void* defaultValue, LONG* found) {
  if (!list) return defaultValue;
  CriticalSectionGuard guard(list->lock);
  LONG position = -1;
  // Flags of 0 instead of LLCMP_CASE make this search ignore case. A null or empty key is not
  // searched for and ends as not found.
  if (key && key[0]) position = LLListFindKey(list, key, KeyBytes(key), 0, nullptr);
  if (found) *found = position >= 0 ? 1 : 0;
  return position >= 0 ? list->index[position]->param : defaultValue;
}
