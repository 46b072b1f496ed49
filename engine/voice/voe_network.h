// The network side of the engine's channels: an external transport in place
// of the channel's own sockets, the source of received packets, source
// filters, IPv6, packet marking and QoS, raw UDP sends, the receive time-out
// and the periodic dead-or-alive report.
#pragma once
#include <cstdint>

#include "engine/voice/transport.h"
#include "engine/voice/voe_callbacks.h"

namespace vox {

class VoiceEngine;

class VoENetwork {
 public:
  // Null for a null engine; otherwise adds one reference to the engine.
  static VoENetwork* GetInterface(VoiceEngine* voiceEngine);

  virtual int32_t Release() = 0;
  virtual int32_t RegisterExternalTransport(int32_t channel, Transport& transport) = 0;
  virtual int32_t DeRegisterExternalTransport(int32_t channel) = 0;
  virtual int32_t ReceivedRTPPacket(int32_t channel, const void* data, int32_t length) = 0;
  virtual int32_t ReceivedRTCPPacket(int32_t channel, const void* data, int32_t length) = 0;
  virtual int32_t GetSourceInfo(int32_t channel, int32_t& rtpPort, int32_t& rtcpPort, char ipAddr[64]) = 0;
  virtual int32_t GetLocalIP(char ipAddr[64], bool ipv6 = false) = 0;
  virtual int32_t EnableIPv6(int32_t channel) = 0;
  virtual bool IPv6IsEnabled(int32_t channel) = 0;
  virtual int32_t SetSourceFilter(int32_t channel, int32_t rtpPort, int32_t rtcpPort = 0,
                                  const char ipAddr[64] = nullptr) = 0;
  virtual int32_t GetSourceFilter(int32_t channel, int32_t& rtpPort, int32_t& rtcpPort, char ipAddr[64]) = 0;
  virtual int32_t SetSendTOS(int32_t channel, int32_t DSCP, int32_t priority = -1, bool useSetSockopt = false) = 0;
  virtual int32_t GetSendTOS(int32_t channel, int32_t& DSCP, int32_t& priority, bool& useSetSockopt) = 0;
  virtual int32_t SetSendGQoS(int32_t channel, bool enable, int32_t serviceType, int32_t overrideDSCP = 0) = 0;
  virtual int32_t GetSendGQoS(int32_t channel, bool& enabled, int32_t& serviceType, int32_t& overrideDSCP) = 0;
  virtual int32_t SetPacketTimeoutNotification(int32_t channel, bool enable, int32_t timeoutSeconds = 2) = 0;
  virtual int32_t GetPacketTimeoutNotification(int32_t channel, bool& enabled, int32_t& timeoutSeconds) = 0;
  virtual int32_t RegisterDeadOrAliveObserver(int32_t channel, DeadOrAliveObserver& observer) = 0;
  virtual int32_t DeRegisterDeadOrAliveObserver(int32_t channel) = 0;
  virtual int32_t SetPeriodicDeadOrAliveStatus(int32_t channel, bool enable, int32_t sampleTimeSeconds = 2) = 0;
  virtual int32_t GetPeriodicDeadOrAliveStatus(int32_t channel, bool& enabled, int32_t& sampleTimeSeconds) = 0;
  virtual int32_t SendUDPPacket(int32_t channel, const void* data, uint32_t length, int32_t& transmittedBytes,
                                bool useRtcpSocket = false) = 0;

 protected:
  virtual ~VoENetwork() = default;
};

}  // namespace vox
