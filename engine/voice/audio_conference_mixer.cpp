/*
 * Produces one mixed frame for each successful Process() pass, from participants registered
 * through SetMixabilityStatus(). UpdateToMix() and GetAdditionalAudio() pull frames out of the
 * pool into the pass's lists, UpdateMixedStatus() records who was chosen, and the mixing functions
 * then add the listed frames into one output frame. Frames are borrowed: whatever leaves a list
 * must go to another list or back to the pool. Two locks split the state: cbCrit_ covers the
 * participant lists and receiver pointers, crit_ the rate, counters and limiter. Where both are
 * held, cbCrit_ is taken first, so new code must not take them the other way round.
 */
#include "engine/voice/audio_conference_mixer.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/aligned_malloc.h"
#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/audio_processing.h"
#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {
namespace {

// Gain i / 79 to four decimals.
constexpr float kRampArray[AudioConferenceMixer::kRampLength] = {
    0.0000f, 0.0127f, 0.0253f, 0.0380f, 0.0506f, 0.0633f, 0.0759f, 0.0886f, 0.1013f, 0.1139f,
    0.1266f, 0.1392f, 0.1519f, 0.1646f, 0.1772f, 0.1899f, 0.2025f, 0.2152f, 0.2278f, 0.2405f,
    0.2532f, 0.2658f, 0.2785f, 0.2911f, 0.3038f, 0.3165f, 0.3291f, 0.3418f, 0.3544f, 0.3671f,
    0.3797f, 0.3924f, 0.4051f, 0.4177f, 0.4304f, 0.4430f, 0.4557f, 0.4684f, 0.4810f, 0.4937f,
    0.5063f, 0.5190f, 0.5316f, 0.5443f, 0.5570f, 0.5696f, 0.5823f, 0.5949f, 0.6076f, 0.6203f,
    0.6329f, 0.6456f, 0.6582f, 0.6709f, 0.6835f, 0.6962f, 0.7089f, 0.7215f, 0.7342f, 0.7468f,
    0.7595f, 0.7722f, 0.7848f, 0.7975f, 0.8101f, 0.8228f, 0.8354f, 0.8481f, 0.8608f, 0.8734f,
    0.8861f, 0.8987f, 0.9114f, 0.9241f, 0.9367f, 0.9494f, 0.9620f, 0.9747f, 0.9873f, 1.0000f};

// Level 0..9 for the peak in thousands (0..32).
constexpr int32_t kLevelTable[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                     7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// Participants kept room for when the lists are first made.
constexpr size_t kInitialListCapacity = 8;

// Samples per channel that the frame's buffer really holds.
int32_t StoredSamplesPerChannel(const AudioFrame& frame) {
  // A frame with no samples, or with neither one nor two channels, counts as empty, so the ramps
  // leave it alone. Otherwise the claimed length is cut to what the buffer can hold per channel,
  // which for stereo is half of kMaxDataSizeSamples.
  if (frame.samplesPerChannel <= 0 || (frame.numChannels != 1 && frame.numChannels != 2)) return 0;
  return std::min(frame.samplesPerChannel, AudioFrame::kMaxDataSizeSamples / frame.numChannels);
}

}  // namespace

// --- Participant base --------------------------------------------------------

MixerParticipant::MixerParticipant() : mixHistory_(new (std::nothrow) bool(false)) {}

// The destructor does not take the participant off a mixer's lists, which hold plain pointers. A
// participant has to be removed with SetMixabilityStatus(participant, false) before it is
// destroyed, or the next pass would call into it.
MixerParticipant::~MixerParticipant() { delete mixHistory_; }

// --- Frame pool ----------------------------------------------------------------

struct AudioFramePool::Item {
  SLIST_ENTRY entry;  // first: the list links items through it
  PoolFrame* payload;
};

// The pool hands out plain AudioFrame pointers, so each pooled frame carries a pointer back to its
// list item. That lets PushMemory() find the item without a search or an allocation.
struct AudioFramePool::PoolFrame : AudioFrame {
  Item* item = nullptr;
};

AudioFramePool::AudioFramePool()
    : head_(static_cast<SLIST_HEADER*>(AlignedMalloc(sizeof(SLIST_HEADER), 8))) {
  if (head_) InitializeSListHead(head_);
}

// Terminate() has to run before the list head is freed, because it pops through that head.
AudioFramePool::~AudioFramePool() {
  Terminate();
  AlignedFree(head_);
}

// Takes an idle frame from the stack and makes a new one only when the stack is empty, so the
// number of frames settles at the largest number in use at once. Nothing in a recycled frame is
// reset here: the caller has to set or fill the fields it relies on.
int32_t AudioFramePool::PopMemory(AudioFrame*& frame) {
  frame = nullptr;
  if (!head_) return -1;
  Item* item = reinterpret_cast<Item*>(InterlockedPopEntrySList(head_));
  if (!item) {
    item = static_cast<Item*>(AlignedMalloc(sizeof(Item), 8));
    if (!item) return -1;
    item->entry.Next = nullptr;
    item->payload = new (std::nothrow) PoolFrame();
    // The item is not on the list yet, so it is freed here directly; the counters have not been
    // touched either.
    if (!item->payload) {
      AlignedFree(item);
      return -1;
    }
    item->payload->item = item;
    created_.fetch_add(1);
  }
  outstanding_.fetch_add(1);
  frame = item->payload;
  return 0;
}

// The frame must have come from PopMemory(), because the cast to PoolFrame is unchecked. The
// caller's pointer is set to null, so pushing through the same variable again returns -1; other
// copies of the pointer are not cleared.
int32_t AudioFramePool::PushMemory(AudioFrame*& frame) {
  if (!frame || !head_) return -1;
  PoolFrame* payload = static_cast<PoolFrame*>(frame);
  Item* item = payload->item;
  frame = nullptr;
  // fetch_sub() returns the count before the subtraction. With 1 frame out it returns 1 and the
  // push goes on; with 0 out it returns 0, the count is put back and the frame is not linked into
  // the list.
  if (outstanding_.fetch_sub(1) <= 0) {
    // More frames came back than were handed out: not one of ours.
    outstanding_.fetch_add(1);
    return -1;
  }
  InterlockedPushEntrySList(head_, &item->entry);
  return 0;
}

// Frees only the frames that are idle on the stack. A frame still handed out is not reachable from
// here, so frames have to be returned before the pool ends.
void AudioFramePool::Terminate() {
  if (!head_) return;
  while (Item* item = reinterpret_cast<Item*>(InterlockedPopEntrySList(head_))) {
    delete item->payload;
    AlignedFree(item);
    created_.fetch_sub(1);
  }
}

// --- Time scheduler ------------------------------------------------------------

TimeScheduler::TimeScheduler(uint32_t periodMs) : lock_(CriticalSection::Create()), periodMs_(periodMs) {}

TimeScheduler::~TimeScheduler() { delete lock_; }

// Called once per pass. The first call only sets the mark; later calls either use up one missed
// period or move the mark on by whole periods.
int32_t TimeScheduler::UpdateScheduler() {
  ScopedLock guard(lock_);
  if (!started_) {
    started_ = true;
    lastPeriodMark_ = GetTickTimeMs64();
    return 0;
  }
  // Catching up leaves the mark where it is, since the call that found the delay already moved it
  // past these periods.
  if (missedPeriods_ > 0) {
    --missedPeriods_;
    return 0;
  }
  // Example with a 10 ms period and the mark at 1000: a call at 1035 gives 3 periods, so the mark
  // becomes 1030 and 2 periods are noted as missed. The remaining 5 ms still count towards the
  // next period. A call that comes early, say at 1004, counts as one full period and moves the
  // mark to 1010.
  const int64_t elapsed = GetTickTimeMs64() - lastPeriodMark_;
  int64_t periods = elapsed / periodMs_;
  if (periods < 1) periods = 1;
  lastPeriodMark_ += periods * periodMs_;
  missedPeriods_ += static_cast<int32_t>(std::min<int64_t>(periods - 1, INT32_MAX - missedPeriods_));
  return 0;
}

int32_t TimeScheduler::TimeToNextUpdate(int32_t& updateTimeInMs) const {
  ScopedLock guard(lock_);
  // While periods are owed the answer is 0, so the caller runs passes back to back until the
  // backlog is gone.
  if (missedPeriods_ > 0) {
    updateTimeInMs = 0;
    return 0;
  }
  const int64_t left = periodMs_ - (GetTickTimeMs64() - lastPeriodMark_);
  // The clamp handles both sides: a late caller gets 0 instead of a negative wait, and after an
  // early update the mark lies in the future, where the plain difference would exceed one period.
  updateTimeInMs = static_cast<int32_t>(std::clamp<int64_t>(left, 0, periodMs_));
  return 0;
}

// --- Level indicator -----------------------------------------------------------

void LevelIndicator::ComputeLevel(const int16_t* speech, uint16_t samples) {
  int32_t max = 0;
  // The sample is widened before abs(), so -32768 becomes 32768, which 16 bits could not hold.
  // Divided by 1000 that gives 32, the last index of the level table.
  for (uint16_t i = 0; i < samples; ++i) max = std::max(max, std::abs(int32_t{speech[i]}));
  if (max > max_) max_ = max;
  // The old count is compared, so the level changes on the call that finds 10 and the calls
  // between only collect the peak. A peak of 5000 gives position 5 and level 4; a peak of 300
  // would give position 0 but is lifted to 1, so quiet sound still shows.
  if (count_++ == 10) {
    int32_t position = std::min(max_ / 1000, 32);
    if (position == 0 && max_ > 250) position = 1;
    currentLevel_ = kLevelTable[position];
    // The peak is halved rather than cleared, so the level falls over several updates after a loud
    // moment: a peak of 8000 still counts as 4000 next time.
    max_ >>= 1;
    count_ = 0;
  }
}

// --- Ramps and energy ------------------------------------------------------------

void RampIn(AudioFrame& audioFrame) {
  // The ramp length is fixed in samples, not in time: it fills a whole 10 ms frame at 8 kHz but
  // only the first half of one at 16 kHz. Shorter frames get just the start of the ramp.
  const int32_t pairs = std::min(StoredSamplesPerChannel(audioFrame), AudioConferenceMixer::kRampLength);
  const int32_t channels = audioFrame.numChannels;
  for (int32_t i = 0; i < pairs; ++i)
    for (int32_t c = 0; c < channels; ++c) {
      // Samples are interleaved, so both channels of a pair get the same gain. For i = 40 the gain
      // is 0.5063, and a sample of 1000 becomes 506, the fraction being cut off.
      int16_t& sample = audioFrame.data[i * channels + c];
      sample = static_cast<int16_t>(kRampArray[i] * sample);
    }
}

void RampOut(AudioFrame& audioFrame) {
  const int32_t stored = StoredSamplesPerChannel(audioFrame);
  const int32_t pairs = std::min(stored, AudioConferenceMixer::kRampLength);
  const int32_t channels = audioFrame.numChannels;
  for (int32_t i = 0; i < pairs; ++i)
    for (int32_t c = 0; c < channels; ++c) {
      int16_t& sample = audioFrame.data[i * channels + c];
      // The table is read backwards: the first pair keeps gain 1.0 and pair 79 gets 0, so the
      // silence that follows starts without a jump.
      sample = static_cast<int16_t>(kRampArray[AudioConferenceMixer::kRampLength - 1 - i] * sample);
    }
  // The whole rest of the frame, every channel, is silent.
  for (int32_t i = pairs * channels; i < stored * channels; ++i) audioFrame.data[i] = 0;
}

void CalculateEnergy(AudioFrame& audioFrame) {
  // The stored value is reused, so anything that changes the samples, such as RampIn(), has to run
  // before the first call if the energy is to reflect it.
  if (audioFrame.energy != AudioFrame::kEnergyNotComputed) return;
  uint32_t energy = 0;
  const int32_t n = std::min(audioFrame.samplesPerChannel, AudioFrame::kMaxDataSizeSamples);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t s = audioFrame.data[i];
    energy += static_cast<uint32_t>(s * s);
  }
  audioFrame.energy = energy;
}

