// Constant tables of the signal-processing library.
#pragma once
#include <cstdint>

namespace vox::spl {
extern const int16_t kRandNTable[512];
extern const int16_t kHanningTable[256];
}  // namespace vox::spl
