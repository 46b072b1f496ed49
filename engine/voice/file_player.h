// Plays a media file (or an application stream) as 10 ms blocks of mono
// 16-bit PCM at the rate the caller asks for: encoded audio is decoded with
// the player's own coding module, linear audio resampled, and the level
// scaled. Used under the lock of its owner (channel, transmit mixer).
#pragma once
#include <cstdint>

#include "engine/media/media_file.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/file_wrapper.h"

namespace vox {

class I420Frame;

class FilePlayer {
 public:
  // Room, in samples, that Get10msAudioFromFile may fill: 10 ms of 48 kHz
  // stereo, the largest block the engine handles.
  static constexpr uint32_t kMaxOutSamples = 1920;

  // A player for a media file format; null for a format this engine does
  // not play. Deleted through DestroyFilePlayer.
  static FilePlayer* CreateFilePlayer(uint32_t instanceId, int32_t fileFormat);
  static void DestroyFilePlayer(FilePlayer* player);

  // 10 ms of audio at frequencyInHz into outBuffer, which has room for
  // kMaxOutSamples; lengthInSamples 0 at the end of the file. -1 when not
  // playing or the file cannot be read.
  virtual int32_t Get10msAudioFromFile(int16_t* outBuffer, uint32_t& lengthInSamples, uint32_t frequencyInHz) = 0;
  virtual int32_t RegisterModuleFileCallback(FileCallback* callback) = 0;
  // codecInst is needed for the pre-encoded format only; stopPosition 0
  // plays to the end.
  virtual int32_t StartPlayingFile(InStream& sourceStream, uint32_t startPosition, float volumeScaling,
                                   uint32_t notification, uint32_t stopPosition,
                                   const CodecInst* codecInst) = 0;
  virtual int32_t StartPlayingFile(const char* fileName, bool loop, uint32_t startPosition, float volumeScaling,
                                   uint32_t notification, uint32_t stopPosition, const CodecInst* codecInst) = 0;
  virtual int32_t StopPlayingFile() = 0;
  virtual bool IsPlayingFile() const = 0;
  virtual int32_t GetPlayoutPosition(uint32_t& durationMs) = 0;
  virtual int32_t AudioCodec(CodecInst& audioCodec) const = 0;
  // The rate the file is best played at; -1 when not playing.
  virtual int32_t Frequency() const = 0;
  // 0.0 to 2.0; -1 (the factor kept) otherwise.
  virtual int32_t SetAudioScaling(float scaleFactor) = 0;

  // Video of an AVI file (the player of format 3); -1 for an audio player.
  virtual int32_t StartPlayingVideoFile(const char* /*fileName*/, bool /*loop*/, bool /*videoOnly*/) { return -1; }
  // Milliseconds until the next frame is due.
  virtual int32_t TimeUntilNextVideoFrame() { return -1; }
  virtual int32_t GetVideoCodec(VideoCodec& /*codec*/) const { return -1; }
  virtual int32_t GetVideoFromFile(I420Frame& /*frame*/) { return -1; }
  // The frame scaled to width x height.
  virtual int32_t GetVideoFromFile(I420Frame& /*frame*/, uint32_t /*width*/, uint32_t /*height*/) { return -1; }

 protected:
  virtual ~FilePlayer() = default;
};

// Detaches, stops and destroys the player and clears the pointer; null is
// ignored.
void ReleaseFilePlayer(FilePlayer*& player);

}  // namespace vox
