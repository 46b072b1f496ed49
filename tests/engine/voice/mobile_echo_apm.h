// The engine's audio-processing module with a mobile echo control that can
// be switched on, for tests of the switch between the two echo cancellers.
// Everything else is the real module's.
#pragma once
#include <memory>

#include "engine/voice/audio_processing.h"

namespace vox::testing {

// Wraps a real module and passes calls on to it, except the mobile echo ones, which are answered
// from the public fields below and never reach it. Switching mobile echo therefore has no effect
// on the audio; it changes only what the getters report. A test judges the choice between the two
// cancellers by comparing MobileEchoEnabled with EchoEnabled, not by the signal.
class MobileEchoApm : public AudioProcessing {
 public:
  // The inner module is created here and belongs to this object. The forwarding calls use it
  // directly, so they rely on Create having succeeded.
  MobileEchoApm() : inner_(AudioProcessing::Create(0)) {}

  // While `failMobileEcho` is set, enabling and disabling both give kUnspecifiedError and the
  // former state stays. With it a test can see what the caller does when the switch between
  // cancellers is refused.
  int32_t MobileEchoEnable(bool enable) override {
    if (failMobileEcho) return kUnspecifiedError;
    mobileEcho = enable;
    return kNoError;
  }
  bool MobileEchoEnabled() const override { return mobileEcho; }
  // Modes 0 to 4 are stored; -1 or 5 gives kBadParameterError and keeps the former mode. The mode
  // can be set whether or not mobile echo is on.
  int32_t MobileEchoSetRoutingMode(int32_t mode) override {
    if (mode < 0 || mode > 4) return kBadParameterError;
    routingMode = mode;
    return kNoError;
  }
  int32_t MobileEchoRoutingMode() const override { return routingMode; }
  // Succeeds regardless of `failMobileEcho`, which affects MobileEchoEnable alone.
  int32_t MobileEchoEnableComfortNoise(bool enable) override {
    comfortNoise = enable;
    return kNoError;
  }
  bool MobileEchoComfortNoiseEnabled() const override { return comfortNoise; }

