// The browser group of window.external and the navigation it stands on:
// argument counts, cookies through the internet face's jar, the expiry of a
// URL's cookies, the cache members over a cache in memory, navigation (POST
// bytes, queued navigation from a worker, a container refusing to navigate
// again) and the travel log seen from another thread.
#include "htmlhost/browser/browser_group.h"
#include "htmlhost/browser/browser_small_ops.h"
#include "htmlhost/browser/navigation.h"
#include "htmlhost/renderer.h"

#include "testing/test_dir.h"
#include "tests/htmlhost/container_fixture.h"
#include "url_cache_fake.h"

#include <core/wbflags.h>
#include <plat/cookies.h>
#include <plat/errors.h>
#include <plat/testing/inet.h>
#include <plat/thread.h>

#include <atomic>
#include <thread>

namespace {
namespace browser_group_test {

// The walk of a cookie text: one expiry text per named cookie.
TEST(ExpireCookieWalkTest, OneExpiryPerName) {
  // The walk is given the bare host app.test, and the expected line carries it with a leading dot.
  // The value becomes 0 and the date lies in the past, so storing such a line drops the cookie.
  // The httponly mark is written for each name, whatever kind the cookie was.
  const std::string tail = "=0; expires=Wed,30-Oct-1974 00:00:00 GMT; path=/; domain=.app.test; httponly";
  struct Case {
    const char* text;
    std::vector<std::string> names;
  };
  // Longer than the 2048 characters that the last check allows for a name.
  const std::string longName(3000, 'n');
  // A name runs to the first '=' of its piece, so "a=x=y" gives a. Spaces inside a name are
  // dropped (" x y =1" gives xy), a piece with an empty name is skipped, a piece without '=' still
  // counts as a name, and a trailing ';' adds nothing.
  const Case cases[] = {
      {"a=1; b=2", {"a", "b"}},
      {"", {}},
      {"a=x=y; b=1", {"a", "b"}},
      {" x y =1;z=2", {"xy", "z"}},
      {"=nameless; c=3", {"c"}},
      {"last", {"last"}},
      {"a=1;", {"a"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> written;
    ExpireCookieWalk(c.text, "app.test", [&](const std::string& line) { written.push_back(line); });
    std::vector<std::string> expected;
    for (const std::string& n : c.names) expected.push_back(n + tail);
    EXPECT_EQ(written, expected) << c.text;
  }
  // A name of 3000 characters is cut to 2048 before the tail is added. The attributes therefore
  // arrive whole, and the rest of the name does not turn into a second line.
  std::vector<std::string> written;
  ExpireCookieWalk((longName + "=1").c_str(), "app.test", [&](const std::string& line) { written.push_back(line); });
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], std::string(2048, 'n') + tail);
}

// The jar of the internet face in a folder of the test's own.
class CookieJarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable names the folder before the jar is first touched, and TearDown clears the jar
    // before unsetting it. Both clears thus run while the variable still points to the test's own
    // folder.
    dir_ = qorhs::testing::TestDir() + "/inet";
    ::setenv("QORHS_INET_DIR", dir_.c_str(), 1);
    plat::testing::ClearCookieJar();
  }
  void TearDown() override {
    plat::testing::ClearCookieJar();
    ::unsetenv("QORHS_INET_DIR");
  }
  // Gives the cookie text for a URL, or "!" and the error code when the call fails. A host without
  // cookies answers "!259" (ERROR_NO_MORE_ITEMS), which keeps a failed read apart from an empty
  // text.
  static std::string Cookies(const char* url) {
    char data[4096] = "";
    DWORD size = sizeof data;
    // Without INTERNET_COOKIE_HTTPONLY the read would leave out HttpOnly cookies, and a check that
    // they are gone would pass even if they were still there.
    if (!InternetGetCookieExA(url, nullptr, data, &size, INTERNET_COOKIE_HTTPONLY, nullptr)) {
      return "!" + std::to_string(GetLastError());
    }
    return data;
  }
  std::string dir_;
};

TEST_F(CookieJarTest, ExpireDomainCookiesDropsDomainCookiesOfEveryKind) {
  const char* url = "http://app.example.test/page";
  // Both cookies name their domain, which is what the expiry lines address. One is plain and one
  // HttpOnly, so an expiry that misses either kind leaves something for the final read.
  ASSERT_EQ(InternetSetCookieExA(url, "plain", "1; domain=app.example.test; path=/", 0, 0), COOKIE_STATE_ACCEPT);
  ASSERT_EQ(InternetSetCookieExA(url, "hidden", "2; domain=app.example.test; path=/; httponly",
                                 INTERNET_COOKIE_HTTPONLY, 0),
            COOKIE_STATE_ACCEPT);
  // The control: a cookie of an unrelated host that has to outlive the expiry.
  ASSERT_EQ(InternetSetCookieExA("http://other.test/", "kept", "3; path=/", 0, 0), COOKIE_STATE_ACCEPT);
  ASSERT_EQ(Cookies(url), "plain=1; hidden=2");
  EXPECT_EQ(ExpireDomainCookies(url), TRUE);
  // Both are gone (not rewritten with the value 0), the other host's stays.
  EXPECT_EQ(Cookies(url), "!259");
  EXPECT_EQ(Cookies("http://other.test/"), "kept=3");
}

