// One voice call leg of the engine: an RTP stream pair with its RTCP, its
// own audio coding module, UDP transport (or an external transport) and
// far-end audio processing, its state flags and the start and stop
// operations that move them.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/rtp/rtcp_types.h"
#include "engine/media/media_file.h"
#include "engine/rtp/rtp_callbacks.h"
#include "engine/voice/audio_conference_mixer.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/audio_level.h"
#include "engine/voice/channel_modules.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/dtmf_inband.h"
#include "engine/voice/file_wrapper.h"
#include "engine/voice/rtp_receive_callbacks.h"
#include "engine/voice/trace.h"
#include "engine/voice/transport.h"
#include "engine/voice/voe_callbacks.h"
#include "engine/voice/voe_rtp_rtcp.h"

namespace vox {

class AudioDeviceModule;
class AudioProcessing;
class CriticalSection;
class FilePlayer;
class FileRecorder;
class RtpDump;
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
                public MixerParticipant,
                public FileCallback {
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
  // The send codec's rate and channels, read without the coding module's lock.
  int32_t GetSendFormat(int32_t& frequencyHz, int32_t& channels) const;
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
  int32_t RxVadDecision() const { return latestRxVadDecision_; }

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

  // Send path, on the capture thread (through the transmit mixer).
  int32_t Demultiplex(const AudioFrame& audioFrame);
  int32_t PrepareEncodeAndSend(int32_t mixingFrequency);
  int32_t EncodeAndSend();
  // While input is on hold: the RTP timestamps keep running by the length
  // of the last frame the channel was given.
  int32_t UpdateLocalTimeStamp();
  // Sends bytes unchanged on the RTP or RTCP socket.
  int32_t SendPacketRaw(const void* data, int32_t length, bool rtcp);

  // Send-side settings.
  int32_t SetInitTimestamp(uint32_t timestamp);
  int32_t SetInitSequenceNumber(uint16_t sequenceNumber);
  int32_t SetRTPAudioLevelIndicationStatus(bool enable, uint8_t id);
  int32_t GetRTPAudioLevelIndicationStatus(bool& enabled, uint8_t& id);
  int32_t VoiceActivityIndicator(int32_t& activity);
  int32_t SetFECStatus(bool enable, int32_t redPayloadtype);
  int32_t GetFECStatus(bool& enabled, int32_t& redPayloadtype);
  int32_t InsertExtraRTPPacket(uint8_t payloadType, bool markerBit, const char* payloadData, uint16_t payloadSize);

  // Packet entry from an external transport.
  int32_t ReceivedRTPPacket(const int8_t* data, int32_t length);
  int32_t ReceivedRTCPPacket(const int8_t* data, int32_t length);

  // Receive-side settings.
  int32_t SetMinimumPlayoutDelay(uint32_t delayMs);
  int32_t GetDelayEstimate(int32_t& delayMs) const;
  int32_t GetPlayoutTimestamp(uint32_t& timestamp);
  // The jitter buffer's network statistics.
  int32_t GetNetworkStatistics(ACMNetworkStatistics& statistics);
  int32_t SetPacketTimeoutNotification(bool enable, int32_t timeoutSeconds);
  int32_t GetPacketTimeoutNotification(bool& enabled, int32_t& timeoutSeconds);
  int32_t SetPeriodicDeadOrAliveStatus(bool enable, int32_t sampleTimeSeconds);
  int32_t GetPeriodicDeadOrAliveStatus(bool& enabled, int32_t& sampleTimeSeconds);
  int32_t GetDeadOrAliveCounters(int32_t& countDead, int32_t& countAlive);
  void ResetDeadOrAliveCounters();
  uint32_t DiscardedPackets() const { return numberOfDiscardedPackets_.load(); }

  // Receive-side voice activity reports (playout thread).
  int32_t UpdateRxVadDetection(const AudioFrame& audioFrame);
  int32_t OnRxVadDetected(int32_t vadDecision);

  // Network settings beyond receiver and destination.
  int32_t GetSourceInfo(int32_t& rtpPort, int32_t& rtcpPort, char ipAddr[64]);
  int32_t EnableIPv6();
  bool IPv6IsEnabled() const;
  int32_t SetSourceFilter(int32_t rtpPort, int32_t rtcpPort, const char* ipAddr);
  int32_t GetSourceFilter(int32_t& rtpPort, int32_t& rtcpPort, char ipAddr[64]);
  int32_t SetSendTOS(int32_t dscp, int32_t priority, bool useSetSockopt);
  int32_t GetSendTOS(int32_t& dscp, int32_t& priority, bool& useSetSockopt);
  int32_t SetSendGQoS(bool enable, int32_t serviceType, int32_t overrideDscp);
  int32_t GetSendGQoS(bool& enabled, int32_t& serviceType, int32_t& overrideDscp);
  int32_t SendUDPPacket(const void* data, uint32_t length, int32_t& transmittedBytes, bool useRtcpSocket);

  // RTP identity, RTCP and statistics.
  int32_t SetLocalSSRC(uint32_t ssrc);
  int32_t GetLocalSSRC(uint32_t& ssrc);
  int32_t GetRemoteSSRC(uint32_t& ssrc);
  int32_t GetRemoteCSRCs(uint32_t arrCSRC[15]);
  int32_t SetRTCPStatus(bool enable);
  int32_t GetRTCPStatus(bool& enabled);
  int32_t SetRTCP_CNAME(const char cName[256]);
  int32_t GetRTCP_CNAME(char cName[256]);
  int32_t GetRemoteRTCP_CNAME(char cName[256]);
  int32_t GetRemoteRTCPData(uint32_t& NTPHigh, uint32_t& NTPLow, uint32_t& timestamp, uint32_t& playoutTimestamp,
                            uint32_t* jitter, uint16_t* fractionLost);
  int32_t SendApplicationDefinedRTCPPacket(uint8_t subType, uint32_t name, const char* data, uint16_t dataLengthInBytes);
  int32_t ResetRTCPStatistics();
  int32_t GetRTPStatistics(uint32_t& averageJitterMs, uint32_t& maxJitterMs, uint32_t& discardedPackets);
  int32_t GetRTPStatistics(CallStatistics& stats);
  int32_t GetRoundTripTimeSummary(StatVal& delaysMs);
  int32_t GetRemoteRTCPSenderInfo(SenderInfo* senderInfo);
  int32_t GetRemoteRTCPReportBlocks(std::vector<ReportBlock>* reportBlocks);

  // Files played as the microphone or into the playout, the playout
  // recorded, and the packet dumps (channel_files.cpp). Stream variants
  // take the caller's stream, which it keeps until the file stops.
  int32_t StartPlayingFileLocally(const char* fileName, bool loop, int32_t format, int32_t startPosition,
                                  float volumeScaling, int32_t stopPosition, const CodecInst* codecInst);
  int32_t StartPlayingFileLocally(InStream* stream, int32_t format, int32_t startPosition, float volumeScaling,
                                  int32_t stopPosition, const CodecInst* codecInst);
  int32_t StopPlayingFileLocally();
  bool IsPlayingFileLocally() const;
  int32_t ScaleLocalFilePlayout(float scale);
  int32_t GetLocalPlayoutPosition(int32_t& positionMs);
  int32_t StartPlayingFileAsMicrophone(const char* fileName, bool loop, int32_t format, int32_t startPosition,
                                       float volumeScaling, int32_t stopPosition, const CodecInst* codecInst);
  int32_t StartPlayingFileAsMicrophone(InStream* stream, int32_t format, int32_t startPosition,
                                       float volumeScaling, int32_t stopPosition, const CodecInst* codecInst);
  int32_t StopPlayingFileAsMicrophone();
  bool IsPlayingFileAsMicrophone() const;
  int32_t ScaleFileAsMicrophonePlayout(float scale);
  int32_t StartRecordingPlayout(const char* fileName, const CodecInst* codecInst);
  int32_t StartRecordingPlayout(OutStream* stream, const CodecInst* codecInst);
  int32_t StopRecordingPlayout();
  bool IsRecordingPlayout() const { return outputFileRecording_; }
  int32_t StartRTPDump(const char* fileNameUTF8, RTPDirections direction);
  int32_t StopRTPDump(RTPDirections direction);
  bool RTPDumpIsActive(RTPDirections direction);

  // FileCallback
  void PlayNotification(int32_t id, uint32_t durationMs) override;
  void RecordNotification(int32_t id, uint32_t durationMs) override;
  void PlayFileEnded(int32_t id) override;
  void RecordFileEnded(int32_t id) override;

  // Playout path, on the playout thread (through the output mixer).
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
  // The largest packet an encryption callback may produce.
  static constexpr int32_t kCryptoBufferSize = 1500;

  Channel(int32_t channelId, uint32_t instanceId);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  bool Complete() const;
  void SetError(int32_t code, TraceLevel level, const char* text);
  void RegisterReceiveCodecsToRTPModule();
  void InsertInbandDtmfTone();
  int32_t GetPlayoutTimeStamp(uint32_t& playoutTimestamp);
  int32_t UpdatePacketDelay(uint32_t timestamp, uint16_t sequenceNumber);
  // The RTP clock of the current receive codec (G.722 and Opus differ from
  // their sample rate), or the given rate.
  int32_t RtpClockOfReceiveCodec(int32_t frequency);
  // Translates the socket transport's last error for a failed operation.
  void SocketError(const char* operation);
  int32_t ApmProcessRx(AudioFrame& audioFrame);
  // File audio into the send frame (mixed or in place) and into a playout
  // frame (channel_files.cpp).
  int32_t MixOrReplaceAudioWithFile(int32_t mixingFrequency);
  int32_t MixAudioWithFile(AudioFrame& audioFrame, int32_t mixingFrequency);
  // Makes a playing channel an anonymous mixer participant while its file
  // plays; on failure the file is stopped.
  int32_t AddFileToMixer();
  // Writes a packet to a dump when it is active; failures are traced.
  void DumpPacket(RtpDump* dump, const void* data, int32_t length, const char* failure);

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
  // Changed under callbackCritSect_; Sending() reads it without the lock.
  std::atomic<bool> sending_{false};
  std::atomic<bool> receiving_{false};
  bool externalTransport_ = false;
  std::atomic<bool> inputIsOnHold_{false};
  std::atomic<bool> outputIsOnHold_{false};
  std::atomic<bool> mute_{false};
  std::atomic<bool> encrypting_{false};
  std::atomic<bool> decrypting_{false};
  std::atomic<bool> inputExternalMedia_{false};
  std::atomic<bool> outputExternalMedia_{false};
  bool mixFileWithMicrophone_ = false;
  std::atomic<bool> rtpObserver_{false};
  std::atomic<bool> rtcpObserver_{false};
  std::atomic<bool> rxVadDetection_{false};
  std::atomic<bool> connectionObserver_{false};

  uint32_t timeStamp_ = 0;
  uint8_t sendTelephoneEventPayloadType_ = 106;
  int32_t sendFrameType_ = 0;
  std::atomic<uint32_t> lastLocalTimeStamp_{0};
  std::atomic<int8_t> lastPayloadType_{0};
  std::atomic<int32_t> outputSpeechType_{0};

  Transport* transportPtr_ = nullptr;
  RTPObserver* rtpObserverPtr_ = nullptr;
  RTCPObserver* rtcpObserverPtr_ = nullptr;
  RxVadObserver* rxVadObserverPtr_ = nullptr;
  DeadOrAliveObserver* connectionObserverPtr_ = nullptr;
  ExternalEncryption* encryptionPtr_ = nullptr;
  VoEMediaProcess* inputExternalMediaCallbackPtr_ = nullptr;
  VoEMediaProcess* outputExternalMediaCallbackPtr_ = nullptr;

  AudioFrame audioFrame_;

  // Send path.
  DtmfInband inbandDtmfGenerator_;
  std::atomic<bool> includeAudioLevelIndication_{false};
  AudioProcessing* rtpAudioProc_ = nullptr;
  std::atomic<bool> insertExtraRTPPacket_{false};
  bool extraMarkerBit_ = false;
  uint8_t extraPayloadType_ = 0;
  // Made when an encryption callback is registered, never on the audio
  // threads; each holds the 1500 bytes a callback may write.
  uint8_t* encryptionRTPBuffer_ = nullptr;
  uint8_t* encryptionRTCPBuffer_ = nullptr;
  uint8_t* decryptionRTPBuffer_ = nullptr;
  uint8_t* decryptionRTCPBuffer_ = nullptr;

  // Receive path.
  std::atomic<uint32_t> numberOfDiscardedPackets_{0};
  std::atomic<uint32_t> playoutTimeStampRTP_{0};
  std::atomic<uint32_t> playoutTimeStampRTCP_{0};
  bool rtpPacketTimedOut_ = false;  // under the engine callback lock
  bool rtpPacketTimeOutIsEnabled_ = false;
  int32_t rtpTimeOutSeconds_ = 0;
  std::atomic<uint32_t> countAliveDetections_{0};
  std::atomic<uint32_t> countDeadDetections_{0};
  std::atomic<uint32_t> averageDelayMs_{0};  // tenths of a millisecond
  uint16_t previousSequenceNumber_ = 0;
  uint32_t previousTimestamp_ = 0;
  std::atomic<uint16_t> recPacketDelayMs_{20};

  // Files, guarded by the file lock; the flags are read by the audio
  // threads before they take it.
  FilePlayer* inputFilePlayerPtr_ = nullptr;
  FilePlayer* outputFilePlayerPtr_ = nullptr;
  FileRecorder* outputFileRecorderPtr_ = nullptr;
  const int32_t inputFilePlayerId_ = moduleId_ + 1024;
  const int32_t outputFilePlayerId_ = moduleId_ + 1025;
  const int32_t outputFileRecorderId_ = moduleId_ + 1026;
  std::atomic<bool> inputFilePlaying_{false};
  std::atomic<bool> outputFilePlaying_{false};
  std::atomic<bool> outputFileRecording_{false};
  // Packet dumps of received and sent packets.
  RtpDump* rtpDumpIn_ = nullptr;
  RtpDump* rtpDumpOut_ = nullptr;

  // Playout path.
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
  std::atomic<int32_t> latestRxVadDecision_{-1};
};

}  // namespace vox
