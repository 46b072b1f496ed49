// G.729 wrapper: frame-by-frame encoding, internal or generic DTX, and the
// decoder definition for the jitter buffer.
#include "engine/coding/acm_g729.h"

namespace vox {

namespace {
// Concealment is left to the jitter buffer: the wrapper gives no samples.
int16_t G729ConcealNothing(void*, int16_t*, int16_t) { return 0; }
}  // namespace

ACMG729::ACMG729(int16_t codecId) : ACMCodecWrapper(codecId) { hasInternalDtx_ = true; }

ACMG729::~ACMG729() {
  G729Glue_Free(encoder_);
  G729Glue_Free(decoder_);
}

// The definition hands out the raw decoder_ pointer, so it is refused until InitDecoderSafe has
// created and initialised the decoder.
int32_t ACMG729::CodeDef(JbufCodecDef& def, const CodecInst& codecInst) {
  if (!decoderInitialized_ || decoder_ == nullptr) return -1;
  def = JbufCodecDef{};
  def.decoder = kJbufDecoderG729;
  def.payloadType = codecInst.pltype;
  def.decode = G729Glue_DecodeState;
  def.conceal = G729ConcealNothing;
  def.reset = G729Glue_InitDecoderState;
  def.state = decoder_;
  def.sampleRate = 8000;
  return 0;
}

// Nulling the pointer after the free keeps the destructor from freeing the same instance again.
void ACMG729::ReleaseEncoderSafe() {
  encoderExists_ = encoderInitialized_ = false;
  G729Glue_Free(encoder_);
  encoder_ = nullptr;
}

void ACMG729::ReleaseDecoderSafe() {
  decoderExists_ = decoderInitialized_ = false;
  G729Glue_Free(decoder_);
  decoder_ = nullptr;
}

int16_t ACMG729::ReplaceInternalDtxSafe(bool replace) {
  // The flag differing from the request means the wanted kind of DTX is already in place.
  // Otherwise the old kind is switched off, the flag flipped and the saved settings applied to the
  // new kind.
  if (hasInternalDtx_ != replace) return 0;
  const bool vad = vadEnabled_, dtx = dtxEnabled_;
  const int mode = vadMode_;
  if (replace) {
    DisableDTX();
  } else {
    // Has to run before the flag flips: BaseDisableDTX refuses while hasInternalDtx_ is true and
    // would keep the comfort noise encoder.
    BaseDisableDTX();
  }
  hasInternalDtx_ = !replace;
  const int16_t r = SetVADSafe(dtx, vad, mode);
  if (r == 1) {
    vadEnabled_ = true;
    return 1;
  }
  if (r < 0) {
    hasInternalDtx_ = replace;
    return -1;
  }
  return 0;
}

int16_t ACMG729::InternalDtxReplacedSafe(bool* replaced) {
  if (replaced != nullptr) *replaced = !hasInternalDtx_;
  return 0;
}

int16_t ACMG729::EnableDTX() {
  if (dtxEnabled_) return 0;
  if (!encoderExists_ || encoder_ == nullptr) return -1;
  // Switching DTX re-initialises the encoder, so dtxEnabled_ changes only once that has succeeded.
  if (G729Glue_InitEncoder(encoder_, 1) < 0) return -1;
  dtxEnabled_ = true;
  return 0;
}

int16_t ACMG729::DisableDTX() {
  if (!dtxEnabled_ || !encoderExists_ || encoder_ == nullptr) return 0;
  if (G729Glue_InitEncoder(encoder_, 0) < 0) return -1;
  dtxEnabled_ = false;
  return 0;
}

int16_t ACMG729::InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) {
  *lengthBytes = 0;
  bool anySpeech = false;
  for (int32_t step = 0; step < frameLengthSamples_; step += kG729GlueFrameSamples) {
    const int16_t n = G729Glue_Encode(encoder_, inAudio_ + inAudioRead_, kG729GlueFrameSamples,
                                      bitstream + *lengthBytes);
    // The read position moves before the result is checked, so EncodeSafe also drops a frame that
    // failed to encode.
    inAudioRead_ = static_cast<int16_t>(inAudioRead_ + kG729GlueFrameSamples);
    if (n < 0) {
      *lengthBytes = 0;
      return -1;
    }
    *lengthBytes = static_cast<int16_t>(*lengthBytes + n);
    if (n == 0) {
      // No output for the first frame ends the call with that one frame consumed; the others stay
      // buffered for the next call.
      if (step == 0) return 0;
      continue;
    }
    // A SID frame closes the packet, and later frames wait in the buffer. With 10-byte speech
    // frames and a 2-byte SID, speech, speech, SID gives 22 bytes. The cleared labels make
    // EncodeSafe report passive audio.
    if (n == kG729GlueSidBytes) {
      if (hasInternalDtx_ && dtxEnabled_)
        for (int16_t& l : vadLabel_) l = 0;
      return *lengthBytes;
    }
    if (n != kG729GlueFrameBytes) return -1;
    anySpeech = true;
  }
  if (hasInternalDtx_ && !anySpeech && dtxEnabled_)
    for (int16_t& l : vadLabel_) l = 0;
  return *lengthBytes;
}

int16_t ACMG729::InternalInitEncoder(CodecParams* params) {
  return G729Glue_InitEncoder(encoder_, params->enableDtx ? 1 : 0);
}

int16_t ACMG729::InternalInitDecoder(CodecParams*) { return G729Glue_InitDecoder(decoder_); }

int16_t ACMG729::InternalCreateEncoder() { return G729Glue_CreateEncoder(&encoder_); }

int16_t ACMG729::InternalCreateDecoder() { return G729Glue_CreateDecoder(&decoder_); }

void ACMG729::InternalFreeEncoderInstance(void* instance) {
  if (instance != nullptr) G729Glue_Free(static_cast<G729GlueInstance*>(instance));
}

}  // namespace vox
