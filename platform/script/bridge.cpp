// Host proxies (native IDispatch(Ex) in script), script wrappers (script
// objects in native code) and the VARIANT conversions between them.
#include "platform/script/engine_internal.h"
#include "platform/user/thread_calls.h"

#include <plat/thread.h>
#include <plat/user.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace plat::script {
namespace {

// Lets script and native code use each other's objects. A native object appears in script as a
// proxy whose traps call IDispatchEx; a script object appears in native code as a ScriptDispatch
// that keeps it pinned in the heap stash. Traps and thunks run through Guard in three steps: a
// gather function reads the value stack into an Outcome, a body makes the native call, and
// PushOutcome pushes the value or the error. PushVariant and ToVariant convert at the border and
// give an object back unwrapped when it returns to its own side. Wrappers work on their owner
// thread only.
constexpr LCID kLcid = 0x409;
// Hidden symbols cannot be reached from script by ordinary property names, so script can neither
// read nor replace the native pointers stored under these keys.
#define HOLDER DUK_HIDDEN_SYMBOL("holder")
#define NATIVE DUK_HIDDEN_SYMBOL("native")
#define THUNKS DUK_HIDDEN_SYMBOL("thunks")
#define DISPIDKEY DUK_HIDDEN_SYMBOL("dispid")
#define SAFEARRAYKEY DUK_HIDDEN_SYMBOL("safearray")

// How a member must be read. Probe means that the object did not say, so BodyGet finds out by
// trying.
enum class Form { Property, Method, Dual, Probe };

// Everything one host call needs; C++ data only.
struct Outcome {
  IDispatchEx* disp = nullptr;  // borrowed: the holder keeps the reference
  std::vector<VARIANT> args;    // rgvarg order
  // At most one named argument is used, DISPID_THIS or DISPID_PROPERTYPUT. Its value is args[0],
  // since COM puts named arguments first.
  DISPID named[1] = {0};
  UINT cNamed = 0;
  HRESULT hr = S_OK;
  VARIANT result{};
  EXCEPINFO ei{};
  // Tells PushOutcome what to leave on the stack when the call has not failed.
  enum Push { kValue, kUndefined, kBool, kThunk, kDual, kInherited, kKeys, kTrue } push = kValue;
  // Depends on the caller: a symbol key after GatherKey, a call with new after GatherThunk, and
  // the answer itself for kBool.
  bool flag = false;
  DISPID id = 0;
  // Holds the single key of a property trap, or the complete list for ownKeys.
  std::vector<std::u16string> keys;
  bool failed = false;
  uintptr_t rethrow = 0;  // token of a parked script error to throw again
  std::u16string message;
  LONG number = 0;
  IServiceProvider* caller = nullptr;  // the calling realm's caller context

  Outcome() { VariantInit(&result); }
  // Runs after PushOutcome, so whatever script keeps from the result must have been copied or
  // referenced by then.
  ~Outcome() {
    for (auto& v : args) VariantClear(&v);
    VariantClear(&result);
    SysFreeString(ei.bstrSource);
    SysFreeString(ei.bstrDescription);
    SysFreeString(ei.bstrHelpFile);
  }
  // Turns an HRESULT into the text and number of a script error. A description supplied by the
  // callee wins over the texts below, so fill ei before calling this.
  void Fail(HRESULT code) {
    failed = true;
    hr = code;
    number = code;
    // The callee's own code says more than the general DISP_E_EXCEPTION, so it becomes the number
    // that script sees.
    if (code == DISP_E_EXCEPTION && ei.scode != 0) number = ei.scode;
    if (ei.bstrDescription) {
      message.assign(ei.bstrDescription, SysStringLen(ei.bstrDescription));
      return;
    }
    const char* text = nullptr;
    if (code == DISP_E_MEMBERNOTFOUND || code == DISP_E_UNKNOWNNAME) text = "Object doesn't support this property or method";
    else if (code == DISP_E_BADPARAMCOUNT) text = "Wrong number of arguments or invalid property assignment";
    else if (code == DISP_E_TYPEMISMATCH) text = "Type mismatch";
    else if (code == DISP_E_UNKNOWNINTERFACE) text = "Object doesn't support this action";
    else if (code == E_ACCESSDENIED) text = "Permission denied";
    else if (code == E_NOTIMPL) text = "Not implemented";
    if (text) {
      message.assign(text, text + std::strlen(text));
    } else {
      char buf[32];
      // For codes without a text, E_FAIL for example gives "Error 0x80004005".
      std::snprintf(buf, sizeof buf, "Error 0x%08X", static_cast<unsigned>(code));
      message.assign(buf, buf + std::strlen(buf));
    }
  }
  HRESULT Invoke(DISPID member, WORD flags) {
    DISPPARAMS dp{args.empty() ? nullptr : args.data(), cNamed ? named : nullptr, static_cast<UINT>(args.size()),
                  cNamed};
    // Finalizers only queue the native references they give up; they are released here, before the
    // next native call.
    Heap::Current()->DrainReleases();
    return disp->InvokeEx(member, kLcid, flags, &dp, &result, &ei, caller);
  }
};

using Body = void (*)(duk_context* ctx, Outcome& out);

// Pushes the outcome: the value, a thunk, or the Error to throw.
duk_ret_t PushOutcome(duk_context* ctx, void* udata);

// Runs the gather function and the lookup of the caller context in one protected call, since both
// use the engine.
struct GatherCall {
  duk_safe_call_function gather;
  Outcome* out;
  static duk_ret_t Body(duk_context* ctx, void* udata) {
    auto* call = static_cast<GatherCall*>(udata);
    call->gather(ctx, call->out);
    if (ScriptRealm::Impl* realm = RealmOf(ctx)) call->out->caller = realm->caller;
    return 0;
  }
};

// The shape of every native function duktape calls.
int Guard(duk_context* ctx, duk_safe_call_function gather, Body body) noexcept {
  // On this frame, not the heap: the duktape error (if any) is thrown only
  // after Guard has returned and `outcome` is gone.
  Outcome outcome;
  Outcome* out = &outcome;
  try {
    // Gather the arguments (property reads and conversions) in a C-style body.
    GatherCall call{gather, out};
    // The failed call has left its error on the stack top. It stays there for the wrapper function
    // to throw.
    if (duk_safe_call(ctx, &GatherCall::Body, &call, 0, 1) != DUK_EXEC_SUCCESS) return -1;  // error on the top
    // The body returns no value, but one was requested, so an undefined has to be removed.
    duk_pop(ctx);
    // The native work runs in a call frame: script errors of entries it makes
    // wait there, and the one it hands back is thrown again here.
    Heap* heap = Heap::Current();
    heap->OpenFrame(Frame::kCall);
    // A destructor closes the frame, so it is also closed when the body throws a C++ exception.
    struct Closer {
      Heap* heap;
      Outcome* out;
      ~Closer() {
        const auto token = reinterpret_cast<uintptr_t>(out->ei.pvReserved);
        // The error counts as handed back only if the body failed with DISP_E_EXCEPTION and its
        // EXCEPINFO still carries the token. Otherwise CloseFrame gets zero and nothing is thrown
        // again.
        const bool handedBack = out->failed && out->hr == DISP_E_EXCEPTION && token != 0;
        if (heap->CloseFrame(handedBack ? token : 0)) out->rethrow = token;
      }
    } closer{heap, out};
    body(ctx, *out);
  } catch (const std::exception& e) {
    out->failed = true;
    out->number = static_cast<LONG>(E_UNEXPECTED);
    const char* what = e.what();
    out->message.assign(what, what + std::strlen(what));
  } catch (...) {
    out->failed = true;
    out->number = static_cast<LONG>(E_UNEXPECTED);
    out->message = u"native exception";
  }
  // Pushing allocates and may itself fail, so it runs protected as well; either way one value is
  // on top afterwards.
  const duk_int_t rc = duk_safe_call(ctx, &PushOutcome, out, 0, 1);
  // PushOutcome did not get to hand the parked error over, so it is dropped rather than left in
  // the stash.
  if (rc != DUK_EXEC_SUCCESS && out->rethrow) Heap::Current()->DropStashed(out->rethrow);
  if (rc != DUK_EXEC_SUCCESS) return -1;
  return out->failed ? -1 : 1;
}

// Throws from the outer function, where no C++ object is alive any more. A zero or positive n is
// the number of return values.
#define QORHS_NATIVE(name, gather, body)                      \
  duk_ret_t name(duk_context* ctx) noexcept {                 \
    const int n = Guard(ctx, gather, body);                   \
    return n >= 0 ? static_cast<duk_ret_t>(n) : duk_throw(ctx); \
  }

// The engine's strings hold CESU-8: a UTF-16 surrogate pair becomes two three-byte sequences, six
// bytes in all, so the code units survive the trip.
void PushString16(duk_context* ctx, const char16_t* text, size_t length) {
  const std::string s = Cesu8FromUtf16(text, length);
  duk_push_lstring(ctx, s.data(), s.size());
}

// Does not convert: a value that is not a string gives an empty string.
std::u16string GetString16(duk_context* ctx, duk_idx_t idx) {
  duk_size_t len = 0;
  const char* s = duk_get_lstring(ctx, idx, &len);
  return s ? Utf16FromCesu8(s, len) : std::u16string();
}

}  // namespace

// Gives an error made by native code the file and line of the nearest script
// function on the call stack (C-style body only).
void BlameCaller(duk_context* ctx, duk_idx_t err) {
  // The index is made absolute because the loop below pushes values and would shift a negative
  // one.
  err = duk_normalize_index(ctx, err);
  // Level -1 is the innermost call. The walk ends after 32 levels, and the error is then left as
  // it was.
  for (duk_int_t level = -1; level >= -32; --level) {
    duk_inspect_callstack_entry(ctx, level);
    // Past the outermost call the engine pushes undefined, which ends the search.
    if (!duk_is_object(ctx, -1)) {
      duk_pop(ctx);
      return;
    }
    duk_get_prop_string(ctx, -1, "lineNumber");
    const duk_int_t line = duk_get_int(ctx, -1);
    duk_pop(ctx);
    // Native functions have no line number, so they are passed over until a script function turns
    // up.
    if (line > 0) {
      // Defines own properties by force, so that they hide what the error already has or inherits
      // under these names.
      const duk_uint_t flags = DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_FORCE | DUK_DEFPROP_SET_WRITABLE |
                               DUK_DEFPROP_SET_CONFIGURABLE;
      duk_push_string(ctx, "lineNumber");
      duk_push_int(ctx, line);
      duk_def_prop(ctx, err, flags);
      duk_get_prop_string(ctx, -1, "function");
      duk_push_string(ctx, "fileName");
      duk_get_prop_string(ctx, -2, "fileName");
      // A function without a file name gives an empty string, so the line is not paired with some
      // other file.
      if (!duk_is_string(ctx, -1)) {
        duk_pop(ctx);
        duk_push_string(ctx, "");
      }
      duk_def_prop(ctx, err, flags);
      duk_pop_2(ctx);
      return;
    }
    duk_pop(ctx);
  }
}

