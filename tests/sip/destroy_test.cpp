// Transaction destruction, and events to script while other threads hold or
// want the transaction-list lock.
#include <gtest/gtest.h>
#include <plat/wait.h>

#include <atomic>
#include <chrono>

#include "sip/sip_destroy.h"
#include "sip/sip_dialogs.h"
#include "sip/sip_send.h"
#include "sip/sip_state.h"
#include "sip_agent_fixture.h"

using namespace sipagent;

namespace {

// Runs transaction destruction against fake accounts and checks what an ending root or child
// transaction leaves behind. The fixture swaps the service hooks for ones that record into the
// globals below, while each account's container records the events fired to script, so a test
// destroys something and then compares both records. Further tests repeat the destruction, race it
// across threads, or fire events while a handler wants the transaction-list lock. The last one
// follows the per-account cache of resolved hosts.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new LockOrderEnvironment());

std::vector<std::string> g_keys;
// The counters are atomic because the hooks run on whichever thread performs the destruction,
// which in the eight-thread test may be any of them.
std::atomic<int> g_closed{0};
std::atomic<int> g_recordings{0};

class DestroyTest : public ::testing::Test {
 protected:
  // The globals outlive each fixture object, so they are cleared here or one test's counts would
  // leak into the next.
  void SetUp() override {
    g_keys.clear();
    g_closed = 0;
    g_recordings = 0;
    auto& hooks = SIPGetServiceHooks();
    hooks.registrarHost = [](const SIPHandle&) { return std::string("registrar.example.com"); };
    hooks.removeListenerKey = [](const std::string& key, const SIPHandle&) { g_keys.push_back(key); };
    hooks.closeRootRelatedConnections = [](const SIPHandle&) { ++g_closed; };
    hooks.finishRecording = [](const SIPHandle&) -> LONG {
      ++g_recordings;
      return 0;
    };
  }
  void TearDown() override {
    PopAll();
    // Assigning a default-constructed set drops every hook at once, including shutdownStage, which
    // one test sets for itself.
    SIPGetServiceHooks() = SIPServiceHooks();
  }
};

// A registered account root whose REGISTER was answered.
void Registered(Account& a) {
  // The root has to be pushed and carry these states to report a full ending. Without this helper,
  // destroying a root fires only the local disconnect.
  SIPPushTransaction(a.root, SIPHandle(), SIPHandle(), 2);
  a.root->transport.statusBits = 3;
  a.root->Status = 4;
  a.root->transport.wakeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

TEST_F(DestroyTest, RegisteredRootReportsTheAccountInOrderOnce) {
  Account a;
  Registered(a);
  EXPECT_EQ(SIPDestroyTransaction(a.root), 1);
  auto calls = a.container->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].name, "QOROnSIPLocalDisconnect");
  EXPECT_EQ(calls[1].name, "QOROnSIPUnRegister");
  EXPECT_EQ(calls[2].name, "QOROnSIPRemoteDisconnect");
  EXPECT_EQ(calls[3].name, "QOROnSIPRegisterFinalized");
  EXPECT_EQ(calls[0].code, 0u);
  EXPECT_EQ(calls[1].code, 1u);
  EXPECT_EQ(calls[2].code, 0u);
  EXPECT_EQ(calls[3].code, 2u);
  for (const auto& c : calls) EXPECT_EQ(c.flags, 0x500u);
  // The test's handle keeps the record readable after destruction, so the cleared fields can be
  // checked directly.
  EXPECT_EQ(a.root->transport.statusBits, 0u);
  EXPECT_EQ(a.root->transport.wakeEvent, nullptr);
  EXPECT_EQ(g_closed.load(), 1);
  EXPECT_EQ(g_recordings.load(), 1);
  EXPECT_EQ(g_keys, (std::vector<std::string>{"alice@registrar.example.com"}));
  EXPECT_FALSE(SIPIsTransactionLive(a.root));
  EXPECT_FALSE(SIPIsTransactionPushed(a.root));
  LogCapture log;
  EXPECT_EQ(SIPDestroyTransaction(a.root), 1);
  // The container's list is cumulative: still four means that the second call added none.
  EXPECT_EQ(a.container->Calls().size(), 4u) << "a second destroy fires nothing";
  EXPECT_EQ(log.Count("[ALREADY DESTROYED #1]"), 1);
}

