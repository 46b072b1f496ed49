// iSAC instance: encode/decode round trips at 16 and 32 kHz, the payload
// layout the encoder writes and the decoder walks, and the re-coded
// (redundant and transcoded) payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/coding/coding_test_util.h"
#include "engine/coding/isac/lpc_coding.h"
#include "engine/coding/isac_test_util.h"

namespace {

using namespace isac_test;

// Codes and decodes two seconds of voiced signal at both frame lengths. The decoded signal lags
// the input, so the score is the segmental SNR at the best matching delay, which comes back
// through the last argument. Printing the measured value shows how much margin remains above the
// 10 dB threshold.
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
    std::printf("[ measure ] 16 kHz %d ms: segmental SNR %.2f dB at delay %d, %zu payloads\n", frame_ms, snr, delay,
                c.payloads.size());
    EXPECT_GT(snr, 10.0);
  }
}

// Same measurement at 32 kHz. A 10 ms block is now 320 samples, so both sample counts passed to
// BestSegmentalSnr double from 600 and 160 to 1200 and 320.
TEST(IsacCodec, SuperWidebandRoundTripKeepsTheSignal) {
  for (int32_t rate : {40000, 56000}) {
    Instance inst = Make(32, 32, 1);
    ASSERT_EQ(VoxIsac_Control(inst.get(), rate, 30), 0);
    const std::vector<int16_t> x = Voiced(32000, 32000 * 2);
    Coded c = RoundTrip(inst.get(), x);
    ASSERT_TRUE(c.ok);
    int delay = 0;
    const double snr = BestSegmentalSnr(x, c.decoded, 1200, 320, &delay);
    std::printf("[ measure ] 32 kHz %d bit/s: segmental SNR %.2f dB at delay %d\n", rate, snr, delay);
    EXPECT_GT(snr, 8.0);
  }
}

// The lower-band length of a payload: what the lower-band decoder consumes.
int LowerBandLength(const uint8_t* payload, int length) {
  // A new decoder for every call keeps the result independent of earlier payloads. The reset comes
  // before the load so that it cannot disturb the loaded stream.
  IsacLowerBandDecoder dec;
  VoxIsac_ResetLowerBandDecoder(&dec);
  VoxIsac_LoadPayload(&dec.stream, payload, length);
  // 960 samples hold a 60 ms frame at 16 kHz, the longer of the two frame lengths. The samples are
  // dropped; callers want the byte count.
  float out[960];
  int16_t n = 0;
  return VoxIsac_DecodeLb(out, &dec, &n, 0);
}

// Feeds x in 10 ms blocks and returns payload number skip, counted from zero, so skip = 3 gives
// the fourth one. Encoding stops right there, which leaves the instance holding the state of the
// returned frame; the tests that ask for a redundant or re-coded payload afterwards depend on
// that.
std::vector<uint8_t> FirstPayload(IsacInstance* inst, const std::vector<int16_t>& x, int skip = 0) {
  const int step = VoxIsac_EncSampRate(inst) == 32 ? 320 : 160;
  // The spare bytes leave room for the zero that the encoder can write just past the length it
  // returns, see SuperWidebandWithoutUpperBandMarksTheByteAfter.
  uint8_t payload[kIsacMaxPayloadBytes + 8];
  for (size_t pos = 0; pos + static_cast<size_t>(step) <= x.size(); pos += static_cast<size_t>(step)) {
    const int16_t n = VoxIsac_Encode(inst, x.data() + pos, payload);
    // The short circuit matters: skip counts down on finished payloads, not on the calls that
    // return 0 while a frame is still filling.
    if (n > 0 && skip-- == 0) return std::vector<uint8_t>(payload, payload + n);
    if (n < 0) break;
  }
  // An encoder error and input that runs out too early both end here, so callers assert that the
  // result is not empty.
  return {};
}

