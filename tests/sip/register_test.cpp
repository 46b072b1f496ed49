// Registration pieces without peers: the expiry scan, the STUN messages and
// server texts, the SRV server list and the start-up refusals.
#include <gtest/gtest.h>
#include <plat/windns.h>
#include <plat/winsock.h>

#include <cstring>
#include <string>
#include <vector>

#include "sip/sip_register.h"
#include "sip/sip_start.h"
#include "sip/sip_stun.h"
#include "sip_test_util.h"

namespace {

// Checks the parts of registration that work on values alone, using inputs built in memory: answer
// texts for the expiry scan, byte vectors for the STUN parser and chained DNS records for the
// server list. Answer puts the headers under test into an otherwise fixed 200 response, so the
// cases differ only in those lines. Most tests need no set-up beyond an account; the binding test
// opens Winsock itself because it sends real requests to loopback. The listener tests use accounts
// that are refused before a thread is started.
std::string Answer(const std::string& headers) {
  return Crlf("SIP/2.0 200 OK\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK1\nCall-ID: c1\n" + headers +
              "Content-Length: 0\n\n");
}

// Each case gives the headers of an answer and the lifetime expected from it, with -1 when nothing
// in the answer supplies one. Where several entries are present and none belongs to the account,
// the Expires header decides: the entries of bob and carol with 10 and 15 are passed over and 90
// is taken.
TEST(RegistrationExpiry, FindsTheAccountsOwnEntry) {
  SIPHandle a = MakeAccount("alice", "example.com");
  // Matches x-KZih=1a2b3c in the table, written in hex without a prefix. That entry wins with 20
  // even though the entry before it, with 10, has the account's user, address and port.
  a->instanceId = 0x1a2b3c;
  SIPCopy(a->transport.listenerAddress, "127.0.0.1");
  a->transport.listenerPort = 5062;
  struct Case {
    const char* headers;
    int expected;
  } cases[] = {
      {"Contact: <sip:alice@127.0.0.1:5062>;expires=120\n", 120},
      // One entry without the parameter: the Expires header, else nothing.
      {"Contact: <sip:alice@127.0.0.1:5062>\nExpires: 300\n", 300},
      {"Contact: <sip:alice@127.0.0.1:5062>\n", -1},
      {"", -1},
      {"Expires: 45\n", 45},
      // Several entries: the instance parameter first ...
      {"Contact: <sip:alice@127.0.0.1:5062>;expires=10\nContact: <sip:alice@h;x-KZih=1a2b3c>;expires=20\n", 20},
      // ... else user, listener address and port; ":50620" is not ":5062".
      {"Contact: <sip:alice@127.0.0.1:50620>;expires=10, <sip:alice@127.0.0.1:5062>;expires=30\n", 30},
      {"Contact: <sip:bob@10.0.0.1>;expires=10, <sip:carol@10.0.0.2>;expires=15\nExpires: 90\n", 90},
      // Names and parameters without regard to case; the compact form.
      {"contact: <sip:alice@127.0.0.1:5062>;EXPIRES=61\n", 61},
      {"CONTACT : <sip:alice@127.0.0.1:5062>;Expires=62\n", 62},
      {"m: <sip:alice@127.0.0.1:5062>;expires=63\n", 63},
      {"m: <sip:x@y>;expires=1, <sip:ALICE@127.0.0.1:5062>;expires=64\n", 64},
      {"Contact: <sip:alice@127.0.0.1:5062>\nexpires: 65\n", 65},
      // A quoted comma does not split entries.
      {"Contact: \"A, B\" <sip:alice@127.0.0.1:5062>;expires=66\n", 66},
      // "x-expires=" is another parameter.
      {"Contact: <sip:alice@127.0.0.1:5062>;x-expires=5\n", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, SIPGetRegistrationExpiry(a, Answer(c.headers).c_str())) << c.headers;
  // The Via received address of the answer names the entry too.
  SIPHandle b = MakeAccount("alice", "example.com");
  // No listener address is set for this account, so only the received address can pick the entry.
  // Both entries have the right user and port; the second also has the address and gives 33.
  b->transport.listenerPort = 5070;
  SIPCopy(b->msg.via[0].received, "198.51.100.2");
  EXPECT_EQ(33, SIPGetRegistrationExpiry(
                    b, Answer("Contact: <sip:alice@10.0.0.1:5070>;expires=11, <sip:alice@198.51.100.2:5070>;expires=33\n")
                           .c_str()));
}

// The margin is a tenth in whole seconds but at least one: 3600 loses 360, 20 loses 2, 15 loses 1
// and 4 loses 1. A lifetime of 1 leaves nothing, so the refresh is due at once.
TEST(Reregistration, LifetimeLessATenthAtLeastOneSecond) {
  EXPECT_EQ(3240000u, SIPReRegisterAfterMs(3600));
  EXPECT_EQ(14000u, SIPReRegisterAfterMs(15));
  EXPECT_EQ(18000u, SIPReRegisterAfterMs(20));
  EXPECT_EQ(3000u, SIPReRegisterAfterMs(4));
  EXPECT_EQ(0u, SIPReRegisterAfterMs(1));
  // Lifetime 0 gives the value that Windows waits treat as infinite. The long lifetime below would
  // need 4,500,000,000 ms, more than 32 bits can hold, and is capped one lower so that it remains
  // a finite wait.
  EXPECT_EQ(0xFFFFFFFFu, SIPReRegisterAfterMs(0));
  // A registrar's lifetime of 5,000,000 s does not wrap into a short wait.
  EXPECT_EQ(0xFFFFFFFEu, SIPReRegisterAfterMs(5000000));
}

// With neither received nor rport present, address and port come from splitting the sent-by text.
// Once the server has filled them in, they take precedence over it.
TEST(RegistrationVia, ReceivedAndRport) {
  SIPHandle t = MakeAccount();
  SIPCopy(t->msg.via[0].sentBy, "10.0.0.5:5080");
  std::string address;
  int port = 0;
  EXPECT_TRUE(SIPGetViaReceivedAddress(t, &address, &port));
  EXPECT_EQ("10.0.0.5", address);
  EXPECT_EQ(5080, port);
  SIPCopy(t->msg.via[0].received, "198.51.100.9");
  t->msg.via[0].rport = 40000;
  EXPECT_TRUE(SIPGetViaReceivedAddress(t, &address, &port));
  EXPECT_EQ("198.51.100.9", address);
  EXPECT_EQ(40000, port);
}

// The encoder returns the length it wrote, and the roomy buffer is cut down to that, so the size
// checks in the tests see the real message length.
std::vector<uint8_t> Encoded(const STUNMessage& m) {
  std::vector<uint8_t> b(2048);
  b.resize(STUNEncodeMessage(m, b.data(), b.size()));
  return b;
}

// The 28 bytes are a 20-byte header and one change-request attribute of 4 header and 4 value
// bytes. The length field counts only what follows the header, hence 8.
TEST(StunMessages, RequestsAreTheTwentyEightByteForm) {
  struct Case {
    bool port, ip;
    uint8_t test, flags;
  } cases[] = {{false, false, 1, 0}, {false, true, 2, 4}, {true, false, 3, 2}, {false, false, 11, 0}};
  for (const Case& c : cases) {
    STUNMessage m;
    STUNBuildRequest(&m, c.port, c.ip, c.test);
    std::vector<uint8_t> b = Encoded(m);
    ASSERT_EQ(28u, b.size());
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 0, 8}), std::vector<uint8_t>(b.begin(), b.begin() + 4));
    // The first byte of the transaction id carries the test number, so an answer can be matched to
    // the test that asked.
    EXPECT_EQ(c.test, b[4]);
    // Asking for another port sets 2 and for another address sets 4, in the last byte of the
    // attribute value.
    EXPECT_EQ((std::vector<uint8_t>{0, 3, 0, 4, 0, 0, 0, c.flags}), std::vector<uint8_t>(b.begin() + 20, b.end()));
  }
  STUNMessage a, b;
  STUNBuildRequest(&a, false, false, 1);
  STUNBuildRequest(&b, false, false, 1);
  // The comparison starts at the second id byte because the first is the test number, which is 1
  // in both requests.
  EXPECT_NE(0, memcmp(a.id + 1, b.id + 1, 15)) << "transaction ids repeat";
}

