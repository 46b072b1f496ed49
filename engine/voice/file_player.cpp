/*
 * Turns a media file or stream into 10 ms blocks of samples. A start call opens the source in
 * mediaFile_, then SetUpAudioDecoder reads back its codec and stores it in codec_, whose non-zero
 * plfreq tells the other methods that a file is set up. Get10msAudioFromFile reads linear samples
 * or feeds packets to audioDecoder_, then resamples to the caller's rate and applies the gain.
 * StopPlayingFile clears codec_, so blocks are refused until another start succeeds.
 */
#include "engine/voice/file_player.h"

#include <plat/crt.h>

#include <cstring>
#include <new>

#include "engine/voice/file_player_impl.h"
#include "engine/voice/trace.h"
#include "engine/voice/video_file_player.h"

namespace vox {
namespace {

// The largest block of linear samples that one read of the media file hands
// out.
constexpr uint32_t kMaxPcmBytes = 2 * AudioFrame::kMaxDataSizeSamples;

// The compare ignores case and is bounded by the size of the name field. Linear audio skips the
// decoder on both the set-up and the 10 ms path.
bool IsL16(const CodecInst& codec) { return _strnicmp(codec.plname, "L16", sizeof(codec.plname)) == 0; }

}  // namespace

FilePlayerImpl::FilePlayerImpl(uint32_t instanceId, int32_t fileFormat)
    : instanceId_(instanceId),
      fileFormat_(fileFormat),
      mediaFile_(MediaFile::CreateMediaFile(static_cast<int32_t>(instanceId))),
      audioDecoder_(instanceId) {}

FilePlayerImpl::~FilePlayerImpl() {
  if (mediaFile_) {
    // The callback goes first, so the stop has no owner left to report to. mediaFile_ is null here
    // when its creation failed in the constructor.
    mediaFile_->SetModuleFileCallback(nullptr);
    mediaFile_->StopPlaying();
  }
  delete mediaFile_;
}

int32_t FilePlayerImpl::Frequency() const {
  // codec_ is zeroed until SetUpAudioDecoder accepts a file and again by StopPlayingFile, so a
  // zero rate means that nothing plays.
  if (codec_.plfreq == 0) return -1;
  // Rates the engine does not run at are played at the next one it does.
  if (codec_.plfreq == 11000) return 16000;
  if (codec_.plfreq == 22000 || codec_.plfreq == 44000 || codec_.plfreq == 48000) return 32000;
  return codec_.plfreq;
}

// Succeeds also when nothing plays; the caller then gets the cleared codec with plfreq 0.
int32_t FilePlayerImpl::AudioCodec(CodecInst& audioCodec) const {
  audioCodec = codec_;
  return 0;
}

// Each block moves the packet counter, the decoder and the resampler on and reuses the scratch
// buffers, so calls must not overlap and each one stands for 10 ms of playout.
int32_t FilePlayerImpl::Get10msAudioFromFile(int16_t* outBuffer, uint32_t& lengthInSamples,
                                             uint32_t frequencyInHz) {
  const int32_t id = static_cast<int32_t>(instanceId_);
  if (codec_.plfreq == 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id,
                 "FilePlayerImpl::Get10msAudioFromFile() playing not started! codecFreq = %d, wantedFreq = %d",
                 codec_.plfreq, frequencyInHz);
    return -1;
  }
  // A 10 ms block at the wanted rate must fit outBuffer: 48000 Hz needs 480 samples, and 192000
  // Hz, with 1920, still passes.
  if (!outBuffer || frequencyInHz == 0 || frequencyInHz / 100 > kMaxOutSamples) return -1;