// --- Mixer ---------------------------------------------------------------------

AudioConferenceMixer* AudioConferenceMixer::Create(int32_t id) {
  AudioConferenceMixer* mixer = new (std::nothrow) AudioConferenceMixer(id);
  if (mixer && !mixer->Init()) {
    delete mixer;
    mixer = nullptr;
  }
  return mixer;
}

AudioConferenceMixer::AudioConferenceMixer(int32_t id)
    : crit_(CriticalSection::Create()), cbCrit_(CriticalSection::Create()), id_(id), timeScheduler_(kProcessPeriodicityInMs) {}

bool AudioConferenceMixer::Init() {
  if (!crit_ || !cbCrit_) return false;
  limiter_ = AudioProcessing::Create(id_);
  if (!limiter_) return false;
  if (!pool_.Valid()) return false;
  // The limiter must exist by now, because SetOutputFrequency() calls it without a check.
  if (SetOutputFrequency(16000) == -1) return false;
  // One channel matches the starting value of limiterChannels_; Process() sets the count again
  // only when the two differ.
  if (limiter_->set_num_channels(1, 1) != AudioProcessing::kNoError) return false;
  // Fixed digital gain control as a limiter 7 dB below full scale.
  if (limiter_->GainSetMode(AudioProcessing::kFixedDigital) != AudioProcessing::kNoError) return false;
  if (limiter_->GainSetTargetLevelDbfs(7) != AudioProcessing::kNoError) return false;
  if (limiter_->GainSetCompressionGainDb(0) != AudioProcessing::kNoError) return false;
  if (limiter_->GainEnableLimiter(true) != AudioProcessing::kNoError) return false;
  if (limiter_->GainEnable(true) != AudioProcessing::kNoError) return false;
  return true;
}

