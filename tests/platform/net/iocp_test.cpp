// Completion ports and overlapped datagram sockets on loopback.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/module.h>
#include <plat/testing/clock.h>
#include <plat/winsock.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <future>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace {

using qorhs::testing::Eventually;

struct Startup {
  Startup() {
    WSADATA d;
    ws::WSAStartup(0x0202, &d);
  }
  ~Startup() { ws::WSACleanup(); }
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A bound UDP socket on 127.0.0.1 and its port.
SOCKET BoundUdp(uint16_t* port) {
  SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a = Loopback(0);
  ws::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  ws::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return s;
}

struct Recv {
  OVERLAPPED ov{};
  char data[64];
  WSABUF buf{};
  sockaddr_storage from{};
  int fromLen = sizeof(sockaddr_storage);
  DWORD flags = 0;
  int Post(SOCKET s, ULONG size = 64) {
    buf.len = size;
    buf.buf = data;
    memset(data, 'G', sizeof data);
    return ws::WSARecvFrom(s, &buf, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&from), &fromLen, &ov, nullptr);
  }
};

// Closes a socket at the end of a scope: the receives still posted are
// aborted while their records live, the socket closing before they go.
struct CloseFirst {
  SOCKET& socket;
  ~CloseFirst() {
    if (socket != INVALID_SOCKET) ws::closesocket(socket);
    socket = INVALID_SOCKET;
  }
};

// The receive of `recvs` whose record `ov` is; null when none.
template <size_t N>
Recv* Owner(Recv (&recvs)[N], OVERLAPPED* ov) {
  for (Recv& c : recvs)
    if (&c.ov == ov) return &c;
  return nullptr;
}

// The reactor's wake-up count and the time, marked before and after each
// wait of a test's waiter. A machine busy enough to keep the waiter away
// past the grace makes the reactor serve the set, as it must; a wake-up is
// set apart as the machine's when the last few steps before it (normally a
// millisecond or less each) took half the grace.
class WakeupLedger {
 public:
  explicit WakeupLedger(size_t marks) { marks_.reserve(marks); }
  void Mark() { marks_.push_back({std::chrono::steady_clock::now(), plat::net::ReactorWakeups()}); }
  struct Tally {
    uint64_t ours = 0;     // wake-ups while the waiter kept pace
    uint64_t excused = 0;  // wake-ups after a slow step
    size_t keptPace = 0, steps = 0;
  };
  Tally Count() const {
    constexpr auto kHalfGrace = std::chrono::milliseconds(10);
    constexpr size_t kSteps = 4;
    Tally t;
    for (size_t k = 1; k < marks_.size(); ++k) {
      const uint64_t n = marks_[k].wakeups - marks_[k - 1].wakeups;
      const bool late = marks_[k].at - marks_[k < kSteps ? 0 : k - kSteps].at > kHalfGrace;
      (late ? t.excused : t.ours) += n;
      if (!late) ++t.keptPace;
      ++t.steps;
    }
    return t;
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    uint64_t wakeups;
  };
  std::vector<Entry> marks_;
};

class IocpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    receiver_ = BoundUdp(&port_);
    sender_ = BoundUdp(&senderPort_);
    port = ws::CreateIoCompletionPort(receiver_, nullptr, 7, 0);
    ASSERT_NE(port, nullptr);
  }
  void TearDown() override {
    if (receiver_ != INVALID_SOCKET) ws::closesocket(receiver_);
    ws::closesocket(sender_);
    CloseHandle(port);
  }
  void SendToReceiver(const std::string& text) {
    sockaddr_in to = Loopback(port_);
    ASSERT_EQ(ws::sendto(sender_, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
              static_cast<int>(text.size()));
  }
  Startup startup_;
  SOCKET receiver_ = INVALID_SOCKET;
  SOCKET sender_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  uint16_t senderPort_ = 0;
  HANDLE port = nullptr;
};

TEST_F(IocpTest, TimeOutGivesNoPacket) {
  DWORD bytes = 1;
  ULONG_PTR key = 1;
  OVERLAPPED dummy{};
  OVERLAPPED* ov = &dummy;
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
  EXPECT_EQ(ov, nullptr);
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
}

