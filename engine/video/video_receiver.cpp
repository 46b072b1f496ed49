/*
 * Takes RTP packets in at InsertPacket and hands frames out at FrameForDecoding, with the jitter
 * buffer between the two and a VideoTiming that both consult. InsertPacket stamps a new frame with
 * its render time; FrameForDecoding feeds the jitter estimate and the packet arrival times back
 * into the timing, which shifts later render times. Initialize or Reset has to come first, since
 * the jitter buffer is started there. A frame handed out goes back through ReleaseFrame. lock_
 * guards state_ and the timing checks of a packet, while several calls into the jitter buffer run
 * without it.
 */
#include "engine/video/video_receiver.h"

#include <algorithm>
#include <cstring>

#include "engine/voice/trace.h"

namespace vox {

VideoReceiver::VideoReceiver(VideoTiming* timing, VideoCodingClock* clock, int32_t vcmId, int32_t receiverId,
                             bool master)
    : lock_(CriticalSection::Create()),
      vcmId_(vcmId),
      clock_(clock),
      receiverId_(receiverId),
      master_(master),
      jitterBuffer_(clock, vcmId, receiverId, master),
      timing_(timing),
      renderWaitEvent_(Event::Create()) {}

VideoReceiver::~VideoReceiver() { renderWaitEvent_->Set(); }

// Serves both the first start and a restart: a running buffer is only emptied. A receiver that is
// not the master begins passive and becomes active through UpdateState.
void VideoReceiver::Reset() {
  ScopedLock guard(lock_.get());
  if (jitterBuffer_.IsRunning())
    jitterBuffer_.Flush();
  else
    jitterBuffer_.Start();
  renderWaitEvent_->Reset();
  state_ = master_ ? kReceiving : kPassive;
}

int32_t VideoReceiver::Initialize() {
  ScopedLock guard(lock_.get());
  // Reset and SetNackMode take lock_ again while it is held here, so the lock has to let the same
  // thread enter twice.
  Reset();
  if (!master_) SetNackMode(kNackNone);
  return 0;
}

void VideoReceiver::UpdateRtt(uint32_t rttMs) { jitterBuffer_.UpdateRtt(rttMs); }

int32_t VideoReceiver::InsertPacket(const VideoPacket& packet, uint16_t frameWidth, uint16_t frameHeight) {
  FrameBuffer* frame = nullptr;
  const int32_t got = jitterBuffer_.GetFrame(packet, frame);
  // A packet whose frame is already past needs no action from the caller and counts as success.
  if (got == kJitterOldPacket) return 0;
  if (got != 0) return got;

  ScopedLock guard(lock_.get());
  // A zero in either dimension leaves the size the frame already has.
  if (frameWidth != 0 && frameHeight != 0) {
    frame->encodedWidth = frameWidth;
    frame->encodedHeight = frameHeight;
  }
  const int64_t now = clock_->NowMs();
  if (master_)
    Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "Packet seqNo %u of frame %u at %u", packet.seqNum,
                 packet.timestamp, static_cast<uint32_t>(now));
  // Each of the three checks below flushes the buffer that holds this frame, so they return at
  // once and never touch the frame again; the packet is dropped with it.
  const int64_t renderTime = timing_->RenderTimeMs(packet.timestamp, now);
  if (renderTime < 0) {
    // The timestamp lies too far ahead for the timing.
    jitterBuffer_.Flush();
    timing_->Reset(now);
    return kJitterFlushed;
  }
  // With now at 10000, a render time of 7999 flushes and 8000 is still accepted.
  if (renderTime < now - kMaxVideoDelayMs) {
    Trace::Write(kTraceWarning, kTraceVideoCoding, TraceId(),
                 "This frame should have been rendered more than %u ms ago.Flushing jitter buffer and resetting "
                 "timing.",
                 static_cast<uint32_t>(kMaxVideoDelayMs));
    jitterBuffer_.Flush();
    timing_->Reset(now);
    return kJitterFlushed;
  }
  // The target leaves out the minimum total delay: 1900 ms of jitter delay, 95 of decoding and 10
  // of rendering make 2005 and flush, while a large minimum alone does not.
  if (timing_->TargetVideoDelay() > kMaxVideoDelayMs) {
    Trace::Write(kTraceWarning, kTraceVideoCoding, TraceId(),
                 "More than %u ms target delay. Flushing jitter buffer and resetting timing.",
                 static_cast<uint32_t>(kMaxVideoDelayMs));
    jitterBuffer_.Flush();
    timing_->Reset(now);
    return kJitterFlushed;
  }
  // The first packet fixes the render time for the whole frame; later packets find a length above
  // 0 and leave it.
  if (frame->length == 0) {
    if (master_)
      Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "First packet of frame %u at %u", packet.timestamp,
                   static_cast<uint32_t>(now));
    const int64_t render = timing_->RenderTimeMs(packet.timestamp, now);
    frame->renderTimeMs = render >= 0 ? render : now;
  }
  const FrameBufferResult ret = jitterBuffer_.InsertPacket(frame, packet);
  // Tested before the sign check, so a flush is reported as a flush whatever the sign of its code.
  if (ret == kFlushIndicator) return kJitterFlushed;
  if (ret < 0) {
    Trace::Write(kTraceError, kTraceVideoCoding, TraceId(), "Error inserting packet seqNo=%u, timeStamp=%u",
                 packet.seqNum, packet.timestamp);
    return kJitterNoFrame;
  }
  return 0;
}

