// iSAC arithmetic coder: round trips over both table decoders and the
// logistic model, termination, carries, the model's fixed points and the
// decoders' behaviour on truncated and damaged payloads.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/coding/isac/arith_coder.h"

namespace {

// A random cumulative table of n symbols (n + 1 entries, strictly rising),
// padded with 65535 up to `padded` entries.
std::vector<uint16_t> RandomCdf(std::mt19937& rng, int n, int padded) {
  std::vector<uint16_t> cdf(static_cast<size_t>(std::max(n + 1, padded)), 65535);
  std::vector<uint32_t> cuts;
  std::uniform_int_distribution<uint32_t> pick(1, 65534);
  while (static_cast<int>(cuts.size()) < n - 1) {
    const uint32_t c = pick(rng);
    bool dup = false;
    for (uint32_t x : cuts) dup |= x == c;
    if (!dup) cuts.push_back(c);
  }
  std::sort(cuts.begin(), cuts.end());
  cdf[0] = 0;
  for (int i = 1; i < n; ++i) cdf[static_cast<size_t>(i)] = static_cast<uint16_t>(cuts[static_cast<size_t>(i - 1)]);
  cdf[static_cast<size_t>(n)] = 65535;
  return cdf;
}

int PowerAtLeast(int x) {
  int m = 1;
  while (m < x) m <<= 1;
  return m;
}

TEST(IsacArith, ResetThenTerminateGivesOneByte) {
  IsacBitstream s;
  VoxIsac_ResetBitstream(&s);
  EXPECT_EQ(VoxIsac_TerminateBitstream(&s), 1);
  EXPECT_EQ(s.buffer[0], 0x01);
  EXPECT_EQ(s.index, 0);
}

TEST(IsacArith, CarryRunsThroughFfBytes) {
  IsacBitstream s;
  VoxIsac_ResetBitstream(&s);
  s.buffer[0] = 0x12;
  s.buffer[1] = 0xFF;
  s.buffer[2] = 0xFF;
  s.buffer[3] = 0xFF;
  s.index = 4;
  s.width = 0xFFFFFFFFu;
  s.value = 0xFF800000u;  // adding 2^24 wraps
  EXPECT_EQ(VoxIsac_TerminateBitstream(&s), 5);
  EXPECT_EQ(s.buffer[0], 0x13);
  EXPECT_EQ(s.buffer[1], 0x00);
  EXPECT_EQ(s.buffer[2], 0x00);
  EXPECT_EQ(s.buffer[3], 0x00);
  EXPECT_EQ(s.buffer[4], 0x00);
}

TEST(IsacArith, CdfRoundTripBothDecoders) {
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 200; ++trial) {
    const int count = 1 + static_cast<int>(rng() % 120);
    std::vector<std::vector<uint16_t>> cdfs;
    std::vector<int32_t> symbols;
    std::vector<uint16_t> entries, starts;
    for (int k = 0; k < count; ++k) {
      const int n = 2 + static_cast<int>(rng() % 30);
      const int m = PowerAtLeast(n + 2);
      cdfs.push_back(RandomCdf(rng, n, m - 1));
      symbols.push_back(static_cast<int32_t>(rng() % static_cast<uint32_t>(n)));
      entries.push_back(static_cast<uint16_t>(m));
      starts.push_back(static_cast<uint16_t>(rng() % static_cast<uint32_t>(n + 1)));
    }
    std::vector<const uint16_t*> tables;
    for (auto& c : cdfs) tables.push_back(c.data());

    IsacBitstream enc;
    VoxIsac_ResetBitstream(&enc);
    ASSERT_EQ(VoxIsac_ArithEncodeCdf(&enc, symbols.data(), tables.data(), count), 0);
    const int bytes = VoxIsac_TerminateBitstream(&enc);
    ASSERT_GT(bytes, 0);

    // Bisection, one symbol per call as the callers use it.
    IsacBitstream dec;
    VoxIsac_LoadPayload(&dec, enc.buffer, bytes);
    int result = 0;
    for (int k = 0; k < count; ++k) {
      int32_t sym = -1;
      result = VoxIsac_ArithDecodeCdfBisect(&sym, &dec, &tables[static_cast<size_t>(k)],
                                            &entries[static_cast<size_t>(k)], 1);
      ASSERT_GT(result, 0) << "trial " << trial << " symbol " << k;
      ASSERT_EQ(sym, symbols[static_cast<size_t>(k)]) << "trial " << trial << " symbol " << k;
    }
    EXPECT_EQ(result, bytes);

    // Stepping, all symbols in one call.
    VoxIsac_LoadPayload(&dec, enc.buffer, bytes);
    std::vector<int32_t> out(static_cast<size_t>(count), -1);
    result = VoxIsac_ArithDecodeCdfStep(out.data(), &dec, tables.data(), starts.data(), count);
    EXPECT_EQ(result, bytes);
    EXPECT_EQ(out, symbols);
  }
}

