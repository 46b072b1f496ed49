// Threads over pthreads: start, end, exit codes, cooperative suspension,
// priorities, names and sleeping.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <plat/errors.h>
#include <plat/testing/threads.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "wait_internal.h"

namespace {

using plat::detail::WaitLock;

// The object behind a thread handle. It is signalled once, by EndThread, and being reference
// counted it outlives the thread for as long as a handle or a caller holds it.
class ThreadObject final : public plat::SignalObject {
 public:
  ThreadObject() : SignalObject(plat::KernelType::Thread) {}
  DWORD tid = 0;                               // set before anyone sees the handle
  // Under the wait lock:
  DWORD exit_code = STILL_ACTIVE;
  // Once this is set the tid must not be used any more, because the kernel may give the number to
  // another thread.
  bool ended = false;
  int priority = THREAD_PRIORITY_NORMAL;
  // True only while a real-time level set here is in force, so that a return to normal touches
  // just the threads that were raised.
  bool realtime = false;
  // Nested suspend count. The thread stops itself at its next suspend point while this is above 0.
  uint32_t suspend = 0;
  // Points into the stack of the suspended thread and is set only while that thread is parked, so
  // it may be used only under the wait lock.
  plat::detail::ClockReg* suspend_reg = nullptr;
};

std::atomic<size_t> g_live_threads{0};

thread_local DWORD t_tid = 0;
thread_local std::shared_ptr<ThreadObject> t_self;
// Set by ExitThread. It tells the end guards to report t_exit_code instead of the code of a normal
// return.
thread_local bool t_exiting = false;
thread_local DWORD t_exit_code = 0;

// started: a thread CreateThread started, counted among the live threads.
// It leaves the count in the same step as its handle is signalled, so that
// no observer (a test waiting until every running thread waits on the
// clock) sees it gone while a waiter still waits for its end.
void EndThread(const std::shared_ptr<ThreadObject>& self, DWORD code, bool started = false) {
  // Done before the thread is signalled, so whoever wakes on its end comes after this step.
  plat::detail::AbandonMutexesOf(self->tid);
  std::lock_guard lk(WaitLock());
  if (started) g_live_threads.fetch_sub(1);
  // A second call keeps the first exit code and does not signal again.
  if (self->ended) return;
  self->exit_code = code;
  self->ended = true;
  self->SignalLocked();
}

// Ends threads the platform did not start (the main thread, std::thread) when
// they exit, once something has made a thread object for them.
struct AdoptedEnd {
  std::shared_ptr<ThreadObject> obj;
  ~AdoptedEnd() {
    // obj is empty in threads that StartThread made, since ThreadMain sets t_self directly; their
    // end is reported by StartedEnd.
    if (obj) EndThread(obj, t_exiting ? t_exit_code : 0);
  }
};
thread_local AdoptedEnd t_adopted;

// Does not create an object. Null means nobody has asked for this thread yet, so nobody can have
// suspended it either.
ThreadObject* SelfIfAny() { return t_self.get(); }

// Creates the object on first use for threads not started here. Storing it in t_adopted as well is
// what gets the end of such a thread reported.
std::shared_ptr<ThreadObject> Self() {
  if (!t_self) {
    auto obj = std::make_shared<ThreadObject>();
    obj->tid = plat::detail::CurrentTid();
    t_self = obj;
    t_adopted.obj = obj;
  }
  return t_self;
}

// The pseudo handle stands for whichever thread is calling and is not looked up. The returned
// reference keeps the object alive even if the handle is closed meanwhile.
std::shared_ptr<ThreadObject> ResolveThread(HANDLE h) {
  if (reinterpret_cast<uintptr_t>(h) == plat::kCurrentThreadPseudo) return Self();
  return plat::LookupHandleAs<ThreadObject>(h, plat::KernelType::Thread);
}

class ProcessSelf final : public plat::SignalObject {
 public:
  ProcessSelf() : SignalObject(plat::KernelType::Process) {}
};

// Handover from the creator to the new thread. It lives on the creator's stack and is gone once
// StartThread returns.
struct StartRecord {
  std::shared_ptr<ThreadObject> obj;
  LPTHREAD_START_ROUTINE fn = nullptr;
  void* arg = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
};

// Ends the thread when the start routine returns or unwinds (ExitThread).
struct StartedEnd {
  std::shared_ptr<ThreadObject> obj;
  DWORD code = 0;
  ~StartedEnd() {
    // Runs on a normal return and also while pthread_exit unwinds the stack, so both ways out
    // signal the handle and lower the live count.
    EndThread(obj, t_exiting ? t_exit_code : code, true);
    t_self.reset();
  }
};

void* ThreadMain(void* p) {
  auto* rec = static_cast<StartRecord*>(p);
  // Everything needed later is copied out before ready is set, because the creator may then return
  // and destroy the record.
  std::shared_ptr<ThreadObject> obj = rec->obj;
  LPTHREAD_START_ROUTINE fn = rec->fn;
  void* arg = rec->arg;
  obj->tid = plat::detail::CurrentTid();
  t_self = obj;
  {
    std::lock_guard lk(rec->m);
    rec->ready = true;
    // Notifying with the mutex held keeps the creator inside its wait until the lock is released.
    // Notifying after the release could touch a condition variable that no longer exists.
    rec->cv.notify_one();
  }
  // rec belongs to the creator from here on.
  StartedEnd end{obj};
  {
    // Comes after the handshake: a thread created suspended parks here, and its creator would
    // otherwise wait for it without end and never get the handle to resume it.
    std::unique_lock lk(WaitLock());
    plat::detail::SuspendPointLocked(lk);  // CREATE_SUSPENDED
  }
  end.code = fn(arg);
  return nullptr;
}

// Inserts the handle first, so a failed insert leaves no running thread behind. It returns only
// after the new thread has stored its tid.
HANDLE StartThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags, DWORD* tidOut) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = std::make_shared<ThreadObject>();
  if (flags & CREATE_SUSPENDED) obj->suspend = 1;
  HANDLE h = plat::InsertHandle(obj);
  if (!h) return nullptr;

  size_t stack = 8u << 20;
  if (stackSize) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Raises small requests to the system minimum and rounds up to whole pages. With pages of 4096
    // bytes and a lower minimum, 100000 becomes 25 pages, or 102400 bytes.
    stack = stackSize < static_cast<SIZE_T>(PTHREAD_STACK_MIN) ? PTHREAD_STACK_MIN : stackSize;
    stack = (stack + page - 1) / page * page;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Nothing joins these threads; their end is observed through the handle.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack);

  StartRecord rec;
  rec.obj = obj;
  rec.fn = start;
  rec.arg = param;
  // Counted before the start, because a short thread could otherwise finish and subtract itself
  // before it was added.
  g_live_threads.fetch_add(1);
  pthread_t pt;
  int rc = pthread_create(&pt, &attr, ThreadMain, &rec);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    g_live_threads.fetch_sub(1);
    CloseHandle(h);
    // Set after CloseHandle, so that the reason for the failed start is the error the caller sees.
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : plat::WinErrorFromErrno(rc));
    return nullptr;
  }
  {
    std::unique_lock lk(rec.m);
    // The predicate covers a notification that came before the wait as well as a spurious wakeup.
    rec.cv.wait(lk, [&] { return rec.ready; });
  }
  if (tidOut) *tidOut = obj->tid;
  return h;
}

