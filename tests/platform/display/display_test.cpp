// The backend choice, the headless surface table and its composed screen,
// the keysym table and title text.
#include <gtest/gtest.h>
#include <plat/display.h>
#include <plat/testing/display.h>
#include <plat/user.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/display/display_internal.h"

namespace {

using plat::display::Backend;
using plat::display::kDesktopColour;
using plat::display::Rect;
using plat::display::SurfaceKind;
using plat::display::SurfaceParams;

TEST(DisplayChoice, FollowsDisplayAndSetting) {
  struct Case {
    const char* display;
    // Null means unset. The cases show that an empty setting counts as unset, that "headless" wins
    // over a usable display, and that "x11" without a display still gives headless.
    const char* setting;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, "headless"}, {"", nullptr, "headless"},         {":0", nullptr, "x11"},
      {":0", "headless", "headless"}, {":0", "x11", "x11"},              {nullptr, "x11", "headless"},
      {":5.0", "", "x11"},            {"host:1", "headless", "headless"},
  };
  // EXPECT_STREQ compares the characters, not the pointers. The message replaces null with a word
  // because a null char pointer must not be streamed.
  for (const Case& c : cases)
    EXPECT_STREQ(plat::display::ChooseBackend(c.display, c.setting), c.want)
        << (c.display ? c.display : "(unset)") << " / " << (c.setting ? c.setting : "(unset)");
}

// A surface image of one colour.
std::vector<uint32_t> Fill(const Rect& r, uint32_t colour) {
  // Rows are packed with no padding, so the stride that goes with this image is the width times 4
  // bytes.
  return std::vector<uint32_t>(static_cast<size_t>(r.Width()) * static_cast<size_t>(r.Height()), colour);
}

