// Post-filter primitives of the reduced-complexity decoder: worked values at
// every level and the level sweep.
#include "speech/postfilter.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// A residual history + subframe (183 samples) with res[k] at index k + 143.
struct Residual {
  // Zero-filled, so a test sets only the samples it cares about. The 183 samples are 143 of
  // history, the longest lag searched, plus the 40 of the subframe.
  V data = V(183, 0);
  // Valid for k from -143 to 39. Nothing checks k here, so a loop bound outside that range would
  // index past the vector.
  int16_t& at(int k) { return data[static_cast<size_t>(k + 143)]; }
  // The core functions take this pointer to sample 0 of the subframe and reach back through it
  // with negative indices, which is why the history has to sit directly in front.
  const int16_t* cur() const { return data.data() + 143; }
};

TEST(SpeechPostFilter, PitchPostFilterRefusesBadLagsAndNulls) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    // The filter input needs 10 samples before the subframe, hence 50 samples and the + 10 in the
    // calls. The fill values 7 and 9 let the checks below show that a refused call wrote nothing.
    V x(50, 100), a(11, 0), res(194, 7), out(40, 9);
    // 4096 is 1.0 in Q12, so with the other coefficients zero the numerator filter passes its
    // input through.
    a[0] = 4096;
    // 17 and 146 lie just outside the accepted lags 18..145. 0x10000 + 17 is refused as well,
    // because its low 16 bits are still 17.
    for (int lag : {17, 146, -1, 0x10000 + 17}) {
      EXPECT_EQ(PitchPostFilterFastVariants[I(L)](lag, x.data() + 10, a.data(), res.data(), out.data()), StatusBadRange) << lag;
    }
    // Lag 17 is bad too, so getting StatusNullPointer here shows that the pointers are checked
    // before the lag.
    EXPECT_EQ(PitchPostFilterFastVariants[I(L)](17, nullptr, a.data(), res.data(), out.data()), StatusNullPointer);
    EXPECT_EQ(PitchPostFilterFastVariants[I(L)](17, x.data() + 10, nullptr, res.data(), out.data()), StatusNullPointer);
    EXPECT_EQ(PitchPostFilterFastVariants[I(L)](40, x.data() + 10, a.data(), nullptr, out.data()), StatusNullPointer);
    EXPECT_EQ(PitchPostFilterFastVariants[I(L)](40, x.data() + 10, a.data(), res.data(), nullptr), StatusNullPointer);
    // These two checks must come before the successful call at the end of the loop, which writes
    // to both buffers.
    EXPECT_EQ(res, V(194, 7));
    EXPECT_EQ(out, V(40, 9));
    // The low 16 bits carry the lag.
    EXPECT_EQ(PitchPostFilterFastVariants[I(L)](0x10000 + 40, x.data() + 10, a.data(), res.data(), out.data()), StatusOk);
  }
}

// With a zero residual, the correlations and energies are zero at whatever lag is tried, so the
// gain choice has to cope with nothing to divide by. The output starts at 9, so the zeros found
// afterwards were really written.
TEST(SpeechPostFilter, SilenceInSilenceOut) {
  for (Level L : kAllLevels) {
    V x(50, 0), a(11, 0), res(194, 0), out(40, 9);
    a[0] = 4096;
    ASSERT_EQ(PitchPostFilterFastVariants[I(L)](60, x.data() + 10, a.data(), res.data(), out.data()), StatusOk);
    EXPECT_EQ(out, V(40, 0)) << LevelSuffix(L);
    EXPECT_EQ(res, V(194, 0));
  }
}

TEST(SpeechPostFilter, ResidualGoesToTheBufferTail) {
  // Unit numerator: the residual is x itself; elements 0..153 stay as they were.
  V x(50), a(11, 0), res(194, 3), out(40);
  // Gives a ramp from -900 to 913 with no repeated value, so a residual stored one place off would
  // not compare equal.
  for (int i = 0; i < 50; ++i) x[i] = static_cast<int16_t>(i * 37 - 900);
  a[0] = 4096;
  ASSERT_EQ(PitchPostFilterFast(30, x.data() + 10, a.data(), res.data(), out.data()), StatusOk);
  // The first ten samples of x are only filter history, so x[10] = -530 has to land in res[154]
  // and x[49] = 913 in res[193].
  EXPECT_EQ(V(res.begin() + 154, res.end()), V(x.begin() + 10, x.end()));
  EXPECT_EQ(V(res.begin(), res.begin() + 154), V(154, 3));
}

