/*
 * Carries RTP and RTCP over a pair of UDP sockets each way and keeps their addresses, markings and
 * filters. A caller sets a destination, opens receive sockets, source sockets or both, and then
 * starts receiving; the send calls prefer a source socket and fall back to the receive socket.
 * Arriving datagrams come in on the socket manager's thread through static callbacks, pass the
 * address and port filters, and go to the registered packet callback. Settings share one lock,
 * while filters, callback pointer and sender cache have their own, so receiving does not wait for
 * configuration. The rest are address checks and local host lookups.
 */
#include "engine/voice/udp_transport.h"

#include <plat/errors.h>

#include <cstdio>
#include <cstring>

#include "engine/voice/critical_section.h"
#include "engine/voice/rw_lock.h"
#include "engine/voice/trace.h"
#include "engine/voice/udp_socket_manager.h"
#include "engine/voice/udp_socket_wrapper.h"

namespace vox {
namespace {

// The IPv6 form is written out in full at 39 characters, which fits the 64-byte address fields but
// not the 16 bytes used for IPv4 text.
constexpr const char* kAnyIpV4 = "0.0.0.0";
constexpr const char* kAnyIpV6 = "0000:0000:0000:0000:0000:0000:0000:0000";

// Copies at most n - 1 characters and terminates.
void CopyText(char* dst, const char* src, size_t n) {
  // With n equal to 0 there is no room even for the terminator, so nothing is written. A null
  // source leaves an empty string, and strnlen stops after n - 1 characters, so the source needs
  // no terminator within that range.
  if (!dst || n == 0) return;
  size_t len = src ? strnlen(src, n - 1) : 0;
  if (len) memcpy(dst, src, len);
  dst[len] = 0;
}

// Fifteen characters are four groups of three digits plus three dots. The text need not be
// terminated at len, which lets IsIpV6Valid pass the tail of a longer string.
bool IsIpV4Valid(const char* ip, size_t len) {
  if (len < 1 || len > 15) return false;
  int dots = 0;
  for (size_t i = 0; i < len; ++i) dots += ip[i] == '.';
  // Exactly three dots give exactly four parts, which keeps start within the text on each of the
  // four passes below.
  if (dots != 3) return false;
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    size_t end = start;
    while (end < len && ip[end] != '.') ++end;
    // At most three characters per part also keeps value at 999 or less, so the sum cannot
    // overflow before the range test. A part of 256 is refused, 255 passes.
    if (end - start > 3) return false;
    int value = 0;
    for (size_t i = start; i < end && ip[i] >= '0' && ip[i] <= '9'; ++i) value = value * 10 + (ip[i] - '0');
    if (value > 255) return false;
    start = end + 1;
  }
  return true;
}

// One pass counts colons, dots and double colons and remembers where the last group starts; the
// decisions follow after the loop. Thirty-nine characters are eight groups of four hex digits with
// seven colons between them.
bool IsIpV6Valid(const char* ip, size_t len) {
  if (len < 1 || len > 39) return false;
  int colons = 0, dots = 0, doubleColons = 0;
  size_t lastColon = 0;
  size_t groupStart = 0;
  for (size_t i = 0; i < len; ++i) {
    const char c = ip[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != ':' && c != '.') return false;
    if (c == '.') ++dots;
    if (c != ':') continue;
    // Checked only when a colon closes a group. The last group has no closing colon, so its length
    // is tested after the loop.
    if (i - groupStart > 4) return false;  // a group between colons
    // Counts each colon that directly follows another, so three colons in a row count as two and
    // are refused below. One double colon is allowed, since it stands for a single run of zero
    // groups.
    if (i > 0 && ip[i - 1] == ':') ++doubleColons;
    ++colons;
    lastColon = i;
    groupStart = i + 1;
  }
  // At least two colons are required, so lastColon is a real position from here on and the tail
  // can be cut after it.
  if (colons < 2 || colons > 7 || doubleColons > 1) return false;
  if (dots != 0 && dots != 3) return false;
  const char* tail = ip + lastColon + 1;
  const size_t tailLen = len - lastColon - 1;
  if (dots == 0) return tailLen <= 4;
  // Dots mean that the last 32 bits are written in IPv4 form, so what follows the last colon goes
  // through the IPv4 check.
  return tailLen == 0 || IsIpV4Valid(tail, tailLen);
}

// The address of the text and port (IPv4: the text's 32-bit value; IPv6:
// zero when the text does not parse).
void BuildAddress(sockaddr_storage& out, const char* ip, uint16_t port, bool ipV6) {
  // Clears the whole storage, so the bytes behind the shorter IPv4 or IPv6 structure are zero too.
  memset(&out, 0, sizeof out);
  if (ipV6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    // Parsed into a separate structure because the system call fills in a complete socket address.
    // Only the address bytes are taken over, so the port set above survives.
    sockaddr_in6 parsed{};
    int length = sizeof parsed;
    if (ip != nullptr &&
        ws::WSAStringToAddressA(ip, AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&parsed), &length) == 0)
      a->sin6_addr = parsed.sin6_addr;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = static_cast<in_addr_t>(ws::inet_addr(ip));
  }
}

// Anything other than AF_INET6 is handled as IPv4, including a zeroed address whose family is
// still 0. The port is given in host order.
void SetPort(sockaddr_storage& a, uint16_t port) {
  if (a.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&a)->sin_port = htons(port);
}

// Owns up to four sockets: a receive pair and an optional source pair, RTP and RTCP in each.
// Methods return 0 or a negative value on failure as a rule, and many failures also leave a reason
// in lastError_. The public methods take crit_ themselves where they need it; the private socket
// helpers expect the caller to hold it.
class UdpTransportImpl : public UdpTransport {
 public:
  UdpTransportImpl(int32_t id, uint8_t& numSocketThreads);
  ~UdpTransportImpl() override;

  int32_t ChangeUniqueId(int32_t id) override;
  // There is no periodic work: receiving is driven by socket completions, so Process has nothing
  // to do.
  int32_t TimeUntilNextProcess() override { return 100; }
  int32_t Process() override { return 0; }