TEST_F(DestroyTest, RootWithRunningListenerOnlyDisconnects) {
  Account a;
  Registered(a);
  // A manual-reset event that is never signalled stands in for the thread handle: a wait on it
  // does not complete, just as with a thread still running.
  HANDLE running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  a.root->transport.listenerThread = running;
  SIPDestroyTransaction(a.root);
  EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPLocalDisconnect"}));
  // The listener key stays too, since unregistering is not reported while the listener runs.
  EXPECT_TRUE(g_keys.empty());
  CloseHandle(running);
}

TEST_F(DestroyTest, ListenerEndingUnregisteredReportsItsStartError) {
  Account a;
  a.root->transport.Registered = 0;
  HANDLE running = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  a.root->transport.listenerThread = running;
  a.root->transport.startError = 10061;
  // Called directly rather than through a destruction, so the error event is the only one
  // expected; the start error arrives as its third argument.
  SIPReportAccountClosed(a.root);
  auto calls = a.container->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "QOROnSIPError");
  ASSERT_EQ(calls[0].args.size(), 3u);
  EXPECT_EQ(calls[0].args[2].number, 10061u);
  CloseHandle(running);
}

TEST_F(DestroyTest, RootThatNeverSentARequestReportsNoEnd) {
  Account a;
  SIPDestroyTransaction(a.root);
  EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPLocalDisconnect"}));
}

TEST_F(DestroyTest, ChildTransactionLeavesListsTimersAndDialogs) {
  Account a;
  SIPHandle t = a.Transaction(4);
  // Call-ID and both tags together identify a SIP dialog, so they are filled in before the dialog
  // is created from the transaction.
  SIPCopy(t->msg.callId, "c1");
  SIPCopy(t->msg.to.tag, "remote");
  SIPCopy(t->msg.from.tag, "local");
  ASSERT_TRUE(SIPSetTransactionState(t, 1));
  // The transaction is kept, listed in a dialog and given a retransmission, so that the checks
  // below have something to see removed.
  SIPKeepTransaction(t);
  SIPDialogHandle d = SIPCreateDialog(t);
  ASSERT_TRUE(SIPIsDialogListed(d));
  t->retransmission = "INVITE sip:x SIP/2.0\r\n\r\n";
  SIPDestroyTransaction(t);
  EXPECT_FALSE(SIPIsDialogListed(d));
  EXPECT_FALSE(SIPIsTransactionPushed(t));
  EXPECT_FALSE(SIPFindKeptTransaction(t));
  EXPECT_TRUE(t->retransmission.empty());
  for (DWORD id : t->timers) EXPECT_EQ(id, 0u);
  // The live mark is text, not a bool, hence the string comparison.
  EXPECT_STREQ(t->live, "FALSE");
  EXPECT_TRUE(a.container->Calls().empty()) << "only an account root reports";
}

TEST_F(DestroyTest, EightThreadsRunTheBodyOnce) {
  for (int round = 0; round < 20; ++round) {
    Account a;
    Registered(a);
    LogCapture log;
    // Threads spin on this flag so that they reach the destruction close together instead of one
    // after another as they are created.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        SIPDestroyTransaction(a.root);
      });
    go = true;
    for (auto& th : threads) th.join();
    // One thread runs the body to its end and the other seven find it already done: 1 + 7 = 8
    // callers, yet only four events.
    EXPECT_EQ(log.Count("-SIPDestroyTransaction: [LEAVE]"), 1);
    EXPECT_EQ(log.Count("[ALREADY DESTROYED #1]"), 7);
    EXPECT_EQ(a.container->Calls().size(), 4u);
  }
  // The counter is not reset between rounds, so 20 rounds with one close each give 20.
  EXPECT_EQ(g_closed.load(), 20);
}

