// Rules of the FEC tables.
//
// Rate table (50 rate rows x 129 loss columns, protection factor in 1/255 of
// all packets):
//  - Rows 0, 1, 5, 10, 20 and 49 hold fixed values at loss 0, 1, 2, 5, 10,
//    20, 30, 51, 64, 100 and 128 (kAnchorValues).
//  - Within those rows, the entries between two fixed columns are the linear
//    interpolation of their two neighbours, rounded half up, and then raised
//    to the entry on their left where that is larger (so the row does not
//    fall between fixed points).
//  - Every other row is the linear interpolation, loss by loss, of the
//    nearest fixed rows above and below it, rounded half up, then made
//    non-decreasing in loss (each entry raised to the one on its left).
//  - Every entry is at most 127.
//  All arithmetic is on integers.
//
// Recovery table (300 code rows x 129 loss columns): row FecCodeIndex(f, m)
// for f FEC packets protecting m media packets (1 <= f <= m <= 24) with the
// ULPFEC random masks (FecMaskTable), column L: 255 / m times the expected
// number of media packets the decoder regains when each of the f + m packets
// is lost independently with probability L / 255, truncated, and at most L.
// The decoder repeats: an FEC packet that was received and misses exactly one
// of the media packets it protects regains that packet. With S(j) the mean
// number regained over the loss patterns of exactly j of the n = f + m
// packets, the expectation is sum_j C(n, j) p^j (1 - p)^(n - j) S(j).
//  - n <= 16: S(j) over every pattern.
//  - n > 16: S(j) over 1000 random j-subsets per j, drawn by a partial
//    Fisher-Yates shuffle from a splitmix64 generator seeded with
//    0x5EEDFEC0 + the row index.
//  Sums run in double precision in a fixed order.
#include "engine/video/fec_tables_generator/fec_tables_generator.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "engine/rtp/forward_error_correction.h"
#include "engine/video/fec_tables.h"

