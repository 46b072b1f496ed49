// A scope on a playing sound in the built container (the probe application
// on the test's own X server): a waveform scope whose source is the play
// handle of a 440 Hz tone at 16 kHz, beside a level meter on the same
// handle, draws the tone's wave, not a flat line, and follows it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app_run.h"
#include "app/behavior_page.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace scope_x11_peertest {

constexpr uint32_t kLine = 0xFFFF00u;   // the scope's line
constexpr uint32_t kMeter = 0xFF00FFu;  // the meter's bar

// First run: open this page again as a 200 x 120 window "Scope" at the
// screen's corner and wait for it. Second run (inside it): tone.wav plays,
// and a waveform scope (160 x 80 pixels at 10, 10, a yellow line) and a
// level meter (a magenta bar at its right) take its play handle; the file
// "done" stops the tone and closes the window.
const char kSteps[] = R"JS(
if (openInnerWindow("Scope", "scope", 0, 0, 200, 120)) {
  document.body.style.cssText = "margin:0; background:#000000";
  var play = new VBArray(external.QORPlaySound(null, -1, home + "tone.wav", "", 0, 0, 0, 1, 1)).toArray();
  var a = document.createElement("div");
  a.style.cssText = "position:absolute; left:10px; top:10px; width:160px; height:80px; ASLineColor:#FFFF00";
  a.setAttribute("ASMode", "1");
  a.setAttribute("ASSampleRate", "16000");
  a.setAttribute("ASChannels", "1");
  a.setAttribute("ASSourceData", play[1]);
  document.body.appendChild(a);
  a.addBehavior("#default#QORAudioScope");
  var m = document.createElement("div");
  m.style.cssText = "position:absolute; left:175px; top:10px; width:20px; height:80px";
  m.setAttribute("BarColor", "0xFFFF00FF");
  m.setAttribute("Orientation", "bottomtop");
  m.setAttribute("Interval", "50");
  m.setAttribute("SourceData", play[1]);
  document.body.appendChild(m);
  m.addBehavior("#default#QORAudioMeter");
  inner("play " + play[0] + " " + a.QORPlay());
  setInterval(function () {
    if (!has("done")) return;
    external.QORStopSound(play[1]);
    window.close();
  }, 100);
}
)JS";

class ScopeX11 : public qorhs::testing::X11ProgramTest {
 protected:
  behavior_page::Shot Shoot(const std::string& window, const std::string& name) {
    X("xwd -id " + window + " -silent -out " + dir_ + "/" + name + ".xwd");
    X("convert xwd:" + dir_ + "/" + name + ".xwd BMP3:" + dir_ + "/" + name + ".bmp");
    return behavior_page::ReadBmp(dir_ + "/" + name + ".bmp");
  }
};

// Where the picture shows the line's colour.
std::vector<bool> LinePixels(const behavior_page::Shot& s) {
  std::vector<bool> at(s.px.size());
  for (size_t i = 0; i < s.px.size(); ++i) at[i] = s.px[i] == kLine;
  return at;
}

// The rows of the picture the line's colour reaches.
size_t LineRows(const behavior_page::Shot& s) {
  std::set<int> rows;
  for (int y = 0; y < s.h; ++y)
    for (int x = 0; x < s.w; ++x)
      if (s.At(x, y) == kLine) rows.insert(y);
  return rows.size();
}

TEST_F(ScopeX11, AWaveformScopeFollowsAPlayingSound) {
  QORHS_NEED_PROGRAMS("xwd", "convert", "sox");
  std::filesystem::create_directories(dir_ + "/app");
  for (const char* f : {"probe", "probe.def", "probe.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
  std::string out;
  ASSERT_TRUE(appcalls::Run("sox -n -r 16000 -c 1 -b 16 " + dir_ + "/app/tone.wav synth 60 sine 440 vol 0.8", &out))
      << out;
  appcalls::WriteFile(dir_ + "/app/steps.js", kSteps);
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 90 ./probe", dir_ + "/app",
                        dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_},
                         {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=null"}});
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("play") != std::string::npos || !app.Running(); }, 30000))
      << app.Output();
  EXPECT_EQ(inner(), "play 0 0\n") << app.Output();
  const std::string window = WaitForWindow("Scope");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree") << app.Output();
  // Pictures while the tone plays (it lasts a minute, so a slow start
  // leaves plenty): a flat line takes one row; the tone's wave spreads over
  // many, and moves. The pictures start once the line shows at all.
  int taken = 0;
  ASSERT_TRUE(appcalls::WaitFor([&] { return LineRows(Shoot(window, "first" + std::to_string(taken++))) > 0; }, 30000))
      << app.Output() << inner();
  size_t most = 0, meter = 0, changes = 0;
  std::string seen;
  std::vector<bool> previous;
  for (int i = 0; i < 15; ++i) {
    const behavior_page::Shot s = Shoot(window, "shot" + std::to_string(i));
    ASSERT_GE(s.w, 100) << "picture not read";
    most = std::max(most, LineRows(s));
    meter = std::max(meter, behavior_page::CountColor(s, kMeter));
    const std::vector<bool> line = LinePixels(s);
    if (!previous.empty() && LineRows(s) > 0 && previous != line) ++changes;
    seen += std::to_string(LineRows(s)) + " ";
    previous = line;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(30000), 0) << app.Output() << inner();
  EXPECT_GE(most, 20u) << "rows of the line in each picture: " << seen;
  EXPECT_GE(changes, 3u) << "rows of the line in each picture: " << seen;
  EXPECT_GT(meter, 0u) << "the meter beside it shows";
}

}  // namespace scope_x11_peertest
}  // namespace
