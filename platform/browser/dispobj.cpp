// The IDispatchEx base of every engine object, event objects and collections.
#include "platform/base/utf8.h"
#include "platform/browser/dom.h"

#include <plat/guids.h>

#include <algorithm>
#include <cstring>

namespace plat::browser {

// Counts only the positional arguments. COM puts named arguments first in rgvarg, so with cArgs 3
// and cNamedArgs 1 the count is 2. A null dp, or one with more named arguments than arguments,
// counts as empty.
Args::Args(const DISPPARAMS* dp) : dp_(dp), n_(0) {
  if (dp && dp->cArgs >= dp->cNamedArgs) n_ = dp->cArgs - dp->cNamedArgs;
}

// Script order is the reverse of rgvarg order: with three arguments, index 0 reads rgvarg[2] and
// index 2 reads rgvarg[0]. An index past the end gives nullptr, which IsMissing and the converters
// below accept, so callers can read optional arguments without checking the count. The pointer
// refers to the caller's storage and is not a copy.
const VARIANT* Args::operator[](size_t i) const {
  if (i >= n_) return nullptr;
  const VARIANT* v = &dp_->rgvarg[dp_->cArgs - 1 - i];
  while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  return v;
}

const VARIANT* PutValue(const DISPPARAMS* dp) {
  // The value of a put is the named DISPID_PROPERTYPUT argument, else the last positional one.
  if (!dp || dp->cArgs == 0) return nullptr;
  const VARIANT* v = &dp->rgvarg[0];
  for (UINT i = 0; i < dp->cNamedArgs; ++i)
    if (dp->rgdispidNamedArgs && dp->rgdispidNamedArgs[i] == DISPID_PROPERTYPUT) v = &dp->rgvarg[i];
  while (v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  return v;
}

// An argument skipped in a call arrives as VT_ERROR with DISP_E_PARAMNOTFOUND, so it counts as
// missing just like an absent or empty one. VT_NULL is a real value and is not missing.
bool IsMissing(const VARIANT* v) {
  return !v || v->vt == VT_EMPTY || (v->vt == VT_ERROR && v->scode == DISP_E_PARAMNOTFOUND);
}

std::u16string ToText(const VARIANT* v) {
  if (IsMissing(v)) return {};
  // SysStringLen is used rather than a terminator search, so embedded zero characters survive. A
  // null BSTR is a valid empty string.
  if (v->vt == VT_BSTR) return v->bstrVal ? std::u16string(v->bstrVal, SysStringLen(v->bstrVal)) : std::u16string();
  if (v->vt == VT_NULL) return u"null";
  // Handled here because VariantChangeType without VARIANT_ALPHABOOL would turn true into "-1" and
  // false into "0".
  if (v->vt == VT_BOOL) return v->boolVal ? u"true" : u"false";
  VARIANT t;
  VariantInit(&t);
  std::u16string s;
  if (SUCCEEDED(VariantChangeType(&t, v, 0, VT_BSTR)) && t.bstrVal) s.assign(t.bstrVal, SysStringLen(t.bstrVal));
  VariantClear(&t);
  return s;
}

// Returns the fallback for a missing value, a failed conversion, NaN or a number outside the LONG
// range.
LONG ToLong(const VARIANT* v, LONG fallback) {
  if (IsMissing(v)) return fallback;
  VARIANT t;
  VariantInit(&t);
  // These types go through VT_R8 because a direct change to VT_I4 rounds: 3.7 would become 4,
  // while the cast below gives 3, and -3.7 gives -3.
  if (v->vt == VT_BSTR || v->vt == VT_R8 || v->vt == VT_R4) {
    // Script numbers arrive as doubles; truncate toward zero.
    if (FAILED(VariantChangeType(&t, v, 0, VT_R8))) return fallback;
    const double d = t.dblVal;
    // d == d fails only for NaN. The range test must come before the cast, since casting an
    // out-of-range double to LONG is undefined.
    if (!(d == d) || d > 2147483647.0 || d < -2147483648.0) return fallback;
    return static_cast<LONG>(d);
  }
  if (FAILED(VariantChangeType(&t, v, 0, VT_I4))) return fallback;
  return t.lVal;
}

// Follows script truthiness rather than COM conversion: the string "false" is true because it is
// not empty, and an object is true if its pointer is not null. Zero, NaN and values that can't
// become a number are false.
bool ToBool(const VARIANT* v) {
  if (IsMissing(v) || v->vt == VT_NULL) return false;
  if (v->vt == VT_BOOL) return v->boolVal != VARIANT_FALSE;
  if (v->vt == VT_BSTR) return v->bstrVal && SysStringLen(v->bstrVal) > 0;
  if (v->vt == VT_DISPATCH || v->vt == VT_UNKNOWN) return v->punkVal != nullptr;
  VARIANT t;
  VariantInit(&t);
  if (FAILED(VariantChangeType(&t, v, 0, VT_R8))) return false;
  return t.dblVal != 0 && t.dblVal == t.dblVal;
}

// Overwrites out without freeing what it held, so out must be uninitialised or already cleared.
// The new BSTR belongs to out, and the caller must clear it. The other setters overwrite in the
// same way.
void SetText(VARIANT* out, const std::u16string& text) {
  if (!out) return;
  VariantInit(out);
  out->vt = VT_BSTR;
  out->bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

void SetBool(VARIANT* out, bool value) {
  if (!out) return;
  VariantInit(out);
  out->vt = VT_BOOL;
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

// Keeps each handler at most once in the list, with one reference held per entry. Attaching a
// handler that is already there adds nothing but still reports true; detaching leaves out
// untouched. The handler must not be null.
void AttachOrDetachHandler(std::vector<IDispatch*>& list, IDispatch* handler, bool attach, VARIANT* out) {
  // COM guarantees a stable pointer only for IUnknown, so two IDispatch pointers to one object may
  // differ. Comparing the IUnknown pointers decides whether they are the same handler.
  IUnknown* key = nullptr;
  handler->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&key));
  auto same = [&](IDispatch* g) {
    IUnknown* k = nullptr;
    g->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&k));
    const bool eq = k == key;
    if (k) k->Release();
    return eq;
  };
  const auto it = std::find_if(list.begin(), list.end(), same);
  if (attach) {
    if (it == list.end()) {
      handler->AddRef();
      list.push_back(handler);
    }
    SetBool(out, true);
  } else if (it != list.end()) {
    // The entry leaves the list before its reference is dropped, because Release may run code that
    // comes back to this list.
    IDispatch* g = *it;
    list.erase(it);
    g->Release();
  }
  if (key) key->Release();
}

