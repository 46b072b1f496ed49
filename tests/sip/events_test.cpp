// SIP events to script at a recording container: the gate, error events and
// the end event of a transaction.
#include <gtest/gtest.h>
#include <plat/handles.h>
#include <plat/wait.h>

#include <atomic>

#include "sip/sip_dialogs.h"
#include "sip/sip_events.h"
#include "sip/sip_state.h"
#include "sip_agent_fixture.h"

using namespace sipagent;

namespace events_test {

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new LockOrderEnvironment());

// The service hooks are shared by all tests in the process, so they are reset to the defaults
// after each one; otherwise a later test would run with the lambdas of an earlier one.
class EventsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    PopAll();
    SIPGetServiceHooks() = SIPServiceHooks();
  }
};

// Works on a copy of the handle so that const handles can be passed. The copy refers to the same
// record, so its id can be compared with the one script received.
DWORD RegistryId(const SIPHandle& h) {
  SIPHandle copy = h;
  return copy.GetRegistryId();
}

TEST_F(EventsTest, DeliversObjectCodeArgumentsAndFlagsOnTheDocumentThread) {
  Account a;
  SIPHandle t = a.Transaction(3);
  // The handler's return value must come back unchanged as the result of SIPInvokeEvent.
  a.container->SetHandler([](const FakeContainer::Call&) -> LONG { return QORACTION_CANCEL; });
  SIPEventArgs list;
  SIPEventArg text;
  text.kind = SIPEventArg::kText;
  text.text = "sip:bob@example.com";
  list.push_back(text);
  EXPECT_EQ(SIPInvokeEvent(t, "QOROnSIPInvite", "", 1, list, 0x200), QORACTION_CANCEL);
  auto calls = a.container->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.name, "QOROnSIPInvite");
  // The flags are not passed through as given: a call with 0x200 reaches the container with 0x500.
  EXPECT_EQ(c.flags, 0x500u);
  EXPECT_EQ(c.thread, a.container->DocumentThread());
  // The object and the code are placed ahead of the caller's list, so one extra argument makes
  // three in all.
  ASSERT_EQ(c.args.size(), 3u);
  EXPECT_EQ(c.args[0].kind, SIPEventArg::kSIPObject);
  EXPECT_EQ(c.args[0].number, RegistryId(t));
  EXPECT_EQ(c.args[1].kind, SIPEventArg::kUInt);
  EXPECT_EQ(c.args[1].number, 1u);
  EXPECT_EQ(c.args[2].text, "sip:bob@example.com");
}

