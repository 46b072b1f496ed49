// Windows Sockets face: a socket table with ids that are never reused, the
// calls in namespace ws (found by argument-dependent lookup through SOCKET),
// Windows error numbers, blocking calls timed on the platform clock and
// WSAAsyncSelect served by one reactor thread.
//
// Address structures and the AF_/SOCK_/IPPROTO_/SOL_/SO_/IP_/MSG_ names are
// the system's own: callers use names, never numbers.
#pragma once
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <plat/overlapped.h>
#include <plat/types.h>

#include <cstdint>

namespace ws {

enum class SOCKET : uintptr_t {};
constexpr SOCKET INVALID_SOCKET = static_cast<SOCKET>(~uintptr_t{0});
constexpr int SOCKET_ERROR = -1;
inline uintptr_t SocketNumber(SOCKET s) { return static_cast<uintptr_t>(s); }

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};

constexpr int FD_SETSIZE_WS = 64;
struct fd_set {
  unsigned fd_count;
  SOCKET fd_array[FD_SETSIZE_WS];
};
struct timeval_ws {
  long tv_sec;
  long tv_usec;
};

int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen);
int connect(SOCKET s, const sockaddr* name, int namelen);
int send(SOCKET s, const char* buf, int len, int flags);
int recv(SOCKET s, char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
int shutdown(SOCKET s, int how);
int closesocket(SOCKET s);
int getsockname(SOCKET s, sockaddr* name, int* namelen);
int getpeername(SOCKET s, sockaddr* name, int* namelen);
// SO_RCVTIMEO/SO_SNDTIMEO take a DWORD of milliseconds; SO_SNDBUF/SO_RCVBUF
// of 0 are accepted and ignored.
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
// FIONBIO and FIONREAD.
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
// Readable, writable (also a completed connect) and except (a failed
// connect) sets; the time-out runs on the platform clock (null: none).
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval_ws* timeout);
// Makes the socket non-blocking and has the reactor post msg to hwnd with
// wParam = socket and lParam = event | error << 16. A mask of 0 stops it.
int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long events);


// Overlapped sockets on completion ports.
struct WSABUF {
  ULONG len;
  char* buf;
};
using LPWSABUF = WSABUF*;
using WSAOVERLAPPED = OVERLAPPED;
using LPWSAOVERLAPPED = OVERLAPPED*;
using LPWSAOVERLAPPED_COMPLETION_ROUTINE = void (*)(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped,
                                                    DWORD flags);
using GROUP = unsigned int;

struct WSAPROTOCOL_INFOA {
  DWORD dwServiceFlags1;
  DWORD dwServiceFlags2;
  DWORD dwServiceFlags3;
  DWORD dwServiceFlags4;
  DWORD dwProviderFlags;
  DWORD dwCatalogEntryId;
  int iVersion;
  int iAddressFamily;
  int iMaxSockAddr;
  int iMinSockAddr;
  int iSocketType;
  int iProtocol;
  int iProtocolMaxOffset;
  int iNetworkByteOrder;
  int iSecurityScheme;
  DWORD dwMessageSize;
  DWORD dwProviderReserved;
  char szProtocol[256];
};

// Associates the socket with a port and key (null port: a new port). A
// socket belongs to one port for its life; a second association fails with 87.
HANDLE CreateIoCompletionPort(SOCKET s, HANDLE existing, ULONG_PTR key, DWORD threads);
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: an overlapped operation that
// succeeds at once (returns 0) queues no completion; the caller finishes it.
// FILE_SKIP_SET_EVENT_ON_HANDLE is accepted (sockets have no handle event).
BOOL SetFileCompletionNotificationModes(SOCKET s, UCHAR flags);
// With an overlapped record the receive always pends (SOCKET_ERROR, 997) and
// completes on the socket's port once a datagram arrives; a datagram longer
// than the buffers completes with WSAEMSGSIZE and the buffers' size, nothing
// written beyond them. Without one it is a plain receive.
int WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags, sockaddr* from,
                int* fromlen, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// Sends at once (0, the bytes in *sent) and, with an overlapped record, still
// queues its completion unless the socket skips completions on success; a
// failure returns SOCKET_ERROR and queues nothing.
int WSASendTo(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags, const sockaddr* to, int tolen,
              LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// Stream sockets: with an overlapped record a receive that finds bytes (or
// the peer's close: 0 bytes) completes at once (0); otherwise it pends
// (SOCKET_ERROR, 997) and completes once bytes arrive, with WSAEDISCON and
// 0 bytes after a graceful close; completion sets the record's event and
// queues on the socket's port, if any. Datagram sockets go to WSARecvFrom.
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// Stream sockets: one buffer; what the socket takes at once completes at
// once (0, part of the buffer possibly); with the socket's buffer full the
// send pends (997) until the peer takes bytes. Datagrams go to WSASendTo.
int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// WSA_IO_INCOMPLETE (996) while pending unless wait; FALSE with the
// operation's error as last error for a failed one.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, DWORD* transferred, BOOL wait, DWORD* flags);
// Manual-reset events; the wait runs on the platform clock.
HANDLE WSACreateEvent();
BOOL WSACloseEvent(HANDLE event);
BOOL WSASetEvent(HANDLE event);
BOOL WSAResetEvent(HANDLE event);
DWORD WSAWaitForMultipleEvents(DWORD count, const HANDLE* events, BOOL waitAll, DWORD ms, BOOL alertable);
// No condition function (WSAEOPNOTSUPP otherwise): a plain accept.
SOCKET WSAAccept(SOCKET s, sockaddr* addr, int* addrlen, void* condition, DWORD_PTR data);
// No caller data and no quality of service (WSAEOPNOTSUPP otherwise).
int WSAConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF callerData, LPWSABUF calleeData, void* sqos,
               void* gqos);
