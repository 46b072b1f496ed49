// The overlapped-operation header shared by files, pipes and sockets.
#pragma once
#include <plat/types.h>

struct OVERLAPPED {
  ULONG_PTR Internal;      // status: STATUS_PENDING while in progress, else the result
  ULONG_PTR InternalHigh;  // bytes transferred
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

#define STATUS_PENDING 0x00000103u
// The status is published last, with release order, by the thread that
// completes the operation, so a poller that sees it done also sees the
// data and the byte count.
#define HasOverlappedIoCompleted(o) (__atomic_load_n(&(o)->Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING)

// A new completion port (file = INVALID_HANDLE_VALUE, existing = null). Files
// cannot be associated here; sockets use ws::CreateIoCompletionPort.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD threads);
// Waits up to ms on the platform clock for the oldest packet of the port.
// Time-out: FALSE, *overlapped null, last error WAIT_TIMEOUT (258). A failed
// operation: FALSE with *overlapped set and the operation's error as last error.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped, DWORD ms);
// Queues a packet of the caller's own; it shares the FIFO with I/O completions.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped);
