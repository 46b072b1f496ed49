/*
 * Carries 16-bit audio between the platform device and the registered AudioTransport, one block
 * per direction. For capture, SetRecordedBuffer stores a block and DeliverRecordedData then hands
 * it to the transport; for playout, RequestPlayoutData has the transport fill a block and
 * GetPlayoutData then copies it out. Rates and channel counts must be set first, since a zero
 * format makes these steps return -1. bufferLock_ guards the format, block sizes and dump files, a
 * separate callback lock per direction guards the transport pointer, and levels, delays and drift
 * are atomics.
 */
#include "engine/device/audio_device_buffer.h"

#include <cstring>

#include "engine/voice/critical_section.h"
#include "engine/voice/file_wrapper.h"
#include "engine/voice/trace.h"

namespace vox {

AudioDeviceBuffer::AudioDeviceBuffer()
    : bufferLock_(CriticalSection::Create()),
      recordCallbackLock_(CriticalSection::Create()),
      playCallbackLock_(CriticalSection::Create()),
      inputFile_(FileWrapper::Create()),
      outputFile_(FileWrapper::Create()) {
  // Zeroed so that playout gives silence until a transport has written to the block, as when none
  // is registered. sizeof covers the whole block only as long as these members are arrays.
  std::memset(recBuffer_, 0, sizeof recBuffer_);
  std::memset(playBuffer_, 0, sizeof playBuffer_);
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s created", "vox::AudioDeviceBuffer::AudioDeviceBuffer");
}

AudioDeviceBuffer::~AudioDeviceBuffer() {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s destroyed", "vox::AudioDeviceBuffer::~AudioDeviceBuffer");
  {
    // The inner scope releases bufferLock_ before it is deleted below; a guard living to the end
    // of the destructor would unlock a dead object.
    ScopedLock lock(bufferLock_);
    for (FileWrapper* f : {inputFile_, outputFile_}) {
      if (!f) continue;
      f->Flush();
      f->CloseFile();
      delete f;
    }
    inputFile_ = outputFile_ = nullptr;
  }
  delete bufferLock_;
  delete recordCallbackLock_;
  delete playCallbackLock_;
}

int32_t AudioDeviceBuffer::SetId(int32_t id) {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id, "AudioDeviceBuffer::SetId(id=%d)", id);
  // The trace above uses the argument because id_ still holds the previous value there; later
  // traces carry the new one.
  id_ = id;
  return 0;
}

int32_t AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* transport) {
  // Holding both callback locks means neither direction is inside the transport during the swap,
  // so once this returns the old transport is no longer called and may be destroyed. Null is
  // accepted and detaches it: both directions then log a warning and return 0.
  ScopedLock record(recordCallbackLock_);
  ScopedLock play(playCallbackLock_);
  transport_ = transport;
  return 0;
}

int32_t AudioDeviceBuffer::InitPlayout() {
  // Only traces; the format, block sizes and transport stay as they were from an earlier session.
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceBuffer::InitPlayout");
  return 0;
}

int32_t AudioDeviceBuffer::InitRecording() {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceBuffer::InitRecording");
  return 0;
}

int32_t AudioDeviceBuffer::SetRecordingSampleRate(uint32_t fsHz) {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "AudioDeviceBuffer::SetRecordingSampleRate(fsHz=%u)", fsHz);
  ScopedLock lock(bufferLock_);
  // Only records the rate, without resampling or clearing the stored block; the next
  // DeliverRecordedData reports it to the transport.
  recSampleRate_ = fsHz;
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t fsHz) {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "AudioDeviceBuffer::SetPlayoutSampleRate(fsHz=%u)", fsHz);
  ScopedLock lock(bufferLock_);
  playSampleRate_ = fsHz;
  return 0;
}

uint32_t AudioDeviceBuffer::RecordingSampleRate() const {
  ScopedLock lock(bufferLock_);
  return recSampleRate_;
}

uint32_t AudioDeviceBuffer::PlayoutSampleRate() const {
  ScopedLock lock(bufferLock_);
  return playSampleRate_;
}

int32_t AudioDeviceBuffer::SetRecordingChannels(uint8_t channels) {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "AudioDeviceBuffer::SetRecordingChannels(channels=%u)",
               unsigned{channels});
  ScopedLock lock(bufferLock_);
  recChannels_ = channels;
  // One channel picked out of a stereo capture keeps its 2 bytes per frame,
  // so the stored block and the raw file hold exactly what is delivered.
  const bool single = channels == 2 && recChannel_ != kBothChannels;
  // Despite the name, this counts the bytes of one frame across the stored channels: 2 for mono, 4
  // for full stereo, 2 for one side of stereo. The channel choice survives a switch to mono and
  // applies again on return to stereo.
  recBytesPerSample_ = static_cast<uint8_t>(single ? 2 : 2 * channels);
  return 0;
}

int32_t AudioDeviceBuffer::SetPlayoutChannels(uint8_t channels) {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "AudioDeviceBuffer::SetPlayoutChannels(channels=%u)",
               unsigned{channels});
  ScopedLock lock(bufferLock_);
  playChannels_ = channels;
  // Bytes per frame, not per single sample: 2 for mono, 4 for stereo. RequestPlayoutData
  // multiplies it by the frame count to get the block size.
  playBytesPerSample_ = static_cast<uint8_t>(2 * channels);
  return 0;
}

