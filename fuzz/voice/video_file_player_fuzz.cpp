// AVI files come from outside: any bytes played by the video file player
// (video alone or with audio, looping or not) must be refused or give
// frames of the file's picture size, never reading past a chunk or hanging.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "fuzz/input_file.h"
#include "engine/media/media_file.h"
#include "engine/video/i420_frame.h"
#include "engine/voice/file_player.h"

namespace {

constexpr int kMaxReads = 40;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the loop flag, video only and whether frames are
  // asked for scaled; the rest is the file.
  const uint8_t choice = data[0];
  const bool loop = (choice & 1) != 0;
  const bool videoOnly = (choice & 2) != 0;
  const bool scaled = (choice & 4) != 0;
  static FuzzInputFile file("video-player", ".avi");
  if (!file.Write(data + 1, size - 1)) return 0;
  vox::FilePlayer* player = vox::FilePlayer::CreateFilePlayer(1, vox::kFileFormatAviFile);
  Check(player != nullptr);
  if (player->StartPlayingVideoFile(file.path(), loop, videoOnly) == 0) {
    vox::VideoCodec codec;
    Check(player->GetVideoCodec(codec) == 0);
    // Large pictures cost time, not coverage.
    const bool small = uint32_t{codec.width} * codec.height <= 640 * 480;
    int16_t samples[vox::FilePlayer::kMaxOutSamples];
    for (int i = 0; i < kMaxReads && small; ++i) {
      const int32_t wait = player->TimeUntilNextVideoFrame();
      Check(wait >= -1 && wait < 0x10000000);
      vox::I420Frame frame;
      const int32_t got = scaled ? player->GetVideoFromFile(frame, 32, 24) : player->GetVideoFromFile(frame);
      if (got == 0 && scaled) Check(frame.width() == 32 && frame.height() == 24);
      if (got == 0 && !scaled) Check(vox::PlanesCoverPicture(frame));
      if (!videoOnly) {
        uint32_t length = 0;
        if (player->Get10msAudioFromFile(samples, length, 16000) == 0)
          Check(length <= vox::FilePlayer::kMaxOutSamples);
      }
      if (wait < 0 && got != 0 && !player->IsPlayingFile()) break;
    }
    player->StopPlayingFile();
  }
  vox::FilePlayer::DestroyFilePlayer(player);
  return 0;
}
