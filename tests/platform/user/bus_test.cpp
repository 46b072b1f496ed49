// The desktop bus between two processes: finding a window of another
// process, posting and notifying registered messages to it, broadcasts,
// what is refused, and the request parser.
#include <gtest/gtest.h>
#include <plat/bus.h>
#include <plat/user.h>

#include "tests/testing/test_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kBusClass[] = "Bus Test Window";
constexpr char kBusTitle[] = "Bus Test Title";

// The peer program beside this test program.
std::string PeerProgram() {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string path(self, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/')) + "/bus_test_peer";
}

class DesktopBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    // A socket path holds at most 107 bytes, so the runtime folder is a short
    // one of this test's own rather than the (long) per-test folder.
    char dir[] = "/tmp/qbus-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    runtime_ = dir;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    const std::string peer = PeerProgram();
    ASSERT_EQ(access(peer.c_str(), X_OK), 0) << peer;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      execl(peer.c_str(), peer.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    report_ = fds[0];
    ASSERT_EQ(ReadLine(), "up");
  }
  void TearDown() override {
    if (child_ > 0) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (report_ >= 0) close(report_);
    if (!runtime_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(runtime_, ec);
    }
    if (had_) {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  // The child's next report line; "" when none came within 20 s.
  std::string ReadLine() {
    std::string line;
    char c = 0;
    for (;;) {
      pollfd p {report_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0 || read(report_, &c, 1) != 1) return {};
      if (c == '\n') return line;
      line += c;
    }
  }
  // Waits (at most 20 s) for the child to end; its exit status or -1.
  int Reap() {
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      if (waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  pid_t child_ = -1;
  int report_ = -1;
  std::string old_;
  std::string runtime_;
  bool had_ = false;
};

TEST_F(DesktopBusTest, FindsPostsNotifiesAndBroadcastsAcrossProcesses) {
  EXPECT_EQ(FindWindowA(kBusClass, "another title"), nullptr);
  HWND h = FindWindowA("bus test WINDOW", kBusTitle);  // class compared without case
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(FindWindowA(nullptr, kBusTitle), h);  // the same proxy each time
  EXPECT_TRUE(IsWindow(h));
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(h, &pid), 0u);
  EXPECT_EQ(pid, static_cast<DWORD>(child_));

  const UINT ping = RegisterWindowMessageA("BusTestPing");
  ASSERT_TRUE(PostMessageA(h, ping, 7, -5));
  EXPECT_EQ(ReadLine(), "ping 7 -5 posted");
  // 64-bit parameters cross whole.
  ASSERT_TRUE(SendNotifyMessageA(h, ping, 0x123456789ull, 0x7FFFFFFFFFFFll));
  EXPECT_EQ(ReadLine(), "ping 4886718345 140737488355327 sent");
  ASSERT_TRUE(PostMessageA(HWND_BROADCAST, ping, 1, 2));
  EXPECT_EQ(ReadLine(), "ping 1 2 posted");

  // A name the other process never registered is not added there, and one
  // it registered without accepting it from other processes is refused.
  SetLastError(0);
  EXPECT_FALSE(PostMessageA(h, RegisterWindowMessageA("BusTestNobodyListens"), 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_FALSE(SendNotifyMessageA(h, RegisterWindowMessageA("BusTestLocalOnly"), 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Unregistered messages and synchronous sends do not cross.
  SetLastError(0);
  EXPECT_FALSE(PostMessageA(h, WM_USER + 1, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SetLastError(0);
  EXPECT_EQ(SendMessageA(h, ping, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  ASSERT_TRUE(PostMessageA(h, RegisterWindowMessageA("BusTestQuit"), 0, 0));
  EXPECT_EQ(Reap(), 0);
  EXPECT_FALSE(IsWindow(h));
  EXPECT_FALSE(PostMessageA(h, ping, 0, 0));
  EXPECT_EQ(FindWindowA(kBusClass, kBusTitle), nullptr);
}

TEST_F(DesktopBusTest, StaleSocketOfAGoneProcessIsRemoved) {
  kill(child_, SIGKILL);  // no chance to remove its socket
  waitpid(child_, nullptr, 0);
  const std::string path = runtime_ + "/qorhs/desk/" + std::to_string(child_);
  child_ = -1;
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(FindWindowA(kBusClass, kBusTitle), nullptr);
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST(DesktopBusRequest, EncodedRequestsParseBackAndBadOnesAreRefused) {
  plat::bus::Request r;
  r.op = plat::bus::kNotify;
  r.serial = 9;
  r.handle = 0x10012;
  r.wParam = 2485;
  r.lParam = static_cast<uint64_t>(-2);
  r.messageName = "cmsg_qorhsnotify";
  std::string wire = plat::bus::EncodeRequest(r);
  plat::bus::Request back;
  ASSERT_TRUE(plat::bus::ParseRequest(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &back));
  EXPECT_EQ(back.op, plat::bus::kNotify);
  EXPECT_EQ(back.handle, 0x10012u);
  EXPECT_EQ(back.lParam, static_cast<uint64_t>(-2));
  EXPECT_EQ(back.messageName, "cmsg_qorhsnotify");

  struct Case {
    const char* what;
    std::string bytes;
  } bad[] = {
      {"empty", ""},
      {"unknown op", std::string("\x09\x01\x00\x00\x00", 5)},
      {"cut short", wire.substr(0, wire.size() - 1)},
      {"trailing byte", wire + "x"},
      {"empty message name", std::string("\x02\x01\x00\x00\x00", 5) + std::string(20, '\0') + std::string(2, '\0')},
      {"name over 255", std::string("\x02\x01\x00\x00\x00", 5) + std::string(20, '\0') + std::string("\x00\x01", 2) +
                            std::string(256, 'a')},
      {"control byte in a title", std::string("\x01\x01\x00\x00\x00\xFF\xFF\x02\x00" "a\n", 11)},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(plat::bus::ParseRequest(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &back));
    EXPECT_TRUE(plat::bus::ServeRequest(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()).empty());
  }
  // A find with any class and title: a well-formed reply of no window here.
  plat::bus::Request find;
  find.serial = 4;
  wire = plat::bus::EncodeRequest(find);
  const std::string reply = plat::bus::ServeRequest(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
  std::vector<plat::bus::Found> found {{1, 1}};
  EXPECT_TRUE(plat::bus::ParseReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), plat::bus::kFind, 4,
                                    &found, nullptr));
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(plat::bus::ParseReply(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), plat::bus::kFind, 5,
                                     &found, nullptr));
}

}  // namespace
