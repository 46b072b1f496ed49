/*
 * Drives the audio device module through a fake device that records the name of each call it
 * receives, so a test can check both the module's answer and whether the device was reached. A
 * table of forwarding operations is run once before Init(), where nothing may reach the device,
 * and twice after it, with the device succeeding and then failing. The fake's `result` and `flag`
 * steer its answers, and `calls` is cleared before a step whose calls are to be judged. The
 * remaining tests cover module state, periodic reporting, reference counting, the factory's choice
 * of device, and the traced line about the operating system.
 */
#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/testing/system.h>

#include <functional>
#include <type_traits>
#include <string>
#include <vector>

#include "engine/device/audio_device_impl.h"
#include "engine/device/audio_device_utility.h"
#include "engine/voice/trace.h"
#include "tests/engine/voice/trace_capture.h"
#include "recording_device.h"
#include "tests/engine/device/recording_observer.h"

namespace vox {
namespace {

using testing::RecordingDevice;
using testing::ScopedTraceCapture;

// Stands in for the real utility and counts Init() calls in an int owned by the test. It reports
// failure on purpose: module Init() is still expected to return 0, which shows that the utility's
// result does not decide the module's.
class CountingUtility : public AudioDeviceUtility {
 public:
  // Borrowed, not owned: the counter has to outlive the module, which holds this object.
  int* inits;
  explicit CountingUtility(int* n) : inits(n) {}
  int32_t Init() override {
    ++*inits;
    return -1;  // ignored by the module
  }
};

// Builds a module around the fakes but leaves it uninitialised, so a test that needs a working
// module calls Init() itself.
struct ModuleFixture {
  // Given to the module in the constructor and deleted with it, so there is no delete here. Tests
  // may use this pointer until the destructor's Release().
  RecordingDevice* device = new RecordingDevice;
  int utilityInits = 0;
  AudioDeviceModule* adm;
  ModuleFixture() {
    adm = AudioDeviceModuleImpl::CreateWithDevice(99, kWindowsCoreAudio, device, new CountingUtility(&utilityInits));
    // A new module starts with a count of zero, so this takes the first reference and the
    // destructor's Release() is the last one, which destroys the module.
    adm->AddRef();
  }
  ~ModuleFixture() { adm->Release(); }
};

// One forwarding operation: how to call it, the device operation it must
// reach, and how its out-parameter reads back (or -1 when it has none).
struct Op {
  const char* name;
  // Doubles as the key looked up in the fake's call record after Init(). The table of operations
  // without a device counterpart leaves it empty.
  const char* deviceOp;
  // Returns the module's result widened to 64 bits. `out` comes in as 42 and must still be 42 when
  // the module wrote nothing; an operation without an out-parameter simply leaves it alone.
  std::function<int64_t(AudioDeviceModule*, int64_t& out)> call;
  const char* trace;  // text the success traces, or null
};

// One name serves as label, device operation and method, so this fits just those methods whose
// device counterpart has the same name. The remaining arguments are pasted into the call.
#define CMD(N, ...) Op{#N, #N, [](AudioDeviceModule* m, int64_t&) -> int64_t { return m->N(__VA_ARGS__); }, nullptr}
// For methods that return bool. They have no way to report failure, so the result is 1 or 0 and
// not -1, and the tests treat these operations separately.
#define FLAG(N) Op{#N, #N, [](AudioDeviceModule* m, int64_t&) -> int64_t { return m->N() ? 1 : 0; }, nullptr}
// Detects whether the module wrote the out-parameter by starting from a known value. Numbers start
// at 42, so a device answer of 7 gives out = 7. T(42) would be true for bool, so a bool starts as
// false instead, and a change to true gives out = 1. An unchanged value of either kind is reported
// as 42.
#define QUERY(N, T, TEXT)                                        \
  Op{#N, #N,                                                     \
     [](AudioDeviceModule* m, int64_t& out) -> int64_t {         \
       const T init = std::is_same_v<T, bool> ? T{} : T(42);     \
       T v = init;                                               \
       int64_t r = m->N(v);                                      \
       out = v == init ? 42 : static_cast<int64_t>(v);           \
       return r;                                                 \
     },                                                          \
     TEXT}

// Operations that must reach the device under their own name once the module is initialised. The
// arguments have to be ones the module accepts, since the success pass expects a result of at
// least 0: the fixed playout buffer uses both ends of its range, 10 and 250, and the adaptive one
// passes 0. Sevens in the trace texts are the fake's numeric answers.
std::vector<Op> Ops() {
  return {
      CMD(SetPlayoutDeviceType, kDefaultCommunicationDevice), CMD(SetPlayoutDevice, 0),
      CMD(SetRecordingDeviceType, kDefaultDevice), CMD(SetRecordingDevice, 1), CMD(StartPlayout), CMD(StopPlayout),
      CMD(StartRecording), CMD(StopRecording), CMD(SetAGC, true), CMD(SetWaveOutVolume, 1, 2), CMD(InitSpeaker),
      CMD(InitMicrophone), CMD(SetSpeakerVolume, 5), CMD(SetMicrophoneVolume, 5), CMD(SetSpeakerMute, true),
      CMD(SetMicrophoneMute, true), CMD(SetMicrophoneBoost, true), CMD(EnableBuiltInAEC, true),
      CMD(SetRecordingSampleRate, 16000), CMD(SetPlayoutSampleRate, 16000), CMD(SetLoudspeakerStatus, true),
      CMD(ResetAudioDevice), CMD(InitPlayout), CMD(InitRecording),
      CMD(SetPlayoutBuffer, kFixedPlayoutBuffer, 10), CMD(SetPlayoutBuffer, kFixedPlayoutBuffer, 250),
      CMD(SetPlayoutBuffer, kAdaptivePlayoutBuffer, 0), CMD(SetStereoPlayout, true), CMD(SetStereoRecording, true),
      FLAG(PlayoutIsInitialized), FLAG(RecordingIsInitialized), FLAG(Playing), FLAG(Recording), FLAG(AGC),
      FLAG(BuiltInAECIsEnabled), FLAG(SpeakerIsInitialized), FLAG(MicrophoneIsInitialized),
      QUERY(PlayoutIsAvailable, bool, "output: available=1"), QUERY(RecordingIsAvailable, bool, "output: available=1"),
      QUERY(SpeakerIsAvailable, bool, "output: available=1"), QUERY(MicrophoneIsAvailable, bool, "output: available=1"),
      QUERY(SpeakerVolumeIsAvailable, bool, "output: available=1"),
      QUERY(MicrophoneVolumeIsAvailable, bool, "output: available=1"),
      QUERY(SpeakerMuteIsAvailable, bool, "output: available=1"),
      QUERY(MicrophoneMuteIsAvailable, bool, "output: available=1"),
      QUERY(MicrophoneBoostIsAvailable, bool, "output: available=1"),
      QUERY(StereoPlayoutIsAvailable, bool, "output: available=1"),
      QUERY(StereoRecordingIsAvailable, bool, "output: available=1"), QUERY(SpeakerMute, bool, "output: enabled=1"),
      QUERY(MicrophoneMute, bool, "output: enabled=1"), QUERY(MicrophoneBoost, bool, "output: enabled=1"),
      QUERY(StereoPlayout, bool, "output: enabled=1"), QUERY(StereoRecording, bool, "output: enabled=1"),
      QUERY(SpeakerVolume, uint32_t, "output: volume=7"), QUERY(MaxSpeakerVolume, uint32_t, "output: maxVolume=7"),
      QUERY(MinSpeakerVolume, uint32_t, "output: minVolume=7"),
      QUERY(MinMicrophoneVolume, uint32_t, "output: minVolume=7"),
      QUERY(SpeakerVolumeStepSize, uint16_t, "output: stepSize=7"),
      QUERY(MicrophoneVolumeStepSize, uint16_t, "output: stepSize=7"), QUERY(CPULoad, uint16_t, "output: load=7"),
      QUERY(MicrophoneVolume, uint32_t, "output: volume=7"),
      QUERY(MaxMicrophoneVolume, uint32_t, "output: maxVolume=7"), QUERY(PlayoutDelay, uint16_t, "output: delayMS=7"),
      QUERY(RecordingDelay, uint16_t, "output: delayMS=7"),
      QUERY(GetLoudspeakerStatus, bool, nullptr),
      Op{"WaveOutVolume", "WaveOutVolume",
         [](AudioDeviceModule* m, int64_t& out) -> int64_t {
           // Both channels must agree. Two sevens give 7 and two untouched values give 42, while a
           // mismatch gives -2, which matches neither expectation.
           uint16_t l = 42, r = 42;
           int64_t res = m->WaveOutVolume(l, r);
           out = l == r ? l : -2;
           return res;
         },
         "outputs: volumeLeft=7, volumeRight=7"},
      Op{"PlayoutBuffer", "PlayoutBuffer",
         [](AudioDeviceModule* m, int64_t& out) -> int64_t {
           // Starts in the mode the fake does not answer with, so a copied mode shows. Out stays
           // 42 only if mode and size are both untouched; once the mode has changed, the size is
           // checked by the trace text, not by out.
           PlayoutBufferMode t = kFixedPlayoutBuffer;
           uint16_t s = 42;
           int64_t res = m->PlayoutBuffer(t, s);
           out = t == kFixedPlayoutBuffer ? s : 7;  // the fake answers adaptive, 7
           return res;
         },
         "output: type=1, sizeMS=7"},
      Op{"PlayoutDevices", "PlayoutDevices",
         [](AudioDeviceModule* m, int64_t&) -> int64_t { return m->PlayoutDevices(); }, nullptr},
      Op{"RecordingDevices", "RecordingDevices",
         [](AudioDeviceModule* m, int64_t&) -> int64_t { return m->RecordingDevices(); }, nullptr},
      Op{"PlayoutDeviceName", "PlayoutDeviceName",
         [](AudioDeviceModule* m, int64_t&) -> int64_t {
           // The buffers' contents are not passed back through out; the expected trace text is
           // what checks the name.
           char n[128] = "x", g[128] = "x";
           return m->PlayoutDeviceName(0, n, g);
         },
         "output: name=dev"},
      Op{"RecordingDeviceName", "RecordingDeviceName",
         [](AudioDeviceModule* m, int64_t&) -> int64_t {
           char n[128] = "x", g[128] = "x";
           return m->RecordingDeviceName(0, n, g);
         },
         "output: guid={g}"},
  };
}

// Operations on the module's own state that have no device operation.
std::vector<Op> BufferOps() {
  // Used only by the test that runs before Init(), where each entry must return -1. Neither the
  // trace text nor the device operation is looked at there.
  return {
      Op{"SetRecordingChannel", "StereoRecording",
         [](AudioDeviceModule* m, int64_t&) -> int64_t { return m->SetRecordingChannel(kLeftChannel); }, nullptr},
      Op{"RecordingChannel", "",
         [](AudioDeviceModule* m, int64_t& out) -> int64_t {
           // Starting from the right channel makes a write of any other channel visible; an
           // unchanged value is mapped to the common 42.
           StereoChannelSelect c = kRightChannel;
           int64_t r = m->RecordingChannel(c);
           out = c == kRightChannel ? 42 : c;
           return r;
         },
         nullptr},
      Op{"StartRawOutputFileRecording", "",
         [](AudioDeviceModule* m, int64_t&) -> int64_t { return m->StartRawOutputFileRecording("/dev/null"); },
         nullptr},
      Op{"StopRawOutputFileRecording", "",
         [](AudioDeviceModule* m, int64_t&) -> int64_t { return m->StopRawOutputFileRecording(); }, nullptr},
      Op{"StartRawInputFileRecording", "",
         [](AudioDeviceModule* m, int64_t&) -> int64_t { return m->StartRawInputFileRecording("/dev/null"); }, nullptr},
      Op{"StopRawInputFileRecording", "",
         [](AudioDeviceModule* m, int64_t&) -> int64_t { return m->StopRawInputFileRecording(); }, nullptr},
      Op{"RecordingSampleRate", "",
         [](AudioDeviceModule* m, int64_t& out) -> int64_t {
           // No mapping is needed here: 42 is the starting value itself, so it comes back as it is
           // when the call fails.
           uint32_t v = 42;
           int64_t r = m->RecordingSampleRate(v);
           out = v;
           return r;
         },
         nullptr},
      Op{"PlayoutSampleRate", "",
         [](AudioDeviceModule* m, int64_t& out) -> int64_t {
           uint32_t v = 42;
           int64_t r = m->PlayoutSampleRate(v);
           out = v;
           return r;
         },
         nullptr},
  };
}

TEST(AudioDeviceModule, BeforeInitEveryOperationFailsWithoutReachingTheDevice) {
  ModuleFixture f;
  std::vector<Op> all = Ops();
  for (const Op& op : BufferOps()) all.push_back(op);
  for (const Op& op : all) {
    SCOPED_TRACE(op.name);
    // Cleared for each operation, so a call found below belongs to the operation named in the
    // scoped trace.
    f.device->calls.clear();
    int64_t out = 42;
    int64_t r = op.call(f.adm, out);
    const std::string n = op.name;
    // Operations returning bool answer 0 before Init(), the others -1. The short names are
    // compared whole, so SetAGC is not mistaken for AGC, nor StartRecording for Recording. A new
    // FLAG entry has to be matched by this test as well.
    const bool isFlag = n.find("Initialized") != std::string::npos || n == "Playing" || n == "Recording" ||
                        n == "AGC" || n == "BuiltInAECIsEnabled";
    EXPECT_EQ(r, isFlag ? 0 : -1);
    EXPECT_EQ(out, 42);
    // The streamed front() is evaluated only when the expectation fails, which means the list has
    // at least one element.
    EXPECT_TRUE(f.device->calls.empty()) << f.device->calls.front();
  }
}

// Each operation runs twice on the same initialised module: first with a device that succeeds,
// then with one that fails. Both times the device must be reached, but only success may change an
// out-parameter.
TEST(AudioDeviceModule, AfterInitValuesAreCopiedAndTracedAndFailuresLeaveOutputsAlone) {
  ModuleFixture f;
  ASSERT_EQ(f.adm->Init(), 0);
  EXPECT_EQ(f.utilityInits, 1);
  for (const Op& op : Ops()) {
    SCOPED_TRACE(op.name);
    {
      // A fresh capture for each operation keeps the expected count at exactly 1, although several
      // operations share the same text.
      ScopedTraceCapture trace;
      const std::string n = op.name;
      // These refuse while the device's side is initialised; the flag says no.
      const bool needsIdle = n == "SetStereoPlayout" || n == "SetStereoRecording" || n == "SetPlayoutBuffer";
      f.device->result = 0;
      // The fake gives this one answer to its yes/no questions, so the three setters need it false
      // to get past the module's check, while the rest run with it true.
      f.device->flag = !needsIdle;
      f.device->calls.clear();
      int64_t out = 42;
      int64_t r = op.call(f.adm, out);
      EXPECT_TRUE(f.device->Called(op.deviceOp));
      // Not compared with 0, because a flag that says yes returns 1.
      EXPECT_GE(r, 0);
      // Picks the expected value by name: 1 for bool outputs, 7 for numeric ones. Setters such as
      // SetSpeakerMute match too, but their out stays 42 and is not compared.
      const bool boolOut = n.find("Available") != std::string::npos || n.find("Mute") != std::string::npos ||
                           n.find("Boost") != std::string::npos || n.find("Stereo") != std::string::npos ||
                           n == "GetLoudspeakerStatus";
      if (out != 42) {
        EXPECT_EQ(out, boolOut ? 1 : 7);
      }
      if (op.trace) {
        EXPECT_EQ(trace.Count(op.trace), 1);
      }
    }
    {
      // Failure pass: commands and queries return -1 and flags return 0, hence the check for at
      // most 0. The out value must come through as 42 even though the device was asked.
      f.device->result = -1;
      f.device->flag = false;
      f.device->calls.clear();
      int64_t out = 42;
      int64_t r = op.call(f.adm, out);
      EXPECT_TRUE(f.device->Called(op.deviceOp));
      EXPECT_LE(r, 0);
      EXPECT_EQ(out, 42);
    }
  }
}

// Walks one module through its states. A failed Init() leaves it uninitialised and a failed
// Terminate() leaves it initialised, so either can be tried again; the steps depend on the state
// the previous ones left.
TEST(AudioDeviceModule, InitTerminateAndTheLayer) {
  ModuleFixture f;
  ScopedTraceCapture trace;
  AudioLayer layer = kDummyAudio;
  ASSERT_EQ(f.adm->ActiveAudioLayer(layer), 0);  // no initialisation needed
  EXPECT_EQ(layer, kWindowsCoreAudio);
  EXPECT_EQ(trace.Count("output: kWindowsCoreAudio"), 1);
  EXPECT_EQ(f.adm->Terminate(), 0);  // not initialised: nothing to do
  EXPECT_FALSE(f.device->Called("Terminate"));
  f.device->result = -1;
  EXPECT_EQ(f.adm->Init(), -1);
  EXPECT_FALSE(f.adm->Initialized());
  // The utility was initialised even though the device's Init() failed.
  EXPECT_EQ(f.utilityInits, 1);
  f.device->result = 0;
  ASSERT_EQ(f.adm->Init(), 0);
  // With the record emptied, the next lines show that a repeated Init() succeeds without touching
  // the device.
  f.device->calls.clear();
  EXPECT_EQ(f.adm->Init(), 0);
  EXPECT_TRUE(f.device->calls.empty());
  f.device->result = -1;
  EXPECT_EQ(f.adm->Terminate(), -1);
  EXPECT_TRUE(f.adm->Initialized());
  f.device->result = 0;
  EXPECT_EQ(f.adm->Terminate(), 0);
  EXPECT_FALSE(f.adm->Initialized());
  // After a successful Terminate() operations are refused again, as before the first Init().
  EXPECT_EQ(f.adm->StartPlayout(), -1);

  // Sample rates come from the buffer the device set up.
  ASSERT_EQ(f.adm->Init(), 0);
  // Buffer() is reached through the implementation class, hence the cast. Writing the rate there,
  // and not in the fake device, shows where PlayoutSampleRate() reads it from.
  static_cast<AudioDeviceModuleImpl*>(f.adm)->Buffer().SetPlayoutSampleRate(44100);
  uint32_t rate = 0;
  ASSERT_EQ(f.adm->PlayoutSampleRate(rate), 0);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(trace.Count("output: samplesPerSec=44100"), 1);
  // The module is initialised at this point, so the refusal comes from the null file name.
  EXPECT_EQ(f.adm->StartRawInputFileRecording(nullptr), -1);
}

// A fixed size must lie within 10 to 250, both ends included: 9 and 251 are refused with a trace
// before the device is called, 10 and 250 get through. The adaptive mode passes with size 0, so
// the range does not apply to it.
TEST(AudioDeviceModule, FixedPlayoutBufferSizeIsChecked) {
  ModuleFixture f;
  ASSERT_EQ(f.adm->Init(), 0);
  f.device->flag = false;  // playout not initialised
  struct Case {
    PlayoutBufferMode mode;
    uint16_t size;
    bool reaches;
  } cases[] = {{kFixedPlayoutBuffer, 9, false},
               {kFixedPlayoutBuffer, 251, false},
               {kFixedPlayoutBuffer, 10, true},
               {kFixedPlayoutBuffer, 250, true},
               {kAdaptivePlayoutBuffer, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ScopedTraceCapture trace;
    f.device->calls.clear();
    int32_t r = f.adm->SetPlayoutBuffer(c.mode, c.size);
    EXPECT_EQ(f.device->Called("SetPlayoutBuffer"), c.reaches);
    EXPECT_EQ(r, c.reaches ? 0 : -1);
    EXPECT_EQ(trace.Count("size parameter is out of range"), c.reaches ? 0 : 1);
  }
  // Now playout counts as initialised. Size 20 is within the range, so the refusal comes from that
  // state alone.
  f.device->flag = true;
  f.device->calls.clear();
  EXPECT_EQ(f.adm->SetPlayoutBuffer(kFixedPlayoutBuffer, 20), -1);
  EXPECT_FALSE(f.device->Called("SetPlayoutBuffer"));
}

TEST(AudioDeviceModule, NullDeviceNameSetsLastError) {
  ModuleFixture f;
  ASSERT_EQ(f.adm->Init(), 0);
  EXPECT_EQ(f.adm->LastError(), 0);
  // A null name is an error and sets the last error to 1. A null guid is allowed: the call below
  // succeeds and just leaves out the guid trace.
  EXPECT_EQ(f.adm->PlayoutDeviceName(0, nullptr, nullptr), -1);
  EXPECT_EQ(f.adm->LastError(), 1);
  ScopedTraceCapture trace;
  char name[128] = {};
  EXPECT_EQ(f.adm->RecordingDeviceName(0, name, nullptr), 0);
  EXPECT_EQ(trace.Count("output: name=dev"), 1);
  EXPECT_EQ(trace.Count("output: guid="), 0);
}

// The module's buffer follows the setting only when the setter succeeds. Stereo gives 2 channels;
// the later switch to mono is refused because recording is initialised, and the count must still
// be 2.
TEST(AudioDeviceModule, StereoRecordingAfterInitRecordingLeavesTheBufferAlone) {
  ModuleFixture f;
  ASSERT_EQ(f.adm->Init(), 0);
  auto& buffer = static_cast<AudioDeviceModuleImpl*>(f.adm)->Buffer();
  f.device->flag = false;
  ASSERT_EQ(f.adm->SetStereoRecording(true), 0);
  EXPECT_EQ(buffer.RecordingChannels(), 2);
  f.device->flag = true;  // recording initialised
  ScopedTraceCapture trace;
  EXPECT_EQ(f.adm->SetStereoRecording(false), -1);
  EXPECT_EQ(trace.Count("recording in stereo is not supported"), 1);
  EXPECT_EQ(buffer.RecordingChannels(), 2);
}

using testing::RecordingObserver;

TEST(AudioDeviceModule, ProcessReportsAndClearsTheFourFlagsInOrder) {
  // Declared before the fixture so that the module is created, used and released under virtual
  // time.
  plat::testing::VirtualClock clock;
  ModuleFixture f;
  RecordingObserver observer;
  f.adm->RegisterEventObserver(&observer);
  f.device->flag = true;
  clock.Advance(1500);
  // The interval is 1000 ms, so after 1500 ms the call is 500 ms overdue and the answer is 1000 -
  // 1500 = -500.
  EXPECT_EQ(f.adm->TimeUntilNextProcess(), -500);
  ScopedTraceCapture trace;
  // Works without Init(). Playout is handled before recording and the warning before the error; in
  // the observer's events 1 stands for playout and 0 for recording.
  EXPECT_EQ(f.adm->Process(), 0);
  EXPECT_EQ(observer.events,
            (std::vector<std::string>{"warning1", "error1", "warning0", "error0"}));
  std::vector<std::string> flagCalls;
  for (const auto& c : f.device->calls)
    if (c.find("Warning") != std::string::npos || c.find("Error") != std::string::npos) flagCalls.push_back(c);
  // Each query is followed at once by its own clear, before the next flag is read.
  EXPECT_EQ(flagCalls, (std::vector<std::string>{"PlayoutWarning", "ClearPlayoutWarning", "PlayoutError",
                                                 "ClearPlayoutError", "RecordingWarning", "ClearRecordingWarning",
                                                 "RecordingError", "ClearRecordingError"}));
  EXPECT_EQ(trace.Count("=> OnWarningIsReported(kPlayoutWarning)"), 1);
  EXPECT_EQ(trace.Count("=> OnErrorIsReported(kRecordingError)"), 1);
  // Process() starts a new interval, so the full 1000 ms remain; 1200 ms later that has become
  // -200.
  EXPECT_EQ(f.adm->TimeUntilNextProcess(), 1000);
  clock.Advance(1200);
  EXPECT_EQ(f.adm->TimeUntilNextProcess(), -200);

  // Without an observer the flags are cleared silently.
  f.adm->RegisterEventObserver(nullptr);
  // The observer is destroyed before the fixture, so unregistering it also means the module holds
  // no pointer to it when it is released.
  f.device->calls.clear();
  trace.Clear();
  f.adm->Process();
  EXPECT_TRUE(f.device->Called("ClearPlayoutError"));
  EXPECT_EQ(trace.Count("OnErrorIsReported"), 0);
}

TEST(AudioDeviceModule, LastReleaseStopsStreamsAndTerminatesFirst) {
  auto* device = new RecordingDevice;
  bool deleted = false;
  // The flag lives in the test because the device itself cannot be read after the last Release().
  device->deleted = &deleted;
  int inits = 0;
  AudioDeviceModule* adm =
      AudioDeviceModuleImpl::CreateWithDevice(1, kWindowsCoreAudio, device, new CountingUtility(&inits));
  EXPECT_EQ(adm->AddRef(), 1);
  EXPECT_EQ(adm->AddRef(), 2);
  ASSERT_EQ(adm->Init(), 0);
  // AddRef() and Release() return the new count. Going from 2 to 1 must keep the device alive;
  // going from 1 to 0 deletes it along with the module.
  EXPECT_EQ(adm->Release(), 1);
  EXPECT_FALSE(deleted);
  device->calls.clear();
  EXPECT_EQ(adm->Release(), 0);
  EXPECT_TRUE(deleted);
}

TEST(AudioDeviceModule, ReleaseOrderOfAShutdown) {
  // The order of calls on the way out, seen by a device that outlives the
  // module's view of it through its own record.
  struct Log {
    std::vector<std::string> calls;
  };
  // Static because a local class cannot use its function's automatic variables, and the destructor
  // below writes to it.
  static Log log;
  struct LoggingDevice : RecordingDevice {
    // Runs when the module deletes the device, after its last calls to it, so the copy holds the
    // complete shutdown sequence.
    ~LoggingDevice() override { log.calls = calls; }
  };
  auto* device = new LoggingDevice;
  int inits = 0;
  AudioDeviceModule* adm =
      AudioDeviceModuleImpl::CreateWithDevice(1, kWindowsCoreAudio, device, new CountingUtility(&inits));
  adm->AddRef();
  ASSERT_EQ(adm->Init(), 0);
  device->calls.clear();
  adm->Release();
  // For each stream the module asks whether it is running and then stops it, playout first.
  // Terminate comes after both.
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"Playing", "StopPlayout", "Recording", "StopRecording", "Terminate"}));
}

