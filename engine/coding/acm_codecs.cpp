// Codec wrappers: per-codec encoding, codec definitions and stereo payload
// reordering.
#include "engine/coding/acm_codecs.h"

#include <cstring>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/codecs/g711.h"
#include "engine/coding/codecs/pcm16b.h"
#include "engine/voice/trace.h"

namespace vox {

namespace {

// Turns the audio buffered by the base class into payloads and describes decoders to the jitter
// buffer. On the send side, the working InternalEncode methods read from inAudio_ at inAudioRead_,
// write the bitstream and move the read position past the samples used. On the receive side,
// CodeDef fills a JbufCodecDef with the decoder id, payload type and rate, plus functions and
// state where the codec has them. G.722, Opus and comfort noise lend their own decoder instance
// through that state pointer, so creation and initialisation must come before CodeDef.
// DeinterleavePayload regroups a stereo payload into a left part and a right part.
constexpr int kMaxG722ChannelSamples = 960;  // 60 ms at 16 kHz

// Resets the whole definition first, so that a reused one keeps no decode function, reset function
// or state from another codec. Fields that a CodeDef leaves unset then hold their defaults.
void ClearDef(JbufCodecDef& def) { def = JbufCodecDef{}; }

// Adapts the typed G.722 decoder to the untyped state pointer of the jitter buffer. The state must
// be the G722State that ACMG722::CodeDef stored in the definition.
int16_t G722DecodeState(void* state, const uint8_t* encoded, int16_t length, int16_t* decoded, int16_t* type) {
  return VoxG722_Decode(static_cast<G722State*>(state), encoded, length, decoded, type);
}

int16_t G722ResetState(void* state) { return VoxG722_Init(static_cast<G722State*>(state)); }

// The text goes through a fixed "%s" format, so a percent sign in it is printed and not read as a
// conversion.
void TraceError(uint32_t id, const char* text) {
  Trace::Write(kTraceError, kTraceAudioCoding, static_cast<int32_t>(id), "%s", text);
}

}  // namespace

// Moves sample i to i / 2 when i is even, and to evens + i / 2 when it is odd. With interleaved
// stereo input the left channel ends up in front of the right one. A null payload or a
// non-positive length or sample size leaves everything untouched.
void AcmDeinterleaveSamples(uint8_t* payload, int32_t length, int sampleBytes) {
  if (payload == nullptr || length <= 0 || sampleBytes <= 0) return;
  const int32_t samples = length / sampleBytes;
  if (samples < 3) return;  // one or two samples are already in order
  // The targets overlap samples that are still to be read, so the moves take their source from a
  // copy.
  std::vector<uint8_t> copy(payload, payload + samples * sampleBytes);
  // Rounded up, because an odd count has one more even-indexed sample: 5 samples give evens = 3,
  // and the order 0 1 2 3 4 becomes 0 2 4 1 3.
  const int32_t evens = (samples + 1) / 2;
  for (int32_t i = 0; i < samples; ++i) {
    // With 5 samples, i = 3 goes to 3 + 1 = 4 and i = 4 goes to 2.
    const int32_t to = (i % 2 == 0) ? i / 2 : evens + i / 2;
    std::memcpy(payload + to * sampleBytes, copy.data() + i * sampleBytes, static_cast<size_t>(sampleBytes));
  }
}

// Inverse of AcmPackG722Stereo, followed by the grouping of channels. The bytes 0xAC 0xBD turn
// back into left 0xAB and right 0xCD. The nibbles must be restored first, since the grouping moves
// whole bytes and would separate the two halves of a code. An unpaired last byte is not unpacked.
void AcmDeinterleaveG722(uint8_t* payload, int32_t length) {
  if (payload == nullptr || length <= 0) return;
  for (int32_t i = 0; i + 1 < length; i += 2) {
    // Both bytes are read before either is written, because each result needs a nibble from both.
    const uint8_t a = payload[i], b = payload[i + 1];
    payload[i] = static_cast<uint8_t>((a & 0xF0) | (b >> 4));
    payload[i + 1] = static_cast<uint8_t>((a << 4) | (b & 0x0F));
  }
  AcmDeinterleaveSamples(payload, length, 1);
}

// Puts the two high nibbles in the first byte and the two low nibbles in the second: left 0xAB and
// right 0xCD give 0xAC 0xBD. The output must not overlap the inputs, which are read again after
// the first byte of a pair is written.
void AcmPackG722Stereo(const uint8_t* left, const uint8_t* right, int n, uint8_t* out) {
  for (int i = 0; i < n; ++i) {
    out[2 * i] = static_cast<uint8_t>((left[i] & 0xF0) | (right[i] >> 4));
    out[2 * i + 1] = static_cast<uint8_t>((left[i] << 4) | (right[i] & 0x0F));
  }
}

// ---------------------------------------------------------------------------
// G.711
// ---------------------------------------------------------------------------
void ACMPCMU::DeinterleavePayload(uint8_t* payload, int32_t* length) {
  // G.711 has one byte per sample, hence a sample size of 1. The channel count is not checked
  // here, so a mono payload passed in would be reordered as well.
  if (length != nullptr) AcmDeinterleaveSamples(payload, *length, 1);
}

// Needs no decoder instance: G.711 decoding keeps no state, so the definition has neither a state
// pointer nor a reset function and can be filled before any initialisation.
int32_t ACMPCMU::CodeDef(JbufCodecDef& def, const CodecInst& codecInst) {
  ClearDef(def);
  def.decoder = codecId_ == ACMCodecDB::kPCMU ? kJbufDecoderPcmu : kJbufDecoderPcmuStereo;
  def.payloadType = codecInst.pltype;
  def.decode = VoxG711_DecodeU;
  def.sampleRate = 8000;
  return 0;
}

// There is no library instance to free, so releasing only clears the flags.
void ACMPCMU::ReleaseEncoderSafe() { encoderExists_ = encoderInitialized_ = false; }
void ACMPCMU::ReleaseDecoderSafe() { decoderExists_ = decoderInitialized_ = false; }

int16_t ACMPCMU::InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) {
  // Counts the samples of both channels, since stereo is coded as one interleaved run. A 20 ms
  // stereo frame at 8 kHz has 160 * 2 = 320 samples and gives 320 bytes.
  const int16_t n = static_cast<int16_t>(frameLengthSamples_ * numChannels_);
  *lengthBytes = VoxG711_EncodeU(nullptr, inAudio_ + inAudioRead_, n, bitstream);
  // Advances by the same n that was encoded, so that the next call starts at the following frame.
  inAudioRead_ = static_cast<int16_t>(inAudioRead_ + n);
  return *lengthBytes;
}

