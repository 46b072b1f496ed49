/*
 * Records audio frames into a media file or stream. A start call copies the codec into codecInfo_,
 * sets up the encoder and then opens the destination; a non-zero codecInfo_.plfreq marks the
 * recorder as ready for frames. RecordAudioToFile fits each frame to the file's channel count,
 * encodes or resamples it into audioBuffer_ and passes the bytes to WriteEncodedAudioData.
 * StopRecording clears codecInfo_, also after a failed start, so later frames are refused.
 */
#include "engine/voice/file_recorder.h"

#include <plat/crt.h>

#include <cstring>
#include <new>

#include "engine/voice/avi_recorder.h"
#include "engine/voice/file_recorder_impl.h"
#include "engine/voice/trace.h"

namespace vox {
namespace {

// Tells Encodes whether the samples can be written after resampling alone. The compare ignores
// case and is bounded by the name field.
bool IsLinear(const CodecInst& codec) { return _strnicmp(codec.plname, "L16", sizeof(codec.plname)) == 0; }

}  // namespace

FileRecorderImpl::FileRecorderImpl(uint32_t instanceId, int32_t fileFormat)
    : instanceId_(instanceId),
      fileFormat_(fileFormat),
      mediaFile_(MediaFile::CreateMediaFile(static_cast<int32_t>(instanceId))),
      audioEncoder_(instanceId) {}

FileRecorderImpl::~FileRecorderImpl() {
  // The media file is stopped directly, because StopRecording needs a non-null mediaFile_ and here
  // its creation may have failed.
  if (mediaFile_) {
    mediaFile_->SetModuleFileCallback(nullptr);
    mediaFile_->StopRecording();
  }
  delete mediaFile_;
}

int32_t FileRecorderImpl::RegisterModuleFileCallback(FileCallback* callback) {
  if (!mediaFile_) return -1;
  return mediaFile_->SetModuleFileCallback(callback);
}

int32_t FileRecorderImpl::StartRecordingAudioFile(const char* fileName, const CodecInst& codecInst,
                                                  uint32_t notification, int32_t amrFormat) {
  // Stored before the encoder is set up, since Encodes and SetUpAudioEncoder read the codec from
  // codecInfo_.
  codecInfo_ = codecInst;
  codecInfo_.plname[sizeof(codecInfo_.plname) - 1] = '\0';
  amrFormat_ = amrFormat;
  // The encoder first: a codec without an encoder leaves no file behind.
  int32_t result = SetUpAudioEncoder();
  // For an AVI file this method sets up only the audio encoder and does not open mediaFile_.
  if (result == 0 && fileFormat_ != kFileFormatAviFile) {
    result = mediaFile_->StartRecordingAudioFile(fileName, fileFormat_, codecInfo_, notification, 0);
  }
  if (result != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, static_cast<int32_t>(instanceId_),
                 "FileRecorder::StartRecording() failed to initialize file %s for recording.", fileName);
    // Undoes a partial start: codecInfo_ is cleared, so codec_info and RecordAudioToFile report
    // that nothing is being recorded.
    StopRecording();
  }
  return result;
}

// Works like the file name overload, but opens the stream without an exception for the AVI format.
int32_t FileRecorderImpl::StartRecordingAudioFile(OutStream& destStream, const CodecInst& codecInst,
                                                  uint32_t notification, int32_t amrFormat) {
  codecInfo_ = codecInst;
  codecInfo_.plname[sizeof(codecInfo_.plname) - 1] = '\0';
  amrFormat_ = amrFormat;
  int32_t result = SetUpAudioEncoder();
  if (result == 0) result = mediaFile_->StartRecordingAudioStream(destStream, fileFormat_, codecInfo_, notification);
  if (result != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, static_cast<int32_t>(instanceId_),
                 "FileRecorder::StartRecording() failed to initialize outStream for recording.");
    StopRecording();
  }
  return result;
}

int32_t FileRecorderImpl::SetUpAudioEncoder() {
  // The codec is checked here, so an unsupported one fails the start and
  // never the 10 ms path.
  if (Encodes() && audioEncoder_.SetEncodeCodec(codecInfo_) == -1) {
    Trace::Write(kTraceError, kTraceVoice, static_cast<int32_t>(instanceId_),
                 "FileRecorder::StartRecording() codec %s not supported", codecInfo_.plname);
    return -1;
  }
  // Zero channels is accepted: neither channel conversion in RecordAudioToFile then applies, and
  // frames keep the channel count they arrive with.
  if (codecInfo_.plfreq < 1000 || codecInfo_.channels < 0 || codecInfo_.channels > 2) return -1;
  return 0;
}

