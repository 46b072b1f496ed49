// The RTP and RTCP settings and statistics of the engine's channels:
// observers, SSRCs, the audio-level header extension, RTCP and its CNAMEs,
// remote RTCP data, statistics, application RTCP packets, RED and extra RTP
// packets.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/voice/voe_callbacks.h"

namespace vox {

class VoiceEngine;

// RTP and RTCP statistics of one channel.
struct CallStatistics {
  uint16_t fractionLost = 0;     // RTCP fraction lost, 0..255
  uint32_t cumulativeLost = 0;
  uint32_t extendedMax = 0;      // extended highest sequence number received
  uint32_t jitterSamples = 0;    // interarrival jitter, RTP timestamp units
  int32_t rttMs = 0;
  int32_t bytesSent = 0;
  int32_t packetsSent = 0;
  int32_t bytesReceived = 0;
  int32_t packetsReceived = 0;
};

// Which packets of a channel a dump holds.
enum RTPDirections : int32_t { kRtpIncoming = 0, kRtpOutgoing = 1 };

// The last RTCP sender report received.
struct SenderInfo {
  uint32_t NTP_timestamp_high = 0;
  uint32_t NTP_timestamp_low = 0;
  uint32_t RTP_timestamp = 0;
  uint32_t sender_packet_count = 0;
  uint32_t sender_octet_count = 0;
};

// One received RTCP report block.
struct ReportBlock {
  uint32_t sender_SSRC = 0;
  uint32_t source_SSRC = 0;
  uint8_t fraction_lost = 0;
  uint32_t cumulative_num_packets_lost = 0;
  uint32_t extended_highest_sequence_number = 0;
  uint32_t interarrival_jitter = 0;
  uint32_t last_SR_timestamp = 0;
  uint32_t delay_since_last_SR = 0;
};

class VoERTP_RTCP {
 public:
  // Null for a null engine; otherwise adds one reference to the engine.
  static VoERTP_RTCP* GetInterface(VoiceEngine* voiceEngine);

  virtual int32_t Release() = 0;
  virtual int32_t RegisterRTPObserver(int32_t channel, RTPObserver& observer) = 0;
  virtual int32_t DeRegisterRTPObserver(int32_t channel) = 0;
  virtual int32_t RegisterRTCPObserver(int32_t channel, RTCPObserver& observer) = 0;
  virtual int32_t DeRegisterRTCPObserver(int32_t channel) = 0;
  virtual int32_t SetLocalSSRC(int32_t channel, uint32_t ssrc) = 0;
  virtual int32_t GetLocalSSRC(int32_t channel, uint32_t& ssrc) = 0;
  virtual int32_t GetRemoteSSRC(int32_t channel, uint32_t& ssrc) = 0;
  virtual int32_t SetRTPAudioLevelIndicationStatus(int32_t channel, bool enable, uint8_t id = 1) = 0;
  virtual int32_t GetRTPAudioLevelIndicationStatus(int32_t channel, bool& enabled, uint8_t& id) = 0;
  virtual int32_t GetRemoteCSRCs(int32_t channel, uint32_t arrCSRC[15]) = 0;
  virtual int32_t SetRTCPStatus(int32_t channel, bool enable) = 0;
  virtual int32_t GetRTCPStatus(int32_t channel, bool& enabled) = 0;
  virtual int32_t SetRTCP_CNAME(int32_t channel, const char cName[256]) = 0;
  virtual int32_t GetRTCP_CNAME(int32_t channel, char cName[256]) = 0;
  virtual int32_t GetRemoteRTCP_CNAME(int32_t channel, char cName[256]) = 0;
  virtual int32_t GetRemoteRTCPData(int32_t channel, uint32_t& NTPHigh, uint32_t& NTPLow, uint32_t& timestamp,
                                    uint32_t& playoutTimestamp, uint32_t* jitter = nullptr,
                                    uint16_t* fractionLost = nullptr) = 0;
  virtual int32_t GetRTPStatistics(int32_t channel, uint32_t& averageJitterMs, uint32_t& maxJitterMs,
                                   uint32_t& discardedPackets) = 0;
  virtual int32_t GetRTCPStatistics(int32_t channel, CallStatistics& stats) = 0;
  virtual int32_t GetRemoteRTCPSenderInfo(int32_t channel, SenderInfo* sender_info) = 0;
  virtual int32_t GetRemoteRTCPReportBlocks(int32_t channel, std::vector<ReportBlock>* receive_blocks) = 0;
  virtual int32_t SendApplicationDefinedRTCPPacket(int32_t channel, uint8_t subType, uint32_t name,
                                                   const char* data, uint16_t dataLengthInBytes) = 0;
  virtual int32_t SetFECStatus(int32_t channel, bool enable, int32_t redPayloadtype = -1) = 0;
  virtual int32_t GetFECStatus(int32_t channel, bool& enabled, int32_t& redPayloadtype) = 0;
  // Dumps the received or the sent packets into a file (rtpdump format).
  virtual int32_t StartRTPDump(int32_t channel, const char fileNameUTF8[1024],
                               RTPDirections direction = kRtpIncoming) = 0;
  virtual int32_t StopRTPDump(int32_t channel, RTPDirections direction = kRtpIncoming) = 0;
  // 1 while the dump writes, 0 otherwise.
  virtual int32_t RTPDumpIsActive(int32_t channel, RTPDirections direction = kRtpIncoming) = 0;
  virtual int32_t InsertExtraRTPPacket(int32_t channel, uint8_t payloadType, bool markerBit,
                                       const char* payloadData, uint16_t payloadSize) = 0;

 protected:
  virtual ~VoERTP_RTCP() = default;
};

}  // namespace vox