// The dummy layer can be created and initialised, but its operations fail: the device count is -1
// and a query leaves its output alone. The bool starts as true so that a write of false would
// show.
TEST(AudioDeviceFactory, DummyLayer) {
  ScopedTraceCapture trace;
  AudioDeviceModule* adm = AudioDeviceModuleImpl::Create(5, kDummyAudio);
  ASSERT_NE(adm, nullptr);
  adm->AddRef();
  EXPECT_EQ(trace.Count("Dummy Audio APIs will be utilized"), 1);
  EXPECT_EQ(adm->Init(), 0);
  EXPECT_TRUE(adm->Initialized());
  EXPECT_EQ(adm->PlayoutDevices(), -1);
  EXPECT_EQ(trace.Count("output: #playout devices=-1"), 1);
  AudioLayer layer = kDummyAudio;
  EXPECT_EQ(adm->ActiveAudioLayer(layer), -1);
  bool b = true;
  EXPECT_EQ(adm->SpeakerIsAvailable(b), -1);
  EXPECT_TRUE(b);
  EXPECT_EQ(adm->SetRecordingSampleRate(8000), -1);
  EXPECT_EQ(trace.Count("Set recording sample rate not supported on this platform"), 1);
  trace.Clear();
  adm->Process();
  EXPECT_EQ(trace.Count("OnErrorIsReported"), 0);
  EXPECT_EQ(trace.Count("OnWarningIsReported"), 0);
  EXPECT_EQ(adm->Release(), 0);
}

