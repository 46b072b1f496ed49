/*
 * Small kernels for a pitch search: energy and correlation sums, the in-place update of a filtered
 * excitation and a saturating doubling. The two sums forward to shared routines at the same level,
 * while the other two are plain loops that every level shares.
 */
#include "speech/pitch_corr_kernels.h"

#include "speech/energy.h"
#include "speech/fixed.h"

namespace qorhs::speech {

template <Level L>
PrimitiveStatus SumOfSquaresSatCoreAt(const int16_t* x, int32_t n, int32_t* out) {
  return SumOfSquaresSatAt<L>(x, n, 0, out);
}

template <Level L>
void DotProduct32CoreAt(const int16_t* a, const int16_t* b, int32_t n, int32_t* out) {
  CrossCorrelation32At<L>(a, b, n, out);
}

template <Level L>
void UpdateFilteredExcitationAt(const int16_t* h, int16_t* s, int32_t e, int32_t shift, int32_t scaling) {
  // Shifts beyond 31 are taken as 31 (the product keeps only its sign).
  const int32_t sh = shift < 0 ? 0 : (shift > 31 ? 31 : shift);
  // Clamped separately from shift, because s[0] is scaled by its own amount.
  const int32_t sc = scaling < 0 ? 0 : (scaling > 31 ? 31 : scaling);
  const int32_t ev = fx::Low16(e);
  // Runs downwards so that s[j - 1] still holds the old value; h[0] is not read.
  for (int32_t j = 39; j >= 1; --j) s[j] = fx::Low16(s[j - 1] + ((h[j] * ev) >> sh));
  s[0] = static_cast<int16_t>(ev >> sc);
}

template <Level L>
void DoubleInPlaceSat32At(int32_t* v, int32_t n) {
  for (int32_t k = 0; k < n; ++k) {
    // Doubled in 64 bits so the overflow can be seen: 2^30 becomes INT32_MAX, while -2^30 gives
    // exactly INT32_MIN.
    const int64_t d = 2 * static_cast<int64_t>(v[k]);
    v[k] = d > INT32_MAX ? INT32_MAX : (d < INT32_MIN ? INT32_MIN : static_cast<int32_t>(d));
  }
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SumOfSquaresSatCore, (const int16_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, DotProduct32Core, (const int16_t*, const int16_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, UpdateFilteredExcitation, (const int16_t*, int16_t*, int32_t, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, DoubleInPlaceSat32, (int32_t*, int32_t))

}  // namespace qorhs::speech
