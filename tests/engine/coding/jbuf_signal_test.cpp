// The jitter buffer's signal half: concealment, background noise, merge and
// time stretching on their own, and output assembly through the API.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/coding/codecs/cng.h"
#include "engine/coding/codecs/g711.h"
#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/coding/signal/signal_processing.h"
#include "engine/coding/signal/spl_fixed.h"
#include "tests/engine/coding/coding_test_util.h"
#include "tests/engine/coding/jbuf_test_util.h"

namespace jbuf_signal_test {

using coding_test::GoertzelAmplitude;
using coding_test::PeakFrequency;
using jbuf_test::Def;
using jbuf_test::Jbuf;

// A signal half of its own at one rate, with a mono master/slave record.
struct Signal {
  std::unique_ptr<JbufSignal> s = std::make_unique<JbufSignal>();
  JbufMasterSlaveInfo ms{};
  // The zeroing comes first because msPerCall must be set before JbufSignal_Init, and a later
  // memset would wipe what both steps wrote. The record lives on the heap, and the zeroed ms has
  // role 0; the stretch tests use 1 for a master and 2 for a slave.
  explicit Signal(int fs) {
    VoxSpl_Init();
    std::memset(s.get(), 0, sizeof(JbufSignal));
    s->msPerCall = 10;
    EXPECT_EQ(JbufSignal_Init(s.get(), static_cast<uint16_t>(fs)), 0);
    // JbufExpand fails without this record, as NoiseOnlyLengths shows. The pointer leads into this
    // very object, so moving a Signal would leave it pointing at the old one.
    s->msInfo = &ms;
  }
  // Puts the samples at the end of the speech buffer, all of them played.
  void History(const std::vector<int16_t>& h) {
    // A history longer than the buffer keeps its newest samples, and a shorter one leaves the
    // older part of the buffer as it was.
    const int n = static_cast<int>(h.size()) < s->end ? static_cast<int>(h.size()) : s->end;
    std::memcpy(s->speech + s->end - n, h.data() + h.size() - static_cast<size_t>(n), static_cast<size_t>(n) * 2);
    // Only the overlap stays between current and end, the state in which the next output has to be
    // concealed.
    s->current = s->end - s->expand.overlap;
  }
  // len goes in as the wanted length and comes back as the produced one. NoiseOnlyLengths passes
  // real lengths; the other callers leave it at 0 and take what the concealment yields.
  std::vector<int16_t> Expand(bool noiseOnly = false, int16_t want = 0) {
    std::vector<int16_t> out(1024);
    int16_t len = want;
    EXPECT_EQ(JbufExpand(s.get(), out.data(), &len, noiseOnly), 0);
    out.resize(static_cast<size_t>(len));
    return out;
  }
};

double Rms(const int16_t* x, size_t n) {
  double e = 0;
  // Summing in double avoids overflow: a few full-scale squares already exceed 32 bits.
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return n > 0 ? std::sqrt(e / static_cast<double>(n)) : 0.0;
}
double Rms(const std::vector<int16_t>& x) { return Rms(x.data(), x.size()); }

// The fixed seed makes each run use the same noise, which the tolerances in the tests rely on.
// Clamping to 32000 on both sides keeps the rounded value inside int16_t.
std::vector<int16_t> WhiteNoise(int n, double rms, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> dist(0.0, rms);
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (auto& x : v) x = static_cast<int16_t>(std::lround(std::max(-32000.0, std::min(32000.0, dist(gen)))));
  return v;
}

// A steady vowel: harmonics of f0 with falling amplitudes.
std::vector<int16_t> Vowel(double f0, int fs, int n, double amplitude = 6000) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double x = 0;
    // Eight harmonics with amplitude 1/h add up to at most about 2.72, so the halved sum stays
    // below 1.36 times the amplitude: 6000 can't exceed about 8150. The phase of 0.3 * h keeps the
    // harmonics from all starting at zero together.
    for (int h = 1; h <= 8; ++h) x += std::sin(2 * M_PI * f0 * h * i / fs + 0.3 * h) / h;
    v[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(amplitude * x / 2));
  }
  return v;
}

// ---------------------------------------------------------------------------
// Expand and background noise.
// ---------------------------------------------------------------------------

TEST(JbufExpand, SineHistoryIsContinuedAtItsFrequencyAndDecays) {
  for (int fs : {8000, 16000}) {
    Signal sig(fs);
    // M is the rate as a multiple of 8 kHz. Sample counts given for 8 kHz are scaled by it
    // throughout these tests.
    const int M = fs / 8000;
    // 250 Hz: a period of 32M samples.
    sig.History(coding_test::Tone(250.0, fs, 565 * M, 8000.0));
    std::vector<int16_t> out;
    std::vector<double> levels;
    for (int call = 0; call < 30; ++call) {
      const std::vector<int16_t> piece = sig.Expand();
      ASSERT_GT(piece.size(), 0u);
      if (call == 0) {
        // One pitch period and no jitter between the two searches.
        EXPECT_EQ(sig.s->expand.lags[0], sig.s->expand.lags[2]) << fs;
        // The search may settle on several periods instead of one, so the check is for a multiple
        // of 32 * M and not for the period itself.
        EXPECT_EQ(sig.s->expand.lags[0] % (32 * M), 0) << sig.s->expand.lags[0];
        // A pure tone must be classed as voiced, with a high mix factor; the white-noise test
        // below expects 0 from the same field.
        EXPECT_GT(sig.s->expand.voiceMixFactor, 16000) << fs;
        EXPECT_EQ(0, std::memcmp(sig.s->expand.expandVector0, sig.s->expand.expandVector1,
                                 static_cast<size_t>(sig.s->expand.maxLag) * 2));
      }
      out.insert(out.end(), piece.begin(), piece.end());
      // levels holds the mute factor after each call, not a measured signal level. The output
      // itself is measured separately, over its first and last 64 samples.
      levels.push_back(static_cast<double>(sig.s->expand.muteFactor));
    }
    // The first 20 ms continue the tone at its frequency and level.
    const int first = 160 * M;
    EXPECT_NEAR(PeakFrequency(out.data(), first, fs, 100, 1000), 250.0, 3.0);
    EXPECT_NEAR(GoertzelAmplitude(out.data(), first, 250.0, fs), 8000.0, 800.0);
    // The mute factor falls call by call once the concealment has gone on.
    EXPECT_LT(levels.back(), levels[2] * 0.6);
    EXPECT_LT(Rms(out.data() + out.size() - 64, 64), Rms(out.data(), 64) * 0.6);
    EXPECT_EQ(sig.s->mode, kJbufModeExpand);
    EXPECT_EQ(sig.s->expand.consecutiveExpands, 30);
  }
}

