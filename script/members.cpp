// Member tables: registration, name lookup, expando members and values,
// deletion, enumeration and the call kinds answered by GetMemberProperties.
#include "core/heap.h"
#include "core/lock.h"
#include "core/variant.h"
#include "core/comptr.h"
#include "script/member_table.h"
#include "script/return_data.h"

#include <plat/heap.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool WideEquals(const WCHAR* a, const WCHAR* b) {
  // Null equals nothing, not even another null, so an object without a name cannot match a table
  // row.
  if (!a || !b) return false;
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

// Position of the entry with exactly this name, or -1 (caller holds the lock).
LONG FindName(LLList* list, const WCHAR* name, bool ordered) {
  // An empty name is never found, so an unnamed entry of an ordered table can be reached by its
  // position but not by name.
  if (!list || !name || !name[0]) return -1;
  return ordered ? LLListFindWide(list, name, LLCMP_CASE) : LLListFindWideKey(list, name, LLCMP_CASE);
}

void* IdParam(DWORD id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
// Goes through a signed type, so a negative DISPID is sign-extended and comes back unchanged from
// QOREntryDispId; the other two helpers zero-extend their unsigned words.
void* DispIdParam(DISPID id) { return reinterpret_cast<void*>(static_cast<intptr_t>(id)); }
void* ValueWord(DWORD v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

// The id an expando entry owns, or 0 (caller holds the lock).
DWORD ExpandoIdOf(DispatchMemberTable* table, LLITEM* item) {
  if (QOREntryKind(item) != QORENTRY_EXPANDO) return 0;
  const DWORD id = static_cast<DWORD>(reinterpret_cast<uintptr_t>(item->param));
  if (!QORIsMemberIdRange(static_cast<DISPID>(id))) return 0;
  // The registry must map the id back to this very entry. Without that check, a number in the id
  // range that belongs to something else would be unregistered by the callers.
  return QORMemberIdFind(id, table, QOR_TAG_LLITEM, sizeof(LLITEM)) == item ? id : 0;
}

// Before an entry found by name takes a new role: an expando value entry is
// removed with its value (answers -1, so the caller inserts afresh); an
// expando name entry gives up its id. Caller holds the lock.
LONG PrepareReplace(DispatchMemberTable* table, LLList* list, LONG position) {
  if (position < 0) return position;
  LLITEM* item = LLListGetItemRecord(list, position);
  if (!item) return -1;
  if (QOREntryKind(item) == QORENTRY_VALUE) {
    LLListRemoveAt(list, position);
    return -1;
  }
  if (DWORD id = ExpandoIdOf(table, item)) QORMemberIdRemove(id);
  // The entry keeps its position and is reused in place, but its old id no longer resolves.
  return position;
}

// Used where a registration gave no call kinds; whatever is not a method can be read and written.
DWORD DefaultCallKinds(DWORD kind) {
  return kind == QORMEMBER_METHOD ? QORCALL_METHOD : (QORCALL_GET | QORCALL_PUT);
}

// Members whose script form differs from their registered kind.
struct FormRow {
  const WCHAR* object;
  const WCHAR* member;
  DWORD callKinds;
};
// GetMemberProperties consults these rows after it has found a registered member, and a matching
// row replaces the call kinds stored with the entry. Both the object name and the member name must
// match exactly.
constexpr FormRow kFormRows[] = {
    {u"QORHS", u"QORGetFocus", QORCALL_METHOD},
    {u"QORHS", u"QORGetThread", QORCALL_METHOD | QORCALL_GET},
    {u"QORHS", u"QORCreateDetachedContainer", QORCALL_METHOD | QORCALL_GET},
    {u"QORThread", u"Start", QORCALL_METHOD},
    {u"CQORBehavior", u"QORForceState", QORCALL_METHOD | QORCALL_GET},
};

// Only the "can" bits are ever set; a kind that is absent leaves its bit clear. For example,
// QORCALL_METHOD | QORCALL_GET becomes fdexPropCanCall | fdexPropCanGet.
DWORD ToFdex(DWORD kinds) {
  DWORD p = 0;
  if (kinds & QORCALL_METHOD) p |= fdexPropCanCall;
  if (kinds & QORCALL_GET) p |= fdexPropCanGet;
  if (kinds & QORCALL_PUT) p |= fdexPropCanPut;
  if (kinds & QORCALL_CONSTRUCT) p |= fdexPropCanConstruct;
  return p;
}

}  // namespace

// ---- the table ----

namespace {
constexpr DWORD kShortMemberIndex = 16;
}

// The table registers itself to obtain a number for its value keys, so that two objects with the
// same name do not share keys. The destructor gives the number back.
DispatchMemberTable::DispatchMemberTable(bool isOrdered) : ordered(isOrdered) { keyId = QORMemberIdAdd(this, this); }

// The registry refers to list entries by address, so their ids must go before the lists are
// deleted; otherwise a later lookup could answer with a freed entry. Each guard sits in its own
// block so that the lock is released before its list is destroyed.
DispatchMemberTable::~DispatchMemberTable() {
  if (LLList* list = members_.load()) {
    {
      LLListGuard lock(list);
      for (LLITEM* item = list->head; item; item = item->next)
        if (DWORD id = ExpandoIdOf(this, item)) QORMemberIdRemove(id);
    }
    LLListDelete(list);
  }
  if (LLList* list = listeners_.load()) {
    {
      LLListGuard lock(list);
      // A listener entry keeps its registry id in userWord1, with 0 for none, unlike an expando
      // entry, which keeps it in param.
      for (LLITEM* item = list->head; item; item = item->next)
        if (item->userWord1) QORMemberIdRemove(item->userWord1);
    }
    LLListDelete(list);
  }
  if (keyId) QORMemberIdRemove(keyId);
}

// The first load takes no lock and pairs with the release store below, so a thread that sees the
// pointer also sees the finished list. The second load, under the mutex, keeps two threads from
// each making a list.
LLList* DispatchMemberTable::Members(bool create) {
  LLList* list = members_.load(std::memory_order_acquire);
  if (list || !create) return list;
  std::lock_guard lk(createMu_);
  list = members_.load();
  if (!list) {
    // Most objects hold a handful of members: a short first index saves a
    // 4 KiB block per object (the list grows as usual past it).
    list = LLListCreateSmall(nullptr, kShortMemberIndex);
    members_.store(list, std::memory_order_release);
  }
  return list;
}

// Made the same way as the members list and under the same mutex, but with the default index size.
LLList* DispatchMemberTable::Listeners(bool create) {
  LLList* list = listeners_.load(std::memory_order_acquire);
  if (list || !create) return list;
  std::lock_guard lk(createMu_);
  list = listeners_.load();
  if (!list) {
    list = LLListCreate(nullptr);
    listeners_.store(list, std::memory_order_release);
  }
  return list;
}

// Counts entries of the list, not visible members: entries marked deleted and expando values are
// included.
LONG QORMemberTableCount(DispatchMemberTable* table) {
  LLList* list = table ? table->Members(false) : nullptr;
  return list ? LLListCount(list) : 0;
}

// The deleted mark is ignored here, so a deleted expando is still returned while its id is
// registered. Hold the list lock during the call and for as long as the entry is used.
LLITEM* QORFindExpandoEntry(DispatchMemberTable* table, DISPID id) {
  if (!table || !QORIsMemberIdRange(id)) return nullptr;
  auto* item = static_cast<LLITEM*>(QORMemberIdFind(static_cast<DWORD>(id), table, QOR_TAG_LLITEM, sizeof(LLITEM)));
  if (!item || QOREntryKind(item) != QORENTRY_EXPANDO) return nullptr;
  return item;
}

// ---- registration and lookup ----

LONG CQORDispatchEx::RegisterMember(const WCHAR* name, CQORDispatchEx* object, DISPID id, DWORD kind,
                                    DWORD callKinds) {
  if (!object || !object->table()) return 1;
  DispatchMemberTable* table = object->table();
  if (!callKinds) callKinds = DefaultCallKinds(kind);
  LLList* list = table->Members(true);
  LLListGuard lock(list);
  LLITEM* item = nullptr;
  if (table->ordered) {
    // An ordered table always appends, so a repeated name gives a second entry and a null name is
    // stored as empty text. Position is what identifies the entry.
    item = LLListInsertWide(list, name ? name : u"", LLListCount(list), DispIdParam(id), ValueWord(kind),
                            QORENTRY_TYPE_ORDERED);
  } else {
    if (!name || !name[0]) return 1;
    // Clears whatever the name stood for: an expando name gives up its id and a value entry is
    // removed with its value. The answer is not needed, because the next call sets the entry by
    // key.
    PrepareReplace(table, list, FindName(list, name, false));
    item = LLListSetWideKey(list, name, DispIdParam(id), ValueWord(kind), LLCMP_CASE);
    if (item) item->type = QORENTRY_TYPE;
  }
  if (item) {
    // The parameter is now a plain number, so no destroy function may run on it.
    item->destroy = nullptr;
    item->userWord1 = callKinds;
  }
  return 1;
}

HRESULT CQORDispatchEx::LookupMember(CQORDispatchEx* object, const WCHAR* name, DISPID* id) {
  DispatchMemberTable* table = object ? object->table() : nullptr;
  LLList* list = table ? table->Members(false) : nullptr;
  if (!list) return DISP_E_UNKNOWNNAME;
  {
    LLListGuard lock(list);
    LONG position = -1;
    // In an ordered table a name that starts with a digit is taken as a position and is never
    // searched for as text. With five entries "2" finds the third, and "7" is unknown.
    if (table->ordered && name && name[0] >= u'0' && name[0] <= u'9') {
      uint64_t n = 0;
      // Stopping once n passes 0x7FFFFFFF keeps long digit strings from overflowing: n can grow by
      // one more digit at most, which fits in 64 bits and then fails the count test.
      for (const WCHAR* p = name; *p >= u'0' && *p <= u'9' && n <= 0x7FFFFFFF; ++p) n = n * 10 + (*p - u'0');
      if (n < static_cast<uint64_t>(LLListCount(list))) position = static_cast<LONG>(n);
    } else {
      position = FindName(list, name, table->ordered);
    }
    LLITEM* item = position >= 0 ? LLListGetItemRecord(list, position) : nullptr;
    // Value entries hold heap copies in their parameter: never an answer.
    if (item && !QOREntryDeleted(item) && QOREntryKind(item) != QORENTRY_VALUE) {
      if (id) *id = QOREntryDispId(item);
      return S_OK;
    }
  }
  if (id) *id = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}

// A plain test for the name in the list. Unlike LookupMember it also answers true for deleted
// entries and value entries, and it does not read digits as a position.
bool CQORDispatchEx::HasMember(CQORDispatchEx* object, const WCHAR* name) {
  DispatchMemberTable* table = object ? object->table() : nullptr;
  LLList* list = table ? table->Members(false) : nullptr;
  if (!list) return false;
  LLListGuard lock(list);
  return FindName(list, name, table->ordered) >= 0;
}

// ---- IDispatchEx name operations ----

namespace {

struct BuiltinName {
  const WCHAR* name;
  DISPID id;
  DWORD needs;  // 0: always; QORDISPEX_RESULTS: only with that flag; QORDISPEX_NODEFINE: skipped with it
};
// GetDispID goes through these before it asks the object's own lookup, so a built-in name wins
// over a registered member of the same name.
constexpr BuiltinName kBuiltins[] = {
    {u"Define", DISPID_QOR_DEFINE, QORDISPEX_NODEFINE},
    {u"Based", DISPID_QOR_BASED, QORDISPEX_NODEFINE},
    {u"QOROnReadyStateChange", DISPID_QOR_ONREADYSTATECHANGE, 0},
    {u"QORReadyState", DISPID_QOR_READYSTATE, 0},
    {u"Success", DISPID_QOR_SUCCESS, QORDISPEX_RESULTS},
    {u"Error", DISPID_QOR_ERROR, QORDISPEX_RESULTS},
    {u"ErrorCode", DISPID_QOR_ERRORCODE, QORDISPEX_RESULTS},
    {u"SystemErrorCode", DISPID_QOR_SYSTEMERRORCODE, QORDISPEX_RESULTS},
    {u"ErrorDescription", DISPID_QOR_ERRORDESCRIPTION, QORDISPEX_RESULTS},
};

}  // namespace

HRESULT CQORDispatchEx::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  // Only the first name is resolved, and with no flags: an unknown name is reported as such and
  // never creates an expando.
  return GetDispID(names[0], 0, ids);
}

