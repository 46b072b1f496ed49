// The container's optical zoom: the router's zoom message, the first
// completed document and the screen's zoom set at each navigation.
#include "htmlhost/browser/browser_events.h"

#include "htmlhost/container_browser.h"
#include "htmlhost/browser/navigation.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "core/msgloop.h"

#include <gtest/gtest.h>

#include <plat/gdi.h>
#include <plat/testing/user.h>
#include <plat/webbrowser.h>

#include "tests/htmlhost/container_fixture.h"

namespace {

class BrowserZoomTest : public BrowserContainerTest {
 protected:
  // The zoom the container's browser shows (-1 when it cannot be asked).
  static LONG BrowserZoom(HWND w) {
    IWebBrowser2* browser = IBCGetWebBrowser2(GetWindowContainer(w));
    if (browser == nullptr) return -1;
    VARIANT out;
    VariantInit(&out);
    const HRESULT hr = browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, &out);
    browser->Release();
    return hr == S_OK && out.vt == VT_I4 ? out.lVal : -1;
  }
};

TEST_F(BrowserZoomTest, TheZoomMessageGivesTheContainersPercentToItsBrowser) {
  HWND w = Open("<html><body>z</body></html>");
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  ASSERT_TRUE(c.HasObject());
  EXPECT_TRUE(c->events->ZoomApplied());
  EXPECT_EQ(BrowserZoom(w), c->zoom);
  struct Case {
    LONG stored;
    LONG shown;
  };
  // A percent the browser refuses leaves the one before.
  const Case cases[] = {{150, 150}, {10, 10}, {5, 10}, {1000, 1000}, {1001, 1000}, {80, 80}};
  for (const Case& k : cases) {
    c->zoom = k.stored;
    PostMessageA(c->window, QORMessageId(QORMsg::IBCZoom), 0, 0);
    Pump();
    EXPECT_EQ(BrowserZoom(w), k.shown) << k.stored;
    EXPECT_EQ(QORIBCApplyZoom(c), k.stored == k.shown ? 1 : 0) << k.stored;
  }
  // The first completed document gave it already: later ones do not.
  c->zoom = 175;
  c->events->ApplyZoomOnce();
  EXPECT_EQ(BrowserZoom(w), 80);
  DestroyWindow(w);
  Pump();
  EXPECT_EQ(QORIBCApplyZoom(c), 0);
  EXPECT_EQ(QORIBCApplyZoom(SharedHandle<QORBASECONTAINER>()), 0);
}

TEST_F(BrowserZoomTest, ANavigationResetsTheZoomToTheScreens) {
  HWND w = Open("<html><body>z</body></html>");
  ASSERT_NE(w, nullptr);
  SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
  c->zoom = 250;
  PostMessageA(c->window, QORMessageId(QORMsg::IBCZoom), 0, 0);
  Pump();
  ASSERT_EQ(BrowserZoom(w), 250);
  Eval(w, u"location.href = location.href + '#part'; ''");
  Pump();
  const LONG screen = GetDeviceCaps(nullptr, LOGPIXELSX) * 100 / 96;
  EXPECT_EQ(c->zoom, screen);
  EXPECT_EQ(BrowserZoom(w), screen);
  DestroyWindow(w);
}

}  // namespace

namespace {

// Keyboard shortcuts through the container threads' pre-translation: a page
// whose container allows QOR script owns F5, Ctrl+N, Ctrl+P and Ctrl with
// the keypad's plus and minus (the page gets them); elsewhere the browser
// carries them out. Ctrl+L never reaches the browser.
TEST_F(BrowserZoomTest, ShortcutsGoToTheBrowserUnlessThePageOwnsThem) {
  const std::string page = "<html><body>keys</body></html>";
  struct Case {
    const char* name;
    DWORD flags;
    bool control;
    WPARAM key;
    bool consumed;   // the browser carried it out
    LONG zoomStep;   // change of the browser's zoom
    bool reloaded;
  };
  const Case cases[] = {
      {"plain: Ctrl+keypad plus zooms in", WB_MAINWINDOW, true, VK_ADD, true, 10, false},
      {"plain: Ctrl+minus zooms out", WB_MAINWINDOW, true, VK_OEM_MINUS, true, -10, false},
      {"plain: F5 reloads", WB_MAINWINDOW, false, VK_F5, true, 0, true},
      {"plain: Ctrl+L is never the browser's", WB_MAINWINDOW, true, 'L', false, 0, false},
      {"plain: a letter is no shortcut", WB_MAINWINDOW, false, 'A', false, 0, false},
      {"qor: Ctrl+keypad plus is the page's", kQor, true, VK_ADD, false, 0, false},
      {"qor: Ctrl+keypad minus is the page's", kQor, true, VK_SUBTRACT, false, 0, false},
      {"qor: F5 is the page's", kQor, false, VK_F5, false, 0, false},
      {"qor: Ctrl+P is the page's", kQor, true, 'P', false, 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HWND w = Open(page, k.flags);
    ASSERT_NE(w, nullptr);
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(w);
    HWND server = FindIEServerWindow(c->window);
    ASSERT_NE(server, nullptr);
    Eval(w, u"window.marker = 'kept'; ''");
    const LONG zoom = BrowserZoom(w);
    plat::testing::SetKeyDown(VK_CONTROL, k.control);
    MSG m{};
    m.hwnd = server;
    m.message = WM_KEYDOWN;
    m.wParam = k.key;
    const int passOn = PreTranslateContainerMessage(nullptr, &m);
    plat::testing::SetKeyDown(VK_CONTROL, false);
    EXPECT_EQ(passOn == 0, k.consumed);
    Pump();
    EXPECT_EQ(BrowserZoom(w), zoom + k.zoomStep);
    EXPECT_EQ(Eval(w, u"String(window.marker)"), k.reloaded ? "undefined" : "kept");
    c.Release();
    DestroyWindow(w);
    Pump();
  }
}

}  // namespace
