/*
 * Runs 10 ms capture blocks through a high-pass filter, libspeexdsp echo cancellation and
 * preprocessing, voice detection, gain control and a level meter, in that order. Setters validate
 * and store values, and those that concern the libspeexdsp states also set dirty_, which makes the
 * next ProcessStream call BuildStates before it touches the samples. The far-end signal takes a
 * separate path: AnalyzeReverseStream leaves one block in a locked slot, and ProcessStream takes
 * it from there as the echo reference.
 */
#include "engine/voice/audio_processing.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>

#include "engine/voice/audio_frame.h"
#include "engine/voice/trace.h"

namespace vox {
namespace {

// What each setter value means here: whether it is available and the
// libspeexdsp parameter it becomes. A value not in the table is a bad
// parameter; a row that is not supported answers kUnsupportedFunctionError.
struct ApmSetting {
  const char* setter;
  int32_t value;
  bool supported;
  int32_t speexValue;
};

// The pair of setter name and value is the key. The gain mode rows carry 0 because GainSetMode
// uses the table only to validate; BuildStates and ProcessStream act on the stored mode.
constexpr ApmSetting kApmSettings[] = {
    // Noise suppression level -> maximum noise attenuation in dB.
    {"NoiseSetLevel", AudioProcessing::kLow, true, -6},
    {"NoiseSetLevel", AudioProcessing::kModerate, true, -15},
    {"NoiseSetLevel", AudioProcessing::kHigh, true, -25},
    {"NoiseSetLevel", AudioProcessing::kVeryHigh, true, -35},
    // Echo suppression level -> residual echo attenuation in dB.
    {"EchoSetSuppressionLevel", AudioProcessing::kLowSuppression, true, -25},
    {"EchoSetSuppressionLevel", AudioProcessing::kModerateSuppression, true, -40},
    {"EchoSetSuppressionLevel", AudioProcessing::kHighSuppression, true, -60},
    // Voice likelihood -> speech probability (percent) needed to start; the
    // probability to continue is 15 points lower.
    // (libspeexdsp's own defaults, 35 and 20, call nearly every block speech.)
    {"VoiceSetLikelihood", AudioProcessing::kVeryLowLikelihood, true, 95},
    {"VoiceSetLikelihood", AudioProcessing::kLowLikelihood, true, 90},
    {"VoiceSetLikelihood", AudioProcessing::kModerateLikelihood, true, 80},
    {"VoiceSetLikelihood", AudioProcessing::kHighLikelihood, true, 60},
    // Gain control modes: analog and digital adaptation by the preprocessor's
    // gain estimate, fixed digital by our own gain and limiter.
    {"GainSetMode", AudioProcessing::kAdaptiveAnalog, true, 0},
    {"GainSetMode", AudioProcessing::kAdaptiveDigital, true, 0},
    {"GainSetMode", AudioProcessing::kFixedDigital, true, 0},
    // Switches that libspeexdsp has no counterpart for: off is accepted.
    {"EchoEnableDriftCompensation", 0, true, 0},
    {"EchoEnableDriftCompensation", 1, false, 0},
    {"EchoEnableMetrics", 0, true, 0},
    {"EchoEnableMetrics", 1, false, 0},
    {"EchoEnableDelayLogging", 0, true, 0},
    {"EchoEnableDelayLogging", 1, false, 0},
    {"MobileEchoEnable", 0, true, 0},
    {"MobileEchoEnable", 1, false, 0},
    {"MobileEchoSetRoutingMode", 0, false, 0},
    {"MobileEchoSetRoutingMode", 1, false, 0},
    {"MobileEchoSetRoutingMode", 2, false, 0},
    {"MobileEchoSetRoutingMode", 3, false, 0},
    {"MobileEchoSetRoutingMode", 4, false, 0},
    {"MobileEchoEnableComfortNoise", 0, false, 0},
    {"MobileEchoEnableComfortNoise", 1, false, 0},
    {"StartDebugRecording", 1, false, 0},
};

// The name must match the text in the table exactly; a misspelled one finds no row, which
// CheckSetting reports as a bad parameter.
const ApmSetting* FindSetting(const char* setter, int32_t value) {
  for (const ApmSetting& s : kApmSettings)
    if (s.value == value && std::strcmp(s.setter, setter) == 0) return &s;
  return nullptr;
}

// Result of a setter through the table; on success *speexValue is the row's.
int32_t CheckSetting(const char* setter, int32_t value, int32_t* speexValue = nullptr) {
  // The output is written only on success, so a setter can pass its member directly and a refused
  // value leaves the earlier setting in force.
  const ApmSetting* s = FindSetting(setter, value);
  if (!s) return AudioProcessing::kBadParameterError;
  if (!s->supported) return AudioProcessing::kUnsupportedFunctionError;
  if (speexValue) *speexValue = s->speexValue;
  return AudioProcessing::kNoError;
}

constexpr float kPi = 3.14159265358979f;

// Owns up to three libspeexdsp states, created on demand and released by FreeStates. The defaults
// below agree with the table rows they stand for, for example kModerate noise suppression with -15
// dB, so a feature can be enabled without setting its level first.
class SpeexAudioProcessing : public AudioProcessing {
 public:
  // The filter coefficients depend on the sample rate, so they are computed for the default 8000
  // Hz before any setter runs.
  SpeexAudioProcessing() { DesignHighPass(); }
  ~SpeexAudioProcessing() override { FreeStates(); }