namespace {

void PushError(duk_context* ctx, const std::u16string& message, LONG number) {
  PushString16(ctx, message.data(), message.size());
  // The message goes in as an argument, not as the format, so a percent sign in it stays text.
  duk_push_error_object(ctx, DUK_ERR_ERROR, "%s", duk_get_string(ctx, -1));
  duk_push_int(ctx, number);
  duk_put_prop_string(ctx, -2, "number");
  duk_dup(ctx, -2);
  duk_put_prop_string(ctx, -2, "description");
  // Takes away the message below the error, so that exactly one value is left.
  duk_remove(ctx, -2);
  BlameCaller(ctx, -1);
}

// Reads the native pointer of the proxy target (argument 0 of a trap) or of a thunk.
IDispatchEx* HolderNative(duk_context* ctx, duk_idx_t holderOwner) {
  duk_get_prop_string(ctx, holderOwner, HOLDER);
  duk_get_prop_string(ctx, -1, NATIVE);
  auto* p = static_cast<IDispatchEx*>(duk_get_pointer(ctx, -1));
  // The pointer is borrowed: it stays valid because the holder, still reachable from its owner,
  // keeps the reference.
  duk_pop_2(ctx);
  return p;
}

// ---- traps: gather bodies (C-style) ----
// Trap arguments: get(target, key, receiver), set(target, key, value, receiver),
// has(target, key), deleteProperty(target, key), ownKeys(target),
// apply(target, this, args), construct(target, args, newTarget).
// The handler is one object shared by every proxy of the heap: the target
// carries the holder.

duk_ret_t GatherKey(duk_context* ctx, void* udata) {
  auto* out = static_cast<Outcome*>(udata);
  out->disp = HolderNative(ctx, 0);
  // Symbols have no name a native object could know. The bodies see the flag and leave before
  // using the empty key.
  out->flag = duk_is_symbol(ctx, 1);
  if (out->flag) {
    out->keys.emplace_back();
    return 0;
  }
  duk_dup(ctx, 1);  // index keys may arrive as numbers
  duk_to_string(ctx, -1);
  out->keys.push_back(GetString16(ctx, -1));
  duk_pop(ctx);
  return 0;
}

duk_ret_t GatherSet(duk_context* ctx, void* udata) {
  GatherKey(ctx, udata);
  auto* out = static_cast<Outcome*>(udata);
  out->args.resize(1);
  VariantInit(&out->args[0]);
  // A failed conversion is remembered instead of thrown; BodySet looks at it before it touches the
  // object.
  out->hr = ToVariant(ctx, 2, &out->args[0]);
  return 0;
}

duk_ret_t GatherThis(duk_context* ctx, void* udata) {
  auto* out = static_cast<Outcome*>(udata);
  out->disp = HolderNative(ctx, 0);
  return 0;
}

// Converts array-like args (at idx) in reverse; `self` (if >= 0) goes last.
void GatherArgs(duk_context* ctx, Outcome* out, duk_idx_t arr, bool array, duk_idx_t self) {
  // Without an array the arguments are whatever is on the stack, so callers must have popped their
  // own values first.
  const duk_size_t n = array ? duk_get_length(ctx, arr) : static_cast<duk_size_t>(duk_get_top(ctx));
  const size_t extra = self >= 0 ? 1 : 0;
  out->args.resize(n + extra);
  // Set up in full before the first conversion, which may throw; the Outcome destructor clears the
  // vector in that case too.
  for (auto& v : out->args) VariantInit(&v);
  for (duk_size_t i = 0; i < n; ++i) {
    // For f(a, b) with a this value, n is 2 and extra is 1: a goes to args[2], b to args[1], and
    // args[0] is left for this.
    VARIANT* slot = &out->args[n - 1 - i + extra];
    if (array) {
      duk_get_prop_index(ctx, arr, static_cast<duk_uarridx_t>(i));
      ToVariant(ctx, -1, slot);
      duk_pop(ctx);
    } else {
      ToVariant(ctx, static_cast<duk_idx_t>(i), slot);
    }
  }
  if (extra) {
    // A call without a this value gets the global object, as a non-strict script function would.
    if (duk_is_null_or_undefined(ctx, self)) {
      duk_push_global_object(ctx);
      ToVariant(ctx, -1, &out->args[0]);
      duk_pop(ctx);
    } else {
      ToVariant(ctx, self, &out->args[0]);
    }
    out->named[0] = DISPID_THIS;
    out->cNamed = 1;
  }
}

duk_ret_t GatherApply(duk_context* ctx, void* udata) {
  auto* out = static_cast<Outcome*>(udata);
  GatherThis(ctx, udata);
  // The trap receives (target, this, args), hence the array at 2 and this at 1.
  GatherArgs(ctx, out, 2, true, 1);
  return 0;
}

duk_ret_t GatherConstruct(duk_context* ctx, void* udata) {
  auto* out = static_cast<Outcome*>(udata);
  GatherThis(ctx, udata);
  // The trap receives (target, args, newTarget); there is no this value to pass on.
  GatherArgs(ctx, out, 1, true, -1);
  return 0;
}

// Thunks: the function itself carries the holder and the DISPID.
duk_ret_t GatherThunk(duk_context* ctx, void* udata) {
  auto* out = static_cast<Outcome*>(udata);
  duk_push_current_function(ctx);
  out->disp = HolderNative(ctx, -1);
  duk_get_prop_string(ctx, -1, DISPIDKEY);
  out->id = duk_get_int(ctx, -1);
  // Brings the stack back to the bare arguments. GatherArgs counts the stack, so a leftover would
  // be passed as an extra argument.
  duk_pop_2(ctx);
  out->flag = duk_is_constructor_call(ctx) != 0;
  GatherArgs(ctx, out, 0, false, -1);
  return 0;
}

duk_ret_t GatherThunkValue(duk_context* ctx, void* udata) {
  auto* out = static_cast<Outcome*>(udata);
  // Here this is the thunk function, because valueOf and toString are called on it.
  duk_push_this(ctx);
  out->disp = HolderNative(ctx, -1);
  duk_get_prop_string(ctx, -1, DISPIDKEY);
  out->id = duk_get_int(ctx, -1);
  duk_pop_2(ctx);
  return 0;
}

// ---- traps: native bodies (C++) ----

Form FormOf(IDispatchEx* disp, DISPID id) {
  DWORD props = 0;
  // Many objects do not implement this query; a failure is no error, it just leaves the form open.
  if (FAILED(disp->GetMemberProperties(id, fdexPropCanGet | fdexPropCanCall, &props))) return Form::Probe;
  const bool get = props & fdexPropCanGet, call = props & fdexPropCanCall;
  if (get && call) return Form::Dual;
  if (call) return Form::Method;
  if (get) return Form::Property;
  return Form::Probe;
}

void BodyGet(duk_context*, Outcome& out) {
  // Symbols are looked up on the target and its prototype, not on the native object.
  if (out.flag || !out.disp) {
    out.push = Outcome::kInherited;
    return;
  }
  BSTR name = SysAllocStringLen(out.keys[0].data(), static_cast<UINT>(out.keys[0].size()));
  HRESULT hr = out.disp->GetDispID(name, fdexNameCaseSensitive, &out.id);
  SysFreeString(name);
  // An unknown name is no error in script. The lookup goes on to the host prototype, which
  // supplies toString and valueOf, and otherwise gives undefined.
  if (hr == DISP_E_UNKNOWNNAME) {
    out.push = Outcome::kInherited;
    return;
  }
  if (FAILED(hr)) return out.Fail(hr);
  // Methods are not called on a read: script gets a function that remembers the DISPID and calls
  // later.
  switch (FormOf(out.disp, out.id)) {
    case Form::Method: out.push = Outcome::kThunk; return;
    case Form::Dual: out.push = Outcome::kDual; return;
    case Form::Property:
      hr = out.Invoke(out.id, DISPATCH_PROPERTYGET);
      if (FAILED(hr)) out.Fail(hr);
      return;
    case Form::Probe:
      hr = out.Invoke(out.id, DISPATCH_PROPERTYGET);
      // The object refused to be read without arguments, so the member is taken for a method.
      // Other failures are real errors.
      if (hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_TYPEMISMATCH) {
        out.push = Outcome::kThunk;
        return;
      }
      if (FAILED(hr)) out.Fail(hr);
      return;
  }
}

void BodySet(duk_context*, Outcome& out) {
  // The trap must answer true, since false makes an assignment in strict mode throw.
  out.push = Outcome::kTrue;
  if (out.flag || !out.disp) return;
  if (FAILED(out.hr)) return out.Fail(out.hr);
  BSTR name = SysAllocStringLen(out.keys[0].data(), static_cast<UINT>(out.keys[0].size()));
  DISPID id = 0;
  // fdexNameEnsure asks the object to create the member if it does not exist, so script can add
  // properties.
  HRESULT hr = out.disp->GetDispID(name, fdexNameCaseSensitive | fdexNameEnsure, &id);
  SysFreeString(name);
  if (FAILED(hr)) return out.Fail(hr);
  // A property put names its value with DISPID_PROPERTYPUT; GatherSet has already placed that
  // value in args[0].
  out.named[0] = DISPID_PROPERTYPUT;
  out.cNamed = 1;
  hr = out.Invoke(id, DISPATCH_PROPERTYPUT);
  if (FAILED(hr)) out.Fail(hr);
}

void BodyHas(duk_context*, Outcome& out) {
  out.push = Outcome::kBool;
  if (out.flag || !out.disp) return;
  BSTR name = SysAllocStringLen(out.keys[0].data(), static_cast<UINT>(out.keys[0].size()));
  DISPID id = 0;
  // The symbol flag is known to be false here, so the field is free to carry the answer.
  out.flag = out.disp->GetDispID(name, fdexNameCaseSensitive, &id) == S_OK;
  SysFreeString(name);
}

void BodyDelete(duk_context*, Outcome& out) {
  out.push = Outcome::kBool;
  if (out.flag || !out.disp) return;
  BSTR name = SysAllocStringLen(out.keys[0].data(), static_cast<UINT>(out.keys[0].size()));
  // This call does not go through Invoke, so the queued releases are drained by hand.
  Heap::Current()->DrainReleases();
  const HRESULT hr = out.disp->DeleteMemberByName(name, fdexNameCaseSensitive);
  SysFreeString(name);
  if (FAILED(hr)) return out.Fail(hr);
  // S_FALSE is a success code that means not deleted, so it is told apart from S_OK.
  out.flag = hr == S_OK;
}

void BodyOwnKeys(duk_context*, Outcome& out) {
  out.push = Outcome::kKeys;
  out.keys.clear();
  DISPID id = DISPID_STARTENUM;
  // The bound ends the loop for an enumerator that never reports its end, such as one that returns
  // the same id again and again.
  for (int guard = 0; guard < 1000000; ++guard) {
    DISPID next = 0;
    if (out.disp->GetNextDispID(fdexEnumAll, id, &next) != S_OK) break;
    BSTR name = nullptr;
    // A member whose name cannot be read is left out, and the enumeration goes on from its id.
    if (SUCCEEDED(out.disp->GetMemberName(next, &name)) && name) out.keys.emplace_back(name, SysStringLen(name));
    SysFreeString(name);
    id = next;
  }
}

void BodyApply(duk_context*, Outcome& out) {
  const HRESULT hr = out.Invoke(DISPID_VALUE, DISPATCH_METHOD);
  if (FAILED(hr)) out.Fail(hr);
}

void BodyConstruct(duk_context*, Outcome& out) {
  const HRESULT hr = out.Invoke(DISPID_VALUE, DISPATCH_CONSTRUCT);
  if (FAILED(hr)) return out.Fail(hr);
  const VARTYPE vt = out.result.vt;
  // Script requires an object from new, so a plain value is an error. The fields are set directly
  // to keep this text, which Fail would replace.
  if (vt != VT_DISPATCH && vt != VT_UNKNOWN) {
    out.hr = E_FAIL;
    out.failed = true;
    out.number = static_cast<LONG>(E_FAIL);
    out.message = u"constructor returned no object";
  }
}

void BodyThunk(duk_context*, Outcome& out) {
  // With new, the member is used as a constructor; otherwise it is called as a method.
  const HRESULT hr = out.Invoke(out.id, out.flag ? DISPATCH_CONSTRUCT : DISPATCH_METHOD);
  if (FAILED(hr)) out.Fail(hr);
}

void BodyThunkValue(duk_context*, Outcome& out) {
  const HRESULT hr = out.Invoke(out.id, DISPATCH_PROPERTYGET);
  if (FAILED(hr)) out.Fail(hr);
}

// Pairs each trap with its gather function and body. The two must agree on which Outcome fields
// are filled: BodySet, for example, needs the key and args[0] from GatherSet.
QORHS_NATIVE(TrapGet, GatherKey, BodyGet)
QORHS_NATIVE(TrapSet, GatherSet, BodySet)
QORHS_NATIVE(TrapHas, GatherKey, BodyHas)
QORHS_NATIVE(TrapDelete, GatherKey, BodyDelete)
QORHS_NATIVE(TrapOwnKeys, GatherThis, BodyOwnKeys)
QORHS_NATIVE(TrapApply, GatherApply, BodyApply)
QORHS_NATIVE(TrapConstruct, GatherConstruct, BodyConstruct)
QORHS_NATIVE(ThunkCall, GatherThunk, BodyThunk)
QORHS_NATIVE(ThunkValue, GatherThunkValue, BodyThunkValue)

duk_ret_t HolderFinalizer(duk_context* ctx) noexcept {
  duk_get_prop_string(ctx, 0, NATIVE);
  auto* p = static_cast<IUnknown*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  if (p) {
    // The pointer is taken away first, so a second run of the finalizer on the same holder cannot
    // release it twice.
    duk_del_prop_string(ctx, 0, NATIVE);
    if (Heap* heap = Heap::Current()) {
      heap->Unhold(p);
      try {
        // Release may run native code that uses the engine again, which must not happen during
        // garbage collection, so it is put off until DrainReleases.
        heap->QueueRelease(p);
      } catch (...) {
        // If the queue cannot grow, the reference is released on the spot rather than leaked.
        p->Release();
      }
    }
  }
  return 0;
}

duk_ret_t TargetFinalizer(duk_context* ctx) noexcept {
  duk_get_prop_string(ctx, 0, DUK_HIDDEN_SYMBOL("canon"));
  auto* canon = static_cast<IUnknown*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  // The map holds plain pointers to proxies. Without this, PushHost would find an entry for a
  // proxy that is gone.
  if (Heap* heap = Heap::Current()) heap->identity.erase(canon);
  return 0;
}

// Serves as the target of callable proxies. Script can call a proxy only if its target is
// callable; the call itself goes to the apply trap.
duk_ret_t TargetFunction(duk_context*) noexcept { return 0; }

// Pushes a method (or dual) thunk for out.id, cached on the proxy target
// (argument 0 of the get trap; the cache is made on first use).
void PushThunk(duk_context* ctx, Outcome* out, bool dual) {
  duk_dup(ctx, 0);
  const duk_idx_t target = duk_get_top_index(ctx);
  // Caching makes two reads of the same method give the same function, so obj.f === obj.f holds.
  if (!duk_get_prop_string(ctx, target, THUNKS)) {
    duk_pop(ctx);
    duk_push_object(ctx);
    duk_dup_top(ctx);
    duk_put_prop_string(ctx, target, THUNKS);
  }
  const duk_idx_t cache = duk_get_top_index(ctx);
  duk_push_int(ctx, out->id);
  // A hit is returned as it was first made, whatever dual says now.
  if (duk_get_prop(ctx, cache) && duk_is_function(ctx, -1)) {
    // Moves the function into the slot of the target; the pop then removes the cache, so that one
    // value is left.
    duk_replace(ctx, target);
    duk_pop(ctx);
    return;
  }
  duk_pop(ctx);
  duk_push_c_function(ctx, &ThunkCall, DUK_VARARGS);
  const duk_idx_t fn = duk_get_top_index(ctx);
  // The thunk holds the holder itself, so the native object stays alive while script keeps the
  // method, even after the proxy is gone.
  duk_get_prop_string(ctx, target, HOLDER);
  duk_put_prop_string(ctx, fn, HOLDER);
  duk_push_int(ctx, out->id);
  duk_put_prop_string(ctx, fn, DISPIDKEY);
  // A dual member reads as a function, but valueOf and toString fetch the property, so it also
  // works in expressions. The hidden mark tells ToVariant to pass its value.
  if (dual) {
    duk_push_c_function(ctx, &ThunkValue, 0);
    duk_dup(ctx, -1);
    duk_put_prop_string(ctx, fn, "valueOf");
    duk_put_prop_string(ctx, fn, "toString");
    duk_push_true(ctx);
    duk_put_prop_string(ctx, fn, DUK_HIDDEN_SYMBOL("dual"));
  }
  duk_push_int(ctx, out->id);
  duk_dup(ctx, fn);
  duk_put_prop(ctx, cache);
  duk_replace(ctx, target);
  duk_pop(ctx);
}

duk_ret_t PushOutcome(duk_context* ctx, void* udata) {
  auto* out = static_cast<Outcome*>(udata);
  if (out->failed) {
    // An error of this heap's script comes back as the same object.
    if (out->rethrow) {
      const uintptr_t token = out->rethrow;
      duk_push_heap_stash(ctx);
      char key[32];
      // Token 7 is parked under "err7". The entry is deleted once read, so the stash no longer
      // keeps the error alive.
      std::snprintf(key, sizeof key, "err%zu", static_cast<size_t>(token));
      duk_get_prop_string(ctx, -1, key);
      duk_del_prop_string(ctx, -2, key);
      duk_remove(ctx, -2);
      return 1;
    }
    PushError(ctx, out->message, out->number);
    return 1;
  }
  switch (out->push) {
    case Outcome::kValue: PushVariant(ctx, &out->result); break;
    case Outcome::kUndefined: duk_push_undefined(ctx); break;
    case Outcome::kBool: duk_push_boolean(ctx, out->flag); break;
    case Outcome::kTrue: duk_push_true(ctx); break;
    case Outcome::kThunk: PushThunk(ctx, out, false); break;
    case Outcome::kDual: PushThunk(ctx, out, true); break;
    case Outcome::kInherited:
      // Reached from the get trap: (target, key, receiver) are at 0..2.
      duk_dup(ctx, 1);
      // Reads the target itself, not the proxy, so the get trap does not run again.
      duk_get_prop(ctx, 0);
      break;
    case Outcome::kKeys: {
      duk_push_array(ctx);
      duk_uarridx_t i = 0;
      for (const auto& k : out->keys) {
        PushString16(ctx, k.data(), k.size());
        // A configurable enumerable placeholder on the target: enumeration
        // checks enumerability against the target.
        duk_dup_top(ctx);
        duk_push_undefined(ctx);
        duk_def_prop(ctx, 0, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_SET_CONFIGURABLE |
                                 DUK_DEFPROP_SET_WRITABLE);
        duk_put_prop_index(ctx, -2, i++);
      }
      break;
    }
  }
  return 1;
}

// Pushes the proxy of a native object (identity kept per heap).
void PushHost(duk_context* ctx, IUnknown* unknown) {
  Heap* heap = Heap::Current();
  IUnknown* canon = nullptr;
  // COM guarantees one IUnknown pointer per object whatever interface is at hand, which makes it
  // usable as the identity.
  if (FAILED(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&canon))) || !canon) {
    duk_push_null(ctx);
    return;
  }
  canon->Release();  // used as a key only; the holder keeps the object itself
  auto it = heap->identity.find(canon);
  if (it != heap->identity.end()) {
    // The same proxy comes back, so script can compare native objects with ===.
    duk_push_heapptr(ctx, it->second);
    return;
  }
  // The holder is complete, finalizer included, before it takes the
  // reference: a failing allocation later cannot leak it.
  duk_push_object(ctx);
  const duk_idx_t holder = duk_get_top_index(ctx);
  // Creates the property while nothing is owned yet. The finalizer does nothing as long as the
  // pointer is null.
  duk_push_pointer(ctx, nullptr);
  duk_put_prop_string(ctx, holder, NATIVE);
  // The finalizers and the handler are made once per heap (InitBody).
  duk_push_heap_stash(ctx);
  const duk_idx_t stash = duk_get_top_index(ctx);
  duk_get_prop_string(ctx, stash, "holderFinalizer");
  duk_set_finalizer(ctx, holder);
  IDispatchEx* disp = nullptr;
  if (FAILED(unknown->QueryInterface(IID_IDispatchEx, reinterpret_cast<void**>(&disp))) || !disp) {
    duk_pop_2(ctx);
    duk_push_null(ctx);
    return;
  }
  // On success the reference from QueryInterface now belongs to the holder, and HolderFinalizer
  // gives it back.
  if (!heap->Hold(disp)) {
    disp->Release();
    duk_pop_2(ctx);
    duk_push_null(ctx);
    return;
  }
  duk_push_pointer(ctx, disp);
  duk_put_prop_string(ctx, holder, NATIVE);  // an existing property: nothing allocated
  DWORD props = 0;
  // A native object is callable in script if its default member can be called or constructed; this
  // decides the kind of target and cannot change later.
  const bool callable = SUCCEEDED(disp->GetMemberProperties(DISPID_VALUE, fdexPropCanCall | fdexPropCanConstruct, &props)) &&
                        (props & (fdexPropCanCall | fdexPropCanConstruct));
  // target
  if (callable) duk_push_c_function(ctx, &TargetFunction, DUK_VARARGS);
  else duk_push_object(ctx);
  const duk_idx_t target = duk_get_top_index(ctx);
  duk_dup(ctx, holder);
  duk_put_prop_string(ctx, target, HOLDER);
  duk_push_pointer(ctx, canon);
  duk_put_prop_string(ctx, target, DUK_HIDDEN_SYMBOL("canon"));
  duk_get_prop_string(ctx, stash, "targetFinalizer");
  duk_set_finalizer(ctx, target);
  duk_get_prop_string(ctx, stash, callable ? "hostFnProto" : "hostProto");
  duk_set_prototype(ctx, target);
  duk_get_prop_string(ctx, stash, "hostHandler");
  duk_push_proxy(ctx, 0);  // consumes target and handler
  // The stash lies above the holder, so it is removed first; the other way round its index would
  // be off by one.
  duk_remove(ctx, stash);
  duk_remove(ctx, holder);
  // A weak entry: it does not keep the proxy alive, and TargetFinalizer removes it.
  heap->identity[canon] = duk_get_heapptr(ctx, -1);
}

