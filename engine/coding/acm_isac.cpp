// The iSAC codec wrapper: one iSAC instance for both directions of a call,
// the bandwidth estimates exchanged with the module as rates.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_codecs.h"
#include "engine/coding/isac/isac.h"
#include "engine/voice/rw_lock.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// Two ascending runs of 12 entries, where entry i + 12 is 100 above entry i (15200 at 4, 15300 at
// 16). All 24 values differ, so a rate taken from this table leads back to exactly one index.
// BandwidthEstimateSafe turns an index into a rate and ApplyBandwidthEstimateSafe turns it back,
// so an edit here changes both directions.
const int32_t kIsacRates16[24] = {10000, 11100, 12300, 13700, 15200, 16900, 18800, 20900, 23300, 25900, 28700, 31900,
                                  10100, 11200, 12400, 13800, 15300, 17000, 18900, 21000, 23400, 26000, 28800, 32000};
// Unlike the 16 kHz table this is a single ascending run. ApplyBandwidthEstimateSafe stops at the
// first entry not below the rate, so the order must stay ascending.
const int32_t kIsacRates32[24] = {10000, 11000, 12400, 13800, 15300, 17000, 18900, 21000, 23200, 25400, 27600, 29800,
                                  32000, 34100, 36300, 38500, 40700, 42900, 45100, 47300, 49500, 51700, 53900, 56000};

void Log(TraceLevel level, uint32_t id, const char* text) {
  Trace::Write(level, kTraceAudioCoding, static_cast<int32_t>(id), "%s", text);
}

// The jitter buffer's function table takes the wrapper as an untyped state:
// its calls (decoding on the playout thread, the bandwidth estimate on the
// socket thread) and the encoder's (capture thread) share one instance, so
// each holds the wrapper's instance lock.
using InstanceGuard = std::lock_guard<std::recursive_mutex>;
// The state is the ACMISAC that CodeDef stored, not the bare codec instance, since the lock has to
// be reached through the wrapper. The wrapper must therefore outlive its registration in the
// jitter buffer.
int16_t DecodeFn(void* state, const uint8_t* encoded, int16_t length, int16_t* decoded, int16_t* speechType) {
  auto* w = static_cast<ACMISAC*>(state);
  InstanceGuard g(w->InstanceLock());
  return VoxIsac_Decode(w->Instance(), encoded, length, decoded, speechType);
}
int16_t DecodeRcuFn(void* state, const uint8_t* encoded, int16_t length, int16_t* decoded, int16_t* speechType) {
  auto* w = static_cast<ACMISAC*>(state);
  InstanceGuard g(w->InstanceLock());
  return VoxIsac_DecodeRcu(w->Instance(), encoded, length, decoded, speechType);
}
int16_t ResetFn(void* state) {
  auto* w = static_cast<ACMISAC*>(state);
  InstanceGuard g(w->InstanceLock());
  return VoxIsac_DecoderInit(w->Instance());
}
int16_t BandwidthFn(void* state, const uint8_t* encoded, int32_t length, uint16_t sequenceNumber, uint32_t sendTs,
                    uint32_t arrivalTs) {
  auto* w = static_cast<ACMISAC*>(state);
  InstanceGuard g(w->InstanceLock());
  return VoxIsac_UpdateBwEstimate(w->Instance(), encoded, length, sequenceNumber, sendTs, arrivalTs);
}
int16_t ErrorFn(void* state) {
  auto* w = static_cast<ACMISAC*>(state);
  InstanceGuard g(w->InstanceLock());
  return VoxIsac_GetErrorCode(w->Instance());
}

// Holds a reader lock for the length of a scope. A null lock is accepted and means no locking,
// which covers a wrapper whose lock pointer is not set.
class SharedGuard {
 public:
  explicit SharedGuard(RWLock* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->AcquireLockShared();
  }
  ~SharedGuard() {
    if (lock_ != nullptr) lock_->ReleaseLockShared();
  }
  SharedGuard(const SharedGuard&) = delete;
  SharedGuard& operator=(const SharedGuard&) = delete;

 private:
  RWLock* lock_;
};

}  // namespace