  int32_t set_sample_rate_hz(int32_t rate) override {
    // These rates give blocks of 80, 160 and 320 samples. The last is the size of farFrame_ and of
    // the local buffers in ProcessStream, so a higher rate would need larger arrays.
    if (rate != 8000 && rate != 16000 && rate != 32000) return kBadParameterError;
    if (rate != sampleRate_) {
      sampleRate_ = rate;
      DesignHighPass();
      dirty_ = true;
    }
    return kNoError;
  }
  int32_t sample_rate_hz() const override { return sampleRate_; }
  int32_t set_num_channels(int32_t input, int32_t output) override {
    // The output may have fewer channels than the input but not more, as ProcessStream can only
    // mix down.
    if (input < 1 || input > 2 || output < 1 || output > input) return kBadParameterError;
    inputChannels_ = input;
    outputChannels_ = output;
    return kNoError;
  }
  int32_t num_input_channels() const override { return inputChannels_; }
  int32_t num_output_channels() const override { return outputChannels_; }
  int32_t set_num_reverse_channels(int32_t channels) override {
    if (channels < 1 || channels > 2) return kBadParameterError;
    reverseChannels_ = channels;
    return kNoError;
  }
  int32_t set_stream_delay_ms(int32_t delay) override {
    if (delay < 0 || delay > 500) return kBadParameterError;
    streamDelayMs_ = delay;
    return kNoError;
  }
  int32_t stream_delay_ms() const override { return streamDelayMs_; }

  int32_t ProcessStream(AudioFrame* frame) override;
  int32_t AnalyzeReverseStream(AudioFrame* frame) override;

  int32_t EchoEnable(bool enable) override {
    // The comparison has to come before the assignment; repeating the current value then costs no
    // rebuild.
    if (enable != echoEnabled_) dirty_ = true;
    echoEnabled_ = enable;
    return kNoError;
  }
  bool EchoEnabled() const override { return echoEnabled_; }
  int32_t EchoEnableDriftCompensation(bool enable) override {
    return CheckSetting("EchoEnableDriftCompensation", enable ? 1 : 0);
  }
  bool EchoDriftCompensationEnabled() const override { return false; }
  int32_t EchoSetDeviceSampleRateHz(int32_t rate) override {
    if (rate < 8000 || rate > 96000) return kBadParameterError;
    deviceSampleRate_ = rate;
    return kNoError;
  }
  int32_t EchoDeviceSampleRateHz() const override { return deviceSampleRate_; }
  int32_t EchoSetSuppressionLevel(int32_t level) override {
    // On success CheckSetting has already stored the attenuation in echoSuppressDb_; BuildStates
    // passes it on with the next block.
    int32_t result = CheckSetting("EchoSetSuppressionLevel", level, &echoSuppressDb_);
    if (result == kNoError) {
      echoSuppressionLevel_ = level;
      dirty_ = true;
    }
    return result;
  }
  int32_t EchoSuppressionLevel() const override { return echoSuppressionLevel_; }
  int32_t EchoEnableMetrics(bool enable) override { return CheckSetting("EchoEnableMetrics", enable ? 1 : 0); }
  bool EchoMetricsEnabled() const override { return false; }
  int32_t EchoEnableDelayLogging(bool enable) override {
    return CheckSetting("EchoEnableDelayLogging", enable ? 1 : 0);
  }
  bool EchoDelayLoggingEnabled() const override { return false; }
  int32_t MobileEchoEnable(bool enable) override { return CheckSetting("MobileEchoEnable", enable ? 1 : 0); }
  bool MobileEchoEnabled() const override { return false; }
  int32_t MobileEchoSetRoutingMode(int32_t mode) override { return CheckSetting("MobileEchoSetRoutingMode", mode); }
  // The mobile echo control's defaults, which cannot change here.
  int32_t MobileEchoRoutingMode() const override { return 3; }
  int32_t MobileEchoEnableComfortNoise(bool enable) override {
    return CheckSetting("MobileEchoEnableComfortNoise", enable ? 1 : 0);
  }
  bool MobileEchoComfortNoiseEnabled() const override { return true; }
  // Metrics and delay logging cannot be switched on, so there are none.
  int32_t EchoGetMetrics(int32_t&, int32_t&, int32_t&, int32_t&) override { return kUnsupportedFunctionError; }
  int32_t EchoGetDelayMetrics(int32_t&, int32_t&) override { return kUnsupportedFunctionError; }
  void set_delay_offset_ms(int32_t offset) override { delayOffsetMs_ = offset; }
  int32_t delay_offset_ms() const override { return delayOffsetMs_; }

