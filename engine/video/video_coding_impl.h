// The video coding module's implementation: a send side under the send lock
// (codec database send half, encoder, encoded-frame callback, media
// optimisation, debug recording) and a receive side under the receive lock
// (main and dual receivers, timing, decoded-frame callbacks, decoders).
#pragma once
#include <plat/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/video/codec_database.h"
#include "engine/video/frame_buffer.h"
#include "engine/video/media_optimization.h"
#include "engine/video/video_coding_module.h"
#include "engine/video/video_receiver.h"
#include "engine/video/video_timing.h"
#include "engine/voice/critical_section.h"

namespace vox {

// A period on the module's clock.
class ProcessTimer {
 public:
  // The first period starts at construction, so a timer made at 5000 with a period of 1000 ms is
  // not due before 6000. The clock is read here at once, so it must be a live object by then,
  // never null.
  ProcessTimer(uint32_t periodMs, VideoCodingClock* clock)
      : clock_(clock), periodMs_(periodMs), latestMs_(clock->NowMs()) {}
  // Milliseconds until the period has passed, 0 when it has.
  uint32_t TimeUntilProcess() const;
  // Restarts the period from the present instead of adding periodMs_ to the old mark, so a late
  // call does not lead to a run of catch-up calls. With a 1000 ms period begun at 0 and handled at
  // 1300, the next one is due at 2300, not 2000.
  void Processed() { latestMs_ = clock_->NowMs(); }

 private:
  // Borrowed: the timer does not delete it, and it has to stay valid for as long as the timer is
  // used.
  VideoCodingClock* clock_;
  uint32_t periodMs_;
  int64_t latestMs_;
};

class VideoCodingModuleImpl : public VideoCodingModule {
 public:
  // With ownsClock the module deletes the clock with itself.
  VideoCodingModuleImpl(int32_t id, VideoCodingClock* clock, bool ownsClock);
  ~VideoCodingModuleImpl() override;
  // A copy could not work: the locks are held by unique_ptr, and mediaOptSink_ refers to the
  // mediaOpt_ of its own module, so a copied sink would still feed the source's.
  VideoCodingModuleImpl(const VideoCodingModuleImpl&) = delete;
  VideoCodingModuleImpl& operator=(const VideoCodingModuleImpl&) = delete;

