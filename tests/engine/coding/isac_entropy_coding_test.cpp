// iSAC parameter coding: worked values of the small fields, pitch gains and
// lags and the spectrum coder's quantisers, round trips of every coded
// parameter, and decoders meeting bad or truncated streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/coding/isac/entropy_coding.h"
#include "engine/coding/isac/isac_tables.h"

namespace {

IsacBitstream Encoder() {
  IsacBitstream s;
  // The fill pattern stands in for leftover memory: a field that the reset forgets keeps 0x55
  // bytes and upsets the tests, where zeroed memory could hide it.
  std::memset(&s, 0x55, sizeof(s));
  VoxIsac_ResetBitstream(&s);
  return s;
}

// Terminates the encoder and loads its bytes into a decoder.
IsacBitstream Decoder(IsacBitstream* encoder) {
  // Termination flushes the coder's remaining state into the buffer and gives the final length, so
  // it has to come before the load.
  const int bytes = VoxIsac_TerminateBitstream(encoder);
  EXPECT_GT(bytes, 0);
  IsacBitstream d;
  VoxIsac_LoadPayload(&d, encoder->buffer, bytes);
  return d;
}

// Zeroed data means startIndex 0, so the pitch encoders store their indices in the first block's
// slots unless a test moves it.
IsacSavedFrameData Saved() {
  IsacSavedFrameData s;
  std::memset(&s, 0, sizeof(s));
  return s;
}

// Writes several kinds of field into one stream and reads them back in the same order. The stream
// holds no markers, so one field decoded with the wrong table would also throw off those after it.
TEST(IsacEntropyCoding, SmallFieldsRoundTrip) {
  IsacBitstream e = Encoder();
  ASSERT_EQ(VoxIsac_EncodeFrameLen(480, &e), 0);
  ASSERT_EQ(VoxIsac_EncodeFrameLen(960, &e), 0);
  for (int16_t i = 0; i < 24; ++i) ASSERT_EQ(VoxIsac_EncodeReceiveBw(i, &e), 0);
  ASSERT_EQ(VoxIsac_EncodeJitterInfo(1, &e), 0);
  ASSERT_EQ(VoxIsac_EncodeJitterInfo(0, &e), 0);
  ASSERT_EQ(VoxIsac_EncodeBandwidth(16, &e), 0);
  ASSERT_EQ(VoxIsac_EncodeBandwidth(12, &e), 0);
  IsacBitstream d = Decoder(&e);
  int16_t v = 0;
  ASSERT_EQ(VoxIsac_DecodeFrameLen(&d, &v), 0);
  EXPECT_EQ(v, 480);
  ASSERT_EQ(VoxIsac_DecodeFrameLen(&d, &v), 0);
  EXPECT_EQ(v, 960);
  for (int16_t i = 0; i < 24; ++i) {
    ASSERT_EQ(VoxIsac_DecodeSendBW(&d, &v), 0);
    EXPECT_EQ(v, i);
  }
  // Starts at -1, a value the field cannot hold, so a decoder that returned 0 without storing
  // anything would be noticed.
  int32_t flag = -1;
  ASSERT_EQ(VoxIsac_DecodeJitterInfo(&d, &flag), 0);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(VoxIsac_DecodeJitterInfo(&d, &flag), 0);
  EXPECT_EQ(flag, 0);
  ASSERT_EQ(VoxIsac_DecodeBandwidth(&d, &v), 0);
  EXPECT_EQ(v, 16);
  ASSERT_EQ(VoxIsac_DecodeBandwidth(&d, &v), 0);
  EXPECT_EQ(v, 12);
}

TEST(IsacEntropyCoding, SmallFieldsRefuseWhatTheyCannotCode) {
  IsacBitstream e = Encoder();
  EXPECT_EQ(VoxIsac_EncodeFrameLen(320, &e), kIsacErrFrameLength);
  EXPECT_EQ(VoxIsac_EncodeFrameLen(0, &e), kIsacErrFrameLength);
  EXPECT_EQ(VoxIsac_EncodeBandwidth(8, &e), kIsacErrBandwidth);
  EXPECT_EQ(VoxIsac_EncodeJitterInfo(2, &e), -1);
  EXPECT_EQ(VoxIsac_EncodeReceiveBw(24, &e), -1);
  // A refusal must come before anything is coded: position and interval width still have their
  // values from the reset, so the stream stays usable.
  EXPECT_EQ(e.index, 0);
  EXPECT_EQ(e.width, 0xFFFFFFFFu);
}

TEST(IsacEntropyCoding, FrameLengthSymbolZeroIsRefused) {
  // Three equal symbols of width 21845. The general coder is used directly because
  // VoxIsac_EncodeFrameLen accepts just 480 and 960 and so gives no way to write symbol 0.
  static const uint16_t kTable[4] = {0, 21845, 43690, 65535};
  const uint16_t* tables[1] = {kTable};
  IsacBitstream e = Encoder();
  const int32_t zero = 0;
  ASSERT_EQ(VoxIsac_ArithEncodeCdf(&e, &zero, tables, 1), 0);
  IsacBitstream d = Decoder(&e);
  int16_t v = 0;
  EXPECT_EQ(VoxIsac_DecodeFrameLen(&d, &v), kIsacErrRangeFrameLength);
}

TEST(IsacEntropyCoding, BandwidthIndex23IsTheLastSymbol) {
  IsacBitstream e = Encoder();
  ASSERT_EQ(VoxIsac_EncodeReceiveBw(23, &e), 0);
  IsacBitstream d = Decoder(&e);
  // The same bytes read with a two-symbol split of the top 1/24: the upper one.
  const uint16_t kTop[3] = {0, 62804, 65535};
  const uint16_t* tables[1] = {kTop};
  // The step decoder begins its search at this table position, here the one inner boundary.
  const uint16_t start = 1;
  int32_t symbol = -1;
  ASSERT_GT(VoxIsac_ArithDecodeCdfStep(&symbol, &d, tables, &start, 1), 0);
  EXPECT_EQ(symbol, 1);
}

// Pins single rows at the start, middle and end of the four gain tables, then properties of the
// whole tables. A shifted or mistyped entry would otherwise go unnoticed, because encoder and
// decoder share the tables and would still agree with each other.
TEST(IsacEntropyCoding, PitchGainTablesKeepTheirRows) {
  const int16_t* tables[4] = {kIsacPitchGain1, kIsacPitchGain2, kIsacPitchGain3, kIsacPitchGain4};
  const struct {
    int index;
    int16_t gains[4];
  } rows[] = {{0, {843, 1760, 1843, 1843}}, {1, {1092, 1525, 1843, 1843}}, {71, {1843, 1098, 424, 249}},
              {143, {1265, 87, 0, 0}}};
  for (const auto& row : rows)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(tables[j][row.index], row.gains[j]) << row.index << "/" << j;
  int16_t largest = 0;
  for (const auto* t : tables)
    for (int i = 0; i < 144; ++i) {
      EXPECT_GE(t[i], 0);
      largest = std::max(largest, t[i]);
    }
  // Gains are scaled by 4096, so 1843 is 0.45. DecodersMeetRandomBytes relies on this same upper
  // end.
  EXPECT_EQ(largest, 1843);
  const uint16_t head[6] = {0, 2, 4, 6, 64, 901};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(kIsacPitchGainCdf[i], head[i]);
  EXPECT_EQ(kIsacPitchGainCdf[142], 65531);
  EXPECT_EQ(kIsacPitchGainCdf[143], 65533);
  EXPECT_EQ(kIsacPitchGainCdf[144], 65535);
  // A symbol between two equal entries would have zero width and could not be coded. The rarest
  // rows still get a width of 2, as the head 0, 2, 4, 6 shows.
  for (int i = 0; i < 144; ++i) EXPECT_LT(kIsacPitchGainCdf[i], kIsacPitchGainCdf[i + 1]) << i;
}

TEST(IsacEntropyCoding, ZeroGainsGiveIndex133) {
  int16_t gains[4] = {0, 0, 0, 0};
  IsacSavedFrameData saved = Saved();
  IsacBitstream e = Encoder();
  ASSERT_EQ(VoxIsac_EncodePitchGain(gains, &e, &saved), 0);
  EXPECT_EQ(saved.pitchGainIndex[0], 133);
  // The encoder replaces its input with the quantised row. Callers go on with these values because
  // they are what the decoder will have.
  EXPECT_EQ(gains[0], kIsacPitchGain1[133]);
  EXPECT_EQ(gains[3], kIsacPitchGain4[133]);
  IsacBitstream d = Decoder(&e);
  int16_t decoded[4] = {-1, -1, -1, -1};
  ASSERT_EQ(VoxIsac_DecodePitchGain(&d, decoded), 0);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(decoded[j], gains[j]);
}

TEST(IsacEntropyCoding, LagsOf50InTheMidClass) {
  double lags[4] = {50, 50, 50, 50};
  // 1229 / 4096 is 0.30005. The mean gain selects the voicing class, and with it the lag tables,
  // so the decoder below must be given the same gains.
  const int16_t gains[4] = {1229, 1229, 1229, 1229};  // mean 0.3
  IsacSavedFrameData saved = Saved();
  // Block 1 of the saved data: its four lag indices go to positions 4 to 7 and its mean gain to
  // position 1.
  saved.startIndex = 1;
  IsacBitstream e = Encoder();
  ASSERT_EQ(VoxIsac_EncodePitchLag(lags, gains, &e, &saved), 0);
  EXPECT_EQ(saved.pitchIndex[4], 180);
  EXPECT_EQ(saved.pitchIndex[5], 17);
  EXPECT_EQ(saved.pitchIndex[6], 0);
  EXPECT_EQ(saved.pitchIndex[7], 9);
  EXPECT_NEAR(saved.meanGain[1], 1229 / 4096.0, 1e-12);
  EXPECT_EQ(kIsacPitchLagMean2Mid[17], -0.01722509);
  EXPECT_EQ(kIsacPitchLagMean4Mid[9], 0.02822649);
  // The lags are overwritten with their reconstruction, which is close to 50 but not exactly 50.
  // The decoder must then match that reconstruction exactly, as both sides compute it from the
  // same indices.
  for (double lag : lags) EXPECT_NEAR(lag, 50.0, 0.03);
  IsacBitstream d = Decoder(&e);
  double decoded[4];
  ASSERT_EQ(VoxIsac_DecodePitchLag(&d, gains, decoded), 0);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(decoded[j], lags[j]);
}

// Random gains and lags of every voicing class, several blocks in one
// stream: the decoder rebuilds exactly what the encoder put back.
TEST(IsacEntropyCoding, PitchRoundTrips) {
  std::mt19937 g(11);
  std::uniform_real_distribution<double> gain(0.0, 0.45);
  std::uniform_real_distribution<double> lag(20.0, 140.0);
  std::uniform_real_distribution<double> drift(-6.0, 6.0);
  for (int trial = 0; trial < 50; ++trial) {
    IsacBitstream e = Encoder();
    IsacSavedFrameData saved = Saved();
    int16_t gains[3][4];
    double lags[3][4];
    for (int b = 0; b < 3; ++b) {
      // The four lags of a block stay within 6 samples of a shared base, like a slowly moving
      // pitch, and are clamped to 20 to 140.
      const double base = lag(g);
      for (int j = 0; j < 4; ++j) {
        gains[b][j] = static_cast<int16_t>(4096 * gain(g));
        lags[b][j] = std::min(140.0, std::max(20.0, base + drift(g)));
      }
      ASSERT_EQ(VoxIsac_EncodePitchGain(gains[b], &e, &saved), 0);
      // The order is fixed: the gains passed here are already the quantised ones that
      // VoxIsac_EncodePitchGain put back. With the raw gains the encoder could choose another
      // voicing class than the decoder, which knows the quantised gains alone.
      ASSERT_EQ(VoxIsac_EncodePitchLag(lags[b], gains[b], &e, &saved), 0);
    }
    IsacBitstream d = Decoder(&e);
    for (int b = 0; b < 3; ++b) {
      int16_t dg[4];
      double dl[4];
      ASSERT_EQ(VoxIsac_DecodePitchGain(&d, dg), 0);
      ASSERT_EQ(VoxIsac_DecodePitchLag(&d, dg, dl), 0);
      for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(dg[j], gains[b][j]);
        EXPECT_EQ(dl[j], lags[b][j]);
      }
    }
  }
}

