// Clearing cache entries and cookies after browsing a python3 server on
// loopback through the internet face: its responses fill the cookie jar and
// the URL cache, and the walk enumerates, deletes and expires in the real
// cache and jar (its calls are recorded on the way through).
#include "htmlhost/browser/browser_small_ops.h"

#include <plat/cookies.h>
#include <plat/errors.h>
#include <plat/inet.h>
#include <plat/testing/inet.h>
#include <plat/urlcache.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace {
namespace browser_small_ops_peertest {

// The internet face's cache, with the deletions and expiries recorded.
class RecordingCache final : public QORInetUrlCache {
 public:
  std::vector<std::string> log;  // "delete:<url>", "expire:<url>"
  BOOL DeleteEntry(const char* url) override {
    // Logged before the real deletion runs, so the log also keeps deletions that fail. The result
    // is the real cache's own.
    log.push_back(std::string("delete:") + url);
    return QORInetUrlCache::DeleteEntry(url);
  }
  void ExpireCookies(const char* url) override {
    log.push_back(std::string("expire:") + url);
    QORInetUrlCache::ExpireCookies(url);
  }
};

// The names the cache enumerates, in order.
std::vector<std::string> EntryNames() {
  std::vector<std::string> names;
  // The API writes a structure followed by its strings into one buffer. Elements of 64 bits give
  // it the alignment the structure needs, and 8192 of them make 65536 bytes.
  std::vector<uint64_t> block(8192);
  auto* info = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(block.data());
  DWORD size = static_cast<DWORD>(block.size() * 8);
  HANDLE find = FindFirstUrlCacheEntryA(nullptr, info, &size);
  // No first entry means an empty list, which is how the tests recognise an emptied cache. There
  // is no handle to close then.
  if (find == nullptr) return names;
  do {
    // Copied at once, because the next entry overwrites the block.
    names.push_back(info->lpszSourceUrlName);
    // The size is both input and output: the call before left the length of its entry there, so
    // the full capacity is set again.
    size = static_cast<DWORD>(block.size() * 8);
  } while (FindNextUrlCacheEntryA(find, info, &size));
  FindCloseUrlCache(find);
  return names;
}

bool HasName(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The cookie entry names of the loopback host (user part left out).
std::vector<std::string> CookieEntries() {
  std::vector<std::string> out;
  for (const std::string& n : EntryNames()) {
    const size_t at = n.find('@');
    if (n.rfind("Cookie:", 0) == 0 && at != std::string::npos) out.push_back(n.substr(at));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Only /set hands out cookies; another path answers with a short text that can be cached. Port 0
// lets the system choose a free port, which is then printed, and the alarm ends the server after
// 120 seconds even if the test hangs.
const char kServer[] = R"PY(
import http.server, signal
signal.alarm(120)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b""
        self.send_response(200)
        if self.path == "/set":
            self.send_header("Set-Cookie", "plain=1; Path=/")
            self.send_header("Set-Cookie", "kept=2; Max-Age=3600; Path=/; HttpOnly")
            self.send_header("Set-Cookie", "safe=3; Path=/; Secure")
            self.send_header("Set-Cookie", "deep=4; Path=/sub")
        else:
            body = ("file %s" % self.path).encode()
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

class ClearCookiesPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("/usr/bin/python3");
    dir_ = qorhs::testing::TestDir() + "/inet";
    ::setenv("QORHS_INET_DIR", dir_.c_str(), 1);
    plat::testing::ClearCookieJar();
    server_ = std::make_unique<qorhs::testing::PythonPeer>(kServer);
    ASSERT_GT(server_->port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    // Browsing fills the jar and the downloads fill the URL cache. The checks that follow pin this
    // starting state, so a later absence is the work of the call under test.
    ASSERT_TRUE(Browse("/set"));
    for (const char* file : {"/a.js", "/b.css"}) {
      char path[1024] = {};
      ASSERT_EQ(URLDownloadToCacheFileA(nullptr, (base_ + file).c_str(), path, sizeof path, 0, nullptr), S_OK);
    }
    ASSERT_TRUE(Cached("/a.js"));
    // The Secure cookie is missing because the address is plain http, and deep is there because
    // the path lies under /sub.
    ASSERT_EQ(Cookies(base_ + "/sub/x"), "plain=1; kept=2; deep=4");
    const std::vector<std::string> names = EntryNames();
    ASSERT_TRUE(HasName(names, base_ + "/a.js"));
    ASSERT_TRUE(HasName(names, base_ + "/b.css"));
    // Entries go by host and path: the three cookies for "/" share one, and deep has its own.
    ASSERT_EQ(CookieEntries(), (std::vector<std::string>{"@127.0.0.1/", "@127.0.0.1/sub/"}));
  }
  void TearDown() override {
    plat::testing::ClearCookieJar();
    ::unsetenv("QORHS_INET_DIR");
  }
  // One GET through the internet face.
  bool Browse(const char* path) {
    HINTERNET session = InternetOpenA("clear", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server_->port()), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connection, "GET", path, nullptr, nullptr, nullptr, 0, 0);
    // The body is not read. The Set-Cookie headers have been taken in by the time the send
    // returns, which is all that is needed here.
    const bool sent = HttpSendRequestA(request, nullptr, 0, nullptr, 0) != FALSE;
    InternetCloseHandle(session);
    return sent;
  }
  // The jar's cookies for an address, HttpOnly ones included ("!<error>" when none).
  static std::string Cookies(const std::string& url) {
    char data[1024] = {};
    DWORD size = sizeof data;
    if (!InternetGetCookieExA(url.c_str(), nullptr, data, &size, INTERNET_COOKIE_HTTPONLY, nullptr)) {
      return "!" + std::to_string(GetLastError());
    }
    return data;
  }
  bool Cached(const char* path) {
    char buffer[4096];
    DWORD size = sizeof buffer;
    // False also when the entry does not fit into the buffer, not only when it is missing.
    return GetUrlCacheEntryInfoA((base_ + path).c_str(), reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(buffer),
                                 &size) != FALSE;
  }

  std::string dir_, base_;
  std::unique_ptr<qorhs::testing::PythonPeer> server_;
  RecordingCache cache_;
};

TEST_F(ClearCookiesPeer, EmptyPatternsDeleteEveryEntry) {
  // The first pattern is for files, the second for cookie entries. With 0 as the third argument
  // cookies are deleted like files, and 1 is the answer for success.
  EXPECT_EQ(ClearCookiesMatching("", "", 0, &cache_), 1);
  EXPECT_TRUE(EntryNames().empty());
  EXPECT_FALSE(Cached("/a.js"));
  EXPECT_FALSE(Cached("/b.css"));
  EXPECT_EQ(Cookies(base_ + "/sub/x"), "!259");
  // Two files and two cookie entries make four deletions, with no expiry among them.
  ASSERT_EQ(cache_.log.size(), 4u);
  for (const std::string& line : cache_.log) EXPECT_EQ(line.rfind("delete:", 0), 0u) << line;
  // The deletions reached the jar's file too: a fresh jar has nothing.
  plat::testing::ClearCookieJar();
  EXPECT_EQ(Cookies(base_ + "/x"), "!259");
}

TEST_F(ClearCookiesPeer, TheProductionWalkUsesTheInternetCache) {
  EXPECT_EQ(ClearCookiesMatching("*.js", "*/sub/", 0), 1);
  EXPECT_FALSE(Cached("/a.js"));
  EXPECT_TRUE(Cached("/b.css"));
  EXPECT_EQ(CookieEntries(), std::vector<std::string>{"@127.0.0.1/"});
  EXPECT_EQ(Cookies(base_ + "/sub/x"), "plain=1; kept=2");
}

TEST_F(ClearCookiesPeer, FlagTwoExpiresEveryCookieForBothSchemesAndKeepsTheirEntries) {
  EXPECT_EQ(ClearCookiesMatching("", "", 2, &cache_), 1);
  // With 2 the cookies are expired by address and their entries are not deleted by name, while
  // files are still deleted.
  for (const std::string& line : cache_.log) EXPECT_EQ(line.find("delete:Cookie:"), std::string::npos) << line;
  EXPECT_TRUE(std::count(cache_.log.begin(), cache_.log.end(), "expire:http://127.0.0.1/sub") == 1);
  EXPECT_TRUE(std::count(cache_.log.begin(), cache_.log.end(), "expire:https://127.0.0.1/sub") == 1);
  EXPECT_TRUE(std::count(cache_.log.begin(), cache_.log.end(), "expire:http://127.0.0.1") == 1);
  EXPECT_TRUE(std::count(cache_.log.begin(), cache_.log.end(), "expire:https://127.0.0.1") == 1);
  EXPECT_FALSE(Cached("/a.js"));
  EXPECT_EQ(Cookies(base_ + "/sub/x"), "!259");
  // Read over https as well, since the Secure cookie would not show over http even if it had
  // survived.
  EXPECT_EQ(Cookies("https://127.0.0.1/sub/x"), "!259");
  // The expired cookies are gone from the enumeration as from the jar.
  EXPECT_TRUE(CookieEntries().empty());
  // The expiry reached the jar's file too: a fresh jar has nothing.
  plat::testing::ClearCookieJar();
  EXPECT_EQ(Cookies("https://127.0.0.1/x"), "!259");
}

TEST_F(ClearCookiesPeer, ExcludingPatternsKeepWhatTheyName) {
  // A leading '-' keeps what the pattern names and takes the rest: b.css and the /sub/ cookie
  // stay, a.js and the cookies for "/" go.
  EXPECT_EQ(ClearCookiesMatching("-*.css", "-*/sub/", 2, &cache_), 1);
  EXPECT_FALSE(Cached("/a.js"));
  EXPECT_TRUE(Cached("/b.css"));
  EXPECT_EQ(Cookies(base_ + "/sub/x"), "deep=4");
  EXPECT_EQ(Cookies("https://127.0.0.1/x"), "!259");
}

}  // namespace browser_small_ops_peertest
}  // namespace
