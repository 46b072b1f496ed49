/*
 * Backs scriptable objects with one vector of named members and builds a small page tree on top of
 * it. A caller turns a name into an id with GetIDsOfNames or GetDispID, then passes the id to
 * InvokeEx, which logs puts and method calls before it runs a stored value, getter or method. The
 * element, window and document constructors fill their members with lambdas that hold raw pointers
 * back to the object. References run downwards, from document to window and body and from parent
 * to child, while upward links are plain pointers that Close and the destructors must reset.
 */
#include "browser/fakes/html_fakes.h"

#include <algorithm>
#include <cstdio>

namespace browser_fakes {
namespace {

// Keeps member ids clear of zero and the negative ids, which OLE reserves for standard members. Id
// 1003 stands for members_[3].
constexpr DISPID kFirstId = 1000;
// A private query the fakes answer with their own C++ object, so a fake
// handed back through a VARIANT is recognised.
constexpr IID kFakeIid = {0x5A1E0F00, 0x1B2C, 0x4D3E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

// Folds ASCII letters only, so "tagName" equals "TAGNAME" but two accented letters that differ in
// case stay different.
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

std::u16string Upper(std::u16string s) {
  for (auto& c : s)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return s;
}

// Unwraps a chain of by-reference VARIANTs down to the innermost one. Null gives null, and other
// by-reference types such as VT_BYREF | VT_I4 come back as they are.
const VARIANT* Follow(const VARIANT* v) {
  while (v && v->vt == (VT_BYREF | VT_VARIANT) && v->pvarVal) v = v->pvarVal;
  return v;
}

// Never fails: a null pointer, an empty value and a failed conversion all give an empty string.
// The BSTR path uses SysStringLen, so embedded null characters survive.
std::u16string TextOf(const VARIANT* v) {
  v = Follow(v);
  if (!v || v->vt == VT_EMPTY) return {};
  if (v->vt == VT_BSTR) return v->bstrVal ? std::u16string(v->bstrVal, SysStringLen(v->bstrVal)) : std::u16string();
  VARIANT t;
  VariantInit(&t);
  std::u16string s;
  if (SUCCEEDED(VariantChangeType(&t, v, 0, VT_BSTR)) && t.bstrVal) s.assign(t.bstrVal, SysStringLen(t.bstrVal));
  VariantClear(&t);
  return s;
}

// The result is borrowed: the reference from QueryInterface is dropped at once, so the pointer is
// good only while the VARIANT or someone else holds the object. Objects that do not answer
// kFakeIid give null.
FakeDispatch* AsFake(const VARIANT* v) {
  v = Follow(v);
  if (!v || v->vt != VT_DISPATCH || !v->pdispVal) return nullptr;
  FakeDispatch* f = nullptr;
  if (FAILED(v->pdispVal->QueryInterface(kFakeIid, reinterpret_cast<void**>(&f)))) return nullptr;
  f->Release();
  return f;
}
// Overwrites out without clearing it, so out must not own anything yet. The result takes its own
// reference to the object, and a null object becomes VT_NULL rather than a null VT_DISPATCH.
void SetObjectResult(VARIANT* out, IDispatch* object) {
  if (!out) return;
  VariantInit(out);
  if (!object) {
    out->vt = VT_NULL;
    return;
  }
  out->vt = VT_DISPATCH;
  out->pdispVal = object;
  object->AddRef();
}

void SetBoolResult(VARIANT* out, bool value) {
  if (!out) return;
  VariantInit(out);
  out->vt = VT_BOOL;
  out->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

}  // namespace

std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80 && c != 0) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// By-reference VARIANTs are described by what they point to. A type without a case of its own
// shows its number, so a VT_I2 value gives "VT:2".
std::string Describe(const VARIANT& value) {
  const VARIANT& v = *Follow(&value);
  char buf[64];
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I4: std::snprintf(buf, sizeof buf, "I4:%d", static_cast<int>(v.lVal)); return buf;
    case VT_UI4: std::snprintf(buf, sizeof buf, "UI4:%u", static_cast<unsigned>(v.ulVal)); return buf;
    case VT_R8: std::snprintf(buf, sizeof buf, "R8:%g", v.dblVal); return buf;
    case VT_BOOL: return v.boolVal ? "BOOL:true" : "BOOL:false";
    case VT_BSTR: return "BSTR:" + Narrow(TextOf(&v));
    case VT_DISPATCH: {
      FakeDispatch* f = AsFake(&v);
      return f ? "DISPATCH:" + f->ClassName() : std::string(v.pdispVal ? "DISPATCH" : "DISPATCH:null");
    }
    default: std::snprintf(buf, sizeof buf, "VT:%u", v.vt); return buf;
  }
}

std::u16string FakeCall::Text(size_t i) const { return TextOf(Arg(i)); }

// The fallback covers a missing argument, an empty one and one that cannot convert. Text converts
// as well, so "7" gives 7.
LONG FakeCall::Long(size_t i, LONG fallback) const {
  const VARIANT* v = Follow(Arg(i));
  if (!v || v->vt == VT_EMPTY) return fallback;
  VARIANT t;
  VariantInit(&t);
  if (FAILED(VariantChangeType(&t, v, 0, VT_I4))) return fallback;
  return t.lVal;
}

// ---- FakeDispatch ----

FakeDispatch::FakeDispatch(std::string className) : class_(std::move(className)) {}

FakeDispatch::~FakeDispatch() {
  for (Member& m : members_) VariantClear(&m.value);
}

// Reached only from InvokeEx and DeleteMemberByDispID, so setup through Set and its relatives
// leaves no trace. The entry "put title=BSTR:x" on a document reaches the shared log as
// "document.put title=BSTR:x".
void FakeDispatch::Record(const std::string& entry) {
  calls.push_back(entry);
  if (sharedLog) sharedLog->push_back(class_ + "." + entry);
}

// An exact match wins even when case is ignored, because members "foo" and "Foo" can exist side by
// side. The pointer aims into members_ and is good only until a member is added.
FakeDispatch::Member* FakeDispatch::Find(const std::u16string& name, bool caseSensitive) {
  for (Member& m : members_)
    if (!m.deleted && m.name == name) return &m;
  if (caseSensitive) return nullptr;
  for (Member& m : members_)
    if (!m.deleted && EqualNoCase(m.name, name)) return &m;
  return nullptr;
}

const FakeDispatch::Member* FakeDispatch::FindConst(const std::u16string& name) const {
  return const_cast<FakeDispatch*>(this)->Find(name, false);
}

// Matches exact case and revives a deleted member of the same name in its old slot, so the name
// gets its former id back. Adding a member can move the vector, which invalidates earlier Member
// pointers and references.
FakeDispatch::Member& FakeDispatch::Ensure(const std::u16string& name) {
  if (Member* m = Find(name, true)) return *m;
  for (Member& m : members_)
    if (m.deleted && m.name == name) {
      m.deleted = false;
      return m;
    }
  Member m;
  m.name = name;
  VariantInit(&m.value);
  members_.push_back(std::move(m));
  return members_.back();
}

// Drops any getter, so the stored value is what later reads see. Script puts end here too: writing
// parentNode replaces the computed link with a fixed value. A method under the same name stays
// callable.
void FakeDispatch::Set(const std::u16string& name, const VARIANT& value) {
  Member& m = Ensure(name);
  VariantClear(&m.value);
  VariantCopyInd(&m.value, Follow(&value));
  m.getter = nullptr;
}

void FakeDispatch::SetText(const std::u16string& name, const std::u16string& text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  Set(name, v);
  VariantClear(&v);
}

void FakeDispatch::SetLong(const std::u16string& name, LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  Set(name, v);
}

void FakeDispatch::SetBool(const std::u16string& name, bool value) {
  VARIANT v;
  SetBoolResult(&v, value);
  Set(name, v);
}

// Set takes a reference of its own, so the temporary one is released here and the caller keeps
// theirs.
void FakeDispatch::SetObject(const std::u16string& name, IDispatch* object) {
  VARIANT v;
  SetObjectResult(&v, object);
  Set(name, v);
  VariantClear(&v);
}

// A getter takes precedence over the stored value in both Value and InvokeEx, until Set removes
// it.
void FakeDispatch::SetGetter(const std::u16string& name, FakeGetter getter) { Ensure(name).getter = std::move(getter); }

void FakeDispatch::SetMethod(const std::u16string& name, FakeMethod method) { Ensure(name).method = std::move(method); }

// Creates the member when it is absent, so the name becomes visible to Has and to lookups. Only
// puts through InvokeEx are affected; Set still works, and passing S_OK lifts the failure.
void FakeDispatch::FailPut(const std::u16string& name, HRESULT hr) { Ensure(name).putFailure = hr; }

VARIANT FakeDispatch::Value(const std::u16string& name) const {
  VARIANT v;
  VariantInit(&v);
  if (const Member* m = FindConst(name)) {
    if (m->getter) m->getter(&v);
    else VariantCopy(&v, &m->value);
  }
  return v;
}

// A null value reads as "null", while a missing member and an empty value both read as an empty
// string.
std::u16string FakeDispatch::Text(const std::u16string& name) const {
  VARIANT v = Value(name);
  std::u16string s = v.vt == VT_NULL ? u"null" : TextOf(&v);
  VariantClear(&v);
  return s;
}

bool FakeDispatch::Has(const std::u16string& name) const { return FindConst(name) != nullptr; }

HRESULT FakeDispatch::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The pointer must be exactly a FakeDispatch, because AsFake reads it back as that type without
  // a further cast.
  if (riid == kFakeIid) *out = this;
  else if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDispatchEx) *out = static_cast<IDispatchEx*>(this);
  else return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

