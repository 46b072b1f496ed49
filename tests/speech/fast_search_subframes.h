// Realistic 40-sample subframes for the codebook search tests and benchmark:
// a Q12 impulse response of a weighted synthesis filter (two resonances,
// optionally pitch-sharpened) and a target of chosen loudness.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace speechtest {

struct Subframe {
  std::vector<int16_t> h, x;
};

// seed selects the filter, the target and their scale; deterministic.
inline Subframe MakeSubframe(uint32_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 7;
  auto next = [&] {
    s ^= s >> 12; s ^= s << 25; s ^= s >> 27;
    return static_cast<double>((s * 0x2545F4914F6CDD1Dull) >> 11) / 9007199254740992.0;  // [0, 1)
  };
  const double r1 = 0.6 + 0.37 * next(), r2 = 0.5 + 0.45 * next();
  const double w1 = 0.1 + 2.9 * next(), w2 = 0.1 + 2.9 * next();
  std::vector<double> a(40, 0.0), b(40, 0.0);
  for (int n = 0; n < 40; ++n) {
    a[n] = (n == 0 ? 1.0 : 0.0) + (n >= 1 ? 2 * r1 * std::cos(w1) * a[n - 1] : 0.0) - (n >= 2 ? r1 * r1 * a[n - 2] : 0.0);
    b[n] = a[n] + (n >= 1 ? 2 * r2 * std::cos(w2) * b[n - 1] : 0.0) - (n >= 2 ? r2 * r2 * b[n - 2] : 0.0);
  }
  const int pitch = 20 + static_cast<int>(next() * 40);  // sharpened when below 40
  const double gain = 0.2 + 0.6 * next();
  for (int n = pitch; n < 40; ++n) b[n] += gain * b[n - pitch];
  // Responses of the codec start at 4096 (1.0 in Q12) and keep their energy
  // well below 2^31; very resonant draws are scaled down to that.
  double energy = 0, peak = 0;
  for (int n = 0; n < 40; ++n) {
    energy += 4096.0 * b[n] * 4096.0 * b[n];
    peak = std::max(peak, std::abs(4096.0 * b[n]));
  }
  double scale = 4096.0;
  if (energy > 1073741824.0) scale *= std::sqrt(1073741824.0 / energy);
  if (peak * scale / 4096.0 > 32000.0) scale *= 32000.0 / (peak * scale / 4096.0);
  Subframe f;
  f.h.resize(40);
  for (int n = 0; n < 40; ++n) f.h[n] = static_cast<int16_t>(std::clamp(std::lround(scale * b[n]), -32768L, 32767L));
  const double loud = std::pow(10.0, 1.0 + 3.4 * next());  // 10 .. 25000
  f.x.resize(40);
  double prev = 0;
  for (int n = 0; n < 40; ++n) {
    prev = 0.7 * prev + (next() * 2 - 1);
    f.x[n] = static_cast<int16_t>(std::clamp(std::lround(loud * prev), -32768L, 32767L));
  }
  return f;
}

}  // namespace speechtest
