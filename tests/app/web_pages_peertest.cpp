// Web pages in a container, through the built qorhs (headless) and python3
// servers on loopback that the test starts: one plain http server and two
// https servers, one with a certificate from a test authority that the
// program trusts through QORHS_CA_FILE, one with a certificate nobody
// vouches for. The servers log every request they get; the probe page
// (the application's own) opens a web child container and reads that log.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/needs.h"

namespace {
namespace web_pages_peertest {

// The servers: writes "ports" (plain, trusted https, untrusted https) once
// all listen; appends one line per request to "requests.log".
constexpr char kServer[] = R"PY(
import base64, datetime, gzip, http.server, os, ssl, struct, sys, threading, zlib
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
import ipaddress

folder = sys.argv[1]
lock = threading.Lock()

def log(line):
    with lock:
        with open(os.path.join(folder, "requests.log"), "a") as f:
            f.write(line + "\n")

def name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])

def certificate(subject, issuer, key, signer, ca):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer))
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2)))
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    else:
        b = b.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
    return b.sign(signer, hashes.SHA256())

def write_pair(stem, cert, key):
    with open(os.path.join(folder, stem + ".pem"), "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))

ca_key = ec.generate_private_key(ec.SECP256R1())
ca = certificate("QORHS test authority", "QORHS test authority", ca_key, ca_key, True)
with open(os.path.join(folder, "ca.pem"), "wb") as f:
    f.write(ca.public_bytes(serialization.Encoding.PEM))
good_key = ec.generate_private_key(ec.SECP256R1())
write_pair("good", certificate("127.0.0.1", "QORHS test authority", good_key, ca_key, False), good_key)
bad_key = ec.generate_private_key(ec.SECP256R1())
write_pair("bad", certificate("127.0.0.1", "127.0.0.1", bad_key, bad_key, False), bad_key)

def png(width, height, rgb):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    rows = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))

