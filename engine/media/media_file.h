// Media files of the voice engine's file player and recorder: play a WAV,
// raw PCM, iLBC or pre-encoded file (or a caller's stream) in 10 ms pieces,
// and record audio into one; play and record AVI files one chunk at a time.
#pragma once
#include <cstdint>

#include "engine/rtp/video_codec.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/file_wrapper.h"
#include "engine/voice/module.h"

namespace vox {

// File formats; the numbers are shared with the engine's file interfaces.
enum FileFormats : int32_t {
  kFileFormatWavFile = 1,
  kFileFormatCompressedFile = 2,  // iLBC frames behind a text line
  kFileFormatAviFile = 3,
  kFileFormatPreencodedFile = 4,  // codec id byte, then length-prefixed frames
  kFileFormatPcm16kHzFile = 7,
  kFileFormatPcm8kHzFile = 8,
  kFileFormatPcm32kHzFile = 9,
};

// Progress of a play or a recording, implemented by the engine's channel and
// mixers. Called without the module's state lock held, so an implementation
// may call back into the module.
class FileCallback {
 public:
  virtual ~FileCallback() = default;
  virtual void PlayNotification(int32_t id, uint32_t durationMs) = 0;
  virtual void RecordNotification(int32_t id, uint32_t durationMs) = 0;
  virtual void PlayFileEnded(int32_t id) = 0;
  virtual void RecordFileEnded(int32_t id) = 0;
};

class MediaFile : public Module {
 public:
  // A new module, or null; deleted through the destructor.
  static MediaFile* CreateMediaFile(int32_t id);
  ~MediaFile() override = default;

  // Playing. Each read hands out up to one frame of the format (10 ms of PCM
  // or WAV audio, one iLBC or pre-encoded frame, one AVI chunk); length is the buffer size
  // on entry and the bytes placed on return (0 at the end of the file).
  virtual int32_t PlayoutAudioData(int8_t* buffer, uint32_t& length) = 0;
  virtual int32_t PlayoutAVIVideoData(int8_t* buffer, uint32_t& length) = 0;
  // A two-channel WAV as two buffers; length: bytes per channel.
  virtual int32_t PlayoutStereoData(int8_t* left, int8_t* right, uint32_t& length) = 0;
  // codec may be null except for the pre-encoded and raw PCM formats; stop
  // 0 plays to the end; the file loops when loop is set.
  virtual int32_t StartPlayingAudioFile(const char* fileName, uint32_t notificationMs, bool loop, int32_t format,
                                        const CodecInst* codec, uint32_t startMs = 0, uint32_t stopMs = 0) = 0;
  virtual int32_t StartPlayingVideoFile(const char* fileName, bool loop, bool videoOnly, int32_t format) = 0;
  // Plays the caller's stream, which the module does not own.
  virtual int32_t StartPlayingAudioStream(InStream& stream, uint32_t notificationMs, int32_t format,
                                          const CodecInst* codec, uint32_t startMs = 0, uint32_t stopMs = 0) = 0;
  virtual int32_t StopPlaying() = 0;
  virtual bool IsPlaying() = 0;
  virtual int32_t PlayoutPositionMs(uint32_t& positionMs) const = 0;

  // Recording.
  virtual int32_t IncomingAudioData(const int8_t* buffer, uint32_t length) = 0;
  virtual int32_t IncomingAVIVideoData(const int8_t* buffer, uint32_t length) = 0;
  // maxSizeBytes 0: no limit.
  virtual int32_t StartRecordingAudioFile(const char* fileName, int32_t format, const CodecInst& codec,
                                          uint32_t notificationMs = 0, uint32_t maxSizeBytes = 0) = 0;
  virtual int32_t StartRecordingVideoFile(const char* fileName, int32_t format, const CodecInst& codec,
                                          const VideoCodec& videoCodec, bool videoOnly = false) = 0;
  // Records into the caller's stream, which the module does not own.
  virtual int32_t StartRecordingAudioStream(OutStream& stream, int32_t format, const CodecInst& codec,
                                            uint32_t notificationMs = 0) = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool IsRecording() = 0;
  virtual int32_t RecordDurationMs(uint32_t& durationMs) = 0;

  virtual bool IsStereo() = 0;
  virtual int32_t SetModuleFileCallback(FileCallback* callback) = 0;
  // Duration of a file without playing it; frequency: 8000, 16000 or 32000.
  virtual int32_t FileDurationMs(const char* fileName, uint32_t& durationMs, int32_t format,
                                 uint32_t frequencyHz = 16000) = 0;
  virtual int32_t codec_info(CodecInst& codec) const = 0;
  virtual int32_t VideoCodecInst(VideoCodec& codec) const = 0;
};

}  // namespace vox