EncodedFrame* VideoReceiver::FrameForDecoding(uint16_t maxWaitTimeMs, int64_t* nextRenderTimeMs, bool renderTiming,
                                              VideoReceiver* dualReceiver) {
  int64_t renderTimeMs = -1;
  if (nextRenderTimeMs != nullptr) *nextRenderTimeMs = -1;
  const int64_t start = clock_->NowMs();
  FrameType type = kVideoFrameDelta;
  const int64_t ts = jitterBuffer_.NextTimestamp(maxWaitTimeMs, type, renderTimeMs);
  if (nextRenderTimeMs != nullptr) *nextRenderTimeMs = renderTimeMs;
  if (ts < 0) return nullptr;
  // The required delay goes in first because UpdateCurrentDelay computes its target from it.
  timing_->SetRequiredDelay(jitterBuffer_.EstimatedJitterMs());
  timing_->UpdateCurrentDelay(static_cast<uint32_t>(ts));
  // NextTimestamp may have used up part of the caller's budget: of 100 ms with 30 spent, 70
  // remain. The clamp keeps an overrun from turning into a huge unsigned wait.
  const int64_t remaining64 = std::max<int64_t>(0, maxWaitTimeMs - (clock_->NowMs() - start));
  const uint16_t remaining = static_cast<uint16_t>(remaining64);

  EncodedFrame* frame = renderTiming ? FrameForDecodingWithTiming(remaining, renderTimeMs, dualReceiver)
                                     : FrameForRendering(remaining, renderTimeMs, dualReceiver);
  if (frame != nullptr) {
    bool retransmitted = false;
    const int64_t lastPacket = jitterBuffer_.LastPacketTime(frame, retransmitted);
    // A retransmitted packet arrives late by the time of the resend, which would distort the
    // mapping from timestamps to local time.
    if (lastPacket >= 0 && !retransmitted) timing_->IncomingTimestamp(frame->timestamp, lastPacket);
    if (dualReceiver != nullptr) dualReceiver->UpdateState(*frame);
  }
  return frame;
}

EncodedFrame* VideoReceiver::FrameForDecodingWithTiming(uint16_t maxWaitTimeMs, int64_t nextRenderTimeMs,
                                                        VideoReceiver* dualReceiver) {
  const uint32_t wait = timing_->MaxWaitingTime(nextRenderTimeMs, clock_->NowMs());
  EncodedFrame* frame = jitterBuffer_.WaitForCompleteFrame(0);
  if (frame != nullptr) return frame;
  if (maxWaitTimeMs == 0 && wait > 0) return nullptr;  // not yet time to decode
  // Since the line above has handled an empty budget with time left, this holds when the decode
  // time has come; the frame is then taken even if incomplete.
  if (std::min<uint32_t>(wait, maxWaitTimeMs) == 0) {
    TakeOverIfNeeded(dualReceiver);
    return jitterBuffer_.TakeFrameForDecoding();
  }
  frame = jitterBuffer_.WaitForCompleteFrame(maxWaitTimeMs);
  if (frame != nullptr) return frame;
  // With a budget of 25 ms and 40 ms left until decoding, 15 ms still remain here, so the caller
  // gets null and has to ask again.
  if (timing_->MaxWaitingTime(nextRenderTimeMs, clock_->NowMs()) > 0) return nullptr;
  TakeOverIfNeeded(dualReceiver);
  return jitterBuffer_.TakeFrameForDecoding();
}

