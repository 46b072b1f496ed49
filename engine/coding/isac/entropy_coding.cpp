// iSAC parameter coding.
#include "engine/coding/isac/entropy_coding.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/coding/isac/isac_tables.h"
#include "engine/coding/signal/signal_processing.h"

namespace {

// ---------------------------------------------------------------------------
// Small fields.
// ---------------------------------------------------------------------------
const uint16_t kFrameLenCdf[4] = {0, 21845, 43690, 65535};
// Twenty-four symbols of nearly equal probability, so no index is cheaper to send than another.
const uint16_t kBandwidthIndexCdf[25] = {0,     2731,  5461,  8192,  10923, 13653, 16384, 19114, 21845,
                                         24576, 27306, 30037, 32768, 35498, 38229, 40959, 43690, 46421,
                                         49151, 51882, 54613, 57343, 60074, 62804, 65535};
const uint16_t kFlagCdf[3] = {0, 32768, 65535};

int EncodeOne(int32_t symbol, const uint16_t* table, IsacBitstream* stream) {
  const uint16_t* tables[1] = {table};
  return VoxIsac_ArithEncodeCdf(stream, &symbol, tables, 1);
}

// Stepping decode of one symbol; -1 on a coder failure or a symbol outside
// 0..symbols-1.
int32_t DecodeOne(const uint16_t* table, uint16_t start, int symbols, IsacBitstream* stream) {
  const uint16_t* tables[1] = {table};
  int32_t symbol = -1;
  if (VoxIsac_ArithDecodeCdfStep(&symbol, stream, tables, &start, 1) < 0) return -1;
  if (symbol < 0 || symbol >= symbols) return -1;
  return symbol;
}

// ---------------------------------------------------------------------------
// Pitch.
// ---------------------------------------------------------------------------
const double kTransform[4][4] = {{-0.5, -0.5, -0.5, -0.5},
                                 {0.67082039, 0.2236068, -0.2236068, -0.67082039},
                                 {0.5, -0.5, -0.5, 0.5},
                                 {0.2236068, -0.67082039, 0.67082039, -0.2236068}};
const int kGainLower[3] = {-7, -2, -1};
const int kGainUpper[3] = {0, 3, 1};
// The product of the three index ranges above: 8 values from -7 to 0, 6 from -2 to 3 and 3 from -1
// to 1.
constexpr int kGainSymbols = 144;
const int16_t* const kGainTables[4] = {kIsacPitchGain1, kIsacPitchGain2, kIsacPitchGain3, kIsacPitchGain4};

// A cumulative table padded with 65535 to the size the bisection decoder
// walks (size - 1 entries).
template <int Size>
struct Padded {
  uint16_t entries[Size];
  Padded(const uint16_t* table, int count) {
    // Padding entries repeat the final 65535, so the symbols they stand for have no probability of
    // their own.
    for (int k = 0; k < Size; ++k) entries[k] = k < count ? table[k] : 65535;
  }
};

const uint16_t* PitchGainCdf() {
  static const Padded<256> table(kIsacPitchGainCdf, 145);
  return table.entries;
}

// Quantiser and tables for one voicing class. Lags are coded as four transform coefficients: lower
// and upper bound each in units of step, and a symbol is the value less its lower bound. The first
// coefficient is decoded by bisection, so bisection must equal the padded size of cdf[0]; start
// holds the first guesses for the other three.
struct LagClass {
  double step;
  int lower[4];
  int upper[4];
  uint16_t bisection;
  uint16_t start[3];
  const uint16_t* cdf[4];
  const double* mean2;
  const double* mean4;
};

const LagClass& LagClassFor(double mean_gain) {
  static const Padded<128> low1(kIsacPitchLagCdf1Low, 122);
  static const Padded<256> mid1(kIsacPitchLagCdf1Mid, 242);
  static const Padded<512> high1(kIsacPitchLagCdf1High, 474);
  static const LagClass kLow = {2.0,
                                {-140, -9, 0, -4},
                                {-20, 9, 0, 4},
                                128,
                                {10, 1, 5},
                                {low1.entries, kIsacPitchLagCdf2Low, kIsacPitchLagCdf3Low, kIsacPitchLagCdf4Low},
                                kIsacPitchLagMean2Low,
                                kIsacPitchLagMean4Low};
  static const LagClass kMid = {1.0,
                                {-280, -17, 0, -9},
                                {-40, 17, 0, 9},
                                256,
                                {18, 1, 10},
                                {mid1.entries, kIsacPitchLagCdf2Mid, kIsacPitchLagCdf3Mid, kIsacPitchLagCdf4Mid},
                                kIsacPitchLagMean2Mid,
                                kIsacPitchLagMean4Mid};
  // Finer steps go with stronger voicing while the span stays about the same: the first
  // coefficient runs from -276 to -40 here and from -280 to -40 in the other two classes.
  static const LagClass kHigh = {
      0.5,
      {-552, -34, 0, -16},
      {-80, 32, 0, 17},
      512,
      {34, 1, 18},
      {high1.entries, kIsacPitchLagCdf2High, kIsacPitchLagCdf3High, kIsacPitchLagCdf4High},
      kIsacPitchLagMean2High,
      kIsacPitchLagMean4High};
  // A mean of exactly 0.2 or 0.4 belongs to the higher class. Both ends must classify from the
  // same quantised gains or they would pick different tables.
  if (mean_gain < 0.2) return kLow;
  if (mean_gain < 0.4) return kMid;
  return kHigh;
}

double MeanGain(const int16_t* gains) {
  return (gains[0] / 4096.0 + gains[1] / 4096.0 + gains[2] / 4096.0 + gains[3] / 4096.0) / 4.0;
}

void RebuildLags(const LagClass& c, const int32_t* index, double* lags) {
  // The rows of the transform are orthonormal, so its transpose inverts it. The third coefficient
  // is left out because its bounds are 0 and 0 in each class. In the low class index[0] = 90 gives
  // c0 = -100, which adds 50 to each lag.
  const double c0 = (index[0] + c.lower[0]) * c.step;
  const double c1 = c.mean2[index[1]];
  const double c3 = c.mean4[index[3]];
  for (int j = 0; j < 4; ++j) lags[j] = kTransform[0][j] * c0 + kTransform[1][j] * c1 + kTransform[3][j] * c3;
}

// Selects the 30 ms block being coded; a startIndex other than 1 means the first.
int SavedBlock(const IsacSavedFrameData* saved) { return saved->startIndex == 1 ? 1 : 0; }

}  // namespace

