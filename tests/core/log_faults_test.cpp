// The log writer and the span cipher with every allocation and file call
// failing in turn: no crash, no leaked block, and a logger that still works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/log.h"
#include "testing/fault_loop.h"

namespace {

class LogFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + std::to_string(getpid()) + "_qorhs_log_faults_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    std::remove(path_.c_str());
    LogSetSizeLimit(kLogNoLimit);
  }
  void TearDown() override {
    LogSetSizeLimit(kLogNoLimit);
    std::remove(path_.c_str());
  }
  std::string path_;
};

void Line(QORHSLogger* logger, const char* text) { LogWriteV(text, logger, 0, nullptr); }

TEST_F(LogFaults, OpenWriteFlushRestartClose) {
  QORHSLogger logger;
  qorhs_testing::FaultCase c;
  c.setup = [&] {
    std::remove(path_.c_str());
    LogInit(&logger);
    Line(&logger, "held before the file opens");
  };
  c.run = [&] {
    if (!LogOpen(&logger, path_.c_str(), TRUE)) return false;
    Line(&logger, "first line");
    Line(&logger, "{{\\enciphered,key/}} span");
    LogFlushPending(&logger);
    LogRestart(&logger);
    Line(&logger, "after the restart");
    return LogClose(&logger) == TRUE;
  };
  c.teardown = [&] {
    // The logger is still usable after any failure: it closes and frees cleanly.
    LogClose(&logger);
    LogFree(&logger);
  };
  c.pathPattern = "*_qorhs_log_faults_*";
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.allocations, 0);
  EXPECT_GT(r.fileCalls["open"], 0);
  EXPECT_GT(r.fileCalls["write"], 0);
  EXPECT_GT(r.attempts, 0);
}

TEST_F(LogFaults, SpanCipher) {
  char* out = nullptr;
  qorhs_testing::FaultCase c;
  c.run = [&] {
    out = LogEncryptText("a secret that the log enciphers", "key");
    return out != nullptr;
  };
  c.verify = [&] { return out && *out; };
  c.teardown = [&] {
    if (out) HeapFree(GetProcessHeap(), 0, out);
    out = nullptr;
  };
  c.failFiles = false;
  qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(r.allocations, 0);
  EXPECT_EQ(r.reportedFailure, r.attempts);
}

}  // namespace