TEST(IsacEntropyCoding, ReflectionZeroTakesTheMiddleInterval) {
  int16_t rc[6] = {0, 0, 0, 0, 0, 0};
  IsacBitstream e = Encoder();
  ASSERT_EQ(VoxIsac_EncodeRc(rc, &e), 0);
  // Zero does not come back as zero: the reconstruction level of the middle interval lies off
  // centre, and by a different amount for each coefficient.
  EXPECT_EQ(rc[0], -2577);
  EXPECT_EQ(rc[5], -37);
  IsacBitstream d = Decoder(&e);
  int16_t decoded[6];
  ASSERT_EQ(VoxIsac_DecodeRc(&d, decoded), 0);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(decoded[k], rc[k]);
}

// Tests the interval edges from both sides. An interval includes its upper edge: 4663 still gives
// -2577 and 4664 gives 5934, while -4663 already belongs to the interval below and gives -9279.
// The extremes of the 16-bit range land in the outer intervals.
TEST(IsacEntropyCoding, ReflectionIntervals) {
  const struct {
    int16_t rc;
    int16_t level;  // coefficient 1's reconstruction
  } cases[] = {{-32768, -32104}, {-31442, -32104}, {-31441, -29007}, {-27567, -29007}, {-27566, -23202},
               {-4663, -9279},   {-4662, -2577},
               {4663, -2577},    {4664, 5934},     {31441, 29503},   {31442, 32104}, {32767, 32104}};
  for (const auto& c : cases) {
    int16_t rc[6] = {c.rc, 0, 0, 0, 0, 0};
    IsacBitstream e = Encoder();
    ASSERT_EQ(VoxIsac_EncodeRc(rc, &e), 0);
    EXPECT_EQ(rc[0], c.level) << c.rc;
  }
}

