/*
 * Smooths a series by mixing each sample with the old value, then applies the ceiling.
 */
#include "engine/video/exp_filter.h"

#include <cmath>

namespace vox {

void ExponentialFilter::Reset(float alpha) {
  alpha_ = alpha;
  filtered_ = kEmpty;
}

float ExponentialFilter::Apply(float exp, float sample) {
  if (filtered_ == kEmpty) {
    filtered_ = sample;
  } else if (exp == 1.0f) {
    filtered_ = alpha_ * filtered_ + (1.0f - alpha_) * sample;
  } else {
    // With alpha 0.9 and exp 2, value 10 and sample 20 give 11.9.
    const float a = std::pow(alpha_, exp);
    filtered_ = a * filtered_ + (1.0f - a) * sample;
  }
  if (max_ != kNoMax && filtered_ > max_) filtered_ = max_;
  return filtered_;
}

}  // namespace vox
