// The any-order filters, the bandwidth expansion and the post-filter
// primitives of the full decoders at all six processor levels, on random,
// edge and saturating inputs in guarded, misaligned buffers: identical
// statuses and outputs, nothing written outside.
#include <cmath>

#include "speech/bandwidth_expansion.h"
#include "speech/differential.h"
#include "speech/filters.h"
#include "speech/postfilter_kernels.h"
#include "speech/postfilter_longterm.h"
#include "speech/postfilter_shortterm.h"
#include "tests/speech/level_index.h"

namespace {

using namespace qorhs::speech;
using namespace speechtest;
using V = std::vector<int16_t>;
using speechtest::I;

// Coefficients of an order-m filter: a mild predictor or anything at all.
V Coefficients(Rng& rng, int32_t m, bool wild) {
  // An order-m filter takes m + 1 coefficients, a[0] to a[m].
  V a(static_cast<size_t>(m + 1));
  // The mild bound shrinks as the order grows, because more taps add up to more gain. Integer
  // division gives +-1200 for orders 1 and 8, +-600 for 10 and 16, and +-300 for 30.
  for (auto& v : a) v = wild ? rng.Sample16() : static_cast<int16_t>(rng.Range(-1200, 1200) / (1 + m / 10));
  // The loop has already filled a[0]; here it is replaced. 4096 is 1.0 in Q12, the leading
  // coefficient of a normalised predictor, while the wild case gives that up too.
  a[0] = wild ? rng.Sample16() : 4096;
  return a;
}

using speechtest::Moderate;

// Runs the residual filter and both synthesis forms on the same data for each order. The inputs
// are drawn before the lambdas, which only place them, so a level cannot shift the random sequence
// seen by another.
TEST(SpeechPostFilterFullDifferential, AnyOrderFilters) {
  ForEachCase(speechtest::DefaultLengths(), [&](const Case& c) {
    // The parity of the offset seed picks the data, so odd seeds bring wild input and even ones
    // the mild predictors.
    const bool wild = c.offsetSeed % 2 == 1;
    for (int32_t order : {1, 8, 10, 16, 30}) {
      const V a = Coefficients(c.rng, order, wild);
      // The extra order samples are the history of the residual filter. The synthesis filters
      // start at x[0] and are told to process only c.n samples.
      const V x = wild ? c.rng.Samples16(c.n + order) : Moderate(c.rng, c.n + order, 12000);
      const V mem = c.rng.Samples16(order);
      const std::string tag = " order " + std::to_string(order);
      // The residual filter refuses a block shorter than its order; ErrorStatuses covers that with
      // length 29 at order 30. Shorter lengths therefore go to the synthesis filters alone.
      if (c.n >= order) {
        ExpectLevelsAgree(c.Label("ResidualFilter" + tag),
                          [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                          [&](Level L, Arena& ar) {
                            // The input pointer skips the first order samples so that x[-order] to
                            // x[-1] lie inside the buffer. At order 10 the block starts at sample
                            // 10 and the filter may look back to sample 0.
                            return ResidualFilterVariants[I(L)](ar.Ptr<int16_t>(0), order, ar.Ptr<int16_t>(1) + order,
                                                                ar.Ptr<int16_t>(2), c.n);
                          });
      }
      // The filter memory is optional. It is placed in the arena in both rounds, and only the
      // pointer handed over changes to null, so the buffer layout is the same with and without it.
      for (bool withMem : {false, true}) {
        ExpectLevelsAgree(c.Label("SynthesisFilterAnyOrder" + tag + (withMem ? " mem" : "")),
                          [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); ar.Add(mem, c.Offset(3)); },
                          [&](Level L, Arena& ar) {
                            // Arena indices follow the order of the Add calls: 0 coefficients, 1
                            // input, 2 output, 3 memory.
                            return SynthesisFilterAnyOrderVariants[I(L)](ar.Ptr<int16_t>(0), order, ar.Ptr<int16_t>(1),
                                                                         ar.Ptr<int16_t>(2), c.n, withMem ? ar.Ptr<int16_t>(3) : nullptr);
                          });
        ExpectLevelsAgree(c.Label("SynthesisFilterAnyOrderInPlace" + tag + (withMem ? " mem" : "")),
                          [&](Arena& ar) { ar.Add(a, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.Add(mem, c.Offset(2)); },
                          [&](Level L, Arena& ar) {
                            // With no separate output buffer the memory moves up to index 2, and
                            // buffer 1 is both input and result.
                            return SynthesisFilterAnyOrderInPlaceVariants[I(L)](ar.Ptr<int16_t>(0), order, ar.Ptr<int16_t>(1),
                                                                                c.n, withMem ? ar.Ptr<int16_t>(2) : nullptr);
                          });
      }
    }
  });
}

// Lengths 11 and 31 are the coefficient counts of orders 10 and 30; 1, 2 and 3 are too short to
// fill a vector of four samples.
TEST(SpeechPostFilterFullDifferential, BandwidthExpansion) {
  ForEachCase({1, 2, 3, 11, 31, 40}, [&](const Case& c) {
    const V src = c.rng.Samples16(c.n);
    // The shifts take in both ends, 0 and 31, and the neighbours of 15, where a Q15 product
    // returns to its own scale. The negative shift is left to ErrorStatuses.
    for (int32_t shift : {0, 1, 14, 15, 16, 31}) {
      // The factor is drawn anew for each shift, except that offset seed 0 pins it to 32767, the
      // largest 16-bit value and just under 1.0 in Q15.
      const int32_t g = c.offsetSeed == 0 ? 32767 : c.rng.Sample16();
      ExpectLevelsAgree(c.Label("BandwidthExpansion shift " + std::to_string(shift)),
                        [&](Arena& ar) { ar.Add(src, c.Offset(0)); ar.AddOutput<int16_t>(c.n, c.Offset(1)); },
                        [&](Level L, Arena& ar) {
                          return BandwidthExpansionVariants[I(L)](ar.Ptr<int16_t>(0), g, ar.Ptr<int16_t>(1), c.n, shift);
                        });
      ExpectLevelsAgree(c.Label("BandwidthExpansion in place"),
                        [&](Arena& ar) { ar.Add(src, c.Offset(0)); },
                        [&](Level L, Arena& ar) {
                          // Source and destination are the same pointer, so a level that reads
                          // ahead or writes early must not see its own results as input.
                          return BandwidthExpansionVariants[I(L)](ar.Ptr<int16_t>(0), g, ar.Ptr<int16_t>(0), c.n, shift);
                        });
    }
  });
}

// Residual windows: silent, tiny, periodic at a random (fractional) period,
// noisy, loud, full-scale edges.
V ResidualWindow(Rng& rng, int kind, int32_t* period) {
  // 152 past samples and the 40 of the current block. Kind 0 leaves the zeros as they are.
  V w(192, 0);
  *period = rng.Range(18, 143);
  // Moves the true period by at most half a sample in steps of an eighth, for example 50 + 3/8 =
  // 50.375, while the caller still gets the integer 50. That leaves the fractional delay search
  // something to find.
  const double p = *period + rng.Range(-4, 4) / 8.0;
  // The sum of the two sines below peaks at about 1.03 amp, so the loud kind reaches about 30840
  // with its noise and still fits in 16 bits. At 1.5 the tiny kind is mostly the +-20 noise.
  const double amp = kind == 1 ? 1.5 : (kind == 4 ? 30000.0 : 100.0 * rng.Range(1, 80));
  for (int k = 0; k < 192; ++k) {
    switch (kind) {
      case 0: break;
      case 5: w[k] = rng.Sample16(); break;
      // Two maxima after each minimum, repeating every 3 samples. Products and sums of these
      // extremes push the correlations towards saturation, and -32768 has no positive 16-bit
      // counterpart.
      case 6: w[k] = static_cast<int16_t>(k % 3 == 0 ? -32768 : 32767); break;
      case 3: w[k] = static_cast<int16_t>(rng.Range(-3000, 3000)); break;
      default:
        // The second term is the third harmonic with a phase offset. It repeats within the same
        // period p, so the window stays periodic apart from the noise.
        w[k] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * k / p) + 0.3 * amp * std::sin(6 * M_PI * k / p + 0.5) +
                                                rng.Range(-20, 20)));
    }
  }
  return w;
}

