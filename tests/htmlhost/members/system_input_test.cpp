// The input, screen, measuring, image and notification-area members of the
// QORHS object in a real page, over the platform's synthetic input, monitor
// table, GDI+ images and shell recorders.
#include "htmlhost/members/system_input.h"

#include "core/diag.h"
#include "core/handle.h"
#include "core/log.h"
#include "script/handle_object.h"
#include "ui/desktop_capture.h"
#include "ui/registered_messages.h"
#include "ui/window_records.h"

#include <plat/gdiplus.h>
#include <plat/shellapi.h>
#include <plat/testing/files.h>
#include <plat/testing/gdi.h>
#include <plat/testing/shell.h>
#include <plat/testing/user.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "tests/htmlhost/container_fixture.h"
#include "tests/htmlhost/ui_thread.h"
#include "tests/testing/fault_loop.h"
#include "tests/testing/test_dir.h"

namespace {
namespace system_input_test {

const char kPage[] =
    "<html><script>var last = '', fontSeen = '';\n"
    "function arr(x) { return x === undefined ? [] : new VBArray(x).toArray(); }\n"
    "function run(code) { try { return String((0, eval)(code)); } catch (e) { return 'throw ' + e.number; } }\n"
    "function QOROnNAMouseUp(icon, x, y, button) { last = [typeof icon, button].join(); }\n"
    "var barNotices = [];\n"
    "function QOROnAfterAppBarPosChange(placed) { barNotices.push(placed); }\n"
    "function QORHS3D1F6A529C0E4a7b8E215B6C7D8E9F01_QORCalculateTextRect(html, font, n) {\n"
    "  fontSeen = font; return n < 0 ? 'none' : (html.length * 7) + ',' + (n + 1); }\n"
    "</script><body></body></html>";

std::string Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A 16 x 16 icon file whose one image is a PNG.
std::string WriteIcon(const std::string& path) {
  Gdiplus::Bitmap red(16, 16, Gdiplus::PixelFormat32bppARGB);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) red.SetPixel(x, y, Gdiplus::Color(0xFFFF0000u));
  UINT count = 0, size = 0;
  Gdiplus::GetImageEncodersSize(&count, &size);
  std::vector<Gdiplus::ImageCodecInfo> list(count);
  Gdiplus::GetImageEncoders(count, size, list.data());
  CLSID png{};
  for (const auto& c : list)
    if (std::u16string(c.MimeType) == u"image/png") png = c.Clsid;
  const std::string pngPath = path + ".png";
  red.Save(Wide(pngPath).c_str(), &png);
  const std::string data = Bytes(pngPath);
  std::string ico("\0\0\1\0\1\0", 6);
  const uint32_t n = static_cast<uint32_t>(data.size());
  ico += std::string("\x10\x10\0\0\1\0\x20\0", 8);
  ico += std::string{static_cast<char>(n & 0xFF), static_cast<char>((n >> 8) & 0xFF),
                     static_cast<char>((n >> 16) & 0xFF), static_cast<char>(n >> 24)};
  ico += std::string("\x16\0\0\0", 4);
  ico += data;
  std::ofstream(path, std::ios::binary) << ico;
  return path;
}

class SystemInputTest : public PageHostTest {
 protected:
  void SetUp() override {
    QORInstallSystemInputMembers();
    plat::testing::ResetShellRecorders();
    ASSERT_NO_FATAL_FAILURE(StartHost("qinput"));
    w_ = OpenPage("input", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    if (w_ != nullptr && IsWindow(w_)) DestroyWindow(w_);
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
    plat::testing::ResetShellRecorders();
    SwapMouseButton(FALSE);
  }
  std::string Js(const std::string& code) { return JsIn(w_, code); }
  static std::string JsIn(HWND w, const std::string& code) {
    std::string quoted;
    for (char c : code) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    return Eval(w, Wide("run(\"" + quoted + "\")").c_str());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  HWND w_ = nullptr;
};

TEST_F(SystemInputTest, SimulatedKeysAndKeyState) {
  SetFocus(w_);
  // The keys reach the window that took the focus: the container's document window.
  HWND focus = GetFocus();
  ASSERT_TRUE(focus == w_ || IsChild(w_, focus));
  plat::testing::Spy spy(focus);
  EXPECT_EQ(Js("external.QORSimulateKeyboardEvent(0x25, false)"), "0");
  EXPECT_EQ(Js("external.QORGetKeyState(0x25) < 0"), "true");
  EXPECT_EQ(Js("external.QORSimulateKeyboardEvent(0x25, true)"), "0");
  EXPECT_EQ(Js("external.QORGetKeyState(0x25) < 0"), "false");
  EXPECT_EQ(Js("external.QORSimulateKeyboardEvent(0x41, 0x10000)"), "0");  // low 16 bits 0: a press
  EXPECT_EQ(Js("external.QORGetKeyState(0x41) < 0"), "true");
  EXPECT_EQ(Js("external.QORSimulateKeyboardEvent(0x41, 1)"), "0");
  Pump();
  std::vector<plat::testing::SpyEntry> keys;
  for (const auto& e : spy.Entries())
    if (e.message == WM_KEYDOWN || e.message == WM_KEYUP) keys.push_back(e);
  ASSERT_EQ(keys.size(), 4u);
  struct Expect {
    UINT message;
    WPARAM key;
    bool extended;
  } expected[] = {{WM_KEYDOWN, 0x25, true}, {WM_KEYUP, 0x25, true}, {WM_KEYDOWN, 0x41, false}, {WM_KEYUP, 0x41, false}};
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].message, expected[i].message) << i;
    EXPECT_EQ(keys[i].wParam, expected[i].key) << i;
    EXPECT_EQ(((keys[i].lParam >> 24) & 1) != 0, expected[i].extended) << i;
    EXPECT_EQ((keys[i].lParam >> 16) & 0xFF, static_cast<LPARAM>(expected[i].key == 0x25 ? 0x4B : 0x1E)) << i;
  }
  EXPECT_EQ(Js("external.QORSimulateKeyboardEvent(0x25)"), "throw -2147352562");
}

