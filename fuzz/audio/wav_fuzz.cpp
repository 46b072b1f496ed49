// WAV capture files come from outside: the reader must refuse or accept any
// image without reading out of bounds, and conversions of what it accepts
// must stay in bounds too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/audio/wavfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  plat::audio::WavData wav;
  std::string error;
  if (!plat::audio::ParseWav(data, size, &wav, &error)) return 0;
  // What is accepted is whole frames of a sane format.
  if (wav.channels == 0 || wav.samples.size() % wav.channels != 0 || wav.rate < 1000) std::abort();
  if (wav.samples.size() > 200000) return 0;
  const uint32_t rates[] = {8000, 44100, 48000};
  auto out = plat::audio::ConvertPcm(wav, rates[size % 3], static_cast<uint16_t>(1 + size % 2));
  (void)out;
  return 0;
}
