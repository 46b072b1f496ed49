/*
 * Collects video packets into frames, keeps the frames in timestamp order and hands them to the
 * decoder. GetFrame finds or reserves a frame for a packet, InsertPacket fills it,
 * WaitForCompleteFrame or TakeFrameForDecoding hands it out, and ReleaseFrame returns it to the
 * pool. lastDecoded_ decides which frames are old or continue the decoded stream, and it also
 * bounds the list of missing packets in GetNackList. The shared state is guarded by lock_, which
 * some paths enter again while holding it, so it must allow re-entry by the same thread.
 */
#include "engine/video/jitter_buffer.h"

#include <algorithm>

#include "engine/voice/trace.h"

namespace vox {

namespace {

// Pointers appear in traces only as the low 32 bits, as identification.
unsigned TracePtr(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

JitterBuffer::JitterBuffer(VideoCodingClock* clock, int32_t moduleId, int32_t receiverId, bool master)
    : moduleId_(moduleId),
      receiverId_(receiverId),
      clock_(clock),
      lock_(CriticalSection::Create()),
      master_(master),
      frameEvent_(Event::Create()),
      packetEvent_(Event::Create()),
      jitterEstimate_(moduleId, receiverId) {
  // The pool starts small and GetEmptyFrame adds buffers one at a time up to kMaxFrames.
  for (int32_t i = 0; i < kStartFrames; ++i) frameBuffers_[i] = new FrameBuffer();
  frameCount_ = kStartFrames;
  std::fill(std::begin(nackSeqNumsInternal_), std::end(nackSeqNumsInternal_), -1);
  frameDelay_.Reset(clock_->NowMs());
}

JitterBuffer::~JitterBuffer() {
  // Stopping first wakes waiting threads. The loop then deletes the whole pool, including frames
  // still held by a decoder, so those pointers end here.
  Stop();
  for (FrameBuffer*& f : frameBuffers_) {
    delete f;
    f = nullptr;
  }
}

void JitterBuffer::Start() {
  ScopedLock guard(lock_.get());
  // Counters and events restart, but the frame list and lastDecoded_ are not touched; Stop is what
  // empties those.
  running_ = true;
  incomingFrameCount_ = 0;
  incomingFrameRate_ = 0;
  incomingBitCount_ = 0;
  incomingBitRate_ = 0;
  timeLastIncomingFrameCount_ = clock_->NowMs();
  std::fill(std::begin(receiveStats_), std::end(receiveStats_), 0u);
  consecutiveOldFrames_ = 0;
  consecutiveOldPackets_ = 0;
  discardedPackets_ = 0;
  frameEvent_->Reset();
  packetEvent_->Reset();
  waitingForCompletion_ = JitterSample();
  firstPacket_ = true;
  nackSeqNumsLength_ = 0;
  waitingForKeyFrame_ = false;
  rttMs_ = 0;
  notDecodablePackets_ = 0;
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "JB(0x%x): Jitter buffer: start", TracePtr(this));
}

void JitterBuffer::Stop() {
  {
    ScopedLock guard(lock_.get());
    running_ = false;
    lastDecoded_.Reset();
    frameList_.clear();
    // Unlike Flush, this frees frames that are being decoded too. The loop covers all slots, and
    // those beyond frameCount_ may be null.
    for (FrameBuffer* f : frameBuffers_)
      if (f != nullptr) f->SetState(kStateFree);
  }
  // Waiting threads wake, see that the buffer stopped and give up.
  frameEvent_->Set();
  packetEvent_->Set();
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "JB(0x%x): Jitter buffer: stop", TracePtr(this));
}

bool JitterBuffer::IsRunning() const {
  ScopedLock guard(lock_.get());
  return running_;
}

void JitterBuffer::Flush() {
  ScopedLock guard(lock_.get());
  FlushLocked();
}

void JitterBuffer::FlushLocked() {
  frameList_.clear();
  // A frame in decoding belongs to the decoder and must not be reused under it; ReleaseFrame frees
  // it later.
  for (int32_t i = 0; i < frameCount_; ++i)
    if (frameBuffers_[i]->GetState() != kStateDecoding) frameBuffers_[i]->SetState(kStateFree);
  lastDecoded_.Reset();
  notDecodablePackets_ = 0;
  frameEvent_->Reset();
  packetEvent_->Reset();
  consecutiveOldFrames_ = 0;
  consecutiveOldPackets_ = 0;
  jitterEstimate_.Reset();
  frameDelay_.Reset(clock_->NowMs());
  waitingForCompletion_ = JitterSample();
  // Makes the next InsertPacket restart the delay calculation at that packet's arrival, so the
  // idle time before it does not count as delay.
  firstPacket_ = true;
  nackSeqNumsLength_ = 0;
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "JB(0x%x): Jitter buffer: flush", TracePtr(this));
}

