// What a voice channel implements to hear from its RTP/RTCP module's receive
// side: received payloads, stream changes and telephone events.
#pragma once
#include <cstdint>

namespace vox {

struct RTPHeader;

class RtpDataCallback {
 public:
  // 0 when the payload was taken, -1 when the decoder side refused it.
  virtual int32_t OnReceivedPayloadData(const uint8_t* payloadData, uint16_t payloadSize,
                                        const RTPHeader* rtpHeader) = 0;
  virtual ~RtpDataCallback() = default;
};

enum RtpPacketKind : int32_t { kPacketRtp = 0, kPacketKeepAlive = 1 };
enum RTPAliveType : int32_t { kRtpDead = 0, kRtpNoRtp = 1, kRtpAlive = 2 };

class RtpFeedbackCallback {
 public:
  // 0, or -1 when the decoder for the payload type cannot be made.
  virtual int32_t OnInitializeDecoder(int32_t id, int8_t payloadType, const char* payloadName, int32_t frequency,
                                      uint8_t channels, uint32_t rate) = 0;
  virtual void OnPacketTimeout(int32_t id) = 0;
  virtual void OnReceivedPacket(int32_t id, RtpPacketKind packetType) = 0;
  virtual void OnPeriodicDeadOrAlive(int32_t id, RTPAliveType alive) = 0;
  virtual void OnIncomingSSRCChanged(int32_t id, uint32_t ssrc) = 0;
  virtual void OnIncomingCSRCChanged(int32_t id, uint32_t csrc, bool added) = 0;
  virtual ~RtpFeedbackCallback() = default;
};

// Telephone events received (and, on the send side, started by us).
class RtpAudioFeedbackCallback {
 public:
  virtual void OnReceivedTelephoneEvent(int32_t id, uint8_t event, bool endOfEvent) = 0;
  virtual void OnPlayTelephoneEvent(int32_t id, uint8_t event, uint16_t lengthMs, uint8_t volume) = 0;
  virtual ~RtpAudioFeedbackCallback() = default;
};

}  // namespace vox
