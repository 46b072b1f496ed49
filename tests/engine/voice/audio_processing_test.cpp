/*
 * Runs synthetic signals through the audio processing module and measures what comes out. Each
 * signal test makes a module for one sample rate, switches on the stage under test, and sends a
 * generated signal through in 10 ms blocks, with the far signal ahead of the near one where there
 * is one. The results are judged as RMS levels, decibel ratios, delays or the module's own
 * readings, mostly late in the signal when the adaptive stages have settled. The last test checks
 * which settings and blocks are refused.
 */
#include "engine/voice/audio_processing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "engine/voice/audio_frame.h"

namespace vox {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The checks are EXPECT and not ASSERT because a fatal gtest assertion returns without a value,
// which a function with a result cannot do.
std::unique_ptr<AudioProcessing> Make(int32_t rate) {
  std::unique_ptr<AudioProcessing> apm(AudioProcessing::Create(0));
  EXPECT_EQ(apm->set_sample_rate_hz(rate), 0);
  EXPECT_EQ(apm->set_num_channels(1, 1), 0);
  return apm;
}

// Runs the signal through in 10 ms blocks; far, when given, is the reference.
std::vector<int16_t> Process(AudioProcessing& apm, int32_t rate, const std::vector<double>& near,
                         const std::vector<double>* far = nullptr) {
  // 80, 160 or 320 samples at 8, 16 or 32 kHz. The block buffers below hold 320, so 32000 is the
  // highest rate this helper can take.
  const int32_t n = rate / 100;
  std::vector<int16_t> out;
  AudioFrame frame;
  AudioFrame farFrame;
  // Only whole blocks are processed; a shorter rest at the end is dropped, so the output can be
  // shorter than the input.
  for (size_t start = 0; start + n <= near.size(); start += n) {
    // The reference block goes in before the near block of the same 10 ms, so the canceller knows
    // the far sound when its echo arrives. far must be at least as long as near, and its values
    // must already fit 16 bits, since they are not clamped here.
    if (far) {
      int16_t block[320];
      for (int32_t i = 0; i < n; ++i) block[i] = static_cast<int16_t>(std::lrint((*far)[start + i]));
      farFrame.UpdateFrame(-1, 0, block, n, rate, 0, 2, 1);
      EXPECT_EQ(apm.AnalyzeReverseStream(&farFrame), 0);
    }
    int16_t block[320];
    // Clamped before the cast: a sum of tone, noise and offset beyond the 16-bit range would
    // otherwise wrap to the opposite sign.
    for (int32_t i = 0; i < n; ++i)
      block[i] = static_cast<int16_t>(std::lrint(std::clamp(near[start + i], -32768.0, 32767.0)));
    frame.UpdateFrame(-1, 0, block, n, rate, 0, 2, 1);
    EXPECT_EQ(apm.ProcessStream(&frame), 0);
    // ProcessStream works in place, so the processed block is read from the same frame that
    // carried the input.
    out.insert(out.end(), frame.data, frame.data + n);
  }
  return out;
}

// Takes x[from, to), which must not be empty, as the sum is divided by its length.
double Rms(const std::vector<int16_t>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += static_cast<double>(x[i]) * x[i];
  return std::sqrt(e / static_cast<double>(to - from));
}

// For amplitude ratios, not power: half the amplitude gives about -6 dB.
double Db(double ratio) { return 20.0 * std::log10(ratio); }

// What remains of x[from, to) after taking out the best-fitting sinusoid of
// the frequency (the window holds whole periods).
double ResidualRms(const std::vector<int16_t>& x, size_t from, size_t to, double freq, int32_t rate) {
  double a = 0;
  double b = 0;
  const double n = static_cast<double>(to - from);
  // Correlates with a cosine and a sine, which finds the tone at whatever phase it has. A delay
  // added by the processing therefore does not count as noise.
  for (size_t i = from; i < to; ++i) {
    const double w = 2 * kPi * freq * static_cast<double>(i) / rate;
    a += x[i] * std::cos(w);
    b += x[i] * std::sin(w);
  }
  // Over whole periods cos² and sin² each sum to n / 2, so 2 / n turns the sums into amplitudes.
  a *= 2 / n;
  b *= 2 / n;
  double e = 0;
  for (size_t i = from; i < to; ++i) {
    const double w = 2 * kPi * freq * static_cast<double>(i) / rate;
    const double r = x[i] - a * std::cos(w) - b * std::sin(w);
    e += r * r;
  }
  return std::sqrt(e / n);
}

std::vector<double> Tone(int32_t rate, double seconds, double freq, double amplitude) {
  std::vector<double> x(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < x.size(); ++i) x[i] = amplitude * std::sin(2 * kPi * freq * static_cast<double>(i) / rate);
  return x;
}

// A tone in bursts of 400 ms with 400 ms pauses, as speech comes.
std::vector<double> GatedTone(int32_t rate, double seconds, double freq, double amplitude) {
  std::vector<double> x = Tone(rate, seconds, freq, amplitude);
  // 3200 samples at 8 kHz. Even-numbered stretches keep the tone and odd ones are silenced, so
  // bursts start at 0, 0.8, 1.6 s and so on.
  const size_t burst = static_cast<size_t>(rate) * 2 / 5;
  for (size_t i = 0; i < x.size(); ++i)
    if ((i / burst) % 2 == 1) x[i] = 0;
  return x;
}

std::vector<double> Noise(size_t count, double rms, uint32_t seed) {
  // The seed is fixed so that each run sees the same noise and the limits in the tests do not fail
  // by chance.
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, rms);
  std::vector<double> x(count);
  for (double& v : x) v = dist(gen);
  return x;
}

