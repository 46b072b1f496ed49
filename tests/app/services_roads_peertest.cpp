// Service roads through the real container (the probe application,
// tests/app/probe): a python3 HTTP server sees the HTTP class's default agent
// text with the application's name and version from its ".def" file, and the
// object carries its constructor's open flags; the page's timers keep running
// while a request's send waits for the server; a python3 WebSocket client's
// session leaves the server's trace lines in the log; a contacts query
// against slapd tells the page (the application's main container, not the
// hidden main window) that the contacts changed, then that they did not,
// then the bind error of a wrong password.
#include "app/probe_run.h"

#include <fstream>
#include <string>

#include "testing/needs.h"
#include "tests/services/slapd_fixture.h"

namespace appcalls {
namespace services_roads_peertest {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Answers every GET with the request's User-Agent as its body and writes it
// to the file given, then serves until stopped.
constexpr const char* kAgentServer = R"PY(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        agent = self.headers.get("User-Agent", "")
        with open(sys.argv[2], "w") as f:
            f.write(agent)
        body = agent.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

TEST(ServiceRoads, TheHttpAgentNamesTheApplicationFromItsSettings) {
  QORHS_NEED_PROGRAMS("python3");
  ProbeRun run("httpagent");
  const int port = FreePortBlock(1);
  WriteFile(run.dir() + "/agent.py", kAgentServer);
  Process server("python3 " + run.dir() + "/agent.py " + std::to_string(port) + " " + run.dir() + "/agent.txt",
                 run.dir(), run.dir() + "/server.out");
  ASSERT_TRUE(WaitFor([&] { return !PortFree(port, SOCK_STREAM); }, 30000));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/agent";
  const int code = run.Run("var h = new QORHTTP(0, '', '', 256);\n"
                           "var o = h.Open('GET', '" + url + "', " + std::to_string(port) + ");\n"
                           "note('opened ' + o.Success);\n"
                           "note('flags ' + h.OpenFlags + ' ' + h.ConstructorFlags);\n"
                           "h.Send('', 0);\n"
                           "var r = h.Receive(2);\n"
                           "note('content ' + r.Content);\n"
                           "finish(42);\n");
  const std::string notes = run.Notes();
  EXPECT_EQ(code, 42) << notes << run.Output();
  // probe.def: "name: Probe", "version: 1.0.0 en-US" (the version and its language).
  const std::string agent = "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 5.1; QORHS 3.7; Probe 1.0.0;)";
  EXPECT_TRUE(Has(notes, "opened true\n")) << notes;
  // 256 and the asynchronous flag that every object adds.
  EXPECT_TRUE(Has(notes, "flags 268435712 268435712\n")) << notes;
  EXPECT_TRUE(Has(notes, "content " + agent + "\n")) << notes;
  EXPECT_EQ(ReadFile(run.dir() + "/agent.txt"), agent);
}

// "/held": holds the answer until the page's timer has written at least
// three ticks to the file given (at most 60 s), then answers with the ticks
// it saw. "/quick": answers at once, then writes "answered" beside that
// file. It listens on a free port and writes it to a file first.
constexpr const char* kHeldServer = R"PY(
import http.server, os, sys, time
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        seen = ""
        end = time.monotonic() + 60
        while self.path == "/held" and time.monotonic() < end:
            try:
                with open(sys.argv[2]) as f:
                    seen = f.read().strip()
            except OSError:
                seen = ""
            if seen.isdigit() and int(seen) >= 3:
                break
            time.sleep(0.05)
        body = ("ticks " + seen).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if self.path == "/quick":
            with open(os.path.join(os.path.dirname(sys.argv[2]), "answered"), "w") as f:
                f.write("yes")
    def log_message(self, *a):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), H)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
server.serve_forever()
)PY";

