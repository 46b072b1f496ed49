// Result objects, argument lists and the argument builder.
#include "script/return_data.h"

#include "core/heap.h"
#include "core/lock.h"
#include "core/variant.h"
#include "script/member_table.h"
#include "script/variant_bridge.h"

#include <plat/heap.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Builds the result objects and argument lists that carry values between native code and script. A
// value added to a result object moves into a heap record whose member id doubles as its DISPID;
// the object's table maps the name to that id, and Invoke maps the id back to the record and
// copies the value out. Argument lists hold heap VARIANTs under the list's lock and can be turned
// into a SAFEARRAY. New values pass through AddValue or InsertItem, which own the VARIANT from
// then on, even on failure. The builder checks typed values against a letter string before it
// allocates anything.
QORRETURNDATA* FindRecord(DispatchMemberTable* table, DWORD id) {
  return static_cast<QORRETURNDATA*>(QORMemberIdFind(id, table, QOR_TAG_RETURNDATA, sizeof(QORRETURNDATA)));
}

// Accepts a record whose id was never assigned (0), which is how AddValue backs out. The id is
// withdrawn before the value is cleared, because clearing can release an object and so run other
// code while the record is half gone.
void FreeRecord(QORRETURNDATA* record) {
  if (!record) return;
  if (record->id) QORMemberIdRemove(record->id);
  QORRecordUnstamp(record);
  VariantClear(&record->value);
  if (record->userData) record->userData->Release();
  HeapFree(GetProcessHeap(), 0, record);
}

// Takes ownership of *value (left empty).
LONG AddValue(CQORDispatchEx* object, const WCHAR* name, VARIANT* value) {
  // Callers hand the value over and do not look at it again, so it has to be cleared here even
  // when there is no object to hold it.
  if (!object || !object->table()) {
    VariantClear(value);
    return 0;
  }
  DispatchMemberTable* table = object->table();
  auto* record = static_cast<QORRETURNDATA*>(HeapAllocZero(sizeof(QORRETURNDATA)));
  QORRecordStamp(record, QOR_TAG_RETURNDATA, nullptr, sizeof(QORRETURNDATA));
  record->value = *value;
  // The VARIANT was moved bit by bit, not duplicated, so the source is reset; otherwise a later
  // VariantClear on it would free the same string or array twice.
  VariantInit(value);
  record->id = QORMemberIdAdd(record, table);
  if (!record->id) {
    FreeRecord(record);
    return 0;
  }
  // A keyed table replaces a value of the same name: its record goes now.
  QORRETURNDATA* replaced = nullptr;
  // The old id is looked up before RegisterMember points the name at the new one, and the old
  // record is freed only afterwards, so the name does not lead to a freed record in between. A
  // member whose DISPID lies outside the member id range has no record here and is simply
  // replaced.
  if (!table->ordered && name && name[0]) {
    DISPID old = DISPID_UNKNOWN;
    if (SUCCEEDED(CQORDispatchEx::LookupMember(object, name, &old)) && QORIsMemberIdRange(old))
      replaced = FindRecord(table, static_cast<DWORD>(old));
  }
  CQORDispatchEx::RegisterMember(name, object, static_cast<DISPID>(record->id), QORMEMBER_METHOD, QORCALL_GET);
  if (replaced) FreeRecord(replaced);
  return 1;
}

// Moves *value into a heap VARIANT of its own that the list keeps as a plain pointer.
// QORArgListClear is the counterpart that clears and frees it. Without a list the value is cleared
// and 0 is answered.
LONG InsertItem(JSARRAY* list, VARIANT* value, LONG position) {
  if (!list || !list->list.list) {
    VariantClear(value);
    return 0;
  }
  auto* heap = static_cast<VARIANT*>(HeapAllocZero(sizeof(VARIANT)));
  *heap = *value;
  VariantInit(value);
  LLList* l = list->list.list;
  LLListGuard lock(l);
  // The end position is read under the same lock as the insert, so another thread cannot move the
  // end in between. With 3 items in the list, QORARG_END becomes 3.
  LONG at = position == QORARG_END ? LLListCount(l) : position;
  LLListInsert(l, heap, 0, at, nullptr, nullptr, LLITEM_POINTER);
  return 1;
}

LONG Append(JSARRAY* list, VARIANT* value) { return InsertItem(list, value, QORARG_END); }

}  // namespace

