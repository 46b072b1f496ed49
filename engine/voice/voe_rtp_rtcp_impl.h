// The engine's RTP/RTCP interface, one part of the engine object.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/voice/voe_rtp_rtcp.h"

namespace vox {

class SharedData;

// Every method takes the channel number first and returns an int32_t, so anything it reads goes
// back through reference, pointer or array arguments. The object keeps one pointer and no
// per-channel state of its own. Because each method is marked override, a signature changed in
// VoERTP_RTCP but not here fails to compile.
class VoERTP_RTCPImpl : public VoERTP_RTCP {
 public:
  int32_t RegisterRTPObserver(int32_t channel, RTPObserver& observer) override;
  int32_t DeRegisterRTPObserver(int32_t channel) override;
  int32_t RegisterRTCPObserver(int32_t channel, RTCPObserver& observer) override;
  int32_t DeRegisterRTCPObserver(int32_t channel) override;
  int32_t SetLocalSSRC(int32_t channel, uint32_t ssrc) override;
  int32_t GetLocalSSRC(int32_t channel, uint32_t& ssrc) override;
  int32_t GetRemoteSSRC(int32_t channel, uint32_t& ssrc) override;
  // Default arguments on virtual methods come from the static type of the call: a call through
  // VoERTP_RTCP uses the defaults declared there, so the two declarations have to agree.
  int32_t SetRTPAudioLevelIndicationStatus(int32_t channel, bool enable, uint8_t id = 1) override;
  int32_t GetRTPAudioLevelIndicationStatus(int32_t channel, bool& enabled, uint8_t& id) override;
  // The 15 is not enforced, because an array parameter is a plain pointer to the compiler; the
  // same holds for the 256 and 1024 sizes below.
  int32_t GetRemoteCSRCs(int32_t channel, uint32_t arrCSRC[15]) override;
  int32_t SetRTCPStatus(int32_t channel, bool enable) override;
  int32_t GetRTCPStatus(int32_t channel, bool& enabled) override;
  int32_t SetRTCP_CNAME(int32_t channel, const char cName[256]) override;
  int32_t GetRTCP_CNAME(int32_t channel, char cName[256]) override;
  int32_t GetRemoteRTCP_CNAME(int32_t channel, char cName[256]) override;
  int32_t GetRemoteRTCPData(int32_t channel, uint32_t& NTPHigh, uint32_t& NTPLow, uint32_t& timestamp,
                            uint32_t& playoutTimestamp, uint32_t* jitter = nullptr,
                            uint16_t* fractionLost = nullptr) override;
  int32_t GetRTPStatistics(int32_t channel, uint32_t& averageJitterMs, uint32_t& maxJitterMs,
                           uint32_t& discardedPackets) override;
  int32_t GetRTCPStatistics(int32_t channel, CallStatistics& stats) override;
  int32_t GetRemoteRTCPSenderInfo(int32_t channel, SenderInfo* sender_info) override;
  int32_t GetRemoteRTCPReportBlocks(int32_t channel, std::vector<ReportBlock>* receive_blocks) override;
  int32_t SendApplicationDefinedRTCPPacket(int32_t channel, uint8_t subType, uint32_t name, const char* data,
                                           uint16_t dataLengthInBytes) override;
  int32_t SetFECStatus(int32_t channel, bool enable, int32_t redPayloadtype = -1) override;
  int32_t GetFECStatus(int32_t channel, bool& enabled, int32_t& redPayloadtype) override;
  int32_t StartRTPDump(int32_t channel, const char fileNameUTF8[1024], RTPDirections direction = kRtpIncoming) override;
  int32_t StopRTPDump(int32_t channel, RTPDirections direction = kRtpIncoming) override;
  int32_t RTPDumpIsActive(int32_t channel, RTPDirections direction = kRtpIncoming) override;
  int32_t InsertExtraRTPPacket(int32_t channel, uint8_t payloadType, bool markerBit, const char* payloadData,
                               uint16_t payloadSize) override;

 protected:
  // Constructor and destructor are protected, so this class exists only as a base of another
  // object and cannot be deleted through a pointer to this type.
  explicit VoERTP_RTCPImpl(SharedData* shared);
  ~VoERTP_RTCPImpl() override;

 private:
  // Set through the constructor; a forward declaration of SharedData is enough here because only a
  // pointer is stored.
  SharedData* shared_;
};

}  // namespace vox
