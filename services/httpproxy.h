// A minimal HTTP proxy for local clients: one request per connection is
// forwarded to the origin it names and one answer relayed back; CONNECT
// opens a tunnel that relays bytes both ways until either side closes.
#pragma once
#include <plat/types.h>
#include <plat/winsock.h>

#include <memory>

struct ProxyListener;
// Listens on 127.0.0.1 at the port (0: one the system chooses) and starts
// the accept loop; null when the socket cannot be made, bound or listened on.
std::shared_ptr<ProxyListener> QORHTTPProxyInitialize(int port);
int QORHTTPProxyPort(const std::shared_ptr<ProxyListener>& proxy);
// Closes the listening socket; the accept loop ends by itself and
// connections under way finish on their own.
void QORHTTPProxyStop(const std::shared_ptr<ProxyListener>& proxy);
// Accept loops still running (tests and shutdown).
unsigned QORHTTPProxyRunning();

// The method (first word) and the origin host and port (the Host header, or
// the request target, its "scheme://" and path left out; port 80 unless
// named). 0 for an empty head. host and method hold 261 bytes.
BOOL QORHTTPProxyGetRequestInfo(const char* head, char* host, char* method, int* port);
// Every "Proxy-Connection:" of the head becomes "Connection:", in place.
// 0 when the head lacks its empty line.
BOOL QORHTTPProxyAdjustRequestMessage(char* head);
