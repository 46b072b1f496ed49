// Codec wrapper base: life cycle, input buffer, encode step, VAD and DTX.
#include "engine/coding/acm_generic_codec.h"

#include <plat/crt.h>

#include <cstring>
#include <new>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_jbuf.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

constexpr int kMaxVadBlock = 1440;  // 30 ms at 48 kHz

// A payload type of -1 marks the parameters as unset. DecoderParams compares it with a uint8_t,
// which can never be -1, so cleared parameters match no payload.
void ClearParams(CodecParams* p) {
  p->codecInst.pltype = -1;
  p->codecInst.plname[0] = '\0';
  p->codecInst.pacsize = 0;
  p->codecInst.rate = 0;
}

// Exclusive wrapper lock plus the decode lock, shared or exclusive; the decode
// lock may be absent (a wrapper not attached to a module).
class WrapperGuard {
 public:
  enum Decode { kNone, kShared, kExclusive };
  WrapperGuard(RWLock* wrapper, bool exclusive, RWLock* decode = nullptr, Decode mode = kNone)
      : wrapper_(wrapper), exclusive_(exclusive), decode_(mode == kNone ? nullptr : decode), mode_(mode) {
    // The wrapper lock comes first and the decode lock second, in every guarded operation. Taking
    // them in the other order elsewhere could deadlock.
    if (wrapper_) exclusive_ ? wrapper_->AcquireLockExclusive() : wrapper_->AcquireLockShared();
    if (decode_) mode_ == kShared ? decode_->AcquireLockShared() : decode_->AcquireLockExclusive();
  }
  ~WrapperGuard() {
    // Released in reverse order, and in the mode remembered from the constructor: a shared acquire
    // has to be paired with a shared release.
    if (decode_) mode_ == kShared ? decode_->ReleaseLockShared() : decode_->ReleaseLockExclusive();
    if (wrapper_) exclusive_ ? wrapper_->ReleaseLockExclusive() : wrapper_->ReleaseLockShared();
  }
  WrapperGuard(const WrapperGuard&) = delete;
  WrapperGuard& operator=(const WrapperGuard&) = delete;

 private:
  RWLock* wrapper_;
  bool exclusive_;
  RWLock* decode_;
  Decode mode_;
};

}  // namespace

ACMGenericCodec::ACMGenericCodec() {
  ClearParams(&encoderParams_);
  ClearParams(&decoderParams_);
  codecWrapperLock_ = RWLock::Create();
}

// Frees only what the base owns. A derived destructor runs before this one and has to free its own
// codec instances, as the base can no longer reach the overrides.
ACMGenericCodec::~ACMGenericCodec() {
  if (vadInstance_ != nullptr) VoxVad_Free(vadInstance_);
  delete[] inAudio_;
  delete[] inTimestamp_;
  if (cngEncoder_ != nullptr) VoxCng_FreeEnc(cngEncoder_);
  delete codecWrapperLock_;
}

// ---------------------------------------------------------------------------
// Base behaviour of the virtual operations.
// ---------------------------------------------------------------------------
void ACMGenericCodec::DeinterleavePayload(uint8_t* /*payload*/, int32_t* /*length*/) {}

int16_t ACMGenericCodec::UpdateDecoderSampFreq(int16_t /*codecId*/) { return 0; }

int16_t ACMGenericCodec::UpdateEncoderSampFreq(uint16_t /*freqHz*/) {
  Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
               "It is asked for a change in smapling frequency while the current send-codec supports only one "
               "sampling rate.");
  return -1;
}

// The rate comes from the codec database by codecId_, so the base suits codecs with one fixed
// rate. On failure freqHz is left untouched.
int16_t ACMGenericCodec::EncoderSampFreq(uint16_t& freqHz) {
  const int f = ACMCodecDB::CodecFreq(codecId_);
  if (f < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
                 "EncoderSampFreq: codec frequency is negative");
    return -1;
  }
  freqHz = static_cast<uint16_t>(f);
  return 0;
}

int32_t ACMGenericCodec::ConfigISACBandwidthEstimator(uint8_t, uint16_t, bool) {
  Trace::Write(kTraceWarning, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
               "The send-codec is not iSAC, failed to config iSAC bandwidth estimator.");
  return -1;
}

int32_t ACMGenericCodec::SetISACMaxPayloadSize(uint16_t) {
  Trace::Write(kTraceWarning, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
               "The send-codec is not iSAC, failed to set iSAC max payload-size.");
  return -1;
}

int32_t ACMGenericCodec::SetISACMaxRate(uint32_t) {
  Trace::Write(kTraceWarning, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
               "The send-codec is not iSAC, failed to set iSAC max rate.");
  return -1;
}

int16_t ACMGenericCodec::REDPayloadISAC(int32_t, int16_t, uint8_t*, int16_t*) {
  Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
               "Error: REDPayloadISAC is an iSAC specific function");
  return -1;
}

bool ACMGenericCodec::SharesStereoDecoder() { return false; }

bool ACMGenericCodec::DecoderParams(CodecParams* params, uint8_t payloadType) {
  if (params == nullptr) return false;
  // Answers only for the payload type saved by the last successful InitDecoderSafe. In the other
  // case the caller gets cleared parameters rather than stale ones.
  if (decoderInitialized_ && payloadType == decoderParams_.codecInst.pltype) {
    *params = decoderParams_;
    return true;
  }
  ClearParams(params);
  return false;
}