ports = {}
files_sent = set()
stalls = threading.Event()
# "/held..." answers wait for the next "/release" (at most 20 s).
releases = threading.Condition()
released = [0]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    def log_message(self, *args):
        pass
    def send(self, code, body, kind="text/html; charset=utf-8", headers=()):
        data = body.encode("utf-8") if isinstance(body, str) else body
        zipped = "gzip" in (self.headers.get("Accept-Encoding") or "")
        if zipped:
            data = gzip.compress(data)
        self.send_response(code)
        self.send_header("Content-Type", kind)
        if zipped:
            self.send_header("Content-Encoding", "gzip")
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        log("%s %s cookie=%s auth=%s" % (self.server.label, self.path, self.headers.get("Cookie") or "-",
                                         self.headers.get("Authorization") or "-"))
        p = self.path
        plain, good, bad = ports["plain"], ports["good"], ports["bad"]
        if p == "/page.html":
            self.send(200, "<!DOCTYPE html><html><head><title>Web page</title>"
                      "<script src='s.js'></script></head><body>"
                      "<p id='t'>Ol\u00e1 web</p><img id='i' src='pic.png'>"
                      "<a id='l' href='next.html?from=page'>next</a></body></html>",
                      headers=[("Set-Cookie", "webk=v1; Path=/")])
        elif p == "/pic.png":
            self.send(200, png(7, 5, (200, 0, 0)), "image/png")
        elif p == "/s.js":
            self.send(200, "var ext = 'none';\n"
                      "try { ext = typeof window.external.QORHSSetExitCode; } catch (e) { ext = 'throws'; }\n"
                      "function go() {\n"
                      "  var img = document.getElementById('i');\n"
                      "  if (!img || img.offsetWidth != 7) { setTimeout(go, 50); return; }\n"
                      "  location.href = document.getElementById('l').getAttribute('href') + '&text=' +\n"
                      "    encodeURIComponent(document.getElementById('t').innerText) + '&img=' + img.offsetWidth +\n"
                      "    '&external=' + ext;\n"
                      "}\n"
                      "setTimeout(go, 0);\n", "application/javascript")
        elif p.startswith("/next.html"):
            self.send(200, "<html><head><script>"
                      "function QOROnNavigationError(a) {"
                      " var v = arguments.length == 1 ? new VBArray(a).toArray() : arguments;"
                      " location.href = 'http://127.0.0.1:%d/report?status=' + v[2] + '&top=' + v[3]; }"
                      "window.onload = function () { setTimeout(function () {"
                      " var f = document.createElement('iframe'); f.src = 'https://127.0.0.1:%d/bad.html';"
                      " document.body.appendChild(f); }, 0); };"
                      "</script></head><body>next</body></html>" % (plain, bad))
        elif p.startswith("/report"):
            self.send(200, "<html><head><script>"
                      "window.onload = function () { setTimeout(function () {"
                      " var f = document.createElement('iframe'); f.src = '/protected.html';"
                      " document.body.appendChild(f); }, 0); };"
                      "</script></head><body>report</body></html>")
        elif p == "/protected.html":
            if self.headers.get("Authorization") != "Basic " + base64.b64encode(b"webuser:s3cret").decode():
                self.send(401, "<html><body>who are you</body></html>",
                          headers=[("WWW-Authenticate", 'Basic realm="tests"')])
                return
            self.send(200, "<html><head><script>"
                      "setTimeout(function () { location.href = '/final.html?shown=' +"
                      " encodeURIComponent(document.body.innerText); }, 0);"
                      "</script></head><body>inside</body></html>")
        elif p in ("/guarded.html", "/guarded.js"):
            if self.headers.get("Authorization") != "Basic " + base64.b64encode(b"webuser:s3cret").decode():
                self.send(401, "<html><body>who are you</body></html>",
                          headers=[("WWW-Authenticate", 'Basic realm="guarded"')])
            elif p == "/guarded.html":
                self.send(200, "<html><head><script src='/guarded.js'></script></head><body><script>"
                          "setTimeout(function () { location.href = '/final.html?guarded=' + word; }, 0);"
                          "</script></body></html>")
            else:
                self.send(200, "var word = 'inside';", "application/javascript")
        elif p == "/start-page.html":
            self.send(200, "<html><body>start page</body></html>")
        elif p == "/opened-page.html":
            self.send(200, "<html><body>opened<script>"
                      "setTimeout(function () { location.href = '/final.html?opened=shown'; }, 0);"
                      "</script></body></html>")
        elif p == "/based.html":
            self.send(200, "<html><head><base href='http://127.0.0.1:%d/other/'><script src='b.js'></script>"
                      "</head><body><img id='i' src='x.png'></body></html>" % plain)
        elif p == "/other/b.js":
            self.send(200, "function go() { var img = document.getElementById('i');"
                      " if (!img || img.offsetWidth != 7) { setTimeout(go, 50); return; }"
                      " location.href = 'cyr.html'; }\n"
                      "setTimeout(go, 0);\n", "application/javascript")
        elif p == "/other/x.png":
            self.send(200, png(7, 5, (0, 0, 200)), "image/png")
        elif p == "/other/cyr.html":
            self.send(200, ("<html><head><script src='/cyr.js'></script><script>"
                       "window.onload = function () { setTimeout(function () {"
                       " location.href = '/final.html?cyr=' + encodeURIComponent(document.getElementById('t').innerText) +"
                       " '&script=' + encodeURIComponent(word) +"
                       " '&plain=' + encodeURIComponent(frames[0].document.body.innerText); }, 0); };"
                       "</script></head><body><p id='t'>\u041f\u0440\u0438\u0432\u0435\u0442</p>"
                       "<iframe src='/plain.txt'></iframe></body></html>").encode("cp1251"),
                      "text/html; charset=windows-1251")
        elif p == "/cyr.js":
            self.send(200, "var word = '\u0421\u043b\u043e\u0432\u043e';".encode("cp1251"),
                      "application/javascript; charset=windows-1251")
        elif p == "/plain.txt":
            self.send(200, "<b>bold</b> & more", "text/plain; charset=utf-8")
        elif p == "/bars.html":
            # The window's events arrive as calls of the page's functions,
            # once the page is complete; the page reports what it got.
            self.send(200, "<html><head><script>"
                      "var seen = [], tries = 0;"
                      "function first(a) { try { return new VBArray(a).toArray()[0]; } catch (e) { return a; } }"
                      "function QOROnWBToolBar(a) { seen.push('tool_' + first(a)); }"
                      "function QOROnWBMenuBar(a) { seen.push('menu_' + first(a)); }"
                      "function QOROnWBStatusBar(a) { seen.push('status_' + first(a)); }"
                      "function QOROnWBAddressBar(a) { seen.push('address_' + first(a)); }"
                      "function QOROnWBResizable(a) { seen.push('resizable_' + first(a)); }"
                      "function QOROnWBVisible(a) { seen.push('visible_' + first(a)); }"
                      "function QOROnWBSecure(a) { seen.push('secure_' + first(a)); }"
                      "function check() { if (seen.length < 5 && ++tries < 200) { setTimeout(check, 50); return; }"
                      " setTimeout(function () { location.href = '/barsdone?' + seen.sort().join(','); }, 200); }"
                      "window.onload = function () { setTimeout(check, 0); };"
                      "</script></head><body>bars</body></html>")
        elif p == "/dl.html":
            # Each file the page goes to is one to save: the page stays; once
            # the server sent it (and one more round trip), the next.
            self.send(200, "<html><head><script>"
                      "var files = ['save.html', 'blob.bin'], at = -1, served = {}, tries = 0;"
                      "function ask(then) { var s = document.createElement('script');"
                      " s.onload = then; s.src = '/served.js?' + files[at] + '&' + (++tries);"
                      " document.body.appendChild(s); }"
                      "function wait() { if (tries > 400) { location.href = '/dldone?unserved=' + files[at]; return; }"
                      " if (served[files[at]]) { ask(function () { setTimeout(next, 0); }); return; }"
                      " setTimeout(function () { ask(wait); }, 50); }"
                      "function next() { ++at;"
                      " if (at == files.length) { location.href = '/dldone?stayed=' + files.join(','); return; }"
                      " location.href = '/' + files[at]; setTimeout(function () { ask(wait); }, 0); }"
                      "window.onload = function () { setTimeout(next, 0); };"
                      "</script></head><body>downloads</body></html>")
        elif p in ("/save.html", "/blob.bin"):
            # Shown as a page, each would say so.
            headers = [("Content-Disposition", 'attachment; filename="a.html"')] if p == "/save.html" else []
            self.send(200, "<html><body><script>location.href = '/shown%s';</script></body></html>" % p,
                      "text/html" if p == "/save.html" else "application/octet-stream", headers=headers)
            with lock:
                files_sent.add(p[1:])
        elif p.startswith("/served.js?"):
            name = p[len("/served.js?"):].split("&")[0]
            with lock:
                sent = name in files_sent
            self.send(200, "served['%s'] = %s;" % (name, "true" if sent else "false"), "application/javascript")
        elif p == "/cookies.html":
            self.send(200, "<html><head><script>"
                      "var seen = document.cookie;"
                      "document.cookie = 'fromscript=s1; path=/';"
                      "document.cookie = 'sneaky=x; path=/; HttpOnly';"
                      "setTimeout(function () { location.href = '/final.html?seen=' + encodeURIComponent(seen) +"
                      " '&after=' + encodeURIComponent(document.cookie); }, 0);"
                      "</script></head><body>cookies</body></html>",
                      headers=[("Set-Cookie", "shown=v1; Path=/"), ("Set-Cookie", "hidden=h1; Path=/; HttpOnly")])
        elif p == "/errframes.html":
            # The frame whose server asks for credentials loads on its own,
            # after the page may have loaded: the page waits for its text.
            self.send(200, "<html><head><script>"
                      "var tries = 0;"
                      "function text(i) { var b = frames[i].document.body; return b ? b.innerText : ''; }"
                      "function report() { if ((!text(0) || !text(1)) && ++tries < 400) { setTimeout(report, 50); return; }"
                      " location.href = '/final.html?f0=' + encodeURIComponent(text(0)) +"
                      " '&f1=' + encodeURIComponent(text(1)); }"
                      "window.onload = function () { setTimeout(report, 0); };"
                      "</script></head><body><iframe src='/gone-frame.html'></iframe>"
                      "<iframe src='/locked-frame.html'></iframe></body></html>")
        elif p == "/gone-frame.html":
            self.send(404, "<html><body>gone away</body></html>")
        elif p == "/locked-frame.html":
            self.send(401, "<html><body>locked out</body></html>",
                      headers=[("WWW-Authenticate", 'Basic realm="frames"')])
        elif p == "/named-b.html":
            self.send(200, "<html><head><script>window.name = 'B';</script></head><body>B</body></html>")
        elif p == "/named-opener.html":
            self.send(200, "<html><head><script>"
                      "window.onload = function () { setTimeout(function () {"
                      " window.open('/named-target.html?by=open', 'B'); }, 0); };"
                      "</script></head><body>opener</body></html>")
        elif p.startswith("/named-target.html"):
            self.send(200, "<html><body>target<script>"
                      "setTimeout(function () { location.href = '/named-done?in=' + window.name; }, 0);"
                      "</script></body></html>")
        elif p == "/helped.html":
            self.send(200, "<html><head><title>Helped</title></head><body>helped page</body></html>")
        elif p.startswith("/final.html"):
            self.send(200, "<html><body>final</body></html>")
        elif p == "/late.html":
            self.send(200, "<html><head><script>"
                      "var order = [];"
                      "function framed(text) { location.href = '/done.html?order=' + order.join(',') +"
                      " '&frame=' + text; }"
                      "window.onload = function () { setTimeout(function () {"
                      " var s = document.createElement('script');"
                      " s.onload = function () { order.push('load'); frames[0].location.href = '/heldframe.html'; };"
                      " s.src = '/held.js'; document.body.appendChild(s); order.push('inserted'); }, 0); };"
                      "</script></head><body>late<iframe src='/plainframe.html'></iframe></body></html>")
        elif p == "/writer.html":
            # A script that document.write puts in waits for its server; the
            # scripts after it wait for it, those before it go on.
            self.send(200, "<html><head><script>"
                      "var order = ['a'];"
                      "document.write(\"<script src='/heldw.js'><\\/script><script>order.push('c')<\\/script>\");"
                      "order.push('b');"
                      "</script><script>order.push('d');</script></head><body>writer<script>"
                      "window.onload = function () { location.href = '/final.html?written=' + order.join(','); };"
                      "</script></body></html>")
        elif p == "/plainframe.html":
            self.send(200, "<html><body>first frame</body></html>")
        elif p.startswith("/held"):
            with releases:
                start = released[0]
                let_go = releases.wait_for(lambda: released[0] > start, 20)
            log("%s %s answered %s" % (self.server.label, p, "released" if let_go else "unreleased"))
            if p == "/held.js":
                self.send(200, "order.push('ran');", "application/javascript")
            elif p == "/heldw.js":
                self.send(200, "order.push('w'); document.write('<script>order.push(\\'x\\')<\\/script>');",
                          "application/javascript")
            else:
                self.send(200, "<html><body><script>parent.framed('shown')</script></body></html>")
        elif p == "/release":
            with releases:
                released[0] += 1
                releases.notify_all()
            self.send(200, "<html><body>released</body></html>")
        elif p.startswith("/done.html"):
            self.send(200, "<html><body>done<script>"
                      "var s = document.createElement('script'); s.src = '/stall'; document.body.appendChild(s);"
                      "</script></body></html>")
        elif p == "/stall":
            log("%s stall open" % self.server.label)
            # Nothing is answered; the client's end shows as the end of input.
            self.connection.settimeout(60)
            try:
                while self.connection.recv(1024):
                    pass
            except Exception:
                pass
            log("%s stall closed" % self.server.label)
            self.close_connection = True
        else:
            self.send(404, "<html><body>missing</body></html>")