  int32_t GainEnable(bool enable) override {
    if (enable != gainEnabled_) dirty_ = true;
    gainEnabled_ = enable;
    return kNoError;
  }
  bool GainEnabled() const override { return gainEnabled_; }
  int32_t GainSetMode(int32_t mode) override {
    int32_t result = CheckSetting("GainSetMode", mode);
    // A change of mode matters to the libspeexdsp states because only kAdaptiveDigital switches on
    // the preprocessor's gain control.
    if (result == kNoError && mode != gainMode_) {
      gainMode_ = mode;
      dirty_ = true;
    }
    return result;
  }
  int32_t GainMode() const override { return gainMode_; }
  int32_t GainSetAnalogLevelLimits(int32_t minimum, int32_t maximum) override {
    if (minimum < 0 || maximum > 65535 || maximum < minimum) return kBadParameterError;
    analogMin_ = minimum;
    analogMax_ = maximum;
    // Pulls the current level into the new range, so a level of 200 becomes 100 when the limits
    // change to 0..100.
    analogLevel_ = std::clamp(analogLevel_, analogMin_, analogMax_);
    return kNoError;
  }
  int32_t GainAnalogLevelMinimum() const override { return analogMin_; }
  int32_t GainAnalogLevelMaximum() const override { return analogMax_; }
  // Sets the level from which AnalogAdapt takes its next step. After ProcessStream,
  // GainStreamAnalogLevel returns the level to request from the device.
  int32_t GainSetStreamAnalogLevel(int32_t level) override {
    if (level < analogMin_ || level > analogMax_) return kBadParameterError;
    analogLevel_ = level;
    return kNoError;
  }
  int32_t GainStreamAnalogLevel() const override { return analogLevel_; }
  // The value counts decibels below full scale as a positive number. The limiter uses it as it
  // stands, whereas both adaptive modes aim 6 dB lower.
  int32_t GainSetTargetLevelDbfs(int32_t level) override {
    if (level < 0 || level > 31) return kBadParameterError;
    targetLevelDbfs_ = level;
    dirty_ = true;
    return kNoError;
  }
  int32_t GainTargetLevelDbfs() const override { return targetLevelDbfs_; }
  int32_t GainSetCompressionGainDb(int32_t gain) override {
    if (gain < 0 || gain > 90) return kBadParameterError;
    compressionGainDb_ = gain;
    dirty_ = true;
    return kNoError;
  }
  int32_t GainCompressionGainDb() const override { return compressionGainDb_; }
  int32_t GainEnableLimiter(bool enable) override {
    // No rebuild is needed, because FixedGainAndLimit reads the flag for each block.
    limiterEnabled_ = enable;
    return kNoError;
  }
  bool GainLimiterEnabled() const override { return limiterEnabled_; }
  bool GainStreamIsSaturated() const override { return saturated_; }

