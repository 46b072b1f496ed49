/*
 * Lets a host process audio blocks and stand in for the audio device. Processing objects are
 * routed by type to a channel, the output mixer or the transmit mixer. Pushed recording is cut
 * into 10 ms blocks that go through the transmit mixer one after another, and pulled playout is
 * mixed on demand by the output mixer. The two directions share the playout delay: a pull stores
 * it on the engine and a later push adds it to its own delay. External recording or playout has to
 * be enabled, while the device is idle in that direction, before data can be pushed or pulled.
 */
#include "engine/voice/voe_external_media.h"

#include <algorithm>
#include <cstring>

#include "engine/device/audio_device.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/trace.h"
#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

namespace {

// Each accepted rate divides evenly by 100, giving 10 ms blocks of 160, 320, 440 and 480 samples.
// The third rate is 44000, so a host with 44100 Hz audio is refused and has to resample first.
bool ExternalMediaRate(int32_t hz) { return hz == 16000 || hz == 32000 || hz == 44000 || hz == 48000; }

// One object per GetInterface: it holds its own engine reference and goes
// with the Release that drops it.
class VoEExternalMediaImpl final : public VoEExternalMedia {
 public:
  explicit VoEExternalMediaImpl(VoiceEngineImpl* engine) : engine_(engine) { engine_->AddRef(); }

  int32_t Release() override {
    // The engine reference goes first and its count is kept in a local, because no member may be
    // read after the object deletes itself.
    const int32_t left = engine_->Release();
    delete this;
    return left;
  }

