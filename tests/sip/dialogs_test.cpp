// Dialogs made from transactions, their lookup from both sides, and
// subscriptions with their expiry on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sip/sip_dialogs.h"
#include "sip/sip_state.h"
#include "sip_agent_fixture.h"

using namespace sipagent;

namespace dialogs_test {

// The variable exists only for its initializer, which installs the environment during static
// initialization, before the tests run. GoogleTest takes ownership of the object, so nothing here
// deletes it.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new LockOrderEnvironment());

// Transactions are popped first and the subscription count is read after that. The count must be
// back at zero, so a subscription left behind fails the test that made it instead of disturbing
// the next one.
class DialogsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    PopAll();
    EXPECT_EQ(SIPCountSubscriptions(), 0);
  }
};

// Fills one route slot directly, without parsing a header, so that a test can leave gaps. The used
// flag matters as much as the host, because Hosts() reads a slot without it as empty.
void Route(SIPTransaction* t, int slot, const char* host) {
  t->msg.routes[slot].used = 1;
  SIPCopy(t->msg.routes[slot].uri.host, host);
  SIPCopy(t->msg.routes[slot].uri.scheme, "sip");
}

// An INVITE with both tags: local (direction 1, the caller) or received.
SIPHandle Invite(Account& a, bool local) {
  // Type code 4 is an INVITE we send and 3 one we receive.
  SIPHandle t = a.Transaction(local ? 4 : 3);
  SIPCopy(t->msg.callId, "Call-1@example.com");
  SIPCopy(t->msg.cseqMethod, "INVITE");
  t->msg.cseq = 7;
  // From names the caller, so our own tag goes into From when we call and into To when we are
  // called. In both cases "ours" is the local tag and "theirs" the remote one, which lets the
  // tests expect the same tags from both kinds of dialog.
  SIPCopy(t->msg.from.tag, local ? "ours" : "theirs");
  SIPCopy(t->msg.from.uri.user, local ? "alice" : "bob");
  SIPCopy(t->msg.from.uri.displayName, local ? "Alice" : "Bob");
  SIPCopy(t->msg.to.tag, local ? "theirs" : "ours");
  SIPCopy(t->msg.to.uri.user, local ? "bob" : "alice");
  SIPCopy(t->msg.contact.uri.host, "10.0.0.9");
  SIPCopy(t->msg.contact.uri.user, "peer");
  Route(t.get(), 0, "p1.example.com");
  Route(t.get(), 2, "p2.example.com");  // slot 1 is a gap
  Route(t.get(), 5, "p3.example.com");
  return t;
}

// Returns one entry per slot, with an empty string for an unused one, so that a comparison checks
// the position of each route as well as the order.
std::vector<std::string> Hosts(const SIPDialogRecord* d) {
  std::vector<std::string> out;
  for (const SIPRouteEntry& r : d->routes)
    if (r.used) out.push_back(r.uri.host);
    else out.push_back("");
  return out;
}

TEST_F(DialogsTest, CallerKeepsRoutesReversedCalleeInOrder) {
  Account a;
  LONG before = SIPAllocatedDialogs();
  SIPHandle caller = Invite(a, true);
  SIPDialogHandle d = SIPCreateDialog(caller);
  ASSERT_TRUE(SIPDialogHandleValid(d));
  // The message has routes in slots 0, 2 and 5. Read from the end they give p3, p2, p1, and the
  // gaps close up, so the dialog uses slots 0 to 2 and leaves the other seven empty.
  std::vector<std::string> reversed = {"p3.example.com", "p2.example.com", "p1.example.com", "", "", "", "", "", "",
                                       ""};
  EXPECT_EQ(Hosts(d.get()), reversed);
  EXPECT_STREQ(d->localTag, "ours");
  EXPECT_STREQ(d->remoteTag, "theirs");
  EXPECT_STREQ(d->localUri.user, "alice");
  EXPECT_STREQ(d->localDisplayName, "Alice");
  EXPECT_STREQ(d->remoteUri.user, "bob");
  // The message's CSeq of 7 belongs to the side that sent the INVITE. For the caller that is the
  // local number, and the remote one stays 0 until the peer sends a request; for the callee below
  // it is the other way round.
  EXPECT_EQ(d->localCSeq, 7);
  EXPECT_EQ(d->remoteCSeq, 0);
  EXPECT_STREQ(d->method, "INVITE");
  EXPECT_STREQ(d->callId, "Call-1@example.com");
  EXPECT_STREQ(d->remoteTarget.host, "10.0.0.9");
  EXPECT_EQ(d->transaction, caller);

  Account b;
  SIPHandle callee = Invite(b, false);
  SIPDialogHandle e = SIPCreateDialog(callee);
  // The callee keeps the order of the message, but the gaps at slots 1, 3 and 4 are closed here
  // too.
  std::vector<std::string> inOrder = {"p1.example.com", "p2.example.com", "p3.example.com", "", "", "", "", "", "",
                                      ""};
  EXPECT_EQ(Hosts(e.get()), inOrder);
  EXPECT_STREQ(e->localTag, "ours");
  EXPECT_STREQ(e->remoteTag, "theirs");
  EXPECT_STREQ(e->localUri.user, "alice");
  EXPECT_STREQ(e->remoteUri.user, "bob");
  EXPECT_EQ(e->localCSeq, 0);
  EXPECT_EQ(e->remoteCSeq, 7);
  EXPECT_EQ(SIPAllocatedDialogs(), before + 2);
  // This takes the dialogs off the list but does not free them, since d and e still refer to them.
  // The allocation count returns to its old value only once both handles are cleared.
  SIPRemoveTransactionDialogs(caller);
  SIPRemoveTransactionDialogs(callee);
  EXPECT_FALSE(SIPIsDialogListed(d));
  EXPECT_FALSE(SIPIsDialogListed(e));
  d = SIPDialogHandle();
  e = SIPDialogHandle();
  EXPECT_EQ(SIPAllocatedDialogs(), before);
}