  int32_t HighPassEnable(bool enable) override {
    // Starts from a clear history when the filter goes from off to on; leftovers from earlier
    // audio would otherwise leak into the first samples.
    if (enable && !highPassEnabled_) std::memset(hpState_, 0, sizeof(hpState_));
    highPassEnabled_ = enable;
    return kNoError;
  }
  bool HighPassEnabled() const override { return highPassEnabled_; }

  int32_t NoiseEnable(bool enable) override {
    if (enable != noiseEnabled_) dirty_ = true;
    noiseEnabled_ = enable;
    return kNoError;
  }
  bool NoiseEnabled() const override { return noiseEnabled_; }
  int32_t NoiseSetLevel(int32_t level) override {
    int32_t result = CheckSetting("NoiseSetLevel", level, &noiseSuppressDb_);
    if (result == kNoError) {
      noiseLevel_ = level;
      dirty_ = true;
    }
    return result;
  }
  int32_t NoiseLevel() const override { return noiseLevel_; }

  int32_t VoiceEnable(bool enable) override {
    if (enable != voiceEnabled_) dirty_ = true;
    voiceEnabled_ = enable;
    return kNoError;
  }
  bool VoiceEnabled() const override { return voiceEnabled_; }
  int32_t VoiceSetLikelihood(int32_t likelihood) override {
    // A higher likelihood setting lowers the probability a block must reach, from 95 percent down
    // to 60, so more blocks count as speech.
    int32_t result = CheckSetting("VoiceSetLikelihood", likelihood, &voiceProbStart_);
    if (result == kNoError) {
      likelihood_ = likelihood;
      dirty_ = true;
    }
    return result;
  }
  int32_t VoiceLikelihood() const override { return likelihood_; }
  bool VoiceStreamHasVoice() const override { return hasVoice_; }

  int32_t LevelEnable(bool enable) override {
    levelEnabled_ = enable;
    // Each call starts a new measurement, even when the meter was already on.
    levelEnergy_ = 0;
    levelSamples_ = 0;
    return kNoError;
  }
  bool LevelEnabled() const override { return levelEnabled_; }
  int32_t LevelRms() override;

  int32_t StartDebugRecording(const char* fileName) override {
    if (!fileName) return kNullPointerError;
    return CheckSetting("StartDebugRecording", 1);
  }
  int32_t StopDebugRecording() override { return kNoError; }

 private:
  int32_t FrameSize() const { return sampleRate_ / 100; }
  // The echo canceller and the preprocessor work on half blocks: the
  // preprocessor's output lags its input by one of its frames, and 5 ms
  // frames keep that part of a call's delay at 5 ms.
  int32_t HalfFrame() const { return FrameSize() / 2; }
  // Echo cancellation needs the preprocessor too, since that is where the residual echo is
  // attenuated. The analog and fixed digital gain modes work without it.
  bool PreprocessNeeded() const {
    return noiseEnabled_ || echoEnabled_ || (gainEnabled_ && gainMode_ == kAdaptiveDigital);
  }
  void FreeStates();
  bool BuildStates();
  void DesignHighPass();
  void HighPass(int16_t* samples, int32_t count, int32_t channels);
  void AnalogAdapt(const int16_t* samples, int32_t count);
  void FixedGainAndLimit(int16_t* samples, int32_t count);

  int32_t sampleRate_ = 8000;
  int32_t inputChannels_ = 1;
  int32_t outputChannels_ = 1;
  int32_t reverseChannels_ = 1;
  int32_t streamDelayMs_ = 0;
  int32_t delayOffsetMs_ = 0;

  bool echoEnabled_ = false;
  int32_t deviceSampleRate_ = 48000;
  int32_t echoSuppressionLevel_ = kModerateSuppression;
  int32_t echoSuppressDb_ = -40;

  bool gainEnabled_ = false;
  int32_t gainMode_ = kAdaptiveAnalog;
  int32_t analogMin_ = 0;
  int32_t analogMax_ = 255;
  int32_t analogLevel_ = 0;
  int32_t targetLevelDbfs_ = 3;
  int32_t compressionGainDb_ = 9;
  bool limiterEnabled_ = true;
  bool saturated_ = false;
  // Carried from block to block so that the limiter can release gradually; it stays at or below 1.
  float limiterGain_ = 1.0f;
  // Holds the sum of the blocks' mean squares, not a root, until the tenth block is averaged.
  float analogRms_ = 0.0f;
  int32_t analogFrames_ = 0;

