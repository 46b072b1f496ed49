// The entry of every test executable: the fixed environment the tests expect
// (UTC as the time zone, the registry in memory, the null audio endpoints,
// network traffic kept on loopback, named objects in a folder of the process's
// own), then GoogleTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  tzset();
  setenv("QORHS_REGISTRY", ":memory:", 1);
  // A test that runs its own executable again with an environment of its
  // choosing sets QORHS_TEST_KEEP_ENV=1 so that the child keeps it.
  if (!getenv("QORHS_TEST_KEEP_ENV")) {
    setenv("QORHS_AUDIO", "null", 1);
    setenv("QORHS_NET_LOOPBACK_ONLY", "1", 1);
    setenv("QORHS_DISPLAY", "headless", 1);
  }
  // Named objects (pipes, mappings, the desktop bus) live under the runtime
  // folder: one of this run's own keeps two runs of a test apart. Short, as a
  // socket path holds at most 107 bytes. A test's child processes (death
  // tests, programs it starts) inherit it.
  std::string owned;
  if (!getenv("QORHS_TEST_KEEP_ENV") && !getenv("QORHS_TEST_RUNTIME_DIR")) {
    char dir[] = "/tmp/qrt-XXXXXX";
    if (mkdtemp(dir) != nullptr) {
      owned = dir;
      setenv("XDG_RUNTIME_DIR", dir, 1);
      setenv("QORHS_TEST_RUNTIME_DIR", dir, 1);
    }
  }
  ::testing::InitGoogleMock(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (!owned.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(owned, ec);
  }
  return result;
}
