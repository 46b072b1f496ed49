// QORSendEMail called by a real page against aiosmtpd on loopback: the
// message arrives as sent, a login passes, and the password reaches neither
// the log lines nor the log file.
#include "htmlhost/members/log_mail_members.h"

#include "core/log.h"

#include <plat/winsock.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testing/child_process.h"
#include "testing/needs.h"
#include "tests/htmlhost/container_fixture.h"

namespace {
namespace log_mail_members_peertest {

// Prints its port, then per message a line "AUTH <ok|refused>" when a login
// was made and the message as from|to|subject|body.
const char kServer[] = R"PY(
import asyncio, signal, email
signal.alarm(60)
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
class Handler:
    async def handle_DATA(self, server, session, envelope):
        m = email.message_from_bytes(envelope.content)
        body = m.get_payload().replace("\r\n", "\\n").replace("\n", "\\n")
        print("%s|%s|%s|%s|%s" % (envelope.mail_from, ",".join(envelope.rcpt_tos), m["From"], m["Subject"], body),
              flush=True)
        return "250 OK"
def auth(server, session, envelope, mechanism, data):
    ok = isinstance(data, LoginPassword) and data.login == b"ann" and data.password == b"Pa55-w0rd!"
    print("AUTH %s" % ("ok" if ok else "refused"), flush=True)
    return AuthResult(success=ok)
async def main():
    loop = asyncio.get_running_loop()
    srv = await loop.create_server(lambda: SMTP(Handler(), authenticator=auth, auth_require_tls=False),
                                   "127.0.0.1", 0)
    print(srv.sockets[0].getsockname()[1], flush=True)
    await srv.serve_forever()
asyncio.run(main())
)PY";

const char kPage[] = "<html><body></body></html>";

// Joins three parties: the Python mail server, the page that calls QORSendEMail, and the container
// log. The server prints one line per login or message, and the tests read those lines in the
// order of their calls.
class SendEMailPeer : public PageHostTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PYTHON_MODULES("aiosmtpd");
    WSADATA data;
    ASSERT_EQ(ws::WSAStartup(0x0202, &data), 0);
    ASSERT_NO_FATAL_FAILURE(StartHost("qsendmail"));
    // QORStartLogFile answers 105 while a log is open, so the log is closed here to let a test
    // start its own.
    LogClose(LogGlobal());
    server_ = std::make_unique<qorhs::testing::PythonPeer>(kServer);
    // The server prints its port once it is listening, so a port above zero means that mail can be
    // sent.
    ASSERT_GT(server_->port(), 0);
    w_ = OpenPage("mail", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    if (w_ != nullptr) DestroyWindow(w_);
    LogClose(LogGlobal());
    StopBrowser();
    StopHost();
    ws::WSACleanup();
  }
  // The result is set to 'threw' first, so an exception in the expression leaves that text behind.
  // The text is pasted into String(...), so it must be an expression; statements need a function
  // around them.
  std::string Run(const std::string& expr) {
    return RunAndRead(w_, u"window.__r = 'threw'; window.__r = String(" + Wide(expr) + u");");
  }
  std::string Server() const { return "'127.0.0.1:" + std::to_string(server_->port()) + "'"; }

  std::unique_ptr<qorhs::testing::PythonPeer> server_;
  HWND w_ = nullptr;
};

TEST_F(SendEMailPeer, TheMessageArrivesAsSentAndThePasswordIsNotLogged) {
  const std::string log = dir_ + "/mail.log";
  // The answer is a status and the path, which String joins with a comma.
  ASSERT_EQ(Run("external.QORStartLogFile('" + log + "')"), "0," + log);
  CaptureLog();
  EXPECT_EQ(Run("external.QORSendEMail(" + Server() +
                ", 'ann', 'Pa55-w0rd!', 'ann@example.org', 'bob@example.org', 'Meeting', 'Line one\\nLine two')"),
            "0");
  EXPECT_EQ(server_->ReadLine(), "AUTH ok");
  // The server prints line breaks as a backslash and n, which keeps a message on one line for
  // ReadLine. The last \\n is the line end that closes the body.
  EXPECT_EQ(server_->ReadLine(), "ann@example.org|bob@example.org|ann@example.org|Meeting|Line one\\nLine two\\n");
  // Without a user no login is made.
  EXPECT_EQ(Run("external.QORSendEMail(" + Server() + ", '', '', 'c@example.org', 'd@example.org', 'S', 'B')"), "0");
  // Reading the message as the very next line also shows that no AUTH line came before it.
  EXPECT_EQ(server_->ReadLine(), "c@example.org|d@example.org|c@example.org|S|B\\n");
  // A refused login answers 2.
  EXPECT_EQ(Run("external.QORSendEMail(" + Server() +
                ", 'ann', 'wrong-Pa55', 'ann@example.org', 'bob@example.org', 'S', 'B')"),
            "2");
  EXPECT_EQ(server_->ReadLine(), "AUTH refused");
  // A header line broken by script is refused before anything is sent.
  EXPECT_EQ(Run("external.QORSendEMail(" + Server() +
                ", '', '', 'ann@example.org', 'bob@example.org', 'S\\r\\nBcc: eve@example.org', 'B')"),
            "2");
  ReleaseLog();
  // The log is closed before it is read back, so the file is complete.
  LogClose(LogGlobal());
  std::ifstream in(log, std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  // Shows that sending was logged to this file; without it, the search for passwords below would
  // also pass on an empty file.
  EXPECT_NE(file.str().find("QORSendEMail: sent to bob@example.org"), std::string::npos) << file.str();
  for (const char* secret : {"Pa55-w0rd!", "wrong-Pa55"}) {
    EXPECT_EQ(file.str().find(secret), std::string::npos) << secret;
    for (const std::string& line : lines_) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // The loop over lines_ checks nothing when no line was captured, so this makes sure that there
  // were some.
  EXPECT_FALSE(lines_.empty());
}

// A wrong argument count throws, while a null server with the right count is an ordinary failure
// that answers 2.
TEST_F(SendEMailPeer, ArgumentCountsAndMissingServer) {
  EXPECT_EQ(Run("(function(){ try { external.QORSendEMail('a', 'b'); return 'ran'; } catch (e) { return 'threw'; } })()"),
            "threw");
  EXPECT_EQ(Run("external.QORSendEMail(null, '', '', 'a@example.org', 'b@example.org', 'S', 'B')"), "2");
}

}  // namespace log_mail_members_peertest
}  // namespace
