// Blind transfer between two baresips on loopback: baresip A (a 1000 Hz
// tone) calls us, we transfer it to baresip B, A calls B and B records what
// it hears; numpy measures the tone of that recording.
#include <filesystem>

#include "call_peer_fixture.h"
#include "sip/sip_refer.h"
#include "testing/needs.h"

using namespace sippeer;

namespace transfer_baresip_peertest {

// The Debian interpreter (with python3-numpy) even when another python3 comes first.
std::string Python() { return qorhs::testing::HaveProgram("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }
bool HaveNumpy() { return std::system(("timeout 60 " + Python() + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0; }

class BaresipTransferTest : public CallPeerTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("baresip", "ss");
    QORHS_NEED(HaveNumpy(), "python3 module numpy");
    CallPeerTest::SetUp();
    dir_ = ::testing::TempDir() + "qorhs_baresip_transfer_" + std::to_string(GetCurrentProcessId());
    std::filesystem::remove_all(dir_);
    targetPort_ = FreePortBoth();
    // A: the caller with its tone; B: the target, recording what it hears.
    Config("a", sippPort_, "bob", "audio_source ausine,1000\naudio_player aubridge,a\nausrc_srate 48000\nausrc_channels 2\n");
    Config("b", targetPort_, "carol",
           "audio_source aubridge,b\naudio_player aubridge,b\nmodule sndfile.so\nsnd_path " + dir_ + "/b\n");
  }
  void TearDown() override {
    CallPeerTest::TearDown();
    std::filesystem::remove_all(dir_);
  }
  void Config(const std::string& name, int port, const std::string& user, const std::string& audio) {
    std::filesystem::create_directories(dir_ + "/" + name);
    std::ofstream config(dir_ + "/" + name + "/config");
    config << "poll_method poll\nsip_listen 127.0.0.1:" << port << "\nsip_trans_def udp\n"
           << "audio_alert aubridge," << name << "\n" << audio
           << "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule ausine.so\nmodule aubridge.so\n"
           << "module_app account.so\nmodule_app menu.so\n";
    std::ofstream(dir_ + "/" + name + "/accounts")
        << "<sip:" << user << "@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMU\n";
  }
  std::string Baresip(const std::string& name, const std::string& extra, int seconds) {
    return "baresip -f " + dir_ + "/" + name + " -t " + std::to_string(seconds) + " " + extra;
  }
  // The recording B made of what it received, once written.
  std::string Recording() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/b", ec)) {
      const std::string n = e.path().filename().string();
      if (n.find("dec") != std::string::npos && n.size() > 4 && n.substr(n.size() - 4) == ".wav")
        return e.path().string();
    }
    return std::string();
  }
  std::string dir_;
  int targetPort_ = 0;
};

TEST_P(BaresipTransferTest, WeTransferBaresipToAnotherAndItsToneReachesIt) {
  acceptInHandler_ = true;
  Peer b(Baresip("b", "", 30), 35, "baresip_b");
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, targetPort_); }, 10000)) << b.Output();
  const std::string us = "sip:alice@127.0.0.1:" + std::to_string(acc_->port);
  Peer a(Baresip("a", "-e '/dial " + us + "'", 25), 30, "baresip_a");
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 10000)) << Names() << a.Output();
  SIPHandle call = FirstIncoming();
  ASSERT_TRUE(call);
  WaitFor([] { return false; }, 500);  // A acknowledges first
  SIPHandle refer;
  ASSERT_EQ(QORERROR_NOERROR,
            SIPTransfer(call, ("sip:carol@127.0.0.1:" + std::to_string(targetPort_)).c_str(), SIPHandle(), &refer));
  // A reports B's answer with its sipfrag NOTIFYs.
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPTransfer"); }, 15000))
      << Names() << "\nA:\n" << a.Output() << "\nB:\n" << b.Output();
  // Three seconds of A's tone at B, then both end.
  WaitFor([] { return false; }, 3000);
  a.Stop();
  WaitFor([] { return false; }, 1000);
  b.Stop();
  ASSERT_TRUE(WaitFor([&] { return !Recording().empty(); }, 5000)) << b.Output();
  WaitFor([] { return false; }, 500);  // the recorder closes its file
  const std::string out = dir_ + "/freq.txt";
  ASSERT_EQ(0, std::system(("timeout 60 " + Python() + " " + std::string(QORHS_SOURCE_DIR) +
                            "/tests/sip/peers/tone_frequency.py " + Recording() + " > " + out)
                               .c_str()));
  const double hz = std::atof(sippeer::ReadFile(out).c_str());
  RecordProperty("ToneHz", std::to_string(hz));
  EXPECT_NEAR(1000.0, hz, 2.0) << "B heard A's tone";
  if (SIPIsTransactionLive(refer)) SIPDestroyTransaction(refer);
}

INSTANTIATE_TEST_SUITE_P(Udp, BaresipTransferTest, ::testing::Values(1));

}  // namespace transfer_baresip_peertest
