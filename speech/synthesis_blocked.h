// The order-10 all-pole recurrence in blocks of eight outputs: the terms that
// reach back before a block are summed with 16-bit multiply-adds, the terms
// inside it one output after another, so each output waits on one product.
// The results equal the sample-by-sample recurrence bit for bit.
#pragma once
#include <cstdint>

namespace qorhs::speech {

// y[n] = (a[0] x[n] + 2^(shift-1) - sum_{j=1..10} a[j] y[n-j]) >> shift on
// the sum's low 32 bits; mem[0..9] the outputs before the block (oldest
// first) or null for zeros, read once at the start. kSat clamps each output
// to 16 bits and returns 1 when one was clamped (the clamped value feeds
// back); otherwise the low 16 bits are kept and 0 returned. shift is 12 or
// 13; count >= 1. Returns -1 without writing when y lies inside x ahead of
// it (x < y < x + count), where the caller keeps the one-by-one order.
template <bool kSat>
int32_t SynthesisBlocked10(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift,
                           const int16_t* mem);

}  // namespace qorhs::speech
