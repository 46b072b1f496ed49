// The conference mixer: one 10 ms playout frame out of the frames of many
// participants (the playing channels). Each pass picks the output rate,
// pulls a frame from every participant, mixes at most three ordinary
// participants chosen by voice activity and energy plus every anonymous one,
// fades participants in and out over 80 samples, limits the sum and hands it
// to the mixed-stream receiver; statistics go to the status receiver once a
// period. Frames come from a pool and the pass's lists keep their storage,
// so a steady pass allocates nothing.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include <plat/sync.h>

#include "engine/voice/audio_frame.h"
#include "engine/voice/module.h"

namespace vox {

class AudioProcessing;
class CriticalSection;

// What the mixer pulls from. The base keeps the participant's mix history:
// whether it was heard in the last pass.
class MixerParticipant {
 public:
  MixerParticipant();
  virtual ~MixerParticipant();
  // Fills the frame at the sample rate the frame carries on entry; 0 or -1.
  virtual int32_t GetAudioFrame(int32_t id, AudioFrame& audioFrame) = 0;
  // The rate (Hz) the participant wants to be mixed at.
  virtual int32_t NeededFrequency(int32_t id) = 0;
  // True when the participant was mixed in the last pass.
  bool IsMixed() const { return mixHistory_ && *mixHistory_; }

 private:
  friend class AudioConferenceMixer;
  MixerParticipant(const MixerParticipant&) = delete;
  MixerParticipant& operator=(const MixerParticipant&) = delete;
  bool* mixHistory_;
};

struct ParticipantStatistics {
  int32_t participant = 0;  // the id of the participant's frame
  int32_t level = 0;
};

class MixerOutputReceiver {
 public:
  virtual void NewMixedAudio(int32_t id, const AudioFrame& generalAudioFrame, const AudioFrame** uniqueAudioFrames,
                             uint32_t size) = 0;
  virtual ~MixerOutputReceiver() = default;
};

class MixerStatusReceiver {
 public:
  virtual void MixedParticipants(int32_t id, const ParticipantStatistics* participantStatistics,
                                 uint32_t size) = 0;
  virtual void VADPositiveParticipants(int32_t id, const ParticipantStatistics* participantStatistics,
                                       uint32_t size) = 0;
  virtual void MixedAudioLevel(int32_t id, uint32_t level) = 0;
  virtual ~MixerStatusReceiver() = default;
};

// A lock-free stack of audio frames on the platform's interlocked list.
// Returned frames stay on the stack for the next pass; they are freed when
// the pool ends.
class AudioFramePool {
 public:
  AudioFramePool();
  ~AudioFramePool();
  bool Valid() const { return head_ != nullptr; }
  // 0 with a frame, -1 when memory runs out.
  int32_t PopMemory(AudioFrame*& frame);
  // -1 for null, or when more frames come back than were handed out.
  int32_t PushMemory(AudioFrame*& frame);
  // Frames made so far that are not freed (handed out or idle).
  int32_t CreatedFrames() const { return created_.load(); }
  int32_t OutstandingFrames() const { return outstanding_.load(); }

 private:
  struct Item;
  struct PoolFrame;
  AudioFramePool(const AudioFramePool&) = delete;
  AudioFramePool& operator=(const AudioFramePool&) = delete;
  void Terminate();

  SLIST_HEADER* head_;
  std::atomic<int32_t> created_{0};
  std::atomic<int32_t> outstanding_{0};
};

// Period bookkeeping on the 64-bit millisecond tick: periods are counted
// from a fixed mark, so late calls do not make the schedule drift.
class TimeScheduler {
 public:
  explicit TimeScheduler(uint32_t periodMs);
  ~TimeScheduler();
  int32_t UpdateScheduler();
  int32_t TimeToNextUpdate(int32_t& updateTimeInMs) const;

 private:
  TimeScheduler(const TimeScheduler&) = delete;
  TimeScheduler& operator=(const TimeScheduler&) = delete;
  CriticalSection* lock_;
  bool started_ = false;
  int64_t lastPeriodMark_ = 0;
  int32_t missedPeriods_ = 0;
  const int64_t periodMs_;
};

// Level 0..9 of the mix, updated every 11th pass.
class LevelIndicator {
 public:
  void ComputeLevel(const int16_t* speech, uint16_t samples);
  int32_t GetLevel() const { return currentLevel_; }

 private:
  int32_t max_ = 0;
  int32_t count_ = 0;
  int32_t currentLevel_ = 0;
};

class AudioConferenceMixer : public Module {
 public:
  static constexpr uint32_t kMaximumAmountOfMixedParticipants = 3;
  static constexpr int32_t kProcessPeriodicityInMs = 10;
  static constexpr int kRampLength = 80;

  // Null when the mixer cannot be made.
  static AudioConferenceMixer* Create(int32_t id);
  ~AudioConferenceMixer() override;