namespace vox::fec_tables_generator {

namespace {

constexpr int kAnchorRowCount = 6;
constexpr int kAnchorColumnCount = 11;
constexpr int kAnchorRows[kAnchorRowCount] = {0, 1, 5, 10, 20, 49};
constexpr int kAnchorColumns[kAnchorColumnCount] = {0, 1, 2, 5, 10, 20, 30, 51, 64, 100, 128};
constexpr int kAnchorValues[kAnchorRowCount][kAnchorColumnCount] = {
    {0, 0, 0, 0, 0, 0, 0, 39, 39, 51, 51},         {0, 0, 0, 0, 0, 8, 8, 56, 65, 87, 78},
    {0, 0, 0, 0, 27, 69, 69, 106, 125, 127, 127},  {0, 0, 0, 43, 53, 87, 111, 127, 127, 127, 127},
    {0, 29, 29, 29, 70, 116, 127, 127, 127, 127, 127}, {0, 13, 27, 54, 85, 112, 127, 127, 127, 127, 127}};
constexpr int kMaxFactor = 127;
constexpr int kExactPackets = 16;
constexpr int kSamplesPerLossCount = 1000;
constexpr uint64_t kSeed = 0x5EEDFEC0u;

// a at x0, b at x1: the value at x, rounded half up (all non-negative).
int Interpolate(int a, int b, int x0, int x1, int x) {
  const int den = x1 - x0;
  const int num = a * (x1 - x) + b * (x - x0);
  return (2 * num + den) / (2 * den);
}

std::vector<int> AnchorRow(int anchor) {
  std::vector<int> row(kFecLossColumns);
  int c = 0;
  for (int l = 0; l < kFecLossColumns; ++l) {
    while (c + 1 < kAnchorColumnCount && kAnchorColumns[c + 1] <= l) ++c;
    if (kAnchorColumns[c] == l) {
      row[l] = kAnchorValues[anchor][c];
      continue;
    }
    const int v = Interpolate(kAnchorValues[anchor][c], kAnchorValues[anchor][c + 1], kAnchorColumns[c],
                              kAnchorColumns[c + 1], l);
    row[l] = std::min(kMaxFactor, std::max(v, row[l - 1]));
  }
  return row;
}

uint64_t SplitMix64(uint64_t* state) {
  uint64_t z = (*state += 0x9E3779B97F4A7C15u);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

// Media packets regained from a loss pattern: bits 0..media-1 of `lost` are
// media packets, bits media.. FEC packets.
int Regained(const std::vector<uint32_t>& masks, int media, uint64_t lost) {
  uint32_t lostMedia = static_cast<uint32_t>(lost & ((uint64_t{1} << media) - 1));
  const uint64_t lostFec = lost >> media;
  int regained = 0;
  bool progress = true;
  while (progress && lostMedia != 0) {
    progress = false;
    for (size_t r = 0; r < masks.size(); ++r) {
      if (lostFec & (uint64_t{1} << r)) continue;
      const uint32_t missing = masks[r] & lostMedia;
      if (std::popcount(missing) == 1) {
        lostMedia &= ~missing;
        ++regained;
        progress = true;
      }
    }
  }
  return regained;
}

std::vector<uint32_t> Masks(int fec, int media) {
  const uint8_t* rows = FecMaskTable::Mask(kFecMaskRandom, media, fec);
  const int width = FecMaskTable::RowWidth(media);
  std::vector<uint32_t> masks(static_cast<size_t>(fec), 0);
  for (int r = 0; r < fec; ++r) {
    for (int j = 0; j < media; ++j) {
      if (rows[r * width + j / 8] & (0x80 >> (j % 8))) masks[r] |= uint32_t{1} << j;
    }
  }
  return masks;
}

// Mean number regained over patterns of exactly j lost packets, j = 0..n.
std::vector<double> MeanRegained(int fec, int media, int row) {
  const int n = fec + media;
  const std::vector<uint32_t> masks = Masks(fec, media);
  std::vector<double> mean(static_cast<size_t>(n) + 1, 0.0);
  if (n <= kExactPackets) {
    std::vector<double> sum(static_cast<size_t>(n) + 1, 0.0);
    std::vector<double> count(static_cast<size_t>(n) + 1, 0.0);
    for (uint64_t lost = 0; lost < (uint64_t{1} << n); ++lost) {
      const int j = std::popcount(lost);
      sum[j] += Regained(masks, media, lost);
      count[j] += 1.0;
    }
    for (int j = 0; j <= n; ++j) mean[j] = sum[j] / count[j];
    return mean;
  }
  uint64_t state = kSeed + static_cast<uint64_t>(row);
  std::vector<int> order(static_cast<size_t>(n));
  for (int j = 1; j <= n; ++j) {
    long total = 0;
    for (int s = 0; s < kSamplesPerLossCount; ++s) {
      for (int i = 0; i < n; ++i) order[i] = i;
      uint64_t lost = 0;
      for (int i = 0; i < j; ++i) {
        const int pick = i + static_cast<int>(SplitMix64(&state) % static_cast<uint64_t>(n - i));
        std::swap(order[i], order[pick]);
        lost |= uint64_t{1} << order[i];
      }
      total += Regained(masks, media, lost);
    }
    mean[j] = static_cast<double>(total) / kSamplesPerLossCount;
  }
  return mean;
}

std::string TableText(const char* comment, const std::vector<uint8_t>& values, int rows) {
  std::string text = comment;
  char number[8];
  for (int r = 0; r < rows; ++r) {
    text += "{";
    for (int l = 0; l < kFecLossColumns; ++l) {
      std::snprintf(number, sizeof number, l == 0 ? "%u" : ", %u", values[r * kFecLossColumns + l]);
      text += number;
    }
    text += "},\n";
  }
  return text;
}

}  // namespace

std::vector<uint8_t> RateTable() {
  std::vector<std::vector<int>> anchors;
  for (int a = 0; a < kAnchorRowCount; ++a) anchors.push_back(AnchorRow(a));
  std::vector<uint8_t> table;
  int a = 0;
  for (int r = 0; r < kFecRateRows; ++r) {
    while (a + 1 < kAnchorRowCount && kAnchorRows[a + 1] <= r) ++a;
    std::vector<int> row(kFecLossColumns);
    if (kAnchorRows[a] == r) {
      row = anchors[a];
    } else {
      for (int l = 0; l < kFecLossColumns; ++l) {
        const int v = Interpolate(anchors[a][l], anchors[a + 1][l], kAnchorRows[a], kAnchorRows[a + 1], r);
        row[l] = std::min(kMaxFactor, l > 0 ? std::max(v, row[l - 1]) : v);
      }
    }
    table.insert(table.end(), row.begin(), row.end());
  }
  return table;
}

std::vector<uint8_t> RecoveryTable() {
  std::vector<uint8_t> table(static_cast<size_t>(kFecRecoveryRows) * kFecLossColumns, 0);
  for (int media = 1; media <= kFecRecoveryMaxPackets; ++media) {
    for (int fec = 1; fec <= media; ++fec) {
      const int row = FecCodeIndex(fec, media);
      const int n = fec + media;
      const std::vector<double> mean = MeanRegained(fec, media, row);
      // Binomial coefficients C(n, j), exact in double for n <= 48.
      std::vector<double> choose(static_cast<size_t>(n) + 1, 0.0);
      choose[0] = 1.0;
      for (int j = 1; j <= n; ++j) choose[j] = choose[j - 1] * (n - j + 1) / j;
      for (int l = 0; l < kFecLossColumns; ++l) {
        const double p = l / 255.0;
        const double q = 1.0 - p;
        double expected = 0.0;
        for (int j = 0; j <= n; ++j) {
          double w = choose[j];
          for (int i = 0; i < j; ++i) w *= p;
          for (int i = j; i < n; ++i) w *= q;
          expected += w * mean[j];
        }
        const double v = 255.0 * expected / media;
        const int value = std::min(l, static_cast<int>(v));
        table[static_cast<size_t>(row) * kFecLossColumns + l] = static_cast<uint8_t>(std::max(0, value));
      }
    }
  }
  return table;
}

std::string RateTableText() {
  return TableText(
      "// FEC rate table, written by engine/video/fec_tables_generator (rules there); do not edit.\n",
      RateTable(), kFecRateRows);
}

std::string RecoveryTableText() {
  return TableText(
      "// FEC recovery table, written by engine/video/fec_tables_generator (rules there); do not edit.\n",
      RecoveryTable(), kFecRecoveryRows);
}

}  // namespace vox::fec_tables_generator