  int32_t SetSendDestination(const char* ipAddr, uint16_t rtpPort, uint16_t rtcpPort) override;
  int32_t InitializeReceiveSockets(UdpTransportDataCallback* packetCallback, uint16_t rtpPort, const char* ipAddr,
                                   const char* multicastIpAddr, uint16_t rtcpPort) override;
  int32_t InitializeSourcePorts(uint16_t rtpPort, uint16_t rtcpPort) override;
  int32_t SourcePorts(uint16_t& rtpPort, uint16_t& rtcpPort) const override;
  int32_t ReceiveSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort,
                                   char multicastIpAddr[64]) const override;
  int32_t SendSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const override;
  int32_t RemoteSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const override;
  int32_t SetQoS(bool QoS, int32_t serviceType, uint32_t maxBitrate, int32_t overrideDSCP, bool audio) override;
  int32_t QoS(bool& QoS, int32_t& serviceType, int32_t& overrideDSCP) const override;
  int32_t SetToS(int32_t DSCP, bool useSetSockOpt) override;
  int32_t ToS(int32_t& DSCP, bool& useSetSockOpt) const override;
  int32_t SetPCP(int32_t PCP) override;
  int32_t PCP(int32_t& PCP) const override;
  int32_t EnableIpV6() override;
  bool IpV6Enabled() const override;
  int32_t SetFilterIP(const char* filterIPAddress) override;
  int32_t FilterIP(char filterIPAddress[64]) const override;
  int32_t SetFilterPorts(uint16_t rtpFilterPort, uint16_t rtcpFilterPort) override;
  int32_t FilterPorts(uint16_t& rtpFilterPort, uint16_t& rtcpFilterPort) const override;
  int32_t StartReceiving(uint32_t numberOfSocketBuffers) override;
  int32_t StopReceiving() override;
  bool Receiving() const override { return receiving_; }
  // A destination port is enough here, because SendPacket can create a socket on demand when no
  // source socket exists.
  bool SendSocketsInitialized() const override { return ptrSendRtpSocket_ || destPort_ != 0; }
  bool SourcePortsInitialized() const override { return ptrSendRtpSocket_ != nullptr; }
  bool ReceiveSocketsInitialized() const override { return ptrRtpSocket_ != nullptr; }
  int32_t SendRaw(const int8_t* data, uint32_t length, int32_t isRTCP, uint16_t portnr, const char* ip) override;
  int32_t SendRTPPacketTo(const int8_t* data, uint32_t length, uint16_t rtpPort) override;
  int32_t SendRTPPacketTo(const int8_t* data, uint32_t length, const sockaddr_storage& to) override;
  int32_t SendRTCPPacketTo(const int8_t* data, uint32_t length, uint16_t rtcpPort) override;
  int32_t SendRTCPPacketTo(const int8_t* data, uint32_t length, const sockaddr_storage& to) override;
  int32_t SetSendIP(const char* ipaddr) override;
  int32_t SetSendPorts(uint16_t rtpPort, uint16_t rtcpPort) override;
  ErrorCode LastError() const override { return lastError_; }
  int32_t SenderInformation(const sockaddr_storage& from, char* ip, uint32_t& ipLength, uint16_t& port) override;

  int SendPacket(int channel, const void* data, int length) override;
  int SendRTCPPacket(int channel, const void* data, int length) override;

 private:
  static void IncomingRTPCallback(void* obj, const int8_t* data, int32_t length, const sockaddr_storage* from);
  static void IncomingRTCPCallback(void* obj, const int8_t* data, int32_t length, const sockaddr_storage* from);
  void IncomingFunction(bool rtcp, const int8_t* data, int32_t length, const sockaddr_storage* from);
  bool FilterIPAddress(const sockaddr_storage* from);

  UdpSocketWrapper* CreateSocket(bool receiver, bool rtcp);
  ErrorCode BindLocal(UdpSocketWrapper* s, const char* ip, uint16_t port);
  void CloseReceiveSockets();
  void CloseSendSockets();
  void BuildRemoteAddresses();
  // Sixteen bytes hold the longest IPv4 text, 15 characters, and its terminator. The getters use
  // the same size, so in IPv4 mode they write no more than 16 bytes to the caller's buffer.
  size_t IpTextSize() const { return ipV6Enabled_ ? 64 : 16; }
  // A source socket takes precedence over the receive socket, for sending and for packet marking
  // alike. The result is null when neither exists.
  UdpSocketWrapper* RtpSocket() const { return ptrSendRtpSocket_ ? ptrSendRtpSocket_ : ptrRtpSocket_; }
  UdpSocketWrapper* RtcpSocket() const { return ptrSendRtcpSocket_ ? ptrSendRtcpSocket_ : ptrRtcpSocket_; }
  int32_t CreateOnDemand(bool rtcp);

  int32_t id_;
  // Guards socket pointers, ports, destination and marking state. CloseBlocking runs while it is
  // held and waits for the socket's last completion, so IncomingFunction must not take it: a
  // completion waiting for this lock would keep the closing thread waiting forever.
  CriticalSection* crit_;
  // Guards the filter settings and the last sender's address and ports, which the receive path
  // writes.
  CriticalSection* critFilter_;
  // Guards packetCallback_ and is held during the call into it.
  CriticalSection* critPacketCallback_;
  UdpSocketManager* mgr_;
  // Holds the most recent recorded failure. Success does not reset it, so it means something only
  // after a call has failed.
  ErrorCode lastError_ = kNoSocketError;

  // Ports are kept in host order; BuildAddress and SetPort convert them. A destination port of 0
  // means that none is configured.
  uint16_t destPort_ = 0;
  uint16_t destPortRTCP_ = 0;
  uint16_t localPort_ = 0;
  uint16_t localPortRTCP_ = 0;
  uint16_t srcPort_ = 0;
  uint16_t srcPortRTCP_ = 0;
  uint16_t fromPort_ = 0;
  uint16_t fromPortRTCP_ = 0;
  char fromIP_[64] = {};
  char destIP_[64] = {};
  char localIP_[64] = {};
  char localMulticastIP_[64] = {};

  UdpSocketWrapper* ptrRtpSocket_ = nullptr;
  UdpSocketWrapper* ptrRtcpSocket_ = nullptr;
  UdpSocketWrapper* ptrSendRtpSocket_ = nullptr;
  UdpSocketWrapper* ptrSendRtcpSocket_ = nullptr;

  // Derived from destIP_ and the destination ports. Call BuildRemoteAddresses after changing
  // either, or sends keep going to the old target.
  sockaddr_storage remoteRTPAddr_{};
  sockaddr_storage remoteRTCPAddr_{};

  // Zero in DSCP_ or PCP_ means no such marking is in use, which is what SetQoS tests before it
  // agrees to start.
  int32_t DSCP_ = 0;
  bool useSetSockOpt_ = false;
  bool qos_ = false;
  int32_t PCP_ = 0;
  bool ipV6Enabled_ = false;
  int32_t serviceType_ = 0;
  int32_t overrideDSCP_ = 0;
  uint32_t maxBitrate_ = 0;
  bool receiving_ = false;

  // A family of 0 means that no address filter is set; a filter port of 0 likewise lets packets
  // from any port through.
  sockaddr_storage filterIPAddress_{};
  uint16_t rtpFilterPort_ = 0;
  uint16_t rtcpFilterPort_ = 0;

  UdpTransportDataCallback* packetCallback_ = nullptr;

  // Sender cache: the last sender address and its text.
  RWLock* cachLock_;
  sockaddr_storage previousAddress_{};
  char previousIP_[64] = {};
  // Zero marks the cache as empty. Otherwise the zeroed previousAddress_ could match a zeroed
  // sender address and return empty text.
  uint32_t previousIPSize_ = 0;
  uint16_t previousSourcePort_ = 0;
};

// The manager obtained here is given back in UdpTransport::Destroy, not in the destructor. It may
// be null, which the initialising methods check before they create sockets.
UdpTransportImpl::UdpTransportImpl(int32_t id, uint8_t& numSocketThreads)
    : id_(id),
      crit_(CriticalSection::Create()),
      critFilter_(CriticalSection::Create()),
      critPacketCallback_(CriticalSection::Create()),
      mgr_(UdpSocketManager::Create(id, numSocketThreads)),
      cachLock_(RWLock::Create()) {
  Trace::Write(kTraceMemory, kTraceTransport, id_, "%s created", "vox::UdpTransportImpl::UdpTransportImpl");
}

// Sockets go first: CloseBlocking returns after the last completion, and until then the receive
// path may still use critFilter_, critPacketCallback_ and cachLock_. Deleting a lock earlier would
// leave a running callback with a dangling pointer.
UdpTransportImpl::~UdpTransportImpl() {
  CloseSendSockets();
  CloseReceiveSockets();
  delete crit_;
  delete critFilter_;
  delete critPacketCallback_;
  delete cachLock_;
  Trace::Write(kTraceMemory, kTraceTransport, id_, "%s deleted", "vox::UdpTransportImpl::~UdpTransportImpl");
}

// Passes the id on to the manager and to whichever of the four sockets exist; sockets created
// later take it from id_.
int32_t UdpTransportImpl::ChangeUniqueId(int32_t id) {
  ScopedLock g(crit_);
  id_ = id;
  if (mgr_) mgr_->ChangeUniqueId(id);
  for (UdpSocketWrapper* s : {ptrRtpSocket_, ptrRtcpSocket_, ptrSendRtpSocket_, ptrSendRtcpSocket_})
    if (s) s->ChangeUniqueId(id);
  return 0;
}