  AudioFrame& unresampled = unresampledAudioFrame_;
  if (!IsL16(codec_)) {
    // One packet holds several 10 ms frames: a packet is read on every
    // numberOf10MsPerFrame_-th call, the decoder plays out in between.
    uint32_t encodedLength = 0;
    // With two frames per packet the count goes 1, 2: the first call after a start reads nothing
    // and decodes with length 0, the second reads a packet and restarts the count. A packet of 10
    // ms or less is read on every call.
    if (++numberOf10MsInDecoder_ >= numberOf10MsPerFrame_) {
      numberOf10MsInDecoder_ = 0;
      encodedLength = kMaxPacketBytes;
      if (mediaFile_->PlayoutAudioData(encodedBuffer_, encodedLength) == -1) return -1;
    }
    if (audioDecoder_.Decode(unresampled, frequencyInHz, encodedBuffer_, encodedLength) == -1) return -1;
  } else {
    // The length goes in as the room in the frame and comes back as the bytes read. Zero bytes is
    // the end of the file, reported as success with 0 samples.
    uint32_t lengthInBytes = kMaxPcmBytes;
    if (mediaFile_->PlayoutAudioData(reinterpret_cast<int8_t*>(unresampled.data), lengthInBytes) == -1) return -1;
    if (lengthInBytes == 0) {
      lengthInSamples = 0;
      return 0;
    }
    // Two bytes make one sample, so 320 bytes at 16000 Hz are 160 samples, or 10 ms.
    unresampled.samplesPerChannel = static_cast<int32_t>(lengthInBytes / 2);
    unresampled.numChannels = 1;
    unresampled.sampleRateHz = codec_.plfreq;
  }

  int outLen = 0;
  // The source rate is taken from the frame, not from codec_, so it also fits whatever rate the
  // decoder delivered. Both rates can change between calls, so they are checked before each push.
  if (resampler_.ResetIfNeeded(unresampled.sampleRateHz, static_cast<int>(frequencyInHz), Resampler::kMono) != 0 ||
      resampler_.Push(unresampled.data, unresampled.samplesPerChannel * unresampled.numChannels, outBuffer,
                      static_cast<int>(kMaxOutSamples), outLen) != 0) {
    Trace::Write(kTraceWarning, kTraceVoice, id, "FilePlayerImpl::Get10msAudioFromFile() unexpected codec");
    // A failed conversion gives silence and success, so the playout keeps its pace: 160 zero
    // samples at 16000 Hz. The check on frequencyInHz at the top keeps this length within
    // outBuffer.
    lengthInSamples = frequencyInHz / 100;
    std::memset(outBuffer, 0, lengthInSamples * sizeof(int16_t));
    return 0;
  }
  lengthInSamples = static_cast<uint32_t>(outLen);

  if (scaling_ != 1.0f) {
    // Saturated, so a louder file clips instead of wrapping into clicks.
    for (int i = 0; i < outLen; ++i) {
      // With a factor of 2.0 a sample of 20000 becomes 40000 and is held at 32767; in-range values
      // are cut toward zero by the cast.
      const float scaled = static_cast<float>(outBuffer[i]) * scaling_;
      outBuffer[i] = scaled >= 32767.0f    ? int16_t{32767}
                     : scaled <= -32768.0f ? int16_t{-32768}
                                           : static_cast<int16_t>(scaled);
    }
  }
  decodedLengthInMs_ += 10;
  return 0;
}

int32_t FilePlayerImpl::RegisterModuleFileCallback(FileCallback* callback) {
  return mediaFile_->SetModuleFileCallback(callback);
}

int32_t FilePlayerImpl::SetAudioScaling(float scaleFactor) {
  // A NaN fails the comparison as well, so it is refused and the earlier factor stays.
  if (scaleFactor >= 0.0f && scaleFactor <= 2.0f) {
    scaling_ = scaleFactor;
    return 0;
  }
  Trace::Write(kTraceWarning, kTraceVoice, static_cast<int32_t>(instanceId_),
               "FilePlayerImpl::SetAudioScaling() not allowed scale factor");
  return -1;
}