TEST_F(CookieJarTest, ExpireDomainCookiesWithoutCookiesOrUrl) {
  // Having nothing to expire counts as success. FALSE is kept for a URL that cannot be used,
  // whether malformed or null.
  EXPECT_EQ(ExpireDomainCookies("http://empty.example.test/"), TRUE);
  EXPECT_EQ(ExpireDomainCookies("not a url"), FALSE);
  EXPECT_EQ(ExpireDomainCookies(nullptr), FALSE);
}

// A browsed cache in memory: two files and two cookie entries.
std::vector<url_cache_fake::Entry> BrowsedCache() {
  // Files and cookies alternate, so a walk that stops at the first entry of the wrong kind would
  // miss the later ones. The expected logs below follow this order.
  return {
      {"http://a.example/x.js"},
      {"Cookie:user@a.example/", COOKIE_CACHE_ENTRY},
      {"http://b.example/y.css"},
      {"Cookie:user@b.example/", COOKIE_CACHE_ENTRY},
  };
}

TEST(CacheMembers, EachTouchesOnlyItsOwnKindOfEntry) {
  const struct {
    DISPID id;
    const char* pattern;
    std::vector<std::string> log;
  } cases[] = {
      {DISPID_QORHS_WBDELETECOOKIE, "", {"delete:Cookie:user@a.example/", "delete:Cookie:user@b.example/"}},
      {DISPID_QORHS_WBDELETECOOKIE, "*@b.example*", {"delete:Cookie:user@b.example/"}},
      {DISPID_QORHS_WBEXPIRECOOKIE,
       "",
       {"expire:http://a.example", "expire:https://a.example", "expire:http://b.example",
        "expire:https://b.example"}},
      {DISPID_QORHS_WBEXPIRECOOKIE, "-*@b.example*", {"expire:http://a.example", "expire:https://a.example"}},
      {DISPID_QORHS_WBCLEARCACHE, "", {"delete:http://a.example/x.js", "delete:http://b.example/y.css"}},
      {DISPID_QORHS_WBCLEARCACHE, "*.css", {"delete:http://b.example/y.css"}},
      {DISPID_QORHS_WBCLEARCACHE, "*.none", {}},
  };
  for (const auto& c : cases) {
    // A new cache for each case, so that the log holds the work of one call and the entries start
    // out complete.
    url_cache_fake::FakeUrlCache cache;
    cache.entries = BrowsedCache();
    // The answer is 0 even for "*.none": a pattern that matches nothing is not a failure.
    EXPECT_EQ(QORWBClearCacheEntries(c.id, c.pattern, &cache), 0) << c.id << " " << c.pattern;
    EXPECT_EQ(cache.log, c.log) << c.id << " " << c.pattern;
  }
}

