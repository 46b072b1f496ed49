// Memory status against the kernel's own figures, and the language ids.
#include <plat/sysstatus.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace {
namespace sysstatus_test {

// A "<name>: <n> kB" line of /proc/meminfo in bytes (0 when absent).
uint64_t MemInfo(const std::string& name) {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1)) * 1024;
  }
  return 0;
}

TEST(SystemStatus, MemoryIsTheKernels) {
  MEMORYSTATUS status{};
  status.dwLength = sizeof status;
  GlobalMemoryStatus(&status);
  EXPECT_EQ(status.dwLength, sizeof status);
  const uint64_t total = MemInfo("MemTotal");
  ASSERT_GT(total, 0u);
  EXPECT_EQ(status.dwTotalPhys, total);
  EXPECT_GT(status.dwAvailPhys, 0u);
  EXPECT_LE(status.dwAvailPhys, status.dwTotalPhys);
  EXPECT_LE(status.dwMemoryLoad, 100u);
  EXPECT_EQ(status.dwTotalPageFile, total + MemInfo("SwapTotal"));
  EXPECT_GE(status.dwAvailPageFile, status.dwAvailPhys);
  EXPECT_GT(status.dwTotalVirtual, 0u);
  GlobalMemoryStatus(nullptr);  // ignored
}

TEST(SystemStatus, LanguageIsUsEnglish) {
  for (const LANGID id : {GetSystemDefaultLangID(), GetUserDefaultLangID()}) {
    EXPECT_EQ(id, 0x0409);
    EXPECT_EQ(PRIMARYLANGID(id), 9u);
    EXPECT_EQ(SUBLANGID(id), 1u);
  }
}

}  // namespace sysstatus_test
}  // namespace
