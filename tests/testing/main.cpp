// The entry of every test executable: the fixed environment the tests expect
// (UTC as the time zone, the registry in memory, the null audio endpoints,
// network traffic kept on loopback), then GoogleTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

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
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
