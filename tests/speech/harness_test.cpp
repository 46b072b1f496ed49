// The differential harness itself: it must notice a level that differs in
// status, in outputs or that writes past its arrays.
#include <gtest/gtest-spi.h>

#include "speech/differential.h"

namespace {
using speechtest::Arena;
using speechtest::ExpectLevelsAgree;
using speechtest::Level;

void Fill(Level L, int16_t* dst, int32_t n, bool badValue, bool badStatusLevel, bool overrun, int* status) {
  const bool odd = L == Level::Ssse3;
  for (int32_t i = 0; i < n + (overrun && odd ? 1 : 0); ++i) dst[i] = static_cast<int16_t>(i + (badValue && odd && i == n - 1));
  *status = (badStatusLevel && odd) ? 12 : 0;
}

void RunProbe(bool badValue, bool badStatus, bool overrun) {
  const std::vector<int16_t> in(10, 3);
  ExpectLevelsAgree("probe", [&](Arena& ar) { ar.Add(in, 6); },
                    [&](Level L, Arena& ar) {
                      int st = 0;
                      Fill(L, ar.Ptr<int16_t>(0), 10, badValue, badStatus, overrun, &st);
                      return st;
                    });
}

TEST(SpeechHarness, AgreeingLevelsPass) { RunProbe(false, false, false); }
TEST(SpeechHarness, DifferentOutputsFail) { EXPECT_NONFATAL_FAILURE(RunProbe(true, false, false), "outputs differ at level SSSE3"); }
TEST(SpeechHarness, DifferentStatusFails) { EXPECT_NONFATAL_FAILURE(RunProbe(false, true, false), "status differs at level SSSE3"); }
TEST(SpeechHarness, WriteOutsideArrayFails) { EXPECT_NONFATAL_FAILURE(RunProbe(false, false, true), "wrote outside array 0"); }

TEST(SpeechHarness, ArenaPlacesArraysAtTheGivenOffset) {
  Arena ar;
  for (size_t off = 0; off < 16; off += 2) {
    const size_t k = ar.Add(std::vector<int16_t>{1, 2, 3}, off);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ar.Ptr<int16_t>(k)) % 16, off);
  }
  EXPECT_EQ(ar.DamagedGuard(), -1);
}

}  // namespace
