// Start-up, package and instance roads through the probe application: an
// instance event whose values script cannot all take, an instance command
// while no main container is named, extraction and write opens over
// read-only files from page script, and the log size of the settings file.
#include <string>

#include "app/probe_run.h"
#include "testing/needs.h"

namespace appcalls {
namespace launch_roads_peertest {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kHelpers =
    "function val(v) { try { return new VBArray(v).toArray().join(); } catch (e) { return String(v); } }\n"
    "function arr(v) { try { return new VBArray(v).toArray(); } catch (e) { return ['not an array ' + v]; } }\n";

// A value of a type script does not take adds no argument: the string after
// it is the handler's first and only argument.
TEST(LaunchRoads, InstanceEventValueOfAnotherTypeAddsNoArgument) {
  QORHS_NEED_PROGRAMS("python3");
  ProbeRun run("launchroads");
  WriteFile(run.dir() + "/client.py", kInstancePipeClient);
  WriteFile(run.App("probe.def"), ReadFile(run.App("probe.def")) + "arguments\n\tipcid: roads.chan\n");
  run.Start(std::string(kHelpers) +
            "function QORHSOnIPCReady() {\n"
            "  var a = [];\n"
            "  for (var i = 0; i < arguments.length; ++i) a.push(typeof arguments[i] + ':' + arguments[i]);\n"
            "  note('ready ' + arguments.length + ' ' + a.join('|'));\n"
            "  finish(42);\n"
            "}\n"
            "note('listening');\n"
            "setTimeout(function () { finish(5); }, 30000);\n");
  ASSERT_TRUE(WaitFor([&] { return Has(run.Notes(), "listening\n"); }, 30000)) << run.Notes();
  std::string answer;
  // The string parameter is "hi" in base64.
  EXPECT_TRUE(appcalls::Run("python3 " + run.dir() + "/client.py " + run.dir() +
                                "/qorhs/pipe/roads.chan '{\"t\":\"e\",\"c\":\"Ready\",\"p\":[{\"t\":\"x\",\"v\":\"1\"},"
                                "\"aGk=\"]}' " + run.dir() + "/sent",
                            &answer))
      << answer;
  EXPECT_EQ(run.Wait(30000), 42) << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "ready 1 string:hi\n")) << run.Notes();
}

// An instance that holds its id but has named no main container answers a
// command (with result 2) instead of leaving the sender to time out, and no
// page function runs for it.
TEST(LaunchRoads, InstanceCommandWithoutMainContainerIsAnswered) {
  ProbeRun target("launchroads"), sender("launchroads");
  const std::map<std::string, std::string> shared = {{"QORHS_AUDIO", "render:Out=null;capture:Mic=null"},
                                                     {"XDG_RUNTIME_DIR", target.dir()}};
  target.Start(std::string(kHelpers) +
                   "function QOROnQORHSMessage(id, text) { note('page took ' + text); return 'taken'; }\n"
                   "note('claimed ' + arr(external.QORHSCreateID('roads-nomain'))[0]);\n"
                   "note('unnamed ' + external.QORHSSetMainWindow(null));\n"
                   "var polls = 0;\n"
                   "(function poll() {\n"
                   "  if (arr(external.QORReadTextFile(home + 'done', 1))[0] == 0 || ++polls > 600) {\n"
                   "    external.QORHSSetMainWindow(external);\n"
                   "    finish(42);\n"
                   "    return;\n"
                   "  }\n"
                   "  setTimeout(poll, 50);\n"
                   "})();\n",
               shared);
  ASSERT_TRUE(WaitFor([&] { return Has(target.Notes(), "unnamed 0\n"); }, 30000)) << target.Notes();
  sender.Start(std::string(kHelpers) +
                   "var h = arr(external.QORHSGetID('roads-nomain', 0));\n"
                   "note('found ' + h[0]);\n"
                   "note('answer ' + val(external.QORHSSendMessage(h[1], 5, 'ping', 8000, 1)));\n"
                   "finish(42);\n",
               shared);
  EXPECT_EQ(sender.Wait(60000), 42) << sender.Notes() << sender.Output();
  WriteFile(target.App("done"), "done");
  EXPECT_EQ(target.Wait(30000), 42) << target.Notes() << target.Output();
  EXPECT_TRUE(Has(sender.Notes(), "found 0\n")) << sender.Notes();
  // Answered: the first value is 0 (a time-out gives a failure code alone).
  EXPECT_TRUE(Has(sender.Notes(), "answer 0,")) << sender.Notes();
  EXPECT_FALSE(Has(target.Notes(), "page took")) << target.Notes();
}

