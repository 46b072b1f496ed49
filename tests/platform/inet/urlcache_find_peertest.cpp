// Enumerating the URL cache after browsing a python3 server on loopback:
// downloads and the cookie jar's cookies (as cookie entries) are listed,
// a short buffer is answered with the size needed and the same entry, the
// end with ERROR_NO_MORE_ITEMS, and deleting a cookie entry drops its
// cookies.
#include <plat/cookies.h>
#include <plat/errors.h>
#include <plat/inet.h>
#include <plat/testing/inet.h>
#include <plat/urlcache.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inet_peer.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace {
namespace urlcache_find_peertest {

// Drives the URL cache's find functions over entries made by real HTTP traffic. A python process
// binds a free loopback port and prints it, and the fixture builds its URLs from that number.
// Tests fill the cache with Browse (a request sent for its cookies) and Download (a cached file),
// then walk it through All or by hand with one find handle. The directory in QORHS_INET_DIR and
// the cookie jar are shared by the process, so SetUp points the variable at the test's directory
// before clearing the jar. The script's alarm ends the server after 120 seconds, even if the test
// process dies first.
const char kServer[] = R"PY(
import http.server, signal
signal.alarm(120)
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b""
        self.send_response(200)
        if self.path == "/set":
            self.send_header("Set-Cookie", "plain=1; Path=/")
            self.send_header("Set-Cookie", "kept=22; Max-Age=3600; Path=/; HttpOnly")
            self.send_header("Set-Cookie", "deep=4; Path=/sub")
        elif self.path == "/self.url":
            body = ("http://127.0.0.1:%d/self.url\n" % self.server.server_address[1]).encode()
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

// What is kept of an entry once the search has moved on, since the info block is reused for the
// next one. For a cookie entry, bytes counts the text of its cookies.
struct Listed {
  DWORD type = 0;
  DWORD bytes = 0;
};

class UrlCacheFind : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("/usr/bin/python3");
    dir_ = qorhs::testing::TestDir() + "/inet";
    ::setenv("QORHS_INET_DIR", dir_.c_str(), 1);
    plat::testing::ClearCookieJar();
    server_ = std::make_unique<inetpeer::PythonServer>(kServer);
    // A fatal failure here makes gtest skip the test body, but TearDown still runs and undoes the
    // environment change.
    ASSERT_GT(server_->port(), 0);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
  }
  // The jar is cleared while the variable still names this test's directory, and only then is the
  // variable removed.
  void TearDown() override {
    plat::testing::ClearCookieJar();
    ::unsetenv("QORHS_INET_DIR");
  }
  // Tells whether the request was sent and answered; the status is not looked at. Only the session
  // is closed, the handle under which the connection and the request were opened.
  bool Browse(const char* path) {
    HINTERNET session = InternetOpenA("find", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection = InternetConnectA(session, "127.0.0.1", static_cast<INTERNET_PORT>(server_->port()), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connection, "GET", path, nullptr, nullptr, nullptr, 0, 0);
    const bool sent = HttpSendRequestA(request, nullptr, 0, nullptr, 0) != FALSE;
    InternetCloseHandle(session);
    return sent;
  }
  bool Download(const char* path) {
    char file[1024] = {};
    return URLDownloadToCacheFileA(nullptr, (base_ + path).c_str(), file, sizeof file, 0, nullptr) == S_OK;
  }
  // Every entry by name ("@host/path" for cookie entries, the user left out).
  static std::map<std::string, Listed> All() {
    std::map<std::string, Listed> out;
    // Elements of uint64_t give the block the alignment the struct's pointers need; 4096 of them
    // make 32768 bytes, the size passed in.
    std::vector<uint64_t> block(4096);
    auto* info = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(block.data());
    DWORD size = static_cast<DWORD>(block.size() * 8);
    HANDLE find = FindFirstUrlCacheEntryA(nullptr, info, &size);
    // An empty cache gives no handle, so there is nothing to close on this path.
    if (find == nullptr) {
      EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
      return out;
    }
    do {
      std::string name = info->lpszSourceUrlName;
      if (name.rfind("Cookie:", 0) == 0) name = name.substr(name.find('@'));
      // The map alone would hide an entry listed twice, so a refused insertion fails the test. The
      // name is already a copy, as the block is overwritten by the next step.
      EXPECT_TRUE(out.emplace(name, Listed{info->CacheEntryType, info->dwSizeLow}).second) << name;
      // The size is both input and output, so the full capacity is put back before each step.
      size = static_cast<DWORD>(block.size() * 8);
    } while (FindNextUrlCacheEntryA(find, info, &size));
    // The loop stops on any failure; this tells the real end from an error, and has to be read
    // before another call can change it.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    EXPECT_TRUE(FindCloseUrlCache(find));
    return out;
  }

  std::string dir_, base_;
  std::unique_ptr<inetpeer::PythonServer> server_;
};

