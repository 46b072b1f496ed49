// A call between two engines driven only by the host: A's recording is
// pushed in through external recording, B's playout pulled out through
// external playout, the packets carried by external transports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "engine/voice/file_test_util.h"
#include "engine/voice/voe_external_media.h"
#include "testing/tone_measure.h"
#include "tests/engine/voice/voice_call_fixture.h"

namespace vox::testing {
namespace {

class ExternalMediaCall : public VoiceCallTest {
 protected:
  void SetUp() override {
    VoiceCallTest::SetUp();
    mediaA = VoEExternalMedia::GetInterface(a.engine);
    mediaB = VoEExternalMedia::GetInterface(b.engine);
    for (VoEExternalMedia* m : {mediaA, mediaB}) {
      ASSERT_EQ(m->SetExternalRecordingStatus(true), 0);
      ASSERT_EQ(m->SetExternalPlayoutStatus(true), 0);
    }
  }
  void TearDown() override {
    if (mediaA) mediaA->Release();
    if (mediaB) mediaB->Release();
    VoiceCallTest::TearDown();
  }
  // One 10 ms block of the call: A records the tone's next block, B plays.
  std::vector<int16_t> Block(const std::vector<int16_t>& tone, size_t block) {
    EXPECT_EQ(mediaA->ExternalRecordingInsertData(tone.data() + (block % 100) * 160, 160, 16000, 0), 0);
    Carry(a, b);
    int16_t out[480];
    int32_t length = 0;
    EXPECT_EQ(mediaB->ExternalPlayoutGetData(out, 16000, 0, length), 0);
    int32_t ignored = 0;
    EXPECT_EQ(mediaA->ExternalPlayoutGetData(out + 160, 16000, 0, ignored), 0);
    Carry(b, a);
    clock->Advance(10);
    return std::vector<int16_t>(out, out + length);
  }

  VoEExternalMedia* mediaA = nullptr;
  VoEExternalMedia* mediaB = nullptr;
};

// Keeps what one channel's playout hook sees, and may silence it.
class PlayoutTap : public VoEMediaProcess {
 public:
  void Process(int32_t channel, int32_t type, int16_t* audio, int32_t samplesPerChannel, int32_t samplingFreqHz,
               bool stereo) override {
    std::lock_guard<std::mutex> lock(mutex);
    channels.push_back(channel);
    types.push_back(type);
    rates.push_back(samplingFreqHz);
    const int32_t count = samplesPerChannel * (stereo ? 2 : 1);
    for (int32_t i = 0; i < samplesPerChannel; ++i) seen.push_back(audio[stereo ? 2 * i : i]);
    if (silence) {
      for (int32_t i = 0; i < count; ++i) audio[i] = 0;
    }
  }
  std::mutex mutex;
  std::vector<int32_t> channels, types, rates;
  std::vector<int16_t> seen;
  bool silence = false;
};

TEST_F(ExternalMediaCall, ToneFromAComesOutOfB) {
  a.StartAll();
  b.StartAll();
  // The host feeds neither device.
  EXPECT_FALSE(a.device->Recording());
  EXPECT_FALSE(b.device->Playing());
  const std::vector<int16_t> tone = file_testing::Tone(1000, 16000, 16000 * 3, 8000);
  std::vector<int16_t> heard;
  int16_t out[480];
  for (size_t block = 0; block < 300; ++block) {
    ASSERT_EQ(mediaA->ExternalRecordingInsertData(tone.data() + block * 160, 160, 16000, 0), 0);
    Carry(a, b);
    int32_t length = 0;
    ASSERT_EQ(mediaB->ExternalPlayoutGetData(out, 16000, 0, length), 0);
    ASSERT_EQ(length, 160);
    heard.insert(heard.end(), out, out + length);
    int32_t ignored = 0;
    ASSERT_EQ(mediaA->ExternalPlayoutGetData(out, 16000, 0, ignored), 0);
    Carry(b, a);
    clock->Advance(10);
  }
  // The last second, after the jitter buffer has settled.
  const std::vector<int16_t> last(heard.end() - 16000, heard.end());
  const double found = qorhs::testing::StrongestFrequency(last, 16000, 900, 1100);
  EXPECT_NEAR(found, 1000, 2);
  EXPECT_GT(qorhs::testing::GoertzelAmplitude(last.data(), last.size(), 16000, 1000), 1000);
}

// A per-channel playout hook on B's live channel sees the decoded call audio
// block by block, and what it writes is what B plays out.
TEST_F(ExternalMediaCall, PlayoutHookOnALiveChannelSeesAndChangesTheCall) {
  a.StartAll();
  b.StartAll();
  PlayoutTap tap;
  ASSERT_EQ(mediaB->RegisterExternalMediaProcessing(b.channel, kPlaybackPerChannel, tap), 0);
  const std::vector<int16_t> tone = file_testing::Tone(1000, 16000, 16000, 8000);
  std::vector<int16_t> heard;
  for (size_t block = 0; block < 200; ++block) {
    const std::vector<int16_t> out = Block(tone, block);
    heard.insert(heard.end(), out.begin(), out.end());
  }
  {
    std::lock_guard<std::mutex> lock(tap.mutex);
    ASSERT_EQ(tap.types.size(), 200u);
    for (size_t i = 0; i < tap.types.size(); ++i) {
      EXPECT_EQ(tap.channels[i], b.channel);
      EXPECT_EQ(tap.types[i], kPlaybackPerChannel);
    }
    // The channel plays at the codec's rate.
    const std::vector<int16_t> seen(tap.seen.end() - tap.rates.back(), tap.seen.end());
    EXPECT_NEAR(qorhs::testing::StrongestFrequency(seen, tap.rates.back(), 900, 1100), 1000, 2);
    tap.silence = true;
  }
  const std::vector<int16_t> before(heard.end() - 16000 / 2, heard.end());
  EXPECT_GT(qorhs::testing::GoertzelAmplitude(before.data(), before.size(), 16000, 1000), 1000);

  heard.clear();
  for (size_t block = 200; block < 250; ++block) {
    const std::vector<int16_t> out = Block(tone, block);
    heard.insert(heard.end(), out.begin(), out.end());
  }
  // The silenced blocks: after the first (the resampler's tail), nothing of
  // the tone comes out of B.
  const std::vector<int16_t> silenced(heard.begin() + 160, heard.end());
  int peak = 0;
  for (int16_t v : silenced) peak = std::max(peak, std::abs(static_cast<int>(v)));
  EXPECT_LE(peak, 2);

  ASSERT_EQ(mediaB->DeRegisterExternalMediaProcessing(b.channel, kPlaybackPerChannel), 0);
  heard.clear();
  for (size_t block = 250; block < 300; ++block) {
    const std::vector<int16_t> out = Block(tone, block);
    heard.insert(heard.end(), out.begin(), out.end());
  }
  const std::vector<int16_t> after(heard.end() - 160 * 20, heard.end());
  EXPECT_GT(qorhs::testing::GoertzelAmplitude(after.data(), after.size(), 16000, 1000), 1000);
  std::lock_guard<std::mutex> lock(tap.mutex);
  EXPECT_EQ(tap.types.size(), 250u);
}

}  // namespace
}  // namespace vox::testing
