// The instance channel's pipe server against an outside client: python3 on
// an AF_UNIX SOCK_SEQPACKET socket, as plat/pipe.h frames a pipe (one accept
// mark from the server, a frame mark in front of every message).
#include "services/ipc_channel.h"

#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/test_dir.h"

#include <plat/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {
namespace ipc_channel_peertest {

// argv: socket path, then messages; "@N" stands for N bytes of "x". Prints
// one line per message: the answers as JSON strings, "none" when the server
// dropped the connection without one.
constexpr const char* kClient = R"PY(
import socket, sys, json
path = sys.argv[1]
for arg in sys.argv[2:]:
    data = (b'x' * int(arg[1:])) if arg.startswith('@') else arg.encode()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.settimeout(60)
    s.connect(path)
    assert s.recv(1) == b'A', 'accept mark'
    s.send(b'M' + data)
    answers = []
    while True:
        try:
            p = s.recv(65536)
        except ConnectionResetError:
            break
        if not p:
            break
        assert p[:1] == b'M', 'frame mark'
        answers.append(p[1:].decode())
    s.close()
    print(json.dumps(answers) if answers else 'none')
)PY";

std::mutex g_lock;
std::vector<std::string> g_events;

bool Message(const std::string&, const std::string& text, bool, std::string* reply, bool* isString) {
  *reply = "got " + text;
  *isString = true;
  return true;
}
void Event(const std::string& name, const IPCMsgParameters& parameters) {
  std::lock_guard<std::mutex> g(g_lock);
  g_events.push_back(name + "/" + std::to_string(parameters.size()));
}

using qorhs::testing::RunCommand;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

TEST(IPCChannelPeer, PythonClientTalksToThePipeServer) {
  QORHS_NEED_PROGRAMS("python3");
  const std::string dir = qorhs::testing::TestDir();
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  IPCScriptHooks hooks;
  hooks.message = Message;
  hooks.event = Event;
  IPCSetScriptHooks(hooks);
  IPCChannel c = IPCPipeServerCreate(nullptr, "peer.chan");
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->running.load(), 1u);
  const std::string script = qorhs::testing::TestFile("client.py");
  std::ofstream(script) << kClient;

  const std::string c57(57, 'N');
  const std::string c58(58, 'N');
  const std::vector<std::string> messages = {
      "{\"t\":\"c\",\"c\":\"Message\",\"p\":[\"aGk=\"]}",         // waits: answered on the connection
      "{\"t\":\"g\",\"c\":\"x\"}",                                 // accepted, unhandled
      "@32769",                                                    // longer than a pipe message
      "@32768",                                                    // fits, but is no JSON
      "{\"t\":\"e a\",\"c\":\"Ready\",\"p\":[1,\"YQ==\",null]}",   // an event for script
      "{\"t\":\"e a\",\"c\":\"" + c57 + "\"}",
      "{\"t\":\"e a\",\"c\":\"" + c58 + "\"}",
      "peer.chan",                                                 // the bare id stops the server
  };
  std::string command = "timeout 120 python3 " + script + " " + Quote(dir + "/qorhs/pipe/peer.chan");
  for (const std::string& m : messages) command += " " + Quote(m);
  const std::string got = RunCommand(command);
  EXPECT_EQ(got,
            "[\"{\\\"t\\\":\\\"r\\\",\\\"p\\\":[\\\"Z290IGhp\\\"]}\"]\n"
            "[\"{\\\"t\\\":\\\"r u\\\",\\\"p\\\":[]}\"]\n"
            "none\nnone\nnone\nnone\nnone\nnone\n");
  EXPECT_EQ(WaitForSingleObject(c->serverThread, 60000), WAIT_OBJECT_0) << "the bare id stopped the server";
  {
    std::lock_guard<std::mutex> g(g_lock);
    EXPECT_EQ(g_events, (std::vector<std::string>{"QORHSOnIPCReady/2", "QORHSOnIPC" + c57 + "/0"}));
  }
  IPCMsgSendOnDestroy(c.get());
  IPCSetScriptHooks(IPCScriptHooks());
}

}  // namespace ipc_channel_peertest
}  // namespace