// Raw PCM has no header to describe it, so the format alone fixes the codec. The rate is the
// sampling frequency times 16 bits: 16000 Hz gives 256000. On false, codec is left untouched.
bool FilePlayerImpl::RawPcmCodec(CodecInst& codec) const {
  int32_t frequency = 0, packetSize = 0, rate = 0;
  switch (fileFormat_) {
    case kFileFormatPcm16kHzFile: frequency = 16000, packetSize = 160, rate = 256000; break;
    case kFileFormatPcm8kHzFile: frequency = 8000, packetSize = 80, rate = 128000; break;
    case kFileFormatPcm32kHzFile: frequency = 32000, packetSize = 160, rate = 512000; break;
    default: return false;
  }
  codec = CodecInst{};
  codec.pltype = 93;
  std::strcpy(codec.plname, "L16");
  codec.plfreq = frequency;
  codec.pacsize = packetSize;
  codec.channels = 1;
  codec.rate = rate;
  return true;
}

// The codec handed to mediaFile_ depends on the format: a fixed one for raw PCM, the caller's
// codecInst for pre-encoded files, null for the rest. The pre-encoded case uses neither the
// positions nor volumeScaling, so the scaling factor set earlier stays in force.
int32_t FilePlayerImpl::StartPlayingFile(const char* fileName, bool loop, uint32_t startPosition,
                                         float volumeScaling, uint32_t notification, uint32_t stopPosition,
                                         const CodecInst* codecInst) {
  const int32_t id = static_cast<int32_t>(instanceId_);
  CodecInst raw;
  if (RawPcmCodec(raw)) {
    if (mediaFile_->StartPlayingAudioFile(fileName, notification, loop, fileFormat_, &raw, startPosition,
                                          stopPosition) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, id,
                   "FilePlayerImpl::StartPlayingFile() failed to initialize file %s playout.", fileName);
      return -1;
    }
    // The result is not checked: a volume out of range leaves the earlier factor in place and the
    // start goes on.
    SetAudioScaling(volumeScaling);
  } else if (fileFormat_ == kFileFormatPreencodedFile) {
    if (mediaFile_->StartPlayingAudioFile(fileName, notification, loop, fileFormat_, codecInst) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, id,
                   "FilePlayerImpl::StartPlayingPreEncodedFile() failed to initialize pre-encoded file %s playout.",
                   fileName);
      return -1;
    }
  } else {
    if (mediaFile_->StartPlayingAudioFile(fileName, notification, loop, fileFormat_, nullptr, startPosition,
                                          stopPosition) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, id,
                   "FilePlayerImpl::StartPlayingFile() failed to initialize file %s playout.", fileName);
      return -1;
    }
    SetAudioScaling(volumeScaling);
  }
  // Opening the file is not enough; a codec that cannot be decoded stops the play again and makes
  // the start fail.
  return SetUpAudioDecoder();
}

// Chooses the codec by the same three cases as the file name overload, but a stream has no loop
// option.
int32_t FilePlayerImpl::StartPlayingFile(InStream& sourceStream, uint32_t startPosition, float volumeScaling,
                                         uint32_t notification, uint32_t stopPosition, const CodecInst* codecInst) {
  const int32_t id = static_cast<int32_t>(instanceId_);
  CodecInst raw;
  if (RawPcmCodec(raw)) {
    if (mediaFile_->StartPlayingAudioStream(sourceStream, notification, fileFormat_, &raw, startPosition,
                                            stopPosition) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, id,
                   "FilePlayerImpl::StartPlayingFile() failed to initialize stream playout.");
      return -1;
    }
    SetAudioScaling(volumeScaling);
  } else if (fileFormat_ == kFileFormatPreencodedFile) {
    if (mediaFile_->StartPlayingAudioStream(sourceStream, notification, fileFormat_, codecInst) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, id,
                   "FilePlayerImpl::StartPlayingFile() failed to initialize stream playout.");
      return -1;
    }
  } else {
    if (mediaFile_->StartPlayingAudioStream(sourceStream, notification, fileFormat_, nullptr, startPosition,
                                            stopPosition) == -1) {
      Trace::Write(kTraceWarning, kTraceVoice, id,
                   "FilePlayerImpl::StartPlayingFile() failed to initialize stream playout.");
      return -1;
    }
    SetAudioScaling(volumeScaling);
  }
  return SetUpAudioDecoder();
}

