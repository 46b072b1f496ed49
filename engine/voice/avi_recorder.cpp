/*
 * Records video, alone or with encoded audio, by splitting the work between the callers' threads,
 * which fill two queues, and a recorder thread, which empties them into mediaFile_. Process is one
 * pass of that thread: it takes a frame, writes the audio that is due and then as much video as
 * the written audio time calls for; without audio, a timer sets the pace. critSec_ guards the
 * queues, the counters and thread_, while stopLock_ keeps starts and stops apart. Where both are
 * needed stopLock_ comes first, and critSec_ must not be held while waiting for the thread, since
 * Process takes it.
 */
#include "engine/voice/avi_recorder.h"

#include <plat/crt.h>

#include <cstring>
#include <new>

#include "engine/rtp/rtp_utility.h"
#include "engine/video/i420_frame.h"
#include "engine/video/video_coding_module.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/event.h"
#include "engine/voice/frame_scaler.h"
#include "engine/voice/thread.h"
#include "engine/voice/trace.h"
#include "engine/voice/video_coder.h"
#include "engine/voice/video_frames_queue.h"

namespace vox {

// One queued piece of encoded audio. The memory is not cleared on creation, so just the first
// length bytes count.
struct AviRecorder::AudioRecord {
  int8_t memory[kMaxEncodedBytes];
  uint16_t length;
  uint16_t lengthInMs;
  int64_t playoutTS;
};

// A failed allocation leaves a null pointer that Valid() reports. The thread is created here but
// does not run before StartThread.
AviRecorder::AviRecorder(uint32_t instanceId, int32_t fileFormat)
    : FileRecorderImpl(instanceId, fileFormat),
      videoFramesQueue_(new (std::nothrow) VideoFramesQueue()),
      frameScaler_(new (std::nothrow) FrameScaler()),
      videoEncoder_(new (std::nothrow) VideoCoder(instanceId)),
      thread_(Thread::Create(Run, this, kNormalPriority, "AviRecorder()")),
      timeEvent_(Event::Create()),
      critSec_(CriticalSection::Create()),
      stopLock_(CriticalSection::Create()) {}

AviRecorder::~AviRecorder() {
  StopRecording();
  // A thread that outlived its stop still uses what follows.
  if (lingeringThread_ != nullptr) {
    while (!lingeringThread_->Stop()) SleepMilliseconds(10);
    delete lingeringThread_;
  }
  delete thread_;
  ClearAudioRecords();
  delete videoFramesQueue_;
  delete videoEncoder_;
  delete frameScaler_;
  delete timeEvent_;
  delete critSec_;
  delete stopLock_;
}

// The order matters: videoEncoder_ is tested for null before its own Valid() is called.
bool AviRecorder::Valid() const {
  return FileRecorderImpl::Valid() && videoFramesQueue_ && frameScaler_ && videoEncoder_ && videoEncoder_->Valid() &&
         thread_ && timeEvent_ && critSec_ && stopLock_;
}

// Opens the file, then sets up the audio side, the encoder, the timer and last the thread, so that
// Process finds everything ready.
int32_t AviRecorder::StartRecordingVideoFile(const char* fileName, const CodecInst& audioCodec,
                                             const VideoCodec& videoCodec, int32_t amrFormat, bool videoOnly) {
  const int32_t id = static_cast<int32_t>(instanceId_);
  // The frame length is 1000 / frame rate.
  if (videoCodec.maxFramerate == 0 || fileName == nullptr) {
    Trace::Write(kTraceError, kTraceVoice, id, "AviRecorder::StartRecordingVideoFile() invalid frame rate");
    return -1;
  }
  // Held to the end, so that a stop from another thread waits until the start has succeeded or
  // been undone.
  ScopedLock stopLock(stopLock_);
  {
    ScopedLock lock(critSec_);
    // The thread of an ended recording is gone: a recorder records once.
    if (thread_ == nullptr) {
      Trace::Write(kTraceError, kTraceVoice, id, "AviRecorder::StartRecordingVideoFile() recorder already used");
      return -1;
    }
    firstAudioFrameReceived_ = false;
    videoCodecInst_ = videoCodec;
    // The name is later compared and printed as a C string, so it is terminated whatever the
    // caller passed.
    videoCodecInst_.plName[sizeof(videoCodecInst_.plName) - 1] = '\0';
    videoOnly_ = videoOnly;
  }
  // A failure here leaves thread_ in place, so another start may be tried; the failures further
  // down go through StopRecording, which uses the thread up.
  if (mediaFile_->StartRecordingVideoFile(fileName, kFileFormatAviFile, audioCodec, videoCodec, videoOnly) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id,
                 "FileRecorder::StartRecording() failed to initialize file %s for recording.", fileName);
    return -1;
  }
  bool ok = true;
  if (!videoOnly) ok = FileRecorderImpl::StartRecordingAudioFile(fileName, audioCodec, 0, amrFormat) == 0;
  if (ok) {
    ScopedLock lock(critSec_);
    ok = SetUpVideoEncoder() == 0;
  }
  // With audio no timer is needed, because each record queued by WriteEncodedAudioData wakes the
  // thread. At 30 frames a second the period is 1000 / 30 = 33 ms.
  if (ok && videoOnly) ok = timeEvent_->StartTimer(true, 1000 / videoCodec.maxFramerate);
  if (ok) ok = StartThread();
  if (!ok) {
    // This takes stopLock_ a second time on the same thread, so the lock has to be re-entrant.
    StopRecording();
    return -1;
  }
  return 0;
}

