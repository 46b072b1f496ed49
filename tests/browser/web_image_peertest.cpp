// Web pictures: an http picture of the page is downloaded on a thread of
// its own from a python3 http.server on loopback. The paint that asks for
// it does not wait for it; once it arrives on the page's thread the page
// lays out again and shows it at its size.
#include "browser/paint_pages.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/test_dir.h"

#include <plat/testing/gdi.h>
#include <plat/user.h>

#include <cstdio>

namespace web_image_peertest {

using namespace paint_pages;

// Serves /red.bmp, a 6 x 4 red BMP, once the file named by the first
// argument exists (at most 60 seconds); any other path is 404.
constexpr char kServer[] = R"(
import http.server, os, struct, sys, time
gate = sys.argv[1]
rows = b''.join(bytes([0, 0, 255]) * 6 + b'\0\0' for _ in range(4))
bmp = b'BM' + struct.pack('<IHHI', 54 + len(rows), 0, 0, 54) + struct.pack(
    '<IiiHHIIiiII', 40, 6, 4, 1, 24, 0, len(rows), 2835, 2835, 0, 0) + rows
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path != '/red.bmp':
            self.send_error(404); return
        end = time.time() + 60
        while not os.path.exists(gate) and time.time() < end:
            time.sleep(0.02)
        self.send_response(200)
        self.send_header('Content-Type', 'image/bmp')
        self.send_header('Content-Length', str(len(bmp)))
        self.end_headers()
        self.wfile.write(bmp)
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

void PumpPageMessages() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

TEST(WebImage, ArrivesOffThePageThreadAndIsPaintedAtItsSize) {
  plat::testing::UseTestFont font;
  const std::string gate = qorhs::testing::TestFile("gate");
  std::remove(gate.c_str());
  qorhs::testing::PythonPeer server(kServer, {gate});
  ASSERT_GT(server.port(), 0);
  const std::string port = std::to_string(server.port());
  PumpPageMessages();  // the page's thread has its queue
  Page page("<html><body style='margin:0; background:#ffffff'><img src='http://127.0.0.1:" + port +
            "/red.bmp' style='position:absolute; left:10px; top:10px'><img src='http://127.0.0.1:" + port +
            "/missing.bmp' style='position:absolute; left:40px; top:10px'></body></html>");
  // The first paint returns while the server still holds the picture back.
  DibCanvas first(60, 30, 0xFF808080u);
  PaintPage(page.doc, first.dc, POINT{0, 0}, RECT{0, 0, 60, 30});
  EXPECT_EQ(Rgb(first.At(12, 12)), 0xFFFFFFu);

  std::FILE* f = std::fopen(gate.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  DibCanvas c(60, 30, 0xFF808080u);
  const bool shown = qorhs::testing::StepUntil(
      [&] {
        PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 60, 30});
        return Rgb(c.At(12, 12)) == 0xFF0000u;
      },
      [] {
        PumpPageMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
  ASSERT_TRUE(shown);
  // At its own size, 6 x 4; the missing picture shows nothing.
  EXPECT_EQ(Rgb(c.At(15, 13)), 0xFF0000u);
  EXPECT_EQ(Rgb(c.At(16, 13)), 0xFFFFFFu);
  EXPECT_EQ(Rgb(c.At(15, 14)), 0xFFFFFFu);
  EXPECT_EQ(Rgb(c.At(41, 11)), 0xFFFFFFu);
}

}  // namespace web_image_peertest