// Coordinates count from the image's top left corner and are not checked against its size. In a
// 100 wide image, (35, 25) is element 2535.
uint32_t At(const std::vector<uint32_t>& img, int width, int x, int y) {
  return img[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
}

TEST(HeadlessDisplay, ComposesVisibleSurfacesInStackingOrder) {
  auto d = plat::display::MakeHeadless();
  // Rectangles are left, top, right, bottom, so these are 50 by 30 and 60 by 50. They overlap from
  // (30, 20) to (60, 40), which is why (35, 25) tells which surface is on top.
  const Rect ra{10, 10, 60, 40}, rb{30, 20, 90, 70};
  const auto a = d->CreateSurface(SurfaceParams{ra, SurfaceKind::kFramed, "a"});
  const auto b = d->CreateSurface(SurfaceParams{rb, SurfaceKind::kBare, "b"});
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  auto pa = Fill(ra, 0xFFFF0000u), pb = Fill(rb, 0xFF0000FFu);
  // The damage is in the surface's own coordinates, from 0, 0, wherever the surface lies on the
  // screen. Presenting works while the surface is still hidden.
  ASSERT_TRUE(d->Present(a, pa.data(), ra.Width(), ra.Height(), ra.Width() * 4, Rect{0, 0, 50, 30}));
  ASSERT_TRUE(d->Present(b, pb.data(), rb.Width(), rb.Height(), rb.Width() * 4, Rect{0, 0, 60, 50}));

  const Rect screen{0, 0, 100, 80};
  // New surfaces are hidden.
  auto img = d->Compose(screen);
  EXPECT_EQ(At(img, 100, 35, 25), kDesktopColour);
  d->SetVisible(a, true);
  d->SetVisible(b, true);
  img = d->Compose(screen);
  EXPECT_EQ(At(img, 100, 15, 15), 0xFFFF0000u);  // a alone
  EXPECT_EQ(At(img, 100, 35, 25), 0xFF0000FFu);  // b, created later, is above a
  EXPECT_EQ(At(img, 100, 95, 75), kDesktopColour);
  // The list runs from the bottom surface to the top one.
  EXPECT_EQ(d->Stacking(), (std::vector<plat::display::SurfaceId>{a, b}));

  ASSERT_TRUE(d->PlaceAbove(a, b));
  EXPECT_EQ(d->Stacking(), (std::vector<plat::display::SurfaceId>{b, a}));
  EXPECT_EQ(At(d->Compose(screen), 100, 35, 25), 0xFFFF0000u);
  // With 0 as the reference there is nothing to be above, so the surface goes to the bottom.
  ASSERT_TRUE(d->PlaceAbove(a, 0));
  EXPECT_EQ(d->Stacking(), (std::vector<plat::display::SurfaceId>{a, b}));
  EXPECT_FALSE(d->PlaceAbove(a, a));
  EXPECT_FALSE(d->PlaceAbove(a, 999));

  // A shape cuts the surface: the lower one shows through.
  ASSERT_TRUE(d->SetShape(b, {Rect{0, 0, 10, 50}}));
  // The shape is relative to the surface: its first 10 columns are screen columns 30 to 39. So 35
  // still shows b, while 45 falls outside and shows a.
  img = d->Compose(screen);
  EXPECT_EQ(At(img, 100, 35, 25), 0xFF0000FFu);
  EXPECT_EQ(At(img, 100, 45, 25), 0xFFFF0000u);
  // An empty list removes the shape and makes the full rectangle show again; it does not cut
  // everything away.
  ASSERT_TRUE(d->SetShape(b, {}));
  EXPECT_EQ(At(d->Compose(screen), 100, 45, 25), 0xFF0000FFu);

  d->SetVisible(b, false);
  EXPECT_EQ(At(d->Compose(screen), 100, 45, 25), 0xFFFF0000u);
  EXPECT_TRUE(d->DestroySurface(a));
  // A destroyed id is refused, not ignored as a success.
  EXPECT_FALSE(d->DestroySurface(a));
  EXPECT_EQ(At(d->Compose(screen), 100, 15, 15), kDesktopColour);
  EXPECT_TRUE(d->DestroySurface(b));
}

TEST(HeadlessDisplay, PresentCopiesOnlyTheDamageAndChecksTheImage) {
  auto d = plat::display::MakeHeadless();
  const Rect r{0, 0, 20, 10};
  const auto s = d->CreateSurface(SurfaceParams{r, SurfaceKind::kBare, ""});
  d->SetVisible(s, true);
  auto red = Fill(r, 0xFFFF0000u);
  ASSERT_TRUE(d->Present(s, red.data(), 20, 10, 80, Rect{0, 0, 20, 10}));
  auto green = Fill(r, 0xFF00FF00u);
  // Damage reaching past the image is cut to it.
  ASSERT_TRUE(d->Present(s, green.data(), 20, 10, 80, Rect{15, 5, 400, 400}));
  // The damage is clipped to columns 15 to 19 and rows 5 to 9. The four pixels are two corners
  // inside it, one pixel just left of it and one just above it.
  auto img = d->Compose(r);
  EXPECT_EQ(At(img, 20, 14, 9), 0xFFFF0000u);
  EXPECT_EQ(At(img, 20, 15, 5), 0xFF00FF00u);
  EXPECT_EQ(At(img, 20, 19, 9), 0xFF00FF00u);
  EXPECT_EQ(At(img, 20, 19, 4), 0xFFFF0000u);
  // An image of another size, a short stride or no pixels are refused.
  EXPECT_FALSE(d->Present(s, green.data(), 10, 10, 80, Rect{0, 0, 10, 10}));
  // The stride is in bytes: 20 pixels need 80, so 40 would make the rows overlap.
  EXPECT_FALSE(d->Present(s, green.data(), 20, 10, 40, Rect{0, 0, 20, 10}));
  EXPECT_FALSE(d->Present(s, nullptr, 20, 10, 80, Rect{0, 0, 20, 10}));
  // No surface has this id, since s is the sole one created here.
  EXPECT_FALSE(d->Present(s + 1, green.data(), 20, 10, 80, Rect{0, 0, 20, 10}));
  d->DestroySurface(s);
}

TEST(HeadlessDisplay, ResizeKeepsTheCommonPartAndRefusesHugeSurfaces) {
  auto d = plat::display::MakeHeadless();
  const Rect r{100, 100, 110, 110};
  const auto s = d->CreateSurface(SurfaceParams{r, SurfaceKind::kFramed, "t"});
  d->SetVisible(s, true);
  auto blue = Fill(r, 0xFF0000FFu);
  d->Present(s, blue.data(), 10, 10, 40, Rect{0, 0, 10, 10});
  // Going from 10 by 10 to 20 by 5 keeps the top left 10 by 5 pixels. The content stays with the
  // surface's corner, so the move from (100, 100) to (0, 0) does not shift it.
  ASSERT_TRUE(d->SetGeometry(s, Rect{0, 0, 20, 5}));
  EXPECT_EQ(d->GeometryOf(s), (Rect{0, 0, 20, 5}));
  auto img = d->Compose(Rect{0, 0, 20, 5});
  // The last pixel of the kept part; the next column is the first new one.
  EXPECT_EQ(At(img, 20, 9, 4), 0xFF0000FFu);
  EXPECT_EQ(At(img, 20, 10, 4), 0xFFFFFFFFu);  // new area: white until painted
  EXPECT_FALSE(d->SetGeometry(s, Rect{0, 0, 8193, 10}));
  // A rectangle of no width is refused as well. Refused calls leave the surface usable, as the
  // next accepted SetGeometry shows.
  EXPECT_FALSE(d->SetGeometry(s, Rect{5, 5, 5, 10}));
  EXPECT_EQ(d->CreateSurface(SurfaceParams{Rect{0, 0, 10, 9000}, SurfaceKind::kFramed, ""}), 0u);
  // The hidden first container's place is an ordinary position.
  ASSERT_TRUE(d->SetGeometry(s, Rect{-16384, -16384, -16384 + 300, -16384 + 200}));
  EXPECT_EQ(d->Compose(Rect{0, 0, 20, 5})[0], kDesktopColour);
  d->DestroySurface(s);
}

TEST(HeadlessDisplay, OneDefaultMonitor) {
  auto d = plat::display::MakeHeadless();
  auto m = d->Monitors();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].monitor, (Rect{0, 0, 1920, 1080}));
  // The work area is 40 rows shorter than the monitor, at the bottom.
  EXPECT_EQ(m[0].work, (Rect{0, 0, 1920, 1040}));
  EXPECT_TRUE(m[0].primary);
  // There is no connection to wait on, so the handle is -1 and pumping finds no events.
  EXPECT_EQ(d->WaitHandle(), -1);
  EXPECT_EQ(d->Pump(), 0);
}

