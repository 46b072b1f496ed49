// The list script classes (see list_object.h).
#include "script/list_object.h"

#include "core/list.h"
#include "core/variant.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"
#include "script/variant_bridge.h"

#include <plat/clock.h>
#include <plat/heap.h>
#include <plat/sync.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kInstanceFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
constexpr std::size_t kKeyMax = 511;  // characters of a key text; longer ones are cut

// One per script object: Invoke creates it in the constructing callback and frees it in the
// destroying one. binary follows from the object's name at creation; caseSensitive stays 0 until
// Construct reads the script argument.
struct ListInstance {
  LLList* list = nullptr;
  DWORD binary = 0;         // 1 for a QORBinaryList
  DWORD caseSensitive = 0;  // key comparisons are case-sensitive when 1
};

// Item identifiers are numbers from one process-wide counter, so the text an
// add returns names that item alone and never shows an address.
std::atomic<DWORD> g_nextItemId{0};
// fetch_add returns the old value, so adding 1 gives this caller its own number without a lock.
// When the counter wraps, 0xFFFFFFFF + 1 is 0; the loop skips that and takes 1.
DWORD NewItemId() {
  DWORD id;
  do id = g_nextItemId.fetch_add(1) + 1;
  while (id == 0);
  return id;
}

ListInstance* Instance(CQORDispatchEx* object) { return static_cast<ListInstance*>(object->instanceData()); }

