// The dictionary script class (see dictionary_object.h).
#include "htmlhost/members/dictionary_object.h"

#include "core/heap.h"
#include "core/list.h"
#include "core/proplist.h"
#include "core/textenc.h"
#include "core/variant.h"
#include "script/qorhs.h"
#include "script/qorhs_globals.h"
#include "script/variant_bridge.h"
#include "startup/dict.h"
#include "startup/globals.h"
#include "startup/object_args.h"
#include "startup/settings.h"

#include <plat/heap.h>
#include <plat/ole.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <plat/crt.h>

namespace {

constexpr DWORD kInstanceFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
// Limit handed to ScriptPathText for the constructor's source and for the file given to Load.
constexpr size_t kMaxSourcePath = 2048;

// One script object: the source it was made with and the store it works on.
// The object holds one reference on the store whether it parsed the store
// itself or shares a process store, so a store never goes away under it.
struct DictionaryRecord {
  // ANSI text of the constructor's argument. OpenStore reads it once; a later Load leaves it
  // unchanged.
  std::string source;
  // May stay null after construction: Get then answers null, Set and Delete answer 0 and Enum an
  // empty array, until a Load succeeds and fills it.
  LLListHolder* store = nullptr;
  bool owns = false;          // parsed for this object
  // Turns on the IsSecretKey filter. It is not set for the shared language store.
  bool processStore = false;  // the process settings or the loader definitions
};

void FreeHeapText(char* text) {
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
}

// The package password of the process settings is a secret: script neither
// reads it from a process store nor writes it back into one in the clear.
bool IsSecretKey(const DictionaryRecord* r, const std::string& key) {
  return r->processStore && _stricmp(key.c_str(), "package.password") == 0;
}

// Stored values are UTF-8 while script strings are built from ANSI, so each value is converted on
// its way out. A failed conversion gives an empty string, not null.
void SetResultText(VARIANT* result, const char* utf8) {
  if (result == nullptr) return;
  char* ansi = Utf8ToAnsi(utf8 != nullptr ? utf8 : "", nullptr);
  VariantFromString(ansi != nullptr ? ansi : "", result);
  FreeHeapText(ansi);
}

void SetResultAnsi(VARIANT* result, const std::string& ansi) {
  if (result != nullptr) VariantFromString(ansi.c_str(), result);
}

// Chooses and prepares the store of a new object from its source text.
void OpenStore(DictionaryRecord* r) {
  const std::string& s = r->source;
  const size_t language = s.find("@system.language");
  if (language != std::string::npos) {
    // The part before the marker names a language file parsed into the
    // shared store; a file that fails to parse leaves the shared store as it
    // was and the object without a store.
    const std::string file = s.substr(0, language);
    std::string path;
    if (!file.empty()) {
      if (!ScriptPathText(file, &path, kMaxSourcePath)) return;
      if (ParseSkiffDictionary(nullptr, path.c_str(), nullptr, SharedDefinitionStore(), TRUE) == nullptr) return;
    }
    r->store = SharedDefinitionStore();
    // FreeRecord releases one reference for each record with a store, so a shared store must gain
    // one here.
    if (r->store != nullptr) AddRefDefinitionStore(r->store);
    return;
  }
  // Unlike the language marker, these names must be the whole source text, in any case.
  if (_stricmp(s.c_str(), "@system.qorhs") == 0 || _stricmp(s.c_str(), "@system.loader") == 0) {
    const bool settings = _stricmp(s.c_str(), "@system.qorhs") == 0;
    r->store = settings ? ProcessDefinitionStore() : QORHSProcess()->loaderDefinitions;
    // Set even when the store is null, so the password filter still applies if a later Load gives
    // this object a store.
    r->processStore = true;
    if (r->store != nullptr) AddRefDefinitionStore(r->store);
    return;
  }
  std::string path;
  if (!ScriptPathText(s, &path, kMaxSourcePath)) return;
  // A newly parsed store already carries the reference this object holds, so none is added.
  r->store = ParseSkiffDictionary(nullptr, path.c_str(), nullptr, nullptr, FALSE);
  r->owns = r->store != nullptr;
}

void FreeRecord(DictionaryRecord* r) {
  if (r == nullptr) return;
  if (r->store != nullptr) ReleaseDefinitionStore(r->store);
  delete r;
}

// The value of a key for the Get members; null when there is none.
const char* FindValue(const DictionaryRecord* r, const std::string& key) {
  // The secret key looks like a missing one, so the caller's fallback or null is returned for it.
  if (r->store == nullptr || key.empty() || IsSecretKey(r, key)) return nullptr;
  LONG found = 0;
  void* value = PropListGetValue(r->store, nullptr, key.c_str(), nullptr, &found);
  if (!found) return nullptr;
  // A key present without a value reads as empty text, which keeps it apart from a missing key and
  // stops the fallback from being used. The text belongs to the store and must not be freed by the
  // caller.
  return value != nullptr ? static_cast<const char*>(value) : "";
}

// Serves Get, GetNumber and GetBoolean: they share the lookup and the fallback rule and differ in
// how the text found is turned into a result.
HRESULT Get(DictionaryRecord* r, DISPID id, DISPPARAMS* params, VARIANT* result) {
  const std::string key = ScriptArgAnsi(QORHSArg(params, 0));
  const VARIANT* fallback = QORHSArg(params, 1);
  if (result == nullptr) return S_OK;
  VariantInit(result);
  // Without a store the answer is null even when a fallback was given.
  if (r->store == nullptr) {
    result->vt = VT_NULL;
    return S_OK;
  }
  std::string text;
  if (const char* value = FindValue(r, key)) {
    if (id == DISPID_QORDICTIONARY_GET) {
      SetResultText(result, value);
      return S_OK;
    }
    text = value;
  } else if (fallback != nullptr) {
    if (id == DISPID_QORDICTIONARY_GET) {
      SetResultAnsi(result, ScriptArgAnsi(fallback));
      return S_OK;
    }
    // The fallback goes through the same reader as a stored value: GetNumber with a missing key
    // and the fallback "0x10" gives 16.
    text = ScriptArgUtf8(fallback);
  } else {
    result->vt = VT_NULL;
    return S_OK;
  }
  if (id == DISPID_QORDICTIONARY_GETNUMBER) {
    QORDictionaryReadNumber(text.c_str(), result);
  } else {
    VariantSetBool(result, QORDictionaryReadBoolean(text.c_str()) ? TRUE : FALSE);
  }
  return S_OK;
}

// A two-element array [key, value] as a VARIANT.
bool PutPair(SAFEARRAY* outer, LONG index, const char* key, const char* utf8Value) {
  SAFEARRAY* pair = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  if (pair == nullptr) return false;
  VARIANT k, v;
  // The key is passed on as it is, while the value below needs converting from UTF-8.
  VariantFromString(key, &k);
  char* ansi = Utf8ToAnsi(utf8Value != nullptr ? utf8Value : "", nullptr);
  VariantFromString(ansi != nullptr ? ansi : "", &v);
  FreeHeapText(ansi);
  LONG at = 0;
  SafeArrayPutElement(pair, &at, &k);
  at = 1;
  SafeArrayPutElement(pair, &at, &v);
  // The array took its own copies in SafeArrayPutElement, so the local values are cleared here.
  VariantClear(&k);
  VariantClear(&v);
  VARIANT element;
  VariantInit(&element);
  VariantSetVariantSafeArray(&element, pair);
  const bool ok = SafeArrayPutElement(outer, &index, &element) == S_OK;
  VariantClear(&element);
  return ok;
}

HRESULT Enumerate(DictionaryRecord* r, DISPPARAMS* params, VARIANT* result) {
  const UINT count = QORHSArgCount(params);
  const std::string section = ScriptArgAnsi(QORHSArg(params, 0));
  std::string pattern;
  BOOL deep = FALSE;
  // The meaning of the second argument depends on the count: two arguments are section and deep
  // flag, three are section, pattern and deep flag. A pattern therefore takes effect only when the
  // flag follows it.
  if (count == 2) {
    const VARIANT* d = QORHSArg(params, 1);
    deep = d != nullptr && VariantToBool(*d);
  } else if (count == 3) {
    pattern = ScriptArgAnsi(QORHSArg(params, 1));
    const VARIANT* d = QORHSArg(params, 2);
    deep = d != nullptr && VariantToBool(*d);
  }
  if (result == nullptr) return S_OK;
  const bool all = pattern.empty() || pattern == "*";
  // With no store or an empty section name the list stays null, the total is 0 and script gets an
  // empty array.
  LLList* items = r->store != nullptr && !section.empty()
                      ? PropListGetSection(r->store, nullptr, section.c_str(), all ? nullptr : pattern.c_str(), deep)
                      : nullptr;
  LONG n = 0;
  const LONG total = items != nullptr ? LLListCount(items) : 0;
  SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(total));
  for (LONG i = 0; outer != nullptr && i < total; ++i) {
    LLITEM* item = LLListGetItemRecord(items, i);
    const char* key = item != nullptr ? static_cast<const char*>(item->data) : nullptr;
    // A skipped entry does not advance n, so the pairs stay packed from index 0.
    if (key == nullptr || IsSecretKey(r, key)) continue;
    if (PutPair(outer, n, key, static_cast<const char*>(item->param))) ++n;
  }
  // The keys and values read in the loop come from the list's items, so the list is deleted only
  // after the pairs are copied.
  if (items != nullptr) LLListDelete(items);
  if (outer != nullptr && n != total) {
    // Entries left out (the secret) shorten the array.
    SAFEARRAYBOUND bound{static_cast<ULONG>(n), 0};
    SafeArrayRedim(outer, &bound);
  }
  VariantInit(result);
  if (outer == nullptr) {
    result->vt = VT_NULL;
    return S_OK;
  }
  VariantSetVariantSafeArray(result, outer);
  return S_OK;
}

