// Converts one audio frame into another of a different sample rate and
// channel count (output mixer output and echo-canceller reference).
#pragma once
#include <cstdint>

namespace vox {

class AudioFrame;
class Resampler;

namespace voe {

// The caller sets the destination's sample rate and channel count first.
// On success only the samples and samples per channel of the destination
// change; on failure (-1) the whole source is copied into the destination.
int32_t RemixAndResample(const AudioFrame& source, Resampler& resampler, AudioFrame& destination);

}  // namespace voe
}  // namespace vox
