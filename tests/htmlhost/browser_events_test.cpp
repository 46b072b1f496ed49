// The container's optical zoom: the router's zoom message, the first
// completed document and the screen's zoom set at each navigation.
#include "htmlhost/browser_events.h"

#include "htmlhost/container_browser.h"
#include "htmlhost/navigation.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"

#include <gtest/gtest.h>

#include <plat/gdi.h>
#include <plat/webbrowser.h>

#include "container_fixture.h"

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
