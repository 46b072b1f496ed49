// Machine id, process owner and kernel object names, on the platform's
// identity hooks (so the answers do not depend on who runs the tests).
#include "core/identity.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/system.h>
#include <plat/thread.h>

#include <cstdio>
#include <regex>
#include <string>

using plat::testing::ScopedAdapters;
using plat::testing::ScopedIdentity;
using plat::testing::ScopedVersion;

namespace {

TEST(Identity, MachineIdFromFirstAdapter) {
  // The first adapter decides. Its six bytes give 12 hex digits, padded with zeros to 16, which is
  // why the buffer needs 17 characters.
  ScopedAdapters two({{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}, {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}}});
  char mac[17];
  ASSERT_TRUE(GetMACAddressHex(mac));
  EXPECT_STREQ(mac, "001A2B3C4D5E0000");
  // 16 digits, a dot, 8 more digits and the terminator make 26.
  char id[26];
  ASSERT_TRUE(GetMachineID(id));
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(001A2B3C4D5E0000\.[0-9A-F]{8})"))) << id;
  char again[26];
  GetMachineID(again);
  EXPECT_STREQ(id, again);
}

TEST(Identity, MachineIdWithoutAdapters) {
  ScopedAdapters none({});
  char mac[17] = "unchanged";
  EXPECT_FALSE(GetMACAddressHex(mac));
  // Failure leaves the caller's buffer as it was. The machine id does not fail with it but puts 16
  // zeros in place of the address.
  EXPECT_STREQ(mac, "unchanged");
  char id[26];
  ASSERT_TRUE(GetMachineID(id));
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(0{16}\.[0-9A-F]{8})"))) << id;
}

TEST(Identity, ManyAdaptersNeedTheSecondAsk) {
  // All five share one address, so the expected text does not depend on which of them is listed
  // first.
  std::vector<std::array<BYTE, 6>> many(5, std::array<BYTE, 6>{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0x01}});
  ScopedAdapters lots(many);  // more than the first 648 bytes hold
  char mac[17];
  ASSERT_TRUE(GetMACAddressHex(mac));
  EXPECT_STREQ(mac, "AABBCCDDEE010000");
}

struct OwnerCase {
  bool admin;
  BOOL expected;
};
class OwnerTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerTest, OwnerAndAdministratorFollowTheToken) {
  ScopedIdentity who("ana", "BALCAO", GetParam().admin);
  char name[64], domain[64];
  ASSERT_TRUE(GetProcessOwnerAccount(name, sizeof name, domain, sizeof domain));
  EXPECT_STREQ(name, "ana");
  EXPECT_STREQ(domain, "BALCAO");
  EXPECT_EQ(IsUserAdministrator(), GetParam().expected);
  // Room for two characters and the terminator; the cut name still counts as success.
  char small[3];
  ASSERT_TRUE(GetProcessOwnerAccount(small, sizeof small, domain, sizeof domain));
  EXPECT_STREQ(small, "an");  // cut to the caller's buffer
}

INSTANTIATE_TEST_SUITE_P(AdminAndNot, OwnerTest,
                         ::testing::Values(OwnerCase{true, TRUE}, OwnerCase{false, FALSE}));

TEST(Identity, BeforeNT5ThereIsNoToken) {
  // The identity is an administrator on purpose, so the FALSE below can only come from the older
  // system version.
  ScopedIdentity who("ana", "BALCAO", true);
  ScopedVersion nt4(4, 0, 1381);
  char name[64], domain[64];
  EXPECT_FALSE(GetProcessOwnerAccount(name, sizeof name, domain, sizeof domain));
  EXPECT_FALSE(IsUserAdministrator());
}

TEST(Identity, ObjectName) {
  char* n = MakeQORHSObjectName("Mutex", "C:\\app\\x");
  char expect[128];
  // The process id keeps names from different processes apart. Backslashes become dashes because
  // kernel object names reserve them for namespaces, while the colon may stay. The caller frees
  // the returned name.
  std::snprintf(expect, sizeof expect, "QORHS.Mutex.%08X.C:-app-x", static_cast<unsigned>(GetCurrentProcessId()));
  EXPECT_STREQ(n, expect);
  HeapFree(GetProcessHeap(), 0, n);
}

}  // namespace
