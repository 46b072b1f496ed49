// The engine's external media interface: where each hook type goes, and the
// host standing in for the audio device (recorded blocks pushed in with
// their delays, playout pulled out).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/voice/voe_external_media.h"
#include "tests/engine/voice/trace_capture.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using testing::ScopedTraceCapture;

// Counts the blocks a hook sees and keeps their sizes.
class CountingHook : public VoEMediaProcess {
 public:
  void Process(int32_t channel, int32_t type, int16_t*, int32_t samplesPerChannel, int32_t samplingFreqHz,
               bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only the sizes are kept. The audio pointer is ignored, so nothing refers to the block after
    // the call.
    calls.push_back({channel, type, samplesPerChannel, samplingFreqHz});
  }
  struct Call {
    int32_t channel, type, samples, rate;
  };
  // Takes the same lock as Process(), so the count is right even if a block arrives meanwhile.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls.size();
  }
  std::vector<Call> calls;

 private:
  std::mutex mutex_;
};

class VoEExternalMediaTest : public testing::VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    media = VoEExternalMedia::GetInterface(engine);
    ASSERT_NE(media, nullptr);
  }
  // The interface is released before the base class tears down the engine it came from.
  void TearDown() override {
    if (media) media->Release();
    VoiceEngineFixture::TearDown();
  }
  // Init with the host recording, and one sending channel.
  void StartExternalSending() {
    InitEngine();
    // Must come before StartSend(): once sending has started the device's recording, this status
    // can no longer be changed. The last check of this helper confirms that the device stayed off.
    ASSERT_EQ(media->SetExternalRecordingStatus(true), 0);
    ASSERT_EQ(base->CreateChannel(), 0);
    ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
    ASSERT_EQ(base->StartSend(0), 0);
    ASSERT_FALSE(device->Recording());
  }
  int32_t Insert(int32_t samples, int32_t rate, int32_t delay = 0) {
    // The content does not matter to these tests, so every sample is 100. A count of 0 gives an
    // empty block, which the argument test uses.
    const std::vector<int16_t> block(static_cast<size_t>(samples), 100);
    return media->ExternalRecordingInsertData(block.data(), samples, rate, delay);
  }
  VoEExternalMedia* media = nullptr;
};