// The first switch rejects unknown ids and sets the argument limits, the check follows, and the
// second switch runs the member. A new member needs an entry in both, or it is refused or falls
// through to Get.
HRESULT CallMember(CQORDispatchEx* object, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result) {
  auto* r = static_cast<DictionaryRecord*>(object->instanceData());
  UINT minCount = 1, maxCount = 1;
  switch (id) {
    case DISPID_QORDICTIONARY_LOAD:
    case DISPID_QORDICTIONARY_DELETE: break;
    case DISPID_QORDICTIONARY_GET:
    case DISPID_QORDICTIONARY_GETNUMBER:
    case DISPID_QORDICTIONARY_GETBOOLEAN: maxCount = 2; break;
    case DISPID_QORDICTIONARY_SET: minCount = maxCount = 2; break;
    case DISPID_QORDICTIONARY_ENUM: maxCount = 3; break;
    default: return DISP_E_MEMBERNOTFOUND;
  }
  // An object without a record answers as if it had no members.
  if (r == nullptr) return DISP_E_MEMBERNOTFOUND;
  const HRESULT check = QORHSCheckCall(flags, params, minCount, maxCount);
  if (check != S_OK) return check;
  switch (id) {
    case DISPID_QORDICTIONARY_LOAD: {
      std::string path;
      LONG ok = 0;
      if (ScriptPathText(ScriptArgAnsi(QORHSArg(params, 0)), &path, kMaxSourcePath)) {
        // An existing store is passed in as the target, so on a shared or process store the loaded
        // entries are seen by its other users too.
        LLListHolder* parsed = ParseSkiffDictionary(nullptr, path.c_str(), nullptr, r->store, FALSE);
        if (parsed != nullptr && r->store == nullptr) {
          r->store = parsed;  // an object without a store gets the parsed one
          r->owns = true;
        }
        ok = parsed != nullptr ? 1 : 0;
      }
      QORHSReturnInt(result, ok);
      return S_OK;
    }
    case DISPID_QORDICTIONARY_SET: {
      const std::string key = ScriptArgAnsi(QORHSArg(params, 0));
      // Keys are taken as ANSI and values as UTF-8, matching how FindValue and SetResultText read
      // them back.
      const std::string value = ScriptArgUtf8(QORHSArg(params, 1));
      LONG ok = 0;
      if (r->store != nullptr && !key.empty() && !IsSecretKey(r, key)) {
        ok = DefSetValue(r->store, key.c_str(), value.c_str(), nullptr, kDefValueType) ? 1 : 0;
      }
      QORHSReturnInt(result, ok);
      return S_OK;
    }
    case DISPID_QORDICTIONARY_DELETE: {
      const std::string key = ScriptArgAnsi(QORHSArg(params, 0));
      LONG removed = 0;
      if (r->store != nullptr && !key.empty()) removed = PropListRemoveKey(r->store, key.c_str());
      QORHSReturnInt(result, removed);
      return S_OK;
    }
    case DISPID_QORDICTIONARY_ENUM: return Enumerate(r, params, result);
    // The first switch let through only the three Get ids besides the cases above.
    default: return Get(r, id, params, result);
  }
}

}  // namespace

