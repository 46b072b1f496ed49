/*
 * Passes the engine's speech-processing calls on to the shared audio processing module, to a
 * single channel for the Rx calls, or to the transmit mixer for typing parameters and stereo
 * swapping. Calls on the module first check that the engine is initialized. Where a call makes
 * several settings it stops at the first failure, and those already made stay in force. Failures
 * are commonly recorded through shared_->SetLastError before -1 is returned. isAecMode_ remembers
 * which echo canceller SetEcStatus last set up, which decides what mode 0 means and what
 * GetEcStatus reports.
 */
#include "engine/voice/voe_audio_processing_impl.h"

#include "engine/device/audio_device.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/channel.h"
#include "engine/voice/shared_data.h"
#include "engine/voice/trace.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

// Builds the trace id from the engine's instance with -1 in place of a channel. It reads shared_,
// so it works only inside members that have it.
#define API_ID VoEId(shared_->instance_id(), -1)

namespace {

// The module's noise-suppression level for a mode; mode 0 keeps the current.
int32_t NsLevelOfMode(int32_t mode, int32_t current) {
  // Several modes share a level: 2 and 5 both give kHigh. Modes without a case, such as 1 and 4,
  // fall to kModerate, so an unknown number is accepted and not refused.
  switch (mode) {
    case 0:
      return current;
    case 2:
    case 5:
      return AudioProcessing::kHigh;
    case 3:
      return AudioProcessing::kLow;
    case 6:
      return AudioProcessing::kVeryHigh;
    default:
      return AudioProcessing::kModerate;
  }
}

// The module's gain-control mode for a mode; mode 0 keeps the current.
int32_t AgcModeOfMode(int32_t mode, int32_t current) {
  // Modes 3 and 4 choose the digital variants. The others, unknown numbers included, give
  // kAdaptiveAnalog.
  switch (mode) {
    case 0:
      return current;
    case 3:
      return AudioProcessing::kAdaptiveDigital;
    case 4:
      return AudioProcessing::kFixedDigital;
    default:
      return AudioProcessing::kAdaptiveAnalog;
  }
}

}  // namespace

// The cast holds only for an engine that really is a VoiceEngineImpl. The returned interface is
// the engine object itself, with one more reference that the caller has to give back.
VoEAudioProcessing* VoEAudioProcessing::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  VoiceEngineImpl* engine = static_cast<VoiceEngineImpl*>(voiceEngine);
  engine->AddRef();
  return engine;
}

int32_t VoEAudioProcessingImpl::SetNsStatus(bool enable, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetNsStatus(enable=%d, mode=%d)", enable, mode);
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  // For mode 0 the present level is read and written back, so one path serves both cases. The
  // level is set before the switch below, so suppression does not start with an old level.
  if (apm->NoiseSetLevel(NsLevelOfMode(mode, apm->NoiseLevel())) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetNsStatus() failed to set Ns mode");
    return -1;
  }
  if (apm->NoiseEnable(enable) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetNsStatus() failed to set Ns state");
    return -1;
  }
  return 0;
}

int32_t VoEAudioProcessingImpl::GetNsStatus(bool& enabled, int32_t& mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetNsStatus(enabled=?, mode=?)");
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  enabled = apm->NoiseEnabled();
  // The mode is worked out from the module's level and need not be the number that was set: modes
  // 2 and 5 both set kHigh and so read back as the same value.
  mode = 3 + apm->NoiseLevel();
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetNsStatus() => enabled=% d, mode=%d", enabled, mode);
  return 0;
}

int32_t VoEAudioProcessingImpl::SetAgcStatus(bool enable, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetAgcStatus(enable=%d, mode=%d)", enable, mode);
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  // Mode 0 is resolved to the present mode here, because the device step further down has to know
  // which mode is really in use.
  const int32_t agcMode = AgcModeOfMode(mode, apm->GainMode());
  if (apm->GainSetMode(agcMode) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetAgcStatus() failed to set Agc mode");
    return -1;
  }
  if (apm->GainEnable(enable) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetAgcStatus() failed to set Agc state");
    return -1;
  }
  // The device's own flag follows for the adaptive modes, so that manual
  // changes of the microphone level keep reaching the gain control.
  if (agcMode != AudioProcessing::kFixedDigital && shared_->audio_device()->SetAGC(enable) != 0) {
    shared_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceWarning, "SetAgcStatus() failed to set Agc mode");
  }
  return 0;
}

