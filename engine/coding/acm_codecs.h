// The codec wrappers of the audio coding module, one class per codec of the
// database: G.711 (PCMU, PCMA), linear PCM, G.722, Opus, comfort noise,
// telephone events, RED, and the iLBC and iSAC wrappers, which have no codec
// library here: their encoder and decoder creation fails, so registering
// them fails cleanly. The G.729 wrapper is in acm_g729.h.
#pragma once
#include <cstdint>
#include <mutex>

#include "engine/coding/acm_generic_codec.h"
#include "engine/coding/codecs/cng.h"
#include "engine/coding/codecs/g722.h"
#include "engine/coding/codecs/opus_interface.h"

// Puts unlike codecs behind the one ACMGenericCodec interface. ACMCodecWrapper stores the database
// row in codecId_, and the subclasses override hooks for creating, initialising, encoding and
// releasing, plus CodeDef, which describes the decoder to the jitter buffer. Codecs without state
// answer the create and initialise hooks with 0, while G.722, Opus and comfort noise own raw
// library instances and free them in their destructors. For those three, the decoder must be
// initialised before CodeDef succeeds. The free functions at the end convert between interleaved
// stereo payloads and payloads grouped by channel.
struct IsacInstance;

namespace vox {

// Shared empty answers of the wrapper family.
class ACMCodecWrapper : public ACMGenericCodec {
 public:
  // Assigned in the body because codecId_ belongs to the base class and cannot appear in this
  // initialiser list.
  explicit ACMCodecWrapper(int16_t codecId) { codecId_ = codecId; }
  // Wrappers do not clone themselves; a caller must expect null here and get new ones from
  // ACMCodecDB::CreateCodecInstance.
  ACMGenericCodec* NewInstance() override { return nullptr; }
  int16_t SpareHook(void*, void*, void*, void*, void*) override { return 0; }
};

// Serves both the mono and the stereo mu-law row; codecId_ decides which decoder id CodeDef
// reports. With no codec state, the create and initialise hooks have nothing to do and succeed.
class ACMPCMU : public ACMCodecWrapper {
 public:
  explicit ACMPCMU(int16_t codecId) : ACMCodecWrapper(codecId) {}
  void DeinterleavePayload(uint8_t* payload, int32_t* length) override;
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  void ReleaseEncoderSafe() override;
  void ReleaseDecoderSafe() override;
  int16_t InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) override;
  int16_t InternalInitEncoder(CodecParams*) override { return 0; }
  int16_t InternalInitDecoder(CodecParams*) override { return 0; }
  int16_t InternalCreateEncoder() override { return 0; }
  int16_t InternalCreateDecoder() override { return 0; }
  void InternalFreeEncoderInstance(void*) override {}
};

// A-law counterpart of ACMPCMU, also stateless and shared by the mono and stereo rows.
class ACMPCMA : public ACMCodecWrapper {
 public:
  explicit ACMPCMA(int16_t codecId) : ACMCodecWrapper(codecId) {}
  void DeinterleavePayload(uint8_t* payload, int32_t* length) override;
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  void ReleaseEncoderSafe() override {}
  void ReleaseDecoderSafe() override;
  int16_t InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) override;
  int16_t InternalInitEncoder(CodecParams*) override { return 0; }
  int16_t InternalInitDecoder(CodecParams*) override { return 0; }
  int16_t InternalCreateEncoder() override { return 0; }
  int16_t InternalCreateDecoder() override { return 0; }
  void InternalFreeEncoderInstance(void*) override {}
};

// One class for six rows: 8, 16 and 32 kHz, in mono and in stereo. CodeDef tells them apart by the
// row's rate and its position in the database.
class ACMPCM16B : public ACMCodecWrapper {
 public:
  explicit ACMPCM16B(int16_t codecId) : ACMCodecWrapper(codecId) {}
  void DeinterleavePayload(uint8_t* payload, int32_t* length) override;
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  void ReleaseEncoderSafe() override;
  void ReleaseDecoderSafe() override;
  int16_t InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) override;
  int16_t InternalInitEncoder(CodecParams*) override { return 0; }
  int16_t InternalInitDecoder(CodecParams*) override { return 0; }
  int16_t InternalCreateEncoder() override { return 0; }
  int16_t InternalCreateDecoder() override { return 0; }
  void InternalFreeEncoderInstance(void*) override {}
};