TEST_F(IocpTest, PostedPacketsComeBackInOrder) {
  OVERLAPPED a{}, b{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 1, 11, &a));
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 2, 0, nullptr));
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 3, 13, &b));
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* ov;
  const struct {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* ov;
  } expected[] = {{1, 11, &a}, {2, 0, nullptr}, {3, 13, &b}};
  for (const auto& e : expected) {
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
    EXPECT_EQ(bytes, e.bytes);
    EXPECT_EQ(key, e.key);
    EXPECT_EQ(ov, e.ov);
  }
  EXPECT_FALSE(PostQueuedCompletionStatus(reinterpret_cast<HANDLE>(uintptr_t{0x7777770}), 0, 0, nullptr));
}

TEST_F(IocpTest, ReceivePendsAndCompletesWithTheDatagram) {
  Recv r;
  EXPECT_EQ(r.Post(receiver_), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSA_IO_PENDING);
  EXPECT_FALSE(HasOverlappedIoCompleted(&r.ov));
  SendToReceiver("hello");
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000));
  EXPECT_EQ(ov, &r.ov);
  EXPECT_EQ(key, 7u);
  EXPECT_EQ(bytes, 5u);
  EXPECT_TRUE(HasOverlappedIoCompleted(&r.ov));
  EXPECT_EQ(std::string(r.data, 5), "hello");
  auto* from = reinterpret_cast<sockaddr_in*>(&r.from);
  EXPECT_EQ(r.fromLen, static_cast<int>(sizeof(sockaddr_in)));
  EXPECT_EQ(ntohs(from->sin_port), senderPort_);
}

TEST_F(IocpTest, OverlongDatagramIsAFailedCompletionWithoutOverrun) {
  Recv r;
  ASSERT_EQ(r.Post(receiver_, 4), SOCKET_ERROR);
  SendToReceiver("0123456789");
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEMSGSIZE));
  EXPECT_EQ(ov, &r.ov);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(std::string(r.data, 4), "0123");
  EXPECT_EQ(r.data[4], 'G');
  // The socket goes on receiving.
  ASSERT_EQ(r.Post(receiver_), SOCKET_ERROR);
  SendToReceiver("next");
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000));
  EXPECT_EQ(bytes, 4u);
}

// Datagrams waiting together fill the pending receives in the order they
// were posted; one too long for its receive fails alone, and a receive left
// over stays pending until the close aborts it.
TEST_F(IocpTest, WaitingDatagramsFillPendingReceivesInTurn) {
  Recv recvs[4];
  const ULONG sizes[4] = {64, 4, 64, 64};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(recvs[i].Post(receiver_, sizes[i]), SOCKET_ERROR);
  const std::string texts[3] = {"first", "second", "third"};
  for (const std::string& t : texts) SendToReceiver(t);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000);
    ASSERT_EQ(ov, &recvs[i].ov);
    EXPECT_EQ(key, 7u);
    if (i == 1) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAEMSGSIZE));
      EXPECT_EQ(bytes, 4u);
      EXPECT_EQ(std::string(recvs[i].data, 5), "secoG");
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(std::string(recvs[i].data, bytes), texts[i]);
    }
    const auto* from = reinterpret_cast<const sockaddr_in*>(&recvs[i].from);
    EXPECT_EQ(recvs[i].fromLen, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(ntohs(from->sin_port), senderPort_);
  }
  EXPECT_FALSE(HasOverlappedIoCompleted(&recvs[3].ov));
  ws::closesocket(receiver_);
  receiver_ = INVALID_SOCKET;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(ov, &recvs[3].ov);
}

