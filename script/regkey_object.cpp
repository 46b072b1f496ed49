// The registry key class (see regkey_object.h).
#include "script/regkey_object.h"

#include "core/list.h"
#include "core/sysprobe.h"
#include "core/variant.h"
#include "core/vars.h"
#include "script/qorhs_globals.h"
#include "script/return_data.h"

#include <plat/codepage.h>
#include <plat/env.h>
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/registry.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {
namespace regkey_detail {

// Gives scripts objects that each hold one open registry key. Constructing the class, or calling
// CreateKey or OpenKey on a key, goes through MakeKey, which opens the key, registers the methods
// on success and stores the registry's code as the object's result state. Invoke handles the
// life-cycle notifications first, then construction, then method calls, which need a record that
// is open and not deleted. The methods put registry errors into an answer object and still return
// S_OK; only a wrong argument count or an unknown member gives a failing HRESULT. A child key
// holds a reference to its parent, so handles close from the child upwards.
constexpr DWORD kKeyObjectFlags = QORDISPEX_RESULTS | QORDISPEX_NAMES;
constexpr DWORD kDefaultFlags = QORREGKEY_SAM_ALL | QORREGKEY_CREATE;
// The name buffers are one char longer than this, for the terminator.
constexpr DWORD kNameChars = 512;
// The largest value data EnumValues can take; a larger value ends the enumeration with an error
// code.
constexpr DWORD kEnumDataBytes = 32768;

// One per object; the class object has one too (never opened).
struct KeyRecord {
  // Borrowed: a predefined root or the parent's open key, so Destroy doesn't close it.
  HKEY root = nullptr;
  std::string subkey;
  std::string fullPath;
  // The access and create bits the key was made with; children inherit them.
  DWORD flags = 0;
  // Owned, and null unless the open succeeded; Destroy closes it.
  HKEY key = nullptr;
  // Whether the key was created or already existed, fixed at opening; GetInfo reports it as
  // Created.
  DWORD disposition = 0;
  bool open = false;     // the key was opened: the methods exist
  bool deleted = false;  // Delete without argument removed the key itself
  // A child keeps its parent alive: the parent's open key is its root.
  CQORDispatchEx* parent = nullptr;
};

// Null for a null object and for one whose record isn't attached or was already taken away by
// Destroy.
KeyRecord* Record(CQORDispatchEx* object) {
  return object != nullptr ? static_cast<KeyRecord*>(object->instanceData()) : nullptr;
}

bool IsPredefinedRoot(DWORD value) {
  return (value >= 0x80000000u && value <= 0x80000006u) || value == 0x80000050u || value == 0x80000060u;
}

HKEY RootHandle(DWORD value) { return reinterpret_cast<HKEY>(static_cast<uintptr_t>(value)); }

// Strips blanks and tabs at both ends, so " a b " gives "a b"; a text of blanks alone gives an
// empty one.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// Named arguments count in cArgs but stand before the positional ones in rgvarg: 3 arguments with
// 1 named leave 2 positional.
UINT Positional(const DISPPARAMS* params) {
  if (params == nullptr || params->cArgs < params->cNamedArgs) return 0;
  return params->cArgs - params->cNamedArgs;
}
// The argument at a script position.
VARIANT Arg(const DISPPARAMS* params, UINT i) { return params->rgvarg[params->cArgs - 1 - i]; }

// The converted text is a process-heap block that must be freed here; a null conversion counts as
// an empty text.
std::string TextArg(const DISPPARAMS* params, UINT i) {
  char* text = VariantToAnsi(Arg(params, i), 0);
  std::string out = text != nullptr ? text : "";
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, text);
  return out;
}

std::u16string WideOf(const char* ansi) {
  const int n = MultiByteToWideChar(CP_ACP, 0, ansi, -1, nullptr, 0);
  // The length includes the terminator: "ab" gives 3, and the last unit is dropped again below. A
  // failed conversion gives 0, for which one unit is reserved so that the same step leaves an
  // empty string.
  std::u16string out(static_cast<std::size_t>(n > 0 ? n : 1), u'\0');
  if (n > 0) MultiByteToWideChar(CP_ACP, 0, ansi, -1, out.data(), n);
  out.resize(out.size() - 1);
  return out;
}

// Passes the caller's reference on to the result, or releases it when nobody wants the result, so
// the caller must not use the object afterwards. A null object leaves the result as Invoke
// initialized it.
void Hand(CQORDispatchEx* made, VARIANT* result) {
  if (made == nullptr) return;
  if (result == nullptr) {
    made->Release();
    return;
  }
  result->vt = VT_DISPATCH;
  result->pdispVal = static_cast<IDispatchEx*>(made);
}

// The object a method hands back to report its registry code; on success the methods add their
// data to it as named members.
CQORDispatchEx* Answer(CQORDispatchEx* object, LSTATUS code) {
  return QORCreateReturnObject(object->owner(), static_cast<DWORD>(code), 0, static_cast<DWORD>(code),
                               QORRESULT_EQUAL);
}

// Called only once a key is open, so the class object and failed objects never get these names.
void RegisterMethods(CQORDispatchEx* made) {
  static const struct {
    const WCHAR* name;
    DISPID id;
  } kMethods[] = {
      {u"CreateKey", DISPID_QORREGKEY_CREATEKEY},     {u"OpenKey", DISPID_QORREGKEY_OPENKEY},
      {u"GetInfo", DISPID_QORREGKEY_GETINFO},         {u"Flush", DISPID_QORREGKEY_FLUSH},
      {u"EnumSubKeys", DISPID_QORREGKEY_ENUMSUBKEYS}, {u"Delete", DISPID_QORREGKEY_DELETE},
      {u"GetValue", DISPID_QORREGKEY_GETVALUE},       {u"SetValue", DISPID_QORREGKEY_SETVALUE},
      {u"EnumValues", DISPID_QORREGKEY_ENUMVALUES},   {u"DeleteValue", DISPID_QORREGKEY_DELETEVALUE},
  };
  for (const auto& m : kMethods) CQORDispatchEx::RegisterMember(m.name, made, m.id, QORMEMBER_METHOD);
}

// Full access overrides the other bits. Write access includes reading, so a writable key can also
// be queried and enumerated.
REGSAM AccessMask(DWORD flags) {
  if (flags & QORREGKEY_SAM_ALL) return KEY_ALL_ACCESS;
  REGSAM mask = 0;
  if (flags & QORREGKEY_SAM_READ) mask = KEY_READ;
  if (flags & QORREGKEY_SAM_WRITE) mask |= KEY_READ | KEY_WRITE;
  return mask;
}

// A new key object under root (a predefined root, or the parent's open key).
CQORDispatchEx* MakeKey(CQORDispatchEx* from, CQORDispatchEx* parent, HKEY root, const std::string& subkeyText,
                        DWORD flags, LSTATUS rootError) {
  // New runs Invoke with the construct notification, which attaches the KeyRecord read on the next
  // line.
  CQORDispatchEx* made =
      CQORDispatchEx::New(from->name(), from->owner(), QORRegKey::LookupName, QORRegKey::Invoke, kKeyObjectFlags);
  KeyRecord* r = Record(made);
  if (made == nullptr || r == nullptr) {
    if (made != nullptr) made->Release();
    return nullptr;
  }
  const std::string subkey = Trim(subkeyText);
  r->root = root;
  r->subkey = subkey;
  r->flags = flags;
  // The reference keeps the parent's handle, used here as root, open for as long as the child
  // lives; Destroy gives it back. Paths are joined from the parent's: "A" with child "B" gives
  // "A\B". A top-level path doesn't name its root.
  if (parent != nullptr) {
    parent->AddRef();
    r->parent = parent;
    r->fullPath = Record(parent)->fullPath + "\\" + subkey;
  } else {
    r->fullPath = subkey;
  }
  LSTATUS code = rootError;
  // A bad root skips the registry altogether, but the script still gets an object, carrying the
  // error code and no methods.
  if (code == ERROR_SUCCESS) {
    const REGSAM mask = AccessMask(flags);
    if (flags & QORREGKEY_CREATE) {
      code = RegCreateKeyExA(root, subkey.c_str(), 0, nullptr, 0, mask, nullptr, &r->key, &r->disposition);
    } else {
      code = RegOpenKeyExA(root, subkey.c_str(), 0, mask, &r->key);
      // Opening reports no disposition, so it is set by hand; GetInfo then answers Created as
      // false.
      r->disposition = REG_OPENED_EXISTING_KEY;
    }
  }
  if (code == ERROR_SUCCESS) {
    r->open = true;
    RegisterMethods(made);
  } else {
    // Keeps Destroy from closing a handle that was never opened.
    r->key = nullptr;
  }
  CQORDispatchEx::SetResultState(made, static_cast<DWORD>(code), 0, static_cast<DWORD>(code), QORRESULT_EQUAL);
  return made;
}

// Takes the root, the subkey and optionally the flags; without flags the key is created if missing
// and opened with full access.
HRESULT Construct(CQORDispatchEx* object, DISPPARAMS* params, VARIANT* result) {
  const UINT n = Positional(params);
  if (n < 2 || n > 3) return DISP_E_BADPARAMCOUNT;
  // Roots have the top bit set, so they may arrive as negative integers: -2147483646 becomes
  // 0x80000002, which is accepted.
  const DWORD rootValue = static_cast<DWORD>(VariantToInt(Arg(params, 0)));
  const std::string subkey = TextArg(params, 1);
  const DWORD flags = n == 3 ? static_cast<DWORD>(VariantToInt(Arg(params, 2))) : kDefaultFlags;
  // Script names roots by their predefined values only: any other number
  // could be some open key of this process.
  const LSTATUS rootError = IsPredefinedRoot(rootValue) ? ERROR_SUCCESS : static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  Hand(MakeKey(object, nullptr, RootHandle(rootValue), subkey, flags, rootError), result);
  return S_OK;
}

HRESULT Child(CQORDispatchEx* object, KeyRecord* r, bool create, DISPPARAMS* params, VARIANT* result) {
  if (Positional(params) != 1) return DISP_E_BADPARAMCOUNT;
  // The child takes over its parent's access bits; only the create bit depends on the method
  // called. OpenKey clears it even when the parent was made with it, so a missing key gives an
  // error instead of a new key.
  const DWORD flags = create ? (r->flags | QORREGKEY_CREATE) : (r->flags & ~QORREGKEY_CREATE);
  Hand(MakeKey(object, object, r->key, TextArg(params, 0), flags, ERROR_SUCCESS), result);
  return S_OK;
}

HRESULT GetInfo(CQORDispatchEx* object, KeyRecord* r, DISPPARAMS* params, VARIANT* result) {
  if (Positional(params) != 0) return DISP_E_BADPARAMCOUNT;
  char cls[kNameChars + 1] = {};
  DWORD clsSize = kNameChars;
  DWORD subKeys = 0, values = 0;
  FILETIME written{};
  LSTATUS code = RegQueryInfoKeyA(r->key, cls, &clsSize, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                  nullptr, nullptr, &written);
  // An invalid-parameter code counts as success when the call filled in at least one of the
  // outputs, which all start at zero.
  if (code == ERROR_INVALID_PARAMETER &&
      (cls[0] != 0 || subKeys != 0 || values != 0 || written.dwLowDateTime != 0 || written.dwHighDateTime != 0))
    code = ERROR_SUCCESS;
  CQORDispatchEx* answer = Answer(object, code);
  if (code == ERROR_SUCCESS) {
    QORReturnAddString(answer, u"FullPath", r->fullPath.c_str());
    QORReturnAddUInt(answer, u"SubKeys", subKeys);
    QORReturnAddUInt(answer, u"Values", values);
    QORReturnAddFileTime(answer, u"LastModified", written.dwLowDateTime, written.dwHighDateTime);
    // Tells how this object got its key when it was opened, not the key's present state.
    QORReturnAddBool(answer, u"Created", r->disposition == REG_CREATED_NEW_KEY ? TRUE : FALSE);
  }
  Hand(answer, result);
  return S_OK;
}

// Appends the matching keys to list in depth-first order, a parent before its children. The filter
// sees only the key's own name, and recursion also enters keys that don't match. Paths start with
// a backslash, since the first prefix is empty: key B below A gives "\A\B".
LSTATUS EnumSubKeys(HKEY key, const std::string& prefix, const char* filter, JSARRAY* list, bool recursive) {
  for (DWORD index = 0;; ++index) {
    char name[kNameChars + 1] = {};
    const LSTATUS code = RegEnumKeyA(key, index, name, kNameChars + 1);
    // Running out of items is the normal end; any other code stops the walk and goes back through
    // all levels.
    if (code == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (code != ERROR_SUCCESS) return code;
    const std::string path = prefix + "\\" + name;
    if (MatchWildcardList(filter, name, 0)) QORArgListAddString(list, path.c_str());
    if (recursive) {
      HKEY child = nullptr;
      LSTATUS open = RegOpenKeyExA(key, name, 0, KEY_READ, &child);
      // One subkey that can't be opened ends the whole enumeration, not just its own branch.
      if (open != ERROR_SUCCESS) return open;
      const LSTATUS inner = EnumSubKeys(child, path, filter, list, true);
      RegCloseKey(child);
      if (inner != ERROR_SUCCESS) return inner;
    }
  }
}

HRESULT EnumSubKeysMethod(CQORDispatchEx* object, KeyRecord* r, DISPPARAMS* params, VARIANT* result) {
  const UINT n = Positional(params);
  if (n > 2) return DISP_E_BADPARAMCOUNT;
  const std::string filter = n >= 1 ? TextArg(params, 0) : "*";
  // Recursion is the default; with a second argument its lowest bit decides.
  const bool recursive = n < 2 || (VariantToInt(Arg(params, 1)) & 1) != 0;
  JSARRAY list;
  const LSTATUS code = EnumSubKeys(r->key, "", filter.c_str(), &list, recursive);
  CQORDispatchEx* answer = Answer(object, code);
  // Added on failure too, so the script gets the keys found before the error along with its code.
  QORReturnAddArgList(answer, u"SubKeys", &list);
  Hand(answer, result);
  return S_OK;
}

HRESULT Delete(CQORDispatchEx* object, KeyRecord* r, DISPPARAMS* params, VARIANT* result) {
  const UINT n = Positional(params);
  if (n > 1) return DISP_E_BADPARAMCOUNT;
  LSTATUS code;
  if (n == 1) {
    // With a name, a subkey below the open key goes and this object stays usable.
    code = RegDeleteKeyRecursive(r->key, Trim(TextArg(params, 0)).c_str());
  } else {
    // The key itself is deleted by name from the handle it was opened under. Its own handle stays
    // in the record until Destroy closes it.
    code = RegDeleteKeyRecursive(r->root, r->subkey.c_str());
    // The key is gone: the object keeps no methods.
    r->deleted = true;
  }
  Hand(Answer(object, code), result);
  return S_OK;
}

// Adds "name" of the value by its type; false for an unsupported type.
bool AddValue(CQORDispatchEx* answer, const WCHAR* name, const BYTE* data, DWORD type, DWORD size) {
  switch (type) {
    case REG_SZ:
    case REG_EXPAND_SZ: {
      // Stored text may or may not include terminators, so it is taken by size and then cut at the
      // first zero: the four bytes "ab" and two zeros give "ab".
      std::string text(reinterpret_cast<const char*>(data), size);
      text.resize(std::strlen(text.c_str()));
      if (type == REG_EXPAND_SZ) {
        // The first call only asks for the length, terminator included; the second fills the
        // buffer. If the length comes back as 0, the unexpanded text is kept.
        const DWORD need = ExpandEnvironmentStringsA(text.c_str(), nullptr, 0);
        if (need > 0) {
          std::string expanded(need, '\0');
          ExpandEnvironmentStringsA(text.c_str(), expanded.data(), need);
          expanded.resize(std::strlen(expanded.c_str()));
          text = expanded;
        }
      }
      QORReturnAddString(answer, name, text.c_str());
      return true;
    }
    case REG_BINARY: {
      JSARRAY list;
      // Bytes become a list of numbers: 0x01 0xFF gives [1, 255].
      for (DWORD i = 0; i < size; ++i) QORArgListAddUInt(&list, data[i], QORARG_END);
      QORReturnAddArgList(answer, name, &list);
      return true;
    }
    case REG_DWORD: {
      DWORD v = 0;
      // Copies at most four bytes, so longer data can't overrun v, and shorter data leaves the
      // upper bytes zero: 0x34 0x12 reads as 0x1234 on a little-endian machine.
      std::memcpy(&v, data, size < 4 ? size : 4);
      QORReturnAddUInt(answer, name, v);
      return true;
    }
    case REG_MULTI_SZ: {
      JSARRAY list;
      std::size_t at = 0;
      // An empty string or the end of the data closes the list: "a", zero, "b", zero, zero gives
      // two items. The size check also covers data without its final terminators.
      while (at < size && data[at] != 0) {
        std::string item;
        while (at < size && data[at] != 0) item.push_back(static_cast<char>(data[at++]));
        ++at;
        QORArgListAddString(&list, item.c_str());
      }
      QORReturnAddArgList(answer, name, &list);
      return true;
    }
    default:
      return false;
  }
}

HRESULT GetValue(CQORDispatchEx* object, KeyRecord* r, DISPPARAMS* params, VARIANT* result) {
  if (Positional(params) != 1) return DISP_E_BADPARAMCOUNT;
  const std::string name = Trim(TextArg(params, 0));
  DWORD type = 0, size = 0;
  // Asks for type and size only, so that unsupported types are turned down before a buffer is
  // made. An empty name reads the key's default value.
  LSTATUS code = RegQueryValueExA(r->key, name.c_str(), nullptr, &type, nullptr, &size);
  std::vector<BYTE> data;
  if (code == ERROR_SUCCESS) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_BINARY || type == REG_MULTI_SZ) {
      // The extra zero byte keeps the buffer non-empty for a value without data.
      data.assign(static_cast<std::size_t>(size) + 1, 0);
    } else if (type == REG_DWORD) {
      data.assign(5, 0);
    } else {
      // Here an unsupported type is an error, whereas EnumValues leaves such values out.
      code = ERROR_INVALID_DATA;
    }
  }
  if (code == ERROR_SUCCESS) {
    // Offers the full buffer; the call replaces size with the byte count AddValue works with. A
    // value that has outgrown the buffer since the first query fails here, and its code goes into
    // the answer.
    size = static_cast<DWORD>(data.size());
    code = RegQueryValueExA(r->key, name.c_str(), nullptr, &type, data.data(), &size);
  }
  CQORDispatchEx* answer = Answer(object, code);
  if (code == ERROR_SUCCESS) AddValue(answer, u"Value", data.data(), type, size);
  Hand(answer, result);
  return S_OK;
}