TEST(IsacEntropyCoding, SpectrumGainIndices) {
  const struct {
    int32_t gain;
    int index;
  } cases[] = {{4505, 10}, {4506, 11}, {8397, 11}, {8398, 12}, {0, 0},        {20, 0},
               {21, 1},    {-5, 0},    {921601, 17}, {2147483647, 17}, {240497, 15}};
  // Neighbouring inputs such as 4505 and 4506 fix the exact thresholds. Gains of 20 and less,
  // negative ones included, share index 0, and very large ones stay at the last index, 17.
  for (const auto& c : cases) EXPECT_EQ(VoxIsac_QuantizeSpecGain(c.gain), c.index) << c.gain;
  // The level of index 11 lies inside its own interval, 4506 to 8397.
  EXPECT_EQ(VoxIsac_SpecGainLevel(11), 6078);
}

TEST(IsacEntropyCoding, LowerBandDitherBranches) {
  for (uint32_t seed : {0u, 12345u, 0xFFFFFFFFu}) {
    int16_t d[480];
    // 614 is the first pitch gain that takes the pair branch and 613 the last that takes triples.
    // G is a 14-bit fraction, so 16388 / 16384 is just above 1.
    VoxIsac_DitherLb(d, seed, 614);  // pairs, G = 16388
    for (int k = 0; k < 480; k += 2) {
      EXPECT_TRUE(d[k] == 0 || d[k + 1] == 0) << k;
      // One value of the pair is zero, so the sum is the other one. The bound works out to 1057024
      // >> 14 = 64.
      EXPECT_LE(std::abs(d[k] + d[k + 1]), (64 * 16388 + 8192) >> 14);
    }
    VoxIsac_DitherLb(d, seed, 613);  // triples
    for (int k = 0; k < 480; k += 3) {
      const int zeros = (d[k] == 0) + (d[k + 1] == 0) + (d[k + 2] == 0);
      // At least one rather than exactly one, because a drawn sample can itself be zero.
      EXPECT_GE(zeros, 1) << k;
      for (int j = 0; j < 3; ++j) EXPECT_TRUE(d[k + j] >= -64 && d[k + j] <= 63);
    }
  }
  // First pair by hand: seed 0 steps to 907633515; sample (907633515 + 2^24) >> 25 = 27,
  // bit 25 of the seed is 1, so the value sits in the second slot.
  int16_t d[480];
  VoxIsac_DitherLb(d, 0, 614);
  EXPECT_EQ(d[0], 0);
  // (27 * 16388 + 8192) >> 14 is 450668 >> 14, again 27, so the gain does not change this sample.
  EXPECT_EQ(d[1], (27 * 16388 + 8192) >> 14);
  VoxIsac_DitherUb(d, 0);
  // The upper band takes the same first sample divided by four, 6, and its range shrinks
  // accordingly from -64..63 to -16..15.
  EXPECT_EQ(d[0], 27 >> 2);
  for (int k = 0; k < 480; ++k) EXPECT_TRUE(d[k] >= -16 && d[k] <= 15);
}

