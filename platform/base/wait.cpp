// Events, mutexes and the wait core.
#include <plat/errors.h>
#include <plat/wait.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "machine_lock.h"
#include "platform/base/utf8.h"
#include "wait_internal.h"

namespace plat::detail {

constexpr DWORD kPending = 0xFFFFFFFEu;

struct Waiter {
  ClockReg reg;
  DWORD tid = 0;
  DWORD n = 0;
  bool all = false;
  Waitable* objs[MAXIMUM_WAIT_OBJECTS] = {};
  wait::ThreadInput* input = nullptr;
  DWORD result = kPending;
};

}  // namespace plat::detail

namespace plat::wait {
struct WaitAccess {
  static bool& Set(ThreadInput* in) { return in->set_; }
  static detail::Waiter*& WaiterOf(ThreadInput* in) { return in->waiter_; }
};
}  // namespace plat::wait

using plat::detail::kPending;
using plat::detail::Waiter;
using plat::detail::WaitLock;
using plat::wait::WaitAccess;

namespace {

// Period signals running anywhere (under the wait lock), for clock swaps.
std::vector<plat::wait::PeriodSignal*>& Signals() {
  static auto* v = new std::vector<plat::wait::PeriodSignal*>();
  return *v;
}

void Unlist(std::vector<plat::wait::PeriodSignal*>& v, plat::wait::PeriodSignal* s) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == s) {
      v.erase(v.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
}

class EventObject final : public plat::Waitable {
 public:
  EventObject(bool manual, bool initial) : Waitable(plat::KernelType::Event), manual_(manual), signalled_(initial) {}
  bool SignalledFor(DWORD) const override { return signalled_; }
  bool Acquire(DWORD) override {
    if (!manual_) signalled_ = false;
    return false;
  }
  uint64_t NextSignalLocked() const override {
    uint64_t next = plat::clock::kNever;
    for (const plat::wait::PeriodSignal* s : signals_)
      if (s->due_ < next) next = s->due_;
    return next;
  }
  bool CatchUpLocked(uint64_t now) override {
    bool set = false;
    for (plat::wait::PeriodSignal* s : signals_) {
      if (s->due_ > now) continue;
      if (!s->hold_ || !s->hold_->load(std::memory_order_relaxed)) set = true;
      // On to the first boundary after now: missed ones are skipped.
      s->due_ += ((now - s->due_) / s->period_ + 1) * s->period_;
    }
    if (!set || signalled_) return false;
    signalled_ = true;
    return true;
  }
  // Applies passed boundaries and hands the event to its waiters.
  void CatchUpAndKickLocked() {
    if (!signals_.empty() && CatchUpLocked(plat::clock::NowNs())) KickLocked();
  }
  bool manual_;
  bool signalled_;
  std::vector<plat::wait::PeriodSignal*> signals_;  // under the wait lock
};

class MutexObject;

// Mutexes each thread owns (under the wait lock), for abandonment at thread end.
std::unordered_map<DWORD, std::vector<std::shared_ptr<MutexObject>>>& Owned() {
  static auto* m = new std::unordered_map<DWORD, std::vector<std::shared_ptr<MutexObject>>>();
  return *m;
}

// An owned mutex is kept alive by its owner's list, so it is never destroyed
// while owned.
class MutexObject final : public plat::Waitable, public std::enable_shared_from_this<MutexObject> {
 public:
  MutexObject() : Waitable(plat::KernelType::Mutex) {}
  ~MutexObject() override { plat::machinelock::Release(machineLock_); }
  bool SignalledFor(DWORD tid) const override { return owner_ == 0 || owner_ == tid; }
  bool Acquire(DWORD tid) override {
    if (owner_ == tid) {
      ++count_;
      return false;
    }
    owner_ = tid;
    count_ = 1;
    Owned()[tid].push_back(shared_from_this());
    bool was = abandoned_;
    abandoned_ = false;
    return was;
  }
  // Wait lock held. May drop the last reference to this object.
  void Disown() {
    auto it = Owned().find(owner_);
    if (it != Owned().end()) {
      auto& v = it->second;
      for (size_t i = 0; i < v.size(); ++i)
        if (v[i].get() == this) {
          v.erase(v.begin() + static_cast<ptrdiff_t>(i));
          break;
        }
      if (v.empty()) Owned().erase(it);
    }
    owner_ = 0;
    count_ = 0;
  }
  DWORD owner_ = 0;
  uint32_t count_ = 0;
  bool abandoned_ = false;
  int machineLock_ = -1;  // the name's machine-wide lock while this object lives
};

// Named events and mutexes (under the wait lock).
std::unordered_map<std::string, std::weak_ptr<plat::KernelObject>>& Names() {
  static auto* m = new std::unordered_map<std::string, std::weak_ptr<plat::KernelObject>>();
  return *m;
}

std::string NormalName(const char* name) {
  std::string s(name);
  if (s.rfind("Local\\", 0) == 0) return s.substr(6);
  if (s.rfind("Global\\", 0) == 0) return s.substr(7);
  return s;
}

void Detach(Waiter* w) {
  for (DWORD i = 0; i < w->n; ++i) {
    auto& v = w->objs[i]->waiters_;
    for (size_t j = 0; j < v.size(); ++j)
      if (v[j] == w) {
        v.erase(v.begin() + static_cast<ptrdiff_t>(j));
        break;
      }
  }
  if (w->input && WaitAccess::WaiterOf(w->input) == w) WaitAccess::WaiterOf(w->input) = nullptr;
}

// Wait lock held: satisfies w if its objects (or its input) allow, taking the objects.
bool TrySatisfy(Waiter* w) {
  if (w->all) {
    bool ok = w->n > 0;
    for (DWORD i = 0; i < w->n && ok; ++i) ok = w->objs[i]->SignalledFor(w->tid);
    if (ok) {
      DWORD abandoned = MAXIMUM_WAIT_OBJECTS;
      for (DWORD i = 0; i < w->n; ++i)
        if (w->objs[i]->Acquire(w->tid) && abandoned == MAXIMUM_WAIT_OBJECTS) abandoned = i;
      w->result = abandoned == MAXIMUM_WAIT_OBJECTS ? WAIT_OBJECT_0 : WAIT_ABANDONED_0 + abandoned;
      return true;
    }
  } else {
    for (DWORD i = 0; i < w->n; ++i) {
      if (w->objs[i]->SignalledFor(w->tid)) {
        bool abandoned = w->objs[i]->Acquire(w->tid);
        w->result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + i;
        return true;
      }
    }
  }
  if (w->input && WaitAccess::Set(w->input)) {
    w->result = WAIT_OBJECT_0 + w->n;
    return true;
  }
  return false;
}

// Wait lock held: applies the signals of w's objects that are due; true when
// one of them became signalled (its waiters, w among them, were kicked).
bool CatchUp(Waiter* w, uint64_t now) {
  bool any = false;
  for (DWORD i = 0; i < w->n; ++i)
    if (w->objs[i]->CatchUpLocked(now)) {
      w->objs[i]->KickLocked();
      any = true;
    }
  return any;
}

// Wait lock held: the earliest known signal time among w's objects.
uint64_t NextSignal(const Waiter* w) {
  uint64_t next = plat::clock::kNever;
  for (DWORD i = 0; i < w->n; ++i) {
    uint64_t t = w->objs[i]->NextSignalLocked();
    if (t < next) next = t;
  }
  return next;
}

void Complete(Waiter* w) {
  Detach(w);
  plat::detail::WakeLocked(&w->reg);
}

template <class T>
std::shared_ptr<T> Lookup(HANDLE h, plat::KernelType type) {
  return plat::LookupHandleAs<T>(h, type);
}

// Creates or opens a named object of the given type (wait lock taken here).
// Returns the object and whether it existed; null with the last error set
// when the name belongs to another type.
template <class T, class Make>
std::shared_ptr<plat::KernelObject> CreateNamed(const char* name, plat::KernelType type, Make make, bool* existed) {
  *existed = false;
  std::lock_guard lk(WaitLock());
  if (!name || !*name) return make();
  std::string key = NormalName(name);
  auto& names = Names();
  auto it = names.find(key);
  if (it != names.end()) {
    if (auto obj = it->second.lock()) {
      if (obj->type() != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      *existed = true;
      return obj;
    }
  }
  std::shared_ptr<plat::KernelObject> obj = make();
  names[key] = obj;
  return obj;
}

HANDLE OpenNamed(const char* name, plat::KernelType type) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<plat::KernelObject> obj;
  {
    std::lock_guard lk(WaitLock());
    auto it = Names().find(NormalName(name));
    if (it != Names().end()) obj = it->second.lock();
  }
  if (!obj) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (obj->type() != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return plat::InsertHandle(std::move(obj));
}

HANDLE Publish(std::shared_ptr<plat::KernelObject> obj, bool existed) {
  if (!obj) return nullptr;
  HANDLE h = plat::InsertHandle(std::move(obj));
  if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

// Resolves a handle for waiting: real handles and the two pseudo-handles.
std::shared_ptr<plat::KernelObject> ResolveWaitable(HANDLE h) {
  uintptr_t v = reinterpret_cast<uintptr_t>(h);
  std::shared_ptr<plat::KernelObject> obj;
  if (v == plat::kCurrentThreadPseudo)
    obj = plat::detail::CurrentThreadObject();
  else if (v == plat::kCurrentProcessPseudo)
    obj = plat::detail::CurrentProcessObject();
  else
    obj = plat::LookupHandle(h);
  if (obj && !obj->AsWaitable()) obj = nullptr;
  if (!obj) SetLastError(ERROR_INVALID_HANDLE);
  return obj;
}

}  // namespace

namespace plat {

void Waitable::KickLocked() {
  // Copy: completing a waiter edits this list. An object rarely has more
  // than a few waiters, and every period boundary comes here, so the copy
  // stays on the stack then.
  const size_t n = waiters_.size();
  if (n == 0) return;
  detail::Waiter* few[8];
  std::vector<detail::Waiter*> many;
  detail::Waiter** list = few;
  if (n <= std::size(few)) {
    std::copy(waiters_.begin(), waiters_.end(), few);
  } else {
    many = waiters_;
    list = many.data();
  }
  for (size_t i = 0; i < n; ++i) {
    detail::Waiter* w = list[i];
    if (w->result != kPending) continue;
    if (TrySatisfy(w)) Complete(w);
  }
}

void SignalObject::Signal() {
  std::lock_guard lk(WaitLock());
  SignalLocked();
}

void SignalObject::SignalLocked() {
  signalled_ = true;
  KickLocked();
}

bool SignalObject::IsSignalled() const {
  std::lock_guard lk(WaitLock());
  return signalled_;
}

namespace wait {

void ThreadInput::Set() {
  std::lock_guard lk(WaitLock());
  set_ = true;
  if (detail::Waiter* w = waiter_) {
    if (w->result == kPending && TrySatisfy(w)) Complete(w);
  }
}

void ThreadInput::Clear() {
  std::lock_guard lk(WaitLock());
  set_ = false;
}

bool ThreadInput::IsSet() const {
  std::lock_guard lk(WaitLock());
  return set_;
}

DWORD WaitForObjects(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD ms, ThreadInput* input) {
  if (n > MAXIMUM_WAIT_OBJECTS || (n == 0 && !input) || (n > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // Strong references keep the objects alive for the whole wait.
  std::shared_ptr<KernelObject> refs[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < n; ++i) {
    refs[i] = ResolveWaitable(handles[i]);
    if (!refs[i]) return WAIT_FAILED;
  }
  // Gives the thread an object, so that mutexes it takes are abandoned when it ends.
  detail::CurrentThreadObject();
  Waiter w;
  w.tid = detail::CurrentTid();
  w.n = n;
  w.all = waitAll != FALSE;
  w.input = input;
  for (DWORD i = 0; i < n; ++i) w.objs[i] = refs[i]->AsWaitable();
  if (w.all) {
    for (DWORD i = 0; i < n; ++i)
      for (DWORD j = i + 1; j < n; ++j)
        if (w.objs[i] == w.objs[j]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }

  std::unique_lock lk(WaitLock());
  detail::SuspendPointLocked(lk);
  CatchUp(&w, clock::NowNs());
  if (TrySatisfy(&w)) return w.result;
  if (ms == 0) return WAIT_TIMEOUT;

  for (DWORD i = 0; i < n; ++i) w.objs[i]->waiters_.push_back(&w);
  if (input) WaitAccess::WaiterOf(input) = &w;
  const uint64_t limit = clock::DeadlineAfterMs(ms);
  detail::RegisterClock(&w.reg, limit, true);
  w.reg.limit = limit;
  // The clock registration's deadline is the earlier of the time-out and the
  // next known signal time; waking at a signal time, the waiter applies it
  // (which may satisfy this wait or an earlier waiter) and parks again.
  for (;;) {
    if (w.result != kPending) break;
    const uint64_t now = clock::NowNs();
    if (CatchUp(&w, now)) continue;
    if (w.reg.limit != clock::kNever && now >= w.reg.limit) break;
    const uint64_t signal = NextSignal(&w);
    w.reg.deadline = signal < w.reg.limit ? signal : w.reg.limit;
    detail::ParkLocked(lk, &w.reg);
  }
  if (w.result == kPending) {
    Detach(&w);
    w.result = WAIT_TIMEOUT;
  }
  detail::UnregisterClock(&w.reg);
  DWORD result = w.result;
  lk.unlock();
  return result;
}

}  // namespace wait

namespace detail {

void AbandonMutexesOf(DWORD tid) {
  std::lock_guard lk(WaitLock());
  auto it = Owned().find(tid);
  if (it == Owned().end()) return;
  std::vector<std::shared_ptr<MutexObject>> list = std::move(it->second);
  Owned().erase(it);
  for (auto& m : list) {
    m->owner_ = 0;
    m->count_ = 0;
    m->abandoned_ = true;
    m->KickLocked();
  }
}

void RebaseSignalsLocked(uint64_t oldNow, uint64_t newNow) {
  for (wait::PeriodSignal* s : Signals()) s->due_ = RebasedTime(s->due_, oldNow, newNow);
}

}  // namespace detail

namespace wait {

namespace {
// Wait lock held: takes s off its event; returns the event's reference, to be
// dropped after the lock.
std::shared_ptr<KernelObject> DetachSignalLocked(PeriodSignal* s) {
  if (!s->event_) return nullptr;
  Unlist(static_cast<EventObject*>(s->event_.get())->signals_, s);
  Unlist(Signals(), s);
  return std::move(s->event_);
}

// Wait lock held: puts s on ev and lets parked waiters of ev take the new
// deadline into account.
void AttachSignalLocked(PeriodSignal* s, std::shared_ptr<EventObject> ev) {
  ev->signals_.push_back(s);
  Signals().push_back(s);
  for (detail::Waiter* w : ev->waiters_)
    if (w->reg.deadline > s->due_) detail::WakeLocked(&w->reg);
  s->event_ = std::move(ev);
}
}  // namespace

bool PeriodSignal::Start(HANDLE event, uint64_t first_due_ns, uint64_t period_ns, const std::atomic<bool>* hold) {
  if (period_ns == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  auto ev = Lookup<EventObject>(event, KernelType::Event);
  if (!ev) return false;
  std::shared_ptr<KernelObject> old;
  {
    std::lock_guard lk(WaitLock());
    old = DetachSignalLocked(this);
    due_ = first_due_ns;
    period_ = period_ns;
    hold_ = hold;
    AttachSignalLocked(this, std::move(ev));
  }
  return true;
}

bool PeriodSignal::Retarget(HANDLE event) {
  std::shared_ptr<EventObject> ev;
  if (event) {
    ev = Lookup<EventObject>(event, KernelType::Event);
    if (!ev) return false;
  }
  std::shared_ptr<KernelObject> old;
  {
    std::lock_guard lk(WaitLock());
    if (!event_) return true;
    old = DetachSignalLocked(this);
    if (ev) AttachSignalLocked(this, std::move(ev));
  }
  return true;
}

void PeriodSignal::Stop() {
  std::shared_ptr<KernelObject> old;
  std::lock_guard lk(WaitLock());
  old = DetachSignalLocked(this);
}

bool PeriodSignal::Running() const {
  std::lock_guard lk(WaitLock());
  return event_ != nullptr;
}

}  // namespace wait

EventPeriod::EventPeriod() : signal_(new wait::PeriodSignal) {}
EventPeriod::~EventPeriod() { delete signal_; }

BOOL EventPeriod::Start(HANDLE event, DWORD periodMs) {
  const uint64_t period = uint64_t{periodMs} * 1000000;
  return signal_->Start(event, plat::clock::NowNs() + period, period, nullptr) ? TRUE : FALSE;
}

void EventPeriod::Stop() { signal_->Stop(); }

}  // namespace plat

// ---- Events ----

namespace {
HANDLE CreateEventImpl(BOOL manualReset, BOOL initialState, const char* name) {
  bool existed;
  auto obj = CreateNamed<EventObject>(
      name, plat::KernelType::Event,
      [&] { return std::make_shared<EventObject>(manualReset != FALSE, initialState != FALSE); }, &existed);
  return Publish(std::move(obj), existed);
}
}  // namespace

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return CreateEventImpl(manualReset, initialState, name);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  if (!name) return CreateEventImpl(manualReset, initialState, nullptr);
  std::string n = plat::Utf16ToUtf8(name, std::char_traits<WCHAR>::length(name));
  return CreateEventImpl(manualReset, initialState, n.c_str());
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) { return OpenNamed(name, plat::KernelType::Event); }

BOOL SetEvent(HANDLE event) {
  auto ev = Lookup<EventObject>(event, plat::KernelType::Event);
  if (!ev) return FALSE;
  std::lock_guard lk(WaitLock());
  ev->signalled_ = true;
  ev->KickLocked();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto ev = Lookup<EventObject>(event, plat::KernelType::Event);
  if (!ev) return FALSE;
  std::lock_guard lk(WaitLock());
  ev->CatchUpAndKickLocked();  // a boundary that passed was set before this reset
  ev->signalled_ = false;
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  auto ev = Lookup<EventObject>(event, plat::KernelType::Event);
  if (!ev) return FALSE;
  std::lock_guard lk(WaitLock());
  ev->CatchUpAndKickLocked();
  ev->signalled_ = true;
  ev->KickLocked();
  ev->signalled_ = false;
  return TRUE;
}

// ---- Mutexes ----

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  if (initialOwner) plat::detail::CurrentThreadObject();  // abandonment at thread end
  bool existed;
  bool elsewhere = false;
  auto obj = CreateNamed<MutexObject>(
      name, plat::KernelType::Mutex,
      [&]() -> std::shared_ptr<plat::KernelObject> {
        auto m = std::make_shared<MutexObject>();
        if (name != nullptr && name[0] != '\0') {
          // A name new to this process may be held by another one.
          m->machineLock_ = plat::machinelock::Take(NormalName(name));
          if (m->machineLock_ == -2) {
            elsewhere = true;
            return m;
          }
        }
        if (initialOwner) m->Acquire(plat::detail::CurrentTid());  // wait lock is held here
        return m;
      },
      &existed);
  if (elsewhere) {
    // The other process's mutex: a handle without ownership, and the name
    // stays free here so that a later create tries the lock again.
    std::lock_guard lk(WaitLock());
    Names().erase(NormalName(name));
    existed = true;
  }
  return Publish(std::move(obj), existed);
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) { return OpenNamed(name, plat::KernelType::Mutex); }

BOOL ReleaseMutex(HANDLE mutex) {
  auto m = Lookup<MutexObject>(mutex, plat::KernelType::Mutex);
  if (!m) return FALSE;
  std::lock_guard lk(WaitLock());
  if (m->owner_ != plat::detail::CurrentTid()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--m->count_ == 0) {
    m->Disown();
    m->KickLocked();
  }
  return TRUE;
}

// ---- Waits ----

DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return plat::wait::WaitForObjects(1, &h, FALSE, ms, nullptr); }

DWORD WaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  if (n == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  return plat::wait::WaitForObjects(n, handles, waitAll, ms, nullptr);
}