// Sets a named property from native code as a script assignment would, creating it if the object
// allows that. The value is passed as the argument itself, and the caller still owns it.
void SetWindowValue(IDispatchEx* object, const char16_t* name, VARIANT* value) {
  BSTR n = SysAllocString(name);
  DISPID id = 0;
  if (SUCCEEDED(object->GetDispID(n, fdexNameCaseSensitive | fdexNameEnsure, &id))) {
    // A property put must name its value argument DISPID_PROPERTYPUT; PutValue looks for the same
    // marker on the receiving side.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS dp{value, &named, 1, 1};
    object->InvokeEx(id, 0, DISPATCH_PROPERTYPUT, &dp, nullptr, nullptr, nullptr);
  }
  SysFreeString(n);
}

void SetLong(VARIANT* out, LONG value) {
  if (!out) return;
  VariantInit(out);
  out->vt = VT_I4;
  out->lVal = value;
}

// A null pointer becomes VT_NULL, so script sees null rather than an empty object reference.
// Otherwise out gets its own reference and the caller keeps the one it had.
void SetDispatch(VARIANT* out, IDispatch* value) {
  if (!out) return;
  VariantInit(out);
  if (!value) {
    out->vt = VT_NULL;
    return;
  }
  out->vt = VT_DISPATCH;
  out->pdispVal = value;
  value->AddRef();
}

