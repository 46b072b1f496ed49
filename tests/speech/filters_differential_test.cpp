// The filter, LPC-analysis and LSP primitives and their kernels at all six
// processor levels on random, edge and saturating inputs in guarded,
// misaligned buffers: identical statuses and outputs, nothing written outside.
#include <algorithm>
#include <cstring>

#include "speech/correlation_aligned.h"
#include "speech/differential.h"
#include "speech/filters.h"
#include "speech/lpc.h"
#include "speech/lsp_roots.h"
#include "speech/pitch_gain.h"
#include "tests/speech/level_index.h"

namespace {

using namespace qorhs::speech;
using speechtest::Arena;
using speechtest::Case;
using speechtest::ExpectLevelsAgree;
using speechtest::ForEachCase;
using speechtest::Rng;
using V = std::vector<int16_t>;
using W = std::vector<int32_t>;

using speechtest::I;

// Coefficients: mild (a realistic predictor), or anything (wrap and clamp paths).
V Coefficients(Rng& rng, bool wild, int16_t a0 = 4096) {
  // The loop draws a value for a[0] too, but the next line replaces it: with a fresh sample when
  // wild, otherwise with a0, which is 4096 (1.0 at shift 12) unless the caller says so.
  V a(11);
  for (auto& v : a) v = wild ? rng.Sample16() : static_cast<int16_t>(rng.Range(-1500, 1500));
  a[0] = wild ? rng.Sample16() : a0;
  // -32768 has no positive counterpart in 16 bits, so a kernel that negates the coefficients and
  // keeps them as int16_t would go wrong on it.
  if (wild && rng.Range(0, 3) == 0) a[1] = -32768;
  return a;
}

// Mostly moderate samples, sometimes full-scale ones.
V Signal(const Case& c, int32_t n) {
  // Seed 7 must be tested before the even seeds and the fallback. It gives a constant full-scale
  // block whose sign depends on whether c.n is odd, even when the caller asks for a longer n.
  if (c.offsetSeed == 7) return c.rng.Constant<int16_t>(n, c.n % 2 ? int16_t{32767} : int16_t{-32768});
  if (c.offsetSeed % 2 == 0) {
    // A negative n becomes an empty vector; a direct cast to size_t would ask for a huge one.
    V v(static_cast<size_t>(n > 0 ? n : 0));
    for (auto& s : v) s = static_cast<int16_t>(c.rng.Range(-12000, 12000));
    return v;
  }
  return c.rng.Samples16(n);
}

// Runs the checked filters and their kernels over the same coefficients, input and memory. Odd
// seeds use wild coefficients, so seed 7 joins them with constant full-scale input, while even
// seeds pair mild coefficients with moderate samples.
TEST(SpeechFiltersDifferential, SynthesisFilters) {
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    const bool wild = c.offsetSeed % 2 == 1;
    const V a = Coefficients(c.rng, wild);
    const V x = Signal(c, c.n);
    const V mem = c.rng.Samples16(10);
    for (int32_t shift : {12, 13, 11}) {
      for (bool withMem : {false, true}) {
        const std::string tag = " shift " + std::to_string(shift) + (withMem ? " mem" : "");
        ExpectLevelsAgree(c.Label("SynthesisFilter" + tag),
                          [&](Arena& ar) {
                            // Pieces are numbered in the order they are added, and Ptr takes that
                            // number. The memory is added even when the call passes null, so both
                            // forms run on the same layout.
                            ar.Add(a, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); ar.Add(mem, c.Offset(3));
                          },
                          [&](Level L, Arena& ar) {
                            return SynthesisFilterVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n, shift,
                                                                 withMem ? ar.Ptr<int16_t>(3) : nullptr);
                          });
        ExpectLevelsAgree(c.Label("SynthesisFilter same buffer" + tag),
                          [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.Add(mem, c.Offset(3)); },
                          [&](Level L, Arena& ar) {
                            // One piece serves as input and output, so each sample must be read
                            // before its output replaces it. With no separate output piece, the
                            // memory moves from number 3 to number 2.
                            return SynthesisFilterVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(1), c.n, shift,
                                                                 withMem ? ar.Ptr<int16_t>(2) : nullptr);
                          });
        for (auto [name, table] : {std::pair<const char*, const VariantTable<SynthesisInPlaceFn>*>{"SynthesisFilterInPlace", &SynthesisFilterInPlaceVariants},
                                   {"SynthesisFilterInPlaceSat", &SynthesisFilterInPlaceSatVariants}}) {
          ExpectLevelsAgree(c.Label(name + tag),
                            [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.Add(mem, c.Offset(2)); },
                            [&](Level L, Arena& ar) {
                              // The in-place functions take a single signal pointer, so the
                              // argument after it is already the count.
                              return (*table)[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, shift, withMem ? ar.Ptr<int16_t>(2) : nullptr);
                            });
        }
      }
      // Shift 11 is tried on the checked filters above and stops here; the kernels and the impulse
      // response below run with 12 and 13.
      if (shift == 11) continue;
      ExpectLevelsAgree(c.Label("SynthesisFilterCore"),
                        [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                        [&](Level L, Arena& ar) {
                          // This kernel returns nothing, so the buffers alone are compared. It
                          // also takes no memory.
                          SynthesisFilterCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n, shift);
                        });
      ExpectLevelsAgree(c.Label("SynthesisFilterSatCore"),
                        [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.Add(mem, c.Offset(2)); ar.AddOutput<int16_t>(c.n, c.Offset(3)); },
                        [&](Level L, Arena& ar) {
                          // The saturating kernel takes its memory before the output and is handed
                          // a real one each time; the choice between a memory and null belongs to
                          // the checked filter.
                          return SynthesisFilterSatCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                                                      ar.Ptr<int16_t>(3), c.n, shift);
                        });
      ExpectLevelsAgree(c.Label("SynthesisFilterInPlaceCore"),
                        [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.Add(mem, c.Offset(2)); },
                        [&](Level L, Arena& ar) {
                          // The kernel has separate input and output parameters, and passing piece
                          // 1 for both makes it work in place. It also takes the memory ahead of
                          // the output.
                          SynthesisFilterInPlaceCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                                                   ar.Ptr<int16_t>(1), c.n, shift);
                        });
      ExpectLevelsAgree(c.Label("SynthesisImpulseResponse"),
                        [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); },
                        [&](Level L, Arena& ar) {
                          // The impulse response has no input signal: coefficients go in and c.n
                          // samples come out.
                          return SynthesisImpulseResponseVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, shift);
                        });
      ExpectLevelsAgree(c.Label("SynthesisImpulseResponseCore"),
                        [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); },
                        [&](Level L, Arena& ar) {
                          SynthesisImpulseResponseCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, shift);
                        });
    }
  });
}