HRESULT CQORDispatchEx::GetDispID(BSTR name, DWORD grfdex, DISPID* id) {
  if (!id) return E_POINTER;
  if (!lookup_ || !name) {
    *id = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  // A raw object has neither the built-in names nor expandos; the answer of its own lookup is
  // final.
  const bool raw = (flags_ & QORDISPEX_RAW) != 0;
  if (!raw) {
    if (!(flags_ & QORDISPEX_NAMES)) {
      *id = DISPID_UNKNOWN;
      return DISP_E_UNKNOWNNAME;
    }
    for (const BuiltinName& b : kBuiltins) {
      if (b.needs == QORDISPEX_NODEFINE && (flags_ & QORDISPEX_NODEFINE)) continue;
      if (b.needs == QORDISPEX_RESULTS && !(flags_ & QORDISPEX_RESULTS)) continue;
      if (WideEquals(name, b.name)) {
        *id = b.id;
        return S_OK;
      }
    }
  }
  HRESULT hr = lookup_(this, name, grfdex, id);
  // A new member is made only if the lookup said the name is unknown, the caller asked for it with
  // fdexNameEnsure and the name is not empty. Any other failure goes back unchanged.
  if (raw || hr != DISP_E_UNKNOWNNAME || !(grfdex & fdexNameEnsure) || !name[0]) return hr;

  // A new expando member (or a deleted one revived).
  DispatchMemberTable* table = this->table();
  LLList* list = table->Members(true);
  LLListGuard lock(list);
  LONG found = FindName(list, name, table->ordered);
  // Another caller may have made the member between the lookup and the lock:
  // its id stands (numbering it again would leave that caller a dead id).
  if (LLITEM* live = found >= 0 ? LLListGetItemRecord(list, found) : nullptr) {
    if (!QOREntryDeleted(live)) {
      if (const DWORD existing = ExpandoIdOf(table, live)) {
        *id = static_cast<DISPID>(existing);
        return S_OK;
      }
    }
  }
  // What is left here is a missing name, a deleted entry or one that owns no expando id. A
  // position of 0 or more means that the record is reused; -1 means that a new one is inserted.
  LONG position = PrepareReplace(table, list, found);
  LLITEM* item = nullptr;
  if (position >= 0) {
    item = LLListGetItemRecord(list, position);
  } else if (table->ordered) {
    item = LLListInsertWide(list, name, LLListCount(list), nullptr, ValueWord(QORENTRY_EXPANDO), QORENTRY_TYPE);
  } else {
    item = LLListSetWideKey(list, name, nullptr, ValueWord(QORENTRY_EXPANDO), LLCMP_CASE);
  }
  if (!item) {
    *id = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  // The id is registered under the entry's address with the table as owner; QORFindExpandoEntry
  // later needs both to find the entry again.
  const DWORD newId = QORMemberIdAdd(item, table);
  if (!newId) {
    *id = DISPID_UNKNOWN;
    return E_OUTOFMEMORY;
  }
  // Writing the plain kind also clears the deleted mark, which is what revives a deleted member.
  // It comes back under the new id, since PrepareReplace dropped the old one.
  item->value = ValueWord(QORENTRY_EXPANDO);
  item->param = IdParam(newId);
  item->type = QORENTRY_TYPE;
  item->destroy = nullptr;
  item->userWord1 = QORCALL_GET | QORCALL_PUT;
  *id = static_cast<DISPID>(newId);
  return S_OK;
}

HRESULT CQORDispatchEx::DeleteMemberByName(BSTR name, DWORD) {
  DispatchMemberTable* table = this->table();
  LLList* list = table ? table->Members(false) : nullptr;
  if (!list) return S_OK;
  LLListGuard lock(list);
  LONG position = FindName(list, name, table->ordered);
  // The entry is only marked, not removed. Enumeration and ordered tables use positions as ids,
  // and removing an entry would shift those after it. A name that is not found still answers S_OK.
  if (LLITEM* item = position >= 0 ? LLListGetItemRecord(list, position) : nullptr)
    item->value = ValueWord(QOREntryValueWord(item) | QORENTRY_DELETED);
  return S_OK;
}

HRESULT CQORDispatchEx::DeleteMemberByDispID(DISPID id) {
  DispatchMemberTable* table = this->table();
  LLList* list = table ? table->Members(false) : nullptr;
  if (!list) return S_OK;
  LLListGuard lock(list);
  // Only expandos are found by id; the id of a registered member changes nothing and still answers
  // S_OK.
  if (LLITEM* item = QORFindExpandoEntry(table, id))
    item->value = ValueWord(QOREntryValueWord(item) | QORENTRY_DELETED);
  return S_OK;
}

HRESULT CQORDispatchEx::GetNextDispID(DWORD, DISPID id, DISPID* next) {
  if (!next) return E_POINTER;
  *next = DISPID_UNKNOWN;
  LLList* list = table() ? table()->Members(false) : nullptr;
  if (!list) return S_FALSE;
  LLListGuard lock(list);
  const LONG count = LLListCount(list);
  // Ids in this enumeration are list positions, not the ids that GetDispID gives. DISPID_STARTENUM
  // is -1, so the first call begins at 0. The 64-bit counter keeps id + 1 from overflowing at
  // 0x7FFFFFFF.
  for (int64_t position = static_cast<int64_t>(id) + 1; position < count; ++position) {
    if (position < 0) continue;
    LLITEM* item = LLListGetItemRecord(list, static_cast<LONG>(position));
    if (!item || QOREntryDeleted(item)) continue;
    // Tests bits of the value word: expando name entries hold 0 and are passed over, while expando
    // value entries hold 8 and are answered.
    if (QOREntryValueWord(item) & (0x2 | 0x8)) {
      *next = static_cast<DISPID>(position);
      return S_OK;
    }
  }
  return S_FALSE;
}

HRESULT CQORDispatchEx::GetMemberName(DISPID id, BSTR* name) {
  if (!name) return E_POINTER;
  *name = nullptr;
  LLList* list = table() ? table()->Members(false) : nullptr;
  if (!list || id < 0) return DISP_E_UNKNOWNNAME;
  LLListGuard lock(list);
  // The id is a position as answered by GetNextDispID, so it names the right entry only while no
  // entry has been removed or inserted before it.
  LLITEM* item = LLListGetItemRecord(list, id);
  if (!item || QOREntryDeleted(item) || !item->data) return DISP_E_UNKNOWNNAME;
  *name = SysAllocString(static_cast<const WCHAR*>(item->data));
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT CQORDispatchEx::GetMemberProperties(DISPID id, DWORD fetchMask, DWORD* properties) {
  if (!properties) return E_POINTER;
  *properties = 0;
  // The branches below run from fixed id ranges to table searches and the first match decides, so
  // their order matters. The scope and whole-object cases at the end are tried only when nothing
  // matched.
  DWORD kinds = 0;
  bool known = false;
  // Deferred members all have registry ids: asked about any other id, the
  // table answers the same before they are made (no member of it matches).
  DispatchMemberTable* table =
      HasPendingMembers() && !QORIsMemberIdRange(id) ? table_.get() : this->table();
  if (id >= DISPID_QOR_FORWARDED_BASE) {
    kinds = QORCALL_METHOD;
    known = true;
  } else if (!(flags_ & QORDISPEX_RAW) && (flags_ & QORDISPEX_NAMES) &&
             (id == DISPID_QOR_DEFINE || id == DISPID_QOR_BASED) && !(flags_ & QORDISPEX_NODEFINE)) {
    kinds = id == DISPID_QOR_DEFINE ? QORCALL_METHOD : QORCALL_GET;
    known = true;
  } else if (!(flags_ & QORDISPEX_RAW) &&
             (id == DISPID_QOR_ONREADYSTATECHANGE || id == DISPID_QOR_READYSTATE ||
              ((flags_ & QORDISPEX_RESULTS) && id >= DISPID_QOR_SUCCESS && id <= DISPID_QOR_ERRORDESCRIPTION &&
               (id - DISPID_QOR_SUCCESS) % 0x10 == 0))) {
    // The result ids lie 0x10 apart, starting at DISPID_QOR_SUCCESS: that id plus 0x10 is
    // accepted, while plus 0x18 leaves a remainder of 8 and is not.
    kinds = QORCALL_GET | QORCALL_PUT;
    known = true;
  } else if (!(flags_ & QORDISPEX_RAW) && table && table->Members(false) && [&] {
               LLListGuard lock(table->Members(false));
               return QORFindExpandoEntry(table, id) != nullptr;
             }()) {
    kinds = QORCALL_GET | QORCALL_PUT;
    known = true;
  } else if (IsDispatchObjectNamed(this, u"QORReturn") && QORIsMemberIdRange(id) &&
             QORMemberIdFind(static_cast<DWORD>(id), table, QOR_TAG_RETURNDATA, sizeof(QORRETURNDATA))) {
    // Values of a return object can be read but not written.
    kinds = QORCALL_GET;
    known = true;
  } else if (LLList* list = table ? table->Members(false) : nullptr) {
    // The name is copied under the lock, so the comparison with the form rows can run after the
    // lock is released.
    std::u16string member;
    {
      LLListGuard lock(list);
      for (LLITEM* item = list->head; item; item = item->next) {
        DWORD kind = QOREntryKind(item);
        if (QOREntryDeleted(item) || (kind != QORMEMBER_METHOD && kind != QORMEMBER_PROPERTY)) continue;
        if (QOREntryDispId(item) != id) continue;
        // A stored 0 means that no call kinds were recorded, so they follow from the kind.
        kinds = item->userWord1 ? item->userWord1 : DefaultCallKinds(kind);
        member = item->data ? static_cast<const WCHAR*>(item->data) : u"";
        known = true;
        break;
      }
    }
    if (known && name_) {
      for (const FormRow& row : kFormRows)
        if (WideEquals(name_, row.object) && member == row.member) kinds = row.callKinds;
    }
  }
  if (!known && IsDispatchObjectNamed(this, u"QORHSObjectScope") && instanceData_) {
    // A scope answers with the forms of the object it wraps.
    const auto* scope = static_cast<const QORObjectScopeData*>(instanceData_);
    // The wrapped object's answer is passed on as it is, failures included. If the object cannot
    // be obtained, the checks below go on for the scope itself.
    if (IDispatchEx* wrapped = scope->wrapped ? GITGetDispatchEx(scope->wrapped) : nullptr) {
      const HRESULT hr = wrapped->GetMemberProperties(id, fetchMask, properties);
      wrapped->Release();
      return hr;
    }
  }
  if (!known && id == DISPID_VALUE) {
    // Objects without names are called or constructed as a whole.
    kinds = (!(flags_ & QORDISPEX_NAMES) && !(flags_ & QORDISPEX_RAW)) ? (QORCALL_METHOD | QORCALL_CONSTRUCT) : 0;
    known = true;
  }
  if (!known) return DISP_E_MEMBERNOTFOUND;
  // A zero fetchMask asks for all the properties; any other value keeps just the bits it names.
  DWORD p = ToFdex(kinds);
  *properties = fetchMask ? (p & fetchMask) : p;
  return S_OK;
}

// ---- expando values ----

WCHAR* QORMakeExpandoKey(CQORDispatchEx* object, const WCHAR* member) {
  // The table's keyId is written as eight hexadecimal digits: for an object named Foo with keyId
  // 0x2A, the member title gets the key QORHS.Foo.0000002A.title. Without a table the digits are
  // all zero, and without a name that part is empty.
  char id[16];
  std::snprintf(id, sizeof id, "%08X", object && object->table() ? object->table()->keyId : 0u);
  const WCHAR* name = object && object->name() ? object->name() : u"";
  std::u16string key = u"QORHS.";
  key += name;
  key += u'.';
  for (const char* p = id; *p; ++p) key += static_cast<WCHAR>(*p);
  key += u'.';
  if (member) key += member;
  WCHAR* out = HeapAllocWide(key.size());
  std::memcpy(out, key.data(), key.size() * sizeof(WCHAR));
  return out;
}

bool CQORDispatchEx::GetMemberValue(DispatchMemberTable* table, const WCHAR* key, VARIANT* out, DWORD* cookie) {
  // The cookie stays at -1 unless the value is an object held by cookie, so a caller can tell the
  // two apart even when the result is true.
  if (cookie) *cookie = static_cast<DWORD>(-1);
  if (out) VariantInit(out);
  LLList* list = table ? table->Members(false) : nullptr;
  if (!list || !key || !key[0]) return false;
  DWORD stored = 0;
  {
    LLListGuard lock(list);
    LONG position = FindName(list, key, table->ordered);
    LLITEM* item = position >= 0 ? LLListGetItemRecord(list, position) : nullptr;
    if (!item || QOREntryKind(item) != QORENTRY_VALUE || !item->param) return false;
    auto* holder = static_cast<VariantHolder*>(item->param);
    // A holder with a cookie stands for an object, and only the number is taken under the lock.
    // Other values are copied here, because the holder may be freed once the lock is released.
    if (holder->cookie) stored = holder->cookie;
    else if (out) VariantCopy(out, &holder->value);
  }
  if (stored) {
    // Rebuilt outside the lock: the table may be called from another thread.
    IDispatch* dispatch = GITGetDispatch(stored);
    if (out) {
      if (dispatch) {
        out->vt = VT_DISPATCH;
        out->pdispVal = dispatch;
        dispatch = nullptr;
      } else {
        // The value exists but its object can no longer be obtained: script gets null and the
        // function still answers true.
        out->vt = VT_NULL;
      }
    }
    // Still set only when the caller passed no out; otherwise the reference has moved to the
    // variant, which the caller must clear.
    if (dispatch) dispatch->Release();
    if (cookie) *cookie = stored;
  }
  return true;
}

void SetNamedVariant(const WCHAR* key, DispatchMemberTable* table, const VARIANT* value) {
  if (!table || !key || !key[0]) return;
  VARIANT copy;
  VariantInit(&copy);
  // A bitwise copy that owns nothing, so it must not be cleared: strings and objects in it still
  // belong to the caller. A null value is stored as an empty variant.
  if (value) copy = *value;
  VariantHolder* holder = VariantDupHeap(copy);
  LLList* list = table->Members(true);
  LLListGuard lock(list);
  LONG position = FindName(list, key, table->ordered);
  if (position >= 0) {
    // An expando name entry under the same text gives up its id first.
    if (LLITEM* old = LLListGetItemRecord(list, position))
      if (DWORD id = ExpandoIdOf(table, old)) QORMemberIdRemove(id);
    // The old entry is removed instead of overwritten, so its value goes with it. In an ordered
    // table the new entry therefore lands at the end and later positions move down by one.
    LLListRemoveAt(list, position);
  }
  LLITEM* item = table->ordered
                     ? LLListInsertWide(list, key, LLListCount(list), holder, ValueWord(QORENTRY_VALUE), QORENTRY_TYPE)
                     : LLListSetWideKey(list, key, holder, ValueWord(QORENTRY_VALUE), LLCMP_CASE);
  if (!item) {
    // No entry took the holder over, so it is freed here.
    VariantHolderFree(holder);
    return;
  }
  item->type = QORENTRY_TYPE;
  // From here on the list owns the holder and frees it with the entry.
  item->destroy = LLItemDestroyVariantHolder;
  item->userWord1 = 0;
}

// ---- event and interface members ----

LONG QORRegisterEventMembers(CQORDispatchEx* object) {
  // These are ordinary registered members and appear in the table like any others. Calling this
  // twice sets the same entries again in a keyed table, but appends a second set in an ordered
  // one.
  CQORDispatchEx::RegisterMember(u"RegisterEvent", object, DISPID_QOR_REGISTEREVENT, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"AddEventListener", object, DISPID_QOR_ADDEVENTLISTENER, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"RemoveEventListener", object, DISPID_QOR_REMOVEEVENTLISTENER, QORMEMBER_METHOD);
  CQORDispatchEx::RegisterMember(u"FireEvent", object, DISPID_QOR_FIREEVENT, QORMEMBER_METHOD);
  return 1;
}

LONG QORRegisterInterfaceMember(CQORDispatchEx* object) {
  // Kept apart from the event members, so an object can offer either set without the other.
  CQORDispatchEx::RegisterMember(u"RegisterInterface", object, DISPID_QOR_REGISTERINTERFACE, QORMEMBER_METHOD);
  return 1;
}