  int32_t ChangeUniqueId(int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  int32_t InitializeSender() override;
  int32_t RegisterSendCodec(const VideoCodec* codec, uint32_t numberOfCores, uint32_t maxPayloadSize) override;
  VideoCodecType SendCodecType() override;
  int32_t SendCodec(VideoCodec* out) override;
  int32_t RegisterExternalEncoder(VideoEncoder* encoder, uint8_t payloadType, bool internalSource) override;
  int32_t CodecConfigParameters(uint8_t* buffer, int32_t size) override;
  int32_t Bitrate(uint32_t* bitrate) override;
  int32_t FrameRate(uint32_t* frameRate) override;
  int32_t SetChannelParameters(uint32_t targetBitrateKbit, uint8_t lossRate, uint32_t rttMs) override;
  int32_t SetReceiveChannelParameters(uint32_t rttMs) override;
  int32_t RegisterTransportCallback(VideoPacketizationCallback* transport) override;
  int32_t RegisterSendStatisticsCallback(SendStatisticsCallback* callback) override;
  int32_t RegisterVideoQMCallback(QMSettingsCallback* callback) override;
  int32_t RegisterProtectionCallback(ProtectionCallback* callback) override;
  int32_t SetVideoProtection(int32_t protection, bool enable) override;
  // The default arguments stand only in VideoCodingModule. C++ picks them by the static type, so a
  // call through this class has to pass metrics and info itself, and likewise the wait time of
  // Decode and DecodeDualFrame.
  int32_t AddVideoFrame(const I420Frame& frame, const ContentMetrics* metrics,
                        const CodecSpecificInfo* info) override;
  int32_t IntraFrameRequest(int32_t streamIndex) override;
  int32_t EnableFrameDropper(bool enable) override;
  int32_t SentFrameCount(FrameCount& out) override;

  int32_t InitializeReceiver() override;
  int32_t RegisterReceiveCodec(const VideoCodec* codec, int32_t numberOfCores, bool requireKeyFrame) override;
  int32_t RegisterExternalDecoder(VideoDecoder* decoder, uint8_t payloadType, bool internalRenderTiming) override;
  int32_t RegisterReceiveCallback(VideoReceiveCallback* callback) override;
  int32_t RegisterReceiveStatisticsCallback(ReceiveStatisticsCallback* callback) override;
  int32_t RegisterFrameTypeCallback(FrameTypeCallback* callback) override;
  int32_t RegisterFrameStorageCallback(FrameStorageCallback* callback) override;
  int32_t RegisterPacketRequestCallback(PacketRequestCallback* callback) override;
  int32_t Decode(uint16_t maxWaitTimeMs) override;
  int32_t DecodeDualFrame(uint16_t maxWaitTimeMs) override;
  int32_t DecodeFromStorage(const EncodedVideoData& frame) override;
  int32_t ResetDecoder() override;
  VideoCodecType ReceiveCodecType() override;
  int32_t ReceiveCodec(VideoCodec* out) override;
  int32_t IncomingPacket(const uint8_t* payload, uint32_t length, const RTPHeader& rtpInfo) override;
  int32_t SetMinimumPlayoutDelay(uint32_t ms) override;
  int32_t SetRenderDelay(uint32_t ms) override;
  int32_t Delay() override;
  int32_t ReceivedFrameCount(FrameCount& out) override;
  uint32_t DiscardedPackets() override;

  int32_t SetSenderNackMode(int32_t mode) override;
  int32_t SetSenderReferenceSelection(bool enable) override;
  int32_t SetSenderFEC(bool enable) override;
  int32_t SetSenderKeyFramePeriod(int32_t periodMs) override;
  int32_t SetReceiverRobustnessMode(int32_t mode, int32_t errorMode) override;

  int32_t StartDebugRecording(const char* fileName) override;
  int32_t StopDebugRecording() override;

 private:
  // Tells the media optimisation of each frame the encoded-frame callback
  // sends.
  class MediaOptSink : public MediaOptimizationSink {
   public:
    // Keeps only a reference, so the optimisation must outlive the sink.
    explicit MediaOptSink(MediaOptimization& mediaOpt) : mediaOpt_(mediaOpt) {}
    int32_t UpdateWithEncodedData(int32_t encodedLength, FrameType frameType) override {
      return mediaOpt_.UpdateWithEncodedData(encodedLength, frameType);
    }
    bool DropFrame() override { return mediaOpt_.DropFrame(); }

   private:
    MediaOptimization& mediaOpt_;
  };

  int32_t DecodeLocked(const EncodedFrame& frame);
  int32_t RequestKeyFrame();
  int32_t RequestSliceLossIndication(uint64_t pictureId);
  int32_t NackList(uint16_t* list, uint16_t* size);
  // Writes the frame to the debug file whole, or cuts the file back to the
  // frames before it and stops recording; false on a failed write.
  bool RecordFrame(const I420Frame& frame);
  void CloseDebugFile();
  // Puts the id in the upper 16 bits and leaves the lower 16 zero: id 3 gives 196608. Ids from 0
  // to 32767 keep the result non-negative. It is worked out on each call, so a new id_ shows at
  // once.
  int32_t TraceId() const { return id_ << 16; }

  std::unique_ptr<VideoCodingClock> ownedClock_;  // first made, last gone: every part reads it
  int32_t id_;
  // Raw pointer used whoever owns the clock. Without ownsClock the client has to keep the clock
  // alive as long as the module.
  VideoCodingClock* clock_;
  // Declared ahead of the receive-side parts, so it is destroyed after them.
  std::unique_ptr<CriticalSection> receiveLock_;
  bool receiverInitialised_ = false;
  VideoTiming timing_;
  VideoTiming dualTiming_;
  VideoReceiver receiver_;
  VideoReceiver dualReceiver_;
  DecodedFrameCallback decodedFrameCallback_;
  DecodedFrameCallback dualDecodedFrameCallback_;
  // Null until a client registers one, as are the three callbacks below. They are plain pointers,
  // so a registered object must stay alive while it is set here.
  FrameTypeCallback* frameTypeCallback_ = nullptr;
  FrameStorageCallback* frameStorageCallback_ = nullptr;
  ReceiveStatisticsCallback* receiveStatsCallback_ = nullptr;
  PacketRequestCallback* packetRequestCallback_ = nullptr;
  GenericDecoder* decoder_ = nullptr;
  GenericDecoder* dualDecoder_ = nullptr;
  FrameBuffer frameFromStorage_;
  int32_t keyRequestMode_ = 0;
  bool scheduleKeyRequest_ = false;

  std::unique_ptr<CriticalSection> sendLock_;
  GenericEncoder* encoder_ = nullptr;
  EncodedFrameCallback encodedFrameCallback_;
  std::vector<FrameType> nextFrameTypes_;
  MediaOptimization mediaOpt_;
  // Must stay below mediaOpt_: members are built in declaration order, whatever the initialiser
  // list says, and the sink binds to that object.
  MediaOptSink mediaOptSink_;
  VideoCodecType sendCodecType_ = kVideoCodecUnknown;
  SendStatisticsCallback* sendStatsCallback_ = nullptr;
  // Has no default here, unlike the byte count beside it, so the constructor must set it before
  // anything tests or closes it.
  HANDLE debugFile_;
  // A 640x480 I420 frame takes 460800 bytes, so after three whole frames this is 1382400, the
  // length the file is cut back to if the fourth write fails.
  int64_t debugFileBytes_ = 0;  // bytes of whole frames in the debug file
  std::vector<uint8_t> debugFrame_;
  // Declared after the callbacks and the media optimisation, so it is destroyed before them and
  // they still exist while it is torn down.
  VideoCodecDatabase codecDb_;

  // The timers must follow clock_, since each reads the clock in its constructor. Each keeps its
  // own mark, so handling one does not delay the others.
  ProcessTimer receiveStatsTimer_;
  ProcessTimer sendStatsTimer_;
  ProcessTimer retransmissionTimer_;
  ProcessTimer keyRequestTimer_;
};

}  // namespace vox
