// The G.729 codec wrapper over the G.729 binding. The codec's own DTX is the
// default; ReplaceInternalDtx hands DTX to the generic VAD and comfort noise.
#pragma once
#include <cstdint>

#include "engine/coding/acm_codecs.h"
#include "engine/coding/codecs/g729_glue.h"

namespace vox {

class ACMG729 : public ACMCodecWrapper {
 public:
  explicit ACMG729(int16_t codecId);
  ~ACMG729() override;
  int32_t CodeDef(JbufCodecDef& def, const CodecInst& codecInst) override;
  void ReleaseEncoderSafe() override;
  void ReleaseDecoderSafe() override;
  int16_t ReplaceInternalDtxSafe(bool replace) override;
  int16_t InternalDtxReplacedSafe(bool* replaced) override;
  int16_t EnableDTX() override;
  int16_t DisableDTX() override;
  int16_t InternalEncode(uint8_t* bitstream, int16_t* lengthBytes) override;
  int16_t InternalInitEncoder(CodecParams* params) override;
  int16_t InternalInitDecoder(CodecParams* params) override;
  int16_t InternalCreateEncoder() override;
  int16_t InternalCreateDecoder() override;
  void InternalFreeEncoderInstance(void* instance) override;

  G729GlueInstance* EncoderInstance() const { return encoder_; }
  G729GlueInstance* DecoderInstance() const { return decoder_; }

 private:
  G729GlueInstance* encoder_ = nullptr;
  G729GlueInstance* decoder_ = nullptr;
};

}  // namespace vox
