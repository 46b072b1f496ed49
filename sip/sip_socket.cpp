/*
 * Keeps the process-wide list of SIP sockets with the transaction each belongs to.
 * SIPListenerListenMessages directs a socket's events to the asynchronous socket window and enters
 * it under its number; a TCP connection accepted later enters with the owner of its listening
 * socket. Lookups copy entries out under the list lock and resolve owners and compare identities
 * after leaving it, since the identity test takes the transaction-list lock. Sockets are shared
 * handles, closed explicitly by the close functions or else by their last release. The last
 * functions close an account or call and detect a changed local address.
 */
#include "sip/sip_socket.h"

#include <plat/clock.h>

#include <map>
#include <plat/sync.h>

#include "core/log.h"
#include "services/sockhelp.h"
#include "sip/sip_events.h"
#include "sip/sip_headers.h"
#include "sip/sip_match.h"
#include "sip/sip_state.h"
#include "sip/sip_text.h"

namespace {

// Counts SIPSOCKET objects, not open sockets: one that was closed but is still referenced is
// included.
std::atomic<LONG> g_liveSockets{0};

// The owner is kept as a number, so the entry itself holds no handle to the transaction. Whoever
// resolves it with FromId must allow for an empty result.
struct Entry {
  DWORD owner;  // registry id of the owning transaction
  SIPConnection conn;
};

// The connection list: socket number to entry, under its own lock. The lock
// is never held while a transaction-list lock is taken.
// A named critical section, so the lock-order witness sees it.
class ListLock {
 public:
  ListLock() { plat::InitializeNamedCriticalSection(&cs_, "SIPConnectionList"); }
  // Lower-case names, because std::lock_guard calls lock and unlock.
  void lock() { EnterCriticalSection(&cs_); }
  void unlock() { LeaveCriticalSection(&cs_); }

 private:
  CRITICAL_SECTION cs_;
};
ListLock& ListMu() {
  // Allocated once and never freed, so the lock and the map outlast static destruction at exit.
  static auto* l = new ListLock();
  return *l;
}
std::map<uintptr_t, Entry>& List() {
  static auto* l = new std::map<uintptr_t, Entry>();
  return *l;
}

// Id 0 stands for no owner and gives an empty handle.
SIPHandle FromId(DWORD id) {
  SIPHandle h;
  if (id) h.AssignTemp(SharedHandleBase::FromRegistryId(id));
  return h;
}

DWORD IdOf(const SIPHandle& t) {
  SIPHandle copy = t;
  return copy.GetRegistryId();
}

// Takes the address in network byte order. Returning a std::string copies the text out of the
// buffer that inet_ntoa reuses.
std::string Dotted(DWORD a) {
  in_addr x;
  x.s_addr = a;
  return ws::inet_ntoa(x);
}

int Num(SOCKET s) { return static_cast<int>(ws::SocketNumber(s)); }

// Entries removed from the list are released after the lock is left: the last
// release of a socket closes it.
using Released = std::vector<SIPConnection>;

}  // namespace

SIPSOCKET::SIPSOCKET(SOCKET s) : socket(s) { ++g_liveSockets; }

SIPSOCKET::~SIPSOCKET() {
  Close();
  --g_liveSockets;
}

void SIPSOCKET::Close() {
  // The exchange lets one caller through, even when two threads close at once. A second close
  // could hit a new socket, since the system gives numbers out again.
  bool was = closed.exchange(true);
  if (was) return;
  // Closes through a copy, so the member keeps its number for later list lookups and log lines.
  SOCKET s = socket;
  CloseSocketExt(&s);
}

LONG SIPLiveSockets() { return g_liveSockets.load(); }

SIPHandle SIPGetRootTransaction(const SIPHandle& t) {
  SIPHandle h = t;
  while (h && h->basedOn) {
    // Copied first: basedOn lies inside the record that h holds, and assigning to h may release
    // that record while it is still being read.
    SIPHandle up = h->basedOn;
    h = up;
  }
  return h;
}