// With a constant signal the candidate lags correlate equally, so the gains alone decide the
// result. Each product is shifted down by itself: 666 + 333 = 999, one less than the input,
// although the gains add up to nearly 32768.
TEST(SpeechPostFilter, ConstantResidualUsesTheFirstLagAndGainsOfOneThird) {
  for (Level L : kAllLevels) {
    Residual r;
    for (int k = -143; k < 40; ++k) r.at(k) = 1000;
    V out(40, 0);
    PitchPostFilterFastCoreVariants[I(L)](40, r.cur(), out.data());
    EXPECT_EQ(out, V(40, 999)) << LevelSuffix(L);  // 1000 * 21846 >> 15 + 1000 * 10921 >> 15
  }
}

TEST(SpeechPostFilter, PulseTrainAtTheLagIsFiltered) {
  for (Level L : kAllLevels) {
    Residual r;
    // Places pulses at 10, -40, -90 and -140. At lag 50 the pulse at -40 falls on sample 10, while
    // other sample positions of the subframe meet zeros in both terms.
    for (int k = 10; k >= -143; k -= 50) r.at(k) = 8000;
    V out(40, 0);
    PitchPostFilterFastCoreVariants[I(L)](50, r.cur(), out.data());
    V want(40, 0);
    // The two truncated terms are 5333 and 2666. Shifting their sum once instead would keep the
    // fractions and could give 8000, so the expected value fixes the order of shift and add.
    want[10] = 7999;  // 8000 * 21845 >> 15 + 8000 * 10922 >> 15
    EXPECT_EQ(out, want) << LevelSuffix(L);
  }
}

TEST(SpeechPostFilter, TopLagsSearchTheLastWindow) {
  // Period 137: lags 141..145 search 137..143 and find it; lag 130 searches
  // 127..133, finds nothing and passes the residual through.
  Residual r;
  // Places pulses at 20 and -117 only, since the next one would fall at -254, before the history
  // begins.
  for (int k = 20; k >= -143; k -= 137) r.at(k) = 8000;
  // The window holds seven lags, normally the given lag plus or minus 3. Centred on 141 it would
  // be 138..144, which misses 137 and reads one sample before the 143 of history, so it is held at
  // 137..143 for the highest lags.
  for (int lag : {141, 143, 145, 130}) {
    V out(40, 0);
    PitchPostFilterFastCoreAt<Level::Generic>(lag, r.cur(), out.data());
    // At lag 130 no candidate brings the pulse at -117 onto sample 20, so the pulse passes at full
    // size. When 137 is found, the two truncated products give 7999 as in the pulse train test.
    EXPECT_EQ(out[20], lag == 130 ? 8000 : 7999) << lag;
  }
}

TEST(SpeechPostFilter, StrongCorrelationUsesTheFixedGains) {
  // Current = 2 x the signal one period back: cm > en, gains 21845 / 10923.
  Residual r;
  speechtest::Rng rng(3);
  // Values stay within 3000 in magnitude so that the doubled copy below stays within 6000 and no
  // expected output comes near saturation.
  for (int k = -143; k < -3; ++k) r.at(k) = static_cast<int16_t>(rng.Range(-3000, 3000));
  // The sources k - 60 run from -63 to -21, all in the random part, so no sample is doubled twice.
  // At lag 60 the correlation is then twice the energy of the delayed signal, which is what
  // selects the fixed gains.
  for (int k = -3; k < 40; ++k) r.at(k) = static_cast<int16_t>(2 * r.at(k - 60));
  V out(40, 0);
  PitchPostFilterFastCoreAt<Level::Generic>(60, r.cur(), out.data());
  for (int n = 0; n < 40; ++n) {
    // Each product is shifted before the addition, and the right shift rounds negative products
    // down. Computing want with one shift over the sum would differ by one on some samples.
    const int want = ((r.at(n) * 21845) >> 15) + ((r.at(n - 60) * 10923) >> 15);
    EXPECT_EQ(out[n], want) << n;
  }
}

