// Base of every codec wrapper of the audio coding module: the encoder input
// buffer of 10 ms blocks, the encoder and decoder life cycle, voice activity
// detection and comfort-noise DTX for codecs without their own, and the
// codec definition handed to the jitter buffer.
//
// Operations without the Safe suffix take the wrapper's lock (and, where
// encoding or decoding state is touched, the jitter buffer's decode lock);
// the Safe and Internal operations run with the locks already held.
#pragma once
#include <cstdint>

#include "engine/coding/codecs/cng.h"
#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/signal/vad.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/rw_lock.h"

namespace vox {

class ACMJbuf;

struct CodecParams {
  CodecInst codecInst;
  bool enableDtx;
  bool enableVad;
  int32_t vadMode;  // 0..3
};

// Encoding type reported by Encode.
enum ACMEncodingType : int16_t {
  kNoEncoding = 0,
  kActiveNormalEncoded = 1,
  kPassiveNormalEncoded = 2,
  kPassiveDTXNB = 3,
  kPassiveDTXWB = 4,
  kPassiveDTXSWB = 5,
  kPassiveDTXFB = 6,
};

constexpr int kAcmInAudioSize = 2560;
constexpr int kAcmInTimestampSize = 32;
constexpr int kAcmMaxPayloadBytes = 7680;
constexpr int kAcmVadLabels = 6;

class ACMGenericCodec {
 public:
  ACMGenericCodec();
  virtual ~ACMGenericCodec();
  ACMGenericCodec(const ACMGenericCodec&) = delete;
  ACMGenericCodec& operator=(const ACMGenericCodec&) = delete;

