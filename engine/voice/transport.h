// Outgoing side of a channel: where finished RTP and RTCP packets go.
#pragma once
#include <cstdint>

namespace vox {

class Transport {
 public:
  // Each returns the bytes handed to the network: above 0 on success, 0 or
  // -1 on failure.
  virtual int SendPacket(int channel, const void* data, int length) = 0;
  virtual int SendRTCPPacket(int channel, const void* data, int length) = 0;

 protected:
  virtual ~Transport() = default;
};

}  // namespace vox