int32_t VoEAudioProcessingImpl::GetAgcStatus(bool& enabled, int32_t& mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetAgcStatus(enabled=?, mode=?)");
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  enabled = apm->GainEnabled();
  // As with noise suppression, the number comes from the module's own mode: modes 1 and 2 both set
  // kAdaptiveAnalog and read back alike.
  mode = 2 + apm->GainMode();
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetAgcStatus() => enabled=%d, mode=%d", enabled, mode);
  return 0;
}

int32_t VoEAudioProcessingImpl::SetAgcConfig(const AgcConfig& config) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetAgcConfig()");
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  // The three values are applied in turn with no way back: if the compression gain is refused, the
  // new target level stays and the limiter is not touched.
  if (apm->GainSetTargetLevelDbfs(config.targetLeveldBOv) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError,
                          "SetAgcConfig() failed to set target peak |level| (or envelope) of the Agc");
    return -1;
  }
  if (apm->GainSetCompressionGainDb(config.digitalCompressionGaindB) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError,
                          "SetAgcConfig() failed to set the range in |gain| the digital compression stage may apply");
    return -1;
  }
  if (apm->GainEnableLimiter(config.limiterEnable) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetAgcConfig() failed to set hard limiter to the signal");
    return -1;
  }
  return 0;
}

int32_t VoEAudioProcessingImpl::GetAgcConfig(AgcConfig& config) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetAgcConfig(config=?)");
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  // The module's values are narrowed to the 16-bit fields of AgcConfig.
  config.targetLeveldBOv = static_cast<uint16_t>(apm->GainTargetLevelDbfs());
  config.digitalCompressionGaindB = static_cast<uint16_t>(apm->GainCompressionGainDb());
  config.limiterEnable = apm->GainLimiterEnabled();
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID,
               "GetAgcConfig() => targetLeveldBOv=%u, digitalCompressionGaindB=%u, limiterEnable=%d",
               config.targetLeveldBOv, config.digitalCompressionGaindB, config.limiterEnable);
  return 0;
}

int32_t VoEAudioProcessingImpl::SetEcStatus(bool enable, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetEcStatus(enable=%d, mode=%d)", enable, mode);
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  // Modes 1 to 3 name the AEC and mode 4 the AECM. Mode 0 keeps the kind chosen last, so
  // SetEcStatus(false, 0) after mode 4 switches off the AECM.
  if (mode == 1 || mode == 2 || mode == 3 || (mode == 0 && isAecMode_)) {
    // The two cancellers are not to run together, so enabling one first disables the other. The
    // warning is recorded although the call goes on and may succeed. When disabling, the other
    // canceller is left as it is.
    if (enable && apm->MobileEchoEnabled()) {
      shared_->SetLastError(VE_APM_ERROR, kTraceWarning, "SetEcStatus() disable AECM before enabling AEC");
      if (apm->MobileEchoEnable(false) != 0) {
        shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetEcStatus() failed to disable AECM");
        return -1;
      }
    }
    if (apm->EchoEnable(enable) != 0) {
      shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetEcStatus() failed to set AEC state");
      return -1;
    }
    // The level is set whether the canceller is being switched on or off. Mode 2 alone asks for
    // high suppression, so a later call with mode 0 brings the level back to moderate.
    if (mode == 2) {
      if (apm->EchoSetSuppressionLevel(AudioProcessing::kHighSuppression) != 0) {
        shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetEcStatus() failed to set aggressiveness to high");
        return -1;
      }
    } else if (apm->EchoSetSuppressionLevel(AudioProcessing::kModerateSuppression) != 0) {
      shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetEcStatus() failed to set aggressiveness to moderate");
      return -1;
    }
    // Changed only once every step has worked, so after a failure mode 0 still refers to the
    // earlier kind.
    isAecMode_ = true;
    return 0;
  }
  if (mode == 4 || (mode == 0 && !isAecMode_)) {
    // The mirror image of the AEC branch: a running AEC is stopped before the AECM starts.
    if (enable && apm->EchoEnabled()) {
      shared_->SetLastError(VE_APM_ERROR, kTraceWarning, "SetEcStatus() disable AEC before enabling AECM");
      if (apm->EchoEnable(false) != 0) {
        shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetEcStatus() failed to disable AEC");
        return -1;
      }
    }
    if (apm->MobileEchoEnable(enable) != 0) {
      shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetEcStatus() failed to set AECM state");
      return -1;
    }
    isAecMode_ = false;
    return 0;
  }
  // Reached for numbers outside 0 to 4, because mode 0 satisfies one of the two branches above
  // whatever isAecMode_ holds. Nothing has been changed at this point.
  shared_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "SetEcStatus() invalid EC mode");
  return -1;
}