TEST_F(UrlCacheFind, EntriesAppearAfterBrowsingWithCookiesAsCookieEntries) {
  EXPECT_TRUE(All().empty());
  ASSERT_TRUE(Browse("/set"));
  ASSERT_TRUE(Download("/a.js"));
  ASSERT_TRUE(Download("/dir/b.css"));
  // A download ending in ".url" whose text names itself is listed once.
  ASSERT_TRUE(Download("/self.url"));
  const std::map<std::string, Listed> all = All();
  // Three downloads and two cookie entries. The visit to "/set" adds no entry of its own, and its
  // three cookies fall under two paths.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.count(base_ + "/self.url"), 1u);
  EXPECT_EQ(all.at(base_ + "/a.js").type, NORMAL_CACHE_ENTRY);
  EXPECT_EQ(all.at(base_ + "/a.js").bytes, 10u);  // "file /a.js"
  EXPECT_EQ(all.at(base_ + "/dir/b.css").type, NORMAL_CACHE_ENTRY);
  // One entry per host and path: "plain=1" and "kept=22", then "deep=4".
  EXPECT_EQ(all.at("@127.0.0.1/").type, COOKIE_CACHE_ENTRY);
  // Seven characters each for "plain=1" and "kept=22"; no separator or attribute is counted.
  EXPECT_EQ(all.at("@127.0.0.1/").bytes, 14u);
  EXPECT_EQ(all.at("@127.0.0.1/sub/").type, COOKIE_CACHE_ENTRY);
  EXPECT_EQ(all.at("@127.0.0.1/sub/").bytes, 6u);
}