// The account's root transport decides the protocol: kind 2 gives TCP, anything else, or no
// transport at all, gives UDP. The socket comes back neither bound nor connected, and null means
// that it could not be made.
SIPSocketHandle SIPCreateSocket(const SIPHandle& t) {
  SIPTransportBlock* tb = t ? SIPGetRootTransport(t.get()) : nullptr;
  bool tcp = tb && tb->kind == 2;
  SOCKET s = ws::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, tcp ? IPPROTO_TCP : IPPROTO_UDP);
  if (s == INVALID_SOCKET) {
    LogPrint("SIPCreateSocket: [FAILED] Error: %d, HOST: %s:%d, LISTENER: %s:%d", ws::WSAGetLastError(),
             tb ? tb->proxyAddressText : "", tb ? tb->proxyPort : 0, tb ? tb->listenerAddress : "",
             tb ? tb->listenerPort : 0);
    return nullptr;
  }
  int one = 1;
  // The result is not checked, so a UDP socket, to which this option does not apply, goes on
  // unaffected.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  SetSocketTimeOut(s, 30000);
  LogPrint("SIPCreateSocket: SIP: %08X, Socket: %d", SIPWeakId(t), Num(s));
  return std::make_shared<SIPSOCKET>(s);
}

// Port 0 leaves the choice to the system; SIPGetListenetSocketLocalInfo reads the chosen port
// back.
bool SIPBindSocketToAddrAny(int port, const SIPSocketHandle& s) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (!s || bind(s->socket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    LogPrint("SIPBindSocketToAddrAny: [FAILED] Error: %d, Port: %d", ws::WSAGetLastError(), port);
    return false;
  }
  return true;
}

bool SIPGetListenetSocketLocalInfo(const SIPSocketHandle& s, const SIPHandle& t, DWORD* address, int* port) {
  *address = INADDR_NONE;
  *port = 0;
  SIPTransportBlock* tb = t ? SIPGetRootTransport(t.get()) : nullptr;
  if (!s || !tb) return false;
  // Connecting a UDP socket sends nothing; it makes the system choose a route, after which
  // getsockname tells the local address of that route.
  SOCKET probe = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (probe != INVALID_SOCKET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = tb->proxyAddress;
    to.sin_port = htons(static_cast<uint16_t>(tb->proxyPort));
    sockaddr_in local{};
    int len = sizeof local;
    if (connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      *address = local.sin_addr.s_addr;
      if (*address == 0) {
        LogPrint("SIPGetListenetSocketLocalInfo: [FAILED] #1...");
        *address = INADDR_NONE;
      }
    }
    closesocket(probe);
  }
  sockaddr_in own{};
  int len = sizeof own;
  bool ok = getsockname(s->socket, reinterpret_cast<sockaddr*>(&own), &len) == 0;
  // The probe gave no address, so the host's own address is taken instead; the call fails only if
  // that is missing too.
  if (ok && *address == INADDR_NONE) {
    LogPrint("SIPGetListenetSocketLocalInfo: [FAILED] #2...");
    *address = GetHostIP(nullptr, nullptr, true);
    ok = *address != INADDR_NONE;
  }
  if (!ok) {
    LogPrint("SIPGetListenetSocketLocalInfo: [FAILED] Error: %d, HOST: %s:%d, LISTENER: %s:%d", ws::WSAGetLastError(),
             tb->proxyAddressText, tb->proxyPort, tb->listenerAddress, tb->listenerPort);
    return false;
  }
  *port = ntohs(own.sin_port);
  LogPrint("SIPGetListenetSocketLocalInfo: SIP: %08X, Socket: %d - [OK] HOST: %s:%d, LISTENER: %s:%d", SIPWeakId(t),
           Num(s->socket), tb->proxyAddressText, tb->proxyPort, Dotted(*address).c_str(), *port);
  return true;
}

// Written to the root, whichever transaction of the account is passed. Transport and contact
// settings change together, so the announced contact matches the listener.
void SIPSetListenerLocalAddress(DWORD address, int port, const SIPHandle& t) {
  SIPHandle root = SIPGetRootTransaction(t);
  if (!root) return;
  SIPTransportBlock* tb = &root->transport;
  tb->listenerAddr = address;
  SIPCopy(tb->listenerAddress, Dotted(address));
  tb->listenerPort = port;
  SIPCopy(root->settings.contactAddress, tb->listenerAddress);
  root->settings.contactPort = port;
}