AudioConferenceMixer::~AudioConferenceMixer() {
  delete limiter_;
  delete crit_;
  delete cbCrit_;
}

void AudioConferenceMixer::ReserveLists() {
  // Room for every participant, so that a pass grows a list only when
  // participants were added. Runs inside the pass, under the list lock.
  const size_t participants =
      std::max(kInitialListCapacity, participantList_.size() + additionalParticipantList_.size());
  // Clearing a vector keeps its capacity, so this does nothing until the number of participants
  // outgrows it. With 10 participants the lists grow once to at least 10 entries.
  for (auto* list : {&mixList_, &activeList_, &passiveWasMixedList_, &passiveWasNotMixedList_})
    if (list->capacity() < participants) list->reserve(participants);
  for (auto* list : {&rampOutList_, &additionalFramesList_})
    if (list->capacity() < participants) list->reserve(participants);
}

int32_t AudioConferenceMixer::ChangeUniqueId(int32_t id) {
  id_ = id;
  return 0;
}

int32_t AudioConferenceMixer::TimeUntilNextProcess() {
  ScopedLock guard(crit_);
  int32_t timeUntilNextProcess = 0;
  if (timeScheduler_.TimeToNextUpdate(timeUntilNextProcess) != 0) {
    Trace::Write(kTraceError, kTraceAudioMixerServer, id_, "failed in TimeToNextUpdate() call");
    return -1;
  }
  return timeUntilNextProcess;
}

