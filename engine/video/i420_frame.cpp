/*
 * Stores planar 4:2:0 pictures in three owned planes and copies, writes or scales them.
 * CreateEmptyFrame and CreateFrame fill the planes through FramePlane, whose memory grows but does
 * not shrink, so allocated size and used size can differ. The readers, ExtractBuffer,
 * PrintI420Frame and Scaler::Scale, first ask PlanesCoverPicture whether that memory really holds
 * the rows. Scaler needs a successful Set before Scale.
 */
#include "engine/video/i420_frame.h"

#include <libyuv/scale.h>

#include <cstring>
#include <utility>

#include "engine/voice/aligned_malloc.h"

namespace vox {

namespace {
constexpr uint32_t kPlaneAlignment = 64;

// Rounds up so that an odd last column or row still has a chroma sample: 5 gives 3, 4 gives 2.
int32_t HalfUp(int32_t v) { return (v + 1) / 2; }
}  // namespace

FramePlane::~FramePlane() { AlignedFree(buffer_); }

int32_t FramePlane::MaybeResize(int32_t newSize) {
  if (newSize <= 0) return -1;
  // A large enough buffer is kept, so repeated frames of one size do not allocate again.
  if (allocatedSize_ >= newSize) return 0;
  auto* grown = static_cast<uint8_t*>(AlignedMalloc(static_cast<uint32_t>(newSize), kPlaneAlignment));
  if (grown == nullptr) return -1;
  // Only the used bytes move over. The old buffer is freed after the copy, and a failed allocation
  // above leaves the plane as it was.
  if (buffer_ != nullptr && planeSize_ > 0) std::memcpy(grown, buffer_, static_cast<size_t>(planeSize_));
  AlignedFree(buffer_);
  buffer_ = grown;
  allocatedSize_ = newSize;
  return 0;
}

int32_t FramePlane::Copy(int32_t size, int32_t stride, const uint8_t* src) {
  if (MaybeResize(size) < 0) return -1;
  // src must hold size bytes. The plane's used size and stride change only once the memory is
  // there.
  std::memcpy(buffer_, src, static_cast<size_t>(size));
  planeSize_ = size;
  stride_ = stride;
  return 0;
}

int32_t FramePlane::CreateEmptyPlane(int32_t allocatedSize, int32_t stride, int32_t planeSize) {
  // Contents are not cleared: a reused buffer still shows the earlier picture until the caller
  // writes the plane.
  if (allocatedSize <= 0 || stride <= 0 || planeSize <= 0) return -1;
  stride_ = stride;
  if (MaybeResize(allocatedSize) < 0) return -1;
  planeSize_ = planeSize;
  return 0;
}

void FramePlane::Swap(FramePlane& other) {
  // Exchanges the pointers and sizes without copying pixels, so pointers taken earlier from
  // buffer() now belong to the other plane.
  std::swap(stride_, other.stride_);
  std::swap(allocatedSize_, other.allocatedSize_);
  std::swap(planeSize_, other.planeSize_);
  std::swap(buffer_, other.buffer_);
}

int32_t I420Frame::CheckDimensions(int32_t width, int32_t height, int32_t strideY, int32_t strideU,
                                   int32_t strideV) const {
  const int32_t half = HalfUp(width);
  // A stride may exceed its row but not fall short of it. For width 5, Y needs at least 5 and U
  // and V at least 3.
  if (width <= 0 || height <= 0 || strideY < width || strideU < half || strideV < half) return -1;
  return 0;
}

int32_t I420Frame::CreateEmptyFrame(int32_t width, int32_t height, int32_t strideY, int32_t strideU,
                                    int32_t strideV) {
  if (CheckDimensions(width, height, strideY, strideU, strideV) < 0) return -1;
  const int32_t halfHeight = HalfUp(height);
  // The products are taken in 64 bits and checked before narrowing, since stride times height can
  // pass the 32-bit range: 65536 * 32768 is 2147483648, one more than INT32_MAX.
  const int64_t sizeY = int64_t{strideY} * height;
  const int64_t sizeU = int64_t{strideU} * halfHeight;
  const int64_t sizeV = int64_t{strideV} * halfHeight;
  if (sizeY > INT32_MAX || sizeU > INT32_MAX || sizeV > INT32_MAX) return -1;
  if (yPlane_.CreateEmptyPlane(static_cast<int32_t>(sizeY), strideY, static_cast<int32_t>(sizeY)) < 0 ||
      uPlane_.CreateEmptyPlane(static_cast<int32_t>(sizeU), strideU, static_cast<int32_t>(sizeU)) < 0 ||
      vPlane_.CreateEmptyPlane(static_cast<int32_t>(sizeV), strideV, static_cast<int32_t>(sizeV)) < 0)
    return -1;
  width_ = width;
  height_ = height;
  timestamp_ = 0;
  renderTimeMs_ = 0;
  return 0;
}

int32_t I420Frame::CreateFrame(int32_t sizeY, const uint8_t* bufferY, int32_t sizeU, const uint8_t* bufferU,
                               int32_t sizeV, const uint8_t* bufferV, int32_t width, int32_t height,
                               int32_t strideY, int32_t strideU, int32_t strideV) {
  if (sizeY <= 0 || sizeU <= 0 || sizeV <= 0) return -1;
  // The plane sizes are not compared with stride times height here. A plane too small for its rows
  // is caught later by PlanesCoverPicture.
  if (CheckDimensions(width, height, strideY, strideU, strideV) < 0) return -1;
  if (yPlane_.Copy(sizeY, strideY, bufferY) < 0 || uPlane_.Copy(sizeU, strideU, bufferU) < 0 ||
      vPlane_.Copy(sizeV, strideV, bufferV) < 0)
    return -1;
  width_ = width;
  height_ = height;
  return 0;
}

int32_t I420Frame::CopyFrame(const I420Frame& other) {
  // Allocated sizes are passed as plane sizes, so the copy's plane_size equals the other's
  // allocated_size. A frame that never had memory has size 0 and gives -1, leaving the times
  // unchanged.
  const int32_t result = CreateFrame(
      other.yPlane_.allocated_size(), other.yPlane_.buffer(), other.uPlane_.allocated_size(), other.uPlane_.buffer(),
      other.vPlane_.allocated_size(), other.vPlane_.buffer(), other.width_, other.height_, other.yPlane_.stride(),
      other.uPlane_.stride(), other.vPlane_.stride());
  if (result == 0) {
    timestamp_ = other.timestamp_;
    renderTimeMs_ = other.renderTimeMs_;
  }
  return result;
}

void I420Frame::SwapFrame(I420Frame& other) {
  if (&other == this) return;
  yPlane_.Swap(other.yPlane_);
  uPlane_.Swap(other.uPlane_);
  vPlane_.Swap(other.vPlane_);
  std::swap(width_, other.width_);
  std::swap(height_, other.height_);
  std::swap(timestamp_, other.timestamp_);
  std::swap(renderTimeMs_, other.renderTimeMs_);
}

const FramePlane* I420Frame::Plane(PlaneType type) const {
  switch (type) {
    case kYPlane:
      return &yPlane_;
    case kUPlane:
      return &uPlane_;
    case kVPlane:
      return &vPlane_;
    // Any other value, kNumOfPlanes included, has no plane; the accessors below turn that into
    // null or -1.
    default:
      return nullptr;
  }
}

FramePlane* I420Frame::Plane(PlaneType type) {
  return const_cast<FramePlane*>(static_cast<const I420Frame*>(this)->Plane(type));
}

uint8_t* I420Frame::buffer(PlaneType type) {
  FramePlane* p = Plane(type);
  return p ? p->buffer() : nullptr;
}

const uint8_t* I420Frame::buffer(PlaneType type) const {
  const FramePlane* p = Plane(type);
  return p ? p->buffer() : nullptr;
}

int32_t I420Frame::stride(PlaneType type) const {
  const FramePlane* p = Plane(type);
  return p ? p->stride() : -1;
}

int32_t I420Frame::allocated_size(PlaneType type) const {
  const FramePlane* p = Plane(type);
  return p ? p->allocated_size() : -1;
}

int32_t I420Frame::plane_size(PlaneType type) const {
  const FramePlane* p = Plane(type);
  return p ? p->plane_size() : -1;
}

int32_t I420Frame::set_width(int32_t width) {
  // The new width must fit the present strides. This also fails on a frame that was never created,
  // because its height is still 0.
  if (CheckDimensions(width, height_, yPlane_.stride(), uPlane_.stride(), vPlane_.stride()) < 0) return -1;
  width_ = width;
  return 0;
}

int32_t I420Frame::set_height(int32_t height) {
  if (CheckDimensions(width_, height, yPlane_.stride(), uPlane_.stride(), vPlane_.stride()) < 0) return -1;
  height_ = height;
  return 0;
}

bool I420Frame::IsZeroSize() const {
  return yPlane_.plane_size() == 0 && uPlane_.plane_size() == 0 && vPlane_.plane_size() == 0;
}

void I420Frame::ResetSize() {
  // Only the used sizes go to 0. Memory, strides, width and height stay, so the next picture can
  // reuse the buffers while IsZeroSize reports the frame as empty.
  yPlane_.ResetSize();
  uPlane_.ResetSize();
  vPlane_.ResetSize();
}

int32_t CalcBufferSize(int32_t videoType, int32_t width, int32_t height) {
  const int64_t w = width;
  const int64_t h = height;
  int64_t bytes;
  switch (videoType) {
    case 1:
    case 2:
    case 10:
    case 13:
    case 14:
      // Full Y plus two chroma planes with both sides rounded up: 7x5 gives 35 + 2 * 4 * 3 = 59.
      bytes = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
      break;
    case 3:
      bytes = 3 * w * h;
      break;
    case 5:
    case 15:
      bytes = 4 * w * h;
      break;
    case 6:
    case 7:
    case 8:
    case 9:
    case 11:
      bytes = 2 * w * h;
      break;
    default:
      return -1;
  }
  // The total must fit the 32-bit result. A 32768x32768 picture at 4 bytes per pixel needs
  // 4294967296 bytes and gives -1.
  if (bytes < 0 || bytes > INT32_MAX) return -1;
  return static_cast<int32_t>(bytes);
}

namespace {

// Calls row(plane pointer, bytes) for each row of Y, U and V in order; stops
// at the first row that fails.
template <class RowFn>
bool ForEachRow(const I420Frame& frame, RowFn row) {
  const int32_t w = frame.width();
  const int32_t h = frame.height();
  const PlaneType planes[] = {kYPlane, kUPlane, kVPlane};
  for (PlaneType p : planes) {
    // Rows are as wide as the picture, not the stride, which leaves the padding out. Memory is not
    // checked here, so callers run PlanesCoverPicture first.
    const int32_t rowBytes = p == kYPlane ? w : HalfUp(w);
    const int32_t rows = p == kYPlane ? h : HalfUp(h);
    const uint8_t* src = frame.buffer(p);
    const int32_t stride = frame.stride(p);
    for (int32_t r = 0; r < rows; ++r) {
      if (!row(src + static_cast<ptrdiff_t>(r) * stride, rowBytes)) return false;
    }
  }
  return true;
}

}  // namespace

bool PlanesCoverPicture(const I420Frame& frame) {
  const int32_t w = frame.width();
  const int32_t h = frame.height();
  if (w <= 0 || h <= 0) return false;
  const PlaneType planes[] = {kYPlane, kUPlane, kVPlane};
  for (PlaneType p : planes) {
    const int64_t rowBytes = p == kYPlane ? w : HalfUp(w);
    const int64_t rows = p == kYPlane ? h : HalfUp(h);
    const int64_t stride = frame.stride(p);
    if (frame.buffer(p) == nullptr || stride < rowBytes) return false;
    // The last row needs no padding after it: 3 rows of 5 bytes with stride 8 need 2 * 8 + 5 = 21
    // bytes, not 24. The allocated size is used, so a frame emptied by ResetSize can still pass;
    // callers test IsZeroSize separately.
    if ((rows - 1) * stride + rowBytes > frame.allocated_size(p)) return false;
  }
  return true;
}

int32_t ExtractBuffer(const I420Frame& frame, int32_t size, uint8_t* buffer) {
  if (frame.IsZeroSize()) return -1;
  const int32_t needed = CalcBufferSize(kVideoI420, frame.width(), frame.height());
  // Everything is checked before the first byte is written, so a refusal leaves the buffer
  // untouched.
  if (needed < 0 || size < needed || buffer == nullptr || !PlanesCoverPicture(frame)) return -1;
  uint8_t* out = buffer;
  ForEachRow(frame, [&out](const uint8_t* src, int32_t bytes) {
    std::memcpy(out, src, static_cast<size_t>(bytes));
    out += bytes;
    return true;
  });
  return static_cast<int32_t>(out - buffer);
}

int32_t PrintI420Frame(const I420Frame& frame, std::FILE* file) {
  if (file == nullptr || frame.IsZeroSize() || !PlanesCoverPicture(frame)) return -1;
  const bool written = ForEachRow(frame, [file](const uint8_t* src, int32_t bytes) {
    // A short write ends the walk, and the rows written before it remain in the file.
    return std::fwrite(src, 1, static_cast<size_t>(bytes), file) == static_cast<size_t>(bytes);
  });
  return written ? 0 : -1;
}

int32_t Scaler::Set(int32_t srcWidth, int32_t srcHeight, int32_t dstWidth, int32_t dstHeight, int32_t srcVideoType,
                    int32_t dstVideoType, int32_t method) {
  // Cleared first, so a refused Set also disables the earlier settings and Scale returns -2.
  set_ = false;
  if (srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0) return -1;
  // Scaling does not convert between layouts, so both types must match and be one of the three
  // 4:2:0 types below.
  if (srcVideoType != dstVideoType) return -1;
  if (srcVideoType != kVideoI420 && srcVideoType != kVideoIYUV && srcVideoType != kVideoYV12) return -1;
  srcWidth_ = srcWidth;
  srcHeight_ = srcHeight;
  dstWidth_ = dstWidth;
  dstHeight_ = dstHeight;
  method_ = method;
  set_ = true;
  return 0;
}

int32_t Scaler::Scale(const I420Frame& src, I420Frame* dst) {
  if (src.IsZeroSize()) return -1;
  if (!set_) return -2;
  if (dst == nullptr) return -1;
  // The source must hold the srcWidth x srcHeight picture that Set named.
  if (src.width() < srcWidth_ || src.height() < srcHeight_ || !PlanesCoverPicture(src)) return -1;
  const int32_t half = (dstWidth_ + 1) / 2;
  // Gives dst tightly packed strides and resets its timestamp and render time to 0. A source
  // larger than Set named is allowed; only its top left part is scaled.
  if (dst->CreateEmptyFrame(dstWidth_, dstHeight_, dstWidth_, half, half) < 0) return -1;
  return libyuv::I420Scale(src.buffer(kYPlane), src.stride(kYPlane), src.buffer(kUPlane), src.stride(kUPlane),
                           src.buffer(kVPlane), src.stride(kVPlane), srcWidth_, srcHeight_, dst->buffer(kYPlane),
                           dst->stride(kYPlane), dst->buffer(kUPlane), dst->stride(kUPlane), dst->buffer(kVPlane),
                           dst->stride(kVPlane), dstWidth_, dstHeight_, static_cast<libyuv::FilterMode>(method_));
}

}  // namespace vox
