// Calls with baresip on loopback through the real voice engine: our capture
// plays a 440 Hz WAV made by sox, our render writes a WAV; baresip sends its
// own sine tone and records both directions. sox measures the tones.
#include <plat/testing/audio.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "call_peer_fixture.h"
#include "engine/voice/voe_rtp_rtcp.h"
#include "sip/sip_session.h"
#include "sip/sip_stun.h"
#include "sip/voice_engine_host.h"
#include "testing/sox.h"

using namespace sippeer;
using qorhs::testing::SoxValue;

namespace {

constexpr int kBaresipTone = 1000;

class MediaPeerTest : public CallPeerTest {
 public:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("baresip", "sox");
    dir_ = ::testing::TempDir() + "qorhs_media_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(++serial_);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/rec");
    std::string out;
    ASSERT_TRUE(Sox("sox -n -r 48000 -c 1 -b 16 " + dir_ + "/in.wav synth 20 sine 440 vol 0.5", &out)) << out;
    endpoints_ = std::make_unique<plat::testing::ScopedAudioEndpoints>("render:Out=wav:" + dir_ +
                                                                       "/out.wav;capture:Mic=wav:" + dir_ +
                                                                       "/in.wav:loop");
    CallPeerTest::SetUp();
    engine_ = VoiceEngineHost::Create(new VoiceEngineHost, "");
    ASSERT_NE(engine_->engine, nullptr);
    SIPSetVoiceHost(engine_);
    SIPInstallSessionHooks();
  }
  void TearDown() override {
    CallPeerTest::TearDown();
    if (engine_) VoiceEngineHost::Delete(engine_);
    SIPSetVoiceHost(nullptr);
    endpoints_.reset();
    std::filesystem::remove_all(dir_);
  }
  const char* Codec() const { return codec_; }
  // baresip's configuration: its tone as source, both directions recorded,
  // auto answer, the one codec of the test.
  void ConfigureBaresip(const char* codec) {
    codec_ = codec;
    std::ofstream config(dir_ + "/config");
    config << "poll_method poll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" << sippPort_ << "\nsip_trans_def udp\n"
           << "audio_player aufile," << dir_ << "/bare_play.wav\n"
           << "audio_source ausine," << kBaresipTone << "\naudio_alert aufile,/dev/null\n"
           << "ausrc_srate 48000\nausrc_channels 2\n"
           << "snd_path " << dir_ << "/rec\n"
           << "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule g722.so\nmodule ausine.so\nmodule aufile.so\n"
           << "module sndfile.so\nmodule_app account.so\nmodule_app menu.so\n";
    // baresip names a codec other than 8 kHz by its rate (G.722 samples at 16 kHz).
    const std::string only = std::strcmp(codec, "G722") == 0 ? "G722/16000/1" : codec;
    std::ofstream(dir_ + "/accounts") << "<sip:bob@127.0.0.1>;regint=0;answermode=auto;audio_codecs=" << only
                                      << "\n";
  }
  // Runs sox (bounded) and gives what it wrote to both streams.
  bool Sox(const std::string& command, std::string* output) {
    const std::string out = dir_ + "/sox.txt";
    const int rc = std::system(("timeout 60 " + command + " >" + out + " 2>&1").c_str());
    *output = ReadFile(out);
    return rc == 0;
  }
  std::string Baresip(const std::string& extra, int seconds) {
    return "baresip -f " + dir_ + " -t " + std::to_string(seconds) + " " + extra;
  }
  // The strongest frequency of the middle second of the file's first
  // channel, away from the call's start and end.
  double FrequencyOf(const std::string& path) {
    std::string out;
    if (!Sox("soxi -D " + path, &out)) {
      ADD_FAILURE() << out;
      return 0;
    }
    return qorhs::testing::StrongestFrequencyOf(path, std::max(0.0, std::atof(out.c_str()) / 2 - 0.5));
  }
  std::string Received() {
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/rec"))
      if (e.path().string().find("dec") != std::string::npos) return e.path().string();
    return "";
  }
  // Events of the list among the container's, in the order they came.
  std::vector<std::string> Media() {
    static const std::set<std::string> names = {"QOROnPlayRTPMedia", "QOROnRTPStartStreaming",
                                                "QOROnRTPStopStreaming", "QOROnStopRTPMedia",
                                                "QOROnStartVEActivity", "QOROnStopVEActivity"};
    std::vector<std::string> out;
    for (const std::string& n : container_->Names())
      if (names.count(n)) out.push_back(n);
    return out;
  }

  // Checks what both ends heard once a call is over.
  void ExpectTones(Peer& baresip) {
    baresip.Stop();
    WaitFor([] { return false; }, 500);
    EXPECT_NEAR(FrequencyOf(dir_ + "/out.wav"), kBaresipTone, 2);
    const std::string received = Received();
    ASSERT_FALSE(received.empty()) << baresip.Output();
    EXPECT_NEAR(FrequencyOf(received), 440, 2) << baresip.Output();
  }

  static inline const std::vector<std::string> kCallEvents = {
      "QOROnStartVEActivity",  "QOROnPlayRTPMedia",     "QOROnRTPStartStreaming", "QOROnRTPStartStreaming",
      "QOROnRTPStopStreaming", "QOROnRTPStopStreaming", "QOROnStopRTPMedia",      "QOROnStopVEActivity"};

  // A capture of the SIP that reaches baresip's port and leaves it, to
  // read the bodies back (tshark), once it is seen capturing.
  std::unique_ptr<Peer> CaptureSip() {
    capture_ = dir_ + "/sip.pcap";
    auto p = std::make_unique<Peer>("tshark -i lo -f 'udp port " + std::to_string(sippPort_) + " or udp port " +
                                        std::to_string(sippPort_ + 1) + "' -w " + capture_,
                                    60, "tshark");
    EXPECT_TRUE(WaitFor([&] { return p->Output().find("Capturing on") != std::string::npos; }, 15000))
        << p->Output();
    // The process reports before its capture runs: probes show when it does.
    siptransport::UdpPeer probe(100);
    for (int i = 0; i < 50; ++i) {
      probe.SendTo(sippPort_ + 1, "probe");
      WaitFor([] { return false; }, 100);
      if (!Fields("udp.dstport == " + std::to_string(sippPort_ + 1), "udp.dstport").empty()) break;
    }
    return p;
  }
  // The values of fields (tshark -e) of the captured packets matching a
  // display filter, one line per packet.
  std::string Fields(const std::string& filter, const std::string& fields) {
    std::string e;
    for (size_t b = 0; b <= fields.size();) {
      size_t c = fields.find(' ', b);
      if (c == std::string::npos) c = fields.size();
      e += " -e " + fields.substr(b, c - b);
      b = c + 1;
    }
    const std::string out = dir_ + "/fields.txt";
    const std::string command = "timeout 60 tshark -r " + capture_ + DecodeSipPorts() + " -Y '" + filter +
                                "' -T fields" + e + " >" + out + " 2>/dev/null";
    std::system(command.c_str());
    return ReadFile(out);
  }

  // We call baresip with the one codec, talk for 3 s and hang up. Without
  // chooseCodecs the call's script sets no codecs at all.
  void WeCallBaresip(const char* codec, int rate = 8000, bool chooseCodecs = true) {
    {
      ConfigureBaresip(codec);
      Peer baresip(Baresip("", 25), 30, "baresip");
      ASSERT_TRUE(WaitFor([&] { return PortInUse(1, sippPort_); }, 10000)) << baresip.Output();
      SIPHandle h = NewCall();
      if (chooseCodecs) {
        sipcall::UseCodecs(h, engine_, {{Codec(), rate}, {"telephone-event", 8000}});
      } else {
        std::lock_guard<std::mutex> g(h->call.codecLock);
        h->call.codecs.clear();
      }
      ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
      ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 10000)) << Names() << baresip.Output();
      EXPECT_STREQ(Codec(), h->call.voice.SendCodec().plname);
      // Script gives the call the focus: an unfocused call sends and plays silence.
      SIPPutOnFocus(h, true);
      ASSERT_TRUE(WaitFor([&] { return Count("QOROnRTPStartStreaming") == 2; }, 5000)) << Names();
      WaitFor([] { return false; }, 3000);
      // baresip's steady stream shows (almost) no jitter on the codec's RTP
      // clock: 8000 Hz for G.722 too, whose samples run at 16 kHz (read at
      // 16 kHz, every 20 ms packet would add 160 and the jitter settle there).
      vox::CallStatistics stats;
      ASSERT_EQ(0, engine_->rtpRtcp->GetRTCPStatistics(h->call.voice.Channel(), stats));
      EXPECT_GT(stats.packetsReceived, 100);
      EXPECT_LT(stats.jitterSamples, 100u) << Codec();
      ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
      ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); }, 10000)) << Names();
      ASSERT_TRUE(WaitFor([&] { return Has("QOROnStopVEActivity"); }, 5000)) << Names();
      EXPECT_FALSE(Has("QOROnSIPError")) << Names();
      EXPECT_EQ(kCallEvents, Media()) << Names();
      // The end event comes after the media stopped and the channel went.
      const std::vector<std::string> all = container_->Names();
      const auto stop = std::find(all.begin(), all.end(), "QOROnStopRTPMedia");
      const auto end = std::find(all.begin(), all.end(), "QOROnSIPInviteFinalized");
      EXPECT_LT(stop - all.begin(), end - all.begin()) << Names();
      EXPECT_EQ(-1, h->call.voice.Channel());
      ExpectTones(baresip);
    }
  }

  // baresip calls us with the one codec and hangs up after its run time.
  void BaresipCallsUs(const char* codec, int rate);
  void DigitsFromBaresipArePlayedOut(bool weCall);

  static inline int serial_ = 0;
  std::string capture_;
  const char* codec_ = "PCMU";
  std::string dir_;
  std::unique_ptr<plat::testing::ScopedAudioEndpoints> endpoints_;
  VoiceEngineHost* engine_ = nullptr;
};