ULONG FakeDispatch::AddRef() { return ++refs_; }

// The count is a plain integer, so an object and its users belong on one thread. The new count is
// copied first because refs_ is gone after the delete.
ULONG FakeDispatch::Release() {
  const ULONG r = --refs_;
  if (r == 0) delete this;
  return r;
}

HRESULT FakeDispatch::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

HRESULT FakeDispatch::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT FakeDispatch::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  std::u16string name;
  for (const OLECHAR* p = names[0]; p && *p; ++p) name += *p;
  for (UINT i = 1; i < count; ++i) ids[i] = -1;
  Member* m = Find(name, false);
  if (!m) {
    ids[0] = -1;
    return DISP_E_UNKNOWNNAME;
  }
  // The position in members_ gives the id: the third member, at index 2, is 1002.
  ids[0] = kFirstId + static_cast<DISPID>(m - members_.data());
  return S_OK;
}

HRESULT FakeDispatch::Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                             EXCEPINFO* excepInfo, UINT*) {
  return InvokeEx(id, lcid, flags, params, result, excepInfo, nullptr);
}

HRESULT FakeDispatch::GetDispID(BSTR name, DWORD flags, DISPID* id) {
  if (!id) return E_POINTER;
  *id = -1;
  const std::u16string n = name ? std::u16string(name, SysStringLen(name)) : std::u16string();
  // Case matters unless fdexNameCaseInsensitive is given alone. For a member "tagName", the name
  // "tagname" with no flags is unknown, and with the insensitive flag it finds the member.
  Member* m = Find(n, (flags & fdexNameCaseSensitive) != 0 || (flags & fdexNameCaseInsensitive) == 0);
  if (!m && (flags & fdexNameCaseInsensitive)) m = Find(n, false);
  // Runs only after the lookups fail, so asking for "tagname" with fdexNameEnsure and no case flag
  // adds a second member beside "tagName".
  if (!m && (flags & fdexNameEnsure)) m = &Ensure(n);
  if (!m) return DISP_E_UNKNOWNNAME;
  *id = kFirstId + static_cast<DISPID>(m - members_.data());
  return S_OK;
}