  bool highPassEnabled_ = false;
  float hpB_[3] = {1, 0, 0};
  float hpA_[2] = {0, 0};
  // The first index is the channel, the second the delay element.
  float hpState_[2][2] = {};  // per channel: x1 - y state (direct form II transposed)

  bool noiseEnabled_ = false;
  int32_t noiseLevel_ = kModerate;
  int32_t noiseSuppressDb_ = -15;

  bool voiceEnabled_ = false;
  int32_t likelihood_ = kModerateLikelihood;
  int32_t voiceProbStart_ = 80;
  bool hasVoice_ = false;

  bool levelEnabled_ = false;
  double levelEnergy_ = 0;
  int64_t levelSamples_ = 0;

  // Starts true so that the first ProcessStream builds the states.
  bool dirty_ = true;
  SpeexPreprocessState* preprocess_ = nullptr;
  SpeexPreprocessState* vad_ = nullptr;
  SpeexEchoState* echo_ = nullptr;
  // The far-end reference: written by the render thread, taken by the
  // capture thread, which run apart.
  std::mutex farLock_;
  // Guarded by farLock_ together with haveFar_, and large enough for 10 ms at 32 kHz.
  int16_t farFrame_[320] = {};
  // True while farFrame_ holds a block the echo canceller has not taken yet.
  bool haveFar_ = false;
};

// The preprocessor holds a pointer to the echo state, so it is destroyed first. Clearing the
// pointers lets BuildStates see that nothing exists.
void SpeexAudioProcessing::FreeStates() {
  if (preprocess_) speex_preprocess_state_destroy(preprocess_);
  if (vad_) speex_preprocess_state_destroy(vad_);
  vad_ = nullptr;
  if (echo_) speex_echo_state_destroy(echo_);
  preprocess_ = nullptr;
  echo_ = nullptr;
}

// Brings the states in line with the settings: it creates what is missing, destroys what is
// switched off and sends the parameters again. On false, dirty_ stays set in ProcessStream, so the
// next block tries again.
bool SpeexAudioProcessing::BuildStates() {
  const int frame = FrameSize();
  const int half = HalfFrame();
  // The tail is given in samples: 1024 at 8000 Hz, 2048 at 16000 Hz and 4096 at 32000 Hz.
  if (echoEnabled_ && !echo_) {
    // A 128 ms echo tail.
    echo_ = speex_echo_state_init(half, sampleRate_ * 128 / 1000);
    if (!echo_) return false;
    int rate = sampleRate_;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  } else if (!echoEnabled_ && echo_) {
    speex_echo_state_destroy(echo_);
    echo_ = nullptr;
  }
  // Voice detection runs on a copy of the processed block in a state of its
  // own: the detector needs the noise estimate of an active suppressor,
  // which must not touch the block when suppression is off.
  if (voiceEnabled_) {
    // This state takes whole 10 ms blocks, unlike the other two, because ProcessStream asks it for
    // one decision per block.
    if (!vad_) vad_ = speex_preprocess_state_init(frame, sampleRate_);
    if (!vad_) return false;
    int on = 1;
    speex_preprocess_ctl(vad_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(vad_, SPEEX_PREPROCESS_SET_VAD, &on);
    int start = voiceProbStart_;
    // A lower threshold to continue than to start keeps speech from flickering on and off: a start
    // of 80 percent gives 65.
    int cont = std::max(voiceProbStart_ - 15, 5);
    speex_preprocess_ctl(vad_, SPEEX_PREPROCESS_SET_PROB_START, &start);
    speex_preprocess_ctl(vad_, SPEEX_PREPROCESS_SET_PROB_CONTINUE, &cont);
  } else if (vad_) {
    speex_preprocess_state_destroy(vad_);
    vad_ = nullptr;
  }
  if (!PreprocessNeeded()) {
    if (preprocess_) speex_preprocess_state_destroy(preprocess_);
    preprocess_ = nullptr;
    return true;
  }
  if (!preprocess_) preprocess_ = speex_preprocess_state_init(half, sampleRate_);
  if (!preprocess_) return false;
  // The preprocessor may exist only for echo or gain, so noise suppression is switched explicitly
  // both ways.
  int on = noiseEnabled_ ? 1 : 0;
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_DENOISE, &on);
  int suppress = noiseSuppressDb_;
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
  // Digital adaptation applies the preprocessor's gain; the analog mode
  // moves the device level instead and leaves the samples alone.
  int agc = (gainEnabled_ && gainMode_ == kAdaptiveDigital) ? 1 : 0;
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC, &agc);
  if (agc) {
    // The level is a linear amplitude: a target of 3 means 9 dB below full scale, about 11626.
    float level = 32767.0f * std::pow(10.0f, -static_cast<float>(targetLevelDbfs_ + 6) / 20.0f);
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    // The default gain of 9 allows up to 30 dB, smaller settings allow the same 30, and a setting
    // of 20 allows 41.
    int maxGain = std::max(compressionGainDb_, 9) + 21;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC_MAX_GAIN, &maxGain);
    // The unit is decibels per second.
    int increment = 24;
    speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_AGC_INCREMENT, &increment);
  }
  // Takes the pointer itself, not its address as the other requests do. Passing null matters as
  // well: when the echo canceller was destroyed above but noise suppression goes on, this removes
  // the stale pointer before the preprocessor runs again.
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
  int echoSuppress = echoSuppressDb_;
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &echoSuppress);
  // While near-end speech is present only half the attenuation in decibels applies, -20 for the
  // default -40, so that the talker is not suppressed along with the echo.
  int echoActive = echoSuppressDb_ / 2;
  speex_preprocess_ctl(preprocess_, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &echoActive);
  return true;
}

