// The SMTP client against a scripted server on loopback: reply reading,
// the authentication exchanges and their failures, and refusals made
// before connecting.
#include "services/smtp.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"

namespace smtp_test {

using namespace netfixture;

// One connection: sends the greeting, then answers each command line with
// what the script gives ("" closes); the DATA lines are collected.
class ScriptedServer {
 public:
  using Script = std::function<std::string(const std::string& command)>;
  // The listener is open and port_ is set before the thread starts, so address() is valid at once
  // and a client can connect before Serve reaches accept. Starting the thread in the body also
  // means that the members declared after it are already initialised.
  ScriptedServer(std::string greeting, Script script) : greeting_(std::move(greeting)), script_(std::move(script)) {
    StartSockets();
    listener_ = Listen(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    // Serve may still be waiting in accept when no client came, so the listener is closed before
    // the join; joining first could wait forever.
    closesocket(listener_);
    thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::vector<std::string>& commands() const { return commands_; }
  const std::string& data() const { return data_; }
  bool accepted() const { return accepted_; }

 private:
  // Reads byte by byte so that nothing beyond the newline is taken from the socket. The newline is
  // kept, so an empty result can only mean that the connection ended or failed.
  static std::string Line(SOCKET s) {
    std::string line;
    char c;
    while (recv(s, &c, 1, 0) == 1) {
      line += c;
      if (c == '\n') break;
    }
    return line;
  }
  void Serve() {
    SOCKET s = accept(listener_, nullptr, nullptr);
    if (s == INVALID_SOCKET) return;
    accepted_ = true;
    SendAll(s, greeting_);
    for (;;) {
      std::string line = Line(s);
      if (line.empty()) break;
      commands_.push_back(line);
      // DATA never reaches the script: the go-ahead is sent here, and the script is asked only for
      // the answer to the final dot. The lines are kept as they came over the wire, with doubled
      // dots.
      if (line == "DATA\r\n") {
        SendAll(s, "354 go on\r\n");
        for (std::string l = Line(s); !l.empty() && l != ".\r\n"; l = Line(s)) data_ += l;
        commands_.push_back(".\r\n");
        SendAll(s, script_(".\r\n"));
        continue;
      }
      const std::string reply = script_(line);
      if (reply.empty()) break;
      SendAll(s, reply);
    }
    closesocket(s);
  }
  std::string greeting_;
  Script script_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> commands_;
  std::string data_;
  bool accepted_ = false;
};

// Searching backwards from position 0 can match only at the start.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Accepts everything; AUTH lines are answered by auth.
ScriptedServer::Script Plain(std::function<std::string(const std::string&)> auth = nullptr) {
  return [auth](const std::string& c) -> std::string {
    if (StartsWith(c, "EHLO")) return "250-hello\r\n250-AUTH LOGIN PLAIN CRAM-MD5\r\n250 SIZE 1000000\r\n";
    // Lines of an authentication exchange carry no verb, so auth gets everything that is not one
    // of the known commands. An empty answer from it falls through to the general 250.
    if (auth && !StartsWith(c, "MAIL") && !StartsWith(c, "RCPT") && !StartsWith(c, "QUIT") && c != ".\r\n") {
      std::string r = auth(c);
      if (!r.empty()) return r;
    }
    if (StartsWith(c, "QUIT")) return "221 bye\r\n";
    return "250 ok\r\n";
  };
}

TEST(Smtp, MultiLineGreetingAndRepliesAreReadToTheirEnd) {
  std::string ok;
  {
    ScriptedServer server("220-first line\r\n220-second line\r\n220 ready\r\n", Plain());
    ok = QORSendEMail(server.address().c_str(), "", "", "a@b", "c@d", "subject", "body") ? "1" : "0";
    ASSERT_EQ("1", ok);
    const auto& c = server.commands();
    // The six are EHLO, MAIL, RCPT, DATA, the final dot and QUIT.
    ASSERT_GE(c.size(), 6u);
    EXPECT_TRUE(StartsWith(c[0], "EHLO ")) << c[0];
    // The server offered SIZE, so the client states one: 4 is the length of "body", without the
    // headers.
    EXPECT_EQ("MAIL FROM:<a@b> SIZE=4\r\n", c[1]);
    EXPECT_EQ("RCPT TO:<c@d>\r\n", c[2]);
    EXPECT_EQ("DATA\r\n", c[3]);
    EXPECT_EQ("QUIT\r\n", c.back());
  }
}

TEST(Smtp, HeloWhenEhloIsRefused) {
  ScriptedServer server("220 old\r\n", [](const std::string& c) -> std::string {
    if (StartsWith(c, "EHLO")) return "502 no\r\n";
    if (StartsWith(c, "QUIT")) return "221 bye\r\n";
    return "250 ok\r\n";
  });
  EXPECT_TRUE(QORSendEMail(server.address().c_str(), "", "", "a@b", "c@d", "s", "x"));
  ASSERT_GE(server.commands().size(), 3u);
  EXPECT_TRUE(StartsWith(server.commands()[1], "HELO ")) << server.commands()[1];
  // HELO brings no list of extensions, so MAIL must go out without SIZE.
  EXPECT_EQ("MAIL FROM:<a@b>\r\n", server.commands()[2]);
}

TEST(Smtp, BodyLinesAndDotStuffing) {
  ScriptedServer server("220 ok\r\n", Plain());
  ASSERT_TRUE(QORSendEMail(server.address().c_str(), "", "", "a@b", "c@d", "s", "a\r\nb\n.c\n"));
  const std::string& d = server.data();
  const size_t split = d.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, split) << d;
  // The bare newline becomes CRLF and ".c" gets a second dot. The client ends the body with a CRLF
  // of its own even though this one already had a line end, hence the empty line.
  EXPECT_EQ("a\r\nb\r\n..c\r\n\r\n", d.substr(split + 4));
}

TEST(Smtp, LoginRefusedAtTheUserLineFails) {
  ScriptedServer server("220 ok\r\n", Plain([](const std::string& c) -> std::string {
                          if (c == "AUTH LOGIN\r\n") return "334 VXNlcm5hbWU6\r\n";
                          return "535 no\r\n";
                        }));
  EXPECT_FALSE(QORSendEMail(server.address().c_str(), "tim", "pw", "a@b", "c@d", "s", "b"));
  const auto& c = server.commands();
  // EHLO, AUTH LOGIN and the user line: after the 535 the password is not sent, and no other
  // mechanism is tried.
  ASSERT_EQ(3u, c.size());
  EXPECT_EQ("dGlt\r\n", c[2]);
}

TEST(Smtp, NoMechanismAcceptedStillSends) {
  ScriptedServer server("220 ok\r\n", Plain([](const std::string& c) -> std::string {
                          // Refusing the AUTH command itself means that the mechanism is not
                          // available, so the client moves on to the next, and after the last one
                          // sends without a login. A refusal inside an exchange is a failure, as
                          // in the test above.
                          if (StartsWith(c, "AUTH")) return "504 unknown\r\n";
                          return "";
                        }));
  EXPECT_TRUE(QORSendEMail(server.address().c_str(), "tim", "pw", "a@b", "c@d", "s", "b"));
  const auto& c = server.commands();
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ("AUTH LOGIN\r\n", c[1]);
  EXPECT_EQ("AUTH PLAIN\r\n", c[2]);
  EXPECT_EQ("AUTH CRAM-MD5\r\n", c[3]);
  EXPECT_TRUE(StartsWith(c[4], "MAIL FROM:<a@b>"));
}

TEST(Smtp, CramMd5Exchange) {
  ScriptedServer server("220 ok\r\n", Plain([](const std::string& c) -> std::string {
                          // LOGIN and PLAIN are turned away because the client tries them first;
                          // otherwise CRAM-MD5 would not be reached.
                          if (c == "AUTH LOGIN\r\n" || c == "AUTH PLAIN\r\n") return "504 no\r\n";
                          if (c == "AUTH CRAM-MD5\r\n")
                            return "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n";
                          // Only this exact line is accepted; any other digest gets the 535 and
                          // the call fails.
                          if (c == "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw\r\n") return "235 ok\r\n";
                          return "535 bad\r\n";
                        }));
  EXPECT_TRUE(QORSendEMail(server.address().c_str(), "tim", "tanstaaftanstaaf", "a@b", "c@d", "s", "b"));
}

TEST(Smtp, CramMd5ResponseOfTheStandardExample) {
  // The challenge is passed still in base64 and without the "334 " in front; the result is base64
  // too, without a line end.
  char* r = CRAMMD5Response("tanstaaftanstaaf", "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+", "tim");
  ASSERT_NE(nullptr, r);
  EXPECT_STREQ("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", r);
  // The result belongs to the caller and comes from the process heap.
  HeapFree(GetProcessHeap(), 0, r);
}

TEST(Smtp, FailuresBeforeAndDuringTheDialogue) {
  {
    // This greeting has no reply code and, with 102 characters, is longer than the 80-byte reply
    // buffer that the reader test below uses.
    ScriptedServer server(std::string(100, 'g') + "\r\n", Plain());
    EXPECT_FALSE(QORSendEMail(server.address().c_str(), "", "", "a@b", "c@d", "s", "b"));
  }
  {
    // The message refused at its end is a failure.
    ScriptedServer server("220 ok\r\n", [](const std::string& c) -> std::string {
      if (c == ".\r\n") return "554 refused\r\n";
      if (StartsWith(c, "DATA")) return "354 go\r\n";
      return "250 ok\r\n";
    });
    EXPECT_FALSE(QORSendEMail(server.address().c_str(), "", "", "a@b", "c@d", "s", "b"));
  }
  // A line break inside an address or subject would let the rest be read as a command or header of
  // its own. A single newline at the end is enough to be refused.
  for (const char* bad : {"a@b\r\nRCPT TO:<x@y>", "a@b\n"}) {
    ScriptedServer server("220 ok\r\n", Plain());
    EXPECT_FALSE(QORSendEMail(server.address().c_str(), "", "", bad, "c@d", "s", "b"));
    EXPECT_FALSE(QORSendEMail(server.address().c_str(), "", "", "a@b", bad, "s", "b"));
    EXPECT_FALSE(QORSendEMail(server.address().c_str(), "", "", "a@b", "c@d", bad, "b"));
    // Nothing connected: the server's first accept comes from the probe below.
    SOCKET probe = Connect(atoi(server.address().substr(10).c_str()));
    // The probe connects and sends nothing. Serve then reads an empty line and ends, so commands()
    // stays empty and the join in the destructor can finish.
    closesocket(probe);
    EXPECT_TRUE(server.commands().empty());
  }
  EXPECT_FALSE(QORSendEMail("127.0.0.1:1", "", "", "a@b", "c@d", "s", "b"));
}

TEST(Smtp, ReplyReaderFromBytes) {
  struct Source {
    std::string text;
    size_t at = 0;
  };
  // Hands out one byte per call and returns 0 at the end of the text. It captures nothing; the
  // position travels in the context pointer.
  auto read = [](void* context, char* byte) -> int {
    auto* s = static_cast<Source*>(context);
    if (s->at >= s->text.size()) return 0;
    *byte = s->text[s->at++];
    return 1;
  };
  char reply[80];
  // A dash after the code means that more lines follow, a space marks the last one. The buffer
  // ends up with that last line only.
  Source a{"250-a\r\n250-b\r\n250 last\r\nnext"};
  EXPECT_TRUE(SMTPReadReplyFrom(read, &a, reply));
  EXPECT_STREQ("250 last\r\n", reply);
  Source b{"250-a\r\n"};
  EXPECT_FALSE(SMTPReadReplyFrom(read, &b, reply));
  // With the newline this is 80 characters, which leaves no room for the terminator in reply; the
  // 79 of the next case just fit.
  Source c{std::string(79, 'x') + "\n"};
  EXPECT_FALSE(SMTPReadReplyFrom(read, &c, reply));
  Source d{std::string(78, 'x') + "\n"};
  EXPECT_TRUE(SMTPReadReplyFrom(read, &d, reply));
}

}  // namespace smtp_test
