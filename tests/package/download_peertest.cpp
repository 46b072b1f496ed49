// Web addresses against a real HTTP server on loopback (python3's http.server):
// CreateFileExt fetches them; the local-file callers never download.
#include "core/file.h"
#include "core/file_fakes.h"
#include "core/heap.h"
#include "package/vfs.h"
#include "package/vfsfile.h"
#include "testing/needs.h"

#include <plat/file.h>
#include <plat/heap.h>
#include <plat/path.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fs/fs_fixture.h"

// Runs web-address file functions against a python3 HTTP server that each test starts on a free
// loopback port. The fixture installs a web access object whose downloads run curl into a cache
// folder and count each attempt, so the tests can check both the bytes that arrive and how often
// the network was used. Set-up has to start the server before a URL can be built, because the port
// is read from the server's first output. The variable declared here passes this process's
// environment to both child programs.
extern char** environ;

namespace {
std::string g_cacheDir;  // host folder the downloads land in
// Counts attempts, failed ones included, and also numbers the downloaded files.
std::atomic<int> g_downloads{0};

// Waits for curl and returns its exit code, or -1 when it could not be started or was ended by a
// signal.
int RunCurl(const std::string& url, const std::string& out) {
  // -f makes curl fail on an HTTP error. Without it the server's 404 page would be saved as the
  // file and the download would count as a success.
  const char* argv[] = {"/usr/bin/curl", "-sf", "--max-time", "5", "-o", out.c_str(), url.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The browser cache's download, done with curl into the test's cache folder.
BOOL CurlDownload(const char* address, char* path, DWORD size) {
  ++g_downloads;
  // A new name for each attempt (dl1, dl2, ...), so one download cannot pass off another's file as
  // its own.
  std::string file = g_cacheDir + "/dl" + std::to_string(g_downloads.load());
  int rc = RunCurl(address, file);
  if (rc != 0) {
    std::fprintf(stderr, "curl %s -> %d\n", address, rc);
    return FALSE;
  }
  // The code under test opens files by Windows path, so the host path is translated before it is
  // returned.
  std::string win = plat::fs::ToWindowsPath(file);
  // The extra one is the terminating zero: a 260-byte buffer takes at most 259 characters. On a
  // longer path the buffer is left untouched.
  if (win.size() + 1 > size) return FALSE;
  std::memcpy(path, win.c_str(), win.size() + 1);
  return TRUE;
}

// The web access with the curl download and no probe.
struct CurlWebAccess : QORWebAccess {
  BOOL Probe(const char*) override { return FALSE; }
  BOOL Download(const char* address, char* path, DWORD size) override { return CurlDownload(address, path, size); }
};

class DownloadPeer : public DriveFixture {
 protected:
  void SetUp() override {
    QORHS_NEED(access("/usr/bin/python3", X_OK) == 0, "/usr/bin/python3");
    DriveFixture::SetUp();
    ASSERT_TRUE(CreateDirectoryA("C:\\site", nullptr));
    ASSERT_TRUE(CreateDirectoryA("C:\\cache", nullptr));
    WriteHost("site/hello.txt", "hello from loopback");
    g_cacheDir = Host("cache");
    // The counter is shared by the tests in this process, so each one starts it from zero.
    g_downloads = 0;
    StartServer();
    previous_ = QORSetWebAccess(&web_);
  }
  void TearDown() override {
    // web_ is part of this fixture, so the global setting must stop pointing at it before the
    // fixture is destroyed.
    QORSetWebAccess(previous_);
    // TearDown also runs when SetUp stopped early, hence the checks for a server and a pipe that
    // were really opened.
    if (server_ > 0) {
      kill(server_, SIGTERM);
      // Collects the ended child, so no zombie stays behind and the pipe is closed only after its
      // writer is gone.
      waitpid(server_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
    DriveFixture::TearDown();
  }
  void StartServer() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // Both output streams go to the pipe, since http.server prints its request log on stderr.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string dir = Host("site");
    // Port 0 lets the system pick a free one, so parallel runs do not collide. -u turns off
    // Python's buffering, which would otherwise hold back the line with the port.
    const char* argv[] = {"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                          dir.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&server_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // With the parent's write end closed, a server that dies gives end of file at the read below,
    // and the test fails at once.
    close(fds[1]);
    // "Serving HTTP on 127.0.0.1 port N (...)": wait for it, 10 s at most.
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    // The line may arrive in pieces. Waiting for the bracket after the number makes sure that all
    // its digits are there.
    while (text.find(" port ") == std::string::npos || text.find('(') == std::string::npos) {
      ASSERT_GT(poll(&p, 1, 10000), 0) << "no answer from the server: " << text;
      char buf[256];
      ssize_t n = read(fds[0], buf, sizeof buf);
      ASSERT_GT(n, 0) << text;
      text.append(buf, static_cast<size_t>(n));
    }
    output_ = fds[0];  // kept open: the server logs each request to it
    // Skips the six characters of " port "; stoi stops at the next space, so " port 40123 (" gives
    // 40123.
    port_ = std::stoi(text.substr(text.find(" port ") + 6));
  }
  std::string Url(const char* file) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + file; }

  pid_t server_ = 0;
  int output_ = -1;
  int port_ = 0;
  CurlWebAccess web_;
  QORWebAccess* previous_ = nullptr;
};

TEST_F(DownloadPeer, CreateFileExtFetchesWebAddresses) {
  // The address carries a "qor:" prefix in front of "http:", so this covers the prefixed form; the
  // missing file below uses the plain one.
  std::string url = "qor:" + Url("hello.txt");
  HANDLE h = CreateFileExt(url.c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, TRUE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  char buf[64] = {};
  DWORD got = 0;
  ASSERT_TRUE(VFSReadFile(sizeof buf, h, buf, &got));
  EXPECT_EQ(std::string(buf, got), "hello from loopback");
  VFSCloseHandle(&h);
  EXPECT_EQ(g_downloads.load(), 1);

  // The server answers 404, curl fails, and the caller sees an invalid handle with a path error.
  EXPECT_EQ(CreateFileExt(Url("missing.txt").c_str(), GENERIC_READ, 0, OPEN_EXISTING, 0, TRUE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(g_downloads.load(), 2);  // tried once, not retried
}

TEST_F(DownloadPeer, LocalFileCallersNeverDownload) {
  std::string url = Url("hello.txt");
  EXPECT_FALSE(QORFileExists(url.c_str()));  // no probe installed; and no download either
  BYTE* data = nullptr;
  DWORD size = 0;
  EXPECT_FALSE(ReadFileToHeap(url.c_str(), &data, &size));
  EXPECT_EQ(data, nullptr);
  EXPECT_FALSE(CheckFileAccess(url.c_str(), 1));
  EXPECT_EQ(GetFileSizeByPath(url.c_str()), INVALID_FILE_SIZE);
  // The counter covers all four calls above, so a download by one of them would show here.
  EXPECT_EQ(g_downloads.load(), 0);
}

TEST_F(DownloadPeer, ReadingByAddressDownloadsTheWholeFile) {
  BYTE* data = nullptr;
  DWORD size = 0;
  ASSERT_TRUE(ReadFileOrDownloadToHeap(Url("hello.txt").c_str(), &data, &size)) << GetLastError();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "hello from loopback");
  // The buffer comes from the process heap and is the caller's to free. data keeps the old pointer
  // afterwards.
  HeapFree(GetProcessHeap(), 0, data);
  EXPECT_EQ(g_downloads.load(), 1);
  EXPECT_FALSE(ReadFileOrDownloadToHeap(Url("missing.txt").c_str(), &data, &size));
  // Since data was not null before the failed call, this shows that the function itself resets it.
  EXPECT_EQ(data, nullptr);
}
}  // namespace
