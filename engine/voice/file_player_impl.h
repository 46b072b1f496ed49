// The audio file player: the media file read 10 ms at a time, decoded with
// the player's own coding module, resampled and scaled. The video file
// player builds on it.
#pragma once
#include <cstdint>

#include "engine/coding/signal/resampler.h"
#include "engine/voice/audio_coder.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/file_player.h"

namespace vox {

class FilePlayerImpl : public FilePlayer {
 public:
  // The largest encoded packet one read of the media file hands out.
  static constexpr uint32_t kMaxPacketBytes = 3840;

  FilePlayerImpl(uint32_t instanceId, int32_t fileFormat);
  ~FilePlayerImpl() override;
  bool Valid() const { return mediaFile_ != nullptr && audioDecoder_.Valid(); }

  int32_t Get10msAudioFromFile(int16_t* outBuffer, uint32_t& lengthInSamples, uint32_t frequencyInHz) override;
  int32_t RegisterModuleFileCallback(FileCallback* callback) override;
  int32_t StartPlayingFile(InStream& sourceStream, uint32_t startPosition, float volumeScaling,
                           uint32_t notification, uint32_t stopPosition, const CodecInst* codecInst) override;
  int32_t StartPlayingFile(const char* fileName, bool loop, uint32_t startPosition, float volumeScaling,
                           uint32_t notification, uint32_t stopPosition, const CodecInst* codecInst) override;
  int32_t StopPlayingFile() override;
  bool IsPlayingFile() const override;
  int32_t GetPlayoutPosition(uint32_t& durationMs) override;
  int32_t AudioCodec(CodecInst& audioCodec) const override;
  int32_t Frequency() const override;
  int32_t SetAudioScaling(float scaleFactor) override;

 protected:
  // Sets up the decoder for the codec of the file being played; stops the
  // play and gives -1 when the codec is not supported.
  int32_t SetUpAudioDecoder();

  const uint32_t instanceId_;
  const int32_t fileFormat_;
  MediaFile* mediaFile_;
  // Audio handed out since the play started.
  uint32_t decodedLengthInMs_ = 0;

 private:
  // The fixed codec of a raw PCM format; false for other formats.
  bool RawPcmCodec(CodecInst& codec) const;

  AudioCoder audioDecoder_;
  CodecInst codec_{};
  int32_t numberOf10MsPerFrame_ = 0;
  int32_t numberOf10MsInDecoder_ = 0;
  Resampler resampler_;
  float scaling_ = 1.0f;
  // Per-frame scratch, kept in the object so the 10 ms path allocates
  // nothing and keeps the stack small.
  AudioFrame unresampledAudioFrame_;
  int8_t encodedBuffer_[kMaxPacketBytes];
};

}  // namespace vox