// The moduli 7, 5 and 3 for signal kind, delay and gamma share no factor, so each combination
// comes up within 105 rounds and at least three times in 400.
TEST(SpeechPostFilterFullDifferential, LongTermPostFilter) {
  Rng rng(161);
  for (int t = 0; t < 400; ++t) {
    int32_t period = 0;
    const V w = ResidualWindow(rng, t % 7, &period);
    // Every fifth round asks for a delay unrelated to the signal; the others use its rounded
    // period, where the filter has a real correlation to work with.
    const int32_t delay = t % 5 == 0 ? rng.Range(18, 143) : period;
    // 16384 is 0.5 in Q15 and the top of the accepted range; ErrorStatuses expects 16385 to be
    // refused.
    const int32_t gamma = t % 3 == 0 ? 16384 : rng.Range(0, 16384);
    // Runs through the even values 0 to 14. Its mirror 14 - off would equal it only at 7, so the
    // window and the output never get the same offset.
    const size_t off = static_cast<size_t>(t % 8) * 2;
    ExpectLevelsAgree("LongTermPostFilter #" + std::to_string(t),
                      [&](Arena& ar) { ar.Add(w, off); ar.AddOutput<int16_t>(40, 14 - off); ar.AddOutput<int16_t>(1, off); },
                      [&](Level L, Arena& ar) {
                        // Sample 152 starts the current block, with 40 samples from there to the
                        // end of the window. The longest delay, 143, leaves 9 more past samples
                        // for the neighbouring lags and the interpolation taps.
                        return LongTermPostFilterVariants[I(L)](gamma, delay, ar.Ptr<int16_t>(0) + 152, ar.Ptr<int16_t>(1),
                                                                ar.Ptr<int16_t>(2));
                      });
  }
  ForEachCase({1, 4, 16, 41, 100}, [&](const Case& c) {
    const V h = c.rng.Samples16(16);
    // n outputs of a 16-tap filter need exactly n + 15 inputs, 16 for a single output. With no
    // spare sample, reading one too many leaves the buffer.
    const V x = c.rng.Samples16(c.n + 15);
    ExpectLevelsAgree(c.Label("InterpolationFilterQ15"),
                      [&](Arena& ar) { ar.Add(h, c.Offset(0)); ar.Add(x, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); },
                      [&](Level L, Arena& ar) {
                        return InterpolationFilterQ15Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), 16, ar.Ptr<int16_t>(2), c.n);
                      });
  });
}

