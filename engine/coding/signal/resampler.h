// Block resampler for 16-bit PCM, mono or interleaved stereo.
//
// Converts between two rates whose reduced ratio is one of 21 fixed ratios
// (1:1, 1:2, 1:3, 1:4, 1:6, 1:12, 2:3, 2:11, 4:11, 8:11, 11:16, 11:32, 2:1,
// 3:1, 4:1, 6:1, 12:1, 3:2, 11:2, 11:4, 11:8). Each Push converts exactly the
// samples it is given; filter memory carries over from call to call and no
// sample is held back. Typical use per 10 ms frame:
//
//   vox::Resampler r;
//   if (r.ResetIfNeeded(in_hz, out_hz, vox::Resampler::kMono) != 0) { ... }
//   int n = 0;
//   if (r.Push(in, in_len, out, out_capacity, n) != 0) { ... }
//
// Several modes need whole blocks (for example 480 samples for 48 to 16 kHz,
// 160 for 16 to 48 kHz); Push refuses other lengths. Not thread-safe: one
// object per stream, used by one thread at a time.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

namespace vox {

class Resampler {
 public:
  // Types: high nibble = channel count, low nibble 0 = synchronous.
  static constexpr int kMono = 0x10;
  static constexpr int kStereo = 0x20;
  static constexpr int kNotSet = 0xFF;

  Resampler();
  // A resampler reset to these rates (the reset's result is not reported:
  // an unsupported ratio leaves it empty).
  Resampler(int inFreq, int outFreq, int type);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  // 0, or -1 when the rates are not positive or their ratio is unsupported
  // (the resampler is then empty and Push refuses until a reset succeeds).
  int Reset(int inFreq, int outFreq, int type);
  // 0 without change when the rates (in whole kHz) and the type are those of
  // the last reset; otherwise Reset's result.
  int ResetIfNeeded(int inFreq, int outFreq, int type);
  // Converts lengthIn samples (all channels, interleaved) into samplesOut,
  // which has room for maxLen samples. 0 with outLen set, or -1 (nothing
  // written, filters untouched) for a wrong block length, too little room,
  // an odd stereo length or an empty resampler.
  int Push(const int16_t* samplesIn, int lengthIn, int16_t* samplesOut, int maxLen, int& outLen);

  int mode() const { return mode_; }
  int type() const { return type_; }

 private:
  int PushMono(const int16_t* in, int L, int16_t* out, int maxLen, int& outLen);
  void FreeAll();

  std::vector<int32_t> state1_, state2_, state3_;  // empty when unused
  int32_t inFrequencyKhz_ = 0;
  int32_t outFrequencyKhz_ = 0;
  int32_t mode_ = 0;
  int32_t type_ = kNotSet;
  std::unique_ptr<Resampler> slaveLeft_, slaveRight_;
  // Per-object work buffers, grown on demand and reused between calls.
  std::vector<int16_t> temp_, left_, right_, leftOut_, rightOut_;
  std::vector<int32_t> scratch_;
};

}  // namespace vox