// Walks three frames call by call. Calls before the last one of a frame return 0 and the last
// returns the payload, so a 60 ms frame still fetches the far-end index in its third call although
// its payload comes in the sixth.
TEST(IsacCodec, ThreeCallsPerThirtyAndSixPerSixtyMilliseconds) {
  const std::vector<int16_t> x = Voiced(16000, 16000);
  for (int16_t frame_ms : {int16_t{30}, int16_t{60}}) {
    Instance inst = Make(16, 16, 1);
    ASSERT_EQ(VoxIsac_Control(inst.get(), 32000, frame_ms), 0);
    const int calls = frame_ms / 10;
    uint8_t payload[kIsacMaxPayloadBytes];
    for (int frame = 0; frame < 3; ++frame) {
      for (int k = 0; k < calls; ++k) {
        // The far-end index is taken once per frame, in its third call.
        const float before = inst->bandwidthEstimator.recMaxDelayAvgQ;
        const int16_t n = VoxIsac_Encode(inst.get(), x.data() + 160 * (frame * calls + k), payload);
        // The fetch has no flag of its own, so it is recognised by the change it makes in the
        // estimator's average. The exact float comparison is intended: a call without a fetch must
        // leave the value untouched.
        const bool fetched = inst->bandwidthEstimator.recMaxDelayAvgQ != before;
        EXPECT_EQ(fetched, k == 2) << frame_ms << " ms, call " << k;
        if (k + 1 < calls) {
          EXPECT_EQ(n, 0) << frame_ms << " ms, call " << k;
        } else {
          ASSERT_GT(n, 0);
          // At 16 kHz there is no upper-band layer, so the lower-band decoder must consume the
          // payload to its last byte.
          EXPECT_EQ(LowerBandLength(payload, n), n);
        }
      }
    }
  }
}

TEST(IsacCodec, PayloadLimitHoldsEveryLowerBandLayer) {
  // Loud noise wants far more than 100 bytes per frame.
  std::vector<int16_t> x(16000 * 2);
  // The fixed seed gives the same noise on every run, and the limited and the unlimited encoder
  // below both code this one signal.
  std::mt19937 gen(3);
  std::uniform_int_distribution<int> d(-20000, 20000);
  for (auto& v : x) v = static_cast<int16_t>(d(gen));
  Instance inst = Make(16, 16, 1);
  ASSERT_EQ(VoxIsac_Control(inst.get(), 32000, 30), 0);
  // 32000 bit/s comes to 120 bytes per 30 ms, so a limit of 100 bytes lies below even the nominal
  // frame size.
  inst->lowerBandEncoder.payloadLimitBytes30 = 100;
  Coded c = RoundTrip(inst.get(), x);
  ASSERT_TRUE(c.ok);
  // Two seconds hold 66 whole frames of 480 samples; asking for more than 50 makes sure the size
  // check below runs over a real number of payloads.
  ASSERT_GT(c.payloads.size(), 50u);
  for (const auto& p : c.payloads) EXPECT_LE(p.size(), 100u);

  // Counter-check without the limit: if no payload went over 100 bytes here, the loop above would
  // pass without the limit doing anything.
  Instance free_rate = Make(16, 16, 1);
  ASSERT_EQ(VoxIsac_Control(free_rate.get(), 32000, 30), 0);
  Coded big = RoundTrip(free_rate.get(), x);
  size_t largest = 0;
  for (const auto& p : big.payloads) largest = std::max(largest, p.size());
  EXPECT_GT(largest, 100u);
}

