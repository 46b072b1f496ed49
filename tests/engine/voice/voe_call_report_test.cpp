// The call report interface: its codes, the summaries it reads from the
// channels and the audio processing, and the text report.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/voice/voe_call_report.h"
#include "engine/voice/voe_network.h"
#include "testing/test_dir.h"
#include "tests/engine/voice/mobile_echo_apm.h"
#include "tests/engine/voice/trace_capture.h"
#include "tests/engine/voice/voice_call_fixture.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox::testing {
namespace call_report_test {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string RttLines(const char* value) {
  const std::string v = value;
  return "  min:" + v + " [ms]\n  max:" + v + " [ms]\n  avg:" + v + " [ms]\n";
}

// The report of the given channel sections; rtt is each RTT line's value
// field, dead and alive one pair per channel.
std::string ExpectedReport(const std::string& rtt, const std::vector<std::pair<int, int>>& counters,
                           const char* echo = " -100") {
  std::string r = "Vox VoiceEngine Call Report\n==============================\n";
  r += "\nNetwork Packet Round Trip Time (RTT)\n------------------------------------\n\n";
  for (size_t n = 0; n < counters.size(); ++n) r += "channel " + std::to_string(n) + ":\n" + RttLines(rtt.c_str());
  r += "\nDead-or-Alive Connection Detections\n------------------------------------\n\n";
  char line[64];
  for (size_t n = 0; n < counters.size(); ++n) {
    r += "channel " + std::to_string(n) + ":\n";
    std::snprintf(line, sizeof line, "  #dead :%6d\n  #alive:%6d\n", counters[n].first, counters[n].second);
    r += line;
  }
  const std::string e = echo;
  const std::string stat = "  min:" + e + " [dB]\n  max:" + e + " [dB]\n  avg:" + e + " [dB]\n";
  r += "\nEcho Metrics\n------------\n\nerl:\n" + stat + "\nerle:\n" + stat + "rerl:\n" + stat + "a_nlp:\n" + stat;
  r += "\n<END>";
  return r;
}

class NullAliveObserver : public DeadOrAliveObserver {
 public:
  void OnPeriodicDeadOrAlive(int32_t, bool) override {}
};

// The audio processing with echo metrics that can be switched on, or whose
// switch fails outright.
class MetricsApm : public MobileEchoApm {
 public:
  int32_t EchoEnableMetrics(bool enable) override {
    if (failSwitch) return kUnspecifiedError;
    switches.push_back(enable);
    metrics = enable;
    return kNoError;
  }
  bool EchoMetricsEnabled() const override { return metrics; }
  int32_t EchoGetMetrics(int32_t& erl, int32_t& erle, int32_t& rerl, int32_t& aNlp) override {
    if (failGet) return kUnspecifiedError;
    erl = 12;
    erle = 25;
    rerl = 37;
    aNlp = 9;
    return kNoError;
  }
  bool metrics = false;
  bool failSwitch = false;
  bool failGet = false;
  std::vector<bool> switches;
};

// Engine time stands still, so the periodic checks never run by themselves.
class VoECallReportTest : public VoiceEngineFixture {
 protected:
  void SetUp() override {
    clock = std::make_unique<plat::testing::VirtualClock>();
    VoiceEngineFixture::SetUp();
    report = VoECallReport::GetInterface(engine);
    network = VoENetwork::GetInterface(engine);
    ASSERT_NE(report, nullptr);
  }
  void TearDown() override {
    if (report) report->Release();
    if (network) network->Release();
    VoiceEngineFixture::TearDown();
    clock.reset();
  }
  // Channels 3 and 7 only, each with the periodic check on.
  void MakeChannelsThreeAndSeven() {
    for (int32_t i = 0; i < 8; ++i) ASSERT_EQ(base->CreateChannel(), i);
    for (int32_t i : {0, 1, 2, 4, 5, 6}) ASSERT_EQ(base->DeleteChannel(i), 0);
    for (int32_t i : {3, 7}) {
      ASSERT_EQ(network->RegisterDeadOrAliveObserver(i, observer), 0);
      ASSERT_EQ(network->SetPeriodicDeadOrAliveStatus(i, true, 1), 0);
    }
  }
  void Detect(int32_t channel, int dead, int alive) {
    for (int i = 0; i < dead; ++i) ChannelOf(channel)->OnPeriodicDeadOrAlive(channel, kRtpDead);
    for (int i = 0; i < alive; ++i) ChannelOf(channel)->OnPeriodicDeadOrAlive(channel, kRtpAlive);
  }

