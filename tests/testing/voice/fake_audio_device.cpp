/*
 * Plays the part of a sound card for voice tests: in blocks of 10 ms it hands made-up microphone
 * samples to the registered audio transport and gathers what the transport wants played. Step does
 * this work, called either by a test directly or by the optional thread that calls it after each
 * 10 ms wait. A block is captured only after InitRecording and StartRecording, and rendered only
 * after InitPlayout and StartPlayout, with a transport registered in both cases. The recursive
 * lock_ guards the state that Step shares with the setters, and Step keeps it while it calls the
 * transport. Chosen operations can be told to fail, and two small WAV functions supply capture
 * input and store the rendered output.
 */
#include "testing/voice/fake_audio_device.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "engine/voice/event.h"

namespace vox::testing {
namespace {

// The top byte is widened to unsigned before the shift: 0x80 or more moved up by 24 bits does not
// fit a signed int.
uint32_t ReadLe32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t ReadLe16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Lowest byte first, whatever the machine's own order: 960 (0x3C0) becomes C0 03 00 00.
void PutLe32(std::vector<unsigned char>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void PutLe16(std::vector<unsigned char>& out, uint16_t v) {
  out.push_back(static_cast<unsigned char>(v));
  out.push_back(static_cast<unsigned char>(v >> 8));
}

}  // namespace

// Walks the RIFF chunks until the first "data" chunk that follows a "fmt " chunk and takes its
// samples. Only uncompressed mono 16-bit files pass. On false, sampleRate may already hold the
// file's rate while samples is untouched, so callers should use neither.
bool ReadWavMono16(const std::string& path, std::vector<int16_t>& samples, uint32_t& sampleRate) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fixed header is 12 bytes: "RIFF", a size that is not checked here, and "WAVE".
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;
  size_t pos = 12;
  bool haveFormat = false;
  while (pos + 8 <= bytes.size()) {
    const uint32_t size = ReadLe32(&bytes[pos + 4]);
    const unsigned char* body = &bytes[pos + 8];
    // A chunk that claims more bytes than the file holds ends the read, before anything looks into
    // its body.
    if (pos + 8 + size > bytes.size()) return false;
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && size >= 16) {
      // In the chunk's body the format tag is at 0 (1 is PCM), the channel count at 2, the sample
      // rate at 4 and the bits per sample at 14.
      if (ReadLe16(body) != 1 || ReadLe16(body + 2) != 1 || ReadLe16(body + 14) != 16) return false;
      sampleRate = ReadLe32(body + 4);
      haveFormat = true;
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0 && haveFormat) {
      // Two bytes make a sample, so the last byte of an odd-sized chunk is dropped.
      samples.resize(size / 2);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(ReadLe16(body + 2 * i));
      return true;
    }
    // Chunks start on even offsets: one of 5 bytes takes 8 + 5 + 1 = 14 bytes with its header and
    // padding.
    pos += 8 + size + (size & 1);
  }
  return false;
}

// Builds the whole file in memory, a 44-byte header and then the samples, and writes it in one go.
// False when the file cannot be opened.
bool WriteWavMono16(const std::string& path, const std::vector<int16_t>& samples, uint32_t sampleRate) {
  std::vector<unsigned char> out;
  const uint32_t dataBytes = static_cast<uint32_t>(samples.size() * 2);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. With 480 samples that is 36 + 960 = 996, in a file of 1004 bytes.
  PutLe32(out, 36 + dataBytes);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe32(out, 16);
  PutLe16(out, 1);
  PutLe16(out, 1);
  PutLe32(out, sampleRate);
  // Bytes per second, at 2 bytes for each mono sample: 96000 at 48 kHz.
  PutLe32(out, sampleRate * 2);
  PutLe16(out, 2);
  PutLe16(out, 16);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  PutLe32(out, dataBytes);
  for (int16_t s : samples) PutLe16(out, static_cast<uint16_t>(s));
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

FakeAudioDevice::FakeAudioDevice(uint32_t sampleRateHz) : recordRate_(sampleRateHz), playoutRate_(sampleRateHz) {}

// The thread's function uses this object, so it has to be joined before the members go.
FakeAudioDevice::~FakeAudioDevice() { StopThread(); }

int32_t FakeAudioDevice::AddRef() { return ++refs_; }

// The last release deletes the object, so the count is returned from a local: no member may be
// read after that. An object released down to 0 must have been made with new.
int32_t FakeAudioDevice::Release() {
  const int32_t remaining = --refs_;
  if (remaining == 0) delete this;
  return remaining;
}

// Counts the call even when it is set to fail, so a test can see the attempt. Callers hold lock_.
bool FakeAudioDevice::Failing(Op op) {
  ++calls_[static_cast<int>(op)];
  return fail_[static_cast<int>(op)];
}

// The setting stays for every later call of the operation until it is set back to false.
void FakeAudioDevice::Fail(Op op, bool fail) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  fail_[static_cast<int>(op)] = fail;
}