// Same one-byte regrouping as for PCMU. A null length skips it.
void ACMPCMA::DeinterleavePayload(uint8_t* payload, int32_t* length) {
  if (length != nullptr) AcmDeinterleaveSamples(payload, *length, 1);
}

// The row chooses only between the mono and stereo decoder ids; both share the A-law decode
// function, which needs no state.
int32_t ACMPCMA::CodeDef(JbufCodecDef& def, const CodecInst& codecInst) {
  ClearDef(def);
  def.decoder = codecId_ == ACMCodecDB::kPCMA ? kJbufDecoderPcma : kJbufDecoderPcmaStereo;
  def.payloadType = codecInst.pltype;
  def.decode = VoxG711_DecodeA;
  def.sampleRate = 8000;
  return 0;
}

void ACMPCMA::ReleaseDecoderSafe() { decoderExists_ = decoderInitialized_ = false; }

int16_t ACMPCMA::InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) {
  // Frame length is per channel, so stereo doubles the number of samples encoded and skipped.
  const int16_t n = static_cast<int16_t>(frameLengthSamples_ * numChannels_);
  *lengthBytes = VoxG711_EncodeA(nullptr, inAudio_ + inAudioRead_, n, bitstream);
  inAudioRead_ = static_cast<int16_t>(inAudioRead_ + n);
  return *lengthBytes;
}

// ---------------------------------------------------------------------------
// Linear PCM
// ---------------------------------------------------------------------------
void ACMPCM16B::DeinterleavePayload(uint8_t* payload, int32_t* length) {
  // Linear samples are two bytes wide and must move as pairs; a size of 1 would tear them apart.
  if (length != nullptr) AcmDeinterleaveSamples(payload, *length, 2);
}