TEST(JbufExpand, WhiteNoiseHistoryGivesShapedNoise) {
  Signal sig(8000);
  sig.History(WhiteNoise(565, 3000, 7));
  std::vector<int16_t> out;
  for (int call = 0; call < 4; ++call) {
    const std::vector<int16_t> piece = sig.Expand();
    out.insert(out.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(sig.s->expand.voiceMixFactor, 0);
  // Noise of the history's order of level, not a repeated period.
  const double rms = Rms(out.data(), out.size() / 2);
  EXPECT_GT(rms, 3000 * 0.3);
  EXPECT_LT(rms, 3000 * 2.0);
  // Correlates the output with itself one lag earlier. If the concealment repeated a pitch period,
  // c / e would come close to 1; noise made afresh stays below 0.5.
  const int lag = sig.s->expand.lags[0];
  double c = 0, e = 0;
  for (size_t i = static_cast<size_t>(lag); i < out.size(); ++i) {
    c += static_cast<double>(out[i]) * out[i - static_cast<size_t>(lag)];
    e += static_cast<double>(out[i]) * out[i];
  }
  EXPECT_LT(std::fabs(c / e), 0.5);
}

TEST(JbufExpand, NoiseOnlyLengths) {
  Signal sig(8000);
  // With noiseOnly the wanted length is limited: 600 comes back as 510. A request of 0 falls back
  // to 120 samples, 15 ms at 8 kHz.
  EXPECT_EQ(sig.Expand(true, 600).size(), 510u);
  EXPECT_EQ(sig.Expand(true, 0).size(), 120u);
  // Without an estimate the noise is silence.
  for (int16_t x : sig.Expand(true, 200)) ASSERT_EQ(x, 0);
  JbufSignal plain = *sig.s;
  plain.msInfo = nullptr;
  int16_t out[600];
  int16_t len = 0;
  EXPECT_EQ(JbufExpand(&plain, out, &len, false), -kJbufMasterSlaveError);
}

TEST(JbufBackgroundNoise, EstimateFollowsQuietInputAndHoldsDuringSpeech) {
  Signal sig(8000);
  sig.History(WhiteNoise(565, 100, 3));
  JbufUpdateBackgroundNoise(sig.s.get());
  ASSERT_EQ(sig.s->bgn.initialised, 1);
  // The energy is a mean square, so noise with an RMS of 100 should give about 10000.
  EXPECT_NEAR(sig.s->bgn.energy, 100 * 100, 3000);
  // Generated noise comes out at about that level.
  std::vector<int16_t> noise(800);
  EXPECT_EQ(JbufGenerateBackgroundNoise(sig.s.get(), noise.data(), 800), 800);
  EXPECT_NEAR(Rms(noise), 100.0, 40.0);

  // Speech reported by the post-decode VAD leaves the estimate alone.
  const JbufBackgroundNoise before = sig.s->bgn;
  // This history is quieter, with a mean square near 900, so it would lower the estimate if
  // allowed to. The same samples serve both halves of the check: the VAD blocks the update first,
  // and with the VAD off the energy drops below a quarter of the old 10000.
  sig.History(WhiteNoise(565, 30, 4));
  sig.s->vad.enabled = 1;
  sig.s->vad.decision = 1;
  JbufUpdateBackgroundNoise(sig.s.get());
  EXPECT_EQ(0, std::memcmp(&before, &sig.s->bgn, sizeof(before)));
  // Without VAD the quieter frame updates it.
  sig.s->vad.enabled = 0;
  JbufUpdateBackgroundNoise(sig.s.get());
  EXPECT_LT(sig.s->bgn.energy, before.energy / 4);
}

// The vector autocorrelation equals the per-sample formula (shifted product,
// wrapping sum) for every shift, window length and lag, extremes included.
TEST(JbufBackgroundNoise, AutoCorrelationMatchesTheSampleFormula) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  for (int n : {1, 7, 8, 9, 63, 160, 256, 480}) {
    std::vector<int16_t> x(n);
    for (int16_t& v : x) v = static_cast<int16_t>(sample(rng));
    // Full-scale runs make the 32-bit sum wrap.
    if (n >= 160)
      for (int i = 0; i < n / 2; ++i) x[i] = static_cast<int16_t>(i % 2 ? -32768 : 32767);
    // The range goes past what a plain C++ shift allows, negative counts and counts above 31
    // included. Shr defines the reference result for those.
    for (int shift : {-3, 0, 1, 5, 8, 15, 30, 31, 40}) {
      for (int order : {0, 6, 8}) {
        // Order 8 yields lags 0 to 8, hence nine results.
        int32_t got[9] = {};
        JbufAutoCorrelationShifted(x.data(), n, order, shift, got);
        for (int k = 0; k <= order; ++k) {
          uint32_t want = 0;
          // The shift applies to each product before it is added, which is not the same as
          // shifting the sum: two products of 1 with shift 1 give 0, not 1. The sum is unsigned
          // because wrapping is defined there. Lags at or beyond the window length add nothing and
          // give 0.
          for (int i = k; i < n; ++i) want += static_cast<uint32_t>(vox::spl::Shr(x[i] * x[i - k], shift));
          ASSERT_EQ(got[k], static_cast<int32_t>(want)) << "n " << n << " shift " << shift << " lag " << k;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Accelerate, pre-emptive expand, merge.
// ---------------------------------------------------------------------------

TEST(JbufStretch, AccelerateNeedsEnoughData) {
  Signal sig(8000);
  const std::vector<int16_t> in = Vowel(160, 8000, 238);
  std::vector<int16_t> out(4320, 777);
  int len = 0;
  // 238 samples are two short of the 240, or 30 ms, the other tests pass at 8 kHz. The call
  // reports an error but still hands the input through with its length, so the caller has samples
  // to play. The 777 fill proves that they were really copied.
  EXPECT_EQ(JbufAccelerate(sig.s.get(), in.data(), 238, out.data(), &len, false), -1000);
  EXPECT_EQ(len, 238);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 238), in);
  EXPECT_EQ(sig.s->mode, kJbufModeAccelerateFail);
  EXPECT_EQ(sig.s->accelerateSamples, 0u);
}

TEST(JbufStretch, AccelerateRemovesOnePitchPeriodOfAVowel) {
  for (int fs : {8000, 16000, 32000}) {
    Signal sig(fs);
    const int M = fs / 8000;
    // 160 Hz: a pitch period of 50M samples.
    const std::vector<int16_t> in = Vowel(160, fs, 240 * M);
    std::vector<int16_t> out(4320);
    int len = 0;
    ASSERT_EQ(JbufAccelerate(sig.s.get(), in.data(), 240 * M, out.data(), &len, false), 0);
    EXPECT_EQ(sig.s->mode, kJbufModeAccelerateOk) << fs;
    // The gain is one pitch period: 50 * M samples, with M samples of tolerance for the search at
    // higher rates.
    const int removed = 240 * M - len;
    EXPECT_NEAR(removed, 50 * M, M) << fs;
    EXPECT_EQ(sig.s->accelerateSamples, static_cast<uint32_t>(removed));
    // The output is the vowel, shorter by the period, without a seam.
    const std::vector<int16_t> ref = Vowel(160, fs, 240 * M);
    // At 8 kHz with 50 samples removed, output 0 to 69 must be the untouched input. From 120 on,
    // the output must follow the input 50 samples later. The stretch between is the cross-fade,
    // where neither holds exactly.
    for (int i = 0; i < 120 * M - removed; ++i) ASSERT_EQ(out[i], ref[i]);
    double err = 0;
    for (int i = 120 * M; i < len; ++i) err += std::fabs(out[i] - ref[i + removed]);
    EXPECT_LT(err / (len - 120 * M), 200.0) << fs;
  }
}

TEST(JbufStretch, AccelerateOnNearSilenceRemovesTheLag) {
  Signal sig(8000);
  const std::vector<int16_t> in = WhiteNoise(240, 2, 9);
  std::vector<int16_t> out(4320);
  int len = 0;
  // Noise with an RMS of 2 has no pitch to find, but at such a level a cut can't be heard. It
  // succeeds with a mode of its own and takes out at least 20 samples.
  ASSERT_EQ(JbufAccelerate(sig.s.get(), in.data(), 240, out.data(), &len, false), 0);
  EXPECT_EQ(sig.s->mode, kJbufModeAccelerateLow);
  EXPECT_LT(len, 240 - 19);
}

TEST(JbufStretch, AccelerateOfNoiseFailsAndTellsTheSlave) {
  Signal sig(8000);
  sig.ms.role = 1;
  const std::vector<int16_t> in = WhiteNoise(240, 5000, 11);
  std::vector<int16_t> out(4320);
  int len = 0;
  // Finding no period is an ordinary outcome: the call returns 0, passes all 240 samples on and
  // sets the Fail mode. As master it also records the verdict in masterEvent.
  ASSERT_EQ(JbufAccelerate(sig.s.get(), in.data(), 240, out.data(), &len, false), 0);
  EXPECT_EQ(sig.s->mode, kJbufModeAccelerateFail);
  EXPECT_EQ(len, 240);
  EXPECT_EQ(sig.ms.masterEvent, 1);

  // A slave with a perfectly periodic signal follows its master's verdict.
  Signal slave(8000);
  // Copying the record after the master's call carries its verdict over. On its own this vowel
  // would be shortened, as the period test above shows, so the unchanged length comes from obeying
  // the master.
  slave.ms = sig.ms;
  slave.ms.role = 2;
  const std::vector<int16_t> vowel = Vowel(160, 8000, 240);
  ASSERT_EQ(JbufAccelerate(slave.s.get(), vowel.data(), 240, out.data(), &len, false), 0);
  EXPECT_EQ(len, 240);
  EXPECT_EQ(slave.s->mode, kJbufModeAccelerateFail);
  EXPECT_EQ(slave.s->accelerateSamples, 0u);
}

TEST(JbufStretch, PreemptiveExpandInsertsAPeriodUnlessTooMuchWasPlayed) {
  Signal sig(8000);
  const std::vector<int16_t> in = Vowel(160, 8000, 240);
  std::vector<int16_t> out(4320);
  int len = 0;
  // The argument after the length decides whether stretching is possible. At 100 a period of about
  // 50 samples is inserted, and the first 120 samples stay as they were. At 130 the call returns 0
  // but leaves the length at 240 in Fail mode, and at 236 it returns -1000.
  ASSERT_EQ(JbufPreemptiveExpand(sig.s.get(), in.data(), 240, 100, out.data(), &len, false), 0);
  EXPECT_EQ(sig.s->mode, kJbufModePreemptiveOk);
  EXPECT_NEAR(len - 240, 50, 1);
  for (int i = 0; i < 120; ++i) ASSERT_EQ(out[i], in[i]);

  ASSERT_EQ(JbufPreemptiveExpand(sig.s.get(), in.data(), 240, 130, out.data(), &len, false), 0);
  EXPECT_EQ(sig.s->mode, kJbufModePreemptiveFail);
  EXPECT_EQ(len, 240);
  EXPECT_EQ(JbufPreemptiveExpand(sig.s.get(), in.data(), 240, 236, out.data(), &len, false), -1000);
  EXPECT_EQ(sig.s->mode, kJbufModePreemptiveFail);
}

TEST(JbufStretch, MergeLengthRule) {
  // (unplayed samples P, new samples n)
  for (auto [P, n] : {std::pair{5, 160}, std::pair{45, 160}, std::pair{300, 160}, std::pair{5, 480}}) {
    Signal sig(8000);
    sig.History(Vowel(160, 8000, 565));
    // Leaves exactly P samples unplayed, from the bare overlap up to more than the new frame is
    // long.
    sig.s->current = sig.s->end - P;
    const std::vector<int16_t> d = Vowel(160, 8000, n);
    // The decoded samples are passed as writable, so the merge gets a copy and d stays intact for
    // the comparison at the end.
    std::vector<int16_t> dec = d;
    std::vector<int16_t> out(5120);
    int len = 0;
    ASSERT_EQ(JbufMerge(sig.s.get(), dec.data(), n, out.data(), &len), 0);
    // best is the position where the new speech was joined, worked out from the output length. The
    // two limits mean that output plus unplayed samples reach at least 85, one 80-sample block and
    // 5 more, and that the output length can't be negative. With P 5 and n 160 the output is thus
    // at least 80 samples.
    const int best = len - n + P;
    EXPECT_GE(best, 5 + 80 - n) << P;
    EXPECT_GE(best, P - n) << P;
    EXPECT_EQ(sig.s->mode, kJbufModeMerge);
    EXPECT_EQ(sig.s->expand.consecutiveExpands, 0);
    // The new speech ends what is left to play: the unplayed samples (now
    // the merged ones) followed by the output.
    std::vector<int16_t> all(sig.s->speech + sig.s->current, sig.s->speech + sig.s->end);
    all.insert(all.end(), out.begin(), out.begin() + len);
    ASSERT_GE(all.size(), static_cast<size_t>(n));
    // Counted back from the end, the last n - 60 samples must be the decoded speech to within 1.
    // The first 60 of the new samples are left out because the merge may blend them with the old
    // signal.
    for (int i = 1; i <= n - 60; ++i) ASSERT_NEAR(all[all.size() - static_cast<size_t>(i)], d[n - i], 1) << i;
  }
}

// ---------------------------------------------------------------------------
// Tones.
// ---------------------------------------------------------------------------

TEST(JbufTone, DigitsHaveTheirTwoFrequenciesAndLevels) {
  JbufToneGenerator t{};
  // Asks for the oscillators to be set up from scratch. The struct is otherwise zero and has no
  // tone state to continue.
  t.reinit = 1;
  std::vector<int16_t> out(800);
  ASSERT_EQ(JbufToneGenerate(&t, 5, 0, out.data(), 8000, 800), 800);
  // DTMF digit 5 is 770 Hz plus 1336 Hz, with the high tone 3 dB above the low one. 941 Hz belongs
  // to another keypad row and must be practically absent.
  const double low = GoertzelAmplitude(out.data(), 800, 770, 8000);
  const double high = GoertzelAmplitude(out.data(), 800, 1336, 8000);
  EXPECT_NEAR(20 * std::log10(high / low), 3.0, 0.3);
  EXPECT_NEAR(high, 16141.0 * 16384 / 16384, 500);
  EXPECT_LT(GoertzelAmplitude(out.data(), 800, 941, 8000), 300);

  JbufToneGenerator q{};
  q.reinit = 1;
  // The third argument is an attenuation in dB: 10 lowers the tone by 10 dB against the first
  // generator, which used 0. Values above 36 are refused, as are digits above 15.
  ASSERT_EQ(JbufToneGenerate(&q, 5, 10, out.data(), 8000, 800), 800);
  EXPECT_NEAR(20 * std::log10(high / GoertzelAmplitude(out.data(), 800, 1336, 8000)), 10.0, 0.3);
  // One block by default; bad arguments.
  EXPECT_EQ(JbufToneGenerate(&q, 0, 0, out.data(), 16000, -1), 160);
  EXPECT_EQ(JbufToneGenerate(&q, 16, 0, out.data(), 8000, -1), -kJbufDtmfDecParameterError);
  EXPECT_EQ(JbufToneGenerate(&q, 1, 37, out.data(), 8000, -1), -kJbufDtmfDecParameterError);
  EXPECT_EQ(JbufToneGenerate(&q, 1, 0, out.data(), 8000, -2), -kJbufDtmfDecParameterError);
  EXPECT_EQ(JbufToneGenerate(&q, 1, 0, out.data(), 44100, -1), -kJbufDtmfGenUnknownSampFreq);
}

// ---------------------------------------------------------------------------
// Output assembly through the API.
// ---------------------------------------------------------------------------

std::vector<uint8_t> Ulaw(const std::vector<int16_t>& pcm, size_t from, size_t n) {
  std::vector<uint8_t> out(n);
  VoxG711_EncodeU(nullptr, pcm.data() + from, static_cast<int16_t>(n), out.data());
  return out;
}

// One receiver with a single PCMU decoder that records what it plays. Each Out call adds 80
// samples to played and one entry to modes, so block i of the audio belongs to modes[i]. A packet
// of 160 samples covers two calls, which is why the tests call Out twice per packet.
struct Player {
  Jbuf b;
  std::vector<int16_t> played;
  std::vector<int> modes;
  explicit Player(int pt = 0) {
    const JbufCodecDef pcmu = Def(kJbufDecoderPcmu, pt, 8000, nullptr, jbuf_test::DecodeU);
    EXPECT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &pcmu), 0);
  }
  int Out() {
    int16_t out[320];
    int16_t len = 0;
    const int r = VoxJbuf_RecOut(b.inst(), out, &len);
    EXPECT_EQ(len, 80);
    played.insert(played.end(), out, out + 80);
    // Only the low byte of mode holds the value compared with the mode constants here, so the rest
    // is masked off.
    modes.push_back(b.j()->sig.mode & 0xFF);
    return r;
  }
  bool Saw(int mode) const { return std::find(modes.begin(), modes.end(), mode) != modes.end(); }
};

TEST(JbufOutput, FirstCallAfterInitPlaysSilenceWithoutDecoder) {
  Jbuf b;
  int16_t out[320];
  // The ones make sure that the zeros checked below were written by the call.
  for (auto& x : out) x = 1;
  int16_t len = 0;
  ASSERT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), 0);
  EXPECT_EQ(len, 80);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(out[i], 0);
  EXPECT_EQ(b.j()->sig.mode & 0xFF, kJbufModeExpand);
  EXPECT_EQ(b.j()->sig.fns.decode, nullptr);
  // With no decoder the control half asks for it again.
  EXPECT_EQ(b.c().currentDecoder, -1);
}