void JitterBuffer::CopyFrom(const JitterBuffer& other) {
  // Copying onto itself would delete the very frames that are about to be copied.
  if (&other == this) return;
  ScopedLock guard(lock_.get());
  ScopedLock otherGuard(other.lock_.get());
  moduleId_ = other.moduleId_;
  receiverId_ = other.receiverId_;
  running_ = other.running_;
  // The copy takes the opposite role, so of the pair one traces completed frames in
  // UpdateFrameState and the other does not.
  master_ = !other.master_;
  frameCount_ = other.frameCount_;
  incomingFrameCount_ = other.incomingFrameCount_;
  incomingFrameRate_ = other.incomingFrameRate_;
  timeLastIncomingFrameCount_ = other.timeLastIncomingFrameCount_;
  incomingBitCount_ = other.incomingBitCount_;
  incomingBitRate_ = other.incomingBitRate_;
  dropCount_ = other.dropCount_;
  consecutiveOldFrames_ = other.consecutiveOldFrames_;
  consecutiveOldPackets_ = other.consecutiveOldPackets_;
  discardedPackets_ = other.discardedPackets_;
  jitterEstimate_ = other.jitterEstimate_;
  frameDelay_ = other.frameDelay_;
  waitingForCompletion_ = other.waitingForCompletion_;
  rttMs_ = other.rttMs_;
  nackSeqNumsLength_ = other.nackSeqNumsLength_;
  waitingForKeyFrame_ = other.waitingForKeyFrame_;
  firstPacket_ = other.firstPacket_;
  lastDecoded_ = other.lastDecoded_;
  notDecodablePackets_ = other.notDecodablePackets_;
  std::copy(std::begin(other.receiveStats_), std::end(other.receiveStats_), std::begin(receiveStats_));
  std::copy(std::begin(other.nackSeqNumsInternal_), std::end(other.nackSeqNumsInternal_),
            std::begin(nackSeqNumsInternal_));
  std::copy(std::begin(other.nackSeqNums_), std::end(other.nackSeqNums_), std::begin(nackSeqNums_));

  // The list holds pointers into the pool, so it is emptied before the frames are deleted. Frames
  // handed out earlier by this buffer become invalid as well.
  frameList_.clear();
  for (FrameBuffer*& f : frameBuffers_) {
    delete f;
    f = nullptr;
  }
  for (int32_t i = 0; i < frameCount_; ++i) {
    frameBuffers_[i] = new FrameBuffer(*other.frameBuffers_[i]);
    // The original's decoder holds the frame it is decoding; nobody would
    // ever release the copy, so it starts free.
    if (frameBuffers_[i]->GetState() == kStateDecoding) {
      frameBuffers_[i]->SetState(kStateFree);
      continue;
    }
    // The list is rebuilt from the copies rather than copied, since the other list points at the
    // other buffer's frames. Frames without data stay out of it.
    if (frameBuffers_[i]->length > 0) InsertSorted(frameBuffers_[i]);
  }
}

bool JitterBuffer::WaitForRetransmissions() const {
  if (nackMode_ == kNackNone) return false;
  // In hybrid mode a long round trip makes waiting pointless. With a threshold of 100, a time of
  // 99 still waits and 100 does not; a negative threshold switches this test off. The caller holds
  // the lock.
  if (nackMode_ == kNackHybrid && highRttNackThresholdMs_ >= 0 &&
      rttMs_ >= static_cast<uint32_t>(highRttNackThresholdMs_))
    return false;
  return true;
}

FrameBuffer* JitterBuffer::GetEmptyFrame() {
  FrameBuffer* grown = nullptr;
  int32_t newCount = 0;
  {
    ScopedLock guard(lock_.get());
    if (!running_) return nullptr;
    for (int32_t i = 0; i < frameCount_; ++i) {
      if (frameBuffers_[i]->GetState() == kStateFree) {
        // Marked under the lock, so no other caller can be given the same buffer before its first
        // packet arrives.
        frameBuffers_[i]->SetState(kStateEmpty);
        return frameBuffers_[i];
      }
    }
    // At the limit the caller gets null, and GetFrame then makes room by dropping frames.
    if (frameCount_ >= kMaxFrames) return nullptr;
    grown = new FrameBuffer();
    grown->SetState(kStateEmpty);
    frameBuffers_[frameCount_] = grown;
    newCount = ++frameCount_;
  }
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "JB(0x%x) FB(0x%x): Jitter buffer  increased to:%d frames",
               TracePtr(this), TracePtr(grown), newCount);
  return grown;
}

FrameBuffer* JitterBuffer::FindFrame(uint32_t timestamp) const {
  for (FrameBuffer* f : frameList_)
    if (f->timestamp == timestamp) return f;
  return nullptr;
}

bool JitterBuffer::InList(const FrameBuffer* frame) const {
  return std::find(frameList_.begin(), frameList_.end(), frame) != frameList_.end();
}