HRESULT FakeDispatch::InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                               IServiceProvider*) {
  // Getters and methods below write into the result without clearing it, so it has to start out
  // empty.
  if (result) VariantInit(result);
  const size_t index = static_cast<size_t>(id - kFirstId);
  // An id under 1000 would wrap to a huge index, so it is refused by its own test. A deleted
  // member keeps its slot but answers as not found.
  if (id < kFirstId || index >= members_.size() || members_[index].deleted) return DISP_E_MEMBERNOTFOUND;
  const std::u16string name = members_[index].name;
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    if (!params || params->cArgs == 0) return DISP_E_BADPARAMCOUNT;
    const VARIANT& value = *Follow(&params->rgvarg[0]);
    // Logged before the failure check, so a put refused through FailPut still shows up in the log.
    Record("put " + Narrow(name) + "=" + Describe(value));
    if (FAILED(members_[index].putFailure)) return members_[index].putFailure;
    Set(name, value);
    return S_OK;
  }
  // Comes before the property branch, so a call flagged as both method and get runs the method. A
  // member without a method falls through and is read as a property.
  if (members_[index].method && (flags & DISPATCH_METHOD)) {
    FakeCall call{*this, {}, result};
    const UINT named = params ? params->cNamedArgs : 0;
    // OLE passes arguments last first, with the named ones at the front of rgvarg. With cArgs 3
    // and cNamedArgs 1 this takes rgvarg[2] and then rgvarg[1], which is script order, and leaves
    // the named rgvarg[0] out.
    for (UINT i = params ? params->cArgs : 0; i > named; --i) call.args.push_back(Follow(&params->rgvarg[i - 1]));
    std::string entry = Narrow(name) + "(";
    for (size_t i = 0; i < call.args.size(); ++i) entry += (i ? "," : "") + Describe(*call.args[i]);
    Record(entry + ")");
    FakeMethod method = members_[index].method;  // the method may change the members
    return method(call);
  }
  if (flags & DISPATCH_PROPERTYGET) {
    // Without a place for the answer the getter is not run at all.
    if (!result) return S_OK;
    if (members_[index].getter) {
      FakeGetter getter = members_[index].getter;
      getter(result);
      return S_OK;
    }
    if (members_[index].method) {
      SetObjectResult(result, this);  // a method read as a value: callable through this object
      return S_OK;
    }
    return VariantCopy(result, &members_[index].value);
  }
  return DISP_E_MEMBERNOTFOUND;
}