def serve(label, context):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.label = label
    if context:
        server.socket = context.wrap_socket(server.socket, server_side=True)
    ports[label] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()

def context(stem):
    c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    c.load_cert_chain(os.path.join(folder, stem + ".pem"))
    return c

serve("plain", None)
serve("good", context("good"))
serve("bad", context("bad"))
with open(os.path.join(folder, "ports.tmp"), "w") as f:
    f.write("%d %d %d" % (ports["plain"], ports["good"], ports["bad"]))
os.rename(os.path.join(folder, "ports.tmp"), os.path.join(folder, "ports"))
threading.Event().wait(int(sys.argv[2]))
)PY";

// The probe's helpers: the servers' ports, the request log, and a web child
// container (without the application's own content flag) at an address.
constexpr char kStepsHead[] = R"JS(
function text(name) {
  var r = new VBArray(external.QORReadTextFile(home + name, 1)).toArray();
  return r[0] === 0 ? String(r[1]) : "";
}
var ports = text("ports").split(" ");
var plain = ports[0], good = ports[1], bad = ports[2];
function child(address) {
  var d = document.createElement("div");
  d.style.width = "300px";
  d.style.height = "200px";
  d.setAttribute("Loader", address);
  d.style.behavior = "url(#default#QORContainer)";
  document.body.appendChild(d);
  return d;
}
var waited = 0;
function waitLog(what, then, limit) {
  if (text("requests.log").indexOf(what) >= 0) { then(); return; }
  if (++waited > (limit || 400)) { note("log " + text("requests.log").replace(/\n/g, " | ")); finish(5); return; }
  setTimeout(function () { waitLog(what, then, limit); }, 100);
}
)JS";