void JitterBuffer::InsertSorted(FrameBuffer* frame) {
  // Searches from the back, which ends quickly when packets arrive in order. LatestTimestamp does
  // the comparison in place of a plain less-than, because 32-bit timestamps wrap.
  auto it = frameList_.end();
  while (it != frameList_.begin()) {
    auto prev = std::prev(it);
    const uint32_t ts = (*prev)->timestamp;
    // Stop after the newest frame that is not newer than this one.
    if (ts == frame->timestamp || LatestTimestamp(ts, frame->timestamp) == frame->timestamp) break;
    it = prev;
  }
  frameList_.insert(it, frame);
}

int32_t JitterBuffer::GetFrame(const VideoPacket& packet, FrameBuffer*& frame) {
  {
    ScopedLock guard(lock_.get());
    if (!running_) return kJitterNotRunning;
    if (lastDecoded_.IsOldPacket(packet)) {
      // Packets without payload are not counted as discarded and do not bring the flush nearer.
      if (packet.sizeBytes > 0) {
        ++discardedPackets_;
        ++consecutiveOldPackets_;
      }
      lastDecoded_.UpdateOldPacket(packet);
      // A long run of old packets suggests that the stream restarted and lastDecoded_ no longer
      // fits it. The flush comes with the packet that takes the count past the limit, and that
      // packet is not stored.
      if (consecutiveOldPackets_ > kMaxConsecutiveOldPackets) {
        FlushLocked();
        return kJitterFlushed;
      }
      return kJitterOldPacket;
    }
    // One packet that is not old ends the run, so only an unbroken series can cause the flush.
    consecutiveOldPackets_ = 0;
    frame = FindFrame(packet.timestamp);
    if (frame != nullptr) return 0;
  }
  frame = GetEmptyFrame();
  if (frame != nullptr) return 0;
  ScopedLock guard(lock_.get());
  // The pool is full, so the oldest frames are given up. Even when no key frame is found the
  // dropped frames are free again, so the second attempt is worth making either way.
  RecycleFramesUntilKeyFrame();
  frame = GetEmptyFrame();
  return frame != nullptr ? 0 : kJitterNoFrame;
}

FrameBufferResult JitterBuffer::InsertPacket(FrameBuffer* frame, const VideoPacket& packet) {
  ScopedLock guard(lock_.get());
  const int64_t now = clock_->NowMs();
  if (frame == nullptr) return kStateError;
  if (firstPacket_) {
    frameDelay_.Reset(now);
    firstPacket_ = false;
  }
  if (packet.frameType != kFrameEmpty) {
    // TakeFrameForDecoding can hand out a frame while its packets are still arriving. Late packets
    // add to its size here, so that the jitter estimate gets the real frame size.
    if (packet.timestamp == waitingForCompletion_.timestamp) {
      waitingForCompletion_.frameSize += packet.sizeBytes;
      waitingForCompletion_.latestPacketTimeMs = now;
    } else if (waitingForCompletion_.latestPacketTimeMs >= 0 &&
               waitingForCompletion_.latestPacketTimeMs + 2000 <= now) {
      UpdateJitterEstimate(waitingForCompletion_, true);
      waitingForCompletion_ = JitterSample();
    }
  }
  // State and highest sequence number are read before the insertion changes them; together they
  // show whether this is the frame's first packet.
  const FrameBufferState before = frame->GetState();
  lastDecoded_.UpdateOldPacket(packet);
  const bool firstOfFrame = frame->GetHighSeqNum() == -1;

  const FrameBufferResult frameResult = frame->InsertPacket(packet, now, nackMode_ == kNackHybrid, rttMs_);
  FrameBufferResult result = frameResult;
  if (frameResult > 0) {
    incomingBitCount_ += 8 * packet.sizeBytes;
    // A packet named in the last NACK list is a retransmission. The count later keeps the frame's
    // delay out of the jitter estimate.
    for (uint32_t i = 0; i < nackSeqNumsLength_; ++i)
      if (nackSeqNums_[i] == packet.seqNum) {
        frame->IncrementNackCount();
        break;
      }
    // The frame joins the sorted list only with its first accepted packet, so a buffer that was
    // merely reserved is not seen by the decoder side.
    if (before == kStateEmpty && firstOfFrame) {
      result = kFirstPacket;
      InsertSorted(frame);
    }
  }
  // Switches on frameResult and not on result: a frame completed by its very first packet returns
  // kFirstPacket but must still go through UpdateFrameState.
  switch (frameResult) {
    case kStateError:
    case kTimeStampError:
    case kSizeError:
      frame->Reset();
      // A frame that never reached the list would be lost to the pool.
      frame->SetState(InList(frame) ? kStateEmpty : kStateFree);
      break;
    case kIncomplete:
      packetEvent_->Set();
      break;
    case kCompleteSession:
      // A flush has freed this frame along with the others, so the caller must not go on using it
      // when kFlushIndicator comes back.
      if (UpdateFrameState(frame) == kFlushIndicator) result = kFlushIndicator;
      packetEvent_->Set();
      break;
    default:
      break;
  }
  return result;
}

