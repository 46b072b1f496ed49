// The page's dialogs in the built container on an X server of the test's
// own: a message box of each button set shows all its buttons, each of which
// answers its own result; the folder dialog asked for with an empty caption
// shows under its own title.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace dialogs_x11_peertest {

class DialogsX11 : public qorhs::testing::X11ProgramTest {
 protected:
  // The probe application with the steps, on the test's display.
  std::unique_ptr<appcalls::Process> StartProbe(const std::string& steps) {
    return appcalls::StartProbeOnDisplay(dir_, display_, steps);
  }
};

// One box of the table: its button set, and the results of its buttons as
// they stand on the screen from left to right.
struct BoxCase {
  int set;
  std::vector<int> results;
};

// The spans of a row of the picture that are not the box's white
// background (the buttons), left to right, as their middle columns.
std::vector<int> ButtonsInRow(const std::string& picture, int row) {
  std::vector<int> middles;
  const std::string gray = qorhs::testing::RunCommand("convert '" + picture + "' -crop x1+0+" + std::to_string(row) +
                                                      " -colorspace gray -depth 8 gray:- 2>/dev/null");
  int start = -1;
  for (size_t x = 0; x <= gray.size(); ++x) {
    const bool white = x == gray.size() || static_cast<unsigned char>(gray[x]) == 255;
    if (!white && start < 0) start = static_cast<int>(x);
    if (white && start >= 0) {
      if (static_cast<int>(x) - start >= 40) middles.push_back((start + static_cast<int>(x)) / 2);
      start = -1;
    }
  }
  return middles;
}

// Every button set shows all its buttons, and a click on each answers its
// own result.
TEST_F(DialogsX11, AMessageBoxShowsEveryButtonOfItsSetAndEachAnswersItsResult) {
  QORHS_NEED_PROGRAMS("import", "convert", "identify");
  const std::vector<BoxCase> cases = {{0, {1}},       {1, {1, 2}},  {2, {3, 4, 5}}, {3, {6, 7, 2}}, {4, {6, 7}},
                                      {5, {4, 2}},    {6, {2, 10, 11}}, {9, {2}},   {7, {8}}};
  // One box per button: the page opens them in turn, each titled by its
  // number, and notes each answer.
  std::string list;
  for (const BoxCase& c : cases)
    for (size_t b = 0; b < c.results.size(); ++b) list += (list.empty() ? "" : ",") + std::to_string(c.set);
  std::unique_ptr<appcalls::Process> app = StartProbe(
      "var sets = [" + list + "];\n"
      "for (var i = 0; i < sets.length; ++i) {\n"
      "  (function (n) { setTimeout(function () { note('shown ' + n); }, 300); })(i);\n"
      "  var r = new VBArray(external.QORMessageBox(null, 'Texto', '', 'Caixa ' + i, sets[i], '', '', '', '', '', '',"
      " '', '', 0)).toArray();\n"
      "  note('answer ' + i + ' ' + r[1]);\n"
      "}\n"
      "finish(0);\n");
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  int n = 0;
  for (const BoxCase& c : cases) {
    for (size_t b = 0; b < c.results.size(); ++b, ++n) {
      const std::string number = std::to_string(n);
      ASSERT_TRUE(appcalls::WaitFor([&] { return notes().find("shown " + number + "\n") != std::string::npos; },
                                    30000))
          << notes() << app->Output();
      const std::string box = WaitForWindow("Caixa " + number);
      ASSERT_FALSE(box.empty()) << X("xwininfo -root -tree");
      const std::string picture = dir_ + "/box.png";
      std::vector<int> buttons;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      do {
        X("import -window " + box + " '" + picture + "'");
        const int height = std::atoi(
            qorhs::testing::RunCommand("identify -format '%h' '" + picture + "' 2>/dev/null").c_str());
        buttons = ButtonsInRow(picture, height - 19);
        if (buttons.size() == c.results.size()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      } while (std::chrono::steady_clock::now() < end);
      ASSERT_EQ(buttons.size(), c.results.size()) << "set " << c.set;
      const std::string info = X("xwininfo -id " + box);
      const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
      const int height = InfoField(info, "Height:");
      X("xdotool mousemove " + std::to_string(left + buttons[b]) + " " + std::to_string(top + height - 19) +
        " click 1");
      const std::string answer = "answer " + number + " " + std::to_string(c.results[b]) + "\n";
      EXPECT_TRUE(appcalls::WaitFor([&] { return notes().find("answer " + number + " ") != std::string::npos; },
                                    20000));
      EXPECT_NE(notes().find(answer), std::string::npos) << "set " << c.set << " button " << b << "\n" << notes();
    }
  }
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}

// The open dialog: its bottom buttons lie inside it, and a double click on
// a listed file answers the page's callback with the file's path.
TEST_F(DialogsX11, TheOpenDialogFitsItsControlsAndADoubleClickChoosesAFile) {
  QORHS_NEED_PROGRAMS("import", "convert", "identify");
  const std::string files = dir_ + "/app/files";
  std::filesystem::create_directories(files);
  appcalls::WriteFile(files + "/only.txt", "text\n");
  std::unique_ptr<appcalls::Process> app = StartProbe(
      "note('asked ' + external.QORSelectOpenFileName(function (p) { note('chosen ' + p); finish(0); }, 'Abrir',"
      " 'Todos:*', 1, '', 0));\n");
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes().find("asked 0") != std::string::npos || !app->Running(); },
                                30000))
      << notes() << app->Output();
  const std::string dialog = WaitForWindow("Abrir");
  ASSERT_FALSE(dialog.empty()) << X("xwininfo -root -tree");
  // The picture's bottom rows: the "OK" and "Cancelar" buttons stand above
  // the frame's last rows, so a row a few pixels up crosses both.
  const std::string picture = dir_ + "/dialog.png";
  std::vector<int> buttons;
  int height = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    X("import -window " + dialog + " '" + picture + "'");
    height = std::atoi(qorhs::testing::RunCommand("identify -format '%h' '" + picture + "' 2>/dev/null").c_str());
    const std::string gray = qorhs::testing::RunCommand("convert '" + picture + "' -crop x1+0+" +
                                                        std::to_string(height - 28) +
                                                        " -colorspace gray -depth 8 gray:- 2>/dev/null");
    // Dark runs (button edges and labels) right of the middle.
    buttons.clear();
    for (size_t x = gray.size() / 2; x < gray.size(); ++x)
      if (static_cast<unsigned char>(gray[x]) < 128 && (buttons.empty() || static_cast<int>(x) > buttons.back() + 1))
        buttons.push_back(static_cast<int>(x));
      else if (static_cast<unsigned char>(gray[x]) < 128)
        buttons.back() = static_cast<int>(x);
    if (buttons.size() >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_GE(buttons.size(), 4u) << "the bottom buttons do not show inside the dialog";
  // The list starts in the application's folder: "..", then the folder
  // "files/"; a double click opens it, and its second row is then the file.
  // Rows are 20 pixels apart from the first at 68 pixels in the window.
  const std::string info = X("xwininfo -id " + dialog);
  const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
  const std::string second = std::to_string(left + 30) + " " + std::to_string(top + 88);
  X("xdotool mousemove " + second + " click --repeat 2 --delay 80 1");
  // The folder shows its one file (the picture's row changes), then the
  // same row is the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  X("xdotool mousemove " + second + " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(appcalls::WaitFor([&] { return notes().find("chosen ") != std::string::npos; }, 20000)) << notes();
  EXPECT_NE(notes().find("chosen \"" + files + "/only.txt\"\n"), std::string::npos) << notes();
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}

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