// When the limiter refuses a rate other than 48000, the function returns before any field changes,
// so the mixer stays at its previous rate and the next pass that wants the new one tries again.
// For 48000 the rate is taken over and -1 still returned, which Process() ignores.
int32_t AudioConferenceMixer::SetOutputFrequency(int32_t frequency) {
  ScopedLock guard(crit_);
  const int32_t error = limiter_->set_sample_rate_hz(frequency);
  if (error != AudioProcessing::kNoError) {
    Trace::Write(kTraceError, kTraceAudioMixerServer, id_, "Error from AudioProcessing: %d", error);
    // The mix still runs at a valid rate the limiter cannot take (48 kHz);
    // its sum is then only saturated.
    if (frequency != 48000) return -1;
    limiterUsable_ = false;
  } else {
    limiterUsable_ = true;
  }
  outputFrequency_ = frequency;
  // Samples per channel in one pass: 16000 * 10 / 1000 = 160, and 480 at 48000 Hz.
  sampleSize_ = static_cast<uint16_t>(frequency * kProcessPeriodicityInMs / 1000);
  return error == AudioProcessing::kNoError ? 0 : -1;
}

// Runs in four stages: advance the schedule, collect frames under cbCrit_, mix under crit_, and
// deliver under cbCrit_ again. A failed limiter call makes the result -1 but the frame is still
// delivered; failing to get an output frame ends the pass without delivery.
int32_t AudioConferenceMixer::Process() {
  {
    ScopedLock guard(crit_);
    timeScheduler_.UpdateScheduler();
  }

  uint32_t remainingParticipantsAllowedToMix = kMaximumAmountOfMixedParticipants;
  {
    ScopedLock guard(cbCrit_);
    int32_t lowFreq = GetLowestMixingFrequency();
    if (lowFreq == 12000) lowFreq = 16000;
    if (lowFreq == 24000) lowFreq = 32000;
    if (lowFreq <= 0) return 0;
    // A rate the mix cannot run at (44.1 kHz, say) is taken up to the next
    // one it can; participants are asked for their frames at that rate.
    int32_t mixFreq = 48000;
    // The first rate that is high enough wins: 11025 stops at 16000, while anything above 32000
    // ends at 48000, which is also the ceiling for higher requests.
    for (int32_t rate : {8000, 16000, 32000, 48000})
      if (lowFreq <= rate) {
        mixFreq = rate;
        break;
      }
    if (mixFreq != outputFrequency_) SetOutputFrequency(mixFreq);

    // The order matters. Room is made before the lists are filled, and UpdateMixedStatus() must
    // follow UpdateToMix(), which still reads the previous pass's history to decide on fades.
    // After this block the pass uses the collected frames and no participant pointers, so a
    // participant removed meanwhile is not touched.
    ReserveLists();
    UpdateToMix(remainingParticipantsAllowedToMix);
    GetAdditionalAudio();
    UpdateMixedStatus();
    scratchMixedParticipantsCount_ = static_cast<uint32_t>(mixList_.size());
  }

  AudioFrame* mixedAudio = nullptr;
  if (pool_.PopMemory(mixedAudio) == -1) {
    Trace::Write(kTraceMemory, kTraceAudioMixerServer, id_, "failed PopMemory() call");
    // The collected frames go back to the pool here as well; otherwise the next pass would clear
    // the lists and lose them.
    ClearEntries(mixList_);
    ClearAudioFrameList(rampOutList_);
    ClearAudioFrameList(additionalFramesList_);
    return -1;
  }

  bool timeForMixerCallback = false;
  int32_t retval = 0;
  {
    // numMixedParticipants_ is read several times in this block to decide on halving and on
    // doubling back. The lock keeps it from changing in between, which would double a frame that
    // was never halved.
    ScopedLock guard(crit_);
    int32_t channels = 1;
    // The output has as many channels as the widest input: one stereo frame makes the whole mix
    // stereo, and mono frames are widened as they are added.
    for (const Entry& e : mixList_) channels = std::max(channels, e.frame->numChannels);
    for (const AudioFrame* f : additionalFramesList_) channels = std::max(channels, f->numChannels);
    for (const AudioFrame* f : rampOutList_) channels = std::max(channels, f->numChannels);
    if (channels != limiterChannels_) {
      const int32_t error = limiter_->set_num_channels(channels, channels);
      if (error != AudioProcessing::kNoError) {
        Trace::Write(kTraceError, kTraceAudioMixerServer, id_, "Error from AudioProcessing: %d", error);
        // limiterChannels_ keeps its old value, so the next pass with this channel count tries
        // again.
        retval = -1;
      } else {
        limiterChannels_ = channels;
      }
    }

    // The output starts with no data and 0 samples; the sample count is tested after mixing to
    // tell whether anything was added.
    mixedAudio->UpdateFrame(-1, timeStamp_, nullptr, 0, outputFrequency_, AudioFrame::kNormalSpeech,
                            AudioFrame::kVadPassive, channels);
    timeStamp_ += sampleSize_;

    MixFromList(*mixedAudio, mixList_);
    MixAnonomouslyFromList(*mixedAudio, additionalFramesList_);
    MixAnonomouslyFromList(*mixedAudio, rampOutList_);

    if (mixedAudio->samplesPerChannel == 0) {
      // Nothing to mix: 10 ms of silence at the output rate.
      mixedAudio->samplesPerChannel = sampleSize_;
      std::fill_n(mixedAudio->data, std::min<int32_t>(sampleSize_ * channels, AudioFrame::kMaxDataSizeSamples),
                  int16_t{0});
    } else if (numMixedParticipants_ != 1) {
      // Skipped with a single participant, whose frame was copied at full level and needs neither
      // limiting nor doubling.
      if (!LimitMixedAudio(*mixedAudio)) retval = -1;
    }

    mixedAudioLevel_.ComputeLevel(
        mixedAudio->data, static_cast<uint16_t>(std::min<int32_t>(sampleSize_, AudioFrame::kMaxDataSizeSamples)));

    if (mixerStatusCb_) {
      scratchVadPositiveParticipantsCount_ = 0;
      for (const Entry& e : mixList_) {
        if (scratchVadPositiveParticipantsCount_ >= kMaximumAmountOfMixedParticipants) break;
        CalculateEnergy(*e.frame);
        if (e.frame->vadActivity == AudioFrame::kVadActive) {
          scratchVadPositiveParticipants_[scratchVadPositiveParticipantsCount_++] = {e.frame->id, 0};
        }
      }
      if (amountOf10MsUntilNextCallback_ == 0) {
        amountOf10MsUntilNextCallback_ = amountOf10MsBetweenCallbacks_;
        timeForMixerCallback = true;
      } else {
        --amountOf10MsUntilNextCallback_;
      }
    }
  }

  {
    ScopedLock guard(cbCrit_);
    // The receiver is called with cbCrit_ held, so unregistering from another thread waits until
    // the call is over. The frame returns to the pool right afterwards, so a receiver that needs
    // the audio later must copy it.
    if (mixReceiver_) mixReceiver_->NewMixedAudio(id_, *mixedAudio, nullptr, 0);
    // The pointer is checked again because the decision to report was made under the other lock,
    // and the receiver may have been unregistered since.
    if (mixerStatusCallback_ && timeForMixerCallback) {
      mixerStatusCallback_->MixedParticipants(id_, scratchMixedParticipants_, scratchMixedParticipantsCount_);
      mixerStatusCallback_->VADPositiveParticipants(id_, scratchVadPositiveParticipants_,
                                                    scratchVadPositiveParticipantsCount_);
      mixerStatusCallback_->MixedAudioLevel(id_, static_cast<uint32_t>(mixedAudioLevel_.GetLevel()));
    }
  }

  pool_.PushMemory(mixedAudio);
  ClearEntries(mixList_);
  ClearAudioFrameList(additionalFramesList_);
  ClearAudioFrameList(rampOutList_);
  return retval;
}

