/*
 * Plays the video stream of an AVI file one frame at a time. TimeUntilNextVideoFrame reads a chunk
 * into encodedData_ and returns the wait until it is due; GetVideoFromFile then decodes that chunk
 * and marks it used. A payloadSize of 0 means that no frame is pending, and this is how the two
 * methods hand over. The wait is measured against the wall clock for video alone, or against the
 * length of decoded audio when both are played. One lock guards this state, since audio and video
 * can be fetched on different threads.
 */
#include "engine/voice/video_file_player.h"

#include <plat/crt.h>

#include <new>

#include "engine/rtp/rtp_utility.h"
#include "engine/video/i420_frame.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"
#include "engine/voice/video_coder.h"

namespace vox {

// Neither allocation is checked here. Valid has to be asked before the player is used, because
// other methods use the decoder without a null test.
VideoFilePlayer::VideoFilePlayer(uint32_t instanceId, int32_t fileFormat)
    : FilePlayerImpl(instanceId, fileFormat),
      critSec_(CriticalSection::Create()),
      videoDecoder_(new (std::nothrow) VideoCoder(instanceId)) {}

VideoFilePlayer::~VideoFilePlayer() {
  // Playing stops before the decoder and the lock are destroyed.
  if (mediaFile_) mediaFile_->StopPlaying();
  delete videoDecoder_;
  delete critSec_;
}

bool VideoFilePlayer::Valid() const {
  return FilePlayerImpl::Valid() && critSec_ != nullptr && videoDecoder_ != nullptr && videoDecoder_->Valid();
}

int32_t VideoFilePlayer::Get10msAudioFromFile(int16_t* outBuffer, uint32_t& lengthInSamples,
                                              uint32_t frequencyInHz) {
  ScopedLock lock(critSec_);
  return FilePlayerImpl::Get10msAudioFromFile(outBuffer, lengthInSamples, frequencyInHz);
}

int32_t VideoFilePlayer::StartPlayingVideoFile(const char* fileName, bool loop, bool videoOnly) {
  ScopedLock lock(critSec_);
  if (fileName == nullptr || mediaFile_->StartPlayingVideoFile(fileName, loop, videoOnly, kFileFormatAviFile) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, static_cast<int32_t>(instanceId_),
                 "FilePlayerImpl::StartPlayingVideoFile() failed to initialize file %s playout.",
                 fileName ? fileName : "");
    return -1;
  }
  // These values start the schedule afresh: accumulatedRenderTimeMs_ at 0 marks that no frame has
  // been read yet, and payloadSize at 0 drops a frame left over from an earlier file.
  decodedVideoFrames_ = 0;
  accumulatedRenderTimeMs_ = 0;
  startTime_ = 0;
  numberOfFramesRead_ = 0;
  encodedData_.payloadSize = 0;
  decodedLengthInMs_ = 0;
  videoOnly_ = videoOnly;
  if (SetUpVideoDecoder() != 0) {
    // StopPlayingFile takes the lock that is already held here, so it must be a lock that one
    // thread can enter more than once.
    StopPlayingFile();
    return -1;
  }
  // The audio decoder stops the file itself when it fails.
  if (!videoOnly && SetUpAudioDecoder() != 0) return -1;
  return 0;
}

