/*
 * Checks how voe::RemixAndResample turns a source frame into the rate and channel count that the
 * destination frame asks for. Each test builds the source with Tone, states the wanted format
 * through Destination and passes a new Resampler to the call. Expected samples come from
 * Reference, which runs a separate Resampler over mono input, or straight from the source where
 * nothing should change. Tone and Destination fill the descriptive fields with different values,
 * which shows whether the destination kept its own fields or, after a return of -1, became a copy
 * of the source.
 */
#include "engine/voice/remix_and_resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/coding/signal/resampler.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/trace_capture.h"

namespace vox {
namespace {

// 10 ms of a tone; the right channel differs from the left.
std::unique_ptr<AudioFrame> Tone(int rate, int channels) {
  auto frame = std::make_unique<AudioFrame>();
  frame->id = 4;
  frame->timestamp = 777;
  frame->sampleRateHz = rate;
  frame->numChannels = channels;
  // A hundredth of a second per channel: 48000 gives 480 and 44100 gives 441.
  frame->samplesPerChannel = rate / 100;
  frame->speechType = AudioFrame::kNormalSpeech;
  frame->vadActivity = AudioFrame::kVadActive;
  frame->energy = 1234;
  for (int i = 0; i < frame->samplesPerChannel; ++i) {
    const double t = static_cast<double>(i) / rate;
    frame->data[i * channels] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
    // Samples are interleaved, left on even and right on odd indexes.
    if (channels == 2) frame->data[i * channels + 1] = static_cast<int16_t>(-3 + 6000 * std::sin(2 * M_PI * 1000 * t));
  }
  return frame;
}

// The sample count is not set here, because the call under test has to fill it in.
std::unique_ptr<AudioFrame> Destination(int rate, int channels) {
  auto frame = std::make_unique<AudioFrame>();
  frame->id = 9;
  frame->timestamp = 1;
  frame->sampleRateHz = rate;
  frame->numChannels = channels;
  frame->speechType = AudioFrame::kCNG;
  frame->vadActivity = AudioFrame::kVadPassive;
  frame->energy = 5;
  return frame;
}

// The samples a fresh mono resampler gives for the given input.
std::vector<int16_t> Reference(int inRate, int outRate, const std::vector<int16_t>& mono) {
  // A separate instance, so no state is shared with the resampler under test.
  Resampler resampler;
  EXPECT_EQ(resampler.ResetIfNeeded(inRate, outRate, Resampler::kMono), 0);
  std::vector<int16_t> out(AudioFrame::kMaxDataSizeSamples);
  int written = 0;
  EXPECT_EQ(resampler.Push(mono.data(), static_cast<int>(mono.size()), out.data(), static_cast<int>(out.size()),
                           written),
            0);
  // Push reports in written how many samples it produced; the rest of the buffer is cut off.
  out.resize(static_cast<size_t>(written));
  return out;
}

// Fields other than the samples stay those of the destination.
void ExpectOwnFieldsKept(const AudioFrame& dst, int rate) {
  // These literals repeat what Destination sets, so the two must change together.
  EXPECT_EQ(dst.id, 9);
  EXPECT_EQ(dst.timestamp, 1u);
  EXPECT_EQ(dst.sampleRateHz, rate);
  EXPECT_EQ(dst.speechType, AudioFrame::kCNG);
  EXPECT_EQ(dst.vadActivity, AudioFrame::kVadPassive);
  EXPECT_EQ(dst.energy, 5u);
}

TEST(RemixAndResample, StereoAt48kToMonoAt16k) {
  auto src = Tone(48000, 2);
  auto dst = Destination(16000, 1);
  Resampler resampler;
  ASSERT_EQ(voe::RemixAndResample(*src, resampler, *dst), 0);
  EXPECT_EQ(dst->samplesPerChannel, 160);
  EXPECT_EQ(dst->numChannels, 1);
  ExpectOwnFieldsKept(*dst, 16000);
  std::vector<int16_t> mono(480);
  // The shift rounds down, also below zero. At i = 0 left is 0 and right is -3, so the mix is -3
  // >> 1 = -2, where a division by two would give -1.
  for (int i = 0; i < 480; ++i) mono[i] = static_cast<int16_t>((src->data[2 * i] + src->data[2 * i + 1]) >> 1);
  const auto expected = Reference(48000, 16000, mono);
  ASSERT_EQ(expected.size(), 160u);
  EXPECT_EQ(std::vector<int16_t>(dst->data, dst->data + 160), expected);
}

TEST(RemixAndResample, MonoAt16kToStereoAt32k) {
  auto src = Tone(16000, 1);
  auto dst = Destination(32000, 2);
  Resampler resampler;
  ASSERT_EQ(voe::RemixAndResample(*src, resampler, *dst), 0);
  EXPECT_EQ(dst->samplesPerChannel, 320);
  EXPECT_EQ(dst->numChannels, 2);
  ExpectOwnFieldsKept(*dst, 32000);
  // The mono signal is resampled once, 160 samples to 320, and each result must then appear on
  // both channels.
  const auto expected = Reference(16000, 32000, std::vector<int16_t>(src->data, src->data + 160));
  ASSERT_EQ(expected.size(), 320u);
  for (int i = 0; i < 320; ++i) {
    ASSERT_EQ(dst->data[2 * i], expected[i]) << i;
    ASSERT_EQ(dst->data[2 * i + 1], expected[i]) << i;
  }
}

TEST(RemixAndResample, RateAndChannelTable) {
  struct Case {
    // The last number is the expected output count, outRate / 100 whatever the input: 440 samples
    // at 44000 become 160 at 16000.
    int inRate, inChannels, outRate, outChannels, samplesPerChannel;
  } cases[] = {
      {8000, 1, 8000, 1, 80},    {16000, 2, 16000, 2, 160}, {8000, 1, 16000, 1, 160}, {32000, 1, 16000, 2, 160},
      {16000, 2, 48000, 2, 480}, {48000, 2, 8000, 1, 80},   {44000, 1, 16000, 1, 160}, {16000, 2, 16000, 1, 160},
  };
  for (const Case& c : cases) {
    auto src = Tone(c.inRate, c.inChannels);
    auto dst = Destination(c.outRate, c.outChannels);
    Resampler resampler;
    EXPECT_EQ(voe::RemixAndResample(*src, resampler, *dst), 0) << c.inRate << "/" << c.inChannels;
    EXPECT_EQ(dst->samplesPerChannel, c.samplesPerChannel) << c.inRate << "->" << c.outRate;
    EXPECT_EQ(dst->numChannels, c.outChannels);
    if (c.outChannels == 2 && c.inChannels == 1) {
      for (int i = 0; i < dst->samplesPerChannel; ++i) ASSERT_EQ(dst->data[2 * i], dst->data[2 * i + 1]);
    }
  }
}

TEST(RemixAndResample, SameRatesCopySamples) {
  auto src = Tone(16000, 2);
  auto dst = Destination(16000, 2);
  Resampler resampler;
  ASSERT_EQ(voe::RemixAndResample(*src, resampler, *dst), 0);
  EXPECT_EQ(std::vector<int16_t>(dst->data, dst->data + 320), std::vector<int16_t>(src->data, src->data + 320));
}

TEST(RemixAndResample, RefusedRatePairCopiesTheSource) {
  testing::ScopedTraceCapture capture;
  auto src = Tone(44100, 1);  // 441:320 has no mode
  auto dst = Destination(32000, 1);
  Resampler resampler;
  EXPECT_EQ(voe::RemixAndResample(*src, resampler, *dst), -1);
  // The destination asked for 32000, but after a refusal it carries the source's rate, count, id
  // and energy, so a caller cannot count on the requested format after -1.
  EXPECT_EQ(dst->sampleRateHz, 44100);
  EXPECT_EQ(dst->samplesPerChannel, 441);
  EXPECT_EQ(dst->id, 4);
  EXPECT_EQ(dst->energy, 1234u);
  EXPECT_EQ(std::vector<int16_t>(dst->data, dst->data + 441), std::vector<int16_t>(src->data, src->data + 441));
  EXPECT_EQ(capture.Count("vox::voe::RemixAndResample ResetIfNeeded failed"), 1);
}

TEST(RemixAndResample, RefusedBlockCopiesTheSource) {
  testing::ScopedTraceCapture capture;
  auto src = Tone(48000, 1);
  src->samplesPerChannel = 100;  // 48 to 16 kHz needs whole blocks of 480
  auto dst = Destination(16000, 1);
  Resampler resampler;
  EXPECT_EQ(voe::RemixAndResample(*src, resampler, *dst), -1);
  EXPECT_EQ(dst->samplesPerChannel, 100);
  EXPECT_EQ(dst->sampleRateHz, 48000);
  // The rate pair itself is accepted here, so the trace names the resampling step and not
  // ResetIfNeeded.
  EXPECT_EQ(capture.Count("vox::voe::RemixAndResample resampling failed"), 1);
}

}  // namespace
}  // namespace vox