TEST_F(IocpTest, SendCompletesAtOnceAndQueuesItsCompletion) {
  HANDLE sendPort = ws::CreateIoCompletionPort(sender_, port, 9, 0);
  ASSERT_EQ(sendPort, port);
  char text[] = "abc";
  WSABUF b{3, text};
  OVERLAPPED ov{};
  DWORD sent = 0;
  sockaddr_in to = Loopback(port_);
  EXPECT_EQ(ws::WSASendTo(sender_, &b, 1, &sent, 0, reinterpret_cast<sockaddr*>(&to), 128, &ov, nullptr), 0);
  EXPECT_EQ(sent, 3u);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* got = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
  EXPECT_EQ(got, &ov);
  EXPECT_EQ(key, 9u);
  EXPECT_EQ(bytes, 3u);
  char in[8];
  EXPECT_EQ(ws::recv(receiver_, in, sizeof in, 0), 3);
}

TEST_F(IocpTest, SecondAssociationIsRefused) {
  EXPECT_EQ(ws::CreateIoCompletionPort(receiver_, port, 8, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// closesocket and CancelIo complete each pending receive with 995, in issue
// order, before they return.
TEST_F(IocpTest, CloseAndCancelAbortPendingReceives) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "closesocket" : "CancelIo");
    std::vector<Recv> r(3);
    for (Recv& x : r) ASSERT_EQ(x.Post(receiver_), SOCKET_ERROR);
    if (close) {
      ASSERT_EQ(ws::closesocket(receiver_), 0);
      receiver_ = INVALID_SOCKET;
    } else {
      ASSERT_TRUE(ws::CancelIo(receiver_));
    }
    for (Recv& x : r) {
      DWORD bytes = 1;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
      EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
      EXPECT_EQ(ov, &x.ov);
      EXPECT_EQ(bytes, 0u);
      EXPECT_EQ(key, 7u);
    }
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* ov;
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
  }
}

// The reactor keeps watching a socket after a receive completed, for the
// next one; datagrams that arrive meanwhile, or while none is posted at all,
// or after a cancel, still reach the receives posted later, in order.
TEST_F(IocpTest, ReceivesPostedInTurnGetEveryDatagram) {
  auto expect = [&](Recv& r, const std::string& text) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000)) << text;
    EXPECT_EQ(ov, &r.ov);
    EXPECT_EQ(std::string(r.data, bytes), text);
  };
  // Post, send, complete: the owner's usual loop.
  for (int i = 0; i < 20; ++i) {
    Recv r;
    ASSERT_EQ(r.Post(receiver_), SOCKET_ERROR);
    SendToReceiver("loop" + std::to_string(i));
    expect(r, "loop" + std::to_string(i));
  }
  // Datagrams with no receive posted, then the receives.
  SendToReceiver("early1");
  SendToReceiver("early2");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Recv a, b;
  ASSERT_EQ(a.Post(receiver_), SOCKET_ERROR);
  expect(a, "early1");
  ASSERT_EQ(b.Post(receiver_), SOCKET_ERROR);
  expect(b, "early2");
  // After a cancel, the next receive is served again.
  Recv c, d;
  ASSERT_EQ(c.Post(receiver_), SOCKET_ERROR);
  ASSERT_TRUE(ws::CancelIo(receiver_));
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* ov;
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_EQ(ov, &c.ov);
  ASSERT_EQ(d.Post(receiver_), SOCKET_ERROR);
  SendToReceiver("after");
  expect(d, "after");
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
}

TEST_F(IocpTest, WaiterWakesForAPacketFromAnotherThread) {
  std::thread poster([this] { PostQueuedCompletionStatus(port, 42, 1, nullptr); });
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* ov;
  EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE));
  EXPECT_EQ(bytes, 42u);
  poster.join();
}