// ---- records ----

JSARRAY::JSARRAY() {
  std::memset(tag, 0, sizeof tag);
  list.list = nullptr;
  QORRecordStamp(this, QOR_TAG_JSARRAY, nullptr, sizeof(JSARRAY));
  LLListCreate(&list);
}

// The items go first: QORArgListClear needs the list itself to reach the heap VARIANTs and free
// what they own.
JSARRAY::~JSARRAY() {
  QORArgListClear(this);
  LLListDelete(list.list);
  list.list = nullptr;
  QORRecordUnstamp(this);
}

void JSARRAY::Delete(JSARRAY* list) { delete list; }

// Pointer and count are reset together, so the record can be freed again or filled anew. Null is
// accepted, which Delete relies on.
void VariantArgs::Free(VariantArgs* args) {
  if (!args) return;
  for (LONG i = 0; i < args->count; ++i) VariantClear(&args->args[i]);
  if (args->args) HeapFree(GetProcessHeap(), 0, args->args);
  args->args = nullptr;
  args->count = 0;
}

void VariantArgs::Delete(VariantArgs* args) {
  Free(args);
  delete args;
}

// ---- result objects ----

HRESULT QORReturn::LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

// Serves life-cycle callbacks as well as property reads. A call with id 0 and flags 0 while the
// object reports a callback state is such a callback: destruction frees the value records, and
// other states need no work here.
HRESULT QORReturn::Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS*, VARIANT* result,
                          EXCEPINFO*, IServiceProvider*) {
  if (result) VariantInit(result);
  if (!object) return DISP_E_MEMBERNOTFOUND;
  if (object->inCallback() && id == 0 && flags == 0) {
    if (object->inCallback() & QORDISPEX_DESTROYING) {
      DispatchMemberTable* table = object->table();
      if (LLList* list = table ? table->Members(false) : nullptr) {
        LLListGuard lock(list);
        for (LLITEM* item = list->head; item; item = item->next) {
          DISPID value = QOREntryDispId(item);
          // The id range test skips members that were registered without a value record.
          if (QORIsMemberIdRange(value)) FreeRecord(FindRecord(table, static_cast<DWORD>(value)));
        }
      }
    }
    return S_OK;
  }
  if (flags & DISPATCH_CONSTRUCT) return DISP_E_EXCEPTION;
  if (!result || id == 0 || !QORIsMemberIdRange(id)) return DISP_E_MEMBERNOTFOUND;
  QORRETURNDATA* record = FindRecord(object->table(), static_cast<DWORD>(id));
  if (!record) return DISP_E_MEMBERNOTFOUND;
  // Only a pure property get is answered; a call that also carries DISPATCH_METHOD ends in
  // DISP_E_MEMBERNOTFOUND. The caller receives its own copy, and the record keeps the original
  // until it is replaced or the object ends.
  if ((flags & DISPATCH_PROPERTYGET) && !(flags & DISPATCH_METHOD)) {
    VariantCopy(result, &record->value);
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

CQORDispatchEx* QORCreateReturnObject(HWND owner, DWORD code, DWORD expected, DWORD systemError, DWORD mode) {
  CQORDispatchEx* object = CQORDispatchEx::New(u"QORReturn", owner, QORReturn::LookupName, QORReturn::Invoke,
                                               QORDISPEX_NAMES | QORDISPEX_RESULTS);
  CQORDispatchEx::SetResultState(object, code, expected, systemError, mode);
  return object;
}

// Code 0 does not meet QORRESULT_NONZERO, so the state is a failure. A successful object under the
// same mode passes code 1.
CQORDispatchEx* QORCreateFailedReturnObject(HWND owner) {
  return QORCreateReturnObject(owner, 0, 1, 1, QORRESULT_NONZERO);
}

LONG QORReturnAddBool(CQORDispatchEx* object, const WCHAR* name, BOOL flag) {
  VARIANT v;
  VariantSetBool(&v, flag);
  return AddValue(object, name, &v);
}

LONG QORReturnAddInt(CQORDispatchEx* object, const WCHAR* name, LONG value) {
  VARIANT v;
  VariantSetInt(&v, value);
  return AddValue(object, name, &v);
}

LONG QORReturnAddUInt(CQORDispatchEx* object, const WCHAR* name, ULONG value) {
  VARIANT v;
  VariantSetUInt(&v, value);
  return AddValue(object, name, &v);
}

LONG QORReturnAddDouble(CQORDispatchEx* object, const WCHAR* name, double value) {
  VARIANT v;
  VariantSetDouble(value, &v);
  return AddValue(object, name, &v);
}

LONG QORReturnAddString(CQORDispatchEx* object, const WCHAR* name, const char* text) {
  VARIANT v;
  VariantFromString(text, &v);
  return AddValue(object, name, &v);
}

LONG QORReturnAddBSTR(CQORDispatchEx* object, const WCHAR* name, const WCHAR* text) {
  VARIANT v;
  VariantSetBSTR(&v, text);
  return AddValue(object, name, &v);
}

LONG QORReturnAddNull(CQORDispatchEx* object, const WCHAR* name) {
  VARIANT v;
  VariantSetNull(&v);
  return AddValue(object, name, &v);
}

LONG QORReturnAddDispatch(CQORDispatchEx* object, const WCHAR* name, IDispatch* dispatch) {
  VARIANT v;
  VariantSetDispatch(&v, dispatch);
  return AddValue(object, name, &v);
}

LONG QORReturnAddVariant(CQORDispatchEx* object, const WCHAR* name, const VARIANT* value) {
  VARIANT v;
  VariantCopyInit(&v, value);
  return AddValue(object, name, &v);
}

// The value is taken over even when the object is null, since AddValue then clears it. The caller
// finds an empty VARIANT in both cases.
LONG QORReturnTakeVariant(CQORDispatchEx* object, const WCHAR* name, VARIANT* value) {
  if (!value) return QORReturnAddVariant(object, name, nullptr);
  return AddValue(object, name, value);
}

// The low word comes first here, whereas QORReturnAddCacheLocalFileSize takes the high word first.
// Both are plain DWORDs, so the compiler does not notice a swap.
LONG QORReturnAddFileTime(CQORDispatchEx* object, const WCHAR* name, DWORD low, DWORD high) {
  VARIANT v;
  VariantSetFileTime(&v, TRUE, low, high);
  return AddValue(object, name, &v);
}

LONG QORReturnAddCacheLocalFileSize(CQORDispatchEx* object, DWORD high, DWORD low) {
  VARIANT v;
  VariantSetUInt64(&v, high, low);
  return AddValue(object, u"CacheLocalFileSize", &v);
}

// A null array is stored as a null value, so the property exists either way.
LONG QORReturnAddBinary(CQORDispatchEx* object, const WCHAR* name, SAFEARRAY* array) {
  VARIANT v;
  if (array) VariantSetByteSafeArray(&v, array);
  else VariantSetNull(&v);
  return AddValue(object, name, &v);
}

// The items are copied and the list stays the caller's. A null or empty list leaves v as it was
// initialised, so the property then reads as an empty VARIANT, not as an array of length 0.
LONG QORReturnAddArgList(CQORDispatchEx* object, const WCHAR* name, JSARRAY* list) {
  VARIANT v;
  VariantInit(&v);
  if (list) QORArgListToSafeArray(list, &v);
  return AddValue(object, name, &v);
}

LONG QORReturnAddArgListVariant(CQORDispatchEx* object, const WCHAR* name, JSARRAY* list) {
  VARIANT temp;
  VariantInit(&temp);
  if (list) QORArgListToVariant(&temp, list);
  VARIANT v;
  VariantCopyInit(&v, &temp);
  VariantClear(&temp);
  return AddValue(object, name, &v);
}

// Walks from text to text by length plus the NUL: "a\0bc\0\0" gives "a" and "bc". When no text is
// found, one empty string is added, so that script still gets an array, here of length 1.
LONG QORReturnAddStringList(CQORDispatchEx* object, const WCHAR* name, const char* texts) {
  JSARRAY list;
  if (texts) {
    for (const char* p = texts; *p; p += std::strlen(p) + 1) QORArgListAddString(&list, p);
  }
  if (QORArgListCount(&list) == 0) QORArgListAddString(&list, "");
  return QORReturnAddArgList(object, name, &list);
}

// Value 255 with prefix "0x" gives "0xff". The digits are lower case without leading zeros, at
// most 8 of them, so the buffer of 16 is enough. A null prefix adds nothing.
LONG QORReturnAddHex(DWORD value, CQORDispatchEx* object, const WCHAR* name, const WCHAR* prefix) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", value);
  std::u16string text = prefix ? prefix : u"";
  for (const char* p = hex; *p; ++p) text += static_cast<WCHAR>(*p);
  if (text.size() > 32) text.resize(32);
  return QORReturnAddBSTR(object, name, text.c_str());
}

// ---- argument lists ----

LONG QORArgListClear(JSARRAY* list) {
  if (!list || !list->list.list) return 1;
  LLList* l = list->list.list;
  LLListGuard lock(l);
  for (LLITEM* item = l->head; item; item = item->next) {
    auto* v = static_cast<VARIANT*>(item->data);
    if (!v) continue;
    VariantClear(v);
    HeapFree(GetProcessHeap(), 0, v);
    // Nulled before LLListClear, so the list is not left holding a pointer to freed memory.
    item->data = nullptr;
  }
  LLListClear(l, TRUE);
  return 1;
}

// Replaces the whole content with this one value. It answers 0, unlike the add functions, which
// answer 1 on success.
LONG QORArgListSetUInt(JSARRAY* list, ULONG value) {
  QORArgListClear(list);
  QORArgListAddUInt(list, value, QORARG_END);
  return 0;
}

LONG QORArgListAddBool(JSARRAY* list, BOOL flag, LONG position) {
  VARIANT v;
  VariantSetBool(&v, flag);
  return InsertItem(list, &v, position);
}

LONG QORArgListAddInt(JSARRAY* list, LONG value, LONG position) {
  VARIANT v;
  VariantSetInt(&v, value);
  return InsertItem(list, &v, position);
}

LONG QORArgListAddUInt(JSARRAY* list, ULONG value, LONG position) {
  VARIANT v;
  VariantSetUInt(&v, value);
  return InsertItem(list, &v, position);
}

// Position comes before value here, the reverse of the other add functions. LONG and double
// convert into each other silently, so swapped arguments still compile.
LONG QORArgListAddDouble(JSARRAY* list, LONG position, double value) {
  VARIANT v;
  VariantSetDouble(value, &v);
  return InsertItem(list, &v, position);
}

LONG QORArgListAddBSTR(JSARRAY* list, const WCHAR* text, LONG position) {
  VARIANT v;
  VariantSetBSTR(&v, text);
  return InsertItem(list, &v, position);
}

LONG QORArgListAddDispatch(JSARRAY* list, IDispatch* dispatch, LONG position) {
  if (!dispatch) return QORArgListAddNull(list);
  VARIANT v;
  VariantSetDispatch(&v, dispatch);
  return InsertItem(list, &v, position);
}

LONG QORArgListAddNull(JSARRAY* list) {
  VARIANT v;
  VariantSetNull(&v);
  return Append(list, &v);
}

LONG QORArgListAddString(JSARRAY* list, const char* text) {
  VARIANT v;
  VariantFromString(text, &v);
  return Append(list, &v);
}

// A null pointer is added as a null value instead of being skipped, which keeps the positions of
// later arguments.
LONG QORArgListAddVariant(JSARRAY* list, const VARIANT* value) {
  VARIANT v;
  if (value) VariantCopyInit(&v, value);
  else VariantSetNull(&v);
  return Append(list, &v);
}

// The item refers to the caller's VARIANT and does not own it, so that VARIANT must outlive the
// list. Clearing the list leaves it untouched.
LONG QORArgListAddVariantRef(JSARRAY* list, VARIANT* value) {
  VARIANT v;
  VariantSetVariantRef(&v, value);
  return Append(list, &v);
}

// The nested list is copied and stays the caller's. If it is null or empty, an empty VARIANT takes
// its place, so the argument count still grows by one.
LONG QORArgListAddArgList(JSARRAY* list, JSARRAY* nested) {
  VARIANT v;
  VariantInit(&v);
  if (nested) QORArgListToSafeArray(nested, &v);
  return Append(list, &v);
}

LONG QORArgListAddFileTime(JSARRAY* list, DWORD low, DWORD high, BOOL local) {
  VARIANT v;
  VariantSetFileTime(&v, local, low, high);
  return Append(list, &v);
}

// An item that is not text is passed on as a null text, not skipped, so each item of the source
// still yields one argument.
LONG QORArgListAddStrings(JSARRAY* list, LLList* texts) {
  if (!texts) return 1;
  LLListGuard lock(texts);
  for (LLITEM* item = texts->head; item; item = item->next)
    QORArgListAddString(list, (item->type & LLITEM_TEXT) ? static_cast<const char*>(item->data) : nullptr);
  return 1;
}

// The caller must initialise *out: for a null or empty list, or when the vector cannot be
// allocated, it comes back unchanged.
VARIANT* QORArgListToSafeArray(JSARRAY* list, VARIANT* out) {
  if (!out) return nullptr;
  if (!list || !list->list.list) return out;
  LLList* l = list->list.list;
  LLListGuard lock(l);
  const LONG count = LLListCount(l);
  if (count == 0) return out;
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count));
  if (!array) return out;
  VARIANT* data = nullptr;
  if (SUCCEEDED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) {
    LONG i = 0;
    for (LLITEM* item = l->head; item && i < count; item = item->next, ++i)
      if (item->data) VariantCopy(&data[i], static_cast<VARIANT*>(item->data));
    SafeArrayUnaccessData(array);
  }
  // Also reached when the vector's data could not be accessed; it then holds count empty VARIANTs.
  VariantSetVariantSafeArray(out, array);
  return out;
}

