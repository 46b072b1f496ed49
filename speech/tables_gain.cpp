// ITU-T G.729 gain tables. The power-of-two table is generated once from the
// shared G.729 data; the logarithm table from its rule (checked in a test).
#include "speech/tables_gain.h"

namespace qorhs::speech {

// Rows rise in their second column, those of stage 2 in their first. The index maps refer to row
// numbers, so reordering rows means changing the maps too. A gain adds one row of each stage, and
// the factor sum can pass 16 bits: 27162 + 14276 = 41438.
const std::array<GainRow, 8> kGainCodebookStage1 = {{
    {1, 1516}, {1551, 2425}, {1831, 5022}, {57, 5404}, {1921, 9291}, {3242, 9949}, {356, 14756}, {2678, 27162},
}};

const std::array<GainRow, 16> kGainCodebookStage2 = {{
    {826, 2005}, {1994, 0}, {5142, 592}, {6160, 2395}, {8091, 4861}, {9120, 525}, {10573, 2966}, {11569, 1196},
    {13260, 3256}, {14194, 1630}, {15132, 4914}, {15161, 14276}, {15434, 237}, {16112, 3392}, {17299, 1861}, {18973, 5935},
}};

// Must stay a permutation, or some row becomes unreachable. Index 0 picks row 5, {3242, 9949};
// with stage 2 index 0, which is row 2, the pitch parts add to 3242 + 5142 = 8384, about 0.51 in
// Q14.
const std::array<int16_t, 8> kGainIndexMapStage1 = {5, 1, 7, 4, 2, 0, 6, 3};
const std::array<int16_t, 16> kGainIndexMapStage2 = {2, 14, 3, 13, 0, 15, 1, 12, 6, 10, 7, 9, 4, 11, 5, 8};

const std::array<int16_t, 4> kGainPreselectThresholdsStage1 = {10808, 12374, 19778, 32567};
const std::array<int16_t, 8> kGainPreselectThresholdsStage2 = {14087, 16188, 20274, 21321, 23525, 25232, 27873, 30542};

const std::array<GainRow, 8> kGainCodebook6400Stage1 = {{
    {5849, 0}, {2929, 1078}, {9425, 2731}, {6068, 6093}, {3617, 6747}, {3171, 9280}, {3915, 12872}, {4987, 22294},
}};

const std::array<GainRow, 8> kGainCodebook6400Stage2 = {{
    {0, 4175}, {3988, 0}, {4478, 7324}, {7876, 7821}, {10291, 11385}, {10828, 27602}, {11956, 10735}, {16423, 15724},
}};

const std::array<int16_t, 8> kGainIndexMap6400Stage1 = {0, 5, 4, 7, 1, 3, 2, 6};
const std::array<int16_t, 8> kGainIndexMap6400Stage2 = {0, 5, 7, 2, 1, 4, 6, 3};

// Entry 32 gives interpolation in the last interval, 31, its right-hand neighbour.
const std::array<int16_t, 33> kLog2Table = {
    0, 1455, 2866, 4236, 5568, 6863, 8124, 9352, 10549, 11716, 12855,
    13967, 15054, 16117, 17156, 18172, 19167, 20142, 21097, 22033, 22951, 23852,
    24735, 25603, 26455, 27291, 28113, 28922, 29716, 30497, 31266, 32023, 32767,
};

// Entry 32 would be 32768, one beyond int16_t, hence 32767.
const std::array<int16_t, 33> kPower2Table = {
    16384, 16743, 17109, 17484, 17867, 18258, 18658, 19066, 19484, 19911, 20347,
    20792, 21247, 21713, 22188, 22674, 23170, 23678, 24196, 24726, 25268, 25821,
    26386, 26964, 27554, 28158, 28774, 29405, 30048, 30706, 31379, 32066, 32767,
};

}  // namespace qorhs::speech