// Source sockets get neither an owner nor a callback, so nothing is delivered from them. The
// receiver's owner pointer is this object, which is why the sockets must be closed before it goes
// away.
UdpSocketWrapper* UdpTransportImpl::CreateSocket(bool receiver, bool rtcp) {
  CallbackObj cb = nullptr;
  if (receiver) cb = rtcp ? IncomingRTCPCallback : IncomingRTPCallback;
  return UdpSocketWrapper::CreateSocket(id_, mgr_, receiver ? this : nullptr, cb, ipV6Enabled_, false);
}

// Separates two failures: a null socket gives kSocketInvalid, while an object without a system
// handle gives kIpAddressInvalid. The null test lets callers pass the result of CreateSocket
// straight in.
UdpTransport::ErrorCode UdpTransportImpl::BindLocal(UdpSocketWrapper* s, const char* ip, uint16_t port) {
  if (!s) return kSocketInvalid;
  if (!s->ValidHandle()) return kIpAddressInvalid;
  sockaddr_storage a;
  BuildAddress(a, ip, port, ipV6Enabled_);
  if (!s->Bind(a)) {
    Trace::Write(kTraceWarning, kTraceTransport, id_, "Failed to bind to port:%d ", port);
    return kFailedToBindPort;
  }
  return kNoSocketError;
}

// CloseBlocking deletes the socket object, so the pointers are cleared to keep RtpSocket and
// RtcpSocket from returning freed memory. Each pointer is tested, so the call also works on a
// half-built pair.
void UdpTransportImpl::CloseReceiveSockets() {
  if (ptrRtpSocket_) ptrRtpSocket_->CloseBlocking();
  if (ptrRtcpSocket_) ptrRtcpSocket_->CloseBlocking();
  ptrRtpSocket_ = nullptr;
  ptrRtcpSocket_ = nullptr;
}

void UdpTransportImpl::CloseSendSockets() {
  if (ptrSendRtpSocket_) ptrSendRtpSocket_->CloseBlocking();
  if (ptrSendRtcpSocket_) ptrSendRtcpSocket_->CloseBlocking();
  ptrSendRtpSocket_ = nullptr;
  ptrSendRtcpSocket_ = nullptr;
}

void UdpTransportImpl::BuildRemoteAddresses() {
  BuildAddress(remoteRTPAddr_, destIP_, destPort_, ipV6Enabled_);
  BuildAddress(remoteRTCPAddr_, destIP_, destPortRTCP_, ipV6Enabled_);
}

// Sets address and ports in one step. A null address keeps the stored one, which must still pass
// the check, so a first call with null fails because destIP_ is empty. A refused address resets
// both ports to 0, which makes SendPacket and SendRTCPPacket return -1 until a destination is set.
int32_t UdpTransportImpl::SetSendDestination(const char* ipaddr, uint16_t rtpPort, uint16_t rtcpPort) {
  ScopedLock g(crit_);
  destPort_ = rtpPort;
  // An RTCP port of 0 means the port after RTP: 5004 gives 5005. The cast wraps 65535 round to 0,
  // which counts as not configured.
  destPortRTCP_ = rtcpPort == 0 ? static_cast<uint16_t>(rtpPort + 1) : rtcpPort;
  const char* text = ipaddr ? ipaddr : destIP_;
  if (!IsIpAddressValid(text, ipV6Enabled_)) {
    destPort_ = 0;
    destPortRTCP_ = 0;
    lastError_ = kIpAddressInvalid;
    return -1;
  }
  if (ipaddr) CopyText(destIP_, ipaddr, IpTextSize());
  BuildRemoteAddresses();
  // The multicast handling below reads an IPv4 address, so the IPv6 case is finished here.
  if (ipV6Enabled_) {
    if (qos_)
      Trace::Write(kTraceWarning, kTraceTransport, id_, "QOS is enabled but will be ignored since IPv6 is enabled");
    return 0;
  }
  // Converted to host order so that the multicast block is one numeric range: a first byte of 224
  // to 239 is 0xE0 to 0xEF in the top byte. Unicast destinations can be set before any socket
  // exists, but a multicast one needs both sockets, as the time-to-live is a socket option.
  const uint32_t dest = ntohl(reinterpret_cast<const sockaddr_in*>(&remoteRTPAddr_)->sin_addr.s_addr);
  if (dest >= 0xE0000000u && dest <= 0xEFFFFFFFu) {
    UdpSocketWrapper* rtp = RtpSocket();
    UdpSocketWrapper* rtcp = RtcpSocket();
    if (!rtp || !rtcp || !rtp->ValidHandle() || !rtcp->ValidHandle()) {
      lastError_ = kSocketInvalid;
      return -1;
    }
    int32_t ttl = 64;
    const char* failed = nullptr;
    if (!rtp->SetSockopt(IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const int8_t*>(&ttl), sizeof ttl))
      failed = "setsockopt for multicast error on RTP socket";
    else if (!rtcp->SetSockopt(IPPROTO_IP, IP_MULTICAST_TTL, reinterpret_cast<const int8_t*>(&ttl), sizeof ttl))
      failed = "setsockopt for multicast error on RTCP socket";
    if (failed) {
      Trace::Write(kTraceError, kTraceTransport, id_, "%s", failed);
      if (ptrRtpSocket_) ptrRtpSocket_->CloseBlocking();
      ptrRtpSocket_ = nullptr;
      lastError_ = kMulticastAddressInvalid;
      return -1;
    }
  }
  return 0;
}

// Replaces the receive pair: register the callback, close the old sockets, settle ports and
// addresses, then create and bind RTP before RTCP. Receiving does not start here; StartReceiving
// must follow. A null callback is stored as well and the call returns -1 with the sockets
// untouched, so packets that still arrive are dropped.
int32_t UdpTransportImpl::InitializeReceiveSockets(UdpTransportDataCallback* packetCallback, uint16_t rtpPort,
                                                   const char* ip, const char* multicastIpAddr, uint16_t rtcpPort) {
  {
    // This lock has its own scope and is released before crit_ is taken, so the two are not
    // nested. Once the block is left, no other thread is still inside the previous callback.
    ScopedLock g(critPacketCallback_);
    packetCallback_ = packetCallback;
    if (!packetCallback) {
      Trace::Write(kTraceStateInfo, kTraceTransport, id_, "Creating receive sockets without data callback");
      return -1;
    }
  }
  ScopedLock g(crit_);
  // Closed before the new sockets are bound, since the old pair may hold the very ports that are
  // asked for. The flag is cleared because the new sockets have no receives posted, and
  // StartReceiving would otherwise return at once.
  CloseReceiveSockets();
  receiving_ = false;
  // Port 0 falls back to the destination's RTP port, so it is an error only when no destination
  // port is set either.
  if (rtpPort == 0) rtpPort = destPort_;
  if (rtpPort == 0) {
    Trace::Write(kTraceError, kTraceTransport, id_, "InitializeReceiveSockets port 0 not allowed");
    lastError_ = kPortInvalid;
    return -1;
  }
  localPort_ = rtpPort;
  if (rtcpPort) {
    localPortRTCP_ = rtcpPort;
  } else {
    localPortRTCP_ = static_cast<uint16_t>(rtpPort + 1);
    Trace::Write(kTraceStateInfo, kTraceTransport, id_,
                 "InitializeReceiveSockets RTCP port not configured using RTP port+1=%d", localPortRTCP_);
  }
  if (ip) {
    if (!IsIpAddressValid(ip, ipV6Enabled_)) {
      Trace::Write(kTraceError, kTraceTransport, id_, "InitializeReceiveSockets invalid IP address");
      lastError_ = kIpAddressInvalid;
      return -1;
    }
    CopyText(localIP_, ip, IpTextSize());
  } else {
    CopyText(localIP_, ipV6Enabled_ ? kAnyIpV6 : kAnyIpV4, sizeof localIP_);
  }
  // Group membership uses the IPv4 socket option below, so in IPv6 mode a multicast address is
  // ignored rather than refused.
  if (multicastIpAddr && !ipV6Enabled_) {
    if (!IsIpAddressValid(multicastIpAddr, false)) {
      Trace::Write(kTraceError, kTraceTransport, id_, "InitializeReceiveSockets invalid IP address");
      lastError_ = kIpAddressInvalid;
      return -1;
    }
    CopyText(localMulticastIP_, multicastIpAddr, 16);
  }
  if (!mgr_) {
    Trace::Write(kTraceError, kTraceTransport, id_, "InitializeReceiveSockets no socket manager");
    return -1;
  }
  // New sockets carry no marking. Without this reset, SetQoS would refuse because of a DSCP or PCP
  // that belonged to the closed sockets.
  useSetSockOpt_ = false;
  DSCP_ = 0;
  PCP_ = 0;
  ptrRtpSocket_ = CreateSocket(true, false);
  ptrRtcpSocket_ = CreateSocket(true, true);
  ErrorCode e = BindLocal(ptrRtpSocket_, localIP_, localPort_);
  if (e == kNoSocketError) {
    if (localMulticastIP_[0]) {
      ip_mreq mreq{};
      mreq.imr_multiaddr.s_addr = static_cast<in_addr_t>(ws::inet_addr(localMulticastIP_));
      // INADDR_ANY leaves the choice of the interface for the group to the system.
      mreq.imr_interface.s_addr = htonl(INADDR_ANY);
      // Joining is attempted only once the socket is bound. A failure is logged and the call goes
      // on, so the socket can still receive unicast packets.
      if (ptrRtpSocket_->SetSockopt(IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const int8_t*>(&mreq),
                                    sizeof mreq))
        Trace::Write(kTraceInfo, kTraceTransport, id_, "multicast group successfully joined");
      else
        Trace::Write(kTraceError, kTraceTransport, id_, "setsockopt() for multicast failed, not closing socket");
    }
  } else {
    lastError_ = e;
    Trace::Write(kTraceError, kTraceTransport, id_, "InitializeReceiveSockets faild to bind RTP socket");
    // Both sockets already exist at this point, so a failed bind closes the pair and leaves both
    // pointers null.
    CloseReceiveSockets();
    return -1;
  }
  e = BindLocal(ptrRtcpSocket_, localIP_, localPortRTCP_);
  if (e != kNoSocketError) {
    lastError_ = e;
    Trace::Write(kTraceError, kTraceTransport, id_, "InitializeReceiveSockets faild to bind RTCP socket");
    CloseReceiveSockets();
    return -1;
  }
  return 0;
}

