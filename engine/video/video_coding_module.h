// The video coding module: the one object through which raw I420 frames are
// encoded into a codec's bit stream and such a stream (from RTP packets or
// from storage) is decoded back into frames. It owns the codec database, the
// send-side media optimisation and, on the receive side, a main and a dual
// receiver with their timing and decoded-frame callbacks. It starts no
// thread: a client calls Process when TimeUntilNextProcess reaches 0.
#pragma once
#include <cstdint>

#include "engine/rtp/rtp_header.h"
#include "engine/rtp/video_codec.h"
#include "engine/video/encoded_frame.h"
#include "engine/video/generic_decoder.h"
#include "engine/video/generic_encoder.h"
#include "engine/video/i420_frame.h"
#include "engine/video/media_optimization_types.h"
#include "engine/video/video_codec_interface.h"

namespace vox {

struct ContentMetrics;

// Result codes of the module.
constexpr int32_t kVcmOk = 0;
constexpr int32_t kVcmMissingCallback = 1;  // no FrameTypeCallback to send a request to
constexpr int32_t kVcmFrameNotReady = 3;
constexpr int32_t kVcmGeneralError = -1;
constexpr int32_t kVcmMemory = -3;
constexpr int32_t kVcmParameterError = -4;
constexpr int32_t kVcmCodecError = -6;
constexpr int32_t kVcmUninitialized = -7;
constexpr int32_t kVcmNoCodecRegistered = -8;
constexpr int32_t kVcmJitterBufferError = -9;
constexpr int32_t kVcmNotImplemented = -20;

// Kinds of SetVideoProtection.
enum VideoProtection : int32_t {
  kProtectionNack = 0,        // both sides
  kProtectionNackSender = 1,
  kProtectionNackReceiver = 2,
  kProtectionDualDecoder = 3,
  kProtectionFEC = 4,
  kProtectionNackFEC = 5,
  kProtectionKeyOnLoss = 6,
  kProtectionKeyOnKeyLoss = 7,
  kProtectionPeriodicKeyFrames = 8,
};

// Modes of SetReceiverRobustnessMode.
enum ReceiverRobustness : int32_t {
  kRobustnessNone = 0,
  kRobustnessHardNack = 1,
  kRobustnessSoftNack = 2,
  kRobustnessDualDecoder = 3,
  kRobustnessReferenceSelection = 4,
};

// Key-frame and slice-loss requests toward the sender.
class FrameTypeCallback {
 public:
  virtual ~FrameTypeCallback() = default;
  virtual int32_t RequestKeyFrame() = 0;
  virtual int32_t SliceLossIndicationRequest(uint64_t /*pictureId*/) { return -1; }
};

class ReceiveStatisticsCallback {
 public:
  virtual ~ReceiveStatisticsCallback() = default;
  virtual int32_t ReceiveStatistics(uint32_t bitRateKbit, uint32_t frameRate) = 0;
};

// The sequence numbers to ask the sender for again.
class PacketRequestCallback {
 public:
  virtual ~PacketRequestCallback() = default;
  virtual int32_t ResendPackets(const uint16_t* sequenceNumbers, uint16_t length) = 0;
};

class SendStatisticsCallback {
 public:
  virtual ~SendStatisticsCallback() = default;
  virtual int32_t SendStatistics(uint32_t bitRateKbit, uint32_t frameRate) = 0;
};

// The transport callback (VideoPacketizationCallback) runs with the send
// lock held and the render callback (VideoReceiveCallback) with the receive
// lock held: neither may call back into the module on its own side.
class VideoCodingModule {
 public:
  // A module with a clock of its own; null when memory runs out.
  static VideoCodingModule* Create(int32_t id);
  static int32_t NumberOfCodecs();
  // 0, -1 for a listId other than 0 and 1, -4 for a null record.
  static int32_t Codec(uint8_t listId, VideoCodec* codec);

  virtual int32_t ChangeUniqueId(int32_t id) = 0;
  virtual int32_t TimeUntilNextProcess() = 0;
  virtual int32_t Process() = 0;
  virtual ~VideoCodingModule() = default;