TEST_P(MediaPeerTest, WeCallBaresipWithPcmu) { WeCallBaresip("PCMU"); }
TEST_P(MediaPeerTest, WeCallBaresipWithPcma) { WeCallBaresip("PCMA"); }
TEST_P(MediaPeerTest, WeCallBaresipWithG722) { WeCallBaresip("G722", 16000); }

// A call whose script chose no codecs offers the defaults and talks PCMU.
TEST_P(MediaPeerTest, WeCallBaresipWithoutChosenCodecs) { WeCallBaresip("PCMU", 8000, false); }

// An account whose STUN server never answers keeps its local address in the
// SDP (as with STUN off): the captured offer and the call's audio both ways
// show it.
TEST_P(MediaPeerTest, UnreachableStunServerKeepsTheLocalAddress) {
  QORHS_NEED_PROGRAMS("tshark");
  const int silent = FreePort(SOCK_DGRAM);  // nobody answers there
  SIPCopy(acc_->root->settings.STUN, ("127.0.0.1:" + std::to_string(silent)).c_str());
  ASSERT_EQ(1, SIPGetSTUNInfo(acc_->root));
  EXPECT_EQ(static_cast<int32_t>(kSTUNBlocked), acc_->root->settings.stunResolved);
  EXPECT_STREQ("", acc_->root->settings.stunAddress);
  auto tshark = CaptureSip();
  WeCallBaresip("PCMU");
  WaitFor([] { return false; }, 500);  // the capture takes the last datagrams
  tshark->Stop();
  // The connection address of our offer (to baresip's port) and of
  // baresip's answer.
  const std::string offer = Fields("sip.Method == \"INVITE\" && udp.dstport == " + std::to_string(sippPort_),
                                   "sdp.connection_info.address");
  EXPECT_EQ("127.0.0.1\n", offer);
  EXPECT_EQ(std::string::npos, offer.find("0.0.0.0"));
  const std::string answer = Fields("sip.Status-Code == 200 && sdp", "sdp.connection_info.address");
  EXPECT_EQ("127.0.0.1\n", answer);
}