// Owns up to three library instances, so it needs a destructor and real release methods. Copying
// such an object would make two owners of the same pointers.
class ACMG722 : public ACMCodecWrapper {
 public:
  explicit ACMG722(int16_t codecId) : ACMCodecWrapper(codecId) {}
  ~ACMG722() override;
  void DeinterleavePayload(uint8_t* payload, int32_t* length) override;
  // Overrides the base only to change the timestamp; the samples pass through unchanged.
  int32_t Add10MsDataSafe(uint32_t timestamp, const int16_t* data, uint16_t lengthSamples,
                          uint8_t channels) override;
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  void ReleaseEncoderSafe() override;
  void ReleaseDecoderSafe() override;
  int16_t InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) override;
  int16_t InternalInitEncoder(CodecParams* params) override;
  int16_t InternalInitDecoder(CodecParams* params) override;
  int16_t InternalCreateEncoder() override;
  int16_t InternalCreateDecoder() override;
  void InternalFreeEncoderInstance(void* instance) override;

 private:
  // Codes the only channel in mono and the left one in stereo.
  G722State* encoderLeft_ = nullptr;
  // Stays null until the first stereo initialisation.
  G722State* encoderRight_ = nullptr;
  // Also handed out as the state of the jitter buffer definition, but owned and freed here. A
  // single instance is used for both the mono and the stereo row.
  G722State* decoder_ = nullptr;
};

// No iLBC library is available: creation fails with the traces below.
class ACMILBC : public ACMCodecWrapper {
 public:
  explicit ACMILBC(int16_t codecId) : ACMCodecWrapper(codecId) {}
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  void ReleaseEncoderSafe() override;
  void ReleaseDecoderSafe() override;
  // Accepts only the two iLBC rates and still returns -1 for them, because the initialisation it
  // depends on fails.
  int16_t SetBitRateSafe(int32_t rate) override;
  int16_t InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) override;
  int16_t InternalInitEncoder(CodecParams* params) override;
  int16_t InternalInitDecoder(CodecParams* params) override;
  int16_t InternalCreateEncoder() override;
  int16_t InternalCreateDecoder() override;
  void InternalFreeEncoderInstance(void*) override {}
};

// The iSAC rows (0 and 1) without an iSAC codec: creation fails.
// iSAC: one codec instance serves both directions; the send side switches
// between channel-adaptive and fixed-rate coding and between 16 and 32 kHz.
class ACMISAC : public ACMCodecWrapper {
 public:
  explicit ACMISAC(int16_t codecId);
  ~ACMISAC() override;
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  void ReleaseEncoderSafe() override;
  void ReleaseDecoderSafe() override;
  int16_t InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) override;
  int16_t InternalInitEncoder(CodecParams* params) override;
  int16_t InternalInitDecoder(CodecParams* params) override;
  int16_t InternalCreateEncoder() override;
  int16_t InternalCreateDecoder() override;
  // Does nothing, so an instance passed in is not freed by this call.
  void InternalFreeEncoderInstance(void*) override {}
  int16_t UpdateDecoderSampFreq(int16_t codecId) override;
  int16_t UpdateEncoderSampFreq(uint16_t freqHz) override;
  int16_t EncoderSampFreq(uint16_t& freqHz) override;
  int16_t SetBitRateSafe(int32_t rate) override;
  int32_t ConfigISACBandwidthEstimator(uint8_t frameSizeMs, uint16_t rateBps, bool enforceFrameSize) override;
  int32_t SetISACMaxPayloadSize(uint16_t maxPayloadBytes) override;
  int32_t SetISACMaxRate(uint32_t maxRateBps) override;
  void ActualRate(int32_t& rate) override;
  int16_t RedundantPayloadSafe(uint8_t* payload, int16_t* length) override;
  int16_t REDPayloadISAC(int32_t rate, int16_t bandwidthIndex, uint8_t* payload, int16_t* length) override;
  bool DecoderParams(CodecParams* params, uint8_t payloadType) override;
  void SaveDecoderParamSafe(const CodecParams* params) override;
  int32_t BandwidthEstimateSafe() override;
  int32_t ApplyBandwidthEstimateSafe(int32_t rate) override;

  // Returns the raw pointer without locking; the caller has to hold InstanceLock() for as long as
  // it uses the instance.
  IsacInstance* Instance() const { return isacInstance_; }
  int32_t CodingMode() const { return codingMode_; }
  int32_t CurrentBottleneck() const { return currentBottleneck_; }
  // Held for every use of the instance: encoding, decoding and the
  // bandwidth estimate run on three threads.
  std::recursive_mutex& InstanceLock() const { return instanceLock_; }

 private:
  // Mutable so that the const accessor can hand it out, and recursive so that a thread already
  // holding it may lock it again in a nested call.
  mutable std::recursive_mutex instanceLock_;
  IsacInstance* isacInstance_ = nullptr;
  int32_t codingMode_ = 1;
  int32_t currentBottleneck_ = 32000;
  // Samples per channel in 10 ms; the initial 160 corresponds to 16 kHz.
  int16_t samplesIn10Ms_ = 160;
  CodecParams decoderParams32k_{};
};

