// The player of AVI files (format 3): besides the audio of the file player
// it reads the video stream frame by frame, decodes it and tells its caller
// when the next frame is due.
#pragma once
#include <cstdint>

#include "engine/rtp/video_codec.h"
#include "engine/video/encoded_frame.h"
#include "engine/voice/file_player_impl.h"
#include "engine/voice/frame_scaler.h"

namespace vox {

class CriticalSection;
class VideoCoder;

class VideoFilePlayer : public FilePlayerImpl {
 public:
  VideoFilePlayer(uint32_t instanceId, int32_t fileFormat);
  ~VideoFilePlayer() override;
  bool Valid() const;

  // Under the player's lock: audio and video may be asked for on different
  // threads.
  int32_t Get10msAudioFromFile(int16_t* outBuffer, uint32_t& lengthInSamples, uint32_t frequencyInHz) override;
  int32_t StartPlayingVideoFile(const char* fileName, bool loop, bool videoOnly) override;
  int32_t StopPlayingFile() override;
  // Reads the next frame when none is pending; -1 when the file is not an
  // AVI file being played, or no frame can be read.
  int32_t TimeUntilNextVideoFrame() override;
  // -1 while no video codec is set.
  int32_t GetVideoCodec(VideoCodec& codec) const override;
  // The pending frame, decoded; -1 (and an empty frame) when none is
  // pending or it does not decode.
  int32_t GetVideoFromFile(I420Frame& videoFrame) override;
  int32_t GetVideoFromFile(I420Frame& videoFrame, uint32_t outWidth, uint32_t outHeight) override;

 private:
  int32_t SetUpVideoDecoder();
  int32_t GetVideoFromFileLocked(I420Frame& videoFrame);

  CriticalSection* critSec_;
  VideoCoder* videoDecoder_;
  VideoCodec videoCodec_;
  int32_t decodedVideoFrames_ = 0;
  EncodedVideoData encodedData_;
  FrameScaler frameScaler_;
  int64_t startTime_ = 0;
  uint64_t accumulatedRenderTimeMs_ = 0;
  uint32_t frameLengthMS_ = 0;
  // The largest chunk read for the file's picture size.
  uint32_t maxFrameBytes_ = 0;
  uint32_t numberOfFramesRead_ = 0;
  bool videoOnly_ = false;
};

}  // namespace vox
