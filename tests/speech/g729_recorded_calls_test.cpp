// The searches and filters of the main-body 8 kbit/s encoder on inputs it
// really meets: calls recorded from the independent encoder model on speech
// and on loud, clipped and silent signals (tests/data/g729/
// BasicRoadRecordedCalls.txt). Every call runs at all six processor levels in
// guarded, misaligned buffers, and the generic result must equal the one
// recorded.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "speech/codebook_corr.h"
#include "speech/corr_interp.h"
#include "speech/fixed_search_8000.h"
#include "speech/pitch_gain.h"
#include "speech/pitch_search_closed.h"
#include "speech/pitch_search_full.h"
#include "speech/pole_zero_weighting.h"
#include "testing/needs.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace qorhs::speech {
namespace {

using V = std::vector<int16_t>;
using R = std::vector<int32_t>;
using speechtest::I;

// One line of the recording: the call's name, frame and subframe, then its inputs and expected
// results as a flat list of numbers. The list carries no markers, so a helper has to read the
// numbers in exactly the order and amounts in which they were written.
struct Call {
  std::string name;
  int frame = 0;
  int sub = 0;
  std::vector<int> values;
  // Read position shared by Take and Next. The helpers receive the Call by reference, so the test
  // can compare this position with the list's size afterwards.
  size_t at = 0;
  // The next n values as samples.
  V Take(size_t n) {
    V out;
    // Stops at the end of the list instead of padding, so a short record gives a vector with fewer
    // than n samples. Callers that depend on the length check it.
    for (size_t i = 0; i < n && at < values.size(); ++i) out.push_back(static_cast<int16_t>(values[at++]));
    return out;
  }
  // Yields 0 and leaves the position alone once the list is used up.
  int Next() { return at < values.size() ? values[at++] : 0; }
  std::string Label() const { return name + " frame " + std::to_string(frame) + " subframe " + std::to_string(sub); }
};

// Returns the calls in file order. If the file cannot be opened, the first getline fails and the
// result is empty, which the test checks before it starts.
std::vector<Call> RecordedCalls() {
  std::ifstream in(std::string(QORHS_DATA_DIR) + "/g729/BasicRoadRecordedCalls.txt");
  std::vector<Call> calls;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Call c;
    fields >> c.name >> c.frame >> c.sub;
    int v;
    while (fields >> v) c.values.push_back(v);
    calls.push_back(std::move(c));
  }
  return calls;
}

// Search range of the closed-loop pitch search around a centre lag.
void LagRange(int t, int sub, int* tmin, int* tmax) {
  *tmin = t - (sub == 0 ? 3 : 5);
  // The lower bound is clamped before the upper one is derived from it, so the range keeps its
  // width: t = 20 in subframe 0 gives 17, raised to 20, and the range 20..26.
  if (*tmin < 20) *tmin = 20;
  *tmax = *tmin + (sub == 0 ? 6 : 9);
  // At the top the whole range slides down instead of shrinking: t = 141 in subframe 0 gives
  // 138..144 and becomes 137..143, still seven lags. Other subframes keep their ten lags with
  // 134..143.
  if (*tmax > 143) {
    *tmax = 143;
    *tmin = sub == 0 ? 137 : 134;
  }
}

// Replays one filter call of 122 numbers: 22 coefficients, 50 input samples, 10 of memory and 40
// of expected output.
void Weighting(Call& c, int offsetSeed) {
  const speechtest::Case k{40, offsetSeed, speechtest::Rng(1)};
  V coeff = c.Take(22);
  // Declarators separated by commas are initialised from left to right, so the reads follow the
  // record's order. As arguments of one function call their order would be unspecified.
  const V x = c.Take(50), memory = c.Take(10), expect = c.Take(40);
  // This is the last vector read, so its full length also proves that the ones before it were
  // complete.
  ASSERT_EQ(expect.size(), 40u) << c.Label();
  V out;
  speechtest::ExpectLevelsAgree(
      c.Label(),
      [&](speechtest::Arena& ar) {
        ar.Add(coeff, k.Offset(0)); ar.Add(x, k.Offset(1)); ar.AddOutput<int16_t>(40, k.Offset(2)); ar.Add(memory, k.Offset(3)); },
      [&](Level L, speechtest::Arena& ar) {
        const PrimitiveStatus st = ShortTermPostFilterVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                                                     ar.Ptr<int16_t>(3));
        // Only the generic output is kept for comparison with the record; agreement between the
        // levels is left to ExpectLevelsAgree.
        if (L == Level::Generic) out = ar.Contents<int16_t>(2);
        return st;
      });
  EXPECT_EQ(out, expect) << c.Label();
}