void SpeexAudioProcessing::DesignHighPass() {
  // Second-order Butterworth high-pass at 80 Hz (bilinear transform).
  const float w = std::tan(kPi * 80.0f / static_cast<float>(sampleRate_));
  const float q = 0.70710678f;
  const float norm = 1.0f / (1.0f + w / q + w * w);
  // The three feed-forward coefficients add up to zero, so a constant offset is removed
  // completely. At 8000 Hz norm is about 0.957.
  hpB_[0] = norm;
  hpB_[1] = -2.0f * norm;
  hpB_[2] = norm;
  hpA_[0] = 2.0f * (w * w - 1.0f) * norm;
  hpA_[1] = (1.0f - w / q + w * w) * norm;
  // The history belongs to the previous coefficients and must not be fed into the new ones.
  std::memset(hpState_, 0, sizeof(hpState_));
}

// Clamps before rounding, so the rounded value always fits 16 bits.
int16_t Saturate(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(std::lrintf(v));
}

// Filters interleaved samples in place, one channel at a time, stepping over the other channel.
// The filter memory persists between calls, so consecutive blocks join without a jump.
void SpeexAudioProcessing::HighPass(int16_t* samples, int32_t count, int32_t channels) {
  for (int32_t ch = 0; ch < channels; ++ch) {
    float* z = hpState_[ch];
    for (int32_t i = ch; i < count * channels; i += channels) {
      const float x = samples[i];
      const float y = hpB_[0] * x + z[0];
      // z[0] must take the old z[1] before the next line replaces it. Both use the unrounded y, so
      // rounding and clipping of the output do not enter the feedback.
      z[0] = hpB_[1] * x - hpA_[0] * y + z[1];
      z[1] = hpB_[2] * x - hpA_[1] * y;
      samples[i] = Saturate(y);
    }
  }
}

// Count must be above zero, as it divides the energy. Only the requested device level changes
// here, not the samples.
void SpeexAudioProcessing::AnalogAdapt(const int16_t* samples, int32_t count) {
  // Averages the block energy over 100 ms and moves the requested device
  // level one step (1/32 of the range) toward the target level.
  double energy = 0;
  for (int32_t i = 0; i < count; ++i) energy += static_cast<double>(samples[i]) * samples[i];
  analogRms_ += static_cast<float>(energy / count);
  if (++analogFrames_ < 10) return;
  const float rms = std::sqrt(analogRms_ / static_cast<float>(analogFrames_));
  analogRms_ = 0;
  analogFrames_ = 0;
  // The sums are already cleared, so a silent stretch leaves the level alone and the next 100 ms
  // start afresh. It also keeps log10 away from zero.
  if (rms < 1.0f) return;  // silence: nothing to adapt to
  const float dbfs = 20.0f * std::log10(rms / 32767.0f);
  const float target = -static_cast<float>(targetLevelDbfs_ + 6);
  // The default range 0..255 gives a step of 7, and a range narrower than 32 still moves by 1.
  const int32_t step = std::max((analogMax_ - analogMin_) / 32, 1);
  // Within 3 dB of the target nothing moves, which prevents hunting. With the default target of -9
  // dBFS, an rms of 3277 is about -20 dBFS, so a level of 100 rises to 107.
  if (dbfs < target - 3.0f) analogLevel_ = std::min(analogLevel_ + step, analogMax_);
  if (dbfs > target + 3.0f) analogLevel_ = std::max(analogLevel_ - step, analogMin_);
}