TEST(AudioDeviceFactory, WithoutCoreAudioTheWindowsLayersGetTheWaveDevice) {
  // No endpoint can be opened, so the Core Audio support test fails and the
  // Windows layers get the wave device; the others get nothing.
  plat::testing::ScopedAudioEndpoints eps("render:Speakers=null");
  // Looks up the id of the single endpoint declared above, so that declaration has to come first.
  plat::testing::ScopedFailInitialize fail(plat::audio::Endpoints(plat::audio::Flow::kRender, DEVICE_STATE_ACTIVE)[0].id,
                                           E_FAIL);
  struct Case {
    // A plain int, so that the table can also hold 4 and 99, which the module traces as INVALID.
    int layer;
    const char* name;
    bool wave;
  } cases[] = {{0, "output: kPlatformDefaultAudio", true}, {1, "output: kWindowsWaveAudio", true},
               {2, "output: kWindowsCoreAudio", true},     {3, "output: kLinuxAlsaAudio", false},
               {4, "output: INVALID", false},              {99, "output: INVALID", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layer);
    ScopedTraceCapture trace;
    AudioDeviceModule* adm = AudioDeviceModuleImpl::Create(1, static_cast<AudioLayer>(c.layer));
    EXPECT_EQ(trace.Count(c.name), 1);
    // The support test is made for layers 0 and 2 only. Layer 1 asks for the wave device directly
    // and gets it without that message.
    EXPECT_EQ(trace.Count("Core Audio is *not* supported"), c.layer == 0 || c.layer == 2 ? 1 : 0);
    if (c.wave) {
      ASSERT_NE(adm, nullptr);
      adm->AddRef();
      AudioLayer active = kDummyAudio;
      EXPECT_EQ(adm->ActiveAudioLayer(active), 0);
      EXPECT_EQ(active, kWindowsWaveAudio);
      EXPECT_EQ(adm->Release(), 0);
      continue;
    }
    // No module exists here, so there is nothing to release.
    EXPECT_EQ(adm, nullptr);
    EXPECT_EQ(trace.Count("unable to create the platform specific audio device implementation"), 1);
    // Starts as false, so a missing line fails the check as well as one traced at a lower level.
    bool critical = false;
    for (const auto& l : trace.Lines())
      if (l.text.find("unable to create") != std::string::npos) critical = l.level == kTraceCritical;
    EXPECT_TRUE(critical);
  }
}