// TCP has to listen first and gets the listen mask; its connections receive the stream mask when
// accepted. UDP has no such step and takes the stream mask at once.
int SIPListenerAcceptConnections(DWORD address, int port, const SIPHandle& t, const SIPSocketHandle& s) {
  SIPTransportBlock* tb = SIPGetRootTransport(t.get());
  bool tcp = tb && tb->kind == 2;
  LogPrint("SIPListenerAcceptConnections: %s SIP: %08X, Socket: %d, %s:%d", tcp ? "TCP" : "UDP", SIPWeakId(t),
           Num(s->socket), tb ? tb->proxyAddressText : "", tb ? tb->proxyPort : 0);
  if (tcp && listen(s->socket, 0x7FFFFFFF) != 0) {
    LogPrint("SIPListenerAcceptConnections: [ERROR] SIP: %08X, Socket: %d, %s:%d, Error: %d", SIPWeakId(t),
             Num(s->socket), tb->proxyAddressText, tb->proxyPort, ws::WSAGetLastError());
    return 0;
  }
  SIPListenerListenMessages(address, port, t, s, tcp ? kSIPMaskListen : kSIPMaskStream);
  return 0;
}

bool SIPListenerListenMessages(DWORD address, int port, const SIPHandle& t, const SIPSocketHandle& s, long mask) {
  if (!s) return false;
  // Besides choosing the events, this call puts the socket into non-blocking mode.
  if (WSAAsyncSelect(s->socket, GetAsyncSocketWindow(), GetAsyncSocketMessage(), mask) != 0) {
    LogPrint("SIPListenerListenMessages: Error %d - SIP: %08X, Socket: %d, Event: %08X", ws::WSAGetLastError(),
             SIPWeakId(t), Num(s->socket), static_cast<unsigned>(mask));
    return false;
  }
  Entry e{IdOf(t), SIPConnection{mask, s, address, port}};
  Released old;
  int count;
  {
    std::lock_guard<ListLock> g(ListMu());
    auto it = List().find(ws::SocketNumber(s->socket));
    // A number already listed is replaced, for instance when its mask changes. The old entry moves
    // to a vector that outlives the lock, so a socket released with it is closed outside.
    if (it != List().end()) old.push_back(it->second.conn);
    List()[ws::SocketNumber(s->socket)] = e;
    count = static_cast<int>(List().size());
  }
  LogPrint("SIPListenerListenMessages: [OK] SIP: %08X, Socket: %d, Event: %08X, Remaining connections: %d",
           SIPWeakId(t), Num(s->socket), static_cast<unsigned>(mask), count);
  return true;
}

// True means that the number is listed; the owner may still come back empty when its id no longer
// resolves, so callers test it separately. The optional outputs are written only on success.
bool SIPLookupConnection(SOCKET s, SIPHandle* owner, SIPSocketHandle* socket, SIPConnection* copy) {
  DWORD id = 0;
  {
    std::lock_guard<ListLock> g(ListMu());
    auto it = List().find(ws::SocketNumber(s));
    if (it == List().end()) return false;
    id = it->second.owner;
    if (socket) *socket = it->second.conn.Socket;
    if (copy) *copy = it->second.conn;
  }
  if (owner) *owner = FromId(id);
  return true;
}

int SIPConnectionCount() {
  std::lock_guard<ListLock> g(ListMu());
  return static_cast<int>(List().size());
}

void SIPListenerAcceptTCP(SOCKET listening) {
  sockaddr_in peer{};
  int len = sizeof peer;
  SOCKET s = accept(listening, reinterpret_cast<sockaddr*>(&peer), &len);
  // The socket is non-blocking, so this also covers a connection that is gone by now.
  if (s == INVALID_SOCKET) return;
  SIPHandle owner;
  if (SIPLookupConnection(listening, &owner, nullptr) && owner && SIPIsTransactionLive(owner)) {
    auto sock = std::make_shared<SIPSOCKET>(s);
    SetSocketTimeOut(s, 30000);
    // Winsock gives an accepted socket the event selection of its listener, so it is selected
    // again with the stream mask. If that fails, sock holds the last reference and closes the
    // connection on return.
    SIPListenerListenMessages(peer.sin_addr.s_addr, ntohs(peer.sin_port), owner, sock, kSIPMaskStream);
    return;
  }
  // No SIPSOCKET was made for this one, so nothing else would close it.
  CloseSocketExt(&s);
}