// Folds only A to Z, independent of locale; accented and other letters stay as they are.
// EqualNoCase uses the same rule, so the two agree.
std::u16string Lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return s;
}

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i], y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
    if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string Utf8(const std::u16string& s) { return Utf16ToUtf8(s.data(), s.size()); }

// Decodes UTF-8 without ever failing: a byte that can't start or complete a sequence becomes
// U+FFFD, and decoding resumes at the next byte.
std::u16string FromUtf8(const char* s, size_t n) {
  std::u16string out;
  out.reserve(n);
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  size_t i = 0;
  while (i < n) {
    uint32_t c = p[i];
    // The lead byte's high bits give the length: 0xC2 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and gets 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The bounds test comes first, so the continuation check never reads past n when the input
    // ends in the middle of a sequence.
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (!ok) {
      out += u'\xFFFD';
      ++i;
      continue;
    }
    if (len == 2) c = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
    // For E2 82 AC this gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
    if (len == 3) c = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    if (len == 4) c = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) | (p[i + 3] & 0x3F);
    i += len;
    // Code points above 0xFFFF need a surrogate pair. F0 9F 98 80 decodes to 0x1F600; less 0x10000
    // that is 0xF600, giving 0xD83D and 0xDE00.
    if (c >= 0x10000 && c < 0x110000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // A four-byte sequence beyond U+10FFFF, such as F5 80 80 80, has been consumed whole and
      // yields a single replacement character.
      out += u'\xFFFD';
    }
  }
  return out;
}

// ---- DispObj ----

DispObj::~DispObj() { ClearBag(); }

// The count is kept in a local because refs_ no longer exists once the object has deleted itself.
ULONG DispObj::Release() {
  const ULONG n = --refs_;
  if (n == 0) delete this;
  return n;
}

