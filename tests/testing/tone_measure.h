// Goertzel measure of a tone in 16-bit samples.
#pragma once
#include <cmath>
#include <cstdint>
#include <vector>

namespace qorhs::testing {

// Amplitude of the component at `frequency` (Hz) of `samples` taken at
// `rate` Hz (one channel, every `stride`-th sample from `offset`): a full
// scale sine of that frequency reads its peak value.
inline double GoertzelAmplitude(const int16_t* samples, size_t count, double rate, double frequency,
                                size_t stride = 1, size_t offset = 0) {
  const double w = 2.0 * M_PI * frequency / rate;
  const double coefficient = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  size_t n = 0;
  for (size_t i = offset; i < count; i += stride, ++n) {
    const double s = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  if (n == 0) return 0;
  const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(n);
}

// The frequency (1 Hz steps) with the largest Goertzel amplitude in
// [low, high] Hz.
inline double StrongestFrequency(const std::vector<int16_t>& samples, double rate, double low, double high,
                                 size_t stride = 1, size_t offset = 0) {
  double best = low, bestAmplitude = -1;
  for (double f = low; f <= high; f += 1.0) {
    const double a = GoertzelAmplitude(samples.data(), samples.size(), rate, f, stride, offset);
    if (a > bestAmplitude) {
      bestAmplitude = a;
      best = f;
    }
  }
  return best;
}

}  // namespace qorhs::testing
