// Planar 4:2:0 pictures (a full-size Y plane, half-size U and V planes), the
// buffer-size rule of the raw video types, flat copies of a frame and the
// scaler.
#pragma once
#include <cstdint>
#include <cstdio>

namespace vox {

enum PlaneType : int32_t { kYPlane = 0, kUPlane = 1, kVPlane = 2, kNumOfPlanes = 3 };

// Raw video layouts known to CalcBufferSize; only kI420 is coded.
enum RawVideoType : int32_t {
  kVideoI420 = 1,
  kVideoIYUV = 2,
  kVideoRGB24 = 3,
  kVideoARGB = 5,
  kVideoYV12 = 10,
};

// One plane: 64-byte-aligned memory, owned.
class FramePlane {
 public:
  FramePlane() = default;
  ~FramePlane();
  FramePlane(const FramePlane&) = delete;
  FramePlane& operator=(const FramePlane&) = delete;

  // -1 for a size <= 0; grows the buffer (keeping planeSize bytes) when
  // smaller than newSize.
  int32_t MaybeResize(int32_t newSize);
  int32_t Copy(int32_t size, int32_t stride, const uint8_t* src);
  int32_t CreateEmptyPlane(int32_t allocatedSize, int32_t stride, int32_t planeSize);
  void Swap(FramePlane& other);
  void ResetSize() { planeSize_ = 0; }

  uint8_t* buffer() { return buffer_; }
  const uint8_t* buffer() const { return buffer_; }
  int32_t allocated_size() const { return allocatedSize_; }
  int32_t plane_size() const { return planeSize_; }
  int32_t stride() const { return stride_; }

 private:
  uint8_t* buffer_ = nullptr;
  int32_t allocatedSize_ = 0;
  int32_t planeSize_ = 0;
  int32_t stride_ = 0;
};

class I420Frame {
 public:
  I420Frame() = default;
  I420Frame(const I420Frame&) = delete;
  I420Frame& operator=(const I420Frame&) = delete;

  int32_t CreateEmptyFrame(int32_t width, int32_t height, int32_t strideY, int32_t strideU, int32_t strideV);
  int32_t CreateFrame(int32_t sizeY, const uint8_t* bufferY, int32_t sizeU, const uint8_t* bufferU, int32_t sizeV,
                      const uint8_t* bufferV, int32_t width, int32_t height, int32_t strideY, int32_t strideU,
                      int32_t strideV);
  // Copies the whole allocated buffers of other's planes.
  int32_t CopyFrame(const I420Frame& other);
  void SwapFrame(I420Frame& other);

  uint8_t* buffer(PlaneType type);
  const uint8_t* buffer(PlaneType type) const;
  int32_t stride(PlaneType type) const;
  int32_t allocated_size(PlaneType type) const;
  int32_t plane_size(PlaneType type) const;

  int32_t set_width(int32_t width);
  int32_t set_height(int32_t height);
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  void set_timestamp(uint32_t timestamp) { timestamp_ = timestamp; }
  uint32_t timestamp() const { return timestamp_; }
  void set_render_time_ms(int64_t ms) { renderTimeMs_ = ms; }
  int64_t render_time_ms() const { return renderTimeMs_; }

  bool IsZeroSize() const;
  void ResetSize();

 private:
  const FramePlane* Plane(PlaneType type) const;
  FramePlane* Plane(PlaneType type);
  int32_t CheckDimensions(int32_t width, int32_t height, int32_t strideY, int32_t strideU, int32_t strideV) const;

  FramePlane yPlane_;
  FramePlane uPlane_;
  FramePlane vPlane_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint32_t timestamp_ = 0;
  int64_t renderTimeMs_ = 0;
};

// Bytes of a width x height picture of the raw video type; -1 for an
// unknown type.
int32_t CalcBufferSize(int32_t videoType, int32_t width, int32_t height);
// Writes the rows of Y, U and V without stride padding; the bytes written,
// or -1 for an empty frame or a buffer smaller than the picture.
int32_t ExtractBuffer(const I420Frame& frame, int32_t size, uint8_t* buffer);
// True when each plane's memory holds the rows that the frame's size and
// strides describe.
bool PlanesCoverPicture(const I420Frame& frame);
// Writes the same rows to a file; -1 when a row is not written whole.
int32_t PrintI420Frame(const I420Frame& frame, std::FILE* file);

// Resizes I420 pictures through libyuv.
class Scaler {
 public:
  // method is libyuv's filter mode (0 none, 1 linear, 2 bilinear, 3 box).
  int32_t Set(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight, int32_t srcVideoType,
              int32_t dstVideoType, int32_t method);
  // -1 for an empty source, -2 before a successful Set; otherwise libyuv's
  // result. Timestamps are not copied.
  int32_t Scale(const I420Frame& src, I420Frame* dst);

 private:
  int32_t method_ = 2;
  int32_t srcWidth_ = 0;
  int32_t srcHeight_ = 0;
  int32_t dstWidth_ = 0;
  int32_t dstHeight_ = 0;
  bool set_ = false;
};

}  // namespace vox