// A send that goes out at once completes exactly once: through one packet on
// the port, or, with completions skipped on success, in the call itself.
TEST_F(IocpTest, InlineSendCompletesExactlyOnce) {
  ASSERT_EQ(ws::CreateIoCompletionPort(sender_, port, 9, 0), port);
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skip on success" : "queued");
    ASSERT_TRUE(ws::SetFileCompletionNotificationModes(sender_, skip ? FILE_SKIP_COMPLETION_PORT_ON_SUCCESS : 0));
    char text[] = "abcd";
    WSABUF b{4, text};
    OVERLAPPED ov{};
    ov.Internal = STATUS_PENDING;
    DWORD sent = 0;
    sockaddr_in to = Loopback(port_);
    ASSERT_EQ(ws::WSASendTo(sender_, &b, 1, &sent, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, &ov, nullptr), 0);
    EXPECT_EQ(sent, 4u);
    EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
    EXPECT_EQ(ov.InternalHigh, 4u);
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* got = nullptr;
    if (!skip) {
      ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
      EXPECT_EQ(got, &ov);
      EXPECT_EQ(key, 9u);
      EXPECT_EQ(bytes, 4u);
    }
    EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
    EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    char in[8];
    EXPECT_EQ(ws::recv(receiver_, in, sizeof in, 0), 4);
  }
  // Receives still pend and complete through the port.
  Recv r;
  ASSERT_EQ(r.Post(receiver_), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSA_IO_PENDING);
  SendToReceiver("on");
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* got = nullptr;
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 10000));
  EXPECT_EQ(got, &r.ov);
  // A failed send queues nothing either way.
  char text[] = "x";
  WSABUF b{1, text};
  OVERLAPPED ov{};
  sockaddr_in nowhere{};
  nowhere.sin_family = AF_INET;
  EXPECT_EQ(ws::WSASendTo(sender_, &b, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere, &ov,
                          nullptr),
            SOCKET_ERROR);
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 0));
  EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
}

TEST_F(IocpTest, CompletionModesRefuseUnknownFlagsAndDeadSockets) {
  EXPECT_FALSE(ws::SetFileCompletionNotificationModes(receiver_, 0x4));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(ws::SetFileCompletionNotificationModes(
      receiver_, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE));
  SOCKET dead = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_EQ(ws::closesocket(dead), 0);
  EXPECT_FALSE(ws::SetFileCompletionNotificationModes(dead, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS));
  EXPECT_EQ(ws::WSAGetLastError(), WSAENOTSOCK);
}

// Nobody waits on the port: the receive still completes on its own, as
// overlapped I/O does, and the packet waits in the queue. Each round starts
// after a wait that found nothing, so the port's watch has just been handed
// back.
TEST_F(IocpTest, ReceiveCompletesWhileNobodyWaits) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      DWORD bytes;
      ULONG_PTR key;
      OVERLAPPED* ov;
      EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, round == 1 ? 20 : 0));
      EXPECT_EQ(GetLastError(), WAIT_TIMEOUT);
    }
    Recv r;
    ASSERT_EQ(r.Post(receiver_), SOCKET_ERROR);
    const std::string text = "alone" + std::to_string(round);
    SendToReceiver(text);
    ASSERT_TRUE(Eventually([&] { return HasOverlappedIoCompleted(&r.ov); }));
    EXPECT_EQ(r.ov.InternalHigh, text.size());
    EXPECT_EQ(std::string(r.data, text.size()), text);
    // The record's status is written just before its packet is queued, so
    // the packet may trail the status by a moment.
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 5000));
    EXPECT_EQ(ov, &r.ov);
    EXPECT_EQ(bytes, text.size());
  }
}

// A waiter that handles each completion for a moment before it waits again
// reads the datagrams that came meanwhile itself when it returns: they wake
// neither the reactor thread nor any thread but the waiter.
TEST_F(IocpTest, BusyWaiterReadsWhatCameMeanwhileWithoutTheReactor) {
  constexpr int kCount = 150;
  Recv recvs[4];
  CloseFirst closeFirst{receiver_};  // before the receives' records go
  for (Recv& r : recvs) ASSERT_EQ(r.Post(receiver_), SOCKET_ERROR);
  std::thread sender([&] {
    sockaddr_in to = Loopback(port_);
    for (int i = 0; i < kCount; ++i) {
      const std::string text = "d" + std::to_string(i);
      ws::sendto(sender_, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      // In pairs: the second comes while the waiter handles the first.
      std::this_thread::sleep_for(std::chrono::microseconds(i % 2 == 0 ? 100 : 1000));
    }
  });
  WakeupLedger ledger(2 * kCount + 2);
  int got = 0;
  for (; got < kCount; ++got) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    ledger.Mark();
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000);
    ledger.Mark();
    if (!ok) break;
    Recv* r = Owner(recvs, ov);
    ASSERT_NE(r, nullptr);
    // Receives complete in the order they were posted, one datagram each.
    EXPECT_EQ(std::string(r->data, bytes), "d" + std::to_string(got));
    std::this_thread::sleep_for(std::chrono::microseconds(400));  // handling it
    ASSERT_EQ(r->Post(receiver_), SOCKET_ERROR);
  }
  sender.join();
  EXPECT_EQ(got, kCount);
  // With the reactor watching whenever the waiter is away, nearly every
  // datagram woke it.
  const WakeupLedger::Tally t = ledger.Count();
  EXPECT_LT(t.ours * 10, static_cast<uint64_t>(kCount))
      << t.ours << " reactor wake-ups while the waiter kept pace, " << t.excused << " while it did not";
  EXPECT_GT(t.keptPace * 2, t.steps) << t.keptPace << " of " << t.steps << " steps kept pace";
}

