// The audio file recorder: 10 ms frames adapted to the file's channels,
// encoded (or resampled for linear PCM) and handed to the media file. The
// AVI recorder builds on it.
#pragma once
#include <cstdint>

#include "engine/coding/signal/resampler.h"
#include "engine/voice/audio_coder.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/file_recorder.h"

namespace vox {

class FileRecorderImpl : public FileRecorder {
 public:
  // Encoded bytes of one frame (10 ms of 48 kHz stereo linear PCM at most).
  static constexpr uint32_t kMaxEncodedBytes = 3840;

  FileRecorderImpl(uint32_t instanceId, int32_t fileFormat);
  ~FileRecorderImpl() override;
  bool Valid() const { return mediaFile_ != nullptr && audioEncoder_.Valid(); }

  int32_t RegisterModuleFileCallback(FileCallback* callback) override;
  int32_t RecordingFileFormat() const override { return fileFormat_; }
  int32_t StartRecordingAudioFile(OutStream& destStream, const CodecInst& codecInst, uint32_t notification,
                                  int32_t amrFormat) override;
  int32_t StartRecordingAudioFile(const char* fileName, const CodecInst& codecInst, uint32_t notification,
                                  int32_t amrFormat) override;
  int32_t StopRecording() override;
  bool IsRecording() const override;
  int32_t codec_info(CodecInst& codecInst) const override;
  int32_t RecordAudioToFile(const AudioFrame& frame, const int64_t* playoutTimeMs) override;

 protected:
  int32_t WriteEncodedAudioData(const int8_t* audioBuffer, uint16_t bufferLength, uint16_t millisecondsOfData,
                                const int64_t* playoutTimeMs) override;

  const uint32_t instanceId_;
  const int32_t fileFormat_;
  MediaFile* mediaFile_;

 private:
  bool Encodes() const;
  int32_t SetUpAudioEncoder();

  CodecInst codecInfo_{};
  int32_t amrFormat_ = 2;
  AudioCoder audioEncoder_;
  Resampler audioResampler_;
  // Per-frame scratch, kept in the object so the 10 ms path allocates
  // nothing.
  AudioFrame tempAudioFrame_;
  int8_t audioBuffer_[kMaxEncodedBytes];
};

}  // namespace vox
