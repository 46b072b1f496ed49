// Machine id, process owner and kernel object names.
#include "core/identity.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/thread.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

namespace {

TEST(Identity, MachineIdFormat) {
  char id[26];
  ASSERT_TRUE(GetMachineID(id));
  EXPECT_TRUE(std::regex_match(id, std::regex(R"([0-9A-F]{16}\.[0-9A-F]{8})"))) << id;
  char mac[17] = "unchanged";
  if (GetMACAddressHex(mac)) {
    EXPECT_EQ(std::string(id, 16), mac);
    EXPECT_TRUE(std::regex_match(mac, std::regex(R"([0-9A-F]{12}0000)"))) << mac;
  } else {
    EXPECT_STREQ(mac, "unchanged");
    EXPECT_EQ(std::string(id, 17), "0000000000000000.");
  }
  char again[26];
  GetMachineID(again);
  EXPECT_STREQ(id, again);
}

TEST(Identity, OwnerAndAdministrator) {
  char name[64], domain[64];
  ASSERT_TRUE(GetProcessOwnerAccount(name, sizeof name, domain, sizeof domain));
  EXPECT_STREQ(name, getpwuid(geteuid())->pw_name);
  EXPECT_EQ(IsUserAdministrator(), geteuid() == 0 ? TRUE : FALSE);
}

TEST(Identity, ObjectName) {
  char* n = MakeQORHSObjectName("Mutex", "C:\\app\\x");
  char expect[128];
  std::snprintf(expect, sizeof expect, "QORHS.Mutex.%08X.C:-app-x", static_cast<unsigned>(GetCurrentProcessId()));
  EXPECT_STREQ(n, expect);
  HeapFree(GetProcessHeap(), 0, n);
}

}  // namespace