  int32_t RegisterExternalMediaProcessing(int32_t channel, int32_t type, VoEMediaProcess& processObject) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(),
                 "RegisterExternalMediaProcessing(channel=%d, type=%d, processObject=0x%x)", channel, type,
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(&processObject)));
    // The mixer branches below use the engine directly, so the check stands ahead of the switch
    // and covers them too.
    if (!CheckInitialized(engine_)) return -1;
    switch (type) {
      case kPlaybackPerChannel:
      case kRecordingPerChannel:
        return CallOnChannel(engine_, channel, "RegisterExternalMediaProcessing",
                             [&](Channel& ch) { return ch.RegisterExternalMediaProcessing(type, processObject); });
      case kPlaybackAllChannelsMixed:
        return engine_->output_mixer()->RegisterExternalMediaProcessing(processObject);
      case kRecordingAllChannelsMixed:
      case kRecordingPreprocessing:
        // Two types share this branch, so the type goes along to tell the transmit mixer which of
        // its two places is meant. The output mixer call above needs no type.
        return engine_->transmit_mixer()->RegisterExternalMediaProcessing(&processObject, type);
      default:
        // An unknown type gives -1 without setting the engine's last error.
        return -1;
    }
  }

  int32_t DeRegisterExternalMediaProcessing(int32_t channel, int32_t type) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "DeRegisterExternalMediaProcessing(channel=%d)", channel);
    if (!CheckInitialized(engine_)) return -1;
    // The routing has to match RegisterExternalMediaProcessing type for type, or an object would
    // be removed from a different place than it was added to.
    switch (type) {
      case kPlaybackPerChannel:
      case kRecordingPerChannel:
        return CallOnChannel(engine_, channel, "DeRegisterExternalMediaProcessing",
                             [&](Channel& ch) { return ch.DeRegisterExternalMediaProcessing(type); });
      case kPlaybackAllChannelsMixed:
        return engine_->output_mixer()->DeRegisterExternalMediaProcessing();
      case kRecordingAllChannelsMixed:
      case kRecordingPreprocessing:
        return engine_->transmit_mixer()->DeRegisterExternalMediaProcessing(type);
      default:
        return -1;
    }
  }

  int32_t SetExternalRecordingStatus(bool enable) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "SetExternalRecordingStatus(enable=%d)", enable);
    if (!CheckInitialized(engine_)) return -1;
    // The source of recorded audio can't change while the device records, so the host has to stop
    // the recording first. The flag stays as it was when the call is refused.
    if (engine_->audio_device()->Recording()) {
      engine_->SetLastError(VE_ALREADY_SENDING, kTraceError,
                            "SetExternalRecordingStatus() cannot set state while sending");
      return -1;
    }
    engine_->set_ext_recording(enable);
    return 0;
  }

  int32_t SetExternalPlayoutStatus(bool enable) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "SetExternalPlayoutStatus(enable=%d)", enable);
    if (!CheckInitialized(engine_)) return -1;
    // The same rule for playout: the device must not be playing when the flag changes, in either
    // direction.
    if (engine_->audio_device()->Playing()) {
      engine_->SetLastError(VE_ALREADY_SENDING, kTraceError,
                            "SetExternalPlayoutStatus() cannot set state while playing");
      return -1;
    }
    engine_->set_ext_playout(enable);
    return 0;
  }

  int32_t ExternalRecordingInsertData(const int16_t* speechData10ms, int32_t lengthSamples, int32_t samplingFreqHz,
                                      int32_t current_delay_ms) override {
    Trace::Write(kTraceStream, kTraceVoice, ApiId(),
                 "ExternalRecordingInsertData(speechData10ms=0x%x, lengthSamples=%u, samplingFreqHz=%d, "
                 "current_delay_ms=%d)",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(speechData10ms)),
                 static_cast<unsigned>(lengthSamples), samplingFreqHz, current_delay_ms);
    if (!CheckInitialized(engine_)) return -1;
    if (!engine_->ext_recording()) {
      engine_->SetLastError(VE_INVALID_OPERATION, kTraceError,
                            "ExternalRecordingInsertData() external recording is not enabled");
      return -1;
    }
    // Without a sending channel the audio would have no receiver, so the call is turned down
    // before the buffer is looked at.
    if (engine_->NumOfSendingChannels() == 0) {
      engine_->SetLastError(VE_ALREADY_SENDING, kTraceError, "ExternalRecordingInsertData() no channel is sending");
      return -1;
    }
    if (!ExternalMediaRate(samplingFreqHz)) {
      engine_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "ExternalRecordingInsertData() invalid sample rate");
      return -1;
    }
    const int32_t blockSize = samplingFreqHz / 100;
    // Null, empty and partial input is refused as a whole. At 16000 Hz a block has 160 samples, so
    // 480 samples are three blocks while 500 leave a remainder of 20 and are rejected.
    if (!speechData10ms || lengthSamples <= 0 || lengthSamples % blockSize != 0) {
      engine_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "ExternalRecordingInsertData() invalid buffer size");
      return -1;
    }
    if (current_delay_ms < 0) {
      engine_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "ExternalRecordingInsertData() invalid delay");
      return -1;
    }
    const int32_t blocks = lengthSamples / blockSize;
    TransmitMixer* transmit = engine_->transmit_mixer();
    AudioDeviceModule* adm = engine_->audio_device();
    for (int32_t i = 0; i < blocks; ++i) {
      int32_t totalDelayMs = 0;
      if (engine_->ext_playout()) {
        // Each block of one push lies 10 ms later than the one before, so its delay shrinks by 10
        // ms and stops at zero. With a stored playout delay of 50 and a current delay of 20, the
        // blocks get 70, 60, 50 and so on; from the eighth block on the value is 0.
        totalDelayMs = std::max<int32_t>(0, engine_->ext_playout_delay_ms() + current_delay_ms - 10 * i);
      } else {
        uint16_t playoutDelay = 0;
        // A failed read is a warning and not the end of the push: the last delay read, or 0 if
        // none ever succeeded, is used in its place.
        if (adm->PlayoutDelay(playoutDelay) == 0) {
          devicePlayoutDelayMs_ = playoutDelay;
        } else {
          engine_->SetLastError(VE_AUDIO_DEVICE_MODULE_ERROR, kTraceWarning,
                                "PlayoutDelay() unable to get the playout delay");
        }
        totalDelayMs = devicePlayoutDelayMs_ + current_delay_ms;
      }
      // The device path carries the delay in 16 bits.
      totalDelayMs = std::min<int32_t>(totalDelayMs, 0xFFFF);
      // The pointer moves on by whole blocks and the audio is passed as one channel. The narrowing
      // of the delay to 16 bits loses nothing because it was capped at 65535 just above.
      transmit->PrepareDemux(speechData10ms + static_cast<size_t>(i) * static_cast<size_t>(blockSize),
                             static_cast<uint32_t>(blockSize), 1, static_cast<uint32_t>(samplingFreqHz),
                             static_cast<uint16_t>(totalDelayMs), 0, 0);
      // The steps work on the block just prepared, so the three calls have to stay in this order
      // and finish before the next block is loaded.
      transmit->DemuxAndMix();
      transmit->EncodeAndSend();
    }
    return 0;
  }

  int32_t ExternalPlayoutGetData(int16_t* speechData10ms, int32_t samplingFreqHz, int32_t current_delay_ms,
                                 int32_t& lengthSamples) override {
    Trace::Write(kTraceStream, kTraceVoice, ApiId(),
                 "ExternalPlayoutGetData(speechData10ms=0x%x, samplingFreqHz=%d,  current_delay_ms=%d)",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(speechData10ms)), samplingFreqHz,
                 current_delay_ms);
    if (!CheckInitialized(engine_)) return -1;
    if (!engine_->ext_playout()) {
      engine_->SetLastError(VE_INVALID_OPERATION, kTraceError,
                            "ExternalPlayoutGetData() external playout is not enabled");
      return -1;
    }
    if (!ExternalMediaRate(samplingFreqHz)) {
      engine_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "ExternalPlayoutGetData() invalid sample rate");
      return -1;
    }
    if (current_delay_ms < 0) {
      engine_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "ExternalPlayoutGetData() invalid delay)");
      return -1;
    }
    if (!speechData10ms) {
      engine_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "ExternalPlayoutGetData() invalid buffer");
      return -1;
    }
    // The frame is filled by the last of the three mixer calls: the channels are mixed, the
    // combined signal is processed, and the result is fetched in mono at the host's rate. Each
    // pull runs the mixer once.
    AudioFrame frame;
    OutputMixer* mixer = engine_->output_mixer();
    mixer->MixActiveChannels();
    mixer->DoOperationsOnCombinedSignal();
    mixer->GetMixedAudio(samplingFreqHz, 1, frame);
    // The copy length comes from the frame, not from the caller. At 48000 Hz, 10 ms is 480 samples
    // or 960 bytes, which is the room the interface asks for.
    std::memcpy(speechData10ms, frame.data, sizeof(int16_t) * static_cast<size_t>(frame.samplesPerChannel));
    lengthSamples = frame.samplesPerChannel;
    // Kept for ExternalRecordingInsertData, which adds it to the recording delay while external
    // playout is on. A refused pull leaves the former value in place.
    engine_->set_ext_playout_delay_ms(current_delay_ms);
    return 0;
  }

 private:
  ~VoEExternalMediaImpl() override = default;
  int32_t ApiId() const { return VoEId(engine_->instance_id(), -1); }

  // Valid until Release through the reference taken in the constructor.
  VoiceEngineImpl* engine_;
  // The device's playout delay as last read, used when a read fails.
  int32_t devicePlayoutDelayMs_ = 0;
};

}  // namespace

VoEExternalMedia* VoEExternalMedia::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  // The cast is unchecked, so the engine passed in must be a VoiceEngineImpl.
  return new VoEExternalMediaImpl(static_cast<VoiceEngineImpl*>(voiceEngine));
}

}  // namespace vox