// Keeps the current volume within the new range: a volume of 200 becomes 100 when the maximum
// drops to 100.
void FakeAudioDevice::SetMaxMicrophoneVolume(uint32_t maximum) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  maxMicrophoneVolume_ = maximum;
  if (microphoneVolume_ > maximum) microphoneVolume_ = maximum;
}

void FakeAudioDevice::SetMaxSpeakerVolume(uint32_t maximum) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  maxSpeakerVolume_ = maximum;
  if (speakerVolume_ > maximum) speakerVolume_ = maximum;
}

// Sets the level without the range check of SetMicrophoneVolume. The next captured block reports
// it to the transport as the current volume.
void FakeAudioDevice::SetDeviceMicrophoneVolume(uint32_t volume) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  microphoneVolume_ = volume;
}

void FakeAudioDevice::SetDeviceSpeakerVolume(uint32_t volume) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  speakerVolume_ = volume;
}

void FakeAudioDevice::SetCaptureSilence() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  source_ = Source::kSilence;
}

// The amplitude is in sample units, so it should stay within 32767 to fit the 16-bit samples.
void FakeAudioDevice::SetCaptureSine(double frequencyHz, double amplitude) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  source_ = Source::kSine;
  sineFrequency_ = frequencyHz;
  sineAmplitude_ = amplitude;
}

// The file is read before the lock is taken, so a bad file leaves the current source as it was and
// a slow read does not hold up Step. An empty one is refused because the read position wraps by
// the sample count. The recording rate becomes the file's own: at 16 kHz a block then has 160
// samples.
bool FakeAudioDevice::SetCaptureWav(const std::string& path) {
  std::vector<int16_t> samples;
  uint32_t rate = 0;
  if (!ReadWavMono16(path, samples, rate) || samples.empty()) return false;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  wav_ = std::move(samples);
  wavPosition_ = 0;
  recordRate_ = rate;
  source_ = Source::kWav;
  return true;
}

// Queued blocks go out one per captured block, in order and ahead of whichever source is set.
void FakeAudioDevice::QueueCaptureBlock(const std::vector<int16_t>& block) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  queued_.push_back(block);
}

// Only remembers the path; the file is written when a running playout ends through StopPlayout or
// Terminate. An empty path writes none.
void FakeAudioDevice::SetRenderWav(const std::string& path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  renderWav_ = path;
}

// The observer is fetched under the lock but called outside it, so other threads can use the
// device while the callback runs.
void FakeAudioDevice::ReportError(DeviceErrorCode error) {
  AudioDeviceObserver* observer;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    observer = observer_;
  }
  if (observer) observer->OnErrorIsReported(error);
}

void FakeAudioDevice::ReportWarning(DeviceWarningCode warning) {
  AudioDeviceObserver* observer;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    observer = observer_;
  }
  if (observer) observer->OnWarningIsReported(warning);
}

// Fills one block; the caller holds lock_. A queued block is fitted to the length asked for: of
// 160 samples, a queued 100 are followed by 60 zeros, and a queued 200 lose their last 40.
void FakeAudioDevice::NextCaptureBlock(int16_t* block, uint32_t samples) {
  if (!queued_.empty()) {
    std::vector<int16_t>& q = queued_.front();
    for (uint32_t i = 0; i < samples; ++i) block[i] = i < q.size() ? q[i] : 0;
    queued_.erase(queued_.begin());
    // Leaves before the sample count and the WAV position move, so the source later goes on
    // exactly where the queue interrupted it.
    return;
  }
  for (uint32_t i = 0; i < samples; ++i) {
    switch (source_) {
      case Source::kSilence:
        block[i] = 0;
        break;
      case Source::kSine: {
        // Time runs on from the samples already captured, so the wave has no jump between blocks:
        // at 16 kHz the second block starts at 160 / 16000 = 0.01 s.
        const double t = static_cast<double>(samplesCaptured_ + i) / recordRate_;
        block[i] = static_cast<int16_t>(std::lrint(sineAmplitude_ * std::sin(2 * M_PI * sineFrequency_ * t)));
        break;
      }
      case Source::kWav:
        block[i] = wav_[wavPosition_];
        // Starts again at the first sample after the last, so a short file repeats for as long as
        // recording runs.
        wavPosition_ = (wavPosition_ + 1) % wav_.size();
        break;
    }
  }
  samplesCaptured_ += samples;
}

