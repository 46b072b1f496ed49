// Socket helpers: send and receive loops with a small retry policy, closing
// with logging, time-outs, switching a socket between blocking and
// window-message mode, the search for a free UDP port, IPv4 host resolution
// with a process-wide cache, overlapped sends and receives with a time-out,
// and the reading of one HTTP message from a connected socket.
#pragma once
#include <plat/types.h>
#include <plat/winsock.h>

// Receive and send flags.
constexpr DWORD SOCKIO_RETURN_PARTIAL = 1;   // return after one receive
constexpr DWORD SOCKIO_RETRY_WOULDBLOCK = 2; // repeat after 1 ms on 10035
constexpr DWORD SOCKIO_RETRY_TIMEOUT = 8;    // repeat at once on 10060

// 0 when everything was sent, else 65535 with the socket error kept as the last error.
int SendBuffer(SOCKET s, const char* data, int length, DWORD flags);
int SendToBuffer(SOCKET s, int length, const char* data, const sockaddr_in* to);
// 0 or the socket error; 10101 when the peer closed. amount: wanted in, received out.
int ReceiveBuffer(SOCKET s, char* buffer, int* amount, DWORD flags);
// 0 or the socket error. size: buffer size in, datagram length out.
int ReceiveFromBuffer(int* size, SOCKET s, char* buffer, DWORD flags, sockaddr* from, int* fromLength);
// Overlapped send of the whole descriptor through the record's event (the
// caller made it); each piece waits at most 30 s. 0, or the socket error
// after the I/O was cancelled. The descriptor is advanced in place.
int WSASendBuffer(SOCKET s, WSABUF* buffer, OVERLAPPED* overlapped);
// One overlapped receive into the descriptor, waiting at most 30 s: 0 with
// the bytes added to *received and the descriptor advanced past them;
// 10101 when the peer closed, 10060 on time-out, else the socket error.
int RecvOverlappedTimeout(WSABUF* buffer, DWORD* received, SOCKET s, OVERLAPPED* overlapped);
// Errors that mean the connection is gone.
bool IsSocketDisconnectError(int error);
// The connected peer's IPv4 address (network order), 0 on error.
DWORD GetPeerAddress(SOCKET s);
// One line of at most 79 bytes ended by a line feed, read a byte at a time
// into an 80-byte buffer (zero-filled first); 0 on an error, a close, or 79
// bytes without a line feed.
BOOL SocketReadLine(char* buffer, SOCKET s);

int SetSocketTimeOut(SOCKET s, DWORD ms);
// 10 s time-outs and a 60 s linger, for outgoing connections.
int InitializeSocket(SOCKET s);
// Non-blocking mode on and off; both answer 1.
int DisableBlockSocket(SOCKET s);
int EnableBlockSocket(SOCKET s);
// The window and registered message that asynchronous SIP sockets report to.
void SetAsyncSocketWindow(HWND window, UINT message);
HWND GetAsyncSocketWindow();
UINT GetAsyncSocketMessage();
// Read and close events (mask 33) to the socket window.
int EnableAsyncSocket(SOCKET s);
// No more messages, and back to blocking mode; nothing when window is null.
int DisableAsyncSocket(HWND window, SOCKET s);
// Shuts down and closes; the variable becomes INVALID_SOCKET. 10038 when it held none.
int CloseSocketExt(SOCKET* s);

// A free UDP port in [start, end] (start 0: any port the system gives, up to
// 65534), even when asked; 0 when none. The port is only tested.
int UDPGetValidListenPort(int start, int end, bool even);

// IPv4 address (network order) of host (null: this host), all ones on
// failure. host may end in ":port"; port, when given, receives the
// effective port (its own non-zero value or 5060 unless the text names one).
DWORD GetHostIP(int* port, const char* host, bool cache);
// Empties the host-address cache (address changes).
void ClearHostIPCache();
// Names held in the host-address cache.
size_t HostIPCacheSize();

// Reads one HTTP message: the head up to and with its empty line into a new
// heap text, and Content-Length body bytes into a new heap buffer (null
// without a body). 1, or 0 with the outputs zero. A head over
// kHTTPMaxHeadBytes, or a Content-Length that is not plain decimal or is
// above the body limit, fails before anything is allocated for the body.
constexpr DWORD kHTTPMaxHeadBytes = 64 * 1024;
BOOL ReadHTTPMessage(SOCKET s, char** head, char** body, int* bodyLength);
// The largest body ReadHTTPMessage accepts (default 256 MiB); returns the old value.
DWORD SetHTTPMessageBodyLimit(DWORD bytes);
DWORD GetHTTPMessageBodyLimit();