// The base treats the codec as fixed-rate: the only rate accepted is the one in its database row,
// and accepting it changes nothing.
int16_t ACMGenericCodec::SetBitRateSafe(int32_t rate) {
  CodecInst row;
  if (ACMCodecDB::Codec(codecId_, &row) < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
                 "SetBitRateSafe: error in ACMCodecDB::Codec");
    return -1;
  }
  if (row.rate == rate) return 0;
  Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
               "SetBitRateSafe: rate value is not acceptable");
  return -1;
}

// These defaults refuse features that a codec has to supply by overriding them.
int32_t ACMGenericCodec::BandwidthEstimateSafe() { return -1; }
int32_t ACMGenericCodec::ApplyBandwidthEstimateSafe(int32_t) { return -1; }
int16_t ACMGenericCodec::RedundantPayloadSafe(uint8_t*, int16_t*) { return -1; }
int16_t ACMGenericCodec::ReplaceInternalDtxSafe(bool) { return -1; }

// A codec without DTX of its own has nothing to replace, so the answer is false and the call still
// succeeds.
int16_t ACMGenericCodec::InternalDtxReplacedSafe(bool* replaced) {
  if (replaced != nullptr) *replaced = false;
  return 0;
}

int16_t ACMGenericCodec::EnableDTX() { return BaseEnableDTX(); }
int16_t ACMGenericCodec::DisableDTX() { return BaseDisableDTX(); }

// Generic DTX is a comfort noise encoder that RunVadAndDtx feeds with silent blocks. It is refused
// while the codec's own DTX is in charge, so that the two are not active together.
int16_t ACMGenericCodec::BaseEnableDTX() {
  if (hasInternalDtx_) return -1;
  if (dtxEnabled_) return 0;
  const int32_t rate = EncoderRate();
  if (rate < 0 || VoxCng_CreateEnc(&cngEncoder_) < 0 ||
      VoxCng_InitEnc(cngEncoder_, static_cast<uint16_t>(rate), 100, cngLpcOrder_) < 0) {
    // Creation may have succeeded before the initialisation failed, so the instance is freed here.
    // A null cngEncoder_ also keeps RunVadAndDtx from using it.
    if (cngEncoder_ != nullptr) VoxCng_FreeEnc(cngEncoder_);
    cngEncoder_ = nullptr;
    return -1;
  }
  dtxEnabled_ = true;
  return 0;
}

int16_t ACMGenericCodec::BaseDisableDTX() {
  // A codec with internal DTX has to switch it off through its own DisableDTX; this path only
  // knows the comfort noise encoder.
  if (hasInternalDtx_) return -1;
  if (cngEncoder_ != nullptr) VoxCng_FreeEnc(cngEncoder_);
  cngEncoder_ = nullptr;
  dtxEnabled_ = false;
  return 0;
}

// Resetting means initialising again with the parameters saved by the last successful
// InitEncoderSafe.
int16_t ACMGenericCodec::InternalResetEncoder() { return InternalInitEncoder(&encoderParams_); }

bool ACMGenericCodec::CanChangeEncodingParam(CodecInst&) { return true; }

void ACMGenericCodec::ActualRate(int32_t&) {}

void ACMGenericCodec::SaveDecoderParamSafe(const CodecParams* params) {
  if (params != nullptr) decoderParams_ = *params;
}

// Widens the rate to 32 bits so that -1 can report failure beside the full unsigned 16-bit range.
int32_t ACMGenericCodec::EncoderRate() {
  uint16_t f = 0;
  if (EncoderSampFreq(f) < 0) return -1;
  return f;
}

// ---------------------------------------------------------------------------
// Locked operations.
// ---------------------------------------------------------------------------
int32_t ACMGenericCodec::Add10MsData(uint32_t timestamp, const int16_t* data, uint16_t lengthSamples,
                                     uint8_t channels) {
  WrapperGuard g(codecWrapperLock_, true);
  return Add10MsDataSafe(timestamp, data, lengthSamples, channels);
}

int16_t ACMGenericCodec::Encode(uint8_t* bitstream, int16_t* lengthBytes, uint32_t* timestamp,
                                ACMEncodingType* encodingType) {
  // Encoder calls share the decode lock while decoder initialisation takes it exclusively, so the
  // two cannot overlap. That matters for a codec whose single instance serves both directions.
  WrapperGuard g(codecWrapperLock_, true, jbufDecodeLock_, WrapperGuard::kShared);
  return EncodeSafe(bitstream, lengthBytes, timestamp, encodingType);
}

int16_t ACMGenericCodec::InitEncoder(CodecParams* params, bool force) {
  WrapperGuard g(codecWrapperLock_, true, jbufDecodeLock_, WrapperGuard::kShared);
  return InitEncoderSafe(params, force);
}

int16_t ACMGenericCodec::ResetEncoder() {
  WrapperGuard g(codecWrapperLock_, true, jbufDecodeLock_, WrapperGuard::kShared);
  return ResetEncoderSafe();
}

int16_t ACMGenericCodec::InitDecoder(CodecParams* params, bool force) {
  // Exclusive, because initialisation rewrites decoder state that a holder of the shared lock may
  // be using.
  WrapperGuard g(codecWrapperLock_, true, jbufDecodeLock_, WrapperGuard::kExclusive);
  return InitDecoderSafe(params, force);
}

