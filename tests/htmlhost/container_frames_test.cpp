// Frames in a container: window.external is decided for each frame
// document by its own address.
#include "container_fixture.h"

#include <string>

namespace {

class ContainerFramesTest : public BrowserContainerTest {};

TEST_F(ContainerFramesTest, LocalFramesGetExternalAndOthersNone) {
  WritePage("<html><script>var has = String(window.external != null);</script></html>", "frame.html");
  const struct {
    DWORD flags;
    const char* expected;
  } kCases[] = {
      // In a container with the native interface: the local frame has it, the blank one not.
      {kQor, "true/true/false"},
      // Without it neither the page nor its frames get it.
      {WB_MAINWINDOW, "false/false/false"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.flags);
    HWND w = Open(
        "<html><body><iframe id=local src=\"frame.html\"></iframe><iframe id=blank></iframe>\n"
        "<script>var trace = String(window.external != null) + '/' + local.contentWindow.has + '/' +\n"
        "  String(blank.contentWindow.external != null);</script></body></html>",
        k.flags);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(Global(w, u"trace"), k.expected);
    DestroyWindow(w);
  }
}

TEST_F(ContainerFramesTest, FramesCompleteBeforeThePageAndReadinessComesOnce) {
  WritePage("<html><p>frame</p></html>", "frame.html");
  const std::string page =
      "<html><script>var log = [];\n"
      "function QOROnDocumentComplete() {\n"
      "  var a = Array.prototype.join.call(arguments, ',');\n"
      "  log.push('complete:' + (a.indexOf('frame.html') >= 0 ? 'frame' : 'page') + ':' + a.slice(a.lastIndexOf(',') + 1));\n"
      "}\n"
      "function QOROnContainerReady() { log.push('ready'); }\n"
      "</script><body><iframe src=\"frame.html\"></iframe></body></html>";
  const struct {
    DWORD flags;
    const char* expected;
  } kCases[] = {
      {WB_MAINWINDOW, "complete:frame:false complete:page:true"},
      {kQor, "ready"},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.flags);
    HWND w = Open(page, k.flags);
    ASSERT_NE(w, nullptr);
    Pump();
    EXPECT_EQ(Eval(w, u"log.join(' ')"), k.expected);
    DestroyWindow(w);
  }
}

}  // namespace
