// The application's diagnostics sources: the main window's 100 ms pass
// posts the status lines with the figures of each subsystem, and under
// QORHS_DIAGNOSTICS they reach the named file, a whole pass at a time.
#include "app/voicehost.h"
#include "app/wiring.h"

#include "sip/sip_dialogs.h"
#include "sip/sip_transaction.h"
#include "sip/voice_engine_host.h"
#include "startup/globals.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"

#include <plat/env.h>
#include <plat/testing/audio.h>
#include <plat/user.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "testing/eventually.h"

namespace {
namespace diagnostics_wiring_test {

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void PumpOnce() {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
}

class DiagnosticsWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = ::testing::TempDir() + "qorhs-diag-" + std::to_string(getpid()) + ".txt";
    std::remove(file_.c_str());
    SetEnvironmentVariableA("QORHS_DIAGNOSTICS", file_.c_str());
    QORAppInstallServices();
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = QORHSMainWindowProc;
    wc.lpszClassName = "DiagnosticsWiringMain";
    RegisterClassExA(&wc);
    main_ = CreateWindowExA(0, "DiagnosticsWiringMain", "", WS_POPUP, -1024, -1024, 10, 10, nullptr, nullptr,
                            nullptr, nullptr);
    ASSERT_NE(main_, nullptr);
  }
  void TearDown() override {
    DestroyWindow(main_);
    PumpOnce();
    UnregisterClassA("DiagnosticsWiringMain", nullptr);
    QORAppRemoveServices();
    SetEnvironmentVariableA("QORHS_DIAGNOSTICS", nullptr);
    std::remove(file_.c_str());
  }
  // The lines of the next whole pass written after now.
  std::vector<std::string> NextPass() {
    std::remove(file_.c_str());
    std::vector<std::string> lines;
    const bool written = qorhs::testing::StepUntil(
        [&] {
          lines = FileLines(file_);
          return !lines.empty();
        },
        PumpOnce);
    EXPECT_TRUE(written) << "no pass reached " << file_;
    return lines;
  }

  std::string file_;
  HWND main_ = nullptr;
};

TEST_F(DiagnosticsWiring, TheMainWindowsPassWritesEveryFigure) {
  QORHSProcess()->signedBuild = FALSE;
  const std::vector<std::string> lines = NextPass();
  ASSERT_EQ(lines.size(), 15u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("!RELEASE - [STARTED] ", 0), 0u) << lines[0];
  // The executable's path, in lower case.
  EXPECT_EQ(lines[1].rfind("!QORHS Location: \"", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("tests_app\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("!QORHS Version: ", 0), 0u) << lines[2];
  // The memory of this very process, in grouped digits.
  EXPECT_EQ(lines[3].rfind("Memory: Process Working Set: ", 0), 0u) << lines[3];
  EXPECT_EQ(lines[3].find("Process Working Set: 0 "), std::string::npos) << lines[3];
  EXPECT_NE(lines[3].find("Recycle: DISABLED"), std::string::npos) << lines[3];
  // The main window has a window record of its own.
  EXPECT_EQ(lines[5], "IBW: " + std::to_string(QORBaseWindowInstances()));
  EXPECT_GE(QORBaseWindowInstances(), 1);
  EXPECT_EQ(lines[6], "IBC: 0");
  char sip[256];
  std::snprintf(sip, sizeof sip,
                "SIP - Transactions( Allocated: %ld, Pushed: %d ), Sockets( 0 ), Dialogs( Allocated: %ld, Pushed: %d "
                "), Subscriptions( Handles: %d ), QOR( Objects: %d ), VE( Initialized: 0 )",
                static_cast<long>(SIPAllocatedTransactions()), SIPCountPushedTransactions(),
                static_cast<long>(SIPAllocatedDialogs()), SIPCountListedDialogs(), SIPCountSubscriptions(),
                SIPCountKeptTransactions());
  EXPECT_EQ(lines[12], sip);
  EXPECT_EQ(lines[13].rfind("Handles: ", 0), 0u) << lines[13];
  EXPECT_EQ(lines[14].rfind("Timers: ", 0), 0u) << lines[14];
}

// Each channel of the shared engine adds its jitter buffer's line after the
// counts, and the engine's audio device its render underruns; a deleted
// channel's line goes.
TEST_F(DiagnosticsWiring, EachChannelsJitterBufferFollowsTheCounts) {
  QORHSProcess()->signedBuild = FALSE;
  plat::testing::ScopedAudioEndpoints eps("render:Out=null;capture:In=null");
  // The process has one shared host; it is made as the voice host test
  // makes it (processing off), whichever of the two runs first.
  SetEnvironmentVariableA("QORHS_AUDIO_PROCESSING", "off");
  auto* host = static_cast<VoiceEngineHost*>(CreateVoiceEngineHost());
  SetEnvironmentVariableA("QORHS_AUDIO_PROCESSING", nullptr);
  ASSERT_NE(host, nullptr);
  const int32_t channel = host->CreateChannel();
  ASSERT_NE(channel, -1);
  std::vector<std::string> lines = NextPass();
  ASSERT_EQ(lines.size(), 17u) << ::testing::PrintToString(lines);
  const std::string head = "Jitter buffer: channel " + std::to_string(channel) + ": current ";
  EXPECT_EQ(lines[15].rfind(head, 0), 0u) << lines[15];
  unsigned current = 0, preferred = 0;
  double loss = -1, discard = -1, expand = -1, preemptive = -1, accelerate = -1;
  EXPECT_EQ(std::sscanf(lines[15].c_str() + head.size(),
                        "%u ms, preferred %u ms, loss %lf %%, discard %lf %%, expand %lf %%, preemptive %lf %%, "
                        "accelerate %lf %%",
                        &current, &preferred, &loss, &discard, &expand, &preemptive, &accelerate),
            7)
      << lines[15];
  for (double rate : {loss, discard, expand, preemptive, accelerate}) {
    EXPECT_GE(rate, 0.0);
    EXPECT_LE(rate, 100.0);
  }
  unsigned underruns = 0;
  char rest = 0;
  EXPECT_EQ(std::sscanf(lines[16].c_str(), "Audio device: render underruns %u%c", &underruns, &rest), 1) << lines[16];
  ASSERT_EQ(host->DeleteChannel(channel), 0);
  lines = NextPass();
  ASSERT_EQ(lines.size(), 16u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[15].rfind("Audio device: render underruns ", 0), 0u) << lines[15];
}

TEST_F(DiagnosticsWiring, ReleaseModeWritesNothing) {
  QORHSProcess()->signedBuild = TRUE;
  std::remove(file_.c_str());
  // Several passes' worth of time on the main window's thread.
  for (int i = 0; i < 5; ++i) {
    usleep(100000);
    PumpOnce();
  }
  QORHSProcess()->signedBuild = FALSE;
  EXPECT_TRUE(FileLines(file_).empty());
}

}  // namespace diagnostics_wiring_test
}  // namespace