HRESULT SetValue(CQORDispatchEx* object, KeyRecord* r, DISPPARAMS* params, VARIANT* result) {
  if (Positional(params) != 2) return DISP_E_BADPARAMCOUNT;
  const std::string name = Trim(TextArg(params, 0));
  VARIANT value = Arg(params, 1);
  // A script variable may come as a reference to another VARIANT; the type test below needs the
  // one it points to.
  if (value.vt == (VT_BYREF | VT_VARIANT) && value.pvarVal != nullptr) value = *value.pvarVal;
  LSTATUS code = ERROR_SUCCESS;
  if (IsNumericVariantType(value.vt)) {
    // Numbers are stored as 32 bits, so -1 is written as 0xFFFFFFFF.
    const DWORD v = static_cast<DWORD>(VariantToInt(value));
    code = RegSetValueExA(r->key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  } else if (value.vt == VT_BSTR) {
    const std::string text = TextArg(params, 1);
    code = RegSetValueExA(r->key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size()));
  }
  Hand(Answer(object, code), result);
  return S_OK;
}

// Adds each matching value to values as a member named after it. Values of unsupported types are
// passed over, because AddValue's answer isn't used.
LSTATUS EnumValues(CQORDispatchEx* values, HKEY key, const char* filter) {
  std::vector<BYTE> data(kEnumDataBytes);
  for (DWORD index = 0;; ++index) {
    char name[kNameChars + 1] = {};
    // The call overwrites both sizes with the lengths it found, so they must be set back to the
    // full buffers in each round.
    DWORD nameSize = kNameChars + 1;
    DWORD type = 0;
    DWORD size = kEnumDataBytes;
    const LSTATUS code = RegEnumValueA(key, index, name, &nameSize, nullptr, &type, data.data(), &size);
    if (code == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (code != ERROR_SUCCESS) return code;
    if (!MatchWildcardList(filter, name, 0)) continue;
    // Member names are wide, while the registry name was read as ANSI.
    const std::u16string wide = WideOf(name);
    AddValue(values, wide.c_str(), data.data(), type, size);
  }
}

HRESULT EnumValuesMethod(CQORDispatchEx* object, KeyRecord* r, DISPPARAMS* params, VARIANT* result) {
  const UINT n = Positional(params);
  if (n > 1) return DISP_E_BADPARAMCOUNT;
  const std::string filter = n == 1 ? TextArg(params, 0) : "*";
  // The values get an object of their own, so their names can't mix with the members of the
  // answer.
  CQORDispatchEx* values = Answer(object, ERROR_SUCCESS);
  const LSTATUS code = EnumValues(values, r->key, filter.c_str());
  CQORDispatchEx* answer = Answer(object, code);
  if (values != nullptr) {
    QORReturnAddDispatch(answer, u"Values", static_cast<IDispatchEx*>(values));
    // Drops the reference this method got when it made the object.
    values->Release();
  }
  Hand(answer, result);
  return S_OK;
}

HRESULT DeleteValue(CQORDispatchEx* object, KeyRecord* r, DISPPARAMS* params, VARIANT* result) {
  if (Positional(params) != 1) return DISP_E_BADPARAMCOUNT;
  const std::string name = Trim(TextArg(params, 0));
  Hand(Answer(object, RegDeleteValueA(r->key, name.c_str())), result);
  return S_OK;
}

void Destroy(CQORDispatchEx* object) {
  KeyRecord* r = Record(object);
  if (r == nullptr) return;
  // Detached first, so that a later Record call finds null and not a freed record.
  object->setInstanceData(nullptr);
  if (r->key != nullptr) RegCloseKey(r->key);
  // Saved before the record goes. The parent is released last because its open key is this key's
  // root; if this was the last reference, the parent is destroyed in turn, and so on up the chain.
  CQORDispatchEx* parent = r->parent;
  delete r;
  if (parent != nullptr) parent->Release();
}

}  // namespace regkey_detail
}  // namespace