int16_t ACMGenericCodec::ResetDecoder(int16_t payloadType) {
  WrapperGuard g(codecWrapperLock_, true, jbufDecodeLock_, WrapperGuard::kExclusive);
  return ResetDecoderSafe(payloadType);
}

int16_t ACMGenericCodec::SetVAD(bool enableDtx, bool enableVad, int mode) {
  WrapperGuard g(codecWrapperLock_, true);
  return SetVADSafe(enableDtx, enableVad, mode);
}

int16_t ACMGenericCodec::EncoderParams(CodecParams* params) {
  // A shared lock is enough for a plain read, and several readers can run at once.
  WrapperGuard g(codecWrapperLock_, false);
  return EncoderParamsSafe(params);
}

bool ACMGenericCodec::QueryDecoderParams(CodecParams* params, uint8_t payloadType) {
  WrapperGuard g(codecWrapperLock_, false);
  return DecoderParams(params, payloadType);
}

bool ACMGenericCodec::DecoderInitialized() {
  WrapperGuard g(codecWrapperLock_, false);
  return decoderInitialized_;
}

int16_t ACMGenericCodec::SamplesMissing() {
  WrapperGuard g(codecWrapperLock_, false);
  const int32_t missing = frameLengthSamples_ - inAudioWrite_;
  return static_cast<int16_t>(missing > 0 ? missing : 0);
}

int16_t ACMGenericCodec::SetBitRate(int32_t rate) {
  WrapperGuard g(codecWrapperLock_, true);
  return SetBitRateSafe(rate);
}

int32_t ACMGenericCodec::EstimatedBandwidth() {
  WrapperGuard g(codecWrapperLock_, true);
  return BandwidthEstimateSafe();
}

int32_t ACMGenericCodec::ApplyBandwidthEstimate(int32_t rate) {
  WrapperGuard g(codecWrapperLock_, true);
  return ApplyBandwidthEstimateSafe(rate);
}

int16_t ACMGenericCodec::RedundantPayload(uint8_t* payload, int16_t* length) {
  WrapperGuard g(codecWrapperLock_, true);
  return RedundantPayloadSafe(payload, length);
}

int16_t ACMGenericCodec::ReplaceInternalDtx(bool replace) {
  WrapperGuard g(codecWrapperLock_, true);
  return ReplaceInternalDtxSafe(replace);
}

int16_t ACMGenericCodec::InternalDtxReplaced(bool* replaced) {
  WrapperGuard g(codecWrapperLock_, true);
  return InternalDtxReplacedSafe(replaced);
}

void ACMGenericCodec::SaveDecoderParam(const CodecParams* params) {
  WrapperGuard g(codecWrapperLock_, true);
  SaveDecoderParamSafe(params);
}

// Puts VAD, DTX and comfort noise back to their defaults before the codec frees its encoder. The
// audio and timestamp buffers are kept until the destructor, so a later InitEncoderSafe uses them
// again.
void ACMGenericCodec::ReleaseEncoder() {
  WrapperGuard g(codecWrapperLock_, true);
  if (vadInstance_ != nullptr) VoxVad_Free(vadInstance_);
  vadInstance_ = nullptr;
  vadEnabled_ = false;
  vadMode_ = 0;
  // Cleared directly and not through DisableDTX, which for G.729 would re-initialise an encoder
  // that is about to be freed.
  dtxEnabled_ = false;
  if (cngEncoder_ != nullptr) VoxCng_FreeEnc(cngEncoder_);
  cngEncoder_ = nullptr;
  cngLpcOrder_ = 8;
  ReleaseEncoderSafe();
}

void ACMGenericCodec::ReleaseDecoder() {
  WrapperGuard g(codecWrapperLock_, true);
  // With -1 here, DecoderParams can no longer match a payload type to the released decoder.
  decoderParams_.codecInst.pltype = -1;
  ReleaseDecoderSafe();
}

void ACMGenericCodec::SetIsMaster(bool isMaster) {
  WrapperGuard g(codecWrapperLock_, true);
  isMaster_ = isMaster;
}

int16_t ACMGenericCodec::RegisterInJbuf(ACMJbuf* jbuf, const CodecInst& codecInst) {
  WrapperGuard g(codecWrapperLock_, true);
  JbufCodecDef def{};
  // The codec fills in the definition first. G.729 refuses when its decoder is not initialised, so
  // InitDecoder has to come before registration.
  if (CodeDef(def, codecInst) < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
                 "RegisterInJbuf: error, failed to register");
    registeredInJbuf_ = false;
    return -1;
  }
  if (jbuf == nullptr || jbuf->AddCodec(&def, isMaster_) < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
                 "RegisterInJbuf: error, failed to add codec");
    registeredInJbuf_ = false;
    return -1;
  }
  registeredInJbuf_ = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Encoder and decoder life cycle.
// ---------------------------------------------------------------------------
int16_t ACMGenericCodec::CreateEncoder() {
  // Calling this again is harmless: an existing instance is kept, and the flag is set only after
  // the codec's own creation succeeded.
  if (encoderExists_) return 0;
  if (InternalCreateEncoder() < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
                 "CreateEncoder: error in internal create encoder");
    return -1;
  }
  encoderExists_ = true;
  return 0;
}