// The reactor serves the set while nobody waits, and what it reads queues
// up. A waiter that then takes a queued completion each time it comes back,
// the next datagram always there before it, takes the set back: the next
// datagrams are read by the waiter, not by the reactor one by one.
TEST_F(IocpTest, WaiterBehindTheQueueTakesTheSetBack) {
  constexpr int kCount = 40;
  Recv recvs[4];
  CloseFirst closeFirst{receiver_};
  for (Recv& r : recvs) ASSERT_EQ(r.Post(receiver_), SOCKET_ERROR);
  // Nobody waits yet: the reactor reads the first one.
  SendToReceiver("d0");
  ASSERT_TRUE(Eventually([&] { return HasOverlappedIoCompleted(&recvs[0].ov); }));
  WakeupLedger ledger(2 * kCount + 2);
  for (int got = 0; got < kCount; ++got) {
    // The next datagram is there before the waiter asks for this one.
    if (got + 1 < kCount) SendToReceiver("d" + std::to_string(got + 1));
    std::this_thread::sleep_for(std::chrono::microseconds(500));  // handling the one before
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    ledger.Mark();
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000));
    ledger.Mark();
    Recv* r = Owner(recvs, ov);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->data, bytes), "d" + std::to_string(got));
    ASSERT_EQ(r->Post(receiver_), SOCKET_ERROR);
  }
  const WakeupLedger::Tally t = ledger.Count();
  EXPECT_LT(t.ours * 4, static_cast<uint64_t>(kCount))
      << t.ours << " reactor wake-ups while the waiter kept pace, " << t.excused << " while it did not";
  EXPECT_GT(t.keptPace * 2, t.steps) << t.keptPace << " of " << t.steps << " steps kept pace";
}