TEST(AudioProcessingAdapter, HighPassRemovesDcOffset) {
  for (int32_t rate : {8000, 16000}) {
    auto apm = Make(rate);
    ASSERT_EQ(apm->HighPassEnable(true), 0);
    std::vector<double> x = Tone(rate, 2.0, 500, 3000);
    for (double& v : x) v += 5000;
    const auto out = Process(*apm, rate, x);
    double mean = 0;
    // Only the second half is averaged, which leaves the filter one second to settle. The limit of
    // 50 is 1 % of the offset of 5000.
    for (size_t i = out.size() / 2; i < out.size(); ++i) mean += out[i];
    mean /= static_cast<double>(out.size() / 2);
    EXPECT_LT(std::fabs(mean), 50.0) << rate;
    // The tone itself passes.
    EXPECT_NEAR(Rms(out, out.size() / 2, out.size()), 3000 / std::sqrt(2.0), 150) << rate;
  }
}

TEST(AudioProcessingAdapter, NoiseSuppressionLowersNoiseUnderATone) {
  for (int32_t rate : {8000, 16000}) {
    auto apm = Make(rate);
    ASSERT_EQ(apm->NoiseSetLevel(AudioProcessing::kModerate), 0);
    ASSERT_EQ(apm->NoiseEnable(true), 0);
    // The pauses leave stretches of noise alone, from which the suppressor can learn the noise
    // level; a steady tone could itself be taken for noise.
    std::vector<double> x = GatedTone(rate, 4.0, 400, 8000);
    const auto noise = Noise(x.size(), 800, 7);
    for (size_t i = 0; i < x.size(); ++i) x[i] += noise[i];
    const auto out = Process(*apm, rate, x);
    // The last burst: 3.2 s to 3.6 s, without its first and last 50 ms.
    const size_t from = static_cast<size_t>(rate) * 165 / 50;
    // The window runs from 3.3 s to 3.5 s, inside the burst that starts at 3.2 s. Its 0.2 s hold
    // 80 whole periods of 400 Hz, as ResidualRms needs.
    const size_t to = static_cast<size_t>(rate) * 175 / 50;
    const double noiseOut = ResidualRms(out, from, to, 400, rate);
    // The noise went in at an RMS of 800, so at most about 401 may be left.
    EXPECT_LE(Db(noiseOut / 800), -6.0) << rate;
    // The tone stays within 3 dB.
    EXPECT_GT(Db(Rms(out, from, to) / (8000 / std::sqrt(2.0))), -3.0) << rate;
  }
}