HRESULT FakeDispatch::DeleteMemberByName(BSTR name, DWORD flags) {
  DISPID id = 0;
  // The ensure flag is masked out because the lookup would otherwise create the very member it is
  // asked to delete.
  if (FAILED(GetDispID(name, flags & ~static_cast<DWORD>(fdexNameEnsure), &id))) return S_FALSE;
  return DeleteMemberByDispID(id);
}

// The slot is only marked, not erased, since ids are positions: removing index 1 from the vector
// would make id 1002 point at the member that was 1003.
HRESULT FakeDispatch::DeleteMemberByDispID(DISPID id) {
  const size_t index = static_cast<size_t>(id - kFirstId);
  if (id < kFirstId || index >= members_.size()) return S_FALSE;
  Member& m = members_[index];
  Record("delete " + Narrow(m.name));
  VariantClear(&m.value);
  m.getter = nullptr;
  m.method = nullptr;
  m.deleted = true;
  return S_OK;
}

HRESULT FakeDispatch::GetMemberProperties(DISPID id, DWORD fetchMask, DWORD* properties) {
  if (!properties) return E_POINTER;
  *properties = 0;
  const size_t index = static_cast<size_t>(id - kFirstId);
  if (id < kFirstId || index >= members_.size() || members_[index].deleted) return DISP_E_MEMBERNOTFOUND;
  // Any member with a method counts as callable and not writable, even if it also has a stored
  // value. The caller gets back only the bits it asked for in fetchMask.
  const DWORD p = members_[index].method ? (fdexPropCanCall | fdexPropCanGet | fdexPropCannotPut)
                                         : (fdexPropCanGet | fdexPropCanPut | fdexPropCannotCall);
  *properties = p & fetchMask;
  return S_OK;
}

