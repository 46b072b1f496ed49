// Decoding for the media graph: MP3 images through libavcodec's parser and
// decoder, media files of any format libavformat reads (WMA/ASF, MP3, WAV,
// Ogg, ...) through its demuxers; libswresample converts to interleaved
// 16-bit samples at a rate the audio endpoints accept (the file's own when it
// is one of them, else 48 kHz), at most two channels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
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
// Decodes the first audio stream of a local file whole (only the file
// protocol is opened: no network, no nested protocols); false when the file
// cannot be read or holds no decodable audio.
bool DecodeMediaFile(const std::string& path, Pcm* out);

}  // namespace plat::audio
