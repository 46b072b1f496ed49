// Sockets of the SIP user agent and the process-wide connection list through
// which incoming data is routed to the transaction that owns each socket.
#pragma once
#include <plat/winsock.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sip/sip_transaction.h"

constexpr long kSIPEventRead = 1;
constexpr long kSIPEventAccept = 8;
constexpr long kSIPEventClose = 32;
constexpr long kSIPMaskStream = kSIPEventRead | kSIPEventClose;                     // 33
constexpr long kSIPMaskListen = kSIPEventRead | kSIPEventAccept | kSIPEventClose;  // 41

// One socket; the last release shuts it down and closes it unless it was
// closed through the connection list already.
struct SIPSOCKET {
  explicit SIPSOCKET(SOCKET s);
  ~SIPSOCKET();
  SIPSOCKET(const SIPSOCKET&) = delete;
  SIPSOCKET& operator=(const SIPSOCKET&) = delete;
  // Closes the OS socket once; later calls and the destructor do nothing.
  void Close();
  bool IsClosed() const { return closed.load(); }

  SOCKET socket;
  std::mutex lock;  // held by every send on the socket
  std::atomic<DWORD> LastKeepAliveTick{0};
  std::atomic<DWORD> LastReceiveTick{0};
  std::atomic<bool> closed{false};
};
using SIPSocketHandle = std::shared_ptr<SIPSOCKET>;
LONG SIPLiveSockets();

struct SIPConnection {
  long EventMask;
  SIPSocketHandle Socket;
  DWORD Address;  // network order
  int Port;       // host order
};

SIPSocketHandle SIPCreateSocket(const SIPHandle& t);
bool SIPBindSocketToAddrAny(int port, const SIPSocketHandle& s);
bool SIPGetListenetSocketLocalInfo(const SIPSocketHandle& s, const SIPHandle& t, DWORD* address, int* port);
void SIPSetListenerLocalAddress(DWORD address, int port, const SIPHandle& t);
int SIPListenerAcceptConnections(DWORD address, int port, const SIPHandle& t, const SIPSocketHandle& s);
bool SIPListenerListenMessages(DWORD address, int port, const SIPHandle& t, const SIPSocketHandle& s, long mask);
void SIPListenerAcceptTCP(SOCKET listening);
// A connection closed: its socket's entry leaves the list, under the list's lock.
void SIPConnectionListRemove(SOCKET s);
bool SIPCloseAllConnectionsRelated(SOCKET s);
bool SIPCloseSocketConnections(const SIPSocketHandle& s);
int SIPSignalToClose(const SIPHandle& t);
// Re-reads the local address facing the proxy of a registered account; true
// (and the account told) when it changed.
bool SIPUpdateConnection(const SIPHandle& t);
int SIPCloseRootRelatedConnections(const SIPHandle& root);
SIPSocketHandle SIPGetConnectionSocket(bool listening, const SIPHandle& t);
SIPSocketHandle SIPFindConnectionSocket(DWORD address, int port, const SIPHandle& t);
SIPHandle SIPFindConnectionTransaction(const std::string& identity);
std::string SIPGetConnectionUserAndDomain(const SIPHandle& t, const SIPHandle& fallback);
SIPHandle SIPGetRootTransaction(const SIPHandle& t);
std::string SIPGetRegistrarHost(const SIPHandle& t);
// The owner and socket of a listed socket (empty when it is not listed).
bool SIPLookupConnection(SOCKET s, SIPHandle* owner, SIPSocketHandle* socket, SIPConnection* copy = nullptr);
int SIPConnectionCount();
// Fills the transport's entries of the service hook tables.
void SIPInstallTransportHooks();
