// The recorder of AVI files (format 3): video frames and encoded audio are
// queued with their times by the callers' threads and written by a thread
// of its own ("AviRecorder()"), video interleaved with audio so that both
// advance together, or video alone at the codec's frame rate.
//
// A recorder records once: StopRecording ends its thread, and a new
// recording needs a new recorder.
#pragma once
#include <cstdint>

#include "engine/rtp/video_codec.h"
#include "engine/video/encoded_frame.h"
#include "engine/voice/file_recorder_impl.h"
#include "engine/voice/list_wrapper.h"

namespace vox {

class AudioFrame;
class CriticalSection;
class Event;
class FrameScaler;
class I420Frame;
class Thread;
class VideoCoder;
class VideoFramesQueue;

class AviRecorder : public FileRecorderImpl {
 public:
  // Audio records queued beyond this stop the recording.
  static constexpr uint32_t kMaxAudioRecords = 100;

  AviRecorder(uint32_t instanceId, int32_t fileFormat);
  ~AviRecorder() override;
  bool Valid() const;

  // Audio and video (videoOnly false) or video alone. The codec's frame
  // rate must be above 0.
  int32_t StartRecordingVideoFile(const char* fileName, const CodecInst& audioCodec, const VideoCodec& videoCodec,
                                  int32_t amrFormat = 2, bool videoOnly = false) override;
  // Ends the thread, then the file.
  int32_t StopRecording() override;
  // Queues a copy of the frame; a full queue stops the recording (-1).
  int32_t RecordVideoToFile(const I420Frame& frame) override;
  // The audio recorder's path under the recorder's lock, so that callers'
  // threads may deliver audio while another stops the recording.
  int32_t RecordAudioToFile(const AudioFrame& frame, const int64_t* playoutTimeMs) override;
  // Queues encoded audio (at most 3840 bytes) with its playout time (now
  // when null); -1 in video-only mode; a full queue stops the recording.
  int32_t WriteEncodedAudioData(const int8_t* audioBuffer, uint16_t bufferLength, uint16_t millisecondsOfData,
                                const int64_t* playoutTimeMs) override;

 private:
  struct AudioRecord;

  static bool Run(void* threadObj);
  bool Process();
  // Writes the audio whose time has come; runs under the lock.
  int32_t ProcessAudio(const I420Frame& frameToProcess);
  // Scales, encodes and writes one frame; runs under the lock.
  int32_t EncodeAndWriteVideoToFile(I420Frame& videoFrame);
  int32_t SetUpVideoEncoder();
  bool StartThread();
  bool StopThread();
  void ClearAudioRecords();

  VideoCodec videoCodecInst_;
  bool videoOnly_ = false;
  ListWrapper audioFramesToWrite_;
  bool firstAudioFrameReceived_ = false;
  VideoFramesQueue* videoFramesQueue_;
  FrameScaler* frameScaler_;
  VideoCoder* videoEncoder_;
  uint32_t videoMaxPayloadSize_ = 0;
  EncodedVideoData videoEncodedData_;
  Thread* thread_;
  // A thread whose stop timed out: it, and everything it uses, stays until
  // it has ended.
  Thread* lingeringThread_ = nullptr;
  Event* timeEvent_;
  CriticalSection* critSec_;
  // Serialises starting and stopping (a full queue may stop the recording
  // on a caller's thread while another stops it); never taken by the
  // recorder thread.
  CriticalSection* stopLock_;
  uint64_t writtenVideoFramesCounter_ = 0;
  uint64_t writtenAudioMS_ = 0;
  uint64_t writtenVideoMS_ = 0;
  // Inside RecordAudioToFile (under the lock) a full audio queue only marks
  // the stop, which that call makes once it has left the lock.
  bool deferStop_ = false;
  bool stopDeferred_ = false;
};

}  // namespace vox
