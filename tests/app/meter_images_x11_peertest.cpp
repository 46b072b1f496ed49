// The packaged meters application (tests/app/meters) on an X server of the
// test's own (Xvfb), playing a WAV file (loud for 3 s, then quiet) through the sound group:
// - an audio scope with a background image and a power image shows both,
//   and its bars move with the sound;
// - a level meter in image mode shows its picture up to the level, higher
//   in the loud half than in the quiet one;
// - a level meter and a scope whose sources script sets after they started
//   begin to follow the sound (the scope's "QORPlay" answers 2 before its
//   source is set and 0 after);
// - a new "label" on a skinned button shows in the skin's text colour;
// - "qorWindowClass" set by script on an element gives the window a class
//   (its frame colour shows), and a second class changes its colours.
// Every picture is read back pixel by pixel: each part has a colour of its
// own (the pictures and classes of the application's package). The page
// notes where it is; the test takes its pictures by those notes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/behavior_page.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace meter_images_x11_peertest {

using behavior_page::CountColor;
using behavior_page::Shot;

constexpr uint32_t kBack = 0x108040u;        // the scope's background image
constexpr uint32_t kPower = 0x2060E0u;       // the scope's power image (its bars)
constexpr uint32_t kMeterImage = 0xE07010u;  // the image-mode meter's picture
constexpr uint32_t kLateMeter = 0xFF00FFu;   // the late meter's bar
constexpr uint32_t kLateScope = 0xFFFF00u;   // the late scope's bars
constexpr uint32_t kLabel = 0xF01090u;       // the button skin's text colour
constexpr uint32_t kFrameA = 0x40C0C0u;      // the first window class's frame
constexpr uint32_t kFrameB = 0xC0C040u;      // the second class's state image

class MeterImagesX11 : public qorhs::testing::X11ProgramTest {
 protected:
  void Take(const std::string& name) { X("xwd -id " + window_ + " -silent -out " + dir_ + "/" + name + ".xwd"); }
  Shot Read(const std::string& name) {
    X("convert xwd:" + dir_ + "/" + name + ".xwd BMP3:" + dir_ + "/" + name + ".bmp");
    return behavior_page::ReadBmp(dir_ + "/" + name + ".bmp");
  }
  std::string Notes() { return appcalls::ReadNotes(dir_ + "/meters.out"); }
  bool WaitNote(const std::string& line, appcalls::Process& app) {
    return appcalls::WaitFor([&] { return Notes().find(line) != std::string::npos || !app.Running(); }, 30000) &&
           Notes().find(line) != std::string::npos;
  }
  std::string window_;
};

