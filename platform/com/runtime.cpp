// COM runtime: per-thread apartments (apartments are threads), the
// in-process class registry, CoCreateInstance and class objects.
#include "com_internal.h"

#include <plat/com.h>
#include <plat/sync.h>
#include <plat/testing/com.h>

#include <mutex>
#include <new>
#include <vector>

namespace {

// The calling thread's apartment. Ending the thread ends the apartment too.
struct ThreadApartment {
  // Counts the Initialize calls that still need a CoUninitialize. A value above zero means the
  // thread is in an apartment; a call refused with RPC_E_CHANGED_MODE adds nothing.
  LONG count = 0;
  // Set by the call that takes count from 0 to 1 and meaningful only while count is above zero,
  // which is why ThreadMultithreaded tests both.
  bool multithreaded = false;
  ~ThreadApartment() {
    // A thread may end with initializations still open, and then this does the teardown that
    // CoUninitialize does at zero. If count already reached zero, the apartment was ended there
    // and must not be ended again.
    if (count > 0) {
      plat::com::detail::EndApartmentEntries(plat::CurrentThreadIdFast());
      plat::com::detail::EndThreadApartment();
    }
  }
};
thread_local ThreadApartment t_apartment;

// RegisterClass overwrites an entry with the same clsid, so the registry holds at most one entry
// per class.
struct ClassEntry {
  CLSID clsid;
  plat::com::ClassFactoryFn factory;
  plat::com::Threading threading;
  bool allowOuter;
};

struct ClassRegistry {
  std::mutex mu;
  std::vector<ClassEntry> entries;
};

ClassRegistry& Classes() {
  static ClassRegistry* r = new ClassRegistry;  // lives through static destruction
  return *r;
}

// Copies the entry out under the lock, because a later RegisterClass may overwrite it or move the
// vector's storage. Callers run the factory after the lock is gone, so a factory may itself
// register or create classes without blocking on the non-recursive mutex.
bool FindClass(REFCLSID clsid, ClassEntry* out) {
  ClassRegistry& r = Classes();
  std::lock_guard lk(r.mu);
  for (const ClassEntry& e : r.entries)
    if (e.clsid == clsid) {
      *out = e;
      return true;
    }
  return false;
}

// The class object handed out by CoGetClassObject.
class ClassObject final : public IClassFactory {
 public:
  // Keeps its own copy of the entry: a later RegisterClass or UnregisterClass does not affect
  // class objects already handed out.
  explicit ClassObject(const ClassEntry& e) : entry_(e) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return InterlockedIncrement(&refs_); }
  ULONG Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    // Uses the local n, since refs_ no longer exists once the object has deleted itself.
    return static_cast<ULONG>(n);
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && !entry_.allowOuter) return CLASS_E_NOAGGREGATION;
    return entry_.factory(outer, riid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  ~ClassObject() = default;
  ClassEntry entry_;
  // Starts at one for the creator. CoGetClassObject gives that reference up after its
  // QueryInterface.
  volatile LONG refs_ = 1;
};

// Live class objects of CoRegisterClassObject.
struct LiveClass {
  DWORD cookie;
  CLSID clsid;
  IUnknown* object;  // one reference
};
struct LiveClasses {
  std::mutex mu;
  DWORD lastCookie = 0;
  std::vector<LiveClass> entries;
};
LiveClasses& Live() {
  static LiveClasses* l = new LiveClasses;  // lives through static destruction
  return *l;
}

// The live class object of clsid with one reference for the caller, or null.
IUnknown* FindLive(REFCLSID clsid) {
  LiveClasses& l = Live();
  std::lock_guard lk(l.mu);
  // Several live objects may share a clsid; the earliest one still registered wins.
  for (const LiveClass& e : l.entries)
    if (e.clsid == clsid) {
      // Taken while the lock is held, so that a CoRevokeClassObject on another thread cannot drop
      // the table's reference between finding the object and using it.
      e.object->AddRef();
      return e.object;
    }
  return nullptr;
}

// Two calls in the same mode return S_OK and then S_FALSE, and the apartment ends at the second
// CoUninitialize. A success with S_FALSE therefore needs its own matching call too.
HRESULT Initialize(bool multithreaded) {
  ThreadApartment& a = t_apartment;
  if (a.count > 0) {
    if (a.multithreaded != multithreaded) return RPC_E_CHANGED_MODE;
    ++a.count;
    return S_FALSE;
  }
  a.count = 1;
  a.multithreaded = multithreaded;
  plat::com::detail::BeginApartment();
  return S_OK;
}

}  // namespace

namespace plat::com::detail {
bool ThreadInitialized() { return t_apartment.count > 0; }
bool ThreadMultithreaded() { return t_apartment.count > 0 && t_apartment.multithreaded; }
}  // namespace plat::com::detail

HRESULT CoInitializeEx(LPVOID, DWORD coinit) {
  // Multithreaded is the absence of the apartment bit, so a coinit of zero asks for it.
  return Initialize((coinit & COINIT_APARTMENTTHREADED) == 0);
}
HRESULT CoInitialize(LPVOID) { return Initialize(false); }
HRESULT OleInitialize(LPVOID) { return Initialize(false); }

void CoUninitialize() {
  ThreadApartment& a = t_apartment;
  if (a.count <= 0) return;
  if (--a.count == 0) {
    plat::com::detail::EndApartmentEntries(plat::CurrentThreadIdFast());
    plat::com::detail::EndThreadApartment();
  }
}
void OleUninitialize() { CoUninitialize(); }