int32_t FileRecorderImpl::StopRecording() {
  codecInfo_ = CodecInst{};
  return mediaFile_->StopRecording();
}

bool FileRecorderImpl::IsRecording() const { return mediaFile_->IsRecording(); }

int32_t FileRecorderImpl::codec_info(CodecInst& codecInst) const {
  // The rate is zero before a successful start and after a stop, and codecInst is then left as it
  // was.
  if (codecInfo_.plfreq == 0) return -1;
  codecInst = codecInfo_;
  return 0;
}

int32_t FileRecorderImpl::RecordAudioToFile(const AudioFrame& incomingAudioFrame, const int64_t* playoutTimeMs) {
  const int32_t id = static_cast<int32_t>(instanceId_);
  if (codecInfo_.plfreq == 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id,
                 "FileRecorder::RecordAudioToFile() recording audio is not turned on");
    return -1;
  }
  const int32_t samples = incomingAudioFrame.samplesPerChannel;
  // The lower limit on the rate keeps the division by sampleRateHz / 1000 further down from
  // dividing by zero. The last test covers mono frames that are doubled for a stereo file: the
  // doubled samples must still fit tempAudioFrame_.
  if (samples <= 0 || incomingAudioFrame.sampleRateHz < 1000 ||
      samples * incomingAudioFrame.numChannels > AudioFrame::kMaxDataSizeSamples ||
      (codecInfo_.channels == 2 && samples * 2 > AudioFrame::kMaxDataSizeSamples)) {
    return -1;
  }

  // The frame adapted to the file's channel count.
  const AudioFrame* frame = &incomingAudioFrame;
  if (incomingAudioFrame.numChannels == 2 && codecInfo_.channels == 1) {
    // Only the frame's description is copied, with the channel count set to 1; the samples are
    // filled in by the loop. The caller's frame is const and stays unchanged.
    tempAudioFrame_.UpdateFrame(incomingAudioFrame.id, incomingAudioFrame.timestamp, nullptr, samples,
                                incomingAudioFrame.sampleRateHz, incomingAudioFrame.speechType,
                                incomingAudioFrame.vadActivity, 1, incomingAudioFrame.energy);
    for (int32_t i = 0; i < samples; ++i) {
      // The average is rounded by adding 1 before the shift: 3 and 4 give 8 >> 1 = 4. The sum is
      // formed in int, so two samples of 32767 do not overflow and give 32767.
      tempAudioFrame_.data[i] = static_cast<int16_t>(
          (incomingAudioFrame.data[2 * i] + incomingAudioFrame.data[2 * i + 1] + 1) >> 1);
    }
    frame = &tempAudioFrame_;
  } else if (incomingAudioFrame.numChannels == 1 && codecInfo_.channels == 2) {
    tempAudioFrame_.UpdateFrame(incomingAudioFrame.id, incomingAudioFrame.timestamp, nullptr, samples,
                                incomingAudioFrame.sampleRateHz, incomingAudioFrame.speechType,
                                incomingAudioFrame.vadActivity, 2, incomingAudioFrame.energy);
    for (int32_t i = 0; i < samples; ++i) {
      // Each mono sample goes to both sides: sample 5 lands at places 10 and 11.
      tempAudioFrame_.data[2 * i] = incomingAudioFrame.data[i];
      tempAudioFrame_.data[2 * i + 1] = incomingAudioFrame.data[i];
    }
    frame = &tempAudioFrame_;
  }

  uint32_t encodedLenInBytes = 0;
  // Both branches leave their bytes in audioBuffer_ and the count in encodedLenInBytes, so the
  // writing below need not know which one ran.
  if (Encodes()) {
    if (audioEncoder_.Encode(*frame, audioBuffer_, kMaxEncodedBytes, encodedLenInBytes) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, id,
                   "FileRecorder::RecordAudioToFile() codec %s not supported or failed to encode stream",
                   codecInfo_.plname);
      return -1;
    }
  } else {
    // The type follows the adapted frame, because Push is given the samples of both channels
    // together.
    const int type = frame->numChannels == 2 ? Resampler::kStereo : Resampler::kMono;
    int outLen = 0;
    // The buffer holds kMaxEncodedBytes / 2 samples.
    if (audioResampler_.ResetIfNeeded(frame->sampleRateHz, codecInfo_.plfreq, type) != 0 ||
        audioResampler_.Push(frame->data, frame->samplesPerChannel * frame->numChannels,
                             reinterpret_cast<int16_t*>(audioBuffer_), static_cast<int>(kMaxEncodedBytes / 2),
                             outLen) != 0) {
      Trace::Write(kTraceWarning, kTraceVoice, id,
                   "FileRecorder::RecordAudioToFile() codec %s not supported or failed to encode stream",
                   codecInfo_.plname);
      return -1;
    }
    // outLen counts 16-bit samples, so 160 of them are 320 bytes.
    encodedLenInBytes = static_cast<uint32_t>(outLen) * 2;
  }

  // Success without bytes is not an error; there is just nothing to write for this frame.
  if (encodedLenInBytes == 0) return 0;
  // Taken from the frame's own rate, not the file's: 160 samples at 16000 Hz give 160 / 16 = 10
  // ms.
  const uint16_t msOfData = static_cast<uint16_t>(frame->samplesPerChannel / (frame->sampleRateHz / 1000));
  if (WriteEncodedAudioData(audioBuffer_, static_cast<uint16_t>(encodedLenInBytes), msOfData, playoutTimeMs) == -1)
    return -1;
  return 0;
}

