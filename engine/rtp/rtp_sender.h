// The send half of an RTP/RTCP module: payload registry, stream identity,
// header building, packet history, transport, NACK resends (optionally on an
// RTX stream), pacing and send statistics. Media packetising is delegated to
// an audio or a video sender.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>

#include "engine/rtp/bitrate_meter.h"
#include "engine/rtp/paced_send_queue.h"
#include "engine/rtp/rtp_callbacks.h"
#include "engine/rtp/rtp_header.h"
#include "engine/rtp/sent_packet_history.h"

namespace vox {

// Splits RTP sending between a shared core and the media packetisers, joined by a small callback
// interface. The audio packetiser, for one, asks the core for its size limit and header length,
// has it write the header into a local buffer, appends the payload and gives the packet back
// through OutgoingPacket. Stream identity, numbering and CSRCs therefore live in one place,
// whichever packetiser runs. Calls cross in both directions, so the lock order matters: the core's
// locks may be held when the audio sender's is taken, never the reverse.
class Clock;
class CriticalSection;
class FragmentationHeader;
class RTPSenderAudio;
class RTPSenderVideo;
class SSRCDatabase;
class Transport;

// The audio sender builds packets in stack arrays of this size but checks lengths only against
// MaxPayloadLength(), so that limit must not exceed 1500.
constexpr uint16_t kRtpPacketBufferSize = 1500;
constexpr int kNackByteCountSize = 60;

// What the media senders call back into.
class RTPSenderBase {
 public:
  virtual ~RTPSenderBase() = default;
  virtual uint32_t SSRC() const = 0;
  virtual uint32_t Timestamp() const = 0;
  // Returns the header length in bytes; the audio sender treats zero or less as failure. The
  // buffer's size is not passed, so the caller must leave room for CSRCs and extensions. By
  // default a call uses up a sequence number, which is why the audio sender checks sizes first.
  virtual int32_t BuildRTPheader(uint8_t* buffer, int8_t payloadType, bool markerBit, uint32_t captureTimestamp,
                                 bool timestampProvided = true, bool incSequenceNumber = true) = 0;
  // Only an estimate for the next packet: CSRCs set before the header is built can lengthen it, so
  // the audio sender checks again with the real length.
  virtual uint16_t RTPHeaderLength() const = 0;
  virtual uint16_t IncreaseSequenceNumber() = 0;
  virtual uint16_t SequenceNumber() const = 0;
  // The audio sender counts the RTP header against this limit too. At 1472 with a 12-byte header,
  // a plain frame may hold 1460 bytes.
  virtual uint16_t MaxPayloadLength() const = 0;
  virtual uint16_t MaxDataPayloadLength() const = 0;
  virtual uint16_t PacketOverHead() const = 0;
  virtual uint16_t BitrateSentKbit() const = 0;
  // The two lengths together give the packet size. RED block headers count as header: a 12-byte
  // header plus 5 RED bytes is passed as 17. The audio sender has no capture time to give and
  // passes -1.
  virtual int32_t OutgoingPacket(uint8_t* buffer, uint16_t payloadLength, uint16_t headerLength,
                                 int64_t captureTimeMs, PacketStorageKind storage) = 0;
};

class RTPSender : public RTPSenderBase {
 public:
  RTPSender(int32_t id, bool audio, Clock* clock);
  ~RTPSender() override;

  // RTPSenderBase
  uint32_t SSRC() const override;
  uint32_t Timestamp() const override;
  int32_t BuildRTPheader(uint8_t* buffer, int8_t payloadType, bool markerBit, uint32_t captureTimestamp,
                         bool timestampProvided = true, bool incSequenceNumber = true) override;
  uint16_t RTPHeaderLength() const override;
  uint16_t IncreaseSequenceNumber() override;
  uint16_t SequenceNumber() const override;
  uint16_t MaxPayloadLength() const override;
  uint16_t MaxDataPayloadLength() const override;
  uint16_t PacketOverHead() const override;
  uint16_t BitrateSentKbit() const override;
  int32_t OutgoingPacket(uint8_t* buffer, uint16_t payloadLength, uint16_t headerLength, int64_t captureTimeMs,
                         PacketStorageKind storage) override;

