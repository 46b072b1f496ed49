// Test doubles for the script engine: an IDispatchEx that records every call
// the engine makes and answers per member name, and a native function object.
#pragma once
#include <plat/ole.h>

#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

// Provides two IDispatchEx objects that stand on the far side of the engine's calls.
// RecordingDispatch turns its main calls into log lines through Narrow and Describe and answers
// from a table of members that a test fills beforehand. FunctionDispatch passes a call on to a C++
// function, with the arguments put back into script order. Neither deletes itself when its count
// falls, so the test owns both and can read their fields after the engine has let go.
inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80 && c != 0) out.push_back(static_cast<char>(c));
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// The type stands before the value, so a log line tells the number 1 from a boolean true.
inline std::string Describe(const VARIANT& v) {
  char buf[64];
  switch (v.vt) {
    case VT_EMPTY: return "EMPTY";
    case VT_NULL: return "NULL";
    case VT_I4: std::snprintf(buf, sizeof buf, "I4:%d", static_cast<int>(v.lVal)); return buf;
    case VT_R8: std::snprintf(buf, sizeof buf, "R8:%g", v.dblVal); return buf;
    case VT_BOOL: return v.boolVal ? "BOOL:true" : "BOOL:false";
    // Read by its stored length, so a null inside the string shows in the log and does not cut it
    // short.
    case VT_BSTR: return "BSTR:" + Narrow(std::u16string(v.bstrVal, SysStringLen(v.bstrVal)));
    case VT_DISPATCH: return "DISPATCH";
    default: std::snprintf(buf, sizeof buf, "VT:%u", v.vt); return buf;
  }
}

// An IDispatchEx that logs every call and answers per member name.
class RecordingDispatch final : public IDispatchEx {
 public:
  struct Member {
    DISPID id;
    DWORD props;  // GetMemberProperties answer; 0 answers E_NOTIMPL
    // A failing code here is returned for calls and puts as well as gets, because InvokeEx does
    // not look at the flags.
    HRESULT getResult = S_OK;
    // Makes InvokeEx throw a C++ exception instead of returning an HRESULT, to see how the engine
    // deals with one.
    bool throwsNative = false;
  };
  // Sorted by name, which also fixes the order in which GetNextDispID lists the members.
  std::map<std::u16string, Member> members;
  DWORD valueProps = 0;  // for DISPID_VALUE
  std::vector<std::string> log;
  ULONG refs = 1;
  int calls = 0;
  // Held without a reference, so use it to compare pointers and not to call through after the call
  // has ended.
  IServiceProvider* lastCaller = nullptr;

  // Adding a name again replaces the whole entry, so getResult and throwsNative go back to their
  // defaults and must be set afterwards.
  void Add(const std::u16string& name, DISPID id, DWORD props) { members[name] = Member{id, props}; }

  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IDispatchEx) return E_NOINTERFACE;
    *out = static_cast<IDispatchEx*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  // Counts down without deleting, so a test can compare refs with its starting value of 1 to find
  // a leaked or surplus reference.
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID l, WORD f, DISPPARAMS* p, VARIANT* r, EXCEPINFO* e, UINT*) override {
    return InvokeEx(id, l, f, p, r, e, nullptr);
  }
  HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override {
    const std::u16string n(name, SysStringLen(name));
    log.push_back("GetDispID(" + Narrow(n) + ",0x" + std::to_string(flags) + ")");
    auto it = members.find(n);
    if (it == members.end()) {
      // An unknown name is an error unless the caller asks for it to be made, as when script
      // assigns to a new property.
      if (!(flags & fdexNameEnsure)) return DISP_E_UNKNOWNNAME;
      // The id comes from the size before the insertion: with two members present the new one gets
      // 102.
      Add(n, 100 + static_cast<DISPID>(members.size()), fdexPropCanGet | fdexPropCanPut);
      it = members.find(n);
    }
    *id = it->second.id;
    return S_OK;
  }
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO*,
                   IServiceProvider* caller) override {
    ++calls;
    lastCaller = caller;
    if (!log.empty() || true) {
      std::string s = "InvokeEx(" + std::to_string(id) + ",0x" + std::to_string(flags) + ",[";
      // Logged as stored in rgvarg, which is last argument first with the named ones in front, so
      // a script call f(1, 2) shows I4:2 before I4:1.
      for (UINT i = 0; i < p->cArgs; ++i) s += (i ? "," : "") + Describe(p->rgvarg[i]);
      s += "],named[";
      for (UINT i = 0; i < p->cNamedArgs; ++i) s += (i ? "," : "") + std::to_string(p->rgdispidNamedArgs[i]);
      s += "])";
      // 0x409 is US English, the locale the tests expect; any other leaves a mark in the line.
      if (lcid != 0x409) s += " lcid?";
      log.push_back(s);
    }
    // The call is already in the log when a member throws or fails. An id that matches no member,
    // DISPID_VALUE included, falls through to the answer 42.
    for (auto& [name, m] : members) {
      if (m.id != id) continue;
      if (m.throwsNative) throw std::runtime_error("native failure");
      if (FAILED(m.getResult)) return m.getResult;
    }
    if (result) {
      result->vt = VT_I4;
      result->lVal = 42;
    }
    return S_OK;
  }
  HRESULT DeleteMemberByName(BSTR name, DWORD flags) override {
    log.push_back("DeleteMemberByName(" + Narrow(std::u16string(name, SysStringLen(name))) + ",0x" +
                  std::to_string(flags) + ")");
    // A missing name gives S_FALSE, which is still a success code, so callers must compare the
    // value and not just test for failure.
    return members.erase(std::u16string(name, SysStringLen(name))) ? S_OK : S_FALSE;
  }
  HRESULT DeleteMemberByDispID(DISPID) override { return E_NOTIMPL; }
  HRESULT GetMemberProperties(DISPID id, DWORD mask, DWORD* props) override {
    log.push_back("GetMemberProperties(" + std::to_string(id) + ",0x" + std::to_string(mask) + ")");
    DWORD answer = 0;
    if (id == DISPID_VALUE) answer = valueProps;
    // Runs after the DISPID_VALUE case, so a member added with that id takes the place of
    // valueProps.
    for (auto& [name, m] : members)
      if (m.id == id) answer = m.props;
    if (!answer) return E_NOTIMPL;
    *props = answer & mask;
    return S_OK;
  }
  HRESULT GetMemberName(DISPID id, BSTR* name) override {
    // The name is a newly allocated BSTR, which the caller has to free.
    for (auto& [n, m] : members)
      if (m.id == id) {
        *name = SysAllocStringLen(n.data(), static_cast<UINT>(n.size()));
        return S_OK;
      }
    return DISP_E_UNKNOWNNAME;
  }
  HRESULT GetNextDispID(DWORD, DISPID id, DISPID* next) override {
    // Returns the member after the one with the given id. With a = 1 and b = 2, the start value
    // gives 1, 1 gives 2, and 2 gives S_FALSE as the end.
    bool take = id == DISPID_STARTENUM;
    for (auto& [n, m] : members) {
      if (take) {
        *next = m.id;
        return S_OK;
      }
      if (m.id == id) take = true;
    }
    return S_FALSE;
  }
  HRESULT GetNameSpaceParent(IUnknown**) override { return E_NOTIMPL; }
};

