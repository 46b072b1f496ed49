/*
 * Checks the frame operations on small buffers with known contents: conversion between mono and
 * stereo, channel swapping, muting and scaling. Most frames come from Ramp, whose values reveal
 * the index they came from, so a misplaced or overwritten sample shows. The expected numbers fix
 * the rounding, the wrapping or clipping of large values, and which frames are refused.
 */
#include "engine/voice/audio_frame_operations.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/voice/audio_frame.h"

namespace vox {
namespace {

// Sample i holds i - 100 in interleaved order, so a stereo frame starts with the pair -100, -99.
std::unique_ptr<AudioFrame> Ramp(int samplesPerChannel, int channels) {
  auto frame = std::make_unique<AudioFrame>();
  frame->samplesPerChannel = samplesPerChannel;
  frame->numChannels = channels;
  for (int i = 0; i < samplesPerChannel * channels; ++i) frame->data[i] = static_cast<int16_t>(i - 100);
  return frame;
}

TEST(AudioFrameOperations, MonoToStereoFrame) {
  auto frame = Ramp(480, 1);
  ASSERT_EQ(AudioFrameOperations::MonoToStereo(*frame), 0);
  EXPECT_EQ(frame->numChannels, 2);
  EXPECT_EQ(frame->samplesPerChannel, 480);
  // The frame is widened within its own buffer, so overwriting a sample before it was read would
  // break the ramp here.
  for (int i = 0; i < 480; ++i) {
    ASSERT_EQ(frame->data[2 * i], i - 100);
    ASSERT_EQ(frame->data[2 * i + 1], i - 100);
  }
  // Already stereo, or too long for the stereo form: refused, unchanged.
  EXPECT_EQ(AudioFrameOperations::MonoToStereo(*frame), -1);
  auto longFrame = Ramp(1920, 1);
  EXPECT_EQ(AudioFrameOperations::MonoToStereo(*longFrame), -1);
  EXPECT_EQ(longFrame->numChannels, 1);
  EXPECT_EQ(longFrame->data[1], -99);
  // 1919 is the longest mono frame accepted. Index 3837 = 2 * 1918 + 1 is the second copy of its
  // last sample.
  auto justFits = Ramp(1919, 1);
  EXPECT_EQ(AudioFrameOperations::MonoToStereo(*justFits), 0);
  EXPECT_EQ(justFits->data[3837], 1918 - 100);
}

TEST(AudioFrameOperations, ArraysConversion) {
  const int16_t mono[3] = {1, -2, 32767};
  int16_t stereo[6];
  EXPECT_EQ(AudioFrameOperations::MonoToStereo(mono, 3, stereo), 3);
  EXPECT_EQ(stereo[0], 1);
  EXPECT_EQ(stereo[1], 1);
  EXPECT_EQ(stereo[4], 32767);
  EXPECT_EQ(stereo[5], 32767);

  // The mean rounds down, not toward zero: -3 and 0 give -2, while 3 and 0 give 1. The pairs at
  // the limits need a sum wider than 16 bits.
  struct Case {
    int16_t left, right, mono;
  } cases[] = {{-3, 0, -2}, {3, 0, 1}, {32767, 32767, 32767}, {-32768, -32768, -32768}, {-1, 0, -1}, {5, -5, 0}};
  for (const Case& c : cases) {
    const int16_t in[2] = {c.left, c.right};
    // 99 is not among the expected results, so an output that was never written is noticed.
    int16_t out = 99;
    EXPECT_EQ(AudioFrameOperations::StereoToMono(in, 1, &out), 1);
    EXPECT_EQ(out, c.mono) << c.left << "," << c.right;
  }
}

TEST(AudioFrameOperations, SwapAndMute) {
  auto stereo = Ramp(4, 2);
  AudioFrameOperations::SwapStereoChannels(stereo.get());
  EXPECT_EQ(stereo->data[0], -99);
  EXPECT_EQ(stereo->data[1], -100);
  auto mono = Ramp(4, 1);
  AudioFrameOperations::SwapStereoChannels(mono.get());
  // A mono frame has no channels to swap and stays as it is.
  EXPECT_EQ(mono->data[0], -100);

  auto muted = Ramp(160, 2);
  muted->energy = 1234;
  muted->data[320] = 55;  // past the samples
  AudioFrameOperations::Mute(*muted);
  for (int i = 0; i < 320; ++i) ASSERT_EQ(muted->data[i], 0);
  EXPECT_EQ(muted->data[320], 55);
  EXPECT_EQ(muted->energy, 0u);
}

TEST(AudioFrameOperations, ScaleTruncatesWithoutSaturation) {
  auto mono = Ramp(4, 1);
  // Separate left and right factors need two channels, so a mono frame is refused.
  EXPECT_EQ(AudioFrameOperations::Scale(1.0f, 1.0f, *mono), -1);

  auto frame = std::make_unique<AudioFrame>();
  frame->numChannels = 2;
  frame->samplesPerChannel = 3;
  // Both samples of a pair are equal, so each pair shows the two factors side by side.
  const int16_t in[6] = {1000, 1000, -7, -7, 20000, 20000};
  std::copy(in, in + 6, frame->data);
  EXPECT_EQ(AudioFrameOperations::Scale(0.5f, 2.0f, *frame), 0);
  EXPECT_EQ(frame->data[0], 500);
  EXPECT_EQ(frame->data[1], 2000);
  EXPECT_EQ(frame->data[2], -3);  // -3.5 toward zero
  EXPECT_EQ(frame->data[3], -14);
  EXPECT_EQ(frame->data[4], 10000);
  EXPECT_EQ(frame->data[5], static_cast<int16_t>(40000 - 65536));  // wraps
}

TEST(AudioFrameOperations, ScaleWithSatTable) {
  // One factor applies to both channels. Results are clipped to the 16-bit range, as in -1 *
  // -32768 = 32768, which becomes 32767, and fractions are cut toward zero: -3.5 gives -3.
  struct Case {
    float factor;
    int16_t in, out;
  } cases[] = {{2.0f, 20000, 32767}, {2.0f, -20000, -32768}, {0.5f, -7, -3}, {0.5f, 7, 3},
               {1.0f, -32768, -32768}, {-1.0f, -32768, 32767}, {0.0f, 123, 0}};
  for (const Case& c : cases) {
    auto frame = std::make_unique<AudioFrame>();
    frame->numChannels = 2;
    frame->samplesPerChannel = 1;
    frame->data[0] = c.in;
    frame->data[1] = c.in;
    EXPECT_EQ(AudioFrameOperations::ScaleWithSat(c.factor, *frame), 0);
    EXPECT_EQ(frame->data[0], c.out) << c.factor << "*" << c.in;
    EXPECT_EQ(frame->data[1], c.out);
  }
}

}  // namespace
}  // namespace vox
