// Message boxes on the X screen in the built container: a start-up error
// shows its box, which waits for the user and ends the run when answered; a
// script error no handler takes asks whether to go on; the save dialog asks
// before it overwrites a file, and the answer decides.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace boxes_x11_peertest {

class BoxesX11 : public qorhs::testing::X11ProgramTest {
 protected:
  // The visible windows whose name holds the text (30 s at most for at
  // least `count` of them); their ids, one a line.
  std::string WindowsNamed(const std::string& text, size_t count = 1) {
    std::string ids;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      ids = X("xdotool search --onlyvisible --name '" + text + "'");
      size_t lines = 0;
      for (char c : ids) lines += c == '\n' ? 1 : 0;
      if (lines >= count && ids.find_first_not_of("0123456789\n") == std::string::npos) return ids;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return "";
  }
};

// The application without its package: start-up fails, and its error box
// stays on the screen, with text drawn in it, until Enter answers it.
TEST_F(BoxesX11, AStartUpErrorShowsItsBoxUntilTheUserAnswersIt) {
  QORHS_NEED_PROGRAMS("import", "convert");
  std::filesystem::create_directories(dir_ + "/app");
  for (const char* f : {"probe", "probe.def"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
  appcalls::Process app("env -u QORHS_DISPLAY -u QORHS_BOX_ANSWERS DISPLAY=" + display_ + " timeout 90 ./probe",
                        dir_ + "/app", dir_ + "/app.out", {{"XDG_RUNTIME_DIR", dir_}});
  std::string ids = WindowsNamed("Erro durante");
  ASSERT_FALSE(ids.empty()) << X("xwininfo -root -tree") << app.Output();
  const std::string box = ids.substr(0, ids.find('\n'));
  EXPECT_TRUE(app.Running()) << app.Output();
  // Its caption, as the desktop shows it.
  EXPECT_EQ(X("xdotool getwindowname " + box), "probe - Erro durante execu\xc3\xa7\xc3\xa3o...\n");
  // Dark pixels (the text) in the box's upper half, once it is painted.
  const std::string picture = dir_ + "/box.png";
  double dark = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    X("import -window " + box + " '" + picture + "'");
    dark = std::atof(qorhs::testing::RunCommand("convert '" + picture +
                                                "' -gravity north -crop 100%x50%+0+0 -colorspace gray -threshold "
                                                "50% -negate -format '%[fx:mean]' info: 2>/dev/null")
                         .c_str());
    if (dark > 0.002) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_GT(dark, 0.002);
  X("xdotool windowfocus --sync " + box + " key Return");
  EXPECT_EQ(app.Wait(30000), 0x19) << app.Output();
  EXPECT_NE(app.Output().find("shown, answer=1]"), std::string::npos) << app.Output();
}

// A page's script error that no handler takes is a start-up error that
// need not end the run: its box has OK, which goes on, and Cancel, which ends
// the run with the error's code.
TEST_F(BoxesX11, AnUnhandledScriptErrorAsksWhetherToGoOn) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "Cancel" : "OK");
    const std::string run = dir_ + (cancel ? "/cancel" : "/ok");
    std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(
        run, display_,
        "setTimeout(function () { note('throwing'); notDefinedAnywhere(); }, 100);\n"
        "setInterval(function () { if (has('go')) finish(0); }, 50);\n");
    auto notes = [&] { return appcalls::ReadNotes(run + "/app/probe.out"); };
    std::string ids = WindowsNamed("Erro durante");
    ASSERT_FALSE(ids.empty()) << X("xwininfo -root -tree") << notes() << app->Output();
    const std::string box = ids.substr(0, ids.find('\n'));
    EXPECT_NE(notes().find("throwing"), std::string::npos) << notes();
    if (cancel) {
      // "Cancelar", the second of the box's two buttons.
      const std::string info = X("xwininfo -id " + box);
      const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
      const int width = InfoField(info, "Width:"), height = InfoField(info, "Height:");
      X("xdotool mousemove " + std::to_string(left + width / 2 + 45) + " " + std::to_string(top + height - 20) +
        " click 1");
      EXPECT_EQ(app->Wait(30000), 0x17) << app->Output();
    } else {
      X("xdotool windowfocus --sync " + box + " key Return");
      appcalls::WriteFile(run + "/app/go", "go\n");
      EXPECT_EQ(app->Wait(30000), 0) << app->Output();
    }
  }
}

// Saving over a file asks first: "No" keeps the dialog, "Yes" chooses it.
TEST_F(BoxesX11, TheSaveDialogAsksBeforeOverwritingAFile) {
  const std::string file = dir_ + "/app/old.txt";
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(
      dir_, display_,
      "note('asked ' + external.QORSelectSaveFileName(function (p) { note('chosen ' + p); finish(0); }, 'Gravar',"
      " 'Todos:*', 1, '" + file + "', 0));\n");
  appcalls::WriteFile(file, "old\n");
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  const std::string dialog = WaitForWindow("Gravar");
  ASSERT_FALSE(dialog.empty()) << X("xwininfo -root -tree") << app->Output();
  for (const char* answer : {"n", "Return"}) {
    X("xdotool windowfocus --sync " + dialog + " key Return");
    // The question: a second window of the dialog's title.
    const std::string both = WindowsNamed("^Gravar$", 2);
    ASSERT_FALSE(both.empty()) << X("xwininfo -root -tree") << notes() << app->Output();
    std::string question;
    for (size_t at = 0; at < both.size(); at = both.find('\n', at) + 1) {
      const std::string id = both.substr(at, both.find('\n', at) - at);
      if (id != dialog) question = id;
    }
    ASSERT_FALSE(question.empty()) << both;
    EXPECT_EQ(notes().find("chosen"), std::string::npos) << notes();
    if (std::string(answer) == "n") {
      // "Não" by a click on it: the second of the question's two buttons.
      const std::string info = X("xwininfo -id " + question);
      const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
      const int width = InfoField(info, "Width:"), height = InfoField(info, "Height:");
      X("xdotool mousemove " + std::to_string(left + width / 2 + 45) + " " + std::to_string(top + height - 20) +
        " click 1");
      ASSERT_TRUE(appcalls::WaitFor([&] { return WindowsNamed("^Gravar$").find('\n') + 1 == WindowsNamed("^Gravar$").size(); },
                                    30000))
          << X("xwininfo -root -tree");
      EXPECT_EQ(notes().find("chosen"), std::string::npos) << notes();
    } else {
      X("xdotool windowfocus --sync " + question + " key " + answer);
    }
  }
  EXPECT_TRUE(appcalls::WaitFor([&] { return notes().find("chosen ") != std::string::npos; }, 30000)) << notes();
  EXPECT_NE(notes().find("chosen \"" + file + "\"\n"), std::string::npos) << notes();
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}

}  // namespace boxes_x11_peertest