// Host prototype: toString/valueOf read DISPID_VALUE.
duk_ret_t GatherProtoThis(duk_context* ctx, void* udata) {
  auto* out = static_cast<Outcome*>(udata);
  duk_push_this(ctx);
  duk_get_prop_string(ctx, -1, HOLDER);  // through the proxy: a get trap miss reaches the target
  // These functions can be called on other objects too; disp then stays null and the bodies fall
  // back.
  if (duk_is_object(ctx, -1)) {
    duk_get_prop_string(ctx, -1, NATIVE);
    out->disp = static_cast<IDispatchEx*>(duk_get_pointer(ctx, -1));
    duk_pop(ctx);
  }
  duk_pop_2(ctx);
  return 0;
}

void BodyProtoToString(duk_context*, Outcome& out) {
  // Failures end in a fixed text and are not passed to Fail, so converting a host object to a
  // string does not raise the native error.
  if (!out.disp || FAILED(out.Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET))) {
    VariantClear(&out.result);
    out.result.vt = VT_BSTR;
    out.result.bstrVal = SysAllocString(u"[object]");
  }
}

void BodyProtoValueOf(duk_context*, Outcome& out) {
  out.push = Outcome::kInherited;
  if (out.disp && SUCCEEDED(out.Invoke(DISPID_VALUE, DISPATCH_PROPERTYGET))) {
    const VARTYPE vt = out.result.vt;
    // Objects and arrays are no primitive values, so for them valueOf must answer the object
    // itself.
    if (vt != VT_DISPATCH && vt != VT_UNKNOWN && !(vt & VT_ARRAY)) out.push = Outcome::kValue;
  }
}