int VoxIsac_EncodeFrameLen(int16_t frame_samples, IsacBitstream* stream) {
  int32_t symbol;
  if (frame_samples == 480) {
    symbol = 1;
  } else if (frame_samples == 960) {
    symbol = 2;
  } else {
    return kIsacErrFrameLength;
  }
  return EncodeOne(symbol, kFrameLenCdf, stream);
}

int VoxIsac_DecodeFrameLen(IsacBitstream* stream, int16_t* frame_samples) {
  const int32_t symbol = DecodeOne(kFrameLenCdf, 1, 3, stream);
  if (symbol < 0) return kIsacErrDecodeFrameLength;
  // Symbol 0 decodes properly but stands for no frame length, so it gets its own error code.
  if (symbol == 0) return kIsacErrRangeFrameLength;
  *frame_samples = symbol == 1 ? 480 : 960;
  return 0;
}

int VoxIsac_EncodeReceiveBw(int16_t index, IsacBitstream* stream) {
  // The index is the symbol; one outside 0..23 has no symbol to code.
  if (index < 0 || index > 23) return -1;
  return EncodeOne(index, kBandwidthIndexCdf, stream);
}

int VoxIsac_DecodeSendBW(IsacBitstream* stream, int16_t* index) {
  const int32_t symbol = DecodeOne(kBandwidthIndexCdf, 7, 24, stream);
  if (symbol < 0) return kIsacErrDecodeBandwidthIndex;
  *index = static_cast<int16_t>(symbol);
  return 0;
}

int VoxIsac_EncodeJitterInfo(int32_t flag, IsacBitstream* stream) {
  if (flag != 0 && flag != 1) return -1;
  return EncodeOne(flag, kFlagCdf, stream);
}

int VoxIsac_DecodeJitterInfo(IsacBitstream* stream, int32_t* flag) {
  const int32_t symbol = DecodeOne(kFlagCdf, 1, 2, stream);
  if (symbol < 0) return kIsacErrDecodeBandwidthFlag;
  *flag = symbol;
  return 0;
}

int VoxIsac_EncodeBandwidth(int16_t bandwidth, IsacBitstream* stream) {
  if (bandwidth != 12 && bandwidth != 16) return kIsacErrBandwidth;
  return EncodeOne(bandwidth == 12 ? 0 : 1, kFlagCdf, stream);
}

int VoxIsac_DecodeBandwidth(IsacBitstream* stream, int16_t* bandwidth) {
  const uint16_t* tables[1] = {kFlagCdf};
  const uint16_t start = 1;
  int32_t symbol = -1;
  // Calls the coder directly instead of DecodeOne, which would merge a coder failure and an
  // unknown symbol into one result; here they return different codes.
  if (VoxIsac_ArithDecodeCdfStep(&symbol, stream, tables, &start, 1) < 0) return kIsacErrDecodeBandwidthFlag;
  if (symbol != 0 && symbol != 1) return kIsacErrRangeBandwidthFlag;
  *bandwidth = symbol == 0 ? 12 : 16;
  return 0;
}