// Runs capture before playout in each block, so the transport gets the new microphone samples
// before it is asked for output. The lock is taken anew for each block, which lets other threads
// in between. It is recursive, so the transport may call the device's methods from within its
// callbacks on the same thread.
void FakeAudioDevice::Step(int blocks) {
  for (int b = 0; b < blocks; ++b) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (recording_ && transport_) {
      // A hundredth of a second: 160 samples at 16 kHz, and 480, the whole buffer, at 48 kHz.
      const uint32_t samples = recordRate_ / 100;
      int16_t block[480];
      NextCaptureBlock(block, samples);
      uint32_t newLevel = 0;
      transport_->RecordedDataIsAvailable(block, samples, 2, 1, recordRate_, 0, 0, microphoneVolume_, newLevel);
      lastNewMicLevel_ = newLevel;
      // A level of 0 means the transport wants no change. Others are capped at the maximum, 300
      // becoming 255 if that is the limit, while lastNewMicLevel_ keeps the 300.
      if (newLevel != 0) microphoneVolume_ = newLevel > maxMicrophoneVolume_ ? maxMicrophoneVolume_ : newLevel;
    }
    if (playing_ && transport_) {
      const uint32_t samples = playoutRate_ / 100;
      // Room for 480 samples in each of two channels, which is 10 ms of stereo at 48 kHz.
      int16_t block[960] = {};
      uint32_t produced = 0;
      transport_->NeedMorePlayData(samples, 2, stereoPlayout_ ? 2 : 1, playoutRate_, block, produced);
      // The produced count is taken per channel, so 160 in stereo appends 320 interleaved values,
      // and 0 appends nothing.
      rendered_.insert(rendered_.end(), block, block + produced * (stereoPlayout_ ? 2 : 1));
    }
    ++stepsRun_;
  }
}

// The exchange makes a second call do nothing while the thread runs. The event has to exist before
// the thread starts, as the loop waits on it at once.
void FakeAudioDevice::StartThread() {
  if (threadRun_.exchange(true)) return;
  wake_.reset(Event::Create());
  thread_ = std::thread([this] {
    // Waits on the platform clock, so a virtual clock drives it in tests.
    while (wake_->Wait(10) == kEventTimeout && threadRun_.load()) Step(1);
  });
}

// Clears the flag first and then sets the event, so the loop ends without waiting out its 10 ms.
// Call it without holding lock_, since the thread may need that lock to finish its Step, and not
// from the thread itself, which cannot join itself.
void FakeAudioDevice::StopThread() {
  if (!threadRun_.exchange(false)) return;
  wake_->Set();
  if (thread_.joinable()) thread_.join();
}

// Gives a copy, since a running thread may append to the original at any moment.
std::vector<int16_t> FakeAudioDevice::Rendered() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return rendered_;
}

// Writes all of rendered_, which stopping does not empty, so a file written after a second playout
// can also hold the first. Callers hold lock_.
void FakeAudioDevice::WriteRenderWav() {
  if (!renderWav_.empty()) WriteWavMono16(renderWav_, rendered_, playoutRate_);
}

int32_t FakeAudioDevice::ActiveAudioLayer(AudioLayer& audioLayer) {
  audioLayer = activeLayer_;
  return 0;
}

int32_t FakeAudioDevice::RegisterEventObserver(AudioDeviceObserver* eventCallback) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  observer_ = eventCallback;
  return 0;
}

// Null detaches the transport, and Step then skips both directions. As Step holds the lock during
// its callbacks, no call from another thread's Step into the old transport is still running once
// this returns.
int32_t FakeAudioDevice::RegisterAudioCallback(AudioTransport* audioCallback) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  transport_ = audioCallback;
  return 0;
}

int32_t FakeAudioDevice::Init() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Failing(Op::kInit)) return -1;
  initialized_ = true;
  return 0;
}

