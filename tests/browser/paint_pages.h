// Pages, pictures and a windowed control for the painting tests.
#pragma once
#include "browser/harness.h"
#include "platform/browser/layout.h"
#include "platform/browser/paint.h"
#include "testing/dib.h"

#include <plat/browser.h>
#include <plat/com.h>
#include <plat/gdi.h>
#include <plat/user.h>
#include <plat/webbrowser.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace paint_pages {

using namespace plat::browser;
using qorhs::testing::DibCanvas;

// A 24-bit BMP file of one colour (0xRRGGBB).
inline std::string SolidBmp(int w, int h, uint32_t rgb) {
  // Rows in a BMP are padded to a multiple of four bytes: a width of 6 gives 18 bytes, rounded up
  // to 20, and a width of 5 gives 15, rounded up to 16.
  const int stride = (w * 3 + 3) & ~3;
  const int size = 54 + stride * h;
  // Zero filling covers the header fields not written below, which for compression means none, and
  // the padding at the end of each row.
  std::string b(static_cast<size_t>(size), '\0');
  auto put32 = [&b](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<uint32_t>(size));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(w));
  // A positive height means rows are stored bottom up, which cannot show here because every pixel
  // is the same.
  put32(22, static_cast<uint32_t>(h));
  b[26] = 1;
  b[28] = 24;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t at = 54 + static_cast<size_t>(y * stride + x * 3);
      // BMP pixels are stored blue, green, red, so the low byte of 0xRRGGBB goes first.
      b[at] = static_cast<char>(rgb & 0xFF);
      b[at + 1] = static_cast<char>((rgb >> 8) & 0xFF);
      b[at + 2] = static_cast<char>((rgb >> 16) & 0xFF);
    }
  return b;
}

// Files of the "qor" scheme for the test's pages and pictures.
class QorFiles {
 public:
  explicit QorFiles(std::map<std::u16string, std::string> files) : files_(std::move(files)) {
    // The fetcher captures this, so the object must stay at its address while registered; copying
    // is deleted for that reason.
    SetSchemeFetcher(u"qor", [this](const std::u16string& url, std::string& bytes, std::string& mime) {
      const auto it = files_.find(url);
      if (it == files_.end()) return false;
      bytes = it->second;
      mime = url.size() > 4 && url.substr(url.size() - 4) == u".bmp" ? "image/bmp" : "text/html";
      return true;
    });
  }
  // Replaces the fetcher before files_ is destroyed, so no later request runs the lambda on a dead
  // object.
  ~QorFiles() { SetSchemeFetcher(u"qor", nullptr); }
  QorFiles(const QorFiles&) = delete;
  QorFiles& operator=(const QorFiles&) = delete;

 private:
  std::map<std::u16string, std::string> files_;
};

// A page parsed into the engine's DOM, without a window.
class Page {
 public:
  explicit Page(const std::string& html, LONG width = 300, LONG height = 200, LONG zoom = 100,
                const std::u16string& url = u"qor://test/page.htm") {
    doc.url = url;
    doc.root = new Node(&doc, Node::kDocument, u"");
    doc.parsing = true;
    ParseDocument(doc, FromUtf8(html.data(), html.size()));
    doc.parsing = false;
    SetLayoutView(doc, width, height, zoom);
  }
  ~Page() {
    doc.closed = true;
    doc.root->Release();
  }
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;
  DocState doc;
};

// Drops the top byte, so a canvas pixel of 0xFF808080 compares equal to 0x808080.
inline uint32_t Rgb(uint32_t pixel) { return pixel & 0xFFFFFFu; }

// Pixels that differ between two canvases of one size.
inline int Differences(const DibCanvas& a, const DibCanvas& b) {
  int n = 0;
  // Compares whole 32-bit pixels, top byte included. The bounds come from a alone, so b must not
  // be smaller.
  for (int i = 0; i < a.w * a.h; ++i) n += a.bits[i] != b.bits[i];
  return n;
}

