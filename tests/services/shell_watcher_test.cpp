// The shell-execute watcher on its own thread against a process the
// platform stands in for: Initialize, then Finalize with the exit code once
// the process ends; a cancelled Initialize skips the wait; a page that is
// gone gets nothing; a handle that cannot be waited on gives status 2.
#include "services/shell_watcher.h"

#include <plat/handles.h>
#include <plat/process.h>
#include <plat/sync.h>
#include <plat/testing/system.h>
#include <plat/wait.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {
namespace shell_watcher_test {

struct Seen {
  std::mutex lock;
  std::vector<ShellWatchEvent> events;
  HANDLE initialized = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ~Seen() {
    CloseHandle(initialized);
    CloseHandle(done);
  }
};

class Events : public ShellWatchEvents {
 public:
  Events(Seen* seen, LONG answer, bool usable) : seen_(seen), answer_(answer), usable_(usable) {}
  ~Events() override { SetEvent(seen_->done); }
  bool Usable() override { return usable_; }
  LONG Fire(const ShellWatchEvent& event) override {
    std::lock_guard<std::mutex> g(seen_->lock);
    seen_->events.push_back(event);
    if (!event.finalize) SetEvent(seen_->initialized);
    return event.finalize ? 0 : answer_;
  }

 private:
  Seen* seen_;
  LONG answer_;
  bool usable_;
};

ShellWatchRequest Request(Seen* seen, HANDLE process, LONG answer = 0, bool usable = true) {
  ShellWatchRequest r;
  r.events = std::make_unique<Events>(seen, answer, usable);
  r.process = process;
  r.verb = "open";
  r.file = "C:\\apps\\tool.exe";
  r.parameters = "/x";
  r.directory = "C:\\apps";
  r.show = 5;
  r.options = 3;
  return r;
}

constexpr DWORD kFakePid = 4194555;

TEST(ShellWatcher, FinalizeCarriesTheExitCode) {
  plat::testing::ScopedFakeProcess fake(kFakePid, "tool.exe");
  Seen seen;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, kFakePid);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(StartShellExecuteWatcher(Request(&seen, process)));
  ASSERT_EQ(WaitForSingleObject(seen.initialized, 60000), WAIT_OBJECT_0);
  fake.End(3);
  ASSERT_EQ(WaitForSingleObject(seen.done, 60000), WAIT_OBJECT_0);
  std::lock_guard<std::mutex> g(seen.lock);
  ASSERT_EQ(seen.events.size(), 2u);
  EXPECT_STREQ(seen.events[0].name, "QOROnShellExecuteInitialize");
  EXPECT_FALSE(seen.events[0].hasExitCode);
  const ShellWatchEvent& last = seen.events[1];
  EXPECT_STREQ(last.name, "QOROnShellExecuteFinalize");
  EXPECT_EQ(last.status, 0u);
  EXPECT_EQ(last.verb, "open");
  EXPECT_EQ(last.file, "C:\\apps\\tool.exe");
  EXPECT_EQ(last.parameters, "/x");
  EXPECT_EQ(last.directory, "C:\\apps");
  EXPECT_EQ(last.show, 5u);
  EXPECT_EQ(last.options, 3u);
  ASSERT_TRUE(last.hasExitCode);
  EXPECT_EQ(last.exitCode, 3u);
}

TEST(ShellWatcher, CancelGoneAndFailedWait) {
  plat::testing::ScopedFakeProcess fake(kFakePid, "tool.exe");
  {
    // Initialize answered "cancel": no wait, no Finalize, while the process runs on.
    Seen seen;
    ASSERT_TRUE(StartShellExecuteWatcher(
        Request(&seen, OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, kFakePid), kShellWatchSkipWait)));
    ASSERT_EQ(WaitForSingleObject(seen.done, 60000), WAIT_OBJECT_0);
    std::lock_guard<std::mutex> g(seen.lock);
    EXPECT_EQ(seen.events.size(), 1u);
  }
  {
    // No handle to wait on: Finalize with status 2 and no exit code.
    Seen seen;
    ASSERT_TRUE(StartShellExecuteWatcher(Request(&seen, nullptr)));
    ASSERT_EQ(WaitForSingleObject(seen.done, 60000), WAIT_OBJECT_0);
    std::lock_guard<std::mutex> g(seen.lock);
    ASSERT_EQ(seen.events.size(), 2u);
    EXPECT_EQ(seen.events[1].status, 2u);
    EXPECT_FALSE(seen.events[1].hasExitCode);
  }
  {
    // A page that is gone hears nothing; the watcher still ends with the process.
    Seen seen;
    ASSERT_TRUE(StartShellExecuteWatcher(
        Request(&seen, OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, kFakePid), 0, false)));
    fake.End(0);
    ASSERT_EQ(WaitForSingleObject(seen.done, 60000), WAIT_OBJECT_0);
    std::lock_guard<std::mutex> g(seen.lock);
    EXPECT_TRUE(seen.events.empty());
  }
}

}  // namespace shell_watcher_test
}  // namespace