TEST_P(MediaPeerTest, BaresipCallsUsAndAudioFlowsBothWays) { BaresipCallsUs("PCMU", 8000); }
TEST_P(MediaPeerTest, BaresipCallsUsWithG722) { BaresipCallsUs("G722", 16000); }

void MediaPeerTest::BaresipCallsUs(const char* codec, int rate) {
  acceptInHandler_ = true;
  codecs_ = {{codec, rate}, {"telephone-event", 8000}};
  ConfigureBaresip(codec);
  const std::string target = "sip:alice@127.0.0.1:" + std::to_string(acc_->port);
  Peer baresip(Baresip("-e '/dial " + target + "'", 6), 12, "baresip");
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 10000)) << Names() << baresip.Output();
  SIPPutOnFocus(FirstIncoming(), true);
  ASSERT_TRUE(WaitFor([&] { return Count("QOROnRTPStartStreaming") == 2; }, 5000)) << Names();
  // baresip hangs up when its run time is over.
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnStopVEActivity"); }, 15000)) << Names() << baresip.Output();
  EXPECT_FALSE(Has("QOROnSIPError")) << Names();
  EXPECT_EQ(kCallEvents, Media()) << Names();
  ExpectTones(baresip);
}

// baresip calls us, then sends us with its /transfer (over its control
// port) to a SIPp target that echoes the media: our new call hears our own
// 440 Hz back, and baresip takes our sipfrag NOTIFYs.
TEST_P(MediaPeerTest, BaresipTransfersUsToAnEchoingTarget) {
  QORHS_NEED_PROGRAMS("sipp", "nc", "ss");
  // The Debian interpreter (with python3-numpy) even when another python3 comes first.
  const std::string python = qorhs::testing::HaveProgram("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  QORHS_NEED(std::system(("timeout 60 " + python + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0,
             "python3 module numpy");
  acceptInHandler_ = true;
  ConfigureBaresip("PCMU");
  const int control = FreePortBoth();
  std::ofstream(dir_ + "/config", std::ios::app) << "module_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:" << control
                                                 << "\n";
  const int targetPort = FreePortBoth();
  const std::string log = dir_ + "/sipp_echo_target.log";
  Background target(SippCall("echo_target_uas.xml", 1, targetPort, "", log, "-m 1 -rtp_echo"));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, targetPort); }, 30000));
  const std::string us = "sip:alice@127.0.0.1:" + std::to_string(acc_->port);
  // With its SIP trace (-s): the NOTIFYs it takes are read back from it.
  Peer baresip(Baresip("-s -e '/dial " + us + "'", 25), 30, "baresip");
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 10000)) << Names() << baresip.Output();
  SIPHandle first = FirstIncoming();
  ASSERT_TRUE(first);
  SIPPutOnFocus(first, true);
  ASSERT_TRUE(WaitFor([&] { return PortInUse(2, control); }, 10000)) << baresip.Output();
  WaitFor([] { return false; }, 1000);  // a second of the first call
  // The command as a netstring of JSON.
  const std::string json = "{\"command\":\"transfer\",\"params\":\"sip:carol@127.0.0.1:" +
                           std::to_string(targetPort) + "\",\"token\":\"t1\"}";
  const std::string send = "printf '%s' '" + std::to_string(json.size()) + ":" + json + ",' | timeout 5 nc -q 1 127.0.0.1 " +
                           std::to_string(control) + " > /dev/null 2>&1";
  ASSERT_EQ(0, std::system(send.c_str()));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPTransfer"); }, 15000)) << Names() << baresip.Output() << Log(log);
  SIPHandle transferred;
  for (const auto& c : container_->Calls())
    if (c.name == "QOROnAcceptSIPTransfer") transferred = Object(c);
  ASSERT_TRUE(transferred);
  {
    std::lock_guard<std::mutex> g(mu_);
    outgoing_.push_back(transferred);
  }
  // The first call ends, the transferred one talks for three seconds.
  if (SIPIsTransactionLive(first) && !Has("QOROnSIPInviteFinalized")) SIPFinalizeINVITE(first, 0);
  SIPPutOnFocus(transferred, true);
  WaitFor([] { return false; }, 3000);
  ASSERT_EQ(1, SIPFinalizeINVITE(transferred, 0));
  EXPECT_EQ(0, target.Wait()) << Log(log);
  // The render stops once no call of the container uses the engine.
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnStopVEActivity"); }, 10000)) << Names();
  baresip.Stop();
  WaitFor([] { return false; }, 500);
  // Our render after baresip's tone: the transferred call hears its own
  // 440 Hz back (numpy measures it), and no more of baresip's tone. The
  // echo canceller works on that echo, so its level, not its purity, is
  // what is asked.
  const std::string out = dir_ + "/echo.txt";
  ASSERT_EQ(0, std::system(("timeout 60 " + python + " " + std::string(QORHS_SOURCE_DIR) +
                            "/tests/sip/peers/tone_frequency.py " + dir_ + "/out.wav --after " +
                            std::to_string(kBaresipTone) + " 440 " + std::to_string(kBaresipTone) + " > " + out)
                               .c_str()));
  double own = 0, theirs = 0;
  std::istringstream(ReadFile(out)) >> own >> theirs;
  RecordProperty("Echo440", std::to_string(own));
  RecordProperty("After1000", std::to_string(theirs));
  EXPECT_GT(own, 100) << "our tone came back";
  EXPECT_GT(own, 10 * theirs) << "baresip's tone is gone";
  // baresip took our three sipfrag NOTIFYs: 100, the target's 180 and 200.
  const std::string trace = baresip.Output();
  int notifies = 0;
  for (size_t p = trace.find("Content-Type: message/sipfrag"); p != std::string::npos;
       p = trace.find("Content-Type: message/sipfrag", p + 1))
    ++notifies;
  EXPECT_EQ(3, notifies) << trace;
}