int32_t AudioConferenceMixer::RegisterMixedStreamCallback(MixerOutputReceiver& receiver) {
  ScopedLock guard(cbCrit_);
  if (mixReceiver_) return -1;
  mixReceiver_ = &receiver;
  return 0;
}

int32_t AudioConferenceMixer::UnRegisterMixedStreamCallback() {
  ScopedLock guard(cbCrit_);
  if (!mixReceiver_) return -1;
  mixReceiver_ = nullptr;
  return 0;
}

int32_t AudioConferenceMixer::RegisterMixerStatusCallback(MixerStatusReceiver& receiver,
                                                          uint32_t amountOf10MsBetweenCallbacks) {
  if (amountOf10MsBetweenCallbacks == 0) {
    Trace::Write(kTraceWarning, kTraceAudioMixerServer, id_,
                 "amountOf10MsBetweenCallbacks(%d) needs to be larger than 0",
                 static_cast<int>(amountOf10MsBetweenCallbacks));
    return -1;
  }
  {
    ScopedLock guard(cbCrit_);
    if (mixerStatusCallback_) {
      Trace::Write(kTraceWarning, kTraceAudioMixerServer, id_, "Mixer status callback already registered");
      return -1;
    }
    mixerStatusCallback_ = &receiver;
  }
  ScopedLock guard(crit_);
  amountOf10MsBetweenCallbacks_ = amountOf10MsBetweenCallbacks;
  // With the countdown at 0, the first pass that mixes after registration already reports.
  amountOf10MsUntilNextCallback_ = 0;
  mixerStatusCb_ = true;
  return 0;
}

int32_t AudioConferenceMixer::UnRegisterMixerStatusCallback() {
  {
    // The flag goes down before the pointer is cleared, in the reverse of the order used for
    // registering, and the two locks are held one after the other, not nested.
    ScopedLock guard(crit_);
    if (!mixerStatusCb_) {
      Trace::Write(kTraceWarning, kTraceAudioMixerServer, id_, "Mixer status callback not registered");
      return -1;
    }
    mixerStatusCb_ = false;
  }
  ScopedLock guard(cbCrit_);
  mixerStatusCallback_ = nullptr;
  return 0;
}