// From page script: extracting the application package with one destination
// blocked still succeeds; a read-only file opened for writing through a
// stream is written, and a write access check clears the attribute too. The
// settings file's "max size" is a decimal number.
TEST(LaunchRoads, ExtractionReadOnlyFilesAndLogSize) {
  ProbeRun run("launchroads");
  std::string def = ReadFile(run.App("probe.def"));
  const size_t at = def.find("\tenable: Yes\n");
  ASSERT_NE(at, std::string::npos) << def;
  def.insert(at, "\tmax size: 0400000\n");
  WriteFile(run.App("probe.def"), def);
  std::filesystem::create_directories(run.App("out/probe.js"));  // this destination is blocked
  ASSERT_EQ(run.Run(std::string(kHelpers) +
                    "var p = new QORPackage('');\n"
                    "note('open ' + p.Open('').ErrorCode);\n"
                    "note('extract ' + p.Extract(home + 'out', '*').ErrorCode);\n"
                    "note('written ' + external.QORIsFSFile(home + 'out\\\\Loader.html'));\n"
                    "var ro = home + 'ro.txt';\n"
                    "external.QORWriteTextFile(ro, 'old text', 2);\n"
                    "note('set ' + val(external.QORSetFSAttributes(ro, 4)));\n"
                    "note('before ' + (arr(external.QORGetFSAttributes(ro))[1] & 4));\n"
                    "var s = arr(external.QOROpenFSStream(ro, 4));\n"
                    "note('open ' + s[0]);\n"
                    "note('write ' + val(external.QORWriteFSStream(s[1], 'NEW')));\n"
                    "external.QORCloseFSStream(s[1]);\n"
                    "note('text ' + arr(external.QORReadTextFile(ro, 1))[1]);\n"
                    "note('after ' + (arr(external.QORGetFSAttributes(ro))[1] & 4));\n"
                    "external.QORSetFSAttributes(ro, 4);\n"
                    "note('check ' + external.QORCheckFSFileAccess(ro, 2));\n"
                    "note('cleared ' + (arr(external.QORGetFSAttributes(ro))[1] & 4));\n"
                    "finish(42);\n"),
            42)
      << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Has(notes, "open 0\nextract 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "written 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "set 0\nbefore 4\nopen 0\nwrite 0\ntext NEW text\nafter 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "check 0\ncleared 0\n")) << notes;
  EXPECT_TRUE(Has(ReadFile(run.App("probe.log")), "Log Size Limit: 400000 Bytes")) << ReadFile(run.App("probe.log"));
}

// argv: port, origin. Opens a session as a browser page of that origin
// would, sends one message and prints the answer, or "refused".
constexpr const char* kOriginClient = R"PY(
import asyncio, sys, websockets
async def main(port, origin):
    try:
        async with websockets.connect("ws://127.0.0.1:%d/" % port, origin=origin, open_timeout=20,
                                      close_timeout=20) as ws:
            await ws.send("hello")
            print(await ws.recv())
    except (websockets.exceptions.InvalidHandshake, websockets.exceptions.ConnectionClosed, OSError):
        print("refused")
asyncio.run(asyncio.wait_for(main(int(sys.argv[1]), sys.argv[2]), 60))
)PY";