EncodedFrame* VideoReceiver::FrameForRendering(uint16_t maxWaitTimeMs, int64_t nextRenderTimeMs,
                                               VideoReceiver* dualReceiver) {
  const uint32_t wait = timing_->MaxWaitingTime(nextRenderTimeMs, clock_->NowMs());
  // Returns without sleeping when the budget cannot cover the wait, so a frame is never handed out
  // ahead of its time.
  if (maxWaitTimeMs < wait) return nullptr;
  renderWaitEvent_->Wait(wait);
  EncodedFrame* frame = jitterBuffer_.WaitForCompleteFrame(0);
  if (frame != nullptr) return frame;
  TakeOverIfNeeded(dualReceiver);
  return jitterBuffer_.TakeFrameForDecoding();
}

// Runs just before an incomplete frame may be taken. The dual receiver gets a copy of the buffer
// as it stands and can go on waiting for retransmissions while this one decodes past the gap.
void VideoReceiver::TakeOverIfNeeded(VideoReceiver* dualReceiver) {
  if (dualReceiver != nullptr && dualReceiver->State() == kPassive && dualReceiver->GetNackMode() == kNackInfinite &&
      !jitterBuffer_.NextFrameContinuous())
    dualReceiver->CopyJitterBufferStateFromReceiver(*this);
}

void VideoReceiver::ReleaseFrame(EncodedFrame* frame) { jitterBuffer_.ReleaseFrame(frame); }

int32_t VideoReceiver::ReceiveStatistics(uint32_t* bitRate, uint32_t* frameRate) {
  uint32_t bits = 0;
  uint32_t frames = 0;
  jitterBuffer_.IncomingRateStatistics(frames, bits);
  // Whole kilobits, rounded down: 1999 bits give 1.
  if (bitRate != nullptr) *bitRate = bits / 1000;
  if (frameRate != nullptr) *frameRate = frames;
  return 0;
}

int32_t VideoReceiver::NackList(uint16_t* list, uint16_t* size) {
  bool extended = false;
  uint16_t length = 0;
  const uint16_t* nack = jitterBuffer_.GetNackList(length, extended);
  // This marker has to be tested before the capacity check, which would otherwise report 65535 as
  // the length of a list.
  if (nack == nullptr && length == 0xFFFF) {
    *size = 0;
    return 2;
  }
  if (length > *size) {
    *size = length;
    return 1;
  }
  if (nack != nullptr && length > 0) std::memcpy(list, nack, length * sizeof(uint16_t));
  *size = length;
  return 0;
}

void VideoReceiver::SetNackMode(NackMode mode) {
  ScopedLock guard(lock_.get());
  jitterBuffer_.SetNackMode(mode, 20, -1);
  if (!master_) state_ = kPassive;
}

NackMode VideoReceiver::GetNackMode() const { return jitterBuffer_.GetNackMode(); }

VideoReceiverState VideoReceiver::State() const {
  ScopedLock guard(lock_.get());
  return state_;
}

void VideoReceiver::SetState(VideoReceiverState state) {
  ScopedLock guard(lock_.get());
  state_ = state;
}

// FrameForDecoding calls this on the dual receiver with the frame the main one is about to decode.
// A complete key frame ends the need for the dual stream, a damaged frame or a gap starts it, and
// a complete delta frame without a gap leaves kReceiving as it is.
void VideoReceiver::UpdateState(const EncodedFrame& frame) {
  if (jitterBuffer_.GetNackMode() == kNackNone) return;
  ScopedLock guard(lock_.get());
  if (frame.frameType == kKeyFrame && frame.completeFrame) {
    state_ = kPassive;
    return;
  }
  if (state_ == kWaitForPrimaryDecode && frame.completeFrame) {
    state_ = frame.missingFrame ? kReceiving : kPassive;
    return;
  }
  if (!frame.completeFrame || frame.missingFrame) state_ = kReceiving;
}

bool VideoReceiver::DualDecoderCaughtUp(EncodedFrame* dualFrame, VideoReceiver& dualReceiver) {
  if (dualFrame == nullptr) return false;
  // The cast widens without a sign change: 0xFFFFFFF0 stays 4294967280.
  if (static_cast<int64_t>(dualFrame->timestamp) == jitterBuffer_.LastDecodedTimestamp()) {
    dualReceiver.SetState(kWaitForPrimaryDecode);
    return true;
  }
  return false;
}

// Copies the buffer only; state_ and the timing of this receiver stay as they are.
void VideoReceiver::CopyJitterBufferStateFromReceiver(const VideoReceiver& other) {
  jitterBuffer_.CopyFrom(other.jitterBuffer_);
}

}  // namespace vox
