// The QORHS object's script members through the real container (the probe
// application, tests/app/probe): a native plug-in loaded by page script calls
// back through the program's own export, also from a thread of its own and
// with a library beside it; queued calls repeat on their timer until reset
// and frozen calls wait for their release; named event objects carry data
// between handles; a script file is included into the page; a program
// started through the shell reports its start and exit code to the page;
// a closing window hands its close arguments to the page waiting for it;
// a command sent to another instance by its id, and the command line of a
// second start under that id, reach that instance's page functions; a recording in a watched folder
// uploads to the record server;
// framed log entries reach a page callback; a broadcast notification reaches
// the main container, and the program answers its own build information.
#include "app/probe_run.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace appcalls {
namespace script_roads_peertest {

// One run of the probe application with the given steps, in a folder of
// its own that also holds the test plug-ins.
class RoadsRun : public ProbeRun {
 public:
  RoadsRun() : ProbeRun("roads") {
    std::filesystem::create_directories(App("dep"));
    std::filesystem::copy_file(QORHS_PLUGIN_ACCEPT, App("plugin.so"), std::filesystem::copy_options::overwrite_existing);
    // The plug-in that needs a library of its own finds it in its folder.
    std::filesystem::copy_file(QORHS_PLUGIN_WITHDEP, App("dep/withdep.so"),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(QORHS_PLUGIN_DEPENDENCY,
                               App("dep/" + std::filesystem::path(QORHS_PLUGIN_DEPENDENCY).filename().string()),
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Runs the steps; the exit code (-1 when the run did not end in time).
  int Run(const std::string& steps) {
    Start(steps);
    return Wait(60000);
  }
  // Starts the run; with a runtime folder of another run the two instances
  // see each other.
  void Start(const std::string& steps, const std::string& runtime = "", const std::string& arguments = "") {
    ProbeRun::Start(kHelpers + steps,
                    {{"QORHS_AUDIO", "render:Out=null;capture:Mic=null"},
                     {"XDG_RUNTIME_DIR", runtime.empty() ? dir() : runtime}},
                    arguments);
  }

 private:
  static constexpr const char* kHelpers =
      "function arr(v) { try { return new VBArray(v).toArray(); } catch (e) { return ['not an array ' + v]; } }\n"
      "var seen = [];\n";
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ScriptRoads, PluginsCallBackThroughTheProgramsExport) {
  RoadsRun run;
  ASSERT_EQ(run.Run("function onInit(ibc, t) { seen.push('init ' + t); }\n"
                    "function onEcho(ibc, t) { seen.push('echo ' + t); }\n"
                    "function onUninit(ibc, t) { seen.push('uninit ' + t); }\n"
                    "function onCode(ibc, t) { seen.push('code ' + t); }\n"
                    "function fromThread(ibc, t) { seen.push('thread ' + t); }\n"
                    "var p = arr(external.QORLoadPlugin(home + 'plugin.so', 0));\n"
                    "note('load ' + p[0] + ' ' + typeof p[1]);\n"
                    "note('echo ' + arr(external.QORCallFunctionFromPlugin(p[1], 'Echo', 'a', 5)).join());\n"
                    "note('unknown ' + arr(external.QORCallFunctionFromPlugin(p[1], 'Nothing')).join());\n"
                    "note('wide name ' +\n"
                    "     arr(external.QORCallFunctionFromPlugin(p[1], '\\u00c9cho\\u03c9', 'a')).join());\n"
                    "note('thread ' + arr(external.QORCallFunctionFromPlugin(p[1], 'CallScriptFromThread',"
                    " 'fromThread', 'hi', 0)).join());\n"
                    "var d = arr(external.QORLoadPlugin(home + 'dep\\\\withdep.so', 0));\n"
                    "note('dependency ' + arr(external.QORCallFunctionFromPlugin(d[1], 'Dependency')).join());\n"
                    "setTimeout(function () {\n"
                    "  note('unload ' + external.QORUnloadPlugin(p[1], 0) + ' ' + external.QORUnloadPlugin(p[1], 0));\n"
                    "  setTimeout(function () { note('seen ' + seen.join(';')); finish(42); }, 200);\n"
                    "}, 300);\n"),
            42)
      << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Has(notes, "load 0 object\n")) << notes;
  // The call context comes first: three arguments for two of script's.
  EXPECT_TRUE(Has(notes, "echo 0,3\n")) << notes;
  EXPECT_TRUE(Has(notes, "unknown 2\n")) << notes;
  // The function name reaches the plug-in unchanged, characters outside one
  // code page included.
  EXPECT_TRUE(Has(notes, "wide name 0,2\n")) << notes;
  EXPECT_TRUE(Has(notes, "dependency 0,4321\n")) << notes;
  EXPECT_TRUE(Has(notes, "unload 0 2\n")) << notes;
  // Initialisation (both plug-ins), the echo report, the call from the
  // plug-in's thread with its result code, and the uninitialise entry.
  EXPECT_TRUE(Has(notes,
                  "seen init layout ok;echo context:a|5;echo context:a;init layout ok;thread hi;code 0;uninit bye\n"))
      << notes;
}

TEST(ScriptRoads, QueuedCallsRepeatUntilResetAndFrozenCallsWaitForRelease) {
  RoadsRun run;
  ASSERT_EQ(run.Run("var ticks = 0;\n"
                    "function tick() { ++ticks; }\n"
                    "function held(v) { seen.push(String(v)); }\n"
                    "var q = arr(external.QORQueueAPC(external, 'tick', '', 'roads:50', 'interval'));\n"
                    "note('queued ' + q[0] + ' ' + typeof q[1]);\n"
                    "note('freeze ' + external.QORFreezeAPC('held', external));\n"
                    "for (var i = 1; i <= 3; ++i) external.QORQueueAPC(external, 'held', '', 0, '', [i]);\n"
                    "setTimeout(function () {\n"
                    "  note('repeated ' + (ticks > 1) + ' held ' + seen.length);\n"
                    "  note('reset ' + external.QORAPCResetTimeout(q[1]));\n"
                    "  note('unfreeze ' + external.QORUnfreezeAPC('held', external));\n"
                    "  var stoppedAt = ticks;\n"
                    "  setTimeout(function () {\n"
                    "    note('stopped ' + (ticks == stoppedAt) + ' released ' + seen.join(';'));\n"
                    "    finish(42);\n"
                    "  }, 300);\n"
                    "}, 400);\n"),
            42)
      << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Has(notes, "queued 0 object\n")) << notes;
  EXPECT_TRUE(Has(notes, "freeze 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "repeated true held 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "reset 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "unfreeze 0\n")) << notes;
  // The timer stopped; of the held calls only the newest ran.
  EXPECT_TRUE(Has(notes, "stopped true released 3\n")) << notes;
}

TEST(ScriptRoads, EventObjectsCarryDataAndScriptFilesAreIncluded) {
  RoadsRun run;
  ASSERT_EQ(run.Run("var a = arr(external.QORCreateEventObject('roads', true));\n"
                    "var b = arr(external.QORCreateEventObject('roads', true));\n"
                    "note('open ' + arr(external.QOROpenEventObject('roads'))[0] + ' '"
                    " + arr(external.QOROpenEventObject('elsewhere')).join());\n"
                    "note('unsignalled ' + external.QORWaitEventObject(a[1], 0, 0));\n"
                    "external.QORSignalEventObject(b[1], 'sent');\n"
                    "var info = arr(external.QORGetIdInfo(b[1]));\n"
                    "note('signalled ' + external.QORWaitEventObject(a[1], 0, 0) + ' kind ' + info[1]"
                    " + ' data ' + info[3]);\n"
                    "external.QORResetEventObject(a[1]);\n"
                    "note('reset ' + external.QORWaitEventObject(b[1], 0, 0));\n"
                    "external.QORWriteTextFile(home + 'included.js', 'var includedValue = 7;', 2);\n"
                    "var anchor = document.getElementById('status');\n"
                    "note('include ' + external.QORInclude(home + 'included.js', 'JScript', 0, anchor)"
                    " + ' ' + external.QORInclude(home + 'included.js', 'JScript', 0, 5));\n"
                    "note('types ' + external.QORGetObjectType(anchor) + ' ' + external.QORGetObjectType(external)"
                    " + ' ' + external.QORGetObjectType({}));\n"
                    "setTimeout(function () {\n"
                    "  note('included ' + (typeof includedValue == 'undefined' ? 'no' : includedValue));\n"
                    "  finish(42);\n"
                    "}, 200);\n"),
            42)
      << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Has(notes, "open 0 104\n")) << notes;
  EXPECT_TRUE(Has(notes, "unsignalled 201\n")) << notes;
  EXPECT_TRUE(Has(notes, "signalled 0 kind 5 data sent\n")) << notes;
  EXPECT_TRUE(Has(notes, "reset 201\n")) << notes;
  EXPECT_TRUE(Has(notes, "include 0 2\n")) << notes;
  EXPECT_TRUE(Has(notes, "types DHTML QOR UNKNOWN\n")) << notes;
  EXPECT_TRUE(Has(notes, "included 7\n")) << notes;
}

TEST(ScriptRoads, ShellStartedProgramsReportTheirEnd) {
  RoadsRun run;
  ASSERT_EQ(run.Run("function QOROnShellExecuteInitialize() { seen.push('start'); }\n"
                    "function QOROnShellExecuteFinalize() {\n"
                    "  seen.push('end ' + arguments[arguments.length - 1]);\n"
                    "}\n"
                    "note('waited ' + arr(external.QORShellExecute('', 'C:\\\\bin\\\\sh', '-c \"exit 3\"', '', 0,"
                    " external, 1)).join());\n"
                    "note('watched ' + arr(external.QORShellExecute('', 'C:\\\\bin\\\\sh', '-c \"exit 4\"', '', 0,"
                    " external, 2)).join());\n"
                    "note('eight ' + arr(external.QORShellExecute('', 'C:\\\\bin\\\\sh', '-c \"exit 5\"', '', 0,"
                    " external, 2, 0)).join());\n"
                    "note('missing ' + arr(external.QORShellExecute('', home + 'nothing-here', '', '', 0,"
                    " external, 1)).join());\n"
                    "var waits = 0;\n"
                    "(function poll() {\n"
                    "  if (seen.length < 2 && ++waits < 100) { setTimeout(poll, 50); return; }\n"
                    "  note('seen ' + seen.join(';'));\n"
                    "  finish(42);\n"
                    "})();\n"),
            42)
      << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Has(notes, "waited 0,3\n")) << notes;
  EXPECT_TRUE(Has(notes, "watched 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "eight 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "missing 2\n")) << notes;
  // Only the watched program reports to the page: its start, then its end
  // with the exit code.
  EXPECT_TRUE(Has(notes, "seen start;end 4\n")) << notes;
}

TEST(ScriptRoads, AClosingWindowHandsItsCloseArgumentsToItsWaiter) {
  RoadsRun run;
  ASSERT_EQ(run.Run("external.QORWriteTextFile(home + 'stay.html', '<html><body>stay</body></html>', 2);\n"
                    "external.QORWriteTextFile(home + 'leave.html', '<html><head><script>function go() {'"
                    " + ' external.QORCloseWindow(external, \\'from itself\\', 0); }</script></head>'"
                    " + '<body onload=\\'go()\\'>leave</body></html>', 2);\n"
                    "function open(page, flags) {\n"
                    "  return arr(external.QORNewWindow(null, home + page, 'Roads', 0, 0, 200, 100, 0, null, page, '',"
                    " flags, ''));\n"
                    "}\n"
                    "var a = open('stay.html', 0x200000), again = open('stay.html', 0x200000);\n"
                    "note('exclusive ' + a[0] + ' ' + again[0]);\n"
                    "external.QORSetWindowAttributes(a[1], 1, true);\n"
                    "external.QORSetWindowAttributes(a[1], 1, true);\n"
                    "external.QORSetWindowAttributes(a[1], 1, false);\n"
                    "note('denied ' + external.QORCloseWindow(a[1], 'refused', 0));\n"
                    "note('forced ' + external.QORCloseWindow(a[1], 'forced', 1));\n"
                    "note('waited ' + arr(external.QORWaitWindowToClose(a[1])).join('|'));\n"
                    "var b = open('leave.html', 0);\n"
                    "note('self ' + arr(external.QORWaitWindowToClose(b[1])).join('|'));\n"
                    "finish(42);\n"),
            42)
      << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  // A second exclusive window of the same name and address is the first.
  EXPECT_TRUE(Has(notes, "exclusive 0 105\n")) << notes;
  // Denied while the deny-close count is above zero; forced, it closes and
  // its waiter gets the arguments of the close that went through.
  EXPECT_TRUE(Has(notes, "denied 502\n")) << notes;
  EXPECT_TRUE(Has(notes, "forced 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "waited 0|forced\n")) << notes;
  EXPECT_TRUE(Has(notes, "self 0|from itself\n")) << notes;
}

TEST(ScriptRoads, InstanceCommandsReachTheOtherInstancesPageFunction) {
  RoadsRun target, sender;
  // The target claims an id, answers commands in its page function and ends
  // when the sender has finished.
  target.Start("function QOROnQORHSMessage(id, text) { note('command ' + id + ' ' + text); return 'pong ' + text; }\n"
               "function QOROnQORHSInstanceMsg(line) { note('handed ' + line); return 0x2002; }\n"
               "note('claimed ' + arr(external.QORHSCreateID('roads-target'))[0]);\n"
               "var polls = 0;\n"
               "(function poll() {\n"
               "  if (arr(external.QORReadTextFile(home + 'done', 1))[0] == 0 || ++polls > 400) { finish(42); return; }\n"
               "  setTimeout(poll, 50);\n"
               "})();\n");
  ASSERT_TRUE(WaitFor([&] { return Has(target.Notes(), "claimed 0\n"); }, 30000)) << target.Notes() << target.Output();
  sender.Start("var h = arr(external.QORHSGetID('roads-target', 0));\n"
               "note('found ' + h[0] + ' ' + h[3]);\n"
               "note('answer ' + arr(external.QORHSSendMessage(h[1], 5, 'ping', 5000, 1)).join());\n"
               "note('closed ' + external.QORHSCloseID(h[1]));\n"
               "finish(42);\n",
               target.dir());
  EXPECT_EQ(sender.Wait(60000), 42) << sender.Notes() << sender.Output();
  // A second start under the target's id hands its command line over.
  RoadsRun second;
  second.Start("finish(9);\n", target.dir(), "'id(roads-target)' 'opt(noloader)' 'C:\\docs\\a b.txt'");
  EXPECT_EQ(second.Wait(60000), 0) << second.Output();
  EXPECT_TRUE(WaitFor([&] { return Has(target.Notes(), "handed C:\\docs\\a b.txt\n"); }, 10000)) << target.Notes();
  WriteFile(target.dir() + "/app/done", "done");
  EXPECT_EQ(target.Wait(60000), 42) << target.Notes() << target.Output();
  EXPECT_TRUE(Has(sender.Notes(), "found 0 Probe\n")) << sender.Notes();
  // The target's page function ran and its value came back.
  EXPECT_TRUE(Has(target.Notes(), "command 5 ping\n")) << target.Notes();
  EXPECT_TRUE(Has(sender.Notes(), "answer 0,pong ping\n")) << sender.Notes();
  EXPECT_TRUE(Has(sender.Notes(), "closed 0\n")) << sender.Notes();
}

TEST(ScriptRoads, RecordingsInAWatchedFolderUploadToTheRecordServer) {
  RoadsRun run;
  const std::string port = std::to_string(FreePortBlock(1));
  ASSERT_EQ(run.Run("function QOROnSIPRecordServerStarted() { seen.push('started'); }\n"
                    "external.QORCreateDirectory(home + 'recordings');\n"
                    "note('server ' + external.QORStartSIPRecordServer(" + port + "));\n"
                    "external.QORWriteTextFile(home + 'recordings\\\\call1.wav', 'RIFF....WAVEdata', 2);\n"
                    "external.QORWriteTextFile(home + 'recordings\\\\notes.txt', 'not a recording', 2);\n"
                    "note('client ' + external.QORStartSIPRecordClient(home + 'recordings', '127.0.0.1:" + port + "'));\n"
                    "var polls = 0;\n"
                    "(function poll() {\n"
                    "  var stored = arr(external.QORReadTextFile(home + 'RECORD-SERVER\\\\call1.wav', 1));\n"
                    "  if (external.QORIsFSFile(home + 'recordings\\\\call1.wav') != 0 || ++polls > 200) {\n"
                    "    note('stored ' + stored[1] + ' kept ' + external.QORIsFSFile(home + 'recordings\\\\notes.txt'));\n"
                    "    note('seen ' + seen.join(';') + ' stopped ' + external.QORStopSIPRecordClient());\n"
                    "    finish(42);\n"
                    "    return;\n"
                    "  }\n"
                    "  setTimeout(poll, 50);\n"
                    "})();\n"),
            42)
      << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Has(notes, "server 1\n")) << notes;
  EXPECT_TRUE(Has(notes, "client 1\n")) << notes;
  // The recording moved to the server's folder; other files stay.
  EXPECT_TRUE(Has(notes, "stored RIFF....WAVEdata kept 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "seen started stopped 1\n")) << notes;
}

TEST(ScriptRoads, LogEntriesAndBroadcastsReachThePage) {
  RoadsRun run;
  ASSERT_EQ(run.Run("function onEntry(ibc, e) {\n"
                    "  seen.push([e.Type, e.Id, e.Contents, e.ResultCode, e.HRCounter].join('|'));\n"
                    "  return true;\n"
                    "}\n"
                    "external.QORWriteTextFile(home + 'entries.txt', 'x <<\\\\ Type=A, Id=1\\r\\nbody\\r\\n"
                    "ResultCode=80004005, HRCounter=#7\\r\\n/>> <<\\\\ Type=B\\r\\n\\r\\nId=2\\r\\n/>>"
                    " <<\\\\ Id=3\\r\\n\\r\\nx=1\\r\\n/>>', 2);\n"
                    "note('entries ' + external.QORGetLogParseableEntries(home + 'entries.txt', 'onEntry', 0)"
                    " + ' ' + seen.join(';'));\n"
                    "note('none ' + external.QORGetLogParseableEntries(home + 'missing.txt', 'onEntry', 0));\n"
                    "var notified = [];\n"
                    "function QOROnQORHSBroadcastNotification(a, b) { notified.push(a + ',' + b); }\n"
                    "note('broadcast ' + external.QORHSBroadcastNotification(5, 6));\n"
                    "note('info ' + arr(external.QORHSGetInfo(home + 'probe')).slice(0, 4).join()"
                    " + ' ' + arr(external.QORHSGetInfo(home + 'entries.txt')).join());\n"
                    "setTimeout(function () { note('notified ' + notified.join(';')); finish(42); }, 300);\n"),
            42)
      << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  // The first two entries have a type and an id; the third no type.
  EXPECT_TRUE(Has(notes, "entries 0 A|1|body|2147500037|7;B|2|||\n")) << notes;
  EXPECT_TRUE(Has(notes, "none 2\n")) << notes;
  EXPECT_TRUE(Has(notes, "broadcast 0\n")) << notes;
  EXPECT_TRUE(Has(notes, "notified 5,6\n")) << notes;
  // The program carries its build information; a text file has none.
  EXPECT_TRUE(Has(notes, "info 0,3,7,132 2\n")) << notes;
}

// A page gets the classes and constants only from a base element of its
// own: the same page read without one has none of them.
TEST(ScriptRoads, APageHasTheGlobalNamesOnlyWithItsBaseElement) {
  RoadsRun run;
  ASSERT_EQ(run.Run(R"JS(
function look(page, head) {
  var out = (home + 'seen-' + page).replace(/\\/g, '\\\\');
  external.QORWriteTextFile(home + page, '<html>' + head + '<head><script>function go() {'
      + ' var n = typeof QORERROR_NOTFOUND == "number" ? QORERROR_NOTFOUND : "-";'
      + ' external.QORWriteTextFile("' + out + '", [typeof QORList, typeof QORERROR_NOTFOUND, n,'
      + ' typeof WB_ALLOWSQOR, typeof QORHSGlobal, typeof HKEY_CURRENT_USER, typeof echo].join(" "), 2);'
      + ' external.QORCloseWindow(external, "", 0); }</script></head><body onload="go()">x</body></html>', 2);
  var w = arr(external.QORNewWindow(null, home + page, 'Globals', 0, 0, 200, 100, 0, null, page, '', 0, ''));
  if (w[0] == 0) external.QORWaitWindowToClose(w[1]);
  var r = arr(external.QORReadTextFile(home + 'seen-' + page, 1));
  note(page + ' ' + (r[0] == 0 ? r[1] : 'nothing'));
}
note('loader ' + typeof QORList + ' ' + QORERROR_NOTFOUND);
look('bare.html', '');
look('based.html', '<QOR:Initialize />');
finish(42);
)JS"),
            42)
      << run.Notes() << run.Output();
  const std::string notes = run.Notes();
  EXPECT_TRUE(Has(notes, "loader function 104\n")) << notes;
  EXPECT_TRUE(Has(notes, "bare.html undefined undefined - undefined undefined undefined undefined\n")) << notes;
  EXPECT_TRUE(Has(notes, "based.html function number 104 number function number function\n")) << notes;
}

}  // namespace script_roads_peertest
}  // namespace appcalls