// Every call here is refused with VE_NOT_INITED, including the de-registration of a hook that was
// never registered.
TEST_F(VoEExternalMediaTest, EverySlotRefusesBeforeInit) {
  CountingHook hook;
  int16_t out[480];
  int32_t length = 0;
  EXPECT_EQ(media->RegisterExternalMediaProcessing(0, kPlaybackPerChannel, hook), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  EXPECT_EQ(media->DeRegisterExternalMediaProcessing(-1, kRecordingAllChannelsMixed), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  EXPECT_EQ(media->SetExternalRecordingStatus(true), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  EXPECT_EQ(media->SetExternalPlayoutStatus(true), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  EXPECT_EQ(Insert(160, 16000), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  EXPECT_EQ(media->ExternalPlayoutGetData(out, 16000, 0, length), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
}

TEST_F(VoEExternalMediaTest, UnknownTypeFailsWithoutACode) {
  InitEngine();
  CountingHook hook;
  EXPECT_EQ(media->RegisterExternalMediaProcessing(0, 5, hook), -1);
  EXPECT_EQ(media->DeRegisterExternalMediaProcessing(0, 5), -1);
  // No channel has been created, yet no channel error is set, so the unknown type is turned away
  // before any channel lookup. This check has to precede the calls on channel 3, which do set a
  // code.
  EXPECT_EQ(base->LastError(), 0);
  EXPECT_EQ(media->RegisterExternalMediaProcessing(3, kPlaybackPerChannel, hook), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
  EXPECT_EQ(media->RegisterExternalMediaProcessing(3, kRecordingPerChannel, hook), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
}

// 480 samples at 16 kHz go to the transmit mixer as three blocks of 160;
// its hooks (types 3 and 4) and the sending channel's (type 2) see each
// 10 ms block at the send codec's rate.
TEST_F(VoEExternalMediaTest, InsertedAudioReachesTheTransmitHooksInBlocks) {
  StartExternalSending();
  CountingHook mixed, pre, channel;
  // The hooks on the mixed signal are registered with channel -1, while the per-channel hook names
  // a real channel.
  ASSERT_EQ(media->RegisterExternalMediaProcessing(-1, kRecordingAllChannelsMixed, mixed), 0);
  ASSERT_EQ(media->RegisterExternalMediaProcessing(-1, kRecordingPreprocessing, pre), 0);
  ASSERT_EQ(media->RegisterExternalMediaProcessing(0, kRecordingPerChannel, channel), 0);
  {
    ScopedTraceCapture trace;
    ASSERT_EQ(Insert(480, 16000), 0);
    // The text must match the mixer's trace line exactly, so a change to that format fails here
    // even if the blocks are right.
    EXPECT_EQ(trace.Count("TransmitMixer::PrepareDemux(nSamples=160, nChannels=1,samplesPerSec=16000"), 3);
  }
  ASSERT_EQ(mixed.Count(), 3u);
  for (const auto& c : mixed.calls) {
    EXPECT_EQ(c.type, kRecordingAllChannelsMixed);
    // Holds for a 10 ms block at any rate, for example 160 * 100 = 16000, so the test does not
    // depend on the send codec.
    EXPECT_EQ(c.samples * 100, c.rate);
  }
  ASSERT_EQ(pre.Count(), 3u);
  for (const auto& c : pre.calls) {
    EXPECT_EQ(c.type, kRecordingPreprocessing);
    EXPECT_EQ(c.samples * 100, c.rate);
  }
  ASSERT_EQ(channel.Count(), 3u);
  EXPECT_EQ(channel.calls[0].channel, 0);
  EXPECT_EQ(channel.calls[0].type, kRecordingPerChannel);

  ASSERT_EQ(media->DeRegisterExternalMediaProcessing(-1, kRecordingAllChannelsMixed), 0);
  ASSERT_EQ(media->DeRegisterExternalMediaProcessing(-1, kRecordingPreprocessing), 0);
  ASSERT_EQ(media->DeRegisterExternalMediaProcessing(0, kRecordingPerChannel), 0);
  // One more block goes through after all three hooks are removed, and the counts must stay at 3.
  ASSERT_EQ(Insert(160, 16000), 0);
  EXPECT_EQ(mixed.Count(), 3u);
  EXPECT_EQ(pre.Count(), 3u);
  EXPECT_EQ(channel.Count(), 3u);
}

TEST_F(VoEExternalMediaTest, InsertDataChecksItsArguments) {
  InitEngine();
  EXPECT_EQ(Insert(160, 16000), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_OPERATION);
  ASSERT_EQ(media->SetExternalRecordingStatus(true), 0);
  ASSERT_EQ(base->CreateChannel(), 0);
  // External recording is now on but the channel is not sending. This case too is reported as
  // VE_ALREADY_SENDING, despite the name.
  EXPECT_EQ(Insert(160, 16000), -1);
  EXPECT_EQ(base->LastError(), VE_ALREADY_SENDING);
  ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(0), 0);
  // The sample count must be a positive multiple of 10 ms: 480 at 16 kHz is three blocks of 160,
  // while 500 leaves 20 over. The accepted rates are 16000, 32000, 44000 and 48000, so 441 samples
  // at 44100 are refused and 440 at 44000 pass.
  const struct {
    int32_t samples, rate, delay, result, error;
  } cases[] = {
      {480, 16000, 0, 0, 0},      {500, 16000, 0, -1, VE_INVALID_ARGUMENT},
      {0, 16000, 0, -1, VE_INVALID_ARGUMENT}, {441, 44100, 0, -1, VE_INVALID_ARGUMENT},
      {440, 44000, 0, 0, 0},      {320, 32000, 0, 0, 0},
      {960, 48000, 0, 0, 0},      {80, 8000, 0, -1, VE_INVALID_ARGUMENT},
      {160, 16000, -1, -1, VE_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.samples << " at " << c.rate << " delay " << c.delay);
    EXPECT_EQ(Insert(c.samples, c.rate, c.delay), c.result);
    // An accepted row says nothing about the last error, which may still hold the code of an
    // earlier row.
    if (c.result != 0) {
      EXPECT_EQ(base->LastError(), c.error);
    }
  }
}

// With external playout on, each block's delay is the last playout delay
// plus the current one, 10 ms less for every block, never below 0.
TEST_F(VoEExternalMediaTest, BlockDelaysFollowTheLastPlayoutDelay) {
  InitEngine();
  // Both statuses are set before sending starts, while neither side of the device is running.
  ASSERT_EQ(media->SetExternalPlayoutStatus(true), 0);
  ASSERT_EQ(media->SetExternalRecordingStatus(true), 0);
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(0), 0);
  int16_t out[480];
  int32_t length = 0;
  // Leaves 20 ms behind as the last playout delay, which both inserts below build on.
  ASSERT_EQ(media->ExternalPlayoutGetData(out, 16000, 20, length), 0);
  const auto delays = [](ScopedTraceCapture& trace) {
    std::vector<int> found;
    for (const auto& line : trace.Lines()) {
      const size_t at = line.text.find("TransmitMixer::PrepareDemux(");
      if (at == std::string::npos) continue;
      const size_t d = line.text.find("totalDelayMS=", at);
      // 13 is the length of "totalDelayMS=", and stoi() stops at the first character after the
      // number.
      found.push_back(std::stoi(line.text.substr(d + 13)));
    }
    return found;
  };
  {
    ScopedTraceCapture trace;
    ASSERT_EQ(Insert(480, 16000, 5), 0);
    // 20 ms of playout delay plus the current 5 give 25, then 10 less for each of the next two
    // blocks.
    EXPECT_EQ(delays(trace), (std::vector<int>{25, 15, 5}));
  }
  {
    ScopedTraceCapture trace;
    ASSERT_EQ(Insert(960, 16000, 5), 0);
    // The sum starts at 25 again, so the countdown is not carried over from the previous insert.
    // The fourth of the six blocks would be at -5 and is held at 0.
    EXPECT_EQ(delays(trace), (std::vector<int>{25, 15, 5, 0, 0, 0}));
  }
}

TEST_F(VoEExternalMediaTest, PlayoutIsPulledAtTheAskedRate) {
  InitEngine();
  // Room for 10 ms at 48 kHz, the largest block pulled here.
  int16_t out[480];
  int32_t length = 0;
  EXPECT_EQ(media->ExternalPlayoutGetData(out, 32000, 0, length), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_OPERATION);
  ASSERT_EQ(media->SetExternalPlayoutStatus(true), 0);
  CountingHook mixed;
  ASSERT_EQ(media->RegisterExternalMediaProcessing(-1, kPlaybackAllChannelsMixed, mixed), 0);
  // Each pull returns 10 ms, so the sample count is the rate divided by 100.
  const struct {
    int32_t rate, samples;
  } rates[] = {{16000, 160}, {32000, 320}, {44000, 440}, {48000, 480}};
  for (const auto& r : rates) {
    ASSERT_EQ(media->ExternalPlayoutGetData(out, r.rate, 0, length), 0);
    EXPECT_EQ(length, r.samples);
  }
  EXPECT_EQ(mixed.Count(), 4u);
  EXPECT_EQ(media->ExternalPlayoutGetData(out, 44100, 0, length), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  EXPECT_EQ(media->ExternalPlayoutGetData(out, 16000, -1, length), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  ASSERT_EQ(media->DeRegisterExternalMediaProcessing(-1, kPlaybackAllChannelsMixed), 0);
  ASSERT_EQ(media->ExternalPlayoutGetData(out, 16000, 0, length), 0);
  // Still 4: neither the two refused pulls nor the one after the hook was removed reached it.
  EXPECT_EQ(mixed.Count(), 4u);
}

TEST_F(VoEExternalMediaTest, StatusIsFixedWhileTheDeviceRuns) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(0), 0);
  ASSERT_TRUE(device->Recording());
  // External recording was never switched on, so StartSend() has started the device itself, and
  // the status is locked while it runs.
  EXPECT_EQ(media->SetExternalRecordingStatus(true), -1);
  EXPECT_EQ(base->LastError(), VE_ALREADY_SENDING);
  ASSERT_EQ(base->StartPlayout(0), 0);
  ASSERT_TRUE(device->Playing());
  EXPECT_EQ(media->SetExternalPlayoutStatus(true), -1);
  // A running playout is reported with the same code as a running recording.
  EXPECT_EQ(base->LastError(), VE_ALREADY_SENDING);
  ASSERT_EQ(base->StopPlayout(0), 0);
  // Sending is still on at this point, so the playout status depends on playout alone. The
  // recording status has to wait for StopSend().
  EXPECT_EQ(media->SetExternalPlayoutStatus(true), 0);
  ASSERT_EQ(base->StopSend(0), 0);
  EXPECT_EQ(media->SetExternalRecordingStatus(true), 0);
}

}  // namespace
}  // namespace vox