HRESULT DispObj::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The caller gets a plain pointer and must not Release it, unlike the result for the interfaces
  // below.
  if (riid == IID_IEngineObject) {
    *out = this;  // identification only: no reference
    return S_OK;
  }
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDispatchEx) {
    *out = static_cast<IDispatchEx*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

// Defaults for objects without built-in members. Subclasses override what they support, and
// InvokeEx passes these failures straight to the caller.
HRESULT DispObj::Get(DISPID, VARIANT*) { return DISP_E_MEMBERNOTFOUND; }
HRESULT DispObj::Put(DISPID, const VARIANT*) { return DISP_E_MEMBERNOTFOUND; }
HRESULT DispObj::Call(DISPID, const Args&, VARIANT*) { return DISP_E_MEMBERNOTFOUND; }
// The failure makes GetDispID go on to the bag.
HRESULT DispObj::ResolveExtra(const std::u16string&, DISPID*) { return DISP_E_UNKNOWNNAME; }

// Fills ei, if there is one, with a newly allocated description that its receiver must free. The
// return value is what the caller should hand back from Get, Put or Call.
HRESULT DispObj::Throw(EXCEPINFO* ei, const std::u16string& message, LONG number) {
  if (ei) {
    std::memset(ei, 0, sizeof *ei);
    ei->bstrDescription = SysAllocStringLen(message.data(), static_cast<UINT>(message.size()));
    ei->scode = number;
  }
  return DISP_E_EXCEPTION;
}

// Stores an exception raised by a nested call so that InvokeEx can deliver it to its own caller.
// Ownership of the strings in ei moves here, so the caller must not free them; an undelivered
// earlier exception is freed first.
HRESULT DispObj::PassException(HRESULT hr, const EXCEPINFO& ei) {
  if (hasPassed_) {
    SysFreeString(passed_.bstrDescription);
    SysFreeString(passed_.bstrSource);
    SysFreeString(passed_.bstrHelpFile);
  }
  passed_ = ei;
  hasPassed_ = true;
  return hr;
}

const DispObj::Member* DispObj::FindMember(const std::u16string& name, bool exact) const {
  for (const Member& m : Members())
    if (exact ? name == m.name : EqualNoCase(name, m.name)) return &m;
  return nullptr;
}

const DispObj::Member* DispObj::MemberById(DISPID id) const {
  for (const Member& m : Members())
    if (m.id == id) return &m;
  return nullptr;
}

// Returns an index into the bag, or -1. Removed slots stay in the vector but are skipped. The
// index is also the slot's DISPID less kBagBase, so slots must not be erased or reordered while
// ids are in use.
int DispObj::FindSlot(const std::u16string& name, bool exact) const {
  for (size_t i = 0; i < bag.size(); ++i)
    if (bag[i].live && (exact ? bag[i].name == name : EqualNoCase(bag[i].name, name))) return static_cast<int>(i);
  return -1;
}

// Tries a live slot, then a removed one, then appends. Reviving matches the name exactly, whatever
// the exact flag says.
int DispObj::EnsureSlot(const std::u16string& name, bool exact) {
  int i = FindSlot(name, exact);
  if (i >= 0) return i;
  // A removed slot of the same name comes back with its DISPID.
  for (size_t k = 0; k < bag.size(); ++k)
    if (!bag[k].live && bag[k].name == name) {
      bag[k].live = true;
      VariantInit(&bag[k].value);
      return static_cast<int>(k);
    }
  Slot s;
  s.name = name;
  VariantInit(&s.value);
  s.live = true;
  bag.push_back(s);
  return static_cast<int>(bag.size() - 1);
}

void DispObj::SetSlot(const std::u16string& name, const VARIANT* value, bool exact) {
  const int i = EnsureSlot(name, exact);
  VARIANT copy;
  VariantInit(&copy);
  // Follows by-reference values, so the bag never keeps a pointer into the caller's variables. The
  // copy is made before the old value is cleared, so a value that points at this same slot still
  // works. A null value stores VT_EMPTY.
  if (value) VariantCopyInd(&copy, value);
  VariantClear(&bag[i].value);
  bag[i].value = copy;
  BagChanged();
}

// The pointer leads into the bag and stays valid only until the bag grows or the slot changes.
const VARIANT* DispObj::SlotValue(const std::u16string& name, bool exact) const {
  const int i = FindSlot(name, exact);
  return i < 0 ? nullptr : &bag[i].value;
}

bool DispObj::RemoveSlot(const std::u16string& name, bool exact) {
  const int i = FindSlot(name, exact);
  if (i < 0) return false;
  // Marking the slot dead, not erasing it, keeps the DISPIDs of later slots unchanged.
  bag[i].live = false;
  VariantClear(&bag[i].value);
  BagChanged();
  return true;
}

void DispObj::ClearBag() {
  // Values may hold script functions whose release re-enters: move them out first.
  std::vector<Slot> old;
  old.swap(bag);
  for (Slot& s : old) VariantClear(&s.value);
}

HRESULT DispObj::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  HRESULT hr = S_OK;
  // Only the first name is resolved, without regard to case and without creating a slot. Further
  // names would be parameter names, which are not supported; they stay DISPID_UNKNOWN and turn a
  // success into DISP_E_UNKNOWNNAME.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  BSTR name = SysAllocString(names[0]);
  hr = GetDispID(name, 0, &ids[0]);
  SysFreeString(name);
  return count > 1 && SUCCEEDED(hr) ? DISP_E_UNKNOWNNAME : hr;
}

// Looks in the built-in members first, then ResolveExtra, then the bag, so an expando can't shadow
// a built-in name.
HRESULT DispObj::GetDispID(BSTR bname, DWORD flags, DISPID* id) {
  if (!id) return E_POINTER;
  *id = DISPID_UNKNOWN;
  const std::u16string name = bname ? std::u16string(bname, SysStringLen(bname)) : std::u16string();
  const bool exact = (flags & fdexNameCaseSensitive) != 0;
  if (const Member* m = FindMember(name, exact)) {
    *id = m->id;
    return S_OK;
  }
  if (ResolveExtra(name, id) == S_OK) return S_OK;
  int slot = FindSlot(name, exact);
  // Creation needs both the caller's fdexNameEnsure and an object that accepts expandos.
  if (slot < 0 && (flags & fdexNameEnsure) && Expandable()) slot = EnsureSlot(name, true);
  if (slot < 0) return DISP_E_UNKNOWNNAME;
  *id = kBagBase + slot;
  return S_OK;
}

