// The workstation statistics entry: its start time is the boot time, and
// the calls it cannot answer fail with their codes.
#include <plat/module.h>
#include <plat/netadmin.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {
namespace netstats_test {

TEST(WorkstationStatistics, StartTimeIsTheBootTime) {
  std::ifstream stat("/proc/stat");
  unsigned long long btime = 0;
  for (std::string line; std::getline(stat, line);) {
    // The kernel writes "btime" followed by the boot time in seconds since 1970; substr(6) skips
    // the word and its space.
    if (line.rfind("btime ", 0) == 0) btime = std::stoull(line.substr(6));
  }
  ASSERT_NE(btime, 0u);
  using Get = DWORD (*)(LPCWSTR, LPCWSTR, DWORD, DWORD, LPBYTE*);
  const auto get = reinterpret_cast<Get>(GetProcAddress(LoadLibraryA("netapi32"), "NetStatisticsGet"));
  ASSERT_NE(get, nullptr);
  LPBYTE buffer = nullptr;
  ASSERT_EQ(get(nullptr, u"LanmanWorkstation", 0, 0, &buffer), 0u);
  ASSERT_NE(buffer, nullptr);
  const auto* stats = reinterpret_cast<const STAT_WORKSTATION_0*>(buffer);
  // The start time counts 100 ns steps since 1601. 11644473600 is the number of seconds from 1601
  // to 1970, so a btime of 1 would give 11644473601 * 10000000.
  EXPECT_EQ(static_cast<unsigned long long>(stats->StatisticsStartTime.QuadPart),
            (btime + 11644473600ull) * 10000000ull);
  EXPECT_EQ(NetApiBufferFree(buffer), 0u);

  // Each row breaks one thing: another server, a service that is not the workstation's, a longer
  // name that merely begins like it, no service name, or a level other than 0.
  struct Case {
    const char16_t* server;
    const char16_t* service;
    DWORD level;
    DWORD error;
  } cases[] = {{u"\\\\other", u"LANMANWORKSTATION", 0, 53},
               {nullptr, u"LANMANSERVER", 0, 2184},
               {nullptr, u"LANMANWORKSTATIONX", 0, 2184},
               {nullptr, nullptr, 0, 2184},
               {u"", u"LANMANWORKSTATION", 1, 124}};
  for (const Case& c : cases) {
    // Starts as a non-null value, so the null check below proves that a failing call clears the
    // pointer and the caller has nothing to free.
    buffer = reinterpret_cast<LPBYTE>(1);
    EXPECT_EQ(NetStatisticsGet(c.server, c.service, c.level, 0, &buffer), c.error);
    EXPECT_EQ(buffer, nullptr);
  }
}

}  // namespace netstats_test
}  // namespace