uint8_t AudioDeviceBuffer::RecordingChannels() const {
  ScopedLock lock(bufferLock_);
  return recChannels_;
}

uint8_t AudioDeviceBuffer::PlayoutChannels() const {
  ScopedLock lock(bufferLock_);
  return playChannels_;
}

int32_t AudioDeviceBuffer::SetRecordingChannel(StereoChannelSelect channel) {
  ScopedLock lock(bufferLock_);
  // Mono has no side to pick, so the call fails and leaves the earlier choice untouched.
  if (recChannels_ == 1) return -1;
  recChannel_ = channel;
  // Must agree with the width worked out in SetRecordingChannels, because SetRecordedBuffer sizes
  // its copy from this value.
  recBytesPerSample_ = channel == kBothChannels ? 4 : 2;
  return 0;
}

int32_t AudioDeviceBuffer::RecordingChannel(StereoChannelSelect& channel) const {
  ScopedLock lock(bufferLock_);
  channel = recChannel_;
  return 0;
}

int32_t AudioDeviceBuffer::SetCurrentMicLevel(uint32_t level) {
  // The level goes to the transport with the next DeliverRecordedData, and the transport's answer
  // comes back through NewMicLevel. Relaxed order is enough since the number stands alone and
  // publishes no other data.
  currentMicLevel_.store(level, std::memory_order_relaxed);
  return 0;
}

uint32_t AudioDeviceBuffer::NewMicLevel() const { return newMicLevel_.load(std::memory_order_relaxed); }

int32_t AudioDeviceBuffer::SetVQEData(uint32_t playDelayMS, uint32_t recDelayMS, int32_t clockDrift) {
  // Added in 64 bits so that two large delays cannot wrap below the limit. A sum of 300 passes
  // quietly and 301 warns, but the values are stored either way.
  if (uint64_t{playDelayMS} + recDelayMS > 300)
    Trace::Write(kTraceWarning, kTraceUtility, id_, "too long delay (play:%i rec:%i)", static_cast<int>(playDelayMS),
                 static_cast<int>(recDelayMS));
  playDelayMS_.store(playDelayMS, std::memory_order_relaxed);
  recDelayMS_.store(recDelayMS, std::memory_order_relaxed);
  clockDrift_.store(clockDrift, std::memory_order_relaxed);
  return 0;
}

namespace {
// Closing first lets a start during a running recording switch to the new file. The result is
// whatever OpenFile returns, or -1 when there is no file object.
int32_t StartFile(CriticalSection* lock, FileWrapper* file, const char* fileName) {
  ScopedLock guard(lock);
  if (!file) return -1;
  file->Flush();
  file->CloseFile();
  return file->OpenFile(fileName, false, false, false);
}
int32_t StopFile(CriticalSection* lock, FileWrapper* file) {
  ScopedLock guard(lock);
  // With no file object there is nothing to stop, so this counts as success, unlike in StartFile.
  if (!file) return 0;
  file->Flush();
  file->CloseFile();
  return 0;
}
}  // namespace

int32_t AudioDeviceBuffer::StartInputFileRecording(const char* fileName) {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceBuffer::StartInputFileRecording");
  // Blocks are written by SetRecordedBuffer after channel selection, whether or not a transport is
  // registered.
  return StartFile(bufferLock_, inputFile_, fileName);
}

int32_t AudioDeviceBuffer::StopInputFileRecording() {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceBuffer::StopInputFileRecording");
  return StopFile(bufferLock_, inputFile_);
}

int32_t AudioDeviceBuffer::StartOutputFileRecording(const char* fileName) {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceBuffer::StartOutputFileRecording");
  // Blocks are written by GetPlayoutData, so the file holds what the device fetched, not each
  // block the transport produced.
  return StartFile(bufferLock_, outputFile_, fileName);
}

int32_t AudioDeviceBuffer::StopOutputFileRecording() {
  Trace::Write(kTraceMemory, kTraceAudioDevice, id_, "%s", "vox::AudioDeviceBuffer::StopOutputFileRecording");
  return StopFile(bufferLock_, outputFile_);
}