// The counts of records read at each "Delete" line of the log, that is while
// a record is being released.
struct CountsAtDelete {
  // Static, so that it can be passed as a plain callback; the object comes back through ctx. Other
  // log lines are skipped, which leaves one entry in each vector per released transaction.
  static void Sink(const char* line, void* ctx) {
    if (!strstr(line, "SIPTransaction::Delete - SIP: ")) return;
    auto* self = static_cast<CountsAtDelete*>(ctx);
    self->transactions.push_back(SIPAllocatedTransactions());
    self->dialogs.push_back(SIPAllocatedDialogs());
  }
  // The sink is set in the constructor body, after the members are initialized. By then the
  // vectors are ready, and the null initializer of previousContext can no longer overwrite the
  // value stored through the pointer.
  CountsAtDelete() { previous = SetLogSink(Sink, this, &previousContext); }
  // Runs before the vectors are destroyed, so no log line can reach them afterwards.
  ~CountsAtDelete() { SetLogSink(previous, previousContext); }
  std::vector<LONG> transactions, dialogs;
  LogSink previous;
  void* previousContext = nullptr;
};

// A record stays counted until the records it holds are gone too: whoever
// waits for the counts to fall (a test before it frees the voice host the
// calls used) must find nothing of them still running.
TEST_F(DialogsTest, RecordsStayCountedWhileWhatTheyHoldIsReleased) {
  Account a;
  const LONG transactions = SIPAllocatedTransactions();
  const LONG dialogs = SIPAllocatedDialogs();
  {
    SIPHandle inner = SIPNewTransactionBasedOn(a.root, SIPHandle(), SIPHandle());
    // outer is based on inner and keeps a reference to it. Once the local inner handle is cleared,
    // outer alone keeps that record alive.
    SIPHandle outer = SIPNewTransactionBasedOn(a.root, inner, SIPHandle());
    inner = SIPHandle();
    CountsAtDelete counts;
    outer = SIPHandle();  // outer goes, and with it inner
    // Two Delete lines are expected, and both must see two extra records. If outer left the count
    // before releasing inner, the second entry would be transactions + 1.
    EXPECT_EQ((std::vector<LONG>{transactions + 2, transactions + 2}), counts.transactions);
  }
  EXPECT_EQ(transactions, SIPAllocatedTransactions());
  {
    SIPHandle caller = Invite(a, true);
    SIPDialogHandle d = SIPCreateDialog(caller);
    ASSERT_TRUE(SIPDialogHandleValid(d));
    SIPRemoveTransactionDialogs(caller);
    SIPPopTransaction(caller);
    caller = SIPHandle();  // the dialog holds the last reference
    // Installed only now, so that the vectors hold nothing from the setup above.
    CountsAtDelete counts;
    d = SIPDialogHandle();
    // The single Delete line comes from the INVITE that the dialog held. The dialog is still
    // counted at that moment, hence dialogs + 1.
    EXPECT_EQ((std::vector<LONG>{dialogs + 1}), counts.dialogs);
  }
  EXPECT_EQ(dialogs, SIPAllocatedDialogs());
  EXPECT_EQ(transactions, SIPAllocatedTransactions());
}