TEST_F(EventsTest, UndeliveredEventsAreIgnored) {
  struct Case {
    const char* what;
    std::function<void(Account&, SIPHandle&)> setup;
    const char* logged;
  };
  // Each setup breaks one condition for delivery. All four give the same result and no call, so
  // only the logged text shows which check stopped the event.
  const Case cases[] = {
      {"not live", [](Account&, SIPHandle& t) { SIPCopy(t->live, "FALSE"); }, "[IGNORE NOT ACTIVE]"},
      {"no container", [](Account& a, SIPHandle&) { a.root->settings.container.reset(); }, "[IGNORE NO IBC]"},
      {"not handled", [](Account&, SIPHandle& t) { t->userHandled = 0; }, "[IGNORE NOT USER HANDLED]"},
      {"not registered", [](Account& a, SIPHandle&) { a.root->transport.Registered = 0; }, "[IGNORE NOT LISTENING]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new account for each case keeps the damage done by one setup out of the next.
    Account a;
    auto container = a.container;
    SIPHandle t = a.Transaction(14);
    c.setup(a, t);
    LogCapture log;
    EXPECT_EQ(SIPInvokeEvent(t, "QOROnSIPOptions", "", 1, SIPEventArgs(), 0x201), QORACTION_IGNORE);
    EXPECT_TRUE(container->Calls().empty());
    EXPECT_EQ(log.Count(c.logged), 1);
    SIPCopy(t->live, "TRUE");
  }
}

TEST_F(EventsTest, BangNamesReachScriptBeforeRegistration) {
  Account a;
  a.root->transport.Registered = 0;
  // The leading "!" lets the event pass although the transport is not registered, and it is
  // stripped before script sees the name. The same kind of event without it is ignored on the next
  // line.
  EXPECT_EQ(SIPInvokeEvent(a.root, "!QOROnSIPLocalConnect", "", 0, SIPEventArgs(), 0x200), 0);
  EXPECT_EQ(SIPInvokeEvent(a.root, "QOROnSIPRemoteConnect", "", 0, SIPEventArgs(), 0x200), QORACTION_IGNORE);
  EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPLocalConnect"}));
}

TEST_F(EventsTest, ErrorBeforeRegistrationWakesTheListenerEvenWhenIgnored) {
  Account a;
  a.root->transport.Registered = 0;
  // A manual-reset event that starts unsignalled, so it stays set once the error path has
  // signalled it. The wait below uses a timeout of 0 and only reads its state.
  a.root->transport.wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SIPHandle t = a.Transaction(2);
  // The result says ignored, but the code is still stored in both the transaction and the
  // transport, and the event is set. Whoever waits for the start can thus learn why it failed.
  EXPECT_EQ(SIPFireErrorEvent(t, 503, 0), QORACTION_IGNORE);
  EXPECT_EQ(t->LastError, 503);
  EXPECT_EQ(a.root->transport.startError, 503);
  EXPECT_EQ(WaitForSingleObject(a.root->transport.wakeEvent, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(a.container->Calls().empty());
  // Once registered the error reaches script as (object, 0, code).
  a.root->transport.Registered = 1;
  // Cleared so that the check at the end can show that an error after registration no longer
  // writes it.
  a.root->transport.startError = 0;
  EXPECT_EQ(SIPFireErrorEvent(t, 486, 0x200), 0);
  auto calls = a.container->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "QOROnSIPError");
  EXPECT_EQ(calls[0].code, 0u);
  ASSERT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[2].number, 486u);
  EXPECT_EQ(a.root->transport.startError, 0);
  // The handle is closed and then cleared, so the transport is not left with a closed handle.
  CloseHandle(a.root->transport.wakeEvent);
  a.root->transport.wakeEvent = nullptr;
}

TEST_F(EventsTest, ErrorOnATransactionScriptDoesNotHandleEndsIt) {
  Account a;
  // Created as not handled by script. An error then makes no call to the container but ends the
  // transaction itself, taking it from state 1 to state 6 and out of the live ones.
  SIPHandle t = a.Transaction(14, false);
  ASSERT_TRUE(SIPSetTransactionState(t, 1));
  EXPECT_EQ(SIPFireErrorEvent(t, 408, 0), QORACTION_CONTINUE);
  EXPECT_EQ(t->state, 6);
  EXPECT_FALSE(SIPIsTransactionLive(t));
  EXPECT_TRUE(a.container->Calls().empty());
}

TEST_F(EventsTest, EndEventNames) {
  struct Case {
    int typeCode;
    int transfer;
    const char* method;
  };
  const Case methods[] = {{2, 0, "Register"}, {4, 0, "Invite"},    {3, 1, "Transfer"}, {14, 0, "Options"},
                          {19, 0, "Info"},    {16, 0, "Subscribe"}, {18, 0, "Transfer"}, {12, 0, "Notify"},
                          {10, 0, "Message"}};
  // The reasons are single bits of Status. The value 3 has two bits set, matches no reason and so
  // adds no suffix, just like 0.
  const std::pair<uint32_t, const char*> reasons[] = {{0, ""},           {1, "Refused"},     {2, "Cancelled"},
                                                      {4, "Finalized"},  {8, "Redirected"}, {16, "Expired"},
                                                      {3, ""}};
  Account a;
  for (const Case& m : methods) {
    for (const auto& r : reasons) {
      SIPHandle t = a.Transaction(m.typeCode);
      // The transfer flag turns an INVITE into a Transfer: type 3 with the flag gives
      // QOROnSIPTransfer, while type 4 without it gives QOROnSIPInvite.
      t->transfer = m.transfer;
      t->Status = r.first;
      EXPECT_EQ(SIPEndEventName(t.get()), std::string("QOROnSIP") + m.method + r.second);
    }
  }
  for (int code : {6, 8, 22, 24}) {  // CANCEL, BYE, ACK and the unnamed method report nothing
    SIPHandle t = a.Transaction(code);
    EXPECT_EQ(SIPEndEventName(t.get()), "");
    EXPECT_EQ(QORInvokeSIPDestroyTransactionEvent(t, nullptr, false, 0x200), QORACTION_IGNORE);
  }
  EXPECT_TRUE(a.container->Calls().empty());
}

TEST_F(EventsTest, EndIsReportedOnceEvenFromManyThreads) {
  Account a;
  SIPHandle t = a.Transaction(4);
  t->transfer = 1;
  t->Status = 16;
  std::vector<std::thread> threads;
  std::atomic<int> delivered{0};
  // Eight threads try to report the same end. One of them must win, and the others must get
  // QORACTION_IGNORE.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (QORInvokeSIPDestroyTransactionEvent(t, nullptr, false, 0x200) != QORACTION_IGNORE) ++delivered;
    });
  // All threads are joined before the results are read, and before the locals they use by
  // reference go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(delivered.load(), 1);
  auto calls = a.container->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The transfer flag and Status 16 make the name TransferExpired. The code is 2 because type 4 is
  // an INVITE we sent.
  EXPECT_EQ(calls[0].name, "QOROnSIPTransferExpired");
  EXPECT_EQ(calls[0].code, 2u);
  EXPECT_EQ(calls[0].flags, 0x500u);
  // Reporting replaces the reason with this mark. A later call finds it and stops at the second
  // check, as the log line below shows.
  EXPECT_EQ(t->Status, 0x80000000u);
  LogCapture log;
  EXPECT_EQ(QORInvokeSIPDestroyTransactionEvent(t, nullptr, false, 0x200), QORACTION_IGNORE);
  EXPECT_EQ(log.Count("QORInvokeSIPDestroyTransactionEvent: [IGNORE #2]"), 1);
}