// A waiter already inside the port's wait is woken by every kind of
// completion: a datagram, a send's packet, a posted packet, and the aborts
// of a close.
TEST_F(IocpTest, WaiterInsideTheWaitSeesEveryKindOfCompletion) {
  ASSERT_EQ(ws::CreateIoCompletionPort(sender_, port, 9, 0), port);
  Recv r[3];
  ASSERT_EQ(r[0].Post(receiver_), SOCKET_ERROR);
  auto next = [&] {
    return std::async(std::launch::async, [this] {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, 10000);
      DWORD error = ok ? 0 : GetLastError();
      return std::make_tuple(ov, bytes, error);
    });
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
  auto f = next();
  settle();
  SendToReceiver("dgram");
  EXPECT_EQ(f.get(), std::make_tuple(&r[0].ov, DWORD{5}, DWORD{0}));

  f = next();
  settle();
  char text[] = "xy";
  WSABUF b{2, text};
  OVERLAPPED sendOv{};
  sockaddr_in to = Loopback(port_);
  ASSERT_EQ(ws::WSASendTo(sender_, &b, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, &sendOv, nullptr),
            0);
  EXPECT_EQ(f.get(), std::make_tuple(&sendOv, DWORD{2}, DWORD{0}));
  char in[8];
  EXPECT_EQ(ws::recv(receiver_, in, sizeof in, 0), 2);

  f = next();
  settle();
  OVERLAPPED posted{};
  ASSERT_TRUE(PostQueuedCompletionStatus(port, 7, 1, &posted));
  EXPECT_EQ(f.get(), std::make_tuple(&posted, DWORD{7}, DWORD{0}));

  ASSERT_EQ(r[1].Post(receiver_), SOCKET_ERROR);
  ASSERT_EQ(r[2].Post(receiver_), SOCKET_ERROR);
  f = next();
  settle();
  ASSERT_EQ(ws::closesocket(receiver_), 0);
  receiver_ = INVALID_SOCKET;
  EXPECT_EQ(f.get(), std::make_tuple(&r[1].ov, DWORD{0}, DWORD{ERROR_OPERATION_ABORTED}));
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* ov;
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
  EXPECT_EQ(ov, &r[2].ov);
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

// Several waiters share a port while datagrams arrive on two sockets; each
// completion reaches one of them, and each receive is posted again from its
// own completion, as the voice engine does.
TEST_F(IocpTest, WaitersShareThePortAndEveryDatagramArrivesOnce) {
  uint16_t secondPort = 0;
  SOCKET second = BoundUdp(&secondPort);
  ASSERT_EQ(ws::CreateIoCompletionPort(second, port, 8, 0), port);
  constexpr int kPerSocket = 400;
  constexpr int kReceives = 4;
  std::vector<Recv> recvs(2 * kReceives);
  for (int i = 0; i < kReceives; ++i) {
    ASSERT_EQ(recvs[i].Post(receiver_), SOCKET_ERROR);
    ASSERT_EQ(recvs[kReceives + i].Post(second), SOCKET_ERROR);
  }
  std::atomic<int> got{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::vector<int> seen(2 * kPerSocket, 0);
  auto worker = [&] {
    while (!stop.load()) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      if (!GetQueuedCompletionStatus(port, &bytes, &key, &ov, 50)) continue;
      if (!ov) continue;
      Recv* r = reinterpret_cast<Recv*>(ov);  // the overlapped record is the first member
      int n = std::stoi(std::string(r->data, bytes));
      {
        std::lock_guard<std::mutex> g(mu);
        ++seen[n];
      }
      r->fromLen = sizeof(sockaddr_storage);
      r->ov = OVERLAPPED{};
      r->Post(key == 7 ? receiver_ : second);
      got.fetch_add(1);
    }
  };
  std::thread a(worker), b(worker);
  sockaddr_in to1 = Loopback(port_), to2 = Loopback(secondPort);
  for (int i = 0; i < kPerSocket; ++i) {
    const std::string one = std::to_string(i), two = std::to_string(kPerSocket + i);
    ASSERT_EQ(ws::sendto(sender_, one.data(), static_cast<int>(one.size()), 0, reinterpret_cast<sockaddr*>(&to1),
                         sizeof to1),
              static_cast<int>(one.size()));
    ASSERT_EQ(ws::sendto(sender_, two.data(), static_cast<int>(two.size()), 0, reinterpret_cast<sockaddr*>(&to2),
                         sizeof to2),
              static_cast<int>(two.size()));
    // UDP has no flow control: keep at most a few dozen datagrams in flight so
    // a slow receiver (sanitizer builds, a loaded machine) never overflows the
    // socket's kernel buffer, where a datagram would be dropped before the port
    // could see it.
    if (i % 16 == 15 && !Eventually([&] { return got.load() >= 2 * (i + 1) - 64; })) break;
  }
  EXPECT_TRUE(Eventually([&] { return got.load() == 2 * kPerSocket; }));
  stop.store(true);
  a.join();
  b.join();
  ws::closesocket(second);
  ws::closesocket(receiver_);
  receiver_ = INVALID_SOCKET;
  for (int i = 0; i < 2 * kPerSocket; ++i) EXPECT_EQ(seen[i], 1) << i;
}

// On the virtual clock the waiter parks on the clock: the reactor completes
// the receive, and the time-out follows the clock.
TEST_F(IocpTest, VirtualClockWaiterGetsReceivesAndItsTimeOut) {
  plat::testing::VirtualClock clock;
  Recv r;
  ASSERT_EQ(r.Post(receiver_), SOCKET_ERROR);
  auto wait = [this] {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, 1000);
    return std::make_pair(ov, ok ? DWORD{0} : GetLastError());
  };
  auto f = std::async(std::launch::async, wait);
  clock.WaitForBlocked(1);
  SendToReceiver("virtual");
  EXPECT_EQ(f.get(), std::make_pair(&r.ov, DWORD{0}));
  f = std::async(std::launch::async, wait);
  clock.WaitForBlocked(1);
  EXPECT_EQ(std::future_status::timeout, f.wait_for(std::chrono::milliseconds(50)));
  clock.Advance(1000);
  EXPECT_EQ(f.get(), std::make_pair(static_cast<OVERLAPPED*>(nullptr), DWORD{WAIT_TIMEOUT}));
}