// A payload type of -1 marks the 32 kHz slot as empty: DecoderParams compares it with a uint8_t,
// whose range 0 to 255 cannot match -1.
ACMISAC::ACMISAC(int16_t codecId) : ACMCodecWrapper(codecId) {
  std::memset(&decoderParams32k_, 0, sizeof(decoderParams32k_));
  decoderParams32k_.codecInst.pltype = -1;
}

ACMISAC::~ACMISAC() {
  InstanceGuard lock(instanceLock_);
  std::free(isacInstance_);
  isacInstance_ = nullptr;
}

// Refuses with -1 until the instance exists and the decoder has been created and initialised, so
// the jitter buffer does not get callbacks that would run on a null or unprepared instance. A
// 32000 Hz codec gets the super-wideband decoder id; other rates are registered as 16000 Hz.
int32_t ACMISAC::CodeDef(JbufCodecDef& def, const CodecInst& codecInst) {
  if (isacInstance_ == nullptr || !decoderExists_ || !decoderInitialized_) return -1;
  def = JbufCodecDef{};
  def.decoder = codecInst.plfreq == 32000 ? kJbufDecoderIsacSwb : kJbufDecoderIsac;
  def.payloadType = codecInst.pltype;
  def.decode = DecodeFn;
  def.decodeRedundant = DecodeRcuFn;
  def.reset = ResetFn;
  def.bandwidthUpdate = BandwidthFn;
  def.errorCode = ErrorFn;
  def.state = this;
  def.sampleRate = codecInst.plfreq == 32000 ? 32000 : 16000;
  return 0;
}

// Releasing one direction just clears its flag. The instance is shared, so freeing it here would
// pull it away from the other direction.
void ACMISAC::ReleaseEncoderSafe() { encoderInitialized_ = false; }
void ACMISAC::ReleaseDecoderSafe() { decoderInitialized_ = false; }

// Reuses the instance if the decoder side has already made one. Since that instance also serves
// decoding, the decoder is marked as existing but still in need of initialisation.
int16_t ACMISAC::InternalCreateEncoder() {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr && VoxIsac_Create(&isacInstance_) != 0) {
    Log(kTraceError, uniqueId_, "InternalCreateEncoder: cannot create instance for ISAC encoder");
    return -1;
  }
  decoderExists_ = true;
  decoderInitialized_ = false;
  return 0;
}

// The mirror of InternalCreateEncoder: the shared instance makes the encoder exist too, and its
// initialised flag is cleared so that it is set up before use.
int16_t ACMISAC::InternalCreateDecoder() {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr && VoxIsac_Create(&isacInstance_) != 0) {
    Log(kTraceError, uniqueId_, "InternalCreateDecoder: cannot create instance for ISAC decoder");
    return -1;
  }
  encoderExists_ = true;
  encoderInitialized_ = false;
  return 0;
}

// A rate of -1 selects mode 0, where the bottleneck is read back from the instance. An explicit
// rate from 10000 to 56000 selects mode 1, where that rate and the frame size are imposed through
// VoxIsac_Control. Other rates are refused.
int16_t ACMISAC::InternalInitEncoder(CodecParams* params) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr || params == nullptr) return -1;
  const int32_t rate = params->codecInst.rate;
  if (rate == -1) {
    codingMode_ = 0;
  } else {
    if (rate < 10000 || rate > 56000) return -1;
    codingMode_ = 1;
    currentBottleneck_ = rate;
  }
  // The sample rate goes in ahead of the encoder initialisation. A change of rate also empties the
  // 10 ms input buffer, see UpdateEncoderSampFreq.
  if (UpdateEncoderSampFreq(static_cast<uint16_t>(params->codecInst.plfreq)) < 0) return -1;
  if (VoxIsac_EncoderInit(isacInstance_, static_cast<int16_t>(codingMode_)) < 0) return -1;
  if (codingMode_ == 0) {
    VoxIsac_GetUplinkBw(isacInstance_, &currentBottleneck_);
  } else {
    // Converts the packet size from samples to milliseconds: 480 samples at 16000 Hz give 480 / 16
    // = 30. A frequency below 1000 makes per_ms zero, and the test then yields 0 instead of
    // dividing by it.
    const int32_t per_ms = params->codecInst.plfreq / 1000;
    const int16_t frame_ms = static_cast<int16_t>(per_ms > 0 ? params->codecInst.pacsize / per_ms : 0);
    if (VoxIsac_Control(isacInstance_, rate, frame_ms) < 0) return -1;
  }
  frameLengthSamples_ = VoxIsac_GetNewFrameLen(isacInstance_);
  return 0;
}