TEST(IsacArith, LogisticModelFixedPoints) {
  EXPECT_EQ(VoxIsac_LogisticCdf(0), 33336);
  EXPECT_EQ(VoxIsac_LogisticCdf(-327680), 0);
  EXPECT_EQ(VoxIsac_LogisticCdf(-400000), 0);
  EXPECT_EQ(VoxIsac_LogisticCdf(INT32_MIN), 0);
  EXPECT_EQ(VoxIsac_LogisticCdf(327680), 65535);
  EXPECT_EQ(VoxIsac_LogisticCdf(INT32_MAX), 65535);
  // Between two points the function rises with the left point's slope.
  EXPECT_EQ(VoxIsac_LogisticCdf(13107 + 1000), ((1000 * 19750) >> 15) + 48105);
  int32_t prev = -1;
  for (int32_t x = -330000; x <= 330000; x += 97) {
    const int32_t f = VoxIsac_LogisticCdf(x);
    ASSERT_GE(f, prev) << x;
    prev = f;
  }
}

// Values on the dither grid, mostly small, some in the model's tails.
void LogisticRoundTrip(int16_t narrow, uint32_t seed) {
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 100; ++trial) {
    const int count = 4 * (1 + static_cast<int>(rng() % 60));
    const int per_width = narrow ? 2 : 4;
    std::vector<uint16_t> widths(static_cast<size_t>(count / per_width));
    for (auto& w : widths) w = static_cast<uint16_t>(40 + rng() % 4000);
    std::vector<int16_t> dither(static_cast<size_t>(count));
    std::vector<int16_t> values(static_cast<size_t>(count));
    std::normal_distribution<double> level(0.0, 3.0);
    for (int k = 0; k < count; ++k) {
      dither[static_cast<size_t>(k)] = static_cast<int16_t>(static_cast<int>(rng() % 128) - 64);
      const int q = static_cast<int>(std::lround(level(rng) * 256.0 / widths[static_cast<size_t>(k / per_width)]));
      values[static_cast<size_t>(k)] = static_cast<int16_t>(128 * std::clamp(q, -200, 200) - dither[static_cast<size_t>(k)]);
    }
    IsacBitstream enc;
    VoxIsac_ResetBitstream(&enc);
    std::vector<int16_t> coded = values;
    const int rc = VoxIsac_ArithEncodeLogistic(&enc, coded.data(), widths.data(), count, narrow);
    if (rc == kIsacErrBufferFull) continue;  // a frame too large for the buffer
    ASSERT_EQ(rc, 0);
    for (int k = 0; k < count; ++k) {
      // Moved values stay on the grid.
      ASSERT_EQ((coded[static_cast<size_t>(k)] - values[static_cast<size_t>(k)]) % 128, 0);
    }
    const int bytes = VoxIsac_TerminateBitstream(&enc);
    ASSERT_GT(bytes, 0);
    IsacBitstream dec;
    VoxIsac_LoadPayload(&dec, enc.buffer, bytes);
    std::vector<int16_t> out(static_cast<size_t>(count));
    const int result = VoxIsac_ArithDecodeLogistic(out.data(), &dec, widths.data(), dither.data(), count, narrow);
    EXPECT_EQ(result, bytes) << "trial " << trial;
    EXPECT_EQ(out, coded) << "trial " << trial;
  }
}

TEST(IsacArith, LogisticRoundTripWide) { LogisticRoundTrip(0, 77); }
TEST(IsacArith, LogisticRoundTripNarrow) { LogisticRoundTrip(1, 78); }