// The thread is stopped before the lock is taken; joining it with the lock held could wait forever
// on a Step that wants the lock. The render file is written only if playout is still on, as
// StopPlayout has otherwise written it. The registered transport and observer stay.
int32_t FakeAudioDevice::Terminate() {
  StopThread();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (playing_) WriteRenderWav();
  initialized_ = false;
  playing_ = false;
  recording_ = false;
  playoutInitialized_ = false;
  recordingInitialized_ = false;
  return 0;
}

// There is one device, at index 0. The guid buffer may be null, the name buffer may not.
int32_t FakeAudioDevice::PlayoutDeviceName(uint16_t index, char name[128], char guid[128]) {
  if (index != 0) return -1;
  std::snprintf(name, 128, "Fake Speaker");
  if (guid) std::snprintf(guid, 128, "{fake-speaker}");
  return 0;
}

int32_t FakeAudioDevice::RecordingDeviceName(uint16_t index, char name[128], char guid[128]) {
  if (index != 0) return -1;
  std::snprintf(name, 128, "Fake Microphone");
  if (guid) std::snprintf(guid, 128, "{fake-microphone}");
  return 0;
}

int32_t FakeAudioDevice::PlayoutIsAvailable(bool& available) {
  available = true;
  return 0;
}

int32_t FakeAudioDevice::InitPlayout() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Failing(Op::kInitPlayout)) return -1;
  playoutInitialized_ = true;
  return 0;
}

int32_t FakeAudioDevice::RecordingIsAvailable(bool& available) {
  available = true;
  return 0;
}

int32_t FakeAudioDevice::InitRecording() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Failing(Op::kInitRecording)) return -1;
  recordingInitialized_ = true;
  return 0;
}

// The failure check comes first so that the attempt is counted even when InitPlayout has not been
// called.
int32_t FakeAudioDevice::StartPlayout() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Failing(Op::kStartPlayout) || !playoutInitialized_) return -1;
  playing_ = true;
  return 0;
}

// A failure set by the test leaves playout running. A successful stop also drops the initialised
// state, so InitPlayout is needed before the next start.
int32_t FakeAudioDevice::StopPlayout() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Failing(Op::kStopPlayout)) return -1;
  if (playing_) WriteRenderWav();
  playing_ = false;
  playoutInitialized_ = false;
  return 0;
}

int32_t FakeAudioDevice::StartRecording() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Failing(Op::kStartRecording) || !recordingInitialized_) return -1;
  recording_ = true;
  return 0;
}

// As with playout, a stop that succeeds calls for a new InitRecording before recording can start
// again.
int32_t FakeAudioDevice::StopRecording() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Failing(Op::kStopRecording)) return -1;
  recording_ = false;
  recordingInitialized_ = false;
  return 0;
}

// Only keeps the setting; Step changes the microphone volume when the transport returns a new
// level, whatever is set here.
int32_t FakeAudioDevice::SetAGC(bool enable) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Failing(Op::kSetAGC)) return -1;
  agc_ = enable;
  return 0;
}

