// The engine's network interface, one part of the engine object.
#pragma once
#include <cstdint>

#include "engine/voice/voe_network.h"

namespace vox {

// Only a pointer to the shared state is held, so this declaration suffices and users of the header
// are spared its definition.
class SharedData;

// Leaves Release() unimplemented and is therefore abstract; the deriving engine class provides it,
// and with it the reference count that GetInterface() raises.
class VoENetworkImpl : public VoENetwork {
 public:
  int32_t RegisterExternalTransport(int32_t channel, Transport& transport) override;
  int32_t DeRegisterExternalTransport(int32_t channel) override;
  int32_t ReceivedRTPPacket(int32_t channel, const void* data, int32_t length) override;
  int32_t ReceivedRTCPPacket(int32_t channel, const void* data, int32_t length) override;
  int32_t GetSourceInfo(int32_t channel, int32_t& rtpPort, int32_t& rtcpPort, char ipAddr[64]) override;
  int32_t GetLocalIP(char ipAddr[64], bool ipv6 = false) override;
  int32_t EnableIPv6(int32_t channel) override;
  bool IPv6IsEnabled(int32_t channel) override;
  // The defaults repeat those of VoENetwork. They are chosen by the static type of the call, so a
  // change has to be made in both classes.
  int32_t SetSourceFilter(int32_t channel, int32_t rtpPort, int32_t rtcpPort = 0,
                          const char ipAddr[64] = nullptr) override;
  int32_t GetSourceFilter(int32_t channel, int32_t& rtpPort, int32_t& rtcpPort, char ipAddr[64]) override;
  // The default priority of -1 means none and is the only value that may be combined with
  // useSetSockopt.
  int32_t SetSendTOS(int32_t channel, int32_t DSCP, int32_t priority = -1, bool useSetSockopt = false) override;
  int32_t GetSendTOS(int32_t channel, int32_t& DSCP, int32_t& priority, bool& useSetSockopt) override;
  int32_t SetSendGQoS(int32_t channel, bool enable, int32_t serviceType, int32_t overrideDSCP = 0) override;
  int32_t GetSendGQoS(int32_t channel, bool& enabled, int32_t& serviceType, int32_t& overrideDSCP) override;
  // The default of 2 seconds lies within the 1 to 150 accepted when enabling.
  int32_t SetPacketTimeoutNotification(int32_t channel, bool enable, int32_t timeoutSeconds = 2) override;
  int32_t GetPacketTimeoutNotification(int32_t channel, bool& enabled, int32_t& timeoutSeconds) override;
  int32_t RegisterDeadOrAliveObserver(int32_t channel, DeadOrAliveObserver& observer) override;
  int32_t DeRegisterDeadOrAliveObserver(int32_t channel) override;
  int32_t SetPeriodicDeadOrAliveStatus(int32_t channel, bool enable, int32_t sampleTimeSeconds = 2) override;
  int32_t GetPeriodicDeadOrAliveStatus(int32_t channel, bool& enabled, int32_t& sampleTimeSeconds) override;
  int32_t SendUDPPacket(int32_t channel, const void* data, uint32_t length, int32_t& transmittedBytes,
                        bool useRtcpSocket = false) override;

 protected:
  // Protected, so the object can be built only as a base part of a derived class.
  explicit VoENetworkImpl(SharedData* shared);
  ~VoENetworkImpl() override;

 private:
  // The channel operations that need the engine's own sockets.
  template <class Result, class Op>
  Result OnOwnSockets(int32_t channel, const char* name, Result failure, Op op);

  // Used without a null check by the methods, from the constructor's trace to the destructor's, so
  // it has to stay valid for the object's whole life.
  SharedData* shared_;
};

}  // namespace vox
