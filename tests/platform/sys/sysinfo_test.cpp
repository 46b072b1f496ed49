/*
 * Checks what the system information calls report about version, names, processors, folders,
 * adapters and the process token. Where a result would depend on the machine, a scoped object from
 * the testing headers supplies the values, and they hold until that object goes out of scope.
 * Calls that fill a caller's buffer are also tried with one that is too small, to pin down the
 * error code and the size handed back.
 */
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/sysinfo.h>
#include <plat/testing/system.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using plat::testing::ScopedAdapters;
using plat::testing::ScopedIdentity;
using plat::testing::ScopedVersion;

namespace {

TEST(SystemInfo, VersionIsFixedAndHookable) {
  OSVERSIONINFOA v{};
  // The size field tells the call which structure it was given, so it must be set first.
  v.dwOSVersionInfoSize = sizeof v;
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwMajorVersion, 10u);
  EXPECT_EQ(v.dwMinorVersion, 0u);
  EXPECT_EQ(v.dwBuildNumber, 19045u);
  EXPECT_EQ(v.dwPlatformId, VER_PLATFORM_WIN32_NT);
  EXPECT_STREQ(v.szCSDVersion, "");
  {
    ScopedVersion old(5, 1, 2600);
    OSVERSIONINFOEXA ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    // The extended structure begins with the same fields as the plain one, which makes the cast
    // valid; its larger size asks for the additional fields.
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex)));
    EXPECT_EQ(ex.dwMajorVersion, 5u);
    EXPECT_EQ(ex.dwMinorVersion, 1u);
    EXPECT_EQ(ex.wProductType, VER_NT_WORKSTATION);
    OSVERSIONINFOW w{};
    w.dwOSVersionInfoSize = sizeof w;
    ASSERT_TRUE(GetVersionExW(&w));
    EXPECT_EQ(w.dwBuildNumber, 2600u);
  }
  // The override ended with the block above, so the fixed version is back.
  ASSERT_TRUE(GetVersionExA(&v));
  EXPECT_EQ(v.dwMajorVersion, 10u);
  // 12 bytes match neither structure, so the call refuses instead of filling part of one.
  v.dwOSVersionInfoSize = 12;
  EXPECT_FALSE(GetVersionExA(&v));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// "At most 6.0 SP0.0 on a workstation", the way old-system checks ask.
BOOL AtMostVistaRtm() {
  // Zeroing leaves both service pack fields at 0, the "SP0.0" part of the question.
  OSVERSIONINFOEXW want{};
  want.dwOSVersionInfoSize = sizeof want;
  want.dwMajorVersion = 6;
  want.dwMinorVersion = 0;
  want.wProductType = VER_NT_WORKSTATION;
  // The condition mask holds one comparison per field and grows with each call. The flags passed
  // to VerifyVersionInfoW then select the fields to compare, so both have to name the same ones.
  DWORDLONG mask = 0;
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_LESS_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_LESS_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_LESS_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_LESS_EQUAL);
  mask = VerSetConditionMask(mask, VER_PRODUCT_TYPE, VER_EQUAL);
  return VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR |
                                       VER_SERVICEPACKMINOR | VER_PRODUCT_TYPE,
                            mask);
}