TEST(JbufOutput, LostPacketsAreConcealedWithoutGaps) {
  Player p;
  const std::vector<int16_t> speech = Vowel(140, 8000, 160 * 60, 8000);
  for (int k = 0; k < 60; ++k) {
    // Two kinds of loss: a single packet, number 20, and two in a row, 30 and 31.
    if (k != 20 && k != 30 && k != 31) {
      ASSERT_EQ(p.b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160),
                          Ulaw(speech, static_cast<size_t>(k) * 160, 160)),
                0);
    }
    ASSERT_EQ(p.Out(), 0);
    ASSERT_EQ(p.Out(), 0);
  }
  EXPECT_TRUE(p.Saw(kJbufModeExpand));
  EXPECT_TRUE(p.Saw(kJbufModeMerge) || p.Saw(kJbufModeNormal));
  // No silent 10 ms block after the start.
  for (size_t blk = 4; blk < p.played.size() / 80; ++blk)
    EXPECT_GT(Rms(p.played.data() + blk * 80, 80), 300.0) << blk;
  JbufNetworkStatistics st{};
  ASSERT_EQ(VoxJbuf_GetNetworkStatistics(p.b.inst(), &st), 0);
  EXPECT_GT(st.expandRate, 0);
  EXPECT_GT(st.packetLossRate, 0);
}