// Takes apart a payload with both bands. After the lower band come a length byte, the upper-band
// stream and a four-byte CRC, and the length byte counts itself and the CRC. The second half
// decodes altered copies to show what the decoder does with a bad CRC, a missing layer and a bad
// trailing length.
TEST(IsacCodec, SuperWidebandLayerIsCrcGuarded) {
  const std::vector<int16_t> x = Voiced(32000, 32000);
  Instance inst = Make(32, 32, 1);
  ASSERT_EQ(VoxIsac_Control(inst.get(), 56000, 30), 0);
  const std::vector<uint8_t> p = FirstPayload(inst.get(), x, 3);
  ASSERT_FALSE(p.empty());
  const int lower = LowerBandLength(p.data(), static_cast<int>(p.size()));
  ASSERT_GT(lower, 0);
  ASSERT_LT(lower, static_cast<int>(p.size()));
  const int layer = p[static_cast<size_t>(lower)];
  EXPECT_EQ(lower + layer, static_cast<int>(p.size()));
  uint32_t crc = 0;
  // The CRC covers the stream alone, without the length byte and the four CRC bytes: a layer of 40
  // would have 35 covered bytes starting at lower + 1.
  ASSERT_EQ(VoxIsac_GetCrc(p.data() + lower + 1, static_cast<int16_t>(layer - 5), &crc), 0);
  const uint8_t* tail = p.data() + p.size() - 4;
  EXPECT_EQ(crc, (uint32_t{tail[0]} << 24) | (uint32_t{tail[1]} << 16) | (uint32_t{tail[2]} << 8) | tail[3]);

  // Damaged CRC: no error, and the output is what the lower band alone gives.
  std::vector<uint8_t> damaged = p;
  // Flipping one bit of the stored CRC leaves the upper-band stream itself intact, so a difference
  // in the output can only come from the CRC check.
  damaged.back() ^= 0x01;
  // Each payload gets its own decoder, because filter and overlap state left by one decode would
  // spoil the sample-exact comparison of the outputs.
  auto decode = [](const std::vector<uint8_t>& payload, int dec_khz, int* result) {
    Instance d = Make(32, dec_khz, 1);
    std::vector<int16_t> out(1920);
    int16_t type = -1;
    *result = VoxIsac_Decode(d.get(), payload.data(), static_cast<int16_t>(payload.size()), out.data(), &type);
    // This is checked for the refused payload too: the type is already stored when the decoder
    // returns -1.
    EXPECT_EQ(type, 0);
    // A negative result becomes an empty output instead of a huge size after the cast.
    out.resize(static_cast<size_t>(std::max(*result, 0)));
    return out;
  };
  int r_full = 0, r_damaged = 0, r_lower = 0, r_wide = 0;
  const auto full = decode(p, 32, &r_full);
  const auto muted = decode(damaged, 32, &r_damaged);
  const auto lower_only = decode(std::vector<uint8_t>(p.begin(), p.begin() + lower), 32, &r_lower);
  EXPECT_EQ(r_full, 960);
  EXPECT_EQ(r_damaged, 960);
  EXPECT_EQ(r_lower, 960);
  EXPECT_EQ(muted, lower_only);
  // Needed beside the equality above: it shows that the upper band was audible in the intact
  // payload, so dropping it really changed something.
  EXPECT_NE(full, muted);
  // A wideband decoder walks the layer and keeps the lower band.
  const auto wide = decode(p, 16, &r_wide);
  EXPECT_EQ(r_wide, 480);

  // A trailing layer with a zero length byte is refused.
  std::vector<uint8_t> trailing = p;
  // A length counts its own byte, so 0 would never move the walk forward. The walk gets past the
  // genuine layer first and then meets this byte.
  trailing.push_back(0);
  int r_trailing = 0;
  decode(trailing, 32, &r_trailing);
  EXPECT_EQ(r_trailing, -1);
}

TEST(IsacCodec, SuperWidebandWithoutUpperBandMarksTheByteAfter) {
  // Bandwidth 8 at 32 kHz: lower band only, and the byte after it is 0.
  const std::vector<int16_t> x = Voiced(32000, 32000);
  // 30000 bit/s is low enough that the encoder picks bandwidth 8 although it samples at 32 kHz.
  Instance inst = Make(32, 32, 1);
  ASSERT_EQ(VoxIsac_Control(inst.get(), 30000, 30), 0);
  ASSERT_EQ(inst->bandwidthKHz, 8);
  uint8_t payload[kIsacMaxPayloadBytes + 8];
  int checked = 0;
  for (size_t pos = 0; pos + 320 <= x.size() && checked < 5; pos += 320) {
    // Refilled before every call, so a zero found after the payload was written by this call and
    // is not left over from memory or an earlier frame.
    std::memset(payload, 0xEE, sizeof(payload));
    const int16_t n = VoxIsac_Encode(inst.get(), x.data() + pos, payload);
    ASSERT_GE(n, 0);
    if (n == 0) continue;
    EXPECT_EQ(LowerBandLength(payload, n), n);
    // The marker lies outside the returned length: n counts the lower band alone, and a caller's
    // buffer needs one byte more.
    EXPECT_EQ(payload[n], 0);
    ++checked;
  }
  EXPECT_EQ(checked, 5);
}

