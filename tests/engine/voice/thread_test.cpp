/*
 * Exercises the Thread wrapper: start and stop, time-outs, priority, processor binding, names,
 * traces and the sleep function. The run function given to Thread::Create receives the object
 * pointer and is called repeatedly while it returns true and the thread is not asked to end. Each
 * test therefore picks a small callback and reads the state it leaves behind. That state is
 * declared before the Thread, so it is destroyed after it. Tests about time use VirtualClock,
 * which moves only through Advance, while progress of real threads is awaited with Eventually.
 */
#include "engine/voice/thread.h"

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include <plat/testing/clock.h>
#include <plat/testing/threads.h>
#include <plat/thread.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "engine/voice/trace_capture.h"

namespace vox {
namespace {

using plat::testing::VirtualClock;

using qorhs::testing::Eventually;

bool ReturnFalse(void*) { return false; }

struct Counter {
  // Atomic because the thread counts while the test polls; limit is plain because it is set before
  // Start.
  std::atomic<int> calls{0};
  int limit = 0;  // 0: never ends by itself
};

bool CountCalls(void* object) {
  auto* c = static_cast<Counter*>(object);
  // The number of this call, counted from 1. With a limit of 5, calls 1 to 4 return true and the
  // fifth returns false.
  const int n = ++c->calls;
  std::this_thread::yield();
  return c->limit == 0 || n < c->limit;
}

TEST(Thread, StartWithoutRunFunctionFails) {
  std::unique_ptr<Thread> thread(Thread::Create(nullptr, nullptr, kNormalPriority, "none"));
  ASSERT_NE(thread, nullptr);
  // An arbitrary value that shows a failed Start leaves the id untouched.
  unsigned int id = 12345;
  EXPECT_FALSE(thread->Start(id));
  EXPECT_EQ(id, 12345u);
  EXPECT_TRUE(thread->Stop());  // never started: dead
}

TEST(Thread, RunFunctionReturningFalseEndsTheThread) {
  VirtualClock clock;  // no time passes: Stop must not need its time-out
  std::unique_ptr<Thread> thread(Thread::Create(&ReturnFalse, nullptr));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  EXPECT_NE(id, 0u);
  EXPECT_TRUE(thread->Stop());
  // It may be started again after it ended.
  ASSERT_TRUE(thread->Start(id));
  EXPECT_TRUE(thread->Stop());
}

TEST(Thread, RunFunctionIsCalledUntilItReturnsFalse) {
  Counter counter;
  counter.limit = 5;
  std::unique_ptr<Thread> thread(Thread::Create(&CountCalls, &counter));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  // Stop must not come before the fifth call, or it could end the loop early and the count would
  // fall short.
  ASSERT_TRUE(Eventually([&] { return counter.calls.load() == 5; }));
  EXPECT_TRUE(thread->Stop());
  EXPECT_EQ(counter.calls.load(), 5);
}

TEST(Thread, StopAndSetNotAliveEndARunningThread) {
  Counter counter;
  // Counted before the thread exists, so it serves as the upper limit once Stop has returned.
  const size_t threadsBefore = plat::testing::ThreadCount();
  std::unique_ptr<Thread> thread(Thread::Create(&CountCalls, &counter, kHighPriority, "busy"));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  // More than one call proves that the loop is repeating, not just that the thread began.
  ASSERT_TRUE(Eventually([&] { return counter.calls.load() > 3; }));
  unsigned int secondId = 0;
  EXPECT_FALSE(thread->Start(secondId));  // one body per object
  EXPECT_TRUE(thread->Stop());
  // Stop returned once the thread itself had ended: no further call can come.
  // (Threads of earlier tests may still be ending, never starting.)
  EXPECT_LE(plat::testing::ThreadCount(), threadsBefore);

  Counter second;
  std::unique_ptr<Thread> other(Thread::Create(&CountCalls, &second));
  ASSERT_TRUE(other->Start(id));
  ASSERT_TRUE(Eventually([&] { return second.calls.load() > 3; }));
  other->SetNotAlive();  // ends after the current call, without waiting
  EXPECT_TRUE(other->Stop());
}

// Holds a thread inside its run function: entered tells the test that the call is under way, and
// release lets it go on. Only the run function touches first, so it needs no atomic.
struct Blocker {
  std::promise<void> entered;
  std::shared_future<void> release;
  bool first = true;
};

bool BlockOnce(void* object) {
  auto* b = static_cast<Blocker*>(object);
  // Only the first call blocks. A second set_value on the same promise would throw.
  if (b->first) {
    b->first = false;
    b->entered.set_value();
    b->release.wait();
  }
  return true;
}

TEST(Thread, StopTimesOutAfter2000msAndTheThreadEndsLater) {
  VirtualClock clock;
  std::promise<void> release;
  Blocker blocker;
  blocker.release = release.get_future().share();
  std::unique_ptr<Thread> thread(Thread::Create(&BlockOnce, &blocker, kNormalPriority, "blocked"));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  // Makes sure that Stop meets a call already blocked, not a thread that has yet to begin.
  blocker.entered.get_future().wait();

  // Stop blocks its caller, and this thread is needed to move the clock.
  std::future<bool> stopped = std::async(std::launch::async, [&] { return thread->Stop(); });
  ASSERT_TRUE(clock.WaitForBlocked(1));  // Stop waits on the thread handle
  clock.Advance(1999);
  // The 20 ms are real time, in which a Stop that gave up early would show. At 1999 virtual
  // milliseconds it must still be waiting; one more completes the 2000.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.Advance(1);
  EXPECT_FALSE(stopped.get());

  // The blocking call returns; alive is cleared, so the thread ends and a
  // later Stop reports it.
  release.set_value();
  EXPECT_TRUE(Eventually([&] { return thread->Stop(); }));
}

// Returns the platform priority that the thread sees for itself, -1000 if it did not start, or
// -2000 if it never reported. The value -100 in seen means not read yet; none of the three occurs
// in the table of expected priorities.
int PriorityInsideThread(int32_t priority) {
  struct Probe {
    std::atomic<bool> go{false};
    std::atomic<int> seen{-100};
  } probe;
  auto run = [](void* object) {
    auto* p = static_cast<Probe*>(object);
    if (!p->go.load()) {  // Start sets the priority once it saw the thread run
      std::this_thread::yield();
      return true;
    }
    p->seen = GetThreadPriority(GetCurrentThread());
    return false;
  };
  std::unique_ptr<Thread> thread(Thread::Create(run, &probe, static_cast<ThreadPriority>(priority)));
  unsigned int id = 0;
  if (!thread->Start(id)) return -1000;
  // Set only after Start has returned, so the thread reads the priority after it was applied.
  probe.go = true;
  if (!Eventually([&] { return probe.seen.load() != -100; })) return -2000;
  thread->Stop();
  return probe.seen.load();
}

TEST(Thread, PriorityTable) {
  struct Case {
    int32_t priority;
    // Priorities 0 and 7 are expected to give platform value 0, the same as 2.
    int platform;
  } cases[] = {{1, -1}, {2, 0}, {3, 1}, {4, 2}, {5, 15}, {7, 0}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(PriorityInsideThread(c.priority), c.platform) << c.priority;
}

struct AffinityProbe {
  std::promise<void> ready;
  std::shared_future<void> go;
  std::atomic<int> cpus{-1};
  std::atomic<bool> has0{false}, has2{false};
  bool first = true;
};

bool ReadAffinity(void* object) {
  auto* p = static_cast<AffinityProbe*>(object);
  if (p->first) {
    p->first = false;
    p->ready.set_value();
    // Waits until the test has called SetAffinity; reading sooner would give the mask from before.
    p->go.wait();
    cpu_set_t set;
    CPU_ZERO(&set);
    // A pid of 0 stands for the calling thread, not the whole process.
    sched_getaffinity(0, sizeof(set), &set);
    p->has0 = CPU_ISSET(0, &set);
    p->has2 = CPU_ISSET(2, &set);
    p->cpus = CPU_COUNT(&set);
  }
  return false;
}

TEST(Thread, SetAffinityBindsTheListedProcessors) {
  // The list below names processor 2, which needs at least three. An unknown count is reported as
  // 0 and skips as well.
  if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs three processors";
  std::promise<void> go;
  AffinityProbe probe;
  probe.go = go.get_future().share();
  std::unique_ptr<Thread> thread(Thread::Create(&ReadAffinity, &probe));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  probe.ready.get_future().wait();
  // The gap at processor 1 tells a list from a range: binding 0 to 2 would give a count of three.
  const int processors[] = {0, 2};
  EXPECT_TRUE(thread->SetAffinity(processors, 2));
  go.set_value();
  EXPECT_TRUE(thread->Stop());
  EXPECT_EQ(probe.cpus.load(), 2);
  EXPECT_TRUE(probe.has0.load());
  EXPECT_TRUE(probe.has2.load());
  EXPECT_FALSE(thread->SetAffinity(processors, 2));  // no thread any more
}

bool ReadName(void* object) {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  static_cast<std::string*>(object)->assign(name);
  return false;
}

TEST(Thread, NamedThreadTracesAndNamesItself) {
  testing::ScopedTraceCapture capture;
  std::string seen;
  // Linux limits a thread name to 15 characters and the terminating null; this one has 13 and
  // comes back whole.
  std::unique_ptr<Thread> thread(Thread::Create(&ReadName, &seen, kNormalPriority, "ProcessThread"));
  unsigned int id = 0;
  ASSERT_TRUE(thread->Start(id));
  EXPECT_TRUE(thread->Stop());
  // A plain string is enough, because it is read only after Stop has confirmed the end of the
  // thread.
  EXPECT_EQ(seen, "ProcessThread");
  char idColumn[32];
  // The trace shows the id as two columns, the upper and the lower 16 bits. An id of 70000 is 1 *
  // 65536 + 4464 and gives "    1  4464;".
  snprintf(idColumn, sizeof(idColumn), "%5d %5d;", static_cast<int32_t>(id) >> 16, static_cast<int32_t>(id) & 0xFFFF);
  bool started = false, stopped = false;
  for (const auto& line : capture.Lines()) {
    // Lines of other threads or modules may be captured too and are passed over.
    if (line.text.find(idColumn) == std::string::npos || line.text.find("     UTILITY:") == std::string::npos) continue;
    if (line.text.find("Thread with name:ProcessThread started ") != std::string::npos) started = true;
    if (line.text.find("Thread with name:ProcessThread stopped") != std::string::npos) stopped = true;
    EXPECT_EQ(line.level, kTraceStateInfo);
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(stopped);

  capture.Clear();
  std::unique_ptr<Thread> unnamed(Thread::Create(&ReturnFalse, nullptr));
  ASSERT_TRUE(unnamed->Start(id));
  EXPECT_TRUE(unnamed->Stop());
  EXPECT_EQ(capture.Count("Thread without name started"), 1);
  EXPECT_EQ(capture.Count("Thread without name stopped"), 1);
}

TEST(Thread, SleepMillisecondsFollowsThePlatformClock) {
  VirtualClock clock(100);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    SleepMilliseconds(30);
    woke = true;
  });
  // The sleeper must be waiting before time moves, or the advance would pass before its sleep
  // begins.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // One millisecond short of the 30 asked for.
  clock.Advance(29);
  EXPECT_FALSE(woke.load());
  clock.Advance(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

// The counter has no limit, so its run function keeps returning true and the thread can end only
// because it was asked to. Terminate returns false for it, and the Stop that follows confirms the
// end.
TEST(Thread, TerminateCannotForceARunningThread) {
  Counter counter;
  std::unique_ptr<Thread> thread(Thread::Create(&CountCalls, &counter));
  unsigned int id = 0;
  EXPECT_TRUE(thread->Terminate());  // no handle
  ASSERT_TRUE(thread->Start(id));
  ASSERT_TRUE(Eventually([&] { return counter.calls.load() > 0; }));
  EXPECT_FALSE(thread->Terminate());  // asked to end instead
  EXPECT_TRUE(thread->Stop());
}

}  // namespace
}  // namespace vox
