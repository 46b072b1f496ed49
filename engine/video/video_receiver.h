// Stands between incoming RTP video packets and the decoder: the jitter
// buffer assembles the frames, each new frame gets its render time from the
// timing, streams that drift too far flush the buffer and reset the timing,
// and the next frame to decode is handed out after waiting for a complete
// frame as long as the render time allows. A dual receiver can take over
// the stream while the main one waits for retransmissions.
#pragma once
#include <cstdint>
#include <memory>

#include "engine/video/jitter_buffer.h"
#include "engine/video/video_timing.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/event.h"

namespace vox {

enum VideoReceiverState : int32_t {
  kReceiving = 0,
  kPassive = 1,
  kWaitForPrimaryDecode = 2,
};

class VideoReceiver {
 public:
  static constexpr int64_t kMaxVideoDelayMs = 2000;

  VideoReceiver(VideoTiming* timing, VideoCodingClock* clock, int32_t vcmId = 0, int32_t receiverId = 1,
                bool master = true);
  ~VideoReceiver();
  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;

  void Reset();
  int32_t Initialize();
  void UpdateRtt(uint32_t rttMs);
  // 0, or 4 when the caller should request a key frame and reset its
  // decoder; -7 and -9 as the jitter buffer answers them.
  int32_t InsertPacket(const VideoPacket& packet, uint16_t frameWidth, uint16_t frameHeight);
  EncodedFrame* FrameForDecoding(uint16_t maxWaitTimeMs, int64_t* nextRenderTimeMs, bool renderTiming = true,
                                 VideoReceiver* dualReceiver = nullptr);
  void ReleaseFrame(EncodedFrame* frame);
  int32_t ReceiveStatistics(uint32_t* bitRate, uint32_t* frameRate);
  // 0 with the list copied, 1 when it does not fit (size reports its
  // length), 2 when a key frame should be requested.
  int32_t NackList(uint16_t* list, uint16_t* size);
  void SetNackMode(NackMode mode);
  NackMode GetNackMode() const;
  VideoReceiverState State() const;
  void SetState(VideoReceiverState state);
  void UpdateState(const EncodedFrame& frame);
  bool DualDecoderCaughtUp(EncodedFrame* dualFrame, VideoReceiver& dualReceiver);
  void CopyJitterBufferStateFromReceiver(const VideoReceiver& other);
  JitterBuffer& Jitter() { return jitterBuffer_; }

 private:
  EncodedFrame* FrameForDecodingWithTiming(uint16_t maxWaitTimeMs, int64_t nextRenderTimeMs,
                                           VideoReceiver* dualReceiver);
  EncodedFrame* FrameForRendering(uint16_t maxWaitTimeMs, int64_t nextRenderTimeMs, VideoReceiver* dualReceiver);
  void TakeOverIfNeeded(VideoReceiver* dualReceiver);
  int32_t TraceId() const { return (vcmId_ << 16) + receiverId_; }

  std::unique_ptr<CriticalSection> lock_;
  int32_t vcmId_;
  VideoCodingClock* clock_;
  int32_t receiverId_;
  bool master_;
  JitterBuffer jitterBuffer_;
  VideoTiming* timing_;
  std::unique_ptr<Event> renderWaitEvent_;
  VideoReceiverState state_ = kPassive;
};

}  // namespace vox