int16_t ACMGenericCodec::CreateDecoder() {
  if (decoderExists_) return 0;
  if (InternalCreateDecoder() < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
                 "CreateDecoder: error in internal create decoder");
    return -1;
  }
  decoderExists_ = true;
  return 0;
}

// Checks the parameters, creates the encoder if needed, initialises it, then makes the buffers and
// applies VAD and DTX. A return of 1, passed on from SetVADSafe, means success with VAD switched
// on because DTX needs it.
int16_t ACMGenericCodec::InitEncoderSafe(CodecParams* params, bool force) {
  const int32_t id = static_cast<int32_t>(uniqueId_);
  if (params == nullptr) return -1;
  int mirrorId = -1;
  const int number = ACMCodecDB::CodecNumber(params->codecInst, &mirrorId);
  if (number < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, id, "InitEncoderSafe: error, codec number negative");
    return -1;
  }
  // The wrapper is tied to one database entry, but a request may also match through its mirror
  // entry. A negative codecId_ skips the check.
  if (codecId_ >= 0 && number != codecId_ && mirrorId != codecId_) {
    Trace::Write(kTraceError, kTraceAudioCoding, id,
                 "InitEncoderSafe: current codec is not the same as the one given by codecParams");
    return -1;
  }
  if (!CanChangeEncodingParam(params->codecInst)) {
    Trace::Write(kTraceError, kTraceAudioCoding, id, "InitEncoderSafe: cannot change encoding parameters");
    return -1;
  }
  // A codec whose one instance serves both directions (iSAC) may have its
  // encoder set up for the decoder's sake, without the input buffers: the
  // first registration for sending still initialises it fully.
  if (encoderInitialized_ && !force && inAudio_ != nullptr && inTimestamp_ != nullptr) return 0;
  if (!encoderExists_ && CreateEncoder() < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, id, "InitEncoderSafe: cannot create encoder");
    return -1;
  }
  // Stored before the codec's own initialisation runs, so an override can already rely on the
  // frame length and channel count. Both keep the new values even if that initialisation fails.
  frameLengthSamples_ = static_cast<int16_t>(params->codecInst.pacsize);
  numChannels_ = static_cast<int16_t>(params->codecInst.channels);
  if (InternalInitEncoder(params) < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, id, "InitEncoderSafe: error in init encoder");
    encoderInitialized_ = false;
    return -1;
  }
  // Saved before SetVADSafe runs, since that method reads the codec name from encoderParams_ to
  // pick the DTX path.
  encoderParams_ = *params;
  encoderInitialized_ = true;
  // Allocated once and kept over later initialisations. If an allocation fails, the encoder
  // already counts as initialised, but the null buffer defeats the early return above and the next
  // call tries again.
  if (inAudio_ == nullptr) {
    inAudio_ = new (std::nothrow) int16_t[kAcmInAudioSize]();
    if (inAudio_ == nullptr) return -1;
  }
  if (inTimestamp_ == nullptr) {
    inTimestamp_ = new (std::nothrow) uint32_t[kAcmInTimestampSize]();
    if (inTimestamp_ == nullptr) return -1;
  }
  // The buffer positions are not touched here, so audio already waiting survives a forced
  // initialisation; ResetEncoderSafe is what empties the buffer.
  isAudioBufferFresh_ = true;
  return SetVADSafe(params->enableDtx, params->enableVad, params->vadMode);
}

int16_t ACMGenericCodec::InitDecoderSafe(CodecParams* params, bool force) {
  const int32_t id = static_cast<int32_t>(uniqueId_);
  if (params == nullptr) return -1;
  int mirrorId = -1;
  const int number = ACMCodecDB::ReceiverCodecNumber(params->codecInst, &mirrorId);
  if (number < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, id, "InitDecoderSafe: error, invalid codec number");
    return -1;
  }
  if (codecId_ >= 0 && number != codecId_ && mirrorId != codecId_) {
    Trace::Write(kTraceError, kTraceAudioCoding, id,
                 "InitDecoderSafe: current codec is not the same as the one given by codecParams");
    return -1;
  }
  // Placed after the codec checks, so a request for a different codec fails even when this decoder
  // is already running.
  if (decoderInitialized_ && !force) return 0;
  if (!decoderExists_ && CreateDecoder() < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, id, "InitDecoderSafe: cannot create decoder");
    return -1;
  }
  if (InternalInitDecoder(params) < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, id, "InitDecoderSafe: cannot init decoder");
    decoderInitialized_ = false;
    return -1;
  }
  // Saved only after success: DecoderParams later compares incoming payload types with this copy.
  SaveDecoderParamSafe(params);
  decoderInitialized_ = true;
  return 0;
}

