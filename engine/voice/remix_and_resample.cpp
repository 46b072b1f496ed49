/*
 * Converts a frame to the rate and channel count that the caller has set in the destination
 * beforehand. Reduction to mono comes before resampling and expansion to stereo after it, so the
 * resampler handles one channel whenever either side is mono. On failure the destination becomes a
 * copy of the source, format included, and the result is -1.
 */
#include "engine/voice/remix_and_resample.h"

#include "engine/coding/signal/resampler.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/trace.h"

namespace vox {
namespace voe {

int32_t RemixAndResample(const AudioFrame& source, Resampler& resampler, AudioFrame& destination) {
  const int16_t* input = source.data;
  int inputChannels = source.numChannels;
  int samplesPerChannel = source.samplesPerChannel;
  if (samplesPerChannel < 0 || int64_t{samplesPerChannel} * inputChannels > AudioFrame::kMaxDataSizeSamples)
    samplesPerChannel = 0;  // a malformed source converts nothing

  if (inputChannels != 1 && inputChannels != 2) {
    destination = source;
    Trace::Write(kTraceError, kTraceVoice, -1, "%s resampling failed", "vox::voe::RemixAndResample");
    return -1;
  }

  int16_t mono[AudioFrame::kMaxDataSizeSamples];
  if (source.numChannels == 2 && destination.numChannels == 1) {
    AudioFrameOperations::StereoToMono(source.data, samplesPerChannel, mono);
    input = mono;
    inputChannels = 1;
  }

  const int type = inputChannels == 1 ? Resampler::kMono : Resampler::kStereo;
  // The resampler belongs to the caller and is kept between calls, so one instance should serve
  // one conversion path.
  if (resampler.ResetIfNeeded(source.sampleRateHz, destination.sampleRateHz, type) != 0) {
    destination = source;
    Trace::Write(kTraceError, kTraceVoice, -1, "%s ResetIfNeeded failed", "vox::voe::RemixAndResample");
    return -1;
  }

  int written = 0;
  if (resampler.Push(input, samplesPerChannel * inputChannels, destination.data, AudioFrame::kMaxDataSizeSamples,
                     written) != 0) {
    destination = source;
    Trace::Write(kTraceError, kTraceVoice, -1, "%s resampling failed", "vox::voe::RemixAndResample");
    return -1;
  }
  // The resampler counts the values of both channels: 320 written for stereo make 160 per channel.
  destination.samplesPerChannel = written / inputChannels;

  if (inputChannels == 1 && destination.numChannels == 2) {
    // The resampled samples are mono; expanding gives both channels equal.
    destination.numChannels = 1;
    AudioFrameOperations::MonoToStereo(destination);
  }
  return 0;
}

}  // namespace voe
}  // namespace vox