TEST(DisplayKeys, KeysymsMapToVirtualKeys) {
  struct Case {
    unsigned long keysym;
    // A result of 0 means the keysym has no virtual key. Letters of either case give the
    // upper-case code, and function keys map by offset: 0xFFC9 is 11 past 0xFFBE, and 0x70 + 11 is
    // 0x7B. The run ends at 0xFFD5, which gives 0x87, so 0xFFD6 gives 0.
    int vk;
  } cases[] = {
      {'a', 'A'},     {'Z', 'Z'},     {'7', '7'},     {' ', 0x20},    {0xFF0D, 0x0D}, {0xFF8D, 0x0D},
      {0xFF08, 0x08}, {0xFF09, 0x09}, {0xFE20, 0x09}, {0xFF1B, 0x1B}, {0xFFBE, 0x70}, {0xFFC1, 0x73},
      {0xFFC9, 0x7B}, {0xFFD5, 0x87}, {0xFFD6, 0},    {0xFFE9, 0x12}, {0xFFEA, 0x12}, {0xFFE1, 0x10},
      {0xFFE4, 0x11}, {0xFF51, 0x25}, {0xFF54, 0x28}, {0xFFFF, 0x2E}, {0xFFB0, 0x60}, {0xFFB9, 0x69},
      {';', 0xBA},    {'/', 0xBF},    {0xE9, 0},      {0x1000000, 0}, {0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plat::display::VirtualKeyOfKeysym(c.keysym), c.vk) << std::hex << c.keysym;
}

TEST(DisplayText, TitlesTurnFrom1252IntoUtf8) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"Hello", "Hello"},
      {"Ol\xE1 \xC0 vista", "Ol\xC3\xA1 \xC3\x80 vista"},
      {"\x80 5", "\xE2\x82\xAC 5"},
      {"\x93quoted\x94", "\xE2\x80\x9Cquoted\xE2\x80\x9D"},
  };
  // Bytes 0x80, 0x93 and 0x94 tell Windows-1252 from Latin-1, where they are control codes; here
  // they become three-byte sequences. 0xE1 has the same code point in both and becomes C3 A1.
  for (const Case& c : cases) EXPECT_EQ(plat::display::Utf8From1252(c.in), c.want);
}

