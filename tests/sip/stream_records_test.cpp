// The stream records of a media session on the virtual clock: while audio
// flows, one "SIP:RTPStreamInfo" record a second per direction with the
// ports, the codec and the direction; none while no audio flows.
#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include "fake_voice_host.h"
#include "sip/sip_destroy.h"
#include "sip/sip_sdp.h"
#include "sip/sip_session.h"
#include "sip_agent_fixture.h"
#include "testing/eventually.h"

using namespace sipagent;

namespace {

// A host whose media start succeeds and whose send destination reads back.
class SessionHost : public sipcall::FakeVoiceHost {
 public:
  int32_t SetSendDestination(int32_t, int32_t port, const char* address) override {
    std::lock_guard<std::mutex> g(mu);
    port_ = port;
    address_ = address;
    return 0;
  }
  int32_t GetSendDestination(int32_t, int32_t& port, char address[64], int32_t& sourcePort,
                             int32_t& rtcpPort) override {
    std::lock_guard<std::mutex> g(mu);
    port = port_;
    rtcpPort = port_ + 1;
    sourcePort = 0;
    snprintf(address, 64, "%s", address_.c_str());
    return 0;
  }
  int32_t SetSendCodec(int32_t, const SIPCodecInst&) override { return 0; }
  int32_t SetRecPayloadType(int32_t, const SIPCodecInst&) override { return 0; }
  int32_t StartSend(int32_t) override { return 0; }
  int32_t StartReceive(int32_t) override { return 0; }
  int32_t StartPlayout(int32_t) override {
    ++playouts;
    return 0;
  }
  int32_t SetDtmfPlayoutStatus(int32_t, bool) override { return 0; }
  int32_t SetSendTelephoneEventPayloadType(int32_t, uint8_t) override { return 0; }
  std::atomic<int> playouts{0};  // the session's last start step

 private:
  std::mutex mu;
  int32_t port_ = 0;
  std::string address_;
};

std::vector<std::string> StreamRecords(const std::string& log, const char* direction) {
  std::vector<std::string> out;
  const std::string type = "<<\\Type=\"SIP:RTPStreamInfo\"";
  for (size_t p = log.find(type); p != std::string::npos; p = log.find(type, p + 1)) {
    const size_t end = log.find("/>>", p);
    std::string r = log.substr(p, end == std::string::npos ? std::string::npos : end - p);
    if (r.find(std::string("Direction=\"") + direction + "\"") != std::string::npos) out.push_back(r);
  }
  return out;
}

class StreamRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA d;
    ws::WSAStartup(0x0202, &d);
    savedServices_ = SIPGetServiceHooks();
    SIPInstallSessionHooks();
    h_ = SIPNewTransactionBasedOn(account_.root, SIPHandle(), SIPHandle());
    h_->userHandled = 1;
    h_->call.voice.SetHost(&host_);
    ASSERT_EQ(1, h_->call.voice.Initialize());
    // The first even port the receiver can bind.
    for (int port = 41000; port < 42000 && !localPort_; port += 2)
      if (h_->call.voice.SetLocalReceiver(port) == 0) localPort_ = port;
    ASSERT_NE(0, localPort_);
    SIPCodecInst pcmu = sipcall::Codec(0, "PCMU", 8000, 160, 1, 64000);
    h_->call.voice.SetSendCodec(pcmu);
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    ASSERT_TRUE(SIPParseSDP(&h_->call.sdp[1], sdp.c_str()));
  }
  void TearDown() override {
    SIPSessionSignalToTerminate(h_);
    h_->call.voice.Finalize();
    h_->call.voice.SetHost(nullptr);
    SIPDestroyTransaction(h_);
    SIPGetMediaHooks() = SIPMediaHooks();
    SIPGetServiceHooks() = savedServices_;
    SIPSetAudioTap(nullptr);
    ws::WSACleanup();
  }
  int Count(const char* name) {
    int n = 0;
    for (const std::string& s : account_.container->Names()) n += s == name;
    return n;
  }
  // Moves the clock in 10 ms steps, each once the session sleeps again.
  void Run(plat::testing::VirtualClock& clock, unsigned blocked, int ms) {
    for (int t = 0; t < ms; t += 10) {
      ASSERT_TRUE(clock.WaitForBlocked(blocked));
      clock.Advance(10);
    }
    // The last step's report is written before the session sleeps again.
    ASSERT_TRUE(clock.WaitForBlocked(blocked));
  }
  // Starts the session and waits until its loop sleeps on the clock; gives
  // the number of threads then blocked on the clock. Threads of earlier
  // tests may be among them, and may still be settling: the count must rise
  // above the one before the start (the loop sleeps) and then hold for a
  // while. A count read after a fixed pause misses the loop when a busy
  // machine has not run it yet, and the clock then moves while the loop is
  // still taking its start time.
  unsigned Start(plat::testing::VirtualClock& clock) {
    const unsigned before = clock.Blocked();
    EXPECT_EQ(1, SIPSessionStart(h_, 1));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (host_.playouts.load() == 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(1, host_.playouts.load());
    // Starting the playout is the thread's last step before its loop.
    EXPECT_TRUE(clock.WaitForBlocked(before + 1));
    unsigned count = clock.Blocked();
    auto held = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - held < std::chrono::milliseconds(200) &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const unsigned now = clock.Blocked();
      if (now != count) {
        count = now;
        held = std::chrono::steady_clock::now();
      }
    }
    EXPECT_GT(count, before);
    return count;
  }
  void Stop(plat::testing::VirtualClock& clock, unsigned blocked) {
    SIPSessionSignalToTerminate(h_);
    for (int i = 0; i < 100 && Count("QOROnStopRTPMedia") == 0; ++i) {
      clock.WaitForBlocked(blocked, 100);
      clock.Advance(10);
    }
    ASSERT_EQ(1, Count("QOROnStopRTPMedia"));
  }

  SIPServiceHooks savedServices_;
  Account account_;
  SessionHost host_;
  SIPHandle h_;
  int localPort_ = 0;
};

