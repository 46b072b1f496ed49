// Receive statistics: sequence order, loss, extended highest sequence number
// and jitter, as a table of small streams and against an RFC 3550 oracle
// (receive_stats_oracle.py) on random streams with loss, reordering and
// duplicates. Arrival times come from the virtual clock.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/rtp/rtp_receiver.h"
#include "engine/rtp/rtp_utility.h"
#include "rtp_receive_util.h"
#include "tests/engine/rtp/peer_programs.h"
#include "testing/test_dir.h"

namespace {

using namespace vox;
using namespace rtp_test;

// Drives RTPReceiver with packets at chosen arrival times and compares the report it gives with
// figures worked out by hand or by a separate program. The virtual clock is moved forward before
// each packet is fed, because the receiver takes the arrival time from the clock and not from the
// packet. A call of ReceiveStatistics with reset closes an interval and starts the next, so the
// place of each call decides which packets a loss fraction covers. The small streams pin single
// rules, the random ones their interplay, and the last test the clock that jitter is measured on.
struct Arrival {
  uint16_t seq;
  uint32_t ts;
  uint32_t afterMs;  // time since the previous packet
};

// One stream and the report expected at its end. `fraction` covers only the packets after the
// first report, if there is one, while `extendedMax` covers the whole stream.
struct StatsCase {
  const char* name;
  std::vector<Arrival> packets;
  bool nack;
  int reportAfter;  // index of the packet after which a first report closes; -1 none
  uint8_t fraction;
  uint32_t cumulative;
  uint32_t extendedMax;
  uint32_t jitter;
  uint32_t missing;
};

// Packets `first`.. every 20 ms, timestamps 160 apart from `firstIndex`; the
// packet at `skip` is lost on the way.
std::vector<Arrival> Stream(uint16_t first, int count, int skip = -1, int firstIndex = 0) {
  std::vector<Arrival> out;
  uint32_t gap = 20;
  for (int i = 0; i < count; ++i) {
    if (i == skip) {
      // The packet after a gap comes 40 ms after its predecessor. Arrival times thus keep step
      // with the timestamps, and a loss alone adds no jitter.
      gap += 20;
      continue;
    }
    // The sequence number wraps in the cast: first = 65534 gives 65534, 65535, 0, 1. The timestamp
    // runs on from firstIndex, so a second stream can continue the first.
    out.push_back({static_cast<uint16_t>(first + i), 160u * (firstIndex + i), gap});
    gap = 20;
  }
  return out;
}

// Joins two streams. The waits are relative, so the first packet of `b` simply follows the last of
// `a` by its own afterMs.
std::vector<Arrival> Then(std::vector<Arrival> a, const std::vector<Arrival>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// For tests that need more than a single final report. receiver_ comes last because it holds the
// address of clock_ and is given that of data_; it is destroyed before both.
class Statistics : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_.SetDataCallback(&data_);
    ASSERT_EQ(receiver_.RegisterReceivePayload("PCMU", 0, 8000, 1, 64000), 0);
  }
  // A failed assertion in here ends only this helper, and the calling test runs on.
  void Arrive(const Arrival& a) {
    vclock_.Advance(a.afterMs);
    RtpSpec s;
    s.seq = a.seq;
    s.ts = a.ts;
    s.payload.assign(20, 0);
    ASSERT_GE(Feed(receiver_, BuildRtp(s)), 0);
  }
  plat::testing::VirtualClock vclock_{100000};
  DefaultClock clock_;
  DataSink data_;
  RTPReceiver receiver_{1, true, &clock_, nullptr};
};