TEST(WinsockAddressText, ConvertsBothWays) {
  Startup s;
  const struct {
    int family;
    const char* text;
    const char* back;  // null: invalid
  } cases[] = {
      {AF_INET, "10.0.0.1", "10.0.0.1"},
      {AF_INET, "10.0.0.1:5004", "10.0.0.1:5004"},
      {AF_INET, "1.2.3", nullptr},
      {AF_INET, "10.0.0.1:99999", nullptr},
      {AF_INET6, "::1", "::1"},
      {AF_INET6, "[fe80::1]:5004", "[fe80::1]:5004"},
      {AF_INET6, "::ffff:10.0.0.1", "::ffff:10.0.0.1"},
      {AF_INET6, "1::2::3", nullptr},
      {AF_INET6, "10.0.0.1", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sockaddr_storage a{};
    int len = sizeof a;
    int rc = ws::WSAStringToAddressA(c.text, c.family, nullptr, reinterpret_cast<sockaddr*>(&a), &len);
    if (!c.back) {
      EXPECT_EQ(rc, SOCKET_ERROR);
      EXPECT_EQ(ws::WSAGetLastError(), WSAEINVAL);
      continue;
    }
    ASSERT_EQ(rc, 0);
    char text[64];
    DWORD textLen = sizeof text;
    ASSERT_EQ(ws::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&a), static_cast<DWORD>(len), nullptr, text,
                                      &textLen),
              0);
    EXPECT_STREQ(text, c.back);
    EXPECT_EQ(textLen, strlen(c.back) + 1);
  }
  sockaddr_in a = Loopback(80);
  char small[4];
  DWORD smallLen = sizeof small;
  EXPECT_EQ(ws::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&a), sizeof a, nullptr, small, &smallLen),
            SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(smallLen, sizeof "127.0.0.1:80");
}

// The UDP entries are QoS-capable, TCP ones are not; a send buffer of 0 is
// ignored. The traffic-control library itself is not a module to load: its
// calls are the platform's own (traffic_test.cpp).
TEST(WinsockQos, UdpIsQosCapable) {
  Startup s;
  DWORD len = 0;
  EXPECT_EQ(ws::WSAEnumProtocolsA(nullptr, nullptr, &len), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAENOBUFS);
  std::vector<WSAPROTOCOL_INFOA> infos(len / sizeof(WSAPROTOCOL_INFOA));
  int n = ws::WSAEnumProtocolsA(nullptr, infos.data(), &len);
  ASSERT_EQ(n, 4);
  bool udp6 = false;
  for (const auto& i : infos) {
    EXPECT_EQ(i.dwServiceFlags1 & XP1_QOS_SUPPORTED, i.iProtocol == IPPROTO_UDP ? XP1_QOS_SUPPORTED : 0u);
    udp6 = udp6 || (i.iAddressFamily == AF_INET6 && i.iProtocol == IPPROTO_UDP);
  }
  EXPECT_TRUE(udp6);
  SOCKET sock = ws::WSASocketA(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &infos[0], 0, WSA_FLAG_OVERLAPPED);
  ASSERT_NE(sock, INVALID_SOCKET);
  int zero = 0;
  EXPECT_EQ(ws::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&zero), sizeof zero), 0);
  ws::closesocket(sock);
  EXPECT_EQ(LoadLibraryA("traffic.dll"), nullptr);
}

}  // namespace
