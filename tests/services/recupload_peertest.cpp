// The recording upload end to end on loopback: the client uploads finished
// recordings to the server, curl asks for a stored size, python3 clients
// send a head with its body, a climbing path and half a body; a refused
// upload stays for the next pass.
#include "services/recupload.h"

#include <gtest/gtest.h>
#include <plat/file.h>
#include <plat/handles.h>
#include <plat/testing/clock.h>

#include <cstdio>

#include "core/log.h"
#include "recupload_fixture.h"
#include "testing/child_process.h"
#include "testing/needs.h"

namespace recupload_peertest {

using namespace recfixture;

std::string Binary(size_t n, unsigned seed) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 7));
  return s;
}

using qorhs::testing::RunCommand;

class RecUploadPeer : public RecServerFixture {
 protected:
  void SetUp() override {
    RecServerFixture::SetUp();
    watch_ = folder_ + "/outbox";
    ASSERT_TRUE(CreateDirectoryA(watch_.c_str(), nullptr));
  }
  void TearDown() override {
    QORHSRECClientStop();
    EXPECT_TRUE(WaitFor([] { return QORHSRECClientRunning() == 0; }));
    RecServerFixture::TearDown();
  }
  std::string Address() { return "127.0.0.1:" + std::to_string(port_); }
  std::string watch_;
};

TEST_F(RecUploadPeer, ClientUploadsFinishedRecordings) {
  QORHS_NEED_PROGRAMS("curl");
  const std::string data = Binary(300000, 1);
  WriteFile(watch_ + "/call 1.wav", data);
  WriteFile(watch_ + "/notes.txt", "not a recording");
  // A recording still open for writing waits until it is closed.
  const std::string busyPath = watch_ + "/busy.wav";
  HANDLE busy = CreateFileA(busyPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(INVALID_HANDLE_VALUE, busy);
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(busy, "RIFF", 4, &written, nullptr));
  ASSERT_TRUE(QORHSRECClientStart(watch_.c_str(), Address().c_str()));
  ASSERT_TRUE(WaitFor([&] { return !Exists(watch_ + "/call 1.wav"); }));
  EXPECT_TRUE(data == ReadFile(Stored("call 1.wav")));
  EXPECT_TRUE(WaitFor([&] { return !RecUploadListHas(watch_ + "\\call 1.wav"); }));
  ASSERT_TRUE(WaitFor([&] { return events_.Count("QOROnSIPRecordServerRequestExit") == 1; }));
  const auto e = events_.Requests();
  ASSERT_EQ(3u, e.size());
  EXPECT_EQ("QOROnSIPRecordServerRequestEnter", e[0]);
  EXPECT_EQ(0u, e[1].rfind("QOROnSIPRecordServerRequestSucceeded|\"", 0)) << e[1];
  EXPECT_NE(std::string::npos, e[1].find("call 1.wav\", 300000")) << e[1];
  EXPECT_EQ("QOROnSIPRecordServerRequestExit", e[2]);
  // Two more passes: the held file and the text file stay.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(Exists(busyPath));
  EXPECT_TRUE(Exists(watch_ + "/notes.txt"));
  ASSERT_TRUE(CloseHandle(busy));
  ASSERT_TRUE(WaitFor([&] { return !Exists(busyPath); }));
  EXPECT_EQ("RIFF", ReadFile(Stored("busy.wav")));
  const std::string head =
      RunCommand("curl -sI --max-time 10 http://127.0.0.1:" + std::to_string(port_) + "/call_1.wav");
  EXPECT_NE(std::string::npos, head.find("X-QORHS-REC-FileSize: 300000\r\n")) << head;
}

