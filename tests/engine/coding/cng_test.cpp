// Comfort-noise encoder and decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/coding/codecs/cng.h"
#include "engine/coding/coding_test_util.h"

namespace {

// Checks the comfort-noise codec by driving its encoder and decoder through their C handles and by
// reading the state fields behind them. Small owner structs create a handle and free it when the
// test ends. The encoder turns frames of 16-bit samples into a descriptor, one level byte followed
// by one byte per reflection coefficient; the decoder turns that descriptor into targets from
// which it generates noise. Both sides refuse work before their init call. The last test joins the
// two ends and compares level and colour.
struct Enc {
  CngEncInst* e = nullptr;
  // ASSERT macros return from the function and so cannot stand in a constructor; creation is
  // checked with EXPECT. Init is left to the tests because the order varies and one test needs the
  // uninitialised state.
  Enc() { EXPECT_EQ(VoxCng_CreateEnc(&e), 0); }
  ~Enc() { VoxCng_FreeEnc(e); }
};
// Initialised at once, unlike Enc, so a test that needs an uninitialised decoder creates the raw
// handle itself. Do not copy it: both copies would free the same handle.
struct Dec {
  CngDecInst* d = nullptr;
  Dec() {
    EXPECT_EQ(VoxCng_CreateDec(&d), 0);
    EXPECT_EQ(VoxCng_InitDec(d), 0);
  }
  ~Dec() { VoxCng_FreeDec(d); }
};

// Repeatable noise: the same seed gives the same samples. The top 24 bits of a wrapping 32-bit
// generator become a uniform value of unit variance (peak about 1.73), which then passes a
// one-pole low-pass. The filter also lowers the level: at lowpass 0.8 the variance falls to 0.2 /
// 1.8, so the result has about a third of rms.
std::vector<int16_t> Noise(int n, double rms, uint32_t seed, double lowpass) {
  std::vector<int16_t> v(static_cast<size_t>(n));
  double prev = 0;
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double u = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * std::sqrt(12.0);
    prev = lowpass * prev + (1 - lowpass) * u;
    v[i] = static_cast<int16_t>(std::lround(prev * rms));
  }
  return v;
}

// from must be below v.size(): an equal value gives 0 / 0, and a larger one wraps the unsigned
// count.
double Rms(const std::vector<int16_t>& v, size_t from = 0) {
  double s = 0;
  for (size_t i = from; i < v.size(); ++i) s += static_cast<double>(v[i]) * v[i];
  return std::sqrt(s / static_cast<double>(v.size() - from));
}

// The leading entries fall by 1 dB of energy per step (a factor of about 0.794), so entry 10 is a
// tenth of entry 0. The tail repeats 1, hence a check for non-increasing values instead of
// strictly falling ones.
TEST(Cng, LevelTable) {
  EXPECT_EQ(kVoxCngLevelTable[0], 1081109975);
  EXPECT_EQ(kVoxCngLevelTable[1], 858756178);
  EXPECT_EQ(kVoxCngLevelTable[2], 682134279);
  EXPECT_EQ(kVoxCngLevelTable[3], 541838517);
  EXPECT_EQ(kVoxCngLevelTable[10], 108110997);
  const int32_t tail[6] = {2, 1, 1, 1, 1, 1};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(kVoxCngLevelTable[88 + i], tail[i]);
  for (int i = 1; i < 94; ++i) EXPECT_LE(kVoxCngLevelTable[i], kVoxCngLevelTable[i - 1]);
}