// The all-pole recurrence written out directly: 64-bit sum of a[0] x[n] and
// -a[j] y[n-j] (mem before the block), its low 32 bits shifted, then either
// clamped (sat) or cut to 16 bits.
V DirectSynthesis(const V& a, const V& x, const V& mem, int32_t shift, bool sat) {
  V y(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    // The added term is half of the divisor, 2048 for shift 12 and 4096 for shift 13, so the shift
    // below rounds to nearest.
    int64_t acc = int64_t{a[0]} * x[n] + (int64_t{1} << (shift - 1));
    for (int32_t j = 1; j <= 10; ++j) {
      const int64_t k = static_cast<int64_t>(n) - j;
      // The memory runs from oldest to newest: for n = 0, j = 1 gives k = -1 and reads mem[9], and
      // j = 10 reads mem[0]. An empty memory stands for ten zeros. Later samples read y itself, so
      // a clamped or cut output is what feeds back.
      const int32_t past = k >= 0 ? y[static_cast<size_t>(k)] : (mem.empty() ? 0 : mem[static_cast<size_t>(10 + k)]);
      acc -= int64_t{a[static_cast<size_t>(j)]} * past;
    }
    // The sum wraps to 32 bits before the clamp, and the order matters. A sum of 2^31 wraps to
    // -2^31, shifts by 12 to -524288 and clamps to -32768, where clamping the 64-bit sum would
    // give 32767.
    const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(acc))) >> shift;
    y[n] = sat ? static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)) : static_cast<int16_t>(v);
  }
  return y;
}

// Agreement between levels cannot reveal a mistake they share, so here each level is compared with
// DirectSynthesis.
TEST(SpeechFiltersDifferential, SynthesisMatchesDirectRecurrence) {
  Rng rng(77);
  for (int t = 0; t < 120; ++t) {
    const bool wild = t % 2 == 1;
    const V a = Coefficients(rng, wild);
    const V x = t % 10 == 9 ? V(40, -32768) : rng.Samples16(40);
    const V mem = rng.Samples16(10);
    // The shift follows the parity of t, as the coefficients do: mild ones run with shift 12 and
    // wild ones with shift 13. The full-scale input at t = 9, 19 and so on therefore meets wild
    // coefficients.
    const int32_t shift = 12 + t % 2;
    for (Level L : kAllLevels) {
      SCOPED_TRACE(std::string(LevelSuffix(L)) + " #" + std::to_string(t));
      V y(40);
      ASSERT_GE(SynthesisFilterVariants[I(L)](a.data(), x.data(), y.data(), 40, shift, nullptr), 0);
      // Without a memory the filter starts from zeros and cuts its outputs to 16 bits, which is
      // the unclamped model.
      EXPECT_EQ(y, DirectSynthesis(a, x, {}, shift, false));
      const V sat = DirectSynthesis(a, x, mem, shift, true);
      // Giving a memory also changes the overflow rule: this call must match the clamped model.
      // The status is kept until it is known whether a clamp took place.
      const PrimitiveStatus st = SynthesisFilterVariants[I(L)](a.data(), x.data(), y.data(), 40, shift, mem.data());
      EXPECT_EQ(y, sat);
      V inPlace = x;
      ASSERT_EQ(SynthesisFilterInPlaceVariants[I(L)](a.data(), inPlace.data(), 40, shift, mem.data()), StatusOk);
      // The in-place filter wraps even with a memory and still returns StatusOk, unlike the
      // separate-buffer filter above. The two cannot be swapped where outputs may overflow.
      EXPECT_EQ(inPlace, DirectSynthesis(a, x, mem, shift, false));
      // Whether any output clamped decides the status.
      bool clamped = false;
      const V raw = DirectSynthesis(a, x, mem, shift, false);
      // Up to the first clamp both models have the same history and give the same outputs, so a
      // difference proves that a clamp happened.
      for (size_t n = 0; n < 40 && !clamped; ++n) {
        // The first clamped output is where the clamped and cut forms part.
        clamped = raw[n] != sat[n];
      }
      if (clamped) {
        EXPECT_EQ(st, StatusOverflow);
      }
      // The zero-state filter inside the adaptive-codebook gain.
      if (shift == 12) {
        V filtered(40);
        int16_t gain = 0;
        // The call filters its third argument through a and writes the result to filtered. That is
        // the part compared here; gain merely gives the call somewhere to write. As shift is 12
        // for even t, this runs with mild coefficients.
        ASSERT_EQ(AdaptiveCodebookGainSynthVariants[I(L)](x.data(), a.data(), x.data(), filtered.data(), &gain), StatusOk);
        EXPECT_EQ(filtered, DirectSynthesis(a, x, {}, 12, false));
      }
    }
  }
}

// One clamped output at each place of an eight-output block, and outputs
// that land inside the input (behind or ahead of it): every level gives the
// direct recurrence's samples and status.
TEST(SpeechFiltersDifferential, SynthesisClampAtEveryBlockPlaceAndOverlaps) {
  const V a = {8191, -3000, 1200, -400, 300, -200, 100, -50, 40, -20, 10};  // a[0] near 2.0
  const V mem = {10, -20, 30, -40, 50, -60, 70, -80, 90, -100};
  // In blocks of eight, 8 is one full block, 19 is two blocks and a tail of three, and 40 is five
  // blocks. Moving the loud sample through each position puts the clamp in every lane and in the
  // tail.
  for (int32_t count : {8, 19, 40}) {
    for (int32_t at = 0; at < count; ++at) {
      V x(static_cast<size_t>(count), 200);
      // 8191 * 32767 >> 12 is about 65525, far above 32767, while a sample of 200 gives about 400.
      // The feedback from the quiet samples before it is too small to bring the loud output back
      // into range.
      x[static_cast<size_t>(at)] = 32767;  // drives that output past 16 bits
      const V want = DirectSynthesis(a, x, mem, 12, true);
      for (Level L : kAllLevels) {
        V y(x.size());
        const PrimitiveStatus st = SynthesisFilterVariants[I(L)](a.data(), x.data(), y.data(), count, 12, mem.data());
        EXPECT_EQ(st, StatusOverflow) << LevelSuffix(L) << " count " << count << " at " << at;
        EXPECT_EQ(y, want) << LevelSuffix(L) << " count " << count << " at " << at;
      }
    }
  }
  Rng rng(515);
  // A positive shift writes ahead of the reader, so with shift 1 the first output replaces the
  // second input before it is used. A wide body that loads several inputs at once would see the
  // old sample, so the levels agree only if overlap is handled.
  for (int32_t shift : {-9, -3, -1, 1, 2, 7, 9}) {
    const V x = rng.Samples16(60);
    for (bool withMem : {false, true}) {
      ExpectLevelsAgree("SynthesisFilter output shifted " + std::to_string(shift) + (withMem ? " mem" : ""),
                        [&](Arena& ar) { ar.Add(x, 0); ar.Add(a, 0); ar.Add(mem, 0); },
                        [&](Level L, Arena& ar) {
                          // Starting ten samples in leaves room on both sides: shift -9 writes
                          // from index 1, and shift 9 writes indices 19 to 58 of the 60.
                          int16_t* base = ar.Ptr<int16_t>(0) + 10;
                          return SynthesisFilterVariants[I(L)](ar.Ptr<int16_t>(1), base, base + shift, 40, 13,
                                                               withMem ? ar.Ptr<int16_t>(2) : nullptr);
                        });
    }
  }
}