duk_ret_t ProtoToString(duk_context* ctx) noexcept {
  const int n = Guard(ctx, GatherProtoThis, BodyProtoToString);
  return n >= 0 ? static_cast<duk_ret_t>(n) : duk_throw(ctx);
}

struct ValueOfBody {
  static void Run(duk_context* ctx, Outcome& out) {
    BodyProtoValueOf(ctx, out);
    // kInherited reads trap arguments from the stack, which this function does not have, so it is
    // changed to undefined for ProtoValueOf to recognise.
    if (out.push == Outcome::kInherited) out.push = Outcome::kUndefined, out.flag = true;
  }
};

duk_ret_t ProtoValueOf(duk_context* ctx) noexcept {
  const int n = Guard(ctx, GatherProtoThis, &ValueOfBody::Run);
  if (n < 0) return duk_throw(ctx);
  // An object value (or none) answers the object itself.
  if (duk_is_undefined(ctx, -1)) {
    duk_pop(ctx);
    duk_push_this(ctx);
  }
  return 1;
}

// ---- SAFEARRAY values and VBArray ----

duk_ret_t SafeArrayFinalizer(duk_context* ctx) noexcept {
  duk_get_prop_string(ctx, 0, SAFEARRAYKEY);
  auto* sa = static_cast<SAFEARRAY*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  if (sa) {
    // Removed before the array is destroyed, so a repeated finalizer run finds nothing.
    duk_del_prop_string(ctx, 0, SAFEARRAYKEY);
    SafeArrayDestroy(sa);
  }
  return 0;
}

void PushElement(duk_context* ctx, SAFEARRAY* sa, LONG* indices) {
  VARTYPE vt = VT_EMPTY;
  SafeArrayGetVartype(sa, &vt);
  VARIANT v;
  VariantInit(&v);
  if (vt == VT_VARIANT) {
    // A VARIANT element is copied out, which is why it is cleared at the end.
    SafeArrayGetElement(sa, indices, &v);
  } else {
    void* p = nullptr;
    if (SUCCEEDED(SafeArrayPtrOfIndex(sa, indices, &p))) {
      // Other types are read in place: a VT_I4 element becomes VT_BYREF | VT_I4 pointing into the
      // array, and nothing has to be freed.
      v.vt = static_cast<VARTYPE>(vt | VT_BYREF);
      v.byref = p;
    }
  }
  PushVariant(ctx, &v);
  if (vt == VT_VARIANT) VariantClear(&v);
}

// A SAFEARRAY value owns a copy; one-dimensional ones are array-like.
void PushSafeArray(duk_context* ctx, SAFEARRAY* source) {
  SAFEARRAY* copy = nullptr;
  if (FAILED(SafeArrayCopy(source, &copy)) || !copy) {
    duk_push_null(ctx);
    return;
  }
  duk_push_object(ctx);
  const duk_idx_t obj = duk_get_top_index(ctx);
  // From the finalizer on, this object owns the copy; the caller's array is untouched and may be
  // destroyed.
  duk_push_pointer(ctx, copy);
  duk_put_prop_string(ctx, obj, SAFEARRAYKEY);
  duk_push_c_function(ctx, &SafeArrayFinalizer, 1);
  duk_set_finalizer(ctx, obj);
  if (SafeArrayGetDim(copy) == 1) {
    // These start values describe an empty array, so the loop does not run if a bound cannot be
    // read.
    LONG lb = 0, ub = -1;
    SafeArrayGetLBound(copy, 1, &lb);
    SafeArrayGetUBound(copy, 1, &ub);
    for (LONG i = lb; i <= ub; ++i) {
      LONG idx = i;
      // Script indexes start at zero whatever the lower bound: bounds 5 to 7 become 0, 1 and 2.
      duk_push_uint(ctx, static_cast<duk_uint_t>(i - lb));
      PushElement(ctx, copy, &idx);
      // The elements are read-only because a write to the property would not reach the SAFEARRAY,
      // and ToVariant passes on the latter.
      duk_def_prop(ctx, obj, DUK_DEFPROP_HAVE_VALUE | DUK_DEFPROP_SET_ENUMERABLE | DUK_DEFPROP_CLEAR_WRITABLE);
    }
    duk_push_int(ctx, ub - lb + 1);
    duk_put_prop_string(ctx, obj, "length");
    duk_get_global_string(ctx, "Array");
    duk_get_prop_string(ctx, -1, "prototype");
    // Borrowing join makes the text that of a script array, such as "1,2,3".
    duk_get_prop_string(ctx, -1, "join");
    duk_put_prop_string(ctx, obj, "toString");
    duk_pop_2(ctx);
  }
}

}  // namespace

SAFEARRAY* SafeArrayOf(duk_context* ctx, duk_idx_t idx) {
  if (!duk_is_object(ctx, idx)) return nullptr;
  duk_get_prop_string(ctx, idx, SAFEARRAYKEY);
  auto* sa = static_cast<SAFEARRAY*>(duk_get_pointer(ctx, -1));
  duk_pop(ctx);
  // Borrowed from the script object. Copy the array if it has to live longer than that object.
  return sa;
}

// ---- conversions ----