TEST(StunMessages, EncodeAndParseEveryAttribute) {
  STUNMessage m;
  m.type = kSTUNBindingResponse;
  for (int i = 0; i < 16; ++i) m.id[i] = static_cast<uint8_t>(i * 7);
  // These flags decide which attributes exist. The values assigned below mean nothing without
  // them.
  m.hasMapped = m.hasChanged = m.hasSource = m.hasXorMapped = m.hasUsername = m.hasServerName = true;
  // Addresses are held as numbers with the first octet highest, so 0xC0000201 is 192.0.2.1.
  m.mapped = {0xC0000201, 5060};
  m.changed = {0x7F000002, 3479};
  m.source = {0x7F000001, 3478};
  m.xorMapped = {0x01020304, 99};
  // The length is a multiple of 4, as the parser refuses a user name of any other length in the
  // next test.
  m.username.length = 8;
  memcpy(m.username.value, "user1234", 8);
  m.serverName.length = 4;
  memcpy(m.serverName.value, "test", 4);
  std::vector<uint8_t> b = Encoded(m);
  STUNMessage back;
  ASSERT_TRUE(STUNParseMessage(b.data(), b.size(), &back));
  EXPECT_EQ(kSTUNBindingResponse, back.type);
  EXPECT_EQ(0, memcmp(m.id, back.id, 16));
  EXPECT_EQ(0xC0000201u, back.mapped.address);
  EXPECT_EQ(5060, back.mapped.port);
  EXPECT_EQ(0x7F000002u, back.changed.address);
  EXPECT_EQ(3479, back.changed.port);
  EXPECT_TRUE(back.hasSource && back.hasXorMapped && back.hasUsername && back.hasServerName);
  // The text was copied in without a terminator, so a string comparison also shows that the parsed
  // value ends in a zero byte.
  EXPECT_STREQ("user1234", back.username.value);
}

