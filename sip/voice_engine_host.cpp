/*
 * Puts the voice engine's separate interfaces behind one host object for the call wrappers. Create
 * makes the engine, fetches the interfaces and initialises the base; Destroy gives them back, the
 * base last. In between, most methods only forward to one interface and return -1 if it is
 * missing, so callers see a missing interface as an ordinary failure. Device choice and speaker
 * volume do more: they keep the caller's value in the host and convert it for the engine. The
 * session count, the device mapper and the trace callback are shared by all hosts in the process.
 */
#include "sip/voice_engine_host.h"

#include <plat/user.h>
#include "sip/sip_text.h"

#include <atomic>
#include <cstring>

#include "core/log.h"
#include "core/msgloop.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/voe_audio_processing_impl.h"
#include "engine/voice/voe_codec_impl.h"
#include "engine/voice/voe_dtmf_impl.h"
#include "engine/voice/voe_encryption.h"
#include "engine/voice/voe_external_media.h"
#include "engine/voice/voe_file.h"
#include "engine/voice/voe_hardware_impl.h"
#include "engine/voice/voe_network.h"
#include "engine/voice/voe_rtp_rtcp.h"
#include "engine/voice/voe_video_sync.h"
#include "engine/voice/voe_volume_control_impl.h"
#include "engine/voice/voice_engine.h"
#include "sip/wave_endpoint_map.h"