void PushVariant(duk_context* ctx, const VARIANT* v) {
  VARTYPE vt = v->vt;
  // A reference to another VARIANT is followed first, so the code below sees the inner type.
  if (vt == (VT_BYREF | VT_VARIANT)) {
    if (!v->pvarVal) {
      duk_push_undefined(ctx);
      return;
    }
    PushVariant(ctx, v->pvarVal);
    return;
  }
  if (vt & VT_ARRAY) {
    // A by-reference array has one more level of pointer, and both levels may be null.
    SAFEARRAY* sa = (vt & VT_BYREF) ? (v->pparray ? *v->pparray : nullptr) : v->parray;
    if (!sa) duk_push_null(ctx);
    else PushSafeArray(ctx, sa);
    return;
  }
  const bool ref = vt & VT_BYREF;
  vt = static_cast<VARTYPE>(vt & ~VT_BYREF);
  if (ref && !v->byref) {
    duk_push_undefined(ctx);
    return;
  }
// Reads the value in place or through the pointer. The null pointer case has been handled above.
#define VAL(field, pfield) (ref ? *v->pfield : v->field)
  switch (vt) {
    case VT_EMPTY:
    // VT_ERROR is how an omitted optional argument is passed, so it too becomes undefined.
    case VT_ERROR: duk_push_undefined(ctx); return;
    case VT_NULL: duk_push_null(ctx); return;
    case VT_BOOL: duk_push_boolean(ctx, VAL(boolVal, pboolVal) != 0); return;
    case VT_I1: duk_push_int(ctx, VAL(cVal, pcVal)); return;
    case VT_I2: duk_push_int(ctx, VAL(iVal, piVal)); return;
    case VT_I4: duk_push_int(ctx, VAL(lVal, plVal)); return;
    case VT_INT: duk_push_int(ctx, VAL(intVal, pintVal)); return;
    case VT_UI1: duk_push_uint(ctx, VAL(bVal, pbVal)); return;
    case VT_UI2: duk_push_uint(ctx, VAL(uiVal, puiVal)); return;
    // Unsigned 32-bit values go up to 4294967295 and are pushed as doubles, which hold them
    // exactly. The 64-bit types below lose precision beyond 2^53.
    case VT_UI4: duk_push_number(ctx, static_cast<double>(VAL(ulVal, pulVal))); return;
    case VT_UINT: duk_push_number(ctx, static_cast<double>(VAL(uintVal, puintVal))); return;
    case VT_I8: duk_push_number(ctx, static_cast<double>(VAL(llVal, pllVal))); return;
    case VT_UI8: duk_push_number(ctx, static_cast<double>(VAL(ullVal, pullVal))); return;
    case VT_R4: duk_push_number(ctx, VAL(fltVal, pfltVal)); return;
    case VT_R8: duk_push_number(ctx, VAL(dblVal, pdblVal)); return;
    // Currency is an integer count of ten-thousandths: 125000 stands for 12.5.
    case VT_CY: duk_push_number(ctx, static_cast<double>(VAL(cyVal, pcyVal).int64) / 10000.0); return;
    case VT_DECIMAL: {
      VARIANT d;
      VariantInit(&d);
      VARIANT src;
      VariantInit(&src);
      // The decimal overlaps the type field, so vt has to be written after the copy.
      if (ref) src.decVal = *v->pdecVal, src.vt = VT_DECIMAL;
      else src = *v;
      if (SUCCEEDED(VariantChangeType(&d, &src, 0, VT_R8))) duk_push_number(ctx, d.dblVal);
      else duk_push_nan(ctx);
      return;
    }
    case VT_DATE: {
      // OLE dates count days from 1899-12-30 in local time.
      const double days = VAL(date, pdate);
      duk_get_global_string(ctx, "Date");
      const double whole = std::trunc(days);
      // The fraction counts forward from midnight even for negative dates: -1.25 is 06:00 on
      // 1899-12-29, with 21600000 ms.
      const double frac = std::fabs(days - whole);
      const double ms = std::round(frac * 86400000.0);
      duk_push_int(ctx, 1899);
      duk_push_int(ctx, 11);
      // The Date constructor carries surplus days over: a value of 2 gives December 32, which is
      // 1900-01-01. Month 11 is December.
      duk_push_number(ctx, 30 + whole);
      duk_push_int(ctx, 0);
      duk_push_int(ctx, 0);
      duk_push_int(ctx, 0);
      duk_push_number(ctx, ms);
      duk_new(ctx, 7);
      return;
    }
    case VT_BSTR: {
      BSTR b = VAL(bstrVal, pbstrVal);
      // A null BSTR is by convention an empty string, not null.
      if (!b) duk_push_string(ctx, "");
      else PushString16(ctx, b, SysStringLen(b));
      return;
    }
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* p = vt == VT_DISPATCH ? static_cast<IUnknown*>(VAL(pdispVal, ppdispVal)) : VAL(punkVal, ppunkVal);
      if (!p) {
        duk_push_null(ctx);
        return;
      }
      IUnknown* sv = nullptr;
      // Only script wrappers answer this interface, so it shows whether a native pointer leads
      // back to a script object.
      if (SUCCEEDED(p->QueryInterface(IID_IScriptValue, reinterpret_cast<void**>(&sv))) && sv) {
        auto* w = static_cast<ScriptDispatch*>(static_cast<IDispatchEx*>(sv));
        // The owner thread is compared first. A wrapper from this heap becomes its original script
        // object again; one from another heap or thread is treated like a foreign native object.
        if (w->owner_ == GetCurrentThreadId() && w->heap_ == Heap::Current()) {
          w->Push(ctx);
          sv->Release();
          return;
        }
        sv->Release();
      }
      PushHost(ctx, p);
      return;
    }
    default: duk_push_undefined(ctx); return;
  }
#undef VAL
}

namespace {
// A Date's time value to an OLE date in local time.
double OleDateFrom(duk_context* ctx, duk_idx_t idx) {
  const char* parts[] = {"getFullYear", "getMonth", "getDate", "getHours", "getMinutes", "getSeconds",
                         "getMilliseconds"};
  double f[7];
  for (int i = 0; i < 7; ++i) {
    duk_get_prop_string(ctx, idx, parts[i]);
    duk_dup(ctx, idx);
    duk_call_method(ctx, 0);
    // The getters answer in local time, which is what an OLE date stores.
    f[i] = duk_get_number(ctx, -1);
    duk_pop(ctx);
  }
  // Days from the civil date (proleptic Gregorian).
  auto daysFromCivil = [](long y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last.
    y -= m <= 2;
    // Rounds down for negative years too, where plain division would round towards zero.
    const long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
  };
  // For 1900-01-01 the two terms are -25567 and -25569, which gives day 2.
  const long days = daysFromCivil(static_cast<long>(f[0]), static_cast<unsigned>(f[1]) + 1, static_cast<unsigned>(f[2])) -
                    daysFromCivil(1899, 12, 30);
  const double frac = (f[3] * 3600000.0 + f[4] * 60000.0 + f[5] * 1000.0 + f[6]) / 86400000.0;
  // Before the base date the time of day is subtracted: day -1 at 06:00 is -1.25. PushVariant
  // reads it back in the same way.
  return days >= 0 ? days + frac : days - frac;
}
}  // namespace

// The caller owns the result and must clear it. Property reads and getters may run script here, so
// an engine error can leave this function; call it inside a protected call.
HRESULT ToVariant(duk_context* ctx, duk_idx_t idx, VARIANT* out) {
  VariantInit(out);
  // Made absolute, because the code below pushes values before it uses the index again.
  idx = duk_normalize_index(ctx, idx);
  switch (duk_get_type(ctx, idx)) {
    case DUK_TYPE_UNDEFINED: return S_OK;
    case DUK_TYPE_NULL: out->vt = VT_NULL; return S_OK;
    case DUK_TYPE_BOOLEAN:
      out->vt = VT_BOOL;
      out->boolVal = duk_get_boolean(ctx, idx) ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case DUK_TYPE_NUMBER: {
      const double d = duk_get_number(ctx, idx);
      // Whole numbers in the 32-bit range go as VT_I4, the rest as VT_R8: 3 is an integer, while
      // 3.5 and 2147483648 are doubles. Negative zero stays a double to keep its sign, and NaN
      // fails the comparisons.
      if (d >= -2147483648.0 && d <= 2147483647.0 && d == std::trunc(d) && !(d == 0 && std::signbit(d))) {
        out->vt = VT_I4;
        out->lVal = static_cast<LONG>(d);
      } else {
        out->vt = VT_R8;
        out->dblVal = d;
      }
      return S_OK;
    }
    case DUK_TYPE_STRING: {
      // Symbols have no native form and arrive as VT_EMPTY.
      if (duk_is_symbol(ctx, idx)) return S_OK;
      duk_size_t len = 0;
      const char* s = duk_get_lstring(ctx, idx, &len);
      const std::u16string u = Utf16FromCesu8(s, len);
      out->vt = VT_BSTR;
      out->bstrVal = SysAllocStringLen(u.data(), static_cast<UINT>(u.size()));
      return out->bstrVal ? S_OK : E_OUTOFMEMORY;
    }
    case DUK_TYPE_POINTER:
    case DUK_TYPE_BUFFER:
    case DUK_TYPE_LIGHTFUNC:
    case DUK_TYPE_NONE: return S_OK;
    case DUK_TYPE_OBJECT: break;
    default: return S_OK;
  }
  // Host proxy: the original native pointer.
  {
    duk_get_prop_string(ctx, idx, HOLDER);
    if (duk_is_object(ctx, -1)) {
      duk_get_prop_string(ctx, -1, NATIVE);
      auto* p = static_cast<IDispatchEx*>(duk_get_pointer(ctx, -1));
      duk_pop(ctx);
      duk_pop(ctx);
      // Proxies and thunks both have a holder; the DISPID is what marks a thunk.
      duk_get_prop_string(ctx, idx, DISPIDKEY);
      const bool thunk = duk_is_number(ctx, -1);
      duk_pop(ctx);
      if (p && !thunk) {
        // Native code gets its own object back with a new reference, not a wrapper around the
        // proxy.
        p->AddRef();
        out->vt = VT_DISPATCH;
        out->pdispVal = p;
        return S_OK;
      }
      if (p && thunk) {
        duk_get_prop_string(ctx, idx, DUK_HIDDEN_SYMBOL("dual"));
        const bool dual = duk_get_boolean(ctx, -1);
        duk_pop(ctx);
        // Reading obj.prop gives a thunk for a dual member, but the native receiver expects the
        // property's value, so it is fetched now.
        if (dual) {
          duk_get_prop_string(ctx, idx, DISPIDKEY);
          const DISPID id = duk_get_int(ctx, -1);
          duk_pop(ctx);
          DISPPARAMS dp{nullptr, nullptr, 0, 0};
          EXCEPINFO ei{};
          const HRESULT hr = p->InvokeEx(id, kLcid, DISPATCH_PROPERTYGET, &dp, out, &ei, nullptr);
          SysFreeString(ei.bstrDescription);
          SysFreeString(ei.bstrSource);
          SysFreeString(ei.bstrHelpFile);
          return hr;
        }
      }
    } else {
      duk_pop(ctx);
    }
  }
  // A copy is handed out, since the script object keeps its array and destroys it in its
  // finalizer.
  if (SAFEARRAY* sa = SafeArrayOf(ctx, idx)) {
    SAFEARRAY* copy = nullptr;
    VARTYPE vt = VT_VARIANT;
    SafeArrayGetVartype(sa, &vt);
    if (FAILED(SafeArrayCopy(sa, &copy))) return E_OUTOFMEMORY;
    out->vt = static_cast<VARTYPE>(VT_ARRAY | vt);
    out->parray = copy;
    return S_OK;
  }
  if (duk_is_symbol(ctx, idx)) return S_OK;
  if (duk_is_object(ctx, idx)) {
    duk_get_global_string(ctx, "Date");
    const bool isDate = duk_instanceof(ctx, idx, -1);
    duk_pop(ctx);
    if (isDate) {
      out->vt = VT_DATE;
      out->date = OleDateFrom(ctx, idx);
      return S_OK;
    }
  }
  // Other objects, plain thunks among them, are wrapped. The reference that For returns passes to
  // the VARIANT.
  ScriptDispatch* w = ScriptDispatch::For(Heap::Current(), RealmOf(ctx), ctx, idx);
  if (!w) return E_OUTOFMEMORY;
  out->vt = VT_DISPATCH;
  out->pdispVal = w;
  return S_OK;
}