TEST(Cng, SilenceGivesTheQuietestDescriptor) {
  for (int order : {8, 12}) {
    Enc enc;
    ASSERT_EQ(VoxCng_InitEnc(enc.e, 16000, 100, static_cast<int16_t>(order)), 0);
    std::vector<int16_t> zeros(160, 0);
    uint8_t sid[13];
    int16_t bytes = -1;
    EXPECT_EQ(VoxCng_Encode(enc.e, zeros.data(), 160, sid, &bytes, 1), order + 1);
    EXPECT_EQ(bytes, order + 1);
    // One past 93, the last table index checked above.
    EXPECT_EQ(sid[0], 94);
    // A zero coefficient has two byte forms: plain signed at order 12, offset by 127 at order 8.
    for (int j = 1; j <= order; ++j) EXPECT_EQ(sid[j], order == 12 ? 0 : 127) << j;
  }
}

TEST(Cng, CoefficientBytesBySignedAndOffsetForms) {
  for (int order : {12, 8}) {
    Enc enc;
    ASSERT_EQ(VoxCng_InitEnc(enc.e, 16000, 100, static_cast<int16_t>(order)), 0);
    // Smoothing a silent frame keeps 0.6 of the previous value: -27307 becomes -0.5.
    enc.e->reflCoefs[0] = -27307;
    // The 100 ms interval has already run out, so a descriptor is due although the last argument
    // does not force one.
    enc.e->msSinceSid = 100;
    std::vector<int16_t> zeros(160, 0);
    uint8_t sid[13];
    int16_t bytes = 0;
    ASSERT_EQ(VoxCng_Encode(enc.e, zeros.data(), 160, sid, &bytes, 0), order + 1);
    // -16384 / 256 is -64, sent as the signed byte 0xC0 or as -64 + 127 = 63.
    EXPECT_EQ(sid[1], order == 12 ? 0xC0 : 63);
  }
}

TEST(Cng, CoefficientsNearPlusOneKeepTheirSign) {
  // An alternating signal has a first reflection coefficient close to +1;
  // its byte must not wrap to the far end (-1) of the range.
  Enc enc;
  ASSERT_EQ(VoxCng_InitEnc(enc.e, 16000, 100, 1), 0);
  std::vector<int16_t> x(160);
  for (int i = 0; i < 160; ++i) x[i] = i % 2 ? -12000 : 12000;
  uint8_t sid[13];
  int16_t bytes = 0;
  ASSERT_EQ(VoxCng_Encode(enc.e, x.data(), 160, sid, &bytes, 1), 2);
  EXPECT_GT(enc.e->reflCoefs[0], 32639);  // would round to +128 / 256
  // The rounded value is limited to 127 before the offset is added: 127 + 127 = 254.
  EXPECT_EQ(sid[1], 254);

  // The same near the other end: a DC offset gives a coefficient close to -1
  // (it used to come out positive once windowing made |R[1]| exceed R[0]).
  Enc dc;
  ASSERT_EQ(VoxCng_InitEnc(dc.e, 16000, 100, 1), 0);
  std::vector<int16_t> offset(160);
  for (int i = 0; i < 160; ++i) offset[i] = static_cast<int16_t>(8000 + (i * 37 % 11) - 5);
  uint8_t dc_sid[2];
  ASSERT_EQ(VoxCng_Encode(dc.e, offset.data(), 160, dc_sid, &bytes, 1), 2);
  EXPECT_LT(dc.e->reflCoefs[0], -32000);
  // Below -32000 the coefficient rounds to -125 or less, and -125 + 127 = 2.
  EXPECT_LT(dc_sid[1], 5);
  Dec dec;
  ASSERT_EQ(VoxCng_UpdateSid(dec.d, sid, 2), 0);
  EXPECT_EQ(dec.d->targetReflCoefs[0], 127 << 8);
  // The decoder keeps a received top byte in range too.
  uint8_t top[2] = {30, 255};
  ASSERT_EQ(VoxCng_UpdateSid(dec.d, top, 2), 0);
  // 255 - 127 = 128, and 128 << 8 is 32768, one above the int16_t limit.
  EXPECT_EQ(dec.d->targetReflCoefs[0], 32767);
}