int16_t ACMGenericCodec::ResetEncoderSafe() {
  if (!encoderExists_ || !encoderInitialized_) return 0;
  // All three positions go back to zero together, because audio and timestamps have to describe
  // the same stretch of input.
  inAudioWrite_ = inAudioRead_ = inTimestampWrite_ = 0;
  missedSamples_ = 0;
  if (inAudio_ != nullptr) std::memset(inAudio_, 0, kAcmInAudioSize * sizeof(int16_t));
  if (inTimestamp_ != nullptr) std::memset(inTimestamp_, 0, kAcmInTimestampSize * sizeof(uint32_t));
  isAudioBufferFresh_ = true;
  // Remembered now, because DisableDTX and DisableVAD below clear these flags.
  const bool dtx = dtxEnabled_, vad = vadEnabled_;
  const int mode = vadMode_;
  if (InternalResetEncoder() < 0) {
    Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
                 "ResetEncoderSafe: error in reset encoder");
    return -1;
  }
  // Both are taken down before being set up again. EnableVAD keeps a running instance, so without
  // this step the VAD would carry its old state over the reset.
  DisableDTX();
  DisableVAD();
  return SetVADSafe(dtx, vad, mode);
}

int16_t ACMGenericCodec::ResetDecoderSafe(int16_t payloadType) {
  if (!decoderExists_ || !decoderInitialized_) return 0;
  CodecParams params;
  // A payload type other than the saved one yields cleared parameters, and the decoder is then
  // initialised with those.
  DecoderParams(&params, static_cast<uint8_t>(payloadType));
  return InternalInitDecoder(&params);
}

int16_t ACMGenericCodec::EncoderParamsSafe(CodecParams* params) {
  if (params == nullptr) return -1;
  if (encoderInitialized_) {
    *params = encoderParams_;
    // Lets a codec replace the stored rate with the one in use; the base leaves it as it is.
    ActualRate(params->codecInst.rate);
    return 0;
  }
  ClearParams(params);
  Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(uniqueId_),
               "EncoderParamsSafe: error, encoder not initialized");
  return -1;
}

// ---------------------------------------------------------------------------
// Input buffer and encoding.
// ---------------------------------------------------------------------------
int32_t ACMGenericCodec::Add10MsDataSafe(uint32_t timestamp, const int16_t* data, uint16_t lengthSamples,
                                         uint8_t channels) {
  const int32_t rate = EncoderRate();
  // The block has to be exactly 10 ms per channel: at 16000 Hz that is 160 samples, whatever the
  // channel count.
  if (rate < 0 || rate / 100 != lengthSamples) return -1;
  // Counts interleaved values, the unit of inAudioWrite_ and inAudioRead_. A stereo block at 48
  // kHz has 480 samples per channel, so n is 960.
  const int32_t n = lengthSamples * channels;
  // Nothing to buffer into before the encoder's first initialisation; a block
  // larger than the whole buffer cannot be taken.
  if (inAudio_ == nullptr || inTimestamp_ == nullptr || data == nullptr || n <= 0 || n > kAcmInAudioSize)
    return -1;
  const int32_t id = static_cast<int32_t>(uniqueId_);
  if (timestamp == lastTimestamp_) {
    // A repeated timestamp replaces the previous block: the write position steps back by n and one
    // stamp is removed, so the append below overwrites it. If the buffer no longer holds that
    // much, the block is simply appended.
    if (inAudioWrite_ >= n && inTimestampWrite_ > 0) {
      inAudioWrite_ = static_cast<int16_t>(inAudioWrite_ - n);
      --inTimestampWrite_;
      Trace::Write(kTraceDebug, kTraceAudioCoding, id,
                   "Adding 10ms with previous timestamp, overwriting the previous 10ms");
    } else {
      Trace::Write(kTraceDebug, kTraceAudioCoding, id, "Adding 10ms with previous timestamp, this will sound bad");
    }
  }
  lastTimestamp_ = timestamp;
  if (inAudioWrite_ + n <= kAcmInAudioSize) {
    std::memcpy(inAudio_ + inAudioWrite_, data, static_cast<size_t>(n) * sizeof(int16_t));
    inAudioWrite_ = static_cast<int16_t>(inAudioWrite_ + n);
    if (inTimestampWrite_ >= kAcmInTimestampSize) {
      // Blocks shorter than the buffer's granularity: the oldest stamp goes.
      std::memmove(inTimestamp_, inTimestamp_ + 1, (kAcmInTimestampSize - 1) * sizeof(uint32_t));
      inTimestampWrite_ = kAcmInTimestampSize - 1;
    }
    inTimestamp_[inTimestampWrite_++] = timestamp;
    isAudioBufferFresh_ = false;
    return 0;
  }
  // Overflow: keep the newest values, drop the oldest and their timestamps.
  const int32_t missed = inAudioWrite_ + n - kAcmInAudioSize;
  // Shifting out the oldest values leaves room for exactly n at the end. With 160 values free and
  // n = 320, missed is 160: the oldest 160 go, the rest moves to the front and the new block fills
  // the last 320 places.
  std::memmove(inAudio_, inAudio_ + missed, static_cast<size_t>(kAcmInAudioSize - n) * sizeof(int16_t));
  std::memcpy(inAudio_ + kAcmInAudioSize - n, data, static_cast<size_t>(n) * sizeof(int16_t));
  // Converts lost values to whole 10 ms stamps: 960 stereo values at 48 kHz are 480 per channel,
  // and 480 * 100 / 48000 = 1. The division rounds down, so losing less than 10 ms drops no stamp.
  int32_t dropStamps = (missed / channels) * 100 / rate;
  if (dropStamps > inTimestampWrite_) dropStamps = inTimestampWrite_;
  std::memmove(inTimestamp_, inTimestamp_ + dropStamps,
               static_cast<size_t>(inTimestampWrite_ - dropStamps) * sizeof(uint32_t));
  inTimestampWrite_ = static_cast<int16_t>(inTimestampWrite_ - dropStamps);
  // The rounding above may have dropped no stamp from a full array, so one place is freed before
  // the new stamp is written.
  if (inTimestampWrite_ >= kAcmInTimestampSize) {
    std::memmove(inTimestamp_, inTimestamp_ + 1, (kAcmInTimestampSize - 1) * sizeof(uint32_t));
    inTimestampWrite_ = kAcmInTimestampSize - 1;
  }
  inTimestamp_[inTimestampWrite_++] = timestamp;
  missedSamples_ += missed;
  inAudioWrite_ = kAcmInAudioSize;
  isAudioBufferFresh_ = false;
  // The negative result is the number of old values lost. Unlike the -1 for bad arguments, the new
  // block has been stored.
  return -missed;
}

