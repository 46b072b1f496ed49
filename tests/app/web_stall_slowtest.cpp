// A window of the built qorhs (headless) whose page is on a python3 server
// on loopback that accepts the request and never answers: the navigation
// ends with INET_E_CONNECTION_TIMEOUT (0x800C000B) once the server has been
// silent for the part time-out, which the container logs as its navigation
// error, while the application runs on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/needs.h"

namespace {
namespace web_stall_slowtest {

// Writes its port to "port"; "/stall" is taken and never answered.
constexpr char kServer[] = R"PY(
import http.server, os, sys, threading
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        with open("requests.log", "a") as f:
            f.write(self.path + "\n")
        threading.Event().wait(int(sys.argv[1]))
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open("port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename("port.tmp", "port")
threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Event().wait(int(sys.argv[1]))
)PY";

TEST(WebStall, APageWhoseServerStaysSilentEndsWithATimeOut) {
  QORHS_NEED_PROGRAMS("python3");
  appcalls::ProbeRun run("stall");
  appcalls::WriteFile(run.App("server.py"), kServer);
  appcalls::Process server("/usr/bin/python3 server.py 150", run.dir() + "/app", run.dir() + "/server.out");
  ASSERT_TRUE(appcalls::WaitFor([&] { return !appcalls::ReadFile(run.App("port")).empty(); }, 30000))
      << appcalls::ReadFile(run.dir() + "/server.out");
  const std::string port = appcalls::ReadFile(run.App("port"));
  // The window stays until the test writes "done".
  run.Start(R"JS(
var opened = new VBArray(external.QORNewWindow(null, "http://127.0.0.1:" + ")JS" + port +
                R"JS(/stall", "Stall", 0, 0, 200, 100, 0, null, "stall", "", 0, "")).toArray();
note("opened " + opened[0]);
setInterval(function () {
  if (new VBArray(external.QORReadTextFile(home + "done", 1)).toArray()[0] === 0) finish(0);
}, 100);
)JS",
            {{"QORHS_NET_LOOPBACK_ONLY", "1"}, {"QORHS_INET_DIR", run.dir()}});
  const std::string line = "NAVIGATEERROR: Navigation Error - URL: \"http://127.0.0.1:" + port +
                           "/stall\", StatusCode: 2148270091";
  auto log = [&] { return appcalls::ReadFile(run.App("probe.log")); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return appcalls::ReadFile(run.App("requests.log")) == "/stall\n"; }, 30000))
      << log();
  const bool ended = appcalls::WaitFor([&] { return log().find(line) != std::string::npos; }, 120000);
  appcalls::WriteFile(run.App("done"), "done\n");
  EXPECT_EQ(run.Wait(30000), 0) << run.Output();
  ASSERT_TRUE(ended) << log();
  EXPECT_NE(run.Notes().find("opened 0"), std::string::npos) << run.Notes();
}

}  // namespace web_stall_slowtest
}  // namespace