duk_ret_t ToVariantCall::Body(duk_context* ctx, void* udata) {
  auto* call = static_cast<ToVariantCall*>(udata);
  // A safe call shares the caller's value stack: idx reaches the value below.
  call->hr = ToVariant(ctx, call->idx, call->out);
  return 0;
}

// ---- script wrappers ----

ScriptDispatch* ScriptDispatch::For(Heap* heap, ScriptRealm::Impl* realm, duk_context* ctx, duk_idx_t idx) {
  // The object's heap address is the key, so one script object has one live wrapper and native
  // code can compare pointers. The returned pointer carries a reference for the caller.
  void* object = duk_get_heapptr(ctx, idx);
  auto it = heap->wrappers.find(object);
  if (it != heap->wrappers.end()) {
    ScriptDispatch* found = it->second;
    if (found->refs_.load() != 0) {
      found->AddRef();
      return found;
    }
    // Its last release came from another thread and its unpin is on the way:
    // a new wrapper takes its place.
    try {
      // Recorded here before the map entry goes: if this throws, nothing has changed.
      heap->orphans.insert(found);
    } catch (...) {
      return nullptr;
    }
    // Tells FinalRelease to look in orphans. The map may by then hold the new wrapper under the
    // same address, which must not be removed.
    found->orphaned_ = true;
    heap->wrappers.erase(it);
  }
  // Pinned first: a failing allocation then leaves no wrapper behind.
  char key[24];
  // The counter makes the keys distinct: pin0, pin1 and so on. While the stash has the entry, the
  // object is not collected and object_ stays valid.
  std::snprintf(key, sizeof key, "pin%u", heap->nextPin++);
  duk_push_heap_stash(ctx);
  // The stash now lies on top, so a relative index has moved by one: -1 has become -2.
  duk_dup(ctx, idx < 0 ? idx - 1 : idx);
  duk_put_prop_string(ctx, -2, key);
  duk_pop(ctx);
  auto* w = new (std::nothrow) ScriptDispatch();
  if (!w) return nullptr;  // the pin stays until the heap ends
  try {
    w->pinKey_ = key;
    heap->wrappers[object] = w;
  } catch (...) {
    delete w;
    return nullptr;
  }
  w->heap_ = heap;
  w->owner_ = heap->owner;
  w->realm_ = realm;
  w->object_ = object;
  return w;
}

void ScriptDispatch::Push(duk_context* ctx) const { duk_push_heapptr(ctx, object_); }

HRESULT ScriptDispatch::QueryInterface(REFIID riid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // IID_IScriptValue is answered with the IDispatchEx pointer, and PushVariant casts back along
  // the same path; change both together.
  if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IDispatchEx && riid != IID_IScriptValue)
    return E_NOINTERFACE;
  *out = static_cast<IDispatchEx*>(this);
  AddRef();
  return S_OK;
}

ULONG ScriptDispatch::AddRef() { return ++refs_; }

ULONG ScriptDispatch::Release() {
  const ULONG n = --refs_;
  if (n != 0) return n;
  if (GetCurrentThreadId() != owner_) {
    // The heap belongs to the owner thread: the unpin runs there.
    try {
      // Returns zero at once; the wrapper is deleted later, when the owner thread runs the posted
      // function.
      if (plat::user::PostToThread(owner_, [this] { FinalRelease(); })) return 0;
    } catch (...) {
    }
    LogLine("script wrapper released on thread " + std::to_string(GetCurrentThreadId()) +
            " whose owner cannot be reached; its object stays pinned until the heap ends");
    return 0;
  }
  // Past this point the wrapper may be deleted, so no member is used again.
  FinalRelease();
  return 0;
}

// Runs on the owner thread, since it touches the heap's maps and the engine. It removes the
// bookkeeping first, then the pin, then the wrapper itself.
void ScriptDispatch::FinalRelease() {
  if (heap_) {
    // Also while the heap ends (its engine already gone): the maps must not
    // keep a deleted wrapper.
    if (orphaned_) {
      heap_->orphans.erase(this);
    } else {
      if (refs_.load() != 0) return;  // taken again before the posted unpin ran
      heap_->wrappers.erase(object_);
    }
  }
  // Without an engine context there is no stash left to clean, and only the delete remains.
  if (heap_ && heap_->ctx) {
    struct Unpin {
      const std::string* key;
      static duk_ret_t Body(duk_context* c, void* u) {
        duk_push_heap_stash(c);
        duk_del_prop_string(c, -1, static_cast<Unpin*>(u)->key->c_str());
        return 0;
      }
    } unpin{&pinKey_};
    // Protected, because this may be reached from a plain Release with no script call around it to
    // catch an error.
    duk_safe_call(heap_->ctx, &Unpin::Body, &unpin, 0, 0);
  }
  delete this;
}

HRESULT ScriptDispatch::GetTypeInfoCount(UINT* count) {
  if (count) *count = 0;
  return S_OK;
}

namespace {

// Checked at the start of the members that enter the heap; hr is changed only when the answer is
// false.
bool Usable(const ScriptDispatch* w, HRESULT& hr) {
  // The owner is checked first: only the owner thread may look at the heap.
  if (GetCurrentThreadId() != w->owner_) {
    LogLine("script wrapper called from thread " + std::to_string(GetCurrentThreadId()));
    hr = RPC_E_WRONG_THREAD;
    return false;
  }
  if (!w->heap_ || !w->heap_->ctx || !w->realm_) {
    // The engine or the realm has ended while native code still held the wrapper.
    hr = RPC_E_DISCONNECTED;
    return false;
  }
  return true;
}

// One protected body for three uses: test a name, create it if ensure is set, or delete it if
// erase is set. The answer comes back in exists.
struct NamePlan {
  const ScriptDispatch* w;
  std::string name;
  bool ensure;
  bool exists = false;
  bool erase = false;
  static duk_ret_t Body(duk_context* ctx, void* udata) {
    auto* p = static_cast<NamePlan*>(udata);
    p->w->Push(ctx);
    duk_push_lstring(ctx, p->name.data(), p->name.size());
    if (p->erase) {
      p->exists = duk_del_prop(ctx, -2);
      return 0;
    }
    p->exists = duk_has_prop(ctx, -2);
    if (!p->exists && p->ensure) {
      duk_push_lstring(ctx, p->name.data(), p->name.size());
      duk_push_undefined(ctx);
      // The property is created with the value undefined so that it exists when its DISPID is
      // used.
      duk_put_prop(ctx, -3);
      p->exists = true;
    }
    return 0;
  }
};

// Carries one InvokeEx into the protected call. Body either leaves one value or sets refused and
// leaves none.
struct CallPlan {
  const ScriptDispatch* w;
  DISPID id;
  WORD flags;
  DISPPARAMS* dp;
  const std::string* name;  // member name, null for DISPID_VALUE / -2700
  HRESULT refused = S_OK;   // set when the body refused before calling anything
  static duk_ret_t Body(duk_context* ctx, void* udata);
};

// Pushes the positional arguments in script order; answers their count.
duk_idx_t PushArgs(duk_context* ctx, DISPPARAMS* dp) {
  if (!dp) return 0;
  const UINT positional = dp->cArgs - dp->cNamedArgs;
  // COM stores arguments backwards behind the named ones. With cArgs 3 and one named argument, the
  // order is rgvarg[2], then rgvarg[1].
  for (UINT i = 0; i < positional; ++i) PushVariant(ctx, &dp->rgvarg[dp->cArgs - 1 - i]);
  return static_cast<duk_idx_t>(positional);
}

const VARIANT* NamedArg(DISPPARAMS* dp, DISPID which) {
  if (!dp) return nullptr;
  for (UINT i = 0; i < dp->cNamedArgs; ++i)
    if (dp->rgdispidNamedArgs[i] == which) return &dp->rgvarg[i];
  return nullptr;
}

duk_ret_t CallPlan::Body(duk_context* ctx, void* udata) {
  auto* p = static_cast<CallPlan*>(udata);
  p->w->Push(ctx);  // 0: the object
  // This id asks for the whole array at once. InvokeEx then builds a SAFEARRAY from the value
  // returned here.
  if (p->id == -2700) {
    if (!(p->flags & DISPATCH_PROPERTYGET) || !duk_is_array(ctx, 0)) {
      p->refused = DISP_E_MEMBERNOTFOUND;
      return 0;
    }
    duk_dup(ctx, 0);
    return 1;
  }
  // Without a name the object itself is meant: construct it, call it or read its primitive value.
  if (!p->name) {
    if (p->flags & DISPATCH_CONSTRUCT) {
      if (!duk_is_constructable(ctx, 0)) {
        p->refused = DISP_E_MEMBERNOTFOUND;
        return 0;
      }
      duk_dup(ctx, 0);
      const duk_idx_t n = PushArgs(ctx, p->dp);
      duk_new(ctx, n);
      return 1;
    }
    // Tested before the read, so a request that allows both a call and a read is taken as a call.
    if (p->flags & DISPATCH_METHOD) {
      if (!duk_is_callable(ctx, 0)) {
        p->refused = DISP_E_MEMBERNOTFOUND;
        return 0;
      }
      duk_dup(ctx, 0);
      // The caller may supply the this value as a named argument; otherwise it is undefined.
      if (const VARIANT* self = NamedArg(p->dp, DISPID_THIS)) PushVariant(ctx, self);
      else duk_push_undefined(ctx);
      const duk_idx_t n = PushArgs(ctx, p->dp);
      duk_call_method(ctx, n);
      return 1;
    }
    // PROPERTYGET: valueOf if primitive, else toString.
    duk_get_prop_string(ctx, 0, "valueOf");
    duk_dup(ctx, 0);
    duk_call_method(ctx, 0);
    // valueOf of a plain object returns the object itself, which is no use as a value, so the text
    // is taken instead.
    if (duk_is_object(ctx, -1)) {
      duk_pop(ctx);
      duk_get_prop_string(ctx, 0, "toString");
      duk_dup(ctx, 0);
      duk_call_method(ctx, 0);
    }
    return 1;
  }
  duk_push_lstring(ctx, p->name->data(), p->name->size());  // 1: the key
  if (p->flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    const VARIANT* value = NamedArg(p->dp, DISPID_PROPERTYPUT);
    // Some callers pass the new value without naming it; a single argument is then unambiguous.
    if (!value && p->dp && p->dp->cArgs == 1) value = &p->dp->rgvarg[0];
    if (!value) {
      p->refused = DISP_E_BADPARAMCOUNT;
      return 0;
    }
    duk_dup(ctx, 1);
    PushVariant(ctx, value);
    duk_put_prop(ctx, 0);
    // One result is expected after a success, so the assignment answers undefined.
    duk_push_undefined(ctx);
    return 1;
  }
  if (p->flags & (DISPATCH_METHOD | DISPATCH_CONSTRUCT)) {
    duk_dup(ctx, 1);
    duk_get_prop(ctx, 0);  // 2: the member
    if (!duk_is_callable(ctx, 2)) {
      // The caller allowed a read as well, so a member that is not a function is returned as a
      // value.
      if (p->flags & DISPATCH_PROPERTYGET) return 1;
      p->refused = DISP_E_MEMBERNOTFOUND;
      return 0;
    }
    if (p->flags & DISPATCH_CONSTRUCT) {
      const duk_idx_t n = PushArgs(ctx, p->dp);
      duk_new(ctx, n);
      return 1;
    }
    // The object is the this value of a method call.
    duk_dup(ctx, 0);
    const duk_idx_t n = PushArgs(ctx, p->dp);
    duk_call_method(ctx, n);
    return 1;
  }
  duk_dup(ctx, 1);
  duk_get_prop(ctx, 0);
  return 1;
}

}  // namespace