TEST_F(SystemInputTest, CursorInClientOrScreenCoordinates) {
  SetCursorPos(500, 400);
  POINT origin{0, 0};
  ClientToScreen(w_, &origin);
  EXPECT_EQ(Js("arr(external.QORGetCursorPos(external)).join()"),
            "0," + std::to_string(500 - origin.x) + "," + std::to_string(400 - origin.y));
  EXPECT_EQ(Js("arr(external.QORGetCursorPos({})).join()"), "0,500,400");
  EXPECT_EQ(Js("arr(external.QORGetCursorPos(7)).join()"), "0,500,400");
  SetCursorPos(0, 0);
}

TEST_F(SystemInputTest, ButtonsHonourSwapping) {
  plat::testing::SetKeyDown(VK_LBUTTON, true);
  EXPECT_EQ(Js("arr(external.QORGetButtonsState()).join()"), "0,true,false");
  SwapMouseButton(TRUE);
  EXPECT_EQ(Js("arr(external.QORGetButtonsState()).join()"), "0,false,true");
  plat::testing::SetKeyDown(VK_LBUTTON, false);
  plat::testing::SetKeyDown(VK_RBUTTON, true);
  EXPECT_EQ(Js("arr(external.QORGetButtonsState()).join()"), "0,true,false");
  plat::testing::SetKeyDown(VK_RBUTTON, false);
  EXPECT_EQ(Js("arr(external.QORGetButtonsState()).join()"), "0,false,false");
}

TEST_F(SystemInputTest, ScreenAndScrollMetrics) {
  EXPECT_EQ(Js("arr(external.QORGetScreenInfo()).join()"), "0,1,0,0,1920,1080,0,0,1920,1080,0,0,1920,1040");
  {
    // A second monitor left of and above the primary one.
    plat::testing::MonitorScope two({{RECT{-1280, -200, 0, 824}, RECT{-1280, -200, 0, 784}, false},
                                     {RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, true}});
    EXPECT_EQ(Js("arr(external.QORGetScreenInfo()).join()"),
              "0,2,-1280,-200,3200,1280,0,0,1920,1080,0,0,1920,1040");
  }
  EXPECT_EQ(Js("arr(external.QORGetSystemScrollInfo()).join()"), "0,17,17,17,17");
  EXPECT_EQ(Js("external.QORGetScreenInfo(1)"), "throw -2147352562");
}

