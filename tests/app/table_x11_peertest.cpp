// The probe application on a real X server shows a separated-borders table:
// border-spacing 4px, two cells with 1 px borders and fixed widths and
// heights in the first row, one cell spanning both in the second. Each cell
// is painted in a colour of its own (background and border), so the
// screenshot shows each cell's border box and the spacing between them.
// Below it a box with a named border width shows that border.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/app_run.h"
#include "app/behavior_page.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {
namespace table_x11_peertest {

using behavior_page::Found;
using behavior_page::Where;

// First run: open this page again as a 300 x 200 window called "Table" and
// wait for it. Second run (inside that window): show the table, write
// "shown", and close when the test creates the file "done".
const char kSteps[] = R"JS(
if (openInnerWindow("Table", "table", 100, 100, 300, 200)) {
  document.body.style.cssText = "margin:8px; background:#ffffff";
  document.body.innerHTML =
      "<table style='border-spacing:4px'><tr>" +
      "<td style='border:1px solid #C00000; background:#C00000; width:50px; height:20px'></td>" +
      "<td style='border:1px solid #0000C0; background:#0000C0; width:30px; height:20px'></td></tr>" +
      "<tr><td colspan=2 style='border:1px solid #00C000; background:#00C000; height:20px'></td></tr></table>" +
      "<div style='margin-top:4px; border:thick solid #C0C000; width:10px; height:10px'></div>";
  setTimeout(function () { note("shown"); }, 300);
  setInterval(function () {
    if (new VBArray(external.QORReadTextFile(home + "done", 1)).toArray()[0] === 0) window.close();
  }, 100);
}
)JS";

class TableX11 : public qorhs::testing::X11ProgramTest {};

// A cell's `width` and `height` are its content box: with 1 px padding and
// 1 px borders the first cell is 50+4 by 20+4, the second 30+4 by 24; 4 px
// of spacing lie between them and between the rows; the spanning cell is
// 54+4+34 across.
TEST_F(TableX11, SeparatedCellsShowTheirBoxesAndSpacing) {
  QORHS_NEED_PROGRAMS("xwd", "convert");
  std::filesystem::create_directories(dir_ + "/app");
  for (const char* f : {"probe", "probe.def", "probe.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
  appcalls::WriteFile(dir_ + "/app/steps.js", kSteps);
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 60 ./probe", dir_ + "/app",
                        dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_}, {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=null"}});
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes().find("shown") != std::string::npos || !app.Running(); }, 30000))
      << app.Output();
  const std::string window = WaitForWindow("Table");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree") << notes() << app.Output();
  constexpr uint32_t kRed = 0xC00000u, kBlue = 0x0000C0u, kGreen = 0x00C000u, kYellow = 0xC0C000u;
  // The window paints on its own time: the spanning cell shows within a
  // bounded wait.
  behavior_page::Shot shot;
  const bool shown = appcalls::WaitFor(
      [&] {
        shot = behavior_page::TakeWindow([this](const std::string& c) { return X(c); }, dir_, window, "shot");
        return Where(shot, kGreen).count > 0 && Where(shot, kRed).count > 0 && Where(shot, kBlue).count > 0 &&
               Where(shot, kYellow).count > 0;
      },
      10000);
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(20000), 0) << app.Output() << notes();
  ASSERT_TRUE(shown) << "the table's cells are not on screen";
  const Found a = Where(shot, kRed), b = Where(shot, kBlue), c = Where(shot, kGreen);
  EXPECT_EQ(a.right - a.left, 54);
  EXPECT_EQ(a.bottom - a.top, 24);
  EXPECT_EQ(a.count, 54 * 24);
  EXPECT_EQ(b.left, a.right + 4);
  EXPECT_EQ(b.top, a.top);
  EXPECT_EQ(b.right - b.left, 34);
  EXPECT_EQ(b.count, 34 * 24);
  EXPECT_EQ(c.left, a.left);
  EXPECT_EQ(c.top, a.bottom + 4);
  EXPECT_EQ(c.right, b.right);
  EXPECT_EQ(c.count, 92 * 24);
  // Below the table, a 10 x 10 box with a "thick" border: 5 px on each side,
  // as browsers draw it, around the white inside.
  const Found d = Where(shot, kYellow);
  EXPECT_EQ(d.right - d.left, 20);
  EXPECT_EQ(d.bottom - d.top, 20);
  EXPECT_EQ(d.count, 20 * 20 - 10 * 10);
}

}  // namespace table_x11_peertest
}  // namespace