// Exact, case-sensitive comparison. A name that is only a prefix fails, because the loop stops at
// its terminator while the other text still has a character.
bool SameName(const WCHAR* a, const char16_t* b) {
  if (a == nullptr) return false;
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

// "%x" of a number as UTF-16 into a buffer of at least 9 characters.
void HexText(DWORD value, WCHAR* out) {
  // A 32-bit value has at most 8 hex digits, which with the terminator gives the 9 characters
  // asked for: 255 becomes "ff", 0xFFFFFFFF becomes "ffffffff".
  char narrow[16];
  std::snprintf(narrow, sizeof narrow, "%x", value);
  std::size_t i = 0;
  for (; narrow[i] != 0; ++i) out[i] = static_cast<WCHAR>(narrow[i]);
  out[i] = 0;
}

// Used for lookups and keyed inserts alike. A binary search only works when it compares the way
// the entries were ordered, so both must take their options from here.
DWORD CompareOptions(const ListInstance* inst) { return inst->caseSensitive ? LLCMP_CASE : 0; }

// The key text of a script value: a text as it is (cut at 511 characters), a
// number in lowercase hexadecimal, anything else empty.
void KeyOf(const VARIANT& v, WCHAR (&key)[kKeyMax + 1]) {
  // Set first so that a value of an unsupported type leaves an empty text, which AddOrChange
  // rejects as a key.
  key[0] = 0;
  if (v.vt == VT_BSTR) {
    // A null BSTR counts as an empty text.
    const UINT n = v.bstrVal != nullptr ? SysStringLen(v.bstrVal) : 0;
    // The cut leaves key[511] for the terminator. Two texts that differ only after their first 511
    // characters therefore give the same key.
    const std::size_t take = n < kKeyMax ? n : kKeyMax;
    std::size_t i = 0;
    // A text holding a NUL ends there, as the list compares terminated texts.
    for (; i < take && v.bstrVal[i] != 0; ++i) key[i] = v.bstrVal[i];
    key[i] = 0;
  } else if (IsNumericVariantType(v.vt)) {
    // 26 gives "1a", so the number 26 and the text "1a" are the same key; -1 gives "ffffffff".
    HexText(static_cast<DWORD>(VariantToInt(v)), key);
  }
}

// The position a script value names: a text is looked up (keys of a
// QORBinaryList by binary search, identifiers of a QORList one by one), a
// number is the position; anything else -1.
LONG PositionOf(const ListInstance* inst, const VARIANT& v) {
  // A text is never read as a position. In a QORList the text "10" looks for the item whose
  // identifier is hexadecimal 10 (16), while the number 10 means position 10.
  if (v.vt == VT_BSTR) {
    WCHAR key[kKeyMax + 1];
    KeyOf(v, key);
    return inst->binary ? LLListFindWideKey(inst->list, key, CompareOptions(inst))
                        : LLListFindWide(inst->list, key, CompareOptions(inst));
  }
  // Negative numbers pass through unchanged, so callers must test for position >= 0 before using
  // the result.
  if (IsNumericVariantType(v.vt)) return VariantToInt(v);
  return -1;
}

CQORDispatchEx* NewResult(CQORDispatchEx* object, bool success) {
  CQORDispatchEx* r = QORCreateReturnObject(object->owner(), success ? 1 : 0, 1, 0, QORRESULT_NONZERO);
  return r;
}

// Passes the caller's reference on to the result without adding one, so the caller must not
// release the object afterwards. With a null object the result keeps what it held, which is empty
// after the VariantInit in Invoke.
void Hand(CQORDispatchEx* made, VARIANT* result) {
  if (made == nullptr) return;
  result->vt = VT_DISPATCH;
  result->pdispVal = static_cast<IDispatchEx*>(made);
}

// Copies the values into the item, the last script argument first (the
// DISPPARAMS order). args points at the first value in DISPPARAMS order.
void StoreValues(LLITEM* item, const VARIANT* args, UINT count) {
  // The old values go first, since they may own strings or object references that would leak if
  // the slots were simply overwritten.
  for (LONG i = 0; i < item->variantCount && i < LLITEM_VARIANTS; ++i) VariantClear(&item->variants[i]);
  item->variantCount = 0;
  for (UINT i = 0; i < count; ++i) {
    // VariantCopy clears its destination before copying, so the slot must already be a valid
    // variant. The caller keeps count within LLITEM_VARIANTS; it is not tested here.
    VariantInit(&item->variants[i]);
    VariantCopy(&item->variants[i], const_cast<VARIANT*>(&args[i]));
  }
  item->variantCount = static_cast<LONG>(count);
}

// For an item that no list has taken. The item's data is freed before the block that points to it.
void FreeLooseItem(LLITEM* item) {
  LLItemFreeData(item, nullptr, TRUE);
  HeapFree(GetProcessHeap(), 0, item);
}

// Reads the count and sequence straight from the list, so the caller must hold the list lock.
void AddItemDetails(CQORDispatchEx* r, const ListInstance* inst, const LLITEM* item) {
  // Items of a keyed list have no fixed position.
  QORReturnAddUInt(r, u"Index", inst->binary ? 0xFFFFFFFFu : static_cast<ULONG>(item->position));
  QORReturnAddHex(static_cast<DWORD>(item->userValue), r, u"Id", u"");
  QORReturnAddUInt(r, u"Length", static_cast<ULONG>(inst->list->count));
  QORReturnAddUInt(r, u"Sequence", static_cast<ULONG>(inst->list->sequence));
}

// AddToken, AddFirst, AddLast, Insert and Change.
HRESULT AddOrChange(CQORDispatchEx* object, ListInstance* inst, DISPID id, DISPPARAMS* params, VARIANT* result) {
  // The guard below covers the whole function because stored points at a record in the list, which
  // another thread could otherwise remove before its details are read.
  const UINT argc = QORHSArgCount(params);
  LLListGuard lock(inst->list);
  LLList* list = inst->list;
  // The script arguments in DISPPARAMS order: rgvarg[argc - 1] is the first.
  const VARIANT* args = argc > 0 ? params->rgvarg + params->cNamedArgs : nullptr;
  UINT valueCount = argc;
  LONG position = -1;
  WCHAR key[kKeyMax + 1] = {0};
  // The first script argument is the key and the rest are values. AddToken("a", 1, 2) has argc 3:
  // args[2] is "a", valueCount becomes 2, and args[0] and args[1] hold 2 and 1.
  if (inst->binary) {
    // The key decides an item's place in a keyed list, so a position chosen by the script has no
    // meaning.
    if (id == DISPID_QORLIST_INSERT) return DISP_E_TYPEMISMATCH;
    if (argc == 0) return DISP_E_BADPARAMCOUNT;
    KeyOf(args[argc - 1], key);
    if (key[0] == 0) return DISP_E_TYPEMISMATCH;
    // The argument was turned into a key, so a number here is hexadecimal key text, whereas Get
    // and Remove take a number as a position.
    if (id == DISPID_QORLIST_CHANGE) position = LLListFindWideKey(list, key, CompareOptions(inst));
    valueCount = argc - 1;
  } else if (id == DISPID_QORLIST_INSERT || id == DISPID_QORLIST_CHANGE) {
    if (argc == 0) return DISP_E_BADPARAMCOUNT;
    position = PositionOf(inst, args[argc - 1]);
    valueCount = argc - 1;
  }
  // Tested after the key or position is taken off, so a call with nothing else fails. The upper
  // limit keeps StoreValues inside the item's fixed array.
  if (valueCount == 0 || valueCount > LLITEM_VARIANTS) return DISP_E_BADPARAMCOUNT;

  LLITEM* stored = nullptr;
  if (id == DISPID_QORLIST_CHANGE) {
    // If nothing is found, stored stays null and the script gets a result object reporting
    // failure, not an error code.
    LLITEM* existing = position >= 0 ? LLListGetItemRecord(list, position) : nullptr;
    if (existing != nullptr) {
      // The key does not change, so the record can be rewritten where it stands without upsetting
      // the order. No list function is called on this path, so the tick is set by hand.
      if (inst->binary) {
        StoreValues(existing, args, valueCount);
        existing->tick = GetTickCount();
        stored = existing;
      } else {
        // Same record: the identifier stays; the data is written again.
        WCHAR ident[12];
        HexText(static_cast<DWORD>(existing->userValue), ident);
        stored = LLListChangeWide(list, ident, position, existing);
        if (stored != nullptr) StoreValues(stored, args, valueCount);
      }
    }
  } else {
    LLITEM* item = LLItemNew();
    // The number is kept in the item, and its hex text becomes the entry's text in an unkeyed
    // list, which is what PositionOf later searches for.
    item->userValue = NewItemId();
    StoreValues(item, args, valueCount);
    if (inst->binary) {
      stored = LLListSetWideKey(list, key, nullptr, nullptr, CompareOptions(inst), item);
    } else {
      WCHAR ident[12];
      HexText(static_cast<DWORD>(item->userValue), ident);
      // Stays -1 when there is no usable place. Insert accepts the end as well: with 3 items, 0 to
      // 3 are valid and 4 fails, as does an identifier that was not found.
      LONG at = -1;
      if (id == DISPID_QORLIST_ADDFIRST) at = 0;
      else if (id == DISPID_QORLIST_ADDLAST) at = list->count;
      else if (position >= 0 && position <= list->count) at = position;
      if (at >= 0) stored = LLListInsertWide(list, ident, at, nullptr, nullptr, 0, item);
    }
    // The list did not take the item, so it still belongs to this function.
    if (stored == nullptr) FreeLooseItem(item);
  }
  // The list has already been changed by now; a script that ignores the answer only skips building
  // it.
  if (result == nullptr) return S_OK;
  CQORDispatchEx* r = NewResult(object, stored != nullptr);
  if (stored != nullptr) AddItemDetails(r, inst, stored);
  Hand(r, result);
  return S_OK;
}

// The details of one item that Get answers: its token (keyed lists), place,
// identifier, list length and sequence, reference count, tick and values.
void QORListTokenInfo(CQORDispatchEx* r, const ListInstance* inst, const LLITEM* item, LONG position) {
  if (inst->binary) QORReturnAddBSTR(r, u"Token", static_cast<const WCHAR*>(item->data));
  QORReturnAddUInt(r, u"Index", static_cast<ULONG>(position));
  QORReturnAddHex(static_cast<DWORD>(item->userValue), r, u"Id", u"");
  QORReturnAddUInt(r, u"Length", static_cast<ULONG>(inst->list->count));
  QORReturnAddUInt(r, u"Sequence", static_cast<ULONG>(inst->list->sequence));
  QORReturnAddInt(r, u"RefCount", item->userCounter);
  QORReturnAddUInt(r, u"TickCount", item->tick);
  const LONG n = item->variantCount < LLITEM_VARIANTS ? item->variantCount : LLITEM_VARIANTS;
  QORReturnAddInt(r, u"ParamCount", n);
  for (LONG i = 0; i < n; ++i) {
    char narrow[16];
    std::snprintf(narrow, sizeof narrow, "Param%d", static_cast<int>(i + 1));
    WCHAR name[16];
    std::size_t k = 0;
    for (; narrow[k] != 0; ++k) name[k] = static_cast<WCHAR>(narrow[k]);
    name[k] = 0;
    // Stored last argument first: Param1 is the last slot in use.
    QORReturnAddVariant(r, name, &item->variants[n - 1 - i]);
  }
}

HRESULT Get(CQORDispatchEx* object, ListInstance* inst, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 1) return DISP_E_BADPARAMCOUNT;
  // Lookup, record and answer share one lock, so the position cannot shift and the record cannot
  // go away in between.
  LLListGuard lock(inst->list);
  // Arguments are stored in reverse with named ones in front, so the last slot is the script's
  // first argument.
  const VARIANT& arg = params->rgvarg[params->cArgs - 1];
  const LONG position = PositionOf(inst, arg);
  const LLITEM* item = position >= 0 ? LLListGetItemRecord(inst->list, position) : nullptr;
  if (result == nullptr) return S_OK;
  CQORDispatchEx* r = NewResult(object, item != nullptr);
  if (item != nullptr) QORListTokenInfo(r, inst, item, position);
  Hand(r, result);
  return S_OK;
}

