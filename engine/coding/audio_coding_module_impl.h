// The audio coding module: send configuration and encode path (10 ms frames
// in, packets to the packetisation callback on the process thread), and the
// receive path (payloads into the jitter buffer, 10 ms of audio out).
//
// Locks: acmLock_ guards every field but the two callbacks; inside it the
// codec wrappers take their own locks and the jitter buffer its own (order:
// module, codec wrapper, jitter buffer, decode lock). Callbacks run after
// acmLock_ is left, under callbackLock_, so they may call back into the module.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_generic_codec.h"
#include "engine/coding/acm_jbuf.h"
#include "engine/coding/acm_resampler.h"
#include "engine/coding/audio_coding_module.h"

namespace vox {

class ACMGenericCodec;
class CriticalSection;
struct CodecParams;

class AudioCodingModuleImpl : public AudioCodingModule {
 public:
  explicit AudioCodingModuleImpl(int32_t id);
  ~AudioCodingModuleImpl() override;
  AudioCodingModuleImpl(const AudioCodingModuleImpl&) = delete;
  AudioCodingModuleImpl& operator=(const AudioCodingModuleImpl&) = delete;

  int32_t ChangeUniqueId(int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  int32_t InitializeSender() override;
  int32_t ResetEncoder() override;
  int32_t RegisterSendCodec(const CodecInst& codec) override;
  int32_t SendCodec(CodecInst& codec) override;
  int32_t SendFrequency() override;
  int32_t SendFormat(int32_t& frequencyHz, int32_t& channels) override;
  int32_t SendBitrate() override;
  int32_t SetReceivedEstimatedBandwidth(int32_t bps) override;
  int32_t RegisterTransportCallback(AudioPacketizationCallback* callback) override;
  int32_t Add10MsData(const AudioFrame& frame) override;
  int32_t SetFECStatus(bool enable) override;
  bool FECStatus() override;
  int32_t SetVAD(bool enableDtx, bool enableVad, int mode) override;
  int32_t VAD(bool& dtxEnabled, bool& vadEnabled, int& mode) override;
  int32_t ReplaceInternalDTXWithVox(bool replace) override;
  int32_t IsInternalDTXReplacedWithVox(bool& replaced) override;
  int32_t RegisterVADCallback(VadCallback* callback) override;

  int32_t InitializeReceiver() override;
  int32_t ResetDecoder() override;
  int32_t ReceiveFrequency() override;
  int32_t PlayoutFrequency() override;
  int32_t RegisterReceiveCodec(const CodecInst& codec) override;
  int32_t UnregisterReceiveCodec(int16_t payloadType) override;
  int32_t ReceiveCodec(CodecInst& codec) override;
  int32_t IncomingPacket(const uint8_t* payload, int32_t length, const RTPHeader& header) override;
  int32_t IncomingPayload(const uint8_t* payload, int32_t length, uint8_t payloadType, uint32_t timestamp) override;
  int32_t SetMinimumPlayoutDelay(int32_t timeMs) override;
  int32_t RegisterToneDetectionCallback(void* callback, void* context) override;
  int32_t SetDtmfPlayoutStatus(bool enable) override;
  bool DtmfPlayoutStatus() override;
  int32_t SetBackgroundNoiseMode(int mode) override;
  int32_t BackgroundNoiseMode(int& mode) override;
  int32_t PlayoutTimestamp(uint32_t& timestamp) override;
  int32_t DecoderEstimatedBandwidth() override;
  int32_t SetPlayoutMode(int mode) override;
  int32_t PlayoutMode() override;
  int32_t PlayoutData10Ms(int32_t desiredFreqHz, AudioFrame& frame) override;
  int32_t SetReceiveVADMode(int mode) override;
  int32_t ReceiveVADMode() override;
  int32_t SetISACMaxRate(int rateBps) override;
  int32_t SetISACMaxPayloadSize(int bytes) override;
  int32_t ConfigISACBandwidthEstimator(uint8_t frameSizeMs, uint16_t rateBps, bool enforceFrameSize) override;
  int32_t NetworkStatistics(ACMNetworkStatistics& statistics) override;

  // Decoder parameters of a received payload type; -1 (and an empty record
  // with pltype -1) when no registered decoder has them.
  int32_t DecoderParamByPayloadType(uint8_t payloadType, CodecParams& params);

  // Read-only views for tests.
  int32_t ExpectedChannels();
  bool StereoReceiveRegistered();
  uint8_t NumJbufSlaves() { return jbuf_.NumSlaves(); }
  uint8_t LastReceivedPayloadType();
  bool IsFirstRed();

  // Bytes of the work area that a stereo payload is reordered in.
  static constexpr int32_t kStereoWorkBytes = 2560;

 private:
  static constexpr int kMaxRows = ACMCodecDB::kMaxNumCodecs;
  static constexpr int kRows = ACMCodecDB::kNumCodecs;
  static constexpr int kStreamBytes = 2 * kAcmMaxPayloadBytes;
  enum JitterBuffer { kMaster = 0, kSlave = 1 };

  bool HaveValidEncoder(const char* caller) const;
  ACMGenericCodec* CreateCodec(const CodecInst& codec);
  void ResetFragmentation();
  int32_t InitializeReceiverSafe();
  int32_t RegisterReceiveCodecMSSafe(const CodecInst& codec, int16_t index, int16_t mirror, int jitterBuffer);
  int32_t UnregisterReceiveCodecSafe(int16_t row);
  int32_t SwitchReceiveCodec(int16_t entry);
  int32_t RebuildSlave();
  int32_t DecoderParamByPayloadTypeSafe(uint8_t payloadType, CodecParams& params);
  static bool IsRow(int16_t row, const char* name);

  int32_t id_;
  AudioPacketizationCallback* packetizationCallback_ = nullptr;
  VadCallback* vadCallback_ = nullptr;
  uint32_t lastOutTimestamp_ = 0xD87F3F9F;
  uint32_t lastInTimestamp_ = 0xD87F3F9F;
  CodecInst sendCodecInst_{};
  uint8_t cnPayloadType8k_ = 13;
  uint8_t cnPayloadType16k_ = 98;
  uint8_t cnPayloadType32k_ = 99;
  uint8_t cnPayloadType48k_ = 100;
  uint8_t redPayloadType_ = 127;
  bool vadEnabled_ = false;
  bool dtxEnabled_ = false;
  int32_t vadMode_ = 0;
  ACMGenericCodec* codecs_[kMaxRows] = {};
  ACMGenericCodec* slaveCodecs_[kMaxRows] = {};
  int16_t mirrorIndex_[kMaxRows];
  bool stereoReceive_[kMaxRows] = {};
  bool stereoReceiveRegistered_ = false;
  bool stereoSend_ = false;
  int32_t currentSendCodecIndex_ = -1;
  int32_t expectedChannels_ = 1;
  int32_t currentReceiveCodecIndex_ = -1;
  bool sendCodecRegistered_ = false;
  ACMResampler inputResampler_;
  ACMResampler outputResampler_;
  ACMJbuf jbuf_;
  CriticalSection* acmLock_;
  CriticalSection* callbackLock_;
  uint8_t lastReceivedPayloadType_ = 255;
  // ReceiveFrequency's answer for the last received payload type, or
  // kNoReceiveFrequency when that type has no initialised decoder. Set under
  // acmLock_ whenever the type or the registered decoders change, read
  // without it: the playout thread asks it of every channel each 10 ms.
  static constexpr int32_t kNoReceiveFrequency = INT32_MIN;
  std::atomic<int32_t> receiveFrequency_{kNoReceiveFrequency};
  void PublishReceiveFrequencySafe();
  // The send codec's rate and channels (0 when none), set under acmLock_
  // whenever the send codec changes and read without it by the capture
  // thread for every sending channel each 10 ms.
  std::atomic<int32_t> sendFrequency_{0};
  std::atomic<int32_t> sendChannels_{0};
  void PublishSendFormatSafe();
  bool isFirstRed_ = true;
  bool fecEnabled_ = false;
  uint8_t* redBuffer_ = nullptr;
  FragmentationHeader* fragmentation_ = nullptr;
  uint32_t lastFecTimestamp_ = 0;
  uint8_t receiveRedPayloadType_ = 255;
  uint8_t previousPayloadType_ = 255;
  int16_t registeredPayloadTypes_[kMaxRows];
  RTPHeader* dummyRtpHeader_ = nullptr;
  int16_t payloadTimestampStep_ = 0;
  bool receiverInitialized_ = false;
  AudioFrame* audioFrame_;
};

}  // namespace vox