int16_t ACMISAC::InternalInitDecoder(CodecParams* params) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr || params == nullptr) return -1;
  if (UpdateDecoderSampFreq(params->codecInst.plfreq == 32000 ? ACMCodecDB::kISACSWB : ACMCodecDB::kISAC) < 0) {
    return -1;
  }
  if (!encoderInitialized_) {
    // Decoding needs the bandwidth estimator, which comes with the encoder.
    params->codecInst.rate = 32000;
    // 960 samples come out as 60 ms at 16 kHz and 30 ms at 32 kHz. Rate and packet size are
    // written into the caller's own params, so the caller sees these values afterwards.
    params->codecInst.pacsize = 960;
    if (InternalInitEncoder(params) < 0) return -1;
    // InternalInitEncoder leaves this flag alone, so it is set here; otherwise the next decoder
    // initialisation would set the encoder up again.
    encoderInitialized_ = true;
  }
  return VoxIsac_DecoderInit(isacInstance_);
}

int16_t ACMISAC::UpdateDecoderSampFreq(int16_t codecId) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr) return -1;
  if (codecId == ACMCodecDB::kISAC) return VoxIsac_SetDecSampRate(isacInstance_, 16);
  if (codecId == ACMCodecDB::kISACSWB) return VoxIsac_SetDecSampRate(isacInstance_, 32);
  return -1;
}

int16_t ACMISAC::EncoderSampFreq(uint16_t& freqHz) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr) return -1;
  freqHz = VoxIsac_EncSampRate(isacInstance_) == 32 ? 32000 : 16000;
  return 0;
}

// An unchanged frequency returns early and keeps the buffered audio. The nested EncoderSampFreq
// call locks instanceLock_ a second time on the same thread, which works because the mutex is
// recursive.
int16_t ACMISAC::UpdateEncoderSampFreq(uint16_t freqHz) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr) return -1;
  uint16_t current = 0;
  EncoderSampFreq(current);
  if (freqHz == current) return 0;
  if (freqHz != 16000 && freqHz != 32000) return -1;
  // Samples already buffered were taken at the old rate and cannot be mixed with new ones, so
  // audio and timestamps are dropped together. This happens before the codec accepts the new rate,
  // so a refusal there loses them as well.
  inAudioWrite_ = 0;
  inAudioRead_ = 0;
  inTimestampWrite_ = 0;
  if (VoxIsac_SetEncSampRate(isacInstance_, freqHz / 1000) < 0) return -1;
  // One block is a hundredth of a second: 160 samples at 16000 Hz, 320 at 32000 Hz.
  samplesIn10Ms_ = static_cast<int16_t>(freqHz / 100);
  encoderParams_.codecInst.plfreq = freqHz;
  // Before the encoder's first initialisation the instance has no frame
  // length yet; the initialisation reads it once it is set.
  if (VoxIsac_EncoderInitialized(isacInstance_)) {
    frameLengthSamples_ = VoxIsac_GetNewFrameLen(isacInstance_);
    encoderParams_.codecInst.pacsize = frameLengthSamples_;
  }
  return 0;
}