// Derives the decoder from the wrapper's own row, not from codecInst, which supplies only the
// payload type. An unsupported rate returns -1 with the definition already cleared.
int32_t ACMPCM16B::CodeDef(JbufCodecDef& def, const CodecInst& codecInst) {
  ClearDef(def);
  // Relies on the row order of the database: rows 2 to 4 are the mono variants and rows 5 to 7 the
  // stereo ones. Inserting or moving rows would break this test.
  const bool stereo = codecId_ >= ACMCodecDB::kPCM16B_2ch;
  int decoder;
  switch (ACMCodecDB::CodecFreq(codecId_)) {
    case 8000: decoder = stereo ? kJbufDecoderPcm16bStereo : kJbufDecoderPcm16b; break;
    case 16000: decoder = stereo ? kJbufDecoderPcm16bWbStereo : kJbufDecoderPcm16bWb; break;
    case 32000: decoder = stereo ? kJbufDecoderPcm16bSwb32Stereo : kJbufDecoderPcm16bSwb32; break;
    default: return -1;
  }
  def.decoder = decoder;
  def.payloadType = codecInst.pltype;
  def.decode = VoxPcm16b_Decode;
  // 32000, the highest rate that passes the switch, still fits the unsigned 16-bit field.
  def.sampleRate = static_cast<uint16_t>(ACMCodecDB::CodecFreq(codecId_));
  return 0;
}

void ACMPCM16B::ReleaseEncoderSafe() { encoderExists_ = encoderInitialized_ = false; }
void ACMPCM16B::ReleaseDecoderSafe() { decoderExists_ = decoderInitialized_ = false; }

int16_t ACMPCM16B::InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) {
  // Both channels together; 160 samples of mono take 320 bytes, as each sample needs two.
  const int16_t n = static_cast<int16_t>(frameLengthSamples_ * numChannels_);
  *lengthBytes = VoxPcm16b_Encode(inAudio_ + inAudioRead_, n, bitstream);
  inAudioRead_ = static_cast<int16_t>(inAudioRead_ + n);
  return *lengthBytes;
}

// ---------------------------------------------------------------------------
// G.722
// ---------------------------------------------------------------------------
ACMG722::~ACMG722() {
  VoxG722_Free(encoderLeft_);
  VoxG722_Free(encoderRight_);
  VoxG722_Free(decoder_);
}

// Uses the nibble-aware helper, because stereo G.722 mixes both channels inside each byte pair and
// plain byte regrouping would not separate them.
void ACMG722::DeinterleavePayload(uint8_t* payload, int32_t* length) {
  if (length != nullptr) AcmDeinterleaveG722(payload, *length);
}

// A 10 ms block of 160 samples thus moves the timestamp by 80.
int32_t ACMG722::Add10MsDataSafe(uint32_t timestamp, const int16_t* data, uint16_t lengthSamples,
                                 uint8_t channels) {
  // G.722 RTP timestamps count at 8 kHz although the codec runs at 16 kHz.
  return ACMGenericCodec::Add10MsDataSafe(timestamp >> 1, data, lengthSamples, channels);
}

// The definition borrows decoder_, which this wrapper still owns and frees. The state pointer is
// therefore usable only until ReleaseDecoderSafe or the destructor runs.
int32_t ACMG722::CodeDef(JbufCodecDef& def, const CodecInst& codecInst) {
  if (!decoderInitialized_ || decoder_ == nullptr) return -1;
  ClearDef(def);
  def.decoder = codecId_ == ACMCodecDB::kG722 ? kJbufDecoderG722 : kJbufDecoderG722Stereo;
  def.payloadType = codecInst.pltype;
  def.decode = G722DecodeState;
  def.reset = G722ResetState;
  def.state = decoder_;
  def.sampleRate = 16000;
  return 0;
}

// The pointers are nulled after the free, so the destructor does not free them again and
// InternalInitEncoder knows to create a new right encoder.
void ACMG722::ReleaseEncoderSafe() {
  VoxG722_Free(encoderLeft_);
  VoxG722_Free(encoderRight_);
  encoderLeft_ = encoderRight_ = nullptr;
  encoderExists_ = encoderInitialized_ = false;
}

void ACMG722::ReleaseDecoderSafe() {
  VoxG722_Free(decoder_);
  decoder_ = nullptr;
  decoderExists_ = decoderInitialized_ = false;
}