TEST(Cng, DescriptorPacing) {
  Enc enc;
  ASSERT_EQ(VoxCng_InitEnc(enc.e, 16000, 100, 8), 0);
  const std::vector<int16_t> noise = Noise(160, 1000, 1, 0.0);
  uint8_t sid[13];
  int16_t bytes = 0;
  // At 16 kHz 160 samples last 10 ms, so ten frames fill the 100 ms interval. The due check sees
  // the time before the current frame, which is why the eleventh call emits and the counter then
  // reads 10, that frame's own length.
  for (int frame = 1; frame <= 10; ++frame) {
    EXPECT_EQ(VoxCng_Encode(enc.e, noise.data(), 160, sid, &bytes, 0), 0) << frame;
    EXPECT_EQ(bytes, 0);
  }
  EXPECT_EQ(VoxCng_Encode(enc.e, noise.data(), 160, sid, &bytes, 0), 9);  // the eleventh
  EXPECT_EQ(enc.e->msSinceSid, 10);
  // A forced descriptor restarts the pacing.
  EXPECT_EQ(VoxCng_Encode(enc.e, noise.data(), 160, sid, &bytes, 1), 9);
  EXPECT_EQ(VoxCng_Encode(enc.e, noise.data(), 160, sid, &bytes, 0), 0);
}

TEST(Cng, EncoderErrors) {
  Enc enc;
  std::vector<int16_t> x(641, 0);
  uint8_t sid[13];
  int16_t bytes = 0;
  EXPECT_EQ(VoxCng_Encode(enc.e, x.data(), 160, sid, &bytes, 1), -1);
  EXPECT_EQ(VoxCng_GetErrorCodeEnc(enc.e), 6120);
  EXPECT_EQ(VoxCng_InitEnc(enc.e, 16000, 100, 13), -1);
  EXPECT_EQ(VoxCng_GetErrorCodeEnc(enc.e), 6130);
  EXPECT_EQ(VoxCng_InitEnc(enc.e, 16000, 100, 0), -1);
  ASSERT_EQ(VoxCng_InitEnc(enc.e, 16000, 100, 12), 0);
  // x really holds 641 samples, so the refusal comes from the 640-sample limit. The failed calls
  // leave the encoder usable, as the 640-sample call below shows.
  EXPECT_EQ(VoxCng_Encode(enc.e, x.data(), 641, sid, &bytes, 1), -1);
  EXPECT_EQ(VoxCng_GetErrorCodeEnc(enc.e), 6140);
  EXPECT_EQ(VoxCng_Encode(enc.e, x.data(), -5, sid, &bytes, 1), -1);
  EXPECT_EQ(VoxCng_Encode(enc.e, x.data(), 640, sid, &bytes, 1), 13);
  CngEncInst** none = nullptr;
  EXPECT_EQ(VoxCng_CreateEnc(none), -1);
}