// A failing engine step reports its code, stops the media and never reports
// streaming.
TEST_P(MediaPeerTest, EngineFailureInEachStartStepIsReported) {
  ConfigureBaresip("PCMU");
  for (int code : {901, 902, 903, 904, 905}) {
    SCOPED_TRACE(code);
    container_->Clear();
    Peer baresip(Baresip("", 8), 10, "baresip");
    ASSERT_TRUE(WaitFor([&] { return PortInUse(1, sippPort_); }, 10000)) << baresip.Output();
    SIPSessionInjectFailure(code);
    SIPHandle h = NewCall();
    sipcall::UseCodecs(h, engine_, {{"PCMU", 8000}, {"telephone-event", 8000}});
    ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
    ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPError"); }, 10000)) << Names() << baresip.Output();
    EXPECT_EQ(code, h->LastError);
    WaitFor([] { return false; }, 1500);
    EXPECT_FALSE(Has("QOROnRTPStartStreaming")) << Names();
    EXPECT_FALSE(Has("QOROnRTPStopStreaming")) << Names();
    EXPECT_EQ(0, SIPActiveMediaSessions());
    SIPSessionInjectFailure(0);
    SIPFinalizeINVITE(h, 0);
    WaitFor([&] { return Has("QOROnSIPInviteFinalized"); }, 5000);
    baresip.Stop();
    DestroyCalls();
  }
}

