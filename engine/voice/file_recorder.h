// Records 10 ms audio frames into a media file (or an application stream):
// mono and stereo are adapted to the file, encoded audio goes through the
// recorder's own coding module, linear audio is resampled to the file's
// rate. Used under the lock of its owner (channel or mixer).
#pragma once
#include <cstdint>

#include "engine/media/media_file.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/file_wrapper.h"

namespace vox {

class I420Frame;

class FileRecorder {
 public:
  // A recorder for a media file format; null for a format this engine does
  // not record. Deleted through DestroyFileRecorder.
  static FileRecorder* CreateFileRecorder(uint32_t instanceId, int32_t fileFormat);
  static void DestroyFileRecorder(FileRecorder* recorder);

  virtual int32_t RegisterModuleFileCallback(FileCallback* callback) = 0;
  virtual int32_t RecordingFileFormat() const = 0;
  virtual int32_t StartRecordingAudioFile(OutStream& destStream, const CodecInst& codecInst,
                                          uint32_t notification, int32_t amrFormat = 2) = 0;
  virtual int32_t StartRecordingAudioFile(const char* fileName, const CodecInst& codecInst, uint32_t notification,
                                          int32_t amrFormat = 2) = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool IsRecording() const = 0;
  // -1 while not recording.
  virtual int32_t codec_info(CodecInst& codecInst) const = 0;
  // playoutTimeMs may be null.
  virtual int32_t RecordAudioToFile(const AudioFrame& frame, const int64_t* playoutTimeMs = nullptr) = 0;
  // Video into an AVI file (the recorder of format 3); -1 for an audio
  // recorder.
  virtual int32_t StartRecordingVideoFile(const char* /*fileName*/, const CodecInst& /*audioCodec*/,
                                          const VideoCodec& /*videoCodec*/, int32_t /*amrFormat*/ = 2,
                                          bool /*videoOnly*/ = false) {
    return -1;
  }
  virtual int32_t RecordVideoToFile(const I420Frame& /*frame*/) { return -1; }

 protected:
  virtual ~FileRecorder() = default;
  // Hands encoded bytes to the media file.
  virtual int32_t WriteEncodedAudioData(const int8_t* audioBuffer, uint16_t bufferLength, uint16_t millisecondsOfData,
                                        const int64_t* playoutTimeMs) = 0;
};

// Detaches, stops and destroys the recorder and clears the pointer; null is
// ignored.
void ReleaseFileRecorder(FileRecorder*& recorder);
// The codec of a recording started without one: 16 kHz linear PCM.
CodecInst DefaultRecordingCodec();
// The file format a recording in `codec` is written in: WAV for the codecs a
// WAV file holds, else the compressed format.
int32_t RecordingFileFormat(const CodecInst& codec);

}  // namespace vox