// The cache in memory, refusing to delete one entry.
class RefusingCache final : public QORUrlCacheWalk {
 public:
  url_cache_fake::FakeUrlCache inner;
  std::string refused;
  std::vector<std::string> log;  // every deletion asked for
  HANDLE FindFirst(INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) override { return inner.FindFirst(info, size); }
  BOOL FindNext(HANDLE find, INTERNET_CACHE_ENTRY_INFOA* info, DWORD* size) override {
    return inner.FindNext(find, info, size);
  }
  void FindClose(HANDLE find) override { inner.FindClose(find); }
  BOOL DeleteEntry(const char* url) override {
    // Logged before the refusal is decided, so the log shows what was attempted, not what
    // succeeded. That is how the tests see that the walk went on past the failure.
    log.push_back(url);
    if (url == refused) {
      // The error is set as a failing Win32 call would set it, so the walk meets an ordinary
      // failed deletion.
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return inner.DeleteEntry(url);
  }
  void ExpireCookies(const char* url) override { inner.ExpireCookies(url); }
};

TEST(CacheMembers, AFailedDeletionIsReportedAndTheWalkGoesOn) {
  // One failed deletion turns the answer into 2, yet both entries of the kind are still asked for.
  // The last two rows refuse a cookie entry that the member does not try to delete, either because
  // it handles files or because it expires instead of deleting, so they answer 0.
  const struct {
    DISPID id;
    const char* refused;
    std::vector<std::string> asked;
    LONG code;
  } cases[] = {
      {DISPID_QORHS_WBDELETECOOKIE,
       "Cookie:user@a.example/",
       {"Cookie:user@a.example/", "Cookie:user@b.example/"},
       2},
      {DISPID_QORHS_WBCLEARCACHE, "http://a.example/x.js", {"http://a.example/x.js", "http://b.example/y.css"}, 2},
      // A refusal of the other kind's entry is never met.
      {DISPID_QORHS_WBCLEARCACHE, "Cookie:user@a.example/", {"http://a.example/x.js", "http://b.example/y.css"}, 0},
      {DISPID_QORHS_WBEXPIRECOOKIE, "Cookie:user@a.example/", {}, 0},
  };
  for (const auto& c : cases) {
    RefusingCache cache;
    cache.inner.entries = BrowsedCache();
    cache.refused = c.refused;
    EXPECT_EQ(QORWBClearCacheEntries(c.id, "", &cache), c.code) << c.id << " " << c.refused;
    EXPECT_EQ(cache.log, c.asked) << c.id << " " << c.refused;
    // The enumeration handle is closed exactly once, after a failed deletion as well.
    EXPECT_EQ(cache.inner.closes, 1) << c.id;
  }
}

// The container's control with its navigation recorded instead of run; the
// rest of its face goes to the control.
class RecordingBrowser final : public IWebBrowser2 {
 public:
  // The three interfaces that lead to navigation are answered by the recorder itself, so a caller
  // that asks again for IDispatch or IWebBrowser2 does not slip past the recording. Other
  // interfaces come from the control, or fail with E_NOINTERFACE while none is set.
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IWebBrowser2) {
      return real != nullptr ? real->QueryInterface(riid, out) : E_NOINTERFACE;
    }
    *out = static_cast<IWebBrowser2*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives in the test fixture
  HRESULT GetTypeInfoCount(UINT* n) override { return real->GetTypeInfoCount(n); }
  HRESULT GetTypeInfo(UINT i, LCID l, ITypeInfo** t) override { return real->GetTypeInfo(i, l, t); }
  HRESULT GetIDsOfNames(REFIID r, LPOLESTR* n, UINT c, LCID l, DISPID* d) override {
    return real->GetIDsOfNames(r, n, c, l, d);
  }
  HRESULT Invoke(DISPID d, REFIID r, LCID l, WORD f, DISPPARAMS* p, VARIANT* v, EXCEPINFO* e, UINT* a) override {
    return real->Invoke(d, r, l, f, p, v, e, a);
  }
  // Counts the call and then fails, so the page stays where it is. Script sees 2 for this failure
  // just as for a refusal by the container, which is why the tests compare travels and not only
  // the answer.
  HRESULT GoBack() override {
    ++travels;
    return E_FAIL;
  }
  HRESULT GoForward() override {
    ++travels;
    return E_FAIL;
  }
  // Refresh and stop succeed without reaching the control, so the loaded page and its script stay
  // alive for the next Eval.
  HRESULT Refresh2(VARIANT*) override { return S_OK; }
  HRESULT Stop() override { return S_OK; }
  HRESULT get_Application(IDispatch** a) override { return real->get_Application(a); }
  HRESULT get_Document(IDispatch** d) override { return real->get_Document(d); }
  HRESULT get_LocationName(BSTR* n) override { return real->get_LocationName(n); }
  // A test can put a URL of its own here without loading it. As with any BSTR handed out, the
  // caller frees the copy.
  HRESULT get_LocationURL(BSTR* u) override {
    if (location.empty()) return real->get_LocationURL(u);
    *u = SysAllocString(location.c_str());
    return S_OK;
  }
  HRESULT get_Busy(VARIANT_BOOL* b) override { return real->get_Busy(b); }
  HRESULT get_ReadyState(READYSTATE* r) override { return real->get_ReadyState(r); }
  // Records the shape of the arguments and reports success without navigating. A null pointer is
  // noted as VT_ERROR, so it can be told from an argument that was passed but left VT_EMPTY.
  HRESULT Navigate2(VARIANT* url, VARIANT* flags, VARIANT* frame, VARIANT* post, VARIANT* headers) override {
    ++navigations;
    thread = GetCurrentThreadId();
    this->url = url != nullptr && url->vt == VT_BSTR ? Narrow(url->bstrVal) : "<none>";
    flagsType = flags != nullptr ? flags->vt : VARTYPE(VT_ERROR);
    frameType = frame != nullptr ? frame->vt : VARTYPE(VT_ERROR);
    headersType = headers != nullptr ? headers->vt : VARTYPE(VT_ERROR);
    postType = post != nullptr ? post->vt : VARTYPE(VT_ERROR);
    // Cleared first, so a navigation without POST data does not show the bytes of the one before.
    postBytes.clear();
    if (post != nullptr && post->vt == (VT_ARRAY | VT_UI1) && post->parray != nullptr) {
      // These starting bounds give a length of 0 if the bounds cannot be read. The upper bound is
      // inclusive, hence the + 1: bounds 0 and 6 mean seven bytes.
      LONG low = 0;
      LONG high = -1;
      SafeArrayGetLBound(post->parray, 1, &low);
      SafeArrayGetUBound(post->parray, 1, &high);
      void* data = nullptr;
      // The pointer is valid only until SafeArrayUnaccessData, so the bytes are copied in between.
      if (SUCCEEDED(SafeArrayAccessData(post->parray, &data))) {
        postBytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(high - low + 1));
        SafeArrayUnaccessData(post->parray);
      }
    }
    return S_OK;
  }
  HRESULT ExecWB(OLECMDID c, OLECMDEXECOPT o, VARIANT* i, VARIANT* r) override { return real->ExecWB(c, o, i, r); }
  HRESULT get_RegisterAsBrowser(VARIANT_BOOL* v) override { return real->get_RegisterAsBrowser(v); }
  HRESULT put_RegisterAsBrowser(VARIANT_BOOL v) override { return real->put_RegisterAsBrowser(v); }
  HRESULT get_RegisterAsDropTarget(VARIANT_BOOL* v) override { return real->get_RegisterAsDropTarget(v); }
  HRESULT put_RegisterAsDropTarget(VARIANT_BOOL v) override { return real->put_RegisterAsDropTarget(v); }
  HRESULT put_ToolBar(int v) override { return real->put_ToolBar(v); }
  HRESULT put_MenuBar(VARIANT_BOOL v) override { return real->put_MenuBar(v); }
  HRESULT put_StatusBar(VARIANT_BOOL v) override { return real->put_StatusBar(v); }
  HRESULT put_AddressBar(VARIANT_BOOL v) override { return real->put_AddressBar(v); }
  HRESULT put_Resizable(VARIANT_BOOL v) override { return real->put_Resizable(v); }
  HRESULT put_Visible(VARIANT_BOOL v) override { return real->put_Visible(v); }

  IWebBrowser2* real = nullptr;  // the container's control (one reference)
  std::u16string location;       // answered instead of the control's when set
  std::atomic<int> travels{0};

  // The worker test reads this count before it pumps the queue. The plain fields below are read
  // only after the navigation they describe.
  std::atomic<int> navigations{0};
  DWORD thread = 0;
  std::string url;
  VARTYPE flagsType = VT_EMPTY;
  VARTYPE frameType = VT_EMPTY;
  VARTYPE headersType = VT_EMPTY;
  VARTYPE postType = VT_EMPTY;
  std::string postBytes;

 private:
  // Starts with the fixture's own reference. Release only counts down, so reaching zero destroys
  // nothing.
  std::atomic<ULONG> refs_{1};
};

