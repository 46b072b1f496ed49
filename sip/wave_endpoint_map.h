// Maps a wave-out or wave-in device index to the position of its endpoint
// among the active Core Audio endpoints of the same flow; -1 when none matches.
#pragma once
#include <cstdint>

int32_t WaveOutToEndpointIndex(int32_t waveIndex);
int32_t WaveInToEndpointIndex(int32_t waveIndex);