HRESULT FakeDispatch::GetMemberName(DISPID id, BSTR* name) {
  if (!name) return E_POINTER;
  *name = nullptr;
  const size_t index = static_cast<size_t>(id - kFirstId);
  if (id < kFirstId || index >= members_.size() || members_[index].deleted) return DISP_E_MEMBERNOTFOUND;
  *name = SysAllocStringLen(members_[index].name.data(), static_cast<UINT>(members_[index].name.size()));
  return S_OK;
}

HRESULT FakeDispatch::GetNextDispID(DWORD, DISPID id, DISPID* next) {
  if (!next) return E_POINTER;
  // Enumeration follows the order in which members were added: the start value begins at index 0,
  // and id 1000 continues at index 1. Deleted slots are skipped, so deleting members during a walk
  // does not disturb it.
  size_t index = id == DISPID_STARTENUM ? 0 : static_cast<size_t>(id - kFirstId) + 1;
  for (; index < members_.size(); ++index) {
    if (members_[index].deleted) continue;
    *next = kFirstId + static_cast<DISPID>(index);
    return S_OK;
  }
  *next = DISPID_UNKNOWN;
  return S_FALSE;
}

HRESULT FakeDispatch::GetNameSpaceParent(IUnknown** parent) {
  if (parent) *parent = nullptr;
  return E_NOTIMPL;
}

// ---- FakeHtmlElement ----

