// Recording fakes of a page's script objects, for unit tests of call
// delivery without the document engine: a script window whose functions are
// C++ lambdas, function objects, script arrays (DISPID -2700), a behaviour
// with its site, and a browser that gives a container such a window.
#pragma once
#include "htmlhost/container_browser.h"

#include <plat/behavior.h>
#include <plat/errors.h>
#include <plat/ole.h>
#include <plat/painter.h>
#include <plat/thread.h>
#include <plat/webbrowser.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace script_fakes {

// Stands in for the COM objects that a page's script engine and a behaviour's host would supply,
// so call delivery can be tested with plain lambdas. Most fakes share one IDispatchEx base: a name
// is looked up to a DISPID, InvokeEx unpacks the arguments into a ScriptCall, logs it and runs the
// lambda, which answers through Return. The site and the behaviour implement their own interfaces
// and reference counts, and the browser hands a container the fake window. The script objects,
// site and behaviour start with one reference owned by their creator and delete themselves on the
// last Release. Tests compare the log texts, so their format matters.
inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// "I4:5", "BSTR:x", "BOOL:true", "UI4:3", "ARRAY[n]", "DISPATCH", "EMPTY".
inline std::string Describe(const VARIANT& v) {
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I4: return "I4:" + std::to_string(v.lVal);
    case VT_UI4: return "UI4:" + std::to_string(v.ulVal);
    case VT_R8: return "R8:" + std::to_string(v.dblVal);
    // Tests for nonzero and not for VARIANT_TRUE, so a boolVal of 1 also reads as true.
    case VT_BOOL: return std::string("BOOL:") + (v.boolVal ? "true" : "false");
    // A null BSTR is by convention an empty string, so it prints as "BSTR:" and does not crash.
    case VT_BSTR: return "BSTR:" + Narrow(v.bstrVal != nullptr ? v.bstrVal : u"");
    case VT_DISPATCH: return "DISPATCH";
    default: break;
  }
  // Only a variant array that is really there gets a length. A null one falls through and prints
  // its type number, 8192 + 12, as "VT:8204".
  if (v.vt == (VT_ARRAY | VT_VARIANT) && v.parray != nullptr) {
    // These starting bounds describe an empty array, so a failed bounds query prints "ARRAY[0]".
    // Bounds 0 and 2 give 2 - 0 + 1 = "ARRAY[3]".
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(v.parray, 1, &lo);
    SafeArrayGetUBound(v.parray, 1, &hi);
    return "ARRAY[" + std::to_string(hi - lo + 1) + "]";
  }
  return "VT:" + std::to_string(v.vt);
}