std::vector<int16_t> Spectrum(unsigned seed, double amplitude) {
  std::mt19937 g(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<int16_t> v(240);
  for (size_t k = 0; k < v.size(); ++k) {
    // The amplitude falls with frequency: full at k = 0, half at k = 30 and about a ninth at the
    // end. The clamp comes before the cast, since converting an out-of-range double to int16_t is
    // undefined.
    const double tilt = amplitude / (1.0 + static_cast<double>(k) / 30.0);
    v[k] = static_cast<int16_t>(std::max(-32000.0, std::min(32000.0, tilt * n(g))));
  }
  return v;
}

// Quantiser of the encoder, in the decoder's output layout.
void Expected(const std::vector<int16_t>& re, const std::vector<int16_t>& im, const int16_t* dither, int16_t band,
              double* real, double* imag) {
  // Subtractive dither with a step of 128: add the dither and half a step, clear the low seven
  // bits, take the dither off again and scale. For x = 200 and d = 10 that is 274, then 256, then
  // 246, and 246 / 128 = 1.921875. The inner cast restores the sign that the mask loses on
  // negative values.
  auto q = [](int16_t x, int16_t d) {
    const int16_t t = static_cast<int16_t>(x + d + 64);
    return static_cast<int16_t>(static_cast<int16_t>(t & 0xFF80) - d) / 128.0;
  };
  for (int k = 0; k < 240; ++k) real[k] = imag[k] = 0.0;
  // The 16 kHz layout works inwards from both ends: step j handles lines j and 239 - j and uses
  // four dither values, real and imaginary for the low line and then for the high one, 480 in all.
  if (band == kIsacSpectrumUpper16) {
    for (int j = 0; j < 120; ++j) {
      real[j] = q(re[j], dither[4 * j]);
      imag[j] = q(im[j], dither[4 * j + 1]);
      real[239 - j] = q(re[239 - j], dither[4 * j + 2]);
      imag[239 - j] = q(im[239 - j], dither[4 * j + 3]);
    }
    return;
  }
  for (int j = 0; j < 60; ++j) {
    real[2 * j] = q(re[2 * j], dither[4 * j]);
    imag[2 * j] = q(im[2 * j], dither[4 * j + 1]);
    real[2 * j + 1] = q(re[2 * j + 1], dither[4 * j + 2]);
    imag[2 * j + 1] = q(im[2 * j + 1], dither[4 * j + 3]);
  }
}

TEST(IsacEntropyCoding, UpperBandSpectrumReturnsTheDitheredQuantisedValues) {
  for (int16_t band : {int16_t{kIsacSpectrumUpper12}, int16_t{kIsacSpectrumUpper16}}) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      const std::vector<int16_t> re = Spectrum(seed, 600.0);
      const std::vector<int16_t> im = Spectrum(seed + 100, 600.0);
      IsacBitstream e = Encoder();
      ASSERT_EQ(VoxIsac_EncodeJitterInfo(1, &e), 0);  // something before the spectrum
      int16_t dither[480];
      // The coder seeds its dither from the interval width, so the width is read after the flag is
      // coded and before VoxIsac_EncodeSpec changes it. The flag also moves the width away from
      // its reset value, which makes the seed depend on the stream.
      VoxIsac_DitherUb(dither, e.width);
      ASSERT_EQ(VoxIsac_EncodeSpec(re.data(), im.data(), 0, band, &e), 0);
      IsacBitstream d = Decoder(&e);
      int32_t flag;
      ASSERT_EQ(VoxIsac_DecodeJitterInfo(&d, &flag), 0);
      double real[240];
      double imag[240];
      ASSERT_GT(VoxIsac_DecodeSpec(&d, 0, band, real, imag), 0);
      double er[240];
      double ei[240];
      Expected(re, im, dither, band, er, ei);
      for (int k = 0; k < 240; ++k) {
        EXPECT_EQ(real[k], er[k]) << "band " << band << " k " << k;
        EXPECT_EQ(imag[k], ei[k]) << "band " << band << " k " << k;
      }
      if (band == kIsacSpectrumUpper12) {
        for (int k = 120; k < 240; ++k) EXPECT_TRUE(real[k] == 0.0 && imag[k] == 0.0);
      }
    }
  }
}