// Version fields are compared from the most significant down, and the first difference decides.
// For 5.1 SP3, major 5 is below 6, so the service pack no longer matters. For 6.0 SP1, major and
// minor are equal and 1 exceeds 0, so the check fails. The product type is a separate condition
// that must match as well.
TEST(SystemInfo, VerifyVersionComparesHierarchically) {
  SetLastError(0);
  EXPECT_FALSE(AtMostVistaRtm());  // 10.0
  EXPECT_EQ(GetLastError(), ERROR_OLD_WIN_VERSION);
  struct Case {
    DWORD major, minor;
    WORD sp;
    BYTE product;
    BOOL expected;
  } cases[] = {
      {6, 0, 0, VER_NT_WORKSTATION, TRUE},  {5, 1, 3, VER_NT_WORKSTATION, TRUE},  // 5.1 SP3 is older than 6.0
      {6, 0, 1, VER_NT_WORKSTATION, FALSE}, {6, 1, 0, VER_NT_WORKSTATION, FALSE},
      {6, 0, 0, 3, FALSE},  // a server
  };
  for (const Case& c : cases) {
    ScopedVersion v(c.major, c.minor, 6000);
    plat::testing::ScopedVersionDetails d(c.product, 0, c.sp, "");
    EXPECT_EQ(AtMostVistaRtm(), c.expected) << c.major << "." << c.minor << " sp" << c.sp << " type " << int(c.product);
  }
  OSVERSIONINFOEXW want{};
  want.dwOSVersionInfoSize = sizeof want;
  want.dwMajorVersion = 10;
  want.dwBuildNumber = 19045;
  EXPECT_TRUE(VerifyVersionInfoW(&want, VER_MAJORVERSION | VER_BUILDNUMBER,
                                 VerSetConditionMask(VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL),
                                                     VER_BUILDNUMBER, VER_EQUAL)));
  // One above the reported 19045, so "at least" no longer holds.
  want.dwBuildNumber = 19046;
  EXPECT_FALSE(VerifyVersionInfoW(&want, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL)));
  SetLastError(0);
  // Selecting no field is a bad argument, not a mismatch, and the error code is what tells them
  // apart.
  EXPECT_FALSE(VerifyVersionInfoW(&want, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
  EXPECT_FALSE(VerifyVersionInfoW(&want, VER_MAJORVERSION, 0));  // no condition for the field
  EXPECT_EQ(GetLastError(), ERROR_BAD_ARGUMENTS);
}

// The two calls count differently. The user name's size includes the terminator on success and on
// failure, 5 + 1 = 6. The computer name reports 8 characters without it on success, but asks for 9
// when the buffer is too short. Their error codes differ too.
TEST(SystemInfo, UserAndComputerNamesWithShortBuffers) {
  ScopedIdentity id("maria", "ESTACAO7", false);
  char buf[32];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetUserNameA(buf, &size));
  EXPECT_STREQ(buf, "maria");
  EXPECT_EQ(size, 6u);
  size = 3;
  EXPECT_FALSE(GetUserNameA(buf, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 6u);
  size = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &size));
  EXPECT_STREQ(buf, "ESTACAO7");
  EXPECT_EQ(size, 8u);
  size = 4;
  EXPECT_FALSE(GetComputerNameA(buf, &size));
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 9u);
}

// Runs without an override, so the name is the host's own and just its form can be checked.
TEST(SystemInfo, RealComputerNameIsUpperCaseAndShort) {
  char buf[64];
  DWORD size = sizeof buf;
  ASSERT_TRUE(GetComputerNameA(buf, &size));
  EXPECT_LE(size, static_cast<DWORD>(MAX_COMPUTERNAME_LENGTH));
  for (const char* p = buf; *p; ++p) EXPECT_FALSE(*p >= 'a' && *p <= 'z') << buf;
}