inline VARIANT Long(LONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}
inline VARIANT Bool(bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
// The string is a fresh allocation that the returned VARIANT owns: clear it, or hand it to
// something that takes it over, such as ScriptCall::Return or a FakeScriptArray.
inline VARIANT Text(const char16_t* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(text);
  return v;
}

// A call on a fake: arguments in script order, the named DISPID_THIS, the
// invoke flags and caller, and the result to fill.
struct ScriptCall {
  // Points into the caller's argument block, so the entries are valid only while the call runs.
  // Copy a value to keep it.
  std::vector<const VARIANT*> args;
  // Borrowed from the arguments without an AddRef; null when the call names no "this".
  IDispatch* self = nullptr;
  WORD flags = 0;
  LCID lcid = 0;
  // Null when the call came through plain Invoke, which has no caller parameter.
  IServiceProvider* caller = nullptr;
  VARIANT* result = nullptr;
  const VARIANT* Arg(size_t i) const { return i < args.size() ? args[i] : nullptr; }
  // Takes ownership of the value in both branches, so the function must not clear it afterwards.
  void Return(VARIANT value) {
    if (result != nullptr) {
      // Frees an earlier answer when a function returns twice. This is sound because InvokeEx
      // initialises the result before the function runs.
      VariantClear(result);
      *result = value;
    } else {
      // The caller wanted no result, so the value is freed here or its string or object would
      // leak.
      VariantClear(&value);
    }
  }
};
using ScriptFunction = std::function<HRESULT(ScriptCall& call)>;

// The common base: named members (functions or values), expandos made by
// fdexNameEnsure, a DISPID_VALUE call, the DISPID -2700 array view, and the
// call log. Heap objects whose reference count starts at 1.
class FakeScriptObject : public IDispatchEx {
 public:
  // The name is the one logged for calls on the object itself (DISPID_VALUE); members are logged
  // under their own names.
  explicit FakeScriptObject(std::string name) : name_(std::move(name)) {}
  FakeScriptObject(const FakeScriptObject&) = delete;
  FakeScriptObject& operator=(const FakeScriptObject&) = delete;

  // A function member.
  void Define(const std::u16string& name, ScriptFunction fn) { Ensure(name).fn = std::move(fn); }
  // A value member (a global of a script window).
  void SetValue(const std::u16string& name, const VARIANT& value) {
    Member& m = Ensure(name);
    VariantClear(&m.value);
    // The copy is deep, so the caller still owns and clears the value it passed.
    VariantCopy(&m.value, const_cast<VARIANT*>(&value));
  }
  // The value of a member (the caller clears it); VT_EMPTY when none.
  VARIANT Value(const std::u16string& name) {
    VARIANT v;
    VariantInit(&v);
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (Member& m : members_) {
      // Names are unique because Ensure reuses an existing member, so at most one copy is made.
      if (m.name == name) VariantCopy(&v, &m.value);
    }
    return v;
  }
  // "name(arg,...)" and "name(arg,...) this" per call, "put name=value" per put.
  std::vector<std::string> Log() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    log_.clear();
  }
  ULONG Refs() const { return refs_; }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // The three interfaces share one pointer, which keeps the object's COM identity the same
    // whichever of them is asked for.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IDispatchEx) {
      *out = static_cast<IDispatchEx*>(this);
    } else if (!QueryMore(riid, out)) {
      return E_NOINTERFACE;
    }
    // The one AddRef for both branches; a QueryMore override must therefore not add its own.
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because the object, and refs_ with it, is gone after the
    // delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // IDispatch
  HRESULT GetTypeInfoCount(UINT* count) override {
    if (count != nullptr) *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    // Looks up a member name only. A request that also lists parameter names (count above 1) is
    // refused whole, and ids is left unwritten.
    if (count != 1 || names == nullptr || ids == nullptr) return DISP_E_UNKNOWNNAME;
    // The flag has no effect on the outcome: GetDispID compares exactly in every case and tests
    // only the ensure bit.
    return GetDispID(names[0], fdexNameCaseSensitive, ids);
  }
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                 UINT*) override {
    // The exception and argument-error outputs are dropped, so a failing function shows only in
    // its HRESULT.
    return InvokeEx(id, lcid, flags, params, result, info, nullptr);
  }
  // IDispatchEx
  HRESULT GetDispID(BSTR name, DWORD grfdex, DISPID* id) override {
    if (id == nullptr || name == nullptr) return E_POINTER;
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A DISPID is the member's index plus one, which leaves 0 free for DISPID_VALUE. Members are
    // never removed or reordered, so an id stays good for the object's life.
    for (size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].name == name) {
        *id = static_cast<DISPID>(i + 1);
        return S_OK;
      }
    }
    if (grfdex & fdexNameEnsure) {
      // Ensure takes the lock a second time on this thread, which the recursive mutex allows. The
      // new member goes last, so the list's size is its id: after two members the third gets 3.
      // Its value is VT_EMPTY.
      Ensure(name);
      *id = static_cast<DISPID>(members_.size());
      return S_OK;
    }
    *id = DISPID_UNKNOWN;
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                   IServiceProvider* caller) override {
    ScriptCall call;
    call.flags = flags;
    call.lcid = lcid;
    call.caller = caller;
    call.result = result;
    // Treats the result as uninitialised output and overwrites it without freeing, so the caller
    // must not pass in a VARIANT that still owns something.
    if (result != nullptr) VariantInit(result);
    if (params != nullptr) {
      // COM stores arguments last first, with the named ones in front. For f(1, 2) with a "this",
      // rgvarg is {this, 2, 1}, cArgs 3 and cNamedArgs 1: the loop reads index 2, then 1, and
      // stops, giving 1, 2.
      for (UINT i = params->cArgs; i-- > params->cNamedArgs;) call.args.push_back(&params->rgvarg[i]);
      for (UINT i = 0; i < params->cNamedArgs; ++i) {
        // A "this" of another type than VT_DISPATCH is ignored, and other named arguments do not
        // reach the function.
        if (params->rgdispidNamedArgs[i] == DISPID_THIS && params->rgvarg[i].vt == VT_DISPATCH) {
          call.self = params->rgvarg[i].pdispVal;
        }
      }
    }
    // Answered ahead of the range check below, which would refuse a negative id. The flags are not
    // looked at and nothing is logged.
    if (id == -2700) {
      if (!isArray_) return DISP_E_MEMBERNOTFOUND;
      VARIANT array;
      VariantInit(&array);
      SAFEARRAYBOUND bound{static_cast<ULONG>(elements_.size()), 0};
      array.vt = VT_ARRAY | VT_VARIANT;
      array.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
      // SafeArrayPutElement copies each value, so elements_ keeps its own and the array can be
      // asked for again.
      for (LONG i = 0; i < static_cast<LONG>(elements_.size()); ++i) SafeArrayPutElement(array.parray, &i, &elements_[i]);
      // Passes the new array to the caller, or destroys it when no result was asked for.
      call.Return(array);
      return S_OK;
    }
    if (id == DISPID_VALUE) {
      // Logged before the function runs, so an outer call stands before the calls it makes, and a
      // call on an object without onCall_ is logged even though it fails.
      Record(name_, call);
      return onCall_ ? onCall_(call) : DISP_E_MEMBERNOTFOUND;
    }
    Member* m = nullptr;
    std::u16string name;
    // Name and function are copied out under the lock and used after it is released. The function
    // may then define members, which can move the list in memory, or wait for another thread that
    // calls this object.
    ScriptFunction fn;
    {
      std::lock_guard<std::recursive_mutex> g(lock_);
      // Also turns away DISPID_UNKNOWN (-1), and makes the index cast below valid.
      if (id < 1 || static_cast<size_t>(id) > members_.size()) return DISP_E_MEMBERNOTFOUND;
      m = &members_[static_cast<size_t>(id - 1)];
      name = m->name;
      fn = m->fn;
      if (flags & DISPATCH_PROPERTYPUT) {
        // The value is the named DISPID_PROPERTYPUT argument.
        if (params == nullptr || params->cArgs == 0) return DISP_E_BADPARAMCOUNT;
        VariantClear(&m->value);
        // Named arguments come first, so index 0 is the value being put. Only the value changes: a
        // function defined under the same name stays callable.
        VariantCopy(&m->value, &params->rgvarg[0]);
        log_.push_back("put " + Narrow(name) + "=" + Describe(m->value));
        return S_OK;
      }
      // A plain property read, or a call on a member without a function, answers the stored value
      // and leaves no log entry. With both the method and the property-get flag set, a function
      // member is called.
      if (!(flags & DISPATCH_METHOD) || !fn) {
        if (result != nullptr) VariantCopy(result, &m->value);
        return S_OK;
      }
    }
    Record(Narrow(name), call);
    return fn(call);
  }
  // Deletes nothing, in keeping with the rule that ids stay valid.
  HRESULT DeleteMemberByName(BSTR, DWORD) override { return S_FALSE; }
  HRESULT DeleteMemberByDispID(DISPID) override { return S_FALSE; }
  HRESULT GetMemberProperties(DISPID, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT GetMemberName(DISPID, BSTR*) override { return E_NOTIMPL; }
  // S_FALSE ends an enumeration at its first step, so for-in style walks see no members.
  HRESULT GetNextDispID(DWORD, DISPID, DISPID*) override { return S_FALSE; }
  HRESULT GetNameSpaceParent(IUnknown**) override { return E_NOTIMPL; }

 protected:
  // Protected, so outside code cannot delete the object or put it on the stack; virtual, so
  // Release destroys the derived class too.
  virtual ~FakeScriptObject() {
    // VARIANT has no destructor, so strings and references are released by hand here.
    for (Member& m : members_) VariantClear(&m.value);
    for (VARIANT& v : elements_) VariantClear(&v);
  }
  // Hook for further interfaces: set *out and return true, without an AddRef, or return false to
  // have the query refused.
  virtual bool QueryMore(REFIID, void**) { return false; }

  ScriptFunction onCall_;
  bool isArray_ = false;
  // Owned: the destructor clears each one.
  std::vector<VARIANT> elements_;

 private:
  struct Member {
    std::u16string name;
    VARIANT value;
    ScriptFunction fn;
  };
  // The reference is good only until the next member is added, since growth can move the vector.
  Member& Ensure(const std::u16string& name) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (Member& m : members_) {
      if (m.name == name) return m;
    }
    members_.push_back({name, {}, {}});
    VariantInit(&members_.back().value);
    return members_.back();
  }
  // Two arguments and a "this" give for example "add(I4:1,BSTR:x) this". The text is built first
  // and the lock held only for the append.
  void Record(const std::string& name, const ScriptCall& call) {
    std::string entry = name + "(";
    for (size_t i = 0; i < call.args.size(); ++i) entry += (i ? "," : "") + Describe(*call.args[i]);
    entry += ")";
    if (call.self != nullptr) entry += " this";
    std::lock_guard<std::recursive_mutex> g(lock_);
    log_.push_back(entry);
  }

  std::string name_;
  // Recursive because GetDispID calls Ensure while holding it.
  std::recursive_mutex lock_;
  std::vector<Member> members_;  // DISPID = index + 1
  std::vector<std::string> log_;
  std::atomic<ULONG> refs_{1};
};

