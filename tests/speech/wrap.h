// Test helper: two's-complement wrapping to 32 and to 16 bits, as the
// fixed-point kernels define their overflow.
#pragma once
#include <cstdint>

namespace speechtest {

inline int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
inline int16_t Low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v))); }

}  // namespace speechtest