// The first source that knows the class decides: the built-in interface table, then live class
// objects, then the registry. A live object that fails does not fall back to a registered factory.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!plat::com::detail::ThreadInitialized()) return CO_E_NOTINITIALIZED;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  if (clsid == CLSID_StdGlobalInterfaceTable) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return plat::com::detail::GlobalTable()->QueryInterface(riid, out);
  }
  if (IUnknown* live = FindLive(clsid)) {
    IClassFactory* factory = nullptr;
    HRESULT hr = live->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // The factory pointer carries its own reference, so the one from FindLive can go before
    // CreateInstance runs.
    live->Release();
    if (FAILED(hr) || !factory) return REGDB_E_CLASSNOTREG;
    hr = factory->CreateInstance(outer, riid, out);
    factory->Release();
    return hr;
  }
  ClassEntry e;
  if (!FindClass(clsid, &e)) return REGDB_E_CLASSNOTREG;
  if (outer && !e.allowOuter) return CLASS_E_NOAGGREGATION;
  return e.factory(outer, riid, out);
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID, REFIID riid, LPVOID* out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (!plat::com::detail::ThreadInitialized()) return CO_E_NOTINITIALIZED;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  if (IUnknown* live = FindLive(clsid)) {
    HRESULT hr = live->QueryInterface(riid, out);
    live->Release();
    return hr;
  }
  ClassEntry e;
  if (!FindClass(clsid, &e)) return REGDB_E_CLASSNOTREG;
  auto* obj = new ClassObject(e);
  HRESULT hr = obj->QueryInterface(riid, out);
  // Drops the creator's reference. After a successful query the caller's reference keeps the
  // object; after a failed one the count reaches zero and the object deletes itself.
  obj->Release();
  return hr;
}

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* classObject, DWORD context, DWORD, DWORD* cookie) {
  if (!cookie) return E_INVALIDARG;
  *cookie = 0;
  if (!classObject) return E_INVALIDARG;
  if (!plat::com::detail::ThreadInitialized()) return CO_E_NOTINITIALIZED;
  if (!(context & CLSCTX_INPROC_SERVER)) return E_INVALIDARG;
  LiveClasses& l = Live();
  classObject->AddRef();
  std::lock_guard lk(l.mu);
  DWORD c = ++l.lastCookie;
  // Zero is never a valid cookie: after 4294967295 the counter wraps to 0 and the next value, 1,
  // is used.
  if (c == 0) c = ++l.lastCookie;
  l.entries.push_back(LiveClass{c, clsid, classObject});
  *cookie = c;
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  IUnknown* object = nullptr;
  {
    LiveClasses& l = Live();
    std::lock_guard lk(l.mu);
    for (auto it = l.entries.begin(); it != l.entries.end(); ++it)
      if (it->cookie == cookie) {
        object = it->object;
        l.entries.erase(it);
        break;
      }
  }
  if (!object) return E_INVALIDARG;
  // Released after the lock is gone, because the last Release may run a destructor that calls back
  // into these functions and would block on the same mutex.
  object->Release();
  return S_OK;
}

namespace plat::com {

void RegisterClass(REFCLSID clsid, const char*, ClassFactoryFn factory, Threading threading, bool allowOuter) {
  ClassRegistry& r = Classes();
  std::lock_guard lk(r.mu);
  for (ClassEntry& e : r.entries)
    if (e.clsid == clsid) {
      // Replaced in place, so that FindClass and UnregisterClass can stop at their first match.
      e = ClassEntry{clsid, factory, threading, allowOuter};
      return;
    }
  r.entries.push_back(ClassEntry{clsid, factory, threading, allowOuter});
}

bool UnregisterClass(REFCLSID clsid) {
  ClassRegistry& r = Classes();
  std::lock_guard lk(r.mu);
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it)
    if (it->clsid == clsid) {
      r.entries.erase(it);
      return true;
    }
  return false;
}

bool IsThreadInitialized() { return detail::ThreadInitialized(); }
bool IsThreadMultithreaded() { return detail::ThreadMultithreaded(); }

}  // namespace plat::com

namespace plat::testing {

ScopedClassRegistration::ScopedClassRegistration(REFCLSID clsid, const char* name, plat::com::ClassFactoryFn factory,
                                                 plat::com::Threading threading, bool allowOuter)
    : clsid_(clsid), hadPrevious_(false), prevFactory_(nullptr), prevThreading_(threading), prevOuter_(false) {
  // Saves what the registration is about to overwrite. Objects for the same class must be
  // destroyed in reverse order of construction, or an outer one's saved factory is put back too
  // early.
  ClassEntry e;
  if (FindClass(clsid, &e)) {
    hadPrevious_ = true;
    prevFactory_ = e.factory;
    prevThreading_ = e.threading;
    prevOuter_ = e.allowOuter;
  }
  plat::com::RegisterClass(clsid, name, factory, threading, allowOuter);
}

ScopedClassRegistration::~ScopedClassRegistration() {
  if (hadPrevious_) plat::com::RegisterClass(clsid_, nullptr, prevFactory_, prevThreading_, prevOuter_);
  else plat::com::UnregisterClass(clsid_);
}

}  // namespace plat::testing