int32_t VoEAudioProcessingImpl::GetEcStatus(bool& enabled, int32_t& mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetEcStatus()");
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  if (isAecMode_) {
    // Modes 1, 2 and 3 all read back as 3, since only the kind of canceller is remembered. The
    // enabled state is asked from the module and not stored here.
    mode = 3;
    enabled = apm->EchoEnabled();
  } else {
    mode = 4;
    enabled = apm->MobileEchoEnabled();
  }
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetEcStatus() => enabled=%i, mode=%i", enabled, mode);
  return 0;
}

// Fails for either argument value; on an initialized engine the last error says why.
int32_t VoEAudioProcessingImpl::EnableDriftCompensation(bool) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "vox::VoEAudioProcessingImpl::EnableDriftCompensation");
  if (!CheckInitialized(shared_)) return -1;
  shared_->SetLastError(VE_APM_ERROR, kTraceWarning, "Drift compensation is not supported on this platform.");
  return -1;
}

bool VoEAudioProcessingImpl::DriftCompensationEnabled() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "vox::VoEAudioProcessingImpl::DriftCompensationEnabled");
  // False can mean that compensation is off or that the engine is not initialized.
  if (!CheckInitialized(shared_)) return false;
  return shared_->audio_processing()->EchoDriftCompensationEnabled();
}

void VoEAudioProcessingImpl::SetDelayOffsetMs(int32_t offset) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetDelayOffsetMs(offset = %d)", offset);
  // There is no return value, so on an engine that is not initialized the offset is dropped and
  // the caller gets no sign of it from this call.
  if (!CheckInitialized(shared_)) return;
  shared_->audio_processing()->set_delay_offset_ms(offset);
}

int32_t VoEAudioProcessingImpl::DelayOffsetMs() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "DelayOffsetMs()");
  // Here -1 stands for an engine that is not initialized; otherwise the module's offset is
  // returned as it is.
  if (!CheckInitialized(shared_)) return -1;
  return shared_->audio_processing()->delay_offset_ms();
}

int32_t VoEAudioProcessingImpl::SetAECMMode(int32_t mode, bool enableCNG) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetAECMMode(mode = %d)", mode);
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  // Routing modes run from 0 to 4, and anything outside becomes 0: a mode of 7 or -2 is applied as
  // 0 and not refused.
  const int32_t routingMode = (mode >= 1 && mode <= 4) ? mode : 0;
  if (apm->MobileEchoSetRoutingMode(routingMode) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetAECMMode() failed to set AECM routing mode");
    return -1;
  }
  // The routing mode is already in force here and stays so if the comfort noise setting fails.
  if (apm->MobileEchoEnableComfortNoise(enableCNG) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetAECMMode() failed to set comfort noise state for AECM");
    return -1;
  }
  return 0;
}

int32_t VoEAudioProcessingImpl::GetAECMMode(int32_t& mode, bool& enabledCNG) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetAECMMode(mode=?)");
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  const int32_t routingMode = apm->MobileEchoRoutingMode();
  // The same range is applied on reading, so a caller gets a number from 0 to 4 even if the module
  // reports something else.
  mode = (routingMode >= 0 && routingMode <= 4) ? routingMode : 0;
  enabledCNG = apm->MobileEchoComfortNoiseEnabled();
  return 0;
}