int32_t FilePlayerImpl::SetUpAudioDecoder() {
  const int32_t id = static_cast<int32_t>(instanceId_);
  CodecInst codec{};
  if (mediaFile_->codec_info(codec) == -1) {
    Trace::Write(kTraceWarning, kTraceVoice, id,
                 "FilePlayerImpl::StartPlayingFile() failed to retrieve Codec info of file data.");
    StopPlayingFile();
    return -1;
  }
  // Ends the name within its field, because the warning below prints it with %s.
  codec.plname[sizeof(codec.plname) - 1] = '\0';
  // A rate below 100 Hz has no 10 ms frame.
  if (codec.plfreq < 100 || (!IsL16(codec) && audioDecoder_.SetDecodeCodec(codec) == -1)) {
    Trace::Write(kTraceWarning, kTraceVoice, id, "FilePlayerImpl::StartPlayingFile() codec %s not supported",
                 codec.plname);
    StopPlayingFile();
    return -1;
  }
  // Stored only after all checks have passed, so a refused codec never marks the player as
  // playing.
  codec_ = codec;
  numberOf10MsInDecoder_ = 0;
  // Packet samples divided by the samples in 10 ms: 160 / (8000 / 100) = 2. The rate check above
  // keeps the divisor at 1 or more.
  numberOf10MsPerFrame_ = codec.pacsize / (codec.plfreq / 100);
  return 0;
}

// Also the clean-up for a failed set-up. scaling_ is not reset, so the factor carries over to the
// next start.
int32_t FilePlayerImpl::StopPlayingFile() {
  codec_ = CodecInst{};
  numberOf10MsInDecoder_ = 0;
  numberOf10MsPerFrame_ = 0;
  return mediaFile_->StopPlaying();
}

bool FilePlayerImpl::IsPlayingFile() const { return mediaFile_->IsPlaying(); }

int32_t FilePlayerImpl::GetPlayoutPosition(uint32_t& durationMs) { return mediaFile_->PlayoutPositionMs(durationMs); }

FilePlayer* FilePlayer::CreateFilePlayer(uint32_t instanceId, int32_t fileFormat) {
  switch (fileFormat) {
    case kFileFormatAviFile: {
      VideoFilePlayer* player = new (std::nothrow) VideoFilePlayer(instanceId, fileFormat);
      // A constructor cannot return a failure, so Valid is asked here and a player missing its
      // media file or decoder is deleted; the caller sees null, just as when memory runs out.
      if (player && !player->Valid()) {
        delete player;
        player = nullptr;
      }
      return player;
    }
    case kFileFormatWavFile:
    case kFileFormatCompressedFile:
    case kFileFormatPreencodedFile:
    case kFileFormatPcm16kHzFile:
    case kFileFormatPcm8kHzFile:
    case kFileFormatPcm32kHzFile: {
      FilePlayerImpl* player = new (std::nothrow) FilePlayerImpl(instanceId, fileFormat);
      if (player && !player->Valid()) {
        delete player;
        player = nullptr;
      }
      return player;
    }
    default:
      // The formats this engine does not know.
      return nullptr;
  }
}

// The destructor of FilePlayer is protected, so callers cannot delete a player themselves; being
// virtual, it destroys the derived part too.
void FilePlayer::DestroyFilePlayer(FilePlayer* player) { delete player; }

void ReleaseFilePlayer(FilePlayer*& player) {
  if (!player) return;
  // The callback is detached before the stop, so its owner is no longer registered while the
  // player shuts down. Clearing the pointer at the end makes a second release do nothing.
  player->RegisterModuleFileCallback(nullptr);
  player->StopPlayingFile();
  FilePlayer::DestroyFilePlayer(player);
  player = nullptr;
}

}  // namespace vox
