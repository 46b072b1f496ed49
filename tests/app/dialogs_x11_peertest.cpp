// The page's dialogs in the built container on an X server of the test's
// own: the folder dialog asked for with an empty caption shows under its
// own title.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/app_run.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace dialogs_x11_peertest {

class DialogsX11 : public qorhs::testing::X11ProgramTest {
 protected:
  // The probe application with the steps, on the test's display.
  std::unique_ptr<appcalls::Process> StartProbe(const std::string& steps) {
    std::filesystem::create_directories(dir_ + "/app");
    for (const char* f : {"probe", "probe.def", "probe.pkg"})
      qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
    appcalls::WriteFile(dir_ + "/app/steps.js", steps);
    return std::make_unique<appcalls::Process>(
        "env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 90 ./probe", dir_ + "/app", dir_ + "/app.out",
        std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", dir_},
                                           {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=null"}});
  }
};

TEST_F(DialogsX11, AFolderDialogWithAnEmptyCaptionShowsItsOwnTitle) {
  std::unique_ptr<appcalls::Process> app = StartProbe(
      "note('asked ' + external.QORSelectOpenFolderName(function (p) { note('chosen'); }, '', 'Escolha', 0));\n"
      "setInterval(function () {\n"
      "  if (new VBArray(external.QORReadTextFile(home + 'done', 1)).toArray()[0] === 0) finish(0);\n"
      "}, 100);\n");
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes().find("asked 0") != std::string::npos || !app->Running(); },
                                30000))
      << notes() << app->Output();
  const std::string dialog = WaitForWindow("Procurar pasta");
  EXPECT_FALSE(dialog.empty()) << X("xwininfo -root -tree");
  if (!dialog.empty()) X("xdotool windowfocus --sync " + dialog + " key Escape");
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
  EXPECT_EQ(notes().find("chosen"), std::string::npos) << notes();
}

}  // namespace dialogs_x11_peertest