TEST_F(EventsTest, EndBeforeRegistrationOnlyWhenForced) {
  Account a;
  a.root->transport.Registered = 0;
  SIPHandle t = a.Transaction(3);  // received: code 1
  t->Status = 2;
  LogCapture log;
  EXPECT_EQ(QORInvokeSIPDestroyTransactionEvent(t, nullptr, false, 0x200), QORACTION_IGNORE);
  EXPECT_EQ(log.Count("[IGNORE #1]"), 1);
  // The ignored call above must not have marked the end as reported, or this forced one would be
  // dropped too. Status 2 on a received INVITE gives the name ending in Cancelled.
  EXPECT_EQ(QORInvokeSIPDestroyTransactionEvent(t, nullptr, true, 0x200), 0);
  auto calls = a.container->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "QOROnSIPInviteCancelled");
  EXPECT_EQ(calls[0].code, 1u);
  // A given name replaces the table's.
  SIPHandle u = a.Transaction(4);
  EXPECT_EQ(QORInvokeSIPDestroyTransactionEvent(u, "QOROnSIPInviteSpecial", true, 1), 0);
  EXPECT_EQ(a.container->Calls().back().name, "QOROnSIPInviteSpecial");
}

// Global because the hook lambdas capture nothing. Each test that sets it clears it at its end, so
// that the handle does not keep records alive into the next test.
SIPSubscriptionHandle g_subscription;

TEST_F(EventsTest, NotifyEndIsReportedAsTheSubscriptionsEnd) {
  Account a;
  SIPHandle refer = a.Transaction(18);
  refer->Status = 4;
  SIPHandle call = a.Transaction(4);
  // Built by hand and never listed; it only serves to link the subscription to the call.
  SIPDialogHandle dialog(new SIPDialogRecord());
  dialog->transaction = call;
  g_subscription = SIPSubscriptionCreate("REFER", 1, "refer", "", -1, refer, dialog);
  SIPGetServiceHooks().findSubscription = [](const SIPHandle&) { return g_subscription; };
  SIPHandle notify = a.Transaction(12);
  // The NOTIFY is only the trigger. The hook leads from it to the subscription, and name and code
  // are taken from the REFER behind that: type 18 with Status 4 gives TransferFinalized with code
  // 2.
  EXPECT_EQ(QORInvokeSIPDestroyTransactionEvent(notify, nullptr, false, 0x200), 0);
  auto calls = a.container->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "QOROnSIPTransferFinalized");
  EXPECT_EQ(calls[0].code, 2u);
  ASSERT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[0].number, RegistryId(refer));
  // The third argument is the call, reached through the subscription's dialog.
  EXPECT_EQ(calls[0].args[2].number, RegistryId(call));
  // The end is marked as reported on the REFER, while the NOTIFY keeps its Status of 0.
  EXPECT_EQ(refer->Status, 0x80000000u);
  EXPECT_EQ(notify->Status, 0u);
  SIPSubscriptionRemove(g_subscription);
  g_subscription = SIPSubscriptionHandle();
}

