/*
 * Works out where a SIP message must go and sends it over the account's connection. SendSIPMessage
 * takes the stored text of a transaction, or its retransmission text on a resend, asks
 * SIPComputeDestination for address and port, fills in the address macros and then finds or makes
 * a socket. Host lookups are kept in a cache keyed by the account's serial, guarded by its own
 * mutex, until SIPForgetAccountDestinations clears that account's entries. Message fields and
 * texts are read and written under the transaction-list lock, which is not held during the host
 * lookup or the send itself.
 */
#include "sip/sip_send.h"

#include <plat/errors.h>

#include <map>
#include <mutex>

#include "core/log.h"
#include "services/sockhelp.h"
#include "sip/sip_builder.h"
#include "sip/sip_events.h"
#include "sip/sip_headers.h"
#include "sip/sip_state.h"
#include "sip/sip_text.h"
#include "sip/sip_trace.h"
#include "sip/sip_uri.h"

namespace {

// Destination cache of the accounts: root serial and host to address. The
// serial, unlike the record's address, is never taken by a later account.
std::mutex g_cacheMu;
std::map<std::pair<uint32_t, std::string>, DWORD>& DestCache() {
  // The map is allocated once and never freed, so threads still running at exit can use it.
  // Callers hold g_cacheMu.
  static auto* m = new std::map<std::pair<uint32_t, std::string>, DWORD>();
  return *m;
}

std::string Dotted(DWORD a) {
  in_addr x;
  x.s_addr = a;
  return ws::inet_ntoa(x);
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern cannot
  // loop forever.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

bool IsGone(int e) {
  return e == WSAENOTSOCK || (e >= WSAENETDOWN && e <= WSAECONNRESET) || e == WSAENOTCONN || e == WSAEDISCON;
}

SIPHandle Root(const SIPHandle& t) { return SIPGetRootTransaction(t); }

std::string UriHostPort(const SIPURIRecord* uri) {
  std::string out;
  SIPURIHostPort(uri, &out);
  return out;
}

}  // namespace

// The macros are filled in at each send, after the retransmission text was stored with them still
// in place, so a resend carries the addresses in force at that moment.
void SIPReplaceSendMacros(std::string& text, const SIPHandle& t) {
  SIPTransportBlock* tb = SIPGetRootTransport(t.get());
  SIPAccountSettings* s = SIPGetRootSettings(t.get());
  ReplaceAll(text, "%listener_ip%", tb ? tb->listenerAddress : "");
  ReplaceAll(text, "%listener_port%", std::to_string(tb ? tb->listenerPort : 0));
  ReplaceAll(text, "%contact_ip%", s ? s->contactAddress : "");
  ReplaceAll(text, "%contact_port%", std::to_string(s ? s->contactPort : 0));
}

bool SIPComputeDestination(const SIPHandle& t, DWORD* address, int* port, std::string* hostOut) {
  *address = INADDR_NONE;
  *port = 0;
  if (!t) return false;
  SIPAccountSettings* s = SIPGetRootSettings(t.get());
  SIPTransportBlock* tb = SIPGetRootTransport(t.get());
  if (!s || !tb) return false;
  std::string dest;
  // The record's fields are read, and its companion and invite references
  // set, under the transaction-list lock: another thread may be building
  // its next message (see the builders).
  int p = 0;
  {
    SIPListLock fields;
    const SIPMessageFields& m = t->msg;
    if (SIPIsRequestKind(t->messageKind)) {
      if (!SIPEqualsNoCase(m.version, "SIP/2.0")) return false;
      // With Outbound 1 the message's own URIs and routes decide; with 2 requests go to the
      // account's server. Any other value leaves dest empty, and the function fails.
      if (s->Outbound == 1) {
        bool routes = m.routes[0].used != 0;
        if (SIPEqualsNoCase(m.method, "CANCEL")) {
          // CANCEL goes by its request URI even when it carries routes.
          dest = UriHostPort(&m.requestUri);
        } else if ((s->RouteOptions & 1) &&
                   (SIPEqualsNoCase(m.method, "INVITE") || SIPEqualsNoCase(m.method, "ACK") ||
                    SIPEqualsNoCase(m.method, "BYE"))) {
          dest = routes ? std::string(tb->server) : UriHostPort(&m.requestUri);
        } else if (!routes) {
          dest = UriHostPort(&m.requestUri);
        } else {
          // The first route is the next hop when it has the lr parameter. Without it the request
          // URI is used.
          dest = m.routes[0].uri.lr ? UriHostPort(&m.routes[0].uri) : UriHostPort(&m.requestUri);
        }
      } else if (s->Outbound == 2) {
        dest = tb->server;
      }
    } else {
      const SIPViaEntry& v = m.via[0];
      if (v.sentBy[0]) {
        std::string sentBy = v.sentBy;
        size_t colon = sentBy.rfind(':');
        size_t bracket = sentBy.rfind(']');
        // A bracketed IPv6 host has colons of its own, so a colon counts as the port separator
        // just when it follows the closing bracket.
        bool hasPort = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
        if (v.rport >= 1) {
          // The request's source port (RFC 3581), at its source address when
          // that differs from the sent-by host.
          std::string host = v.received[0] ? std::string(v.received) : sentBy.substr(0, hasPort ? colon : sentBy.size());
          dest = host + ":" + std::to_string(v.rport);
        } else if (v.received[0]) {
          // The received address replaces the host but the sent-by port stays: "host:5070" gives
          // received:5070, and "host" alone gives port 5060.
          dest = std::string(v.received) + (hasPort ? sentBy.substr(colon) : std::string(":5060"));
        } else {
          dest = sentBy;
        }
      }
    }
    if (dest.empty()) return false;
    ReplaceAll(dest, "sip:", "");
    ReplaceAll(dest, "sips:", "");
    dest = SIPURIHostPart(dest);
    // The account's proxy port is the default; an explicit port replaces it, so "host:5070" gives
    // port 5070 and leaves "host" for the lookup.
    p = tb->proxyPort;
    size_t colon = dest.rfind(':');
    size_t bracket = dest.rfind(']');
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      p = SIPToInt(dest.substr(colon + 1));
      dest.resize(colon);
    }
    if (SIPGetTransactionDirection(t) == 1 && !SIPIsTransactionLive(t->companion)) t->companion = SIPNewTransaction(t);
    t->invite = SIPNewTransaction(t);
  }
  *port = p;
  SIPHandle root = Root(t);
  DWORD a = INADDR_NONE;
  {
    std::lock_guard<std::mutex> g(g_cacheMu);
    auto it = DestCache().find({root ? root->serial : 0u, dest});
    if (it != DestCache().end()) {
      a = it->second;
      const uint8_t* b = reinterpret_cast<const uint8_t*>(&a);
      LogPrint("SIPComputeDestination: [CACHED] SIP: %08X, \"%s\" to %d.%d.%d.%d", SIPWeakId(t), dest.c_str(), b[0],
               b[1], b[2], b[3]);
    }
  }
  if (a == INADDR_NONE) {
    // The lookup runs between two short holds of the cache mutex, so a slow resolver doesn't block
    // other sends. Two threads may look up the same host, and the later one simply stores it
    // again. Failures are not cached, so the next message tries anew.
    a = GetHostIP(nullptr, dest.c_str(), true);
    if (a != INADDR_NONE) {
      std::lock_guard<std::mutex> g(g_cacheMu);
      DestCache()[{root ? root->serial : 0u, dest}] = a;
    }
  }
  *address = a;
  if (hostOut) *hostOut = dest;
  char text[600];
  snprintf(text, sizeof text, "Outbound=%X, Destination=\"%s\"", static_cast<unsigned>(s->Outbound), dest.c_str());
  SIPTraceLog("SIP:GetDestination", text, nullptr, 0, "", "Direction=\"OUT\"", Dotted(a).c_str(), p, 1, t,
              SIPHandle());
  return true;
}