TEST(JbufOutput, BurstOfArrivalsLeadsToAccelerate) {
  Player p;
  const std::vector<int16_t> speech = Vowel(150, 8000, 160 * 200, 6000);
  int k = 0;
  // A failed ASSERT leaves only the lambda, and k then stays where it was, so sequence number,
  // timestamp and speech position move on together or not at all.
  auto send = [&]() {
    ASSERT_EQ(p.b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160),
                        Ulaw(speech, static_cast<size_t>(k) * 160, 160)),
              0);
    ++k;
  };
  for (int i = 0; i < 40; ++i) {
    send();
    p.Out();
    p.Out();
  }
  // Ten packets at once, then the steady stream again.
  for (int i = 0; i < 10; ++i) send();
  // The burst adds 1600 samples, 200 ms. From here each round brings in 160 samples and plays 160,
  // so the surplus can only shrink if more input is used up than is played, which is what
  // accelerating does. k ends at 150, within the 200 packets of speech.
  for (int i = 0; i < 100 && k < 200; ++i) {
    send();
    p.Out();
    p.Out();
  }
  EXPECT_TRUE(p.Saw(kJbufModeAccelerateOk));
  JbufNetworkStatistics st{};
  ASSERT_EQ(VoxJbuf_GetNetworkStatistics(p.b.inst(), &st), 0);
  EXPECT_GT(st.accelerateRate, 0);
  EXPECT_LT(st.currentBufferSize, 80);
}

