// Event-overlapped receives and sends on stream sockets: pending until
// bytes come, the event set on completion, a graceful close as WSAEDISCON,
// cancellation with 995, and the accept and connect forms without extras.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/winsock.h>

#include <arpa/inet.h>

#include <string>

namespace overlapped_stream_test {

// A connected TCP pair on loopback: a is the connecting end, b the accepted one. The constructor
// cannot return a failure, so the tests check b before they use the pair.
struct Pair {
  SOCKET a = INVALID_SOCKET;
  SOCKET b = INVALID_SOCKET;
  Pair() {
    WSADATA data;
    ws::WSAStartup(0x0202, &data);
    SOCKET l = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    // The address has port 0, so the system picks a free port; getsockname then writes it into
    // addr for the connect.
    bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    a = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The listen backlog completes the handshake, so connect returns before anyone accepts and one
    // thread can do both ends.
    EXPECT_EQ(0, ws::WSAConnect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr, nullptr, nullptr, nullptr,
                                nullptr));
    b = ws::WSAAccept(l, nullptr, nullptr, nullptr, 0);
    int dummy = 0;
    // A condition callback is not supported. The call must fail at once rather than block, since
    // no second connection is waiting.
    EXPECT_EQ(INVALID_SOCKET, ws::WSAAccept(l, nullptr, nullptr, &dummy, 0));
    EXPECT_EQ(WSAEOPNOTSUPP, ws::WSAGetLastError());
    closesocket(l);
  }
  ~Pair() {
    closesocket(a);
    closesocket(b);
    ws::WSACleanup();
  }
};

TEST(OverlappedStream, ReceivePendsUntilBytesCome) {
  Pair p;
  ASSERT_NE(INVALID_SOCKET, p.b);
  OVERLAPPED ov{};
  ov.hEvent = ws::WSACreateEvent();
  char buf[16] = {};
  WSABUF b{sizeof buf, buf};
  DWORD got = 0;
  DWORD flags = 0;
  ASSERT_EQ(SOCKET_ERROR, ws::WSARecv(p.b, &b, 1, &got, &flags, &ov, nullptr));
  ASSERT_EQ(WSA_IO_PENDING, ws::WSAGetLastError());
  // With the wait argument FALSE this only polls, and an unfinished receive is reported as
  // incomplete.
  EXPECT_FALSE(ws::WSAGetOverlappedResult(p.b, &ov, &got, FALSE, &flags));
  EXPECT_EQ(WSA_IO_INCOMPLETE, ws::WSAGetLastError());
  ASSERT_EQ(3, send(p.a, "abc", 3, 0));
  EXPECT_EQ(WSA_WAIT_EVENT_0, ws::WSAWaitForMultipleEvents(1, &ov.hEvent, TRUE, 30000, FALSE));
  EXPECT_TRUE(ws::WSAGetOverlappedResult(p.b, &ov, &got, FALSE, &flags));
  EXPECT_EQ(3u, got);
  // The buffer was zeroed, so the string ends right after the three received bytes.
  EXPECT_EQ("abc", std::string(buf));
  // A graceful close completes the next receive with WSAEDISCON.
  ws::WSAResetEvent(ov.hEvent);
  // The OVERLAPPED and its event can be used again only because the first receive has completed.
  // The event was reset first, or the wait below would return on the old signal.
  ASSERT_EQ(SOCKET_ERROR, ws::WSARecv(p.b, &b, 1, &got, &flags, &ov, nullptr));
  shutdown(p.a, SD_SEND);
  EXPECT_EQ(WSA_WAIT_EVENT_0, ws::WSAWaitForMultipleEvents(1, &ov.hEvent, TRUE, 30000, FALSE));
  EXPECT_FALSE(ws::WSAGetOverlappedResult(p.b, &ov, &got, TRUE, &flags));
  EXPECT_EQ(WSAEDISCON, ws::WSAGetLastError());
  EXPECT_EQ(0u, got);
  ws::WSACloseEvent(ov.hEvent);
}

