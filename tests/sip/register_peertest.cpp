// Registration against SIPp registrars on loopback, over UDP and TCP.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "register_fixture.h"
#include "testing/test_dir.h"

using namespace sipregister;

namespace {

// Runs an account's listener against a SIPp scenario acting as registrar and judges the result by
// the script events, the transport state, the log and SIPp's exit code. Every test starts SIPp
// first and waits for its port, then creates the account on that port and starts the listener.
// Start-up goes on after SIPStartListener has returned 0, so the tests poll with WaitFor for the
// state they need. The transport number comes from the test parameter, 1 for UDP and 2 for TCP.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies under the lock, since other threads may still add lines while the caller goes through the
// result.
std::vector<std::string> LogLines(sipagent::LogCapture& log) {
  std::lock_guard<std::mutex> g(log.mu);
  return log.lines;
}

// The socket window, main window and timer thread are started once for the suite and shared by its
// tests, so each test has to end its own account.
class RegisterSippTest : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() { RegisterEnvironment::Start(); }
  static void TearDownTestSuite() { RegisterEnvironment::Stop(); }
  // ss is needed as well as sipp, because StartSipp looks for the listening port with it.
  void SetUp() override { QORHS_NEED_PROGRAMS("sipp", "ss"); }

  // Starts SIPp with the scenario and returns once it listens.
  std::unique_ptr<Background> StartSipp(const char* scenario, int* port) {
    int transport = GetParam();
    *port = FreePort(transport == 2 ? SOCK_STREAM : SOCK_DGRAM);
    // The transport number is part of the name, so the UDP and TCP runs of one scenario keep
    // separate logs.
    log_ = qorhs::testing::TestDir() + "/sipp_register_" + scenario + std::to_string(transport) + ".log";
    // Destroying this object joins its thread, so a test that returns early still waits for SIPp
    // to end; the command's own 60 second timeout bounds that wait.
    auto run = std::make_unique<Background>(Sipp(scenario, transport, *port, log_));
    // SIPp is ready once its port is taken.
    WaitFor([&] { return PortInUse(transport, *port); }, 10000);
    return run;
  }
  // SIPp's console output and its error file are separate files, and a failure message needs both.
  std::string Log() { return ReadFile(log_) + ReadFile(log_ + ".err"); }
  std::string log_;
};

TEST_P(RegisterSippTest, RegistersReRegistersAndUnregisters) {
  int port = 0;
  auto sipp = StartSipp("register.xml", &port);
  sipagent::LogCapture log;
  // Declared last and therefore destroyed first: the account closes and waits for its threads
  // while the log capture and SIPp's thread object still exist.
  TestAccount acc(GetParam(), port);
  ASSERT_EQ(0, SIPStartListener(acc.root));
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.Registered == 1; }, 10000)) << Joined(acc.Names()) << Lines(log);
  EXPECT_EQ(4, acc.root->transport.registrationLifetime.load());
  // Lifetime 4 s, margin 1 s: the keep-alive thread re-registers after 3 s.
  ASSERT_TRUE(WaitFor([&] { return acc.Has("QOROnSIPReRegister"); }, 8000)) << Joined(acc.Names());
  // Dropping the connection makes the account unregister, which the event order below confirms.
  EXPECT_EQ(1, SIPDropProxyConnection(acc.root));
  ASSERT_TRUE(WaitFor([&] { return acc.Has("QOROnSIPRemoteDisconnect"); }, 8000)) << Joined(acc.Names());
  EXPECT_EQ(0, sipp->Wait()) << Log();
  // The account and its keep-alive thread must have ended before the events are read, or a late
  // event could be missing from the list.
  ASSERT_TRUE(WaitFor([&] { return !SIPIsTransactionLive(acc.root); }, 5000));
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.keepAliveThread == nullptr; }, 5000));
  std::vector<std::string> order;
  for (const std::string& n : acc.Names())
    if (n == "QOROnSIPLocalConnect" || n == "QOROnSIPRemoteConnect" || n == "QOROnSIPRegister" ||
        n == "QOROnSIPReRegister" || n == "QOROnSIPUnRegister" || n == "QOROnSIPRemoteDisconnect")
      order.push_back(n);
  // Each re-registration is a ReRegister; never a second Register.
  order.erase(std::unique(order.begin(), order.end()), order.end());
  // Timing decides how many refreshes happen, so adjacent repeats were merged: Register,
  // ReRegister, ReRegister, UnRegister becomes Register, ReRegister, UnRegister. A Register after
  // a ReRegister would survive the merge and fail here.
  EXPECT_EQ((std::vector<std::string>{"QOROnSIPLocalConnect", "QOROnSIPRemoteConnect", "QOROnSIPRegister",
                                      "QOROnSIPReRegister", "QOROnSIPUnRegister", "QOROnSIPRemoteDisconnect"}),
            order)
      << Joined(acc.Names());
  // Counted separately because the merge above would hide two Register events in a row.
  EXPECT_EQ(1, acc.Count("QOROnSIPRegister"));
  EXPECT_EQ(1, log.Count(" - [ENTER]"))
      << "one keep-alive thread";
  EXPECT_EQ(0, SIPListenerKeyCount());
  EXPECT_EQ(0, log.Count("secret")) << "the password reached the log";
}

// While the registrar holds its answer to the refresh it calls the account:
// the answers to the call (100, 180) go out, and what the REGISTER's timer
// resends to the registrar is still the REGISTER. UDP only: a stream
// transport has no resends.
class RegisterResendSippTest : public RegisterSippTest {};