TEST(ReceiveStatistics, ReportFiguresOfSmallStreams) {
  const uint32_t kLate = 500;
  // Loss is expected less received. From 0xFFF0 to 0x10010 are 33 numbers; 2 came, 31 are lost,
  // and 31 * 255 / 33 is 239 rounded down. A step from 1000 back to 700 is read as a wrap: the
  // highest is 65536 + 700 = 0x102BC, 65237 were expected and 65235 are lost. One lost of 10 gives
  // 255 / 10 = 25. A late repeat makes up for the lost packet in the received count unless NACK is
  // on. In the last row the second interval is empty, and its fraction is 0.
  const StatsCase cases[] = {
      {"65535 then 0 is in order and wraps", Stream(65534, 4), false, -1, 0, 0, 0x10001, 0, 0},
      {"0x0010 after 0xFFF0 is in order", {{0xFFF0, 0, 20}, {0x0010, 32 * 160, 640}}, false, -1, 239, 31, 0x10010,
       0, 31},
      {"0xFFF0 after 0x0010 is not", {{0x0010, 0, 20}, {0xFFF0, 160, 20}}, false, -1, 0, 0, 0x0010, 0, 0},
      {"a jump back of 300 counts as a wrap", {{1000, 0, 20}, {700, 160, 20}}, false, -1, 254, 65235, 0x102BC, 0,
       65235},
      {"jitter takes a transit step of 449999", Then(Stream(1, 2), {{3, 320 + 449999, 20}}), false, -1, 0, 0, 3,
       449999 / 16, 0},
      {"jitter ignores a transit step of 450000", Then(Stream(1, 2), {{3, 320 + 450000, 20}}), false, -1, 0, 0, 3, 0,
       0},
      {"10 expected, 9 received", Stream(1, 10, 4), false, -1, 25, 1, 10, 0, 1},
      {"a late duplicate counts as received", Then(Stream(1, 10, 3), {{10, 9 * 160, kLate}}), false, -1, 0, 0, 10, 0,
       0},
      {"with NACK a retransmission does not", Then(Stream(1, 10, 3), {{10, 9 * 160, kLate}}), true, -1, 25, 1, 10, 0,
       1},
      {"an interval across the wrap counts its loss", Then(Stream(65530, 6), Stream(0, 10, 3, 6)), false, 5, 25, 1,
       0x10009, 0, 1},
      {"a report without new packets", Stream(1, 5), false, 4, 0, 0, 5, 0, 0},
  };
  for (const StatsCase& c : cases) {
    SCOPED_TRACE(c.name);
    plat::testing::VirtualClock vclock{100000};
    DefaultClock clock;
    RTPReceiver receiver(1, true, &clock, nullptr);
    DataSink data;
    receiver.SetDataCallback(&data);
    ASSERT_EQ(receiver.RegisterReceivePayload("PCMU", 0, 8000, 1, 64000), 0);
    // With NACK on, a late repeat is taken for a retransmission and left out of the received
    // count, so the loss stays visible.
    receiver.SetNACKMethod(c.nack ? 1 : 0);
    uint32_t missing = 0;
    for (size_t i = 0; i < c.packets.size(); ++i) {
      vclock.Advance(c.packets[i].afterMs);
      RtpSpec s;
      s.seq = c.packets[i].seq;
      s.ts = c.packets[i].ts;
      ASSERT_GE(Feed(receiver, BuildRtp(s)), 0);
      // Closes the first interval. In the row across the wrap this falls after 65535, so the final
      // report covers 0 to 9 with 3 missing: 10 expected, 9 received.
      if (static_cast<int>(i) == c.reportAfter) {
        ASSERT_EQ(receiver.ReceiveStatistics(nullptr, &missing, true), 0);
      }
    }
    RtpReceiveStatistics stats;
    // An unlikely start value, so that a count the receiver failed to write would not pass for a
    // result.
    missing = 12345;
    ASSERT_EQ(receiver.ReceiveStatistics(&stats, &missing, true), 0);
    EXPECT_EQ(stats.fractionLost, c.fraction);
    EXPECT_EQ(stats.cumulativeLost, c.cumulative);
    EXPECT_EQ(stats.extendedHighestSequenceNumber, c.extendedMax);
    // Each step moves jitter by a sixteenth of the difference: from 0, a transit step of 449999
    // gives 449999 / 16 = 28124. From 450000 on, the step is dropped and jitter stays 0.
    EXPECT_EQ(stats.jitter, c.jitter);
    EXPECT_EQ(missing, c.missing);
    // Without reset the last report is repeated and the missing count untouched.
    RtpReceiveStatistics again;
    uint32_t untouched = 777;
    ASSERT_EQ(receiver.ReceiveStatistics(&again, &untouched, false), 0);
    EXPECT_EQ(again.cumulativeLost, c.cumulative);
    EXPECT_EQ(untouched, 777u);
  }
}

TEST_F(Statistics, RefusedBeforeThePacketsAndReportsNeeded) {
  uint32_t missing = 0, ts = 0;
  RtpReceiveStatistics stats;
  EXPECT_EQ(receiver_.ReceiveStatistics(&stats, &missing, true), -1);
  EXPECT_EQ(receiver_.EstimatedRemoteTimeStamp(ts), -1);
  Arrive({5, 1000, 20});
  // With reset, the missing count is a required output, while the report pointer may be null, as
  // other tests here use it.
  EXPECT_EQ(receiver_.ReceiveStatistics(&stats, nullptr, true), -1);
  EXPECT_EQ(receiver_.ReceiveStatistics(&stats, &missing, false), -1);  // no report yet
  EXPECT_EQ(receiver_.ReceiveStatistics(&stats, &missing, true), 0);
  // The remote clock runs on from the last timestamp.
  vclock_.Advance(100);
  ASSERT_EQ(receiver_.EstimatedRemoteTimeStamp(ts), 0);
  // 100 ms at 8000 Hz are 800 units on top of the last timestamp, 1000.
  EXPECT_EQ(ts, 1000u + 800u);
}