// Codes one frame, with a separate encoder for each channel because G.722 adapts to the signal it
// has seen. Failures return before the read position moves, so the frame is not consumed.
int16_t ACMG722::InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) {
  const int n = frameLengthSamples_;
  // Keeps the frame within the stack arrays below, which hold one channel of at most 960 samples.
  if (n <= 0 || n > kMaxG722ChannelSamples) return -1;
  if (numChannels_ == 2) {
    int16_t left[kMaxG722ChannelSamples], right[kMaxG722ChannelSamples];
    const int16_t* in = inAudio_ + inAudioRead_;
    for (int i = 0; i < n; ++i) {
      left[i] = in[2 * i];
      right[i] = in[2 * i + 1];
    }
    // G.722 yields one byte for two samples, so half the sample count is enough: 960 samples give
    // 480 bytes.
    uint8_t codesLeft[kMaxG722ChannelSamples / 2], codesRight[kMaxG722ChannelSamples / 2];
    const int16_t a = VoxG722_Encode(encoderLeft_, left, static_cast<int16_t>(n), codesLeft);
    const int16_t b = VoxG722_Encode(encoderRight_, right, static_cast<int16_t>(n), codesRight);
    // Packing pairs the code bytes one to one, so both channels must have produced the same
    // number.
    if (a < 0 || b < 0 || a != b) return -1;
    AcmPackG722Stereo(codesLeft, codesRight, a, bitstream);
    *lengthBytes = static_cast<int16_t>(a + b);
  } else {
    const int16_t a = VoxG722_Encode(encoderLeft_, inAudio_ + inAudioRead_, static_cast<int16_t>(n), bitstream);
    if (a < 0) return -1;
    *lengthBytes = a;
  }
  // n is per channel while the buffer is interleaved: a 320-sample stereo frame moves the position
  // by 640.
  inAudioRead_ = static_cast<int16_t>(inAudioRead_ + n * numChannels_);
  return *lengthBytes;
}

// The left encoder, also used for mono, must already exist from InternalCreateEncoder. The right
// one is created here on the first stereo initialisation, as the channel count is known only now,
// and is reused until it is released.
int16_t ACMG722::InternalInitEncoder(CodecParams* params) {
  if (params->codecInst.channels == 2) {
    if (encoderRight_ == nullptr && VoxG722_Create(&encoderRight_) < 0) return -1;
    if (VoxG722_Init(encoderRight_) < 0) return -1;
  }
  return VoxG722_Init(encoderLeft_) < 0 ? -1 : 0;
}

int16_t ACMG722::InternalInitDecoder(CodecParams*) { return VoxG722_Init(decoder_) < 0 ? -1 : 0; }

int16_t ACMG722::InternalCreateEncoder() { return VoxG722_Create(&encoderLeft_) < 0 ? -1 : 0; }

// Overwrites decoder_, so an earlier instance has to be released before this is called.
int16_t ACMG722::InternalCreateDecoder() { return VoxG722_Create(&decoder_) < 0 ? -1 : 0; }

void ACMG722::InternalFreeEncoderInstance(void* instance) { VoxG722_Free(static_cast<G722State*>(instance)); }

// ---------------------------------------------------------------------------
// iLBC: no codec behind it.
// ---------------------------------------------------------------------------
int32_t ACMILBC::CodeDef(JbufCodecDef&, const CodecInst&) {
  TraceError(uniqueId_, "CodeDef: decoder not initialized for ILBC");
  return -1;
}

void ACMILBC::ReleaseEncoderSafe() { encoderExists_ = encoderInitialized_ = false; }
void ACMILBC::ReleaseDecoderSafe() { decoderExists_ = decoderInitialized_ = false; }

int16_t ACMILBC::SetBitRateSafe(int32_t rate) {
  // 13300 selects 30 ms frames and 15200 20 ms frames; either needs an
  // encoder, which cannot exist here.
  if (rate != 13300 && rate != 15200) return -1;
  // Works on a copy, so a failed initialisation leaves the stored encoder parameters as they were.
  CodecParams params = encoderParams_;
  // Samples at 8 kHz: 30 ms is 240 and 20 ms is 160.
  params.codecInst.pacsize = rate == 13300 ? 240 : 160;
  if (InternalInitEncoder(&params) < 0) return -1;
  encoderParams_.codecInst.rate = rate;
  return 0;
}

int16_t ACMILBC::InternalEncode(uint8_t*, int16_t*) {
  TraceError(uniqueId_, "InternalEncode: error in encode for ILBC");
  return -1;
}

// Returns -1 for every packet size. The check on 20, 30, 40 and 60 ms at 8 kHz (160, 240, 320,
// 480) decides only whether a trace is written.
int16_t ACMILBC::InternalInitEncoder(CodecParams* params) {
  const int32_t p = params->codecInst.pacsize;
  if (p != 160 && p != 320 && p != 240 && p != 480) {
    TraceError(uniqueId_, "InternalInitEncoder: invalid processing block");
  }
  return -1;
}

