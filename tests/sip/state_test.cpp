// The transaction state machine and its timers on the virtual clock.
#include <gtest/gtest.h>

#include "sip/sip_destroy.h"
#include "sip/sip_state.h"
#include "sip_agent_fixture.h"

using namespace sipagent;

namespace {

// Requests transaction states through SIPSetTransactionState and checks which timers get armed,
// when messages are resent and which events the container receives. RecordSend stands in for the
// network, so each resend lands in Sent() with its virtual tick. Run moves the clock and ticks the
// main thread object, and timers take effect there. The usual pattern is to stop one 10 ms step
// before a deadline, check that nothing has ended, then run the last step. In the type codes used
// here 3 and 4 are server and client INVITE, 13 and 14 server and client non-INVITE.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new LockOrderEnvironment());

// Shared set-up: the send hook must be in place and the list of sent messages empty before a test
// body starts, as both outlive a single test.
class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SIPGetServiceHooks().send = RecordSend;
    std::lock_guard<std::mutex> g(SentLock());
    Sent().clear();
  }
  void TearDown() override {
    PopAll();
    SIPGetServiceHooks() = SIPServiceHooks();
    // A test that leaves a timer armed fails here, so timers made by hand and not ended by a
    // transaction must be killed in the test itself.
    EXPECT_EQ(QORTimerCount(), 0);
  }
  // Moves the clock in steps of the timer thread's tick, ticking each time.
  void Run(uint64_t ms) {
    // Time moves in whole 10 ms steps, so a value that is no multiple of 10 is rounded up: Run(25)
    // advances 30 ms.
    for (uint64_t done = 0; done < ms; done += 10) {
      clock_.Advance(10);
      main_.Tick();
    }
  }
  // Send times relative to start.
  std::vector<DWORD> SendTimes(DWORD start) {
    std::lock_guard<std::mutex> g(SentLock());
    std::vector<DWORD> v;
    // The unsigned subtraction stays right even if the tick count wraps between start and the
    // send.
    for (const SentMessage& m : Sent()) v.push_back(m.tick - start);
    return v;
  }
  // Declared before main_, so the clock is constructed first and destroyed last.
  plat::testing::VirtualClock clock_;
  MainWindowThread main_;
};

TEST_F(StateTest, ClientInviteResendsWithUncappedDoublingUntilTimerB) {
  Account a;
  SIPHandle t = a.Transaction(4);
  t->retransmission = "INVITE sip:bob@example.com SIP/2.0\r\nVia: x\r\n\r\n";
  DWORD start = GetTickCount();
  ASSERT_TRUE(SIPSetTransactionState(t, 1));
  EXPECT_NE(t->timers[kSIPTimerA], 0u);
  EXPECT_NE(t->timers[kSIPTimerB], 0u);
  // Stops at 255990 ms, one step before Timer B is due at 256000.
  Run(256000 - 10);
  // The gaps double without a cap, so send n comes at 500 * (2^n - 1) ms. The ninth is at 500 *
  // 511 = 255500; a tenth would come at 511500, long after Timer B.
  EXPECT_EQ(SendTimes(start),
            (std::vector<DWORD>{500, 1500, 3500, 7500, 15500, 31500, 63500, 127500, 255500}));
  EXPECT_TRUE(a.container->Calls().empty());
  {
    std::lock_guard<std::mutex> g(SentLock());
    for (const SentMessage& m : Sent()) {
      EXPECT_EQ(m.text, t->retransmission);
      EXPECT_FALSE(m.underListLock) << "sent after the lock is released";
    }
  }
  Run(10);  // Timer B
  auto calls = a.container->Calls();
  // The error event has to come before the expiry event; script sees the 504 first and the end of
  // the call second.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "QOROnSIPError");
  ASSERT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[2].number, 504u);
  EXPECT_EQ(calls[1].name, "QOROnSIPInviteExpired");
  EXPECT_EQ(calls[1].code, 2u);
  EXPECT_EQ(calls[1].flags, 512u + 0x300u);
  EXPECT_EQ(t->LastError, 504);
  EXPECT_EQ(t->Status, 0x80000000u);
  EXPECT_EQ(t->timers[kSIPTimerA], 0u);
  EXPECT_EQ(t->timers[kSIPTimerB], 0u);
  for (DWORD id : t->timers) EXPECT_EQ(id, 0u);
  // Leaves room for a stray timer to fire; neither the sends nor the events may grow.
  Run(20000);
  EXPECT_EQ(SendTimes(start).size(), 9u) << "nothing is resent after the time-out";
  EXPECT_EQ(a.container->Calls().size(), 2u);
}