// A document's script global: functions by name, globals, and execScript
// answered by a test evaluator.
class FakeScriptWindow final : public FakeScriptObject {
 public:
  FakeScriptWindow() : FakeScriptObject("window") {
    // Captures a bare pointer, which is enough since the lambda lives in this object's own member
    // list; a counted reference would keep the window alive for good.
    Define(u"execScript", [this](ScriptCall& c) {
      // Without an evaluator, or with a first argument that is not a string, the call fails. It is
      // still in the log by then.
      if (!onExecScript || c.Arg(0) == nullptr || c.Arg(0)->vt != VT_BSTR) return E_FAIL;
      return onExecScript(this, c.Arg(0)->bstrVal);
    });
  }
  std::function<HRESULT(FakeScriptWindow* self, const std::u16string& code)> onExecScript;
};

// A function object, called with DISPID_VALUE.
class FakeScriptFunction final : public FakeScriptObject {
 public:
  // Calls are logged as "function(...)", whichever lambda is inside.
  explicit FakeScriptFunction(ScriptFunction fn) : FakeScriptObject("function") { onCall_ = std::move(fn); }
};

// A script array: DISPID -2700 answers its elements.
class FakeScriptArray final : public FakeScriptObject {
 public:
  // Takes the elements over (their texts and objects are the array's now).
  explicit FakeScriptArray(const std::vector<VARIANT>& elements) : FakeScriptObject("array") {
    isArray_ = true;
    // Copies the VARIANTs bit by bit, without duplicating strings or adding references, so a
    // caller that also cleared them would free them twice.
    elements_.insert(elements_.end(), elements.begin(), elements.end());
  }
};