TEST(SpeechFiltersDifferential, ResidualFilter40) {
  Rng rng(40);
  for (int t = 0; t < 200; ++t) {
    const bool wild = t % 2 == 1;
    const V a = Coefficients(rng, wild);
    // t % 10 == 9 occurs for odd t only, so the constant full-scale input goes with wild
    // coefficients. The zero vector of the mild case is filled just below. Ten of the 50 samples
    // are history and 40 are filtered.
    V x = t % 10 == 9 ? V(50, -32768) : (wild ? rng.Samples16(50) : V(50));
    if (!wild && t % 10 != 9)
      for (auto& v : x) v = static_cast<int16_t>(rng.Range(-10000, 10000));
    // off takes the even values 0 to 14. The coefficients use 14 - off, which equals off only at
    // 7, so the signal and the coefficients never share an offset.
    const size_t off = static_cast<size_t>(t % 8) * 2;
    ExpectLevelsAgree("ResidualFilter40 #" + std::to_string(t),
                      [&](Arena& ar) { ar.Add(x, off); ar.Add(a, 14 - off); ar.AddOutput<int16_t>(40, off); },
                      [&](Level L, Arena& ar) {
                        return ResidualFilter40Variants[I(L)](ar.Ptr<int16_t>(0) + 10, ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2));
                      });
    ExpectLevelsAgree("ResidualFilter40Core #" + std::to_string(t),
                      [&](Arena& ar) { ar.Add(x, off); ar.Add(a, 14 - off); ar.AddOutput<int16_t>(40, off); },
                      [&](Level L, Arena& ar) {
                        ResidualFilter40CoreVariants[I(L)](ar.Ptr<int16_t>(0) + 10, ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2));
                      });
    // Output over the input: later outputs read earlier ones at every level.
    ExpectLevelsAgree("ResidualFilter40 overlapping #" + std::to_string(t),
                      [&](Arena& ar) { ar.Add(x, off); ar.Add(a, 14 - off); },
                      [&](Level L, Arena& ar) {
                        // The output starts d = t % 11 samples before the input, and each output
                        // is read again by the next 10 - d outputs. With d = 0 an output replaces
                        // its own input and affects the ten that follow; with d = 10 it lands on a
                        // sample that no later output reads.
                        return ResidualFilter40Variants[I(L)](ar.Ptr<int16_t>(0) + 10, ar.Ptr<int16_t>(1),
                                                              ar.Ptr<int16_t>(0) + 10 - t % 11);
                      });
  }
}

// The state is part of the compared data, so the levels must agree on the carried history as well
// as on the samples. It is filled by hand and not by the init function, so that the history starts
// from random values.
TEST(SpeechFiltersDifferential, HighPass) {
  const int16_t enc[6] = {4096, 7807, -3733, 1899, -3798, 1899};
  const int16_t dec[6] = {8192, 15836, -7667, 7699, -15398, 7699};
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    const V x = Signal(c, c.n);
    HighPassFilterState st{};
    const int16_t* coeffs = c.offsetSeed % 3 == 0 ? enc : dec;
    V random6 = c.rng.Samples16(6);
    // Seeds divisible by three use enc, the next ones dec and the rest random coefficients.
    // random6 is declared outside the branch because coeffs points into it until the state has
    // been filled.
    if (c.offsetSeed % 3 == 2) coeffs = random6.data();
    const int16_t full[6] = {-32768, -32768, -32768, -32768, -32768, -32768};
    // Seed 7 would have taken dec, so this override has to come after the choice above.
    if (c.offsetSeed == 7) coeffs = full;  // with full-scale input: every product at its limit
    st.y1 = c.rng.Sample32();
    st.y2 = c.rng.Sample32();
    st.x1 = c.rng.Sample16();
    st.x2 = c.rng.Sample16();
    st.a0 = coeffs[0];
    st.a1 = coeffs[1];
    st.a2 = coeffs[2];
    st.b0 = coeffs[3];
    st.b1 = coeffs[4];
    st.b2 = coeffs[5];
    const std::vector<HighPassFilterState> state = {st};
    for (int32_t shift : {12, 13, 14}) {
      ExpectLevelsAgree(c.Label("HighPassFilterIir2 shift " + std::to_string(shift)),
                        [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.Add(state, 0); },
                        [&](Level L, Arena& ar) {
                          return HighPassFilterIir2Variants[I(L)](ar.Ptr<int16_t>(0), c.n, shift, ar.Ptr<HighPassFilterState>(1));
                        });
      ExpectLevelsAgree(c.Label("HighPassFilterIir2Core code " + std::to_string(15 - shift)),
                        [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.Add(state, 0); },
                        [&](Level L, Arena& ar) {
                          // The kernel takes 15 - shift in place of the shift, so 12, 13 and 14
                          // arrive as 3, 2 and 1.
                          HighPassFilterIir2CoreVariants[I(L)](ar.Ptr<int16_t>(0), c.n, 15 - shift, ar.Ptr<HighPassFilterState>(1));
                        });
    }
  });
  for (Level L : kAllLevels) {
    // Size and init: one body for every slot.
    int32_t size = 0;
    EXPECT_EQ(HighPassFilterStateSizeVariants[I(L)](&size), StatusOk);
    // 24 bytes are two 32-bit outputs, two 16-bit inputs and six 16-bit coefficients: 8 + 4 + 12.
    EXPECT_EQ(size, 24);
    HighPassFilterState st;
    // The fill is non-zero, so the zero found in y1 afterwards must have been written by the init
    // call.
    std::memset(&st, 0x77, sizeof st);
    EXPECT_EQ(HighPassFilterInitVariants[I(L)](dec, &st), StatusOk);
    EXPECT_EQ(st.y1, 0);
    EXPECT_EQ(st.b2, 7699);
  }
}

