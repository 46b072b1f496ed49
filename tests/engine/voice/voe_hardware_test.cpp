/*
 * Drives the hardware interface against a fake audio device and checks both the returned codes and
 * the state the device ends up in. Most tests share a fixture that takes the interface from an
 * engine not yet initialised; each test calls InitEngine when it needs the device. Faults are
 * switched on in the fake for one operation at a time and switched off again before the next step.
 * The system load test builds its own engine instead, because the sampler's input path is set
 * before that engine exists.
 */
#include "engine/voice/voe_hardware_impl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/voice/cpu_windows.h"
#include "engine/voice/trace_capture.h"
#include "testing/eventually.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using qorhs::testing::Eventually;

class VoEHardwareTest : public testing::VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    hardware = VoEHardware::GetInterface(engine);
    ASSERT_NE(hardware, nullptr);
  }
  void TearDown() override {
    // The interface goes back before the base fixture tears down the engine it came from. It is
    // null here if SetUp failed early.
    if (hardware) hardware->Release();
    VoiceEngineFixture::TearDown();
  }
  VoEHardware* hardware = nullptr;
};

TEST_F(VoEHardwareTest, DeviceOperationsNeedInit) {
  int32_t n = 0;
  bool flag = false;
  char name[128];
  const std::vector<std::function<int32_t()>> ops = {
      [&] { return hardware->GetNumOfRecordingDevices(n); },
      [&] { return hardware->GetNumOfPlayoutDevices(n); },
      [&] { return hardware->GetRecordingDeviceName(0, name, nullptr); },
      [&] { return hardware->GetPlayoutDeviceName(0, name, nullptr); },
      [&] { return hardware->GetRecordingDeviceStatus(flag); },
      [&] { return hardware->GetPlayoutDeviceStatus(flag); },
      [&] { return hardware->SetRecordingDevice(0); },
      [&] { return hardware->SetPlayoutDevice(0); },
      [&] { return hardware->GetCPULoad(n); },
      [&] { return hardware->GetSystemCPULoad(n); },
      [&] { return hardware->ResetAudioDevice(); },
      [&] { return hardware->AudioDeviceControl(1, 2, 3); },
      [&] { return hardware->SetLoudspeakerStatus(true); },
      [&] { return hardware->EnableBuiltInAEC(true); },
  };
  // The index is printed on a failure and gives the position of the refused call in the table
  // above.
  for (size_t i = 0; i < ops.size(); ++i) {
    EXPECT_EQ(ops[i](), -1) << i;
    EXPECT_EQ(base->LastError(), VE_NOT_INITED) << i;
  }
  // This call returns a bool and has no -1 to give, so before Init the refusal shows only in the
  // last error.
  EXPECT_FALSE(hardware->BuiltInAECIsEnabled());
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  // This call is kept out of the table because it answers "not supported" even before Init, where
  // the others answer "not initialised".
  EXPECT_EQ(hardware->GetLoudspeakerStatus(flag), -1);
  EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
}

