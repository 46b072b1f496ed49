// Shared helpers of the video tests: synthetic pictures, recording
// callbacks, PSNR and IVF files.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/video/generic_encoder.h"
#include "engine/video/i420_frame.h"
#include "engine/video/video_codec_interface.h"

namespace videotest {

using namespace vox;

// A moving gradient with a square, so that consecutive frames differ.
inline void FillPicture(I420Frame& f, int index) {
  const int w = f.width();
  const int h = f.height();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // A 24x24 square repeated every 64 pixels, moving 3 pixels right and 1 up per index. The
      // mask also wraps negative values: x 0 at index 1 gives -3 & 63 = 61, outside the square.
      const bool box = ((x - index * 3) & 63) < 24 && ((y + index) & 63) < 24;
      // The gradient wraps at 256: x 200, y 40, index 5 sum to 285 and are stored as 29.
      f.buffer(kYPlane)[y * f.stride(kYPlane) + x] = static_cast<uint8_t>(box ? 235 : (x + y * 2 + index) & 0xFF);
    }
  // Chroma sizes round up, so a height of 5 has 3 chroma rows. U stays within 128 to 159 and V
  // within 97 to 128.
  for (int y = 0; y < (h + 1) / 2; ++y)
    for (int x = 0; x < (w + 1) / 2; ++x) {
      f.buffer(kUPlane)[y * f.stride(kUPlane) + x] = static_cast<uint8_t>(128 + ((x + index) & 31));
      f.buffer(kVPlane)[y * f.stride(kVPlane) + x] = static_cast<uint8_t>(128 - ((y + index) & 31));
    }
}

// A picture in a frame whose strides are the given ones (padding filled
// with a marker value).
inline void MakePicture(I420Frame& f, int w, int h, int index, int padY = 0, int padC = 0) {
  const int half = (w + 1) / 2;
  // ASSERT needs a void function, hence the frame as an output argument. A failure leaves only
  // this helper; the calling test runs on.
  ASSERT_EQ(f.CreateEmptyFrame(w, h, w + padY, half + padC, half + padC), 0);
  // The whole allocation is marked before the picture is drawn, so afterwards only the padding
  // still holds the marker.
  std::memset(f.buffer(kYPlane), 0x5A, static_cast<size_t>(f.allocated_size(kYPlane)));
  std::memset(f.buffer(kUPlane), 0x5A, static_cast<size_t>(f.allocated_size(kUPlane)));
  std::memset(f.buffer(kVPlane), 0x5A, static_cast<size_t>(f.allocated_size(kVPlane)));
  FillPicture(f, index);
}

// The picture's rows without padding (Y, U, V).
inline std::vector<uint8_t> Packed(const I420Frame& f) {
  std::vector<uint8_t> out(static_cast<size_t>(CalcBufferSize(kVideoI420, f.width(), f.height())));
  // EXPECT is used because ASSERT cannot be in a function that returns a value; a failed
  // extraction still returns the full-size vector.
  EXPECT_EQ(ExtractBuffer(f, static_cast<int32_t>(out.size()), out.data()), static_cast<int32_t>(out.size()));
  return out;
}

// All n bytes count alike, whichever plane they come from. If each byte is off by 1 the result is
// about 48.13 dB.
inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sse = 0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sse += d * d;
  }
  // Equal buffers would divide by zero, so they get a fixed 99 dB, as does an empty range.
  if (sse == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 * double(n) / sse);
}

// Owns its bytes, so it can be examined after the encoder's callback has returned.
struct EncodedCopy {
  std::vector<uint8_t> bytes;
  VideoFrameType frameType = kDeltaFrame;
  uint32_t timestamp = 0;
  int64_t captureTimeMs = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  // Tells an encoder that passed no codec info from one that passed default values.
  bool hasInfo = false;
  CodecSpecificInfo info;
  std::vector<std::pair<uint32_t, uint32_t>> partitions;  // offset, length
};

// Keeps a copy of everything an encoder delivers.
class RecordingEncodeCallback : public EncodedImageCallback {
 public:
  int32_t Encoded(EncodedImage& image, const CodecSpecificInfo* info,
                  const FragmentationHeader* fragmentation) override {
    EncodedCopy c;
    // Only the used length is copied, not the buffer's full size.
    c.bytes.assign(image.buffer, image.buffer + image.length);
    c.frameType = image.frameType;
    c.timestamp = image.timestamp;
    c.captureTimeMs = image.captureTimeMs;
    c.width = image.encodedWidth;
    c.height = image.encodedHeight;
    if (info) {
      c.hasInfo = true;
      c.info = *info;
    }
    // Without fragmentation data the partitions stay empty.
    if (fragmentation)
      for (uint16_t i = 0; i < fragmentation->count; ++i)
        c.partitions.emplace_back(fragmentation->offsets[i], fragmentation->lengths[i]);
    frames.push_back(std::move(c));
    return 0;
  }
  std::vector<EncodedCopy> frames;
};

// Keeps the packed picture and timestamp of every decoded frame.
class RecordingDecodeCallback : public DecodedImageCallback {
 public:
  int32_t Decoded(I420Frame& image) override {
    // Entry i of pictures, timestamps and widths is the same frame. The two id lists grow through
    // their own callbacks and need not line up with it.
    pictures.push_back(Packed(image));
    timestamps.push_back(image.timestamp());
    widths.push_back(image.width());
    return 0;
  }
  int32_t ReceivedDecodedReferenceFrame(uint64_t id) override {
    referenceIds.push_back(id);
    return 0;
  }
  int32_t ReceivedDecodedFrame(uint64_t id) override {
    decodedIds.push_back(id);
    return 0;
  }
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<uint32_t> timestamps;
  std::vector<int32_t> widths;
  std::vector<uint64_t> referenceIds;
  std::vector<uint64_t> decodedIds;
};

// Only the fields a test depends on are set; the others keep the defaults of VideoCodec.
inline VideoCodec Vp8Settings(uint16_t w, uint16_t h, uint32_t startKbit, uint8_t fps = 30) {
  VideoCodec c;
  c.codecType = kVideoCodecVP8;
  std::strcpy(c.plName, "VP8");
  c.plType = 100;
  c.width = w;
  c.height = h;
  c.startBitrate = startKbit;
  c.maxFramerate = fps;
  c.codecSpecific.VP8.numberOfTemporalLayers = 1;
  return c;
}

// No bitrate is set here, unlike in Vp8Settings.
inline VideoCodec I420Settings(uint16_t w, uint16_t h) {
  VideoCodec c;
  c.codecType = kVideoCodecI420;
  std::strcpy(c.plName, "I420");
  c.plType = 124;
  c.width = w;
  c.height = h;
  c.maxFramerate = 30;
  return c;
}

// An encoded image over a copy's bytes.
inline EncodedImage ImageOf(EncodedCopy& c) {
  // The image points into the copy's vector, so the copy must outlive it and its bytes must not be
  // resized meanwhile. The capture time and codec info are not carried over.
  EncodedImage img;
  img.buffer = c.bytes.data();
  img.length = static_cast<uint32_t>(c.bytes.size());
  img.size = img.length;
  img.frameType = c.frameType;
  img.timestamp = c.timestamp;
  img.completeFrame = true;
  img.encodedWidth = c.width;
  img.encodedHeight = c.height;
  return img;
}

}  // namespace videotest