// Holds what the hooks were last called with. It is global for the same reason as g_subscription
// and is reset at the start of the test that uses it.
struct NotifySeen {
  int state = 0;
  std::string reason, type, body;
};
NotifySeen g_notify;

TEST_F(EventsTest, ErrorOfATransferInviteEndsItsReferSubscription) {
  g_notify = NotifySeen();
  Account a;
  SIPHandle refer = a.Transaction(17);
  g_subscription = SIPSubscriptionCreate("REFER", 1, "refer", "", 60, refer, SIPDialogHandle());
  ASSERT_TRUE(SIPSubscriptionIsListed(g_subscription));
  // The REFER is given as the third argument, which ties the new INVITE to the transfer that asked
  // for it.
  SIPHandle invite = SIPNewTransactionBasedOn(a.root, SIPHandle(), refer);
  invite->userHandled = 1;
  SIPPushTransaction(invite, SIPHandle(), SIPHandle(), 4);
  auto& hooks = SIPGetServiceHooks();
  hooks.findSubscription = [](const SIPHandle&) { return g_subscription; };
  hooks.subscriptionSetState = [](const SIPSubscriptionHandle& s, int state, const char* reason) {
    s->state = state;
    g_notify.state = state;
    g_notify.reason = reason;
  };
  hooks.sendSubscriptionNotify = [](const SIPSubscriptionHandle&, const char* type, const std::string& body) {
    g_notify.type = type;
    g_notify.body = body;
  };
  // One error has to do three things: set the subscription to state 4 with a reason, send a NOTIFY
  // whose body is the status line for 486, and take the subscription off the list, although its 60
  // seconds have not passed.
  SIPFireErrorEvent(invite, 486, 0);
  EXPECT_EQ(g_notify.state, 4);
  EXPECT_EQ(g_notify.reason, "noresource");
  EXPECT_EQ(g_notify.type, "message/sipfrag");
  EXPECT_EQ(g_notify.body, "SIP/2.0 486 Busy Here");
  EXPECT_FALSE(SIPSubscriptionIsListed(g_subscription));
  // Script sees the error event alone, with no separate end event for the transfer.
  EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPError"}));
  g_subscription = SIPSubscriptionHandle();
}

std::atomic<int> g_signals{0};

TEST_F(EventsTest, EndWaitsForARunningMediaSession) {
  g_signals = 0;
  Account a;
  SIPHandle t = a.Transaction(4);
  t->Status = 4;
  auto& hooks = SIPGetServiceHooks();
  // With the session reported as in use, the end event must not fire yet. The session is told to
  // stop, and the event's name and code are stored in the transaction for later.
  hooks.sessionIsInExclusiveUse = [](const SIPHandle&) { return true; };
  hooks.sessionSignalToTerminate = [](const SIPHandle&) -> LONG {
    ++g_signals;
    return 1;
  };
  EXPECT_EQ(QORInvokeSIPDestroyTransactionEvent(t, nullptr, false, 0x200), 1);
  EXPECT_EQ(g_signals.load(), 1);
  EXPECT_EQ(t->pendingEndEvent, "QOROnSIPInviteFinalized");
  EXPECT_EQ(t->pendingEndCode, 2u);
  // Status keeps its reason and is not replaced by the reported mark 0x80000000, so the end can
  // still be delivered.
  EXPECT_EQ(t->Status, 4u) << "not reported yet";
  EXPECT_TRUE(a.container->Calls().empty());
}

TEST_F(EventsTest, EventsFiredUnderAListLockWaitForItsRelease) {
  Account a;
  SIPHandle t = a.Transaction(14);
  {
    SIPListLock g;
    // The call returns at once with QORACTION_IGNORE, since script has not run and there is no
    // answer to pass on.
    EXPECT_EQ(SIPInvokeEvent(t, "QOROnSIPOptions", "", 1, SIPEventArgs(), 0x201), QORACTION_IGNORE);
    EXPECT_TRUE(a.container->Calls().empty());
    {
      SIPDialogLock d;
      // Fired under two locks. Releasing the inner one is not enough, because the outer list lock
      // is still held.
      SIPInvokeEvent(t, "QOROnSIPNotify", "", 1, SIPEventArgs(), 0x200);
    }
    EXPECT_TRUE(a.container->Calls().empty()) << "the transaction-list lock is still held";
  }
  // Both events arrive once the outer lock is released, in the order in which they were fired.
  EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPOptions", "QOROnSIPNotify"}));
}

}  // namespace events_test