void SIPForgetAccountDestinations(const SIPHandle& root) {
  if (!root) return;
  std::lock_guard<std::mutex> g(g_cacheMu);
  auto& cache = DestCache();
  // Keys sort by serial and then host, and the empty string sorts before every host, so the
  // account's entries form one run starting at lower_bound.
  for (auto it = cache.lower_bound({root->serial, std::string()}); it != cache.end() && it->first.first == root->serial;)
    it = cache.erase(it);
}

size_t SIPCachedDestinationCount(const SIPHandle& root) {
  if (!root) return 0;
  std::lock_guard<std::mutex> g(g_cacheMu);
  size_t n = 0;
  for (const auto& [key, address] : DestCache()) n += key.first == root->serial ? 1 : 0;
  return n;
}

int SIPErrorSendindRequest(const SIPHandle& t) {
  LogPrint("SIPErrorSendindRequest: [FAILED] SIP: %08X", SIPWeakId(t));
  SIPPopTransaction(t);
  return 0;
}

int SendSIPMessage(const SIPHandle& t, int flags, SIPSocketHandle* used) {
  if (!t) {
    LogPrint("SendSIPMessage: Invalid SIP Handle");
    return 0;
  }
  // A return of 1 means sent. The exits for a missing socket and a failed connect return 2 and
  // 104, so callers must compare with 1 rather than test for nonzero.
  bool resend = (flags & kSIPResend) != 0;
  std::string text;
  bool request;
  {
    SIPListLock g;  // the texts of a record are written under it (see the builders)
    text = resend ? t->retransmission : t->lastMessage;
    request = SIPIsRequestKind(t->messageKind);
  }
  ReplaceAll(text, "\t", "");
  DWORD address;
  int port;
  if (!SIPComputeDestination(t, &address, &port)) {
    LogPrint("SendSIPMessage: Error Computing Destination QORSIP: %08X", SIPWeakId(t));
    SIPTraceLog("SIP:Message", text.c_str(), nullptr, 2, "Error Resolving Destination", "Direction=\"OUT\"",
                Dotted(address).c_str(), port, 1, t, SIPHandle());
    SIPFireErrorEvent(t, 484, 0);
    SetLastError(static_cast<DWORD>(-1));
    return 0;
  }
  // A resend leaves the record's retransmission text alone: the answer it
  // read may have been replaced meanwhile (a 200 after a 100), and writing
  // the old one back would make every later resend repeat it.
  SIPHandle owner = resend ? t : SIPGetSendingTransaction(t, false);
  if (!owner) owner = t;
  if (!resend) {
    // A request is resent by its own timers (an ACK by its INVITE's); an
    // answer belongs to the request it answers. The record an answer is
    // based on is the account, whose text is the REGISTER that its timers
    // resend while the registrar's answer is pending.
    SIPListLock g;
    (request ? owner : t)->retransmission = text;
  }
  SIPReplaceSendMacros(text, t);
  SIPHandle root = Root(t);
  SIPTransportBlock* tb = &root->transport;
  bool tcp = tb->kind == 2;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(static_cast<uint16_t>(port));
  const uint8_t* ab = reinterpret_cast<const uint8_t*>(&address);
  int result = 0;
  int err = 0;
  SIPSocketHandle sock;
  // A stream socket that was found but fails is closed and the search repeats, so a stale
  // connection gives way to another. A failure on a socket made in this pass ends the loop.
  for (;;) {
    bool fresh = false;
    sock = SIPFindConnectionSocket(tb->proxyAddress, tb->proxyPort, t);
    if (!sock) {
      sock = SIPCreateSocket(t);
      if (!sock) {
        LogPrint("SendSIPMessage: Error Connecting to Destination QORSIP: %08X", SIPWeakId(t));
        SIPTraceLog("SIP:Message", text.c_str(), nullptr, 2, "Error Creating Socket", "Direction=\"OUT\"",
                    Dotted(address).c_str(), port, 1, t, SIPHandle());
        // Bit 0 of the status is cleared when no socket can be made or connected.
        tb->statusBits &= ~1u;
        SIPFireErrorEvent(t, 503, 0);
        SetLastError(2);
        return 2;
      }
      if (tcp && connect(sock->socket, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        LogPrint("SendSIPMessage: Error Connecting to Destination QORSIP: %08X, Socket: %d", SIPWeakId(t),
                 static_cast<int>(ws::SocketNumber(sock->socket)));
        SIPTraceLog("SIP:Message", text.c_str(), nullptr, 2, "Error Connecting to Destination", "Direction=\"OUT\"",
                    Dotted(address).c_str(), port, 1, t, SIPHandle());
        tb->statusBits &= ~1u;
        SIPFireErrorEvent(t, 503, 0);
        SetLastError(104);
        return 104;
      }
      // The listener is given just a newly made socket; one found by the search isn't handed over
      // again here.
      if (t->typeCode != 0) SIPListenerListenMessages(address, port, owner, sock, kSIPMaskStream);
      fresh = true;
    }
    int r;
    {
      // The socket's lock keeps messages from different threads from mixing on a stream. The error
      // code is read straight after the send, before another socket call can replace it.
      std::lock_guard<std::mutex> g(sock->lock);
      r = tcp ? SendBuffer(sock->socket, text.data(), static_cast<int>(text.size()), 0)
              : SendToBuffer(sock->socket, static_cast<int>(text.size()), text.data(), &to);
      err = r ? ws::WSAGetLastError() : 0;
    }
    if (used) *used = sock;
    {
      SIPListLock g;
      // lastSent holds the text with its macros filled in, while the retransmission text still has
      // them unfilled. It is set even when the send failed.
      t->lastSent = text;
    }
    if (r == 0) {
      result = 0;
      break;
    }
    // A datagram socket stays: an unreachable destination says nothing about
    // the account's own socket, whose port Contact and Via carry.
    if (fresh || !tcp) {
      // 302 marks errors that mean the network or connection is gone, and 2 the others; the value
      // reaches the caller through SetLastError.
      result = IsGone(err) ? 302 : 2;
      break;
    }
    SIPCloseSocketConnections(sock);
  }
  int sockNum = static_cast<int>(ws::SocketNumber(sock->socket));
  if (result == 0) {
    LogPrint("Sending SIP: %08X Socket: %d - %s (%d Bytes) to %d.%d.%d.%d:%d", SIPWeakId(t), sockNum,
             request ? "Request" : "Response", static_cast<int>(text.size()), ab[0], ab[1], ab[2], ab[3], port);
    SIPTraceLog("SIP:Message", text.c_str(), nullptr, 0, "", "Direction=\"OUT\"", Dotted(address).c_str(), port, 1, t,
                SIPHandle());
  } else {
    LogPrint("Error %d Sending SIP: %08X Socket: %d - %s (%d Bytes) to %d.%d.%d.%d:%d", err, SIPWeakId(t), sockNum,
             request ? "Request" : "Response", static_cast<int>(text.size()), ab[0], ab[1], ab[2], ab[3], port);
    SIPTraceLog("SIP:Message", text.c_str(), nullptr, static_cast<DWORD>(err), "Error Sending QORSIP Message",
                "Direction=\"OUT\"", Dotted(address).c_str(), port, 1, t, SIPHandle());
  }
  // With this option bit a failed send is reported as success, after the failure has been logged
  // and traced.
  if (root->settings.TestOptions & 2) result = 0;
  SetLastError(static_cast<DWORD>(result));
  return result == 0 ? 1 : 0;
}