// The decoder's post-processing scale on quiet speech broken by full-scale
// bursts: the wide body's quick samples and the saturating chain take turns
// within one block, and the state carries a clamped y across blocks.
TEST(SpeechFiltersDifferential, HighPassBurstsCrossTheSaturatingPath) {
  const int16_t dec[6] = {8192, 15836, -7667, 7699, -15398, 7699};
  Rng rng(913);
  for (int t = 0; t < 200; ++t) {
    V x(80);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<int16_t>(rng.Range(-300, 300));
    const size_t start = static_cast<size_t>(rng.Range(0, 70));
    const size_t len = static_cast<size_t>(rng.Range(1, 12));
    // start + len can reach 82, past the 80 samples, hence the second bound. The burst changes
    // sign with each sample, and t / 2 moves its phase so that bursts at the same index begin with
    // either sign.
    for (size_t i = start; i < start + len && i < x.size(); ++i)
      x[i] = (i + t / 2) % 2 ? int16_t{32767} : int16_t{-32768};
    HighPassFilterState st{};
    // Half the cases: coefficients up to 14000 in magnitude, some whose
    // partial sums can and some whose partial sums cannot clamp near zero.
    int16_t coeffs[6] = {dec[0], dec[1], dec[2], dec[3], dec[4], dec[5]};
    // Index 0 is left alone, so a0 keeps its dec value while the five other coefficients change.
    if (t % 2 == 1)
      for (int k = 1; k < 6; ++k) coeffs[k] = static_cast<int16_t>(rng.Range(-14000, 14000));
    // The init call clears the carried output, so it has to run before the lines that plant
    // extreme values. Cases with t % 4 == 0 keep the cleared state.
    HighPassFilterInitVariants[0](coeffs, &st);
    // Odd and extreme carried outputs, as a clamp leaves them.
    if (t % 4 == 1) st.y1 = 0x7FFFFFFF;
    if (t % 4 == 2) st.y1 = static_cast<int32_t>(0x80000000u), st.y2 = 12345;
    if (t % 4 == 3) st.y1 = rng.Sample32(), st.y2 = rng.Sample32();
    const std::vector<HighPassFilterState> state = {st};
    ExpectLevelsAgree("HighPassFilterIir2 bursts #" + std::to_string(t),
                      [&](Arena& ar) { ar.Add(x, static_cast<size_t>(t % 8) * 2); ar.Add(state, 0); },
                      [&](Level L, Arena& ar) {
                        HighPassFilterState* s = ar.Ptr<HighPassFilterState>(1);
                        // Two blocks through one state.
                        const PrimitiveStatus first = HighPassFilterIir2Variants[I(L)](ar.Ptr<int16_t>(0), 40, 13, s);
                        // Packs two statuses into the one value that is compared: 0 then 12 gives
                        // 12, while 12 then 0 gives 1200. The first call has its own statement
                        // because the second block depends on the state it leaves.
                        return first * 100 + HighPassFilterIir2Variants[I(L)](ar.Ptr<int16_t>(0) + 40, 40, 13, s);
                      });
  }
}

// Partial sums of the chain that clamp while the exact sum lands near zero:
// the clamped chain's result stands, not the exact sum.
TEST(SpeechFiltersDifferential, HighPassClampedPartialSumsStand) {
  // One starting state and the first input sample. a0 is not listed and stays zero in the state
  // built from a row.
  struct Row {
    int32_t y1, y2;
    int16_t x1, x2, a1, a2, b0, b1, b2, x0;
  };
  // In the first row both carried outputs sit near the positive limit and are multiplied by 32767,
  // while the b0 and b1 products pull back down. The second row mirrors this on the negative side.
  // In the third a single carried output pushes up and the products with x1 and x2 pull down.
  const Row rows[] = {
      {0x7FFFFFFE, 0x7FFFFFFE, 32767, 0, 32767, 32767, -32767, -32767, 1000, 32767},
      {static_cast<int32_t>(0x80000002u), static_cast<int32_t>(0x80000002u), -32768, 5, 32767, 32767, -32767, -32767, 3, -32768},
      {0x7FFFFFFE, 0, -32768, 32767, 32767, 100, 32767, 32767, -32767, 100},
  };
  for (size_t r = 0; r < std::size(rows); ++r) {
    const Row& w = rows[r];
    HighPassFilterState st{};
    st.y1 = w.y1, st.y2 = w.y2, st.x1 = w.x1, st.x2 = w.x2;
    st.a1 = w.a1, st.a2 = w.a2, st.b0 = w.b0, st.b1 = w.b1, st.b2 = w.b2;
    const std::vector<HighPassFilterState> state = {st};
    // The three zeros let the first output and the carried state work on through later samples, so
    // a wrong first result also shows in those.
    const V x = {w.x0, 0, 0, 0};
    ExpectLevelsAgree("HighPassFilterIir2 clamped partial sums #" + std::to_string(r),
                      [&](Arena& ar) { ar.Add(x, 0); ar.Add(state, 0); },
                      [&](Level L, Arena& ar) {
                        return HighPassFilterIir2Variants[I(L)](ar.Ptr<int16_t>(0), 4, 13, ar.Ptr<HighPassFilterState>(1));
                      });
  }
}

// In place over v[1..], the memory in v[0]: v[n] = v[n] - low16((v[n-1] * c) >> 15)
// with c the low 16 bits of g, each result wrapped or clamped to 16 bits.
void PreemphasisInPlaceModel(int32_t g, bool wrap, V* v) {
  // Only the low 16 bits count, read as signed, so 0x10000 + 22938 behaves like 22938.
  const int32_t c = static_cast<int16_t>(static_cast<uint16_t>(g));
  V& x = *v;
  // The last sample is saved before the loop changes it, because it becomes the memory for the
  // next block.
  const int16_t last = x.back();
  // Going from the end to the front keeps x[k - 1] unfiltered while x[k] is computed; a forward
  // pass would feed results back in. Stopping at 1 leaves the memory slot alone and keeps the
  // unsigned index from passing below zero.
  for (size_t k = x.size() - 1; k >= 1; --k) {
    // For g = 22938 and a previous sample of 10000 the product is 229380000 >> 15 = 7000, so a
    // current 10000 becomes 3000. The cut to 16 bits matters for -32768 * -32768, where 32768
    // turns into -32768.
    const int32_t p = static_cast<int16_t>(static_cast<uint16_t>((x[k - 1] * c) >> 15));
    const int32_t d = x[k] - p;
    x[k] = wrap ? static_cast<int16_t>(static_cast<uint16_t>(d)) : static_cast<int16_t>(std::clamp(d, -32768, 32767));
  }
  x[0] = last;
}