// The duration and the playout time are unnamed because this version writes the bytes alone.
int32_t FileRecorderImpl::WriteEncodedAudioData(const int8_t* audioBuffer, uint16_t bufferLength, uint16_t,
                                                const int64_t*) {
  return mediaFile_->IncomingAudioData(audioBuffer, bufferLength) == -1 ? -1 : 0;
}

// The pre-encoded format goes through the encoder even for L16; with the other formats L16
// bypasses it. The answer depends on codecInfo_, which must be set first.
bool FileRecorderImpl::Encodes() const {
  return fileFormat_ == kFileFormatPreencodedFile || !IsLinear(codecInfo_);
}

FileRecorder* FileRecorder::CreateFileRecorder(uint32_t instanceId, int32_t fileFormat) {
  switch (fileFormat) {
    case kFileFormatAviFile: {
      AviRecorder* recorder = new (std::nothrow) AviRecorder(instanceId, fileFormat);
      // A recorder whose construction failed in part is deleted here, so callers have only null to
      // test for.
      if (recorder && !recorder->Valid()) {
        delete recorder;
        recorder = nullptr;
      }
      return recorder;
    }
    case kFileFormatWavFile:
    case kFileFormatCompressedFile:
    case kFileFormatPreencodedFile:
    case kFileFormatPcm16kHzFile:
    case kFileFormatPcm8kHzFile:
    case kFileFormatPcm32kHzFile: {
      FileRecorderImpl* recorder = new (std::nothrow) FileRecorderImpl(instanceId, fileFormat);
      if (recorder && !recorder->Valid()) {
        delete recorder;
        recorder = nullptr;
      }
      return recorder;
    }
    default:
      return nullptr;
  }
}

void FileRecorder::DestroyFileRecorder(FileRecorder* recorder) { delete recorder; }

void ReleaseFileRecorder(FileRecorder*& recorder) {
  if (!recorder) return;
  // Detached before the stop, so the callback's owner hears nothing of the shutdown through this
  // recorder. The pointer is cleared last, which makes a repeated release harmless.
  recorder->RegisterModuleFileCallback(nullptr);
  recorder->StopRecording();
  FileRecorder::DestroyFileRecorder(recorder);
  recorder = nullptr;
}

CodecInst DefaultRecordingCodec() {
  CodecInst codec{};
  codec.pltype = 100;
  std::strcpy(codec.plname, "L16");
  codec.plfreq = 16000;
  // 320 samples at 16000 Hz make a packet of 20 ms.
  codec.pacsize = 320;
  codec.channels = 1;
  codec.rate = 320000;
  return codec;
}

// L16, PCMU and PCMA go into a WAV file, in upper or lower case; any other name gets the
// compressed format. The compare has no length limit, so plname must be terminated.
int32_t RecordingFileFormat(const CodecInst& codec) {
  if (_stricmp(codec.plname, "L16") == 0 || _stricmp(codec.plname, "PCMU") == 0 ||
      _stricmp(codec.plname, "PCMA") == 0)
    return kFileFormatWavFile;
  return kFileFormatCompressedFile;
}

}  // namespace vox