// An element as a behaviour's site gives it: methods by name, and the
// element interface (a face that forwards to the object).
class FakeScriptElement final : public FakeScriptObject {
 public:
  // The face only stores the pointer here, so passing it during construction is fine.
  FakeScriptElement() : FakeScriptObject("element"), face_(this) {}

 protected:
  bool QueryMore(REFIID riid, void** out) override {
    if (riid != IID_IHTMLElement) return false;
    *out = static_cast<IHTMLElement*>(&face_);
    return true;
  }

 private:
  // Has no state or count of its own. Every call goes to the owner, so element and face are one
  // COM object: asking the face for IUnknown gives the owner's pointer, and a Release through the
  // face can delete both.
  struct Face final : IHTMLElement {
    explicit Face(FakeScriptElement* o) : owner(o) {}
    HRESULT QueryInterface(REFIID riid, void** out) override { return owner->QueryInterface(riid, out); }
    ULONG AddRef() override { return owner->AddRef(); }
    ULONG Release() override { return owner->Release(); }
    HRESULT GetTypeInfoCount(UINT* c) override { return owner->GetTypeInfoCount(c); }
    HRESULT GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override { return owner->GetTypeInfo(i, l, t); }
    HRESULT GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* ids) override {
      return owner->GetIDsOfNames(r, n, c, l, ids);
    }
    HRESULT Invoke(DISPID id, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e, UINT* a) override {
      return owner->Invoke(id, r, l, f, p, v, e, a);
    }
    // Not counted: the face is a member of its owner, and a reference here would be a cycle.
    FakeScriptObject* owner;
  };
  Face face_;
};