class BrowserGroupTest : public BrowserContainerTest {
 protected:
  // The container's renderer hands out the recording browser instead of the
  // control until the end of the test.
  void UseRecordingBrowser(HWND w) {
    // Swaps the browser in steps that TearDown can undo from any point: the old cookie is kept in
    // original_, the control in fake_.real, and fakeCookie_ becomes nonzero just before the swap.
    // The ASSERTs leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    container_ = GetWindowContainer(w);
    ASSERT_TRUE(container_.HasObject());
    ASSERT_NE(container_->renderer, nullptr);
    original_ = container_->renderer->BrowserCookie();
    ASSERT_NE(original_, 0u);
    // The reference taken here is released right after the query. The one that QueryInterface adds
    // stays in fake_.real until TearDown.
    IUnknown* control = GITGetUnknown(original_);
    ASSERT_NE(control, nullptr);
    ASSERT_EQ(control->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&fake_.real)), S_OK);
    control->Release();
    fakeCookie_ = GITRegisterInterface(static_cast<IWebBrowser2*>(&fake_));
    ASSERT_NE(fakeCookie_, 0u);
    // The pointer and its cookie are replaced together, so the renderer names the same object by
    // either way.
    container_->renderer->SetBrowser(static_cast<IWebBrowser2*>(&fake_), fakeCookie_);
  }
  void TearDown() override {
    // A nonzero cookie tells that the swap took place. The control is put back before the
    // recorder's cookie is revoked, so the renderer does not hold a cookie that no longer
    // resolves.
    if (fakeCookie_ != 0) {
      IUnknown* control = GITGetUnknown(original_);
      container_->renderer->SetBrowser(control, original_);
      if (control != nullptr) control->Release();
      RevokeGITCookie(fakeCookie_);
    }
    // Released apart from the block above, because setup can stop after the query and before the
    // registration.
    if (fake_.real != nullptr) fake_.real->Release();
    // The container handle is let go before the base fixture tears down, so this test does not
    // keep the container alive past it.
    container_ = SharedHandle<QORBASECONTAINER>();
    BrowserContainerTest::TearDown();
  }

  RecordingBrowser fake_;
  SharedHandle<QORBASECONTAINER> container_;
  DWORD original_ = 0;
  DWORD fakeCookie_ = 0;
};

const char kPage[] = "<html><body><p>browser</p></body></html>";