int32_t JitterBuffer::UpdateFrameState(FrameBuffer* frame) {
  if (frame == nullptr) {
    Trace::Write(kTraceWarning, kTraceVideoCoding, TraceId(), "JB(0x%x) FB(0x%x): UpdateFrameState NULL frame pointer",
                 TracePtr(this), TracePtr(frame));
    return 0;
  }
  if (master_)
    Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(),
                 "JB(0x%x) FB(0x%x): Complete frame added to jitter buffer, size:%d type %d", TracePtr(this),
                 TracePtr(frame), frame->length, frame->GetFrameType());
  // The flag keeps a frame from being counted twice in the frame rate if it is reported complete
  // again.
  if (frame->length > 0 && !frame->IsCounted()) {
    ++incomingFrameCount_;
    frame->SetCounted(true);
  }
  if (lastDecoded_.IsOldFrame(*frame)) {
    frame->Reset();
    frame->SetState(kStateEmpty);
    Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(), "JB(0x%x) FB(0x%x): Dropping old frame in Jitter buffer",
                 TracePtr(this), TracePtr(frame));
    ++dropCount_;
    Trace::Write(kTraceWarning, kTraceVideoCoding, TraceId(), "Jitter buffer drop count: %d, consecutive drops: %u",
                 dropCount_, consecutiveOldFrames_);
    ++consecutiveOldFrames_;
    // Mirrors the old-packet rule in GetFrame: too many old frames in a row flush the buffer, and
    // one frame that is not old resets the count.
    if (consecutiveOldFrames_ > kMaxConsecutiveOldFrames) {
      FlushLocked();
      return kFlushIndicator;
    }
    return 0;
  }
  consecutiveOldFrames_ = 0;
  // Must come before the search below, which accepts only frames in this state.
  frame->SetState(kStateComplete);
  if (frame->IsComplete()) {
    switch (frame->GetFrameType()) {
      case kVideoFrameKey:
        ++receiveStats_[0];
        break;
      case kVideoFrameDelta:
        ++receiveStats_[1];
        break;
      case kVideoFrameGolden:
        ++receiveStats_[2];
        break;
      case kVideoFrameAltRef:
        ++receiveStats_[3];
        break;
      default:
        break;
    }
  }
  // When retransmissions are awaited, the waiting thread is woken only for the frame it could take
  // next. A complete frame behind a gap would wake it for nothing.
  if (!WaitForRetransmissions() || FindOldestCompleteContinuousFrame() == frame) frameEvent_->Set();
  return 0;
}

void JitterBuffer::CleanUpOldFrames() {
  while (!frameList_.empty()) {
    FrameBuffer* oldest = frameList_.front();
    const bool old = lastDecoded_.IsOldFrame(*oldest);
    // An empty frame that continues the stream is passed over only when another frame follows it;
    // while it is the last one, its packets may still be on their way.
    const bool emptyContinuous =
        oldest->GetState() == kStateEmpty && lastDecoded_.ContinuousFrame(*oldest) && frameList_.size() > 1;
    // The list is sorted, so the first frame still wanted ends the cleaning.
    if (!old && !emptyContinuous) break;
    frameList_.pop_front();
    if (oldest->GetState() != kStateDecoding) oldest->SetState(kStateFree);
  }
}

FrameBuffer* JitterBuffer::FindOldestCompleteContinuousFrame() {
  FrameBuffer* found = nullptr;
  for (FrameBuffer* f : frameList_) {
    if (f->GetState() == kStateComplete && lastDecoded_.ContinuousFrame(*f)) {
      found = f;
      break;
    }
    // The search goes past an unready frame only if its temporal id is above 0. Later frames may
    // depend on a frame with id 0 or without layers, so nothing behind it may be taken.
    if (f->TemporalId() <= 0) break;
  }
  // Delta frames are withheld until a key frame has been handed out, since they would refer to
  // pictures the decoder does not have.
  if (found != nullptr && waitingForKeyFrame_ && found->GetFrameType() != kVideoFrameKey) return nullptr;
  return found;
}

bool JitterBuffer::RecycleFramesUntilKeyFrame() {
  while (!frameList_.empty()) {
    // The front frame is dropped before the type test, even if it is a key frame itself, so each
    // call frees something when the list is not empty. From delta, delta, key, delta two frames
    // go; from key, delta, key the first two go.
    ++dropCount_;
    FrameBuffer* oldest = frameList_.front();
    Trace::Write(kTraceWarning, kTraceVideoCoding, TraceId(), "Jitter buffer drop count:%d, low_seq %d", dropCount_,
                 oldest->GetLowSeqNum());
    frameList_.pop_front();
    if (oldest->GetState() != kStateDecoding) oldest->SetState(kStateFree);
    if (!frameList_.empty() && frameList_.front()->GetFrameType() == kVideoFrameKey) {
      lastDecoded_.SetStateOneBack(*frameList_.front());
      return true;
    }
  }
  // Nothing is left to restart from, so decoding waits for a new key frame and the old decode
  // position is forgotten.
  waitingForKeyFrame_ = true;
  lastDecoded_.Reset();
  return false;
}

