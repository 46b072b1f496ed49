// Test helper: segmental SNR (dB) of x against ref over 80-sample frames,
// each frame's value limited to -10..40 dB; frames where ref is nearly silent
// are skipped (-100 when every frame is).
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace speechtest {

inline double SegmentalSnr(const std::vector<int16_t>& ref, const std::vector<int16_t>& x) {
  double sum = 0;
  int count = 0;
  for (size_t f = 0; f + 80 <= ref.size() && f + 80 <= x.size(); f += 80) {
    double s = 0, n = 0;
    for (size_t i = f; i < f + 80; ++i) {
      s += double(ref[i]) * ref[i];
      n += (double(ref[i]) - x[i]) * (double(ref[i]) - x[i]);
    }
    if (s < 80.0 * 100 * 100) continue;
    double v = n == 0 ? 40 : 10 * std::log10(s / n);
    v = v < -10 ? -10 : (v > 40 ? 40 : v);
    sum += v;
    ++count;
  }
  return count == 0 ? -100 : sum / count;
}

}  // namespace speechtest