// Splits on the id: from kBagBase up to kIndexBase it is a bag slot, from kIndexBase on an indexed
// item, and below that a built-in member or DISPID_VALUE. Subclasses do their work in Get, Put and
// Call, which always receive a usable out even when the caller passed no result.
HRESULT DispObj::InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                          IServiceProvider*) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!dp) dp = &none;
  VARIANT scratch;
  VariantInit(&scratch);
  VARIANT* out = result ? result : &scratch;
  VariantInit(out);
  // Keep this object alive across calls that may release the last outside reference.
  AddRef();
  HRESULT hr = DISP_E_MEMBERNOTFOUND;
  // Cleared up front so that an error left by an earlier call can't be reported for this one.
  pendingError_.clear();
  const Args args(dp);
  if (id >= kBagBase && id < kIndexBase) {
    const size_t slot = static_cast<size_t>(id - kBagBase);
    if (slot >= bag.size()) {
      hr = DISP_E_MEMBERNOTFOUND;
    } else if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      const VARIANT* v = PutValue(dp);
      if (!v) {
        hr = DISP_E_PARAMNOTOPTIONAL;
      } else {
        VARIANT copy;
        VariantInit(&copy);
        VariantCopyInd(&copy, v);
        VariantClear(&bag[slot].value);
        bag[slot].value = copy;
        // A put to a removed slot brings it back, so a script that holds on to the DISPID can
        // still assign through it.
        bag[slot].live = true;
        BagChanged();
        // ScriptWrote gets a copy of the name, because a reference into the bag would dangle if
        // the bag grew during the call.
        const std::u16string written = bag[slot].name;
        ScriptWrote(written);
        hr = S_OK;
      }
    } else if (!bag[slot].live) {
      hr = DISP_E_MEMBERNOTFOUND;
    } else if (flags & DISPATCH_PROPERTYGET) {
      hr = VariantCopy(out, &bag[slot].value);
    } else if (flags & DISPATCH_METHOD) {
      // Calling an expando that holds a function calls the function.
      const VARIANT& v = bag[slot].value;
      if (v.vt == VT_DISPATCH && v.pdispVal) {
        hr = v.pdispVal->Invoke(DISPID_VALUE, IID_NULL, 0, DISPATCH_METHOD, dp, out, ei, nullptr);
        Release();
        return hr;
      }
      hr = DISP_E_TYPEMISMATCH;
    }
  } else {
    // MemberById is never asked about DISPID_VALUE, so a member with id 0 could not be reached.
    const Member* m = id == DISPID_VALUE || id >= kIndexBase ? nullptr : MemberById(id);
    if (id == DISPID_VALUE && (flags & DISPATCH_METHOD) && Callable()) {
      hr = Call(DISPID_VALUE, args, out);
    } else if (id >= kIndexBase && (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF))) {
      const VARIANT* v = PutValue(dp);
      hr = v ? Put(id, v) : DISP_E_PARAMNOTOPTIONAL;
    } else if (id >= kIndexBase) {
      hr = (flags & DISPATCH_PROPERTYGET) ? Get(id, out)
           : (flags & DISPATCH_METHOD)    ? Call(id, args, out)
                                          : DISP_E_MEMBERNOTFOUND;
    } else if (!m) {
      hr = DISP_E_MEMBERNOTFOUND;
    } else if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
      if (!(m->kind & kPut)) {
        hr = DISP_E_MEMBERNOTFOUND;
      } else {
        const VARIANT* v = PutValue(dp);
        hr = v ? Put(id, v) : DISP_E_PARAMNOTOPTIONAL;
      }
    } else if ((flags & DISPATCH_METHOD) && (m->kind & kCall)) {
      hr = Call(id, args, out);
    } else if ((flags & DISPATCH_PROPERTYGET) && (m->kind & kGet)) {
      hr = Get(id, out);
    } else {
      hr = DISP_E_MEMBERNOTFOUND;
    }
  }
  // A passed exception takes precedence over pendingError_. Its strings move to ei, or are freed
  // if the caller wants no details, and passed_ is then zeroed so nothing frees them twice.
  if (hasPassed_) {
    hasPassed_ = false;
    if (ei) {
      *ei = passed_;
    } else {
      SysFreeString(passed_.bstrDescription);
      SysFreeString(passed_.bstrSource);
      SysFreeString(passed_.bstrHelpFile);
    }
    std::memset(&passed_, 0, sizeof passed_);
  } else if (hr == DISP_E_EXCEPTION && !pendingError_.empty()) {
    Throw(ei, pendingError_, pendingNumber_);
    pendingError_.clear();
  }
  VariantClear(&scratch);
  // Must come after the last use of any member, since it may delete this object; hr is a local.
  Release();
  return hr;
}