class WebPages : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("python3");
    QORHS_NEED_PYTHON_MODULES("cryptography");
    appcalls::WriteFile(run_.App("server.py"), kServer);
    server_ = std::make_unique<appcalls::Process>("/usr/bin/python3 server.py . 120", run_.dir() + "/app",
                                                 run_.dir() + "/server.out");
    ASSERT_TRUE(appcalls::WaitFor([&] { return !appcalls::ReadFile(run_.App("ports")).empty(); }, 30000))
        << appcalls::ReadFile(run_.dir() + "/server.out");
  }
  int Run(const std::string& steps) {
    run_.Start(std::string(kStepsHead) + steps,
               {{"QORHS_CA_FILE", run_.App("ca.pem")}, {"QORHS_INET_DIR", run_.dir()},
                {"QORHS_NET_LOOPBACK_ONLY", "1"}});
    return run_.Wait(90000);
  }
  std::string Log() const { return appcalls::ReadFile(run_.App("requests.log")); }

  appcalls::ProbeRun run_{"web"};
  std::unique_ptr<appcalls::Process> server_;
};

// The https page shows its text (UTF-8, gzip-coded) and picture and runs its
// script; its relative link navigates with the cookie it was given; the
// untrusted server fails with the certificate status at the page's handler;
// the 401 is answered with what the application page's QOROnHTTPAuthenticate
// gives (the web child container's event window is that page's); the
// browser group's cookie member reads the server's cookie.
TEST_F(WebPages, AnHttpsPageLoadsItsPartsNavigatesAndAnswersServers) {
  ASSERT_EQ(Run(R"JS(
this.QOROnHTTPAuthenticate = function () { return [0x2001, "webuser\\s3cret"]; };
child("https://127.0.0.1:" + good + "/page.html");
waitLog("plain /final.html", function () {
  note("cookie " + new VBArray(external.QORWBGetCookie("https://127.0.0.1:" + good + "/", "webk")).toArray().join("|"));
  finish(0);
});
)JS"),
            0)
      << run_.Output() << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("good /page.html cookie=-"), std::string::npos) << log;
  EXPECT_NE(log.find("good /pic.png"), std::string::npos) << log;
  EXPECT_NE(log.find("good /s.js"), std::string::npos) << log;
  // The relative link, the page's text as its charset gives it, the picture
  // laid out, no native interface, and the cookie sent back.
  const std::string next = "good /next.html?from=page&text=Ol%C3%A1%20web&img=7&external=";
  const size_t at = log.find(next);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string rest = log.substr(at + next.size(), log.find('\n', at) - at - next.size());
  const std::string seen = rest.substr(0, rest.find(' '));
  EXPECT_TRUE(seen == "undefined" || seen == "throws" || seen == "none") << rest;
  EXPECT_NE(rest.find(" cookie=webk=v1 "), std::string::npos) << rest;
  // The untrusted certificate: nothing reached that frame's page, and the
  // page's handler got INET_E_INVALID_CERTIFICATE for it.
  EXPECT_EQ(log.find("bad /bad.html"), std::string::npos) << log;
  EXPECT_NE(log.find("plain /report?status=2148270105&top=false "), std::string::npos) << log;
  // First without credentials, then with those the page supplied.
  EXPECT_NE(log.find("plain /protected.html cookie=webk=v1 auth=-"), std::string::npos) << log;
  EXPECT_NE(log.find("plain /protected.html cookie=webk=v1 auth=Basic d2VidXNlcjpzM2NyZXQ="), std::string::npos) << log;
  EXPECT_NE(log.find("plain /final.html?shown=inside"), std::string::npos) << log;
  EXPECT_NE(run_.Notes().find("cookie 0|webk=v1"), std::string::npos) << run_.Notes();
}

