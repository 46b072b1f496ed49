/*
 * Queues telephone key events and synthesises their two-frequency tones in 10 ms blocks. The queue
 * is a small first-in, first-out list, separate from the generator. For a tone, the generator
 * needs a sample rate, then AddTone for a timed tone or StartTone for an open one, then
 * Get10msTone for each block while IsAddingTone holds. Both classes guard their state with a
 * re-entrant lock, which lets the generator's public methods call each other.
 */
#include "engine/voice/dtmf_inband.h"

#include "engine/voice/critical_section.h"
#include "engine/voice/trace.h"

namespace vox {
namespace {

// Recursion coefficients (about 2 cos(2 pi f / fs) in Q14) and start values
// (about sin(2 pi f / fs) in Q14) of 697, 770, 852, 941, 1209, 1336, 1477
// and 1633 Hz.
constexpr int16_t kCoefficients8k[8] = {27978, 26956, 25701, 24219, 19073, 16325, 13085, 9314};
constexpr int16_t kCoefficients16k[8] = {31548, 31281, 30951, 30556, 29144, 28361, 27409, 26258};
constexpr int16_t kCoefficients32k[8] = {32462, 32394, 32311, 32210, 31849, 31647, 31400, 31098};
constexpr int16_t kStartValues8k[8] = {8527, 9315, 10163, 11036, 13322, 14206, 15021, 15708};
constexpr int16_t kStartValues16k[8] = {4429, 4879, 5380, 5918, 7490, 8207, 8979, 9801};
constexpr int16_t kStartValues32k[8] = {2235, 2468, 2728, 3010, 3853, 4249, 4685, 5164};

// Gain in Q14 for 0..36 dB of attenuation.
constexpr int16_t kAttenuation[37] = {16141, 14386, 12821, 11427, 10184, 9077, 8090, 7210, 6426, 5727,
                                      5104,  4549,  4054,  3614,  3221,  2870, 2558, 2280, 2032, 1811,
                                      1614,  1439,  1282,  1143,  1018,  908,  809,  721,  643,  573,
                                      510,   455,   405,   361,   322,   287,  256};

// Low and high tone index of events 0..15 (digits, '*', '#', 'A'..'D').
constexpr uint8_t kLowIndex[16] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
// Low indexes are 0..3 and high ones 4..7, both into the eight-entry tables above. Event 5 takes 1
// and 5, which is 770 and 1336 Hz.
constexpr uint8_t kHighIndex[16] = {5, 4, 5, 6, 4, 5, 6, 4, 5, 6, 4, 6, 7, 7, 7, 7};

constexpr uint8_t kMaxEvent = 15;
// Has to stay the last index of kAttenuation, since Generate uses it as the bound for its lookup.
constexpr int32_t kMaxAttenuationDb = 36;

}  // namespace

DtmfInbandQueue::DtmfInbandQueue(int32_t id) : lock_(CriticalSection::Create()), id_(id) {}

DtmfInbandQueue::~DtmfInbandQueue() { delete lock_; }

int32_t DtmfInbandQueue::AddDtmf(uint8_t event, uint16_t lengthMs, uint8_t attenuationDb) {
  ScopedLock guard(lock_);
  // A full queue refuses the new event and keeps the waiting ones. The event code is not checked
  // here; AddTone and StartTone do that.
  if (count_ >= kMaxQueueLength) {
    Trace::Write(kTraceWarning, kTraceVoice, id_, "DtmfInbandQueue::AddDtmf() unable to add Dtmf tone");
    return -1;
  }
  events_[count_] = event;
  lengths_[count_] = lengthMs;
  attenuations_[count_] = attenuationDb;
  ++count_;
  return 0;
}

int8_t DtmfInbandQueue::NextDtmf(uint16_t* lengthMs, uint8_t* attenuationDb) {
  ScopedLock guard(lock_);
  if (count_ == 0) return -1;
  const int8_t event = static_cast<int8_t>(events_[0]);
  // Either pointer may be null; the event is removed all the same.
  if (lengthMs) *lengthMs = lengths_[0];
  if (attenuationDb) *attenuationDb = attenuations_[0];
  // The oldest event sits at index 0, so the rest move down one place. With three queued, entries
  // 1 and 2 become 0 and 1 and count_ drops to 2.
  for (int i = 1; i < count_; ++i) {
    events_[i - 1] = events_[i];
    lengths_[i - 1] = lengths_[i];
    attenuations_[i - 1] = attenuations_[i];
  }
  --count_;
  return event;
}

bool DtmfInbandQueue::PendingDtmf() {
  ScopedLock guard(lock_);
  return count_ > 0;
}

void DtmfInbandQueue::ResetDtmf() {
  ScopedLock guard(lock_);
  count_ = 0;
}

DtmfInband::DtmfInband(int32_t id) : lock_(CriticalSection::Create()), id_(id) {}

DtmfInband::~DtmfInband() { delete lock_; }

void DtmfInband::Init() {
  ScopedLock guard(lock_);
  frameLengthSamples_ = 0;
  remainingSamples_ = 0;
  eventCode_ = 0;
  attenuationDb_ = 0;
  lengthMs_ = 0;
  reinit_ = true;
  oldOutputLow_[0] = oldOutputLow_[1] = 0;
  oldOutputHigh_[0] = oldOutputHigh_[1] = 0;
  // Starts as if the last tone were a second ago, so a new generator does not look as though it
  // had just played one.
  delaySinceLastToneMs_ = 1000;
}

int32_t DtmfInband::SetSampleRate(uint16_t frequencyHz) {
  ScopedLock guard(lock_);
  if (frequencyHz != 8000 && frequencyHz != 16000 && frequencyHz != 32000) return -1;
  // Changes the rate alone; block length and remaining samples keep their old values until ReInit,
  // AddTone or StartTone works them out again.
  outputFrequencyHz_ = frequencyHz;
  return 0;
}

int32_t DtmfInband::GetSampleRate(uint16_t& frequencyHz) {
  ScopedLock guard(lock_);
  frequencyHz = outputFrequencyHz_;
  return 0;
}

void DtmfInband::ReInit() {
  ScopedLock guard(lock_);
  frameLengthSamples_ = static_cast<uint16_t>(outputFrequencyHz_ / 100);
  // The full length is computed again from lengthMs_, so a timed tone starts over: 100 ms is 800
  // samples at 8000 Hz and 1600 at 16000 Hz.
  remainingSamples_ = static_cast<int32_t>(outputFrequencyHz_ / 1000) * lengthMs_;
  reinit_ = true;
}

int32_t DtmfInband::AddTone(uint8_t eventCode, int32_t lengthMs, int32_t attenuationDb) {
  ScopedLock guard(lock_);
  if (eventCode > kMaxEvent || attenuationDb < 0 || attenuationDb > kMaxAttenuationDb) return -1;
  // A running tone is replaced, not refused as in StartTone. The nested call enters lock_ again,
  // which the re-entrant lock permits.
  if (IsAddingTone()) {
    Trace::Write(kTraceWarning, kTraceVoice, id_, "DtmfInband::AddTone() new tone interrupts ongoing tone");
  }
  frameLengthSamples_ = static_cast<uint16_t>(outputFrequencyHz_ / 100);
  eventCode_ = eventCode;
  remainingSamples_ = lengthMs * (outputFrequencyHz_ / 1000);
  lengthMs_ = static_cast<uint16_t>(lengthMs);
  // Makes the next Generate load fresh start values; otherwise the new tone would continue from
  // the old one's resonator state.
  reinit_ = true;
  attenuationDb_ = static_cast<uint16_t>(attenuationDb);
  return 0;
}

int32_t DtmfInband::StartTone(uint8_t eventCode, int32_t attenuationDb) {
  ScopedLock guard(lock_);
  if (eventCode > kMaxEvent || attenuationDb < 0 || attenuationDb > kMaxAttenuationDb || IsAddingTone())
    return -1;
  frameLengthSamples_ = static_cast<uint16_t>(outputFrequencyHz_ / 100);
  eventCode_ = eventCode;
  reinit_ = true;
  attenuationDb_ = static_cast<uint16_t>(attenuationDb);
  // An open tone has no sample count: this flag keeps IsAddingTone true until StopTone clears it.
  playing_ = true;
  return 0;
}

int32_t DtmfInband::StopTone() {
  ScopedLock guard(lock_);
  playing_ = false;
  // A timed tone that was interrupted leaves nothing behind either.
  remainingSamples_ = 0;
  return 0;
}

bool DtmfInband::IsAddingTone() {
  ScopedLock guard(lock_);
  return remainingSamples_ > 0 || playing_;
}

int32_t DtmfInband::Get10msTone(int16_t output[320], uint16_t& outputSizeInSamples) {
  ScopedLock guard(lock_);
  if (outputFrequencyHz_ != 8000 && outputFrequencyHz_ != 16000 && outputFrequencyHz_ != 32000) return -1;
  // A block never runs past the buffer, whatever rate the block length was
  // computed for.
  if (frameLengthSamples_ > 320) frameLengthSamples_ = 320;
  Generate(output, frameLengthSamples_);
  // Blocks are whole, so the count may fall below zero: 25 ms at 8000 Hz is 200 samples, and three
  // blocks of 80 leave -40. IsAddingTone therefore tests for more than 0.
  remainingSamples_ -= frameLengthSamples_;
  outputSizeInSamples = frameLengthSamples_;
  delaySinceLastToneMs_ = 0;
  return 0;
}

void DtmfInband::UpdateDelaySinceLastTone() {
  ScopedLock guard(lock_);
  delaySinceLastToneMs_ += 10;
  // Falls back to 1000 long before the counter could overflow, and still reads as at least a
  // second.
  if (delaySinceLastToneMs_ > (1 << 30)) delaySinceLastToneMs_ = 1000;
}

void DtmfInband::Generate(int16_t* output, uint16_t length) {
  const int16_t* coefficients = kCoefficients8k;
  const int16_t* startValues = kStartValues8k;
  if (outputFrequencyHz_ == 16000) {
    coefficients = kCoefficients16k;
    startValues = kStartValues16k;
  } else if (outputFrequencyHz_ == 32000) {
    coefficients = kCoefficients32k;
    startValues = kStartValues32k;
  }
  const uint16_t event = eventCode_ <= kMaxEvent ? eventCode_ : 0;
  const int32_t a1 = coefficients[kLowIndex[event]];
  const int32_t a2 = coefficients[kHighIndex[event]];
  // Start values are loaded once per tone. Later blocks continue from the saved outputs, which
  // keeps the wave free of jumps at block borders.
  if (reinit_) {
    // Slot 0 holds y[n-2] and slot 1 holds y[n-1]. Starting from sin(w) and 0 gives a sine of
    // about 16384 peak: for 697 Hz at 8000 Hz the first outputs are -8527 and -14561.
    oldOutputLow_[0] = startValues[kLowIndex[event]];
    oldOutputLow_[1] = 0;
    oldOutputHigh_[0] = startValues[kHighIndex[event]];
    oldOutputHigh_[1] = 0;
    reinit_ = false;
  }
  // The table index is the attenuation in dB: 6 gives 8090, about half of the 16141 for 0.
  const int32_t gain = kAttenuation[attenuationDb_ <= kMaxAttenuationDb ? attenuationDb_ : kMaxAttenuationDb];
  for (uint16_t i = 0; i < length; ++i) {
    // Two resonators: y[n] = a y[n-1] - y[n-2], a in Q14.
    const int32_t low = ((a1 * oldOutputLow_[1] + 8192) >> 14) - oldOutputLow_[0];
    const int32_t high = ((a2 * oldOutputHigh_[1] + 8192) >> 14) - oldOutputHigh_[0];
    oldOutputLow_[0] = oldOutputLow_[1];
    oldOutputLow_[1] = static_cast<int16_t>(low);
    oldOutputHigh_[0] = oldOutputHigh_[1];
    oldOutputHigh_[1] = static_cast<int16_t>(high);
    // The low tone 3 dB below the high tone.
    const int32_t mixed = (oldOutputLow_[1] * 23171 + oldOutputHigh_[1] * 32768 + 16384) >> 15;
    // No clamping is needed: the peaks add up to about 11585 + 16384 = 27969, and the largest gain
    // brings that to about 27554, within 16 bits.
    output[i] = static_cast<int16_t>((mixed * gain + 8192) >> 14);
  }
}

}  // namespace vox
