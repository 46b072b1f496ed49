// A program run on an X server of the test's own (Xvfb, 1920x1080 unless the
// test's Screen says otherwise) from a fresh test folder, seen from outside
// with xdotool and xwininfo; under a window manager (openbox) when the test's
// WindowManaged says so.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/test_dir.h"
#include "tests/testing/xvfb.h"

namespace qorhs::testing {

class X11ProgramTest : public ::testing::Test {
 public:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("Xvfb", "xdotool", "xwininfo");
    server_ = std::make_unique<Xvfb>(Screen());
    display_ = server_->display();
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
    dir_ = TestDir();
    if (WindowManaged()) StartWindowManager();
  }
  void TearDown() override {
    app_.reset();
    wm_.reset();
    server_.reset();
  }

  // The X screen: "WIDTHxHEIGHTxDEPTH".
  virtual std::string Screen() const { return "1920x1080x24"; }
  // Whether the display has a window manager.
  virtual bool WindowManaged() const { return false; }

  // Starts openbox on the display with a configuration of the test's own
  // (it reads no user files) and waits until it manages the screen: the
  // root names its check window, and a window mapped then (xlogo's) has
  // become a managed one (bounded waits: 30 s each).
  void StartWindowManager() {
    QORHS_NEED_PROGRAMS("openbox", "xprop", "xlogo");
    const std::string home = dir_ + "/wm";
    std::filesystem::create_directories(home);
    {
      std::ofstream rc(home + "/rc.xml");
      rc << "<?xml version=\"1.0\"?>\n<openbox_config xmlns=\"http://openbox.org/3.4/rc\"/>\n";
    }
    wm_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "env", "HOME=" + home, "XDG_CONFIG_HOME=" + home, "XDG_CONFIG_DIRS=" + home, "XDG_DATA_HOME=" + home,
        "DISPLAY=" + display_, "openbox", "--config-file", home + "/rc.xml"});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (X("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id #") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "openbox did not start";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The check window comes early in openbox's start, and a window mapped
    // while it starts may be lost to it: it has started once a window
    // (xlogo's) it has taken in shows it handles requests; one it has not
    // taken in within a few seconds is tried again.
    const auto managed = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int attempt = 0;; ++attempt) {
      const std::string title = "qorhs-wm-ready-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
      ChildProcess ready({"xlogo", "-display", display_, "-title", title, "-geometry", "20x20+0+0"});
      const auto retry = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (std::chrono::steady_clock::now() < retry) {
        if (X("xprop -name " + title + " WM_STATE").find("window state: Normal") != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_LT(std::chrono::steady_clock::now(), managed) << "openbox manages no window";
    }
  }

  // An X tool's command on the test's display; its output and errors.
  std::string X(const std::string& command) { return RunCommand("DISPLAY=" + display_ + " " + command + " 2>&1"); }

  // Reads the program's output into *out up to a line holding text; false
  // when the output ends first.
  bool ReadUntil(const std::string& text, std::string* out) {
    int emptyInARow = 0;  // an ended output reads as empty lines
    while (emptyInARow < 1000) {
      const std::string line = app_->ReadLine();
      emptyInARow = line.empty() ? emptyInARow + 1 : 0;
      *out += line + "\n";
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The visible X window of that exact name (bounded wait: 30 s); "" when none.
  std::string WaitForWindow(const std::string& name) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::string id = X("xdotool search --onlyvisible --name '^" + name + "$'");
      while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
      if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) return id;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return "";
  }

  // The number after a label in xwininfo's report; -99999 when absent.
  static int InfoField(const std::string& info, const std::string& label) {
    const auto at = info.find(label);
    return at == std::string::npos ? -99999 : std::atoi(info.c_str() + at + label.size());
  }

 protected:
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<ChildProcess> app_;
  std::unique_ptr<ChildProcess> wm_;
  std::string display_;
  std::string dir_;
};

}  // namespace qorhs::testing