TEST_F(SystemInputTest, TextExtentsWithTheTestFont) {
  plat::testing::UseTestFont font;
  // The UI font is 12 points: a 16-pixel em, so each character is 8 wide.
  // The UI font's 12-pixel em: each character of the test font advances 6.
  EXPECT_EQ(Js("arr(external.QORCalculateTextExtents('a', '0,0,400,100', 0)).join()"), "0,6,11");
  EXPECT_EQ(Js("arr(external.QORCalculateTextExtents('abcd', '0,0,400,100', 0)).join()"), "0,24,11");
  EXPECT_EQ(Js("arr(external.QORCalculateTextExtents('abcd efgh', '0,0,400,100', 0)).join()"), "0,54,11");
  // A narrow rectangle wraps the words onto lines of their own.
  EXPECT_EQ(Js("var e = arr(external.QORCalculateTextExtents('abcd efgh', '0,0,40,100', 0)); e[0] + ',' + (e[1] <= 40)"
               " + ',' + (e[2] >= 22)"),
            "0,true,true");
  EXPECT_EQ(Js("arr(external.QORCalculateTextExtents('abcd', '0,0,400,100')).length"), "throw -2147352562");
}

TEST_F(SystemInputTest, HtmlTextExtentsComeFromThePage) {
  EXPECT_EQ(Js("arr(external.QORCalculateHTMLTextExtents('<b>x</b>', 'Courier New', 4)).join()"), "0,56,5");
  EXPECT_EQ(Js("fontSeen"), "Courier New");
  EXPECT_EQ(Js("arr(external.QORCalculateHTMLTextExtents('x', '', 1)).join() + '|' + fontSeen"), "0,7,2|Segoe UI");
  // An answer without a comma, and a page without the function: [].
  EXPECT_EQ(Js("arr(external.QORCalculateHTMLTextExtents('x', '', -1)).length"), "0");
  EXPECT_EQ(Js("QORHS3D1F6A529C0E4a7b8E215B6C7D8E9F01_QORCalculateTextRect = undefined; "
               "arr(external.QORCalculateHTMLTextExtents('x', '', 1)).length"),
            "0");
}

TEST_F(SystemInputTest, ResizeImage) {
  // A 200 x 100 PNG, red on the left half and blue on the right.
  Gdiplus::Bitmap source(200, 100, Gdiplus::PixelFormat24bppRGB);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) source.SetPixel(x, y, Gdiplus::Color(x < 100 ? 0xFFFF0000u : 0xFF0000FFu));
  UINT count = 0, size = 0;
  Gdiplus::GetImageEncodersSize(&count, &size);
  std::vector<Gdiplus::ImageCodecInfo> list(count);
  Gdiplus::GetImageEncoders(count, size, list.data());
  ASSERT_EQ(source.Save(Wide(Path("source.png")).c_str(), &list[2].Clsid), Gdiplus::Ok);
  const std::string from = "'" + Path("source.png") + "'";
  EXPECT_EQ(Js("external.QORResizeImage(" + from + ", '" + Path("small.png") + "', 50, 0, true)"), "0");
  Gdiplus::Bitmap small(Wide(Path("small.png")).c_str());
  ASSERT_EQ(small.GetLastStatus(), Gdiplus::Ok);
  EXPECT_EQ(small.GetWidth(), 50u);
  EXPECT_EQ(small.GetHeight(), 25u);
  Gdiplus::Color c;
  small.GetPixel(10, 10, &c);
  EXPECT_EQ(c.GetValue(), 0xFFFF0000u);
  small.GetPixel(40, 10, &c);
  EXPECT_EQ(c.GetValue(), 0xFF0000FFu);
  // Without keeping the aspect the height is as given; the extension picks
  // the encoder.
  EXPECT_EQ(Js("external.QORResizeImage(" + from + ", '" + Path("small.JPG") + "', 30, 40, false)"), "0");
  EXPECT_EQ(Bytes(Path("small.JPG")).substr(0, 3), "\xFF\xD8\xFF");
  EXPECT_EQ(Js("external.QORResizeImage(" + from + ", '" + Path("small.bmp") + "', 30, 40, false)"), "0");
  const std::string bmp = Bytes(Path("small.bmp"));
  ASSERT_GE(bmp.size(), 26u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(static_cast<unsigned char>(bmp[18]), 30u);
  EXPECT_EQ(static_cast<unsigned char>(bmp[22]), 40u);
  // Failures: 2, nothing written.
  const std::string cases[] = {
      "'', '" + Path("a.png") + "', 50, 50, false",
      from + ", '', 50, 50, false",
      from + ", '" + Path("b.png") + "', 0, 50, false",
      from + ", '" + Path("c.png") + "', 50, -1, false",
      from + ", '" + Path("d.png") + "', 16385, 10, false",
      from + ", '" + Path("e.png") + "', 100000, 0, true",
      from + ", '" + Path("f.png") + "', 1, 0, true",  // 1 x 0.5: no height
      from + ", '" + Path("g.xyz") + "', 50, 50, false",
      "'" + Path("missing.png") + "', '" + Path("h.png") + "', 50, 50, false",
      // Extensions outside the image writer's table, though an encoder knows them.
      from + ", '" + Path("i.jpeg") + "', 50, 50, false",
      from + ", '" + Path("j.jfif") + "', 50, 50, false",
      from + ", '" + Path("k.dib") + "', 50, 50, false",
      from + ", '" + Path("l.rle") + "', 50, 50, false",
      from + ", '" + Path("m.tiff") + "', 50, 50, false",
  };
  for (const auto& args : cases) EXPECT_EQ(Js("external.QORResizeImage(" + args + ")"), "2") << args;
  for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png", "f.png", "g.xyz", "h.png", "i.jpeg",
                           "j.jfif", "k.dib", "l.rle", "m.tiff"})
    EXPECT_EQ(Bytes(Path(name)), "") << name;
}