// The handler of a script event asks for state that the transaction-list lock
// guards, while the main window's thread fires the event from a timer.
TEST_F(DestroyTest, HandlerUsingTheListLockDuringATimerEventReturns) {
  plat::testing::VirtualClock clock;
  MainWindowThread main;
  SIPGetServiceHooks().shutdownStage = [] { return 2; };
  Account a;
  Registered(a);
  a.root->userHandled = 1;
  ASSERT_TRUE(SIPSetTransactionState(a.root, 1));
  ASSERT_TRUE(SIPSetTransactionState(a.root, 3));  // Timer K armed
  SIPHandle root = a.root;
  std::atomic<int> asked{0};
  a.container->SetHandler([&](const FakeContainer::Call&) -> LONG {
    // Both queries need the list lock. If the firing thread held it while waiting for this
    // handler, neither could go on.
    SIPIsTransactionCompleted(root);
    SIPCountPushedTransactions();
    ++asked;
    return 0;
  });
  auto done = std::async(std::launch::async, [&] {
    // 500 steps of 10 move the virtual clock by 5000, with a tick after each step so that due
    // timers get to run.
    for (int i = 0; i < 500; ++i) {
      clock.Advance(10);
      main.Tick();
    }
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPLocalDisconnect", "QOROnSIPUnRegister",
                                                             "QOROnSIPRemoteDisconnect", "QOROnSIPRegisterFinalized"}));
  EXPECT_EQ(asked.load(), 4);
  // Script handlers run on the container's document thread, even though a timer on another thread
  // started the destruction.
  for (const auto& c : a.container->Calls()) EXPECT_EQ(c.thread, a.container->DocumentThread());
  EXPECT_FALSE(SIPIsTransactionLive(a.root));
}

// The same with a plain thread as the SIP thread and script answering from
// inside a destruction that a locked step started.
TEST_F(DestroyTest, ErrorEventFromAnotherThreadWhileHandlerTakesTheLock) {
  Account a;
  SIPHandle t = a.Transaction(14);
  ASSERT_TRUE(SIPSetTransactionState(t, 1));
  a.container->SetHandler([t](const FakeContainer::Call&) -> LONG {
    return SIPIsTransactionPending(t) ? QORACTION_CANCEL : 0;
  });
  auto done = std::async(std::launch::async, [&] {
    // The guard lives until the return expression has been evaluated, so the event is fired with
    // the lock held.
    SIPListLock g;  // a locked step that reports an error
    return SIPFireErrorEvent(t, 500, 0);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  // The handler's QORACTION_CANCEL cannot reach this caller, which has its result before the
  // handler runs.
  EXPECT_EQ(done.get(), QORACTION_IGNORE) << "delivered after the lock, not under it";
  EXPECT_EQ(a.container->Names(), (std::vector<std::string>{"QOROnSIPError"}));
}

}  // namespace

namespace {

// An account's resolved destination hosts end with the account: a later
// account (whose record may take the same place in memory) resolves its
// own, and the cache does not grow for the life of the process.
TEST_F(DestroyTest, EndedAccountForgetsItsResolvedHosts) {
  Account a;
  Account other;
  auto resolve = [](const Account& account, const char* sentBy) {
    // A fresh transaction per lookup shows that the cached host belongs to the account root, not
    // to the transaction that asked.
    SIPHandle t = SIPNewTransactionBasedOn(account.root, SIPHandle(), SIPHandle());
    t->messageKind = 1;
    t->msg.via[0].used = 1;
    SIPCopy(t->msg.via[0].sentBy, sentBy);
    DWORD address = 0;
    int port = 0;
    EXPECT_TRUE(SIPComputeDestination(t, &address, &port));
    return address;
  };
  EXPECT_EQ(resolve(a, "127.0.0.3:5080"), htonl(0x7F000003));
  EXPECT_EQ(resolve(a, "127.0.0.4:5080"), htonl(0x7F000004));
  EXPECT_EQ(resolve(other, "127.0.0.3:5080"), htonl(0x7F000003));
  EXPECT_EQ(SIPCachedDestinationCount(a.root), 2u);
  EXPECT_EQ(SIPCachedDestinationCount(other.root), 1u);
  // A transaction of the account ending leaves the account's hosts.
  SIPHandle child = SIPNewTransactionBasedOn(a.root, SIPHandle(), SIPHandle());
  SIPDestroyTransaction(child);
  EXPECT_EQ(SIPCachedDestinationCount(a.root), 2u);
  SIPDestroyTransaction(a.root);
  EXPECT_EQ(SIPCachedDestinationCount(a.root), 0u);
  // Ending one account must not drop the same host held for another.
  EXPECT_EQ(SIPCachedDestinationCount(other.root), 1u);
  SIPDestroyTransaction(other.root);
  EXPECT_EQ(SIPCachedDestinationCount(other.root), 0u);
}

}  // namespace