// Noise suppression and echo cancellation delay the signal by the
// preprocessor's frame: 5 ms, half a block (it adds to a call's delay).
TEST(AudioProcessingAdapter, SuppressionDelaysTheSignalByHalfABlock) {
  for (int32_t rate : {8000, 16000, 32000}) {
    auto apm = Make(rate);
    ASSERT_EQ(apm->NoiseEnable(true), 0);
    ASSERT_EQ(apm->EchoEnable(true), 0);
    // A quiet hiss, then at 1 s a loud 1 kHz tone.
    std::vector<double> x = Noise(static_cast<size_t>(rate) * 2, 30, 3);
    const size_t onset = static_cast<size_t>(rate);
    for (size_t i = onset; i < x.size(); ++i)
      x[i] += 16000 * std::sin(2 * kPi * 1000 * static_cast<double>(i - onset) / rate);
    const std::vector<double> silence(x.size(), 0.0);
    const auto out = Process(*apm, rate, x, &silence);
    // The threshold of 3000 is 100 times the RMS of the hiss, and the tone reaches it about 0.03
    // ms after its onset. The distance from the onset is thus nearly all processing delay. If the
    // tone never came through, the search would end at the last sample and the upper limit would
    // fail.
    size_t heard = onset;
    while (heard < out.size() && std::abs(out[heard]) < 3000) ++heard;
    const double ms = static_cast<double>(heard - onset) * 1000.0 / rate;
    EXPECT_GE(ms, 4.0) << rate;
    EXPECT_LE(ms, 6.0) << rate;
  }
}

TEST(AudioProcessingAdapter, DigitalGainLiftsAQuietTone) {
  for (int32_t rate : {8000, 16000}) {
    auto apm = Make(rate);
    ASSERT_EQ(apm->GainSetMode(AudioProcessing::kAdaptiveDigital), 0);
    ASSERT_EQ(apm->GainEnable(true), 0);
    // The factor of √2 turns an RMS level into a sine's peak: 327.67 RMS becomes an amplitude of
    // about 463.
    const double amplitude = 32767.0 * std::pow(10.0, -40.0 / 20.0) * std::sqrt(2.0);  // -40 dBFS RMS
    const auto x = GatedTone(rate, 6.0, 300, amplitude);
    const auto out = Process(*apm, rate, x);
    // The last burst: 5.6 s to 6.0 s, without its first 50 ms.
    const size_t from = static_cast<size_t>(rate) * 565 / 100;
    // 10 dB above 327.67 is an RMS of about 1036. The last burst is measured because the gain
    // adapts over the bursts before it.
    EXPECT_GE(Db(Rms(out, from, out.size()) / (amplitude / std::sqrt(2.0))), 10.0) << rate;
  }
}

TEST(AudioProcessingAdapter, EchoCancellerRemovesTheFarSignal) {
  for (int32_t rate : {8000, 16000}) {
    auto apm = Make(rate);
    ASSERT_EQ(apm->set_num_reverse_channels(1), 0);
    ASSERT_EQ(apm->EchoEnable(true), 0);
    const size_t count = static_cast<size_t>(rate) * 4;
    const auto far = Noise(count, 3000, 11);
    // The echo: 20 ms later at half the amplitude.
    const size_t delay = static_cast<size_t>(rate / 50);
    std::vector<double> near(count, 0.0);
    // The near signal is nothing but echo, 160 samples late at 8 kHz, so whatever is left in the
    // output is echo that was not removed.
    for (size_t i = delay; i < count; ++i) near[i] = 0.5 * far[i - delay];
    const auto out = Process(*apm, rate, near, &far);
    std::vector<int16_t> in(near.begin(), near.end());
    // Measured over the time after the first 2 s.
    const size_t from = static_cast<size_t>(rate) * 2;
    // The echo has an RMS of about 1500; at most about 474 of it may remain once the filter has
    // had 2 s to adapt.
    EXPECT_LE(Db(Rms(out, from, out.size()) / Rms(in, from, in.size())), -10.0) << rate;
  }
}

TEST(AudioProcessingAdapter, VoiceDetectionFollowsTheSignal) {
  auto apm = Make(8000);
  ASSERT_EQ(apm->VoiceEnable(true), 0);
  const auto background = Noise(8000 * 3, 30, 3);  // quiet background first
  // The output is not needed: the run teaches the detector the background, and the verdict is read
  // after the last block. The burst then goes through the same module, so what was learned still
  // counts.
  Process(*apm, 8000, background);
  EXPECT_FALSE(apm->VoiceStreamHasVoice());
  auto burst = Tone(8000, 0.2, 300, 10000);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] += background[i];
  Process(*apm, 8000, burst);
  EXPECT_TRUE(apm->VoiceStreamHasVoice());
}

TEST(AudioProcessingAdapter, LevelEstimate) {
  auto apm = Make(8000);
  // Without the estimator switched on, the reading is an error code and not a level.
  EXPECT_EQ(apm->LevelRms(), AudioProcessing::kUnspecifiedError);
  ASSERT_EQ(apm->LevelEnable(true), 0);
  const double amplitude = 32767.0 * std::pow(10.0, -20.0 / 20.0) * std::sqrt(2.0);
  Process(*apm, 8000, Tone(8000, 0.5, 1000, amplitude));
  // The level is given as positive decibels below full scale: 20 stands for -20 dBFS.
  EXPECT_EQ(apm->LevelRms(), 20);
  EXPECT_EQ(apm->LevelRms(), 127);  // nothing since the last read
}