// Takes one frame from the front of the buffer, lets the VAD choose between comfort noise and the
// codec, then removes what was consumed. Failures after the VAD step starts are noted in a flag
// instead of returning, so that the clean-up at the end still runs.
int16_t ACMGenericCodec::EncodeSafe(uint8_t* bitstream, int16_t* lengthBytes, uint32_t* timestamp,
                                    ACMEncodingType* encodingType) {
  if (bitstream == nullptr || lengthBytes == nullptr || timestamp == nullptr || encodingType == nullptr) return -1;
  const int32_t id = static_cast<int32_t>(uniqueId_);
  // Too little audio is not an error: nothing is consumed and the caller adds more. The product
  // counts interleaved values, so 20 ms of stereo at 16 kHz needs 640.
  if (inAudioWrite_ < frameLengthSamples_ * numChannels_) {
    *lengthBytes = 0;
    *timestamp = 0;
    *encodingType = kNoEncoding;
    return 0;
  }
  // A block size of 0 means one InternalEncode call makes the whole packet; a positive size means
  // calling it repeatedly until the frame is used up.
  const int codingBlock = ACMCodecDB::BasicCodingBlock(codecId_);
  if (codingBlock < 0 || !encoderExists_ || !encoderInitialized_ || inTimestamp_ == nullptr) {
    *lengthBytes = 0;
    *timestamp = 0;
    *encodingType = kNoEncoding;
    Trace::Write(kTraceError, kTraceAudioCoding, id, "EncodeSafe: error, basic coding sample block is negative");
    return -1;
  }
  const int32_t rate = EncoderRate();
  // Reading starts at the front on every call, since the end of this method moves unread audio
  // there.
  inAudioRead_ = 0;
  *timestamp = inTimestamp_[0];
  *lengthBytes = 0;
  int16_t dtxSamples = 0;
  bool failed = false;
  const int16_t status = RunVadAndDtx(bitstream, lengthBytes, &dtxSamples);
  if (status < 0) {
    *lengthBytes = 0;
    *timestamp = 0;
    *encodingType = kNoEncoding;
    // The read position is still 0 here, so the frame stays buffered and the next call sees it
    // again.
    failed = true;
  } else if (dtxSamples > 0) {
    // Only the audio covered by comfort noise is consumed, which can be less than a frame. For 40
    // ms of mono at 8 kHz with a silent start, 160 of the 320 samples go and the other 160 stay.
    inAudioRead_ = dtxSamples;
    switch (rate) {
      case 8000: *encodingType = kPassiveDTXNB; break;
      case 16000: *encodingType = kPassiveDTXWB; break;
      case 32000: *encodingType = kPassiveDTXSWB; break;
      case 48000: *encodingType = kPassiveDTXFB; break;
      default:
        Trace::Write(kTraceError, kTraceAudioCoding, id, "EncodeSafe: Wrong sampling frequency for DTX.");
        failed = true;
        break;
    }
    // A length of 1 together with kNoEncoding is a marker, not a payload: audio was consumed but
    // there is nothing to send. A plain 0 is also the answer for too little audio.
    if (!failed && *lengthBytes == 0 && (sentCnPrevious_ || inAudioWrite_ - inAudioRead_ <= 0)) {
      *lengthBytes = 1;
      *encodingType = kNoEncoding;
    }
    sentCnPrevious_ = true;
  } else {
    sentCnPrevious_ = false;
    if (codingBlock == 0) {
      if (InternalEncode(bitstream, lengthBytes) < 0) {
        Trace::Write(kTraceError, kTraceAudioCoding, id, "EncodeSafe: error in internalEncode");
        *lengthBytes = 0;
        *encodingType = kNoEncoding;
        failed = true;
      }
    } else {
      int32_t total = 0;
      while (inAudioRead_ < frameLengthSamples_) {
        // Kept so the loop can tell whether the call moved inAudioRead_; the codec's
        // InternalEncode is responsible for advancing it.
        const int16_t before = inAudioRead_;
        int16_t len = 0;
        const int16_t r = InternalEncode(bitstream + total, &len);
        // A call that consumes nothing would never finish the packet.
        if (r < 0 || len < 0 || total + len > kAcmMaxPayloadBytes || inAudioRead_ <= before) {
          failed = true;
          break;
        }
        // Each call writes behind the bytes of the earlier ones, so the blocks join into one
        // payload.
        total += len;
      }
      if (failed) {
        *lengthBytes = 0;
        *encodingType = kNoEncoding;
        Trace::Write(kTraceError, kTraceAudioCoding, id, "EncodeSafe: error in InternalEncode");
      } else {
        *lengthBytes = static_cast<int16_t>(total);
      }
    }
    if (!failed) {
      *encodingType = vadLabel_[0] == 1 ? kActiveNormalEncoded : kPassiveNormalEncoded;
      // An encoder may take in audio without producing a packet yet. Once the buffer is empty this
      // is reported with the same marker as in the comfort noise case.
      if (*lengthBytes == 0 && inAudioWrite_ - inAudioRead_ <= 0) {
        *lengthBytes = 1;
        *encodingType = kNoEncoding;
      }
    }
  }
  // Drop what was consumed, with its timestamps.
  if (inAudioRead_ > inAudioWrite_) inAudioRead_ = inAudioWrite_;
  if (rate > 0 && numChannels_ > 0) {
    // Consumed values become 10 ms stamps: 640 stereo values at 16 kHz are 320 per channel, and
    // 320 * 100 / 16000 = 2 stamps to drop. This keeps inTimestamp_[0] in step with the first
    // value left in the buffer.
    int32_t k = (inAudioRead_ / numChannels_) * 100 / rate;
    if (k > inTimestampWrite_) k = inTimestampWrite_;
    std::memmove(inTimestamp_, inTimestamp_ + k, static_cast<size_t>(inTimestampWrite_ - k) * sizeof(uint32_t));
    inTimestampWrite_ = static_cast<int16_t>(inTimestampWrite_ - k);
  }
  // The ranges can overlap when more is left than was consumed, which memmove allows and memcpy
  // does not.
  std::memmove(inAudio_, inAudio_ + inAudioRead_,
               static_cast<size_t>(inAudioWrite_ - inAudioRead_) * sizeof(int16_t));
  inAudioWrite_ = static_cast<int16_t>(inAudioWrite_ - inAudioRead_);
  inAudioRead_ = 0;
  // Holds 0 after a failed VAD or DTX step, because the output timestamp was cleared there.
  lastEncodedTimestamp_ = *timestamp;
  return failed ? -1 : *lengthBytes;
}