  std::unique_ptr<plat::testing::VirtualClock> clock;
  VoECallReport* report = nullptr;
  VoENetwork* network = nullptr;
  NullAliveObserver observer;
};

TEST_F(VoECallReportTest, OperationsRefuseBeforeInitAndMissingChannels) {
  EchoStatistics echo;
  StatVal rtt;
  int32_t dead = 0, alive = 0;
  const std::string path = qorhs::testing::TestFile("report.txt");
  struct Row {
    const char* name;
    std::function<int32_t()> op;
    int32_t missingChannel;  // the code after Init, 0 for success
  };
  const std::vector<Row> rows = {
      {"Reset", [&] { return report->ResetCallReportStatistics(2); }, VE_CHANNEL_NOT_VALID},
      {"ResetAll", [&] { return report->ResetCallReportStatistics(-1); }, 0},
      {"Echo", [&] { return report->GetEchoMetricSummary(echo); }, 0},
      {"Rtt", [&] { return report->GetRoundTripTimeSummary(2, rtt); }, VE_CHANNEL_NOT_VALID},
      {"DeadOrAlive", [&] { return report->GetDeadOrAliveSummary(2, dead, alive); }, VE_CHANNEL_NOT_VALID},
      {"Write", [&] { return report->WriteReportToFile(path.c_str()); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.op(), -1);
    EXPECT_EQ(base->LastError(), VE_NOT_INITED);
  }
  InitEngine();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.op(), row.missingChannel == 0 ? 0 : -1);
    if (row.missingChannel != 0) {
      EXPECT_EQ(base->LastError(), row.missingChannel);
    }
  }
}

TEST_F(VoECallReportTest, WriteReportRefusesBadNames) {
  InitEngine();
  ScopedTraceCapture trace;
  EXPECT_EQ(report->WriteReportToFile(nullptr), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  EXPECT_EQ(trace.Count("WriteReportToFile() invalid filename"), 1);
  const std::string inMissingFolder = qorhs::testing::TestFile("missing/report.txt");
  EXPECT_EQ(report->WriteReportToFile(inMissingFolder.c_str()), -1);
  EXPECT_EQ(base->LastError(), VE_BAD_FILE);
  EXPECT_EQ(trace.Count("WriteReportToFile() unable to open the file"), 1);
}

// A report that cannot be written out is not reported as written.
TEST_F(VoECallReportTest, WriteReportFailsWhenTheDiskIsFull) {
  if (!std::ifstream("/dev/full")) GTEST_SKIP() << "no /dev/full";
  InitEngine();
  EXPECT_EQ(report->WriteReportToFile("/dev/full"), -1);
  EXPECT_EQ(base->LastError(), VE_BAD_FILE);
}

// With no channel the report still has its echo section and its end mark,
// and the file is complete when the call returns.
TEST_F(VoECallReportTest, ReportWithoutChannelsIsComplete) {
  InitEngine();
  const std::string path = qorhs::testing::TestFile("empty.txt");
  ASSERT_EQ(report->WriteReportToFile(path.c_str()), 0);
  EXPECT_EQ(ReadFile(path), ExpectedReport("", {}));
}

TEST_F(VoECallReportTest, ChannelsAreNumberedByPositionWithTheirCounters) {
  InitEngine();
  MakeChannelsThreeAndSeven();
  Detect(3, 2, 1);
  Detect(7, 0, 4);
  int32_t dead = -1, alive = -1;
  ASSERT_EQ(report->GetDeadOrAliveSummary(7, dead, alive), 0);
  EXPECT_EQ(dead, 0);
  EXPECT_EQ(alive, 4);
  const std::string path = qorhs::testing::TestFile("report.txt");
  ASSERT_EQ(report->WriteReportToFile(path.c_str()), 0);
  // No RTP has arrived: no round trip was measured.
  EXPECT_EQ(ReadFile(path), ExpectedReport("   -1", {{2, 1}, {0, 4}}));
  // A second report replaces the first.
  Detect(3, 1, 0);
  ASSERT_EQ(report->WriteReportToFile(path.c_str()), 0);
  EXPECT_EQ(ReadFile(path), ExpectedReport("   -1", {{3, 1}, {0, 4}}));
}

TEST_F(VoECallReportTest, DeadOrAliveSummaryNeedsThePeriodicCheck) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  int32_t dead = -1, alive = -1;
  EXPECT_EQ(report->GetDeadOrAliveSummary(0, dead, alive), -1);
  ASSERT_EQ(network->RegisterDeadOrAliveObserver(0, observer), 0);
  ASSERT_EQ(network->SetPeriodicDeadOrAliveStatus(0, true, 1), 0);
  Detect(0, 1, 2);
  ASSERT_EQ(report->GetDeadOrAliveSummary(0, dead, alive), 0);
  EXPECT_EQ(dead, 1);
  EXPECT_EQ(alive, 2);
}

