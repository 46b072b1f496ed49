// MP3 decoding for the media graph: libavcodec's parser and decoder, and
// libswresample for the conversion to interleaved 16-bit samples at a rate
// the audio endpoints accept (the file's own when it is one of them, else
// 48 kHz), at most two channels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace plat::audio {

struct Pcm {
  std::vector<int16_t> samples;  // interleaved
  uint32_t rate = 0;
  uint16_t channels = 0;
  size_t Frames() const { return channels ? samples.size() / channels : 0; }
};

// Decodes a whole MP3 image; false when nothing could be decoded from it
// (damaged frames are skipped, as players do).
bool DecodeMp3(const uint8_t* data, size_t size, Pcm* out);

}  // namespace plat::audio