TEST_F(BrowserGroupTest, ArgumentCountsAndEmptyResults) {
  const std::string inet = qorhs::testing::TestDir() + "/inet";
  ::setenv("QORHS_INET_DIR", inet.c_str(), 1);
  plat::testing::ClearCookieJar();
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  // Script sees the HRESULT as a signed number: 0x8002000E reads as -2147352562. The cast to LONG
  // yields the same text.
  const std::string bad = std::to_string(static_cast<LONG>(DISP_E_BADPARAMCOUNT));
  // Seven arguments, one more than the longest call used in these tests. Had the call gone
  // through, the script would answer 'ran' in place of the error number.
  EXPECT_EQ(Eval(w, u"try { external.QORWBNavigateToURL('a', 'b', 'c', 'd', null, 0, 7); 'ran' } "
                    u"catch (e) { String(e.number) }"),
            bad);
  EXPECT_EQ(Eval(w, u"try { external.QORWBRefresh(0, null, 3); 'ran' } catch (e) { String(e.number) }"), bad);
  EXPECT_EQ(Eval(w, u"try { external.QORWBSetCookie('http://a.test/', 'x'); 'ran' } catch (e) { String(e.number) }"),
            bad);
  // Too few arguments and too many both fail: two calls pass none and one passes two, where a
  // single pattern is expected.
  for (const char16_t* call : {u"QORWBDeleteCookie()", u"QORWBExpireCookie('a', 'b')", u"QORWBClearCache()"}) {
    const std::u16string code = u"try { external." + std::u16string(call) + u"; 'ran' } catch (e) { String(e.number) }";
    EXPECT_EQ(Eval(w, code.c_str()), bad);
  }
  // The cache members answer from script: the test's own cache is empty.
  for (const char16_t* call : {u"QORWBDeleteCookie('*')", u"QORWBExpireCookie('')", u"QORWBClearCache('*.js')"}) {
    EXPECT_EQ(Eval(w, (u"String(external." + std::u16string(call) + u")").c_str()), "0");
  }
  EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateToURL(''))"), "2");
  // The answer is an array whose first element is the code. Without a cookie there is no second
  // element, so the joined text is just "2".
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORWBGetCookie('http://none.example.test/', '')).toArray().join('|')"),
            "2");
  // No entries ahead of the page on show.
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORWBGetHistoryList(0x20)).toArray().join('|')"), "701");
  // Here 1 means success, unlike the members above that answer 0 for it.
  EXPECT_EQ(Eval(w, u"String(external.QORWBEndSessions())"), "1");
  plat::testing::ClearCookieJar();
  ::unsetenv("QORHS_INET_DIR");
}

TEST_F(BrowserGroupTest, LoggedUrlsLoseQueryAndFragment) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  // Earlier lines are dropped, so the searches below see only what these two events write.
  lines_.clear();
  // The event is raised directly, so no request is made. The first URL has a query and a fragment,
  // the second only a fragment, so cutting at '?' alone would not be enough.
  c->events->OnNavigateError(u"http://h.test/p?token=secret#part");
  c->events->OnNavigateError(u"http://h.test/q#only");
  const std::string logged = LinesWith("cannot load");
  // The closing quote right after the path shows that nothing of the query was left behind it.
  EXPECT_NE(logged.find("\"http://h.test/p\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"http://h.test/q\""), std::string::npos) << logged;
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  // The refresh lines too.
  lines_.clear();
  // The recorder lets the test choose the URL on show, and its Refresh2 does not reload the page.
  ASSERT_NO_FATAL_FAILURE(UseRecordingBrowser(w));
  fake_.location = u"http://h.test/r?token=secret#part";
  VARIANT level = Int(1);
  DISPPARAMS params{&level, nullptr, 1, 0};
  VARIANT result;
  VariantInit(&result);
  // Invoked directly instead of from script, so the type of the result can be checked as well as
  // its value.
  EXPECT_EQ(QORWBInvoke(c->external, DISPID_QORHS_WBREFRESH, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
            S_OK);
  // From here on the control's own URL is answered again.
  fake_.location.clear();
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 0);
  const std::string refresh = LinesWith("-REFRESH:");
  // The text " - IBC:" follows the path at once, so a leftover query would break the match. The
  // refresh writes one line on entry and one on leaving, and both have to be cut.
  EXPECT_NE(refresh.find("[ENTER] - http://h.test/r - IBC:"), std::string::npos) << refresh;
  EXPECT_NE(refresh.find("[LEAVE] - http://h.test/r - IBC:"), std::string::npos) << refresh;
  EXPECT_EQ(refresh.find("secret"), std::string::npos) << refresh;
}

TEST_F(BrowserGroupTest, CookiesSetAndReadBack) {
  const std::string inet = qorhs::testing::TestDir() + "/inet";
  ::setenv("QORHS_INET_DIR", inet.c_str(), 1);
  plat::testing::ClearCookieJar();
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Eval(w, u"String(external.QORWBSetCookie('http://shop.example.test/', 'cart', '7; path=/'))"), "0");
  // An HttpOnly cookie can be set from here, and the unfiltered read below returns it as well.
  EXPECT_EQ(Eval(w, u"String(external.QORWBSetCookie('http://shop.example.test/', 'h', '1; httponly'))"), "0");
  EXPECT_EQ(Eval(w, u"String(external.QORWBSetCookie('not a url', 'x', '1'))"), "2");
  // An empty name asks for all cookies of the URL, a given name for that one alone. The code comes
  // first in the array, then the text.
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORWBGetCookie('http://shop.example.test/', '')).toArray().join('|')"),
            "0|cart=7; h=1");
  EXPECT_EQ(
      Eval(w, u"new VBArray(external.QORWBGetCookie('http://shop.example.test/', 'cart')).toArray().join('|')"),
      "0|cart=7");
  // A session ends: session cookies go.
  EXPECT_EQ(Eval(w, u"String(external.QORWBEndSessions())"), "1");
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORWBGetCookie('http://shop.example.test/', '')).toArray().join('|')"),
            "2");
  plat::testing::ClearCookieJar();
  ::unsetenv("QORHS_INET_DIR");
}

