/*
 * Checks the audio frame as a value: its defaults, the limits on filling it, adding one frame to
 * another, copying, and shifting samples down. Most tests build frames with a helper that fills in
 * a constant, so looking at one or two samples is enough to see what an operation did. Several
 * cases fix what happens when sizes don't match or a frame is malformed.
 */
#include "engine/voice/audio_frame.h"

#include <gtest/gtest.h>

#include <memory>

namespace vox {
namespace {

// The fixed id 3 and timestamp 100 are what the assignment test later expects in the copy.
std::unique_ptr<AudioFrame> Frame(int samplesPerChannel, int channels, int16_t value, int32_t vad = 2,
                                  int32_t speech = 0) {
  auto frame = std::make_unique<AudioFrame>();
  std::vector<int16_t> data(static_cast<size_t>(samplesPerChannel * channels), value);
  EXPECT_EQ(frame->UpdateFrame(3, 100, data.data(), samplesPerChannel, 16000, speech, vad, channels), 0);
  return frame;
}

TEST(AudioFrame, Defaults) {
  auto frame = std::make_unique<AudioFrame>();
  EXPECT_EQ(frame->id, -1);
  EXPECT_EQ(frame->timestamp, 0u);
  EXPECT_EQ(frame->numChannels, 1);
  EXPECT_EQ(frame->samplesPerChannel, 0);
  EXPECT_EQ(frame->sampleRateHz, 0);
  EXPECT_EQ(frame->speechType, 4);
  EXPECT_EQ(frame->vadActivity, 2);
  EXPECT_EQ(frame->energy, 0xFFFFFFFFu);
  EXPECT_EQ(frame->data[0], 0);
  EXPECT_EQ(frame->data[3839], 0);
}

TEST(AudioFrame, UpdateFrameLimits) {
  // The product of samples and channels may be at most 3840: 1920 x 2 and 3840 x 1 fit, 1921 x 2 =
  // 3842 doesn't. Only 1 or 2 channels are accepted. After a refusal the sample count reads 0.
  struct Case {
    int samplesPerChannel, channels, result, storedSamples;
  } cases[] = {
      {480, 2, 0, 480}, {1920, 2, 0, 1920}, {1921, 2, -1, 0}, {3840, 1, 0, 3840}, {160, 3, -1, 0}, {160, 0, -1, 0},
  };
  for (const Case& c : cases) {
    auto frame = std::make_unique<AudioFrame>();
    frame->data[0] = 77;
    EXPECT_EQ(frame->UpdateFrame(1, 2, nullptr, c.samplesPerChannel, 48000, 0, 0, c.channels, 5), c.result)
        << c.samplesPerChannel << "x" << c.channels;
    EXPECT_EQ(frame->samplesPerChannel, c.storedSamples);
    EXPECT_EQ(frame->numChannels, c.channels);  // stored even on failure
    EXPECT_EQ(frame->data[0], c.result == 0 ? 0 : 77);  // null data zeroes; failure leaves data
  }
}

TEST(AudioFrame, AddSaturatesAndCombinesFlags) {
  auto a = Frame(160, 1, 30000);
  auto b = Frame(160, 1, 10000);
  *a += *b;
  EXPECT_EQ(a->data[0], 32767);
  EXPECT_EQ(a->data[159], 32767);
  EXPECT_EQ(a->energy, 0xFFFFFFFFu);
  auto c = Frame(160, 1, -30000);
  auto d = Frame(160, 1, -10000);
  *c += *d;
  EXPECT_EQ(c->data[0], -32768);

  // A 0 on either side gives 0; otherwise a 2 on either side gives 2; only 1 with 1 stays 1.
  struct Case {
    int32_t vadA, vadB, vadResult;
  } vads[] = {{0, 1, 0}, {1, 0, 0}, {1, 2, 2}, {1, 1, 1}, {2, 2, 2}, {0, 2, 0}};
  for (const Case& v : vads) {
    auto x = Frame(80, 2, 1, v.vadA);
    auto y = Frame(80, 2, 1, v.vadB);
    *x += *y;
    EXPECT_EQ(x->vadActivity, v.vadResult) << v.vadA << "+" << v.vadB;
    // Index 159 is the last of 80 x 2 interleaved values, so the second channel is added too.
    EXPECT_EQ(x->data[159], 2);
  }
  auto s1 = Frame(80, 1, 0, 1, 0);
  auto s2 = Frame(80, 1, 0, 1, 2);
  *s1 += *s2;
  // Two different speech types combine to 4, the value a new frame starts with.
  EXPECT_EQ(s1->speechType, 4);
}

TEST(AudioFrame, AddWithDifferentSizes) {
  auto empty = std::make_unique<AudioFrame>();
  auto other = Frame(160, 1, 123);
  *empty += *other;  // an empty frame takes a copy
  EXPECT_EQ(empty->samplesPerChannel, 160);
  EXPECT_EQ(empty->data[159], 123);

  auto a = Frame(160, 1, 5);
  auto b = Frame(320, 1, 7);
  *a += *b;  // nothing happens
  EXPECT_EQ(a->samplesPerChannel, 160);
  EXPECT_EQ(a->data[0], 5);

  // Equal sample counts aren't enough: with different channel counts the sum is skipped as well.
  auto mono = Frame(160, 1, 5);
  auto stereo = Frame(160, 2, 7);
  *mono += *stereo;
  EXPECT_EQ(mono->data[0], 5);
}

TEST(AudioFrame, AssignAndShift) {
  auto a = Frame(160, 2, -8);
  a->energy = 99;
  auto b = std::make_unique<AudioFrame>();
  *b = *a;
  EXPECT_EQ(b->id, 3);
  EXPECT_EQ(b->timestamp, 100u);
  EXPECT_EQ(b->numChannels, 2);
  EXPECT_EQ(b->samplesPerChannel, 160);
  EXPECT_EQ(b->energy, 99u);
  EXPECT_EQ(b->data[319], -8);
  *b = *b;  // self-assignment changes nothing
  EXPECT_EQ(b->data[319], -8);

  *b >>= 2;
  // The shift keeps the sign: -8 >> 2 is -2.
  EXPECT_EQ(b->data[0], -2);
  *b >>= 33;  // modulo 32: a shift by 1
  EXPECT_EQ(b->data[0], -1);
  EXPECT_EQ(b->data[320], 0);  // beyond the samples: untouched

  auto bad = std::make_unique<AudioFrame>();
  // 2000 x 2 = 4000 samples are more than the 3840 a frame can hold.
  bad->samplesPerChannel = 2000;
  bad->numChannels = 2;
  *b = *bad;  // a malformed source is ignored
  EXPECT_EQ(b->samplesPerChannel, 160);
}

}  // namespace
}  // namespace vox