void OpenLoop(Call& c, int offsetSeed) {
  const speechtest::Case k{223, offsetSeed, speechtest::Rng(1)};
  const V x = c.Take(223);
  const int expect = c.Next();
  int16_t lag = 0;
  speechtest::ExpectLevelsAgree(
      c.Label(), [&](speechtest::Arena& ar) { ar.Add(x, k.Offset(0)); ar.AddOutput<int16_t>(1, k.Offset(1)); },
      [&](Level L, speechtest::Arena& ar) {
        // The search gets the address of sample 143, which leaves 143 past samples before the
        // pointer and 80 from it onwards, 223 in total.
        const PrimitiveStatus st = OpenLoopPitchSearchVariants[I(L)](ar.Ptr<int16_t>(0) + 143, ar.Ptr<int16_t>(1));
        if (L == Level::Generic) lag = *ar.Ptr<int16_t>(1);
        return st;
      });
  EXPECT_EQ(lag, expect) << c.Label();
}

// Runs the complete closed-loop search against the recorded lag and fraction, then rebuilds the
// same choice from its separate steps. A disagreement can thus be narrowed down to one step.
void Pitch(Call& c, int offsetSeed) {
  const speechtest::Case k{40, offsetSeed, speechtest::Rng(1)};
  const int t = c.Next();
  const V x = c.Take(40), h = c.Take(40), exc = c.Take(194);
  const int expectLag = c.Next(), expectFrac = c.Next();
  ASSERT_EQ(exc.size(), 194u) << c.Label();
  V result;
  speechtest::ExpectLevelsAgree(
      c.Label() + " ClosedLoopPitchSearch",
      [&](speechtest::Arena& ar) {
        ar.Add(x, k.Offset(0)); ar.Add(h, k.Offset(1)); ar.Add(exc, k.Offset(2));
        ar.AddOutput<int16_t>(2, k.Offset(3)); ar.AddOutput<int16_t>(40, k.Offset(4)); },
      [&](Level L, speechtest::Arena& ar) {
        const PrimitiveStatus st = ClosedLoopPitchSearchVariants[I(L)](t, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1),
                                                                       ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3),
                                                                       ar.Ptr<int16_t>(4), c.sub);
        if (L == Level::Generic) result = ar.Contents<int16_t>(3);
        return st;
      });
  EXPECT_EQ(result, (V{static_cast<int16_t>(expectLag), static_cast<int16_t>(expectFrac)})) << c.Label();
  // The 6.4 kbit/s search reuses the same inputs. The record holds no result for it, so only
  // agreement between the levels is checked.
  speechtest::ExpectLevelsAgree(
      c.Label() + " ClosedLoopPitchSearch6400",
      [&](speechtest::Arena& ar) {
        ar.Add(x, k.Offset(0)); ar.Add(h, k.Offset(1)); ar.Add(exc, k.Offset(2)); ar.AddOutput<int16_t>(2, k.Offset(3)); },
      [&](Level L, speechtest::Arena& ar) {
        return ClosedLoopPitchSearch6400Variants[I(L)](t, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.sub,
                                                       ar.Ptr<int16_t>(3)); });

  // The pieces of the search: the correlations of every lag, the choice of
  // lag and fraction, the interpolation and the first filtered vector.
  int tmin = 0, tmax = 0;
  LagRange(t, c.sub, &tmin, &tmax);
  // Four more lags on each side give the interpolation its neighbours at both ends of the range.
  // For t = 60 in subframe 0 the range is 57..63, t1 is 53, t2 is 67, and 15 correlations are
  // computed.
  const int t1 = tmin - 4, t2 = tmax + 4;
  V corr;
  speechtest::ExpectLevelsAgree(
      c.Label() + " PitchNormalizedCorrelations",
      [&](speechtest::Arena& ar) {
        ar.Add(exc, k.Offset(0)); ar.Add(x, k.Offset(1)); ar.Add(h, k.Offset(2)); ar.AddOutput<int16_t>(t2 - t1 + 1, k.Offset(3)); },
      [&](Level L, speechtest::Arena& ar) {
        // The current subframe starts at sample 154 of exc. The largest t2 is 143 + 4 = 147, so
        // even the longest delay stays inside the 154 samples of history.
        PitchNormalizedCorrelationsVariants[I(L)](ar.Ptr<int16_t>(0) + 154, ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), t1, t2,
                                                  ar.Ptr<int16_t>(3), 40);
        if (L == Level::Generic) corr = ar.Contents<int16_t>(3);
      });
  const V& window = corr;  // window[0] is lag t1
  std::vector<int32_t> chosen;
  speechtest::ExpectLevelsAgree(
      c.Label() + " SelectPitchLagFraction",
      [&](speechtest::Arena& ar) { ar.Add(window, k.Offset(0)); ar.AddOutput<int32_t>(2, k.Offset(1, 4)); },
      [&](Level L, speechtest::Arena& ar) {
        SelectPitchLagFractionVariants[I(L)](ar.Ptr<int16_t>(0), c.sub, tmin, tmax, ar.Ptr<int32_t>(1),
                                             ar.Ptr<int32_t>(1) + 1);
        // The first output pointer receives the fraction and the second the lag; they are swapped
        // here to match the record's order.
        if (L == Level::Generic) chosen = {ar.Ptr<int32_t>(1)[1], ar.Ptr<int32_t>(1)[0]}; });
  // The choice from the correlations alone is the search's own.
  EXPECT_EQ(chosen, (std::vector<int32_t>{expectLag, expectFrac})) << c.Label();
  for (int lag = tmin; lag <= tmax; ++lag) {
    for (int j = -2; j <= 2; ++j) {
      speechtest::ExpectLevelsAgree(
          c.Label() + " InterpolateCorrelation at " + std::to_string(lag) + " " + std::to_string(j),
          [&](speechtest::Arena& ar) { ar.Add(window, k.Offset(0)); },
          [&](Level L, speechtest::Arena& ar) {
            // The pointer passed is four lags below the one examined: index 0 for tmin, and index
            // 6 for tmax in subframe 0. Nine entries, lag - 4 to lag + 4, are therefore inside the
            // window.
            return InterpolateCorrelationVariants[I(L)](ar.Ptr<int16_t>(0) + (lag - 4 - t1), j); });
    }
  }
  speechtest::ExpectLevelsAgree(
      c.Label() + " ConvolveShift",
      [&](speechtest::Arena& ar) { ar.Add(exc, k.Offset(0)); ar.Add(h, k.Offset(1)); ar.AddOutput<int16_t>(40, k.Offset(2)); },
      [&](Level L, speechtest::Arena& ar) {
        // Starts t1 samples before the current subframe, so the vector being filtered is the
        // excitation delayed by the lowest lag of the widened range.
        return ConvolveShiftVariants[I(L)](ar.Ptr<int16_t>(0) + 154 - t1, ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), 40, 12); });
}