TEST_F(BrowserGroupTest, CacheMembersKeepCookiesAndFilesApartInTheJar) {
  const std::string inet = qorhs::testing::TestDir() + "/inet";
  ::setenv("QORHS_INET_DIR", inet.c_str(), 1);
  plat::testing::ClearCookieJar();
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  // The far expiry date makes these persistent cookies, and two hosts are needed to show that a
  // pattern spares the one it does not name.
  for (const char16_t* host : {u"shop.example.test", u"news.example.test"}) {
    const std::u16string set = u"String(external.QORWBSetCookie('http://" + std::u16string(host) +
                               u"/', 'k', '1; path=/; expires=Fri, 01-Jan-2100 00:00:00 GMT'))";
    ASSERT_EQ(Eval(w, set.c_str()), "0");
  }
  const char16_t* shop = u"new VBArray(external.QORWBGetCookie('http://shop.example.test/', '')).toArray().join('|')";
  const char16_t* news = u"new VBArray(external.QORWBGetCookie('http://news.example.test/', '')).toArray().join('|')";
  // Clearing the cache leaves the cookies.
  EXPECT_EQ(Eval(w, u"String(external.QORWBClearCache(''))"), "0");
  EXPECT_EQ(Eval(w, shop), "0|k=1");
  EXPECT_EQ(Eval(w, news), "0|k=1");
  // The pattern is matched against the name of the cookie's entry, which has the host after '@'.
  // Only the shop's cookie goes.
  EXPECT_EQ(Eval(w, u"String(external.QORWBExpireCookie('*@shop.example.test*'))"), "0");
  EXPECT_EQ(Eval(w, shop), "2");
  EXPECT_EQ(Eval(w, news), "0|k=1");
  // An empty pattern takes what is left, here the cookie of the news host.
  EXPECT_EQ(Eval(w, u"String(external.QORWBDeleteCookie(''))"), "0");
  EXPECT_EQ(Eval(w, news), "2");
  plat::testing::ClearCookieJar();
  ::unsetenv("QORHS_INET_DIR");
}

TEST_F(BrowserGroupTest, NavigationArgumentsReachTheBrowser) {
  // A loaded "qor:" container navigates again only with WB_ALLOWSRENAVIGATION.
  HWND w = Open(kPage, kQor | WB_ALLOWSRENAVIGATION);
  ASSERT_NE(w, nullptr);
  ASSERT_NO_FATAL_FAILURE(UseRecordingBrowser(w));
  // An empty URL does nothing.
  EXPECT_EQ(QORIBCNavigate(0, "", "", "", "", container_, container_), 0);
  EXPECT_EQ(fake_.navigations.load(), 0);
  // Seven POST characters are seven bytes; the caller's flags stay out.
  EXPECT_EQ(QORIBCNavigate(0x12, "", "http://a.test/form", "X-A: 1\r\n", "a=1&b=2", container_, container_), S_OK);
  EXPECT_EQ(fake_.navigations.load(), 1);
  EXPECT_EQ(fake_.url, "http://a.test/form");
  EXPECT_EQ(fake_.postType, VT_ARRAY | VT_UI1);
  EXPECT_EQ(fake_.postBytes, "a=1&b=2");
  EXPECT_EQ(fake_.flagsType, VT_UI4);
  // An empty target frame still arrives as an argument, with type VT_EMPTY. A missing one would
  // have been recorded as VT_ERROR.
  EXPECT_EQ(fake_.frameType, VT_EMPTY);
  EXPECT_EQ(fake_.headersType, VT_BSTR);
  // From script: URL, target frame, headers, POST data, container, flags.
  EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateToURL('http://a.test/s', 'main', '', 'xyz', null, 0))"), "0");
  EXPECT_EQ(fake_.navigations.load(), 2);
  EXPECT_EQ(fake_.url, "http://a.test/s");
  // The reverse of the call before: now the frame is given and the headers are empty, so the two
  // types swap.
  EXPECT_EQ(fake_.frameType, VT_BSTR);
  EXPECT_EQ(fake_.headersType, VT_EMPTY);
  EXPECT_EQ(fake_.postBytes, "xyz");
  // The recorder fails the travel, hence the 2. The counter below proves that the call did reach
  // it.
  EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateBack())"), "2");
  EXPECT_EQ(fake_.travels.load(), 1);
  EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateStop())"), "0");
}

