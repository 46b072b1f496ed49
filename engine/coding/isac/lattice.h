// iSAC normalised lattice filters: the all-zero (analysis) lattice that
// whitens a half-band signal and the all-pole (synthesis) lattice that
// restores its envelope. A frame is 240 samples in 6 blocks of 40, each block
// with its own gain and predictor (order + 1 doubles per block: gain, then
// a1..a_order). States hold order + 1 floats each and carry across frames.
#pragma once

constexpr int kIsacLatticeMaxOrder = 12;
constexpr int kIsacLatticeBlocks = 6;
constexpr int kIsacLatticeBlockLength = 40;

// Converts a predictor with a[0] = 1 into reflection sines and cosines;
// a[1..order-2] are overwritten with intermediate values.
void VoxIsac_DirectToLattice(double* a, int order, float* s, float* c);

void VoxIsac_LatticeAnalysisFilter(int order, float* forward_state, float* backward_state, const float* input,
                                   const double* coefficient_sets, double* output);

void VoxIsac_LatticeSynthesisFilter(int order, float* forward_state, float* backward_state, const double* input,
                                    const double* coefficient_sets, float* output);
