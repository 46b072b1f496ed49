// Scales a frame in place to the size a codec or a caller wants.
#pragma once
#include <cstdint>

#include "engine/video/i420_frame.h"

namespace vox {

class FrameScaler {
 public:
  FrameScaler() = default;
  FrameScaler(const FrameScaler&) = delete;
  FrameScaler& operator=(const FrameScaler&) = delete;

  // -1 for an empty frame; 0 when it already has that size; otherwise the
  // frame is replaced by its bilinear scaling (render time and timestamp
  // kept) and the scaler's result returned.
  int32_t ResizeFrameIfNeeded(I420Frame& frame, uint32_t outWidth, uint32_t outHeight);

 private:
  Scaler scaler_;
  I420Frame scaledFrame_;
};

}  // namespace vox
