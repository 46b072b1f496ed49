// Two running containers message each other over their instance channels:
// A's page sends two requests to B with QORHSSendIPCMessage; B's page
// answers in QORHSOnIPCMessage; each answer comes back to the callback of
// its own request in A.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "services/pipe_send.h"
#include "testing/place_program.h"

namespace {
namespace ipc_instances_slowtest {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

const char kDef[] = "log\n\tenable: Yes\n\tname: \"app.log\"\napplication\n\tname: Peer\n\tid: 1\n";

// B answers every text; "quit" ends it with code 3. Without a quit it ends
// by itself with code 9, so it never outlives the test.
const char kPageB[] = R"HTML(<html><head><script>
function QORHSOnIPCMessage(id, text) {
  if (text == "quit") { external.QORHSSetExitCode(3); setTimeout(function () { window.close(); }, 10); }
  return id + " answers " + text;
}
function QORHSOnIPCReady() {
  var a = [];
  for (var i = 0; i < arguments.length; i++) a.push(typeof arguments[i] + ":" + arguments[i]);
  external.QOROutputToConsole("ready " + a.join(","));
}
setTimeout(function () { external.QORHSSetExitCode(9); window.close(); }, 25000);
external.QORSetApplicationAsReady();
</script></head></html>)HTML";

// A sends two requests and reports each answer with its callback; when both
// came it tells B to quit and ends with code 5 (7 when a send failed).
const char kPageA[] = R"HTML(<html><head><script>
var got = 0;
function done() { if (++got == 2) { external.QORHSSendIPCMessage("peer.b", "quit", function () {}); external.QORHSSetExitCode(5); setTimeout(function () { window.close(); }, 10); } }
var r1 = external.QORHSSendIPCMessage("peer.b", "h\u00e9llo one", function (answer) { external.QOROutputToConsole("first: " + (answer == "peer.b answers h\u00e9llo one") + " " + arguments.length); done(); });
var r2 = external.QORHSSendIPCMessage("peer.b", "two", function (answer) { external.QOROutputToConsole("second: " + answer + " " + arguments.length); done(); });
var r3 = external.QORHSSendIPCMessage("nobody.serves", "x", function () {});
external.QOROutputToConsole("sent: " + r1 + " " + r2 + " " + r3);
if (r1 != 0 || r2 != 0) { external.QORHSSetExitCode(7); window.close(); }
setTimeout(function () { external.QORHSSetExitCode(8); window.close(); }, 20000);
</script></head></html>)HTML";

class IPCInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qipcXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* app : {"a", "b"}) {
      const std::string folder = dir_ + "/" + app;
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, folder + "/peer"));
      WriteAll(folder + "/peer.def", kDef);
      WriteAll(folder + "/Loader.def", "application\n\tname: Peer\n\tid: 1\n");
    }
    WriteAll(dir_ + "/a/Loader.html", kPageA);
    WriteAll(dir_ + "/b/Loader.html", kPageB);
  }
  void TearDown() override { (void)std::system(("rm -rf '" + dir_ + "'").c_str()); }
  // Runs the app of a folder with its instance id (its channel id too); the exit code.
  int Run(const std::string& app, const std::string& id) {
    const std::string folder = dir_ + "/" + app;
    const std::string cmd = "cd '" + folder + "' && env -u QORHS_BOX_ANSWERS XDG_RUNTIME_DIR='" + dir_ +
                            "' timeout 60 ./peer 'id(" + id + ")' > out.txt 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string dir_;
};

TEST_F(IPCInstancesTest, RequestsOfOneInstanceAreAnsweredByAnother) {
  int codeB = -1;
  std::thread b([&] { codeB = Run("b", "peer.b"); });
  // B serves once its log says so and its page has loaded (bounded by B's own end).
  bool serving = false;
  for (int i = 0; i < 1200 && !serving; ++i) {
    const std::string log = ReadAll(dir_ + "/b/app.log");
    serving = log.find("IPCPipeServer: serving \"peer.b\"") != std::string::npos &&
              log.find("*** Peer initialized") != std::string::npos;
    if (!serving) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(serving) << ReadAll(dir_ + "/b/app.log");
  // An event from outside reaches B's QORHSOnIPCReady, one argument per
  // convertible parameter (null is none).
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  EXPECT_EQ(IPCMsgSendText("{\"t\":\"e a\",\"c\":\"Ready\",\"p\":[7,\"YQ==\",null,2.5,true]}", "peer.b"),
            kIPCSendOk);
  const int codeA = Run("a", "peer.a");
  b.join();
  const std::string outA = ReadAll(dir_ + "/a/out.txt");
  EXPECT_EQ(codeA, 5) << outA << ReadAll(dir_ + "/a/app.log");
  const std::string outB = ReadAll(dir_ + "/b/out.txt");
  EXPECT_EQ(codeB, 3) << outB << ReadAll(dir_ + "/b/app.log");
  EXPECT_NE(outB.find("ready number:7,string:a,number:2.5,boolean:true\n"), std::string::npos) << outB;
  EXPECT_NE(outA.find("sent: 0 0 104"), std::string::npos) << outA;
  // The text travels as UTF-8 both ways; the answer reaches the callback of its own request.
  EXPECT_NE(outA.find("first: true 1\n"), std::string::npos) << outA;
  EXPECT_NE(outA.find("second: peer.b answers two 1\n"), std::string::npos) << outA;
}

}  // namespace ipc_instances_slowtest
}  // namespace