TEST_F(StateTest, NonInviteResendsCappedAtFourSecondsUntilTimerF) {
  struct Case {
    int typeCode;
    int registerTimeout;
    DWORD timeout;
    const char* endEvent;
  };
  for (const Case& c : {Case{14, 32, 32000, "QOROnSIPOptionsExpired"}, Case{2, 32, 32000, "QOROnSIPRegisterExpired"},
                        Case{2, 10, 10000, "QOROnSIPRegisterExpired"}}) {
    SCOPED_TRACE(c.typeCode);
    Account a;
    // The setting is in seconds: 10 here gives the 10000 ms time-out of the third case.
    a.root->settings.RegisterTimeout = c.registerTimeout;
    SIPHandle t = a.Transaction(c.typeCode);
    t->retransmission = "OPTIONS sip:bob@example.com SIP/2.0\r\n\r\n";
    {
      std::lock_guard<std::mutex> g(SentLock());
      // Sent() is shared by all cases, so the resends of the previous case must go before the
      // times of this one are compared.
      Sent().clear();
    }
    DWORD start = GetTickCount();
    ASSERT_TRUE(SIPSetTransactionState(t, 1));
    Run(c.timeout - 10);
    std::vector<DWORD> expected;
    // Gaps double from 500 up to 4000 ms and then stay there, so 7500 is followed by 11500. With
    // the 10000 ms time-out only the first four times remain.
    for (DWORD at : {500u, 1500u, 3500u, 7500u, 11500u, 15500u, 19500u, 23500u, 27500u, 31500u})
      if (at < c.timeout) expected.push_back(at);
    EXPECT_EQ(SendTimes(start), expected);
    EXPECT_TRUE(a.container->Calls().empty());
    Run(10);
    EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPError", c.endEvent}));
    PopAll();
  }
}

TEST_F(StateTest, NonInviteInProceedingResendsEveryFourSeconds) {
  Account a;
  SIPHandle t = a.Transaction(14);
  t->retransmission = "OPTIONS sip:bob@example.com SIP/2.0\r\n\r\n";
  DWORD start = GetTickCount();
  ASSERT_TRUE(SIPSetTransactionState(t, 1));
  // Sends at 500 and 1500 have happened by now, and the next is already due at 3500.
  Run(1600);
  ASSERT_TRUE(SIPSetTransactionState(t, 2));
  Run(20000);
  // The move to state 2 does not disturb the pending gap of 2000 ms, so 3500 still comes; after it
  // each gap is 4000. The run ends at 21600, before a send at 23500.
  EXPECT_EQ(SendTimes(start), (std::vector<DWORD>{500, 1500, 3500, 7500, 11500, 15500, 19500}));
}