// Opens a separate pair for sending. From then on RtpSocket and RtcpSocket pick these sockets, so
// packets leave from the given source ports while the receive pair keeps its own. As elsewhere, an
// RTCP port of 0 means the RTP port plus one.
int32_t UdpTransportImpl::InitializeSourcePorts(uint16_t rtpPort, uint16_t rtcpPort) {
  if (rtpPort == 0) {
    Trace::Write(kTraceError, kTraceTransport, id_, "InitializeSourcePorts port 0 not allowed");
    lastError_ = kPortInvalid;
    return -1;
  }
  ScopedLock g(crit_);
  CloseSendSockets();
  if (!mgr_) return -1;
  srcPort_ = rtpPort;
  srcPortRTCP_ = rtcpPort == 0 ? static_cast<uint16_t>(rtpPort + 1) : rtcpPort;
  // Later marking calls act on the new source sockets, which start unmarked, so the recorded
  // values start again from 0.
  useSetSockOpt_ = false;
  DSCP_ = 0;
  PCP_ = 0;
  ptrSendRtpSocket_ = CreateSocket(false, false);
  ptrSendRtcpSocket_ = CreateSocket(false, true);
  const char* any = ipV6Enabled_ ? kAnyIpV6 : kAnyIpV4;
  ErrorCode e = BindLocal(ptrSendRtpSocket_, any, srcPort_);
  if (e == kNoSocketError) {
    e = BindLocal(ptrSendRtcpSocket_, any, srcPortRTCP_);
    // Only the RTP socket's missing handle counts as an invalid address.
    if (e == kIpAddressInvalid) e = kSocketInvalid;
  }
  if (e != kNoSocketError) {
    lastError_ = e;
    return -1;
  }
  return 0;
}

// Without source ports the receive sockets do the sending, so their local ports are the ones
// reported.
int32_t UdpTransportImpl::SourcePorts(uint16_t& rtpPort, uint16_t& rtcpPort) const {
  ScopedLock g(crit_);
  rtpPort = srcPort_ ? srcPort_ : localPort_;
  rtcpPort = srcPortRTCP_ ? srcPortRTCP_ : localPortRTCP_;
  return 0;
}

int32_t UdpTransportImpl::ReceiveSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort,
                                                   char multicastIpAddr[64]) const {
  ScopedLock g(crit_);
  rtpPort = localPort_;
  rtcpPort = localPortRTCP_;
  if (ipAddr) CopyText(ipAddr, localIP_, IpTextSize());
  if (multicastIpAddr) CopyText(multicastIpAddr, localMulticastIP_, IpTextSize());
  return 0;
}

int32_t UdpTransportImpl::SendSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const {
  ScopedLock g(crit_);
  rtpPort = destPort_;
  rtcpPort = destPortRTCP_;
  if (ipAddr) CopyText(ipAddr, destIP_, IpTextSize());
  return 0;
}

// Takes critFilter_ instead of crit_, because the receive path updates these fields under that
// lock.
int32_t UdpTransportImpl::RemoteSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const {
  ScopedLock g(critFilter_);
  rtpPort = fromPort_;
  rtcpPort = fromPortRTCP_;
  if (ipAddr) CopyText(ipAddr, fromIP_, IpTextSize());
  return 0;
}