HRESULT ScriptDispatch::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  // Parameter names are not known for script functions. If more than one name is asked for, the
  // result is DISP_E_UNKNOWNNAME even though ids[0] is valid.
  for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  BSTR name = SysAllocString(names[0]);
  const HRESULT hr = GetDispID(name, fdexNameCaseSensitive, &ids[0]);
  SysFreeString(name);
  return count > 1 && SUCCEEDED(hr) ? DISP_E_UNKNOWNNAME : hr;
}

HRESULT ScriptDispatch::GetDispID(BSTR name, DWORD flags, DISPID* id) {
  if (!id) return E_POINTER;
  *id = DISPID_UNKNOWN;
  HRESULT hr = S_OK;
  if (!Usable(this, hr)) return hr;
  const std::u16string text(name ? name : u"", name ? SysStringLen(name) : 0);
  NamePlan plan{this, Cesu8FromUtf16(text.data(), text.size()), (flags & fdexNameEnsure) != 0};
  EntryScope entry(*realm_);
  // A realm that cannot be entered is reported as not having the name.
  if (!entry) return DISP_E_UNKNOWNNAME;
  if (duk_safe_call(entry.ctx(), &NamePlan::Body, &plan, 0, 0) != DUK_EXEC_SUCCESS) return E_FAIL;
  // An id is assigned only to names that exist. The numbering belongs to the heap, so wrappers of
  // the same heap share the id of a name.
  if (!plan.exists) return DISP_E_UNKNOWNNAME;
  *id = heap_->NameId(text);
  return S_OK;
}

HRESULT ScriptDispatch::InvokeEx(DISPID id, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO* ei,
                                 IServiceProvider*) {
  // Initialised before the first exit, so the caller can clear it after a failure too.
  if (result) VariantInit(result);
  HRESULT hr = S_OK;
  if (!Usable(this, hr)) return hr;
  std::string name;
  if (id != DISPID_VALUE && id != -2700) {
    // An id that this heap has not handed out cannot name a member.
    const std::u16string* n = heap_->IdName(id);
    if (!n) return DISP_E_MEMBERNOTFOUND;
    name = Cesu8FromUtf16(n->data(), n->size());
  }
  if (id == -2700 && (dp && dp->cArgs != 0)) return DISP_E_MEMBERNOTFOUND;
  EntryScope entry(*realm_);
  if (!entry) return entry.Refuse(ei);
  CallPlan plan{this, id, flags, dp, id == DISPID_VALUE || id == -2700 ? nullptr : &name};
  duk_context* ctx = entry.ctx();
  const duk_int_t rc = duk_safe_call(ctx, &CallPlan::Body, &plan, 0, 1);
  // The protected call itself succeeded, but the body declined the request. The filler value is
  // popped and its code returned.
  if (rc == DUK_EXEC_SUCCESS && FAILED(plan.refused)) {
    duk_pop(ctx);
    return plan.refused;
  }
  if (rc == DUK_EXEC_SUCCESS && id == -2700) {
    // Build the vector: elements in index order, holes as VT_EMPTY.
    struct ArrayPlan {
      SAFEARRAY* sa;
      static duk_ret_t Body(duk_context* c, void* u) {
        auto* ap = static_cast<ArrayPlan*>(u);
        const duk_size_t n = duk_get_length(c, -1);
        // The elements start as VT_EMPTY, which is why holes can simply be skipped.
        ap->sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n));
        if (!ap->sa) return 0;
        VARIANT* data = nullptr;
        SafeArrayAccessData(ap->sa, reinterpret_cast<void**>(&data));
        for (duk_size_t i = 0; i < n; ++i) {
          // A conversion may run script and throw. ap lies outside the protected call, so the
          // half-filled array is still found and destroyed below.
          if (duk_get_prop_index(c, -1, static_cast<duk_uarridx_t>(i))) ToVariant(c, -1, &data[i]);
          duk_pop(c);
        }
        SafeArrayUnaccessData(ap->sa);
        return 0;
      }
    } ap{nullptr};
    const duk_int_t rc2 = duk_safe_call(ctx, &ArrayPlan::Body, &ap, 0, 0);
    duk_pop(ctx);
    if (rc2 != DUK_EXEC_SUCCESS || !ap.sa) {
      if (ap.sa) SafeArrayDestroy(ap.sa);
      return E_OUTOFMEMORY;
    }
    if (result) {
      result->vt = VT_ARRAY | VT_VARIANT;
      result->parray = ap.sa;
    } else {
      SafeArrayDestroy(ap.sa);
    }
    return S_OK;
  }
  // A value and a script error both end here and are turned into result, ei and the return code.
  return entry.Finish(rc, result, ei);
}

HRESULT ScriptDispatch::DeleteMemberByName(BSTR name, DWORD) {
  HRESULT hr = S_OK;
  if (!Usable(this, hr)) return hr;
  const std::u16string text(name ? name : u"", name ? SysStringLen(name) : 0);
  NamePlan plan{this, Cesu8FromUtf16(text.data(), text.size()), false};
  plan.erase = true;
  EntryScope entry(*realm_);
  // A realm that cannot be entered counts as nothing deleted, not as an error.
  if (!entry) return S_FALSE;
  if (duk_safe_call(entry.ctx(), &NamePlan::Body, &plan, 0, 0) != DUK_EXEC_SUCCESS) return E_FAIL;
  return plan.exists ? S_OK : S_FALSE;
}

HRESULT ScriptDispatch::DeleteMemberByDispID(DISPID id) {
  HRESULT hr = S_OK;
  if (!Usable(this, hr)) return hr;
  const std::u16string* n = heap_->IdName(id);
  if (!n) return S_FALSE;
  BSTR name = SysAllocStringLen(n->data(), static_cast<UINT>(n->size()));
  // Goes through the name, so both ways of deleting behave alike.
  hr = DeleteMemberByName(name, fdexNameCaseSensitive);
  SysFreeString(name);
  return hr;
}

HRESULT ScriptDispatch::GetMemberProperties(DISPID id, DWORD mask, DWORD* props) {
  if (!props) return E_POINTER;
  *props = 0;
  HRESULT hr = S_OK;
  if (!Usable(this, hr)) return hr;
  if (id == DISPID_VALUE) {
    *props = fdexPropCanGet & mask;
    return S_OK;
  }
  const std::u16string* n = heap_->IdName(id);
  if (!n) return DISP_E_UNKNOWNNAME;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  // The member is really read, so a getter runs each time. Its result decides: VT_DISPATCH counts
  // as callable and readable, other values as readable and writable.
  hr = InvokeEx(id, 0, DISPATCH_PROPERTYGET, &none, &value, nullptr, nullptr);
  const bool callable = value.vt == VT_DISPATCH;
  VariantClear(&value);
  if (FAILED(hr)) return hr;
  *props = (callable ? (fdexPropCanCall | fdexPropCanGet) : (fdexPropCanGet | fdexPropCanPut)) & mask;
  return S_OK;
}

HRESULT ScriptDispatch::GetMemberName(DISPID id, BSTR* name) {
  if (!name) return E_POINTER;
  *name = nullptr;
  HRESULT hr = S_OK;
  if (!Usable(this, hr)) return hr;
  // Looks in the heap's name table only; it does not check that this object still has the member.
  // The caller frees the string.
  const std::u16string* n = heap_->IdName(id);
  if (!n) return DISP_E_UNKNOWNNAME;
  *name = SysAllocStringLen(n->data(), static_cast<UINT>(n->size()));
  return S_OK;
}

HRESULT ScriptDispatch::GetNextDispID(DWORD, DISPID id, DISPID* next) {
  if (!next) return E_POINTER;
  *next = DISPID_UNKNOWN;
  HRESULT hr = S_OK;
  if (!Usable(this, hr)) return hr;
  struct KeysPlan {
    const ScriptDispatch* w;
    std::vector<std::u16string>* keys;
    static duk_ret_t Body(duk_context* ctx, void* udata) {
      auto* p = static_cast<KeysPlan*>(udata);
      p->w->Push(ctx);
      // Without flags this lists enumerable string keys, inherited ones included, like a for-in
      // loop.
      duk_enum(ctx, -1, 0);
      while (duk_next(ctx, -1, 0)) {
        duk_size_t len = 0;
        const char* s = duk_get_lstring(ctx, -1, &len);
        if (s) p->keys->push_back(Utf16FromCesu8(s, len));
        duk_pop(ctx);
      }
      return 0;
    }
  };
  std::vector<std::u16string> keys;
  KeysPlan plan{this, &keys};
  EntryScope entry(*realm_);
  if (!entry) return S_FALSE;
  if (duk_safe_call(entry.ctx(), &KeysPlan::Body, &plan, 0, 0) != DUK_EXEC_SUCCESS) return E_FAIL;
  // The keys are collected anew on each call and searched for id. With a, b and c, the id of b
  // gives c and the id of c gives S_FALSE. If the member id has been deleted meanwhile, the
  // enumeration ends.
  bool take = id == DISPID_STARTENUM;
  for (const auto& k : keys) {
    const DISPID kid = heap_->NameId(k);
    if (take) {
      *next = kid;
      return S_OK;
    }
    if (kid == id) take = true;
  }
  return S_FALSE;
}