TEST(SpeechFiltersDifferential, Preemphasis) {
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    const V x = Signal(c, c.n);
    const V mem = {c.rng.Sample16()};
    // The list takes in both ends of the 16-bit range, zero and -1, whose products are all shifted
    // down to 0 or -1. The last two entries have bits above the low 16 or may have them.
    for (int32_t g : {22938, 0, 32767, -32768, 26214, -1, 0x10000 + 22938, c.rng.Sample32()}) {
      const std::string tag = " g " + std::to_string(g);
      ExpectLevelsAgree(c.Label("PreemphasisFilter" + tag),
                        [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); ar.Add(mem, c.Offset(2)); },
                        [&](Level L, Arena& ar) {
                          return PreemphasisFilterVariants[I(L)](g, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, ar.Ptr<int16_t>(2));
                        });
      ExpectLevelsAgree(c.Label("PreemphasisFilter in place" + tag),
                        [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.Add(mem, c.Offset(2)); },
                        [&](Level L, Arena& ar) {
                          return PreemphasisFilterVariants[I(L)](g, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(0), c.n, ar.Ptr<int16_t>(1));
                        });
      ExpectLevelsAgree(c.Label("PreemphasisFilterCore" + tag),
                        [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); ar.Add(mem, c.Offset(2)); },
                        [&](Level L, Arena& ar) {
                          // The kernel takes g after the two signal pointers, while the checked
                          // filter takes it first.
                          PreemphasisFilterCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), g, c.n, ar.Ptr<int16_t>(2));
                        });
      // In place with the memory in the slot before the block.
      V withSlot = mem;
      // Puts the memory directly in front of the samples, so run.data() is the memory and
      // run.data() + 1 the block, the layout PreemphasisInPlaceModel expects.
      withSlot.insert(withSlot.end(), x.begin(), x.end());
      // The generic member wraps each result and the processor-level members
      // clamp it: each level is held to its own model.
      for (Level L : kAllLevels) {
        // Fresh copies for each level, since both the call and the model overwrite the block and
        // the memory slot.
        V run = withSlot, model = withSlot;
        ASSERT_EQ(PreemphasisInPlaceVariants[I(L)](g, run.data() + 1, c.n, run.data()), StatusOk);
        PreemphasisInPlaceModel(g, L == Level::Generic, &model);
        EXPECT_EQ(run, model) << c.Label("PreemphasisInPlace" + tag) << " level " << I(L);
      }
      ExpectLevelsAgree(c.Label("TiltFromImpulseResponseCore" + tag), [&](Arena& ar) { ar.Add(withSlot, c.Offset(0)); },
                        [&](Level L, Arena& ar) {
                          // The block starts one past the memory slot. Unlike PreemphasisInPlace
                          // just above, this kernel is compared across all levels, Generic
                          // included.
                          int16_t* p = ar.Ptr<int16_t>(0);
                          TiltFromImpulseResponseCoreVariants[I(L)](p + 1, g, c.n, p);
                        });
    }
  });
}

TEST(SpeechFiltersDifferential, Autocorrelation) {
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    V x = Signal(c, c.n);
    // Seed 6 draws samples up to 12000 in magnitude, so dividing by 64 leaves at most 187 and each
    // product at most 34969. This gives small sums next to the loud ones of the other seeds.
    if (c.offsetSeed == 6)
      for (auto& v : x) v = static_cast<int16_t>(v / 64);
    // c.n + 3 asks for more lags than there are samples, so the last lags have no overlapping
    // pair.
    for (int32_t count : {1, 2, 11, 13, c.n + 3}) {
      const std::string tag = " count " + std::to_string(count);
      ExpectLevelsAgree(c.Label("Autocorrelation" + tag),
                        [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.AddOutput<int32_t>(count, c.Offset(1, 4)); ar.AddOutput<int32_t>(1, 0); },
                        [&](Level L, Arena& ar) {
                          return AutocorrelationVariants[I(L)](ar.Ptr<int16_t>(0), c.n, ar.Ptr<int32_t>(1), count, ar.Ptr<int32_t>(2));
                        });
      ExpectLevelsAgree(c.Label("AutocorrelationNorm16" + tag),
                        [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.AddOutput<int16_t>(count, c.Offset(1)); ar.AddOutput<int32_t>(1, 0); },
                        [&](Level L, Arena& ar) {
                          return AutocorrelationNorm16Variants[I(L)](ar.Ptr<int16_t>(0), c.n, ar.Ptr<int16_t>(1), count, ar.Ptr<int32_t>(2));
                        });
    }
    // The kernels, including shifts that overflow and start lags beyond 1.
    for (int32_t shift : {0, 1, 5, 17, 31, 40}) {
      for (int32_t start : {1, 2, 7}) {
        const int32_t count = 12;
        const std::string tag = " shift " + std::to_string(shift) + " start " + std::to_string(start);
        for (auto [name, table] : {std::pair<const char*, const VariantTable<LagsFn>*>{"AutocorrelationLagsCore", &AutocorrelationLagsCoreVariants},
                                   {"AutocorrelationLagsWrap", &AutocorrelationLagsWrapVariants}}) {
          ExpectLevelsAgree(c.Label(name + tag),
                            [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.AddOutput<int32_t>(count, c.Offset(1, 4)); },
                            [&](Level L, Arena& ar) { (*table)[I(L)](ar.Ptr<int16_t>(0), c.n, ar.Ptr<int32_t>(1), count, shift, start); });
        }
      }
      // The input sits at offset 0, since this kernel is meant for an aligned vector, and the
      // length passed is c.n - 1. The output may still be misaligned.
      ExpectLevelsAgree(c.Label("AutocorrelationLagsAligned shift " + std::to_string(shift)),
                        [&](Arena& ar) { ar.Add(x, 0); ar.AddOutput<int32_t>(11, c.Offset(1, 4)); },
                        [&](Level L, Arena& ar) { AutocorrelationLagsAlignedVariants[I(L)](ar.Ptr<int16_t>(0), c.n - 1, ar.Ptr<int32_t>(1), 11, shift); });
      ExpectLevelsAgree(c.Label("AutocorrelationLagsRounded16 shift " + std::to_string(shift)),
                        [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.AddOutput<int16_t>(11, c.Offset(1)); },
                        [&](Level L, Arena& ar) { AutocorrelationLagsRounded16Variants[I(L)](ar.Ptr<int16_t>(0), c.n, ar.Ptr<int16_t>(1), 11, shift); });
      // The arguments come in another order here: the output follows the input directly, then
      // shift, lag count and, last, the length.
      ExpectLevelsAgree(c.Label("AutocorrelationLagsShifted shift " + std::to_string(shift)),
                        [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.AddOutput<int32_t>(9, c.Offset(1, 4)); },
                        [&](Level L, Arena& ar) { AutocorrelationLagsShiftedVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1), shift, 9, c.n); });
    }
    // Window and the 32-bit lags over a segment with history.
    const V w = c.rng.Samples16(c.n);
    for (int32_t shift : {0, 15, 33}) {
      ExpectLevelsAgree(c.Label("ApplyWindow shift " + std::to_string(shift)),
                        [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.Add(w, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                        [&](Level L, Arena& ar) { ApplyWindowVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n, shift); });
    }
    const int32_t lags = 31;
    // The segment needs lags - 1 = 30 samples of history. The pointer below is moved forward by
    // 30, so the largest lag of the first sample reads hist[0].
    V hist = Signal(c, c.n + lags - 1);
    for (auto [name, table] : {std::pair<const char*, const VariantTable<void(const int16_t*, int32_t, int32_t*, int32_t)>*>{
                                   "AutocorrelationLags32", &AutocorrelationLags32Variants},
                               {"AutocorrelationLags32Wrap", &AutocorrelationLags32WrapVariants}}) {
      ExpectLevelsAgree(c.Label(name), [&](Arena& ar) { ar.Add(hist, c.Offset(0)); ar.AddOutput<int32_t>(lags, c.Offset(1, 4)); },
                        [&](Level L, Arena& ar) { (*table)[I(L)](ar.Ptr<int16_t>(0) + lags - 1, c.n, ar.Ptr<int32_t>(1), lags); });
    }
    // Nine lags reach up to eight samples ahead, so the last product uses b[c.n + 7], the final
    // element.
    const V b = Signal(c, c.n + 8);
    for (auto [name, table] : {std::pair<const char*, const VariantTable<void(const int16_t*, const int16_t*, int32_t, int32_t*, int32_t, void*)>*>{
                                   "CrossCorrelationLagsDoubled", &CrossCorrelationLagsDoubledVariants},
                               {"CrossCorrelationLagsDoubledSat", &CrossCorrelationLagsDoubledSatVariants}}) {
      ExpectLevelsAgree(c.Label(name), [&](Arena& ar) { ar.Add(x, c.Offset(0)); ar.Add(b, c.Offset(1)); ar.AddOutput<int32_t>(9, c.Offset(2, 4)); },
                        [&](Level L, Arena& ar) { (*table)[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), c.n, ar.Ptr<int32_t>(2), 9, nullptr); });
    }
  });
}

