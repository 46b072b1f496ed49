// A painted page on a real X server (an Xvfb of the test's own): the X
// screen, read with xwd and ImageMagick, is the process's own screen dump
// taken at the same moment, and the page's text is on it.
#include "browser/paint_pages.h"
#include "testing/child_process.h"
#include "testing/needs.h"
#include "testing/test_dir.h"
#include "testing/xvfb.h"

#include <plat/display.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>

#include <cstdlib>

namespace paint_x11_peertest {

using namespace paint_pages;
using qorhs::testing::RunCommand;

// Dark pixels (every channel below 0x60) among the composed ones.
int InkPixels(const std::vector<uint32_t>& pixels) {
  int n = 0;
  for (uint32_t p : pixels) n += ((p & 0xFF) < 0x60 && ((p >> 8) & 0xFF) < 0x60 && ((p >> 16) & 0xFF) < 0x60) ? 1 : 0;
  return n;
}

double Rmse(const std::string& a, const std::string& b) {
  const std::string out = RunCommand("compare -metric RMSE " + a + " " + b + " null: 2>&1");
  const auto open = out.find('(');
  return open == std::string::npos ? 1.0 : std::atof(out.c_str() + open + 1);
}

TEST(PaintOnX11, ScreenOfXwdEqualsTheProcesssDumpWithThePagesText) {
  QORHS_NEED_PROGRAMS("Xvfb", "xwd", "convert", "compare");
  qorhs::testing::Xvfb server("640x480x24");
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  std::string error;
  auto x11 = plat::display::MakeX11(server.display().c_str(), &error);
  ASSERT_NE(x11, nullptr) << error;
  plat::testing::DisplayScope scope(*x11);

  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  RegisterBrowserClasses();
  QorFiles files({{u"qor://app/x.htm",
                   "<html><body style='margin:20px; background:#ffffff; font-family:Arial; font-size:24px'>"
                   "<h1 style='color:#202020'>Ol\xC3\xA1, mundo</h1>"
                   "<p style='color:#000080'>The page paints its text.</p>"
                   "<div style='width:200px; height:40px; background:#3070c0; border:3px solid #000000'></div>"
                   "</body></html>"}});
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &DefWindowProcA;
  wc.lpszClassName = "PaintX11Host";
  RegisterClassExA(&wc);
  // The window covers the whole screen, so the root's pattern shows nowhere.
  HWND host = CreateWindowExA(0, "PaintX11Host", "page", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, nullptr, nullptr,
                              nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  IOleObject* ole = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                             reinterpret_cast<void**>(&ole)),
            S_OK);
  const RECT place{0, 0, 640, 480};
  ASSERT_EQ(ole->DoVerb(0, nullptr, nullptr, 0, host, &place), S_OK);
  IOleInPlaceObject* inplace = nullptr;
  ASSERT_EQ(ole->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inplace)), S_OK);
  inplace->SetObjectRects(&place, &place);
  inplace->Release();
  IWebBrowser2* browser = nullptr;
  ASSERT_EQ(ole->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser)), S_OK);
  VARIANT url, empty;
  VariantInit(&url);
  VariantInit(&empty);
  url.vt = VT_BSTR;
  url.bstrVal = SysAllocString(u"qor://app/x.htm");
  ASSERT_EQ(browser->Navigate2(&url, &empty, &empty, &empty, &empty), S_OK);
  VariantClear(&url);
  plat::testing::PumpUntilIdle();
  for (int i = 0; i < 3; ++i) {
    plat::testing::X11Sync(*x11);
    x11->Pump();
    plat::testing::PumpUntilIdle();
  }

  // Text on the screen: ink in the heading's and the paragraph's lines.
  EXPECT_GT(InkPixels(x11->Compose(plat::display::Rect{20, 20, 620, 120})), 200);
  const std::string dir = qorhs::testing::TestDir();
  ASSERT_TRUE(plat::testing::DumpScreenPng(dir + "/own.png"));
  RunCommand("DISPLAY=" + server.display() + " xwd -root -silent | convert xwd:- " + dir + "/x.png");
  const double same = Rmse(dir + "/own.png", dir + "/x.png");
  EXPECT_LT(same, 0.01);
  std::printf("screen difference: %g\n", same);

  browser->Release();
  ole->Close(OLECLOSE_NOSAVE);
  ole->Release();
  plat::testing::PumpUntilIdle();
  DestroyWindow(host);
  CoUninitialize();
}

}  // namespace paint_x11_peertest
