// File interface of the engine: files played into a channel's output or in
// place of the microphone, a channel's or the mixed playout and the
// microphone recorded to files, and conversions between raw 16 kHz PCM, WAV
// and compressed files. Each file-name operation has a stream form.
#pragma once
#include <cstdint>

#include "engine/voice/codec_inst.h"
#include "engine/voice/file_wrapper.h"

namespace vox {

class VoiceEngine;

class VoEFile {
 public:
  // Null for a null engine; otherwise adds one reference to the engine,
  // dropped again by Release.
  static VoEFile* GetInterface(VoiceEngine* voiceEngine);

  virtual int32_t Release() = 0;
  virtual int32_t StartPlayingFileLocally(int32_t channel, InStream* stream, int32_t format = 7,
                                          float volumeScaling = 1.0f, int32_t startPointMs = 0,
                                          int32_t stopPointMs = 0) = 0;
  virtual int32_t StartPlayingFileLocally(int32_t channel, const char* fileNameUTF8, bool loop = false,
                                          int32_t format = 7, float volumeScaling = 1.0f, int32_t startPointMs = 0,
                                          int32_t stopPointMs = 0) = 0;
  virtual int32_t StopPlayingFileLocally(int32_t channel) = 0;
  virtual int32_t IsPlayingFileLocally(int32_t channel) = 0;
  virtual int32_t ScaleLocalFilePlayout(int32_t channel, float scale) = 0;
  // channel -1: the microphone of every channel.
  virtual int32_t StartPlayingFileAsMicrophone(int32_t channel, InStream* stream, bool mixWithMicrophone = false,
                                               int32_t format = 7, float volumeScaling = 1.0f) = 0;
  virtual int32_t StartPlayingFileAsMicrophone(int32_t channel, const char* fileNameUTF8, bool loop = false,
                                               bool mixWithMicrophone = false, int32_t format = 7,
                                               float volumeScaling = 1.0f) = 0;
  virtual int32_t StopPlayingFileAsMicrophone(int32_t channel) = 0;
  virtual int32_t IsPlayingFileAsMicrophone(int32_t channel) = 0;
  virtual int32_t ScaleFileAsMicrophonePlayout(int32_t channel, float scale) = 0;
  // channel -1: the mixed playout. compression may be null (16 kHz PCM).
  virtual int32_t StartRecordingPlayout(int32_t channel, OutStream* stream, const CodecInst* compression = nullptr) = 0;
  // maxSizeBytes sets no limit.
  virtual int32_t StartRecordingPlayout(int32_t channel, const char* fileNameUTF8,
                                        const CodecInst* compression = nullptr, int32_t maxSizeBytes = -1) = 0;
  virtual int32_t StopRecordingPlayout(int32_t channel) = 0;
  virtual int32_t StartRecordingMicrophone(OutStream* stream, const CodecInst* compression = nullptr) = 0;
  virtual int32_t StartRecordingMicrophone(const char* fileNameUTF8, const CodecInst* compression = nullptr,
                                           int32_t maxSizeBytes = -1) = 0;
  virtual int32_t StopRecordingMicrophone() = 0;
  virtual int32_t GetFileDuration(const char* fileNameUTF8, int32_t& durationMs, int32_t format = 7) = 0;
  virtual int32_t GetPlaybackPosition(int32_t channel, int32_t& positionMs) = 0;
  virtual int32_t ConvertPCMToWAV(InStream* streamIn, OutStream* streamOut) = 0;
  virtual int32_t ConvertPCMToWAV(const char* fileNameInUTF8, const char* fileNameOutUTF8) = 0;
  virtual int32_t ConvertWAVToPCM(InStream* streamIn, OutStream* streamOut) = 0;
  virtual int32_t ConvertWAVToPCM(const char* fileNameInUTF8, const char* fileNameOutUTF8) = 0;
  virtual int32_t ConvertPCMToCompressed(InStream* streamIn, OutStream* streamOut, const CodecInst* compression) = 0;
  virtual int32_t ConvertPCMToCompressed(const char* fileNameInUTF8, const char* fileNameOutUTF8,
                                         const CodecInst* compression) = 0;
  virtual int32_t ConvertCompressedToPCM(InStream* streamIn, OutStream* streamOut) = 0;
  virtual int32_t ConvertCompressedToPCM(const char* fileNameInUTF8, const char* fileNameOutUTF8) = 0;

 protected:
  virtual ~VoEFile() = default;
};

}  // namespace vox
