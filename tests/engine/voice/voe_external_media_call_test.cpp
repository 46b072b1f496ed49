// A call between two engines driven only by the host: A's recording is
// pushed in through external recording, B's playout pulled out through
// external playout, the packets carried by external transports.
#include <gtest/gtest.h>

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
  VoEExternalMedia* mediaA = nullptr;
  VoEExternalMedia* mediaB = nullptr;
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

}  // namespace
}  // namespace vox::testing