TEST(SpeechPostFilter, EqualCorrelationsKeepTheSmallerLag) {
  // Period 5 with equal pulses: lags 45 and 50 correlate equally; lag 47
  // searches 44..50 and filters with the delayed samples of lag 45.
  Residual r;
  for (int k = 35; k >= -143; k -= 5) r.at(k) = 4000;
  // At lags one off a multiple of 5 a pulse of 4000 now meets a sample of 1. Such a product is
  // 4000, against 16000000 when two large pulses meet at lag 45 or 50.
  for (int k = 36; k >= -143; k -= 5) r.at(k) = 1;  // breaks the symmetry of neighbouring lags
  V out(40, 0);
  PitchPostFilterFastCoreAt<Level::Generic>(47, r.cur(), out.data());
  // Reference output: 45 is the only multiple of 5 within 42..48, so the call with lag 45 filters
  // with that delay.
  V viaLag45(40, 0);
  PitchPostFilterFastCoreAt<Level::Generic>(45, r.cur(), viaLag45.data());  // searches 42..48: 45 first
  EXPECT_EQ(out, viaLag45);
}

TEST(SpeechPostFilter, BlendKernel) {
  for (Level L : kAllLevels) {
    V x(80);
    for (int i = 0; i < 80; ++i) x[i] = static_cast<int16_t>(i % 2 ? -32768 : 32767);
    V out(40);
    // The arguments are the gain of the current sample, the gain of the delayed one and the lag.
    // With gain 32767 the sample 32767 gives 1073676289 >> 15 = 32766, and -32768 gives exactly
    // -32767.
    PitchPostFilterFastBlendVariants[I(L)](32767, 0, 40, x.data() + 40, out.data());
    for (int i = 0; i < 40; ++i) EXPECT_EQ(out[i], i % 2 ? -32767 : 32766);
    V low(80, -32768), high(80, 32767);
    // Gains that add up to 32768 reach the bottom of the range without passing it: -21845 - 10923
    // = -32768.
    PitchPostFilterFastBlendVariants[I(L)](21845, 10923, 40, low.data() + 40, out.data());
    EXPECT_EQ(out, V(40, -32768));
    PitchPostFilterFastBlendVariants[I(L)](21845, 10923, 40, high.data() + 40, out.data());
    // The products truncate to 21844 and 10922, which makes 32766. One shift over the summed
    // products would give 32767, so this value holds a level to two separate shifts.
    EXPECT_EQ(out, V(40, 32766));
  }
}

// The 22 coefficients are 11 of the numerator followed by 11 of the denominator. io has one extra
// sample in front of the subframe: the memory, which the function reads and then replaces.
TEST(SpeechPostFilter, TiltWithoutCorrelationOnlyMovesTheMemory) {
  for (Level L : kAllLevels) {
    V a(22, 0);
    a[0] = 4096;
    a[11] = 4096;  // r = 4096, 0, 0, ...: c1 = 0
    V io(41);
    for (int i = 0; i < 41; ++i) io[i] = static_cast<int16_t>(i * 100 - 50);
    const V before = io;
    ASSERT_EQ(TiltFromImpulseResponseVariants[I(L)](a.data(), io.data() + 1), StatusOk);
    EXPECT_EQ(V(io.begin() + 1, io.end()), V(before.begin() + 1, before.end()));
    // The memory takes the last input sample, here 3950, even though the filter changed nothing.
    // The next subframe needs it as its previous sample.
    EXPECT_EQ(io[0], before[40]);
    EXPECT_EQ(TiltFromImpulseResponseVariants[I(L)](nullptr, io.data() + 1), StatusNullPointer);
    EXPECT_EQ(TiltFromImpulseResponseVariants[I(L)](a.data(), nullptr), StatusNullPointer);
  }
}

