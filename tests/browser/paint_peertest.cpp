// The painted page on the composed screen, read by Pillow: the window's
// pixels in the process's screen PNG equal litehtml's own draw of the same
// page through the same container, and its background, border and picture
// have their colours.
#include "browser/paint_pages.h"
#include "testing/child_process.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

#include <plat/testing/display.h>
#include <plat/testing/gdi.h>

#include <cstdio>
#include <sstream>

namespace paint_peertest {

using namespace paint_pages;

TEST_F(ControlPaint, ScreenPngShowsWhatLitehtmlDrawsReadByPillow) {
  QORHS_NEED_PYTHON_MODULES("PIL", "numpy");
  plat::testing::UseTestFont font;
  std::unique_ptr<QorFiles> files(PageFiles());
  Navigate(u"qor://app/p.htm");
  const std::string png = qorhs::testing::TestFile("screen.png");
  ASSERT_TRUE(plat::testing::DumpScreenPng(png));

  // The reference: litehtml's draw of the same page at the window's size,
  // its BGRA rows written raw.
  Page page(kPage, 240, 160, 100, u"qor://app/p.htm");
  DibCanvas alone(240, 160, 0xFFFFFFFFu);
  DrawLayoutAlone(page.doc, alone.dc);
  const std::string raw = qorhs::testing::TestFile("alone.raw");
  FILE* f = std::fopen(raw.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(alone.bits, 4, 240 * 160, f), 240u * 160u);
  std::fclose(f);

  const std::string script =
      "import sys\n"
      "import numpy as np\n"
      "from PIL import Image\n"
      "s = np.asarray(Image.open(sys.argv[1]).convert(\"RGB\"))[200:360, 300:540].astype(int)\n"
      "r = np.fromfile(sys.argv[2], dtype=np.uint8).reshape(160, 240, 4)[:, :, 2::-1].astype(int)\n"
      "print(int((s != r).any(axis=2).sum()))\n"
      "for x, y in ((11, 11), (20, 20), (102, 12), (12, 62), (30, 70), (200, 150)):\n"
      "  print(\"%02x%02x%02x\" % tuple(s[y, x]))\n";
  const std::string py = qorhs::testing::TestFile("read.py");
  f = std::fopen(py.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  std::istringstream out(
      qorhs::testing::RunCommand("timeout 60 python3 '" + py + "' '" + png + "' '" + raw + "' 2>&1"));
  std::string differing;
  std::getline(out, differing);
  EXPECT_EQ(differing, "0");
  std::vector<std::string> colours;
  for (std::string line; std::getline(out, line);) colours.push_back(line);
  EXPECT_EQ(colours, (std::vector<std::string>{"0000ff", "ff0000", "c00000", "00c000", "ffff00", "ffffff"}));
}

}  // namespace paint_peertest