TEST(SpeechFiltersDifferential, LagWindowAndBackwardAnalysis) {
  Rng rng(77);
  for (int t = 0; t < 64; ++t) {
    const W r = rng.Samples32(12);
    // r holds 12 values, so the counts run from below zero to one past the data, and the statuses
    // for both ends are compared along with the values.
    for (int32_t count : {-1, 0, 1, 5, 12, 13}) {
      ExpectLevelsAgree("ApplyLagWindow count " + std::to_string(count), [&](Arena& ar) { ar.Add(r, static_cast<size_t>(t % 4) * 4); },
                        [&](Level L, Arena& ar) { return ApplyLagWindowVariants[I(L)](ar.Ptr<int32_t>(0), count); });
    }
    // Three kinds of input: constant -32768 when t % 8 is 7, random samples for the other odd t,
    // and for even t a single random level repeated 145 times.
    const V x = t % 8 == 7 ? V(145, -32768) : (t % 2 ? rng.Samples16(145) : V(145, static_cast<int16_t>(rng.Range(-3000, 3000))));
    std::vector<BackwardLpcMemory> mem(1);
    // Every third case starts from a zero history; the others carry arbitrary 32-bit lags into the
    // new sums.
    for (auto& v : mem[0].lag) v = t % 3 == 0 ? 0 : rng.Sample32();
    ExpectLevelsAgree("BackwardLpcAutocorrelation #" + std::to_string(t),
                      [&](Arena& ar) { ar.Add(x, static_cast<size_t>(t % 8) * 2); ar.AddOutput<int32_t>(31, 4); ar.Add(mem, 0); },
                      [&](Level L, Arena& ar) {
                        return BackwardLpcAutocorrelationVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1), ar.Ptr<BackwardLpcMemory>(2));
                      });
    ExpectLevelsAgree("BackwardLpcStateReset", [&](Arena& ar) { ar.Add(mem, 0); },
                      [&](Level L, Arena& ar) { return BackwardLpcStateResetVariants[I(L)](ar.Ptr<BackwardLpcMemory>(0)); });
    ExpectLevelsAgree("BackwardLpcStateSize", [&](Arena& ar) { ar.AddOutput<int32_t>(1, 0); },
                      [&](Level L, Arena& ar) { return BackwardLpcStateSizeVariants[I(L)](ar.Ptr<int32_t>(0)); });
  }
  for (Level L : kAllLevels) {
    EXPECT_EQ(BackwardLpcAutocorrelationVariants[I(L)](nullptr, nullptr, nullptr), StatusNullPointer);
    EXPECT_EQ(BackwardLpcStateSizeVariants[I(L)](nullptr), StatusNullPointer);
  }
}

// Autocorrelations that Levinson-Durbin accepts: from filtered noise, lag
// windowed as the codec does; and arbitrary values for the failure paths.
W Autocorrelations(Rng& rng, int32_t order, bool realistic) {
  if (!realistic) {
    W r = rng.Samples32(order + 1);
    // Arbitrary values seldom have a dominant first lag. Raising r[0] to at least 2^30 in some of
    // the cases lets the recursion get further before it fails, if it does.
    if (rng.Range(0, 1)) r[0] = rng.Range(0x40000000, 0x7FFFFFFF);
    return r;
  }
  V x(240);
  int32_t y1 = 0, y2 = 0;
  const int32_t c1 = rng.Range(-60, 60), c2 = rng.Range(-30, 30);
  for (auto& v : x) {
    // Noise through a two-pole recursion with gains up to 60/64 and 30/64. The clamp to 20000 on
    // the next line keeps a growing recursion bounded, and the feedback uses the clamped value, so
    // c1 * y1 + c2 * y2 stays within 1800000.
    const int32_t s = rng.Range(-3000, 3000) + (c1 * y1 + c2 * y2) / 64;
    v = static_cast<int16_t>(s > 20000 ? 20000 : (s < -20000 ? -20000 : s));
    y2 = y1;
    y1 = v;
  }
  W r(static_cast<size_t>(order) + 1);
  int32_t norm = 0;
  // Each pass cuts the energy by about 16. The worst case, 240 * 20000^2 = 9.6e10, falls to 6e9
  // and then to 3.75e8, which fits in 32 bits. r keeps the values of the last pass, the one that
  // did not overflow.
  while (Autocorrelation(x.data(), 240, r.data(), order + 1, &norm) == StatusOverflow)
    for (auto& v : x) v = static_cast<int16_t>(v >> 2);  // as the encoder rescales
  // The window starts at r[1], so the energy in r[0] is not scaled, and it covers twelve lags at
  // most. For higher orders the lags beyond 12 stay as computed.
  ApplyLagWindow(r.data() + 1, order < 12 ? order : 12);
  return r;
}

