// Decoding for the media graph: MP3 images through libavcodec's parser and
// decoder, media files of any format libavformat reads (WMA/ASF, MP3, WAV,
// Ogg, ...) through its demuxers; libswresample converts to interleaved
// 16-bit samples at a rate the audio endpoints accept (the file's own when it
// is one of them, else 48 kHz), at most two channels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Bytes of media read in order: a local file or a network stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to size bytes (blocking until some arrive); 0 at the end, -1 on an
  // error.
  virtual int Read(uint8_t* to, int size) = 0;
  // The whole length when known, else -1.
  virtual int64_t Size() const { return -1; }
};

// Decodes the first audio stream of a byte source piece by piece as its
// bytes arrive, converted as DecodeMp3 converts (the source's own rate when
// the endpoints accept it, else 48 kHz; at most two channels). Only the start of the
// source is read to open it; memory stays bounded whatever its length.
class MediaStream {
 public:
  // Null when the start of the source holds no decodable audio (with
  // mp3Only, no MP3 audio).
  static std::unique_ptr<MediaStream> Open(std::unique_ptr<ByteSource> source, bool mp3Only = false);
  ~MediaStream();
  uint32_t Rate() const { return rate_; }
  uint16_t Channels() const { return channels_; }
  // Length in frames when the source tells it, else 0.
  uint64_t Frames() const { return frames_; }
  // Appends the next decoded samples (interleaved); false at the end of the
  // stream or on an error, with nothing appended.
  bool Next(std::vector<int16_t>* out);

  struct State;

 private:
  MediaStream() = default;
  std::unique_ptr<State> state_;
  uint32_t rate_ = 0;
  uint16_t channels_ = 0;
  uint64_t frames_ = 0;
};

}  // namespace plat::audio
