// DNS answers into DNS_RECORD lists, and the guard of DnsQuery_A.
#include <gtest/gtest.h>
#include <plat/env.h>
#include <plat/windns.h>
#include <plat/winsock.h>

#include <string>
#include <vector>

namespace {

// Builds DNS responses byte by byte and checks how plat::net::DnsParseAnswer turns them into a
// DNS_RECORD list or a status code. Name and Put16 supply the wire encoding, SrvAnswer makes one
// answer from them, and Message puts the header and a fixed question in front of the answers. The
// compression pointers are fixed offsets into that layout, so changing the question or the header
// moves what they refer to. A last test calls DnsQuery_A with different QORHS_DNS_SERVER values.
std::vector<uint8_t> Name(const std::string& n) {
  std::vector<uint8_t> out;
  size_t from = 0;
  while (from <= n.size()) {
    size_t dot = n.find('.', from);
    if (dot == std::string::npos) dot = n.size();
    out.push_back(static_cast<uint8_t>(dot - from));
    out.insert(out.end(), n.begin() + static_cast<long>(from), n.begin() + static_cast<long>(dot));
    from = dot + 1;
  }
  out.push_back(0);
  return out;
}

// Network byte order, high byte first: 5060 (0x13C4) becomes 0x13, 0xC4. Bits above the low 16 are
// dropped.
void Put16(std::vector<uint8_t>& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// A response with the question "_sip._udp.example.test" SRV and the given answers.
std::vector<uint8_t> Message(unsigned rcode, const std::vector<std::vector<uint8_t>>& answers) {
  std::vector<uint8_t> m;
  Put16(m, 0x1234);
  // The response code takes the low four bits of the flags word, so rcode 3 gives 0x8183.
  Put16(m, 0x8180 | rcode);
  Put16(m, 1);
  Put16(m, static_cast<unsigned>(answers.size()));
  Put16(m, 0);
  Put16(m, 0);
  std::vector<uint8_t> q = Name("_sip._udp.example.test");
  m.insert(m.end(), q.begin(), q.end());
  Put16(m, 33);
  Put16(m, 1);
  for (const auto& a : answers) m.insert(m.end(), a.begin(), a.end());
  return m;
}

std::vector<uint8_t> SrvAnswer(unsigned prio, unsigned weight, unsigned port, std::vector<uint8_t> target) {
  // A compression pointer to offset 12, just past the six 16-bit header fields, where Message puts
  // the question name.
  std::vector<uint8_t> a = {0xC0, 0x0C};
  Put16(a, 33);
  Put16(a, 1);
  a.insert(a.end(), {0, 0, 0, 60});
  // The data length covers priority, weight and port, two bytes each, plus the encoded target: a
  // 4-byte target gives 10.
  Put16(a, static_cast<unsigned>(6 + target.size()));
  Put16(a, prio);
  Put16(a, weight);
  Put16(a, port);
  a.insert(a.end(), target.begin(), target.end());
  return a;
}

TEST(DnsAnswers, SrvRecordsWithCompressedTargets) {
  // "c" followed by a pointer to "example.test" inside the question.
  std::vector<uint8_t> pointer = {1, 'c', 0xC0, 22};
  std::vector<uint8_t> m =
      Message(0, {SrvAnswer(10, 5, 5060, Name("b.example.test")), SrvAnswer(5, 1, 5061, pointer)});
  PDNS_RECORD list = nullptr;
  ASSERT_EQ(0, plat::net::DnsParseAnswer(m.data(), m.size(), DNS_TYPE_SRV, &list));
  ASSERT_NE(nullptr, list);
  // The priority 10 answer stays ahead of the priority 5 one: the list follows message order.
  EXPECT_STREQ("b.example.test", list->Data.SRV.pNameTarget);
  EXPECT_EQ(10, list->Data.SRV.wPriority);
  EXPECT_EQ(5, list->Data.SRV.wWeight);
  EXPECT_EQ(5060, list->Data.SRV.wPort);
  EXPECT_STREQ("_sip._udp.example.test", list->pName);
  ASSERT_NE(nullptr, list->pNext);
  EXPECT_STREQ("c.example.test", list->pNext->Data.SRV.pNameTarget);
  EXPECT_EQ(nullptr, list->pNext->pNext);
  DnsRecordListFree(list, DnsFreeRecordList);
}

TEST(DnsAnswers, StatusCodes) {
  PDNS_RECORD list = nullptr;
  std::vector<uint8_t> nx = Message(3, {});
  EXPECT_EQ(DNS_ERROR_RCODE_NAME_ERROR, plat::net::DnsParseAnswer(nx.data(), nx.size(), DNS_TYPE_SRV, &list));
  std::vector<uint8_t> fail = Message(2, {});
  EXPECT_EQ(DNS_ERROR_RCODE_SERVER_FAILURE, plat::net::DnsParseAnswer(fail.data(), fail.size(), DNS_TYPE_SRV, &list));
  std::vector<uint8_t> empty = Message(0, {});
  EXPECT_EQ(DNS_INFO_NO_RECORDS, plat::net::DnsParseAnswer(empty.data(), empty.size(), DNS_TYPE_SRV, &list));
  // SRV answers asked as A: none of that type.
  std::vector<uint8_t> srv = Message(0, {SrvAnswer(1, 1, 1, Name("x.test"))});
  EXPECT_EQ(DNS_INFO_NO_RECORDS, plat::net::DnsParseAnswer(srv.data(), srv.size(), DNS_TYPE_A, &list));
  // Seven bytes end inside the 12-byte header.
  std::vector<uint8_t> cut(srv.begin(), srv.begin() + 7);
  EXPECT_EQ(DNS_ERROR_BAD_PACKET, plat::net::DnsParseAnswer(cut.data(), cut.size(), DNS_TYPE_SRV, &list));
  // A target pointing past the message is skipped.
  std::vector<uint8_t> bad = Message(0, {SrvAnswer(1, 1, 1, {0xC0, 0xFF})});
  EXPECT_EQ(DNS_INFO_NO_RECORDS, plat::net::DnsParseAnswer(bad.data(), bad.size(), DNS_TYPE_SRV, &list));
  EXPECT_EQ(nullptr, list);
}

TEST(DnsQuery, LoopbackGuardRefusesOutsideServers) {
  PDNS_RECORD list = nullptr;
  SetEnvironmentVariableA("QORHS_DNS_SERVER", nullptr);
  EXPECT_EQ(WSAENETUNREACH, DnsQuery_A("_sip._udp.example.com", DNS_TYPE_SRV, DNS_QUERY_BYPASS_CACHE, nullptr, &list,
                                        nullptr));
  SetEnvironmentVariableA("QORHS_DNS_SERVER", "192.0.2.1:53");
  EXPECT_EQ(WSAENETUNREACH, DnsQuery_A("example.com", DNS_TYPE_A, 0, nullptr, &list, nullptr));
  SetEnvironmentVariableA("QORHS_DNS_SERVER", "not an address");
  EXPECT_NE(0, DnsQuery_A("example.com", DNS_TYPE_A, 0, nullptr, &list, nullptr));
  // The environment belongs to the whole process, so the variable is removed before later tests
  // run.
  SetEnvironmentVariableA("QORHS_DNS_SERVER", nullptr);
  EXPECT_EQ(nullptr, list);
}

}  // namespace