// Turns generic QoS on or off for the RTP and RTCP sockets. It cannot be combined with IPv6, a
// DSCP or a PCP; SetToS and SetPCP refuse in turn while it is on. Turning it on needs a
// destination, since the remote address is part of the request, and both sockets. An RTP failure
// makes the call fail, but an RTCP failure only logs a warning and sets lastError_, so the return
// value is still 0.
int32_t UdpTransportImpl::SetQoS(bool QoS, int32_t serviceType, uint32_t maxBitrate, int32_t overrideDSCP,
                                 bool audio) {
  if (QoS) {
    const char* refused = nullptr;
    if (ipV6Enabled_)
      refused = "QOS is enabled but will be ignored since IPv6 is enabled";
    else if (DSCP_ != 0)
      refused = "TOS already enabled, can't use TOS and QoS at the same time";
    else if (PCP_ != 0)
      refused = "PCP already enabled, can't use PCP and QoS at the same time";
    if (refused) {
      Trace::Write(kTraceError, kTraceTransport, id_, "%s", refused);
      lastError_ = kQosError;
      return -1;
    }
  }
  ScopedLock g(crit_);
  UdpSocketWrapper* rtp = RtpSocket();
  UdpSocketWrapper* rtcp = RtcpSocket();
  if (!QoS) {
    // Turning it off when it is not on succeeds at once, even before any socket exists.
    if (!qos_) return 0;
    if (!rtp || !rtp->ValidHandle()) {
      Trace::Write(kTraceError, kTraceTransport, id_,
                   "QOS is enabled but not started since we have not yet created the RTP socket");
      return -1;
    }
    if (!rtcp || !rtcp->ValidHandle()) {
      Trace::Write(kTraceError, kTraceTransport, id_,
                   "QOS is enabled but not started since we have not yet created the RTCP socket");
      return -1;
    }
    if (!rtp->SetQos(0, -1, -1, -1, -1, -1, remoteRTPAddr_, overrideDSCP_)) {
      Trace::Write(kTraceError, kTraceTransport, id_, "QOS failed on the RTP socket");
      lastError_ = kQosError;
      return -1;
    }
    if (!rtcp->SetQos(0, -1, -1, -1, -1, -1, remoteRTCPAddr_, overrideDSCP_)) {
      Trace::Write(kTraceWarning, kTraceTransport, id_, "QOS failed on the RTCP socket");
      lastError_ = kQosError;
    }
    qos_ = false;
    return 0;
  }
  if (destPort_ == 0) {
    Trace::Write(kTraceError, kTraceTransport, id_,
                 "QOS is enabled but not started since we have not yet configured the send destination");
    return -1;
  }
  // While QoS is running without an override, adding one is refused. The caller has to turn QoS
  // off first and then enable it with the override.
  if (qos_ && overrideDSCP_ == 0 && overrideDSCP != 0) {
    Trace::Write(kTraceError, kTraceTransport, id_, "QOS is already enabled and overrideDSCP differs, not allowed");
    return -1;
  }
  if (!rtp || !rtp->ValidHandle()) {
    Trace::Write(kTraceError, kTraceTransport, id_,
                 "QOS is enabled but not started since we have not yet created the RTP socket");
    return -1;
  }
  if (!rtcp || !rtcp->ValidHandle()) {
    Trace::Write(kTraceError, kTraceTransport, id_,
                 "QOS is enabled but not started since we have not yet created the RTCP socket");
    return -1;
  }
  const int32_t r = static_cast<int32_t>(maxBitrate);
  int32_t tokenRate, bucket, peak;
  // Rates follow maxBitrate, and 0 selects the fixed defaults. For audio with maxBitrate 64 the
  // token rate and the peak become 64 * 125 = 8000 and the bucket 64 * 8 = 512.
  if (audio) {
    if (r) {
      Trace::Write(kTraceStateInfo, kTraceTransport, id_, "Enable QOS for audio with max bitrate:%d", r);
      tokenRate = r * 125;
      bucket = r * 8;
      peak = r * 125;
    } else {
      Trace::Write(kTraceStateInfo, kTraceTransport, id_, "Enable QOS for audio with default max bitrate");
      tokenRate = 30000;
      bucket = 2000;
      peak = 30000;
    }
  } else if (r) {
    Trace::Write(kTraceStateInfo, kTraceTransport, id_, "Enable QOS for video with max bitrate:%d", r);
    tokenRate = r * 250;
    bucket = r * 31;
    peak = r * 125;
  } else {
    Trace::Write(kTraceStateInfo, kTraceTransport, id_, "Enable QOS for video with default max bitrate");
    tokenRate = 1280000;
    bucket = 32000;
    peak = 256000;
  }
  if (!rtp->SetQos(serviceType, tokenRate, bucket, peak, 12, 1500, remoteRTPAddr_, overrideDSCP)) {
    Trace::Write(kTraceError, kTraceTransport, id_, "QOS failed on the RTP socket");
    lastError_ = kQosError;
    return -1;
  }
  const bool rtcpOk = audio ? rtcp->SetQos(serviceType, 200, 200, 400, 12, 1500, remoteRTCPAddr_, overrideDSCP)
                            : rtcp->SetQos(serviceType, 5000, 100, 10000, 12, 1500, remoteRTCPAddr_, overrideDSCP_);
  if (!rtcpOk) {
    Trace::Write(kTraceWarning, kTraceTransport, id_, "QOS failed on the RTCP socket");
    lastError_ = kQosError;
  }
  // Recorded only after the RTP socket has accepted the request, so a failed call leaves the
  // previous state in place.
  serviceType_ = serviceType;
  qos_ = true;
  maxBitrate_ = maxBitrate;
  overrideDSCP_ = overrideDSCP;
  return 0;
}

int32_t UdpTransportImpl::QoS(bool& QoS, int32_t& serviceType, int32_t& overrideDSCP) const {
  ScopedLock g(crit_);
  QoS = qos_;
  serviceType = serviceType_;
  overrideDSCP = overrideDSCP_;
  return 0;
}

// Marks both sockets with a DSCP, either through a socket option or through the socket's own
// SetTOS. DSCP is a six-bit field, hence 0 to 63. The value is recorded only when both sockets
// took it.
int32_t UdpTransportImpl::SetToS(int32_t DSCP, bool useSetSockOpt) {
  if (qos_) {
    Trace::Write(kTraceError, kTraceTransport, id_, "QoS already enabled");
    lastError_ = kQosError;
    return -1;
  }
  if (DSCP < 0 || DSCP > 63) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Invalid DSCP");
    lastError_ = kTosInvalid;
    return -1;
  }
  // The two methods mark packets independently, so a switch needs the old marking removed first:
  // call with DSCP 0 and the same method, after which DSCP_ is 0 and the other method is accepted.
  if (DSCP_ != 0 && useSetSockOpt != useSetSockOpt_) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Can't switch SetSockOpt method without disabling TOS first");
    lastError_ = kTosInvalid;
    return -1;
  }
  ScopedLock g(crit_);
  UdpSocketWrapper* rtp = RtpSocket();
  UdpSocketWrapper* rtcp = RtcpSocket();
  if (!rtp || !rtcp || !rtp->ValidHandle() || !rtcp->ValidHandle()) {
    lastError_ = kSocketInvalid;
    return -1;
  }
  if (useSetSockOpt) {
    Trace::Write(kTraceDebug, kTraceTransport, id_, "Setting TOS using SetSockopt");
    // The DSCP in the upper six bits of the TOS (IPv4) or traffic-class byte.
    int32_t tos = DSCP << 2;
    // The byte is filled the same way for both versions, DSCP 46 becoming 184, but IPv6 has its
    // own option level and name.
    const int32_t level = ipV6Enabled_ ? IPPROTO_IPV6 : IPPROTO_IP;
    const int32_t option = ipV6Enabled_ ? IPV6_TCLASS : IP_TOS;
    if (!rtp->SetSockopt(level, option, reinterpret_cast<const int8_t*>(&tos), sizeof tos)) {
      Trace::Write(kTraceError, kTraceTransport, id_, "Could not SetSockopt tos value on RTP socket");
      lastError_ = kTosInvalid;
      return -1;
    }
    if (!rtcp->SetSockopt(level, option, reinterpret_cast<const int8_t*>(&tos), sizeof tos)) {
      Trace::Write(kTraceError, kTraceTransport, id_, "Could not sSetSockopt tos value on RTCP socket");
      lastError_ = kTosInvalid;
      return -1;
    }
  } else {
    Trace::Write(kTraceDebug, kTraceTransport, id_, "Setting TOS NOT using SetSockopt");
    // SetTOS receives the plain DSCP, not the shifted byte used with the socket option.
    if (rtp->SetTOS(DSCP) != 0) {
      Trace::Write(kTraceError, kTraceTransport, id_, "Could not set tos value on RTP socket");
      lastError_ = kTosError;
      return -1;
    }
    if (rtcp->SetTOS(DSCP) != 0) {
      Trace::Write(kTraceError, kTraceTransport, id_, "Could not set tos value on RTCP socket");
      lastError_ = kTosError;
      return -1;
    }
  }
  useSetSockOpt_ = useSetSockOpt;
  DSCP_ = DSCP;
  return 0;
}

int32_t UdpTransportImpl::ToS(int32_t& DSCP, bool& useSetSockOpt) const {
  ScopedLock g(crit_);
  DSCP = DSCP_;
  useSetSockOpt = useSetSockOpt_;
  return 0;
}

// Works like SetToS, with a three-bit value from 0 to 7, and is refused while QoS is on. A socket
// class that does not override SetPCP returns -1, which is reported here as kPcpError.
int32_t UdpTransportImpl::SetPCP(int32_t PCP) {
  if (qos_) {
    Trace::Write(kTraceError, kTraceTransport, id_, "QoS already enabled");
    lastError_ = kQosError;
    return -1;
  }
  if (PCP < 0 || PCP > 7) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Invalid PCP");
    lastError_ = kPcpError;
    return -1;
  }
  ScopedLock g(crit_);
  UdpSocketWrapper* rtp = RtpSocket();
  UdpSocketWrapper* rtcp = RtcpSocket();
  if (!rtp || !rtcp || !rtp->ValidHandle() || !rtcp->ValidHandle()) {
    lastError_ = kSocketInvalid;
    return -1;
  }
  if (rtp->SetPCP(PCP) != 0) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Could not set PCP value on RTP socket");
    lastError_ = kPcpError;
    return -1;
  }
  if (rtcp->SetPCP(PCP) != 0) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Could not set PCP value on RTCP socket");
    lastError_ = kPcpError;
    return -1;
  }
  PCP_ = PCP;
  return 0;
}

