// Socket helpers: send and receive loops with a small retry policy, closing
// with logging, time-outs, switching a socket between blocking and
// window-message mode, and IPv4 host resolution with a process-wide cache.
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
int SetSocketTimeOut(SOCKET s, DWORD ms);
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
// IPv4 address (network order) of host (null: this host), all ones on failure.
// port receives the port when host carries ":port" (default 5060).
DWORD GetHostIP(int* port, const char* host, bool cache);
// Empties the host-address cache (address changes).
void ClearHostIPCache();