// The usual property masks for Add: a member that can be read and written, and one that can be
// called.
constexpr DWORD kProp = fdexPropCanGet | fdexPropCanPut;
constexpr DWORD kMethod = fdexPropCanCall;


// A native callable: DISPID_VALUE calls run fn with the positional arguments
// in script order (the named DISPID_THIS is dropped).
class FunctionDispatch final : public IDispatchEx {
 public:
  using Fn = std::function<HRESULT(const std::vector<VARIANT*>& args, VARIANT* result)>;
  explicit FunctionDispatch(Fn fn) : fn_(std::move(fn)) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IDispatchEx) return E_NOINTERFACE;
    *out = static_cast<IDispatchEx*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* c) override {
    *c = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID l, WORD f, DISPPARAMS* p, VARIANT* r, EXCEPINFO* e, UINT*) override {
    return InvokeEx(id, l, f, p, r, e, nullptr);
  }
  HRESULT GetDispID(BSTR, DWORD, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* p, VARIANT* result, EXCEPINFO* ei,
                   IServiceProvider*) override {
    // Reading the function as a property, or calling it with the construct flag alone, is refused
    // before fn runs.
    if (id != DISPID_VALUE || !(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    std::vector<VARIANT*> args;
    // rgvarg holds the named arguments first and then the positional ones in reverse, so the walk
    // goes from the end down to cNamedArgs. With three arguments, one of them named, it takes
    // entries 2 and 1 and leaves 0. The pointers lead into the caller's array and last only for
    // the call.
    for (UINT i = p->cArgs; i > p->cNamedArgs; --i) args.push_back(&p->rgvarg[i - 1]);
    // Set before fn runs, so that fn can fill in the error details of this very call.
    excep = ei;
    return fn_(args, result);
  }
  HRESULT DeleteMemberByName(BSTR, DWORD) override { return S_FALSE; }
  HRESULT DeleteMemberByDispID(DISPID) override { return S_FALSE; }
  HRESULT GetMemberProperties(DISPID id, DWORD mask, DWORD* props) override {
    if (id != DISPID_VALUE) return DISP_E_UNKNOWNNAME;
    *props = fdexPropCanCall & mask;
    return S_OK;
  }
  HRESULT GetMemberName(DISPID, BSTR*) override { return DISP_E_UNKNOWNNAME; }
  HRESULT GetNextDispID(DWORD, DISPID, DISPID*) override { return S_FALSE; }
  HRESULT GetNameSpaceParent(IUnknown**) override { return E_NOTIMPL; }
  ULONG refs = 1;
  EXCEPINFO* excep = nullptr;  // the caller's EXCEPINFO during fn

 private:
  Fn fn_;
};
