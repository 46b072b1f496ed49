/*
 * Exercises the screen capture from mouse input to bitmap, and then the writing of bitmaps to
 * image files. The capture blocks its thread, so each one runs on a worker while the test thread
 * waits for the overlay to hold the mouse, sends input and joins. The caller then owns the
 * returned bitmap and deletes it. The file tests need no overlay: they write small pictures to
 * test paths and check return values, leading bytes and recorded status.
 */
#include "ui/desktop_capture.h"

#include "tests/testing/eventually.h"
#include "tests/testing/test_dir.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace desktop_capture_test {

using qorhs::testing::TestFile;

// A file that cannot be opened yields an empty string, just like an empty file.
std::string Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct Capture {
  HBITMAP bitmap = nullptr;
  RECT area{};
};

// Runs the capture on a thread of its own and drives it with the synthetic
// mouse once its overlay holds the mouse.
Capture RunCapture(const std::function<void(HWND overlay)>& input) {
  Capture c;
  // The worker writes straight into the local result, so the join must come before the return.
  std::thread t([&] { c.bitmap = SKINTakeScreenShot(&c.area); });
  HWND overlay = nullptr;
  EXPECT_TRUE(qorhs::testing::Eventually([&] {
    overlay = FindWindowA(nullptr, kCaptureOverlayTitle);
    return overlay != nullptr && GetCapture() == overlay;
  }));
  // The callback gets the overlay so that it can post keys to it as well as move the mouse.
  if (overlay != nullptr) input(overlay);
  t.join();
  return c;
}

// The button goes down at the first point and up at the last, with one move in between so the band
// is also redrawn partway.
void Drag(POINT from, POINT to) {
  plat::testing::MouseMove(from.x, from.y);
  plat::testing::MouseButton(VK_LBUTTON, true);
  plat::testing::MouseMove((from.x + to.x) / 2, (from.y + to.y) / 2);
  plat::testing::MouseMove(to.x, to.y);
  plat::testing::MouseButton(VK_LBUTTON, false);
}

SIZE SizeOf(HBITMAP b) {
  BITMAP bm{};
  GetObjectA(b, sizeof bm, &bm);
  return SIZE{bm.bmWidth, bm.bmHeight};
}

TEST(Capture, DragsInEitherDirectionGiveTheSameArea) {
  // The same two opposite corners in both orders; either way the area must come out with left
  // below right and top below bottom, 300 by 200.
  const POINT corners[][2] = {{{100, 50}, {400, 250}}, {{400, 250}, {100, 50}}};
  for (const auto& drag : corners) {
    Capture c = RunCapture([&](HWND) { Drag(drag[0], drag[1]); });
    ASSERT_NE(c.bitmap, nullptr);
    EXPECT_EQ(c.area.left, 100);
    EXPECT_EQ(c.area.top, 50);
    EXPECT_EQ(c.area.right, 400);
    EXPECT_EQ(c.area.bottom, 250);
    SIZE s = SizeOf(c.bitmap);
    EXPECT_EQ(s.cx, 300);
    EXPECT_EQ(s.cy, 200);
    DeleteObject(c.bitmap);
  }
  // After the captures neither the mouse capture nor the overlay window may be left over.
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(FindWindowA(nullptr, kCaptureOverlayTitle), nullptr);
}

TEST(Capture, EscapeCancelsTheDragThenTheCapture) {
  // During a drag Escape only drops the rubber band: the next drag counts.
  Capture c = RunCapture([](HWND overlay) {
    plat::testing::MouseMove(10, 10);
    // This drag starts at 10,10, so a left edge of 20 below shows that the area came from the
    // second drag.
    plat::testing::MouseButton(VK_LBUTTON, true);
    plat::testing::MouseMove(200, 200);
    PostMessageA(overlay, WM_KEYDOWN, VK_ESCAPE, 0);
    plat::testing::MouseButton(VK_LBUTTON, false);  // no drag any more: ignored
    PostMessageA(overlay, WM_KEYDOWN, 'A', 0);       // swallowed
    Drag(POINT{20, 30}, POINT{60, 50});
  });
  ASSERT_NE(c.bitmap, nullptr);
  EXPECT_EQ(c.area.left, 20);
  EXPECT_EQ(c.area.right, 60);
  DeleteObject(c.bitmap);
  // Without a drag Escape ends the capture with nothing.
  Capture none = RunCapture([](HWND overlay) { PostMessageA(overlay, WM_KEYDOWN, VK_ESCAPE, 0); });
  EXPECT_EQ(none.bitmap, nullptr);
}

TEST(Capture, ZeroWidthGivesNoBitmap) {
  // The drag is 300 pixels high but 300 - 300 = 0 wide, and one empty dimension is enough for no
  // bitmap.
  Capture c = RunCapture([](HWND) { Drag(POINT{300, 100}, POINT{300, 400}); });
  EXPECT_EQ(c.bitmap, nullptr);
}

// Mixed case as in x.PNG and x.Gif is accepted, while the longer spellings jpeg and tiff and a
// missing extension return 0 and write nothing.
TEST(ImageFiles, ExtensionChoosesTheFormat) {
  struct Case {
    const char* name;
    const char* magic;  // start of the file; null: nothing written
  } cases[] = {
      {"x.PNG", "\x89PNG"}, {"x.bmp", "BM"},     {"x.Gif", "GIF8"}, {"x.tif", "II*"},
      {"x.jpg", "\xFF\xD8"}, {"x.jpeg", nullptr}, {"x.tiff", nullptr}, {"noextension", nullptr},
  };
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, 8, 4);
  ReleaseDC(nullptr, screen);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TestFile(c.name);
    EXPECT_EQ(SaveBitmapForFile(bitmap, path.c_str()), c.magic != nullptr ? 1 : 0);
    const std::string bytes = Bytes(path);
    if (c.magic != nullptr) {
      // Only as many bytes as the expected start has are compared, three for the TIFF case and two
      // for JPEG.
      EXPECT_EQ(bytes.substr(0, std::string(c.magic).size()), c.magic);
    } else {
      EXPECT_TRUE(bytes.empty());
    }
  }
  DeleteObject(bitmap);
}

TEST(ImageFiles, AFailedWriteIsReportedAndKeepsItsStatus) {
  Gdiplus::Bitmap picture(4, 4, Gdiplus::PixelFormat24bppRGB);
  // The record only points at the picture, which therefore has to outlive it.
  GdipImageRecord record{&picture};
  const std::string path = TestFile("missing/folder/x.png");
  // The extension is valid, but the folder does not exist, so the failure comes from the write and
  // its status stays in the record.
  EXPECT_EQ(GetImageEncoderForFile(path.c_str(), &record), 0);
  EXPECT_EQ(record.lastStatus, Gdiplus::Win32Error);
  GdipImageRecord fine{&picture};
  EXPECT_EQ(GetImageEncoderForFile(TestFile("y.png").c_str(), &fine), 1);
  EXPECT_EQ(fine.lastStatus, Gdiplus::Ok);
  EXPECT_EQ(SaveBitmapForFile(nullptr, TestFile("z.png").c_str()), 0);
}

}  // namespace desktop_capture_test
