// The process priority class: kept for GetPriorityClass and applied to the
// calling thread's nice value.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/process.h>
#include <plat/thread.h>

#include <sys/resource.h>

#include <cerrno>
#include <thread>

TEST(PriorityClass, ClassesAreKeptAndLoweringReachesTheThread) {
  // Nice values belong to threads on Linux, so the changes stay on a thread
  // of their own and the test runner's threads keep theirs.
  std::thread worker([] {
    struct Case {
      DWORD priorityClass;
      int nice;  // expected nice value of the thread (lowering is always allowed)
    } cases[] = {{BELOW_NORMAL_PRIORITY_CLASS, 10}, {IDLE_PRIORITY_CLASS, 19}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.priorityClass);
      ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), c.priorityClass));
      EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), c.priorityClass);
      errno = 0;
      EXPECT_EQ(getpriority(PRIO_PROCESS, 0), c.nice);
    }
    // Back to normal succeeds whether or not the system lets the thread rise.
    EXPECT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
  });
  worker.join();
}

TEST(PriorityClass, BadClassesAndForeignHandlesFail) {
  SetLastError(0);
  EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), 0x12345));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS | HIGH_PRIORITY_CLASS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE other = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x1234));
  EXPECT_FALSE(SetPriorityClass(other, NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(GetPriorityClass(other), 0u);
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}