// Appends tails to a valid 16 kHz payload and decodes them at both rates. The walk jumps from
// length byte to length byte and must land exactly on the payload end within ten layers. For {2,
// 1, 5} it steps over 2 and 1, then meets a length of 5 with one byte left.
TEST(IsacCodec, LayerWalkAcceptsPaddingAndRefusesBadLengths) {
  const std::vector<int16_t> x = Voiced(16000, 16000);
  Instance enc = Make(16, 16, 1);
  ASSERT_EQ(VoxIsac_Control(enc.get(), 32000, 30), 0);
  const std::vector<uint8_t> p = FirstPayload(enc.get(), x, 2);
  ASSERT_FALSE(p.empty());
  struct Case {
    std::vector<uint8_t> tail;
    bool accepted;
  };
  const Case cases[] = {
      {{3, 0x5A, 0xA5}, true},          // padding of 3: lands on the end
      {{2, 1, 5}, false},               // the second layer overshoots
      {{0}, false},                     // zero length byte
      {{4, 9, 9}, false},               // overshoots the payload
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, true},     // ten layers
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, false}  // eleven layers
  };
  for (int khz : {16, 32}) {
    for (const Case& c : cases) {
      std::vector<uint8_t> payload = p;
      payload.insert(payload.end(), c.tail.begin(), c.tail.end());
      Instance dec = Make(16, khz, 1);
      int16_t out[1920], type;
      const int16_t r = VoxIsac_Decode(dec.get(), payload.data(), static_cast<int16_t>(payload.size()), out, &type);
      if (c.accepted) {
        // Accepted padding adds no samples: the result is still 30 ms, 480 samples at 16 kHz or
        // 960 at 32 kHz.
        EXPECT_EQ(r, khz == 16 ? 480 : 960) << khz << " kHz, tail of " << c.tail.size();
      } else {
        EXPECT_EQ(r, -1) << khz << " kHz, tail of " << c.tail.size();
        EXPECT_EQ(VoxIsac_GetErrorCode(dec.get()), kIsacErrLengthMismatch);
      }
    }
  }
  // Over the payload limit: the lower band reads the first 600 bytes, the
  // layer walk the whole payload (padding layers up to 610 bytes here).
  std::vector<uint8_t> big = p;
  while (big.size() < 610) {
    // A length byte reaches at most 255, so the gap is filled with several layers, each a length
    // byte k and k - 1 fill bytes. From 120 bytes, 490 are missing, which gives layers of 255 and
    // 235 and ends exactly at 610.
    const size_t k = std::min<size_t>(255, 610 - big.size());
    big.push_back(static_cast<uint8_t>(k));
    big.insert(big.end(), k - 1, 0x33);
  }
  for (int khz : {16, 32}) {
    Instance dec = Make(16, khz, 1);
    int16_t out[1920], type;
    EXPECT_EQ(VoxIsac_Decode(dec.get(), big.data(), static_cast<int16_t>(big.size()), out, &type),
              khz == 16 ? 480 : 960)
        << khz << " kHz";
  }
}

TEST(IsacCodec, SixtyMillisecondPayloadAtBothDecoderRates) {
  const std::vector<int16_t> x = Voiced(16000, 16000);
  Instance enc = Make(16, 16, 1);
  ASSERT_EQ(VoxIsac_Control(enc.get(), 20000, 60), 0);
  const std::vector<uint8_t> p = FirstPayload(enc.get(), x, 1);
  ASSERT_FALSE(p.empty());
  for (int khz : {16, 32}) {
    Instance dec = Make(16, khz, 1);
    std::vector<int16_t> out(1920);
    int16_t type;
    // 60 ms is 960 samples at 16 kHz and 1920 at 32 kHz, which fills the buffer completely.
    EXPECT_EQ(VoxIsac_Decode(dec.get(), p.data(), static_cast<int16_t>(p.size()), out.data(), &type), khz * 60);
  }
}