int VoxIsac_EncodePitchGain(int16_t* gains, IsacBitstream* stream, IsacSavedFrameData* saved) {
  double s[4];
  for (int k = 0; k < 4; ++k) {
    // Q12 gains beyond 1.0 have no arcsine; they are held at its end.
    s[k] = std::asin(std::min(1.0, std::max(-1.0, gains[k] / 4096.0)));
  }
  int index[3];
  // Three of the four transform coefficients of the arcsines are quantised, in steps of 0.125.
  // Four gains of 1024 (0.25) have arcsines of about 0.2527, so the first coefficient is about
  // -0.505, q is -4 and its index 3.
  for (int r = 0; r < 3; ++r) {
    double c = 0.0;
    for (int j = 0; j < 4; ++j) c += kTransform[r][j] * s[j];
    const int q = static_cast<int>(std::nearbyint(c / 0.125));
    index[r] = std::min(kGainUpper[r], std::max(kGainLower[r], q)) - kGainLower[r];
  }
  // A mixed-radix number from 0 to 143. The gains above give the indices 3, 2 and 1 and so 54 + 6
  // + 1 = 61.
  const int32_t combined = 18 * index[0] + 3 * index[1] + index[2];
  // The gains are overwritten with the levels the decoder will read from the same tables, since
  // the lag class depends on them.
  for (int j = 0; j < 4; ++j) gains[j] = kGainTables[j][combined];
  // Kept so that the block can be coded again through EncodePitchGainIndex without its gains.
  saved->pitchGainIndex[SavedBlock(saved)] = combined;
  return EncodeOne(combined, PitchGainCdf(), stream);
}

int VoxIsac_DecodePitchGain(IsacBitstream* stream, int16_t* gains) {
  const uint16_t* tables[1] = {PitchGainCdf()};
  const uint16_t size = 256;
  int32_t index = -1;
  if (VoxIsac_ArithDecodeCdfBisect(&index, stream, tables, &size, 1) < 0) return kIsacErrDecodePitchGain;
  // The padded table is wider than the 144 symbols, so the index is checked before it reaches the
  // gain tables.
  if (index < 0 || index >= kGainSymbols) return kIsacErrDecodePitchGain;
  for (int j = 0; j < 4; ++j) gains[j] = kGainTables[j][index];
  return 0;
}

int VoxIsac_EncodePitchLag(double* lags, const int16_t* gains, IsacBitstream* stream, IsacSavedFrameData* saved) {
  const int block = SavedBlock(saved);
  const double mean = MeanGain(gains);
  // Saved with the indices because they mean something only together with the class that this mean
  // selects.
  saved->meanGain[block] = mean;
  const LagClass& c = LagClassFor(mean);
  int32_t index[4];
  for (int k = 0; k < 4; ++k) {
    double v = 0.0;
    for (int j = 0; j < 4; ++j) v += kTransform[k][j] * lags[j];
    const double q = std::nearbyint(v / c.step);
    // A quotient that is not finite counts as 0 and is then held to the bounds like any other.
    // Four lags of 50 in the low class give v = -100, q = -50 and index 90.
    const double held = std::min<double>(c.upper[k], std::max<double>(c.lower[k], std::isfinite(q) ? q : 0.0));
    index[k] = static_cast<int32_t>(held) - c.lower[k];
    saved->pitchIndex[4 * block + k] = index[k];
  }
  // The caller's lags become the values the decoder will rebuild from these indices.
  RebuildLags(c, index, lags);
  return VoxIsac_ArithEncodeCdf(stream, index, c.cdf, 4);
}

int VoxIsac_EncodePitchGainIndex(int32_t index, IsacBitstream* stream) {
  if (index < 0 || index >= kGainSymbols) return kIsacErrDecodePitchGain;
  return EncodeOne(index, PitchGainCdf(), stream);
}

int VoxIsac_EncodePitchLagIndices(const int32_t* indices, double mean_gain, IsacBitstream* stream) {
  // The indices go out unchecked, so they must come from EncodePitchLag together with the mean
  // gain it saved for the same block.
  return VoxIsac_ArithEncodeCdf(stream, indices, LagClassFor(mean_gain).cdf, 4);
}

int VoxIsac_DecodePitchLag(IsacBitstream* stream, const int16_t* gains, double* lags) {
  // The pitch gains must be decoded first, as they decide which tables read the lags.
  const LagClass& c = LagClassFor(MeanGain(gains));
  int32_t index[4] = {-1, -1, -1, -1};
  if (VoxIsac_ArithDecodeCdfBisect(index, stream, c.cdf, &c.bisection, 1) < 0) return kIsacErrDecodePitchLag;
  if (VoxIsac_ArithDecodeCdfStep(index + 1, stream, c.cdf + 1, c.start, 3) < 0) return kIsacErrDecodePitchLag;
  for (int k = 0; k < 4; ++k) {
    // Guards the mean tables, which RebuildLags indexes directly.
    if (index[k] < 0 || index[k] > c.upper[k] - c.lower[k]) return kIsacErrDecodePitchLag;
  }
  RebuildLags(c, index, lags);
  return 0;
}
