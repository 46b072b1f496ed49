// Named pipes "\\.\pipe\<name>" as SOCK_SEQPACKET Unix sockets in the per-user
// object folder (mode 0700). Both ends check that the peer runs as the same
// user (SO_PEERCRED); a foreign peer is refused with 5.
#pragma once
#include <plat/handles.h>
#include <plat/types.h>

struct OVERLAPPED;

#define PIPE_ACCESS_INBOUND 0x00000001u
#define PIPE_ACCESS_OUTBOUND 0x00000002u
#define PIPE_ACCESS_DUPLEX 0x00000003u
#define PIPE_TYPE_BYTE 0x00000000u
#define PIPE_TYPE_MESSAGE 0x00000004u
#define PIPE_READMODE_BYTE 0x00000000u
#define PIPE_READMODE_MESSAGE 0x00000002u
#define PIPE_WAIT 0x00000000u
#define PIPE_UNLIMITED_INSTANCES 255u
#define NMPWAIT_USE_DEFAULT_WAIT 0x00000000u
#define NMPWAIT_WAIT_FOREVER 0xFFFFFFFFu

// Message pipes only (a byte-type request is served as message type). A name
// served by another live process fails with 231; so does a name whose
// instances in this process are all made. A leftover socket of a dead server
// is replaced. Security attributes are ignored: the folder is per user.
HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, SECURITY_ATTRIBUTES* sa);
// Blocks until a client arrives (overlapped must be null, else 87).
BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped);
// Drops the client; its next read fails with 109 and its write with 232.
BOOL DisconnectNamedPipe(HANDLE pipe);
// FALSE with 2 when no live server serves the name. Otherwise waits a short
// moment (at most 10 ms of the time-out, platform clock) and returns TRUE: a
// free instance shows only on the next open, which callers retry.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeOut);
// Message read mode is the only mode; collection count and time-out must be null.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount, LPDWORD collectDataTimeout);

namespace plat::pipe {

// True for "\\.\pipe\..." (either slash direction).
bool IsPipePath(const char* path);
// Client open, what CreateFileA(path, ..., OPEN_EXISTING) means for a pipe
// path: no server 2; every instance busy 231; a peer of another user 5.
HANDLE OpenClient(const char* path, DWORD access);
// One call is one message. Peer gone: 232.
BOOL Write(HANDLE pipe, const void* buffer, DWORD size, DWORD* written);
// At most one message; a longer message fills the buffer, fails with 234 and
// the rest comes with the next reads. Peer gone: 109.
BOOL Read(HANDLE pipe, void* buffer, DWORD size, DWORD* read);
// True when h is a pipe handle (server or client end).
bool IsPipeHandle(HANDLE h);

}  // namespace plat::pipe