EncodedFrame* JitterBuffer::HandOut(FrameBuffer* frame, bool makeDecodable) {
  // The delay of a retransmitted frame includes the wait for the resend, so the estimator is told
  // about the NACK and gets no delay sample.
  if (frame->GetNackCount() > 0)
    jitterEstimate_.FrameNacked();
  else if (frame->length > 0)
    UpdateJitterEstimate(*frame, false);
  frameList_.remove(frame);
  if (makeDecodable) {
    frame->MakeDecodable();
    // The continuity test has to run before lastDecoded_ takes over this frame, because it
    // compares the frame with the one decoded before.
    if (frame->GetFrameType() != kVideoFrameKey && !lastDecoded_.ContinuousFrame(*frame)) frame->SetPreviousFrameLoss();
  }
  // From here until ReleaseFrame the buffer belongs to the decoder, and Flush and CleanUpOldFrames
  // leave it alone.
  frame->SetState(kStateDecoding);
  CleanUpOldFrames();
  if (frame->GetFrameType() == kVideoFrameKey) waitingForKeyFrame_ = false;
  lastDecoded_.SetState(*frame);
  return frame;
}

EncodedFrame* JitterBuffer::WaitForCompleteFrame(uint32_t maxWaitMs) {
  ScopedLock guard(lock_.get());
  if (!running_) return nullptr;
  CleanUpOldFrames();
  // With nothing decoded yet, only a key frame can start the stream. Without waiting for
  // retransmissions this demand is not made here.
  if (lastDecoded_.InitialState() && WaitForRetransmissions()) waitingForKeyFrame_ = true;
  FrameBuffer* frame = FindOldestCompleteContinuousFrame();
  if (frame != nullptr) {
    frameEvent_->Reset();
  } else {
    // A wait of 0 is a plain poll.
    if (maxWaitMs == 0) return nullptr;
    const int64_t endMs = clock_->NowMs() + maxWaitMs;
    int64_t remaining = maxWaitMs;
    while (remaining > 0) {
      // The lock is released during the wait so that InsertPacket can run and signal. It must be
      // entered again before any return, because the guard leaves it once more.
      lock_->Leave();
      const EventTypeWrapper ret = frameEvent_->Wait(static_cast<uint32_t>(remaining));
      lock_->Enter();
      // Covers a timeout as well as Stop, which clears running_ before it sets the event.
      if (ret != kEventSignaled || !running_) return nullptr;
      CleanUpOldFrames();
      frame = FindOldestCompleteContinuousFrame();
      if (frame != nullptr) break;
      // Measured against a fixed end, so wake-ups without a usable frame do not lengthen the wait:
      // after 30 of 100 ms, 70 remain.
      remaining = endMs - clock_->NowMs();
    }
  }
  if (frame == nullptr) return nullptr;
  return HandOut(frame, false);
}

EncodedFrame* JitterBuffer::TakeFrameForDecoding() {
  ScopedLock guard(lock_.get());
  if (!running_) return nullptr;
  if (WaitForRetransmissions()) {
    CleanUpOldFrames();
    if (lastDecoded_.InitialState()) waitingForKeyFrame_ = true;
    FrameBuffer* frame = FindOldestCompleteContinuousFrame();
    // No frame continues the stream, but a complete key frame needs no earlier picture, so
    // decoding can skip ahead to the oldest one.
    if (frame == nullptr) {
      for (FrameBuffer* f : frameList_)
        if (f->GetFrameType() == kVideoFrameKey && f->GetState() == kStateComplete) {
          frame = f;
          break;
        }
    }
    if (frame == nullptr) return nullptr;
    return HandOut(frame, true);
  }
  CleanUpOldFrames();
  if (frameList_.empty()) return nullptr;
  FrameBuffer* frame = frameList_.front();
  // A single incomplete frame may still receive packets, so it is left in place. Once a newer
  // frame stands behind it, it is handed out as it is.
  if (frameList_.size() == 1 && frame->GetState() != kStateComplete) return nullptr;
  if (frame->GetNackCount() > 0) {
    jitterEstimate_.FrameNacked();
  } else if (frame->length > 0) {
    // The frame is handed out incomplete; its later packets still count
    // toward its size before it feeds the estimate.
    if (waitingForCompletion_.latestPacketTimeMs >= 0) UpdateJitterEstimate(waitingForCompletion_, true);
    waitingForCompletion_ = {frame->timestamp, frame->length, frame->LatestPacketTimeMs()};
  }
  frameList_.pop_front();
  frame->MakeDecodable();
  if (frame->GetFrameType() != kVideoFrameKey && !lastDecoded_.ContinuousFrame(*frame)) frame->SetPreviousFrameLoss();
  frame->SetState(kStateDecoding);
  CleanUpOldFrames();
  if (frame->GetFrameType() == kVideoFrameKey) waitingForKeyFrame_ = false;
  // Counted only on this path, where incomplete frames can be handed out.
  notDecodablePackets_ += frame->NotDecodablePackets();
  lastDecoded_.SetState(*frame);
  return frame;
}

