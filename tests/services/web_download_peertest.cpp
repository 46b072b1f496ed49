// Opening a web address through the file layer downloads it into the URL
// cache once the HTTP web access is installed.
#include "package/vfs.h"
#include "services/httptext.h"

#include <plat/file.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace {
namespace web_download_peertest {

// Serves a directory from a Python process on loopback and opens one of its addresses through the
// file layer, which must deliver the downloaded bytes. The server binds port 0 and prints the port
// it was given, from which the test builds its address. The cache directory is set before any
// download.
const char kFileServer[] = R"PY(
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
H = functools.partial(Quiet, directory=sys.argv[1])
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

TEST(WebDownloadPeer, WebAddressOpensAsItsDownloadedFile) {
  QORHS_NEED_PROGRAMS("/usr/bin/python3");
  const std::string served = qorhs::testing::TestDir() + "/served";
  const std::string cache = qorhs::testing::TestDir() + "/cache";
  ASSERT_EQ(std::system(("mkdir -p '" + served + "'").c_str()), 0);
  std::ofstream(served + "/data.txt", std::ios::binary) << "downloaded text";
  ::setenv("QORHS_INET_DIR", cache.c_str(), 1);
  qorhs::testing::PythonPeer server(kFileServer, {served});
  ASSERT_GT(server.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  // The web access is shared by the process, so the earlier one is kept and put back at the end.
  QORWebAccess* previous = QORGetWebAccess();
  InstallHTTPWebProbe();
  char path[MAX_PATH] = {};
  ASSERT_TRUE(QORGetWebAccess()->Download((base + "/data.txt").c_str(), path, sizeof path));
  HANDLE file = CreateFileExt((base + "/data.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, FALSE);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char buffer[64] = {};
  DWORD got = 0;
  // The text is compared by the count read, not by a terminator.
  EXPECT_TRUE(VFSReadFile(sizeof buffer - 1, file, buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "downloaded text");
  VFSCloseHandle(&file);
  // The server answers 404 for this name, and that must count as a failed download.
  EXPECT_FALSE(QORGetWebAccess()->Download((base + "/missing.txt").c_str(), path, sizeof path));
  QORSetWebAccess(previous);
  ::unsetenv("QORHS_INET_DIR");
}

}  // namespace web_download_peertest
}  // namespace