  int32_t RegisterSendTransport(Transport* transport);
  int32_t SetMaxPayloadLength(uint16_t length, uint16_t packetOverHead);
  void SetTargetSendBitrate(uint32_t bits);
  uint16_t TargetSendBitrateKbit() const;

  int32_t SetSendingMediaStatus(bool enabled);
  bool SendingMedia() const;
  // Starting takes a start timestamp from the clock (unless forced);
  // stopping draws a new SSRC and sequence number unless they were forced.
  void SetSendingStatus(bool enabled);

  void SetStartTimestamp(uint32_t timestamp, bool force);
  uint32_t StartTimestamp() const;
  void SetSequenceNumber(uint16_t seq);
  int32_t SetSSRC(uint32_t ssrc);
  uint32_t GenerateNewSSRC();
  // Each CSRC adds four bytes to the header, so with two of them an extension block starts at byte
  // 12 + 4 * 2 = 20.
  int32_t SetCSRCs(const uint32_t* arr, uint8_t count);
  int32_t CSRCs(uint32_t* arr) const;
  void SetCSRCStatus(bool include);

  int32_t SetRTXStatus(bool enable, bool setSsrc, uint32_t ssrc);
  void RTXStatus(bool* enable, uint32_t* ssrc) const;

  int32_t RegisterRtpHeaderExtension(RTPExtensionType type, uint8_t id);
  int32_t DeregisterRtpHeaderExtension(RTPExtensionType type);
  void SetTransmissionTimeOffset(int32_t offset);
  // The block must come last in the header and fill whole 32-bit words, because the audio sender
  // adds its level by raising the block's word count and writing four bytes at the header's end.
  int32_t BuildRTPHeaderExtension(uint8_t* buffer) const;
  void UpdateTransmissionTimeOffset(uint8_t* packet, uint16_t packetLength, const RTPHeader& header,
                                    int64_t msSinceCapture) const;

  int32_t SetStorePacketsStatus(bool enable, uint16_t numberToStore);
  bool StorePackets() const;

  // Payload types 64 and 72..79 are refused (`PayloadTypeClashesWithRtcp`).
  int32_t RegisterPayload(const char* name, int8_t payloadType, uint32_t frequency, uint8_t channels,
                          uint32_t rate);
  int32_t DeRegisterSendPayload(int8_t payloadType);
  int8_t SendPayloadType() const;

  // For audio, fragment lengths may not add up to more than size, though offsets may point past
  // it. While a telephone event is on, it is sent in place of the frame's audio.
  int32_t SendOutgoingData(FrameType frameType, int8_t payloadType, uint32_t captureTimestamp,
                           int64_t captureTimeMs, const uint8_t* data, uint32_t size,
                           const FragmentationHeader* fragmentation, const RTPVideoHeader* videoHeader = nullptr);

  void HandleNackRequest(uint16_t count, const uint16_t* list, uint16_t avgRtt);
  int32_t ResendPacket(uint16_t sequenceNumber, uint32_t minResendIntervalMs);

  void SetPacedSending(bool enable);
  bool PacedSending() const;
  void ProcessSendToNetwork();
  void ProcessBitrate();

  // Padding packets (video streams) to reach the target send bitrate.
  int32_t SendPaddingForTargetBitrate(int8_t payloadType, uint32_t captureTimestamp, int64_t captureTimeMs);
  int32_t SendPadData(int8_t payloadType, uint32_t captureTimestamp, int64_t captureTimeMs, int32_t bytes);

  uint32_t Packets() const;
  uint32_t Bytes() const;
  uint32_t NackBitrateSent() const;
  uint32_t VideoBitrateSent() const;
  uint32_t FecBitrateSent() const;
  void ResetDataCounters();

  // Video forwards; each fails with -1 (or answers 0) on an audio sender.
  int32_t SetSelectiveRetransmissions(uint8_t settings);
  int32_t SelectiveRetransmissions() const;
  int32_t SetGenericFECStatus(bool enable, uint8_t payloadTypeRED, uint8_t payloadTypeFEC);
  int32_t GenericFECStatus(bool& enable, uint8_t& payloadTypeRED, uint8_t& payloadTypeFEC) const;
  int32_t SetFecParameters(const FecParameters* deltaParams, const FecParameters* keyParams);
  uint32_t MaxConfiguredBitrateVideo() const;
  RtpVideoCodecType VideoCodecType() const;
  int32_t SendRTPIntraRequest();