// ---- heap and realm set-up ----

duk_ret_t Heap::InitBody(duk_context* ctx, void*) {
  // Two host prototypes: callable objects keep call, apply and bind.
  duk_push_heap_stash(ctx);
  // Both objects go into the stash, where PushHost picks one according to whether the native
  // object can be called.
  for (int callable = 0; callable < 2; ++callable) {
    duk_push_object(ctx);
    if (callable) {
      duk_get_global_string(ctx, "Function");
      duk_get_prop_string(ctx, -1, "prototype");
      duk_set_prototype(ctx, -3);
      duk_pop(ctx);
    }
    duk_push_c_function(ctx, &ProtoToString, 0);
    duk_put_prop_string(ctx, -2, "toString");
    duk_push_c_function(ctx, &ProtoValueOf, 0);
    duk_put_prop_string(ctx, -2, "valueOf");
    duk_put_prop_string(ctx, -2, callable ? "hostFnProto" : "hostProto");
  }
  // What every host proxy shares: the finalizers of holder and target and
  // the trap handler (the traps find the holder on the target).
  duk_push_c_function(ctx, &HolderFinalizer, 1);
  duk_put_prop_string(ctx, -2, "holderFinalizer");
  duk_push_c_function(ctx, &TargetFinalizer, 1);
  duk_put_prop_string(ctx, -2, "targetFinalizer");
  duk_push_object(ctx);
  // The fixed argument counts matter: the engine pads or cuts to them, so the gather functions can
  // use fixed stack positions.
  const struct {
    const char* name;
    duk_c_function fn;
    duk_idx_t nargs;
  } traps[] = {{"get", &TrapGet, 3},     {"set", &TrapSet, 4},           {"has", &TrapHas, 2},
               {"deleteProperty", &TrapDelete, 2}, {"ownKeys", &TrapOwnKeys, 1}, {"apply", &TrapApply, 3},
               {"construct", &TrapConstruct, 3}};
  for (const auto& t : traps) {
    duk_push_c_function(ctx, t.fn, t.nargs);
    duk_put_prop_string(ctx, -2, t.name);
  }
  duk_put_prop_string(ctx, -2, "hostHandler");
  duk_pop(ctx);
  // Success leaves one value, like a failure that leaves its error, so the caller can pop in
  // either case.
  duk_push_undefined(ctx);
  return 1;
}

namespace {

// VBArray(v): the SAFEARRAY value of v (or of a dual thunk's value).
duk_ret_t VBArrayThis(duk_context* ctx, SAFEARRAY** sa) {
  duk_push_this(ctx);
  // VBArrayCtor keeps the array object under this hidden key. On another kind of object it is
  // missing, and the result is null.
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("value"));
  *sa = SafeArrayOf(ctx, -1);
  duk_pop_2(ctx);
  return 0;
}

// Takes plain C strings, because throwing skips the rest of the caller's frame and would leak a
// C++ string there.
[[noreturn]] void ThrowNumbered(duk_context* ctx, duk_errcode_t code, const char* text, LONG number) {
  duk_push_error_object(ctx, code, "%s", text);
  duk_push_int(ctx, number);
  duk_put_prop_string(ctx, -2, "number");
  duk_push_string(ctx, text);
  duk_put_prop_string(ctx, -2, "description");
  BlameCaller(ctx, -1);
  (void)duk_throw(ctx);
  __builtin_unreachable();
}

// As unsigned hexadecimal these are 0x800A000D and 0x800A0009, that is, numbers 13 and 9 in the
// low word.
constexpr LONG kTypeMismatch = -2146828275;
constexpr LONG kSubscript = -2146828279;

// Returns a valid array or does not return at all, so the methods below need no null check.
SAFEARRAY* RequireArray(duk_context* ctx) {
  SAFEARRAY* sa = nullptr;
  VBArrayThis(ctx, &sa);
  if (!sa) ThrowNumbered(ctx, DUK_ERR_TYPE_ERROR, "Type mismatch", kTypeMismatch);
  return sa;
}

duk_ret_t VBDimensions(duk_context* ctx) noexcept {
  duk_push_uint(ctx, SafeArrayGetDim(RequireArray(ctx)));
  return 1;
}

duk_ret_t VBBound(duk_context* ctx, bool upper) {
  SAFEARRAY* sa = RequireArray(ctx);
  // Dimensions are numbered from 1, and a missing argument means the first. A number out of range
  // makes the bound call fail and ends in the error below.
  const UINT dim = duk_is_undefined(ctx, 0) ? 1u : static_cast<UINT>(duk_to_int(ctx, 0));
  LONG b = 0;
  const HRESULT hr = upper ? SafeArrayGetUBound(sa, dim, &b) : SafeArrayGetLBound(sa, dim, &b);
  if (FAILED(hr)) ThrowNumbered(ctx, DUK_ERR_RANGE_ERROR, "Subscript out of range", kSubscript);
  duk_push_int(ctx, b);
  return 1;
}
duk_ret_t VBLBound(duk_context* ctx) noexcept { return VBBound(ctx, false); }
duk_ret_t VBUBound(duk_context* ctx) noexcept { return VBBound(ctx, true); }

duk_ret_t VBGetItem(duk_context* ctx) noexcept {
  SAFEARRAY* sa = RequireArray(ctx);
  const UINT dims = SafeArrayGetDim(sa);
  // One index per dimension is required; fewer or more is an error, even for a single element.
  if (static_cast<UINT>(duk_get_top(ctx)) != dims) ThrowNumbered(ctx, DUK_ERR_RANGE_ERROR, "Subscript out of range", kSubscript);
  LONG idx[64];
  for (UINT d = 0; d < dims && d < 64; ++d) {
    idx[d] = static_cast<LONG>(duk_to_int(ctx, static_cast<duk_idx_t>(d)));
    LONG lb = 0, ub = 0;
    // The local array counts dimensions from zero, the SAFEARRAY functions from one.
    SafeArrayGetLBound(sa, d + 1, &lb);
    SafeArrayGetUBound(sa, d + 1, &ub);
    if (idx[d] < lb || idx[d] > ub) ThrowNumbered(ctx, DUK_ERR_RANGE_ERROR, "Subscript out of range", kSubscript);
  }
  PushElement(ctx, sa, idx);
  return 1;
}

duk_ret_t VBToArray(duk_context* ctx) noexcept {
  SAFEARRAY* sa = RequireArray(ctx);
  const UINT dims = SafeArrayGetDim(sa);
  LONG idx[64], lb[64], ub[64];
  size_t total = 1;
  for (UINT d = 0; d < dims && d < 64; ++d) {
    SafeArrayGetLBound(sa, d + 1, &lb[d]);
    SafeArrayGetUBound(sa, d + 1, &ub[d]);
    idx[d] = lb[d];
    // The total is the product of the extents. An empty dimension contributes zero, so the element
    // loop does not run.
    total *= static_cast<size_t>(ub[d] - lb[d] + 1 > 0 ? ub[d] - lb[d] + 1 : 0);
  }
  duk_push_array(ctx);
  for (size_t i = 0; i < total; ++i) {
    PushElement(ctx, sa, idx);
    duk_put_prop_index(ctx, -2, static_cast<duk_uarridx_t>(i));
    // First dimension fastest.
    for (UINT d = 0; d < dims; ++d) {
      // Works like an odometer: an index past its bound returns to the start and the next one
      // advances. A 2 by 2 array gives (0,0), (1,0), (0,1), (1,1).
      if (++idx[d] <= ub[d]) break;
      idx[d] = lb[d];
    }
  }
  return 1;
}

duk_ret_t VBArrayCtor(duk_context* ctx) noexcept {
  SAFEARRAY* sa = SafeArrayOf(ctx, 0);
  // A dual member arrives as a thunk function. Its valueOf fetches the property, which may be the
  // array; an ordinary function gives itself and ends in the type error.
  if (!sa && duk_is_function(ctx, 0)) {
    duk_get_prop_string(ctx, 0, "valueOf");
    if (duk_is_function(ctx, -1)) {
      duk_dup(ctx, 0);
      duk_call_method(ctx, 0);
      // Stored in slot 0 because the code below keeps that slot as the value of the new object.
      duk_replace(ctx, 0);
      sa = SafeArrayOf(ctx, 0);
    }
  }
  if (!sa) ThrowNumbered(ctx, DUK_ERR_TYPE_ERROR, "Type mismatch", kTypeMismatch);
  duk_push_object(ctx);
  duk_dup(ctx, 0);
  duk_put_prop_string(ctx, -2, DUK_HIDDEN_SYMBOL("value"));
  duk_get_global_string(ctx, "VBArray");
  duk_get_prop_string(ctx, -1, "prototype");
  // Set by hand because this object is returned in place of the engine's own. VBArray(v) and new
  // VBArray(v) therefore give the same kind of object.
  duk_set_prototype(ctx, -3);
  duk_pop(ctx);
  return 1;
}

}  // namespace

void InstallBuiltins(duk_context* ctx) {
  duk_push_global_object(ctx);
  duk_push_c_function(ctx, &VBArrayCtor, 1);
  duk_push_object(ctx);
  // getItem takes a variable count, so that VBGetItem can compare the number of indexes with the
  // dimensions.
  const struct {
    const char* name;
    duk_c_function fn;
    duk_idx_t n;
  } methods[] = {{"toArray", &VBToArray, 0},
                 {"getItem", &VBGetItem, DUK_VARARGS},
                 {"lbound", &VBLBound, 1},
                 {"ubound", &VBUBound, 1},
                 {"dimensions", &VBDimensions, 0}};
  for (const auto& m : methods) {
    duk_push_c_function(ctx, m.fn, m.n);
    duk_put_prop_string(ctx, -2, m.name);
  }
  duk_put_prop_string(ctx, -2, "prototype");
  duk_put_prop_string(ctx, -2, "VBArray");
  duk_pop(ctx);
}

}  // namespace plat::script