int16_t ACMILBC::InternalInitDecoder(CodecParams* params) {
  const int32_t p = params->codecInst.pacsize;
  if (p != 160 && p != 320 && p != 240 && p != 480) {
    TraceError(uniqueId_, "InternalInitDecoder: invalid processing block");
  }
  return -1;
}

int16_t ACMILBC::InternalCreateEncoder() {
  TraceError(uniqueId_, "InternalCreateEncoder: cannot create instance for ILBC encoder");
  return -1;
}

int16_t ACMILBC::InternalCreateDecoder() {
  TraceError(uniqueId_, "InternalCreateDecoder: cannot create instance for ILBC decoder");
  return -1;
}

// ---------------------------------------------------------------------------
// Opus
// ---------------------------------------------------------------------------
ACMOpus::ACMOpus(int16_t codecId) : ACMCodecWrapper(codecId) {
  // A wrong row is only traced; construction goes on and the object keeps the id it was given.
  if (codecId != ACMCodecDB::kOpus) TraceError(uniqueId_, "Wrong codec id for Opus.");
  hasInternalDtx_ = false;
}

ACMOpus::~ACMOpus() {
  VoxOpus_EncoderFree(encoder_);
  VoxOpus_DecoderFree(decoder_);
}

// Lends decoder_ to the jitter buffer together with its decode and reset functions. Ownership
// stays here, so the pointer goes stale once InternalInitDecoder replaces the instance or the
// decoder is released.
int32_t ACMOpus::CodeDef(JbufCodecDef& def, const CodecInst& codecInst) {
  if (!decoderInitialized_ || decoder_ == nullptr) {
    TraceError(uniqueId_, "CodeDef: Decoder uninitialized for Opus");
    return -1;
  }
  ClearDef(def);
  def.decoder = kJbufDecoderOpus;
  def.payloadType = codecInst.pltype;
  def.decode = VoxOpus_DecodeState;
  def.reset = VoxOpus_DecoderInitState;
  def.state = decoder_;
  def.sampleRate = 32000;
  return 0;
}

void ACMOpus::ReleaseEncoderSafe() {
  VoxOpus_EncoderFree(encoder_);
  encoder_ = nullptr;
  encoderExists_ = encoderInitialized_ = false;
}

void ACMOpus::ReleaseDecoderSafe() {
  VoxOpus_DecoderFree(decoder_);
  decoder_ = nullptr;
  decoderExists_ = decoderInitialized_ = false;
}

// Requires an encoder, which InternalInitEncoder creates. The new rate is stored only after the
// encoder has accepted it, so the parameters keep matching what is in use.
int16_t ACMOpus::SetBitRateSafe(int32_t rate) {
  if (rate < 6000 || rate > 510000) {
    TraceError(uniqueId_, "SetBitRateSafe: Invalid rate Opus");
    return -1;
  }
  if (encoder_ == nullptr || VoxOpus_SetBitRate(encoder_, rate) != 0) return -1;
  encoderParams_.codecInst.rate = rate;
  return 0;
}

int16_t ACMOpus::InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) {
  // The encoder takes the frame length per channel, and the output is limited to
  // kAcmMaxPayloadBytes.
  const int16_t n = VoxOpus_Encode(encoder_, inAudio_ + inAudioRead_, frameLengthSamples_, kAcmMaxPayloadBytes,
                                   bitstream);
  // Moved before the result is checked, so a frame that fails to encode is skipped and not tried
  // again. ACMG722 does the opposite.
  inAudioRead_ = static_cast<int16_t>(inAudioRead_ + frameLengthSamples_ * numChannels_);
  if (n < 0) {
    TraceError(uniqueId_, "InternalEncode: Encode error for Opus");
    *lengthBytes = 0;
    return -1;
  }
  *lengthBytes = n;
  return n;
}

// Builds a new encoder each time, because the channel count is fixed at creation. If setting the
// rate fails, the new encoder stays in encoder_ and is freed by the next initialisation, the
// release or the destructor.
int16_t ACMOpus::InternalInitEncoder(CodecParams* params) {
  VoxOpus_EncoderFree(encoder_);
  encoder_ = nullptr;
  if (VoxOpus_EncoderCreate(&encoder_, params->codecInst.channels) < 0) {
    encoder_ = nullptr;
    TraceError(uniqueId_, "Encoder creation failed for Opus");
    return -1;
  }
  if (VoxOpus_SetBitRate(encoder_, params->codecInst.rate) != 0) {
    TraceError(uniqueId_, "Setting initial bitrate failed for Opus");
    return -1;
  }
  return 0;
}