TEST_F(DialogsTest, OneDialogFoundFromBothSides) {
  Account a;
  SIPHandle callee = Invite(a, false);
  SIPDialogHandle d = SIPCreateDialog(callee);
  // A request received in the dialog: its To tag is our local tag.
  SIPHandle bye = a.Transaction(7);
  // The Call-ID and the To tag differ from the dialog's only in case, so the lookup has to ignore
  // case in both.
  SIPCopy(bye->msg.callId, "CALL-1@EXAMPLE.COM");
  SIPCopy(bye->msg.to.tag, "OURS");
  SIPCopy(bye->msg.from.tag, "theirs");
  EXPECT_EQ(SIPFindDialog(bye).get(), d.get());
  // A request we send in the dialog: its From tag is our local tag.
  SIPHandle info = a.Transaction(20);
  SIPCopy(info->msg.callId, "Call-1@example.com");
  SIPCopy(info->msg.from.tag, "ours");
  SIPCopy(info->msg.to.tag, "theirs");
  EXPECT_EQ(SIPFindDialog(info).get(), d.get());
  // Tags crossed the wrong way round find nothing.
  SIPCopy(info->msg.from.tag, "theirs");
  // For a request we send, the local tag is looked for in From. With the two swapped, From holds
  // the remote tag, and the lookup must not fall back to trying the pair the other way round.
  SIPCopy(info->msg.to.tag, "ours");
  EXPECT_FALSE(SIPDialogHandleValid(SIPFindDialog(info)));
  SIPRemoveTransactionDialogs(callee);
}

TEST_F(DialogsTest, NoToTagNoDialog) {
  Account a;
  SIPHandle t = Invite(a, true);
  // Without a To tag there is no remote tag for the dialog, so creation returns an invalid handle
  // and the list keeps its length.
  t->msg.to.tag[0] = 0;
  int listed = SIPCountListedDialogs();
  EXPECT_FALSE(SIPDialogHandleValid(SIPCreateDialog(t)));
  EXPECT_EQ(SIPCountListedDialogs(), listed);
  // Removing by a transaction without To tag removes nothing, even a dialog it made.
  SIPCopy(t->msg.to.tag, "theirs");
  SIPDialogHandle d = SIPCreateDialog(t);
  t->msg.to.tag[0] = 0;
  SIPRemoveTransactionDialogs(t);
  EXPECT_TRUE(SIPIsDialogListed(d));
  // Removal by handle does not depend on the transaction's tags, so it works where the call above
  // found nothing to remove.
  SIPRemoveDialog(d);
  EXPECT_FALSE(SIPIsDialogListed(d));
}

TEST_F(DialogsTest, PendingRequestInTheDialog) {
  Account a;
  SIPHandle invite = Invite(a, true);
  SIPDialogHandle d = SIPCreateDialog(invite);
  ASSERT_TRUE(SIPSetTransactionState(invite, 1));
  // With the first INVITE in state 3, the re-INVITE below is the only request that can count as
  // pending.
  ASSERT_TRUE(SIPSetTransactionState(invite, 3));  // the first INVITE was answered
  SIPHandle reinvite = a.Transaction(4);
  SIPCopy(reinvite->msg.callId, "Call-1@example.com");
  SIPCopy(reinvite->msg.cseqMethod, "INVITE");
  SIPCopy(reinvite->msg.from.tag, "ours");
  SIPCopy(reinvite->msg.to.tag, "theirs");
  ASSERT_TRUE(SIPSetTransactionState(reinvite, 1));
  // The method is compared without regard to case. The last argument gives the direction to look
  // in: invite is one we sent, and so is the pending re-INVITE.
  EXPECT_TRUE(SIPDialogHasPendingRequest("invite", d, invite));
  EXPECT_FALSE(SIPDialogHasPendingRequest("BYE", d, invite));
  SIPHandle received = a.Transaction(3);
  EXPECT_FALSE(SIPDialogHasPendingRequest("INVITE", d, received)) << "other direction";
  ASSERT_TRUE(SIPSetTransactionState(reinvite, 3));
  EXPECT_FALSE(SIPDialogHasPendingRequest("INVITE", d, invite)) << "completed";
  SIPRemoveTransactionDialogs(invite);
}