HRESULT Remove(CQORDispatchEx* object, ListInstance* inst, DISPPARAMS* params, VARIANT* result) {
  if (QORHSArgCount(params) != 1) return DISP_E_BADPARAMCOUNT;
  // Only this number leaves the locked block, so the answer can be built after the lock is
  // released. It stays 0 when nothing matches, which reports failure.
  LONG removed = 0;
  {
    LLListGuard lock(inst->list);
    const LONG position = PositionOf(inst, params->rgvarg[params->cArgs - 1]);
    if (position >= 0) removed = LLListRemoveAt(inst->list, position);
  }
  if (result != nullptr) Hand(NewResult(object, removed != 0), result);
  return S_OK;
}

HRESULT ClearAll(CQORDispatchEx* object, ListInstance* inst, VARIANT* result) {
  bool empty;
  {
    LLListGuard lock(inst->list);
    LLListClear(inst->list, FALSE);
    // Success means that the list really counts zero items, read before another thread can add
    // one.
    empty = inst->list->count == 0;
  }
  if (result != nullptr) Hand(NewResult(object, empty), result);
  return S_OK;
}

// Runs for each new object and maps names to the identifiers that Invoke switches on. A name added
// here also needs a case there, or calling it answers member not found.
void RegisterMembers(CQORDispatchEx* made, bool binary) {
  struct Member {
    const char16_t* name;
    DISPID id;
    DWORD kind;
  };
  static const Member kMembers[] = {
      {u"Lock", DISPID_QORLIST_LOCK, QORMEMBER_METHOD},
      {u"TryLock", DISPID_QORLIST_TRYLOCK, QORMEMBER_METHOD},
      {u"Release", DISPID_QORLIST_RELEASE, QORMEMBER_METHOD},
      {u"AddFirst", DISPID_QORLIST_ADDFIRST, QORMEMBER_METHOD},
      {u"AddLast", DISPID_QORLIST_ADDLAST, QORMEMBER_METHOD},
      {u"Insert", DISPID_QORLIST_INSERT, QORMEMBER_METHOD},
      {u"Change", DISPID_QORLIST_CHANGE, QORMEMBER_METHOD},
      {u"Join", DISPID_QORLIST_JOIN, QORMEMBER_METHOD},
      {u"Get", DISPID_QORLIST_GET, QORMEMBER_METHOD},
      {u"Find", DISPID_QORLIST_FIND, QORMEMBER_METHOD},
      {u"Remove", DISPID_QORLIST_REMOVE, QORMEMBER_METHOD},
      {u"ClearAll", DISPID_QORLIST_CLEARALL, QORMEMBER_METHOD},
      {u"Length", DISPID_QORLIST_LENGTH, QORMEMBER_PROPERTY},
      {u"Sequence", DISPID_QORLIST_SEQUENCE, QORMEMBER_PROPERTY},
      {u"IncRefCounter", DISPID_QORLIST_INCREFCOUNTER, QORMEMBER_METHOD},
      {u"DecRefCounter", DISPID_QORLIST_DECREFCOUNTER, QORMEMBER_METHOD},
      {u"RefCounter", DISPID_QORLIST_REFCOUNTER, QORMEMBER_METHOD},
  };
  for (const Member& m : kMembers) CQORDispatchEx::RegisterMember(m.name, made, m.id, m.kind);
  // Shares the identifier of AddFirst, because AddOrChange ignores first and last in a keyed list.
  if (binary) CQORDispatchEx::RegisterMember(u"AddToken", made, DISPID_QORLIST_ADDFIRST, QORMEMBER_METHOD);
}