// Needs the wait lock and a thread that has not ended. Only the two highest priorities change the
// scheduling; the others are merely remembered and leave the thread at the normal policy.
void ApplyPriorityLocked(ThreadObject& t) {
  const bool wantRt = t.priority == THREAD_PRIORITY_HIGHEST || t.priority == THREAD_PRIORITY_TIME_CRITICAL;
  if (wantRt) {
    // The kernel decides what is permitted: RLIMIT_RTPRIO bounds an ordinary
    // process, CAP_SYS_NICE none. Low real-time levels are enough to run
    // ahead of every normal thread without competing with the kernel's own.
    const int want = t.priority == THREAD_PRIORITY_TIME_CRITICAL ? 10 : 5;
    auto fifo = [&t](int level) {
      sched_param sp{};
      sp.sched_priority = level;
      return syscall(SYS_sched_setscheduler, t.tid, SCHED_FIFO, &sp) == 0;
    };
    rlimit rl{};
    // When the wanted level is refused, the process limit is tried if it is lower: wanting 10
    // under a limit of 7 ends at 7. A limit of 0 permits no real-time level.
    if (fifo(want) || (getrlimit(RLIMIT_RTPRIO, &rl) == 0 && rl.rlim_cur > 0 &&
                       rl.rlim_cur < static_cast<rlim_t>(want) && fifo(static_cast<int>(rl.rlim_cur)))) {
      t.realtime = true;
      return;
    }
    // Refused: the thread stays at (or goes back to) normal priority, silently.
  }
  if (t.realtime) {
    sched_param sp{};
    sp.sched_priority = 0;
    syscall(SYS_sched_setscheduler, t.tid, SCHED_OTHER, &sp);
    t.realtime = false;
  }
}

}  // namespace

