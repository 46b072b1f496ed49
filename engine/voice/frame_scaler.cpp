/*
 * Scales into a scratch frame and swaps it with the caller's, so the caller's frame is untouched
 * when a step fails.
 */
#include "engine/voice/frame_scaler.h"

namespace vox {

int32_t FrameScaler::ResizeFrameIfNeeded(I420Frame& frame, uint32_t outWidth, uint32_t outHeight) {
  if (frame.IsZeroSize()) return -1;
  if (static_cast<uint32_t>(frame.width()) == outWidth && static_cast<uint32_t>(frame.height()) == outHeight)
    return 0;
  // A size of 0 or beyond 31 bits is refused by Set.
  int32_t ret = scaler_.Set(frame.width(), frame.height(), static_cast<int32_t>(outWidth),
                            static_cast<int32_t>(outHeight), kVideoI420, kVideoI420, 2);
  if (ret != 0) return ret;
  ret = scaler_.Scale(frame, &scaledFrame_);
  if (ret != 0) return ret;
  // Both times must be copied before the swap, while the caller's frame still holds them.
  scaledFrame_.set_render_time_ms(frame.render_time_ms());
  scaledFrame_.set_timestamp(frame.timestamp());
  frame.SwapFrame(scaledFrame_);
  return 0;
}

}  // namespace vox