void Adaptive(Call& c, int offsetSeed) {
  const speechtest::Case k{40, offsetSeed, speechtest::Rng(1)};
  const V x = c.Take(40), h = c.Take(40), v = c.Take(40), expectY = c.Take(40);
  const int expectGain = c.Next();
  V y, gain;
  speechtest::ExpectLevelsAgree(
      c.Label(),
      [&](speechtest::Arena& ar) {
        ar.Add(x, k.Offset(0)); ar.Add(h, k.Offset(1)); ar.Add(v, k.Offset(2));
        ar.AddOutput<int16_t>(40, k.Offset(3)); ar.AddOutput<int16_t>(1, k.Offset(4)); },
      [&](Level L, speechtest::Arena& ar) {
        const PrimitiveStatus st = AdaptiveCodebookGainVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                                                      ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4));
        if (L == Level::Generic) {
          y = ar.Contents<int16_t>(3);
          gain = ar.Contents<int16_t>(4);
        }
        return st;
      });
  EXPECT_EQ(y, expectY) << c.Label();
  EXPECT_EQ(gain, V{static_cast<int16_t>(expectGain)}) << c.Label();
}

// Chains three steps: the generic dn and rr computed here become the inputs of the codebook
// search. The record holds only the search's final result, so a wrong correlation shows up there
// or as a difference between levels.
void Codebook(Call& c, int offsetSeed) {
  const speechtest::Case k{40, offsetSeed, speechtest::Rng(1)};
  const V h = c.Take(40), x = c.Take(40);
  const int16_t budgetIn = static_cast<int16_t>(c.Next());
  const int signs = c.Next(), word = c.Next(), budgetOut = c.Next();
  V dn;
  R rr;
  speechtest::ExpectLevelsAgree(
      c.Label() + " CorrelateTargetWithImpulse",
      [&](speechtest::Arena& ar) { ar.Add(h, k.Offset(0)); ar.Add(x, k.Offset(1)); ar.AddOutput<int16_t>(40, k.Offset(2)); },
      [&](Level L, speechtest::Arena& ar) {
        const PrimitiveStatus st =
            CorrelateTargetWithImpulseVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), 40, ar.Ptr<int16_t>(2));
        if (L == Level::Generic) dn = ar.Contents<int16_t>(2);
        return st;
      });
  speechtest::ExpectLevelsAgree(
      c.Label() + " ImpulseCorrelationMatrix",
      [&](speechtest::Arena& ar) { ar.Add(h, k.Offset(0)); ar.AddOutput<int32_t>(616, k.Offset(1, 4)); },
      [&](Level L, speechtest::Arena& ar) {
        const PrimitiveStatus st = ImpulseCorrelationMatrixVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1));
        if (L == Level::Generic) rr = ar.Contents<int32_t>(1);
        return st;
      });
  V out, budget;
  speechtest::ExpectLevelsAgree(
      c.Label() + " SearchFixedCodebook8000",
      [&](speechtest::Arena& ar) {
        // Buffer 4 holds the search budget, which goes in with its recorded starting value and is
        // read back from the same place after the call.
        ar.Add(dn, k.Offset(0)); ar.Add(rr, k.Offset(1, 4)); ar.AddOutput<int16_t>(40, k.Offset(2));
        ar.AddOutput<int16_t>(2, k.Offset(3)); ar.Add(V{budgetIn}, k.Offset(4)); },
      [&](Level L, speechtest::Arena& ar) {
        // The last argument is the subframe's first sample within the frame: 0 for subframe 0, 40
        // for subframe 1.
        const PrimitiveStatus st = SearchFixedCodebook8000Variants[I(L)](
            ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4), 40 * c.sub);
        if (L == Level::Generic) {
          out = ar.Contents<int16_t>(3);
          budget = ar.Contents<int16_t>(4);
        }
        return st;
      });
  EXPECT_EQ(out, (V{static_cast<int16_t>(signs), static_cast<int16_t>(word)})) << c.Label();
  EXPECT_EQ(budget, V{static_cast<int16_t>(budgetOut)}) << c.Label();
}

