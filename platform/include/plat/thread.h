// Threads, sleeping, the current thread and process.
//
// A thread handle is a kernel object that is signalled when the thread ends;
// closing it neither stops nor detaches anything visible. Each thread has its
// own last error, rand state, suspend count and name.
#pragma once
#include <plat/handles.h>
#include <plat/types.h>

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID param);

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// Stack size 0 means 8 MB; other sizes are rounded up to the pthread minimum.
// CREATE_SUSPENDED holds the start until ResumeThread. Security attributes
// are ignored. The thread id is the kernel thread id (gettid).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId);
// Same as CreateThread; returns the handle, 0 on failure.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* arg, unsigned flags,
                         unsigned* threadId);
// Ends the calling thread by unwinding its stack (destructors run).
[[noreturn]] void ExitThread(DWORD exitCode);
// STILL_ACTIVE (259) while the thread runs.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// No safe equivalent: FALSE with 50.
BOOL TerminateThread(HANDLE thread, DWORD exitCode);

// The kernel thread id (gettid), cached per thread.
DWORD GetCurrentThreadId();
// Pseudo-handle -2.
HANDLE GetCurrentThread();
// Pseudo-handle -1.
HANDLE GetCurrentProcess();
// getpid().
DWORD GetCurrentProcessId();

// Levels -15, -2..2 and 15 are stored and returned by GetThreadPriority
// (others fail with 87); 2 and 15 try SCHED_FIFO (levels 5 and 10, or what
// RLIMIT_RTPRIO allows) and stay at normal priority silently where the
// kernel refuses it.
BOOL SetThreadPriority(HANDLE thread, int priority);
// The stored level; THREAD_PRIORITY_ERROR_RETURN with 6 for a bad handle.
int GetThreadPriority(HANDLE thread);

// Binds the thread to the processors of mask (bit n = processor n, the
// first 64) and returns the previous mask; 0 with 87 when the mask names no
// online processor.
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);

// Windows counts, returning the previous count. Suspension is cooperative:
// the target parks at its next platform wait or sleep (or at its start)
// until the count is 0 again; a thread suspending itself parks at once.
DWORD SuspendThread(HANDLE thread);
// (DWORD)-1 with 6 for a bad handle, as SuspendThread.
DWORD ResumeThread(HANDLE thread);

// Sleep(0) yields; other times wait on the platform clock.
void Sleep(DWORD ms);
// Same as Sleep (no APCs here); returns 0.
DWORD SleepEx(DWORD ms, BOOL alertable);

namespace plat {
// Names the calling thread (pthread_setname_np, cut to 15 bytes).
void SetThreadName(const char* name);
// Names another thread of this process by id; (DWORD)-1 is the caller.
void SetThreadName(DWORD threadId, const char* name);
namespace thread {
// A suspension point for platform code that blocks outside the wait
// functions (message retrieval): parks while the caller's suspend count is above 0.
void SuspendPoint();
}  // namespace thread
}  // namespace plat
