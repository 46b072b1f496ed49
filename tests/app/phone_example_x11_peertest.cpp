// The phone example (examples/phone) in the built container on an X server
// of the test's own, against a SIPp registrar and two baresips on loopback.
// Its phone.def names the registrar, the account and the address to dial;
// everything else happens through its window, clicked with xdotool: "Call"
// places the call to the baresip that answers, "Hang up" ends it; a second
// baresip calls, "Answer" takes it, "Hang up" ends it; closing the window
// unregisters. Both baresips must hear the container's 440 Hz microphone.
// The picture of the talking window, once it shows the skinned window (many
// colours, the skin's frame colour and the level meter), goes to
// <build>/test-results/phone.png, or into QORHS_PICTURE_DIR when that is set
// (QORHS_PICTURE_DIR=$PWD/docs refreshes the one docs/ shows).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/app_run.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace phone_example_x11_peertest {

using appcalls::Process;
using appcalls::ReadFile;
using appcalls::WaitFor;
using appcalls::WriteFile;

constexpr const char* kFrameColor = "#1F4E79";  // the frame of examples/phone/app/frame.bmp
constexpr const char* kMeterColor = "#3CD23C";  // the level meter's bar (phone.js)

// A number that ImageMagick reports about a picture ("-format" text).
long Measure(const std::string& picture, const std::string& operations, const std::string& format) {
  std::string out;
  if (!appcalls::Run("convert " + picture + " " + operations + " -format '" + format + "' info:", &out)) {
    ADD_FAILURE() << out;
    return -1;
  }
  return std::atol(out.c_str());
}
// How many pixels of the picture have the colour.
long CountColour(const std::string& picture, const std::string& colour) {
  return Measure(picture, "-fill black +opaque '" + colour + "' -fill white -opaque '" + colour + "'",
                 "%[fx:round(mean*w*h)]");
}

// Replaces the value of "key:" in the .def text (the first such line).
std::string SetDefValue(std::string def, const std::string& key, const std::string& value) {
  const size_t at = def.find("\t" + key + ":");
  if (at == std::string::npos) {
    ADD_FAILURE() << key << " not in phone.def";
    return def;
  }
  const size_t end = def.find('\n', at);
  return def.replace(at, end - at, "\t" + key + ": " + value);
}

class PhoneExample : public qorhs::testing::X11ProgramTest {
 protected:
  void SetUp() override {
    X11ProgramTest::SetUp();
    QORHS_NEED_PROGRAMS("xwd", "convert", "sipp", "baresip", "sox", "soxi");
  }
  void TearDown() override {
    for (auto* p : {&in_, &out_, &registrar_, &phone_})
      if (*p) (*p)->Stop();
    X11ProgramTest::TearDown();
  }

  // A baresip in dir_/<name>: a sine tone as its microphone, what it hears
  // recorded under <name>/rec; `answer` answers calls by itself.
  void WritePeer(const std::string& name, int port, int rtp, int tone, const std::string& user, bool answer) {
    const std::string d = dir_ + "/" + name;
    std::filesystem::create_directories(d + "/rec");
    WriteFile(d + "/config", "poll_method poll\nnet_interface 127.0.0.1\nsip_listen 127.0.0.1:" +
                                 std::to_string(port) + "\nsip_trans_def udp\nrtp_ports " + std::to_string(rtp) + "-" +
                                 std::to_string(rtp + 19) + "\naudio_player aufile," + d +
                                 "/play.wav\naudio_source ausine," + std::to_string(tone) +
                                 "\naudio_alert aufile,/dev/null\nausrc_srate 48000\nausrc_channels 2\nsnd_path " + d +
                                 "/rec\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\nmodule ausine.so\n"
                                 "module aufile.so\nmodule sndfile.so\nmodule_app account.so\nmodule_app menu.so\n");
    WriteFile(d + "/accounts", "<sip:" + user + "@127.0.0.1>;regint=0;" + (answer ? "answermode=auto;" : "") +
                                   "audio_codecs=PCMU\n");
  }

  // What baresip <name> heard (its "dec" recording); "" when none.
  std::string Heard(const std::string& name) {
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/" + name + "/rec"))
      if (e.path().filename().string().find("dec") != std::string::npos) return e.path().string();
    return "";
  }

  bool Printed(const std::string& text) { return phone_->Output().find("phone: " + text) != std::string::npos; }
  bool WaitPrinted(const std::string& text, int ms = 20000) {
    return WaitFor([&] { return Printed(text) || !phone_->Running(); }, ms) && Printed(text);
  }