TEST(IsacEntropyCoding, LowerBandSpectrumRoundTrip) {
  // 613 and 614 lie on the two sides of the switch between triple and pair dither; 0 and 1800 lie
  // well away from it.
  for (int16_t pitch : {int16_t{0}, int16_t{613}, int16_t{614}, int16_t{1800}}) {
    const std::vector<int16_t> re = Spectrum(pitch + 7, 1000.0);
    const std::vector<int16_t> im = Spectrum(pitch + 8, 1000.0);
    IsacBitstream e = Encoder();
    ASSERT_EQ(VoxIsac_EncodeSpec(re.data(), im.data(), pitch, kIsacSpectrumLowerBand, &e), 0);
    IsacBitstream d = Decoder(&e);
    double real[240];
    double imag[240];
    double real2[240];
    double imag2[240];
    const int length = VoxIsac_DecodeSpec(&d, pitch, kIsacSpectrumLowerBand, real, imag);
    ASSERT_GT(length, 0);
    // Decoding the same bytes again gives the same values.
    IsacBitstream again = Decoder(&e);
    ASSERT_EQ(VoxIsac_DecodeSpec(&again, pitch, kIsacSpectrumLowerBand, real2, imag2), length);
    double error = 0.0;
    double energy = 0.0;
    for (int k = 0; k < 240; ++k) {
      ASSERT_TRUE(std::isfinite(real[k]) && std::isfinite(imag[k]));
      EXPECT_EQ(real[k], real2[k]);
      EXPECT_EQ(imag[k], imag2[k]);
      // The output is the quantised value scaled by the envelope's weight,
      // which never exceeds 1 by much: the signal is kept, not amplified.
      error += (real[k] - re[k] / 128.0) * (real[k] - re[k] / 128.0);
      energy += (re[k] / 128.0) * (re[k] / 128.0);
    }
    // Output of all zeros would make the error equal to the energy, so the strict comparison
    // demands that some of the signal is really recovered.
    EXPECT_LT(error, energy) << pitch;
  }
}