FakeHtmlElement::FakeHtmlElement(FakeHtmlDocument* document, const std::u16string& tag)
    : FakeDispatch("element"), document_(document), style_(new FakeDispatch("style")),
      currentStyle_(new FakeDispatch("currentStyle")) {
  // The document's list holds no reference. The destructor takes the element out again through
  // Forget.
  if (document_) document_->elements_.push_back(this);
  SetText(u"tagName", Upper(tag));
  SetText(u"nodeName", Upper(tag));
  SetLong(u"nodeType", 1);
  SetText(u"id", u"");
  SetText(u"className", u"");
  SetText(u"innerText", u"");
  SetText(u"title", u"");
  for (const char16_t* g : {u"offsetLeft", u"offsetTop", u"offsetWidth", u"offsetHeight", u"clientLeft", u"clientTop",
                            u"clientWidth", u"clientHeight", u"scrollLeft", u"scrollTop", u"scrollWidth",
                            u"scrollHeight"})
    SetLong(g, 0);
  // Tag extras that callers set on new elements.
  const std::u16string upper = Upper(tag);
  if (upper == u"SCRIPT") {
    // These have to exist up front, because GetDispID without fdexNameEnsure reports a name that
    // was never set as unknown.
    for (const char16_t* n : {u"text", u"src", u"type", u"language", u"htmlFor", u"event"}) SetText(n, u"");
    SetBool(u"defer", false);
  } else if (upper == u"INPUT" || upper == u"TEXTAREA" || upper == u"SELECT") {
    for (const char16_t* n : {u"type", u"value", u"name"}) SetText(n, u"");
    SetBool(u"checked", false);
  } else if (upper == u"IMG" || upper == u"IFRAME") {
    SetText(u"src", u"");
  } else if (upper == u"A") {
    SetText(u"href", u"");
  }
  // The member adds a second reference to the one from new, so Style() stays usable even if a
  // script overwrites the style property.
  SetObject(u"style", style_);
  SetObject(u"currentStyle", currentStyle_);
  // Links are computed at each read, so they follow moves in the tree and turn to null after
  // Detach. Capturing this is sound because the getter lives in the element's own members.
  SetGetter(u"document", [this](VARIANT* out) { SetObjectResult(out, document_); });
  SetGetter(u"parentNode", [this](VARIANT* out) { SetObjectResult(out, parent_); });
  SetGetter(u"parentElement", [this](VARIANT* out) { SetObjectResult(out, parent_); });
  SetGetter(u"firstChild", [this](VARIANT* out) { SetObjectResult(out, children_.empty() ? nullptr : children_.front()); });
  SetGetter(u"lastChild", [this](VARIANT* out) { SetObjectResult(out, children_.empty() ? nullptr : children_.back()); });
  auto sibling = [this](int step) {
    // The cast gives both return statements the same type, which the lambda's deduced return type
    // requires.
    if (!parent_) return static_cast<FakeHtmlElement*>(nullptr);
    const auto& k = parent_->children_;
    const auto it = std::find(k.begin(), k.end(), this);
    // For the first child, step -1 gives -1, and for the last of three, step 1 gives 3. Both lie
    // outside the list and yield null.
    const ptrdiff_t at = (it - k.begin()) + step;
    return at >= 0 && at < static_cast<ptrdiff_t>(k.size()) ? k[static_cast<size_t>(at)] : nullptr;
  };
  SetGetter(u"nextSibling", [sibling](VARIANT* out) { SetObjectResult(out, sibling(1)); });
  SetGetter(u"previousSibling", [sibling](VARIANT* out) { SetObjectResult(out, sibling(-1)); });
  SetMethod(u"getAttribute", [this](FakeCall& c) {
    // Bit 0 of the second argument asks for an exact-case name. A missing attribute answers
    // VT_NULL, not an empty value.
    if (!GetAttribute(c.Text(0), c.result, (c.Long(1) & 1) != 0) && c.result) c.result->vt = VT_NULL;
    return S_OK;
  });
  SetMethod(u"setAttribute", [this](FakeCall& c) {
    VARIANT empty;
    VariantInit(&empty);
    // A call without a value stores VT_EMPTY, so the attribute exists afterwards and getAttribute
    // finds it.
    SetAttribute(c.Text(0), c.Arg(1) ? *c.Arg(1) : empty);
    return S_OK;
  });
  SetMethod(u"removeAttribute", [this](FakeCall& c) {
    const std::u16string name = c.Text(0);
    const bool sensitive = (c.Long(1) & 1) != 0;
    for (auto it = attributes_.begin(); it != attributes_.end(); ++it) {
      if (sensitive ? it->name != name : !EqualNoCase(it->name, name)) continue;
      VariantClear(&it->value);
      // The iterator is invalid after the erase, so the handler returns at once and removes one
      // attribute at most.
      attributes_.erase(it);
      SetBoolResult(c.result, true);
      return S_OK;
    }
    SetBoolResult(c.result, false);
    return S_OK;
  });
  // Nothing to do here, since InvokeEx has already logged the call.
  SetMethod(u"focus", [](FakeCall&) { return S_OK; });
  SetMethod(u"appendChild", [this](FakeCall& c) {
    // The cast gives null for a missing argument, a foreign object or a fake that is not an
    // element, and each of these ends in E_INVALIDARG.
    auto* child = dynamic_cast<FakeHtmlElement*>(AsFake(c.Arg(0)));
    if (!child || !Insert(child, nullptr)) return E_INVALIDARG;
    SetObjectResult(c.result, child);
    return S_OK;
  });
  SetMethod(u"insertBefore", [this](FakeCall& c) {
    auto* child = dynamic_cast<FakeHtmlElement*>(AsFake(c.Arg(0)));
    // Null when the argument is missing, null or not a fake element, in which case the child goes
    // to the end as with appendChild.
    auto* before = dynamic_cast<FakeHtmlElement*>(AsFake(c.Arg(1)));
    if (!child || !Insert(child, before)) return E_INVALIDARG;
    SetObjectResult(c.result, child);
    return S_OK;
  });
  SetMethod(u"addBehavior", [this](FakeCall& c) {
    if (onAddBehavior) onAddBehavior(c.Text(0), c.Arg(1));
    // The cookie advances only when the caller takes the result; two such calls on a new element
    // answer 1 and 2.
    if (c.result) {
      c.result->vt = VT_I4;
      c.result->lVal = nextBehaviorCookie++;
    }
    return S_OK;
  });
  SetMethod(u"fireEvent", [this](FakeCall& c) {
    FakeDispatch* event = AsFake(c.Arg(1));
    FakeDispatch* made = nullptr;
    if (!event) event = made = new FakeEventObj;
    // Strips the "on" prefix, so "onclick" gives the type "click". Names of two characters or
    // fewer are kept whole.
    event->SetText(u"type", c.Text(0).size() > 2 ? c.Text(0).substr(2) : c.Text(0));
    if (onFireEvent) onFireEvent(c.Text(0), event);
    // An event made here goes away after the hook unless the hook took a reference to it.
    if (made) made->Release();
    // Read after the hook has run, so onFireEvent can still choose the answer for this very call.
    SetBoolResult(c.result, fireResult);
    return S_OK;
  });
}

