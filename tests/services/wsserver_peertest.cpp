// The WebSocket server against python3-websockets clients: a message is
// answered by the handler's text, a ping by its pong, and a normal close is
// answered in kind.
#include "services/wsserver.h"

#include <gtest/gtest.h>
#include <plat/thread.h>

#include <cstdio>
#include <string>

#include "net_fixture.h"
#include "testing/child_process.h"
#include "testing/needs.h"

namespace wsserver_peertest {

using qorhs::testing::RunCommand;

// Each client sends "hi <n>", prints the answer, pings and prints whether
// the pong came, then closes and prints the close code it got.
const char kClients[] = R"PY(
import asyncio, sys, websockets
async def one(port, n):
    async with websockets.connect("ws://127.0.0.1:%d/" % port, open_timeout=20, close_timeout=20) as ws:
        await ws.send("hi %d" % n)
        answer = await asyncio.wait_for(ws.recv(), 20)
        pong = await ws.ping(b"p%d" % n)
        await asyncio.wait_for(pong, 20)
        await ws.close()
        return "%s|pong|%s" % (answer, ws.close_code)
async def main(port, count):
    for line in await asyncio.gather(*(one(port, n) for n in range(count))):
        print(line)
asyncio.run(asyncio.wait_for(main(int(sys.argv[1]), int(sys.argv[2])), 60))
)PY";

class Echo : public WsHostEvents {
 public:
  void OnServerStartup() override {}
  void OnError() override {}
  void OnServerShutdown() override {}
  void OnConnect(int) override {}
  void OnDisconnect(int) override {}
  std::optional<std::string> OnMessage(int, const std::string& m) override { return "echo:" + m; }
};

TEST(WsServerPython, ClientsGetAnswersPongsAndCloses) {
  QORHS_NEED_PROGRAMS("/usr/bin/python3");
  QORHS_NEED_PYTHON_MODULES("websockets");
  netfixture::StartSockets();
  WsServerSettings s;
  s.address = INADDR_LOOPBACK;
  s.port = 0;
  auto host = WsServerHost::Start(std::make_shared<Echo>(), s);
  ASSERT_NE(nullptr, host);
  for (int i = 0; i < 3000 && host->Port() == 0; ++i) Sleep(10);
  ASSERT_GT(host->Port(), 0);
  std::string expected;
  for (int n = 0; n < 5; ++n) expected += "echo:hi " + std::to_string(n) + "|pong|1000\n";
  EXPECT_EQ(expected, RunCommand("timeout 90 /usr/bin/python3 -c '" + std::string(kClients) + "' " +
                               std::to_string(host->Port()) + " 5 2>&1"));
  host->Stop();
  EXPECT_TRUE(host->WaitEnded(30000));
}

}  // namespace wsserver_peertest