TEST(AudioProcessingAdapter, FixedDigitalLimiterKeepsPeaksUnderTheCeiling) {
  auto apm = Make(16000);
  ASSERT_EQ(apm->GainSetMode(AudioProcessing::kFixedDigital), 0);
  // The target is also a positive number below full scale, so 7 puts the ceiling at about 14636.
  // The tone of 32000 is more than twice that, and with a compression gain of 0 the limiter has to
  // do the work.
  ASSERT_EQ(apm->GainSetTargetLevelDbfs(7), 0);
  ASSERT_EQ(apm->GainSetCompressionGainDb(0), 0);
  ASSERT_EQ(apm->GainEnableLimiter(true), 0);
  ASSERT_EQ(apm->GainEnable(true), 0);
  const auto out = Process(*apm, 16000, Tone(16000, 0.5, 440, 32000));
  const double ceiling = 32767.0 * std::pow(10.0, -7.0 / 20.0);
  int16_t peak = 0;
  for (int16_t s : out) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
  EXPECT_LE(peak, ceiling + 1);
  // The lower bound, about 13173, keeps an output that is merely muted from passing.
  EXPECT_GT(peak, ceiling * 0.9);
  EXPECT_FALSE(apm->GainStreamIsSaturated());
}

// The settings table: what libspeexdsp cannot do is refused, bad values are
// bad parameters, and a refused setting leaves the old one.
TEST(AudioProcessingAdapter, SettingsTable) {
  // The calls are made while the table is being filled, in the order written; the loop below only
  // compares their results.
  auto apm = Make(8000);
  const struct {
    const char* what;
    int32_t result;
  } cases[] = {
      {"drift compensation on", apm->EchoEnableDriftCompensation(true)},
      {"echo metrics on", apm->EchoEnableMetrics(true)},
      {"delay logging on", apm->EchoEnableDelayLogging(true)},
      {"mobile echo control on", apm->MobileEchoEnable(true)},
      {"debug recording", apm->StartDebugRecording("apm.dump")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, AudioProcessing::kUnsupportedFunctionError) << c.what;
  // Switching off what cannot be switched on is accepted, as it asks for nothing.
  EXPECT_EQ(apm->EchoEnableDriftCompensation(false), 0);
  EXPECT_EQ(apm->MobileEchoEnable(false), 0);
  EXPECT_EQ(apm->NoiseSetLevel(4), AudioProcessing::kBadParameterError);
  EXPECT_EQ(apm->NoiseLevel(), AudioProcessing::kModerate);
  EXPECT_EQ(apm->GainSetMode(3), AudioProcessing::kBadParameterError);
  EXPECT_EQ(apm->VoiceSetLikelihood(-1), AudioProcessing::kBadParameterError);
  EXPECT_EQ(apm->EchoSetSuppressionLevel(AudioProcessing::kHighSuppression), 0);
  EXPECT_EQ(apm->EchoSuppressionLevel(), AudioProcessing::kHighSuppression);
  EXPECT_EQ(apm->set_sample_rate_hz(48000), AudioProcessing::kBadParameterError);
  EXPECT_EQ(apm->sample_rate_hz(), 8000);
  EXPECT_EQ(apm->GainSetAnalogLevelLimits(10, 5), AudioProcessing::kBadParameterError);
  // A block of the wrong length or rate is refused.
  AudioFrame frame;
  // 160 samples are a proper 10 ms at 16 kHz, so the rate is the only thing wrong with this block.
  // The next one has the module's rate but 100 samples where 80 belong.
  frame.UpdateFrame(-1, 0, nullptr, 160, 16000, 0, 2, 1);
  EXPECT_EQ(apm->ProcessStream(&frame), AudioProcessing::kBadSampleRateError);
  frame.UpdateFrame(-1, 0, nullptr, 100, 8000, 0, 2, 1);
  EXPECT_EQ(apm->ProcessStream(&frame), AudioProcessing::kBadDataLengthError);
  EXPECT_EQ(apm->ProcessStream(nullptr), AudioProcessing::kNullPointerError);
}

}  // namespace
}  // namespace vox