// A silent frame must still form a decodable stream in all three layouts. The output is not
// exactly zero, because taking off the dither leaves a remainder: d = 10 gives -10 / 128.
TEST(IsacEntropyCoding, SilentSpectrumCodesAndDecodes) {
  const std::vector<int16_t> zeros(240, 0);
  for (int16_t band = 0; band <= 2; ++band) {
    IsacBitstream e = Encoder();
    ASSERT_EQ(VoxIsac_EncodeSpec(zeros.data(), zeros.data(), 0, band, &e), 0);
    IsacBitstream d = Decoder(&e);
    double real[240];
    double imag[240];
    ASSERT_GT(VoxIsac_DecodeSpec(&d, 0, band, real, imag), 0);
    for (int k = 0; k < 240; ++k) EXPECT_TRUE(std::fabs(real[k]) <= 1.0 && std::fabs(imag[k]) <= 1.0);
  }
}

// Random bytes through every decoder: each returns success with in-range
// output or its own error code.
TEST(IsacEntropyCoding, DecodersMeetRandomBytes) {
  std::mt19937 g(3);
  for (int trial = 0; trial < 300; ++trial) {
    uint8_t bytes[64];
    // Lengths run from 0 to 63, so empty and very short payloads are tried as well.
    const int length = static_cast<int>(g() % 64);
    for (auto& b : bytes) b = static_cast<uint8_t>(g());
    IsacBitstream d;
    VoxIsac_LoadPayload(&d, bytes, length);
    int16_t v;
    int r = VoxIsac_DecodeFrameLen(&d, &v);
    EXPECT_TRUE(r == 0 ? (v == 480 || v == 960) : (r == kIsacErrDecodeFrameLength || r == kIsacErrRangeFrameLength));
    int16_t gains[4];
    // Loading again puts the stream back at its first byte, so the gain decoder does not depend on
    // what the frame length decoder consumed or how it failed.
    VoxIsac_LoadPayload(&d, bytes, length);
    r = VoxIsac_DecodePitchGain(&d, gains);
    if (r == 0) {
      for (int16_t x : gains) EXPECT_TRUE(x >= 0 && x <= 1843);
      double lags[4];
      // Continues in the same stream straight after the gains, and is tried only when those were
      // decoded, since it takes them as input.
      r = VoxIsac_DecodePitchLag(&d, gains, lags);
      EXPECT_TRUE(r == 0 || r == kIsacErrDecodePitchLag);
      if (r == 0) {
        // Random indices can combine into lags outside the 20 to 140 that a real encoder is given,
        // so the bounds are wide: the values must stay finite and of sensible size.
        for (double l : lags) EXPECT_TRUE(std::isfinite(l) && l > -200.0 && l < 400.0);
      }
    } else {
      EXPECT_EQ(r, kIsacErrDecodePitchGain);
    }
    for (int16_t band = 0; band <= 2; ++band) {
      VoxIsac_LoadPayload(&d, bytes, length);
      double real[240];
      double imag[240];
      // A pitch gain of 1000 is above 614, so the lower band uses pair dither here. A positive
      // result is a length; the one failure allowed is the spectrum error code.
      r = VoxIsac_DecodeSpec(&d, 1000, band, real, imag);
      EXPECT_TRUE(r > 0 || r == kIsacErrDecodeSpectrum) << r;
    }
  }
}

}  // namespace