// A server that never answers: the application's page keeps its timer
// ticking while a window of the same thread waits for the page, and
// closing that window ends the fetch while the application still runs.
TEST_F(WebPages, AStalledServerLeavesTheThreadRunningAndClosingEndsTheFetch) {
  ASSERT_EQ(Run(R"JS(
var ticks = 0;
setInterval(function () { ++ticks; }, 50);
var opened = new VBArray(external.QORNewWindow(null, "http://127.0.0.1:" + plain + "/stall", "Stall", 0, 0, 200, 100,
                                               0, null, "stall", "", 0, "")).toArray();
note("opened " + opened[0]);
waitLog("plain stall open", function () {
  var before = ticks;
  setTimeout(function () {
    note("ticked " + (ticks - before > 5));
    note("closed " + external.QORCloseWindow(opened[1], "stall", 1));
    waited = 0;
    waitLog("plain stall closed", function () { note("ended while running"); finish(0); }, 300);
  }, 1000);
});
)JS"),
            0)
      << run_.Output() << Log() << run_.Notes();
  EXPECT_NE(run_.Notes().find("opened 0"), std::string::npos) << run_.Notes();
  EXPECT_NE(run_.Notes().find("ticked true"), std::string::npos) << run_.Notes();
  EXPECT_NE(run_.Notes().find("ended while running"), std::string::npos) << run_.Notes();
}

// Parts added later hold nothing: a script the page inserts and a frame it
// navigates wait on a server that holds them, while the application's page
// keeps its timer ticking and lets the server go; the script runs before its
// load event and after the insertion returned, the frame's page shows; a
// part on the way when the window closes ends its fetch.
TEST_F(WebPages, PartsAddedLaterWaitOffTheThreadAndClosingEndsTheirFetch) {
  ASSERT_EQ(Run(R"JS(
var ticks = 0;
setInterval(function () { ++ticks; }, 50);
var opened = new VBArray(external.QORNewWindow(null, "http://127.0.0.1:" + plain + "/late.html", "Late", 0, 0, 200,
                                               100, 0, null, "late", "", 0, "")).toArray();
note("opened " + opened[0]);
function holdThenRelease(what, then) {
  waited = 0;
  waitLog(what, function () {
    var before = ticks;
    setTimeout(function () {
      note(what + "ticked " + (ticks - before > 5));
      child("http://127.0.0.1:" + plain + "/release");
      then();
    }, 1000);
  });
}
holdThenRelease("plain /held.js ", function () {
  holdThenRelease("plain /heldframe.html ", function () {
    waited = 0;
    waitLog("plain stall open", function () {
      note("closed " + external.QORCloseWindow(opened[1], "late", 1));
      waited = 0;
      waitLog("plain stall closed", function () { note("ended while running"); finish(0); }, 300);
    });
  });
});
)JS"),
            0)
      << run_.Output() << Log() << run_.Notes();
  const std::string log = Log(), notes = run_.Notes();
  EXPECT_NE(notes.find("opened 0"), std::string::npos) << notes;
  EXPECT_NE(notes.find("plain /held.js ticked true"), std::string::npos) << notes;
  EXPECT_NE(notes.find("plain /heldframe.html ticked true"), std::string::npos) << notes;
  EXPECT_NE(log.find("plain /held.js answered released"), std::string::npos) << log;
  EXPECT_NE(log.find("plain /heldframe.html answered released"), std::string::npos) << log;
  EXPECT_NE(log.find("plain /done.html?order=inserted,ran,load&frame=shown "), std::string::npos) << log;
  EXPECT_NE(notes.find("ended while running"), std::string::npos) << notes;
}