TEST(SpeechPostFilterFullDifferential, ShortTermTiltAndGain) {
  Rng rng(162);
  for (int t = 0; t < 300; ++t) {
    const bool wild = t % 3 == 2;
    const V a = Coefficients(rng, 10, wild);
    // 51 samples serve three layouts: 10 of memory plus 40 for the short-term filter, 1 plus 40
    // for the tilt, and the first 40 for the gain control.
    const V x = wild ? rng.Samples16(51) : Moderate(rng, 51, 1 << rng.Range(2, 14));
    const V io = wild ? rng.Samples16(40) : Moderate(rng, 40, 1 << rng.Range(0, 14));
    const V h = wild ? rng.Samples16(20) : Moderate(rng, 20, 1 << rng.Range(4, 13));
    // Every tenth round takes an extreme: 32767 at t = 0, 20, 40 and -32768 at t = 10, 30, 50.
    const int32_t k = t % 10 == 0 ? (t % 20 ? -32768 : 32767) : rng.Sample16();
    // A one-element buffer, since the gain control reads the gain and writes it back. 16384 is
    // unity in Q14.
    const V gain = {static_cast<int16_t>(t % 4 == 0 ? 16384 : rng.Range(0, 32767))};
    const size_t off = static_cast<size_t>(t % 8) * 2;
    const std::string n = " #" + std::to_string(t);
    ExpectLevelsAgree("ShortTermPostFilterFixed" + n,
                      [&](Arena& ar) { ar.Add(a, off); ar.Add(x, 14 - off); ar.AddOutput<int16_t>(20, off); },
                      [&](Level L, Arena& ar) {
                        // Input and output are the same block, and the ten samples in front of it
                        // serve as the memory of the order-10 filter.
                        int16_t* y = ar.Ptr<int16_t>(1) + 10;
                        return ShortTermPostFilterFixedVariants[I(L)](ar.Ptr<int16_t>(0), y, y, ar.Ptr<int16_t>(2));
                      });
    ExpectLevelsAgree("TiltFromFirstReflection" + n,
                      [&](Arena& ar) { ar.Add(h, off); ar.Add(x, 14 - off); },
                      [&](Level L, Arena& ar) {
                        // The block starts at x[1], leaving x[0] as the one sample of memory that
                        // the tilt filter reads at index -1.
                        return TiltFromFirstReflectionVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1) + 1);
                      });
    ExpectLevelsAgree("TiltCompensation" + n,
                      [&](Arena& ar) { ar.Add(x, off); ar.AddOutput<int16_t>(40, 14 - off); },
                      [&](Level L, Arena& ar) { return TiltCompensationVariants[I(L)](k, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1)); });
    // Silence makes the level sums zero, the special case in the gain ratio. The periods 11 and 13
    // give each side alone and, at t = 0, 143 and 286, both together.
    const V silentX = t % 11 == 0 ? V(40, 0) : V(x.begin(), x.begin() + 40);
    const V silentIo = t % 13 == 0 ? V(40, 0) : io;
    ExpectLevelsAgree("AdaptiveGainControl" + n,
                      [&](Arena& ar) { ar.Add(silentX, off); ar.Add(silentIo, 14 - off); ar.Add(gain, off); },
                      [&](Level L, Arena& ar) {
                        return AdaptiveGainControlVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2));
                      });
  }
}

