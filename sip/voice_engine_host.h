// The owner of one voice engine and of the sub-interfaces the container and
// the calls use; also the voice host the calls reach the engine through.
#pragma once
#include <cstdint>

#include "sip/sip_media.h"

namespace vox {
// Only pointers and references to these types appear below, so forward declarations are enough and
// includers do not pull in the engine headers.
class VoiceEngine;
class VoECodec;
class VoEDtmf;
class VoEEncryption;
class VoEExternalMedia;
class VoEFile;
class VoEVolumeControl;
class VoEHardware;
class VoENetwork;
class VoEAudioProcessing;
class VoEBase;
class VoERTP_RTCP;
class VoEVideoSync;
}  // namespace vox

// The static functions take the record as a plain pointer, while the overrides serve callers that
// hold only a SIPVoiceHost. A null sub-interface pointer means that part of the engine is not
// available; the Has... overrides turn that into a yes or no, so a caller can test before it
// relies on the calls behind it.
struct VoiceEngineHost final : SIPVoiceHost {
  vox::VoiceEngine* engine = nullptr;
  vox::VoECodec* codec = nullptr;
  vox::VoEDtmf* dtmf = nullptr;
  vox::VoEExternalMedia* externalMedia = nullptr;
  vox::VoEVolumeControl* volumeControl = nullptr;
  vox::VoEEncryption* encryption = nullptr;
  vox::VoEHardware* hardware = nullptr;
  vox::VoEVideoSync* videoSync = nullptr;
  vox::VoENetwork* network = nullptr;
  vox::VoEFile* file = nullptr;
  vox::VoEAudioProcessing* audioProcessing = nullptr;
  vox::VoEBase* base = nullptr;
  vox::VoERTP_RTCP* rtpRtcp = nullptr;
  float outputGain = 1.0f;  // read by the playout side on the engine's audio thread
  // Signed and -1 at the start, so a stored volume of 0 stays distinct from the initial state.
  int32_t speakerVolume = -1;
  // 0 can be told apart from the initial -1 here too, and the same holds for the two device
  // indexes below.
  int32_t channel = -1;
  int32_t recordingDevice = -1;
  int32_t playoutDevice = -1;

  // Fills the record; audioLayer is the "audio.layer" application setting.
  static VoiceEngineHost* Create(VoiceEngineHost* host, const char* audioLayer = "");
  // Shutdown ends up here and drops the result, so a caller that goes through the interface does
  // not learn of a failure.
  static int32_t Destroy(VoiceEngineHost* host);
  static void Delete(VoiceEngineHost* host);
  static int32_t SetRecordingDevice(VoiceEngineHost* host, int32_t index);
  static int32_t SetPlayoutDevice(VoiceEngineHost* host, int32_t index);
  static int32_t GetMicrophoneVolume(VoiceEngineHost* host);
  static int32_t SetMicrophoneVolume(VoiceEngineHost* host, uint32_t volume);
  static int32_t GetSpeakerVolume(VoiceEngineHost* host);
  static int32_t SetSpeakerVolume(VoiceEngineHost* host, uint32_t volume);

  // SIPVoiceHost
  bool HasBase() override { return base != nullptr; }
  bool HasCodec() override { return codec != nullptr; }
  bool HasExternalMedia() override { return externalMedia != nullptr; }
  int32_t LastError() override;
  int32_t NumOfCodecs() override;
  int32_t GetCodec(int32_t index, SIPCodecInst& out) override;
  int32_t CreateChannel() override;
  int32_t DeleteChannel(int32_t ch) override;
  int32_t SetLocalReceiver(int32_t ch, int32_t port, int32_t rtcpPort, const char* address,
                           const char* multicast) override;
  // An array parameter is only a pointer to the compiler, so the 64 is not checked: the caller
  // must really provide that many bytes. The same goes for GetSendDestination.
  int32_t GetLocalReceiver(int32_t ch, int32_t& port, int32_t& rtcpPort, char address[64]) override;
  int32_t StopReceive(int32_t ch) override;
  int32_t StopSend(int32_t ch) override;
  int32_t StopPlayout(int32_t ch) override;
  int32_t SetOnHoldStatus(int32_t ch, bool on, int32_t mode) override;
  int32_t SendTelephoneEvent(int32_t ch, int32_t event, bool outOfBand, int32_t lengthMs,
                             int32_t attenuationDb) override;
  // Refused whatever the arguments are, even when HasExternalMedia answers true.
  int32_t SetExternalMediaProcessing(int32_t, bool) override { return -1; }
  int32_t SetSendDestination(int32_t ch, int32_t port, const char* address) override;
  int32_t GetSendDestination(int32_t ch, int32_t& port, char address[64], int32_t& sourcePort,
                             int32_t& rtcpPort) override;
  int32_t SetSendCodec(int32_t ch, const SIPCodecInst& c) override;
  int32_t SetRecPayloadType(int32_t ch, const SIPCodecInst& c) override;
  int32_t StartSend(int32_t ch) override;
  int32_t StartReceive(int32_t ch) override;
  int32_t StartPlayout(int32_t ch) override;
  int32_t SetDtmfPlayoutStatus(int32_t ch, bool on) override;
  int32_t SetSendTelephoneEventPayloadType(int32_t ch, uint8_t type) override;
  // Removal names only the channel and the type, not the object, so the caller has to remember
  // which processor it registered under that pair.
  int32_t RegisterMediaProcess(int32_t ch, int32_t type, vox::VoEMediaProcess& p) override;
  int32_t DeRegisterMediaProcess(int32_t ch, int32_t type) override;
  void PrepareChannel(int32_t ch, bool agc) override;
  float OutputGain() override { return outputGain; }
  int32_t SetChannelOutputVolumeScaling(int32_t ch, float scaling) override;
  bool HasVolume() override { return volumeControl != nullptr; }
  int32_t GetSpeechOutputLevel(int32_t ch, uint32_t& level) override;
  // Takes no channel, unlike the output level: there is one input level for the whole host.
  int32_t GetSpeechInputLevel(uint32_t& level) override;
  int32_t SetAudioProcessingMode(bool conference, bool automaticGain) override;
  void Shutdown() override { Destroy(this); }
};

// Active media sessions of all calls; the engine trace filter reads it.
int32_t SIPActiveMediaSessions();
// Takes a change, not a new total, so a call can add 1 for a session and later give back -1
// without knowing about the other calls.
void SIPAddActiveMediaSession(int32_t delta);
// Maps a wave-in or wave-out index to the Core Audio endpoint index (-1 when
// none matches); null restores the mapping through the wave drivers.
using SIPEndpointMapper = int32_t (*)(bool capture, int32_t waveIndex);
// The mapper gets no host or context pointer, so any state it needs must be reachable without one.
// One function serves both directions, with capture true for wave-in.
void SIPSetEndpointMapper(SIPEndpointMapper mapper);
