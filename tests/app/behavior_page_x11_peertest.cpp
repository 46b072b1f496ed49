// The behaviour page application in the built container on a real X server
// (an Xvfb of the test's own): while the red box blinks, the strip plays and
// a WAV file plays through the sound group, pictures of the page's window
// differ over the box, the strip, the level meter and the scope and nowhere
// else; the meter stands higher in the file's loud half than in its quiet
// half; once the strip stopped at its last frame it no longer changes; a
// skinned button switched to another state set by script shows that set's
// picture; a list's check boxes show the check-box class.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/behavior_page.h"
#include "tests/testing/needs.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace behavior_page_x11_peertest {

using behavior_page::Compare;
using behavior_page::Diff;
using behavior_page::Shot;

class BehaviorPageX11 : public qorhs::testing::X11ProgramTest {
 protected:
  // Takes the page's window as it is now (xwd of one window is quick; the
  // picture is read later).
  void Take(const std::string& name) { X("xwd -id " + window_ + " -silent -out " + dir_ + "/" + name + ".xwd"); }
  Shot Read(const std::string& name) {
    X("convert xwd:" + dir_ + "/" + name + ".xwd BMP3:" + dir_ + "/" + name + ".bmp");
    return behavior_page::ReadBmp(dir_ + "/" + name + ".bmp");
  }
  std::string window_;
};

TEST_F(BehaviorPageX11, BlinkAndStripChangeTheScreenOnlyWhereTheyAre) {
  QORHS_NEED_PROGRAMS("xwd", "convert", "sox");
  ASSERT_NO_FATAL_FAILURE(behavior_page::CopyApplication(dir_));
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./behaviors", dir_,
                        dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_}, {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/speaker.wav"}});
  ASSERT_TRUE(appcalls::WaitFor([&] { return std::filesystem::exists(dir_ + "/go"); }, 30000)) << app.Output();
  // The strip plays for 2 s: pictures for 1.5 s of it.
  window_ = WaitForWindow("Behaviors");
  ASSERT_FALSE(window_.empty());
  int taken = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) Take("shot" + std::to_string(taken++));
  ASSERT_TRUE(appcalls::WaitFor([&] { return std::filesystem::exists(dir_ + "/still"); }, 10000)) << app.Output();
  Take("still0");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Take("still1");
  ASSERT_EQ(app.Wait(30000), 42) << app.Output();
  behavior_page::ExpectPageNotes(behavior_page::ReadNotes(dir_));

  std::vector<Shot> shots;
  for (int i = 0; i < taken; ++i) {
    shots.push_back(Read("shot" + std::to_string(i)));
    ASSERT_GE(shots.back().w, 100) << "screenshot " << i << " not read";
    ASSERT_EQ(shots.back().w, shots[0].w);
    ASSERT_EQ(shots.back().h, shots[0].h);
  }
  ASSERT_GE(shots.size(), 6u);
  const Shot still0 = Read("still0"), still1 = Read("still1");
  bool blinked = false, played = false, scoped = false;
  for (size_t i = 0; i + 1 < shots.size(); ++i) {
    const Diff d = Compare(shots[i], shots[i + 1]);
    EXPECT_EQ(d.other, 0) << "shots " << i << " and " << i + 1 << " differ outside the box and the strip";
    if (d.red > 0) {
      blinked = true;
      EXPECT_EQ(d.red, 37 * 23);
      EXPECT_EQ(d.redBox.right - d.redBox.left, 37);
      EXPECT_EQ(d.redBox.bottom - d.redBox.top, 23);
    }
    scoped = scoped || d.scope > 0;
    if (d.strip > 0) {
      played = true;
      EXPECT_EQ(d.stripBox.right - d.stripBox.left, 20);
      EXPECT_EQ(d.stripBox.bottom - d.stripBox.top, 20);
    }
  }
  EXPECT_TRUE(blinked);
  EXPECT_TRUE(played);
  EXPECT_TRUE(scoped) << "the scope's bars move with the sound";
  // The level meter's bar follows the tone: higher in its loud half (while
  // the strip plays) than in its quiet half (once the strip stopped).
  size_t loud = 0;
  for (const Shot& s : shots) loud = std::max(loud, behavior_page::CountColor(s, 0xFF00FFu));
  const size_t quiet = behavior_page::CountColor(still0, 0xFF00FFu);
  // (The level is logarithmic: 33 dB less lowers the 60-pixel bar by a
  // good third, here by more than 10 of its rows.)
  EXPECT_GT(quiet, 0u);
  EXPECT_GT(loud, quiet + 10 * 20) << "loud " << loud << ", quiet " << quiet;
  // Stopped at its last frame, the strip no longer changes.
  const Diff after = Compare(still0, still1);
  EXPECT_EQ(after.strip, 0);
  EXPECT_EQ(after.other, 0);
  // The skinned button shows its "pressed" state set's picture (orange)
  // and no longer its default one (grey).
  EXPECT_TRUE(behavior_page::Shows(still1, 0xFF8000u));
  EXPECT_FALSE(behavior_page::Shows(still1, 0x808080u));
  // The list's rows show the check-box class: the checked box in its
  // "selected" picture, the other in its "default" one, 16 x 16 each.
  EXPECT_EQ(behavior_page::CountColor(still1, 0x803010u), 16u * 16u);
  EXPECT_EQ(behavior_page::CountColor(still1, 0x406080u), 16u * 16u);
  // Its last frame (of colour 0, 215, 60) shows.
  EXPECT_TRUE(behavior_page::Shows(still1, 0x00D73Cu));
}

}  // namespace behavior_page_x11_peertest
}  // namespace