// Labels the frame in one or two blocks and, with generic DTX, encodes a silent first block as
// comfort noise. A dtxSamples above 0 tells EncodeSafe to skip the codec. The return value matters
// only by its sign, as it may come from either the VAD or the noise encoder.
int16_t ACMGenericCodec::RunVadAndDtx(uint8_t* bitstream, int16_t* lengthBytes, int16_t* dtxSamples) {
  if (!vadEnabled_) {
    // Without a VAD all audio counts as speech, so EncodeSafe reports active encoding unless the
    // codec itself clears the labels.
    for (int16_t& l : vadLabel_) l = 1;
    *dtxSamples = 0;
    return 0;
  }
  const int32_t rate = EncoderRate();
  if (rate <= 0 || vadInstance_ == nullptr) return -1;
  // Samples per channel in 10 ms, so 20 * s / 10 below is 20 ms: at 16 kHz s is 160 and the result
  // is 320.
  const int32_t s = rate / 100;
  const int32_t frameMs = frameLengthSamples_ * 1000 / rate;
  int32_t lengths[2];
  int blocks;
  // A 40 ms frame is split into equal halves. Other frames above 30 ms give 30 ms plus the rest:
  // 60 ms at 8 kHz is 480 samples, split into 240 and 240.
  if (frameMs == 40) {
    lengths[0] = lengths[1] = 20 * s / 10;
    blocks = 2;
  } else if (frameMs > 30) {
    lengths[0] = 30 * s / 10;
    lengths[1] = frameLengthSamples_ - lengths[0];
    blocks = 2;
  } else {
    lengths[0] = frameLengthSamples_;
    blocks = 1;
  }
  int16_t status = 0;
  int32_t offset = 0;
  for (int i = 0; i < blocks; ++i) {
    const int32_t len = lengths[i];
    // Guards the fixed array below, which holds 30 ms at the highest rate.
    if (len <= 0 || len > kMaxVadBlock) return -1;
    int16_t block[kMaxVadBlock];
    if (numChannels_ == 2) {
      for (int32_t k = 0; k < len; ++k) {
        // Stereo is averaged to mono for the VAD. The sum needs 32 bits: 30000 + 30000 is 60000,
        // too large for int16_t, while the halved result fits again.
        const int32_t l = inAudio_[2 * (offset + k)], r = inAudio_[2 * (offset + k) + 1];
        block[k] = static_cast<int16_t>((l + r) / 2);
      }
    } else {
      std::memcpy(block, inAudio_ + offset, static_cast<size_t>(len) * sizeof(int16_t));
    }
    const int label = VoxVad_Process(vadInstance_, rate, block, len);
    if (label < 0) {
      *dtxSamples = static_cast<int16_t>(*dtxSamples + len);
      return -1;
    }
    vadLabel_[i] = static_cast<int16_t>(label);
    status = static_cast<int16_t>(label);
    *dtxSamples = 0;
    // Only a silent first block can start comfort noise. If the frame opens with speech and the
    // second block is silent, the whole frame goes to the codec.
    if (label == 0 && i == 0 && dtxEnabled_ && !hasInternalDtx_ && cngEncoder_ != nullptr) {
      for (int32_t k = 0; k < len / s; ++k) {
        int16_t bytes = 0;
        // The noise encoder takes 10 ms pieces. The last argument is 1 only for the first piece
        // after a block that was not comfort noise, which marks the start of a silent stretch.
        status = VoxCng_Encode(cngEncoder_, block + k * s, static_cast<int16_t>(s), bitstream, &bytes,
                               prevFrameWasCng_ == 0 ? 1 : 0);
        if (status < 0) return -1;
        prevFrameWasCng_ = 1;
        *dtxSamples = static_cast<int16_t>(*dtxSamples + numChannels_ * s);
        *lengthBytes = static_cast<int16_t>(*lengthBytes + bytes);
      }
      // The noise has to cover the block completely, counted in interleaved values like the buffer
      // positions; otherwise the count is cleared and the codec encodes the frame.
      if (*dtxSamples != numChannels_ * len) *dtxSamples = 0;
    } else {
      // A block that is not sent as comfort noise ends the silent stretch, so the next noise piece
      // counts as a first one again.
      prevFrameWasCng_ = 0;
    }
    // Leaves before the second block is examined: that audio stays in the buffer and is judged
    // afresh as part of the next frame.
    if (*dtxSamples > 0) return status;
    offset += len;
  }
  return status;
}