int32_t UdpTransportImpl::PCP(int32_t& PCP) const {
  ScopedLock g(crit_);
  PCP = PCP_;
  return 0;
}

// The flag decides the address family of new sockets, the text checks and the buffer sizes. It
// therefore has to be set before an RTP socket exists, and nothing in this class turns it off
// again. Repeated calls succeed.
int32_t UdpTransportImpl::EnableIpV6() {
  ScopedLock g(crit_);
  if (ipV6Enabled_) return 0;
  if (ptrSendRtpSocket_ || ptrRtpSocket_) {
    lastError_ = kIpVersion6Error;
    return -1;
  }
  ipV6Enabled_ = true;
  return 0;
}

bool UdpTransportImpl::IpV6Enabled() const {
  Trace::Write(kTraceStream, kTraceTransport, id_, "%s", "vox::UdpTransportImpl::IpV6Enabled");
  return ipV6Enabled_;
}

// A null argument removes the filter. The family follows the current IP version, so enable IPv6
// before setting an IPv6 filter.
int32_t UdpTransportImpl::SetFilterIP(const char* filterIPAddress) {
  if (!filterIPAddress) {
    ScopedLock g(critFilter_);
    memset(&filterIPAddress_, 0, sizeof filterIPAddress_);
    Trace::Write(kTraceDebug, kTraceTransport, id_, "Filter IP reset");
    return 0;
  }
  ScopedLock g(critFilter_);
  const int family = ipV6Enabled_ ? AF_INET6 : AF_INET;
  // Parsed into a local, so text that does not parse leaves the previous filter working.
  sockaddr_storage a{};
  int len = sizeof a;
  if (ws::WSAStringToAddressA(filterIPAddress, family, nullptr, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Trace::Write(kTraceError, kTraceTransport, id_,
                 ipV6Enabled_ ? "Failed to set filter IP for IPv6" : "Failed to set filter IP for IPv4");
    lastError_ = FILTER_ERROR;
    return -1;
  }
  filterIPAddress_ = a;
  Trace::Write(kTraceDebug, kTraceTransport, id_, "Filter IP set");
  return 0;
}

int32_t UdpTransportImpl::FilterIP(char filterIPAddress[64]) const {
  if (!filterIPAddress) {
    Trace::Write(kTraceError, kTraceTransport, id_, "FilterIP: Invalid argument");
    return -1;
  }
  ScopedLock g(critFilter_);
  if (filterIPAddress_.ss_family == 0) {
    Trace::Write(kTraceError, kTraceTransport, id_, "No Filter configured");
    return -1;
  }
  char text[64];
  DWORD len = sizeof text;
  sockaddr_storage a = filterIPAddress_;
  // The conversion appends a nonzero port to the text, so the port is cleared in a copy and the
  // caller gets the bare address.
  SetPort(a, 0);
  if (ws::WSAAddressToStringA(reinterpret_cast<const sockaddr*>(&a), sizeof a, nullptr, text, &len) != 0) return -1;
  CopyText(filterIPAddress, text, 64);
  return 0;
}

int32_t UdpTransportImpl::SetFilterPorts(uint16_t rtpFilterPort, uint16_t rtcpFilterPort) {
  ScopedLock g(critFilter_);
  rtpFilterPort_ = rtpFilterPort;
  rtcpFilterPort_ = rtcpFilterPort;
  return 0;
}

int32_t UdpTransportImpl::FilterPorts(uint16_t& rtpFilterPort, uint16_t& rtcpFilterPort) const {
  ScopedLock g(critFilter_);
  rtpFilterPort = rtpFilterPort_;
  rtcpFilterPort = rtcpFilterPort_;
  return 0;
}

// Needs at least one receive socket, from InitializeReceiveSockets or created on demand by a send.
// The buffer count applies to RTP only; RTCP uses the socket's default of 8. Calling it while
// already receiving does nothing and returns 0.
int32_t UdpTransportImpl::StartReceiving(uint32_t numberOfSocketBuffers) {
  ScopedLock g(crit_);
  if (receiving_) return 0;
  if (!ptrRtpSocket_ && !ptrRtcpSocket_) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Failed to StartReceiving, no socket initialized");
    lastError_ = kStartReceiveError;
    return -1;
  }
  if (ptrRtpSocket_ && !ptrRtpSocket_->StartReceiving(numberOfSocketBuffers)) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Failed to start receive on RTP socket");
    lastError_ = kStartReceiveError;
    return -1;
  }
  if (ptrRtcpSocket_ && !ptrRtcpSocket_->StartReceiving()) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Failed to start receive on RTCP socket");
    lastError_ = kStartReceiveError;
    return -1;
  }
  receiving_ = true;
  return 0;
}

// The sockets stay open and bound, so StartReceiving can resume on the same ports.
int32_t UdpTransportImpl::StopReceiving() {
  ScopedLock g(crit_);
  receiving_ = false;
  if (ptrRtpSocket_ && !ptrRtpSocket_->StopReceiving()) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Failed to stop receiving on RTP socket");
    lastError_ = kStopReceiveError;
    return -1;
  }
  if (ptrRtcpSocket_ && !ptrRtcpSocket_->StopReceiving()) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Failed to stop receiving on RTCP socket");
    lastError_ = kStopReceiveError;
    return -1;
  }
  return 0;
}

// Sends to the configured destination with an optional port, address or both replaced for this
// packet. A port of 0 or a null address means the configured one: port 6000 with a null address
// goes to destIP_ on port 6000.
int32_t UdpTransportImpl::SendRaw(const int8_t* data, uint32_t length, int32_t isRTCP, uint16_t portnr,
                                  const char* ip) {
  ScopedLock g(crit_);
  UdpSocketWrapper* s = isRTCP ? RtcpSocket() : RtpSocket();
  if (!s) return -1;
  sockaddr_storage to;
  if (portnr == 0 && !ip) {
    // With nothing replaced, the prepared address is used and no text has to be parsed.
    to = isRTCP ? remoteRTCPAddr_ : remoteRTPAddr_;
  } else {
    uint16_t port = portnr ? portnr : (isRTCP ? destPortRTCP_ : destPort_);
    BuildAddress(to, ip ? ip : destIP_, port, ipV6Enabled_);
  }
  return s->SendTo(data, static_cast<int32_t>(length), to);
}

int32_t UdpTransportImpl::SendRTPPacketTo(const int8_t* data, uint32_t length, uint16_t rtpPort) {
  ScopedLock g(crit_);
  UdpSocketWrapper* s = RtpSocket();
  if (!s) return -1;
  // The port is changed in a copy, so remoteRTPAddr_ keeps the configured port for later sends.
  sockaddr_storage to = remoteRTPAddr_;
  SetPort(to, rtpPort);
  return s->SendTo(data, static_cast<int32_t>(length), to);
}

int32_t UdpTransportImpl::SendRTPPacketTo(const int8_t* data, uint32_t length, const sockaddr_storage& to) {
  ScopedLock g(crit_);
  UdpSocketWrapper* s = RtpSocket();
  if (!s) return -1;
  return s->SendTo(data, static_cast<int32_t>(length), to);
}

int32_t UdpTransportImpl::SendRTCPPacketTo(const int8_t* data, uint32_t length, uint16_t rtcpPort) {
  ScopedLock g(crit_);
  UdpSocketWrapper* s = RtcpSocket();
  if (!s) return -1;
  sockaddr_storage to = remoteRTCPAddr_;
  SetPort(to, rtcpPort);
  return s->SendTo(data, static_cast<int32_t>(length), to);
}

