// iSAC analysis and parameter coding on signals made by outside programs:
// sox sawtooths of known period give their pitch lags; espeak-ng speech in
// several voices and rates, and sox noise, pass through the filter bank, the
// pitch and masking analyses and the parameter coders, with every limit
// kept and every coded parameter rebuilt identically by the decoder.
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/coding/coding_test_util.h"
#include "engine/coding/isac/entropy_coding.h"
#include "engine/coding/isac/filterbank.h"
#include "engine/coding/isac/lattice.h"
#include "engine/coding/isac/lpc_coding.h"
#include "engine/coding/isac/lpc_masking.h"
#include "engine/coding/isac/pitch_estimator.h"
#include "engine/coding/isac/transform.h"

namespace {

using namespace coding_test;

// The null input (-n) lets the effects string make the signal, and -D keeps sox from adding dither
// noise, so silence stays at exact zeros. Each call overwrites sox.raw in the directory; the
// samples are already in memory by then.
std::vector<int16_t> Sox(const TempDir& dir, int rate, const std::string& effects) {
  const std::string raw = dir.File("sox.raw");
  EXPECT_TRUE(RunBounded("sox -D -n -r " + std::to_string(rate) + " -c 1 -e signed -b 16 -L " + raw + " " + effects));
  return ReadPcm(raw);
}

// espeak-ng writes a WAV file at its own rate, so sox resamples it to the 16 kHz mono that
// RunPipeline cuts into 480-sample frames.
std::vector<int16_t> Speech(const TempDir& dir, const std::string& voice, int words_per_minute) {
  const std::string wav = dir.File("speech.wav");
  const std::string raw = dir.File("speech.raw");
  EXPECT_TRUE(RunBounded("espeak-ng -v " + voice + " -s " + std::to_string(words_per_minute) + " -w " + wav +
                         " \"Thank you for calling. Please leave a short message after the tone, and we will call "
                         "you back as soon as we can.\""));
  EXPECT_TRUE(RunBounded("sox -D " + wav + " -r 16000 -c 1 -e signed -b 16 -L " + raw));
  return ReadPcm(raw);
}

TEST(IsacAnalysisPeer, SawtoothsGiveTheirPeriod) {
  QORHS_NEED_PROGRAMS("sox");
  TempDir dir;
  // At 8 kHz these give periods of 125, 100, 80, 64, 50 and 40 samples, inside the 20 to 140 lag
  // range that RunPipeline checks.
  for (int frequency : {64, 80, 100, 125, 160, 200}) {
    const std::vector<int16_t> pcm = Sox(dir, 8000, "synth 1.2 sawtooth " + std::to_string(frequency) + " vol 0.5");
    ASSERT_GE(pcm.size(), 9600u);
    const double period = 8000.0 / frequency;
    IsacPitchAnalysisState state;
    VoxIsac_InitPitchAnalysis(&state);
    for (size_t f = 0; (f + 1) * 240 <= pcm.size(); ++f) {
      double in[240];
      for (int k = 0; k < 240; ++k) in[k] = pcm[f * 240 + static_cast<size_t>(k)];
      double out[264], lags[4], gains[4];
      VoxIsac_EstimatePitch(in, out, &state, lags, gains);
      // The first three frames (90 ms) still run through the estimator to build up its history;
      // only their lags go unchecked.
      if (f < 3) continue;
      for (double lag : lags) EXPECT_NEAR(lag, period, 1.0) << frequency << " Hz, frame " << f;
    }
  }
}

// All state that one signal carries from frame to frame. RunPipeline makes a new one for each
// signal, so no case inherits history from the case before it.
struct Pipeline {
  IsacSplitBandsState bank;
  IsacPitchAnalysisState pitch;
  IsacMaskingState masking;
  IsacTransformState transform;
  // The lattice memories hold order + 1 values: 13 for the order-12 low band, 7 for the order-6
  // high band.
  float loForward[13] = {}, loBackward[13] = {}, hiForward[7] = {}, hiBackward[7] = {};
  // The two upper bandwidths analyse different input lengths, so each keeps its own masking
  // history.
  IsacMaskingState ub12, ub16;
  double highHistory[480] = {};
  double lastUbVector[4] = {};
  Pipeline() {
    VoxIsac_InitMasking(&ub12);
    VoxIsac_InitMasking(&ub16);
    VoxIsac_InitPreFilterbank(&bank);
    VoxIsac_InitPitchAnalysis(&pitch);
    VoxIsac_InitMasking(&masking);
  }
};

// Checks six sets of order + 1 values, each a positive gain followed by the predictor
// coefficients. The step-down recursion turns the coefficients back into reflection coefficients;
// the synthesis filter is stable exactly when all of these lie inside (-1, 1). For order 2 with
// -1.5 and 0.7, r is 0.7, then a[1] becomes -1.5 * 0.3 / 0.51 = -0.88, so the set passes.
void ExpectStableSets(const double* sets, int order) {
  for (int s = 0; s < 6; ++s) {
    ASSERT_TRUE(std::isfinite(sets[(order + 1) * s]));
    EXPECT_GT(sets[(order + 1) * s], 0.0);
    // The gain's slot is replaced by the polynomial's leading 1.
    std::vector<double> a(order + 1, 1.0);
    for (int n = 1; n <= order; ++n) a[n] = sets[(order + 1) * s + n];
    for (int m = order; m >= 1; --m) {
      const double r = a[m];
      // This must hold before the division below, since |r| = 1 would make 1 - r * r zero. A
      // failure ends only this helper, and RunPipeline goes on.
      ASSERT_LT(std::fabs(r), 1.0);
      // a[i] and a[m - i] each need the other's old value, so the update reads from a copy.
      std::vector<double> prev(a);
      for (int i = 1; i < m; ++i) a[i] = (prev[i] - r * prev[m - i]) / (1.0 - r * r);
    }
  }
}

// One signal through the analyses and the coders; returns the frames whose
// spectrum fitted the payload in `coded`.
void RunPipeline(const std::vector<int16_t>& pcm, int* coded) {
  auto p = std::make_unique<Pipeline>();
  *coded = 0;
  int total_moved = 0;
  // A frame is 480 samples, 30 ms at 16 kHz; a shorter tail is dropped.
  for (size_t f = 0; (f + 1) * 480 <= pcm.size(); ++f) {
    float in[480];
    for (int k = 0; k < 480; ++k) in[k] = pcm[f * 480 + static_cast<size_t>(k)];
    float low[240], high[240];
    double low_causal[240], high_causal[240];
    VoxIsac_SplitBands(in, low, high, low_causal, high_causal, &p->bank);
    double filtered[264], lags[4], gains[4];
    VoxIsac_EstimatePitch(low_causal, filtered, &p->pitch, lags, gains);
    // The half-band runs at 8 kHz, so lags of 20 to 140 samples mean pitches from 400 Hz down to
    // about 57 Hz.
    for (int k = 0; k < 4; ++k) {
      EXPECT_GE(gains[k], 0.0);
      EXPECT_LE(gains[k], 0.45);
      EXPECT_GE(lags[k], 20.0);
      EXPECT_LE(lags[k], 140.0);
    }
    int16_t q12[4];
    // Gains go to the coder in Q12: the largest, 0.45, becomes 1843.
    for (int k = 0; k < 4; ++k) q12[k] = static_cast<int16_t>(std::lround(4096.0 * gains[k]));
    double lo[78], hi[42];
    VoxIsac_LpcAnalysisLb(filtered, high_causal, &p->masking, 20.0, q12, lo, hi);
    ExpectStableSets(lo, 12);
    ExpectStableSets(hi, 6);

    // Whitened half-bands to the spectrum.
    float lo_in[240], hi_in[240];
    for (int k = 0; k < 240; ++k) {
      // Only the first 240 of the 264 filtered samples belong to this frame's lattice input.
      lo_in[k] = static_cast<float>(filtered[k]);
      hi_in[k] = static_cast<float>(high_causal[k]);
    }
    double lo_white[240], hi_white[240];
    VoxIsac_LatticeAnalysisFilter(12, p->loForward, p->loBackward, lo_in, lo, lo_white);
    VoxIsac_LatticeAnalysisFilter(6, p->hiForward, p->hiBackward, hi_in, hi, hi_white);
    int16_t re[240], im[240];
    VoxIsac_Time2Spec(lo_white, hi_white, re, im, &p->transform);

    // Pitch parameters and the spectrum in one payload, decoded back. A
    // spectrum too large for the payload is halved and coded again, as the
    // band encoders do.
    IsacSavedFrameData saved;
    std::memset(&saved, 0, sizeof(saved));
    IsacBitstream e;
    int16_t dither[480];
    // Taken before the coder quantises q12, and handed unchanged to both EncodeSpec and
    // DecodeSpec, which need the same value to use the same spectrum model.
    const int16_t average = static_cast<int16_t>((q12[0] + q12[1] + q12[2] + q12[3]) / 4);
    const double original_lags[4] = {lags[0], lags[1], lags[2], lags[3]};
    const int16_t original_gains[4] = {q12[0], q12[1], q12[2], q12[3]};
    double lo_coded[78], hi_coded[42];
    int result = -1;
    // Eight attempts allow seven halvings, a factor of 128. The halvings build up in re and im, so
    // the comparison after decoding uses the spectrum that was really coded.
    for (int attempt = 0; attempt < 8 && result != 0; ++attempt) {
      if (attempt > 0) {
        for (int k = 0; k < 240; ++k) {
          re[k] = static_cast<int16_t>(re[k] / 2);
          im[k] = static_cast<int16_t>(im[k] / 2);
        }
      }
      // The pitch coders write quantised values back into these arrays, so each attempt starts
      // again from the analysis results.
      std::memcpy(lags, original_lags, sizeof(lags));
      std::memcpy(q12, original_gains, sizeof(q12));
      VoxIsac_ResetBitstream(&e);
      EXPECT_EQ(VoxIsac_EncodePitchGain(q12, &e, &saved), 0);
      EXPECT_EQ(VoxIsac_EncodePitchLag(lags, q12, &e, &saved), 0);
      // The LPC coders also work in place. Coding copies keeps lo and hi intact for another
      // attempt and leaves the quantised sets to compare with the decoder's.
      std::memcpy(lo_coded, lo, sizeof(lo));
      std::memcpy(hi_coded, hi, sizeof(hi));
      EXPECT_EQ(VoxIsac_EncodeLpcLb(lo_coded, hi_coded, &e, &saved), 0);
      EXPECT_EQ(VoxIsac_EncodeLpcGainLb(lo_coded, hi_coded, &e, &saved), 0);
      // The dither is seeded from the range coder's width, so it must be taken after the
      // parameters are coded and before EncodeSpec changes the width. A decoder that has read the
      // same parameters arrives at the same seed.
      VoxIsac_DitherUb(dither, e.width);
      result = VoxIsac_EncodeSpec(re, im, average, kIsacSpectrumUpper16, &e);
      EXPECT_TRUE(result == 0 || result == kIsacErrBufferFull);
    }
    // A frame that never fits is not counted, and the upper-band step below, with its history, is
    // passed over too.
    if (result != 0) continue;
    const int bytes = VoxIsac_TerminateBitstream(&e);
    ASSERT_GT(bytes, 0);
    IsacBitstream d;
    VoxIsac_LoadPayload(&d, e.buffer, bytes);
    int16_t dg[4];
    double dl[4];
    // Decoding has to follow the coding order, as each symbol depends on the range coder's state
    // after the one before; the lags also need the decoded gains.
    ASSERT_EQ(VoxIsac_DecodePitchGain(&d, dg), 0);
    ASSERT_EQ(VoxIsac_DecodePitchLag(&d, dg, dl), 0);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(dg[k], q12[k]);
      EXPECT_EQ(dl[k], lags[k]);
    }
    double dlo[78], dhi[42];
    ASSERT_EQ(VoxIsac_DecodeLpc(&d, dlo, dhi), 0);
    for (int k = 0; k < 78; ++k) ASSERT_EQ(dlo[k], lo_coded[k]);
    for (int k = 0; k < 42; ++k) ASSERT_EQ(dhi[k], hi_coded[k]);
    double real[240], imag[240];
    ASSERT_GT(VoxIsac_DecodeSpec(&d, average, kIsacSpectrumUpper16, real, imag), 0);
    // The dithered quantised values come back exactly (coded order j, j,
    // 239 - j, 239 - j), except values beyond the envelope model's reach,
    // which the coder moves towards zero by whole steps; both sides then
    // hold the moved value.
    int moved = 0;
    for (int j = 0; j < 120; ++j) {
      const int pos[4] = {j, j, 239 - j, 239 - j};
      for (int k = 0; k < 4; ++k) {
        // Odd k picks the imaginary part: j = 5 compares re[5], im[5], re[234] and im[234] with
        // dither values 20 to 23.
        const int16_t x = (k & 1) ? im[pos[k]] : re[pos[k]];
        const int16_t d16 = dither[4 * j + k];
        // Adding 64 and clearing the low seven bits rounds x plus dither to the nearest multiple
        // of 128. With x = 300 and dither 10, t is 374, which becomes 256; taking off the dither
        // gives 246, or 1.921875 after the division.
        const int16_t t = static_cast<int16_t>(x + d16 + 64);
        const double expected = static_cast<int16_t>(static_cast<int16_t>(t & 0xFF80) - d16) / 128.0;
        const double got = (k & 1) ? imag[pos[k]] : real[pos[k]];
        // Expected values are multiples of 1/128, which a double holds exactly, so no tolerance is
        // needed.
        if (got == expected) continue;
        ++moved;
        const double step = expected - got;
        EXPECT_EQ(step, std::round(step));
        EXPECT_LT(std::fabs(got), std::fabs(expected));
        EXPECT_GE(got * expected, 0.0);
      }
    }
    // Each coded frame adds 480 / 20 = 24 to the number of moved values allowed at the end. With
    // no coded frame the limit is 0 and the check fails.
    total_moved += moved;
    ++*coded;

    // Upper-band LPC at both bandwidths, on the 4-8 kHz half-band (the last
    // two frames for bandwidth 16).
    std::memmove(p->highHistory, p->highHistory + 240, sizeof(double) * 240);
    std::memcpy(p->highHistory + 240, high_causal, sizeof(double) * 240);
    for (int16_t bandwidth : {int16_t{12}, int16_t{16}}) {
      IsacMaskingState& ub = bandwidth == 12 ? p->ub12 : p->ub16;
      double c[12], corr[12][kIsacUbCorrLags], scales[2];
      const double* x = bandwidth == 12 ? high_causal : p->highHistory;
      ASSERT_EQ(VoxIsac_LpcAnalysisUb(x, &ub, c, corr, scales, bandwidth), 0);
      // Each vector has four values: bandwidth 12 fills 8 of v, bandwidth 16 fills 12 plus the 4
      // carried over, which is all 16.
      const int vectors = bandwidth == 12 ? 2 : 3;
      // Bandwidth 16 codes 4 vectors: the previous frame's last one first.
      double v[16];
      double* prev = bandwidth == 12 ? nullptr : p->lastUbVector;
      int n = 0;
      if (prev != nullptr) {
        for (int k = 0; k < 4; ++k) v[n++] = prev[k];
      }
      for (int k = 0; k < 4 * vectors; ++k) v[n++] = c[k];
      // This must come after the old vector has been copied into v. It keeps the third new vector
      // as analysed, before any quantising; the first frame starts from zeros.
      if (prev != nullptr) std::memcpy(prev, c + 8, sizeof(double) * 4);
      const int sets_count = bandwidth == 12 ? 6 : 13;
      double sets[65];
      std::vector<double> raw(5 * 13, 0.0);
      int32_t shape[16];
      IsacBitstream ue;
      VoxIsac_ResetBitstream(&ue);
      ASSERT_EQ(VoxIsac_EncodeLpcUb(v, &ue, sets, bandwidth, shape), 0);
      const int gain_count = bandwidth == 12 ? 6 : 12;
      // Bandwidth 16 has 13 sets but 12 gains, so set 0 gets none and gain i belongs to set i + 1.
      const int first = bandwidth == 12 ? 0 : 1;
      // The gain analysis is given plain polynomials with a leading 1, so slot 0 of each set is
      // not copied from sets.
      for (int i = 0; i < sets_count; ++i) raw[5 * i] = 1.0;
      for (int i = 0; i < sets_count; ++i)
        for (int k = 1; k <= 4; ++k) raw[5 * i + k] = sets[5 * i + k];
      double gains[12];
      VoxIsac_LpcGainUb(20.0, raw.data() + 5 * first, gain_count, gains, corr, scales);
      int32_t gi[6];
      // One call codes six gains and writes the quantised values back, which is what the decoded
      // gains are compared with below. Bandwidth 16 needs a second call for the other six.
      ASSERT_EQ(VoxIsac_EncodeLpcGainUb(gains, &ue, gi), 0);
      if (bandwidth == 16) {
        ASSERT_EQ(VoxIsac_EncodeLpcGainUb(gains + 6, &ue, gi), 0);
      }
      const int ub_bytes = VoxIsac_TerminateBitstream(&ue);
      ASSERT_GT(ub_bytes, 0);
      IsacBitstream ud;
      VoxIsac_LoadPayload(&ud, ue.buffer, ub_bytes);
      double decoded[65];
      ASSERT_EQ(VoxIsac_DecodeInterpolLpcUb(&ud, decoded, bandwidth), 0);
      for (int i = 0; i < sets_count; ++i)
        for (int k = 1; k <= 4; ++k) ASSERT_EQ(decoded[5 * i + k], sets[5 * i + k]);
      for (int i = 0; i < gain_count; ++i) ASSERT_DOUBLE_EQ(decoded[5 * (first + i)], gains[i]);
    }
  }
  // Moved values stay few: under one in twenty of those coded (speech peaks
  // reach past the sixth-order envelope's widest model).
  EXPECT_LT(total_moved, *coded * 480 / 20);
  printf("frames %zu, coded %d, values moved %d\n", pcm.size() / 480, *coded, total_moved);
}