int32_t AviRecorder::SetUpVideoEncoder() {
  const uint32_t width = videoCodecInst_.width, height = videoCodecInst_.height;
  // An odd size needs more than width x height x 3 / 2 for the rounded-up
  // chroma planes.
  const int32_t i420Size = CalcBufferSize(kVideoI420, static_cast<int32_t>(width), static_cast<int32_t>(height));
  // For a 3 x 3 picture this gives 27 / 2 = 13 bytes, while 9 luma bytes and two 2 x 2 chroma
  // planes need 17; the larger size wins.
  videoMaxPayloadSize_ = width * height * 3 / 2;
  if (i420Size > 0 && static_cast<uint32_t>(i420Size) > videoMaxPayloadSize_)
    videoMaxPayloadSize_ = static_cast<uint32_t>(i420Size);
  if (videoMaxPayloadSize_ == 0 || GrowEncodedBuffer(videoEncodedData_, videoMaxPayloadSize_) != 0) return -1;

  // The caller's codec is matched by name, ignoring case, and takes over the payload type and
  // codec type of the built-in entry. Without a match the caller's values stay and SetEncodeCodec
  // decides.
  const int32_t count = VideoCodingModule::NumberOfCodecs();
  for (int32_t i = 0; i < count; ++i) {
    VideoCodec known;
    if (VideoCodingModule::Codec(static_cast<uint8_t>(i), &known) != 0) continue;
    if (_strnicmp(known.plName, videoCodecInst_.plName, sizeof(known.plName)) == 0) {
      videoCodecInst_.plType = known.plType;
      videoCodecInst_.codecType = known.codecType;
      break;
    }
  }
  if (videoEncoder_->SetEncodeCodec(videoCodecInst_) != 0) {
    Trace::Write(kTraceError, kTraceVoice, static_cast<int32_t>(instanceId_),
                 "FileRecorder::StartRecording() codec %s not supported", videoCodecInst_.plName);
    return -1;
  }
  return 0;
}

// The timer and the thread end before the queue is emptied and the file closed. critSec_ is taken
// only after StopThread, which waits for a thread that may itself be waiting for that lock. A
// second call finds thread_ null and passes through.
int32_t AviRecorder::StopRecording() {
  ScopedLock stopLock(stopLock_);
  timeEvent_->StopTimer();
  StopThread();
  ScopedLock lock(critSec_);
  ClearAudioRecords();
  return FileRecorderImpl::StopRecording();
}

bool AviRecorder::StartThread() {
  ScopedLock lock(critSec_);
  if (thread_ == nullptr) return false;
  unsigned int threadId = 0;
  return thread_->Start(threadId);
}

// Takes thread_ out under the lock, which is also the sign for Process to give up, and waits for
// the thread outside it.
bool AviRecorder::StopThread() {
  Thread* thread = nullptr;
  {
    ScopedLock lock(critSec_);
    if (thread_ == nullptr) return true;
    thread_->SetNotAlive();
    thread = thread_;
    thread_ = nullptr;
    // Wakes the thread at once; otherwise it could sit in its wait for up to 500 ms.
    timeEvent_->Set();
  }
  if (thread->Stop()) {
    delete thread;
    return true;
  }
  // Still running: never deleted under it; the destructor waits for it.
  ScopedLock lock(critSec_);
  lingeringThread_ = thread;
  return false;
}