// A re-INVITE that keeps address and port, or offers 0.0.0.0, restarts
// nothing; one that moves the port starts a second session that takes the
// channel over, and RTP follows to the new port.
TEST_P(MediaPeerTest, ReInviteThatMovesTheMediaRestartsTheSession) {
  QORHS_NEED_PROGRAMS("sipp");
  acceptInHandler_ = true;
  codecs_ = {{"PCMU", 8000}, {"telephone-event", 8000}};
  siptransport::UdpPeer rtp(200);
  const std::string log = dir_ + "/sipp.log";
  Background sipp(SippCall("reinvite_uac.xml", GetParam(), sippPort_, "127.0.0.1:" + std::to_string(acc_->port),
                           log, "-m 1 -set newport " + std::to_string(rtp.port)));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 10000)) << Names() << Log(log);
  SIPHandle h = FirstIncoming();
  SIPPutOnFocus(h, true);
  const int channel = h->call.voice.Channel();
  ASSERT_TRUE(WaitFor([&] { return Count("QOROnRTPStartStreaming") == 2; }, 5000)) << Names();
  bool moved = false;
  for (int i = 0; i < 100 && !moved; ++i) {
    const std::string packet = rtp.Receive();
    moved = packet.size() > 12 && (static_cast<uint8_t>(packet[0]) & 0xC0) == 0x80;
  }
  ASSERT_TRUE(moved) << Names() << Log(log);
  // Only the move ended the first session.
  EXPECT_EQ(1, Count("QOROnStopRTPMedia")) << Names();
  EXPECT_EQ(channel, h->call.voice.Channel());
  int32_t port = 0, sourcePort = 0, rtcpPort = 0;
  char address[64] = {};
  ASSERT_EQ(0, h->call.voice.GetSendDestination(port, address, sourcePort, rtcpPort));
  EXPECT_EQ(rtp.port, port);
  EXPECT_STREQ("127.0.0.1", address);
  EXPECT_EQ(0, sipp.Wait()) << Log(log);
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnStopVEActivity") && Count("QOROnStopRTPMedia") == 2; }, 10000))
      << Names();
  EXPECT_FALSE(Has("QOROnSIPError")) << Names();
}