HRESULT Construct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  // The new object takes this object's name, and that name decides in Invoke whether its list is
  // keyed.
  CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), QORList::LookupName,
                                             QORList::Invoke, kInstanceFlags);
  if (made == nullptr || Instance(made) == nullptr) {
    if (made != nullptr) made->Release();
    // Failing to create the object gives the script a null value, not an error.
    if (result != nullptr) result->vt = VT_NULL;
    return S_OK;
  }
  const UINT argc = QORHSArgCount(params);
  if (argc > 1) {
    // The object already exists when the arguments are counted, so this way out has to release it.
    made->Release();
    return DISP_E_BADPARAMCOUNT;
  }
  ListInstance* inst = Instance(made);
  // With no argument the comparison ignores case. This is set before the script can reach the
  // object and nowhere else, so the ordering rule stays the same for the life of the list.
  inst->caseSensitive = argc == 1 && VariantToBool(params->rgvarg[params->cArgs - 1]) ? 1 : 0;
  RegisterMembers(made, inst->binary != 0);
  CQORDispatchEx::SetSuccess(made);
  if (result != nullptr) {
    Hand(made, result);
  } else {
    // Nobody takes the reference, so it is dropped here.
    made->Release();
  }
  return S_OK;
}

bool IsMethod(WORD flags) { return (flags & DISPATCH_METHOD) != 0; }
// A get combined with a method call still passes; only flags that include an assignment are
// refused.
bool IsGetOnly(WORD flags) {
  return (flags & DISPATCH_PROPERTYGET) != 0 && (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) == 0;
}

}  // namespace

