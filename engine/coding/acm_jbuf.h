// The audio coding module's owner of the jitter buffer: the memory of the
// Jbuf instances and their packet buffers, stereo reception through a master
// (left) and a slave (right) instance pulled in lock-step, and the mapping of
// Jbuf's output type onto the speech type and voice activity of AudioFrame.
//
// Every operation takes the wrapper lock for its whole run; decoding inside
// RecOut also holds the decode lock exclusive (the codec wrappers hold it
// shared while encoding). Lock order: wrapper lock, then decode lock.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/signal/vad.h"

namespace vox {

class AudioFrame;
class CriticalSection;
class RWLock;
struct RTPHeader;

struct ACMNetworkStatistics {
  uint16_t currentBufferMs;
  uint16_t preferredBufferMs;
  bool jitterPeaksFound;
  uint16_t packetLossRate;
  uint16_t discardRate;
  uint16_t expandRate;
  uint16_t preemptiveRate;
  uint16_t accelerateRate;
  int32_t clockDriftPpm;
  int32_t meanWaitingMs;
  int32_t medianWaitingMs;
  int32_t minWaitingMs;
  int32_t maxWaitingMs;
};

class ACMJbuf {
 public:
  ACMJbuf();
  ~ACMJbuf();
  ACMJbuf(const ACMJbuf&) = delete;
  ACMJbuf& operator=(const ACMJbuf&) = delete;

  int32_t Init();
  int32_t SetVADStatus();
  int32_t AllocatePacketBuffer(const int* usedCodecs, int16_t numCodecs);
  int32_t SetExtraDelay(int32_t delayMs);
  int32_t SetAVTPlayout(bool enable);
  bool AVTPlayout();
  // Module playout mode: 0 voice, 1 fax, 2 streaming.
  int32_t SetPlayoutMode(int32_t mode);
  int32_t PlayoutMode();
  int32_t SetVADMode(int32_t mode);
  int32_t VADMode();
  int32_t SetBackgroundNoiseMode(int32_t mode);
  int32_t BackgroundNoiseMode(int32_t& mode);
  int32_t FlushBuffers();
  int32_t CurrentSampFreqHz();
  int32_t PlayoutTimestamp(uint32_t& timestamp);
  int32_t AddCodec(const JbufCodecDef* codecDef, bool toMaster);
  int32_t RemoveCodec(int decoderId, bool isStereo);
  int32_t RecIn(const uint8_t* payload, int32_t lengthBytes, const RTPHeader& header);
  int32_t RecOut(AudioFrame& frame);
  int32_t NetworkStatistics(ACMNetworkStatistics* statistics);
  int32_t AddSlave(const int* usedCodecs, int16_t numCodecs);
  void SetReceivedStereo(bool stereo);
  void RemoveSlaves();
  void SetUniqueId(int32_t id);
  RWLock& DecodeLock() { return *decodeLock_; }

  // Read-only views for the module and tests.
  uint8_t NumSlaves();
  bool IsInitialized(int idx);
  // The Jbuf instance of index 0 (master) or 1 (slave), or null.
  void* Instance(int idx) { return (idx == 0 || idx == 1) ? instance_[idx] : nullptr; }

  // Module playout mode to Jbuf playout mode.
  static int JbufPlayoutMode(int32_t mode);

 private:
  int16_t InitByIdxSafe(int idx);
  int16_t EnableVADByIdxSafe(int idx);
  int16_t AllocatePacketBufferByIdxSafe(const int* usedCodecs, int16_t numCodecs, int idx);
  void FreeInstanceSafe(int idx);
  void LogError(const char* function, int16_t idx) const;

  void* instance_[2] = {nullptr, nullptr};
  void* instanceMemory_[2] = {nullptr, nullptr};
  void* packetBuffer_[2] = {nullptr, nullptr};
  int32_t id_ = 0;
  // Read without the lock by the playout thread's rate query of every channel.
  std::atomic<float> currentSampFreqKhz_{8.0f};
  bool avtPlayout_ = false;
  int32_t playoutMode_ = 0;
  CriticalSection* jbufLock_;
  VadInstT* vadInstance_[2] = {nullptr, nullptr};
  bool vadStatus_ = false;
  int32_t vadMode_ = 0;
  RWLock* decodeLock_;
  std::atomic<bool> isInitialized_[2] = {false, false};
  uint8_t numSlaves_ = 0;
  bool receivedStereo_ = false;
  JbufMasterSlaveInfo* masterSlaveInfo_ = nullptr;
  int32_t previousAudioActivity_ = 2;
  int32_t extraDelay_ = 0;
  CriticalSection* callbackLock_;
};

}  // namespace vox