  // From here on calls go straight to the inner module and nothing is cached, so a getter reports
  // what that module holds even after it refused a value. A virtual method added to the base class
  // needs a forwarder here too: if it is pure, this class can no longer be created; if it has a
  // default body, that body would run instead of the inner module's.
  int32_t set_sample_rate_hz(int32_t rate) override { return inner_->set_sample_rate_hz(rate); }
  int32_t sample_rate_hz() const override { return inner_->sample_rate_hz(); }
  int32_t set_num_channels(int32_t input, int32_t output) override { return inner_->set_num_channels(input, output); }
  int32_t num_input_channels() const override { return inner_->num_input_channels(); }
  int32_t num_output_channels() const override { return inner_->num_output_channels(); }
  int32_t set_num_reverse_channels(int32_t channels) override { return inner_->set_num_reverse_channels(channels); }
  int32_t set_stream_delay_ms(int32_t delay) override { return inner_->set_stream_delay_ms(delay); }
  int32_t stream_delay_ms() const override { return inner_->stream_delay_ms(); }
  // The caller's frame is handed on by pointer without a copy, and `mobileEcho` is not consulted.
  int32_t ProcessStream(AudioFrame* frame) override { return inner_->ProcessStream(frame); }
  int32_t AnalyzeReverseStream(AudioFrame* frame) override { return inner_->AnalyzeReverseStream(frame); }
  // Independent of `mobileEcho`: turning one canceller on does not turn the other off here.
  // Keeping just one active is up to the code under test.
  int32_t EchoEnable(bool enable) override { return inner_->EchoEnable(enable); }
  bool EchoEnabled() const override { return inner_->EchoEnabled(); }
  int32_t EchoEnableDriftCompensation(bool enable) override { return inner_->EchoEnableDriftCompensation(enable); }
  bool EchoDriftCompensationEnabled() const override { return inner_->EchoDriftCompensationEnabled(); }
  int32_t EchoSetDeviceSampleRateHz(int32_t rate) override { return inner_->EchoSetDeviceSampleRateHz(rate); }
  int32_t EchoDeviceSampleRateHz() const override { return inner_->EchoDeviceSampleRateHz(); }
  int32_t EchoSetSuppressionLevel(int32_t level) override { return inner_->EchoSetSuppressionLevel(level); }
  int32_t EchoSuppressionLevel() const override { return inner_->EchoSuppressionLevel(); }
  int32_t EchoEnableMetrics(bool enable) override { return inner_->EchoEnableMetrics(enable); }
  bool EchoMetricsEnabled() const override { return inner_->EchoMetricsEnabled(); }
  int32_t EchoEnableDelayLogging(bool enable) override { return inner_->EchoEnableDelayLogging(enable); }
  bool EchoDelayLoggingEnabled() const override { return inner_->EchoDelayLoggingEnabled(); }
  // The reference arguments are handed on as they are, so the inner module writes into the
  // caller's variables and its return code tells whether they are valid.
  int32_t EchoGetMetrics(int32_t& erl, int32_t& erle, int32_t& rerl, int32_t& aNlp) override {
    return inner_->EchoGetMetrics(erl, erle, rerl, aNlp);
  }
  int32_t EchoGetDelayMetrics(int32_t& median, int32_t& std) override {
    return inner_->EchoGetDelayMetrics(median, std);
  }
  void set_delay_offset_ms(int32_t offset) override { inner_->set_delay_offset_ms(offset); }
  int32_t delay_offset_ms() const override { return inner_->delay_offset_ms(); }
  int32_t GainEnable(bool enable) override { return inner_->GainEnable(enable); }
  bool GainEnabled() const override { return inner_->GainEnabled(); }
  int32_t GainSetMode(int32_t mode) override { return inner_->GainSetMode(mode); }
  int32_t GainMode() const override { return inner_->GainMode(); }
  int32_t GainSetAnalogLevelLimits(int32_t minimum, int32_t maximum) override {
    return inner_->GainSetAnalogLevelLimits(minimum, maximum);
  }
  int32_t GainAnalogLevelMinimum() const override { return inner_->GainAnalogLevelMinimum(); }
  int32_t GainAnalogLevelMaximum() const override { return inner_->GainAnalogLevelMaximum(); }
  int32_t GainSetStreamAnalogLevel(int32_t level) override { return inner_->GainSetStreamAnalogLevel(level); }
  int32_t GainStreamAnalogLevel() const override { return inner_->GainStreamAnalogLevel(); }
  int32_t GainSetTargetLevelDbfs(int32_t level) override { return inner_->GainSetTargetLevelDbfs(level); }
  int32_t GainTargetLevelDbfs() const override { return inner_->GainTargetLevelDbfs(); }
  int32_t GainSetCompressionGainDb(int32_t gain) override { return inner_->GainSetCompressionGainDb(gain); }
  int32_t GainCompressionGainDb() const override { return inner_->GainCompressionGainDb(); }
  int32_t GainEnableLimiter(bool enable) override { return inner_->GainEnableLimiter(enable); }
  bool GainLimiterEnabled() const override { return inner_->GainLimiterEnabled(); }
  bool GainStreamIsSaturated() const override { return inner_->GainStreamIsSaturated(); }
  int32_t HighPassEnable(bool enable) override { return inner_->HighPassEnable(enable); }
  bool HighPassEnabled() const override { return inner_->HighPassEnabled(); }
  int32_t NoiseEnable(bool enable) override { return inner_->NoiseEnable(enable); }
  bool NoiseEnabled() const override { return inner_->NoiseEnabled(); }
  int32_t NoiseSetLevel(int32_t level) override { return inner_->NoiseSetLevel(level); }
  int32_t NoiseLevel() const override { return inner_->NoiseLevel(); }
  int32_t VoiceEnable(bool enable) override { return inner_->VoiceEnable(enable); }
  bool VoiceEnabled() const override { return inner_->VoiceEnabled(); }
  int32_t VoiceSetLikelihood(int32_t likelihood) override { return inner_->VoiceSetLikelihood(likelihood); }
  int32_t VoiceLikelihood() const override { return inner_->VoiceLikelihood(); }
  bool VoiceStreamHasVoice() const override { return inner_->VoiceStreamHasVoice(); }
  int32_t LevelEnable(bool enable) override { return inner_->LevelEnable(enable); }
  bool LevelEnabled() const override { return inner_->LevelEnabled(); }
  // Not const, unlike the neighbouring getters, because the signature must match the base class
  // for `override` to compile.
  int32_t LevelRms() override { return inner_->LevelRms(); }
  int32_t StartDebugRecording(const char* fileName) override { return inner_->StartDebugRecording(fileName); }
  int32_t StopDebugRecording() override { return inner_->StopDebugRecording(); }

  // Public so that tests can set up and read the state directly. Writing `routingMode` here
  // bypasses the 0 to 4 check of the setter.
  bool mobileEcho = false;
  bool failMobileEcho = false;
  int32_t routingMode = 3;
  bool comfortNoise = true;

 private:
  std::unique_ptr<AudioProcessing> inner_;
};

}  // namespace vox::testing
