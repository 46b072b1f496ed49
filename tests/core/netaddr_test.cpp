// Network address texts.
#include "core/netaddr.h"

#include <plat/clock.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

TEST(TextParse, IPv4) {
  struct Case {
    const char* text;
    DWORD address;
    BOOL isText;
  } cases[] = {
      {"192.168.1.10", 0x0A01A8C0u, TRUE},
      {"0.0.0.0", 0, TRUE},
      {"255.255.255.255", 0xFFFFFFFFu, TRUE},
      {"1.2.3.256", 0, FALSE},
      {"1.2.3", 0, FALSE},
      {"1..2.3", 0, FALSE},
      {"01.2.3.4", 0x04030201u, TRUE},
      {"1.2.3.4.5", 0x04030201u, FALSE},
      {"1.2.3.0004", 0x04030201u, FALSE},
      {"a.b.c.d", 0, FALSE},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ParseIPv4Address(c.text), c.address) << c.text;
    EXPECT_EQ(IsIPv4Text(c.text), c.isText) << c.text;
  }
  std::string longText(5000, '1');
  EXPECT_EQ(ParseIPv4Address(longText.c_str()), 0u);
  // The longest address has 15 characters, plus the closing zero.
  char b[16];
  EXPECT_STREQ(IPToString(0x0A01A8C0u, b), "192.168.1.10");
  EXPECT_STREQ(IPToString(0xFFFFFFFFu, b), "255.255.255.255");
}

// Case is ignored. A second name without a port matches whatever port the first has, but not the
// other way round.
TEST(TextPredicates, NameAndPort) {
  struct Case {
    const char* a;
    const char* b;
    BOOL match;
  } cases[] = {
      {"Host:5060", "host:5060", TRUE}, {"host:5060", "host:5061", FALSE}, {"host:5060", "host", TRUE},
      {"host", "host:5060", FALSE},     {"hosta", "host", FALSE},          {"host", "HOST", TRUE},
  };
  for (auto& c : cases) EXPECT_EQ(MatchNameAndPort(c.a, c.b), c.match) << c.a << " " << c.b;
}

}  // namespace
