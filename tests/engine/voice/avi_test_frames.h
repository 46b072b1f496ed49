// Helpers of the AVI recorder and video file player tests: numbered
// pictures, codec records, the video and audio chunks of an AVI file, and
// recorders and players owned by the test.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/media/avi_file.h"
#include "engine/media/media_file.h"
#include "engine/rtp/video_codec.h"
#include "engine/video/i420_frame.h"
#include "engine/voice/avi_recorder.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/file_player.h"
#include "engine/voice/file_recorder.h"
#include "engine/voice/video_file_player.h"
#include "testing/test_dir.h"

namespace vox::avi_testing {

using Bytes = std::vector<uint8_t>;

inline std::string Path(const std::string& name) { return qorhs::testing::TestFile(name); }

// A file that cannot be opened gives an empty vector, not an error, so callers check the size
// before they index into the result.
inline Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A picture that differs from every other index: a moving gradient and
// square, with the index in the first bytes of each plane.
inline void MakeFrame(I420Frame& f, int w, int h, int index) {
  // Rounding up gives an odd width its last chroma column: w = 5 makes half = 3.
  const int half = (w + 1) / 2;
  ASSERT_EQ(f.CreateEmptyFrame(w, h, w, half, half), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The mask repeats the square every 64 pixels and also wraps negative differences into
      // 0..63. Index 5 puts the box in columns 15 to 38 and rows 0 to 18, so each index moves it
      // three pixels right and one up.
      const bool box = ((x - index * 3) & 63) < 24 && ((y + index) & 63) < 24;
      f.buffer(kYPlane)[y * w + x] = static_cast<uint8_t>(box ? 235 : (x + y * 2 + index) & 0xFF);
    }
  for (int y = 0; y < (h + 1) / 2; ++y)
    for (int x = 0; x < half; ++x) {
      // U varies only along x and stays in 128..159; V varies only along y and stays in 97..128.
      // Both repeat after 32 indexes.
      f.buffer(kUPlane)[y * half + x] = static_cast<uint8_t>(128 + ((x + index) & 31));
      f.buffer(kVPlane)[y * half + x] = static_cast<uint8_t>(128 - ((y + index) & 31));
    }
  // Written after the gradient so that it is not overwritten. The low byte comes first: index 300
  // is stored as 44, 1. These two luma bytes keep pictures distinct where the patterns repeat, up
  // to index 65535.
  f.buffer(kYPlane)[0] = static_cast<uint8_t>(index);
  f.buffer(kYPlane)[1] = static_cast<uint8_t>(index >> 8);
}

// The picture's rows without padding (Y, U, V).
inline Bytes Packed(const I420Frame& f) {
  Bytes out(static_cast<size_t>(CalcBufferSize(kVideoI420, f.width(), f.height())));
  EXPECT_EQ(ExtractBuffer(f, static_cast<int32_t>(out.size()), out.data()), static_cast<int32_t>(out.size()));
  return out;
}

inline Bytes PackedFrame(int w, int h, int index) {
  I420Frame f;
  MakeFrame(f, w, h, index);
  return Packed(f);
}

inline VideoCodec Video(const char* name, uint16_t w, uint16_t h, uint8_t rate, uint32_t kbit = 0) {
  VideoCodec codec;
  std::snprintf(codec.plName, sizeof(codec.plName), "%s", name);
  codec.width = w;
  codec.height = h;
  codec.maxFramerate = rate;
  codec.startBitrate = kbit;
  codec.maxBitrate = kbit;
  // The minimum is capped at 30 but never exceeds the requested rate: 300 gives 30, 20 gives 20,
  // and the default 0 leaves all three rates 0.
  codec.minBitrate = kbit < 30 ? kbit : 30;
  // Every name other than VP8 gets the I420 type, so for such codecs only plName tells them apart.
  codec.codecType = std::strcmp(name, "VP8") == 0 ? kVideoCodecVP8 : kVideoCodecI420;
  if (std::strcmp(name, "VP8") == 0) {
    codec.codecSpecific.VP8.numberOfTemporalLayers = 1;
    codec.codecSpecific.VP8.resilience = kResilienceOff;
  }
  return codec;
}

inline CodecInst L16(int32_t rate = 16000) {
  CodecInst c{};
  c.pltype = 100;
  std::snprintf(c.plname, sizeof(c.plname), "L16");
  c.plfreq = rate;
  // One packet is 10 ms of samples, 160 at 16000 Hz; the bit rate below counts 16 bits a sample,
  // 256000 at that rate.
  c.pacsize = rate / 100;
  c.channels = 1;
  c.rate = rate * 16;
  return c;
}

// The video chunks of an AVI file, in order.
inline std::vector<Bytes> VideoChunks(const std::string& path) {
  std::vector<Bytes> chunks;
  AviFile in;
  if (in.Open(AviFile::kVideo, path.c_str(), false) != 0) {
    // ASSERT macros need a void function, so the failure is recorded here and the caller goes on
    // with an empty list.
    ADD_FAILURE() << "not an AVI file: " << path;
    return chunks;
  }
  Bytes buffer(4 << 20);
  int32_t size = static_cast<int32_t>(buffer.size());
  // size goes in as the buffer's capacity and comes back as the chunk's length. It is reset after
  // each chunk, or a short chunk would limit the room offered to the next one.
  while (in.ReadVideo(buffer.data(), size) == 0) {
    chunks.emplace_back(buffer.begin(), buffer.begin() + size);
    size = static_cast<int32_t>(buffer.size());
  }
  return chunks;
}

inline std::vector<Bytes> AudioChunks(const std::string& path) {
  std::vector<Bytes> chunks;
  AviFile in;
  if (in.Open(AviFile::kAudio, path.c_str(), false) != 0) {
    ADD_FAILURE() << "no audio in " << path;
    return chunks;
  }
  Bytes buffer(1 << 16);
  int32_t size = static_cast<int32_t>(buffer.size());
  while (in.ReadAudio(buffer.data(), size) == 0) {
    chunks.emplace_back(buffer.begin(), buffer.begin() + size);
    size = static_cast<int32_t>(buffer.size());
  }
  return chunks;
}

// An AVI file with a video stream of the given chunks, written directly.
inline void WriteVideoFile(const std::string& path, const char* fourcc, int w, int h, uint32_t rate,
                    const std::vector<Bytes>& chunks) {
  AviFile out;
  AviStreamHeader header;
  header.type = MakeFourCc('v', 'i', 'd', 's');
  // Reads four characters, so fourcc must hold at least four.
  header.handler = MakeFourCc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
  header.scale = 1;
  header.rate = rate;
  header.right = static_cast<int16_t>(w);
  header.bottom = static_cast<int16_t>(h);
  AviBitmapHeader bitmap;
  bitmap.size = 40;
  bitmap.width = w;
  bitmap.height = h;
  bitmap.planes = 1;
  // I420 averages 12 bits a pixel: a 24x16 picture takes 576 bytes.
  bitmap.bitCount = 12;
  bitmap.compression = header.handler;
  ASSERT_EQ(out.SetVideoStream(header, bitmap, nullptr, 0), 0);
  ASSERT_EQ(out.Create(path.c_str()), 0);
  for (const Bytes& c : chunks) ASSERT_GT(out.WriteVideoChunk(c.data(), static_cast<int32_t>(c.size())), 0);
  ASSERT_EQ(out.Close(), 0);
}

struct RecorderDeleter {
  void operator()(AviRecorder* r) const { FileRecorder::DestroyFileRecorder(r); }
};
using Recorder = std::unique_ptr<AviRecorder, RecorderDeleter>;

// The factory's recorder for format 3.
inline Recorder NewRecorder(uint32_t id = 7) {
  FileRecorder* r = FileRecorder::CreateFileRecorder(id, kFileFormatAviFile);
  EXPECT_NE(r, nullptr);
  // The downcast is unchecked; it relies on the factory returning an AviRecorder for the AVI
  // format.
  return Recorder(static_cast<AviRecorder*>(r));
}

struct PlayerDeleter {
  void operator()(FilePlayer* p) const { FilePlayer::DestroyFilePlayer(p); }
};
using Player = std::unique_ptr<FilePlayer, PlayerDeleter>;

inline Player NewPlayer(int32_t format = kFileFormatAviFile, uint32_t id = 9) {
  Player p(FilePlayer::CreateFilePlayer(id, format));
  EXPECT_NE(p, nullptr);
  return p;
}

}  // namespace vox::avi_testing