TEST_F(VoEHardwareTest, TheAudioLayerIsChosenBeforeInitAndReadFromTheDeviceAfter) {
  struct Case {
    // A value outside 0..4 is accepted with return code 0 but stored as 0, so setting 7 reads back
    // as 0 while 3 reads back as 3. The last case puts the layer back to 0 after 4.
    int32_t set, stored;
  } cases[] = {{7, 0}, {-1, 0}, {5, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {0, 0}};
  for (const Case& k : cases) {
    ASSERT_EQ(hardware->SetAudioDeviceLayer(k.set), 0) << k.set;
    int32_t layer = -5;
    ASSERT_EQ(hardware->GetAudioDeviceLayer(layer), 0);
    EXPECT_EQ(layer, k.stored) << k.set;
    EXPECT_EQ(static_cast<int32_t>(Impl().audio_device_layer()), k.stored);
  }
  InitEngine();
  EXPECT_EQ(hardware->SetAudioDeviceLayer(2), -1);
  EXPECT_EQ(base->LastError(), VE_ALREADY_INITED);
  // The stored layer is 0 from the last case, so the 3 read below can only come from the device.
  device->SetActiveLayer(kLinuxAlsaAudio);
  int32_t layer = -5;
  ASSERT_EQ(hardware->GetAudioDeviceLayer(layer), 0);
  EXPECT_EQ(layer, 3);
  // A layer outside 0..4 is reported as an error and leaves the output.
  device->SetActiveLayer(kDummyAudio);
  layer = -5;
  // The call returns 0 even though it reports an error. Only the last error and the untouched -5
  // show that no layer was delivered.
  ASSERT_EQ(hardware->GetAudioDeviceLayer(layer), 0);
  EXPECT_EQ(layer, -5);
  EXPECT_EQ(base->LastError(), VE_AUDIO_DEVICE_LAYER_ERROR);
}

TEST_F(VoEHardwareTest, DevicesAreSelectedByTypeOrIndex) {
  InitEngine();
  struct Case {
    // The negative indexes -1 and -2 select a device type, while 0 and up select by position in
    // the device list.
    int32_t index, selection;
  } cases[] = {{-1, kDefaultCommunicationDevice}, {-2, kDefaultDevice}, {0, 0}};
  for (const Case& k : cases) {
    ASSERT_EQ(hardware->SetPlayoutDevice(k.index), 0) << k.index;
    EXPECT_EQ(device->PlayoutSelection(), k.selection);
    ASSERT_EQ(hardware->SetRecordingDevice(k.index, 1), 0) << k.index;
    EXPECT_EQ(device->RecordingSelection(), k.selection);
  }
  // The fake has a single playout device, so index 3 is out of range, and -3 is below the two type
  // values. Recording reports the same kind of mistake with a different code.
  EXPECT_EQ(hardware->SetPlayoutDevice(3), -1);
  EXPECT_EQ(base->LastError(), VE_SOUNDCARD_ERROR);
  EXPECT_EQ(hardware->SetPlayoutDevice(-3), -1);
  EXPECT_EQ(base->LastError(), VE_SOUNDCARD_ERROR);
  EXPECT_EQ(hardware->SetRecordingDevice(1), -1);
  EXPECT_EQ(base->LastError(), VE_AUDIO_DEVICE_MODULE_ERROR);
  // The refused calls did not reach the device: the selection is still the 0 from the last
  // accepted case.
  EXPECT_EQ(device->PlayoutSelection(), 0);
}

TEST_F(VoEHardwareTest, ChangingTheDeviceWhileItRunsRestoresIt) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->StartPlayout(0), 0);
  ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(0), 0);
  ASSERT_TRUE(device->Playing());
  ASSERT_TRUE(device->Recording());
  testing::ScopedTraceCapture trace;
  // The count is taken as a baseline because StartPlayout above has already started the device.
  // One more start afterwards means that the change stopped and restarted it exactly once.
  const int playoutStarts = device->Calls(testing::FakeAudioDevice::Op::kStartPlayout);
  ASSERT_EQ(hardware->SetPlayoutDevice(-2), 0);
  EXPECT_TRUE(device->Playing());
  EXPECT_EQ(device->Calls(testing::FakeAudioDevice::Op::kStartPlayout), playoutStarts + 1);
  EXPECT_EQ(trace.Count("SetPlayoutDevice() playout is now being restored..."), 1);
  ASSERT_EQ(hardware->SetRecordingDevice(-1), 0);
  EXPECT_TRUE(device->Recording());
  EXPECT_EQ(trace.Count("SetRecordingDevice() recording is now being restored..."), 1);
  // The fake cannot choose a recording side: a warning, and on.
  EXPECT_EQ(trace.Count("SetRecordingChannel() unable to set the recording channel"), 1);
  // A failed restart is reported.
  device->Fail(testing::FakeAudioDevice::Op::kStartPlayout);
  // The restart comes last, after the new device is selected. This call fails, yet index 0 stays
  // chosen, which the selection check further down depends on.
  EXPECT_EQ(hardware->SetPlayoutDevice(0), -1);
  EXPECT_EQ(trace.Count("SetPlayoutDevice() failed to start playout"), 1);
  device->Fail(testing::FakeAudioDevice::Op::kStartPlayout, false);
  // The failed restart left playout stopped. It is started again directly on the device so that
  // the next change has something to stop and can meet the stop fault.
  ASSERT_EQ(device->InitPlayout(), 0);
  ASSERT_EQ(device->StartPlayout(), 0);
  // A device that will not stop is left as it is.
  device->Fail(testing::FakeAudioDevice::Op::kStopPlayout);
  EXPECT_EQ(hardware->SetPlayoutDevice(-1), -1);
  EXPECT_EQ(base->LastError(), VE_AUDIO_DEVICE_MODULE_ERROR);
  // The stop comes before the selection, so a failed stop changes nothing. The 0 is from the
  // previous call, whose restart failed; the refused -1 would have shown the communication device.
  EXPECT_EQ(device->PlayoutSelection(), 0);
  device->Fail(testing::FakeAudioDevice::Op::kStopPlayout, false);
  device->Fail(testing::FakeAudioDevice::Op::kStopRecording);
  EXPECT_EQ(hardware->SetRecordingDevice(-2), -1);
  EXPECT_EQ(base->LastError(), VE_AUDIO_DEVICE_MODULE_ERROR);
  // Recording has been running since the change to -1 above, and that choice is still in place
  // because the refused -2 was never applied.
  EXPECT_EQ(device->RecordingSelection(), kDefaultCommunicationDevice);
  device->Fail(testing::FakeAudioDevice::Op::kStopRecording, false);
}

