// The container's small operations: the renavigation check, the cache walk
// that clears entries and cookies (over a cache in memory, with malformed
// and oversized records), and the drag source's teardown.
#include "htmlhost/browser/browser_small_ops.h"

#include "core/log.h"
#include "core/wbflags.h"
#include "ui/container_record.h"

#include <plat/guids.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "url_cache_fake.h"

namespace {
namespace browser_small_ops_test {

using url_cache_fake::Entry;
using url_cache_fake::FakeUrlCache;
using url_cache_fake::Placement;

// While this is null, KeepLine drops what it gets. The renavigation test points it at a local
// vector, so it has to be null again before that vector goes out of scope.
std::vector<std::string>* g_logLines = nullptr;
void KeepLine(const char* line, void*) {
  if (g_logLines != nullptr) g_logLines->push_back(line);
}

// The handle owns the new record, so a record lasts only as long as some handle to it; the tests
// count live records to see who still holds one.
SharedHandle<QORBASECONTAINER> NewRecord(DWORD flags, DWORD state) {
  SharedHandle<QORBASECONTAINER> h(new QORBASECONTAINER);
  h->id = h.GetRegistryId();
  h->flags = flags;
  h->state = state;
  return h;
}

// Refusal takes three things together: WB_ALLOWSQOR set, WB_ALLOWSRENAVIGATION clear and the
// QORIBC_RENAVIGATION state bit set. Other state bits do not change the answer, and each row
// differs from a refused one in at least one of the three or adds such a bit.
TEST(Renavigation, RefusedOnlyForTheNativeInterfaceWithStateBit) {
  const LONG records = QORBaseContainerInstances();
  std::vector<std::string> lines;
  void* previousContext = nullptr;
  // The old sink and its context are kept as a pair, because both are needed to put the logging
  // back at the end.
  const LogSink previous = SetLogSink(KeepLine, nullptr, &previousContext);
  g_logLines = &lines;
  const struct {
    DWORD flags;
    DWORD state;
    LONG allowed;
  } cases[] = {
      {0, 0, 1},
      {0, QORIBC_RENAVIGATION, 1},
      {WB_ALLOWSQOR, 0, 1},
      {WB_ALLOWSQOR, QORIBC_RENAVIGATION, 0},
      {WB_ALLOWSQOR, QORIBC_RENAVIGATION | QORIBC_READYFORCALLS, 0},
      {WB_ALLOWSQOR | WB_ALLOWSRENAVIGATION, QORIBC_RENAVIGATION, 1},
      {WB_ALLOWSRENAVIGATION, QORIBC_RENAVIGATION, 1},
      {WB_ALLOWSQOR, QORIBC_READYFORCALLS, 1},
  };
  for (const auto& c : cases) {
    // Without this, the line logged by an earlier refused row would still be there and make an
    // allowed row look refused.
    lines.clear();
    SharedHandle<QORBASECONTAINER> h = NewRecord(c.flags, c.state);
    EXPECT_EQ(QORIBCCheckRenavigation(h), c.allowed) << std::hex << c.flags << " " << c.state;
    const bool logged = !lines.empty() && lines.back().find("QORIBCCheckRenavigation: Renavigation inside container "
                                                            "not allowed.") != std::string::npos;
    EXPECT_EQ(logged, c.allowed == 0) << std::hex << c.flags << " " << c.state;
  }
  // An empty handle has no record to forbid anything, so the answer is 1.
  EXPECT_EQ(QORIBCCheckRenavigation(SharedHandle<QORBASECONTAINER>()), 1);
  g_logLines = nullptr;
  SetLogSink(previous, previousContext);
  // The check dropped its handle every time.
  EXPECT_EQ(QORBaseContainerInstances(), records);
}

// Two plain entries and three cookies, in the order the walk meets them, which the expected logs
// rely on. The cookie names cover a trailing slash, a trailing backslash and a name with no @,
// from which no host can be taken.
std::vector<Entry> BrowsedCache() {
  return {
      {"http://a.example/x.js"},
      {"http://b.example/y.css"},
      {"Cookie:user@a.example/", COOKIE_CACHE_ENTRY},
      {"Cookie:user@b.example/sub\\", COOKIE_CACHE_ENTRY},
      {"Cookie:noat", COOKIE_CACHE_ENTRY},
  };
}

// The first pattern applies to plain entries and the second to cookies; null and the empty string
// match everything, and a leading minus turns the match round. With flag 2 a cookie is expired
// through its http and https URLs instead of deleted, so its entry stays: in the second row 5
// entries less 2 plain ones leave 3, and the name without @ yields no URL.
TEST(ClearCookies, PatternsAndFlagsChooseWhatGoes) {
  const struct {
    const char* cache;
    const char* cookies;
    DWORD flags;
    std::vector<std::string> log;
    size_t left;
  } cases[] = {
      {"",
       "",
       0,
       {"delete:http://a.example/x.js", "delete:http://b.example/y.css", "delete:Cookie:user@a.example/",
        "delete:Cookie:user@b.example/sub\\", "delete:Cookie:noat"},
       0},
      {nullptr,
       nullptr,
       2,
       {"delete:http://a.example/x.js", "delete:http://b.example/y.css", "expire:http://a.example",
        "expire:https://a.example", "expire:http://b.example/sub", "expire:https://b.example/sub"},
       3},
      {"-*b.example*",
       "-*a.example*",
       0,
       {"delete:http://a.example/x.js", "delete:Cookie:user@b.example/sub\\", "delete:Cookie:noat"},
       2},
      {"*.css", "*b.example*", 2, {"delete:http://b.example/y.css", "expire:http://b.example/sub",
                                    "expire:https://b.example/sub"}, 4},
      {"*.none", "*.none", 0, {}, 5},
  };
  for (const auto& c : cases) {
    FakeUrlCache cache;
    cache.entries = BrowsedCache();
    EXPECT_EQ(ClearCookiesMatching(c.cache, c.cookies, c.flags, &cache), 1);
    EXPECT_EQ(cache.log, c.log) << (c.cache ? c.cache : "null") << " / " << (c.cookies ? c.cookies : "null");
    EXPECT_EQ(cache.entries.size(), c.left);
    // The walk is closed once even when no entry matched, as in the last row.
    EXPECT_EQ(cache.closes, 1);
  }
}

TEST(ClearCookies, AnEmptyCacheIsNeverClosed) {
  FakeUrlCache cache;
  EXPECT_EQ(ClearCookiesMatching("", "", 0, &cache), 1);
  // No first entry was found, so there is no open walk to close, and the call still answers 1.
  EXPECT_EQ(cache.closes, 0);
  EXPECT_TRUE(cache.log.empty());
}

TEST(ClearCookies, ALargerRecordIsReadAgainAtTheReportedSize) {
  FakeUrlCache cache;
  cache.entries = {{"http://a.example/big", NORMAL_CACHE_ENTRY, 10000}, {"http://a.example/small"}};
  ClearCookiesMatching("", "", 0, &cache);
  EXPECT_EQ(cache.log, (std::vector<std::string>{"delete:http://a.example/big", "delete:http://a.example/small"}));
  // The first ask at 4096 is too small for the 10000 byte record, so it is repeated at 10000. The
  // grown buffer is then kept for the small record and for the ask that finds the end.
  EXPECT_EQ(cache.sizesAsked, (std::vector<DWORD>{4096, 10000, 10000, 10000}));
}

// Both bad records stop the walk instead of being skipped, so the entry after them survives. The
// first reports one byte more than the bound; the second reports 100, no more than the buffer
// already offered, so asking again could go on forever.
TEST(ClearCookies, SizesBeyondTheBoundOrNotLargerEndTheWalk) {
  const struct {
    const char* name;
    Entry bad;
  } cases[] = {
      {"oversized", {"http://a.example/huge", NORMAL_CACHE_ENTRY, kQORMaxCacheEntrySize + 1}},
      {"short at any size", {"http://a.example/liar", NORMAL_CACHE_ENTRY, 100, Placement::kInside, true}},
  };
  for (const auto& c : cases) {
    FakeUrlCache cache;
    cache.entries = {{"http://a.example/first"}, c.bad, {"http://a.example/after"}};
    EXPECT_EQ(ClearCookiesMatching("", "", 0, &cache), 1) << c.name;
    EXPECT_EQ(cache.log, (std::vector<std::string>{"delete:http://a.example/first"})) << c.name;
    EXPECT_EQ(cache.closes, 1) << c.name;
    // A cap on the number of asks catches a retry loop that makes no progress.
    EXPECT_LE(cache.sizesAsked.size(), 3u) << c.name;
  }
  // A record at the bound is still read.
  FakeUrlCache cache;
  // The bound is inclusive: this size is read, while one byte more ended the walk above.
  cache.entries = {{"http://a.example/edge", NORMAL_CACHE_ENTRY, kQORMaxCacheEntrySize}};
  ClearCookiesMatching("", "", 0, &cache);
  EXPECT_EQ(cache.log, (std::vector<std::string>{"delete:http://a.example/edge"}));
}

// The first two names lie outside their record or lack a terminator, so they are not deleted
// although the pattern matches everything. Under flag 2 the 3000 character host and the empty host
// give no URL to expire, which leaves only ok.example, and all five entries stay.
TEST(ClearCookies, MalformedRecordsAreLeftAlone) {
  const std::string longHost = "Cookie:u@" + std::string(3000, 'h') + "/";
  FakeUrlCache cache;
  cache.entries = {
      {"http://a.example/out", NORMAL_CACHE_ENTRY, 0, Placement::kOutside},
      {"http://a.example/open", NORMAL_CACHE_ENTRY, 0, Placement::kUnterminated},
      {longHost, COOKIE_CACHE_ENTRY},
      {"Cookie:u@/", COOKIE_CACHE_ENTRY},
      {"Cookie:u@ok.example", COOKIE_CACHE_ENTRY},
  };
  ClearCookiesMatching("", "", 2, &cache);
  EXPECT_EQ(cache.log, (std::vector<std::string>{"expire:http://ok.example", "expire:https://ok.example"}));
  EXPECT_EQ(cache.entries.size(), 5u);
  // Deleting needs no host text: the long name goes without flag 2.
  cache.log.clear();
  // The pattern "-*" excludes every plain entry, so only cookies can appear in the log.
  ClearCookiesMatching("-*", "", 0, &cache);
  EXPECT_EQ(cache.log, (std::vector<std::string>{"delete:" + longHost, "delete:Cookie:u@/",
                                                 "delete:Cookie:u@ok.example"}));
}

// An interface that records its last release.
class Recorded final : public IUnknown {
 public:
  Recorded(std::vector<std::string>* log, std::string name, Recorded* face = nullptr,
           std::function<void()> atEnd = nullptr)
      : log_(log), name_(std::move(name)), face_(face), atEnd_(std::move(atEnd)) {}
  // IID_IDispatch is answered with a separate object, so the reference a caller gets by querying
  // is counted and logged apart from the one on the element itself.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    *out = nullptr;
    if (riid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(this);
    } else if (riid == IID_IDispatch && face_ != nullptr) {
      *out = static_cast<IUnknown*>(face_);
    } else {
      return E_NOINTERFACE;
    }
    // The reference goes to the object handed out, which may be face_ and not this one.
    static_cast<IUnknown*>(*out)->AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied because the object may be deleted before the return. The name is logged
    // and atEnd_ run first, while the members still exist.
    const ULONG n = --refs_;
    if (n == 0) {
      log_->push_back(name_);
      if (atEnd_) atEnd_();
      delete this;
    }
    return n;
  }

