// ITU-T G.729 constant tables of gain prediction, gain quantisation and gain
// decoding. One copy serves every processor level.
#pragma once
#include <array>
#include <cstdint>

namespace qorhs::speech {

// One gain codebook row: {pitch part, correction-factor part}.
using GainRow = std::array<int16_t, 2>;

// 8 kbit/s conjugate codebooks: pitch Q14, factor Q13.
extern const std::array<GainRow, 8> kGainCodebookStage1;
extern const std::array<GainRow, 16> kGainCodebookStage2;
// Transmitted index -> codebook row (decoder side).
extern const std::array<int16_t, 8> kGainIndexMapStage1;
extern const std::array<int16_t, 16> kGainIndexMapStage2;
// Pre-selection thresholds of the gain quantiser.
extern const std::array<int16_t, 4> kGainPreselectThresholdsStage1;
extern const std::array<int16_t, 8> kGainPreselectThresholdsStage2;

// 6.4 kbit/s codebooks: pitch Q14, factor Q14, and their index maps.
extern const std::array<GainRow, 8> kGainCodebook6400Stage1;
extern const std::array<GainRow, 8> kGainCodebook6400Stage2;
extern const std::array<int16_t, 8> kGainIndexMap6400Stage1;
extern const std::array<int16_t, 8> kGainIndexMap6400Stage2;

// round(32767 log2(1 + i/32)), i = 0..32.
extern const std::array<int16_t, 33> kLog2Table;
// round(16384 2^(i/32)), i = 0..31, and 32767.
extern const std::array<int16_t, 33> kPower2Table;

// Initial entries of a gain predictor memory (-14 dB in Q10).
inline constexpr int16_t kGainPredictorInitial = -14336;

}  // namespace qorhs::speech