  // Clicks the window at (x, y) of its client area.
  void Click(int x, int y) {
    X("xdotool mousemove " + std::to_string(left_ + x) + " " + std::to_string(top_ + y));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    X("xdotool click 1");
  }
  // The three buttons of Phone.html.
  void ClickCall() { Click(56, 110); }
  void ClickAnswer() { Click(152, 110); }
  void ClickHangUp() { Click(248, 110); }

  std::string Diagnostics() {
    return "phone:\n" + phone_->Output() + "\nregistrar:\n" + ReadFile(dir_ + "/sipp.err") + "\nbaresip out:\n" +
           ReadFile(dir_ + "/out.log") + "\nbaresip in:\n" + ReadFile(dir_ + "/in.log");
  }

  std::unique_ptr<Process> registrar_, out_, in_, phone_;
  int left_ = 0, top_ = 0;           // the client area's upper-left corner on the screen
  int frameLeft_ = 0, frameTop_ = 0;  // where the client area starts in the window
};

TEST_F(PhoneExample, ClickedCallsReachBaresipAndTheWindowShowsItsSkin) {
  const std::string example = QORHS_PHONE_EXAMPLE_DIR;
  std::filesystem::create_directories(dir_ + "/app");
  for (const char* f : {"phone", "phone.pkg"})
    qorhs::testing::PlaceApplicationFile(example + "/" + f, dir_ + "/app/" + f);
  const int registrar = appcalls::FreePortBlock(1), outPort = appcalls::FreePortBlock(2),
            inPort = appcalls::FreePortBlock(2), local = appcalls::FreePortBlock(4),
            outRtp = appcalls::FreePortBlock(20, true), inRtp = appcalls::FreePortBlock(20, true);
  ASSERT_TRUE(registrar && outPort && inPort && local && outRtp && inRtp);
  // The example's own settings file, its server, dial address and ports moved to the test's.
  std::string def = ReadFile(std::string(QORHS_SOURCE_DIR) + "/examples/phone/phone.def");
  def = SetDefValue(def, "server", "127.0.0.1");
  def = SetDefValue(def, "port", std::to_string(registrar));
  def = SetDefValue(def, "dial", "sip:bob@127.0.0.1:" + std::to_string(outPort));
  def = SetDefValue(def, "ports", std::to_string(local) + "-" + std::to_string(local + 3));
  WriteFile(dir_ + "/app/phone.def", def);
  std::string out;
  ASSERT_TRUE(appcalls::Run("sox -n -r 48000 -c 1 -b 16 " + dir_ + "/mic.wav synth 120 sine 440 vol 0.5", &out))
      << out;
  WritePeer("out", outPort, outRtp, 1000, "bob", true);
  WritePeer("in", inPort, inRtp, 700, "carol", false);

  registrar_ = std::make_unique<Process>(
      "timeout 120 sipp -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/app/sipp/phone_registrar.xml -t u1 -i 127.0.0.1 -p " +
          std::to_string(registrar) + " -m 1 -timeout 110s -timeout_error -trace_err -error_file " + dir_ + "/sipp.err",
      dir_, dir_ + "/sipp.out");
  out_ = std::make_unique<Process>("timeout 120 baresip -f " + dir_ + "/out -t 110", dir_, dir_ + "/out.log");
  ASSERT_TRUE(WaitFor([&] { return !appcalls::PortFree(registrar, SOCK_DGRAM); }, 10000)) << registrar_->Output();
  ASSERT_TRUE(WaitFor([&] { return !appcalls::PortFree(outPort, SOCK_DGRAM); }, 10000)) << out_->Output();

  phone_ = std::make_unique<Process>(
      "env -u QORHS_DISPLAY -u QORHS_BOX_ANSWERS DISPLAY=" + display_ + " timeout 100 ./phone", dir_ + "/app",
      dir_ + "/phone.out",
      std::map<std::string, std::string>{
          {"XDG_RUNTIME_DIR", dir_},
          {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/speaker.wav;capture:Mic=wav:" + dir_ + "/mic.wav:loop"}});
  ASSERT_TRUE(WaitPrinted("registered as alice@127.0.0.1")) << Diagnostics();
  const std::string window = WaitForWindow("Phone");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree");
  const std::string info = X("xwininfo -id " + window);
  left_ = InfoField(info, "Absolute upper-left X:");
  top_ = InfoField(info, "Absolute upper-left Y:");
  ASSERT_GT(left_, -99999) << info;
  // The page's 360 x 320 client area sits inside the system frame that a
  // window without a frame skin gets: equal edges, the caption on top.
  const int width = InfoField(info, "Width:"), height = InfoField(info, "Height:");
  ASSERT_GE(width, 360) << info;
  ASSERT_GE(height, 320) << info;
  frameLeft_ = (width - 360) / 2;
  frameTop_ = height - 320 - frameLeft_;
  ASSERT_GE(frameTop_, 0) << info;
  left_ += frameLeft_;
  top_ += frameTop_;

  // "Call": the call to the dial field's address; it talks, then "Hang up".
  ClickCall();
  ASSERT_TRUE(WaitPrinted("talking: out sip:bob@127.0.0.1:" + std::to_string(outPort))) << info << Diagnostics();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ClickHangUp();
  ASSERT_TRUE(WaitPrinted("call ended: out sip:bob@127.0.0.1:" + std::to_string(outPort) + " ended"))
      << Diagnostics();

  // A call from the second baresip: it rings until "Answer", then "Hang up".
  const std::string printed = phone_->Output();
  const size_t from = printed.find("from port ");
  ASSERT_NE(from, std::string::npos) << printed;
  const int taken = std::atoi(printed.c_str() + from + 10);
  in_ = std::make_unique<Process>("timeout 60 baresip -f " + dir_ + "/in -e '/dial sip:alice@127.0.0.1:" +
                                      std::to_string(taken) + "' -t 50",
                                  dir_, dir_ + "/in.log");
  ASSERT_TRUE(WaitPrinted("incoming call from sip:carol@127.0.0.1")) << Diagnostics();
  ClickAnswer();
  ASSERT_TRUE(WaitPrinted("talking: in sip:carol@127.0.0.1")) << Diagnostics();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The picture: the second call talks, the first is in the list.
  X("xwd -id " + window + " -silent -out " + dir_ + "/phone.xwd");
  ClickHangUp();
  ASSERT_TRUE(WaitPrinted("call ended: in sip:carol@127.0.0.1 ended")) << Diagnostics();

  // Closing the window unregisters the account, then the application ends.
  X("xdotool mousemove " + std::to_string(left_ + 180) + " " + std::to_string(top_ + 200));
  X("xdotool key alt+F4");
  EXPECT_EQ(phone_->Wait(30000), 0) << Diagnostics();
  in_->Stop();
  out_->Stop();
  EXPECT_EQ(registrar_->Wait(15000), 0) << "the registrar saw the challenge answered and the removal\n"
                                        << Diagnostics();

  // Each baresip heard the container's microphone.
  for (const char* peer : {"out", "in"}) {
    const std::string heard = Heard(peer);
    ASSERT_FALSE(heard.empty()) << peer << " recorded nothing\n" << Diagnostics();
    EXPECT_GE(appcalls::WindowsAt(appcalls::Tones(heard), 440), 4) << peer << " did not hear 440 Hz";
  }

  // The window while the second call talks: the skin's pictures (not a blank
  // or default page), its frame colour, and the level meter's bar.
  const std::string picture = dir_ + "/phone.png";
  ASSERT_TRUE(appcalls::Run("convert xwd:" + dir_ + "/phone.xwd png:" + picture, &out)) << out;
  const std::string page = dir_ + "/page.png";
  ASSERT_TRUE(appcalls::Run("convert " + picture + " -crop 360x320+" + std::to_string(frameLeft_) + "+" +
                                std::to_string(frameTop_) + " +repage " + page,
                            &out))
      << out;
  EXPECT_EQ(Measure(page, "", "%w"), 360);
  EXPECT_EQ(Measure(page, "", "%h"), 320);
  EXPECT_GT(Measure(page, "", "%k"), 16) << "colours";
  EXPECT_GT(CountColour(page, kFrameColor), 2000) << "the skin's frame";
  EXPECT_GT(CountColour(page, kMeterColor), 0) << "the level meter";
  if (!::testing::Test::HasFailure()) {
    const char* chosen = std::getenv("QORHS_PICTURE_DIR");
    const std::string into = chosen && *chosen ? chosen : QORHS_BUILD_DIR "/test-results";
    std::filesystem::create_directories(into);
    std::filesystem::copy_file(picture, into + "/phone.png",
                               std::filesystem::copy_options::overwrite_existing);
  }
}

}  // namespace phone_example_x11_peertest