TEST(SystemInfo, ProcessorsAndPages) {
  SYSTEM_INFO si{};
  GetSystemInfo(&si);
  EXPECT_EQ(si.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
  EXPECT_EQ(si.dwPageSize, 4096u);
  EXPECT_EQ(si.dwAllocationGranularity, 65536u);
  EXPECT_GE(si.dwNumberOfProcessors, 1u);
}

TEST(SystemInfo, FoldersAndVolume) {
  char buf[MAX_PATH];
  UINT n = GetWindowsDirectoryA(buf, sizeof buf);
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(buf, "C:\\");
  // With too little room the result is the size needed including the terminator, whereas the
  // success above returns the length without it.
  EXPECT_EQ(GetSystemDirectoryA(buf, 2), 11u);
  // The two start values differ, so the later comparison cannot pass if neither call writes a
  // serial.
  DWORD serial1 = 0, serial2 = 1;
  ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, &serial1, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(GetVolumeInformationA(nullptr, nullptr, 0, &serial2, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(serial1, serial2);
  EXPECT_FALSE(GetVolumeInformationA("D:\\", nullptr, 0, &serial1, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(SystemInfo, AdaptersFromHookChainInBuffer) {
  ScopedAdapters two({{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}}, {{0x02, 0, 0, 0, 0, 1}}});
  ULONG size = 0;
  // The first call has no buffer and learns the size; the second passes that size on.
  EXPECT_EQ(GetAdaptersInfo(nullptr, &size), ERROR_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 2 * sizeof(IP_ADAPTER_INFO));
  IP_ADAPTER_INFO info[2];
  ASSERT_EQ(GetAdaptersInfo(info, &size), ERROR_SUCCESS);
  // The entries are chained inside the caller's own array, so the links are valid for as long as
  // that array.
  ASSERT_EQ(info[0].Next, &info[1]);
  EXPECT_EQ(info[1].Next, nullptr);
  EXPECT_EQ(info[0].AddressLength, 6u);
  EXPECT_EQ(info[0].Address[1], 0x1A);
  // The address field is longer than the six bytes in use, and the rest must be zero.
  EXPECT_EQ(info[0].Address[6], 0);
  // Takes over from the two adapters while it lives.
  ScopedAdapters none({});
  EXPECT_EQ(GetAdaptersInfo(info, &size), ERROR_NO_DATA);
}

struct AdminCase {
  bool admin;
};
class TokenTest : public ::testing::TestWithParam<AdminCase> {};

TEST_P(TokenTest, OwnerAndAdministratorMembershipFollowIdentity) {
  ScopedIdentity id("joao", "CAIXA", GetParam().admin);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_QUERY_SOURCE, &token));
  DWORD need = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenOwner, nullptr, 0, &need));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The owner's SID is stored in the same buffer behind the structure, so more than the
  // structure's size is needed, and the pointer read from it lives no longer than buf.
  ASSERT_GT(need, sizeof(TOKEN_OWNER));
  alignas(8) BYTE buf[256];
  ASSERT_TRUE(GetTokenInformation(token, TokenOwner, buf, sizeof buf, &need));
  PSID owner = reinterpret_cast<TOKEN_OWNER*>(buf)->Owner;
  char name[64], domain[64];
  DWORD nameSize = sizeof name, domainSize = sizeof domain;
  SID_NAME_USE use;
  ASSERT_TRUE(LookupAccountSidA(nullptr, owner, name, &nameSize, domain, &domainSize, &use));
  EXPECT_STREQ(name, "joao");
  EXPECT_STREQ(domain, "CAIXA");
  EXPECT_EQ(use, SidTypeUser);

  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                                       0, &admins));
  // -1 is neither TRUE nor FALSE, so a call that succeeds without writing the answer is caught
  // below.
  BOOL member = -1;
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
  EXPECT_EQ(member, GetParam().admin ? TRUE : FALSE);
  // The owner belongs to its own token whether or not it is an administrator.
  ASSERT_TRUE(CheckTokenMembership(token, owner, &member));
  EXPECT_TRUE(member);
  // Both buffers are too short, and one failed call has to report both sizes with their
  // terminators: 15 and 8.
  nameSize = 2;
  domainSize = 2;
  EXPECT_FALSE(LookupAccountSidA(nullptr, admins, name, &nameSize, domain, &domainSize, &use));
  EXPECT_EQ(nameSize, sizeof("Administrators"));
  EXPECT_EQ(domainSize, sizeof("BUILTIN"));
  FreeSid(admins);
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(uintptr_t{0x1000}), TOKEN_QUERY, &token));
}

INSTANTIATE_TEST_SUITE_P(Both, TokenTest, ::testing::Values(AdminCase{true}, AdminCase{false}));

}  // namespace
