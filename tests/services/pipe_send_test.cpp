// Pipe text send: codes, the zero-byte cut, nothing sent on failure.
#include "services/pipe_send.h"

#include <plat/file.h>
#include <plat/pipe.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Each test creates a one-instance message pipe under a fresh runtime directory and calls the
// sender on the test thread. Where delivery is checked, an asynchronous reader collects whole
// messages until the client's end closes, and its future hands them back. The other tests leave
// the pipe absent or unaccepted and check the returned code or handle and the last error.
class PipeSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/qsendXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  // Serves one client and returns every message it sent, in order.
  std::future<std::vector<std::string>> ServeOnce(HANDLE server) {
    // The handle is captured by value and the messages are returned through the future, so get()
    // both waits for the reader and passes the result without a lock.
    return std::async(std::launch::async, [server] {
      std::vector<std::string> messages;
      if (!ConnectNamedPipe(server, nullptr)) return messages;
      char buf[256];
      DWORD n = 0;
      while (plat::pipe::Read(server, buf, sizeof buf, &n)) messages.emplace_back(buf, n);
      DisconnectNamedPipe(server);
      return messages;
    });
  }
  std::string dir_;
};

HANDLE MakeServer(const char* name) {
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                          4096, 0, nullptr);
}

TEST_F(PipeSendTest, SendsOnlyUpToTheFirstZeroByte) {
  HANDLE s = MakeServer("\\\\.\\pipe\\inst.main");
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  auto got = ServeOnce(s);
  // The array holds abc, a zero, xyz and the closing zero. A sender that went by the array size
  // would deliver more than three bytes.
  const char text[] = "abc\0xyz";
  EXPECT_EQ(IPCMsgSendText(text, "inst.main"), kIPCSendOk);
  auto messages = got.get();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), 3u);
  EXPECT_EQ(messages[0], "abc");
  CloseHandle(s);
}

TEST_F(PipeSendTest, EmptyTextIsAnEmptyMessage) {
  HANDLE s = MakeServer("\\\\.\\pipe\\inst.empty");
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  auto got = ServeOnce(s);
  EXPECT_EQ(IPCMsgSendText("", "inst.empty"), kIPCSendOk);
  auto messages = got.get();
  // A read of zero bytes that succeeds still adds an entry, so one empty string means a message
  // came, while an empty vector would mean none did.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].empty());
  CloseHandle(s);
}

TEST_F(PipeSendTest, NoPipeIsCodeOneAtOnce) {
  EXPECT_EQ(IPCMsgSendText("x", ""), kIPCSendNoPipe);
  EXPECT_EQ(IPCMsgSendText("x", nullptr), kIPCSendNoPipe);
  EXPECT_EQ(IPCMsgSendText("x", "nobody.here"), kIPCSendNoPipe);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeSendTest, BusyPipeGivesUpAfterItsWaits) {
  HANDLE s = MakeServer("\\\\.\\pipe\\inst.busy");  // never accepts
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  EXPECT_EQ(IPCMsgOpenPipe("inst.busy", 2), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  CloseHandle(s);
}

}  // namespace
