// Received payloads through every decoder: G.711, PCM16B, G.722 in each
// mode, comfort-noise descriptors followed by noise generation, and every
// codec wrapper's registered decode function and stereo de-interleaving
// (G.711, L16, G.722, G.729, Opus). The first byte picks the decoder; the
// rest is the payload. Output buffers are sized for the largest result, so
// any write or read beyond them is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/acm_generic_codec.h"
#include "engine/coding/codecs/cng.h"
#include "engine/coding/codecs/g711.h"
#include "engine/coding/codecs/g722.h"
#include "engine/coding/codecs/pcm16b.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const uint8_t* payload = data + 1;
  const int16_t length = static_cast<int16_t>(size - 1 > 4000 ? 4000 : size - 1);
  // Exact-size copy of the payload so that reads past it are detected.
  std::unique_ptr<uint8_t[]> in(new uint8_t[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(in.get(), payload, static_cast<size_t>(length));
  int16_t type = 0;
  // Selectors 250..255 reach the wrappers (even: decode, odd: de-interleave);
  // the payload's first byte then picks the database row.
  const int kind = selector >= 250 ? 5 + (selector & 1) : selector % 5;
  const uint8_t rowPick = length > 0 ? in[0] : 0;
  const uint8_t* wrapperPayload = in.get() + (length > 0 ? 1 : 0);
  const int16_t wrapperLength = static_cast<int16_t>(length > 0 ? length - 1 : 0);
  std::unique_ptr<uint8_t[]> wrapperIn(new uint8_t[wrapperLength > 0 ? wrapperLength : 1]);
  if (wrapperLength > 0) std::memcpy(wrapperIn.get(), wrapperPayload, static_cast<size_t>(wrapperLength));
  switch (kind) {
    case 0: {
      std::vector<int16_t> out(static_cast<size_t>(length) + 1);
      VoxG711_DecodeA(nullptr, in.get(), length, out.data(), &type);
      VoxG711_DecodeU(nullptr, in.get(), length, out.data(), &type);
      break;
    }
    case 1: {
      std::vector<int16_t> out(static_cast<size_t>(length) / 2 + 1);
      VoxPcm16b_Decode(nullptr, in.get(), length, out.data(), &type);
      break;
    }
    case 2: {
      static const int kRates[3] = {64000, 56000, 48000};
      const int rate = kRates[(selector >> 3) % 3];
      const int options = (selector >> 5) & 3;
      G722State* s = VoxG722_InitState(nullptr, rate, options);
      if (s == nullptr) return 0;
      // Two samples per code, codes of 6 bits at least, plus the reservoir.
      std::vector<int16_t> out(static_cast<size_t>(length) * 8 / 6 * 2 + 8);
      // Split the payload in two calls to exercise the bit reservoir.
      const int16_t first = static_cast<int16_t>(length / 2);
      const int n1 = VoxG722_Decode(s, in.get(), first, out.data(), &type);
      if (n1 >= 0) VoxG722_Decode(s, in.get() + first, static_cast<int16_t>(length - first), out.data() + n1, &type);
      VoxG722_Free(s);
      break;
    }
    case 3: {
      CngDecInst* d = nullptr;
      if (VoxCng_CreateDec(&d) != 0) return 0;
      VoxCng_InitDec(d);
      VoxCng_UpdateSid(d, in.get(), length);
      std::vector<int16_t> out(kVoxCngMaxFrame);
      for (int k = 0; k < 3; ++k) VoxCng_Generate(d, out.data(), static_cast<int16_t>(160 * (k + 1)), k == 0);
      VoxCng_FreeDec(d);
      break;
    }
    case 5: {
      // A wrapper's registered decoder, chosen among the decodable rows.
      static const int kRows[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16};
      const int row = kRows[rowPick % (sizeof(kRows) / sizeof(kRows[0]))];
      vox::CodecParams params{};
      vox::ACMCodecDB::Codec(row, &params.codecInst);
      std::unique_ptr<vox::ACMGenericCodec> w(vox::ACMCodecDB::CreateCodecInstance(params.codecInst));
      JbufCodecDef def{};
      if (!w || w->InitDecoder(&params, false) != 0 || w->CodeDef(def, params.codecInst) != 0) return 0;
      // Largest output: two samples per byte (G.722), 80 per started
      // 10-byte frame (G.729), 120 ms at 32 kHz (Opus).
      std::vector<int16_t> out(static_cast<size_t>(wrapperLength) * 8 + 3840 + 80);
      def.decode(def.state, wrapperIn.get(), wrapperLength, out.data(), &type);
      if (def.reset != nullptr) def.reset(def.state);
      def.decode(def.state, wrapperIn.get(), wrapperLength, out.data(), &type);
      break;
    }
    case 6: {
      // Stereo de-interleaving of each stereo-capable wrapper, in place on
      // the exact-size payload.
      static const int kRows[] = {5, 6, 7, 10, 11, 14};
      const int row = kRows[rowPick % 6];
      vox::CodecInst codec{};
      vox::ACMCodecDB::Codec(row, &codec);
      std::unique_ptr<vox::ACMGenericCodec> w(vox::ACMCodecDB::CreateCodecInstance(codec));
      if (!w) return 0;
      int32_t len = wrapperLength;
      w->DeinterleavePayload(wrapperLength > 0 ? wrapperIn.get() : nullptr, &len);
      break;
    }
    default: {
      // The payload as audio through the comfort-noise encoder.
      CngEncInst* e = nullptr;
      if (VoxCng_CreateEnc(&e) != 0) return 0;
      if (VoxCng_InitEnc(e, 16000, 100, static_cast<int16_t>(1 + selector % 12)) == 0) {
        const int16_t n = static_cast<int16_t>(length / 2 > kVoxCngMaxFrame ? kVoxCngMaxFrame : length / 2);
        std::vector<int16_t> pcm(static_cast<size_t>(n) + 1);
        if (n > 0) std::memcpy(pcm.data(), in.get(), static_cast<size_t>(n) * 2);
        uint8_t sid[13];
        int16_t bytes = 0;
        VoxCng_Encode(e, pcm.data(), n, sid, &bytes, 1);
      }
      VoxCng_FreeEnc(e);
      break;
    }
  }
  return 0;
}