TEST_F(StateTest, ServerInviteResendsItsAnswerUntilTimeout) {
  struct Case {
    int state;  // COMPLETED (G, H) or ACCEPTED (2xx, L)
    int retry;
    int timeout;
  };
  // Both answers follow the same schedule, but each state has its own pair of timers, so the slots
  // are part of the case.
  for (const Case& c : {Case{3, kSIPTimerG, kSIPTimerH}, Case{5, kSIPTimer2xx, kSIPTimerL}}) {
    SCOPED_TRACE(c.state);
    Account a;
    SIPHandle t = a.Transaction(3);
    t->retransmission = "SIP/2.0 486 Busy Here\r\n\r\n";
    {
      std::lock_guard<std::mutex> g(SentLock());
      Sent().clear();
    }
    ASSERT_TRUE(SIPSetTransactionState(t, 2));
    // Taken after state 2 and just before the answer state, since the resend times count from the
    // latter.
    DWORD start = GetTickCount();
    ASSERT_TRUE(SIPSetTransactionState(t, c.state));
    EXPECT_NE(t->timers[c.retry], 0u);
    EXPECT_NE(t->timers[c.timeout], 0u);
    Run(31990);
    // Unlike the client INVITE, the server's resends are capped at 4000 ms; the tenth at 31500 is
    // the last before the time-out at 32000.
    EXPECT_EQ(SendTimes(start),
              (std::vector<DWORD>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
    Run(10);
    EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPError", "QOROnSIPInviteExpired"}));
    // Code 1 marks the server side here; the client INVITE tests get 2.
    EXPECT_EQ(a.container->Calls().back().code, 1u);
    EXPECT_EQ(t->timers[c.retry], 0u);
    PopAll();
  }
}

TEST_F(StateTest, ProvisionalKeepsTimerBAndScriptMayKeepTheCallRinging) {
  Account a;
  a.root->settings.CallingTimeout = 20;
  SIPHandle t = a.Transaction(4);
  t->retransmission = "INVITE sip:bob@example.com SIP/2.0\r\n\r\n";
  ASSERT_TRUE(SIPSetTransactionState(t, 1));
  ASSERT_TRUE(SIPSetTransactionState(t, 2));
  // A provisional answer stops the resends, but the calling time-out keeps running.
  EXPECT_EQ(t->timers[kSIPTimerA], 0u);
  EXPECT_NE(t->timers[kSIPTimerB], 0u);
  int asked = 0;
  a.container->SetHandler([&asked](const FakeContainer::Call& c) -> LONG {
    if (c.name != "QOROnSIPShouldTerminateExpiredCalling") return 0;
    // The first question is answered with a cancel, which keeps the call alive; the second gets 0,
    // which lets it expire.
    return ++asked == 1 ? QORACTION_CANCEL : 0;
  });
  LogCapture log;
  Run(20000);
  EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPShouldTerminateExpiredCalling"}));
  EXPECT_EQ(a.container->Calls()[0].code, 2u);
  EXPECT_EQ(a.container->Calls()[0].flags, 512u + 0x300u);
  EXPECT_EQ(t->state, 2) << "the call keeps ringing";
  EXPECT_EQ(t->LastError, 0);
  EXPECT_EQ(log.Count("[CANCELLED]"), 1);
  EXPECT_NE(t->timers[kSIPTimerB], 0u) << "a new calling time-out is armed";
  // A second full 20 s is needed, as the new time-out starts when the first one is cancelled. This
  // time the question is followed by the error and expiry events.
  Run(20000);
  EXPECT_EQ(a.container->Names(),
            (std::vector<std::string>{"QOROnSIPShouldTerminateExpiredCalling", "QOROnSIPShouldTerminateExpiredCalling",
                                      "QOROnSIPError", "QOROnSIPInviteExpired"}));
}

TEST_F(StateTest, CancelTimerEndsTheInviteWithoutErrorEvent) {
  Account a;
  SIPHandle t = a.Transaction(4);
  ASSERT_TRUE(SIPSetTransactionState(t, 1));
  ASSERT_TRUE(SIPSetTransactionState(t, 2));
  // SIPTransactionCreateTimer only returns the id, so the caller stores it in the slot. The
  // callback is given the slot and ends the INVITE without the 504 of Timer B, which is not due
  // until much later.
  t->timers[kSIPTimerCancel] = SIPTransactionCreateTimer(kSIPTimerCancel, 32000, SIPTransactionTimeoutTimer, 0, t);
  ASSERT_NE(t->timers[kSIPTimerCancel], 0u);
  Run(32000);
  EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPInviteExpired"}));
  EXPECT_EQ(t->LastError, 0);
}

TEST_F(StateTest, CompletionTimersEndTheTransaction) {
  struct Case {
    int typeCode;
    std::vector<int> path;  // states requested after push
    int slot;
    DWORD udpPeriod;
  };
  const Case cases[] = {
      {4, {1, 3}, kSIPTimerD, 32000},
      {14, {1, 3}, kSIPTimerK, 5000},
      {3, {2, 3, 4}, kSIPTimerI, 5000},
      {13, {1, 3}, kSIPTimerJ, 32000},
  };
  for (int transport : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "type " << c.typeCode << " transport " << transport);
      Account a(transport);
      // With false the transaction is not held by script, so reaching state 6 destroys it.
      SIPHandle t = a.Transaction(c.typeCode, false);
      for (int s : c.path) ASSERT_TRUE(SIPSetTransactionState(t, s));
      ASSERT_NE(t->timers[c.slot], 0u);
      // On transport 2 the completion timer is still armed, but with interval 0, so it fires on
      // the next tick instead of after the wait.
      DWORD period = transport == 2 ? 0 : c.udpPeriod;
      EXPECT_EQ(QORTimerFromId(t->timers[c.slot])->interval, period);
      if (period) {
        Run(period - 10);
        EXPECT_EQ(t->state, c.path.back());
      }
      Run(10);
      // The handle keeps the object readable after its destruction, so the final state can still
      // be checked.
      EXPECT_EQ(t->state, 6);
      EXPECT_FALSE(SIPIsTransactionLive(t)) << "not handled by script: destroyed";
      EXPECT_FALSE(SIPIsTransactionPushed(t));
    }
  }
}