LONG QORArgListToVariant(VARIANT* out, JSARRAY* list) {
  if (out && list) QORArgListToSafeArray(list, out);
  return 0;
}

VARIANT* QORArgListFirst(JSARRAY* list) { return QORArgListAt(list, 0); }

// The pointer remains the list's property and is good only until that item is cleared. No lock is
// held once this returns.
VARIANT* QORArgListAt(JSARRAY* list, LONG position) {
  if (!list || !list->list.list) return nullptr;
  return static_cast<VARIANT*>(LLListGetItem(list->list.list, position, FALSE));
}

LONG QORArgListCount(JSARRAY* list) { return list && list->list.list ? LLListCount(list->list.list) : 0; }

VariantArgs* VariantArgsFromDispParams(const DISPPARAMS* params) {
  auto* args = new VariantArgs;
  if (!params || !params->rgvarg || params->cArgs <= params->cNamedArgs) return args;
  const UINT n = params->cArgs - params->cNamedArgs;
  args->args = static_cast<VARIANT*>(HeapAllocZero(sizeof(VARIANT) * n));
  for (UINT i = 0; i < n; ++i) {
    VariantInit(&args->args[i]);
    // Named arguments sit at the front of rgvarg and are skipped. With cArgs 3 and cNamedArgs 1, n
    // is 2 and rgvarg[1] and rgvarg[2] are copied; rgvarg[2] is the script's first argument.
    VariantCopy(&args->args[i], &params->rgvarg[params->cNamedArgs + i]);
  }
  args->count = static_cast<LONG>(n);
  return args;
}