// Applies one gain to the whole block after measuring its peak, so the limiter acts on the block
// that is too loud and not only on the one after it.
void SpeexAudioProcessing::FixedGainAndLimit(int16_t* samples, int32_t count) {
  const float gain = std::pow(10.0f, static_cast<float>(compressionGainDb_) / 20.0f);
  float peak = 0;
  for (int32_t i = 0; i < count; ++i) peak = std::max(peak, std::fabs(samples[i] * gain));
  float frameGain = gain;
  if (limiterEnabled_) {
    // Ceiling at the target level below full scale; attack at once, release
    // by 1 dB per block.
    const float ceiling = 32767.0f * std::pow(10.0f, -static_cast<float>(targetLevelDbfs_) / 20.0f);
    // With the defaults, a peak of 20000 is amplified to about 56368 against a ceiling of about
    // 23197, so wanted is about 0.41. A silent block has peak 0 and takes 1, avoiding the
    // division.
    const float wanted = peak > ceiling ? ceiling / peak : 1.0f;
    // The factor 1.122 is 1 dB, so recovery from 0.41 takes eight quiet blocks. Taking the minimum
    // with wanted keeps the release from pushing the peak above the ceiling.
    limiterGain_ = wanted < limiterGain_ ? wanted : std::min(wanted, limiterGain_ * 1.122f);
    frameGain *= limiterGain_;
  }
  for (int32_t i = 0; i < count; ++i) samples[i] = Saturate(samples[i] * frameGain);
}

// Accepts one far-end block whose rate, length and channel count match the settings. An earlier
// block that has not been taken is overwritten, so the newest reference wins.
int32_t SpeexAudioProcessing::AnalyzeReverseStream(AudioFrame* frame) {
  if (!frame) return kNullPointerError;
  if (frame->sampleRateHz != sampleRate_) return kBadSampleRateError;
  if (frame->samplesPerChannel != FrameSize()) return kBadDataLengthError;
  if (frame->numChannels != reverseChannels_) return kBadNumberChannelsError;
  // The reference is mono: the left channel of a stereo frame.
  std::lock_guard lock(farLock_);
  for (int32_t i = 0; i < FrameSize(); ++i) farFrame_[i] = frame->data[i * reverseChannels_];
  haveFar_ = true;
  return kNoError;
}

