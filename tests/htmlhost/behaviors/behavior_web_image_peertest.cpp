// An element behaviour whose picture is a web address: the element has no
// picture while the container's image thread fetches it from a python3
// http.server on loopback, and loads it at its next paint once it arrived.
#include "htmlhost/behaviors/behavior.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/needs.h"
#include "testing/test_dir.h"
#include "tests/htmlhost/container_fixture.h"

#include <plat/gdi.h>
#include <plat/user.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {
namespace behavior_web_image_peertest {

// Serves /red.bmp, a 20 x 20 red BMP, once the file named by the first
// argument exists (at most 60 seconds), and counts its requests in the file
// named by the second; any other path is 404.
constexpr char kServer[] = R"(
import http.server, os, struct, sys, time
gate, count = sys.argv[1], sys.argv[2]
rows = b''.join(bytes([0, 0, 255]) * 20 for _ in range(20))
bmp = b'BM' + struct.pack('<IHHI', 54 + len(rows), 0, 0, 54) + struct.pack(
    '<IiiHHIIiiII', 40, 20, 20, 1, 24, 0, len(rows), 2835, 2835, 0, 0) + rows
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path != '/red.bmp':
            self.send_error(404); return
        with open(count, 'a') as f: f.write('x')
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

class BehaviorWebImagePeerTest : public PageHostTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("/usr/bin/python3");
    ASSERT_NO_FATAL_FAILURE(StartHost("qbwi"));
  }
  void TearDown() override {
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
  }
  static void Repaint(HWND server) {
    InvalidateRect(server, nullptr, TRUE);
    UpdateWindow(server);
  }
};

TEST_F(BehaviorWebImagePeerTest, AWebPictureIsFetchedOnceAndLoadedWhenItArrives) {
  const std::string gate = qorhs::testing::TestFile("gate");
  const std::string count = qorhs::testing::TestFile("count");
  std::remove(gate.c_str());
  qorhs::testing::PythonPeer server(kServer, {gate, count});
  ASSERT_GT(server.port(), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/red.bmp";
  HWND w = OpenPage("webimage",
                    WritePage("<html><body style='margin:0; background:#ffffff'>"
                              "<div id=pic style='behavior:url(#default#QORImage); -qor-image-file:url(" +
                              url +
                              "); position:absolute; left:10px; top:10px; width:20px; height:20px'></div>"
                              "</body></html>"));
  ASSERT_NE(w, nullptr);
  SetWindowPos(w, nullptr, 100, 100, 200, 120, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  Pump();
  HWND server_window = FindPageServer(w);
  ASSERT_NE(server_window, nullptr);
  CQORElementBehavior* picture = nullptr;
  for (DWORD id = 1; id < 4096 && !picture; ++id) {
    CQORElementBehavior* b = CQORElementBehavior::FromId(id);
    if (!b) continue;
    if (b->ElementId() == "pic") {
      picture = b;
    } else {
      b->Release();
    }
  }
  ASSERT_NE(picture, nullptr);
  ASSERT_TRUE(picture->Skin().HasObject());
  QORBASESKIN* skin = picture->Skin().get();
  // The first paint asks for the picture; while the server holds it back
  // the element has none.
  Repaint(server_window);
  ASSERT_TRUE(qorhs::testing::Eventually([&] {
    std::FILE* f = std::fopen(count.c_str(), "r");
    if (f != nullptr) std::fclose(f);
    return f != nullptr;
  }));
  Repaint(server_window);
  EXPECT_TRUE(picture->ImagePath().empty());
  EXPECT_FALSE(skin->layers[0].image.image.HasObject());

  std::FILE* open = std::fopen(gate.c_str(), "w");
  ASSERT_NE(open, nullptr);
  std::fclose(open);
  // Once it arrived the behaviour holds the downloaded file and its next
  // paint loads the picture at its size.
  const bool arrived = qorhs::testing::StepUntil(
      [&] {
        Repaint(server_window);
        return skin->layers[0].image.image.HasObject();
      },
      [] {
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      });
  ASSERT_TRUE(arrived);
  EXPECT_FALSE(picture->ImagePath().empty());
  EXPECT_EQ(skin->layers[0].image.image->width, 20);
  EXPECT_EQ(skin->layers[0].image.image->height, 20);
  // Repaints and style reads after the arrival ask for nothing more.
  picture->MarkStylesDirty();
  Repaint(server_window);
  picture->Release();
  std::FILE* f = std::fopen(count.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char seen[8] = {};
  const size_t n = std::fread(seen, 1, sizeof seen, f);
  std::fclose(f);
  EXPECT_EQ(n, 1u);
}

}  // namespace behavior_web_image_peertest
}  // namespace