TEST(StunMessages, ParserRefusals) {
  STUNMessage ok;
  ok.type = kSTUNBindingResponse;
  ok.hasMapped = true;
  ok.mapped = {0x7F000001, 4000};
  std::vector<uint8_t> good = Encoded(ok);
  STUNMessage m;
  // The unchanged message must pass first, or the refusals below could have a cause other than the
  // one each case names.
  ASSERT_TRUE(STUNParseMessage(good.data(), good.size(), &m));
  // Keeps the valid 20-byte header, replaces the attributes and writes their total size into the
  // length field, high byte first. The message length is therefore right, and only the attribute
  // itself can cause a refusal.
  auto with = [&](std::vector<uint8_t> attr) {
    std::vector<uint8_t> b(good.begin(), good.begin() + 20);
    b.insert(b.end(), attr.begin(), attr.end());
    b[2] = static_cast<uint8_t>(attr.size() >> 8);
    b[3] = static_cast<uint8_t>(attr.size());
    return b;
  };
  // Unknown types below 0x8000 are mandatory and refuse the message, while 0x8030 is skipped. An
  // attribute that claims 12 bytes with only 4 present does not cause a refusal. The length
  // mismatch case drops the last byte, so the header still announces 12 attribute bytes where 11
  // follow.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 19), false},
      {"length mismatch", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"address of length 4", with({0, 1, 0, 4, 0, 1, 0, 5}), false},
      {"IPv6 family", with({0, 1, 0, 8, 0, 2, 0, 5, 1, 2, 3, 4}), false},
      {"unknown mandatory type", with({0, 0x30, 0, 0}), false},
      {"unknown optional type", with({0x80, 0x30, 0, 2, 'x', 'y'}), true},
      {"user name of 3 bytes", with({0, 6, 0, 3, 'a', 'b', 'c', 0}), false},
      {"integrity of 19 bytes", with({0, 8, 0, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"change request of 8 bytes", with({0, 3, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"attribute past the end", with({0, 1, 0, 12, 0, 1, 0, 5}), true},
      {"RFC 5389 XOR-MAPPED-ADDRESS", with({0, 0x20, 0, 8, 0, 1, 0, 5, 1, 2, 3, 4}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.accepted, STUNParseMessage(c.bytes.data(), c.bytes.size(), &m)) << c.what;
}

TEST(StunBindingTests, AClosedServerPortEndsAsBlocked) {
  // Every request draws an ICMP port-unreachable, which makes the socket
  // readable with an error: the passes still run out (about one second).
  WSADATA d;
  // No fixture starts Winsock for this test, so it does so itself and pairs the call with the
  // cleanup at the end.
  ws::WSAStartup(0x0202, &d);
  std::string mapped;
  // Depends on nothing listening on this UDP port of the machine.
  EXPECT_EQ(kSTUNBlocked, STUNDetectNatType("127.0.0.1:1999", &mapped));
  EXPECT_EQ("", mapped) << "no answer, no mapped address";
  ws::WSACleanup();
}

// A text without a port gets 3478, the standard STUN port. Ports 80 and 65535 are refused even
// though both are valid numbers.
TEST(StunServerText, PortsAndAddresses) {
  uint32_t address = 0;
  uint16_t port = 0;
  EXPECT_TRUE(STUNParseServer("127.0.0.2", &address, &port));
  EXPECT_EQ(0x7F000002u, address);
  EXPECT_EQ(3478, port);
  EXPECT_TRUE(STUNParseServer("127.0.0.1:5000", &address, &port));
  EXPECT_EQ(5000, port);
  EXPECT_FALSE(STUNParseServer("127.0.0.1:80", &address, &port));
  EXPECT_FALSE(STUNParseServer("127.0.0.1:65535", &address, &port));
  // A name that does not resolve (the tests refuse outside names) gives 127.0.0.1.
  EXPECT_FALSE(STUNParseServer("stun.invalid", &address, &port));
  // The address is written although the call failed, so only the return value tells this fallback
  // from a server that was really named.
  EXPECT_EQ(0x7F000001u, address);
}

// The record points at the caller's text and does not copy it, so the text must live as long as
// the record is used. The cast is needed because the field is not const.
DNS_RECORD Srv(const char* target, WORD priority, WORD weight, WORD port) {
  DNS_RECORD r{};
  r.wType = DNS_TYPE_SRV;
  r.Data.SRV.pNameTarget = const_cast<char*>(target);
  r.Data.SRV.wPriority = priority;
  r.Data.SRV.wWeight = weight;
  r.Data.SRV.wPort = port;
  return r;
}

// Priority 0 comes first and 9 last. Within priority 1 the order is a, B, c by text, and the
// weights 50, 10 and 90 have no influence. b.EXAMPLE repeats B.example apart from case, so it is
// dropped and the first spelling stays.
TEST(ServerList, PriorityThenTargetTextWithoutRegardToCase) {
  std::vector<DNS_RECORD> r = {Srv("c.example", 1, 90, 5060), Srv("B.example", 1, 10, 5060),
                               Srv("a.example", 1, 50, 5061), Srv("z.example", 0, 0, 5060),
                               Srv("b.EXAMPLE", 1, 20, 5060),  // the same text once
                               Srv("low.example", 9, 0, 5060)};
  // An address record at the end of the chain, which the list must leave out.
  DNS_RECORD a{};
  a.wType = DNS_TYPE_A;
  r.push_back(a);
  // Linked only after the last push_back, since a growing vector moves its records and would leave
  // the pointers dangling. The last record keeps the null link from its initialization.
  for (size_t i = 0; i + 1 < r.size(); ++i) r[i].pNext = &r[i + 1];
  char servers[16][130] = {};
  int n = SIPServerListFromSRV(&r[0], servers, 16);
  std::vector<std::string> got(servers, servers + n);
  EXPECT_EQ((std::vector<std::string>{"z.example:5060", "a.example:5061", "B.example:5060", "c.example:5060",
                                      "low.example:5060"}),
            got);
  // At most the capacity.
  std::vector<std::string> names;
  std::vector<DNS_RECORD> many;
  for (int i = 0; i < 20; ++i) names.push_back("h" + std::to_string(100 + i));
  // A second loop, because the records point into these strings and adding more names could move
  // them.
  for (int i = 0; i < 20; ++i) many.push_back(Srv(names[static_cast<size_t>(i)].c_str(), 1, 0, 5060));
  for (size_t i = 0; i + 1 < many.size(); ++i) many[i].pNext = &many[i + 1];
  // The names run from h100 to h119 and sort in that order, so the 16 kept end with h115.
  EXPECT_EQ(16, SIPServerListFromSRV(&many[0], servers, 16));
  EXPECT_STREQ("h115:5060", servers[15]);
}

// A port in the domain text is cut off before the query name is built, and the flag selects TCP.
TEST(ServerList, QueryNames) {
  EXPECT_EQ("_sip._udp.example.com", SIPSRVQueryName("example.com", false));
  EXPECT_EQ("_sip._tcp.example.com", SIPSRVQueryName("example.com:5070", true));
}

// Transport 3 is refused with 501 before any thread or listener key exists, so there is nothing to
// clean up afterwards.
TEST(StartListener, TlsIsRefusedWithoutAThread) {
  SIPHandle a = MakeAccount("alice", "example.com", "Alice", 3);
  EXPECT_EQ(501, SIPStartListener(a));
  EXPECT_EQ(nullptr, a->transport.listenerThread.load());
  EXPECT_EQ(0, SIPListenerKeyCount());
}

// Setting the flag by hand stands in for a finished registration; a second start is turned away
// with 105 and creates no thread.
TEST(StartListener, RegisteredAccountGives105) {
  SIPHandle a = MakeAccount();
  a->transport.Registered = 1;
  EXPECT_EQ(105, SIPStartListener(a));
  EXPECT_EQ(nullptr, a->transport.listenerThread.load());
}

}  // namespace