// Feeds the codec 10 ms blocks until it returns a bitstream or a whole frame has been consumed.
// With a 480-sample frame at 16 kHz the read positions are 0, 160 and 320, and the first two calls
// normally return 0 bytes.
int16_t ACMISAC::InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr || lengthBytes == nullptr) return -1;
  *lengthBytes = 0;
  while (inAudioRead_ < frameLengthSamples_) {
    if (inAudioWrite_ < inAudioRead_) {
      Log(kTraceError, uniqueId_,
            "The actual fram-size of iSAC appears to be larger that expected. All audio pushed in but no bit-stream "
            "is generated.");
      return -1;
    }
    *lengthBytes = VoxIsac_Encode(isacInstance_, inAudio_ + inAudioRead_, bitstream);
    inAudioRead_ = static_cast<int16_t>(inAudioRead_ + samplesIn10Ms_);
    // Any nonzero result ends the loop, so a negative codec error also stops here and becomes the
    // return value.
    if (*lengthBytes != 0) break;
  }
  if (*lengthBytes == 0) {
    Log(kTraceWarning, uniqueId_, "ISAC Has encoded the whole frame but no bit-stream is generated.");
  }
  if (*lengthBytes > 0 && codingMode_ == 0) VoxIsac_GetUplinkBw(isacInstance_, &currentBottleneck_);
  // The codec may choose another frame length for the next frame, so both the loop bound and the
  // reported packet size are refreshed after each encode.
  frameLengthSamples_ = VoxIsac_GetNewFrameLen(isacInstance_);
  encoderParams_.codecInst.pacsize = frameLengthSamples_;
  return *lengthBytes;
}

// Accepts -1 or 10000 to 56000 as InternalInitEncoder does; another rate returns -1 before any
// state changes. The encoder is initialised again only when the mode switches, so moving from one
// fixed rate to another keeps its state.
int16_t ACMISAC::SetBitRateSafe(int32_t rate) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr) return -1;
  int32_t mode;
  if (rate == -1) {
    mode = 0;
  } else if (rate >= 10000 && rate <= 56000) {
    mode = 1;
    currentBottleneck_ = rate;
  } else {
    return -1;
  }
  if (mode != codingMode_) {
    codingMode_ = mode;
    if (VoxIsac_EncoderInit(isacInstance_, static_cast<int16_t>(mode)) < 0) return -1;
  }
  int16_t result = 0;
  if (codingMode_ == 1) {
    // At 32 kHz the frame is fixed at 30 ms. At 16 kHz the present length is kept: 960 / 16 = 60
    // ms.
    const int16_t frame_ms = static_cast<int16_t>(VoxIsac_EncSampRate(isacInstance_) == 32 ? 30 : frameLengthSamples_ / 16);
    result = VoxIsac_Control(isacInstance_, currentBottleneck_, frame_ms);
  }
  encoderParams_.codecInst.rate = rate;
  frameLengthSamples_ = VoxIsac_GetNewFrameLen(isacInstance_);
  encoderParams_.codecInst.pacsize = frameLengthSamples_;
  return result;
}

// At 32 kHz the requested frame size is replaced by 30 ms and enforced, whatever the caller asked
// for.
int32_t ACMISAC::ConfigISACBandwidthEstimator(uint8_t frameSizeMs, uint16_t rateBps, bool enforceFrameSize) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr) return -1;
  const bool swb = VoxIsac_EncSampRate(isacInstance_) == 32;
  if (VoxIsac_ControlBwe(isacInstance_, rateBps, static_cast<int16_t>(swb ? 30 : frameSizeMs),
                         static_cast<int16_t>(enforceFrameSize || swb)) < 0) {
    Log(kTraceError, uniqueId_, "Coutn't config iSAC BWE.");
    return -1;
  }
  frameLengthSamples_ = VoxIsac_GetNewFrameLen(isacInstance_);
  encoderParams_.codecInst.pacsize = frameLengthSamples_;
  VoxIsac_GetUplinkBw(isacInstance_, &currentBottleneck_);
  return 0;
}

int32_t ACMISAC::SetISACMaxPayloadSize(uint16_t maxPayloadBytes) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr) return -1;
  // Clamped before the narrowing cast, since a value such as 40000 would turn negative as an
  // int16_t.
  return VoxIsac_SetMaxPayloadSize(isacInstance_, static_cast<int16_t>(maxPayloadBytes > 32767 ? 32767 : maxPayloadBytes));
}

int32_t ACMISAC::SetISACMaxRate(uint32_t maxRateBps) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr) return -1;
  return VoxIsac_SetMaxRate(isacInstance_, static_cast<int32_t>(maxRateBps > 0x7FFFFFFF ? 0x7FFFFFFF : maxRateBps));
}

