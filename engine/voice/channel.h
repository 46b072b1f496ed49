// One voice call leg of the engine: an RTP stream pair with its RTCP, its
// own audio coding module, UDP transport (or an external transport) and
// far-end audio processing, its state flags and the start and stop
// operations that move them.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/rtp/rtcp_types.h"
#include "engine/rtp/rtp_callbacks.h"
#include "engine/voice/audio_conference_mixer.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/audio_level.h"
#include "engine/voice/channel_modules.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/dtmf_inband.h"
#include "engine/voice/rtp_receive_callbacks.h"
#include "engine/voice/trace.h"
#include "engine/voice/transport.h"
#include "engine/voice/voe_callbacks.h"

namespace vox {

class AudioDeviceModule;
class AudioProcessing;
class CriticalSection;
class ModuleRtpRtcpImpl;
class OutputMixer;
class ProcessThread;
class Statistics;
class TransmitMixer;

class Channel : public RtpDataCallback,
                public RtpFeedbackCallback,
                public RtcpFeedbackCallback,
                public SocketTransportReceiver,
                public Transport,
                public RtpAudioFeedbackCallback,
                public AudioPacketizationCallback,
                public VadCallback,
                public MixerParticipant {
 public:
  // 0 with a new channel, -1 with null when it cannot be made.
  static int32_t CreateChannel(Channel*& channel, int32_t channelId, uint32_t instanceId);
  ~Channel() override;

  int32_t SetEngineInformation(Statistics& engineStatistics, OutputMixer& outputMixer,
                               TransmitMixer& transmitMixer, ProcessThread& moduleProcessThread,
                               AudioDeviceModule& audioDeviceModule, VoiceEngineObserver* voiceEngineObserver,
                               CriticalSection* callbackCritSect);
  int32_t Init();

  int32_t ChannelId() const { return channelId_; }

  // Start and stop.
  int32_t StartPlayout();
  int32_t StopPlayout();
  int32_t StartSend();
  int32_t StopSend();
  int32_t StartReceiving();
  int32_t StopReceiving();
  bool Playing() const { return playing_; }
  bool Sending() const;
  bool Receiving() const { return receiving_; }
  bool ExternalTransport() const { return externalTransport_; }
  bool InputIsOnHold() const { return inputIsOnHold_; }
  bool OutputIsOnHold() const { return outputIsOnHold_; }

  // Network settings.
  int32_t SetLocalReceiver(uint16_t rtpPort, uint16_t rtcpPort, const char* ipAddr, const char* multicastIpAddr);
  int32_t GetLocalReceiver(int32_t& port, int32_t& rtcpPort, char ipAddr[64]);
  int32_t SetSendDestination(int32_t rtpPort, const char* ipAddr, int32_t sourcePort, uint16_t rtcpPort);
  int32_t GetSendDestination(int32_t& port, char ipAddr[64], int32_t& sourcePort, int32_t& rtcpPort);
  bool SendSocketsInitialized() const;
  int32_t RegisterExternalTransport(Transport& transport);
  int32_t DeRegisterExternalTransport();

  // Hold, mute and playout modes.
  int32_t SetOnHoldStatus(bool enable, int32_t mode);
  int32_t GetOnHoldStatus(bool& enabled, int32_t& mode);
  int32_t SetMute(bool enable);
  bool Mute() const { return mute_; }
  void SetMixWithMicrophone(bool mix) { mixFileWithMicrophone_ = mix; }
  int32_t SetJbufPlayoutMode(int32_t mode);
  int32_t GetJbufPlayoutMode(int32_t& mode);
  int32_t SetJbufBGNMode(int32_t mode);
  int32_t GetJbufBGNMode(int32_t& mode);

  // Codecs and telephone events.
  int32_t SetSendCodec(const CodecInst& codec);
  int32_t GetSendCodec(CodecInst& codec);
  uint8_t SendTelephoneEventPayloadType() const { return sendTelephoneEventPayloadType_; }
  ModuleRtpRtcpImpl* RtpRtcp() { return rtpRtcpModule_; }
  int32_t GetRtpRtcp(ModuleRtpRtcpImpl*& rtpRtcpModule);

  // Settings of the codec, DTMF, volume and audio-processing interfaces
  // (channel_controls.cpp).
  int32_t GetRecCodec(CodecInst& codec);
  int32_t SetRecPayloadType(const CodecInst& codec);
  int32_t GetRecPayloadType(CodecInst& codec);
  int32_t SetSendCNPayloadType(int32_t type, int32_t frequency);
  int32_t SetVADStatus(bool enableVAD, int32_t mode, bool disableDTX);
  int32_t GetVADStatus(bool& enabledVAD, int32_t& mode, bool& disabledDTX);
  int32_t SetISACInitTargetRate(int32_t rateBps, bool useFixedFrameSize);
  int32_t SetISACMaxRate(int32_t rateBps);
  int32_t SetISACMaxPayloadSize(int32_t sizeBytes);
  int32_t SendTelephoneEventOutband(uint8_t eventCode, int32_t lengthMs, int32_t attenuationDb, bool playDtmfEvent);
  int32_t SendTelephoneEventInband(uint8_t eventCode, int32_t lengthMs, int32_t attenuationDb, bool playDtmfEvent);
  // The tones waiting to be sent in band.
  DtmfInbandQueue& InbandDtmfQueue() { return *inbandDtmfQueue_; }
  bool PlayOutbandDtmfEvent() const { return playOutbandDtmfEvent_; }
  bool PlayInbandDtmfEvent() const { return playInbandDtmfEvent_; }
  int32_t SetSendTelephoneEventPayloadType(uint8_t type);
  int32_t GetSendTelephoneEventPayloadType(uint8_t& type);
  int32_t SetDtmfPlayoutStatus(bool enable);
  bool DtmfPlayoutStatus() const;
  int32_t GetSpeechOutputLevel(uint32_t& level) const;
  int32_t GetSpeechOutputLevelFullRange(uint32_t& level) const;
  int32_t SetChannelOutputVolumeScaling(float scaling);
  int32_t GetChannelOutputVolumeScaling(float& scaling) const;
  int32_t SetOutputVolumePan(float left, float right);
  int32_t GetOutputVolumePan(float& left, float& right) const;
  int32_t SetRxNsStatus(bool enable, int32_t mode);
  int32_t GetRxNsStatus(bool& enabled, int32_t& mode);
  int32_t SetRxAgcStatus(bool enable, int32_t mode);
  int32_t GetRxAgcStatus(bool& enabled, int32_t& mode);
  int32_t SetRxAgcConfig(const AgcConfig& config);
  int32_t GetRxAgcConfig(AgcConfig& config);
  bool RxApmIsEnabled() const { return rxApmIsEnabled_; }
  // The latest receive-side voice activity decision, -1 until one exists.
  int32_t RxVadDecision() const { return oldVadDecision_; }

  // Observers and hooks.
  int32_t RegisterVoiceEngineObserver(VoiceEngineObserver& observer);
  int32_t DeRegisterVoiceEngineObserver();
  int32_t RegisterRxVadObserver(RxVadObserver& observer);
  int32_t DeRegisterRxVadObserver();
  int32_t RegisterRTPObserver(RTPObserver& observer);
  int32_t DeRegisterRTPObserver();
  int32_t RegisterRTCPObserver(RTCPObserver& observer);
  int32_t DeRegisterRTCPObserver();
  int32_t RegisterDeadOrAliveObserver(DeadOrAliveObserver& observer);
  int32_t DeRegisterDeadOrAliveObserver();
  int32_t RegisterExternalEncryption(ExternalEncryption& encryption);
  int32_t DeRegisterExternalEncryption();
  int32_t RegisterExternalMediaProcessing(int32_t type, VoEMediaProcess& processObject);
  int32_t DeRegisterExternalMediaProcessing(int32_t type);

  // Audio paths: the capture thread (through the transmit mixer) and the
  // playout thread (through the output mixer).
  int32_t Demultiplex(const AudioFrame& audioFrame);
  int32_t EncodeAndSend();
  // While input is on hold: the RTP timestamps keep running by the length
  // of the last frame the channel was given.
  int32_t UpdateLocalTimeStamp();
  int32_t GetAudioFrame(int32_t id, int32_t desiredFreqHz, AudioFrame& audioFrame);

  // MixerParticipant: a decoded frame at the rate the frame carries.
  int32_t GetAudioFrame(int32_t id, AudioFrame& audioFrame) override;
  int32_t NeededFrequency(int32_t id) override;

  // RtpDataCallback
  int32_t OnReceivedPayloadData(const uint8_t* payloadData, uint16_t payloadSize,
                                const RTPHeader* rtpHeader) override;
  // RtpFeedbackCallback
  int32_t OnInitializeDecoder(int32_t id, int8_t payloadType, const char* payloadName, int32_t frequency,
                              uint8_t channels, uint32_t rate) override;
  void OnPacketTimeout(int32_t id) override;
  void OnReceivedPacket(int32_t id, RtpPacketKind packetType) override;
  void OnPeriodicDeadOrAlive(int32_t id, RTPAliveType alive) override;
  void OnIncomingSSRCChanged(int32_t id, uint32_t ssrc) override;
  void OnIncomingCSRCChanged(int32_t id, uint32_t csrc, bool added) override;
  // RtcpFeedbackCallback
  void OnApplicationDataReceived(int32_t id, uint8_t subType, uint32_t name, uint16_t length,
                                 const uint8_t* data) override;
  void OnVoIPMetricReceived(int32_t, const RTCPVoIPMetric*) override {}
  void OnRTCPTimeout(int32_t) override {}
  void OnSenderReportReceived(int32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnReceiverReportReceived(int32_t, uint32_t) override {}
  // SocketTransportReceiver
  void IncomingRTPPacket(const int8_t* packet, int32_t length, const char* fromIP, uint16_t fromPort) override;
  void IncomingRTCPPacket(const int8_t* packet, int32_t length, const char* fromIP, uint16_t fromPort) override;
  // Transport
  int SendPacket(int channel, const void* data, int length) override;
  int SendRTCPPacket(int channel, const void* data, int length) override;
  // RtpAudioFeedbackCallback
  void OnReceivedTelephoneEvent(int32_t id, uint8_t event, bool endOfEvent) override;
  void OnPlayTelephoneEvent(int32_t id, uint8_t event, uint16_t lengthMs, uint8_t volume) override;
  // AudioPacketizationCallback
  int32_t SendData(int32_t frameType, uint8_t payloadType, uint32_t timeStamp, const uint8_t* payloadData,
                   uint16_t payloadSize, const FragmentationHeader* fragmentation) override;
  // VadCallback
  int32_t InFrameType(int16_t frameType) override;

 private:
  Channel(int32_t channelId, uint32_t instanceId);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  bool Complete() const;
  void SetError(int32_t code, TraceLevel level, const char* text);
  void RegisterReceiveCodecsToRTPModule();
  // Output gain, pan and the output level meter on a pulled frame.
  void ApplyOutputSettings(AudioFrame& audioFrame);

  const int32_t channelId_;
  const int32_t moduleId_;

  ModuleRtpRtcpImpl* rtpRtcpModule_ = nullptr;
  ChannelCodingModule* audioCodingModule_ = nullptr;
  ChannelSocketTransport* socketTransport_ = nullptr;
  AudioProcessing* rxAudioProcessing_ = nullptr;
  CriticalSection* fileCritSect_;
  CriticalSection* callbackCritSect_;

  Statistics* engineStatistics_ = nullptr;
  OutputMixer* outputMixer_ = nullptr;
  TransmitMixer* transmitMixer_ = nullptr;
  ProcessThread* moduleProcessThread_ = nullptr;
  AudioDeviceModule* audioDeviceModule_ = nullptr;
  VoiceEngineObserver* voiceEngineObserver_ = nullptr;
  CriticalSection* engineCallbackCritSect_ = nullptr;

  std::atomic<bool> playing_{false};
  bool sending_ = false;
  std::atomic<bool> receiving_{false};
  bool externalTransport_ = false;
  std::atomic<bool> inputIsOnHold_{false};
  std::atomic<bool> outputIsOnHold_{false};
  std::atomic<bool> mute_{false};
  bool encrypting_ = false;
  bool decrypting_ = false;
  bool inputExternalMedia_ = false;
  bool outputExternalMedia_ = false;
  bool mixFileWithMicrophone_ = false;
  bool rtpObserver_ = false;
  bool rtcpObserver_ = false;
  bool rxVadDetection_ = false;
  bool connectionObserver_ = false;

  uint32_t timeStamp_ = 0;
  uint8_t sendTelephoneEventPayloadType_ = 106;
  uint32_t numberOfDiscardedPackets_ = 0;
  int32_t sendFrameType_ = 0;
  uint32_t lastLocalTimeStamp_ = 0;
  int8_t lastPayloadType_ = 0;
  int32_t outputSpeechType_ = 0;

  Transport* transportPtr_ = nullptr;
  RTPObserver* rtpObserverPtr_ = nullptr;
  RTCPObserver* rtcpObserverPtr_ = nullptr;
  RxVadObserver* rxVadObserverPtr_ = nullptr;
  DeadOrAliveObserver* connectionObserverPtr_ = nullptr;
  ExternalEncryption* encryptionPtr_ = nullptr;
  VoEMediaProcess* inputExternalMediaCallbackPtr_ = nullptr;
  VoEMediaProcess* outputExternalMediaCallbackPtr_ = nullptr;

  AudioFrame audioFrame_;

  // Settings of channel_controls.cpp.
  std::unique_ptr<DtmfInbandQueue> inbandDtmfQueue_{new DtmfInbandQueue(moduleId_)};
  std::atomic<bool> playOutbandDtmfEvent_{false};
  std::atomic<bool> playInbandDtmfEvent_{false};
  std::atomic<float> outputGain_{1.0f};
  std::atomic<float> panLeft_{1.0f};
  std::atomic<float> panRight_{1.0f};
  AudioLevel outputAudioLevel_;
  std::atomic<bool> rxAgcIsEnabled_{false};
  std::atomic<bool> rxNsIsEnabled_{false};
  std::atomic<bool> rxApmIsEnabled_{false};
  std::atomic<int32_t> oldVadDecision_{-1};
};

}  // namespace vox