// A send that waits for the server's answer serves the page meanwhile: the
// page's interval timer ticks while the request is held, and the server
// answers only once it saw those ticks. Closing the object while its worker
// calls into the page (the data-sent callback of a send that returned at
// once, while the page was busy) serves that call and ends.
TEST(ServiceRoads, PageIsServedWhileARequestWaits) {
  QORHS_NEED_PROGRAMS("python3");
  ProbeRun run("httpwait");
  WriteFile(run.dir() + "/held.py", kHeldServer);
  Process server("python3 " + run.dir() + "/held.py " + run.dir() + "/port " + run.App("ticks.txt"), run.dir(),
                 run.dir() + "/server.out");
  ASSERT_TRUE(WaitFor([&] { return !ReadFile(run.dir() + "/port").empty(); }, 30000))
      << ReadFile(run.dir() + "/server.out");
  const std::string port = ReadFile(run.dir() + "/port");
  const std::string url = "'http://127.0.0.1:" + port + "/";
  const int code = run.Run("var ticks = 0, sentCalls = 0;\n"
                           "var timer = setInterval(function () {\n"
                           "  ++ticks;\n"
                           "  external.QORWriteTextFile(home + 'ticks.txt', String(ticks), 2);\n"
                           "}, 50);\n"
                           "var h = new QORHTTP(0, '', '', 0);\n"
                           "note('opened ' + h.Open('GET', " + url + "held', " + port + ").Success);\n"
                           "var sent = h.Send('', 0);\n"
                           "var during = ticks;\n"
                           "clearInterval(timer);\n"
                           "note('sent ' + sent.Success + ' ticked ' + (during >= 3));\n"
                           "note('content ' + h.Receive(2).Content.replace(/[0-9]+/, 'N'));\n"
                           "h.Close();\n"
                           "var q = new QORHTTP(0, '', '', 0);\n"
                           "q.QOROnDataSent = function () { ++sentCalls; return false; };\n"
                           "note('opened ' + q.Open('GET', " + url + "quick', " + port + ").Success);\n"
                           "q.Send('', 1);\n"
                           "var end = new Date().getTime() + 60000;\n"
                           "while (new VBArray(external.QORReadTextFile(home + 'answered', 1)).toArray()[0] != 0 &&\n"
                           "       new Date().getTime() < end) {}\n"
                           "q.Close();\n"
                           "note('closed, data-sent calls ' + sentCalls);\n"
                           "finish(42);\n",
                           120000);
  const std::string notes = run.Notes();
  EXPECT_EQ(code, 42) << notes << run.Output();
  EXPECT_EQ(notes,
            "opened true\nsent true ticked true\ncontent ticks N\nopened true\nclosed, data-sent calls 1\nexit 42\n")
      << run.Output();
}

// Connects, sends one text message, reads the answer and closes.
constexpr const char* kWsClient = R"PY(
import asyncio, sys, websockets
async def main(port):
    async with websockets.connect("ws://127.0.0.1:%d/" % port, open_timeout=20, close_timeout=20) as ws:
        await ws.send("hello")
        print(await ws.recv())
asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 60))
)PY";

TEST(ServiceRoads, AWebSocketSessionLeavesTheServersTraceInTheLog) {
  QORHS_NEED_PYTHON_MODULES("websockets");
  ProbeRun run("wstrace");
  const int port = FreePortBlock(1);
  run.Start("var ws = new QORWebSocketServer(" + std::to_string(port) + ");\n"
            "ws.OnServerStartup = function() { note('listening'); };\n"
            "ws.OnMessage = function(c, m) { note('got ' + c + ' ' + m); return 'echo ' + m; };\n"
            "ws.OnDisconnect = function(c) { note('gone ' + c); setTimeout(function() { finish(42); }, 0); };\n");
  ASSERT_TRUE(WaitFor([&] { return Has(run.Notes(), "listening\n"); }, 60000)) << run.Notes();
  WriteFile(run.dir() + "/client.py", kWsClient);
  std::string out;
  EXPECT_TRUE(appcalls::Run("python3 " + run.dir() + "/client.py " + std::to_string(port), &out)) << out;
  EXPECT_EQ(out, "echo hello\n");
  const int code = run.Wait(60000);
  const std::string notes = run.Notes();
  EXPECT_EQ(code, 42) << notes << run.Output();
  EXPECT_TRUE(Has(notes, "got 0 hello\n")) << notes;
  const std::string log = ReadFile(run.App("probe.log"));
  for (const char* line : {"[MESSAGE] Server started. Now listening on port", "[MESSAGE] [CLI: 0] new connection",
                           "Client 0: Status: -1", "Data: GET / HTTP/1.1", "[MESSAGE] [CLI: 0] handshake",
                           "VERS |13| ", "KEY |", "Sending: HTTP/1.1 101 Switching Protocols",
                           "[MESSAGE] [CLI: 0] handshake complete", "Header: OPCODE 1 MASKED? 1, LENGTH: 5",
                           "Payload offset: 0 ", "Payload offset: 4 ", "UNMASKED: hello ",
                           "[MESSAGE] [CLI: 0] Got message: hello", "Sending: ", "echo hello to 0",
                           "Header: OPCODE 8 MASKED? 1", "[MESSAGE] [CLI: 0] close connection",
                           "[MESSAGE] [CLI: 0] disconnected. Reason: asked to close connection"})
    EXPECT_TRUE(Has(log, line)) << line;
}

