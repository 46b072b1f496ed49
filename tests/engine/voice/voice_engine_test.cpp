/*
 * Drives the voice engine through its VoEBase interface on a fake audio device and checks return
 * codes, LastError, trace lines and reference counts. The lifecycle tests build and delete their
 * own engines, while the others take one from the fixture, whose aliases only give the suites
 * separate names. The usual order is Init, CreateChannel, a send destination where sending is
 * wanted, then the start calls. Audio then moves when a test steps the device, hands a block
 * straight to its transport, or, in the last test, lets the device run on its own thread.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <plat/testing/clock.h>

#include <atomic>
#include <thread>

#include "engine/voice/audio_processing.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine.h"
#include "tests/engine/voice/trace_capture.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using testing::FakeAudioDevice;
using testing::RecordingObserver;
using testing::ScopedTraceCapture;
using testing::VoiceEngineFixture;

// The engine resets the trace filter when it is built; this puts every level
// back on so that tests see all lines.
void AllTraceLevels() { Trace::SetLevelFilter(kTraceAll); }

// With no interface taken, the creator's reference is the only one, so Delete destroys the engine
// during the call and also nulls the caller's pointer.
TEST(VoiceEngineLifecycle, DeleteWithoutInterfacesDeletesAtOnce) {
  ScopedTraceCapture capture;
  VoiceEngine* engine = VoiceEngine::Create();
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(VoiceEngine::Delete(engine));
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(capture.Count("VoiceEngineImpl self deleting"), 1);
  EXPECT_EQ(capture.Count("did not release the very last reference"), 0);
}

TEST(VoiceEngineLifecycle, InterfaceHeldPastDeleteKeepsTheEngine) {
  ScopedTraceCapture capture;
  VoiceEngine* engine = VoiceEngine::Create();
  VoEBase* base = VoEBase::GetInterface(engine);
  ASSERT_NE(base, nullptr);
  // Delete succeeds and nulls the pointer even though the object lives on: it gives up the
  // creator's reference, and the one held by base remains.
  EXPECT_TRUE(VoiceEngine::Delete(engine));
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(capture.Count("VoiceEngine::Delete did not release the very last reference.  1 references remain."), 1);
  EXPECT_EQ(capture.Count("VoiceEngineImpl self deleting"), 0);
  // The engine still answers through the interface.
  EXPECT_EQ(base->MaxNumOfChannels(), 32);
  // This drops the last reference, so the engine destroys itself inside Release and base must not
  // be used afterwards.
  EXPECT_EQ(base->Release(), 0);
  EXPECT_EQ(capture.Count("VoiceEngineImpl self deleting"), 1);
}

TEST(VoiceEngineLifecycle, NullEngine) {
  VoiceEngine* engine = nullptr;
  EXPECT_FALSE(VoiceEngine::Delete(engine));
  EXPECT_EQ(VoEBase::GetInterface(nullptr), nullptr);
}

TEST(VoiceEngineLifecycle, InterfacesCountReferences) {
  VoiceEngine* engine = VoiceEngine::Create();
  VoEBase* a = VoEBase::GetInterface(engine);
  VoEBase* b = VoEBase::GetInterface(engine);
  // Both calls return the same object, yet each adds a reference that needs its own Release. The
  // count goes 1 for the creator, 2 and 3 for the interfaces, then 2, 1 and 0 as they are given
  // up.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->Release(), 2);  // the creator's and b's
  EXPECT_TRUE(VoiceEngine::Delete(engine));
  EXPECT_EQ(b->Release(), 0);
}

// The text of the id column of an API line of the given instance.
std::string ApiIdColumn(int32_t instance) {
  char column[32];
  // Both numbers are padded to five places, so instance 1 gives "VOICE:    1    99;". The 99
  // stands in the channel place of calls that concern no single channel.
  std::snprintf(column, sizeof(column), "VOICE:%5d %5d;", instance, 99);
  return column;
}

TEST(VoiceEngineLifecycle, TwoEnginesTraceWithConsecutiveInstanceIds) {
  ScopedTraceCapture capture;
  VoiceEngine* first = VoiceEngine::Create();
  VoiceEngine* second = VoiceEngine::Create();
  const int32_t id1 = static_cast<VoiceEngineImpl*>(first)->instance_id();
  const int32_t id2 = static_cast<VoiceEngineImpl*>(second)->instance_id();
  EXPECT_EQ(id2, id1 + 1);
  // Only a lower bound, because engines created by earlier tests in the same process may already
  // have used up numbers.
  EXPECT_GE(id1, 1);
  VoEBase* base1 = VoEBase::GetInterface(first);
  VoEBase* base2 = VoEBase::GetInterface(second);
  // Drops the lines traced while the engines were built, so that the search below starts with the
  // two LastError calls.
  capture.Clear();
  base1->LastError();
  base2->LastError();
  // Only the API lines: the engines' load samplers trace from their own
  // threads meanwhile.
  std::vector<testing::CapturedLine> lines;
  for (const auto& line : capture.Lines())
    if (line.text.find("LastError()") != std::string::npos) lines.push_back(line);
  // The calls were made in order, so the first matching line belongs to the first engine and the
  // last one to the second.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].text.find(ApiIdColumn(id1)), std::string::npos) << lines[0].text;
  EXPECT_NE(lines.back().text.find(ApiIdColumn(id2)), std::string::npos) << lines.back().text;
  base1->Release();
  base2->Release();
  VoiceEngine::Delete(first);
  VoiceEngine::Delete(second);
}

TEST(VoiceEngineLifecycle, SetTraceFilterFromZeroTracesOnceWithIdMinusOne) {
  ScopedTraceCapture capture;
  // Tracing must be off beforehand, since this case is about the call that switches it on.
  Trace::SetLevelFilter(0);
  ASSERT_EQ(VoiceEngine::SetTraceFilter(0xFFFF), 0);
  EXPECT_EQ(capture.Count("SetTraceFilter(filter=0xffff)"), 1);
  // The call is static and has no engine, hence -1 in place of an instance and channel. It is
  // padded to 11 places, the same width as the two numbers and the space between them.
  EXPECT_EQ(capture.Count("VOICE:         -1;"), 1);
}

TEST(VoiceEngineLifecycle, SetTraceFilterWhileOnTracesTwice) {
  ScopedTraceCapture capture(kTraceAll);
  ASSERT_EQ(VoiceEngine::SetTraceFilter(kTraceAll), 0);
  EXPECT_EQ(capture.Count("SetTraceFilter(filter=0xffff)"), 1);
}

using VoiceEngineInit = VoiceEngineFixture;

TEST_F(VoiceEngineInit, ExternalDeviceHeldUntilTerminate) {
  ScopedTraceCapture capture;
  AllTraceLevels();
  EXPECT_EQ(device->References(), 1);
  ASSERT_EQ(base->Init(device), 0);
  EXPECT_EQ(capture.Count("An external ADM implementation will be used in VoiceEngine"), 1);
  EXPECT_EQ(device->References(), 2);
  EXPECT_TRUE(device->Initialized());
  // Casting through VoEBaseImpl picks the observer part of the engine object. With several base
  // classes that part can have another address than the object itself, so the pointers must be
  // compared as the same type.
  EXPECT_EQ(device->Observer(), static_cast<AudioDeviceObserver*>(static_cast<VoEBaseImpl*>(&Impl())));
  // A second Init changes nothing.
  EXPECT_EQ(base->Init(device), 0);
  // Still 2, one for the fixture and one for the engine: a repeated Init must not take another
  // reference, or Terminate would leave one behind.
  EXPECT_EQ(device->References(), 2);
  EXPECT_EQ(base->Terminate(), 0);
  EXPECT_EQ(device->References(), 1);
  EXPECT_FALSE(device->Initialized());
  EXPECT_EQ(device->Observer(), nullptr);
}

TEST_F(VoiceEngineInit, OwnDeviceModuleOfTheChosenLayer) {
  // The layer has to be chosen before Init, because Init without an argument builds the module
  // from it.
  Impl().set_audio_device_layer(kDummyAudio);
  ASSERT_EQ(base->Init(), 0);
  // The engine holds the module it made (its only reference) until Terminate.
  ASSERT_NE(Impl().audio_device(), nullptr);
  EXPECT_TRUE(Impl().audio_device()->Initialized());
  EXPECT_EQ(base->CreateChannel(), 0);
  EXPECT_EQ(base->Terminate(), 0);
  EXPECT_EQ(Impl().audio_device(), nullptr);
  EXPECT_EQ(base->Init(), 0);  // and again
}

TEST_F(VoiceEngineInit, SetsUpTheProcessingModule) {
  InitEngine();
  AudioProcessing* apm = Impl().audio_processing();
  ASSERT_NE(apm, nullptr);
  // These are the values Init leaves behind, before any channel exists or any audio has passed. A
  // change to the engine's defaults has to be matched here.
  EXPECT_EQ(apm->sample_rate_hz(), 8000);
  EXPECT_TRUE(apm->HighPassEnabled());
  EXPECT_FALSE(apm->EchoEnabled());
  EXPECT_FALSE(apm->NoiseEnabled());
  EXPECT_EQ(apm->NoiseLevel(), AudioProcessing::kModerate);
  EXPECT_EQ(apm->GainMode(), AudioProcessing::kAdaptiveAnalog);
  EXPECT_TRUE(apm->GainEnabled());
  EXPECT_EQ(apm->GainAnalogLevelMaximum(), 255);
  EXPECT_FALSE(apm->VoiceEnabled());
  EXPECT_TRUE(device->AGC());  // the device's own AGC follows the gain control
  base->Terminate();
  // Terminate takes the module away, so apm must not be used past this point.
  EXPECT_EQ(Impl().audio_processing(), nullptr);
}

TEST_F(VoiceEngineInit, FailedInitUndoesItsStepsAndCanBeRepeated) {
  // The device refuses its own Init, which makes the engine's Init fail after it has already taken
  // the device. The checks below show that the reference is given back and the engine counts as
  // not initialised.
  device->Fail(FakeAudioDevice::Op::kInit);
  EXPECT_EQ(base->Init(device), -1);
  EXPECT_EQ(base->LastError(), VE_AUDIO_DEVICE_MODULE_ERROR);
  EXPECT_EQ(device->References(), 1);  // released again
  EXPECT_EQ(Impl().audio_device(), nullptr);
  EXPECT_EQ(base->CreateChannel(), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  // The fault stays set until it is cleared, so without this line the second Init would fail as
  // well.
  device->Fail(FakeAudioDevice::Op::kInit, false);
  EXPECT_EQ(base->Init(device), 0);  // the process thread starts again
  EXPECT_EQ(base->CreateChannel(), 0);
}

TEST_F(VoiceEngineInit, DeviceErrorsAndWarningsReachTheObserver) {
  RecordingObserver observer;
  InitEngine();
  device->ReportError(kRecordingError);  // no observer yet: nothing
  ASSERT_EQ(base->RegisterVoiceEngineObserver(observer), 0);
  // Only one observer can be registered at a time, and even the same object is refused until it
  // has been de-registered.
  EXPECT_EQ(base->RegisterVoiceEngineObserver(observer), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_OPERATION);
  device->ReportError(kRecordingError);
  device->ReportError(kPlayoutError);
  device->ReportWarning(kRecordingWarning);
  device->ReportWarning(kPlayoutWarning);
  // Device notices concern no channel, so each carries -1. The order follows the four reports
  // above: recording error, playout error, recording warning, playout warning.
  const std::vector<std::pair<int32_t, int32_t>> expected = {{-1, 10020}, {-1, 10019}, {-1, 8099}, {-1, 8098}};
  EXPECT_EQ(observer.notices, expected);
  EXPECT_EQ(base->DeRegisterVoiceEngineObserver(), 0);
  device->ReportError(kPlayoutError);
  EXPECT_EQ(observer.notices.size(), 4u);
  // A second de-registration warns and still succeeds.
  EXPECT_EQ(base->DeRegisterVoiceEngineObserver(), 0);
  // LastError is set although the call returned 0, so a caller has to look at the return value
  // first to tell a warning from a failure.
  EXPECT_EQ(base->LastError(), VE_INVALID_OPERATION);
}

TEST_F(VoiceEngineInit, VersionText) {
  char version[1024];
  ASSERT_EQ(base->GetVersion(version), 0);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the rest of the build line open.
  EXPECT_EQ(std::string(version).rfind("VoiceEngine 4.1.0\nBuild: svn:Unavailable(issue687) ", 0), 0u);
  EXPECT_NE(std::string(version).find("\nExternal recording and playout build\n"), std::string::npos);
  EXPECT_EQ(base->GetVersion(nullptr), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
}

using VoiceEngineChannels = VoiceEngineFixture;

TEST_F(VoiceEngineChannels, NumberedZeroToThirtyOneAndReused) {
  EXPECT_EQ(base->CreateChannel(), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  InitEngine();
  for (int32_t i = 0; i < 32; ++i) ASSERT_EQ(base->CreateChannel(), i);
  EXPECT_EQ(base->CreateChannel(), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_CREATED);
  // With all 32 numbers taken, 5 becomes the only free one, so the next channel must get it.
  ASSERT_EQ(base->DeleteChannel(5), 0);
  EXPECT_EQ(base->CreateChannel(), 5);
  EXPECT_EQ(base->DeleteChannel(40), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
  int32_t ids[4];
  // The count goes in as the room in the array and comes out as the number of ids written. With 32
  // channels and room for 4 it stays 4, and the array holds ids 0 to 3.
  int32_t count = 4;
  Impl().channel_manager().GetChannelIds(ids, count);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(ids[3], 3);
}

TEST_F(VoiceEngineChannels, FailedCreationGivesItsIdBack) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  // This flag covers a single creation and then clears itself, whereas failInitialize stays on
  // until it is reset below.
  factory.failNextCreate = true;  // the channel object cannot be built
  EXPECT_EQ(base->CreateChannel(), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_CREATED);
  factory.failInitialize = true;  // built, but its Init fails
  EXPECT_EQ(base->CreateChannel(), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_CREATED);
  factory.failInitialize = false;
  // Channel 0 is still there and both failures returned their number, so the next id is 1 and not
  // 3.
  EXPECT_EQ(base->CreateChannel(), 1);
  // Failures never use the numbers up.
  for (int i = 0; i < 40; ++i) {
    factory.failNextCreate = true;
    base->CreateChannel();
  }
  // Forty failures are more than the 32 numbers there are; if each one kept its number, this call
  // would find none left.
  EXPECT_EQ(base->CreateChannel(), 2);
}

// Every operation that forwards to a channel: 8026 before Init, 8002 for a
// channel that does not exist.
TEST_F(VoiceEngineChannels, ForwardingOperationsCheckInitAndChannel) {
  char ip[64];
  int32_t a = 0;
  int32_t b = 0;
  int32_t c = 0;
  bool flag = false;
  // The lambdas capture by reference and are run twice, once before Init and once after. The name
  // has to equal the one the engine traces, because the second pass searches for it.
  const std::vector<std::pair<const char*, std::function<int32_t()>>> ops = {
      {"DeleteChannel", [&] { return base->DeleteChannel(7); }},
      {"SetLocalReceiver", [&] { return base->SetLocalReceiver(7, 5004); }},
      {"GetLocalReceiver", [&] { return base->GetLocalReceiver(7, a, b, ip); }},
      {"SetSendDestination", [&] { return base->SetSendDestination(7, 5004, "127.0.0.1"); }},
      {"GetSendDestination", [&] { return base->GetSendDestination(7, a, ip, b, c); }},
      {"StartReceive", [&] { return base->StartReceive(7); }},
      {"StopReceive", [&] { return base->StopReceive(7); }},
      {"StartPlayout", [&] { return base->StartPlayout(7); }},
      {"StopPlayout", [&] { return base->StopPlayout(7); }},
      {"StartSend", [&] { return base->StartSend(7); }},
      {"StopSend", [&] { return base->StopSend(7); }},
      {"SetOnHoldStatus", [&] { return base->SetOnHoldStatus(7, true, 0); }},
      {"GetOnHoldStatus", [&] { return base->GetOnHoldStatus(7, flag, a); }},
      {"SetJbufPlayoutMode", [&] { return base->SetJbufPlayoutMode(7, 1); }},
      {"GetJbufPlayoutMode", [&] { return base->GetJbufPlayoutMode(7, a); }},
      {"SetJbufBGNMode", [&] { return base->SetJbufBGNMode(7, 1); }},
      {"GetJbufBGNMode", [&] { return base->GetJbufBGNMode(7, a); }},
  };
  for (const auto& [name, op] : ops) {
    EXPECT_EQ(op(), -1) << name;
    EXPECT_EQ(base->LastError(), VE_NOT_INITED) << name;
  }
  // Only channel 0 is created, so channel 7, which every operation uses, still does not exist.
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ScopedTraceCapture capture;
  for (const auto& [name, op] : ops) {
    EXPECT_EQ(op(), -1) << name;
    EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID) << name;
    // The capture is not cleared between operations, so a count of 1 also relies on no name in the
    // list being the ending of another.
    EXPECT_EQ(capture.Count(std::string(name) + "() failed to locate channel"), 1) << name;
  }
}

TEST_F(VoiceEngineChannels, PortChecks) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  // The values lie outside the port range 0 to 65535, several of them by just one, and are tried
  // in the optional arguments as well as in the main port.
  const struct {
    std::function<int32_t()> op;
  } cases[] = {
      {[&] { return base->SetLocalReceiver(0, 65536); }},
      {[&] { return base->SetLocalReceiver(0, -1); }},
      {[&] { return base->SetLocalReceiver(0, 5004, 70000); }},
      {[&] { return base->SetSendDestination(0, 65536, "127.0.0.1"); }},
      {[&] { return base->SetSendDestination(0, 5004, "127.0.0.1", -2); }},
      {[&] { return base->SetSendDestination(0, 5004, "127.0.0.1", -1, 65536); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.op(), -1);
    EXPECT_EQ(base->LastError(), VE_INVALID_PORT_NMBR);
  }
  EXPECT_EQ(base->SetLocalReceiver(0, 5004), 0);
  int32_t port = 0;
  int32_t rtcp = 0;
  char ip[64];
  ASSERT_EQ(base->GetLocalReceiver(0, port, rtcp, ip), 0);
  EXPECT_EQ(port, 5004);
  // No RTCP port was given, so the engine took the one after the main port: 5004 + 1.
  EXPECT_EQ(rtcp, 5005);
}

using VoiceEngineDevice = VoiceEngineFixture;

TEST_F(VoiceEngineDevice, PlayoutRunsWhileAnyChannelPlays) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->CreateChannel(), 1);
  ASSERT_EQ(base->StartPlayout(0), 0);
  ASSERT_EQ(base->StartPlayout(1), 0);
  EXPECT_TRUE(device->Playing());
  // The second StartPlayout finds the device already running and must not start it again.
  EXPECT_EQ(device->Calls(FakeAudioDevice::Op::kStartPlayout), 1);
  ASSERT_EQ(base->StopPlayout(0), 0);
  EXPECT_TRUE(device->Playing());
  ASSERT_EQ(base->StopPlayout(1), 0);
  EXPECT_FALSE(device->Playing());
}

TEST_F(VoiceEngineDevice, PlayoutMixesThePlayingChannels) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->CreateChannel(), 1);
  Coding(0).playoutValue = 100;
  // An odd value shows the rounding: 23 halves to 11, so the mix further down gives (50 + 11) * 2
  // = 122 and not 123.
  Coding(1).playoutValue = 23;
  ASSERT_EQ(base->StartPlayout(0), 0);
  ASSERT_EQ(base->StartPlayout(1), 0);
  ASSERT_EQ(base->SetOnHoldStatus(1, true, 2), 0);  // play-only hold mutes channel 1
  device->Step(2);
  // Stereo playout (the device offers stereo); the first block fades the
  // channels in, the second has them at full level.
  const std::vector<int16_t> rendered = device->Rendered();
  // Two blocks of 80 frames with two interleaved samples each make 320 values, so the second block
  // starts at index 160.
  ASSERT_EQ(rendered.size(), 2 * 80u * 2);
  EXPECT_EQ(rendered[0], 0);
  for (size_t i = 160; i < rendered.size(); ++i) ASSERT_EQ(rendered[i], 100) << i;
  ASSERT_EQ(base->SetOnHoldStatus(1, false, 2), 0);
  device->Step(1);
  // Each channel is halved before the sum is limited and doubled: 50 + 11.
  EXPECT_EQ(device->Rendered().back(), 122);
}

TEST_F(VoiceEngineDevice, DeletingTheLastSendingChannelStopsRecording) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->CreateChannel(), 1);
  for (int ch : {0, 1}) {
    ASSERT_EQ(base->SetSendDestination(ch, 5004 + 2 * ch, "127.0.0.1"), 0);
    ASSERT_EQ(base->StartSend(ch), 0);
  }
  EXPECT_TRUE(device->Recording());
  EXPECT_EQ(device->Calls(FakeAudioDevice::Op::kStartRecording), 1);
  // The channel is deleted while still sending, with no StopSend before it. Deletion itself has to
  // end the sending and stop the recording once no other channel sends.
  ASSERT_EQ(base->DeleteChannel(0), 0);
  EXPECT_TRUE(device->Recording());
  ASSERT_EQ(base->DeleteChannel(1), 0);
  EXPECT_FALSE(device->Recording());
}

TEST_F(VoiceEngineDevice, RecordedBlocksReachTheSendingChannels) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->CreateChannel(), 1);
  ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(0), 0);
  device->SetCaptureSine(1000, 8000);
  device->Step(5);
  EXPECT_EQ(Coding(0).framesAdded.size(), 5u);
  // Channel 1 exists but was never started for sending, so no recorded block may reach its
  // encoder.
  EXPECT_TRUE(Coding(1).framesAdded.empty());
  ASSERT_EQ(base->SetOnHoldStatus(0, true, 1), 0);  // send-side hold: nothing encoded
  device->Step(3);
  EXPECT_EQ(Coding(0).framesAdded.size(), 5u);
}

// Microphone levels through the analog gain control. The gain control's
// answer is set through the stream level that it hands back.
class ScriptedGain : public VoiceEngineFixture {
 protected:
  // The base SetUp must run first, as InitEngine needs the interface and device it creates. The
  // channel has to be sending so that recording is under way when blocks are handed in.
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    InitEngine();
    ASSERT_EQ(base->CreateChannel(), 0);
    ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
    ASSERT_EQ(base->StartSend(0), 0);
  }
  // One block at the given device level; returns the level the engine asks for.
  uint32_t Block(uint32_t deviceLevel, uint32_t* engineLevelSeen = nullptr) {
    // 80 samples at 8000 Hz are 10 ms of mono silence, two bytes per sample.
    int16_t samples[80] = {};
    // A value no test expects, so a returned 0 proves that the engine wrote its answer.
    uint32_t newLevel = 12345;
    // Calling the transport directly instead of stepping the device lets the test choose the
    // microphone level of each block.
    AudioTransport* transport = device->Transport();
    transport->RecordedDataIsAvailable(samples, 80, 2, 1, 8000, 0, 0, deviceLevel, newLevel);
    if (engineLevelSeen) *engineLevelSeen = static_cast<uint32_t>(Impl().audio_processing()->GainStreamAnalogLevel());
    return newLevel;
  }
};

TEST_F(ScriptedGain, MicrophoneLevels) {
  // Silence: the gain control keeps the level it was given, so it asks for
  // the same level and the engine reports no change.
  uint32_t seen = 0;
  EXPECT_EQ(Block(128, &seen), 0u);
  EXPECT_EQ(seen, 128u);
  // The gain control asks for 200 on a device of 0..255: 200.
  Impl().audio_processing()->GainSetAnalogLevelLimits(200, 255);
  // The level 129 lies below the new lower limit, so the gain control answers 200. Scaled back to
  // the device this is 51127 / 255, which truncates to 200.
  EXPECT_EQ(Block(129), (200u * 255 + 127) / 255);
}

TEST_F(ScriptedGain, WideDeviceScale) {
  device->SetMaxMicrophoneVolume(65535);
  uint32_t seen = 0;
  Block(32768, &seen);
  // The device level is mapped to 0..255 with rounding: 8388607 / 65535 truncates to 128.
  EXPECT_EQ(seen, 128u);  // (32768 * 255 + 32767) / 65535
  Impl().audio_processing()->GainSetAnalogLevelLimits(200, 255);
  // The way back uses the device's own maximum: 13107127 / 255 gives 51400.
  EXPECT_EQ(Block(32769), (200u * 65535 + 127) / 255);
}

TEST_F(ScriptedGain, DeviceWithoutVolumeLeavesLevelZero) {
  // A maximum of 0 leaves nothing to scale by, so the level has to come out as 0 without a
  // division. Starting seen at 99 shows that it was really overwritten.
  device->SetMaxMicrophoneVolume(0);
  uint32_t seen = 99;
  EXPECT_EQ(Block(0, &seen), 0u);
  EXPECT_EQ(seen, 0u);
}

}  // namespace
}  // namespace vox

namespace vox {
namespace {

// Channels come and go and start and stop while the device's thread records
// and plays: a channel is never used after it is gone.
TEST_F(VoiceEngineDevice, ChannelsComeAndGoWhileTheDeviceRuns) {
  plat::testing::VirtualClock clock;
  InitEngine();
  device->SetCaptureSine(440, 4000);
  device->StartThread();
  // The flag is shared between two threads and therefore atomic. The ticker moves virtual time on
  // while this thread makes the API calls.
  std::atomic<bool> run{true};
  std::thread ticker([&] {
    while (run.load()) clock.Advance(10);
  });
  for (int round = 0; round < 30; ++round) {
    const int32_t a = base->CreateChannel();
    const int32_t b = base->CreateChannel();
    // Thirty rounds create 60 channels, more than the 32 numbers, so this also fails if a deleted
    // channel does not give its id back.
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    for (int32_t ch : {a, b}) {
      ASSERT_EQ(base->SetSendDestination(ch, 5004 + 2 * ch, "127.0.0.1"), 0);
      ASSERT_EQ(base->StartSend(ch), 0);
      ASSERT_EQ(base->StartPlayout(ch), 0);
    }
    // Let the device run a few blocks with both channels in place.
    const uint64_t before = device->StepsRun();
    while (device->StepsRun() < before + 2) std::this_thread::yield();
    base->SetOnHoldStatus(a, round % 2 == 0, 0);
    // The two channels leave in different states: a has stopped sending but still plays, while b
    // is deleted with both directions running.
    ASSERT_EQ(base->StopSend(a), 0);
    ASSERT_EQ(base->DeleteChannel(a), 0);
    ASSERT_EQ(base->DeleteChannel(b), 0);
  }
  run = false;
  // The ticker uses run and clock by reference, so it has to end before either goes out of scope.
  ticker.join();
  device->StopThread();
  // StopPlayout was never called and b never stopped sending, so only the deletions can have
  // brought the device to rest.
  EXPECT_FALSE(device->Recording());
  EXPECT_FALSE(device->Playing());
  EXPECT_GT(device->StepsRun(), 0u);
}

}  // namespace
}  // namespace vox