int32_t VoEAudioProcessingImpl::EnableHighPassFilter(bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "EnableHighPassFilter(%d)", enable);
  if (!CheckInitialized(shared_)) return -1;
  if (shared_->audio_processing()->HighPassEnable(enable) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "HighPassFilter::Enable() failed.");
    return -1;
  }
  return 0;
}

bool VoEAudioProcessingImpl::IsHighPassFilterEnabled() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "IsHighPassFilterEnabled()");
  // False is also the answer of an engine that is not initialized, so it does not prove that the
  // filter was switched off.
  if (!CheckInitialized(shared_)) return false;
  return shared_->audio_processing()->HighPassEnabled();
}

int32_t VoEAudioProcessingImpl::SetRxNsStatus(int32_t channel, bool enable, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetRxNsStatus(channel=%d, enable=%d, mode=%d)", channel, enable,
               mode);
  // The Rx calls concern one channel and not the shared module. CallOnChannel gets the channel
  // number, a name for the call and the work to do. The lambda captures this method's parameters
  // by reference, so it has to run before the method returns.
  return CallOnChannel(shared_, channel, "SetRxNsStatus", [&](Channel& ch) { return ch.SetRxNsStatus(enable, mode); });
}

int32_t VoEAudioProcessingImpl::GetRxNsStatus(int32_t channel, bool& enabled, int32_t& mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRxNsStatus(channel=%d, enable=?, mode=?)", channel);
  // The channel writes straight into the caller's variables through the captured references;
  // nothing is copied or converted here, unlike in GetNsStatus.
  return CallOnChannel(shared_, channel, "GetRxNsStatus",
                       [&](Channel& ch) { return ch.GetRxNsStatus(enabled, mode); });
}

int32_t VoEAudioProcessingImpl::SetRxAgcStatus(int32_t channel, bool enable, int32_t mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetRxAgcStatus(channel=%d, enable=%d, mode=%d)", channel, enable,
               mode);
  return CallOnChannel(shared_, channel, "SetRxAgcStatus",
                       [&](Channel& ch) { return ch.SetRxAgcStatus(enable, mode); });
}

int32_t VoEAudioProcessingImpl::GetRxAgcStatus(int32_t channel, bool& enabled, int32_t& mode) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRxAgcStatus(channel=%d, enable=?, mode=?)", channel);
  return CallOnChannel(shared_, channel, "GetRxAgcStatus",
                       [&](Channel& ch) { return ch.GetRxAgcStatus(enabled, mode); });
}

int32_t VoEAudioProcessingImpl::SetRxAgcConfig(int32_t channel, const AgcConfig& config) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetRxAgcConfig(channel=%d)", channel);
  // The configuration is handed to the channel whole, where SetAgcConfig applies it field by field
  // to the shared module.
  return CallOnChannel(shared_, channel, "SetRxAgcConfig", [&](Channel& ch) { return ch.SetRxAgcConfig(config); });
}

int32_t VoEAudioProcessingImpl::GetRxAgcConfig(int32_t channel, AgcConfig& config) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetRxAgcConfig(channel=%d)", channel);
  return CallOnChannel(shared_, channel, "GetRxAgcConfig", [&](Channel& ch) { return ch.GetRxAgcConfig(config); });
}

int32_t VoEAudioProcessingImpl::RegisterRxVadObserver(int32_t channel, RxVadObserver& observer) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "RegisterRxVadObserver(channel=%d)", channel);
  // The observer is passed on by reference and no copy is made here. DeRegisterRxVadObserver is
  // the call that undoes this for the same channel.
  return CallOnChannel(shared_, channel, "RegisterRxVadObserver",
                       [&](Channel& ch) { return ch.RegisterRxVadObserver(observer); });
}