// Only bag slots can be deleted. A built-in or unknown name gives S_FALSE, which is still a
// success code.
HRESULT DispObj::DeleteMemberByName(BSTR name, DWORD flags) {
  const std::u16string n = name ? std::u16string(name, SysStringLen(name)) : std::u16string();
  return RemoveSlot(n, (flags & fdexNameCaseSensitive) != 0) ? S_OK : S_FALSE;
}

HRESULT DispObj::DeleteMemberByDispID(DISPID id) {
  if (id < kBagBase || id >= kIndexBase || static_cast<size_t>(id - kBagBase) >= bag.size()) return S_FALSE;
  Slot& s = bag[id - kBagBase];
  if (!s.live) return S_FALSE;
  s.live = false;
  VariantClear(&s.value);
  return S_OK;
}

HRESULT DispObj::GetMemberProperties(DISPID id, DWORD mask, DWORD* props) {
  if (!props) return E_POINTER;
  *props = 0;
  if (id == DISPID_VALUE) {
    *props = (Callable() ? (fdexPropCanCall | fdexPropCannotGet) : 0) & mask;
    return Callable() ? S_OK : DISP_E_MEMBERNOTFOUND;
  }
  if (id >= kIndexBase) {
    *props = fdexPropCanGet & mask;
    return S_OK;
  }
  if (id >= kBagBase) {
    if (static_cast<size_t>(id - kBagBase) >= bag.size()) return DISP_E_MEMBERNOTFOUND;
    *props = (fdexPropCanGet | fdexPropCanPut) & mask;
    return S_OK;
  }
  const Member* m = MemberById(id);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  DWORD p = 0;
  if (m->kind & kGet) p |= fdexPropCanGet;
  if (m->kind & kPut) p |= fdexPropCanPut;
  if (m->kind & kCall) p |= fdexPropCanCall;
  *props = p & mask;
  return S_OK;
}

HRESULT DispObj::GetMemberName(DISPID id, BSTR* name) {
  if (!name) return E_POINTER;
  *name = nullptr;
  if (id >= kBagBase && id < kIndexBase) {
    const size_t slot = static_cast<size_t>(id - kBagBase);
    if (slot >= bag.size() || !bag[slot].live) return DISP_E_MEMBERNOTFOUND;
    *name = SysAllocStringLen(bag[slot].name.data(), static_cast<UINT>(bag[slot].name.size()));
    return S_OK;
  }
  if (id >= kIndexBase) {
    // An indexed item's name is its position in decimal: kIndexBase + 5 gives "5".
    const std::string digits = std::to_string(id - kIndexBase);
    const std::u16string n(digits.begin(), digits.end());
    *name = SysAllocStringLen(n.data(), static_cast<UINT>(n.size()));
    return S_OK;
  }
  const Member* m = MemberById(id);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  *name = SysAllocString(m->name);
  return S_OK;
}

