// Library-internal forms of the half-band converters that take int lengths
// (the public forms take int16 lengths).
#pragma once
#include <cstdint>

void VoxSplDownsampleBy2Len(const int16_t* in, int len, int16_t* out, int32_t* state);
void VoxSplUpsampleBy2Len(const int16_t* in, int len, int16_t* out, int32_t* state);
