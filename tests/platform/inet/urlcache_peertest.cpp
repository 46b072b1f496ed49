// The URL cache against a python3 file server on loopback: a download lands
// whole in a cache file named by the URL's digest, its entry can be read,
// held, released and deleted, and failures leave no entry.
#include <plat/errors.h>
#include <plat/path.h>
#include <plat/urlcache.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "inet_peer.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace {
namespace urlcache_peertest {

// Runs downloads through the URL cache and compares what it stored with files the fixture wrote
// itself. SetUp fills a directory, then starts python's stock file handler on it, passing the
// directory as the script's argument and reading back the port. QORHS_INET_DIR sends the cache to
// a second directory beside it. The path a download reports is turned into a host path before the
// file is compared or looked for.
const char kFileServer[] = R"PY(
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
H = functools.partial(Quiet, directory=sys.argv[1])
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// A file that can't be opened reads as an empty string, so compare the result with text that isn't
// empty.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class UrlCachePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("/usr/bin/python3");
    served_ = qorhs::testing::TestDir() + "/served";
    cache_ = qorhs::testing::TestDir() + "/cache";
    ASSERT_EQ(inetpeer::Run("mkdir -p '" + served_ + "'"), 0);
    std::string big;
    // Three MiB in which neighbouring 512-byte blocks differ (byte 0 is 0, byte 512 is 1), so that
    // a lost or doubled block shows in the comparison.
    for (int i = 0; i < 3 * 1024 * 1024; ++i) big.push_back(static_cast<char>((i * 131) ^ (i >> 9)));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the server starts.
    std::ofstream(served_ + "/big.bin", std::ios::binary) << big;
    std::ofstream(served_ + "/page.html", std::ios::binary) << "<p>hello</p>";
    ::setenv("QORHS_INET_DIR", cache_.c_str(), 1);
    server_ = std::make_unique<inetpeer::PythonServer>(kFileServer, std::vector<std::string>{served_});
    ASSERT_GT(server_->port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  void TearDown() override { ::unsetenv("QORHS_INET_DIR"); }

  std::string served_, cache_, base_;
  std::unique_ptr<inetpeer::PythonServer> server_;
};

TEST_F(UrlCachePeer, DownloadLandsWholeAndItsEntryCanBeRead) {
  char path[MAX_PATH] = {};
  const std::string url = base_ + "/big.bin";
  ASSERT_EQ(URLDownloadToCacheFileA(nullptr, url.c_str(), path, sizeof path, 0, nullptr), S_OK);
  std::string host;
  ASSERT_EQ(plat::fs::ToHostPath(path, &host), 0u);
  // The added slash keeps a sibling directory whose name merely begins with the cache's from
  // matching.
  EXPECT_EQ(host.rfind(cache_ + "/", 0), 0u) << host;
  EXPECT_EQ(inetpeer::Run("cmp -s '" + host + "' '" + served_ + "/big.bin'"), 0);

  DWORD size = 0;
  EXPECT_FALSE(GetUrlCacheEntryInfoA(url.c_str(), nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The refused call above has put the needed size in size, and the block is made exactly that
  // large.
  std::vector<char> block(size);
  auto* info = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(block.data());
  ASSERT_TRUE(GetUrlCacheEntryInfoA(url.c_str(), info, &size));
  EXPECT_STREQ(info->lpszSourceUrlName, url.c_str());
  EXPECT_STREQ(info->lpszLocalFileName, path);
  EXPECT_STREQ(info->lpszFileExtension, "bin");
  EXPECT_EQ(info->dwSizeLow, 3u * 1024 * 1024);
  EXPECT_NE(std::string(info->lpHeaderInfo).find("200"), std::string::npos);

  // A held entry stays; released, it can be deleted.
  ASSERT_TRUE(RetrieveUrlCacheEntryFileA(url.c_str(), info, &size, 0));
  EXPECT_FALSE(DeleteUrlCacheEntryA(url.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_TRUE(UnlockUrlCacheEntryFile(url.c_str(), 0));
  // One retrieval is undone by one unlock; a second finds no hold to release.
  EXPECT_FALSE(UnlockUrlCacheEntryFile(url.c_str(), 0));
  EXPECT_TRUE(DeleteUrlCacheEntryA(url.c_str()));
  EXPECT_FALSE(GetUrlCacheEntryInfoA(url.c_str(), info, &size));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Deleting the entry removes its file too, not just the record.
  EXPECT_NE(inetpeer::Run("test -e '" + host + "'"), 0);
}

TEST_F(UrlCachePeer, FailuresLeaveNoEntryAndUrlsNeverChooseThePath) {
  char path[MAX_PATH] = {};
  const std::string missing = base_ + "/missing.html";
  EXPECT_EQ(URLDownloadToCacheFileA(nullptr, missing.c_str(), path, sizeof path, 0, nullptr), INET_E_DOWNLOAD_FAILURE);
  DWORD size = 0;
  // Had an entry been left, this query without a buffer would fail with ERROR_INSUFFICIENT_BUFFER
  // instead.
  EXPECT_FALSE(GetUrlCacheEntryInfoA(missing.c_str(), nullptr, &size));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Each address breaks one rule: the scheme, a user and password, a port above 65535, an empty
  // host, no scheme at all, an unescaped space.
  for (const char* bad : {"ftp://127.0.0.1/x", "http://user:pw@127.0.0.1/x", "http://127.0.0.1:99999/",
                                 "http:///x", "page.html", "http://127.0.0.1/a b"}) {
    EXPECT_EQ(URLDownloadToCacheFileA(nullptr, bad, path, sizeof path, 0, nullptr), E_INVALIDARG) << bad;
  }
  // The URL is good here; four bytes just can't hold the resulting path.
  char tiny[4] = {};
  EXPECT_EQ(URLDownloadToCacheFileA(nullptr, (base_ + "/page.html").c_str(), tiny, sizeof tiny, 0, nullptr),
            E_INVALIDARG);

  // Dot segments and odd extensions in the URL stay out of the file name.
  const std::string dotted = base_ + "/../page.html?x=/../../evil.sh";
  ASSERT_EQ(URLDownloadToCacheFileA(nullptr, dotted.c_str(), path, sizeof path, 0, nullptr), S_OK);
  std::string host;
  ASSERT_EQ(plat::fs::ToHostPath(path, &host), 0u);
  // Equality, not a prefix, shows that the file sits directly in the cache directory.
  EXPECT_EQ(host.substr(0, host.rfind('/')), cache_);
  // The extension is taken from the path, not from the ".sh" that ends the query.
  EXPECT_EQ(host.substr(host.size() - 5), ".html");
  EXPECT_EQ(ReadAll(host), "<p>hello</p>");
}

}  // namespace urlcache_peertest
}  // namespace