HRESULT DispObj::GetNextDispID(DWORD, DISPID id, DISPID* next) {
  if (!next) return E_POINTER;
  // Enumerates the bag (attributes and expandos), as for-in over an element does.
  size_t start = 0;
  // Continues after the given slot: kBagBase + 1 resumes at index 2. An id outside the bag range,
  // such as DISPID_STARTENUM, starts from the beginning. Because removed slots keep their place,
  // deleting entries during the loop doesn't disturb it.
  if (id >= kBagBase && id < kIndexBase) start = static_cast<size_t>(id - kBagBase) + 1;
  for (size_t i = start; i < bag.size(); ++i)
    if (bag[i].live) {
      *next = kBagBase + static_cast<DISPID>(i);
      return S_OK;
    }
  *next = DISPID_UNKNOWN;
  return S_FALSE;
}

// ---- event objects ----

namespace {
// Numbering starts at 1 because 0 is DISPID_VALUE, which InvokeEx treats separately.
enum : DISPID { kEvSetAttribute = 1, kEvGetAttribute, kEvRemoveAttribute };
}

// Gives a new event its default fields, reusing one VARIANT. Only the strings need VariantClear;
// null, boolean and integer values own nothing and can be overwritten.
EventObj::EventObj() {
  VARIANT v;
  SetText(&v, u"");
  SetField(u"type", &v);
  VariantClear(&v);
  VariantInit(&v);
  v.vt = VT_NULL;
  SetField(u"srcElement", &v);
  SetField(u"fromElement", &v);
  SetField(u"toElement", &v);
  // returnValue starts as VT_EMPTY, not true, so a handler that never sets it can be told from one
  // that set false.
  VariantInit(&v);
  SetField(u"returnValue", &v);
  SetBool(&v, false);
  SetField(u"cancelBubble", &v);
  SetField(u"altKey", &v);
  SetField(u"ctrlKey", &v);
  SetField(u"shiftKey", &v);
  for (const char16_t* n : {u"clientX", u"clientY", u"offsetX", u"offsetY", u"screenX", u"screenY", u"x", u"y",
                            u"button", u"keyCode", u"wheelDelta"}) {
    SetLong(&v, 0);
    SetField(n, &v);
  }
  SetText(&v, u"");
  SetField(u"propertyName", &v);
  VariantClear(&v);
}

// The list is static because FindMember and MemberById return pointers into it.
const std::vector<DispObj::Member>& EventObj::Members() const {
  static const std::vector<Member> members = {
      {u"setAttribute", kEvSetAttribute, kCall},
      {u"getAttribute", kEvGetAttribute, kCall},
      {u"removeAttribute", kEvRemoveAttribute, kCall},
  };
  return members;
}

HRESULT EventObj::Call(DISPID id, const Args& args, VARIANT* out) {
  const std::u16string name = ToText(args[0]);
  // Bit 0 of the flags argument asks for a case-sensitive name. The flags come third for
  // setAttribute and second for the other two. When those get only a name, index 2 is read
  // instead, which is absent and yields 0.
  const bool exact = (ToLong(args[args.size() > 1 && id != kEvSetAttribute ? 1 : 2], 0) & 1) != 0;
  switch (id) {
    case kEvSetAttribute:
      if (args.size() < 2) return DISP_E_BADPARAMCOUNT;
      SetSlot(name, args[1], exact);
      return S_OK;
    case kEvGetAttribute: {
      if (args.size() < 1) return DISP_E_BADPARAMCOUNT;
      const VARIANT* v = SlotValue(name, exact);
      if (!v) {
        // An unknown attribute reads as null, not as an error. out can be written without a check
        // because InvokeEx supplies it.
        out->vt = VT_NULL;
        return S_OK;
      }
      return VariantCopy(out, v);
    }
    case kEvRemoveAttribute:
      SetBool(out, RemoveSlot(name, exact));
      return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// Only a real boolean false counts. Unset, 0 or an empty string does not, whereas CancelBubble
// accepts any truthy value.
bool EventObj::ReturnedFalse() const {
  const VARIANT* v = SlotValue(u"returnValue", true);
  return v && v->vt == VT_BOOL && v->boolVal == VARIANT_FALSE;
}

bool EventObj::CancelBubble() const { return ToBool(SlotValue(u"cancelBubble", true)); }

}  // namespace plat::browser