TEST_F(VoEHardwareTest, DeviceNamesAndCounts) {
  InitEngine();
  int32_t n = 0;
  ASSERT_EQ(hardware->GetNumOfPlayoutDevices(n), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(hardware->GetNumOfRecordingDevices(n), 0);
  EXPECT_EQ(n, 1);
  char name[128];
  char guid[128];
  ASSERT_EQ(hardware->GetPlayoutDeviceName(0, name, guid), 0);
  EXPECT_STREQ(name, "Fake Speaker");
  EXPECT_STREQ(guid, "{fake-speaker}");
  // The guid buffer is optional and may be null. The name buffer is not, as the null name below is
  // refused as an invalid argument.
  ASSERT_EQ(hardware->GetRecordingDeviceName(0, name, nullptr), 0);
  EXPECT_STREQ(name, "Fake Microphone");
  EXPECT_EQ(hardware->GetPlayoutDeviceName(0, nullptr, guid), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  // With one recording device the only valid index is 0, so 1 is just past the end. The error
  // differs from that for a null buffer.
  EXPECT_EQ(hardware->GetRecordingDeviceName(1, name, guid), -1);
  EXPECT_EQ(base->LastError(), VE_CANNOT_GET_DEVICE_NAME);
  EXPECT_EQ(hardware->GetRecordingDeviceName(-1, name, guid), -1);
  EXPECT_EQ(base->LastError(), VE_CANNOT_GET_DEVICE_NAME);
  bool available = false;
  ASSERT_EQ(hardware->GetPlayoutDeviceStatus(available), 0);
  EXPECT_TRUE(available);
  ASSERT_EQ(hardware->GetRecordingDeviceStatus(available), 0);
  EXPECT_TRUE(available);
}

TEST_F(VoEHardwareTest, UnsupportedOperationsAreRefused) {
  InitEngine();
  bool flag = false;
  EXPECT_EQ(hardware->ResetAudioDevice(), -1);
  EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
  EXPECT_EQ(hardware->AudioDeviceControl(1, 2, 3), -1);
  EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
  EXPECT_EQ(hardware->SetLoudspeakerStatus(true), -1);
  EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
  EXPECT_EQ(hardware->GetLoudspeakerStatus(flag), -1);
  EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
  // The module's own answers.
  EXPECT_EQ(hardware->EnableBuiltInAEC(true), -1);
  EXPECT_FALSE(hardware->BuiltInAECIsEnabled());
}

TEST_F(VoEHardwareTest, DeviceLoadIsTheModulesFigure) {
  InitEngine();
  device->SetCpuLoad(37);
  int32_t load = 0;
  ASSERT_EQ(hardware->GetCPULoad(load), 0);
  EXPECT_EQ(load, 37);
}

// The system load is that of the engine's processor-load sampler, which
// reads a counter file given here.
class VoEHardwareLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into the X characters, so this must be a writable array and
    // not a pointer to a literal. It returns that same array, which dir_ copies before it goes out
    // of scope.
    char tmpl[] = "/tmp/qorhs-voe-cpu-XXXXXX";
    const char* p = mkdtemp(tmpl);
    ASSERT_NE(p, nullptr);
    dir_ = p;
    path_ = dir_ + "/stat";
    CpuWindows::SetStatPath(path_);
  }
  void TearDown() override {
    // The path is set on the class and not on one engine, so it outlasts the test. It is replaced
    // before the directory it points into is removed.
    CpuWindows::SetStatPath("");
    // With an error_code, remove_all reports a failure there instead of throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
  std::string path_;
};

TEST_F(VoEHardwareLoadTest, SystemLoadIsRefusedUntilTheSamplerHasReadTheCounters) {
  // A pipe holds the sampler's first read until the test writes.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  VoiceEngine* engine = VoiceEngine::Create();
  ASSERT_NE(engine, nullptr);
  VoEBase* base = VoEBase::GetInterface(engine);
  VoEHardware* hardware = VoEHardware::GetInterface(engine);
  testing::FakeAudioDevice* device = new testing::FakeAudioDevice();
  ASSERT_EQ(base->Init(device), 0);
  // The 55 is a marker: it must survive the refused call, which shows that the output is written
  // only on success.
  int32_t load = 55;
  EXPECT_EQ(hardware->GetSystemCPULoad(load), -1);
  EXPECT_EQ(base->LastError(), VE_CPU_INFO_ERROR);
  EXPECT_EQ(load, 55);
  {
    // Opening a pipe for writing waits until the sampler has it open for reading. The block closes
    // the stream at its end, which flushes the text and gives the reader its end of file.
    std::ofstream fifo(path_);
    fifo << "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n";
  }
  // The sampler takes in the counters on its own time, so the call is repeated until it succeeds.
  EXPECT_TRUE(Eventually([&] { return hardware->GetSystemCPULoad(load) == 0; }));
  EXPECT_EQ(load, 0);  // one sample: no load measured yet
  hardware->Release();
  base->Release();
  VoiceEngine::Delete(engine);
  // The test drops its own reference last, after the engine that was initialised with this device
  // has been deleted.
  device->Release();
}

}  // namespace
}  // namespace vox