FakeHtmlElement::~FakeHtmlElement() {
  // Children may outlive this element through other references, so their back link is cleared
  // before the reference is dropped.
  for (FakeHtmlElement* k : children_) {
    k->parent_ = nullptr;
    k->Release();
  }
  for (Attribute& a : attributes_) VariantClear(&a.value);
  if (document_) document_->Forget(this);
  style_->Release();
  currentStyle_->Release();
}

void FakeHtmlElement::Detach() { document_ = nullptr; }

// Attributes live apart from the properties: setting the attribute "id" does not change the id
// property. An existing name is matched without case and keeps its first spelling.
void FakeHtmlElement::SetAttribute(const std::u16string& name, const VARIANT& value) {
  for (Attribute& a : attributes_) {
    if (!EqualNoCase(a.name, name)) continue;
    VariantClear(&a.value);
    VariantCopyInd(&a.value, Follow(&value));
    return;
  }
  Attribute a{name, {}};
  VariantInit(&a.value);
  VariantCopyInd(&a.value, Follow(&value));
  // The vector's copy takes over the value bit by bit, so the local must not be cleared here.
  attributes_.push_back(a);
}

// VariantCopy clears its target first, so out has to be an initialised VARIANT. When nothing
// matches, out is left untouched.
bool FakeHtmlElement::GetAttribute(const std::u16string& name, VARIANT* out, bool caseSensitive) const {
  for (const Attribute& a : attributes_) {
    if (caseSensitive ? a.name != name : !EqualNoCase(a.name, name)) continue;
    if (out) VariantCopy(out, &a.value);
    return true;
  }
  return false;
}

// A refused insert is silent and leaves the tree as it was.
void FakeHtmlElement::AddChild(FakeHtmlElement* child) { Insert(child, nullptr); }

bool FakeHtmlElement::Insert(FakeHtmlElement* child, FakeHtmlElement* before) {
  if (child == this) return false;
  // Walks up from this element; finding the child among the ancestors means the link would close a
  // loop, which would keep both alive for good.
  for (FakeHtmlElement* p = parent_; p; p = p->parent_)
    if (p == child) return false;  // no cycles
  if (before && before->parent_ != this) return false;
  // Taken before the old link is removed, since the old parent may hold the last reference.
  child->AddRef();
  if (child->parent_) {
    auto& old = child->parent_->children_;
    old.erase(std::find(old.begin(), old.end(), child));
    child->Release();
  }
  child->parent_ = this;
  // The position is looked up after the removal above, because an earlier iterator would be stale
  // when the child moves within one parent. With children A, B, C, inserting C before A first
  // leaves A, B and then gives C, A, B.
  children_.insert(before ? std::find(children_.begin(), children_.end(), before) : children_.end(), child);
  return true;
}

// ---- FakeHtmlWindow ----