// A web child container's own page and the script its markup names, both
// behind Basic authentication, load with the credentials that the
// application page it is in gives; the untrusted certificate of its next
// page reaches that application page's error handler.
TEST_F(WebPages, AWebChildAsksTheApplicationPageForCredentialsAndTellsItsErrors) {
  ASSERT_EQ(Run(R"JS(
var errors = [];
this.QOROnHTTPAuthenticate = function (a) {
  var v = arguments.length == 1 ? new VBArray(a).toArray() : arguments;
  note("asked " + v[1]);
  return [0x2001, "webuser\\s3cret"];
};
this.QOROnNavigationError = function (a) {
  var v = arguments.length == 1 ? new VBArray(a).toArray() : arguments;
  errors.push(v[0] + " status " + v[2] + " top " + v[3]);
};
child("http://127.0.0.1:" + plain + "/guarded.html");
waitLog("plain /final.html?guarded=", function () {
  child("https://127.0.0.1:" + bad + "/untrusted.html");
  var tries = 0;
  var wait = function () {
    if (errors.length) { note("error " + errors.join(" | ")); finish(0); return; }
    if (++tries > 300) { note("no error"); finish(5); return; }
    setTimeout(wait, 100);
  };
  wait();
});
)JS"),
            0)
      << run_.Output() << Log() << run_.Notes();
  const std::string log = Log(), notes = run_.Notes();
  const std::string given = "auth=Basic d2VidXNlcjpzM2NyZXQ=";
  EXPECT_NE(log.find("plain /guarded.html cookie=- auth=-"), std::string::npos) << log;
  EXPECT_NE(log.find("plain /guarded.html cookie=- " + given), std::string::npos) << log;
  EXPECT_NE(log.find("plain /guarded.js cookie=- " + given), std::string::npos) << log;
  EXPECT_NE(log.find("plain /final.html?guarded=inside "), std::string::npos) << log;
  EXPECT_NE(notes.find("asked http://127.0.0.1:"), std::string::npos) << notes;
  EXPECT_NE(notes.find("/untrusted.html status 2148270105 top true"), std::string::npos) << notes;
  EXPECT_EQ(log.find("/untrusted.html"), std::string::npos) << log;
}

// A script that document.write puts into a page while it parses waits for
// its server off the window thread: the application's page keeps its timer
// ticking and lets the server go; the written script runs after the script
// that wrote it and before those after it, its own writes first.
TEST_F(WebPages, AWrittenScriptWaitsOffTheThreadInItsPlace) {
  ASSERT_EQ(Run(R"JS(
var ticks = 0;
setInterval(function () { ++ticks; }, 50);
child("http://127.0.0.1:" + plain + "/writer.html");
waitLog("plain /heldw.js ", function () {
  var at = ticks;
  var release = function () {
    if (ticks < at + 5) { setTimeout(release, 20); return; }
    child("http://127.0.0.1:" + plain + "/release");
    waited = 0;
    waitLog("plain /final.html?written=", function () { finish(0); });
  };
  release();
});
)JS"),
            0)
      << run_.Output() << Log() << run_.Notes();
  const std::string log = Log();
  EXPECT_NE(log.find("plain /heldw.js answered released"), std::string::npos) << log;
  EXPECT_NE(log.find("plain /final.html?written=a,b,w,x,c,d "), std::string::npos) << log;
}

// A page as its server gives it: its <base href> sets where its script,
// picture and link go; a windows-1251 page and a script whose type names
// that charset read right; a text/plain frame shows its text, not markup.
TEST_F(WebPages, BaseAddressCharsetsAndPlainTextAsServed) {
  ASSERT_EQ(Run(R"JS(
child("http://127.0.0.1:" + plain + "/based.html");
waitLog("plain /final.html?cyr=", function () { finish(0); });
)JS"),
            0)
      << run_.Output() << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("plain /other/b.js "), std::string::npos) << log;
  EXPECT_NE(log.find("plain /other/x.png "), std::string::npos) << log;
  EXPECT_EQ(log.find("plain /x.png "), std::string::npos) << log;
  // "Привет" from the page, "Слово" from the script, the text file's
  // markup as text.
  EXPECT_NE(log.find("plain /final.html?cyr=%D0%9F%D1%80%D0%B8%D0%B2%D0%B5%D1%82"
                     "&script=%D0%A1%D0%BB%D0%BE%D0%B2%D0%BE&plain=%3Cb%3Ebold%3C%2Fb%3E%20%26%20more"),
            std::string::npos)
      << log;
}