// A listener on the abstract socket that libX11 tries first for ":n".
class WatchedDisplay {
 public:
  WatchedDisplay() {
    // Starts at a number from 600 to 899 taken from the process id, so that test processes running
    // together seldom compete, then tries upwards to 999. If no number is free, the name stays
    // empty, and the tests assert on that first.
    for (int n = 600 + static_cast<int>(getpid() % 300); fd_ < 0 && n < 1000; ++n) {
      // Non-blocking, so that Connected can ask for a client and return at once when there is
      // none.
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      // The copy starts at the second byte and leaves the first one zero, which puts the name in
      // the abstract namespace: no file is made and the name vanishes with the socket.
      std::memcpy(a.sun_path + 1, path.data(), path.size());
      // The length has to end with the last character. In an abstract name trailing zero bytes
      // count too, so passing the full structure size would bind a different name from the one a
      // client looks up.
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 4) == 0) {
        fd_ = fd;
        name_ = ":" + std::to_string(n);
      } else {
        close(fd);
      }
    }
  }
  ~WatchedDisplay() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& name() const { return name_; }
  // Takes one pending connection: true when a client connected.
  bool Connected() {
    // With no client pending, accept fails at once and the answer is false. Each true answer uses
    // up one connection and hangs up on that client.
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

TEST(DisplayChoice, HeadlessOpensNoXConnectionWhateverDisplaySays) {
  WatchedDisplay watched;
  ASSERT_FALSE(watched.name().empty());
  const char* old = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer from getenv. Later on, old just tells whether
  // the variable was set at all.
  const std::string saved = old ? old : "";
  setenv("DISPLAY", watched.name().c_str(), 1);
  // The test entry chose headless for every test.
  ASSERT_STREQ(std::getenv("QORHS_DISPLAY"), "headless");
  Backend& d = plat::display::Current();
  EXPECT_EQ(d.Name(), "headless");
  const auto s = d.CreateSurface(SurfaceParams{Rect{0, 0, 10, 10}, SurfaceKind::kFramed, "x"});
  d.SetVisible(s, true);
  d.Monitors();
  d.DestroySurface(s);
  // Creating, showing and destroying a surface and asking for monitors are all done by now, so a
  // connection made by any of them would be pending here.
  EXPECT_FALSE(watched.Connected());

  // The watch does see a client: an x11 backend asked for that display
  // connects (and fails once the listener hangs up on it).
  std::string error;
  std::unique_ptr<Backend> x;
  // Runs on its own thread because opening a display blocks until the server replies, while this
  // thread has to take the connection and close it.
  std::thread client([&] { x = plat::display::MakeX11(watched.name().c_str(), &error); });
  bool seen = false;
  // Polls for up to 2000 times 10 ms, about 20 seconds plus overhead, and stops as soon as the
  // client is seen.
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = watched.Connected();
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The thread writes x and error, so they may be read only after the join.
  client.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(x, nullptr);
  EXPECT_NE(error.find(watched.name()), std::string::npos);
  if (old) setenv("DISPLAY", saved.c_str(), 1); else unsetenv("DISPLAY");
}

// A display that takes the connection but never answers: the x11 backend
// gives up within its limit instead of hanging start-up.
TEST(DisplayChoice, ADisplayThatNeverAnswersIsGivenUp) {
  {
    // The inner block sets when the listener closes: its destructor runs before the wait below,
    // which depends on that.
    WatchedDisplay silent;
    ASSERT_FALSE(silent.name().empty());
    plat::testing::SetX11OpenLimit(300);
    std::string error;
    // The kernel completes the connection into the listen queue although nobody accepts it, so the
    // client gets through and then waits for a reply that does not come.
    auto x = plat::display::MakeX11(silent.name().c_str(), &error);
    // Raised again right after the call, so that later tests in this process do not run with the
    // short limit.
    plat::testing::SetX11OpenLimit(10000);
    EXPECT_EQ(x, nullptr);
    EXPECT_NE(error.find("no answer from X display \"" + silent.name() + "\""), std::string::npos) << error;
    // The client did reach the listener.
    EXPECT_TRUE(silent.Connected());
  }
  // Closing the listener ends the abandoned attempt: wait for it, so that it
  // does not run on while the process ends.
  for (int i = 0; i < 3000 && plat::testing::X11OpenersRunning() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(plat::testing::X11OpenersRunning(), 0);
}

TEST(DisplayPng, WritesTheComposedScreen) {
  // The process id keeps test processes running at the same time from sharing the file.
  const std::string path = ::testing::TempDir() + "display_png_test_" + std::to_string(getpid()) + ".png";
  std::vector<uint32_t> px = {0xFFFF0000u, 0x00000000u, 0xFF00FF00u, 0xFF0000FFu};
  ASSERT_TRUE(plat::display::WritePng(path, px, 2, 2));
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char sig[8] = {};
  EXPECT_EQ(std::fread(sig, 1, 8, f), 8u);
  std::fclose(f);
  // Compares just the eight signature bytes of a PNG; the pixels are not decoded.
  EXPECT_EQ(std::memcmp(sig, "\x89PNG\r\n\x1a\n", 8), 0);
  std::remove(path.c_str());
  // Four pixels cannot fill 3 by 2, so the size check has to refuse before anything reads past the
  // vector.
  EXPECT_FALSE(plat::display::WritePng(path, px, 3, 2));
}

}  // namespace

namespace display_bridge_test {

using plat::display::Rect;

LRESULT PlainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcA(h, m, w, l); }

// Top-level windows keep surfaces of the process's backend: made when first
// shown, following geometry, title and visibility, gone with the window.
TEST(DisplayBridge, TopLevelWindowsKeepSurfaces) {
  // A static, so the class is registered once per process even when the test is repeated;
  // registering the same name again would fail.
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = "DisplayBridgeTestClass";
    return RegisterClassExA(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  auto headless = plat::display::MakeHeadless();
  // Declared after the backend and so destroyed before it: the scope must end while the backend it
  // refers to still exists.
  plat::testing::DisplayScope scope(*headless);
  HWND hidden = CreateWindowExA(0, "DisplayBridgeTestClass", "QORHS Window", WS_POPUP, -16384, -16384, 300, 200,
                                nullptr, nullptr, nullptr, nullptr);
  HWND shown = CreateWindowExA(0, "DisplayBridgeTestClass", "um", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 20, 200, 100,
                               nullptr, nullptr, nullptr, nullptr);
  HWND child = CreateWindowExA(0, "DisplayBridgeTestClass", "filho", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, shown,
                               nullptr, nullptr, nullptr);
  ASSERT_NE(hidden, nullptr);
  ASSERT_NE(shown, nullptr);
  ASSERT_NE(child, nullptr);
  auto stack = headless->Stacking();
  ASSERT_EQ(stack.size(), 1u);  // neither the hidden window nor the child
  const auto s = stack[0];
  // Position and size become edges: 10 + 200 is 210 and 20 + 100 is 120.
  EXPECT_EQ(headless->GeometryOf(s), (Rect{10, 20, 210, 120}));
  EXPECT_TRUE(headless->IsVisible(s));

  SetWindowPos(shown, nullptr, 30, 40, 120, 60, SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(headless->GeometryOf(s), (Rect{30, 40, 150, 100}));
  // Hiding keeps the surface and its id; the same s turns visible again when the window is shown.
  ShowWindow(shown, SW_HIDE);
  EXPECT_FALSE(headless->IsVisible(s));
  ShowWindow(shown, SW_SHOWNOACTIVATE);
  EXPECT_TRUE(headless->IsVisible(s));
  // The first show is what creates this window's surface, and it joins the stack at the top, index
  // 1.
  ShowWindow(hidden, SW_SHOWNOACTIVATE);
  EXPECT_EQ(headless->Stacking().size(), 2u);
  // The hidden first container's place is off every screen.
  EXPECT_EQ(headless->GeometryOf(headless->Stacking()[1]), (Rect{-16384, -16384, -16084, -16184}));

  DestroyWindow(shown);
  DestroyWindow(hidden);
  EXPECT_TRUE(headless->Stacking().empty());
}

// A z-order change of a top-level window stacks its surface as the window
// manager stacks the window; a top-most window stays above a window raised
// after it.
TEST(DisplayBridge, SurfacesFollowTheZOrder) {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = "DisplayBridgeOrderClass";
    return RegisterClassExA(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  auto headless = plat::display::MakeHeadless();
  plat::testing::DisplayScope scope(*headless);
  HWND a = CreateWindowExA(0, "DisplayBridgeOrderClass", "a", WS_POPUP | WS_VISIBLE, 10, 10, 100, 100, nullptr,
                           nullptr, nullptr, nullptr);
  HWND b = CreateWindowExA(0, "DisplayBridgeOrderClass", "b", WS_POPUP | WS_VISIBLE, 50, 50, 100, 100, nullptr,
                           nullptr, nullptr, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(headless->Stacking().size(), 2u);
  // Creation order gives the starting stack: a at the bottom, b above it.
  const plat::display::SurfaceId sa = headless->Stacking()[0], sb = headless->Stacking()[1];
  // Makes SetWindowPos ignore the zero position and size, so that the calls below change nothing
  // but the order.
  const UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  SetWindowPos(a, HWND_TOP, 0, 0, 0, 0, keep);
  EXPECT_EQ(headless->Stacking(), (std::vector<plat::display::SurfaceId>{sb, sa}));
  SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, keep);
  EXPECT_EQ(headless->Stacking(), (std::vector<plat::display::SurfaceId>{sa, sb}));
  SetWindowPos(a, HWND_TOPMOST, 0, 0, 0, 0, keep);
  // HWND_TOP raises b above the ordinary windows only, so it still ends below the top-most a.
  SetWindowPos(b, HWND_TOP, 0, 0, 0, 0, keep);
  EXPECT_EQ(headless->Stacking(), (std::vector<plat::display::SurfaceId>{sb, sa}));
  // No z-order asked: the stacking stays.
  SetWindowPos(b, nullptr, 60, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_EQ(headless->Stacking(), (std::vector<plat::display::SurfaceId>{sb, sa}));
  DestroyWindow(a);
  DestroyWindow(b);
}

// What the window's handler saw of each keyboard message: the message, the
// key, and whether Ctrl and Alt were down for this thread (GetKeyState).
struct KeySeen {
  UINT msg;
  WPARAM key;
  bool ctrl;
  bool alt;
  // Lets whole vectors of records be compared in one check.
  bool operator==(const KeySeen&) const = default;
};
// Global because the window procedure has no other way to hand its records to the test. It is
// emptied before each chord.
std::vector<KeySeen> g_keysSeen;

LRESULT KeyRecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_KEYDOWN || m == WM_KEYUP || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP || m == WM_CHAR) {
    // GetKeyState is negative while a key is down. It follows the messages this thread has taken,
    // so it can differ from the state after the latest event. Returning 0 keeps recorded keys from
    // DefWindowProcA.
    g_keysSeen.push_back(KeySeen{m, w, GetKeyState(VK_CONTROL) < 0, GetKeyState(VK_MENU) < 0});
    return 0;
  }
  return DefWindowProcA(h, m, w, l);
}

// A chord's four key events all reach the window's thread before it takes
// any message (as on a loaded machine): each key's handler still sees the
// keys held when that key came, and a key with Alt held is a system key.
TEST(DisplayBridge, KeysCarryTheChordTheyWereTypedIn) {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = KeyRecordingProc;
    wc.lpszClassName = "DisplayBridgeKeyClass";
    return RegisterClassExA(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  // The concrete type is needed here, because the test feeds events in through its Deliver.
  plat::display::detail::Headless headless;
  plat::testing::DisplayScope scope(headless);
  HWND w = CreateWindowExA(0, "DisplayBridgeKeyClass", "keys", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 20, 200, 100,
                           nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(headless.Stacking().size(), 1u);
  const plat::display::SurfaceId surface = headless.Stacking()[0];
  auto key = [&](bool down, uint8_t vk, uint32_t character) {
    plat::display::InputEvent e;
    e.kind = down ? plat::display::InputEvent::kKeyDown : plat::display::InputEvent::kKeyUp;
    e.surface = surface;
    e.vk = vk;
    // A release carries no character; a press does when the key types one, and 0 otherwise.
    e.character = down ? character : 0;
    headless.Deliver(e);
  };
  using Seen = std::vector<KeySeen>;
  struct Case {
    uint8_t modifier;
    uint8_t vk;
    uint32_t character;
    // The modifier's own press already shows it down and its release already shows it up. Alt
    // itself arrives as a plain key message, while F, pressed and released with Alt held, arrives
    // as a system key.
    Seen want;
  } cases[] = {
      {VK_CONTROL, VK_OEM_PLUS, '=',
       Seen{{WM_KEYDOWN, VK_CONTROL, true, false},
            {WM_KEYDOWN, VK_OEM_PLUS, true, false},
            {WM_CHAR, '=', true, false},
            {WM_KEYUP, VK_OEM_PLUS, true, false},
            {WM_KEYUP, VK_CONTROL, false, false}}},
      {VK_MENU, 'F', 'f',
       Seen{{WM_KEYDOWN, VK_MENU, false, true},
            {WM_SYSKEYDOWN, 'F', false, true},
            {WM_SYSKEYUP, 'F', false, true},
            {WM_KEYUP, VK_MENU, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vk);
    g_keysSeen.clear();
    // All four events go in before the loop below takes a message. If the key state came from the
    // latest event, the modifier would already read as up in each record.
    key(true, c.modifier, 0);
    key(true, c.vk, c.character);
    key(false, c.vk, 0);
    key(false, c.modifier, 0);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    // The loop does not call TranslateMessage, so the expected WM_CHAR has to come from the
    // character in the delivered event.
    EXPECT_EQ(g_keysSeen, c.want);
    // Not negative means up, both in the asynchronous state and in this thread's own. A modifier
    // left down would spoil the next chord.
    EXPECT_GE(GetAsyncKeyState(c.modifier), 0);
    EXPECT_GE(GetKeyState(c.modifier), 0);
  }
  DestroyWindow(w);
}

}  // namespace display_bridge_test