int32_t UdpTransportImpl::SendRTCPPacketTo(const int8_t* data, uint32_t length, const sockaddr_storage& to) {
  ScopedLock g(crit_);
  UdpSocketWrapper* s = RtcpSocket();
  if (!s) return -1;
  return s->SendTo(data, static_cast<int32_t>(length), to);
}

// Checks the text before taking the lock or changing anything, so a bad or null address leaves the
// destination as it was. The ports are kept and go into the rebuilt addresses.
int32_t UdpTransportImpl::SetSendIP(const char* ipaddr) {
  if (!IsIpAddressValid(ipaddr, ipV6Enabled_)) return kIpAddressInvalid;
  ScopedLock g(crit_);
  CopyText(destIP_, ipaddr, sizeof destIP_);
  BuildRemoteAddresses();
  return 0;
}

// Changes the ports and keeps the address. An RTP port of 0 makes SendPacket return -1 until a
// port is set again.
int32_t UdpTransportImpl::SetSendPorts(uint16_t rtpPort, uint16_t rtcpPort) {
  ScopedLock g(crit_);
  destPort_ = rtpPort;
  destPortRTCP_ = rtcpPort == 0 ? static_cast<uint16_t>(rtpPort + 1) : rtcpPort;
  BuildRemoteAddresses();
  return 0;
}

// Creates the missing RTP or RTCP receive socket for a send and binds it to the destination port
// number: sending to port 5004 also uses local port 5004. It has the receive callback attached,
// but no packets are read until StartReceiving. The caller holds crit_ and has checked that the
// socket does not exist.
int32_t UdpTransportImpl::CreateOnDemand(bool rtcp) {
  // A reference to the member itself, so the new socket is stored where RtpSocket, RtcpSocket and
  // CloseReceiveSockets find it.
  UdpSocketWrapper*& s = rtcp ? ptrRtcpSocket_ : ptrRtpSocket_;
  Trace::Write(kTraceStateInfo, kTraceTransport, id_,
               rtcp ? "Creating RTCP socket since no receive or source socket is configured"
                    : "Creating RTP socket since no receive or source socket is configured");
  s = CreateSocket(true, rtcp);
  uint16_t& localPort = rtcp ? localPortRTCP_ : localPort_;
  CopyText(localIP_, ipV6Enabled_ ? kAnyIpV6 : kAnyIpV4, sizeof localIP_);
  localPort = rtcp ? destPortRTCP_ : destPort_;
  ErrorCode e = BindLocal(s, localIP_, localPort);
  if (e != kNoSocketError) {
    Trace::Write(kTraceError, kTraceTransport, id_,
                 rtcp ? "SendRTCPPacket() failed to bind RTCP socket" : "SendPacket() failed to bind RTP socket");
    lastError_ = e;
    // Closes both receive sockets, not just the new one, and clears the pointers, so the next send
    // tries again from the start.
    CloseReceiveSockets();
    return -1;
  }
  return 0;
}

// Sends to the configured destination and creates a socket if there is none. The channel number is
// ignored. After the on-demand step RtpSocket cannot be null, so its result is used directly.
int UdpTransportImpl::SendPacket(int, const void* data, int length) {
  Trace::Write(kTraceStream, kTraceTransport, id_, "%s", "vox::UdpTransportImpl::SendPacket");
  ScopedLock g(crit_);
  if (destIP_[0] == 0 || destPort_ == 0) return -1;
  if (!ptrSendRtpSocket_ && !ptrRtpSocket_ && CreateOnDemand(false) != 0) return -1;
  return RtpSocket()->SendTo(static_cast<const int8_t*>(data), length, remoteRTPAddr_);
}

// The RTCP counterpart depends on its own port and its own socket; an RTP socket alone does not
// satisfy it.
int UdpTransportImpl::SendRTCPPacket(int, const void* data, int length) {
  ScopedLock g(crit_);
  if (destIP_[0] == 0 || destPortRTCP_ == 0) return -1;
  if (!ptrSendRtcpSocket_ && !ptrRtcpSocket_ && CreateOnDemand(true) != 0) return -1;
  return RtcpSocket()->SendTo(static_cast<const int8_t*>(data), length, remoteRTCPAddr_);
}

// Plain functions, as the socket layer's callback type requires; the owner pointer given to
// CreateSocket leads back to the object.
void UdpTransportImpl::IncomingRTPCallback(void* obj, const int8_t* data, int32_t length,
                                           const sockaddr_storage* from) {
  if (obj) static_cast<UdpTransportImpl*>(obj)->IncomingFunction(false, data, length, from);
}

void UdpTransportImpl::IncomingRTCPCallback(void* obj, const int8_t* data, int32_t length,
                                            const sockaddr_storage* from) {
  if (obj) static_cast<UdpTransportImpl*>(obj)->IncomingFunction(true, data, length, from);
}

// Decides whether a sender's address may pass; the caller holds critFilter_. Only addresses of the
// same family are compared, so a missing filter or one of the other family lets the packet
// through. An unknown sender family is refused.
bool UdpTransportImpl::FilterIPAddress(const sockaddr_storage* from) {
  if (from->ss_family == AF_INET) {
    if (filterIPAddress_.ss_family == AF_INET) {
      uint32_t f = reinterpret_cast<const sockaddr_in*>(&filterIPAddress_)->sin_addr.s_addr;
      // Both values are in network order, so they compare without conversion. A filter address of
      // zero accepts any IPv4 sender.
      return f == 0 || f == reinterpret_cast<const sockaddr_in*>(from)->sin_addr.s_addr;
    }
    return true;
  }
  if (from->ss_family == AF_INET6) {
    if (filterIPAddress_.ss_family == AF_INET6) {
      uint32_t f[4], s[4];
      memcpy(f, &reinterpret_cast<const sockaddr_in6*>(&filterIPAddress_)->sin6_addr, sizeof f);
      memcpy(s, &reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr, sizeof s);
      // The 128 bits are compared as four words, and a zero word in the filter matches any value.
      for (int i = 0; i < 4; ++i)
        if (f[i] != 0 && f[i] != s[i]) return false;
    }
    return true;
  }
  Trace::Write(kTraceError, kTraceTransport, id_, "UdpTransportImpl::FilterIPAddress() unknown address family");
  return false;
}