TEST(IsacCodec, ChannelAdaptivePaddingKeepsTheWalk) {
  // In channel-adaptive mode the rate model pads frames 11 to 15 up to the
  // initial rate: 75 bytes at 30 ms (bandwidth 8), 210 bytes at bandwidth 16.
  // Silence codes into far fewer bytes, so those frames carry padding.
  for (int khz : {16, 32}) {
    Instance inst = Make(khz, khz, 0);
    ASSERT_EQ(VoxIsac_ControlBwe(inst.get(), 0, 30, 1), 0);
    // One second of silence gives 33 whole 30 ms frames, enough for the 16 looked at below.
    const std::vector<int16_t> in(static_cast<size_t>(khz * 1000), 0);
    Coded c = RoundTrip(inst.get(), in);
    ASSERT_TRUE(c.ok) << khz;
    ASSERT_GE(c.payloads.size(), 16u);
    // Worked out from the rates: 75 bytes in 30 ms are 20000 bit/s and 210 bytes are 56000 bit/s.
    const size_t floor = khz == 16 ? 75u : 210u;
    for (size_t k = 0; k < 16; ++k) {
      const auto& p = c.payloads[k];
      const int lower = LowerBandLength(p.data(), static_cast<int>(p.size()));
      // k counts from zero, so frames 11 to 15 are k = 10 to 14. Frames on both sides of that
      // range must stay below the floor, which pins where the padding starts and ends.
      if (k >= 10 && k < 15) {
        EXPECT_EQ(p.size(), floor) << khz << " kHz, frame " << k;
        EXPECT_LT(lower, static_cast<int>(p.size()));
      } else {
        EXPECT_LT(p.size(), floor) << khz << " kHz, frame " << k;
      }
    }
  }
}

TEST(IsacCodec, RedundantPayloadRepeatsTheFrameIndices) {
  const std::vector<int16_t> x = Voiced(16000, 16000);
  Instance inst = Make(16, 16, 1);
  ASSERT_EQ(VoxIsac_Control(inst.get(), 32000, 30), 0);
  uint8_t red[kIsacMaxPayloadBytes];
  // Before the first coded frame there is no saved data to repeat, and the call reports -1.
  EXPECT_EQ(VoxIsac_GetRedPayload(inst.get(), red), -1);
  const std::vector<uint8_t> p = FirstPayload(inst.get(), x, 4);
  ASSERT_FALSE(p.empty());
  const int16_t r = VoxIsac_GetRedPayload(inst.get(), red);
  ASSERT_GT(r, 0);
  EXPECT_LT(r, static_cast<int16_t>(p.size()));

  struct Fields {
    int16_t frame = 0, index = 0, gains[4] = {};
    double lags[4] = {}, lars[kIsacLpcLarValues] = {};
  };
  // Reads the parameters in the order they lie in the stream. The arithmetic coder has no field
  // boundaries, so skipping or swapping a field would garble all that follow, and the lag decoder
  // also needs the gains just read.
  auto read = [](const uint8_t* bytes, int n) {
    Fields f;
    IsacBitstream s;
    VoxIsac_LoadPayload(&s, bytes, n);
    EXPECT_EQ(VoxIsac_DecodeFrameLen(&s, &f.frame), 0);
    EXPECT_EQ(VoxIsac_DecodeSendBW(&s, &f.index), 0);
    EXPECT_EQ(VoxIsac_DecodePitchGain(&s, f.gains), 0);
    EXPECT_EQ(VoxIsac_DecodePitchLag(&s, f.gains, f.lags), 0);
    EXPECT_EQ(VoxIsac_DecodeLpcCoef(&s, f.lars), 0);
    return f;
  };
  const Fields a = read(p.data(), static_cast<int>(p.size()));
  const Fields b = read(red, r);
  EXPECT_EQ(a.frame, b.frame);
  EXPECT_EQ(a.index, b.index);
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(a.gains[k], b.gains[k]);
    EXPECT_EQ(a.lags[k], b.lags[k]);
  }
  int gains_differ = 0;
  for (int s = 0; s < 6; ++s) {
    // The values form six groups of 20. Those from 2 on must match exactly, while the first of a
    // group may differ because the redundant payload lowers the level; at least one has to.
    for (int k = 2; k < 20; ++k) EXPECT_EQ(a.lars[20 * s + k], b.lars[20 * s + k]) << s << "/" << k;
    if (a.lars[20 * s] != b.lars[20 * s]) ++gains_differ;
  }
  EXPECT_GT(gains_differ, 0);

  // The redundant decode undoes the level reduction: close to the main one.
  Instance d1 = Make(16, 16, 1), d2 = Make(16, 16, 1);
  std::vector<int16_t> main_out(960), red_out(960);
  int16_t type;
  ASSERT_EQ(VoxIsac_Decode(d1.get(), p.data(), static_cast<int16_t>(p.size()), main_out.data(), &type), 480);
  ASSERT_EQ(VoxIsac_DecodeRcu(d2.get(), red, r, red_out.data(), &type), 480);
  double e_main = 0, e_red = 0;
  for (int k = 0; k < 480; ++k) {
    e_main += double(main_out[k]) * main_out[k];
    e_red += double(red_out[k]) * red_out[k];
  }
  // Factors of 0.3 and 3 allow about 5 dB either way. Exact samples are not expected, since the
  // redundant payload is a coarser coding of the frame.
  EXPECT_GT(e_red, 0.3 * e_main);
  EXPECT_LT(e_red, 3.0 * e_main);
}