TEST(JbufOutput, StarvedBufferLeadsToPreemptiveExpand) {
  Player p;
  const std::vector<int16_t> speech = Vowel(150, 8000, 160 * 40, 6000);
  for (int k = 0; k < 40; ++k) {
    // Every packet comes just before it is needed and none is lost, so the buffer has next to
    // nothing in reserve. That is the condition that should trigger stretching.
    ASSERT_EQ(p.b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160),
                        Ulaw(speech, static_cast<size_t>(k) * 160, 160)),
              0);
    p.Out();
    p.Out();
  }
  EXPECT_TRUE(p.Saw(kJbufModePreemptiveOk));
  EXPECT_GT(p.b.j()->sig.preemptiveSamples, 0u);
}

int16_t FailingDecode(void*, const uint8_t*, int16_t, int16_t*, int16_t* type) {
  *type = 1;
  return -1;
}
int16_t ErrorCode(void*) { return 77; }

TEST(JbufOutput, DecoderErrorFadesToBackgroundNoise) {
  for (bool withQuery : {false, true}) {
    Jbuf b;
    JbufCodecDef def = Def(kJbufDecoderPcmu, 0, 8000, nullptr, FailingDecode);
    if (withQuery) def.errorCode = ErrorCode;
    ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &def), 0);
    ASSERT_EQ(b.RecIn(0, 1, 0, std::vector<uint8_t>(160, 0xFF)), 0);
    int16_t out[320];
    int16_t len = 0;
    EXPECT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), -1);
    EXPECT_EQ(len, 80);
    // With an errorCode function the decoder's own number, 77, is reported; without one the buffer
    // falls back to its general 2002. In both cases the call returns -1 and still delivers a full
    // block of 80 samples.
    EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), withQuery ? 77 : 2002);
    EXPECT_EQ(b.j()->sig.mode & 0xFF, kJbufModeFadeToBgn);
    // The faded frame plays out, then concealment follows.
    int calls = 0;
    // Later calls succeed again because the failed packet is gone. The limit of 4 only stops the
    // loop from running on if the mode never changes.
    while ((b.j()->sig.mode & 0xFF) == kJbufModeFadeToBgn && calls < 4) {
      EXPECT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), 0);
      ++calls;
    }
    EXPECT_EQ(b.j()->sig.mode & 0xFF, kJbufModeExpand);
    EXPECT_LE(calls, 3);
  }
}

// Claims more samples than one call may decode (writing only 4000).
int16_t GreedyDecode(void*, const uint8_t*, int16_t, int16_t* out, int16_t* type) {
  for (int i = 0; i < 4000; ++i) out[i] = 1000;
  *type = 1;
  return 4000;
}
// Claims far more than it was given room for, writing nothing.
int16_t LyingDecode(void*, const uint8_t*, int16_t, int16_t*, int16_t* type) {
  *type = 1;
  return 32000;
}