// The records belong to this class and the list holds bare pointers, so each record is deleted
// before its item is popped.
void AviRecorder::ClearAudioRecords() {
  while (ListItem* item = audioFramesToWrite_.First()) {
    delete static_cast<AudioRecord*>(item->GetItem());
    audioFramesToWrite_.PopFront();
  }
}

// No event is set here: Process picks the frame up when the timer or queued audio next wakes it.
int32_t AviRecorder::RecordVideoToFile(const I420Frame& videoFrame) {
  int32_t ret = -1;
  {
    ScopedLock lock(critSec_);
    if (!IsRecording() || videoFrame.IsZeroSize()) return -1;
    ret = videoFramesQueue_->AddFrame(videoFrame);
  }
  // Stopped outside the lock: the stop waits for the thread, which takes it.
  if (ret != 0) StopRecording();
  return ret;
}

int32_t AviRecorder::RecordAudioToFile(const AudioFrame& frame, const int64_t* playoutTimeMs) {
  int32_t ret = -1;
  bool stop = false;
  {
    ScopedLock lock(critSec_);
    // A stop made from inside this call would wait for the recorder thread while holding the lock
    // that thread needs, so it is put off until the lock is released.
    deferStop_ = true;
    ret = FileRecorderImpl::RecordAudioToFile(frame, playoutTimeMs);
    deferStop_ = false;
    stop = stopDeferred_;
    stopDeferred_ = false;
  }
  if (stop) StopRecording();
  return ret;
}

int32_t AviRecorder::WriteEncodedAudioData(const int8_t* audioBuffer, uint16_t bufferLength,
                                           uint16_t millisecondsOfData, const int64_t* playoutTimeMs) {
  {
    ScopedLock lock(critSec_);
    if (!IsRecording() || bufferLength > kMaxEncodedBytes || videoOnly_ || (bufferLength > 0 && !audioBuffer))
      return -1;
    // The size is tested before the push, so with the limit of 100 the queue can grow to 101
    // records; the next call brings the stop.
    if (audioFramesToWrite_.GetSize() <= kMaxAudioRecords) {
      firstAudioFrameReceived_ = true;
      AudioRecord* record = new (std::nothrow) AudioRecord;
      if (record == nullptr) return -1;
      if (bufferLength > 0) std::memcpy(record->memory, audioBuffer, bufferLength);
      record->length = bufferLength;
      record->lengthInMs = millisecondsOfData;
      record->playoutTS = playoutTimeMs ? *playoutTimeMs : GetTickTimeMs64();
      // The list did not take the record, so it is still ours to free.
      if (audioFramesToWrite_.PushBack(record) != 0) {
        delete record;
        return -1;
      }
      timeEvent_->Set();
      return 0;
    }
    if (deferStop_) {
      stopDeferred_ = true;
      return -1;
    }
  }
  // Reached only with a full queue and outside RecordAudioToFile; the lock has been left by now.
  StopRecording();
  return -1;
}

bool AviRecorder::Run(void* threadObj) { return static_cast<AviRecorder*>(threadObj)->Process(); }

// One wake-up of the recorder thread. It returns false when the recording is being stopped, the
// wait fails or a write fails; a mere timeout returns true.
bool AviRecorder::Process() {
  switch (timeEvent_->Wait(500)) {
    case kEventSignaled: {
      ScopedLock lock(critSec_);
      if (thread_ == nullptr) return false;
      break;
    }
    case kEventError: return false;
    case kEventTimeout: return true;
  }
  ScopedLock lock(critSec_);
  // Without a frame the queued audio stays queued too.
  I420Frame* frameToProcess = videoFramesQueue_->FrameToRecord();
  if (frameToProcess == nullptr) return true;

  // At 30 frames a second a frame lasts 33 ms and 1000 % 33 = 10 ms are left over; at 25 it lasts
  // 40 ms with no rest.
  const uint32_t frameRate = videoCodecInst_.maxFramerate;
  const uint32_t frameLengthMs = 1000 / frameRate;
  const uint32_t restMs = 1000 % frameLengthMs;
  int32_t error = 0;
  if (videoOnly_) {
    // The timer ticks every frameLengthMs: where that does not divide a
    // second, a frame is left out now and then so that the file keeps the
    // frame rate, while the video time still advances.
    ++writtenVideoFramesCounter_;
    // At 30 frames a second this is 30 * 33 / 10 = 99, so every 99th tick writes nothing. The test
    // of restMs comes first because it is the divisor.
    if (restMs != 0 && writtenVideoFramesCounter_ % ((frameRate * frameLengthMs) / restMs) == 0) {
      writtenVideoMS_ += frameLengthMs;
      return true;
    }
    error = EncodeAndWriteVideoToFile(*frameToProcess);
    if (error != 0) {
      Trace::Write(kTraceError, kTraceVideo, static_cast<int32_t>(instanceId_),
                   "AviRecorder::Process() error writing to file.");
    }
    writtenVideoMS_ += frameLengthMs;
    return error == 0;
  }

  // Audio and video: the video starts with the audio.
  if (!firstAudioFrameReceived_) return true;
  error = ProcessAudio(*frameToProcess);
  // The written audio time leads and the same frame is repeated until the video has caught up.
  // With 100 ms of audio and 33 ms frames, four are written: the video time goes 33, 66, 99, 132.
  while (error == 0 && writtenAudioMS_ > writtenVideoMS_) {
    error = EncodeAndWriteVideoToFile(*frameToProcess);
    if (error != 0) {
      Trace::Write(kTraceError, kTraceVideo, static_cast<int32_t>(instanceId_),
                   "AviRecorder::Process() error writing to file.");
      break;
    }
    ++writtenVideoFramesCounter_;
    writtenVideoMS_ += frameLengthMs;
    // Thirty frames of 33 ms make 990 ms; adding the rest of 10 once per thirty frames keeps the
    // video time from falling behind the audio.
    if (writtenVideoFramesCounter_ % frameRate == 0) writtenVideoMS_ += restMs;
  }
  return error == 0;
}