namespace {

// Any value other than zero limits the engine trace to two levels, which keeps the log quiet
// during calls.
std::atomic<int32_t> g_activeSessions{0};
int32_t DefaultMapper(bool capture, int32_t waveIndex) {
  return capture ? WaveInToEndpointIndex(waveIndex) : WaveOutToEndpointIndex(waveIndex);
}
// Setting null through SIPSetEndpointMapper brings the default mapper back.
std::atomic<SIPEndpointMapper> g_mapper{DefaultMapper};

// Engine trace lines reach the log as data; during calls only errors do.
class VOICEENGINE_TraceCallback final : public vox::TraceCallback {
 public:
  void Print(int32_t level, const char* message, int32_t) override {
    // With no session running each line is logged; with one or more only levels 4 and 8 pass.
    if (g_activeSessions.load() == 0 || level == 4 || level == 8) LogPost(LogGlobal(), "VE - %s", message);
  }
};
// Has static lifetime because the engine is handed its address.
VOICEENGINE_TraceCallback g_traceCallback;

vox::CodecInst ToEngine(const SIPCodecInst& c) {
  vox::CodecInst e{};
  e.pltype = c.pltype;
  std::memcpy(e.plname, c.plname, sizeof e.plname);
  // Ends the name even if it fills the whole array; its last character is then lost.
  e.plname[sizeof e.plname - 1] = 0;
  e.plfreq = c.plfreq;
  e.pacsize = c.pacsize;
  e.channels = c.channels;
  e.rate = c.rate;
  return e;
}


template <class I>
void ReleaseInterface(I*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

int32_t SIPActiveMediaSessions() { return g_activeSessions.load(); }
// Takes a signed change: positive when sessions start, negative when they end. Each start needs
// its matching end, or the trace stays limited.
void SIPAddActiveMediaSession(int32_t delta) { g_activeSessions += delta; }
void SIPSetEndpointMapper(SIPEndpointMapper mapper) { g_mapper = mapper ? mapper : DefaultMapper; }

// Returns the host it was given even if no engine could be made, so success shows in the engine
// pointer, not in the return value. An existing engine is kept, but gain, volume, channel and
// device choices are reset first.
VoiceEngineHost* VoiceEngineHost::Create(VoiceEngineHost* host, const char* audioLayer) {
  host->outputGain = 1.0f;
  host->speakerVolume = host->channel = host->recordingDevice = host->playoutDevice = -1;
  if (host->engine) return host;
  host->engine = vox::VoiceEngine::Create();
  if (!host->engine) return host;
  vox::VoiceEngine::SetTraceFilter(13);
  vox::VoiceEngine::SetTraceCallback(&g_traceCallback);
  vox::VoiceEngine::SetTraceFilter(0);
  host->externalMedia = vox::VoEExternalMedia::GetInterface(host->engine);
  host->volumeControl = vox::VoEVolumeControl::GetInterface(host->engine);
  host->encryption = vox::VoEEncryption::GetInterface(host->engine);
  host->videoSync = vox::VoEVideoSync::GetInterface(host->engine);
  host->network = vox::VoENetwork::GetInterface(host->engine);
  host->file = vox::VoEFile::GetInterface(host->engine);
  host->audioProcessing = vox::VoEAudioProcessing::GetInterface(host->engine);
  host->dtmf = vox::VoEDtmf::GetInterface(host->engine);
  host->codec = vox::VoECodec::GetInterface(host->engine);
  host->hardware = vox::VoEHardware::GetInterface(host->engine);
  // The audio layer is chosen before Init below. Names are compared without regard to case; null
  // or an unknown name leaves the engine's default.
  if (host->hardware) {
    const char* layer = audioLayer ? audioLayer : "";
    if (SIPEqualsNoCase(layer, "wave")) {
      host->hardware->SetAudioDeviceLayer(1);
      LogPost(LogGlobal(), "VOICEENGINE: Audio Layer: WAVE");
    } else if (SIPEqualsNoCase(layer, "core")) {
      // SelectDevice tests for this same layer number when it decides whether to convert a device
      // index.
      host->hardware->SetAudioDeviceLayer(2);
      LogPost(LogGlobal(), "VOICEENGINE: Audio Layer: WINDOWS CORE");
    } else {
      LogPost(LogGlobal(), "VOICEENGINE: Audio Layer: DEFAULT");
    }
  }
  host->rtpRtcp = vox::VoERTP_RTCP::GetInterface(host->engine);
  host->base = vox::VoEBase::GetInterface(host->engine);
  host->base->Init(nullptr);
  // A failed start is only logged; the host still goes back to the caller with its interfaces set.
  if (int32_t error = host->base->LastError(); error != 0)
    LogPost(LogGlobal(), "VOICEENGINE: FAILED to Initialize: %d", error);
  return host;
}

// Returns 0 if there is no engine, which makes a second call harmless, and 1 after a teardown,
// even if a step in it failed and was logged.
int32_t VoiceEngineHost::Destroy(VoiceEngineHost* host) {
  if (!host->engine) return 0;
  ReleaseInterface(host->externalMedia);
  ReleaseInterface(host->volumeControl);
  ReleaseInterface(host->encryption);
  ReleaseInterface(host->videoSync);
  ReleaseInterface(host->network);
  ReleaseInterface(host->file);
  ReleaseInterface(host->audioProcessing);
  ReleaseInterface(host->dtmf);
  ReleaseInterface(host->codec);
  ReleaseInterface(host->hardware);
  ReleaseInterface(host->rtpRtcp);
  // The base interface goes last: the engine's own reference keeps it valid
  // for the channel and the shutdown.
  vox::VoEBase* base = host->base;
  // Cleared before the teardown, so forwarding calls on this host return -1 from here on; the
  // steps below use the local copy.
  host->base = nullptr;
  base->DeleteChannel(host->channel);
  if (base->Terminate() != 0) LogPost(LogGlobal(), "VOICEENGINE: FAILED to Terminate: %d", base->LastError());
  base->Release();
  // Runs after the last interface has been released, as the interfaces belong to this engine.
  if (!vox::VoiceEngine::Delete(host->engine)) LogPost(LogGlobal(), "VOICEENGINE: FAILED to Clean up");
  host->engine = nullptr;
  host->channel = -1;
  return 1;
}

// The host must have been allocated with new.
void VoiceEngineHost::Delete(VoiceEngineHost* host) {
  Destroy(host);
  delete host;
}

namespace {
// Both public device setters end up here, and capture picks the side. The caller's index is
// stored, not the converted one, so the next call compares like with like and the same device
// again returns 0 without reaching the engine.
int32_t SelectDevice(VoiceEngineHost* host, int32_t index, bool capture) {
  int32_t& stored = capture ? host->recordingDevice : host->playoutDevice;
  if (index == stored) return 0;
  stored = index;
  if (!host->hardware) return -1;
  int32_t layer = 0;
  // Layer 2 numbers its devices as endpoints, so the wave index is converted first. On another
  // layer, or if the layer cannot be read, the index goes through unchanged.
  if (host->hardware->GetAudioDeviceLayer(layer) == 0 && layer == 2) {
    SIPEndpointMapper mapper = g_mapper.load();
    index = mapper ? mapper(capture, index) : -1;
  }
  return capture ? host->hardware->SetRecordingDevice(index, 2) : host->hardware->SetPlayoutDevice(index);
}
}  // namespace

int32_t VoiceEngineHost::SetRecordingDevice(VoiceEngineHost* host, int32_t index) {
  return SelectDevice(host, index, true);
}
int32_t VoiceEngineHost::SetPlayoutDevice(VoiceEngineHost* host, int32_t index) {
  return SelectDevice(host, index, false);
}

// A missing interface counts as a failure too, and each failure posts the microphone notice to the
// main window.
int32_t VoiceEngineHost::GetMicrophoneVolume(VoiceEngineHost* host) {
  uint32_t v = 0;
  if (host->volumeControl && host->volumeControl->GetMicVolume(v) == 0) return static_cast<int32_t>(v);
  // Read right after the failed call, before anything else can replace the engine's last error.
  int32_t error = host->LastError();
  LogPrint("VOICEENGINE - [ERROR] GetMicrophoneVolume: Error %d", error);
  SIPPostMicrophoneAccessDenied(error);
  return -1;
}

// Returns 0 on success; failures are handled as in GetMicrophoneVolume, notice included.
int32_t VoiceEngineHost::SetMicrophoneVolume(VoiceEngineHost* host, uint32_t volume) {
  if (host->volumeControl && host->volumeControl->SetMicVolume(volume) == 0) return 0;
  int32_t error = host->LastError();
  LogPrint("VOICEENGINE - [ERROR] SetMicrophoneVolume: Error %d", error);
  SIPPostMicrophoneAccessDenied(error);
  return -1;
}

int32_t VoiceEngineHost::GetSpeakerVolume(VoiceEngineHost* host) {
  // Once a volume has been set, that value is returned on the caller's own scale; the engine,
  // which knows only 0 to 255, is asked only before that. The value is kept even if setting it
  // failed.
  if (host->speakerVolume != -1) return host->speakerVolume;
  uint32_t v = 0;
  if (host->volumeControl && host->volumeControl->GetSpeakerVolume(v) == 0) return static_cast<int32_t>(v);
  LogPrint("VOICEENGINE - [ERROR] GetSpeakerVolume: Error %d", host->LastError());
  return -1;
}

// Splits one volume into an engine level of at most 255 and an extra gain for what exceeds it. Up
// to 128 the volume is doubled: 100 gives level 200 and gain 1. Volume 255 gives 127 / 40 = 3.175,
// times 255 = 809, so level 255 with 554 left over and a gain of about 3.17.
int32_t VoiceEngineHost::SetSpeakerVolume(VoiceEngineHost* host, uint32_t volume) {
  host->speakerVolume = static_cast<int32_t>(volume);
  uint32_t e;
  if (volume <= 128) {
    e = 2 * volume;
  } else {
    float b = static_cast<float>(volume - 128) / 40.0f;
    // Volumes 129 to 167 give a factor below 1, which would make them quieter than 128; they are
    // lifted to full level with no gain.
    if (static_cast<int64_t>(b) == 0) b = 1.0f;
    e = static_cast<uint32_t>(b * 255.0f);
  }
  uint32_t extra = 0;
  if (e > 255) {
    // What the engine's scale cannot hold is kept for the gain. Volume 128 already leaves 1 over,
    // for a gain of about 1.004.
    extra = e - 255;
    e = 255;
  }
  if (!host->volumeControl || host->volumeControl->SetSpeakerVolume(e) != 0) {
    LogPrint("VOICEENGINE - [ERROR] SetSpeakerVolume: Error %d", host->LastError());
    return -1;
  }
  float gain = 1.0f;
  if (extra > 0) {
    gain = 1.0f + static_cast<float>(extra) / 255.0f;
    // The cap takes effect only above volume 528, where (528 - 128) / 40 reaches 10.
    if (gain > 10.0f) gain = 10.0f;
    if (gain < 1.0f) gain = 1.0f;
  }
  // Only stored here, and only after the engine took the level; no channel is changed by it.
  // Scaling a channel is a separate call, SetChannelOutputVolumeScaling.
  host->outputGain = gain;
  return 0;
}

// Without a base it gives -1, so that value can also mean that there is no engine to ask.
int32_t VoiceEngineHost::LastError() { return base ? base->LastError() : -1; }
int32_t VoiceEngineHost::NumOfCodecs() { return codec ? codec->NumOfCodecs() : -1; }
// Copies field by field from the engine's own struct, the reverse of ToEngine. On failure out is
// left untouched.
int32_t VoiceEngineHost::GetCodec(int32_t index, SIPCodecInst& out) {
  if (!codec) return -1;
  vox::CodecInst e{};
  if (codec->GetCodec(index, e) != 0) return -1;
  out.pltype = e.pltype;
  std::memcpy(out.plname, e.plname, sizeof out.plname);
  out.plfreq = e.plfreq;
  out.pacsize = e.pacsize;
  out.channels = e.channels;
  out.rate = e.rate;
  return 0;
}
int32_t VoiceEngineHost::CreateChannel() { return base ? base->CreateChannel() : -1; }
int32_t VoiceEngineHost::DeleteChannel(int32_t ch) { return base ? base->DeleteChannel(ch) : -1; }
int32_t VoiceEngineHost::SetLocalReceiver(int32_t ch, int32_t port, int32_t rtcpPort, const char* address,
                                          const char* multicast) {
  return base ? base->SetLocalReceiver(ch, port, rtcpPort, address, multicast) : -1;
}
int32_t VoiceEngineHost::GetLocalReceiver(int32_t ch, int32_t& port, int32_t& rtcpPort, char address[64]) {
  return base ? base->GetLocalReceiver(ch, port, rtcpPort, address) : -1;
}
int32_t VoiceEngineHost::StopReceive(int32_t ch) { return base ? base->StopReceive(ch) : -1; }
int32_t VoiceEngineHost::StopSend(int32_t ch) { return base ? base->StopSend(ch) : -1; }
int32_t VoiceEngineHost::StopPlayout(int32_t ch) { return base ? base->StopPlayout(ch) : -1; }
int32_t VoiceEngineHost::SetOnHoldStatus(int32_t ch, bool on, int32_t mode) {
  return base ? base->SetOnHoldStatus(ch, on, mode) : -1;
}
int32_t VoiceEngineHost::SendTelephoneEvent(int32_t ch, int32_t event, bool outOfBand, int32_t lengthMs,
                                            int32_t attenuationDb) {
  return dtmf ? dtmf->SendTelephoneEvent(ch, event, outOfBand, lengthMs, attenuationDb) : -1;
}
int32_t VoiceEngineHost::SetSendDestination(int32_t ch, int32_t port, const char* address) {
  return base ? base->SetSendDestination(ch, port, address, -1, -1) : -1;
}
int32_t VoiceEngineHost::GetSendDestination(int32_t ch, int32_t& port, char address[64], int32_t& sourcePort,
                                            int32_t& rtcpPort) {
  return base ? base->GetSendDestination(ch, port, address, sourcePort, rtcpPort) : -1;
}
// The codec is converted into a temporary for each call, so the caller's record is not changed.
int32_t VoiceEngineHost::SetSendCodec(int32_t ch, const SIPCodecInst& c) {
  return codec ? codec->SetSendCodec(ch, ToEngine(c)) : -1;
}
int32_t VoiceEngineHost::SetRecPayloadType(int32_t ch, const SIPCodecInst& c) {
  return codec ? codec->SetRecPayloadType(ch, ToEngine(c)) : -1;
}
int32_t VoiceEngineHost::StartSend(int32_t ch) { return base ? base->StartSend(ch) : -1; }
int32_t VoiceEngineHost::StartReceive(int32_t ch) { return base ? base->StartReceive(ch) : -1; }
int32_t VoiceEngineHost::StartPlayout(int32_t ch) { return base ? base->StartPlayout(ch) : -1; }
int32_t VoiceEngineHost::SetDtmfPlayoutStatus(int32_t ch, bool on) {
  return dtmf ? dtmf->SetDtmfPlayoutStatus(ch, on) : -1;
}
int32_t VoiceEngineHost::SetSendTelephoneEventPayloadType(int32_t ch, uint8_t type) {
  return dtmf ? dtmf->SetSendTelephoneEventPayloadType(ch, type) : -1;
}
// The processor is passed by reference and stays the caller's property; it must live until
// DeRegisterMediaProcess has been called for the same channel and type.
int32_t VoiceEngineHost::RegisterMediaProcess(int32_t ch, int32_t type, vox::VoEMediaProcess& p) {
  return externalMedia ? externalMedia->RegisterExternalMediaProcessing(ch, type, p) : -1;
}
int32_t VoiceEngineHost::DeRegisterMediaProcess(int32_t ch, int32_t type) {
  return externalMedia ? externalMedia->DeRegisterExternalMediaProcessing(ch, type) : -1;
}
// Sets the channel's playout modes, then the processing for a single call, with the same values as
// SetAudioProcessingMode without conference.
void VoiceEngineHost::PrepareChannel(int32_t ch, bool agc) {
  if (base) {
    base->SetJbufPlayoutMode(ch, 0);
    base->SetJbufBGNMode(ch, 0);
  }
  if (audioProcessing) {
    // These settings name no channel and so apply to the whole engine. Preparing another channel
    // during a conference puts the single-call values back until conference mode is set again.
    audioProcessing->SetNsStatus(true, 4);
    audioProcessing->SetEcStatus(true, 3);
    audioProcessing->SetAgcStatus(agc, 2);
  }
}
int32_t VoiceEngineHost::SetAudioProcessingMode(bool conference, bool automaticGain) {
  if (!audioProcessing) return -1;
  // Conference: stronger noise suppression and echo cancellation (mode 2);
  // one call: moderate suppression (4) and the plain canceller (3).
  int32_t r = audioProcessing->SetNsStatus(true, conference ? 2 : 4);
  // Each setting is tried even if an earlier one failed; a failure here turns the result into -1.
  if (audioProcessing->SetEcStatus(true, conference ? 2 : 3) != 0) r = -1;
  if (audioProcessing->SetAgcStatus(automaticGain, 2) != 0) r = -1;
  return r;
}
int32_t VoiceEngineHost::SetChannelOutputVolumeScaling(int32_t ch, float scaling) {
  return volumeControl ? volumeControl->SetChannelOutputVolumeScaling(ch, scaling) : -1;
}

// Without the interface the level keeps the caller's old value, so check the result before using
// it.
int32_t VoiceEngineHost::GetSpeechOutputLevel(int32_t ch, uint32_t& level) {
  return volumeControl ? volumeControl->GetSpeechOutputLevel(ch, level) : -1;
}

// Takes no channel, unlike the output level: the input is measured for the engine as a whole.
int32_t VoiceEngineHost::GetSpeechInputLevel(uint32_t& level) {
  return volumeControl ? volumeControl->GetSpeechInputLevel(level) : -1;
}