  // --- Virtual operations (the base behaviour is noted) ---
  virtual ACMGenericCodec* NewInstance() = 0;
  // Reorders an interleaved stereo payload into left then right; the base
  // does nothing. Never reads or writes past *length bytes.
  virtual void DeinterleavePayload(uint8_t* payload, int32_t* length);
  virtual int16_t UpdateDecoderSampFreq(int16_t codecId);
  virtual int16_t UpdateEncoderSampFreq(uint16_t freqHz);
  virtual int16_t EncoderSampFreq(uint16_t& freqHz);
  virtual int32_t ConfigISACBandwidthEstimator(uint8_t frameSizeMs, uint16_t rateBps, bool enforceFrameSize);
  virtual int32_t SetISACMaxPayloadSize(uint16_t maxPayloadBytes);
  virtual int32_t SetISACMaxRate(uint32_t maxRateBps);
  virtual int16_t REDPayloadISAC(int32_t rate, int16_t bandwidthIndex, uint8_t* payload, int16_t* length);
  virtual bool SharesStereoDecoder();
  virtual int16_t SpareHook(void* a, void* b, void* c, void* d, void* e) = 0;
  virtual int32_t Add10MsDataSafe(uint32_t timestamp, const int16_t* data, uint16_t lengthSamples,
                                  uint8_t channels);
  // Fills the jitter buffer's codec definition; -1 when the wrapper refuses.
  virtual int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) = 0;
  virtual bool DecoderParams(CodecParams* params, uint8_t payloadType);
  virtual void ReleaseEncoderSafe() = 0;
  virtual void ReleaseDecoderSafe() = 0;
  virtual int16_t SetBitRateSafe(int32_t rate);
  virtual int32_t BandwidthEstimateSafe();
  virtual int32_t ApplyBandwidthEstimateSafe(int32_t rate);
  virtual int16_t RedundantPayloadSafe(uint8_t* payload, int16_t* length);
  virtual int16_t ReplaceInternalDtxSafe(bool replace);
  virtual int16_t InternalDtxReplacedSafe(bool* replaced);
  virtual int16_t EnableDTX();
  virtual int16_t DisableDTX();
  virtual int16_t InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) = 0;
  virtual int16_t InternalInitEncoder(CodecParams* params) = 0;
  virtual int16_t InternalInitDecoder(CodecParams* params) = 0;
  virtual int16_t InternalCreateEncoder() = 0;
  virtual int16_t InternalCreateDecoder() = 0;
  virtual void InternalFreeEncoderInstance(void* instance) = 0;
  virtual int16_t InternalResetEncoder();
  virtual bool CanChangeEncodingParam(CodecInst& codecInst);
  virtual void ActualRate(int32_t& rate);
  virtual void SaveDecoderParamSafe(const CodecParams* params);

  // --- Locked public operations ---
  int32_t Add10MsData(uint32_t timestamp, const int16_t* data, uint16_t lengthSamples, uint8_t channels);
  int16_t Encode(uint8_t* bitstream, int16_t* lengthBytes, uint32_t* timestamp, ACMEncodingType* encodingType);
  int16_t InitEncoder(CodecParams* params, bool force);
  int16_t ResetEncoder();
  int16_t InitDecoder(CodecParams* params, bool force);
  int16_t ResetDecoder(int16_t payloadType);
  int16_t SetVAD(bool enableDtx, bool enableVad, int mode);
  int16_t EncoderParams(CodecParams* params);
  bool QueryDecoderParams(CodecParams* params, uint8_t payloadType);
  bool DecoderInitialized();
  int16_t SamplesMissing();
  int16_t SetBitRate(int32_t rate);
  int32_t EstimatedBandwidth();
  // The far end's bandwidth estimate handed to the encoder (iSAC); -1 elsewhere.
  int32_t ApplyBandwidthEstimate(int32_t rate);
  int16_t RedundantPayload(uint8_t* payload, int16_t* length);
  int16_t ReplaceInternalDtx(bool replace);
  int16_t InternalDtxReplaced(bool* replaced);
  void SaveDecoderParam(const CodecParams* params);
  void ReleaseEncoder();
  void ReleaseDecoder();
  void SetIsMaster(bool isMaster);
  // Adds this wrapper's decoder to the master or slave jitter buffer (by isMaster).
  int16_t RegisterInJbuf(ACMJbuf* jbuf, const CodecInst& codecInst);
  bool RegisteredInJbuf() const { return registeredInJbuf_; }
  void SetUniqueId(uint32_t id) { uniqueId_ = id; }
  // The jitter buffer's decode lock (not owned); set by the module.
  void SetJbufDecodeLock(RWLock* lock) { jbufDecodeLock_ = lock; }

  // --- Safe operations (locks held by the caller) ---
  int16_t EncodeSafe(uint8_t* bitstream, int16_t* lengthBytes, uint32_t* timestamp, ACMEncodingType* encodingType);
  int16_t InitEncoderSafe(CodecParams* params, bool force);
  int16_t InitDecoderSafe(CodecParams* params, bool force);
  int16_t ResetEncoderSafe();
  int16_t ResetDecoderSafe(int16_t payloadType);
  int16_t EncoderParamsSafe(CodecParams* params);
  int16_t SetVADSafe(bool enableDtx, bool enableVad, int mode);
  int16_t RunVadAndDtx(uint8_t* bitstream, int16_t* lengthBytes, int16_t* dtxSamples);
  int16_t EnableVAD(int mode);
  int16_t DisableVAD();
  int16_t CreateEncoder();
  int16_t CreateDecoder();

  // Read-only views, for the module and for tests.
  int16_t CodecId() const { return codecId_; }
  uint32_t UniqueId() const { return uniqueId_; }
  bool EncoderExists() const { return encoderExists_; }
  bool EncoderInitialized() const { return encoderInitialized_; }
  bool DecoderExists() const { return decoderExists_; }
  bool IsDecoderInitialized() const { return decoderInitialized_; }
  bool VadEnabled() const { return vadEnabled_; }
  bool DtxEnabled() const { return dtxEnabled_; }
  bool HasInternalDtx() const { return hasInternalDtx_; }
  int32_t VadMode() const { return vadMode_; }
  const int16_t* VadLabels() const { return vadLabel_; }
  int16_t BufferedValues() const { return inAudioWrite_; }
  int16_t BufferedTimestamps() const { return inTimestampWrite_; }
  const int16_t* InAudio() const { return inAudio_; }
  const uint32_t* InTimestamps() const { return inTimestamp_; }
  int32_t MissedSamples() const { return missedSamples_; }
  bool IsMaster() const { return isMaster_; }

 protected:
  // Base forms of the DTX switches, reachable past an override.
  int16_t BaseEnableDTX();
  int16_t BaseDisableDTX();
  // The database rate of codecId_ for the encoder, or -1.
  int32_t EncoderRate();

  int16_t codecId_ = -1;
  uint32_t uniqueId_ = 0;
  int16_t* inAudio_ = nullptr;
  int16_t inAudioWrite_ = 0;
  int16_t inAudioRead_ = 0;
  uint32_t* inTimestamp_ = nullptr;
  int16_t inTimestampWrite_ = 0;
  int16_t frameLengthSamples_ = -1;
  int16_t numChannels_ = 1;
  int32_t missedSamples_ = 0;
  bool encoderExists_ = false;
  bool decoderExists_ = false;
  bool encoderInitialized_ = false;
  bool decoderInitialized_ = false;
  bool registeredInJbuf_ = false;
  bool hasInternalDtx_ = false;
  VadInstT* vadInstance_ = nullptr;
  bool vadEnabled_ = false;
  int32_t vadMode_ = 0;
  int16_t vadLabel_[kAcmVadLabels] = {};
  bool dtxEnabled_ = false;
  CngEncInst* cngEncoder_ = nullptr;
  uint8_t cngLpcOrder_ = 8;
  bool sentCnPrevious_ = false;
  bool isMaster_ = true;
  int16_t prevFrameWasCng_ = 0;
  CodecParams encoderParams_{};
  CodecParams decoderParams_{};
  RWLock* jbufDecodeLock_ = nullptr;
  RWLock* codecWrapperLock_ = nullptr;
  uint32_t lastEncodedTimestamp_ = 0;
  uint32_t lastTimestamp_ = 0xD87F3F9F;
  bool isAudioBufferFresh_ = true;
};

}  // namespace vox