// The engine's audio processing keeps no echo metrics: the reset says so
// once and still zeroes every channel's counters.
TEST_F(VoECallReportTest, ResetZeroesTheChannelsWithoutEchoMetrics) {
  InitEngine();
  MakeChannelsThreeAndSeven();
  Detect(3, 2, 1);
  Detect(7, 1, 1);
  ScopedTraceCapture trace;
  ASSERT_EQ(report->ResetCallReportStatistics(7), 0);
  int32_t dead = -1, alive = -1;
  ASSERT_EQ(report->GetDeadOrAliveSummary(7, dead, alive), 0);
  EXPECT_EQ(dead + alive, 0);
  ASSERT_EQ(report->GetDeadOrAliveSummary(3, dead, alive), 0);
  EXPECT_EQ(dead + alive, 3);
  ASSERT_EQ(report->ResetCallReportStatistics(-1), 0);
  ASSERT_EQ(report->GetDeadOrAliveSummary(3, dead, alive), 0);
  EXPECT_EQ(dead + alive, 0);
  EXPECT_EQ(trace.Count("keeps no echo metrics"), 1);
  EXPECT_EQ(base->LastError(), 0);

  EchoStatistics echo;
  ASSERT_EQ(report->GetEchoMetricSummary(echo), 0);
  for (const StatVal* v : {&echo.erl, &echo.erle, &echo.rerl, &echo.a_nlp}) {
    EXPECT_EQ(v->min, -100);
    EXPECT_EQ(v->max, -100);
    EXPECT_EQ(v->average, -100);
  }
  EXPECT_EQ(trace.Count("  AudioProcessingModule echo metrics is not enabled"), 1);
  EXPECT_EQ(trace.Count("  unable to retrieve echo metrics from the AudioProcessingModule"), 1);
}

// Where the audio processing has echo metrics, the reset switches them on
// and back, and the summary and report carry them.
TEST_F(VoECallReportTest, EchoMetricsOfAnAudioProcessingThatKeepsThem) {
  auto* apm = new MetricsApm();
  Impl().SetAudioProcessing(apm);
  InitEngine();
  ASSERT_EQ(report->ResetCallReportStatistics(-1), 0);
  EXPECT_EQ(apm->switches, (std::vector<bool>{true, false}));
  EchoStatistics echo;
  ASSERT_EQ(report->GetEchoMetricSummary(echo), 0);
  EXPECT_EQ(echo.erl.min, -100);  // the metrics are off

  apm->metrics = true;
  ASSERT_EQ(report->GetEchoMetricSummary(echo), 0);
  EXPECT_EQ(echo.erl.min, 12);
  EXPECT_EQ(echo.erle.max, 25);
  EXPECT_EQ(echo.rerl.average, 37);
  EXPECT_EQ(echo.a_nlp.min, 9);
  ASSERT_EQ(report->ResetCallReportStatistics(-1), 0);
  EXPECT_TRUE(apm->metrics);  // back to the state read

  apm->failGet = true;
  {
    ScopedTraceCapture trace;
    ASSERT_EQ(report->GetEchoMetricSummary(echo), 0);
    EXPECT_EQ(echo.a_nlp.average, -100);
    EXPECT_EQ(trace.Count("  AudioProcessingModule GetMetrics() => error"), 1);
  }

  apm->failSwitch = true;
  EXPECT_EQ(report->ResetCallReportStatistics(-1), -1);
  EXPECT_EQ(base->LastError(), VE_APM_ERROR);
}

// A live call: the report of the receiving engine, its round-trip values
// masked, equals the expected text, and the values were measured.
class CallReportCall : public VoiceCallTest {};

TEST_F(CallReportCall, ReportOfALiveCall) {
  VoECallReport* report = VoECallReport::GetInterface(a.engine);
  a.StartAll();
  b.StartAll();
  a.device->SetCaptureSine(1000, 8000);
  b.device->SetCaptureSine(500, 8000);
  // Audio RTCP goes out about every 5 s; 15 s gives both sides reports.
  Run(1500);
  StatVal rtt;
  rtt.min = rtt.max = rtt.average = -2;
  ASSERT_EQ(report->GetRoundTripTimeSummary(a.channel, rtt), 0);
  EXPECT_GE(rtt.min, 0);
  EXPECT_GE(rtt.average, rtt.min);
  EXPECT_GE(rtt.max, rtt.average);
  const std::string path = qorhs::testing::TestFile("call.txt");
  ASSERT_EQ(report->WriteReportToFile(path.c_str()), 0);
  const std::string masked =
      std::regex_replace(ReadFile(path), std::regex(R"(  (min|max|avg):[ 0-9]{5} \[ms\])"), "  $1:<rtt> [ms]");
  EXPECT_EQ(masked, ExpectedReport("<rtt>", {{0, 0}}));
  report->Release();
}

}  // namespace call_report_test
}  // namespace vox::testing
