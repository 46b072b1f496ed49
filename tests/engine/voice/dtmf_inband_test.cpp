/*
 * Tests the queue that holds pending DTMF tones and the generator that turns events into PCM. The
 * generator tests start a timed or continuous tone, pull it out in 10 ms blocks and examine the
 * joined samples, either against exact values or by measuring frequency and level. Time is counted
 * purely in blocks pulled, so no clock is involved. Init comes before any tone is added, and the
 * sample rate is 8000 Hz unless a test changes it.
 */
#include "engine/voice/dtmf_inband.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/voice/trace_capture.h"
#include "testing/tone_measure.h"

namespace vox {
namespace {

using testing::ScopedTraceCapture;
using qorhs::testing::GoertzelAmplitude;
using qorhs::testing::StrongestFrequency;

// Nominal tones of events 0..15 (ITU-T Q.23).
struct Tones {
  double low, high;
};
// The index is the event number: 0 to 9 are the digits, 10 is star, 11 is pound and 12 to 15 are A
// to D. Event 1, for example, is 697 Hz with 1209 Hz.
constexpr Tones kEventTones[16] = {{941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336},
                                   {770, 1477}, {852, 1209}, {852, 1336}, {852, 1477}, {941, 1209}, {941, 1477},
                                   {697, 1633}, {770, 1633}, {852, 1633}, {941, 1633}};

// Pulls the given number of blocks and joins them. The buffer's 320 samples are 10 ms at 32 kHz,
// the highest rate these tests set, and the generator reports in n how many it filled.
std::vector<int16_t> Blocks(DtmfInband& generator, int blocks) {
  std::vector<int16_t> out;
  for (int b = 0; b < blocks; ++b) {
    int16_t block[320];
    uint16_t n = 0;
    EXPECT_EQ(generator.Get10msTone(block, n), 0);
    out.insert(out.end(), block, block + n);
  }
  return out;
}

TEST(DtmfInbandQueueTest, KeepsOrderAndRefusesTheTwentyFirstTone) {
  ScopedTraceCapture trace;
  DtmfInbandQueue queue(7);
  EXPECT_FALSE(queue.PendingDtmf());
  uint16_t length = 0;
  uint8_t attenuation = 0;
  EXPECT_EQ(queue.NextDtmf(&length, &attenuation), -1);
  // Events wrap after 15, so entries 16 to 19 carry events 0 to 3 again. Length and attenuation
  // differ for each entry, which exposes swapped or overwritten slots when the queue is read back.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(queue.AddDtmf(static_cast<uint8_t>(i % 16), static_cast<uint16_t>(100 + i), static_cast<uint8_t>(i)), 0);
  EXPECT_EQ(queue.AddDtmf(3, 100, 0), -1);
  EXPECT_EQ(trace.Count("DtmfInbandQueue::AddDtmf() unable to add Dtmf tone"), 1);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(queue.PendingDtmf());
    EXPECT_EQ(queue.NextDtmf(&length, &attenuation), i % 16);
    EXPECT_EQ(length, 100 + i);
    EXPECT_EQ(attenuation, i);
  }
  EXPECT_FALSE(queue.PendingDtmf());
  queue.AddDtmf(5, 80, 3);
  queue.ResetDtmf();
  EXPECT_FALSE(queue.PendingDtmf());
}

TEST(DtmfInbandTest, EventOneAt8kHzStartsWithTheKnownSamplesAndGoesOnSmoothly) {
  DtmfInband generator(1);
  generator.Init();
  ASSERT_EQ(generator.AddTone(1, 100, 0), 0);
  const std::vector<int16_t> samples = Blocks(generator, 2);
  ASSERT_EQ(samples.size(), 160u);
  // Exact values pin down the integer arithmetic and the starting phase; the loop further down
  // only checks the shape within a tolerance.
  const int16_t expected[] = {-19065, -25421, -16042, 561, 11645, 10556};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(samples[i], expected[i]) << i;

  // Both blocks follow one continuous pair of sines, the second block
  // without a phase jump: y[n] = -(0.707 sin(wl (n + 1)) + sin(wh (n + 1))) at
  // the generator's gain.
  const double wl = 2 * M_PI * 697 / 8000, wh = 2 * M_PI * 1209 / 8000;
  for (int n = 0; n < 160; ++n) {
    // The sine argument uses n + 1 because the first sample is already one step into the wave. For
    // n = 0 the sines are about 0.520 and 0.813, giving -16141 * (0.707 * 0.520 + 0.813), about
    // -19066, next to the expected -19065.
    const double ideal = -16141.0 * (23171.0 / 32768.0 * std::sin(wl * (n + 1)) + std::sin(wh * (n + 1)));
    EXPECT_NEAR(samples[n], ideal, 400) << n;
  }
}

TEST(DtmfInbandTest, AllEventsAtAllRatesCarryBothTonesWithinOneAndAHalfPercent) {
  for (uint16_t rate : {8000, 16000, 32000}) {
    for (uint8_t event = 0; event < 16; ++event) {
      DtmfInband generator(1);
      generator.Init();
      ASSERT_EQ(generator.SetSampleRate(rate), 0);
      ASSERT_EQ(generator.AddTone(event, 500, 0), 0);
      const std::vector<int16_t> s = Blocks(generator, 40);
      // Each block holds rate / 100 samples, so 40 blocks give 3200 samples at 8 kHz and 12800 at
      // 32 kHz.
      ASSERT_EQ(s.size(), static_cast<size_t>(rate) * 40 / 100);
      // The two search ranges do not overlap: 600 to 1000 Hz spans the low tones 697 to 941, and
      // 1100 to 1750 Hz the high tones 1209 to 1633.
      const double low = StrongestFrequency(s, rate, 600, 1000);
      const double high = StrongestFrequency(s, rate, 1100, 1750);
      EXPECT_NEAR(low, kEventTones[event].low, kEventTones[event].low * 0.015) << "event " << int{event} << " at " << rate;
      EXPECT_NEAR(high, kEventTones[event].high, kEventTones[event].high * 0.015)
          << "event " << int{event} << " at " << rate;
      // The low tone sits 3 dB below the high tone.
      const double aLow = GoertzelAmplitude(s.data(), s.size(), rate, low);
      const double aHigh = GoertzelAmplitude(s.data(), s.size(), rate, high);
      // An amplitude ratio of 0.707 is 20 * log10(0.707), about -3 dB.
      EXPECT_NEAR(20 * std::log10(aLow / aHigh), -3.0, 1.0) << "event " << int{event} << " at " << rate;
    }
  }
}

TEST(DtmfInbandTest, AttenuationLowersTheToneByItsDecibels) {
  double peak[2] = {};
  const int attenuations[2] = {0, 20};
  for (int k = 0; k < 2; ++k) {
    DtmfInband generator(1);
    generator.Init();
    generator.AddTone(5, 200, attenuations[k]);
    const std::vector<int16_t> s = Blocks(generator, 10);
    // Measures only event 5's high tone, 1336 Hz; 20 dB of attenuation should leave a tenth of its
    // amplitude.
    peak[k] = GoertzelAmplitude(s.data(), s.size(), 8000, 1336);
  }
  EXPECT_NEAR(20 * std::log10(peak[1] / peak[0]), -20.0, 0.5);
}

TEST(DtmfInbandTest, RefusesOutOfRangeEventsAttenuationsAndRates) {
  DtmfInband generator(1);
  generator.Init();
  EXPECT_EQ(generator.AddTone(16, 100, 0), -1);
  EXPECT_EQ(generator.AddTone(1, 100, 37), -1);
  EXPECT_EQ(generator.StartTone(16, 0), -1);
  EXPECT_EQ(generator.StartTone(1, 37), -1);
  // Refused calls must not leave a tone half started, and the refused rates below must leave the
  // old rate in place.
  EXPECT_FALSE(generator.IsAddingTone());
  EXPECT_EQ(generator.SetSampleRate(44100), -1);
  EXPECT_EQ(generator.SetSampleRate(48000), -1);
  uint16_t rate = 0;
  generator.GetSampleRate(rate);
  EXPECT_EQ(rate, 8000);
}

TEST(DtmfInbandTest, AddToneDuringATimedToneRestartsItWithAWarning) {
  ScopedTraceCapture trace;
  DtmfInband generator(1);
  generator.Init();
  generator.AddTone(1, 100, 0);
  Blocks(generator, 3);
  // Only 30 of the 100 ms have played at this point, so the first tone is still running.
  ASSERT_EQ(generator.AddTone(1, 100, 0), 0);
  EXPECT_EQ(trace.Count("DtmfInband::AddTone() new tone interrupts ongoing tone"), 1);
  const std::vector<int16_t> s = Blocks(generator, 1);
  EXPECT_EQ(s[0], -19065);  // the oscillators start again
  // 100 ms from the restart: 10 blocks, then idle.
  Blocks(generator, 9);
  EXPECT_FALSE(generator.IsAddingTone());
}

TEST(DtmfInbandTest, ContinuousToneLastsUntilStopped) {
  DtmfInband generator(1);
  generator.Init();
  generator.AddTone(2, 50, 0);
  EXPECT_EQ(generator.StartTone(3, 0), -1);  // a timed tone plays
  Blocks(generator, 5);
  EXPECT_FALSE(generator.IsAddingTone());
  ASSERT_EQ(generator.StartTone(3, 0), 0);
  // 500 ms of output, far beyond the 50 ms timed tone before it, shows that no length limits a
  // continuous tone.
  Blocks(generator, 50);
  EXPECT_TRUE(generator.IsAddingTone());
  // A timed tone started over the continuous one; stopping leaves nothing.
  generator.AddTone(4, 1000, 0);
  generator.StopTone();
  EXPECT_FALSE(generator.IsAddingTone());
}

TEST(DtmfInbandTest, DelaySinceLastToneCountsTenMsPerBlockWithoutTone) {
  DtmfInband generator(1);
  generator.Init();
  // A fresh generator reports a full second of silence, although no tone has played yet.
  EXPECT_EQ(generator.DelaySinceLastTone(), 1000u);
  generator.AddTone(1, 10, 0);
  // A 10 ms tone is exactly one block, and playing it brings the delay to 0.
  Blocks(generator, 1);
  EXPECT_EQ(generator.DelaySinceLastTone(), 0u);
  for (int i = 0; i < 11; ++i) generator.UpdateDelaySinceLastTone();
  EXPECT_EQ(generator.DelaySinceLastTone(), 110u);
}

TEST(DtmfInbandTest, ReInitAfterARateChangeKeepsTheToneLength) {
  DtmfInband generator(1);
  generator.Init();
  generator.AddTone(1, 100, 0);
  ASSERT_EQ(generator.SetSampleRate(32000), 0);
  // The tone was added at 8 kHz, where 100 ms are 800 samples. Kept as a sample count, that would
  // last only 25 ms at 32 kHz, so the length has to become 3200 samples.
  generator.ReInit();
  const std::vector<int16_t> s = Blocks(generator, 10);
  EXPECT_EQ(s.size(), 3200u);
  EXPECT_FALSE(generator.IsAddingTone());
}

}  // namespace
}  // namespace vox