namespace QORList {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  // Comes before every return so that the caller never reads an uninitialised result.
  if (result != nullptr) VariantInit(result);
  // The callback states are tested before flags and id, because such calls concern the object's
  // lifetime and not a member.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    auto* inst = new ListInstance;
    inst->list = LLListCreate(nullptr);
    // Every name other than exactly QORList gives a keyed list.
    inst->binary = SameName(object->name(), u"QORList") ? 0 : 1;
    object->setInstanceData(inst);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) {
    if (ListInstance* inst = Instance(object)) {
      // Detached before deletion, so a call that arrives while the stored values are being
      // released finds no instance and is turned away.
      object->setInstanceData(nullptr);
      LLListDelete(inst->list);
      delete inst;
    }
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) return Construct(object, params, result);
  ListInstance* inst = Instance(object);
  if (inst == nullptr) return DISP_E_MEMBERNOTFOUND;

  switch (id) {
    case DISPID_QORLIST_LENGTH:
    case DISPID_QORLIST_SEQUENCE:
      // The two properties are handled before the method test below, which would refuse a plain
      // property read.
      if (!IsGetOnly(flags)) return DISP_E_MEMBERNOTFOUND;
      if (result != nullptr) {
        VariantSetUInt(result, static_cast<ULONG>(id == DISPID_QORLIST_LENGTH ? LLListCount(inst->list)
                                                                              : LLListSequence(inst->list)));
      }
      return S_OK;
    default: break;
  }
  if (!IsMethod(flags)) return DISP_E_MEMBERNOTFOUND;
  switch (id) {
    case DISPID_QORLIST_LOCK:
      // The lock stays held after this call returns, until the same thread calls Release. That
      // thread can still use the other methods, as a critical section may be entered again by its
      // owner.
      LLListLock(inst->list);
      return S_OK;
    case DISPID_QORLIST_TRYLOCK:
      // The attempt is made even when the script ignores the answer, so a successful one still
      // needs its Release.
      if (const BOOL entered = LLListTryLock(inst->list); result != nullptr) VariantSetBool(result, entered);
      return S_OK;
    case DISPID_QORLIST_RELEASE:
      // An unbalanced Release from script leaves a lock it does not hold alone.
      if (plat::IsCriticalSectionOwned(LLListGetLock(inst->list))) LLListUnlock(inst->list);
      return S_OK;
    case DISPID_QORLIST_ADDFIRST:
    case DISPID_QORLIST_ADDLAST:
    case DISPID_QORLIST_INSERT:
    case DISPID_QORLIST_CHANGE:
      return AddOrChange(object, inst, id, params, result);
    case DISPID_QORLIST_GET: return Get(object, inst, params, result);
    case DISPID_QORLIST_REMOVE: return Remove(object, inst, params, result);
    case DISPID_QORLIST_CLEARALL: return ClearAll(object, inst, result);
    default: return DISP_E_MEMBERNOTFOUND;  // Join, Find and the counters only resolve
  }
}

}  // namespace QORList

// Construct gives these same two callbacks to each object it makes, so Invoke serves construction
// requests as well as calls on finished lists.
void QORListInstallClass() { QORHSSetClassCallbacks(u"QORList", QORList::LookupName, QORList::Invoke); }
