// Events, mutexes and waits.
//
// One process-wide wait lock guards object states and waiter lists; a wait
// that cannot be satisfied at once parks on a futex of its own and is handed
// its result by the thread that signals. Finite time-outs are measured on the
// platform clock, so the virtual clock ends them. The waitable objects and the
// wait core are platform-internal (platform/base/kernel_internal.h).
#pragma once
#include <plat/handles.h>
#include <plat/types.h>

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64u

#define SYNCHRONIZE 0x00100000u
#define EVENT_MODIFY_STATE 0x00000002u
#define EVENT_ALL_ACCESS 0x001F0003u
#define MUTEX_MODIFY_STATE 0x00000001u
#define MUTEX_ALL_ACCESS 0x001F0001u

// A name that exists returns a handle to the same event with error 183 and
// ignores the other arguments (otherwise the last error is 0); a name held by
// a mutex fails with 6. Names are process-local; "Local\" and "Global\"
// prefixes name the same object as the bare name.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
// Unknown name: NULL with 2; a mutex of that name: NULL with 6. Access is not enforced.
HANDLE OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
// As on Windows; a bad or non-event handle fails with 6.
BOOL SetEvent(HANDLE event);
// As on Windows; a bad or non-event handle fails with 6.
BOOL ResetEvent(HANDLE event);
// Releases the current waiters (all, or one for auto-reset) and leaves the
// event reset: a pulse with no waiter is lost.
BOOL PulseEvent(HANDLE event);

// Recursive ownership. An existing name returns a handle with 183 and no
// ownership. A name exists machine-wide (for this user) while some process
// holds a mutex of that name: another process gets a handle with 183 whose
// waits work only inside that process. The holder's death frees the name.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES sa, BOOL initialOwner, LPCSTR name);
// Unknown name: NULL with 2; an event of that name: NULL with 6. Access is not enforced.
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
// Release by a thread that does not own it fails with 288. A thread that ends
// while owning a mutex abandons it: the next wait gets WAIT_ABANDONED.
BOOL ReleaseMutex(HANDLE mutex);

// Waitable: events, mutexes, threads, processes. A time-out of 0 polls;
// INFINITE never times out. A bad handle gives WAIT_FAILED with 6.
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
// n must be 1..64 (else WAIT_FAILED with 87). Wait-any returns the lowest
// signalled index; wait-all takes every object at once; the same object twice
// in a wait-all fails with 87.
DWORD WaitForMultipleObjects(DWORD n, const HANDLE* handles, BOOL waitAll, DWORD ms);

namespace plat {
namespace wait {
class PeriodSignal;
}
// Sets an event at every period boundary on the platform clock, as a periodic
// timer with TIME_CALLBACK_EVENT_SET would, but without a timer thread: the
// event's waiters sleep until the next boundary and apply it themselves (one
// wake-up per boundary instead of two). Boundaries that pass with nobody
// waiting leave the event set; those missed by more than a period collapse
// into one set.
class EventPeriod {
 public:
  EventPeriod();
  ~EventPeriod();
  EventPeriod(const EventPeriod&) = delete;
  EventPeriod& operator=(const EventPeriod&) = delete;
  // (Re)starts with the first boundary one period from now. FALSE with 6 when
  // the handle is not an event, 87 for a period of 0.
  BOOL Start(HANDLE event, DWORD periodMs);
  void Stop();

 private:
  wait::PeriodSignal* signal_;
};
}  // namespace plat
