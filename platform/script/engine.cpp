// The script heap, realms, host proxies, script wrappers and VARIANT
// conversion over duktape.
//
// Boundary rules: every function duktape calls is noexcept and catches every
// C++ exception; duktape calls that may throw run only inside C-style bodies
// under duk_safe_call, with no object that has a destructor alive in their
// frame. C++ code around them uses the non-throwing duk_get_*/duk_is_* calls.
#include "platform/script/engine_internal.h"

#include <plat/thread.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace plat::script {
namespace {

std::atomic<int> g_liveHeaps{0};
thread_local Heap* t_heap = nullptr;

void FatalHandler(void*, const char* msg) {
  std::fprintf(stderr, "*** CRITICAL: script engine fatal error: %s\n", msg ? msg : "");
  std::abort();
}

}  // namespace

// ---- Text ----

std::string Cesu8FromUtf16(const char16_t* text, size_t length) {
  std::string out;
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
    bool ok = n != 0 && i + n <= length;
    for (unsigned k = 1; ok && k < n; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!ok) {
      out.push_back(static_cast<char16_t>(b));
      ++i;
      continue;
    }
    i += n;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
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

Heap* Heap::Acquire() {
  if (!t_heap) {
    auto* heap = new Heap();
    heap->ctx = duk_create_heap(nullptr, nullptr, nullptr, heap, FatalHandler);
    if (!heap->ctx) {
      delete heap;
      throw std::bad_alloc();
    }
    heap->owner = GetCurrentThreadId();
    t_heap = heap;
    ++g_liveHeaps;
    if (duk_safe_call(heap->ctx, &Heap::InitBody, heap, 0, 1) != DUK_EXEC_SUCCESS) {
      std::fprintf(stderr, "*** CRITICAL: script engine fatal error: %s\n", duk_safe_to_string(heap->ctx, -1));
      std::abort();
    }
    duk_pop(heap->ctx);
  }
  ++t_heap->realms;
  return t_heap;
}

void Heap::Unref() {
  if (--realms > 0) return;
  DrainReleases();
  duk_destroy_heap(ctx);
  ctx = nullptr;
  DrainReleases();
  for (auto& [ptr, wrapper] : wrappers) wrapper->Disconnect();
  wrappers.clear();
  t_heap = nullptr;
  --g_liveHeaps;
  delete this;
}

void Heap::QueueRelease(IUnknown* object) { releases.push_back(object); }

void Heap::DrainReleases() {
  while (!releases.empty()) {
    IUnknown* object = releases.back();
    releases.pop_back();
    object->Release();
  }
}

DISPID Heap::NameId(const std::u16string& name) {
  auto it = nameIds.find(name);
  if (it != nameIds.end()) return it->second;
  const DISPID id = static_cast<DISPID>(names.size() + 1);
  names.push_back(name);
  nameIds.emplace(name, id);
  return id;
}

const std::u16string* Heap::IdName(DISPID id) const {
  if (id < 1 || static_cast<size_t>(id) > names.size()) return nullptr;
  return &names[static_cast<size_t>(id) - 1];
}

// ---- Realm ----

namespace {
std::atomic<int> g_nextRealm{1};  // realms are made on every UI thread
}

ScriptRealm::ScriptRealm() : impl_(new Impl()) {
  impl_->heap = Heap::Acquire();
  impl_->id = g_nextRealm++;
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
  Close();
  SetCallerContext(nullptr);
  Heap* heap = impl_->heap;
  for (auto& [ptr, wrapper] : heap->wrappers)
    if (wrapper->realm_ == impl_) wrapper->realm_ = nullptr;
  if (impl_->global) impl_->global->Release();
  impl_->global = nullptr;
  duk_context* ctx = heap->ctx;
  duk_push_heap_stash(ctx);
  duk_del_prop_string(ctx, -1, impl_->StashKey().c_str());  // cannot throw: plain stash object
  duk_pop(ctx);
  delete impl_;
  heap->DrainReleases();
  heap->Unref();
}

void ScriptRealm::Close() { impl_->closed = true; }

void ScriptRealm::SetCallerContext(IServiceProvider* caller) {
  if (caller) caller->AddRef();
  if (impl_->caller) impl_->caller->Release();
  impl_->caller = caller;
}

HRESULT ScriptRealm::SetGlobal(const OLECHAR* name, const VARIANT* value) {
  if (GetCurrentThreadId() != impl_->heap->owner) return RPC_E_WRONG_THREAD;
  Impl::SetGlobalCall call{impl_, Cesu8FromUtf16(name, std::char_traits<char16_t>::length(name)), value};
  duk_context* ctx = impl_->tmpl;
  const duk_int_t rc = duk_safe_call(ctx, &Impl::SetGlobalBody, &call, 0, 1);
  duk_pop(ctx);
  return rc == DUK_EXEC_SUCCESS ? S_OK : E_FAIL;
}

HRESULT ScriptRealm::Eval(const std::u16string& code, VARIANT* result, EXCEPINFO* error) {
  if (result) VariantInit(result);
  if (GetCurrentThreadId() != impl_->heap->owner) return RPC_E_WRONG_THREAD;
  std::u16string text, message;
  if (!impl_->cc.Process(code, text, message)) {
    if (error) {
      std::memset(error, 0, sizeof *error);
      error->bstrDescription = SysAllocStringLen(message.data(), static_cast<UINT>(message.size()));
      error->scode = kSyntaxErrorNumber;
    }
    return DISP_E_EXCEPTION;
  }
  EntryScope entry(*impl_);
  if (!entry) return entry.Refuse(error);
  EvalPlan plan;
  plan.source = Cesu8FromUtf16(text.data(), text.size());
  const duk_int_t rc = duk_safe_call(entry.ctx(), &EvalPlan::Body, &plan, 0, 1);
  return entry.Finish(rc, result, error);
}

HRESULT ScriptRealm::GetGlobal(IDispatchEx** global) {
  if (!global) return E_POINTER;
  *global = nullptr;
  if (GetCurrentThreadId() != impl_->heap->owner) return RPC_E_WRONG_THREAD;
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
  char key[32];
  std::snprintf(key, sizeof key, "realm%d", self->id);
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
  if (heap_.depth >= kMaxNesting) {
    refusal_ = "Out of stack space";
    refusalNumber_ = kOutOfStackNumber;
    return;
  }
  heap_.DrainReleases();
  if (!realm.idle.empty()) {
    ctx_ = realm.idle.back();
    realm.idle.pop_back();
  } else {
    // The entry thread stays on the template's value stack, which keeps it alive.
    if (duk_safe_call(realm.tmpl, &EntryScope::NewThreadBody, &ctx_, 0, 0) != DUK_EXEC_SUCCESS) ctx_ = nullptr;
    if (!ctx_) {
      refusal_ = "out of memory";
      return;
    }
  }
  ++heap_.depth;
  ++realm.entries;
}

duk_ret_t EntryScope::NewThreadBody(duk_context* ctx, void* udata) {
  // Runs on the template: the new thread shares the realm's global environment.
  duk_push_thread(ctx);                                     // 0: thread
  duk_context* thread = duk_get_context(ctx, 0);
  duk_push_thread_stash(ctx, thread);                       // 1
  duk_push_thread_stash(ctx, ctx);                          // 2
  duk_get_prop_string(ctx, 2, "realm");                     // 3
  duk_put_prop_string(ctx, 1, "realm");
  duk_pop_2(ctx);
  // Entry threads are kept in a hidden array of the realm's global.
  duk_push_global_object(ctx);                              // 1
  if (!duk_get_prop_string(ctx, 1, DUK_HIDDEN_SYMBOL("entries"))) {  // 2
    duk_pop(ctx);
    duk_push_array(ctx);
    duk_dup(ctx, 2);
    duk_put_prop_string(ctx, 1, DUK_HIDDEN_SYMBOL("entries"));
  }
  duk_dup(ctx, 0);
  duk_put_prop_index(ctx, 2, static_cast<duk_uarridx_t>(duk_get_length(ctx, 2)));
  *static_cast<duk_context**>(udata) = thread;
  return 0;
}

EntryScope::~EntryScope() {
  if (!ctx_) return;
  duk_set_top(ctx_, 0);
  realm_.idle.push_back(ctx_);
  if (--heap_.depth == 0 && !heap_.parked.empty()) {
    duk_push_heap_stash(heap_.ctx);
    for (uintptr_t token : heap_.parked) duk_del_prop_string(heap_.ctx, -1, Heap::ErrorKey(token).c_str());
    duk_pop(heap_.ctx);
    heap_.parked.clear();
  }
  --realm_.entries;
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

HRESULT EntryScope::Finish(duk_int_t rc, VARIANT* result, EXCEPINFO* error) {
  if (rc == DUK_EXEC_SUCCESS) {
    HRESULT hr = S_OK;
    if (result) {
      ToVariantCall call{-1, result, S_OK};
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
  uintptr_t token = 0;
  if (error) {
    // Park the error object so that a script waiting further up rethrows it.
    ParkCall park{heap_.nextToken++, false};
    if (duk_safe_call(ctx_, &ParkCall::Body, &park, 0, 0) == DUK_EXEC_SUCCESS && park.done) {
      token = park.token;
      heap_.parked.push_back(token);
    }
  }
  duk_pop(ctx_);
  if (error) {
    std::memset(error, 0, sizeof *error);
    error->bstrDescription = SysAllocStringLen(info.message.data(), static_cast<UINT>(info.message.size()));
    error->scode = info.number < 0 ? info.number : static_cast<SCODE>(E_FAIL);
    error->pvReserved = reinterpret_cast<PVOID>(token);
  }
  return DISP_E_EXCEPTION;
}

duk_ret_t EntryScope::ParkCall::Body(duk_context* ctx, void* udata) {
  auto* park = static_cast<ParkCall*>(udata);
  duk_push_heap_stash(ctx);
  duk_dup(ctx, -2);
  char key[32];
  std::snprintf(key, sizeof key, "err%zu", static_cast<size_t>(park->token));
  duk_put_prop_string(ctx, -2, key);
  duk_pop(ctx);
  park->done = true;
  return 0;
}

duk_ret_t EvalPlan::Body(duk_context* ctx, void* udata) {
  auto* plan = static_cast<EvalPlan*>(udata);
  duk_push_lstring(ctx, plan->source.data(), plan->source.size());
  duk_push_string(ctx, "eval");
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
      if (n >= -2147483648.0 && n <= 4294967295.0) info->number = static_cast<LONG>(static_cast<int64_t>(n));
    }
    duk_pop(ctx);
    duk_get_prop_string(ctx, -1, "message");
    if (duk_is_undefined(ctx, -1)) {
      duk_pop(ctx);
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

void ReadError(duk_context* ctx, duk_idx_t idx, ErrorInfo& info) {
  duk_dup(ctx, idx);
  ReadErrorCall call{&info};
  if (duk_safe_call(ctx, &ReadErrorBody, &call, 1, 0) != DUK_EXEC_SUCCESS) info.message = u"error";
}

int LiveHeaps() { return g_liveHeaps.load(); }
int LiveWrappers() { return t_heap ? static_cast<int>(t_heap->wrappers.size()) : 0; }

}  // namespace plat::script
