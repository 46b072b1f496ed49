// Kernel objects: what a HANDLE names, for the platform's own code.
//
// Other platform folders (files, pipes, mappings, processes, threads) derive
// their objects from plat::KernelObject and register them with InsertHandle;
// waitable ones derive from Waitable and take part in the wait functions.
// Code outside platform/ sees only the handles (plat/handles.h, plat/wait.h).
#pragma once
#include <plat/clock.h>
#include <plat/handles.h>
#include <plat/types.h>
#include <plat/wait.h>

#include <atomic>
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

  // Objects whose signal time is known in advance (an event with a period
  // signal, below) tell the wait core when that is, so a waiter sleeps until
  // then and applies the signal itself instead of being woken by another
  // thread. Wait lock held. The earliest such time (platform ns), or
  // clock::kNever.
  virtual uint64_t NextSignalLocked() const { return clock::kNever; }
  // Applies the signals due by `now`; true when the object became signalled
  // (the caller then kicks its waiters).
  virtual bool CatchUpLocked(uint64_t now) {
    (void)now;
    return false;
  }

  std::vector<detail::Waiter*> waiters_;  // under the wait lock
};

// Signalled once, for ever: the end of a thread or a process.
class SignalObject : public Waitable {
 public:
  using Waitable::Waitable;
  bool SignalledFor(DWORD) const override { return signalled_; }
  // Takes the wait lock.
  void Signal();
  // Wait lock held.
  void SignalLocked();
  bool IsSignalled() const;

 private:
  bool signalled_ = false;
};

namespace wait {

// A period signal on an event: the event is set at first_due, first_due +
// period, ... on the platform clock, as a periodic timer with
// TIME_CALLBACK_EVENT_SET would set it, but without a timer thread. Waiters on
// the event sleep with the next boundary as their deadline and apply it
// themselves on waking (one wake-up per boundary instead of two, and none of
// the timer thread). Every other look at the event (a wait or poll,
// ResetEvent, PulseEvent) first applies the boundaries that have passed, so
// each observer sees what a SetEvent at each boundary would have left:
// other waiters, manual-reset events and polls keep their Windows meaning.
// Boundaries missed by more than a period collapse into one set, as periodic
// timers skip missed ticks. While *hold is true (read at the moment the
// boundary is applied) a boundary passes without setting the event.
//
// The virtual clock sees a waiter's boundary as that waiter's deadline, so
// Advance wakes it on time; with no waiter nothing needs to run at all.
class PeriodSignal {
 public:
  PeriodSignal() = default;
  ~PeriodSignal() { Stop(); }
  PeriodSignal(const PeriodSignal&) = delete;
  PeriodSignal& operator=(const PeriodSignal&) = delete;

  // Starts (or restarts) setting `event`. FALSE with 6 when the handle is not
  // an event, 87 for a zero period. `hold` may be null; it must outlive the
  // signal and is read under the wait lock, so it is only an atomic load.
  bool Start(HANDLE event, uint64_t first_due_ns, uint64_t period_ns, const std::atomic<bool>* hold);
  // Moves a running signal to another event, keeping its boundaries; a null
  // or stopped signal does nothing. FALSE with 6 when it is not an event.
  bool Retarget(HANDLE event);
  void Stop();
  bool Running() const;

  // Wait lock held (wait.cpp).
  std::shared_ptr<KernelObject> event_;
  uint64_t due_ = 0;
  uint64_t period_ = 0;
  const std::atomic<bool>* hold_ = nullptr;
};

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