TEST_F(MeterImagesX11, ImagesShowAndFollowTheSoundLateSourcesStartAndChangesApply) {
  QORHS_NEED_PROGRAMS("xwd", "convert", "sox");
  for (const char* f : {"meters", "meters.def", "meters.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_METERS_APP_DIR) + "/" + f, dir_ + "/" + f);
  // tone.wav beside the application: 3 s loud, then 4 s quiet.
  std::string out;
  const std::string sox = "sox -n -r 8000 -c 1 -b 16 ";
  ASSERT_TRUE(appcalls::Run(sox + dir_ + "/loud.wav synth 3 sine 440 vol 0.9 && " + sox + dir_ +
                                "/quiet.wav synth 4 sine 440 vol 0.02 && sox " + dir_ + "/loud.wav " + dir_ +
                                "/quiet.wav " + dir_ + "/tone.wav",
                            &out))
      << out;
  appcalls::Process run("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./meters", dir_, dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_}, {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/speaker.wav"}});
  ASSERT_TRUE(WaitNote("go", run)) << Notes() << run.Output();
  window_ = WaitForWindow("Meters");
  ASSERT_FALSE(window_.empty()) << X("xwininfo -root -tree") << Notes() << run.Output();
  Take("before");
  ASSERT_TRUE(WaitNote("phase1", run)) << Notes() << run.Output();
  // The loud part: pictures from 1.1 s to 2.6 s of the sound.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> loud;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < end) {
    loud.push_back("loud" + std::to_string(loud.size()));
    Take(loud.back());
  }
  ASSERT_TRUE(WaitNote("quiet", run)) << Notes() << run.Output();
  Take("quiet");
  ASSERT_TRUE(WaitNote("classb", run)) << Notes() << run.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Take("classb");
  // The pictures are taken: the page may close its window.
  appcalls::WriteFile(dir_ + "/done", "done\n");
  ASSERT_EQ(run.Wait(30000), 42) << Notes() << run.Output();
  const std::string notes = Notes();
  EXPECT_NE(notes.find("sound 0,0"), std::string::npos) << notes;
  EXPECT_NE(notes.find("play 0"), std::string::npos) << notes;
  // Without a source the scope cannot play; once script set it, it does.
  EXPECT_NE(notes.find("latescope 2,0"), std::string::npos) << notes;

  const Shot before = Read("before");
  ASSERT_GE(before.w, 100) << "picture not read";
  // Before the label and the class: no text, no frame.
  EXPECT_EQ(CountColor(before, kLabel), 0u);
  EXPECT_EQ(CountColor(before, kFrameA), 0u);
  EXPECT_EQ(CountColor(before, kFrameB), 0u);

  size_t loudMeter = 0, loudLate = 0, leastBack = 1u << 30;
  bool powerMoved = false, lateScopeMoved = false, backEveryTime = true;
  Shot previous;
  for (const std::string& name : loud) {
    const Shot s = Read(name);
    ASSERT_GE(s.w, 100) << name << " not read";
    backEveryTime = backEveryTime && CountColor(s, kBack) > 0;
    leastBack = std::min(leastBack, CountColor(s, kBack));
    loudMeter = std::max(loudMeter, CountColor(s, kMeterImage));
    loudLate = std::max(loudLate, CountColor(s, kLateMeter));
    if (!previous.px.empty()) {
      ASSERT_EQ(previous.w, s.w);
      ASSERT_EQ(previous.h, s.h);
      powerMoved = powerMoved || CountColor(previous, kPower) != CountColor(s, kPower);
      lateScopeMoved = lateScopeMoved || CountColor(previous, kLateScope) != CountColor(s, kLateScope);
    }
    previous = s;
  }
  ASSERT_GE(loud.size(), 4u);
  const Shot quiet = Read("quiet");
  ASSERT_GE(quiet.w, 100);
  // The scope's background image shows around its bars, which are drawn from
  // the power image and move with the sound.
  EXPECT_TRUE(backEveryTime);
  EXPECT_LT(leastBack, 40u * 60u);
  EXPECT_TRUE(powerMoved) << "the power image's bars move";
  // The meter's picture stands higher in the loud half than in the quiet one
  // (more than 10 of its 20-pixel rows).
  EXPECT_GT(loudMeter, CountColor(quiet, kMeterImage) + 10u * 20u)
      << "loud " << loudMeter << ", quiet " << CountColor(quiet, kMeterImage);
  // The meter and the scope whose sources came late follow the sound too.
  EXPECT_GT(loudLate, CountColor(quiet, kLateMeter) + 10u * 20u)
      << "loud " << loudLate << ", quiet " << CountColor(quiet, kLateMeter);
  EXPECT_TRUE(lateScopeMoved) << "the late scope's bars move";
  // The new label shows in the skin's text colour.
  EXPECT_GT(CountColor(previous, kLabel), 20u);
  // The first class drew the window's frame; the second class's state image
  // covers it.
  EXPECT_GT(CountColor(previous, kFrameA), 100u);
  EXPECT_EQ(CountColor(previous, kFrameB), 0u);
  const Shot classb = Read("classb");
  ASSERT_GE(classb.w, 100);
  EXPECT_GT(CountColor(classb, kFrameB), 100u);
  EXPECT_LT(CountColor(classb, kFrameA), CountColor(previous, kFrameA));
}

}  // namespace meter_images_x11_peertest
}  // namespace
