// The FEC tables: the fixed rows, the rules of the other entries, and the
// checked-in data files against their generator, byte for byte.
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/video/fec_tables.h"
#include "engine/video/fec_tables_generator/fec_tables_generator.h"

namespace vox {
namespace fec_tables_test {

constexpr int kColumns[] = {0, 1, 2, 5, 10, 20, 30, 51, 64, 100, 128};

TEST(FecTablesTest, RateTableFixedRows) {
  struct Row {
    int rate;
    int values[11];
  };
  const Row rows[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 39, 39, 51, 51}},
      {1, {0, 0, 0, 0, 0, 8, 8, 56, 65, 87, 78}},
      {5, {0, 0, 0, 0, 27, 69, 69, 106, 125, 127, 127}},
      {10, {0, 0, 0, 43, 53, 87, 111, 127, 127, 127, 127}},
      {20, {0, 29, 29, 29, 70, 116, 127, 127, 127, 127, 127}},
      {49, {0, 13, 27, 54, 85, 112, 127, 127, 127, 127, 127}},
  };
  for (const Row& r : rows)
    for (int c = 0; c < 11; ++c)
      EXPECT_EQ(kFecRateTable[r.rate][kColumns[c]], r.values[c]) << "rate " << r.rate << " loss " << kColumns[c];
}

TEST(FecTablesTest, RateTableRules) {
  for (int r = 0; r < kFecRateRows; ++r) {
    EXPECT_EQ(kFecRateTable[r][0], 0) << r;
    for (int l = 1; l < kFecLossColumns; ++l) {
      EXPECT_LE(kFecRateTable[r][l], 127) << r << " " << l;
      // Only the fixed point at loss 128 of rate row 1 falls.
      if (r == 1 && l == 128) continue;
      EXPECT_GE(kFecRateTable[r][l], kFecRateTable[r][l - 1]) << r << " " << l;
    }
  }
  // Between fixed points: rounded linear interpolation (rate 5, loss 10 to 20).
  EXPECT_EQ(kFecRateTable[5][15], 48);  // 27 + (69 - 27) / 2
  // Between fixed rows: rate 3 halfway from rate 1 to rate 5 at loss 100.
  EXPECT_EQ(kFecRateTable[3][100], 107);  // (87 + 127) / 2
}

TEST(FecTablesTest, RecoveryTableRows) {
  const int firstRow[] = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  for (int l = 0; l < 12; ++l) EXPECT_EQ(kFecRecoveryTable[0][l], firstRow[l]) << l;
  // Small pairs against their closed forms (p = L / 255, q = 1 - p):
  // (1, 1): p q regained per media packet; (1, 2): one FEC packet over both
  // media packets regains one when exactly one is lost: p q^2 per packet.
  for (int l = 0; l < kFecLossColumns; ++l) {
    const double p = l / 255.0;
    const double q = 1.0 - p;
    EXPECT_NEAR(kFecRecoveryTable[FecCodeIndex(1, 1)][l], 255.0 * p * q, 1.0) << l;
    EXPECT_NEAR(kFecRecoveryTable[FecCodeIndex(1, 2)][l], 255.0 * p * q * q, 1.0) << l;
  }
  // Nothing regains more than was lost; more FEC regains no less at the
  // same media count (largest pairs: simulated).
  for (int m = 1; m <= kFecRecoveryMaxPackets; ++m) {
    for (int f = 1; f <= m; ++f) {
      for (int l = 0; l < kFecLossColumns; ++l) EXPECT_LE(kFecRecoveryTable[FecCodeIndex(f, m)][l], l);
    }
  }
  EXPECT_GT(kFecRecoveryTable[FecCodeIndex(24, 24)][26], kFecRecoveryTable[FecCodeIndex(1, 24)][26]);
  EXPECT_GT(kFecRecoveryTable[FecCodeIndex(12, 24)][26], 20);  // half FEC at 10 % regains most
}

TEST(FecTablesTest, CodeIndexOrder) {
  EXPECT_EQ(FecCodeIndex(1, 1), 0);
  EXPECT_EQ(FecCodeIndex(1, 2), 1);
  EXPECT_EQ(FecCodeIndex(2, 2), 2);
  EXPECT_EQ(FecCodeIndex(1, 3), 3);
  EXPECT_EQ(FecCodeIndex(24, 24), kFecRecoveryRows - 1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FecTablesTest, DataFilesAreTheGeneratorsOutput) {
  const std::string dir = std::string(QORHS_SOURCE_DIR) + "/engine/video/";
  const std::string rate = ReadFile(dir + "fec_tables_rate.inc");
  const std::string recovery = ReadFile(dir + "fec_tables_recovery.inc");
  ASSERT_FALSE(rate.empty());
  ASSERT_FALSE(recovery.empty());
  // fec_tables.cpp compiles these files, so equal text means equal tables.
  EXPECT_TRUE(rate == fec_tables_generator::RateTableText()) << "rebuild with: fec_tables_generator rate";
  EXPECT_TRUE(recovery == fec_tables_generator::RecoveryTableText()) << "rebuild with: fec_tables_generator recovery";
}

}  // namespace fec_tables_test
}  // namespace vox