// Encoder and decoder are built during initialisation and not in the create hooks, because the
// channel count they need arrives with the codec parameters.
class ACMOpus : public ACMCodecWrapper {
 public:
  explicit ACMOpus(int16_t codecId);
  ~ACMOpus() override;
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  void ReleaseEncoderSafe() override;
  void ReleaseDecoderSafe() override;
  int16_t SetBitRateSafe(int32_t rate) override;
  int16_t InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) override;
  int16_t InternalInitEncoder(CodecParams* params) override;
  int16_t InternalInitDecoder(CodecParams* params) override;
  // Succeeds without creating anything, so encoder_ can still be null after it.
  // InternalInitEncoder has to run before encoding or setting a rate.
  int16_t InternalCreateEncoder() override { return 0; }
  // Likewise only a formality; InternalInitDecoder makes the instance.
  int16_t InternalCreateDecoder() override { return 0; }
  // Frees the instance passed in and leaves encoder_ alone, so the argument must not be the
  // encoder that is still held here.
  void InternalFreeEncoderInstance(void* instance) override;

  // The wrapper keeps ownership. The pointer is null before initialisation and goes stale at the
  // next InternalInitEncoder, which always replaces the encoder.
  OpusEncInst* EncoderInstance() const { return encoder_; }
  // Survives a new initialisation with the same channel count, but is replaced when the count
  // changes.
  OpusDecInst* DecoderInstance() const { return decoder_; }

 private:
  OpusEncInst* encoder_ = nullptr;
  OpusDecInst* decoder_ = nullptr;
  // Channel count of the decoder held, compared on initialisation to choose between reset and
  // replacement. The 0 stands for no decoder created so far.
  int32_t decoderChannels_ = 0;
};

// Only the receive side is complete: the decoder is created, initialised and described by CodeDef.
// An encoder instance can be created and freed, but initialising it or encoding with it through
// this class is refused.
class ACMCNG : public ACMCodecWrapper {
 public:
  explicit ACMCNG(int16_t codecId) : ACMCodecWrapper(codecId) {}
  ~ACMCNG() override;
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  void ReleaseEncoderSafe() override;
  void ReleaseDecoderSafe() override;
  // Switching DTX on or off is refused.
  int16_t EnableDTX() override { return -1; }
  int16_t DisableDTX() override { return -1; }
  // Always fails and leaves the length untouched, so the caller must look at the return value
  // before using it.
  int16_t InternalEncode(uint8_t*, int16_t*) override { return -1; }
  // Refuses initialisation, which keeps this wrapper from being set up as an ordinary encoder.
  int16_t InternalInitEncoder(CodecParams*) override { return -1; }
  int16_t InternalInitDecoder(CodecParams* params) override;
  int16_t InternalCreateEncoder() override;
  int16_t InternalCreateDecoder() override;
  void InternalFreeEncoderInstance(void* instance) override;

 private:
  // Created by InternalCreateEncoder and freed on release or destruction; no method here encodes
  // with it.
  CngEncInst* encoder_ = nullptr;
  // Lent to the jitter buffer as the definition's state, so it must outlive that registration.
  CngDecInst* decoder_ = nullptr;
};

// Exists so that telephone events can be registered for receiving. It holds no state, and its
// encoder produces empty payloads.
class ACMDTMFPlayout : public ACMCodecWrapper {
 public:
  explicit ACMDTMFPlayout(int16_t codecId) : ACMCodecWrapper(codecId) {}
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  void ReleaseEncoderSafe() override {}
  void ReleaseDecoderSafe() override {}
  // Sets the length to 0 and returns 0, which differs from the -1 of ACMCNG: here an empty result
  // counts as success.
  int16_t InternalEncode(uint8_t*, int16_t* lengthBytes) override;
  int16_t InternalInitEncoder(CodecParams*) override { return 0; }
  int16_t InternalInitDecoder(CodecParams*) override { return 0; }
  int16_t InternalCreateEncoder() override { return 0; }
  int16_t InternalCreateDecoder() override { return 0; }
  void InternalFreeEncoderInstance(void*) override {}
};

// Like ACMDTMFPlayout, has no library instance and encodes to nothing, but its CodeDef fails until
// the decoder is marked initialised.
class ACMRED : public ACMCodecWrapper {
 public:
  explicit ACMRED(int16_t codecId) : ACMCodecWrapper(codecId) {}
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  // Leaves the base class flags as they are, since there is nothing to free.
  void ReleaseEncoderSafe() override {}
  void ReleaseDecoderSafe() override {}
  int16_t InternalEncode(uint8_t*, int16_t* lengthBytes) override;
  int16_t InternalInitEncoder(CodecParams*) override { return 0; }
  int16_t InternalInitDecoder(CodecParams*) override { return 0; }
  int16_t InternalCreateEncoder() override { return 0; }
  int16_t InternalCreateDecoder() override { return 0; }
  void InternalFreeEncoderInstance(void*) override {}
};

// Stereo payload helpers: an interleaved payload of sampleBytes-sized
// samples becomes all even samples, then all odd ones, in place. A trailing
// partial sample stays where it is.
void AcmDeinterleaveSamples(uint8_t* payload, int32_t length, int sampleBytes);
// G.722 stereo: undoes the nibble packing of each byte pair, then groups the
// left bytes before the right bytes.
void AcmDeinterleaveG722(uint8_t* payload, int32_t length);
// G.722 stereo packing of n left and n right code bytes into 2n bytes.
void AcmPackG722Stereo(const uint8_t* left, const uint8_t* right, int n, uint8_t* out);

}  // namespace vox