TEST_F(SystemInputTest, NotificationAreaIcons) {
  const std::string icon = WriteIcon(Path("red.ico"));
  ASSERT_EQ(Js("var r = arr(external.QORNACreate(external, '" + icon +
               "', 'my tip', 'Title,Some text', 3000, 1)); var h = r[1]; r[0] + ',' + typeof h"),
            "0,object");
  auto icons = plat::testing::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  const auto first = icons[0];
  // The icon belongs to the container window, the browser host control.
  EXPECT_EQ(first.hwnd, GetBrowserControlWindow(w_));
  EXPECT_NE(first.icon, nullptr);
  EXPECT_EQ(first.tip, "my tip");
  EXPECT_EQ(first.infoTitle, "Title");
  EXPECT_EQ(first.info, "Some text");
  EXPECT_EQ(first.timeout, 3000u);
  EXPECT_EQ(first.infoFlags, 1u);
  EXPECT_EQ(first.callbackMessage, QORMessageId(QORMsg::NotificationArea));
  EXPECT_EQ(TrayIconList(), std::vector<DWORD>{first.id});
  // The icon's id is a small registry id, and the handle's Id shows kind 18.
  EXPECT_LT(first.id, 0x10000u);
  EXPECT_EQ(Js("arr(external.QORGetIdInfo(h))[1]"), "18");

  // Only a tip: the icon stays.
  EXPECT_EQ(Js("arr(external.QORNAModify(h, null, 'new tip'))[0]"), "0");
  icons = plat::testing::TrayIcons();
  EXPECT_EQ(icons[0].icon, first.icon);
  EXPECT_EQ(icons[0].tip, "new tip");
  EXPECT_EQ(icons[0].infoTitle, "Title");

  // Over-long parts are cut to their fields.
  EXPECT_EQ(Js("var t = new Array(71).join('T'), x = new Array(301).join('x');"
               "arr(external.QORNAModify(h, undefined, new Array(201).join('p'), '\"' + t + '\",' + x))[0]"),
            "0");
  icons = plat::testing::TrayIcons();
  EXPECT_EQ(icons[0].infoTitle, std::string(63, 'T'));
  EXPECT_EQ(icons[0].info, std::string(255, 'x'));
  EXPECT_EQ(icons[0].tip, std::string(127, 'p'));
  EXPECT_EQ(Js("arr(external.QORNAModify(5, null, 'tip')).length"), "0");

  // A click arrives as the container's notification-area message and
  // reaches the page as its event.
  ASSERT_TRUE(plat::testing::ClickTrayIcon(first.hwnd, first.id, WM_LBUTTONUP));
  Pump();
  EXPECT_EQ(Js("last"), "object,left");

  EXPECT_EQ(Js("external.QORNADestroy(h)"), "0");
  EXPECT_TRUE(plat::testing::TrayIcons().empty());
  EXPECT_TRUE(TrayIconList().empty());
  EXPECT_EQ(Js("external.QORNADestroy(h)"), "2");
  EXPECT_EQ(Js("external.QORNADestroy(3)"), "2");
}