int32_t VideoFilePlayer::SetUpVideoDecoder() {
  const int32_t id = static_cast<int32_t>(instanceId_);
  if (mediaFile_->VideoCodecInst(videoCodec_) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id,
                 "FilePlayerImpl::SetVideoDecoder() failed to retrieve Codec info of file data.");
    return -1;
  }
  // The name comes from the file and is printed with %s below, so its end is made certain first.
  videoCodec_.plName[sizeof(videoCodec_.plName) - 1] = '\0';
  // The frame length is 1000 / frame rate.
  if (videoCodec_.maxFramerate == 0 || videoDecoder_->SetDecodeCodec(videoCodec_) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id, "FilePlayerImpl::SetUpVideoDecoder() codec %s not supported",
                 videoCodec_.plName);
    // An empty codec name is what GetVideoCodec takes as no codec set.
    videoCodec_ = VideoCodec();
    return -1;
  }
  // Whole milliseconds: 30 frames a second give 33, and TimeUntilNextVideoFrame makes up the rest.
  frameLengthMS_ = 1000 / videoCodec_.maxFramerate;
  const uint32_t width = videoCodec_.width, height = videoCodec_.height;
  // An odd size needs more than width x height x 3 / 2 for the rounded-up
  // chroma planes.
  uint32_t bufferSize = width * height * 3 / 2;
  // For a 5 x 5 picture the product above gives 37 bytes, while the planes need 25 + 2 x 9 = 43.
  const int32_t i420Size = CalcBufferSize(kVideoI420, static_cast<int32_t>(width), static_cast<int32_t>(height));
  if (i420Size > 0 && static_cast<uint32_t>(i420Size) > bufferSize) bufferSize = static_cast<uint32_t>(i420Size);
  if (bufferSize == 0 || GrowEncodedBuffer(encodedData_, bufferSize) != 0) return -1;
  // The limit is kept apart from the buffer's own size, which can be larger after an earlier file
  // because the buffer does not shrink.
  maxFrameBytes_ = bufferSize;
  encodedData_.encodedWidth = width;
  encodedData_.encodedHeight = height;
  encodedData_.payloadType = videoCodec_.plType;
  encodedData_.codec = videoCodec_.codecType;
  encodedData_.completeFrame = true;
  encodedData_.timeStamp = 0;
  return 0;
}

int32_t VideoFilePlayer::StopPlayingFile() {
  ScopedLock lock(critSec_);
  decodedVideoFrames_ = 0;
  encodedData_.payloadSize = 0;
  videoDecoder_->Reset();
  return FilePlayerImpl::StopPlayingFile();
}

int32_t VideoFilePlayer::GetVideoCodec(VideoCodec& codec) const {
  ScopedLock lock(critSec_);
  if (videoCodec_.plName[0] == '\0') return -1;
  codec = videoCodec_;
  return 0;
}

int32_t VideoFilePlayer::TimeUntilNextVideoFrame() {
  if (fileFormat_ != kFileFormatAviFile || !mediaFile_->IsPlaying()) return -1;
  ScopedLock lock(critSec_);
  // The length is 0 until a decoder has been set up, and it is a divisor further down.
  if (frameLengthMS_ == 0) return -1;
  // A pending frame is not read again: further calls only work out the remaining wait until the
  // frame is fetched.
  if (encodedData_.payloadSize == 0) {
    // Chunks are outside input: none larger than a picture of the file's
    // size is read.
    uint32_t encodedBufferLengthInBytes = maxFrameBytes_;
    if (mediaFile_->PlayoutAVIVideoData(reinterpret_cast<int8_t*>(encodedData_.payloadData),
                                        encodedBufferLengthInBytes) != 0 ||
        encodedBufferLengthInBytes == 0) {
      Trace::Write(kTraceWarning, kTraceVideo, static_cast<int32_t>(instanceId_),
                   "FilePlayerImpl::TimeUntilNextVideoFrame() error reading video data");
      return -1;
    }
    encodedData_.payloadSize = encodedBufferLengthInBytes;
    // A VP8 frame tag with bit 0 clear marks a key frame.
    encodedData_.frameType = videoCodec_.codecType == kVideoCodecVP8 && (encodedData_.payloadData[0] & 1) != 0
                                 ? kVideoFrameDelta
                                 : kVideoFrameKey;
    if (accumulatedRenderTimeMs_ == 0) {
      startTime_ = GetTickTimeMs64();
      // The first frame is due now.
      accumulatedRenderTimeMs_ = 1;
    } else {
      accumulatedRenderTimeMs_ += frameLengthMS_;
      // Every second makes up what the whole-millisecond frame length
      // leaves out.
      if (++numberOfFramesRead_ == videoCodec_.maxFramerate) {
        numberOfFramesRead_ = 0;
        accumulatedRenderTimeMs_ += 1000 % frameLengthMS_;
      }
    }
  }
  int64_t timeToNextFrame;
  // With audio, the decoded sound is the clock and the picture follows it: a frame due at 100 ms
  // with 80 ms of audio decoded has 20 ms to wait. Without audio, the time since the first frame
  // was read takes its place.
  if (videoOnly_) {
    timeToNextFrame = startTime_ + static_cast<int64_t>(accumulatedRenderTimeMs_) - GetTickTimeMs64();
  } else {
    timeToNextFrame = static_cast<int64_t>(accumulatedRenderTimeMs_) - decodedLengthInMs_;
  }
  // A late frame is due at once. The bound below keeps the result well inside int32_t, so the cast
  // loses nothing.
  if (timeToNextFrame < 0) timeToNextFrame = 0;
  if (timeToNextFrame >= 0x10000000) return -1;
  return static_cast<int32_t>(timeToNextFrame);
}