constexpr const char* kDirectory = R"(dn: dc=test
objectClass: dcObject
objectClass: organization
o: Test
dc: test

dn: cn=Ana,dc=test
objectClass: inetOrgPerson
cn: Ana
sn: Lima
displayName: Ana Lima
mobile: 555-0101
)";

TEST(ServiceRoads, AContactsQueryTellsTheMainContainersPage) {
  QORHS_NEED_PROGRAMS("slapd", "slapadd");
  ProbeRun run("contacts");
  const std::string dir = run.dir();
  std::ofstream(dir + "/data.ldif") << kDirectory;
  std::ofstream(dir + "/slapd.conf")
      << "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
      << "include /etc/ldap/schema/inetorgperson.schema\n"
      << "pidfile " << dir << "/slapd.pid\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
      << "database mdb\nsuffix \"dc=test\"\nrootdn \"cn=admin,dc=test\"\nrootpw secret\n"
      << "directory " << dir << "/db\nmaxsize 10485760\n";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "/db' && slapadd -f '" + dir + "/slapd.conf' -l '" + dir +
                         "/data.ldif' >/dev/null 2>&1")
                            .c_str()),
            0);
  slapd_fixture::Slapd slapd(dir);
  ASSERT_TRUE(slapd.ok());
  const std::string query = "var ibc = new VBArray(external.QORGetContainer()).toArray()[1];\n"
                            "function query(password) { return ibc.QueryLDAPContacts(db, '127.0.0.1', " +
                            std::to_string(slapd.plain()) +
                            ", 'cn=admin,dc=test', password, 'dc=test', '', '', 0); }\n";
  const int code = run.Run(
      query +
      "var db = new QORSQLite();\n"
      "note('db ' + db.Create(home + 'contacts.db').Success);\n"
      "note('tables ' + db.Execute('CREATE TABLE CONTACT(ID INTEGER PRIMARY KEY, GROUPID, NAME, DEFAULTNUMBER,"
      " GENERALNUMBER, HOMENUMBER, MOBILENUMBER, COMMERCIALNUMBER, SIPNUMBER, CUSTOM, EMAIL, WEBSITE, NOTES,"
      " READONLY, BLOCKED, CREATED); CREATE TABLE CGROUP(ID INTEGER PRIMARY KEY, NAME, READONLY, CREATED)').Success);\n"
      "function QOROnLDAPContactsChanged() { note('changed'); note('query ' + query('secret')); }\n"
      "function QOROnLDAPContactsUnchanged() { note('unchanged'); note('query ' + query('wrong')); }\n"
      "function QOROnLDAPQueryContactsError(text, hadRows) {\n"
      "  note('error ' + text + ' ' + hadRows); setTimeout(function() { finish(42); }, 0);\n"
      "}\n"
      "note('query ' + query('secret'));\n",
      90000);
  const std::string notes = run.Notes();
  EXPECT_EQ(code, 42) << notes << run.Output();
  EXPECT_EQ(notes,
            "db true\ntables true\nquery 0\nchanged\nquery 0\nunchanged\nquery 0\nerror #0004-49 true\nexit 42\n");
}

}  // namespace services_roads_peertest
}  // namespace appcalls