// The pixel tests depend on these numbers. The first box spans 50 + 2 * 4 = 58 by 30 + 2 * 4 = 38
// pixels, so its last border pixel is at 67, 47.
inline constexpr char kPage[] =
    "<html><body style='margin:0; background:#ffffff'>"
    "<div id=a style='position:absolute; left:10px; top:10px; width:50px; height:30px; background:#ff0000;"
    " border:4px solid #0000ff'></div>"
    "<img src='red.bmp' style='position:absolute; left:100px; top:10px'>"
    "<div style='position:absolute; left:10px; top:60px; width:40px; height:20px;"
    " background:#ffff00 url(green.bmp) repeat-x'></div>"
    "<p style='position:absolute; left:10px; top:100px; margin:0; color:#000080'>Hi there</p>"
    "<ul style='position:absolute; left:150px; top:60px; margin:0; color:#008000'><li>x</li></ul>"
    "</body></html>";

inline QorFiles* PageFiles() {
  return new QorFiles({{u"qor://test/red.bmp", SolidBmp(6, 4, 0xC00000)},
                       {u"qor://test/green.bmp", SolidBmp(5, 8, 0x00C000)},
                       {u"qor://app/p.htm", kPage},
                       {u"qor://app/red.bmp", SolidBmp(6, 4, 0xC00000)},
                       {u"qor://app/green.bmp", SolidBmp(5, 8, 0x00C000)}});
}

// The control in a window: WM_PAINT of "Internet Explorer_Server" shows the
// page, and IViewObject::Draw into another DC gives the same pixels.
class ControlPaint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    RegisterBrowserClasses();
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &DefWindowProcA;
    wc.lpszClassName = "PaintTestHost";
    RegisterClassExA(&wc);
    // The peer test crops the screen dump to columns 300 to 540 and rows 200 to 360, so this
    // position and size must change together with it.
    host = CreateWindowExA(0, "PaintTestHost", "host", WS_POPUP | WS_VISIBLE, 300, 200, 240, 160, nullptr, nullptr,
                           nullptr, nullptr);
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IOleObject,
                               reinterpret_cast<void**>(&ole)),
              S_OK);
    ASSERT_EQ(ole->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser)), S_OK);
    const RECT place{0, 0, 240, 160};
    ASSERT_EQ(ole->DoVerb(0, nullptr, nullptr, 0, host, &place), S_OK);
    IOleInPlaceObject* inplace = nullptr;
    ASSERT_EQ(ole->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inplace)), S_OK);
    inplace->SetObjectRects(&place, &place);
    HWND embedding = nullptr;
    inplace->GetWindow(&embedding);
    inplace->Release();
    // The server window is two levels below the embedding window, hence the child of its child.
    server = GetWindow(GetWindow(embedding, GW_CHILD), GW_CHILD);
    ASSERT_NE(server, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, so each member may still be null.
    if (ole) {
      ole->Close(OLECLOSE_NOSAVE);
      ole->Release();
    }
    if (browser) browser->Release();
    RunUntilIdle();
    if (host) DestroyWindow(host);
    CoUninitialize();
  }
  void RunUntilIdle() {
    MSG m;
    // The guard ends the loop if messages keep arriving, for example from a window that never
    // validates its paint.
    for (int guard = 0; guard < 100000 && PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE); ++guard) DispatchMessageA(&m);
  }
  void Navigate(const char16_t* url) {
    VARIANT u, empty;
    VariantInit(&u);
    VariantInit(&empty);
    u.vt = VT_BSTR;
    u.bstrVal = SysAllocString(url);
    // A failure here leaves only this helper; the calling test carries on.
    ASSERT_EQ(browser->Navigate2(&u, &empty, &empty, &empty, &empty), S_OK);
    VariantClear(&u);
    RunUntilIdle();
  }
  // What the server window shows, read through its own DC.
  void ReadWindow(DibCanvas& into) {
    HDC own = GetDC(server);
    BitBlt(into.dc, 0, 0, into.w, into.h, own, 0, 0, SRCCOPY);
    ReleaseDC(server, own);
  }

  HWND host = nullptr;
  // Found through the control and not destroyed here, unlike host.
  HWND server = nullptr;
  IOleObject* ole = nullptr;
  IWebBrowser2* browser = nullptr;
};

}  // namespace paint_pages