TEST_F(Statistics, ClearingKeepsNothingOfTheStream) {
  // Index 4 is lost, so there is a loss and a finished report to forget.
  for (const Arrival& a : Stream(1, 10, 4)) Arrive(a);
  uint32_t missing = 0;
  ASSERT_EQ(receiver_.ReceiveStatistics(nullptr, &missing, true), 0);
  receiver_.ClearStatistics();
  // Refused as on a new receiver: after clearing, a packet must arrive before a report can be
  // made.
  EXPECT_EQ(receiver_.ReceiveStatistics(nullptr, &missing, true), -1);
  // Both start at 1 to show that zeros are written.
  uint32_t bytes = 1, packets = 1;
  receiver_.ReceiveDataCounters(&bytes, &packets);
  EXPECT_EQ(bytes + packets, 0u);
}

using rtp_test::HaveProgram;

// One line of the oracle's output. It carries the loss fraction scaled by 255 and by 256; the
// receiver is held to the first. One lost of two gives 127 under one rule and 128 under the other.
struct OracleReport {
  uint32_t fraction255, fraction256, cumulative, extendedMax, jitter;
};

// Random stream: 20 ms packets, network delay 20..70 ms (reordering), 3 %
// loss, 1 % duplicates; a report every 250 arrivals.
TEST(ReceiveStatistics, RandomStreamsAgreeWithTheRfcOracle) {
  if (!HaveProgram("python3")) {
    if (std::getenv("CI")) FAIL() << "python3 is required in CI";
    GTEST_SKIP() << "python3 not installed";
  }
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    // A fixed seed gives the same stream on every run. Adding, removing or reordering a call of
    // rng() changes all that follows it.
    std::mt19937 rng(seed);
    plat::testing::VirtualClock vclock{100000};
    DefaultClock clock;
    RTPReceiver receiver(1, true, &clock, nullptr);
    DataSink data;
    receiver.SetDataCallback(&data);
    ASSERT_EQ(receiver.RegisterReceivePayload("PCMU", 0, 8000, 1, 64000), 0);

    struct Sent {
      uint64_t arrivalMs;
      uint16_t seq;
      uint32_t ts;
    };
    std::vector<Sent> wire;
    // The start lies in 64000..64999 and 3000 numbers follow, so even the lowest start ends at
    // 66999, past 65535.
    const uint16_t firstSeq = static_cast<uint16_t>(64000 + rng() % 1000);  // crosses the wrap
    const uint32_t firstTs = rng();
    for (int i = 0; i < 3000; ++i) {
      const uint64_t sent = 20ull * i;
      const uint16_t seq = static_cast<uint16_t>(firstSeq + i);
      const uint32_t ts = firstTs + 160u * i;
      // Packet 0 is exempt, because the stream's first number has to arrive for the check after
      // the sort to hold.
      if (i > 0 && rng() % 100 < 3) continue;  // lost
      wire.push_back({sent + 20 + rng() % 51, seq, ts});
      // The copy has its own delay, 20 to 109 ms, and may overtake the original.
      if (rng() % 100 < 1) wire.push_back({sent + 20 + rng() % 90, seq, ts});  // duplicated
    }
    // Stable, so packets due in the same millisecond keep the order in which they were generated
    // and the run stays repeatable.
    std::stable_sort(wire.begin(), wire.end(), [](const Sent& a, const Sent& b) { return a.arrivalMs < b.arrivalMs; });
    // Not certain for every seed: packet 0 may take until 70 ms while packet 1 can be there at 40
    // ms. A new seed that fails here is unsuitable, which says nothing about the receiver.
    ASSERT_EQ(wire.front().seq, firstSeq);

    std::ostringstream script;
    std::vector<RtpReceiveStatistics> ours;
    uint64_t now = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
      // The clock moves by steps, so the difference to the last arrival is needed. The sort keeps
      // this unsigned difference from going below zero.
      vclock.Advance(wire[i].arrivalMs - now);
      now = wire[i].arrivalMs;
      RtpSpec s;
      s.seq = wire[i].seq;
      s.ts = wire[i].ts;
      ASSERT_GE(Feed(receiver, BuildRtp(s)), 0);
      // The oracle gets the arrival time in RTP units from the same clock. It has not moved since
      // the packet was fed, so both sides judge the same instant.
      script << "p " << s.seq << ' ' << s.ts << ' ' << CurrentRtpTimestamp(&clock, 8000) << '\n';
      // The "r" stands at the same place in the script as the receiver's own report, so both close
      // the same intervals. Arrivals after the last multiple of 250 enter no report.
      if ((i + 1) % 250 == 0) {
        RtpReceiveStatistics st;
        uint32_t missing = 0;
        ASSERT_EQ(receiver.ReceiveStatistics(&st, &missing, true), 0);
        ours.push_back(st);
        script << "r\n";
      }
    }

    const std::filesystem::path dir = qorhs::testing::TestFile("oracle-" + std::to_string(seed));
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before python3 reads it.
    std::ofstream(dir / "in.txt") << script.str();
    const std::string cmd = "timeout 60 python3 " + std::string(QORHS_SOURCE_DIR) +
                            "/tests/engine/rtp/receive_stats_oracle.py < " + (dir / "in.txt").string();
    std::string out;
    // If the program cannot be started, `out` stays empty and the comparison of report counts
    // below fails.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    std::filesystem::remove_all(dir);

    std::istringstream lines(out);
    std::vector<OracleReport> oracle;
    OracleReport r;
    int64_t cumulative = 0;
    // Read as signed, because in the RFC's arithmetic duplicates can push the cumulative loss
    // below zero. A line that does not parse ends the loop and is caught by the count check.
    while (lines >> r.fraction255 >> r.fraction256 >> cumulative >> r.extendedMax >> r.jitter) {
      ASSERT_GE(cumulative, 0);
      r.cumulative = static_cast<uint32_t>(cumulative);
      oracle.push_back(r);
    }
    ASSERT_EQ(oracle.size(), ours.size()) << out;
    // Guards against a pass that proves nothing: agreement on streams without loss would not test
    // the loss figures at all.
    bool sawLoss = false, sawRounding = false;
    for (size_t k = 0; k < ours.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(ours[k].fractionLost, oracle[k].fraction255);
      EXPECT_EQ(ours[k].cumulativeLost, oracle[k].cumulative);
      EXPECT_EQ(ours[k].extendedHighestSequenceNumber, oracle[k].extendedMax);
      EXPECT_EQ(ours[k].jitter, oracle[k].jitter);
      sawLoss = sawLoss || ours[k].fractionLost > 0;
      sawRounding = sawRounding || oracle[k].fraction255 != oracle[k].fraction256;
    }
    EXPECT_TRUE(sawLoss);
    EXPECT_TRUE(sawRounding);  // the streams show where the two fraction rules part
    // Above 0x10000 only if the wrap was counted.
    EXPECT_GT(ours.back().extendedHighestSequenceNumber, 0x10000u);
    EXPECT_GT(ours.back().jitter, 0u);
  }
}

}  // namespace

