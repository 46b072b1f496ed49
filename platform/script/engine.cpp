// The script heap, realms, host proxies, script wrappers and VARIANT
// conversion over duktape.
//
// Boundary rules: every function duktape calls is noexcept and catches every
// C++ exception; duktape calls that may throw run only inside C-style bodies
// under duk_safe_call, with no object that has a destructor alive in their
// frame. C++ code around them uses the non-throwing duk_get_*/duk_is_* calls.
#include "platform/script/engine_internal.h"

#include <plat/clock.h>
#include <plat/testing/script.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace plat::script {
namespace {

// Counts the heaps of all threads, hence atomic.
std::atomic<int> g_liveHeaps{0};
// Read when a heap is created, so a change affects later heaps and leaves existing ones alone.
std::atomic<const plat::testing::ScriptAllocator*> g_allocator{nullptr};
// Each thread has its own heap, created by the first Acquire there and cleared by the last Unref.
thread_local Heap* t_heap = nullptr;

// Duktape requires that a fatal handler never returns, hence the abort.
void FatalHandler(void*, const char* msg) {
  std::fprintf(stderr, "*** CRITICAL: script engine fatal error: %s\n", msg ? msg : "");
  std::abort();
}

std::mutex g_logMu;
// Allocated once and never deleted, so code that logs during process exit still finds a live
// object. Callers hold g_logMu.
std::function<void(const std::string&)>& LogSink() {
  static auto* sink = new std::function<void(const std::string&)>();
  return *sink;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Deletes a stash entry; a failure (out of memory) leaves it for the heap's end.
void StashDelete(duk_context* ctx, const std::string& key) {
  // Carries a pointer to the key, so that the string's destructor stays outside the frame a
  // duktape error may jump out of.
  struct Call {
    const std::string* key;
    static duk_ret_t Body(duk_context* c, void* u) {
      duk_push_heap_stash(c);
      duk_del_prop_string(c, -1, static_cast<Call*>(u)->key->c_str());
      return 0;
    }
  } call{&key};
  duk_safe_call(ctx, &Call::Body, &call, 0, 0);
}

}  // namespace

void SetLogSink(std::function<void(const std::string& line)> sink) {
  std::lock_guard lk(g_logMu);
  LogSink() = std::move(sink);
}

void LogLine(const std::string& line) {
  // The sink runs outside the lock: it may log, take its own locks or
  // replace itself.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lk(g_logMu);
    sink = LogSink();
  }
  if (sink) {
    try {
      sink(line);
      // A sink that throws does not get here, and the line goes to stderr instead.
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

// ---- Text ----

std::string Cesu8FromUtf16(const char16_t* text, size_t length) {
  std::string out;
  // Three bytes is the most one unit can take.
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    const unsigned u = text[i];
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// Decodes duktape's internal text (CESU-8, or extended UTF-8 for code points
// above U+FFFF, which become a surrogate pair). Malformed bytes decode as
// themselves (Latin-1) so nothing is lost silently.
std::u16string Utf16FromCesu8(const char* text, size_t length) {
  std::u16string out;
  out.reserve(length);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    const unsigned b = p[i];
    unsigned n = 0;
    unsigned cp = 0;
    if (b < 0x80) {
      n = 1;
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      n = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      n = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      n = 4;
      cp = b & 0x07;
    }
    // The length check comes first, so a sequence cut off at the end of the text is not read past
    // it. n is 0 for a stray continuation byte.
    bool ok = n != 0 && i + n <= length;
    for (unsigned k = 1; ok && k < n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!ok) {
      out.push_back(static_cast<char16_t>(b));
      // Moves on by one byte only, so valid text right after the bad byte is still decoded.
      ++i;
      continue;
    }
    i += n;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // For U+1F600 this leaves 0xF600, whose upper and lower ten bits give D83D and DE00.
      // Surrogates encoded one by one take the other branch and stand side by side again.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp & 0xFFFF));
    }
  }
  return out;
}

// ---- Heap ----

Heap* Heap::Current() { return t_heap; }

// Returns this thread's heap and counts one more realm on it; each call needs a matching Unref.
// Throws bad_alloc if duktape cannot create a heap, and in that case t_heap stays null.
Heap* Heap::Acquire() {
  if (!t_heap) {
    auto* heap = new Heap();
    const plat::testing::ScriptAllocator* a = g_allocator.load();
    heap->ctx = a ? duk_create_heap(a->alloc, a->realloc, a->free, a->udata, FatalHandler)
                  : duk_create_heap(nullptr, nullptr, nullptr, heap, FatalHandler);
    // Nothing is registered yet at this point, so deleting the object undoes everything.
    if (!heap->ctx) {
      delete heap;
      throw std::bad_alloc();
    }
    heap->owner = GetCurrentThreadId();
    t_heap = heap;
    ++g_liveHeaps;
    heap->busy = std::make_shared<BusyState>();
    heap->busy->tid = heap->owner;
    WatchBusy(heap->busy);
    // The heap itself is the hook's context; Unref has to take the hook away before the heap is
    // deleted.
    plat::user::SetDispatchFrameHook(&Heap::OnDispatch, heap);
    if (duk_safe_call(heap->ctx, &Heap::InitBody, heap, 0, 1) != DUK_EXEC_SUCCESS) {
      std::fprintf(stderr, "*** CRITICAL: script engine fatal error: %s\n", duk_safe_to_string(heap->ctx, -1));
      std::abort();
    }
    duk_pop(heap->ctx);
  }
  ++t_heap->realms;
  return t_heap;
}

// Drops one realm, and with the last one tears down the heap. The hook and the watch go first so
// that neither refers to a dying heap.
void Heap::Unref() {
  if (--realms > 0) return;
  plat::user::SetDispatchFrameHook(nullptr, nullptr);
  UnwatchBusy(busy);
  // Releases still run against a live engine here; the second drain takes what was queued while
  // the heap was being destroyed.
  DrainReleases();
  duk_destroy_heap(ctx);
  // From here on DropStashed does nothing, as the stash went with the heap.
  ctx = nullptr;
  DrainReleases();
  // A wrapper may be referenced from outside for longer than the heap lives, so it is disconnected
  // before the heap object goes.
  for (auto& [ptr, wrapper] : wrappers) wrapper->Disconnect();
  wrappers.clear();
  for (ScriptDispatch* wrapper : orphans) wrapper->Disconnect();
  orphans.clear();
  // Holders the engine freed without running their finalizer.
  for (auto& [object, count] : held)
    for (unsigned i = 0; i < count; ++i) object->Release();
  held.clear();
  t_heap = nullptr;
  --g_liveHeaps;
  delete this;
}

// Only queues the reference. The Release happens in DrainReleases, at a point where foreign code
// may run.
void Heap::QueueRelease(IUnknown* object) { releases.push_back(object); }

// Counts references that engine objects hold on a host object, so that Unref can release
// leftovers. False means the count could not be stored.
bool Heap::Hold(IUnknown* object) noexcept {
  try {
    ++held[object];
    return true;
  } catch (...) {
    return false;
  }
}

// Adjusts the count only; the reference itself is not released here. An object without an entry is
// ignored.
void Heap::Unhold(IUnknown* object) noexcept {
  auto it = held.find(object);
  if (it == held.end()) return;
  if (--it->second == 0) held.erase(it);
}

void Heap::DrainReleases() {
  while (!releases.empty()) {
    IUnknown* object = releases.back();
    // Taken off the list before Release, which may run code that queues more or drains again; the
    // loop then looks at the list afresh.
    releases.pop_back();
    object->Release();
  }
}

// Ids are the position in names plus one and are not reused: the first name gets 1, the second 2,
// and IdName(2) reads names[1]. Names that differ in case get different ids.
DISPID Heap::NameId(const std::u16string& name) {
  auto it = nameIds.find(name);
  if (it != nameIds.end()) return it->second;
  const DISPID id = static_cast<DISPID>(names.size() + 1);
  names.push_back(name);
  nameIds.emplace(name, id);
  return id;
}

const std::u16string* Heap::IdName(DISPID id) const {
  // Rejects 0 and negative ids, which names never get, before the subtraction below.
  if (id < 1 || static_cast<size_t>(id) > names.size()) return nullptr;
  return &names[static_cast<size_t>(id) - 1];
}

// ---- Frames and error reports ----

namespace {
struct ParkCall {
  const std::string* key;
  static duk_ret_t Body(duk_context* ctx, void* udata) {
    // The error sits just below this call's (empty) frame.
    duk_push_heap_stash(ctx);
    duk_dup(ctx, -2);
    duk_put_prop_string(ctx, -2, static_cast<ParkCall*>(udata)->key->c_str());
    duk_pop(ctx);
    return 0;
  }
};
}  // namespace

// Expects the thrown value on top of the stack and leaves it there. With a frame open, the value
// goes into the heap stash under a new token and waits for CloseFrame; with none it is reported at
// once. A return of 0 means that nothing is parked.
uintptr_t Heap::ParkError(duk_context* c, ScriptRealm::Impl* realm, const ScriptError& info) {
  if (frames.empty()) {
    Report(Parked{0, realm, info});
    return 0;
  }
  const uintptr_t token = nextToken++;
  const std::string key = ErrorKey(token);
  ParkCall call{&key};
  if (duk_safe_call(c, &ParkCall::Body, &call, 0, 1) != DUK_EXEC_SUCCESS) {
    // The safe call leaves one value either way, undefined or the new error, so both paths pop
    // exactly once.
    duk_pop(c);
    Report(Parked{0, realm, info});
    return 0;
  }
  duk_pop(c);
  try {
    frames.back().parked.push_back(Parked{token, realm, info});
  } catch (...) {
    // Without a record no frame would ever clear the stash entry, so it goes now.
    DropStashed(token);
    return 0;
  }
  return token;
}

// Closes the innermost frame and reports the errors waiting in it, except the one whose token is
// keep. That one stays in the stash for the caller, and the result says whether it was found here.
bool Heap::CloseFrame(uintptr_t keep) {
  if (frames.empty()) return false;
  if (frames.back().parked.empty()) {  // the usual case: nothing waits
    frames.pop_back();
    return false;
  }
  // Moved out before anything is reported, since a reporter may open frames of its own and so
  // change the vector.
  Frame frame = std::move(frames.back());
  frames.pop_back();
  bool kept = false;
  for (const Parked& p : frame.parked) {
    if (keep && p.token == keep) {
      kept = true;
      continue;
    }
    DropStashed(p.token);
    // An error from inside a reporter is logged and not reported again, or a failing reporter
    // could call itself without end.
    if (frame.kind == Frame::kReport) {
      LogLine("script error while reporting a script error: " + Narrow(p.info.message));
    } else {
      Report(p);
    }
  }
  return kept;
}

void Heap::Report(const Parked& error) {
  ScriptRealm::Impl* realm = error.realm;
  if (!realm || !realm->reporter) {
    LogLine("script error: " + Narrow(error.info.message) + " (" + Narrow(error.info.url) + " line " +
            std::to_string(error.info.line) + ", number " + std::to_string(error.info.number) + ")");
    return;
  }
  try {
    // Errors raised while the reporter runs are parked in this frame, and CloseFrame below logs
    // them.
    OpenFrame(Frame::kReport);
  } catch (...) {
    LogLine("script error: " + Narrow(error.info.message));
    return;
  }
  try {
    // A copy: the reporter may replace the realm's reporter.
    const auto reporter = realm->reporter;
    reporter(error.info);
  } catch (...) {
    LogLine("script error report failed: " + Narrow(error.info.message));
  }
  CloseFrame(0);
}

void Heap::DropStashed(uintptr_t token) {
  // Token 0 stands for an error that was never stashed.
  if (token && ctx) StashDelete(ctx, ErrorKey(token));
}

// Parked errors can outlive their realm. With the pointer cleared, Report logs them and does not
// touch a deleted realm.
void Heap::ForgetRealm(ScriptRealm::Impl* realm) {
  for (Frame& frame : frames)
    for (Parked& p : frame.parked)
      if (p.realm == realm) p.realm = nullptr;
}

void Heap::OnDispatch(void* context, bool entering) {
  auto* heap = static_cast<Heap*>(context);
  if (heap != t_heap) return;
  // Every dispatch restarts the busy time, so a script that keeps a nested message loop running
  // does not count as one long stretch. At least 1 is stored because 0 means idle.
  if (heap->depth > 0) heap->busy->since.store(std::max<uint64_t>(plat::clock::NowNs(), 1), std::memory_order_relaxed);
  try {
    if (entering) {
      heap->OpenFrame(Frame::kDispatch);
      return;
    }
  } catch (...) {
    return;
  }
  // A dispatch that began before the heap existed has no frame.
  if (heap->frames.empty() || heap->frames.back().kind != Frame::kDispatch) return;
  // No token is kept, so whatever still waits is reported when the dispatch ends.
  heap->CloseFrame(0);
  heap->DrainReleases();
}

// Called when depth goes from 0 to 1; nested entries leave the start time alone.
void Heap::EnterOutermost() {
  busy->since.store(std::max<uint64_t>(plat::clock::NowNs(), 1));
  NudgeWatchdog();
}

void Heap::LeaveOutermost() { busy->since.store(0, std::memory_order_relaxed); }

// ---- Realm ----

namespace {
// Gives ids that are unique in the process; they go into the stash keys.
std::atomic<int> g_nextRealm{1};  // realms are made on every UI thread
}

ScriptRealm::ScriptRealm() : impl_(new Impl()) {
  impl_->heap = Heap::Acquire();
  impl_->id = g_nextRealm++;
  // CreateBody runs on the heap's context because tmpl does not exist until it has finished;
  // InstallBody then runs inside the new global environment. A failure in either ends the process,
  // so no half-built realm is ever seen.
  if (duk_safe_call(impl_->heap->ctx, &Impl::CreateBody, impl_, 0, 1) != DUK_EXEC_SUCCESS) {
    std::fprintf(stderr, "*** CRITICAL: script engine fatal error: %s\n", duk_safe_to_string(impl_->heap->ctx, -1));
    std::abort();
  }
  duk_pop(impl_->heap->ctx);
  if (duk_safe_call(impl_->tmpl, &Impl::InstallBody, impl_, 0, 1) != DUK_EXEC_SUCCESS) {
    std::fprintf(stderr, "*** CRITICAL: script engine fatal error: %s\n", duk_safe_to_string(impl_->tmpl, -1));
    std::abort();
  }
  duk_pop(impl_->tmpl);
  // The prelude runs as the realm's first global code.
  static const char kPrelude[] =
#include "platform/script/prelude_js.inc"
      ;
  EntryScope entry(*impl_);
  EvalPlan plan;
  plan.source = kPrelude;
  plan.url = "qorhs:prelude";  // errors made by the prelude blame the script calling it
  if (!entry || duk_safe_call(entry.ctx(), &EvalPlan::Body, &plan, 0, 1) != DUK_EXEC_SUCCESS) {
    std::fprintf(stderr, "*** CRITICAL: script engine fatal error: prelude: %s\n",
                 entry ? duk_safe_to_string(entry.ctx(), -1) : "no entry");
    std::abort();
  }
  duk_pop(entry.ctx());
}

duk_ret_t ScriptRealm::Impl::InstallBody(duk_context* ctx, void*) {
  InstallBuiltins(ctx);
  duk_push_undefined(ctx);
  return 1;
}

ScriptRealm::~ScriptRealm() {
  // Refuses new entries first, as the releases below may run code that tries to call back in.
  Close();
  SetCallerContext(nullptr);
  Heap* heap = impl_->heap;
  // Wrappers can outlive the realm, so their pointers are cleared before impl_ is deleted.
  for (auto& [ptr, wrapper] : heap->wrappers)
    if (wrapper->realm_ == impl_) wrapper->realm_ = nullptr;
  for (ScriptDispatch* wrapper : heap->orphans)
    if (wrapper->realm_ == impl_) wrapper->realm_ = nullptr;
  heap->ForgetRealm(impl_);
  if (impl_->global) impl_->global->Release();
  impl_->global = nullptr;
  duk_context* ctx = heap->ctx;
  duk_push_heap_stash(ctx);
  // Drops the reference that keeps the template thread alive, and with it the global and the entry
  // threads stored there.
  duk_del_prop_string(ctx, -1, impl_->StashKey().c_str());  // cannot throw: plain stash object
  duk_pop(ctx);
  delete impl_;
  heap->DrainReleases();
  // Last, because it may delete the heap.
  heap->Unref();
}

// Sets a flag only: scripts already running go on, while later entries are refused by EntryScope.
void ScriptRealm::Close() { impl_->closed = true; }

void ScriptRealm::SetCallerContext(IServiceProvider* caller) {
  // The new reference is taken before the old one is dropped, so passing the current caller again
  // cannot free it.
  if (caller) caller->AddRef();
  if (impl_->caller) impl_->caller->Release();
  impl_->caller = caller;
}

HRESULT ScriptRealm::SetGlobal(const OLECHAR* name, const VARIANT* value) {
  if (!name || !value) return E_POINTER;
  if (GetCurrentThreadId() != impl_->heap->owner) return RPC_E_WRONG_THREAD;
  // The name is converted out here, so the string is destroyed normally even if the body fails
  // with a duktape error.
  Impl::SetGlobalCall call{impl_, Cesu8FromUtf16(name, std::char_traits<char16_t>::length(name)), value};
  duk_context* ctx = impl_->tmpl;
  const duk_int_t rc = duk_safe_call(ctx, &Impl::SetGlobalBody, &call, 0, 1);
  duk_pop(ctx);
  return rc == DUK_EXEC_SUCCESS ? S_OK : E_FAIL;
}

namespace {

void FillError(EXCEPINFO* error, const ScriptError& info, uintptr_t token) {
  if (!error) return;
  std::memset(error, 0, sizeof *error);
  error->bstrDescription = SysAllocStringLen(info.message.data(), static_cast<UINT>(info.message.size()));
  // Negative numbers already have the form of a failure code and pass through; 0 or a positive one
  // becomes E_FAIL.
  error->scode = info.number < 0 ? info.number : static_cast<SCODE>(E_FAIL);
  // The token travels with the error, so that a caller can match it to the parked value. It is 0
  // if nothing was parked.
  error->pvReserved = reinterpret_cast<PVOID>(token);
}

struct HostErrorCall {
  const ScriptError* info;
  static duk_ret_t Body(duk_context* ctx, void* udata) {
    const ScriptError& info = *static_cast<HostErrorCall*>(udata)->info;
    const std::string text = Cesu8FromUtf16(info.message.data(), info.message.size());
    // The message goes through "%s", so a percent sign in it is not taken for a format.
    duk_push_error_object(ctx, info.number == kSyntaxErrorNumber ? DUK_ERR_SYNTAX_ERROR : DUK_ERR_ERROR, "%s",
                          text.c_str());
    duk_push_int(ctx, info.number);
    duk_put_prop_string(ctx, -2, "number");
    duk_push_lstring(ctx, text.data(), text.size());
    duk_put_prop_string(ctx, -2, "description");
    return 1;
  }
};

}  // namespace

// A script error raised by the engine itself (pre-processor, unsupported
// language): an Error object parked or reported as any script error.
static HRESULT RaiseHostError(ScriptRealm::Impl* realm, const ScriptError& info, EXCEPINFO* error) {
  Heap* heap = realm->heap;
  HostErrorCall call{&info};
  uintptr_t token = 0;
  if (duk_safe_call(heap->ctx, &HostErrorCall::Body, &call, 0, 1) == DUK_EXEC_SUCCESS) {
    token = heap->ParkError(heap->ctx, realm, info);
  } else {
    heap->Report(Parked{0, realm, info});
  }
  duk_pop(heap->ctx);
  FillError(error, info, token);
  return DISP_E_EXCEPTION;
}

HRESULT ScriptRealm::Eval(const std::u16string& code, VARIANT* result, EXCEPINFO* error) {
  return EvalFrom(code, std::u16string(), result, error);
}

HRESULT ScriptRealm::EvalFrom(const std::u16string& code, const std::u16string& url, VARIANT* result,
                              EXCEPINFO* error) {
  if (result) VariantInit(result);
  if (error) std::memset(error, 0, sizeof *error);
  if (GetCurrentThreadId() != impl_->heap->owner) return RPC_E_WRONG_THREAD;
  // Checked before pre-processing, so that a closed realm's @set and @cc_on state does not change.
  // The scope is opened just to fill in the refusal.
  if (impl_->closed) {
    EntryScope entry(*impl_);
    return entry.Refuse(error);
  }
  std::u16string text, message;
  // A pre-processor failure is raised before any entry thread is taken, and none of the code runs.
  if (!impl_->cc.Process(code, text, message)) {
    ScriptError info;
    info.message = message;
    info.number = kSyntaxErrorNumber;
    info.url = url;
    return RaiseHostError(impl_, info, error);
  }
  EntryScope entry(*impl_);
  if (!entry) return entry.Refuse(error);
  EvalPlan plan;
  plan.source = Cesu8FromUtf16(text.data(), text.size());
  plan.url = Cesu8FromUtf16(url.data(), url.size());
  const duk_int_t rc = duk_safe_call(entry.ctx(), &EvalPlan::Body, &plan, 0, 1);
  return entry.Finish(rc, result, error);
}

HRESULT ScriptRealm::ExecScript(const std::u16string& code, const std::u16string& language, VARIANT* result,
                                EXCEPINFO* error) {
  if (result) VariantInit(result);
  if (GetCurrentThreadId() != impl_->heap->owner) return RPC_E_WRONG_THREAD;
  std::u16string lower;
  // Folds ASCII letters only: "JScript" matches, while "VBScript" ends in the error below, which
  // shows the name as it was given.
  for (char16_t c : language) lower.push_back(c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c);
  if (lower.empty() || lower == u"jscript" || lower == u"javascript") return EvalFrom(code, std::u16string(), result, error);
  ScriptError info;
  info.message = language + u" is not supported";
  info.number = static_cast<LONG>(E_FAIL);
  return RaiseHostError(impl_, info, error);
}

void ScriptRealm::SetErrorReporter(std::function<void(const ScriptError&)> reporter) {
  impl_->reporter = std::move(reporter);
}

int ScriptRealm::EntryThreads() const { return impl_->threads; }

HRESULT ScriptRealm::GetGlobal(IDispatchEx** global) {
  if (!global) return E_POINTER;
  *global = nullptr;
  if (GetCurrentThreadId() != impl_->heap->owner) return RPC_E_WRONG_THREAD;
  // Created on first use and kept until the destructor, so repeated calls return the same object.
  // The caller gets a reference of its own.
  if (!impl_->global) {
    duk_context* ctx = impl_->tmpl;
    duk_push_global_object(ctx);  // never throws: the global exists
    impl_->global = ScriptDispatch::For(impl_->heap, impl_, ctx, -1);
    duk_pop(ctx);
    if (!impl_->global) return E_OUTOFMEMORY;
  }
  impl_->global->AddRef();
  *global = impl_->global;
  return S_OK;
}

std::string ScriptRealm::Impl::StashKey() const { return "realm" + std::to_string(id); }

duk_ret_t ScriptRealm::Impl::CreateBody(duk_context* ctx, void* udata) {
  auto* self = static_cast<Impl*>(udata);
  duk_push_heap_stash(ctx);
  duk_push_thread_new_globalenv(ctx);
  self->tmpl = duk_get_context(ctx, -1);
  // Must spell the same key as StashKey, which the destructor uses. A plain buffer is used here
  // because a duktape error would skip a std::string's destructor.
  char key[32];
  std::snprintf(key, sizeof key, "realm%d", self->id);
  // The stash entry is what keeps the thread reachable; without it garbage collection could free
  // it and leave tmpl dangling.
  duk_put_prop_string(ctx, -2, key);
  duk_pop(ctx);
  // The template's stash names its realm so that traps find the calling realm.
  duk_push_thread_stash(ctx, self->tmpl);
  duk_push_pointer(ctx, self);
  duk_put_prop_string(ctx, -2, "realm");
  duk_pop(ctx);
  duk_push_undefined(ctx);
  return 1;
}

duk_ret_t ScriptRealm::Impl::SetGlobalBody(duk_context* ctx, void* udata) {
  auto* call = static_cast<SetGlobalCall*>(udata);
  duk_push_global_object(ctx);
  PushVariant(ctx, call->value);
  duk_put_prop_lstring(ctx, -2, call->name.data(), call->name.size());
  duk_pop(ctx);
  duk_push_undefined(ctx);
  return 1;
}

ScriptRealm::Impl* RealmOf(duk_context* ctx) {
  // Reading a pointer property of the plain thread stash cannot throw.
  duk_push_thread_stash(ctx, ctx);
  duk_get_prop_string(ctx, -1, "realm");
  // Gives null if the thread has no such entry. NewThreadBody copies the pointer to every entry
  // thread it makes.
  auto* realm = static_cast<ScriptRealm::Impl*>(duk_get_pointer(ctx, -1));
  duk_pop_2(ctx);
  return realm;
}

// ---- Entries ----

EntryScope::EntryScope(ScriptRealm::Impl& realm) : realm_(realm), heap_(*realm.heap) {
  if (realm.closed) {
    refusal_ = "script of a closed document";
    return;
  }
  // depth belongs to the heap, so nesting is limited across all its realms together.
  if (heap_.depth >= kMaxNesting) {
    refusal_ = "Out of stack space";
    refusalNumber_ = kOutOfStackNumber;
    return;
  }
  heap_.DrainReleases();
  // Reuses the thread that became idle last, which avoids creating one for each call.
  if (!realm.idle.empty()) {
    ctx_ = realm.idle.back().ctx;
    key_ = realm.idle.back().key;
    realm.idle.pop_back();
  } else {
    // The entry thread is kept in a hidden table of the realm's global.
    key_ = realm.nextEntryKey++;
    if (duk_safe_call(realm.tmpl, &EntryScope::NewThreadBody, this, 0, 0) != DUK_EXEC_SUCCESS) ctx_ = nullptr;
    if (!ctx_) {
      refusal_ = "out of memory";
      return;
    }
    ++realm.threads;
  }
  // Reached only by accepted entries. A refused one has no ctx_, and the destructor then returns
  // early, so the counts stay balanced.
  if (heap_.depth++ == 0) heap_.EnterOutermost();
  ++realm.entries;
}

duk_ret_t EntryScope::NewThreadBody(duk_context* ctx, void* udata) {
  auto* self = static_cast<EntryScope*>(udata);
  // Runs on the template: the new thread shares the realm's global environment.
  duk_push_thread(ctx);                                     // 0: thread
  // The indexes here count from the bottom of the template's stack, which therefore has to be
  // empty when this runs.
  duk_context* thread = duk_get_context(ctx, 0);
  duk_push_thread_stash(ctx, thread);                       // 1
  duk_push_thread_stash(ctx, ctx);                          // 2
  duk_get_prop_string(ctx, 2, "realm");                     // 3
  duk_put_prop_string(ctx, 1, "realm");
  duk_pop_2(ctx);
  // Entry threads are kept in a hidden array of the realm's global.
  duk_push_global_object(ctx);                              // 1
  if (!duk_get_prop_string(ctx, 1, DUK_HIDDEN_SYMBOL("entries"))) {  // 2
    // A missing property still pushes undefined; it is popped so that the new array takes index 2.
    duk_pop(ctx);
    duk_push_array(ctx);
    duk_dup(ctx, 2);
    duk_put_prop_string(ctx, 1, DUK_HIDDEN_SYMBOL("entries"));
  }
  duk_dup(ctx, 0);
  duk_put_prop_index(ctx, 2, static_cast<duk_uarridx_t>(self->key_));
  // Set last, once the thread is reachable from the global and cannot be collected.
  self->ctx_ = thread;
  return 0;
}

duk_ret_t EntryScope::DropThreadBody(duk_context* ctx, void* udata) {
  duk_push_global_object(ctx);
  duk_get_prop_string(ctx, -1, DUK_HIDDEN_SYMBOL("entries"));
  // With this reference gone the thread is left to garbage collection.
  duk_del_prop_index(ctx, -1, *static_cast<unsigned*>(udata));
  return 0;
}

EntryScope::~EntryScope() {
  if (!ctx_) return;
  // Clears leftovers, so an idle thread does not keep script values alive and the next entry
  // starts empty.
  duk_set_top(ctx_, 0);
  bool keep = realm_.idle.size() < static_cast<size_t>(kIdleEntryThreads);
  if (keep) {
    try {
      realm_.idle.push_back(ScriptRealm::Impl::EntryThread{ctx_, key_});
    } catch (...) {
      keep = false;
    }
  }
  // Beyond the idle threads the realm keeps, the thread goes.
  if (!keep) {
    // The thread is still counted if its removal failed, as the table then still holds it.
    if (duk_safe_call(realm_.tmpl, &EntryScope::DropThreadBody, &key_, 0, 0) == DUK_EXEC_SUCCESS) --realm_.threads;
  }
  if (--heap_.depth == 0) heap_.LeaveOutermost();
  --realm_.entries;
  // Runs after depth has gone down, so code started by these releases does not count as nested in
  // this entry.
  heap_.DrainReleases();
}

HRESULT EntryScope::Refuse(EXCEPINFO* error) const {
  if (error) {
    std::memset(error, 0, sizeof *error);
    const std::u16string text(refusal_.begin(), refusal_.end());
    error->bstrDescription = SysAllocString(text.c_str());
    error->scode = refusalNumber_;
  }
  return DISP_E_EXCEPTION;
}

// Expects the one result or error of the safe call on top of the entry's stack and pops it on
// every path.
HRESULT EntryScope::Finish(duk_int_t rc, VARIANT* result, EXCEPINFO* error) {
  if (rc == DUK_EXEC_SUCCESS) {
    HRESULT hr = S_OK;
    if (result) {
      ToVariantCall call{-1, result, S_OK};
      // Conversion may throw as well, so it gets a safe call of its own; a failure there becomes
      // E_OUTOFMEMORY and is not parked.
      if (duk_safe_call(ctx_, &ToVariantCall::Body, &call, 0, 0) != DUK_EXEC_SUCCESS) {
        hr = E_OUTOFMEMORY;
      } else {
        hr = call.hr;
      }
    }
    duk_pop(ctx_);
    return hr;
  }
  ErrorInfo info;
  ReadError(ctx_, -1, info);
  // The error waits in the innermost frame so that a script waiting further
  // up rethrows it, or it is reported.
  const uintptr_t token = heap_.ParkError(ctx_, &realm_, info);
  duk_pop(ctx_);
  FillError(error, info, token);
  return DISP_E_EXCEPTION;
}

duk_ret_t EvalPlan::Body(duk_context* ctx, void* udata) {
  auto* plan = static_cast<EvalPlan*>(udata);
  duk_push_lstring(ctx, plan->source.data(), plan->source.size());
  duk_push_lstring(ctx, plan->url.data(), plan->url.size());
  // Replaces source and file name with a function. In eval mode its call returns the value of the
  // last expression statement.
  duk_compile(ctx, DUK_COMPILE_EVAL);
  duk_call(ctx, 0);
  return 1;
}

// Reads message and number of a thrown value. Uses only safe operations.
namespace {
struct ReadErrorCall {
  ErrorInfo* info;
};
duk_ret_t ReadErrorBody(duk_context* ctx, void* udata) {
  auto* info = static_cast<ReadErrorCall*>(udata)->info;
  // The value sits just below this call's (empty) frame: index -1.
  if (duk_is_object(ctx, -1)) {
    duk_get_prop_string(ctx, -1, "number");
    if (duk_is_number(ctx, -1)) {
      const double n = duk_get_number(ctx, -1);
      // Numbers above the signed range wrap, so a script may give a failure code unsigned:
      // 2147500037 becomes -2147467259, which is E_FAIL. NaN fails both comparisons and is
      // ignored.
      if (n >= -2147483648.0 && n <= 4294967295.0) info->number = static_cast<LONG>(static_cast<int64_t>(n));
    }
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "lineNumber");
    if (duk_is_number(ctx, -1)) info->line = static_cast<LONG>(duk_get_number(ctx, -1));
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "fileName");
    if (duk_is_string(ctx, -1)) {
      duk_size_t len = 0;
      const char* name = duk_get_lstring(ctx, -1, &len);
      info->url = Utf16FromCesu8(name, len);
    }
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "message");
    if (duk_is_undefined(ctx, -1)) {
      duk_pop(ctx);
      // An object without a message is turned into text itself. The copy matters, as the
      // conversion below replaces the value in place.
      duk_dup(ctx, -1);
    }
  } else {
    duk_dup(ctx, -1);
  }
  duk_size_t len = 0;
  const char* text = duk_safe_to_lstring(ctx, -1, &len);
  info->message = Utf16FromCesu8(text, len);
  duk_pop(ctx);
  return 0;
}
}  // namespace

// Works on a copy that the safe call consumes, so the caller's stack is unchanged. If reading
// throws, for example in a getter, the message becomes "error" and fields read before that are
// kept.
void ReadError(duk_context* ctx, duk_idx_t idx, ErrorInfo& info) {
  duk_dup(ctx, idx);
  ReadErrorCall call{&info};
  if (duk_safe_call(ctx, &ReadErrorBody, &call, 1, 0) != DUK_EXEC_SUCCESS) info.message = u"error";
}

int LiveHeaps() { return g_liveHeaps.load(); }
// Counts for the calling thread only, unlike LiveHeaps.
int LiveWrappers() { return t_heap ? static_cast<int>(t_heap->wrappers.size()) : 0; }

}  // namespace plat::script

namespace plat::testing {

// Keeps the pointer, so the structure must stay valid as long as heaps may be created from it.
void SetScriptAllocator(const ScriptAllocator* allocator) { plat::script::g_allocator.store(allocator); }

}  // namespace plat::testing