VariantArgs* CopyVariantArgs(const VariantArgs* args) {
  if (!args) return nullptr;
  auto* copy = new VariantArgs;
  if (args->count <= 0 || !args->args) return copy;
  copy->args = static_cast<VARIANT*>(HeapAllocZero(sizeof(VARIANT) * static_cast<std::size_t>(args->count)));
  for (LONG i = 0; i < args->count; ++i) {
    VariantInit(&copy->args[i]);
    VariantCopy(&copy->args[i], &args->args[i]);
  }
  copy->count = args->count;
  return copy;
}

LONG SafeArrayFromVariantArgs(LONG count, const VARIANT* items, VARIANT* out) {
  if (!out) return 0;
  VariantInit(out);
  const LONG n = items ? std::max<LONG>(count, 0) : 0;
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n));
  if (!array) return 0;
  for (LONG i = 0; i < n; ++i) {
    // With 3 items, items[0] goes to index 2 and items[2] to index 0. SafeArrayPutElement stores a
    // copy, so the source items stay the caller's.
    LONG index = n - 1 - i;
    SafeArrayPutElement(array, &index, const_cast<VARIANT*>(&items[i]));
  }
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = array;
  return 0;
}

// ---- the argument builder ----

namespace {

// strchr also finds the terminating NUL of its string, so '\0' needs the test of its own.
bool TakesValue(char letter) { return std::strchr("bdgiorsuvw", letter) != nullptr && letter != '\0'; }

// Signed and unsigned integers are interchangeable, and "g" accepts both, but a double fits no
// integer letter. A nullptr value fits each of the pointer letters.
bool Fits(char letter, const QORArg& a) {
  using K = QORArg::Kind;
  switch (letter) {
    case 'b':
    case 'd':
    case 'i':
    case 'u': return a.kind() == K::Integer || a.kind() == K::Unsigned;
    case 'g': return a.kind() == K::Double || a.kind() == K::Integer || a.kind() == K::Unsigned;
    case 'o': return a.kind() == K::Dispatch || a.kind() == K::Null;
    case 'r':
    case 'v': return a.kind() == K::VariantPtr || a.kind() == K::Null;
    case 's': return a.kind() == K::Text || a.kind() == K::Null;
    case 'w': return a.kind() == K::Wide || a.kind() == K::Null;
    default: return false;
  }
}

// The VARIANT for a letter (value may be null for letters that take none).
void MakeValue(char letter, const QORArg* a, VARIANT* out) {
  VariantInit(out);
  switch (letter) {
    case 'b': VariantSetBool(out, a->integer() != 0); break;
    case 'd':
    case 'i': VariantSetInt(out, a->integer()); break;
    case 'g': VariantSetDouble(a->real(), out); break;
    case 'n': VariantSetNull(out); break;
    case 'o':
      VariantSetDispatch(out, static_cast<IDispatch*>(const_cast<void*>(a->pointer())));
      break;
    case 'r': VariantSetVariantRef(out, static_cast<VARIANT*>(const_cast<void*>(a->pointer()))); break;
    case 's': VariantFromString(static_cast<const char*>(a->pointer()), out); break;
    case 'u': VariantSetUInt(out, a->unsignedValue()); break;
    case 'v': {
      const auto* source = static_cast<const VARIANT*>(a->pointer());
      if (source) VariantCopy(out, source);
      break;
    }
    case 'w': {
      const auto* text = static_cast<const WCHAR*>(a->pointer());
      // A null text becomes an empty string, whereas a null "v" above leaves the VARIANT empty.
      VariantSetBSTR(out, text ? text : u"");
      break;
    }
    default: break;
  }
}

}  // namespace