TEST(SpeechFiltersDifferential, LevinsonDurbin) {
  Rng rng(1234);
  int solved = 0, refused = 0;
  for (int t = 0; t < 300; ++t) {
    const int32_t order = t % 5 == 0 ? 10 : rng.Range(1, 30);
    // Two cases in three are realistic; where t is a multiple of 3 the values are arbitrary and
    // reach the failure paths.
    const W r = Autocorrelations(rng, order, t % 3 != 0);
    const size_t off = static_cast<size_t>(t % 4) * 4;
    // The helper returns the status the levels agreed on, which is then counted as solved or
    // refused.
    const int64_t status = ExpectLevelsAgree("LevinsonDurbin order " + std::to_string(order) + " #" + std::to_string(t),
                      [&](Arena& ar) {
                        ar.Add(r, off); ar.AddOutput<int16_t>(order + 1, off / 2); ar.AddOutput<int16_t>(order, 2); ar.AddOutput<int16_t>(1, 6);
                      },
                      [&](Level L, Arena& ar) {
                        return LevinsonDurbinVariants[I(L)](ar.Ptr<int32_t>(0), order, ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
                      });
    (status == StatusOk ? solved : refused) += 1;
    // The fixed order-10 version reads r[0] to r[10], so it runs only when the drawn order
    // supplies that many values. It gets room for two values in its third argument, where the
    // general version gets one per order.
    if (order >= 10) {
      ExpectLevelsAgree("LevinsonDurbin10 #" + std::to_string(t),
                        [&](Arena& ar) { ar.Add(r, off); ar.AddOutput<int16_t>(11, 2); ar.AddOutput<int16_t>(2, 4); ar.AddOutput<int16_t>(1, 0); },
                        [&](Level L, Arena& ar) {
                          return LevinsonDurbin10Variants[I(L)](ar.Ptr<int32_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
                        });
    }
  }
  // Both the solved and the unstable paths were compared.
  EXPECT_GT(solved, 100);
  EXPECT_GT(refused, 20);
  // Status rows: nulls, orders, in checking order.
  const W r(31, 1 << 30);
  V a(31), rc(30);
  int16_t err = 0;
  for (Level L : kAllLevels) {
    // Order 0 is given together with a null pointer, and the pointer is reported. With all
    // pointers valid, the bad order -3 gives StatusBadRange.
    EXPECT_EQ(LevinsonDurbinVariants[I(L)](r.data(), 0, nullptr, rc.data(), &err), StatusNullPointer);
    EXPECT_EQ(LevinsonDurbinVariants[I(L)](r.data(), -3, a.data(), rc.data(), &err), StatusBadRange);
    EXPECT_EQ(LevinsonDurbin10Variants[I(L)](nullptr, a.data(), nullptr, &err), StatusNullPointer);
  }
  // The four kernels on random data, every block mixture.
  for (int32_t i : {1, 2, 3, 4, 5, 8, 15, 29, 30}) {
    const W rr = rng.Samples32(i + 1), alpha = rng.Samples32(i + 1);
    // Drawn once outside the calls, so that each level gets the same factor.
    const int32_t k = rng.Sample32();
    ExpectLevelsAgree("LevinsonDurbinCorrelationSum " + std::to_string(i),
                      [&](Arena& ar) { ar.Add(rr, 4); ar.Add(alpha, 0); ar.AddOutput<int32_t>(1, 8); },
                      [&](Level L, Arena& ar) { LevinsonDurbinCorrelationSumVariants[I(L)](ar.Ptr<int32_t>(0), ar.Ptr<int32_t>(1), i, ar.Ptr<int32_t>(2)); });
    // The update writes i values, while the copy and the Q12 conversion below handle i + 1, with
    // index 0 included.
    ExpectLevelsAgree("LevinsonDurbinUpdate " + std::to_string(i),
                      [&](Arena& ar) { ar.Add(alpha, 0); ar.AddOutput<int32_t>(i, 0); },
                      [&](Level L, Arena& ar) { LevinsonDurbinUpdateVariants[I(L)](ar.Ptr<int32_t>(0), ar.Ptr<int32_t>(1), k, i); });
    ExpectLevelsAgree("LevinsonDurbinCopy " + std::to_string(i),
                      [&](Arena& ar) { ar.Add(alpha, 0); ar.AddOutput<int32_t>(i + 1, 0); },
                      [&](Level L, Arena& ar) { LevinsonDurbinCopyVariants[I(L)](ar.Ptr<int32_t>(0), ar.Ptr<int32_t>(1), i + 1); });
    ExpectLevelsAgree("LevinsonDurbinToQ12 " + std::to_string(i),
                      [&](Arena& ar) { ar.Add(alpha, 0); ar.AddOutput<int16_t>(i + 1, 2); },
                      [&](Level L, Arena& ar) { LevinsonDurbinToQ12Variants[I(L)](ar.Ptr<int32_t>(0), ar.Ptr<int16_t>(1), i + 1); });
  }
}

TEST(SpeechFiltersDifferential, LspRootSearch) {
  Rng rng(99);
  int complete = 0, partial = 0;
  for (int t = 0; t < 400; ++t) {
    V a(11);
    if (t % 3 == 0) {
      a = rng.Samples16(11);  // arbitrary: few roots, Q10 polynomials, saturated values
    } else {
      // A predictor from Levinson-Durbin on realistic autocorrelations.
      const W r = Autocorrelations(rng, 10, true);
      V rc(10);
      int16_t err = 0;
      // When the recursion refuses the autocorrelations, a may not hold a usable predictor, so
      // arbitrary coefficients take its place.
      if (LevinsonDurbin(r.data(), 10, a.data(), rc.data(), &err) != StatusOk) a = rng.Samples16(11);
    }
    const V old = rng.Samples16(10);
    const size_t off = static_cast<size_t>(t % 8) * 2;
    for (auto [name, table] : {std::pair<const char*, const VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*)>*>{"LpcToLsp", &LpcToLspVariants},
                               {"LpcToLspCoarse", &LpcToLspCoarseVariants}}) {
      ExpectLevelsAgree(name + std::string(" #") + std::to_string(t),
                        [&](Arena& ar) { ar.Add(a, off); ar.Add(old, 14 - off); ar.AddOutput<int16_t>(10, off); },
                        [&](Level L, Arena& ar) { return (*table)[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2)); });
    }
    // Each row is one complete setting of the search: 60, 4 and 0 belong together, as do 50, 2 and
    // 1.
    for (auto [size, bis, sel] : {std::tuple<int32_t, int32_t, int32_t>{60, 4, 0}, {50, 2, 1}}) {
      // The value returned is the number of roots found. Ten counts as a complete search, anything
      // else as partial.
      const int64_t roots = ExpectLevelsAgree("SearchLspRoots " + std::to_string(size) + " #" + std::to_string(t),
                        [&](Arena& ar) { ar.Add(a, off); ar.AddOutput<int16_t>(10, off); },
                        [&](Level L, Arena& ar) { return SearchLspRootsVariants[I(L)](size, bis, sel, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), 12); });
      (roots == 10 ? complete : partial) += 1;
    }
    // Builder and the two evaluator forms, with arbitrary abscissae.
    ExpectLevelsAgree("LspPolynomialsFromLpc #" + std::to_string(t),
                      [&](Arena& ar) { ar.Add(a, off); for (int k = 0; k < 4; ++k) ar.AddOutput<int32_t>(10, 4 * static_cast<size_t>(k)); },
                      [&](Level L, Arena& ar) {
                        return LspPolynomialsFromLpcVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<LspCoefficientPairs>(1), ar.Ptr<LspCoefficientPairs>(2),
                                                                   ar.Ptr<LspCoefficientPairs>(3), ar.Ptr<LspCoefficientPairs>(4), 12);
                      });
    LspCoefficientPairs rec;
    // The lanes are 32 bits wide but get 16-bit values, and they bypass the polynomial builder, so
    // the evaluators also see pairs that no predictor would give.
    for (auto& p : rec.lane) {
      p[0] = rng.Sample16();
      p[1] = rng.Sample16();
    }
    const std::vector<LspCoefficientPairs> recs = {rec};
    const int32_t x0 = rng.Sample16(), x1 = rng.Sample16();
    for (int32_t e : {7, 8}) {
      for (int32_t shift : {12, 13}) {
        ExpectLevelsAgree("LspChebyshevPairCore #" + std::to_string(t),
                          [&](Arena& ar) { ar.Add(recs, 4); ar.AddOutput<int16_t>(1, 2); },
                          [&](Level L, Arena& ar) {
                            // This form evaluates two abscissae, returning one result and writing
                            // the other. The Out form below writes both, which is why it has two
                            // output pieces.
                            return LspChebyshevPairCoreVariants[I(L)](ar.Ptr<LspCoefficientPairs>(0), x0, x1, e, ar.Ptr<int16_t>(1), shift);
                          });
        ExpectLevelsAgree("LspChebyshevPairCoreOut #" + std::to_string(t),
                          [&](Arena& ar) { ar.Add(recs, 4); ar.AddOutput<int16_t>(1, 2); ar.AddOutput<int16_t>(1, 6); },
                          [&](Level L, Arena& ar) {
                            LspChebyshevPairCoreOutVariants[I(L)](ar.Ptr<LspCoefficientPairs>(0), x0, x1, e, ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), shift);
                          });
      }
    }
  }
  // 400 cases with two settings make 800 searches, and these bounds confirm that both full and
  // incomplete root sets were compared.
  EXPECT_GT(complete, 300);
  EXPECT_GT(partial, 50);
}