void JitterBuffer::ReleaseFrame(EncodedFrame* frame) {
  ScopedLock guard(lock_.get());
  ReleaseFrameLocked(static_cast<FrameBuffer*>(frame));
}

void JitterBuffer::ReleaseFrameLocked(FrameBuffer* frame) {
  // Each frame handed out has to come back here, or its buffer stays in decoding and is lost to
  // the pool until Stop. Null is ignored.
  if (frame != nullptr) frame->SetState(kStateFree);
}

int64_t JitterBuffer::LastPacketTime(EncodedFrame* frame, bool& retransmitted) {
  ScopedLock guard(lock_.get());
  auto* f = static_cast<FrameBuffer*>(frame);
  // Tells the caller that the returned arrival time may include a resend. The frame must not be
  // null.
  retransmitted = f->GetNackCount() > 0;
  return f->LatestPacketTimeMs();
}

int64_t JitterBuffer::NextTimestamp(uint32_t maxWaitMs, FrameType& frameType, int64_t& renderTimeMs) {
  ScopedLock guard(lock_.get());
  if (!running_) return -1;
  CleanUpOldFrames();
  if (frameList_.empty()) {
    // Clears signals of earlier packets, so the wait ends for a packet that arrives from now on.
    packetEvent_->Reset();
    lock_->Leave();
    const EventTypeWrapper ret = packetEvent_->Wait(maxWaitMs);
    lock_->Enter();
    if (ret == kEventSignaled) {
      if (!running_) return -1;
      CleanUpOldFrames();
    }
  }
  if (frameList_.empty()) return -1;
  FrameBuffer* oldest = frameList_.front();
  frameType = oldest->GetFrameType();
  renderTimeMs = oldest->renderTimeMs;
  // The frame stays in the list. The 64-bit result keeps -1 apart from each 32-bit timestamp, and
  // on -1 the output arguments are not written.
  return oldest->timestamp;
}

bool JitterBuffer::NextFrameContinuous() {
  ScopedLock guard(lock_.get());
  CleanUpOldFrames();
  if (frameList_.empty()) return true;
  FrameBuffer* oldest = frameList_.front();
  // An empty list or a lone unfinished frame is no sign of a gap, so both count as continuous.
  if (frameList_.size() == 1 && oldest->GetState() != kStateComplete) return true;
  if (!oldest->completeFrame) return false;
  if (lastDecoded_.InitialState()) return oldest->GetFrameType() == kVideoFrameKey;
  if (oldest->GetLowSeqNum() == -1) return false;
  return lastDecoded_.ContinuousFrame(*oldest);
}

void JitterBuffer::NackRange(int32_t& low, int32_t& high) const {
  low = lastDecoded_.InitialState() ? -1 : lastDecoded_.SequenceNum();
  high = -1;
  for (int32_t i = 0; i < frameCount_; ++i) {
    const FrameBufferState s = frameBuffers_[i]->GetState();
    // Free and empty buffers hold no packets to report, and a frame in decoding is already behind
    // lastDecoded_.
    if (s == kStateFree || s == kStateEmpty || s == kStateDecoding) continue;
    high = LatestSequenceNumber(frameBuffers_[i]->GetHighSeqNum(), high);
  }
}