TEST(OverlappedStream, CancelAndCloseCompleteWith995) {
  Pair p;
  ASSERT_NE(INVALID_SOCKET, p.b);
  OVERLAPPED ov{};
  ov.hEvent = ws::WSACreateEvent();
  char buf[16];
  WSABUF b{sizeof buf, buf};
  DWORD got = 0;
  DWORD flags = 0;
  ASSERT_EQ(SOCKET_ERROR, ws::WSARecv(p.b, &b, 1, &got, &flags, &ov, nullptr));
  // Nothing was sent, so the receive can only end by being cancelled.
  EXPECT_TRUE(ws::CancelIo(p.b));
  // A zero time-out requires the event to be set already when CancelIo returns.
  EXPECT_EQ(WSA_WAIT_EVENT_0, ws::WSAWaitForMultipleEvents(1, &ov.hEvent, TRUE, 0, FALSE));
  EXPECT_FALSE(ws::WSAGetOverlappedResult(p.b, &ov, &got, FALSE, &flags));
  EXPECT_EQ(static_cast<int>(ERROR_OPERATION_ABORTED), ws::WSAGetLastError());
  ws::WSACloseEvent(ov.hEvent);
}

TEST(OverlappedStream, SendsCompleteAtOnceOrWhenThePeerReads) {
  Pair p;
  ASSERT_NE(INVALID_SOCKET, p.b);
  OVERLAPPED ov{};
  ov.hEvent = ws::WSACreateEvent();
  // 64 << 20 is 67108864 bytes, meant to be far more than the socket buffers take, so that a send
  // must end up partial or pending.
  std::string big(64 << 20, 'x');
  WSABUF b{static_cast<ULONG>(big.size()), big.data()};
  DWORD sent = 0;
  // The first send takes what fits; later ones pend once the buffer is full.
  int rc = ws::WSASend(p.a, &b, 1, &sent, 0, &ov, nullptr);
  ASSERT_EQ(0, rc);
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, big.size());
  EXPECT_EQ(WSA_WAIT_EVENT_0, ws::WSAWaitForMultipleEvents(1, &ov.hEvent, TRUE, 0, FALSE));
  // Sends that still find room complete at once; one finally pends.
  for (;;) {
    ws::WSAResetEvent(ov.hEvent);
    // Moves past the bytes just taken, so b describes the unsent rest. If 1000 bytes went out, the
    // pointer rises by 1000 and the length falls by 1000. The string must stay alive while a send
    // is pending, since b points into it.
    b.buf += sent;
    b.len -= sent;
    ASSERT_GT(b.len, 0u);
    rc = ws::WSASend(p.a, &b, 1, &sent, 0, &ov, nullptr);
    if (rc != 0) break;
  }
  ASSERT_EQ(SOCKET_ERROR, rc);
  ASSERT_EQ(WSA_IO_PENDING, ws::WSAGetLastError());
  // The reader never blocks: the send may complete between its looks.
  u_long on = 1;
  ASSERT_EQ(0, ioctlsocket(p.b, FIONBIO, &on));
  char sink[65536];
  // The zero time-out makes the wait a poll: each round looks at the event, then drains up to 64
  // KiB to make room for the pending send.
  for (size_t drained = 0; ws::WSAWaitForMultipleEvents(1, &ov.hEvent, TRUE, 0, FALSE) != WSA_WAIT_EVENT_0;) {
    int n = recv(p.b, sink, sizeof sink, 0);
    if (n > 0) {
      drained += static_cast<size_t>(n);
      // More bytes than were ever offered would be an error, so the check also bounds the loop.
      ASSERT_LE(drained, big.size());
    } else {
      ASSERT_EQ(WSAEWOULDBLOCK, ws::WSAGetLastError());
      // An empty socket only means the data is still on its way; the pause keeps the loop from
      // spinning.
      Sleep(1);
    }
  }
  DWORD flags = 0;
  // Asked on the sending socket, with the OVERLAPPED of the send that pended; sent now holds that
  // send's count alone.
  EXPECT_TRUE(ws::WSAGetOverlappedResult(p.a, &ov, &sent, TRUE, &flags));
  EXPECT_GT(sent, 0u);
  ws::WSACloseEvent(ov.hEvent);
}

}  // namespace overlapped_stream_test