  // Module
  int32_t ChangeUniqueId(int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  // One pass: 0, or -1 when the pass failed (see the source for which
  // failures still deliver a frame).
  int32_t Process() override;

  int32_t RegisterMixedStreamCallback(MixerOutputReceiver& receiver);
  int32_t UnRegisterMixedStreamCallback();
  int32_t RegisterMixerStatusCallback(MixerStatusReceiver& receiver, uint32_t amountOf10MsBetweenCallbacks);
  int32_t UnRegisterMixerStatusCallback();
  int32_t SetMixabilityStatus(MixerParticipant& participant, bool mixable);
  int32_t MixabilityStatus(MixerParticipant& participant, bool& mixable);
  int32_t SetAnonymousMixabilityStatus(MixerParticipant& participant, bool anonymous);
  int32_t AnonymousMixabilityStatus(MixerParticipant& participant, bool& anonymous);
  // 8000, 16000, 32000 or -1 (none); 12000 and 24000 round up.
  int32_t SetMinimumMixingFrequency(int32_t freq);

  int32_t OutputFrequency() const { return outputFrequency_; }
  // Frames the pool has made (a steady pass makes none).
  int32_t PoolFrames() const { return pool_.CreatedFrames(); }

 private:
  struct Entry {
    AudioFrame* frame;
    MixerParticipant* participant;
  };

  explicit AudioConferenceMixer(int32_t id);
  bool Init();
  int32_t SetOutputFrequency(int32_t frequency);
  int32_t GetLowestMixingFrequency();
  static int32_t GetLowestMixingFrequencyFromList(const std::vector<MixerParticipant*>& list, int32_t id);
  void UpdateToMix(uint32_t& maxAudioFrameCounter);
  void GetAdditionalAudio();
  void UpdateMixedStatus();
  void ClearAudioFrameList(std::vector<AudioFrame*>& list);
  void ClearEntries(std::vector<Entry>& list);
  int32_t MixFromList(AudioFrame& mixedAudio, const std::vector<Entry>& list);
  int32_t MixAnonomouslyFromList(AudioFrame& mixedAudio, const std::vector<AudioFrame*>& list);
  bool LimitMixedAudio(AudioFrame& mixedAudio);
  void ReserveLists();
  static bool Contains(const std::vector<MixerParticipant*>& list, const MixerParticipant* participant);
  static bool Remove(std::vector<MixerParticipant*>& list, MixerParticipant* participant);

  // One pass's statistics.
  uint32_t scratchMixedParticipantsCount_ = 0;
  ParticipantStatistics scratchMixedParticipants_[kMaximumAmountOfMixedParticipants];
  uint32_t scratchVadPositiveParticipantsCount_ = 0;
  ParticipantStatistics scratchVadPositiveParticipants_[kMaximumAmountOfMixedParticipants];

  CriticalSection* crit_;
  CriticalSection* cbCrit_;
  int32_t id_;
  std::atomic<int32_t> minimumMixingFreq_{-1};
  MixerOutputReceiver* mixReceiver_ = nullptr;
  MixerStatusReceiver* mixerStatusCallback_ = nullptr;
  uint32_t amountOf10MsBetweenCallbacks_ = 1;
  uint32_t amountOf10MsUntilNextCallback_ = 0;
  bool mixerStatusCb_ = false;
  int32_t outputFrequency_ = 16000;
  uint16_t sampleSize_ = 160;
  // False at a rate the limiter cannot take: the sum is then only saturated.
  bool limiterUsable_ = true;
  int32_t limiterChannels_ = 1;
  AudioFramePool pool_;
  std::vector<MixerParticipant*> participantList_;
  std::vector<MixerParticipant*> additionalParticipantList_;
  uint32_t numMixedParticipants_ = 0;
  uint32_t timeStamp_ = 0;
  TimeScheduler timeScheduler_;
  LevelIndicator mixedAudioLevel_;
  AudioProcessing* limiter_ = nullptr;

  // The pass's lists; cleared after each pass, their storage kept.
  std::vector<Entry> mixList_;
  std::vector<Entry> activeList_;
  std::vector<Entry> passiveWasMixedList_;
  std::vector<Entry> passiveWasNotMixedList_;
  std::vector<AudioFrame*> rampOutList_;
  std::vector<AudioFrame*> additionalFramesList_;
};

// Fades a frame in or out over its first 80 samples (80 sample pairs of a
// stereo frame); fading out silences the rest of the frame.
void RampIn(AudioFrame& audioFrame);
void RampOut(AudioFrame& audioFrame);
// The sum of squares of the first samples-per-channel samples, kept in the
// frame (wrapping at 32 bits); a frame that has its energy keeps it.
void CalculateEnergy(AudioFrame& audioFrame);

}  // namespace vox