TEST(IsacArith, WidthPatterns) {
  // Eight values coded with four widths per entry (wide) equal the same
  // values coded with each width repeated for two entries (narrow).
  const uint16_t wide[2] = {300, 900};
  const uint16_t narrow[4] = {300, 300, 900, 900};
  const uint16_t narrow_other[4] = {300, 900, 300, 900};
  const int16_t base[8] = {128, -256, 0, 384, -128, 0, 256, -384};
  IsacBitstream a, b, c;
  int16_t va[8], vb[8], vc[8];
  std::copy(base, base + 8, va);
  std::copy(base, base + 8, vb);
  std::copy(base, base + 8, vc);
  VoxIsac_ResetBitstream(&a);
  VoxIsac_ResetBitstream(&b);
  VoxIsac_ResetBitstream(&c);
  ASSERT_EQ(VoxIsac_ArithEncodeLogistic(&a, va, wide, 8, 0), 0);
  ASSERT_EQ(VoxIsac_ArithEncodeLogistic(&b, vb, narrow, 8, 1), 0);
  ASSERT_EQ(VoxIsac_ArithEncodeLogistic(&c, vc, narrow_other, 8, 1), 0);
  const int la = VoxIsac_TerminateBitstream(&a);
  const int lb = VoxIsac_TerminateBitstream(&b);
  const int lc = VoxIsac_TerminateBitstream(&c);
  ASSERT_EQ(la, lb);
  EXPECT_TRUE(std::equal(a.buffer, a.buffer + la, b.buffer));
  EXPECT_FALSE(lc == la && std::equal(a.buffer, a.buffer + la, c.buffer));
}

TEST(IsacArith, UncodableValuesMoveByWholeSteps) {
  struct Case {
    int16_t in;
    uint16_t width;
    int16_t expected;
  };
  // Width 4.0: the bin of 3 steps (10.0..14.0) lies beyond the model's end;
  // from above the value moves down to 2 steps, from below up to -2 steps.
  const Case cases[] = {
      {384, 1024, 256},
      {1280, 1024, 256},
      {-384, 1024, -256},
      {-1280, 1024, -256},
      {128, 1024, 128},   // codable as it stands
      {-100, 256, -100},  // off-grid but codable: unchanged
  };
  for (const Case& c : cases) {
    IsacBitstream s;
    VoxIsac_ResetBitstream(&s);
    int16_t v[4] = {c.in, 0, 0, 0};
    const uint16_t w[1] = {c.width};
    ASSERT_EQ(VoxIsac_ArithEncodeLogistic(&s, v, w, 4, 0), 0);
    EXPECT_EQ(v[0], c.expected) << c.in;
  }
}

TEST(IsacArith, LogisticEncoderStopsAt400Bytes) {
  // Values in the model's tails cost about 13 bits each.
  std::vector<int16_t> values(2000);
  std::vector<uint16_t> widths(500, 256);
  std::mt19937 rng(5);
  for (auto& v : values) v = static_cast<int16_t>(128 * (static_cast<int>(rng() % 17) - 8));
  IsacBitstream s;
  VoxIsac_ResetBitstream(&s);
  s.value = 0xA5A5A5A5u;
  EXPECT_EQ(VoxIsac_ArithEncodeLogistic(&s, values.data(), widths.data(), 2000, 0), kIsacErrBufferFull);
  // State not stored back.
  EXPECT_EQ(s.index, 0);
  EXPECT_EQ(s.width, 0xFFFFFFFFu);
}

TEST(IsacArith, ZeroWidthFailsInsteadOfLooping) {
  IsacBitstream s;
  VoxIsac_ResetBitstream(&s);
  int16_t v[4] = {0, 128, 0, 0};
  const uint16_t w[1] = {0};
  EXPECT_EQ(VoxIsac_ArithEncodeLogistic(&s, v, w, 4, 0), kIsacErrBufferFull);
}