bool AudioConferenceMixer::Contains(const std::vector<MixerParticipant*>& list, const MixerParticipant* participant) {
  return std::find(list.begin(), list.end(), participant) != list.end();
}

bool AudioConferenceMixer::Remove(std::vector<MixerParticipant*>& list, MixerParticipant* participant) {
  auto it = std::find(list.begin(), list.end(), participant);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

int32_t AudioConferenceMixer::SetMixabilityStatus(MixerParticipant& participant, bool mixable) {
  // An anonymous participant is first moved back to the ordinary list, since the removal below
  // looks only there.
  if (!mixable) SetAnonymousMixabilityStatus(participant, false);
  uint32_t numMixedParticipants = 0;
  {
    ScopedLock guard(cbCrit_);
    const bool isMixed = Contains(participantList_, &participant);
    // Asking for the state that already holds is an error, which also keeps a participant from
    // being added to this list twice.
    if (isMixed == mixable) {
      Trace::Write(kTraceWarning, kTraceAudioMixerServer, id_, "Mixable is aready %s", isMixed ? "ON" : "off");
      return -1;
    }
    bool success = true;
    if (mixable) {
      participantList_.push_back(&participant);
    } else {
      success = Remove(participantList_, &participant);
    }
    if (!success || !participant.mixHistory_) {
      Trace::Write(kTraceError, kTraceAudioMixerServer, id_, "failed to %s participant", mixable ? "add" : "remove");
      if (mixable) participantList_.pop_back();
      return -1;
    }
    *participant.mixHistory_ = false;
    // This counts registered participants, not frames that arrive in a pass. With 5 ordinary and 2
    // anonymous ones it is min(5, 3) + 2 = 5; the value 1 selects the path that copies the frame
    // unchanged.
    numMixedParticipants =
        static_cast<uint32_t>(std::min<size_t>(participantList_.size(), kMaximumAmountOfMixedParticipants) +
                              additionalParticipantList_.size());
  }
  ScopedLock guard(crit_);
  numMixedParticipants_ = numMixedParticipants;
  return 0;
}

int32_t AudioConferenceMixer::MixabilityStatus(MixerParticipant& participant, bool& mixable) {
  ScopedLock guard(cbCrit_);
  mixable = Contains(participantList_, &participant);
  return 0;
}

// Moves a registered participant between the two lists. Anonymous ones skip the choice by voice
// activity and energy, and do not appear in the statistics.
int32_t AudioConferenceMixer::SetAnonymousMixabilityStatus(MixerParticipant& participant, bool anonymous) {
  ScopedLock guard(cbCrit_);
  if (Contains(additionalParticipantList_, &participant)) {
    if (anonymous) return 0;
    if (!Remove(additionalParticipantList_, &participant)) {
      Trace::Write(kTraceError, kTraceAudioMixerServer, id_, "unable to remove participant from anonymous list");
      return -1;
    }
    participantList_.push_back(&participant);
    return 0;
  }
  // Turning the status off for a participant that is not anonymous succeeds without doing
  // anything, which SetMixabilityStatus() relies on when it removes an ordinary one.
  if (!anonymous) return 0;
  if (!Remove(participantList_, &participant)) {
    Trace::Write(kTraceWarning, kTraceAudioMixerServer, id_,
                 "participant must be registered before turning it into anonymous");
    return -1;
  }
  additionalParticipantList_.push_back(&participant);
  return 0;
}

int32_t AudioConferenceMixer::AnonymousMixabilityStatus(MixerParticipant& participant, bool& anonymous) {
  ScopedLock guard(cbCrit_);
  anonymous = Contains(additionalParticipantList_, &participant);
  return 0;
}

int32_t AudioConferenceMixer::SetMinimumMixingFrequency(int32_t freq) {
  if (freq == 12000) freq = 16000;
  if (freq == 24000) freq = 32000;
  // -1 removes the minimum. 48000 is not accepted here; the mix reaches that rate only when a
  // participant asks for more than 32000. The field is atomic, so no lock is taken.
  if (freq == 8000 || freq == 16000 || freq == 32000 || freq == -1) {
    minimumMixingFreq_ = freq;
    return 0;
  }
  Trace::Write(kTraceError, kTraceAudioMixerServer, id_, "SetMinimumMixingFrequency incorrect frequency: %i",
               freq);
  return -1;
}

// Despite its name this returns the highest rate any participant needs, raised to the minimum if
// that is higher. With needs of 16000 and 32000 and a minimum of 8000, the result is 32000.
int32_t AudioConferenceMixer::GetLowestMixingFrequency() {
  const int32_t initialFreq = GetLowestMixingFrequencyFromList(participantList_, id_);
  const int32_t anonymousFreq = GetLowestMixingFrequencyFromList(additionalParticipantList_, id_);
  const int32_t highestFreq = std::max(initialFreq, anonymousFreq);
  const int32_t minimum = minimumMixingFreq_;
  if (minimum != -1 && minimum > highestFreq) return minimum;
  return highestFreq;
}

int32_t AudioConferenceMixer::GetLowestMixingFrequencyFromList(const std::vector<MixerParticipant*>& list,
                                                               int32_t id) {
  // Starting at 8000 gives an empty list a usable rate and makes zero or negative answers from
  // participants harmless to the maximum.
  int32_t highestFreq = 8000;
  for (MixerParticipant* participant : list) highestFreq = std::max(highestFreq, participant->NeededFrequency(id));
  return highestFreq;
}

// Chooses the frames for this pass. Active speakers come first, then silent participants heard
// last time, then other silent ones, up to maxAudioFrameCounter, which is lowered by the number
// chosen. Speakers who lose their place after being heard go to rampOutList_ for one last faded
// frame. The lists must hold no frames on entry, because clearing them does not return any to the
// pool.
void AudioConferenceMixer::UpdateToMix(uint32_t& maxAudioFrameCounter) {
  activeList_.clear();
  passiveWasMixedList_.clear();
  passiveWasNotMixedList_.clear();
  mixList_.clear();
  rampOutList_.clear();

  for (MixerParticipant* participant : participantList_) {
    // Taken before this participant is placed: true while fewer candidates than places have been
    // kept. A silent participant that was not heard before is kept only then.
    const bool mustAddToPassiveList =
        maxAudioFrameCounter > activeList_.size() + passiveWasMixedList_.size() + passiveWasNotMixedList_.size();
    const bool wasMixed = participant->IsMixed();

    AudioFrame* audioFrame = nullptr;
    if (pool_.PopMemory(audioFrame) == -1) {
      Trace::Write(kTraceMemory, kTraceAudioMixerServer, id_, "failed PopMemory() call");
      // Later participants are not asked in this pass, but the frames gathered so far are still
      // mixed.
      break;
    }
    audioFrame->sampleRateHz = outputFrequency_;
    if (participant->GetAudioFrame(id_, *audioFrame) != 0) {
      Trace::Write(kTraceWarning, kTraceAudioMixerServer, id_, "failed to GetAudioFrame() from participant");
      pool_.PushMemory(audioFrame);
      continue;
    }
    // An unknown state is only logged; the frame then takes the branch for silent participants
    // below.
    if (audioFrame->vadActivity == AudioFrame::kVadUnknown) {
      Trace::Write(kTraceWarning, kTraceAudioMixerServer, id_, "invalid VAD state from participant");
    }

    if (audioFrame->vadActivity == AudioFrame::kVadActive) {
      // The fade comes before the energy is calculated, so a newcomer competes with its faded
      // samples.
      if (!wasMixed) RampIn(*audioFrame);
      if (activeList_.size() < maxAudioFrameCounter) {
        activeList_.insert(activeList_.begin(), Entry{audioFrame, participant});
        continue;
      }
      // Full: the quietest speaker that is quieter than the newcomer gives
      // way to it.
      CalculateEnergy(*audioFrame);
      // Example: the places are held by energies 500, 300 and 400. A newcomer with 350 replaces
      // 300, while one with 250 replaces nobody. The comparison is strict, so on a tie the earlier
      // speaker stays.
      uint32_t lowestEnergy = audioFrame->energy;
      auto replace = activeList_.end();
      for (auto it = activeList_.begin(); it != activeList_.end(); ++it) {
        CalculateEnergy(*it->frame);
        if (it->frame->energy < lowestEnergy) {
          lowestEnergy = it->frame->energy;
          replace = it;
        }
      }
      if (replace != activeList_.end()) {
        // The entry is copied first because erase() invalidates the iterator, and its frame still
        // has to be faded or returned.
        Entry replaced = *replace;
        activeList_.erase(replace);
        activeList_.insert(activeList_.begin(), Entry{audioFrame, participant});
        // A speaker heard in the last pass would break off with a click, so its frame is faded out
        // and mixed once more, on top of the chosen ones. One that was not heard can be dropped at
        // once.
        if (replaced.participant->IsMixed()) {
          RampOut(*replaced.frame);
          rampOutList_.push_back(replaced.frame);
        } else {
          pool_.PushMemory(replaced.frame);
        }
      } else if (wasMixed) {
        RampOut(*audioFrame);
        rampOutList_.push_back(audioFrame);
      } else {
        pool_.PushMemory(audioFrame);
      }
    } else {
      if (wasMixed) {
        passiveWasMixedList_.push_back(Entry{audioFrame, participant});
      } else if (mustAddToPassiveList) {
        RampIn(*audioFrame);
        passiveWasNotMixedList_.push_back(Entry{audioFrame, participant});
      } else {
        pool_.PushMemory(audioFrame);
      }
    }
  }

  for (const Entry& e : activeList_) mixList_.push_back(e);
  for (std::vector<Entry>* passive : {&passiveWasMixedList_, &passiveWasNotMixedList_}) {
    for (Entry& e : *passive) {
      // Example with 3 places: 2 active frames and 2 silent ones heard before fill the list after
      // the first silent one, and the other goes back to the pool.
      if (mixList_.size() < maxAudioFrameCounter) {
        mixList_.push_back(e);
      } else {
        pool_.PushMemory(e.frame);
      }
    }
  }
  maxAudioFrameCounter -= static_cast<uint32_t>(std::min<size_t>(mixList_.size(), maxAudioFrameCounter));
  // Every frame from these lists has moved to mixList_ or rampOutList_ or returned to the pool, so
  // only the entries are dropped.
  activeList_.clear();
  passiveWasMixedList_.clear();
  passiveWasNotMixedList_.clear();
}

void AudioConferenceMixer::GetAdditionalAudio() {
  additionalFramesList_.clear();
  for (MixerParticipant* participant : additionalParticipantList_) {
    AudioFrame* audioFrame = nullptr;
    if (pool_.PopMemory(audioFrame) == -1) {
      Trace::Write(kTraceMemory, kTraceAudioMixerServer, id_, "failed PopMemory() call");
      return;
    }
    audioFrame->sampleRateHz = outputFrequency_;
    if (participant->GetAudioFrame(id_, *audioFrame) != 0) {
      Trace::Write(kTraceWarning, kTraceAudioMixerServer, id_, "failed to GetAudioFrame() from participant");
      pool_.PushMemory(audioFrame);
      continue;
    }
    // An empty frame is given back, so the mixing step never sees it.
    if (audioFrame->samplesPerChannel == 0) {
      pool_.PushMemory(audioFrame);
      continue;
    }
    additionalFramesList_.push_back(audioFrame);
  }
}

// A participant that was just faded out is not in mixList_, so its history becomes false and it
// fades in when it is chosen again.
void AudioConferenceMixer::UpdateMixedStatus() {
  for (MixerParticipant* participant : participantList_) {
    if (!participant->mixHistory_) continue;
    bool mixed = false;
    for (const Entry& e : mixList_)
      if (e.participant == participant) mixed = true;
    *participant->mixHistory_ = mixed;
  }
}

void AudioConferenceMixer::ClearAudioFrameList(std::vector<AudioFrame*>& list) {
  for (AudioFrame*& frame : list) pool_.PushMemory(frame);
  list.clear();
}

void AudioConferenceMixer::ClearEntries(std::vector<Entry>& list) {
  for (Entry& e : list) pool_.PushMemory(e.frame);
  list.clear();
}

int32_t AudioConferenceMixer::MixFromList(AudioFrame& mixedAudio, const std::vector<Entry>& list) {
  if (list.empty()) return 0;
  if (numMixedParticipants_ == 1) {
    // One participant: its frame as it is, without halving or limiting.
    mixedAudio = *list.front().frame;
    scratchMixedParticipants_[0] = {list.front().frame->id, 0};
    return 0;
  }
  uint32_t position = 0;
  for (const Entry& e : list) {
    if (position >= kMaximumAmountOfMixedParticipants) {
      Trace::Write(kTraceMemory, kTraceAudioMixerServer, id_,
                   "Trying to mix more than max amount of mixed participants:%d!",
                   static_cast<int>(kMaximumAmountOfMixedParticipants));
      position = 0;
    }
    AudioFrame& frame = *e.frame;
    // Halving makes room for the sum: two samples of 30000 add up to 30000 instead of 60000, which
    // 16 bits cannot hold. It changes the pooled frame in place, which is fine because the frame
    // is returned after the pass.
    frame >>= 1;
    if (mixedAudio.numChannels == 2 && frame.numChannels == 1) AudioFrameOperations::MonoToStereo(frame);
    mixedAudio += frame;
    scratchMixedParticipants_[position] = {frame.id, 0};
    ++position;
  }
  return 0;
}

int32_t AudioConferenceMixer::MixAnonomouslyFromList(AudioFrame& mixedAudio, const std::vector<AudioFrame*>& list) {
  if (list.empty()) return 0;
  if (numMixedParticipants_ == 1) {
    mixedAudio = *list.front();
    return 0;
  }
  for (AudioFrame* frame : list) {
    *frame >>= 1;
    // Runs after the halving, so only one channel has to be shifted. The opposite case, a stereo
    // frame in a mono mix, does not arise, since Process() takes the largest channel count of all
    // lists.
    if (mixedAudio.numChannels == 2 && frame->numChannels == 1) AudioFrameOperations::MonoToStereo(*frame);
    mixedAudio += *frame;
  }
  return 0;
}

// The limiter works on the halved sum, 7 dB below full scale; doubling adds about 6 dB, so limited
// peaks end about 1 dB below it. The doubling also happens when the limiter fails or is not used,
// which keeps the loudness the same, and false only tells Process() to report -1.
bool AudioConferenceMixer::LimitMixedAudio(AudioFrame& mixedAudio) {
  int32_t error = AudioProcessing::kNoError;
  if (limiterUsable_) error = limiter_->ProcessStream(&mixedAudio);
  // The participants were halved before mixing; the sum is doubled back.
  mixedAudio += mixedAudio;
  if (error != AudioProcessing::kNoError) {
    Trace::Write(kTraceError, kTraceAudioMixerServer, id_, "Error from AudioProcessing: %d", error);
    return false;
  }
  return true;
}

}  // namespace vox