// A behaviour site: IElementBehaviorSite, IElementBehaviorSiteOM and the
// paint site IHTMLPaintSite. RegisterEvent gives cookies from 1; FireEvent
// runs onFire with the event object; CreateEventObject gives a plain fake
// object. Calls are recorded, the paint site's as "InvalidatePainterInfo",
// "InvalidateRect(l,t,r,b)" ("InvalidateRect(all)" for null) and
// "InvalidateRegion". With a document window set it also answers IOleWindow
// with that window, as the engine's sites answer the window of the
// element's document.
class FakeBehaviorSite final : public IElementBehaviorSite,
                               public IElementBehaviorSiteOM,
                               public IHTMLPaintSite,
                               public IOleWindow {
 public:
  explicit FakeBehaviorSite(FakeScriptElement* element, HWND documentWindow = nullptr)
      : element_(element), documentWindow_(documentWindow) {
    // The site holds its own reference until its destructor; the caller still has to release the
    // one it created the element with.
    element_->AddRef();
  }
  // Any element object that answers IID_IHTMLElement.
  explicit FakeBehaviorSite(IUnknown* element) : element_(element) { element_->AddRef(); }
  FakeBehaviorSite(const FakeBehaviorSite&) = delete;
  FakeBehaviorSite& operator=(const FakeBehaviorSite&) = delete;

  std::function<HRESULT(const std::u16string& name, IDispatch* eventObject)> onFire;
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(lock_);
    return log_;
  }
  // 0 until an event with a known cookie is fired; lets a test check which thread delivered it.
  DWORD ThreadOfLastFire() const { return fireThread_; }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IElementBehaviorSite) {
      *out = static_cast<IElementBehaviorSite*>(this);
    } else if (riid == IID_IElementBehaviorSiteOM) {
      *out = static_cast<IElementBehaviorSiteOM*>(this);
    } else if (riid == IID_IOleWindow && documentWindow_ != nullptr) {
      *out = static_cast<IOleWindow*>(this);
    } else if (riid == IID_IHTMLPaintSite) {
      *out = static_cast<IHTMLPaintSite*>(this);
    } else {
      // IOleWindow ends up here too when no document window was given.
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetWindow(HWND* hwnd) override {
    *hwnd = documentWindow_;
    return S_OK;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  ULONG Refs() const { return refs_; }
  HRESULT InvalidatePainterInfo() override {
    Record("InvalidatePainterInfo");
    return S_OK;
  }
  HRESULT InvalidateRect(RECT* rect) override {
    if (rect == nullptr) {
      Record("InvalidateRect(all)");
    } else {
      Record("InvalidateRect(" + std::to_string(rect->left) + "," + std::to_string(rect->top) + "," +
             std::to_string(rect->right) + "," + std::to_string(rect->bottom) + ")");
    }
    return S_OK;
  }
  HRESULT InvalidateRegion(HRGN) override {
    Record("InvalidateRegion");
    return S_OK;
  }
  HRESULT GetElement(IHTMLElement** element) override {
    Record("GetElement");
    // The reference added by the query is the caller's to release.
    return element_->QueryInterface(IID_IHTMLElement, reinterpret_cast<void**>(element));
  }
  HRESULT RegisterNotification(LONG) override { return S_OK; }
  HRESULT RegisterEvent(const WCHAR* name, LONG flags, LONG* cookie) override {
    // Record takes lock_, which is not recursive, so it has to come before the guard below; the
    // other way round the thread would deadlock on itself.
    Record("RegisterEvent(" + Narrow(name) + "," + std::to_string(flags) + ")");
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(name);
    // The cookie is the count after the append: 1 for the first event, 2 for the second. The same
    // name registered twice gets two cookies.
    if (cookie != nullptr) *cookie = static_cast<LONG>(events_.size());
    return S_OK;
  }
  HRESULT GetEventCookie(const WCHAR* name, LONG* cookie) override {
    Record("GetEventCookie(" + Narrow(name) + ")");
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < events_.size(); ++i) {
      // The first registration wins when a name was registered more than once.
      if (events_[i] == name) {
        *cookie = static_cast<LONG>(i + 1);
        return S_OK;
      }
    }
    // The attempt is logged, but *cookie is left as it was.
    return E_INVALIDARG;
  }
  HRESULT FireEvent(LONG cookie, IDispatch* eventObject) override {
    Record("FireEvent(" + std::to_string(cookie) + ")");
    std::u16string name;
    {
      // Held only to look up the name, so that onFire runs unlocked and may call back into the
      // site.
      std::lock_guard<std::mutex> g(lock_);
      // A bad cookie is logged and refused before the firing thread is noted. Cookie 2 reads
      // events_[1] below.
      if (cookie < 1 || static_cast<size_t>(cookie) > events_.size()) return E_INVALIDARG;
      name = events_[static_cast<size_t>(cookie - 1)];
    }
    fireThread_ = GetCurrentThreadId();
    // Without a handler the event counts as delivered.
    return onFire ? onFire(name, eventObject) : S_OK;
  }
  HRESULT CreateEventObject(IDispatch** eventObject) override {
    // The object made below starts with one reference, which passes to the caller.
    Record("CreateEventObject");
    *eventObject = new FakeScriptObject("event");
    return S_OK;
  }
  HRESULT RegisterName(const WCHAR*) override { return S_OK; }
  HRESULT RegisterUrn(const WCHAR*) override { return S_OK; }

 private:
  // Private, so only Release can end the site; gives back the reference taken in the constructor.
  ~FakeBehaviorSite() { element_->Release(); }
  void Record(const std::string& entry) {
    std::lock_guard<std::mutex> g(lock_);
    log_.push_back(entry);
  }
  IUnknown* element_;
  HWND documentWindow_ = nullptr;
  std::mutex lock_;
  std::vector<std::u16string> events_;
  std::vector<std::string> log_;
  std::atomic<ULONG> refs_{1};
  std::atomic<DWORD> fireThread_{0};
};

