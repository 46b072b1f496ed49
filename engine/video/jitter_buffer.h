// The receive-side store of video: RTP packets grouped into frames, frames
// kept in timestamp order until the decoder asks for the next one, the
// decision which frames may be decoded, the list of missing sequence numbers
// to request again (NACK), incoming frame and bit rates, and the jitter
// estimate that tells the timing how long frames must wait.
#pragma once
#include <cstdint>
#include <list>
#include <memory>

#include "engine/video/frame_buffer.h"
#include "engine/video/frame_delay.h"
#include "engine/video/jitter_estimator.h"
#include "engine/video/last_decoded_state.h"
#include "engine/video/media_optimization_types.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/event.h"

namespace vox {

enum NackMode : int32_t {
  kNackInfinite = 0,  // wait for retransmissions
  kNackHybrid = 1,    // NACK together with FEC
  kNackNone = 2,
};

// Results of GetFrame besides 0.
constexpr int32_t kJitterNotRunning = -7;
constexpr int32_t kJitterNoFrame = -9;
constexpr int32_t kJitterOldPacket = -10;
constexpr int32_t kJitterFlushed = 4;

class JitterBuffer {
 public:
  static constexpr int32_t kStartFrames = 6;
  static constexpr int32_t kMaxFrames = 100;
  static constexpr uint32_t kNackListSize = 450;
  static constexpr uint32_t kMaxConsecutiveOldFrames = 60;
  static constexpr uint32_t kMaxConsecutiveOldPackets = 300;

  JitterBuffer(VideoCodingClock* clock, int32_t moduleId = 0, int32_t receiverId = 0, bool master = true);
  ~JitterBuffer();
  JitterBuffer(const JitterBuffer&) = delete;
  JitterBuffer& operator=(const JitterBuffer&) = delete;

  void Start();
  // Wakes every thread waiting for a frame or packet.
  void Stop();
  bool IsRunning() const;
  // Drops every frame but one being decoded, which its ReleaseFrame frees.
  void Flush();
  void CopyFrom(const JitterBuffer& other);

  // The frame the packet belongs to: 0, -7, -9, -10 or 4 (flushed).
  int32_t GetFrame(const VideoPacket& packet, FrameBuffer*& frame);
  FrameBufferResult InsertPacket(FrameBuffer* frame, const VideoPacket& packet);
  // RTP timestamp of the oldest frame, or -1.
  int64_t NextTimestamp(uint32_t maxWaitMs, FrameType& frameType, int64_t& renderTimeMs);
  EncodedFrame* WaitForCompleteFrame(uint32_t maxWaitMs);
  EncodedFrame* TakeFrameForDecoding();
  void ReleaseFrame(EncodedFrame* frame);
  int64_t LastPacketTime(EncodedFrame* frame, bool& retransmitted);
  bool NextFrameContinuous();
  // The NACK list, or null with size 0 (nothing to request) or 0xFFFF (a
  // key frame is needed).
  uint16_t* GetNackList(uint16_t& size, bool& listExtended);
  void SetNackMode(NackMode mode, int32_t lowRttNackThresholdMs, int32_t highRttNackThresholdMs);
  NackMode GetNackMode() const;
  void UpdateRtt(uint32_t rttMs);
  uint32_t EstimatedJitterMs();
  void IncomingRateStatistics(uint32_t& frameRate, uint32_t& bitRate);
  void FrameStatistics(uint32_t& deltaFrames, uint32_t& keyFrames) const;
  uint32_t DiscardedPackets() const;
  int64_t LastDecodedTimestamp() const;
  // Frame buffers allocated so far.
  int32_t FrameCount() const;
  uint32_t DropCount() const;

 private:
  struct JitterSample {
    uint32_t timestamp = 0;
    uint32_t frameSize = 0;
    int64_t latestPacketTimeMs = -1;
  };

  int32_t TraceId() const { return (moduleId_ << 16) + receiverId_; }
  bool WaitForRetransmissions() const;
  FrameBuffer* GetEmptyFrame();
  FrameBuffer* FindFrame(uint32_t timestamp) const;
  void InsertSorted(FrameBuffer* frame);
  bool InList(const FrameBuffer* frame) const;
  int32_t UpdateFrameState(FrameBuffer* frame);
  void CleanUpOldFrames();
  FrameBuffer* FindOldestCompleteContinuousFrame();
  bool RecycleFramesUntilKeyFrame();
  void ReleaseFrameLocked(FrameBuffer* frame);
  EncodedFrame* HandOut(FrameBuffer* frame, bool makeDecodable);
  void UpdateJitterEstimate(const FrameBuffer& frame, bool incomplete);
  void UpdateJitterEstimate(const JitterSample& sample, bool incomplete);
  void UpdateJitterEstimate(int64_t latestPacketTimeMs, uint32_t timestamp, uint32_t frameSize, bool incomplete);
  void NackRange(int32_t& low, int32_t& high) const;
  void FlushLocked();

  int32_t moduleId_;
  int32_t receiverId_;
  VideoCodingClock* clock_;
  bool running_ = false;
  std::unique_ptr<CriticalSection> lock_;
  bool master_;
  std::unique_ptr<Event> frameEvent_;
  std::unique_ptr<Event> packetEvent_;
  int32_t frameCount_ = 0;
  FrameBuffer* frameBuffers_[kMaxFrames] = {};
  std::list<FrameBuffer*> frameList_;
  LastDecodedState lastDecoded_;
  bool firstPacket_ = true;
  int32_t notDecodablePackets_ = 0;
  uint32_t receiveStats_[4] = {};
  uint32_t incomingFrameRate_ = 0;
  uint32_t incomingFrameCount_ = 0;
  int64_t timeLastIncomingFrameCount_ = 0;
  uint32_t incomingBitCount_ = 0;
  uint32_t incomingBitRate_ = 0;
  uint32_t dropCount_ = 0;
  uint32_t consecutiveOldFrames_ = 0;
  uint32_t consecutiveOldPackets_ = 0;
  uint32_t discardedPackets_ = 0;
  JitterEstimator jitterEstimate_;
  FrameDelayCalculator frameDelay_;
  JitterSample waitingForCompletion_;
  uint32_t rttMs_ = 0;
  NackMode nackMode_ = kNackNone;
  int32_t lowRttNackThresholdMs_ = -1;
  int32_t highRttNackThresholdMs_ = -1;
  int32_t nackSeqNumsInternal_[kNackListSize];
  uint16_t nackSeqNums_[kNackListSize] = {};
  uint32_t nackSeqNumsLength_ = 0;
  bool waitingForKeyFrame_ = false;
};

}  // namespace vox