int16_t ACMOpus::InternalInitDecoder(CodecParams* params) {
  // The jitter buffer holds the decoder instance once it is registered: an
  // instance of the same channel count is reset in place, never freed under it.
  if (decoder_ != nullptr && decoderChannels_ == params->codecInst.channels)
    return VoxOpus_DecoderInit(decoder_) < 0 ? -1 : 0;
  VoxOpus_DecoderFree(decoder_);
  decoder_ = nullptr;
  if (VoxOpus_DecoderCreate(&decoder_, params->codecInst.channels) < 0) {
    decoder_ = nullptr;
    return -1;
  }
  // Recorded only after a successful creation, so that the reuse test above compares against the
  // instance actually held.
  decoderChannels_ = params->codecInst.channels;
  return VoxOpus_DecoderInit(decoder_) < 0 ? -1 : 0;
}

void ACMOpus::InternalFreeEncoderInstance(void* instance) {
  VoxOpus_EncoderFree(static_cast<OpusEncInst*>(instance));
}

// ---------------------------------------------------------------------------
// Comfort noise, telephone events, RED
// ---------------------------------------------------------------------------
ACMCNG::~ACMCNG() {
  VoxCng_FreeEnc(encoder_);
  VoxCng_FreeDec(decoder_);
}

// Sets no decode function; the jitter buffer gets just the decoder id and the state. The rate
// comes from the database row, and even 48000 fits the unsigned 16-bit field.
int32_t ACMCNG::CodeDef(JbufCodecDef& def, const CodecInst& codecInst) {
  if (!decoderInitialized_ || decoder_ == nullptr) return -1;
  const int rate = ACMCodecDB::CodecFreq(codecId_);
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -1;
  ClearDef(def);
  def.decoder = kJbufDecoderCng;
  def.payloadType = codecInst.pltype;
  def.state = decoder_;
  def.sampleRate = static_cast<uint16_t>(rate);
  return 0;
}

void ACMCNG::ReleaseEncoderSafe() {
  VoxCng_FreeEnc(encoder_);
  encoder_ = nullptr;
  encoderExists_ = encoderInitialized_ = false;
}

void ACMCNG::ReleaseDecoderSafe() {
  VoxCng_FreeDec(decoder_);
  decoder_ = nullptr;
  decoderExists_ = decoderInitialized_ = false;
}

int16_t ACMCNG::InternalInitDecoder(CodecParams*) { return VoxCng_InitDec(decoder_) < 0 ? -1 : 0; }

// A failed creation leaves a null pointer, so a later release or destructor does not see a
// half-made instance.
int16_t ACMCNG::InternalCreateEncoder() {
  if (VoxCng_CreateEnc(&encoder_) < 0) {
    encoder_ = nullptr;
    return -1;
  }
  return 0;
}

int16_t ACMCNG::InternalCreateDecoder() {
  if (VoxCng_CreateDec(&decoder_) < 0) {
    decoder_ = nullptr;
    return -1;
  }
  return 0;
}

void ACMCNG::InternalFreeEncoderInstance(void* instance) { VoxCng_FreeEnc(static_cast<CngEncInst*>(instance)); }

// Telephone events need no decoder instance, so unlike RED this does not ask for an initialised
// decoder.
int32_t ACMDTMFPlayout::CodeDef(JbufCodecDef& def, const CodecInst& codecInst) {
  ClearDef(def);
  def.decoder = kJbufDecoderAvt;
  def.payloadType = codecInst.pltype;
  def.sampleRate = 8000;
  return 0;
}

// Reports success with zero bytes: there is no payload to send, but that is not an error.
int16_t ACMDTMFPlayout::InternalEncode(uint8_t*, int16_t* lengthBytes) {
  *lengthBytes = 0;
  return 0;
}

// Checks only the flag, as there is no instance behind it, and leaves the decode function and
// state at their defaults.
int32_t ACMRED::CodeDef(JbufCodecDef& def, const CodecInst& codecInst) {
  if (!decoderInitialized_) return -1;
  ClearDef(def);
  def.decoder = kJbufDecoderRed;
  def.payloadType = codecInst.pltype;
  def.sampleRate = 8000;
  return 0;
}

int16_t ACMRED::InternalEncode(uint8_t*, int16_t* lengthBytes) {
  *lengthBytes = 0;
  return 0;
}

}  // namespace vox
