// Measures the lower-band masking analysis on 16 kHz signals for the LPC
// table design: for each 30 ms frame, the 120 LAR-domain values (per
// subframe g_lo, g_hi, 12 low LARs, 6 high LARs), one line per frame.
//
// Build against the coding library and run on raw 16-bit little-endian
// mono files:  measure_lpc a.raw b.raw ... > lars.txt
#include <cstdio>
#include <vector>

#include "engine/coding/isac/filterbank.h"
#include "engine/coding/isac/lpc_coding.h"
#include "engine/coding/isac/lpc_masking.h"
#include "engine/coding/isac/pitch_estimator.h"

int main(int argc, char** argv) {
  for (int f = 1; f < argc; ++f) {
    std::FILE* in = std::fopen(argv[f], "rb");
    if (!in) return 1;
    std::vector<short> pcm;
    short s;
    while (std::fread(&s, 2, 1, in) == 1) pcm.push_back(s);
    std::fclose(in);
    IsacSplitBandsState bank;
    IsacPitchAnalysisState pitch;
    IsacMaskingState masking;
    VoxIsac_InitPreFilterbank(&bank);
    VoxIsac_InitPitchAnalysis(&pitch);
    VoxIsac_InitMasking(&masking);
    for (size_t start = 0; start + 480 <= pcm.size(); start += 480) {
      float x[480], lo_band[240], hi_band[240];
      double lo_causal[240], hi_causal[240];
      for (int k = 0; k < 480; ++k) x[k] = pcm[start + k];
      VoxIsac_SplitBands(x, lo_band, hi_band, lo_causal, hi_causal, &bank);
      double filtered[264], lags[4], gains[4];
      VoxIsac_EstimatePitch(lo_causal, filtered, &pitch, lags, gains);
      short q12[4];
      for (int k = 0; k < 4; ++k) q12[k] = static_cast<short>(gains[k] * 4096.0 + 0.5);
      double lo[78], hi[42], lars[120];
      VoxIsac_LpcAnalysisLb(filtered, hi_causal, &masking, 20.0, q12, lo, hi);
      VoxIsac_Poly2Lar(lo, 12, hi, 6, 6, lars);
      for (int k = 0; k < 120; ++k) std::printf(k ? " %.6g" : "%.6g", lars[k]);
      std::printf("\n");
    }
  }
  return 0;
}
