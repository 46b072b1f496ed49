// Controls on a real X server (an Xvfb of the test's own): text typed with
// xdotool reaches the focused edit field, and the X screen shows what the
// controls painted, the same picture as the process's own screen dump.
#include <gtest/gtest.h>
#include <plat/display.h>
#include <plat/gdi.h>
#include <plat/stdctl.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/pump_until.h"
#include "tests/testing/xvfb.h"
#include "tests/testing/test_dir.h"

namespace control_x11_peertest {

using qorhs::testing::PumpUntil;
using qorhs::testing::RunCommand;

std::string Text(HWND hwnd) {
  char buf[256] = {};
  const int n = GetWindowTextA(hwnd, buf, sizeof buf);
  return std::string(buf, static_cast<size_t>(n > 0 ? n : 0));
}

int DarkPixels(const std::vector<uint32_t>& pixels) {
  int n = 0;
  for (uint32_t p : pixels) n += ((p & 0xFF) < 0x60 && ((p >> 8) & 0xFF) < 0x60 && ((p >> 16) & 0xFF) < 0x60) ? 1 : 0;
  return n;
}

TEST(ControlsOnX11, TypedTextReachesTheFocusedFieldAndTheScreen) {
  QORHS_NEED_PROGRAMS("Xvfb", "xdotool", "xwd", "convert", "compare");
  ASSERT_TRUE(plat::RegisterStandardControlClasses());
  qorhs::testing::Xvfb server("640x480x24");
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  const std::string env = "DISPLAY=" + server.display() + " ";
  std::string error;
  auto x11 = plat::display::MakeX11(server.display().c_str(), &error);
  ASSERT_NE(x11, nullptr) << error;
  plat::testing::DisplayScope scope(*x11);

  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.hbrBackground = CreateSolidBrush(RGB(90, 120, 150));
  wc.lpszClassName = "ControlX11Parent";
  RegisterClassExA(&wc);
  // The window covers the whole screen, so the root's pattern shows nowhere.
  HWND top = CreateWindowExA(0, "ControlX11Parent", "campos", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, nullptr,
                             nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  HWND edit = CreateWindowExA(0, "EDIT", "", WS_CHILD | WS_VISIBLE, 40, 40, 300, 26, top, nullptr, nullptr, nullptr);
  HWND button = CreateWindowExA(0, "BUTTON", "Fechar", WS_CHILD | WS_VISIBLE, 40, 100, 120, 32, top, nullptr, nullptr,
                                nullptr);
  ASSERT_NE(edit, nullptr);
  ASSERT_NE(button, nullptr);
  SetFocus(edit);
  plat::testing::PumpUntilIdle();
  plat::testing::X11Sync(*x11);
  ASSERT_FALSE(x11->Stacking().empty());
  const std::string id = std::to_string(plat::testing::X11WindowOf(*x11, x11->Stacking().back()));

  RunCommand(env + "xdotool windowfocus --sync " + id + " type 'Oi mundo' 2>&1");
  EXPECT_TRUE(PumpUntil([&] { return Text(edit) == "Oi mundo"; })) << Text(edit);
  EXPECT_EQ(GetFocus(), edit);
  // Backspace deletes, as typed.
  RunCommand(env + "xdotool key BackSpace BackSpace type 'do!' 2>&1");
  EXPECT_TRUE(PumpUntil([&] { return Text(edit) == "Oi mundo!"; })) << Text(edit);

  // The field's text is on the screen: ink within the field, and the X
  // server's picture equals the process's own at the same moment.
  plat::testing::PumpUntilIdle();
  EXPECT_GT(DarkPixels(x11->Compose(plat::display::Rect{40, 40, 340, 66})), 50);
  for (int i = 0; i < 3; ++i) {
    plat::testing::X11Sync(*x11);
    x11->Pump();
  }
  const std::string dir = qorhs::testing::TestDir();
  ASSERT_TRUE(plat::testing::DumpScreenPng(dir + "/own.png"));
  RunCommand(env + "xwd -root -silent | convert xwd:- " + dir + "/x.png");
  const std::string out = RunCommand("compare -metric RMSE " + dir + "/own.png " + dir + "/x.png null: 2>&1");
  const auto open = out.find('(');
  ASSERT_NE(open, std::string::npos) << out;
  EXPECT_LT(std::atof(out.c_str() + open + 1), 0.01) << out;
  std::printf("screen difference: %s\n", out.c_str());
  // Against a screen without the typed text the pictures differ.
  SetWindowTextA(edit, "");
  plat::testing::PumpUntilIdle();
  // What is left in the field is the caret.
  EXPECT_LT(DarkPixels(x11->Compose(plat::display::Rect{40, 40, 340, 66})), 40);
  ASSERT_TRUE(plat::testing::DumpScreenPng(dir + "/empty.png"));
  const std::string differ = RunCommand("compare -metric RMSE " + dir + "/empty.png " + dir + "/x.png null: 2>&1");
  const auto at = differ.find('(');
  ASSERT_NE(at, std::string::npos) << differ;
  EXPECT_GT(std::atof(differ.c_str() + at + 1), 0.0) << differ;
  DestroyWindow(top);
}

}  // namespace control_x11_peertest
