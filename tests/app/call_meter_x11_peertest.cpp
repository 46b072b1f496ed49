// The telephone test application in the built container on a real X server
// (an Xvfb of the test's own), calling baresip: a level meter and an audio
// scope whose source is the call show what the call plays. baresip sends a
// tone loud for its first seconds and quiet after: the meter's bar stands
// high while the tone is loud, low once it is quiet, and is gone once the
// call has ended; the scope's bars move while the call plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/behavior_page.h"
#include "app/calls_run.h"
#include "tests/testing/needs.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace call_meter_x11_peertest {

using behavior_page::Shot;

constexpr uint32_t kMeter = 0xFF00FFu;  // the level meter's bar

class CallMeterX11 : public qorhs::testing::X11ProgramTest {
 protected:
  void Take(const std::string& name) { X("xwd -id " + window_ + " -silent -out " + dir_ + "/" + name + ".xwd"); }
  Shot Read(const std::string& name) {
    X("convert xwd:" + dir_ + "/" + name + ".xwd BMP3:" + dir_ + "/" + name + ".bmp");
    return behavior_page::ReadBmp(dir_ + "/" + name + ".bmp");
  }
  // Pictures for ms from now, one after the other; their names.
  std::vector<std::string> TakeFor(const std::string& prefix, int ms) {
    std::vector<std::string> names;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      names.push_back(prefix + std::to_string(names.size()));
      Take(names.back());
    }
    return names;
  }
  std::string window_;
};

TEST_F(CallMeterX11, AMeterAndAScopeShowTheCallsAudio) {
  QORHS_NEED_PROGRAMS("xwd", "convert", "sox", "sipp", "baresip");
  // What baresip sends: 4 s of a loud 1 kHz tone, then 6 s of a very quiet one.
  const std::string peer = dir_ + "/peer.wav";
  std::string out;
  const std::string sox = "sox -n -r 48000 -c 2 -b 16 ";
  ASSERT_TRUE(appcalls::Run(sox + dir_ + "/loud.wav synth 4 sine 1000 vol 0.9 && " + sox + dir_ +
                                "/quiet.wav synth 6 sine 1000 vol 0.002 && sox " + dir_ + "/loud.wav " + dir_ +
                                "/quiet.wav " + peer,
                            &out))
      << out;
  appcalls::CallsRunOptions o;
  o.mode = "bench";
  o.benchTalkMs = 8000;
  o.settings = "meter=1\n";
  o.folder = dir_ + "/run";
  o.peerSource = peer;
  o.wrapper = "env -u QORHS_DISPLAY DISPLAY=" + display_;
  appcalls::CallsRun run(o);
  ASSERT_NO_FATAL_FAILURE(run.Prepare());
  ASSERT_NO_FATAL_FAILURE(run.StartPeers(false));
  run.StartApplication();
  ASSERT_TRUE(appcalls::WaitFor([&] { return run.HasEvent("meters") || !run.application()->Running(); }, 40000))
      << run.Diagnostics();
  ASSERT_TRUE(run.HasEvent("meters 0")) << run.Diagnostics();
  window_ = WaitForWindow("Calls");
  ASSERT_FALSE(window_.empty()) << X("xdotool search --onlyvisible --name . getwindowname %@") << run.Diagnostics();
  // The loud part: from 0.5 s to 3 s of the call.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::vector<std::string> loud = TakeFor("loud", 2500);
  // The quiet part: from 5.5 s to 7.5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::vector<std::string> quiet = TakeFor("quiet", 2000);
  ASSERT_TRUE(appcalls::WaitFor([&] { return run.HasEvent("meters-ended"); }, 20000)) << run.Diagnostics();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Take("ended");
  ASSERT_EQ(run.WaitApplication(30000), 42) << run.Diagnostics();
  run.StopPeers();

  size_t loudMeter = 0, quietMeter = 1 << 30;
  bool scoped = false;
  Shot previous;
  for (const std::string& name : loud) {
    const Shot s = Read(name);
    ASSERT_GE(s.w, 100) << name << " not read";
    loudMeter = std::max(loudMeter, behavior_page::CountColor(s, kMeter));
    if (!previous.px.empty()) {
      ASSERT_EQ(previous.w, s.w);
      ASSERT_EQ(previous.h, s.h);
      scoped = scoped || behavior_page::Compare(previous, s).scope > 0;
    }
    previous = s;
  }
  for (const std::string& name : quiet) {
    const Shot s = Read(name);
    ASSERT_GE(s.w, 100) << name << " not read";
    quietMeter = std::min(quietMeter, behavior_page::CountColor(s, kMeter));
  }
  const Shot ended = Read("ended");
  ASSERT_GE(ended.w, 100);
  // Loud, the bar fills most of its 60 rows of 20 pixels; quiet, far fewer.
  EXPECT_GE(loudMeter, 30u * 20u) << "quiet " << quietMeter;
  EXPECT_LT(quietMeter + 15 * 20, loudMeter);
  EXPECT_TRUE(scoped) << "the scope's bars move with the call's audio";
  // A call that has ended plays nothing: the bar is gone.
  EXPECT_EQ(behavior_page::CountColor(ended, kMeter), 0u);
}

}  // namespace call_meter_x11_peertest
}  // namespace