uint16_t* JitterBuffer::GetNackList(uint16_t& size, bool& listExtended) {
  ScopedLock guard(lock_.get());
  listExtended = false;
  if (!WaitForRetransmissions()) {
    size = 0;
    return nullptr;
  }
  int32_t low;
  int32_t high;
  NackRange(low, high);
  // Callers tell the cases apart by size: 0 means nothing is missing, while 0xFFFF with a null
  // pointer asks for a key frame.
  if (low == -1 || high == -1) {
    size = high == -1 ? 0 : 0xFFFF;  // nothing decoded yet: a key frame is needed
    return nullptr;
  }
  int32_t count = 0;
  // Sequence numbers have 16 bits. From 100 to 105 the count is 5; from 65530 to 4 it is 4 - 65530
  // + 65536 = 10. A newest number at most 255 behind the decoded one is taken as reordering and
  // leaves 0.
  if (low <= high)
    count = high - low;
  else if (low - high > 255)
    count = high - low + 0x10000;
  if (count > static_cast<int32_t>(kNackListSize)) {
    Trace::Write(kTraceWarning, kTraceVideoCoding, TraceId(),
                 "Nack list too large, try to find a key frame and restart from seq: %d. Lowest seq in jb %d", high,
                 low);
    // Each pass drops at least one frame or finds the list empty, so the loop ends.
    while (true) {
      if (!RecycleFramesUntilKeyFrame()) {
        // The range starts again at the newest number received, so the next call does not find the
        // same oversized gap.
        lastDecoded_.SetSeqNum(static_cast<uint16_t>(high));
        size = 0xFFFF;
        listExtended = true;
        Trace::Write(kTraceDebug, kTraceVideoCoding, -1, "\tNo key frame found, request one. last_decoded_seq_num_ %d",
                     lastDecoded_.SequenceNum());
        return nullptr;
      }
      NackRange(low, high);
      if (high == -1) {
        size = 0;
        return nullptr;
      }
      count = 0;
      if (low <= high)
        count = high - low;
      else if (low - high > 255)
        high = low;
      if (count <= static_cast<int32_t>(kNackListSize)) break;
    }
    Trace::Write(kTraceDebug, kTraceVideoCoding, -1, "\tKey frame found. last_decoded_seq_num_ %d",
                 lastDecoded_.SequenceNum());
    size = 0;
    return nullptr;
  }
  // Starts with all numbers after the last decoded one, wrapped to 16 bits. The size test above
  // keeps count within kNackListSize.
  for (int32_t i = 0; i < count; ++i) nackSeqNumsInternal_[i] = (low + 1 + i) & 0xFFFF;
  for (int32_t i = 0; i < frameCount_; ++i) {
    const FrameBufferState s = frameBuffers_[i]->GetState();
    if (s == kStateFree || s == kStateEmpty) continue;
    if (nackMode_ == kNackHybrid)
      frameBuffers_[i]->BuildSoftNackList(nackSeqNumsInternal_, count, rttMs_);
    else
      frameBuffers_[i]->BuildHardNackList(nackSeqNumsInternal_, count);
  }
  // The frames have marked numbers that need no request with negative values; the rest move to the
  // front in unchanged order.
  int32_t kept = 0;
  for (int32_t i = 0; i < count; ++i)
    if (nackSeqNumsInternal_[i] >= 0) nackSeqNumsInternal_[kept++] = nackSeqNumsInternal_[i];
  for (int32_t i = kept; i < count; ++i) nackSeqNumsInternal_[i] = -1;
  if (static_cast<uint32_t>(kept) > nackSeqNumsLength_) {
    listExtended = true;
  } else {
    for (int32_t i = 0; i < kept && !listExtended; ++i) {
      bool seen = false;
      // Both lists run in ascending order, so a number at place i cannot stand earlier than i in
      // the old list. With old 101, 103, 105, the new list 103, 105 is not extended, but 103, 106
      // is.
      for (uint32_t j = static_cast<uint32_t>(i); j < nackSeqNumsLength_ && !seen; ++j)
        seen = nackSeqNums_[j] == static_cast<uint16_t>(nackSeqNumsInternal_[i]);
      if (!seen) listExtended = true;
    }
  }
  // Replaces the old list only after the comparison. InsertPacket uses it to recognise
  // retransmissions, and the returned pointer shows new contents after the next call.
  for (int32_t i = 0; i < kept; ++i) nackSeqNums_[i] = static_cast<uint16_t>(nackSeqNumsInternal_[i]);
  nackSeqNumsLength_ = static_cast<uint32_t>(kept);
  size = static_cast<uint16_t>(kept);
  return nackSeqNums_;
}

void JitterBuffer::SetNackMode(NackMode mode, int32_t lowRttNackThresholdMs, int32_t highRttNackThresholdMs) {
  ScopedLock guard(lock_.get());
  nackMode_ = mode;
  lowRttNackThresholdMs_ = lowRttNackThresholdMs;
  highRttNackThresholdMs_ = highRttNackThresholdMs;
  // Without NACK, earlier retransmissions should no longer influence the estimate.
  if (mode == kNackNone) jitterEstimate_.ResetNackCount();
}

NackMode JitterBuffer::GetNackMode() const {
  ScopedLock guard(lock_.get());
  return nackMode_;
}

void JitterBuffer::UpdateRtt(uint32_t rttMs) {
  ScopedLock guard(lock_.get());
  rttMs_ = rttMs;
  jitterEstimate_.UpdateRtt(rttMs);
}

uint32_t JitterBuffer::EstimatedJitterMs() {
  ScopedLock guard(lock_.get());
  double multiplier = 1.0;
  // With FEC counted on, the round-trip time is left out.
  if (nackMode_ == kNackHybrid && lowRttNackThresholdMs_ >= 0 && rttMs_ > static_cast<uint32_t>(lowRttNackThresholdMs_))
    multiplier = 0.0;
  // Rounds to the nearest whole number and adds a fixed 10: an estimate of 24.6 gives 25 + 10 =
  // 35.
  return static_cast<uint32_t>(jitterEstimate_.GetJitterEstimate(multiplier) + 0.5) + 10;
}

