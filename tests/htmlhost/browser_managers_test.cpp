// The renderer site's service objects: popups follow the container's popup
// blocker, the browser's own downloads are refused, the focus follows the
// application's activity, credentials split at the last backslash, and
// page script answers a server's request for credentials.
#include "htmlhost/browser_managers.h"

#include "htmlhost/renderer.h"

#include "container_fixture.h"

#include <plat/heap.h>
#include <plat/urlmon.h>
#include <plat/webbrowser.h>

namespace {
namespace browser_managers_test {

// Both outputs start as "old", so each row shows which of them the split wrote and which it left
// alone.
TEST(SplitCredentialsTest, SplitsAtTheLastBackslash) {
  struct Case {
    const char16_t* text;
    bool set;
    const char16_t* user;
    const char16_t* password;
  };
  const Case cases[] = {
      {u"dom\\user\\pass", true, u"dom\\user", u"pass"},
      {u"user\\pass", true, u"user", u"pass"},
      {u"user\\", true, u"user", u""},
      {u"onlyuser", true, u"onlyuser", u"old"},  // the password stays
      {u"", false, u"old", u"old"},
  };
  for (const Case& c : cases) {
    std::u16string user = u"old";
    std::u16string password = u"old";
    EXPECT_EQ(QORSplitCredentials(c.text, &user, &password), c.set) << Narrow(c.text);
    EXPECT_EQ(user, c.user) << Narrow(c.text);
    EXPECT_EQ(password, c.password) << Narrow(c.text);
  }
}

class BrowserManagersTest : public BrowserContainerTest {
 protected:
  // Asks the window's renderer for a service, using one id as both service and interface. The
  // caller owns the returned reference and has to release it. Null means no container, no renderer
  // or a refusal, so a test can also use it to check that a service is absent.
  template <class I>
  I* Service(HWND w, const IID& iid) {
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
    I* out = nullptr;
    if (!c.HasObject() || c->renderer == nullptr ||
        c->renderer->QueryService(iid, iid, reinterpret_cast<void**>(&out)) != S_OK) {
      return nullptr;
    }
    return out;
  }
};

TEST_F(BrowserManagersTest, PopupsFollowTheBlockerAndDownloadsAreRefused) {
  HWND w = Open("<html><body></body></html>");
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  INewWindowManager* windows = Service<INewWindowManager>(w, IID_INewWindowManager);
  ASSERT_NE(windows, nullptr);
  // A container is made with its popup blocker on.
  EXPECT_EQ(c->popupBlocker, 1);
  // E_FAIL refuses the new window and S_OK allows it.
  EXPECT_EQ(windows->EvaluateNewWindow(u"http://a.test/", u"", u"", u"", FALSE, 0, 0), E_FAIL);
  // The service object obtained earlier has to see this change, so the blocker is consulted at
  // each call and not copied when the service is made.
  c->popupBlocker = 0;
  EXPECT_EQ(windows->EvaluateNewWindow(u"http://a.test/", u"", u"", u"", FALSE, 0, 0), S_OK);
  windows->Release();
  IDownloadManager* downloads = Service<IDownloadManager>(w, IID_IDownloadManager);
  ASSERT_NE(downloads, nullptr);
  EXPECT_EQ(downloads->Download(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr, 0), E_FAIL);
  downloads->Release();
  // Other services stay unknown.
  IUnknown* none = nullptr;
  // The interface is a real one, but it is not offered as a service; the out pointer has to stay
  // null as well.
  EXPECT_EQ(c->renderer->QueryService(IID_IWebBrowser2, IID_IUnknown, reinterpret_cast<void**>(&none)),
            E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

TEST_F(BrowserManagersTest, FocusFollowsTheApplicationsActivity) {
  HWND w = Open("<html><body></body></html>");
  ASSERT_NE(w, nullptr);
  IProtectFocus* focus = Service<IProtectFocus>(w, IID_IProtectFocus);
  ASSERT_NE(focus, nullptr);
  // Starts as the opposite of the first expected answer, so the call has to write it. The FALSE it
  // leaves does the same for the second call.
  BOOL allow = TRUE;
  QORSetFocusSwitch(false);
  EXPECT_EQ(focus->AllowFocusChange(&allow), S_OK);
  EXPECT_FALSE(allow);
  QORSetFocusSwitch(true);
  EXPECT_EQ(focus->AllowFocusChange(&allow), S_OK);
  EXPECT_TRUE(allow);
  // Turned off again before the last check, so the process-wide switch does not stay on for later
  // tests.
  QORSetFocusSwitch(false);
  EXPECT_EQ(focus->AllowFocusChange(nullptr), E_POINTER);
  focus->Release();
}

TEST_F(BrowserManagersTest, PageFocusIsGivenOnlyWhileTheApplicationIsActive) {
  HWND w = Open("<html><body></body></html>");
  ASSERT_NE(w, nullptr);
  // Walks down three levels of child windows to the one that takes the keyboard focus for the
  // page.
  HWND server = FindWindowExA(FindWindowExA(FindWindowExA(GetBrowserControlWindow(w), nullptr, "Shell Embedding", nullptr), nullptr,
                                            "Shell DocObject View", nullptr),
                              nullptr, "Internet Explorer_Server", nullptr);
  ASSERT_NE(server, nullptr);
  // With no focus at the start, the server window can only gain it through the page's focus()
  // call.
  SetFocus(nullptr);
  QORSetFocusSwitch(false);
  // The trailing 'asked' becomes the script's value, which proves that the script ran to its end
  // even though the focus was refused.
  EXPECT_EQ(Eval(w, u"focus(); 'asked'"), "asked");
  EXPECT_NE(GetFocus(), server);
  QORSetFocusSwitch(true);
  EXPECT_EQ(Eval(w, u"focus(); 'asked'"), "asked");
  EXPECT_EQ(GetFocus(), server);
  QORSetFocusSwitch(false);
  SetFocus(nullptr);
}

TEST_F(BrowserManagersTest, NoAuthenticationServiceWithoutThePageFunction) {
  // The page does have a script function, but under another name, so the lookup has to go by the
  // exact name.
  HWND w = Open("<html><body><script>function QOROnOther() {}</script></body></html>");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(QORFireOnHTTPAuthenticate(w));
  EXPECT_EQ(Service<IAuthenticate>(w, IID_IAuthenticate), nullptr);
}

// The page answers QORACTION_CONTINUE (0x2001) with "user\password": the browser gets
// both as new texts and no dialog; any other answer leaves its values alone.
TEST_F(BrowserManagersTest, PageScriptAnswersForCredentials) {
  HWND w = Open(
      "<html><body><script>var asked = '', answer = 'dom\\\\user\\\\s3cret-pass', code = 0x2001;"
      "function QOROnHTTPAuthenticate(a) {"
      "  asked += typeof a[0] + ' ' + (String(a[1]).indexOf('page.html') >= 0) + ';';"
      "  return [code, answer]; }</script></body></html>");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(QORFireOnHTTPAuthenticate(w));
  // Finding the function runs nothing.
  EXPECT_EQ(Eval(w, u"asked"), "");
  IAuthenticate* auth = Service<IAuthenticate>(w, IID_IAuthenticate);
  ASSERT_NE(auth, nullptr);
  // Goes in as a window and comes back null when the page supplied credentials, which tells the
  // browser to show no dialog.
  HWND dialog = w;
  LPWSTR user = nullptr;
  LPWSTR password = nullptr;
  ASSERT_EQ(auth->Authenticate(&dialog, &user, &password), S_OK);
  EXPECT_EQ(Eval(w, u"asked"), "object true;");
  EXPECT_EQ(dialog, nullptr);
  ASSERT_NE(user, nullptr);
  ASSERT_NE(password, nullptr);
  EXPECT_EQ(std::u16string(user), u"dom\\user");
  EXPECT_EQ(std::u16string(password), u"s3cret-pass");
  // The texts were allocated with the COM task allocator and belong to the caller.
  CoTaskMemFree(user);
  CoTaskMemFree(password);
  // A user name alone leaves the password as it was.
  Eval(w, u"answer = 'solo'; 0");
  // The freed pointers are reset first, so the checks below see only what this call writes.
  user = nullptr;
  password = nullptr;
  ASSERT_EQ(auth->Authenticate(&dialog, &user, &password), S_OK);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(std::u16string(user), u"solo");
  EXPECT_EQ(password, nullptr);
  CoTaskMemFree(user);
  // Without QORACTION_CONTINUE nothing is handed out.
  Eval(w, u"code = 0x2002; answer = 'x\\\\y'; 0");
  // The earlier calls left this null; it is set again to show that a refusal keeps the window.
  dialog = w;
  user = nullptr;
  ASSERT_EQ(auth->Authenticate(&dialog, &user, &password), S_OK);
  EXPECT_EQ(dialog, w);
  EXPECT_EQ(user, nullptr);
  EXPECT_EQ(password, nullptr);
  auth->Release();
  // The secret never reaches the log.
  for (const std::string& line : lines_) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace browser_managers_test
}  // namespace
