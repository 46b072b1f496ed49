// iSAC LPC coding: the polynomial, reflection and LAR conversions, lower-
// and upper-band round trips that leave encoder and decoder with identical
// sets, the model number check, index clamping and the interpolation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/coding/isac/lpc_coding.h"
#include "engine/coding/isac/lpc_masking.h"
#include "engine/coding/isac/lpc_tables.h"

namespace isac_lpc_coding_test {

// Runs LPC sets through conversion, coding and decoding, and checks that both ends hold the same
// numbers. Encoder supplies an empty bitstream, the encode calls append symbols to it, and Decoder
// closes it and loads its bytes into a new stream for reading. Symbols must be read in the order
// written, shape before gains. The encoders replace the caller's values with the rebuilt ones,
// which is why decoded sets can be compared exactly. Signal and Analysed supply sets that come
// from a real analysis instead of arbitrary numbers.
IsacBitstream Encoder() {
  IsacBitstream s;
  VoxIsac_ResetBitstream(&s);
  return s;
}

// Terminating the encoder fixes the byte count, so every symbol has to be written before this
// call.
IsacBitstream Decoder(IsacBitstream* encoder) {
  const int bytes = VoxIsac_TerminateBitstream(encoder);
  EXPECT_GT(bytes, 0);
  IsacBitstream d;
  VoxIsac_LoadPayload(&d, encoder->buffer, bytes);
  return d;
}

// The tone is in radians per sample. The seed fixes the noise, so the same arguments give the same
// signal.
std::vector<double> Signal(unsigned seed, double tone) {
  std::mt19937 g(seed);
  std::normal_distribution<double> n(0.0, 300.0);
  std::vector<double> v(264 * 4);
  for (size_t k = 0; k < v.size(); ++k) v[k] = 3000.0 * std::sin(tone * static_cast<double>(k)) + n(g);
  return v;
}

// Analysed sets of one block after a few frames of the signal.
void Analysed(unsigned seed, double tone, double* lo, double* hi) {
  IsacMaskingState s;
  VoxIsac_InitMasking(&s);
  const std::vector<double> x = Signal(seed, tone);
  const int16_t pitch[4] = {600, 700, 800, 900};
  // Each frame starts 240 samples after the last and continues from the same masking state. All
  // three write to lo and hi, so the caller receives the sets of the third frame.
  for (int f = 0; f < 3; ++f) VoxIsac_LpcAnalysisLb(x.data() + 240 * f, x.data() + 240 * f, &s, 20.0, pitch, lo, hi);
}

TEST(IsacLpcCoding, ReflectionConversionsRoundTrip) {
  const double rc[6] = {-0.9, 0.7, -0.5, 0.3, 0.1, -0.05};
  double a[7];
  VoxIsac_Rc2Poly(rc, 6, a);
  EXPECT_EQ(a[0], 1.0);
  double copy[7];
  // The way back works on a copy, which keeps a intact for the last comparison.
  std::memcpy(copy, a, sizeof(a));
  double back[6];
  VoxIsac_Poly2Rc(copy, 6, back);
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(back[k], rc[k], 1e-12);
  double again[7];
  VoxIsac_Rc2Poly(back, 6, again);
  for (int k = 0; k <= 6; ++k) EXPECT_NEAR(again[k], a[k], 1e-12);
  // Worked second order: rc (0.5, 0.25) gives 1 + 0.625 z^-1 + 0.25 z^-2.
  const double two[2] = {0.5, 0.25};
  VoxIsac_Rc2Poly(two, 2, a);
  EXPECT_DOUBLE_EQ(a[1], 0.625);
  EXPECT_DOUBLE_EQ(a[2], 0.25);
}

TEST(IsacLpcCoding, LarConversionsRoundTrip) {
  double lo[78];
  double hi[42];
  Analysed(1, 0.2, lo, hi);
  double lars[120];
  // Six lower sets of 13 and six upper sets of 7 make 120 values. The gains lead each group and
  // pass through unchanged, as the next two checks show.
  VoxIsac_Poly2Lar(lo, 12, hi, 6, 6, lars);
  EXPECT_EQ(lars[0], lo[0]);
  EXPECT_EQ(lars[1], hi[0]);
  double lo2[78];
  double hi2[42];
  VoxIsac_Lar2Poly(lars, lo2, 12, hi2, 6, 6);
  // The limit is absolute near zero and relative for large values, because gains and coefficients
  // differ widely in size.
  for (int k = 0; k < 78; ++k) EXPECT_NEAR(lo2[k], lo[k], 1e-9 * (1.0 + std::fabs(lo[k])));
  for (int k = 0; k < 42; ++k) EXPECT_NEAR(hi2[k], hi[k], 1e-9 * (1.0 + std::fabs(hi[k])));
}

TEST(IsacLpcCoding, LowerBandRoundTripGivesIdenticalSets) {
  for (unsigned seed = 1; seed <= 6; ++seed) {
    double lo[78];
    double hi[42];
    Analysed(seed, 0.05 * seed, lo, hi);
    IsacSavedFrameData saved;
    std::memset(&saved, 0, sizeof(saved));
    // The start index alternates between 0 and 1 to exercise both halves of the saved arrays. With
    // seed 3 the block is 1, so its coefficients start at 78 and its gain indices at 12.
    saved.startIndex = seed % 2;
    IsacBitstream e = Encoder();
    // Shape goes first, then gains, and each call overwrites lo and hi with what the decoder will
    // rebuild.
    ASSERT_EQ(VoxIsac_EncodeLpcLb(lo, hi, &e, &saved), 0);
    ASSERT_EQ(VoxIsac_EncodeLpcGainLb(lo, hi, &e, &saved), 0);
    const int block = static_cast<int>(seed % 2);
    // Saved sets are the rebuilt shape (taken before the gains are replaced).
    for (int k = 0; k < 6; ++k) EXPECT_EQ(saved.lpcCoeffsLow[78 * block + 13 * k + 5], lo[13 * k + 5]);
    int32_t transcoded[12];
    IsacBitstream d = Decoder(&e);
    double dlo[78];
    double dhi[42];
    ASSERT_EQ(VoxIsac_DecodeLpc(&d, dlo, dhi), 0);
    // Equality is exact: encoder and decoder must rebuild from the indices with the same
    // arithmetic, as any difference would let the two ends drift apart.
    for (int k = 0; k < 78; ++k) EXPECT_EQ(dlo[k], lo[k]) << k;
    for (int k = 0; k < 42; ++k) EXPECT_EQ(dhi[k], hi[k]) << k;
    // The rebuilt gains quantise to the indices that were sent.
    VoxIsac_TranscodeLpcCoef(lo, hi, transcoded);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(transcoded[i], saved.lpcGainIndex[12 * block + i]) << i;
  }
}

TEST(IsacLpcCoding, ModelNumbersOtherThanZeroFail) {
  // Four bounds describe three symbols, 0 to 2. The test codes 1 or 2 by hand as the only symbol,
  // and the decoder must refuse it with the model error.
  static const uint16_t kModel[4] = {0, 15434, 37548, 65535};
  for (int32_t model : {1, 2}) {
    IsacBitstream e = Encoder();
    const uint16_t* tables[1] = {kModel};
    ASSERT_EQ(VoxIsac_ArithEncodeCdf(&e, &model, tables, 1), 0);
    IsacBitstream d = Decoder(&e);
    double lars[120];
    EXPECT_EQ(VoxIsac_DecodeLpcCoef(&d, lars), kIsacErrLpcModel);
    // The first decode has moved d along, so the second entry point gets a freshly loaded stream.
    IsacBitstream d2 = Decoder(&e);
    double lo[78];
    double hi[42];
    EXPECT_EQ(VoxIsac_DecodeLpc(&d2, lo, hi), kIsacErrLpcModel);
  }
}

TEST(IsacLpcCoding, FarValuesClampToTheEndLevels) {
  double lo[78];
  double hi[42];
  Analysed(3, 0.3, lo, hi);
  for (int k = 0; k < 6; ++k) {
    // Slots 13 * k and 7 * k hold the gains, which are pushed far below the range of the
    // quantiser.
    lo[13 * k] = 1e-30;
    hi[7 * k] = 1e-30;
  }
  int32_t index[12];
  VoxIsac_TranscodeLpcCoef(lo, hi, index);
  // The mean row of both halves runs far below its range: index 0.
  EXPECT_EQ(index[11], 0);
  IsacSavedFrameData saved;
  std::memset(&saved, 0, sizeof(saved));
  IsacBitstream e = Encoder();
  ASSERT_EQ(VoxIsac_EncodeLpcGainLb(lo, hi, &e, &saved), 0);
  EXPECT_EQ(saved.lpcGainIndex[11], 0);
  // Even after clamping, the rebuilt gains must be finite and above zero.
  for (int k = 0; k < 6; ++k) EXPECT_TRUE(std::isfinite(lo[13 * k]) && lo[13 * k] > 0.0);
}

TEST(IsacLpcCoding, TablesKeepTheirGivenValues) {
  EXPECT_EQ(kIsacLpcShapeMeans[0], -0.91232981);
  EXPECT_EQ(kIsacLpcShapeMeans[1], 0.26258634);
  EXPECT_EQ(kIsacLpcShapeMeans[2], -0.33716701);
  EXPECT_EQ(kIsacLpcShapeLeft[0][0], 0.98889721);
  EXPECT_EQ(kIsacLpcShapeRight[0][5], -0.16312057);
  EXPECT_EQ(kIsacLpcGainRight[0][0], 0.14572837);
  int singles = 0;
  int largest = 0;
  for (int i = 0; i < 108; ++i) {
    // Column 1 holds a coefficient's highest index, so 0 means a single level that leaves no
    // choice.
    singles += kIsacLpcShapeQuant[i][1] == 0;
    largest = std::max<int>(largest, kIsacLpcShapeQuant[i][1]);
    if (i > 0) {
      // Column 2 is a running start. A highest index of n takes n + 1 entries, so the next row
      // starts n + 1 later.
      EXPECT_EQ(kIsacLpcShapeQuant[i][2], kIsacLpcShapeQuant[i - 1][2] + kIsacLpcShapeQuant[i - 1][1] + 1);
    }
    // The bounds run from 0 to 65535 and must rise at every step, since a flat step would leave a
    // symbol with no probability and no way to code it. A highest index of 3 has five bounds, the
    // last at cdf[4].
    const uint16_t* cdf = kIsacLpcShapeCdf[i];
    EXPECT_EQ(cdf[0], 0);
    EXPECT_EQ(cdf[kIsacLpcShapeQuant[i][1] + 1], 65535);
    for (int k = 0; k <= kIsacLpcShapeQuant[i][1]; ++k) EXPECT_LT(cdf[k], cdf[k + 1]);
  }
  EXPECT_EQ(singles, 29);
  EXPECT_EQ(largest, 49);
  EXPECT_EQ(kIsacLpcShapeQuant[107][2], 528);
  // Orthonormal rows where the transform is complete (to the precision of
  // the given first rows).
  for (int r = 0; r < 6; ++r)
    for (int s = 0; s < 6; ++s) {
      // Rows that give 1 with themselves and 0 with each other are orthonormal, so the transpose
      // undoes the transform.
      double dot = 0.0;
      double gdot = 0.0;
      for (int n = 0; n < 6; ++n) {
        dot += kIsacLpcShapeRight[r][n] * kIsacLpcShapeRight[s][n];
        gdot += kIsacLpcGainRight[r][n] * kIsacLpcGainRight[s][n];
      }
      EXPECT_NEAR(dot, r == s ? 1.0 : 0.0, 1e-4);
      EXPECT_NEAR(gdot, r == s ? 1.0 : 0.0, 1e-4);
    }
}

TEST(IsacLpcCoding, UpperBandRoundTripGivesIdenticalSets) {
  for (int16_t bandwidth : {int16_t{12}, int16_t{16}}) {
    IsacMaskingState s;
    VoxIsac_InitMasking(&s);
    const std::vector<double> x = Signal(7, 0.4);
    double coefficients[12];
    double corr[12][kIsacUbCorrLags];
    double scales[2];
    ASSERT_EQ(VoxIsac_LpcAnalysisUb(x.data(), &s, coefficients, corr, scales, bandwidth), 0);
    // A bandwidth of 12 codes two vectors of four coefficients, and 16 codes four.
    const int vectors = bandwidth == 12 ? 2 : 4;
    double v[16];
    // The vectors for bandwidth 16 need 16 values but the array holds 12, so the index wraps and
    // v[12] takes coefficient 0 again.
    for (int k = 0; k < 4 * vectors; ++k) v[k] = coefficients[k % 12];
    // Neighbouring segments share their border set: three segments of four steps give 13 sets at
    // bandwidth 16, while the single segment at 12 gives 6.
    const int count = bandwidth == 12 ? 6 : 13;
    // The two buffers start with different fill values, -7 here and -9 for the decoder, so a
    // coefficient slot that either side failed to write would not compare equal.
    std::vector<double> sets(5 * 13, -7.0);
    int32_t shape[16];
    IsacBitstream e = Encoder();
    ASSERT_EQ(VoxIsac_EncodeLpcUb(v, &e, sets.data(), bandwidth, shape), 0);
    double gains[12];
    for (int k = 0; k < 12; ++k) gains[k] = 0.01 * (k + 1);
    int32_t gi[6];
    ASSERT_EQ(VoxIsac_EncodeLpcGainUb(gains, &e, gi), 0);
    // Gains are coded in groups of six, and bandwidth 16 carries two groups. The decoder expects
    // both after the shape.
    if (bandwidth == 16) {
      ASSERT_EQ(VoxIsac_EncodeLpcGainUb(gains + 6, &e, gi), 0);
    }
    IsacBitstream d = Decoder(&e);
    std::vector<double> decoded(5 * 13, -9.0);
    ASSERT_EQ(VoxIsac_DecodeInterpolLpcUb(&d, decoded.data(), bandwidth), 0);
    // Slot 0 of each set of five is the gain, which is checked separately below.
    for (int i = 0; i < count; ++i)
      for (int n = 1; n <= 4; ++n) EXPECT_EQ(decoded[5 * i + n], sets[5 * i + n]) << i << "/" << n;
    // Bandwidth 16 has 13 sets but 12 gains, and these belong to sets 1 to 12.
    const int first = bandwidth == 12 ? 0 : 1;
    for (int i = 0; i < (bandwidth == 12 ? 6 : 12); ++i) EXPECT_DOUBLE_EQ(decoded[5 * (first + i)], gains[i]);
    // The rebuilt vectors are the interpolation's end sets.
    for (int n = 0; n < 4; ++n) {
      EXPECT_NEAR(sets[1 + n], v[n], 1e-12);
      EXPECT_NEAR(sets[5 * (count - 1) + 1 + n], v[4 * (vectors - 1) + n], 1e-12);
    }
  }
  double v[8] = {};
  double sets[30];
  int32_t shape[8];
  IsacBitstream e = Encoder();
  // A bandwidth other than 12 or 16, here 8, is refused.
  EXPECT_EQ(VoxIsac_EncodeLpcUb(v, &e, sets, 8, shape), -1);
}

TEST(IsacLpcCoding, InterpolationSharesBoundaries) {
  const double a[4] = {0.1, -0.2, 0.3, -0.4};
  const double b[4] = {0.5, 0.2, -0.1, 0.0};
  double sets[5 * 6];
  VoxIsac_Lar2PolyInterpolUb(a, b, sets, 6);
  // Set 0 is a's polynomial, set 5 b's.
  double rc[4];
  double poly[5];
  // This inverts the log area ratio ln((1 + r) / (1 - r)) and keeps r between -1 and 1. For 0.5 it
  // gives about 0.245, and for 0 it gives 0.
  for (int e = 0; e < 4; ++e) rc[e] = (std::exp(b[e]) - 1.0) / (std::exp(b[e]) + 1.0);
  VoxIsac_Rc2Poly(rc, 4, poly);
  for (int e = 1; e <= 4; ++e) EXPECT_NEAR(sets[25 + e], poly[e], 1e-12);
}

TEST(IsacLpcCoding, DecodersMeetRandomBytes) {
  std::mt19937 g(9);
  for (int trial = 0; trial < 300; ++trial) {
    uint8_t bytes[200];
    for (auto& b : bytes) b = static_cast<uint8_t>(g());
    // Lengths run from 0 to 199, so empty and cut-off payloads occur too. The fixed seed makes a
    // failing trial repeatable.
    const int length = static_cast<int>(g() % 200);
    IsacBitstream d;
    VoxIsac_LoadPayload(&d, bytes, length);
    double lo[78];
    double hi[42];
    const int r = VoxIsac_DecodeLpc(&d, lo, hi);
    // Random bytes may happen to decode, so success is accepted along with the two decoding
    // errors; any other code fails the test.
    EXPECT_TRUE(r == 0 || r == kIsacErrDecodeLpc || r == kIsacErrLpcModel) << r;
    for (int16_t bw : {int16_t{12}, int16_t{16}}) {
      // The payload is loaded again for each decoder, because the one before has consumed part of
      // the stream.
      VoxIsac_LoadPayload(&d, bytes, length);
      double sets[65];
      const int u = VoxIsac_DecodeInterpolLpcUb(&d, sets, bw);
      EXPECT_TRUE(u == 0 || u == kIsacErrDecodeLpc);
    }
  }
}

// Storing a group of upper-band gains writes the same symbols as encoding
// it, and leaves the caller's gains as they were.
TEST(IsacLpcCoding, StoredGainsCodeLikeEncodedOnes) {
  const double gains[6] = {0.004, 0.03, 0.2, 0.9, 0.05, 0.011};
  double encoded[6];
  std::memcpy(encoded, gains, sizeof(gains));
  IsacBitstream a = Encoder();
  int32_t indices[6];
  ASSERT_EQ(VoxIsac_EncodeLpcGainUb(encoded, &a, indices), 0);
  double stored[6];
  std::memcpy(stored, gains, sizeof(gains));
  IsacBitstream b = Encoder();
  ASSERT_EQ(VoxIsac_StoreLpcGainUb(stored, &b), 0);
  // A byte comparison shows that storing did not alter even the last bit of the gains.
  EXPECT_EQ(std::memcmp(stored, gains, sizeof(gains)), 0);
  EXPECT_NE(std::memcmp(encoded, gains, sizeof(gains)), 0);  // encoding rebuilt them
  const int bytesA = VoxIsac_TerminateBitstream(&a);
  const int bytesB = VoxIsac_TerminateBitstream(&b);
  ASSERT_GT(bytesA, 0);
  // Equal lengths are required first, because the comparison below reads bytesA bytes from both
  // buffers.
  ASSERT_EQ(bytesA, bytesB);
  EXPECT_EQ(std::memcmp(a.buffer, b.buffer, static_cast<size_t>(bytesA)), 0);
}

}  // namespace isac_lpc_coding_test