// Completes every pending operation of the socket with 995 before returning.
BOOL CancelIo(SOCKET s);
SOCKET WSASocketA(int af, int type, int protocol, WSAPROTOCOL_INFOA* info, GROUP group, DWORD flags);
// UDP and TCP over IPv4 and IPv6; the UDP entries are QoS-capable.
int WSAEnumProtocolsA(int* protocols, WSAPROTOCOL_INFOA* buffer, DWORD* length);
// SIO_SET_QOS takes a QOS record (plat/traffic.h) and applies the service
// type of its SendingFlowspec to a UDP socket as the IP_TOS byte and the
// socket priority the system's packet scheduler would give it (best effort
// 0/0, controlled load DSCP 24/priority 4, guaranteed 40/5, network control
// 48/7); SERVICETYPE_NOCHANGE changes nothing. A type naming no marking is
// WSAEINVAL, a refused marking WSAEACCES, a TCP socket WSAEOPNOTSUPP. No
// signalling happens and the rates are not enforced.
int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned,
             LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine);
// "a.b.c.d:port" and "[v6]:port"; without a port, the address alone.
int WSAAddressToStringA(const sockaddr* address, DWORD length, WSAPROTOCOL_INFOA* info, char* text,
                        DWORD* textLength);
// The forms WSAAddressToStringA writes, for the family asked; WSAEINVAL when
// the text is not an address of that family.
int WSAStringToAddressA(const char* text, int family, WSAPROTOCOL_INFOA* info, sockaddr* address, int* length);

// Names.
unsigned long inet_addr(const char* text);
// Thread-local text.
char* inet_ntoa(in_addr address);
int gethostname(char* name, int namelen);
// Thread-local result; WSAHOST_NOT_FOUND or WSANO_DATA on failure.
hostent* gethostbyname(const char* name);
// EAI_ failures are returned (and set as the last error) as WSA numbers.
int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
void freeaddrinfo(addrinfo* list);

inline bool FD_ISSET_WS(SOCKET s, const fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return true;
  return false;
}

}  // namespace ws

using ws::SOCKET;
using ws::WSADATA;
using ws::SOCKET_ERROR;
using ws::INVALID_SOCKET;
using ws::WSABUF;
using ws::LPWSABUF;
using ws::WSAPROTOCOL_INFOA;

#define FD_READ 0x01
#define FD_WRITE 0x02
#define FD_OOB 0x04
#define FD_ACCEPT 0x08
#define FD_CONNECT 0x10
#define FD_CLOSE 0x20
#define WSAGETSELECTEVENT(l) LOWORD(l)
#define WSAGETSELECTERROR(l) HIWORD(l)

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define WS_FD_ZERO(set) ((set)->fd_count = 0)
#define WS_FD_SET(s, set)                                                      \
  do {                                                                         \
    if ((set)->fd_count < ws::FD_SETSIZE_WS) (set)->fd_array[(set)->fd_count++] = (s); \
  } while (0)
#define WS_FD_ISSET(s, set) ws::FD_ISSET_WS((s), (set))

#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSANOTINITIALISED 10093
#define WSAEDISCON 10101
#define WSA_IO_PENDING 997
#define WSA_IO_INCOMPLETE 996
#define WSA_WAIT_EVENT_0 0u
#define WSA_WAIT_TIMEOUT 258u
#define WSA_WAIT_FAILED 0xFFFFFFFFu
#define WSA_INFINITE 0xFFFFFFFFu
#define FILE_SKIP_COMPLETION_PORT_ON_SUCCESS 0x1
#define FILE_SKIP_SET_EVENT_ON_HANDLE 0x2
#define WSA_FLAG_OVERLAPPED 0x01
#define XP1_QOS_SUPPORTED 0x00002000
#define SIO_SET_QOS 0x8800000Bu
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

namespace plat::net {
// Windows number of an errno value of a socket call (EINTR is never seen).
int WsaErrorFromErrno(int err);
// Sockets alive in the table, and sockets registered with the reactor.
unsigned LiveSockets();
unsigned ReactorSockets();
// Times the reactor thread woke with work since the process started.
uint64_t ReactorWakeups();
// True while QORHS_NET_LOOPBACK_ONLY=1: connect and sendto outside
// 127.0.0.0/8 and ::1 fail with WSAENETUNREACH, and names other than
// numeric ones, "localhost" and this host's own name are not resolved.
bool LoopbackOnly();
}  // namespace plat::net