TEST_F(BrowserGroupTest, ARefusingContainerIsNeitherNavigatedNorTravelled) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  ASSERT_NO_FATAL_FAILURE(UseRecordingBrowser(w));
  // The cases overwrite both fields directly, so the values from opening are kept for the end of
  // the test.
  const DWORD flags = container_->flags;
  const DWORD state = container_->state.load();
  // A refusal needs both conditions: the state has QORIBC_RENAVIGATION and the flags lack
  // WB_ALLOWSRENAVIGATION. The second row adds the flag and the third clears the state, and either
  // is enough to let the calls through: one back and one forward make 2 travels, plus 1
  // navigation.
  const struct {
    DWORD flags;
    DWORD state;
    const char* stop;      // what QORWBNavigateStop answers
    const char* navigate;  // what QORWBNavigateToURL answers
    int travels;           // back and forward calls that reached the browser
    int navigations;       // navigations that reached it
  } cases[] = {
      {WB_ALLOWSQOR, QORIBC_RENAVIGATION, "2", "2", 0, 0},
      {WB_ALLOWSQOR | WB_ALLOWSRENAVIGATION, QORIBC_RENAVIGATION, "0", "0", 2, 1},
      {WB_ALLOWSQOR, 0, "0", "0", 2, 1},
  };
  for (const auto& c : cases) {
    // Only the bits under test are replaced. The others stay as the container got them when it was
    // opened.
    container_->flags = (flags & ~(WB_ALLOWSQOR | WB_ALLOWSRENAVIGATION)) | c.flags;
    container_->state = (state & ~QORIBC_RENAVIGATION) | c.state;
    // The counters run on through all the cases, so each case compares the difference from here.
    const int travels = fake_.travels.load();
    const int navigations = fake_.navigations.load();
    EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateStop())"), c.stop) << std::hex << c.flags << " " << c.state;
    EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateToURL('http://a.test/again'))"), c.navigate)
        << std::hex << c.flags << " " << c.state;
    // The recording browser fails back and forward: only whether they were
    // called tells.
    EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateBack())"), "2");
    EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateForward())"), "2");
    EXPECT_EQ(fake_.travels.load() - travels, c.travels) << std::hex << c.flags << " " << c.state;
    EXPECT_EQ(fake_.navigations.load() - navigations, c.navigations) << std::hex << c.flags << " " << c.state;
  }
  container_->flags = flags;
  container_->state = state;
}

TEST_F(BrowserGroupTest, QueuedNavigationFromAWorkerRunsOnTheContainerThread) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  ASSERT_NO_FATAL_FAILURE(UseRecordingBrowser(w));
  // Starts at a value that the call is not expected to give, so the later 0 must come from the
  // worker. It is read only after the join.
  LONG answer = -1;
  std::thread worker([&] {
    answer = QORIBCNavigate(WB_ASYNC, "", "http://a.test/later", "", "", container_, container_);
  });
  // The join comes before any pumping. If the call waited for the container's thread, which is
  // this one, the two would block each other here; that it returns shows the navigation was only
  // queued.
  worker.join();
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(fake_.navigations.load(), 0);  // queued, not run on the worker
  Pump();
  EXPECT_EQ(fake_.navigations.load(), 1);
  // The recorder noted the thread it was called on: the one that pumps, not the worker.
  EXPECT_EQ(fake_.thread, GetCurrentThreadId());
  EXPECT_EQ(fake_.url, "http://a.test/later");
}

TEST_F(BrowserGroupTest, TravelLogFromAnotherThreadIsServedByTheContainer) {
  HWND w = Open(kPage);
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  std::atomic<bool> done{false};
  LONG count = 0;
  LONG listed = -1;
  // Both calls wait for the container's thread to answer, so this thread must not join before it
  // has pumped. The results are plain variables, read only after the join.
  std::thread worker([&] {
    std::vector<std::u16string> lines;
    count = ContainerTravelLog(QORTL_COUNT, 0, u"", u"", nullptr, TLEF_ABSOLUTE, c);
    listed = ContainerTravelLog(QORTL_ENUMERATE, 0, u"", u"", &lines, TLEF_ABSOLUTE, c);
    // Set before the message is posted. The other way round, the loop could wake, still see false
    // and wait in GetMessageA for a message that does not come.
    done = true;
    PostMessageA(w, WM_NULL, 0, 0);  // wakes the pump below
  });
  // The container's thread serves the sent requests while it pumps.
  while (!done) {
    MSG m;
    // GetMessageA also serves messages sent from other threads while it waits, which is how the
    // worker's requests get answered. The test > 0 leaves out WM_QUIT and errors.
    if (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  }
  worker.join();
  // The same question asked on the container's own thread gives the value to compare with. Listing
  // answers 1 when there are entries and 0 when there are none.
  LONG here = ContainerTravelLog(QORTL_COUNT, 0, u"", u"", nullptr, TLEF_ABSOLUTE, c);
  EXPECT_EQ(count, here);
  EXPECT_EQ(listed, here > 0 ? 1 : 0);
}

}  // namespace browser_group_test
}  // namespace