TEST(IsacCodec, NewBitStreamAtTheSameRateRecodesUnchanged) {
  const std::vector<int16_t> x = Voiced(16000, 16000);
  Instance inst = Make(16, 16, 1);
  ASSERT_EQ(VoxIsac_Control(inst.get(), 32000, 30), 0);
  const std::vector<uint8_t> p = FirstPayload(inst.get(), x, 4);
  ASSERT_FALSE(p.empty());
  // The payload carries a bandwidth index, so the frame's own index is passed back in; another one
  // would break the byte comparison.
  const int16_t index = inst->lowerBandEncoder.lastBandwidthIndex;
  // 50000 lies above the frame's rate and must change nothing either. The second pass also shows
  // that re-coding leaves the saved frame data usable for a further call.
  for (int32_t rate : {32000, 50000}) {
    uint8_t again[kIsacMaxPayloadBytes];
    const int16_t n = VoxIsac_GetNewBitStream(inst.get(), index, 0, rate, again, 0);
    ASSERT_EQ(n, static_cast<int16_t>(p.size())) << rate;
    EXPECT_EQ(std::vector<uint8_t>(again, again + n), p) << rate;
  }
  // A lower rate gives a smaller payload that still decodes.
  uint8_t lower[kIsacMaxPayloadBytes];
  const int16_t n = VoxIsac_GetNewBitStream(inst.get(), index, 0, 16000, lower, 0);
  ASSERT_GT(n, 0);
  EXPECT_LT(n, static_cast<int16_t>(p.size()));
  Instance dec = Make(16, 16, 1);
  int16_t out[960], type;
  EXPECT_EQ(VoxIsac_Decode(dec.get(), lower, n, out, &type), 480);
}

// Re-coding a super-wideband frame at a lower rate scales and codes the
// upper band's gains and spectrum again: the layer stays, smaller, and the
// payload decodes; at the frame's own rate the layer is the coded one.
TEST(IsacCodec, NewBitStreamRecodesTheUpperBand) {
  struct Case {
    int32_t rate, lowerRate;
  };
  // The pairs cover both upper bandwidths: 44000 bit/s gives 12 kHz and 56000 gives 16 kHz. Each
  // lower rate is 5000 below, and the layer must survive that drop.
  for (const Case& c : {Case{44000, 39000}, Case{56000, 51000}}) {
    const std::vector<int16_t> x = Voiced(32000, 32000);
    Instance inst = Make(32, 32, 1);
    ASSERT_EQ(VoxIsac_Control(inst.get(), c.rate, 30), 0);
    const std::vector<uint8_t> p = FirstPayload(inst.get(), x, 3);
    ASSERT_FALSE(p.empty());
    const int lower_of_p = LowerBandLength(p.data(), static_cast<int>(p.size()));
    ASSERT_LT(lower_of_p, static_cast<int>(p.size())) << c.rate;
    const int16_t index = inst->lowerBandEncoder.lastBandwidthIndex;
    uint8_t same[kIsacMaxPayloadBytes];
    const int16_t m = VoxIsac_GetNewBitStream(inst.get(), index, 0, c.rate, same, 0);
    ASSERT_EQ(m, static_cast<int16_t>(p.size())) << c.rate;
    EXPECT_EQ(std::vector<uint8_t>(same, same + m), p) << c.rate;

    uint8_t lower[kIsacMaxPayloadBytes];
    const int16_t n = VoxIsac_GetNewBitStream(inst.get(), index, 0, c.lowerRate, lower, 0);
    ASSERT_GT(n, 0) << c.rate;
    const int lower_of_n = LowerBandLength(lower, n);
    ASSERT_LT(lower_of_n, n) << c.rate;  // the upper-band layer is there
    // Compares the layers alone, length byte and CRC included on both sides. Comparing whole
    // payloads could hide an upper band that did not shrink behind a smaller lower band.
    EXPECT_LT(n - lower_of_n, static_cast<int>(p.size()) - lower_of_p) << c.rate;
    Instance dec = Make(32, 32, 1);
    int16_t out[1920], type;
    EXPECT_EQ(VoxIsac_Decode(dec.get(), lower, n, out, &type), 960) << c.rate;
  }
}