// Only forgets the entry. The socket closes here if the list held its last reference; otherwise it
// stays open for the other holders, unlike with SIPCloseAllConnectionsRelated.
void SIPConnectionListRemove(SOCKET s) {
  Released gone;
  {
    std::lock_guard<ListLock> g(ListMu());
    auto it = List().find(ws::SocketNumber(s));
    if (it == List().end()) return;
    gone.push_back(it->second.conn);
    List().erase(it);
  }
}

// Closes the connection even while others hold its handle. Numbers are unique keys, so at most one
// entry goes; false means that the number was not listed.
bool SIPCloseAllConnectionsRelated(SOCKET s) {
  LogPrint("SIPCloseAllConnectionsRelated: Socket: %d", Num(s));
  Released gone;
  DWORD owner = 0;
  int count;
  {
    std::lock_guard<ListLock> g(ListMu());
    auto it = List().find(ws::SocketNumber(s));
    if (it != List().end()) {
      owner = it->second.owner;
      gone.push_back(it->second.conn);
      List().erase(it);
    }
    count = static_cast<int>(List().size());
  }
  for (SIPConnection& c : gone) {
    SIPHandle t = FromId(owner);
    if (t)
      LogPrint("SIPCloseAllConnectionsRelated: [CLOSE] SIP: %08X, Socket: %d", SIPWeakId(t), Num(s));
    else
      LogPrint("SIPCloseAllConnectionsRelated: [CLOSE - No Transaction associated] Socket: %d", Num(s));
    // Marked closed, so the socket's last release does not close the number again.
    c.Socket->Close();
  }
  LogPrint("SIPCloseAllConnectionsRelated: Remaining connections: %d", count);
  return !gone.empty();
}

bool SIPCloseSocketConnections(const SIPSocketHandle& s) { return s && SIPCloseAllConnectionsRelated(s->socket); }

int SIPCloseRootRelatedConnections(const SIPHandle& root) {
  LogPrint("SIPCloseRootRelatedConnections: SIP: %08X", SIPWeakId(root));
  // Works from a snapshot of numbers and owners, because finding an owner's root must not happen
  // under the list lock.
  std::vector<std::pair<uintptr_t, DWORD>> all;
  {
    std::lock_guard<ListLock> g(ListMu());
    for (auto& [k, e] : List()) all.emplace_back(k, e.owner);
  }
  Released gone;
  for (auto& [k, id] : all) {
    SIPHandle t = FromId(id);
    if (!t || !(SIPGetRootTransaction(t) == root)) continue;
    std::lock_guard<ListLock> g(ListMu());
    auto it = List().find(k);
    // The list may have changed since the snapshot. If socket 512 belonged to id 7 and is now
    // listed for id 9, the ids differ and the new connection is left alone.
    if (it == List().end() || it->second.owner != id) continue;
    LogPrint("SIPCloseRootRelatedConnections: [CLOSE] SIP: %08X, Socket: %d", SIPWeakId(t), static_cast<int>(k));
    gone.push_back(it->second.conn);
    List().erase(it);
  }
  for (SIPConnection& c : gone) c.Socket->Close();
  LogPrint("SIPCloseRootRelatedConnections: SIP: %08X, Remaining connections: %d", SIPWeakId(root),
           SIPConnectionCount());
  return 1;
}

// Matches the exact owner, not its root. The map is ordered, so among several matches the lowest
// socket number wins. Listening sockets are told apart by the accept event in their mask.
SIPSocketHandle SIPGetConnectionSocket(bool listening, const SIPHandle& t) {
  DWORD id = IdOf(t);
  {
    std::lock_guard<ListLock> g(ListMu());
    for (auto& [k, e] : List()) {
      bool accepts = (e.conn.EventMask & kSIPEventAccept) != 0;
      if (e.owner == id && accepts == listening) return e.conn.Socket;
    }
  }
  LogPrint("SIPGetConnectionSocket: [NOT FOUND] SIP: %08X", SIPWeakId(t));
  return nullptr;
}