FakeHtmlWindow::FakeHtmlWindow(FakeHtmlDocument* document) : FakeDispatch("window"), document_(document) {
  // Computed instead of stored, because a stored reference would form a cycle with the document's
  // reference to its window.
  SetGetter(u"document", [this](VARIANT* out) { SetObjectResult(out, document_); });
  SetObject(u"event", nullptr);
  SetObject(u"external", nullptr);
  SetText(u"name", u"");
  SetMethod(u"execScript", [this](FakeCall& c) {
    if (!onExecScript) return S_OK;
    return onExecScript(c.Text(0), c.Text(1), c.result);
  });
}

void FakeHtmlWindow::SetEvent(FakeDispatch* event) { SetObject(u"event", event); }

// ---- FakeHtmlDocument ----

FakeHtmlDocument::FakeHtmlDocument(const std::u16string& url)
    : FakeDispatch("document"), window_(new FakeHtmlWindow(this)), body_(nullptr) {
  // Made here and not in the initialiser list, because the element's constructor adds itself to
  // elements_, which is declared after body_ and would not exist yet.
  body_ = new FakeHtmlElement(this, u"BODY");
  SetObject(u"parentWindow", window_);
  SetObject(u"Script", window_);
  SetObject(u"body", body_);
  SetText(u"URL", url);
  SetText(u"readyState", u"complete");
  SetText(u"title", u"");
  SetMethod(u"createElement", [this](FakeCall& c) {
    FakeHtmlElement* e = MakeElement(c.Text(0));
    // The list keeps the reference from MakeElement and the result adds another, so a created
    // element lives until Close even if the script drops it.
    created_.push_back(e);
    SetObjectResult(c.result, e);
    return S_OK;
  });
  SetMethod(u"getElementById", [this](FakeCall& c) {
    const std::u16string id = c.Text(0);
    for (FakeHtmlElement* e : elements_) {
      // Compares the id property with exact case, and also finds elements that were never linked
      // into the tree.
      if (e->Text(u"id") != id) continue;
      SetObjectResult(c.result, e);
      return S_OK;
    }
    SetObjectResult(c.result, nullptr);
    return S_OK;
  });
  SetMethod(u"createEventObject", [](FakeCall& c) {
    auto* e = new FakeEventObj;
    SetObjectResult(c.result, e);
    // The result holds its own reference by now. Without a result, this frees the event.
    e->Release();
    return S_OK;
  });
}

FakeHtmlElement* FakeHtmlDocument::MakeElement(const std::u16string& tag) {
  auto* e = new FakeHtmlElement(this, tag);
  e->sharedLog = sharedLog;
  return e;
}

// The log is not owned, so it must outlive these objects or be replaced by a call with null.
// Elements cut off by Close are no longer reached.
void FakeHtmlDocument::ShareLog(std::vector<std::string>* log) {
  sharedLog = log;
  if (window_) window_->sharedLog = log;
  for (FakeHtmlElement* e : elements_) e->sharedLog = log;
}

// Without this, getElementById and ShareLog would go through a pointer to a destroyed element.
void FakeHtmlDocument::Forget(FakeHtmlElement* element) {
  elements_.erase(std::remove(elements_.begin(), elements_.end(), element), elements_.end());
}

// May run more than once, as the destructor calls it again: by then the lists are empty and the
// pointers null.
void FakeHtmlDocument::Close() {
  // Must precede the releases below, so that elements destroyed there, or long after the document,
  // do not call back into it through Forget.
  for (FakeHtmlElement* e : elements_) e->Detach();
  elements_.clear();
  if (window_) {
    window_->Detach();
    window_->SetObject(u"event", nullptr);
  }
  // The members hold references of their own besides those in window_ and body_, so both kinds
  // have to go before the objects can be freed.
  SetObject(u"parentWindow", nullptr);
  SetObject(u"Script", nullptr);
  SetObject(u"body", nullptr);
  for (FakeHtmlElement* e : created_) e->Release();
  created_.clear();
  if (body_) body_->Release();
  body_ = nullptr;
  if (window_) window_->Release();
  window_ = nullptr;
}

FakeHtmlDocument::~FakeHtmlDocument() { Close(); }

}  // namespace browser_fakes