int32_t AudioDeviceBuffer::SetRecordedBuffer(const void* audioBuffer, uint32_t nSamples) {
  ScopedLock lock(bufferLock_);
  if (recBytesPerSample_ == 0) return -1;
  recSamples_ = nSamples;
  // nSamples counts frames. The product needs 64 bits: 4 bytes times 2^30 frames is 2^32, which
  // would wrap to 0 in 32 bits and slip past the size check.
  const uint64_t size = uint64_t{recBytesPerSample_} * nSamples;
  recSize_ = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
  if (size > kMaxBufferSizeBytes) return -1;
  // A null pointer is accepted only for an empty block, where nothing is copied.
  if (!audioBuffer && recSize_ > 0) return -1;
  if (recChannel_ == kBothChannels || recChannels_ == 1) {
    if (recSize_) std::memcpy(recBuffer_, audioBuffer, recSize_);
  } else {
    // Interleaved stereo in, the chosen channel out as mono.
    const auto* in = static_cast<const int16_t*>(audioBuffer);
    auto* out = reinterpret_cast<int16_t*>(recBuffer_);
    const int offset = recChannel_ == kRightChannel ? 1 : 0;
    // With offset 1, input L0 R0 L1 R1 becomes R0 R1. The source must hold two samples per frame
    // although recSize_ counts one: 480 frames read from a 1920-byte buffer store 960 bytes.
    for (uint32_t i = 0; i < nSamples; ++i) std::memcpy(&out[i], &in[2 * i + offset], sizeof(int16_t));
  }
  // Written under bufferLock_, so StopInputFileRecording cannot close the file in the middle of a
  // write.
  if (inputFile_ && inputFile_->Open()) inputFile_->Write(recBuffer_, static_cast<int>(recSize_));
  return 0;
}

int32_t AudioDeviceBuffer::DeliverRecordedData() {
  // Held through the callback so that RegisterAudioCallback waits for it to finish before
  // replacing the transport.
  ScopedLock lock(recordCallbackLock_);
  uint32_t rate, frames;
  uint8_t bytes, channels;
  {
    // The format is copied in a short scope so the setters need not wait while the transport
    // processes the block.
    ScopedLock buf(bufferLock_);
    rate = recSampleRate_;
    frames = recSamples_;
    bytes = recBytesPerSample_;
    // A single channel picked out of a stereo capture goes out as mono.
    channels = recChannels_ == 2 && recChannel_ != kBothChannels ? 1 : recChannels_;
  }
  if (rate == 0 || frames == 0 || bytes == 0 || channels == 0) return -1;
  if (!transport_) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_,
                 "failed to deliver recorded data (AudioTransport does not exist)");
    // A missing transport is not an error for the device: the block is dropped and capture goes
    // on.
    return 0;
  }
  const uint32_t totalDelayMS =
      playDelayMS_.load(std::memory_order_relaxed) + recDelayMS_.load(std::memory_order_relaxed);
  uint32_t newLevel = 0;
  int32_t res = transport_->RecordedDataIsAvailable(recBuffer_, frames, bytes, channels, rate, totalDelayMS,
                                                    clockDrift_.load(std::memory_order_relaxed),
                                                    currentMicLevel_.load(std::memory_order_relaxed), newLevel);
  // A result of -1 keeps the previous level. With any other result the level is taken, and it is 0
  // if the transport left newLevel alone.
  if (res != -1) newMicLevel_.store(newLevel, std::memory_order_relaxed);
  return 0;
}

int32_t AudioDeviceBuffer::RequestPlayoutData(uint32_t nSamples) {
  uint8_t bytes, channels;
  uint32_t rate;
  {
    ScopedLock lock(bufferLock_);
    if (playBytesPerSample_ == 0 || playChannels_ == 0 || playSampleRate_ == 0) return -1;
    playSamples_ = nSamples;
    const uint64_t size = uint64_t{playBytesPerSample_} * nSamples;
    // Saturated and stored before the limit check, so that after an oversized request
    // GetPlayoutData also refuses; a wrapped size could look small enough to copy.
    playSize_ = size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(size);
    if (size > kMaxBufferSizeBytes) return -1;
    bytes = playBytesPerSample_;
    channels = playChannels_;
    rate = playSampleRate_;
  }
  // Taken only after bufferLock_ is released, so a slow transport does not hold up capture or the
  // setters.
  ScopedLock lock(playCallbackLock_);
  if (!transport_) {
    Trace::Write(kTraceWarning, kTraceAudioDevice, id_,
                 "failed to feed data to playout (AudioTransport does not exist)");
    return 0;
  }
  uint32_t nSamplesOut = 0;
  if (transport_->NeedMorePlayData(nSamples, bytes, channels, rate, playBuffer_, nSamplesOut) != 0)
    Trace::Write(kTraceError, kTraceAudioDevice, id_, "NeedMorePlayData() failed");
  // A failed callback is only logged; the return is the count the transport reported, 0 if it set
  // none.
  return static_cast<int32_t>(nSamplesOut);
}

int32_t AudioDeviceBuffer::GetPlayoutData(void* audioBuffer) {
  ScopedLock lock(bufferLock_);
  if (playSize_ > kMaxBufferSizeBytes) {
    Trace::Write(kTraceError, kTraceUtility, id_,
                 "_playSize %i exceeds kMaxBufferSizeBytes in AudioDeviceBuffer::GetPlayoutData",
                 static_cast<int>(playSize_));
    return -1;
  }
  // The size comes from the last RequestPlayoutData, so audioBuffer must have room for that many
  // frames: 480 in stereo need 1920 bytes.
  if (playSize_) std::memcpy(audioBuffer, playBuffer_, playSize_);
  if (outputFile_ && outputFile_->Open()) outputFile_->Write(playBuffer_, static_cast<int>(playSize_));
  // Returns the frame count asked for in RequestPlayoutData, not the count the transport reported.
  return static_cast<int32_t>(playSamples_);
}

}  // namespace vox
