/*
 * Drives the engine's DTMF interface and checks its return values, the last error code and the
 * audio that results. The fixture fetches a fresh interface pointer for each test, and audio moves
 * when a test steps the device, so tone and mute lengths are counted in 10 ms blocks rather than
 * in wall time. Rendered samples are measured at the two frequencies of digit 5, while a tap
 * behind the transmit mixer shows what is left of the microphone. Events need a sending channel
 * and local tones need running playout, so the tests build up that state first.
 */
#include "engine/voice/voe_dtmf_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "engine/voice/transmit_mixer.h"
#include "engine/voice/voe_callbacks.h"
#include "testing/tone_measure.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using qorhs::testing::GoertzelAmplitude;

// Keeps the peak of every microphone frame after the transmit mixer.
class PeakTap : public VoEMediaProcess {
 public:
  void Process(int32_t, int32_t, int16_t* audio, int32_t samples, int32_t, bool) override {
    int peak = 0;
    for (int32_t i = 0; i < samples; ++i) peak = std::max(peak, std::abs(static_cast<int>(audio[i])));
    peaks.push_back(peak);
  }
  // One entry per call, so after a clear() the index is the number of blocks since then.
  std::vector<int> peaks;
};

class VoEDtmfTest : public testing::VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    dtmf = VoEDtmf::GetInterface(engine);
    ASSERT_NE(dtmf, nullptr);
  }
  // Runs even when SetUp() stopped at its assertion, hence the null check. The interface is given
  // back before the base class tears the engine down.
  void TearDown() override {
    if (dtmf) dtmf->Release();
    VoiceEngineFixture::TearDown();
  }
  // The tests address the channel as 0, so the first created channel must get that number. A
  // failed ASSERT here leaves only this helper, not the calling test.
  void StartSending() {
    InitEngine();
    ASSERT_EQ(base->CreateChannel(), 0);
    ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
    ASSERT_EQ(base->StartSend(0), 0);
  }
  // Level of DTMF digit 5 (770 Hz and 1336 Hz) on the left side of 8 kHz
  // stereo blocks.
  static double Digit5Level(const std::vector<int16_t>& rendered, size_t firstBlock, size_t blocks) {
    const int16_t* start = rendered.data() + firstBlock * kBlock;
    const size_t count = blocks * kBlock;
    // The lower of the two amplitudes is returned, so a high result proves that both frequencies
    // are present and not just one.
    return std::min(GoertzelAmplitude(start, count, 8000, 770, 2), GoertzelAmplitude(start, count, 8000, 1336, 2));
  }
  static size_t Blocks(const std::vector<int16_t>& rendered) { return rendered.size() / kBlock; }
  // 160 values are 80 left and right pairs, which is 10 ms at 8 kHz. Block 2 therefore starts at
  // value 320, again on a left sample.
  static constexpr size_t kBlock = 160;
  VoEDtmf* dtmf = nullptr;
};

TEST_F(VoEDtmfTest, EventsNeedASendingChannel) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  // The channel lookup comes before the sending check: channel 3 was never created, while channel
  // 0 exists but is idle.
  EXPECT_EQ(dtmf->SendTelephoneEvent(3, 5), -1);
  EXPECT_EQ(base->LastError(), VE_CHANNEL_NOT_VALID);
  EXPECT_EQ(dtmf->SendTelephoneEvent(0, 5), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_SENDING);
  // Invalid values too are refused as "not sending" first.
  EXPECT_EQ(dtmf->SendTelephoneEvent(0, 300, true, 5), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_SENDING);
}

TEST_F(VoEDtmfTest, InvalidEventsAreRefusedOnASendingChannel) {
  StartSending();
  // Each row breaks one limit. In band 16 is too high though 15 is accepted, a length of 99 is too
  // short though 100 is accepted, and an attenuation of 37 is too high though 36 is accepted; the
  // next test sends those accepted values.
  struct Case {
    int32_t event;
    bool outOfBand;
    int32_t length, attenuation;
  } cases[] = {
      {16, false, 160, 10}, {256, true, 160, 10}, {-1, true, 160, 10}, {5, true, 99, 10},
      {5, true, 60001, 10}, {5, false, 99, 10},   {5, true, 160, 37},  {5, true, 160, -1},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(dtmf->SendTelephoneEvent(0, k.event, k.outOfBand, k.length, k.attenuation), -1)
        << k.event << " " << k.length << " " << k.attenuation;
    EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  }
  // The refused in-band rows must not have left anything in the queue.
  EXPECT_FALSE(ChannelOf(0)->InbandDtmfQueue().PendingDtmf());
}