namespace {
struct Candidate {
  SIPHandle owner;
  SIPConnection conn;
};
// Live, non-listening entries, taken under the list lock; identities are
// computed afterwards, outside it.
std::vector<Candidate> Candidates() {
  std::vector<std::pair<DWORD, SIPConnection>> raw;
  {
    std::lock_guard<ListLock> g(ListMu());
    for (auto& [k, e] : List())
      if (!(e.conn.EventMask & kSIPEventAccept)) raw.emplace_back(e.owner, e.conn);
  }
  std::vector<Candidate> out;
  // The copied connections keep their sockets alive, but an owner may have ended or a socket been
  // closed since the copy, hence the three tests.
  for (auto& [id, c] : raw) {
    SIPHandle t = FromId(id);
    if (t && SIPIsTransactionLive(t) && !c.Socket->IsClosed()) out.push_back({t, c});
  }
  return out;
}
}  // namespace

// Looks for an open connection to the same address and port that can be used again. The identity
// must match as well: two accounts on one proxy share address and port but must not share a
// connection.
SIPSocketHandle SIPFindConnectionSocket(DWORD address, int port, const SIPHandle& t) {
  std::string identity = SIPGetConnectionUserAndDomain(t, SIPHandle());
  if (identity.empty()) return nullptr;
  for (Candidate& c : Candidates()) {
    // Compared first because it is cheap, whereas the identity takes the transaction-list lock.
    if (c.conn.Address != address || c.conn.Port != port) continue;
    std::string other = SIPGetConnectionUserAndDomain(c.owner, SIPHandle());
    if (!other.empty() && SIPEqualsNoCase(other.c_str(), identity.c_str())) return c.conn.Socket;
  }
  return nullptr;
}

SIPHandle SIPFindConnectionTransaction(const std::string& identity) {
  // Also keeps candidates without an identity from matching, since an empty text would equal
  // theirs.
  if (identity.empty()) return SIPHandle();
  for (Candidate& c : Candidates()) {
    std::string other = SIPGetConnectionUserAndDomain(c.owner, SIPHandle());
    if (SIPEqualsNoCase(other.c_str(), identity.c_str())) return c.owner;
  }
  return SIPHandle();
}

// Names the account behind a message as user@host, taken from the From of a root. A response is
// traced through its matching transaction, a request of direction 1 through itself and other
// requests through fallback. From user 100 and host pbx comes "100@pbx"; a root without a host
// gives an empty string.
std::string SIPGetConnectionUserAndDomain(const SIPHandle& t, const SIPHandle& fallback) {
  if (!t) return std::string();
  SIPListLock g;  // the record may be written by a builder on another thread
  SIPHandle ref;
  bool request = SIPIsRequestKind(t->messageKind);
  // With neither a method nor a status code there is no message to judge by, so the transaction
  // stands for itself.
  if (t->bare || (!t->msg.method[0] && t->msg.statusCode == 0)) {
    ref = t;
  } else if (!request) {
    SIPHandle m = SIPFindMatchingTransaction(false, false, t);
    if (m && !(m == t)) ref = m;
  } else if (SIPGetTransactionDirection(t) == 1) {
    ref = t;
  } else if (fallback) {
    ref = fallback;
  }
  if (!ref) {
    LogPrint("SIPGetConnectionUserAndDomain: [ERROR] from SIP: %08X, Type: %d, Message Type: %d, IsRequest: %s",
             SIPWeakId(t), SIPGetTransactionDirection(t), t->messageKind, request ? "TRUE" : "FALSE");
    // Nothing better was found, so t's own root is used and the log notes it.
    ref = t;
  }
  SIPHandle root = SIPGetRootTransaction(ref);
  if (!root || !root->msg.from.uri.host[0]) return std::string();
  return std::string(root->msg.from.uri.user) + "@" + root->msg.from.uri.host;
}

std::string SIPGetRegistrarHost(const SIPHandle& t) {
  SIPAccountSettings* s = t ? SIPGetRootSettings(t.get()) : nullptr;
  if (!s) return std::string();
  return s->Outbound == 2 ? s->ProxyURI : s->Domain;
}

