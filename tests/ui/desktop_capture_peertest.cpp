// Captured areas written in each format, checked by file(1), pngcheck,
// ImageMagick's identify, tiffinfo and giftext.
#include "ui/desktop_capture.h"

#include "tests/testing/eventually.h"
#include "tests/testing/needs.h"
#include "tests/testing/test_dir.h"

#include <gtest/gtest.h>
#include <plat/gdi.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <cstdio>
#include <string>
#include <thread>

namespace desktop_capture_peertest {

using qorhs::testing::TestFile;

// Standard error is merged in because some tools report there. The exit status is dropped, so
// callers judge by the text alone; if the pipe cannot be opened the result is empty and their
// searches fail.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// A 123 x 45 area dragged with the synthetic mouse.
HBITMAP CaptureArea() {
  // The capture blocks until the drag ends, so it runs on a second thread while this one plays the
  // mouse. Input has to wait until the overlay holds the mouse, or it would not reach it.
  HBITMAP bitmap = nullptr;
  std::thread t([&] { bitmap = SKINTakeScreenShot(); });
  EXPECT_TRUE(qorhs::testing::Eventually([] {
    HWND overlay = FindWindowA(nullptr, kCaptureOverlayTitle);
    return overlay != nullptr && GetCapture() == overlay;
  }));
  // Dragged from the lower right to the upper left: 500 - 377 gives the width 123 and 300 - 255
  // the height 45.
  plat::testing::MouseMove(500, 300);
  plat::testing::MouseButton(VK_LBUTTON, true);
  plat::testing::MouseMove(377, 255);
  plat::testing::MouseButton(VK_LBUTTON, false);
  // The join also makes the worker's write to the bitmap handle visible here.
  t.join();
  return bitmap;
}

TEST(CapturePeer, WrittenFilesPassTheirFormatsTools) {
  QORHS_NEED_PROGRAMS("file", "pngcheck", "identify", "tiffinfo", "giftext");
  HBITMAP bitmap = CaptureArea();
  ASSERT_NE(bitmap, nullptr);
  // Both expectations are fragments searched for in the output; formats with a null tool get only
  // the file and identify checks.
  struct Case {
    const char* name;
    const char* fileSays;
    const char* tool;  // a second checker, with what it must print
    const char* toolSays;
  } cases[] = {
      {"c.png", "PNG image data, 123 x 45", "pngcheck -v", "No errors detected"},
      {"c.bmp", "PC bitmap", nullptr, nullptr},
      {"c.jpg", "JPEG image data", nullptr, nullptr},
      {"c.gif", "GIF image data, version 87a, 123 x 45", "giftext", "Width = 123, Height = 45"},
      {"c.tif", "TIFF image data", "tiffinfo", "Image Width: 123 Image Length: 45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = TestFile(c.name);
    ASSERT_EQ(SaveBitmapForFile(bitmap, path.c_str()), 1);
    EXPECT_NE(Output("file '" + path + "'").find(c.fileSays), std::string::npos) << Output("file '" + path + "'");
    const std::string identified = Output("identify '" + path + "'");
    // The surrounding spaces keep a longer number such as 1123x45 from matching.
    EXPECT_NE(identified.find(" 123x45 "), std::string::npos) << identified;
    if (c.tool != nullptr) {
      const std::string out = Output(std::string(c.tool) + " '" + path + "'");
      EXPECT_NE(out.find(c.toolSays), std::string::npos) << out;
    }
  }
  DeleteObject(bitmap);
}

}  // namespace desktop_capture_peertest
