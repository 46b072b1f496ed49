// Named pipes over Unix sockets: open, busy, messages, disconnect, stale files.
#include <plat/file.h>
#include <plat/pipe.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Each test gets its own object folder.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qpipeXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = getenv("XDG_RUNTIME_DIR");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // replaces the variable.
    if (old != nullptr) old_ = old, hadOld_ = true;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadOld_) {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      // A variable that was not set must be removed again, since one set to nothing is not the
      // same; hadOld_ keeps the two cases apart.
      unsetenv("XDG_RUNTIME_DIR");
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  std::string dir_, old_;
  bool hadOld_ = false;
};

// Makes a two-way message pipe that waits in its calls. With the default of one instance, a second
// server of the same name is refused while the first exists. A client can only get in once
// ConnectNamedPipe is called.
HANDLE MakeServer(const char* name, DWORD instances = 1) {
  return CreateNamedPipeA(name, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, instances,
                          4096, 4096, 0, nullptr);
}

TEST_F(PipeTest, FolderIsPrivateToTheUser) {
  HANDLE s = MakeServer("\\\\.\\pipe\\folder");
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/qorhs").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: full access for the owner and none
  // for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ + "/qorhs/pipe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CloseHandle(s);
}

TEST_F(PipeTest, ForeignOrOpenFolderIsMadePrivateOrRefused) {
  std::string root = dir_ + "/qorhs";
  ASSERT_EQ(mkdir(root.c_str(), 0777), 0);
  // mkdir's mode is cut down by the umask, so chmod is needed to make the folder truly open to
  // all.
  chmod(root.c_str(), 0777);
  HANDLE s = MakeServer("\\\\.\\pipe\\perm");
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  struct stat st {};
  ASSERT_EQ(stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  CloseHandle(s);
  // A symlink in place of the folder is refused.
  std::string cmd = "rm -rf '" + root + "' && ln -s /tmp '" + root + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // The link's target exists and is a folder, so this shows that the link itself is refused and
  // not followed.
  EXPECT_EQ(MakeServer("\\\\.\\pipe\\perm"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(PipeTest, FolderOfAnotherUserIsRefused) {
  std::string root = dir_ + "/qorhs";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  // Giving a folder away needs privileges that an ordinary user lacks, so the test is skipped
  // there instead of failing.
  if (chown(root.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs the right to give a folder away";
  EXPECT_EQ(MakeServer("\\\\.\\pipe\\foreign"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The client side must refuse as well, or it could talk to a server in a folder that another
  // user controls.
  EXPECT_EQ(plat::pipe::OpenClient("\\\\.\\pipe\\foreign", GENERIC_READ), INVALID_HANDLE_VALUE);
}

TEST_F(PipeTest, NoServerIsNotFound) {
  EXPECT_EQ(plat::pipe::OpenClient("\\\\.\\pipe\\nobody", GENERIC_READ | GENERIC_WRITE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // With no such pipe, waiting reports that it was not found, and does not claim a timeout.
  EXPECT_FALSE(WaitNamedPipeA("\\\\.\\pipe\\nobody", 100));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The server thread and the client on this thread follow one script: three messages in, one reply
// back, then the client closes. The reads must match the writes in number and order, whatever the
// timing.
TEST_F(PipeTest, MessagesKeepTheirBoundariesBothWays) {
  HANDLE s = MakeServer("\\\\.\\pipe\\msg");
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  std::thread server([&] {
    ASSERT_TRUE(ConnectNamedPipe(s, nullptr));
    char buf[64];
    DWORD n = 0;
    ASSERT_TRUE(plat::pipe::Read(s, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "hello");
    // Success with a length of 0 is an empty message; a closed pipe makes the read fail instead.
    ASSERT_TRUE(plat::pipe::Read(s, buf, sizeof buf, &n));
    EXPECT_EQ(n, 0u);  // an empty message
    // A long message fills a short buffer with 234, the rest comes next.
    ASSERT_FALSE(plat::pipe::Read(s, buf, 4, &n));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    // The short read fails yet still delivers 4 bytes, so n and buf are valid together with
    // ERROR_MORE_DATA.
    EXPECT_EQ(std::string(buf, n), "0123");
    ASSERT_TRUE(plat::pipe::Read(s, buf, sizeof buf, &n));
    EXPECT_EQ(std::string(buf, n), "456789");
    DWORD w = 0;
    EXPECT_TRUE(plat::pipe::Write(s, "ok", 2, &w));
    EXPECT_EQ(w, 2u);
    // The client closes: the next read is a broken pipe.
    EXPECT_FALSE(plat::pipe::Read(s, buf, sizeof buf, &n));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  });
  HANDLE c = INVALID_HANDLE_VALUE;
  // The server thread may not have reached ConnectNamedPipe yet, so opening is tried up to 50
  // times. Busy is the only error accepted, since the pipe already exists.
  for (int i = 0; i < 50 && c == INVALID_HANDLE_VALUE; ++i) {
    c = plat::pipe::OpenClient("\\\\.\\pipe\\msg", GENERIC_READ | GENERIC_WRITE);
    if (c == INVALID_HANDLE_VALUE) {
      ASSERT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    }
  }
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  // On Windows a client handle starts by reading bytes; this asks for whole messages on its side
  // too.
  DWORD mode = PIPE_READMODE_MESSAGE;
  EXPECT_TRUE(SetNamedPipeHandleState(c, &mode, nullptr, nullptr));
  DWORD w = 0;
  EXPECT_TRUE(plat::pipe::Write(c, "hello", 5, &w));
  EXPECT_TRUE(plat::pipe::Write(c, "", 0, &w));
  EXPECT_TRUE(plat::pipe::Write(c, "0123456789", 10, &w));
  char buf[16];
  DWORD n = 0;
  // Waits for the reply, which the server sends only after reading everything, so the close below
  // cannot overtake the messages.
  ASSERT_TRUE(plat::pipe::Read(c, buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "ok");
  // Must come before join: the server's last read ends only when the client closes, so joining
  // first would leave both sides waiting.
  EXPECT_TRUE(CloseHandle(c));
  server.join();
  EXPECT_TRUE(CloseHandle(s));
}

TEST_F(PipeTest, ServerNotAcceptingIsBusyNotGone) {
  HANDLE s = MakeServer("\\\\.\\pipe\\busy");
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  // Nobody calls ConnectNamedPipe: the pipe exists but no instance is free.
  EXPECT_EQ(plat::pipe::OpenClient("\\\\.\\pipe\\busy", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_TRUE(WaitNamedPipeA("\\\\.\\pipe\\busy", 20));
  // Every instance made: a further server instance is busy too.
  EXPECT_EQ(MakeServer("\\\\.\\pipe\\busy"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  // Closing the server's handle removes the name, so the error changes from busy to not found.
  CloseHandle(s);
  // Gone once the server closed.
  EXPECT_EQ(plat::pipe::OpenClient("\\\\.\\pipe\\busy", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeTest, StaleSocketOfDeadServerIsGoneAndReplaced) {
  // A server process that dies without cleaning up.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HANDLE s = MakeServer("\\\\.\\pipe\\stale");
    // _exit skips all cleanup, so the socket file stays behind and the child does not run
    // TearDown, which would delete the parent's folder.
    _exit(s == INVALID_HANDLE_VALUE ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/qorhs/pipe/stale").c_str(), &st), 0);  // the leftover
  EXPECT_EQ(plat::pipe::OpenClient("\\\\.\\pipe\\stale", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A new server may take the name over although the dead one's file is still there.
  HANDLE s = MakeServer("\\\\.\\pipe\\stale");
  EXPECT_NE(s, INVALID_HANDLE_VALUE);
  CloseHandle(s);
}

TEST_F(PipeTest, DisconnectBreaksTheClient) {
  HANDLE s = MakeServer("\\\\.\\pipe\\disc");
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  std::thread server([&] {
    ASSERT_TRUE(ConnectNamedPipe(s, nullptr));
    EXPECT_TRUE(DisconnectNamedPipe(s));
  });
  HANDLE c = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 50 && c == INVALID_HANDLE_VALUE; ++i) {
    c = plat::pipe::OpenClient("\\\\.\\pipe\\disc", GENERIC_READ | GENERIC_WRITE);
  }
  ASSERT_NE(c, INVALID_HANDLE_VALUE);
  // Joining first makes sure that the disconnect has happened before the client reads and writes;
  // otherwise the results would depend on timing.
  server.join();
  char buf[8];
  DWORD n = 0;
  EXPECT_FALSE(plat::pipe::Read(c, buf, sizeof buf, &n));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  // After a disconnect, reading and writing fail with different codes, so callers that check for a
  // lost pipe must know both.
  EXPECT_FALSE(plat::pipe::Write(c, "x", 1, &n));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);
  CloseHandle(c);
  CloseHandle(s);
}

TEST_F(PipeTest, NamesAreEncodedAndBadPathsRefused) {
  EXPECT_TRUE(plat::pipe::IsPipePath("\\\\.\\pipe\\x"));
  // Forward slashes and any letter case in "pipe" are accepted as the same prefix.
  EXPECT_TRUE(plat::pipe::IsPipePath("//./PIPE/x"));
  EXPECT_FALSE(plat::pipe::IsPipePath("C:\\pipe\\x"));
  // The prefix alone names no pipe and is refused.
  EXPECT_EQ(MakeServer("\\\\.\\pipe\\"), INVALID_HANDLE_VALUE);
  HANDLE s = MakeServer("\\\\.\\pipe\\../../escape");
  ASSERT_NE(s, INVALID_HANDLE_VALUE);
  struct stat st {};
  // Used as a plain path, the name would climb from dir_/qorhs/pipe two levels up to dir_/escape;
  // nothing may appear there.
  EXPECT_NE(stat((dir_ + "/escape").c_str(), &st), 0);
  CloseHandle(s);
  // 300 characters are more than a Unix socket address or a Linux file name can hold, yet such a
  // pipe must still be created.
  std::string longName = "\\\\.\\pipe\\" + std::string(300, 'n');
  s = MakeServer(longName.c_str());
  EXPECT_NE(s, INVALID_HANDLE_VALUE);
  CloseHandle(s);
}

}  // namespace
