/*
 * Covers the I420 picture container and the helpers that work on it: size calculation, extraction
 * to a packed buffer, printing and scaling. A frame holds three planes whose strides may exceed
 * the visible width and whose allocation may exceed the current picture, and much of what is
 * checked follows from keeping these three sizes apart. Extraction and printing go from padded
 * planes to tightly packed rows, while the scaler has to be configured with Set() before Scale()
 * produces a picture.
 */
#include "engine/video/i420_frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "engine/video/video_test_util.h"

namespace {

using namespace vox;
using videotest::MakePicture;
using videotest::Packed;

TEST(I420FrameTest, BufferSizeByVideoType) {
  struct Case {
    // Expected sizes by type number. Types 1 and 2 round chroma up, so 5x3 gives 15 + 6 + 6 = 27,
    // and type 13 at 1x1 gives 3. Types 5 and 15 take four bytes a pixel, 3 takes three, 6 and 11
    // take two. Numbers without a known size give -1.
    int32_t type, w, h, bytes;
  } cases[] = {
      {1, 352, 288, 152064}, {1, 5, 3, 27},    {2, 5, 3, 27},    {10, 4, 4, 24},   {13, 1, 1, 3},
      {14, 2, 2, 6},         {3, 10, 10, 300}, {5, 10, 10, 400}, {15, 2, 3, 24},   {6, 10, 10, 200},
      {11, 3, 3, 18},        {4, 10, 10, -1},  {0, 10, 10, -1},  {12, 10, 10, -1}, {16, 10, 10, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CalcBufferSize(c.type, c.w, c.h), c.bytes) << "type " << c.type << " " << c.w << "x" << c.h;
}

TEST(I420FrameTest, CreateEmptyFrameChecksStrides) {
  I420Frame f;
  EXPECT_EQ(f.CreateEmptyFrame(5, 3, 4, 3, 3), -1);  // strideY below width
  EXPECT_EQ(f.CreateEmptyFrame(5, 3, 5, 2, 3), -1);  // strideU below (5+1)/2
  EXPECT_EQ(f.CreateEmptyFrame(5, 3, 5, 3, 2), -1);
  EXPECT_EQ(f.CreateEmptyFrame(0, 3, 5, 3, 3), -1);
  // The refused calls must leave the frame as empty as it was.
  EXPECT_TRUE(f.IsZeroSize());
  f.set_timestamp(7);
  ASSERT_EQ(f.CreateEmptyFrame(5, 3, 8, 4, 3), 0);
  // Plane size is stride times rows, not width times rows: 8 x 3 = 24, then 4 x 2 = 8 and 3 x 2 =
  // 6, since 3 rows of luma need 2 of chroma.
  EXPECT_EQ(f.plane_size(kYPlane), 24);
  EXPECT_EQ(f.plane_size(kUPlane), 8);
  EXPECT_EQ(f.plane_size(kVPlane), 6);
  // Creating a frame clears the timestamp of 7 set above.
  EXPECT_EQ(f.timestamp(), 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(f.buffer(kYPlane)) % 64, 0u);
  // A plane number past the last one yields null and -1 instead of reading outside the planes.
  EXPECT_EQ(f.buffer(static_cast<PlaneType>(3)), nullptr);
  EXPECT_EQ(f.stride(static_cast<PlaneType>(3)), -1);
  // Buffers large enough are kept.
  const uint8_t* y = f.buffer(kYPlane);
  ASSERT_EQ(f.CreateEmptyFrame(4, 3, 4, 2, 2), 0);
  EXPECT_EQ(f.buffer(kYPlane), y);
}

TEST(I420FrameTest, SetWidthAndHeightFollowStrides) {
  I420Frame f;
  EXPECT_EQ(f.set_width(4), -1);  // height still 0
  ASSERT_EQ(f.CreateEmptyFrame(4, 4, 4, 2, 2), 0);
  EXPECT_EQ(f.set_width(5), -1);  // strideY 4 < 5
  EXPECT_EQ(f.set_width(3), 0);
  EXPECT_EQ(f.width(), 3);
  EXPECT_EQ(f.set_height(0), -1);
  EXPECT_EQ(f.set_height(2), 0);
  EXPECT_EQ(f.height(), 2);
}

TEST(I420FrameTest, CopyFrameCopiesWholeAllocatedPlanes) {
  I420Frame src;
  // Allocate large planes, then a smaller picture inside them.
  ASSERT_EQ(src.CreateEmptyFrame(64, 64, 64, 32, 32), 0);
  // The picture now uses 16 x 8 = 128 luma bytes of the 64 x 64 = 4096 allocated, so plane_size()
  // and allocated_size() differ.
  ASSERT_EQ(src.CreateEmptyFrame(16, 8, 16, 8, 8), 0);
  for (int i = 0; i < src.allocated_size(kYPlane); ++i) src.buffer(kYPlane)[i] = static_cast<uint8_t>(i);
  src.set_timestamp(1234);
  src.set_render_time_ms(99);
  I420Frame copy;
  ASSERT_EQ(copy.CopyFrame(src), 0);
  // The copy's plane size takes the source's allocated size, so it is larger than stride times
  // height for this picture.
  EXPECT_EQ(copy.plane_size(kYPlane), src.allocated_size(kYPlane));
  EXPECT_EQ(copy.plane_size(kUPlane), src.allocated_size(kUPlane));
  EXPECT_EQ(0,
            std::memcmp(copy.buffer(kYPlane), src.buffer(kYPlane), static_cast<size_t>(src.allocated_size(kYPlane))));
  EXPECT_EQ(copy.width(), 16);
  EXPECT_EQ(copy.height(), 8);
  EXPECT_EQ(copy.timestamp(), 1234u);
  EXPECT_EQ(copy.render_time_ms(), 99);
  I420Frame empty;
  EXPECT_EQ(copy.CopyFrame(empty), -1);
}

TEST(I420FrameTest, SwapAndResetSize) {
  I420Frame a, b;
  MakePicture(a, 8, 6, 1);
  a.set_timestamp(5);
  b.SwapFrame(a);
  EXPECT_TRUE(a.IsZeroSize());
  EXPECT_EQ(b.width(), 8);
  EXPECT_EQ(b.timestamp(), 5u);
  // Swapping with itself must not lose the picture.
  b.SwapFrame(b);
  EXPECT_EQ(b.width(), 8);
  const uint8_t* y = b.buffer(kYPlane);
  b.ResetSize();
  EXPECT_TRUE(b.IsZeroSize());
  // Only the dimensions are cleared; the same memory stays in place for reuse.
  EXPECT_EQ(b.buffer(kYPlane), y);
}

TEST(I420FrameTest, ExtractBufferRemovesPaddingAndChecksSize) {
  I420Frame f;
  // Strides become 5 + 3 = 8 for luma and 3 + 2 = 5 for chroma, which are the row steps used in
  // the comparisons below.
  MakePicture(f, 5, 3, 2, /*padY=*/3, /*padC=*/2);
  const int32_t size = CalcBufferSize(kVideoI420, 5, 3);
  // Four guard bytes follow the 27 expected ones, so a write past the end shows up as a changed
  // 0xEE.
  std::vector<uint8_t> out(static_cast<size_t>(size) + 4, 0xEE);
  EXPECT_EQ(ExtractBuffer(f, size - 1, out.data()), -1);
  ASSERT_EQ(ExtractBuffer(f, size, out.data()), size);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(out[y * 5 + x], f.buffer(kYPlane)[y * 8 + x]);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // Packed layout: luma takes 5 x 3 = 15 bytes, U starts at 15 with 3 x 2 = 6 bytes, and V
      // starts at 21.
      EXPECT_EQ(out[15 + y * 3 + x], f.buffer(kUPlane)[y * 5 + x]);
      EXPECT_EQ(out[21 + y * 3 + x], f.buffer(kVPlane)[y * 5 + x]);
    }
  for (int32_t i = 0; i < size; ++i) EXPECT_NE(out[static_cast<size_t>(i)], 0x5A) << i;  // no padding copied
  EXPECT_EQ(out[static_cast<size_t>(size)], 0xEE);
  I420Frame empty;
  EXPECT_EQ(ExtractBuffer(empty, size, out.data()), -1);
}

TEST(I420FrameTest, ExtractRefusesPictureLargerThanItsPlanes) {
  I420Frame f;
  ASSERT_EQ(f.CreateEmptyFrame(4, 2, 8, 4, 4), 0);
  // The strides allow a wider and taller picture than the planes hold.
  ASSERT_EQ(f.set_width(8), 0);
  // set_height() accepts this because strides say nothing about rows. The luma plane was created
  // with 8 x 2 = 16 bytes, while 8x50 would read 400, so ExtractBuffer() has to check the planes
  // itself.
  ASSERT_EQ(f.set_height(50), 0);
  std::vector<uint8_t> out(static_cast<size_t>(CalcBufferSize(kVideoI420, 8, 50)));
  EXPECT_EQ(ExtractBuffer(f, static_cast<int32_t>(out.size()), out.data()), -1);
}

TEST(I420FrameTest, PrintWritesTheExtractedRows) {
  I420Frame f;
  MakePicture(f, 7, 5, 3, 1, 1);
  char* text = nullptr;
  size_t length = 0;
  std::FILE* file = open_memstream(&text, &length);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(PrintI420Frame(f, file), 0);
  // A memory stream's text and length are only valid after a flush or close, so the close must
  // come before the checks. The buffer then belongs to the caller, who frees it.
  std::fclose(file);
  const std::vector<uint8_t> packed = Packed(f);
  ASSERT_EQ(length, packed.size());
  EXPECT_EQ(0, std::memcmp(text, packed.data(), length));
  std::free(text);
  EXPECT_EQ(PrintI420Frame(f, nullptr), -1);
}

TEST(I420FrameTest, ScalerRefusals) {
  Scaler s;
  I420Frame src, dst;
  MakePicture(src, 16, 16, 0);
  EXPECT_EQ(s.Scale(src, &dst), -2);  // before Set, even with a picture
  // The scaler refuses two different formats, and below also a matching pair that is not I420.
  EXPECT_EQ(s.Set(16, 16, 8, 8, kVideoI420, kVideoYV12, 2), -1);
  EXPECT_EQ(s.Set(16, 16, 8, 8, kVideoRGB24, kVideoRGB24, 2), -1);
  EXPECT_EQ(s.Set(0, 16, 8, 8, kVideoI420, kVideoI420, 2), -1);
  EXPECT_EQ(s.Scale(src, &dst), -2);  // a failed Set leaves it unset
  ASSERT_EQ(s.Set(16, 16, 8, 8, kVideoI420, kVideoI420, 2), 0);
  I420Frame empty;
  EXPECT_EQ(s.Scale(empty, &dst), -1);
}

TEST(I420FrameTest, ScalerHalvesAPicture) {
  Scaler s;
  I420Frame src, dst;
  // Source strides of 40 and 20 exceed the widths of 32 and 16, so the scaler must step by stride.
  ASSERT_EQ(src.CreateEmptyFrame(32, 16, 40, 20, 20), 0);
  // Left half black, right half white, flat chroma.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) src.buffer(kYPlane)[y * 40 + x] = x < 16 ? 16 : 235;
  std::memset(src.buffer(kUPlane), 90, static_cast<size_t>(src.allocated_size(kUPlane)));
  std::memset(src.buffer(kVPlane), 160, static_cast<size_t>(src.allocated_size(kVPlane)));
  src.set_timestamp(77);
  ASSERT_EQ(s.Set(32, 16, 16, 8, kVideoI420, kVideoI420, 3), 0);
  ASSERT_EQ(s.Scale(src, &dst), 0);
  EXPECT_EQ(dst.width(), 16);
  EXPECT_EQ(dst.height(), 8);
  EXPECT_EQ(dst.stride(kYPlane), 16);
  EXPECT_EQ(dst.stride(kUPlane), 8);
  EXPECT_EQ(dst.timestamp(), 0u);  // the caller copies timestamps
  // Row 3, columns 2 and 13 lie well away from the black and white edge at column 8, so filtering
  // cannot blend the expected values.
  EXPECT_EQ(dst.buffer(kYPlane)[3 * 16 + 2], 16);
  EXPECT_EQ(dst.buffer(kYPlane)[3 * 16 + 13], 235);
  // The chroma planes of the result are 8 wide, so index 10 is row 1, column 2.
  EXPECT_EQ(dst.buffer(kUPlane)[10], 90);
  EXPECT_EQ(dst.buffer(kVPlane)[10], 160);
}

}  // namespace