int32_t VideoFilePlayer::GetVideoFromFile(I420Frame& videoFrame) {
  ScopedLock lock(critSec_);
  return GetVideoFromFileLocked(videoFrame);
}

int32_t VideoFilePlayer::GetVideoFromFile(I420Frame& videoFrame, uint32_t outWidth, uint32_t outHeight) {
  ScopedLock lock(critSec_);
  const int32_t ret = GetVideoFromFileLocked(videoFrame);
  // A frame that could not be decoded is not scaled.
  if (ret != 0) return ret;
  return frameScaler_.ResizeFrameIfNeeded(videoFrame, outWidth, outHeight);
}

int32_t VideoFilePlayer::GetVideoFromFileLocked(I420Frame& videoFrame) {
  if (encodedData_.payloadSize == 0) {
    videoFrame.ResetSize();
    return -1;
  }
  int32_t ret = -1;
  // Five characters take in the terminating zero, so the whole name has to match, in upper or
  // lower case.
  if (_strnicmp(videoCodec_.plName, "I420", 5) == 0) {
    const int32_t width = videoCodec_.width, height = videoCodec_.height;
    const int32_t halfWidth = (width + 1) / 2;
    const int32_t sizeY = width * height;
    const int32_t sizeUV = halfWidth * ((height + 1) / 2);
    // A chunk is outside input: one shorter than the picture is refused
    // rather than read beyond.
    if (encodedData_.payloadSize < static_cast<uint32_t>(sizeY + 2 * sizeUV) ||
        encodedData_.payloadSize > maxFrameBytes_) {
      Trace::Write(kTraceWarning, kTraceVideo, static_cast<int32_t>(instanceId_),
                   "FilePlayerImpl::GetVideoFromFile() frame of %u bytes is shorter than the picture",
                   encodedData_.payloadSize);
      videoFrame.ResetSize();
    } else {
      const uint8_t* y = encodedData_.payloadData;
      // The chunk holds the Y, U and V planes one after the other without padding. A 5 x 5 picture
      // has U at byte 25 and V at byte 34, with rows of 3 bytes in both.
      ret = videoFrame.CreateFrame(sizeY, y, sizeUV, y + sizeY, sizeUV, y + sizeY + sizeUV, width, height, width,
                                   halfWidth, halfWidth);
    }
  } else if (encodedData_.payloadSize <= maxFrameBytes_) {
    // The stamp moves on by one frame in 90000 ticks a second: 3000 ticks at 30 frames a second.
    encodedData_.timeStamp += 90000 / videoCodec_.maxFramerate;
    ret = videoDecoder_->Decode(videoFrame, encodedData_);
  }
  videoFrame.set_render_time_ms(GetTickTimeMs64());
  // The frame counts as used even when decoding failed, so the next TimeUntilNextVideoFrame reads
  // a new chunk and does not repeat a bad one.
  encodedData_.payloadSize = 0;
  if (ret == 0) ++decodedVideoFrames_;
  return ret < 0 ? -1 : ret;
}

}  // namespace vox