TEST_F(UrlCacheFind, AShortBufferGetsTheSizeAndTheSameEntryAgain) {
  ASSERT_TRUE(Download("/a.js"));
  ASSERT_TRUE(Browse("/set"));
  std::vector<uint64_t> block(4096);
  auto* info = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(block.data());
  DWORD size = 0;
  // No buffer and a size of zero ask for the size alone; no search is opened.
  EXPECT_EQ(FindFirstUrlCacheEntryA(nullptr, nullptr, &size), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(size, sizeof(INTERNET_CACHE_ENTRY_INFOA));
  const DWORD first = size;
  // One byte too few must still be refused, and the full size reported again. The call after that
  // passes exactly this size and must succeed.
  size = first - 1;
  EXPECT_EQ(FindFirstUrlCacheEntryA(nullptr, info, &size), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, first);
  HANDLE find = FindFirstUrlCacheEntryA(nullptr, info, &size);
  ASSERT_NE(find, nullptr);
  EXPECT_EQ(std::string(info->lpszSourceUrlName), base_ + "/a.js");

  // The next entry (the cookie entry) refused for want of room, then given.
  size = sizeof(INTERNET_CACHE_ENTRY_INFOA);
  EXPECT_FALSE(FindNextUrlCacheEntryA(find, info, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(size, sizeof(INTERNET_CACHE_ENTRY_INFOA));
  DWORD need = size;
  // The refusal did not advance the search: the same handle now yields the entry refused before,
  // in exactly the number of bytes reported.
  EXPECT_TRUE(FindNextUrlCacheEntryA(find, info, &need));
  EXPECT_EQ(need, size);
  const std::string cookies = info->lpszSourceUrlName;
  EXPECT_EQ(cookies.rfind("Cookie:", 0), 0u) << cookies;
  EXPECT_EQ(cookies.substr(cookies.find('@')), "@127.0.0.1/");
  EXPECT_EQ(info->CacheEntryType, COOKIE_CACHE_ENTRY);
  // A third entry (the /sub cookies), then the end, which stays the end.
  size = static_cast<DWORD>(block.size() * 8);
  EXPECT_TRUE(FindNextUrlCacheEntryA(find, info, &size));
  for (int i = 0; i < 2; ++i) {
    size = static_cast<DWORD>(block.size() * 8);
    EXPECT_FALSE(FindNextUrlCacheEntryA(find, info, &size));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  }
  EXPECT_TRUE(FindCloseUrlCache(find));
  // A closed handle has to be recognised as such, both by a second close and by a further step.
  EXPECT_FALSE(FindCloseUrlCache(find));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(FindNextUrlCacheEntryA(find, info, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(UrlCacheFind, EntriesGoneSinceTheSearchBeganArePassedOver) {
  ASSERT_TRUE(Download("/a.js"));
  ASSERT_TRUE(Download("/b.js"));
  std::vector<uint64_t> block(4096);
  auto* info = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(block.data());
  DWORD size = static_cast<DWORD>(block.size() * 8);
  HANDLE find = FindFirstUrlCacheEntryA(nullptr, info, &size);
  ASSERT_NE(find, nullptr);
  // No order is assumed between the two downloads: whichever was not listed first is deleted,
  // leaving the open search nothing to return.
  const std::string other = std::string(info->lpszSourceUrlName) == base_ + "/a.js" ? "/b.js" : "/a.js";
  EXPECT_TRUE(DeleteUrlCacheEntryA((base_ + other).c_str()));
  size = static_cast<DWORD>(block.size() * 8);
  EXPECT_FALSE(FindNextUrlCacheEntryA(find, info, &size));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(FindCloseUrlCache(find));
}

TEST_F(UrlCacheFind, DeletingACookieEntryDropsItsCookiesOnly) {
  ASSERT_TRUE(Browse("/set"));
  std::string name;
  {
    std::vector<uint64_t> block(4096);
    auto* info = reinterpret_cast<INTERNET_CACHE_ENTRY_INFOA*>(block.data());
    DWORD size = static_cast<DWORD>(block.size() * 8);
    HANDLE find = FindFirstUrlCacheEntryA(nullptr, info, &size);
    ASSERT_NE(find, nullptr);
    name = info->lpszSourceUrlName;
    FindCloseUrlCache(find);
  }
  // The checks below hold only if the entry for "/" was listed first, not the one for "/sub/".
  ASSERT_EQ(name.substr(name.find('@')), "@127.0.0.1/");
  EXPECT_TRUE(DeleteUrlCacheEntryA(name.c_str()));
  EXPECT_FALSE(DeleteUrlCacheEntryA(name.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  char data[256] = {};
  DWORD size = sizeof data;
  // Cookies of both paths would match "/sub/x", and the flag lets HttpOnly ones through, so
  // "deep=4" alone proves that both "plain" and "kept" are gone.
  ASSERT_TRUE(InternetGetCookieExA((base_ + "/sub/x").c_str(), nullptr, data, &size, INTERNET_COOKIE_HTTPONLY, nullptr));
  EXPECT_STREQ(data, "deep=4");
  // The persistent cookie is gone from the jar's file as well.
  plat::testing::ClearCookieJar();
  size = sizeof data;
  // "kept" has a Max-Age and would return from the file had it survived there. "deep" is a session
  // cookie and went with the clearing, hence the empty listing below.
  EXPECT_FALSE(InternetGetCookieExA((base_ + "/x").c_str(), nullptr, data, &size, INTERNET_COOKIE_HTTPONLY, nullptr));
  const std::map<std::string, Listed> all = All();
  // The streamed text is evaluated only on failure, so begin() is not dereferenced on an empty
  // map.
  EXPECT_TRUE(all.empty()) << all.begin()->first;
}

// Needs no fixture: a search pattern and a missing size pointer are both refused as bad arguments.
TEST(UrlCacheFindArguments, OnlyTheWholeCacheIsSearched) {
  DWORD size = 0;
  EXPECT_EQ(FindFirstUrlCacheEntryA("visited:", nullptr, &size), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FindFirstUrlCacheEntryA(nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace urlcache_find_peertest
}  // namespace