TEST(JbufOutput, DecodingTooMuchGivesZerosAndAnError) {
  // One decoder really writes 4000 samples and the other claims 32000 without writing any. Both
  // must end the same way: error 2004 and a full block of zeros, so nothing the decoder wrote or
  // claimed reaches the output.
  for (JbufDecodeFn fn : {GreedyDecode, LyingDecode}) {
    Jbuf b;
    const JbufCodecDef def = Def(kJbufDecoderPcmu, 0, 8000, nullptr, fn);
    ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &def), 0);
    ASSERT_EQ(b.RecIn(0, 1, 0, std::vector<uint8_t>(160, 0xFF)), 0);
    int16_t out[320];
    for (auto& x : out) x = 5;
    int16_t len = 0;
    EXPECT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), -1);
    EXPECT_EQ(VoxJbuf_GetErrorCode(b.inst()), 2004);
    EXPECT_EQ(len, 80);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(out[i], 0);
    EXPECT_EQ(b.j()->sig.mode & 0xFF, kJbufModeError);
  }
}

// Comfort-noise descriptor of the given level (dBov) with two reflection coefficients.
std::vector<uint8_t> Sid(int level) { return {static_cast<uint8_t>(level), 128, 128}; }

// Plays 500 ms of speech, a second of comfort noise and 400 ms of speech, and returns the level of
// the noise. k counts 20 ms steps even when nothing is sent, so timestamps keep pace with the
// playout throughout.
double ComfortNoiseLevel(int level, std::vector<int16_t>* all) {
  Player p;
  CngDecInst* cng = nullptr;
  EXPECT_EQ(VoxCng_CreateDec(&cng), 0);
  JbufCodecDef cn = Def(kJbufDecoderCng, 13, 8000, cng);
  EXPECT_EQ(VoxJbuf_CodecDbAdd(p.b.inst(), &cn), 0);
  const std::vector<int16_t> speech = Vowel(150, 8000, 160 * 100, 6000);
  int k = 0;
  for (; k < 25; ++k) {
    p.b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Ulaw(speech, static_cast<size_t>(k) * 160, 160));
    p.Out();
    p.Out();
  }
  // One descriptor every 100 ms for a second.
  const size_t cnStart = p.played.size();
  for (int i = 0; i < 50; ++i, ++k) {
    if (i % 5 == 0) p.b.RecIn(13, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Sid(level));
    p.Out();
    p.Out();
  }
  const size_t cnEnd = p.played.size();
  for (int i = 0; i < 20; ++i, ++k) {
    p.b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Ulaw(speech, static_cast<size_t>(k) * 160, 160));
    p.Out();
    p.Out();
  }
  EXPECT_TRUE(p.Saw(kJbufModeCng));
  *all = p.played;
  // The decoder table in p refers to this instance, so it may be freed only after the last call
  // that can decode.
  VoxCng_FreeDec(cng);
  // Level over the middle of the noise period.
  return Rms(p.played.data() + cnStart + 1600, cnEnd - cnStart - 3200);
}

TEST(JbufOutput, ComfortNoiseFollowsTheDescriptorLevel) {
  std::vector<int16_t> loud, quiet;
  const double a = ComfortNoiseLevel(40, &loud);
  const double b = ComfortNoiseLevel(60, &quiet);
  ASSERT_GT(b, 0.0);
  // The descriptor states the level in dB below overload, so 40 against 60 should come out 20 dB
  // apart. Checking b first keeps the division valid.
  EXPECT_NEAR(20 * std::log10(a / b), 20.0, 3.0);
  // Smooth joins: after the start, no step between neighbouring samples
  // beyond what the speech itself has.
  int maxStep = 0;
  // The first 400 samples, 50 ms, are skipped because playout starts from silence.
  for (size_t i = 400; i < loud.size(); ++i) maxStep = std::max(maxStep, std::abs(loud[i] - loud[i - 1]));
  const std::vector<int16_t> speech = Vowel(150, 8000, 4000, 6000);
  int speechStep = 0;
  for (size_t i = 1; i < speech.size(); ++i) speechStep = std::max(speechStep, std::abs(speech[i] - speech[i - 1]));
  EXPECT_LT(maxStep, speechStep * 1.5);
}

// Background noise under a long concealment, by mode.
double NoiseAfterExpands(int mode, int expands) {
  Player p;
  EXPECT_EQ(VoxJbuf_SetBGNMode(p.b.inst(), mode), 0);
  // 1.2 seconds of steady noise give the background estimate something to settle on. After that no
  // packet arrives, so each Out call adds 10 ms of concealment, and the last 20 ms are measured.
  const std::vector<int16_t> noise = WhiteNoise(160 * 60, 300, 5);
  for (int k = 0; k < 60; ++k) {
    p.b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Ulaw(noise, static_cast<size_t>(k) * 160, 160));
    p.Out();
    p.Out();
  }
  EXPECT_EQ(p.b.j()->sig.bgn.initialised, 1);
  for (int i = 0; i < expands; ++i) p.Out();
  return Rms(p.played.data() + p.played.size() - 160, 160);
}

TEST(JbufOutput, BackgroundNoiseModesDuringLongConcealment) {
  // The fade-out after 200 expands lowers the level by 1/512 per sample at
  // 8 kHz (about four seconds to silence).
  const double on = NoiseAfterExpands(0, 800);
  const double off = NoiseAfterExpands(2, 800);
  // After 100 expands the fade has not begun, so the level should match the mode without fading.
  // 800 expands are 8 seconds, well past the 2 seconds before the fade plus about 4 seconds of
  // fading.
  const double fadeEarly = NoiseAfterExpands(1, 100);
  const double fadeLate = NoiseAfterExpands(1, 800);
  EXPECT_GT(on, 100.0);
  EXPECT_LT(on, 600.0);
  EXPECT_LT(off, 5.0);
  EXPECT_NEAR(fadeEarly, on, on * 0.5);
  EXPECT_LT(fadeLate, 5.0);
}

// RFC 4733 event payload.
std::vector<uint8_t> Event(int digit, bool end, int volume, int duration) {
  // Volume has six bits; a larger value would reach the bits above it, the end flag among them.
  // The duration is big-endian, so 480 becomes 0x01, 0xE0.
  return {static_cast<uint8_t>(digit), static_cast<uint8_t>((end ? 0x80 : 0) | volume),
          static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration & 0xFF)};
}

