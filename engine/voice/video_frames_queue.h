// Frames waiting for their render time before the AVI recorder writes them.
// Frames are copied in; frames passed over are kept for reuse, and at most
// 300 frames exist at a time. Not locked: the recorder guards it.
#pragma once
#include <cstdint>

#include "engine/voice/list_wrapper.h"

namespace vox {

class I420Frame;

class VideoFramesQueue {
 public:
  static constexpr uint32_t kMaxNumberOfFrames = 300;

  VideoFramesQueue() = default;
  ~VideoFramesQueue();
  VideoFramesQueue(const VideoFramesQueue&) = delete;
  VideoFramesQueue& operator=(const VideoFramesQueue&) = delete;

  // Queues a copy of the frame; -1 when 300 frames exist or memory runs out.
  int32_t AddFrame(const I420Frame& frame);
  // The newest frame due by now plus the render delay (it stays queued), or
  // null; the due frames before it go back to the empty frames.
  I420Frame* FrameToRecord();

  uint32_t QueuedFrames() const { return incomingFrames_.GetSize(); }
  uint32_t EmptyFrames() const { return emptyFrames_.GetSize(); }

 private:
  void ReturnFrame(I420Frame* frame);

  ListWrapper incomingFrames_;
  ListWrapper emptyFrames_;
  int32_t renderDelayMs_ = 10;
};

}  // namespace vox
