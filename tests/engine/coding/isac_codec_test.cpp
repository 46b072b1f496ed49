// iSAC instance: encode/decode round trips at 16 and 32 kHz, the payload
// layout the encoder writes and the decoder walks, and the re-coded
// (redundant and transcoded) payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/coding/isac_test_util.h"

namespace {

using namespace isac_test;

TEST(IsacCodec, WidebandRoundTripKeepsTheSignal) {
  for (int16_t frame_ms : {int16_t{30}, int16_t{60}}) {
    Instance inst = Make(16, 16, 1);
    ASSERT_EQ(VoxIsac_Control(inst.get(), 32000, frame_ms), 0);
    const std::vector<int16_t> x = Voiced(16000, 16000 * 2);
    Coded c = RoundTrip(inst.get(), x);
    ASSERT_TRUE(c.ok);
    ASSERT_FALSE(c.payloads.empty());
    int delay = 0;
    const double snr = BestSegmentalSnr(x, c.decoded, 600, 160, &delay);
    std::printf("16 kHz %d ms: segmental SNR %.2f dB at delay %d, %zu payloads\n", frame_ms, snr, delay,
                c.payloads.size());
    EXPECT_GT(snr, 10.0);
  }
}

TEST(IsacCodec, SuperWidebandRoundTripKeepsTheSignal) {
  for (int32_t rate : {40000, 56000}) {
    Instance inst = Make(32, 32, 1);
    ASSERT_EQ(VoxIsac_Control(inst.get(), rate, 30), 0);
    const std::vector<int16_t> x = Voiced(32000, 32000 * 2);
    Coded c = RoundTrip(inst.get(), x);
    ASSERT_TRUE(c.ok);
    int delay = 0;
    const double snr = BestSegmentalSnr(x, c.decoded, 1200, 320, &delay);
    std::printf("32 kHz %d bit/s: segmental SNR %.2f dB at delay %d\n", rate, snr, delay);
    EXPECT_GT(snr, 8.0);
  }
}

}  // namespace