// After the shell restarts, the refresh timer shows the icons the pages
// still hold again, as they were last changed, on their own windows; an
// icon removed before stays away.
TEST_F(SystemInputTest, ShellRestartBringsIconsBack) {
  const std::string icon = WriteIcon(Path("red.ico"));
  ASSERT_EQ(Js("var h = arr(external.QORNACreate(external, '" + icon + "', 'first tip'))[1];"
               "var g = arr(external.QORNACreate(external, '', 'gone'))[1];"
               "arr(external.QORNAModify(h, null, 'new tip'))[0] + ',' + external.QORNADestroy(g)"),
            "0,0");
  ASSERT_EQ(plat::testing::TrayIcons().size(), 1u);
  const auto shown = plat::testing::TrayIcons()[0];

  plat::testing::ResetShellRecorders();  // the shell restarted
  ASSERT_TRUE(plat::testing::TrayIcons().empty());
  for (int pass = 0; pass < 2; ++pass) {  // a second pass finds it shown
    TrayIconTimerProc(nullptr, WM_TIMER, 0, 0);
    const auto icons = plat::testing::TrayIcons();
    ASSERT_EQ(icons.size(), 1u) << "pass " << pass;
    EXPECT_EQ(icons[0].hwnd, GetBrowserControlWindow(w_));
    EXPECT_EQ(icons[0].id, shown.id);
    EXPECT_EQ(icons[0].icon, shown.icon);
    EXPECT_EQ(icons[0].tip, "new tip");
    EXPECT_EQ(icons[0].callbackMessage, QORMessageId(QORMsg::NotificationArea));
  }
  // Its clicks still reach the page.
  Js("last = ''");
  ASSERT_TRUE(plat::testing::ClickTrayIcon(shown.hwnd, shown.id, WM_LBUTTONUP));
  Pump();
  EXPECT_EQ(Js("last"), "object,left");

  EXPECT_EQ(Js("external.QORNADestroy(h)"), "0");
  plat::testing::ResetShellRecorders();
  TrayIconTimerProc(nullptr, WM_TIMER, 0, 0);
  EXPECT_TRUE(plat::testing::TrayIcons().empty());
}

TEST_F(SystemInputTest, ClosingThePageRemovesItsIcons) {
  UiThread thread;
  HWND other = nullptr;
  const std::string page = WritePage(kPage, "other.html");
  ASSERT_TRUE(thread.Run([&] { other = OpenPage("other", page); }));
  ASSERT_NE(other, nullptr);
  std::string made;
  ASSERT_TRUE(thread.Run([&] { made = JsIn(other, "var h = arr(external.QORNACreate(external, '', 'theirs'))[1]; typeof h"); }));
  ASSERT_EQ(made, "object");
  ASSERT_EQ(Js("var h = arr(external.QORNACreate(external, '', 'mine'))[1]; typeof h"), "object");
  ASSERT_EQ(plat::testing::TrayIcons().size(), 2u);
  const LONG handles = QORHandleTableCount();
  // The last handle of the other page's icon goes with its page.
  ASSERT_TRUE(thread.Run([&] { DestroyWindow(other); }));
  ASSERT_TRUE(thread.Run([] {}));
  Pump();
  const auto icons = plat::testing::TrayIcons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].tip, "mine");
  EXPECT_EQ(QORHandleTableCount(), handles - 1);
}

RECT PrimaryWorkArea() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoA(MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcWork;
}

RECT WindowRect(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return r;
}

bool HasTaskbarButton(HWND w) {
  for (HWND tab : plat::testing::TaskbarTabs())
    if (tab == w) return true;
  return false;
}