TEST(JbufOutput, ToneOverdubsSpeechAndContinuesWhenSpeechStops) {
  Player p;
  JbufCodecDef avt = Def(kJbufDecoderAvt, 101, 8000);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(p.b.inst(), &avt), 0);
  ASSERT_EQ(VoxJbuf_SetAVTPlayout(p.b.inst(), 1), 0);
  const std::vector<int16_t> speech = Vowel(150, 8000, 160 * 40, 3000);
  int k = 0;
  for (; k < 10; ++k) {
    p.b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Ulaw(speech, static_cast<size_t>(k) * 160, 160));
    p.Out();
    p.Out();
  }
  // Digit 1 starts at packet 10; speech goes on for 5 packets, then stops.
  const uint32_t eventTs = 10 * 160;
  const size_t toneFrom = p.played.size();
  for (int i = 0; i < 15; ++i, ++k) {
    // Each packet repeats the start timestamp, 1600, while the duration grows from 160 to 2400.
    // This makes them updates of one event instead of fifteen new ones.
    p.b.RecIn(101, static_cast<uint16_t>(k + 1000), eventTs, Event(1, false, 10, (i + 1) * 160));
    if (i < 5) {
      p.b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Ulaw(speech, static_cast<size_t>(k) * 160, 160));
    }
    p.Out();
    p.Out();
  }
  EXPECT_TRUE(p.Saw(kJbufModeTone));
  // From the first tone block to the end, 1209 Hz and 697 Hz are present in
  // every 20 ms window with a steady level: no break where speech stopped.
  size_t start = toneFrom;
  while (start < p.played.size() && GoertzelAmplitude(p.played.data() + start, 80, 1209, 8000) < 1000) start += 80;
  ASSERT_LT(start + 1600, p.played.size());
  // The reference is taken one block after the tone is first found, so a partly filled onset block
  // doesn't lower it. Windows of 20 ms then advance by 5 ms, so a short break would show up in
  // several of them.
  const double ref = GoertzelAmplitude(p.played.data() + start + 80, 160, 1209, 8000);
  for (size_t at = start + 80; at + 160 <= p.played.size(); at += 40) {
    EXPECT_NEAR(GoertzelAmplitude(p.played.data() + at, 160, 1209, 8000), ref, ref * 0.1) << at - start;
    EXPECT_GT(GoertzelAmplitude(p.played.data() + at, 160, 697, 8000), ref * 0.5) << at - start;
  }
}


// Decoder-side concealment: marks its samples.
int16_t MarkConceal(void*, int16_t* out, int16_t frames) {
  // 1234 works as a marker because mu-law doesn't decode to it: the neighbouring values are 1180
  // and 1244. Decoded speech alone therefore can't add to the count.
  for (int i = 0; i < 80 * frames; ++i) out[i] = 1234;
  return static_cast<int16_t>(80 * frames);
}

TEST(JbufOutput, PlayoutModesOffAndFaxConcealWithoutExpand) {
  // (playout mode, mode the lost packet leaves, a sample value the gap must hold)
  for (int playoutMode : {kJbufPlayoutOff, kJbufPlayoutFax}) {
    Jbuf b;
    JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000, nullptr, jbuf_test::DecodeU);
    pcmu.conceal = MarkConceal;
    ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &pcmu), 0);
    ASSERT_EQ(VoxJbuf_SetPlayoutMode(b.inst(), playoutMode), 0);
    const std::vector<int16_t> speech = Vowel(150, 8000, 160 * 20, 5000);
    std::vector<int16_t> played;
    std::vector<int> modes;
    for (int k = 0; k < 20; ++k) {
      if (k != 12) {
        b.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Ulaw(speech, static_cast<size_t>(k) * 160, 160));
      }
      for (int h = 0; h < 2; ++h) {
        int16_t out[320];
        int16_t len = 0;
        EXPECT_EQ(VoxJbuf_RecOut(b.inst(), out, &len), 0);
        played.insert(played.end(), out, out + 80);
        modes.push_back(b.j()->sig.mode & 0xFF);
      }
    }
    EXPECT_EQ(std::count(modes.begin(), modes.end(), kJbufModeExpand), 0) << playoutMode;
    const int marks = static_cast<int>(std::count(played.begin(), played.end(), 1234));
    if (playoutMode == kJbufPlayoutOff) {
      // With playout off the decoder's own concealment fills the gap, for at least one 10 ms
      // block. In fax mode it must not be used at all, and the gap is filled by repetition.
      EXPECT_GE(marks, 80);
    } else {
      EXPECT_EQ(marks, 0);
      // Repetition: some 10 ms block equals the block before it.
      bool repeated = false;
      // Neighbouring blocks of this speech can't be equal by nature: at 150 Hz a period is 53.3
      // samples, so 80 samples are one and a half periods. The level limit of 100 keeps two silent
      // blocks from passing as a repetition.
      for (size_t at = 160; at + 80 <= played.size() && !repeated; at += 80)
        repeated = Rms(played.data() + at, 80) > 100 &&
                   std::equal(played.begin() + static_cast<long>(at), played.begin() + static_cast<long>(at + 80),
                              played.begin() + static_cast<long>(at - 80));
      EXPECT_TRUE(repeated);
    }
  }
}

// Counts set-ups and calls and reports every frame as passive. The state pointer given to
// SetVADInstance is the object itself, so it must stay alive as long as the buffer uses it.
struct FakeVad {
  int inits = 0;
  int calls = 0;
  static int Init(void* s) {
    static_cast<FakeVad*>(s)->inits++;
    return 0;
  }
  static int SetMode(void*, int) { return 0; }
  static int Process(void* s, int, int16_t*, int) {
    static_cast<FakeVad*>(s)->calls++;
    return 0;
  }
};

int16_t NoiseThenSpeech(void* state, const uint8_t* in, int16_t len, int16_t* out, int16_t* type) {
  int* count = static_cast<int*>(state);
  // The G.711 decoder writes type too, so the override has to follow it. The first call reports 2,
  // codec comfort noise, and later ones 1, speech, with the count kept in the decoder state.
  const int16_t n = VoxG711_DecodeU(nullptr, in, len, out, type);
  *type = (*count)++ < 1 ? 2 : 1;
  return n;
}

