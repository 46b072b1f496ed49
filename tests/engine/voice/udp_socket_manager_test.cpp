// The socket manager: context pool, shared process-wide instance, start and
// stop, and the bounded wait of its last reference.
#include "engine/voice/udp_socket_manager.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <thread>

#include "engine/voice/trace_capture.h"
#include "engine/voice/udp_socket_wrapper.h"

namespace vox {
namespace {

using testing::ScopedTraceCapture;

TEST(IoContextPoolTest, KeepsContextsWhileFewerThanHalfAreFree) {
  IoContextPool pool;
  EXPECT_EQ(pool.PopIoContext(), nullptr);
  ASSERT_EQ(pool.Init(), 0);
  PerIoContext* c[4];
  for (auto& x : c) {
    x = pool.PopIoContext();
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->ioOperation, 0);
  }
  EXPECT_EQ(pool.GetSize(), 4);
  EXPECT_EQ(pool.PushIoContext(c[0]), 0);  // 1 free of 4: kept
  EXPECT_EQ(pool.GetSize(), 4);
  EXPECT_EQ(pool.PushIoContext(c[1]), 0);  // 2 free of 4: freed
  EXPECT_EQ(pool.GetSize(), 3);
  // A context whose operation is still pending is always kept.
  c[2]->overlapped.Internal = STATUS_PENDING;
  EXPECT_EQ(pool.PushIoContext(c[2]), 0);
  EXPECT_EQ(pool.GetSize(), 3);
  EXPECT_EQ(pool.PushIoContext(c[3]), 0);  // 3 free of 3: freed
  EXPECT_EQ(pool.GetSize(), 2);
  EXPECT_EQ(pool.InUse(), 0);
  // Pooled contexts are handed out again before new ones are made.
  PerIoContext* again = pool.PopIoContext();
  EXPECT_TRUE(again == c[0] || again == c[2]);
  EXPECT_EQ(pool.GetSize(), 2);
  pool.PushIoContext(again);
  EXPECT_EQ(pool.Free(), 2);
  EXPECT_EQ(pool.GetSize(), 0);
}

TEST(UdpSocketManagerTest, TransportsShareOneManagerWithTheFirstId) {
  ScopedTraceCapture trace;
  uint8_t one = 1, two = 2;
  UdpSocketManager* a = UdpSocketManager::Create(0x10001, one);
  UdpSocketManager* b = UdpSocketManager::Create(0x20002, two);
  EXPECT_EQ(a, b);
  EXPECT_EQ(static_cast<UdpSocket2ManagerWindows*>(a)->Id(), 0x10001);
  EXPECT_EQ(a->WorkThreads(), 1);
  UdpSocketManager::Return();
  UdpSocketManager::Return();
  EXPECT_EQ(trace.Count("UdpSocket2WorkerWindows created"), 1);
  EXPECT_EQ(trace.Count("UdpSocket2WorkerWindows deleted"), 1);
}

TEST(UdpSocketManagerTest, StopRefusesWhileASocketIsRegistered) {
  ScopedTraceCapture trace;
  uint8_t threads = 1;
  UdpSocketManager* m = UdpSocketManager::Create(7, threads);
  UdpSocketWrapper* s = UdpSocketWrapper::CreateSocket(7, m, nullptr, nullptr, false, false);
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(m->Stop());
  EXPECT_EQ(trace.Count("::Stop() there is still active sockets"), 1);
  // A stopped manager hands out no contexts.
  sockaddr_storage to{};
  EXPECT_EQ(s->SendTo(reinterpret_cast<const int8_t*>("x"), 1, to), -1);
  EXPECT_EQ(trace.Count("PopIoContext() Manager Not started"), 1);
  s->CloseBlocking();
  EXPECT_TRUE(m->Stop());
  // The empty completion posted per worker ends it.
  EXPECT_EQ(trace.Count("pSocket == 0, end thread"), 1);
  UdpSocketManager::Return();
}

// The last reference waits a bounded time on the platform clock for sockets
// still registered, then keeps the manager (they still use it).
TEST(UdpSocketManagerTest, LastReferenceWaitsBoundedForTheLastSocket) {
  ScopedTraceCapture trace;
  plat::testing::VirtualClock clock;
  uint8_t threads = 1;
  UdpSocketManager* m = UdpSocketManager::Create(9, threads);
  UdpSocketWrapper* s = UdpSocketWrapper::CreateSocket(9, m, nullptr, nullptr, false, false);
  ASSERT_NE(s, nullptr);
  std::thread last([] { UdpSocketManager::Return(); });
  // The worker waits on its port; the returning thread on the last-socket event.
  ASSERT_TRUE(clock.WaitForBlocked(2));
  clock.Advance(UdpSocket2ManagerWindows::kLastSocketWaitMs - 1);
  EXPECT_EQ(trace.Count("manager kept"), 0);
  clock.Advance(1);
  last.join();
  EXPECT_EQ(trace.Count("1 sockets still active after 5000 ms, manager kept"), 1);
  // The socket can still use and leave its manager.
  s->CloseBlocking();
  delete static_cast<UdpSocket2ManagerWindows*>(m);
}

TEST(UdpSocketManagerTest, LastReferenceEndsOnceTheLastSocketLeaves) {
  ScopedTraceCapture trace;
  plat::testing::VirtualClock clock;
  uint8_t threads = 1;
  UdpSocketManager* m = UdpSocketManager::Create(9, threads);
  UdpSocketWrapper* s = UdpSocketWrapper::CreateSocket(9, m, nullptr, nullptr, false, false);
  ASSERT_NE(s, nullptr);
  std::thread last([] { UdpSocketManager::Return(); });
  ASSERT_TRUE(clock.WaitForBlocked(2));
  clock.Advance(1000);
  s->CloseBlocking();
  last.join();
  EXPECT_EQ(trace.Count("manager kept"), 0);
  EXPECT_EQ(trace.Count("~UdpSocket2ManagerWindows()"), 1);
}

}  // namespace
}  // namespace vox
