// Received bytes through the iSAC arithmetic decoders. The first byte picks
// the decoder and its model; the rest is the payload. The payload is copied
// into an exact-size heap block before loading so that the copy is checked,
// and every result and index must stay within the received bytes plus the
// decoder's three bytes of look-ahead.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/coding/isac/arith_coder.h"

namespace {

const uint16_t kCdf[9] = {0, 4000, 12000, 30000, 50000, 61000, 65535, 65535, 65535};
const uint16_t kSkewed[4] = {0, 1, 2, 65535};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const int length = static_cast<int>(size - 1 > 700 ? 700 : size - 1);
  std::unique_ptr<uint8_t[]> in(new uint8_t[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(in.get(), data + 1, static_cast<size_t>(length));
  IsacBitstream s;
  const int loaded = VoxIsac_LoadPayload(&s, in.get(), length);
  constexpr int kCount = 64;
  int result = 0;
  switch (selector % 4) {
    case 0: {
      const uint16_t* table = (selector & 4) ? kSkewed : kCdf;
      const uint16_t m = (selector & 4) ? 4 : 8;
      for (int k = 0; k < kCount && result >= 0; ++k) {
        int32_t sym = 0;
        result = VoxIsac_ArithDecodeCdfBisect(&sym, &s, &table, &m, 1);
        if (result >= 0) Check(sym >= 0 && sym < 7);
      }
      break;
    }
    case 1: {
      const uint16_t* tables[kCount];
      uint16_t starts[kCount];
      for (int k = 0; k < kCount; ++k) {
        tables[k] = (selector & 4) ? kSkewed : kCdf;
        starts[k] = static_cast<uint16_t>((selector >> 3) % 3);
      }
      int32_t out[kCount];
      result = VoxIsac_ArithDecodeCdfStep(out, &s, tables, starts, kCount);
      break;
    }
    default: {
      uint16_t widths[kCount];
      int16_t dither[kCount];
      for (int k = 0; k < kCount; ++k) {
        widths[k] = static_cast<uint16_t>(1 + (selector * 37 + k * 101) % 5000);
        dither[k] = static_cast<int16_t>((k * 29 + selector) % 128 - 64);
      }
      int16_t out[kCount];
      result = VoxIsac_ArithDecodeLogistic(out, &s, widths, dither, kCount, static_cast<int16_t>(selector & 1));
      break;
    }
  }
  Check(result <= loaded + 1);
  Check(s.index <= loaded + 2);
  return 0;
}
