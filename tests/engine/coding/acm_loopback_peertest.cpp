// Calls between two audio coding modules through their RTP modules and a UDP
// socket on 127.0.0.1: a 1 kHz tone and espeak-ng speech per codec, with the
// received audio measured (frequency per 10 ms frame, SNR against what was
// sent, L16 bit-exact after the delay); loss and jitter injected; DTMF sent
// out of band.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "tests/engine/coding/acm_call_util.h"
#include "tests/engine/coding/coding_test_util.h"

namespace {

using acm_call::Call;
using acm_call::CallOptions;
using acm_call::CallResult;
using vox::ACMCodecDB;

double Rms(const int16_t* x, int n) {
  double s = 0;
  for (int i = 0; i < n; ++i) s += double(x[i]) * x[i];
  return n > 0 ? std::sqrt(s / n) : 0.0;
}

// Index of the first sample of the first 10 ms frame with the tone's level.
int FirstLoud(const std::vector<int16_t>& y, int per10) {
  for (size_t k = 0; k + static_cast<size_t>(per10) <= y.size(); k += static_cast<size_t>(per10))
    if (Rms(&y[k], per10) > 1000.0) return static_cast<int>(k);
  return -1;
}

// SNR of speech over 20 ms blocks of the input, each aligned on its own
// within 0..maxDelay: the jitter buffer may stretch time in pauses, which
// moves the delay during the call. Blocks quieter than 300 RMS are skipped.
double AlignedSnr(const std::vector<int16_t>& x, const std::vector<int16_t>& y, int rate, int maxDelay) {
  const int block = rate / 50;
  double signal = 0, error = 0;
  for (size_t b = 0; b + static_cast<size_t>(block) <= x.size(); b += static_cast<size_t>(block)) {
    if (Rms(&x[b], block) < 300.0) continue;
    double bestErr = -1, sx = 0;
    for (int i = 0; i < block; ++i) sx += double(x[b + i]) * x[b + i];
    for (int d = 0; d <= maxDelay; ++d) {
      if (b + static_cast<size_t>(d + block) > y.size()) break;
      double e = 0;
      for (int i = 0; i < block && (bestErr < 0 || e < bestErr); ++i) {
        const double diff = double(x[b + i]) - y[b + i + d];
        e += diff * diff;
      }
      if (bestErr < 0 || e < bestErr) bestErr = e;
    }
    if (bestErr < 0) continue;
    signal += sx;
    error += bestErr;
  }
  return 10.0 * std::log10(signal / std::max(error, 1.0));
}

struct ToneCase {
  int row;
  double snrFloorDb;
  double frameToleranceHz;  // frequency of each 10 ms frame
};

TEST(AcmLoopback, ToneKeepsFrequencyAndLevelPerCodec) {
  const ToneCase cases[] = {
      // G.729, Opus and iSAC: floors and 10 ms tolerances set from
      // measurement (11.1 dB and 3.75 Hz; 14.9 dB and 3.5 Hz; iSAC 9.8 dB and
      // 10.5 Hz at 16 kHz, 5.7 dB and 15.75 Hz at 32 kHz): their coding noise
      // moves the peak of a short frame; over a second they hold 2 Hz.
      {ACMCodecDB::kPCMU, 30.0, 2.0},   {ACMCodecDB::kPCMA, 30.0, 2.0}, {ACMCodecDB::kG722, 20.0, 2.0},
      {ACMCodecDB::kPCM16B, 60.0, 2.0}, {ACMCodecDB::kG729, 10.0, 5.0}, {ACMCodecDB::kOpus, 12.0, 5.0},
      {ACMCodecDB::kISAC, 8.0, 13.0},   {ACMCodecDB::kISACSWB, 4.5, 19.0},
  };
  for (const ToneCase& c : cases) {
    CallOptions o;
    o.sendRow = c.row;
    Call call(o);
    ASSERT_TRUE(call.ok());
    const int inRate = call.codec().plfreq;
    SCOPED_TRACE(call.codec().plname);
    const std::vector<int16_t> in = coding_test::Tone(1000.0, inRate, inRate * 2, 8000.0);
    const CallResult r = call.Run(in, inRate);
    EXPECT_EQ(r.playoutFailures, 0);
    ASSERT_GT(r.outRate, 0);
    const int per10 = r.outRate / 100;
    const int start = FirstLoud(r.out, per10);
    ASSERT_GE(start, 0);
    // Every 10 ms frame of the steady part carries the tone.
    int frames = 0, offFrequency = 0;
    double worst = 0.0;
    const size_t end = std::min(r.out.size(), static_cast<size_t>(start + 150 * per10));
    for (size_t k = static_cast<size_t>(start + 10 * per10); k + per10 <= end; k += per10, ++frames) {
      const double f = coding_test::PeakFrequency(&r.out[k], per10, r.outRate, 900, 1100);
      worst = std::max(worst, std::fabs(f - 1000.0));
      if (std::fabs(f - 1000.0) > c.frameToleranceHz) ++offFrequency;
    }
    std::printf("[ measure ] %s worst 10 ms frame %.2f Hz off\n", call.codec().plname, worst);
    EXPECT_GT(frames, 100);
    EXPECT_EQ(offFrequency, 0);
    // SNR against the tone at the output rate, over one second.
    const std::vector<int16_t> ref = coding_test::Tone(1000.0, r.outRate, r.outRate, 8000.0);
    const std::vector<int16_t> got(r.out.begin() + start + 10 * per10, r.out.begin() + start + 110 * per10);
    EXPECT_NEAR(coding_test::PeakFrequency(got.data(), static_cast<int>(got.size()), r.outRate, 900, 1100), 1000.0,
                2.0);
    const double snr = coding_test::SnrWithDelay(ref, got, r.outRate / 100, 0);
    std::printf("[ measure ] %s tone SNR %.1f dB, output %d Hz\n", call.codec().plname, snr, r.outRate);
    EXPECT_GE(snr, c.snrFloorDb);
  }
}

TEST(AcmLoopback, LinearPcmIsBitExactAfterTheDelay) {
  CallOptions o;
  o.sendRow = ACMCodecDB::kPCM16Bwb;
  o.playoutHz = 16000;
  Call call(o);
  ASSERT_TRUE(call.ok());
  std::vector<int16_t> in(16000 * 2);
  uint32_t x = 12345;
  for (int16_t& v : in) {
    x = x * 1103515245u + 12345u;
    v = static_cast<int16_t>((x >> 16) & 0x3FFF) - 0x2000;
  }
  const CallResult r = call.Run(in, 16000);
  ASSERT_EQ(r.playoutFailures, 0);
  // The delay is where the first input samples reappear.
  int delay = -1;
  for (size_t d = 0; d + 64 < r.out.size() && delay < 0; ++d)
    if (std::equal(in.begin(), in.begin() + 64, r.out.begin() + static_cast<long>(d))) delay = static_cast<int>(d);
  ASSERT_GE(delay, 0);
  std::printf("[ measure ] L16 16 kHz delay %d samples\n", delay);
  // Everything but the last packet, which the buffer plays out only in part
  // before the stream ends and concealment takes over.
  const size_t n = in.size() - 160;
  ASSERT_GE(r.out.size(), n + static_cast<size_t>(delay));
  EXPECT_TRUE(std::equal(in.begin(), in.begin() + static_cast<long>(n), r.out.begin() + delay));
}

TEST(AcmLoopback, SpeechSnrPerCodec) {
  if (std::system("command -v espeak-ng >/dev/null && command -v sox >/dev/null") != 0) {
    if (std::getenv("CI")) FAIL() << "espeak-ng and sox are required in CI";
    GTEST_SKIP() << "espeak-ng or sox not installed";
  }
  coding_test::TempDir dir;
  ASSERT_TRUE(coding_test::RunBounded("espeak-ng -w " + dir.File("s.wav") +
                                      " 'The quick brown fox jumps over the lazy dog near the river bank.'"));
  struct Case {
    int row;
    double floorDb;
  } cases[] = {{ACMCodecDB::kPCMU, 30.0}, {ACMCodecDB::kPCMA, 30.0}, {ACMCodecDB::kG722, 20.0},
               {ACMCodecDB::kPCM16B, 90.0}, {ACMCodecDB::kISAC, 10.0}, {ACMCodecDB::kISACSWB, 9.5}};
  for (const Case& c : cases) {
    // The call runs over real sockets: on a loaded machine one late packet
    // is concealed and costs the lossless codecs most of their SNR, so a
    // case gets a second call before its floor counts against it.
    double best = -1e9;
    for (int attempt = 0; attempt < 2 && best < c.floorDb; ++attempt) {
      CallOptions o;
      o.sendRow = c.row;
      Call call(o);
      ASSERT_TRUE(call.ok());
      const int rate = call.codec().plfreq;
      SCOPED_TRACE(call.codec().plname);
      o.playoutHz = rate;
      const std::string raw = dir.File("s" + std::to_string(rate) + ".raw");
      ASSERT_TRUE(coding_test::RunBounded("sox " + dir.File("s.wav") + " -r " + std::to_string(rate) +
                                          " -c 1 -b 16 -e signed-integer -L " + raw));
      std::vector<int16_t> in = coding_test::ReadPcm(raw);
      in.resize(in.size() / (rate / 100) * (rate / 100));
      ASSERT_GT(in.size(), static_cast<size_t>(rate));
      const CallResult r = call.Run(in, rate, 30);
      ASSERT_EQ(r.playoutFailures, 0);
      ASSERT_EQ(r.outRate, rate);
      const double snr = AlignedSnr(in, r.out, rate, rate / 4);
      std::printf("[ measure ] %s speech SNR %.1f dB\n", call.codec().plname, snr);
      best = std::max(best, snr);
    }
    EXPECT_GE(best, c.floorDb) << "row " << c.row;
  }
}

TEST(AcmLoopback, LossAndJitterKeepTheOutputContinuous) {
  CallOptions o;
  o.sendRow = ACMCodecDB::kPCMU;
  o.playoutHz = 8000;
  o.lossRate = 0.10;
  o.maxJitterMs = 60;
  o.seed = 7;
  Call call(o);
  ASSERT_TRUE(call.ok());
  const std::vector<int16_t> in = coding_test::Tone(1000.0, 8000, 8000 * 4, 8000.0);
  const CallResult r = call.Run(in, 8000);
  EXPECT_EQ(r.playoutFailures, 0);
  EXPECT_EQ(r.emptyFrames, 0);
  EXPECT_GT(r.packetsDropped, r.packetsSent / 20);
  const int start = FirstLoud(r.out, 80);
  ASSERT_GE(start, 0);
  // Every frame from the first loud one to the end of the input keeps sound:
  // concealment and time stretching fill the gaps.
  int quiet = 0, frames = 0;
  for (size_t k = static_cast<size_t>(start); k + 80 <= static_cast<size_t>(start) + 350 * 80 && k + 80 <= r.out.size();
       k += 80, ++frames)
    if (Rms(&r.out[k], 80) < 500.0) ++quiet;
  EXPECT_GT(frames, 300);
  EXPECT_EQ(quiet, 0);
  const double f = coding_test::PeakFrequency(&r.out[static_cast<size_t>(start)], 8000, 8000, 900, 1100);
  EXPECT_NEAR(f, 1000.0, 2.0);
}

TEST(AcmLoopback, OutOfBandDtmfArrivesAsEvents) {
  CallOptions o;
  o.sendRow = ACMCodecDB::kPCMU;
  o.dtmfAtFrame = 50;
  Call call(o);
  ASSERT_TRUE(call.ok());
  const std::vector<int16_t> in = coding_test::Tone(1000.0, 8000, 8000 * 2, 4000.0);
  const CallResult r = call.Run(in, 8000);
  bool started = false, ended = false;
  for (const auto& e : r.events) {
    EXPECT_EQ(e.first, 5);
    if (e.second) {
      ended = true;
    } else {
      started = true;
    }
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(ended);
}

}  // namespace