TEST_F(VoEDtmfTest, InBandEventsQueueOnTheChannelWithTheirPlayFlag) {
  StartSending();
  ASSERT_EQ(dtmf->SendTelephoneEvent(0, 3, false, 200, 5), 0);
  uint16_t length = 0;
  uint8_t attenuation = 0;
  // The device is not stepped in this test, so the event is still queued and can be read here with
  // its length and attenuation unchanged.
  EXPECT_EQ(ChannelOf(0)->InbandDtmfQueue().NextDtmf(&length, &attenuation), 3);
  EXPECT_EQ(length, 200);
  EXPECT_EQ(attenuation, 5);
  // Feedback on, direct off (the defaults): the channel plays the tone.
  EXPECT_TRUE(ChannelOf(0)->PlayInbandDtmfEvent());
  ASSERT_EQ(dtmf->SetDtmfFeedbackStatus(false, false), 0);
  ASSERT_EQ(dtmf->SendTelephoneEvent(0, 15, false, 100, 36), 0);
  EXPECT_FALSE(ChannelOf(0)->PlayInbandDtmfEvent());
}

TEST_F(VoEDtmfTest, OutOfBandEventsTellTheChannelWhetherToPlayThem) {
  StartSending();
  ASSERT_EQ(dtmf->SetSendTelephoneEventPayloadType(0, 101), 0);
  ASSERT_EQ(dtmf->SendTelephoneEvent(0, 16, true, 160, 10), 0);  // event 16 is valid out of band
  EXPECT_TRUE(ChannelOf(0)->PlayOutbandDtmfEvent());
  // With direct feedback on, the tone is no longer the channel's to play, so the flag must turn
  // false although feedback itself is enabled.
  ASSERT_EQ(dtmf->SetDtmfFeedbackStatus(true, true), 0);
  dtmf->SendTelephoneEvent(0, 200, true, 160, 10);
  EXPECT_FALSE(ChannelOf(0)->PlayOutbandDtmfEvent());
}

TEST_F(VoEDtmfTest, DirectFeedbackPlaysAShorterToneAtOnceAndMutesTheMicrophone) {
  StartSending();
  PeakTap tap;
  ASSERT_EQ(Impl().transmit_mixer()->RegisterExternalMediaProcessing(&tap, 3), 0);
  ASSERT_EQ(base->StartPlayout(0), 0);
  device->SetCaptureSine(1000, 8000);
  // Lets the sine run before the baseline is taken. Clearing the peaks afterwards makes index 0
  // the first block after the event.
  device->Step(5);
  tap.peaks.clear();
  const size_t renderedBefore = Blocks(device->Rendered());

  ASSERT_EQ(dtmf->SetDtmfFeedbackStatus(true, true), 0);
  ASSERT_EQ(dtmf->SendTelephoneEvent(0, 5, false, 160, 0), 0);
  device->Step(30);
  const std::vector<int16_t> rendered = device->Rendered();
  // 80 ms of tone at once, then none.
  EXPECT_GT(Digit5Level(rendered, renderedBefore, 8), 3000);
  // The 160 ms event gives only 80 ms of direct tone, which is blocks 0 to 7. Block 8 is left
  // unmeasured as the boundary, and silence is expected from block 9.
  EXPECT_LT(Digit5Level(rendered, renderedBefore + 9, 10), 100);
  // The microphone is silent for 160 ms, then heard again.
  ASSERT_EQ(tap.peaks.size(), 30u);
  // The mute lasts for the whole event, 160 / 10 = 16 blocks. Block 16 is not checked, because it
  // lies on the boundary.
  for (size_t b = 0; b < 16; ++b) EXPECT_EQ(tap.peaks[b], 0) << b;
  for (size_t b = 17; b < 30; ++b) EXPECT_GT(tap.peaks[b], 1000) << b;
  // The tap is a local object, so the mixer must let go of it before the test returns.
  Impl().transmit_mixer()->DeRegisterExternalMediaProcessing(3);
}

TEST_F(VoEDtmfTest, WithoutDirectFeedbackNothingPlaysAtOnce) {
  StartSending();
  PeakTap tap;
  ASSERT_EQ(Impl().transmit_mixer()->RegisterExternalMediaProcessing(&tap, 3), 0);
  ASSERT_EQ(base->StartPlayout(0), 0);
  device->SetCaptureSine(1000, 8000);
  device->Step(5);
  tap.peaks.clear();
  const size_t renderedBefore = Blocks(device->Rendered());
  ASSERT_EQ(dtmf->SetDtmfFeedbackStatus(true, false), 0);
  ASSERT_EQ(dtmf->SendTelephoneEvent(0, 5, true, 160, 0), 0);
  device->Step(10);
  // Playout and the capture sine run as in the previous test, but with direct feedback off neither
  // a tone nor a mute may appear.
  EXPECT_LT(Digit5Level(device->Rendered(), renderedBefore, 8), 100);
  ASSERT_EQ(tap.peaks.size(), 10u);
  for (size_t b = 0; b < 10; ++b) EXPECT_GT(tap.peaks[b], 1000) << b;
  Impl().transmit_mixer()->DeRegisterExternalMediaProcessing(3);
}