// Applies DTX first, then VAD. Generic DTX depends on the VAD, so asking for DTX without VAD
// switches the VAD on anyway and returns 1 to say so; 0 means the settings were applied as asked.
int16_t ACMGenericCodec::SetVADSafe(bool enableDtx, bool enableVad, int mode) {
  const int32_t id = static_cast<int32_t>(uniqueId_);
  // G.729 overrides EnableDTX and DisableDTX to drive its own DTX. Once that has been replaced,
  // the base versions have to be called by name to reach the comfort noise encoder.
  const bool g729Generic = _stricmp(encoderParams_.codecInst.plname, "G729") == 0 && !hasInternalDtx_;
  if (enableDtx) {
    const int16_t r = g729Generic ? BaseEnableDTX() : EnableDTX();
    if (r < 0) {
      Trace::Write(kTraceError, kTraceAudioCoding, id, "SetVADSafe: error in enable DTX");
      return -1;
    }
    // The codec detects silence itself in this case, so the VAD simply follows the caller's wish.
    if (hasInternalDtx_) {
      vadMode_ = mode;
      return enableVad ? EnableVAD(mode) : DisableVAD();
    }
    const bool wasOn = vadEnabled_;
    // Needed even when enableVad is false: RunVadAndDtx returns at once when the VAD is off, and
    // no comfort noise would ever be made.
    if (EnableVAD(mode) < 0) {
      if (!wasOn) DisableDTX();
      Trace::Write(kTraceError, kTraceAudioCoding, id, "SetVADSafe: error in enable VAD");
      return -1;
    }
    return enableVad ? 0 : 1;
  }
  if (g729Generic) {
    BaseDisableDTX();
  } else {
    DisableDTX();
  }
  if (enableVad) return EnableVAD(mode);
  DisableVAD();
  return 0;
}

int16_t ACMGenericCodec::EnableVAD(int mode) {
  const int32_t id = static_cast<int32_t>(uniqueId_);
  // Refused before anything is changed, so a VAD that is already running keeps its mode.
  if (mode > 3) {
    Trace::Write(kTraceError, kTraceAudioCoding, id, "EnableVAD: error in VAD mode range");
    return -1;
  }
  bool created = false;
  // A VAD already in use is kept with its state and only gets the new mode; a new instance is
  // built only when it was off.
  if (!vadEnabled_) {
    if (vadInstance_ != nullptr) VoxVad_Free(vadInstance_);
    vadInstance_ = nullptr;
    if (VoxVad_Create(&vadInstance_) < 0) {
      vadInstance_ = nullptr;
      Trace::Write(kTraceError, kTraceAudioCoding, id, "EnableVAD: error in create VAD");
      return -1;
    }
    if (VoxVad_Init(vadInstance_) < 0) {
      VoxVad_Free(vadInstance_);
      vadInstance_ = nullptr;
      Trace::Write(kTraceError, kTraceAudioCoding, id, "EnableVAD: error in init VAD");
      return -1;
    }
    created = true;
  }
  if (VoxVad_SetMode(vadInstance_, mode) < 0) {
    // Only an instance made by this call is thrown away. A VAD that was running before stays
    // enabled, and vadMode_ keeps its earlier value.
    if (created) {
      VoxVad_Free(vadInstance_);
      vadInstance_ = nullptr;
    }
    Trace::Write(kTraceDebug, kTraceAudioCoding, id, "EnableVAD: failed to set the VAD mode");
    return -1;
  }
  // Set only after every step succeeded, so that an enabled VAD has an instance behind it.
  vadMode_ = mode;
  vadEnabled_ = true;
  return 0;
}

// Works in any state, also when the VAD is already off. vadMode_ is left alone, and
// ResetEncoderSafe passes its own saved copy back in.
int16_t ACMGenericCodec::DisableVAD() {
  if (vadInstance_ != nullptr) VoxVad_Free(vadInstance_);
  vadInstance_ = nullptr;
  vadEnabled_ = false;
  return 0;
}

}  // namespace vox