int32_t VoEAudioProcessingImpl::DeRegisterRxVadObserver(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "DeRegisterRxVadObserver(channel=%d)", channel);
  return CallOnChannel(shared_, channel, "DeRegisterRxVadObserver",
                       [&](Channel& ch) { return ch.DeRegisterRxVadObserver(); });
}

int32_t VoEAudioProcessingImpl::VoiceActivityIndicator(int32_t channel) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "VoiceActivityIndicator(channel=%d)", channel);
  // The channel's own decision is the return value, so a caller must allow for a failure code
  // coming back the same way.
  return CallOnChannel(shared_, channel, "VoiceActivityIndicator", [](Channel& ch) { return ch.RxVadDecision(); });
}

int32_t VoEAudioProcessingImpl::SetEcMetricsStatus(bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetEcMetricsStatus(enable=%d)", enable);
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  // Metrics and delay logging are switched as a pair. If the first call fails the second is not
  // made; if only the second fails the two differ, and GetEcMetricsStatus reports that.
  if (apm->EchoEnableMetrics(enable) != 0 || apm->EchoEnableDelayLogging(enable) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError, "SetEcMetricsStatus() unable to set EC metrics mode");
    return -1;
  }
  return 0;
}

int32_t VoEAudioProcessingImpl::GetEcMetricsStatus(bool& enabled) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetEcMetricsStatus(enabled=?)");
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  const bool metrics = apm->EchoMetricsEnabled();
  // One flag can stand for both settings only while they agree. When they differ the call fails
  // and the caller's variable is left unchanged.
  if (metrics != apm->EchoDelayLoggingEnabled()) {
    shared_->SetLastError(VE_APM_ERROR, kTraceError,
                          "GetEcMetricsStatus() delay logging and echo mode are not the same");
    return -1;
  }
  enabled = metrics;
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetEcMetricsStatus() => enabled=%d", enabled);
  return 0;
}

int32_t VoEAudioProcessingImpl::GetEchoMetrics(int32_t& ERL, int32_t& ERLE, int32_t& RERL, int32_t& A_NLP) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetEchoMetrics(ERL=?, ERLE=?, RERL=?, A_NLP=?)");
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  // This asks for the AEC, so the call also fails while only the AECM is running.
  if (!apm->EchoEnabled()) {
    shared_->SetLastError(VE_APM_ERROR, kTraceWarning, "GetEchoMetrics() AudioProcessingModule AEC is not enabled");
    return -1;
  }
  // The values are collected in locals first, so the caller's four variables keep their contents
  // if the module fails.
  int32_t erl = 0, erle = 0, rerl = 0, aNlp = 0;
  if (apm->EchoGetMetrics(erl, erle, rerl, aNlp) != 0) {
    // This failure goes to the trace and the return value, without a new last error.
    Trace::Write(kTraceError, kTraceVoice, API_ID, "GetEchoMetrics(), AudioProcessingModule metrics error");
    return -1;
  }
  ERL = erl;
  ERLE = erle;
  RERL = rerl;
  A_NLP = aNlp;
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetEchoMetrics() => ERL=%d, ERLE=%d, RERL=%d, A_NLP=%d", ERL,
               ERLE, RERL, A_NLP);
  return 0;
}

int32_t VoEAudioProcessingImpl::GetEcDelayMetrics(int32_t& delayMedian, int32_t& delayStd) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetEcDelayMetrics(median=?, std=?)");
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  // The delay figures come from the AEC as well, so it must be enabled here just as for
  // GetEchoMetrics.
  if (!apm->EchoEnabled()) {
    shared_->SetLastError(VE_APM_ERROR, kTraceWarning, "GetEcDelayMetrics() AudioProcessingModule AEC is not enabled");
    return -1;
  }
  // Both figures reach the caller together or not at all.
  int32_t median = 0, std = 0;
  if (apm->EchoGetDelayMetrics(median, std) != 0) {
    Trace::Write(kTraceError, kTraceVoice, API_ID, "GetEcDelayMetrics(), AudioProcessingModule delay-logging error");
    return -1;
  }
  delayMedian = median;
  delayStd = std;
  Trace::Write(kTraceStateInfo, kTraceVoice, API_ID, "GetEcDelayMetrics() => delay_median=%d, delay_std=%d",
               delayMedian, delayStd);
  return 0;
}