TEST_F(RecUploadPeer, RefusedUploadStaysForTheNextPass) {
  // The stored name is taken by a folder: the server cannot create the file.
  ASSERT_TRUE(CreateDirectoryA((folder_ + "/RECORD-SERVER").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryA(Stored("late.wav").c_str(), nullptr));
  WriteFile(watch_ + "/late.wav", "late data");
  netfixture::LogLines log;
  ASSERT_TRUE(QORHSRECClientStart(watch_.c_str(), Address().c_str()));
  ASSERT_TRUE(WaitFor([&] { return log.Has("QORHSRECClientOnUpload Error 8, 0"); })) << log.All();
  EXPECT_TRUE(Exists(watch_ + "/late.wav"));
  ASSERT_TRUE(RemoveDirectoryA(Stored("late.wav").c_str()));
  ASSERT_TRUE(WaitFor([&] { return !Exists(watch_ + "/late.wav"); }));
  EXPECT_EQ("late data", ReadFile(Stored("late.wav")));
  // The outcome is logged just after the file goes.
  EXPECT_TRUE(WaitFor([&] { return log.Has("QORHSRECClientOnUpload Error 0, 0"); })) << log.All();
}

// argv: port, mode ("whole": head and body in one segment; "climb": a path
// with ".."; "half": half the body, then wait for the answer).
const char kClient[] = R"PY(
import signal, socket, sys
signal.alarm(60)
port, mode = int(sys.argv[1]), sys.argv[2]
print(0, flush=True)
s = socket.create_connection(("127.0.0.1", port))
body = bytes(range(256)) * 40
if mode == "whole":
    s.sendall(b"POST /whole.wav HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
elif mode == "climb":
    s.sendall(b"POST /../../climb.wav HTTP/1.1\r\nContent-Length: 4\r\n\r\n")
else:
    s.sendall(b"POST /half.wav HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body))
    first = s.recv(8192)
    s.sendall(body[: len(body) // 2])
    print("SENT " + first.split(b"\r\n")[0].decode(), flush=True)
answer = b""
while True:
    part = s.recv(8192)
    if not part:
        break
    answer += part
for line in answer.split(b"\r\n"):
    if line.startswith(b"HTTP/"):
        print(line.decode(), flush=True)
print("END", flush=True)
)PY";

TEST_F(RecUploadPeer, PythonClients) {
  QORHS_NEED_PROGRAMS("/usr/bin/python3");
  {
    netfixture::PythonPeer client(kClient, {std::to_string(port_), "whole"});
    EXPECT_EQ("HTTP/1.1 200 Start send content", client.ReadLine());
    EXPECT_EQ("HTTP/1.1 200 OK", client.ReadLine());
    std::string body;
    for (int i = 0; i < 40; ++i)
      for (int b = 0; b < 256; ++b) body += static_cast<char>(b);
    EXPECT_TRUE(body == ReadFile(Stored("whole.wav")));
  }
  {
    netfixture::PythonPeer client(kClient, {std::to_string(port_), "climb"});
    EXPECT_EQ("HTTP/1.1 501 Unable to Create File", client.ReadLine());
    EXPECT_FALSE(Exists(folder_ + "/../climb.wav"));
  }
}

TEST_F(RecUploadPeer, HalfABodyGets504After30Seconds) {
  QORHS_NEED_PROGRAMS("/usr/bin/python3");
  plat::testing::VirtualClock clock;
  netfixture::PythonPeer client(kClient, {std::to_string(port_), "half"});
  EXPECT_EQ("SENT HTTP/1.1 200 Start send content", client.ReadLine());
  // The upload thread waits for the rest of the body on the clock.
  ASSERT_TRUE(WaitFor([&] { return Exists(Stored("half.wav")) && ReadFile(Stored("half.wav")).size() == 5120; }));
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(29000);
  EXPECT_EQ(0u, events_.Count("QOROnSIPRecordServerRequestError"));
  clock.Advance(1000);
  EXPECT_EQ("HTTP/1.1 504 Gateway Timeout", client.ReadLine());
  ASSERT_TRUE(WaitFor([&] { return events_.Count("QOROnSIPRecordServerRequestExit") == 1; }));
  EXPECT_EQ(1u, events_.Count("QOROnSIPRecordServerRequestError"));
  EXPECT_EQ(0u, events_.Count("QOROnSIPRecordServerRequestSucceeded"));
  EXPECT_EQ(5120u, ReadFile(Stored("half.wav")).size());
}

}  // namespace recupload_peertest