// In mode 1, or without an instance, the argument is left as it was, so the caller must fill in a
// rate beforehand.
void ACMISAC::ActualRate(int32_t& rate) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ != nullptr && codingMode_ == 0) VoxIsac_GetUplinkBw(isacInstance_, &rate);
}

int16_t ACMISAC::RedundantPayloadSafe(uint8_t* payload, int16_t* length) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr || payload == nullptr || length == nullptr) return -1;
  const int16_t n = VoxIsac_GetRedPayload(isacInstance_, payload);
  *length = n;
  return n < 0 ? -1 : n;
}

// Takes the wrapper lock itself, unlike RedundantPayloadSafe, and takes it before the instance
// lock. Keep that order, as the Safe operations also reach the instance lock with the wrapper lock
// held.
int16_t ACMISAC::REDPayloadISAC(int32_t rate, int16_t bandwidthIndex, uint8_t* payload, int16_t* length) {
  SharedGuard guard(codecWrapperLock_);
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr || payload == nullptr || length == nullptr) return -1;
  const int16_t n = VoxIsac_GetNewBitStream(isacInstance_, bandwidthIndex, 0, rate, payload, 1);
  *length = n < 0 ? 0 : n;
  return n;
}

// One wrapper can serve two payload types, one for each sample rate, so both saved sets are
// searched. Without a match, or before the decoder is initialised, params stays untouched.
bool ACMISAC::DecoderParams(CodecParams* params, uint8_t payloadType) {
  if (params == nullptr) return false;
  if (decoderInitialized_) {
    if (payloadType == decoderParams_.codecInst.pltype) {
      *params = decoderParams_;
      return true;
    }
    if (payloadType == decoderParams32k_.codecInst.pltype) {
      *params = decoderParams32k_;
      return true;
    }
  }
  return false;
}

void ACMISAC::SaveDecoderParamSafe(const CodecParams* params) {
  if (params == nullptr) return;
  if (params->codecInst.plfreq == 32000) {
    decoderParams32k_ = *params;
  } else {
    decoderParams_ = *params;
  }
}

int32_t ACMISAC::BandwidthEstimateSafe() {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr) return -1;
  int16_t index = 0;
  int16_t jitter = 0;
  if (VoxIsac_GetDownLinkBwIndex(isacInstance_, &index, &jitter) < 0) return -1;
  // Both tables have 24 entries, so this check bounds the lookup below. Index 12 reads as 10100 at
  // 16 kHz and as 32000 at 32 kHz.
  if (index < 0 || index > 23) return -1;
  return VoxIsac_DecSampRate(isacInstance_) == 16 ? kIsacRates16[index] : kIsacRates32[index];
}

// Maps a rate back to a table index for the encoder's sample rate. At 16 kHz, 15300 matches entry
// 16 exactly, 15000 has no match and rounds up to entry 4 (15200), and 40000 ends at 11. At 32 kHz
// the first entry not below the rate wins, and rates above 56000 end at 23.
int32_t ACMISAC::ApplyBandwidthEstimateSafe(int32_t rate) {
  InstanceGuard lock(instanceLock_);
  if (isacInstance_ == nullptr) return -1;
  int16_t index = -1;
  if (VoxIsac_EncSampRate(isacInstance_) == 16) {
    for (int i = 0; i < 12 && index < 0; ++i) {
      if (rate == kIsacRates16[i]) {
        index = static_cast<int16_t>(i);
      } else if (rate == kIsacRates16[i + 12]) {
        index = static_cast<int16_t>(i + 12);
      } else if (rate < kIsacRates16[i]) {
        index = static_cast<int16_t>(i);
      }
    }
    if (index < 0) index = 11;
  } else {
    for (int i = 0; i < 24 && index < 0; ++i)
      if (rate <= kIsacRates32[i]) index = static_cast<int16_t>(i);
    if (index < 0) index = 23;
  }
  VoxIsac_UpdateUplinkBw(isacInstance_, index);
  return 0;
}

}  // namespace vox