namespace {

// A steady stream of 20 ms packets whose timestamps advance by `step` on the
// codec's RTP clock shows no jitter: G.722 counts 160 per 20 ms (its clock is
// 8000 Hz though it samples at 16 kHz), wideband L16 320.
TEST(ReceiveStatistics, SteadyStreamsHaveNoJitterOnTheirRtpClock) {
  struct Case {
    const char* name;
    uint8_t pt;
    uint32_t frequency;
    uint32_t step;
  };
  // G722 is registered with 16000 but its timestamps advance by 160. Measured at 16000 Hz, every
  // 20 ms would be 320 units against 160, a step of 160 per packet, and jitter would climb towards
  // 160.
  for (const Case c : {Case{"G722", 9, 16000, 160}, Case{"L16", 107, 16000, 320}, Case{"PCMU", 0, 8000, 160}}) {
    SCOPED_TRACE(c.name);
    plat::testing::VirtualClock vclock{100000};
    DefaultClock clock;
    RTPReceiver receiver(1, true, &clock, nullptr);
    DataSink data;
    receiver.SetDataCallback(&data);
    ASSERT_EQ(receiver.RegisterReceivePayload(c.name, static_cast<int8_t>(c.pt), c.frequency, 1, 64000), 0);
    for (int i = 0; i < 100; ++i) {
      vclock.Advance(20);
      RtpSpec s;
      s.pt = c.pt;
      s.seq = static_cast<uint16_t>(1 + i);
      s.ts = c.step * static_cast<uint32_t>(i);
      ASSERT_GE(Feed(receiver, BuildRtp(s)), 0);
    }
    RtpReceiveStatistics stats;
    uint32_t missing = 0;
    ASSERT_EQ(receiver.ReceiveStatistics(&stats, &missing, true), 0);
    // One unit of slack, far below what a wrong clock would give after 100 packets.
    EXPECT_LE(stats.jitter, 1u);
    EXPECT_EQ(stats.cumulativeLost, 0u);
  }
}

}  // namespace