void* QORBuildArguments(int mode, const char* types, std::initializer_list<QORArg> values) {
  if (!types) types = "";
  const bool reversed = types[0] == '<';
  const char* letters = reversed ? types + 1 : types;
  // Type check first: every value must fit its letter, and no value be left over.
  std::size_t needed = 0;
  for (const char* p = letters; *p; ++p) {
    if (!TakesValue(*p)) continue;
    if (needed >= values.size() || !Fits(*p, values.begin()[needed])) return nullptr;
    ++needed;
  }
  if (needed != values.size()) return nullptr;
  if (mode != 0 && mode != 1) return nullptr;

  const std::size_t n = std::strlen(letters);
  // Advances only for letters that take a value. The check above has matched those letters one to
  // one with the values, so next cannot run past the end.
  const QORArg* next = values.begin();
  if (mode == 0) {
    auto* args = new VariantArgs;
    if (n) args->args = static_cast<VARIANT*>(HeapAllocZero(sizeof(VARIANT) * n));
    args->count = static_cast<LONG>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const char letter = letters[i];
      const QORArg* value = TakesValue(letter) ? next++ : nullptr;
      // "<si" with "a" and 5 puts "a" in slot 1 and 5 in slot 0. The values are thus written in
      // script order and land in DISPPARAMS order.
      MakeValue(letter, value, &args->args[reversed ? n - 1 - i : i]);
    }
    return args;
  }
  // A leading "<" has no effect on the order here: the letters are appended from left to right.
  auto* list = new JSARRAY;
  for (std::size_t i = 0; i < n; ++i) {
    const char letter = letters[i];
    const QORArg* value = TakesValue(letter) ? next++ : nullptr;
    VARIANT v;
    MakeValue(letter, value, &v);
    Append(list, &v);
  }
  return list;
}

// The cast holds because mode 0 makes a VariantArgs, as mode 1 makes a JSARRAY below. The caller
// owns the result and must expect null when the values do not match the letters.
VariantArgs* QORBuildVariantArgs(const char* types, std::initializer_list<QORArg> values) {
  return static_cast<VariantArgs*>(QORBuildArguments(0, types, values));
}

JSARRAY* QORBuildArgList(const char* types, std::initializer_list<QORArg> values) {
  return static_cast<JSARRAY*>(QORBuildArguments(1, types, values));
}