namespace plat::detail {

// Asks the kernel once per thread and caches the answer; 0 is never a thread id, so it can mean
// not yet known.
DWORD CurrentTid() {
  if (!t_tid) t_tid = static_cast<DWORD>(syscall(SYS_gettid));
  return t_tid;
}

std::shared_ptr<KernelObject> CurrentThreadObject() { return Self(); }

std::shared_ptr<KernelObject> CurrentProcessObject() {
  // Never deleted, so the object remains usable during static destruction.
  static auto* p = new std::shared_ptr<KernelObject>(std::make_shared<ProcessSelf>());
  return *p;
}

// The only place where a suspended thread stops, so suspension takes effect when the thread gets
// here and not at once. The caller holds the wait lock through lk.
void SuspendPointLocked(std::unique_lock<std::mutex>& lk) {
  ThreadObject* self = SelfIfAny();
  if (!self || self->suspend == 0) return;
  ClockReg r;
  // Registered without a deadline: only a resume ends this pause. The loop rechecks the count, as
  // the thread may be suspended again before it runs.
  RegisterClock(&r, clock::kNever, true);
  self->suspend_reg = &r;
  while (self->suspend > 0) ParkLocked(lk, &r);
  // Cleared under the lock before r goes out of scope, so ResumeThread cannot wake a registration
  // that is gone.
  self->suspend_reg = nullptr;
  UnregisterClock(&r);
}

}  // namespace plat::detail

namespace plat::testing {
// Covers only threads begun by StartThread, not the main thread or others that were adopted.
size_t ThreadCount() { return g_live_threads.load(); }
}  // namespace plat::testing

namespace plat {

void SetThreadName(const char* name) {
  // Linux allows 15 characters and a terminator. Longer names are cut here, because
  // pthread_setname_np would refuse them.
  char buf[16];
  snprintf(buf, sizeof buf, "%s", name ? name : "");
  pthread_setname_np(pthread_self(), buf);
}

void SetThreadName(DWORD threadId, const char* name) {
  // The id -1 means the calling thread.
  if (threadId == static_cast<DWORD>(-1) || threadId == detail::CurrentTid()) {
    SetThreadName(name);
    return;
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%u/comm", threadId);
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[16];
  int n = snprintf(buf, sizeof buf, "%s", name ? name : "");
  // snprintf returns the length before cutting: a name of 20 characters gives 20 although buf
  // holds only 15.
  if (n > 15) n = 15;
  if (write(fd, buf, static_cast<size_t>(n)) < 0) {
    // a thread that ended meanwhile keeps no name
  }
  close(fd);
}

namespace thread {
void SuspendPoint() {
  std::unique_lock lk(WaitLock());
  detail::SuspendPointLocked(lk);
}
}  // namespace thread

}  // namespace plat

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                    LPDWORD threadId) {
  return StartThread(stackSize, start, param, flags, threadId);
}

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned (*start)(void*), void* arg, unsigned flags,
                         unsigned* threadId) {
  // threadId is filled in only on success. On failure the result is 0.
  DWORD tid = 0;
  HANDLE h = StartThread(stackSize, start, arg, flags, &tid);
  if (h && threadId) *threadId = tid;
  return reinterpret_cast<uintptr_t>(h);
}

void ExitThread(DWORD exitCode) {
  // Both values must be set before pthread_exit, since the destructors it runs read them. Objects
  // on the thread's stack are destroyed on the way out.
  t_exiting = true;
  t_exit_code = exitCode;
  pthread_exit(nullptr);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  auto t = ResolveThread(thread);
  if (!t) return FALSE;
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard lk(WaitLock());
  *exitCode = t->ended ? t->exit_code : STILL_ACTIVE;
  return TRUE;
}

