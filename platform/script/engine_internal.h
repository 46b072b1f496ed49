// Internals of the script engine shared by its source files. The only place
// besides the engine's sources that sees duktape.
#pragma once
#include <plat/ccpre.h>
#include <plat/script.h>

#include <duktape.h>

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace plat::script {

class ScriptDispatch;

std::string Cesu8FromUtf16(const char16_t* text, size_t length);
std::u16string Utf16FromCesu8(const char* text, size_t length);

// What the busy-script watchdog reads of one UI thread (watchdog.cpp).
struct BusyState {
  DWORD tid = 0;
  // Platform time of the latest message turn or outermost entry while the
  // thread is in script; 0 while it is not.
  std::atomic<uint64_t> since{0};
};
// Registers a UI thread with the watchdog (started on first use) and removes it.
void WatchBusy(const std::shared_ptr<BusyState>& state);
void UnwatchBusy(const std::shared_ptr<BusyState>& state);
// Wakes the watchdog: a thread entered script.
void NudgeWatchdog();

// A script error waiting in a frame: the error object stays in the heap stash
// under its token until the frame closes or the calling script rethrows it.
struct Parked {
  uintptr_t token;
  ScriptRealm::Impl* realm;  // null once the realm is gone
  ScriptError info;
};

// A frame of the heap's stack: a host call made by script, a message
// dispatch on the thread, or a report in progress.
struct Frame {
  enum Kind { kCall, kDispatch, kReport } kind = kCall;
  std::vector<Parked> parked;
};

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
  // References held by proxy holders, by object: a holder freed without its
  // finalizer (the engine out of memory) leaves its reference here, and the
  // heap's end releases it.
  std::unordered_map<IUnknown*, unsigned> held;
  bool Hold(IUnknown* object) noexcept;
  void Unhold(IUnknown* object) noexcept;
  std::unordered_map<void*, ScriptDispatch*> wrappers;    // script object -> wrapper
  std::unordered_map<std::u16string, DISPID> nameIds;
  std::vector<std::u16string> names;
  unsigned nextPin = 1;
  // Wrappers whose last release came from another thread and whose unpin
  // waits on the owner's queue, replaced in `wrappers` by a newer wrapper.
  std::unordered_set<ScriptDispatch*> orphans;
  std::vector<Frame> frames;
  uintptr_t nextToken = 1;
  std::shared_ptr<BusyState> busy;
  static std::string ErrorKey(uintptr_t token) { return "err" + std::to_string(static_cast<size_t>(token)); }

  // Parks the error at the ctx's stack top in the innermost frame (or reports
  // it when there is none); answers the token (0 when reported). Leaves the
  // value stack as it was.
  uintptr_t ParkError(duk_context* ctx, ScriptRealm::Impl* realm, const ScriptError& info);
  void OpenFrame(Frame::Kind kind) { frames.emplace_back().kind = kind; }
  // Closes the innermost frame: the error of `keep` (if parked there) stays in
  // the stash for the caller to rethrow and true is answered; the others are
  // reported.
  bool CloseFrame(uintptr_t keep);
  void Report(const Parked& error);
  void DropStashed(uintptr_t token);
  void ForgetRealm(ScriptRealm::Impl* realm);
  static void OnDispatch(void* context, bool entering);
  // Bookkeeping of entries for the watchdog.
  void EnterOutermost();
  void LeaveOutermost();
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
  struct EntryThread {
    duk_context* ctx;
    unsigned key;  // index in the template's hidden entry table
  };
  std::vector<EntryThread> idle;
  unsigned nextEntryKey = 0;
  int threads = 0;  // entry threads alive
  int entries = 0;
  std::function<void(const ScriptError&)> reporter;
  bool closed = false;
  ScriptDispatch* global = nullptr;
  CcPreprocessor cc;
  IServiceProvider* caller = nullptr;  // held (AddRef) while set
};

ScriptRealm::Impl* RealmOf(duk_context* ctx);

using ErrorInfo = ScriptError;
// Reads message, number, line and file name of a thrown value.
void ReadError(duk_context* ctx, duk_idx_t idx, ErrorInfo& info);

// One native-to-script entry on an idle entry thread of the realm.
class EntryScope {
 public:
  explicit EntryScope(ScriptRealm::Impl& realm);
  ~EntryScope();
  explicit operator bool() const { return ctx_ != nullptr; }
  duk_context* ctx() const { return ctx_; }
  ScriptRealm::Impl& realm() const { return realm_; }
  HRESULT Refuse(EXCEPINFO* error) const;
  // Converts the value (or error) left by the safe call and pops it.
  HRESULT Finish(duk_int_t rc, VARIANT* result, EXCEPINFO* error);

 private:
  static duk_ret_t NewThreadBody(duk_context* ctx, void* udata);
  static duk_ret_t DropThreadBody(duk_context* ctx, void* udata);
  ScriptRealm::Impl& realm_;
  Heap& heap_;
  duk_context* ctx_ = nullptr;
  unsigned key_ = 0;
  std::string refusal_;
  LONG refusalNumber_ = static_cast<LONG>(E_FAIL);
};

struct EvalPlan {
  std::string source;
  std::string url;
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

// Gives an error made by native code the file and line of the nearest script
// function on the call stack (C-style body only).
void BlameCaller(duk_context* ctx, duk_idx_t err);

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

  // Unpins and deletes; on the owner thread only.
  void FinalRelease();

  Heap* heap_;
  DWORD owner_ = 0;
  ScriptRealm::Impl* realm_;
  void* object_;
  std::string pinKey_;
  std::atomic<ULONG> refs_{1};
  bool orphaned_ = false;  // replaced in the heap's map while its unpin was posted
};

}  // namespace plat::script
