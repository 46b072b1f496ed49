// MP3 files come from outside: whatever the image, decoding ends, keeps to
// its bounds and answers whole frames of a format the endpoints accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/audio/mp3decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::audio::Pcm pcm;
  if (!plat::audio::DecodeMp3(data, size, &pcm)) return 0;
  if (pcm.channels < 1 || pcm.channels > 2 || pcm.samples.size() % pcm.channels != 0) std::abort();
  if (pcm.rate != 8000 && pcm.rate != 16000 && pcm.rate != 32000 && pcm.rate != 44100 && pcm.rate != 48000)
    std::abort();
  return 0;
}