// The settings file names the web origins whose pages may use a page's
// WebSocket server; a page of another origin is refused.
TEST(LaunchRoads, WebSocketServerTakesTheOriginsTheSettingsName) {
  QORHS_NEED_PYTHON_MODULES("websockets");
  ProbeRun run("launchroads");
  WriteFile(run.App("probe.def"), ReadFile(run.App("probe.def")) +
                                      "network\n\twebsocket origins: http://other.example, https://app.example\n");
  WriteFile(run.dir() + "/client.py", kOriginClient);
  const int port = FreePortBlock(1);
  run.Start("var ws = new QORWebSocketServer(" + std::to_string(port) + ");\n"
            "ws.OnServerStartup = function() { note('listening'); };\n"
            "ws.OnMessage = function(c, m) { note('got ' + m); return 'echo ' + m; };\n"
            "(function poll() {\n"
            "  if (new VBArray(external.QORReadTextFile(home + 'stop', 1)).toArray()[0] === 0) finish(42);\n"
            "  else setTimeout(poll, 50);\n"
            "})();\n");
  ASSERT_TRUE(WaitFor([&] { return Has(run.Notes(), "listening\n"); }, 60000)) << run.Notes();
  const std::string client = "python3 " + run.dir() + "/client.py " + std::to_string(port) + " ";
  std::string named, foreign;
  EXPECT_TRUE(appcalls::Run(client + "https://app.example", &named)) << named;
  EXPECT_TRUE(appcalls::Run(client + "https://foreign.example", &foreign)) << foreign;
  WriteFile(run.App("stop"), "stop");
  EXPECT_EQ(run.Wait(30000), 42) << run.Notes() << run.Output();
  EXPECT_EQ(named, "echo hello\n");
  EXPECT_EQ(foreign, "refused\n");
  EXPECT_EQ(run.Notes().find("got hello\ngot"), std::string::npos) << run.Notes();
}

// A text file read by its web address is downloaded first.
TEST(LaunchRoads, TextFileReadByItsWebAddress) {
  QORHS_NEED_PROGRAMS("python3");
  ProbeRun run("launchroads");
  std::filesystem::create_directories(run.dir() + "/web");
  WriteFile(run.dir() + "/web/small.txt", "small text");
  const int port = FreePortBlock(1);
  Process server("python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1 --directory " + run.dir() +
                     "/web",
                 run.dir(), run.dir() + "/server.out");
  ASSERT_TRUE(WaitFor([&] { return !PortFree(port, SOCK_STREAM); }, 20000)) << server.Output();
  ASSERT_EQ(run.Run(std::string(kHelpers) + "note('read ' + val(external.QORReadTextFile('http://127.0.0.1:" +
                    std::to_string(port) + "/small.txt', 1)));\nfinish(42);\n"),
            42)
      << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "read 0,small text,0\n")) << run.Notes();
  EXPECT_TRUE(Has(server.Output(), "GET /small.txt")) << server.Output();
}

// A registry key that page script opens for reading refuses changes of its
// values; opened for writing it takes them.
TEST(LaunchRoads, RegistryKeyOpenedForReadingRefusesChanges) {
  ProbeRun run("launchroads");
  const std::map<std::string, std::string> env = {{"QORHS_REGISTRY", run.dir() + "/registry.sqlite"}};
  run.Start(std::string(kHelpers) +
                "var w = new QORRegKey(0x80000001, 'Software\\\\LaunchRoads', 0x80000001);\n"
                "note('write ' + w.ErrorCode + ' ' + w.SetValue('v', 'old').ErrorCode);\n"
                "var r = new QORRegKey(0x80000001, 'Software\\\\LaunchRoads', 0x10000000);\n"
                "note('read ' + r.ErrorCode + ' set ' + r.SetValue('v', 'new').ErrorCode +"
                " ' delete ' + r.DeleteValue('v').ErrorCode);\n"
                "note('kept ' + r.GetValue('v').Value);\n"
                "var rw = new QORRegKey(0x80000001, 'Software\\\\LaunchRoads', 0x20000000);\n"
                "note('granted ' + rw.SetValue('v', 'new').ErrorCode + ' ' + r.GetValue('v').Value);\n"
                "finish(42);\n",
            env);
  ASSERT_EQ(run.Wait(60000), 42) << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Has(notes, "write 0 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "read 0 set 5 delete 5\nkept old\n")) << notes;
  EXPECT_TRUE(Has(notes, "granted 0 new\n")) << notes;
}

}  // namespace launch_roads_peertest
}  // namespace appcalls
