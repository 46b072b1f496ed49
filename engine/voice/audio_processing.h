// The engine's audio-processing module: echo cancellation, noise
// suppression, gain control and voice detection from libspeexdsp; the
// high-pass filter, the level estimate and the fixed-gain limiter are our own.
// One table (kApmSettings in the .cpp) says what every setter the engine
// calls maps to; what libspeexdsp cannot do is refused with
// kUnsupportedFunctionError.
#pragma once
#include <cstdint>

namespace vox {

class AudioFrame;

class AudioProcessing {
 public:
  enum Error : int32_t {
    kNoError = 0,
    kUnspecifiedError = -1,
    kCreationFailedError = -2,
    kUnsupportedComponentError = -3,
    kUnsupportedFunctionError = -4,
    kNullPointerError = -5,
    kBadParameterError = -6,
    kBadSampleRateError = -7,
    kBadDataLengthError = -8,
    kBadNumberChannelsError = -9,
  };
  enum AgcMode : int32_t { kAdaptiveAnalog = 0, kAdaptiveDigital = 1, kFixedDigital = 2 };
  enum NsLevel : int32_t { kLow = 0, kModerate = 1, kHigh = 2, kVeryHigh = 3 };
  enum SuppressionLevel : int32_t { kLowSuppression = 0, kModerateSuppression = 1, kHighSuppression = 2 };
  enum Likelihood : int32_t { kVeryLowLikelihood = 0, kLowLikelihood = 1, kModerateLikelihood = 2, kHighLikelihood = 3 };

  // Null when the module cannot be made.
  static AudioProcessing* Create(int32_t id);
  virtual ~AudioProcessing() = default;

  // Stream format. Processing rates: 8000, 16000 and 32000 Hz; 10 ms frames.
  virtual int32_t set_sample_rate_hz(int32_t rate) = 0;
  virtual int32_t sample_rate_hz() const = 0;
  virtual int32_t set_num_channels(int32_t input, int32_t output) = 0;
  virtual int32_t num_input_channels() const = 0;
  virtual int32_t num_output_channels() const = 0;
  virtual int32_t set_num_reverse_channels(int32_t channels) = 0;
  virtual int32_t set_stream_delay_ms(int32_t delay) = 0;
  virtual int32_t stream_delay_ms() const = 0;

  // Near-end (microphone) block, changed in place.
  virtual int32_t ProcessStream(AudioFrame* frame) = 0;
  // Far-end (loudspeaker) block: the reference of the echo canceller.
  virtual int32_t AnalyzeReverseStream(AudioFrame* frame) = 0;

  // Echo canceller.
  virtual int32_t EchoEnable(bool enable) = 0;
  virtual bool EchoEnabled() const = 0;
  virtual int32_t EchoEnableDriftCompensation(bool enable) = 0;
  virtual bool EchoDriftCompensationEnabled() const = 0;
  virtual int32_t EchoSetDeviceSampleRateHz(int32_t rate) = 0;
  virtual int32_t EchoDeviceSampleRateHz() const = 0;
  virtual int32_t EchoSetSuppressionLevel(int32_t level) = 0;
  virtual int32_t EchoSuppressionLevel() const = 0;
  virtual int32_t EchoEnableMetrics(bool enable) = 0;
  virtual bool EchoMetricsEnabled() const = 0;
  virtual int32_t EchoEnableDelayLogging(bool enable) = 0;
  virtual bool EchoDelayLoggingEnabled() const = 0;
  // Echo quality figures in dB (ERL, ERLE, RERL, A_NLP) while metrics are on.
  virtual int32_t EchoGetMetrics(int32_t& erl, int32_t& erle, int32_t& rerl, int32_t& aNlp) = 0;
  // Median and standard deviation of the echo delay in ms while delay
  // logging is on.
  virtual int32_t EchoGetDelayMetrics(int32_t& median, int32_t& std) = 0;
  // Mobile echo control: on and off, routing mode 0..4 (quiet earpiece or
  // headset, earpiece, loud earpiece, speakerphone, loud speakerphone) and
  // comfort noise.
  virtual int32_t MobileEchoEnable(bool enable) = 0;
  virtual bool MobileEchoEnabled() const = 0;
  virtual int32_t MobileEchoSetRoutingMode(int32_t mode) = 0;
  virtual int32_t MobileEchoRoutingMode() const = 0;
  virtual int32_t MobileEchoEnableComfortNoise(bool enable) = 0;
  virtual bool MobileEchoComfortNoiseEnabled() const = 0;
  // A fixed delay in ms added to every stream delay the engine reports.
  virtual void set_delay_offset_ms(int32_t offset) = 0;
  virtual int32_t delay_offset_ms() const = 0;

  // Gain control.
  virtual int32_t GainEnable(bool enable) = 0;
  virtual bool GainEnabled() const = 0;
  virtual int32_t GainSetMode(int32_t mode) = 0;
  virtual int32_t GainMode() const = 0;
  virtual int32_t GainSetAnalogLevelLimits(int32_t minimum, int32_t maximum) = 0;
  virtual int32_t GainAnalogLevelMinimum() const = 0;
  virtual int32_t GainAnalogLevelMaximum() const = 0;
  // The device level that came with the next near-end block.
  virtual int32_t GainSetStreamAnalogLevel(int32_t level) = 0;
  // The level that the adaptive analog mode asks the device for.
  virtual int32_t GainStreamAnalogLevel() const = 0;
  virtual int32_t GainSetTargetLevelDbfs(int32_t level) = 0;
  virtual int32_t GainTargetLevelDbfs() const = 0;
  virtual int32_t GainSetCompressionGainDb(int32_t gain) = 0;
  virtual int32_t GainCompressionGainDb() const = 0;
  virtual int32_t GainEnableLimiter(bool enable) = 0;
  virtual bool GainLimiterEnabled() const = 0;
  virtual bool GainStreamIsSaturated() const = 0;

  // High-pass filter (cut-off 80 Hz).
  virtual int32_t HighPassEnable(bool enable) = 0;
  virtual bool HighPassEnabled() const = 0;

  // Noise suppression.
  virtual int32_t NoiseEnable(bool enable) = 0;
  virtual bool NoiseEnabled() const = 0;
  virtual int32_t NoiseSetLevel(int32_t level) = 0;
  virtual int32_t NoiseLevel() const = 0;

  // Voice activity detection.
  virtual int32_t VoiceEnable(bool enable) = 0;
  virtual bool VoiceEnabled() const = 0;
  virtual int32_t VoiceSetLikelihood(int32_t likelihood) = 0;
  virtual int32_t VoiceLikelihood() const = 0;
  virtual bool VoiceStreamHasVoice() const = 0;

  // Level estimate: RMS of the processed blocks since the last read, as dB
  // below full scale (0..127).
  virtual int32_t LevelEnable(bool enable) = 0;
  virtual bool LevelEnabled() const = 0;
  virtual int32_t LevelRms() = 0;

  // Debug recording of the streams is not available.
  virtual int32_t StartDebugRecording(const char* fileName) = 0;
  virtual int32_t StopDebugRecording() = 0;
};

}  // namespace vox
