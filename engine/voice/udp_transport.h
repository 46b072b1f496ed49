// A channel's RTP and RTCP over UDP: up to four sockets (receive sockets on
// the local ports, optional send sockets on separate source ports), the
// destination, source filters and the packet-marking settings.
#pragma once
#include <plat/winsock.h>

#include <cstdint>

#include "engine/voice/module.h"
#include "engine/voice/transport.h"

namespace vox {

// Implemented by the channel: where accepted packets go.
class UdpTransportDataCallback {
 public:
  // The virtual destructor lets an implementer be deleted through a pointer to this interface.
  virtual ~UdpTransportDataCallback() = default;
  // The packet carries no terminator, so an implementer has to go by length. RTP and RTCP come
  // through separate methods, which spares the receiver from telling the two apart by their
  // content.
  virtual void IncomingRTPPacket(const int8_t* packet, int32_t length, const char* fromIP, uint16_t fromPort) = 0;
  virtual void IncomingRTCPPacket(const int8_t* packet, int32_t length, const char* fromIP, uint16_t fromPort) = 0;
};

// One object serves both base interfaces, so it can be handed over as a Module or as a Transport.
// The class is abstract: Create and Destroy are the matching pair for making an instance and
// giving it up.
class UdpTransport : public Module, public Transport {
 public:
  // Last-error values.
  enum ErrorCode {
    kNoSocketError = 0,
    kFailedToBindPort = 1,
    kIpAddressInvalid = 2,
    kAddressInvalid = 3,
    kSocketInvalid = 4,
    kPortInvalid = 5,
    kTosInvalid = 6,
    kMulticastAddressInvalid = 7,
    kQosError = 8,
    kSocketAlreadyInitialized = 9,
    kIpVersion6Error = 10,
    FILTER_ERROR = 11,
    kStartReceiveError = 12,
    kStopReceiveError = 13,
    kCannotFindLocalIp = 14,
    // The codes are numbered by hand and 15 is skipped, so a new code must not shift the ones
    // already here.
    kTosError = 16,
    kNotInitialized = 17,
    kPcpError = 18,
  };

  // numSocketThreads is a non-const reference: the caller must pass a variable of its own and
  // expect that the call may change it.
  static UdpTransport* Create(int32_t id, uint8_t& numSocketThreads);
  static void Destroy(UdpTransport* transport);

  ~UdpTransport() override = default;
  // Leaving out rtcpPort passes 0, so an implementation cannot tell an omitted port from an
  // explicit 0.
  virtual int32_t SetSendDestination(const char* ipAddr, uint16_t rtpPort, uint16_t rtcpPort = 0) = 0;
  // Both addresses default to null, so an implementation has to accept null for either of them.
  virtual int32_t InitializeReceiveSockets(UdpTransportDataCallback* packetCallback, uint16_t rtpPort,
                                           const char* ipAddr = nullptr, const char* multicastIpAddr = nullptr,
                                           uint16_t rtcpPort = 0) = 0;
  virtual int32_t InitializeSourcePorts(uint16_t rtpPort, uint16_t rtcpPort = 0) = 0;
  virtual int32_t SourcePorts(uint16_t& rtpPort, uint16_t& rtcpPort) const = 0;
  // An array parameter is a plain pointer in C++, so the compiler does not check the 64. The
  // caller must bring buffers of that size.
  virtual int32_t ReceiveSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort,
                                           char multicastIpAddr[64]) const = 0;
  virtual int32_t SendSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const = 0;
  virtual int32_t RemoteSocketInformation(char ipAddr[64], uint16_t& rtpPort, uint16_t& rtcpPort) const = 0;
  // Default arguments are taken from the static type of the object. An override that declares
  // other defaults would behave differently when called through this class.
  virtual int32_t SetQoS(bool QoS, int32_t serviceType, uint32_t maxBitrate = 0, int32_t overrideDSCP = 0,
                         bool audio = false) = 0;
  virtual int32_t QoS(bool& QoS, int32_t& serviceType, int32_t& overrideDSCP) const = 0;
  // A DSCP is a six-bit field of the IP header, so its values run from 0 to 63.
  virtual int32_t SetToS(int32_t DSCP, bool useSetSockOpt = false) = 0;
  virtual int32_t ToS(int32_t& DSCP, bool& useSetSockOpt) const = 0;
  // A PCP is the three-bit priority of a VLAN tag, so its values run from 0 to 7.
  virtual int32_t SetPCP(int32_t PCP) = 0;
  virtual int32_t PCP(int32_t& PCP) const = 0;
  virtual int32_t EnableIpV6() = 0;
  virtual bool IpV6Enabled() const = 0;
  virtual int32_t SetFilterIP(const char* filterIPAddress) = 0;
  virtual int32_t FilterIP(char filterIPAddress[64]) const = 0;
  virtual int32_t SetFilterPorts(uint16_t rtpFilterPort, uint16_t rtcpFilterPort) = 0;
  virtual int32_t FilterPorts(uint16_t& rtpFilterPort, uint16_t& rtcpFilterPort) const = 0;
  virtual int32_t StartReceiving(uint32_t numberOfSocketBuffers) = 0;
  virtual int32_t StopReceiving() = 0;
  virtual bool Receiving() const = 0;
  virtual bool SendSocketsInitialized() const = 0;
  virtual bool SourcePortsInitialized() const = 0;
  virtual bool ReceiveSocketsInitialized() const = 0;
  virtual int32_t SendRaw(const int8_t* data, uint32_t length, int32_t isRTCP, uint16_t portnr = 0,
                          const char* ip = nullptr) = 0;
  virtual int32_t SendRTPPacketTo(const int8_t* data, uint32_t length, uint16_t rtpPort) = 0;
  // The third argument picks the overload: a bare port number or a complete address.
  // sockaddr_storage has room for an IPv4 or an IPv6 address.
  virtual int32_t SendRTPPacketTo(const int8_t* data, uint32_t length, const sockaddr_storage& to) = 0;
  virtual int32_t SendRTCPPacketTo(const int8_t* data, uint32_t length, uint16_t rtcpPort) = 0;
  virtual int32_t SendRTCPPacketTo(const int8_t* data, uint32_t length, const sockaddr_storage& to) = 0;
  virtual int32_t SetSendIP(const char* ipaddr) = 0;
  virtual int32_t SetSendPorts(uint16_t rtpPort, uint16_t rtcpPort = 0) = 0;
  virtual ErrorCode LastError() const = 0;
  // ipLength is a reference, so one variable can bring in the size of the ip buffer and take back
  // a length.
  virtual int32_t SenderInformation(const sockaddr_storage& from, char* ip, uint32_t& ipLength, uint16_t& port) = 0;

  // The first IPv4 address of this host, host byte order.
  static int32_t LocalHostAddress(uint32_t& ip);
  // An IPv6 address has 128 bits, hence the 16 bytes where the IPv4 call needs one uint32_t.
  static int32_t LocalHostAddressIPV6(uint8_t ip[16]);
  // Address texts as the transport accepts them.
  static bool IsIpAddressValid(const char* ip, bool ipV6);
};

}  // namespace vox
