/*
 * Finds out what kind of NAT stands between this machine and a STUN server, and which address that
 * server sees. SIPGetSTUNInfo is the outer step and keeps the result in the account settings, so a
 * stored nonzero result spares the network run. Below it, STUNDetectNatType resolves the server
 * text, lets STUNRunBindingTests exchange requests over two UDP sockets, and turns the verdict
 * into a bit mask. Requests pass through STUNBuildRequest and STUNEncodeMessage, answers through
 * STUNParseMessage. STUNAddress values are in host byte order; they are converted at the socket
 * calls and in the big-endian readers and writers.
 */
#include "sip/sip_stun.h"

#include <plat/thread.h>
#include <plat/winsock.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/log.h"
#include "sip/sip_text.h"

namespace {

constexpr uint16_t kAttrMapped = 0x0001, kAttrResponseAddress = 0x0002, kAttrChangeRequest = 0x0003,
                   kAttrSource = 0x0004, kAttrChanged = 0x0005, kAttrUsername = 0x0006, kAttrPassword = 0x0007,
                   kAttrIntegrity = 0x0008, kAttrError = 0x0009, kAttrUnknown = 0x000A, kAttrReflected = 0x000B,
                   kAttrXorOnly = 0x0021, kAttrXorMapped = 0x8020, kAttrXorMapped5389 = 0x0020, kAttrServerName = 0x8022,
                   kAttrSecondary = 0x8050;

// Big-endian reads, byte by byte, so p needs no alignment; the caller must have checked that the
// bytes exist. The bytes 0x0D 0x96 give 3478.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Appends big-endian fields to a fixed buffer. A piece that does not fit is not written but still
// counted, so size() gives the space the whole message needs, and after the first dropped piece
// all later ones are dropped too.
class Writer {
 public:
  Writer(uint8_t* b, size_t cap) : b_(b), cap_(cap) {}
  void U16(uint16_t v) {
    if (n_ + 2 <= cap_) {
      b_[n_] = static_cast<uint8_t>(v >> 8);
      b_[n_ + 1] = static_cast<uint8_t>(v);
    }
    n_ += 2;
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(const void* p, size_t len) {
    if (n_ + len <= cap_) memcpy(b_ + n_, p, len);
    n_ += len;
  }
  // The value is 8 bytes: a zero byte, family 1 for IPv4, the port and the address. With type and
  // length the attribute takes 12 bytes.
  void Address(uint16_t type, const STUNAddress& a) {
    U16(type);
    U16(8);
    uint8_t head[2] = {0, 1};
    Bytes(head, 2);
    U16(a.port);
    U32(a.address);
  }
  void Text(uint16_t type, const STUNText& t) {
    U16(type);
    U16(t.length);
    Bytes(t.value, t.length);
  }
  size_t size() const { return n_; }
  // Overwrites two bytes already passed without moving the write position, for a length that is
  // known only at the end.
  void Patch16(size_t at, uint16_t v) {
    if (at + 2 <= cap_) {
      b_[at] = static_cast<uint8_t>(v >> 8);
      b_[at + 1] = static_cast<uint8_t>(v);
    }
  }

 private:
  uint8_t* b_;
  size_t cap_;
  size_t n_ = 0;
};

// The length is tested before v[1] is read, so an empty value at the end of a message is not read
// past. On failure out is left untouched.
bool ParseAddress(const uint8_t* v, uint16_t len, STUNAddress* out) {
  if (len != 8 || v[1] != 1) return false;
  out->port = Get16(v + 2);
  out->address = Get32(v + 4);
  return true;
}

// The size test leaves room for the closing zero, so value can be used as a C string. multipleOf4
// refuses lengths that are not whole 32-bit words.
bool ParseText(const uint8_t* v, uint16_t len, size_t max, bool multipleOf4, STUNText* out) {
  if (len > max || (multipleOf4 && len % 4 != 0) || len >= sizeof out->value) return false;
  out->length = len;
  memcpy(out->value, v, len);
  out->value[len] = 0;
  return true;
}

std::string DottedHost(uint32_t address) {
  char text[20];
  snprintf(text, sizeof text, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255, (address >> 8) & 255, address & 255);
  return text;
}

// Keeps 14 random bits and sets bit 14, which gives 16384 to 32767. The port above it, which the
// tests also bind, therefore still fits in 16 bits.
uint16_t RandomLocalPort() {
  uint16_t r = 0;
  SIPRandomBytes(&r, sizeof r);
  return static_cast<uint16_t>((r & 0x3FFF) | 0x4000);
}

// Takes address and port in host order; port 0 lets the system choose one. The caller owns the
// returned socket and must close it; on failure nothing stays open.
SOCKET OpenUdp(uint32_t address, uint16_t port) {
  SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  // Non-blocking: a socket that select reports for a pending error (an ICMP
  // unreachable) must not hold the tests in a read that waits for data.
  u_long nonBlocking = 1;
  if (ws::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ws::ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
    ws::closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// Binding requests sent during one run: an answer counts only when it is a
// Binding Response whose whole transaction id is one of these.
struct SentIds {
  // Grows with each request, repeats included, so a late answer to an earlier pass still counts.
  std::vector<std::array<uint8_t, 16>> ids;
  bool Has(const uint8_t* id) const {
    for (const auto& i : ids)
      if (memcmp(i.data(), id, 16) == 0) return true;
    return false;
  }
};

// Notes the id before sending, so that the answer can be matched. The result of sendto is not
// examined: a lost request is simply repeated by a later pass. The encoded request takes 28 bytes,
// a 20-byte header and one 8-byte attribute, so buf has room to spare.
void Send(SOCKET s, const STUNAddress& to, bool changePort, bool changeIP, uint8_t test, SentIds* sent) {
  STUNMessage m;
  STUNBuildRequest(&m, changePort, changeIP, test);
  std::array<uint8_t, 16> id;
  memcpy(id.data(), m.id, 16);
  sent->ids.push_back(id);
  uint8_t buf[64];
  size_t n = STUNEncodeMessage(m, buf, sizeof buf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(to.address);
  a.sin_port = htons(to.port);
  ws::sendto(s, reinterpret_cast<const char*>(buf), static_cast<int>(n), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  Sleep(10);
}

}  // namespace

// Splits "host:port" and resolves the host to a host-order address, with 3478 as the default port.
// Text after the colon counts as a port only when all of it is a number; otherwise the host keeps
// it.
bool STUNParseServer(const char* text, uint32_t* address, uint16_t* port) {
  char host[512];
  SIPCopyBounded(host, sizeof host, text, text ? strlen(text) : 0);
  *port = 3478;
  char* colon = strchr(host, ':');
  if (colon) {
    char* end = nullptr;
    long p = strtol(colon + 1, &end, 10);
    if (end != colon + 1 && *end == 0) {
      // Leaves before address is written, so the caller still finds there what it had put in.
      if (p < 1024 || p > 65534) return false;
      *port = static_cast<uint16_t>(p);
      *colon = 0;
    }
  }
  if (host[0] >= '0' && host[0] <= '9') {
    *address = ntohl(static_cast<uint32_t>(ws::inet_addr(host)));
    return true;
  }
  hostent* h = ws::gethostbyname(host);
  if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) {
    *address = 0x7F000001u;
    // Although this is a failure, address now holds the loopback address, so the caller's test for
    // zero does not stop the run.
    return false;
  }
  uint32_t a;
  memcpy(&a, h->h_addr_list[0], 4);
  *address = ntohl(a);
  return true;
}

void STUNBuildRequest(STUNMessage* m, bool changePort, bool changeIP, uint8_t test) {
  *m = STUNMessage();
  m->type = kSTUNBindingRequest;
  SIPRandomBytes(m->id, sizeof m->id);
  // The first id byte carries the test number. A server echoes the id, so the receiving loop can
  // tell from the answer alone which test it belongs to; the other 15 bytes stay random.
  m->id[0] = test;
  m->hasChangeRequest = true;
  m->changeRequest = (changePort ? 0x02u : 0u) | (changeIP ? 0x04u : 0u);
}

// Returns the bytes usable in buffer, at most capacity. Attributes are written only when their has
// flag is set.
size_t STUNEncodeMessage(const STUNMessage& m, uint8_t* buffer, size_t capacity) {
  Writer w(buffer, capacity);
  w.U16(m.type);
  w.U16(0);
  w.Bytes(m.id, 16);
  if (m.hasMapped) w.Address(kAttrMapped, m.mapped);
  if (m.hasResponseAddress) w.Address(kAttrResponseAddress, m.responseAddress);
  if (m.hasChangeRequest) {
    w.U16(kAttrChangeRequest);
    w.U16(4);
    w.U32(m.changeRequest);
  }
  if (m.hasSource) w.Address(kAttrSource, m.source);
  if (m.hasChanged) w.Address(kAttrChanged, m.changed);
  if (m.hasUsername) w.Text(kAttrUsername, m.username);
  if (m.hasPassword) w.Text(kAttrPassword, m.password);
  if (m.hasError) w.Text(kAttrError, m.error);
  if (m.hasUnknown) w.Text(kAttrUnknown, m.unknown);
  if (m.hasReflected) w.Address(kAttrReflected, m.reflected);
  if (m.hasXorMapped) w.Address(kAttrXorMapped, m.xorMapped);
  if (m.hasXorOnly) w.U16(kAttrXorOnly);
  if (m.hasServerName) w.Text(kAttrServerName, m.serverName);
  if (m.hasSecondary) w.Address(kAttrSecondary, m.secondary);
  if (m.hasPassword) {
    w.U16(kAttrIntegrity);
    w.U16(20);
    w.Bytes("hmac-not-implemented", 20);
  }
  size_t n = w.size() <= capacity ? w.size() : capacity;
  // The length field leaves out the 20-byte header: a plain request of 28 bytes carries 8 here.
  w.Patch16(2, static_cast<uint16_t>(w.size() - 20));
  return n;
}

// Clears m first, then fills it attribute by attribute. After a false return m may be partly
// filled and must not be used.
bool STUNParseMessage(const uint8_t* b, size_t length, STUNMessage* m) {
  *m = STUNMessage();
  if (!b || length < 20) return false;
  m->type = Get16(b);
  m->length = Get16(b + 2);
  // The datagram must be exactly as long as its header says; both a cut-off message and trailing
  // bytes are refused.
  if (static_cast<size_t>(m->length) + 20 != length) return false;
  memcpy(m->id, b + 4, 16);
  size_t at = 20;
  while (length - at >= 4) {
    uint16_t type = Get16(b + at);
    uint16_t len = Get16(b + at + 2);
    // Keeps at from passing length, without which the unsigned subtraction in the loop condition
    // would wrap. An attribute that claims more than is left ends the parse, and what was read
    // before it stands.
    if (length - at - 4 < len) break;
    const uint8_t* v = b + at + 4;
    bool ok = true;
    switch (type) {
      case kAttrMapped: ok = m->hasMapped = ParseAddress(v, len, &m->mapped); break;
      case kAttrResponseAddress: ok = m->hasResponseAddress = ParseAddress(v, len, &m->responseAddress); break;
      case kAttrSource: ok = m->hasSource = ParseAddress(v, len, &m->source); break;
      case kAttrChanged: ok = m->hasChanged = ParseAddress(v, len, &m->changed); break;
      case kAttrReflected: ok = m->hasReflected = ParseAddress(v, len, &m->reflected); break;
      // Servers write XOR-MAPPED-ADDRESS with the early draft's type or with
      // the type RFC 5389 gave it; both are kept as read.
      case kAttrXorMapped:
      case kAttrXorMapped5389: ok = m->hasXorMapped = ParseAddress(v, len, &m->xorMapped); break;
      case kAttrSecondary: ok = m->hasSecondary = ParseAddress(v, len, &m->secondary); break;
      case kAttrChangeRequest:
        ok = m->hasChangeRequest = len == 4;
        if (ok) m->changeRequest = Get32(v);
        break;
      case kAttrUsername: ok = m->hasUsername = ParseText(v, len, 255, true, &m->username); break;
      case kAttrPassword: ok = m->hasPassword = ParseText(v, len, 255, true, &m->password); break;
      case kAttrIntegrity:
        ok = m->hasIntegrity = len == 20;
        if (ok) memcpy(m->integrity, v, 20);
        break;
      case kAttrError: ok = m->hasError = ParseText(v, len, 261, false, &m->error); break;
      case kAttrUnknown: ok = m->hasUnknown = ParseText(v, len, 17, true, &m->unknown); break;
      case kAttrServerName: ok = m->hasServerName = ParseText(v, len, 255, true, &m->serverName); break;
      case kAttrXorOnly: m->hasXorOnly = true; break;
      default:
        // STUN reserves types below 0x8000 for attributes the receiver must understand, so an
        // unknown one rejects the message; an unknown type from 0x8000 up is skipped.
        if (type < 0x8000) ok = false;
        break;
    }
    if (!ok) return false;
    at += 4u + len;
  }
  return true;
}

// On entry local holds the address to bind, and after an answered test 1 the mapped address and
// port. The sockets use localPort and the port above it; 0 picks a random one. portKept and
// hairpin are only ever set to true, so the caller must clear them first. The call blocks: with a
// silent server it makes 21 sends of 10 ms and six waits of 150 ms, about 1.1 seconds.
int STUNRunBindingTests(STUNAddress* local, const STUNAddress& server, bool* portKept, bool* hairpin, int localPort) {
  if (localPort == 0) localPort = RandomLocalPort();
  uint16_t port = static_cast<uint16_t>(localPort);
  SOCKET first = OpenUdp(local->address, port);
  SOCKET second = first == INVALID_SOCKET ? INVALID_SOCKET : OpenUdp(local->address, static_cast<uint16_t>(port + 1));
  if (second == INVALID_SOCKET) {
    if (first != INVALID_SOCKET) ws::closesocket(first);
    return kSTUNVerdictFailure;
  }
  // Test 10 goes to this address. Only the host is replaced by the one the server announces; the
  // port stays that of the server.
  STUNAddress changed = server;
  STUNAddress mapped1;
  bool answered1 = false, answered10 = false, answered2 = false, answered3 = false, answered11 = false;
  bool mappingUnchanged = true;
  SentIds sent;
  int verdict = 0;
  for (int pass = 0; pass < 7;) {
    ws::fd_set readable;
    WS_FD_ZERO(&readable);
    WS_FD_SET(first, &readable);
    WS_FD_SET(second, &readable);
    // Pass 0 does not wait, because nothing is outstanding before the first sends.
    ws::timeval_ws wait{0, pass == 0 ? 0 : 150000};
    int n = ws::select(0, &readable, nullptr, nullptr, &wait);
    if (n < 0) {
      verdict = kSTUNVerdictFailure;
      break;
    }
    bool answered = false;
    if (n > 0) {
      for (SOCKET s : {first, second}) {
        if (!WS_FD_ISSET(s, &readable)) continue;
        uint8_t buf[2048];
        int got = ws::recvfrom(s, reinterpret_cast<char*>(buf), sizeof buf, 0, nullptr, nullptr);
        STUNMessage m;
        if (got <= 0 || !STUNParseMessage(buf, static_cast<size_t>(got), &m)) continue;
        if (m.type != kSTUNBindingResponse || !sent.Has(m.id)) continue;
        answered = true;
        switch (m.id[0]) {
          case 1:
            // Only the first usable answer counts. A repeat must not replace mapped1, since test
            // 10 is compared with it and test 11 is sent to it. An answer without a mapped address
            // leaves test 1 open, so it is sent again.
            if (!answered1 && m.hasMapped) {
              mapped1 = m.mapped;
              if (mapped1.port == port) *portKept = true;
              if (m.hasChanged) changed.address = m.changed.address;
              *local = mapped1;
              // Starts the passes over, so that tests 10 and 11, which need mapped1, get a full
              // set of tries.
              pass = 0;
              answered1 = true;
            }
            break;
          case 10:
            if (!answered10) {
              // A NAT that maps per destination shows a different port or address here: 40000 in
              // test 1 and 40001 in test 10 clear mappingUnchanged. No answer at all leaves it
              // true.
              if (!(m.hasMapped && m.mapped.address == mapped1.address && m.mapped.port == mapped1.port))
                mappingUnchanged = false;
              answered10 = true;
            }
            break;
          case 2: answered2 = true; break;
          case 3: answered3 = true; break;
          case 11:
            *hairpin = true;
            answered11 = true;
            break;
          default: break;
        }
      }
      // Only answers hold the passes back: a socket that keeps reporting
      // errors (an ICMP unreachable per request) or stray datagrams would
      // otherwise keep the tests going for ever.
      if (answered) continue;
    }
    ++pass;
    if (!answered1) Send(first, server, false, false, 1, &sent);
    if (!answered10 && answered1 && changed.address != 0 && changed.port != 0)
      Send(first, changed, false, false, 10, &sent);
    // Tests 2 and 3 ask for a reply from another address or another port. They use the second
    // socket because the first also sends to the changed address, which could open the NAT for
    // replies from there.
    if (!answered2) Send(second, server, false, true, 2, &sent);
    if (!answered3) Send(second, server, true, false, 3, &sent);
    if (answered1 && !answered11 && mapped1.address != 0 && mapped1.port != 0)
      Send(first, mapped1, false, false, 11, &sent);
  }
  bool behindNat = false;
  if (verdict == 0 && answered1) {
    // A bind succeeds only for an address this machine owns, so failing to bind the mapped address
    // is taken as a sign of NAT.
    SOCKET probe = OpenUdp(mapped1.address, 0);
    behindNat = probe == INVALID_SOCKET;
    if (!behindNat) ws::closesocket(probe);
  }
  ws::closesocket(first);
  ws::closesocket(second);
  if (verdict != 0) return verdict;
  if (!answered1) return kSTUNVerdictBlocked;
  if (!behindNat) return answered2 ? kSTUNVerdictOpen : kSTUNVerdictOpenNoChange;
  // From here on a NAT is present, and the order matters: a reply from another address means a
  // full cone whatever test 10 showed. Then a changed mapping means symmetric, and with a stable
  // mapping test 3 decides between restricted by address and restricted by port.
  if (answered2) return kSTUNVerdictFullCone;
  if (mappingUnchanged) return answered3 ? kSTUNVerdictRestricted : kSTUNVerdictPortRestricted;
  return kSTUNVerdictSymmetric;
}

// Returns one type bit, joined by the port-kept and hairpin bits where they were seen. Returns 0
// without any network test when there is no server address, and mapped is then left untouched.
DWORD STUNDetectNatType(const char* serverText, std::string* mapped) {
  STUNAddress server;
  if (!STUNParseServer(serverText, &server.address, &server.port)) server.port = 65535;
  if (server.address == 0) return 0;
  STUNAddress local;
  bool portKept = false, hairpin = false;
  int verdict = STUNRunBindingTests(&local, server, &portKept, &hairpin, RandomLocalPort());
  DWORD mask;
  switch (verdict) {
    case kSTUNVerdictOpen: mask = kSTUNOpen; break;
    case kSTUNVerdictBlocked: mask = kSTUNBlocked; break;
    case kSTUNVerdictFullCone: mask = kSTUNFullCone; break;
    case kSTUNVerdictRestricted: mask = kSTUNRestrictedCone; break;
    case kSTUNVerdictPortRestricted: mask = kSTUNPortRestrictedCone; break;
    case kSTUNVerdictSymmetric: mask = kSTUNSymmetric; break;
    default: return kSTUNFailed;
  }
  // Only an answer to the basic binding test tells a mapped address; without
  // one (blocked) there is none to give.
  if (mapped) *mapped = verdict == kSTUNVerdictBlocked || local.address == 0 ? std::string() : DottedHost(local.address);
  if (portKept) mask |= kSTUNPortKept;
  if (hairpin) mask |= kSTUNHairpin;
  return mask;
}

// Returns 1 on every path, so the outcome is read from stunResolved and stunAddress. The first
// call blocks its thread for the name lookup and the tests.
int SIPGetSTUNInfo(const SIPHandle& root) {
  SIPAccountSettings* s = root ? SIPGetRootSettings(root.get()) : nullptr;
  if (!s || !s->STUN[0]) return 1;
  LogPrint("SIPGetSTUNInfo: Trying STUN Server \"%s\"...", s->STUN);
  if (s->stunResolved != 0) {
    LogPrint("SIPGetSTUNInfo: [CACHED] NAT Type Detected: %08X - STUN: %s", static_cast<unsigned>(s->stunResolved),
             s->stunAddress);
    return 1;
  }
  std::string mapped;
  DWORD mask = STUNDetectNatType(s->STUN, &mapped);
  SIPCopy(s->stunAddress, mapped);
  // Zero doubles as "not yet resolved": a mask of 0 is tried again on the next call, while a
  // failed run is stored like any other result and not repeated.
  s->stunResolved = static_cast<int32_t>(mask);
  if (!(mask & kSTUNFailed))
    LogPrint("SIPGetSTUNInfo: [RESOLVED] NAT Type Detected: %08X - STUN: %s", static_cast<unsigned>(mask),
             s->stunAddress);
  return 1;
}