TEST(IsacAnalysisPeer, SpeechAndNoiseThroughAnalysisAndCoding) {
  QORHS_NEED_PROGRAMS("sox", "espeak-ng");
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<int16_t> pcm;
  };
  std::vector<Case> cases;
  cases.push_back({"en slow", Speech(dir, "en", 120)});
  cases.push_back({"en-us fast", Speech(dir, "en-us", 220)});
  cases.push_back({"de", Speech(dir, "de", 160)});
  // Speech driven eight times into full-scale clipping.
  std::vector<int16_t> clipped = cases[0].pcm;
  // The product is computed as int, so 8 * 5000 = 40000 is cut to 32767 instead of wrapping in 16
  // bits.
  for (int16_t& v : clipped) v = static_cast<int16_t>(std::max(-32768, std::min(32767, 8 * v)));
  cases.push_back({"clipped speech", clipped});
  cases.push_back({"white noise", Sox(dir, 16000, "synth 2 whitenoise vol 0.01")});
  cases.push_back({"pink noise", Sox(dir, 16000, "synth 2 pinknoise vol 0.05")});
  cases.push_back({"silence", Sox(dir, 16000, "trim 0 1")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Half a second at 16 kHz, enough for at least 16 whole frames.
    ASSERT_GT(c.pcm.size(), 8000u);
    int coded = 0;
    RunPipeline(c.pcm, &coded);
    // Without a coded frame none of the decoder comparisons would have run.
    EXPECT_GT(coded, 0);
  }
}

}  // namespace