TEST_F(StateTest, NoRetransmissionTimerOverTcp) {
  // Over this transport resend timers stay 0 while the matching time-out timers are armed, for
  // each of the four kinds of transaction below.
  Account a(2);
  SIPHandle invite = a.Transaction(4);
  ASSERT_TRUE(SIPSetTransactionState(invite, 1));
  EXPECT_EQ(invite->timers[kSIPTimerA], 0u);
  EXPECT_NE(invite->timers[kSIPTimerB], 0u);
  SIPHandle options = a.Transaction(14);
  ASSERT_TRUE(SIPSetTransactionState(options, 1));
  EXPECT_EQ(options->timers[kSIPTimerE], 0u);
  EXPECT_NE(options->timers[kSIPTimerF], 0u);
  SIPHandle server = a.Transaction(3);
  ASSERT_TRUE(SIPSetTransactionState(server, 2));
  ASSERT_TRUE(SIPSetTransactionState(server, 3));
  EXPECT_EQ(server->timers[kSIPTimerG], 0u);
  EXPECT_NE(server->timers[kSIPTimerH], 0u);
  SIPHandle accepted = a.Transaction(3);
  ASSERT_TRUE(SIPSetTransactionState(accepted, 2));
  ASSERT_TRUE(SIPSetTransactionState(accepted, 5));
  EXPECT_EQ(accepted->timers[kSIPTimer2xx], 0u);
  EXPECT_NE(accepted->timers[kSIPTimerL], 0u);
}

TEST_F(StateTest, InvalidTransitionsAreRefusedWithOneAlert) {
  struct Case {
    int typeCode;
    std::vector<int> path;
    int to;
  };
  const Case cases[] = {
      {3, {}, 3},        // server INVITE: COMPLETED from READY
      {4, {1, 3}, 2},    // client INVITE: back to PROCEEDING
      {4, {}, 2},        // client INVITE: PROCEEDING from READY
      {14, {1}, 4},      // client non-INVITE has no CONFIRMED
      {13, {1, 2}, 5},   // server non-INVITE has no ACCEPTED
      {3, {2, 3, 4}, 5}, // server INVITE: ACCEPTED after CONFIRMED
      {14, {6}, 6},      // TERMINATED twice
  };
  LogFile file;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.typeCode << " to " << c.to);
    Account a;
    SIPHandle t = a.Transaction(c.typeCode);
    for (int s : c.path) ASSERT_TRUE(SIPSetTransactionState(t, s));
    int before = t->state;
    // The log file grows across the cases, so the alert is counted against the number found before
    // the refused request.
    int alerts = LogFile::CountOf(file.Read(), "Type=\"SIP:Alert\"");
    LogCapture log;
    EXPECT_FALSE(SIPSetTransactionState(t, c.to));
    EXPECT_EQ(t->state, before);
    EXPECT_EQ(LogFile::CountOf(file.Read(), "Type=\"SIP:Alert\""), alerts + 1);
    char line[128];
    snprintf(line, sizeof line, "SIPSetTransactionState: SIP: %08X - Invalid State - Current: %d to New: %d",
             SIPWeakId(t), before, c.to);
    EXPECT_EQ(log.Count(line), 1);
    PopAll();
  }
}

TEST_F(StateTest, ScriptHandledTransactionOutlivesTerminated) {
  Account a;
  SIPHandle t = a.Transaction(14);
  ASSERT_TRUE(SIPSetTransactionState(t, 1));
  ASSERT_TRUE(SIPSetTransactionState(t, 6));
  EXPECT_TRUE(SIPIsTransactionLive(t));
  // Reaching state 6 takes the transaction off the pushed list and clears its timers even though
  // script keeps the object alive.
  EXPECT_FALSE(SIPIsTransactionPushed(t));
  EXPECT_EQ(t->timers[kSIPTimerE], 0u);
  EXPECT_EQ(t->timers[kSIPTimerF], 0u);
  // During shutdown it is destroyed like any other.
  SIPGetServiceHooks().shutdownStage = [] { return 2; };
  SIPHandle u = a.Transaction(14);
  ASSERT_TRUE(SIPSetTransactionState(u, 1));
  // The same request as for t now destroys the transaction, because the replaced hook reports
  // stage 2.
  ASSERT_TRUE(SIPSetTransactionState(u, 6));
  EXPECT_FALSE(SIPIsTransactionLive(u));
}