TEST(G729RecordedCalls, EveryLevelGivesTheRecordedResult) {
  std::vector<Call> calls = RecordedCalls();
  QORHS_NEED(!calls.empty(), "G.729 recorded calls BasicRoadRecordedCalls");
  int counts[5] = {0, 0, 0, 0, 0};
  int offsetSeed = 0;
  for (Call& c : calls) {
    // Cycles through 1 to 7 and then 0, so consecutive calls run with different buffer offsets and
    // a failure repeats identically on the next run.
    offsetSeed = (offsetSeed + 1) % 8;
    if (c.name == "weighting") {
      Weighting(c, offsetSeed);
      ++counts[0];
    } else if (c.name == "openloop") {
      OpenLoop(c, offsetSeed);
      ++counts[1];
    } else if (c.name == "pitch") {
      Pitch(c, offsetSeed);
      ++counts[2];
    } else if (c.name == "adaptive") {
      Adaptive(c, offsetSeed);
      ++counts[3];
    } else if (c.name == "codebook") {
      Codebook(c, offsetSeed);
      ++counts[4];
    } else {
      ADD_FAILURE() << "unknown call " << c.name;
    }
    // Catches a helper that reads fewer numbers than were recorded: a weighting line with 123
    // values would stop at 122 and fail here.
    EXPECT_EQ(c.at, c.values.size()) << c.Label() << ": values left over or missing";
  }
  // Each of the five kinds must occur at least once; otherwise a recording without, say, any
  // codebook calls would pass unnoticed.
  for (int n : counts) EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace qorhs::speech