// baresip sends the digits it is told over its control port as RFC 4733
// events at payload type 101 (our offer's, and its own when it calls): our
// render plays them out, on a call we placed and on one baresip placed.
// baresip sends silence, so the render holds nothing but the digits.
void MediaPeerTest::DigitsFromBaresipArePlayedOut(bool weCall) {
  QORHS_NEED_PROGRAMS("nc", "ss");
  const std::string python = qorhs::testing::HaveProgram("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  QORHS_NEED(std::system(("timeout 60 " + python + " -c 'import numpy' >/dev/null 2>&1").c_str()) == 0,
             "python3 module numpy");
  std::string out;
  ASSERT_TRUE(Sox("sox -n -r 48000 -c 2 -b 16 " + dir_ + "/silence.wav trim 0 30", &out)) << out;
  ConfigureBaresip("PCMU");
  std::string config = ReadFile(dir_ + "/config");
  const std::string sine = "audio_source ausine," + std::to_string(kBaresipTone);
  config.replace(config.find(sine), sine.size(), "audio_source aufile," + dir_ + "/silence.wav");
  const int control = FreePortBoth();
  config += "module_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:" + std::to_string(control) + "\n";
  std::ofstream(dir_ + "/config") << config;
  acceptInHandler_ = !weCall;
  codecs_ = {{"PCMU", 8000}, {"telephone-event", 8000}};
  const std::string us = "sip:alice@127.0.0.1:" + std::to_string(acc_->port);
  Peer baresip(Baresip(weCall ? std::string() : "-e '/dial " + us + "'", 25), 30, "baresip");
  ASSERT_TRUE(WaitFor([&] { return PortInUse(2, control); }, 10000)) << baresip.Output();
  SIPHandle h;
  if (weCall) {
    h = NewCall();
    sipcall::UseCodecs(h, engine_, codecs_);
    ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
  }
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 10000)) << Names() << baresip.Output();
  if (!weCall) h = FirstIncoming();
  ASSERT_TRUE(h);
  SIPPutOnFocus(h, true);
  ASSERT_TRUE(WaitFor([&] { return Count("QOROnRTPStartStreaming") == 2; }, 5000)) << Names();
  WaitFor([] { return false; }, 1000);
  int token = 0;
  for (const char* digit : {"5", "9"}) {
    const std::string json = std::string("{\"command\":\"sndcode\",\"params\":\"") + digit +
                             "\",\"token\":\"d" + std::to_string(++token) + "\"}";
    const std::string send = "printf '%s' '" + std::to_string(json.size()) + ":" + json +
                             ",' | timeout 5 nc -q 1 127.0.0.1 " + std::to_string(control) + " > /dev/null 2>&1";
    ASSERT_EQ(0, std::system(send.c_str()));
    WaitFor([] { return false; }, 1000);
  }
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnStopVEActivity"); }, 10000)) << Names();
  baresip.Stop();
  WaitFor([] { return false; }, 500);
  const std::string digits = dir_ + "/digits.txt";
  ASSERT_EQ(0, std::system(("timeout 60 " + python + " " + std::string(QORHS_SOURCE_DIR) +
                            "/tests/sip/peers/dtmf_digits.py " + dir_ + "/out.wav > " + digits)
                               .c_str()));
  EXPECT_EQ("59\n", ReadFile(digits)) << baresip.Output();
}

TEST_P(MediaPeerTest, DigitsBaresipSendsOnOurCallArePlayedOut) { DigitsFromBaresipArePlayedOut(true); }
TEST_P(MediaPeerTest, DigitsBaresipSendsOnItsCallArePlayedOut) { DigitsFromBaresipArePlayedOut(false); }

INSTANTIATE_TEST_SUITE_P(Udp, MediaPeerTest, ::testing::Values(1));

}  // namespace