// The version picks the product name, and product type and suite refine it: 6.0 with type 3 gives
// Server 2008, 5.1 with suite 0x200 gives XP Home Edition. Version 10.0 yields no name, just the
// build. The texts are matched exactly, including the double spaces where a part is empty, and the
// version 5 lines have no 64-bit ending.
TEST(AudioDeviceUtility, OsLine) {
  struct Case {
    DWORD major, minor, build;
    BYTE product;
    WORD suite;
    const char* sp;
    const char* expected;
  } cases[] = {
      {10, 0, 19045, 1, 0x100, "", "Microsoft  (build 19045), 64-bit"},
      {6, 1, 7601, 1, 0x100, "Service Pack 1", "Microsoft Windows 7  Service Pack 1 (build 7601), 64-bit"},
      {6, 0, 6002, 3, 0, "", "Microsoft Windows Server 2008  (build 6002), 64-bit"},
      {5, 1, 2600, 1, 0x200, "Service Pack 3", "Microsoft Windows XP Home Edition Service Pack 3 (build 2600)"},
      {5, 0, 2195, 3, 0x80, "", "Microsoft Windows 2000 Datacenter Server (build 2195)"},
  };
  for (const Case& c : cases) {
    // Both overrides last for one iteration and must be in place before Init() traces the line.
    plat::testing::ScopedVersion version(c.major, c.minor, c.build);
    plat::testing::ScopedVersionDetails details(c.product, c.suite, 0, c.sp);
    ScopedTraceCapture trace;
    AudioDeviceUtilityWindows utility(7);
    EXPECT_EQ(utility.Init(), 0);
    EXPECT_EQ(trace.Count(std::string("  OS info: ") + c.expected), 1) << c.expected;
  }
  // For version 4.0 Init() still succeeds but traces no OS line.
  plat::testing::ScopedVersion old(4, 0, 1381);
  ScopedTraceCapture trace;
  AudioDeviceUtilityWindows utility(7);
  EXPECT_EQ(utility.Init(), 0);
  EXPECT_EQ(trace.Count("OS info"), 0);
}

}  // namespace
}  // namespace vox
