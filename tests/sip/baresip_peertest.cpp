// Calls with baresip on loopback (G.711, auto answer), both ways, captured
// with tshark: every SIP message must decode cleanly.
#include <filesystem>

#include "call_peer_fixture.h"

using namespace sippeer;

namespace {

class BaresipTest : public CallPeerTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("baresip", "tshark", "ss");
    CallPeerTest::SetUp();
    dir_ = ::testing::TempDir() + "qorhs_baresip_" + std::to_string(GetCurrentProcessId());
    std::filesystem::create_directories(dir_);
    std::ofstream config(dir_ + "/config");
    config << "poll_method poll\nsip_listen 127.0.0.1:" << sippPort_ << "\nsip_trans_def udp\n"
           << "audio_player aubridge,qorhs\naudio_source aubridge,qorhs\naudio_alert aubridge,qorhs\n"
           << "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule aubridge.so\n"
           << "module_app account.so\nmodule_app menu.so\n";
    std::ofstream(dir_ + "/accounts") << "<sip:bob@127.0.0.1>;regint=0;answermode=auto\n";
    capture_ = dir_ + "/calls.pcap";
    std::remove(capture_.c_str());
  }
  void TearDown() override {
    CallPeerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  // Captures SIP of both ends on loopback for a bounded time.
  std::unique_ptr<Peer> Capture(int seconds) {
    auto p = std::make_unique<Peer>("tshark -i lo -f 'udp port " + std::to_string(sippPort_) + " or udp port " + std::to_string(sippPort_ + 1) + "' -w " + capture_,
                                    seconds, "tshark");
    // tshark reports on its error stream once it captures.
    EXPECT_TRUE(WaitFor([&] { return p->Output().find("Capturing on") != std::string::npos; }, 10000));
    // The capture process reports before its capture runs: a probe datagram
    // to the port shows when packets are seen.
    siptransport::UdpPeer probe(100);
    for (int i = 0; i < 50 && !Seen(); ++i) probe.SendTo(sippPort_ + 1, "probe");
    return p;
  }
  // Reads the capture with both SIP ports decoded as SIP.
  std::string Read() const { return "tshark -r " + capture_ + DecodeSipPorts(); }
  // Number of packets of the capture matching a display filter.
  int Packets(const std::string& filter) {
    std::string out = dir_ + "/count.txt";
    std::string cmd = Read() + " -Y '" + filter + "' 2>/dev/null | wc -l > " + out;
    if (std::system(cmd.c_str()) != 0) return -1;
    return std::atoi(ReadFile(out).c_str());
  }
  // The probe reached the capture (tshark reads the file written so far).
  bool Seen() {
    WaitFor([] { return false; }, 100);
    return Packets("udp.dstport == " + std::to_string(sippPort_ + 1)) > 0;
  }
  // Packets that decode badly, leaving out the probes the test itself sent
  // (a port-claiming dissector may take "probe" for a broken packet of its
  // protocol).
  int Broken() {
    return Packets("(_ws.malformed || _ws.expert.severity == error) && !(udp.length == 13 && udp.payload == "
                   "70:72:6f:62:65)");
  }
  std::string Summary() {
    std::string out = dir_ + "/summary.txt";
    std::system((Read() + " > " + out + " 2>&1").c_str());
    return ReadFile(out);
  }
  std::string Baresip(const std::string& extra, int seconds) {
    return "baresip -f " + dir_ + " -t " + std::to_string(seconds) + " " + extra;
  }
  std::string dir_, capture_;
};

TEST_P(BaresipTest, WeCallBaresipAndHangUp) {
  auto tshark = Capture(30);
  Peer baresip(Baresip("", 20), 25, "baresip");
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, sippPort_); }, 10000));
  SIPHandle h = NewCall();
  ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 10000)) << Names() << baresip.Output();
  EXPECT_EQ("PCMU", std::string(h->call.voice.SendCodec().plname));
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); }, 10000)) << Names();
  EXPECT_FALSE(Has("QOROnSIPError"));
  h = SIPHandle();
  WaitFor([] { return false; }, 500);  // the capture takes the last datagrams
  tshark->Stop();
  EXPECT_GE(Packets("sip.Method == \"INVITE\""), 1);
  EXPECT_EQ(1, Packets("sip.Status-Code == 200 && sip.CSeq.method == \"BYE\"")) << baresip.Output();
  EXPECT_EQ(0, Broken()) << Summary();
}

TEST_P(BaresipTest, BaresipCallsUsAndHangsUp) {
  acceptInHandler_ = true;
  auto tshark = Capture(30);
  const std::string target = "sip:alice@127.0.0.1:" + std::to_string(acc_->port);
  Peer baresip(Baresip("-e '/dial " + target + "'", 4), 10, "baresip");
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 10000)) << Names() << baresip.Output();
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); }, 10000)) << Names() << baresip.Output();
  EXPECT_FALSE(Has("QOROnSIPError"));
  WaitFor([] { return false; }, 500);
  tshark->Stop();
  EXPECT_EQ(1, Packets("sip.Method == \"ACK\"")) << Summary();
  EXPECT_EQ(1, Packets("sip.Status-Code == 200 && sip.CSeq.method == \"BYE\""));
  EXPECT_EQ(0, Broken()) << Summary();
}

// baresip calls us from its own port with its own Contact; we answer and
// hang up: our BYE goes to that Contact, baresip answers it 200 and script
// gets the end of the call.
TEST_P(BaresipTest, BaresipCallsUsAndWeHangUp) {
  acceptInHandler_ = true;
  auto tshark = Capture(40);
  const std::string target = "sip:alice@127.0.0.1:" + std::to_string(acc_->port);
  Peer baresip(Baresip("-e '/dial " + target + "'", 30), 35, "baresip");
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 10000)) << Names() << baresip.Output();
  SIPHandle h = FirstIncoming();
  ASSERT_TRUE(h);
  WaitFor([] { return false; }, 500);  // baresip acknowledges first
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); }, 10000)) << Names() << baresip.Output();
  EXPECT_FALSE(Has("QOROnSIPError")) << Names();
  h = SIPHandle();
  WaitFor([] { return false; }, 500);  // the capture takes the last datagrams
  tshark->Stop();
  const std::string port = std::to_string(sippPort_);
  EXPECT_EQ(1, Packets("sip.Method == \"BYE\" && udp.dstport == " + port)) << Summary();
  EXPECT_EQ(1, Packets("sip.Status-Code == 200 && sip.CSeq.method == \"BYE\" && udp.srcport == " + port))
      << Summary();
  EXPECT_EQ(0, Broken()) << Summary();
}

INSTANTIATE_TEST_SUITE_P(Udp, BaresipTest, ::testing::Values(1));

}  // namespace