// Always refused. A thread ends by returning from its start routine or by calling ExitThread.
BOOL TerminateThread(HANDLE, DWORD) {
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

DWORD GetCurrentThreadId() { return plat::detail::CurrentTid(); }
HANDLE GetCurrentThread() { return reinterpret_cast<HANDLE>(plat::kCurrentThreadPseudo); }
HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(plat::kCurrentProcessPseudo); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL SetThreadPriority(HANDLE thread, int priority) {
  switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  auto t = ResolveThread(thread);
  if (!t) return FALSE;
  plat::LastErrorKeeper keep;
  std::lock_guard lk(WaitLock());
  // Stored even if the kernel refuses the real-time level, so GetThreadPriority reports what was
  // asked for.
  t->priority = priority;
  if (!t->ended) ApplyPriorityLocked(*t);  // the tid is valid until the thread is marked ended
  return TRUE;
}

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
  auto t = ResolveThread(thread);
  if (!t) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  // Bits beyond the online processors are ignored: with four online, 0x13 acts as 0x3, while 0xF0
  // selects nothing and is refused.
  unsigned limit = online > 0 && online < 64 ? static_cast<unsigned>(online) : 64u;
  for (unsigned bit = 0; bit < limit; ++bit)
    if (mask & (DWORD_PTR{1} << bit)) CPU_SET(bit, &set);
  if (CPU_COUNT(&set) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lk(WaitLock());
  // Checked under the lock that EndThread also takes, so the tid still belongs to this thread
  // during the calls below.
  if (t->ended) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  cpu_set_t old;
  CPU_ZERO(&old);
  if (sched_getaffinity(static_cast<pid_t>(t->tid), sizeof old, &old) != 0 ||
      sched_setaffinity(static_cast<pid_t>(t->tid), sizeof set, &set) != 0) {
    SetLastError(plat::WinErrorFromErrno(errno));
    return 0;
  }
  DWORD_PTR previous = 0;
  for (unsigned bit = 0; bit < 64; ++bit)
    if (CPU_ISSET(bit, &old)) previous |= DWORD_PTR{1} << bit;
  return previous;
}

int GetThreadPriority(HANDLE thread) {
  auto t = ResolveThread(thread);
  if (!t) return THREAD_PRIORITY_ERROR_RETURN;
  std::lock_guard lk(WaitLock());
  return t->priority;
}

// Returns the previous count. Another thread is only marked and may run on for a while; the
// calling thread parks right here and returns after it has been resumed.
DWORD SuspendThread(HANDLE thread) {
  auto t = ResolveThread(thread);
  if (!t) return static_cast<DWORD>(-1);
  std::unique_lock lk(WaitLock());
  DWORD old = t->suspend++;
  if (t.get() == SelfIfAny()) plat::detail::SuspendPointLocked(lk);
  return old;
}

DWORD ResumeThread(HANDLE thread) {
  auto t = ResolveThread(thread);
  if (!t) return static_cast<DWORD>(-1);
  std::lock_guard lk(WaitLock());
  DWORD old = t->suspend;
  // Only the step from 1 to 0 wakes the thread. If it has not parked yet there is no registration,
  // and it will find the count at 0 and carry on.
  if (old > 0 && --t->suspend == 0 && t->suspend_reg) plat::detail::WakeLocked(t->suspend_reg);
  return old;
}

void Sleep(DWORD ms) {
  // Every sleep is also a suspend point, even one of 0 milliseconds.
  plat::thread::SuspendPoint();
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms != INFINITE && plat::detail::VirtualSleepAdvances()) {
    // Widened before multiplying, because 5000 ms is already 5000000000 ns and exceeds 32 bits. An
    // infinite sleep never takes this path.
    plat::detail::VirtualAdvanceBy(static_cast<uint64_t>(ms) * 1000000);
    return;
  }
  plat::clock::SleepUntil(plat::clock::DeadlineAfterMs(ms));
}

// The alertable flag is ignored, so the result is 0 every time.
DWORD SleepEx(DWORD ms, BOOL) {
  Sleep(ms);
  return 0;
}
