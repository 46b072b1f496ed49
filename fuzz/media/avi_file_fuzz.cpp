// AVI files come from outside: any bytes opened as an AVI, as a video and
// as an audio reader (looping or not) and through the file utility, must be
// refused or read to their end (or for a bounded number of reads when
// looping) without reading or writing out of bounds or hanging.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/input_file.h"
#include "engine/media/avi_file.h"
#include "engine/media/media_file_utility.h"

namespace {

constexpr int kMaxReads = 48;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void ReadStreams(const char* path, bool loop, std::vector<uint8_t>& buffer) {
  vox::AviFile video, audio;
  const bool videoOpen = video.Open(vox::AviFile::kVideo, path, loop) == 0;
  const bool audioOpen = audio.Open(vox::AviFile::kAudio, path, loop) == 0;
  Check(videoOpen == audioOpen);
  if (!videoOpen) return;
  vox::AviStreamHeader header;
  vox::AviBitmapHeader bitmap;
  uint8_t config[64];
  int32_t configSize = sizeof(config);
  Check(video.GetVideoFormat(header, bitmap, config, configSize) == 0);
  Check(configSize >= 0 && configSize <= static_cast<int32_t>(sizeof(config)));
  vox::AviWaveFormat wave;
  Check(audio.GetAudioFormat(wave) == 0);
  bool videoEnded = false, audioEnded = false;
  for (int i = 0; i < kMaxReads && !(videoEnded && audioEnded); ++i) {
    const int32_t capacity = static_cast<int32_t>(buffer.size());
    int32_t size = capacity;
    if (!videoEnded) {
      if (video.ReadVideo(buffer.data(), size) != 0) {
        Check(size == 0);
        videoEnded = !loop;
      }
      Check(size >= 0 && size <= capacity);
    }
    size = capacity;
    if (!audioEnded) {
      if (audio.ReadAudio(buffer.data(), size) != 0) {
        Check(size == 0);
        audioEnded = !loop;
      }
      Check(size >= 0 && size <= capacity);
    }
  }
  // A reader of the other kind refuses.
  int32_t size = static_cast<int32_t>(buffer.size());
  Check(video.ReadAudio(buffer.data(), size) == -1 && size == 0);
}

void ReadThroughUtility(const char* path, bool videoOnly, bool loop, std::vector<uint8_t>& buffer) {
  vox::ModuleFileUtility utility(1);
  if (utility.InitAviReading(path, videoOnly, loop) != 0) return;
  vox::VideoCodec codec;
  Check(utility.VideoCodecInst(codec) == 0);
  for (int i = 0; i < kMaxReads; ++i) {
    const int32_t video = utility.ReadAviVideoData(reinterpret_cast<int8_t*>(buffer.data()),
                                                   static_cast<uint32_t>(buffer.size()));
    const int32_t audio = utility.ReadAviAudioData(reinterpret_cast<int8_t*>(buffer.data()),
                                                   static_cast<uint32_t>(buffer.size()));
    Check(video <= static_cast<int32_t>(buffer.size()) && audio <= static_cast<int32_t>(buffer.size()));
    if (video < 0 && audio < 0) break;
  }
  utility.CloseAviFiles();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the loop flag, video only and the buffer size; the
  // rest is the file.
  const uint8_t choice = data[0];
  const bool loop = (choice & 1) != 0;
  const bool videoOnly = (choice & 2) != 0;
  const size_t bufferBytes = size_t{16} << ((choice >> 2) & 7);  // 16 to 2048
  static FuzzInputFile file("avi", ".avi");
  if (!file.Write(data + 1, size - 1)) return 0;
  std::vector<uint8_t> buffer(bufferBytes);
  ReadStreams(file.path(), loop, buffer);
  ReadThroughUtility(file.path(), videoOnly, loop, buffer);
  return 0;
}