TEST(Cng, DecoderDescriptorHandling) {
  Dec dec;
  uint8_t level_only[1] = {40};
  ASSERT_EQ(VoxCng_UpdateSid(dec.d, level_only, 1), 0);
  EXPECT_EQ(dec.d->order, 0);
  for (int j = 0; j < 12; ++j) EXPECT_EQ(dec.d->targetReflCoefs[j], 0);
  // The target is five eighths of the table entry: half of it, plus a quarter of that half.
  const int32_t h = kVoxCngLevelTable[40] >> 1;
  EXPECT_EQ(dec.d->targetEnergy, h + (h >> 2));

  // The order is the length minus one, here 2, with coefficients in offset form: 127 means zero
  // and 200 means 73. The level is limited in place, so the caller's buffer must be writable.
  uint8_t loud[3] = {120, 127, 200};
  ASSERT_EQ(VoxCng_UpdateSid(dec.d, loud, 3), 0);
  EXPECT_EQ(loud[0], 93);  // rewritten in the caller's buffer
  EXPECT_EQ(dec.d->order, 2);
  EXPECT_EQ(dec.d->targetReflCoefs[0], 0);
  EXPECT_EQ(dec.d->targetReflCoefs[1], 73 << 8);

  // Thirteen bytes mean order 12 and so the signed form: 0xC0 is -64, and -64 * 256 = -16384.
  uint8_t signed_form[13] = {30, 0xC0, 0x40};
  ASSERT_EQ(VoxCng_UpdateSid(dec.d, signed_form, 13), 0);
  EXPECT_EQ(dec.d->order, 12);
  EXPECT_EQ(dec.d->targetReflCoefs[0], -16384);
  EXPECT_EQ(dec.d->targetReflCoefs[1], 16384);

  uint8_t longer[20] = {30};
  ASSERT_EQ(VoxCng_UpdateSid(dec.d, longer, 20), 0);
  EXPECT_EQ(dec.d->order, 12);
  EXPECT_EQ(VoxCng_UpdateSid(dec.d, longer, 0), -1);  // no level byte to read

  CngDecInst* fresh = nullptr;
  ASSERT_EQ(VoxCng_CreateDec(&fresh), 0);
  EXPECT_EQ(VoxCng_UpdateSid(fresh, level_only, 1), -1);
  EXPECT_EQ(VoxCng_GetErrorCodeDec(fresh), 6220);
  VoxCng_FreeDec(fresh);

  std::vector<int16_t> out(641);
  EXPECT_EQ(VoxCng_Generate(dec.d, out.data(), 641, 0), -1);
  EXPECT_EQ(VoxCng_GetErrorCodeDec(dec.d), 6140);
}

// Noise described by the encoder and regenerated by the decoder keeps its
// level within a few dB and its colour (low-pass noise stays low-pass).
TEST(Cng, RoundTripKeepsLevelAndColour) {
  for (double rms : {300.0, 3000.0}) {
    for (double lowpass : {0.0, 0.8}) {
      Enc enc;
      Dec dec;
      ASSERT_EQ(VoxCng_InitEnc(enc.e, 16000, 100, 12), 0);
      const std::vector<int16_t> x = Noise(16000, rms, 42, lowpass);
      std::vector<int16_t> y;
      uint8_t sid[13];
      int16_t bytes = 0;
      int16_t out[160];
      for (int f = 0; f < 100; ++f) {
        // Forcing the first descriptor gives the decoder parameters before it generates anything.
        // Later ones follow the pacing; in between bytes is 0 and the decoder carries on from its
        // last descriptor.
        ASSERT_GE(VoxCng_Encode(enc.e, x.data() + 160 * f, 160, sid, &bytes, f == 0), 0);
        if (bytes > 0) {
          ASSERT_EQ(VoxCng_UpdateSid(dec.d, sid, bytes), 0);
        }
        ASSERT_EQ(VoxCng_Generate(dec.d, out, 160, f == 0), 0);
        y.insert(y.end(), out, out + 160);
      }
      // The first 20 frames (0.2 s) are left out so that the start-up does not weigh on the
      // comparison.
      const double in_db = 20 * std::log10(Rms(x, 3200));
      const double out_db = 20 * std::log10(Rms(y, 3200));
      EXPECT_NEAR(out_db, in_db, 4.0) << rms << " " << lowpass;
      // Colour: the normalised lag-1 correlation (0 for white noise).
      auto r1 = [](const std::vector<int16_t>& v) {
        double c0 = 0, c1 = 0;
        // Starts at 3201 so that v[i - 1] also lies in the measured part.
        for (size_t i = 3201; i < v.size(); ++i) {
          c0 += static_cast<double>(v[i]) * v[i];
          c1 += static_cast<double>(v[i]) * v[i - 1];
        }
        return c1 / c0;
      };
      EXPECT_NEAR(r1(y), r1(x), 0.15) << rms << " " << lowpass;
    }
  }
}

}  // namespace