TEST(SpeechPostFilter, TiltFactorFromTheImpulseResponse) {
  // Numerator 1 + 0.5 z^-1, denominator 1: r = 4096, 2048; c0 = 20971520,
  // c1 = 8388608; t1 = 640, t2 = 256, t3 = 204, mu = 204 * 32768 / 640 = 10444.
  for (Level L : kAllLevels) {
    V a(22, 0);
    // With denominator 1 the impulse response is just the numerator, which keeps c0 and c1 short
    // enough to work out by hand. The step from t2 = 256 to t3 = 204 is a factor of about 0.8,
    // truncated.
    a[0] = 4096;
    a[1] = 2048;
    a[11] = 4096;
    V io(41, 0);
    io[0] = 1000;  // memory
    for (int i = 1; i <= 40; ++i) io[i] = static_cast<int16_t>(i * 300 - 6000);
    const V in = io;
    ASSERT_EQ(TiltFromImpulseResponseVariants[I(L)](a.data(), io.data() + 1), StatusOk);
    for (int n = 0; n < 40; ++n) {
      // The subtraction uses the unfiltered previous sample, so an in-place loop must not read a
      // sample it has already changed. For n = 0: -5700 - (10444 * 1000 >> 15) = -5700 - 318 =
      // -6018.
      const int prev = in[n];  // io[n - 1] before filtering (the memory for n = 0)
      EXPECT_EQ(io[n + 1], in[n + 1] - ((10444 * prev) >> 15)) << n;
    }
    EXPECT_EQ(io[0], in[40]);
  }
}

TEST(SpeechPostFilter, EnergyRatioGainWorkedValues) {
  // The expected values follow 0.1 * sqrt(ei / eo) in Q12: equal energies give 409.6, cut to 409,
  // and a ratio of 1/64 gives an eighth of that, 51. A ratio of 64 gives 3275, which is also the
  // ceiling for larger ratios.
  struct Row { int32_t eo, ei; int16_t g0; };
  const Row rows[] = {
      {1 << 30, 1 << 30, 409}, {1 << 20, 1 << 20, 409}, {12345678, 12345678, 409},
      {1 << 20, 1 << 26, 3275},  // Ei = 64 Eo
      {1 << 26, 1 << 20, 51},    // Eo = 64 Ei
      {1 << 20, 0, 0},
      {1 << 10, 1 << 30, 3275},  // far above 64: the increment stays at its top
  };
  for (Level L : kAllLevels)
    for (const Row& r : rows) {
      // Starts at -1 so that the row expecting 0 proves that the result was stored.
      int16_t g0 = -1;
      EnergyRatioGainVariants[I(L)](r.eo, r.ei, &g0);
      EXPECT_EQ(g0, r.g0) << r.eo << " " << r.ei << " " << LevelSuffix(L);
    }
}

TEST(SpeechPostFilter, SmoothedGainSaturatesInsteadOfWrapping) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V v(40, 1000);
    int16_t state = 0;
    ApplySmoothedGainVariants[I(L)](v.data(), 0, &state);
    EXPECT_EQ(v, V(40, 0));
    EXPECT_EQ(state, 0);
    // A gain of 2.0 on -32768 saturates (it never wraps to 0).
    V loud(40, -32768);
    state = 8192;
    // The state is first multiplied by 29491 / 32768, about 0.9, and then the increment is added.
    // 8192 decays to 7372, and the increment computed here is 820, so the state stays at 8192, a
    // gain of 2.0 in Q12, for the whole block.
    ApplySmoothedGainVariants[I(L)](loud.data(), 8192 - ((8192 * 29491) >> 15), &state);
    EXPECT_EQ(state, 8192);
    EXPECT_EQ(loud, V(40, -32768));
    // A huge increment holds the state at the top instead of turning it negative.
    V ones(40, 4096);
    state = 30000;
    // 30000 decays to 26999, and adding 20000 gives 46999, which is held at 32767. The following
    // steps give 29490 + 20000 and are held again, so each sample is 4096 * 32767 >> 12 = 32767.
    ApplySmoothedGainVariants[I(L)](ones.data(), 20000, &state);
    EXPECT_EQ(state, 32767);
    EXPECT_EQ(ones, V(40, 32767));
  }
}

