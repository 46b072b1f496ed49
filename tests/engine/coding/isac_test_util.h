#pragma once
// Shared helpers of the iSAC codec tests: an instance owned by a unique_ptr
// released with free(), a voiced test signal, and an encode/decode loop.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "engine/coding/isac/isac.h"

namespace isac_test {

struct FreeInstance {
  void operator()(IsacInstance* p) const { std::free(p); }
};
using Instance = std::unique_ptr<IsacInstance, FreeInstance>;

inline Instance Make(int enc_khz, int dec_khz, int16_t mode) {
  IsacInstance* raw = nullptr;
  if (VoxIsac_Create(&raw) != 0) return Instance();
  Instance inst(raw);
  VoxIsac_SetEncSampRate(raw, enc_khz);
  VoxIsac_SetDecSampRate(raw, dec_khz);
  VoxIsac_EncoderInit(raw, mode);
  VoxIsac_DecoderInit(raw);
  return inst;
}

// A voiced sound: harmonics of a slowly gliding pitch under a formant-like
// envelope, with a little noise; amplitude around 8000.
inline std::vector<int16_t> Voiced(int rate, int samples, unsigned seed = 7) {
  std::vector<int16_t> x(static_cast<size_t>(samples));
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0.0, 200.0);
  double phase = 0.0;
  for (int n = 0; n < samples; ++n) {
    const double t = static_cast<double>(n) / rate;
    const double f0 = 140.0 + 30.0 * std::sin(2.0 * M_PI * 0.7 * t);
    phase += 2.0 * M_PI * f0 / rate;
    double v = 0.0;
    for (int h = 1; h * f0 < 0.45 * rate && h < 60; ++h) {
      const double f = h * f0;
      const double env = 1.0 / (1.0 + std::pow((f - 600.0) / 500.0, 2)) + 0.5 / (1.0 + std::pow((f - 1800.0) / 700.0, 2)) +
                         0.1 / (1.0 + std::pow((f - 5000.0) / 2000.0, 2));
      v += env * std::sin(h * phase);
    }
    x[static_cast<size_t>(n)] = static_cast<int16_t>(std::lround(2500.0 * v + noise(gen)));
  }
  return x;
}

struct Coded {
  std::vector<std::vector<uint8_t>> payloads;
  std::vector<int16_t> decoded;
  bool ok = true;
};

// Encodes `pcm` in 10 ms calls and decodes every payload with the same
// instance's decoder.
inline Coded RoundTrip(IsacInstance* inst, const std::vector<int16_t>& pcm) {
  Coded out;
  const int step = VoxIsac_EncSampRate(inst) == 32 ? 320 : 160;
  uint8_t payload[kIsacMaxPayloadBytes + 8];
  std::vector<int16_t> frame(1920);
  for (size_t pos = 0; pos + static_cast<size_t>(step) <= pcm.size(); pos += static_cast<size_t>(step)) {
    const int16_t n = VoxIsac_Encode(inst, pcm.data() + pos, payload);
    if (n < 0) {
      out.ok = false;
      return out;
    }
    if (n == 0) continue;
    out.payloads.emplace_back(payload, payload + n);
    int16_t type = -1;
    const int16_t got = VoxIsac_Decode(inst, payload, n, frame.data(), &type);
    if (got <= 0) {
      out.ok = false;
      return out;
    }
    out.decoded.insert(out.decoded.end(), frame.begin(), frame.begin() + got);
  }
  return out;
}

// Segmental SNR (dB) over 10 ms segments with the decoded signal delayed by
// `delay` samples; silent segments of the reference are skipped and each
// segment is held to -10..60 dB.
inline double SegmentalSnr(const std::vector<int16_t>& x, const std::vector<int16_t>& y, int delay, int segment) {
  double sum = 0.0;
  int count = 0;
  for (size_t s = static_cast<size_t>(segment) * 5; s + static_cast<size_t>(segment + delay) <= y.size() && s + static_cast<size_t>(segment) <= x.size();
       s += static_cast<size_t>(segment)) {
    double sx = 0.0, se = 0.0;
    for (int k = 0; k < segment; ++k) {
      const double a = x[s + static_cast<size_t>(k)];
      const double b = y[s + static_cast<size_t>(k + delay)];
      sx += a * a;
      se += (a - b) * (a - b);
    }
    if (sx < segment * 100.0 * 100.0) continue;
    double snr = 10.0 * std::log10(sx / std::max(se, 1.0));
    snr = std::min(60.0, std::max(-10.0, snr));
    sum += snr;
    ++count;
  }
  return count > 0 ? sum / count : -100.0;
}

// The delay (0..max) that gives the best segmental SNR, and that SNR.
inline double BestSegmentalSnr(const std::vector<int16_t>& x, const std::vector<int16_t>& y, int max_delay,
                               int segment, int* delay_out = nullptr) {
  double best = -1e9;
  for (int d = 0; d <= max_delay; ++d) {
    const double s = SegmentalSnr(x, y, d, segment);
    if (s > best) {
      best = s;
      if (delay_out) *delay_out = d;
    }
  }
  return best;
}

}  // namespace isac_test
