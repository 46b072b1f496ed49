// Scripts the parser reaches whose web source did not come with the page
// (those document.write puts in, and the page's own when it was not
// fetched with it) are fetched off the page's thread from a python3
// http.server on loopback: the parse waits, the script that wrote one
// finishes first, and the scripts after it run once it has, in document
// order; the page completes after that.
#include "browser/harness.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/test_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace written_scripts_peertest {

using browser_test::BrowserHarness;

// /s.js?<percent-encoded text> answers that text as a script; /held.js
// answers once the file named by the first argument exists (at most 60
// seconds); anything else is 404.
constexpr char kServer[] = R"(
import http.server, os, sys, time, urllib.parse
gate = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        path, _, query = self.path.partition('?')
        if path == '/held.js':
            end = time.time() + 60
            while not os.path.exists(gate) and time.time() < end:
                time.sleep(0.02)
            body = b"o.push('held');"
        elif path == '/s.js':
            body = urllib.parse.unquote(query).encode()
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header('Content-Type', 'application/javascript')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

// The address of a script whose text is `js`.
std::string Src(const std::string& js) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "/s.js?";
  for (unsigned char c : js) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A page whose first script writes a script of that address and an inline
// one after it, then goes on; a script of the markup follows.
std::string Writer(const std::string& src) {
  return "<script>var o = ['a']; document.write(\"<script src='" + src +
         "'><\\/script><script>o.push('c')<\\/script>\"); o.push('b');</script><script>o.push('d')</script>";
}

struct OrderCase {
  const char* name;
  std::string page;    // the body's markup, before the onload script
  const char* before;  // the order when the page's load call returns
  const char* after;   // the order once the page completed
};

std::vector<OrderCase> Cases() {
  const std::string w2 = Src("o.push('w2');");
  return {
      {"WrittenThenInline", Writer(Src("o.push('w'); document.write(\"<script>o.push('x')<\\/script>\");")), "a,b",
       "a,b,w,x,c,d,load"},
      {"WrittenWritesWritten",
       Writer(Src("o.push('w'); document.write(\"<script src='" + w2 +
                  "'><\\/script><script>o.push('y')<\\/script>\"); o.push('w-end');")),
       "a,b", "a,b,w,w-end,w2,y,c,d,load"},
      {"WrittenMissing", Writer("/missing.js"), "a,b", "a,b,c,d,load"},
      {"MarkupScriptNotFetchedWithThePage",
       "<script>var o = ['a'];</script><script src='" + Src("o.push('p');") + "'></script><script>o.push('c')</script>",
       "a", "a,p,c,load"},
  };
}

class WrittenScripts : public ::testing::TestWithParam<OrderCase> {};

TEST_P(WrittenScripts, RunInDocumentOrderOnceTheirSourceCame) {
  qorhs::testing::PythonPeer server(kServer, {qorhs::testing::TestFile("gate")});
  ASSERT_GT(server.port(), 0);
  BrowserHarness h;
  h.RunUntilIdle();  // the page's thread has its queue
  const std::string page = "<html><head></head><body>" + GetParam().page +
                           "<script>window.onload = function () { o.push('load'); };</script></body></html>";
  h.doc.LoadText(std::u16string(page.begin(), page.end()),
                 u"http://127.0.0.1:" + [&] {
                   const std::string port = std::to_string(server.port());
                   return std::u16string(port.begin(), port.end());
                 }() + u"/page.html");
  // The load returned without waiting: the parse waits for the script.
  EXPECT_EQ(h.Eval(u"o.join(',')"), GetParam().before);
  EXPECT_EQ(browser_test::Narrow(h.doc.ReadyState()), "loading");
  ASSERT_TRUE(qorhs::testing::StepUntil([&] { return h.doc.ReadyState() == u"complete"; },
                                        [&] {
                                          h.RunUntilIdle();
                                          std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                        }));
  EXPECT_EQ(h.Eval(u"o.join(',')"), GetParam().after);
  EXPECT_TRUE(h.ScriptErrors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WrittenScripts, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<OrderCase>& info) { return info.param.name; });

// Stopping the page while its parse waits ends the parse where it stands:
// no later script runs, onload does not, and the page is complete.
TEST(WrittenScriptsStopped, EndTheParseWhereItStands) {
  const std::string gate = qorhs::testing::TestFile("gate");
  std::remove(gate.c_str());
  qorhs::testing::PythonPeer server(kServer, {gate});
  ASSERT_GT(server.port(), 0);
  BrowserHarness h;
  h.RunUntilIdle();
  const std::string port = std::to_string(server.port());
  const std::string page = "<html><body>" + Writer("/held.js") +
                           "<script>window.onload = function () { o.push('load'); };</script></body></html>";
  h.doc.LoadText(std::u16string(page.begin(), page.end()),
                 u"http://127.0.0.1:" + std::u16string(port.begin(), port.end()) + u"/page.html");
  EXPECT_EQ(browser_test::Narrow(h.doc.ReadyState()), "loading");
  h.doc.StopFetches();
  EXPECT_EQ(browser_test::Narrow(h.doc.ReadyState()), "complete");
  std::FILE* f = std::fopen(gate.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  h.RunUntilIdle();
  EXPECT_EQ(h.Eval(u"o.join(',')"), "a,b");
}

}  // namespace written_scripts_peertest