// Without a replacement the process state word is the shutdown stage: from
// "all windows closed" on, a script-held transaction ends at TERMINATED.
TEST_F(StateTest, ProcessStateEndsScriptHandledTransactions) {
  // The value 0x80000000 would be negative as a signed number, yet must count as past the
  // threshold.
  const struct {
    DWORD state;
    bool survives;
  } cases[] = {{0, true}, {1, true}, {3, false}, {4, false}, {0x80000000u, false}};
  for (const auto& c : cases) {
    Account a;
    SIPHandle t = a.Transaction(14);
    ASSERT_TRUE(SIPSetTransactionState(t, 1));
    QORSetProcessState(c.state);
    const bool ended = SIPSetTransactionState(t, 6);
    // Reset before the assertion, so a failure cannot leave the process state set for later tests.
    QORSetProcessState(0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(SIPIsTransactionLive(t), c.survives) << std::hex << c.state;
    // Nothing else ends a survivor that has already left the pushed list.
    if (SIPIsTransactionLive(t)) SIPDestroyTransaction(t);
  }
}

TEST_F(StateTest, TimerNamesAndStateTexts) {
  Account a;
  SIPHandle t = a.Transaction(4);
  std::string text;
  SIPGetTransactionStateName(&text, t);
  EXPECT_EQ(text, "READY, 4, UAC");
  ASSERT_TRUE(SIPSetTransactionState(t, 1));
  SIPGetTransactionStateName(&text, t);
  // State 1 is named by type: CALLING for the client INVITE, TRYING for the server non-INVITE
  // below.
  EXPECT_EQ(text, "CALLING, 4, UAC");
  EXPECT_TRUE(SIPGetTimerName(t->timers[kSIPTimerB], t, &text));
  EXPECT_EQ(text, "Timer B (TIMEOUT)");
  EXPECT_FALSE(SIPGetTimerName(0x7777, t, &text));
  // The text is filled in even when the lookup fails.
  EXPECT_EQ(text, "Unknown Timer");
  SIPHandle s = a.Transaction(13);
  ASSERT_TRUE(SIPSetTransactionState(s, 1));
  SIPGetTransactionStateName(&text, s);
  EXPECT_EQ(text, "TRYING, 13, UAS");
  // Written directly, since a request for an unknown state would not get there; the number then
  // stands in for the name.
  s->state = 9;
  SIPGetTransactionStateName(&text, s);
  EXPECT_EQ(text, "STATUS: 9, 13, UAS");
  EXPECT_TRUE(SIPIsTransactionPending(t));
  EXPECT_FALSE(SIPIsTransactionCompleted(t));
}

TEST_F(StateTest, TimersRefusedForTransactionsNotPushed) {
  Account a;
  // Created without being pushed, which is what makes Timer B return 0.
  SIPHandle t = SIPNewTransactionBasedOn(a.root, SIPHandle(), SIPHandle());
  SIPSetTransactionType(t, 4);
  EXPECT_EQ(SIPTransactionCreateTimer(kSIPTimerB, 1000, SIPTransactionTimeoutTimer, 0, t), 0u);
  DWORD l = SIPTransactionCreateTimer(kSIPTimerL, 1000, SIPTransactionTimeoutTimer, 0, t);
  EXPECT_NE(l, 0u) << "L is armed in any case";
  // The id was never stored in a slot of t, so it has to be killed here.
  QORKillTimer(&l);
}

TEST_F(StateTest, TimerOfAGoneTransactionFiresWithoutEffect) {
  Account a;
  SIPHandle t = a.Transaction(14);
  t->retransmission = "OPTIONS sip:x SIP/2.0\r\n\r\n";
  ASSERT_TRUE(SIPSetTransactionState(t, 1));
  // Timer E would resend at 500 ms, within the run below.
  DWORD e = t->timers[kSIPTimerE];
  SIPCopy(t->live, "FALSE");  // as destruction leaves it, timers still listed
  Run(1000);
  EXPECT_TRUE(SendTimes(0).empty());
  // The callback left the timer itself in place; it only skipped the send.
  EXPECT_NE(QORTimerFromId(e), nullptr);
  // Restored before the account goes out of scope and TearDown counts the timers.
  SIPCopy(t->live, "TRUE");
}

}  // namespace
