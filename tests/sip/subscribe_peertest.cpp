// Subscriptions against SIPp on 127.0.0.1: SIPp subscribes to the agent,
// refreshes and notifies (with the script's answers checked on both sides);
// and SIPp answers a subscription of the agent, challenged first, whose
// refresh leaves in the dialog 25 s of virtual time after the 200.
#include <plat/testing/clock.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

#include "register_fixture.h"
#include "subscribe_fixture.h"
#include "testing/test_dir.h"

using namespace sipregister;
using namespace sipsubscribetest;

namespace subscribe_peertest {

class SubscribeSippTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    StartTransport();
    SIPInstallStartHooks();
  }
  static void TearDownTestSuite() { SIPStopSocketWindow(); }
  void SetUp() override { QORHS_NEED_PROGRAMS("sipp", "ss"); }
  void TearDown() override {
    for (const SIPSubscriptionHandle& s : SIPListedSubscriptions()) SIPSubscriptionUnlist(s);
    for (const SIPDialogHandle& d : SIPListedDialogs()) SIPRemoveDialog(d);
    sipagent::PopAll();
  }
};

// SIPp's error file, for failure messages.
std::string ErrorsOf(const std::string& log) {
  std::ifstream in(log + ".err");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The transaction of an event's first argument.
SIPHandle EventObject(const sipagent::FakeContainer::Call& c) {
  SIPHandle t;
  if (!c.args.empty()) t.AssignTemp(SharedHandleBase::FromRegistryId(c.args[0].number));
  return t;
}

TEST_F(SubscribeSippTest, SubscriberGetsTheAnswersAndTheFirstNotify) {
  const int sippPort = sipregister::FreePort(SOCK_DGRAM);
  LoopbackAccount acc(1, sippPort);
  auto container = std::make_shared<sipagent::FakeContainer>();
  acc.root->settings.container = container;
  acc.root->userHandled = 1;
  acc.root->transport.Registered = 1;
  // Script refuses what carries the event id "refuse". The agent waits for
  // each handler without holding the subscription list.
  std::atomic<int> listHeld{0};
  container->SetHandler([&listHeld](const sipagent::FakeContainer::Call& c) {
    if (TryEnterCriticalSection(SIPSubscriptionListLock()))
      LeaveCriticalSection(SIPSubscriptionListLock());
    else
      ++listHeld;
    SIPHandle t = EventObject(c);
    const bool refuse = t && SIPEqualsNoCase(t->msg.event.id, "refuse");
    return static_cast<LONG>(refuse ? QORACTION_CANCEL : QORACTION_CONTINUE);
  });
  const std::string log = qorhs::testing::TestDir() + "/sipp_subscribe_uac.log";
  const std::string command = "timeout 30 sipp 127.0.0.1:" + std::to_string(acc.port) + " -sf " +
                              std::string(QORHS_SOURCE_DIR) + "/tests/sip/sipp/subscribe_uac.xml -t u1 -i 127.0.0.1 -p " +
                              std::to_string(sippPort) + " -m 1 -timeout 20s -timeout_error -trace_err -error_file " +
                              log + ".err < /dev/null > " + log + " 2>&1";
  sipagent::LogCapture capture;
  Background sipp(command);
  EXPECT_EQ(0, sipp.Wait()) << Lines(capture) << ErrorsOf(log);

  // Every new SUBSCRIBE reached script first: the accepted one, the refused
  // one and the three with too brief an expiry.
  int subscribes = 0, notifies = 0;
  std::string body;
  for (const auto& c : container->Calls()) {
    if (c.name == "QOROnSIPSubscribe") {
      ++subscribes;
      EXPECT_EQ(1u, c.code);
    } else if (c.name == "QOROnSIPNotify") {
      if (++notifies == 1 && c.args.size() == 3) body = c.args[2].text;
    } else {
      ADD_FAILURE() << "unexpected event " << c.name;
    }
  }
  EXPECT_EQ(5, subscribes);
  EXPECT_EQ(2, notifies);
  EXPECT_EQ(0u, body.rfind("Messages-Waiting: yes", 0)) << body;
  EXPECT_EQ(0, listHeld.load());
  acc.root->settings.container.reset();
}

TEST_F(SubscribeSippTest, NotifierChallengesThenTheRefreshLeavesAt25Seconds) {
  plat::testing::VirtualClock clock(1000);
  sipagent::MainWindowThread main;
  const int sippPort = sipregister::FreePort(SOCK_DGRAM);
  const std::string log = qorhs::testing::TestDir() + "/sipp_subscribe_uas.log";
  Background sipp(Sipp("subscribe_uas.xml", 1, sippPort, log));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, sippPort); }, 10000));
  LoopbackAccount acc(1, sippPort);
  auto container = std::make_shared<sipagent::FakeContainer>();
  acc.root->settings.container = container;
  acc.root->userHandled = 1;
  acc.root->transport.Registered = 1;
  sipagent::LogCapture capture;

  bool sent = false;
  ClientSubscription c = StartClientSubscription(acc.root, "presence", 60, &sent);
  ASSERT_TRUE(sent);
  // The 401 is answered with credentials; the 200 grants 30 s.
  ASSERT_TRUE(WaitFor([&] { return c.s->dialog.get() && SIPIsTransactionCompleted(c.h); }, 10000)) << Lines(capture);
  EXPECT_EQ(2, c.h->msg.cseq);
  EXPECT_EQ(30, c.s->expires);

  for (int ms = 0; ms < 24900; ms += 100) {
    clock.Advance(100);
    main.Tick();
  }
  EXPECT_EQ(2, c.h->msg.cseq) << "no refresh before 25 s";
  clock.Advance(100);
  main.Tick();
  EXPECT_EQ(3, c.h->msg.cseq) << "the refresh at 25 s, with the next CSeq";

  // SIPp ends the subscription with Expires 0: reported once.
  ASSERT_TRUE(WaitFor([&] { return !container->Calls().empty(); }, 10000)) << Lines(capture);
  EXPECT_EQ(0, sipp.Wait()) << Lines(capture) << ErrorsOf(log);
  for (int ms = 0; ms < 60000; ms += 500) {
    clock.Advance(500);
    main.Tick();
  }
  EXPECT_EQ(std::vector<std::string>{"QOROnSIPSubscribeFinalized"}, container->Names());
  EXPECT_FALSE(SIPSubscriptionIsListed(c.s));
  EXPECT_EQ(3, c.h->msg.cseq);
  acc.root->settings.container.reset();
  SIPDestroyTransaction(c.h);
}

}  // namespace subscribe_peertest