TEST(SpeechPostFilter, GainControlByEnergy) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V x(40, 500), io(40, 0);
    int16_t gain = 1234;
    // The samples to be scaled are silent, so there is no energy ratio to form. The old gain of
    // 1234 must not survive into the next block.
    ASSERT_EQ(GainControlByEnergyVariants[I(L)](x.data(), io.data(), &gain), StatusOk);
    EXPECT_EQ(gain, 0);  // silent output: state cleared, samples untouched
    EXPECT_EQ(io, V(40, 0));

    // Silent reference: g0 = 0, the gain decays by 0.9 per sample.
    V zero(40, 0), out(40, 2000);
    gain = 4096;
    ASSERT_EQ(GainControlByEnergyVariants[I(L)](zero.data(), out.data(), &gain), StatusOk);
    int32_t g = 4096;
    for (int n = 0; n < 40; ++n) {
      // The gain is updated before it is applied, so the first sample already uses 3686 instead of
      // 4096: 2000 * 3686 >> 12 = 1799.
      g = (g * 29491) >> 15;
      EXPECT_EQ(out[n], (2000 * g) >> 12) << n;
    }
    EXPECT_EQ(gain, g);

    // Equal energies: the gain stays near 1.0.
    V same(40), io2(40);
    for (int i = 0; i < 40; ++i) same[i] = io2[i] = static_cast<int16_t>((i * 7919) % 4000 - 2000);
    gain = 4096;
    ASSERT_EQ(GainControlByEnergyVariants[I(L)](same.data(), io2.data(), &gain), StatusOk);
    // An increment of 409 does not quite replace what the decay and its truncation take away: the
    // state slips from 4096 to 4089 and stays there, since 3680 + 409 = 4089. An exact comparison
    // with 4096 would therefore fail.
    EXPECT_NEAR(gain, 4096, 20);
    EXPECT_EQ(GainControlByEnergyVariants[I(L)](nullptr, io2.data(), &gain), StatusNullPointer);
    EXPECT_EQ(GainControlByEnergyVariants[I(L)](same.data(), nullptr, &gain), StatusNullPointer);
    EXPECT_EQ(GainControlByEnergyVariants[I(L)](same.data(), io2.data(), nullptr), StatusNullPointer);
  }
}

