// First-order exponential smoothing of a series of samples, with an optional
// ceiling. Used by the send side's rate control (frame dropper, protection).
#pragma once

namespace vox {

class ExponentialFilter {
 public:
  static constexpr float kEmpty = -1.0f;
  static constexpr float kNoMax = -1.0f;

  explicit ExponentialFilter(float alpha, float max = kNoMax) : alpha_(alpha), max_(max) {}

  // Sets the weight and empties the filter; the ceiling stays.
  void Reset(float alpha);
  // Moves the value toward `sample`; `exp` is the number of steps the sample
  // stands for (the weight of the old value is alpha^exp). The first sample
  // after a reset becomes the value as it is.
  float Apply(float exp, float sample);
  void UpdateBase(float alpha) { alpha_ = alpha; }
  // The smoothed value; kEmpty before the first sample.
  float Value() const { return filtered_; }

 private:
  float alpha_;
  float filtered_ = kEmpty;
  float max_;
};

}  // namespace vox