int32_t VoEAudioProcessingImpl::StartDebugRecording(const char* fileNameUTF8) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StartDebugRecording()");
  if (!CheckInitialized(shared_)) return -1;
  // The file name is passed on unchecked and the module's result is returned unchanged. A failure
  // in the module sets no last error here.
  return shared_->audio_processing()->StartDebugRecording(fileNameUTF8);
}

int32_t VoEAudioProcessingImpl::StopDebugRecording() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "StopDebugRecording()");
  if (!CheckInitialized(shared_)) return -1;
  // As when starting, the caller sees the module's own result.
  return shared_->audio_processing()->StopDebugRecording();
}

int32_t VoEAudioProcessingImpl::SetTypingDetectionStatus(bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetTypingDetectionStatus()");
  if (!CheckInitialized(shared_)) return -1;
  AudioProcessing* apm = shared_->audio_processing();
  // Typing detection rests on the module's voice detection, so this switch turns that on or off
  // for the whole engine.
  if (apm->VoiceEnable(enable) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceWarning, "SetTypingDetectionStatus() failed to set VAD state");
    return -1;
  }
  // The likelihood is set when disabling too. If it fails, the new on or off state from the call
  // before it remains.
  if (apm->VoiceSetLikelihood(AudioProcessing::kVeryLowLikelihood) != 0) {
    shared_->SetLastError(VE_APM_ERROR, kTraceWarning,
                          "SetTypingDetectionStatus() failed to set VAD likelihood to low");
    return -1;
  }
  return 0;
}

int32_t VoEAudioProcessingImpl::GetTypingDetectionStatus(bool& enabled) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "GetTypingDetectionStatus()");
  if (!CheckInitialized(shared_)) return -1;
  // Reads the same voice detection switch that SetTypingDetectionStatus sets; no separate typing
  // flag is kept here.
  enabled = shared_->audio_processing()->VoiceEnabled();
  return 0;
}

int32_t VoEAudioProcessingImpl::TimeSinceLastTyping(int32_t& seconds) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "TimeSinceLastTyping()");
  if (!CheckInitialized(shared_)) return -1;
  // The time is given only while voice detection is on. Otherwise the call fails and seconds is
  // left unchanged.
  if (!shared_->audio_processing()->VoiceEnabled()) {
    shared_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, "SetTypingDetectionStatus is not enabled");
    return -1;
  }
  shared_->transmit_mixer()->TimeSinceLastTyping(seconds);
  return 0;
}

int32_t VoEAudioProcessingImpl::SetTypingDetectionParameters(int32_t timeWindow, int32_t costPerTyping,
                                                             int32_t reportingThreshold, int32_t penaltyDecay,
                                                             int32_t typeEventDelay) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "SetTypingDetectionParameters()");
  // The mixer's presence is tested in place of initialization, so the parameters can be set as
  // soon as a mixer exists. Without one the call returns -1 and sets no last error here.
  if (!shared_->transmit_mixer()) return -1;
  return shared_->transmit_mixer()->SetTypingDetectionParameters(timeWindow, costPerTyping, reportingThreshold,
                                                                 penaltyDecay, typeEventDelay);
}

void VoEAudioProcessingImpl::EnableStereoChannelSwapping(bool enable) {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "EnableStereoChannelSwapping(enable=%d)", enable);
  // Without a mixer the request is dropped and not remembered, so it has to be repeated once a
  // mixer exists.
  if (shared_->transmit_mixer()) shared_->transmit_mixer()->EnableStereoChannelSwapping(enable);
}

bool VoEAudioProcessingImpl::IsStereoChannelSwappingEnabled() {
  Trace::Write(kTraceApiCall, kTraceVoice, API_ID, "vox::VoEAudioProcessingImpl::IsStereoChannelSwappingEnabled");
  // The mixer is tested first, so a missing one gives false and is not called.
  return shared_->transmit_mixer() && shared_->transmit_mixer()->IsStereoChannelSwappingEnabled();
}

}  // namespace vox
