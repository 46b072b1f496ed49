// One run of the telephone test application (tests/app/calls) in the built
// container against its peers on loopback: a SIPp registrar that challenges
// with 401, baresip answering our call (auto answer, sine tone, recording
// both directions) and, once the page is ready, a second baresip calling us.
// The container plays a 440 Hz WAV as microphone and writes what it plays.
#pragma once
#include <memory>
#include <string>

#include "app/app_run.h"
#include "testing/place_program.h"

namespace appcalls {

struct CallsRunOptions {
  std::string codecs = "PCMU,0,8000;telephone-event,101,8000";  // the page's SetCodecs list (empty: none set)
  std::string peerCodec = "PCMU";                                // the only codec baresip offers
  std::string peerModule = "g711.so";
  std::string mode = "full";  // "bench": one outgoing call that talks for benchTalkMs;
                              // "answer": answers every call until Stop()
  bool baresips = true;       // the baresip peers run (answer mode needs none)
  int limitMs = 90000;        // the page gives up after this long
  std::string target;         // the address the page calls (empty: the baresip that answers)
  std::string micCommand;     // sox arguments after "sox -n" that make mic.wav (empty: a 440 Hz tone)
  bool stamps = false;        // mic.wav and speaker.wav get their first sample's time (".start")
  std::string speaker;        // the file the container writes what it plays to (empty: speaker.wav)
  bool log = true;            // the container keeps its log, calls.log (its SIP trace records among it)
  bool answerFocus = false;   // answer mode: each answered call takes the focus
  int talkMs = 3000;
  int benchTalkMs = 8000;
  int outgoingTone = 1000;  // baresip we call
  int incomingTone = 700;   // baresip that calls us
  std::string wrapper;      // a command put in front of the container (empty: none)
  std::string peerWrapper;  // a command put in front of the baresip we call (empty: none)
  std::string peerSource;   // a WAV the baresip we call reads as its microphone (empty: its sine tone)
  bool peerRecord = true;   // baresip records both directions of its calls
  int peerChannels = 2;     // channels of baresip's source and player
  std::string peerConfig;   // further lines of both baresips' configuration
  bool peerControl = false; // both baresips take commands on a TCP port of their own (SendCode)
  std::map<std::string, std::string> environment;  // further environment entries of the container
  std::string folder;       // where the run lives (a fresh temporary folder when empty)
  std::string settings;     // further "key=value" lines of the page's calls.cfg
};

class CallsRun {
 public:
  explicit CallsRun(CallsRunOptions options) : o_(std::move(options)) {}
  ~CallsRun() {
    for (auto* p : {&incoming_, &capture_, &outgoing_, &registrar_, &app_})
      if (*p) (*p)->Stop();
    // The folder of a failed test stays for a look.
    if (::testing::Test::HasFailure()) std::fprintf(stderr, "run folder kept: %s\n", dir_.c_str());
    else if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Prepares the folder, the application copy and the peers' settings.
  void Prepare() {
    dir_ = o_.folder;
    if (dir_.empty()) {
      char tmpl[] = "/tmp/qorhs-calls-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
    }
    std::filesystem::create_directories(dir_ + "/app");
    std::filesystem::create_directories(dir_ + "/out/rec");
    std::filesystem::create_directories(dir_ + "/in/rec");
    for (const char* f : {"calls", "calls.def", "calls.pkg"})
      qorhs::testing::PlaceApplicationFile(std::string(QORHS_CALLS_APP_DIR) + "/" + f, dir_ + "/app/" + f);
    if (!o_.log) {
      std::string def = ReadFile(dir_ + "/app/calls.def");
      const size_t at = def.find("enable: Yes");
      ASSERT_NE(at, std::string::npos);
      WriteFile(dir_ + "/app/calls.def", def.replace(at, 11, "enable: No"));
    }
    std::string out;
    ASSERT_TRUE(Run("sox -n -r 48000 -c 1 -b 16 " + dir_ + "/mic.wav " +
                        (o_.micCommand.empty() ? "synth 120 sine 440 vol 0.5" : o_.micCommand),
                    &out))
        << out;
    registrarPort_ = FreePortBlock(1);
    outgoingPort_ = FreePortBlock(2);  // baresip listens on UDP/TCP and TLS on the next port
    incomingPort_ = FreePortBlock(2);
    localPort_ = FreePortBlock(4);
    outgoingRtp_ = FreePortBlock(20, true);
    incomingRtp_ = FreePortBlock(20, true);
    ASSERT_TRUE(registrarPort_ && outgoingPort_ && incomingPort_ && localPort_ && outgoingRtp_ && incomingRtp_);
    if (o_.peerControl) {
      outgoingControl_ = FreePortBlock(1);
      incomingControl_ = FreePortBlock(1);
      ASSERT_TRUE(outgoingControl_ && incomingControl_);
    }
    Baresip("out", outgoingPort_, outgoingRtp_, o_.outgoingTone, "bob", true);
    Baresip("in", incomingPort_, incomingRtp_, o_.incomingTone, "carol", false);
    WriteFile(dir_ + "/app/calls.cfg",
              "user=alice\npassword=secret\nregistrar=" + std::to_string(registrarPort_) +
                  "\nportFirst=" + std::to_string(localPort_) + "\nportLast=" + std::to_string(localPort_ + 3) +
                  "\ntarget=" +
                  (o_.target.empty() ? "sip:bob@127.0.0.1:" + std::to_string(outgoingPort_) : o_.target) +
                  "\ncodecs=" + o_.codecs +
                  "\ntalk=" + std::to_string(o_.talkMs) + "\ndigits=1,5,9,11\nmode=" + o_.mode +
                  "\nbenchTalk=" + std::to_string(o_.benchTalkMs) + "\nlimit=" + std::to_string(o_.limitMs) +
                  "\nfocus=" + (o_.answerFocus ? "1" : "0") + "\n" + o_.settings);
  }

  // Starts the registrar, the answering baresip and (when asked) a capture
  // of the RTP and the SIP requests that reach it.
  void StartPeers(bool capture) {
    registrar_ = std::make_unique<Process>(
        "timeout 120 sipp -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/app/sipp/registrar.xml -t u1 -i 127.0.0.1 -p " +
            std::to_string(registrarPort_) + " -m 1 -timeout 110s -timeout_error -trace_err -error_file " + dir_ +
            "/sipp.err",
        dir_, dir_ + "/sipp.out");
    if (o_.baresips) {
      outgoing_ = std::make_unique<Process>(
          (o_.peerWrapper.empty() ? "" : o_.peerWrapper + " ") + "timeout 120 baresip -f " + dir_ + "/out -t 110",
          dir_, dir_ + "/out.log");
    }
    if (capture) {
      capture_ = std::make_unique<Process>("timeout 120 tshark -i lo -f 'udp dst portrange " +
                                               std::to_string(outgoingRtp_) + "-" +
                                               std::to_string(outgoingRtp_ + 19) + " or udp dst port " +
                                               std::to_string(outgoingPort_) + "' -w " + dir_ + "/rtp.pcap",
                                           dir_, dir_ + "/tshark.log");
      ASSERT_TRUE(WaitFor([&] { return capture_->Output().find("Capturing on") != std::string::npos; }, 15000))
          << capture_->Output();
    }
    ASSERT_TRUE(WaitFor([&] { return !PortFree(registrarPort_, SOCK_DGRAM); }, 10000)) << registrar_->Output();
    if (outgoing_) {
      ASSERT_TRUE(WaitFor([&] { return !PortFree(outgoingPort_, SOCK_DGRAM); }, 10000)) << outgoing_->Output();
    }
  }

  // Starts the container on the application.
  void StartApplication() {
    const std::string command = (o_.wrapper.empty() ? "" : o_.wrapper + " ") + "./calls";
    std::map<std::string, std::string> env = o_.environment;
    const std::string stamp = o_.stamps ? ":stamp" : "";
    const std::string speaker = o_.speaker.empty() ? dir_ + "/speaker.wav" : o_.speaker;
    env["QORHS_AUDIO"] = "render:Out=wav:" + speaker + stamp + ";capture:Mic=wav:" + dir_ + "/mic.wav:loop" + stamp;
    env["XDG_RUNTIME_DIR"] = dir_;
    app_ = std::make_unique<Process>(command, dir_ + "/app", dir_ + "/app.out", env);
  }

  // Once the page is ready for it, the second baresip calls us.
  bool CallUsWhenReady(int ms) {
    if (!WaitFor([&] { return HasEvent("ready-incoming") || !app_->Running(); }, ms)) return false;
    if (!HasEvent("ready-incoming")) return false;
    KeepSpeaker("speaker-out.wav");
    incoming_ = std::make_unique<Process>("timeout 60 baresip -f " + dir_ + "/in -e '/dial sip:alice@127.0.0.1:" +
                                              std::to_string(localPort()) + "' -t 50",
                                          dir_, dir_ + "/in.log");
    return true;
  }

  // Tells a baresip ("out" or "in", started with peerControl) to send the
  // digits of its call as telephone events; true when it took the command.
  bool SendCode(const std::string& peer, const std::string& digits) const {
    const int port = peer == "out" ? outgoingControl_ : incomingControl_;
    const std::string json = "{\"command\":\"sndcode\",\"params\":\"" + digits + "\",\"token\":\"" + peer + "\"}";
    const std::string command = "printf '%s' '" + std::to_string(json.size()) + ":" + json +
                                ",' | timeout 5 nc -q 1 127.0.0.1 " + std::to_string(port) + " > /dev/null 2>&1";
    return port != 0 && std::system(command.c_str()) == 0;
  }

  // Answer mode: the page stops answering and ends.
  void StopAnswering() { WriteFile(dir_ + "/app/calls.stop", "stop\n"); }
  // The container's exit code (-1 when it did not end within ms).
  int WaitApplication(int ms) { return app_->Wait(ms); }
  // Ends the peers that run until stopped; the registrar's exit code.
  int StopPeers() {
    if (incoming_) incoming_->Stop();
    if (outgoing_) outgoing_->Stop();
    if (capture_) {
      // The capture takes the last datagrams first, and writes what it
      // holds before it ends (slowly on a loaded machine).
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      capture_->Stop(30000);
    }
    return registrar_->Wait(15000);
  }

  std::vector<std::string> Events() const { return Lines(EventText()); }
  bool HasEvent(const std::string& prefix) const {
    for (const std::string& e : Events())
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::string EventText() const { return ReadNotes(dir_ + "/app/calls.events"); }
  std::string Log() const { return ReadFile(dir_ + "/app/calls.log"); }
  // What the container wrote to its standard streams (sanitizer reports among them).
  std::string ApplicationOutput() const { return ReadFile(dir_ + "/app.out"); }
  std::string Diagnostics() const {
    return "events:\n" + EventText() + "\napp output:\n" + ReadFile(dir_ + "/app.out") + "\nsipp:\n" +
           ReadFile(dir_ + "/sipp.err") + "\nbaresip out:\n" + ReadFile(dir_ + "/out.log") + "\nbaresip in:\n" +
           ReadFile(dir_ + "/in.log");
  }
  // What baresip received on the call with it (its "dec" recording).
  std::string Received(const std::string& peer) const {
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/" + peer + "/rec"))
      if (e.path().filename().string().find("dec") != std::string::npos) return e.path().string();
    return "";
  }
  const std::string& dir() const { return dir_; }
  Process* application() { return app_.get(); }
  Process* outgoingPeer() { return outgoing_.get(); }
  int outgoingRtp() const { return outgoingRtp_; }
  int incomingPort() const { return incomingPort_; }
  int outgoingPort() const { return outgoingPort_; }  // the called baresip's SIP port
  // The port the page's listener took once it reported it: the first of
  // its range that was free when it bound (another process may have held
  // the first meanwhile); the range's first before that.
  int localPort() const {
    for (const std::string& e : Events())
      if (const int taken = e.rfind("port ", 0) == 0 ? std::atoi(e.c_str() + 5) : 0; taken > 0) return taken;
    return localPort_;
  }
  // A copy of what the container has played so far.
  void KeepSpeaker(const std::string& name) {
    std::error_code ignored;
    std::filesystem::copy_file(dir_ + "/speaker.wav", dir_ + "/" + name,
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }

 private:
  void Baresip(const std::string& name, int port, int rtp, int tone, const std::string& user, bool answer) {
    const std::string d = dir_ + "/" + name;
    const std::string channels = std::to_string(o_.peerChannels);
    const std::string source =
        answer && !o_.peerSource.empty() ? "aufile," + o_.peerSource : "ausine," + std::to_string(tone);
    WriteFile(d + "/config", "poll_method poll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" +
                                 std::to_string(port) + "\nsip_trans_def udp\nrtp_ports " + std::to_string(rtp) +
                                 "-" + std::to_string(rtp + 19) + "\naudio_player aufile," + d +
                                 "/play.wav\naudio_source " + source +
                                 "\naudio_alert aufile,/dev/null\nausrc_srate 48000\nausrc_channels " + channels +
                                 (o_.peerSource.empty() ? "" : "\nauplay_srate 48000\nauplay_channels " + channels) +
                                 "\nsnd_path " + d +
                                 "/rec\nmodule_path /usr/lib/baresip/modules\nmodule " + o_.peerModule +
                                 "\nmodule ausine.so\nmodule aufile.so\n" +
                                 (o_.peerRecord ? "module sndfile.so\n" : "") +
                                 "module_app account.so\nmodule_app menu.so\n" + o_.peerConfig +
                                 (o_.peerControl ? "module_app ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:" +
                                                       std::to_string(answer ? outgoingControl_ : incomingControl_) +
                                                       "\n"
                                                 : ""));
    WriteFile(d + "/accounts", "<sip:" + user + "@127.0.0.1>;regint=0;" + (answer ? "answermode=auto;" : "") +
                                   "audio_codecs=" + o_.peerCodec + "\n");
  }

  CallsRunOptions o_;
  int outgoingControl_ = 0, incomingControl_ = 0;
  std::string dir_;
  int registrarPort_ = 0, outgoingPort_ = 0, incomingPort_ = 0, localPort_ = 0, outgoingRtp_ = 0, incomingRtp_ = 0;
  std::unique_ptr<Process> registrar_, outgoing_, capture_, app_, incoming_;
};

}  // namespace appcalls
