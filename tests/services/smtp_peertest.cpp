// The SMTP client against aiosmtpd (python3) on loopback: the message as it
// arrives, LOGIN and PLAIN through its authenticator, and a refused login.
#include "services/smtp.h"

#include <gtest/gtest.h>

#include <string>

#include "net_fixture.h"
#include "testing/needs.h"

namespace smtp_peertest {

using namespace netfixture;

// argv[1]: "none", "login" (LOGIN and PLAIN offered), "plain" (PLAIN only) or
// "reject" (every login refused). Prints the port, then one line per event.
const char kServer[] = R"PY(
import asyncio, base64, json, signal, sys
signal.alarm(60)
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword
mode = sys.argv[1]
class Handler:
    async def handle_DATA(self, server, session, envelope):
        print(json.dumps({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                          "content": base64.b64encode(envelope.content).decode()}), flush=True)
        return "250 OK"
def auth(server, session, envelope, mechanism, data):
    ok = mode != "reject" and isinstance(data, LoginPassword) and data.login == b"tim" and data.password == b"s3cr\xc3\xa9t pass"
    print("AUTH %s %s" % (mechanism, "ok" if ok else "refused"), flush=True)
    return AuthResult(success=ok)
async def main():
    loop = asyncio.get_running_loop()
    exclude = ["LOGIN"] if mode == "plain" else []
    srv = await loop.create_server(lambda: SMTP(Handler(), authenticator=auth, auth_require_tls=False,
                                                auth_exclude_mechanism=exclude), "127.0.0.1", 0)
    print(srv.sockets[0].getsockname()[1], flush=True)
    await srv.serve_forever()
asyncio.run(main())
)PY";

class SmtpPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PYTHON_MODULES("aiosmtpd");
    StartSockets();
  }
  // The port is chosen by the system when the Python server binds to port 0, so the address must
  // be built from the running peer.
  std::string Server(const PythonPeer& peer) { return "127.0.0.1:" + std::to_string(peer.port()); }
};

// Takes the message out of the server's JSON line and undoes its base64. Base64 has neither quotes
// nor backslashes, so the next quote ends the value. A line without the field gives an empty
// string.
std::string Decode(const std::string& line) {
  const std::string key = "\"content\": \"";
  size_t at = line.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  std::string b64 = line.substr(at, line.find('"', at) - at);
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (char c : b64) {
    size_t p = alphabet.find(c);
    // The padding character is not in the alphabet and ends the loop.
    if (p == std::string::npos) break;
    // Each character adds six bits and a byte is taken as soon as eight are there. For "TWFu", T
    // (19) and W (22) make 1238 with 12 bits; shifting out the 4 left over gives 77, the letter M.
    // Older bits stay in v, and the mask removes them.
    v = (v << 6) | static_cast<unsigned>(p);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xFF);
    }
  }
  return out;
}

TEST_F(SmtpPeer, MessageArrivesAsSent) {
  PythonPeer peer(kServer, {"none"});
  ASSERT_GT(peer.port(), 0);
  // The body holds a line of one dot, which would end the message early if the client did not
  // double it, a line that already starts with two dots, a bare newline and an unfinished last
  // line.
  const char* body = "first line\r\n.\r\n..two dots\nlast";
  ASSERT_TRUE(QORSendEMail(Server(peer).c_str(), "", "", "alice@example.org", "Bob <bob@example.org>",
                           "Hello there", body));
  const std::string line = peer.ReadLine();
  EXPECT_NE(std::string::npos, line.find("\"from\": \"alice@example.org\"")) << line;
  // The envelope carries the bare address, while the To header below keeps the display name.
  EXPECT_NE(std::string::npos, line.find("\"to\": [\"bob@example.org\"]")) << line;
  const std::string content = Decode(line);
  EXPECT_NE(std::string::npos, content.find("From: alice@example.org\r\n")) << content;
  EXPECT_NE(std::string::npos, content.find("To: Bob <bob@example.org>\r\n")) << content;
  EXPECT_NE(std::string::npos, content.find("Subject: Hello there\r\n")) << content;
  // RFC 5322 date: "Date: Mon, 14 Dec 2026 03:07:15 +0000".
  const size_t date = content.find("Date: ");
  ASSERT_NE(std::string::npos, date) << content;
  // Skips the six characters of "Date: " and stops at the line end. The value is 31 characters
  // long only if the day has two digits and the zone is numeric.
  const std::string value = content.substr(date + 6, content.find("\r\n", date) - date - 6);
  EXPECT_EQ(31u, value.size()) << value;
  EXPECT_EQ(',', value[3]) << value;
  const size_t split = content.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, split);
  // The server removes the doubled dots, so the text matches the input except that every line now
  // ends in CRLF, the last one too.
  EXPECT_EQ("first line\r\n.\r\n..two dots\r\nlast\r\n", content.substr(split + 4));
}

TEST_F(SmtpPeer, LoginAndPlainPassTheAuthenticator) {
  // With both mechanisms offered the client takes LOGIN; only without it does it use PLAIN. The
  // mode is fixed when the server starts, so each needs its own peer.
  for (const char* mode : {"login", "plain"}) {
    PythonPeer peer(kServer, {mode});
    ASSERT_GT(peer.port(), 0);
    // A password longer than 48 characters is encoded too.
    EXPECT_TRUE(QORSendEMail(Server(peer).c_str(), "tim", "s3cr\xc3\xa9t pass", "tim@example.org",
                             "bob@example.org", "s", "b"))
        << mode;
    // Events must be read in the order they are printed: the authenticator's line comes before the
    // message.
    const std::string auth = peer.ReadLine();
    EXPECT_EQ(std::string("AUTH ") + (std::string(mode) == "login" ? "LOGIN" : "PLAIN") + " ok", auth) << mode;
    EXPECT_NE(std::string::npos, peer.ReadLine().find("\"content\"")) << mode;
  }
}

TEST_F(SmtpPeer, RefusedLoginFailsTheCall) {
  PythonPeer peer(kServer, {"reject"});
  ASSERT_GT(peer.port(), 0);
  EXPECT_FALSE(QORSendEMail(Server(peer).c_str(), "tim", "s3cr\xc3\xa9t pass", "tim@example.org", "bob@example.org",
                            "s", "b"));
  // A login that was tried and refused has to fail the call; the message must not go out
  // unauthenticated instead.
  EXPECT_EQ("AUTH LOGIN refused", peer.ReadLine());
}

}  // namespace smtp_peertest