// The many-point evaluator against the one-point formula: arbitrary (also
// saturating) coefficients and abscissae, every exponent, counts that leave
// every tail length.
TEST(SpeechFiltersDifferential, LspChebyshevMany) {
  Rng rng(1234);
  for (int t = 0; t < 300; ++t) {
    const V f = rng.Samples16(6);
    // 19 and 17 share no factor, so the 300 cases are 300 different pairs of count and q. The
    // counts run from 0, an empty call, to 18, and q from 0 to 16.
    const int32_t count = t % 19;
    const V x = rng.Samples16(count);
    const int32_t q = t % 17;
    ExpectLevelsAgree("LspChebyshevMany #" + std::to_string(t),
                      [&](Arena& ar) { ar.Add(f, static_cast<size_t>(2 * (t % 8))); ar.Add(x, static_cast<size_t>(2 * (t % 5))); ar.AddOutput<int16_t>(count, static_cast<size_t>(2 * (t % 3))); },
                      [&](Level L, Arena& ar) {
                        LspChebyshevManyVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), count, q, ar.Ptr<int16_t>(2));
                      });
    V y(static_cast<size_t>(count));
    // One level is enough here: the comparison above already ties the others to it, so a match
    // with LspChebyshev at Sse2 covers them all.
    LspChebyshevManyVariants[I(Level::Sse2)](f.data(), x.data(), count, q, y.data());
    for (int32_t i = 0; i < count; ++i) ASSERT_EQ(y[i], LspChebyshev(f.data(), x[i], q)) << t << " " << i;
  }
}

TEST(SpeechFiltersDifferential, AlignedCorrelationKernels) {
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    // The 80 extra samples serve CorrelationLags80ForwardSatCore below, which takes no length and
    // so needs its full 80 samples even when c.n is small.
    const V x = Signal(c, c.n + 80);  // fixed vector (aligned) with room for the lags
    // Gives 1 to 17 lags, changing with c.n, so that different lengths also bring different lag
    // counts.
    const int32_t nlags = 1 + c.n % 17;
    const V y = Signal(c, c.n + nlags + 80);
    const size_t yOff = c.Offset(1);
    ExpectLevelsAgree(c.Label("MaxCorrelationLagAlignedCore"),
                      [&](Arena& ar) { ar.Add(x, 0); ar.Add(y, yOff); ar.AddOutput<int32_t>(1, 0); },
                      [&](Level L, Arena& ar) {
                        // The pointer starts nlags samples into y, leaving history for lags that
                        // reach backwards. The forward kernels below start at the beginning of y
                        // and use the samples after it.
                        return MaxCorrelationLagAlignedCoreVariants[I(L)](ar.Ptr<int16_t>(0), c.n, ar.Ptr<int16_t>(1) + nlags, nlags,
                                                                          ar.Ptr<int32_t>(2));
                      });
    // 32 and -1 lie outside the shifts C++ defines for 32-bit values, so the levels must agree on
    // them as well.
    for (int32_t shift : {0, 1, 3, 31, 32, -1}) {
      const std::string tag = " shift " + std::to_string(shift);
      ExpectLevelsAgree(c.Label("AutocorrelationLag1ShiftCore" + tag),
                        [&](Arena& ar) { ar.Add(x, 0); ar.AddOutput<int32_t>(nlags, c.Offset(1, 4)); },
                        [&](Level L, Arena& ar) { AutocorrelationLag1ShiftCoreVariants[I(L)](ar.Ptr<int16_t>(0), c.n - 1, ar.Ptr<int32_t>(1), nlags, shift); });
      ExpectLevelsAgree(c.Label("AutocorrelationEvenLagsRoundCore" + tag),
                        [&](Arena& ar) { ar.Add(x, 0); ar.AddOutput<int16_t>(nlags, c.Offset(1)); },
                        [&](Level L, Arena& ar) { AutocorrelationEvenLagsRoundCoreVariants[I(L)](ar.Ptr<int16_t>(0), c.n - 2, ar.Ptr<int16_t>(1), nlags, shift); });
    }
    ExpectLevelsAgree(c.Label("CorrelationLagsForwardSatCore"),
                      [&](Arena& ar) { ar.Add(x, 0); ar.Add(y, yOff); ar.AddOutput<int32_t>(nlags, c.Offset(2, 4)); },
                      [&](Level L, Arena& ar) {
                        CorrelationLagsForwardSatCoreVariants[I(L)](ar.Ptr<int16_t>(0), c.n, ar.Ptr<int16_t>(1), ar.Ptr<int32_t>(2), nlags);
                      });
    ExpectLevelsAgree(c.Label("CorrelationLags80ForwardSatCore"),
                      [&](Arena& ar) { ar.Add(x, 0); ar.Add(y, yOff); ar.AddOutput<int32_t>(nlags, c.Offset(2, 4)); },
                      [&](Level L, Arena& ar) {
                        // The largest lag is nlags - 1, so the last sample read is y[78 + nlags],
                        // inside the c.n + nlags + 80 samples drawn above.
                        CorrelationLags80ForwardSatCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int32_t>(2), nlags);
                      });
  });
}

}  // namespace