  // Audio forwards; each fails with -1 on a video sender.
  int32_t SendTelephoneEvent(uint8_t key, uint16_t durationMs, uint8_t level);
  // Stays true for 100 ms after an event ends: one that ended at 5000 ms is still reported at
  // 5099, and at 5100 the key becomes -1.
  bool SendTelephoneEventActive(int8_t* key) const;
  // Counted in RTP timestamp ticks. It spaces event packets driven by empty frames: at 160, an
  // empty frame 80 ticks after the last one sends nothing.
  int32_t SetAudioPacketSize(uint16_t packetSizeSamples);
  // The id must be 1 to 14 even when disabling.
  int32_t SetAudioLevelIndicationStatus(bool enable, uint8_t id);
  int32_t AudioLevelIndicationStatus(bool* enable, uint8_t* id) const;
  // Levels above 127 are refused because the top bit of the sent byte marks speech: level 30 in a
  // speech frame goes out as 0x9E.
  int32_t SetAudioLevel(uint8_t level);
  // -1 turns RED off; lower values are refused.
  int32_t SetRED(int8_t payloadType);
  int32_t RED(int8_t* payloadType) const;
  // The callback runs under the lock that registration takes, so once another thread has
  // registered null, the old callback is no longer running.
  int32_t RegisterAudioCallback(RtpAudioFeedbackCallback* callback);
  uint32_t AudioFrequency() const;

 private:
  int32_t CheckPayloadType(int8_t payloadType);
  int32_t SendPacketToNetwork(const uint8_t* packet, uint16_t length);
  bool ProcessNACKBitRate(uint32_t now);
  void UpdateNACKBitRate(uint32_t bytes, uint32_t now);

  Clock* clock_;
  BitrateMeter totalBitrate_;
  const int32_t id_;
  const bool audio_;
  RTPSenderAudio* audioSender_ = nullptr;
  RTPSenderVideo* videoSender_ = nullptr;
  CriticalSection* sendLock_;
  CriticalSection* transportLock_;
  Transport* transport_ = nullptr;

  uint16_t maxPayloadLength_ = 1472;
  uint16_t targetSendBitrate_ = 0;
  uint16_t packetOverHead_ = 28;
  bool sendingMedia_ = true;
  int8_t payloadType_ = -1;
  // Audio entries are allocated by RegisterAudioPayload, which keeps no pointer to them, so the
  // caller must own them. A telephone-event registration succeeds without producing one.
  std::map<int8_t, Payload*> payloads_;
  RTPExtensionMap extensionMap_;
  int32_t transmissionTimeOffset_ = 0;

  uint32_t nackByteCountTimes_[kNackByteCountSize] = {};
  uint32_t nackByteCount_[kNackByteCountSize] = {};
  BitrateMeter nackBitrate_;

  SentPacketHistory packetHistory_;
  PacedSendQueue sendBucket_;
  int64_t timeLastSendToNetworkUpdate_;
  // Changed under sendLock_; the process thread's pass reads it first
  // without the lock, which the capture thread takes for every packet.
  std::atomic<bool> pacing_{false};

  uint32_t packetsSent_ = 0;
  uint32_t payloadBytesSent_ = 0;

  bool startTimestampForced_ = false;
  uint32_t startTimestamp_ = 0;
  SSRCDatabase* ssrcDatabase_;
  bool sequenceNumberForced_ = false;
  uint16_t sequenceNumber_ = 0;
  // Resends on their own SSRC form a separate RTP stream, which needs its own numbering.
  uint16_t rtxSequenceNumber_ = 0;
  bool ssrcForced_ = false;
  uint32_t ssrc_ = 0;
  uint32_t timestamp_ = 0;
  uint8_t csrcCount_ = 0;
  uint32_t csrcs_[kRtpCsrcSize] = {};
  bool includeCSRCs_ = true;
  bool rtx_ = false;
  uint32_t rtxSsrc_ = 0;
  bool rtxSsrcDrawn_ = false;  // drawn from the database, so returned to it
};

}  // namespace vox