TEST_F(SystemInputTest, AppBarDocksLeftThenRightAndUndocks) {
  // An application window, which has a taskbar button (other container
  // windows are tool windows).
  DestroyWindow(w_);
  w_ = OpenPage("input", WritePage(kPage, "app.html"), kQor | WB_SYSTEMAPPWINDOW);
  ASSERT_NE(w_, nullptr);
  plat::user::RegisterShellClasses();
  plat::testing::ResetTaskbarRecorders();
  SetWindowPos(w_, nullptr, 300, 200, 240, 150, SWP_NOZORDER | SWP_NOACTIVATE);
  const RECT before = WindowRect(w_);
  const RECT work = PrimaryWorkArea();
  ASSERT_EQ(GetWindowLongPtrA(w_, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(w_);
  ASSERT_TRUE(base.HasObject());
  // Each change of the work area reaches the container window as
  // WM_SETTINGCHANGE(SPI_SETWORKAREA).
  plat::testing::Spy spy(w_);
  auto notices = [&] {
    size_t n = 0;
    for (const auto& e : spy.Entries()) n += e.message == WM_SETTINGCHANGE && e.wParam == SPI_SETWORKAREA;
    return n;
  };
  // Thickness -1: the bar keeps the window's width. The placement is posted
  // to the window's own thread.
  EXPECT_EQ(Js("arr(external.QORAppBarAttach(external, 0, -1, true)).join()"), "0");
  const void* record = GetPropA(w_, "QORAPPBAR");
  ASSERT_NE(record, nullptr);
  EXPECT_NE(GetWindowLongPtrA(w_, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
  EXPECT_NE(base->windowFlags & QORWF_NOMOVESIZE, 0u);
  EXPECT_FALSE(HasTaskbarButton(w_));
  Pump();
  RECT r = WindowRect(w_);
  EXPECT_EQ(r.left, work.left);
  EXPECT_EQ(r.right - r.left, 240);
  EXPECT_EQ(r.top, work.top);
  EXPECT_EQ(r.bottom, work.bottom);
  EXPECT_EQ(PrimaryWorkArea().left, work.left + 240);
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(Js("barNotices.join()"), "true");
  // The right edge: the same record, registered again, moved over.
  EXPECT_EQ(Js("arr(external.QORAppBarAttach(external, 2, 80, true)).join()"), "0");
  EXPECT_EQ(GetPropA(w_, "QORAPPBAR"), record);
  Pump();
  const auto bars = plat::testing::AppBars();
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_EQ(bars[0].edge, ABE_RIGHT);
  EXPECT_TRUE(bars[0].placed);
  r = WindowRect(w_);
  EXPECT_EQ(r.right, work.right);
  EXPECT_EQ(r.right - r.left, 80);
  EXPECT_EQ(PrimaryWorkArea().left, work.left);
  EXPECT_EQ(PrimaryWorkArea().right, work.right - 80);
  EXPECT_EQ(Js("barNotices.join()"), "true,true");
  // Undocking: the rectangle before the first docking, the style, the
  // movability and the taskbar button come back; the work area too.
  EXPECT_EQ(Js("arr(external.QORAppBarAttach(external, 2, 80, false)).join()"), "0");
  Pump();
  EXPECT_EQ(GetPropA(w_, "QORAPPBAR"), nullptr);
  r = WindowRect(w_);
  EXPECT_EQ(r.left, before.left);
  EXPECT_EQ(r.top, before.top);
  EXPECT_EQ(r.right, before.right);
  EXPECT_EQ(r.bottom, before.bottom);
  EXPECT_EQ(GetWindowLongPtrA(w_, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
  EXPECT_EQ(base->windowFlags & QORWF_NOMOVESIZE, 0u);
  EXPECT_TRUE(HasTaskbarButton(w_));
  EXPECT_TRUE(plat::testing::AppBars().empty());
  const RECT after = PrimaryWorkArea();
  EXPECT_EQ(after.left, work.left);
  EXPECT_EQ(after.right, work.right);
  // Undocking a window that is no bar, and an object of no container: [].
  EXPECT_EQ(Js("arr(external.QORAppBarAttach(external, 0, 80, false)).length"), "0");
  EXPECT_EQ(Js("arr(external.QORAppBarAttach({}, 0, 80, true)).length"), "0");
}

TEST_F(SystemInputTest, AppBarOnTheTopEdgeRegistersButNeverMoves) {
  // A window that was a tool window before docking stays one.
  SetWindowLongPtrA(w_, GWL_EXSTYLE, GetWindowLongPtrA(w_, GWL_EXSTYLE) | WS_EX_TOOLWINDOW);
  SetWindowPos(w_, nullptr, 500, 400, 300, 200, SWP_NOZORDER | SWP_NOACTIVATE);
  const RECT before = WindowRect(w_);
  const RECT work = PrimaryWorkArea();
  EXPECT_EQ(Js("arr(external.QORAppBarAttach(external, 1, 60, true)).join()"), "0");
  Pump();
  const auto bars = plat::testing::AppBars();
  ASSERT_EQ(bars.size(), 1u);
  EXPECT_FALSE(bars[0].placed);
  RECT r = WindowRect(w_);
  EXPECT_EQ(r.left, before.left);
  EXPECT_EQ(r.top, before.top);
  EXPECT_EQ(PrimaryWorkArea().top, work.top);
  EXPECT_EQ(Js("barNotices.length"), "0");
  // Moved to the left edge later: placed there.
  EXPECT_EQ(Js("arr(external.QORAppBarAttach(external, 0, 50, true)).join()"), "0");
  Pump();
  EXPECT_EQ(WindowRect(w_).right - WindowRect(w_).left, 50);
  EXPECT_EQ(Js("arr(external.QORAppBarAttach(external, 0, 50, false)).join()"), "0");
  Pump();
  EXPECT_NE(GetWindowLongPtrA(w_, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
  EXPECT_TRUE(plat::testing::AppBars().empty());
  // The rectangle kept is the one before the first docking, at the top.
  r = WindowRect(w_);
  EXPECT_EQ(r.left, before.left);
  EXPECT_EQ(r.right, before.right);
}

// Injects input into the selection window once it is up and its loop waits.
class SelectionDriver {
 public:
  explicit SelectionDriver(std::vector<std::function<void()>> steps)
      : steps_(std::move(steps)), hook_(GetCurrentThreadId(), [this](int) {
          if (next_ >= steps_.size() || FindWindowA(nullptr, kCaptureOverlayTitle) == nullptr) return;
          steps_[next_++]();
        }) {}
  size_t Done() const { return next_; }

 private:
  std::vector<std::function<void()>> steps_;
  size_t next_ = 0;
  plat::testing::IdleHook hook_;
};

TEST_F(SystemInputTest, ScreenshotOfADraggedRegion) {
  using plat::testing::MouseButton;
  using plat::testing::MouseMove;
  const std::string shot = Path("shot.bmp");
  HCURSOR before = SetCursor(LoadCursorA(nullptr, IDC_ARROW));
  plat::testing::ResetGdiCallCounts();
  // During the drag the cursor is the cross and one dotted frame shows: each
  // move removes the old frame (an XOR draw, empty at the first move) and
  // draws the new one.
  auto duringDrag = [](long frames) {
    EXPECT_EQ(GetCursor(), LoadCursorA(nullptr, IDC_CROSS));
    EXPECT_EQ(plat::testing::GdiCallCounts().drawFocusRect, frames);
  };
  {
    SelectionDriver drive({[] { MouseMove(300, 250); }, [] { MouseButton(VK_LBUTTON, true); },
                           [&] { duringDrag(0); MouseMove(400, 300); },
                           // A file written before the selection ends would show here.
                           [&] { duringDrag(2); EXPECT_EQ(Bytes(shot), ""); MouseMove(500, 330); },
                           [&] { duringDrag(4); MouseButton(VK_LBUTTON, false); }});
    EXPECT_EQ(Js("arr(external.QORTakeScreenshot('" + shot + "')).join()"), "0");
    EXPECT_EQ(drive.Done(), 5u);
  }
  EXPECT_EQ(plat::testing::GdiCallCounts().drawFocusRect, 5);  // the last frame removed
  EXPECT_EQ(GetCursor(), LoadCursorA(nullptr, IDC_ARROW));
  SetCursor(before);
  const std::string bmp = Bytes(shot);
  ASSERT_GE(bmp.size(), 54u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  auto word = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bmp[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(bmp[at + 1])) << 8;
  };
  EXPECT_EQ(word(18), 200u);  // width
  EXPECT_EQ(word(22), 80u);   // height
  EXPECT_EQ(word(28), 32u);   // the screen's own depth
  EXPECT_EQ(bmp.size(), 54u + 800u * 80u);
  EXPECT_EQ(FindWindowA(nullptr, kCaptureOverlayTitle), nullptr);
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(SystemInputTest, ScreenshotEscapes) {
  using plat::testing::MouseButton;
  using plat::testing::MouseMove;
  const std::string shot = Path("none.bmp");
  // The overlay takes no activation: the keys reach the capture's loop
  // through the calling page's window, which has the focus.
  SetFocus(w_);
  auto escape = [] {
    keybd_event(VK_ESCAPE, 0x01, 0, 0);
    keybd_event(VK_ESCAPE, 0x01, KEYEVENTF_KEYUP, 0);
  };
  {
    // Escape without a rectangle cancels: nothing is written.
    SelectionDriver drive({escape});
    EXPECT_EQ(Js("arr(external.QORTakeScreenshot('" + shot + "')).join()"), "303");
  }
  EXPECT_EQ(Bytes(shot), "");
  {
    // Escape during a drag drops that rectangle (its frame removed); the
    // next drag is taken.
    plat::testing::ResetGdiCallCounts();
    SelectionDriver drive({[] { MouseMove(10, 10); }, [] { MouseButton(VK_LBUTTON, true); },
                           [] { MouseMove(50, 50); }, escape, [] { MouseButton(VK_LBUTTON, false); },
                           [] { MouseMove(100, 100); }, [] { MouseButton(VK_LBUTTON, true); },
                           [] { MouseMove(104, 103); }, [] { MouseButton(VK_LBUTTON, false); }});
    EXPECT_EQ(Js("arr(external.QORTakeScreenshot('" + shot + "')).join()"), "0");
  }
  EXPECT_EQ(plat::testing::GdiCallCounts().drawFocusRect, 6);
  const std::string bmp = Bytes(shot);
  ASSERT_GE(bmp.size(), 26u);
  EXPECT_EQ(static_cast<unsigned char>(bmp[18]), 4u);
  EXPECT_EQ(static_cast<unsigned char>(bmp[22]), 3u);
  {
    // A path that cannot be written: [].
    SelectionDriver drive({[] { MouseMove(10, 10); }, [] { MouseButton(VK_LBUTTON, true); },
                           [] { MouseMove(20, 20); }, [] { MouseButton(VK_LBUTTON, false); }});
    EXPECT_EQ(Js("arr(external.QORTakeScreenshot('" + Path("no/such/folder/x.bmp") + "')).length"), "0");
  }
  {
    // A click without a drag selects nothing: [303] and no file.
    SelectionDriver drive({[] { MouseMove(30, 30); }, [] { MouseButton(VK_LBUTTON, true); },
                           [] { MouseButton(VK_LBUTTON, false); }});
    EXPECT_EQ(Js("arr(external.QORTakeScreenshot('" + Path("empty.bmp") + "')).join()"), "303");
    EXPECT_EQ(drive.Done(), 3u);
  }
  EXPECT_EQ(Bytes(Path("empty.bmp")), "");
}

TEST(SaveBitmapToFileTest, FailedWritesLeaveNoFile) {
  const std::string path = qorhs::testing::TestFile("saved.bmp");
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 7, 5);
  ReleaseDC(nullptr, screen);
  ASSERT_NE(bitmap, nullptr);
  // Lines held for a log file that never opens would count as leaked blocks.
  void* previousContext = nullptr;
  LogSink previousSink = SetLogSink([](const char*, void*) {}, nullptr, &previousContext);
  LogGlobalFree();
  qorhs_testing::FaultCase c;
  c.setup = [&] { std::remove(path.c_str()); };
  c.run = [&] { return SaveBitmapToFile(bitmap, path.c_str()); };
  // The file keeps the bitmap's own depth: a row of 7 pixels padded to 4 bytes.
  BITMAP b{};
  ASSERT_NE(GetObjectA(bitmap, sizeof b, &b), 0);
  ASSERT_GE(b.bmBitsPixel, 16);
  const size_t row = (static_cast<size_t>(b.bmBitsPixel) * 7u + 31u) / 32u * 4u;
  c.verify = [&] {
    const std::string bmp = Bytes(path);
    return bmp.size() == 54u + row * 5u && bmp.substr(0, 2) == "BM" &&
           static_cast<unsigned char>(bmp[28]) == b.bmBitsPixel;
  };
  c.unchangedFiles = {path};
  c.failAllocations = false;
  const auto report = qorhs_testing::RunFaultLoop(c);
  EXPECT_GT(report.reportedFailure, 0);
  EXPECT_FALSE(SaveBitmapToFile(nullptr, path.c_str()));
  EXPECT_FALSE(SaveBitmapToFile(bitmap, ""));
  SetLogSink(previousSink, previousContext);
  DeleteObject(bitmap);
}

// A file the writer never opened stays as it was.
TEST(SaveBitmapToFileTest, AFileNeverOpenedStays) {
  const std::string path = qorhs::testing::TestFile("kept.bmp");
  std::ofstream(path, std::ios::binary) << "keep";
  HBITMAP bitmap = CreateCompatibleBitmap(nullptr, 3, 3);
  ASSERT_NE(bitmap, nullptr);
  {
    plat::testing::InjectFault fault(plat::testing::FileOp::Open, "*/kept.bmp", ERROR_SHARING_VIOLATION, 1);
    EXPECT_FALSE(SaveBitmapToFile(bitmap, path.c_str()));
    EXPECT_EQ(fault.Hits(), 1);
  }
  EXPECT_EQ(Bytes(path), "keep");
  DeleteObject(bitmap);
}

}  // namespace system_input_test
}  // namespace