TEST_F(VoEDtmfTest, LocalTonesNeedPlayoutAndValidValues) {
  EXPECT_EQ(dtmf->PlayDtmfTone(5, 200, 10), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  InitEngine();
  // The checks come in the order initialisation, playout, values. No channel exists yet and the
  // error is still VE_NOT_PLAYING, as the call names no channel.
  EXPECT_EQ(dtmf->PlayDtmfTone(5, 200, 10), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_PLAYING);
  EXPECT_EQ(dtmf->StartPlayingDtmfTone(5, 10), -1);
  EXPECT_EQ(base->LastError(), VE_NOT_PLAYING);
  ASSERT_EQ(base->CreateChannel(), 0);
  ASSERT_EQ(base->StartPlayout(0), 0);
  struct Case {
    int32_t event, length, attenuation;
  } invalid[] = {{16, 200, 10}, {-1, 200, 10}, {5, 99, 10}, {5, 60001, 10}, {5, -200, 10}, {5, 200, 37}, {5, 200, -1}};
  for (const Case& k : invalid) {
    EXPECT_EQ(dtmf->PlayDtmfTone(k.event, k.length, k.attenuation), -1) << k.event << " " << k.length;
    EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  }
  EXPECT_EQ(dtmf->StartPlayingDtmfTone(16, 10), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  const size_t before = Blocks(device->Rendered());
  ASSERT_EQ(dtmf->PlayDtmfTone(5, 200, 0), 0);
  // Ten steps cover 100 ms, so the measured blocks lie inside the 200 ms tone, and the stop that
  // follows comes before its end.
  device->Step(10);
  EXPECT_GT(Digit5Level(device->Rendered(), before, 10), 3000);
  ASSERT_EQ(dtmf->StopPlayingDtmfTone(), 0);
  ASSERT_EQ(dtmf->StartPlayingDtmfTone(5, 0), 0);
  ASSERT_EQ(dtmf->StopPlayingDtmfTone(), 0);
}

TEST_F(VoEDtmfTest, SettingsAndStatesReadBack) {
  // Both start as the opposite of the defaults, so the checks fail if the getter does not write
  // them.
  bool enabled = false, direct = true;
  ASSERT_EQ(dtmf->GetDtmfFeedbackStatus(enabled, direct), 0);
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(direct);
  ASSERT_EQ(dtmf->SetDtmfFeedbackStatus(false, true), 0);  // no initialisation needed
  ASSERT_EQ(dtmf->GetDtmfFeedbackStatus(enabled, direct), 0);
  EXPECT_FALSE(enabled);
  EXPECT_TRUE(direct);

  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  uint8_t type = 0;
  ASSERT_EQ(dtmf->GetSendTelephoneEventPayloadType(0, type), 0);
  EXPECT_EQ(type, 106);
  // An RTP payload type has 7 bits, so 127 is the highest value and 128 the first one out of
  // range.
  EXPECT_EQ(dtmf->SetSendTelephoneEventPayloadType(0, 128), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  ASSERT_EQ(dtmf->SetSendTelephoneEventPayloadType(0, 101), 0);
  ASSERT_EQ(dtmf->GetSendTelephoneEventPayloadType(0, type), 0);
  EXPECT_EQ(type, 101);

  ASSERT_EQ(dtmf->SetDtmfPlayoutStatus(0, true), 0);
  // Looks behind the interface, so a getter that merely echoed the setter would not be enough.
  EXPECT_TRUE(Coding(0).dtmfPlayout);
  bool playout = false;
  ASSERT_EQ(dtmf->GetDtmfPlayoutStatus(0, playout), 0);
  EXPECT_TRUE(playout);
  ASSERT_EQ(dtmf->SetDtmfPlayoutStatus(0, false), 0);
  ASSERT_EQ(dtmf->GetDtmfPlayoutStatus(0, playout), 0);
  EXPECT_FALSE(playout);
}

TEST_F(VoEDtmfTest, DetectionIsRefused) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  // The engine is initialised and the channel exists, so the refusal cannot come from missing
  // state.
  EXPECT_EQ(dtmf->RegisterTelephoneEventDetection(0, 0, nullptr), -1);
  EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
  EXPECT_EQ(dtmf->DeRegisterTelephoneEventDetection(0), -1);
  EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
  bool enabled = false;
  int32_t method = 0;
  EXPECT_EQ(dtmf->GetTelephoneEventDetectionStatus(0, enabled, method), -1);
  EXPECT_EQ(base->LastError(), VE_FUNC_NOT_SUPPORTED);
}

}  // namespace
}  // namespace vox
