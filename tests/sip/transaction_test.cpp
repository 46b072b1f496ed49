/*
 * Exercises the SIP transaction record from creation to release: its defaults and random
 * identifiers, the pushed and kept lists, the walk up the based-on chain, and the memory given
 * back when the last call goes. Tests make records with the creation functions, write their fields
 * directly and read the effect back through the query functions. The lists, the allocation counter
 * and the hook table outlive a single test, so counts are compared with a base taken first, and
 * what a test pushed or replaced is undone. The memory test at the end goes further and needs an
 * empty pushed list to start from.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include <plat/heap.h>

#include "sip_test_util.h"

namespace {

// The length is compared first, so the loop stays inside the text and a longer or shorter
// identifier fails. Upper-case digits fail too: "ab12" with n = 4 passes, "AB12" does not.
bool IsLowerHex(const char* s, size_t n) {
  if (strlen(s) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

TEST(SipTransaction, NewRecordDefaults) {
  SIPHandle account = MakeAccount();
  SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
  EXPECT_STREQ(t->tag, "+QORSIP");
  EXPECT_STREQ(t->live, "TRUE");
  // The account was created first, so its serial has to be the smaller one.
  EXPECT_GT(t->serial, account->serial);
  EXPECT_EQ(t->typeCode, -1);
  EXPECT_EQ(t->messageKind, -1);
  EXPECT_EQ(SIPGetTransactionDirection(t), -1);
  EXPECT_EQ(t->basedOn, account);
  // Just the low 16 bits are tied together: a serial of 0x12345 needs an instanceId ending in
  // 0x2345, whatever its upper bits are.
  EXPECT_EQ(t->instanceId & 0xFFFF, t->serial & 0xFFFF);
  EXPECT_STREQ(t->msg.userAgent, "QORHS 3.7");
  EXPECT_EQ(t->settings.ProxyRemotePort, 5060);
  EXPECT_EQ(t->settings.RegisterExpiration, 3600);
  EXPECT_EQ(t->settings.MaxForwards, 70);
  // From made from the root account, with a fresh tag.
  EXPECT_STREQ(t->msg.from.uri.user, "alice");
  EXPECT_STREQ(t->msg.from.uri.host, "example.com");
  EXPECT_STREQ(t->msg.from.uri.displayName, "Alice");
  EXPECT_TRUE(IsLowerHex(t->msg.from.tag, 16));
  EXPECT_TRUE(IsLowerHex(t->msg.callId, 32));
  // Stops the test on a wrong prefix, because the next line reads from the eighth character on,
  // which a shorter branch would not have.
  ASSERT_EQ(strncmp(t->msg.via[0].branch, "z9hG4bK", 7), 0);
  EXPECT_TRUE(IsLowerHex(t->msg.via[0].branch + 7, 32));
}

TEST(SipTransaction, RandomPartsDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Sixteen characters and the terminator, the tag length the defaults test expects.
    char tag[17];
    ASSERT_TRUE(SIPMakeCallIdOrTag(tag, sizeof tag));
    // insert reports false in second when the tag is already in the set, so one repeat among the
    // 200 fails.
    EXPECT_TRUE(seen.insert(tag).second);
  }
}

// The inner block exists for its end: both handles go out of scope there, and the last check then
// sees the count back at its start. A bare record also differs in starting with type 0, which
// reads as direction 1, where a full one starts at -1 and has no direction yet.
TEST(SipTransaction, AllocatedCounterIgnoresBareRecords) {
  LONG before = SIPAllocatedTransactions();
  {
    SIPHandle bare = SIPNewTransaction(SIPHandle());
    EXPECT_EQ(bare->bare, 1);
    EXPECT_EQ(bare->typeCode, 0);
    EXPECT_EQ(SIPGetTransactionDirection(bare), 1);
    EXPECT_EQ(SIPAllocatedTransactions(), before);
    SIPHandle full = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
    EXPECT_EQ(SIPAllocatedTransactions(), before + 1);
  }
  EXPECT_EQ(SIPAllocatedTransactions(), before);
}

TEST(SipTransaction, TypeCodesAndMethods) {
  // In these rows an even code gives direction 1 and an odd one 0, so 4 (INVITE) is 1 and 5
  // (CANCEL) is 0. Text and method id are separate: 24 has no text but still has id 11, while 25
  // and 0 have neither.
  const struct {
    int code;
    const char* text;
    int id;
    int dir;
  } cases[] = {{1, "REGISTER", 1, 0}, {4, "INVITE", 2, 1},   {5, "CANCEL", 5, 0},   {8, "BYE", 4, 1},
               {9, "MESSAGE", 12, 0}, {12, "NOTIFY", 6, 1},  {13, "OPTIONS", 7, 0}, {16, "SUBSCRIBE", 9, 1},
               {17, "REFER", 10, 0},  {20, "INFO", 8, 1},    {21, "ACK", 3, 0},     {24, "", 11, 1},
               {25, "", 0, 0},        {0, "", 0, 1}};
  for (const auto& c : cases) {
    SIPHandle t = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
    t->typeCode = c.code;
    EXPECT_STREQ(SIPMethodTextForType(c.code), c.text) << c.code;
    EXPECT_EQ(SIPGetTransactionMethodId(t), c.id) << c.code;
    EXPECT_EQ(SIPGetTransactionDirection(t), c.dir) << c.code;
  }
  SIPHandle t = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  // With typeCode still at -1 the direction comes from messageKind, and the parity is the other
  // way round: 3 gives 1 and 2 gives 0.
  t->messageKind = 3;
  EXPECT_EQ(SIPGetTransactionDirection(t), 1);
  t->messageKind = 2;
  EXPECT_EQ(SIPGetTransactionDirection(t), 0);
  EXPECT_STREQ(SIPGetTransportName(2), "TCP");
  EXPECT_STREQ(SIPGetTransportName(3), "TLS");
  EXPECT_STREQ(SIPGetTransportName(9), "UDP");
}

TEST(SipTransaction, PushPopKeepsListUnique) {
  int killed = 0;
  // The hook below captures nothing, so it reaches the local count through this static pointer,
  // which is set again on each run because killed lives on the stack.
  static int* counter;
  counter = &killed;
  // The agent's own hook comes back at the end: later tests rely on pops
  // destroying timers.
  struct Restore {
    // Saved when restore is constructed, so this has to stand before the hook is replaced. The
    // record t is declared later and so goes first, while the counting hook is still in place.
    decltype(SIPGetHooks().destroyTimers) saved = SIPGetHooks().destroyTimers;
    ~Restore() { SIPGetHooks().destroyTimers = saved; }
  } restore;
  SIPGetHooks().destroyTimers = [](const SIPHandle&) { ++*counter; };
  int base = SIPCountPushedTransactions();
  SIPHandle t = SIPNewTransactionBasedOn(MakeAccount(), SIPHandle(), SIPHandle());
  SIPPushTransaction(t, SIPHandle(), SIPHandle(), 4);
  EXPECT_TRUE(SIPIsTransactionPushed(t));
  EXPECT_STREQ(t->msg.method, "INVITE");
  EXPECT_FALSE(t->companion);  // local: no companion
  t->authAttempts = 2;
  t->LastError = 7;
  // Typing a pushed transaction again pops it first and keeps attempts and error.
  SIPPushTransaction(t, SIPHandle(), SIPHandle(), 4);
  EXPECT_EQ(killed, 1);
  // The second push leaves one entry, not two, and the single timer kill above belongs to the pop
  // inside it.
  EXPECT_EQ(SIPCountPushedTransactions(), base + 1);
  EXPECT_EQ(t->authAttempts, 2);
  EXPECT_EQ(t->LastError, 7);
  EXPECT_TRUE(SIPPopTransaction(t));
  EXPECT_FALSE(SIPPopTransaction(t));
  EXPECT_EQ(SIPCountPushedTransactions(), base);
  // Typing one that is not pushed clears them.
  SIPSetTransactionType(t, 4);
  EXPECT_EQ(t->authAttempts, 0);
  EXPECT_EQ(t->LastError, 0);
}

TEST(SipTransaction, ReceivedRequestGetsCompanion) {
  SIPHandle account = MakeAccount();
  SIPHandle t = SIPNewTransactionBasedOn(account, SIPHandle(), SIPHandle());
  std::string m = "INVITE sip:alice@example.com SIP/2.0\r\nCall-ID: abc\r\nCSeq: 5 INVITE\r\n\r\n";
  ASSERT_TRUE(SIPCreateParsed(m, "", t, SIPHandle()));
  // Type 3 marks the INVITE as received, unlike type 4 in the test above, so the push makes a
  // companion. It takes Call-ID and CSeq from the parsed message, which therefore has to be filled
  // in before the push.
  SIPPushTransaction(t, SIPHandle(), SIPHandle(), 3);
  ASSERT_TRUE(t->companion);
  EXPECT_EQ(t->companion->bare, 1);
  EXPECT_EQ(t->companion->basedOn, account);
  EXPECT_STREQ(t->companion->msg.callId, "abc");
  EXPECT_EQ(t->companion->msg.cseq, 5);
  // Leaves the pushed list as it was; the memory test at the end asserts that it is empty.
  SIPPopTransaction(t);
}

TEST(SipTransaction, KeptList) {
  SIPHandle t = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  int base = SIPCountKeptTransactions();
  SIPKeepTransaction(t);
  // Keeping is not counted: the second call adds no entry, and one unkeep below is enough to
  // remove the record.
  SIPKeepTransaction(t);
  EXPECT_EQ(SIPCountKeptTransactions(), base + 1);
  EXPECT_EQ(SIPFindKeptTransaction(t), t);
  SIPUnkeepTransaction(t);
  EXPECT_FALSE(SIPFindKeptTransaction(t));
}

TEST(SipTransaction, RootWalkSkipsDestroyedRecords) {
  SIPHandle root = MakeAccount();
  SIPHandle mid = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
  SIPHandle leaf = SIPNewTransactionBasedOn(mid, SIPHandle(), SIPHandle());
  // Addresses are compared, so the walk must hand out the root's own settings and not a copy of
  // them.
  EXPECT_EQ(SIPGetRootSettings(leaf.get()), &root->settings);
  EXPECT_EQ(SIPGetRootTransport(leaf.get()), &root->transport);
  SIPCopy(root->live, "FALSE");
  EXPECT_FALSE(SIPIsTransactionLive(root));
  // With the root marked as destroyed the walk from leaf ends one step lower, at mid.
  EXPECT_EQ(SIPGetRootSettings(leaf.get()), &mid->settings);
  SIPCopy(mid->live, "FALSE");
  EXPECT_EQ(SIPGetRootSettings(leaf.get()), &mid->settings);  // the based-on record itself is readable
  SIPCopy(root->live, "TRUE");
  SIPCopy(mid->live, "TRUE");
  // Set on the root alone: the leaf is reliable because its transport is looked up through the
  // chain.
  root->transport.kind = 2;
  EXPECT_TRUE(SIPIsReliableTransport(leaf.get()));
  EXPECT_FALSE(SIPIsHeldAboveTransaction(leaf.get()));
  root->remoteHold = 1;
  EXPECT_TRUE(SIPIsHeldAboveTransaction(leaf.get()));
  // The record asked about does not count as above itself, so the root's own hold is not seen
  // here. The flag of SIPIsTransactionHeld makes the difference below: true includes the chain,
  // false looks at the record's own flags.
  EXPECT_FALSE(SIPIsHeldAboveTransaction(root.get()));
  EXPECT_TRUE(SIPIsTransactionHeld(leaf, true));
  EXPECT_FALSE(SIPIsTransactionHeld(leaf, false)) << "the leaf's own flags are clear";
  EXPECT_TRUE(SIPIsTransactionHeld(root, false));
  root->remoteHold = 0;
  leaf->localHold = 1;
  EXPECT_TRUE(SIPIsTransactionHeld(leaf, false));
  EXPECT_FALSE(SIPIsTransactionHeld(SIPHandle(), true));
}

TEST(SipTransaction, FreedRecordIsNotLive) {
  SIPTransaction* raw;
  {
    SIPHandle t = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
    raw = t.get();
    EXPECT_TRUE(SIPIsLiveTransactionPointer(raw));
    SIPCopy(t->live, "true");
    EXPECT_FALSE(SIPIsLiveTransactionPointer(raw));
    // Put back so that the false answer after the block comes from the release and not from the
    // mark. The mark is compared with its case, as the "true" above shows.
    SIPCopy(t->live, "TRUE");
  }
  EXPECT_FALSE(SIPIsLiveTransactionPointer(raw));
  EXPECT_FALSE(SIPIsLiveTransactionPointer(nullptr));
}

long TransactionTestResidentBytes() {
  long size = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    // The first two numbers are the total and the resident size in pages, hence the page size
    // below. If the file can't be opened or read the result is 0.
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Small blocks freed between blocks still in use stay in the allocator's
// pools; when the last call's record goes, they go back to the system.
TEST(SipTransaction, TheCallsEndingReturnWhatTheyFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  // A call left pushed by an earlier test would keep this one from being the last, and nothing
  // would be returned at its end.
  ASSERT_EQ(SIPCountPushedTransactions(), 0);
  HANDLE heap = GetProcessHeap();
  SIPHandle call = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  SIPPushTransaction(call, SIPHandle(), SIPHandle(), 4);
  // 40 MB in blocks under the size mapped on its own; every other one is
  // freed, so that no two free blocks join and none is at the top.
  constexpr size_t kBlock = 60 * 1024;
  std::vector<void*> blocks;
  for (int i = 0; i < 680; ++i) {
    blocks.push_back(HeapAlloc(heap, 0, kBlock));
    ASSERT_NE(blocks.back(), nullptr);
    // Writing to the blocks makes their pages resident; untouched memory might not show in the
    // first reading.
    std::memset(blocks.back(), 1, kBlock);
  }
  const long full = TransactionTestResidentBytes();
  // Frees the 340 blocks with even indexes, about 20 MB, and leaves block 679 in use at the end.
  for (size_t i = 0; i < blocks.size(); i += 2) HeapFree(heap, 0, blocks[i]);
  // Another record ending while the call is up leaves the pools as they are.
  SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  const long returnedDuringCall = full - TransactionTestResidentBytes();
  ASSERT_TRUE(SIPPopTransaction(call));
  call = SIPHandle();
  // Read before the other blocks are freed, so the drop comes from the gaps between blocks in use.
  // Of the roughly 20 MB in those gaps, more than 16 must be gone now and less than 4 while the
  // call was up.
  const long returnedAfterCalls = full - TransactionTestResidentBytes();
  for (size_t i = 1; i < blocks.size(); i += 2) HeapFree(heap, 0, blocks[i]);
  EXPECT_LT(returnedDuringCall, 4L << 20);
  EXPECT_GT(returnedAfterCalls, 16L << 20);
}

}  // namespace