TEST(IsacArith, CdfEncoderFailsWhenBufferFull) {
  // A two-symbol table with a tiny first range: each symbol 0 costs ~15 bits.
  const uint16_t cdf[3] = {0, 2, 65535};
  std::vector<int32_t> symbols(400, 0);
  std::vector<const uint16_t*> tables(400, cdf);
  IsacBitstream s;
  VoxIsac_ResetBitstream(&s);
  EXPECT_EQ(VoxIsac_ArithEncodeCdf(&s, symbols.data(), tables.data(), 400), kIsacErrBufferFull);
  EXPECT_EQ(s.index, 0);
  // Up to the limit the terminated payload still fits.
  VoxIsac_ResetBitstream(&s);
  ASSERT_EQ(VoxIsac_ArithEncodeCdf(&s, symbols.data(), tables.data(), 300), 0);
  const int bytes = VoxIsac_TerminateBitstream(&s);
  EXPECT_GT(bytes, 0);
  EXPECT_LE(bytes, kIsacStreamBytes);
}

TEST(IsacArith, DecodersFailOnEmptyWidthAndRunOffTables) {
  const uint16_t cdf[4] = {0, 30000, 65535, 65535};
  const uint16_t* tables[1] = {cdf};
  const uint16_t m[1] = {4};
  const uint16_t start[1] = {1};
  IsacBitstream s;
  VoxIsac_LoadPayload(&s, nullptr, 0);
  s.width = 0;
  int32_t sym = 0;
  EXPECT_EQ(VoxIsac_ArithDecodeCdfBisect(&sym, &s, tables, m, 1), -2);
  EXPECT_EQ(VoxIsac_ArithDecodeCdfStep(&sym, &s, tables, start, 1), -2);
  // All-zero stream: the value lies at or below entry 0 of every table.
  VoxIsac_LoadPayload(&s, nullptr, 0);
  EXPECT_EQ(VoxIsac_ArithDecodeCdfStep(&sym, &s, tables, start, 1), -3);
  VoxIsac_LoadPayload(&s, nullptr, 0);
  EXPECT_EQ(VoxIsac_ArithDecodeCdfBisect(&sym, &s, tables, m, 1), -2);
  // All-0xFF stream steps past the last entry.
  uint8_t ff[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint16_t last[2] = {0, 65535};
  const uint16_t* t2[1] = {last};
  const uint16_t s0[1] = {0};
  VoxIsac_LoadPayload(&s, ff, 8);
  EXPECT_EQ(VoxIsac_ArithDecodeCdfStep(&sym, &s, t2, s0, 1), -3);
}

TEST(IsacArith, TruncatedPayloadsNeverReadPastTheirBytes) {
  // Encode a long run, then decode every truncation of it: the decoders may
  // fail or decode garbage but never report a length beyond what they got
  // plus the look-ahead, and never look at the bytes after the cut.
  std::mt19937 rng(99);
  const uint16_t cdf[5] = {0, 10000, 30000, 50000, 65535};
  std::vector<int32_t> symbols(300);
  for (auto& x : symbols) x = static_cast<int32_t>(rng() % 4);
  std::vector<const uint16_t*> tables(300, cdf);
  std::vector<uint16_t> starts(300, 2);
  IsacBitstream enc;
  VoxIsac_ResetBitstream(&enc);
  ASSERT_EQ(VoxIsac_ArithEncodeCdf(&enc, symbols.data(), tables.data(), 300), 0);
  const int bytes = VoxIsac_TerminateBitstream(&enc);
  for (int cut = 0; cut < bytes; ++cut) {
    IsacBitstream dec;
    VoxIsac_LoadPayload(&dec, enc.buffer, cut);
    // Poison what lies beyond the cut: the decoder must see zeros instead.
    for (int p = cut; p < kIsacStreamBytes; ++p) dec.buffer[p] = 0xA5;
    IsacBitstream ref;
    VoxIsac_LoadPayload(&ref, enc.buffer, cut);
    for (int p = cut; p < kIsacStreamBytes; ++p) ref.buffer[p] = 0x00;
    std::vector<int32_t> out(300), out_ref(300);
    const int r = VoxIsac_ArithDecodeCdfStep(out.data(), &dec, tables.data(), starts.data(), 300);
    const int r_ref = VoxIsac_ArithDecodeCdfStep(out_ref.data(), &ref, tables.data(), starts.data(), 300);
    EXPECT_EQ(r, r_ref) << cut;
    EXPECT_LE(r, cut + 1) << cut;
    EXPECT_LE(dec.index, cut + 2) << cut;
  }
}

}  // namespace
