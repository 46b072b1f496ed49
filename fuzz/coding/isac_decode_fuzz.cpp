// Received iSAC payloads through the bandwidth update and both decoders (16
// and 32 kHz output, normal and redundant decode). The first byte picks the
// decoder rate and the decode kind; the rest is the payload. Every call must
// return a sample count the caller's buffer holds, or -1 with an error code.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/coding/isac/isac.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct FreeInstance {
  void operator()(IsacInstance* p) const { std::free(p); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const int length = static_cast<int>(size - 1 > 700 ? 700 : size - 1);
  // An exact-size copy so reads past the payload are caught.
  std::unique_ptr<uint8_t[]> payload(new uint8_t[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(payload.get(), data + 1, static_cast<size_t>(length));

  IsacInstance* raw = nullptr;
  if (VoxIsac_Create(&raw) != 0) return 0;
  std::unique_ptr<IsacInstance, FreeInstance> inst(raw);
  const int khz = (selector & 1) ? 32 : 16;
  VoxIsac_SetEncSampRate(raw, (selector & 4) ? 32 : 16);
  VoxIsac_SetDecSampRate(raw, khz);
  if (selector & 8) VoxIsac_EncoderInit(raw, 0);
  VoxIsac_DecoderInit(raw);

  const int16_t r = VoxIsac_UpdateBwEstimate(raw, payload.get(), length, 7, 480, 520);
  Check(r == 0 || (r == -1 && VoxIsac_GetErrorCode(raw) > 0));

  std::unique_ptr<int16_t[]> out(new int16_t[1920]);
  int16_t type = -1;
  for (int pass = 0; pass < 2; ++pass) {
    const int16_t n = (selector & 2) ? VoxIsac_DecodeRcu(raw, payload.get(), static_cast<int16_t>(length), out.get(), &type)
                                     : VoxIsac_Decode(raw, payload.get(), static_cast<int16_t>(length), out.get(), &type);
    if (n == -1) {
      Check(VoxIsac_GetErrorCode(raw) > 0);
    } else {
      Check(n == khz * 30 || n == khz * 60);
      Check(type == 0);
    }
  }
  return 0;
}
