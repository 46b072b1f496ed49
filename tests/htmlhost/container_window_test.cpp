// The container windows' helpers: the zoom that follows the screen, the
// physical-to-logical scale of a monitor.
#include "htmlhost/container_window.h"

#include "ui/container_record.h"
#include "ui/registered_messages.h"

#include <plat/testing/user.h>
#include <plat/user.h>

#include <gtest/gtest.h>


namespace {

class ContainerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "QORHS Plain Window";
    RegisterClassExA(&wc);
  }
  void TearDown() override {
    UnregisterClassA("QORHS Plain Window", nullptr);
    EXPECT_EQ(scope_.Leaks(), "");
  }
  plat::testing::DesktopScope scope_;
};

// The display reports 96 dots per inch: physical and logical pixels agree
// on every monitor, and a rectangle scaled and unscaled is unchanged, also
// at negative coordinates.
TEST_F(ContainerWindowTest, DpiScaleOfTheWindowsMonitor) {
  plat::testing::MonitorScope monitors({{RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, true},
                                        {RECT{-1280, 0, 0, 1024}, RECT{-1280, 0, 0, 984}, false}});
  HWND w = CreateWindowExA(0, "QORHS Plain Window", "d", WS_POPUP, -1000, 10, 300, 200, nullptr, nullptr, nullptr,
                           nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_DOUBLE_EQ(GetDpiScale(w), 1.0);
  EXPECT_DOUBLE_EQ(GetDpiScale(nullptr), 1.0);
  RECT r{-1000, 10, -700, 210};
  ScaleRectForDpi(&r, w);
  UnscaleRectForDpi(&r, w);
  EXPECT_EQ(r.left, -1000);
  EXPECT_EQ(r.top, 10);
  EXPECT_EQ(r.right, -700);
  EXPECT_EQ(r.bottom, 210);
  ScaleRectForDpi(nullptr, w);  // no rectangle: nothing happens
  DestroyWindow(w);
}

// The zoom goes back to the screen's and the container's window is asked
// to give it to its browser.
TEST_F(ContainerWindowTest, ZoomFollowsTheScreenAndIsPostedToTheWindow) {
  HWND w = CreateWindowExA(0, "QORHS Plain Window", "z", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  {
    SharedHandle<QORBASECONTAINER> c(new QORBASECONTAINER);
    c->window = w;
    c->zoom = 150;
    ResetZoomToSystemDpi(c);
    EXPECT_EQ(c->zoom, 100);
    MSG m;
    const UINT zoom = QORMessageId(QORMsg::IBCZoom);
    EXPECT_TRUE(PeekMessageA(&m, w, zoom, zoom, PM_REMOVE));
    ResetZoomToSystemDpi(SharedHandle<QORBASECONTAINER>());  // no container: nothing
    EXPECT_FALSE(PeekMessageA(&m, w, zoom, zoom, PM_REMOVE));
  }
  DestroyWindow(w);
}

}  // namespace
