/*
 * Holds copies of frames until they are due and recycles their buffers. AddFrame fills a frame
 * from emptyFrames_, or a new one, and appends it to incomingFrames_; FrameToRecord walks that
 * list from the front and moves overtaken frames back to emptyFrames_. Both lists own their
 * frames, and a frame belongs to one of them between calls.
 */
#include "engine/voice/video_frames_queue.h"

#include <new>

#include "engine/rtp/rtp_utility.h"
#include "engine/video/i420_frame.h"
#include "engine/voice/trace.h"

namespace vox {

VideoFramesQueue::~VideoFramesQueue() {
  // The lists hold untyped pointers, so each frame is deleted here before its entry is removed.
  for (ListWrapper* list : {&incomingFrames_, &emptyFrames_}) {
    while (!list->Empty()) {
      delete static_cast<I420Frame*>(list->First()->GetItem());
      list->PopFront();
    }
  }
}

int32_t VideoFramesQueue::AddFrame(const I420Frame& newFrame) {
  if (ListItem* item = emptyFrames_.First()) {
    I420Frame* frame = static_cast<I420Frame*>(item->GetItem());
    emptyFrames_.Erase(item);
    if (frame->CopyFrame(newFrame) != 0 || incomingFrames_.PushBack(frame) != 0) {
      // A frame that could not be filled or queued goes back to the empty list, or it would belong
      // to neither list and leak.
      emptyFrames_.PushBack(frame);
      return -1;
    }
    return 0;
  }
  const uint32_t frames = incomingFrames_.GetSize() + emptyFrames_.GetSize();
  if (frames >= kMaxNumberOfFrames) {
    Trace::Write(kTraceWarning, kTraceVideoRenderer, -1, "%s: too many frames, limit: %d",
                 "vox::VideoFramesQueue::AddFrame", static_cast<int>(kMaxNumberOfFrames));
    return -1;
  }
  Trace::Write(kTraceMemory, kTraceVideoRenderer, -1, "%s: allocating buffer %d", "vox::VideoFramesQueue::AddFrame",
               static_cast<int>(frames));
  I420Frame* frame = new (std::nothrow) I420Frame();
  if (frame == nullptr || frame->CopyFrame(newFrame) != 0 || incomingFrames_.PushBack(frame) != 0) {
    Trace::Write(kTraceWarning, kTraceVideoRenderer, -1, "%s: could not create new frame for",
                 "vox::VideoFramesQueue::AddFrame");
    delete frame;
    return -1;
  }
  return 0;
}

I420Frame* VideoFramesQueue::FrameToRecord() {
  // With the delay of 10 ms, at time 1000 a frame stamped 1010 is due and one stamped 1011 is not.
  const int64_t dueBy = GetTickTimeMs64() + renderDelayMs_;
  I420Frame* ptrRenderFrame = nullptr;
  ListItem* item = incomingFrames_.First();
  while (item != nullptr) {
    I420Frame* frame = static_cast<I420Frame*>(item->GetItem());
    // The walk ends at the first frame that is not due, so it relies on frames being added in the
    // order of their render times.
    if (frame->render_time_ms() > dueBy) break;
    if (ptrRenderFrame != nullptr) {
      // A later frame is due too: the earlier one is never written.
      ReturnFrame(ptrRenderFrame);
      // The overtaken frame is still at the head of the list, and item already points to the one
      // after it. With frames at 990, 1005 and 1030 and dueBy 1010, 990 is removed and 1005 is
      // returned as the new head.
      incomingFrames_.PopFront();
    }
    ptrRenderFrame = frame;
    item = incomingFrames_.Next(item);
  }
  return ptrRenderFrame;
}

void VideoFramesQueue::ReturnFrame(I420Frame* frame) {
  // The old times and size are cleared so that they do not linger in a buffer waiting for reuse.
  frame->set_timestamp(0);
  frame->set_render_time_ms(0);
  frame->ResetSize();
  emptyFrames_.PushBack(frame);
}

}  // namespace vox