TEST(IsacCodec, TwelveKilohertzUpperBandWaitsAfterALowerBandOnlyPayload) {
  const std::vector<int16_t> x = Voiced(32000, 32000);
  Instance inst = Make(32, 32, 1);
  ASSERT_EQ(VoxIsac_Control(inst.get(), 44000, 30), 0);
  ASSERT_EQ(inst->bandwidthKHz, 12);
  std::vector<std::vector<uint8_t>> payloads;
  // Every call starts again at the beginning of x with the same instance, so this yields four
  // consecutive payloads of the encoder, each made from the same first 30 ms.
  for (int skip = 0; skip < 4; ++skip) payloads.push_back(FirstPayload(inst.get(), x, 0));
  Instance dec = Make(32, 32, 1);
  std::vector<int16_t> out(1920);
  int16_t type;
  const int lower = LowerBandLength(payloads[0].data(), static_cast<int>(payloads[0].size()));
  ASSERT_LT(lower, static_cast<int>(payloads[0].size()));
  // Passing the lower-band length cuts the layer off without touching the bytes, which makes this
  // a lower-band-only payload for the decoder.
  ASSERT_EQ(VoxIsac_Decode(dec.get(), payloads[0].data(), static_cast<int16_t>(lower), out.data(), &type), 960);
  EXPECT_EQ(dec->resetFlag8kHz, 2);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(VoxIsac_Decode(dec.get(), payloads[static_cast<size_t>(k)].data(),
                             static_cast<int16_t>(payloads[static_cast<size_t>(k)].size()), out.data(), &type),
              960);
    // The flag counts down by one for each payload with an upper band: 2 after the cut payload,
    // then 1, 0 and 0.
    EXPECT_EQ(dec->resetFlag8kHz, std::max(0, 2 - k));
  }
}

TEST(IsacCodec, UpperBandCarriesItsBandwidth) {
  // A 10 kHz tone lies in both upper bandwidths, a 14 kHz tone only in 16;
  // a speech-like lower band keeps the encoder busy below 8 kHz.
  const std::vector<int16_t> voiced = Voiced(32000, 32000);
  for (double freq : {10000.0, 14000.0}) {
    const std::vector<int16_t> tone = coding_test::Tone(freq, 32000, 32000, 3000.0);
    std::vector<int16_t> x(voiced.size());
    // Halving the voiced signal leaves room for the tone: at most about 16384 + 3000, well inside
    // 16 bits.
    for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<int16_t>(voiced[k] / 2 + tone[k]);
    for (int32_t rate : {44000, 56000}) {
      Instance inst = Make(32, 32, 1);
      ASSERT_EQ(VoxIsac_Control(inst.get(), rate, 30), 0);
      Coded c = RoundTrip(inst.get(), x);
      ASSERT_TRUE(c.ok);
      const int n = 16000;
      ASSERT_GE(c.decoded.size(), static_cast<size_t>(8000 + n));
      // The first 8000 samples, 250 ms, are left out as start-up. Over the 16000 samples measured
      // both tones complete a whole number of cycles, 5000 and 7000, and an amplitude does not
      // depend on the codec's delay.
      const double in = coding_test::GoertzelAmplitude(x.data() + 8000, n, freq, 32000);
      const double out = coding_test::GoertzelAmplitude(c.decoded.data() + 8000, n, freq, 32000);
      // Of the four combinations only 14 kHz at 44000 bit/s falls outside the coded band; there
      // the tone must drop by at least 20 dB.
      const bool inside = freq < 12000.0 || rate == 56000;
      if (inside) {
        EXPECT_GT(out, 0.5 * in) << freq << " Hz at " << rate;
        EXPECT_LT(out, 2.0 * in) << freq << " Hz at " << rate;
      } else {
        EXPECT_LT(out, 0.1 * in) << freq << " Hz at " << rate;
      }
    }
  }
}