namespace {
namespace browser_group_history_test {

// The history of a container as page script lists it: "code|title@file|...".
const char16_t kListHistory[] =
    u"var a = new VBArray(external.QORWBGetHistoryList(0x31)).toArray(); var out = [a[0]];"
    u"for (var i = 1; i < a.length; i++) { var e = new VBArray(a[i]).toArray();"
    u"  out.push(e[0] + '@' + e[1].replace(/^.*[\\\\\\/]/, '')); }"
    u"out.join('|')";

class BrowserHistoryTest : public BrowserContainerTest {
 protected:
  // Page script navigates its own container to another page of the folder.
  void Go(HWND w, const std::string& file) {
    // The base fixture's folder is also where the test's pages are looked for, so a file must have
    // been written there before it is named here.
    const std::string path = dir_ + "/" + file;
    const std::u16string call = u"String(external.QORWBNavigateToURL('" + Wide(path) + u"'))";
    ASSERT_EQ(Eval(w, call.c_str()), "0");
    // The script call only starts the navigation. Pumping lets it finish, so that the next Eval
    // runs in the new page.
    Pump();
  }
};

TEST_F(BrowserHistoryTest, BackAndForwardAfterTwoNavigations) {
  // Written before the container opens, since the navigations below need the files to exist.
  WritePage("<html><head><title>Two</title></head><body></body></html>", "two.html");
  WritePage("<html><head><title>Three</title></head><body></body></html>", "three.html");
  // The page navigates its own container, which a loaded container refuses without
  // WB_ALLOWSRENAVIGATION.
  HWND w = Open("<html><head><title>One</title></head><body></body></html>", kQor | WB_ALLOWSRENAVIGATION);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Eval(w, kListHistory), "0|One@page.html");
  ASSERT_NO_FATAL_FAILURE(Go(w, "two.html"));
  ASSERT_NO_FATAL_FAILURE(Go(w, "three.html"));
  EXPECT_EQ(Eval(w, u"document.title"), "Three");
  EXPECT_EQ(Eval(w, kListHistory), "0|One@page.html|Two@two.html|Three@three.html");
  // Standing on the third page, 0x10 counts the two entries behind it.
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORWBGetCountFromHistoryList(0x10)).toArray().join('|')"), "0|2");
  // Forward from the newest page fails; back twice reaches the first page.
  EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateForward())"), "2");
  EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateBack())"), "0");
  Pump();
  EXPECT_EQ(Eval(w, u"document.title"), "Two");
  EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateBack())"), "0");
  Pump();
  EXPECT_EQ(Eval(w, u"document.title"), "One");
  // Going back from the first page fails and leaves the position alone, as the counts below
  // confirm.
  EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateBack())"), "2");
  // Travelling keeps the entries; forward returns.
  EXPECT_EQ(Eval(w, kListHistory), "0|One@page.html|Two@two.html|Three@three.html");
  // Standing on the first page, 0x20 counts the two entries ahead.
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORWBGetCountFromHistoryList(0x20)).toArray().join('|')"), "0|2");
  EXPECT_EQ(Eval(w, u"String(external.QORWBNavigateForward())"), "0");
  Pump();
  EXPECT_EQ(Eval(w, u"document.title"), "Two");
  // A new navigation from the middle drops the entries ahead.
  ASSERT_NO_FATAL_FAILURE(Go(w, "three.html"));
  // From Two, the old Three ahead is dropped and a new one takes its place, so the list reads as
  // before. If it had been kept, there would be four entries.
  EXPECT_EQ(Eval(w, kListHistory), "0|One@page.html|Two@two.html|Three@three.html");
  ASSERT_NO_FATAL_FAILURE(Go(w, "page.html"));
  // Opening the first page again adds an entry and does not merge with the old one: One, Two,
  // Three, One make 4.
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORWBGetCountFromHistoryList(0x31)).toArray().join('|')"), "0|4");
}

TEST_F(BrowserHistoryTest, EntriesAddedAndRemoved) {
  HWND w = Open("<html><head><title>One</title></head><body></body></html>");
  ASSERT_NE(w, nullptr);
  // In front of the current entry (position 0), then behind it.
  EXPECT_EQ(Eval(w, u"String(external.QORWBAddToHistoryList(0, 'Before', 'http://a.test/before.html', 0))"), "0");
  // The last argument picks the side of the entry at the given offset: 0 puts the new one in
  // front, 1 behind.
  EXPECT_EQ(Eval(w, u"String(external.QORWBAddToHistoryList(0, 'After', 'http://a.test/after.html', 1))"), "0");
  EXPECT_EQ(Eval(w, kListHistory), "0|Before@before.html|One@page.html|After@after.html");
  // No entry at that offset: nothing is made.
  EXPECT_EQ(Eval(w, u"String(external.QORWBAddToHistoryList(5, 'X', 'http://a.test/x.html', 1))"), "2");
  // Offset -1 is the entry just behind the current one, here Before. Once it is gone the same call
  // finds nothing and answers 2.
  EXPECT_EQ(Eval(w, u"String(external.QORWBRemoveFromHistoryList(-1, 0))"), "0");
  EXPECT_EQ(Eval(w, kListHistory), "0|One@page.html|After@after.html");
  EXPECT_EQ(Eval(w, u"String(external.QORWBRemoveFromHistoryList(-1, 0))"), "2");
  // The container named first.
  EXPECT_EQ(Eval(w, u"new VBArray(external.QORWBGetCountFromHistoryList(null, 0x31)).toArray().join('|')"), "0|2");
  // One argument is too few, as the calls above pass an offset and a second number.
  EXPECT_EQ(Eval(w, u"try { external.QORWBRemoveFromHistoryList(1); 'ran' } catch (e) { String(e.number) }"),
            std::to_string(static_cast<LONG>(DISP_E_BADPARAMCOUNT)));
}

}  // namespace browser_group_history_test
}  // namespace