int32_t FakeAudioDevice::SpeakerIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t FakeAudioDevice::InitSpeaker() {
  speakerInitialized_ = true;
  return 0;
}
int32_t FakeAudioDevice::MicrophoneIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t FakeAudioDevice::InitMicrophone() {
  microphoneInitialized_ = true;
  return 0;
}
int32_t FakeAudioDevice::SpeakerVolumeIsAvailable(bool& available) {
  available = true;
  return 0;
}
// A volume over the maximum is refused and the old one kept, where Step would cap a level from the
// transport.
int32_t FakeAudioDevice::SetSpeakerVolume(uint32_t volume) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (volume > maxSpeakerVolume_) return -1;
  speakerVolume_ = volume;
  return 0;
}
int32_t FakeAudioDevice::SpeakerVolume(uint32_t& volume) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  volume = speakerVolume_;
  return 0;
}
int32_t FakeAudioDevice::MaxSpeakerVolume(uint32_t& maxVolume) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  maxVolume = maxSpeakerVolume_;
  return 0;
}
int32_t FakeAudioDevice::MinSpeakerVolume(uint32_t& minVolume) {
  minVolume = 0;
  return 0;
}
int32_t FakeAudioDevice::SpeakerVolumeStepSize(uint16_t& stepSize) {
  stepSize = 1;
  return 0;
}
int32_t FakeAudioDevice::MicrophoneVolumeIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t FakeAudioDevice::SetMicrophoneVolume(uint32_t volume) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (volume > maxMicrophoneVolume_) return -1;
  microphoneVolume_ = volume;
  return 0;
}
int32_t FakeAudioDevice::MicrophoneVolume(uint32_t& volume) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  volume = microphoneVolume_;
  return 0;
}
// When set to fail it leaves maxVolume as the caller had it.
int32_t FakeAudioDevice::MaxMicrophoneVolume(uint32_t& maxVolume) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Failing(Op::kMaxMicrophoneVolume)) return -1;
  maxVolume = maxMicrophoneVolume_;
  return 0;
}
int32_t FakeAudioDevice::MinMicrophoneVolume(uint32_t& minVolume) {
  minVolume = 0;
  return 0;
}
int32_t FakeAudioDevice::MicrophoneVolumeStepSize(uint16_t& stepSize) {
  stepSize = 1;
  return 0;
}
int32_t FakeAudioDevice::SpeakerMuteIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t FakeAudioDevice::SetSpeakerMute(bool enable) {
  speakerMute_ = enable;
  return 0;
}
int32_t FakeAudioDevice::SpeakerMute(bool& enabled) {
  enabled = speakerMute_;
  return 0;
}
int32_t FakeAudioDevice::MicrophoneMuteIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t FakeAudioDevice::SetMicrophoneMute(bool enable) {
  microphoneMute_ = enable;
  return 0;
}
int32_t FakeAudioDevice::MicrophoneMute(bool& enabled) {
  enabled = microphoneMute_;
  return 0;
}
int32_t FakeAudioDevice::MicrophoneBoostIsAvailable(bool& available) {
  available = true;
  return 0;
}
int32_t FakeAudioDevice::SetMicrophoneBoost(bool enable) {
  microphoneBoost_ = enable;
  return 0;
}
int32_t FakeAudioDevice::MicrophoneBoost(bool& enabled) {
  enabled = microphoneBoost_;
  return 0;
}
int32_t FakeAudioDevice::StereoPlayoutIsAvailable(bool& available) {
  available = stereoPlayoutAvailable_;
  return 0;
}
// Step reads this for each block, so a change while playing takes effect with the next one.
int32_t FakeAudioDevice::SetStereoPlayout(bool enable) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  stereoPlayout_ = enable;
  return 0;
}
int32_t FakeAudioDevice::StereoPlayout(bool& enabled) {
  enabled = stereoPlayout_;
  return 0;
}
int32_t FakeAudioDevice::StereoRecordingIsAvailable(bool& available) {
  available = false;
  return 0;
}
// Capture blocks are mono throughout, so only turning stereo off succeeds.
int32_t FakeAudioDevice::SetStereoRecording(bool enable) {
  if (enable) return -1;
  stereoRecording_ = false;
  return 0;
}
int32_t FakeAudioDevice::StereoRecording(bool& enabled) {
  enabled = stereoRecording_;
  return 0;
}
int32_t FakeAudioDevice::PlayoutBuffer(PlayoutBufferMode& type, uint16_t& sizeMS) {
  type = kAdaptivePlayoutBuffer;
  sizeMS = 0;
  return 0;
}
int32_t FakeAudioDevice::PlayoutDelay(uint16_t& delayMS) {
  delayMS = 0;
  return 0;
}
int32_t FakeAudioDevice::RecordingDelay(uint16_t& delayMS) {
  delayMS = 0;
  return 0;
}
int32_t FakeAudioDevice::CPULoad(uint16_t& load) {
  load = cpuLoad_;
  return 0;
}
// The rate must give a whole number of samples in 10 ms: 44100 gives 441, while 11025 would give
// 110.25 and is refused. The upper limit matches Step's capture buffer of 480 samples.
int32_t FakeAudioDevice::SetRecordingSampleRate(uint32_t samplesPerSec) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (samplesPerSec % 100 != 0 || samplesPerSec > 48000) return -1;
  recordRate_ = samplesPerSec;
  return 0;
}
int32_t FakeAudioDevice::RecordingSampleRate(uint32_t& samplesPerSec) {
  samplesPerSec = recordRate_;
  return 0;
}
// The same limits as for recording; at 48000 a stereo block exactly fills Step's 960 values.
int32_t FakeAudioDevice::SetPlayoutSampleRate(uint32_t samplesPerSec) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (samplesPerSec % 100 != 0 || samplesPerSec > 48000) return -1;
  playoutRate_ = samplesPerSec;
  return 0;
}
int32_t FakeAudioDevice::PlayoutSampleRate(uint32_t& samplesPerSec) {
  samplesPerSec = playoutRate_;
  return 0;
}

}  // namespace vox::testing