  // ---- send side ----
  virtual int32_t InitializeSender() = 0;
  virtual int32_t RegisterSendCodec(const VideoCodec* codec, uint32_t numberOfCores, uint32_t maxPayloadSize) = 0;
  virtual VideoCodecType SendCodecType() = 0;
  virtual int32_t SendCodec(VideoCodec* out) = 0;
  virtual int32_t RegisterExternalEncoder(VideoEncoder* encoder, uint8_t payloadType, bool internalSource) = 0;
  virtual int32_t CodecConfigParameters(uint8_t* buffer, int32_t size) = 0;
  virtual int32_t Bitrate(uint32_t* bitrate) = 0;
  virtual int32_t FrameRate(uint32_t* frameRate) = 0;
  virtual int32_t SetChannelParameters(uint32_t targetBitrateKbit, uint8_t lossRate, uint32_t rttMs) = 0;
  virtual int32_t SetReceiveChannelParameters(uint32_t rttMs) = 0;
  virtual int32_t RegisterTransportCallback(VideoPacketizationCallback* transport) = 0;
  virtual int32_t RegisterSendStatisticsCallback(SendStatisticsCallback* callback) = 0;
  virtual int32_t RegisterVideoQMCallback(QMSettingsCallback* callback) = 0;
  virtual int32_t RegisterProtectionCallback(ProtectionCallback* callback) = 0;
  virtual int32_t SetVideoProtection(int32_t protection, bool enable) = 0;
  virtual int32_t AddVideoFrame(const I420Frame& frame, const ContentMetrics* metrics = nullptr,
                                const CodecSpecificInfo* info = nullptr) = 0;
  virtual int32_t IntraFrameRequest(int32_t streamIndex) = 0;
  virtual int32_t EnableFrameDropper(bool enable) = 0;
  virtual int32_t SentFrameCount(FrameCount& out) = 0;

  // ---- receive side ----
  virtual int32_t InitializeReceiver() = 0;
  virtual int32_t RegisterReceiveCodec(const VideoCodec* codec, int32_t numberOfCores,
                                       bool requireKeyFrame = false) = 0;
  virtual int32_t RegisterExternalDecoder(VideoDecoder* decoder, uint8_t payloadType, bool internalRenderTiming) = 0;
  virtual int32_t RegisterReceiveCallback(VideoReceiveCallback* callback) = 0;
  virtual int32_t RegisterReceiveStatisticsCallback(ReceiveStatisticsCallback* callback) = 0;
  virtual int32_t RegisterFrameTypeCallback(FrameTypeCallback* callback) = 0;
  virtual int32_t RegisterFrameStorageCallback(FrameStorageCallback* callback) = 0;
  virtual int32_t RegisterPacketRequestCallback(PacketRequestCallback* callback) = 0;
  virtual int32_t Decode(uint16_t maxWaitTimeMs = 200) = 0;
  virtual int32_t DecodeDualFrame(uint16_t maxWaitTimeMs = 200) = 0;
  virtual int32_t DecodeFromStorage(const EncodedVideoData& frame) = 0;
  virtual int32_t ResetDecoder() = 0;
  virtual VideoCodecType ReceiveCodecType() = 0;
  virtual int32_t ReceiveCodec(VideoCodec* out) = 0;
  virtual int32_t IncomingPacket(const uint8_t* payload, uint32_t length, const RTPHeader& rtpInfo) = 0;
  virtual int32_t SetMinimumPlayoutDelay(uint32_t ms) = 0;
  virtual int32_t SetRenderDelay(uint32_t ms) = 0;
  virtual int32_t Delay() = 0;
  virtual int32_t ReceivedFrameCount(FrameCount& out) = 0;
  virtual uint32_t DiscardedPackets() = 0;

  // ---- robustness ----
  virtual int32_t SetSenderNackMode(int32_t mode) = 0;
  virtual int32_t SetSenderReferenceSelection(bool enable) = 0;
  virtual int32_t SetSenderFEC(bool enable) = 0;
  virtual int32_t SetSenderKeyFramePeriod(int32_t periodMs) = 0;
  virtual int32_t SetReceiverRobustnessMode(int32_t mode, int32_t errorMode) = 0;

  // Records every raw frame accepted for encoding to the client's file.
  virtual int32_t StartDebugRecording(const char* fileName) = 0;
  virtual int32_t StopDebugRecording() = 0;
};

}  // namespace vox
