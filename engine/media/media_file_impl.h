// The media file module: play and record state over one ModuleFileUtility.
#pragma once
#include <cstdint>

#include "engine/media/media_file.h"

namespace vox {

class CriticalSection;
class ModuleFileUtility;

class MediaFileImpl : public MediaFile {
 public:
  explicit MediaFileImpl(int32_t id);
  ~MediaFileImpl() override;
  // False when a lock could not be made.
  bool Valid() const { return _lock && _callbackLock; }

  // The signatures from here to VideoCodecInst are fixed by MediaFile: each is marked override, so
  // a change here without the same change in the base class does not compile.
  int32_t ChangeUniqueId(int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;

  int32_t PlayoutAudioData(int8_t* buffer, uint32_t& length) override;
  int32_t PlayoutAVIVideoData(int8_t* buffer, uint32_t& length) override;
  int32_t PlayoutStereoData(int8_t* left, int8_t* right, uint32_t& length) override;
  // In ModuleFileUtility a stopMs of 0 means no stop point, and a startMs of 0 skips nothing, so
  // the defaults stand for the whole file.
  int32_t StartPlayingAudioFile(const char* fileName, uint32_t notificationMs, bool loop, int32_t format,
                                const CodecInst* codec, uint32_t startMs = 0, uint32_t stopMs = 0) override;
  int32_t StartPlayingVideoFile(const char* fileName, bool loop, bool videoOnly, int32_t format) override;
  int32_t StartPlayingAudioStream(InStream& stream, uint32_t notificationMs, int32_t format, const CodecInst* codec,
                                  uint32_t startMs = 0, uint32_t stopMs = 0) override;
  int32_t StopPlaying() override;
  bool IsPlaying() override;
  // This method is const and can still use the lock: _lock is a pointer, and the constness of the
  // object does not reach what it points to.
  int32_t PlayoutPositionMs(uint32_t& positionMs) const override;

  int32_t IncomingAudioData(const int8_t* buffer, uint32_t length) override;
  int32_t IncomingAVIVideoData(const int8_t* buffer, uint32_t length) override;
  int32_t StartRecordingAudioFile(const char* fileName, int32_t format, const CodecInst& codec,
                                  uint32_t notificationMs = 0, uint32_t maxSizeBytes = 0) override;
  int32_t StartRecordingVideoFile(const char* fileName, int32_t format, const CodecInst& codec,
                                  const VideoCodec& videoCodec, bool videoOnly = false) override;
  int32_t StartRecordingAudioStream(OutStream& stream, int32_t format, const CodecInst& codec,
                                    uint32_t notificationMs = 0) override;
  int32_t StopRecording() override;
  bool IsRecording() override;
  int32_t RecordDurationMs(uint32_t& durationMs) override;

  bool IsStereo() override;
  int32_t SetModuleFileCallback(FileCallback* callback) override;
  int32_t FileDurationMs(const char* fileName, uint32_t& durationMs, int32_t format,
                         uint32_t frequencyHz = 16000) override;
  int32_t codec_info(CodecInst& codec) const override;
  int32_t VideoCodecInst(VideoCodec& codec) const override;

 private:
  // Copying is ruled out because the members are raw pointers: a copy would share the locks, the
  // utility and perhaps an owned stream, and two destructors could then delete the same object.
  MediaFileImpl(const MediaFileImpl&) = delete;
  MediaFileImpl& operator=(const MediaFileImpl&) = delete;

  int32_t PlayoutData(int8_t* buffer, uint32_t& length, bool video);
  int32_t IncomingData(const int8_t* buffer, uint32_t length, bool video);
  // owned: the module opened the stream by name and deletes it at the stop.
  int32_t StartPlayingStream(InStream& stream, const char* fileName, bool loop, uint32_t notificationMs,
                             int32_t format, const CodecInst* codec, uint32_t startMs, uint32_t stopMs,
                             bool videoOnly, int64_t fileBytes, bool owned);
  int32_t StartRecordingStream(OutStream& stream, const char* fileName, int32_t format, const CodecInst& codec,
                               const VideoCodec& videoCodec, uint32_t notificationMs, bool videoOnly, bool owned);
  // Updates the position after a read (bytes > 0) or ends the play; tells
  // which callbacks are due. Runs under _lock.
  void AfterPlayRead(int32_t bytes, bool& notify, uint32_t& positionMs, bool& ended);
  // The arguments match the outputs of AfterPlayRead and are passed by value, so what is due can
  // be settled under _lock and carried out after the lock is released.
  void PlayCallbacks(bool notify, uint32_t positionMs, bool ended);
  void SetFileName(const char* fileName);
  // Both checks are static: they work on their arguments alone and need no lock.
  static bool ValidFilePositions(uint32_t startMs, uint32_t stopMs);
  static bool ValidFrequency(uint32_t frequency);

  int32_t _id;
  // The lock and utility types are only declared in this header, so the members must be pointers.
  CriticalSection* _lock;
  CriticalSection* _callbackLock;
  ModuleFileUtility* _fileUtility = nullptr;
  CodecInst _codecInfo;
  InStream* _inStream = nullptr;
  OutStream* _outStream = nullptr;
  int32_t _format = -1;
  uint32_t _recordedMs = 0;
  uint32_t _playPositionMs = 0;
  uint32_t _notifyAtMs = 0;
  bool _playActive = false;
  bool _recordActive = false;
  bool _stereo = false;
  // One flag stands for both _inStream and _outStream, so it can describe just one of them at a
  // time.
  bool _ownsStream = false;
  // The array has room for 511 characters and the terminator; a longer name does not fit.
  char _fileName[512] = {};
  FileCallback* _callback = nullptr;
};

}  // namespace vox