void QORDictionaryReadNumber(const char* text, VARIANT* out) {
  if (out == nullptr) return;
  const char* p = text != nullptr ? text : "";
  int sign = 1;
  // The sign is taken off first so that the prefix tests see the digits: "-0x10" gives -16.
  if (*p == '+' || *p == '-') {
    if (*p == '-') sign = -1;
    ++p;
  }
  // Tested before the base, so "010.5" is 10.5 and not octal.
  if (std::strchr(p, '.') != nullptr) {
    VariantSetDouble(sign * std::strtod(p, nullptr), out);
    return;
  }
  int base = 10;
  if ((p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))) {
    base = 16;
    p += 2;
  } else if (p[0] == 'x' || p[0] == 'X') {
    base = 16;
    p += 1;
  } else if (p[0] == '0') {
    // The leading zero stays in the text, which does no harm: "010" gives 8 and "0" gives 0.
    // Parsing stops at a digit that is not octal, so "09" gives 0.
    base = 8;
  }
  if (base != 10) {
    // The cast keeps the low 32 bits: "0x100000001" gives 1.
    const DWORD value = static_cast<DWORD>(std::strtoull(p, nullptr, base));
    // 0x80000000 is the largest magnitude whose negative fits a LONG: "-0x80000000" gives
    // -2147483648, while "-0xFFFFFFFF" goes on to the double branch as -4294967295.
    if (sign < 0 && value <= 0x80000000u) {
      VariantSetInt(out, static_cast<LONG>(0u - value));
    } else if (sign < 0) {
      VariantSetDouble(-static_cast<double>(value), out);  // beyond the signed 32-bit range
    } else {
      // Kept unsigned, so "0xFFFFFFFF" is 4294967295 and not -1.
      VariantSetUInt(out, value);
    }
    return;
  }
  const long long value = std::strtoll(p, nullptr, 10);
  // Negated in unsigned arithmetic to avoid signed overflow, then cut to 32 bits: "4294967295"
  // gives -1. Text without leading digits gives 0.
  VariantSetInt(out, static_cast<LONG>(static_cast<DWORD>(sign < 0 ? 0ull - static_cast<unsigned long long>(value)
                                                                    : static_cast<unsigned long long>(value))));
}