TEST(IsacCodec, UpperBandStreamKeepsToTheRoomLeft) {
  // The stream stops at payload limit - bytes used - 3 before its
  // termination (400-byte payload, 180-byte lower band: 212 bytes). An
  // encoder without a limit on the same input shows the limit was needed,
  // and that the limit leaves the saved gains alone.
  struct Case {
    int16_t payload;
    int16_t used;
  };
  for (int16_t bandwidth : {int16_t{12}, int16_t{16}}) {
    for (const Case& c : {Case{400, 185}, Case{150, 110}}) {
      std::mt19937 gen(9);
      std::uniform_int_distribution<int> d(-20000, 20000);
      auto enc = std::make_unique<IsacUpperBandEncoder>();
      auto free_enc = std::make_unique<IsacUpperBandEncoder>();
      VoxIsac_ResetUpperBandEncoder(enc.get(), bandwidth);
      VoxIsac_ResetUpperBandEncoder(free_enc.get(), bandwidth);
      enc->maxPayloadSizeBytes = c.payload;
      free_enc->maxPayloadSizeBytes = 2000;
      // The + 2 allows for the bytes that termination adds. The two cases give 400 - 185 - 3 + 2 =
      // 214 and 150 - 110 - 3 + 2 = 39.
      const int bound = c.payload - c.used - 3 + 2;
      int frames = 0, coded = 0, largest_free = 0;
      for (int call = 0; call < 30; ++call) {
        float x[160];
        for (float& v : x) v = static_cast<float>(d(gen));
        enc->bytesUsed = c.used;
        free_enc->bytesUsed = 0;
        float y[160];
        // Copied before either encoder runs, so both get the same samples even if one of them
        // works in place.
        std::copy(x, x + 160, y);
        const int u = bandwidth == 16 ? VoxIsac_EncodeUb16(x, enc.get(), 0) : VoxIsac_EncodeUb12(x, enc.get(), 0);
        const int f = bandwidth == 16 ? VoxIsac_EncodeUb16(y, free_enc.get(), 0)
                                      : VoxIsac_EncodeUb12(y, free_enc.get(), 0);
        largest_free = std::max(largest_free, f);
        // A frame is coded on every third call, the first on the third.
        if (call % 3 != 2) {
          EXPECT_EQ(u, 0) << bandwidth << " call " << call;
          continue;
        }
        ++frames;
        // The gains kept for a redundant payload are the ones computed, not
        // the ones the limit scaled down.
        for (int k = 0; k < (bandwidth == 16 ? 12 : 6); ++k)
          EXPECT_DOUBLE_EQ(enc->saved.lpcGain[k], free_enc->saved.lpcGain[k]) << bandwidth << " call " << call;
        // A frame that cannot be made to fit is a permitted outcome, reported as the negated error
        // code. Its saved gains have been checked by then, and the count of coded frames below
        // makes sure that not every frame ends this way.
        if (u == -kIsacErrPayloadLimit) continue;
        ASSERT_GT(u, 0) << bandwidth;
        EXPECT_LE(u, bound) << bandwidth << " room " << c.payload - c.used;
        ++coded;
      }
      EXPECT_EQ(frames, 10);
      EXPECT_GT(coded, 0) << bandwidth << " room " << c.payload - c.used;
      // Only the tight case is required to show that the unlimited encoder goes over the bound;
      // the 214-byte case may fit without help.
      if (c.payload == 150) {
        EXPECT_GT(largest_free, bound) << bandwidth;
      }
    }
  }
}

}  // namespace