// A behaviour of a container window (IOleWindow answers it).
class FakeBehavior final : public IElementBehavior, public IOleWindow {
 public:
  explicit FakeBehavior(HWND window) : window_(window) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_IElementBehavior) {
      *out = static_cast<IElementBehavior*>(this);
    } else if (riid == IID_IOleWindow) {
      *out = static_cast<IOleWindow*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Keeps no reference to the site, so a test can count the site's references without this fake
  // adding to them.
  HRESULT Init(IElementBehaviorSite*) override { return S_OK; }
  HRESULT Notify(LONG, VARIANT*) override { return S_OK; }
  HRESULT Detach() override { return S_OK; }
  HRESULT GetWindow(HWND* hwnd) override {
    *hwnd = window_;
    // A behaviour built without a window still answers IOleWindow but fails here, with *hwnd set
    // to null.
    return window_ != nullptr ? S_OK : E_FAIL;
  }
  HRESULT ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
  ULONG Refs() const { return refs_; }

 private:
  ~FakeBehavior() = default;
  HWND window_;
  std::atomic<ULONG> refs_{1};
};

// A browser whose document script is a FakeScriptWindow: loading a page
// completes at once (the container becomes ready for calls).
class FakeBrowser final : public ContainerBrowser {
 public:
  FakeBrowser(ContainerBrowserEvents* events, FakeScriptWindow* window) : events_(events), window_(window) {
    // The browser's own reference, given back in Close. The window must not be null here, though
    // later methods allow for null after Close.
    window_->AddRef();
  }
  ~FakeBrowser() override { Close(); }
  bool Navigate(const std::u16string& url) override {
    // Stored before the event, so a handler that asks for LocationUrl sees the new address.
    url_ = url;
    // Runs the handler inside Navigate, on the caller's thread: the page is complete before
    // Navigate returns.
    events_->OnDocumentComplete();
    return true;
  }
  IDispatchEx* Document() override { return nullptr; }
  IDispatchEx* ScriptWindow() override {
    // The caller gets a reference of its own to release; after Close the answer is null.
    if (window_ != nullptr) window_->AddRef();
    return window_;
  }
  // Hands out the same window object, also with a new reference.
  IDispatchEx* ScriptObject() override { return ScriptWindow(); }
  std::u16string LocationUrl() const override { return url_; }
  void Close() override {
    if (window_ != nullptr) window_->Release();
    // Makes a second Close do nothing, which the destructor relies on when the container has
    // closed the browser already.
    window_ = nullptr;
  }

 private:
  // Not owned; must outlive any call to Navigate.
  ContainerBrowserEvents* events_;
  FakeScriptWindow* window_;
  std::u16string url_;
};

}  // namespace script_fakes