TEST_F(StreamRecordsTest, OneRecordASecondPerDirectionWhileAudioFlows) {
  LogFile file;
  plat::testing::VirtualClock clock;
  const unsigned blocked = Start(clock);
  // Audio seen both ways from the start.
  h_->call.session.captureSeen = 1;
  h_->call.session.playoutSeen = 1;
  // A report comes when more than 1000 ms passed: every 1010 ms of 10 ms steps.
  Run(clock, blocked, 10100);
  Stop(clock, blocked);
  const std::string log = file.Read();
  const auto out = StreamRecords(log, "OUT");
  const auto in = StreamRecords(log, "IN");
  EXPECT_EQ(10u, out.size()) << log;
  EXPECT_EQ(10u, in.size());
  ASSERT_FALSE(out.empty());
  ASSERT_FALSE(in.empty());
  // The send side: the destination read back, its RTCP port, the send codec.
  EXPECT_NE(out[0].find("RTPPort: 40002, RTCPPort: 40003, Encoder: Name=\"PCMU\", Payload=\"0\""),
            std::string::npos)
      << out[0];
  EXPECT_NE(out[0].find("Rate=\"64000\", Frequency=\"8000\", Channels=\"1\", Packet Size=\"160\""), std::string::npos)
      << out[0];
  EXPECT_NE(out[0].find("ResultCode=\"00000000\", ResultMessage=\"\""), std::string::npos) << out[0];
  // The receive side: our local receiver, the codec named as decoder.
  const std::string local = "RTPPort: " + std::to_string(localPort_) + ", RTCPPort: " + std::to_string(localPort_ + 1) +
                            ", Decoder: Name=\"PCMU\", Payload=\"0\"";
  EXPECT_NE(in[0].find(local), std::string::npos) << in[0];
  EXPECT_NE(in[0].find("Packet Size=\"160\""), std::string::npos) << in[0];
  // Streaming was reported once per direction, and its end.
  EXPECT_EQ(2, Count("QOROnRTPStartStreaming"));
  EXPECT_EQ(2, Count("QOROnRTPStopStreaming"));
}

TEST_F(StreamRecordsTest, OnlyTheDirectionWithAudioIsReported) {
  LogFile file;
  plat::testing::VirtualClock clock;
  const unsigned blocked = Start(clock);
  Run(clock, blocked, 3030);
  // No audio yet: nothing reported.
  EXPECT_TRUE(StreamRecords(file.Read(), "OUT").empty());
  EXPECT_TRUE(StreamRecords(file.Read(), "IN").empty());
  EXPECT_EQ(0, Count("QOROnRTPStartStreaming"));
  h_->call.session.captureSeen = 1;
  Run(clock, blocked, 3030);
  Stop(clock, blocked);
  const std::string log = file.Read();
  EXPECT_EQ(3u, StreamRecords(log, "OUT").size()) << log;
  EXPECT_TRUE(StreamRecords(log, "IN").empty());
  EXPECT_EQ(1, Count("QOROnRTPStartStreaming"));
  EXPECT_EQ(1, Count("QOROnRTPStopStreaming"));
}

// Between its reports the session sleeps on its wake event: each of these
// ends the loop and the session while the clock stands still.
void TellToStop(const SIPHandle& h) { SIPSessionSignalToTerminate(h); }
void DestroyCall(const SIPHandle& h) { SIPDestroyTransaction(h); }
void WaitForSection(const SIPHandle& h) {
  std::thread other([h] {
    if (SIPSessionEnterExclusive(h)) SIPSessionLeaveExclusive(h);
  });
  other.join();
}

struct WakeCase {
  const char* name;
  void (*act)(const SIPHandle& h);
};

class SessionWakeTest : public StreamRecordsTest, public ::testing::WithParamInterface<WakeCase> {};

TEST_P(SessionWakeTest, TheLoopEndsAtOnceWithoutTheClockMoving) {
  plat::testing::VirtualClock clock;
  Start(clock);
  ASSERT_EQ(1, h_->call.session.users.load());
  const ULONGLONG before = GetTickCount64();
  GetParam().act(h_);
  EXPECT_TRUE(qorhs::testing::Eventually(
      [&] { return h_->call.session.users.load() == 0 && h_->call.session.waiters.load() == 0; }));
  EXPECT_EQ(before, GetTickCount64());
}

INSTANTIATE_TEST_SUITE_P(Ends, SessionWakeTest,
                         ::testing::Values(WakeCase{"Stop", &TellToStop}, WakeCase{"Destroy", &DestroyCall},
                                           WakeCase{"SecondWaiter", &WaitForSection}),
                         [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

}  // namespace