bool QORDictionaryReadBoolean(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  // The whole text must match, in any case: "no" is false, but "00" and "0.0" are true.
  static const char* const kFalse[] = {"0", "-", "NO", "NEGATIVE", "NONE", "DISABLED", "FALSE", "UNCHECK",
                                       "UNCHECKED"};
  for (const char* word : kFalse) {
    if (_stricmp(text, word) == 0) return false;
  }
  return true;
}

namespace QORDictionary {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  return CQORDispatchEx::LookupMember(object, name, id);
}

// Serves both the class object and its instances. Object callbacks are handled before anything
// else, then construction, then member calls.
HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  if (result != nullptr) VariantInit(result);
  if (object->inCallback() & QORDISPEX_DESTROYING) {
    FreeRecord(static_cast<DictionaryRecord*>(object->instanceData()));
    // Cleared so that a later call finds no record instead of a freed one.
    object->setInstanceData(nullptr);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  if (flags & DISPATCH_CONSTRUCT) {
    if (QORHSArgCount(params) != 1) return DISP_E_BADPARAMCOUNT;
    CQORDispatchEx* made = CQORDispatchEx::New(object->name(), object->owner(), LookupName, Invoke, kInstanceFlags);
    if (made == nullptr) {
      // Script sees null rather than an exception when the object cannot be made.
      if (result != nullptr) result->vt = VT_NULL;
      return S_OK;
    }
    static const struct {
      const char16_t* name;
      DISPID id;
    } kMembers[] = {{u"Load", DISPID_QORDICTIONARY_LOAD},         {u"Get", DISPID_QORDICTIONARY_GET},
                    {u"GetNumber", DISPID_QORDICTIONARY_GETNUMBER}, {u"GetBoolean", DISPID_QORDICTIONARY_GETBOOLEAN},
                    {u"Set", DISPID_QORDICTIONARY_SET},           {u"Enum", DISPID_QORDICTIONARY_ENUM},
                    {u"Delete", DISPID_QORDICTIONARY_DELETE}};
    // Members are registered on each new instance; these ids come back to Invoke and select the
    // case in CallMember.
    for (const auto& m : kMembers) CQORDispatchEx::RegisterMember(m.name, made, m.id, QORMEMBER_METHOD);
    auto* record = new DictionaryRecord;
    record->source = ScriptArgAnsi(QORHSArg(params, 0));
    OpenStore(record);
    made->setInstanceData(record);
    // A source that could not be opened still yields an object, without this mark, and its Load
    // can supply a store later.
    if (record->store != nullptr) CQORDispatchEx::SetSuccess(made);
    if (result != nullptr) {
      result->vt = VT_DISPATCH;
      // The new object's reference passes to the result; without a result it is released instead.
      result->pdispVal = static_cast<IDispatchEx*>(made);
    } else {
      made->Release();
    }
    return S_OK;
  }
  return CallMember(object, id, flags, params, result);
}

}  // namespace QORDictionary

void QORDictionaryInstallClass() {
  QORHSSetClassCallbacks(u"QORDictionary", QORDictionary::LookupName, QORDictionary::Invoke);
}
