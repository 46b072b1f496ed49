// Internals of the script engine shared by its source files. The only place
// besides the engine's sources that sees duktape.
#pragma once
#include <plat/ccpre.h>
#include <plat/script.h>

#include <duktape.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat::script {

class ScriptDispatch;

std::string Cesu8FromUtf16(const char16_t* text, size_t length);
std::u16string Utf16FromCesu8(const char* text, size_t length);

// The heap of one UI thread.
struct Heap {
  static Heap* Current();
  static Heap* Acquire();  // the calling thread's heap, made on first use; counts a realm
  void Unref();
  void QueueRelease(IUnknown* object);
  void DrainReleases();
  DISPID NameId(const std::u16string& name);
  const std::u16string* IdName(DISPID id) const;
  static duk_ret_t InitBody(duk_context* ctx, void* udata);

  duk_context* ctx = nullptr;  // root context: owns the stash, runs no script
  DWORD owner = 0;
  int realms = 0;
  int depth = 0;
  std::vector<IUnknown*> releases;
  std::unordered_map<IUnknown*, void*> identity;          // canonical IUnknown -> proxy
  std::unordered_map<void*, ScriptDispatch*> wrappers;    // script object -> wrapper
  std::unordered_map<std::u16string, DISPID> nameIds;
  std::vector<std::u16string> names;
  unsigned nextPin = 1;
  // Script errors handed to native code as DISP_E_EXCEPTION wait in the stash
  // under a token until the calling script rethrows them or the outermost
  // entry ends.
  std::vector<uintptr_t> parked;
  uintptr_t nextToken = 1;
  static std::string ErrorKey(uintptr_t token) { return "err" + std::to_string(static_cast<size_t>(token)); }
};

struct ScriptRealm::Impl {
  std::string StashKey() const;
  static duk_ret_t CreateBody(duk_context* ctx, void* udata);
  struct SetGlobalCall {
    Impl* realm;
    std::string name;
    const VARIANT* value;
  };
  static duk_ret_t SetGlobalBody(duk_context* ctx, void* udata);
  static duk_ret_t InstallBody(duk_context* ctx, void* udata);

  Heap* heap = nullptr;
  int id = 0;
  duk_context* tmpl = nullptr;  // template thread: holds the realm's globals, never runs code
  std::vector<duk_context*> idle;
  int entries = 0;
  bool closed = false;
  ScriptDispatch* global = nullptr;
  CcPreprocessor cc;
  IServiceProvider* caller = nullptr;  // held (AddRef) while set
};

ScriptRealm::Impl* RealmOf(duk_context* ctx);

struct ErrorInfo {
  std::u16string message;
  LONG number = 0;
};
void ReadError(duk_context* ctx, duk_idx_t idx, ErrorInfo& info);

// One native-to-script entry on an idle entry thread of the realm.
class EntryScope {
 public:
  explicit EntryScope(ScriptRealm::Impl& realm);
  ~EntryScope();
  explicit operator bool() const { return ctx_ != nullptr; }
  duk_context* ctx() const { return ctx_; }
  HRESULT Refuse(EXCEPINFO* error) const;
  // Converts the value (or error) left by the safe call and pops it.
  HRESULT Finish(duk_int_t rc, VARIANT* result, EXCEPINFO* error);

 private:
  static duk_ret_t NewThreadBody(duk_context* ctx, void* udata);
  struct ParkCall {
    uintptr_t token;
    bool done;
    static duk_ret_t Body(duk_context* ctx, void* udata);
  };
  ScriptRealm::Impl& realm_;
  Heap& heap_;
  duk_context* ctx_ = nullptr;
  std::string refusal_;
  LONG refusalNumber_ = static_cast<LONG>(E_FAIL);
};

struct EvalPlan {
  std::string source;
  static duk_ret_t Body(duk_context* ctx, void* udata);
};

// Converts the value at idx to a VARIANT (inside a safe call).
struct ToVariantCall {
  duk_idx_t idx;
  VARIANT* out;
  HRESULT hr;
  static duk_ret_t Body(duk_context* ctx, void* udata);
};
// Pushes the VARIANT as a script value. May throw a duktape error: call only
// inside a C-style body.
void PushVariant(duk_context* ctx, const VARIANT* v);
// Converts the value at idx (C-style body only).
HRESULT ToVariant(duk_context* ctx, duk_idx_t idx, VARIANT* out);

// Installs VBArray and the host prototypes into a new realm (C-style body only).
void InstallBuiltins(duk_context* ctx);

// The IDispatchEx face of a script object.
class ScriptDispatch final : public IDispatchEx {
 public:
  // The wrapper of the object at idx (one per object; AddRef'd), null on failure.
  static ScriptDispatch* For(Heap* heap, ScriptRealm::Impl* realm, duk_context* ctx, duk_idx_t idx);
  void Disconnect() { heap_ = nullptr; }
  // Pushes the wrapped object (C-style body only).
  void Push(duk_context* ctx) const;

  HRESULT QueryInterface(REFIID riid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* ei,
                 UINT*) override {
    return InvokeEx(id, lcid, flags, params, result, ei, nullptr);
  }
  HRESULT GetDispID(BSTR name, DWORD flags, DISPID* id) override;
  HRESULT InvokeEx(DISPID id, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* ei,
                   IServiceProvider* caller) override;
  HRESULT DeleteMemberByName(BSTR name, DWORD flags) override;
  HRESULT DeleteMemberByDispID(DISPID id) override;
  HRESULT GetMemberProperties(DISPID id, DWORD mask, DWORD* props) override;
  HRESULT GetMemberName(DISPID id, BSTR* name) override;
  HRESULT GetNextDispID(DWORD flags, DISPID id, DISPID* next) override;
  HRESULT GetNameSpaceParent(IUnknown** parent) override {
    if (parent) *parent = nullptr;
    return E_NOTIMPL;
  }

  Heap* heap_;
  ScriptRealm::Impl* realm_;
  void* object_;
  std::string pinKey_;
  std::atomic<ULONG> refs_{1};
};

}  // namespace plat::script