// Processes one 10 ms capture block in place. Every error return comes before the first change to
// the samples, so a refused block can still be used as it was.
int32_t SpeexAudioProcessing::ProcessStream(AudioFrame* frame) {
  if (!frame) return kNullPointerError;
  if (frame->sampleRateHz != sampleRate_) return kBadSampleRateError;
  if (frame->samplesPerChannel != FrameSize()) return kBadDataLengthError;
  if (frame->numChannels != inputChannels_) return kBadNumberChannelsError;
  const int32_t n = FrameSize();
  int16_t* samples = frame->data;
  // The libspeexdsp states are created for one channel, and the gain code also steps through mono
  // samples. Stereo input can therefore use only the high-pass filter, the level meter and the
  // final mix-down.
  if (inputChannels_ == 2 && (PreprocessNeeded() || gainEnabled_ || voiceEnabled_)) return kUnsupportedFunctionError;
  if (dirty_) {
    if (!BuildStates()) return kCreationFailedError;
    // Reached only after success, so a failed creation is repeated with the next block.
    dirty_ = false;
  }
  if (highPassEnabled_) HighPass(samples, n, inputChannels_);
  // Only the echo canceller uses the reference, and only it marks it used.
  int16_t far[320];
  if (echo_) {
    // The reference is copied out so that the lock is not held during the costly cancellation,
    // which would stall the render thread. Without a new block silence is used, and clearing
    // haveFar_ stops the same block from serving twice.
    std::lock_guard lock(farLock_);
    if (haveFar_) std::memcpy(far, farFrame_, sizeof(int16_t) * n);
    else std::memset(far, 0, sizeof(int16_t) * n);
    haveFar_ = false;
  }
  // Two passes cover the block, at offsets 0 and 160 for 32 kHz. Within a pass the echo canceller
  // comes first, because the preprocessor estimates the residual echo from its state.
  for (int32_t at = 0; at < n; at += HalfFrame()) {
    if (echo_) {
      int16_t out[160];
      speex_echo_cancellation(echo_, samples + at, far + at, out);
      std::memcpy(samples + at, out, sizeof(int16_t) * HalfFrame());
    }
    if (preprocess_) speex_preprocess_run(preprocess_, samples + at);
  }
  // Reset for each block, so the result reads false when voice detection is off.
  hasVoice_ = false;
  if (vad_) {
    int16_t copy[320];
    std::memcpy(copy, samples, sizeof(int16_t) * n);
    hasVoice_ = speex_preprocess_run(vad_, copy) != 0;
  }
  saturated_ = false;
  if (gainEnabled_) {
    // The analog mode only measures here; a new level affects the audio once the device applies
    // it. Adaptive digital gain was already applied by the preprocessor above.
    if (gainMode_ == kAdaptiveAnalog) AnalogAdapt(samples, n);
    if (gainMode_ == kFixedDigital) FixedGainAndLimit(samples, n);
    // Looks at the samples after the gain stage, so a block counts as saturated if any sample sits
    // at either end of the 16-bit range.
    for (int32_t i = 0; i < n; ++i)
      if (samples[i] == 32767 || samples[i] == -32768) saturated_ = true;
  }
  // Measured before the mix-down, so a stereo input contributes the samples of both channels.
  if (levelEnabled_) {
    for (int32_t i = 0; i < n * inputChannels_; ++i) levelEnergy_ += static_cast<double>(samples[i]) * samples[i];
    levelSamples_ += n * inputChannels_;
  }
  if (outputChannels_ == 1 && inputChannels_ == 2) {
    // Working forward in place is possible because sample i is written only after 2i and 2i + 1
    // are read. The division truncates toward zero: -3 and 0 give -1.
    for (int32_t i = 0; i < n; ++i) samples[i] = static_cast<int16_t>((samples[2 * i] + samples[2 * i + 1]) / 2);
    // The caller gets the same frame back as mono and has to set the channel count again before
    // reusing it for stereo input.
    frame->numChannels = 1;
  }
  // Without voice detection the frame keeps the activity value the caller gave it.
  if (voiceEnabled_) frame->vadActivity = hasVoice_ ? AudioFrame::kVadActive : AudioFrame::kVadPassive;
  return kNoError;
}

// Returns the level since the last call as decibels below full scale, from 0 for the loudest to
// 127 for silence or no samples. An rms of 3277 reads 20. Each successful read starts a new
// measurement.
int32_t SpeexAudioProcessing::LevelRms() {
  if (!levelEnabled_) return kUnspecifiedError;
  int32_t level = 127;
  if (levelSamples_ > 0 && levelEnergy_ > 0) {
    const double rms = std::sqrt(levelEnergy_ / static_cast<double>(levelSamples_));
    const double db = -20.0 * std::log10(rms / 32767.0);
    // An rms of 32768 would come out slightly below zero before rounding, so the clamp holds the
    // result within 0..127.
    level = static_cast<int32_t>(std::clamp(std::lround(db), 0L, 127L));
  }
  levelEnergy_ = 0;
  levelSamples_ = 0;
  return level;
}

}  // namespace

// Returns null when memory runs out; otherwise the caller owns the object. The libspeexdsp states
// do not exist yet, so a failure to create them shows up later as kCreationFailedError from
// ProcessStream.
AudioProcessing* AudioProcessing::Create(int32_t id) {
  AudioProcessing* apm = new (std::nothrow) SpeexAudioProcessing();
  if (!apm) Trace::Write(kTraceCritical, kTraceAudioProcessing, id, "AudioProcessing::Create() out of memory");
  return apm;
}

}  // namespace vox