TEST(JbufOutput, PostDecodeVadRunsOnSpeechAndIsRestartedAfterCodecNoise) {
  Jbuf b;
  FakeVad vad;
  int count = 0;
  const JbufCodecDef def = Def(kJbufDecoderPcmu, 0, 8000, &count, NoiseThenSpeech);
  ASSERT_EQ(VoxJbuf_CodecDbAdd(b.inst(), &def), 0);
  ASSERT_EQ(VoxJbuf_SetVADInstance(b.inst(), &vad, FakeVad::Init, FakeVad::SetMode, FakeVad::Process), 0);
  EXPECT_EQ(vad.inits, 1);
  EXPECT_EQ(b.j()->sig.vad.enabled, 1);
  int16_t out[320];
  int16_t len = 0;
  // The first packet decodes as codec comfort noise: the VAD goes off.
  b.RecIn(0, 0, 0, std::vector<uint8_t>(160, 0x7F));
  VoxJbuf_RecOut(b.inst(), out, &len);
  EXPECT_EQ(b.j()->sig.vad.enabled, 0);
  EXPECT_EQ(vad.calls, 0);
  const int initsBefore = vad.inits;  // the new decoder's set-up initialised it too
  // No packet arrives for about 30 seconds. The VAD must still be off after these 2990 calls and
  // be set up once more within the next 20, so the wait is close to 3000 blocks of 10 ms.
  for (int i = 0; i < 2990; ++i) VoxJbuf_RecOut(b.inst(), out, &len);
  EXPECT_EQ(vad.inits, initsBefore);
  for (int i = 0; i < 20; ++i) VoxJbuf_RecOut(b.inst(), out, &len);
  EXPECT_EQ(vad.inits, initsBefore + 1);
  EXPECT_EQ(b.j()->sig.vad.enabled, 1);
  // Speech now goes through the VAD, which reports it passive.
  b.RecIn(0, 1, 3200 * 80, std::vector<uint8_t>(160, 0x20));
  VoxJbuf_RecOut(b.inst(), out, &len);
  VoxJbuf_RecOut(b.inst(), out, &len);
  EXPECT_GT(vad.calls, 0);
  int type = -1;
  EXPECT_EQ(VoxJbuf_GetSpeechOutputType(b.inst(), &type), 0);
  EXPECT_EQ(type, kJbufOutputVadPassive);
}

// ---------------------------------------------------------------------------
// Stereo.
// ---------------------------------------------------------------------------

struct Pair {
  // Two receivers that share one info record. Within a pair of calls the master has to run first:
  // it leaves its decision in info, and the slave reads it to do the same.
  Jbuf master, slave;
  JbufMasterSlaveInfo info{};
  std::vector<int16_t> left, right;
  Pair() {
    for (Jbuf* b : {&master, &slave}) {
      const JbufCodecDef pcmu = Def(kJbufDecoderPcmu, 0, 8000, nullptr, jbuf_test::DecodeU);
      EXPECT_EQ(VoxJbuf_CodecDbAdd(b->inst(), &pcmu), 0);
    }
  }
  void Out() {
    int16_t out[320];
    int16_t len = 0;
    EXPECT_EQ(VoxJbuf_RecOutMasterSlave(master.inst(), out, &len, &info, 1), 0);
    left.insert(left.end(), out, out + 80);
    EXPECT_EQ(VoxJbuf_RecOutMasterSlave(slave.inst(), out, &len, &info, 0), 0);
    right.insert(right.end(), out, out + 80);
  }
};

TEST(JbufStereo, PairStaysSampleAligned) {
  Pair p;
  const std::vector<int16_t> speechL = Vowel(150, 8000, 160 * 80, 6000);
  // The right channel has half the level, so the two sides could reach different decisions if each
  // judged its own signal.
  const std::vector<int16_t> speechR = Vowel(150, 8000, 160 * 80, 3000);
  for (int k = 0; k < 80; ++k) {
    // Every seventh packet is lost on both sides, so the pair has to stay aligned through
    // concealment and recovery as well.
    if (k % 7 != 3) {
      p.master.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Ulaw(speechL, static_cast<size_t>(k) * 160, 160));
      p.slave.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Ulaw(speechR, static_cast<size_t>(k) * 160, 160));
    }
    p.Out();
    p.Out();
    // endTimestamp belongs to the end of the speech buffer; subtracting the samples still unplayed
    // gives the timestamp at the play position. It must agree after every 20 ms, not just at the
    // end.
    ASSERT_EQ(p.master.j()->sig.endTimestamp - (p.master.j()->sig.end - p.master.j()->sig.current),
              p.slave.j()->sig.endTimestamp - (p.slave.j()->sig.end - p.slave.j()->sig.current))
        << k;
  }
  EXPECT_EQ(p.left.size(), p.right.size());
  // Says that accelerated minus inserted samples is the same on both sides, rearranged into sums
  // because the counters are unsigned.
  EXPECT_EQ(p.master.j()->sig.accelerateSamples + p.slave.j()->sig.preemptiveSamples,
            p.slave.j()->sig.accelerateSamples + p.master.j()->sig.preemptiveSamples);
}

TEST(JbufStereo, SlaveBehindSkipsToItsMaster) {
  Pair p;
  const std::vector<int16_t> speech = Vowel(150, 8000, 160 * 40, 6000);
  for (int k = 0; k < 30; ++k) {
    p.master.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Ulaw(speech, static_cast<size_t>(k) * 160, 160));
    p.slave.RecIn(0, static_cast<uint16_t>(k), static_cast<uint32_t>(k * 160), Ulaw(speech, static_cast<size_t>(k) * 160, 160));
    p.Out();
    p.Out();
  }
  // Put the slave 40 samples behind: it replays 40 samples unless it skips them.
  JbufSignal& s = p.slave.j()->sig;
  s.current -= 40;
  const int before = s.current;
  p.Out();
  // Both sides got identical packets, so once the slave has skipped its 40 extra samples the two
  // blocks must match sample for sample.
  EXPECT_EQ(std::vector<int16_t>(p.left.end() - 80, p.left.end()), std::vector<int16_t>(p.right.end() - 80, p.right.end()));
  EXPECT_GE(s.current, before + 40);
}

}  // namespace jbuf_signal_test