namespace QORRegKey {

HRESULT LookupName(CQORDispatchEx* object, const WCHAR* name, DWORD, DISPID* id) {
  using namespace regkey_detail;
  KeyRecord* r = Record(object);
  // The names stay registered after Delete, so they are hidden here; Invoke makes the same check
  // for callers that still hold an id.
  if (r != nullptr && r->deleted) {
    if (id != nullptr) *id = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  return CQORDispatchEx::LookupMember(object, name, id);
}

HRESULT Invoke(CQORDispatchEx* object, DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
               IServiceProvider*) {
  using namespace regkey_detail;
  // Comes first so that each path below, failures included, leaves a valid empty result.
  if (result != nullptr) VariantInit(result);
  // Notifications arrive through this same function and must be handled before the flags and the
  // id are looked at.
  if (object->inCallback() == QORDISPEX_CONSTRUCTING) {
    object->setInstanceData(new KeyRecord);
    return S_OK;
  }
  if (object->inCallback() == QORDISPEX_DESTROYING) {
    Destroy(object);
    return S_OK;
  }
  if (object->inCallback() != 0) return S_OK;
  // Must precede the open check: construction is called on the class object, whose record is never
  // open.
  if (flags & DISPATCH_CONSTRUCT) return Construct(object, params, result);
  KeyRecord* r = Record(object);
  // Members can only be called: a property read or write without the method flag finds no member.
  if (r == nullptr || !r->open || r->deleted || (flags & DISPATCH_METHOD) == 0) return DISP_E_MEMBERNOTFOUND;
  switch (id) {
    case DISPID_QORREGKEY_CREATEKEY: return Child(object, r, true, params, result);
    case DISPID_QORREGKEY_OPENKEY: return Child(object, r, false, params, result);
    case DISPID_QORREGKEY_GETINFO: return GetInfo(object, r, params, result);
    case DISPID_QORREGKEY_FLUSH:
      if (Positional(params) != 0) return DISP_E_BADPARAMCOUNT;
      Hand(Answer(object, RegFlushKey(r->key)), result);
      return S_OK;
    case DISPID_QORREGKEY_ENUMSUBKEYS: return EnumSubKeysMethod(object, r, params, result);
    case DISPID_QORREGKEY_DELETE: return Delete(object, r, params, result);
    case DISPID_QORREGKEY_GETVALUE: return GetValue(object, r, params, result);
    case DISPID_QORREGKEY_SETVALUE: return SetValue(object, r, params, result);
    case DISPID_QORREGKEY_ENUMVALUES: return EnumValuesMethod(object, r, params, result);
    case DISPID_QORREGKEY_DELETEVALUE: return DeleteValue(object, r, params, result);
    default: return DISP_E_MEMBERNOTFOUND;
  }
}

}  // namespace QORRegKey

// MakeKey gives new keys this same pair of callbacks, so the class object and its keys share one
// Invoke and are told apart by the construct flag and the record's open state.
void QORRegKeyInstallClass() { QORHSSetClassCallbacks(u"QORRegKey", QORRegKey::LookupName, QORRegKey::Invoke); }