int32_t AviRecorder::ProcessAudio(const I420Frame& frameToProcess) {
  if (writtenVideoFramesCounter_ == 0) {
    // Audio from before the first video frame has no picture to go with.
    while (ListItem* item = audioFramesToWrite_.First()) {
      AudioRecord* record = static_cast<AudioRecord*>(item->GetItem());
      if (record->playoutTS >= frameToProcess.render_time_ms()) break;
      delete record;
      audioFramesToWrite_.PopFront();
    }
  }
  const int64_t now = GetTickTimeMs64();
  while (ListItem* item = audioFramesToWrite_.First()) {
    AudioRecord* record = static_cast<AudioRecord*>(item->GetItem());
    // Records are taken in queue order, so one that is not yet due also holds back those behind
    // it.
    if (record->playoutTS > now) break;
    if (mediaFile_->IncomingAudioData(record->memory, record->length) != 0) return -1;
    // The clock advances by the duration given with the record, not by its bytes.
    writtenAudioMS_ += record->lengthInMs;
    delete record;
    audioFramesToWrite_.PopFront();
  }
  return 0;
}

int32_t AviRecorder::EncodeAndWriteVideoToFile(I420Frame& videoFrame) {
  if (!IsRecording() || videoFrame.IsZeroSize()) return -1;
  if (frameScaler_->ResizeFrameIfNeeded(videoFrame, videoCodecInst_.width, videoCodecInst_.height) != 0) return -1;
  // Cleared first, so that a size of 0 after encoding means that the encoder gave nothing out.
  videoEncodedData_.payloadSize = 0;
  // Comparing five characters includes the terminator, so a longer name that begins with I420 does
  // not match. Raw pictures skip the encoder and each counts as a key frame.
  if (_strnicmp(videoCodecInst_.plName, "I420", 5) == 0) {
    const int32_t length = ExtractBuffer(videoFrame, static_cast<int32_t>(videoEncodedData_.bufferSize),
                                         videoEncodedData_.payloadData);
    if (length < 0) return -1;
    videoEncodedData_.payloadSize = static_cast<uint32_t>(length);
    videoEncodedData_.frameType = kVideoFrameKey;
  } else if (videoEncoder_->Encode(videoFrame, videoEncodedData_) != 0) {
    return -1;
  }
  // A dropped frame is no error: the callers still advance the video time and go on.
  if (videoEncodedData_.payloadSize == 0) {
    Trace::Write(kTraceError, kTraceVideo, static_cast<int32_t>(instanceId_),
                 "FileRecorder::RecordVideoToFile() frame dropped by encoder bitrate likely to low.");
    return 0;
  }
  if (mediaFile_->IncomingAVIVideoData(reinterpret_cast<const int8_t*>(videoEncodedData_.payloadData),
                                       videoEncodedData_.payloadSize) != 0) {
    Trace::Write(kTraceError, kTraceVideo, static_cast<int32_t>(instanceId_), "Error writing AVI file");
    return -1;
  }
  return 0;
}

}  // namespace vox