void JitterBuffer::IncomingRateStatistics(uint32_t& frameRate, uint32_t& bitRate) {
  ScopedLock guard(lock_.get());
  const int64_t now = clock_->NowMs();
  int64_t elapsed = now - timeLastIncomingFrameCount_;
  // Within a second of the last calculation the stored values are returned, so frequent callers do
  // not get rates from very short spans.
  if (elapsed < 1000 && incomingFrameRate_ > 0 && incomingBitRate_ > 0) {
    frameRate = incomingFrameRate_;
    bitRate = incomingBitRate_;
    return;
  }
  if (incomingFrameCount_ > 0) {
    // Prevents a division by zero when no time has passed.
    if (elapsed <= 0) elapsed = 1;
    float rate = static_cast<float>(incomingFrameCount_ * 1000.0 / static_cast<double>(elapsed) + 0.5);
    if (rate < 1.0f) rate = 1.0f;
    const uint32_t newRate = static_cast<uint32_t>(rate);
    // Reports the mean of the stored and the new rate but stores the new one: after 20, 30 frames
    // in 1000 ms report 25 and store 30.
    frameRate = (incomingFrameRate_ + newRate) >> 1;
    incomingFrameRate_ = newRate;
    if (incomingBitCount_ == 0)
      bitRate = 0;
    else
      bitRate = 10 * ((incomingBitCount_ * 100u) / static_cast<uint32_t>(elapsed));
    incomingBitRate_ = bitRate;
    timeLastIncomingFrameCount_ = now;
    incomingFrameCount_ = 0;
    incomingBitCount_ = 0;
    return;
  }
  timeLastIncomingFrameCount_ = now;
  frameRate = 0;
  bitRate = 0;
  // A stored 0 also makes the next call calculate again instead of returning the stored values.
  incomingBitRate_ = 0;
}

void JitterBuffer::FrameStatistics(uint32_t& deltaFrames, uint32_t& keyFrames) const {
  ScopedLock guard(lock_.get());
  // Groups the four counters of UpdateFrameState in pairs: alt-ref frames count as delta frames,
  // golden frames as key frames.
  deltaFrames = receiveStats_[1] + receiveStats_[3];
  keyFrames = receiveStats_[0] + receiveStats_[2];
}

uint32_t JitterBuffer::DiscardedPackets() const {
  ScopedLock guard(lock_.get());
  return discardedPackets_;
}

int64_t JitterBuffer::LastDecodedTimestamp() const {
  ScopedLock guard(lock_.get());
  return lastDecoded_.Timestamp();
}

int32_t JitterBuffer::FrameCount() const {
  ScopedLock guard(lock_.get());
  return frameCount_;
}

uint32_t JitterBuffer::DropCount() const {
  ScopedLock guard(lock_.get());
  return dropCount_;
}

void JitterBuffer::UpdateJitterEstimate(const FrameBuffer& frame, bool incomplete) {
  // -1 means that no packet time is known, so there is no arrival to measure. The trace below
  // calls EstimatedJitterMs, which enters lock_ again.
  if (frame.LatestPacketTimeMs() == -1) return;
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(),
               incomplete ? "Received incomplete frame timestamp %u frame type %d frame size %u at time %u, jitter "
                            "estimate was %u"
                          : "Received complete frame timestamp %u frame type %d frame size %u at time %u, jitter "
                            "estimate was %u",
               frame.timestamp, frame.GetFrameType(), frame.length, static_cast<uint32_t>(frame.LatestPacketTimeMs()),
               EstimatedJitterMs());
  UpdateJitterEstimate(frame.LatestPacketTimeMs(), frame.timestamp, frame.length, incomplete);
}

void JitterBuffer::UpdateJitterEstimate(const JitterSample& sample, bool incomplete) {
  if (sample.latestPacketTimeMs == -1) return;
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(),
               incomplete ? "Received incomplete frame timestamp %u frame size %u at time %u"
                          : "Received complete frame timestamp %u frame size %u at time %u",
               sample.timestamp, sample.frameSize, static_cast<uint32_t>(sample.latestPacketTimeMs));
  UpdateJitterEstimate(sample.latestPacketTimeMs, sample.timestamp, sample.frameSize, incomplete);
}

void JitterBuffer::UpdateJitterEstimate(int64_t latestPacketTimeMs, uint32_t timestamp, uint32_t frameSize,
                                        bool incomplete) {
  Trace::Write(kTraceDebug, kTraceVideoCoding, TraceId(),
               "Packet received and sent to jitter estimate with: timestamp=%u wall_clock=%u", timestamp,
               static_cast<uint32_t>(latestPacketTimeMs));
  int64_t delay = 0;
  // Arrival time and timestamp give the delay; when CalculateDelay reports no usable one, the
  // sample is skipped and the estimate stays as it was.
  if (frameDelay_.CalculateDelay(timestamp, delay, latestPacketTimeMs))
    jitterEstimate_.UpdateEstimate(delay, frameSize, incomplete);
}

}  // namespace vox