// Common path for both packet kinds: address filter, sender text and port, port filter, then
// delivery. The first three run under critFilter_, which is released before the callback lock is
// taken, so a callback can call the filter methods without holding both. Empty datagrams are
// dropped at the start.
void UdpTransportImpl::IncomingFunction(bool rtcp, const int8_t* data, int32_t length, const sockaddr_storage* from) {
  if (!data || length <= 0 || !from) return;
  char ip[64] = {};
  uint16_t port = 0;
  {
    ScopedLock g(critFilter_);
    if (!FilterIPAddress(from)) {
      Trace::Write(kTraceStream, kTraceTransport, id_,
                   rtcp ? "Incoming RTCP packet blocked by IP filter" : "Incoming RTP packet blocked by IP filter");
      return;
    }
    int32_t rc;
    // RTP senders go through the cache in SenderInformation; RTCP senders are converted here and
    // leave the cache alone. The cache holds one address including its port, so RTCP packets from
    // another port would otherwise push out the RTP entry.
    if (rtcp) {
      DWORD len = sizeof ip;
      sockaddr_storage a = *from;
      rc = -1;
      if (ws::WSAAddressToStringA(reinterpret_cast<const sockaddr*>(&a), sizeof a, nullptr, ip, &len) == 0) {
        // Text without the port and brackets.
        if (a.ss_family == AF_INET6) {
          char* close = strchr(ip, ']');
          if (ip[0] == '[' && close) {
            *close = 0;
            memmove(ip, ip + 1, strlen(ip + 1) + 1);
          }
          port = ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
        } else {
          if (char* colon = strchr(ip, ':')) *colon = 0;
          port = ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
        }
        rc = ip[0] ? 0 : -1;
      }
    } else {
      uint32_t len = sizeof ip;
      rc = SenderInformation(*from, ip, len, port);
    }
    // Failing to get the sender's text does not drop the packet by itself: it is delivered with an
    // empty address. If the conversion failed, the port is still 0, so a port filter, when set,
    // then rejects the packet.
    if (rc != 0) {
      Trace::Write(kTraceError, kTraceTransport, id_,
                   rtcp ? "UdpTransportImpl::IncomingRTCPFunction - Cannot get sender information"
                        : "UdpTransportImpl::IncomingRTPFunction - Cannot get sender information");
      ip[0] = 0;
    } else {
      CopyText(fromIP_, ip, sizeof fromIP_);
    }
    const uint16_t filterPort = rtcp ? rtcpFilterPort_ : rtpFilterPort_;
    if (filterPort && filterPort != port) {
      Trace::Write(kTraceStream, kTraceTransport, id_,
                   rtcp ? "Incoming RTCP packet blocked by filter incoming from port:%d allowed port:%d"
                        : "Incoming RTP packet blocked by filter incoming from port:%d allowed port:%d",
                   port, filterPort);
      if (!rtcp) fromIP_[0] = 0;
      return;
    }
    (rtcp ? fromPortRTCP_ : fromPort_) = port;
  }
  // Held during the call, so InitializeReceiveSockets cannot replace the callback while another
  // thread is inside it. The callback should be short, because packets on other threads wait here.
  ScopedLock g(critPacketCallback_);
  if (packetCallback_) {
    Trace::Write(kTraceStream, kTraceTransport, id_,
                 rtcp ? "Incoming RTCP packet from ip:%s port:%d" : "Incoming RTP packet from ip:%s port:%d", ip,
                 port);
    if (rtcp)
      packetCallback_->IncomingRTCPPacket(data, length, ip, port);
    else
      packetCallback_->IncomingRTPPacket(data, length, ip, port);
  }
}

// Turns a socket address into text and a host-order port. ipLength is the buffer size on entry and
// the text length on return: a buffer of 64 and a text of 9 characters give 9. On failure ip,
// ipLength and port keep their values. The last result is cached, so a steady stream from one
// sender is converted once.
int32_t UdpTransportImpl::SenderInformation(const sockaddr_storage& from, char* ip, uint32_t& ipLength,
                                            uint16_t& port) {
  if (!ip || ipLength == 0) return -1;
  cachLock_->AcquireLockShared();
  // Compares the complete storage, port included. A difference in unused bytes merely causes a
  // miss and a fresh conversion.
  if (previousIPSize_ && memcmp(&from, &previousAddress_, sizeof from) == 0) {
    CopyText(ip, previousIP_, ipLength);
    ipLength = static_cast<uint32_t>(strlen(ip));
    port = previousSourcePort_;
    cachLock_->ReleaseLockShared();
    return 0;
  }
  cachLock_->ReleaseLockShared();
  // The shared lock is released before the exclusive one is taken. Another thread may update the
  // cache in between, which is harmless, as this thread converts its own address and overwrites
  // the entry as a whole.
  cachLock_->AcquireLockExclusive();
  char text[64] = {};
  DWORD len = sizeof text;
  sockaddr_storage a = from;
  uint16_t p = 0;
  if (ws::WSAAddressToStringA(reinterpret_cast<const sockaddr*>(&a), sizeof a, nullptr, text, &len) == 0) {
    if (a.ss_family == AF_INET6) {
      // IPv6 text with a port has the address in brackets. The text is cut at the closing bracket
      // and moved one place left over the opening one; memmove is needed because the ranges
      // overlap, and the extra byte carries the terminator.
      char* close = strchr(text, ']');
      if (text[0] == '[' && close) {
        *close = 0;
        memmove(text, text + 1, strlen(text + 1) + 1);
      }
      p = ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
    } else {
      if (char* colon = strchr(text, ':')) *colon = 0;
      p = ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    }
  } else {
    text[0] = 0;
  }
  if (!text[0]) {
    cachLock_->ReleaseLockExclusive();
    return -1;
  }
  // The cache is written only after a usable text exists, and all four fields change under the
  // exclusive lock, so a reader cannot see an address with another sender's text.
  previousAddress_ = from;
  CopyText(previousIP_, text, sizeof previousIP_);
  previousIPSize_ = static_cast<uint32_t>(strlen(previousIP_));
  previousSourcePort_ = p;
  CopyText(ip, text, ipLength);
  ipLength = static_cast<uint32_t>(strlen(ip));
  port = p;
  cachLock_->ReleaseLockExclusive();
  return 0;
}

}  // namespace

// The result must be released with Destroy, since a plain delete would not give back the socket
// manager taken by the constructor.
UdpTransport* UdpTransport::Create(int32_t id, uint8_t& numSocketThreads) {
  return new UdpTransportImpl(id, numSocketThreads);
}

void UdpTransport::Destroy(UdpTransport* transport) {
  if (!transport) return;
  // Deletes the transport before returning the manager, because its sockets are registered there
  // and need the manager's worker to process their last completions while closing. Null is
  // accepted and returns nothing to the manager.
  delete transport;
  UdpSocketManager::Return();
}

bool UdpTransport::IsIpAddressValid(const char* ip, bool ipV6) {
  if (!ip) return false;
  // Reading stops after 64 characters. That is enough, as anything over 39 characters for IPv6 or
  // 15 for IPv4 is refused anyway.
  size_t len = strnlen(ip, 64);
  return ipV6 ? IsIpV6Valid(ip, len) : IsIpV4Valid(ip, len);
}

// Resolves the machine's own name and returns the first IPv4 address in host order; ip is
// unchanged on failure. An address with the bytes 1, 2, 3 and 4 comes out as 0x01020304.
int32_t UdpTransport::LocalHostAddress(uint32_t& ip) {
  char name[256] = {};
  ws::gethostname(name, sizeof name);
  hostent* h = ws::gethostbyname(name);
  if (!h) {
    Trace::Write(kTraceWarning, kTraceTransport, -1, "gethostbyname failed, error:%d", ws::WSAGetLastError());
    return -1;
  }
  if (h->h_addrtype != AF_INET || !h->h_addr_list[0]) {
    Trace::Write(kTraceError, kTraceTransport, -1, "LocalHostAddress can only get local IP for IP Version 4");
    return -1;
  }
  uint32_t a;
  // Copied bytewise because the list entries are char pointers, which promise no alignment for a
  // 32-bit read.
  memcpy(&a, h->h_addr_list[0], sizeof a);
  ip = ntohl(a);
  return 0;
}

// Looks up the machine's own name and writes the chosen IPv6 address in network byte order,
// preferring one that is not loopback.
int32_t UdpTransport::LocalHostAddressIPV6(uint8_t ip[16]) {
  char name[256] = {};
  if (ws::gethostname(name, sizeof name) != 0) {
    Trace::Write(kTraceWarning, kTraceTransport, -1, "gethostname failed");
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  addrinfo* list = nullptr;
  int rc = ws::getaddrinfo(name, nullptr, &hints, &list);
  if (rc != 0) {
    Trace::Write(kTraceWarning, kTraceTransport, -1, "getaddrinfo failed, error:%d", rc);
    return -1;
  }
  static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  bool found = false;
  for (addrinfo* p = list; p; p = p->ai_next) {
    if (p->ai_family != AF_INET6) continue;
    const uint8_t* a = reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr.s6_addr;
    // Each candidate is copied before it is judged. A loopback address is therefore kept as the
    // answer if no other IPv6 entry follows, and overwritten if one does.
    memcpy(ip, a, 16);
    found = true;
    if (memcmp(a, kLoopback, 16) == 0 && p->ai_next) continue;
    break;
  }
  // The list is released before the result is checked, so both returns below are covered; the
  // address has already been copied out of it.
  ws::freeaddrinfo(list);
  if (!found) {
    Trace::Write(kTraceWarning, kTraceTransport, -1, "getaddrinfo failed to find address");
    return -1;
  }
  return 0;
}

}  // namespace vox
