// In-band DTMF: the queue of tones a channel is asked to send as audio, and
// the two-tone generator that makes them as 16-bit PCM in 10 ms blocks at 8,
// 16 or 32 kHz (a channel's sent tones and the output mixer's local tones).
#pragma once
#include <cstdint>

namespace vox {

class CriticalSection;

class DtmfInbandQueue {
 public:
  static constexpr int kMaxQueueLength = 20;

  explicit DtmfInbandQueue(int32_t id);
  virtual ~DtmfInbandQueue();

  // -1 with a warning when 20 tones are waiting.
  int32_t AddDtmf(uint8_t event, uint16_t lengthMs, uint8_t attenuationDb);
  // The oldest tone, or -1 when none waits.
  int8_t NextDtmf(uint16_t* lengthMs, uint8_t* attenuationDb);
  bool PendingDtmf();
  void ResetDtmf();

 private:
  DtmfInbandQueue(const DtmfInbandQueue&) = delete;
  DtmfInbandQueue& operator=(const DtmfInbandQueue&) = delete;

  CriticalSection* lock_;
  const int32_t id_;
  uint8_t count_ = 0;
  uint8_t events_[kMaxQueueLength] = {};
  uint16_t lengths_[kMaxQueueLength] = {};
  uint8_t attenuations_[kMaxQueueLength] = {};
};

class DtmfInband {
 public:
  explicit DtmfInband(int32_t id);
  virtual ~DtmfInband();

  void Init();
  // 8000, 16000 or 32000; -1 for any other rate.
  int32_t SetSampleRate(uint16_t frequencyHz);
  int32_t GetSampleRate(uint16_t& frequencyHz);
  // Recomputes the block length and the samples left after a rate change.
  void ReInit();
  // A timed tone; one already playing is replaced (with a warning). -1 for an
  // event above 15 or an attenuation above 36 dB.
  int32_t AddTone(uint8_t eventCode, int32_t lengthMs, int32_t attenuationDb);
  // A tone that lasts until StopTone; -1 also while a tone plays.
  int32_t StartTone(uint8_t eventCode, int32_t attenuationDb);
  int32_t StopTone();
  bool IsAddingTone();
  // The next block of the current tone (callers ask IsAddingTone first).
  int32_t Get10msTone(int16_t output[320], uint16_t& outputSizeInSamples);
  uint32_t DelaySinceLastTone() const { return static_cast<uint32_t>(delaySinceLastToneMs_); }
  void UpdateDelaySinceLastTone();

 private:
  DtmfInband(const DtmfInband&) = delete;
  DtmfInband& operator=(const DtmfInband&) = delete;
  void Generate(int16_t* output, uint16_t length);

  CriticalSection* lock_;
  const int32_t id_;
  uint16_t outputFrequencyHz_ = 8000;
  int16_t oldOutputLow_[2] = {};
  int16_t oldOutputHigh_[2] = {};
  uint16_t frameLengthSamples_ = 0;
  int32_t remainingSamples_ = 0;
  uint16_t eventCode_ = 0;
  uint16_t attenuationDb_ = 0;
  uint16_t lengthMs_ = 0;
  bool reinit_ = true;
  bool playing_ = false;
  int32_t delaySinceLastToneMs_ = 1000;
};

}  // namespace vox