// A window that the application's page opens with window.open and places
// in a window of its own hears the features the page named (and only
// those), that it shows, and that its https page has the lock.
TEST_F(WebPages, AnOpenedWindowHearsItsFeaturesAndItsLock) {
  // The window takes the probe page first; once that page ran (the file
  // "ready"), the application's page opens the web page into it.
  ASSERT_EQ(Run(R"JS(
if (!has("opened")) {
  external.QORWriteTextFile(home + "opened", "opened\n", 2);
  var me = new VBArray(external.QORGetWindow()).toArray()[1];
  me.PopupBlocker = 0;
  var target = new VBArray(external.QORNewWindow(null, String(document.URL), "Bars", -1, -1, 300, 200, 0, null,
                                                 "bars", "", 0, "")).toArray()[1];
  this.QOROnWBNewWindow = function () { return target; };
  var openWhenReady = function () {
    if (!has("ready")) { setTimeout(openWhenReady, 50); return; }
    window.open("https://127.0.0.1:" + good + "/bars.html", "", "toolbar=no,menubar=yes,resizable=no");
    waitLog("good /barsdone", function () { finish(0); });
  };
  openWhenReady();
} else {
  external.QORWriteTextFile(home + "ready", "ready\n", 2);
}
)JS"),
            0)
      << run_.Output() << Log() << run_.Notes();
  const std::string log = Log();
  EXPECT_NE(log.find("good /barsdone?menu_true,resizable_false,secure_2,tool_false,visible_true "),
            std::string::npos)
      << log;
}

// A window that the application's page opens with a start page and, in the
// same turn, places a window.open page in shows the page opened later.
TEST_F(WebPages, AWindowOpenedPageWinsOverTheNewWindowsStartPage) {
  ASSERT_EQ(Run(R"JS(
var me = new VBArray(external.QORGetWindow()).toArray()[1];
me.PopupBlocker = 0;
var target = new VBArray(external.QORNewWindow(null, "http://127.0.0.1:" + plain + "/start-page.html", "Later",
                                               -1, -1, 300, 200, 0, null, "later", "", 0, "")).toArray()[1];
this.QOROnWBNewWindow = function () { return target; };
window.open("http://127.0.0.1:" + plain + "/opened-page.html", "", "");
waitLog("plain /final.html?opened=shown", function () { finish(0); });
)JS"),
            0)
      << run_.Output() << Log() << run_.Notes();
  EXPECT_EQ(Log().find("plain /start-page.html"), std::string::npos) << Log();
}

// A window registered as a browser that goes to a file to save (one the
// server marks as an attachment, one of a type that is no page) keeps its
// page on show and running.
TEST_F(WebPages, AFileToSaveLeavesThePageShown) {
  ASSERT_EQ(Run(R"JS(
if (!has("opened")) {
  external.QORWriteTextFile(home + "opened", "opened\n", 2);
  var me = new VBArray(external.QORGetWindow()).toArray()[1];
  me.PopupBlocker = 0;
  var target = new VBArray(external.QORNewWindow(null, String(document.URL), "Files", -1, -1, 300, 200, 0, null,
                                                 "files", "", 0, "")).toArray()[1];
  this.QOROnWBNewWindow = function () { return target; };
  var openWhenReady = function () {
    if (!has("ready")) { setTimeout(openWhenReady, 50); return; }
    window.open("http://127.0.0.1:" + plain + "/dl.html", "", "");
    var done = function () {
      var log = text("requests.log");
      if (log.indexOf("plain /dldone") >= 0 || log.indexOf("plain /shown") >= 0) { finish(0); return; }
      if (++waited > 600) { finish(5); return; }
      setTimeout(done, 100);
    };
    done();
  };
  openWhenReady();
} else {
  external.QORWriteTextFile(home + "ready", "ready\n", 2);
}
)JS"),
            0)
      << run_.Output() << Log() << run_.Notes();
  const std::string log = Log();
  EXPECT_NE(log.find("plain /save.html "), std::string::npos) << log;
  EXPECT_NE(log.find("plain /blob.bin "), std::string::npos) << log;
  EXPECT_NE(log.find("plain /dldone?stayed=save.html,blob.bin "), std::string::npos) << log;
  EXPECT_EQ(log.find("/shown"), std::string::npos) << log;
}