TEST_F(DialogsTest, SubscriptionsLeaveAtOnceOrArmTheirExpiry) {
  // Declared before the other objects, so the virtual clock is in place before a timer is armed
  // and goes away last.
  plat::testing::VirtualClock clock;
  MainWindowThread main;
  Account a;
  SIPHandle t = a.Transaction(15);
  SIPCopy(t->msg.callId, "sub-1");
  SIPCopy(t->msg.from.tag, "ft");
  SIPCopy(t->msg.cseqMethod, "SUBSCRIBE");
  t->msg.cseq = 3;

  // A grant of 0 seconds still returns a valid handle, but the subscription is not on the list.
  SIPSubscriptionHandle zero = SIPSubscriptionCreate("SUBSCRIBE", 1, "presence", "", 0, t, SIPDialogHandle());
  ASSERT_TRUE(SIPSubscriptionHandleValid(zero));
  EXPECT_FALSE(SIPSubscriptionIsListed(zero));
  // State 4 is the ended state, the one expiry sets further down. A subscription created in it is
  // not listed and gets no timer, even with 60 seconds granted.
  SIPSubscriptionHandle ended = SIPSubscriptionCreate("SUBSCRIBE", 4, "presence", "", 60, t, SIPDialogHandle());
  EXPECT_FALSE(SIPSubscriptionIsListed(ended));
  EXPECT_EQ(ended->expiryTimer, 0u);

  // An expiry of -1 means no time limit: the subscription is listed without a timer and stays
  // until it is removed.
  SIPSubscriptionHandle forever = SIPSubscriptionCreate("SUBSCRIBE", 1, "presence", "7", -1, t, SIPDialogHandle());
  EXPECT_TRUE(SIPSubscriptionIsListed(forever));
  EXPECT_EQ(forever->expiryTimer, 0u);
  EXPECT_STREQ(forever->callId, "sub-1");
  EXPECT_STREQ(forever->fromTag, "ft");
  EXPECT_EQ(forever->cseq, 3);
  EXPECT_STREQ(forever->cseqMethod, "SUBSCRIBE");
  EXPECT_STREQ(forever->eventId, "7");
  EXPECT_EQ(forever->inDialog, 0);

  // A grant past the 32-bit millisecond range is cut, not wrapped (4294968 s
  // would give 704 ms); a negative one other than -1 arms nothing.
  SIPSubscriptionHandle longest =
      SIPSubscriptionCreate("SUBSCRIBE", 1, "presence", "", kSIPMaxExpiresSeconds + 1, t, SIPDialogHandle());
  ASSERT_NE(longest->expiryTimer, 0u);
  // The largest whole number of seconds whose milliseconds fit in 32 bits is 4294967, because the
  // limit is 4294967295 ms. One second more is cut to that value.
  EXPECT_EQ(QORTimerFromId(longest->expiryTimer)->interval, 4294967000u);
  SIPSubscriptionRemove(longest);
  SIPSubscriptionHandle negative = SIPSubscriptionCreate("SUBSCRIBE", 1, "presence", "", -7, t, SIPDialogHandle());
  EXPECT_EQ(negative->expiryTimer, 0u);
  SIPSubscriptionRemove(negative);

  SIPSubscriptionHandle thirty = SIPSubscriptionCreate("SUBSCRIBE", 1, "presence", "", 30, t, SIPDialogHandle());
  ASSERT_NE(thirty->expiryTimer, 0u);
  EXPECT_EQ(QORTimerFromId(thirty->expiryTimer)->interval, 30000u);
  // 2999 steps of 10 ms make 29990 ms, one step short of the 30000 ms interval. The step after the
  // loop reaches it exactly, so a timer that fires early or late by a step is noticed.
  for (int i = 0; i < 2999; ++i) {
    clock.Advance(10);
    main.Tick();
  }
  EXPECT_TRUE(SIPSubscriptionIsListed(thirty));
  clock.Advance(10);
  main.Tick();
  EXPECT_FALSE(SIPSubscriptionIsListed(thirty));
  // Expiry takes the subscription off the list, moves it to state 4 and clears the timer id. The
  // record itself can still be read because the test holds a handle.
  EXPECT_EQ(thirty->state, 4);
  EXPECT_EQ(thirty->expiryTimer, 0u);
  EXPECT_TRUE(SIPSubscriptionIsListed(forever));
  // No timer will end this one, so it has to be removed by hand before TearDown counts the
  // subscriptions.
  SIPSubscriptionRemove(forever);

  // A transaction that is not live cannot carry a new subscription: creation gives an invalid
  // handle. The flag is put back before TearDown pops the transactions.
  SIPCopy(t->live, "FALSE");
  EXPECT_FALSE(SIPSubscriptionHandleValid(SIPSubscriptionCreate("SUBSCRIBE", 1, "p", "", 5, t, SIPDialogHandle())));
  SIPCopy(t->live, "TRUE");
}

}  // namespace dialogs_test
