// SIPp on 127.0.0.1 against an account of the agent, over UDP and TCP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "transport_fixture.h"
#include "testing/test_dir.h"

using namespace siptransport;

namespace {

bool HaveProgram(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A missing peer fails under CI and skips locally, naming the program.
#define REQUIRE_PROGRAM(name)                                          \
  do {                                                                 \
    if (!HaveProgram(name)) {                                          \
      if (std::getenv("CI")) FAIL() << name << " is not installed";    \
      GTEST_SKIP() << name << " is not installed";                     \
    }                                                                  \
  } while (0)

int FreePort(int type) {
  SOCKET s = ws::socket(AF_INET, type, 0);
  sockaddr_in a = Loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int port = LocalPort(s);
  closesocket(s);
  return port;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SippTest : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { StartTransport(); }
  static void TearDownTestSuite() { SIPStopSocketWindow(); }
};

// Runs SIPp with the scenario against a fresh account; its exit code.
int RunScenario(int transport, const char* scenario, std::string* cmd, std::string* log) {
  int sippPort = FreePort(transport == 2 ? SOCK_STREAM : SOCK_DGRAM);
  LoopbackAccount acc(transport, sippPort);
  *log = qorhs::testing::TestDir() + "/sipp_" + scenario + std::to_string(transport) + ".log";
  *cmd = std::string("sipp 127.0.0.1:") + std::to_string(acc.port) + " -sf " + std::string(QORHS_SOURCE_DIR) +
         "/tests/sip/sipp/" + scenario + " -t " + (transport == 2 ? "t1" : "u1") + " -i 127.0.0.1 -p " +
         std::to_string(sippPort) + " -m 1 -timeout 20s -timeout_error -recv_timeout 5000 < /dev/null > " + *log +
         " 2>&1";
  return std::system(cmd->c_str());
}

TEST_P(SippTest, UnsupportedMethodsAndVersions) {
  REQUIRE_PROGRAM("sipp");
  std::string cmd, log;
  EXPECT_EQ(0, RunScenario(GetParam(), "unsupported.xml", &cmd, &log)) << cmd << "\n(see " << log << ")";
}

// An INVITE whose CSeq number passes 2^31 - 1 and an OPTIONS whose CSeq
// names another method get 400 (the scenario checks the answers).
TEST_P(SippTest, RequestsWithABadCSeqGet400) {
  REQUIRE_PROGRAM("sipp");
  std::string cmd, log;
  EXPECT_EQ(0, RunScenario(GetParam(), "bad_cseq_uac.xml", &cmd, &log)) << cmd << "\n(see " << log << ")";
}

// A malformed request whose Via names another port than the one it came
// from gets its 400 at its source. Over a stream answers take the request's
// connection whatever the Via says, so this is a datagram case.
class SippDatagramTest : public SippTest {};

TEST_P(SippDatagramTest, BadRequestIsAnsweredAtItsSource) {
  REQUIRE_PROGRAM("sipp");
  std::string cmd, log;
  EXPECT_EQ(0, RunScenario(GetParam(), "bad_request_source_uac.xml", &cmd, &log)) << cmd << "\n" << Slurp(log);
}

INSTANTIATE_TEST_SUITE_P(Transports, SippTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 2 ? "TCP" : "UDP"; });

INSTANTIATE_TEST_SUITE_P(Transports, SippDatagramTest, ::testing::Values(1),
                         [](const ::testing::TestParamInfo<int>&) { return "UDP"; });

}  // namespace