TEST(SpeechPostFilterFullDifferential, PostFilterKernels) {
  Rng rng(151);
  for (int t = 0; t < 200; ++t) {
    const bool wild = t % 3 == 2;
    const size_t off = static_cast<size_t>(t % 8) * 2;
    const std::string n = " #" + std::to_string(t);
    const int32_t len = rng.Range(1, 48);
    const V gains = wild ? rng.Samples16(len) : Moderate(rng, len, 32767);
    const V values = rng.Samples16(len);
    // 31 is one below the scale of 32 that ErrorStatuses expects to be refused.
    const int32_t scale = t % 7 == 0 ? 31 : rng.Range(0, 20);
    ExpectLevelsAgree("MultiplyVectorsInPlaceScaled16" + n,
                      [&](Arena& ar) { ar.Add(gains, off); ar.Add(values, 14 - off); },
                      [&](Level L, Arena& ar) {
                        return MultiplyVectorsInPlaceScaled16Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), len, scale);
                      });
    const V src = wild ? rng.Samples16(41) : Moderate(rng, 41, 1 << rng.Range(2, 15));
    // Derived in wild rounds as well, because the call below takes tc.round every time. There the
    // rounding term need not fit the random shift, and the levels still have to agree.
    const TiltCoefficients tc = DeriveTiltCoefficients(rng.Sample16());
    const int32_t a = wild ? rng.Sample16() : tc.a;
    const int32_t g = wild ? rng.Sample16() : tc.gain;
    // Wild shifts go past 31 and even 63, where a plain C++ shift of a 32- or 64-bit value is
    // undefined, so the kernels need a defined result of their own for them.
    const int32_t sh = wild ? rng.Range(0, 70) : tc.shift;
    ExpectLevelsAgree("TiltFilterCore" + n,
                      [&](Arena& ar) { ar.Add(src, off); ar.AddOutput<int16_t>(40, 14 - off); },
                      [&](Level L, Arena& ar) {
                        // This core returns no status, so the comparison rests on the buffers
                        // alone.
                        TiltFilterCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), a, g, sh, tc.round);
                      });
    // Drawing the exponent first spreads the bound over the powers of two, so quiet windows turn
    // up about as often as loud ones and the peak scaling meets many different shifts.
    V window = wild ? rng.Samples16(192) : Moderate(rng, 192, rng.Range(0, 1 << rng.Range(0, 15)));
    ExpectLevelsAgree("ScaleResidualByPeak" + n,
                      [&](Arena& ar) { ar.Add(window, off); ar.AddOutput<int16_t>(1, 14 - off); },
                      [&](Level L, Arena& ar) { ScaleResidualByPeakVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1)); });
    // Every fifth round fixes 40 samples and 2 lags; the others also allow a length of 0, an empty
    // sum.
    const int32_t cn = t % 5 == 0 ? 40 : rng.Range(0, 130);
    const int32_t lags = t % 5 == 0 ? 2 : rng.Range(1, 9);
    const V cx = wild ? rng.Samples16(cn) : Moderate(rng, cn, 4096);
    const V cy = wild ? rng.Samples16(cn + lags) : Moderate(rng, cn + lags, 4096);
    // Doubling the even offset gives a multiple of 4, which keeps the int32_t results on their
    // natural alignment: off 6 gives 12, and off 10 gives 20 % 16 = 4.
    ExpectLevelsAgree("CorrelationLagsSatWrap" + n,
                      [&](Arena& ar) { ar.Add(cx, off); ar.Add(cy, 14 - off); ar.AddOutput<int32_t>(lags, off * 2 % 16); },
                      [&](Level L, Arena& ar) {
                        // The second pointer starts lags - 1 samples in, so the later lags can
                        // step back from it. With 40 samples and 2 lags it points at cy[1], with
                        // one sample before it and 41 from there on.
                        return CorrelationLagsSatWrapVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1) + lags - 1, cn,
                                                                     ar.Ptr<int32_t>(2), lags);
                      });
    // Half of the rounds use the tap counts of the two post-filter interpolation tables, 4 taps
    // for 41 outputs and 16 taps for 40; the rest mix lengths freely.
    const int32_t taps = t % 4 == 0 ? 4 : t % 4 == 1 ? 16 : rng.Range(1, 40);
    const int32_t count = t % 4 == 0 ? 41 : t % 4 == 1 ? 40 : rng.Range(1, 60);
    const V h = rng.Samples16(taps);
    const V ix = wild ? rng.Samples16(count + taps) : Moderate(rng, count + taps, 4096);
    ExpectLevelsAgree("InterpolationFilterQ15" + n,
                      [&](Arena& ar) { ar.Add(h, off); ar.Add(ix, 14 - off); ar.AddOutput<int16_t>(count, off); },
                      [&](Level L, Arena& ar) {
                        return InterpolationFilterQ15Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), taps,
                                                                     ar.Ptr<int16_t>(2), count);
                      });
  }
}