TEST(SpeechPostFilter, LevelsAgree) {
  speechtest::ForEachCase({40}, [&](const speechtest::Case& c) {
    // One of the cases uses a full-scale constant residual, where sums of products are at their
    // largest and differences in saturation between levels would show.
    const bool loud = c.offsetSeed == 7;
    V x = c.rng.Samples16(50), res = loud ? c.rng.Constant<int16_t>(194, 32767) : c.rng.Samples16(194);
    V a = c.rng.Samples16(11), a2 = c.rng.Samples16(22);
    a[0] = 4096;
    a2[0] = 4096;
    a2[11] = 4096;
    // Limits the coefficients to -4096..4095, that is 1.0 in Q12 at most. Index 11 is skipped
    // because it holds the leading coefficient of the denominator, which has to stay at 4096.
    for (int i = 1; i < 22; ++i)
      if (i != 11) a2[i] = static_cast<int16_t>(a2[i] / 8);
    // 17 and 146 are refused lags, 18 and 145 the ends of the accepted range, and 141 lies where
    // the search window is held at the top.
    for (int lag : {17, 18, 40, 100, 141, 145, 146}) {
      speechtest::ExpectLevelsAgree(c.Label("PitchPostFilterFast lag " + std::to_string(lag)),
                                    [&](speechtest::Arena& ar) {
                                      // The order of these calls gives the numbers used with Ptr
                                      // below: x is 0, a is 1, res is 2 and the output is 3.
                                      ar.Add(x, c.Offset(0)); ar.Add(a, c.Offset(1)); ar.Add(res, c.Offset(2));
                                      ar.AddOutput<int16_t>(40, c.Offset(3)); },
                                    [&](Level L, speechtest::Arena& ar) {
                                      return PitchPostFilterFastVariants[I(L)](lag, ar.Ptr<int16_t>(0) + 10, ar.Ptr<int16_t>(1),
                                                                               ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3)); });
      // The core returns no status, so the lag range is up to its caller. A lag outside 18..145
      // must not reach it.
      if (lag >= 18 && lag <= 145)
        speechtest::ExpectLevelsAgree(c.Label("PitchPostFilterFastCore"),
                                      [&](speechtest::Arena& ar) { ar.Add(res, c.Offset(2)); ar.AddOutput<int16_t>(40, c.Offset(3)); },
                                      [&](Level L, speechtest::Arena& ar) {
                                        // Sample 0 of the subframe is at 154 in the 194-sample
                                        // buffer, which leaves enough history in front for the
                                        // longest lag.
                                        PitchPostFilterFastCoreVariants[I(L)](lag, ar.Ptr<int16_t>(0) + 154, ar.Ptr<int16_t>(1)); });
    }
    for (auto [g0, gain] : {std::pair<int32_t, int32_t>{32767, 0}, {21845, 10923}, {20000, 12768}, {0x12345, -1}}) {
      speechtest::ExpectLevelsAgree(c.Label("PitchPostFilterFastBlend"),
                                    [&](speechtest::Arena& ar) { ar.Add(res, c.Offset(2)); ar.AddOutput<int16_t>(40, c.Offset(3)); },
                                    [&](Level L, speechtest::Arena& ar) {
                                      // Lag 143 from position 154 starts reading at element 11.
                                      // The last gain pair does not fit the pattern of the others:
                                      // 0x12345 needs more than 16 bits and -1 is negative, so the
                                      // levels have to treat such values alike.
                                      PitchPostFilterFastBlendVariants[I(L)](g0, gain, 143, ar.Ptr<int16_t>(0) + 154, ar.Ptr<int16_t>(1)); });
    }
    V io = c.rng.Samples16(41);
    speechtest::ExpectLevelsAgree(c.Label("TiltFromImpulseResponse"),
                                  [&](speechtest::Arena& ar) { ar.Add(a2, c.Offset(0)); ar.Add(io, c.Offset(1)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    return TiltFromImpulseResponseVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1) + 1); });
    const V gainState = {static_cast<int16_t>(c.rng.Range(0, 32767))};
    V ref = c.rng.Samples16(40);
    V outSig = loud ? c.rng.Constant<int16_t>(40, -32768) : c.rng.Samples16(40);
    // Case 3 shrinks the reference to -128..127 so that its energy is far below that of the output
    // signal.
    for (int k = 0; k < 40 && c.offsetSeed == 3; ++k) ref[k] = static_cast<int16_t>(ref[k] / 256);
    speechtest::ExpectLevelsAgree(c.Label("GainControlByEnergy"),
                                  [&](speechtest::Arena& ar) { ar.Add(ref, c.Offset(0)); ar.Add(outSig, c.Offset(1)); ar.Add(gainState, c.Offset(2)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    return GainControlByEnergyVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2)); });
    const int32_t eo = c.rng.Sample32(), ei = c.rng.Sample32();
    speechtest::ExpectLevelsAgree(c.Label("EnergyRatioGain"), [&](speechtest::Arena& ar) { ar.AddOutput<int16_t>(1, c.Offset(0)); },
                                  [&](Level L, speechtest::Arena& ar) { EnergyRatioGainVariants[I(L)](eo, ei, ar.Ptr<int16_t>(0)); });
    const V anyState = {c.rng.Sample16()};
    const int32_t inc = c.rng.Sample32();
    speechtest::ExpectLevelsAgree(c.Label("ApplySmoothedGain"),
                                  [&](speechtest::Arena& ar) { ar.Add(outSig, c.Offset(0)); ar.Add(anyState, c.Offset(1)); },
                                  [&](Level L, speechtest::Arena& ar) {
                                    ApplySmoothedGainVariants[I(L)](ar.Ptr<int16_t>(0), inc, ar.Ptr<int16_t>(1)); });
  });
}

}  // namespace