 private:
  // Private, so an instance can only end through Release and cannot be placed on the stack.
  ~Recorded() = default;
  std::vector<std::string>* log_;
  std::string name_;
  // Borrowed without a reference; the test must keep it alive for as long as it can be queried.
  Recorded* face_;
  std::function<void()> atEnd_;
  ULONG refs_ = 1;
};

TEST(DropSource, TeardownReleasesEachInterfaceOnceInOrder) {
  const LONG records = QORBaseContainerInstances();
  std::vector<std::string> log;
  // Stays at -1 if the element's last release never happens.
  LONG recordsAtElementEnd = -1;
  auto* queried = new Recorded(&log, "queried");
  auto* element = new Recorded(&log, "element", queried, [&] { recordsAtElementEnd = QORBaseContainerInstances(); });
  SharedHandle<QORBASECONTAINER> container = NewRecord(WB_ALLOWSQOR, 0);
  std::string text = "dragged text";
  auto* source = new CDropSource(container, element, IID_IDispatch, text.c_str());
  // Changing the caller's buffer shows that the source keeps its own copy of the text.
  text[0] = 'X';
  // The test gives up its own references here, so from now on the source alone keeps the
  // container, the element and the queried interface alive.
  container.Release();
  element->Release();
  queried->Release();
  EXPECT_TRUE(log.empty());
  EXPECT_STREQ(source->Text(), "dragged text");
  EXPECT_EQ(source->Queried(), queried);
  EXPECT_EQ(QORBaseContainerInstances(), records + 1);
  IUnknown* again = nullptr;
  ASSERT_EQ(source->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
  // The query raised the source's count from 1 to 2, so this release leaves the creator's
  // reference.
  EXPECT_EQ(again->Release(), 1u);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(source->Release(), 0u);
  EXPECT_EQ(log, (std::vector<std::string>{"queried", "element"}));
  // The container went last.
  EXPECT_EQ(recordsAtElementEnd, records + 1);
  EXPECT_EQ(QORBaseContainerInstances(), records);
}

// With no face the element answers E_NOINTERFACE, so the teardown has to cope with a null queried
// interface, null text and an empty container handle, and still release the element.
TEST(DropSource, AnElementWithoutTheInterfaceAndNoText) {
  std::vector<std::string> log;
  auto* element = new Recorded(&log, "element");
  auto* source = new CDropSource(SharedHandle<QORBASECONTAINER>(), element, IID_IDispatch, nullptr);
  element->Release();
  EXPECT_EQ(source->Queried(), nullptr);
  EXPECT_EQ(source->Text(), nullptr);
  source->Release();
  EXPECT_EQ(log, (std::vector<std::string>{"element"}));
}

}  // namespace browser_small_ops_test
}  // namespace