// Each row makes one call that has to be refused. Some break several rules at once, such as a null
// pointer with gamma 16385 and delay 17, so the levels must also check in the same order to return
// the same status.
TEST(SpeechPostFilterFullDifferential, ErrorStatuses) {
  // Parentheses matter here: 31 and 200 elements of value 1. 31 coefficients are enough for order
  // 30, the highest used below.
  const V a(31, 1), x(200, 1);
  const V gain = {1};
  struct Row {
    const char* name;
    std::function<PrimitiveStatus(Level, Arena&)> call;
  };
  // Fetches a buffer by its place in the setup below: 0 coefficients, 1 signal, 2 output, 3 gain.
  auto p = [](Arena& ar, size_t i) { return ar.Ptr<int16_t>(i); };
  // The order 0 row passes 0x10000, whose low 16 bits are zero. The long row passes 32768, one
  // more than a signed 16-bit length can hold and far beyond the 40-sample output, so it has to be
  // turned down before any sample is touched.
  const std::vector<Row> rows = {
      {"ResidualFilter null", [&](Level L, Arena& ar) { return ResidualFilterVariants[I(L)](nullptr, 10, p(ar, 1) + 30, p(ar, 2), 40); }},
      {"ResidualFilter short", [&](Level L, Arena& ar) { return ResidualFilterVariants[I(L)](p(ar, 0), 30, p(ar, 1) + 30, p(ar, 2), 29); }},
      {"SynthesisFilterAnyOrder order 0", [&](Level L, Arena& ar) { return SynthesisFilterAnyOrderVariants[I(L)](p(ar, 0), 0x10000, p(ar, 1), p(ar, 2), 40, nullptr); }},
      {"SynthesisFilterAnyOrderInPlace null", [&](Level L, Arena& ar) { return SynthesisFilterAnyOrderInPlaceVariants[I(L)](p(ar, 0), 30, nullptr, 40, nullptr); }},
      {"BandwidthExpansion shift", [&](Level L, Arena& ar) { return BandwidthExpansionVariants[I(L)](p(ar, 0), 1, p(ar, 2), 0, -1); }},
      {"BandwidthExpansion count", [&](Level L, Arena& ar) { return BandwidthExpansionVariants[I(L)](p(ar, 0), 1, p(ar, 2), 0, 15); }},
      {"LongTermPostFilter delay", [&](Level L, Arena& ar) { return LongTermPostFilterVariants[I(L)](0, 144, p(ar, 1) + 152, p(ar, 2), p(ar, 3)); }},
      {"LongTermPostFilter gamma", [&](Level L, Arena& ar) { return LongTermPostFilterVariants[I(L)](16385, 60, p(ar, 1) + 152, p(ar, 2), p(ar, 3)); }},
      {"LongTermPostFilter null", [&](Level L, Arena& ar) { return LongTermPostFilterVariants[I(L)](16385, 17, p(ar, 1) + 152, p(ar, 2), nullptr); }},
      {"ShortTermPostFilterFixed null", [&](Level L, Arena& ar) { return ShortTermPostFilterFixedVariants[I(L)](p(ar, 0), p(ar, 1), p(ar, 2), nullptr); }},
      {"TiltFromFirstReflection null", [&](Level L, Arena& ar) { return TiltFromFirstReflectionVariants[I(L)](nullptr, p(ar, 2)); }},
      {"TiltCompensation null", [&](Level L, Arena& ar) { return TiltCompensationVariants[I(L)](0, p(ar, 1), nullptr); }},
      {"AdaptiveGainControl null", [&](Level L, Arena& ar) { return AdaptiveGainControlVariants[I(L)](p(ar, 1), p(ar, 2), nullptr); }},
      {"MultiplyVectorsInPlaceScaled16 null", [&](Level L, Arena& ar) { return MultiplyVectorsInPlaceScaled16Variants[I(L)](nullptr, p(ar, 2), 0, -1); }},
      {"MultiplyVectorsInPlaceScaled16 len", [&](Level L, Arena& ar) { return MultiplyVectorsInPlaceScaled16Variants[I(L)](p(ar, 0), p(ar, 2), 0, -1); }},
      {"MultiplyVectorsInPlaceScaled16 scale", [&](Level L, Arena& ar) { return MultiplyVectorsInPlaceScaled16Variants[I(L)](p(ar, 0), p(ar, 2), 40, 32); }},
      {"ResidualFilter long", [&](Level L, Arena& ar) { return ResidualFilterVariants[I(L)](p(ar, 0), 10, p(ar, 1) + 30, p(ar, 2), 32768); }},
      {"InterpolationFilterQ15 taps", [&](Level L, Arena& ar) { return InterpolationFilterQ15Variants[I(L)](p(ar, 0), p(ar, 1), 0, p(ar, 2), 40); }},
  };
  for (const Row& r : rows) {
    const int64_t st = ExpectLevelsAgree(r.name,
                                         [&](Arena& ar) { ar.Add(a, 2); ar.Add(x, 4); ar.AddOutput<int16_t>(40, 6); ar.Add(gain, 0); },
                                         r.call);
    // Agreement alone would also hold if all levels accepted the call, so the shared status must
    // be negative, the sign of an error.
    EXPECT_LT(st, 0) << r.name;
  }
}

}  // namespace