TEST_P(RegisterResendSippTest, RefreshResendStaysTheRegisterWhileACallIsAnswered) {
  int port = 0;
  auto sipp = StartSipp("register_refresh_call.xml", &port);
  sipagent::LogCapture log;
  TestAccount acc(GetParam(), port);
  ASSERT_EQ(0, SIPStartListener(acc.root));
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.Registered == 1; }, 10000)) << Joined(acc.Names()) << Lines(log);
  EXPECT_EQ(0, sipp->Wait()) << Log();
  ASSERT_TRUE(WaitFor([&] { return acc.Has("QOROnSIPReRegister"); }, 8000)) << Joined(acc.Names());
  EXPECT_EQ(1, acc.Count("QOROnSIPInvite")) << Joined(acc.Names());
  // Each resend of the account names the text it sent.
  char timer[64];
  // The id limits the search to this account's own transaction, since resends of other
  // transactions may be in the same log.
  snprintf(timer, sizeof timer, "SIPTransactionRetransmitTimer: SIP: %08X,", SIPWeakId(acc.root));
  int resends = 0;
  // SIPp has ended and the re-registration has been reported by now, so the resends of that
  // exchange are already in the log.
  for (const std::string& line : LogLines(log)) {
    if (line.find(timer) == std::string::npos) continue;
    ++resends;
    EXPECT_NE(std::string::npos, line.find("( \"REGISTER sip:")) << line;
  }
  // Without this the loop would also pass when the log held no resend at all.
  EXPECT_GE(resends, 1) << Lines(log);
}

TEST_P(RegisterSippTest, SecondChallengeWithoutStaleIsNotAnswered) {
  int port = 0;
  auto sipp = StartSipp("challenge_twice.xml", &port);
  sipagent::LogCapture log;
  TestAccount acc(GetParam(), port);
  ASSERT_EQ(0, SIPStartListener(acc.root));
  // Registered never becomes 1 in this case, so the end of the listener thread is the sign that
  // start-up is over.
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.listenerThread == nullptr; }, 15000));
  EXPECT_EQ(0, acc.root->transport.Registered.load());
  EXPECT_EQ(0, sipp->Wait()) << Log();
  // The first REGISTER and the answer to the first challenge; no third.
  EXPECT_EQ(2, log.Count("Sending SIP: ") - log.Count("Retry: ")) << Lines(log);
  EXPECT_EQ(1, log.Count("Credentials wont be sent"));
  EXPECT_EQ(401u, acc.FirstArg("QOROnSIPError")) << Joined(acc.Names());
  EXPECT_TRUE(acc.Has("QOROnSIPRegisterRefused")) << Joined(acc.Names());
  // Only the first challenge was answered; the stale case below reaches 2.
  EXPECT_EQ(1, acc.root->authAttempts);
}

TEST_P(RegisterSippTest, StaleChallengeIsAnsweredAgain) {
  int port = 0;
  auto sipp = StartSipp("stale.xml", &port);
  TestAccount acc(GetParam(), port);
  // Read before the start, which counts the number up. From 0 the first REGISTER is 1 and the
  // answers to the two challenges are 2 and 3, hence firstCSeq + 2 below.
  int32_t firstCSeq = acc.root->msg.cseq + 1;
  ASSERT_EQ(0, SIPStartListener(acc.root));
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.Registered == 1; }, 10000)) << Joined(acc.Names());
  EXPECT_EQ(2, acc.root->authAttempts);
  EXPECT_EQ(firstCSeq + 2, acc.root->msg.cseq);
  EXPECT_EQ(0, sipp->Wait()) << Log();
}

// The test does not look at the header itself: success shows in the account becoming registered
// and in SIPp's exit code.
TEST_P(RegisterSippTest, ProxyChallengeIsAnsweredWithProxyAuthorization) {
  int port = 0;
  auto sipp = StartSipp("proxy_challenge.xml", &port);
  TestAccount acc(GetParam(), port);
  ASSERT_EQ(0, SIPStartListener(acc.root));
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.Registered == 1; }, 10000)) << Joined(acc.Names());
  EXPECT_EQ(0, sipp->Wait()) << Log();
}

// A 403 is a final refusal and not a challenge, so the listener thread ends and the script gets
// the error and the refusal but no Register event.
TEST_P(RegisterSippTest, ForbiddenEndsTheStartUp) {
  int port = 0;
  auto sipp = StartSipp("forbidden.xml", &port);
  TestAccount acc(GetParam(), port);
  ASSERT_EQ(0, SIPStartListener(acc.root));
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.listenerThread == nullptr; }, 15000));
  EXPECT_EQ(0, sipp->Wait()) << Log();
  EXPECT_EQ(403u, acc.FirstArg("QOROnSIPError")) << Joined(acc.Names());
  EXPECT_TRUE(acc.Has("QOROnSIPRegisterRefused")) << Joined(acc.Names());
  EXPECT_FALSE(acc.Has("QOROnSIPRegister"));
}

INSTANTIATE_TEST_SUITE_P(Transports, RegisterSippTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 2 ? "TCP" : "UDP"; });
// Only transport 1, so the inherited fixture does not run these tests over TCP.
INSTANTIATE_TEST_SUITE_P(Udp, RegisterResendSippTest, ::testing::Values(1),
                         [](const ::testing::TestParamInfo<int>&) { return std::string("UDP"); });

}  // namespace
