// Starting a telephone account in the real container while its DNS server
// stays silent: the page's own timers go on while the look-up waits.
#include "app/probe_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace appcalls {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A UDP socket on loopback that takes queries and never answers them.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t length = sizeof a;
      if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length) == 0) port_ = ntohs(a.sin_port);
    }
  }
  ~SilentServer() {
    if (fd_ >= 0) close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// StartListener looks the domain up; while it waits, a timer the page set
// before keeps ticking, and the call returns once the look-up has failed.
TEST(SipStartApp, PageTimersTickWhileTheListenerLooksUpItsDomain) {
  SilentServer dns;
  ASSERT_GT(dns.port(), 0);
  ProbeRun run;
  run.Start("var ticks = 0;\n"
            "(function tick() { ticks++; setTimeout(tick, 50); })();\n"
            "var acc = new QORSIP();\n"
            "acc.User = 'alice';\n"
            "acc.Domain = 'silent.test';\n"
            "acc.Transport = 1;\n"
            "acc.ProxyLocalPort(" + std::to_string(FreePortBlock(1)) + ", 0);\n"
            "var before = ticks;\n"
            "var started = new Date().getTime();\n"
            "var r = acc.StartListener(0);\n"
            "note('listen ' + r + ' waited ' + (new Date().getTime() - started) + ' ticked ' + (ticks - before));\n"
            "note('ticks ' + (ticks - before >= 10 ? 'went on' : 'stopped'));\n"
            "acc.StopListener(0);\n"
            "finish(42);\n",
            {{"QORHS_DNS_SERVER", "127.0.0.1:" + std::to_string(dns.port())}});
  EXPECT_EQ(run.Wait(90000), 42) << run.Notes() << run.Output();
  EXPECT_TRUE(Has(run.Notes(), "ticks went on\n")) << run.Notes();
}

}  // namespace
}  // namespace appcalls
