// Kernel objects: what a HANDLE names, for the platform's own code.
//
// Other platform folders (files, pipes, mappings, processes, threads) derive
// their objects from plat::KernelObject and register them with InsertHandle;
// waitable ones derive from Waitable and take part in the wait functions.
// Code outside platform/ sees only the handles (plat/handles.h, plat/wait.h).
#pragma once
#include <plat/handles.h>
#include <plat/types.h>
#include <plat/wait.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace plat {

// Object kinds of the handle table; lookups check them.
enum class KernelType : uint32_t {
  Event = 1,
  Mutex,
  Thread,
  Process,
  File,
  Pipe,
  Mapping,
  Other,
};

class Waitable;

// Base of every object a kernel HANDLE can name. The object lives while any
// handle or any running operation (a wait, a thread) holds a reference.
class KernelObject {
 public:
  explicit KernelObject(KernelType type) : type_(type) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  KernelType type() const { return type_; }
  // Non-null for objects WaitForSingleObject/WaitForMultipleObjects accept.
  virtual Waitable* AsWaitable() { return nullptr; }

 private:
  KernelType type_;
};

// Registers obj and returns a new handle; NULL with error 4 when the table is full.
HANDLE InsertHandle(std::shared_ptr<KernelObject> obj);
// The object behind a real handle (pseudo-handles are not resolved here);
// null with error 6 for a stale, forged or null handle.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h);
// As LookupHandle, and also null with error 6 when the object is of another type.
std::shared_ptr<KernelObject> LookupHandle(HANDLE h, KernelType type);
template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE h, KernelType type) {
  return std::static_pointer_cast<T>(LookupHandle(h, type));
}

namespace detail {
struct Waiter;
}

// Base of objects the wait functions accept. State changes happen under the
// wait lock; after a change that may satisfy waiters, call KickLocked.
class Waitable : public KernelObject {
 public:
  using KernelObject::KernelObject;
  Waitable* AsWaitable() override { return this; }

  // Wait lock held: would a wait by thread tid be satisfied now?
  virtual bool SignalledFor(DWORD tid) const = 0;
  // Wait lock held: takes the object for a satisfied wait of thread tid;
  // true when the wait result is "abandoned".
  virtual bool Acquire(DWORD tid) {
    (void)tid;
    return false;
  }

  // Wait lock held: hands the object to waiters that it now satisfies.
  void KickLocked();

  std::vector<detail::Waiter*> waiters_;  // under the wait lock
};

// Signalled once, for ever: the end of a thread or a process.
class SignalObject : public Waitable {
 public:
  using Waitable::Waitable;
  bool SignalledFor(DWORD) const override { return signalled_; }
  // Takes the wait lock.
  void Signal();
  bool IsSignalled() const;

 private:
  bool signalled_ = false;
};

namespace wait {

// An extra wake source of one thread's waits (its message queue). Setting it
// from any thread ends that thread's WaitForObjects with WAIT_OBJECT_0 + n.
// It stays set until cleared.
class ThreadInput {
 public:
  void Set();
  void Clear();
  bool IsSet() const;

 private:
  friend struct WaitAccess;
  bool set_ = false;                     // under the wait lock
  detail::Waiter* waiter_ = nullptr;     // the owner's wait in progress
};

// The wait core behind the wait functions, with an optional input source.
// Objects are checked before input. n may be 0 when input is given.
DWORD WaitForObjects(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD ms, ThreadInput* input);

}  // namespace wait
}  // namespace plat