// The application's own page goes to a file to save: it stays on show and
// goes on taking the host's calls (a call it queues for itself is made).
TEST_F(WebPages, AFileToSaveLeavesTheApplicationPageTakingCalls) {
  ASSERT_EQ(Run(R"JS(
var answered = 0;
function afterDownload() { ++answered; }
location.href = "http://127.0.0.1:" + plain + "/save.html";
waitLog("plain /save.html ", function () {
  note("queued " + new VBArray(external.QORQueueAPC(external, "afterDownload", "", 0, "")).toArray()[0]);
  var tries = 0;
  var check = function () {
    if (answered) { note("answered"); finish(0); return; }
    if (++tries > 300) { note("no answer"); finish(5); return; }
    setTimeout(check, 100);
  };
  check();
});
)JS"),
            0)
      << run_.Output() << Log() << run_.Notes();
  EXPECT_NE(run_.Notes().find("answered"), std::string::npos) << run_.Notes();
  EXPECT_EQ(Log().find("/shown"), std::string::npos) << Log();
}

// document.cookie reads the jar that requests use, without the HttpOnly
// cookie; a cookie script sets goes with the next request, one that asks
// for HttpOnly does not, and the browser group's member reads it.
TEST_F(WebPages, ScriptCookiesShareTheJarOfRequests) {
  ASSERT_EQ(Run(R"JS(
child("http://127.0.0.1:" + plain + "/cookies.html");
waitLog("plain /final.html?seen=", function () {
  note("cookie " + new VBArray(external.QORWBGetCookie("http://127.0.0.1:" + plain + "/", "fromscript")).toArray().join("|"));
  finish(0);
});
)JS"),
            0)
      << run_.Output() << Log();
  const std::string log = Log();
  const std::string line = "plain /final.html?seen=shown%3Dv1&after=shown%3Dv1%3B%20fromscript%3Ds1 cookie=";
  const size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string sent = log.substr(at + line.size(), log.find(" auth=", at) - at - line.size());
  EXPECT_NE(sent.find("shown=v1"), std::string::npos) << sent;
  EXPECT_NE(sent.find("hidden=h1"), std::string::npos) << sent;
  EXPECT_NE(sent.find("fromscript=s1"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("sneaky"), std::string::npos) << sent;
  EXPECT_NE(run_.Notes().find("cookie 0|fromscript=s1"), std::string::npos) << run_.Notes();
}

// Frames whose servers answer 404 and 401 (no credentials to give) show
// the servers' pages, as a page at the top does.
TEST_F(WebPages, FramesShowTheServersErrorPages) {
  ASSERT_EQ(Run(R"JS(
child("http://127.0.0.1:" + plain + "/errframes.html");
waitLog("plain /final.html?f0=", function () { finish(0); });
)JS"),
            0)
      << run_.Output() << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("plain /final.html?f0=gone%20away&f1=locked%20out "), std::string::npos) << log;
}

// A web child container registered as a browser is the window its page's
// name names: another page's window.open with that name navigates it (the
// page that comes there still has the window's name).
TEST_F(WebPages, WindowOpenWithTheNameOfARegisteredContainerNavigatesIt) {
  ASSERT_EQ(Run(R"JS(
var b = child("http://127.0.0.1:" + plain + "/named-b.html");
var tries = 0;
var register = function () {
  if (!b.QORContainer && ++tries < 200) { setTimeout(register, 50); return; }
  note("registered " + external.QORRegisterContainerAsBrowser(b.QORContainer));
  waitLog("plain /named-b.html", function () {
    child("http://127.0.0.1:" + plain + "/named-opener.html");
    waitLog("plain /named-done?in=B ", function () { finish(0); });
  });
};
register();
)JS"),
            0)
      << run_.Output() << Log() << run_.Notes();
  EXPECT_NE(run_.Notes().find("registered 0"), std::string::npos) << run_.Notes();
}

// The browser-helper script of the system extension folder (a protocol the
// application's settings name) runs in a web document of a container without
// the application's own content, and its start function is called there with
// the container's name; that document's window.external is null.
TEST_F(WebPages, TheHelperScriptRunsInWebDocuments) {
  appcalls::WriteFile(run_.App("probe.def"),
                      appcalls::ReadFile(run_.App("probe.def")) + "protocols\n\tsystem.extension: qorhs:\\ext\n");
  std::filesystem::create_directories(run_.App("ext"));
  appcalls::WriteFile(run_.App("ext/BHOScript.js"), R"JS(
var helped = document.body ? document.body.innerText : "";
function KZBHO_Start(args) {
  if (location.pathname != "/helped.html") return;
  var name = new VBArray(args).toArray()[0];
  location.href = "/final.html?helper=" + encodeURIComponent(helped) + "&name=" + typeof name +
                  "&external=" + (window.external === null ? "null" : typeof window.external);
}
)JS");
  ASSERT_EQ(Run(R"JS(
child("http://127.0.0.1:" + plain + "/helped.html");
waitLog("plain /final.html?helper=", function () { finish(0); });
)JS"),
            0)
      << run_.Output() << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("plain /final.html?helper=helped%20page&name=string&external=null "), std::string::npos) << log;
}

}  // namespace web_pages_peertest
}  // namespace