#include "sip/sip_send.h"

namespace {
// The identity lookup comes first because several accounts may share a listener; the listener's
// own account is the fallback.
SIPHandle FindAccount(const SIPHandle& message, const SIPHandle& listener) {
  SIPHandle account = SIPFindConnectionTransaction(SIPGetConnectionUserAndDomain(message, listener));
  if (!account) account = SIPGetRootTransaction(listener);
  return account;
}
}  // namespace

void SIPInstallTransportHooks() {
  SIPServiceHooks& h = SIPGetServiceHooks();
  // Sends the last-sent copy again; the text argument and the result are not used.
  h.send = [](const SIPHandle& t, const std::string&) { SendSIPMessage(t, kSIPResend, nullptr); };
  h.closeRootRelatedConnections = [](const SIPHandle& root) { SIPCloseRootRelatedConnections(root); };
  h.registrarHost = [](const SIPHandle& root) { return SIPGetRegistrarHost(root); };
  h.connectionUserAndDomain = [](const SIPHandle& t, const SIPHandle& related) {
    return SIPGetConnectionUserAndDomain(t, related);
  };
  SIPGetHooks().findAccount = FindAccount;
}

#include "sip/sip_destroy.h"

// For a root with a listener thread it closes the connections and returns 1, leaving the
// transaction in place; without a thread it destroys the transaction at once and returns 0. Any
// other transaction has its media session told to stop.
int SIPSignalToClose(const SIPHandle& t) {
  if (!t) return 0;
  LogPrint("SIPSignalToClose: SIP: %08X, %s:%d", SIPWeakId(t), t->transport.proxyAddressText, t->transport.proxyPort);
  if (SIPGetRootTransaction(t) == t) {
    HANDLE thread = t->transport.listenerThread;
    // Either value means that there is no thread.
    if (thread != nullptr && thread != INVALID_HANDLE_VALUE) {
      SIPCloseRootRelatedConnections(t);
      return 1;
    }
    LogPrint("SIPDestroyTransaction %08X: Called from SIPSignalToDestroyTransaction", SIPWeakId(t));
    SIPDestroyTransaction(t);
    return 0;
  }
  auto terminate = SIPGetServiceHooks().sessionSignalToTerminate;
  return terminate ? static_cast<int>(terminate(t)) : 0;
}

// Acts only on a live root that is not pending. True means that a new address or port was stored
// and announced.
bool SIPUpdateConnection(const SIPHandle& t) {
  if (!t || !(SIPGetRootTransaction(t) == t) || t->Status != 0 || !(t->transport.statusBits & 2) ||
      SIPIsTransactionPending(t))
    return false;
  SIPTransportBlock* tb = &t->transport;
  // TCP is checked on its listening socket, UDP on its one kind of entry.
  SIPSocketHandle s = SIPGetConnectionSocket(tb->kind == 2, t);
  if (!s) return false;
  DWORD address;
  int port;
  if (!SIPGetListenetSocketLocalInfo(s, t, &address, &port)) return false;
  int num = static_cast<int>(ws::SocketNumber(s->socket));
  LogPrint("SIPUpdateConnection: [QUERY] SIP: %08X, Socket: %d - Last( %s:%d ), New( %s:%d )", SIPWeakId(t), num,
           tb->listenerAddress, tb->listenerPort, Dotted(address).c_str(), port);
  // With 5060 stored and 5062 found, the new port is stored and the event fires; the next call
  // finds 5062 twice and returns false, so each change is announced once.
  if (address == tb->listenerAddr && port == tb->listenerPort) return false;
  LogPrint("SIPUpdateConnection: [UPDATE] SIP: %08X, Socket: %d - Re-register to update contact info", SIPWeakId(t),
           num);
  // Stored before the event, so that a handler that registers again already reads the new contact.
  SIPSetListenerLocalAddress(address, port, t);
  SIPEventArgs args;
  ArgListAddSIPObject(&args, t, args.size());
  SIPInvokeEvent(t, "!QOROnSIPConnectionParametersChanged", "", 0, args, 0x201);
  return true;
}
